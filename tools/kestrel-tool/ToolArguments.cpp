// The argument reader of the kestrel-tool commands.

#include "tools/kestrel-tool/ToolArguments.h"

#include <cstring>

namespace kestrel::tool {

bool TArguments::Has(const std::string& name) const {
    return Count(name) > 0;
}

int TArguments::Count(const std::string& name) const {
    int count = 0;
    for (const auto& option : Options)
        count += option.Name == name;
    return count;
}

std::vector<std::string> TArguments::Values(const std::string& name) const {
    std::vector<std::string> values;
    for (const auto& option : Options)
        if (option.Name == name)
            values.push_back(option.Value);
    return values;
}

TArguments ReadArguments(int argc, char** argv, std::span<const TOptionSpec> specs,
                         TOptionSyntax syntax) {
    TArguments result;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const TOptionSpec* spec = nullptr;
        for (const auto& s : specs)
            if (std::strcmp(arg, s.Name) == 0 || (s.Alias && std::strcmp(arg, s.Alias) == 0))
                spec = &s;
        if (!spec) {
            const bool looksLikeOption = syntax == TOptionSyntax::SingleDash
                                             ? arg[0] == '-' && arg[1] != '\0'
                                             : arg[0] == '-' && arg[1] == '-';
            if (looksLikeOption) {
                result.Problem = TArgumentProblem::UnknownOption;
                result.ProblemArgument = arg;
                return result;
            }
            result.Positional.emplace_back(arg);
            continue;
        }
        if (!spec->TakesValue) {
            result.Options.push_back({spec->Name, {}});
            continue;
        }
        if (i + 1 >= argc) {
            result.Problem = TArgumentProblem::MissingValue;
            result.ProblemArgument = arg;
            return result;
        }
        result.Options.push_back({spec->Name, argv[++i]});
    }
    return result;
}

} // namespace kestrel::tool
