// The hypnogram unit of kestrel-tool: the stage-label table, the text forms, EDF+ annotation
// files and the alignment with the seconds of a results file.

#include "tools/kestrel-tool/Hypnogram.h"

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

constexpr auto W = TSleepStage::W;
constexpr auto N1 = TSleepStage::N1;
constexpr auto N2 = TSleepStage::N2;
constexpr auto N3 = TSleepStage::N3;
constexpr auto R = TSleepStage::R;
constexpr auto U = TSleepStage::Unscored;

// 2023-03-15 22:30:00 in days since 1899-12-30.
constexpr double ResultsStart = 45000.9375;

// Joins the names with single blanks and none at either end, so the expected texts in the tables
// must be spaced in exactly the same way.
std::string Names(const std::vector<TSleepStage>& stages) {
    std::string text;
    for (const auto stage : stages)
        text += std::string(text.empty() ? "" : " ") + std::string(SleepStageName(stage));
    return text;
}

// Uses EXPECT_TRUE because the fatal ASSERT macros need a function returning void. After a failure
// the caller therefore goes on with whatever the hypnogram then holds.
THypnogram Parse(const std::string& text, double epoch = 30) {
    THypnogram hypnogram;
    std::string error;
    EXPECT_TRUE(ParseHypnogramText(text, epoch, hypnogram, error)) << error;
    return hypnogram;
}

TEST(HypnogramTest, LabelTableCoversTheRKAndAASMForms) {
    // An empty optional and U are different answers: U is a recognised label that says the time is
    // unscored, nullopt a text that is no stage label at all. Stages 3 and 4 both map to N3. The
    // rows also vary case, outer blanks and underscores.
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
        {"0", W},
        {"5", R},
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
        // Adds the label to any failure message; the source line alone is the same for every row.
        SCOPED_TRACE(row.Label);
        EXPECT_EQ(StageOfLabel(row.Label), row.Stage);
    }
}

TEST(HypnogramTest, OneStagePerLineUsesTheEpochLength) {
    // Mixes a comment line, a CRLF ending and a trailing empty line, none of which may take up an
    // epoch. With 20 s epochs the third stage starts at 2 x 20 = 40 s.
    const THypnogram h = Parse("# scored by hand\nW\nN1\r\nSleep stage 2\n\n", 20);
    ASSERT_EQ(h.Spans.size(), 3u);
    EXPECT_EQ(h.Reference, THypnogram::TReference::Results);
    EXPECT_DOUBLE_EQ(h.Spans[2].Onset, 40);
    EXPECT_DOUBLE_EQ(h.Spans[2].Duration, 20);
    EXPECT_EQ(Names(AlignHypnogram(h, ResultsStart, 65)).substr(0, 8), "W W W W ");
    const auto stages = AlignHypnogram(h, ResultsStart, 65);
    // The indices are the seconds on either side of the epoch borders: 0 to 19 are W, 20 to 39 N1,
    // 40 to 59 N2, and 60 is the first second with no stage.
    EXPECT_EQ(stages[19], W);
    EXPECT_EQ(stages[20], N1);
    EXPECT_EQ(stages[59], N2);
    EXPECT_EQ(stages[60], U); // after the hypnogram
}

TEST(HypnogramTest, EmptyLineInsideOneStagePerLineIsAnError) {
    THypnogram h;
    std::string error;
    // In this form a line's position is its time. Skipping the empty line would move N2 from 60 s
    // to 30 s, so it has to be refused, unlike empty lines at the end.
    EXPECT_FALSE(ParseHypnogramText("W\n\nN2\n", 30, h, error));
    EXPECT_NE(error.find("line 2"), std::string::npos) << error;
}

TEST(HypnogramTest, UnknownLabelsAreCountedAndNamed) {
    const THypnogram h = Parse("W\nApnea\nN2\nApnea\nSpindle\n");
    // Counts differ by design: two distinct labels here, but three occurrences in the warning,
    // since Apnea appears twice and Spindle once.
    ASSERT_EQ(h.UnknownLabels.size(), 2u);
    EXPECT_EQ(h.UnknownLabels[0], (std::pair<std::string, int>{"Apnea", 2}));
    ASSERT_EQ(h.Warnings.size(), 1u);
    EXPECT_NE(h.Warnings[0].find("3 labels"), std::string::npos) << h.Warnings[0];
    EXPECT_NE(h.Warnings[0].find("\"Spindle\" x 1"), std::string::npos) << h.Warnings[0];
    // Their epochs are unscored; the known ones keep their place.
    const auto stages = AlignHypnogram(h, ResultsStart, 150);
    // Second 45 lies in the epoch from 30 to 60 s, labelled Apnea, and second 75 in the one from
    // 60 to 90 s.
    EXPECT_EQ(stages[45], U);
    EXPECT_EQ(stages[75], N2);
}

// A table of hypnograms against a results file starting at 22:30:00, each row the stages of
// results seconds 0..5 (stage at each second's midpoint).
TEST(HypnogramTest, AlignmentByClockTime) {
    // A stage covers its onset but not its end. In "starts 1.5 s later" R runs from 1.5 to 4.5 s,
    // so the midpoint 1.5 is in and 4.5 is out, giving seconds 1 to 3. Onsets written as plain
    // numbers count from the start of the results, and may be negative. A clock time alone is
    // placed near that start, whereas a full date is taken literally, so the row a day early
    // leaves everything unscored.
    const struct {
        const char* Name;
        const char* Text;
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
    // The clock falls back to 00:00:00 between the rows, yet the second stage must follow the
    // first directly instead of landing a day earlier.
    const THypnogram h = Parse("onset\tduration\tstage\n23:59:58\t2\tW\n00:00:00\t2\tN2\n");
    EXPECT_EQ(Names(AlignHypnogram(h, start, 5)), "W W N2 N2 ?");
    // A results file that starts after midnight, the hypnogram a little before.
    const double after = 45001 + 1.0 / 86400;
    // The results start at 00:00:01, so only the last second of N2 (00:00:00 to 00:00:02) remains.
    // W must be placed 3 s before the start, not almost a day after it.
    EXPECT_EQ(Names(AlignHypnogram(h, after, 3)), "N2 ? ?");
}

TEST(HypnogramTest, OutOfOrderStagesAreNamedInAWarning) {
    // The order alone is no error: Parse expects success, and the two stages only touch at 30 s.
    const THypnogram h = Parse("onset\tduration\tstage\n30\t30\tN2\n0\t30\tW\n");
    ASSERT_EQ(h.Warnings.size(), 1u);
    EXPECT_NE(h.Warnings[0].find("not in the order"), std::string::npos);
}

TEST(HypnogramTest, BadTablesGetClearMessages) {
    const struct {
        const char* Name;
        const char* Text;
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
    // In double arithmetic 0.1 + 0.2 is slightly more than 0.3, so an exact comparison of end and
    // next onset would report an overlap here.
    const THypnogram h = Parse("onset\tduration\tstage\n0\t0.1\tW\n0.1\t0.2\tN1\n0.3\t30\tN2\n");
    EXPECT_EQ(h.Spans.size(), 3u);
}

// An EDF+ annotation file whose header start is 2 seconds before the results file and whose
// first record starts 0.25 s after it (a sub-second start): W from 0.25 s for 3 s, R for 2 s.
TEST(HypnogramTest, EdfPlusAnnotationFileAlignsByItsStartTime) {
    using namespace kestrel::testing;
    TTempDir dir;
    const std::string file = dir.File("hypnogram.edf");
    // 60 samples give 120 bytes for the annotations. The four TALs below take 8 + 23 + 23 + 15 =
    // 69 bytes, so the default of 30 samples would cut them off at 60.
    auto spec = MakeEdfPlusSpec({MakeAnnotationSignal(60)});
    spec.StartDate = "15.03.23";
    spec.StartTime = "22.29.58";
    spec.DataRecordDuration = "10";
    TEdfRecordSpec record;
    record.Samples.resize(1);
    // TALs: onset, 0x15 and duration when there is one, 0x14, text, 0x14, 0.
    auto tal = [](const std::string& onset, const std::string& duration, const std::string& text) {
        // The closing NUL is added as a counted string, because appending the literal "\0" would
        // add nothing.
        return onset + (duration.empty() ? "" : "\x15" + duration) + "\x14" + text + "\x14" +
               std::string(1, '\0');
    };
    // The first TAL, with an empty text, is the time-keeping one that EDF+ expects at the start of
    // a record.
    record.RawBytes[0] = tal("+0.25", "", "") + tal("+0.25", "3", "Sleep stage W") +
                         tal("+3.25", "2", "Sleep stage R") + tal("+5.25", "", "Arousal");
    WriteBytes(file, BuildEdf(spec, {record}));
    THypnogram h;
    std::string error;
    ASSERT_TRUE(ReadHypnogram(file, 30, h, error)) << error;
    EXPECT_EQ(h.Reference, THypnogram::TReference::StartDateTime);
    // Relative to the results, W runs from -2 + 0.25 = -1.75 s to 1.25 s and R on to 3.25 s. The
    // midpoint 0.5 is therefore W, 1.5 and 2.5 are R, and 3.5 is past the end.
    EXPECT_EQ(Names(AlignHypnogram(h, ResultsStart, 5)), "W R R ? ?");
    // The annotation without duration that is no stage is named, the time-keeping one is not.
    ASSERT_EQ(h.UnknownLabels.size(), 1u);
    EXPECT_EQ(h.UnknownLabels[0].first, "Arousal");
}

TEST(HypnogramTest, MissingFileIsAnError) {
    THypnogram h;
    std::string error;
    // A missing file has to be told apart from a hypnogram without stages, so both the result and
    // the message are checked.
    EXPECT_FALSE(ReadHypnogram("/nonexistent/hypnogram.txt", 30, h, error));
    EXPECT_FALSE(error.empty());
}

} // namespace
