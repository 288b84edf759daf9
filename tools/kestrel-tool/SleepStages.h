#pragma once
// The sleep stages of kestrel-tool, one vocabulary for every command: the stages a hypnogram
// is read into (summary, export, plot) and the ones generate scores its nights with. The
// workflow's STAGES list (workflow/Snakefile) names the same stages in the same order; a test
// checks that they agree.

#include <cstdint>
#include <iterator>
#include <string_view>

namespace kestrel::tool {

enum class TSleepStage : std::uint8_t { W, N1, N2, N3, R, Unscored };

inline constexpr TSleepStage SleepStages[] = {TSleepStage::W,  TSleepStage::N1,
                                              TSleepStage::N2, TSleepStage::N3,
                                              TSleepStage::R,  TSleepStage::Unscored};
inline constexpr int SleepStageCount = static_cast<int>(std::size(SleepStages));

// "W", "N1", "N2", "N3", "R", "?".
std::string_view SleepStageName(TSleepStage stage);

} // namespace kestrel::tool
