#include "analysis/uKestrel.h"

#include "analysis/uBlockReader.h"
#include "analysis/uPiBDetection.h"
#include "common/udStr.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <future>
#include <mutex>
#include <span>
#include <system_error>
#include <thread>
#include <utility>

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

} // namespace detail

// ---------------------------------------------------------------------------------------------
// TCustomMCAnalysis

TCustomMCAnalysis::TCustomMCAnalysis()
    : m_OnChange(this), m_OnProgress(this),
      m_CombiSignals(std::make_unique<combi::TEDFCombiSignalArray>()) {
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

void TCustomMCAnalysis::SetFilesList(edf::TCustomEDFFilesList* filesList) {
    m_FilesList = filesList;
    SelectInputSignal();
}

void TCustomMCAnalysis::SelectInputSignal() {
    m_Errors.Clear();
    m_InputSignal.reset();
    m_CombiSignals->SetFilesList(m_FilesList);
    if (m_FilesList && !m_SignalDefinition.empty()) {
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
    if (!(fs > 0) || !std::isfinite(fs) || m_UnderSampling == 0)
        return NotSet;
    return fs / m_UnderSampling;
}

void TCustomMCAnalysis::SetPiBCode(std::int32_t code) {
    m_PiBCode = code;
    m_PiBValue = common::LogFloatToValue(code, m_LogFloat_Y0, m_LogFloat_A);
}

void TCustomMCAnalysis::Reset() {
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
        const std::string input =
            m_InputSignalName.empty() ? "the input signal" : m_InputSignalName;
        // Each refusal names the parameter, its value and the limit on the line after it.
        auto rangeDetail = [&](const char* name, double value, std::int32_t code) {
            m_Errors.AddFmt("%s is %g Hz, the sampling frequency of %s is %g Hz",
                            {name, value, input, fs}, code);
        };
        if (!(fs > 0)) {
            m_Errors.Add("Samplefrequency should be > 0", CodeSampleFrequency);
        } else {
            if (!detail::InRange(m_LowestLPFilter, 0, fs)) {
                m_Errors.Add("0 <= LP <= Fsample", CodeLP);
                rangeDetail("LP", m_LowestLPFilter, CodeLP);
            }
            if (!detail::InRange(m_HighestHPFilter, 0, fs)) {
                m_Errors.Add("0 <= HP <= Fsample", CodeHP);
                rangeDetail("HP", m_HighestHPFilter, CodeHP);
            }
            if (m_HighestHPFilter > m_LowestLPFilter) {
                m_Errors.Add("HP <= LP", CodeLP);
                m_Errors.AddFmt("HP is %g Hz, LP is %g Hz", {m_HighestHPFilter, m_LowestLPFilter},
                                CodeLP);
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
        if (!m_Errors.HasErrors()) {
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
            if (!(m_BandFactor * m_F0 > m_HighestHPFilter)) {
                m_Errors.AddFmt("HP filter should be < %gHz", {m_BandFactor * m_F0}, CodeHP);
                m_Errors.AddFmt("HP is %g Hz, the limit is %g x F0 %g Hz",
                                {m_HighestHPFilter, m_BandFactor, m_F0}, CodeHP);
            }
            if (!(2 * m_F0 > m_B)) {
                m_Errors.Add("B0 should be < 2*F0", CodeB0);
                m_Errors.AddFmt("B0 is %g Hz, F0 is %g Hz", {m_B, m_F0}, CodeB0);
            }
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

namespace {

using common::LogFloatFromValue;
using common::LogFloatToValue;
using common::RoundHalfAway;

// The results signals by the names the pass steps use (analysis/uResultsLayout.h).
constexpr int SigSU = results::SU, SigSS = results::SS, SigSUPlus = results::SUPlus,
              SigSUMinus = results::SUMinus, SigSSPlus = results::SSPlus,
              SigSSMinus = results::SSMinus, SigSSP = results::SSP, SigSS0 = results::SS0,
              SigHF = results::HFArtifact, SigLF = results::LFArtifact,
              SigMissing = results::MissingSignal, SigGain = results::Gain,
              SigGainJump = results::GainJump, SigGainEvent = results::GainEvent;

constexpr const char* MsgComputing = "Computing SU and SS...";
constexpr const char* MsgDetectingPiB = "Detecting piB from SS and SU signals...";
constexpr const char* MsgArtifacts = "Computing artifact traces...";
constexpr const char* MsgSmoothing = "Smoothing SS and SU...";
constexpr const char* MsgMCEvents = "Detecting MC events...";
constexpr const char* MsgResmoothing = "Resmoothing SU and SS rejecting MC events...";
constexpr const char* MsgFinal = "Computing SSP, SS0 and MC...";
constexpr const char* MsgCanceled = "Canceled by user";

// The piB histogram's counting reports its progress over the first 1/PiBCountingRangeParts of
// the pass's progress range, the correlation over the rest.
constexpr double PiBCountingRangeParts = 20;

template <typename T> T Clamp(T value, T low, T high) {
    return value < low ? low : (value > high ? high : value);
}

// Runs a filter over consecutive blocks of one array, block by block, as pass 1 does for each
// block it reads: filter.Process(x, out, begin, end - 1, -1) for every block [begin, end) that
// holds samples (ends[b] is the end of block b in x). Stops at the first block whose processing
// throws and answers its index, with the exception in error; answers ends.size() otherwise.
std::size_t FilterBlocks(filters::TCustomFilter& filter, const std::vector<double>& x,
                         std::vector<double>& out, const std::vector<std::int32_t>& ends,
                         std::exception_ptr& error) {
    std::int32_t begin = 0;
    for (std::size_t b = 0; b < ends.size(); ++b) {
        const std::int32_t end = ends[b];
        if (end > begin) {
            try {
                filter.Process(x, out, begin, end - 1, -1);
            } catch (...) {
                error = std::current_exception();
                return b;
            }
        }
        begin = end;
    }
    return ends.size();
}

// A thread that runs FilterBlocks for pass 1 while the calling thread runs the other filter over
// the same blocks: the DU/E and the SE filter depend on the input alone, so they can run side by
// side, and each sees the very calls it would see on one thread. Start hands a batch over, Wait
// waits for it; x, out and ends must stay untouched in between. The destructor stops the thread.
class TFilterThread {
public:
    TFilterThread() : m_Thread([this] { Run(); }) {}
    ~TFilterThread() {
        {
            std::lock_guard lock(m_Lock);
            m_Stop = true;
        }
        m_Changed.notify_all();
        m_Thread.join();
    }
    TFilterThread(const TFilterThread&) = delete;
    TFilterThread& operator=(const TFilterThread&) = delete;

    void Start(filters::TCustomFilter& filter, const std::vector<double>& x,
               std::vector<double>& out, const std::vector<std::int32_t>& ends) {
        {
            std::lock_guard lock(m_Lock);
            m_Filter = &filter;
            m_X = &x;
            m_Out = &out;
            m_Ends = &ends;
            m_Error = nullptr;
            m_Pending = true;
        }
        m_Changed.notify_all();
    }

    // The result of FilterBlocks for the batch handed over last.
    std::size_t Wait(std::exception_ptr& error) {
        std::unique_lock lock(m_Lock);
        m_Changed.wait(lock, [&] { return !m_Pending; });
        error = m_Error;
        return m_Done;
    }

private:
    void Run() {
        std::unique_lock lock(m_Lock);
        for (;;) {
            m_Changed.wait(lock, [&] { return m_Stop || m_Pending; });
            if (m_Stop)
                return;
            lock.unlock();
            std::exception_ptr error;
            const std::size_t done = FilterBlocks(*m_Filter, *m_X, *m_Out, *m_Ends, error);
            lock.lock();
            m_Done = done;
            m_Error = error;
            m_Pending = false;
            m_Changed.notify_all();
        }
    }

    std::mutex m_Lock;
    std::condition_variable m_Changed;
    filters::TCustomFilter* m_Filter = nullptr;
    const std::vector<double>* m_X = nullptr;
    std::vector<double>* m_Out = nullptr;
    const std::vector<std::int32_t>* m_Ends = nullptr;
    std::size_t m_Done = 0;
    std::exception_ptr m_Error;
    bool m_Pending = false;
    bool m_Stop = false;
    std::thread m_Thread;
};

// The label prefix of a derived signal (SU+ .. SS0), which replaces the "SS " of the SS label.
std::string_view DerivedLabelPrefix(int signal) {
    return results::DerivedLabelPrefixes[static_cast<std::size_t>(signal - results::SUPlus)];
}

// The file-name part of a path.
std::string BaseName(const std::string& path) {
    const std::size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

namespace detail {

std::string HeaderSafeText(std::string_view text) {
    std::size_t first = 0;
    while (first < text.size() && text[first] == ' ')
        ++first;
    std::string result;
    result.reserve(text.size() - first);
    for (std::size_t i = first; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        result += (c >= 0x20 && c <= 0x7E) ? static_cast<char>(c) : '_';
    }
    return result;
}

} // namespace detail

TKestrelAnalysis::TKestrelAnalysis() : m_LnY0(std::log(static_cast<double>(LogFloat_Y0()))) {}

TKestrelAnalysis::~TKestrelAnalysis() = default;

template <typename TBody> bool TKestrelAnalysis::Guarded(TBody&& body) {
    auto& errors = Errors();
    if (errors.HasErrors())
        return false;
    // The common boundary reports every other exception as "EXCEPTION: %s".
    (void)common::CallGuarded(errors, [&] {
        try {
            body();
        } catch (const edf::EDataFileWriteData& e) {
            AddTransferError("Cannot write", e);
        } catch (const edf::EDataFileReadData& e) {
            AddTransferError("Cannot read", e);
        }
    });
    return !errors.HasErrors();
}

std::string TKestrelAnalysis::ResultsWriteError(const common::TPendingFile& pending,
                                                const std::string& reason) const {
    return "Cannot write " + OutputFileName() + ": " +
           (pending.FolderInPlace() ? reason : "its folder was moved or removed during the run");
}

void TKestrelAnalysis::AddTransferError(const char* what, const edf::EDataFile& error) {
    if (error.Reason().empty()) {
        common::AddCurrentException(Errors());
        return;
    }
    // The results are written under a temporary name; the user knows them by their own. A
    // folder moved away during the run is the reason, whatever the system said of the path.
    const bool results = m_PendingResults && error.FileName() == m_PendingResults->TempName();
    const std::string& name = results ? OutputFileName() : error.FileName();
    if (results && !m_PendingResults->FolderInPlace()) {
        Errors().Add(ResultsWriteError(*m_PendingResults, error.Reason()));
        return;
    }
    Errors().Add(std::string(what) + " " + name + ": " + error.Reason());
}

inline std::int16_t& TKestrelAnalysis::Sample(TBuffer& buffer, int signal, std::int64_t pos) const {
    return buffer[static_cast<std::size_t>(ResultSignalOffset(static_cast<std::size_t>(signal)) +
                                           pos)];
}

inline TExtended TKestrelAnalysis::Decode(const TBuffer& buffer, int signal,
                                          std::int64_t pos) const {
    const std::int16_t code = buffer[static_cast<std::size_t>(
        ResultSignalOffset(static_cast<std::size_t>(signal)) + pos)];
    if (m_DecodePairs.empty())
        return LogFloatToValue(code, LogFloat_Y0(), LogFloat_A());
    return m_DecodePairs[static_cast<std::size_t>(code + detail::LogFloatDecodeOffset)].Value();
}

namespace {
// The decode table of the log-float code as exact pairs (empty when a value has none).
std::vector<detail::TExtendedPair> MakeDecodePairs(TExtended y0, TExtended a) {
    return detail::SplitDecodeTable(detail::MakeLogFloatDecodeTable(y0, a));
}
} // namespace

void TKestrelAnalysis::PrepareDecodeTable() {
    // Every 16-bit code decoded once: the passes decode each sample several times, and a
    // table gives the very values LogFloatToValue gives.
    if (m_DecodePairs.empty())
        m_DecodePairs = m_DecodePairsBuild.valid() ? m_DecodePairsBuild.get()
                                                   : MakeDecodePairs(LogFloat_Y0(), LogFloat_A());
    PrepareEncodeBands();
}

inline std::int16_t TKestrelAnalysis::Encode(TExtended value) const {
    if (m_Encoder.Prepared())
        return static_cast<std::int16_t>(m_Encoder.Encode(value));
    return static_cast<std::int16_t>(
        detail::FastLogFloatFromValue(value, LogFloat_Y0(), LogFloat_A(), m_LnY0));
}

void TKestrelAnalysis::PrepareEncodeBands() {
    if (!m_Encoder.Prepared())
        m_Encoder.Prepare(LogFloat_Y0(), LogFloat_A(), m_LnY0);
}

TExtended TKestrelAnalysis::PhysicalPiB() const {
    return CheckedDiv(PiBValue(), TExtended(m_Values.PhysicalFactor));
}

bool TKestrelAnalysis::HoldsResults(std::int64_t record) {
    return m_ResultsHeld && record >= 0 && static_cast<std::size_t>(record) < m_Results.size() &&
           record < std::int64_t{m_ResultsFile->FileInfo().DataRecordCount()} &&
           m_Results[static_cast<std::size_t>(record)].size() ==
               m_ResultsFile->RecordBuffer().size();
}

void TKestrelAnalysis::LoadResults(std::int64_t record) {
    if (!HoldsResults(record)) {
        m_ResultsFile->LoadRecord(record); // the file's checks and errors
        return;
    }
    const auto& held = m_Results[static_cast<std::size_t>(record)];
    std::copy(held.begin(), held.end(), m_ResultsFile->RecordBuffer().begin());
}

void TKestrelAnalysis::TakeResults(std::int64_t record) {
    if (!m_DeferResultWrites || !HoldsResults(record)) {
        LoadResults(record);
        return;
    }
    // The held copy leaves memory for the record buffer, until SaveResults puts it back.
    m_ResultsFile->RecordBuffer().swap(m_Results[static_cast<std::size_t>(record)]);
}

void TKestrelAnalysis::SaveResults(std::int64_t record) {
    const bool held = HoldsResults(record);
    auto& buffer = m_ResultsFile->RecordBuffer();
    const std::size_t stored = m_Results.size();
    const bool append = record == std::int64_t{m_ResultsFile->FileInfo().DataRecordCount()};
    if (!(m_DeferResultWrites && held))
        m_ResultsFile->SaveRecord(record);
    if (held) {
        auto& slot = m_Results[static_cast<std::size_t>(record)];
        if (m_DeferResultWrites) {
            // Taken by TakeResults (or loaded): the buffer goes back, the held record's old
            // bytes become the buffer, which the next TakeResults or LoadResults overwrites.
            buffer.swap(slot);
            m_ResultsDirty[static_cast<std::size_t>(record)] = true;
        } else {
            std::copy(buffer.begin(), buffer.end(), slot.begin());
        }
    } else if (m_ResultsHeld && append && static_cast<std::size_t>(record) == stored) {
        // An appended record (pass 1), written at once.
        if ((stored + 1) * buffer.size() * sizeof(std::int16_t) > m_ResultsMemoryLimit) {
            ForgetResults(); // a very long recording: the passes read the file
        } else {
            m_Results.push_back(buffer);
            m_ResultsDirty.push_back(false);
        }
    }
}

void TKestrelAnalysis::FlushResults() {
    m_DeferResultWrites = false;
    if (!m_ResultsHeld)
        return;
    // Highest first, so that the record buffer ends up holding the lowest record written
    // (record 0), as after a pass that wrote every record at once. Each record is swapped into
    // the buffer for the write and back out.
    auto& buffer = m_ResultsFile->RecordBuffer();
    std::size_t last = m_ResultsDirty.size();
    for (std::size_t r = m_ResultsDirty.size(); r-- > 0;) {
        if (!m_ResultsDirty[r])
            continue;
        buffer.swap(m_Results[r]);
        m_ResultsFile->SaveRecord(static_cast<std::int64_t>(r));
        buffer.swap(m_Results[r]);
        m_ResultsDirty[r] = false;
        last = r;
    }
    if (last < m_Results.size())
        std::copy(m_Results[last].begin(), m_Results[last].end(), buffer.begin());
}

void TKestrelAnalysis::ForgetResults() {
    m_Results.clear();
    m_Results.shrink_to_fit();
    m_ResultsDirty.clear();
    m_ResultsDirty.shrink_to_fit();
    m_ResultsHeld = false;
    m_DeferResultWrites = false;
}

bool TKestrelAnalysis::Analyse() {
    Errors().Clear();
    if (!Validated() && !Validate())
        return false;
    if (!ValidateFilterParameters())
        return false;
    auto& progress = OnProgress();
    struct TPass {
        double RangeStart;
        double RangeEnd;
        bool (TKestrelAnalysis::*Body)();
    };
    static constexpr TPass passes[] = {
        {0, 30, &TKestrelAnalysis::ComputeTraces},     {30, 80, &TKestrelAnalysis::DetectPiB},
        {80, 81, &TKestrelAnalysis::ComputeArtifacts}, {81, 84, &TKestrelAnalysis::SmoothSUSS},
        {84, 87, &TKestrelAnalysis::DetectMCEvents},   {87, 90, &TKestrelAnalysis::ResmoothSUSS},
        {90, 100, &TKestrelAnalysis::ComputeFinal}};
    try {
        try {
            if (auto* input = InputSignal())
                input->SetSpan(input->StartTime(), input->EndTime());
            OpenResultsFile();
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
        CloseResultsFile();
        // Work begun for a pass that never came is not kept for a later run.
        m_TemplateEvaluation = {};
    } catch (const std::exception&) {
        common::AddCurrentException(Errors());
    }
    return !Errors().HasErrors();
}

void TKestrelAnalysis::OpenResultsFile() {
    m_ResultsFile.reset();
    m_PendingResults.reset();
    m_ResultsLock.reset();
    std::error_code ec;
    if (std::filesystem::exists(OutputFileName(), ec) && !Overwrite()) {
        Errors().Add("Output file already exists.", CodeOutputExists);
        return;
    }
    std::string reason;
    auto lock = common::TFileLock::TryAcquire(OutputFileName(), reason, RunFiles());
    if (!lock) {
        Errors().Add(reason, CodeOutputUnwritable);
        return;
    }
    std::unique_ptr<common::TPendingFile> pending;
    try {
        pending = std::make_unique<common::TPendingFile>(OutputFileName(), lock.get());
    } catch (const common::ESafeFile& e) {
        Errors().Add(e.what(), CodeOutputUnwritable);
        return;
    }
    auto file = std::make_unique<edf::TEDFFile>();
    file->SetFileName(pending->TempName());
    try {
        file->CreateNew(ResultSignalCount(), true);
        pending->Reidentify(); // CreateNew made the file anew
    } catch (const common::EStreamError& e) {
        // The user knows the results by their name, not by the temporary's. The file is let go
        // quietly, so that its header's second refusal adds no second message.
        const int error = e.SystemError() != 0 ? e.SystemError() : EIO;
        Errors().Add(ResultsWriteError(*pending, common::ErrorText(error)), CodeOutputUnwritable);
        return;
    } catch (const common::ESafeFile& e) {
        Errors().Add(pending->FolderInPlace() ? std::string(e.what())
                                              : ResultsWriteError(*pending, e.what()),
                     CodeOutputUnwritable);
        return;
    }
    m_ResultsLock = std::move(lock);
    m_PendingResults = std::move(pending);
    m_ResultsFile = std::move(file);
    ForgetResults();
    m_ResultsHeld = true;
}

void TKestrelAnalysis::CloseResultsFile() {
    // Released in reverse order whatever happens: the file is closed, then the temporary file
    // is renamed over the results (success) or removed (failure), then the lock goes.
    std::unique_ptr<common::TFileLock> lock = std::move(m_ResultsLock);
    std::unique_ptr<common::TPendingFile> pending = std::move(m_PendingResults);
    std::unique_ptr<edf::TEDFFile> file = std::move(m_ResultsFile);
    ForgetResults();
    // Closing writes the final record count into the header; an error there is an error of
    // the run. A run that failed already keeps no results: its file is let go without a
    // second write, and so without a second message of the same failure.
    if (file && !Errors().HasErrors())
        file->Close();
    file.reset();
    // A cancellation that came after the last check of the passes still keeps the results
    // from replacing the file: the user asked for the run to stop.
    if (pending && Cancelled() && !Errors().HasErrors())
        Errors().Add(MsgCanceled);
    if (!pending || Errors().HasErrors())
        return;
    try {
        if (BeforeCommit())
            BeforeCommit()();
    } catch (const std::exception& e) {
        Errors().Add(e.what(), CodeOutputUnwritable);
        return;
    }
    try {
        pending->Commit();
    } catch (const common::ESafeFile& e) {
        Errors().Add(e.what(), CodeOutputUnwritable);
    }
}

bool TKestrelAnalysis::ComputeTraces() {
    return Guarded([&] {
        if (!PrepareComputation())
            return;
        if (!CreateFilters()) {
            FreeFilters();
            return;
        }
        try {
            if (WriteResultsHeader())
                (void)ComputeSUSS();
        } catch (...) {
            FreeFilters();
            throw;
        }
        FreeFilters();
    });
}

bool TKestrelAnalysis::PrepareComputation() {
    return Guarded([&] {
        auto* input = InputSignal();
        if (!input)
            throw EMicroContinuity("No input signal selected");
        if (!detail::ComputeComputationValues(SampleFrequency(), UnderSampling(),
                                              input->RangeMaximum(), input->RangeMinimum(),
                                              m_TraceScale, m_DUEGain, m_SEGain, m_Values))
            Errors().Add("The underSampled frequency should be >= 1 Hz");
    });
}

bool TKestrelAnalysis::CreateFilters() {
    return Guarded([&] {
        auto due = filters::CreateFilter(DUEFilter());
        auto* dueIIR = dynamic_cast<filters::TCustomIIRFilter*>(due.get());
        if (!dueIIR)
            throw EMicroContinuity("Invalid DUE filtername");
        dueIIR->SetIncludeFeedForward(true);
        dueIIR->SetBackpolate(0);
        dueIIR->SetSetting(1, m_Values.ComputationFrequency);
        dueIIR->SetSetting(2, m_DUEGain);
        dueIIR->SetSetting(3, Fc());
        dueIIR->SetInputType(filters::TSampleType::Float64);
        dueIIR->SetOutputType(filters::TSampleType::Float64);
        m_DUE = std::move(due);
        m_DUE->Reset();

        auto se = std::make_unique<filters::TSEFilter>();
        se->SetIncludeFeedForward(false);
        se->SetBackpolate(IIRBackpolate());
        se->SetSetting(1, m_Values.ComputationFrequency);
        se->SetSetting(2, m_SEGain);
        se->SetSetting(3, Fc());
        se->SetSetting(4, F0());
        se->SetSetting(5, B());
        se->SetInputType(filters::TSampleType::Float64);
        se->SetOutputType(filters::TSampleType::Float64);
        m_SE = std::move(se);
        m_SE->Reset();
    });
}

void TKestrelAnalysis::FreeFilters() {
    m_DUE.reset();
    m_SE.reset();
}

// What pass 1 carries from block to block: the undersampling phase, the sums and clock of the
// second in progress, the place in the results record, and the batches on their way through
// the filter threads.
//
// The blocks go through the filters in batches, the DU/E and the SE filter each on a thread of
// its own and each block by block as on one thread, while the computing thread reads the next
// batch. A batch then goes through the per-second sums up to its first block that a filter
// refused, and that filter's error follows (the DU/E filter's when both refused the same block,
// as it runs first). Three batches turn: while the filters work on one, the computing thread
// sums the one before and fills the one after, so the filters, the slowest stage, never wait
// for the sums. The batches are declared before the threads, whose destructors wait for them.
struct TKestrelAnalysis::TTraceState {
    // A batch is handed over once it holds BatchSamples thinned samples (256 KiB), so that
    // the threads meet a few hundred times per night (as the block reader's chunks do).
    static constexpr std::size_t BatchSamples = std::size_t{1} << 15;
    // The thinned samples map the input's physical range onto -32767 .. 32767.
    static constexpr double ScaledMinimum = -32767;

    struct TBatch {
        std::vector<double> X, U, S;    // thinned samples and their DU/E and SE outputs
        std::vector<std::int32_t> Ends; // end of each block in X
    };

    explicit TTraceState(const TComputationValues& values) : Clock(values) {}

    // The undersampling phase: counts 1 .. under over the input samples; the sample at which
    // it reaches under is taken.
    std::int32_t Phase = 1;
    std::int64_t Skip = 0; // samples still to drop before the stretch's first second
    double SumUS = 0;      // sums of DU/E x SE and SE^2 over the second in progress
    double SumSS = 0;
    detail::TSecondClock Clock;
    std::int64_t Second = 0; // the next second of the record buffer to write

    TBatch Batches[3];
    TBatch* Building = &Batches[0];
    TBatch* Filtering = nullptr; // with the filter threads, not yet summed
    TFilterThread DUEThread, SEThread;
    bool BatchFailed = false; // a filter or the sums of a batch raised the error
};

// What the filters made of a batch: how many of its blocks both took, and the error of the one
// that refused the earliest block.
struct TKestrelAnalysis::TFilteredBatch {
    TTraceState::TBatch* Batch = nullptr;
    std::size_t Done = 0;
    std::exception_ptr Error;
    bool Refused() const { return Batch && Done < Batch->Ends.size(); }
};

bool TKestrelAnalysis::ComputeSUSS() {
    return Guarded([&] {
        auto* input = InputSignal();
        if (!input || !m_ResultsFile || !m_DUE || !m_SE)
            throw EMicroContinuity("Computation not prepared");
        auto& progress = OnProgress();
        PrepareEncodeBands();
        auto& buffer = m_ResultsFile->RecordBuffer();
        std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
        input->Rewind();
        progress.SetMessage(MsgComputing);
        progress.SetPercent(0);
        progress.Fire();
        BeginNightIndependentWork();
        TTraceState state(m_Values);
        FilterInput(*input, state);
        if (!Cancelled() && state.Second > 0)
            SaveLastTraceRecord(state);
        if (Cancelled())
            Errors().Add(MsgCanceled);
    });
}

void TKestrelAnalysis::BeginNightIndependentWork() {
    // Their errors surface where pass 2 takes the results, as when it computes them itself.
    if (m_DecodePairs.empty() && !m_DecodePairsBuild.valid())
        m_DecodePairsBuild =
            std::async(std::launch::async, MakeDecodePairs, LogFloat_Y0(), LogFloat_A());
    const auto points = static_cast<std::size_t>(m_TemplatePoints);
    const auto bins = static_cast<std::size_t>(m_HistogramHigh - m_HistogramLow + 1);
    if (points >= 2 && points <= bins)
        m_TemplateEvaluation = std::async(std::launch::async, detail::EvaluatePiBTemplate,
                                          std::cref(m_PiBTemplate), points);
}

void TKestrelAnalysis::FilterInput(TAnalysisInput& input, TTraceState& state) {
    auto& progress = OnProgress();
    detail::TBlockReader reader(input);
    detail::TInputBlock read;
    try {
        while (!Cancelled() && reader.Next(read)) {
            progress.SetPercent(read.Percent);
            progress.Fire();
            if (read.StretchOffset) [[unlikely]]
                BeginStretch(state, *read.StretchOffset, input.SampleFrequency());
            ThinBlock(state, read.Samples, input.RangeMinimum());
            if (state.Building->X.size() >= TTraceState::BatchSamples)
                HandOverBatch(state);
        }
        // A cancellation requested during a block's progress report ends the run after
        // that block.
        FlushBatches(state);
    } catch (...) {
        // The blocks read before a failure (a read error of a later block, say) still go
        // through, so that an error of theirs comes first, as it would block by block.
        if (!state.BatchFailed)
            FlushBatches(state);
        throw;
    }
}

void TKestrelAnalysis::BeginStretch(TTraceState& state, TExtended offset, double fs) {
    // A discontinuous input: after a gap every stretch starts afresh at its own second (the
    // rule at detail::TStretchPlace). The blocks before the gap are done first; the second in
    // progress is dropped and the gap's seconds hold 0.
    FlushBatches(state);
    const std::int64_t written =
        std::int64_t{m_ResultsFile->FileInfo().DataRecordCount()} * ResultRecordSamples() +
        state.Second;
    const auto place = detail::PlaceStretch(offset, fs, written);
    for (std::int64_t second = written; second < place.FirstSecond; ++second)
        WriteTraceSecond(state, 0, 0);
    state.Skip = place.SkippedSamples;
    m_DUE->Reset();
    m_SE->Reset();
    state.Clock = detail::TSecondClock(m_Values);
    state.Phase = 1;
    state.SumUS = 0;
    state.SumSS = 0;
}

void TKestrelAnalysis::ThinBlock(TTraceState& state, std::span<const double> block,
                                 double minimum) {
    if (state.Skip > 0) [[unlikely]] {
        const auto dropped =
            static_cast<std::size_t>(std::min<std::int64_t>(state.Skip, std::ssize(block)));
        block = block.subspan(dropped);
        state.Skip -= static_cast<std::int64_t>(dropped);
    }
    // Every under-th sample of the signal: the first one taken here is at under - phase, and
    // the phase then stands where counting every sample of the block would leave it.
    const std::int32_t under = UnderSampling();
    const double q = m_Values.InputScale;
    auto& x = state.Building->X;
    for (std::size_t i = static_cast<std::size_t>(under - state.Phase); i < block.size();
         i += static_cast<std::size_t>(under))
        x.push_back((block[i] - minimum) * q + TTraceState::ScaledMinimum);
    state.Phase =
        static_cast<std::int32_t>((std::int64_t{state.Phase} - 1 + std::ssize(block)) % under) + 1;
    if (x.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
        throw EMicroContinuity("Input block too large");
    state.Building->Ends.push_back(static_cast<std::int32_t>(x.size()));
}

void TKestrelAnalysis::StartBatch(TTraceState& state) {
    auto& batch = *state.Building;
    if (batch.U.size() < batch.X.size()) {
        batch.U.resize(batch.X.size());
        batch.S.resize(batch.X.size());
    }
    state.DUEThread.Start(*m_DUE, batch.X, batch.U, batch.Ends);
    state.SEThread.Start(*m_SE, batch.X, batch.S, batch.Ends);
    state.Filtering = state.Building;
    // The next batch in turn was summed (and emptied) before this one was filled.
    const auto next =
        static_cast<std::size_t>(state.Building - state.Batches + 1) % std::size(state.Batches);
    state.Building = &state.Batches[next];
}

TKestrelAnalysis::TFilteredBatch TKestrelAnalysis::WaitForFilters(TTraceState& state) {
    TFilteredBatch filtered;
    if (!state.Filtering)
        return filtered;
    filtered.Batch = std::exchange(state.Filtering, nullptr);
    std::exception_ptr seError, dueError;
    const std::size_t dueDone = state.DUEThread.Wait(dueError);
    const std::size_t seDone = state.SEThread.Wait(seError);
    filtered.Done = std::min(seDone, dueDone);
    filtered.Error = dueDone <= seDone ? dueError : seError;
    return filtered;
}

void TKestrelAnalysis::SumFiltered(TTraceState& state, const TFilteredBatch& filtered) {
    if (!filtered.Batch)
        return;
    auto& batch = *filtered.Batch;
    const std::int32_t count = filtered.Done == 0 ? 0 : batch.Ends[filtered.Done - 1];
    const bool refused = filtered.Refused();
    batch.Ends.clear();
    batch.X.clear();
    state.BatchFailed = true;
    SumSeconds(state, batch.U, batch.S, count);
    if (refused)
        std::rethrow_exception(filtered.Error);
    state.BatchFailed = false;
}

void TKestrelAnalysis::HandOverBatch(TTraceState& state) {
    const auto filtered = WaitForFilters(state);
    // After a refusal the run ends with its error: no further batch goes to the filters.
    if (!filtered.Refused())
        StartBatch(state);
    SumFiltered(state, filtered);
}

void TKestrelAnalysis::FinishBatch(TTraceState& state) {
    SumFiltered(state, WaitForFilters(state));
}

void TKestrelAnalysis::FlushBatches(TTraceState& state) {
    FinishBatch(state);
    if (!state.Building->Ends.empty()) {
        StartBatch(state);
        FinishBatch(state);
    }
}

void TKestrelAnalysis::SumSeconds(TTraceState& state, const std::vector<double>& u,
                                  const std::vector<double>& s, std::int32_t count) {
    const double kU = m_Values.SUFactor, kS = m_Values.SSFactor;
    const bool normalise = m_Values.Remainder > 0;
    for (std::int32_t i = 0; i < count; ++i) {
        const double ui = u[static_cast<std::size_t>(i)];
        const double si = s[static_cast<std::size_t>(i)];
        state.SumUS += ui * si;
        state.SumSS += si * si;
        if (!state.Clock.Tick())
            continue;
        if (normalise) {
            state.SumUS = CheckedDiv(state.SumUS, state.Clock.Divisor());
            state.SumSS = CheckedDiv(state.SumSS, state.Clock.Divisor());
        }
        const double su = common::CheckFinite(state.SumUS * kU, "SU");
        const double ss = common::CheckFinite(state.SumSS * kS, "SS");
        WriteTraceSecond(state, Encode(su), Encode(ss));
        state.SumUS = 0;
        state.SumSS = 0;
    }
}

void TKestrelAnalysis::WriteTraceSecond(TTraceState& state, std::int16_t su, std::int16_t ss) {
    auto& buffer = m_ResultsFile->RecordBuffer();
    Sample(buffer, SigSU, state.Second) = su;
    Sample(buffer, SigSS, state.Second) = ss;
    if (++state.Second == ResultRecordSamples()) {
        SaveResults(m_ResultsFile->FileInfo().DataRecordCount());
        state.Second = 0;
    }
}

void TKestrelAnalysis::SaveLastTraceRecord(TTraceState& state) {
    // The seconds after the end of the input hold 0.
    auto& buffer = m_ResultsFile->RecordBuffer();
    for (std::int64_t i = state.Second; i < ResultRecordSamples(); ++i) {
        Sample(buffer, SigSU, i) = 0;
        Sample(buffer, SigSS, i) = 0;
    }
    SaveResults(m_ResultsFile->FileInfo().DataRecordCount());
}

bool TKestrelAnalysis::DetectPiB() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        PrepareDecodeTable();
        auto& progress = OnProgress();
        const double passEnd = progress.RangeEnd();
        // The counting reports over the first part of the pass's range, the correlation over
        // the rest.
        progress.SetRangeEnd(progress.RangeStart() +
                             (passEnd - progress.RangeStart()) / PiBCountingRangeParts);
        progress.SetMessage(MsgDetectingPiB);
        progress.SetPercent(0);
        progress.Fire();
        const std::size_t bins = static_cast<std::size_t>(m_HistogramHigh - m_HistogramLow + 1);
        const std::size_t points = static_cast<std::size_t>(m_TemplatePoints);
        if (points < 2 || points > bins)
            throw EMicroContinuity("Invalid piB template size");
        // The template does not depend on the night: it is evaluated on a thread of its own
        // (from pass 1 on, or else while the histogram is counted), and its errors come after
        // those of the counting.
        auto evaluation = m_TemplateEvaluation.valid()
                              ? std::move(m_TemplateEvaluation)
                              : std::async(std::launch::async, detail::EvaluatePiBTemplate,
                                           std::cref(m_PiBTemplate), points);
        std::vector<std::int32_t> histogram(bins, 0);
        if (!CountPiBHistogram(histogram)) {
            Errors().Add(MsgCanceled);
            return;
        }
        SetPiBCode(0);
        const std::int64_t k = detail::PiBSmoothingHalfWidth(m_HistogramSmoothing, LogFloat_A());
        const auto smoothed = detail::SmoothPiBHistogram(histogram, k);
        std::vector<double> templ = evaluation.get();
        const std::size_t peak = detail::CentrePiBTemplate(templ);

        progress.SetRangeStart(progress.RangeEnd());
        progress.SetRangeEnd(passEnd);
        progress.SetPercent(0);
        progress.Fire();
        const auto correlation = detail::CorrelatePiBTemplate(smoothed, templ, peak);
        ReportShiftProgress(bins - points);
        if (const std::int64_t pos = detail::PiBPeakBin(correlation); pos >= 0)
            SetPiBCode(m_HistogramLow + static_cast<std::int32_t>(pos));
        if (OnHistogram())
            ReportHistogram(histogram, smoothed, correlation, k);
    });
}

bool TKestrelAnalysis::CountPiBHistogram(std::vector<std::int32_t>& histogram) {
    auto& progress = OnProgress();
    auto& buffer = m_ResultsFile->RecordBuffer();
    const std::int64_t n = m_ResultsFile->FileInfo().DataRecordCount();
    const TExtended y0 = LogFloat_Y0();
    for (std::int64_t r = 0;; ++r) {
        progress.SetPercent(
            n > 0 ? static_cast<double>(RoundHalfAway(TExtended(r) / TExtended(n) * 100)) : 0);
        progress.Fire();
        LoadResults(r);
        for (std::int64_t j = 0; j < ResultRecordSamples(); ++j) {
            const TExtended su = Decode(buffer, SigSU, j);
            const TExtended ss = Decode(buffer, SigSS, j);
            // Seconds without signal (both codes 0) stay out.
            if (!(std::fabs(su) >= y0 || std::fabs(ss) >= y0))
                continue;
            const auto code = static_cast<std::int16_t>(Encode(ss - su));
            if (code >= m_HistogramLow && code <= m_HistogramHigh && code != 0) {
                auto& bin = histogram[static_cast<std::size_t>(code - m_HistogramLow)];
                if (bin < std::numeric_limits<std::int32_t>::max())
                    ++bin;
            }
        }
        if (Cancelled() || r + 1 >= n)
            break;
    }
    return !Cancelled();
}

void TKestrelAnalysis::ReportShiftProgress(std::size_t steps) {
    // The progress of every shift, in order, once all are computed.
    auto& progress = OnProgress();
    for (std::size_t m = 0; m <= steps; ++m) {
        progress.SetPercent(static_cast<double>(
            RoundHalfAway(steps > 0 ? TExtended(m) / TExtended(steps) * 100 : 100)));
        progress.Fire();
    }
}

void TKestrelAnalysis::ReportHistogram(const std::vector<std::int32_t>& histogram,
                                       const std::vector<std::int32_t>& smoothed,
                                       const std::vector<double>& correlation, std::int64_t k) {
    THistogramInfo info;
    info.B = B();
    info.F0 = F0();
    info.Fc = Fc();
    if (auto* input = InputSignal()) {
        info.FileName = input->SourceFileName();
        info.SignalLabel = input->Label();
    }
    info.UnderSampling = UnderSampling();
    info.PiB = PiBCode();
    info.SmootherRate = SmootherRate();
    info.Histogram = histogram;
    info.Correlation = correlation;
    info.HistogramLow = m_HistogramLow;
    info.SmoothedHistogram.resize(smoothed.size());
    for (std::size_t i = 0; i < smoothed.size(); ++i)
        info.SmoothedHistogram[i] =
            static_cast<double>(smoothed[i]) / static_cast<double>(2 * k + 1);
    OnHistogram()(this, info);
}

bool TKestrelAnalysis::RunResultsPass(const char* message,
                                      bool (TKestrelAnalysis::*defineSignals)(), TPassMode mode) {
    return Guarded([&] {
        auto& progress = OnProgress();
        progress.SetMessage(message);
        progress.SetPercent(0);
        progress.Fire();
        if ((this->*defineSignals)())
            (void)ExecutePass(mode);
    });
}

bool TKestrelAnalysis::ComputeArtifacts() {
    return RunResultsPass(MsgArtifacts, &TKestrelAnalysis::DefineArtifactSignals,
                          TPassMode::pmArtifacts);
}

bool TKestrelAnalysis::SmoothSUSS() {
    return RunResultsPass(MsgSmoothing, &TKestrelAnalysis::DefineSmoothedSignals,
                          TPassMode::pmSmoothing);
}

bool TKestrelAnalysis::DetectMCEvents() {
    return RunResultsPass(MsgMCEvents, &TKestrelAnalysis::DefineGainSignals, TPassMode::pmMCEvents);
}

bool TKestrelAnalysis::ResmoothSUSS() {
    return RunResultsPass(MsgResmoothing, &TKestrelAnalysis::DefineSmoothedSignals,
                          TPassMode::pmSmoothing);
}

bool TKestrelAnalysis::ComputeFinal() {
    return Guarded([&] {
        auto& progress = OnProgress();
        progress.SetMessage(MsgFinal);
        if (!DefineSmoothedSignals())
            return;
        const double s0 = progress.RangeStart(), e0 = progress.RangeEnd();
        for (int k = 0; k < 3; ++k) {
            progress.SetRangeStart(s0 + k * (e0 - s0) / 3);
            progress.SetRangeEnd(s0 + (k + 1) * (e0 - s0) / 3);
            progress.SetPercent(0);
            progress.Fire();
            if (!ExecutePass(TPassMode::pmFinal))
                return;
        }
    });
}

void TKestrelAnalysis::ComputePassValues() {
    const TExtended rate = SmootherRate();
    m_JumpWindow = RoundHalfAway(CheckedDiv(1.0L, rate)) + 1;
    m_RestartMargin = m_JumpWindow / 20 + 1;
    m_JumpThreshold = m_MCJumpFactor * 100 * m_MCgain;
    m_EventThreshold = RoundHalfAway(TExtended(m_MCEventFactor) * rate * 100 * m_MCgain);
}

void TKestrelAnalysis::InitDelayLines() {
    const std::size_t length = static_cast<std::size_t>(m_MCEventSamples) + 1;
    m_LUPlus.assign(length, 0);
    m_LUMinus.assign(length, 0);
    m_LSPlus.assign(length, PiBValue());
    m_LSMinus.assign(length, PiBValue());
}

bool TKestrelAnalysis::ExecutePass(TPassMode mode) {
    if (!ValidateThresholds())
        return false;
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        PrepareDecodeTable();
        ComputePassValues();
        auto& progress = OnProgress();
        auto& buffer = m_ResultsFile->RecordBuffer();
        const std::int64_t records = m_ResultsFile->FileInfo().DataRecordCount();
        const std::int64_t samples = ResultRecordSamples();
        m_TotalSamples = records * samples;

        // The records go to the file at the end of the pass; a failed pass leaves the
        // records it saved unwritten, and the run is a failure whose file is discarded.
        m_DeferResultWrites = true;
        struct TEndDeferral {
            bool& Defer;
            ~TEndDeferral() { Defer = false; }
        } endDeferral{m_DeferResultWrites};
        InitDelayLines();
        for (std::int64_t r = 0; r < records; ++r) {
            progress.SetPercent(
                static_cast<double>(RoundHalfAway(TExtended(r) / TExtended(records) * 50)));
            progress.Fire();
            TakeResults(r);
            ForwardStep(mode, buffer, r);
            SaveResults(r);
        }

        InitDelayLines();
        for (std::int64_t r = records - 1; r >= 0; --r) {
            progress.SetPercent(static_cast<double>(
                100 - RoundHalfAway(TExtended(r + 1) / TExtended(records) * 50)));
            progress.Fire();
            TakeResults(r);
            BackwardStep(mode, buffer, r);
            SaveResults(r);
        }
        FlushResults();
    });
}

// ---- the sweeps over the results records ----
//
// Every pass after the piB detection steps each second of a record in a tight loop. The values
// a step reads (the codec tables, the piB, the thresholds and one pointer per signal of the
// record) and the state it carries to the next second (the smoother's values, the jump
// candidate) live in locals of the record's loop: TSweep, TSignals and TSmootherState. Read
// through `this` they would be reloaded after every store into the record, since the compiler
// cannot tell the record's bytes from the members, and the 80-bit smoother values stall when
// loaded right after their store. The members take the state back at the end of each record;
// a jump restart, which moves across records, works on the same locals.

namespace {
// Us and Ss after one smoother step from SU and SS (both reset first when reset is set).
inline void SmoothValues(TExtended& us, TExtended& ss, bool reset, bool reject, TExtended su,
                         TExtended ssIn, TExtended rate, TExtended piB) {
    if (reset) {
        us = 0;
        ss = piB;
    }
    if (reject) {
        us = (1 - rate) * us;
        ss = (1 - rate) * ss;
    } else {
        const TExtended suc = su > -piB ? su : -piB;
        us = std::max<TExtended>(us + rate * (suc - us), 0);
        ss = ss + rate * (ssIn - ss);
    }
    if (ss < piB)
        ss = piB;
}

// The exact pair of v, a value the sweeps carry as a pair: a decoded code or the piB.
detail::TExtendedPair Split(TExtended v) {
    const std::optional<detail::TExtendedPair> pair = detail::SplitExtended(v);
    if (!pair)
        throw EMicroContinuity("Smoother value outside the double range");
    return *pair;
}

// CheckedDiv(a, b), inline, for doubles and extended values: the rare cases (and their
// exceptions) are left to CheckedDiv.
template <typename T> inline T Quotient(T a, T b) {
    if (b != 0) {
        const T q = a / b;
        if (std::isfinite(q))
            return q;
    }
    return CheckedDiv(a, b);
}
} // namespace

// The smoother of one sweep: Us and Ss, the direction's own smoothed SU and SS of the last
// second stepped, decoded (index 0 of its delay lines), and the jump candidate.
struct TKestrelAnalysis::TSmootherState {
    TExtended Us;
    TExtended Ss;
    detail::TExtendedPair OwnU;
    detail::TExtendedPair OwnS;
    TMCJump Jump;
};

// The smoothed values a step combines: the direction's own of the second stepped before, and
// the other direction's of the second stepped.
struct TKestrelAnalysis::TSmoothedLevels {
    TExtended OwnU;
    TExtended OwnS;
    TExtended OtherU;
    TExtended OtherS;
};

// What the steps of a pass read, fixed during the pass.
struct TKestrelAnalysis::TSweep {
    const detail::TExtendedPair* Decoded; // the value of code c at c + LogFloatDecodeOffset
    const detail::TLogFloatEncoder* Encoder;
    double Rate; // SmootherRate, exact in extended precision
    detail::TExtendedPair PiB;
    double MCgain;
    std::int64_t EventThreshold;
    std::int64_t JumpWindow;
    double JumpThreshold;
    std::int64_t Samples; // per record
    std::int64_t Total;   // samples of all records

    const detail::TExtendedPair& Pair(std::int16_t code) const {
        return Decoded[code + detail::LogFloatDecodeOffset];
    }
    TExtended Value(std::int16_t code) const { return Pair(code).Value(); }
    std::int16_t Code(TExtended value) const {
        return static_cast<std::int16_t>(Encoder->Encode(value));
    }
    std::int16_t Code(double value) const {
        return static_cast<std::int16_t>(Encoder->Encode(value));
    }
    bool Rejected(const TSignals& sig, std::int64_t pos) const {
        return sig[SigHF][pos] > 0 || sig[SigLF][pos] > 0 || sig[SigMissing][pos] > 0 ||
               std::abs(static_cast<std::int64_t>(sig[SigGainEvent][pos])) > EventThreshold;
    }
    [[gnu::always_inline]] bool JumpEnds(TMCJump& jump, double gainJump, bool first,
                                         std::int64_t now, bool forward) const;
    template <bool forward>
    [[gnu::always_inline]] TSmoothedLevels SmoothOwnAt(TSmootherState& s, const TSignals& sig,
                                                       std::int64_t pos, bool reject,
                                                       bool first) const;
    [[gnu::always_inline]] void SmoothForwardAt(TSmootherState& s, const TSignals& sig,
                                                std::int64_t pos, bool reject, bool first) const;
    [[gnu::always_inline]] void SmoothBackwardAt(TSmootherState& s, const TSignals& sig,
                                                 std::int64_t pos, bool reject, bool first) const;
};

TKestrelAnalysis::TSweep TKestrelAnalysis::MakeSweep() const {
    if (m_DecodePairs.empty())
        throw EMicroContinuity("The log-float constants give values outside the double range");
    if (!m_Encoder.Prepared())
        throw EMicroContinuity("Log-float tables not prepared");
    return {.Decoded = m_DecodePairs.data(),
            .Encoder = &m_Encoder,
            .Rate = SmootherRate(),
            .PiB = Split(PiBValue()),
            .MCgain = m_MCgain,
            .EventThreshold = m_EventThreshold,
            .JumpWindow = m_JumpWindow,
            .JumpThreshold = m_JumpThreshold,
            .Samples = ResultRecordSamples(),
            .Total = m_TotalSamples};
}

TKestrelAnalysis::TSignals TKestrelAnalysis::Signals(TBuffer& buffer) const {
    TSignals sig{};
    for (std::size_t s = 0; s < sig.size(); ++s)
        sig[s] = &Sample(buffer, static_cast<int>(s), 0);
    return sig;
}

void TKestrelAnalysis::ForwardStep(TPassMode mode, TBuffer& buffer, std::int64_t record) {
    const TSweep sweep = MakeSweep();
    switch (mode) {
    case TPassMode::pmArtifacts:
        ArtifactRecord<true>(sweep, buffer, record);
        break;
    case TPassMode::pmSmoothing:
    case TPassMode::pmFinal:
        SmoothRecord<true>(sweep, buffer, record, mode == TPassMode::pmFinal);
        break;
    case TPassMode::pmMCEvents:
        MCEventRecord<true>(sweep, buffer);
        break;
    }
}

void TKestrelAnalysis::BackwardStep(TPassMode mode, TBuffer& buffer, std::int64_t record) {
    const TSweep sweep = MakeSweep();
    switch (mode) {
    case TPassMode::pmArtifacts:
        ArtifactRecord<false>(sweep, buffer, record);
        break;
    case TPassMode::pmSmoothing:
    case TPassMode::pmFinal:
        SmoothRecord<false>(sweep, buffer, record, mode == TPassMode::pmFinal);
        break;
    case TPassMode::pmMCEvents:
        MCEventRecord<false>(sweep, buffer);
        break;
    }
}

namespace {
// The arithmetic of the pass steps, inline: each gives exactly what the common helper it stands
// for gives, and leaves the rare cases (and their exceptions) to that helper.

// RoundHalfAway(x) for x within +-32767, as a 16-bit code.
inline std::int16_t RoundedHalfAway(TExtended x) {
    if (std::isnan(x))
        return static_cast<std::int16_t>(common::RoundHalfAway(x));
    return static_cast<std::int16_t>(static_cast<std::int64_t>(x >= 0 ? x + 0.5L : x - 0.5L));
}

// The two roundings below add their comparisons as numbers: the fraction of a Gain is as good
// as random, and branches on it would be mispredicted half the time.

// RoundHalfAway(x) for a double x within +-32767, as a 16-bit code: the truncation and the
// remainder are exact for such an x, and no extended-precision conversion is needed.
inline std::int16_t RoundedHalfAway(double x) {
    if (std::isnan(x))
        return static_cast<std::int16_t>(common::RoundHalfAway(x));
    const auto whole = static_cast<std::int32_t>(x); // toward zero
    const double rest = x - whole;
    return static_cast<std::int16_t>(whole + static_cast<std::int32_t>(rest >= 0.5) -
                                     static_cast<std::int32_t>(rest <= -0.5));
}

// common::detail::RoundHalfEven(x) for a finite x within +-32767, as a 16-bit code. For such an
// x every step below is exact in double, so the comparisons fall as in extended precision: the
// truncation toward zero less one for a negative fraction is floor(x), and a tie goes to the
// even one of floor(x) and floor(x) + 1.
inline std::int16_t RoundedHalfEven(double x) {
    const auto whole = static_cast<std::int32_t>(x);
    const std::int32_t lower = whole - static_cast<std::int32_t>(x < whole);
    const double diff = x - lower;
    const bool up = diff > 0.5 || (diff == 0.5 && lower % 2 != 0);
    return static_cast<std::int16_t>(lower + static_cast<std::int32_t>(up));
}
} // namespace

namespace {
// The artefact counters and what their step reads, as locals of a sweep (ArtifactStep).
struct TArtifactCounters {
    std::int32_t HF;
    std::int32_t LF;
    std::int32_t Missing;
};
struct TArtifactThresholds {
    TExtended PiB;
    std::int32_t Plus;
    std::int32_t Minus;
    std::int32_t Zero;
    std::int32_t Spread;
};

inline void StepArtifacts(TArtifactCounters& c, const TArtifactThresholds& t, bool first,
                          TExtended ss, TExtended su) {
    if (first)
        c = {0, 0, 0};
    const TExtended piB = t.PiB;
    const TExtended d = Clamp<TExtended>(Quotient(ss - su - piB, piB), -1000, 1000);
    if (d >= t.Plus)
        c.HF += static_cast<std::int32_t>(RoundHalfAway(CheckedDiv(d, TExtended(t.Plus))));
    else
        c.HF -= 1;
    c.HF = Clamp(c.HF, 0, t.Spread);
    if (d <= t.Minus)
        c.LF += static_cast<std::int32_t>(RoundHalfAway(CheckedDiv(d, TExtended(t.Minus))));
    else
        c.LF -= 1;
    c.LF = Clamp(c.LF, 0, t.Spread);
    if (ss <= Quotient(piB, TExtended(t.Zero)))
        c.Missing += 1;
    else
        c.Missing -= 1;
    c.Missing = Clamp(c.Missing, 0, t.Spread);
}
} // namespace

void TKestrelAnalysis::ArtifactStep(bool first, TExtended ss, TExtended su) {
    TArtifactCounters counters{m_HF, m_LF, m_Missing};
    StepArtifacts(counters, {PiBValue(), XPiBPlus(), XPiBMinus(), XPiBZero(), m_ArtifactSpread},
                  first, ss, su);
    m_HF = counters.HF;
    m_LF = counters.LF;
    m_Missing = counters.Missing;
}

template <bool forward>
void TKestrelAnalysis::ArtifactRecord(const TSweep& sweep, TBuffer& buffer, std::int64_t record) {
    const TSignals sig = Signals(buffer);
    const std::int64_t samples = sweep.Samples;
    // The record's position of the direction's first second (outside it for later records).
    const std::int64_t first = (forward ? 0 : sweep.Total - 1) - record * samples;
    const TArtifactThresholds thresholds{PiBValue(), XPiBPlus(), XPiBMinus(), XPiBZero(),
                                         m_ArtifactSpread};
    TArtifactCounters counters{m_HF, m_LF, m_Missing};
    for (std::int64_t i = 0; i < samples; ++i) {
        const std::int64_t j = forward ? i : samples - 1 - i;
        StepArtifacts(counters, thresholds, j == first, sweep.Value(sig[SigSS][j]),
                      sweep.Value(sig[SigSU][j]));
        // Forward the counters are written, backward added to the forward ones.
        const auto add = [&](int signal, std::int32_t count) {
            sig[signal][j] = static_cast<std::int16_t>(forward ? count : sig[signal][j] + count);
        };
        add(SigHF, counters.HF);
        add(SigLF, counters.LF);
        add(SigMissing, counters.Missing);
    }
    m_HF = counters.HF;
    m_LF = counters.LF;
    m_Missing = counters.Missing;
    if (forward) {
        // The signals of the later passes start from zero.
        for (const int s : {SigSUPlus, SigSUMinus, SigSSPlus, SigSSMinus, SigSSP, SigSS0, SigGain,
                            SigGainJump, SigGainEvent})
            std::fill_n(sig[s], samples, std::int16_t{0});
    }
}

std::pair<TExtended, TExtended> TKestrelAnalysis::SmoothStep(bool reset, bool reject, TExtended su,
                                                             TExtended ss) {
    SmoothValues(m_Us, m_Ss, reset, reject, su, ss, SmootherRate(), PiBValue());
    return {m_Us, m_Ss};
}

inline bool TKestrelAnalysis::TSweep::JumpEnds(TMCJump& jump, double gainJump, bool first,
                                               std::int64_t now, bool forward) const {
    if (first)
        jump = {true, JumpThreshold, static_cast<std::int32_t>(now)};
    if (std::fabs(gainJump) >= std::fabs(jump.Size))
        jump = {false, gainJump, static_cast<std::int32_t>(now)};
    if (jump.Idle)
        return false;
    const std::int64_t distance = forward ? now - jump.Position : jump.Position - now;
    return distance >= JumpWindow || Quotient(gainJump, jump.Size) < 0;
}

TKestrelAnalysis::TSmootherState TKestrelAnalysis::LoadSmoother(bool forward) const {
    return {m_Us, m_Ss, Split((forward ? m_LUPlus : m_LUMinus)[0]),
            Split((forward ? m_LSPlus : m_LSMinus)[0]), m_MCJump};
}

void TKestrelAnalysis::StoreSmoother(const TSmootherState& state, bool forward) {
    m_Us = state.Us;
    m_Ss = state.Ss;
    (forward ? m_LUPlus : m_LUMinus)[0] = state.OwnU.Value();
    (forward ? m_LSPlus : m_LSMinus)[0] = state.OwnS.Value();
    m_MCJump = state.Jump;
}

// The smoothing of every second of the loaded record `record`, in the sweep's direction: with
// jumps (the final pass) the jump candidate is followed first, and when it ends at a second the
// step there becomes a jump restart. The first second of the direction resets the smoother.
template <bool forward>
void TKestrelAnalysis::SmoothRecord(const TSweep& sweep, TBuffer& buffer, std::int64_t record,
                                    bool jumps) {
    TSmootherState state = LoadSmoother(forward);
    TSignals sig = Signals(buffer);
    const std::int64_t samples = sweep.Samples;
    const std::int64_t start = record * samples;
    const std::int64_t first = forward ? 0 : sweep.Total - 1;
    for (std::int64_t i = 0; i < samples; ++i) {
        const std::int64_t pos = forward ? i : samples - 1 - i;
        const std::int64_t now = start + pos;
        if (jumps &&
            sweep.JumpEnds(state.Jump, sig[SigGainJump][pos], now == first, now, forward)) {
            RestartAfterJump(sweep, state, buffer, record, now, forward);
            sig = Signals(buffer); // the restart moved the record's contents
        } else if (forward) {
            sweep.SmoothForwardAt(state, sig, pos, sweep.Rejected(sig, pos), now == first);
        } else {
            sweep.SmoothBackwardAt(state, sig, pos, sweep.Rejected(sig, pos), now == first);
        }
    }
    StoreSmoother(state, forward);
}

// The jump restart. Once the pending candidate ends at `now` (JumpEnds), the smoother has
// carried the level from before the jump across it and lags behind. So the stretch from the
// candidate up to `now` is smoothed again: starting from the opposite direction's smoothed SU
// and SS a restart margin beyond the candidate (which lie past the jump), with the first
// RestartMargin seconds of the stretch rejected. Forward the stretch begins at the candidate,
// backward at the second before it in time. The stretch may begin in an earlier record of the
// pass: the records are taken and saved on the way, and at the end `record`, which holds
// `now`, is the loaded record again.
void TKestrelAnalysis::RestartAfterJump(const TSweep& sweep, TSmootherState& state, TBuffer& buffer,
                                        std::int64_t record, std::int64_t now, bool forward) {
    const std::int64_t samples = sweep.Samples;
    const std::int64_t jumpAt = state.Jump.Position;
    const std::int64_t step = forward ? 1 : -1;
    SaveResults(record);
    const std::int64_t seed = forward ? std::min(jumpAt + m_RestartMargin, sweep.Total - 1)
                                      : std::max<std::int64_t>(0, jumpAt - m_RestartMargin);
    LoadResults(seed / samples);
    TSignals sig = Signals(buffer);
    const detail::TExtendedPair& seedU =
        sweep.Pair(sig[forward ? SigSUMinus : SigSUPlus][seed % samples]);
    const detail::TExtendedPair& seedS =
        sweep.Pair(sig[forward ? SigSSMinus : SigSSPlus][seed % samples]);
    state.Us = seedU.Value();
    state.Ss = seedS.Value();
    if (!forward) {
        // Backward, the seed also stands for the backward values of the second after the
        // stretch, which SSP, SS0 and Gain of its first second combine with.
        state.OwnU = seedU;
        state.OwnS = seedS;
    }
    state.Jump = {true, sweep.JumpThreshold, static_cast<std::int32_t>(now)};

    std::int64_t second = forward ? std::min(jumpAt, now) : std::max(now, jumpAt - 1);
    std::int64_t forcedRejects = std::min(forward ? now - second : second - now, m_RestartMargin);
    std::int64_t rec = second / samples;
    std::int64_t pos = second % samples;
    TakeResults(rec);
    sig = Signals(buffer);
    for (;; second += step, pos += step) {
        if (pos == samples || pos < 0) {
            SaveResults(rec);
            rec += step;
            TakeResults(rec);
            sig = Signals(buffer);
            pos = forward ? 0 : samples - 1;
        }
        bool reject = sweep.Rejected(sig, pos);
        if (forcedRejects > 0) {
            reject = true;
            --forcedRejects;
        }
        if (forward)
            sweep.SmoothForwardAt(state, sig, pos, reject, false);
        else
            sweep.SmoothBackwardAt(state, sig, pos, reject, false);
        if (second == now)
            break;
    }
}

// The smoothing step both directions share: Us and Ss from SU and SS at pos, written as the
// direction's own smoothed signals (SU+ and SS+ forward, SU- and SS- backward); answers the
// direction's own values of the second stepped before and the other direction's at pos.
template <bool forward>
inline TKestrelAnalysis::TSmoothedLevels
TKestrelAnalysis::TSweep::SmoothOwnAt(TSmootherState& s, const TSignals& sig, std::int64_t pos,
                                      bool reject, bool first) const {
    SmoothValues(s.Us, s.Ss, first, reject, Value(sig[SigSU][pos]), Value(sig[SigSS][pos]), Rate,
                 PiB.Value());
    const std::int16_t u = Code(s.Us);
    const std::int16_t v = Code(s.Ss);
    sig[forward ? SigSUPlus : SigSUMinus][pos] = u;
    sig[forward ? SigSSPlus : SigSSMinus][pos] = v;
    const TSmoothedLevels levels{s.OwnU.Value(), s.OwnS.Value(),
                                 Value(sig[forward ? SigSUMinus : SigSUPlus][pos]),
                                 Value(sig[forward ? SigSSMinus : SigSSPlus][pos])};
    s.OwnU = Pair(u);
    s.OwnS = Pair(v);
    return levels;
}

// One smoothing step forward at pos, then GainJump from the forward values of the second
// before and the backward values of this one.
inline void TKestrelAnalysis::TSweep::SmoothForwardAt(TSmootherState& s, const TSignals& sig,
                                                      std::int64_t pos, bool reject,
                                                      bool first) const {
    const TSmoothedLevels m = SmoothOwnAt<true>(s, sig, pos, reject, first);
    const double levels = static_cast<double>(m.OwnS + m.OtherS);
    const double jump = levels > 0 ? static_cast<double>((m.OtherU - m.OwnU) / levels) : 0.0;
    double gainJump = MCgain * 100 * jump;
    if (std::fabs(gainJump) > 32767)
        gainJump = gainJump < 0 ? -32767 : 32767;
    sig[SigGainJump][pos] = RoundedHalfEven(gainJump);
}

// One smoothing step backward at pos, then SSP, SS0 and Gain from the forward values of this
// second and the backward values of the second after.
inline void TKestrelAnalysis::TSweep::SmoothBackwardAt(TSmootherState& s, const TSignals& sig,
                                                       std::int64_t pos, bool reject,
                                                       bool first) const {
    const TSmoothedLevels m = SmoothOwnAt<false>(s, sig, pos, reject, first);
    const double levels = static_cast<double>(m.OtherS + m.OwnS);
    const double gain = levels > 0 ? static_cast<double>((m.OwnU + m.OtherU) / levels) : 0.0;
    sig[SigSSP][pos] = Code(levels / 2);
    sig[SigSS0][pos] = Code((1 - gain) * levels / 2);
    sig[SigGain][pos] = RoundedHalfAway(Clamp(100 * MCgain * gain, -32767.0, 32767.0));
}

// The MC events of every second of the loaded record, in the sweep's direction. The delay lines
// hold the smoothed signals (decoded) of the latest seconds before the record in the sweep's
// order, index 0 the latest; the values MCEventSamples seconds back that lie within the record
// are decoded from it. GainJump and GainEvent serve as scratch space between the two halves: the
// forward half parks there (encoded) the SU difference and the SS mean of `lag` seconds earlier;
// the backward half adds those of `lag` seconds later, writes GainEvent and clears GainJump.
template <bool forward> void TKestrelAnalysis::MCEventRecord(const TSweep& sweep, TBuffer& buffer) {
    const TSignals sig = Signals(buffer);
    const std::int64_t samples = sweep.Samples;
    const std::int64_t lag = m_MCEventSamples;
    // The value of signal `lag` seconds before pos in the sweep's order.
    const auto back = [&](int signal, const common::TDynExtendedArray& line, std::int64_t pos) {
        const std::int64_t from = forward ? pos - lag : pos + lag;
        if (from >= 0 && from < samples)
            return sweep.Value(sig[signal][from]);
        return line[static_cast<std::size_t>(forward ? -from - 1 : from - samples)];
    };
    for (std::int64_t i = 0; i < samples; ++i) {
        const std::int64_t j = forward ? i : samples - 1 - i;
        const TExtended uPlus = back(SigSUPlus, m_LUPlus, j);
        const TExtended uMinus = back(SigSUMinus, m_LUMinus, j);
        const TExtended sPlus = back(SigSSPlus, m_LSPlus, j);
        const TExtended sMinus = back(SigSSMinus, m_LSMinus, j);
        if (forward) {
            sig[SigGainJump][j] = sweep.Code((uMinus - uPlus) / 2);
            sig[SigGainEvent][j] = sweep.Code((sMinus + sPlus) / 2);
        } else {
            const TExtended suChange = sweep.Value(sig[SigGainJump][j]) + (uPlus - uMinus) / 2;
            const TExtended ssLevel = sweep.Value(sig[SigGainEvent][j]) + (sPlus + sMinus) / 2;
            const TExtended event = Clamp<TExtended>(
                100 * TExtended(sweep.MCgain) * Quotient(suChange, ssLevel), -32767, 32767);
            sig[SigGainJump][j] = 0;
            sig[SigGainEvent][j] = RoundedHalfAway(event);
        }
    }
    // The delay lines move on by the record: index k takes the second k before the record's
    // end in the sweep's order, from the record or, for a record shorter than the lines, from
    // the lines themselves (read before they are overwritten, the highest index first).
    const auto roll = [&](int signal, common::TDynExtendedArray& line) {
        for (std::int64_t k = lag; k >= 0; --k) {
            const std::int64_t from = forward ? samples - 1 - k : k;
            line[static_cast<std::size_t>(k)] = from >= 0 && from < samples
                                                    ? sweep.Value(sig[signal][from])
                                                    : line[static_cast<std::size_t>(k - samples)];
        }
    };
    roll(SigSUPlus, m_LUPlus);
    roll(SigSUMinus, m_LUMinus);
    roll(SigSSPlus, m_LSPlus);
    roll(SigSSMinus, m_LSMinus);
}

// ---- results file header ----

std::string TKestrelAnalysis::CommonTransducerText() const {
    return common::Format(results::TransducerFormat,
                          {m_Values.ComputationFrequency, Fc(), F0(), B()});
}

std::string TKestrelAnalysis::SmootherRateSuffix() const {
    // This one number follows the user's decimal separator; every other header number is
    // written with ".".
    return results::WithSmootherRateSeparator(
        common::Format(results::SmootherRateFormat, {SmootherRate()}),
        common::LocaleSettings(common::LOCALE_USER_DEFAULT).DecimalSeparator);
}

std::string TKestrelAnalysis::LogFloatDeclaration() const {
    constexpr int width = results::LogFloatFieldWidth;
    const std::string dimension =
        common::PadCut(common::Format(results::LogFloatDimensionFormat, {F0()}), width);
    const std::string scale =
        common::FloatToPaddedText(width, FormatSettings(), static_cast<double>(LogFloat_Y0()));
    const std::string factor =
        common::FloatToPaddedText(width, FormatSettings(), static_cast<double>(LogFloat_A()));
    return common::Format(results::LogFloatDeclarationFormat, {dimension, scale, factor});
}

bool TKestrelAnalysis::WriteResultsHeader() {
    // Not the pass guard: every failure of the header, its writing included, is reported as a
    // failure of the computation values ("Exception: %s", CodeComputationFrequency).
    if (Errors().HasErrors())
        return false;
    auto& errors = Errors();
    try {
        auto* input = InputSignal();
        if (!m_ResultsFile || !input)
            throw EMicroContinuity("No results file");
        auto& file = *m_ResultsFile;
        auto& info = file.FileInfo();
        info.SetPatientId(detail::HeaderSafeText(PatientId()));
        info.SetRecordingId(detail::HeaderSafeText(
            common::Format(results::RecordingIdFormat,
                           {F0(), input->Label(), BaseName(input->SourceFileName())})));
        info.SetStartTimeStamp(RunStartTime() ? common::MakeHPDateTime(*RunStartTime())
                                              : common::MakeHPDateTime(0));
        info.SetDataRecordDuration(ResultRecordSamples());
        file.WriteHeader();
        const std::string transducer = CommonTransducerText();
        const std::string declaration = LogFloatDeclaration();
        std::string dimension = input->PhysicalDimension();
        const auto b = dimension.find_first_not_of(' ');
        const auto e = dimension.find_last_not_of(' ');
        dimension = b == std::string::npos ? std::string() : dimension.substr(b, e - b + 1);
        for (int i = 0; i < ResultSignalCount(); ++i) {
            auto& signal = file.Signals(i);
            signal.SetTransducerType(transducer);
            signal.SetPhysicalDimension(edf::LogTransformedDimension);
            signal.SetDigitalMinimum(-32767);
            signal.SetDigitalMaximum(32767);
            signal.SetPhysicalMinimum(-32767);
            signal.SetPhysicalMaximum(32767);
            signal.SetSamplesPerRecord(ResultRecordSamples());
            if (i == SigSU || i == SigSS) {
                signal.SetPrefiltering(declaration);
                const auto prefix = i == SigSU ? results::SULabelPrefix : results::SSLabelPrefix;
                signal.SetSignalLabel(detail::HeaderSafeText(
                    std::string(prefix) + dimension + std::string(results::PowerLabelSuffix)));
            }
        }
        file.WriteHeader();
    } catch (const common::EStreamError& e) {
        // The system refused the write (a full disk): said of the results file by its name.
        if (e.SystemError() != 0)
            errors.Add("Cannot write " + OutputFileName() + ": " +
                           common::ErrorText(e.SystemError()),
                       CodeOutputUnwritable);
        else
            common::AddCurrentException(errors, "Exception: %s", CodeComputationFrequency);
    } catch (const std::exception&) {
        common::AddCurrentException(errors, "Exception: %s", CodeComputationFrequency);
    }
    return !errors.HasErrors();
}

void TKestrelAnalysis::DefineDerivedSignal(int index, std::string_view prefix) {
    auto& file = *m_ResultsFile;
    const auto& ss = file.Signals(SigSS);
    std::string label = ss.SignalLabel();
    label.replace(0, std::min<std::size_t>(3, label.size()), prefix);
    auto& signal = file.Signals(index);
    signal.SetSignalLabel(label);
    signal.SetTransducerType(CommonTransducerText() + SmootherRateSuffix());
    signal.SetPrefiltering(ss.Prefiltering());
}

bool TKestrelAnalysis::DefineSmoothedSignals() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        for (const int index : {SigSUPlus, SigSUMinus, SigSSPlus, SigSSMinus})
            DefineDerivedSignal(index, DerivedLabelPrefix(index));
        m_ResultsFile->WriteHeader();
    });
}

bool TKestrelAnalysis::DefineGainSignals() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        auto& file = *m_ResultsFile;
        DefineDerivedSignal(SigSSP, DerivedLabelPrefix(SigSSP));
        DefineDerivedSignal(SigSS0, DerivedLabelPrefix(SigSS0));
        const std::string transducer = CommonTransducerText() + SmootherRateSuffix();
        const double low = -32767 / m_MCgain, high = 32767 / m_MCgain;
        const std::string physical = common::Format("%.2f", {static_cast<double>(PhysicalPiB())});
        const struct {
            int Index;
            std::string_view Label;
            std::string Prefiltering;
        } rows[] = {
            {SigGain, results::GainLabel, std::string(results::GainPrefilteringPrefix) + physical},
            {SigGainJump, results::GainJumpLabel, std::string(results::GainJumpPrefiltering)},
            {SigGainEvent, results::GainEventLabel,
             common::Format(results::GainEventPrefilteringFormat, {m_MCEventSamples})},
        };
        for (const auto& row : rows) {
            auto& signal = file.Signals(row.Index);
            signal.SetSignalLabel(row.Label);
            signal.SetTransducerType(transducer);
            signal.SetPhysicalDimension(results::GainDimension);
            signal.SetPhysicalMinimum(low);
            signal.SetPhysicalMaximum(high);
            signal.SetPrefiltering(row.Prefiltering);
        }
        file.WriteHeader();
    });
}

bool TKestrelAnalysis::DefineArtifactSignals() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        auto& file = *m_ResultsFile;
        const std::string dimension = file.Signals(SigSU).PhysicalDimension();
        const double physical = static_cast<double>(PhysicalPiB());
        const struct {
            int Index;
            std::string_view Label;
            std::string Prefiltering;
        } rows[] = {
            {SigHF, results::HFArtifactLabel,
             common::Format(results::HFArtifactPrefilteringFormat, {XPiBPlus(), physical})},
            {SigLF, results::LFArtifactLabel,
             common::Format(results::LFArtifactPrefilteringFormat, {XPiBMinus(), physical})},
            {SigMissing, results::MissingSignalLabel,
             common::Format(results::MissingSignalPrefilteringFormat, {XPiBZero(), physical})},
        };
        for (const auto& row : rows) {
            auto& signal = file.Signals(row.Index);
            signal.SetSignalLabel(row.Label);
            signal.SetPhysicalDimension(dimension);
            signal.SetPrefiltering(row.Prefiltering);
        }
        file.WriteHeader();
    });
}

bool TKestrelAnalysis::ValidateFilterParameters() {
    auto& errors = Errors();
    const std::string& name = InputSignalName();
    const std::string input = name.empty() ? "the input signal" : name;
    if (!(SmootherRate() > 0) || SmootherRate() >= 1) {
        errors.AddFmt("SmoothRate=%g but should be > 0.0 and < 1.0", {SmootherRate()});
        errors.AddFmt("Rate, the seventh parameter, is %g per second (0.01666 gives a time "
                      "constant of one minute)",
                      {SmootherRate()});
    }
    if (!(IIRBackpolate() >= 0) || !(IIRBackpolate() < 1)) {
        errors.Add("IIRBackpolate should be >= 0 and < 1");
        errors.AddFmt("IIRBackpolate is %g: the weight of the SE filter's previous output in "
                      "each value",
                      {IIRBackpolate()});
    }
    // The SE filter's band lies within half its computation frequency.
    const double fc = ComputationFrequency();
    const struct {
        const char* Name;
        double Value;
    } bands[] = {{"F0", F0()}, {"B0", B()}, {"Fc", Fc()}};
    for (const auto& band : bands)
        if (std::isfinite(fc) && !(band.Value > 0 && band.Value <= fc / 2)) {
            errors.AddFmt("%s should be > 0 and <= %gHz", {band.Name, fc / 2});
            errors.AddFmt("%s is %g Hz; the SE filter of %s runs at the computation frequency "
                          "of %g Hz and takes bands up to half of it",
                          {band.Name, band.Value, input, fc});
        }
    return !errors.HasErrors();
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
