/*
 * Drives the main window as a user would, by setting field texts and clicking buttons, and checks
 * the fields, the error texts, the focus and the results of runs. The fixture pairs one controller
 * with one shown window, and tests fill the fields through its helpers before they validate or
 * start. A start click blocks until the run and its modal histogram are over, so timers and
 * progress subscribers set up beforehand do what has to happen meanwhile. The command-line tests
 * build windows of their own with an argument list. The last group starts this same executable
 * again as the desktop program and judges it by exit code, output streams and files.
 */
#include "app/uFrmKestrelMain.h"

#include "GuiTestSupport.h"
#include "app/uFrmPiBHistogram.h"
#include "tests/common/LocaleEnv.h"
#include "tests/support/TestSupport.h"

#include <cmath>
#include <filesystem>
#include <string>

#include <QApplication>
#include <QChart>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::app;
using kestrel::testing::TMessageRecorder;

namespace {

namespace kt = kestrel::testing;

// Gives each test a fresh folder, controller and visible window. Tests that need other arguments
// build a second window and leave this one idle.
class TFrmKestrelMainTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_Window = std::make_unique<TFrmKestrelMain>(m_Controller);
        m_Window->show();
        // Showing only queues events. Handling them here gets the first activation, which reads
        // the command line, out of the way before a test types into the fields.
        ProcessMessages();
    }
    void TearDown() override {
        // The window goes first, and events still queued are handled while the controller and the
        // folder exist.
        m_Window.reset();
        ProcessMessages();
    }

    // Writes a recording and types its name into the input field.
    std::string TypeRecording(const std::vector<std::string>& labels, int rate, int seconds) {
        // The name is the same on every call, so a second call within a test replaces the first
        // recording.
        const std::string name = m_Dir.File("in.edf");
        kt::WriteBytes(name, kt::BuildRecording(labels, rate, seconds));
        // Setting the text is enough to make the window read the file and fill the signal list, so
        // the file has to be written before this line.
        m_Window->EdtInputFileName()->setText(QString::fromStdString(name));
        return name;
    }
    // Fills every field with a valid value.
    void FillFields() {
        // The list selects its first signal by itself, so no test has to choose one after this.
        TypeRecording({"EEG C3-A2"}, 256, 120);
        m_Window->EdtLowestLPFilter()->setText("70");
        m_Window->EdtHighestHPFilter()->setText("0.5");
        // Supplies the analysis parameters, among them f0 = 1, B = 1.5 and a smoother rate of
        // 0.01666. Without them validation would fail on the empty fields.
        m_Window->BtnSlowWave()->click();
        m_Window->EdtOutputFileName()->setText(QString::fromStdString(m_Dir.File("out.edf")));
    }

    // Members are destroyed in reverse order, so the window, which is built on the controller, has
    // to stay declared after it.
    kt::TTempDir m_Dir;
    TCustomKestrelController m_Controller;
    std::unique_ptr<TFrmKestrelMain> m_Window;
};

TEST_F(TFrmKestrelMainTest, ControlsCarryTheirNamesAndCaptions) {
    EXPECT_EQ(m_Window->windowTitle(), QString("Kestrel analysis"));
    const struct {
        const char* Name;
        const char* Caption;
    } labels[] = {{"LblInputFileName", "Filename"},
                  {"LblSignalNr", "Signal number"},
                  {"LblAppliedFilters", "Filters that were applied to this signal"},
                  {"LblLowestLP", "Lowest LP filter"},
                  {"LblHighestHP", "Highest HP filter"},
                  {"LblFo", "f0"},
                  {"LblB", "B"},
                  {"LblFc", "Fc"},
                  {"LblSmootherRate", "Smootherrate"},
                  {"LblSmootherRateDimension", "/s"},
                  {"LblUnderSampling", "Undersampling"},
                  {"LblOutputFileName", "Filename"}};
    // The lookup goes by Qt object name, so renaming a control breaks this test even when its
    // caption stays. ASSERT_NE ends the test before a null control would be dereferenced.
    for (const auto& label : labels) {
        SCOPED_TRACE(label.Name);
        const auto* control = m_Window->findChild<QLabel*>(label.Name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->text(), QString(label.Caption));
    }
    const struct {
        const char* Name;
        const char* Caption;
    } groups[] = {{"GBInputSignal", "Input signal"},
                  {"GBAnalysisParameters", "Analysis parameters"},
                  {"GBQuickSettings", "Quick settings"},
                  {"GBOutputFile", "Output file"}};
    for (const auto& group : groups) {
        SCOPED_TRACE(group.Name);
        const auto* control = m_Window->findChild<QGroupBox*>(group.Name);
        ASSERT_NE(control, nullptr);
        EXPECT_EQ(control->title(), QString(group.Caption));
    }
    EXPECT_FALSE(m_Window->findChild<QLabel*>("LblUnderSampling")->isEnabled());
    EXPECT_EQ(m_Window->EdtF0()->objectName(), QString("EdtF0"));
    EXPECT_EQ(m_Window->BtnStartAnalysis()->text(), QString("Start Analysis"));
    EXPECT_EQ(m_Window->BtnSpindles()->text(), QString("Spindles"));
}

TEST_F(TFrmKestrelMainTest, ListsTheSignalsOfTheTypedFile) {
    // An entry is built from the signal's place counted from 1, its label and its rate: 200
    // samples in a one-second record give "1 - EEG Fpz-Cz (200Hz)".
    TypeRecording({"EEG Fpz-Cz", "EEG Pz-Oz", "EOG horizontal"}, 200, 3);
    QComboBox* list = m_Window->CBSignal();
    ASSERT_EQ(list->count(), 3);
    EXPECT_EQ(list->itemText(0), QString("1 - EEG Fpz-Cz (200Hz)"));
    EXPECT_EQ(list->itemText(1), QString("2 - EEG Pz-Oz (200Hz)"));
    EXPECT_EQ(list->itemText(2), QString("3 - EOG horizontal (200Hz)"));
    EXPECT_EQ(list->currentIndex(), 0);
    EXPECT_TRUE(list->isEnabled());
    EXPECT_EQ(m_Window->PatientText(), "MCN-0042 F 02-MAR-1961 X");

    // An empty name has to take the old file's signals away as well, or a signal of a file no
    // longer named could still be chosen.
    m_Window->EdtInputFileName()->clear();
    EXPECT_EQ(list->count(), 0);
    EXPECT_FALSE(list->isEnabled());
}

TEST_F(TFrmKestrelMainTest, BrowsingForTheInputFileReplacesTheFieldText) {
    const std::string name = m_Dir.File("night.rec");
    kt::WriteBytes(name, kt::BuildRecording({"EEG"}, 100, 2));
    QFileDialog* dialog = m_Window->DlgOpen();
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(dialog->objectName(), QString("DlgOpen"));
    EXPECT_EQ(dialog->nameFilters(),
              (QStringList{"EDF / EDF+ / BDF / BDF+ files (*.rec *.edf *.bdf)", "All Files (*)"}));
    // Only Qt's own dialog has child widgets that the timer below can find and type into, so this
    // must be set before the dialog opens.
    dialog->setOption(QFileDialog::DontUseNativeDialog);
    // Chooses the file in the dialog as soon as it is up.
    QTimer chooser;
    // Counts timer ticks only while the dialog is visible. The steps run on ticks 1, 3 and 5,
    // which leaves a tick between them for the dialog to handle its events.
    int ticks = 0;
    // Past tick 100, about two seconds, the dialog is rejected, so a failure shows in the checks
    // below instead of hanging the test. The casts to QDialog are needed because QFileDialog
    // declares accept as protected.
    QObject::connect(&chooser, &QTimer::timeout, [&] {
        if (!dialog->isVisible())
            return;
        ++ticks;
        if (ticks == 1)
            dialog->setDirectory(QString::fromStdString(m_Dir.Path().string()));
        else if (ticks == 3) {
            // Typed into the dialog's file-name field, as a user would.
            if (auto* edit = dialog->findChild<QLineEdit*>("fileNameEdit"))
                edit->setText("night.rec");
        } else if (ticks == 5)
            static_cast<QDialog*>(dialog)->accept();
        else if (ticks > 100)
            static_cast<QDialog*>(dialog)->reject();
    });
    // Has to run before the click, which does not return until the dialog closes. The dialog's own
    // event loop then delivers the ticks.
    chooser.start(20);
    m_Window->BtnBrowseInputFilename()->click();
    EXPECT_EQ(m_Window->EdtInputFileName()->text().toStdString(), name);
    ASSERT_EQ(m_Window->CBSignal()->count(), 1);
    EXPECT_EQ(m_Window->CBSignal()->itemText(0), QString("1 - EEG (100Hz)"));
}

TEST_F(TFrmKestrelMainTest, NoValidEdfFileLeavesTheListEmptyAndDisabled) {
    const std::string text = m_Dir.File("notes.edf");
    kt::WriteBytes(text, "this is not an EDF header");
    // Three different failures must end alike: a file without an EDF header, a name that does not
    // exist and the name of a folder.
    for (const std::string& name : {text, m_Dir.File("missing.edf"), m_Dir.Path().string()}) {
        SCOPED_TRACE(name);
        m_Window->EdtInputFileName()->setText(QString::fromStdString(name));
        EXPECT_EQ(m_Window->CBSignal()->count(), 0);
        EXPECT_FALSE(m_Window->CBSignal()->isEnabled());
    }
}

TEST_F(TFrmKestrelMainTest, QuickSettingsRewriteTheFieldsAndFocusTheFirstEmptyOne) {
    kt::TLocaleEnv locale("C"); // the texts of a "." locale
    m_Window->BtnSlowWave()->click();
    EXPECT_EQ(m_Window->EdtF0()->text(), QString("1"));
    EXPECT_EQ(m_Window->EdtB0()->text(), QString("1.5"));
    EXPECT_EQ(m_Window->EdtSmootherRate()->text(),
              QString::fromStdString(TCustomKestrelController::ShowValue(0.01666)));

    // Alpha leaves both f0 and the smoother rate empty for the user to fill in. The focus goes to
    // f0, the first of the two.
    m_Window->BtnAlpha()->click();
    EXPECT_EQ(m_Window->EdtF0()->text(), QString(""));
    EXPECT_EQ(m_Window->EdtB0()->text(), QString("3.5"));
    EXPECT_EQ(m_Window->EdtFc()->text(),
              QString::fromStdString(TCustomKestrelController::ShowValue(1.8)));
    EXPECT_EQ(m_Window->EdtSmootherRate()->text(), QString(""));
    EXPECT_EQ(m_Window->focusWidget(), m_Window->EdtF0());

    // Spindles sets the same values; with f0 typed the focus goes to the smoother rate.
    m_Window->BtnSlowWave()->click();
    // The slow wave click has put B back to 1.5, so the 3.5 below can only come from this button
    // and not from the earlier Alpha click.
    m_Window->BtnSpindles()->click();
    EXPECT_EQ(m_Window->EdtB0()->text(), QString("3.5"));
    EXPECT_EQ(m_Window->focusWidget(), m_Window->EdtF0());
}

TEST_F(TFrmKestrelMainTest, ParameterFieldsFollowEveryChangeOfTheAnalysis) {
    kt::TLocaleEnv locale("C");
    // The controller is changed directly and no events are handled before the check, so the window
    // has to update its field within the call.
    m_Controller.SetF0(0.5);
    EXPECT_EQ(m_Window->EdtF0()->text(), QString("0.5"));
    // NaN stands for a value that is not set and appears as an empty field, not as the text "nan".
    m_Controller.SetB(std::nan(""));
    EXPECT_EQ(m_Window->EdtB0()->text(), QString(""));
}

TEST_F(TFrmKestrelMainTest, ValidationReportsEveryFailedCheckAndFocusesTheFirst) {
    FillFields();
    // Proves the starting point valid, so that a failure in the loop comes from the one field the
    // row changes.
    ASSERT_TRUE(m_Window->ValidateFields());

    struct TRow {
        const char* Name;
        QLineEdit* Field;
        const char* Text;
        const char* Message;
    };
    // The filters already applied come with what the signal's header says about them.
    const char* const filtersHint = "\r\nthe header of signal 1 says HP:0.1Hz LP:75Hz";
    // The bad texts cover an empty field, a text that is no number and a number with two decimal
    // points.
    const TRow rows[] = {
        {"lp", m_Window->EdtLowestLPFilter(), "", "Invalid LP filter value"},
        {"hp", m_Window->EdtHighestHPFilter(), "x", "Invalid HP filter value"},
        {"f0", m_Window->EdtF0(), "", "Invalid F0 value"},
        {"b0", m_Window->EdtB0(), "1.5.5", "Invalid B0 value"},
        {"fc", m_Window->EdtFc(), "", "Invalid Fc value"},
        {"rate", m_Window->EdtSmootherRate(), "", "Invalid SmootherRate value"},
        {"output", m_Window->EdtOutputFileName(), "", "No valid outputfilename"},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        // The old text is put back at the end of the round, so only one field is wrong at a time
        // and exactly one message is due.
        const QString kept = row.Field->text();
        row.Field->setText(row.Text);
        m_Window->Errors().Clear();
        // Moves the focus to a field no row tests, so that finding it on the row's field
        // afterwards shows that validation put it there.
        m_Window->EdtInputFileName()->setFocus();
        EXPECT_FALSE(m_Window->ValidateFields());
        const bool filter = row.Field == m_Window->EdtLowestLPFilter() ||
                            row.Field == m_Window->EdtHighestHPFilter();
        // The whole text is compared, so an additional message fails too. For the lp row it is
        // "Invalid LP filter value", a line break, the header hint for signal 1 and a closing line
        // break; for f0 it is just the message and its line break.
        EXPECT_EQ(m_Window->Errors().Text(),
                  std::string(row.Message) + (filter ? filtersHint : "") + "\r\n");
        EXPECT_EQ(m_Window->focusWidget(), row.Field);
        row.Field->setText(kept);
    }
}

TEST_F(TFrmKestrelMainTest, SignalChecksNameTheListOrTheFile) {
    FillFields();
    // Deselects the signal while the file stays valid, which separates this error from that of a
    // bad file.
    m_Window->CBSignal()->setCurrentIndex(-1);
    EXPECT_FALSE(m_Window->ValidateFields());
    // The first line says what is wrong, the second which signals there are.
    const std::string text = m_Window->Errors().Text();
    // Cuts the text at its first line break, since the lines after it describe the file at hand.
    EXPECT_EQ(text.substr(0, text.find("\r\n")), "No input signal selected");
    EXPECT_NE(text.find("\r\nthe signals of "), std::string::npos) << text;
    EXPECT_EQ(m_Window->focusWidget(), m_Window->CBSignal());

    m_Window->Errors().Clear();
    // This empties the signal list too, yet only the file is reported: without a file, a complaint
    // about the selection would not help.
    m_Window->EdtInputFileName()->clear();
    EXPECT_FALSE(m_Window->ValidateFields());
    EXPECT_EQ(m_Window->Errors().Text(), "No valid EDF inputfile selected\r\n");
    EXPECT_EQ(m_Window->focusWidget(), m_Window->EdtInputFileName());
}

TEST_F(TFrmKestrelMainTest, CommaIsAcceptedAsDecimalSeparator) {
    FillFields();
    m_Window->EdtF0()->setText("1,5");
    EXPECT_TRUE(m_Window->ValidateFields());
}

TEST_F(TFrmKestrelMainTest, StartWithEmptyFieldsShowsOneParameterErrorBoxAndStaysOpen) {
    FillFields();
    m_Window->EdtF0()->clear();
    m_Window->EdtOutputFileName()->clear();
    // Must exist before the click. Its hook catches the message box, which would otherwise wait
    // for someone to close it.
    TMessageRecorder recorder;
    m_Window->BtnStartAnalysis()->click();
    // Two fields are wrong but one box is expected, with the messages joined in field order and
    // the focus on the first of them.
    ASSERT_EQ(recorder.Messages().size(), 1u);
    EXPECT_EQ(recorder.Messages()[0].Caption, "Parameter error");
    EXPECT_EQ(recorder.Messages()[0].Text, "Invalid F0 value\r\nNo valid outputfilename\r\n");
    EXPECT_EQ(m_Window->focusWidget(), m_Window->EdtF0());
    EXPECT_TRUE(m_Window->isVisible());
    EXPECT_TRUE(m_Window->isEnabled());
    // No progress window and no run made show that the start was refused before the analysis
    // began.
    EXPECT_EQ(m_Window->ProgressWindow(), nullptr);
    EXPECT_FALSE(m_Window->RunMade());
}

// Closes the modal histogram window as soon as it is up, and remembers its title.
class THistogramCloser : public QObject {
public:
    THistogramCloser() {
        // The start click does not return while the histogram is open, so it is closed from a
        // timer that the modal event loop keeps serving. Create the closer before clicking.
        connect(&m_Timer, &QTimer::timeout, this, [this] {
            // The cast gives null when no modal window is up or when it is of another type, and
            // the timer simply tries again on its next tick.
            if (auto* window =
                    qobject_cast<TFrmShowSSSUhistogramPiB*>(QApplication::activeModalWidget())) {
                // Read before the click, which closes the window.
                m_Title = window->Chart()->title().toStdString();
                window->BtnOk()->click();
            }
        });
        m_Timer.start(20);
    }
    // Stays empty when no histogram came up, so a check of the title also checks that the window
    // appeared.
    const std::string& Title() const { return m_Title; }

private:
    QTimer m_Timer;
    std::string m_Title;
};

TEST_F(TFrmKestrelMainTest, AFinishedRunShowsTheHistogramAndClosesTheWindow) {
    FillFields();
    TMessageRecorder recorder;
    std::vector<std::string> errors;
    // Collects run errors in place of a message box. They are separate from the parameter errors,
    // which reach the recorder.
    m_Controller.SetErrorPresenter(
        [&](const std::string& text, const std::string&) { errors.push_back(text); });
    THistogramCloser closer;
    m_Window->BtnStartAnalysis()->click();
    // The streamed part is evaluated only when the check fails, so front() is never called on an
    // empty vector.
    EXPECT_TRUE(errors.empty()) << errors.front();
    EXPECT_TRUE(recorder.Messages().empty());
    // Searching backwards from position 0 can match only at the start, so this tests the prefix
    // and leaves the computed value after it open.
    EXPECT_EQ(closer.Title().rfind("SS-SU histogram and detected (LOG)piB(=", 0), 0u);
    EXPECT_FALSE(m_Window->isVisible());
    EXPECT_TRUE(m_Window->RunMade());
    EXPECT_TRUE(std::filesystem::exists(m_Dir.File("out.edf")));
    EXPECT_EQ(m_Controller.Analysis().SignalDefinition(), "0:(0)");
}

TEST_F(TFrmKestrelMainTest, CancelInTheProgressWindowStopsTheRunAndClosesTheWindow) {
    FillFields();
    std::vector<std::string> errors;
    m_Controller.SetErrorPresenter(
        [&](const std::string& text, const std::string&) { errors.push_back(text); });
    bool otherWindowsDisabled = false;
    // Subscribed before the window's own handler: presses Cancel at the first report.
    struct TPresser {
        TFrmKestrelMain* Window;
        bool* Disabled;
        void Press(void*, const std::string&, double) {
            // The progress window is null outside a run, hence the test. The main window must be
            // disabled while the progress window stays usable, or Cancel could not be pressed.
            if (TFrmProgressBar* progress = Window->ProgressWindow()) {
                *Disabled = !Window->isEnabled() && progress->isEnabled();
                progress->BtnCancel()->click();
            }
        }
    } presser{m_Window.get(), &otherWindowsDisabled};
    m_Controller.OnProgress().Subscribe(&presser, &TPresser::Press);
    // Should the cancel fail, the run would end in the modal histogram. The closer keeps that from
    // blocking the test.
    THistogramCloser closer;
    m_Window->BtnStartAnalysis()->click();
    // The presser is a local object while the controller belongs to the fixture, so the
    // subscription must not outlive this function.
    m_Controller.OnProgress().UnsubscribeAll(&presser);

    EXPECT_TRUE(otherWindowsDisabled);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Analysis error:\r\n\r\n", 0), 0u) << errors[0];
    EXPECT_NE(errors[0].find("Canceled by user"), std::string::npos) << errors[0];
    // A canceled run closes the window just as a finished one does, and it must be enabled again
    // by then.
    EXPECT_FALSE(m_Window->isVisible());
    EXPECT_TRUE(m_Window->isEnabled());
}

TEST_F(TFrmKestrelMainTest, CommandLineFillsTheFields) {
    kt::TLocaleEnv locale("C");
    const std::string input = m_Dir.File("in.edf");
    kt::WriteBytes(input, kt::BuildRecording({"A", "B", "C"}, 200, 2));
    // The arguments by position are input, signal, output, f0, B, Fc and smoother rate. Options
    // may start with "/" or "-", use ":" or "=" and come in either case, and a comma counts as a
    // decimal point: "3,5" shows as 3.5.
    TFrmKestrelMain window(m_Controller, {input, "2", m_Dir.File("out.edf"), "0.5", "3,5", "1.8",
                                          "0.02", "/LP:35", "-hp=0,3"});
    // This window is never shown, so no activation reads its arguments and the test has to ask for
    // it.
    EXPECT_TRUE(window.ParseCommandLine());
    EXPECT_EQ(window.EdtInputFileName()->text().toStdString(), input);
    EXPECT_EQ(window.EdtInputFileName()->cursorPosition(),
              window.EdtInputFileName()->text().size());
    // Signal numbers count from 1 and list positions from 0, so "2" selects position 1.
    EXPECT_EQ(window.CBSignal()->currentIndex(), 1);
    EXPECT_EQ(window.EdtF0()->text(), QString("0.5"));
    EXPECT_EQ(window.EdtB0()->text(), QString("3.5"));
    EXPECT_EQ(window.EdtLowestLPFilter()->text(), QString("35"));
    EXPECT_EQ(window.EdtHighestHPFilter()->text(),
              QString::fromStdString(TCustomKestrelController::ShowValue(0.3)));
}

// Under a "." and a "," locale, the window shows what the command line gave with the user's
// separator and a run started from it gets the same numbers, also those that a "." would make
// ambiguous under a "," locale (0.375 from an f0 file, 1,125, 62,125).
TEST_F(TFrmKestrelMainTest, FieldsShowAndReadTheUserLocalesDecimals) {
    const struct {
        const char* Locale;
        const char* Fc;
        const char* LP;
        const char* F0Field;
    } rows[] = {
        {kt::EnglishLocale, "1.125", "/LP:62.125", "0.375"},
        {kt::GermanLocale, "1,125", "/LP:62,125", "0,375"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Locale);
        // The skip returns from the whole test, so rows after a missing locale are not run either.
        if (!kt::TLocaleEnv::Installed(row.Locale))
            GTEST_SKIP() << row.Locale << " is not installed (scripts/bootstrap installs it)";
        // Set before the controller and the window are built, so that both work under the row's
        // locale from the start.
        kt::TLocaleEnv locale(row.Locale);
        const std::string input = m_Dir.File("in.edf");
        kt::WriteBytes(input, kt::BuildRecording({"EEG C3-A2"}, 256, 120));
        const std::string f0 = m_Dir.File("f0.txt");
        // The f0 argument may name a file holding the value. Its text uses "." under both locales,
        // while the field must show "0,375" under the German one.
        kt::WriteBytes(f0, "0.375\n");
        // One output name per locale, so the file of the first row cannot satisfy the existence
        // check of the second.
        const std::string output = m_Dir.File(std::string("out-") + row.Locale + ".edf");
        TCustomKestrelController controller;
        TFrmKestrelMain window(
            controller, {input, "1", output, f0, "0.5", row.Fc, "0.01666", row.LP, "/HP:0.1"});
        window.show();
        ProcessMessages();
        EXPECT_TRUE(window.ParseCommandLine());
        EXPECT_EQ(window.EdtF0()->text(), QString(row.F0Field));
        EXPECT_EQ(window.EdtFc()->text(), QString(row.Fc));
        // Adding 4 skips the "/LP:" in front, so "/LP:62,125" is compared as "62,125".
        EXPECT_EQ(window.EdtLowestLPFilter()->text(), QString(row.LP + 4));
        std::vector<std::string> errors;
        controller.SetErrorPresenter(
            [&](const std::string& text, const std::string&) { errors.push_back(text); });
        TMessageRecorder recorder;
        THistogramCloser closer;
        window.BtnStartAnalysis()->click();
        for (const auto& message : recorder.Messages())
            ADD_FAILURE() << message.Caption << ": " << message.Text;
        EXPECT_TRUE(errors.empty()) << errors.front();
        EXPECT_TRUE(window.RunMade());
        EXPECT_TRUE(std::filesystem::exists(output));
        const auto& analysis = controller.Analysis();
        // Exact comparison works because these values are whole eighths, which a double holds
        // exactly: 3/8, 9/8 and 497/8. Taking the comma of "1,125" for a thousands separator would
        // give 1125 and fail.
        EXPECT_EQ(analysis.F0(), 0.375);
        EXPECT_EQ(analysis.Fc(), 1.125);
        EXPECT_EQ(analysis.LowestLPFilter(), 62.125);
    }
}

TEST_F(TFrmKestrelMainTest, SignalNumberOutsideTheListSelectsNothing) {
    const std::string input = m_Dir.File("in.edf");
    kt::WriteBytes(input, kt::BuildRecording({"A", "B", "C"}, 200, 2));
    // One number below the range, one text that is no number and one number just past the three
    // signals. None may fall back to the first signal.
    for (const char* number : {"0", "abc", "4"}) {
        SCOPED_TRACE(number);
        TFrmKestrelMain window(m_Controller, {input, number});
        (void)window.ParseCommandLine();
        EXPECT_EQ(window.CBSignal()->count(), 3);
        EXPECT_EQ(window.CBSignal()->currentIndex(), -1);
    }
}

// ---- the whole program in a child process ----

struct TProgramResult {
    // Stays -1 when the program does not start or does not finish in time, and becomes -2 when it
    // crashes, so neither can pass for an exit code the tests expect.
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// Runs this test program as the desktop program without any display.
TProgramResult RunProgram(const QStringList& arguments) {
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove("DISPLAY");
    environment.remove("WAYLAND_DISPLAY");
    // The test program sets this variable to "offscreen" for itself and the child would inherit
    // it. Without removing it the child would never face a missing display.
    environment.remove("QT_QPA_PLATFORM");
    QProcess process;
    process.setProcessEnvironment(environment);
    // Starts the running executable again. Its main function sees the first argument and hands the
    // rest to the desktop program.
    process.start(QCoreApplication::applicationFilePath(),
                  QStringList{"--kestrel-window"} + arguments);
    TProgramResult result;
    // Waits up to five minutes, since a batch run does a whole analysis. After a kill the second
    // wait lets the process end before its QProcess object is destroyed.
    if (!process.waitForFinished(300000)) {
        process.kill();
        process.waitForFinished();
        return result;
    }
    result.ExitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -2;
    result.Out = process.readAllStandardOutput().toStdString();
    result.Err = process.readAllStandardError().toStdString();
    return result;
}

TEST(KestrelWindowProgramTest, BatchRunWithoutDisplaySavesTheBitmap) {
    kt::TTempDir dir;
    const std::string input = dir.File("in.edf");
    kt::WriteBytes(input, kt::BuildRecording({"EEG C3-A2"}, 256, 120));
    const std::string output = dir.File("out.edf");
    const TProgramResult result =
        RunProgram({QString::fromStdString(input), "1", QString::fromStdString(output), "1", "1.5",
                    "1.8", "0.01666", "/LP:70", "/HP:0.5", "/Batch", "/BMP", "/PrintPiB"});
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    // On failure the run's log, named after the output file, is printed, as it may tell why
    // nothing was written.
    EXPECT_TRUE(std::filesystem::exists(output)) << kt::ReadBytes(dir.File("out.log"));
    const std::string bitmap = kt::ReadBytes(dir.File("out.bmp"));
    ASSERT_GT(bitmap.size(), 54u) << result.Err;
    EXPECT_EQ(bitmap.substr(0, 2), "BM");
    // With a default printer the histogram goes to paper and there is no PDF to check. The checks
    // above have already run by then.
    if (HasDefaultPrinter())
        GTEST_SKIP() << "printed on the system's default printer";
    // Reads just the first five bytes, the signature with which a PDF file starts.
    EXPECT_EQ(kt::ReadBytes(dir.File("out.pdf"), 5), "%PDF-");
    EXPECT_NE(kt::ReadBytes(dir.File("out.log")).find("out.pdf"), std::string::npos);
}

TEST(KestrelWindowProgramTest, RefusedThresholdInBatchModeFailsWithoutDisplay) {
    kt::TTempDir dir;
    // The input file is never written, yet the error expected is the one about the threshold: -3
    // is not above 0. It has to reach both stderr and the log.
    const TProgramResult result =
        RunProgram({QString::fromStdString(dir.File("in.edf")), "1",
                    QString::fromStdString(dir.File("out.edf")), "1", "1.5", "1.8", "0.01666",
                    "/Batch", "/BMP", "/XPiBPlus=-3"});
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Err.find("XPiBplus should be > 0"), std::string::npos) << result.Err;
    EXPECT_NE(kt::ReadBytes(dir.File("out.log")).find("XPiBplus should be > 0"), std::string::npos);
}

TEST(KestrelWindowProgramTest, BatchRunWithInvalidFieldsFailsWithoutDisplay) {
    kt::TTempDir dir;
    // Here the options are fine and the input is missing, so field validation fails. In batch mode
    // its text goes to stderr under the caption a box would carry.
    const TProgramResult result =
        RunProgram({QString::fromStdString(dir.File("missing.edf")), "1",
                    QString::fromStdString(dir.File("out.edf")), "1", "1.5", "1.8", "0.01666",
                    "/LP:70", "/HP:0.5", "/Batch", "/PrintPiB"});
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Err.find("Parameter error"), std::string::npos) << result.Err;
    EXPECT_NE(result.Err.find("No valid EDF inputfile selected"), std::string::npos);
}

TEST(KestrelWindowProgramTest, UsageWithoutDisplayGoesToStdoutWithExitCodeOne) {
    // The request for help wins over the file name next to it, and needs neither that file nor a
    // display.
    const TProgramResult result = RunProgram({"in.edf", "/?"});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Out, UsageText() + "\n");
}

TEST(KestrelWindowProgramTest, InteractiveStartWithoutDisplaySaysSo) {
    // No arguments means an interactive start, which must end with a message and exit code 1,
    // while the failed batch runs above end with 2.
    const TProgramResult result = RunProgram({});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_NE(result.Err.find("needs a display"), std::string::npos) << result.Err;
}

} // namespace
