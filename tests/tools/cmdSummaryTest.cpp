// kestrel-tool summary, run as a program on results files written in code.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"
#include "tests/tools/ResultsFixture.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;

namespace {

// Runs "kestrel-tool summary ARGUMENTS".
TProgramRun RunSummary(const std::string& arguments) {
    // The arguments reach the shell as they stand, so callers quote each path themselves with
    // ShellQuote; one string can then carry several files and options.
    return RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " summary " + arguments);
}

// A night with known statistics (MCgain 10, rate 0.01666: event threshold 33, jump 500):
// 2 records, 3000 seconds of data; HF marks 0..99, LF 50..149, Missing 2990..2999, so 160 of
// the 3000 seconds are marked. Unmarked seconds hold Gain 10 % (s mod 5 = 0), 60 % (s mod 5 = 1)
// or 30 %, so p10 = 10, median = 30, p90 = 60 whatever the interpolation; marked seconds and
// the zero-filled tail (not marked, Gain 5 %) would move them if they were counted.
TResultsNightSpec KnownNight() {
    TResultsNightSpec spec;
    spec.InputFile = "night 1.edf";
    // The two records hold more seconds than the 3000 of data, which leaves the zero-filled tail
    // that the functions below plant decoys in, at seconds 3100 and 3200.
    spec.Records = 2;
    spec.DataSeconds = 3000;
    // The percentages count marked seconds, not the size of the marks: 100 of 3000 seconds give
    // 3.33 %, while summing the 3s would give 10 %. The 14 in LF serves the same end.
    spec.HF = [](std::int64_t g) { return std::int16_t(g < 100 ? 3 : 0); };
    spec.LF = [](std::int64_t g) { return std::int16_t(g >= 50 && g < 150 ? 14 : 0); };
    spec.Missing = [](std::int64_t g) { return std::int16_t(g >= 2990 && g < 3000 ? 1 : 0); };
    spec.Gain = [](std::int64_t g) -> std::int16_t {
        // The tail has to be tested first, because the next condition has no upper bound on g and
        // would otherwise claim the tail as well.
        if (g >= 3000)
            return 50;
        // Stored values are tenths of a percent, so this is 3000 %. A single marked second
        // slipping into the statistics pulls them towards a value far from the expected ones.
        if (g < 150 || g >= 2990)
            return 30000;
        // Seconds 150 to 2989 are 2840 values: sorted, 568 of 10 %, then 1704 of 30 %, then 568 of
        // 60 %. The 10th and 90th percentiles fall in the middle of the outer fifths, so
        // neighbouring values are equal there.
        return g % 5 == 0 ? 100 : g % 5 == 1 ? 600 : 300;
    };
    // The threshold is round(2 x 0.01666 x 100 x 10) = round(33.32) = 33, and only larger
    // magnitudes count. Three seconds of 34 and two of -34 give the expected 5, so seconds are
    // counted, not runs, and the sign does not matter.
    spec.GainEvent = [](std::int64_t g) -> std::int16_t {
        if (g >= 1000 && g < 1005)
            return 33; // at the threshold: not counted
        if (g >= 1010 && g < 1013)
            return 34;
        if (g >= 1020 && g < 1022)
            return -34;
        if (g == 3100)
            return 2000; // in the zero-filled tail
        return 0;
    };
    // Unlike the event threshold, the jump limit is inclusive: 500 at seconds 200 and 201 and -500
    // at 300 give the expected 3, while the four seconds of 499 stay out. The 900 lies in the tail
    // and must not count.
    spec.GainJump = [](std::int64_t g) -> std::int16_t {
        if (g == 200 || g == 201)
            return 500;
        if (g == 300)
            return -500;
        if (g >= 400 && g < 404)
            return 499;
        if (g == 3200)
            return 900;
        return 0;
    };
    return spec;
}

void WriteText(const std::string& path, const std::string& text) {
    // Binary mode keeps the line ends as given; in text mode Windows would write each \n as \r\n,
    // and the logs below use both forms on purpose. The stream closes on return, so a caller can
    // change the file's time afterwards.
    std::ofstream out(path, std::ios::binary);
    out << text;
}

} // namespace

TEST(CmdSummaryTest, RowOfACompleteNight) {
    TTempDir dir;
    const std::string results = dir.File("night1.edf");
    WriteResultsNight(results, KnownNight());
    // The input recording next to it gives the undersampling: 256 Hz / 51.2 Hz = 5.
    auto input = MakeEdfSpec({MakeSignal("Resp", 1), MakeSignal("EEG Fpz-Cz", 256)});
    // The recording carries the name stored in InputFile, "night 1.edf" with a space, not that of
    // the results file. The 1 Hz signal placed first makes the test fail if the rate is taken from
    // the first signal instead of the one whose label matches.
    WriteBytes(dir.File("night 1.edf"), BuildEdf(input, std::vector<TEdfRecordSpec>(2)));

    const TProgramRun run = RunSummary(ShellQuote(results));
    EXPECT_EQ(run.ExitCode, 0) << run.Out;
    const auto rows = ParseTable(run.Out);
    // This has to be an ASSERT, since rows[0] below would be out of range on an empty table.
    ASSERT_EQ(rows.size(), 1u) << run.Out;
    const auto& row = rows[0];
    // The artefact share is a union: HF and LF share seconds 50 to 99, so 100 + 100 - 50 + 10 =
    // 160 of 3000 seconds give 5.33 %, less than the sum of the three shares.
    const std::map<std::string, std::string> expected = {
        {"file", results},
        {"input_file", "night 1.edf"},
        {"signal", "EEG Fpz-Cz"},
        {"fcompute_hz", "51.2"},
        {"undersampling", "5"},
        {"f0_hz", "1"},
        {"b_hz", "1.5"},
        {"fc_hz", "1.8"},
        {"smoother_rate", "0.01666"},
        {"pib", "123.45"},
        {"unit", "uV"},
        {"seconds", "3000"},
        {"hf_pct", "3.33"},
        {"lf_pct", "3.33"},
        {"missing_pct", "0.33"},
        {"artifact_pct", "5.33"},
        {"gain_median_pct", "30.0"},
        {"gain_p10_pct", "10.0"},
        {"gain_p90_pct", "60.0"},
        {"gain_events", "5"},
        {"gain_jumps", "3"},
        {"complete", "yes"},
        {"problem", ""},
    };
    // Equal sizes, together with the lookup of each expected name below, rule out extra columns. A
    // column added to the tool therefore needs an entry in the map above.
    EXPECT_EQ(row.size(), expected.size());
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        // ASSERT ends the test at an absent column, because row.at would throw there.
        ASSERT_TRUE(row.count(name));
        EXPECT_EQ(row.at(name), value);
    }
}

// Incomplete and broken nights still get a row; the exit code says that one is incomplete.
TEST(CmdSummaryTest, IncompleteNights) {
    TTempDir dir;
    // Writes a complete night under the given name; the rows below then damage it or put a log
    // beside it, so that one change alone explains the outcome.
    auto night = [&](const std::string& name) {
        const std::string path = dir.File(name);
        WriteResultsNight(path, KnownNight());
        return path;
    };
    // Make is only called in the loop after the table, so the files of all rows are written in row
    // order, before the single run of the tool.
    struct TRow {
        std::string Name;
        std::function<std::string()> Make; // returns the path to summarise
        std::string Complete;
        std::string Problem; // part of the problem text
        bool Whole = false;  // Problem is the whole text
    };
    auto Short = [&](const std::string& name, std::int64_t seconds) {
        const std::string path = dir.File(name);
        // Only the number of seconds with data differs from the complete night; the record count
        // stays at 2.
        auto spec = KnownNight();
        spec.Records = 2;
        spec.DataSeconds = seconds;
        WriteResultsNight(path, spec);
        return path;
    };
    // A complete night whose signals carry other labels (signal index, label).
    auto Relabelled = [&](const std::string& name,
                          const std::vector<std::pair<int, std::string>>& labels) {
        // Signal indices here count from 0, while the problem texts count from 1: patching index
        // 11 is reported as signal 12.
        const std::string path = night(name);
        std::string bytes = ReadBytes(path);
        for (const auto& [signal, label] : labels)
            PatchSignalField(bytes, 14, signal, edf_field::Label, label);
        WriteBytes(path, bytes);
        return path;
    };
    // The log entry the batch run appends after a run on an input cut short.
    const std::string incomplete =
        "Incomplete input: /data/night.edf holds 1800 of 3600 records\r\n"
        "Results file: /out/night-mc.edf\r\n\r\n";
    // Both entry texts end in a blank line, so they can be joined in either order, and the one
    // joined last stands for the latest run.
    const std::string failure = "EXCEPTION: something went wrong\r\n\r\n";
    // The checks after the loop pick rows by position: 0 and 4 as complete nights and 7 as the run
    // stopped after pass 1. New rows belong after those, or the numbers have to change too.
    const std::vector<TRow> rows = {
        {"complete", [&] { return night("good.edf"); }, "yes", ""},
        {"failure in a fresh log",
         [&] {
             const auto path = night("failed.edf");
             // The log shares the base name of the results file and is written after it, so it is
             // not older than the results and its failure counts.
             WriteText(dir.File("failed.log"), "EXCEPTION: something went wrong\n\n");
             return path;
         },
         "no", "run failure in log"},
        {"incomplete input in the latest entry",
         [&] {
             const auto path = night("cut-input.edf");
             // The older failure comes first and must be ignored: the expected problem is the
             // whole text and names the incomplete input alone.
             WriteText(dir.File("cut-input.log"), failure + incomplete);
             return path;
         },
         "no", "incomplete input: /data/night.edf holds 1800 of 3600 records", true},
        {"failure after an incomplete input",
         [&] {
             const auto path = night("rerun-failed.edf");
             // The same two entries in reverse order: now the failure is the latest, and the
             // incomplete input must not appear in the problem.
             WriteText(dir.File("rerun-failed.log"), incomplete + failure);
             return path;
         },
         "no", "run failure in log", true},
        {"log of an earlier run",
         [&] {
             const auto path = night("rerun.edf");
             WriteText(dir.File("rerun.log"), "EXCEPTION: something went wrong\n\n");
             // The log text is the one that makes failed.edf incomplete, so its age alone decides
             // here. The time is set relative to the results file, not to the clock, which keeps
             // the order certain.
             std::filesystem::last_write_time(dir.File("rerun.log"),
                                              std::filesystem::last_write_time(path) -
                                                  std::chrono::hours(1));
             return path;
         },
         "yes", ""},
        {"empty log",
         [&] {
             const auto path = night("emptylog.edf");
             // This log is as fresh as the failing ones but has no entry in it, so its mere
             // presence must not count as a problem.
             WriteText(dir.File("emptylog.log"), "\n");
             return path;
         },
         "yes", ""},
        {"truncated",
         [&] {
             const auto path = night("cut.edf");
             // Cutting 100 bytes leaves the header whole but the last record short, so the file no
             // longer holds the number of records its header states.
             std::filesystem::resize_file(path, std::filesystem::file_size(path) - 100);
             return path;
         },
         "no", "record count"},
        {"run stopped after pass 1",
         [&] {
             auto spec = KnownNight();
             // The night is left as it stands between the two passes; the checks after the loop
             // use this row to see which values are already there.
             spec.Pass1Only = true;
             const auto path = dir.File("pass1.edf");
             WriteResultsNight(path, spec);
             return path;
         },
         "no", "header texts incomplete"},
        {"missing", [&] { return dir.File("absent.edf"); }, "no", "no results file"},
        {"not a results file",
         [&] {
             const auto path = dir.File("plain.edf");
             // A well-formed EDF file with a single signal, so the refusal has to come from the
             // results layout and not from a damaged header.
             WriteBytes(path, BuildEdf(MakeEdfSpec({MakeSignal("EEG", 100)}),
                                       std::vector<TEdfRecordSpec>(2)));
             return path;
         },
         "no", "not a results file"},
        {"header stub of a run that failed at once",
         [&] {
             // What the batch run leaves when it fails before the results header is set.
             const auto path = dir.File("stub.edf");
             WriteBytes(path, PadField("0", 8) + std::string(160, ' ') + PadField("3840", 8) +
                                  std::string(44, ' ') + PadField("0", 8) + std::string(8, ' ') +
                                  PadField("14", 4));
             // Both findings belong in one problem text, the header's first and the log's after a
             // semicolon, so the log has to be read even when the header is unusable.
             WriteText(dir.File("stub.log"), "EXCEPTION: TSEFilter: Filter setting\n\n");
             return path;
         },
         "no", "invalid or incomplete header; run failure in log"},
        {"garbage",
         [&] {
             const auto path = dir.File("garbage.edf");
             // The empty problem text in this row matches anything; what is asked is only that
             // some problem is named, which the check for a non-empty text in the loop does.
             WriteText(path, "this is not an EDF file");
             return path;
         },
         "no", ""},
        // Too short a night for the piB histogram.
        {"35 seconds", [&] { return Short("35s.edf", 35); }, "no",
         "piB unreliable: 35 s with a trace, fewer than 1800", true},
        {"five minutes", [&] { return Short("5min.edf", 300); }, "no",
         "piB unreliable: 300 s with a trace, fewer than 1800", true},
        {"half an hour", [&] { return Short("30min.edf", 1800); }, "yes", ""},
        // Signals renamed or out of the layout's order.
        {"Gain and GainJump swapped",
         [&] {
             // Two signals are out of place but the whole text names only signal 12, so the report
             // stops at the first mismatch.
             return Relabelled("swapped.edf", {{11, "GainJump"}, {12, "Gain"}});
         },
         "no",
         "not a results file: signal 12 is \"GainJump\" where the results layout has \"Gain\"",
         true},
        {"SU and SS swapped",
         [&] {
             return Relabelled("su-ss.edf", {{0, "SS uV**2/x"}, {1, "SU uV**2/x"}});
         },
         "no", "signal 1 is \"SS uV**2/x\" where the results layout has SU"},
        {"SSP renamed",
         [&] {
             // One changed letter is enough: the label has to match in full, not just at its
             // start.
             return Relabelled("ssp.edf", {{6, "SSXuV**2/x"}});
         },
         "no", "signal 7 is \"SSXuV**2/x\" where the results layout has \"SSPuV**2/x\""},
        {"a derived signal in another unit",
         [&] {
             // The name part SS+ is right and only the unit differs, so the unit of a derived
             // signal is compared too.
             return Relabelled("unit.edf", {{4, "SS+mV**2/x"}});
         },
         "no", "signal 5 is \"SS+mV**2/x\" where the results layout has \"SS+uV**2/x\""},
        {"an artefact counter renamed",
         [&] {
             return Relabelled("hf.edf", {{8, "HF artefact"}});
         },
         "no", "signal 9 is \"HF artefact\" where the results layout has \"HF artifact\""},
    };
    std::string arguments;
    std::vector<std::string> paths;
    for (const auto& row : rows) {
        // Creating the files here, with the paths collected in the same order, lets table row i be
        // compared with rows[i] below.
        paths.push_back(row.Make());
        arguments += ShellQuote(paths.back()) + " ";
    }
    const TProgramRun run = RunSummary(arguments);
    // One incomplete night is enough for exit code 2, although several nights in this run are
    // complete.
    EXPECT_EQ(run.ExitCode, 2);
    const auto table = ParseTable(run.Out);
    // Each argument must yield a row, even a path with no file behind it; otherwise the index i
    // would pair the wrong rows or run past the table.
    ASSERT_EQ(table.size(), rows.size()) << run.Out;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(rows[i].Name);
        EXPECT_EQ(table[i].at("file"), paths[i]);
        EXPECT_EQ(table[i].at("complete"), rows[i].Complete);
        // The two columns have to agree: a complete night has no problem text and an incomplete
        // one always has some.
        if (rows[i].Complete == "yes")
            EXPECT_EQ(table[i].at("problem"), "");
        else
            EXPECT_NE(table[i].at("problem"), "");
        // Searching for an empty text succeeds at position 0, so rows with an empty Problem rely
        // on the check above.
        if (rows[i].Whole)
            EXPECT_EQ(table[i].at("problem"), rows[i].Problem);
        else
            EXPECT_NE(table[i].at("problem").find(rows[i].Problem), std::string::npos)
                << table[i].at("problem");
    }
    // A night whose run stopped early still shows the parameters of its header.
    EXPECT_EQ(table[7].at("f0_hz"), "1");
    // The header of pass 1 already has f0 but no piB yet, which must show as NA and not as a
    // number.
    EXPECT_EQ(table[7].at("pib"), "NA");

    // Only complete nights: exit code 0.
    EXPECT_EQ(RunSummary(ShellQuote(paths[0]) + " " + ShellQuote(paths[4])).ExitCode, 0);

    // Export refuses a file out of the layout, also with --force, and says why.
    const std::string swapped = dir.File("swapped.edf");
    // The file was written by its row in the table above. The option starts with a space because
    // it is appended directly to the quoted path.
    for (const std::string force : {"", " --force"}) {
        const auto exported =
            RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " export " + ShellQuote(swapped) + force);
        EXPECT_EQ(exported.ExitCode, 2) << force;
        EXPECT_NE(
            exported.Err.find("signal 12 is \"GainJump\" where the results layout has \"Gain\""),
            std::string::npos)
            << exported.Err;
        // The reason goes to the error stream only, so a refused export leaves nothing on standard
        // output that could pass for data.
        EXPECT_EQ(exported.Out, "");
    }
}

TEST(CmdSummaryTest, JsonAndLocaleSeparators) {
    TTempDir dir;
    auto spec = KnownNight();
    spec.RateSeparator = ','; // written under a locale with a decimal comma
    // With the comma the rate is written as 0,1; a reader that stopped at the separator would get
    // 0 and fail the check on smoother_rate below.
    spec.SmootherRate = 0.1;
    spec.F0 = 12.5;
    spec.PhysicalPiB = 7;
    const std::string results = dir.File("comma.edf");
    WriteResultsNight(results, spec);

    // The second path does not exist, which checks in one run that an absent file neither stops
    // the other's entry nor loses its own, and that the exit code becomes 2.
    const TProgramRun run =
        RunSummary("--json " + ShellQuote(results) + " " + ShellQuote(dir.File("none.edf")));
    EXPECT_EQ(run.ExitCode, 2);
    const TJsonValue json = TJsonValue::Parse(run.Out);
    EXPECT_EQ(json["schema"].String(), "kestrel-summary/1");
    // ASSERT guards the two index accesses that follow.
    ASSERT_EQ(json["files"].Size(), 2u);
    const auto& row = json["files"][0];
    EXPECT_DOUBLE_EQ(row["smoother_rate"].Number(), 0.1);
    EXPECT_DOUBLE_EQ(row["f0_hz"].Number(), 12.5);
    EXPECT_DOUBLE_EQ(row["pib"].Number(), 7);
    EXPECT_DOUBLE_EQ(row["seconds"].Number(), 3000);
    EXPECT_TRUE(row["complete"].Bool());
    EXPECT_TRUE(row["undersampling"].IsNull()); // no input recording to be found
    // Event threshold round(2 x 0.1 x 100 x 10) = 200: none of the events counts.
    EXPECT_DOUBLE_EQ(row["gain_events"].Number(), 0);
    EXPECT_EQ(row["signal"].String(), "EEG Fpz-Cz");
    const auto& missing = json["files"][1];
    EXPECT_FALSE(missing["complete"].Bool());
    // An absent value is null in the JSON form, so it cannot be taken for a night of 0 seconds.
    EXPECT_TRUE(missing["seconds"].IsNull());
    EXPECT_EQ(missing["problem"].String(), "no results file");
}

TEST(CmdSummaryTest, UsageAndSearchFolders) {
    EXPECT_EQ(RunSummary("").ExitCode, 2); // nothing to summarise
    // A wrong option gives 1, which sets a usage error apart from the 2 for nothing to summarise
    // or an incomplete night.
    EXPECT_EQ(RunSummary("--bogus x.edf").ExitCode, 1);
    const TProgramRun help = RunSummary("--help");
    EXPECT_EQ(help.ExitCode, 0);
    for (const char* column : {"gain_median_pct", "undersampling", "artifact_pct", "complete"})
        EXPECT_NE(help.Out.find(column), std::string::npos) << column;

    TTempDir dir;
    std::filesystem::create_directories(dir.Path() / "out");
    std::filesystem::create_directories(dir.Path() / "in");
    // Results and recording lie in sibling folders, so looking beside the results file cannot find
    // the recording.
    const std::string results = (dir.Path() / "out" / "n.edf").string();
    WriteResultsNight(results, KnownNight());
    // 128 samples in a record of 0.5 s make 256 Hz, hence 256 / 51.2 = 5. Code that took the
    // samples per record as the rate would get 2.5.
    auto input = MakeEdfSpec({MakeSignal("EEG Fpz-Cz", 128)});
    input.DataRecordDuration = "0.5"; // 256 Hz
    WriteBytes((dir.Path() / "in" / "night 1.edf").string(),
               BuildEdf(input, std::vector<TEdfRecordSpec>(2)));
    // The run without a search folder comes first as the counterpart: the same file gives NA here
    // and 5 below, so the option makes the difference.
    EXPECT_EQ(ParseTable(RunSummary(ShellQuote(results)).Out).at(0).at("undersampling"), "NA");
    const auto found = ParseTable(
        RunSummary(ShellQuote(results) + " --search " + ShellQuote((dir.Path() / "in").string()))
            .Out);
    EXPECT_EQ(found.at(0).at("undersampling"), "5");
}

// The night of 3000 s as an NSRR annotation file and as a Compumedics study file, each ending
// in 300 unscored seconds (Unsure then no more stages; code 9): the stage seconds are the hand
// counts W 600, N1 300, N2 900, N3 300 + 300 (stages 3 and 4), R 300, ? 300.
TEST(CmdSummaryTest, XmlHypnogramsGiveTheStageSeconds) {
    TTempDir dir;
    const std::string results = dir.File("night1.edf");
    WriteResultsNight(results, KnownNight());
    auto event = [](const std::string& type, const std::string& name, int start, int duration) {
        return "<ScoredEvent><EventType>" + type + "</EventType><EventConcept>" + name +
               "</EventConcept><Start>" + std::to_string(start) + ".0</Start><Duration>" +
               std::to_string(duration) + ".0</Duration></ScoredEvent>\n";
    };
    const std::string stages = "Stages|Stages";
    // The arousal at 650 s lies within the stage 1 stretch and must not change its 300 s. Unsure
    // covers 2700 to 2880 and nothing covers the last 120 s, so 180 + 120 = 300 s count as
    // unscored.
    WriteText(
        dir.File("nsrr.xml"),
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<PSGAnnotation>\n"
        "<ScoredEvents>\n" +
            event(stages, "Wake|0", 0, 600) + event(stages, "Stage 1 sleep|1", 600, 300) +
            event("Arousals|Arousals", "Arousal|Arousal ()", 650, 12) +
            event(stages, "Stage 2 sleep|2", 900, 900) +
            event(stages, "Stage 3 sleep|3", 1800, 300) +
            event(stages, "Stage 4 sleep|4", 2100, 300) + event(stages, "REM sleep|5", 2400, 300) +
            event(stages, "Unsure|Unsure", 2700, 180) + "</ScoredEvents>\n</PSGAnnotation>\n");
    // One element stands for one epoch of 30 s, so 20 epochs of code 0 are 600 s; the 100 epochs
    // together cover the 3000 s of the night.
    std::string codes;
    for (const auto& [code, epochs] : std::vector<std::pair<std::string, int>>{
             {"0", 20}, {"1", 10}, {"2", 30}, {"3", 10}, {"4", 10}, {"5", 10}, {"9", 10}})
        for (int i = 0; i < epochs; ++i)
            codes += "<SleepStage>" + code + "</SleepStage>\n";
    WriteText(dir.File("cmp.xml"), "<CMPStudyConfig>\n<EpochLength>30</EpochLength>\n"
                                   "<SleepStages>\n" +
                                       codes + "</SleepStages>\n</CMPStudyConfig>\n");

    // The same results file is given twice because the hypnograms pair with the files in order:
    // the first row uses the NSRR file and the second the Compumedics one.
    const TProgramRun run =
        RunSummary(ShellQuote(results) + " " + ShellQuote(results) + " --hypnogram " +
                   ShellQuote(dir.File("nsrr.xml")) + " --hypnogram " +
                   ShellQuote(dir.File("cmp.xml")) + " --stage-codes rk");
    // An event that is left out only leads to a warning; the exit code stays 0.
    EXPECT_EQ(run.ExitCode, 0) << run.Out << run.Err;
    EXPECT_NE(run.Err.find("kestrel-tool summary: warning: " + dir.File("nsrr.xml") +
                           ": 1 scored events that are no sleep stage were left out: "
                           "\"Arousals|Arousals\" x 1\n"),
              std::string::npos)
        << run.Err;
    const auto rows = ParseTable(run.Out);
    ASSERT_EQ(rows.size(), 2u) << run.Out;
    // Both formats must give the same numbers, and the six columns add up to 3000 s, so no second
    // is lost or counted twice.
    const std::map<std::string, std::string> expected = {
        {"seconds_W", "600"},  {"seconds_N1", "300"}, {"seconds_N2", "900"},
        {"seconds_N3", "600"}, {"seconds_R", "300"},  {"seconds_?", "300"},
    };
    for (std::size_t r = 0; r < rows.size(); ++r)
        for (const auto& [column, seconds] : expected)
            EXPECT_EQ(rows[r].at(column), seconds) << (r == 0 ? "NSRR " : "Compumedics ") << column;
}
