/*
 * Cuts a signal list into entries and turns a results-name template into one name per signal.
 * OutputTemplateProblem and ExpandOutputTemplate scan the template from left to right with the
 * same field test, so a template the first accepts leaves no brace of its own in the expanded
 * name. The expansion reports nothing, so the check has to come before it.
 */
#include "app/uSignalList.h"

#include "common/uTokenizer.h"
#include "common/udStr.h"

namespace kestrel::app {

namespace {

constexpr std::string_view NumberField = "{n}";
constexpr std::string_view LabelField = "{label}";

} // namespace

std::vector<std::string> SplitSignalList(std::string_view text) {
    std::vector<std::string> entries = common::SplitText(text, ",");
    for (auto& entry : entries)
        entry = common::Trim(entry);
    return entries;
}

std::string FileSafeLabel(std::string_view label, int number) {
    std::string safe;
    for (const char c : label)
        if (common::IsAsciiLetterOrDigit(c))
            safe += c;
    // Different labels can end up the same here: "C3-M2" and "C3M2" both give "C3M2".
    return safe.empty() ? "signal" + std::to_string(number) : safe;
}

std::string OutputTemplateProblem(std::string_view outputTemplate) {
    const std::string quoted = "\"" + std::string(outputTemplate) + "\"";
    bool named = false;
    for (std::size_t i = 0; i < outputTemplate.size(); ++i) {
        const std::string_view rest = outputTemplate.substr(i);
        if (rest.starts_with(NumberField) || rest.starts_with(LabelField)) {
            named = true;
            // The loop's own ++i makes the last step, hence the -1: for "{n}" at index 4, i
            // becomes 6 and the next pass looks at 7.
            i += (rest.starts_with(NumberField) ? NumberField.size() : LabelField.size()) - 1;
            continue;
        }
        if (outputTemplate[i] == '{' || outputTemplate[i] == '}')
            return "The results name " + quoted + " holds \"" + outputTemplate[i] +
                   "\" outside {n} and {label}: a run of several signals knows no other field";
    }
    if (!named)
        return "The results name " + quoted +
               " holds neither {n} nor {label}: a run of several signals writes one results "
               "file per signal, named with {n} (its number) or {label} (its label)";
    return {};
}

std::string ExpandOutputTemplate(std::string_view outputTemplate, int number,
                                 std::string_view safeLabel) {
    std::string name;
    for (std::size_t i = 0; i < outputTemplate.size(); ++i) {
        const std::string_view rest = outputTemplate.substr(i);
        if (rest.starts_with(NumberField)) {
            name += std::to_string(number);
            i += NumberField.size() - 1;
        } else if (rest.starts_with(LabelField)) {
            name += safeLabel;
            i += LabelField.size() - 1;
        } else {
            // An unknown brace is copied as it stands, and inserted text is not scanned again.
            name += outputTemplate[i];
        }
    }
    return name;
}

} // namespace kestrel::app
