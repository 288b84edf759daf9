#pragma once
// Several signals of one recording analysed from one reading of it: a reader thread loads each
// data record once, converts the block of every selected signal in that one pass and hands the
// blocks to each signal's analysis through a bounded feed (uBlockReader). Each analysis reads
// through a TFedSignalInput, which describes its signal as the signal's own input does and
// gives pass 1 the very blocks that input would have read.

#include "analysis/uAnalysisInput.h"
#include "analysis/uBlockReader.h"

#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kestrel::analysis {

// The input of one signal whose blocks another thread reads into its feed (not owned). It
// answers what `described` answered at its making; SetSpan and Rewind change nothing (the
// reader reads the signal's whole span once), and ReadNext is refused (EAnalysisInput): pass 1
// reads the feed.
class TFedSignalInput : public TAnalysisInput {
public:
    TFedSignalInput(const TAnalysisInput& described, detail::TBlockFeed& feed);

    double SampleFrequency() const override { return m_SampleFrequency; }
    double RangeMaximum() const override { return m_RangeMaximum; }
    double RangeMinimum() const override { return m_RangeMinimum; }
    std::int64_t SourceSamplesPerRecord() const override { return m_SourceSamplesPerRecord; }
    double SourceRecordDuration() const override { return m_SourceRecordDuration; }
    std::string SourceFileName() const override { return m_SourceFileName; }
    std::string Label() const override { return m_Label; }
    std::string PhysicalDimension() const override { return m_PhysicalDimension; }
    common::THPDateTime StartTime() const override { return m_StartTime; }
    common::THPDateTime EndTime() const override { return m_EndTime; }
    void SetSpan(const common::IHPDateTime&, const common::IHPDateTime&) override {}
    void Rewind() override {}
    bool ReadNext() override;
    std::span<const double> Block() const override { return {}; }
    std::int64_t SamplesRemaining() const override { return m_StretchSampleCount; }
    std::int64_t StretchSampleCount() const override { return m_StretchSampleCount; }
    detail::TBlockFeed* BlockFeed() override { return &m_Feed; }

private:
    double m_SampleFrequency, m_RangeMaximum, m_RangeMinimum;
    std::int64_t m_SourceSamplesPerRecord;
    double m_SourceRecordDuration;
    std::string m_SourceFileName, m_Label, m_PhysicalDimension;
    common::THPDateTime m_StartTime, m_EndTime;
    std::int64_t m_StretchSampleCount;
    detail::TBlockFeed& m_Feed;
};

// Reads the sampled signals of a combination-signal array (not owned; every signal of it is
// served) together over the span [start, end], on a thread of its own from Start to the end
// of the span, a read error or the moment every feed is let go of. Each signal's blocks, their
// progress and their stretch offsets are those its own TCombiSignalInput would read over that
// span; a read error goes to every feed after the blocks before it. A signal whose feed is let
// go of (its analysis failed or stopped) is still converted with the others, into a scratch
// block. The destructor stops the thread and waits for it. Throws what the array's signals
// throw for an annotation signal, at the making.
class TSharedSignalReader {
public:
    TSharedSignalReader(combi::TCustomEDFCombiSignalArray& array, const common::THPDateTime& start,
                        const common::THPDateTime& end);
    ~TSharedSignalReader();
    TSharedSignalReader(const TSharedSignalReader&) = delete;
    TSharedSignalReader& operator=(const TSharedSignalReader&) = delete;

    // The feed of signal i of the array.
    detail::TBlockFeed& Feed(int i) { return *m_Feeds[static_cast<std::size_t>(i)]; }
    // Starts reading.
    void Start();

private:
    void Run();
    // Gives signal i a chunk to fill; false (and the signal let go of) when its feed is.
    bool TakeChunk(std::size_t i);

    combi::TCustomEDFCombiSignalArray& m_Array;
    std::vector<std::unique_ptr<TCombiSignalInput>> m_Inputs;
    std::vector<std::unique_ptr<detail::TBlockFeed>> m_Feeds;
    std::vector<detail::TBlockChunk> m_Chunks;
    std::vector<bool> m_Served;
    common::TUninitDoubleArray m_Scratch;
    std::thread m_Thread;
};

} // namespace kestrel::analysis
