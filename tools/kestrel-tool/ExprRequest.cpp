// What kestrel-tool expr is asked for.

#include "tools/kestrel-tool/ExprRequest.h"

#include "tools/kestrel-tool/ToolArguments.h"

#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <locale.h>

namespace kestrel::tool {

// A number typed by the user: "." or "," as the decimal separator, whatever the locale.
std::optional<TExtended> ReadExprNumber(std::string_view text) {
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
std::optional<char> ExprVariableLetter(std::string_view name) {
    if (name.size() != 1)
        return std::nullopt;
    const char letter =
        name[0] >= 'a' && name[0] <= 'z' ? static_cast<char>(name[0] - 'a' + 'A') : name[0];
    if (std::string_view("ABCDETXY").find(letter) == std::string_view::npos)
        return std::nullopt;
    return letter;
}

namespace {

// A malformed value or an unknown option.
TExprProblem Usage(std::string message) {
    return {1, std::move(message)};
}

// A required argument that is missing or empty: there is nothing to evaluate.
TExprProblem Missing(std::string message) {
    return {2, std::move(message)};
}

constexpr TOptionEntry ExprOptions[] = {{"--var", nullptr, true}, {"--range", nullptr, true}};

// FROM:TO:STEPS of a --range of the variable name; answers the problem, or none.
TExprProblem ReadRange(const std::string& name, const std::string& text, TExprRequest& request) {
    if (request.Range)
        return Usage("only one --range");
    const auto c1 = text.find(':');
    const auto c2 = c1 == std::string::npos ? c1 : text.find(':', c1 + 1);
    if (c2 == std::string::npos)
        return Usage("--range expects NAME=FROM:TO:STEPS");
    const auto from = ReadExprNumber(text.substr(0, c1));
    const auto to = ReadExprNumber(text.substr(c1 + 1, c2 - c1 - 1));
    const std::string stepsText = text.substr(c2 + 1);
    long steps = 0;
    const auto parsed =
        std::from_chars(stepsText.data(), stepsText.data() + stepsText.size(), steps);
    if (!from || !to)
        return Usage("--range: FROM and TO must be numbers");
    if (parsed.ec != std::errc() || parsed.ptr != stepsText.data() + stepsText.size() ||
        steps < 1 || steps > ExprMaxSteps)
        return Usage("--range: STEPS must be a whole number from 1 to " +
                     std::to_string(ExprMaxSteps));
    const auto letter = ExprVariableLetter(name);
    if (!letter)
        return Usage("unknown variable \"" + name + "\"");
    if (!std::isfinite(*to - *from))
        return Usage("--range: the range is too wide");
    request.Range = TExprRange{*letter, *from, *to, steps};
    return {};
}

// One --var NAME=VALUE or --range NAME=FROM:TO:STEPS; answers the problem, or none.
TExprProblem ReadSetting(const std::string& option, const std::string& value,
                         TExprRequest& request) {
    if (value.empty())
        return Missing(option + " needs a value");
    const auto eq = value.find('=');
    if (eq == std::string::npos || eq == 0)
        return Usage(option + " expects NAME=" + (option == "--var" ? "VALUE" : "FROM:TO:STEPS"));
    const std::string name = value.substr(0, eq);
    const std::string rest = value.substr(eq + 1);
    if (option == "--range")
        return ReadRange(name, rest, request);
    const auto number = ReadExprNumber(rest);
    if (!number)
        return Usage("\"" + rest + "\" is not a number");
    const auto letter = ExprVariableLetter(name);
    if (!letter)
        return Usage("unknown variable \"" + name + "\"");
    request.Variables.emplace_back(*letter, *number);
    return {};
}

} // namespace

// Reads the command line into request, the formula and the settings in the order given (the
// first problem is the one reported; the reader's own lies after everything it read). Answers
// the first problem, or none.
TExprProblem ReadExprRequest(int argc, char** argv, TExprRequest& request) {
    const TArguments arguments = ReadArguments(argc, argv, ExprOptions, TOptionSyntax::DoubleDash,
                                               TValueJoin::SeparateOrJoined);
    std::optional<std::string> formula;
    std::size_t o = 0;
    std::size_t p = 0;
    while (o < arguments.Options.size() || p < arguments.Positional.size()) {
        const bool option = p == arguments.Positional.size() ||
                            (o < arguments.Options.size() &&
                             arguments.OptionIndex[o] < arguments.PositionalIndex[p]);
        if (option) {
            const auto& [name, value] = arguments.Options[o++];
            if (TExprProblem problem = ReadSetting(name, value, request); problem.ExitCode != 0)
                return problem;
        } else {
            if (formula)
                return Usage("more than one formula");
            formula = arguments.Positional[p++];
        }
    }
    if (arguments.Problem == TArgumentProblem::UnknownOption)
        return Usage("unknown option \"" + arguments.ProblemArgument + "\"");
    if (arguments.Problem == TArgumentProblem::MissingValue)
        return Missing(arguments.ProblemArgument + " needs a value");
    if (!formula)
        return Missing("no formula given");
    // The parser would give 0 for a formula of nothing.
    if (formula->find_first_not_of(" \t\r\n") == std::string::npos)
        return Missing("the formula is empty");
    request.Formula = *formula;
    return {};
}

} // namespace kestrel::tool
