// The hypnogram unit of kestrel-tool: the stage-label table, the text forms, the NSRR and
// Compumedics XML files, EDF+ annotation files and the alignment with the seconds of a results
// file.

#include "tools/kestrel-tool/Hypnogram.h"

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

// Short names that keep the tables of expected stages below readable.
constexpr auto W = TSleepStage::W;
constexpr auto N1 = TSleepStage::N1;
constexpr auto N2 = TSleepStage::N2;
constexpr auto N3 = TSleepStage::N3;
constexpr auto R = TSleepStage::R;
constexpr auto U = TSleepStage::Unscored;

// 2023-03-15 22:30:00 in days since 1899-12-30.
constexpr double ResultsStart = 45000.9375;

// Joins the stage names with single blanks, so that a whole night is compared as one string such
// as "W W N2" and a failure shows all of it.
std::string Names(const std::vector<TSleepStage>& stages) {
    std::string text;
    for (const auto stage : stages)
        text += std::string(text.empty() ? "" : " ") + std::string(SleepStageName(stage));
    return text;
}

// For texts that must be readable. A failure is recorded without ending the test, since a function
// with a return value cannot use ASSERT; the caller then goes on with whatever was parsed.
THypnogram Parse(const std::string& text, double epoch = 30) {
    THypnogram hypnogram;
    std::string error;
    EXPECT_TRUE(ParseHypnogramText(text, epoch, hypnogram, error)) << error;
    return hypnogram;
}

// Two outcomes must stay apart: Unscored for a label that says the stretch has no stage, such as
// "Movement time", and no value for a label that is not about stages, such as "Apnea". Stage 4 is
// merged into N3. Case, surrounding blanks and underscores in place of blanks make no difference,
// but a bare "Stage" without its number is no stage.
TEST(HypnogramTest, LabelTableCoversTheRKAndAASMForms) {
    const struct {
        const char* Label;
        std::optional<TSleepStage> Stage;
    } rows[] = {
        {"Sleep stage W", W},
        {"Sleep stage 1", N1},
        {"Sleep stage 2", N2},
        {"Sleep stage 3", N3},
        {"Sleep stage 4", N3},
        {"Sleep stage R", R},
        {"Sleep stage ?", U},
        {"Movement time", U},
        {"W", W},
        {"Wake", W},
        {"awake", W},
        {"N1", N1},
        {"n2", N2},
        {"Sleep stage N3", N3},
        {"Sleep_stage_N2", N2},
        {"Stage 2", N2},
        {"stage 4", N3},
        {"S3", N3},
        {"REM", R},
        {"R", R},
        {" rem ", R},
        {"?", U},
        {"Unscored", U},
        {"unknown", U},
        {"MT", U},
        {"Apnea", std::nullopt},
        {"Arousal", std::nullopt},
        {"N5", std::nullopt},
        {"Stage", std::nullopt},
        {"", std::nullopt},
        {"Sleep stage", std::nullopt},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Label);
        EXPECT_EQ(StageOfLabel(row.Label), row.Stage);
    }
}

// Bare integers are stage codes, read only in the numbering given.
TEST(HypnogramTest, StageCodesNeedTheirNumbering) {
    // The same code can mean different stages: 4 is R in the AASM numbering and N3 in the RK one.
    // That is why a bare number gives no stage under None.
    constexpr auto None = TStageCodes::None, AASM = TStageCodes::AASM, RK = TStageCodes::RK;
    const struct {
        // " 4.0 " counts as the whole number 4, whereas "4.5" is no code. Labels in words, such as
        // "Sleep stage 4" or "REM", give their stage whichever numbering is set.
        const char* Label;
        TStageCodes Codes;
        std::optional<TSleepStage> Stage;
    } rows[] = {
        {"0", None, std::nullopt},
        {"4", None, std::nullopt},
        {"-1", None, std::nullopt},
        {"0", AASM, W},
        {"1", AASM, N1},
        {"2", AASM, N2},
        {"3", AASM, N3},
        {"4", AASM, R},
        {"-1", AASM, U},
        {"-2", AASM, U},
        {"5", AASM, std::nullopt},
        {" 4.0 ", AASM, R},
        {"0", RK, W},
        {"3", RK, N3},
        {"4", RK, N3},
        {"5", RK, R},
        {"9", RK, U},
        {"-1", RK, U},
        {"6", RK, U},
        {"-2", RK, std::nullopt},
        {"Sleep stage 4", None, N3},
        {"Stage 1", AASM, N1},
        {"REM", RK, R},
        {"4.5", AASM, std::nullopt},
    };
    for (const auto& row : rows) {
        // Label and numbering together identify a row, because "4" occurs under all three
        // numberings.
        SCOPED_TRACE(std::string(row.Label) + " " + std::to_string(static_cast<int>(row.Codes)));
        EXPECT_EQ(StageOfLabel(row.Label, row.Codes), row.Stage);
    }
    TStageCodes codes = TStageCodes::None;
    EXPECT_TRUE(ReadStageCodes("aasm", codes));
    EXPECT_EQ(codes, AASM);
    EXPECT_TRUE(ReadStageCodes("RK", codes));
    EXPECT_EQ(codes, RK);
    // A name that is not known must leave the variable untouched, so RK from the call before is
    // still there.
    EXPECT_FALSE(ReadStageCodes("numeric", codes));
    EXPECT_EQ(codes, RK);
}

// The seconds per stage ("W=30 ?=90", stages without a second left out) of a results file of
// `seconds` seconds starting at 22:30:00.
std::string SecondsPerStage(const THypnogram& hypnogram, std::int64_t seconds = 120) {
    // A stage not met yet starts at 0 through the map's operator[], which also makes the lookups
    // in the loop below valid for stages that never occur.
    std::map<TSleepStage, int> count;
    for (const auto stage : AlignHypnogram(hypnogram, ResultsStart, seconds))
        ++count[stage];
    std::string text;
    // The order of SleepStages fixes the order of the output, not the order in which the stages
    // occur in the night. Expected strings have to list them as W, N1, N2, N3, R, ?.
    for (const auto stage : SleepStages)
        if (count[stage] > 0)
            text += std::string(text.empty() ? "" : " ") + std::string(SleepStageName(stage)) +
                    "=" + std::to_string(count[stage]);
    return text;
}

// Each form of hypnogram against a 120-s results file starting at 22:30:00: the seconds per
// stage it gives, or the refusal, and the problem that makes the night not complete.
TEST(HypnogramTest, FormsGiveTheirStagesOrTheirProblem) {
    constexpr auto None = TStageCodes::None, AASM = TStageCodes::AASM, RK = TStageCodes::RK;
    const struct {
        const char* Name;
        // The row "a day early" starts at 22:30 on 14 March and lasts 7200 s, so it ends at 00:30
        // on the 15th, 22 h before the results start. Onsets dated 1970-01-01 are not taken as a
        // real date but count from the start of the recording.
        const char* Text;
        TStageCodes Codes;
        const char* Result; // the seconds per stage, or a part of the refusal
        // Empty when the night counts as complete. One 30-s epoch covers 30 of 120 s and is
        // reported; two cover 60 of 120 s, which is half and enough. Rows that are refused never
        // get to this check.
        const char* Problem;
    } rows[] = {
        {"numbers without a numbering", "0\n4\n-1\n2\n", None,
         "4 stages are numbers (\"0\", \"4\", \"-1\", \"2\"), whose meaning depends on the "
         "numbering; name it with --stage-codes aasm (0 W, 1 N1, 2 N2, 3 N3, 4 R; -1 and -2 ?) or "
         "--stage-codes rk",
         ""},
        {"numbers in a table without a numbering", "onset\tduration\tstage\n0\t120\t3\n", None,
         "--stage-codes aasm", ""},
        {"aasm", "0\n4\n-1\n-2\n", AASM, "W=30 R=30 ?=60", ""},
        {"rk", "3\n4.0\n5\n9\n", RK, "N3=60 R=30 ?=30", ""},
        {"MNE CSV, seconds",
         "onset,duration,description\n0.0,60.0,Sleep stage W\n60.0,60.0,Sleep stage R\n", None,
         "W=60 R=60", ""},
        {"MNE CSV, dates and times",
         "onset,duration,description\n2023-03-15 22:30:00.000000,90.0,Sleep stage 3\n"
         "2023-03-15 22:31:30.000000+00:00,30.0,Sleep stage W\n",
         None, "W=30 N3=90", ""},
        {"MNE CSV dated 1970-01-01: from the recording's start",
         "onset,duration,description\n1970-01-01 00:00:00.000000,30.0,W\n"
         "1970-01-01 00:00:30.000000,90.0,N2\n",
         None, "W=30 N2=90", ""},
        {"MNE TSV with a byte-order mark", "\xef\xbb\xbfonset\tduration\tdescription\n0\t120\tN1\n",
         None, "N1=120", ""},
        {"one per line with a byte-order mark", "\xef\xbb\xbfW\nW\nN2\nN2\n", None, "W=60 N2=60",
         ""},
        {"CR LF, quoted labels",
         "onset,duration,description\r\n0,60,W\r\n60,60,\"Sleep stage R\"\r\n", None, "W=60 R=60",
         ""},
        {"three days later", "onset,duration,description\n2023-03-18 22:30:00,120,W\n", None,
         "?=120", "covers 0 of 120 s: it starts 3 days after the recording starts"},
        {"a day early", "onset\tduration\tstage\n2023-03-14T22:30:00\t7200\tW\n", None, "?=120",
         "covers 0 of 120 s: it ends 22 h before the recording starts"},
        {"starting late by the clock", "onset\tduration\tstage\n22:31:30\t30\tW\n", None,
         "W=30 ?=90", "covers 30 of 120 s: it starts 1.5 min after the recording starts"},
        {"ending early", "W\n", None, "W=30 ?=90",
         "covers 30 of 120 s: it ends 1.5 min before the recording ends"},
        {"half of the seconds is enough", "W\nN2\n", None, "W=30 N2=30 ?=60", ""},
        {"no stage at all", "Apnea\nArousal\n", None, "?=120",
         "holds no sleep stage, only 2 other labels"},
        {"only unscored stretches", "Sleep stage ?\nMovement time\nunscored\n?\n", None, "?=120",
         "holds no sleep stage, only unscored stretches"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THypnogram h;
        std::string error;
        const bool read = ParseHypnogramText(row.Text, 30, h, error, row.Codes);
        // A refused text has no stages to compare, so Result is looked for in the error message
        // and the rest of the loop body is skipped.
        if (!read) {
            EXPECT_NE(error.find(row.Result), std::string::npos) << error;
            continue;
        }
        EXPECT_EQ(SecondsPerStage(h), row.Result);
        EXPECT_EQ(HypnogramCoverageProblem(h, ResultsStart, 120), row.Problem);
    }
}

// A results file given as hypnogram: an EDF file without annotations holds no stage.
TEST(HypnogramTest, EdfWithoutAnnotationsHoldsNoStage) {
    using namespace kestrel::testing;
    TTempDir dir;
    const std::string file = dir.File("results.edf");
    // Two records of one ordinary signal, with no annotation signal among them.
    WriteBytes(file,
               BuildEdf(MakeEdfSpec({MakeSignal("Gain", 1)}), std::vector<TEdfRecordSpec>(2)));
    THypnogram h;
    std::string error;
    // Reading such a file succeeds with an empty hypnogram; it is the coverage check that finds
    // the fault with it. With no other labels to count, the message ends after "sleep stage".
    ASSERT_TRUE(ReadHypnogram(file, 30, h, error)) << error;
    EXPECT_EQ(HypnogramCoverageProblem(h, ResultsStart, 120), "holds no sleep stage");
}

// A file of many distinct labels that are no stage: read in one pass, named in a short warning.
TEST(HypnogramTest, ManyUnknownLabelsGiveAShortWarning) {
    using namespace kestrel::testing;
    TTempDir dir;
    std::string text;
    // All labels differ, so the number of distinct labels grows with the number of lines, the
    // costly case for counting them.
    for (int i = 0; i < 300000; ++i)
        text += "event " + std::to_string(i) + "\n";
    WriteBytes(dir.File("events.txt"), text);
    THypnogram h;
    std::string error;
    ASSERT_TRUE(ReadHypnogram(dir.File("events.txt"), 30, h, error)) << error;
    // The full list is kept in UnknownLabels; it is the warning text alone that is shortened.
    EXPECT_EQ(h.UnknownLabels.size(), 300000u);
    ASSERT_EQ(h.Warnings.size(), 1u);
    EXPECT_LT(h.Warnings[0].size(), 300u) << h.Warnings[0];
    EXPECT_NE(h.Warnings[0].find("300000 labels"), std::string::npos) << h.Warnings[0];
    // Ten labels are named, "event 0" to "event 9", which leaves 300000 - 10 = 299990 for the
    // summary.
    EXPECT_NE(h.Warnings[0].find("\"event 9\" x 1 and 299990 other labels"), std::string::npos)
        << h.Warnings[0];
}

TEST(HypnogramTest, OneStagePerLineUsesTheEpochLength) {
    // The comment line takes up no epoch, the carriage return is not part of the label, and the
    // blank line at the end is accepted. With 20-s epochs the three stages start at 0, 20 and 40
    // s.
    const THypnogram h = Parse("# scored by hand\nW\nN1\r\nSleep stage 2\n\n", 20);
    ASSERT_EQ(h.Spans.size(), 3u);
    // Without any clock time in the text, onsets count from the start of the results file.
    EXPECT_EQ(h.Reference, THypnogram::TReference::Results);
    EXPECT_DOUBLE_EQ(h.Spans[2].Onset, 40);
    EXPECT_DOUBLE_EQ(h.Spans[2].Duration, 20);
    EXPECT_EQ(Names(AlignHypnogram(h, ResultsStart, 65)).substr(0, 8), "W W W W ");
    const auto stages = AlignHypnogram(h, ResultsStart, 65);
    // Indices on both sides of the epoch borders: W fills seconds 0 to 19, N1 20 to 39 and N2 40
    // to 59.
    EXPECT_EQ(stages[19], W);
    EXPECT_EQ(stages[20], N1);
    EXPECT_EQ(stages[59], N2);
    EXPECT_EQ(stages[60], U); // after the hypnogram
}

// The place of a line gives its epoch its time. If the blank line were skipped, N2 would silently
// move from 60 s to 30 s, so the text is refused and the line is named.
TEST(HypnogramTest, EmptyLineInsideOneStagePerLineIsAnError) {
    THypnogram h;
    std::string error;
    EXPECT_FALSE(ParseHypnogramText("W\n\nN2\n", 30, h, error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(HypnogramTest, UnknownLabelsAreCountedAndNamed) {
    // Five epochs, three of them with labels that are no stage: "Apnea" twice and "Spindle" once.
    // That is two distinct labels but a count of 3 in the warning.
    const THypnogram h = Parse("W\nApnea\nN2\nApnea\nSpindle\n");
    ASSERT_EQ(h.UnknownLabels.size(), 2u);
    EXPECT_EQ(h.UnknownLabels[0], (std::pair<std::string, int>{"Apnea", 2}));
    ASSERT_EQ(h.Warnings.size(), 1u);
    EXPECT_NE(h.Warnings[0].find("3 labels"), std::string::npos) << h.Warnings[0];
    EXPECT_NE(h.Warnings[0].find("\"Spindle\" x 1"), std::string::npos) << h.Warnings[0];
    // Their epochs are unscored; the known ones keep their place.
    const auto stages = AlignHypnogram(h, ResultsStart, 150);
    // Second 45 lies in the second epoch, 30 to 60 s, labelled "Apnea"; second 75 lies in the
    // third, 60 to 90 s. An unknown label still uses up its epoch.
    EXPECT_EQ(stages[45], U);
    EXPECT_EQ(stages[75], N2);
}

// A table of hypnograms against a results file starting at 22:30:00, each row the stages of
// results seconds 0..5 (stage at each second's midpoint).
TEST(HypnogramTest, AlignmentByClockTime) {
    const struct {
        const char* Name;
        // A span includes its start and excludes its end. In "starts 1.5 s later" R runs from 1.5
        // to 4.5 s: the midpoints 1.5, 2.5 and 3.5 are inside, 4.5 is not. Columns may be parted
        // by tabs, commas, semicolons or blanks; with blanks, the stage column takes the rest of
        // the line, so "Sleep stage 3" stays whole.
        const char* Text;
        // In "clock times" N2 covers 1 to 3 s and W starts at 3.75 s, so the midpoint 3.5 falls in
        // the gap and second 3 is unscored. Without a duration, W at 0 s lasts until the onset at
        // 3 s and N2 from there until 5 s.
        const char* Stages;
    } rows[] = {
        {"seconds from the start", "onset\tduration\tstage\n0\t2\tW\n2\t2\tN2\n4\t2\tN3\n",
         "W W N2 N2 N3 N3"},
        {"starts 1.5 s later", "onset,duration,stage\n1.5,3,R\n", "? R R R ? ?"},
        {"starts before", "onset duration stage\n-3 5 Sleep stage 3\n2 10 W\n", "N3 N3 W W W W"},
        {"sub-second boundary at a midpoint", "onset;duration;stage\n0;2.5;W\n2.5;9;N1\n",
         "W W N1 N1 N1 N1"},
        {"gap", "onset\tduration\tstage\n0\t2\tW\n4\t2\tR\n", "W W ? ? R R"},
        {"clock times", "onset\tduration\tstage\n22:30:01\t2\tN2\n22:30:03.75\t10\tW\n",
         "? N2 N2 ? W W"},
        {"clock time before the start", "onset\tduration\tstage\n22:29:58\t3\tW\n22:30:01\t9\tR\n",
         "W R R R R R"},
        {"date and time", "onset\tduration\tstage\n2023-03-15T22:30:02\t30\tN3\n",
         "? ? N3 N3 N3 N3"},
        {"date and time with a blank, a day early",
         "onset\tduration\tstage\n2023-03-14 22:30:02\t30\tN3\n", "? ? ? ? ? ?"},
        {"no duration: until the next onset",
         "onset\tduration\tstage\n0\t\tW\n3\tNA\tN2\n5\t1\tR\n", "W W W N2 N2 R"},
        {"stage labels with blanks", "onset duration stage\n0 6 Sleep stage R\n", "R R R R R R"},
        {"out of order", "onset\tduration\tstage\n3\t3\tN2\n0\t3\tW\n", "W W W N2 N2 N2"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const THypnogram h = Parse(row.Text);
        EXPECT_EQ(Names(AlignHypnogram(h, ResultsStart, 6)), row.Stages);
    }
}

TEST(HypnogramTest, ClockTimesAcrossMidnight) {
    // Results from 23:59:58; the stages continue after midnight.
    const double start = 45000 + (86400.0 - 2) / 86400;
    // 00:00:00 is smaller than 23:59:58 but follows it, so it has to be taken as the next day, 2 s
    // into the results, and not as almost a day earlier.
    const THypnogram h = Parse("onset\tduration\tstage\n23:59:58\t2\tW\n00:00:00\t2\tN2\n");
    EXPECT_EQ(Names(AlignHypnogram(h, start, 5)), "W W N2 N2 ?");
    // A results file that starts after midnight, the hypnogram a little before.
    const double after = 45001 + 1.0 / 86400;
    // The results begin at 00:00:01. The onset 23:59:58 must then belong to the evening before;
    // N2, from 00:00:00 to 00:00:02, reaches just the first second.
    EXPECT_EQ(Names(AlignHypnogram(h, after, 3)), "N2 ? ?");
}

// Stages out of order are accepted and sorted, and the user is told, since the order may point to
// a mistake in the table.
TEST(HypnogramTest, OutOfOrderStagesAreNamedInAWarning) {
    const THypnogram h = Parse("onset\tduration\tstage\n30\t30\tN2\n0\t30\tW\n");
    ASSERT_EQ(h.Warnings.size(), 1u);
    EXPECT_NE(h.Warnings[0].find("not in the order"), std::string::npos);
}

TEST(HypnogramTest, BadTablesGetClearMessages) {
    const struct {
        const char* Name;
        const char* Text;
        // A part of the expected message. The first overlap row has W ending at 40 s while N2
        // starts at 30 s. The second lists the later stage first, with W ending at 31 s, so the
        // overlap must be found by onset and not by line order. A missing duration is refused on
        // the last row because no next onset can end that stage.
        const char* Message;
    } rows[] = {
        {"overlap", "onset\tduration\tstage\n0\t40\tW\n30\t30\tN2\n",
         "stages overlap: \"W\" at 0 s (40 s long) and \"N2\" at 30 s"},
        {"overlap out of order", "onset\tduration\tstage\n30\t30\tN2\n0\t31\tW\n",
         "stages overlap"},
        {"bad onset", "onset\tduration\tstage\n0\t30\tW\nlater\t30\tN2\n", "line 3: the onset"},
        {"bad duration", "onset\tduration\tstage\n0\t-30\tW\n", "line 2: the duration"},
        {"mixed onsets", "onset\tduration\tstage\n0\t30\tW\n22:00:30\t30\tN2\n", "mix"},
        {"no stage", "onset\tduration\tstage\n0\t30\t\n", "line 2: no stage"},
        {"last without duration", "onset\tduration\tstage\n0\t\tW\n", "no duration"},
        {"bad clock time", "onset\tduration\tstage\n25:00:00\t30\tW\n", "the onset"},
        {"nothing", "# only a comment\n", "no stages"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THypnogram h;
        std::string error;
        EXPECT_FALSE(ParseHypnogramText(row.Text, 30, h, error));
        EXPECT_NE(error.find(row.Message), std::string::npos) << error;
    }
}

TEST(HypnogramTest, TouchingStagesDoNotOverlap) {
    // As doubles, 0.1 + 0.2 comes out slightly above 0.3, so an exact comparison would report that
    // N1 overlaps N2. The overlap check has to tolerate such rounding.
    const THypnogram h = Parse("onset\tduration\tstage\n0\t0.1\tW\n0.1\t0.2\tN1\n0.3\t30\tN2\n");
    EXPECT_EQ(h.Spans.size(), 3u);
}

// An EDF+ annotation file whose header start is 2 seconds before the results file and whose
// first record starts 0.25 s after it (a sub-second start): W from 0.25 s for 3 s, R for 2 s.
TEST(HypnogramTest, EdfPlusAnnotationFileAlignsByItsStartTime) {
    using namespace kestrel::testing;
    TTempDir dir;
    const std::string file = dir.File("hypnogram.edf");
    auto spec = MakeEdfPlusSpec({MakeAnnotationSignal(60)});
    // The EDF header writes the date as day, month and two-digit year, and both date and time with
    // dots.
    spec.StartDate = "15.03.23";
    spec.StartTime = "22.29.58";
    spec.DataRecordDuration = "10";
    TEdfRecordSpec record;
    // One entry for the file's single signal, whose content is set as raw bytes below.
    record.Samples.resize(1);
    // TALs: onset, 0x15 and duration when there is one, 0x14, text, 0x14, 0.
    auto tal = [](const std::string& onset, const std::string& duration, const std::string& text) {
        // The separators are joined to the text as strings of their own, because a hex escape
        // would swallow hex digits written right after it in the same literal. The closing zero
        // byte needs the count constructor: a literal "\0" converted to a string is empty.
        return onset + (duration.empty() ? "" : "\x15" + duration) + "\x14" + text + "\x14" +
               std::string(1, '\0');
    };
    // The first entry, with an empty text, is the time-keeping annotation that EDF+ puts at the
    // start of a record. Relative to the results file, W runs from -2 + 0.25 = -1.75 s to 1.25 s
    // and R from 1.25 s to 3.25 s. The midpoint 0.5 is therefore W, 1.5 and 2.5 are R, and 3.5 is
    // unscored.
    record.RawBytes[0] = tal("+0.25", "", "") + tal("+0.25", "3", "Sleep stage W") +
                         tal("+3.25", "2", "Sleep stage R") + tal("+5.25", "", "Arousal");
    WriteBytes(file, BuildEdf(spec, {record}));
    THypnogram h;
    std::string error;
    ASSERT_TRUE(ReadHypnogram(file, 30, h, error)) << error;
    // Here the file has a date and time of its own, so its onsets are placed by the clock and not
    // from the start of the results.
    EXPECT_EQ(h.Reference, THypnogram::TReference::StartDateTime);
    EXPECT_EQ(Names(AlignHypnogram(h, ResultsStart, 5)), "W R R ? ?");
    // The annotation without duration that is no stage is named, the time-keeping one is not.
    ASSERT_EQ(h.UnknownLabels.size(), 1u);
    EXPECT_EQ(h.UnknownLabels[0].first, "Arousal");
}

// An NSRR scored event, six lines.
std::string Event(const std::string& type, const std::string& eventConcept,
                  const std::string& start, const std::string& duration) {
    return "<ScoredEvent>\n<EventType>" + type + "</EventType>\n<EventConcept>" + eventConcept +
           "</EventConcept>\n<Start>" + start + "</Start>\n<Duration>" + duration +
           "</Duration>\n</ScoredEvent>\n";
}

std::string Stage(const std::string& eventConcept, const std::string& start,
                  const std::string& duration) {
    // The event type, not the concept, marks an event as a sleep stage; events of other types are
    // left out and counted.
    return Event("Stages|Stages", eventConcept, start, duration);
}

// An NSRR annotation file of the events; the first event starts on line 6.
std::string Nsrr(const std::string& events) {
    // Exactly five lines stand before the events. Adding or removing one shifts the line numbers
    // in the expected messages.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"no\"?>\n<PSGAnnotation>\n"
           "<SoftwareVersion>Compumedics</SoftwareVersion>\n<EpochLength>30</EpochLength>\n"
           "<ScoredEvents>\n" +
           events + "</ScoredEvents>\n</PSGAnnotation>\n";
}

// A Compumedics study file: EpochLength on line 3 (none when epochLength is empty), the scored
// events (with a Name each), the stage codes one per epoch.
std::string Compumedics(const std::string& epochLength, const std::vector<std::string>& codes,
                        const std::vector<std::string>& events = {}) {
    std::string text = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<CMPStudyConfig>\n";
    // An empty argument leaves the element out altogether, which is the case where the epoch
    // length given by the caller applies.
    if (!epochLength.empty())
        text += "<EpochLength>" + epochLength + "</EpochLength>\n";
    text += "<ScoredEvents>\n";
    for (const auto& name : events)
        text += "<ScoredEvent><Name>" + name +
                "</Name><Start>12.5</Start><Duration>20</Duration></ScoredEvent>\n";
    text += "</ScoredEvents>\n<SleepStages>\n";
    for (const auto& code : codes)
        text += "<SleepStage>" + code + "</SleepStage>\n";
    return text + "</SleepStages>\n</CMPStudyConfig>\n";
}

// Turns the warnings into one string, so that a single comparison checks their number, order and
// wording. No warnings give an empty string.
std::string Joined(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

// The XML forms against a 300-s results file: the seconds per stage (counted by hand from the
// spans and epochs, the end of the night after the hypnogram ?) and the warnings.
TEST(HypnogramTest, XmlFormsGiveTheirStages) {
    const struct {
        const char* Name;
        // In the first row "Recording Start Time" spans the whole 300 s and the arousal lies
        // across N1 and N2, yet neither counts as an overlap, since they are no stages. The second
        // row has the stages in reverse order, one concept in CDATA and one with a character
        // reference for the bar.
        std::string Text;
        // The epoch length given by the caller. The 20-s row passes 30 here and still expects 20-s
        // epochs, because the file's EpochLength goes first; the last row has none, so its two
        // codes last 60 s each.
        double Epoch;
        // In the second row REM starts at 120.5 s, exactly the midpoint of second 120, which
        // therefore goes to R: 120 s of W and 180 s of R. The 20-s row has six epochs, 120 s in
        // all; the codes "x" and "" give 40 s of ?, and the 180 s after the hypnogram make it 220.
        const char* Result;
        // Two kinds of leftovers are told apart: events of another type, and events of the stage
        // type whose concept is no stage, such as "Stage 7 sleep|7". The latter still takes up its
        // 60 s as ?. Unknown codes in a Compumedics file give ? without a warning.
        const char* Warnings;
    } rows[] = {
        {"NSRR night that ends unscored, among other events",
         Nsrr(Event("", "Recording Start Time", "0", "300.0") + Stage("Wake|0", "0", "60.0") +
              Stage("Stage 1 sleep|1", "60", "30") +
              Event("Arousals|Arousals", "Arousal|Arousal ()", "70.5", "9.0") +
              Stage("Stage 2 sleep|2", "90", "60") + Stage("Stage 3 sleep|3", "150", "30") +
              Stage("Stage 4 sleep|4", "180", "30") +
              Event("Respiratory|Respiratory", "SpO2 desaturation|SpO2 desaturation", "200", "12") +
              Stage("REM sleep|5", "210", "30") + Stage("Unsure|Unsure", "240", "30")),
         30, "W=60 N1=30 N2=60 N3=60 R=30 ?=60",
         "3 scored events that are no sleep stage were left out: \"Recording Start Time\" x 1, "
         "\"Arousals|Arousals\" x 1, \"Respiratory|Respiratory\" x 1"},
        {"NSRR decimals, references and CDATA, out of order",
         Nsrr(Stage("<![CDATA[REM sleep|5]]>", "120.5", "179.5") +
              Stage("Wake&#124;0", " 0.0 ", "120.5")),
         30, "W=120 R=180",
         "the stages are not in the order of their onsets; they are taken in that order"},
        {"NSRR stage code that is none",
         Nsrr(Event("stages|stages", "Stage 7 sleep|7", "0", "60") + Stage("Wake|0", "60", "240")),
         30, "W=240 ?=60",
         "1 labels that are no sleep stage were left out: \"Stage 7 sleep|7\" x 1"},
        {"Compumedics night that ends with code 9, among other events",
         Compumedics("30", {"0", "1", "2", "3", "4", "5", "9", "9"},
                     {"SpO2 desaturation", "Arousal (ASDA)", "SpO2 desaturation"}),
         30, "W=30 N1=30 N2=30 N3=60 R=30 ?=120",
         "3 scored events that are no sleep stage were left out: \"SpO2 desaturation\" x 2, "
         "\"Arousal (ASDA)\" x 1"},
        {"Compumedics of 20-s epochs, other codes ?",
         Compumedics("20.0", {"0", "2", " 2 ", "x", "", "4"}), 30, "W=20 N2=40 N3=20 ?=220", ""},
        {"Compumedics without EpochLength: the epoch given", Compumedics("", {"2", "5"}), 60,
         "N2=60 R=60 ?=180", ""},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THypnogram h;
        std::string error;
        ASSERT_TRUE(ParseHypnogramText(row.Text, row.Epoch, h, error)) << error;
        // Start times in these files are seconds from the start, with no date or clock time to
        // place them by.
        EXPECT_EQ(h.Reference, THypnogram::TReference::Results);
        EXPECT_EQ(SecondsPerStage(h, 300), row.Result);
        EXPECT_EQ(Joined(h.Warnings), row.Warnings);
    }
}

// The files' own codes whatever --stage-codes says; the AASM numbering, which disagrees with
// them, is named in a warning.
TEST(HypnogramTest, XmlStageCodesAreTheFilesOwn) {
    const std::string nsrr =
        Nsrr(Stage("Stage 4 sleep|4", "0", "60") + Stage("REM sleep|5", "60", "60"));
    // Four 30-s epochs that make the same night as the two 60-s spans above, so both files share
    // one expected result.
    const std::string compumedics = Compumedics("30", {"4", "4", "5", "5"});
    for (const auto codes : {TStageCodes::None, TStageCodes::RK, TStageCodes::AASM})
        for (const std::string& text : {nsrr, compumedics}) {
            // The first 60 characters are enough to tell the two files apart in a failure message.
            SCOPED_TRACE(std::to_string(static_cast<int>(codes)) + text.substr(0, 60));
            THypnogram h;
            std::string error;
            ASSERT_TRUE(ParseHypnogramText(text, 30, h, error, codes)) << error;
            // Code 4 decides it: the AASM numbering would make it R, so N3=60 shows that the
            // option was not applied. The RK numbering agrees with the files' codes and needs no
            // warning.
            EXPECT_EQ(SecondsPerStage(h), "N3=60 R=60");
            EXPECT_EQ(Joined(h.Warnings),
                      codes == TStageCodes::AASM
                          ? "--stage-codes aasm is not applied: the file's stage codes are its "
                            "own (0 W, 1 N1, 2 N2, 3 and 4 N3, 5 R)"
                          : "");
        }
}

// Known by its content: a file named .txt that starts with a byte-order mark and blank lines.
TEST(HypnogramTest, XmlFileIsKnownByItsContent) {
    using namespace kestrel::testing;
    TTempDir dir;
    // Neither the extension nor the first bytes give the format away: the reader has to get past
    // the mark, the line end and the blanks before it meets the XML declaration.
    WriteBytes(dir.File("stages.txt"),
               "\xef\xbb\xbf\r\n  " + Nsrr(Stage("Stage 2 sleep|2", "0", "120")));
    THypnogram h;
    std::string error;
    ASSERT_TRUE(ReadHypnogram(dir.File("stages.txt"), 30, h, error)) << error;
    EXPECT_EQ(SecondsPerStage(h), "N2=120");
}

TEST(HypnogramTest, BadXmlGetsClearMessages) {
    // A valid event, used where the fault lies elsewhere: in the missing end of the file, or in
    // the second event.
    const std::string wake = Stage("Wake|0", "0", "30");
    const struct {
        const char* Name;
        std::string Text;
        const char* Message;
    } rows[] = {
        {"unclosed tag",
         Nsrr("<ScoredEvent>\n<EventType>Stages|Stages</EventType>\n"
              "<EventConcept>Wake|0</EventConcept>\n<Start>0</Start>\n"
              "<Duration>30\n</ScoredEvent>\n"),
         "not well-formed XML: line 11: </ScoredEvent> where <Duration> of line 10 is to be "
         "closed"},
        {"file cut short", Nsrr(wake).substr(0, Nsrr(wake).find("</ScoredEvents>")),
         "not well-formed XML: line 5: <ScoredEvents> is not closed before the end of the file"},
        {"bad entity", Nsrr(Stage("Wake&verbar;0", "0", "30")),
         "not well-formed XML: line 8: unknown entity &verbar; (only &lt; &gt; &amp; &apos; "
         "&quot; and character references such as &#65; are read)"},
        {"missing Start",
         Nsrr("<ScoredEvent>\n<EventType>Stages|Stages</EventType>\n"
              "<EventConcept>Wake|0</EventConcept>\n<Duration>30</Duration>\n</ScoredEvent>\n"),
         "line 6: the stage event has no Start"},
        {"Start not a number", Nsrr(Stage("Wake|0", "0,5", "30")),
         "line 9: the stage event has Start \"0,5\", which is not a number of seconds"},
        {"negative Duration", Nsrr(wake + Stage("Stage 2 sleep|2", "30", "-30")),
         "line 16: the stage event has Duration \"-30\", which is not a number of seconds from 0 "
         "on"},
        {"overlapping spans",
         Nsrr(Stage("Wake|0", "0", "60") + Stage("Stage 2 sleep|2", "30", "30")),
         "stages overlap: \"Wake|0\" at 0 s (60 s long) and \"Stage 2 sleep|2\" at 30 s"},
        {"another root", "<?xml version=\"1.0\"?>\n<Annotations/>\n",
         "an XML file whose root element <Annotations> is neither an NSRR PSGAnnotation nor a "
         "Compumedics CMPStudyConfig"},
        {"Compumedics epoch of 0 s", Compumedics("0", {"0"}),
         "line 3: EpochLength \"0\" is not a positive number of seconds"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        THypnogram h;
        std::string error;
        EXPECT_FALSE(ParseHypnogramText(row.Text, 30, h, error));
        EXPECT_EQ(error, row.Message);
    }
}

// Checks that there is a message, not how it is worded.
TEST(HypnogramTest, MissingFileIsAnError) {
    THypnogram h;
    std::string error;
    EXPECT_FALSE(ReadHypnogram("/nonexistent/hypnogram.txt", 30, h, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
