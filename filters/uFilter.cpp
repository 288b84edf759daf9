/*
 * Filters blocks of samples with recursive, smoothing, point-wise and sliding-window filters, and
 * creates them from a code name or a text such as "LP(1/35)". Settings are numbered from 1, the
 * first being the sample frequency, and a change marks the filter dirty. Process brings derived
 * values up to date where the filter has them, checks types and index range, picks the sample
 * types once through Dispatch and runs a typed loop. Store converts each result and collects
 * failures in chk, which raises one exception at the end of the block. Histories and windows carry
 * over from one Process call to the next.
 */
#include "filters/uFilter.h"

#include "common/uMath.h"
#include "common/udStr.h"
#include "common/udSystem.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <charconv>
#include <cmath>
#include <limits>
#include <string>
#include <type_traits>

namespace kestrel::filters {

namespace {

// pi and e in extended precision.
constexpr TExtended Pi = 3.141592653589793238462643383279502884L;
constexpr TExtended EulerE = 2.718281828459045235360287471352662498L;

// ---- Sample conversion --------------------------------------------------------------------

// Rounds a named intermediate quantity to a 64-bit float, raising instead of letting an
// overflow or a not-a-number pass.
double R64(TExtended v) {
    // Both tests come before the cast, because converting an out-of-range value to double is
    // undefined. The rounding itself belongs to the arithmetic: leaving it out would change the
    // last digits of the coefficients wherever TExtended is wider than double.
    common::CheckFinite(v, "filter coefficient");
    if (std::fabs(v) > static_cast<TExtended>(DBL_MAX))
        throw common::EOverflow("Floating point overflow (filter coefficient)");
    return static_cast<double>(v);
}

// Adds a marker to chk that turns it into not-a-number when v is infinite or not-a-number;
// finite values leave it at 0. Branch-free, so that the inner loops stay straight.
inline void Track(TExtended& chk, TExtended v) {
    // Zero times a finite value is 0, while zero times infinity or not-a-number is not-a-number,
    // which then survives all later additions. This relies on IEEE arithmetic, so compiler options
    // that assume finite values would disable the detection.
    chk += v * 0.0L;
}

template <typename TInt, long long Limit> inline TInt StoreInteger(TExtended v, TExtended& chk) {
    Track(chk, v);
    // In the default rounding mode 2.5 becomes 2 and 3.5 becomes 4.
    const TExtended r = std::rint(v); // ties to even
    // The comparison is also false for not-a-number, so the undefined cast to an integer is not
    // reached for it; a limit is stored instead and chk records the failure. The range is
    // symmetric: -32768 is stored as -32767.
    if (std::fabs(r) <= static_cast<TExtended>(Limit))
        return static_cast<TInt>(r);
    return std::signbit(v) ? static_cast<TInt>(-Limit) : static_cast<TInt>(Limit);
}

// Stores a result value as a sample of type TOut. Integers are rounded (ties to even) and
// saturated at +-32767 or +-2147483647. Floats are clamped to +-3.4e38 or +-1.7e308 when Clamp
// is set (the recursive filters); otherwise a value beyond the range marks the block as
// failed through chk.
template <typename TOut, bool Clamp> inline TOut Store(TExtended v, TExtended& chk) {
    if constexpr (std::is_same_v<TOut, std::int16_t>) {
        return StoreInteger<std::int16_t, 32767>(v, chk);
    } else if constexpr (std::is_same_v<TOut, std::int32_t>) {
        return StoreInteger<std::int32_t, 2147483647>(v, chk);
    } else if constexpr (Clamp) {
        static_assert(std::is_same_v<TOut, float> || std::is_same_v<TOut, double>);
        constexpr TExtended limit = std::is_same_v<TOut, float> ? 3.4e38L : 1.7e308L;
        // The value is tracked before clamping. A finite 1e39 for a float output is therefore
        // stored as 3.4e38 without an error, while an infinite or not-a-number value still fails
        // the block.
        Track(chk, v);
        return static_cast<TOut>(std::clamp(v, -limit, limit));
    } else {
        static_assert(std::is_same_v<TOut, float> || std::is_same_v<TOut, double>);
        // Overflow is turned into infinity by hand, since casting an out-of-range value is
        // undefined. Track then sees the stored result, so 1e39 for a float output fails the block
        // here, unlike in the clamped branch.
        constexpr TOut infinity = std::numeric_limits<TOut>::infinity();
        const TOut r = std::fabs(v) <= static_cast<TExtended>(std::numeric_limits<TOut>::max())
                           ? static_cast<TOut>(v)
                           : (std::signbit(v) ? -infinity : infinity);
        Track(chk, r);
        return r;
    }
}

// Calls f(const TIn*, TOut*) with the arrays cast to their sample types: the one switch per
// block that keeps type decisions out of the per-sample loops.
template <typename TIn, typename F> void DispatchOutput(const TIn* in, TSampleArray& out, F&& f) {
    switch (out.Type()) {
    case TSampleType::Int16:
        f(in, static_cast<std::int16_t*>(out.Data()));
        return;
    case TSampleType::Int32:
        f(in, static_cast<std::int32_t*>(out.Data()));
        return;
    case TSampleType::Float32:
        f(in, static_cast<float*>(out.Data()));
        return;
    case TSampleType::Float64:
        f(in, static_cast<double*>(out.Data()));
        return;
    }
    // Reached only when the type holds a value outside the four enumerators handled above.
    throw EFilterError("Unknown sample type");
}

// With DispatchOutput this instantiates f for 4 x 4 = 16 pairs of sample types, so the body of f
// must compile for all of them. f is called once per block, or not at all when a type is unknown.
template <typename F> void Dispatch(const TConstSampleArray& in, TSampleArray& out, F&& f) {
    switch (in.Type()) {
    case TSampleType::Int16:
        DispatchOutput(static_cast<const std::int16_t*>(in.Data()), out, f);
        return;
    case TSampleType::Int32:
        DispatchOutput(static_cast<const std::int32_t*>(in.Data()), out, f);
        return;
    case TSampleType::Float32:
        DispatchOutput(static_cast<const float*>(in.Data()), out, f);
        return;
    case TSampleType::Float64:
        DispatchOutput(static_cast<const double*>(in.Data()), out, f);
        return;
    }
    throw EFilterError("Unknown sample type");
}

// One sample of an array, widened.
TExtended ReadSample(const TConstSampleArray& in, std::int32_t index) {
    // The index is not checked here; callers must have passed CheckProcessRange first, which
    // proves that the first sample exists.
    const auto i = static_cast<std::size_t>(index);
    switch (in.Type()) {
    case TSampleType::Int16:
        return static_cast<const std::int16_t*>(in.Data())[i];
    case TSampleType::Int32:
        return static_cast<const std::int32_t*>(in.Data())[i];
    case TSampleType::Float32:
        return static_cast<const float*>(in.Data())[i];
    case TSampleType::Float64:
        return static_cast<const double*>(in.Data())[i];
    }
    throw EFilterError("Unknown sample type");
}

void ThrowIfNotFinite(TExtended chk, std::string_view className, std::string_view what) {
    // chk is tested once per block, so the output samples have already been written when this
    // throws.
    if (std::isnan(chk))
        throw EFilterUnstable(std::string(className) + ": " + std::string(what));
}

// Window length in samples, N = max(round(fs * seconds), 1), refusing lengths above limit
// (which would cost unbounded memory and time) with the settings range error.
std::int32_t WindowSamples(const TCustomFilter& filter, std::int32_t index, double limit) {
    // For example 256 Hz times 0.5 s gives 128 samples, and a product of 0.2 is raised to 1. The
    // negated comparison also refuses not-a-number. The limit passed in must fit a 32-bit integer,
    // because the result is cast to one.
    const double samples = filter.GetSampleFrequency() * filter.GetSetting(index);
    if (!(samples <= limit))
        throw EFilterRange(filter.SettingOutOfRangeMessage(index));
    return static_cast<std::int32_t>(std::max<std::int64_t>(common::RoundHalfAway(samples), 1));
}

bool InHalfBand(double value, double fs) {
    // Both comparisons are false for not-a-number, so such a setting is refused as well. The upper
    // end fs/2 itself is accepted.
    return value > 0 && value <= fs / 2;
}

// Check of the filters whose one own setting, 3, is a frequency in (0, fs/2].
std::int32_t HalfBandCheck(const std::vector<double>& settings) {
    // As in all CheckSettings results, 0 means valid and another value is the index of the
    // offending setting, which SettingOutOfRangeMessage turns into its name. The sample frequency
    // is tested first because the other bound depends on it.
    if (!(settings[1] > 0))
        return 1;
    return InHalfBand(settings[3], settings[1]) ? 0 : 3;
}

} // namespace

// ---- Codes --------------------------------------------------------------------------------

namespace {
// The position in this table must equal the numeric value of the TFilterCode enumerator:
// FilterCodeName indexes it by code and CreateFilter casts a found position back to a code. The
// names are upper case, since CreateFilter compares with an upper-cased text.
constexpr std::array<std::string_view, FilterCodeCount> CodeNames = {
    "LP",   "HP",    "NOTCH",         "ABS",     "BP",      "DUE",  "SE",     "G",      "1-G",
    "BP12", "DCATT", "1/DCATT",       "DUE1987", "DUE2007", "LP05", "LP05NS", "MEDIAN", "SQR",
    "SQRT", "MEAN",  "PERCENTILLIAN", "DB"};
} // namespace

std::string_view FilterCodeName(TFilterCode code) {
    // The cast to an unsigned type lets the single comparison below refuse negative codes too.
    const auto index = static_cast<std::size_t>(code);
    if (index >= CodeNames.size())
        throw EFilterRange("Index out of range");
    return CodeNames[index];
}

// ---- TCustomFilter ------------------------------------------------------------------------

TCustomFilter::TCustomFilter() {
    // Index 0 of the name list holds the filter's own name, while real settings start at 1.
    // Setting 2 is the gain here and starts at 1; some derived filters give it another meaning.
    SetSettingCount(2);
    m_SettingNames[0] = "Abstract Custom Filter";
    m_Settings[2] = 1.0;
}

void TCustomFilter::SetSettingCount(std::int32_t count) {
    m_SettingCount = count;
    // One extra element makes room for index 0. Growing keeps the earlier values and sets new ones
    // to 0, which the frequency checks refuse until the caller has supplied a value.
    m_Settings.resize(static_cast<std::size_t>(count) + 1, 0.0);
    m_SettingNames.resize(static_cast<std::size_t>(count) + 1);
}

void TCustomFilter::CheckIndex(std::int32_t index) const {
    if (index < 1 || index > m_SettingCount)
        throw EFilterRange("Index out of range");
}

std::int32_t TCustomFilter::CheckSettings() const {
    return m_Settings[1] > 0 ? 0 : 1;
}

std::string TCustomFilter::GetDescription() const {
    // The sample frequency, setting 1, is left out, and the rest is joined with slashes: a gain of
    // 1 and a frequency of 35 give "(1/35)" after the code name. ParseFilter reads this form back
    // starting at setting 2. With 18 significant digits a double survives the round trip.
    std::string text(CodeName());
    text += '(';
    for (std::int32_t i = 2; i <= m_SettingCount; ++i) {
        if (i > 2)
            text += '/';
        text += detail::FormatGeneral(m_Settings[static_cast<std::size_t>(i)], 18);
    }
    text += ')';
    return text;
}

std::string TCustomFilter::GetShortDescription() const {
    return GetDescription();
}
double TCustomFilter::GetGain() const {
    return m_Settings[2];
}
double TCustomFilter::GetSampleFrequency() const {
    return m_Settings[1];
}

double TCustomFilter::GetSetting(std::int32_t index) const {
    CheckIndex(index);
    return m_Settings[static_cast<std::size_t>(index)];
}

std::string TCustomFilter::GetSettingUnit(std::int32_t index) const {
    CheckIndex(index);
    return index == 2 ? "" : "Hz";
}

bool TCustomFilter::IsSettingFixed(std::int32_t) const {
    return false;
}
void TCustomFilter::SetOutputType(TSampleType type) {
    m_OutputType = type;
}
void TCustomFilter::SetGain(double value) {
    SetSetting(2, value);
}
void TCustomFilter::SetSampleFrequency(double value) {
    SetSetting(1, value);
}

void TCustomFilter::SetSetting(std::int32_t index, double value) {
    CheckIndex(index);
    // A fixed setting is skipped silently rather than refused, so that a description that includes
    // it can still be parsed.
    if (IsSettingFixed(index))
        return;
    // The value is stored unchecked, because settings may depend on each other and arrive one at a
    // time; CheckSettings judges the complete set later.
    m_Settings[static_cast<std::size_t>(index)] = value;
    m_Dirty = true;
}

void TCustomFilter::Reset() {
    m_InitFromFirstSample = false;
}
void TCustomFilter::SetInitFromFirstSample(bool value) {
    m_InitFromFirstSample = value;
}

std::string TCustomFilter::GetSettingName(std::int32_t index) const {
    if (index < 0 || index > m_SettingCount)
        throw EFilterRange("Index out of range");
    return m_SettingNames[static_cast<std::size_t>(index)];
}

std::string TCustomFilter::SettingOutOfRangeMessage(std::int32_t index) const {
    return std::string(ClassName()) + ": Filter setting " + GetSettingName(index) + " out of range";
}

bool TCustomFilter::CheckProcessRange(const TConstSampleArray& input, const TSampleArray& output,
                                      std::int32_t first, std::int32_t last,
                                      std::int32_t& outFirst) const {
    // The types are compared even for an empty range, so a wrongly typed array is reported
    // regardless of how many samples are asked for.
    if (input.Type() != m_InputType || output.Type() != m_OutputType)
        throw EFilterError(std::string(ClassName()) +
                           ": sample array type does not match InputType or OutputType");
    if (last < first)
        return false;
    // A negative outFirst means that output positions equal input positions. It is a reference, so
    // the caller's loop uses the resolved value.
    if (outFirst < 0)
        outFirst = first;
    // Counted in 64 bits because last - first + 1 can exceed 32 bits. With first 100, last 199 and
    // outFirst 0 the count is 100, so the input needs at least 200 samples and the output at least
    // 100.
    const auto count = static_cast<std::int64_t>(last) - first + 1;
    if (first < 0 || static_cast<std::uint64_t>(last) >= input.Size() ||
        static_cast<std::uint64_t>(outFirst + count) > output.Size())
        throw EFilterRange("Index out of range");
    return true;
}

// ---- TCustomIIRFilter ---------------------------------------------------------------------

TCustomIIRFilter::TCustomIIRFilter() {
    m_IncludeFeedForward = true;
    SetSettingCount(2);
    m_SettingNames[0] = "Abstract Custom IIRFilter";
    m_SettingNames[1] = "SampleFrequency";
    m_SettingNames[2] = "FilterGain";
}

void TCustomIIRFilter::ComputeCoefficients() {
    // Derived versions call this first: it refuses invalid settings before they enter a formula,
    // and it clears the dirty flag.
    const std::int32_t index = CheckSettings();
    if (index != 0)
        throw EFilterRange(SettingOutOfRangeMessage(index));
    m_Dirty = false;
}

void TCustomIIRFilter::UpdateCoefficients() {
    if (!m_Dirty)
        return;
    try {
        ComputeCoefficients();
    } catch (...) {
        // The base ComputeCoefficients clears the flag before the derived formulas run. If one of
        // those throws, the flag must be set again, or the next block would run with outdated
        // coefficients.
        m_Dirty = true;
        throw;
    }
}

void TCustomIIRFilter::SetCoefficients(const std::vector<TExtended>& b,
                                       const std::vector<TExtended>& a) {
    // All values are checked before the first assignment, so an exception leaves the previous
    // coefficients in place.
    for (TExtended v : b)
        common::CheckFinite(v, "filter coefficient");
    for (TExtended v : a)
        common::CheckFinite(v, "filter coefficient");
    m_FeedForwardCoefficients = b;
    // Feedback coefficients are added, not subtracted: y = a1*y1 + a2*y2 + ... + b0*x0 + b1*x1 +
    // .... Their signs are therefore opposite to those of the usual transfer function denominator.
    // Element 0 is only a placeholder, since the sums over feedback start at 1.
    m_FeedbackCoefficients = a;
    m_FeedbackCoefficients[0] = 1;
    // Resizing keeps the stored values, so a change of settings in mid-signal continues from the
    // old state. The output history has one element more than the coefficients, because RunBlock
    // uses y[1] even for a filter without feedback.
    m_InputHistory.resize(b.size(), 0.0L);
    m_OutputHistory.resize(a.size() + 1, 0.0L);
}

void TCustomIIRFilter::ClearSavedState() {
    m_SavedOutputHistory.clear();
    m_SavedInputHistory.clear();
}

void TCustomIIRFilter::RestoreState() {
    // Once coefficients exist the output history has at least one element, so an empty saved copy
    // means that nothing was saved and the current state stays.
    if (m_SavedOutputHistory.empty())
        return;
    m_OutputHistory = m_SavedOutputHistory;
    m_InputHistory = m_SavedInputHistory;
}

void TCustomIIRFilter::SaveState() {
    m_SavedOutputHistory = m_OutputHistory;
    m_SavedInputHistory = m_InputHistory;
}

void TCustomIIRFilter::SetGain(double value) {
    SetSetting(2, value);
    // With valid settings the coefficients are renewed at once; otherwise the filter stays dirty
    // and the error appears at the next use. The flag is set again here because SetSetting returns
    // early for a fixed gain.
    if (CheckSettings() == 0) {
        m_Dirty = true;
        UpdateCoefficients();
    }
}

void TCustomIIRFilter::Reset() {
    m_InitFromFirstSample = false;
    // Updated before clearing, so that the histories have the length of the current order. Invalid
    // settings therefore make Reset throw.
    UpdateCoefficients();
    std::fill(m_InputHistory.begin(), m_InputHistory.end(), 0.0L);
    std::fill(m_OutputHistory.begin(), m_OutputHistory.end(), 0.0L);
}

void TCustomIIRFilter::SetInitFromFirstSample(bool value) {
    m_InitFromFirstSample = value;
    // Switching the option off also clears the state, while switching it on waits for the next
    // non-empty block.
    if (!value)
        Reset();
}

void TCustomIIRFilter::SetInitialState(double x) {
    UpdateCoefficients();
    // Sets the histories as if the input had been x forever. A constant input settles at x *
    // sum(b) / (1 - sum(a)), with the sum over a starting at 1. For a low-pass with gain 2, x = 10
    // gives 20; for a high-pass the b sum to 0 and so does the output. CheckedDiv handles a
    // denominator of zero.
    double sb = 0;
    for (TExtended b : m_FeedForwardCoefficients)
        sb = R64(sb + b);
    double sa = 1;
    for (std::size_t k = 1; k < m_FeedbackCoefficients.size(); ++k)
        sa = R64(sa - m_FeedbackCoefficients[k]);
    const double s = R64(common::CheckedDiv(static_cast<TExtended>(x) * sb, TExtended(sa)));
    std::fill(m_InputHistory.begin(), m_InputHistory.end(), static_cast<TExtended>(x));
    std::fill(m_OutputHistory.begin(), m_OutputHistory.end(), static_cast<TExtended>(s));
}

template <int NA, int NB, typename TIn, typename TOut>
void TCustomIIRFilter::RunBlock(const TIn* input, TOut* output, std::int32_t first,
                                std::int32_t last, std::int32_t o) {
    // Coefficients and histories live in locals for the block: the loop touches no member.
    TExtended a[NA + 1];
    TExtended b[NB + 1];
    // y[1] is the latest result and y[NA] the oldest one used; x[0] is the current sample and x[1]
    // to x[NB] the earlier ones. y[0] and y[NA + 1] take no part in the sums.
    TExtended y[NA + 2];
    TExtended x[NB + 1];
    std::copy_n(m_FeedbackCoefficients.begin(), NA + 1, a);
    std::copy_n(m_FeedForwardCoefficients.begin(), NB + 1, b);
    std::copy_n(m_OutputHistory.begin(), NA + 2, y);
    std::copy_n(m_InputHistory.begin(), NB + 1, x);
    const bool includeFeedForward = m_IncludeFeedForward;
    const TExtended backpolate = m_Backpolate;
    // A backpolate of 0.25 makes the output 0.25 times the previous result plus 0.75 times the new
    // one; 0 leaves the new one alone.
    const TExtended keep = 1.0L - backpolate;
    TExtended chk = 0;
    for (std::int32_t i = first; i <= last; ++i, ++o) {
        // The sample is read before output[o] is written, so a block can be filtered in place when
        // both arrays are the same and the positions agree.
        x[0] = static_cast<TExtended>(input[i]);
        TExtended f = 0;
        for (int k = 1; k <= NA; ++k)
            f += a[k] * y[k];
        // Kept apart so that the output can leave out the current input terms. The history below
        // still receives the full sum f, so the recursion is the same whichever value is emitted.
        const TExtended feedback = f;
        for (int k = 0; k <= NB; ++k)
            f += b[k] * x[k];
        TExtended v = includeFeedForward ? f : feedback;
        // y[1] is still the previous full result here, because the history is shifted only after
        // the sample has been stored.
        v = y[1] * backpolate + keep * v;
        output[o] = Store<TOut, true>(v, chk);
        // f is tracked in addition to the stored value: it feeds later samples, and v may not
        // contain the part of it that went wrong.
        Track(chk, f);
        // Both shifts run from the oldest element down, so that each value is copied before it is
        // overwritten.
        for (int k = NA; k >= 2; --k)
            y[k] = y[k - 1];
        y[1] = f;
        for (int k = NB; k >= 1; --k)
            x[k] = x[k - 1];
    }
    // The histories are written back before the check. After the exception they hold the failed
    // state, so a caller that continues must first reset or reinitialise the filter.
    std::copy_n(y, NA + 2, m_OutputHistory.begin());
    std::copy_n(x, NB + 1, m_InputHistory.begin());
    ThrowIfNotFinite(chk, ClassName(), "filter output is not finite (unstable filter)");
}

void TCustomIIRFilter::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                               std::int32_t last, std::int32_t outFirst) {
    // Runs before the range check, so invalid settings are reported even for an empty range.
    UpdateCoefficients();
    if (!CheckProcessRange(input, output, first, last, outFirst))
        return;
    // A restored state may come from other settings: fit the histories to the coefficients.
    m_InputHistory.resize(m_FeedForwardCoefficients.size(), 0.0L);
    m_OutputHistory.resize(m_FeedbackCoefficients.size() + 1, 0.0L);
    // Placed after the range check because it reads input[first]. An empty block returns earlier
    // and leaves the request pending for the next one.
    if (m_InitFromFirstSample) {
        SetInitialState(static_cast<double>(ReadSample(input, first)));
        m_InitFromFirstSample = false;
    }
    // The orders are the coefficient counts less one. They become template arguments below, which
    // gives the inner loops fixed lengths; a filter with another combination needs a branch of its
    // own.
    const std::size_t na = m_FeedbackCoefficients.size() - 1;
    const std::size_t nb = m_FeedForwardCoefficients.size() - 1;
    Dispatch(input, output, [&](const auto* in, auto* out) {
        if (na == 1 && nb == 1)
            RunBlock<1, 1>(in, out, first, last, outFirst);
        else if (na == 0 && nb == 1)
            RunBlock<0, 1>(in, out, first, last, outFirst);
        else if (na == 2 && nb == 2)
            RunBlock<2, 2>(in, out, first, last, outFirst);
        else if (na == 3 && nb == 3)
            RunBlock<3, 3>(in, out, first, last, outFirst);
        else
            throw EFilterError(std::string(ClassName()) + ": unsupported filter order");
    });
}

// ---- First- and second-order recursive filters --------------------------------------------

namespace {
// Names the filter (SettingNames[0]) and its one own setting (SettingNames[3]).
void NameSettings(std::vector<std::string>& names, const char* description, const char* setting3) {
    // names[3] must exist already, so constructors call SetSettingCount before this.
    names[0] = description;
    names[3] = setting3;
}
// The same for a filter with two own settings (SettingNames[3] and [4]).
void NameSettings(std::vector<std::string>& names, const char* description, const char* setting3,
                  const char* setting4) {
    NameSettings(names, description, setting3);
    names[4] = setting4;
}
} // namespace

TLPFilter::TLPFilter() {
    SetSettingCount(3);
    NameSettings(m_SettingNames, "First order low-pass", "-3dB frequency");
}

std::int32_t TLPFilter::CheckSettings() const {
    return HalfBandCheck(m_Settings);
}

void TLPFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const double fs = m_Settings[1];
    const double gain = m_Settings[2];
    // The tangent pre-warps the corner, so that the bilinear transform puts the -3 dB point
    // exactly at setting 3. At fs/4 the tangent is 1 and so is a: both b become gain/2 and the
    // feedback 0, a plain average of two samples.
    const double a = R64(1.0L / std::tan(Pi * (static_cast<TExtended>(m_Settings[3]) / fs)));
    const double c = R64(gain / (static_cast<TExtended>(a) + 1));
    // The gain at 0 Hz is 2c / (1 - a1), which reduces to the gain setting.
    SetCoefficients({c, c}, {1, (static_cast<TExtended>(a) - 1) / (static_cast<TExtended>(a) + 1)});
}

std::string TLPFilter::GetShortDescription() const {
    return "LP:" + detail::FormatGeneral(m_Settings[3], 15) + "Hz";
}

THPFilter::THPFilter() {
    SetSettingCount(3);
    NameSettings(m_SettingNames, "First order high-pass", "-3dB frequency");
}

std::int32_t THPFilter::CheckSettings() const {
    return HalfBandCheck(m_Settings);
}

void THPFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const double fs = m_Settings[1];
    const double gain = m_Settings[2];
    // Reduces to pi * f / fs without pre-warping, unlike the low-pass. For 1 Hz at 100 Hz a is
    // 0.0314, c is 0.9695 times the gain and the feedback coefficient is 0.9391.
    const double a = R64((1.0L / fs) / 2 * (2 * Pi * m_Settings[3]));
    const double c = R64(gain / (static_cast<TExtended>(a) + 1));
    // The two feed-forward coefficients cancel, so a constant input gives 0 once the filter has
    // settled.
    SetCoefficients({c, -static_cast<TExtended>(c)},
                    {1, -(static_cast<TExtended>(a) - 1) / (static_cast<TExtended>(a) + 1)});
}

std::string THPFilter::GetShortDescription() const {
    return "HP:" + detail::FormatGeneral(m_Settings[3], 15) + "Hz";
}

TDUEFilter::TDUEFilter() {
    SetSettingCount(3);
    NameSettings(m_SettingNames, "Inverse low-pass & integrator", "-3dB frequency");
}

std::int32_t TDUEFilter::CheckSettings() const {
    return HalfBandCheck(m_Settings);
}

namespace {
struct TDUETerms {
    TExtended Gain;
    double T;   // sample interval, s
    double Tau; // time constant of the pre-warped -3 dB frequency, s
};

// Shared by the three DUE variants. For 10 Hz at 100 Hz T is 0.01 s, the pre-warped frequency is
// about 10.34 Hz and Tau about 0.0154 s.
TDUETerms DUETerms(const std::vector<double>& settings) {
    const double t = R64(1.0L / settings[1]);
    const TExtended piT = Pi * t;
    const double fw = R64(std::tan(Pi * settings[3] * t) / piT);
    return {settings[2], t, R64(1.0L / (2 * Pi * fw))};
}
} // namespace

void TDUEFilter::TimeConstants(double& t, double& tau) const {
    // Computed straight from the settings, without CheckSettings; a sample frequency of zero
    // surfaces as an error from R64.
    const TDUETerms terms = DUETerms(m_Settings);
    t = terms.T;
    tau = terms.Tau;
}

void TDUEFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const auto [gain, t, tau] = DUETerms(m_Settings);
    // No feedback is used, so the filter has order 0 and 1. With h = T/2 the two coefficients add
    // up to gain * T, the gain for a constant input, and their difference is 2 * gain * Tau.
    const double h = R64(t / 2.0L);
    SetCoefficients(
        {gain * (static_cast<TExtended>(h) + tau), gain * (static_cast<TExtended>(h) - tau)}, {1});
}

void TDUE1987Filter::ComputeCoefficients() {
    // The base call checks the settings and clears the dirty flag; its coefficients are then
    // replaced by a pair of the same length. This pair also adds up to gain * T but weights the
    // current sample with Tau alone.
    TDUEFilter::ComputeCoefficients();
    const auto [gain, t, tau] = DUETerms(m_Settings);
    SetCoefficients({gain * tau, gain * (static_cast<TExtended>(t) - tau)}, {1});
}

void TDUE2007Filter::ComputeCoefficients() {
    // As in the 1987 variant, only the coefficients differ from the base: the current sample gets
    // T + Tau and the previous one -Tau, again with the sum gain * T.
    TDUEFilter::ComputeCoefficients();
    const auto [gain, t, tau] = DUETerms(m_Settings);
    SetCoefficients({gain * (static_cast<TExtended>(t) + tau), -gain * tau}, {1});
}

TSEFilter::TSEFilter() {
    SetSettingCount(5);
    m_SettingNames[0] = "Inverse of low-pass & G";
    m_SettingNames[3] = "Cut-off frequency";
    m_SettingNames[4] = "Center frequency";
    m_SettingNames[5] = "Bandwidth";
}

std::int32_t TSEFilter::CheckSettings() const {
    if (const std::int32_t base = TCustomFilter::CheckSettings(); base != 0)
        return base;
    const double fs = m_Settings[1];
    // Settings 3 to 5 are frequencies with the same bounds, and the first one out of range is
    // reported.
    for (std::int32_t i = 3; i <= 5; ++i)
        if (!InHalfBand(m_Settings[static_cast<std::size_t>(i)], fs))
            return i;
    return 0;
}

void TSEFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const TExtended gain = m_Settings[2];
    const double s3 = m_Settings[3];
    const double s4 = m_Settings[4];
    const double s5 = m_Settings[5];
    const double t = R64(1.0L / m_Settings[1]);
    // Only the centre and cut-off frequencies are pre-warped; the bandwidth enters v unchanged. u0
    // reduces to 2 * tan(pi * f0 / fs).
    const double f0w = R64(std::tan(Pi * s4 * t) / (Pi * t));
    const TExtended u0 = 2 * Pi * f0w * t;
    const double u2 = R64(u0 * u0);
    const double v = R64(2 * Pi * s5 * t * 2);
    const double d = R64(4.0L + u2 + v);
    const TExtended a1 = (8 - 2.0L * u2) / d;
    const TExtended a2 = (v - 4.0L - u2) / d;
    const double fcw = R64(std::tan(Pi * s3 * t) / (Pi * t));
    const double w = R64(2.0L / (2 * Pi * fcw));
    const double k = R64(gain * 2 * Pi * s5 * 2);
    // This is the resonator of TGFilter multiplied by the inverse of the first-order low-pass,
    // with the shared factor (1 + z^-1) cancelled. The feedback is that of the resonator, and the
    // three feed-forward coefficients add up to 0, so a constant input is removed.
    SetCoefficients({(static_cast<TExtended>(w) + t) * k / d, -2.0L * w * k / d,
                     (static_cast<TExtended>(w) - t) * k / d},
                    {1, a1, a2});
}

TNotchFilter::TNotchFilter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "Single notch", "Center frequency", "Bandwidth (-3dB)");
}

bool TNotchFilter::IsSettingFixed(std::int32_t index) const {
    // The gain is fixed because the coefficient formulas below mix gain and gain squared, which
    // agree only at 1.
    return index == 2;
}

void TNotchFilter::SetSetting(std::int32_t index, double value) {
    // The base call ignores index 2, as that setting is fixed; the assignment below then restores
    // the gain to exactly 1 whatever value was passed.
    TCustomIIRFilter::SetSetting(index, value);
    if (index == 2)
        m_Settings[2] = 1.0;
}

std::int32_t TNotchFilter::CheckSettings() const {
    if (const std::int32_t base = TCustomFilter::CheckSettings(); base != 0)
        return base;
    const double gain = m_Settings[2];
    // Because of the inner minimum this works out to 1e-12 for finite gains. The negated
    // comparison below makes a not-a-number gain fail.
    const double tolerance = std::max(1e-12 * std::min(std::fabs(gain), 1.0), 1e-12);
    if (!(std::fabs(gain - 1.0) <= tolerance))
        return 2;
    const double fs = m_Settings[1];
    if (!InHalfBand(m_Settings[3], fs))
        return 3;
    // At the largest accepted bandwidth, fs/4, the pole radius r computed below is about -0.93,
    // still inside the unit circle.
    if (!(m_Settings[4] > 0 && m_Settings[4] <= fs / 4))
        return 4;
    return 0;
}

void TNotchFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const double fs = m_Settings[1];
    const double gain = m_Settings[2];
    const double s3 = m_Settings[3];
    const double s4 = m_Settings[4];
    // w0 is the angle of the centre frequency and w1 that of the lower band edge, half a bandwidth
    // below it.
    const double w0 = R64((static_cast<TExtended>(s3) / fs) * 2 * Pi);
    const double w1 = R64(2 * Pi * (static_cast<TExtended>(s3) - s4 / 2.0L) / fs);
    const TExtended dc =
        std::cos(static_cast<TExtended>(w0)) - std::cos(static_cast<TExtended>(w1));
    const TExtended ds =
        std::sin(static_cast<TExtended>(w0)) - std::sin(static_cast<TExtended>(w1));
    // The straight distance between both points on the unit circle. At 200 Hz with a bandwidth of
    // 2 Hz the angles differ by 0.0314, and the distance is practically the same.
    const double d = R64(std::sqrt(dc * dc + ds * ds));
    // The wider the band, the further the poles move in from the unit circle. A distance of 0.0314
    // gives a radius of about 0.921.
    const double r = R64(1 - std::sqrt(EulerE * EulerE - 1) * d);
    const double c = R64(gain * std::cos(static_cast<TExtended>(w0)));
    const double s = R64(gain * std::sin(static_cast<TExtended>(w0)));
    const TExtended rs = static_cast<TExtended>(r) * s;
    const TExtended rc = static_cast<TExtended>(r) * c;
    // The zeros lie on the unit circle at the centre frequency, which removes it completely. The
    // poles sit at the same angle with radius r, so frequencies away from the centre are largely
    // restored.
    SetCoefficients(
        {gain, -2.0L * c, static_cast<TExtended>(s) * s + static_cast<TExtended>(c) * c},
        {1, 2.0L * r * c, -(rs * rs + rc * rc)});
}

std::string TNotchFilter::GetShortDescription() const {
    return "N:" + detail::FormatGeneral(m_Settings[3], 15) + "Hz";
}

namespace {
// Check of the resonators G and 1-G: centre in (0, fs/2], bandwidth in (0, fs/4].
std::int32_t ResonatorCheck(const std::vector<double>& settings) {
    // The return codes follow HalfBandCheck. The bandwidth is tested last and has the tighter
    // upper bound of fs/4.
    if (!(settings[1] > 0))
        return 1;
    if (!InHalfBand(settings[3], settings[1]))
        return 3;
    if (!(settings[4] > 0 && settings[4] <= settings[1] / 4))
        return 4;
    return 0;
}

struct TResonatorTerms {
    double V;
    double U2;
    double D;
};

// Terms common to the resonator and its complement. Only the centre is pre-warped: at fs/4 the
// tangent is 1, U2 is 4 and the first feedback coefficient 8 - 2 * U2 vanishes. D is the common
// denominator by which the other coefficients are divided.
TResonatorTerms ResonatorTerms(const std::vector<double>& settings) {
    const double t = R64(1.0L / settings[1]);
    const double f0w = R64(std::tan(Pi * settings[3] * t) / (Pi * t));
    const double v = R64(settings[4] * 4 * Pi * t);
    const TExtended u0 = 2 * Pi * f0w * t;
    const double u2 = R64(u0 * u0);
    const double d = R64(4.0L + v + u2);
    return {v, u2, d};
}
} // namespace

TGFilter::TGFilter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "Second order resonator", "Center frequency", "Bandwidth (-3dB)");
}

std::int32_t TGFilter::CheckSettings() const {
    return ResonatorCheck(m_Settings);
}

void TGFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const TExtended gain = m_Settings[2];
    const auto [v, u2, d] = ResonatorTerms(m_Settings);
    // The zero in the middle must stay, because RunBlock supports order 2 only with three
    // feed-forward coefficients. The outer two cancel at 0 Hz and at fs/2, and at the centre the
    // response equals the gain.
    SetCoefficients({gain * v / d, 0, -gain * v / d},
                    {1, (8 - 2.0L * u2) / d, (v - 4.0L - u2) / d});
}

TInvGFilter::TInvGFilter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "Inverse of second order resonator", "Center frequency",
                 "Bandwidth (-3dB)");
}

std::int32_t TInvGFilter::CheckSettings() const {
    return ResonatorCheck(m_Settings);
}

void TInvGFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const TExtended gain = m_Settings[2];
    const auto [v, u2, d] = ResonatorTerms(m_Settings);
    // This is 1 minus the resonator of TGFilter with the same settings, hence the same feedback.
    // With a gain of 1 the (1 - gain) terms drop out and the centre frequency is removed entirely.
    SetCoefficients(
        {((1 - gain) * v + 4 + u2) / d, (2.0L * u2 - 8) / d, (4 - (1 - gain) * v + u2) / d},
        {1, (8 - 2.0L * u2) / d, (v - 4.0L - u2) / d});
}

TBPFilter::TBPFilter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "Second order band-pass", "High-pass -3dB frequency",
                 "Low-pass  -3dB frequency");
}

std::int32_t TBPFilter::CheckSettings() const {
    if (const std::int32_t base = TCustomFilter::CheckSettings(); base != 0)
        return base;
    if (!InHalfBand(m_Settings[3], m_Settings[1]))
        return 3;
    if (!InHalfBand(m_Settings[4], m_Settings[1]))
        return 4;
    return 0;
}

void TBPFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const TExtended gain = m_Settings[2];
    const double fs = m_Settings[1];
    // t1 belongs to the low-pass corner, setting 4, and t2 to the high-pass corner, setting 3.
    // Neither is pre-warped, so corners close to fs/2 are shifted.
    const double t1 = R64((1.0L / fs) * (2 * Pi * m_Settings[4]));
    const double t2 = R64((1.0L / fs) * (2 * Pi * m_Settings[3]));
    // This is (2 + t1) * (2 + t2). The poles are (2 - t) / (2 + t) for each corner: with 200 Hz
    // sampling and corners at 20 and 1 Hz they lie near 0.522 and 0.969.
    const double d =
        R64(2 * (static_cast<TExtended>(t1) + t2) + 4 + static_cast<TExtended>(t1) * t2);
    // The zeros at 0 Hz and fs/2 come from the high-pass and the low-pass; the middle zero again
    // keeps the order at 2.
    SetCoefficients(
        {2 * gain * t1 / d, 0, -2 * gain * t1 / d},
        {1, (8 - 2.0L * t1 * t2) / d,
         (2 * (static_cast<TExtended>(t1) + t2) - 4 - static_cast<TExtended>(t1) * t2) / d});
}

std::string TBPFilter::GetShortDescription() const {
    return "HP:" + detail::FormatGeneral(m_Settings[3], 15) +
           "Hz LP:" + detail::FormatGeneral(m_Settings[4], 15) + "Hz";
}

TBP12Filter::TBP12Filter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "1st order HP & 2nd order LP", "High-pass -3dB frequency",
                 "Low-pass  -3dB frequency");
}

std::int32_t TBP12Filter::CheckSettings() const {
    if (const std::int32_t base = TCustomFilter::CheckSettings(); base != 0)
        return base;
    const double fs = m_Settings[1];
    const double s3 = m_Settings[3];
    const double s4 = m_Settings[4];
    if (!InHalfBand(s3, fs))
        return 3;
    if (!(s4 > 0))
        return 4;
    // Crossed corners are blamed on the low-pass setting; equal corners are accepted.
    if (s3 > s4)
        return 4;
    if (!(s4 <= fs / 2))
        return 4;
    return 0;
}

void TBP12Filter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const double fs = m_Settings[1];
    const TExtended g = m_Settings[2];
    const TExtended t1 = R64((1.0L / fs) * (2 * Pi * m_Settings[4]));
    const TExtended t2 = R64((1.0L / fs) * (2 * Pi * m_Settings[3]));
    // Expanded form of (1 + t1/2)^2 * (1 + t2/2): the low-pass corner counts twice and the
    // high-pass corner once. Here too t1 comes from setting 4 and t2 from setting 3.
    const double d = R64(t1 * t1 * t2 / 8 + (t1 * t1 / 4 + (t2 / 2 + 1 + t1)) + t1 * t2 / 2);
    // The signs +, +, -, - below are the expansion of (1 - z^-1) * (1 + z^-1)^2: one zero at 0 Hz
    // from the high-pass and two at fs/2 from the low-pass.
    const TExtended b0 = (t1 * t1 * g / 4) / d;
    // The bilinear transform of G * s/(s + wH) * wL^2/(s + wL)^2 has 3 t1^2 t2 / 8 in the
    // z^-1 term of the denominator, as in the z^-2 term.
    const TExtended a1 = ((t2 / 2 + 3 + t1) - t1 * t1 / 4 - t1 * t2 / 2 - 3 * t1 * t1 * t2 / 8) / d;
    const TExtended a2 = (t1 * t1 / 4 + (t2 / 2 - 3 + t1) + t1 * t2 / 2 - 3 * t1 * t1 * t2 / 8) / d;
    const TExtended a3 = (t1 * t1 / 4 + (1 - t2 / 2 - t1) + t1 * t2 / 2 - t1 * t1 * t2 / 8) / d;
    SetCoefficients({b0, b0, -b0, -b0}, {1, a1, a2, a3});
}

namespace {
// Check of the DC attenuators: the DC gain in (0, 1) and the bandwidth in (0, fs/2]; a bad
// bandwidth is reported before a bad DC gain.
std::int32_t DCattCheck(const std::vector<double>& settings) {
    if (!(settings[1] > 0))
        return 1;
    // The DC gain must lie strictly between the limits: 0 would divide by zero in DCattTerms, and
    // 1 would attenuate nothing.
    std::int32_t result = (settings[3] > 0 && settings[3] < 1) ? 0 : 3;
    if (!InHalfBand(settings[4], settings[1]))
        result = 4;
    return result;
}

struct TDCattTerms {
    TExtended Omega; // pre-warped corner, rad/s
    TExtended K;
    TExtended H;
};

TDCattTerms DCattTerms(const std::vector<double>& settings) {
    const TExtended t = 1.0L / settings[1];
    const TExtended omega = 2 * Pi * std::tan(settings[4] * Pi * t) / (Pi * t);
    const TExtended s3 = settings[3];
    // Chosen so that omega + K equals omega divided by the DC gain. A DC gain of 0.1 makes K nine
    // times omega and the sum ten times omega.
    const TExtended k = ((1 - s3) / s3) * omega;
    return {omega, k, t / 2};
}
} // namespace

TDCattFilter::TDCattFilter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "DC attenuator", "0 < DC gain < 1", "DC Bandwidth");
}

std::int32_t TDCattFilter::CheckSettings() const {
    return DCattCheck(m_Settings);
}

std::string TDCattFilter::GetSettingUnit(std::int32_t index) const {
    CheckIndex(index);
    return index == 3 ? "" : TCustomIIRFilter::GetSettingUnit(index);
}

void TDCattFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const TExtended gain = m_Settings[2];
    const auto [omega, k, h] = DCattTerms(m_Settings);
    // For a constant input the response is gain * omega / (omega + k), which is the gain times
    // setting 3; at fs/2 it is the gain alone.
    const TExtended d = h * (omega + k) + 1;
    SetCoefficients({gain * (h * omega + 1) / d, gain * (h * omega - 1) / d},
                    {1, (1 - h * (omega + k)) / d});
}

TINVDCattFilter::TINVDCattFilter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "DC un-attenuator", "0 < DC gain < 1", "DC Bandwidth");
}

std::int32_t TINVDCattFilter::CheckSettings() const {
    return DCattCheck(m_Settings);
}

std::string TINVDCattFilter::GetSettingUnit(std::int32_t index) const {
    CheckIndex(index);
    return index == 3 ? "" : TCustomIIRFilter::GetSettingUnit(index);
}

void TINVDCattFilter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    const TExtended gain = m_Settings[2];
    const auto [omega, k, h] = DCattTerms(m_Settings);
    // Numerator and denominator are those of TDCattFilter exchanged, apart from the gain. With the
    // same settings and unit gains the two filters cancel each other, and a constant input is
    // divided by setting 3.
    const TExtended d = h * omega + 1;
    SetCoefficients({gain * (h * (omega + k) + 1) / d, gain * (h * (omega + k) - 1) / d},
                    {1, (1 - h * omega) / d});
}

// ---- Half-order smoothers -----------------------------------------------------------------

TExtended TLP05RateFrequencyConvertor::Gain(TExtended alpha, TExtended f, TExtended fs) {
    // Magnitude response of the smoother s = s + (x - s) * alpha at frequency f. An alpha of 0.5
    // at a quarter of the sample frequency gives 0.5 / sqrt(1.25), about 0.447.
    const TExtended q = 1 - alpha;
    const TExtended denominator = std::sqrt(q * q + 1 - 2 * q * std::cos(2 * Pi * f / fs));
    return common::CheckedDiv(alpha, denominator);
}

TExtended TLP05RateFrequencyConvertor::FactorForFrequency(TExtended tolerance, TExtended f,
                                                          TExtended fs) {
    m_SampleFrequency = fs;
    m_Frequency = f;
    // This is the -3 dB level, about 0.707. For f above 0 the gain is 0 at alpha 0 and 1 at alpha
    // 1, so the searched interval encloses the target. A factor of -1 reports that no root was
    // found.
    const TExtended target = std::sqrt(2.0L) / 2;
    const auto result = common::FindRootFalsePosition(
        [this, target](TExtended alpha) {
            return Gain(alpha, m_Frequency, m_SampleFrequency) - target;
        },
        0, 1, tolerance);
    m_Factor = result.Found ? result.X : -1;
    return m_Factor;
}

TExtended TLP05RateFrequencyConvertor::FrequencyForFactor(TExtended tolerance, TExtended alpha,
                                                          TExtended fs) {
    m_SampleFrequency = fs;
    m_Factor = alpha;
    // The same target, now with alpha fixed and f sought up to fs/2. There the gain is alpha / (2
    // - alpha), which falls to the target only for alpha up to about 0.828; -1 again reports that
    // no root was found.
    const TExtended target = std::sqrt(2.0L) / 2;
    const auto result = common::FindRootFalsePosition(
        [this, target](TExtended f) { return Gain(m_Factor, f, m_SampleFrequency) - target; }, 0,
        fs / 2, tolerance);
    m_Frequency = result.Found ? result.X : -1;
    return m_Frequency;
}

TLP05Filter::TLP05Filter() {
    SetSettingCount(3);
    NameSettings(m_SettingNames, "Half order low-pass", "Rate");
}

std::int32_t TLP05Filter::CheckSettings() const {
    return HalfBandCheck(m_Settings);
}

double TLP05Filter::FactorForSetting(std::int32_t index) {
    const double fs = m_Settings[1];
    TLP05RateFrequencyConvertor convertor;
    const double factor =
        static_cast<double>(convertor.FactorForFrequency(1e-6L, m_Settings[index], fs));
    // The frequency is recomputed from the factor and stored back, so GetSetting may later answer
    // a slightly different value from the one that was set. Writing the vector directly avoids
    // SetSetting, which would mark the filter dirty again.
    m_Settings[static_cast<std::size_t>(index)] =
        static_cast<double>(convertor.FrequencyForFactor(1e-6L, factor, fs));
    return factor;
}

void TLP05Filter::ComputeCoefficients() {
    TCustomIIRFilter::ComputeCoefficients();
    m_RiseFactor = FactorForSetting(3);
    // The smoother keeps a single state value in element 0 and does not call SetCoefficients, so
    // it sizes the history itself. The inherited Reset, SaveState and RestoreState then work on it
    // unchanged.
    m_OutputHistory.resize(1, 0.0L);
}

void TLP05Filter::SetInitialState(double x) {
    UpdateCoefficients();
    m_OutputHistory.resize(1, 0.0L);
    m_OutputHistory[0] = x;
}

namespace {
// The smoother loops. Rise: s = s + (G x - s) alpha; with separate factors the difference is
// rounded first and its sign picks the factor.
template <bool Asymmetric, typename TIn, typename TOut>
TExtended RunSmoother(const TIn* input, TOut* output, std::int32_t first, std::int32_t last,
                      std::int32_t o, double gain, double rise, double fall, double& state) {
    // The state is rounded to double after each sample, also between blocks, so splitting a signal
    // into several blocks gives the same results as one call.
    double s = state;
    TExtended chk = 0;
    for (std::int32_t i = first; i <= last; ++i, ++o) {
        const TExtended x = static_cast<TExtended>(input[i]);
        if constexpr (Asymmetric) {
            // With gain 1, state 4 and sample 10 the difference is 6, and a rise factor of 0.5
            // moves the state to 7. A sample of 0 instead gives -4, and a fall factor of 0.1 moves
            // it to 3.6. A difference of 0 counts as rising.
            const double d = static_cast<double>(gain * x - s);
            const double alpha = d >= 0 ? rise : fall;
            s = static_cast<double>(s + static_cast<TExtended>(d) * alpha);
        } else {
            s = static_cast<double>(s + (gain * x - s) * rise);
        }
        output[o] = Store<TOut, false>(s, chk);
    }
    state = s;
    return chk;
}
} // namespace

void TLP05Filter::ProcessSmoothed(TConstSampleArray input, TSampleArray output, std::int32_t first,
                                  std::int32_t last, std::int32_t outFirst, bool asymmetric,
                                  const double& fallFactor) {
    // fallFactor is a reference because this call may recompute the member behind it. Passed by
    // value, the first block after a change of settings would run with the old factor.
    UpdateCoefficients();
    if (!CheckProcessRange(input, output, first, last, outFirst))
        return;
    // A restored state may be empty or have another length; element 0 must exist before it is read
    // below.
    m_OutputHistory.resize(1, 0.0L);
    if (m_InitFromFirstSample) {
        SetInitialState(static_cast<double>(ReadSample(input, first)));
        m_InitFromFirstSample = false;
    }
    double s = static_cast<double>(m_OutputHistory[0]);
    TExtended chk = 0;
    Dispatch(input, output, [&](const auto* in, auto* out) {
        if (asymmetric)
            chk = RunSmoother<true>(in, out, first, last, outFirst, m_Settings[2], m_RiseFactor,
                                    fallFactor, s);
        else
            chk = RunSmoother<false>(in, out, first, last, outFirst, m_Settings[2], m_RiseFactor,
                                     fallFactor, s);
    });
    // Stored before the check, so a failed block leaves its non-finite state behind until the
    // filter is reset or initialised again.
    m_OutputHistory[0] = s;
    ThrowIfNotFinite(chk, ClassName(), "filter output is not finite (unstable filter)");
}

void TLP05Filter::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                          std::int32_t last, std::int32_t outFirst) {
    ProcessSmoothed(input, output, first, last, outFirst, false, m_RiseFactor);
}

TLP05NSFilter::TLP05NSFilter() {
    SetSettingCount(4);
    NameSettings(m_SettingNames, "LP0.5NS:Half order LP not symmetric", "Rate up", "Rate down");
}

std::int32_t TLP05NSFilter::CheckSettings() const {
    if (const std::int32_t base = TLP05Filter::CheckSettings(); base != 0)
        return base;
    // Unlike the rise rate, which may equal fs/2, the fall rate must stay below it.
    return (m_Settings[4] > 0 && m_Settings[4] < m_Settings[1] / 2) ? 0 : 4;
}

void TLP05NSFilter::ComputeCoefficients() {
    // The base call comes first: it checks both rates through the virtual CheckSettings before
    // either factor is searched for, and it sets the rise factor.
    TLP05Filter::ComputeCoefficients();
    m_FallFactor = FactorForSetting(4);
}

void TLP05NSFilter::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                            std::int32_t last, std::int32_t outFirst) {
    ProcessSmoothed(input, output, first, last, outFirst, true, m_FallFactor);
}

// ---- Point-wise filters -------------------------------------------------------------------

namespace {
template <typename TIn, typename TOut, typename F>
TExtended RunPointwise(const TIn* input, TOut* output, std::int32_t first, std::int32_t last,
                       std::int32_t o, F&& map) {
    // Point-wise filters have no memory between samples, so a block needs nothing from the object
    // except the mapping.
    TExtended chk = 0;
    for (std::int32_t i = first; i <= last; ++i, ++o)
        output[o] = Store<TOut, false>(map(static_cast<TExtended>(input[i])), chk);
    return chk;
}

void NamePointFilter(std::vector<std::string>& names, const char* description) {
    names[0] = description;
    names[1] = "SampleFrequency";
    names[2] = "FilterGain";
}

constexpr std::string_view PointFailure = "Invalid floating point operation or overflow";
} // namespace

std::int32_t detail::TCustomPointFilter::CheckSettings() const {
    return m_Settings[1] > 0 ? 0 : 1;
}

template <typename F>
void detail::TCustomPointFilter::ProcessPoints(const TConstSampleArray& input, TSampleArray& output,
                                               std::int32_t first, std::int32_t last,
                                               std::int32_t outFirst, F map,
                                               std::string_view failure) {
    if (!CheckProcessRange(input, output, first, last, outFirst))
        return;
    TExtended chk = 0;
    // The mapping is handed on as a functor and its gain is captured by value, so the loop reads
    // no settings while it runs.
    Dispatch(input, output, [&](const auto* in, auto* out) {
        chk = RunPointwise(in, out, first, last, outFirst, map);
    });
    ThrowIfNotFinite(chk, ClassName(), failure);
}

TRectifier::TRectifier() {
    NamePointFilter(m_SettingNames, "Rectifier");
}

void TRectifier::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                         std::int32_t last, std::int32_t outFirst) {
    const TExtended gain = m_Settings[2];
    ProcessPoints(
        input, output, first, last, outFirst, [gain](TExtended x) { return std::fabs(x) * gain; },
        PointFailure);
}

TSqrFilter::TSqrFilter() {
    NamePointFilter(m_SettingNames, "Square (x^2)");
}

void TSqrFilter::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                         std::int32_t last, std::int32_t outFirst) {
    const TExtended gain = m_Settings[2];
    ProcessPoints(
        input, output, first, last, outFirst, [gain](TExtended x) { return x * x * gain; },
        PointFailure);
}

TSqrtFilter::TSqrtFilter() {
    NamePointFilter(m_SettingNames, "Square root (x^-2)");
}

void TSqrtFilter::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                          std::int32_t last, std::int32_t outFirst) {
    const TExtended gain = m_Settings[2];
    // A negative sample gives not-a-number, which chk records and which fails the block after all
    // its samples have been handled.
    ProcessPoints(
        input, output, first, last, outFirst, [gain](TExtended x) { return std::sqrt(x) * gain; },
        "Invalid floating point operation (square root of a negative sample) or overflow");
}

TdBFilter::TdBFilter() {
    // Must precede the assignment to name 3 below, which does not exist with the default two
    // settings.
    SetSettingCount(3);
    NamePointFilter(m_SettingNames, "dB Converter");
    m_SettingNames[3] = "0dB corresponds to...";
}

std::int32_t TdBFilter::CheckSettings() const {
    if (const std::int32_t base = TCustomPointFilter::CheckSettings(); base != 0)
        return base;
    // The reference is a divisor, so values practically equal to zero are refused; a negative
    // reference is accepted.
    return std::fabs(m_Settings[3]) <= 1e-12 ? 3 : 0;
}

std::string TdBFilter::GetSettingUnit(std::int32_t index) const {
    CheckIndex(index);
    return index == 3 ? "" : TCustomFilter::GetSettingUnit(index);
}

void TdBFilter::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                        std::int32_t last, std::int32_t outFirst) {
    const TExtended gain = m_Settings[2];
    const TExtended reference = m_Settings[3];
    ProcessPoints(
        input, output, first, last, outFirst,
        [gain, reference](TExtended x) {
            // A ratio of 10 gives 20 dB. Zero and negative ratios are raised to a tiny positive
            // number, which keeps the logarithm finite at about -6446 dB before the gain. A
            // not-a-number ratio passes through the maximum and still fails the block.
            return 20 * std::log10(std::max(x / reference, 5.0e-323L)) * gain;
        },
        PointFailure);
}

// ---- Order-statistic filters --------------------------------------------------------------

void detail::TCustomWindowFilter::ClearSavedState() {
    m_SavedWindow.reset();
}

void detail::TCustomWindowFilter::RestoreState() {
    // The saved copy is kept, so the same state can be restored more than once until
    // ClearSavedState drops it.
    if (m_SavedWindow)
        m_Window.Assign(*m_SavedWindow);
}

void detail::TCustomWindowFilter::SaveState() {
    m_SavedWindow = std::make_unique<TDoubleMedianList>(m_Window);
}

void detail::TCustomWindowFilter::Reset() {
    TCustomFilter::Reset();
    m_Window.Clear();
}

void detail::TCustomWindowFilter::SetInitFromFirstSample(bool value) {
    TCustomFilter::SetInitFromFirstSample(value);
    // The window is emptied whichever value is passed, so the next result is formed from the next
    // sample onwards. Process does not read the flag in this class.
    m_Window.Clear();
}

template <typename TIn, typename TOut>
void detail::TCustomWindowFilter::RunBlock(const TIn* input, TOut* output, std::int32_t first,
                                           std::int32_t last, std::int32_t o) {
    TExtended chk = 0;
    for (std::int32_t i = first; i <= last; ++i, ++o) {
        // The sample enters the window before the result is picked, so the current sample always
        // counts. The list keeps its contents between blocks.
        m_Window.Add(static_cast<double>(input[i]));
        output[o] = Store<TOut, false>(Pick(), chk);
    }
    ThrowIfNotFinite(chk, ClassName(), PointFailure);
}

void detail::TCustomWindowFilter::Process(TConstSampleArray input, TSampleArray output,
                                          std::int32_t first, std::int32_t last,
                                          std::int32_t outFirst) {
    // The window length is applied on every call while Dirty is set; that is cheap.
    if (m_Dirty)
        m_Window.SetCapacity(WindowSamples(*this, WindowSettingIndex(), MedianWindowLimit));
    if (!CheckProcessRange(input, output, first, last, outFirst))
        return;
    Dispatch(input, output,
             [&](const auto* in, auto* out) { RunBlock(in, out, first, last, outFirst); });
}

TMedianFilter::TMedianFilter() {
    m_SettingNames[0] = "Median Filter";
    m_SettingNames[1] = "SampleFrequency";
    m_SettingNames[2] = "Seconds to look back";
}

std::int32_t TMedianFilter::CheckSettings() const {
    const double fs = m_Settings[1];
    if (!(fs > 0))
        return 1;
    // Setting 2 is a duration here, not a gain: 200 Hz and 0.5 s give 100 samples. Less than one
    // sample is refused, and the limit is the one Process applies to the window.
    const double samples = fs * m_Settings[2];
    return (samples >= 1 && samples <= MedianWindowLimit) ? 0 : 2;
}

std::string TMedianFilter::GetSettingUnit(std::int32_t index) const {
    CheckIndex(index);
    return index == 2 ? "s" : "Hz";
}

TPercentillianFilter::TPercentillianFilter() {
    SetSettingCount(3);
    m_SettingNames[0] = "Percentillian";
    m_SettingNames[1] = "SampleFrequency";
    m_SettingNames[2] = "Like median 50%, but now";
    m_SettingNames[3] = "Seconds to look back";
}

std::int32_t TPercentillianFilter::CheckSettings() const {
    const double fs = m_Settings[1];
    if (!(fs > 0))
        return 1;
    // A percentage with both ends included; not-a-number fails the negated test.
    if (!(m_Settings[2] >= 0 && m_Settings[2] <= 100))
        return 2;
    const double samples = fs * m_Settings[3];
    return (samples >= 1 && samples <= MedianWindowLimit) ? 0 : 3;
}

std::string TPercentillianFilter::GetSettingUnit(std::int32_t index) const {
    CheckIndex(index);
    if (index == 2)
        return "%";
    return index == 3 ? "s" : "Hz";
}

TMeanFilterQuick::TMeanFilterQuick() {
    m_SettingNames[0] = "Mean";
    m_SettingNames[1] = "SampleFrequency";
    m_SettingNames[2] = "Seconds to look back";
}

double TMeanFilterQuick::WindowLimit() const {
    // Memory counted in values of 8 bytes, the size of a ring element.
    const std::uint64_t values = common::AvailableMemoryBytes() / 8;
    const double fs = m_Settings[1];
    // The number of samples in 900 seconds, that is 15 minutes. This much is allowed even above a
    // tenth of the free memory, but the total is capped at half of it. With 8 million bytes free
    // and 256 Hz the candidates are 100000 and 230400 under a cap of 500000, so the limit is
    // 230400.
    const double minutes = std::ceil(fs * 900);
    return std::min(static_cast<double>(values / 2),
                    std::max(minutes, static_cast<double>(values / 10)));
}

std::int32_t TMeanFilterQuick::CheckSettings() const {
    const double fs = m_Settings[1];
    if (!(fs > 0))
        return 1;
    const double samples = fs * m_Settings[2];
    return (samples >= 1 && samples <= WindowLimit()) ? 0 : 2;
}

std::string TMeanFilterQuick::GetSettingUnit(std::int32_t index) const {
    CheckIndex(index);
    return index == 2 ? "s" : "Hz";
}

void TMeanFilterQuick::ClearSavedState() {
    m_SavedRing.clear();
    m_SavedRing.shrink_to_fit();
    m_HasSavedState = false;
}

void TMeanFilterQuick::RestoreState() {
    // A separate flag is needed because a ring saved before the first block is empty and still a
    // valid state.
    if (!m_HasSavedState)
        return;
    m_Ring = m_SavedRing;
    m_WritePos = m_SavedWritePos;
    m_StartPos = m_SavedStartPos;
}

void TMeanFilterQuick::SaveState() {
    m_SavedRing = m_Ring;
    m_SavedWritePos = m_WritePos;
    m_SavedStartPos = m_StartPos;
    m_HasSavedState = true;
}

void TMeanFilterQuick::Reset() {
    TCustomFilter::Reset();
    // Equal positions mean an empty window. The old samples stay in the ring but lie outside the
    // window and are overwritten in turn.
    m_StartPos = m_WritePos;
}

void TMeanFilterQuick::SetInitFromFirstSample(bool value) {
    TCustomFilter::SetInitFromFirstSample(value);
    m_StartPos = m_WritePos;
}

template <typename TIn, typename TOut>
void TMeanFilterQuick::RunBlock(const TIn* input, TOut* output, std::int32_t first,
                                std::int32_t last, std::int32_t o) {
    const std::int32_t n = static_cast<std::int32_t>(m_Ring.size());
    double* ring = m_Ring.data();
    std::int32_t writePos = m_WritePos;
    std::int32_t startPos = m_StartPos;
    TExtended chk = 0;
    for (std::int32_t i = first; i <= last; ++i, ++o) {
        ring[writePos] = static_cast<double>(input[i]);
        if (++writePos == n)
            writePos = 0;
        // When the write position catches up with the start, the start moves on by one, wrapping
        // at the end, so that the oldest sample drops out.
        if (writePos == startPos && ++startPos == n)
            startPos = 0;
        // A result of zero or less means that the window wraps around the end of the ring. With 8
        // places, start 6 and write position 2, the -4 becomes 4: positions 6, 7, 0 and 1.
        std::int32_t count = writePos - startPos;
        if (count <= 0)
            count += n;
        // Summed afresh for each sample, so rounding errors do not build up over a long signal;
        // the time per sample grows with the window length.
        TExtended sum = 0;
        for (std::int32_t k = 0, p = startPos; k < count; ++k) {
            sum += ring[p];
            if (++p == n)
                p = 0;
        }
        output[o] = Store<TOut, false>(static_cast<double>(sum / count), chk);
    }
    m_WritePos = writePos;
    m_StartPos = startPos;
    ThrowIfNotFinite(chk, ClassName(), PointFailure);
}

void TMeanFilterQuick::Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                               std::int32_t last, std::int32_t outFirst) {
    if (m_Dirty || m_Ring.empty()) {
        const double samples = m_Settings[1] * m_Settings[2];
        const double wanted = std::max(std::round(samples), 1.0);
        // Written as a negated equality so that a not-a-number product also enters the branch,
        // where WindowSamples refuses it with the settings error.
        if (!(wanted == static_cast<double>(m_Ring.size()))) {
            // Only a change of length costs memory: look at the free memory only then.
            const double limit = std::min(WindowLimit(), 2147483647.0);
            // The cap at 2147483647 keeps the length within the 32-bit positions used by RunBlock.
            const std::int32_t n = WindowSamples(*this, 2, limit);
            m_Ring.resize(static_cast<std::size_t>(n), 0.0);
            // Positions beyond a shortened ring cannot be kept: the window starts empty.
            if (m_WritePos >= n || m_StartPos >= n) {
                m_WritePos = 0;
                m_StartPos = 0;
            }
        }
    }
    // Checked after the ring has been sized, so an impossible window is reported even for an empty
    // range.
    if (!CheckProcessRange(input, output, first, last, outFirst))
        return;
    Dispatch(input, output,
             [&](const auto* in, auto* out) { RunBlock(in, out, first, last, outFirst); });
}

// ---- Factory ------------------------------------------------------------------------------

namespace {
// The switch has no default, so a new enumerator must be added here by hand; a value without a
// case yields a null pointer.
std::unique_ptr<TCustomFilter> NewFilter(TFilterCode code) {
    switch (code) {
    case TFilterCode::LP:
        return std::make_unique<TLPFilter>();
    case TFilterCode::HP:
        return std::make_unique<THPFilter>();
    case TFilterCode::NOTCH:
        return std::make_unique<TNotchFilter>();
    case TFilterCode::ABS:
        return std::make_unique<TRectifier>();
    case TFilterCode::BP:
        return std::make_unique<TBPFilter>();
    case TFilterCode::DUE:
        return std::make_unique<TDUEFilter>();
    case TFilterCode::SE:
        return std::make_unique<TSEFilter>();
    case TFilterCode::G:
        return std::make_unique<TGFilter>();
    case TFilterCode::InvG:
        return std::make_unique<TInvGFilter>();
    case TFilterCode::BP12:
        return std::make_unique<TBP12Filter>();
    case TFilterCode::DCATT:
        return std::make_unique<TDCattFilter>();
    case TFilterCode::InvDCATT:
        return std::make_unique<TINVDCattFilter>();
    case TFilterCode::DUE1987:
        return std::make_unique<TDUE1987Filter>();
    case TFilterCode::DUE2007:
        return std::make_unique<TDUE2007Filter>();
    case TFilterCode::LP05:
        return std::make_unique<TLP05Filter>();
    case TFilterCode::LP05NS:
        return std::make_unique<TLP05NSFilter>();
    case TFilterCode::MEDIAN:
        return std::make_unique<TMedianFilter>();
    case TFilterCode::SQR:
        return std::make_unique<TSqrFilter>();
    case TFilterCode::SQRT:
        return std::make_unique<TSqrtFilter>();
    case TFilterCode::MEAN:
        return std::make_unique<TMeanFilterQuick>();
    case TFilterCode::PERCENTILLIAN:
        return std::make_unique<TPercentillianFilter>();
    case TFilterCode::DB:
        return std::make_unique<TdBFilter>();
    }
    return nullptr;
}
} // namespace

std::unique_ptr<TCustomFilter> CreateFilter(std::string_view name) {
    // Blanks around the name and the case of ASCII letters do not matter, and the conversion is
    // independent of the locale: " lp " finds "LP".
    std::string upper(common::TrimChars(name, common::BlankAndControlChars));
    for (char& c : upper)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    // An unknown name answers a null pointer instead of throwing, and ParseFilter passes that on.
    for (std::size_t i = 0; i < CodeNames.size(); ++i)
        if (CodeNames[i] == upper)
            return NewFilter(static_cast<TFilterCode>(i));
    return nullptr;
}

std::unique_ptr<TCustomFilter> ParseFilter(std::string_view text) {
    const std::size_t open = text.find('(');
    // The first closing bracket must be the last character of the text, so trailing characters,
    // blanks included, or a second closing bracket lead to a null result.
    const std::size_t close = text.find(')');
    if (open != std::string_view::npos && close != std::string_view::npos &&
        close == text.size() - 1 && close > open) {
        auto filter =
            CreateFilter(common::TrimChars(text.substr(0, open), common::BlankAndControlChars));
        if (!filter)
            return nullptr;
        const std::string_view list = text.substr(open + 1, close - open - 1);
        // Empty brackets are accepted and leave the filter with its initial settings.
        if (common::TrimChars(list, common::BlankAndControlChars).empty())
            return filter;
        // Starts at the second setting because the sample frequency is not part of the text.
        // "LP(1/35)" sets setting 2 to 1 and setting 3 to 35, and setting 1 still has to be
        // supplied by the caller.
        std::int32_t index = 2;
        std::size_t start = 0;
        while (true) {
            const std::size_t slash = list.find('/', start);
            const std::string_view piece = list.substr(
                start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
            // Fewer values than settings leave the rest at their initial values. One too many
            // throws from SetSetting, and an empty piece, as in "1//2", throws from
            // ReadFilterNumber; the filter is released in both cases.
            filter->SetSetting(index++, detail::ReadFilterNumber(piece));
            if (slash == std::string_view::npos)
                break;
            start = slash + 1;
        }
        return filter;
    }
    // A stray or misplaced bracket is refused; a text without brackets is taken as a bare code
    // name.
    if (open != std::string_view::npos || close != std::string_view::npos)
        return nullptr;
    return CreateFilter(text);
}

// ---- Helpers ------------------------------------------------------------------------------

namespace detail {

namespace {
void StripZeros(std::string& digits) {
    // Without a decimal point the zeros are significant, so "100" stays as it is, while "2.500"
    // becomes "2.5" and "3.000" becomes "3".
    if (digits.find('.') == std::string::npos)
        return;
    while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
    if (!digits.empty() && digits.back() == '.')
        digits.pop_back();
}
} // namespace

std::string FormatGeneral(double value, int significantDigits) {
    if (std::isnan(value))
        return "NAN";
    if (std::isinf(value))
        return value < 0 ? "-INF" : "INF";
    // Handled apart so that negative zero is also written as "0".
    if (value == 0)
        return "0";
    char buffer[400];
    // The scientific form is made first because its exponent already reflects the rounding to the
    // requested digits; a value that rounds up to the next power of ten gets the right one.
    char* end = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific,
                              significantDigits - 1)
                    .ptr;
    std::string scientific(buffer, end);
    const std::size_t e = scientific.find('e');
    const int exponent = std::stoi(scientific.substr(e + 1));
    // Very small and very large values keep the exponent form, without padding or plus sign:
    // 0.000001 gives "1E-6", and 1e20 at 18 digits gives "1E20".
    if (exponent < -5 || exponent >= significantDigits) {
        std::string mantissa = scientific.substr(0, e);
        StripZeros(mantissa);
        return mantissa + "E" + std::to_string(exponent);
    }
    // The decimals are chosen to keep the number of significant digits. For 1234.5 at 15 digits
    // the exponent is 3, so 11 decimals are written and the surplus zeros stripped, giving
    // "1234.5".
    const int decimals = std::max(0, significantDigits - 1 - exponent);
    char* fixedEnd =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals)
            .ptr;
    std::string fixed(buffer, fixedEnd);
    StripZeros(fixed);
    return fixed;
}

double ReadFilterNumber(std::string_view text) {
    const std::string_view trimmed = common::TrimChars(text, common::BlankAndControlChars);
    // Declared as returning double only so that the checks below can write return fail(); it
    // always throws.
    auto fail = [&]() -> double {
        throw common::EConvertError("'" + std::string(trimmed) +
                                    "' is not a valid floating point value");
    };
    // sign, digits with at most one ".", an optional exponent: nothing else (no "inf", "nan"
    // or hexadecimal forms).
    std::size_t i = 0;
    bool negative = false;
    // The sign is consumed here and applied at the end, because from_chars does not accept a
    // leading plus.
    if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-'))
        negative = trimmed[i++] == '-';
    const std::size_t numberStart = i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < trimmed.size(); ++i) {
        const char c = trimmed[i];
        if (c >= '0' && c <= '9')
            ++digits;
        else if (c == '.' && !point)
            point = true;
        else
            break;
    }
    // A lone sign or point has no digits and is refused, as is an empty piece.
    if (digits == 0)
        return fail();
    if (i < trimmed.size() && (trimmed[i] == 'e' || trimmed[i] == 'E')) {
        ++i;
        if (i < trimmed.size() && (trimmed[i] == '+' || trimmed[i] == '-'))
            ++i;
        std::size_t exponentDigits = 0;
        for (; i < trimmed.size() && trimmed[i] >= '0' && trimmed[i] <= '9'; ++i)
            ++exponentDigits;
        if (exponentDigits == 0)
            return fail();
    }
    // Whatever the scan did not consume, such as a second point, an inner blank or a unit, makes
    // the text invalid.
    if (i != trimmed.size())
        return fail();
    std::string number(trimmed.substr(numberStart));
    // from_chars does not take "5." or ".5" in every library version: complete them.
    if (number.front() == '.')
        number.insert(number.begin(), '0');
    // A digit is inserted whenever none follows the point, also before an exponent: "5." becomes
    // "5.0" and "5.e3" becomes "5.0e3".
    if (const std::size_t dot = number.find('.');
        dot != std::string::npos &&
        (dot + 1 == number.size() || number[dot + 1] < '0' || number[dot + 1] > '9'))
        number.insert(dot + 1, "0");
    double value = 0;
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
    // The form is already known to be valid, so this mainly catches values outside the range of a
    // double, such as "1e999".
    if (ec != std::errc() || end != number.data() + number.size())
        return fail();
    return negative ? -value : value;
}

} // namespace detail

} // namespace kestrel::filters
