/*
 * Runs programs through the shell and gives tests the temporary folders, mounts, corpus paths and
 * table readers that go with such runs. RunProgramWithArgs and both RunAndCapture forms end in
 * RunRedirected, which sends the output to files in a TTempDir and reads them back before the
 * folder goes. ShellQuote keeps paths in those command lines single words. For a mount, m_Target
 * is the whole state: an empty one means there is nothing to unmount.
 */
#include "tests/support/TestSupport.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <sys/mount.h>
#include <sys/wait.h>
#include <system_error>
#include <unistd.h>

#include <gtest/gtest.h>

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

bool TestDataRequired() {
    const auto set = [](const char* name, const char* value) {
        const char* v = std::getenv(name);
        return v && std::string(v) == value;
    };
    return set("KESTREL_REQUIRE_DATA", "1") || set("CI", "true");
}

std::string CorpusFile(const std::string& name) {
    const std::filesystem::path path = std::filesystem::path(KESTREL_CORPUS_DIR) / name;
    if (std::filesystem::exists(path))
        return path.string();
    if (TestDataRequired())
        ADD_FAILURE() << "test data file " << path.string()
                      << " is missing and KESTREL_REQUIRE_DATA=1 (or CI=true) requires it";
    return {};
}

std::string CorpusExpectedFile(const std::string& name) {
    return CorpusFile("expected/" + name + ".json");
}

namespace {
std::string ReadWholeFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TProgramRun RunRedirected(const TTempDir& dir, const std::string& commandLine) {
    const std::string out = dir.File("out");
    const std::string err = dir.File("err");
    // The redirections bind to the last command of commandLine only, so a list of commands has to
    // come in braces, as WithDescriptorLimit gives it.
    const std::string command = commandLine + " >" + ShellQuote(out) + " 2>" + ShellQuote(err);
    TProgramRun run;
    const int status = std::system(command.c_str());
    // A program the shell cannot find still gives the shell's own exit code 127; -1 is left for a
    // failing system() call or a shell ended by a signal.
    run.ExitCode = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.Out = ReadWholeFile(out);
    run.Err = ReadWholeFile(err);
    return run;
}
} // namespace

TTestMount::TTestMount(const std::string& size) {
    const std::string options = "size=" + size;
    if (::geteuid() == 0 &&
        ::mount("tmpfs", m_Folder.Path().c_str(), "tmpfs", 0, options.c_str()) == 0)
        m_Target = m_Folder.Path().string();
}

TTestMount TTestMount::ReadOnly(const std::string& file) {
    TTestMount mount;
    if (::geteuid() != 0 || ::mount(file.c_str(), file.c_str(), nullptr, MS_BIND, nullptr) != 0)
        return mount;
    mount.m_Target = file;
    // Linux ignores MS_RDONLY when a bind mount is made, so a second call has to set it.
    if (::mount(nullptr, file.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        ::umount2(file.c_str(), MNT_DETACH);
        mount.m_Target.clear();
    }
    return mount;
}

TTestMount::TTestMount(TTestMount&& other) noexcept : m_Target(std::move(other.m_Target)) {
    other.m_Target.clear();
}

TTestMount::~TTestMount() {
    // This runs before m_Folder is destroyed, so the tmpfs is gone when its folder gets removed;
    // MNT_DETACH works even while files on it are open.
    if (!m_Target.empty())
        ::umount2(m_Target.c_str(), MNT_DETACH);
}

TProgramRun RunAndCapture(const std::string& commandLine) {
    TTempDir dir;
    return RunRedirected(dir, commandLine);
}

TProgramRun RunProgramWithArgs(const std::string& program, const std::vector<std::string>& args) {
    std::string command = ShellQuote(program);
    for (const auto& arg : args)
        command += " " + ShellQuote(arg);
    return RunAndCapture(command);
}

TProgramRun RunAndCapture(const std::string& commandLine, const std::string& input) {
    TTempDir dir;
    const std::string inputFile = dir.File("input.txt");
    // The unnamed stream closes at the end of this statement, so the input is written out before
    // the shell opens the file.
    std::ofstream(inputFile, std::ios::binary) << input;
    return RunRedirected(dir, commandLine + " <" + ShellQuote(inputFile));
}

std::string UnreachableDisplayEnvironment(const TTempDir& folder, std::string& display) {
    int number = 93;
    while (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(number)))
        ++number;
    display = ":" + std::to_string(number);
    return "env -u QT_QPA_PLATFORM DISPLAY=" + display +
           " WAYLAND_DISPLAY=" + ShellQuote(folder.File("wayland-missing")) + " ";
}

std::string WithDescriptorLimit(int limit, const std::string& commandLine,
                                const std::string& exports) {
    // ulimit closes nothing that is already open, hence the closing of 3 to 9 first. exec would
    // take a leading NAME=value for the program's name, so variables go through export.
    return "{ " + (exports.empty() ? std::string() : "export " + exports + "; ") +
           "exec 3>&- 4>&- 5>&- 6>&- 7>&- 8>&- 9>&-; ulimit -n " + std::to_string(limit) +
           "; exec " + commandLine + "; }";
}

std::string ShellQuote(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        // Nothing can be escaped inside single quotes, so the quote ends, an escaped one follows
        // and a new quote starts: it's becomes 'it'\''s'.
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    quoted += '\'';
    return quoted;
}

std::vector<std::string> SplitCells(const std::string& line, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(line);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    // getline gives no cell after a final separator: "a\tb\t" yields a and b in the loop and the
    // empty third cell here. An empty line has no cells.
    if (!line.empty() && line.back() == separator)
        parts.emplace_back();
    return parts;
}

std::vector<std::map<std::string, std::string>> ParseTable(const std::string& text,
                                                           char separator) {
    std::istringstream in(text);
    std::string line;
    std::vector<std::map<std::string, std::string>> rows;
    if (!std::getline(in, line))
        return rows;
    const auto names = SplitCells(line, separator);
    while (std::getline(in, line)) {
        const auto cells = SplitCells(line, separator);
        // A blank line counts 0 cells, so it throws too under a header with names.
        if (cells.size() != names.size())
            throw std::runtime_error("a row of " + std::to_string(cells.size()) +
                                     " cells under a header of " + std::to_string(names.size()) +
                                     ": " + line);
        std::map<std::string, std::string> row;
        for (std::size_t i = 0; i < names.size(); ++i)
            row[names[i]] = cells[i];
        rows.push_back(std::move(row));
    }
    return rows;
}

} // namespace kestrel::testing
