// kestrel-tool expr, run as a program: its output lines, messages and exit codes.

#include "tests/support/TestSupport.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using kestrel::testing::ShellQuote;
using kestrel::testing::TProgramRun;

// Runs "kestrel-tool expr ARGS" with the environment settings env ("NAME=value ...") in front.
TProgramRun RunTool(const std::vector<std::string>& args, const std::string& env = "") {
    // The settings stay unquoted so that the shell takes them as assignments for this one command.
    // With an empty env the command just starts with a blank, which the shell ignores.
    std::string command = env + " " + ShellQuote(KESTREL_TOOL_PATH) + " expr";
    // Quoting each argument keeps "*", parentheses and blanks from the shell, so "SIN (X)" arrives
    // as a single argument.
    for (const auto& arg : args)
        command += " " + ShellQuote(arg);
    return kestrel::testing::RunAndCapture(command);
}

// Out is compared exactly in every row, so an empty Out demands that nothing is printed to
// standard output.
struct TToolRow {
    const char* Name;
    std::vector<std::string> Args;
    std::string Out;
    std::string Err; // checked when not empty
    int ExitCode;
};

TEST(ExprToolTest, PrintsValuesMessagesAndExitCodes) {
    // At x = -2 only HEAV(x+2*Pi) is 1 and the other steps are 0, which leaves (2/3)*(-0.5894) =
    // -0.392933...
    const std::string pib =
        "(2/3)*(-0.5894)*(HEAV(x+(2*Pi))-HEAV(x+(Pi/2)))+(HEAV(x+(Pi/2))-HEAV(x))*((sin(2*x))/"
        "(2*x))+(HEAV(x)-HEAV(x-Pi/2))*((sin(2*x))/(2*x))";
    // A CalcError is a printed result with exit code 0, and a range goes on after it. N steps
    // print N + 1 values: 0:1:4 gives five. A formula that is missing or cannot be parsed exits
    // with 2, while bad options, bad values or a second formula exit with 1.
    const TToolRow rows[] = {
        {"value", {"-X^2", "--var", "X=3"}, "-9\n", "", 0},
        {"17 significant digits", {"1/3"}, "0.33333333333333333\n", "", 0},
        {"piB template", {pib, "--var=X=-2"}, "-0.39293333333333333\n", "", 0},
        {"domain error", {"(-8)^(1/3)"}, "CalcError\n", "", 0},
        {"overflow", {"EXP(X)", "--var", "X=20000"}, "CalcError\n", "", 0},
        {"comma in a value", {"X*2", "--var", "x=1,25"}, "2.5\n", "", 0},
        {"range with both ends", {"X", "--range", "X=0:1:4"}, "0\n0.25\n0.5\n0.75\n1\n", "", 0},
        {"range over an error", {"1/X", "--range", "X=-1:1:2"}, "-1\nCalcError\n1\n", "", 0},
        {"blanks", {"SIN (X)"}, "", "Expression has blanks\n", 2},
        {"syntax error", {"2*-X"}, "", "Error parsing expression:\n2\n-X\n", 2},
        {"unknown variable", {"X", "--var", "Q=1"}, "", "", 1},
        {"bad value", {"X", "--var", "X=abc"}, "", "", 1},
        {"bad steps", {"X", "--range", "X=0:1:0"}, "", "", 1},
        {"no formula", {}, "", "", 2},
        {"two formulas", {"X", "Y"}, "", "", 1},
        {"unknown option", {"X", "--bogus"}, "", "", 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const TProgramRun result = RunTool(row.Args);
        EXPECT_EQ(result.ExitCode, row.ExitCode) << result.Err;
        EXPECT_EQ(result.Out, row.Out);
        if (!row.Err.empty()) {
            EXPECT_EQ(result.Err, row.Err);
        }
        // The wording of these messages is left open, but each must name the command.
        if (row.ExitCode == 1) {
            EXPECT_NE(result.Err.find("kestrel-tool expr"), std::string::npos) << result.Err;
        }
    }
}

TEST(ExprToolTest, HelpAndLocale) {
    const TProgramRun help = RunTool({"--help"});
    EXPECT_EQ(help.ExitCode, 0);
    // Searching backwards from position 0 can match only at the start, so this checks that the
    // help begins with the usage line.
    EXPECT_EQ(help.Out.rfind("Usage: kestrel-tool expr", 0), 0u) << help.Out;
    EXPECT_NE(help.Out.find("both ends included"), std::string::npos);
    // Output keeps "." under a locale with a decimal comma.
    const TProgramRun german = RunTool({"X/4", "--var", "X=1.5"}, "LC_ALL=de_DE.UTF-8");
    EXPECT_EQ(german.ExitCode, 0);
    EXPECT_EQ(german.Out, "0.375\n");
}

} // namespace
