/*
 * Exercises the analysis parameters, their validation, the choice of undersampling factor, and the
 * per-second arithmetic, without reading a real signal. Most tests build a TTestAnalysis, give it
 * an input frequency, apply a preset, change one thing, then compare return values, the message
 * list and the change count. State matters throughout: range-checked setters drop the Validated
 * flag, Validate rebuilds the messages and fills in an undersampling factor left at 0, and later
 * calls see both. A preset overwrites F0, B, Fc and the smoother rate, so it has to come before a
 * test's own values. The last tests call the computation helpers and the results formatting
 * directly, with no analysis object.
 */
#include "analysis/uKestrel.h"

#include "analysis/uResultsLayout.h"
#include "common/udRoot.h"
#include "uAnalysisFixtures.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;
using kestrel::common::TErrorMessageEntry;

namespace {

// Marks a value that is not set. It compares unequal to everything, itself included, so tests must
// use std::isnan rather than EXPECT_EQ on it.
const double NaN = std::nan("");

// An analysis whose input sample frequency the test chooses, standing in for a selected signal.
class TTestAnalysis : public TKestrelAnalysis {
public:
    double SampleFrequency() const override { return m_Fs; }
    // Changes the input without telling the analysis (as a changed file on disk would).
    void SetInputSampleFrequency(double fs) { m_Fs = fs; }

    using TCustomMCAnalysis::SetPiBCode;
    // This and the next two setters write straight into the constants, so they neither fire
    // OnChange nor clear the Validated flag.
    void SetArtifactSpread(std::int32_t v) { m_Constants.ArtifactSpread = v; }
    void SetMCEventSamples(std::int32_t v) { m_Constants.MCEventSamples = v; }
    void SetMCgain(double v) { m_Constants.MCgain = v; }

private:
    double m_Fs = NaN;
};

// Counts the change notifications of an analysis.
struct TChangeCounter {
    int Count = 0;
    void* LastSender = nullptr;
    void OnChange(void* sender) {
        ++Count;
        LastSender = sender;
    }
};

using kestrel::testing::TProgressRecorder;

// Returns the list by value, so the result keeps its entries when the analysis later clears or
// extends its messages.
std::vector<TErrorMessageEntry> Entries(const TCustomMCAnalysis& analysis) {
    return analysis.Errors().Entries();
}

} // namespace

TEST(TKestrelAnalysisTest, DefaultsAfterConstruction) {
    TTestAnalysis a;
    EXPECT_EQ(a.LowestLPFilter(), 0);
    EXPECT_EQ(a.HighestHPFilter(), 0);
    EXPECT_EQ(a.F0(), 0);
    EXPECT_EQ(a.B(), 0);
    EXPECT_EQ(a.Fc(), 0);
    EXPECT_EQ(a.SmootherRate(), 0);
    EXPECT_EQ(a.UnderSampling(), 0);
    EXPECT_EQ(a.IIRBackpolate(), 0.5);
    EXPECT_EQ(a.DUEFilter(), "DUE");
    EXPECT_EQ(a.XPiBPlus(), 9);
    EXPECT_EQ(a.XPiBMinus(), -9);
    EXPECT_EQ(a.XPiBZero(), 10);
    EXPECT_EQ(a.OutputFileName(), "");
    EXPECT_FALSE(a.Overwrite());
    EXPECT_EQ(a.PatientId(), "");
    EXPECT_FALSE(a.Cancelled());
    EXPECT_FALSE(a.Validated());
    EXPECT_EQ(a.SignalDefinition(), "");
    EXPECT_EQ(a.PiBCode(), 0);
    // Code 0 stands for the value 0 itself. The exponential formula would give Y0 * e^0 = 0.0001
    // instead, so zero has to be treated apart.
    EXPECT_EQ(a.PiBValue(), 0);
    EXPECT_FALSE(a.Errors().HasErrors());

    EXPECT_EQ(a.ResultRecordSamples(), 1800);
    EXPECT_EQ(a.ResultSignalCount(), 14);
    // The L suffix matters: where long double is wider than double, 0.001 and 0.001L are different
    // numbers and an exact comparison with the plain literal would fail.
    EXPECT_EQ(a.LogFloat_A(), 0.001L);
    EXPECT_EQ(a.LogFloat_Y0(), 0.0001L);
    EXPECT_EQ(a.PreferredComputationFrequency(), 56.0);
    EXPECT_EQ(a.BandFactor(), 3.0);
    EXPECT_EQ(a.FormatSettings().DecimalSeparator, '.');
    // The signals lie back to back in a result record, so signal i starts at i times the samples
    // per record: the last one, 13, starts at 23400 and the record holds 14 * 1800 = 25200
    // samples.
    for (std::size_t i = 0; i < 14; ++i)
        EXPECT_EQ(a.ResultSignalOffset(i), static_cast<std::int32_t>(i) * 1800);

    EXPECT_EQ(a.DUEGain(), 200.0);
    EXPECT_EQ(a.SEGain(), 8.0);
    EXPECT_EQ(a.TraceScale(), 1.0);
    EXPECT_EQ(a.HistogramLow(), -2000);
    EXPECT_EQ(a.HistogramHigh(), 30000);
    EXPECT_EQ(
        a.PiBTemplate(),
        "(2/3)*(-0.5894)*(HEAV(x+(2*Pi))-HEAV(x+(Pi/2)))+(HEAV(x+(Pi/2))-HEAV(x))*((sin(2*x))/"
        "(2*x))+(HEAV(x)-HEAV(x-Pi/2))*((sin(2*x))/(2*x))");
    EXPECT_EQ(a.TemplatePoints(), 6000);
    EXPECT_EQ(a.HistogramSmoothing(), 0.2);
    EXPECT_EQ(a.ArtifactSpread(), 7);
    EXPECT_EQ(a.MCEventSamples(), 1);
    EXPECT_EQ(a.MCgain(), 10.0);
    EXPECT_EQ(a.MCEventFactor(), 2.0);
    EXPECT_EQ(a.MCJumpFactor(), 0.5);

    // Without an input reader no signal is ever selected.
    TKestrelAnalysis plain;
    EXPECT_TRUE(std::isnan(plain.SampleFrequency()));
}

TEST(TKestrelAnalysisTest, RecordLayoutFollowsTheSamplesPerRecord) {
    TTestAnalysis a;
    // The offsets are derived from the samples per record and must move with it: signal 13 now
    // starts at 780 instead of 23400.
    a.SetResultRecordSamples(60);
    EXPECT_EQ(a.ResultSignalOffset(0), 0);
    EXPECT_EQ(a.ResultSignalOffset(13), 13 * 60);
    EXPECT_THROW(a.SetResultRecordSamples(0), EMicroContinuity);
    EXPECT_THROW(a.SetResultSignalCount(0), EMicroContinuity);
    // A refused zero must leave the earlier layout whole, because the offsets are computed from
    // these two values.
    EXPECT_EQ(a.ResultRecordSamples(), 60);
    EXPECT_EQ(a.ResultSignalCount(), 14);
}

TEST(TKestrelAnalysisTest, RangeCheckedSettersNotifyAndInvalidate) {
    struct Row {
        const char* name;
        void (*set)(TCustomMCAnalysis&);
    };
    // Most rows store the value the analysis already holds: 70 is set below, the Slow Wave preset
    // supplies F0, B, Fc and the rate, and validation chooses factor 5. The setters must therefore
    // notify and invalidate even when nothing differs. The lambdas capture nothing, which lets
    // them convert to plain function pointers.
    const Row rows[] = {
        {"LowestLPFilter", [](TCustomMCAnalysis& a) { a.SetLowestLPFilter(70); }},
        {"HighestHPFilter", [](TCustomMCAnalysis& a) { a.SetHighestHPFilter(0.5); }},
        {"F0", [](TCustomMCAnalysis& a) { a.SetF0(1); }},
        {"B", [](TCustomMCAnalysis& a) { a.SetB(1.5); }},
        {"Fc", [](TCustomMCAnalysis& a) { a.SetFc(1.8); }},
        {"SmootherRate", [](TCustomMCAnalysis& a) { a.SetSmootherRate(0.01666); }},
        {"UnderSampling", [](TCustomMCAnalysis& a) { a.SetUnderSampling(5); }},
        {"SignalDefinition", [](TCustomMCAnalysis& a) { a.SetSignalDefinition("0:(0)"); }},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TTestAnalysis a;
        a.SetInputSampleFrequency(256);
        a.ApplyQuickSettings(TQuickSetting::SlowWave);
        // The preset leaves LP at 0, which cannot pass validation because the upper frequency
        // limit would be 0 too.
        a.SetLowestLPFilter(70);
        ASSERT_TRUE(a.Validate());
        ASSERT_TRUE(a.Validated());
        TChangeCounter counter;
        // Subscribed only after the setup, so the preset, the LP setter and Validate are not
        // counted.
        a.OnChange().Subscribe(&counter, &TChangeCounter::OnChange);
        row.set(a);
        EXPECT_EQ(counter.Count, 1);
        // The sender is the address of the TCustomMCAnalysis part. The cast goes through that type
        // first, since converting a derived pointer straight to void* need not give the same
        // address.
        EXPECT_EQ(counter.LastSender, static_cast<void*>(static_cast<TCustomMCAnalysis*>(&a)));
        EXPECT_FALSE(a.Validated());
    }
}

// These properties do not feed the validation messages, so storing them is silent. A notification
// added to one of these setters would break the zero count below.
TEST(TKestrelAnalysisTest, PlainStoresDoNotNotify) {
    TTestAnalysis a;
    TChangeCounter counter;
    a.OnChange().Subscribe(&counter, &TChangeCounter::OnChange);
    a.SetIIRBackpolate(0.25);
    a.SetOutputFileName("out.edf");
    a.SetOverwrite(true);
    a.SetPatientId("X");
    a.SetCancelled(true);
    EXPECT_EQ(counter.Count, 0);
    EXPECT_EQ(a.IIRBackpolate(), 0.25);
    EXPECT_EQ(a.OutputFileName(), "out.edf");
    EXPECT_TRUE(a.Overwrite());
    EXPECT_EQ(a.PatientId(), "X");
    EXPECT_TRUE(a.Cancelled());
}

TEST(TKestrelAnalysisTest, CheckedSettersRefuseWithTheirMessages) {
    struct Row {
        const char* name;
        void (*set)(TCustomMCAnalysis&);
        const char* message;
    };
    // Zero is refused on both sides, so the limits are strict: XPiBMinus must be below 0, XPiBPlus
    // and XPiBZero above 0. Filter names are matched with their case, and an empty name is refused
    // like an unknown one.
    const Row rows[] = {
        {"XPiBMinus 0", [](TCustomMCAnalysis& a) { a.SetXPiBMinus(0); }, "XPiBminus should be < 0"},
        {"XPiBMinus 3", [](TCustomMCAnalysis& a) { a.SetXPiBMinus(3); }, "XPiBminus should be < 0"},
        {"XPiBPlus 0", [](TCustomMCAnalysis& a) { a.SetXPiBPlus(0); }, "XPiBplus should be > 0"},
        {"XPiBPlus -1", [](TCustomMCAnalysis& a) { a.SetXPiBPlus(-1); }, "XPiBplus should be > 0"},
        {"XPiBZero 0", [](TCustomMCAnalysis& a) { a.SetXPiBZero(0); }, "XPiBzero should be > 0"},
        {"DUE lower case", [](TCustomMCAnalysis& a) { a.SetDUEFilter("due2007"); },
         "Invalid DUE filtername"},
        {"DUE1999", [](TCustomMCAnalysis& a) { a.SetDUEFilter("DUE1999"); },
         "Invalid DUE filtername"},
        {"empty DUE", [](TCustomMCAnalysis& a) { a.SetDUEFilter(""); }, "Invalid DUE filtername"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TTestAnalysis a;
        a.SetInputSampleFrequency(256);
        a.ApplyQuickSettings(TQuickSetting::SlowWave);
        a.SetLowestLPFilter(70);
        ASSERT_TRUE(a.Validate());
        TChangeCounter counter;
        a.OnChange().Subscribe(&counter, &TChangeCounter::OnChange);
        // Written out as try and catch because the message text is compared as well as the
        // exception type. Without the ADD_FAILURE a setter that silently accepted the value would
        // go unnoticed here.
        try {
            row.set(a);
            ADD_FAILURE() << "no exception";
        } catch (const EMicroContinuity& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
        // The old values stay, and nothing is announced.
        EXPECT_EQ(a.XPiBPlus(), 9);
        EXPECT_EQ(a.XPiBMinus(), -9);
        EXPECT_EQ(a.XPiBZero(), 10);
        EXPECT_EQ(a.DUEFilter(), "DUE");
        EXPECT_EQ(counter.Count, 0);
        // A refused value changes nothing, so the earlier validation must still stand. The setter
        // has to check before it stores, notifies or invalidates.
        EXPECT_TRUE(a.Validated());
    }
}

TEST(TKestrelAnalysisTest, CheckedSettersAcceptValidValues) {
    TTestAnalysis a;
    TChangeCounter counter;
    a.OnChange().Subscribe(&counter, &TChangeCounter::OnChange);
    // 1 and -1 are the whole numbers nearest to the refused 0, so they pin the limits from the
    // accepted side.
    a.SetXPiBPlus(1);
    a.SetXPiBMinus(-1);
    a.SetXPiBZero(20);
    for (const char* name : {"DUE1987", "DUE2007", "DUE"}) {
        a.SetDUEFilter(name);
        EXPECT_EQ(a.DUEFilter(), name);
    }
    EXPECT_EQ(a.XPiBPlus(), 1);
    EXPECT_EQ(a.XPiBMinus(), -1);
    EXPECT_EQ(a.XPiBZero(), 20);
    // Unlike the range-checked setters, these stay silent even when they accept a new value.
    EXPECT_EQ(counter.Count, 0);
}

TEST(TKestrelAnalysisTest, QuickSettingsNotifyOnce) {
    struct Row {
        TQuickSetting preset;
        double f0, b, fc, rate;
    };
    // Not-a-number in a row means that the preset leaves the parameter unset. Alpha and Spindles
    // give no F0 or smoother rate, and an analysis with these presets fails validation until both
    // are supplied.
    const Row rows[] = {{TQuickSetting::SlowWave, 1.0, 1.5, 1.8, 0.01666},
                        {TQuickSetting::Alpha, NaN, 3.5, 1.8, NaN},
                        {TQuickSetting::Spindles, NaN, 3.5, 1.8, NaN}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<int>(row.preset));
        TTestAnalysis a;
        TChangeCounter counter;
        a.OnChange().Subscribe(&counter, &TChangeCounter::OnChange);
        a.ApplyQuickSettings(row.preset);
        // A preset stores four parameters but must announce them as one change, so listeners do
        // not react to a half-applied preset.
        EXPECT_EQ(counter.Count, 1);
        // Not-a-number never equals itself, so an expected unset value has to be matched with
        // std::isnan; other values must match exactly.
        auto same = [](double actual, double expected) {
            return std::isnan(expected) ? std::isnan(actual) : actual == expected;
        };
        EXPECT_TRUE(same(a.F0(), row.f0)) << a.F0();
        EXPECT_TRUE(same(a.B(), row.b)) << a.B();
        EXPECT_TRUE(same(a.Fc(), row.fc)) << a.Fc();
        EXPECT_TRUE(same(a.SmootherRate(), row.rate)) << a.SmootherRate();
    }
    TTestAnalysis a;
    // The cast forces a value that names no preset; it has to be refused instead of falling
    // through with the parameters untouched.
    EXPECT_THROW(a.ApplyQuickSettings(static_cast<TQuickSetting>(4)), EMicroContinuity);
}

TEST(TKestrelAnalysisTest, UpdatesNestAndFireOnceAtTheEnd) {
    TTestAnalysis a;
    TChangeCounter counter;
    a.OnChange().Subscribe(&counter, &TChangeCounter::OnChange);
    a.BeginUpdate();
    a.BeginUpdate();
    // Two changes, one of them a whole preset, happen while the depth is 2. They are only
    // remembered, and are merged into the single notification of the outermost EndUpdate.
    a.SetF0(2);
    a.ApplyQuickSettings(TQuickSetting::Alpha);
    a.EndUpdate();
    // The inner EndUpdate brings the depth from 2 to 1, which must not fire yet.
    EXPECT_EQ(counter.Count, 0);
    a.EndUpdate();
    EXPECT_EQ(counter.Count, 1);
    // An update without any change still fires once; an unmatched EndUpdate does nothing.
    a.BeginUpdate();
    a.EndUpdate();
    EXPECT_EQ(counter.Count, 2);
    a.EndUpdate();
    EXPECT_EQ(counter.Count, 2);
    // Shows that the unmatched EndUpdate did not push the depth below zero: outside any update a
    // setter must again notify at once.
    a.SetB(1);
    EXPECT_EQ(counter.Count, 3);
}

// Reset restores the Slow Wave values and clears the patient, signal and messages, but leaves the
// filters, the factor, the DUE and piB settings and the output file alone. The values set first
// differ from the defaults, so a field wrongly reset shows up.
TEST(TKestrelAnalysisTest, ResetKeepsTheFineSettings) {
    TTestAnalysis a;
    a.SetLowestLPFilter(70);
    a.SetHighestHPFilter(0.5);
    a.SetUnderSampling(4);
    a.SetIIRBackpolate(0.3);
    a.SetDUEFilter("DUE2007");
    a.SetXPiBPlus(5);
    a.SetXPiBMinus(-5);
    a.SetXPiBZero(6);
    a.SetOutputFileName("out.edf");
    a.SetOverwrite(true);
    a.SetPatientId("P");
    a.SetSignalDefinition("0:(1)");
    // Alpha makes F0 and the rate not-a-number and B 3.5, so the values expected after Reset can
    // only come from Reset itself.
    a.ApplyQuickSettings(TQuickSetting::Alpha);
    // Added last, because SetSignalDefinition clears the message list and would otherwise remove
    // it before Reset is tested.
    a.Errors().Add("old message");

    a.Reset();
    EXPECT_EQ(a.F0(), 1.0);
    EXPECT_EQ(a.B(), 1.5);
    EXPECT_EQ(a.Fc(), 1.8);
    EXPECT_EQ(a.SmootherRate(), 0.01666);
    EXPECT_EQ(a.PatientId(), "");
    EXPECT_EQ(a.SignalDefinition(), "");
    EXPECT_FALSE(a.Errors().HasErrors());
    EXPECT_EQ(a.LowestLPFilter(), 70);
    EXPECT_EQ(a.HighestHPFilter(), 0.5);
    EXPECT_EQ(a.UnderSampling(), 4);
    EXPECT_EQ(a.IIRBackpolate(), 0.3);
    EXPECT_EQ(a.DUEFilter(), "DUE2007");
    EXPECT_EQ(a.XPiBPlus(), 5);
    EXPECT_EQ(a.XPiBMinus(), -5);
    EXPECT_EQ(a.XPiBZero(), 6);
    EXPECT_EQ(a.OutputFileName(), "out.edf");
    EXPECT_TRUE(a.Overwrite());
}

TEST(TKestrelAnalysisTest, SignalSelectionClearsMessages) {
    TTestAnalysis a;
    a.Errors().Add("old");
    // Messages describe the signal that was selected before, so choosing another must drop them.
    a.SetSignalDefinition("0:(2)");
    EXPECT_EQ(a.SignalDefinition(), "0:(2)");
    EXPECT_FALSE(a.Errors().HasErrors());
}

namespace {

// One case for ValidationTest. The rows use designated initializers, which must follow the
// declaration order of these fields, so moving a field means reordering the rows.
struct TValidationRow {
    const char* name;
    double fs;
    TQuickSetting preset;
    double lp, hp;
    // Overrides of the preset's values (not-a-number keeps the preset's).
    double f0 = std::nan(""), b = std::nan(""), fc = std::nan(""), rate = std::nan("");
    // 0 lets Validate choose the factor; any other value is taken as given and must survive.
    std::int32_t forcedUnderSampling = 0;
    // An empty list also means that Validate has to succeed.
    std::vector<TErrorMessageEntry> expected{};
    // Compared after failed validations too. 0 means that no factor was chosen, either because an
    // earlier check stopped the work or because none fits.
    std::int32_t expectedUnderSampling = 0;
};

// googletest finds this by argument-dependent lookup, so it has to stay in the namespace of
// TValidationRow. Without it a failing case would not be shown by its name.
void PrintTo(const TValidationRow& row, std::ostream* os) {
    *os << row.name;
}

class ValidationTest : public ::testing::TestWithParam<TValidationRow> {};

const char* const NoValidUnderSampler =
    "No valid IIRunderSampler value with these parameters. F0 and/or Fc too large, or LP too "
    "small";
const char* const NoComputationFrequency =
    "Unable to find a valid computation frequency. F0 and/or Fc too large, or LP too small";

// The line after a range message of the input's sampling frequency (256 Hz in these rows).
std::string InputRange(const char* name, const char* value) {
    return std::string(name) + " is " + value +
           " Hz, the sampling frequency of the input signal is 256 Hz";
}

// The line after NoValidUnderSampler, for the Slow Wave preset's Fc at 256 Hz.
std::string ComputationLimits(const char* fMin, const char* f0, const char* fMax, const char* lp) {
    // The numbers come in as text, so the expected line also fixes how they are printed, for
    // example 5.4 for 3 x 1.8 and 52.5 for 0.75 x 70. Only rows at 256 Hz that keep Fc at 1.8 can
    // use it.
    return std::string("the computation frequency must be at least ") + fMin +
           " Hz (3 x the larger of F0 " + f0 + " Hz and Fc 1.8 Hz) and at most " + fMax +
           " Hz (the smaller of the sampling frequency 256 Hz and 0.75 x LP " + lp + " Hz)";
}

} // namespace

TEST_P(ValidationTest, ReportsMessagesAndChoosesTheFactor) {
    const TValidationRow& row = GetParam();
    TTestAnalysis a;
    a.SetInputSampleFrequency(row.fs);
    // Has to come before the overrides, since the preset writes F0, B, Fc and the rate and would
    // undo them.
    a.ApplyQuickSettings(row.preset);
    a.SetLowestLPFilter(row.lp);
    a.SetHighestHPFilter(row.hp);
    if (!std::isnan(row.f0))
        a.SetF0(row.f0);
    if (!std::isnan(row.b))
        a.SetB(row.b);
    if (!std::isnan(row.fc))
        a.SetFc(row.fc);
    if (!std::isnan(row.rate))
        a.SetSmootherRate(row.rate);
    // Set explicitly even when it is 0, because a factor other than 0 switches off the automatic
    // choice.
    a.SetUnderSampling(row.forcedUnderSampling);

    const bool ok = a.Validate();
    // Return value, Validated flag and message list must agree: success means exactly that the
    // list is empty.
    EXPECT_EQ(ok, row.expected.empty());
    EXPECT_EQ(a.Validated(), row.expected.empty());
    const auto entries = Entries(a);
    // Stops here when the lengths differ, because the loop indexes both lists with the same
    // counter.
    ASSERT_EQ(entries.size(), row.expected.size()) << a.Errors().Text();
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].Message, row.expected[i].Message);
        EXPECT_EQ(entries[i].Code, row.expected[i].Code) << entries[i].Message;
    }
    EXPECT_EQ(a.UnderSampling(), row.expectedUnderSampling);
}

// The rows follow the stages of validation. A missing sample frequency stops at once, so LP -1
// goes unreported. Range failures are collected together, inclusive at both ends, and then stop it
// with factor 0. The limits HP < 3 x F0 and B < 2 x F0 are strict but do not stop it, which is why
// those rows expect messages and factor 5. The factor wanted is the one whose frequency lies
// closest to 56 Hz. With equal limits (51 and 51) only the final message appears, because just
// fMin > fMax counts as an impossible band.
INSTANTIATE_TEST_SUITE_P(
    TKestrelAnalysisTest, ValidationTest,
    ::testing::Values(
        TValidationRow{.name = "NoSignalSelected",
                       .fs = std::nan(""),
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 0.5,
                       .expected = {{"Samplefrequency should be > 0", 1101}}},
        TValidationRow{.name = "ZeroSampleFrequency",
                       .fs = 0,
                       .preset = TQuickSetting::SlowWave,
                       .lp = -1,
                       .hp = 0.5,
                       .expected = {{"Samplefrequency should be > 0", 1101}}},
        // 256 Hz, LP 70: fMax 52.5, fMin 5.4, factors 5 to 47; 5 gives 51.2 Hz.
        TValidationRow{.name = "WorkedExample256Hz",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 0.5,
                       .expectedUnderSampling = 5},
        // 250 Hz, LP 100: fMax 75, factors from 4; 62.5 Hz is 6.5 away, 50 Hz only 6.
        TValidationRow{.name = "Exact50HzAt250Hz",
                       .fs = 250,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 100,
                       .hp = 0.5,
                       .expectedUnderSampling = 5},
        // 192 Hz, LP 96: factors from 3; 64 Hz and 48 Hz are both 8 away: the smaller wins.
        TValidationRow{.name = "TieKeepsTheSmallerFactor",
                       .fs = 192,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 96,
                       .hp = 0.5,
                       .expectedUnderSampling = 3},
        // A slow signal: factors 2 to 5, 16 Hz is the closest.
        TValidationRow{.name = "LowSampleFrequency",
                       .fs = 32,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 32,
                       .hp = 0.5,
                       .expectedUnderSampling = 2},
        // A fast signal: the search starts near fs / 56 and finds the best factor.
        TValidationRow{.name = "FastSignal",
                       .fs = 1e6,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 1000,
                       .hp = 0.5,
                       .expectedUnderSampling = 17857},
        TValidationRow{.name = "LPZeroGivesTwoMessages",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 0,
                       .hp = 0,
                       .expected = {{NoValidUnderSampler, 1100},
                                    {ComputationLimits("5.4", "1", "0", "0"), 1100},
                                    {"Exception: Floating point division by zero", 1100}}},
        TValidationRow{.name = "AlphaWithoutF0",
                       .fs = 256,
                       .preset = TQuickSetting::Alpha,
                       .lp = 70,
                       .hp = 0.5,
                       .expected = {{"0 <= F0 <= Fsample", 1104},
                                    {"F0 is nan Hz, the sampling frequency of the input signal "
                                     "is 256 Hz",
                                     1104},
                                    {"0 <= rate <= 1", 1107},
                                    {"Rate is nan per second", 1107}}},
        TValidationRow{.name = "RangeChecksInOrder",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 300,
                       .hp = -1,
                       .f0 = -1,
                       .b = 257,
                       .fc = 1000,
                       .rate = 1.5,
                       .expected = {{"0 <= LP <= Fsample", 1102},
                                    {InputRange("LP", "300"), 1102},
                                    {"0 <= HP <= Fsample", 1103},
                                    {InputRange("HP", "-1"), 1103},
                                    {"0 <= F0 <= Fsample", 1104},
                                    {InputRange("F0", "-1"), 1104},
                                    {"0 <= B0 <= Fsample", 1105},
                                    {InputRange("B0", "257"), 1105},
                                    {"0 <= Fc <= Fsample", 1106},
                                    {InputRange("Fc", "1000"), 1106},
                                    {"0 <= rate <= 1", 1107},
                                    {"Rate is 1.5 per second", 1107}}},
        TValidationRow{.name = "HPAboveLP",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 80,
                       .expected = {{"HP <= LP", 1102}, {"HP is 80 Hz, LP is 70 Hz", 1102}}},
        TValidationRow{.name = "LimitsAreInclusive",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 256,
                       .hp = 0,
                       .rate = 1,
                       .expectedUnderSampling = 5},
        TValidationRow{.name = "HPEqualToThreeF0",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 3,
                       .expected = {{"HP filter should be < 3Hz", 1103},
                                    {"HP is 3 Hz, the limit is 3 x F0 1 Hz", 1103}},
                       .expectedUnderSampling = 5},
        TValidationRow{.name = "HPLimitFormattedWithDecimalPoint",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 2,
                       .f0 = 0.5,
                       .b = 0.9,
                       .expected = {{"HP filter should be < 1.5Hz", 1103},
                                    {"HP is 2 Hz, the limit is 3 x F0 0.5 Hz", 1103}},
                       .expectedUnderSampling = 5},
        TValidationRow{
            .name = "BEqualToTwoF0",
            .fs = 256,
            .preset = TQuickSetting::SlowWave,
            .lp = 70,
            .hp = 0.5,
            .b = 2,
            .expected = {{"B0 should be < 2*F0", 1105}, {"B0 is 2 Hz, F0 is 1 Hz", 1105}},
            .expectedUnderSampling = 5},
        // fMin 60 > fMax 52.5: factors 5 to 4, none.
        TValidationRow{.name = "BandTooHighForLP",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 0.5,
                       .f0 = 20,
                       .expected = {{NoValidUnderSampler, 1100},
                                    {ComputationLimits("60", "20", "52.5", "70"), 1100},
                                    {NoComputationFrequency, 1100}}},
        // 250 Hz, fMin = fMax = 51: factors from 5 up to 4, none.
        TValidationRow{.name = "NoFactorBetweenTheLimits",
                       .fs = 250,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 68,
                       .hp = 0.5,
                       .f0 = 17,
                       .expected = {{NoComputationFrequency, 1100}}},
        TValidationRow{.name = "ForcedFactorBeyondTheRangeStays",
                       .fs = 250,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 68,
                       .hp = 0.5,
                       .f0 = 17,
                       .forcedUnderSampling = 48,
                       .expected = {{NoComputationFrequency, 1100}},
                       .expectedUnderSampling = 48},
        TValidationRow{.name = "ForcedFactorInsideTheRangeStays",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 0.5,
                       .forcedUnderSampling = 7,
                       .expectedUnderSampling = 7},
        // f0 = Fc = 0: fMin is 0, and the division by it is reported, not passed as infinity.
        TValidationRow{.name = "ZeroBandDividesByZero",
                       .fs = 256,
                       .preset = TQuickSetting::SlowWave,
                       .lp = 70,
                       .hp = 0,
                       .f0 = 0,
                       .b = 0,
                       .fc = 0,
                       .expected = {{"HP filter should be < 0Hz", 1103},
                                    {"HP is 0 Hz, the limit is 3 x F0 0 Hz", 1103},
                                    {"B0 should be < 2*F0", 1105},
                                    {"B0 is 0 Hz, F0 is 0 Hz", 1105},
                                    {"Exception: Floating point division by zero", 1100}}}),
    [](const ::testing::TestParamInfo<TValidationRow>& row) { return row.param.name; });

TEST(TKestrelAnalysisTest, ValidatedAnalysisIsNotCheckedAgain) {
    TTestAnalysis a;
    a.SetInputSampleFrequency(256);
    a.ApplyQuickSettings(TQuickSetting::SlowWave);
    a.SetLowestLPFilter(70);
    ASSERT_TRUE(a.Validate());
    EXPECT_EQ(a.UnderSampling(), 5);
    // The input changes behind the analysis's back: a second Validate does no work.
    a.SetInputSampleFrequency(NaN);
    a.Errors().Add("stale");
    EXPECT_TRUE(a.Validate());
    // The shortcut still empties the message list; otherwise a successful Validate could leave old
    // messages standing.
    EXPECT_FALSE(a.Errors().HasErrors());
    // A parameter change makes it check again.
    a.SetFc(1.9);
    EXPECT_FALSE(a.Validate());
    ASSERT_EQ(Entries(a).size(), 1u);
    EXPECT_EQ(Entries(a)[0].Message, "Samplefrequency should be > 0");
}

TEST(TKestrelAnalysisTest, ChosenFactorIsKeptByALaterValidation) {
    TTestAnalysis a;
    a.SetInputSampleFrequency(256);
    a.ApplyQuickSettings(TQuickSetting::SlowWave);
    a.SetLowestLPFilter(70);
    ASSERT_TRUE(a.Validate());
    EXPECT_EQ(a.UnderSampling(), 5);
    EXPECT_EQ(a.ComputationFrequency(), 51.2);
    // This alone does not invalidate anything; the LP setter on the next line does, and so makes
    // the second Validate do its work with 250 Hz.
    a.SetInputSampleFrequency(250);
    a.SetLowestLPFilter(100);
    ASSERT_TRUE(a.Validate());
    // The first pass left 5 in place of 0, and a factor other than 0 is treated like a forced one.
    // The frequency follows the new input: 250 / 5 = 50 Hz.
    EXPECT_EQ(a.UnderSampling(), 5);
    EXPECT_EQ(a.ComputationFrequency(), 50.0);
    // The lower limit uses the larger of F0 (1) and Fc (1.8), and the upper one the smaller of 250
    // and 0.75 x 100. Both are recomputed in the second pass although the factor is kept.
    EXPECT_EQ(a.FMin(), 1.8 * 3.0);
    EXPECT_EQ(a.FMax(), 75.0);
}

// The threshold checks do not stop at the first failure, report with code 0, and add to the
// message list without clearing it. Each row starts from settings that pass and breaks one or more
// of them.
TEST(TKestrelAnalysisTest, ThresholdChecks) {
    struct Row {
        const char* name;
        void (*prepare)(TTestAnalysis&);
        std::vector<std::string> expected;
    };
    const Row rows[] = {
        {"all fine", [](TTestAnalysis&) {}, {}},
        {"no piB",
         [](TTestAnalysis& a) { a.SetPiBCode(0); },
         {"piB=0 is smaller than LogFloat_Y0*10"}},
        // Code 2302 is 0.0001 * e^2.302 = 0.000999..., just below 10 * Y0.
        {"piB just too small",
         [](TTestAnalysis& a) { a.SetPiBCode(2302); },
         {"piB=2302 is smaller than LogFloat_Y0*10"}},
        {"artifact spread",
         [](TTestAnalysis& a) { a.SetArtifactSpread(0); },
         {"Artifact thresholds or -spread incorrect"}},
        {"event samples",
         [](TTestAnalysis& a) { a.SetMCEventSamples(0); },
         {"MCEventSamples=0 but should be >= 1"}},
        {"gain", [](TTestAnalysis& a) { a.SetMCgain(0.5); }, {"MCgain=0.5 but should be >= 1.0"}},
        {"rate zero",
         [](TTestAnalysis& a) { a.SetSmootherRate(0); },
         {"SmoothRate=0 but should be > 0.0 and < 1.0"}},
        {"rate one",
         [](TTestAnalysis& a) { a.SetSmootherRate(1); },
         {"SmoothRate=1 but should be > 0.0 and < 1.0"}},
        {"rate not set",
         [](TTestAnalysis& a) { a.SetSmootherRate(NaN); },
         {"SmoothRate=nan but should be > 0.0 and < 1.0"}},
        {"several",
         [](TTestAnalysis& a) {
             a.SetArtifactSpread(0);
             a.SetPiBCode(-5000);
             // 0.5 lies inside the open range from 0 to 1, so it adds no third message.
             a.SetSmootherRate(0.5);
         },
         {"Artifact thresholds or -spread incorrect", "piB=-5000 is smaller than LogFloat_Y0*10"}},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        TTestAnalysis a;
        a.ApplyQuickSettings(TQuickSetting::SlowWave);
        // Gives 0.0001 * e^5, about 0.0148 and well above the limit of 10 * Y0 = 0.001. Without it
        // each row would also report piB=0.
        a.SetPiBCode(5000);
        row.prepare(a);
        a.Errors().Add("earlier pass");
        // False even for the row without faults, because the result reflects the whole message
        // list, including the entry added just before.
        EXPECT_FALSE(a.ValidateThresholds()); // the earlier message is kept
        const auto entries = Entries(a);
        ASSERT_EQ(entries.size(), row.expected.size() + 1) << a.Errors().Text();
        for (std::size_t i = 0; i < row.expected.size(); ++i) {
            // Entry 0 is the message of the earlier pass, so the expected ones start at index 1.
            EXPECT_EQ(entries[i + 1].Message, row.expected[i]);
            EXPECT_EQ(entries[i + 1].Code, 0);
        }
        a.Errors().Clear();
        // With the earlier message gone, the result depends on the row's own settings alone.
        EXPECT_EQ(a.ValidateThresholds(), row.expected.empty());
    }
}

TEST(TKestrelAnalysisTest, PiBValueFollowsTheCode) {
    TTestAnalysis a;
    a.SetPiBCode(1000);
    EXPECT_EQ(a.PiBCode(), 1000);
    // The value is Y0 * e^(code * A) = 0.0001 * e^(1000 * 0.001) = 0.0001 * e. The cast is there
    // because EXPECT_NEAR compares doubles.
    EXPECT_NEAR(static_cast<double>(a.PiBValue()), 0.000271828182845904, 1e-15);
}

TEST(TKestrelAnalysisTest, RunWithoutSignalReportsOnlyTheMissingSignal) {
    TKestrelAnalysis a;
    a.ApplyQuickSettings(TQuickSetting::SlowWave);
    a.SetLowestLPFilter(70);
    // The cancel flag and the message below are left-overs of an earlier run; Run must clear both
    // before it validates, or they would leak into its result.
    a.SetCancelled(true);
    a.Errors().Add("left over");
    TProgressRecorder progress;
    a.OnProgress().Subscribe(&progress, &TProgressRecorder::OnProgress);
    EXPECT_FALSE(a.Run());
    EXPECT_FALSE(a.Cancelled());
    const auto entries = Entries(a);
    ASSERT_EQ(entries.size(), 1u) << a.Errors().Text();
    EXPECT_EQ(entries[0].Message, "Samplefrequency should be > 0");
    EXPECT_EQ(entries[0].Code, 1101);
    // Progress starts only after validation has passed, so a refused run announces nothing, not
    // even an end.
    EXPECT_TRUE(progress.Percents.empty());
}

TEST(TKestrelAnalysisTest, ValidRunEndsItsProgressAtHundred) {
    TTestAnalysis a;
    a.SetInputSampleFrequency(256);
    a.ApplyQuickSettings(TQuickSetting::SlowWave);
    a.SetLowestLPFilter(70);
    TProgressRecorder progress;
    a.OnProgress().Subscribe(&progress, &TProgressRecorder::OnProgress);
    // The test analysis has no input signal and no results file name: the run fails at once.
    EXPECT_FALSE(a.Run());
    EXPECT_TRUE(a.Validated());
    EXPECT_EQ(Entries(a).size(), 1u);
    // Must stop the test if it fails, since back() on an empty vector is undefined.
    ASSERT_FALSE(progress.Percents.empty());
    // A run that fails after validation still has to close its progress, or a display that follows
    // it would never reach the end.
    EXPECT_EQ(progress.Percents.back(), 100.0);
}

// The factor search stops early; it must choose what trying every factor from uMin to uMax
// (keeping the first of equally good ones) chooses.
TEST(TKestrelAnalysisTest, FactorChoiceMatchesAnExhaustiveSearch) {
    // Mixes whole and fractional rates. LP starts at 5, where fMax is 3.75 and lies below fMin, so
    // combinations without any valid factor are compared as well; they expect 0.
    const double rates[] = {51.2, 100, 128, 200, 250, 256, 333.3, 500, 512, 1000, 1024, 2048, 5000};
    int compared = 0;
    for (const double fs : rates) {
        for (double lp = 5; lp <= fs; lp += fs / 37) {
            for (const double f0 : {0.3, 1.0, 2.5, 6.0}) {
                TTestAnalysis a;
                a.SetInputSampleFrequency(fs);
                a.ApplyQuickSettings(TQuickSetting::SlowWave);
                a.SetF0(f0);
                // B equal to F0 stays below 2 x F0, and HP 0.1 stays below 3 x F0 even for F0 0.3,
                // so those two checks add no messages.
                a.SetB(f0);
                a.SetHighestHPFilter(0.1);
                a.SetLowestLPFilter(lp);
                (void)a.Validate();
                const auto entries = Entries(a);
                // After a division by zero there are no usable limits to search between, so such a
                // combination is skipped.
                if (!entries.empty() && entries.front().Message.rfind("Exception", 0) == 0)
                    continue;
                const TExtended fMin = a.FMin(), fMax = a.FMax();
                // The factor 0.99 keeps a frequency that falls exactly on fMax. At 300 Hz with
                // fMax 75, 297 / 75 = 3.96 is cut to 3 and gives 4, which is exactly 75 Hz;
                // without it 300 / 75 + 1 would start at 5.
                const std::int64_t uMin = static_cast<std::int64_t>(fs * 0.99L / fMax) + 1;
                // Cutting off the fraction keeps fs / u at or above fMin: 256 / 5.4 = 47.4 gives
                // 47.
                const std::int64_t uMax = static_cast<std::int64_t>(fs / fMin);
                std::int32_t expected = 0;
                TExtended best = -1;
                for (std::int64_t u = uMin; u <= uMax; ++u) {
                    const TExtended f = fs / static_cast<TExtended>(u);
                    // -1 marks that nothing has been tried yet, which no real frequency can equal.
                    // The strict comparison keeps the smaller factor on a tie, such as 64 Hz and
                    // 48 Hz at 192 Hz.
                    if (best == -1 || std::fabs(56 - f) < std::fabs(56 - best)) {
                        expected = static_cast<std::int32_t>(u);
                        best = f;
                    }
                }
                ASSERT_EQ(a.UnderSampling(), expected)
                    << "fs " << fs << " lp " << lp << " f0 " << f0;
                ++compared;
            }
        }
    }
    // Guards against a test that passes because nearly all combinations were skipped.
    EXPECT_GT(compared, 1000);
}

TEST(ComputationValuesTest, WholeNumberFrequencySumsExactlyWSamples) {
    // 250 Hz in one-second records with factor 5: 50 Hz, r = 0.
    TComputationValues v;
    // The physical range of 6553.5 gives a scale just below 10, and the two gains enter the
    // physical factor as 200 * 8 = 1600.
    ASSERT_TRUE(detail::ComputeComputationValues(250, 5, 3276.7, -3276.8, 1.0, 200.0, 8.0, v));
    EXPECT_EQ(v.ComputationFrequency, 50.0);
    EXPECT_EQ(v.WholeSamplesPerSecond, 50);
    EXPECT_EQ(v.Remainder, 0);
    EXPECT_DOUBLE_EQ(v.SamplePeriod, 0.02);
    EXPECT_NEAR(v.SUFactor, 4.3159691e-5, 1e-12); // sqrt(2) / 32767
    EXPECT_DOUBLE_EQ(v.SSFactor, 25.0 * v.SUFactor * 0.02);
    EXPECT_NEAR(v.InputScale, 9.99984740978103, 1e-12); // 65534 / 6553.5
    EXPECT_DOUBLE_EQ(v.PhysicalFactor, v.InputScale * v.InputScale * 1600.0 * v.SUFactor);

    detail::TSecondClock clock(v);
    int seconds = 0;
    // 1000.5 seconds of samples give 1000 complete seconds of exactly 50 samples, undivided.
    for (int i = 0; i < 50025; ++i)
        if (clock.Tick()) {
            ++seconds;
            ASSERT_EQ(clock.SamplesInSecond(), 50);
            ASSERT_EQ(clock.Divisor(), 1.0);
        }
    EXPECT_EQ(seconds, 1000);
}

TEST(ComputationValuesTest, FractionalFrequencyCarriesTheExcessTime) {
    // 256 Hz with factor 5: 51.2 Hz, r = 1; seconds of 52, 51, 51, 51, 51, 52, ... samples.
    TComputationValues v;
    ASSERT_TRUE(detail::ComputeComputationValues(256, 5, 1.0, -1.0, 1.0, 200.0, 8.0, v));
    EXPECT_EQ(v.ComputationFrequency, 51.2);
    EXPECT_EQ(v.WholeSamplesPerSecond, 51);
    EXPECT_EQ(v.Remainder, 1);
    detail::TSecondClock clock(v);
    std::vector<int> counts;
    std::vector<double> divisors;
    for (int i = 0; counts.size() < 15; ++i) {
        // Ends the test instead of looping for ever if the clock stops completing seconds. Fifteen
        // seconds need only 768 samples.
        ASSERT_LT(i, 10000);
        if (clock.Tick()) {
            counts.push_back(clock.SamplesInSecond());
            divisors.push_back(clock.Divisor());
        }
    }
    // A second ends on the first sample that reaches it, and the excess is carried on. 52 samples
    // overshoot 51.2 by 0.8, and each 51 takes back 0.2, leaving 0.6, 0.4, 0.2 and 0, after which
    // 52 are needed again. Five seconds thus hold exactly 256 samples.
    const std::vector<int> expected{52, 51, 51, 51, 51, 52, 51, 51, 51, 51, 52, 51, 51, 51, 51};
    EXPECT_EQ(counts, expected);
    for (std::size_t i = 0; i < counts.size(); ++i)
        EXPECT_DOUBLE_EQ(divisors[i], counts[i] / 51.2);
}

TEST(ComputationValuesTest, EdgeCases) {
    TComputationValues v;
    // Below 1 Hz: nothing after w is computed.
    EXPECT_FALSE(detail::ComputeComputationValues(4, 5, 1.0, -1.0, 1.0, 200.0, 8.0, v));
    EXPECT_EQ(v.WholeSamplesPerSecond, 0);
    EXPECT_EQ(v.SamplePeriod, 0.0);
    // An empty physical range is a division by zero, not an infinite scale.
    EXPECT_THROW((void)detail::ComputeComputationValues(256, 5, 2.0, 2.0, 1.0, 200.0, 8.0, v),
                 common::EZeroDivide);
    // A factor of 0 must be reported the same way, since the sample frequency is divided by it.
    EXPECT_THROW((void)detail::ComputeComputationValues(256, 0, 1.0, -1.0, 1.0, 200.0, 8.0, v),
                 common::EZeroDivide);
    // The remainder follows the sample frequency alone, a fraction counting as one; a negative
    // one never completes a second.
    ASSERT_TRUE(detail::ComputeComputationValues(127.5, 2, 1.0, -1.0, 1.0, 200.0, 8.0, v));
    EXPECT_EQ(v.WholeSamplesPerSecond, 63);
    EXPECT_EQ(v.Remainder, 2);
    // Set by hand to reach the negative case; the clock must be built afterwards to work with it.
    v.Remainder = -1;
    detail::TSecondClock clock(v);
    for (int i = 0; i < 1000; ++i)
        ASSERT_FALSE(clock.Tick());
}

TEST(TResultsLayoutTest, SmootherRateTakesThePrintableUserSeparator) {
    struct Row {
        const char* name;
        char user;
        const char* expected;
    };
    // Only a printable ASCII character other than the blank replaces the point; the other rows
    // fall back to it. The cast of 0xA0 can give a negative char, so a test for the upper limit
    // alone would let it through where char is signed.
    const Row rows[] = {
        {"point", '.', " Smootherrate=0.016660/s"},
        {"comma", ',', " Smootherrate=0,016660/s"},
        {"blank", ' ', " Smootherrate=0.016660/s"},
        {"control character", '\t', " Smootherrate=0.016660/s"},
        {"byte above ASCII", static_cast<char>(0xA0), " Smootherrate=0.016660/s"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // The text is formatted first, with a decimal point and six decimals, and only then is the
        // separator exchanged, so the digits do not depend on the user's choice.
        EXPECT_EQ(analysis::results::WithSmootherRateSeparator(
                      common::Format(analysis::results::SmootherRateFormat, {0.01666}), row.user),
                  row.expected);
    }
}
