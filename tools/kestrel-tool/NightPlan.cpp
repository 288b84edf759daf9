// The night that kestrel-tool generate scores.

#include "tools/kestrel-tool/NightPlan.h"

#include <algorithm>
#include <cmath>

namespace kestrel::tool {

// The stages of a night, one per epoch, as a healthy adult sleeps them: some minutes of wake
// before sleep onset and N1, then sleep cycles of about 90 minutes. Each cycle after the first
// starts from the end of the REM period, often with a brief awakening, and passes through N1,
// N2, N3 (long in the first cycles, rare towards the morning, broken by short N2 stretches) and
// N2 again, sometimes with a brief awakening, to a REM period that grows longer from cycle to
// cycle. A night of six hours or more ends with some minutes of wake. The plan has a generator
// of its own: it depends on the seed and the number of epochs only, not on the rate or the
// channels.
std::vector<TSleepStage> PlanNight(std::int64_t epochs, std::int64_t seed) {
    // A sequence other than the signal's for the same seed ("night" in ASCII).
    TRandom random(static_cast<std::uint64_t>(seed) ^ 0x6E69676874ULL);
    auto between = [&random](double low, double high) {
        return low + (high - low) * random.Uniform();
    };
    std::vector<TSleepStage> plan;
    plan.reserve(static_cast<std::size_t>(epochs));
    std::int64_t limit = epochs;
    // About `minutes` of the stage (whole epochs, at least one), as far as the limit.
    auto add = [&plan, &limit](TSleepStage stage, double minutes) {
        const std::int64_t count = std::max<std::int64_t>(1, std::llround(minutes * 2));
        for (std::int64_t i = 0; i < count && static_cast<std::int64_t>(plan.size()) < limit; ++i)
            plan.push_back(stage);
    };
    auto full = [&plan, &limit] { return static_cast<std::int64_t>(plan.size()) >= limit; };
    // N2 with, sometimes, a brief awakening (and N1 after it) somewhere within.
    auto addLight = [&](double minutes, double awakening) {
        if (random.Uniform() >= awakening || minutes < 4) {
            add(TSleepStage::N2, minutes);
            return;
        }
        const double before = between(0.3, 0.7) * minutes;
        add(TSleepStage::N2, before);
        add(TSleepStage::W, between(0.5, 1.5));
        add(TSleepStage::N1, between(0.5, 1));
        add(TSleepStage::N2, minutes - before);
    };

    const double nightMinutes = static_cast<double>(epochs) / 2;
    if (nightMinutes >= 360)
        limit = epochs - std::llround(between(5, 15) * 2);
    add(TSleepStage::W, between(10, 25));
    add(TSleepStage::N1, between(3, 7));
    // N3 minutes of the first cycles; later cycles have little or none.
    static constexpr double DeepMinutes[] = {40, 28, 14, 5};
    for (int cycle = 0; !full(); ++cycle) {
        const auto start = static_cast<double>(plan.size());
        if (cycle > 0) {
            if (random.Uniform() < 0.7)
                add(TSleepStage::W, between(0.5, 4));
            add(TSleepStage::N1, between(1.5, 3.5));
        }
        const double length = cycle == 0 ? between(75, 90) : between(85, 100);
        const double rem = std::min(38.0, between(8, 14) + 7.0 * cycle);
        const double deep = cycle < 4 ? DeepMinutes[cycle] * between(0.75, 1.25)
                                      : (random.Uniform() < 0.3 ? between(1, 4) : 0);
        addLight(between(5, 10), 0.2);
        for (double left = deep; left > 0.25;) {
            const double block = std::min(left, between(6, 15));
            add(TSleepStage::N3, block);
            left -= block;
            if (left > 0.25)
                add(TSleepStage::N2, between(0.5, 2));
        }
        // N2 up to the REM period, which ends the cycle.
        const double done = (static_cast<double>(plan.size()) - start) / 2;
        addLight(std::max(5.0, length - rem - done), 0.6);
        if (random.Uniform() < 0.6)
            add(TSleepStage::N1, between(1, 2));
        add(TSleepStage::R, rem);
    }
    limit = epochs;
    while (!full())
        add(TSleepStage::W, 0.5);
    return plan;
}

std::string HypnogramText(const std::vector<TSleepStage>& stages, std::int64_t seconds) {
    std::string text = "onset\tduration\tstage\n";
    for (std::size_t e = 0; e < stages.size(); ++e) {
        const std::int64_t onset = static_cast<std::int64_t>(e) * EpochSeconds;
        const std::int64_t duration = std::min(EpochSeconds, seconds - onset);
        text += std::to_string(onset) + "\t" + std::to_string(duration) + "\t" +
                std::string(SleepStageName(stages[e])) + "\n";
    }
    return text;
}

} // namespace kestrel::tool
