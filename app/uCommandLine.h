#pragma once
// The program's command line:
//
//     Kestrel EDFFile SignalNr OutFile F0 B Fc Rate [/OPTION]
//
// Positional parameters are identified by their absolute position among all arguments (switches
// included, counted from 1). A switch starts with "-" or "/"; names are compared without regard
// to case. A flag switch matches when the rest of the argument is its name (/Batch, -BATCH); a
// value switch when its name is followed by ":" or "=" (/LP:35, -lp=35); the first matching
// argument wins and an empty value counts as absent. An argument that starts with "/" or "-" but
// names none of the program's switches is a positional parameter, so absolute paths such as
// /data/night1.edf, file names such as -night.edf and negative numbers reach their field.

#include "app/uKestrelController.h"
#include "common/udRoot.h"

#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrel::app {

// What the command line yields for the application rather than for the analysis. Members the
// command line does not give keep the values they had.
struct TRunSettings {
    std::string InputFileName; // absolute
    std::int32_t SignalNr = 0; // counted from 1; 0 when not a whole number
    // SignalNr as typed: a whole number counts from 1, any other text is a signal label.
    std::string SignalText;
    std::string OutputFileName; // absolute
    std::string F0FileName;     // the file F0 was read from, empty when it was typed
    // The numbers as typed (empty when not given), so that a text that cannot be read reaches
    // the field checks and their messages as the user wrote it.
    std::string F0Text, BText, FcText, RateText, LPText, HPText;
    double LP = std::numeric_limits<double>::quiet_NaN(); // Hz, not-a-number when not given
    double HP = std::numeric_limits<double>::quiet_NaN(); // Hz, not-a-number when not given
    bool Batch = false;
    bool PrintPiB = false;
    bool SaveBMP = false;
    // "/?" was given: show UsageText() and end the program with UsageExitCode. The switches
    // after the positional parameters have not been read then.
    bool ShowUsage = false;
    // The messages of rejected switch values, in reading order, so that the program can show
    // them (on stderr, in the log file) even though a run clears the window's collector.
    std::vector<std::string> RejectedValues;
    // Arguments that nothing reads (positional parameters after the seventh, such as a
    // misspelt switch), one message each, for the program to warn about.
    std::vector<std::string> Warnings;
};

// Exit code of the program after the usage text.
inline constexpr int UsageExitCode = 1;

// The 25 lines of the usage text joined by "\n", without a final line feed.
std::string UsageText();

// The text of --help, without a final line feed: every parameter and switch with its unit,
// range and default, the presets, the number format and the exit codes.
std::string HelpText();

// Reads the command line (args without the program name) into settings, the controller's flags
// and the analysis parameters (through the controller's forwarding operations). Clears errors
// first and adds one message (code 0) per rejected switch value; returns true when none was
// rejected.
//
// A value of /XPiBPlus=, /XPiBMinus= or /XPiBZero= of the wrong sign is refused by the analysis
// with analysis::EMicroContinuity, which ends the reading at that switch and reaches the caller.
[[nodiscard]] bool ParseCommandLine(const std::vector<std::string>& args,
                                    TCustomKestrelController& controller, TRunSettings& settings,
                                    common::TErrorMessage& errors);

// Shows the rejected switch values of settings: one line each on stream, and in batch mode also
// appended to the results file's log (as one entry, like the messages of a failed run), since
// no user is present to read them. Nothing happens when no value was rejected. Throws
// EKestrelController when the log file cannot be written. logIsSafe false (the log would be
// the input, the results or another results file's log) keeps the messages off the log.
void ReportRejectedValues(const TRunSettings& settings, std::FILE* stream = stderr,
                          bool logIsSafe = true);

// Whether arg is a switch (as opposed to a positional parameter): it starts with "-" or "/"
// and names one of the program's switches ("/?", a flag switch, or a value switch followed by
// ":" or "=").
bool IsSwitchArgument(std::string_view arg);

namespace detail {
// The first number in a text file, written with "." as decimal separator; not-a-number on any
// read or format error.
double ReadFirstNumberOfFile(const std::string& fileName);
// name made absolute against the current directory, with its "." parts and doubled slashes
// dropped; ".." parts stay for the system to resolve. Empty stays empty.
std::string ExpandFileName(const std::string& name);
} // namespace detail

} // namespace kestrel::app
