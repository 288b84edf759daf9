#include "analysis/uTracePass.h"

#include "analysis/uBlockReader.h"
#include "analysis/uPowerScale.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace kestrel::analysis::detail {

using common::CheckedDiv;

bool ComputeComputationValues(double sampleFrequency, std::int32_t underSampling,
                              double rangeMaximum, double rangeMinimum, double traceScale,
                              double dueGain, double seGain, TComputationValues& values) {
    values = TComputationValues{};
    const TExtended fC = CheckedDiv(TExtended(sampleFrequency), TExtended(underSampling));
    values.ComputationFrequency = static_cast<double>(fC);
    const std::int64_t w = CheckedTrunc(values.ComputationFrequency);
    if (w > std::numeric_limits<std::int32_t>::max())
        throw common::EOverflow("Floating point overflow: computation frequency out of range");
    values.WholeSamplesPerSecond = static_cast<std::int32_t>(w);
    if (w <= 0)
        return false;
    // The input samples per second that the w thinned ones leave over, a fraction counting as
    // one. It depends on the sample frequency alone, so that the seconds end at the same samples
    // whatever the record layout of the file.
    values.Remainder = CheckedTrunc(
        std::ceil(TExtended(sampleFrequency) - TExtended(underSampling) * TExtended(w)));
    const TExtended period = CheckedDiv(1.0L, TExtended(values.ComputationFrequency));
    values.SamplePeriod = static_cast<double>(period);
    const TExtended kU = scale::SUFactor(traceScale);
    values.SUFactor = static_cast<double>(kU);
    values.SSFactor = static_cast<double>(common::CheckFinite(
        CheckedDiv(TExtended(dueGain), TExtended(seGain)) * kU * TExtended(values.SamplePeriod),
        "SS factor"));
    // Checked here (an empty range is refused); P is the factor the readers of results files
    // use too.
    const TExtended q = CheckedDiv(65534.0L, TExtended(rangeMaximum) - TExtended(rangeMinimum));
    values.InputScale = static_cast<double>(q);
    values.PhysicalFactor = static_cast<double>(common::CheckFinite(
        scale::PowerFactor(rangeMinimum, rangeMaximum, traceScale, dueGain, seGain), "P"));
    return true;
}

TStretchPlace PlaceStretch(TExtended offset, double sampleFrequency, std::int64_t nextSecond) {
    common::CheckFinite(offset, "stretch start");
    const TExtended fs = common::CheckFinite(TExtended(sampleFrequency), "sample frequency");
    if (!(fs > 0))
        throw common::EInvalidOp("Invalid floating point operation: sample frequency not above 0");
    TStretchPlace place;
    // The first whole second at or after the start, or the one within half a sample before it.
    place.FirstSecond = std::max(CheckedTrunc(std::ceil(offset - 0.5L / fs)), nextSecond);
    // The samples whose middle lies before that second.
    const TExtended before = std::ceil((TExtended(place.FirstSecond) - offset) * fs - 0.5L);
    place.SkippedSamples = before > 0 ? CheckedTrunc(before) : 0;
    return place;
}

TTracePass::TTracePass(TCustomMCAnalysis& analysis, filters::TCustomFilter& due,
                       filters::TCustomFilter& se, const TComputationValues& values,
                       TResultsStore& store, const TResultsCodec& codec, bool filterThreads)
    : m_Analysis(analysis), m_DUE(due), m_SE(se), m_Values(values), m_Store(store), m_Codec(codec),
      m_Clock(values), m_DUEThread(filterThreads), m_SEThread(filterThreads) {}

void TTracePass::Run(TAnalysisInput& input) {
    FilterInput(input);
    if (!m_Analysis.Cancelled() && m_Second > 0)
        SaveLastTraceRecord();
}

inline std::int16_t& TTracePass::Sample(TResultsStore::TBuffer& buffer, int signal,
                                        std::int64_t pos) const {
    return buffer[static_cast<std::size_t>(
        m_Analysis.ResultSignalOffset(static_cast<std::size_t>(signal)) + pos)];
}

void TTracePass::FilterInput(TAnalysisInput& input) {
    auto& progress = m_Analysis.OnProgress();
    TBlockReader reader(input);
    TInputBlock read;
    try {
        while (!m_Analysis.Cancelled() && reader.Next(read)) {
            progress.SetPercent(read.Percent);
            progress.Fire();
            if (read.StretchOffset) [[unlikely]]
                BeginStretch(*read.StretchOffset, input.SampleFrequency());
            ThinBlock(read.Samples, input.RangeMinimum());
            if (m_Building->X.size() >= BatchSamples)
                HandOverBatch();
        }
        // A cancellation requested during a block's progress report ends the run after
        // that block.
        FlushBatches();
    } catch (...) {
        // The blocks read before a failure (a read error of a later block, say) still go
        // through, so that an error of theirs comes first, as it would block by block.
        if (!m_BatchFailed)
            FlushBatches();
        throw;
    }
}

void TTracePass::BeginStretch(TExtended offset, double fs) {
    // A discontinuous input: after a gap every stretch starts afresh at its own second (the
    // rule at TStretchPlace). The blocks before the gap are done first; the second in
    // progress is dropped and the gap's seconds hold 0.
    FlushBatches();
    const std::int64_t written =
        m_Store.RecordCount() * m_Analysis.ResultRecordSamples() + m_Second;
    const auto place = PlaceStretch(offset, fs, written);
    for (std::int64_t second = written; second < place.FirstSecond; ++second)
        WriteTraceSecond(0, 0);
    m_Skip = place.SkippedSamples;
    m_DUE.Reset();
    m_SE.Reset();
    m_Clock = TSecondClock(m_Values);
    m_Phase = 1;
    m_SumUS = 0;
    m_SumSS = 0;
}

void TTracePass::ThinBlock(std::span<const double> block, double minimum) {
    if (m_Skip > 0) [[unlikely]] {
        const auto dropped =
            static_cast<std::size_t>(std::min<std::int64_t>(m_Skip, std::ssize(block)));
        block = block.subspan(dropped);
        m_Skip -= static_cast<std::int64_t>(dropped);
    }
    // Every under-th sample of the signal: the first one taken here is at under - phase, and
    // the phase then stands where counting every sample of the block would leave it.
    const std::int32_t under = m_Analysis.UnderSampling();
    const double inputScale = m_Values.InputScale;
    auto& x = m_Building->X;
    for (std::size_t i = static_cast<std::size_t>(under - m_Phase); i < block.size();
         i += static_cast<std::size_t>(under))
        x.push_back((block[i] - minimum) * inputScale + ScaledMinimum);
    m_Phase =
        static_cast<std::int32_t>((std::int64_t{m_Phase} - 1 + std::ssize(block)) % under) + 1;
    if (x.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw EMicroContinuity("Input block too large");
    m_Building->Ends.push_back(static_cast<std::int32_t>(x.size()));
}

void TTracePass::StartBatch() {
    auto& batch = *m_Building;
    if (batch.U.size() < batch.X.size()) {
        batch.U.resize(batch.X.size());
        batch.S.resize(batch.X.size());
    }
    m_DUEThread.Start(m_DUE, batch.X, batch.U, batch.Ends);
    m_SEThread.Start(m_SE, batch.X, batch.S, batch.Ends);
    m_Filtering = m_Building;
    // The next batch in turn was summed (and emptied) before this one was filled.
    const auto next = static_cast<std::size_t>(m_Building - m_Batches + 1) % std::size(m_Batches);
    m_Building = &m_Batches[next];
}

TTracePass::TFilteredBatch TTracePass::WaitForFilters() {
    TFilteredBatch filtered;
    if (!m_Filtering)
        return filtered;
    filtered.Batch = std::exchange(m_Filtering, nullptr);
    std::exception_ptr seError, dueError;
    const std::size_t dueDone = m_DUEThread.Wait(dueError);
    const std::size_t seDone = m_SEThread.Wait(seError);
    filtered.Done = std::min(seDone, dueDone);
    filtered.Error = dueDone <= seDone ? dueError : seError;
    return filtered;
}

void TTracePass::SumFiltered(const TFilteredBatch& filtered) {
    if (!filtered.Batch)
        return;
    auto& batch = *filtered.Batch;
    const std::int32_t count = filtered.Done == 0 ? 0 : batch.Ends[filtered.Done - 1];
    const bool refused = filtered.Refused();
    batch.Ends.clear();
    batch.X.clear();
    m_BatchFailed = true;
    SumSeconds(batch.U, batch.S, count);
    if (refused)
        std::rethrow_exception(filtered.Error);
    m_BatchFailed = false;
}

void TTracePass::HandOverBatch() {
    const auto filtered = WaitForFilters();
    // After a refusal the run ends with its error: no further batch goes to the filters.
    if (!filtered.Refused())
        StartBatch();
    SumFiltered(filtered);
}

void TTracePass::FinishBatch() {
    SumFiltered(WaitForFilters());
}

void TTracePass::FlushBatches() {
    FinishBatch();
    if (!m_Building->Ends.empty()) {
        StartBatch();
        FinishBatch();
    }
}

void TTracePass::SumSeconds(const std::vector<double>& dueOutput,
                            const std::vector<double>& seOutput, std::int32_t count) {
    const double kU = m_Values.SUFactor, kS = m_Values.SSFactor;
    const bool normalise = m_Values.Remainder > 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const double due = dueOutput[static_cast<std::size_t>(i)];
        const double se = seOutput[static_cast<std::size_t>(i)];
        m_SumUS += due * se;
        m_SumSS += se * se;
        if (!m_Clock.Tick())
            continue;
        if (normalise) {
            m_SumUS = CheckedDiv(m_SumUS, m_Clock.Divisor());
            m_SumSS = CheckedDiv(m_SumSS, m_Clock.Divisor());
        }
        const double su = common::CheckFinite(m_SumUS * kU, "SU");
        const double ss = common::CheckFinite(m_SumSS * kS, "SS");
        WriteTraceSecond(m_Codec.Encode(su), m_Codec.Encode(ss));
        m_SumUS = 0;
        m_SumSS = 0;
    }
}

void TTracePass::WriteTraceSecond(std::int16_t su, std::int16_t ss) {
    auto& buffer = m_Store.Buffer();
    Sample(buffer, results::SU, m_Second) = su;
    Sample(buffer, results::SS, m_Second) = ss;
    if (++m_Second == m_Analysis.ResultRecordSamples()) {
        m_Store.Save(m_Store.RecordCount());
        m_Second = 0;
    }
}

void TTracePass::SaveLastTraceRecord() {
    // The seconds after the end of the input hold 0.
    auto& buffer = m_Store.Buffer();
    for (std::int64_t i = m_Second; i < m_Analysis.ResultRecordSamples(); ++i) {
        Sample(buffer, results::SU, i) = 0;
        Sample(buffer, results::SS, i) = 0;
    }
    m_Store.Save(m_Store.RecordCount());
}

} // namespace kestrel::analysis::detail
