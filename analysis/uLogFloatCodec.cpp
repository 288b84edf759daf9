#include "analysis/uLogFloatCodec.h"

#include <cmath>
#include <future>
#include <limits>
#include <mutex>
#include <utility>

namespace kestrel::analysis::detail {

std::int32_t FastLogFloatFromValue(TExtended v, TExtended Y0, TExtended A, double lnY0) {
    if (v >= -Y0 && v <= Y0)
        return 0;
    const TExtended magnitude = v < 0 ? -v : v;
    const double m = static_cast<double>(magnitude);
    const double a = static_cast<double>(A);
    // A finite extended v can still become infinity or zero as a double, so both forms are tested.
    // NaN fails the zero test above and lands in the common function too.
    if (std::isfinite(m) && std::isfinite(v) && m > 0 && a > 0) {
        const double q = (std::log(m) - lnY0) / a;
        if (q >= 0 && q < 32766) {
            const double nearest = std::floor(q + 0.5);
            // Distance of q from the nearest half code: q = 7.3 gives 0.2 and code 7, while q =
            // 7.4999999 gives 1e-7 and is left to the common function.
            const double distance = std::fabs(std::fabs(q - nearest) - 0.5);
            if (distance > 1e-6) {
                const auto code = static_cast<std::int32_t>(nearest);
                return v < 0 ? -code : code;
            }
        }
    }
    return common::LogFloatFromValue(v, Y0, A);
}

std::optional<TExtendedPair> SplitExtended(TExtended v) {
    if (!std::isfinite(v))
        return std::nullopt;
    const double hi = static_cast<double>(v);
    double lo = static_cast<double>(v - hi); // exact: at most 11 significant bits
    if (lo == 0)
        lo = std::copysign(0.0, hi); // keeps the sign of a zero v
    const TExtendedPair pair{hi, lo};
    const TExtended sum = pair.Value();
    if (!std::isfinite(hi) || sum != v || std::signbit(sum) != std::signbit(v))
        return std::nullopt;
    return pair;
}

void TLogFloatEncoder::Prepare(TExtended Y0, TExtended A, double lnY0) {
    m_Y0 = Y0;
    m_A = A;
    m_LnY0 = lnY0;
    // Cleared before any early return: with m_Start empty, Encode finds no bucket and uses
    // Fallback.
    m_ZeroBelow = 0;
    m_Bands.clear();
    m_Start.clear();
    m_Key0 = 0;
    m_Prepared = true;
    const double a = static_cast<double>(A);
    if (!(Y0 > 0) || !std::isfinite(a) || !std::isfinite(lnY0) || a < 1e-6)
        return; // no bands: every value through FastLogFloatFromValue
    // A magnitude |v| above Y0 rounds to a double of at least this one, which is not above Y0.
    m_ZeroBelow = static_cast<double>(Y0);
    // The cast rounds to nearest and may land above Y0.
    if (TExtended(m_ZeroBelow) > Y0)
        m_ZeroBelow = std::nextafter(m_ZeroBelow, 0.0);
    constexpr std::size_t last = 32765;
    constexpr double margin = 1e-5;
    std::vector<TBand> bands;
    bands.reserve(last + 1);
    bands.push_back(
        {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity()});
    for (std::size_t c = 1; c <= last; ++c) {
        const double k = static_cast<double>(c);
        const double lo = std::exp(lnY0 + a * (k - 0.5 + margin));
        const double hi = std::exp(lnY0 + a * (k + 0.5 - margin));
        // Stopping, rather than skipping a band, keeps each band's index equal to its code.
        if (!std::isfinite(lo) || !std::isfinite(hi) || !(lo > 0) || !(hi >= lo))
            break;
        bands.push_back({lo, hi});
    }
    if (bands.size() < 2)
        return;
    const std::uint64_t key0 = std::bit_cast<std::uint64_t>(bands[1].Low) >> BucketShift;
    const std::uint64_t keyN = std::bit_cast<std::uint64_t>(bands.back().High) >> BucketShift;
    // Caps the index at 4194304 buckets; beyond that the tables stay empty.
    if (keyN - key0 >= (std::uint64_t{1} << 22))
        return;
    // A bucket spans a factor below e^a for a >= 0.001 and so meets at most two bands; for a
    // smaller a the walk in Encode is longer but still right.
    std::vector<std::uint16_t> start(static_cast<std::size_t>(keyN - key0 + 1));
    std::size_t c = 1;
    // Bucket lower bounds rise with b, so c carries on from the previous bucket and one pass over
    // the bands is enough.
    for (std::size_t b = 0; b < start.size(); ++b) {
        const double lower = std::bit_cast<double>((key0 + b) << BucketShift);
        while (c + 1 < bands.size() && bands[c].High < lower)
            ++c;
        start[b] = static_cast<std::uint16_t>(c);
    }
    m_Bands = std::move(bands);
    m_Start = std::move(start);
    m_Key0 = key0;
}

std::int32_t TLogFloatEncoder::Fallback(TExtended v) const {
    return FastLogFloatFromValue(v, m_Y0, m_A, m_LnY0);
}

std::vector<TExtended> MakeLogFloatDecodeTable(TExtended Y0, TExtended A) {
    std::vector<TExtended> table(65536);
    // An int counter, since a 16-bit one could not pass 32767 to end the loop.
    for (int c = -32768; c <= 32767; ++c)
        table[static_cast<std::size_t>(c + LogFloatDecodeOffset)] =
            common::LogFloatToValue(static_cast<std::int16_t>(c), Y0, A);
    return table;
}

std::vector<TExtendedPair> SplitDecodeTable(const std::vector<TExtended>& table) {
    std::vector<TExtendedPair> pairs(table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const std::optional<TExtendedPair> pair = SplitExtended(table[i]);
        if (!pair)
            return {};
        pairs[i] = *pair;
    }
    return pairs;
}

namespace {
// The decode table of the log-float code as exact pairs (empty when a value has none).
std::vector<TExtendedPair> MakeDecodePairs(TExtended Y0, TExtended A) {
    return SplitDecodeTable(MakeLogFloatDecodeTable(Y0, A));
}

// The decode pairs of Y0 and A, begun once per program on a thread of their own: the analyses
// of a list of signals run side by side, and every one of them needs the same table.
std::shared_future<std::vector<TExtendedPair>> SharedDecodePairs(TExtended Y0, TExtended A) {
    struct TBuilt {
        TExtended Y0, A;
        std::shared_future<std::vector<TExtendedPair>> Pairs;
    };
    static std::mutex lock;
    static std::vector<TBuilt> built;
    const std::lock_guard guard(lock);
    for (const auto& table : built)
        if (table.Y0 == Y0 && table.A == A)
            return table.Pairs;
    auto pairs = std::async(std::launch::async, MakeDecodePairs, Y0, A).share();
    built.push_back({Y0, A, pairs});
    return pairs;
}
} // namespace

TResultsCodec::TResultsCodec(TExtended Y0, TExtended A)
    : m_Y0(Y0), m_A(A), m_LnY0(std::log(static_cast<double>(Y0))) {}

void TResultsCodec::BeginDecodeTable() {
    // Its errors surface where Prepare takes the table, as when Prepare builds it itself.
    if (m_DecodePairs.empty() && !m_DecodePairsBuild.valid())
        m_DecodePairsBuild = SharedDecodePairs(m_Y0, m_A);
}

void TResultsCodec::Prepare() {
    // Every 16-bit code decoded once: the passes decode each sample several times, and a
    // table gives the very values LogFloatToValue gives.
    if (m_DecodePairs.empty())
        m_DecodePairs =
            (m_DecodePairsBuild.valid() ? m_DecodePairsBuild : SharedDecodePairs(m_Y0, m_A)).get();
    PrepareEncoder();
}

void TResultsCodec::PrepareEncoder() {
    if (!m_Encoder.Prepared())
        m_Encoder.Prepare(m_Y0, m_A, m_LnY0);
}

} // namespace kestrel::analysis::detail
