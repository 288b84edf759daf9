#pragma once
// The log-float code of the results file (common::LogFloatFromValue / LogFloatToValue), made
// fast for the passes, which encode and decode every results sample several times: an encoder
// that finds the code of nearly every value through a table instead of a logarithm, and a
// decode table of all 65536 codes. Both give exactly the codes and values of the common
// functions; the encoder is inline because the passes call it for every sample.

#include "common/uMath.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <future>
#include <optional>
#include <vector>

namespace kestrel::analysis::detail {

// An extended value held as two doubles whose sum in extended precision is the value exactly.
// Reading it takes two 8-byte loads and an addition, where a 10-byte x87 load is microcoded
// and several times slower on current processors; the passes read such values for every
// sample.
struct TExtendedPair {
    double Hi = 0;
    double Lo = 0;
    TExtended Value() const { return TExtended(Hi) + TExtended(Lo); }
};

// The pair of v (its sign of zero included), or nullopt when no pair gives v exactly: v not
// finite, or so small that its low part is not a normal double.
std::optional<TExtendedPair> SplitExtended(TExtended v);

// LogFloatFromValue(v, Y0, A) (common/uMath.h) with the same result for every v, faster: the
// code is rounded from a double-precision logarithm whenever that is more than 1e-6 of a code
// unit away from a rounding boundary (its error is below 1e-10 units, so both round alike),
// and computed by LogFloatFromValue itself otherwise. lnY0 is log(Y0) in double precision.
// Throws what LogFloatFromValue throws (a value that is not finite).
std::int32_t FastLogFloatFromValue(TExtended v, TExtended Y0, TExtended A, double lnY0);

// FastLogFloatFromValue(v, Y0, A, lnY0) for fixed Y0 and A through a table, without a log for
// nearly every v. Band c holds the magnitudes whose q = (log(m) - lnY0) / a lies at least 1e-5
// inside c +- 0.5, where FastLogFloatFromValue rounds its double q to c (its errors and those
// of the band bounds are far below the 9e-6 left, for a >= 1e-6). The top bits of a positive
// double grow with its logarithm: they pick a bucket, narrower than a band, that names the
// first band that may hold the magnitude. Magnitudes outside every band (the thin gaps at the
// half codes, the ends of the code range, non-finite values) and every v before Prepare go
// through FastLogFloatFromValue itself.
class TLogFloatEncoder {
public:
    // Builds the bands and buckets (about 300 KiB for the default Y0 and A).
    void Prepare(TExtended Y0, TExtended A, double lnY0);
    bool Prepared() const { return m_Prepared; }

    std::int32_t Encode(TExtended v) const {
        return Encode(static_cast<double>(std::fabs(v)), v < 0, v);
    }
    // Encode(TExtended(v)), without the conversions of extended precision.
    std::int32_t Encode(double v) const { return Encode(std::fabs(v), v < 0, TExtended(v)); }

private:
    // The code of v, whose magnitude rounded to a double is m. Decided on m alone: m below
    // m_ZeroBelow means |v| below Y0 (code 0), and every band lies above Y0 by far more than
    // the rounding of m. The rest, the values near Y0 among them, go to Fallback. A key below
    // m_Key0 wraps around to a large one.
    std::int32_t Encode(double m, bool negative, TExtended v) const {
        if (m < m_ZeroBelow)
            return 0;
        const std::uint64_t key = std::bit_cast<std::uint64_t>(m) >> BucketShift;
        if (key - m_Key0 < m_Start.size()) {
            const std::size_t count = m_Bands.size();
            std::size_t c = m_Start[static_cast<std::size_t>(key - m_Key0)];
            // A bucket meets one or two bands, about evenly: the first step of the walk is
            // added as a number, since a branch on it would be mispredicted half the time.
            c += static_cast<std::size_t>(c + 1 < count && m > m_Bands[c].High);
            while (c + 1 < count && m > m_Bands[c].High)
                ++c;
            if (m >= m_Bands[c].Low && m <= m_Bands[c].High) {
                const auto code = static_cast<std::int32_t>(c);
                return negative ? -code : code;
            }
        }
        return Fallback(v);
    }
    std::int32_t Fallback(TExtended v) const;

    struct TBand {
        double Low;
        double High;
    };
    static constexpr int BucketShift = 42; // keeps 10 mantissa bits: a factor of 1 + 2^-10
    bool m_Prepared = false;
    TExtended m_Y0 = 0;
    double m_ZeroBelow = 0; // the largest double not above Y0 (0 unless Y0 > 0)
    TExtended m_A = 0;
    double m_LnY0 = 0;
    std::vector<TBand> m_Bands;         // band c at c; c = 0 never matches
    std::vector<std::uint16_t> m_Start; // first band of each bucket, from m_Key0 on
    std::uint64_t m_Key0 = 0;
};

// Offset of code 0 in a decode table: the value of code c sits at c + LogFloatDecodeOffset.
inline constexpr int LogFloatDecodeOffset = 32768;

// The value LogFloatToValue(c, Y0, A) of every 16-bit code c, at c + LogFloatDecodeOffset.
std::vector<TExtended> MakeLogFloatDecodeTable(TExtended Y0, TExtended A);
// The values of a decode table as pairs (SplitExtended); empty when a value has no exact pair
// (extreme Y0 and A only: for the defaults every value lies between 1e-4 and 2e10).
std::vector<TExtendedPair> SplitDecodeTable(const std::vector<TExtended>& table);

// The codec of one analysis's results for fixed Y0 and A: the decode table as pairs and the
// encoder, each prepared once and kept for every later run. The passes encode and decode
// through it; before Prepare it gives the same codes and values through the common functions.
// The decode table does not depend on the night, so pass 1 may begin building it on a thread
// of its own (BeginDecodeTable); Prepare then takes it, with the errors of its building.
class TResultsCodec {
public:
    TResultsCodec(TExtended Y0, TExtended A);

    void BeginDecodeTable();
    // The decode table (taken, or built now) and the encoder's bands.
    void Prepare();
    void PrepareEncoder();

    TExtended Decode(std::int16_t code) const {
        if (m_DecodePairs.empty())
            return common::LogFloatToValue(code, m_Y0, m_A);
        return m_DecodePairs[static_cast<std::size_t>(code + LogFloatDecodeOffset)].Value();
    }
    std::int16_t Encode(TExtended value) const {
        if (m_Encoder.Prepared())
            return static_cast<std::int16_t>(m_Encoder.Encode(value));
        return static_cast<std::int16_t>(FastLogFloatFromValue(value, m_Y0, m_A, m_LnY0));
    }

    // The value of code c at c + LogFloatDecodeOffset, once prepared, as an exact pair of
    // doubles: the passes load pairs faster than extended values. Empty should the log-float
    // constants give values outside the double range (Decode then uses LogFloatToValue).
    const std::vector<TExtendedPair>& DecodePairs() const { return m_DecodePairs; }
    const TLogFloatEncoder& Encoder() const { return m_Encoder; }

private:
    TExtended m_Y0;
    TExtended m_A;
    double m_LnY0; // log(Y0) for the fast encoding
    std::vector<TExtendedPair> m_DecodePairs;
    // Shared by every codec of the program with the same Y0 and A.
    std::shared_future<std::vector<TExtendedPair>> m_DecodePairsBuild;
    TLogFloatEncoder m_Encoder;
};

} // namespace kestrel::analysis::detail
