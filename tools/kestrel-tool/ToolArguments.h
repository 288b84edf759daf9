#pragma once
// The argument reader of the kestrel-tool commands: it splits a command's arguments into
// options (with their values) and positional arguments, by a table of the options the command
// knows. The command then checks and converts the values in its own parse step, apart from
// running.
//
// clang-format off
//
//     constexpr TOptionEntry OptionTable[] = {{"--output", "-o", true},
//                                             {"--force", nullptr, false}};
//     const TArguments arguments = ReadArguments(argc, argv, OptionTable);
//     if (arguments.Problem != TArgumentProblem::None)
//         ...
//
// clang-format on

#include <span>
#include <string>
#include <vector>

namespace kestrel::tool {

struct TOptionEntry {
    const char* Name;  // the name the command asks for ("--output")
    const char* Alias; // another spelling ("-o"), or null
    bool TakesValue;   // the next argument is its value (taken as it is, also when it is empty
                       // or starts with '-')
};

enum class TArgumentProblem {
    None,
    UnknownOption, // an argument that looks like an option but is none of the table
    MissingValue,  // an option that takes a value is the last argument
};

// Which arguments look like options: any that starts with '-' and is longer than "-", or only
// those that start with "--" (then "-x" is a positional argument, such as a file name).
enum class TOptionSyntax { SingleDash, DoubleDash };

// Whether the value of an option may also be joined to its name with '=' ("--fs=100" as well
// as "--fs 100"); the joined value may be empty ("--fs=").
enum class TValueJoin { Separate, SeparateOrJoined };

struct TOptionValue {
    std::string Name; // the table entry's Name, also when the alias was given
    std::string Value;
};

struct TArguments {
    std::vector<std::string> Positional; // in order
    std::vector<int> PositionalIndex;    // the place in argv of each of them
    std::vector<TOptionValue> Options;   // in order, each time it was given
    std::vector<int> OptionIndex;        // the place in argv of each of them
    TArgumentProblem Problem = TArgumentProblem::None;
    std::string ProblemArgument; // the option with the problem, as given

    bool Has(const std::string& name) const;
    int Count(const std::string& name) const;
    // Values of every time the option was given, in order.
    std::vector<std::string> Values(const std::string& name) const;
};

// Reads argv[1..argc-1] (argv[0] is the command's name). Reading stops at the first problem;
// what was read before it stays. Never throws.
TArguments ReadArguments(int argc, char** argv, std::span<const TOptionEntry> table,
                         TOptionSyntax syntax = TOptionSyntax::SingleDash,
                         TValueJoin join = TValueJoin::Separate);

// Prints "kestrel-tool COMMAND: unknown option "OPTION"" and the command's usage on stderr;
// answers the exit code of a usage error (1).
int ReportUnknownOption(const char* command, const std::string& option, const char* usage);

} // namespace kestrel::tool
