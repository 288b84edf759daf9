#pragma once
// Helpers shared by the filter tests: running a filter over a vector and evaluating the
// frequency response of a recursive filter from its coefficients.

#include "filters/uFilter.h"

#include <complex>
#include <vector>

namespace kestrel::filters::testing {

using TComplex = std::complex<long double>;

// Runs the filter over x (64-bit floats in and out) in one block and returns the output.
inline std::vector<double> RunFilter(TCustomFilter& filter, const std::vector<double>& x) {
    filter.SetInputType(TSampleType::Float64);
    filter.SetOutputType(TSampleType::Float64);
    std::vector<double> y(x.size(), 0.0);
    filter.Process(x, y, 0, static_cast<std::int32_t>(x.size()) - 1);
    return y;
}

// H(e^(j 2 pi f / fs)) = sum B[k] z^-k / (1 - sum A[k] z^-k), from the filter's coefficients.
inline TComplex DigitalResponse(const TCustomIIRFilter& filter, long double f) {
    const long double pi = 3.141592653589793238462643383279502884L;
    const long double w = 2 * pi * f / filter.GetSampleFrequency();
    const TComplex zInv = std::polar(1.0L, -w);
    TComplex num = 0;
    TComplex power = 1;
    for (long double b : filter.FeedForwardCoefficients()) {
        num += b * power;
        power *= zInv;
    }
    TComplex den = 1;
    power = zInv;
    const auto& a = filter.FeedbackCoefficients();
    for (std::size_t k = 1; k < a.size(); ++k) {
        den -= a[k] * power;
        power *= zInv;
    }
    return num / den;
}

// The analogue frequency s = j (2/T) tan(pi f T) that the bilinear transform maps to f.
inline TComplex BilinearS(long double f, long double fs) {
    const long double pi = 3.141592653589793238462643383279502884L;
    return TComplex(0, 2 * fs * std::tan(pi * f / fs));
}

} // namespace kestrel::filters::testing
