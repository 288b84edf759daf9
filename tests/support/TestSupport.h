#pragma once
// Small helpers for the test programs.

#include <array>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace kestrel::testing {

// A fresh, empty folder under the system's temporary folder, removed with everything in it
// when the object goes.
class TTempDir {
public:
    TTempDir();
    ~TTempDir();
    TTempDir(const TTempDir&) = delete;
    TTempDir& operator=(const TTempDir&) = delete;

    const std::filesystem::path& Path() const { return m_Path; }
    std::string File(const std::string& name) const { return (m_Path / name).string(); }

private:
    std::filesystem::path m_Path;
};

// A mount that lives as long as the object: a small tmpfs on a fresh folder (a full disk is a
// few writes away), or a file bound read-only onto itself (unwritable even for root). Mounting
// needs root; Mounted() says whether it worked, and a test skips without it.
class TTestMount {
public:
    // A tmpfs of size ("128k") on a fresh folder.
    explicit TTestMount(const std::string& size);
    // file bound onto itself, read-only.
    static TTestMount ReadOnly(const std::string& file);
    ~TTestMount();
    TTestMount(TTestMount&& other) noexcept;
    TTestMount(const TTestMount&) = delete;
    TTestMount& operator=(const TTestMount&) = delete;
    TTestMount& operator=(TTestMount&&) = delete;

    bool Mounted() const { return !m_Target.empty(); }
    const std::filesystem::path& Path() const { return m_Folder.Path(); }
    std::string File(const std::string& name) const { return m_Folder.File(name); }

private:
    TTestMount() = default;
    TTempDir m_Folder;
    std::string m_Target; // what is mounted on, empty when nothing is
};

// Path of a file of the test-data corpus (tests/data/corpus: real recordings and the synthetic
// ones that stand in for recordings we may not redistribute); empty when the file is absent.
// A test then skips. When data are required (KESTREL_REQUIRE_DATA=1, or CI=true, as in
// continuous integration) an absent file also records a test failure, so that a missing file
// cannot pass for a skipped test.
std::string CorpusFile(const std::string& name);

// Whether an absent test-data file is a failure (see CorpusFile).
bool TestDataRequired();

// The EDF and EDF+ recordings of the corpus that have an expected-value file.
inline constexpr std::array<const char*, 11> CorpusRecordings = {
    "edfReader__edfAnnonC.edf",
    "edfReader__edfPlusC.edf",
    "edfReader__edfPlusD.edf",
    "edfio__SC4001EC-Hypnogram.edf",
    "edfio__short_psg.edf",
    "kestrel__bci_nonconforming_annotations.edf",
    "kestrel__nk_contiguous_edfplusd.edf",
    "mne__test_edf_stim_channel.edf",
    "mne__test_uneven_samp.edf",
    "pyedflib__test_generator.edf",
    "pyedflib__test_utf8.edf",
};

// Path of the expected-value file (JSON) of the corpus recording name; empty when absent.
std::string CorpusExpectedFile(const std::string& name);

// What a program run gave: its exit code (-1 when it could not be started or did not end
// normally) and everything it wrote on standard output and on standard error.
struct TProgramRun {
    int ExitCode = -1;
    std::string Out;
    std::string Err;
};

// Runs commandLine, one simple shell command ("NAME=value 'program' arguments ..."; quote
// paths and arguments in it with ShellQuote), capturing its standard output and standard
// error. Standard input is the test program's own.
TProgramRun RunAndCapture(const std::string& commandLine);
// The same with standard input read from the text input.
TProgramRun RunAndCapture(const std::string& commandLine, const std::string& input);

// Runs program with args (each quoted), capturing its output as RunAndCapture does.
TProgramRun RunProgramWithArgs(const std::string& program, const std::vector<std::string>& args);

// The start of a command line ("env -u QT_QPA_PLATFORM DISPLAY=:N WAYLAND_DISPLAY=PATH ") that
// names displays without a server: the first X display :N from :93 on without a socket in
// /tmp/.X11-unix, and a Wayland socket in folder that does not exist. display receives ":N".
std::string UnreachableDisplayEnvironment(const TTempDir& folder, std::string& display);

// commandLine (one command without variable assignments, as RunAndCapture takes it) run with
// at most `limit` open file descriptors and the variables of exports ("NAME=value ...") set.
// The redirections of RunAndCapture are made before the limit applies, and the descriptors 3
// to 9 that the test program may have inherited are closed, so the command starts with the
// three standard streams alone.
std::string WithDescriptorLimit(int limit, const std::string& commandLine,
                                const std::string& exports = "");

// text in single quotes for a shell command line, single quotes in it kept as they are.
std::string ShellQuote(const std::string& text);

// The cells of one line of a table separated by separator; a trailing separator ends an empty
// last cell (as in a TSV row whose last value is empty).
std::vector<std::string> SplitCells(const std::string& line, char separator);

// A table with a header line as one map per row, keyed by the header's names. Throws
// std::runtime_error for a row with another number of cells than the header.
std::vector<std::map<std::string, std::string>> ParseTable(const std::string& text,
                                                           char separator = '\t');

} // namespace kestrel::testing
