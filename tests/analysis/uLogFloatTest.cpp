/*
 * Checks the conversion between extended-precision values and logarithmic codes in both
 * directions. A value v becomes ln(|v| / Y0) / A rounded to a whole code with the sign of v, where
 * magnitudes up to Y0 give 0 and large ones stop at 32767. Decoding goes back through Y0 * e^(A *
 * |code|) and restores the sign. The cases cover sample values, the round trip, the rounding of
 * halves and the exceptions for input without a usable result.
 */
#include "common/uMath.h"

#include <cmath>
#include <cstdint>
#include <limits>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::common;

TEST(LogFloatTest, CodesOfValues) {
    struct Row {
        const char* name;
        TExtended value;
        std::int32_t expected;
    };
    const TExtended e = std::exp(1.0L);
    // With the default scale, Y0 = 0.0001 and A = 0.001, a factor of e is worth 1000 codes. The
    // exponent 32.7675 gives 32767.5 code units, which must stop at 32767 and not round up to
    // 32768.
    const Row rows[] = {
        {"Y0 itself", 0.0001L, 0},
        {"minus Y0", -0.0001L, 0},
        {"zero", 0.0L, 0},
        {"inside the dead band", 0.00005L, 0},
        {"Y0 times e", 0.0001L * e, 1000},
        {"minus Y0 times e", -0.0001L * e, -1000},
        {"one", 1.0L, 9210}, // ln(10^4) / 0.001 = 9210.34
        {"huge", 1e20L, 32767},
        {"minus huge", -1e20L, -32767},
        {"just above the largest code", 0.0001L * std::exp(32.7675L), 32767},
        {"one code unit", 0.0001L * std::exp(0.001L), 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(LogFloatFromValue(row.value), row.expected);
    }
}

TEST(LogFloatTest, ValuesOfCodes) {
    EXPECT_NEAR(static_cast<double>(LogFloatToValue(std::int32_t{1000})), 0.000271828182845904,
                1e-15);
    EXPECT_NEAR(static_cast<double>(LogFloatToValue(std::int16_t{-1000})), -0.000271828182845904,
                1e-15);
    // Code 0 stands for the whole dead band, so it decodes to zero and not to Y0 * e^0 = 0.0001.
    EXPECT_EQ(LogFloatToValue(std::int16_t{0}), 0.0L);
    EXPECT_EQ(LogFloatToValue(std::int32_t{0}), 0.0L);
    EXPECT_EQ(LogFloatToValue(0.0L), 0.0L);
    // The extended variant rounds nothing.
    EXPECT_NEAR(static_cast<double>(LogFloatToValue(0.5L, 1.0L, 1.0L)), std::exp(0.5), 1e-15);
    EXPECT_NEAR(static_cast<double>(LogFloatToValue(-0.5L, 1.0L, 1.0L)), -std::exp(0.5), 1e-15);
    // The value is about 1.7e10, where neighbouring doubles lie about 2e-6 apart, so the 1e-15
    // used for the small codes would be too strict.
    EXPECT_NEAR(static_cast<double>(LogFloatToValue(std::int16_t{32767})),
                0.0001 * std::exp(32.767), 1e-3);
}

TEST(LogFloatTest, RoundTripsEveryCodeOfTheRange) {
    // 32767 is 7 * 4681, so the stride meets both ends of the range and code 0 as well.
    for (std::int32_t c = -32767; c <= 32767; c += 7) {
        const TExtended v = LogFloatToValue(c);
        ASSERT_EQ(LogFloatFromValue(v), c) << "code " << c;
    }
}

// The code rounds a quotient of exactly one half to the even neighbour, whereas RoundHalfAway
// rounds it away from zero.
TEST(LogFloatTest, RoundsExactHalvesToEven) {
    EXPECT_EQ(RoundHalfAway(2.5L), 3);
    EXPECT_EQ(RoundHalfAway(-2.5L), -3);
    EXPECT_EQ(detail::RoundHalfEven(2.5L), 2.0L);
    EXPECT_EQ(detail::RoundHalfEven(3.5L), 4.0L);
    EXPECT_EQ(detail::RoundHalfEven(-2.5L), -2.0L);
    EXPECT_EQ(detail::RoundHalfEven(2.5000001L), 3.0L);
    EXPECT_EQ(detail::RoundHalfEven(-0.4L), 0.0L);

    // Y0 = 1 and a power-of-two A make the quotient ln(v) / A exact whenever ln(v) is.
    struct Row {
        TExtended logValue;
        TExtended a;
        std::int32_t expected;
    };
    // The quotients are 2.5, 3.5 and 2.5; the even neighbours are 2, 4 and 2, so one row rounds up
    // and two round down.
    const Row rows[] = {{0.625L, 0.25L, 2}, {0.875L, 0.25L, 4}, {1.25L, 0.5L, 2}};
    for (const auto& row : rows) {
        SCOPED_TRACE(static_cast<double>(row.logValue));
        const TExtended v = std::exp(row.logValue);
        const TExtended quotient = (std::log(v) - std::log(1.0L)) / row.a;
        // exp and log both round, so the quotient is checked first: a value a hair off the half
        // would pass or fail without testing the tie.
        ASSERT_EQ(quotient, row.expected + (row.expected == 4 ? -0.5L : 0.5L))
            << "the test needs an exact half";
        EXPECT_EQ(LogFloatFromValue(v, 1.0L, row.a), row.expected);
        EXPECT_EQ(LogFloatFromValue(-v, 1.0L, row.a), -row.expected);
    }
}

TEST(LogFloatTest, RaisesInsteadOfPassingNonFiniteValues) {
    const TExtended nan = std::numeric_limits<TExtended>::quiet_NaN();
    const TExtended inf = std::numeric_limits<TExtended>::infinity();
    EXPECT_THROW((void)LogFloatFromValue(nan), EInvalidOp);
    EXPECT_THROW((void)LogFloatFromValue(inf), EOverflow);
    EXPECT_THROW((void)LogFloatFromValue(-inf), EOverflow);
    EXPECT_THROW((void)LogFloatFromValue(1.0L, 0.0L, 0.001L), EInvalidOp);
    EXPECT_THROW((void)LogFloatFromValue(1.0L, 0.0001L, 0.0L), EZeroDivide);
    EXPECT_THROW((void)LogFloatToValue(nan), EInvalidOp);
    // A * |code| is about 2.1 million here, and e to that power is far beyond the extended range.
    EXPECT_THROW((void)LogFloatToValue(std::int32_t{2147483647}), EOverflow);
    EXPECT_THROW((void)LogFloatToValue(std::int32_t{-2147483647}), EOverflow);
}
