// The night that kestrel-tool generate scores, planned in the test's own process.

#include "tools/kestrel-tool/NightPlan.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel::tool;

namespace {

TEST(NightPlan, AnEightHourNightSleepsInCyclesAndEndsAwake) {
    const std::int64_t epochs = 8 * 120;
    const auto plan = PlanNight(epochs, 5);
    ASSERT_EQ(static_cast<std::int64_t>(plan.size()), epochs);
    EXPECT_EQ(plan.front(), TSleepStage::W);
    EXPECT_EQ(plan.back(), TSleepStage::W);
    const auto firstN3 = std::find(plan.begin(), plan.end(), TSleepStage::N3);
    const auto firstR = std::find(plan.begin(), plan.end(), TSleepStage::R);
    ASSERT_NE(firstN3, plan.end());
    ASSERT_NE(firstR, plan.end());
    // Deep sleep comes in the first cycle, before its REM period; no epoch is left unscored.
    EXPECT_LT(firstN3, firstR);
    EXPECT_EQ(std::find(plan.begin(), plan.end(), TSleepStage::Unscored), plan.end());
    EXPECT_EQ(PlanNight(epochs, 5), plan);
    EXPECT_NE(PlanNight(epochs, 6), plan);
}

TEST(NightPlan, TheTableEndsWithTheRecordingWithinItsLastEpoch) {
    const std::vector<TSleepStage> stages{TSleepStage::W, TSleepStage::N1, TSleepStage::R};
    EXPECT_EQ(HypnogramText(stages, 75), "onset\tduration\tstage\n"
                                         "0\t30\tW\n"
                                         "30\t30\tN1\n"
                                         "60\t15\tR\n");
}

} // namespace
