#pragma once
// The scale of the analysis: how the input signal's samples are mapped before filtering, and how
// a power on the analysis scale (SU, SS and the signals derived from them, decoded) becomes one
// in the input's unit squared. In one place for the analysis (its physical piB) and for the
// readers of results files (kestrel-tool plot and export), so that pictures, tables and the
// piB of the results header agree for every digital range. No Qt.
//
// The analysis maps the physical values at the digital extremes of the input signal onto
// -32767 .. 32767 (q below) and runs its filters with fixed gains; a power on its scale is the
// physical power times P = q^2 x SEGain x DUEGain x kU, kU = TraceScale / (32767 / sqrt 2).

#include "combi/uEDFSignalCombi.h"

#include <cmath>
#include <cstdint>

namespace kestrel::analysis::scale {

// The gains and trace scale the analysis runs with.
inline constexpr double DUEGain = 200.0;
inline constexpr double SEGain = 8.0;
inline constexpr double TraceScale = 1.0;

// The digital value whose physical value is the top of the analysed range (its negative the
// bottom), for a signal of the given digital range and sample width in bytes: the combination
// signals' rule (32767, or the wider extreme of a 3-byte signal that uses more).
inline double DigitalExtreme(std::int32_t digitalMinimum, std::int32_t digitalMaximum,
                             int sampleWidth) {
    return combi::ScaleDigitalExtreme(digitalMinimum, digitalMaximum, sampleWidth);
}

// The physical values the analysis maps to -32767 and 32767.
struct TAnalysedRange {
    double Minimum = 0;
    double Maximum = 0;
};

// The analysed range of one signal from its header values: the physical values at
// -DigitalExtreme and +DigitalExtreme, by the signal's own scaling, the lower one first. Computed
// as the combination signals of the analysis compute it; the caller checks that the scaling is
// valid (digital and physical ranges not empty).
inline TAnalysedRange AnalysedRange(std::int32_t digitalMinimum, std::int32_t digitalMaximum,
                                    double physicalMinimum, double physicalMaximum,
                                    int sampleWidth) {
    const double extreme = DigitalExtreme(digitalMinimum, digitalMaximum, sampleWidth);
    const double digitsPerUnit = (static_cast<double>(digitalMaximum) - digitalMinimum) /
                                 (physicalMaximum - physicalMinimum);
    const double atMaximum = (extreme - digitalMinimum) / digitsPerUnit + physicalMinimum;
    const double atMinimum = physicalMinimum + (-extreme - digitalMinimum) / digitsPerUnit;
    // A reversed physical range gives the same range, upside down.
    TAnalysedRange range;
    range.Maximum = atMaximum > atMinimum ? atMaximum : atMinimum;
    range.Minimum = atMaximum > atMinimum ? atMinimum : atMaximum;
    return range;
}

// q = 65534 / (range maximum - range minimum): analysis-scale units per physical unit.
inline long double InputScale(long double rangeMinimum, long double rangeMaximum) {
    return 65534.0L / (rangeMaximum - rangeMinimum);
}

// kU = TraceScale / (32767 / sqrt 2).
inline long double SUFactor(long double traceScale) {
    return traceScale / (32767.0L / std::sqrt(2.0L));
}

// P: a power on the analysis scale divided by P is in the input's unit squared. Infinite or
// not a number for an empty range; 0 for one so wide that q underflows.
inline long double PowerFactor(long double rangeMinimum, long double rangeMaximum,
                               long double traceScale = TraceScale, long double dueGain = DUEGain,
                               long double seGain = SEGain) {
    const long double q = InputScale(rangeMinimum, rangeMaximum);
    return q * q * seGain * dueGain * SUFactor(traceScale);
}

} // namespace kestrel::analysis::scale
