// The one sleep-stage vocabulary of kestrel-tool, and the workflow's copy of it.

#include "tools/kestrel-tool/SleepStages.h"

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

// The quoted names of the Snakefile's "STAGES = [...]" line.
std::vector<std::string> SnakefileStages() {
    // Compares the workflow's stage list with the tool's: the STAGES line is read from the
    // Snakefile in the source tree, its quoted names are extracted, and they must equal the names
    // of SleepStages in the same order.
    std::ifstream in(std::string(KESTREL_SOURCE_DIR) + "/workflow/Snakefile");
    const std::regex line(R"(^STAGES = \[(.*)\]$)");
    // The pattern itself contains )" and so needs the delimiter "re" to keep the raw string from
    // ending there.
    const std::regex name(R"re("([^"]*)")re");
    for (std::string text; std::getline(in, text);) {
        std::smatch match;
        if (!std::regex_match(text, match, line))
            continue;
        std::vector<std::string> names;
        const std::string list = match[1];
        for (auto it = std::sregex_iterator(list.begin(), list.end(), name);
             it != std::sregex_iterator(); ++it)
            names.push_back((*it)[1]);
        return names;
    }
    // Also reached when the Snakefile cannot be opened.
    return {};
}

TEST(SleepStages, TheWorkflowNamesTheStagesOfTheToolInItsOrder) {
    std::vector<std::string> tool;
    for (const auto stage : SleepStages)
        tool.emplace_back(SleepStageName(stage));
    EXPECT_EQ(SnakefileStages(), tool);
}

} // namespace
