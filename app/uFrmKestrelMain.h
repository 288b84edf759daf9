#pragma once
// The program's main window: the input EDF/EDF+ file and its signal, the filters already applied
// to that signal, the four analysis parameters (typed or set by the quick settings), the results
// file and the buttons that start the analysis or end the program. A run, successful or not,
// closes the window, which ends the program. The window also reads the command line at its
// first activation and, with /Batch, starts the run by itself.
//
// The fields, their checks and the start sequence live in TKestrelMainLogic; the window shows
// them, passes what the user types on to it, and adds the progress, histogram and message
// windows.

#include "app/uCommandLine.h"
#include "app/uFrmProgressBar.h"
#include "app/uKestrelController.h"
#include "app/uKestrelMainLogic.h"
#include "common/udRoot.h"

#include <functional>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

class QComboBox;
class QFileDialog;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace kestrel::app {

// Filters of the input file dialog: EDF/EDF+ and BDF/BDF+ files (names ending in .rec, .edf or
// .bdf) and any file.
inline constexpr const char* InputFileFilter =
    "EDF / EDF+ / BDF / BDF+ files (*.rec *.edf *.bdf);;All Files (*)";
// Filters of the results file dialog: the results file is always EDF.
inline constexpr const char* OutputFileFilter = "EDF / EDF+ files (*.rec *.edf);;All Files (*)";
// Form of one entry of the signal list: number from 1, label, sampling rate (Hz).
inline constexpr const char* SignalEntryFormat = "%d - %s (%gHz)";

class TFrmKestrelMain : public QWidget {
    Q_OBJECT
public:
    // arguments: the command line without the program name, read at the first activation.
    explicit TFrmKestrelMain(TCustomKestrelController& controller,
                             std::vector<std::string> arguments = {}, QWidget* parent = nullptr);
    ~TFrmKestrelMain() override;

    TCustomKestrelController& KestrelController() { return m_Controller; }
    TKestrelMainLogic& Logic() { return m_Logic; }
    common::TErrorMessage& Errors() { return m_Logic.Errors(); }
    const TRunSettings& RunSettings() const { return m_RunSettings; }
    const std::string& PatientText() const { return m_Logic.PatientText(); }
    // The progress window of the running analysis, or nullptr.
    TFrmProgressBar* ProgressWindow() const { return m_Progress; }
    // Exit code the program ends with: 1 after the usage text, 0 otherwise.
    int ExitCode() const { return m_ExitCode; }
    // Whether a run has been made (Start Analysis passed its checks).
    bool RunMade() const { return m_RunMade; }

    // Reads the command line (see uCommandLine.h) into the fields, the controller's flags and
    // the analysis; true when no switch value was rejected. Throws analysis::EMicroContinuity
    // for an XPiB value of the wrong sign.
    [[nodiscard]] bool ParseCommandLine();
    // Checks every field, collects the messages in Errors and focuses the first failing
    // control; true when all hold.
    [[nodiscard]] bool ValidateFields();
    // Copies the fields into the controller (inside one update). Throws when the input file
    // cannot be opened.
    void CopyFieldsToController();
    // Writes the controller's F0, B, Fc and SmootherRate into their fields (unless resetting).
    void RefreshParameterFields(void* sender);
    // Progress of the run: message and bar in the progress window; true when its Cancel was
    // pressed, which asks the analysis to stop at its next check.
    bool ShowProgress(const std::string& message, int percent);
    // The analysis's histogram handler in interactive runs: shows the histogram window modally.
    void ShowHistogram(void* sender, const analysis::THistogramInfo& info);

    // ---- controls ----
    QLineEdit* EdtInputFileName() const { return m_EdtInputFileName; }
    QPushButton* BtnBrowseInputFilename() const { return m_BtnBrowseInputFilename; }
    QComboBox* CBSignal() const { return m_CBSignal; }
    QLineEdit* EdtLowestLPFilter() const { return m_EdtLowestLPFilter; }
    QLineEdit* EdtHighestHPFilter() const { return m_EdtHighestHPFilter; }
    QLineEdit* EdtF0() const { return m_EdtF0; }
    QLineEdit* EdtB0() const { return m_EdtB0; }
    QLineEdit* EdtFc() const { return m_EdtFc; }
    QLineEdit* EdtSmootherRate() const { return m_EdtSmootherRate; }
    QPushButton* BtnSlowWave() const { return m_BtnSlowWave; }
    QPushButton* BtnAlpha() const { return m_BtnAlpha; }
    QPushButton* BtnSpindles() const { return m_BtnSpindles; }
    QLineEdit* EdtOutputFileName() const { return m_EdtOutputFileName; }
    QPushButton* BtnBrowseOutputFileName() const { return m_BtnBrowseOutputFileName; }
    QPushButton* BtnStartAnalysis() const { return m_BtnStartAnalysis; }
    QPushButton* BtnCancel() const { return m_BtnCancel; }
    QFileDialog* DlgOpen() const { return m_DlgOpen; }

public Q_SLOTS:
    void FormActivate();
    void EdtInputFileNameChange();
    void CBSignalChange(int index);
    void BtnBrowseInputFilenameClick();
    void BtnBrowseOutputFileNameClick();
    void BtnSlowWaveClick();
    void BtnAlphaClick();
    void BtnSpindlesClick();
    void BtnStartAnalysisClick();
    void BtnCancelClick();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void BuildControls();
    void QuickSettings(int preset);
    void PlaceProgressWindowForBatch();
    void StartAnalysis();
    // Closes the window after a failure in a batch run on the offscreen platform.
    void EndIfUnattended();
    // Field texts -> logic, and logic -> controls.
    void StoreFields();
    void LoadFields();
    void LoadSignalList();
    QWidget* ControlOf(TMainField field) const;

    TCustomKestrelController& m_Controller;
    TKestrelMainLogic m_Logic;
    std::vector<std::string> m_Arguments;
    TRunSettings m_RunSettings;
    QPointer<TFrmProgressBar> m_Progress;
    bool m_Loading = false;
    bool m_ActivationPending = true;
    bool m_RunMade = false;
    int m_ExitCode = 0;

    QGroupBox* m_GBInputSignal = nullptr;
    QLineEdit* m_EdtInputFileName = nullptr;
    QPushButton* m_BtnBrowseInputFilename = nullptr;
    QComboBox* m_CBSignal = nullptr;
    QLineEdit* m_EdtLowestLPFilter = nullptr;
    QLineEdit* m_EdtHighestHPFilter = nullptr;
    QGroupBox* m_GBAnalysisParameters = nullptr;
    QLineEdit* m_EdtF0 = nullptr;
    QLineEdit* m_EdtB0 = nullptr;
    QLineEdit* m_EdtFc = nullptr;
    QLineEdit* m_EdtSmootherRate = nullptr;
    QGroupBox* m_GBQuickSettings = nullptr;
    QPushButton* m_BtnSlowWave = nullptr;
    QPushButton* m_BtnAlpha = nullptr;
    QPushButton* m_BtnSpindles = nullptr;
    QGroupBox* m_GBOutputFile = nullptr;
    QLineEdit* m_EdtOutputFileName = nullptr;
    QPushButton* m_BtnBrowseOutputFileName = nullptr;
    QPushButton* m_BtnStartAnalysis = nullptr;
    QPushButton* m_BtnCancel = nullptr;
    QFileDialog* m_DlgOpen = nullptr;
};

// The desktop program: creates the application and the main window, runs the event loop until
// the window closes and returns the exit code. Without a display (neither DISPLAY nor
// WAYLAND_DISPLAY set, or none of them answering; see common/udWindowSystem.h) it uses Qt's
// offscreen platform when /Batch or /? is given, and otherwise says on stderr that the window
// needs a display and returns 1 (none set) or "kestrel: cannot open the display …" and 2.
// With too few file descriptors left for Qt it says so and returns 2.
int RunKestrelWindow(int argc, char** argv);

// The whole program: the main window (RunKestrelWindow) unless /Batch is given; a batch run
// goes through the unattended program (RunProgram, with its exit codes 0, 1 and 2), with a Qt
// application for the histogram window when /PrintPiB or /BMP asks for it (on the offscreen
// platform without a display that answers, with a note on stderr when one is named).
// cancelRequested is asked on every progress report of a batch run.
int RunKestrelProgram(int argc, char** argv, const std::function<bool()>& cancelRequested);

} // namespace kestrel::app
