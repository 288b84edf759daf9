// kestrel-tool info, run as a program: exit codes, the JSON form and the text form.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"

#include <string>

#include <gtest/gtest.h>

using namespace kestrel::testing;

namespace {

// Runs "kestrel-tool info ARGUMENTS".
TProgramRun RunTool(const std::string& arguments) {
    // The arguments go to the shell as they stand, so callers put each file name through
    // ShellQuote themselves; the options and the empty string need no quoting.
    return RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " info " + arguments);
}

} // namespace

// Exit code 0 stands for files that pass, 1 for an invalid file or an unknown option, 2 for a file
// that cannot be opened or is not given.
TEST(CmdInfoTest, ExitCodesAndJson) {
    TTempDir dir;
    const std::string good = dir.File("good.edf");
    auto spec = MakeEdfSpec({MakeSignal("EEG Fpz-Cz", 100), MakeSignal("Resp", 1)});
    // With records of one second the samples per record equal the rate in Hz: 100 samples / 1 s
    // gives the sampling_rate_hz of 100 expected below.
    spec.DataRecordDuration = "1";
    WriteBytes(good, BuildEdf(spec, std::vector<TEdfRecordSpec>(3)));
    const std::string bad = dir.File("bad.edf");
    // The same file with one byte more than its header accounts for, so the size is the only thing
    // wrong and "status" holds a single entry.
    WriteBytes(bad, BuildEdf(spec, std::vector<TEdfRecordSpec>(3)) + "x");

    const TProgramRun valid = RunTool("--json " + ShellQuote(good));
    EXPECT_EQ(valid.ExitCode, 0);
    const TJsonValue json = TJsonValue::Parse(valid.Out);
    EXPECT_EQ(json["schema"].String(), "kestrel-info/1");
    const auto& file = json["files"][0];
    EXPECT_EQ(file["kind"].String(), "EDF");
    EXPECT_TRUE(file["valid"].Bool());
    EXPECT_EQ(file["status"].Size(), 0u);
    EXPECT_EQ(file["record_count"].Number(), 3);
    EXPECT_EQ(file["record_duration"].Number(), 1);
    // EDF writes dates as dd.mm.yy: "01.02.03" is day 1, month 2, year 2003, hence 2003-02-01 and
    // not January 2.
    EXPECT_EQ(file["file_header"]["start_date"]["raw"].String(), "01.02.03");
    EXPECT_EQ(file["file_header"]["start_date"]["value"].String(), "2003-02-01");
    EXPECT_EQ(file["start_datetime"].String(), "2003-02-01T04:05:06");
    ASSERT_EQ(file["signals"].Size(), 2u);
    const auto& signal = file["signals"][0];
    // "raw" keeps the padding of the 16-character label field (10 characters and 6 spaces);
    // "value" is the trimmed text.
    EXPECT_EQ(signal["label"]["raw"].String(), "EEG Fpz-Cz      ");
    EXPECT_EQ(signal["label"]["value"].String(), "EEG Fpz-Cz");
    EXPECT_EQ(signal["sampling_rate_hz"].Number(), 100);
    EXPECT_TRUE(signal["scaling_valid"].Bool());
    EXPECT_FALSE(signal["is_annotation_signal"].Bool());

    // One invalid file is enough for exit code 1, yet the JSON still reports both files, in the
    // order given.
    const TProgramRun strict = RunTool("--json " + ShellQuote(good) + " " + ShellQuote(bad));
    EXPECT_EQ(strict.ExitCode, 1);
    const TJsonValue both = TJsonValue::Parse(strict.Out);
    const auto& second = both["files"][1];
    EXPECT_FALSE(second["valid"].Bool());
    ASSERT_EQ(second["status"].Size(), 1u);
    EXPECT_EQ(second["status"][0].String(), "sizeMismatch");

    EXPECT_EQ(RunTool("--lenient " + ShellQuote(bad)).ExitCode, 0);
    // A readable file beside the missing one does not soften the result.
    EXPECT_EQ(RunTool(ShellQuote(good) + " " + ShellQuote(dir.File("missing.edf"))).ExitCode, 2);
    // Even when the only file cannot be opened the output is parseable JSON, with an entry for
    // that file.
    const TProgramRun missing = RunTool("--json " + ShellQuote(dir.File("missing.edf")));
    EXPECT_EQ(missing.ExitCode, 2);
    EXPECT_FALSE(TJsonValue::Parse(missing.Out)["files"][0]["opened"].Bool());
    EXPECT_EQ(RunTool("").ExitCode, 2); // no file
    EXPECT_EQ(RunTool("--bogus " + ShellQuote(good)).ExitCode, 1);
    const TProgramRun help = RunTool("--help");
    EXPECT_EQ(help.ExitCode, 0);
    EXPECT_NE(help.Out.find("kestrel-info/1"), std::string::npos);
}

TEST(CmdInfoTest, TextFormAndEdfPlus) {
    TTempDir dir;
    const std::string plus = dir.File("plus.edf");
    TEdfRecordSpec record;
    // The time-keeping annotation of an EDF+ record, onset 0, for signal index 1. The length 5 is
    // given because the text ends in a zero byte, which a plain C string would drop.
    record.RawBytes[1] = std::string("+0\x14\x14\0", 5);
    WriteBytes(plus, BuildEdf(MakeEdfPlusSpec({MakeSignal("EEG", 10), MakeAnnotationSignal(30)}),
                              {record}));
    const TProgramRun text = RunTool(ShellQuote(plus));
    EXPECT_EQ(text.ExitCode, 0);
    EXPECT_NE(text.Out.find("Type:             EDF+ (continuous)"), std::string::npos) << text.Out;
    EXPECT_NE(text.Out.find("Annotation signal  yes"), std::string::npos);
    const auto json = TJsonValue::Parse(RunTool("--json " + ShellQuote(plus)).Out);
    EXPECT_EQ(json["files"][0]["kind"].String(), "EDF+");
    EXPECT_TRUE(json["files"][0]["signals"][1]["is_annotation_signal"].Bool());
}

// Each signal with its number as kestrel's SignalNr counts and its signal definition, per file
// in the order given; the JSON keeps "index" (from 0) and adds "signal_nr" (from 1).
TEST(CmdInfoTest, SignalsAreNumberedAsKestrelAndSignalDefinitionsCount) {
    TTempDir dir;
    const std::string first = dir.File("a.edf");
    const std::string second = dir.File("b.edf");
    WriteBytes(first, BuildEdf(MakeEdfSpec({MakeSignal("EEG Fpz-Cz"), MakeSignal("EEG Pz-Oz")})));
    WriteBytes(second, BuildEdf(MakeEdfSpec({MakeSignal("EOG")})));
    const TProgramRun text = RunTool(ShellQuote(first) + " " + ShellQuote(second));
    // Signal numbers start at 1 again in each file, while --def counts files and signals from 0:
    // the only signal of the second file is Signal 1 and 1:(0). The closing newline in each text
    // also checks that the label is printed without its padding.
    for (const char* line :
         {"  Signal 1 (--def 0:(0)): EEG Fpz-Cz\n", "  Signal 2 (--def 0:(1)): EEG Pz-Oz\n",
          "  Signal 1 (--def 1:(0)): EOG\n"})
        EXPECT_NE(text.Out.find(line), std::string::npos) << line << text.Out;
    const auto json = TJsonValue::Parse(RunTool("--json " + ShellQuote(first)).Out);
    const auto& signal = json["files"][0]["signals"][1];
    EXPECT_EQ(signal["index"].Number(), 1);
    EXPECT_EQ(signal["signal_nr"].Number(), 2);
    EXPECT_EQ(signal["label"]["value"].String(), "EEG Pz-Oz");
}
