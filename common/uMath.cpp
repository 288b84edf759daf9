/*
 * Turns not-a-number, overflow and division by zero into exceptions, and builds log-float coding
 * and a root search on those checks. The double and extended overloads share one template each, so
 * both precisions fail alike. Coding a value checks it, divides through CheckedDiv, limits the
 * quotient and then rounds it; the root search takes its secant step through the same division.
 * Nothing is kept between calls.
 */
#include "common/uMath.h"

#include <cmath>
#include <string>

namespace kestrel::common {

std::int64_t RoundHalfAway(TExtended x) {
    if (std::isnan(x))
        throw EInvalidOp("Invalid floating point operation: rounding not-a-number");
    // 2.5 becomes trunc(3.0) = 3 and -2.5 becomes trunc(-3.0) = -3.
    const TExtended r = x >= 0 ? std::trunc(x + 0.5L) : std::trunc(x - 0.5L);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr TExtended limit = 9223372036854775808.0L;
    // The limits are not symmetric: -2^63 fits and passes, 2^63 does not. Infinities are caught
    // here too, before the cast, which would be undefined for them.
    if (r >= limit || r < -limit)
        throw EOverflow("Floating point overflow: value does not fit into a 64-bit integer");
    return static_cast<std::int64_t>(r);
}

template <typename T> static T CheckFiniteT(T x, const char* what) {
    if (std::isnan(x))
        throw EInvalidOp(std::string("Invalid floating point operation (") + what + ")");
    if (std::isinf(x))
        throw EOverflow(std::string("Floating point overflow (") + what + ")");
    return x;
}

TExtended CheckFinite(TExtended x, const char* what) {
    return CheckFiniteT(x, what);
}
double CheckFinite(double x, const char* what) {
    return CheckFiniteT(x, what);
}

template <typename T> static T CheckedDivT(T a, T b) {
    // Tested before dividing, since 0 / 0 would otherwise surface as not-a-number and raise
    // EInvalidOp.
    if (b == 0)
        throw EZeroDivide("Floating point division by zero");
    return CheckFiniteT(a / b, "division");
}

TExtended CheckedDiv(TExtended a, TExtended b) {
    return CheckedDivT(a, b);
}
double CheckedDiv(double a, double b) {
    return CheckedDivT(a, b);
}

} // namespace kestrel::common

// ---- Log-float code -----------------------------------------------------------------------
namespace kestrel::common {

namespace detail {
TExtended RoundHalfEven(TExtended x) {
    // floor rounds downwards for negative x as well: -2.5 gives lower = -3 and diff = 0.5, and as
    // -3 is odd the result is -2.
    const TExtended lower = std::floor(x);
    const TExtended diff = x - lower;
    if (diff < 0.5L)
        return lower;
    if (diff > 0.5L)
        return lower + 1;
    // Exactly halfway: take the even neighbour.
    return std::fmod(lower, 2.0L) == 0 ? lower : lower + 1;
}
} // namespace detail

std::int32_t LogFloatFromValue(TExtended v, TExtended Y0, TExtended A) {
    CheckFinite(v, "log-float value");
    // Written as a negation so that a not-a-number Y0 is refused too.
    if (!(Y0 > 0))
        throw EInvalidOp("Invalid floating point operation: logarithm of a log-float Y0 <= 0");
    if (v >= -Y0 && v <= Y0)
        return 0;
    TExtended q;
    if (v > Y0) {
        // With the default constants v = 0.001 gives ln(10) / 0.001 = 2302.585, so code 2303; v =
        // -0.001 gives -2303 in the other branch.
        q = CheckedDiv(std::log(v) - std::log(Y0), A);
        if (q > LogFloat_MaxCode)
            q = LogFloat_MaxCode;
    } else {
        q = CheckedDiv(std::log(Y0) - std::log(-v), A);
        if (q < -LogFloat_MaxCode)
            q = -LogFloat_MaxCode;
    }
    // A negative A turns the limits around; keep the result inside the code range anyway.
    if (q > LogFloat_MaxCode || q < -LogFloat_MaxCode)
        throw EOverflow("Floating point overflow: log-float code out of range");
    return static_cast<std::int32_t>(detail::RoundHalfEven(q));
}

TExtended LogFloatToValue(TExtended c, TExtended Y0, TExtended A) {
    if (std::isnan(c))
        throw EInvalidOp("Invalid floating point operation: log-float code is not a number");
    // The sign of c only selects the branch and the sign of the result; the exponent uses its
    // magnitude.
    if (c > 0)
        return CheckFinite(Y0 * std::exp(c * A), "log-float value");
    if (c < 0)
        return CheckFinite(-Y0 * std::exp(-c * A), "log-float value");
    return 0;
}

TExtended LogFloatToValue(std::int32_t c, TExtended Y0, TExtended A) {
    return LogFloatToValue(static_cast<TExtended>(c), Y0, A);
}

TExtended LogFloatToValue(std::int16_t c, TExtended Y0, TExtended A) {
    return LogFloatToValue(static_cast<TExtended>(c), Y0, A);
}

} // namespace kestrel::common
// ---- end of log-float code ----------------------------------------------------------------

// ---- Root search by false position --------------------------------------------------------
#include <algorithm>

namespace kestrel::common {

TRootSearchResult FindRootFalsePosition(const std::function<TExtended(TExtended)>& f, TExtended lo,
                                        TExtended hi, TExtended tolerance, int maxIterations) {
    TExtended flo = f(lo);
    TExtended fhi = f(hi);
    // The negation also makes a not-a-number product fail here.
    if (!(flo * fhi < 0))
        return {lo - 1, 0, false};
    TExtended last = 0;
    TExtended x = lo;
    TExtended residual = 0;
    for (int iteration = 0; iteration < maxIterations; ++iteration) {
        x = CheckedDiv(lo * fhi - hi * flo, fhi - flo);
        const TExtended fx = f(x);
        residual = std::fabs(fx);
        if (!(residual > tolerance))
            break;
        // When x has the sign of lo, the old hi holds the opposite sign and moves to lo; x then
        // becomes hi in either case. So lo may exceed hi: for x^2 - 2 on [0, 2] the first x is 1,
        // and the next bracket is lo = 2, hi = 1.
        if (flo * fx > 0) {
            lo = hi;
            flo = fhi;
        }
        const TExtended epsilon = std::max(1e-16L * std::min(residual, std::fabs(last)), 1e-16L);
        const bool stalled = std::fabs(residual - last) <= epsilon;
        last = residual;
        hi = x;
        fhi = fx;
        if (stalled)
            break;
    }
    // Found is also true after a stall or when the iterations run out, so compare Residual with
    // the tolerance to see how the search ended.
    return {x, residual, true};
}

} // namespace kestrel::common
// ---- end of root search -------------------------------------------------------------------
