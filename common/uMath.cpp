#include "common/uMath.h"

#include <cmath>
#include <string>

namespace kestrel::common {

std::int64_t RoundHalfAway(TExtended x) {
    if (std::isnan(x))
        throw EInvalidOp("Invalid floating point operation: rounding not-a-number");
    const TExtended r = x >= 0 ? std::trunc(x + 0.5L) : std::trunc(x - 0.5L);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    constexpr TExtended limit = 9223372036854775808.0L;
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

TExtended CheckFinite(TExtended x, const char* what) { return CheckFiniteT(x, what); }
double CheckFinite(double x, const char* what) { return CheckFiniteT(x, what); }

template <typename T> static T CheckedDivT(T a, T b) {
    if (b == 0)
        throw EZeroDivide("Floating point division by zero");
    return CheckFiniteT(a / b, "division");
}

TExtended CheckedDiv(TExtended a, TExtended b) { return CheckedDivT(a, b); }
double CheckedDiv(double a, double b) { return CheckedDivT(a, b); }

} // namespace kestrel::common
