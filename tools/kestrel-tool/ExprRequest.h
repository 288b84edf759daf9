#pragma once
// What kestrel-tool expr is asked for: the formula, the variables and the range of one of them,
// read from its command line (ReadExprRequest) without the parser, which only the evaluation
// needs.

#include "common/udRoot.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrel::tool {

inline constexpr long ExprMaxSteps = 10'000'000;

struct TExprRange {
    char Variable = 'X';
    TExtended From = 0;
    TExtended To = 0;
    long Steps = 0;
};

// What the command line asks for: the formula, the variables in the order given, the range.
struct TExprRequest {
    std::string Formula;
    std::vector<std::pair<char, TExtended>> Variables;
    std::optional<TExprRange> Range;
};

// A usage problem of the command line: its message and exit code (1 for a malformed value or
// an unknown option, 2 when something required is missing or empty); ExitCode 0: none.
struct TExprProblem {
    int ExitCode = 0;
    std::string Message;
};

// Reads the command line (argv[0] is the command's name) into request, the formula and the
// settings in the order given: the first problem is the one answered.
TExprProblem ReadExprRequest(int argc, char** argv, TExprRequest& request);

// A number typed by the user: "." or "," as the decimal separator, whatever the locale; none
// when the text is no finite number.
std::optional<TExtended> ReadExprNumber(std::string_view text);

// The parser's variable that name names (A B C D E T X Y, either case); none when the parser
// has no such variable.
std::optional<char> ExprVariableLetter(std::string_view name);

} // namespace kestrel::tool
