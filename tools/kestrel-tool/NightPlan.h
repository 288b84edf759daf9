#pragma once
// The night that kestrel-tool generate scores: its stages planned epoch by epoch as a healthy
// adult sleeps them (PlanNight), and their table (HypnogramText). The generator is the
// command's own, the same on every platform, so that a seed gives one night everywhere.

#include "tools/kestrel-tool/SleepStages.h"

#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::tool {

inline constexpr std::int64_t EpochSeconds = 30;

// A small deterministic generator (xorshift64*), the same on every platform.
class TRandom {
public:
    explicit TRandom(std::uint64_t seed) : m_State(seed * 0x9E3779B97F4A7C15ULL + 1) {
        for (int i = 0; i < 4; ++i)
            Next();
    }
    std::uint64_t Next() {
        m_State ^= m_State >> 12;
        m_State ^= m_State << 25;
        m_State ^= m_State >> 27;
        return m_State * 0x2545F4914F6CDD1DULL;
    }
    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    // Roughly normal, mean 0 and standard deviation 1 (sum of four uniforms).
    double Normal() {
        return (Uniform() + Uniform() + Uniform() + Uniform() - 2.0) * 1.7320508075688772;
    }

private:
    std::uint64_t m_State;
};

// The stages of a night of `epochs` epochs from the seed: some minutes of wake before sleep
// onset and N1, then sleep cycles of about 90 minutes (N3 mostly in the first ones, REM
// periods that grow longer towards the morning, brief awakenings); a night of six hours or
// more ends with some minutes of wake.
std::vector<TSleepStage> PlanNight(std::int64_t epochs, std::int64_t seed);

// The stages as a table "onset<TAB>duration<TAB>stage" (seconds from the start) under a
// header line, one row per epoch; the last one is shorter when the recording of `seconds`
// ends within it.
std::string HypnogramText(const std::vector<TSleepStage>& stages, std::int64_t seconds);

} // namespace kestrel::tool
