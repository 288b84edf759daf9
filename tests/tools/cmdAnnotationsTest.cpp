// kestrel-tool annotations (and the EDF+ part of kestrel-tool info), run as a program.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;

namespace {

// Runs "kestrel-tool ARGUMENTS".
TProgramRun RunTool(const std::string& arguments) {
    // Runs kestrel-tool as a separate process on EDF files built in a temporary directory or taken
    // from the corpus, and checks its exit codes, its JSON and parts of its plain text. Fixture
    // builds the discontinuous recording for the listing test, while the others write or look up
    // their own input. RunTool puts its arguments into the command line as they are, so callers
    // must quote paths with ShellQuote.
    return RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " " + arguments);
}

// Gives the zero byte that ends an annotation list; within a literal it would cut the string short
// on conversion.
std::string Nul() {
    return std::string(1, '\0');
}

// EDF+D: records at 0, 1 and 5 s (a gap of 3 s before record 2), record 1 with two
// annotations, record 2 with a TAL that has no closing byte 20.
std::string Fixture() {
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(40)});
    spec.Reserved = "EDF+D";
    std::vector<TEdfRecordSpec> records(3);
    records[0].RawBytes[1] = "+0\x14\x14" + Nul();
    // Three lists: the record's own onset, then "Spindle" at 1.5 s with byte 0x15 before its
    // duration of 2 s, then a text at 1.75 s without duration. The literal is split after \x15
    // because a hex escape takes in every hex digit that follows, and would swallow the 2.
    records[1].RawBytes[1] = "+1\x14\x14" + Nul() + "+1.5\x15" + "2\x14Spindle\x14" + Nul() +
                             "+1.75\x14\xc3\xa9t\xc3\xa9\x14" + Nul();
    // Split for the same reason: the b of "broken" is a hex digit.
    records[2].RawBytes[1] = "+5\x14\x14" + Nul() + "+5.5\x14" + "broken" + Nul();
    return BuildEdf(spec, records);
}

} // namespace

TEST(CmdAnnotationsTest, ListsOnsetsGapsAnnotationsAndTalErrors) {
    TTempDir dir;
    const std::string path = dir.File("d.edf");
    WriteBytes(path, Fixture());
    const TProgramRun run = RunTool("annotations " + ShellQuote(path) + " --json");
    // Ends the test before output of a failed run is parsed as JSON.
    ASSERT_EQ(run.ExitCode, 0) << run.Out;
    const TJsonValue json = TJsonValue::Parse(run.Out);
    EXPECT_EQ(json["schema"].String(), "kestrel-annotations/1");
    EXPECT_EQ(json["kind"].String(), "EDF+D");
    EXPECT_EQ(json["record_count"].Number(), 3);
    ASSERT_EQ(json["record_onsets"].Size(), 3u);
    EXPECT_EQ(json["record_onsets"][2].Number(), 5);
    ASSERT_EQ(json["gaps"].Size(), 1u);
    // Record 1 covers 1 to 2 s and record 2 starts at 5 s, so the gap runs from 2 and lasts 3 s.
    // Records 0 and 1 adjoin and give none.
    EXPECT_EQ(json["gaps"][0]["before_record"].Number(), 2);
    EXPECT_EQ(json["gaps"][0]["from"].Number(), 2);
    EXPECT_EQ(json["gaps"][0]["gap_s"].Number(), 3);
    const auto& a = json["annotations"];
    // The lists that only carry a record's onset are not counted, nor is the broken one.
    ASSERT_EQ(a.Size(), 2u);
    EXPECT_EQ(a[0]["text"].String(), "Spindle");
    EXPECT_EQ(a[0]["onset"].Number(), 1.5);
    EXPECT_EQ(a[0]["duration"].Number(), 2);
    EXPECT_EQ(a[0]["record"].Number(), 1);
    // The annotation signal is the second signal of the file, yet its ordinal is 0: this is not
    // the index among all signals.
    EXPECT_EQ(a[0]["signal_ordinal"].Number(), 0);
    EXPECT_EQ(a[1]["text"].String(), "\xc3\xa9t\xc3\xa9");
    // How many errors the broken list causes is left open; the first must name its record.
    ASSERT_GE(json["tal_errors"].Size(), 1u);
    EXPECT_EQ(json["tal_errors"][0]["record"].Number(), 2);
    EXPECT_EQ(json["tal_errors"][0]["kind_name"].String(), "Malformed");

    const TProgramRun text = RunTool("annotations " + ShellQuote(path));
    EXPECT_EQ(text.ExitCode, 0);
    EXPECT_NE(text.Out.find("EDF+D"), std::string::npos);
    EXPECT_NE(text.Out.find("before record 2: 2 .. 5 s (3 s)"), std::string::npos);
    EXPECT_NE(text.Out.find("\"Spindle\""), std::string::npos);
}

TEST(CmdAnnotationsTest, ExitCodes) {
    TTempDir dir;
    const std::string plain = dir.File("plain.edf");
    // A readable file without EDF+ annotations, for the last row below.
    WriteBytes(plain, BuildEdf(MakeEdfSpec({MakeSignal("EEG", 2)}), {TEdfRecordSpec{}}));
    struct TRow {
        const char* Name;
        std::string Arguments;
        int ExitCode;
    };
    // Code 2 is for a file not given or not found, 1 for an unknown option or a file of the wrong
    // kind. The file x.edf need not exist: the option is refused with 1, where a missing file
    // would give 2.
    const TRow rows[] = {
        {"help", "annotations --help", 0},
        {"no file", "annotations", 2},
        {"unknown option", "annotations x.edf --frobnicate", 1},
        {"missing file", "annotations " + ShellQuote(dir.File("missing.edf")), 2},
        {"plain EDF", "annotations " + ShellQuote(plain), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(RunTool(row.Arguments).ExitCode, row.ExitCode);
    }
}

TEST(CmdAnnotationsTest, InfoReportsTheEdfPlusTimes) {
    TTempDir dir;
    const std::string path = dir.File("d.edf");
    auto spec = MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(40)});
    spec.Reserved = "EDF+D";
    std::vector<TEdfRecordSpec> records(2);
    records[0].RawBytes[1] = "+0.25\x14\x14" + Nul();
    records[1].RawBytes[1] = "+3.25\x14\x14" + Nul();
    WriteBytes(path, BuildEdf(spec, records));
    const TProgramRun run = RunTool("info --json " + ShellQuote(path));
    ASSERT_EQ(run.ExitCode, 0) << run.Out;
    const TJsonValue file = TJsonValue::Parse(run.Out)["files"][0];
    EXPECT_EQ(file["edfplus_kind"].String(), "EDF+D");
    EXPECT_EQ(file["first_record_onset"].Number(), 0.25);
    // Header start 01.02.03 04.05.06 (builder default).
    EXPECT_EQ(file["start_timestamp"].String(), "2003-02-01T04:05:06.25");
    // The last record starts at 3.25 s and lasts 1 s, so the end is 4.25 s after 04:05:06. The gap
    // counts: two adjoining records would end at 08.25.
    EXPECT_EQ(file["end_timestamp"].String(), "2003-02-01T04:05:10.25");

    // A first record whose onset lies outside the first second is reported.
    records[0].RawBytes[1] = "+1.5\x14\x14" + Nul();
    // The second record keeps its onset of 3.25 s, still later than 1.5 s, so the first onset is
    // the only thing to report.
    WriteBytes(path, BuildEdf(spec, records));
    const TJsonValue late = TJsonValue::Parse(RunTool("info --json " + ShellQuote(path)).Out);
    const auto& status = late["files"][0]["status"];
    ASSERT_EQ(status.Size(), 1u);
    EXPECT_EQ(status[0].String(), "firstOnsetOutOfRange");
}

TEST(CmdAnnotationsTest, CorpusFilesListTheExpectedAnnotations) {
    for (const char* name :
         {"edfReader__edfPlusD.edf", "edfReader__edfAnnonC.edf", "pyedflib__test_utf8.edf",
          "kestrel__nk_contiguous_edfplusd.edf", "edfio__SC4001EC-Hypnogram.edf"}) {
        SCOPED_TRACE(name);
        const std::string path = CorpusFile(name);
        const std::string expectedPath = CorpusExpectedFile(name);
        // GTEST_SKIP returns from the whole test, so the names after a file that is not available
        // are not checked either.
        if (path.empty() || expectedPath.empty())
            GTEST_SKIP() << "corpus file " << name << " is not available";
        const TJsonValue expected = TJsonValue::ParseFile(expectedPath)["edfplus"];
        const TProgramRun run = RunTool("annotations --json " + ShellQuote(path));
        ASSERT_EQ(run.ExitCode, 0);
        const TJsonValue json = TJsonValue::Parse(run.Out);
        const auto& mine = json["annotations"];
        const auto& theirs = expected["annotations"];
        // Equal sizes are required before the loop indexes both lists by the same i.
        ASSERT_EQ(mine.Size(), theirs.Size());
        // Both in file order.
        for (std::size_t i = 0; i < mine.Size(); ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(mine[i]["text"].String(), theirs[i]["text"].String());
            // Times are compared as doubles read back from decimal text, hence a tolerance of 1e-9
            // s instead of equality.
            EXPECT_NEAR(mine[i]["onset"].Number(), theirs[i]["onset"].Number(), 1e-9);
            EXPECT_NEAR(mine[i]["duration"].Number(), theirs[i]["duration"].Number(), 1e-9);
            EXPECT_EQ(mine[i]["record"].Number(), theirs[i]["record"].Number());
            EXPECT_EQ(mine[i]["signal_ordinal"].Number(), theirs[i]["signal_ordinal"].Number());
        }
        // Only the number of errors is compared, not their records or kinds.
        EXPECT_EQ(json["tal_errors"].Size(), expected["tal_errors"].Size());
        // The expected file keeps its gaps under record_onsets, while the tool's JSON has them at
        // the top level.
        const auto& gaps = expected["record_onsets"]["gaps"];
        ASSERT_EQ(json["gaps"].Size(), gaps.Size());
        for (std::size_t i = 0; i < gaps.Size(); ++i) {
            EXPECT_EQ(json["gaps"][i]["before_record"].Number(), gaps[i]["before_record"].Number());
            EXPECT_NEAR(json["gaps"][i]["gap_s"].Number(), gaps[i]["gap_s"].Number(), 1e-9);
        }
    }
}
