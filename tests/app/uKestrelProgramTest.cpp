// kestrel, the program, in batch mode: exit codes, messages on stderr, the log file.

#include "app/uCommandLine.h"
#include "app/uKestrelBatch.h"
#include "tests/analysis/uAnalysisFixtures.h"
#include "tests/common/LocaleEnv.h"
#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using kestrel::testing::ReadBytes;
using kestrel::testing::TProgramRun;
using kestrel::testing::TTempDir;

namespace {

// Runs the kestrel program with args.
TProgramRun RunKestrel(const std::vector<std::string>& args) {
    return kestrel::testing::RunProgramWithArgs(KESTREL_PROGRAM, args);
}

// Writes two signals at 256 Hz, one record per second, to "in.edf" in dir. The name is fixed, so a
// second call for the same folder replaces the first recording.
std::string Recording(const TTempDir& dir, int seconds = 300) {
    const std::string name = dir.File("in.edf");
    // The generator ignores its first argument and uses the sample index i alone, so the content
    // is the same from run to run and results can be compared byte for byte.
    kestrel::testing::WriteRecording(name, 256, seconds, 2, [](int, std::int64_t i) {
        return kestrel::testing::SleepLikeSample(256, i);
    });
    return name;
}

// The tests change parameters by index: 0 input, 1 signal, 2 results file, 3 F0, 4 B, 5 Fc, 6
// rate, then the switches /LP (7), /HP (8) and /Batch (9). A new entry in the middle would shift
// the indices that they use.
std::vector<std::string> Args(const TTempDir& dir, const std::string& input,
                              std::vector<std::string> extra = {}) {
    std::vector<std::string> args{input,     "1",      dir.File("out.edf"), "1",     "1.5", "1.8",
                                  "0.01666", "/LP:70", "/HP:0.5",           "/Batch"};
    // Extra arguments go to the end, which leaves the indices of the standard ones as they are.
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

} // namespace

// An ordinary run from start to end: results in out.edf, progress on stderr, the name of the
// results file on stdout.
TEST(KestrelProgramTest, BatchRunWritesTheResults) {
    TTempDir dir;
    const auto result = RunKestrel(Args(dir, Recording(dir)));
    EXPECT_EQ(result.ExitCode, 0) << result.Err;
    EXPECT_EQ(kestrel::testing::ReadResultsSignal(dir.File("out.edf"), 11).size(), 1800u);
    // The log takes failures and notes. A run with nothing to report must not leave an empty one.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.log")));
    // One progress line per pass when stderr is no terminal.
    EXPECT_NE(result.Err.find("] Computing SU and SS...\n"), std::string::npos) << result.Err;
    // Together with the line before, this shows that both passes ran and that each began its
    // progress line with a bracketed prefix.
    EXPECT_NE(result.Err.find("] Computing SSP, SS0 and MC...\n"), std::string::npos);
    EXPECT_NE(result.Out.find(dir.File("out.edf")), std::string::npos);
}

// Values typed with the user's decimal separator, and an f0 file (always "."), run under a "."
// and a "," locale; 1.125, 0.375 and 62.125 are the texts that a "," locale would refuse if the
// program handed them on with ".".
TEST(KestrelProgramTest, AStandardOutputThatCannotBeWrittenFailsTheProgram) {
    // /dev/full is a Linux device that accepts being opened and then fails each write with "No
    // space left on device", so the error shows up when output is written or flushed.
    if (!std::filesystem::exists("/dev/full"))
        GTEST_SKIP() << "no /dev/full here";
    TTempDir dir;
    const std::string input = Recording(dir);
    std::string batch;
    // The command goes through a shell, so each argument is quoted; a temporary folder with a
    // space in its name would otherwise split into two arguments.
    for (const auto& arg : Args(dir, input))
        batch += " " + kestrel::testing::ShellQuote(arg);
    // Three ways to write to standard output: the version, the help text and the closing message
    // of a batch run. The batch run must fail too, even though its analysis has nothing wrong with
    // it.
    for (const std::string& arguments :
         {std::string(" --version"), std::string(" --help"), batch}) {
        SCOPED_TRACE(arguments);
        // The redirection stands inside the braces, where it wins over a redirection of standard
        // output applied to the whole command from outside. Standard error stays free to be
        // captured.
        const TProgramRun run = kestrel::testing::RunAndCapture(
            "{ " + kestrel::testing::ShellQuote(KESTREL_PROGRAM) + arguments + " >/dev/full; }");
        EXPECT_EQ(run.ExitCode, 2);
        EXPECT_NE(run.Err.find("kestrel: cannot write to standard output: No space left on device"),
                  std::string::npos)
            << run.Err;
    }
}

// Runs the same numbers twice, spelt once with "." and once with ",", and expects the same header
// text from both. That shows the values were understood and not cut off at the separator.
TEST(KestrelProgramTest, BatchRunReadsDecimalsOfTheUserLocale) {
    using kestrel::testing::TLocaleEnv;
    // The values are multiples of 1/8 (0.625 is 5/8, 1.125 is 9/8), which a binary floating-point
    // number holds exactly. Their text in the results header therefore cannot differ by rounding.
    const struct {
        const char* Locale;
        const char* B;
        const char* Fc;
        const char* LP;
        const char* HP;
    } rows[] = {
        {kestrel::testing::EnglishLocale, "0.625", "1.125", "/LP:62.125", "/HP:0.125"},
        {kestrel::testing::GermanLocale, "0,625", "1,125", "/LP:62,125", "/HP:0,125"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Locale);
        // GTEST_SKIP returns from the whole test. If the second locale is missing, the row of the
        // first has already been checked by then.
        if (!TLocaleEnv::Installed(row.Locale))
            GTEST_SKIP() << row.Locale << " is not installed (scripts/bootstrap installs it)";
        TTempDir dir;
        const std::string f0 = dir.File("f0.txt");
        kestrel::testing::WriteBytes(f0, "0.375\n");
        // Set before the program is started, because a child process takes over the environment as
        // it is at that moment. The object lives until the end of the row.
        TLocaleEnv locale(row.Locale);
        // The path of the f0 file stands in the place of the F0 value, the fourth parameter.
        const auto result = RunKestrel({Recording(dir), "1", dir.File("out.edf"), f0, row.B, row.Fc,
                                        "0.01666", row.LP, row.HP, "/Batch"});
        EXPECT_EQ(result.ExitCode, 0) << result.Err;
        EXPECT_FALSE(std::filesystem::exists(dir.File("out.log")));
        // The header records Fc, f0 and B as the analysis had them.
        EXPECT_NE(ReadBytes(dir.File("out.edf")).find("/1.125/0.375/0.625Hz."), std::string::npos);
    }
}

// A DISPLAY and WAYLAND_DISPLAY without a server (a stale display over ssh): the histogram is
// drawn off screen with a note, and the run gives the results of a run without a display.
TEST(KestrelProgramTest, DrawingWithAnUnreachableDisplayGoesOffScreen) {
    if (!KESTREL_PROGRAM_HAS_WINDOWS)
        GTEST_SKIP() << "built without the windows";
    TTempDir dir;
    const std::string input = Recording(dir);
    // The reference run: the same parameters without a drawing switch. It has to succeed, or there
    // is nothing to compare the later runs with, hence the ASSERT.
    ASSERT_EQ(RunKestrel(Args(dir, input)).ExitCode, 0);
    const std::string expected = ReadBytes(dir.File("out.edf"));
    std::string display;
    // Returns the variable assignments to put before a command and fills display with the name
    // that the error message has to quote. The text is joined to the program's name without a
    // space below, so it must bring its own.
    const std::string environment = kestrel::testing::UnreachableDisplayEnvironment(dir, display);
    const struct {
        const char* Switch;
        const char* File;
        const char* Start;
    } rows[] = {{"/BMP", "drawn.bmp", "BM"}, {"/PrintPiB", "drawn.pdf", "%PDF-"}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Switch);
        auto args = Args(dir, input, {row.Switch});
        // A results name of its own keeps out.edf as it was. The drawing and the log take their
        // names from it: drawn.edf gives drawn.bmp or drawn.pdf, and drawn.log.
        args[2] = dir.File("drawn.edf");
        std::string command = environment + kestrel::testing::ShellQuote(KESTREL_PROGRAM);
        for (const auto& arg : args)
            command += " " + kestrel::testing::ShellQuote(arg);
        const TProgramRun run = kestrel::testing::RunAndCapture(command);
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_NE(run.Err.find("kestrel: cannot open the display " + display + " ("),
                  std::string::npos)
            << run.Err;
        EXPECT_NE(run.Err.find("; drawing off screen\n"), std::string::npos) << run.Err;
        // The whole file is compared, header included, so neither the drawing switch nor the other
        // file name may leave a trace in the results.
        EXPECT_EQ(ReadBytes(dir.File("drawn.edf")), expected);
        // With a default printer the page is printed instead of written.
        if (std::string(row.File) == "drawn.pdf" &&
            ReadBytes(dir.File("drawn.log")).find("drawn.pdf") == std::string::npos)
            continue;
        // Compares just the signature at the start of the file, two bytes for "BM" and five for
        // "%PDF-". The picture itself may depend on fonts and on the Qt version.
        EXPECT_EQ(ReadBytes(dir.File(row.File)).substr(0, std::string(row.Start).size()),
                  row.Start);
    }
}

// The window program cannot show its window there: it says why and ends with exit code 2.
TEST(KestrelProgramTest, WindowWithAnUnreachableDisplayEndsWithExitCodeTwo) {
    if (!KESTREL_PROGRAM_HAS_WINDOWS)
        GTEST_SKIP() << "built without the windows";
    TTempDir dir;
    std::string display;
    // No arguments at all, so no /Batch either: this starts the window program.
    const TProgramRun run = kestrel::testing::RunAndCapture(
        kestrel::testing::UnreachableDisplayEnvironment(dir, display) +
        kestrel::testing::ShellQuote(KESTREL_PROGRAM));
    EXPECT_EQ(run.ExitCode, 2);
    // Position 0 means that the message is the first thing on stderr, with no output of a library
    // before it.
    EXPECT_EQ(run.Err.find("kestrel: cannot open the display " + display + " ("), 0u) << run.Err;
    // Drawing off screen is the way out for batch runs. A window nobody can see would be of no
    // use, so the program must not fall back to it here.
    EXPECT_EQ(run.Err.find("drawing off screen"), std::string::npos) << run.Err;
}

// The usage text wins over /Batch and goes to stdout with exit code 1, which tells it apart from
// the 2 of a failed run. The test creates no in.edf, so the text must not depend on an input.
TEST(KestrelProgramTest, UsageEndsWithExitCodeOne) {
    TTempDir dir;
    const auto result = RunKestrel({"in.edf", "/?", "/Batch"});
    EXPECT_EQ(result.ExitCode, 1);
    EXPECT_EQ(result.Out, kestrel::app::UsageText() + "\n");
    // The batch side alone, without /Batch, has nothing to run: the usage text.
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(out);
    // Called in this process, with one temporary file as both output and error stream. A stray
    // message on either would end up in the text compared below. The nullptr stands where the
    // cancel test passes its callback.
    EXPECT_EQ(kestrel::app::RunProgram({"in.edf", "1", "out.edf"}, {out, out, false}, nullptr), 1);
    // A stream that was written to has to be repositioned before it is read, and the reading must
    // start at the beginning.
    std::rewind(out);
    char buffer[4096] = {};
    // Reads at most 4095 bytes. A usage text that grows beyond this would be cut off and fail the
    // comparison, and the buffer would have to grow with it.
    const std::size_t n = std::fread(buffer, 1, sizeof buffer - 1, out);
    std::fclose(out);
    EXPECT_EQ(std::string(buffer, n), kestrel::app::UsageText() + "\n");
}

// Two failing runs with one results name. The log is appended to, so after the second run it must
// hold both entries in order.
TEST(KestrelProgramTest, FieldCheckFailuresGoToStderrAndTheLog) {
    TTempDir dir;
    const std::string input = Recording(dir, 60);
    auto args = Args(dir, input);
    args[3] = "x"; // F0
    const auto result = RunKestrel(args);
    EXPECT_EQ(result.ExitCode, 2);
    // The heading "Parameter error:" belongs to the console message alone; the log comparison
    // below does without it.
    EXPECT_NE(result.Err.find("Parameter error:\nInvalid F0 value\n"), std::string::npos)
        << result.Err;
    // Log lines end in CR LF and an empty line closes the entry, while the console uses a plain
    // LF.
    EXPECT_EQ(ReadBytes(dir.File("out.log")), "Invalid F0 value\r\n\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.edf")));

    // A missing input file.
    const auto missing = RunKestrel(Args(dir, dir.File("none.edf")));
    EXPECT_EQ(missing.ExitCode, 2);
    EXPECT_NE(missing.Err.find("No valid EDF inputfile selected"), std::string::npos);
    // The first entry is still there, followed by the second one with two lines: the general
    // message and then the reason given by the system for this path.
    EXPECT_EQ(ReadBytes(dir.File("out.log")),
              "Invalid F0 value\r\n\r\nNo valid EDF inputfile selected\r\nCannot open input " +
                  dir.File("none.edf") + ": No such file or directory\r\n\r\n");
}

// A switch with an unusable value must stop the run. Going on with a default would give results
// that look right but were not asked for.
TEST(KestrelProgramTest, ARejectedSwitchValueFailsTheRun) {
    TTempDir dir;
    const auto result = RunKestrel(Args(dir, Recording(dir, 60), {"/Undersample=x"}));
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Err.find("Invalid undersample factor\n"), std::string::npos) << result.Err;
    EXPECT_EQ(ReadBytes(dir.File("out.log")), "Invalid undersample factor\r\n\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.edf")));
}

// Here the value is a proper number but has the wrong sign: 3 where a value below 0 is required.
// It must be refused as firmly as a text that is no number.
TEST(KestrelProgramTest, RefusedThresholdEndsTheProgram) {
    TTempDir dir;
    const auto result = RunKestrel(Args(dir, Recording(dir, 60), {"/XPiBMinus=3"}));
    EXPECT_EQ(result.ExitCode, 2);
    EXPECT_NE(result.Err.find("XPiBminus should be < 0"), std::string::npos) << result.Err;
    EXPECT_EQ(ReadBytes(dir.File("out.log")), "XPiBminus should be < 0\r\n\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.edf")));
}

// The program does not create missing folders. The log would lie in the same missing folder, so
// the message on stderr is what the user has to go by.
TEST(KestrelProgramTest, UnwritableResultsFolder) {
    TTempDir dir;
    auto args = Args(dir, Recording(dir, 60));
    args[2] = dir.File("no/such/folder/out.edf");
    const auto result = RunKestrel(args);
    EXPECT_EQ(result.ExitCode, 2);
    // The message names the path as the user gave it, not that of a temporary file.
    EXPECT_NE(result.Err.find("Cannot write " + args[2] + ": No such file or directory"),
              std::string::npos)
        << result.Err;
}

TEST(KestrelProgramTest, CancelStopsTheRunAndWritesNoResults) {
    TTempDir dir;
    // At 4000 seconds the recording is much longer than in the other tests, which leaves the run
    // enough work to ask the callback several times.
    const auto args = Args(dir, Recording(dir, 4000));
    std::FILE* err = std::tmpfile();
    std::FILE* out = std::tmpfile();
    ASSERT_TRUE(err && out);
    int asked = 0;
    // The callback answers false to the first three questions and true from the fourth on (++asked
    // gives 4 > 3), so the cancel arrives after the run has begun to ask and not before it starts.
    const int code = kestrel::app::RunProgram(args, {out, err, false}, [&] { return ++asked > 3; });
    std::fclose(err);
    std::fclose(out);
    // A cancelled run counts as failed, so that a script does not take the missing results for a
    // success.
    EXPECT_EQ(code, 2);
    EXPECT_EQ(ReadBytes(dir.File("out.log")), "Canceled by user\r\n\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.edf")));
}

namespace {

// The recording with its two signals' prefiltering field set as a recorder writes it.
std::string RecordingWithPrefiltering(const TTempDir& dir) {
    const std::string name = Recording(dir);
    std::string bytes = ReadBytes(name);
    // EDF stores a header field for all signals in a row before the next field begins, so the
    // patch needs the number of signals (2) as well as the signal's index, counted from 0.
    for (int signal = 0; signal < 2; ++signal)
        kestrel::testing::PatchSignalField(
            bytes, 2, signal, kestrel::testing::edf_field::Prefiltering, "HP:0.5Hz LP:100Hz");
    kestrel::testing::WriteBytes(name, bytes);
    return name;
}

// An EDF+C file of a 2 Hz signal "EEG" and an annotation signal, two records.
std::string PlusRecording(const TTempDir& dir) {
    using namespace kestrel::testing;
    std::vector<TEdfRecordSpec> records(2);
    // The key 1 is the index of the annotation signal. Its bytes say when the record starts: four
    // characters ("+0" and two 0x14) and a NUL, which is added separately because it ends a C
    // string.
    records[0].RawBytes[1] = std::string("+0\x14\x14", 4) + '\0';
    records[1].RawBytes[1] = std::string("+1\x14\x14", 4) + '\0';
    const std::string name = dir.File("plus.edf");
    WriteBytes(
        name, BuildEdf(MakeEdfPlusSpec({MakeSignal("EEG", 2), MakeAnnotationSignal(20)}), records));
    return name;
}

// A hypnogram as sleep scorers write it: an EDF+C file of one record of duration 0 that holds
// only an annotation signal with the stages.
std::string HypnogramFile(const TTempDir& dir) {
    using namespace kestrel::testing;
    // The annotation signal is the one signal of the file, so its bytes go under index 0 below.
    TEdfFileSpec spec = MakeEdfPlusSpec({MakeAnnotationSignal(60)});
    spec.DataRecordDuration = "0";
    std::vector<TEdfRecordSpec> records(1);
    // The time-keeping TAL and one stage; the literal's final NUL ends the second TAL.
    static constexpr char tals[] = "+0\x14\x14\0+0\x15"
                                   "30\x14Sleep stage W\x14";
    // The length is given because the text contains a NUL after its fifth byte. The first TAL
    // takes 5 bytes and the second 21, 26 in all. The literal is split before "30" since \x15
    // would otherwise swallow these digits as part of the hexadecimal number.
    records[0].RawBytes[0] = std::string(tals, sizeof tals);
    const std::string name = dir.File("hypnogram.edf");
    WriteBytes(name, BuildEdf(spec, records));
    return name;
}

// Recording has a default argument, which is not part of a function's type. This wrapper takes the
// folder alone, as the std::function in withArgs calls it.
std::string PlainRecording(const TTempDir& dir) {
    return Recording(dir);
}

// One signal at 64 Hz, so that the standard /LP:70 lies above the sampling frequency.
std::string RecordingAt64Hz(const TTempDir& dir) {
    const std::string name = dir.File("slow.edf");
    kestrel::testing::WriteRecording(name, 64, 120, 1, [](int, std::int64_t i) {
        return kestrel::testing::SleepLikeSample(64, i);
    });
    return name;
}

} // namespace

// SignalNr as a label: the run is the run of the signal's number.
TEST(KestrelProgramTest, SignalIsChosenByItsLabel) {
    TTempDir dir;
    const std::string input = Recording(dir);
    auto args = Args(dir, input);
    args[1] = "2";
    ASSERT_EQ(RunKestrel(args).ExitCode, 0);
    const std::string byNumber = ReadBytes(dir.File("out.edf"));
    // Upper and lower case and spaces around the label do not count: the three spellings must give
    // the same bytes as the number 2.
    for (const char* label : {"EEG 2", "eeg 2", "  EEG 2 "}) {
        SCOPED_TRACE(label);
        args[1] = label;
        const auto run = RunKestrel(args);
        EXPECT_EQ(run.ExitCode, 0) << run.Err;
        EXPECT_EQ(ReadBytes(dir.File("out.edf")), byNumber);
    }
}

// Each refusal: its first line as it always was, the detail on the next, on stderr and in the
// log, and no pass started.
TEST(KestrelProgramTest, RefusalsNameTheParameterItsValueAndTheValidChoices) {
    using kestrel::testing::TLocaleEnv;
    // One refusal. Arguments and Lines are functions of the folder because the paths in them are
    // not known before the row runs; Arguments also writes the input file. A null Locale leaves
    // the environment alone.
    struct TRow {
        const char* Name;
        std::function<std::vector<std::string>(const TTempDir&)> Arguments;
        std::function<std::vector<std::string>(const TTempDir&)> Lines;
        const char* Locale = nullptr;
    };
    // Makes the Arguments function of a row: writes the input, replaces parameters by index, then
    // removes those marked "<drop>". Replacing comes first, so the indices refer to the full list:
    // {7, "<drop>"} takes out /LP:70.
    auto withArgs = [](const std::function<std::string(const TTempDir&)>& input,
                       const std::vector<std::pair<std::size_t, std::string>>& changes,
                       const std::vector<std::string>& extra = {}) {
        // Captures by value: the returned function is called long after the parameters of
        // withArgs, often temporaries, are gone.
        return [=](const TTempDir& dir) {
            auto args = Args(dir, input(dir), extra);
            for (const auto& [index, text] : changes)
                args[index] = text;
            args.erase(std::remove(args.begin(), args.end(), "<drop>"), args.end());
            return args;
        };
    };
    auto signalsOf = [](const TTempDir& dir) {
        return "the signals of " + dir.File("in.edf") + ": 1 EEG 1, 2 EEG 2";
    };
    const std::vector<TRow> rows{
        {"unknown label", withArgs(PlainRecording, {{1, "EEG Fpz-Cz"}}),
         [&](const TTempDir& d) {
             return std::vector<std::string>{"No input signal selected", signalsOf(d)};
         }},
        {"signal 0", withArgs(PlainRecording, {{1, "0"}}),
         [&](const TTempDir& d) {
             // Signals are numbered from 1, so 0 is answered like an unknown label, with the list
             // of valid choices.
             return std::vector<std::string>{"No input signal selected", signalsOf(d)};
         }},
        {"shared label",
         withArgs(
             [](const TTempDir& d) {
                 const std::string name = Recording(d);
                 std::string bytes = ReadBytes(name);
                 // Index 1 is the second signal. It gets the label of the first, which makes "EEG
                 // 1" ambiguous.
                 kestrel::testing::PatchSignalField(bytes, 2, 1, kestrel::testing::edf_field::Label,
                                                    "EEG 1");
                 kestrel::testing::WriteBytes(name, bytes);
                 return name;
             },
             {{1, "EEG 1"}}),
         [](const TTempDir& d) {
             return std::vector<std::string>{"No input signal selected",
                                             "the label \"EEG 1\" names signals 1 and 2 of " +
                                                 d.File("in.edf") + ": choose one by its number"};
         }},
        {"no LP", withArgs(RecordingWithPrefiltering, {{7, "<drop>"}}),
         [](const TTempDir&) {
             // The prefiltering text of the header is offered as a hint and does not replace the
             // missing parameter.
             return std::vector<std::string>{"Invalid LP filter value",
                                             "the header of signal 1 says HP:0.5Hz LP:100Hz"};
         }},
        {"B zero", withArgs(PlainRecording, {{4, "0"}}),
         [](const TTempDir&) {
             // 51.2 Hz is a fifth of the recording's 256 Hz, and half of it gives the limit of
             // 25.6 Hz in the first line.
             return std::vector<std::string>{
                 "B0 should be > 0 and <= 25.6Hz",
                 "B0 is 0 Hz; the SE filter of signal 1 runs at the computation frequency of "
                 "51.2 Hz and takes bands up to half of it"};
         }},
        {"no rate", withArgs(PlainRecording, {{6, "<drop>"}}),
         [](const TTempDir&) {
             // The arguments after the dropped one are switches, so nothing moves into the seventh
             // place and the rate counts as 0. The hint in the message is 1 / 0.01666, about 60
             // seconds.
             return std::vector<std::string>{
                 "SmoothRate=0 but should be > 0.0 and < 1.0",
                 "Rate, the seventh parameter, is 0 per second (0.01666 gives a time constant of "
                 "one minute)"};
         }},
        {"backpolate", withArgs(PlainRecording, {}, {"/IIRBackpolate=1e308"}),
         [](const TTempDir&) {
             // 1e308 still fits a double, so it passes as a number and is refused by the range
             // check.
             return std::vector<std::string>{
                 "IIRBackpolate should be >= 0 and < 1",
                 "IIRBackpolate is 1E308: the weight of the SE filter's previous output in each "
                 "value"};
         }},
        {"LP above the sampling frequency", withArgs(RecordingAt64Hz, {}),
         [](const TTempDir&) {
             return std::vector<std::string>{
                 "0 <= LP <= Fsample", "LP is 70 Hz, the sampling frequency of signal 1 is 64 Hz"};
         }},
        {"annotation signal", withArgs(PlusRecording, {{1, "2"}}),
         [](const TTempDir& d) {
             // The list of choices leaves the annotation signal out, though it has the number 2 in
             // the file.
             return std::vector<std::string>{
                 "No input signal selected",
                 "signal 2 of " + d.File("plus.edf") +
                     " (EDF Annotations) is an annotation signal: it holds annotations, no "
                     "samples to analyse",
                 "the signals of " + d.File("plus.edf") + ": 1 EEG"};
         }},
        {"hypnogram", withArgs(HypnogramFile, {}),
         [](const TTempDir& d) {
             return std::vector<std::string>{
                 "No valid EDF inputfile selected",
                 "Cannot open input " + d.File("hypnogram.edf") +
                     ": is a valid EDF+ file without ordinary signals: it holds annotations only "
                     "(such as a hypnogram), no signal to analyse"};
         }},
        {"ambiguous decimal", withArgs(PlainRecording, {{4, "1.500"}}),
         [](const TTempDir&) {
             // In German "." groups thousands, so "1.500" may mean 1500 or one and a half. The
             // program asks instead of picking one.
             return std::vector<std::string>{
                 "Invalid B0 value: \"1.500\" is ambiguous under the de_DE locale: write 1,5 or "
                 "1500"};
         },
         kestrel::testing::GermanLocale},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // Goes on with the next row instead of skipping the test, since the other rows do not need
        // the locale.
        if (row.Locale && !TLocaleEnv::Installed(row.Locale))
            continue; // scripts/bootstrap installs it
        TTempDir dir;
        const auto args = row.Arguments(dir);
        // An optional, because the locale is to be set for some rows only and has to stay set
        // until the program has run.
        std::optional<TLocaleEnv> locale;
        if (row.Locale)
            locale.emplace(row.Locale);
        const auto run = RunKestrel(args);
        EXPECT_EQ(run.ExitCode, 2);
        std::string console, log;
        for (const auto& line : row.Lines(dir)) {
            console += line + "\n";
            log += line + "\r\n";
        }
        // The ":\n" in front ties the expected lines to the end of a heading and to each other:
        // nothing may stand between the first line and its detail.
        EXPECT_NE(run.Err.find(":\n" + console), std::string::npos) << run.Err;
        EXPECT_EQ(run.Err.find("] Computing SU and SS"), std::string::npos) << run.Err;
        EXPECT_NE(ReadBytes(dir.File("out.log")).find(log), std::string::npos);
    }
}
