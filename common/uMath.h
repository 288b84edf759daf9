#pragma once
// Rounding and checked floating-point helpers shared by all subsystems.

#include "common/udRoot.h"

#include <cstdint>

namespace kestrel::common {

// Nearest 64-bit integer to x, halves away from zero: trunc(x + 0.5) for x >= 0,
// trunc(x - 0.5) for x < 0. Throws EInvalidOp for not-a-number and EOverflow when the result
// does not fit into 64 bits.
std::int64_t RoundHalfAway(TExtended x);

// a / b, throwing EZeroDivide when b is 0 (also for 0 / 0) and EOverflow or EInvalidOp when the
// quotient is not finite. Use wherever the original arithmetic raised on division by zero.
TExtended CheckedDiv(TExtended a, TExtended b);
double CheckedDiv(double a, double b);

// Returns x when it is finite; otherwise throws EInvalidOp (not-a-number) or EOverflow
// (infinity) with "what" in the message.
TExtended CheckFinite(TExtended x, const char* what = "result");
double CheckFinite(double x, const char* what = "result");

} // namespace kestrel::common

// ---- Log-float code -----------------------------------------------------------------------
// A signed 16-bit code c for a real value v: v = Y0 * e^(A * c) for c > 0, 0 for c = 0 and
// -Y0 * e^(-A * c) for c < 0. Codes run from -32767 to 32767, so magnitudes from Y0 up to about
// Y0 * e^(32.767 A) are representable. Every log-valued results signal uses this code.
namespace kestrel::common {

// Smallest magnitude that is not coded as 0.
inline constexpr TExtended LogFloat_Y0 = 0.0001L;
// Natural-logarithm step per code unit (one unit is a factor e^0.001, about 0.1 %).
inline constexpr TExtended LogFloat_A = 0.001L;
// Largest magnitude of a code.
inline constexpr std::int32_t LogFloat_MaxCode = 32767;

// Code of v: 0 when -Y0 <= v <= Y0; otherwise the nearest integer, ties to even (so a quotient
// of exactly 2.5 gives 2, unlike RoundHalfAway), to (ln v - ln Y0) / A for v > Y0 or to
// (ln Y0 - ln(-v)) / A for v < -Y0, limited to +-32767 before rounding.
// Throws EInvalidOp for a not-a-number v, EOverflow for an infinite v, EInvalidOp when Y0 is
// not above 0 and EZeroDivide when A is 0.
std::int32_t LogFloatFromValue(TExtended v, TExtended Y0 = LogFloat_Y0, TExtended A = LogFloat_A);

// Value of a code (the inverse of LogFloatFromValue). The extended variant rounds nothing: it
// applies the same three cases to a real c. Throws EOverflow when the value does not fit into
// the extended range (only possible for codes far outside +-32767 or extreme constants) and
// EInvalidOp for a not-a-number argument.
TExtended LogFloatToValue(std::int16_t c, TExtended Y0 = LogFloat_Y0, TExtended A = LogFloat_A);
TExtended LogFloatToValue(std::int32_t c, TExtended Y0 = LogFloat_Y0, TExtended A = LogFloat_A);
TExtended LogFloatToValue(TExtended c, TExtended Y0 = LogFloat_Y0, TExtended A = LogFloat_A);

namespace detail {
// Nearest integer to x, ties to even, independent of the floating-point rounding mode.
// x must be finite.
TExtended RoundHalfEven(TExtended x);
} // namespace detail

} // namespace kestrel::common
// ---- end of log-float code ----------------------------------------------------------------

// ---- Root search by false position --------------------------------------------------------
#include <functional>

namespace kestrel::common {

// Outcome of FindRootFalsePosition.
struct TRootSearchResult {
    TExtended X = 0;        // the root found, or lo - 1 when the search failed
    TExtended Residual = 0; // |F(X)| reached (0 when the search failed)
    bool Found = false;     // false when F(lo) and F(hi) have the same sign (or one is 0)
};

// Searches a root of f on [lo, hi] by false position (regula falsi). Fails at once when
// f(lo) * f(hi) >= 0. Otherwise each step takes the secant point x of the current bracket and
// keeps the end whose value has the opposite sign; the search ends when |f(x)| <= tolerance,
// when |f(x)| stops changing (equal to the previous pass within 1e-16), or after maxIterations
// steps, so it never loops for ever. Throws what f throws.
TRootSearchResult FindRootFalsePosition(const std::function<TExtended(TExtended)>& f, TExtended lo,
                                        TExtended hi, TExtended tolerance,
                                        int maxIterations = 100000);

} // namespace kestrel::common
// ---- end of root search -------------------------------------------------------------------
