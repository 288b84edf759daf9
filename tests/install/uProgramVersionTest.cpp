// --version and --help of both programs: answered at once, with exit code 0, where there is no
// display (the build writes the manual pages from them, servers ask them); "/?" keeps its exit
// code 1 and the same usage text.

#include "app/uCommandLine.h"
#include "common/uVersion.h"
#include "tests/support/TestSupport.h"

#include <filesystem>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

using kestrel::testing::RunAndCapture;
using kestrel::testing::RunProgramWithArgs;
using kestrel::testing::ShellQuote;
using kestrel::testing::TTempDir;

namespace {

struct TProgramQuestion {
    const char* Name;
    const char* Program;
    const char* Arguments;
    int ExitCode;
    std::string Out;
};

void PrintTo(const TProgramQuestion& row, std::ostream* os) {
    *os << row.Name;
}

// Runs program without any display and without a chosen Qt platform.
kestrel::testing::TProgramRun RunWithoutDisplay(const std::string& program,
                                                const std::string& arguments) {
    return RunAndCapture("env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM " +
                         ShellQuote(program) + " " + arguments);
}

class ProgramQuestionTest : public ::testing::TestWithParam<TProgramQuestion> {};

} // namespace

TEST_P(ProgramQuestionTest, AnswersWithoutADisplay) {
    const TProgramQuestion& row = GetParam();
    const auto run = RunWithoutDisplay(row.Program, row.Arguments);
    EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Err;
    EXPECT_EQ(run.Out, row.Out);
    EXPECT_EQ(run.Err, "");
}

INSTANTIATE_TEST_SUITE_P(
    Programs, ProgramQuestionTest,
    ::testing::Values(
        TProgramQuestion{"KestrelVersion", KESTREL_PROGRAM, "--version", 0,
                         std::string("kestrel ") + kestrel::common::KestrelVersion() + "\n"},
        TProgramQuestion{"KestrelHelp", KESTREL_PROGRAM, "--help", 0,
                         kestrel::app::HelpText() + "\n"},
        // Also after a full command line: the first argument decides.
        TProgramQuestion{"KestrelVersionBeforeARun", KESTREL_PROGRAM,
                         "--version in.edf 1 out.edf 1 1.5 1.8 0.01666 /Batch", 0,
                         std::string("kestrel ") + kestrel::common::KestrelVersion() + "\n"},
        TProgramQuestion{"KestrelUsageSwitch", KESTREL_PROGRAM, "'/?' /Batch", 1,
                         kestrel::app::UsageText() + "\n"},
        TProgramQuestion{"ToolVersion", KESTREL_TOOL_PATH, "--version", 0,
                         std::string("kestrel-tool ") + kestrel::common::KestrelVersion() + "\n"}),
    [](const ::testing::TestParamInfo<TProgramQuestion>& row) { return row.param.Name; });

TEST(ProgramVersionTest, IsTheProjectVersionWithTheCheckoutsDescription) {
    EXPECT_STREQ(kestrel::common::KestrelProjectVersion(), KESTREL_PROJECT_VERSION);
    const std::string version = kestrel::common::KestrelVersion();
    const std::string project = KESTREL_PROJECT_VERSION;
    // "0.1.0", or "0.1.0 (git 6c3453a0b1-dirty)" in a git checkout.
    if (version != project) {
        ASSERT_EQ(version.rfind(project + " (git ", 0), 0u) << version;
        EXPECT_EQ(version.back(), ')') << version;
        EXPECT_GT(version.size(), project.size() + 7) << version;
    }
}

TEST(ProgramVersionTest, ToolUsageNamesVersion) {
    const auto run = RunWithoutDisplay(KESTREL_TOOL_PATH, "--help");
    EXPECT_EQ(run.ExitCode, 0);
    EXPECT_EQ(run.Out.rfind("Usage: kestrel-tool COMMAND", 0), 0u) << run.Out;
    EXPECT_NE(run.Out.find("  or:  kestrel-tool --version\n"), std::string::npos) << run.Out;
}

#ifdef KESTREL_WINDOW_MODULE_DIR
// The windows come as a module that kestrel loads only when it needs them: a plain batch run
// works (and loads no Qt library) with the program alone, and a run that needs the windows
// says which file is missing.
TEST(ProgramWindowModuleTest, APlainBatchRunNeedsNoWindowModule) {
    namespace fs = std::filesystem;
    TTempDir dir;
    const std::string program = dir.File("bin/kestrel");
    fs::create_directories(dir.File("bin"));
    fs::copy_file(KESTREL_PROGRAM, program);
    fs::permissions(program, fs::perms::owner_exec, fs::perm_options::add);
    ASSERT_EQ(RunProgramWithArgs(KESTREL_TOOL_PATH,
                                 {"generate", dir.File("night.edf"), "--hours", "0.01"})
                  .ExitCode,
              0);

    const auto libraries = RunAndCapture("readelf -d " + ShellQuote(program));
    ASSERT_EQ(libraries.ExitCode, 0) << libraries.Err;
    EXPECT_NE(libraries.Out.find("NEEDED"), std::string::npos) << libraries.Out;
    EXPECT_EQ(libraries.Out.find("Qt"), std::string::npos) << libraries.Out;

    const auto batch = RunWithoutDisplay(program, ShellQuote(dir.File("night.edf")) + " 1 " +
                                                      ShellQuote(dir.File("mc.edf")) +
                                                      " 1 1.5 1.8 0.01666 /LP:70 /HP:0.5 /Batch");
    EXPECT_EQ(batch.ExitCode, 0) << batch.Err;
    EXPECT_TRUE(fs::exists(dir.File("mc.edf")));

    const auto window = RunWithoutDisplay(program, ShellQuote(dir.File("night.edf")));
    EXPECT_EQ(window.ExitCode, 2);
    const fs::path installed = fs::canonical(dir.Path()) / KESTREL_WINDOW_MODULE_DIR;
    EXPECT_EQ(window.Err, "kestrel: the window program cannot be loaded: " +
                              (installed / "kestrel-window.so").string() + " is missing\n");
}
#endif
