// kestrel-tool expr: compiles a formula with the expression parser and prints its value, once or
// for a range of values of one variable.

#include "common/udRoot.h"
#include "common/udSafeFile.h"
#include "parser/MDParser10.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <locale.h>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

using kestrel::TExtended;
using kestrel::parser::TMDParser;

constexpr long MaxSteps = 10'000'000;

void PrintUsage(std::FILE* out) {
    std::fprintf(
        out,
        "Usage: kestrel-tool expr FORMULA [--var NAME=VALUE]... "
        "[--range NAME=FROM:TO:STEPS]\n\n"
        "Compiles FORMULA and prints its value: one line per value, 17 significant "
        "digits, \".\" as the\ndecimal separator, or \"CalcError\" when the evaluation "
        "fails (an operand outside a\nfunction's domain, or a floating-point overflow).\n\n"
        "  --var NAME=VALUE             set a variable (A B C D E T X Y; default 0)\n"
        "  --range NAME=FROM:TO:STEPS   evaluate for STEPS equal steps of NAME from FROM "
        "to TO,\n"
        "                               both ends included: STEPS+1 values "
        "(1 <= STEPS <= %ld)\n\n"
        "Numbers take \".\" or \",\" as the decimal separator; inside FORMULA only \".\".\n"
        "Formulas: numbers, PI, the variables, + - * / ^ DIV MOD (written without "
        "blanks: 7DIV2),\nbrackets, TAN SIN COS SINH COSH ARCTAN COTAN EXP LN LOG10 "
        "LOG2 SQR SQRT ABS TRUNC INT\nCEIL FLOOR HEAV SIGN ZERO PH RND RANDOM, "
        "MAX MIN ARG POWER INTPOWER LOGN.\n\n"
        "Exit codes: 0 printed, 1 usage error (an unknown option or a malformed value), 2 no "
        "formula\ngiven or an empty one, an option without its value, a formula that does not "
        "compile\n(message on stderr) or output that cannot be written.\n",
        MaxSteps);
}

int UsageError(const std::string& message, int exitCode = 1) {
    std::fprintf(stderr, "kestrel-tool expr: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'kestrel-tool expr --help'.\n");
    return exitCode;
}

// A required argument that is missing or empty: there is nothing to evaluate.
int MissingArgument(const std::string& message) {
    return UsageError(message, 2);
}

// A number typed by the user: "." or "," as the decimal separator, whatever the locale.
std::optional<TExtended> ReadNumber(std::string_view text) {
    std::string copy(text);
    for (char& c : copy)
        if (c == ',')
            c = '.';
    if (copy.empty() || copy.find_first_of(" \t\n") != std::string::npos)
        return std::nullopt;
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", locale_t(0));
    if (cLocale == locale_t(0))
        return std::nullopt;
    char* end = nullptr;
    const TExtended v = strtold_l(copy.c_str(), &end, cLocale);
    if (end != copy.c_str() + copy.size() || !std::isfinite(v))
        return std::nullopt;
    return v;
}

// The parser's variable that name names (one letter, either case); none when the parser has no
// such variable.
std::optional<char> VariableLetter(std::string_view name) {
    if (name.size() != 1)
        return std::nullopt;
    const char letter =
        name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
    if (std::string_view("ABCDETXY").find(letter) == std::string_view::npos)
        return std::nullopt;
    return letter;
}

// Sets the variable of a letter that VariableLetter answered.
void SetVariable(TMDParser& parser, char letter, TExtended value) {
    using TSetter = void (TMDParser::*)(TExtended);
    static constexpr std::pair<char, TSetter> Setters[] = {
        {'A', &TMDParser::SetA}, {'B', &TMDParser::SetB}, {'C', &TMDParser::SetC},
        {'D', &TMDParser::SetD}, {'E', &TMDParser::SetE}, {'T', &TMDParser::SetT},
        {'X', &TMDParser::SetX}, {'Y', &TMDParser::SetY},
    };
    for (const auto& [variable, setter] : Setters)
        if (variable == letter)
            (parser.*setter)(value);
}

std::string FormatValue(TExtended value) {
    char buffer[64];
    const auto result =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::general, 17);
    return std::string(buffer, result.ptr);
}

// One evaluation, printed as a line; false when standard output refused it.
bool PrintValue(TMDParser& parser) {
    std::string line;
    try {
        const TExtended value = parser.Value();
        line = parser.CalcError() ? "CalcError" : FormatValue(value);
    } catch (const kestrel::common::EMathError&) {
        line = "CalcError";
    }
    line += '\n';
    return kestrel::common::WriteStandardOutput(line);
}

struct TRange {
    char Variable = 'X';
    TExtended From = 0;
    TExtended To = 0;
    long Steps = 0;
};

// What the command line asks for: the formula, the variables in the order given, the range.
struct TExprRequest {
    std::optional<std::string> Formula;
    std::vector<std::pair<char, TExtended>> Variables;
    std::optional<TRange> Range;
};

constexpr kestrel::tool::TOptionEntry ExprOptions[] = {{"--var", nullptr, true},
                                                       {"--range", nullptr, true}};

// FROM:TO:STEPS of a --range of the variable name; answers a usage error's exit code, or 0.
int ReadRange(const std::string& name, const std::string& text, TExprRequest& request) {
    if (request.Range)
        return UsageError("only one --range");
    const auto c1 = text.find(':');
    const auto c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return UsageError("--range expects NAME=FROM:TO:STEPS");
    const auto from = ReadNumber(text.substr(0, c1));
    const auto to = ReadNumber(text.substr(c1 + 1, c2 - c1 - 1));
    const std::string stepsText = text.substr(c2 + 1);
    long steps = 0;
    const auto parsed =
        std::from_chars(stepsText.data(), stepsText.data() + stepsText.size(), steps);
    if (!from || !to)
        return UsageError("--range: FROM and TO must be numbers");
    if (parsed.ec != std::errc() || parsed.ptr != stepsText.data() + stepsText.size() ||
        steps < 1 || steps > MaxSteps)
        return UsageError("--range: STEPS must be a whole number from 1 to " +
                          std::to_string(MaxSteps));
    const auto letter = VariableLetter(name);
    if (!letter)
        return UsageError("unknown variable \"" + name + "\"");
    if (!std::isfinite(*to - *from))
        return UsageError("--range: the range is too wide");
    request.Range = TRange{*letter, *from, *to, steps};
    return 0;
}

// One --var NAME=VALUE or --range NAME=FROM:TO:STEPS; answers a usage error's exit code, or 0.
int ReadSetting(const std::string& option, const std::string& value, TExprRequest& request) {
    if (value.empty())
        return MissingArgument(option + " needs a value");
    const auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0)
        return UsageError(option +
                          " expects NAME=" + (option == "--var" ? "VALUE" : "FROM:TO:STEPS"));
    const std::string name = value.substr(0, eq);
    const std::string rest = value.substr(eq + 1);
    if (option == "--range")
        return ReadRange(name, rest, request);
    const auto number = ReadNumber(rest);
    if (!number)
        return UsageError("\"" + rest + "\" is not a number");
    const auto letter = VariableLetter(name);
    if (!letter)
        return UsageError("unknown variable \"" + name + "\"");
    request.Variables.emplace_back(*letter, *number);
    return 0;
}

// Reads the command line into request, the formula and the settings in the order given (the
// first problem is the one reported; the reader's own lies after everything it read). Answers
// the exit code of a usage error, or 0.
int ReadRequest(int argc, char** argv, TExprRequest& request) {
    using namespace kestrel::tool;
    const TArguments arguments = ReadArguments(argc, argv, ExprOptions, TOptionSyntax::DoubleDash,
                                               TValueJoin::SeparateOrJoined);
    std::size_t o = 0;
    std::size_t p = 0;
    while (o < arguments.Options.size() || p < arguments.Positional.size()) {
        const bool option = p == arguments.Positional.size() ||
                            (o < arguments.Options.size() &&
                             arguments.OptionIndex[o] < arguments.PositionalIndex[p]);
        if (option) {
            const auto& [name, value] = arguments.Options[o++];
            if (const int code = ReadSetting(name, value, request); code != 0)
                return code;
        } else {
            if (request.Formula)
                return UsageError("more than one formula");
            request.Formula = arguments.Positional[p++];
        }
    }
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return UsageError("unknown option \"" + arguments.ProblemArgument + "\"");
    if (arguments.Problem == TArgumentProblem::MissingValue)
        return MissingArgument(arguments.ProblemArgument + " needs a value");
    if (!request.Formula)
        return MissingArgument("no formula given");
    // The parser would give 0 for a formula of nothing.
    if (request.Formula->find_first_not_of(" \t\r\n") == std::string::npos)
        return MissingArgument("the formula is empty");
    return 0;
}

// Compiles the formula; false, with the parser's message on stderr, when it does not compile.
bool Compile(TMDParser& parser, const std::string& formula) {
    try {
        parser.SetExpression(formula);
        return true;
    } catch (const kestrel::parser::EMathParserError& error) {
        // The messages separate their parts by carriage returns; show them as lines.
        std::string message = error.what();
        for (char& c : message)
            if (c == '\r')
                c = '\n';
        std::fprintf(stderr, "%s\n", message.c_str());
        return false;
    }
}

// Prints the value once, or for every step of the range. Output that cannot be written ends
// the evaluations; main reports it.
void Evaluate(TMDParser& parser, const std::optional<TRange>& range) {
    if (!range) {
        (void)PrintValue(parser);
        return;
    }
    for (long i = 0; i <= range->Steps; ++i) {
        const TExtended x = i == range->Steps
                                ? range->To
                                : range->From + (range->To - range->From) * i / range->Steps;
        SetVariable(parser, range->Variable, x);
        if (!PrintValue(parser))
            break;
    }
}

int RunExpr(int argc, char** argv) {
    if (kestrel::tool::WantsHelp(argc, argv)) {
        PrintUsage(stdout);
        return 0;
    }
    TExprRequest request;
    if (const int code = ReadRequest(argc, argv, request); code != 0)
        return code;
    TMDParser parser;
    for (const auto& [letter, value] : request.Variables)
        SetVariable(parser, letter, value);
    if (request.Range)
        SetVariable(parser, request.Range->Variable, request.Range->From);
    if (!Compile(parser, *request.Formula))
        return 2;
    Evaluate(parser, request.Range);
    return 0;
}

} // namespace

static const kestrel::tool::TCommandRegistrar registrar{"expr", "Evaluate a formula", RunExpr};
