// kestrel-tool signal, run as a program: the physical samples of the corpus recordings against
// their expected values, the output formats and the exit codes.

#include "tests/support/TestSupport.h"
#include "tests/support/uEdfBuilder.h"
#include "tests/support/uJsonValue.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;

namespace {

// Runs "kestrel-tool signal ARGUMENTS".
TProgramRun RunSignalTool(const std::string& arguments) {
    // Only the program path is quoted here and the arguments go in as written, so callers quote
    // file names and put definitions such as 0:(1) in single quotes to keep the parentheses from
    // the shell.
    return RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " signal " + arguments);
}

// Splits at newlines. A final newline adds no empty line, while an empty line in the middle is
// kept: "a\n\nb\n" gives "a", "" and "b".
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        // A last line without a newline runs to the end of the text; start then passes text.size()
        // and the loop ends.
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return lines;
}

// Reads one number per line. from_chars takes no notice of the locale, so the decimal separator
// must be a point. A line with text after its number fails the test but still adds a value, which
// keeps the later samples at their index.
std::vector<double> Numbers(const std::string& text) {
    std::vector<double> values;
    for (const auto& line : Lines(text)) {
        double v = 0;
        const auto result = std::from_chars(line.data(), line.data() + line.size(), v);
        EXPECT_EQ(result.ptr, line.data() + line.size()) << line;
        values.push_back(v);
    }
    return values;
}

// ---------------------------------------------------------------------------------------------
// Corpus

class SignalCorpusTest : public ::testing::TestWithParam<const char*> {};

// Each entry of the expected "samples" gives one run of the tool on one signal. The first and last
// values are compared one by one; the sum and the sum of squares then cover the samples between
// them.
TEST_P(SignalCorpusTest, PhysicalSamplesAgreeWithTheExpectedValues) {
    const std::string name = GetParam();
    const std::string path = CorpusFile(name);
    const std::string expectedPath = CorpusExpectedFile(name);
    if (path.empty() || expectedPath.empty())
        GTEST_SKIP() << "corpus file " << name << " is absent";
    const TJsonValue expected = TJsonValue::ParseFile(expectedPath);
    const auto& samples = expected["samples"].Array();
    const auto& signals = expected["signals"].Array();
    // Without this check an expected file that lists no samples would pass with nothing compared.
    ASSERT_FALSE(samples.empty());
    for (const auto& entry : samples) {
        const int signal = static_cast<int>(entry["signal"].Number());
        SCOPED_TRACE(name + " signal " + std::to_string(signal));
        // The same signal number indexes the expected headers and goes into the definition. For a
        // physical range of -500 to 500 the scale below is 1000, so a sample may be off by 1e-6.
        const auto& header = signals.at(signal);
        // Physical values are compared relative to the signal's scale: the digital-to-physical
        // mapping may differ from other readers' in the last bits.
        const double scale = std::max(
            {std::fabs(header["physical_min"].Number()), std::fabs(header["physical_max"].Number()),
             std::fabs(header["physical_max"].Number() - header["physical_min"].Number()), 1e-300});
        // "0:(n)" is signal n of file 0; files and signals both count from 0.
        const TProgramRun run = RunSignalTool(ShellQuote(path) + " --def '0:(" +
                                              std::to_string(signal) + ")' --no-widen");
        ASSERT_EQ(run.ExitCode, 0) << run.Err;
        const std::vector<double> values = Numbers(run.Out);
        const auto count = static_cast<std::size_t>(entry["count"].Number());
        // Fatal, because the comparisons below index from both ends of the values and mean nothing
        // when the count is wrong.
        ASSERT_EQ(values.size(), count);
        // The summary lines go to standard error, so standard output holds samples only. The
        // newline in the searched text keeps a count of 12 from matching "Samples: 120".
        EXPECT_NE(run.Err.find("Samples: " + std::to_string(count) + "\n"), std::string::npos)
            << run.Err;
        const auto& first = entry["first20"].Array();
        for (std::size_t i = 0; i < first.size() && i < values.size(); ++i)
            EXPECT_NEAR(values[i], first[i].Number(), 1e-9 * scale) << "sample " << i;
        const auto& last = entry["last5"].Array();
        for (std::size_t i = 0; i < last.size() && i < values.size(); ++i) {
            // Aligns the expected tail with the end of the output: with 100 samples and 5 listed
            // values, k runs from 95 to 99.
            const std::size_t k = values.size() - last.size() + i;
            EXPECT_NEAR(values[k], last[i].Number(), 1e-9 * scale) << "sample " << k;
        }
        double sum = 0;
        double sumsq = 0;
        for (double v : values) {
            sum += v;
            sumsq += v * v;
        }
        // Each sample may be off by 1e-9 of the scale, so the allowed error of the sum grows with
        // the number of samples.
        EXPECT_NEAR(sum, entry["sum"].Number(), 1e-9 * scale * static_cast<double>(count));
        // Relative to the expected sum of squares, but never tighter than 1e-9 of the squared
        // scale, so that a signal close to zero keeps a usable tolerance.
        EXPECT_NEAR(sumsq, entry["sumsq"].Number(),
                    1e-9 * std::max(std::fabs(entry["sumsq"].Number()), scale * scale));
    }
}

// Every file becomes a test of its own, so an absent one skips only itself.
INSTANTIATE_TEST_SUITE_P(Corpus, SignalCorpusTest,
                         ::testing::Values("edfReader__edfAnnonC.edf", "edfReader__edfPlusC.edf",
                                           "edfReader__edfPlusD.edf", "edfio__short_psg.edf",
                                           "mne__test_edf_stim_channel.edf",
                                           "mne__test_uneven_samp.edf",
                                           "kestrel__nk_contiguous_edfplusd.edf",
                                           "kestrel__bci_nonconforming_annotations.edf",
                                           "pyedflib__test_generator.edf",
                                           "pyedflib__test_utf8.edf"),
                         [](const ::testing::TestParamInfo<const char*>& param) {
                             std::string n = param.param;
                             // GoogleTest accepts only letters, digits and underscores in a
                             // parameter name, and the names must be unique:
                             // "pyedflib__test_utf8.edf" becomes "pyedflib__test_utf8_edf". Files
                             // that differ only in punctuation would collide.
                             for (char& c : n)
                                 if (!std::isalnum(static_cast<unsigned char>(c)))
                                     c = '_';
                             return n;
                         });

// A plain TEST without the parameter of the suite above. It finds the stretches again from the
// time column: a step of more than 0.0051 s between rows starts a new one, so the adjoining
// records 4 to 9 count once.
TEST(SignalCorpusTest, DiscontinuousFileIsReadInStretches) {
    const std::string path = CorpusFile("edfReader__edfPlusD.edf");
    if (path.empty())
        GTEST_SKIP() << "corpus file is absent";
    const TProgramRun run =
        RunSignalTool(ShellQuote(path) + " --def '0:(0)' --no-widen --format csv");
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    // Record onsets 0, 2, 4..9, 12, 15 and 19: six stretches.
    EXPECT_NE(run.Err.find("Stretches: 6\n"), std::string::npos) << run.Err;
    std::vector<double> starts;
    // Negative means that no row has been read yet, which makes the first row a start.
    double previous = -1;
    for (const auto& line : Lines(run.Out)) {
        const double t = std::stod(line.substr(0, line.find(',')));
        if (previous < 0 || t - previous > 0.0051)
            starts.push_back(t);
        previous = t;
    }
    EXPECT_EQ(starts, (std::vector<double>{0, 2, 4, 12, 15, 19}));
}

// An annotation signal gives tab-separated lines instead of samples, with the onset first and the
// text last.
TEST(SignalCorpusTest, AnnotationSignalListsTheAnnotations) {
    const std::string path = CorpusFile("edfReader__edfPlusD.edf");
    if (path.empty())
        GTEST_SKIP() << "corpus file is absent";
    const TProgramRun run = RunSignalTool(ShellQuote(path) + " --def '0:(11)'");
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    EXPECT_EQ(run.Out, "0\t0\tRECORD START\n");
}

TEST(SignalCorpusTest, AnnotationsOfTwoAnnotationSignals) {
    // Record 0 has the onset 0.7 s; the annotations lie up to 1.9 s after the header start.
    const std::string path = CorpusFile("edfReader__edfAnnonC.edf");
    if (path.empty())
        GTEST_SKIP() << "corpus file is absent";
    const TProgramRun first = RunSignalTool(ShellQuote(path) + " --def '0:(0)'");
    ASSERT_EQ(first.ExitCode, 0) << first.Err;
    std::vector<std::string> texts;
    for (const auto& line : Lines(first.Out))
        texts.push_back(line.substr(line.rfind('\t') + 1));
    // The order is checked too: Test8 is listed before Test7.
    EXPECT_EQ(texts,
              (std::vector<std::string>{"Test2", "Test3", "Test4", "Test6", "Test8", "Test7"}));
    // With an annotation signal the filter string 'Test' is accepted, whereas ExitCodes expects an
    // unknown filter on a sample signal to be refused.
    const TProgramRun second = RunSignalTool(ShellQuote(path) + " --def '0:(2)' --filters 'Test'");
    ASSERT_EQ(second.ExitCode, 0) << second.Err;
    // Each line begins with its onset, so std::stod can read it from the whole line and stops at
    // the tab. The first onset is 0.749 - 0.7 = 0.049 s.
    const auto lines = Lines(second.Out);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("Test1"), std::string::npos);
    EXPECT_NE(lines[1].find("Test5"), std::string::npos);
    // Onsets in seconds from the files list's start (the start of record 0).
    EXPECT_NEAR(std::stod(lines[0]), 0.749 - 0.7, 1e-9);
}

// ---------------------------------------------------------------------------------------------
// Formats and exit codes on a small file

class SignalToolTest : public ::testing::Test {
protected:
    // Runs before each test and writes a new file of two one-second records. The signals differ
    // just enough to allow or forbid combining them: Cz has another unit of the same base
    // dimension as Fpz, Oz half the sampling rate, Temp another base dimension.
    void SetUp() override {
        TEdfSignalSpec a = MakeSignal("EEG Fpz", 4, "uV", "-32768", "32767");
        TEdfSignalSpec b = MakeSignal("EEG Cz", 4, "mV", "-32.768", "32.767");
        TEdfSignalSpec c = MakeSignal("EEG Oz", 2, "uV", "-32768", "32767");
        TEdfSignalSpec d = MakeSignal("Temp", 4, "degC", "-32768", "32767");
        auto spec = MakeEdfSpec({a, b, c, d});
        std::vector<TEdfRecordSpec> records(2);
        // The number of samples must match each signal's specification above. Fpz counts from 0 to
        // 7 over both records, so a value is also its index: value k lies at k/4 s.
        records[0].Samples = {{0, 1, 2, 3}, {10, 10, 10, 10}, {0, 0}, {0, 0, 0, 0}};
        records[1].Samples = {{4, 5, 6, 7}, {10, 10, 10, 10}, {0, 0}, {0, 0, 0, 0}};
        m_File = m_Dir.File("small.edf");
        WriteBytes(m_File, BuildEdf(spec, records));
    }
    TTempDir m_Dir;
    std::string m_File;
};

TEST_F(SignalToolTest, FormatsAndHeaderLines) {
    const TProgramRun text = RunSignalTool(ShellQuote(m_File) + " --def '0:(0-1)'");
    ASSERT_EQ(text.ExitCode, 0) << text.Err;
    const std::vector<double> values = Numbers(text.Out);
    ASSERT_EQ(values.size(), 8u);
    // Cz is stored as 10 steps of 0.001 mV, which is 10 uV once converted to the unit of Fpz. The
    // difference is therefore k - 10, from -10 to -3.
    for (int k = 0; k < 8; ++k)
        EXPECT_NEAR(values[k], k - 10.0, 1e-9);
    EXPECT_NE(text.Err.find("Label: EEG Fpz-Cz\n"), std::string::npos) << text.Err;
    EXPECT_NE(text.Err.find("Physical dimension: uV\n"), std::string::npos);
    EXPECT_NE(text.Err.find("Sampling rate: 4 Hz\n"), std::string::npos);
    EXPECT_NE(text.Err.find("Stretches: 1\nSamples: 8\n"), std::string::npos);

    const TProgramRun csv =
        RunSignalTool(ShellQuote(m_File) + " --def '0:(0)' --from 0.5 --to 1.5 --format csv");
    ASSERT_EQ(csv.ExitCode, 0) << csv.Err;
    // Widened by one sample at each end: 0.25 .. 1.5.
    EXPECT_EQ(csv.Out, "0.25,1\n0.5,2\n0.75,3\n1,4\n1.25,5\n1.5,6\n");
    // Without widening the start is included and the end is not: 0.5 s is sample 2, and sample 6
    // at 1.5 s is left out.
    const TProgramRun narrow = RunSignalTool(
        ShellQuote(m_File) + " --def '0:(0)' --from 0.5 --to 1.5 --no-widen --format csv");
    EXPECT_EQ(narrow.Out, "0.5,2\n0.75,3\n1,4\n1.25,5\n");

    const TProgramRun binary = RunSignalTool(ShellQuote(m_File) + " --def '0:(0)' --format f64le");
    ASSERT_EQ(binary.ExitCode, 0);
    // Eight samples of eight bytes each, with no separators or header between them.
    ASSERT_EQ(binary.Out.size(), 8u * 8u);
    double third = 0;
    // Sample 2 starts at byte 2 * 8 = 16. The bytes are copied in the host's order, so the
    // comparison presumes a little-endian host.
    std::memcpy(&third, binary.Out.data() + 16, 8);
    EXPECT_EQ(third, 2.0);
}

TEST_F(SignalToolTest, ExitCodes) {
    // Message is a part of standard error, so a row can pin a whole refusal or just one word of
    // it.
    struct TRow {
        const char* Name;
        std::string Arguments;
        int ExitCode;
        const char* Message;
    };
    // Bad option values end with 1; a missing or refused definition, a refused filter and a
    // missing file end with 2. The combinations rely on the signals of SetUp: 0+2 mixes 4 Hz with
    // 2 Hz, 0+3 mixes uV with degC, and signal 4 is one past the last.
    const TRow rows[] = {
        {"help", "--help", 0, ""},
        {"no definition", ShellQuote(m_File), 2, "--def"},
        {"no file", "--def '0:(0)'", 2, "no file"},
        {"unknown format", ShellQuote(m_File) + " --def '0:(0)' --format xml", 1, "format"},
        {"bad seconds", ShellQuote(m_File) + " --def '0:(0)' --from abc", 1, "--from"},
        // The refusal comes with its reason on the next line.
        {"refused definition", ShellQuote(m_File) + " --def '0:( 0)'", 2,
         "Invalid signal definition: \"0:( 0)\"\n\" \" in \"0:( 0)\" is no signal number, \"+\" or "
         "\"-\"\n"},
        {"file out of range", ShellQuote(m_File) + " --def '1:(0)'", 2,
         "Invalid signal definition: \"1:(0)\"\nfile 1 does not exist: 1 file is given, 0 to 0\n"},
        {"signal out of range", ShellQuote(m_File) + " --def '0:(0+4)'", 2,
         "Invalid signal definition: \"0:(0+4)\"\nsignal 4 of file 0 does not exist: it has 4 "
         "signals, 0 to 3\n"},
        {"no colon", ShellQuote(m_File) + " --def '0(1)'", 2,
         "the term \"0(1)\" has no \":\" after its file number (as in 0:(2))\n"},
        {"bad filter", ShellQuote(m_File) + " --def '0:(0)' --filters 'LP(1/1) XY(1)'", 2,
         "Invalid filter string: \"XY(1)\""},
        {"sampling rates", ShellQuote(m_File) + " --def '0:(0+2)'", 2,
         "Not the same samplefrequency"},
        {"base dimensions", ShellQuote(m_File) + " --def '0:(0+3)'", 2,
         "Cannot combine signals of different base dimension (like V)"},
        {"missing file", ShellQuote(m_Dir.File("none.edf")) + " --def '0:(0)'", 2, ""},
    };
    for (const auto& row : rows) {
        // The checks below are not fatal, so one failing row does not hide the rest; the trace
        // tells which row failed.
        SCOPED_TRACE(row.Name);
        const TProgramRun run = RunSignalTool(row.Arguments);
        EXPECT_EQ(run.ExitCode, row.ExitCode) << run.Err;
        EXPECT_NE(run.Err.find(row.Message), std::string::npos) << run.Err;
        // The help text is expected on standard output, unlike the refusals.
        if (row.ExitCode == 0) {
            EXPECT_NE(run.Out.find("Usage: kestrel-tool signal"), std::string::npos);
        }
    }
}

TEST_F(SignalToolTest, FiltersAreAppliedOnce) {
    // The counting pass must not advance the filters: a high-pass from the first sample's
    // steady state starts at 0 on the written pass.
    const TProgramRun run =
        RunSignalTool(ShellQuote(m_File) + " --def '0:(1)' --filters 'HP(1/0.5)'");
    ASSERT_EQ(run.ExitCode, 0) << run.Err;
    const std::vector<double> values = Numbers(run.Out);
    ASSERT_EQ(values.size(), 8u);
    // The input is constant at 0.01 mV, and a high-pass that starts settled on it gives 0 for
    // every sample, not just the first.
    for (double v : values)
        EXPECT_NEAR(v, 0.0, 1e-9);
}

} // namespace
