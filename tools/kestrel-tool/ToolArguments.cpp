// The argument reader of the kestrel-tool commands.

#include "tools/kestrel-tool/ToolArguments.h"

#include <cstdio>
#include <cstring>

namespace kestrel::tool {

// Splits a command's arguments into options and positional arguments by a table, and answers
// lookups on the result. ReadArguments fills a TArguments from left to right; Has, Count and
// Values then scan its Options by exact name. Options are stored under the table's Name even when
// the alias was typed, so a lookup must use that name.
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

TArguments ReadArguments(int argc, char** argv, std::span<const TOptionEntry> table,
                         TOptionSyntax syntax) {
    TArguments result;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const TOptionEntry* entry = nullptr;
        // The scan does not stop at a match, so if two entries share a spelling the later one
        // wins.
        for (const auto& e : table)
            if (std::strcmp(arg, e.Name) == 0 || (e.Alias && std::strcmp(arg, e.Alias) == 0))
                entry = &e;
        if (!entry) {
            // Reached only for arguments outside the table. A lone "-" stays positional in both
            // syntaxes, while a bare "--" counts as an unknown option in both.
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
        if (!entry->TakesValue) {
            result.Options.push_back({entry->Name, {}});
            continue;
        }
        if (i + 1 >= argc) {
            result.Problem = TArgumentProblem::MissingValue;
            result.ProblemArgument = arg;
            return result;
        }
        // Moving i past the value keeps it from being read as an option: "-o --force" stores
        // "--force" as the value of -o.
        result.Options.push_back({entry->Name, argv[++i]});
    }
    return result;
}

int ReportUnknownOption(const char* command, const std::string& option, const char* usage) {
    std::fprintf(stderr, "kestrel-tool %s: unknown option \"%s\"\n\n%s", command, option.c_str(),
                 usage);
    return 1;
}

} // namespace kestrel::tool
