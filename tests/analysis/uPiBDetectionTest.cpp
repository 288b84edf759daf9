// The computations of the piB detection against plain loops: the moving sum of the histogram
// and the correlation, whose shifts go in groups of four over up to four threads and must give
// the sums of one shift at a time, bit for bit.

#include "analysis/uPiBDetection.h"

#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;

namespace {

// A histogram of `bins` bins with runs of empty bins, as a night's SS - SU histogram has.
std::vector<std::int32_t> SparseHistogram(std::size_t bins, std::uint64_t seed) {
    // The generator is seeded by the caller and uses wrapping unsigned arithmetic, so the same
    // bins and seed give the same histogram on every run.
    std::vector<std::int32_t> h(bins, 0);
    std::uint64_t x = seed;
    for (std::size_t i = 0; i < bins; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        // The top four bits fill about 6 bins in 16 and leave the others at zero; other bits of x
        // choose the count, 0 to 4999.
        if ((x >> 60) < 6)
            h[i] = static_cast<std::int32_t>((x >> 33) % 5000);
    }
    return h;
}

} // namespace

TEST(TPiBDetectionTest, SmoothingIsTheMovingSum) {
    const auto h = SparseHistogram(300, 7);
    for (const std::int64_t k : {0, 1, 5, 91}) {
        SCOPED_TRACE(k);
        const auto s = detail::SmoothPiBHistogram(h, k);
        ASSERT_EQ(s.size(), h.size());
        for (std::int64_t m = 0; m < std::ssize(h); ++m) {
            std::int64_t sum = 0;
            // Only a window of 2k + 1 bins that lies wholly inside the histogram is summed;
            // elsewhere the result is 0. With 300 bins and k = 91 that leaves sums for m = 91 to
            // 208, and k = 0 returns the histogram itself.
            if (m >= k && m + k < std::ssize(h))
                for (std::int64_t i = m - k; i <= m + k; ++i)
                    sum += h[static_cast<std::size_t>(i)];
            ASSERT_EQ(s[static_cast<std::size_t>(m)], sum) << m;
        }
    }
    EXPECT_EQ(detail::PiBSmoothingHalfWidth(0.2, 0.001L), 91); // trunc(ln 1.2 / 0.002)
}

TEST(TPiBDetectionTest, CorrelationEqualsOneShiftAtATime) {
    struct Row {
        const char* name;
        std::size_t bins;
        std::size_t points;
    };
    // There are bins - points + 1 shifts: 1 in the first row and 3 in the second, both too few for
    // a group of four.
    const Row rows[] = {{"one shift", 50, 50},
                        {"fewer shifts than a group", 52, 50},
                        {"groups and a rest", 400, 37},
                        {"many groups for every thread", 5000, 600}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto smoothed = SparseHistogram(row.bins, row.bins);
        std::vector<double> templ(row.points);
        for (std::size_t i = 0; i < row.points; ++i)
            templ[i] = std::sin(0.05 * static_cast<double>(i)) - 0.1;
        // The checks and both correlations below read templ as it stands after this call.
        const std::size_t peak = detail::CentrePiBTemplate(templ);
        ASSERT_GT(templ[peak], 0);
        for (const double v : templ)
            ASSERT_LE(v, templ[peak]);
        const auto corr = detail::CorrelatePiBTemplate(smoothed, templ, peak);
        ASSERT_EQ(corr.size(), row.bins);
        for (std::size_t i = 0; i < row.bins; ++i) {
            double expected = 0;
            // The sum for shift m is stored at bin m + peak, under the peak of the template, and
            // bins no shift reaches stay 0. Testing i >= peak first keeps the unsigned i - peak
            // from wrapping.
            if (i >= peak && i - peak <= row.bins - row.points) {
                const std::size_t m = i - peak;
                // The comparison is exact, so the order of the additions and the single rounding
                // to double at the end are part of the expected result.
                TExtended sum = 0;
                for (std::size_t j = 0; j < row.points; ++j)
                    if (smoothed[m + j] != 0)
                        sum += static_cast<TExtended>(smoothed[m + j]) *
                               static_cast<TExtended>(templ[j]);
                expected = static_cast<double>(sum);
            }
            ASSERT_EQ(corr[i], expected) << i;
        }
        // The first bin of the largest positive correlation, or none.
        const auto pos = detail::PiBPeakBin(corr);
        // Without a peak, pos is -1 and best is 0, so the loop then demands that no correlation is
        // positive. Otherwise bins before pos must be strictly smaller and later ones may tie,
        // which makes pos the first maximum.
        const double best = pos < 0 ? 0 : corr[static_cast<std::size_t>(pos)];
        for (std::int64_t i = 0; i < std::ssize(corr); ++i)
            EXPECT_TRUE(i < pos ? corr[static_cast<std::size_t>(i)] < best
                                : corr[static_cast<std::size_t>(i)] <= best)
                << i;
    }
    EXPECT_EQ(detail::PiBPeakBin({0.0, -1.0, 0.0}), -1);
    EXPECT_EQ(detail::PiBPeakBin({1.0, 3.0, 3.0}), 1);
}

TEST(TPiBDetectionTest, TemplateIsSampledOverMinusTwoPiToPi) {
    const auto t = detail::EvaluatePiBTemplate("x", 7);
    const double pi = 3.14159265358979323846;
    ASSERT_EQ(t.size(), 7u);
    EXPECT_EQ(t.front(), 0.0);
    EXPECT_EQ(t.back(), 0.0);
    // Seven points lie pi / 2 apart, so t[1] is -3 pi / 2. The end points are left out because
    // they are set to 0 whatever the formula gives there.
    for (std::size_t j = 1; j + 1 < t.size(); ++j)
        EXPECT_NEAR(t[j], -2 * pi + 3 * pi * static_cast<double>(j) / 6, 1e-12) << j;
}
