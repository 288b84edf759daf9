// kestrel-tool expr: compiles a formula with the expression parser and prints its value, once or
// for a range of values of one variable.

#include "common/udRoot.h"
#include "common/udSafeFile.h"
#include "parser/MDParser10.h"
#include "tools/kestrel-tool/ExprRequest.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <charconv>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

namespace {

using kestrel::TExtended;
using kestrel::parser::TMDParser;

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
        kestrel::tool::ExprMaxSteps);
}

// A usage problem: its message and a pointer to the help on stderr; answers its exit code.
int UsageError(const std::string& message, int exitCode) {
    std::fprintf(stderr, "kestrel-tool expr: %s\n", message.c_str());
    std::fprintf(stderr, "Try 'kestrel-tool expr --help'.\n");
    return exitCode;
}

// Sets the variable of a letter that ExprVariableLetter answered.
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

// The general format with precision 17 drops trailing zeros, so 2.5 prints as 2.5, and changes to
// an exponent for very large or small values. to_chars ignores the locale.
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
void Evaluate(TMDParser& parser, const std::optional<kestrel::tool::TExprRange>& range) {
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
    kestrel::tool::TExprRequest request;
    if (const auto problem = ReadExprRequest(argc, argv, request); problem.ExitCode != 0)
        return UsageError(problem.Message, problem.ExitCode);
    TMDParser parser;
    for (const auto& [letter, value] : request.Variables)
        SetVariable(parser, letter, value);
    if (request.Range)
        SetVariable(parser, request.Range->Variable, request.Range->From);
    if (!Compile(parser, request.Formula))
        return 2;
    Evaluate(parser, request.Range);
    return 0;
}

} // namespace

// Its construction at program start passes on the command name, the summary and RunExpr, so this
// file needs no call from elsewhere.
static const kestrel::tool::TCommandRegistrar registrar{"expr", "Evaluate a formula", RunExpr};
