// kestrel-tool filter: runs the numbers of standard input through a chain of filters given as
// filter texts, or describes the filters of the chain with their coefficients.

#include "common/udSafeFile.h"
#include "tools/kestrel-tool/FilterChain.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <cstdio>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

namespace {

using namespace kestrel::filters;
using namespace kestrel::tool;

// Filters numbers from standard input, or describes the filters instead. RunFilter has
// ReadFilterRequest turn the command line into a TFilterRequest, builds a chain from its words and
// sample frequency, and then either prints the description or reads, filters and prints the
// values. The chain must be built first, since both paths use it. Problems with the command line
// end with 1 or 2, while failures of the chain or the input come back as a text that Fail prints
// with exit code 2.
void PrintFilterUsage(std::FILE* out) {
    std::fprintf(
        out, "Usage: kestrel-tool filter --fs HZ [--init-first] [--describe] \"FILTER TEXT...\"\n"
             "\n"
             "Reads one number per line from standard input, runs the numbers through the\n"
             "chain of filters and prints one output per line (17 significant digits).\n"
             "The filter text is split at blanks; each word is a filter such as LP(1/30),\n"
             "HP(1/0.5), SE(1.875/2/0.5/1) or MEDIAN(1). Numbers use \".\" as decimal\n"
             "separator.\n"
             "\n"
             "  --fs HZ        sample frequency in Hz (required)\n"
             "  --init-first   start every filter from the steady state of its first sample\n"
             "                 (otherwise from the zero state)\n"
             "  --describe     print each filter's description and coefficients B and A\n"
             "                 (21 significant digits) instead of filtering\n"
             "\n"
             "Exit codes: 0 success, 1 usage error (an unknown option or a malformed --fs),\n"
             "2 no --fs or no filter text given (or an empty one), bad filter text, settings\n"
             "out of range, bad input value or an unstable filter.\n");
}

// The settings of the command line: the sample frequency, the start state, and the filter text.
struct TFilterRequest {
    // The 0 is only a placeholder: ReadFilterRequest does not succeed without reading a frequency.
    double Fs = 0;
    bool InitFirst = false;
    bool Describe = false;
    // The filter text split at blanks, one filter per word. It holds at least one word once
    // ReadFilterRequest has answered 0.
    std::vector<std::string> Words;
};

// Reads the command line into request; answers the exit code of a usage error (its message
// written), or 0.
int ReadFilterRequest(int argc, char** argv, TFilterRequest& request) {
    using namespace kestrel::tool;
    static constexpr TOptionEntry FilterOptions[] = {
        {"--fs", nullptr, true}, {"--init-first", nullptr, false}, {"--describe", nullptr, false}};
    const TArguments arguments = ReadArguments(argc, argv, FilterOptions, TOptionSyntax::DoubleDash,
                                               TValueJoin::SeparateOrJoined);
    // The message can name --fs outright because it is the only option in the table that takes a
    // value. Another such option would need ProblemArgument here.
    if (arguments.Problem == TArgumentProblem::MissingValue) {
        std::fprintf(stderr, "kestrel-tool filter: --fs needs a value\n");
        return 2;
    }
    if (arguments.Problem == TArgumentProblem::UnknownOption) {
        std::fprintf(stderr, "kestrel-tool filter: unknown option %s\n",
                     arguments.ProblemArgument.c_str());
        PrintFilterUsage(stderr);
        return 1;
    }
    // When --fs is repeated the last one counts, so --fs 100 --fs 256 gives 256. An empty last
    // value is treated as missing even if an earlier one held a number.
    const auto fsValues = arguments.Values("--fs");
    if (fsValues.empty() || fsValues.back().empty()) {
        std::fprintf(stderr, "kestrel-tool filter: --fs HZ is required\n");
        PrintFilterUsage(stderr);
        return 2;
    }
    // The number reader reports malformed text by throwing. That ends with 1, whereas a missing
    // frequency ends with 2.
    try {
        request.Fs = detail::ReadFilterNumber(fsValues.back());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "kestrel-tool filter: --fs: %s\n", e.what());
        return 1;
    }
    request.InitFirst = arguments.Has("--init-first");
    request.Describe = arguments.Has("--describe");
    // Joining the arguments with blanks makes quoting optional: "LP(1/30) HP(1/0.5)" as one
    // argument or as two gives the same two words.
    std::string filterText;
    for (const auto& word : arguments.Positional)
        filterText += " " + word;
    request.Words = SplitAtBlanks(filterText);
    // Tested on the words and not on the text, because an empty argument still adds a blank to
    // filterText.
    if (request.Words.empty()) {
        std::fprintf(stderr, "kestrel-tool filter: no filter text given\n");
        PrintFilterUsage(stderr);
        return 2;
    }
    return 0;
}

// The message of a failure of the user's filter text, settings or input: exit code 2.
int Fail(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    return 2;
}

int RunFilter(int argc, char** argv) {
    if (kestrel::tool::WantsHelp(argc, argv)) {
        PrintFilterUsage(stdout);
        return 0;
    }
    TFilterRequest request;
    if (const int code = ReadFilterRequest(argc, argv, request); code != 0)
        return code;
    kestrel::tool::TFilterChain chain;
    // Shared by the steps below; whichever fails leaves its message here.
    std::string error;
    // Built before standard input is touched, so a bad filter text is reported without waiting for
    // numbers.
    if (!BuildFilterChain(request.Words, request.Fs, request.InitFirst, chain, error))
        return Fail(error);
    // A failure to write shows in main.
    if (request.Describe) {
        (void)kestrel::common::WriteStandardOutput(DescribeFilterChain(chain));
        // Leaves before the read below, so --describe needs no input.
        return 0;
    }
    // Holds the whole input and, after RunFilterChain, the output in its place. Nothing is printed
    // until the last value is through, so a bad line leaves standard output empty. The || keeps
    // the chain from running after a failed read.
    std::vector<double> values;
    if (!ReadFilterInput(std::cin, values, error) || !RunFilterChain(chain, values, error))
        return Fail(error);
    (void)kestrel::common::WriteStandardOutput(FilterOutputText(values));
    return 0;
}

} // namespace

// Registers the command under its name when the program starts, with RunFilter as its entry point.
static const kestrel::tool::TCommandRegistrar registrar{
    "filter", "Run numbers from standard input through a filter chain", RunFilter};
