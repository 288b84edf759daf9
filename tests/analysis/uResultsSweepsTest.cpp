// The single steps of the sweeps over the results records and the values every pass derives:
// the artefact counters, the exponential smoother, and the jump and event thresholds.

#include "analysis/uResultsSweeps.h"

#include "common/uMath.h"

#include <tuple>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;
using namespace kestrel::analysis::detail;

namespace {

// The piB of log-float code 5000.
TExtended PiB() {
    return common::LogFloatToValue(5000);
}

} // namespace

TEST(TResultsSweepsTest, ArtifactStepThresholds) {
    const TExtended piB = PiB();
    // The default thresholds: XPiBPlus 9, XPiBMinus -9, XPiBZero 10 and a spread of 7.
    TArtifactCounter counter{{piB, 9, -9, 10, 7}, {}};
    struct TRow {
        const char* Name;
        TExtended SS, SU;
        int HF, LF, Missing;
    };
    const TRow rows[] = {
        {"d = 9 rises by 1", 10 * piB, 0, 1, 0, 0},
        {"d = 8.9 falls", 9.9 * piB, 0, 0, 0, 0},
        {"d = -9 LF rises", piB, 9 * piB, 0, 1, 0},
        {"d = 1000 cut to the spread", 2000 * piB, 0, 7, 0, 0},
        {"SS = piB / 10 is missing", piB / 10, 0, 0, 0, 1},
        {"SS above piB / 10 is not", piB / 10 * 1.0001L, 0, 0, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        counter.ArtifactStep(true, row.SS, row.SU);
        EXPECT_EQ(counter.Counts.HF, row.HF);
        EXPECT_EQ(counter.Counts.LF, row.LF);
        EXPECT_EQ(counter.Counts.Missing, row.Missing);
    }
}

TEST(TResultsSweepsTest, SmoothStepRejectsAndLimits) {
    const TExtended piB = PiB();
    TSmoother smoother{0.1, piB};
    auto [smoothedU, smoothedS] = smoother.SmoothStep(true, false, 10 * piB, 20 * piB);
    EXPECT_NEAR(static_cast<double>(smoothedU / piB), 1.0, 1e-12);
    EXPECT_NEAR(static_cast<double>(smoothedS / piB), 0.9 + 2.0, 1e-12);
    // A rejected second decays both by 1 - rate, SS no lower than piB.
    std::tie(smoothedU, smoothedS) = smoother.SmoothStep(false, true, 1000 * piB, 1000 * piB);
    EXPECT_NEAR(static_cast<double>(smoothedU / piB), 0.9, 1e-12);
    EXPECT_NEAR(static_cast<double>(smoothedS / piB), 2.61, 1e-12);
    for (int i = 0; i < 100; ++i)
        std::tie(smoothedU, smoothedS) = smoother.SmoothStep(false, true, 0, 0);
    EXPECT_EQ(smoothedS, piB);
    // SU below -piB enters as -piB; Us never below 0.
    std::tie(smoothedU, smoothedS) = smoother.SmoothStep(true, false, -100 * piB, 0);
    EXPECT_EQ(smoothedU, 0);
    EXPECT_EQ(smoothedS, piB);
}

TEST(TResultsSweepsTest, PassValuesWithTheDefaults) {
    const TPassValues values = ComputePassValues(0.01666, TKestrelConstants{});
    EXPECT_EQ(values.JumpWindow, 61);
    EXPECT_EQ(values.RestartMargin, 4);
    EXPECT_EQ(values.JumpThreshold, 500.0);
    EXPECT_EQ(values.EventThreshold, 33);
}
