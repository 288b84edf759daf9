// The first pass reads its input ahead of the computation: an input that fails part-way through
// still has every block before the failure computed and written, and the failure ends the run.

#include "analysis/uKestrel.h"
#include "common/udRoot.h"
#include "tests/support/TestSupport.h"
#include "uAnalysisFixtures.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;
using kestrel::testing::TTempDir;
namespace kt = kestrel::testing;

namespace {

// Fails on read number FailAt (1 = the first); 0 never fails.
class TFailingInput : public kt::TMemoryInput {
public:
    TFailingInput(std::vector<double> samples, int failAt)
        : TMemoryInput(256, 256, std::move(samples)), m_FailAt(failAt) {}
    bool ReadNext() override {
        if (++m_Calls == m_FailAt)
            throw std::runtime_error("broken record");
        return TMemoryInput::ReadNext();
    }

private:
    int m_FailAt;
    int m_Calls = 0;
};

std::vector<double> Samples(int seconds) {
    std::vector<double> samples(static_cast<std::size_t>(seconds) * 256);
    for (std::size_t i = 0; i < samples.size(); ++i)
        samples[i] = kt::SleepLikeSample(256, static_cast<std::int64_t>(i));
    return samples;
}

void Configure(TKestrelAnalysis& a, const std::string& output, int seconds, int failAt) {
    kt::ConfigureSlowWave(a, output);
    a.SetInputSignal(std::make_unique<TFailingInput>(Samples(seconds), failAt));
}

} // namespace

TEST(TKestrelInputErrorTest, AFailingReadEndsTheRunAfterTheBlocksBeforeIt) {
    TTempDir dir;
    // 2 records of 1800 s, then a failure in the third.
    const int failAt = 2 * 1800 + 500;
    TKestrelAnalysis failing;
    Configure(failing, dir.File("failing.edf"), 5400, failAt);
    // The blocks before the failure are computed: pass 1 (0 to 30 %) reports progress up to
    // the failing block, two thirds of the way.
    struct TProgress {
        double Highest = 0;
        void OnProgress(void*, const std::string& message, double percent) {
            // The run's last report (100 %) keeps the message of the failed pass.
            if (message == "Computing SU and SS..." && percent < 100)
                Highest = std::max(Highest, percent);
        }
    } progress;
    failing.OnProgress().Subscribe(&progress, &TProgress::OnProgress);
    EXPECT_FALSE(failing.Run());
    const auto entries = failing.Errors().Entries();
    ASSERT_EQ(entries.size(), 1u) << failing.Errors().Text();
    EXPECT_NE(entries[0].Message.find("broken record"), std::string::npos) << entries[0].Message;
    EXPECT_GT(progress.Highest, 19.9);
    EXPECT_LT(progress.Highest, 30);
    // A failed run leaves nothing under the results name, and no temporary file.
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

TEST(TKestrelInputErrorTest, AFailureOnTheFirstReadWritesNoRecord) {
    TTempDir dir;
    TKestrelAnalysis a;
    Configure(a, dir.File("out.edf"), 100, 1);
    EXPECT_FALSE(a.Run());
    EXPECT_NE(a.Errors().Text().find("broken record"), std::string::npos) << a.Errors().Text();
    EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}
