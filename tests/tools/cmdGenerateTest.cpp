// kestrel-tool generate, run as a program: a valid recording of the requested layout, the same
// file for the same options, usage errors, and a night with its hypnogram whose stages and
// microcontinuity look like those of a night.

#include "edf/uEDF.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"

#include <cstddef>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::testing;

namespace {

// The arguments reach the shell as they stand, so callers must quote paths themselves.
TProgramRun Generate(const std::string& arguments) {
    return RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " generate " + arguments);
}

// The stage of every epoch of a hypnogram written by generate; every row but the last is one
// 30-second epoch.
std::vector<std::string> ReadStages(const std::string& fileName) {
    std::ifstream in(fileName);
    std::string line;
    std::getline(in, line);
    EXPECT_EQ(line, "onset\tduration\tstage");
    std::vector<std::string> stages;
    while (std::getline(in, line)) {
        const auto cells = SplitCells(line, '\t');
        EXPECT_EQ(cells.size(), 3u) << line;
        if (cells.size() == 3)
            stages.push_back(cells[2]);
    }
    return stages;
}

// The percentage of the epochs from..to (a half-open range) that are scored as the stage.
double StagePercent(const std::vector<std::string>& stages, const std::string& stage,
                    std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t e = from; e < to; ++e)
        count += stages[e] == stage;
    return 100.0 * static_cast<double>(count) / static_cast<double>(to - from);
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
    EXPECT_NE(help.Out.find("--hypnogram FILE"), std::string::npos);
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
    for (const auto& [arguments, exitCode] : rows) {
        SCOPED_TRACE(arguments);
        const auto run = Generate(arguments);
        EXPECT_EQ(run.ExitCode, exitCode);
        EXPECT_FALSE(run.Err.empty());
    }
    EXPECT_EQ(Generate(ShellQuote(dir.File("no/such/dir/x.edf"))).ExitCode, 2);
}

// With a hypnogram the stages follow a night of a healthy adult: wake before sleep onset, REM
// periods at the ends of cycles of about 90 minutes, N3 mostly early, REM mostly late, and the
// usual stage proportions. The stages do not depend on the rate or the channels.
TEST(CmdGenerateTest, NightFollowsSleepCycles) {
    struct TShare {
        const char* Stage;
        double Low, High; // percent of the night
    };
    static constexpr TShare Shares[] = {
        {"W", 5, 15}, {"N1", 3, 8}, {"N2", 42, 56}, {"N3", 15, 25}, {"R", 18, 27},
    };
    TTempDir dir;
    for (const char* seed : {"1", "2", "3"}) {
        SCOPED_TRACE(std::string("seed ") + seed);
        const std::string hypnogram = dir.File(std::string("night-") + seed + ".txt");
        const auto run = Generate(ShellQuote(dir.File("night.edf")) +
                                  " --hours 8 --channels 1 --rate 16 --seed " + seed +
                                  " --hypnogram " + ShellQuote(hypnogram));
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        const auto stages = ReadStages(hypnogram);
        ASSERT_EQ(stages.size(), 960u);
        for (const auto& share : Shares) {
            SCOPED_TRACE(share.Stage);
            const double percent = StagePercent(stages, share.Stage, 0, stages.size());
            EXPECT_GE(percent, share.Low);
            EXPECT_LE(percent, share.High);
        }
        // Some minutes of wake before the first sleep, and the end of a night.
        std::size_t onset = 0;
        while (onset < stages.size() && stages[onset] == "W")
            ++onset;
        EXPECT_GE(onset, 10u);
        EXPECT_LE(onset, 60u);
        EXPECT_EQ(stages.back(), "W");
        const std::size_t third = stages.size() / 3;
        EXPECT_GT(StagePercent(stages, "N3", 0, third),
                  StagePercent(stages, "N3", 2 * third, stages.size()));
        EXPECT_GT(StagePercent(stages, "R", 2 * third, stages.size()),
                  StagePercent(stages, "R", 0, third));
        // One REM period per cycle: about five in eight hours, the first after an hour of sleep.
        int remPeriods = 0;
        std::size_t firstRem = 0;
        for (std::size_t e = 0; e < stages.size(); ++e) {
            if (stages[e] == "R" && (e == 0 || stages[e - 1] != "R")) {
                firstRem = remPeriods == 0 ? e : firstRem;
                ++remPeriods;
            }
        }
        EXPECT_GE(remPeriods, 4);
        EXPECT_LE(remPeriods, 6);
        EXPECT_GE(firstRem, onset + 120);
        // The same stages at another rate and channel count.
        const std::string other = dir.File("other.txt");
        ASSERT_EQ(Generate(ShellQuote(dir.File("other.edf")) +
                           " --hours 8 --channels 2 --rate 64 --seed " + seed + " --hypnogram " +
                           ShellQuote(other))
                      .ExitCode,
                  0);
        EXPECT_TRUE(ReadBytes(other) == ReadBytes(hypnogram));
    }
}

// The analysis of a generated night finds a microcontinuity gain that follows the stages: high
// in N3, low but not nothing in wake and REM.
TEST(CmdGenerateTest, NightGainFollowsTheStages) {
    TTempDir dir;
    const std::string recording = dir.File("night.edf"), hypnogram = dir.File("night.txt");
    const std::string results = dir.File("night-mc.edf");
    ASSERT_EQ(Generate(ShellQuote(recording) + " --hours 8 --channels 1 --seed 1 --hypnogram " +
                       ShellQuote(hypnogram))
                  .ExitCode,
              0);
    const auto analysis =
        RunProgramWithArgs(KESTREL_PROGRAM, {recording, "1", results, "1", "1.5", "1.8", "0.01666",
                                             "/LP:70", "/HP:0.5", "/Batch"});
    ASSERT_EQ(analysis.ExitCode, 0) << analysis.Err;
    const auto run = RunProgramWithArgs(KESTREL_TOOL_PATH,
                                        {"summary", "--json", results, "--hypnogram", hypnogram});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const auto stages = TJsonValue::Parse(run.Out)["files"][0]["stages"];
    std::map<std::string, double> median;
    for (const char* stage : {"W", "N1", "N2", "N3", "R"}) {
        SCOPED_TRACE(stage);
        ASSERT_FALSE(stages[stage]["gain_median_pct"].IsNull());
        median[stage] = stages[stage]["gain_median_pct"].Number();
    }
    EXPECT_GT(median["N3"], median["N2"] + 20);
    EXPECT_GT(median["N2"], median["N1"]);
    for (const char* stage : {"W", "R"}) {
        SCOPED_TRACE(stage);
        EXPECT_LT(median[stage], median["N2"]);
        // Not 0 in every second: the slow waves of wake and REM count a little.
        EXPECT_GT(stages[stage]["gain_p90_pct"].Number(), 0);
    }
}

// A night with its hypnogram is the same for the same seed, another for another seed.
TEST(CmdGenerateTest, SameSeedGivesTheSameNight) {
    TTempDir dir;
    auto night = [&dir](const std::string& name, const char* seed) {
        return Generate(ShellQuote(dir.File(name + ".edf")) + " --hours 0.5 --seed " + seed +
                        " --hypnogram " + ShellQuote(dir.File(name + ".txt")))
            .ExitCode;
    };
    ASSERT_EQ(night("a", "7"), 0);
    ASSERT_EQ(night("b", "7"), 0);
    ASSERT_EQ(night("c", "8"), 0);
    EXPECT_TRUE(ReadBytes(dir.File("a.edf")) == ReadBytes(dir.File("b.edf")));
    EXPECT_TRUE(ReadBytes(dir.File("a.txt")) == ReadBytes(dir.File("b.txt")));
    EXPECT_FALSE(ReadBytes(dir.File("a.txt")) == ReadBytes(dir.File("c.txt")));
}
