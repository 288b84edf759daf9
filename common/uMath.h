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
