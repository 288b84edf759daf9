#include "tests/support/TestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <sys/wait.h>
#include <system_error>

namespace kestrel::testing {

TTempDir::TTempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "kestrel-test-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        throw std::runtime_error("cannot create a temporary folder");
    m_Path = pattern;
}

TTempDir::~TTempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(m_Path, ignored);
}

std::string DataFile(const std::string& name) {
    return std::string(KESTREL_SOURCE_DIR) + "/tests/data/" + name;
}

std::string CorpusFile(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(KESTREL_CORPUS_DIR) / name;
    return std::filesystem::exists(path) ? path.string() : std::string();
}

std::string CorpusExpectedFile(const std::string& name) {
    return CorpusFile("expected/" + name + ".json");
}

namespace {
TProgramRun RunCommand(const std::string& command) {
    TProgramRun run;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[4096];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0)
        run.Out.append(buffer, n);
    const int status = pclose(pipe);
    run.ExitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}
} // namespace

TProgramRun RunAndCapture(const std::string& program, const std::string& arguments) {
    return RunCommand(ShellQuote(program) + " " + arguments + " 2>/dev/null");
}

TProgramRun RunAndCapture(const std::string& program, const std::string& arguments,
                          const std::string& input) {
    TTempDir dir;
    const std::string inputFile = dir.File("input.txt");
    std::ofstream(inputFile, std::ios::binary) << input;
    return RunCommand(ShellQuote(program) + " " + arguments + " < " + ShellQuote(inputFile) +
                      " 2>/dev/null");
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

} // namespace kestrel::testing
