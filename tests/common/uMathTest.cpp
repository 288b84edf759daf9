/*
 * Exercises the rounding and division helpers at the points where plain floating-point code would
 * hand back NaN, infinity or an undefined integer, and expects a typed exception instead.
 */
#include "common/uMath.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::common;

TEST(RoundHalfAwayTest, RoundsHalvesAwayFromZero) {
    struct Row {
        TExtended x;
        std::int64_t expected;
    };
    const Row rows[] = {{2.5L, 3}, {-2.5L, -3}, {2.4999L, 2}, {-0.5L, -1},
                        {0.5L, 1}, {0.0L, 0},   {-0.0L, 0},   {1e15L, 1000000000000000}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<double>(row.x));
        EXPECT_EQ(RoundHalfAway(row.x), row.expected);
    }
}

TEST(RoundHalfAwayTest, RaisesOnValuesWithoutAnInteger) {
    EXPECT_THROW(RoundHalfAway(std::numeric_limits<TExtended>::quiet_NaN()), EInvalidOp);
    // The largest 64-bit integer is about 9.2e18, so 1e30 has no integer result.
    EXPECT_THROW(RoundHalfAway(1e30L), EOverflow);
    EXPECT_THROW(RoundHalfAway(-std::numeric_limits<TExtended>::infinity()), EOverflow);
}

TEST(CheckedDivTest, RaisesInsteadOfProducingInfinity) {
    EXPECT_DOUBLE_EQ(CheckedDiv(1.0, 4.0), 0.25);
    EXPECT_THROW(CheckedDiv(1.0, 0.0), EZeroDivide);
    // 0/0 counts as division by zero, although plain arithmetic would give NaN.
    EXPECT_THROW(CheckedDiv(0.0L, 0.0L), EZeroDivide);
    EXPECT_THROW(CheckedDiv(1e308, 1e-308), EOverflow);
}
