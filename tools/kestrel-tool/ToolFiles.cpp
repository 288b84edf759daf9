// The checks of the files kestrel-tool reads and writes.

#include "tools/kestrel-tool/ToolFiles.h"

#include "common/udSafeFile.h"

#include <filesystem>
#include <system_error>

namespace kestrel::tool {

// Turns problems with a command's input and output names into ready messages, where an empty
// string means no objection.
std::string InputError(const std::string& name) {
    if (name.empty())
        return "Cannot open input: the file name is empty";
    const std::string problem = common::InputFileProblem(name);
    return problem.empty() ? std::string() : "Cannot open input " + name + ": " + problem;
}

std::string OutputError(const std::string& output, const std::vector<std::string>& inputs) {
    if (output.empty())
        return "Cannot write: the file name is empty";
    // Compared by file identity, not by text, so another path to an input is refused too.
    for (const auto& input : inputs)
        if (common::IsSameFile(output, input))
            return "Cannot write " + output + ": it is the input " + input;
    // With an error code the query does not throw. An output that does not exist yet, or whose
    // status cannot be read, passes both tests below and is accepted here.
    std::error_code error;
    const auto status = std::filesystem::status(output, error);
    if (std::filesystem::is_directory(status))
        return "Cannot write " + output + ": is a folder";
    if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
        return "Cannot write " + output + ": is not a regular file";
    return {};
}

} // namespace kestrel::tool
