// Results files of real analyses by the batch program, read by kestrel-tool: the results layout
// the readers share with the analysis, per-stage statistics with a hypnogram (a generated night,
// the Sleep-EDF pair of the corpus) and the export against "kestrel-tool signal".

#include "analysis/uKestrel.h"
#include "analysis/uResultsLayout.h"
#include "common/uLocale.h"
#include "common/udRoot.h"
#include "edf/uEDF.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"
#include "tools/kestrel-tool/RecordingSearch.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;
namespace results = kestrel::analysis::results;

namespace {

// Arguments go as a list of separate strings, so the temporary paths used here need no shell
// quoting. The tests check ExitCode before they read Out, because Out can only be parsed after a
// run that worked.
TProgramRun Tool(const std::vector<std::string>& args) {
    return RunProgramWithArgs(KESTREL_TOOL_PATH, args);
}

// Analyses signal 1 of the recording with f0 1 Hz, B 1.5 Hz, Fc 1.8 Hz, rate 0.01666/s.
void Analyse(const std::string& recording, const std::string& resultsFile,
             const std::string& lp = "70") {
    // The numbers after the results file are f0, B, Fc and the smoother rate, in that order.
    // ResultsLayoutIsWhatTheAnalysisWrites repeats these values in its expectations, so a change
    // here needs the same change there.
    const auto run = RunProgramWithArgs(KESTREL_PROGRAM,
                                        {recording, "1", resultsFile, "1", "1.5", "1.8", "0.01666",
                                         "/LP:" + lp, "/HP:0.5", "/Batch", "/Overwrite"});
    // A failed ASSERT leaves only this helper, not the caller. The caller goes on and then fails
    // on its own checks of the absent results file.
    ASSERT_EQ(run.ExitCode, 0) << run.Out << run.Err;
}

// from_chars ignores the locale, so a decimal point is read the same on every machine. The whole
// text must be used: "1.5x" fails the expectation although 1.5 is returned. Text without a number
// leaves the NaN in place, which compares unequal to everything and so also counts as a difference
// in the export test.
double ToDouble(const std::string& text) {
    double value = std::nan("");
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    EXPECT_TRUE(ec == std::errc() && end == text.data() + text.size()) << "\"" << text << "\"";
    return value;
}

// Header fields of an EDF file have a fixed width and are padded with spaces, so they are trimmed
// before they are compared with the layout's formats. Only spaces are removed; tabs and line ends
// stay.
std::string Trim(const std::string& text) {
    const auto first = text.find_first_not_of(' ');
    // For an empty or all-space field substr would get npos as its start and throw.
    if (first == std::string::npos)
        return {};
    // The third word is a length, hence the + 1: for "  ab " first is 2, the last non-space is 3,
    // and 3 - 2 + 1 = 2 characters are kept.
    return text.substr(first, text.find_last_not_of(' ') - first + 1);
}

// A short analysed night shared by the tests of this file.
class StagesTest : public ::testing::Test {
protected:
    // Runs once before the first test of the suite, since one analysis serves all of them. The
    // tests read night.txt and night-mc.edf and must leave both unchanged; what they write
    // themselves gets other names.
    static void SetUpTestSuite() {
        s_Dir = new TTempDir;
        const std::string recording = s_Dir->File("night.edf");
        // Two hours give the 7200 seconds and the single channel gives the label "EEG 1" that the
        // tests below expect.
        const auto run = Tool({"generate", recording, "--hours", "2", "--channels", "1", "--seed",
                               "3", "--hypnogram", s_Dir->File("night.txt")});
        // Returns before Analyse, which would have no recording to read.
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        Analyse(recording, s_Dir->File("night-mc.edf"));
    }
    static void TearDownTestSuite() {
        delete s_Dir;
        s_Dir = nullptr;
    }
    // Usable only between SetUpTestSuite and TearDownTestSuite, while s_Dir points to a folder.
    static std::string File(const std::string& name) { return s_Dir->File(name); }

    // Static because GoogleTest makes a new fixture object for each test; a plain member would not
    // carry the folder from one test to the next.
    static TTempDir* s_Dir;
};

TTempDir* StagesTest::s_Dir = nullptr;

// Every header text of a real results file is what the layout's formats give, and the readers
// take the same parameters from it.
TEST_F(StagesTest, ResultsLayoutIsWhatTheAnalysisWrites) {
    // The test reads the results file in two ways: through the summary command here, and through
    // TEDFFile below. Both must agree with the layout's constants.
    const auto run = Tool({"summary", "--json", File("night-mc.edf")});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const auto row = TJsonValue::Parse(run.Out)["files"][0];
    // The comparisons are exact on purpose, so a value that lost digits between the command line,
    // the header and the JSON output shows up.
    EXPECT_EQ(row["f0_hz"].Number(), 1);
    EXPECT_EQ(row["b_hz"].Number(), 1.5);
    EXPECT_EQ(row["fc_hz"].Number(), 1.8);
    EXPECT_EQ(row["smoother_rate"].Number(), 0.01666);
    EXPECT_EQ(row["signal"].String(), "EEG 1");
    EXPECT_EQ(row["input_file"].String(), "night.edf");
    EXPECT_EQ(row["unit"].String(), "uV");
    EXPECT_EQ(row["seconds"].Number(), 7200);
    // These two are not known in advance, so the summary's values are taken and put into the
    // expected header texts below. A misread value then fails there.
    const double fCompute = row["fcompute_hz"].Number();
    const double piB = row["pib"].Number();

    kestrel::edf::TEDFFile file;
    file.SetFileName(File("night-mc.edf"));
    file.SetReadOnly(true);
    file.Open();
    // Fatal, because the code below indexes signals up to SignalCount - 1.
    ASSERT_EQ(file.SignalsCount(), results::SignalCount);
    EXPECT_EQ(static_cast<double>(file.FileInfo().DataRecordDuration()), results::RecordSeconds);
    using kestrel::common::Format;
    EXPECT_EQ(Trim(file.FileInfo().RecordingId()),
              Format(results::RecordingIdFormat, {1.0, "EEG 1", "night.edf"}));
    // The format takes the compute rate, Fc, f0 and B, which is not the order of the command line
    // (f0, B, Fc).
    const std::string transducer = Format(results::TransducerFormat, {fCompute, 1.8, 1.0, 1.5});
    // The smoother rate is the one header number written with the user's decimal separator.
    const std::string rate = results::WithSmootherRateSeparator(
        Format(results::SmootherRateFormat, {0.01666}),
        kestrel::common::LocaleSettings(kestrel::common::LOCALE_USER_DEFAULT).DecimalSeparator);
    const std::string power = "uV" + std::string(results::PowerLabelSuffix);
    for (int s = 0; s < results::SignalCount; ++s) {
        SCOPED_TRACE("signal " + std::to_string(s));
        const auto& signal = file.Signals(s);
        // As many samples as the record has seconds, so each result signal holds one value per
        // second.
        EXPECT_EQ(signal.SamplesPerRecord(), results::RecordSeconds);
        // SU, SS, the two artifact signals and the missing-signal marks carry the transducer text
        // without the rate; the other signals have the rate text appended directly, with nothing
        // between the two.
        const bool withRate = s != results::SU && s != results::SS && s != results::HFArtifact &&
                              s != results::LFArtifact && s != results::MissingSignal;
        EXPECT_EQ(Trim(signal.TransducerType()), withRate ? transducer + rate : transducer);
        if (s <= results::SS0) {
            EXPECT_EQ(results::SignalCoding(s), results::TSignalCoding::LogFloat);
        }
    }
    EXPECT_EQ(Trim(file.Signals(results::SU).SignalLabel()),
              std::string(results::SULabelPrefix) + power);
    EXPECT_EQ(Trim(file.Signals(results::SS).SignalLabel()),
              std::string(results::SSLabelPrefix) + power);
    // The prefix table starts at SUPlus, so index 0 belongs to SUPlus and the signal number has to
    // be shifted.
    for (int s = results::SUPlus; s <= results::SS0; ++s)
        EXPECT_EQ(Trim(file.Signals(s).SignalLabel()),
                  std::string(results::DerivedLabelPrefixes[s - results::SUPlus]) + power);
    const std::string at = Format(results::LogFloatDimensionFormat, {1.0});
    // rfind with start position 0 can match only at the beginning, so this is a "starts with"
    // test; the rest of the prefiltering text is not checked.
    EXPECT_EQ(Trim(file.Signals(results::SU).Prefiltering()).rfind("sign*LN[sign*(" + at, 0), 0u);
    const std::string physical = Format("%.2f", {piB});
    // Signals whose label is a fixed text rather than a prefix with the power unit. Where the
    // prefiltering text includes piB, it uses the value the summary reported.
    const struct {
        int Index;
        std::string_view Label;
        std::string Prefiltering;
    } rows[] = {
        {results::HFArtifact, results::HFArtifactLabel,
         Format(results::HFArtifactPrefilteringFormat, {9, piB})},
        {results::LFArtifact, results::LFArtifactLabel,
         Format(results::LFArtifactPrefilteringFormat, {-9, piB})},
        {results::MissingSignal, results::MissingSignalLabel,
         Format(results::MissingSignalPrefilteringFormat, {10, piB})},
        {results::Gain, results::GainLabel,
         std::string(results::GainPrefilteringPrefix) + physical},
        {results::GainJump, results::GainJumpLabel, std::string(results::GainJumpPrefiltering)},
        {results::GainEvent, results::GainEventLabel,
         Format(results::GainEventPrefilteringFormat, {1})},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::string(r.Label));
        EXPECT_EQ(Trim(file.Signals(r.Index).SignalLabel()), r.Label);
        EXPECT_EQ(Trim(file.Signals(r.Index).Prefiltering()), r.Prefiltering);
    }
    EXPECT_EQ(Trim(file.Signals(results::Gain).PhysicalDimension()), results::GainDimension);

    // The factors that are not in the file are the analysis's own.
    kestrel::analysis::TKestrelAnalysis analysis;
    // A default-constructed analysis is enough for these checks, no run is needed. They fail when
    // a constant is changed on one side only.
    EXPECT_EQ(analysis.MCEventFactor(), results::MCEventFactor);
    EXPECT_EQ(analysis.MCJumpFactor(), results::MCJumpFactor);
    EXPECT_EQ(analysis.ResultSignalCount(), results::SignalCount);
    EXPECT_EQ(analysis.ResultRecordSamples(), results::RecordSeconds);
}

// The export holds, per row, what "kestrel-tool signal" reads from each signal, and no padding.
TEST_F(StagesTest, ExportEqualsSignalForEverySignal) {
    const auto exported = Tool({"export", File("night-mc.edf"), "--hypnogram", File("night.txt"),
                                "--format", "csv", "-o", File("night.csv")});
    ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
    std::ifstream in(File("night.csv"));
    std::stringstream text;
    text << in.rdbuf();
    const auto rows = ParseTable(text.str(), ',');
    // Fatal, because rows[7199] and the stage loop rely on this size.
    ASSERT_EQ(rows.size(), 7200u);
    // The night starts at 23:00:00, so row 7199 is 1 h 59 min 59 s later and falls on the next
    // day. This covers the change of date at midnight.
    EXPECT_EQ(rows[0].at("time"), "2024-01-01T23:00:00");
    EXPECT_EQ(rows[7199].at("time"), "2024-01-02T00:59:59");
    EXPECT_EQ(rows[7199].at("seconds"), "7199");
    for (int s = 0; s < results::SignalCount; ++s) {
        const std::string name(results::ExportNames[static_cast<std::size_t>(s)]);
        SCOPED_TRACE(name);
        const auto run =
            Tool({"signal", File("night-mc.edf"), "--def", "0:(" + std::to_string(s) + ")"});
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        std::istringstream values(run.Out);
        std::string line;
        std::size_t k = 0, differ = 0;
        // Stops at the shorter of the two, so k reaches rows.size() only if the command printed at
        // least one line per exported row.
        while (std::getline(values, line) && k < rows.size()) {
            // The comparison adds 0 or 1. Numbers are compared, not texts, so "1" and "1.0" would
            // count as equal.
            differ += ToDouble(rows[k].at(name)) != ToDouble(line);
            ++k;
        }
        // signal reads the whole last record (its padding too); the export stops at 7200.
        EXPECT_EQ(k, rows.size());
        // One count per signal keeps a broken column from printing thousands of failures.
        EXPECT_EQ(differ, 0u);
    }
    // The stage column comes from the generator's hypnogram: epoch 2 (60..89 s) onwards.
    std::ifstream hypnogram(File("night.txt"));
    // Skips the header line, so that epoch 0 below is the first scored epoch.
    std::string line;
    std::getline(hypnogram, line);
    // The line number alone gives the position: epoch 0 covers rows 0 to 29, epoch 239 rows 7170
    // to 7199. The onset and duration cells are not used.
    for (std::size_t epoch = 0; std::getline(hypnogram, line); ++epoch) {
        const auto cells = SplitCells(line, '\t');
        ASSERT_EQ(cells.size(), 3u);
        for (std::size_t k = epoch * 30; k < epoch * 30 + 30 && k < rows.size(); ++k)
            ASSERT_EQ(rows[k].at("stage"), cells[2]) << "second " << k;
    }
}

// A generated night with its own hypnogram: the seconds per stage are the generator's epochs,
// and Gain is higher in deep sleep than in wake and REM.
TEST_F(StagesTest, GeneratedNightPerStage) {
    // Epochs per stage label, counted straight from the generator's text and so independent of how
    // the tool reads it.
    std::map<std::string, long> epochs;
    std::ifstream hypnogram(File("night.txt"));
    std::string line;
    std::getline(hypnogram, line);
    EXPECT_EQ(line, "onset\tduration\tstage");
    while (std::getline(hypnogram, line))
        ++epochs[SplitCells(line, '\t').at(2)];
    // The gain comparison at the end needs all three stages in the night; without one of them its
    // median would be null.
    EXPECT_GT(epochs["N3"], 0);
    EXPECT_GT(epochs["W"], 0);
    EXPECT_GT(epochs["R"], 0);

    const auto run =
        Tool({"summary", "--json", File("night-mc.edf"), "--hypnogram", File("night.txt")});
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const auto stages = TJsonValue::Parse(run.Out)["files"][0]["stages"];
    for (const char* stage : {"W", "N1", "N2", "N3", "R", "?"}) {
        SCOPED_TRACE(stage);
        const auto& s = stages[stage];
        // operator[] enters 0 for a stage that did not occur. Such a stage must give null rather
        // than 0, so a reader can tell "not scored" from a measured zero.
        if (epochs[stage] == 0) {
            EXPECT_TRUE(s["seconds"].IsNull());
            EXPECT_TRUE(s["gain_median_pct"].IsNull());
        } else {
            // Each epoch lasts 30 s, so 40 epochs of a stage would have to give 1200 seconds.
            EXPECT_EQ(s["seconds"].Number(), 30.0 * static_cast<double>(epochs[stage]));
        }
    }
    const double n3 = stages["N3"]["gain_median_pct"].Number();
    EXPECT_GT(n3, stages["W"]["gain_median_pct"].Number());
    EXPECT_GT(n3, stages["R"]["gain_median_pct"].Number());
}

// The Sleep-EDF pair: five minutes of a night whose hypnogram scores them all as wake. Five
// minutes are too few for the piB: the night is not complete.
TEST(StagesCorpusTest, SleepEdfRecordingWithItsHypnogram) {
    const std::filesystem::path corpus = KESTREL_CORPUS_DIR;
    const std::filesystem::path recording = CorpusFile("edfio__short_psg.edf");
    const std::filesystem::path hypnogram = CorpusFile("edfio__SC4001EC-Hypnogram.edf");
    if (recording.empty() || hypnogram.empty())
        GTEST_SKIP() << "corpus files not found in " << corpus;
    TTempDir dir;
    Analyse(recording.string(), dir.File("psg-mc.edf"), "30");
    const auto run = Tool({"summary", dir.File("psg-mc.edf"), "--hypnogram", hypnogram.string(),
                           "--search", corpus.string()});
    ASSERT_EQ(run.ExitCode, 2) << run.Err;
    EXPECT_EQ(run.Err, "");
    const auto rows = ParseTable(run.Out, '\t');
    ASSERT_EQ(rows.size(), 1u);
    const auto& row = rows[0];
    EXPECT_EQ(row.at("complete"), "no");
    EXPECT_EQ(row.at("problem"), "piB unreliable: 300 s with a trace, fewer than 1800");
    EXPECT_EQ(row.at("seconds"), "300");
    EXPECT_EQ(row.at("seconds_W"), "300");
    EXPECT_EQ(row.at("gain_median_pct_W"), row.at("gain_median_pct"));
    EXPECT_EQ(row.at("artifact_pct_W"), row.at("artifact_pct"));
    for (const char* stage : {"N1", "N2", "N3", "R", "?"})
        for (const char* column :
             {"seconds_", "artifact_pct_", "gain_median_pct_", "gain_events_per_h_"})
            EXPECT_EQ(row.at(std::string(column) + stage), "NA") << column << stage;
    // The export carries the stage of every second.
    const auto exported = Tool({"export", dir.File("psg-mc.edf"), "--hypnogram", hypnogram.string(),
                                "--format", "json", "--search", corpus.string()});
    ASSERT_EQ(exported.ExitCode, 0) << exported.Err;
    const auto json = TJsonValue::Parse(exported.Out);
    ASSERT_EQ(json.Size(), 300u);
    EXPECT_EQ(json[0]["time"].String(), "1989-04-24T16:13:00");
    EXPECT_EQ(json[299]["stage"].String(), "W");
}

// Hypnogram arguments: one per results file, "-" for none, a bad one marks the night.
TEST_F(StagesTest, HypnogramArgumentsOfSummary) {
    auto run = Tool(
        {"summary", File("night-mc.edf"), File("night-mc.edf"), "--hypnogram", File("night.txt")});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("1 hypnograms for 2 results files"), std::string::npos) << run.Err;

    std::ofstream(File("overlap.txt")) << "onset\tduration\tstage\n0\t60\tW\n30\t30\tN2\n";
    run = Tool({"summary", File("night-mc.edf"), File("night-mc.edf"), "--hypnogram", "-",
                "--hypnogram", File("overlap.txt")});
    EXPECT_EQ(run.ExitCode, 2);
    const auto rows = ParseTable(run.Out, '\t');
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].at("complete"), "yes");
    EXPECT_EQ(rows[0].at("seconds_W"), "NA");
    EXPECT_EQ(rows[1].at("complete"), "no");
    EXPECT_NE(rows[1].at("problem").find("stages overlap"), std::string::npos);

    // A hypnogram of three epochs of the two hours: its stages all the same, but the night is
    // not complete.
    std::ofstream(File("labels.txt")) << "W\nApnea\nN2\n";
    run = Tool({"summary", File("night-mc.edf"), "--hypnogram", File("labels.txt")});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("\"Apnea\" x 1"), std::string::npos) << run.Err;
    const auto row = ParseTable(run.Out, '\t').at(0);
    EXPECT_EQ(row.at("seconds_?"), std::to_string(7200 - 60));
    EXPECT_EQ(row.at("complete"), "no");
    EXPECT_EQ(row.at("problem"), "hypnogram " + File("labels.txt") +
                                     " covers 60 of 7200 s: it ends 1.98 h before the recording "
                                     "ends");
    // Export and plot draw it with a warning.
    run = Tool({"export", File("night-mc.edf"), "--hypnogram", File("labels.txt")});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_NE(run.Err.find("kestrel-tool export: warning: hypnogram " + File("labels.txt") +
                           " covers 60 of 7200 s"),
              std::string::npos)
        << run.Err;
}

// The generated hypnogram written as AASM stage codes: refused without --stage-codes, the
// same seconds per stage as the labels with it.
TEST_F(StagesTest, StageCodesOfSummaryAndExport) {
    const std::map<std::string, std::string> codes{
        {"W", "0"}, {"N1", "1"}, {"N2", "2"}, {"N3", "3"}, {"R", "4"}};
    std::ifstream labels(File("night.txt"));
    std::ofstream numbers(File("night-codes.txt"));
    std::string line;
    std::getline(labels, line);
    while (std::getline(labels, line))
        numbers << codes.at(SplitCells(line, '\t').at(2)) << "\n";
    numbers.close();

    auto run = Tool({"summary", File("night-mc.edf"), "--hypnogram", File("night-codes.txt")});
    EXPECT_EQ(run.ExitCode, 2);
    auto row = ParseTable(run.Out, '\t').at(0);
    EXPECT_NE(row.at("problem").find("name it with --stage-codes aasm (0 W, 1 N1, 2 N2, 3 N3, 4 "
                                     "R; -1 and -2 ?) or --stage-codes rk"),
              std::string::npos)
        << row.at("problem");
    EXPECT_EQ(row.at("seconds_R"), "NA");
    run = Tool({"export", File("night-mc.edf"), "--hypnogram", File("night-codes.txt")});
    EXPECT_EQ(run.ExitCode, 2);
    EXPECT_NE(run.Err.find("--stage-codes aasm"), std::string::npos) << run.Err;
    run = Tool({"summary", File("night-mc.edf"), "--hypnogram", File("night-codes.txt"),
                "--stage-codes", "numeric"});
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_NE(run.Err.find("bad --stage-codes numeric: use --stage-codes aasm"), std::string::npos)
        << run.Err;

    const auto byLabel = Tool({"summary", File("night-mc.edf"), "--hypnogram", File("night.txt")});
    run = Tool({"summary", File("night-mc.edf"), "--hypnogram", File("night-codes.txt"),
                "--stage-codes", "aasm"});
    EXPECT_EQ(run.ExitCode, 0) << run.Err;
    row = ParseTable(run.Out, '\t').at(0);
    const auto expected = ParseTable(byLabel.Out, '\t').at(0);
    for (const char* stage : {"W", "N1", "N2", "N3", "R", "?"})
        EXPECT_EQ(row.at(std::string("seconds_") + stage),
                  expected.at(std::string("seconds_") + stage))
            << stage;
}

} // namespace

// The same physical signal stored with 12 and with 16 bits in the same physical range, its
// last two minutes flat: the analysis scale differs (it maps the physical values at the
// 16-bit digital extremes), the powers in uV**2 of export and plot do not, and every second
// of the recording is reported.
TEST(ResultsScaleTest, TwelveAndSixteenBitCopiesAgreeAndTheFlatEndCounts) {
    TTempDir dir;
    constexpr int Rate = 100, Seconds = 2000, FlatSeconds = 120;
    struct TCopy {
        const char* Name;
        const char* DigitalMinimum;
        const char* DigitalMaximum;
    };
    const TCopy copies[] = {{"bits12", "-2048", "2047"}, {"bits16", "-32768", "32767"}};
    constexpr double PhysicalMinimum = -512, PhysicalMaximum = 511.75; // 0.25 uV per 12-bit step
    for (const auto& copy : copies) {
        auto signal = MakeSignal("EEG", Rate, "uV", "-512", "511.75");
        signal.DigitalMinimum = copy.DigitalMinimum;
        signal.DigitalMaximum = copy.DigitalMaximum;
        const double dMin = ToDouble(copy.DigitalMinimum), dMax = ToDouble(copy.DigitalMaximum);
        const double step = (PhysicalMaximum - PhysicalMinimum) / (dMax - dMin);
        std::vector<TEdfRecordSpec> records(Seconds);
        for (int r = 0; r < Seconds; ++r) {
            auto& samples = records[static_cast<std::size_t>(r)].Samples.emplace_back();
            for (int i = 0; i < Rate; ++i) {
                const double t = r + static_cast<double>(i) / Rate;
                // Slow waves whose amplitude drifts, with faster activity, on the 12-bit grid.
                const double uV =
                    r >= Seconds - FlatSeconds
                        ? 0.0
                        : 0.25 * std::round((80 * std::sin(2 * M_PI * t) *
                                                 (1 + 0.5 * std::sin(2 * M_PI * t / 300)) +
                                             20 * std::sin(2 * M_PI * 11 * t) +
                                             10 * std::sin(2 * M_PI * 0.7 * t)) /
                                            0.25);
                samples.push_back(
                    static_cast<std::int16_t>(std::lround((uV - PhysicalMinimum) / step + dMin)));
            }
        }
        WriteBytes(dir.File(std::string(copy.Name) + ".edf"),
                   BuildEdf(MakeEdfSpec({signal}), records));
        Analyse(dir.File(std::string(copy.Name) + ".edf"),
                dir.File(std::string(copy.Name) + "-mc.edf"));
    }

    std::vector<std::map<std::string, std::string>> exported[2];
    double factor[2] = {};
    for (int c = 0; c < 2; ++c) {
        const std::string results = dir.File(std::string(copies[c].Name) + "-mc.edf");
        const auto run = Tool({"export", results});
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_EQ(run.Err, "");
        exported[c] = ParseTable(run.Out, '\t');
        // Every second of the recording, the flat end included.
        ASSERT_EQ(exported[c].size(), static_cast<std::size_t>(Seconds));
        const auto summary = Tool({"summary", results});
        const auto row = ParseTable(summary.Out, '\t');
        ASSERT_EQ(row.size(), 1u);
        EXPECT_EQ(row[0].at("seconds"), std::to_string(Seconds));
        EXPECT_EQ(row[0].at("complete"), "yes") << row[0].at("problem");
        // The factor plot draws with is the one the export divides by.
        kestrel::tool::TRecordingSignal recording;
        std::string problem;
        ASSERT_TRUE(kestrel::tool::ReadRecordingSignal(
            dir.File(std::string(copies[c].Name) + ".edf"), "EEG", recording, problem))
            << problem;
        factor[c] = recording.PowerFactor;
        EXPECT_EQ(recording.AnalysedSeconds, Seconds);
        const double ssp = ToDouble(exported[c][1000].at("ssp"));
        EXPECT_NEAR(ToDouble(exported[c][1000].at("ssp_uV2")), ssp / factor[c], 1e-9 * ssp);
    }
    // The analysis scale of the 12-bit copy is (2047.5 / 32767.5)^2 of the other's, about 1/256.
    EXPECT_NEAR(factor[0] / factor[1], std::pow(511.875 / 8191.875, 2), 1e-6);
    // Second by second once the forward smoother has settled (its start differs between the
    // two scales), up to the seconds before the flat end that the artefact counters mark: within
    // a code step of the log-float code (0.1 %); SS0, a difference of two powers, within 2 %.
    for (std::size_t i = 600; i < static_cast<std::size_t>(Seconds - FlatSeconds - 30); ++i)
        for (const char* column : {"ss_uV2", "su_fwd_uV2", "su_bwd_uV2", "ss_fwd_uV2", "ss_bwd_uV2",
                                   "ssp_uV2", "ss0_uV2"}) {
            const double twelve = ToDouble(exported[0][i].at(column));
            const double sixteen = ToDouble(exported[1][i].at(column));
            const double tolerance = std::string_view(column) == "ss0_uV2" ? 0.02 : 1e-3;
            EXPECT_NEAR(twelve / sixteen, 1.0, tolerance) << column << " at " << i;
        }

    // Without the recording the end of the night is the last second with a trace, with a note.
    std::filesystem::rename(dir.File("bits16.edf"), dir.File("elsewhere.edf"));
    const auto alone = Tool({"summary", dir.File("bits16-mc.edf")});
    const auto row = ParseTable(alone.Out, '\t');
    ASSERT_EQ(row.size(), 1u);
    EXPECT_LT(ToDouble(row[0].at("seconds")), Seconds - FlatSeconds + 10);
    EXPECT_NE(alone.Err.find("end of the night taken from the traces: recording bits16.edf not "
                             "found"),
              std::string::npos)
        << alone.Err;
    const auto noUnit = Tool({"export", dir.File("bits16-mc.edf")});
    ASSERT_EQ(noUnit.ExitCode, 0) << noUnit.Err;
    EXPECT_EQ(noUnit.Out.find("_uV2"), std::string::npos);
    EXPECT_NE(noUnit.Err.find("the powers in the input's unit are left out"), std::string::npos);
}
