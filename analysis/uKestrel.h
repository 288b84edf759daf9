#pragma once
// The microcontinuity analysis of this program (TKestrelAnalysis): the run driver with its
// seven passes over the results file, the results file's opening and commit, and the checks a
// run makes before its passes. The passes themselves live in their own units: pass 1 in
// uTracePass, the piB detection in uPiBPass, passes 3 to 7 in uResultsSweeps, the header texts
// in uResultsHeader; the records pass through the results store (uResultsStore). The
// parameters, the input selection and the validation come from the base (uCustomMCAnalysis).

#include "analysis/uCustomMCAnalysis.h"
#include "analysis/uKestrelConstants.h"
#include "analysis/uLogFloatCodec.h"
#include "analysis/uResultsHeader.h"
#include "analysis/uResultsLayout.h"
#include "analysis/uResultsStore.h"
#include "analysis/uResultsSweeps.h"
#include "analysis/uTracePass.h"
#include "common/udSafeFile.h"
#include "edf/uEDF.h"
#include "filters/uFilter.h"

#include <cstddef>
#include <cstdint>
#include <future>
#include <memory>
#include <vector>

namespace kestrel::analysis {

// The microcontinuity analysis of this program: its constants and its passes.
//
// A run writes the results file (OutputFileName) in seven passes: pass 1 computes SU and SS
// from the input signal; the later passes read and write the results file record by record,
// forward and then backward. Every pass returns true exactly when Errors holds nothing, so the
// first error ends the run. Each pass makes the state it works with and drops it at its end;
// the analysis keeps only what the passes hand on: the computation values, the results file
// with its store, the codec tables and the template begun for pass 2.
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
    void SetResultsMemoryLimit(std::size_t bytes) { m_Store.SetMemoryLimit(bytes); }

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

    // Whether pass 1 runs the DU/E and SE filters on threads of their own (the default) or on
    // its computing thread, for runs whose analyses already fill the processors. The results
    // are the same either way.
    bool FilterThreads() const { return m_FilterThreads; }
    void SetFilterThreads(bool value) { m_FilterThreads = value; }

    // The values derived by PrepareComputation.
    const TComputationValues& ComputationValues() const { return m_Values; }

    // ---- constants ----
    const TKestrelConstants& Constants() const { return m_Constants; }
    double DUEGain() const { return m_Constants.DUEGain; }
    double SEGain() const { return m_Constants.SEGain; }
    double TraceScale() const { return m_Constants.TraceScale; }
    std::int32_t HistogramLow() const { return m_Constants.HistogramLow; }
    std::int32_t HistogramHigh() const { return m_Constants.HistogramHigh; }
    const std::string& PiBTemplate() const { return m_Constants.PiBTemplate; }
    std::int32_t TemplatePoints() const { return m_Constants.TemplatePoints; }
    double HistogramSmoothing() const { return m_Constants.HistogramSmoothing; }
    std::int32_t ArtifactSpread() const { return m_Constants.ArtifactSpread; }
    std::int32_t MCEventSamples() const { return m_Constants.MCEventSamples; }
    double MCgain() const { return m_Constants.MCgain; }
    double MCEventFactor() const { return m_Constants.MCEventFactor; }
    double MCJumpFactor() const { return m_Constants.MCJumpFactor; }

    // The physical piB: the piB value divided by the physical conversion factor P.
    TExtended PhysicalPiB() const;

protected:
    // The constants a derived analysis may tune (the checks of ValidateThresholds read them).
    TKestrelConstants m_Constants;

private:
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
    // What pass 2 needs and the night does not change (the decode table, the template), begun
    // on threads of their own when pass 1 begins and taken by pass 2 (which computes them
    // itself when they were not begun).
    void BeginNightIndependentWork();

    TComputationValues m_Values;
    std::unique_ptr<common::TFileLock> m_ResultsLock;
    std::unique_ptr<common::TPendingFile> m_PendingResults;
    std::unique_ptr<edf::TEDFFile> m_ResultsFile;
    detail::TResultsStore m_Store; // the records of m_ResultsFile during a run
    std::unique_ptr<filters::TCustomFilter> m_DUE;
    std::unique_ptr<filters::TCustomFilter> m_SE;
    detail::TResultsCodec m_Codec; // prepared once, kept for later runs
    std::future<std::vector<double>> m_TemplateEvaluation;
    bool m_FilterThreads = true;
};

} // namespace kestrel::analysis
