// The argument reader of the kestrel-tool commands.

#include "tools/kestrel-tool/ToolArguments.h"

#include <cstdio>
#include <cstring>

namespace kestrel::tool {

// Splits a command's argv into options and positional arguments by the table it passes, and
// answers queries on the result. ReadArguments looks each argument up through FindEntry first and
// asks LooksLikeOption only about those not found. Options are stored under the entry's Name, so
// Has, Count and Values must be asked for that name, not the alias. Problem needs checking before
// the rest, since reading stops there and later arguments are left out.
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

namespace {

// The table entry that arg names, exactly or (when joined values are allowed) with "=VALUE"
// after its name; joined is then where the value starts.
const TOptionEntry* FindEntry(const char* arg, std::span<const TOptionEntry> table, TValueJoin join,
                              const char*& joined) {
    joined = nullptr;
    for (const auto& e : table)
        if (std::strcmp(arg, e.Name) == 0 || (e.Alias && std::strcmp(arg, e.Alias) == 0))
            return &e;
    if (join == TValueJoin::Separate)
        return nullptr;
    // Exact spellings were tried first over the whole table. Here "--fs=100" matches "--fs" and
    // joined points at "100"; an alias, or an option that takes no value, does not match in this
    // form.
    for (const auto& e : table) {
        const std::size_t length = std::strlen(e.Name);
        if (e.TakesValue && std::strncmp(arg, e.Name, length) == 0 && arg[length] == '=') {
            joined = arg + length + 1;
            return &e;
        }
    }
    return nullptr;
}

bool LooksLikeOption(const char* arg, TOptionSyntax syntax) {
    // A lone "-" is positional in both syntaxes, while "-5" looks like an option only with
    // SingleDash.
    return syntax == TOptionSyntax::SingleDash ? arg[0] == '-' && arg[1] != '\0'
                                               : arg[0] == '-' && arg[1] == '-';
}

} // namespace

TArguments ReadArguments(int argc, char** argv, std::span<const TOptionEntry> table,
                         TOptionSyntax syntax, TValueJoin join) {
    TArguments result;
    for (int i = 1; i < argc; ++i) {
        const char* arg = argv[i];
        const char* joined = nullptr;
        const TOptionEntry* entry = FindEntry(arg, table, join, joined);
        if (!entry) {
            if (LooksLikeOption(arg, syntax)) {
                result.Problem = TArgumentProblem::UnknownOption;
                result.ProblemArgument = arg;
                return result;
            }
            result.Positional.emplace_back(arg);
            result.PositionalIndex.push_back(i);
            continue;
        }
        // joined is not null for "--fs=" either, so an empty joined value is accepted and the next
        // argument is not consumed.
        if (!entry->TakesValue || joined) {
            result.Options.push_back({entry->Name, joined ? joined : ""});
            result.OptionIndex.push_back(i);
            continue;
        }
        if (i + 1 >= argc) {
            result.Problem = TArgumentProblem::MissingValue;
            result.ProblemArgument = arg;
            return result;
        }
        result.Options.push_back({entry->Name, argv[i + 1]});
        result.OptionIndex.push_back(i);
        // Steps over the value, so that one such as "-x" is not read again as an option.
        ++i;
    }
    return result;
}

int ReportUnknownOption(const char* command, const std::string& option, const char* usage) {
    std::fprintf(stderr, "kestrel-tool %s: unknown option \"%s\"\n\n%s", command, option.c_str(),
                 usage);
    return 1;
}

} // namespace kestrel::tool
