/*
 * Carries out a complete analysis run: it checks the parameters, opens a temporary results file
 * under a lock, sends it through seven passes and puts it in place of the old results if nothing
 * failed. The first pass computes the traces from the input signal, the second finds piB in them,
 * and the later ones rework the results file using that piB. Errors() is the state that steers it
 * all: a message added anywhere makes the guarded steps after it refuse to start and keeps the
 * results from being committed. The computation values, the results file and the piB are shared
 * between passes, so their order matters.
 */
#include "analysis/uKestrel.h"

#include "analysis/uPiBPass.h"

#include <cerrno>
#include <exception>
#include <filesystem>
#include <system_error>
#include <utility>

namespace kestrel::analysis {

using common::CheckedDiv;

namespace {

constexpr const char* MsgComputing = "Computing SU and SS...";
constexpr const char* MsgArtifacts = "Computing artifact traces...";
constexpr const char* MsgSmoothing = "Smoothing SS and SU...";
constexpr const char* MsgMCEvents = "Detecting MC events...";
constexpr const char* MsgResmoothing = "Resmoothing SU and SS rejecting MC events...";
constexpr const char* MsgFinal = "Computing SSP, SS0 and MC...";
constexpr const char* MsgCanceled = "Canceled by user";

} // namespace

// The base class is constructed before the members, so its log-float constants are already set
// when the codec takes them.
TKestrelAnalysis::TKestrelAnalysis() : m_Codec(LogFloat_Y0(), LogFloat_A()) {}

TKestrelAnalysis::~TKestrelAnalysis() = default;

// Success is judged by Errors() alone, not by how the body ends: a body that returns early without
// adding a message counts as a success. Because a message already present keeps the body from
// running, guarded steps can be nested and their results dropped; the outer guard still answers
// false.
template <typename TBody> bool TKestrelAnalysis::Guarded(TBody&& body) {
    auto& errors = Errors();
    if (errors.HasErrors())
        return false;
    // The common boundary reports every other exception as "EXCEPTION: %s".
    (void)common::CallGuarded(errors, [&] {
        // Read and write failures of data files are caught inside the common boundary, because
        // only here can the message name the file and the reason.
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

// Words a failed write with the results' own name. A folder that is no longer in place outranks
// the given reason, which would then only describe a path that has vanished.
std::string TKestrelAnalysis::ResultsWriteError(const common::TPendingFile& pending,
                                                const std::string& reason) const {
    return "Cannot write " + OutputFileName() + ": " +
           (pending.FolderInPlace() ? reason : "its folder was moved or removed during the run");
}

// Has to be called from within a catch handler, because without a reason in the error it falls
// back to recording the exception being handled.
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

// Depends on two earlier steps: DetectPiB sets the piB value and PrepareComputation, in the first
// pass, fills in PhysicalFactor.
TExtended TKestrelAnalysis::PhysicalPiB() const {
    return CheckedDiv(PiBValue(), TExtended(m_Values.PhysicalFactor));
}

// A parameter set that is validated already is not validated again, but the filter parameters are
// checked on every run: IIRBackpolate is a plain store that leaves the validated flag alone, so a
// bad value could otherwise slip through.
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
    // Each range starts where the one before it ends, so the progress runs on from pass to pass.
    // ComputeTraces has to come first because it fills m_Values and the file, and DetectPiB second
    // because ExecutePass refuses to sweep while the piB is too small.
    static constexpr TPass passes[] = {
        {0, 30, &TKestrelAnalysis::ComputeTraces},     {30, 80, &TKestrelAnalysis::DetectPiB},
        {80, 81, &TKestrelAnalysis::ComputeArtifacts}, {81, 84, &TKestrelAnalysis::SmoothSUSS},
        {84, 87, &TKestrelAnalysis::DetectMCEvents},   {87, 90, &TKestrelAnalysis::ResmoothSUSS},
        {90, 100, &TKestrelAnalysis::ComputeFinal}};
    try {
        try {
            if (auto* input = InputSignal())
                input->SetSpan(input->StartTime(), input->EndTime());
            // Gives no result of its own. If opening fails, the message it adds makes the first
            // pass answer false, and the loop ends there.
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
            // These calls reach the progress listeners, which may throw. Catching that separately
            // lets CloseResultsFile still run, and the recorded message then makes it discard the
            // results.
            progress.SetRangeStart(0);
            progress.SetRangeEnd(100);
            progress.SetPercent(100);
            progress.Fire();
        } catch (const std::exception&) {
            common::AddCurrentException(Errors());
        }
        // Comes after all other steps have recorded their errors, because it decides between
        // commit and discard by Errors(). An exception that leaves it is recorded by the outer
        // handler, and the results stay uncommitted.
        CloseResultsFile();
        // Work begun for a pass that never came is not kept for a later run.
        m_TemplateEvaluation = {};
    } catch (const std::exception&) {
        common::AddCurrentException(Errors());
    }
    return !Errors().HasErrors();
}

// Builds the lock, the temporary file and the EDF file in local variables and moves them into the
// members only when all have succeeded. An early return therefore leaves the members empty, and
// the locals go in reverse order: file, temporary, lock.
void TKestrelAnalysis::OpenResultsFile() {
    m_Store.Release();
    m_ResultsFile.reset();
    m_PendingResults.reset();
    m_ResultsLock.reset();
    std::error_code ec;
    // The overload with an error code does not throw: a path that cannot be examined counts as
    // absent, and the steps below report what is wrong with it.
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
        // An exception that carries no system error is worded as a general input/output error
        // (EIO), so that the message still gives a reason.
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
    // The store works on the file owned by m_ResultsFile, so it has to be released before that
    // file is destroyed, as is done above and in CloseResultsFile.
    m_Store.Hold(*m_ResultsFile);
}

void TKestrelAnalysis::CloseResultsFile() {
    // Released in reverse order whatever happens: the file is closed, then the temporary file
    // is renamed over the results (success) or removed (failure), then the lock goes.
    std::unique_ptr<common::TFileLock> lock = std::move(m_ResultsLock);
    std::unique_ptr<common::TPendingFile> pending = std::move(m_PendingResults);
    std::unique_ptr<edf::TEDFFile> file = std::move(m_ResultsFile);
    m_Store.Release();
    // Closing writes the final record count into the header; an error there is an error of
    // the run. A run that failed already keeps no results: its file is let go without a
    // second write, and so without a second message of the same failure.
    if (file && !Errors().HasErrors())
        file->Close();
    // Destroyed here and not at the end of the function, because Commit below renames the
    // temporary file and that has to happen after the file is closed.
    file.reset();
    // A cancellation that came after the last check of the passes still keeps the results
    // from replacing the file: the user asked for the run to stop.
    if (pending && Cancelled() && !Errors().HasErrors())
        Errors().Add(MsgCanceled);
    // Returning without Commit is what discards a failed run: the pending file goes out of scope
    // and the earlier results stay as they were.
    if (!pending || Errors().HasErrors())
        return;
    try {
        // Runs while the lock is still held and the old results are still in place, so an
        // exception from the handler can still stop the replacement.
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

// The filters live for this pass only and are freed on every way out. That includes a failed
// CreateFilters, which may have made the DU/E filter before failing on the SE filter.
bool TKestrelAnalysis::ComputeTraces() {
    return Guarded([&] {
        if (!PrepareComputation())
            return;
        if (!CreateFilters()) {
            FreeFilters();
            return;
        }
        try {
            // The result can be dropped because a failure is already in Errors(), from which the
            // enclosing guard forms its answer.
            if (WriteResultsHeader())
                (void)ComputeSUSS();
        } catch (...) {
            FreeFilters();
            throw;
        }
        FreeFilters();
    });
}

// Fills m_Values, on which the filters, the header texts and PhysicalPiB depend, so it has to
// precede them all. The factor used is UnderSampling as it stands, whether chosen by the
// validation or forced.
bool TKestrelAnalysis::PrepareComputation() {
    return Guarded([&] {
        auto* input = InputSignal();
        if (!input)
            throw EMicroContinuity("No input signal selected");
        if (!detail::ComputeComputationValues(
                SampleFrequency(), UnderSampling(), input->RangeMaximum(), input->RangeMinimum(),
                m_Constants.TraceScale, m_Constants.DUEGain, m_Constants.SEGain, m_Values))
            Errors().Add("The underSampled frequency should be >= 1 Hz");
    });
}

// Settings go by number: 1 is the computation frequency, 2 the gain and 3 Fc for both filters,
// while 4 (F0) and 5 (B) exist for the SE filter alone here. Each filter is reset last, once all
// of its settings are made.
bool TKestrelAnalysis::CreateFilters() {
    return Guarded([&] {
        auto due = filters::CreateFilter(DUEFilter());
        auto* dueIIR = dynamic_cast<filters::TCustomIIRFilter*>(due.get());
        // The cast gives null both for a missing filter and for one that is not an IIR filter, so
        // either is refused before a setting is made.
        if (!dueIIR)
            throw EMicroContinuity("Invalid DUE filtername");
        dueIIR->SetIncludeFeedForward(true);
        dueIIR->SetBackpolate(0);
        dueIIR->SetSetting(1, m_Values.ComputationFrequency);
        dueIIR->SetSetting(2, m_Constants.DUEGain);
        dueIIR->SetSetting(3, Fc());
        dueIIR->SetInputType(filters::TSampleType::Float64);
        dueIIR->SetOutputType(filters::TSampleType::Float64);
        m_DUE = std::move(due);
        m_DUE->Reset();

        auto se = std::make_unique<filters::TSEFilter>();
        se->SetIncludeFeedForward(false);
        // Only the SE filter takes the user's IIRBackpolate; the DU/E filter above is fixed at 0.
        // The feed-forward choice is opposite as well, so the two blocks cannot be merged as they
        // stand.
        se->SetBackpolate(IIRBackpolate());
        se->SetSetting(1, m_Values.ComputationFrequency);
        se->SetSetting(2, m_Constants.SEGain);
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

bool TKestrelAnalysis::ComputeSUSS() {
    return Guarded([&] {
        auto* input = InputSignal();
        if (!input || !m_ResultsFile || !m_DUE || !m_SE)
            throw EMicroContinuity("Computation not prepared");
        auto& progress = OnProgress();
        m_Codec.PrepareEncoder();
        auto& buffer = m_ResultsFile->RecordBuffer();
        // Clears what the record buffer may still hold, so that the first record starts from
        // zeros.
        std::fill(buffer.begin(), buffer.end(), std::int16_t{0});
        input->Rewind();
        progress.SetMessage(MsgComputing);
        progress.SetPercent(0);
        progress.Fire();
        // Started before the long read of the input, so that this work can overlap with it.
        BeginNightIndependentWork();
        detail::TTracePass pass(*this, *m_DUE, *m_SE, m_Values, m_Store, m_Codec, m_FilterThreads);
        pass.Run(*input);
        // Turning the cancellation into an error is what stops the run: the guard answers false
        // and Analyse leaves its loop.
        if (Cancelled())
            Errors().Add(MsgCanceled);
    });
}

void TKestrelAnalysis::BeginNightIndependentWork() {
    // Their errors surface where pass 2 takes the results, as when it computes them itself.
    m_Codec.BeginDecodeTable();
    // A future that is not valid means that no evaluation was started; the member is then left
    // alone, and DetectPiB arranges for the evaluation itself.
    if (auto evaluation = detail::BeginPiBTemplate(m_Constants); evaluation.valid())
        m_TemplateEvaluation = std::move(evaluation);
}

// Counts the histogram from the results file, then matches it with the template. The template
// evaluation is moved out of the member, so it serves one detection.
bool TKestrelAnalysis::DetectPiB() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        m_Codec.Prepare();
        detail::TPiBPass pass(*this, m_Store, m_Codec, m_Constants);
        // The template does not depend on the night: it is evaluated on a thread of its own
        // (from pass 1 on, or else while the histogram is counted), and its errors come after
        // those of the counting.
        auto evaluation = pass.TemplateEvaluation(std::move(m_TemplateEvaluation));
        if (!pass.CountHistogram()) {
            Errors().Add(MsgCanceled);
            return;
        }
        // Set to 0 first, so that an exception in FindPiB does not leave the piB of an earlier run
        // behind.
        SetPiBCode(0);
        SetPiBCode(pass.FindPiB(evaluation));
        // Called after the code is stored, so a listener that asks the analysis for its piB gets
        // the new one. An exception it throws is recorded and ends the run.
        if (OnHistogram())
            OnHistogram()(this, pass.HistogramInfo());
    });
}

// The common frame of the four single-sweep passes: announce, write the header texts of the
// signals concerned, then sweep the file. If the texts fail, the sweep is left out, so that no
// samples are written under a wrong description.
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

// Uses the same texts and the same mode as SmoothSUSS. What differs is the state of the file,
// since DetectMCEvents has run in between.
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
        // The pass's share of the progress bar, in three equal parts for its three sweeps.
        const double rangeStart = progress.RangeStart(), rangeEnd = progress.RangeEnd();
        for (int sweep = 0; sweep < 3; ++sweep) {
            // From 90 to 100 the sweeps get 90 to 93.3, 93.3 to 96.7 and 96.7 to 100. The two ends
            // were copied before the loop because these setters overwrite them.
            progress.SetRangeStart(rangeStart + sweep * (rangeEnd - rangeStart) / 3);
            progress.SetRangeEnd(rangeStart + (sweep + 1) * (rangeEnd - rangeStart) / 3);
            progress.SetPercent(0);
            progress.Fire();
            if (!ExecutePass(TPassMode::pmFinal))
                return;
        }
    });
}

// Checks the thresholds before each sweep and not once before the run, because the piB among them
// is known only after DetectPiB. ComputeFinal thus checks them three times.
bool TKestrelAnalysis::ExecutePass(TPassMode mode) {
    if (!ValidateThresholds())
        return false;
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        m_Codec.Prepare();
        detail::SweepResults(mode, *this, m_Constants, m_Codec, m_Store);
    });
}

// ---- results file header ----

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
        // The frequency comes from m_Values, so PrepareComputation must have succeeded before the
        // header is written.
        detail::WriteResultsHeaderTexts(*m_ResultsFile, *this, *input,
                                        m_Values.ComputationFrequency);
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

bool TKestrelAnalysis::DefineSmoothedSignals() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        detail::WriteSmoothedSignalTexts(*m_ResultsFile, *this, m_Values.ComputationFrequency);
    });
}

// The texts include the physical piB, so this can only follow the piB detection; the same holds
// for DefineArtifactSignals.
bool TKestrelAnalysis::DefineGainSignals() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        detail::WriteGainSignalTexts(*m_ResultsFile, *this, m_Values.ComputationFrequency,
                                     static_cast<double>(PhysicalPiB()), m_Constants.MCgain,
                                     m_Constants.MCEventSamples);
    });
}

bool TKestrelAnalysis::DefineArtifactSignals() {
    return Guarded([&] {
        if (!m_ResultsFile)
            throw EMicroContinuity("No results file");
        detail::WriteArtifactSignalTexts(*m_ResultsFile, *this, static_cast<double>(PhysicalPiB()));
    });
}

// Adds two messages for each problem, the rule and then the value with an explanation, and goes on
// to the next check so that the user sees all problems at once. The comparisons are negated
// because not-a-number, which stands for "not set", fails every comparison and is so refused.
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
    // At a computation frequency of 56 Hz the limit is 28 Hz: an F0 of 28 passes and one of 30 is
    // reported. While the frequency is not a number there is no limit to compare with, and the
    // bands are skipped.
    for (const auto& band : bands)
        if (std::isfinite(fc) && !(band.Value > 0 && band.Value <= fc / 2)) {
            errors.AddFmt("%s should be > 0 and <= %gHz", {band.Name, fc / 2});
            errors.AddFmt("%s is %g Hz; the SE filter of %s runs at the computation frequency "
                          "of %g Hz and takes bands up to half of it",
                          {band.Name, band.Value, input, fc});
        }
    return !errors.HasErrors();
}

// Collects every problem before answering, and also answers false when Errors() held a message
// beforehand, which keeps ExecutePass from sweeping after an earlier failure.
bool TKestrelAnalysis::ValidateThresholds() {
    auto& errors = Errors();
    try {
        if (XPiBPlus() < 1 || XPiBMinus() > -1 || XPiBZero() < 1 || m_Constants.ArtifactSpread < 1)
            errors.Add("Artifact thresholds or -spread incorrect");
        if (m_Constants.MCEventSamples < 1)
            errors.AddFmt("MCEventSamples=%d but should be >= 1", {m_Constants.MCEventSamples});
        // Compares the piB value but reports the code. A detection that found nothing leaves code
        // 0, so the message then reads piB=0. The negated form also refuses not-a-number.
        if (!(PiBValue() >= 10 * LogFloat_Y0()))
            errors.AddFmt("piB=%d is smaller than LogFloat_Y0*10", {PiBCode()});
        if (!(m_Constants.MCgain >= 1))
            errors.AddFmt("MCgain=%g but should be >= 1.0", {m_Constants.MCgain});
        if (!(SmootherRate() > 0) || SmootherRate() >= 1)
            errors.AddFmt("SmoothRate=%g but should be > 0.0 and < 1.0", {SmootherRate()});
    } catch (const std::exception&) {
        common::AddCurrentException(errors);
    }
    return !errors.HasErrors();
}

} // namespace kestrel::analysis
