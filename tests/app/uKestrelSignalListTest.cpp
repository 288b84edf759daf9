// kestrel with a list of signals in one batch run: each results file is the one a one-signal
// run writes, the refusals of the whole run come before any work, and a signal that fails
// alone leaves the others.

#include "app/uKestrelBatch.h"
#include "app/uKestrelController.h"
#include "app/uKestrelMainLogic.h"
#include "app/uKestrelSignalRuns.h"
#include "app/uSignalList.h"
#include "tests/analysis/uAnalysisFixtures.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kt = kestrel::testing;
using kt::TProgramRun;
using kt::TTempDir;

namespace {

TProgramRun RunKestrel(const std::vector<std::string>& args) {
    return kt::RunProgramWithArgs(KESTREL_PROGRAM, args);
}

// kestrel INPUT SIGNALS OUTPUT with the Slow Wave parameters, the filters and extra switches.
std::vector<std::string> Args(const std::string& input, const std::string& signals,
                              const std::string& output, const std::string& lp = "70",
                              std::vector<std::string> extra = {"/Batch"}) {
    std::vector<std::string> args{input, signals,   output,      "1",      "1.5",
                                  "1.8", "0.01666", "/LP:" + lp, "/HP:0.5"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

// An EDF+D recording of EEG signals with the given labels and rates (Hz) and an annotation
// signal last, in records of 1 s: a stretch of 700 s, a gap that ends half a second into a
// second, and a stretch of 900 s.
std::string GappedRecording(const TTempDir& dir, const std::vector<std::string>& labels,
                            const std::vector<int>& rates) {
    std::vector<kt::TEdfSignalSpec> signals;
    for (std::size_t s = 0; s < labels.size(); ++s)
        signals.push_back(kt::MakeSignal(labels[s], rates[s], "uV", "-3276.8", "3276.7"));
    signals.push_back(kt::MakeAnnotationSignal());
    auto spec = kt::MakeEdfPlusSpec(signals);
    spec.Reserved = "EDF+D";
    std::vector<kt::TEdfRecordSpec> records;
    const struct {
        double Onset;
        int Records;
    } stretches[] = {{0, 700}, {1234.5, 900}};
    std::int64_t second = 0;
    for (const auto& stretch : stretches)
        for (int r = 0; r < stretch.Records; ++r, ++second) {
            kt::TEdfRecordSpec record;
            for (std::size_t s = 0; s < labels.size(); ++s) {
                std::vector<std::int16_t> samples(static_cast<std::size_t>(rates[s]));
                for (int i = 0; i < rates[s]; ++i)
                    samples[static_cast<std::size_t>(i)] = static_cast<std::int16_t>(
                        std::lround(10 * kt::SleepLikeSample(rates[s], second * rates[s] + i) *
                                    (1 + 0.2 * static_cast<double>(s))));
                record.Samples.push_back(std::move(samples));
            }
            char text[32];
            const auto [end, ec] = std::to_chars(text, text + sizeof text, stretch.Onset + r);
            record.RawBytes[static_cast<int>(labels.size())] =
                "+" + std::string(text, end) + "\x14\x14" + std::string(1, '\0');
            records.push_back(std::move(record));
        }
    const std::string name = dir.File("gaps.edf");
    kt::WriteBytes(name, kt::BuildEdf(spec, records));
    return name;
}

std::set<std::string> FilesIn(const std::filesystem::path& folder) {
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

} // namespace

// The list's results, each compared byte by byte with the file a one-signal run writes under
// the same name: a plain EDF, a BDF and an EDF+D with a gap and signals of two rates.
TEST(KestrelSignalListTest, EveryResultsFileIsTheOneOfAOneSignalRun) {
    TTempDir dir;
    const std::string edf = dir.File("night.edf");
    kt::WriteRecording(edf, 256, 1800, 3, [](int s, std::int64_t i) {
        return kt::SleepLikeSample(256, i) * (1 + 0.5 * s);
    });
    const std::string bdf = kt::CorpusFile("bdf/edfio__short_psg.bdf");
    if (bdf.empty())
        GTEST_SKIP() << "the corpus recording edfio__short_psg.bdf is absent";
    const std::string gapped = GappedRecording(dir, {"EEG C3-M2", "EEG C4-M1"}, {256, 128});
    const struct {
        const char* Name;
        std::string Input;
        const char* Signals;
        const char* Template;
        const char* LP;
        std::vector<std::string> Expected; // results names, in the list's order
    } rows[] = {
        {"edf", edf, "1,3,2", "{n}.edf", "70", {"1.edf", "3.edf", "2.edf"}},
        {"bdf",
         bdf,
         "EEG Fpz-Cz,3",
         "psg-{label}.edf",
         "40",
         {"psg-EEGFpzCz.edf", "psg-EOGhorizontal.edf"}},
        {"edfplusd",
         gapped,
         "eeg c4-m1, 1",
         "{n}-{label}.rec",
         "60",
         {"2-EEGC4M1.rec", "1-EEGC3M2.rec"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const std::string folder = dir.File(row.Name);
        std::filesystem::create_directory(folder);
        const TProgramRun list =
            RunKestrel(Args(row.Input, row.Signals, folder + "/" + row.Template, row.LP));
        ASSERT_EQ(list.ExitCode, 0) << list.Err;
        std::vector<std::string> listed;
        for (const auto& name : row.Expected) {
            listed.push_back(kt::ReadBytes(folder + "/" + name));
            EXPECT_NE(list.Out.find("Results written to " + folder + "/" + name), std::string::npos)
                << list.Out;
        }
        const auto entries = kestrel::app::SplitSignalList(row.Signals);
        for (std::size_t i = 0; i < row.Expected.size(); ++i) {
            const std::string name = folder + "/" + row.Expected[i];
            std::filesystem::remove(name);
            const TProgramRun one = RunKestrel(Args(row.Input, entries[i], name, row.LP));
            ASSERT_EQ(one.ExitCode, 0) << one.Err;
            EXPECT_FALSE(listed[i].empty());
            EXPECT_TRUE(kt::ReadBytes(name) == listed[i]) << name << " differs";
        }
        EXPECT_EQ(FilesIn(folder).size(), row.Expected.size());
    }
}

// A list longer than the signals analysed at once is analysed group after group: every signal
// has its results, each the file of its one-signal run, those of the first and the last group
// and on both sides of the groups' border among them.
TEST(KestrelSignalListTest, ALongListIsAnalysedGroupAfterGroup) {
    constexpr int channels = 20;
    static_assert(channels > static_cast<int>(kestrel::app::SignalsReadTogether));
    TTempDir dir;
    const std::string input = dir.File("many.edf");
    kt::WriteRecording(input, 128, 1800, channels, [](int s, std::int64_t i) {
        return kt::SleepLikeSample(128, i) * (1 + 0.1 * s);
    });
    std::string list;
    for (int n = 1; n <= channels; ++n)
        list += (n > 1 ? "," : "") + std::to_string(n);
    const std::string folder = dir.File("list");
    std::filesystem::create_directory(folder);
    const TProgramRun run = RunKestrel(Args(input, list, folder + "/{n}.edf"));
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(FilesIn(folder).size(), static_cast<std::size_t>(channels));
    for (int n = 1; n <= channels; ++n)
        EXPECT_NE(run.Out.find("Results written to " + folder + "/" + std::to_string(n) + ".edf"),
                  std::string::npos)
            << run.Out;
    for (const int n : {1, 16, 17, 20}) {
        SCOPED_TRACE(n);
        const std::string listed = kt::ReadBytes(folder + "/" + std::to_string(n) + ".edf");
        ASSERT_FALSE(listed.empty());
        const std::string alone = dir.File("alone" + std::to_string(n) + ".edf");
        const TProgramRun one = RunKestrel(Args(input, std::to_string(n), alone));
        ASSERT_EQ(one.ExitCode, 0) << one.Err;
        EXPECT_TRUE(kt::ReadBytes(alone) == listed) << n << " differs";
    }
}

// What concerns the whole run is refused before any work: no results, no log, no lock, no
// temporary file, exit code 2 and the reason on stderr.
TEST(KestrelSignalListTest, RefusalsOfTheWholeRunComeBeforeAnyWork) {
    TTempDir dir;
    const std::string input = GappedRecording(
        dir, {"EEG C3-M2", "EEG C3M2", "EEG a,b", "Fp1", "FP1"}, {128, 128, 128, 128, 128});
    // A recording named as the first results name of "{n}.edf" would be.
    const std::string one = dir.File("1.edf");
    std::filesystem::copy_file(input, one);
    const struct {
        const char* Name;
        std::string Input;
        const char* Signals;
        const char* Template;
        const char* Change; // the rate, "B=" and the bandwidth, or a /HP switch
        const char* Message;
    } rows[] = {
        {"NoField", input, "1,2", "out.edf", "0.01666", "holds neither {n} nor {label}"},
        {"OtherField", input, "1,2", "{n}-{date}.edf", "0.01666", "outside {n} and {label}"},
        {"SameSignalTwice", input, "1,1", "{n}.edf", "0.01666",
         "\"1\" and \"1\" both name signal 1 (EEG C3-M2): list each signal once"},
        {"SameNumberTwice", input, "2, 02", "{n}.edf", "0.01666",
         "\"2\" and \"02\" both name signal 2 (EEG C3M2)"},
        {"NumberAndLabelOfOneSignal", input, "1,eeg c3-m2", "{n}.edf", "0.01666",
         "\"1\" and \"eeg c3-m2\" both name signal 1"},
        {"LabelAndNumberOfOneSignal", input, "EEG C3M2,3,2", "{n}.edf", "0.01666",
         "\"EEG C3M2\" and \"2\" both name signal 2"},
        {"NamesDifferingInCase", input, "4,5", "{label}.edf", "0.01666", "differ in case alone"},
        {"LabelsOfOneName", input, "1,2", "{label}.edf", "0.01666", "are one file"},
        {"ResultsAreTheRecording", one, "2,1", "{n}.edf", "0.01666", "is the input file"},
        {"SharedLog", input, "1,2", "x.{n}", "0.01666", "are one file"},
        {"UnknownLabel", input, "1,Fz", "{n}.edf", "0.01666", "\"Fz\" is no signal of"},
        {"NumberBeyond", input, "1,9", "{n}.edf", "0.01666", "signal 9 is not in"},
        {"EmptyEntry", input, "1,,2", "{n}.edf", "0.01666", "has an empty entry"},
        {"LabelWithAComma", input, "EEG a,b,1", "{n}.edf", "0.01666",
         "the label \"EEG a,b\" of signal 3 holds a comma"},
        {"BadRate", input, "1,2", "{n}.edf", "2", "SmoothRate=2 but should be > 0.0 and < 1.0"},
        {"NoBand", input, "1,2", "{n}.edf", "B=0", "B0 is 0 Hz, for every signal of the list"},
        {"HighPassAboveLowPass", input, "1,2", "{n}.edf", "/HP:80", "HP is 80 Hz, LP is 70 Hz"},
        {"NoRecording", dir.File("missing.edf"), "1,2", "{n}.edf", "0.01666",
         "No valid EDF inputfile selected"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto before = FilesIn(dir.Path());
        auto args = Args(row.Input, row.Signals, dir.File(row.Template));
        const std::string change = row.Change;
        if (change.rfind("B=", 0) == 0)
            args[4] = change.substr(2);
        else if (change.rfind("/HP:", 0) == 0)
            args[8] = change;
        else
            args[6] = change;
        const TProgramRun run = RunKestrel(args);
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_NE(run.Err.find(row.Message), std::string::npos) << run.Err;
        EXPECT_NE(run.Err.find("no signal of the list was analysed"), std::string::npos);
        EXPECT_EQ(run.Err.find("Computing SU and SS"), std::string::npos) << run.Err;
        EXPECT_EQ(FilesIn(dir.Path()), before);
    }
}

// A label that holds a comma, given whole, is one signal as it always was, and a one-signal
// run takes OutFile as it is: a "{" in it is part of the name.
TEST(KestrelSignalListTest, AWholeLabelWithACommaIsOneSignal) {
    TTempDir dir;
    const std::string input = GappedRecording(dir, {"EEG C3-M2", "EEG a,b"}, {128, 128});
    const TProgramRun run = RunKestrel(Args(input, "eeg A,b", dir.File("o{n}.edf")));
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_TRUE(std::filesystem::exists(dir.File("o{n}.edf")));
}

namespace {

// What the program says on stderr for args without /Batch (the usage text goes to stdout), as
// the program's own code reads them in a build without the windows.
std::string ErrorsWithoutBatch(const std::vector<std::string>& args) {
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    if (!out || !err)
        return "no temporary file";
    EXPECT_EQ(kestrel::app::RunProgram(args, {out, err, false}, {}), kestrel::app::UsageExitCode);
    std::string text;
    std::rewind(err);
    for (int c = std::fgetc(err); c != EOF; c = std::fgetc(err))
        text += static_cast<char>(c);
    std::fclose(out);
    std::fclose(err);
    return text;
}

} // namespace

// Every check tells a list of signals from a label that holds a comma by one rule: a text
// with a "," that is the whole label of no signal.
TEST(KestrelSignalListTest, OneRuleTellsAListFromALabelWithAComma) {
    TTempDir dir;
    const std::string input = GappedRecording(dir, {"EEG C3-M2", "EEG a,b"}, {128, 128});
    kestrel::app::TKestrelGUIController controller;
    kestrel::app::TKestrelMainLogic logic(controller);
    logic.SetInputFileName(input);
    EXPECT_FALSE(logic.IsSignalList(" eeg A,b "));
    EXPECT_FALSE(logic.IsSignalList("2"));
    EXPECT_TRUE(logic.IsSignalList("1,2"));
    EXPECT_TRUE(logic.IsSignalList("EEG a,1"));
    EXPECT_FALSE(kestrel::app::TKestrelMainLogic::CouldListSignals("EEG C3-M2"));
    EXPECT_TRUE(kestrel::app::TKestrelMainLogic::CouldListSignals("1,2"));
    const std::string list = "is a list of signals, which only a batch run (/Batch) analyses";
    for (const char* label : {"EEG a,b", "eeg A,b"}) {
        SCOPED_TRACE(label);
        const auto args = Args(input, label, dir.File("o.edf"), "70", {});
        EXPECT_EQ(kestrel::app::SignalListWithoutBatchProblem(args), "");
        const std::string err = ErrorsWithoutBatch(args);
        EXPECT_EQ(err.find(list), std::string::npos) << err;
    }
    for (const char* signals : {"1,2", "EEG a,1"}) {
        SCOPED_TRACE(signals);
        const auto args = Args(input, signals, dir.File("{n}.edf"), "70", {});
        EXPECT_NE(kestrel::app::SignalListWithoutBatchProblem(args).find(list), std::string::npos);
        const std::string err = ErrorsWithoutBatch(args);
        EXPECT_NE(err.find("\"" + std::string(signals) + "\" " + list), std::string::npos) << err;
    }
}

TEST(KestrelSignalListTest, AListNeedsABatchRun) {
    TTempDir dir;
    const std::string input = GappedRecording(dir, {"EEG C3-M2", "EEG C4-M1"}, {128, 128});
    const TProgramRun run = kt::RunAndCapture(
        "env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen " +
        kt::ShellQuote(KESTREL_PROGRAM) + " " + kt::ShellQuote(input) + " 1,2 " +
        kt::ShellQuote(dir.File("{n}.edf")) + " 1 1.5 1.8 0.01666 /LP:70 /HP:0.5");
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("\"1,2\" is a list of signals, which only a batch run (/Batch) "
                           "analyses"),
              std::string::npos)
        << run.Err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("1.edf")));
}

// An annotation signal and a signal whose rate the filters do not suit fail alone: their
// reasons go to their logs and stderr, the others are written, the exit code is 2.
TEST(KestrelSignalListTest, ASignalThatFailsAloneLeavesTheOthers) {
    TTempDir dir;
    const std::string bdf = kt::CorpusFile("bdf/edfio__short_psg.bdf");
    if (bdf.empty())
        GTEST_SKIP() << "the corpus recording edfio__short_psg.bdf is absent";
    const TProgramRun slow = RunKestrel(Args(bdf, "4,1", dir.File("psg{n}.edf"), "40"));
    EXPECT_EQ(slow.ExitCode, 2);
    EXPECT_TRUE(std::filesystem::exists(dir.File("psg1.edf"))) << slow.Err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("psg4.edf")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("psg1.log")));
    const std::string log = kt::ReadBytes(dir.File("psg4.log"));
    EXPECT_NE(log.find("LP"), std::string::npos) << log;
    EXPECT_NE(slow.Err.find("LP"), std::string::npos) << slow.Err;

    const std::string gapped = GappedRecording(dir, {"EEG C3-M2", "EEG C4-M1"}, {128, 128});
    const TProgramRun annotations = RunKestrel(Args(gapped, "1,3", dir.File("g{n}.edf")));
    EXPECT_EQ(annotations.ExitCode, 2);
    EXPECT_TRUE(std::filesystem::exists(dir.File("g1.edf"))) << annotations.Err;
    EXPECT_FALSE(std::filesystem::exists(dir.File("g3.edf")));
    EXPECT_NE(kt::ReadBytes(dir.File("g3.log")).find("is an annotation signal"), std::string::npos);
    EXPECT_NE(annotations.Err.find("is an annotation signal"), std::string::npos);
}

// /BMP and /PrintPiB draw each signal's histogram under the name of its own results.
TEST(KestrelSignalListTest, EachSignalsHistogramIsDrawnUnderItsOwnName) {
    if (!KESTREL_PROGRAM_HAS_WINDOWS)
        GTEST_SKIP() << "built without the windows";
    TTempDir dir;
    const std::string input = GappedRecording(dir, {"EEG C3-M2", "EEG C4-M1"}, {128, 128});
    const TProgramRun run =
        kt::RunAndCapture("env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen " +
                          kt::ShellQuote(KESTREL_PROGRAM) + " " + kt::ShellQuote(input) + " 2,1 " +
                          kt::ShellQuote(dir.File("h-{label}.edf")) +
                          " 1 1.5 1.8 0.01666 /LP:60 /HP:0.5 /BMP /PrintPiB /Batch");
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    for (const char* label : {"EEGC3M2", "EEGC4M1"}) {
        SCOPED_TRACE(label);
        const std::string name = dir.File(std::string("h-") + label);
        EXPECT_EQ(kt::ReadBytes(name + ".bmp", 2), "BM");
        EXPECT_EQ(kt::ReadBytes(name + ".pdf", 4), "%PDF");
        EXPECT_TRUE(std::filesystem::exists(name + ".edf"));
    }
}
