/*
 * Delivers an input signal as successive blocks of physical values, from a plain EDF file or from
 * a combination-signal array. The file reader works on sample numbers: SetSpan turns two times
 * into a range from m_SpanStart up to but not including m_SpanEnd, and ReadNext walks m_Position
 * through it, one data record or part of one per call. The combination reader leaves position and
 * conversion to the array and its signal, and itself keeps only the start times of stretches. Its
 * reads are bracketed by BeginRead and EndRead, in that order, so that a block after a gap can be
 * given its offset in time.
 */
#include "analysis/uAnalysisInput.h"

#include "common/uMath.h"

#include <algorithm>
#include <cmath>

namespace kestrel::analysis {

// Samples are appended only after ReadNext has succeeded, so a false result or an exception from
// it leaves the caller's array as it was.
bool TAnalysisInput::ReadNextInto(common::TUninitDoubleArray& samples) {
    if (!ReadNext())
        return false;
    const auto block = Block();
    samples.insert(samples.end(), block.begin(), block.end());
    return true;
}

TEDFSignalInput::TEDFSignalInput(const std::string& fileName, int signalIndex)
    : m_File(std::make_unique<edf::TEDFFile>()), m_SignalIndex(signalIndex) {
    m_File->SetFileName(fileName);
    m_File->SetStrictChecking(false);
    m_File->SetReadOnly(true);
    m_File->Open();
    // Validity comes first because the signal count and the header fields used below mean
    // something only for a valid file.
    if (!m_File->IsValid())
        throw EAnalysisInput("Invalid EDF file: " + fileName);
    if (signalIndex < 0 || signalIndex >= m_File->SignalsCount())
        throw EAnalysisInput("Invalid signal number");
    const auto& signal = Signal();
    // The negated comparison also refuses a not-a-number duration. Passing this test guarantees
    // nonzero divisors in SampleFrequency and ReadNext.
    if (!(m_File->FileInfo().DataRecordDuration() > 0) || signal.SamplesPerRecord() <= 0)
        throw EAnalysisInput("Signal without samples: " + fileName);
    // Widened before multiplying: 86400 records of 50000 samples make 4.32e9, more than 32 bits
    // hold.
    m_TotalSamples = std::int64_t{m_File->FileInfo().DataRecordCount()} * signal.SamplesPerRecord();
    // The span is the whole file until SetSpan narrows it.
    m_SpanEnd = m_TotalSamples;
}

TEDFSignalInput::~TEDFSignalInput() = default;

const edf::TCustomEDFSignalInfo& TEDFSignalInput::Signal() const {
    return m_File->Signals(m_SignalIndex);
}

double TEDFSignalInput::SampleFrequency() const {
    return static_cast<double>(Signal().SamplesPerRecord() /
                               m_File->FileInfo().DataRecordDuration());
}

double TEDFSignalInput::RangeMaximum() const {
    return Signal().PhysicalMaximum();
}

double TEDFSignalInput::RangeMinimum() const {
    return Signal().PhysicalMinimum();
}

std::int64_t TEDFSignalInput::SourceSamplesPerRecord() const {
    return Signal().SamplesPerRecord();
}

double TEDFSignalInput::SourceRecordDuration() const {
    return static_cast<double>(m_File->FileInfo().DataRecordDuration());
}

std::string TEDFSignalInput::SourceFileName() const {
    return m_File->FileName();
}

std::string TEDFSignalInput::Label() const {
    return Signal().SignalLabel();
}

std::string TEDFSignalInput::PhysicalDimension() const {
    return Signal().PhysicalDimension();
}

common::THPDateTime TEDFSignalInput::StartTime() const {
    const auto stamp = m_File->FileInfo().StartTimeStamp();
    return stamp ? common::THPDateTime(*stamp) : common::THPDateTime();
}

common::THPDateTime TEDFSignalInput::EndTime() const {
    // The end is the moment after the last sample, derived from the sample count: 2560 samples at
    // 256 Hz end 10 s after the start.
    return common::THPDateTime(StartTime(),
                               static_cast<TExtended>(m_TotalSamples) / SampleFrequency());
}

void TEDFSignalInput::SetSpan(const common::IHPDateTime& start, const common::IHPDateTime& end) {
    const common::THPDateTime origin = StartTime();
    const TExtended fs = SampleFrequency();
    // Rounds to the nearest sample and limits the result to 0..m_TotalSamples. At 256 Hz, 1.001 s
    // gives 256.256 and so sample 256. The limits are applied before rounding, so a far-off time
    // cannot exceed the integer range, and a not-a-number value becomes 0.
    auto toSample = [&](const common::IHPDateTime& t) {
        const TExtended samples = t.SecondsSince(origin) * fs;
        if (!(samples > 0))
            return std::int64_t{0};
        if (samples >= static_cast<TExtended>(m_TotalSamples))
            return m_TotalSamples;
        return common::RoundHalfAway(samples);
    };
    m_SpanStart = toSample(start);
    // An end before the start gives an empty span, not a negative length.
    m_SpanEnd = std::max(m_SpanStart, toSample(end));
    Rewind();
}

void TEDFSignalInput::Rewind() {
    m_Position = m_SpanStart;
    m_Block.clear();
}

bool TEDFSignalInput::ReadNext() {
    m_Block.clear();
    if (m_Position >= m_SpanEnd)
        return false;
    const auto& signal = Signal();
    const std::int64_t spr = signal.SamplesPerRecord();
    // With 256 samples per record, position 300 and span end 1000, this is record 1 from sample
    // 44, and count is min(212, 700) = 212. The next call then starts on a record boundary, at
    // 512.
    const std::int64_t record = m_Position / spr;
    const std::int64_t first = m_Position % spr;
    const std::int64_t count = std::min(spr - first, m_SpanEnd - m_Position);
    m_File->LoadRecord(record);
    const auto& buffer = m_File->RecordBuffer();
    const std::int64_t offset = signal.RecordOffset() + first;
    const TExtended gain = signal.Gain();
    const double physicalMinimum = signal.PhysicalMinimum();
    const int digitalMinimum = signal.DigitalMinimum();
    const int sampleWidth = m_File->SampleWidth();
    m_Block.resize(static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) {
        const int digital = edf::DigitalSample(buffer, sampleWidth, offset + i);
        // The digital minimum maps to the physical minimum and each digital step adds one gain:
        // with -100, -2048 and 0.05, digital 0 becomes 2.4.
        m_Block[static_cast<std::size_t>(i)] =
            static_cast<double>(physicalMinimum + (digital - digitalMinimum) * gain);
    }
    // Advances only after loading and decoding, so when LoadRecord throws, the position still
    // points at the unread samples.
    m_Position += count;
    return true;
}

// ---------------------------------------------------------------------------------------------
// TCombiSignalInput

TCombiSignalInput::TCombiSignalInput(combi::TCustomEDFCombiSignalArray& array, int index)
    : m_Array(array), m_Index(index) {
    (void)Signal(); // refuses an annotation signal
}

double TCombiSignalInput::SampleFrequency() const {
    return static_cast<double>(Signal().SampleFrequency());
}

std::int64_t TCombiSignalInput::SourceSamplesPerRecord() const {
    return Signal().SamplesSource(0).SamplesPerRecord();
}

double TCombiSignalInput::SourceRecordDuration() const {
    return static_cast<double>(Signal().SamplesSource(0).DataRecordDuration());
}

std::string TCombiSignalInput::SourceFileName() const {
    const auto* file = Signal().GetSource(0).SourceFile();
    return file ? file->FileName() : std::string();
}

common::THPDateTime TCombiSignalInput::StartTime() const {
    const auto stamp = Signal().GetStartTime();
    // Unlike the plain file reader, which falls back to a default time, a missing stamp is an
    // error here.
    if (!stamp)
        throw EAnalysisInput("The input signal has no start time");
    return common::THPDateTime(*stamp);
}

common::THPDateTime TCombiSignalInput::EndTime() const {
    const auto stamp = Signal().GetEndTime();
    if (!stamp)
        throw EAnalysisInput("The input signal has no end time");
    return common::THPDateTime(*stamp);
}

void TCombiSignalInput::SetSpan(const common::IHPDateTime& start, const common::IHPDateTime& end) {
    // Both values belong to the old span; a kept first start would shift the offsets of the new
    // one.
    m_FirstStretchStart.reset();
    m_BlockStretchOffset.reset();
    m_Array.SetSpan(common::MakeHPDateTime(start), common::MakeHPDateTime(end));
}

void TCombiSignalInput::Rewind() {
    m_FirstStretchStart.reset();
    m_BlockStretchOffset.reset();
    m_Array.Rewind();
}

bool TCombiSignalInput::ReadNext() {
    BeginRead();
    return EndRead(m_Array.ReadNext());
}

void TCombiSignalInput::BeginRead() {
    // The signal positions itself on its next stretch as soon as it has delivered the last
    // block of the one before, so before a read it describes the block to come: a stretch
    // none of whose samples has been read begins with that block, at the middle of the first
    // sample (WindowStart).
    auto& signal = Signal();
    const std::int64_t remaining = signal.SamplesRemaining();
    m_PendingStretchStart.reset();
    // The test for samples remaining keeps an exhausted stretch, where both counts may be 0, from
    // passing as an unread one.
    if (remaining > 0 && remaining == signal.StretchSampleCount())
        m_PendingStretchStart = common::CloneHPDateTime(signal.WindowStart());
    m_BlockStretchOffset.reset();
}

bool TCombiSignalInput::EndRead(bool read) {
    const common::IHPDateTimePtr stretchStart = std::move(m_PendingStretchStart);
    m_PendingStretchStart.reset();
    if (!read)
        return false;
    // A read of the array may bring this signal no samples. Its stretch has then not begun, and
    // the next BeginRead looks at it again.
    if (stretchStart && Signal().BlockSampleCount() > 0) {
        // The first stretch only sets the reference. If it starts at 10 s and a later one at 70 s,
        // that later block gets offset 60.
        if (!m_FirstStretchStart)
            m_FirstStretchStart = stretchStart;
        else
            m_BlockStretchOffset = stretchStart->SecondsSince(*m_FirstStretchStart);
    }
    return true;
}

bool TCombiSignalInput::ReadNextInto(common::TUninitDoubleArray& samples) {
    auto& signal = Signal();
    const std::size_t size = samples.size();
    // The target must be taken away on both ways out, or later reads would still write to the
    // caller's array.
    signal.SetBlockTarget(&samples);
    try {
        const bool read = ReadNext();
        signal.SetBlockTarget(nullptr);
        return read;
    } catch (...) {
        signal.SetBlockTarget(nullptr);
        // Drops whatever part of the block was appended before the failure.
        samples.resize(size);
        throw;
    }
}

std::span<const double> TCombiSignalInput::Block() const {
    const auto& block = Signal().Block();
    // The sample count can be positive while the buffer is empty, after a read into a target, so
    // the view is limited to what the buffer holds.
    const auto count = static_cast<std::size_t>(std::clamp<std::int64_t>(
        Signal().BlockSampleCount(), 0, static_cast<std::int64_t>(block.size())));
    return {block.data(), count};
}

} // namespace kestrel::analysis
