// The filter framework: settings and their checks, the processing loop and its conversions,
// steady-state start, state saving, block splitting and the failure of unstable filters.

#include "filters/uFilter.h"

#include "tests/filters/FilterTestSupport.h"

#include <cmath>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kestrel::filters;
using namespace kestrel::filters::testing;

// Parses the text and sets the sample rate, but calls neither Reset nor the settings check, so a
// test can still look at a fresh filter or one with bad settings. The null check is an EXPECT
// because ASSERT macros need a function returning void.
std::unique_ptr<TCustomFilter> Make(const std::string& text, double fs) {
    auto filter = ParseFilter(text);
    EXPECT_NE(filter, nullptr) << text;
    filter->SetSampleFrequency(fs);
    return filter;
}

// Repeatable test signal: normal noise with standard deviation 50 plus a sine of amplitude 20 and
// a period of about 628 samples. The same seed gives the same vector within one build. Samples
// take both signs, so a square-root filter cannot run on it directly.
std::vector<double> Noise(std::size_t n, unsigned seed) {
    std::mt19937 generator(seed);
    std::normal_distribution<double> normal(0.0, 50.0);
    std::vector<double> x(n);
    // The index of the sample is recovered from the address of v within the vector, which is why v
    // must be a reference.
    for (double& v : x)
        v = normal(generator) + 20 * std::sin(static_cast<double>(&v - x.data()) * 0.01);
    return x;
}

// Every filter class with valid settings at 100 Hz.
const std::vector<std::string>& AllFilterTexts() {
    // Built once, so the returned reference stays valid for the whole run. At 100 Hz the windows
    // of MEDIAN, MEAN and PERCENTILLIAN come to 9, 10 and 11 samples. A new filter class added
    // here is picked up by the settings, block splitting and state saving tests.
    static const std::vector<std::string> texts = {"LP(1.5/7)",
                                                   "HP(1/0.5)",
                                                   "NOTCH(1/10/2)",
                                                   "ABS(2)",
                                                   "BP(1/0.5/30)",
                                                   "DUE(1.3/1.8)",
                                                   "SE(1.875/2/0.5/1)",
                                                   "G(0.8/10/2)",
                                                   "1-G(0.8/10/2)",
                                                   "BP12(1/0.3/40)",
                                                   "DCATT(1/0.5/0.1)",
                                                   "1/DCATT(1/0.5/0.1)",
                                                   "DUE1987(1.3/1.8)",
                                                   "DUE2007(1.3/1.8)",
                                                   "LP05(1/3)",
                                                   "LP05NS(1/10/0.5)",
                                                   "MEDIAN(0.09)",
                                                   "SQR(0.5)",
                                                   "SQRT(3)",
                                                   "MEAN(0.1)",
                                                   "PERCENTILLIAN(30/0.11)",
                                                   "DB(1/1)"};
    return texts;
}

// ---- Settings --------------------------------------------------------------------------------

TEST(FilterSettingsTest, NewFilterFailsCheckUntilSampleFrequencyIsSet) {
    for (const std::string& text : AllFilterTexts()) {
        SCOPED_TRACE(text);
        auto filter = ParseFilter(text);
        ASSERT_NE(filter, nullptr);
        // CheckSettings returns the index of the offending setting, and 0 when all are accepted.
        // Index 1 is the sample frequency, which the filter text does not carry.
        EXPECT_EQ(filter->CheckSettings(), 1);
        filter->SetSampleFrequency(100);
        EXPECT_EQ(filter->CheckSettings(), 0);
        EXPECT_EQ(filter->GetSampleFrequency(), 100.0);
    }
}

TEST(FilterSettingsTest, IndexErrorsLeaveTheFilterUnchanged) {
    TLPFilter lp;
    lp.SetSetting(3, 5);
    const std::string before = lp.GetDescription();
    // A low-pass has settings 1 to 3, so 0 and 4 are the nearest indices outside the range.
    for (int index : {0, -1, 4}) {
        SCOPED_TRACE(index);
        EXPECT_THROW(lp.GetSetting(index), EFilterRange);
        EXPECT_THROW(lp.SetSetting(index, 1), EFilterRange);
        EXPECT_THROW(lp.GetSettingUnit(index), EFilterRange);
    }
    // Names accept one index more than values and units do: 0 gives the name of the filter itself,
    // as the check below shows.
    EXPECT_THROW(lp.GetSettingName(4), EFilterRange);
    EXPECT_THROW(lp.GetSettingName(-1), EFilterRange);
    EXPECT_EQ(lp.GetSettingName(0), "First order low-pass");
    EXPECT_EQ(lp.GetDescription(), before);
    // This block only checks the message. It would pass silently if nothing were thrown, but the
    // loop above has already required the exception for index 4.
    try {
        lp.GetSetting(4);
    } catch (const EFilterRange& e) {
        EXPECT_STREQ(e.what(), "Index out of range");
    }
}

// Settings 1 and 2 of a filter with a gain are the sample frequency and the gain, and its own
// parameters start at 3. The median and percentile filters have no gain, so their own parameters
// start at 2. Names are compared exactly, including the double space in the band-pass name.
TEST(FilterSettingsTest, NamesAndUnits) {
    TSEFilter se;
    EXPECT_EQ(se.SettingCount(), 5);
    EXPECT_EQ(se.GetSettingName(1), "SampleFrequency");
    EXPECT_EQ(se.GetSettingName(2), "FilterGain");
    EXPECT_EQ(se.GetSettingName(5), "Bandwidth");
    EXPECT_EQ(se.GetSettingUnit(1), "Hz");
    EXPECT_EQ(se.GetSettingUnit(2), "");
    EXPECT_EQ(se.GetSettingUnit(3), "Hz");
    TBPFilter bp;
    EXPECT_EQ(bp.GetSettingName(4), "Low-pass  -3dB frequency");
    TDCattFilter att;
    EXPECT_EQ(att.GetSettingUnit(3), "");
    EXPECT_EQ(att.GetSettingUnit(4), "Hz");
    TMedianFilter median;
    EXPECT_EQ(median.GetSettingUnit(2), "s");
    TPercentillianFilter percentile;
    EXPECT_EQ(percentile.GetSettingUnit(2), "%");
    EXPECT_EQ(percentile.GetSettingUnit(3), "s");
    EXPECT_EQ(percentile.GetSettingName(2), "Like median 50%, but now");
    TdBFilter db;
    EXPECT_EQ(db.GetSettingUnit(3), "");
    TLP05NSFilter ns;
    EXPECT_EQ(ns.GetSettingName(0), "LP0.5NS:Half order LP not symmetric");
}

TEST(FilterSettingsTest, OutOfRangeSettingRaisesWithClassAndSettingName) {
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    // 60 Hz is above half the sample rate of 100 Hz. SetSetting stores it without complaint, and
    // the range check only raises when Reset needs the coefficients.
    lp.SetSetting(3, 60);
    try {
        lp.Reset();
        FAIL() << "no error";
    } catch (const EFilterRange& e) {
        EXPECT_STREQ(e.what(), "TLPFilter: Filter setting -3dB frequency out of range");
    }
    // Dirty stays set: the next use checks again, and a valid setting then works.
    EXPECT_TRUE(lp.Dirty());
    // Exactly half the sample rate is still allowed, so this is the largest valid cut-off.
    lp.SetSetting(3, 50);
    EXPECT_NO_THROW(lp.Reset());
    EXPECT_FALSE(lp.Dirty());
}

// Expected is the value CheckSettings should return: the index of the setting it blames, or 0 when
// the row is valid.
struct TCheckRow {
    std::string Name;
    std::string Text;
    double Fs;
    int Expected;
};

TEST(FilterSettingsTest, SettingsChecksReportTheRightIndex) {
    // Many rows sit on either side of a limit. At 250 Hz the low-pass accepts 125 and rejects
    // 125.1, and at 100 Hz the notch accepts a bandwidth of 25 and rejects 25.1. The median window
    // may hold 65535 samples, so 655.35 s passes and 655.36 s fails, while MEAN accepts 90000
    // samples. DCATT with two bad settings reports 4, so setting 4 takes precedence over 3. LP05NS
    // allows half the sample rate for setting 3 but not for setting 4.
    const std::vector<TCheckRow> rows = {
        {"LP at Nyquist", "LP(1/125)", 250, 0},
        {"LP above Nyquist", "LP(1/125.1)", 250, 3},
        {"LP zero", "LP(1/0)", 250, 3},
        {"HP negative", "HP(1/-1)", 250, 3},
        {"SE bandwidth zero", "SE(1/2/0.5/0)", 100, 5},
        {"SE centre too high", "SE(1/2/51/1)", 100, 4},
        {"NOTCH bandwidth above fs/4", "NOTCH(1/10/25.1)", 100, 4},
        {"NOTCH bandwidth fs/4", "NOTCH(1/10/25)", 100, 0},
        {"G bandwidth above fs/4", "G(1/10/26)", 100, 4},
        {"BP12 S3 above S4", "BP12(1/10/5)", 100, 4},
        {"BP12 S3 zero", "BP12(1/0/5)", 100, 3},
        {"BP12 S4 zero", "BP12(1/1/0)", 100, 4},
        {"DCATT both bad", "DCATT(1/1.5/0)", 100, 4},
        {"DCATT gain bad", "DCATT(1/1.5/1)", 100, 3},
        {"DCATT gain one", "DCATT(1/1/1)", 100, 3},
        {"1/DCATT fine", "1/DCATT(1/0.5/0.1)", 100, 0},
        {"LP05NS down at fs/2", "LP05NS(1/10/50)", 100, 4},
        {"LP05NS up at fs/2", "LP05NS(1/50/10)", 100, 0},
        {"DB reference zero", "DB(1/0)", 100, 3},
        {"MEDIAN 0.4 samples", "MEDIAN(0.004)", 100, 2},
        {"MEDIAN too long", "MEDIAN(655.36)", 100, 2},
        {"MEDIAN longest", "MEDIAN(655.35)", 100, 0},
        {"PERCENTILLIAN p above 100", "PERCENTILLIAN(101/1)", 100, 2},
        {"PERCENTILLIAN window", "PERCENTILLIAN(50/0.001)", 100, 3},
        {"MEAN 900 s", "MEAN(900)", 100, 0},
        {"MEAN zero", "MEAN(0)", 100, 2},
        {"MEAN beyond memory", "MEAN(1e300)", 100, 2},
    };
    for (const TCheckRow& row : rows) {
        SCOPED_TRACE(row.Name);
        auto filter = Make(row.Text, row.Fs);
        EXPECT_EQ(filter->CheckSettings(), row.Expected);
    }
}

// A fixed setting ignores writes instead of raising, whichever way they arrive: SetGain,
// SetSetting(2) or the gain in a parsed text. The description therefore shows 1 although the text
// said 2.
TEST(FilterSettingsTest, NotchGainIsFixedAtOne) {
    TNotchFilter notch;
    EXPECT_TRUE(notch.IsSettingFixed(2));
    EXPECT_FALSE(notch.IsSettingFixed(3));
    notch.SetSampleFrequency(100);
    notch.SetSetting(3, 10);
    notch.SetSetting(4, 2);
    notch.SetGain(3);
    EXPECT_EQ(notch.GetGain(), 1.0);
    notch.SetSetting(2, 0.5);
    EXPECT_EQ(notch.GetGain(), 1.0);
    EXPECT_EQ(notch.CheckSettings(), 0);
    auto parsed = ParseFilter("NOTCH(2/10/2)");
    EXPECT_EQ(parsed->GetGain(), 1.0);
    EXPECT_EQ(parsed->GetDescription(), "NOTCH(1/10/2)");
}

TEST(FilterSettingsTest, SetGainRecomputesCoefficientsAtOnce) {
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetSetting(3, 10);
    lp.SetGain(2);
    // No Reset has been called. With valid settings SetGain brings the coefficients up to date
    // itself and clears the flag.
    EXPECT_FALSE(lp.Dirty());
    const long double b0 = lp.FeedForwardCoefficients()[0];
    lp.SetGain(4);
    // Going from gain 2 to gain 4 is a factor of two, which changes only the binary exponent, so
    // exact equality can be demanded.
    EXPECT_EQ(lp.FeedForwardCoefficients()[0], 2 * b0);
}

// At half the sample rate the pre-warped corner goes towards infinity, and the coefficients must
// settle at their limit instead of blowing up. The limit is y[n] = -y[n-1] + x[n] + x[n-1], where
// the pole and the zero at z = -1 cancel and the input passes through.
TEST(FilterSettingsTest, LowPassAtNyquist) {
    TLPFilter lp;
    lp.SetSampleFrequency(250);
    lp.SetSetting(3, 125);
    lp.Reset();
    EXPECT_NEAR(static_cast<double>(lp.FeedForwardCoefficients()[0]), 1.0, 1e-15);
    EXPECT_NEAR(static_cast<double>(lp.FeedForwardCoefficients()[1]), 1.0, 1e-15);
    EXPECT_NEAR(static_cast<double>(lp.FeedbackCoefficients()[1]), -1.0, 1e-15);
    EXPECT_EQ(lp.FeedbackCoefficients().size(), 2u);
    // The output history is one entry longer than the feedback coefficients, while the input
    // history matches the feed-forward coefficients.
    EXPECT_EQ(lp.OutputHistory().size(), 3u);
    EXPECT_EQ(lp.InputHistory().size(), 2u);
}

// B and A count feed-forward and feedback coefficients, each including the one for the current
// sample. DUE has A = 1, just the leading 1, so it has no recursion at all. BP12 is of third order
// and needs four of each.
TEST(FilterSettingsTest, HistoryLengths) {
    struct TRow {
        const char* Text;
        std::size_t B, A;
    };
    for (const TRow& row : {TRow{"DUE(1/1)", 2, 1}, TRow{"SE(1/2/0.5/1)", 3, 3},
                            TRow{"BP12(1/0.3/40)", 4, 4}, TRow{"DCATT(1/0.5/1)", 2, 2}}) {
        SCOPED_TRACE(row.Text);
        auto filter = Make(row.Text, 100);
        filter->Reset();
        auto& iir = dynamic_cast<TCustomIIRFilter&>(*filter);
        EXPECT_EQ(iir.FeedForwardCoefficients().size(), row.B);
        EXPECT_EQ(iir.InputHistory().size(), row.B);
        EXPECT_EQ(iir.FeedbackCoefficients().size(), row.A);
        EXPECT_EQ(iir.OutputHistory().size(), row.A + 1);
        // The leading feedback coefficient is normalised to 1. The others enter the difference
        // equation with a plus sign, as y[n] = a1 y[n-1] + ..., so a decaying first-order low-pass
        // has a positive a1.
        EXPECT_EQ(iir.FeedbackCoefficients()[0], 1.0L);
    }
}

// ---- Output conversion --------------------------------------------------------------------

TEST(FilterConversionTest, SixteenBitOutputRoundsToEvenAndSaturates) {
    struct TRow {
        double In;
        std::int16_t Out;
    };
    // Ties go to the even neighbour, so 2.5 gives 2 and 3.5 gives 4. The lower limit is -32767,
    // not -32768, which keeps the range symmetric: -40000.2 comes out as -32767.
    const std::vector<TRow> rows = {{-40000.2, -32767}, {32767.5, 32767}, {2.5, 2},
                                    {3.5, 4},           {-2.5, -2},       {-32767.4, -32767},
                                    {1e300, 32767},     {-0.4, 0}};
    // The rectifier with gain 1 or -1 passes the value on as it is, or with its sign turned.
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.In);
        TRectifier rectifier;
        rectifier.SetSampleFrequency(1);
        // The rectifier forms gain times |x|, so a negative input needs gain -1 to come out
        // negative. For -2.5 that is -1 * 2.5 = -2.5, which then rounds to -2.
        rectifier.SetGain(row.In < 0 ? -1 : 1);
        rectifier.SetInputType(TSampleType::Float64);
        rectifier.SetOutputType(TSampleType::Int16);
        std::vector<double> in = {row.In};
        std::vector<std::int16_t> out = {0};
        rectifier.Process(in, out, 0, 0);
        EXPECT_EQ(out[0], row.Out);
    }
}

TEST(FilterConversionTest, RectifierOfMostNegative16BitSampleSaturates) {
    TRectifier rectifier;
    rectifier.SetSampleFrequency(1);
    // No sample types are set, so this relies on 16-bit input and output being the default. The
    // magnitude of -32768 is 32768, one more than the type can hold, and must saturate rather than
    // wrap back to -32768. Input and output are the same array.
    std::vector<std::int16_t> samples = {-32768, -5, 7};
    rectifier.Process(samples, samples, 0, 2);
    EXPECT_EQ(samples, (std::vector<std::int16_t>{32767, 5, 7}));
}

TEST(FilterConversionTest, ThirtyTwoBitOutputSaturates) {
    TRectifier rectifier;
    rectifier.SetSampleFrequency(1);
    rectifier.SetInputType(TSampleType::Float64);
    rectifier.SetOutputType(TSampleType::Int32);
    // 2147483646.5 lies halfway and goes to the even 2147483646. 2147483647.5 would round to
    // 2147483648, which does not fit, so the limit has to act on it as it does on 3e9.
    std::vector<double> in = {3e9, 2147483646.5, 2147483647.5};
    std::vector<std::int32_t> out(3, 0);
    rectifier.Process(in, out, 0, 2);
    EXPECT_EQ(out, (std::vector<std::int32_t>{2147483647, 2147483646, 2147483647}));
}

TEST(FilterConversionTest, RecursiveFiltersClampFloatOutputs) {
    // A huge gain drives the internal output far beyond the float ranges, but it stays finite
    // in extended precision: the emitted values are clamped, nothing fails.
    TLPFilter lp;
    // Gain and input multiply to about 1e600, which needs a long double with a wider exponent
    // range than double. The first output is positive, so it must hit the upper limit of the
    // chosen type: 3.4e38 for Float32 and 1.7e308 for Float64.
    lp.SetSampleFrequency(100);
    lp.SetSetting(3, 10);
    lp.SetGain(1e300);
    lp.SetInputType(TSampleType::Float64);
    lp.SetOutputType(TSampleType::Float32);
    std::vector<double> in = {1e300, -1e300};
    std::vector<float> out(2);
    lp.Reset();
    lp.Process(in, out, 0, 1);
    EXPECT_EQ(out[0], 3.4e38f);
    lp.SetOutputType(TSampleType::Float64);
    // Clears the histories left by the Float32 run, so the second run starts from zero state as
    // well.
    lp.Reset();
    std::vector<double> out64(2);
    lp.Process(in, out64, 0, 1);
    EXPECT_EQ(out64[0], 1.7e308);
    EXPECT_TRUE(std::isfinite(out64[1]));
}

// The square of 1e200 is 1e400, beyond the range of double. A point-wise filter reports this as an
// error, unlike the recursive low-pass above, which clamps its output.
TEST(FilterConversionTest, PointwiseFloatOverflowFailsInsteadOfInfinity) {
    TSqrFilter sqr;
    sqr.SetSampleFrequency(1);
    sqr.SetInputType(TSampleType::Float64);
    sqr.SetOutputType(TSampleType::Float64);
    std::vector<double> x = {1e200};
    EXPECT_THROW(sqr.Process(x, x, 0, 0), EFilterUnstable);
}

TEST(FilterConversionTest, ArrayTypeAndBoundsAreChecked) {
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetSetting(3, 10);
    lp.SetInputType(TSampleType::Float64);
    lp.SetOutputType(TSampleType::Float64);
    std::vector<double> x(4, 1.0);
    std::vector<float> wrong(4);
    // The element type of the array must match the declared output type; a float array is refused
    // even though its length would do.
    EXPECT_THROW(lp.Process(x, wrong, 0, 3), EFilterError);
    // The last index is inclusive, so 4 is already outside an array of four.
    EXPECT_THROW(lp.Process(x, x, 0, 4), EFilterRange);
    EXPECT_THROW(lp.Process(x, x, -1, 2), EFilterRange);
    // Four outputs starting at index 1 would need index 4. The next call moves three samples down
    // to start at 0, which fits.
    EXPECT_THROW(lp.Process(x, x, 0, 3, 1), EFilterRange);
    EXPECT_NO_THROW(lp.Process(x, x, 1, 3, 0));
}

// ---- Processing loop ------------------------------------------------------------------------

TEST(FilterProcessTest, EmptyRangeLeavesOutputAndStateUntouched) {
    auto filter = Make("SE(1.875/2/0.5/1)", 51.2);
    filter->Reset();
    // Noise fills both histories with nonzero values, so that a later change to the state would
    // show.
    std::vector<double> warmup = Noise(50, 1);
    RunFilter(*filter, warmup);
    auto& iir = dynamic_cast<TCustomIIRFilter&>(*filter);
    const auto y = iir.OutputHistory();
    const auto x = iir.InputHistory();
    std::vector<double> in = {1, 2, 3};
    std::vector<double> out = {7, 8, 9};
    // First 2 and last 1 is the smallest empty range, because both ends are inclusive.
    filter->Process(in, out, 2, 1);
    EXPECT_EQ(out, (std::vector<double>{7, 8, 9}));
    EXPECT_EQ(iir.OutputHistory(), y);
    EXPECT_EQ(iir.InputHistory(), x);
}

TEST(FilterProcessTest, OutFirstPlacesTheOutput) {
    auto a = Make("LP(1/10)", 100);
    auto b = Make("LP(1/10)", 100);
    a->Reset();
    b->Reset();
    const std::vector<double> x = Noise(10, 2);
    const std::vector<double> expected = RunFilter(*a, x);
    // Ten outputs placed from index 3 on fill the thirteen entries exactly. The -1 marks entries
    // that must stay untouched.
    std::vector<double> out(13, -1);
    b->SetInputType(TSampleType::Float64);
    b->SetOutputType(TSampleType::Float64);
    b->Process(x, out, 0, 9, 3);
    EXPECT_EQ(std::vector<double>(out.begin() + 3, out.end()), expected);
    EXPECT_EQ(out[0], -1);
}

// With feed-forward switched off, only the emitted value leaves out the input terms. The recursion
// itself still uses them, or later outputs would stay zero. For input 1, 2, 3 the internal outputs
// are f0 = b0 and f1 = a1 f0 + 2 b0 + b1, and the emitted values are 0, a1 f0 and a1 f1.
TEST(FilterProcessTest, WithoutFeedForwardEmitsTheFeedbackSum) {
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetSetting(3, 10);
    lp.SetIncludeFeedForward(false);
    lp.Reset();
    const std::vector<double> x = {1, 2, 3};
    const std::vector<double> y = RunFilter(lp, x);
    const long double b0 = lp.FeedForwardCoefficients()[0];
    const long double b1 = lp.FeedForwardCoefficients()[1];
    const long double a1 = lp.FeedbackCoefficients()[1];
    // The internal outputs follow the complete filter.
    const long double f0 = b0 * 1;
    const long double f1 = a1 * f0 + b0 * 2 + b1 * 1;
    EXPECT_EQ(y[0], 0.0);
    EXPECT_EQ(y[1], static_cast<double>(a1 * f0));
    EXPECT_EQ(y[2], static_cast<double>(a1 * f1));
}

// Backpolate 1 puts the whole weight on the previous internal output, which delays the result by
// one sample. The recursion is unaffected, and the first output is the zero left by Reset.
TEST(FilterProcessTest, BackpolateOneEmitsThePreviousInternalOutput) {
    TLPFilter reference;
    reference.SetSampleFrequency(100);
    reference.SetSetting(3, 10);
    reference.Reset();
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetSetting(3, 10);
    lp.SetBackpolate(1);
    lp.Reset();
    const std::vector<double> x = Noise(20, 3);
    const std::vector<double> plain = RunFilter(reference, x);
    const std::vector<double> held = RunFilter(lp, x);
    EXPECT_EQ(held[0], 0.0);
    for (std::size_t n = 1; n < x.size(); ++n)
        EXPECT_EQ(held[n], plain[n - 1]) << n;
}

// The emitted value is 0.25 of the previous output plus 0.75 of the current one. The comparison
// needs a small tolerance, since the reference outputs were already rounded to double while the
// filter blends its extended-precision state.
TEST(FilterProcessTest, BackpolateBlendsWithThePreviousOutput) {
    TLPFilter reference;
    reference.SetSampleFrequency(100);
    reference.SetSetting(3, 10);
    reference.Reset();
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetSetting(3, 10);
    lp.SetBackpolate(0.25);
    lp.Reset();
    const std::vector<double> x = Noise(20, 4);
    const std::vector<double> plain = RunFilter(reference, x);
    const std::vector<double> blended = RunFilter(lp, x);
    for (std::size_t n = 1; n < x.size(); ++n)
        EXPECT_NEAR(blended[n], 0.25 * plain[n - 1] + 0.75 * plain[n], 1e-12) << n;
}

// ---- Steady-state start ---------------------------------------------------------------------

TEST(FilterSteadyStateTest, ConstantInputGivesTheDcResponseFromTheFirstSample) {
    struct TRow {
        const char* Text;
        double DcGain; // at fs = 100
    };
    // At DC the DUE variants give gain times sample interval, for example 1.3 / 100. DCATT gives
    // gain times setting 3, 2 * 0.1 = 0.2, and its inverse gives 2 / 0.1 = 20. High-pass,
    // band-pass and resonator block a constant, so 1-G leaves it at 1.
    const std::vector<TRow> rows = {{"LP(1.5/7)", 1.5},          {"HP(1/0.5)", 0},
                                    {"DUE(1.3/1.8)", 1.3 / 100}, {"DUE1987(2/1)", 2.0 / 100},
                                    {"DUE2007(2/1)", 2.0 / 100}, {"SE(1.875/2/0.5/1)", 0},
                                    {"1-G(0.8/10/2)", 1},        {"BP(1/0.5/30)", 0},
                                    {"DCATT(2/0.1/1)", 0.2},     {"1/DCATT(2/0.1/1)", 20}};
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Text);
        auto filter = Make(row.Text, 100);
        // Sets the histories to what an endless constant input of 3 would have left, so there is
        // no transient. No separate Reset is needed before it.
        filter->SetInitialState(3.0);
        const std::vector<double> y = RunFilter(*filter, std::vector<double>(40, 3.0));
        for (double v : y)
            EXPECT_NEAR(v, 3.0 * row.DcGain, 1e-12 * std::max(1.0, 3 * row.DcGain));
        // Bit for bit: the state is a fixed point of the difference equation up to rounding,
        // so every output equals the first.
        for (double v : y)
            EXPECT_NEAR(v, y[0], 1e-13 * std::max(1.0, std::fabs(y[0])));
    }
}

TEST(FilterSteadyStateTest, DueStateIsInputTimesGainTimesT) {
    TDUEFilter due;
    due.SetSampleFrequency(50);
    due.SetGain(2);
    due.SetSetting(3, 1);
    due.SetInitialState(4);
    // The constant 4 times gain 2 times the interval 0.02 s gives 0.16 in every output slot, while
    // the input slots hold the constant itself.
    for (long double y : due.OutputHistory())
        EXPECT_NEAR(static_cast<double>(y), 4 * 2 * 0.02, 1e-16);
    for (long double x : due.InputHistory())
        EXPECT_EQ(x, 4.0L);
}

TEST(FilterSteadyStateTest, InitFromFirstSampleStartsFromTheFirstSample) {
    for (const char* text : {"LP(1/5)", "DCATT(1/0.5/1)", "LP05(1/3)", "LP05NS(1/10/1)"}) {
        SCOPED_TRACE(text);
        auto started = Make(text, 100);
        // The flag works once: the first processed sample supplies the initial state and clears
        // it. The outcome must equal, bit for bit, an explicit SetInitialState with that sample.
        started->SetInitFromFirstSample(true);
        EXPECT_TRUE(started->InitFromFirstSample());
        const std::vector<double> y = RunFilter(*started, std::vector<double>(10, -7.0));
        EXPECT_FALSE(started->InitFromFirstSample());
        for (double v : y)
            EXPECT_NEAR(v, y[0], 1e-12);
        auto reference = Make(text, 100);
        reference->SetInitialState(-7.0);
        EXPECT_EQ(RunFilter(*reference, std::vector<double>(10, -7.0)), y);
    }
}

// Passing false is more than withdrawing the request: it also zeroes the state, so the steady
// state for 5 set just before is lost.
TEST(FilterSteadyStateTest, ClearingInitFromFirstSampleResets) {
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetSetting(3, 5);
    lp.SetInitialState(5);
    lp.SetInitFromFirstSample(false);
    for (long double y : lp.OutputHistory())
        EXPECT_EQ(y, 0.0L);
}

// ---- Block splitting and state saving ---------------------------------------------------------

TEST(FilterBlockTest, RandomBlocksGiveTheSameOutputBitForBit) {
    const std::vector<double> x = Noise(3000, 5);
    // One generator serves all filters, so each filter sees a different set of block lengths.
    std::mt19937 generator(6);
    for (const std::string& text : AllFilterTexts()) {
        SCOPED_TRACE(text);
        std::vector<double> input = x;
        // Tests for the prefix SQRT. That filter fails on negative samples, so it gets the
        // magnitudes instead.
        if (text.rfind("SQRT", 0) == 0)
            for (double& v : input)
                v = std::fabs(v);
        auto whole = Make(text, 100);
        whole->SetInitFromFirstSample(true);
        const std::vector<double> expected = RunFilter(*whole, input);
        auto pieces = Make(text, 100);
        // An empty first block must not use up this flag; otherwise the following block would
        // start from a different state than the unsplit run.
        pieces->SetInitFromFirstSample(true);
        pieces->SetInputType(TSampleType::Float64);
        pieces->SetOutputType(TSampleType::Float64);
        // In place, in blocks of random lengths (empty ones included).
        std::vector<double> buffer = input;
        std::uniform_int_distribution<int> length(0, 97);
        std::int32_t first = 0;
        while (first < static_cast<std::int32_t>(buffer.size())) {
            // A drawn length of 0 gives last = first - 1, an empty block that leaves first where
            // it was. The upper bound keeps the final block inside the buffer.
            const std::int32_t last =
                std::min<std::int32_t>(first + length(generator),
                                       static_cast<std::int32_t>(buffer.size())) -
                1;
            // The output start of -1 places the output at the same indices as the input. With 0
            // instead, later blocks would overwrite the beginning of the buffer.
            pieces->Process(buffer, buffer, first, last, -1);
            first = last + 1;
        }
        EXPECT_EQ(buffer, expected);
    }
}

TEST(FilterBlockTest, RestoreStateRepeatsTheSameOutput) {
    const std::vector<double> x = Noise(400, 7);
    const std::vector<double> head(x.begin(), x.begin() + 200);
    const std::vector<double> tail(x.begin() + 200, x.end());
    for (const std::string& text : AllFilterTexts()) {
        SCOPED_TRACE(text);
        // The noise has negative samples, on which the square root fails.
        if (text.rfind("SQRT", 0) == 0)
            continue;
        auto filter = Make(text, 100);
        filter->SetInitFromFirstSample(true);
        RunFilter(*filter, head);
        // The state is saved after 200 samples, when windows and histories hold real data. The
        // tail is then run twice from that point and must match exactly.
        filter->SaveState();
        const std::vector<double> first = RunFilter(*filter, tail);
        filter->RestoreState();
        EXPECT_EQ(RunFilter(*filter, tail), first);
        filter->ClearSavedState();
        filter->RestoreState(); // nothing saved: no change
        // With nothing to restore, the filter carries on from the end of the tail. For filters
        // with memory the output must therefore differ from the run that began at the saved point,
        // which shows that the last RestoreState did not rewind.
        const std::vector<double> continued = RunFilter(*filter, tail);
        // These filters work on each sample alone, so they give the same output whatever came
        // before.
        const bool stateless =
            text.rfind("ABS", 0) == 0 || text.rfind("SQR", 0) == 0 || text.rfind("DB", 0) == 0;
        if (!stateless) {
            EXPECT_NE(continued, first);
        }
    }
}

// ---- Failures while processing ----------------------------------------------------------------

// A recursive filter with a pole outside the unit circle.
class TUnstableFilter : public TCustomIIRFilter {
public:
    std::string_view ClassName() const override { return "TUnstableFilter"; }
    TFilterCode Code() const override { return TFilterCode::LP; }
    void ComputeCoefficients() override {
        TCustomIIRFilter::ComputeCoefficients();
        // Gives y[n] = 1.5 y[n-1] + x[n], with its pole at z = 1.5, so a unit impulse grows as 1.5
        // to the power n.
        SetCoefficients({1, 0}, {1, 1.5L});
    }
};

TEST(FilterFailureTest, UnstableFilterFailsInsteadOfEmittingInfinity) {
    TUnstableFilter filter;
    filter.SetSampleFrequency(100);
    filter.Reset();
    // The length must be enough for the internal value to leave the extended range. 1.5^n passes
    // the limit of double near n = 1750, but that of an 80-bit long double only near n = 28000.
    std::vector<double> x(40000, 0.0);
    x[0] = 1;
    std::vector<double> y(x.size());
    filter.SetInputType(TSampleType::Float64);
    filter.SetOutputType(TSampleType::Float64);
    try {
        filter.Process(x, y, 0, static_cast<std::int32_t>(x.size()) - 1);
        FAIL() << "no error";
    } catch (const EFilterUnstable& e) {
        EXPECT_NE(std::string(e.what()).find("TUnstableFilter"), std::string::npos);
    }
    // Outputs beyond the double range but still finite internally are clamped, so no infinity may
    // reach the array before the failure is noticed.
    for (double v : y)
        EXPECT_FALSE(std::isinf(v));
}

// DUE has no feedback and two feed-forward coefficients, so the NaN would touch only outputs 1 and
// 2 and be gone by output 3. The block must fail all the same.
TEST(FilterFailureTest, NotANumberInputFailsTheBlock) {
    auto filter = Make("DUE(1/1)", 100);
    filter->Reset();
    std::vector<double> x = {1, std::numeric_limits<double>::quiet_NaN(), 1, 1};
    EXPECT_THROW(RunFilter(*filter, x), EFilterUnstable);
}

TEST(FilterFailureTest, SquareRootOfNegativeSampleFails) {
    auto filter = Make("SQRT(1)", 100);
    EXPECT_EQ(RunFilter(*filter, {4, 9}), (std::vector<double>{2, 3}));
    EXPECT_THROW(RunFilter(*filter, {4, -1}), EFilterUnstable);
}

TEST(FilterFailureTest, NotANumberGainFailsAtTheCoefficients) {
    auto filter = Make("LP(1/5)", 100);
    // SetGain recomputes at once, since the settings check does not look at the gain.
    EXPECT_THROW(filter->SetGain(std::numeric_limits<double>::quiet_NaN()),
                 kestrel::common::EMathError);
    // The failed computation leaves the flag set, so the bad gain is not mistaken for a finished
    // update, and Reset tries again and meets the same error.
    EXPECT_TRUE(filter->Dirty());
    EXPECT_THROW(filter->Reset(), kestrel::common::EMathError);
    EXPECT_TRUE(filter->Dirty());
}

// ---- Point-wise filters -----------------------------------------------------------------------

TEST(PointFilterTest, ValuesOfTheTable) {
    EXPECT_EQ(RunFilter(*Make("ABS(2)", 1), {-3, 4}), (std::vector<double>{6, 8}));
    EXPECT_EQ(RunFilter(*Make("SQR(0.5)", 1), {-3, 4}), (std::vector<double>{4.5, 8}));
    EXPECT_EQ(RunFilter(*Make("SQRT(2)", 1), {16}), (std::vector<double>{8}));
    // Gain 2 and reference 1 give 2 * 20 log10(x), so 10 becomes 40 and 100 becomes 80. Zero and
    // negative inputs have no logarithm and share a floor: 20 log10(5e-323) is about -6446 dB,
    // doubled by the gain.
    const std::vector<double> db = RunFilter(*Make("DB(2/1)", 1), {10, 0, -5, 100});
    EXPECT_NEAR(db[0], 40, 1e-12);
    EXPECT_NEAR(db[1], 2 * 20 * std::log10(5.0e-323L), 1e-9);
    EXPECT_NEAR(db[1], -2 * 6446.0, 2 * 0.1);
    EXPECT_EQ(db[2], db[1]);
    EXPECT_NEAR(db[3], 80, 1e-12);
}

TEST(PointFilterTest, ResetAndInitFlagChangeNothing) {
    TRectifier rectifier;
    rectifier.SetInitFromFirstSample(true);
    EXPECT_FALSE(rectifier.InitFromFirstSample());
    // The sample frequency is not set yet. A point-wise filter has no state to prepare, so Reset
    // must not raise here.
    rectifier.Reset();
    rectifier.SetSampleFrequency(1);
    EXPECT_EQ(RunFilter(rectifier, {-1}), (std::vector<double>{1}));
}

// ---- Half-order smoothers ---------------------------------------------------------------------

TEST(SmootherTest, RateSettingShowsTheFrequencyTheFactorGives) {
    TLP05Filter lp05;
    lp05.SetSampleFrequency(100);
    lp05.SetSetting(3, 1);
    // Processing a sample makes the filter compute its smoothing factor. After that, GetSetting(3)
    // returns the frequency derived from that factor, close to the 1 Hz entered but not
    // necessarily equal to it.
    RunFilter(lp05, {0});
    const double rate = lp05.GetSetting(3);
    EXPECT_NEAR(rate, 1.0, 1e-3);
    EXPECT_NEAR(
        static_cast<double>(TLP05RateFrequencyConvertor::Gain(lp05.RiseFactor(), rate, 100)),
        std::sqrt(0.5), 1e-6);
    // The factor must put the gain at 1/sqrt(2) at the requested frequency as well as at the one
    // reported back.
    EXPECT_NEAR(static_cast<double>(TLP05RateFrequencyConvertor::Gain(lp05.RiseFactor(), 1.0, 100)),
                std::sqrt(0.5), 1e-6);
    EXPECT_EQ(lp05.GetDescription(), "LP05(1/" + detail::FormatGeneral(rate, 18) + ")");
    EXPECT_FALSE(lp05.Dirty());
}

TEST(SmootherTest, SmootherRecursion) {
    TLP05Filter lp05;
    lp05.SetSampleFrequency(100);
    lp05.SetGain(2);
    lp05.SetSetting(3, 5);
    lp05.Reset();
    const std::vector<double> y = RunFilter(lp05, {1, 1, 0});
    const double a = lp05.RiseFactor();
    double s = 0;
    // The step is s + (gain * x - s) * factor, worked out in long double and rounded to double
    // after each sample. Exact equality holds only if this copy rounds at the same places as the
    // filter.
    s = static_cast<double>(s + (2.0L * 1 - s) * a);
    EXPECT_EQ(y[0], s);
    s = static_cast<double>(s + (2.0L * 1 - s) * a);
    EXPECT_EQ(y[1], s);
    s = static_cast<double>(s + (2.0L * 0 - s) * a);
    EXPECT_EQ(y[2], s);
}

TEST(SmootherTest, AsymmetricSmootherRisesFastAndFallsSlowly) {
    TLP05NSFilter ns;
    ns.SetSampleFrequency(100);
    ns.SetSetting(3, 10);
    // The fall corner is a hundred times lower than the rise corner, so ten samples at 100 Hz are
    // enough to rise but hardly begin to fall.
    ns.SetSetting(4, 0.1);
    ns.Reset();
    std::vector<double> x(10, 1.0);
    std::vector<double> y = RunFilter(ns, x);
    EXPECT_GT(y[4], 0.9);
    // There is no Reset in between, so the fall starts from the level reached by the rise.
    y = RunFilter(ns, std::vector<double>(10, 0.0));
    EXPECT_GT(y[9], 0.9 * y[0]);
    EXPECT_LT(y[9], y[0]);
    EXPECT_GT(ns.RiseFactor(), 10 * ns.FallFactor());
}

// Converts a frequency to a smoothing factor and back. A usable factor lies above 0 and at most at
// 1. The allowed error grows with frequency, from 6e-6 Hz at 0.05 Hz to about 3e-3 Hz at 30 Hz.
TEST(SmootherTest, ConvertorRoundTrip) {
    TLP05RateFrequencyConvertor convertor;
    for (double f : {0.05, 1.0, 10.0, 30.0}) {
        SCOPED_TRACE(f);
        const long double alpha = convertor.FactorForFrequency(1e-9L, f, 100);
        EXPECT_GT(alpha, 0);
        EXPECT_LE(alpha, 1);
        EXPECT_NEAR(static_cast<double>(convertor.FrequencyForFactor(1e-9L, alpha, 100)), f,
                    1e-4 * f + 1e-6);
    }
    // A factor of 1 passes every frequency unchanged: no sign change, -1.
    EXPECT_EQ(convertor.FrequencyForFactor(1e-6L, 1, 100), -1);
}

// ---- Order-statistic filters ------------------------------------------------------------------

TEST(OrderFilterTest, MedianOfThree) {
    auto median = Make("MEDIAN(3)", 1);
    EXPECT_EQ(RunFilter(*median, {1, 5, 2, 8}), (std::vector<double>{1, 3, 2, 5}));
    median->Reset();
    EXPECT_EQ(RunFilter(*median, {42}), (std::vector<double>{42}));
}

TEST(OrderFilterTest, PercentileExtremes) {
    const std::vector<double> x = {3, -1, 4, 1, 5, 9, 2, 6};
    auto top = Make("PERCENTILLIAN(100/3)", 1);
    auto bottom = Make("PERCENTILLIAN(0/3)", 1);
    const std::vector<double> max = RunFilter(*top, x);
    const std::vector<double> min = RunFilter(*bottom, x);
    for (std::size_t n = 0; n < x.size(); ++n) {
        // Start of the window of at most three samples ending at n; the first two windows are
        // shorter.
        const std::size_t from = n >= 2 ? n - 2 : 0;
        EXPECT_EQ(max[n], *std::max_element(x.begin() + from, x.begin() + n + 1)) << n;
        EXPECT_EQ(min[n], *std::min_element(x.begin() + from, x.begin() + n + 1)) << n;
    }
}

TEST(OrderFilterTest, MeanWindowCoversOneSampleLessThanItsLength) {
    // A length of 3 averages two samples: 1, (1 + 2) / 2, (2 + 3) / 2, (3 + 4) / 2. Lengths 2 and
    // 1 both come down to a single sample and return the input exactly.
    EXPECT_EQ(RunFilter(*Make("MEAN(3)", 1), {1, 2, 3, 4}),
              (std::vector<double>{1, 1.5, 2.5, 3.5}));
    const std::vector<double> x = {5, -2, 7.25, 1e10};
    EXPECT_EQ(RunFilter(*Make("MEAN(2)", 1), x), x);
    EXPECT_EQ(RunFilter(*Make("MEAN(1)", 1), x), x);
    auto mean = Make("MEAN(3)", 1);
    RunFilter(*mean, {1, 2, 3});
    // Without an emptied window the 3 from the previous run would still count, and the first
    // output would be (3 + 10) / 2 = 6.5 instead of 10.
    mean->Reset();
    EXPECT_EQ(RunFilter(*mean, {10, 20}), (std::vector<double>{10, 15}));
}

TEST(OrderFilterTest, ShortWindowsUseOneSample) {
    // fs * S = 0.4 fails the check, but processing uses a window of one sample.
    auto median = Make("MEDIAN(0.4)", 1);
    // The failed check does not stop this filter from processing, unlike the low-pass, whose Reset
    // raises on a bad setting.
    EXPECT_EQ(median->CheckSettings(), 2);
    const std::vector<double> x = {3, 1, 2};
    EXPECT_EQ(RunFilter(*median, x), x);
}

TEST(OrderFilterTest, ShorteningTheMeanWindowDoesNotBreakIt) {
    auto mean = Make("MEAN(10)", 1);
    RunFilter(*mean, Noise(8, 8));
    // The window now holds more samples than its new length allows. The run straight after this is
    // only required not to fail; exact values are checked after Reset.
    mean->SetSetting(2, 3);
    EXPECT_NO_THROW(RunFilter(*mean, {1, 2, 3, 4}));
    mean->Reset();
    EXPECT_EQ(RunFilter(*mean, {1, 2, 3, 4}), (std::vector<double>{1, 1.5, 2.5, 3.5}));
}

TEST(OrderFilterTest, ProcessRefusesWindowsBeyondTheLimits) {
    // A window of 1e11 samples is far above the limit of 65535, so processing must refuse it
    // rather than fall back to a shorter one.
    auto median = Make("MEDIAN(1e9)", 100);
    EXPECT_THROW(RunFilter(*median, {1}), EFilterRange);
    auto mean = Make("MEAN(1e300)", 100);
    EXPECT_THROW(RunFilter(*mean, {1}), EFilterRange);
}

TEST(OrderFilterTest, SixteenBitMedian) {
    TMedianFilter median;
    median.SetSampleFrequency(1);
    // The median has no gain, so setting 2 is the window length, here two samples at 1 Hz.
    median.SetSetting(2, 2);
    std::vector<std::int16_t> x = {1, 2, 10};
    median.Process(x, x, 0, 2);
    // means of 1 and 2 (1.5 -> 2, ties to even) and of 2 and 10
    EXPECT_EQ(x, (std::vector<std::int16_t>{1, 2, 6}));
}

} // namespace
