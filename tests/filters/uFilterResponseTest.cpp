// Frequency responses of the recursive filters against their analogue prototypes. The bilinear
// transform maps the analogue frequency (2/T) tan(pi f T) to the digital frequency f exactly,
// so the digital response computed from the coefficients must equal the prototype evaluated
// there; the prototypes below are written independently of the coefficient formulas.

#include "filters/uFilter.h"
#include "tests/filters/FilterTestSupport.h"

#include <cmath>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace kestrel::filters;
using namespace kestrel::filters::testing;

constexpr long double Pi = 3.141592653589793238462643383279502884L;

// Analogue angular frequency whose bilinear image is the digital frequency f.
long double Prewarped(long double f, long double fs) {
    return 2 * fs * std::tan(Pi * f / fs);
}

struct TPrototypeRow {
    std::string Name;
    std::string Text; // filter text, parsed by ParseFilter
    double Fs;
    std::function<TComplex(TComplex s)> Prototype;
};

// ctest shows the row's name instead of its bytes.
void PrintTo(const TPrototypeRow& row, std::ostream* os) {
    *os << row.Name;
}

class PrototypeTest : public ::testing::TestWithParam<TPrototypeRow> {};

TEST_P(PrototypeTest, DigitalResponseEqualsPrototypeAtMappedFrequency) {
    const TPrototypeRow& row = GetParam();
    auto filter = ParseFilter(row.Text);
    ASSERT_NE(filter, nullptr);
    filter->SetSampleFrequency(row.Fs);
    filter->Reset();
    auto* iir = dynamic_cast<TCustomIIRFilter*>(filter.get());
    ASSERT_NE(iir, nullptr);
    for (double fraction : {0.0, 0.001, 0.01, 0.05, 0.1, 0.2, 0.3, 0.45}) {
        const long double f = fraction * row.Fs;
        SCOPED_TRACE("f = " + std::to_string(static_cast<double>(f)));
        const TComplex digital = DigitalResponse(*iir, f);
        const TComplex analogue =
            f == 0 ? row.Prototype(TComplex(0, 1e-30L)) : row.Prototype(BilinearS(f, row.Fs));
        const long double scale = std::max(std::abs(analogue), 1e-6L);
        EXPECT_NEAR(static_cast<double>(std::abs(digital - analogue) / scale), 0.0, 1e-9);
    }
}

std::vector<TPrototypeRow> PrototypeRows() {
    std::vector<TPrototypeRow> rows;
    // Pre-warped first-order low-pass, gain 2, -3 dB at 7 Hz.
    rows.push_back({"LP", "LP(2/7)", 256, [](TComplex s) {
                        const long double wc = Prewarped(7, 256);
                        return 2.0L / (1.0L + s / wc);
                    }});
    // High-pass without pre-warping: the analogue corner is 2 pi S3 itself.
    rows.push_back({"HP", "HP(1.5/0.5)", 100, [](TComplex s) {
                        const long double wh = 2 * Pi * 0.5L;
                        return 1.5L * s / (s + wh);
                    }});
    // DUE: (1 - z^-1) times the bilinear image of G (1 + s tau) / s, tau from the pre-warped
    // corner; (1 - z^-1) = 2 s T / (2 + s T) under the transform.
    rows.push_back({"DUE", "DUE(1.3/1.8)", 51.2, [](TComplex s) {
                        const long double fs = 51.2L;
                        const long double tau = 1 / Prewarped(1.8L, fs);
                        const long double t = 1 / fs;
                        const TComplex oneMinusZ = 2.0L * s * t / (2.0L + s * t);
                        return 1.3L * oneMinusZ * (1.0L + s * tau) / s;
                    }});
    // SE: resonator of centre S4 (pre-warped) and bandwidth S5 (not pre-warped) after the
    // inverse of a low-pass at S3 (pre-warped).
    rows.push_back({"SE", "SE(1.875/2/0.5/1)", 51.2, [](TComplex s) {
                        const long double fs = 51.2L;
                        const long double tauC = 1 / Prewarped(2, fs);
                        const long double w0 = Prewarped(0.5L, fs);
                        const long double wb = 2 * Pi * 1;
                        return 1.875L * (1.0L + s * tauC) * wb * s / (s * s + wb * s + w0 * w0);
                    }});
    rows.push_back({"G", "G(0.8/10/2)", 200, [](TComplex s) {
                        const long double w0 = Prewarped(10, 200);
                        const long double wb = 2 * Pi * 2;
                        return 0.8L * wb * s / (s * s + wb * s + w0 * w0);
                    }});
    rows.push_back({"InvG", "1-G(0.8/10/2)", 200, [](TComplex s) {
                        const long double w0 = Prewarped(10, 200);
                        const long double wb = 2 * Pi * 2;
                        return 1.0L - 0.8L * wb * s / (s * s + wb * s + w0 * w0);
                    }});
    rows.push_back({"BP", "BP(1.2/0.5/30)", 250, [](TComplex s) {
                        const long double wh = 2 * Pi * 0.5L;
                        const long double wl = 2 * Pi * 30;
                        return 1.2L * wl * s / ((s + wl) * (s + wh));
                    }});
    // First-order high-pass in series with a second-order low-pass, no pre-warping.
    rows.push_back({"BP12", "BP12(1/0.3/40)", 200, [](TComplex s) {
                        const long double wh = 2 * Pi * 0.3L;
                        const long double wl = 2 * Pi * 40;
                        return s / (s + wh) * (wl * wl) / ((s + wl) * (s + wl));
                    }});
    rows.push_back({"DCATT", "DCATT(1.1/0.25/2)", 128, [](TComplex s) {
                        const long double w = Prewarped(2, 128);
                        return 1.1L * (s + w) / (s + w / 0.25L);
                    }});
    rows.push_back({"INVDCATT", "1/DCATT(1.1/0.25/2)", 128, [](TComplex s) {
                        const long double w = Prewarped(2, 128);
                        return 1.1L * (s + w / 0.25L) / (s + w);
                    }});
    return rows;
}

INSTANTIATE_TEST_SUITE_P(Filters, PrototypeTest, ::testing::ValuesIn(PrototypeRows()),
                         [](const auto& row) { return row.param.Name; });

long double Magnitude(const TCustomIIRFilter& filter, long double f) {
    return std::abs(DigitalResponse(filter, f));
}

TEST(FilterResponseTest, LowPassHasGainAtDcAndMinus3dBAtCutOff) {
    TLPFilter lp;
    lp.SetSampleFrequency(100);
    lp.SetGain(2);
    lp.SetSetting(3, 10);
    lp.Reset();
    EXPECT_NEAR(static_cast<double>(Magnitude(lp, 0)), 2.0, 1e-15);
    EXPECT_NEAR(static_cast<double>(Magnitude(lp, 10)), 2.0 / std::sqrt(2.0), 1e-12);
    EXPECT_NEAR(static_cast<double>(Magnitude(lp, 50)), 0.0, 1e-12);
}

TEST(FilterResponseTest, HighPassCornerIsNotPrewarped) {
    // At 25 Hz and fs = 100 the missing pre-warping moves the -3 dB point visibly: the
    // magnitude at S3 is that of the analogue prototype at (2/T) tan(pi S3 T), not 1/sqrt 2.
    THPFilter hp;
    hp.SetSampleFrequency(100);
    hp.SetSetting(3, 25);
    hp.Reset();
    const long double s = Prewarped(25, 100);
    const long double expected = s / std::sqrt(s * s + (2 * Pi * 25) * (2 * Pi * 25));
    EXPECT_NEAR(static_cast<double>(Magnitude(hp, 25)), static_cast<double>(expected), 1e-12);
    EXPECT_GT(static_cast<double>(Magnitude(hp, 25)), 1 / std::sqrt(2.0) + 0.05);
    EXPECT_NEAR(static_cast<double>(Magnitude(hp, 0)), 0.0, 1e-15);
}

TEST(FilterResponseTest, ResonatorHasItsGainAtTheCentreFrequency) {
    TGFilter g;
    g.SetSampleFrequency(51.2);
    g.SetGain(1.5);
    g.SetSetting(3, 11);
    g.SetSetting(4, 3);
    g.Reset();
    EXPECT_NEAR(static_cast<double>(Magnitude(g, 11)), 1.5, 1e-12);
    EXPECT_LT(static_cast<double>(Magnitude(g, 5)), 1.5);
    EXPECT_LT(static_cast<double>(Magnitude(g, 17)), 1.5);
    EXPECT_NEAR(static_cast<double>(Magnitude(g, 0)), 0.0, 1e-15);
}

TEST(FilterResponseTest, NotchPutsZerosOnTheCircleAndPolesInside) {
    TNotchFilter notch;
    notch.SetSampleFrequency(250);
    notch.SetSetting(3, 50);
    notch.SetSetting(4, 5);
    notch.Reset();
    EXPECT_NEAR(static_cast<double>(Magnitude(notch, 50)), 0.0, 1e-12);
    EXPECT_GT(static_cast<double>(Magnitude(notch, 20)), 0.9);
    // z^2 - A1 z - A2: the product of the poles is r^2 = -A2, their sum 2 r cos w0 = A1.
    const auto& a = notch.FeedbackCoefficients();
    const long double r = std::sqrt(-a[2]);
    const long double w0 = 2 * Pi * 50 / 250;
    EXPECT_LT(static_cast<double>(r), 1.0);
    EXPECT_NEAR(static_cast<double>(a[1]), static_cast<double>(2 * r * std::cos(w0)), 1e-15);
    const auto& b = notch.FeedForwardCoefficients();
    EXPECT_NEAR(static_cast<double>(b[2]), 1.0, 1e-15);
}

TEST(FilterResponseTest, BandPass12HighPassCornerIsAtItsSetting) {
    // BP12(1/0.3/40) at 200 Hz: the high-pass -3 dB point is at 0.3 Hz (the low-pass part
    // attenuates only 0.0001 dB there).
    TBP12Filter bp;
    bp.SetSampleFrequency(200);
    bp.SetSetting(3, 0.3);
    bp.SetSetting(4, 40);
    bp.Reset();
    EXPECT_NEAR(static_cast<double>(Magnitude(bp, 0.3)), 1 / std::sqrt(2.0), 2e-4);
    EXPECT_NEAR(static_cast<double>(Magnitude(bp, 0.22)), 0.592, 0.01);
    // The low-pass corner is not pre-warped: at 40 Hz the response is that of the prototype
    // at (2/T) tan(pi 40 T) = 290.6 rad/s, above its 251.3 rad/s: 0.428 instead of 0.5.
    EXPECT_NEAR(static_cast<double>(Magnitude(bp, 40)), 0.428, 0.002);
}

TEST(FilterResponseTest, DcAttenuatorGains) {
    TDCattFilter att;
    att.SetSampleFrequency(100);
    att.SetGain(2);
    att.SetSetting(3, 0.1);
    att.SetSetting(4, 1);
    att.Reset();
    EXPECT_NEAR(static_cast<double>(Magnitude(att, 0)), 0.2, 1e-15);
    EXPECT_NEAR(static_cast<double>(Magnitude(att, 50)), 2.0, 1e-12);
    TINVDCattFilter inv;
    inv.SetSampleFrequency(100);
    inv.SetGain(2);
    inv.SetSetting(3, 0.1);
    inv.SetSetting(4, 1);
    inv.Reset();
    EXPECT_NEAR(static_cast<double>(Magnitude(inv, 0)), 20.0, 1e-12);
    EXPECT_NEAR(static_cast<double>(Magnitude(inv, 50)), 2.0, 1e-12);
}

TEST(FilterResponseTest, DueVariantsDifferInTheirIntegrationRule) {
    const double fs = 64;
    const double t = 1 / fs;
    TDUEFilter due;
    TDUE1987Filter due1987;
    TDUE2007Filter due2007;
    for (TCustomIIRFilter* f : std::initializer_list<TCustomIIRFilter*>{&due, &due1987, &due2007}) {
        f->SetSampleFrequency(fs);
        f->SetGain(1.5);
        f->SetSetting(3, 2);
        f->Reset();
        // All three integrate a constant with the sample interval: DC gain G T.
        EXPECT_NEAR(static_cast<double>(Magnitude(*f, 0)), 1.5 * t, 1e-15) << f->ClassName();
        EXPECT_EQ(f->FeedbackCoefficients().size(), 1u);
    }
    const long double tau = 1 / Prewarped(2, fs);
    EXPECT_NEAR(static_cast<double>(due1987.FeedForwardCoefficients()[0]),
                static_cast<double>(1.5L * tau), 1e-15);
    EXPECT_NEAR(static_cast<double>(due1987.FeedForwardCoefficients()[1]),
                static_cast<double>(1.5L * (t - tau)), 1e-15);
    EXPECT_NEAR(static_cast<double>(due2007.FeedForwardCoefficients()[0]),
                static_cast<double>(1.5L * (t + tau)), 1e-15);
    EXPECT_NEAR(static_cast<double>(due2007.FeedForwardCoefficients()[1]),
                static_cast<double>(-1.5L * tau), 1e-15);
}

TEST(FilterResponseTest, ProcessedSineHasTheComputedAmplitude) {
    // The processing loop against the response: after the transient, a sine at f comes out
    // with amplitude |H(f)|.
    for (const char* text : {"LP(1/5)", "SE(1.875/2/0.5/1)", "BP12(1/0.3/40)", "NOTCH(1/10/2)"}) {
        SCOPED_TRACE(text);
        auto filter = ParseFilter(text);
        const double fs = 100;
        filter->SetSampleFrequency(fs);
        filter->Reset();
        const double f = 3;
        std::vector<double> x(20000);
        for (std::size_t n = 0; n < x.size(); ++n)
            x[n] = std::sin(2 * 3.14159265358979323846 * f * static_cast<double>(n) / fs);
        const std::vector<double> y = RunFilter(*filter, x);
        double peak = 0;
        for (std::size_t n = x.size() - 200; n < x.size(); ++n)
            peak = std::max(peak, std::fabs(y[n]));
        const double expected =
            static_cast<double>(Magnitude(dynamic_cast<const TCustomIIRFilter&>(*filter), f));
        EXPECT_NEAR(peak, expected, 2e-3 * std::max(expected, 1.0));
    }
}

} // namespace
