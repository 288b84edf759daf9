// The checks of the files kestrel-tool reads and writes, and its writing to standard output.

#include "tools/kestrel-tool/ToolFiles.h"

#include "common/udFileRoles.h"
#include "common/udRoot.h"
#include "common/udSafeFile.h"

#include <cstdio>

namespace kestrel::tool {

// Turns problems with a command's input and output names into ready messages, where an empty
// string means no objection.
std::string InputError(const std::string& name) {
    if (name.empty())
        return "Cannot open input: the file name is empty";
    const std::string problem = common::InputFileProblem(name);
    return problem.empty() ? std::string() : "Cannot open input " + name + ": " + problem;
}

int RefuseRunFiles(const char* command, const common::TRunFiles& files) {
    const auto problems = files.Problems();
    for (const auto& problem : problems)
        std::fprintf(stderr, "kestrel-tool %s: %s\n", command, problem.c_str());
    return problems.empty() ? 0 : 2;
}

} // namespace kestrel::tool
