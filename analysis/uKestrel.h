#pragma once
// The microcontinuity analysis object: its parameters with their defaults and setters, the
// quick-setting presets, the change notification, the validation that must pass before a run
// (range checks with their messages and codes, and the choice of the undersampling factor that
// thins the input signal to a computation frequency near 56 Hz), and the run driver.
//
// Units: frequencies in Hz, the smoother rate per second. Double parameters use not-a-number
// for "not set". Validation problems are collected in Errors() and reported through bool
// results; setters given a value out of their range throw EMicroContinuity.

#include "analysis/uAnalysisInput.h"
#include "analysis/uLogFloatCodec.h"
#include "analysis/uPowerScale.h"
#include "analysis/uResultsLayout.h"
#include "common/uDynamicArray.h"
#include "common/uHPDateTime.h"
#include "common/uLocale.h"
#include "common/uMath.h"
#include "common/uMultiCast.h"
#include "common/udRoot.h"
#include "common/udSafeFile.h"
#include "edf/uEDF.h"
#include "filters/uFilter.h"

#include <array>
#include <cstdint>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// Mode of the generic pass over the results file.
enum class TPassMode : int { pmArtifacts = 0, pmSmoothing = 1, pmMCEvents = 2, pmFinal = 3 };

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

// The values pass 1 derives from the input's sample frequency and record layout and the chosen
// undersampling factor.
struct TComputationValues {
    double ComputationFrequency = 0;        // fC = Fs / UnderSampling, Hz
    std::int32_t WholeSamplesPerSecond = 0; // w = trunc(fC)
    std::int64_t Remainder = 0;             // r = ceil(Fs - UnderSampling * w): 0 exactly when
                                            // fC is a whole number
    double SamplePeriod = 0;                // T = 1 / fC, s
    double SUFactor = 0;                    // kU = TraceScale / (32767 / sqrt 2)
    double SSFactor = 0;                    // kS = (DUEGain / SEGain) * kU * T
    double InputScale = 0;                  // q = 65534 / (range maximum - range minimum)
    double PhysicalFactor = 0;              // P = q^2 * SEGain * DUEGain * kU
};

namespace detail {

// Computes the values of pass 1 from the sample frequency (Hz) of the input signal and the chosen
// factor; rangeMaximum and rangeMinimum are the physical values its digital extremes map to.
// Nothing depends on the input's record layout. Returns false, with only ComputationFrequency
// and WholeSamplesPerSecond filled, when fC is below 1 Hz. Throws common::EZeroDivide when the
// factor is 0 or the range is empty, and the other EMathError exceptions for results that are not
// finite.
[[nodiscard]] bool ComputeComputationValues(double sampleFrequency, std::int32_t underSampling,
                                            double rangeMaximum, double rangeMinimum,
                                            double traceScale, double dueGain, double seGain,
                                            TComputationValues& values);

// Decides where the seconds of the SU and SS traces end while the filtered samples of pass 1
// go by. With a whole-number computation frequency (remainder 0) every second holds exactly w
// samples. Otherwise the running time decides: a second ends at the sample that brings it to
// 1 s or more, its sums are normalised by the elapsed time k * T, and the excess carries into
// the next second. A negative remainder never ends a second.
class TSecondClock {
public:
    explicit TSecondClock(const TComputationValues& values)
        : m_Period(values.SamplePeriod), m_Whole(values.WholeSamplesPerSecond),
          m_Remainder(values.Remainder) {}

    // Counts one sample. Returns true when it completes a second; then Divisor() is the value
    // the second's sums are divided by (1 for whole-number frequencies) and SamplesInSecond()
    // the number of samples it held.
    bool Tick() {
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
    double Divisor() const { return m_Divisor; }
    std::int32_t SamplesInSecond() const { return m_SamplesInSecond; }

private:
    double m_Period;
    std::int32_t m_Whole;
    std::int64_t m_Remainder;
    double m_Time = 0;
    std::int32_t m_Count = 0;
    double m_Divisor = 1;
    std::int32_t m_SamplesInSecond = 0;
};

// Recordings with gaps (EDF+D). Results second k always covers [start + k s, start + k + 1 s)
// of the clock, start being the start of the span's first sample, and a second without signal
// holds SU = SS = 0, which the artefact pass marks "Missing signal" and the piB histogram and
// the smoothing leave out. Pass 1 analyses every contiguous stretch as a recording of its own
// that begins at the first whole second inside it:
// - At the start of every stretch after the first, the DU/E and SE filters are reset, and so
//   are the undersampling phase and the clock of the seconds. Carrying their state over the
//   gap would feed the filters a jump between two samples that lie seconds or hours apart and
//   make the seconds after the gap depend on signal from before it. After a reset they start
//   up as at the beginning of the night, which users of the analysis know already, and every
//   second after a gap holds the very value an analysis of that stretch alone gives.
// - A second gets values only when one stretch covers all of it. The samples of a second in
//   which a stretch ends are dropped, as at the end of a recording, and so are the samples
//   before the first whole second of a stretch that starts inside a second, so that its
//   seconds keep their place on the clock; both partial seconds hold 0. A stretch that starts
//   within half a sample of a whole second counts as starting on it: sample times are not
//   more exact than that.
// - A stretch that begins before the next second still to be written (records that overlap
//   the one before or go back in time) drops its samples before that second; the seconds
//   already written stay as they are.
// A continuous recording is one stretch, which none of this touches.
struct TStretchPlace {
    std::int64_t FirstSecond = 0;    // the results second the stretch's seconds start at
    std::int64_t SkippedSamples = 0; // input samples of the stretch before that second
};

// Places a stretch whose first sample starts `offset` seconds after the start of the span's
// first sample, for an input of sampleFrequency Hz, when results seconds before nextSecond are
// written already. Throws the EMathError exceptions for an offset or a frequency that is not
// finite and positive, and common::EOverflow when the place does not fit into 64 bits.
TStretchPlace PlaceStretch(TExtended offset, double sampleFrequency, std::int64_t nextSecond);

// text for a strict EDF header field: leading blanks removed and every character outside
// printable ASCII replaced by "_".
std::string HeaderSafeText(std::string_view text);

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
};

// Jump candidate of the final smoothing: a GainJump of at least the threshold opens it.
struct TMCJump {
    bool Idle = true;          // no candidate pending
    double Size = 0;           // GainJump of the candidate, or the threshold when idle
    std::int32_t Position = 0; // global sample index of the candidate
};

// The microcontinuity analysis of this program: its constants and its passes.
//
// A run writes the results file (OutputFileName) in seven passes: pass 1 computes SU and SS
// from the input signal; the later passes read and write the results file record by record,
// forward and then backward. Every pass returns true exactly when Errors holds nothing, so the
// first error ends the run.
class TKestrelAnalysis : public TCustomMCAnalysis {
public:
    TKestrelAnalysis();
    ~TKestrelAnalysis() override;

    // The lock on the results file while a run writes it, nullptr otherwise: the temporaries
    // of the run's other outputs are recorded in it.
    common::TFileLock* ResultsLock() const { return m_ResultsLock.get(); }

    // Validates when needed, then runs the passes with their progress ranges; the progress
    // ends at 100 % whenever validation passed.
    [[nodiscard]] bool Analyse() override;
    // Pass 1: prepares the computation and computes the SU and SS traces.
    [[nodiscard]] virtual bool ComputeTraces();

    // ---- the passes (each true when Errors holds nothing) ----
    [[nodiscard]] bool PrepareComputation();
    [[nodiscard]] bool CreateFilters();
    void FreeFilters();
    // Pass 1 proper; the seconds of a discontinuous input keep their clock time (the rule at
    // detail::TStretchPlace).
    [[nodiscard]] bool ComputeSUSS();
    [[nodiscard]] bool DetectPiB();
    [[nodiscard]] bool ComputeArtifacts();
    [[nodiscard]] bool SmoothSUSS();
    [[nodiscard]] bool DetectMCEvents();
    [[nodiscard]] bool ResmoothSUSS();
    [[nodiscard]] bool ComputeFinal();
    // The generic pass over the results file: forward, then backward.
    [[nodiscard]] bool ExecutePass(TPassMode mode);
    // One pass over the results file at the pass boundary: reports message at 0 %, defines the
    // pass's signals and runs ExecutePass(mode).
    [[nodiscard]] bool RunResultsPass(const char* message,
                                      bool (TKestrelAnalysis::*defineSignals)(), TPassMode mode);

    // ---- results file ----
    // The results are written under a temporary name beside OutputFileName, which only a
    // successful run replaces (CloseResultsFile renames the finished file over it), so a
    // failed or cancelled run leaves an existing results file as it was. A lock on
    // OutputFileName keeps a second run from writing it at the same time.
    void OpenResultsFile();
    void CloseResultsFile();
    // The header steps of the results file.
    [[nodiscard]] bool WriteResultsHeader();
    [[nodiscard]] bool DefineArtifactSignals();
    [[nodiscard]] bool DefineSmoothedSignals();
    [[nodiscard]] bool DefineGainSignals();
    // The open results file, or nullptr.
    edf::TEDFFile* ResultsFile() const { return m_ResultsFile.get(); }
    // How many bytes of results records the passes may keep in memory (16 MiB, about a week of
    // results, unless set); the passes of a longer night read its records back from the file.
    // The file's bytes are the same either way.
    void SetResultsMemoryLimit(std::size_t bytes) { m_ResultsMemoryLimit = bytes; }

    // Checks of the detection thresholds and of the piB, run at the start of every pass over
    // the results file. Adds its messages (code 0) without clearing Errors; true when Errors
    // holds nothing.
    [[nodiscard]] bool ValidateThresholds();
    // Checks, made by Analyse after Validate and before the first pass, of what the filters
    // and the smoother need and Validate leaves to them: the smoother rate strictly between
    // 0 and 1, IIRBackpolate in [0, 1), and F0, B and Fc above 0 and at most half the
    // computation frequency (the SE filter's band). Adds its messages, each followed by a line
    // with the values, without clearing Errors; true when Errors holds nothing.
    [[nodiscard]] bool ValidateFilterParameters();

    // ---- steps, public for tests ----
    // Updates the three artefact counters from one second's SS and SU.
    void ArtifactStep(bool first, TExtended ss, TExtended su);
    std::int32_t HFCount() const { return m_HF; }
    std::int32_t LFCount() const { return m_LF; }
    std::int32_t MissingCount() const { return m_Missing; }
    // One step of the exponential smoother; updates and returns (Us, Ss).
    std::pair<TExtended, TExtended> SmoothStep(bool reset, bool reject, TExtended su, TExtended ss);
    TExtended SmoothedSU() const { return m_Us; }
    TExtended SmoothedSS() const { return m_Ss; }
    // Sets the piB code (and value) for tests of single steps.
    void SetPiBForTest(std::int32_t code) { SetPiBCode(code); }
    void SetComputationValuesForTest(const TComputationValues& values) { m_Values = values; }

    // The values derived by PrepareComputation.
    const TComputationValues& ComputationValues() const { return m_Values; }
    // Derived values of the current ExecutePass.
    std::int64_t JumpWindow() const { return m_JumpWindow; }
    std::int64_t RestartMargin() const { return m_RestartMargin; }
    double JumpThreshold() const { return m_JumpThreshold; }
    std::int64_t EventThreshold() const { return m_EventThreshold; }
    // Computes the four values above from SmootherRate and the constants.
    void ComputePassValues();

    double DUEGain() const { return m_DUEGain; }
    double SEGain() const { return m_SEGain; }
    double TraceScale() const { return m_TraceScale; }
    std::int32_t HistogramLow() const { return m_HistogramLow; }
    std::int32_t HistogramHigh() const { return m_HistogramHigh; }
    const std::string& PiBTemplate() const { return m_PiBTemplate; }
    std::int32_t TemplatePoints() const { return m_TemplatePoints; }
    double HistogramSmoothing() const { return m_HistogramSmoothing; }
    std::int32_t ArtifactSpread() const { return m_ArtifactSpread; }
    std::int32_t MCEventSamples() const { return m_MCEventSamples; }
    double MCgain() const { return m_MCgain; }
    double MCEventFactor() const { return m_MCEventFactor; }
    double MCJumpFactor() const { return m_MCJumpFactor; }
    const TMCJump& MCJump() const { return m_MCJump; }

    // The physical piB: the piB value divided by the physical conversion factor P.
    TExtended PhysicalPiB() const;

protected:
    // Constants a derived analysis may tune (the checks of ValidateThresholds read them).
    std::int32_t m_ArtifactSpread = 7;
    std::int32_t m_MCEventSamples = 1;
    double m_MCgain = 10.0;

private:
    using TBuffer = edf::TRecordBuffer;
    std::int16_t& Sample(TBuffer& buffer, int signal, std::int64_t pos) const;
    TExtended Decode(const TBuffer& buffer, int signal, std::int64_t pos) const;
    void PrepareDecodeTable();
    std::int16_t Encode(TExtended value) const;
    void PrepareEncodeBands();
    void InitDelayLines();
    // Step every sample of the loaded record `record` in the pass's mode, forward (sample 0
    // first) or backward (the last sample first).
    void ForwardStep(TPassMode mode, TBuffer& buffer, std::int64_t record);
    void BackwardStep(TPassMode mode, TBuffer& buffer, std::int64_t record);
    // The sweeps' steps and the locals they share (defined with them in uKestrel.cpp): the
    // values fixed during a pass, the signals of the record buffer (taken again whenever the
    // buffer's contents move) and the smoother's state.
    struct TSweep;
    struct TSmootherState;
    struct TSmoothedLevels;
    using TSignals = std::array<std::int16_t*, results::SignalCount>;
    TSweep MakeSweep() const;
    TSignals Signals(TBuffer& buffer) const;
    TSmootherState LoadSmoother(bool forward) const;
    void StoreSmoother(const TSmootherState& state, bool forward);
    template <bool forward>
    void ArtifactRecord(const TSweep& sweep, TBuffer& buffer, std::int64_t record);
    template <bool forward>
    void SmoothRecord(const TSweep& sweep, TBuffer& buffer, std::int64_t record, bool jumps);
    void RestartAfterJump(const TSweep& sweep, TSmootherState& state, TBuffer& buffer,
                          std::int64_t record, std::int64_t now, bool forward);
    template <bool forward> void MCEventRecord(const TSweep& sweep, TBuffer& buffer);
    // The results records pass through these. Up to m_ResultsMemoryLimit bytes of them are also
    // kept in memory, so that the passes read them back from there instead of the file; every
    // record the passes save still reaches the file before the pass ends, so the file holds the
    // same bytes after every pass. While writes are deferred (within ExecutePass) a saved
    // record is written by FlushResults; otherwise at once. While deferred, SaveResults of a
    // held record also moves the record buffer's contents back into memory: the buffer must
    // be loaded (or taken) again before it is read.
    void LoadResults(std::int64_t record);
    // LoadResults for a record the pass saves before it loads another: a held record is moved
    // into the record buffer instead of copied.
    void TakeResults(std::int64_t record);
    void SaveResults(std::int64_t record);
    void FlushResults();
    void ForgetResults();
    // True when record is held in memory, in the record buffer's layout.
    bool HoldsResults(std::int64_t record);
    std::string CommonTransducerText() const;
    std::string SmootherRateSuffix() const;
    std::string LogFloatDeclaration() const;
    void DefineDerivedSignal(int index, std::string_view prefix);
    // The pass guard, the error boundary of every pass and of the steps of pass 1: once
    // Errors() holds an error the step does nothing and fails, so that every step after a
    // failure fails on it. Otherwise body runs; a failed read or write it throws is named with
    // its file and reason (AddTransferError), any other exception becomes "EXCEPTION: %s"
    // (common::CallGuarded). True when Errors() is still empty.
    template <typename TBody> bool Guarded(TBody&& body);
    // A failed read or write of the input or results file, named with its reason ("Cannot
    // write out.edf: No space left on device"); without a reason as "EXCEPTION: %s".
    // "Cannot write <results>: <reason>", with the folder moved away during the run as the
    // reason when it was, whatever the system said of the path.
    std::string ResultsWriteError(const common::TPendingFile& pending,
                                  const std::string& reason) const;
    void AddTransferError(const char* what, const edf::EDataFile& error);
    // Steps of ComputeSUSS (pass 1) and the state they share.
    struct TTraceState;
    struct TFilteredBatch;
    void FilterInput(TAnalysisInput& input, TTraceState& state);
    void BeginStretch(TTraceState& state, TExtended offset, double fs);
    void ThinBlock(TTraceState& state, std::span<const double> block, double minimum);
    void BeginNightIndependentWork();
    void StartBatch(TTraceState& state);
    TFilteredBatch WaitForFilters(TTraceState& state);
    void SumFiltered(TTraceState& state, const TFilteredBatch& filtered);
    void HandOverBatch(TTraceState& state);
    void FinishBatch(TTraceState& state);
    void FlushBatches(TTraceState& state);
    // The per-second sums over the first count outputs of the DU/E (u) and SE (s) filter.
    void SumSeconds(TTraceState& state, const std::vector<double>& u, const std::vector<double>& s,
                    std::int32_t count);
    void WriteTraceSecond(TTraceState& state, std::int16_t su, std::int16_t ss);
    void SaveLastTraceRecord(TTraceState& state);
    // Steps of DetectPiB: the SS - SU histogram of all records (false when cancelled), the
    // progress of the correlation's shifts 0 .. steps, and the OnHistogram report.
    bool CountPiBHistogram(std::vector<std::int32_t>& histogram);
    void ReportShiftProgress(std::size_t steps);
    void ReportHistogram(const std::vector<std::int32_t>& histogram,
                         const std::vector<std::int32_t>& smoothed,
                         const std::vector<double>& correlation, std::int64_t k);

    double m_DUEGain = scale::DUEGain;
    double m_SEGain = scale::SEGain;
    double m_TraceScale = scale::TraceScale;
    std::int32_t m_HistogramLow = -2000;
    std::int32_t m_HistogramHigh = 30000;
    std::string m_PiBTemplate =
        "(2/3)*(-0.5894)*(HEAV(x+(2*Pi))-HEAV(x+(Pi/2)))+(HEAV(x+(Pi/2))-HEAV(x))*((sin(2*x))/"
        "(2*x))+(HEAV(x)-HEAV(x-Pi/2))*((sin(2*x))/(2*x))";
    std::int32_t m_TemplatePoints = 6000;
    double m_HistogramSmoothing = 0.2;
    double m_MCEventFactor = results::MCEventFactor;
    double m_MCJumpFactor = results::MCJumpFactor;

    TComputationValues m_Values;
    std::unique_ptr<common::TFileLock> m_ResultsLock;
    std::unique_ptr<common::TPendingFile> m_PendingResults;
    std::unique_ptr<edf::TEDFFile> m_ResultsFile;
    std::unique_ptr<filters::TCustomFilter> m_DUE;
    std::unique_ptr<filters::TCustomFilter> m_SE;

    // artefact counters
    std::int32_t m_HF = 0;
    std::int32_t m_LF = 0;
    std::int32_t m_Missing = 0;
    // Smoother state (Us, Ss) and the delay lines of the smoothed signals, index 0 newest:
    // LU+ of SU+, LU- of SU-, LS+ of SS+, LS- of SS-, MCEventSamples + 1 long. The sweeps keep
    // them in locals and store them here at the end of every record (the smoothing only index
    // 0 of its own direction, the one value it carries to the next second).
    TExtended m_Us = 0;
    TExtended m_Ss = 0;
    common::TDynExtendedArray m_LUPlus, m_LUMinus, m_LSPlus, m_LSMinus;
    TMCJump m_MCJump;
    std::int64_t m_JumpWindow = 0;
    std::int64_t m_RestartMargin = 0;
    double m_JumpThreshold = 0;
    std::int64_t m_EventThreshold = 0;
    std::int64_t m_TotalSamples = 0;
    std::vector<TBuffer> m_Results;   // record r at r, while m_ResultsHeld
    std::vector<bool> m_ResultsDirty; // saved but not yet written (deferred writes)
    bool m_ResultsHeld = false;
    bool m_DeferResultWrites = false;
    std::size_t m_ResultsMemoryLimit = std::size_t{16} << 20;
    // The value of code c at c + LogFloatDecodeOffset, once prepared, as an exact pair of
    // doubles: the passes load pairs faster than extended values (an empty table, should the
    // log-float constants give values outside the double range, decodes with LogFloatToValue).
    std::vector<detail::TExtendedPair> m_DecodePairs;
    // What pass 2 needs and the night does not change, begun on threads of their own when
    // pass 1 begins and taken by pass 2 (which computes them itself when they were not begun).
    std::future<std::vector<detail::TExtendedPair>> m_DecodePairsBuild;
    std::future<std::vector<double>> m_TemplateEvaluation;
    double m_LnY0 = 0;                  // log(LogFloat_Y0) for the fast encoding
    detail::TLogFloatEncoder m_Encoder; // prepared along with the decode table
};

} // namespace kestrel::analysis
