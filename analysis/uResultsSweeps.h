#pragma once
// The sweeps of passes 3 to 7 over the results records: the generic pass steps every second of
// every record forward and then backward, in one of four modes: the artefact counters (pass
// 3), the smoothing of SU and SS (passes 4 and 6), the MC events (pass 5) and the final
// smoothing with its jump restarts and the SSP, SS0 and Gain signals (pass 7). Here are the
// values fixed during a pass (TSweep), the state a sweep carries from second to second and
// record to record (TSweepState, made anew for each half of a pass), and the single steps the
// sweeps are made of (ArtifactStep, SmoothStep).

#include "analysis/uCustomMCAnalysis.h"
#include "analysis/uKestrelConstants.h"
#include "analysis/uLogFloatCodec.h"
#include "analysis/uResultsLayout.h"
#include "analysis/uResultsStore.h"
#include "common/uDynamicArray.h"
#include "common/uMath.h"
#include "common/uMultiCast.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

namespace kestrel::analysis {

// Mode of the generic pass over the results file: pmArtifacts is pass 3 (the artefact counters),
// pmSmoothing passes 4 and 6 (smoothing, then smoothing again without the MC events), pmMCEvents
// pass 5 and pmFinal the three sweeps of pass 7. The names keep the program's historical
// spelling ("Artifact") beside the British texts of its messages.
enum class TPassMode : int { pmArtifacts = 0, pmSmoothing = 1, pmMCEvents = 2, pmFinal = 3 };

// Jump candidate of the final smoothing: a GainJump of at least the threshold opens it.
struct TMCJump {
    bool Idle = true;          // no candidate pending
    double Size = 0;           // GainJump of the candidate, or the threshold when idle
    std::int32_t Position = 0; // global sample index of the candidate
};

namespace detail {

// The values every pass over the results file derives from the smoother rate and the constants.
struct TPassValues {
    std::int64_t JumpWindow = 0;     // seconds a jump candidate waits for a larger one
    std::int64_t RestartMargin = 0;  // seconds rejected after a jump restart
    double JumpThreshold = 0;        // the GainJump that opens a candidate
    std::int64_t EventThreshold = 0; // the GainEvent above which a second is rejected
};
TPassValues ComputePassValues(TExtended smootherRate, const TKestrelConstants& constants);

// The limits of the artefact counters.
struct TArtifactThresholds {
    TExtended PiB;
    std::int32_t Plus;  // XPiBPlus
    std::int32_t Minus; // XPiBMinus
    std::int32_t Zero;  // XPiBZero
    std::int32_t Spread;
};

// The three artefact counters of one sweep.
struct TArtifactCounters {
    std::int32_t HF = 0;
    std::int32_t LF = 0;
    std::int32_t Missing = 0;
};

// The artefact counters with their limits, stepped one second at a time.
struct TArtifactCounter {
    TArtifactThresholds Thresholds;
    TArtifactCounters Counts;
    // Updates the three counters from one second's SS and SU (reset first when first is set).
    void ArtifactStep(bool first, TExtended ss, TExtended su);
};

// The exponential smoother of SU and SS, stepped one second at a time: Us and Ss, the smoothed
// SU and SS.
struct TSmoother {
    TExtended Rate; // the smoother rate
    TExtended PiB;  // the lowest Ss, and Ss after a reset
    TExtended Us = 0;
    TExtended Ss = 0;
    // One step from one second's SU and SS (Us and Ss reset first when reset is set; a rejected
    // second decays both); updates and returns (Us, Ss).
    std::pair<TExtended, TExtended> SmoothStep(bool reset, bool reject, TExtended su, TExtended ss);
};

// The pass over the results records of store in mode, for the analysis's present piB and
// smoother rate: forward, then backward, each half with a sweep state of its own, the progress
// of every record reported on the analysis's progress. The records go to the file at the end of
// the pass; a failed pass leaves the records it saved unwritten, and the run is a failure whose
// file is discarded. Throws EMicroContinuity when the codec is not prepared or has no decode
// pairs.
void SweepResults(TPassMode mode, TCustomMCAnalysis& analysis, const TKestrelConstants& constants,
                  const TResultsCodec& codec, TResultsStore& store);

} // namespace detail

} // namespace kestrel::analysis
