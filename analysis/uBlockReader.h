#pragma once
// Reads the blocks of an analysis input on a thread of its own, a few chunks ahead of the
// computation, so that reading the recording and filtering it overlap (pass 1).

#include "analysis/uAnalysisInput.h"

#include <memory>
#include <optional>
#include <span>

namespace kestrel::analysis::detail {

// One block of the input as the reader hands it out.
struct TInputBlock {
    // The block's physical values; valid until the next call of TBlockReader::Next.
    std::span<const double> Samples;
    // The progress of the input right after reading the block, 0..100 %.
    double Percent = 0;
    // For a block that begins a stretch after a gap: the input's BlockStretchOffset (s).
    std::optional<TExtended> StretchOffset;
};

// Blocks come out in the order the input gave them. An exception thrown by the input comes out
// of Next after the blocks read before it. From construction to destruction nothing else may
// use the input; the input must be rewound before. The destructor stops the reading thread and
// waits for it.
class TBlockReader {
public:
    explicit TBlockReader(TAnalysisInput& input);
    ~TBlockReader();
    TBlockReader(const TBlockReader&) = delete;
    TBlockReader& operator=(const TBlockReader&) = delete;

    // The next block; false after the last one. Rethrows the input's read error in its place.
    bool Next(TInputBlock& block);

private:
    class TImpl;
    std::unique_ptr<TImpl> m_Impl;
};

} // namespace kestrel::analysis::detail
