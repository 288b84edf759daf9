#pragma once
// Reads the blocks of an analysis input on a thread of its own, a few chunks ahead of the
// computation, so that reading the recording and filtering it overlap (pass 1). The chunks go
// through a bounded feed (TBlockFeed), which a reader of several signals at once fills for each
// of them instead.

#include "analysis/uAnalysisInput.h"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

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

// Whole blocks of one signal, handed from the thread that reads them to the one that computes.
struct TBlockChunk {
    common::TUninitDoubleArray Samples; // filled right after every growth
    std::vector<std::size_t> Ends;      // end of each block in Samples
    std::vector<double> Percents;
    // The blocks that begin a stretch after a gap: block index and stretch offset.
    std::vector<std::pair<std::size_t, TExtended>> Stretches;
    std::size_t Next = 0;
    std::size_t NextStretch = 0;
    bool Last = false;        // no chunk follows
    std::exception_ptr Error; // the read error that follows the chunk's blocks
    // Empties the chunk for filling, keeping its memory.
    void Clear();
    // Appends the description of a block whose samples were appended to Samples.
    void EndBlock(double percent, std::optional<TExtended> stretchOffset);
};

// The bounded queue of chunks between the thread that reads one signal and the one that
// computes it: at most ChunksAhead chunks wait, each closed after the block that brings it to
// SamplesPerChunk samples (512 KiB), so that the two threads meet a few hundred times per
// night and not once per record (every hand-over costs a wake-up, which on a busy machine
// outweighs the copying), and the memory of a run does not grow with the night.
class TBlockFeed {
public:
    static constexpr std::size_t SamplesPerChunk = std::size_t{1} << 16;
    static constexpr std::size_t ChunksAhead = 4;

    TBlockFeed() = default;
    TBlockFeed(const TBlockFeed&) = delete;
    TBlockFeed& operator=(const TBlockFeed&) = delete;

    // ---- the reading thread ----
    // Waits until fewer than ChunksAhead chunks are queued and gives a chunk to fill (a used
    // one when there is one, cleared); false once the computing thread has let go of the feed.
    bool TakeFreeChunk(TBlockChunk& chunk);
    // Queues a filled chunk (the last one with Last set).
    void Push(TBlockChunk&& chunk);

    // ---- the computing thread ----
    // The next block; false after the last one. Rethrows the read error in its place.
    bool Next(TInputBlock& block);
    // The computing thread reads no more: waits of the reading thread end, and chunks pushed
    // later are dropped.
    void Abandon();
    bool Abandoned() const;

private:
    mutable std::mutex m_Lock;
    std::condition_variable m_Changed;
    std::deque<TBlockChunk> m_Full;
    std::vector<TBlockChunk> m_Free;
    TBlockChunk m_Current; // the chunk being handed out (owned by the computing thread)
    bool m_Abandoned = false;
    // Who waits, so that a hand-over wakes the other thread only when it waits: the computing
    // thread for the first chunk, the reading thread once half the chunks ahead are free.
    bool m_ReaderWaits = false;
    bool m_ComputerWaits = false;
    // m_Abandoned for the reading thread's check after every block, without the lock.
    std::atomic<bool> m_AbandonedFlag{false};
};

// Blocks come out in the order the input gave them. An exception thrown by the input comes out
// of Next after the blocks read before it. From construction to destruction nothing else may
// use the input; the input must be rewound before. The destructor stops the reading thread and
// waits for it. An input with a feed of its own (TAnalysisInput::BlockFeed) is read from that
// feed, without a thread, and let go of at the destruction.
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
