// kestrel-tool filter, run as a program: outputs against the library, exit codes and the
// description with coefficients.

#include "filters/uFilter.h"
#include "tests/support/TestSupport.h"

#include <charconv>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::testing;
using namespace kestrel::filters;

namespace {

// Runs "kestrel-tool filter ARGUMENTS" with the lines of input on standard input.
TProgramRun RunFilterTool(const std::string& arguments, const std::string& input) {
    return RunAndCapture(ShellQuote(KESTREL_TOOL_PATH) + " filter " + arguments, input);
}

// Splits the tool's output at newlines and keeps the order, so "1\n2\n" gives {1, 2}. The newline
// at the end adds no extra value, because start then equals the size of the text.
std::vector<double> ParseLines(const std::string& text) {
    std::vector<double> values;
    std::size_t start = 0;
    while (start < text.size()) {
        const std::size_t end = text.find('\n', start);
        const std::string line = text.substr(start, end - start);
        // from_chars leaves v alone when it finds no number, so an unreadable line counts as 0 and
        // shows up only in the comparison.
        double v = 0;
        std::from_chars(line.data(), line.data() + line.size(), v);
        values.push_back(v);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return values;
}

} // namespace

TEST(CmdFilterTest, ChainMatchesTheLibraryBitForBit) {
    std::vector<double> x;
    std::string input;
    for (int n = 0; n < 300; ++n) {
        // A rising line with a sawtooth of period 7 on it: n = 6 gives 5.1 and n = 7 falls back to
        // -2.3, so both filters have slow and fast changes to work on.
        x.push_back(0.1 * n - 3 + (n % 7) * 1.25);
        char buffer[64];
        // to_chars without a precision writes the shortest text that reads back as the same
        // double. The tool therefore starts from exactly the values in x, which the comparison
        // without tolerance needs.
        input.append(buffer, std::to_chars(buffer, buffer + sizeof buffer, x.back()).ptr);
        input += '\n';
    }
    for (bool initFirst : {false, true}) {
        SCOPED_TRACE(initFirst);
        std::vector<double> expected = x;
        // The filters run one after the other in place on expected, so the low-pass gets the
        // high-pass output, in the order of the chain text.
        for (const char* text : {"HP(1/0.5)", "LP(1/30)"}) {
            auto filter = ParseFilter(text);
            filter->SetSampleFrequency(256);
            filter->SetInputType(TSampleType::Float64);
            filter->SetOutputType(TSampleType::Float64);
            filter->Reset();
            filter->SetInitFromFirstSample(initFirst);
            filter->Process(expected, expected, 0, static_cast<std::int32_t>(x.size()) - 1);
        }
        const TProgramRun run = RunFilterTool(
            std::string("--fs 256 ") + (initFirst ? "--init-first " : "") + "'HP(1/0.5) LP(1/30)'",
            input);
        ASSERT_EQ(run.ExitCode, 0);
        // Compares the number of values and each double with ==. Rounding in the tool's output
        // text would fail here.
        EXPECT_EQ(ParseLines(run.Out), expected);
    }
}

TEST(CmdFilterTest, ExitCodes) {
    EXPECT_EQ(RunFilterTool("--fs 100 'LP(1/10)'", "1\n2\n").ExitCode, 0);
    EXPECT_EQ(RunFilterTool("--help", "").ExitCode, 0);
    EXPECT_EQ(RunFilterTool("'LP(1/10)'", "").ExitCode, 2);                // no --fs
    EXPECT_EQ(RunFilterTool("--fs 100", "").ExitCode, 2);                  // no filter
    EXPECT_EQ(RunFilterTool("--fs 100 --bogus 'LP'", "").ExitCode, 1);     // unknown option
    // 60 Hz lies above half the sampling rate of 100 Hz.
    EXPECT_EQ(RunFilterTool("--fs 100 'LP(1/60)'", "1\n").ExitCode, 2);    // out of range
    EXPECT_EQ(RunFilterTool("--fs 100 'LP(1/10)x'", "1\n").ExitCode, 2);   // bad text
    EXPECT_EQ(RunFilterTool("--fs 100 'LP(1/a)'", "1\n").ExitCode, 2);     // bad value
    EXPECT_EQ(RunFilterTool("--fs 100 'LP(1/10)'", "1\nx\n").ExitCode, 2); // bad input
    EXPECT_EQ(RunFilterTool("--fs 100 'SQRT'", "-1\n").ExitCode, 2);       // invalid operation
}

TEST(CmdFilterTest, DescribePrintsDescriptionAndCoefficients) {
    const TProgramRun run = RunFilterTool("--fs 100 --describe 'lp(0.1/10) MEDIAN(1)'", "");
    ASSERT_EQ(run.ExitCode, 0);
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetGain(0.1);
    // Setting 3 takes the 10 of "lp(0.1/10)", and the gain takes the 0.1.
    lp.SetSetting(3, 10);
    lp.Reset();
    char buffer[96];
    const long double b0 = lp.FeedForwardCoefficients()[0];
    const std::string b0Text(
        buffer,
        std::to_chars(buffer, buffer + sizeof buffer, b0, std::chars_format::general, 21).ptr);
    // rfind with position 0 can match only at the very start, so this is a prefix test. The gain
    // is the double nearest to 0.1 written with 18 significant digits.
    EXPECT_EQ(run.Out.rfind(
                  "LP(0.100000000000000006/10)\n  B: " + b0Text + " " + b0Text + "\n  A: 1 ", 0),
              0u)
        << run.Out;
    EXPECT_NE(run.Out.find("\nMEDIAN(1)\n"), std::string::npos) << run.Out;
}
