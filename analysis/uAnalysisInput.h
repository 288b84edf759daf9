#pragma once
// What the analysis reads of its input signal, and a reader of one signal of a plain EDF or
// EDF+ file.
//
// The run reads the selected signal once from the start of its span to its end, block by block
// (one block holds at most one data record of the signal). TAnalysisInput is that reader as
// the analysis sees it; the combination-signal layer and the tests provide it.
//
// The blocks of a span follow each other sample by sample, except where a discontinuous
// recording (EDF+D) has a gap: there a new contiguous stretch begins, and BlockStretchOffset
// tells where it lies in time.

#include "combi/uEDFSignalCombi.h"
#include "common/uDynamicArray.h"
#include "common/uHPDateTime.h"
#include "common/udRoot.h"
#include "edf/uEDF.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kestrel::analysis {

namespace detail {
class TBlockFeed;
}

// The selected input signal and the reader of its blocks.
class TAnalysisInput {
public:
    virtual ~TAnalysisInput() = default;

    // Sample frequency in Hz (not-a-number when unknown).
    virtual double SampleFrequency() const = 0;
    // The physical values that the digital extremes of the signal map to.
    virtual double RangeMaximum() const = 0;
    virtual double RangeMinimum() const = 0;
    // Of the first source: samples per data record and the record duration in seconds.
    virtual std::int64_t SourceSamplesPerRecord() const = 0;
    virtual double SourceRecordDuration() const = 0;
    // File name of the file that holds the first source, as that file object holds it.
    virtual std::string SourceFileName() const = 0;
    virtual std::string Label() const = 0;
    virtual std::string PhysicalDimension() const = 0;
    // Start and end of the signal.
    virtual common::THPDateTime StartTime() const = 0;
    virtual common::THPDateTime EndTime() const = 0;

    // The stretch that Rewind and ReadNext cover.
    virtual void SetSpan(const common::IHPDateTime& start, const common::IHPDateTime& end) = 0;
    virtual void Rewind() = 0;
    // Reads the next block; false when the span holds no more samples. Read errors throw.
    virtual bool ReadNext() = 0;
    // Physical values of the block read last.
    virtual std::span<const double> Block() const = 0;
    // ReadNext for a reader that gathers the blocks: appends the block's samples to samples
    // (nothing when it returns false or throws). Block() may be empty after it. This default
    // reads with ReadNext and copies Block().
    virtual bool ReadNextInto(common::TUninitDoubleArray& samples);
    // Samples of the span not yet read, and all samples of the span.
    virtual std::int64_t SamplesRemaining() const = 0;
    virtual std::int64_t StretchSampleCount() const = 0;
    // Of the block read last, when it begins a contiguous stretch after the first one (samples
    // are missing between it and the block before): the seconds from the start of the span's
    // first sample to the start of the block's first sample. No value for every other block,
    // the span's first included; an input without gaps keeps this default.
    virtual std::optional<TExtended> BlockStretchOffset() const { return std::nullopt; }
    // The feed whose chunks hold the blocks of the span when another thread reads them (a
    // reader of several signals at once); pass 1 then reads the blocks from there instead of
    // calling ReadNextInto. nullptr (this default) for an input that reads its blocks itself.
    virtual detail::TBlockFeed* BlockFeed() { return nullptr; }
};

// One signal of an EDF or EDF+ file (read as a plain record sequence), read record by record.
// Holds the file open (read-only) while it lives and one data record in memory.
class TEDFSignalInput : public TAnalysisInput {
public:
    // Opens fileName and selects signal signalIndex (from 0). Throws EAnalysisInput when the
    // file is no valid EDF file or the index is out of range, and the stream exceptions of
    // the EDF library when the file cannot be opened.
    TEDFSignalInput(const std::string& fileName, int signalIndex);
    ~TEDFSignalInput() override;

    double SampleFrequency() const override;
    double RangeMaximum() const override;
    double RangeMinimum() const override;
    std::int64_t SourceSamplesPerRecord() const override;
    double SourceRecordDuration() const override;
    std::string SourceFileName() const override;
    std::string Label() const override;
    std::string PhysicalDimension() const override;
    common::THPDateTime StartTime() const override;
    common::THPDateTime EndTime() const override;
    void SetSpan(const common::IHPDateTime& start, const common::IHPDateTime& end) override;
    void Rewind() override;
    bool ReadNext() override;
    std::span<const double> Block() const override { return m_Block; }
    std::int64_t SamplesRemaining() const override { return m_SpanEnd - m_Position; }
    std::int64_t StretchSampleCount() const override { return m_SpanEnd - m_SpanStart; }

private:
    const edf::TCustomEDFSignalInfo& Signal() const;

    std::unique_ptr<edf::TEDFFile> m_File;
    int m_SignalIndex = 0;
    std::int64_t m_TotalSamples = 0;
    std::int64_t m_SpanStart = 0;
    std::int64_t m_SpanEnd = 0;
    std::int64_t m_Position = 0;
    std::vector<double> m_Block;
};

// A sampled combination signal of a combination-signal array (neither owned): the array reads
// it, block by block, over the array's span, stretch by stretch for a discontinuous recording.
class TCombiSignalInput : public TAnalysisInput {
public:
    TCombiSignalInput(combi::TCustomEDFCombiSignalArray& array, int index);

    combi::TEDFSamplesCombiSignal& Signal() const { return m_Array.SamplesSignal(m_Index); }

    double SampleFrequency() const override;
    double RangeMaximum() const override { return Signal().GetRangeMaximum(); }
    double RangeMinimum() const override { return Signal().GetRangeMinimum(); }
    std::int64_t SourceSamplesPerRecord() const override;
    double SourceRecordDuration() const override;
    std::string SourceFileName() const override;
    std::string Label() const override { return Signal().Label(); }
    std::string PhysicalDimension() const override { return Signal().GetPhysicalDimension(); }
    common::THPDateTime StartTime() const override;
    common::THPDateTime EndTime() const override;
    void SetSpan(const common::IHPDateTime& start, const common::IHPDateTime& end) override;
    void Rewind() override;
    bool ReadNext() override;
    std::span<const double> Block() const override;
    // The signal converts and filters the block straight into samples (Block() is empty after).
    bool ReadNextInto(common::TUninitDoubleArray& samples) override;
    std::int64_t SamplesRemaining() const override { return Signal().SamplesRemaining(); }
    std::int64_t StretchSampleCount() const override { return Signal().StretchSampleCount(); }
    std::optional<TExtended> BlockStretchOffset() const override { return m_BlockStretchOffset; }

    // ReadNext in its two halves around the array's read, for a reader that reads the blocks
    // of several signals of the array at once: BeginRead before array.ReadNext(), EndRead with
    // its answer after it (and its answer is ReadNext's).
    void BeginRead();
    bool EndRead(bool read);

private:
    combi::TCustomEDFCombiSignalArray& m_Array;
    int m_Index;
    // The start of the stretch that the block being read begins, when it begins one.
    common::IHPDateTimePtr m_PendingStretchStart;
    // Middle of the first sample of the span's first stretch (null until it has been read).
    common::IHPDateTimePtr m_FirstStretchStart;
    std::optional<TExtended> m_BlockStretchOffset;
};

// A file that cannot serve as input.
class EAnalysisInput : public common::ERoot {
public:
    using ERoot::ERoot;
};

} // namespace kestrel::analysis
