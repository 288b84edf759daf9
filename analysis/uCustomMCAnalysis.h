#pragma once
// The base of every microcontinuity analysis (TCustomMCAnalysis): its parameters with their
// defaults and setters, the quick-setting presets, the change notification, the input
// selection, the validation that must pass before a run (range checks with their messages and
// codes, and the choice of the undersampling factor that thins the input signal to a
// computation frequency near 56 Hz) and the run entry. The passes of the analysis proper build
// on it (uKestrel); it knows nothing of them.
//
// Units: frequencies in Hz, the smoother rate per second. Double parameters use not-a-number
// for "not set". Validation problems are collected in Errors() and reported through bool
// results; setters given a value out of their range throw EMicroContinuity.

#include "analysis/uAnalysisInput.h"
#include "analysis/uResultsLayout.h"
#include "common/uHPDateTime.h"
#include "common/uLocale.h"
#include "common/uMath.h"
#include "common/uMultiCast.h"
#include "common/udRoot.h"
#include "common/udSafeFile.h"
#include "edf/uEDF.h"

#include <array>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrel::analysis {

// Misuse of the analysis object: a setter given a value out of its range.
class EMicroContinuity : public common::ERoot {
public:
    using ERoot::ERoot;
};

// The quick settings of f0, B, Fc and smoother rate.
enum class TQuickSetting : int { SlowWave = 1, Alpha = 2, Spindles = 3 };

inline constexpr double NotSet = std::numeric_limits<double>::quiet_NaN();

// Messages and codes of the validation.
inline constexpr std::int32_t CodeSignalSelection = 1001;
inline constexpr std::int32_t CodeOutputExists = 1002;
// The results file is being written by another run, or cannot be written.
inline constexpr std::int32_t CodeOutputUnwritable = 1003;
inline constexpr std::int32_t CodeComputationFrequency = 1100;
inline constexpr std::int32_t CodeSampleFrequency = 1101;
inline constexpr std::int32_t CodeLP = 1102;
inline constexpr std::int32_t CodeHP = 1103;
inline constexpr std::int32_t CodeF0 = 1104;
inline constexpr std::int32_t CodeB0 = 1105;
inline constexpr std::int32_t CodeFc = 1106;
inline constexpr std::int32_t CodeRate = 1107;

// What the piB detection hands to its listener: the parameters of the run and the SS - SU
// histogram with its smoothed form and the correlation with the template. Entry n of the three
// arrays belongs to the log-float code HistogramLow + n. The listener must copy what it keeps.
struct THistogramInfo {
    double B = 0;  // Hz
    double F0 = 0; // Hz
    double Fc = 0; // Hz
    // File name of the input file holding the first source of the analysed signal.
    std::string FileName;
    std::int32_t UnderSampling = 0;
    std::int32_t PiB = 0;    // detected piB code, 0 when none was found
    double SmootherRate = 0; // 1/s
    std::string SignalLabel;
    std::vector<std::int32_t> Histogram;
    std::vector<double> Correlation;
    std::int32_t HistogramLow = 0;
    std::vector<double> SmoothedHistogram; // moving average
};

// The analysis's single histogram callback: sender (the analysis) and the histogram record.
using TPiBHistogramEvent = std::function<void(void* sender, const THistogramInfo& info)>;

namespace detail {

// trunc(x) as a 64-bit integer; throws common::EOverflow instead of wrapping for values beyond
// its range, and the EMathError exceptions for a value that is not finite.
std::int64_t CheckedTrunc(TExtended x);

} // namespace detail

// Parameters and validation shared by every microcontinuity analysis.
//
// Not copyable: the analysis owns its events, whose subscribers refer to it.
class TCustomMCAnalysis {
public:
    TCustomMCAnalysis();
    virtual ~TCustomMCAnalysis();
    TCustomMCAnalysis(const TCustomMCAnalysis&) = delete;
    TCustomMCAnalysis& operator=(const TCustomMCAnalysis&) = delete;

    // ---- the run ----
    // Runs the whole analysis over the selected signal, from start to end (nullptr: the
    // signal's own start or end): clears Cancelled and Errors, then calls Analyse. Never throws
    // an exception of the ordinary family: it is recorded as "EXCEPTION: %s" and the result is
    // false.
    [[nodiscard]] bool Run(const common::IHPDateTime* start = nullptr,
                           const common::IHPDateTime* end = nullptr);
    // The run proper (validation, results file, passes).
    [[nodiscard]] virtual bool Analyse() = 0;
    // Chooses UnderSampling from the limits of ValidateParameters unless a factor is forced.
    // Throws common::EZeroDivide when a limit is 0 (ValidateParameters records it).
    virtual void ChooseComputationFrequency();
    // The range checks and the frequency choice; adds one message per problem to Errors (which
    // it does not clear) and returns true when Errors holds nothing.
    [[nodiscard]] virtual bool ValidateParameters();
    // Forgets the input selection, the patient identification and the messages and applies
    // the Slow Wave preset. Keeps LP, HP, UnderSampling, IIRBackpolate, DUEFilter, the
    // thresholds, OutputFileName and Overwrite.
    virtual void Reset();

    // Clears Errors and, unless the analysis is validated already, runs ValidateParameters;
    // returns true when Errors holds nothing.
    [[nodiscard]] bool Validate();
    bool Validated() const { return m_Validated; }

    // ---- change notification ----
    // Nested: while an update is pending Changed fires nothing; the EndUpdate that closes the
    // outermost update fires OnChange once, whether or not anything changed.
    void BeginUpdate();
    void EndUpdate();
    // Sets F0, B, Fc and SmootherRate of the preset (OnChange fires once).
    void ApplyQuickSettings(TQuickSetting preset);

    common::TErrorMessage& Errors() { return m_Errors; }
    const common::TErrorMessage& Errors() const { return m_Errors; }
    // Fires with the analysis as sender after every parameter change.
    common::TMultiCastNotify& OnChange() { return m_OnChange; }
    // Progress of a run (message and percentage, mapped into RangeStart..RangeEnd).
    common::TMultiCastProgressEvent& OnProgress() { return m_OnProgress; }
    // The number settings of English (United States), so that every number the analysis
    // writes into texts has "." as decimal separator whatever the user's locale.
    const common::TFormatSettings& FormatSettings() const { return m_FormatSettings; }

    // ---- parameters (setters of the range-checked ones clear the validated flag and notify)
    double LowestLPFilter() const { return m_LowestLPFilter; } // Hz
    void SetLowestLPFilter(double value);
    double HighestHPFilter() const { return m_HighestHPFilter; } // Hz
    void SetHighestHPFilter(double value);
    double F0() const { return m_F0; } // Hz
    void SetF0(double value);
    double B() const { return m_B; } // Hz
    void SetB(double value);
    double Fc() const { return m_Fc; } // Hz
    void SetFc(double value);
    double SmootherRate() const { return m_SmootherRate; } // 1/s
    void SetSmootherRate(double value);
    // 0: chosen by the validation; otherwise a forced factor.
    std::int32_t UnderSampling() const { return m_UnderSampling; }
    void SetUnderSampling(std::int32_t value);

    // Plain stores: no validation, no notification.
    double IIRBackpolate() const { return m_IIRBackpolate; }
    void SetIIRBackpolate(double value) { m_IIRBackpolate = value; }
    const std::string& OutputFileName() const { return m_OutputFileName; }
    void SetOutputFileName(const std::string& value) { m_OutputFileName = value; }
    bool Overwrite() const { return m_Overwrite; }
    void SetOverwrite(bool value) { m_Overwrite = value; }
    const std::string& PatientId() const { return m_PatientId; }
    void SetPatientId(const std::string& value) { m_PatientId = value; }
    // How the messages of the checks name the input ("signal 1"); empty: "the input signal".
    const std::string& InputSignalName() const { return m_InputSignalName; }
    void SetInputSignalName(const std::string& value) { m_InputSignalName = value; }
    bool Cancelled() const { return m_Cancelled; }
    void SetCancelled(bool value) { m_Cancelled = value; }
    // Called by the piB detection with the histogram record; empty for none.
    const TPiBHistogramEvent& OnHistogram() const { return m_OnHistogram; }
    void SetOnHistogram(TPiBHistogramEvent handler) { m_OnHistogram = std::move(handler); }
    // Called when a run has succeeded, right before its results are put in place; what it
    // throws fails the run, and the old results stay. Empty for none.
    const std::function<void()>& BeforeCommit() const { return m_BeforeCommit; }
    void SetBeforeCommit(std::function<void()> handler) { m_BeforeCommit = std::move(handler); }
    // The run's files with their roles (not owned; nullptr for none): a leftover of a killed
    // earlier writer that is one of its inputs is never removed.
    void SetRunFiles(const common::TRunFiles* files) { m_RunFiles = files; }
    const common::TRunFiles* RunFiles() const { return m_RunFiles; }

    // Checked setters: throw EMicroContinuity and keep the old value when refused; they neither
    // clear the validated flag nor notify.
    const std::string& DUEFilter() const { return m_DUEFilter; }
    void SetDUEFilter(const std::string& value); // "DUE", "DUE1987" or "DUE2007", case-sensitive
    std::int32_t XPiBPlus() const { return m_XPiBPlus; }
    void SetXPiBPlus(std::int32_t value); // > 0
    std::int32_t XPiBMinus() const { return m_XPiBMinus; }
    void SetXPiBMinus(std::int32_t value); // < 0
    std::int32_t XPiBZero() const { return m_XPiBZero; }
    void SetXPiBZero(std::int32_t value); // > 0

    // ---- input selection ----
    // The open input files (not owned; nullptr for none). Setting it runs the selection.
    edf::TCustomEDFFilesList* FilesList() const { return m_FilesList; }
    void SetFilesList(edf::TCustomEDFFilesList* filesList);
    // Combination-signal definition of the analysed signal ("file:(signal)"); setting it runs
    // the selection, which clears Errors, selects the sampled combination signal built from
    // the definition on FilesList (or adds "Selected signal combination is not a sampled
    // signal", 1001), clears the validated flag and notifies. Errors of building the signal
    // reach the caller.
    const std::string& SignalDefinition() const { return m_SignalDefinition; }
    void SetSignalDefinition(const std::string& value);
    // The combination-signal array that builds and reads the selected signal.
    combi::TEDFCombiSignalArray& CombiSignals() { return *m_CombiSignals; }
    // Sample frequency of the selected input signal in Hz; not-a-number while no signal is
    // selected.
    virtual double SampleFrequency() const;
    // The selected input signal (owned), or nullptr. Setting it clears Errors and the
    // validated flag and notifies, like a new selection.
    TAnalysisInput* InputSignal() const { return m_InputSignal.get(); }
    void SetInputSignal(std::unique_ptr<TAnalysisInput> input);

    // ---- fixed values ----
    // Samples per results data record (and its duration in s: one sample per second).
    std::int32_t ResultRecordSamples() const { return m_ResultRecordSamples; }
    // Throws EMicroContinuity for a value below 1.
    void SetResultRecordSamples(std::int32_t value);
    std::int32_t ResultSignalCount() const { return m_ResultSignalCount; }
    // Throws EMicroContinuity for a value below 1.
    void SetResultSignalCount(std::int32_t value);
    // Offset of results signal i (0 to 13) inside one data-record buffer.
    std::int32_t ResultSignalOffset(std::size_t i) const { return m_ResultSignalOffsets.at(i); }
    TExtended LogFloat_A() const { return m_LogFloat_A; }
    TExtended LogFloat_Y0() const { return m_LogFloat_Y0; }
    // The computation frequency the factor choice aims at (56 Hz).
    double PreferredComputationFrequency() const { return m_PreferredComputationFrequency; }
    // Factor between the analysed band and the lowest computation frequency (3.0).
    double BandFactor() const { return m_BandFactor; }

    // ---- derived state ----
    // Limits of the computation frequency computed by the last ValidateParameters (Hz).
    double FMin() const { return m_FMin; }
    double FMax() const { return m_FMax; }
    // Fs / UnderSampling in Hz; not-a-number while either is not usable.
    double ComputationFrequency() const;
    // Start and end of the stretch of the last run; nullptr before a run with a selected signal.
    const common::THPDateTime* RunStartTime() const {
        return m_RunStartTime ? &*m_RunStartTime : nullptr;
    }
    const common::THPDateTime* RunEndTime() const {
        return m_RunEndTime ? &*m_RunEndTime : nullptr;
    }
    // The detected piB as a log-float code and as its value; 0 until detected.
    std::int32_t PiBCode() const { return m_PiBCode; }
    TExtended PiBValue() const { return m_PiBValue; }

protected:
    // Fires OnChange unless an update is pending.
    void Changed();
    // Sets the piB code and with it the piB value.
    void SetPiBCode(std::int32_t code);
    // Runs the selection of the input signal from SignalDefinition.
    virtual void SelectInputSignal();
    void InvalidateAndNotify();

    static constexpr std::size_t ResultSignalSlots = results::SignalCount;

private:
    common::TErrorMessage m_Errors;
    common::TMultiCastNotify m_OnChange;
    common::TMultiCastProgressEvent m_OnProgress;
    common::TFormatSettings m_FormatSettings = common::LocaleSettings(common::LOCALE_ENGLISH_US);

    double m_LowestLPFilter = 0;
    double m_HighestHPFilter = 0;
    double m_F0 = 0;
    double m_B = 0;
    double m_Fc = 0;
    double m_SmootherRate = 0;
    std::int32_t m_UnderSampling = 0;
    double m_IIRBackpolate = 0.5;
    std::string m_DUEFilter = "DUE";
    std::int32_t m_XPiBPlus = 9;
    std::int32_t m_XPiBMinus = -9;
    std::int32_t m_XPiBZero = 10;
    std::string m_OutputFileName;
    bool m_Overwrite = false;
    std::string m_PatientId;
    std::string m_InputSignalName;
    bool m_Cancelled = false;
    std::string m_SignalDefinition;
    std::unique_ptr<TAnalysisInput> m_InputSignal;
    edf::TCustomEDFFilesList* m_FilesList = nullptr;
    std::unique_ptr<combi::TEDFCombiSignalArray> m_CombiSignals;
    std::function<void()> m_BeforeCommit;
    const common::TRunFiles* m_RunFiles = nullptr;
    TPiBHistogramEvent m_OnHistogram;
    std::optional<common::THPDateTime> m_RunStartTime;
    std::optional<common::THPDateTime> m_RunEndTime;

    std::int32_t m_ResultRecordSamples = results::RecordSeconds;
    std::int32_t m_ResultSignalCount = results::SignalCount;
    std::array<std::int32_t, ResultSignalSlots> m_ResultSignalOffsets{};
    TExtended m_LogFloat_A = common::LogFloat_A;
    TExtended m_LogFloat_Y0 = common::LogFloat_Y0;
    double m_PreferredComputationFrequency = 56.0;
    double m_BandFactor = 3.0;

    bool m_Validated = false;
    int m_UpdateCount = 0;
    double m_FMin = 0;
    double m_FMax = 0;
    std::int32_t m_PiBCode = 0;
    TExtended m_PiBValue = 0;

    void ComputeResultSignalOffsets();
    // The steps of ValidateParameters for an input of fs Hz (above 0): the range of every
    // parameter, then the limits of the computation frequency (FMin, FMax) and of HP and B.
    void CheckParameterRanges(double fs);
    void CheckComputationLimits(double fs);
};

} // namespace kestrel::analysis
