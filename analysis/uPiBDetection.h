#pragma once
// The computations of the piB detection (TKestrelAnalysis::DetectPiB) that do not depend on the
// analysis object: the smoothing of the SS - SU histogram, the template, its correlation with
// the smoothed histogram and the search for the correlation's peak. The histogram holds one bin
// per log-float code from the histogram's lowest code on.

#include "common/uMath.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kestrel::analysis::detail {

// K of the smoothing over 2K + 1 bins: trunc(ln(1 + smoothing) / A / 2), A the log-float
// factor. The bins span a relative width of about 1 + smoothing.
std::int64_t PiBSmoothingHalfWidth(double smoothing, TExtended logFloatA);

// The moving sum of bins m - k .. m + k at every m from k to size - 1 - k, capped at the
// largest 32-bit value; 0 in the k bins at either end.
std::vector<std::int32_t> SmoothPiBHistogram(const std::vector<std::int32_t>& histogram,
                                             std::int64_t k);

// The template expression (variable x) at `points` points spread evenly over [-2 pi, pi]; the
// first and the last point hold 0. Throws the parser's exceptions and common::EMathError for a
// value that is not finite. points >= 2.
std::vector<double> EvaluatePiBTemplate(const std::string& expression, std::size_t points);

// Makes the template zero-mean and answers its peak: the first point of its largest positive
// value (0 when none is positive).
std::size_t CentrePiBTemplate(std::vector<double>& templ);

// The correlation of the template, centred at its peak, with the smoothed histogram: entry
// peak + m holds the sum over i of smoothed[m + i] * templ[i] (in extended precision, over the
// filled bins in order) for every shift m = 0 .. smoothed.size() - templ.size(); all other
// entries hold 0. The shifts are shared out among up to MaxCorrelationThreads threads (no more
// than the processors the process may use), each of which computes its shifts exactly as one
// thread would. templ.size() <= smoothed.size().
std::vector<double> CorrelatePiBTemplate(const std::vector<std::int32_t>& smoothed,
                                         const std::vector<double>& templ, std::size_t peak);
inline constexpr unsigned MaxCorrelationThreads = 12;

// The first bin of the largest positive correlation; -1 when none is positive.
std::int64_t PiBPeakBin(const std::vector<double>& correlation);

} // namespace kestrel::analysis::detail
