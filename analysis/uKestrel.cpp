#include "analysis/uKestrel.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace kestrel::analysis {

using common::CheckedDiv;
using common::TErrorMessage;

namespace detail {

// trunc(x) as a 64-bit integer; throws instead of wrapping for values beyond its range.
std::int64_t CheckedTrunc(TExtended x) {
    common::CheckFinite(x, "truncation");
    constexpr TExtended limit = 9223372036854775808.0L; // 2^63
    const TExtended t = std::trunc(x);
    if (t >= limit || t < -limit)
        throw common::EOverflow(
            "Floating point overflow: value does not fit into a 64-bit integer");
    return static_cast<std::int64_t>(t);
}

// a <= value <= b; never true for a not-a-number value.
bool InRange(double value, double a, double b) {
    return a <= value && value <= b;
}

bool ComputeComputationValues(double sampleFrequency, std::int32_t underSampling,
                              std::int64_t samplesPerRecord, double recordDuration,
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
    values.Remainder = samplesPerRecord - common::RoundHalfAway(TExtended(underSampling) *
                                                                recordDuration * TExtended(w));
    const TExtended period = CheckedDiv(1.0L, TExtended(values.ComputationFrequency));
    values.SamplePeriod = static_cast<double>(period);
    const TExtended kU = CheckedDiv(TExtended(traceScale), 32767.0L / std::sqrt(2.0L));
    values.SUFactor = static_cast<double>(kU);
    values.SSFactor = static_cast<double>(common::CheckFinite(
        CheckedDiv(TExtended(dueGain), TExtended(seGain)) * kU * TExtended(values.SamplePeriod),
        "SS factor"));
    const TExtended q = CheckedDiv(65534.0L, TExtended(rangeMaximum) - TExtended(rangeMinimum));
    values.InputScale = static_cast<double>(q);
    values.PhysicalFactor = static_cast<double>(
        common::CheckFinite(q * q * TExtended(seGain) * TExtended(dueGain) * kU, "P"));
    return true;
}

bool TSecondClock::Tick() {
    m_Time += m_Period;
    ++m_Count;
    if (m_Remainder == 0 && m_Count == m_Whole) {
        m_SamplesInSecond = m_Count;
        m_Divisor = 1;
        m_Count = 0;
        m_Time = 0;
        return true;
    }
    if (m_Remainder > 0 && m_Time >= 1.0) {
        m_SamplesInSecond = m_Count;
        m_Divisor = m_Count * m_Period;
        m_Count = 0;
        m_Time -= 1.0;
        return true;
    }
    return false;
}

} // namespace detail

// ---------------------------------------------------------------------------------------------
// TCustomMCAnalysis

TCustomMCAnalysis::TCustomMCAnalysis() : m_OnChange(this), m_OnProgress(this) {
    ComputeResultSignalOffsets();
}

TCustomMCAnalysis::~TCustomMCAnalysis() = default;

void TCustomMCAnalysis::ComputeResultSignalOffsets() {
    for (std::size_t i = 0; i < m_ResultSignalOffsets.size(); ++i)
        m_ResultSignalOffsets[i] = static_cast<std::int32_t>(i) * m_ResultRecordSamples;
}

void TCustomMCAnalysis::SetResultRecordSamples(std::int32_t value) {
    // The offsets of all 14 signals must fit into a 32-bit index.
    if (value < 1 || value > std::numeric_limits<std::int32_t>::max() /
                                 static_cast<std::int32_t>(ResultSignalSlots))
        throw EMicroContinuity("Invalid number of samples per results record");
    m_ResultRecordSamples = value;
    ComputeResultSignalOffsets();
}

void TCustomMCAnalysis::SetResultSignalCount(std::int32_t value) {
    if (value < 1)
        throw EMicroContinuity("Invalid number of results signals");
    m_ResultSignalCount = value;
    ComputeResultSignalOffsets();
}

bool TCustomMCAnalysis::Run(const common::IHPDateTime* start, const common::IHPDateTime* end) {
    m_Cancelled = false;
    m_Errors.Clear();
    try {
        // The span of the run (start and end, or the selected signal's own) is only set when a
        // signal is selected, which needs the input reader; without a selected signal the
        // validation in Analyse reports the missing signal.
        (void)start;
        (void)end;
        return Analyse();
    } catch (const std::exception&) {
        common::AddCurrentException(m_Errors);
        return false;
    }
}

void TCustomMCAnalysis::Changed() {
    if (m_UpdateCount == 0)
        m_OnChange.Fire();
}

void TCustomMCAnalysis::InvalidateAndNotify() {
    m_Validated = false;
    Changed();
}

void TCustomMCAnalysis::BeginUpdate() {
    ++m_UpdateCount;
}

void TCustomMCAnalysis::EndUpdate() {
    if (m_UpdateCount > 0) {
        --m_UpdateCount;
        Changed();
    }
}

void TCustomMCAnalysis::ApplyQuickSettings(TQuickSetting preset) {
    double f0 = 0, b = 0, fc = 0, rate = 0;
    switch (preset) {
    case TQuickSetting::SlowWave:
        f0 = 1.0;
        b = 1.5;
        fc = 1.8;
        rate = 0.01666;
        break;
    case TQuickSetting::Alpha:
    case TQuickSetting::Spindles:
        f0 = NotSet;
        b = 3.5;
        fc = 1.8;
        rate = NotSet;
        break;
    default:
        throw EMicroContinuity("Invalid quick settings preset");
    }
    BeginUpdate();
    try {
        SetF0(f0);
        SetB(b);
        SetFc(fc);
        SetSmootherRate(rate);
    } catch (...) {
        EndUpdate();
        throw;
    }
    EndUpdate();
}

void TCustomMCAnalysis::SetLowestLPFilter(double value) {
    m_LowestLPFilter = value;
    InvalidateAndNotify();
}

void TCustomMCAnalysis::SetHighestHPFilter(double value) {
    m_HighestHPFilter = value;
    InvalidateAndNotify();
}

void TCustomMCAnalysis::SetF0(double value) {
    m_F0 = value;
    InvalidateAndNotify();
}

void TCustomMCAnalysis::SetB(double value) {
    m_B = value;
    InvalidateAndNotify();
}

void TCustomMCAnalysis::SetFc(double value) {
    m_Fc = value;
    InvalidateAndNotify();
}

void TCustomMCAnalysis::SetSmootherRate(double value) {
    m_SmootherRate = value;
    InvalidateAndNotify();
}

void TCustomMCAnalysis::SetUnderSampling(std::int32_t value) {
    m_UnderSampling = value;
    InvalidateAndNotify();
}

void TCustomMCAnalysis::SetDUEFilter(const std::string& value) {
    if (value != "DUE" && value != "DUE1987" && value != "DUE2007")
        throw EMicroContinuity("Invalid DUE filtername");
    m_DUEFilter = value;
}

void TCustomMCAnalysis::SetXPiBPlus(std::int32_t value) {
    if (value <= 0)
        throw EMicroContinuity("XPiBplus should be > 0");
    m_XPiBPlus = value;
}

void TCustomMCAnalysis::SetXPiBMinus(std::int32_t value) {
    if (value >= 0)
        throw EMicroContinuity("XPiBminus should be < 0");
    m_XPiBMinus = value;
}

void TCustomMCAnalysis::SetXPiBZero(std::int32_t value) {
    if (value <= 0)
        throw EMicroContinuity("XPiBzero should be > 0");
    m_XPiBZero = value;
}

void TCustomMCAnalysis::SetSignalDefinition(const std::string& value) {
    m_SignalDefinition = value;
    SelectInputSignal();
}

void TCustomMCAnalysis::SelectInputSignal() {
    // No input reader is attached yet, so no definition selects a signal: the selection only
    // clears the messages and the validated flag and announces the change.
    m_Errors.Clear();
    InvalidateAndNotify();
}

double TCustomMCAnalysis::SampleFrequency() const {
    return NotSet;
}

double TCustomMCAnalysis::ComputationFrequency() const {
    const double fs = SampleFrequency();
    if (!(fs > 0) || !std::isfinite(fs) || m_UnderSampling == 0)
        return NotSet;
    return fs / m_UnderSampling;
}

void TCustomMCAnalysis::SetPiBCode(std::int32_t code) {
    m_PiBCode = code;
    m_PiBValue = common::LogFloatToValue(code, m_LogFloat_Y0, m_LogFloat_A);
}

void TCustomMCAnalysis::Reset() {
    m_SignalDefinition.clear();
    SelectInputSignal();
    m_PatientId.clear();
    m_Errors.Clear();
    ApplyQuickSettings(TQuickSetting::SlowWave);
}

bool TCustomMCAnalysis::Validate() {
    m_Errors.Clear();
    if (!m_Validated) {
        (void)ValidateParameters();
        if (!m_Errors.HasErrors())
            m_Validated = true;
    }
    return !m_Errors.HasErrors();
}

bool TCustomMCAnalysis::ValidateParameters() {
    try {
        const double fs = SampleFrequency();
        if (!(fs > 0)) {
            m_Errors.Add("Samplefrequency should be > 0", CodeSampleFrequency);
        } else {
            if (!detail::InRange(m_LowestLPFilter, 0, fs))
                m_Errors.Add("0 <= LP <= Fsample", CodeLP);
            if (!detail::InRange(m_HighestHPFilter, 0, fs))
                m_Errors.Add("0 <= HP <= Fsample", CodeHP);
            if (m_HighestHPFilter > m_LowestLPFilter)
                m_Errors.Add("HP <= LP", CodeLP);
            if (!detail::InRange(m_F0, 0, fs))
                m_Errors.Add("0 <= F0 <= Fsample", CodeF0);
            if (!detail::InRange(m_B, 0, fs))
                m_Errors.Add("0 <= B0 <= Fsample", CodeB0);
            if (!detail::InRange(m_Fc, 0, fs))
                m_Errors.Add("0 <= Fc <= Fsample", CodeFc);
            if (!detail::InRange(m_SmootherRate, 0, 1))
                m_Errors.Add("0 <= rate <= 1", CodeRate);
        }
        if (!m_Errors.HasErrors()) {
            m_FMin = std::max(m_Fc, m_F0) * m_BandFactor;
            m_FMax = std::min(fs, 0.75 * m_LowestLPFilter);
            if (m_FMin > m_FMax)
                m_Errors.Add("No valid IIRunderSampler value with these parameters. F0 and/or Fc "
                             "too large, or LP too small",
                             CodeComputationFrequency);
            if (!(m_BandFactor * m_F0 > m_HighestHPFilter))
                m_Errors.AddFmt("HP filter should be < %gHz", {m_BandFactor * m_F0}, CodeHP);
            if (!(2 * m_F0 > m_B))
                m_Errors.Add("B0 should be < 2*F0", CodeB0);
            ChooseComputationFrequency();
        }
    } catch (const std::exception&) {
        common::AddCurrentException(m_Errors, "Exception: %s", CodeComputationFrequency);
    }
    return !m_Errors.HasErrors();
}

void TCustomMCAnalysis::ChooseComputationFrequency() {
    const TExtended fs = SampleFrequency();
    const std::int64_t uMin = detail::CheckedTrunc(CheckedDiv(fs * 0.99L, TExtended(m_FMax))) + 1;
    const std::int64_t uMax = detail::CheckedTrunc(CheckedDiv(fs, TExtended(m_FMin)));
    if (uMax < uMin)
        m_Errors.Add("Unable to find a valid computation frequency. F0 and/or Fc too large, or "
                     "LP too small",
                     CodeComputationFrequency);
    if (m_UnderSampling != 0)
        return; // a forced factor stays
    // The candidate frequencies fs / u fall as u grows, so their distance to the preferred
    // frequency falls while they lie above it and grows once they are below it. Factors well
    // below fs / preferred can never win, and the search ends at the first frequency that is
    // not above the preferred one; this keeps the search short for any input. On a tie the
    // smaller factor (the higher frequency) is kept.
    const TExtended preferred = m_PreferredComputationFrequency;
    std::int64_t first = uMin;
    const TExtended skipTo = std::trunc(fs / preferred) - 1;
    if (skipTo > static_cast<TExtended>(first))
        first = std::min(detail::CheckedTrunc(skipTo), uMax);
    std::int64_t bestFactor = 0;
    TExtended best = -1;
    for (std::int64_t u = first; u <= uMax; ++u) {
        const TExtended f = fs / static_cast<TExtended>(u);
        if (best == -1 || std::fabs(preferred - f) < std::fabs(preferred - best)) {
            bestFactor = u;
            best = f;
        }
        if (f <= preferred)
            break;
    }
    if (bestFactor != 0) {
        if (bestFactor > std::numeric_limits<std::int32_t>::max())
            throw common::EOverflow("Floating point overflow: undersampling factor out of range");
        SetUnderSampling(static_cast<std::int32_t>(bestFactor));
    }
}

// ---------------------------------------------------------------------------------------------
// TKestrelAnalysis

bool TKestrelAnalysis::Analyse() {
    Errors().Clear();
    if (!Validated() && !Validate())
        return false;
    auto& progress = OnProgress();
    struct TPass {
        double RangeStart;
        double RangeEnd;
        bool (TKestrelAnalysis::*Body)();
    };
    // Passes 2 to 7 follow pass 1 in this table as they become available.
    static constexpr TPass passes[] = {{0, 30, &TKestrelAnalysis::ComputeTraces}};
    try {
        for (const auto& pass : passes) {
            progress.SetRangeStart(pass.RangeStart);
            progress.SetRangeEnd(pass.RangeEnd);
            if (!(this->*pass.Body)())
                break;
        }
    } catch (const std::exception&) {
        common::AddCurrentException(Errors());
    }
    // The progress ends at 100 % whatever the passes did.
    try {
        progress.SetRangeStart(0);
        progress.SetRangeEnd(100);
        progress.SetPercent(100);
        progress.Fire();
    } catch (const std::exception&) {
        common::AddCurrentException(Errors());
    }
    return !Errors().HasErrors();
}

bool TKestrelAnalysis::ComputeTraces() {
    // Reading the input signal needs the combination-signal reader, which this build lacks.
    Errors().Add("Computing SU and SS is not available: no input signal reader in this build");
    return false;
}

bool TKestrelAnalysis::ValidateThresholds() {
    auto& errors = Errors();
    try {
        if (XPiBPlus() < 1 || XPiBMinus() > -1 || XPiBZero() < 1 || m_ArtifactSpread < 1)
            errors.Add("Artifact thresholds or -spread incorrect");
        if (m_MCEventSamples < 1)
            errors.AddFmt("MCEventSamples=%d but should be >= 1", {m_MCEventSamples});
        if (!(PiBValue() >= 10 * LogFloat_Y0()))
            errors.AddFmt("piB=%d is smaller than LogFloat_Y0*10", {PiBCode()});
        if (!(m_MCgain >= 1))
            errors.AddFmt("MCgain=%g but should be >= 1.0", {m_MCgain});
        if (!(SmootherRate() > 0) || SmootherRate() >= 1)
            errors.AddFmt("SmoothRate=%g but should be > 0.0 and < 1.0", {SmootherRate()});
    } catch (const std::exception&) {
        common::AddCurrentException(errors);
    }
    return !errors.HasErrors();
}

} // namespace kestrel::analysis
