// The argument reader of the kestrel-tool commands.

#include "tools/kestrel-tool/ToolArguments.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

// ReadArguments gets argument lists built as a program's argv and this table, whose entries give a
// name, an alias or null, and whether a value follows. The first test flattens each result with
// ReadText and compares it with a table of cases; the second checks the recorded positions, with
// syntax and join left at their defaults.
constexpr TOptionEntry Table[] = {
    {"--fs", nullptr, true}, {"--output", "-o", true}, {"--json", nullptr, false}};

// Read is compared for failing cases too: what was taken before the problem stays in the result,
// as --json does when the value of --fs is missing.
struct TCase {
    const char* Name;
    std::vector<std::string> Arguments; // after the command's name
    TOptionSyntax Syntax;
    TValueJoin Join;
    std::string Read; // "name=value" of each option, then "| positional..."
    TArgumentProblem Problem;
    std::string ProblemArgument;
};

// An option is followed by a blank and a positional argument preceded by one, so a lone option
// reads "--fs=-1 |" and a lone positional "| a". A flag has an empty value, and an alias shows
// under its full name.
std::string ReadText(const TArguments& arguments) {
    std::string text;
    for (const auto& [name, value] : arguments.Options)
        text += name + "=" + value + " ";
    text += "|";
    for (const auto& positional : arguments.Positional)
        text += " " + positional;
    return text;
}

TEST(ReadArguments, SplitsOptionsValuesAndPositionalArgumentsAsTheCommandAsks) {
    using enum TOptionSyntax;
    using enum TValueJoin;
    using enum TArgumentProblem;
    // Reading stops at the first problem: after the unknown -x, the argument b is not among the
    // positional ones.
    const TCase cases[] = {
        {"separate values, alias",
         {"a", "--fs", "100", "-o", "x", "--json"},
         SingleDash,
         Separate,
         "--fs=100 --output=x --json= | a",
         None,
         ""},
        {"a value may start with '-'", {"--fs", "-1"}, SingleDash, Separate, "--fs=-1 |", None, ""},
        {"joined values where allowed",
         {"--fs=100", "--fs=", "b"},
         DoubleDash,
         SeparateOrJoined,
         "--fs=100 --fs= | b",
         None,
         ""},
        {"a joined value is an unknown option otherwise",
         {"--fs=100"},
         DoubleDash,
         Separate,
         "|",
         UnknownOption,
         "--fs=100"},
        {"an option with a joined tail is no flag",
         {"--json=1"},
         DoubleDash,
         SeparateOrJoined,
         "|",
         UnknownOption,
         "--json=1"},
        {"-x is positional with double dashes",
         {"-x", "--json"},
         DoubleDash,
         Separate,
         "--json= | -x",
         None,
         ""},
        {"-x is an option with single dashes",
         {"a", "-x", "b"},
         SingleDash,
         Separate,
         "| a",
         UnknownOption,
         "-x"},
        {"the value is missing at the end",
         {"--json", "--fs"},
         SingleDash,
         SeparateOrJoined,
         "--json= |",
         MissingValue,
         "--fs"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> texts{"command"};
        texts.insert(texts.end(), c.Arguments.begin(), c.Arguments.end());
        // Pointers are collected only once texts is complete, as a growing vector would move its
        // strings and leave them dangling.
        std::vector<char*> argv;
        for (auto& text : texts)
            argv.push_back(text.data());
        const TArguments arguments =
            ReadArguments(static_cast<int>(argv.size()), argv.data(), Table, c.Syntax, c.Join);
        EXPECT_EQ(ReadText(arguments), c.Read) << c.Name;
        EXPECT_EQ(arguments.Problem, c.Problem) << c.Name;
        EXPECT_EQ(arguments.ProblemArgument, c.ProblemArgument) << c.Name;
    }
}

TEST(ReadArguments, TellsWhereEachArgumentWasGiven) {
    std::vector<std::string> texts{"command", "a", "--fs", "1", "b", "--json"};
    std::vector<char*> argv;
    for (auto& text : texts)
        argv.push_back(text.data());
    const TArguments arguments = ReadArguments(static_cast<int>(argv.size()), argv.data(), Table);
    // Positions count from the command's name at 0. An option is recorded where its name stands,
    // so the value "1" at position 3 appears in neither list.
    EXPECT_EQ(arguments.PositionalIndex, (std::vector<int>{1, 4}));
    EXPECT_EQ(arguments.OptionIndex, (std::vector<int>{2, 5}));
}

} // namespace
