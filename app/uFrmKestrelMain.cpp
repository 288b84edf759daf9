/*
 * Runs the analysis window and picks how the program works: with the window, as a batch run
 * without setting up Qt here, or as a batch run that draws histograms. Texts pass between the
 * controls and m_Logic both ways: LoadFields fills the controls, and StoreFields reads them back
 * before the logic validates or starts a run. The command line is read once, after the window
 * first appears, and in batch mode leads straight into the analysis. m_Loading keeps the program's
 * own changes to the input name and signal list from being taken for user input.
 */
#include "app/uFrmKestrelMain.h"

#include "analysis/uAnalysisInput.h"
#include "app/uFrmPiBHistogram.h"
#include "app/uKestrelBatch.h"
#include "app/uWindowToolkit.h"
#include "app/uWorkerThreads.h"
#include "common/uMath.h"
#include "common/udDisk.h"
#include "common/udStr.h"
#include "common/udWindowSystem.h"
#include "edf/uEDF.h"

#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <system_error>
#include <unistd.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>

namespace kestrel::app {

namespace {
constexpr int DesignWidth = 421;
constexpr int DesignHeight = 466;

// The parent owns the new label and deletes it, as with the other two helpers below, so callers
// may drop the pointer.
QLabel* NewLabel(QWidget* parent, const char* name, const char* caption) {
    auto* label = new QLabel(caption, parent);
    label->setObjectName(name);
    return label;
}

QLineEdit* NewEdit(QWidget* parent, const char* name) {
    auto* edit = new QLineEdit(parent);
    edit->setObjectName(name);
    return edit;
}

QPushButton* NewButton(QWidget* parent, const char* name, const char* caption) {
    auto* button = new QPushButton(caption, parent);
    button->setObjectName(name);
    // Keeps the Enter key from pressing the button should the form ever sit inside a dialog.
    button->setAutoDefault(false);
    return button;
}

// Runs body; an error that leaves it reaches the general error display.
template <typename TBody> void ShowErrorsOf(QWidget* window, TBody&& body) {
    // An exception must not escape from a slot into Qt's event loop, so it ends here. Types not
    // derived from std::exception still pass through. The caller goes on after the error display
    // just as it does after success.
    try {
        body();
    } catch (const std::exception& error) {
        ShowErrorBox(window, error.what(), "Error");
    }
}

} // namespace

// The controls must exist before the change handler is subscribed and before LoadFields, since
// both write to them. The command line is only stored here; FormActivate reads it once the window
// is shown.
TFrmKestrelMain::TFrmKestrelMain(TCustomKestrelController& controller,
                                 std::vector<std::string> arguments, QWidget* parent)
    : QWidget(parent), m_Controller(controller), m_Logic(controller),
      m_Arguments(std::move(arguments)) {
    setObjectName("FrmKestrelMain");
    setWindowTitle("Kestrel analysis");
    // RunKestrelWindow keeps the window on its stack and asks it for the exit code after it was
    // closed, so closing must not delete it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    BuildControls();
    resize(DesignWidth, DesignHeight);
    // Subscribed after the logic, which rewrites its fields first.
    m_Controller.OnChange().Subscribe(this, &TFrmKestrelMain::RefreshParameterFields);
    m_Logic.SetProgressPresenter(
        [this](const std::string& message, int percent) { return ShowProgress(message, percent); });
    m_Logic.SetHistogramPresenter([this](void* sender, const analysis::THistogramInfo& info) {
        ShowHistogram(sender, info);
    });
    LoadFields();
}

// The controller is only referenced and can outlive the window; a subscription left behind would
// call into a destroyed object.
TFrmKestrelMain::~TFrmKestrelMain() {
    m_Controller.OnChange().UnsubscribeAll(this);
}

// Creates the controls from top to bottom and connects their signals last, so that nothing done
// while building reaches a handler.
void TFrmKestrelMain::BuildControls() {
    auto* layout = new QVBoxLayout(this);

    m_GBInputSignal = new QGroupBox("Input signal", this);
    m_GBInputSignal->setObjectName("GBInputSignal");
    {
        auto* grid = new QGridLayout(m_GBInputSignal);
        grid->addWidget(NewLabel(m_GBInputSignal, "LblInputFileName", "Filename"), 0, 0);
        m_EdtInputFileName = NewEdit(m_GBInputSignal, "EdtInputFileName");
        grid->addWidget(m_EdtInputFileName, 0, 1, 1, 2);
        m_BtnBrowseInputFilename = NewButton(m_GBInputSignal, "BtnBrowseInputFilename", "...");
        m_BtnBrowseInputFilename->setMaximumWidth(30);
        grid->addWidget(m_BtnBrowseInputFilename, 0, 3);
        grid->addWidget(NewLabel(m_GBInputSignal, "LblSignalNr", "Signal number"), 1, 0);
        m_CBSignal = new QComboBox(m_GBInputSignal);
        m_CBSignal->setObjectName("CBSignal");
        m_CBSignal->setEditable(false);
        // Stays disabled until LoadSignalList finds at least one entry.
        m_CBSignal->setEnabled(false);
        grid->addWidget(m_CBSignal, 1, 1, 1, 3);
        grid->addWidget(NewLabel(m_GBInputSignal, "LblAppliedFilters",
                                 "Filters that were applied to this signal"),
                        2, 0, 1, 4);
        grid->addWidget(NewLabel(m_GBInputSignal, "LblLowestLP", "Lowest LP filter"), 3, 0);
        m_EdtLowestLPFilter = NewEdit(m_GBInputSignal, "EdtLowestLPFilter");
        grid->addWidget(m_EdtLowestLPFilter, 3, 1);
        grid->addWidget(NewLabel(m_GBInputSignal, "LblLPHz", "Hz"), 3, 2);
        grid->addWidget(NewLabel(m_GBInputSignal, "LblHighestHP", "Highest HP filter"), 4, 0);
        m_EdtHighestHPFilter = NewEdit(m_GBInputSignal, "EdtHighestHPFilter");
        grid->addWidget(m_EdtHighestHPFilter, 4, 1);
        grid->addWidget(NewLabel(m_GBInputSignal, "LblHPHz", "Hz"), 4, 2);
        grid->setColumnStretch(1, 1);
    }
    layout->addWidget(m_GBInputSignal);

    auto* middle = new QHBoxLayout();
    m_GBAnalysisParameters = new QGroupBox("Analysis parameters", this);
    m_GBAnalysisParameters->setObjectName("GBAnalysisParameters");
    {
        auto* grid = new QGridLayout(m_GBAnalysisParameters);
        // Builds one row of caption, edit and unit and returns the edit, so that the four
        // parameter rows share one layout.
        const auto addRow = [&](int row, const char* label, const char* caption, const char* edit,
                                const char* dimension, const char* unit) {
            grid->addWidget(NewLabel(m_GBAnalysisParameters, label, caption), row, 0);
            QLineEdit* field = NewEdit(m_GBAnalysisParameters, edit);
            grid->addWidget(field, row, 1);
            grid->addWidget(NewLabel(m_GBAnalysisParameters, dimension, unit), row, 2);
            return field;
        };
        m_EdtF0 = addRow(0, "LblFo", "f0", "EdtF0", "LblF0Dimension", "Hz");
        m_EdtB0 = addRow(1, "LblB", "B", "EdtB0", "LblBDimension", "Hz");
        m_EdtFc = addRow(2, "LblFc", "Fc", "EdtFc", "LblFcDimension", "Hz");
        m_EdtSmootherRate = addRow(3, "LblSmootherRate", "Smootherrate", "EdtSmootherRate",
                                   "LblSmootherRateDimension", "/s");
        QLabel* underSampling =
            NewLabel(m_GBAnalysisParameters, "LblUnderSampling", "Undersampling");
        underSampling->setEnabled(false);
        grid->addWidget(underSampling, 4, 0);
    }
    middle->addWidget(m_GBAnalysisParameters, 1);
    m_GBQuickSettings = new QGroupBox("Quick settings", this);
    m_GBQuickSettings->setObjectName("GBQuickSettings");
    {
        auto* column = new QVBoxLayout(m_GBQuickSettings);
        m_BtnSlowWave = NewButton(m_GBQuickSettings, "BtnSlowWave", "Slow Wave");
        m_BtnAlpha = NewButton(m_GBQuickSettings, "BtnAlpha", "Alpha");
        m_BtnSpindles = NewButton(m_GBQuickSettings, "BtnSpindles", "Spindles");
        column->addWidget(m_BtnSlowWave);
        column->addWidget(m_BtnAlpha);
        column->addWidget(m_BtnSpindles);
        column->addStretch(1);
    }
    middle->addWidget(m_GBQuickSettings);
    layout->addLayout(middle);

    m_GBOutputFile = new QGroupBox("Output file", this);
    m_GBOutputFile->setObjectName("GBOutputFile");
    {
        auto* row = new QHBoxLayout(m_GBOutputFile);
        row->addWidget(NewLabel(m_GBOutputFile, "LblOutputFileName", "Filename"));
        m_EdtOutputFileName = NewEdit(m_GBOutputFile, "EdtOutputFileName");
        row->addWidget(m_EdtOutputFileName, 1);
        m_BtnBrowseOutputFileName = NewButton(m_GBOutputFile, "BtnBrowseOutputFileName", "...");
        m_BtnBrowseOutputFileName->setMaximumWidth(30);
        row->addWidget(m_BtnBrowseOutputFileName);
    }
    layout->addWidget(m_GBOutputFile);
    layout->addStretch(1);

    auto* pnlBottom = new QWidget(this);
    pnlBottom->setObjectName("PnlBottom");
    {
        auto* row = new QHBoxLayout(pnlBottom);
        row->addStretch(1);
        m_BtnStartAnalysis = NewButton(pnlBottom, "BtnStartAnalysis", "Start Analysis");
        m_BtnCancel = NewButton(pnlBottom, "BtnCancel", "Cancel");
        row->addWidget(m_BtnStartAnalysis);
        row->addWidget(m_BtnCancel);
        row->addStretch(1);
    }
    layout->addWidget(pnlBottom);

    // One dialog serves the whole life of the window, so it remembers its last directory when the
    // input field gives none.
    m_DlgOpen = new QFileDialog(this, "Open");
    m_DlgOpen->setObjectName("DlgOpen");
    m_DlgOpen->setFileMode(QFileDialog::ExistingFile);
    m_DlgOpen->setAcceptMode(QFileDialog::AcceptOpen);
    m_DlgOpen->setNameFilter(InputFileFilter);

    // textChanged also fires for setText, not just for typing. The browse button relies on this to
    // open the chosen file, and LoadFields has to set m_Loading to prevent it.
    connect(m_EdtInputFileName, &QLineEdit::textChanged, this,
            &TFrmKestrelMain::EdtInputFileNameChange);
    connect(m_CBSignal, &QComboBox::currentIndexChanged, this, &TFrmKestrelMain::CBSignalChange);
    connect(m_BtnBrowseInputFilename, &QPushButton::clicked, this,
            &TFrmKestrelMain::BtnBrowseInputFilenameClick);
    connect(m_BtnBrowseOutputFileName, &QPushButton::clicked, this,
            &TFrmKestrelMain::BtnBrowseOutputFileNameClick);
    connect(m_BtnSlowWave, &QPushButton::clicked, this, &TFrmKestrelMain::BtnSlowWaveClick);
    connect(m_BtnAlpha, &QPushButton::clicked, this, &TFrmKestrelMain::BtnAlphaClick);
    connect(m_BtnSpindles, &QPushButton::clicked, this, &TFrmKestrelMain::BtnSpindlesClick);
    connect(m_BtnStartAnalysis, &QPushButton::clicked, this,
            &TFrmKestrelMain::BtnStartAnalysisClick);
    connect(m_BtnCancel, &QPushButton::clicked, this, &TFrmKestrelMain::BtnCancelClick);
}

// Spontaneous show events come from the window system, for example when a minimised window is
// restored, and do not count as the first activation.
void TFrmKestrelMain::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // The first activation: handled once the window is on screen, from the event loop.
    if (m_ActivationPending && !event->spontaneous())
        QMetaObject::invokeMethod(this, &TFrmKestrelMain::FormActivate, Qt::QueuedConnection);
}

// Reads the command line and acts on it, in this order: a refused value stops everything, a usage
// request closes the window, rejected values are reported, and a batch run starts. Queued calls
// may arrive more than once, but only the first does anything.
void TFrmKestrelMain::FormActivate() {
    if (!m_ActivationPending)
        return;
    // Cleared before the work begins, because message boxes and the run process events, and
    // another activation arriving meanwhile must not read the command line again.
    m_ActivationPending = false;
    try {
        (void)ParseCommandLine();
    } catch (const std::exception& error) {
        // A refused XPiB value ends the reading; no batch run starts.
        ShowErrorBox(this, error.what(), "Error");
        EndIfUnattended();
        return;
    }
    if (m_RunSettings.ShowUsage) {
        ShowInformationBox(this, UsageText(), "Kestrel");
        // Set before close, since closing ends the event loop and the exit code is read right
        // after it.
        m_ExitCode = UsageExitCode;
        close();
        return;
    }
    // The messages of rejected switch values would otherwise reach nobody: they go to stderr
    // and, in batch mode, into the log file.
    ShowErrorsOf(this,
                 [&] { ReportRejectedValues(m_RunSettings, stderr, m_Logic.LogFileIsSafe()); });
    // The flag comes from the controller, where reading the command line has put it. Rejected
    // switch values do not stop a batch run; they have merely been reported by now.
    if (m_Controller.Batch())
        StartAnalysis();
}

// Returns false when a switch value was rejected and rethrows when the analysis refuses one. In
// both cases the fields show what was read up to then.
bool TFrmKestrelMain::ParseCommandLine() {
    // The reader leaves members alone that the command line does not give, so old values have to
    // be removed first.
    m_RunSettings = TRunSettings{};
    bool result = false;
    try {
        // The qualification is needed: without it the name would find this method, which takes no
        // arguments.
        result = app::ParseCommandLine(m_Arguments, m_Controller, m_RunSettings, Errors());
    } catch (...) {
        // The values read before the refused one reach the fields all the same.
        m_Logic.ApplyRunSettings(m_RunSettings);
        LoadFields();
        throw;
    }
    m_Logic.ApplyRunSettings(m_RunSettings);
    LoadFields();
    // With the cursor at the end, a path too long for the field shows its file name rather than
    // its first folders.
    m_EdtInputFileName->setCursorPosition(static_cast<int>(m_EdtInputFileName->text().size()));
    m_EdtOutputFileName->setCursorPosition(static_cast<int>(m_EdtOutputFileName->text().size()));
    return result;
}

// Copies the controls to the logic as typed, without checking them. The input file name is left
// out because EdtInputFileNameChange hands it over at each change.
void TFrmKestrelMain::StoreFields() {
    m_Logic.SetSignalIndex(m_CBSignal->currentIndex());
    m_Logic.LowestLPFilter = ToStdString(m_EdtLowestLPFilter->text());
    m_Logic.HighestHPFilter = ToStdString(m_EdtHighestHPFilter->text());
    m_Logic.F0 = ToStdString(m_EdtF0->text());
    m_Logic.B0 = ToStdString(m_EdtB0->text());
    m_Logic.Fc = ToStdString(m_EdtFc->text());
    m_Logic.SmootherRate = ToStdString(m_EdtSmootherRate->text());
    m_Logic.OutputFileName = ToStdString(m_EdtOutputFileName->text());
}

// Writes the logic's values to the controls. Without m_Loading, setting the input name would open
// the file again in the middle of the update and could reset the fields still to be copied.
void TFrmKestrelMain::LoadFields() {
    m_Loading = true;
    m_EdtInputFileName->setText(ToQString(m_Logic.InputFileName()));
    LoadSignalList();
    m_EdtLowestLPFilter->setText(ToQString(m_Logic.LowestLPFilter));
    m_EdtHighestHPFilter->setText(ToQString(m_Logic.HighestHPFilter));
    m_EdtF0->setText(ToQString(m_Logic.F0));
    m_EdtB0->setText(ToQString(m_Logic.B0));
    m_EdtFc->setText(ToQString(m_Logic.Fc));
    m_EdtSmootherRate->setText(ToQString(m_Logic.SmootherRate));
    m_EdtOutputFileName->setText(ToQString(m_Logic.OutputFileName));
    m_Loading = false;
}

// Rebuilds the signal list from the logic. Clearing the box and adding the first entry both change
// the current index, and without m_Loading CBSignalChange would overwrite the selection that is
// about to be restored.
void TFrmKestrelMain::LoadSignalList() {
    // The former value is put back at the end instead of false, because LoadFields calls this
    // halfway through its own protected update.
    const bool loading = m_Loading;
    m_Loading = true;
    m_CBSignal->clear();
    for (const std::string& entry : m_Logic.SignalEntries())
        m_CBSignal->addItem(ToQString(entry));
    m_CBSignal->setCurrentIndex(m_Logic.SignalIndex());
    m_CBSignal->setEnabled(m_CBSignal->count() > 0);
    m_Loading = loading;
}

// Translates the logic's field names into controls, so that the logic can ask for the focus
// without knowing any widget. None gives a null pointer, which callers must test.
QWidget* TFrmKestrelMain::ControlOf(TMainField field) const {
    switch (field) {
    case TMainField::None:
        return nullptr;
    case TMainField::InputFileName:
        return m_EdtInputFileName;
    case TMainField::Signal:
        return m_CBSignal;
    case TMainField::LowestLPFilter:
        return m_EdtLowestLPFilter;
    case TMainField::HighestHPFilter:
        return m_EdtHighestHPFilter;
    case TMainField::F0:
        return m_EdtF0;
    case TMainField::B0:
        return m_EdtB0;
    case TMainField::Fc:
        return m_EdtFc;
    case TMainField::SmootherRate:
        return m_EdtSmootherRate;
    case TMainField::OutputFileName:
        return m_EdtOutputFileName;
    }
    // Reached only by a value outside the enumeration; the switch has no default, so compilers can
    // warn when a new field lacks a case.
    return nullptr;
}

// Runs at each change of the text, so while a name is being typed the logic also receives its
// incomplete forms.
void TFrmKestrelMain::EdtInputFileNameChange() {
    if (m_Loading)
        return;
    ShowErrorsOf(this, [&] {
        try {
            m_Logic.SetInputFileName(ToStdString(m_EdtInputFileName->text()));
        } catch (...) {
            // An error while opening (a file held locked) leaves the list empty.
            m_CBSignal->clear();
            // The list is emptied before the error goes on to its display, so the signals of the
            // previous file do not stay selectable behind the message.
            m_CBSignal->setEnabled(false);
            throw;
        }
    });
    // Also runs after an error: the list then shows whatever entries the logic holds.
    LoadSignalList();
}

// The index is -1 when the list becomes empty.
void TFrmKestrelMain::CBSignalChange(int index) {
    if (!m_Loading)
        m_Logic.SetSignalIndex(index);
}

void TFrmKestrelMain::BtnBrowseInputFilenameClick() {
    // The dialog starts with the field's text; a confirmed choice replaces it.
    const QFileInfo start(m_EdtInputFileName->text());
    // An empty field would stand for the current directory, so it is skipped and the dialog stays
    // where it was last used. A folder that does not exist is skipped as well.
    if (!m_EdtInputFileName->text().isEmpty() && start.dir().exists())
        m_DlgOpen->setDirectory(start.dir());
    m_DlgOpen->selectFile(start.fileName());
    if (m_DlgOpen->exec() != QDialog::Accepted)
        return;
    const QStringList chosen = m_DlgOpen->selectedFiles();
    // Setting the text triggers EdtInputFileNameChange, which opens the file and refills the
    // signal list. Choosing the name already in the field changes nothing and opens nothing.
    if (!chosen.isEmpty() && !chosen.first().isEmpty())
        m_EdtInputFileName->setText(chosen.first());
}

void TFrmKestrelMain::BtnBrowseOutputFileNameClick() {
    // The dialog accepts an existing file without asking. A cancelled dialog returns an empty
    // name, which leaves the field as it was.
    const QString name =
        QFileDialog::getSaveFileName(this, "Save results as", m_EdtOutputFileName->text(),
                                     OutputFileFilter, nullptr, QFileDialog::DontConfirmOverwrite);
    if (!name.isEmpty())
        m_EdtOutputFileName->setText(name);
}

// The typed texts are stored first so that the logic works from what the user sees. No LoadFields
// follows: the new parameters reach the edits through RefreshParameterFields when the controller
// reports its change.
void TFrmKestrelMain::QuickSettings(int preset) {
    StoreFields();
    m_Logic.ApplyQuickSettings(preset);
    if (QWidget* control = ControlOf(m_Logic.FocusedField()))
        control->setFocus(Qt::OtherFocusReason);
}

void TFrmKestrelMain::BtnSlowWaveClick() {
    QuickSettings(1);
}
void TFrmKestrelMain::BtnAlphaClick() {
    QuickSettings(2);
}
void TFrmKestrelMain::BtnSpindlesClick() {
    QuickSettings(3);
}

// Needs no m_Loading, because none of these four edits has a change handler. The other fields are
// left alone.
void TFrmKestrelMain::RefreshParameterFields(void* /*sender*/) {
    // The logic has rewritten its parameter fields (unless it is resetting the analysis).
    m_EdtF0->setText(ToQString(m_Logic.F0));
    m_EdtB0->setText(ToQString(m_Logic.B0));
    m_EdtFc->setText(ToQString(m_Logic.Fc));
    m_EdtSmootherRate->setText(ToQString(m_Logic.SmootherRate));
    // Long values (1.80000000000000004) show their beginning.
    for (QLineEdit* field : {m_EdtF0, m_EdtB0, m_EdtFc, m_EdtSmootherRate})
        field->setCursorPosition(0);
}

// Moves the focus to the offending field only when the check fails; a successful check leaves the
// user's focus where it is.
bool TFrmKestrelMain::ValidateFields() {
    StoreFields();
    const bool ok = m_Logic.ValidateFields();
    if (QWidget* control = ControlOf(m_Logic.FocusedField()); control != nullptr && !ok)
        control->setFocus(Qt::OtherFocusReason);
    return ok;
}

void TFrmKestrelMain::CopyFieldsToController() {
    StoreFields();
    m_Logic.CopyFieldsToController();
}

// Called back by the logic during a run; true asks it to cancel. m_Progress is tested before each
// use, so that a progress window gone in the meantime gives false, meaning carry on.
bool TFrmKestrelMain::ShowProgress(const std::string& message, int percent) {
    if (!m_Progress)
        return false;
    m_Progress->SetMessage(message);
    if (m_Progress)
        m_Progress->SetPosition(percent);
    return m_Progress && m_Progress->CancelRequested();
}

void TFrmKestrelMain::ShowHistogram(void* /*sender*/, const analysis::THistogramInfo& info) {
    // Without owner, centred on this window; the analysis waits until the user closes it.
    TFrmShowSSSUhistogramPiB window;
    window.ShowHistogramInfo(info);
    // The contents come first because centring needs the window's size. A window 600 wide around a
    // centre at x = 500 gets its left edge at 500 - 300 = 200.
    window.move(frameGeometry().center() - QPoint(window.width() / 2, window.height() / 2));
    window.exec();
}

// Puts the progress window level with the start button, or above the main window when it would run
// off the bottom of the work area. With the work area ending at 1040, the button at 900 and a
// frame 200 high, 1100 is too low; a main window starting at 150 then gives 150 - 200 = -50, which
// becomes 0. Call it after the progress window is shown, as its frame is measured here.
void TFrmKestrelMain::PlaceProgressWindowForBatch() {
    QScreen* screen = this->screen();
    // QRect::bottom() is the last row inside the rectangle, so 1 is added to get the first row
    // below it: an area from 0 with height 1040 has bottom 1039 and yields 1040.
    const int workBottom = screen != nullptr ? screen->availableGeometry().bottom() + 1 : 0;
    const QPoint buttonTop = m_BtnStartAnalysis->mapToGlobal(QPoint(0, 0));
    const QRect frame = m_Progress->frameGeometry();
    int top = buttonTop.y();
    if (screen != nullptr && top + frame.height() > workBottom) {
        top = frameGeometry().top() - frame.height();
        if (top < 0)
            top = 0;
    }
    m_Progress->move(frame.left() + 40, top);
}

void TFrmKestrelMain::BtnStartAnalysisClick() {
    StartAnalysis();
}

// Makes one run with the progress window in front. A parameter error or an exception leaves the
// window open for another try, except where EndIfUnattended closes it; otherwise the window
// closes, since one run is the program's whole task.
void TFrmKestrelMain::StartAnalysis() {
    m_Progress = new TFrmProgressBar(this);
    m_Progress->SetMessage("Reading EDF inputfile...");
    // Showing and hiding the progress window both get this same object, so it has to live until
    // hideProgress has run.
    TDisabledWindows disabled;
    m_Progress->ShowBlocking(disabled);
    if (m_Controller.Batch())
        PlaceProgressWindowForBatch();
    // Each way out calls this before it shows a message or closes the window. Resetting m_Progress
    // makes a late ShowProgress call return false.
    const auto hideProgress = [&] {
        if (m_Progress)
            m_Progress->HideBlocking(disabled);
        m_Progress = nullptr;
    };

    TStartResult result = TStartResult::RunFailed;
    StoreFields();
    try {
        // The logic calls back into ShowProgress and ShowHistogram from here, so the progress
        // window must already be up.
        result = m_Logic.StartAnalysis(m_Controller.Batch());
    } catch (const std::exception& error) {
        // The log file could not be written, or the input could not be opened: the window
        // stays open.
        hideProgress();
        ShowErrorBox(this, error.what(), "Error");
        EndIfUnattended();
        return;
    }
    if (result == TStartResult::ParameterError) {
        // Copied so that the message no longer depends on the collector while the windows change.
        const std::string text = Errors().Text();
        hideProgress();
        if (QWidget* control = ControlOf(m_Logic.FocusedField()))
            control->setFocus(Qt::OtherFocusReason);
        ShowErrorBox(this, text, "Parameter error");
        EndIfUnattended();
        return;
    }
    // Any result other than ParameterError arrives here, RunFailed included, so a failed run
    // closes the window as well.
    m_RunMade = true;
    hideProgress();
    close();
}

// Both conditions count: a batch run on a real display stays open so that its user can correct the
// fields.
void TFrmKestrelMain::EndIfUnattended() {
    // Where nobody can correct the fields or read the message (a batch run without a display)
    // the program ends instead of waiting for a user.
    if (m_Controller.Batch() && IsOffscreenPlatform())
        close();
}

void TFrmKestrelMain::BtnCancelClick() {
    close();
}

namespace {
// A Qt message handler is a plain function without state of its own, so the previous handler has
// to be kept at namespace level.
QtMessageHandler g_PreviousMessageHandler = nullptr;

// On the offscreen platform of a batch run, Qt's notes about what that platform cannot do
// (raise a window, size hints) and about the missing session folder concern nobody.
void FilterOffscreenMessages(QtMsgType type, const QMessageLogContext& context,
                             const QString& message) {
    // Only warnings that begin with one of these two texts are dropped; other messages go to the
    // previous handler.
    if (type == QtWarningMsg && (message.startsWith("This plugin does not support") ||
                                 message.startsWith("QStandardPaths: XDG_RUNTIME_DIR")))
        return;
    if (g_PreviousMessageHandler != nullptr)
        g_PreviousMessageHandler(type, context, message);
}

// Call this at most once per process: a second call would record the filter as its own
// predecessor, and the next message would recurse without end.
void UseOffscreenPlatformQuietly() {
    g_PreviousMessageHandler = qInstallMessageHandler(FilterOffscreenMessages);
}

// Starts Qt's worker threads, as many as the descriptors and the address space left allow
// (common::WindowSystemThreadBudget); false, after saying so, when not even one can be created.
bool StartDrawingThreads(unsigned threads) {
    // Fewer threads than requested are enough; only zero counts as failure.
    if (StartWorkerThreads(static_cast<int>(threads)) > 0)
        return true;
    std::fprintf(stderr, "kestrel: out of memory: cannot start a drawing thread\n");
    return false;
}
} // namespace

// Runs the program with its window and returns the exit code. Before the window exists, 1 means
// that no display is configured, and 2 that the display cannot be used or no drawing thread is
// possible.
int RunKestrelWindow(int argc, char** argv) {
    // Copied before the QApplication is created, because Qt removes the options it recognises from
    // argv.
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    const bool batch = common::FindSwitch(arguments, "Batch");
    const bool usage = common::FindSwitch(arguments, "?");
    const unsigned threads = common::WindowSystemThreadBudget("kestrel", stderr);
    if (threads == 0)
        return 2;
    const common::TPlatformChoice choice =
        common::ChoosePlatform(common::CurrentDisplayEnvironment());
    // Only a plain window run needs a user at a display. Batch and usage runs pass the checks
    // below and may continue off screen.
    const bool interactive = !batch && !usage;
    if (interactive && choice.State == common::TDisplayState::NotConfigured) {
        std::fprintf(stderr, "Kestrel: the analysis window needs a display, but neither DISPLAY "
                             "nor WAYLAND_DISPLAY is set.\nRun with /Batch for unattended "
                             "processing, or start the program on a desktop.\n");
        return 1;
    }
    if (interactive && choice.State == common::TDisplayState::Unreachable) {
        std::fprintf(stderr, "kestrel: cannot open the display %s\n", choice.Description.c_str());
        return 2;
    }
    if (batch && choice.State == common::TDisplayState::Unreachable)
        std::fprintf(stderr, "kestrel: cannot open the display %s; drawing off screen\n",
                     choice.Description.c_str());
    // Must come before the QApplication, which settles on its platform while being constructed.
    // The message filter is installed before it too, so that it covers Qt's start.
    common::SelectPlatform(choice.Platform);
    if (choice.Platform == "offscreen")
        UseOffscreenPlatformQuietly();

    QApplication application(argc, argv);
    // Only a Wayland server answered, and Qt could not use it.
    if (interactive && choice.State == common::TDisplayState::Reachable && IsOffscreenPlatform()) {
        std::fprintf(stderr,
                     "kestrel: cannot open the display %s: Qt has no working Wayland "
                     "platform plugin\n",
                     choice.Description.c_str());
        return 2;
    }
    if (!StartDrawingThreads(threads))
        return 2;
    // The presenter and handler are set before the window exists and removed after the event loop,
    // so the controller does not keep them beyond this function.
    TKestrelGUIController& controller = Controller();
    controller.SetErrorPresenter([](const std::string& text, const std::string& caption) {
        ShowErrorBox(nullptr, text, caption);
    });
    controller.SetHistogramHandler(BatchHistogramHandler(controller));

    TFrmKestrelMain window(controller, arguments);
    window.show();
    // Returns when the last window closes, which is why the window's methods just call close() to
    // end the program.
    QApplication::exec();
    const int exitCode = window.ExitCode();
    controller.SetErrorPresenter(nullptr);
    controller.SetHistogramHandler(nullptr);
    return exitCode;
}

// Chooses between three routes: without /Batch the window runs, a batch run without histogram
// output needs no QApplication here, and one with /PrintPiB or /BMP gets a QApplication for
// drawing but no main window. cancelRequested serves the two batch routes; the window has its own
// way to cancel.
int RunKestrelProgram(int argc, char** argv, const std::function<bool()>& cancelRequested) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i)
        arguments.emplace_back(argv[i]);
    if (!common::FindSwitch(arguments, "Batch"))
        return RunKestrelWindow(argc, argv);

    TProgramStreams streams;
    streams.ErrIsTerminal = isatty(fileno(stderr)) != 0;
    // Leaving before any display or thread check lets a plain batch run work where drawing would
    // be impossible.
    if (!common::FindSwitch(arguments, "PrintPiB") && !common::FindSwitch(arguments, "BMP"))
        return RunProgram(arguments, streams, cancelRequested);

    // The histogram window is drawn, printed and saved, but nobody is asked anything: without
    // a display that answers it is drawn off screen.
    const unsigned threads = common::WindowSystemThreadBudget("kestrel", stderr);
    if (threads == 0)
        return 2;
    // A true result means drawing off screen, where Qt's notes about that platform are filtered
    // out; this again has to precede the QApplication.
    if (common::PrepareDrawingPlatform("kestrel", stderr))
        UseOffscreenPlatformQuietly();
    QApplication application(argc, argv);
    if (!StartDrawingThreads(threads))
        return 2;
    // The handler is passed as a function that makes it, because it needs the controller, which
    // RunProgram supplies when it calls this. The QApplication above stays alive until the run has
    // returned.
    return RunProgram(
        arguments, streams, cancelRequested,
        [](TCustomKestrelController& controller) { return BatchHistogramHandler(controller); });
}

} // namespace kestrel::app
