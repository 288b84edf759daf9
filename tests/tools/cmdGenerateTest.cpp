// kestrel-tool generate, run as a program: a valid recording of the requested layout, the same
// file for the same options, usage errors.

#include "edf/uEDF.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <string>
#include <utility>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::testing;

namespace {

// The arguments reach the shell as they stand, so callers must quote paths themselves.
TProgramRun Generate(const std::string& arguments) {
    return RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " generate " + arguments);
}

} // namespace

TEST(CmdGenerateTest, WritesTheRequestedRecording) {
    TTempDir dir;
    const std::string name = dir.File("g.edf");
    const auto run = Generate(ShellQuote(name) + " --hours 0.05 --channels 3 --rate 200");
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    edf::TEDFFile file;
    file.SetFileName(name);
    file.SetReadOnly(true);
    file.Open();
    ASSERT_TRUE(file.IsValid());
    EXPECT_EQ(file.SignalsCount(), 3);
    // 0.05 hours are 180 seconds, which makes 180 records of one second each.
    EXPECT_EQ(file.FileInfo().DataRecordCount(), 180);
    EXPECT_EQ(static_cast<double>(file.FileInfo().DataRecordDuration()), 1.0);
    // One second at 200 Hz gives 200 samples in a record; signal 2 is the last of the three.
    EXPECT_EQ(file.Signals(2).SamplesPerRecord(), 200);
    EXPECT_EQ(file.Signals(0).PhysicalDimension(), "uV");
    // Not flat: the samples vary.
    file.LoadRecord(10);
    const auto& buffer = file.RecordBuffer();
    int changes = 0;
    // EDF stores the signals of a record one after another, so the first 200 values belong to
    // signal 0. They form 199 neighbouring pairs, of which more than half must differ.
    for (std::size_t i = 1; i < 200; ++i)
        changes += buffer[i] != buffer[i - 1];
    EXPECT_GT(changes, 100);
}

TEST(CmdGenerateTest, SameOptionsGiveTheSameFile) {
    TTempDir dir;
    ASSERT_EQ(Generate(ShellQuote(dir.File("a.edf")) + " --hours 0.02 --seed 7").ExitCode, 0);
    ASSERT_EQ(Generate(ShellQuote(dir.File("b.edf")) + " --hours 0.02 --seed 7").ExitCode, 0);
    ASSERT_EQ(Generate(ShellQuote(dir.File("c.edf")) + " --hours 0.02 --seed 8").ExitCode, 0);
    // Comparing inside EXPECT_TRUE keeps a failure short; EXPECT_EQ would print the contents of
    // both recordings.
    EXPECT_TRUE(ReadBytes(dir.File("a.edf")) == ReadBytes(dir.File("b.edf")));
    EXPECT_FALSE(ReadBytes(dir.File("a.edf")) == ReadBytes(dir.File("c.edf")));
}

TEST(CmdGenerateTest, HelpAndUsageErrors) {
    TTempDir dir;
    const auto help = Generate("--help");
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Out.find("Usage: kestrel-tool generate"), std::string::npos);
    // A missing argument fails (2); a malformed one is a usage error (1).
    const std::pair<const char*, int> rows[] = {
        {"", 2},
        {"x.edf --hours", 2},
        {"x.edf --rate 3", 1},
        {"x.edf --channels 0", 1},
        {"x.edf --hours abc", 1},
        {"x.edf y.edf", 1},
        {"x.edf --bogus", 1},
    };
    // Besides the exit code, each row must leave a message on stderr.
    for (const auto& [arguments, exitCode] : rows) {
        SCOPED_TRACE(arguments);
        const auto run = Generate(arguments);
        EXPECT_EQ(run.ExitCode, exitCode);
        EXPECT_FALSE(run.Err.empty());
    }
    // The parent folders do not exist, so the file cannot be created there. This gives 2, as a
    // missing argument does, and not the 1 of a malformed one.
    EXPECT_EQ(Generate(ShellQuote(dir.File("no/such/dir/x.edf"))).ExitCode, 2);
}
