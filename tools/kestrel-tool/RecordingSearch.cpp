// The search for the recording of a results file.

#include "tools/kestrel-tool/RecordingSearch.h"

#include <filesystem>
#include <system_error>

namespace kestrel::tool {

std::vector<std::string> RecordingCandidates(const std::string& resultsFile,
                                             const std::string& inputFile,
                                             const std::vector<std::string>& searchDirs) {
    std::vector<std::string> found;
    if (inputFile.empty())
        return found;
    std::vector<std::filesystem::path> dirs{std::filesystem::path(resultsFile).parent_path()};
    for (const auto& d : searchDirs)
        dirs.emplace_back(d);
    for (const auto& dir : dirs) {
        const auto candidate = dir / inputFile;
        std::error_code error;
        // Only regular files: a FIFO of that name would block the reading.
        if (std::filesystem::is_regular_file(candidate, error))
            found.push_back(candidate.string());
    }
    return found;
}

} // namespace kestrel::tool
