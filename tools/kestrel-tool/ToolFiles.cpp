// The checks of the files kestrel-tool reads and writes, and its writing to standard output.

#include "tools/kestrel-tool/ToolFiles.h"

#include "common/udFileRoles.h"
#include "common/udRoot.h"
#include "common/udSafeFile.h"

#include <cerrno>
#include <cstdio>

namespace kestrel::tool {

namespace {

std::string& FirstOutputFailure() {
    static std::string reason;
    return reason;
}

// Keeps the reason of a failed write to standard output, when it is the first.
void NoteOutputFailure(int error) {
    if (FirstOutputFailure().empty())
        FirstOutputFailure() = common::ErrorText(error != 0 ? error : EIO);
}

} // namespace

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

bool WriteStandardOutput(std::string_view text) {
    if (text.empty())
        return true;
    errno = 0;
    if (std::fwrite(text.data(), 1, text.size(), stdout) == text.size())
        return true;
    NoteOutputFailure(errno);
    return false;
}

bool FlushStandardOutput() {
    errno = 0;
    if (std::fflush(stdout) == 0)
        return true;
    NoteOutputFailure(errno);
    return false;
}

const std::string& StandardOutputFailure() {
    return FirstOutputFailure();
}

} // namespace kestrel::tool
