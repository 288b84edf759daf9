#pragma once
// The constants of the microcontinuity analysis with their defaults, in one place: the gains
// and scale of pass 1, the histogram and template of the piB detection, the artefact spread
// and the MC event and jump values of the later passes. A run reads them and never changes
// them; a derived analysis may tune them before a run.

#include "analysis/uPowerScale.h"
#include "analysis/uResultsLayout.h"

#include <cstdint>
#include <string>

namespace kestrel::analysis {

struct TKestrelConstants {
    // Pass 1: the gains of the DU/E and SE filters and the scale of the SU and SS traces.
    double DUEGain = scale::DUEGain;
    double SEGain = scale::SEGain;
    double TraceScale = scale::TraceScale;
    // Pass 2: the log-float codes the SS - SU histogram covers, the template expression of
    // the piB peak (variable x over [-2 pi, pi]) with its number of points, and the relative
    // width of the histogram's smoothing.
    std::int32_t HistogramLow = -2000;
    std::int32_t HistogramHigh = 30000;
    std::string PiBTemplate =
        "(2/3)*(-0.5894)*(HEAV(x+(2*Pi))-HEAV(x+(Pi/2)))+(HEAV(x+(Pi/2))-HEAV(x))*((sin(2*x))/"
        "(2*x))+(HEAV(x)-HEAV(x-Pi/2))*((sin(2*x))/(2*x))";
    std::int32_t TemplatePoints = 6000;
    double HistogramSmoothing = 0.2;
    // Passes 3 to 7: the cap of the artefact counters, the lag of the MC events in seconds,
    // the gain of the Gain signals, and the factors of the event and jump thresholds.
    std::int32_t ArtifactSpread = 7;
    std::int32_t MCEventSamples = 1;
    double MCgain = 10.0;
    double MCEventFactor = results::MCEventFactor;
    double MCJumpFactor = results::MCJumpFactor;
};

} // namespace kestrel::analysis
