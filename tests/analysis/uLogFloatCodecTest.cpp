// The fast log-float codec of the passes: the same codes and values as the common functions
// (common/uMath.h) for every value, including the rounding boundaries and the bucket edges.

#include "analysis/uLogFloatCodec.h"

#include "common/udRoot.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::analysis;

TEST(TLogFloatCodecTest, FastEncodingGivesTheCommonCodes) {
    const TExtended y0 = common::LogFloat_Y0, a = common::LogFloat_A;
    const double lnY0 = std::log(static_cast<double>(y0));
    std::vector<TExtended> values{0,     y0,      -y0,   y0 * 1.0000001L, 1e20L, -1e20L,
                                  1e-30, 123.45L, -0.5L, 1.7e10L,         2e10L};
    // Log-uniform values over the whole code range, both signs.
    std::uint64_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
        const TExtended v = y0 * std::exp(static_cast<TExtended>(u * 34.0 - 0.5));
        values.push_back((x & 1) ? v : -v);
    }
    // The rounding boundaries themselves and their neighbours.
    for (int k = 0; k < 32767; k += 7) {
        const TExtended b = y0 * std::exp(a * (k + 0.5L));
        values.push_back(b);
        values.push_back(std::nextafter(b, 0.0L));
        values.push_back(std::nextafter(b, 1e30L));
        values.push_back(-b);
    }
    for (const TExtended v : values)
        ASSERT_EQ(detail::FastLogFloatFromValue(v, y0, a, lnY0),
                  common::LogFloatFromValue(v, y0, a))
            << static_cast<double>(v);
}

TEST(TLogFloatCodecTest, TableEncodingGivesTheSameCodesAsTheLog) {
    const TExtended y0 = common::LogFloat_Y0, a = common::LogFloat_A;
    const double lnY0 = std::log(static_cast<double>(y0));
    detail::TLogFloatEncoder encoder;
    EXPECT_FALSE(encoder.Prepared());
    encoder.Prepare(y0, a, lnY0);
    ASSERT_TRUE(encoder.Prepared());
    std::vector<TExtended> values{0,     y0,      -y0,   y0 * 1.0000001L, 1e20L, -1e20L,
                                  1e-30, 123.45L, -0.5L, 1.7e10L,         2e10L, 1e300L};
    std::uint64_t x = 987654321;
    for (int i = 0; i < 200000; ++i) {
        x = x * 6364136223846793005ULL + 1442695040888963407ULL;
        const double u = static_cast<double>(x >> 11) * 0x1.0p-53;
        const TExtended v = y0 * std::exp(static_cast<TExtended>(u * 34.0 - 0.5));
        values.push_back((x & 1) ? v : -v);
    }
    // Every rounding boundary, the band edges 1e-5 code units inside it, the gap between, and
    // the double neighbours of each (a bucket starts or a band ends there).
    for (int k = 0; k < 32767; ++k) {
        for (const TExtended off : {0.0L, 1e-5L, -1e-5L, 5e-6L, -5e-6L, 1e-6L, -1e-6L, 0.25L}) {
            const TExtended b = y0 * std::exp(a * (k + 0.5L + off));
            const double d = static_cast<double>(b);
            for (const double w : {d, std::nextafter(d, 0.0), std::nextafter(d, 1e300)}) {
                values.push_back(w);
                values.push_back(-w);
            }
        }
    }
    // Bucket edges: powers of two and their neighbours over the code range.
    for (int e = -14; e <= 35; ++e) {
        const double p = std::ldexp(1.0, e);
        for (const double w : {p, std::nextafter(p, 0.0), std::nextafter(p, 1e300)})
            values.push_back(w);
    }
    // Around Y0, where code 0 ends: its extended and double neighbours.
    const double y0d = static_cast<double>(y0);
    for (const TExtended v : {std::nextafter(y0, 0.0L), std::nextafter(y0, 1.0L), TExtended(y0d),
                              TExtended(std::nextafter(y0d, 0.0)),
                              TExtended(std::nextafter(y0d, 1.0)), y0 * (1 + 1e-12L)}) {
        values.push_back(v);
        values.push_back(-v);
    }
    for (const TExtended v : values)
        ASSERT_EQ(encoder.Encode(v), detail::FastLogFloatFromValue(v, y0, a, lnY0))
            << static_cast<double>(v);
    // A double is encoded as the same value in extended precision.
    for (const TExtended v : values) {
        const double d = static_cast<double>(v);
        ASSERT_EQ(encoder.Encode(d), encoder.Encode(TExtended(d))) << d;
    }
    // Values the log refuses are refused alike.
    for (const TExtended v :
         {std::numeric_limits<TExtended>::quiet_NaN(), std::numeric_limits<TExtended>::infinity(),
          -std::numeric_limits<TExtended>::infinity()}) {
        EXPECT_THROW((void)detail::FastLogFloatFromValue(v, y0, a, lnY0), common::ERoot);
        EXPECT_THROW((void)encoder.Encode(v), common::ERoot);
    }

    // An A too small for the bands: every value goes through the log, with the same codes.
    detail::TLogFloatEncoder fine;
    fine.Prepare(y0, 1e-7L, lnY0);
    for (const TExtended v : {1e-3L, -2.5L, 1.0000001e-4L, 0.0L})
        EXPECT_EQ(fine.Encode(v), detail::FastLogFloatFromValue(v, y0, 1e-7L, lnY0));
}

TEST(TLogFloatCodecTest, DecodeTableHoldsTheValueOfEveryCode) {
    struct Row {
        const char* name;
        TExtended y0;
        TExtended a;
    };
    const Row rows[] = {{"defaults", common::LogFloat_Y0, common::LogFloat_A},
                        {"other scale", 0.5L, 0.01L}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        const auto table = detail::MakeLogFloatDecodeTable(row.y0, row.a);
        ASSERT_EQ(table.size(), 65536u);
        for (int c = -32768; c <= 32767; ++c)
            ASSERT_EQ(table[static_cast<std::size_t>(c + detail::LogFloatDecodeOffset)],
                      common::LogFloatToValue(static_cast<std::int16_t>(c), row.y0, row.a))
                << c;
    }
}

// The pairs of the decode table give its values exactly, the sign of zero included; values no
// pair of doubles holds exactly are refused.
TEST(TLogFloatCodecTest, DecodePairsSumToTheDecodedValues) {
    for (const TExtended a : {common::LogFloat_A, 0.01L}) {
        SCOPED_TRACE(static_cast<double>(a));
        const auto table = detail::MakeLogFloatDecodeTable(common::LogFloat_Y0, a);
        const auto pairs = detail::SplitDecodeTable(table);
        ASSERT_EQ(pairs.size(), table.size());
        for (std::size_t i = 0; i < table.size(); ++i)
            ASSERT_EQ(pairs[i].Value(), table[i]) << i;
    }
    for (const TExtended v : {0.0L, -0.0L, 1.0L / 3, -1e-4L, 1.7e10L, 0x1.fffffffffffffffep-1L}) {
        const auto pair = detail::SplitExtended(v);
        ASSERT_TRUE(pair.has_value()) << static_cast<double>(v);
        EXPECT_EQ(pair->Value(), v);
        EXPECT_EQ(std::signbit(pair->Value()), std::signbit(v));
    }
    for (const TExtended v : {std::numeric_limits<TExtended>::quiet_NaN(),
                              std::numeric_limits<TExtended>::infinity(), 1e-320L / 3, 1e4000L})
        EXPECT_FALSE(detail::SplitExtended(v).has_value()) << static_cast<double>(v);
    // Code values beyond the double range (A = 0.1 reaches e^3276) have no pair table.
    EXPECT_TRUE(detail::SplitDecodeTable(detail::MakeLogFloatDecodeTable(common::LogFloat_Y0, 0.1L))
                    .empty());
}
