// The main window's fields, checks and start sequence, without a window.

#include "app/uKestrelMainLogic.h"

#include "tests/analysis/uAnalysisFixtures.h"
#include "tests/common/LocaleEnv.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::app;
using kestrel::testing::TTempDir;

namespace {

// Writes in.edf into dir, with signals labelled "EEG 1", "EEG 2" and so on. The name is fixed, so
// a second call with the same directory writes to the same file. The sample function ignores the
// signal index and gives all signals the same wave.
std::string Recording(const TTempDir& dir, int fs = 200, int seconds = 60, int signals = 3) {
    const std::string name = dir.File("in.edf");
    kestrel::testing::WriteRecording(
        name, fs, seconds, signals,
        [fs](int, std::int64_t i) { return kestrel::testing::SleepLikeSample(fs, i); },
        "P-7 F X Jones");
    return name;
}

// Fields of a run that passes every check.
void FillValid(TKestrelMainLogic& logic, const std::string& input, const std::string& output) {
    // Comes first because it also rebuilds the signal list and selects the first signal, which the
    // field checks need. A test that wants another signal must choose it after this call.
    logic.SetInputFileName(input);
    logic.LowestLPFilter = "70";
    logic.HighestHPFilter = "0.5";
    logic.F0 = "1";
    logic.B0 = "1.5";
    logic.Fc = "1.8";
    logic.SmootherRate = "0.01666";
    logic.OutputFileName = output;
}

} // namespace

TEST(TKestrelMainLogicTest, InputFileFillsTheSignalList) {
    TTempDir dir;
    TKestrelGUIController controller;
    TKestrelMainLogic logic(controller);
    logic.SetInputFileName(Recording(dir));
    ASSERT_EQ(logic.SignalEntries().size(), 3u);
    // The texts count signals from 1, while SignalIndex counts from 0 and uses -1 for no
    // selection.
    EXPECT_EQ(logic.SignalEntries()[0], "1 - EEG 1 (200Hz)");
    EXPECT_EQ(logic.SignalEntries()[2], "3 - EEG 3 (200Hz)");
    EXPECT_EQ(logic.SignalIndex(), 0);
    EXPECT_EQ(logic.PatientText(), "P-7 F X Jones");
    // An index beyond the three entries clears the selection; it is not cut back to the last
    // entry.
    logic.SetSignalIndex(5);
    EXPECT_EQ(logic.SignalIndex(), -1);
    logic.SetInputFileName("");
    EXPECT_TRUE(logic.SignalEntries().empty());
    EXPECT_EQ(logic.SignalIndex(), -1);
    // A file that does not exist ends like an empty name, with an empty list and no exception.
    logic.SetInputFileName(dir.File("none.edf"));
    EXPECT_TRUE(logic.SignalEntries().empty());
}

// SignalNr as typed: a whole number counts from 1, any other text is a label compared without
// regard to case and surrounding blanks; a shared label is refused with the numbers that share
// it.
TEST(TKestrelMainLogicTest, SignalIsChosenByNumberOrLabel) {
    TTempDir dir;
    const std::string input = Recording(dir);
    // Signal 3 takes the label of signal 1.
    std::string bytes = kestrel::testing::ReadBytes(input);
    // An EDF header stores each field for all signals in a row, so finding the label takes the
    // signal count, 3, as well as the index from 0, which is 2 for the third signal.
    kestrel::testing::PatchSignalField(bytes, 3, 2, kestrel::testing::edf_field::Label, "EEG 1");
    const std::string shared = dir.File("shared.edf");
    kestrel::testing::WriteBytes(shared, bytes);
    const struct {
        const char* Name;
        const std::string* File;
        const char* Text;
        // Expected index from 0, or -1 when the text chooses no signal; the expected return value
        // of SelectSignal follows from it.
        int Index;
        std::string Problem;
    } rows[] = {
        {"number", &input, "2", 1, ""},
        {"zero", &input, "0", -1, ""},
        {"beyond the list", &input, "4", -1, ""},
        {"exact label", &input, "EEG 2", 1, ""},
        {"other case", &input, "eeg 3", 2, ""},
        {"spaces", &input, "  EEG 2 ", 1, ""},
        {"unknown label", &input, "EEG Fpz-Cz", -1, ""},
        {"shared label", &shared, "eeg 1", -1,
         "the label \"eeg 1\" names signals 1 and 3 of " + shared + ": choose one by its number"},
        {"label not shared", &shared, "EEG 2", 1, ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TKestrelGUIController controller;
        TKestrelMainLogic logic(controller);
        // Loading the file selects signal 0. An expected -1 therefore proves that a failed choice
        // drops the earlier selection and does not leave the first signal standing.
        logic.SetInputFileName(*row.File);
        EXPECT_EQ(logic.SelectSignal(row.Text), row.Index >= 0);
        EXPECT_EQ(logic.SignalIndex(), row.Index);
        // Only the shared label gives a problem text. A number out of range or an unknown label
        // leaves it empty, though no signal is chosen.
        EXPECT_EQ(logic.SignalChoiceProblem(), row.Problem);
    }
}

// A file of many signals lists the first ones and counts the rest.
TEST(TKestrelMainLogicTest, SignalListIsCappedForManySignals) {
    TTempDir dir;
    TKestrelGUIController controller;
    TKestrelMainLogic logic(controller);
    // Twenty signals are more than the list shows, and 10 Hz over 2 s keeps the file small.
    const std::string input = Recording(dir, 10, 2, 20);
    logic.SetInputFileName(input);
    std::string expected = "the signals of " + input + ": ";
    for (int i = 1; i <= TKestrelMainLogic::ListedSignalsLimit; ++i)
        expected += (i > 1 ? ", " : "") + std::to_string(i) + " EEG " + std::to_string(i);
    // The number in brackets is the total of the file, not how many were left out.
    EXPECT_EQ(logic.SignalListText(), expected + ", ... (20 signals in all)");
}

TEST(TKestrelMainLogicTest, FieldChecksReportEveryProblemAndFocusTheFirst) {
    TTempDir dir;
    TKestrelGUIController controller;
    TKestrelMainLogic logic(controller);
    const std::string input = Recording(dir);
    struct TRow {
        const char* Name;
        // Spoils one or more fields after FillValid has set them all to valid values.
        std::function<void(TKestrelMainLogic&)> Change;
        std::vector<std::string> Messages;
        // The field that gets the focus: the first one to fail in the order of the checks, or None
        // when all pass.
        TMainField Focus;
    };
    // Follows the message about a missing selection as an entry of its own, so that the user sees
    // what can be chosen. Without an input file there is nothing to list, and the message about
    // the file stands alone.
    const std::string signals = "the signals of " + input + ": 1 EEG 1, 2 EEG 2, 3 EEG 3";
    const std::vector<TRow> rows{
        {"valid", [](TKestrelMainLogic&) {}, {}, TMainField::None},
        {"comma decimal", [](TKestrelMainLogic& l) { l.F0 = "1,5"; }, {}, TMainField::None},
        {"empty f0 and output",
         [](TKestrelMainLogic& l) {
             l.F0.clear();
             l.OutputFileName.clear();
         },
         {"Invalid F0 value", "No valid outputfilename"},
         TMainField::F0},
        {"no signal selected",
         [](TKestrelMainLogic& l) { l.SetSignalIndex(-1); },
         {"No input signal selected", signals},
         TMainField::Signal},
        {"no input file",
         [](TKestrelMainLogic& l) { l.SetInputFileName(""); },
         {"No valid EDF inputfile selected"},
         TMainField::InputFileName},
        {"every number",
         [](TKestrelMainLogic& l) {
             // Text that is no number and an empty field are both invalid. An invalid HP filter
             // brings a second entry about the prefiltering in the signal's header, so five bad
             // fields give six messages.
             l.LowestLPFilter = "x";
             l.HighestHPFilter = "";
             l.B0 = "b";
             l.Fc = "";
             l.SmootherRate = "?";
         },
         {"Invalid LP filter value", "Invalid HP filter value",
          "the header of signal 1 gives no prefiltering", "Invalid B0 value", "Invalid Fc value",
          "Invalid SmootherRate value"},
         TMainField::LowestLPFilter},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The rows share one logic object, so all fields are set again to keep one row's damage
        // out of the next.
        FillValid(logic, input, dir.File("out.edf"));
        row.Change(logic);
        // Drops entries left by the set-up, so that the comparison sees the messages of
        // ValidateFields alone.
        logic.Errors().Clear();
        EXPECT_EQ(logic.ValidateFields(), row.Messages.empty());
        std::vector<std::string> messages;
        for (const auto& entry : logic.Errors().Entries())
            messages.push_back(entry.Message);
        EXPECT_EQ(messages, row.Messages);
        EXPECT_EQ(logic.FocusedField(), row.Focus);
    }
}

TEST(TKestrelMainLogicTest, QuickSettingsRewriteTheFields) {
    kestrel::testing::TLocaleEnv locale("C"); // the texts of a "." locale
    TKestrelGUIController controller;
    TKestrelMainLogic logic(controller);
    // The texts carry up to 18 significant digits, enough to read back the same double: 1.8 has no
    // exact binary form and shows as 1.80000000000000004, while 1.5 is exact and stays short.
    logic.ApplyQuickSettings(1);
    EXPECT_EQ(logic.F0, "1");
    EXPECT_EQ(logic.B0, "1.5");
    EXPECT_EQ(logic.Fc, "1.80000000000000004");
    EXPECT_EQ(logic.SmootherRate, "0.0166600000000000012");
    EXPECT_EQ(logic.FocusedField(), TMainField::None);
    // The second set gives B0 but empties F0 and the rate, even though the first set had filled
    // them. The focus goes to F0 because the user must now type it.
    logic.ApplyQuickSettings(2);
    EXPECT_EQ(logic.F0, "");
    EXPECT_EQ(logic.B0, "3.5");
    EXPECT_EQ(logic.SmootherRate, "");
    EXPECT_EQ(logic.FocusedField(), TMainField::F0);
}

// The fields show the analysis's values (and the command line's filters) as the user's locale
// writes them, and the checks and the copy into the analysis read them back unchanged, also the
// values that a "." would make ambiguous under a "," locale (1.125, 0.375, 62.125).
TEST(TKestrelMainLogicTest, FieldsReadBackWhatTheyShowUnderTheUserLocale) {
    using kestrel::testing::TLocaleEnv;
    TTempDir dir;
    const std::string input = Recording(dir);
    const struct {
        const char* Locale;
        const char* F0;
        const char* Fc;
        const char* LP;
    } rows[] = {
        {"C", "0.375", "1.125", "62.125"},
        {kestrel::testing::EnglishLocale, "0.375", "1.125", "62.125"},
        {kestrel::testing::GermanLocale, "0,375", "1,125", "62,125"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Locale);
        // The skip leaves the whole test and not just this row, so the rows that need no extra
        // locale stand first.
        if (!TLocaleEnv::Installed(row.Locale))
            GTEST_SKIP() << row.Locale << " is not installed (scripts/bootstrap installs it)";
        // Must be in force before the logic is built, because the fields are written and read back
        // under the locale of the moment.
        TLocaleEnv locale(row.Locale);
        TKestrelGUIController controller;
        TKestrelMainLogic logic(controller);
        TRunSettings settings;
        settings.InputFileName = input;
        settings.SignalNr = 1;
        settings.OutputFileName = dir.File("out.edf");
        // Binary fractions such as 62.125 and 0.375 have short exact texts, so the expected
        // strings can be written out. The rate 0.01666 has none and tests the round trip of a
        // rounded value.
        settings.LP = 62.125;
        settings.HP = 0.125;
        logic.ApplyRunSettings(settings);
        // The setters go to the controller, yet the checks below look at the fields of the logic:
        // a change in the controller must show up there without a further call.
        controller.SetF0(0.375);
        controller.SetB(0.625);
        controller.SetFc(1.125);
        controller.SetSmootherRate(0.01666);
        EXPECT_EQ(logic.F0, row.F0);
        EXPECT_EQ(logic.Fc, row.Fc);
        EXPECT_EQ(logic.LowestLPFilter, row.LP);
        logic.Errors().Clear();
        EXPECT_TRUE(logic.ValidateFields()) << logic.Errors().Text();
        logic.CopyFieldsToController();
        const auto& analysis = controller.Analysis();
        // Compared without a tolerance, since writing a value to a field and reading it back must
        // give the very same double.
        EXPECT_EQ(analysis.F0(), 0.375);
        EXPECT_EQ(analysis.B(), 0.625);
        EXPECT_EQ(analysis.Fc(), 1.125);
        EXPECT_EQ(analysis.SmootherRate(), 0.01666);
        EXPECT_EQ(analysis.LowestLPFilter(), 62.125);
        EXPECT_EQ(analysis.HighestHPFilter(), 0.125);
    }
}

TEST(TKestrelMainLogicTest, StartAnalysisRunsWithTheFields) {
    TTempDir dir;
    const std::string input = Recording(dir, 256, 300, 2);
    const std::string output = dir.File("out.edf");
    TKestrelGUIController controller;
    controller.SetBatch(true);
    TKestrelMainLogic logic(controller);
    FillValid(logic, input, output);
    // Chosen after FillValid, which selects signal 0 again. The index appears in the signal
    // definition as "0:(1)", the second signal of file 0.
    logic.SetSignalIndex(1);
    // An existing results file is replaced: the start sequence sets Overwrite.
    std::filesystem::copy_file(input, output);
    std::vector<int> percents;
    // Returning false lets the run go on, as the final 100 percent shows.
    logic.SetProgressPresenter([&](const std::string&, int percent) {
        percents.push_back(percent);
        return false;
    });
    EXPECT_EQ(logic.StartAnalysis(true), TStartResult::RunSucceeded)
        << controller.Analysis().Errors().Text();
    EXPECT_TRUE(controller.Overwrite());
    EXPECT_EQ(controller.Analysis().SignalDefinition(), "0:(1)");
    EXPECT_EQ(controller.Analysis().PatientId(), "P-7 F X Jones");
    EXPECT_EQ(controller.Analysis().LowestLPFilter(), 70);
    // back() on an empty vector is undefined, so the test stops here if no progress was reported.
    ASSERT_FALSE(percents.empty());
    EXPECT_EQ(percents.back(), 100);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.log")));
    // 1800 samples for 300 s are 6 per second. The copied input would hold 300 * 256 = 76800 per
    // signal, so the count also shows that the old file was replaced.
    EXPECT_EQ(kestrel::testing::ReadResultsSignal(output, 0).size(), 1800u);
}

TEST(TKestrelMainLogicTest, FailedFieldChecksChangeNothing) {
    TTempDir dir;
    TKestrelGUIController controller;
    TKestrelMainLogic logic(controller);
    // Set before FillValid and different from its "1", so a copy of the fields into the controller
    // would be noticed.
    controller.SetF0(2);
    FillValid(logic, Recording(dir), dir.File("out.edf"));
    logic.F0.clear();
    // The checks run before anything is copied or opened. One empty field is enough to keep the
    // controller's F0 at 2 and to leave no output file behind.
    EXPECT_EQ(logic.StartAnalysis(true), TStartResult::ParameterError);
    EXPECT_EQ(controller.F0(), 2);
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.edf")));
}
