#pragma once
// Causal digital filters with one block-processing interface.
//
// A filter is configured by a short numbered list of real settings: 1 is the sample frequency
// in Hz, 2 the gain (the window length or percentage for the order-statistic filters), 3 and on
// are filter-specific. It processes a block of samples from one array into another (or the
// same one, in place), converting between sample types, and keeps its state from one block to
// the next, so that a signal cut into consecutive blocks gives the same output as one block.
// GetDescription writes a text such as LP(1/0.5) that ParseFilter turns into an equal filter.
//
// Failures:
//   - an index outside the settings (GetSetting, SetSetting, ...) or outside the arrays handed
//     to Process: EFilterRange "Index out of range";
//   - settings out of range when the coefficients are needed: EFilterRange
//     "<class>: Filter setting <name> out of range";
//   - an output that overflows or becomes not-a-number while processing (an unstable filter,
//     a square root of a negative sample): EFilterUnstable, raised at the end of the block;
//     SetInitialState with a zero denominator: common::EZeroDivide;
//   - a setting text that is no number (ParseFilter): common::EConvertError.
//
// Filters are used by one thread at a time.

#include "common/udRoot.h"
#include "filters/uMedian.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::filters {

// ---------------------------------------------------------------------------------------------
// Exceptions

class EFilterError : public common::ERoot {
public:
    using ERoot::ERoot;
};
// An index or a setting out of range.
class EFilterRange : public EFilterError {
public:
    using EFilterError::EFilterError;
};
// Processing produced an infinite or not-a-number value.
class EFilterUnstable : public common::EMathError {
public:
    using EMathError::EMathError;
};

// ---------------------------------------------------------------------------------------------
// Sample arrays

// Sample type codes of the arrays handed to a filter.
enum class TSampleType : std::int32_t {
    Int16 = 0,   // 16-bit signed integer
    Int32 = 1,   // 32-bit signed integer
    Float32 = 2, // 32-bit IEEE float
    Float64 = 3, // 64-bit IEEE float
};

// A writable view of an array of samples of one type. It does not own the samples.
class TSampleArray {
public:
    TSampleArray(std::span<std::int16_t> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Int16) {}
    TSampleArray(std::span<std::int32_t> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Int32) {}
    TSampleArray(std::span<float> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Float32) {}
    TSampleArray(std::span<double> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Float64) {}
    template <typename T> TSampleArray(std::vector<T>& v) : TSampleArray(std::span<T>(v)) {}

    void* Data() const { return m_Data; }
    std::size_t Size() const { return m_Size; }
    TSampleType Type() const { return m_Type; }

private:
    void* m_Data;
    std::size_t m_Size;
    TSampleType m_Type;
};

// A read-only view of an array of samples of one type.
class TConstSampleArray {
public:
    TConstSampleArray(std::span<const std::int16_t> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Int16) {}
    TConstSampleArray(std::span<const std::int32_t> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Int32) {}
    TConstSampleArray(std::span<const float> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Float32) {}
    TConstSampleArray(std::span<const double> s)
        : m_Data(s.data()), m_Size(s.size()), m_Type(TSampleType::Float64) {}
    template <typename T>
    TConstSampleArray(const std::vector<T>& v) : TConstSampleArray(std::span<const T>(v)) {}
    TConstSampleArray(const TSampleArray& a)
        : m_Data(a.Data()), m_Size(a.Size()), m_Type(a.Type()) {}

    const void* Data() const { return m_Data; }
    std::size_t Size() const { return m_Size; }
    TSampleType Type() const { return m_Type; }

private:
    const void* m_Data;
    std::size_t m_Size;
    TSampleType m_Type;
};

// ---------------------------------------------------------------------------------------------
// Filter codes

enum class TFilterCode : std::int32_t {
    LP = 0,
    HP = 1,
    NOTCH = 2,
    ABS = 3,
    BP = 4,
    DUE = 5,
    SE = 6,
    G = 7,
    InvG = 8, // "1-G"
    BP12 = 9,
    DCATT = 10,
    InvDCATT = 11, // "1/DCATT"
    DUE1987 = 12,
    DUE2007 = 13,
    LP05 = 14,
    LP05NS = 15,
    MEDIAN = 16,
    SQR = 17,
    SQRT = 18,
    MEAN = 19,
    PERCENTILLIAN = 20,
    DB = 21,
};
inline constexpr std::int32_t FilterCodeCount = 22;

// The code name of a filter code ("LP", "1-G", ...).
std::string_view FilterCodeName(TFilterCode code);

// ---------------------------------------------------------------------------------------------
// Base classes

// Abstract base of all filters.
class TCustomFilter {
public:
    TCustomFilter();
    virtual ~TCustomFilter() = default;
    TCustomFilter(const TCustomFilter&) = delete;
    TCustomFilter& operator=(const TCustomFilter&) = delete;

    // The filter's class name ("TLPFilter"), used in error messages, and its code.
    virtual std::string_view ClassName() const = 0;
    virtual TFilterCode Code() const = 0;
    std::string_view CodeName() const { return FilterCodeName(Code()); }

    // 0 when every setting is in range, else the index of the first one found out of range.
    virtual std::int32_t CheckSettings() const;
    virtual void ClearSavedState() {}
    virtual void RestoreState() {}
    virtual void SaveState() {}
    // "CODE(s2/s3/...)": the code name and settings 2 .. SettingCount() with 18 significant
    // digits, "." as decimal separator.
    virtual std::string GetDescription() const;
    // A short display text; the description unless a filter says otherwise.
    virtual std::string GetShortDescription() const;
    virtual double GetGain() const;
    virtual double GetSampleFrequency() const;
    // Settings[index], 1 <= index <= SettingCount(); else EFilterRange.
    virtual double GetSetting(std::int32_t index) const;
    // "Hz", "s", "%" or an empty text; EFilterRange outside 1 .. SettingCount().
    virtual std::string GetSettingUnit(std::int32_t index) const;
    virtual bool IsSettingFixed(std::int32_t index) const;
    virtual void SetOutputType(TSampleType type);
    virtual void SetGain(double value);
    virtual void SetSampleFrequency(double value);
    // Stores a setting (no range check: CheckSettings does that) and marks the filter dirty;
    // does nothing for a fixed setting. EFilterRange outside 1 .. SettingCount().
    virtual void SetSetting(std::int32_t index, double value);
    // Filters input[first .. last] (inclusive) into output, starting at output index outFirst
    // (a negative outFirst: the same index as the input). Input and output may be the same
    // array. The arrays must be of InputType() and OutputType(), and the indexes inside
    // them, else EFilterRange; last = first - 1 processes nothing.
    virtual void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                         std::int32_t last, std::int32_t outFirst = -1) = 0;
    virtual void Reset();
    virtual void SetInitFromFirstSample(bool value);
    // Sets the state to the steady state for a constant input x.
    virtual void SetInitialState(double x) = 0;

    // SettingNames[index], 0 <= index <= SettingCount() (0: the filter's own description).
    std::string GetSettingName(std::int32_t index) const;
    // The message of the range error for setting index:
    // "<class>: Filter setting <name> out of range".
    std::string SettingOutOfRangeMessage(std::int32_t index) const;

    std::int32_t SettingCount() const { return m_SettingCount; }
    TSampleType InputType() const { return m_InputType; }
    void SetInputType(TSampleType type) { m_InputType = type; }
    TSampleType OutputType() const { return m_OutputType; }
    bool InitFromFirstSample() const { return m_InitFromFirstSample; }
    bool Dirty() const { return m_Dirty; }

protected:
    virtual void SetSettingCount(std::int32_t count);
    void CheckIndex(std::int32_t index) const;
    // Checks the arrays and indexes of a Process call; returns false when there is nothing
    // to process. outFirst is replaced by the effective output index.
    bool CheckProcessRange(const TConstSampleArray& input, const TSampleArray& output,
                           std::int32_t first, std::int32_t last, std::int32_t& outFirst) const;

    bool m_InitFromFirstSample = false;
    TSampleType m_InputType = TSampleType::Int16;
    TSampleType m_OutputType = TSampleType::Int16;
    bool m_Dirty = true;
    std::int32_t m_SettingCount = 0;
    std::vector<double> m_Settings;
    std::vector<std::string> m_SettingNames;
};

// Base of the recursive filters:
// y[n] = A[1]*y[n-1] + ... + A[NA]*y[n-NA] + B[0]*x[n] + ... + B[NB]*x[n-NB],
// computed in 80-bit precision.
class TCustomIIRFilter : public TCustomFilter {
public:
    TCustomIIRFilter();

    // When false, the emitted value is the feedback sum alone (the state still follows the
    // complete filter).
    bool IncludeFeedForward() const { return m_IncludeFeedForward; }
    void SetIncludeFeedForward(bool value) { m_IncludeFeedForward = value; }
    // emitted = Backpolate * previous output + (1 - Backpolate) * new value.
    double Backpolate() const { return m_Backpolate; }
    void SetBackpolate(double value) { m_Backpolate = value; }

    // Y, X, A, B (empty until the first coefficient computation).
    const std::vector<TExtended>& OutputHistory() const { return m_OutputHistory; }
    const std::vector<TExtended>& InputHistory() const { return m_InputHistory; }
    const std::vector<TExtended>& FeedbackCoefficients() const { return m_FeedbackCoefficients; }
    const std::vector<TExtended>& FeedForwardCoefficients() const {
        return m_FeedForwardCoefficients;
    }
    bool HasSavedState() const { return !m_SavedOutputHistory.empty(); }

    // Checks the settings (EFilterRange when one is out of range), computes the coefficients
    // and clears Dirty. On failure Dirty stays set and the previous coefficients stay.
    virtual void ComputeCoefficients();

    void ClearSavedState() override;
    void RestoreState() override;
    void SaveState() override;
    void SetGain(double value) override;
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
    void Reset() override;
    void SetInitFromFirstSample(bool value) override;
    void SetInitialState(double x) override;

protected:
    // Runs ComputeCoefficients when Dirty, leaving Dirty set when it fails.
    void UpdateCoefficients();
    // Gives B and X nb entries, A na entries (A[0] = 1) and Y na + 1 entries, keeping the
    // histories where they exist, and stores the coefficients after checking that they are
    // finite.
    void SetCoefficients(const std::vector<TExtended>& b, const std::vector<TExtended>& a);

    bool m_IncludeFeedForward = true;
    double m_Backpolate = 0;
    std::vector<TExtended> m_OutputHistory;
    std::vector<TExtended> m_InputHistory;
    std::vector<TExtended> m_FeedbackCoefficients;
    std::vector<TExtended> m_SavedOutputHistory;
    std::vector<TExtended> m_SavedInputHistory;
    std::vector<TExtended> m_FeedForwardCoefficients;

private:
    template <int NA, int NB, typename TIn, typename TOut>
    void RunBlock(const TIn* input, TOut* output, std::int32_t first, std::int32_t last,
                  std::int32_t o);
};

// ---------------------------------------------------------------------------------------------
// First- and second-order recursive filters

#define KESTREL_FILTER_IDENTITY(ClassNameText, CodeValue)                                          \
    std::string_view ClassName() const override {                                                  \
        return ClassNameText;                                                                      \
    }                                                                                              \
    TFilterCode Code() const override {                                                            \
        return CodeValue;                                                                          \
    }

// First-order low-pass, pre-warped bilinear transform of G/(1 + s/(2 pi S3)).
// Settings: 3 "-3dB frequency" (Hz), 0 < S3 <= fs/2.
class TLPFilter : public TCustomIIRFilter {
public:
    TLPFilter();
    KESTREL_FILTER_IDENTITY("TLPFilter", TFilterCode::LP)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    std::string GetShortDescription() const override;
};

// First-order high-pass (bilinear transform without pre-warping).
// Settings: 3 "-3dB frequency" (Hz), 0 < S3 <= fs/2.
class THPFilter : public TCustomIIRFilter {
public:
    THPFilter();
    KESTREL_FILTER_IDENTITY("THPFilter", TFilterCode::HP)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    std::string GetShortDescription() const override;
};

// Inverse low-pass and integrator: G*((T/2)(x[n] + x[n-1]) + tau (x[n] - x[n-1])).
// Settings: 3 "-3dB frequency" (Hz), 0 < S3 <= fs/2.
class TDUEFilter : public TCustomIIRFilter {
public:
    TDUEFilter();
    KESTREL_FILTER_IDENTITY("TDUEFilter", TFilterCode::DUE)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;

protected:
    // T = 1/fs and the time constant of the pre-warped -3 dB frequency.
    void TimeConstants(double& t, double& tau) const;
};

// G*(T x[n-1] + tau (x[n] - x[n-1])).
class TDUE1987Filter : public TDUEFilter {
public:
    KESTREL_FILTER_IDENTITY("TDUE1987Filter", TFilterCode::DUE1987)
    void ComputeCoefficients() override;
};

// G*(T x[n] + tau (x[n] - x[n-1])).
class TDUE2007Filter : public TDUEFilter {
public:
    KESTREL_FILTER_IDENTITY("TDUE2007Filter", TFilterCode::DUE2007)
    void ComputeCoefficients() override;
};

// Resonator G followed by the inverse of a first-order low-pass.
// Settings: 3 "Cut-off frequency", 4 "Center frequency", 5 "Bandwidth" (Hz), each in (0, fs/2].
class TSEFilter : public TCustomIIRFilter {
public:
    TSEFilter();
    KESTREL_FILTER_IDENTITY("TSEFilter", TFilterCode::SE)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
};

// Single notch; the gain is fixed at 1.
// Settings: 3 "Center frequency" in (0, fs/2], 4 "Bandwidth (-3dB)" in (0, fs/4] (Hz).
class TNotchFilter : public TCustomIIRFilter {
public:
    TNotchFilter();
    KESTREL_FILTER_IDENTITY("TNotchFilter", TFilterCode::NOTCH)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    std::string GetShortDescription() const override;
    bool IsSettingFixed(std::int32_t index) const override;
    void SetSetting(std::int32_t index, double value) override;
};

// Second-order resonator: unit gain (times G) at the pre-warped centre frequency.
// Settings: 3 "Center frequency" in (0, fs/2], 4 "Bandwidth (-3dB)" in (0, fs/4] (Hz).
class TGFilter : public TCustomIIRFilter {
public:
    TGFilter();
    KESTREL_FILTER_IDENTITY("TGFilter", TFilterCode::G)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
};

// 1 - G * resonator: with G = 1 a band-stop.
class TInvGFilter : public TCustomIIRFilter {
public:
    TInvGFilter();
    KESTREL_FILTER_IDENTITY("TInvGFilter", TFilterCode::InvG)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
};

// First-order high-pass at S3 in series with a first-order low-pass at S4.
// Settings: 3 "High-pass -3dB frequency", 4 "Low-pass  -3dB frequency" (Hz), each in (0, fs/2].
class TBPFilter : public TCustomIIRFilter {
public:
    TBPFilter();
    KESTREL_FILTER_IDENTITY("TBPFilter", TFilterCode::BP)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    std::string GetShortDescription() const override;
};

// First-order high-pass at S3 in series with a second-order low-pass at S4.
// Settings: 3 "High-pass -3dB frequency", 4 "Low-pass  -3dB frequency" (Hz),
// 0 < S3 <= S4 <= fs/2.
class TBP12Filter : public TCustomIIRFilter {
public:
    TBP12Filter();
    KESTREL_FILTER_IDENTITY("TBP12Filter", TFilterCode::BP12)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
};

// G*(s + w)/(s + w/S3): gain G at high frequencies and G*S3 at DC.
// Settings: 3 "0 < DC gain < 1" (no unit), 4 "DC Bandwidth" (Hz) in (0, fs/2].
class TDCattFilter : public TCustomIIRFilter {
public:
    TDCattFilter();
    KESTREL_FILTER_IDENTITY("TDCattFilter", TFilterCode::DCATT)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    std::string GetSettingUnit(std::int32_t index) const override;
};

// The inverse of TDCattFilter: DC gain G/S3.
class TINVDCattFilter : public TCustomIIRFilter {
public:
    TINVDCattFilter();
    KESTREL_FILTER_IDENTITY("TINVDCattFilter", TFilterCode::InvDCATT)
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    std::string GetSettingUnit(std::int32_t index) const override;
};

// ---------------------------------------------------------------------------------------------
// Half-order smoothers and point-wise filters

// Converts between the smoothing factor alpha of s[n] = s[n-1] + alpha (x[n] - s[n-1]) and the
// frequency where its gain is 1/sqrt(2).
class TLP05RateFrequencyConvertor {
public:
    // Gain of the smoother with factor alpha at frequency f (Hz), sample frequency fs.
    static TExtended Gain(TExtended alpha, TExtended f, TExtended fs);
    // alpha in [0, 1] with gain 1/sqrt(2) at f; -1 when the search finds no sign change.
    TExtended FactorForFrequency(TExtended tolerance, TExtended f, TExtended fs);
    // The frequency in [0, fs/2] where the smoother with factor alpha has gain 1/sqrt(2);
    // -1 when the search finds no sign change.
    TExtended FrequencyForFactor(TExtended tolerance, TExtended alpha, TExtended fs);

private:
    TExtended m_SampleFrequency = 0;
    TExtended m_Frequency = 0;
    TExtended m_Factor = 0;
};

// Half-order low-pass (exponential smoother). Settings: 3 "Rate" (Hz), the -3 dB frequency,
// 0 < S3 <= fs/2; replaced, at the coefficient computation, by the frequency that the factor
// found actually gives.
class TLP05Filter : public TCustomIIRFilter {
public:
    TLP05Filter();
    KESTREL_FILTER_IDENTITY("TLP05Filter", TFilterCode::LP05)
    double RiseFactor() const { return m_RiseFactor; }
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
    void SetInitialState(double x) override;

protected:
    // The smoothing factor for setting index, replacing the setting by the frequency it gives.
    double FactorForSetting(std::int32_t index);
    // The whole of a Process call: the factor RiseFactor() for rising input and fallFactor for
    // falling input when asymmetric, else RiseFactor() for both. fallFactor is read after the
    // coefficients are brought up to date.
    void ProcessSmoothed(TConstSampleArray input, TSampleArray output, std::int32_t first,
                         std::int32_t last, std::int32_t outFirst, bool asymmetric,
                         const double& fallFactor);

    double m_RiseFactor = 0;
};

// Half-order low-pass with separate rates for rising and falling input.
// Settings: 3 "Rate up" in (0, fs/2], 4 "Rate down" in (0, fs/2) (Hz).
class TLP05NSFilter : public TLP05Filter {
public:
    TLP05NSFilter();
    KESTREL_FILTER_IDENTITY("TLP05NSFilter", TFilterCode::LP05NS)
    double FallFactor() const { return m_FallFactor; }
    std::int32_t CheckSettings() const override;
    void ComputeCoefficients() override;
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;

private:
    double m_FallFactor = 0;
};

namespace detail {
// Common part of the memoryless filters: no state; Reset and SetInitFromFirstSample do nothing.
class TCustomPointFilter : public TCustomFilter {
public:
    std::int32_t CheckSettings() const override;
    void Reset() override {}
    void SetInitFromFirstSample(bool) override {}
    void SetInitialState(double) override {}

protected:
    // The whole of a Process call: checks the arrays and indexes, stores map(x) for every
    // input sample x and raises EFilterUnstable with the text failure when an output
    // overflowed or became not-a-number.
    template <typename F>
    void ProcessPoints(const TConstSampleArray& input, TSampleArray& output, std::int32_t first,
                       std::int32_t last, std::int32_t outFirst, F map, std::string_view failure);
};
} // namespace detail

// |x| * G.
class TRectifier : public detail::TCustomPointFilter {
public:
    TRectifier();
    KESTREL_FILTER_IDENTITY("TRectifier", TFilterCode::ABS)
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
};

// x * x * G.
class TSqrFilter : public detail::TCustomPointFilter {
public:
    TSqrFilter();
    KESTREL_FILTER_IDENTITY("TSqrFilter", TFilterCode::SQR)
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
};

// sqrt(x) * G; a negative sample fails the block (EFilterUnstable).
class TSqrtFilter : public detail::TCustomPointFilter {
public:
    TSqrtFilter();
    KESTREL_FILTER_IDENTITY("TSqrtFilter", TFilterCode::SQRT)
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
};

// 20 * log10(max(x / S3, 5.0e-323)) * G. Setting 3 "0dB corresponds to..." (no unit),
// |S3| > 1e-12.
class TdBFilter : public detail::TCustomPointFilter {
public:
    TdBFilter();
    KESTREL_FILTER_IDENTITY("TdBFilter", TFilterCode::DB)
    std::int32_t CheckSettings() const override;
    std::string GetSettingUnit(std::int32_t index) const override;
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
};

// ---------------------------------------------------------------------------------------------
// Order-statistic filters

// The largest window the median and percentile filters accept, in samples.
inline constexpr double MedianWindowLimit = 65535;

namespace detail {
// Common part of the median and percentile filters: a window of the last
// N = max(round(fs * S), 1) samples in a running sorted list.
class TCustomWindowFilter : public TCustomFilter {
public:
    void ClearSavedState() override;
    void RestoreState() override;
    void SaveState() override;
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
    void Reset() override;
    void SetInitFromFirstSample(bool value) override;
    void SetInitialState(double) override {}
    const TDoubleMedianList& Window() const { return m_Window; }
    bool HasSavedState() const { return m_SavedWindow != nullptr; }

protected:
    // Index of the window-length setting.
    virtual std::int32_t WindowSettingIndex() const = 0;
    // The order statistic emitted for the current window.
    virtual double Pick() const = 0;

    TDoubleMedianList m_Window;
    std::unique_ptr<TDoubleMedianList> m_SavedWindow;

private:
    template <typename TIn, typename TOut>
    void RunBlock(const TIn* input, TOut* output, std::int32_t first, std::int32_t last,
                  std::int32_t o);
};
} // namespace detail

// Median of the last N = max(round(fs * S), 1) samples. Setting 2 "Seconds to look back" (s),
// 1 <= fs * S <= 65535.
class TMedianFilter : public detail::TCustomWindowFilter {
public:
    TMedianFilter();
    KESTREL_FILTER_IDENTITY("TMedianFilter", TFilterCode::MEDIAN)
    std::int32_t CheckSettings() const override;
    std::string GetSettingUnit(std::int32_t index) const override;

protected:
    std::int32_t WindowSettingIndex() const override { return 2; }
    double Pick() const override { return m_Window.Median(); }
};

// Percentile p of the last N samples. Settings: 2 "Like median 50%, but now" (%) in [0, 100],
// 3 "Seconds to look back" (s), 1 <= fs * S <= 65535.
class TPercentillianFilter : public detail::TCustomWindowFilter {
public:
    TPercentillianFilter();
    KESTREL_FILTER_IDENTITY("TPercentillianFilter", TFilterCode::PERCENTILLIAN)
    std::int32_t CheckSettings() const override;
    std::string GetSettingUnit(std::int32_t index) const override;

protected:
    std::int32_t WindowSettingIndex() const override { return 3; }
    double Pick() const override { return m_Window.Percentile(m_Settings[2]); }
};

// Mean over a ring of N = max(round(fs * S), 1) entries, which covers the last N - 1 samples
// (the current one alone for N <= 2). Setting 2 "Seconds to look back" (s).
class TMeanFilterQuick : public TCustomFilter {
public:
    TMeanFilterQuick();
    KESTREL_FILTER_IDENTITY("TMeanFilterQuick", TFilterCode::MEAN)
    std::int32_t CheckSettings() const override;
    void ClearSavedState() override;
    void RestoreState() override;
    void SaveState() override;
    std::string GetSettingUnit(std::int32_t index) const override;
    void Process(TConstSampleArray input, TSampleArray output, std::int32_t first,
                 std::int32_t last, std::int32_t outFirst = -1) override;
    void Reset() override;
    void SetInitFromFirstSample(bool value) override;
    void SetInitialState(double) override {}

    // The largest window fs * S the check accepts, from the free memory now.
    double WindowLimit() const;

private:
    template <typename TIn, typename TOut>
    void RunBlock(const TIn* input, TOut* output, std::int32_t first, std::int32_t last,
                  std::int32_t o);

    std::vector<double> m_Ring;
    std::int32_t m_WritePos = 0;
    std::int32_t m_StartPos = 0;
    std::vector<double> m_SavedRing;
    std::int32_t m_SavedWritePos = 0;
    std::int32_t m_SavedStartPos = 0;
    bool m_HasSavedState = false;
};

#undef KESTREL_FILTER_IDENTITY

// ---------------------------------------------------------------------------------------------
// Factory

// A new filter for a code name (case-insensitive, blanks around it ignored), with its
// defaults; nullptr when no code name matches.
std::unique_ptr<TCustomFilter> CreateFilter(std::string_view name);

// A new filter for a text "CODE" or "CODE(v2/v3/...)", the values going to settings 2, 3, ...
// in order; nullptr for an unknown code name or misplaced parentheses. Throws
// common::EConvertError for a value that is no number and EFilterRange ("Index out of range")
// for more values than the filter has settings.
std::unique_ptr<TCustomFilter> ParseFilter(std::string_view text);

namespace detail {
// A real in general format with the given number of significant digits, "." as separator:
// fixed notation unless |value| < 0.00001 or it has more integer digits than that (then
// "dE[-]x"), trailing zeros and point removed.
std::string FormatGeneral(double value, int significantDigits);
// Reads a decimal number (sign, digits, ".", exponent) whatever the locale; throws
// common::EConvertError "'<text>' is not a valid floating point value".
double ReadFilterNumber(std::string_view text);
} // namespace detail

} // namespace kestrel::filters
