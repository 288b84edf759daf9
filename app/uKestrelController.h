#pragma once
// The analysis controller: sits between the windows and the analysis. It owns the program's one
// analysis object, forwards parameter values to and from it, relays its change and progress
// events, runs it and reports a failed run: to the user through the error presenter, or in
// batch mode in a ".log" file beside the results file.
//
// Qt-free: the program installs a presenter that shows message boxes; without one the messages
// go to stderr.

#include "analysis/uKestrel.h"
#include "common/uMultiCast.h"
#include "common/udRoot.h"
#include "common/udSafeFile.h"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kestrel::app {

// Misuse of the controller, and failures writing the log file (which travel to the caller of
// Execute).
class EKestrelController : public common::ERoot {
public:
    using ERoot::ERoot;
};

class TCustomKestrelController {
public:
    // Shows a message to a present user: text and caption (an error message box in the window
    // program).
    using TErrorPresenter =
        std::function<void(const std::string& text, const std::string& caption)>;

    TCustomKestrelController();
    virtual ~TCustomKestrelController();
    TCustomKestrelController(const TCustomKestrelController&) = delete;
    TCustomKestrelController& operator=(const TCustomKestrelController&) = delete;

    // ---- flags ----
    // Batch mode: no user present; failures go to the log file.
    bool Batch() const { return m_Batch; }
    void SetBatch(bool value) { m_Batch = value; }
    // In batch mode, print the histogram window on the default printer.
    bool PrintPiB() const { return m_PrintPiB; }
    void SetPrintPiB(bool value) { m_PrintPiB = value; }
    // In batch mode, save the histogram window as a bitmap beside the results file.
    bool SaveBMP() const { return m_SaveBMP; }
    void SetSaveBMP(bool value) { m_SaveBMP = value; }

    analysis::TKestrelAnalysis& Analysis() { return m_Analysis; }
    const analysis::TKestrelAnalysis& Analysis() const { return m_Analysis; }

    // Fires, with the analysis as sender, whenever the analysis announces a parameter change.
    common::TMultiCastNotify& OnChange() { return m_OnChange; }
    // Fires for every progress report of the analysis, with its message and overall
    // percentage (full range 0 to 100).
    common::TMultiCastProgressEvent& OnProgress() { return m_OnProgress; }

    // ---- forwarding to the analysis (see TCustomMCAnalysis for units and failures) ----
    double F0() const { return m_Analysis.F0(); }
    void SetF0(double value) { m_Analysis.SetF0(value); }
    double B() const { return m_Analysis.B(); }
    void SetB(double value) { m_Analysis.SetB(value); }
    double Fc() const { return m_Analysis.Fc(); }
    void SetFc(double value) { m_Analysis.SetFc(value); }
    double SmootherRate() const { return m_Analysis.SmootherRate(); }
    void SetSmootherRate(double value) { m_Analysis.SetSmootherRate(value); }
    void SetLowestLPFilter(double value) { m_Analysis.SetLowestLPFilter(value); }
    void SetHighestHPFilter(double value) { m_Analysis.SetHighestHPFilter(value); }
    void SetUnderSampling(std::int32_t value) { m_Analysis.SetUnderSampling(value); }
    // Throw analysis::EMicroContinuity for a value of the wrong sign.
    void SetXPiBPlus(std::int32_t value) { m_Analysis.SetXPiBPlus(value); }
    void SetXPiBMinus(std::int32_t value) { m_Analysis.SetXPiBMinus(value); }
    void SetXPiBZero(std::int32_t value) { m_Analysis.SetXPiBZero(value); }
    // Stored directly, without validation or notification.
    void SetIIRBackpolate(double value) { m_Analysis.SetIIRBackpolate(value); }
    // Throws analysis::EMicroContinuity for a name other than "DUE", "DUE1987", "DUE2007".
    void SetDUEFilter(const std::string& value) { m_Analysis.SetDUEFilter(value); }
    void SetSignalDefinition(const std::string& value) { m_Analysis.SetSignalDefinition(value); }
    edf::TCustomEDFFilesList* FilesList() const { return m_Analysis.FilesList(); }
    void SetFilesList(edf::TCustomEDFFilesList* list) { m_Analysis.SetFilesList(list); }
    const std::string& OutputFileName() const { return m_Analysis.OutputFileName(); }
    void SetOutputFileName(const std::string& value) { m_Analysis.SetOutputFileName(value); }
    bool Overwrite() const { return m_Analysis.Overwrite(); }
    void SetOverwrite(bool value) { m_Analysis.SetOverwrite(value); }
    void SetPatientId(const std::string& value) { m_Analysis.SetPatientId(value); }
    // Asks a running analysis to stop at its next check.
    void SetCancelled(bool value) { m_Analysis.SetCancelled(value); }
    // Preset 1 (Slow Wave), 2 (Alpha) or 3 (Spindles); throws EKestrelController otherwise.
    void ApplyQuickSettings(int preset);
    const analysis::TPiBHistogramEvent& OnHistogram() const { return m_Analysis.OnHistogram(); }
    void SetOnHistogram(analysis::TPiBHistogramEvent handler) {
        m_Analysis.SetOnHistogram(std::move(handler));
    }
    void BeginUpdate() { m_Analysis.BeginUpdate(); }
    void EndUpdate() { m_Analysis.EndUpdate(); }

    // Resets the analysis inside one update (so OnChange fires once at its end).
    virtual void Reset();

    // Runs the analysis from start to end (nullptr: the whole signal) and reports a failure: in
    // batch mode its messages are appended to the log file, otherwise the presenter shows
    // "Analysis error:" with them. With PrintPiB or SaveBMP set and no histogram handler on the
    // analysis, the controller's own histogram handler is installed first. Returns true on
    // success. Throws EKestrelController when the log file cannot be written.
    [[nodiscard]] bool Execute(const common::IHPDateTime* start = nullptr,
                               const common::IHPDateTime* end = nullptr);

    // The run's files with their roles (not owned, nullptr for none), for the results lock.
    void SetRunFiles(const common::TRunFiles* files) { m_Analysis.SetRunFiles(files); }
    // Called when a run has succeeded, before anything is put in place (the results, the
    // pending outputs); what it throws fails the run and keeps the old files.
    void SetBeforeCommit(std::function<void()> handler) { m_BeforeCommit = std::move(handler); }

    // A pending file for an output of the run beside the results (the bitmap, the PDF),
    // recorded in the run's results lock so that a later run can remove it if this one is
    // killed. Throws common::ESafeFile.
    std::unique_ptr<common::TPendingFile> NewPendingOutput(const std::string& target) {
        return std::make_unique<common::TPendingFile>(target, m_Analysis.ResultsLock());
    }

    // A file that the histogram handler wrote under a temporary name during the run (the
    // bitmap, the PDF): Execute renames it over its target when the run succeeds and drops it
    // otherwise, so a failed run leaves the files of an earlier run as they were.
    void AddPendingOutput(std::unique_ptr<common::TPendingFile> file) {
        m_PendingOutputs.push_back(std::move(file));
    }
    // Renames the pending outputs over their targets (throws common::ESafeFile), or drops them.
    void CommitPendingOutputs();
    void DiscardPendingOutputs() { m_PendingOutputs.clear(); }

    // Installs the presenter for failures shown to a present user (nullptr: stderr).
    void SetErrorPresenter(TErrorPresenter presenter) { m_ErrorPresenter = std::move(presenter); }
    // Installs the controller's own histogram handler, used in batch runs with PrintPiB or
    // SaveBMP: the window program's handler shows the histogram window briefly, prints it and/or
    // saves it under BitmapFileName(OutputFileName()).
    void SetHistogramHandler(analysis::TPiBHistogramEvent handler) {
        m_HistogramHandler = std::move(handler);
    }

    // The text a number field shows for value: empty for not-a-number, otherwise the general
    // number format with up to 18 significant digits and no trailing zeros ("1.5", "14",
    // "1.80000000000000004"), with the user's decimal separator ("1,5" under a "," locale;
    // "." where the user's separator is neither "." nor ","). The text reads back as the same
    // value with common::TryStrToFloatLenient under the same locale.
    static std::string ShowValue(double value);

    // Name of the log file for a results file: its extension replaced by ".log" (added when it
    // has none; a leading dot starts no extension), as common::CompanionFileName says.
    static std::string LogFileName(const std::string& outputFileName);
    // Name of the histogram bitmap for a results file: its extension replaced by ".bmp".
    static std::string BitmapFileName(const std::string& outputFileName);
    // Name of the histogram PDF (printing without a printer): the extension replaced by ".pdf".
    static std::string PdfFileName(const std::string& outputFileName);
    // Appends text as one entry to the log file, in one write, every line ended by CR LF and
    // the entry by one more. Throws EKestrelController when the file cannot be written.
    static void AppendToLogFile(const std::string& logFileName, const std::string& text);

private:
    void RelayChange(void* sender);
    void RelayProgress(void* sender, const std::string& message, double percent);
    void Present(const std::string& text, const std::string& caption);

    analysis::TKestrelAnalysis m_Analysis;
    common::TOnDestroy m_OnDestroy{this};
    common::TMultiCastNotify m_OnChange{this};
    common::TMultiCastProgressEvent m_OnProgress{this};
    bool m_Batch = false;
    bool m_PrintPiB = false;
    bool m_SaveBMP = false;
    TErrorPresenter m_ErrorPresenter;
    analysis::TPiBHistogramEvent m_HistogramHandler;
    std::vector<std::unique_ptr<common::TPendingFile>> m_PendingOutputs;
    std::function<void()> m_BeforeCommit;
};

// The controller the program uses, in the window and in a /Batch run alike: the name is the
// historical one ("GUI" because the window program owns it), kept as it is.
class TKestrelGUIController : public TCustomKestrelController {};

// The program's one controller, created on the first call and destroyed at program end.
TKestrelGUIController& Controller();

} // namespace kestrel::app
