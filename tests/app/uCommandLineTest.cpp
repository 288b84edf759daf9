/*
 * Turns argument lists into run settings, analysis parameters and error entries, and checks the
 * usage and rejection texts. Most tests build a TParsed, which runs ParseCommandLine once on a
 * fresh controller and leaves the outcome open to checks; tests that need earlier values, a
 * subscriber or an exception call the parser themselves. Positional arguments take their meaning
 * from their place, while switches are matched by name. File names and filter values end in
 * TRunSettings, the numbers of the analysis in the controller's Analysis(), and refused values in
 * both RejectedValues and the error list.
 */
#include "app/uCommandLine.h"

#include "tests/support/TestSupport.h"

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::app;

namespace {

// Expected value in the tables below for a number that is absent or cannot be read.
const double NaN = std::nan("");

// NaN compares unequal even to itself, so a plain EXPECT_EQ would fail on a row that rightly
// expects NaN.
bool Same(double actual, double expected) {
    return std::isnan(expected) ? std::isnan(actual) : actual == expected;
}

// File names are stored absolute and normalized, so the expected text depends on the directory the
// test runs in. The file need not exist, since the normalization works on the text alone.
std::string Absolute(const std::string& name) {
    return std::filesystem::absolute(name).lexically_normal().string();
}

// One command line read into a fresh controller.
struct TParsed {
    // The members are initialized before the constructor body runs, so the parser starts from the
    // default settings and an empty error list.
    TCustomKestrelController Controller;
    TRunSettings Settings;
    common::TErrorMessage Errors;
    // What ParseCommandLine returned: false when at least one value was rejected, although the
    // other arguments are still applied.
    bool Result = false;

    // An exception from the parser leaves this constructor and no object remains to look at. A
    // test of what was set before the throw must therefore hold its own controller and settings.
    explicit TParsed(const std::vector<std::string>& args) {
        Result = ParseCommandLine(args, Controller, Settings, Errors);
    }
    const analysis::TKestrelAnalysis& Analysis() const { return Controller.Analysis(); }
};

} // namespace

// SignalNr and the numbers are kept as typed, so that a label chooses its signal and a text that
// cannot be read reaches the field checks as the user wrote it.
TEST(CommandLineTest, TypedTextsAreKept) {
    // The trailing zeros in "1.500" and "70,000" would be lost if the texts were rebuilt from the
    // parsed numbers, and the blanks around the label would go if it were trimmed on reading.
    TParsed p({"in.edf", " EEG Fpz-Cz ", "out.edf", "1", "1.500", "x", "0.01666", "/LP:70,000",
               "/HP:0.5"});
    // A label is no whole number, so the number stays 0 and the choice rests on SignalText.
    EXPECT_EQ(p.Settings.SignalNr, 0);
    EXPECT_EQ(p.Settings.SignalText, " EEG Fpz-Cz ");
    EXPECT_EQ(p.Settings.F0Text, "1");
    EXPECT_EQ(p.Settings.BText, "1.500");
    EXPECT_EQ(p.Settings.FcText, "x");
    EXPECT_EQ(p.Settings.RateText, "0.01666");
    EXPECT_EQ(p.Settings.LPText, "70,000");
    EXPECT_EQ(p.Settings.HPText, "0.5");
}

// The seven positional places in order are input file, signal number, output file, F0, B, Fc and
// smoother rate; the switches follow them.
TEST(CommandLineTest, FullBatchCommandLine) {
    TParsed p(
        {"in.edf", "1", "out.edf", "1", "1.5", "1.8", "0.01666", "/LP:70", "/HP:0.5", "/Batch"});
    EXPECT_TRUE(p.Result);
    EXPECT_EQ(p.Settings.InputFileName, Absolute("in.edf"));
    EXPECT_EQ(p.Settings.SignalNr, 1);
    EXPECT_EQ(p.Settings.OutputFileName, Absolute("out.edf"));
    EXPECT_EQ(p.Analysis().F0(), 1.0);
    EXPECT_EQ(p.Analysis().B(), 1.5);
    EXPECT_EQ(p.Analysis().Fc(), 1.8);
    EXPECT_EQ(p.Analysis().SmootherRate(), 0.01666);
    EXPECT_EQ(p.Settings.LP, 70.0);
    EXPECT_EQ(p.Settings.HP, 0.5);
    EXPECT_TRUE(p.Settings.Batch);
    // The batch flag is kept twice, in the run settings and in the controller, and both must
    // agree.
    EXPECT_TRUE(p.Controller.Batch());
    EXPECT_FALSE(p.Settings.PrintPiB);
    EXPECT_FALSE(p.Settings.SaveBMP);
    EXPECT_FALSE(p.Settings.ShowUsage);
    EXPECT_TRUE(p.Settings.RejectedValues.empty());
    EXPECT_FALSE(p.Errors.HasErrors());
    // LP and HP go to the run settings only; they reach the analysis when a run starts.
    EXPECT_EQ(p.Analysis().LowestLPFilter(), 0.0);
    EXPECT_EQ(p.Analysis().HighestHPFilter(), 0.0);
}

// A leading "/" alone does not make a switch, otherwise absolute paths would drop out of the
// positional list and shift the places after them.
TEST(CommandLineTest, AbsolutePathsArePositionalParameters) {
    TParsed p({"/data/night1.edf", "2", "/data/night1-mc.edf", "1", "1.5", "1.8", "0.01666",
               "/lp=70", "/Batch"});
    EXPECT_EQ(p.Settings.InputFileName, "/data/night1.edf");
    EXPECT_EQ(p.Settings.SignalNr, 2);
    EXPECT_EQ(p.Settings.OutputFileName, "/data/night1-mc.edf");
    EXPECT_EQ(p.Analysis().F0(), 1.0);
    EXPECT_EQ(p.Analysis().SmootherRate(), 0.01666);
    EXPECT_EQ(p.Settings.LP, 70.0);
    EXPECT_TRUE(p.Settings.Batch);
}

// A flag must match its name exactly, while a switch with a value needs its name followed by ":"
// or "=", even if nothing comes after. So "/lp=" is a switch, but "/LP" and "/Batch:1" are not.
// Case does not matter.
TEST(CommandLineTest, WhichArgumentsAreSwitches) {
    struct Row {
        const char* arg;
        bool isSwitch;
    };
    const Row rows[] = {
        {"/Batch", true},
        {"/batch", true},
        {"-BATCH", true},
        {"-lp=3", true},
        // "-" counts only before the name of a switch: file names and negative numbers are
        // positional.
        {"-anything", false},
        {"--batch", false},
        {"-", false},
        {"-night.edf", false},
        {"-0.5", false},
        {"/?", true},
        {"-?", true},
        {"/LP:35", true},
        {"/lp=", true},
        {"/DUE=x", true},
        {"/Undersample:2", true},
        {"/data/in.edf", false},
        {"/Batch:1", false},
        {"/LPX:35", false},
        {"/LP", false},
        {"/", false},
        {"/BMP.edf", false},
        {"in.edf", false},
        {"", false},
        {"C:\\in.edf", false},
        {"/home/lp:3", false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arg);
        EXPECT_EQ(IsSwitchArgument(row.arg), row.isSwitch);
    }
}

TEST(CommandLineTest, FlagSwitches) {
    struct Row {
        const char* arg;
        bool batch;
    };
    const Row rows[] = {{"-batch", true},    {"/BATCH", true},   {"/Batch", true},
                        {"/Batch:1", false}, {"--batch", false}, {"/Batchx", false}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.arg);
        // The tested argument stands after the seven positional ones. A text that is not
        // recognized as a switch is then one positional argument too many and is ignored, which is
        // why Result stays true in each row.
        TParsed p({"in.edf", "1", "out.edf", "1", "1.5", "1.8", "0.01666", row.arg});
        EXPECT_EQ(p.Settings.Batch, row.batch);
        EXPECT_EQ(p.Controller.Batch(), row.batch);
        EXPECT_TRUE(p.Result);
    }

    // Flags work without any positional argument. Overwrite is read from the analysis, the other
    // two from both the settings and the controller.
    TParsed p({"/overwrite", "-printpib", "/bmp"});
    EXPECT_TRUE(p.Analysis().Overwrite());
    EXPECT_TRUE(p.Settings.PrintPiB);
    EXPECT_TRUE(p.Controller.PrintPiB());
    EXPECT_TRUE(p.Settings.SaveBMP);
    EXPECT_TRUE(p.Controller.SaveBMP());
    EXPECT_FALSE(p.Settings.Batch);
}

TEST(CommandLineTest, FilterValueSwitches) {
    struct Row {
        std::vector<std::string> args;
        // Expected filters after the parse, NaN where no readable value is left.
        double lp, hp;
    };
    const Row rows[] = {
        {{"/LP:35"}, 35, NaN},
        {{"/lp=35"}, 35, NaN},
        {{"-Lp:35"}, 35, NaN},
        {{"/LP:"}, 12, NaN},    // empty value: absent
        {{"/LPX:35"}, 12, NaN}, // another name
        {{"/LP:1,5", "/HP=0.3"}, 1.5, 0.3},
        {{"/LP:1", "/LP:2"}, 1, NaN}, // the first one wins
        {{"/LP:abc"}, NaN, NaN},      // unreadable: not-a-number, no message
        {{"/HP:1e-1"}, 12, 0.1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.args.front());
        TCustomKestrelController controller;
        TRunSettings settings;
        // The preset tells two cases apart: a switch that is absent or empty leaves 12 in place,
        // while an unreadable one such as "/LP:abc" overwrites it with NaN.
        settings.LP = 12;
        common::TErrorMessage errors;
        // An unreadable filter does not count as a rejected value here, so the parser still
        // returns true.
        EXPECT_TRUE(ParseCommandLine(row.args, controller, settings, errors));
        EXPECT_TRUE(Same(settings.LP, row.lp)) << settings.LP;
        EXPECT_TRUE(Same(settings.HP, row.hp)) << settings.HP;
    }
}

TEST(CommandLineTest, SwitchesBeforePositionalParametersShiftThem) {
    // Only switches from the eighth place on are free of side effects: "/Batch" here is obeyed,
    // yet it also uses up the second place. The signal number finds no number and stays 0, "2"
    // becomes the output file, and "out.edf" lands on F0, where it gives NaN.
    TParsed p({"in.edf", "/Batch", "2", "out.edf"});
    EXPECT_TRUE(p.Settings.Batch);
    EXPECT_EQ(p.Settings.SignalNr, 0);
    EXPECT_EQ(p.Settings.OutputFileName, Absolute("2"));
    EXPECT_TRUE(std::isnan(p.Analysis().F0()));
}

// A signal text that is not a whole number of 32 bits gives 0, as "1.5" and "99999999999" do. F0
// takes a point or a comma as decimal separator, and gives NaN when empty or unreadable.
TEST(CommandLineTest, PositionalValues) {
    struct Row {
        const char* signal;
        const char* f0;
        std::int32_t signalNr;
        double f0Value;
    };
    const Row rows[] = {
        {"0", "0.5", 0, 0.5},
        {"abc", "1,5", 0, 1.5},
        {"3", "14", 3, 14},
        {"1.5", "", 0, NaN},
        {"99999999999", "0,25", 0, 0.25},
        {"7", "abc", 7, NaN},
        // Negative numbers reach their fields (and the checks that refuse them).
        {"-2", "-0.5", -2, -0.5},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.signal);
        // B gets "x" and Fc an empty text, so both must come out as NaN, and the rate shows that
        // exponents are read: "1e-3" is 0.001.
        TParsed p({"in.edf", row.signal, "out.edf", row.f0, "x", "", "1e-3"});
        EXPECT_EQ(p.Settings.SignalNr, row.signalNr);
        EXPECT_TRUE(Same(p.Analysis().F0(), row.f0Value)) << p.Analysis().F0();
        EXPECT_TRUE(std::isnan(p.Analysis().B()));
        EXPECT_TRUE(std::isnan(p.Analysis().Fc()));
        EXPECT_EQ(p.Analysis().SmootherRate(), 0.001);
    }
}

TEST(CommandLineTest, ArgumentsBeyondTheSeventhAreIgnored) {
    // "/foo" names no known switch, so it counts as a ninth positional argument after "5". Neither
    // changes the rate in the seventh place nor raises an error.
    TParsed p({"in.edf", "1", "out.edf", "1", "1.5", "1.8", "0.01666", "5", "/foo"});
    EXPECT_TRUE(p.Result);
    EXPECT_EQ(p.Analysis().SmootherRate(), 0.01666);
}

// The fourth argument may name a file that holds F0. White space and line breaks before the number
// are skipped, and text after a blank is ignored, so "  \r\n 1.25e1 rest" gives 12.5. Unlike on
// the command line, a comma makes the number unreadable: "0,5" gives NaN, not 0.5 and not 0.
TEST(CommandLineTest, F0FromAFile) {
    kestrel::testing::TTempDir dir;
    struct Row {
        const char* name;
        const char* contents;
        double expected;
    };
    const Row rows[] = {
        {"plain", "0.5\n", 0.5},
        {"leading blanks and more text", "  \r\n 1.25e1 rest\n", 12.5},
        {"no number", "abc\n", NaN},
        {"empty", "", NaN},
        {"comma is not a decimal separator here", "0,5", NaN},
        {"infinity is no number", "inf", NaN},
        {"signed", "-2", -2},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string file = dir.File("f0.txt");
        {
            // One file serves all rows, so it is truncated each time. The enclosing block closes
            // the stream, which puts the text on disk before the parser opens the file.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            out << row.contents;
        }
        TParsed p({"in.edf", "1", "out.edf", file});
        EXPECT_TRUE(Same(p.Analysis().F0(), row.expected)) << p.Analysis().F0();
    }
}

// Each row lists the expected value of every setting, not just of the one it changes, so a switch
// that disturbs another setting is caught too. A rejected value leaves its setting at the default.
TEST(CommandLineTest, AnalysisSettingSwitches) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        // Expected messages in the order the parser reads the settings, which is fixed and does
        // not follow the command line: the last row gives /DUE first, but its message comes last.
        std::vector<std::string> rejected;
        std::int32_t underSampling;
        // Whole numbers. "-1.5" is therefore rejected for XPiBMinus, while the empty "/XPiBZero="
        // in the same row counts as absent: it keeps 10 and gives no message.
        std::int32_t xPlus, xMinus, xZero;
        double backpolate;
        const char* due;
    };
    const Row rows[] = {
        {"defaults", {}, {}, 0, 9, -9, 10, 0.5, "DUE"},
        {"undersample", {"/Undersample=2"}, {}, 2, 9, -9, 10, 0.5, "DUE"},
        {"undersample with blanks", {"/Undersample= 3 "}, {}, 3, 9, -9, 10, 0.5, "DUE"},
        {"undersample colon", {"-undersample:4"}, {}, 4, 9, -9, 10, 0.5, "DUE"},
        {"undersample 0",
         {"/Undersample=0"},
         {"Invalid undersample factor"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
        {"undersample -2",
         {"/Undersample=-2"},
         {"Invalid undersample factor"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
        {"undersample x",
         {"/Undersample=x"},
         {"Invalid undersample factor"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
        {"undersample too large",
         {"/Undersample=3000000000"},
         {"Invalid undersample factor"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
        {"thresholds",
         {"/XPiBPlus=5", "/xpibminus:-4", "/XPIBZERO=12"},
         {},
         0,
         5,
         -4,
         12,
         0.5,
         "DUE"},
        {"thresholds not whole",
         {"/XPiBPlus=x", "/XPiBMinus=-1.5", "/XPiBZero="},
         {"Invalid XpiBplus", "Invalid XpiBminus"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
        {"zero threshold text", {"/XPiBZero=abc"}, {"Invalid XpiBzero"}, 0, 9, -9, 10, 0.5, "DUE"},
        {"backpolate", {"/IIRBackpolate=0,25"}, {}, 0, 9, -9, 10, 0.25, "DUE"},
        {"backpolate rejected",
         {"/IIRBackpolate=abc"},
         {"Invalid IIRbackpolate"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
        {"due upper-cased", {"/DUE=due2007"}, {}, 0, 9, -9, 10, 0.5, "DUE2007"},
        {"due 1987", {"-due:Due1987"}, {}, 0, 9, -9, 10, 0.5, "DUE1987"},
        {"due rejected",
         {"/DUE=DUE1999"},
         {"Invalid IIRBackpolate value (using default = DUE)"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
        {"messages in reading order",
         {"/DUE=x", "/IIRBackpolate=y", "/Undersample=z"},
         {"Invalid undersample factor", "Invalid IIRbackpolate",
          "Invalid IIRBackpolate value (using default = DUE)"},
         0,
         9,
         -9,
         10,
         0.5,
         "DUE"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TParsed p(row.args);
        // A rejection does not stop the reading, so one call can gather several messages before it
        // returns false.
        EXPECT_EQ(p.Result, row.rejected.empty());
        EXPECT_EQ(p.Settings.RejectedValues, row.rejected);
        const auto entries = p.Errors.Entries();
        // The loop below indexes both lists with the same i, so the test must stop here if their
        // lengths differ.
        ASSERT_EQ(entries.size(), row.rejected.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            EXPECT_EQ(entries[i].Message, row.rejected[i]);
            EXPECT_EQ(entries[i].Code, 0);
        }
        EXPECT_EQ(p.Analysis().UnderSampling(), row.underSampling);
        EXPECT_EQ(p.Analysis().XPiBPlus(), row.xPlus);
        EXPECT_EQ(p.Analysis().XPiBMinus(), row.xMinus);
        EXPECT_EQ(p.Analysis().XPiBZero(), row.xZero);
        EXPECT_EQ(p.Analysis().IIRBackpolate(), row.backpolate);
        EXPECT_EQ(p.Analysis().DUEFilter(), row.due);
        // Nothing else is touched.
        EXPECT_FALSE(p.Settings.Batch);
        EXPECT_FALSE(p.Analysis().Overwrite());
    }
}

// A threshold that is a whole number but has the wrong sign is not gathered as a rejected value:
// it throws, and the settings read after it keep their defaults.
TEST(CommandLineTest, WrongSignOfAThresholdEndsTheReading) {
    TCustomKestrelController controller;
    TRunSettings settings;
    common::TErrorMessage errors;
    try {
        (void)ParseCommandLine({"/Undersample=2", "/XPiBPlus=-3", "/XPiBZero=4", "/DUE=DUE2007"},
                               controller, settings, errors);
        ADD_FAILURE() << "no exception";
    } catch (const analysis::EMicroContinuity& e) {
        EXPECT_STREQ(e.what(), "XPiBplus should be > 0");
    }
    // Undersampling is read before the thresholds and is not rolled back by the throw. XPiBZero
    // and DUE come after XPiBPlus, so their valid values 4 and DUE2007 never arrive.
    EXPECT_EQ(controller.Analysis().UnderSampling(), 2);
    EXPECT_EQ(controller.Analysis().XPiBPlus(), 9);
    EXPECT_EQ(controller.Analysis().XPiBZero(), 10);
    EXPECT_EQ(controller.Analysis().DUEFilter(), "DUE");

    // The same rule at the other two thresholds: XPiBMinus must not be positive, and XPiBZero must
    // be above 0, with 0 itself refused.
    for (const char* arg : {"/XPiBMinus=3", "/XPiBZero=0"}) {
        SCOPED_TRACE(arg);
        EXPECT_THROW((void)ParseCommandLine({arg}, controller, settings, errors),
                     analysis::EMicroContinuity);
    }
}

TEST(CommandLineTest, QuestionMarkAsksForTheUsageText) {
    for (const char* arg : {"/?", "-?"}) {
        SCOPED_TRACE(arg);
        // "/Undersample=x" would normally be rejected and "/Batch" obeyed. That neither happens
        // shows that the question mark ends the reading of switches, wherever it stands among
        // them.
        TParsed p({"in.edf", "1", "out.edf", "2", arg, "/Batch", "/Undersample=x"});
        EXPECT_TRUE(p.Settings.ShowUsage);
        // The positional parameters are applied; the switches are not read.
        EXPECT_EQ(p.Settings.InputFileName, Absolute("in.edf"));
        EXPECT_EQ(p.Analysis().F0(), 2.0);
        EXPECT_FALSE(p.Settings.Batch);
        EXPECT_TRUE(p.Settings.RejectedValues.empty());
    }
    TParsed p({"in.edf"});
    EXPECT_FALSE(p.Settings.ShowUsage);
    EXPECT_EQ(UsageExitCode, 1);
}

TEST(CommandLineTest, EmptyCommandLineKeepsEverything) {
    // The values set below differ from the defaults, so a parser that reset the settings would
    // show up.
    TCustomKestrelController controller;
    TRunSettings settings;
    settings.InputFileName = "keep.edf";
    settings.SignalNr = 4;
    common::TErrorMessage errors;
    // An old entry must not survive, because the error list describes the latest parse alone. It
    // is cleared even when there is nothing to read.
    errors.Add("old");
    EXPECT_TRUE(ParseCommandLine({}, controller, settings, errors));
    EXPECT_FALSE(errors.HasErrors());
    EXPECT_EQ(settings.InputFileName, "keep.edf");
    EXPECT_EQ(settings.SignalNr, 4);
    EXPECT_TRUE(std::isnan(settings.LP));
    EXPECT_TRUE(std::isnan(settings.HP));
    EXPECT_FALSE(settings.Batch || settings.PrintPiB || settings.SaveBMP || settings.ShowUsage);
    // With no F0 argument the analysis keeps its starting value of 0; NaN appears when a text was
    // given but could not be read.
    EXPECT_EQ(controller.Analysis().F0(), 0.0);
    EXPECT_EQ(controller.Analysis().UnderSampling(), 0);
}

TEST(CommandLineTest, ParameterSettingsNotifyTheWindow) {
    TCustomKestrelController controller;
    // Counts the change events the controller raises while the command line is applied.
    struct TCounter {
        int Count = 0;
        void OnChange(void*) { ++Count; }
    } counter;
    controller.OnChange().Subscribe(&counter, &TCounter::OnChange);
    TRunSettings settings;
    common::TErrorMessage errors;
    EXPECT_TRUE(ParseCommandLine({"in.edf", "1", "out.edf", "1", "1.5", "1.8", "0.01666"},
                                 controller, settings, errors));
    // Four events for seven arguments: the numbers F0, B, Fc and Rate go to the controller, while
    // the file names and the signal number raise none.
    EXPECT_EQ(counter.Count, 4);
}

TEST(CommandLineTest, UsageText) {
    const std::string text = UsageText();
    std::vector<std::string> lines;
    std::size_t start = 0;
    // Each turn stores the text up to a line break and continues behind it. The last line has no
    // line break, so the loop leaves it over for the push_back below.
    for (std::size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1)
        lines.push_back(text.substr(start, pos - start));
    lines.push_back(text.substr(start));
    // Stops the test before the fixed indexes up to 24 could reach past the end.
    ASSERT_EQ(lines.size(), 25u);
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(lines[0], "Program parameters:");
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Kestrel EDFFile SignalNr OutFile F0 B Fc Rate [/OPTION]");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[7], "F0       = ");
    EXPECT_EQ(lines[10], "Rate     = ");
    EXPECT_EQ(lines[11], "");
    EXPECT_EQ(lines[12], "Options:");
    EXPECT_EQ(lines[16], "/BMP            = export PiB histogram to OutFile.BMP");
    EXPECT_EQ(lines[23], "/IIRBackpolate= = backpolate value for SE filter");
    EXPECT_EQ(lines[24], "/DUE=           = DU/E filter (DUE1987 or DUE2007)");
}

TEST(CommandLineTest, RejectedValuesAreReported) {
    kestrel::testing::TTempDir dir;
    const std::string output = dir.File("out.edf");
    TParsed p({"in.edf", "1", output, "/Batch", "/Undersample=0", "/DUE=x"});
    ASSERT_FALSE(p.Result);

    // The stream is written by the function and then read back through the same handle, so it must
    // be rewound in between.
    std::FILE* stream = std::tmpfile();
    ASSERT_NE(stream, nullptr);
    ReportRejectedValues(p.Settings, stream);
    std::rewind(stream);
    // One byte less than the size is read, but the comparison uses the count n and not the closing
    // zero.
    char buffer[256] = {};
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, stream);
    std::fclose(stream);
    EXPECT_EQ(std::string(buffer, n),
              "Invalid undersample factor\nInvalid IIRBackpolate value (using default = DUE)\n");

    // The log stands beside the output file with the extension replaced by .log. Binary mode keeps
    // its "\r\n" line ends visible; the stream above gets plain "\n", and only the log ends with
    // an empty line.
    std::ifstream in(dir.File("out.log"), std::ios::binary);
    const std::string log{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(log,
              "Invalid undersample factor\r\nInvalid IIRBackpolate value (using default = DUE)\r\n"
              "\r\n");

    // Without batch mode only the stream gets them; without rejections nothing happens.
    TParsed interactive({"in.edf", "1", dir.File("other.edf"), "/Undersample=0"});
    // A null stream is accepted here, which leaves the log as the one place where output could
    // appear.
    ReportRejectedValues(interactive.Settings, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.File("other.log")));
    // Batch mode alone must not create a log; it takes a rejected value as well.
    TParsed fine({"in.edf", "1", dir.File("fine.edf"), "/Batch"});
    ReportRejectedValues(fine.Settings, nullptr);
    EXPECT_FALSE(std::filesystem::exists(dir.File("fine.log")));
}
