/*
 * Holds the settings and the input signal of an analysis, validates them and starts the run.
 * Changes to the filter and frequency settings or to the input clear m_Validated and notify
 * listeners; Validate then repeats its checks and gathers the problems as messages in m_Errors.
 * The checks go in stages: single ranges, then the limits of the computation frequency, then the
 * choice of a whole undersampling factor within them. Run sets the span on the input, hands over
 * to Analyse and turns standard exceptions into messages and a false result.
 */
#include "analysis/uCustomMCAnalysis.h"

#include <algorithm>
#include <cmath>
#include <exception>

namespace kestrel::analysis {

using common::CheckedDiv;

namespace detail {

// Converting an out-of-range value to an integer is undefined, so the range is tested first. The
// test is lopsided because -2^63 fits and 2^63 does not. CheckFinite comes before it since a
// not-a-number value would pass both comparisons.
std::int64_t CheckedTrunc(TExtended x) {
    common::CheckFinite(x, "truncation");
    constexpr TExtended limit = 9223372036854775808.0L; // 2^63
    const TExtended truncated = std::trunc(x);
    if (truncated >= limit || truncated < -limit)
        throw common::EOverflow(
            "Floating point overflow: value does not fit into a 64-bit integer");
    return static_cast<std::int64_t>(truncated);
}

// a <= value <= b; never true for a not-a-number value.
bool InRange(double value, double a, double b) {
    return a <= value && value <= b;
}

} // namespace detail

TCustomMCAnalysis::TCustomMCAnalysis()
    : m_OnChange(this), m_OnProgress(this),
      m_CombiSignals(std::make_unique<combi::TEDFCombiSignalArray>()) {
    ComputeResultSignalOffsets();
}

TCustomMCAnalysis::~TCustomMCAnalysis() = default;

void TCustomMCAnalysis::ComputeResultSignalOffsets() {
    // Slot i starts i records' worth of samples in: with 100 samples per record the offsets are 0,
    // 100, 200 and so on. They must be computed again whenever m_ResultRecordSamples changes.
    for (std::size_t i = 0; i < m_ResultSignalOffsets.size(); ++i)
        m_ResultSignalOffsets[i] = static_cast<std::int32_t>(i) * m_ResultRecordSamples;
}

// Dividing the 32-bit maximum by the slot count avoids the overflow that the product itself could
// have. With 14 slots the largest accepted value is 153391689. A refused value leaves the old
// setting and offsets in place.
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

// A null start or end stands for the input signal's own start or end. Reading those times may
// throw, for instance when a combination signal has no start time, and is therefore inside the try
// block.
bool TCustomMCAnalysis::Run(const common::IHPDateTime* start, const common::IHPDateTime* end) {
    m_Cancelled = false;
    m_Errors.Clear();
    try {
        // Without a selected signal the validation in Analyse reports the missing signal.
        if (m_InputSignal) {
            const common::THPDateTime runStart =
                start ? common::THPDateTime(*start) : m_InputSignal->StartTime();
            const common::THPDateTime runEnd =
                end ? common::THPDateTime(*end) : m_InputSignal->EndTime();
            m_RunStartTime = runStart;
            m_RunEndTime = runEnd;
            m_InputSignal->SetSpan(runStart, runEnd);
        }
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

// Validity is dropped before the event, so a listener that calls Validate gets a fresh check and
// not the old answer.
void TCustomMCAnalysis::InvalidateAndNotify() {
    m_Validated = false;
    Changed();
}

void TCustomMCAnalysis::BeginUpdate() {
    ++m_UpdateCount;
}

void TCustomMCAnalysis::EndUpdate() {
    // Only the outermost call brings the count to 0 and so fires the event, even if nothing was
    // changed in between. A call without a matching BeginUpdate does nothing.
    if (m_UpdateCount > 0) {
        --m_UpdateCount;
        Changed();
    }
}

// The values are picked before any setter runs, so an unknown preset throws with all settings
// unchanged. For alpha and spindles, F0 and the rate become NotSet, which replaces earlier values.
// The LP and HP filters and the undersampling are not part of a preset.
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
    // Listeners get one event for the four settings and never see a half-applied preset.
    BeginUpdate();
    try {
        SetF0(f0);
        SetB(b);
        SetFc(fc);
        SetSmootherRate(rate);
    } catch (...) {
        // Without this the count would stay raised and later changes would go unannounced.
        EndUpdate();
        throw;
    }
    EndUpdate();
}

// This setter and those after it down to SetUnderSampling accept any value. The limits depend on
// each other and on the sampling frequency, so they are checked together in Validate and the
// settings can be given in any order.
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

// Zero leaves the choice to ChooseComputationFrequency, which stores its result through this
// setter; any other value is kept as a forced factor.
void TCustomMCAnalysis::SetUnderSampling(std::int32_t value) {
    m_UnderSampling = value;
    InvalidateAndNotify();
}

// This setter and the three after it refuse a bad value at once and keep the old one. They leave
// m_Validated alone, since the validation does not look at these settings.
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

void TCustomMCAnalysis::SetFilesList(edf::TCustomEDFFilesList* filesList) {
    m_FilesList = filesList;
    SelectInputSignal();
}

// Runs after a change of either the definition or the files list, so the two may arrive in any
// order; until both are there, no input is selected and no error is reported.
void TCustomMCAnalysis::SelectInputSignal() {
    m_Errors.Clear();
    // The old input refers to the array and an index in it, so it goes before the array is
    // changed.
    m_InputSignal.reset();
    m_CombiSignals->SetFilesList(m_FilesList);
    if (m_FilesList && !m_SignalDefinition.empty()) {
        // A negative index means the definition was refused. The kind is tested before the input
        // is made, because the constructor of TCombiSignalInput would throw for an annotation
        // signal where a message is wanted.
        const int index = m_CombiSignals->Add(m_SignalDefinition);
        if (index < 0)
            m_Errors.AddFmt("Invalid signal definition %s", {m_SignalDefinition},
                            CodeSignalSelection);
        else if (m_CombiSignals->Signal(index).SignalKind() == combi::TCombiSignalKind::Samples)
            m_InputSignal = std::make_unique<TCombiSignalInput>(*m_CombiSignals, index);
        else
            m_Errors.Add("Selected signal combination is not a sampled signal",
                         CodeSignalSelection);
    }
    InvalidateAndNotify();
}

// Takes ownership of an input made elsewhere, past the files list and definition. It stays until
// the next call here or of SelectInputSignal; null leaves no signal.
void TCustomMCAnalysis::SetInputSignal(std::unique_ptr<TAnalysisInput> input) {
    m_InputSignal = std::move(input);
    m_Errors.Clear();
    InvalidateAndNotify();
}

double TCustomMCAnalysis::SampleFrequency() const {
    return m_InputSignal ? m_InputSignal->SampleFrequency() : NotSet;
}

double TCustomMCAnalysis::ComputationFrequency() const {
    const double fs = SampleFrequency();
    // Covers an unknown, infinite or non-positive sampling frequency and a factor not chosen yet,
    // which would divide by zero. Otherwise 256 Hz with factor 4 gives 64 Hz.
    if (!(fs > 0) || !std::isfinite(fs) || m_UnderSampling == 0)
        return NotSet;
    return fs / m_UnderSampling;
}

// The value is worked out from m_LogFloat_Y0 and m_LogFloat_A as they are now, so those have to be
// set before the code.
void TCustomMCAnalysis::SetPiBCode(std::int32_t code) {
    m_PiBCode = code;
    m_PiBValue = common::LogFloatToValue(code, m_LogFloat_Y0, m_LogFloat_A);
}

void TCustomMCAnalysis::Reset() {
    // Released before the array is cleared, since a combination input holds a reference to it.
    m_InputSignal.reset();
    m_CombiSignals->Clear();
    m_FilesList = nullptr;
    SelectInputSignal();
    m_SignalDefinition.clear();
    SelectInputSignal();
    m_PatientId.clear();
    m_Errors.Clear();
    ApplyQuickSettings(TQuickSetting::SlowWave);
}

// A passed validation is remembered and not repeated until a setting changes. A failed one is not,
// so each further call runs the checks again and reports the same messages anew.
bool TCustomMCAnalysis::Validate() {
    m_Errors.Clear();
    if (!m_Validated) {
        (void)ValidateParameters();
        // Has to come after the checks: choosing a factor calls SetUnderSampling, which clears
        // m_Validated itself.
        if (!m_Errors.HasErrors())
            m_Validated = true;
    }
    return !m_Errors.HasErrors();
}

bool TCustomMCAnalysis::ValidateParameters() {
    try {
        const double fs = SampleFrequency();
        if (!(fs > 0))
            m_Errors.Add("Samplefrequency should be > 0", CodeSampleFrequency);
        else
            CheckParameterRanges(fs);
        // The next stages divide by limits derived from these settings, so they run only when
        // every single range holds. Exceptions from their arithmetic, such as an overflow in
        // CheckedTrunc, become messages too.
        if (!m_Errors.HasErrors()) {
            CheckComputationLimits(fs);
            ChooseComputationFrequency();
        }
    } catch (const std::exception&) {
        common::AddCurrentException(m_Errors, "Exception: %s", CodeComputationFrequency);
    }
    return !m_Errors.HasErrors();
}

void TCustomMCAnalysis::CheckParameterRanges(double fs) {
    const std::string input = m_InputSignalName.empty() ? "the input signal" : m_InputSignalName;
    // Each refusal names the parameter, its value and the limit on the line after it.
    auto rangeDetail = [&](const char* name, double value, std::int32_t code) {
        m_Errors.AddFmt("%s is %g Hz, the sampling frequency of %s is %g Hz",
                        {name, value, input, fs}, code);
    };
    if (!detail::InRange(m_LowestLPFilter, 0, fs)) {
        m_Errors.Add("0 <= LP <= Fsample", CodeLP);
        rangeDetail("LP", m_LowestLPFilter, CodeLP);
    }
    if (!detail::InRange(m_HighestHPFilter, 0, fs)) {
        m_Errors.Add("0 <= HP <= Fsample", CodeHP);
        rangeDetail("HP", m_HighestHPFilter, CodeHP);
    }
    // Equal values are accepted. A not-a-number filter slips through here but has been reported by
    // the range checks above.
    if (m_HighestHPFilter > m_LowestLPFilter) {
        m_Errors.Add("HP <= LP", CodeLP);
        m_Errors.AddFmt("HP is %g Hz, LP is %g Hz", {m_HighestHPFilter, m_LowestLPFilter}, CodeLP);
    }
    if (!detail::InRange(m_F0, 0, fs)) {
        m_Errors.Add("0 <= F0 <= Fsample", CodeF0);
        rangeDetail("F0", m_F0, CodeF0);
    }
    if (!detail::InRange(m_B, 0, fs)) {
        m_Errors.Add("0 <= B0 <= Fsample", CodeB0);
        rangeDetail("B0", m_B, CodeB0);
    }
    if (!detail::InRange(m_Fc, 0, fs)) {
        m_Errors.Add("0 <= Fc <= Fsample", CodeFc);
        rangeDetail("Fc", m_Fc, CodeFc);
    }
    if (!detail::InRange(m_SmootherRate, 0, 1)) {
        m_Errors.Add("0 <= rate <= 1", CodeRate);
        m_Errors.AddFmt("Rate is %g per second", {m_SmootherRate}, CodeRate);
    }
}

// Sets the window for the computation frequency. With Fc 1.8, F0 1, an assumed band factor of 3,
// LP 30 and 256 Hz sampling, it runs from 5.4 Hz to min(256, 22.5) = 22.5 Hz.
void TCustomMCAnalysis::CheckComputationLimits(double fs) {
    m_FMin = std::max(m_Fc, m_F0) * m_BandFactor;
    m_FMax = std::min(fs, 0.75 * m_LowestLPFilter);
    if (m_FMin > m_FMax) {
        m_Errors.Add("No valid IIRunderSampler value with these parameters. F0 and/or Fc "
                     "too large, or LP too small",
                     CodeComputationFrequency);
        m_Errors.AddFmt("the computation frequency must be at least %g Hz (%g x the "
                        "larger of F0 %g Hz and Fc %g Hz) and at most %g Hz (the "
                        "smaller of the sampling frequency %g Hz and 0.75 x LP %g Hz)",
                        {m_FMin, m_BandFactor, m_F0, m_Fc, m_FMax, fs, m_LowestLPFilter},
                        CodeComputationFrequency);
    }
    // Strict, so HP equal to the limit is refused, and so is F0 = 0 even with HP = 0.
    if (!(m_BandFactor * m_F0 > m_HighestHPFilter)) {
        m_Errors.AddFmt("HP filter should be < %gHz", {m_BandFactor * m_F0}, CodeHP);
        m_Errors.AddFmt("HP is %g Hz, the limit is %g x F0 %g Hz",
                        {m_HighestHPFilter, m_BandFactor, m_F0}, CodeHP);
    }
    // The slow-wave preset passes with 2 > 1.5; the B of 3.5 in the other presets needs an F0
    // above 1.75 Hz.
    if (!(2 * m_F0 > m_B)) {
        m_Errors.Add("B0 should be < 2*F0", CodeB0);
        m_Errors.AddFmt("B0 is %g Hz, F0 is %g Hz", {m_B, m_F0}, CodeB0);
    }
}

void TCustomMCAnalysis::ChooseComputationFrequency() {
    const TExtended fs = SampleFrequency();
    // In the window of 5.4 to 22.5 Hz at 256 Hz, uMin is trunc(11.264) + 1 = 12 and uMax is
    // trunc(47.4) = 47. The factor 0.99 keeps factor 1 possible when m_FMax equals the sampling
    // frequency: trunc(0.99) + 1 is 1, where an exact quotient would give 2. In exchange a
    // frequency may lie about 1 % above m_FMax.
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
    // One factor of margin is left below the quotient. If the preferred frequency were 10 Hz, 256
    // / 10 gives 25 and the search starts at 24.
    const TExtended skipTo = std::trunc(fs / preferred) - 1;
    if (skipTo > static_cast<TExtended>(first))
        first = std::min(detail::CheckedTrunc(skipTo), uMax);
    std::int64_t bestFactor = 0;
    TExtended best = -1;
    // Continuing that example, factors 24, 25 and 26 give 10.67, 10.24 and 9.85 Hz; 26 is nearest
    // to 10 and, being the first not above it, ends the loop.
    for (std::int64_t u = first; u <= uMax; ++u) {
        const TExtended candidate = fs / static_cast<TExtended>(u);
        if (best == -1 || std::fabs(preferred - candidate) < std::fabs(preferred - best)) {
            bestFactor = u;
            best = candidate;
        }
        if (candidate <= preferred)
            break;
    }
    if (bestFactor != 0) {
        // Tested while still 64 bits wide, as the cast below would otherwise change the factor.
        // ValidateParameters turns the exception into a message.
        if (bestFactor > std::numeric_limits<std::int32_t>::max())
            throw common::EOverflow("Floating point overflow: undersampling factor out of range");
        SetUnderSampling(static_cast<std::int32_t>(bestFactor));
    }
}

} // namespace kestrel::analysis
