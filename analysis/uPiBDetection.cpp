#include "analysis/uPiBDetection.h"

#include "common/udSystem.h"
#include "parser/MDParser10.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <thread>

namespace kestrel::analysis::detail {

std::int64_t PiBSmoothingHalfWidth(double smoothing, TExtended logFloatA) {
    return static_cast<std::int64_t>(
        std::trunc(std::log(1 + smoothing) / static_cast<double>(logFloatA) / 2));
}

std::vector<std::int32_t> SmoothPiBHistogram(const std::vector<std::int32_t>& histogram,
                                             std::int64_t k) {
    std::vector<std::int32_t> smooth(histogram.size(), 0);
    const auto last = static_cast<std::int64_t>(histogram.size()) - 1;
    // The sum of bins m - K .. m + K, carried from one m to the next (whole numbers: the
    // same sums as adding the 2K + 1 bins for every m).
    std::int64_t window = 0;
    for (std::int64_t i = 0; i < 2 * k && i <= last; ++i)
        window += histogram[static_cast<std::size_t>(i)];
    for (std::int64_t m = k; m <= last - k; ++m) {
        window += histogram[static_cast<std::size_t>(m + k)];
        if (m > k)
            window -= histogram[static_cast<std::size_t>(m - k - 1)];
        smooth[static_cast<std::size_t>(m)] = static_cast<std::int32_t>(
            std::min<std::int64_t>(window, std::numeric_limits<std::int32_t>::max()));
    }
    return smooth;
}

std::vector<double> EvaluatePiBTemplate(const std::string& expression, std::size_t points) {
    // x runs from -2 pi (point 0) over TemplateSpan pi to pi (the last point).
    constexpr TExtended pi = 3.141592653589793238462643383279502884L;
    constexpr TExtended TemplateStart = 2; // in units of -pi
    constexpr TExtended TemplateSpan = 3;  // in units of pi
    std::vector<double> templ(points, 0.0);
    parser::TMDParser parser;
    parser.SetExpression(expression);
    const TExtended high = static_cast<TExtended>(points - 1);
    for (std::size_t j = 1; j + 1 < points; ++j) {
        parser.SetX(static_cast<TExtended>(j) / high * TemplateSpan * pi - TemplateStart * pi);
        templ[j] = static_cast<double>(common::CheckFinite(parser.Value(), "template"));
    }
    return templ;
}

std::size_t CentrePiBTemplate(std::vector<double>& templ) {
    double total = 0;
    for (const double v : templ)
        total += v;
    const double mean = total / static_cast<double>(templ.size());
    for (double& v : templ)
        v -= mean;
    std::size_t peak = 0;
    double peakValue = 0;
    for (std::size_t i = 0; i < templ.size(); ++i)
        if (templ[i] > 0 && templ[i] > peakValue) {
            peakValue = templ[i];
            peak = i;
        }
    return peak;
}

namespace {

// Shifts go in groups of Lanes: each shift's sum adds the same products in the same order as a
// shift on its own, but the bins all shifts of the group share are gone through once, with the
// sums side by side, so that the additions overlap.
constexpr std::size_t Lanes = 4;
// The groups a thread takes at a time.
constexpr std::size_t GroupsPerRun = 16;

// The correlation over the filled bins only: the sum over the template skips the empty ones,
// in the same order, so it is the same sum.
class TCorrelation {
public:
    TCorrelation(const std::vector<std::int32_t>& smoothed, const std::vector<double>& templ,
                 std::size_t peak, std::vector<double>& correlation)
        : m_Templ(templ), m_Peak(peak), m_Correlation(correlation) {
        for (std::size_t i = 0; i < smoothed.size(); ++i)
            if (smoothed[i] != 0)
                m_Filled.push_back(i);
        // The counts side by side; a double holds every 32-bit count exactly, and the products
        // are formed in extended precision.
        m_Value.resize(m_Filled.size());
        for (std::size_t f = 0; f < m_Filled.size(); ++f)
            m_Value[f] = static_cast<double>(smoothed[m_Filled[f]]);
    }

private:
    // The filled bins of shift m are filled[first] .. filled[end - 1]: those in
    // m .. m + template size - 1. Both bounds only grow with m.
    struct TBounds {
        const std::vector<std::size_t>& Filled;
        std::size_t Points;
        std::size_t Lo = 0, Hi = 0;
        void Of(std::size_t m, std::size_t& first, std::size_t& end) {
            while (Lo < Filled.size() && Filled[Lo] < m)
                ++Lo;
            while (Hi < Filled.size() && Filled[Hi] < m + Points)
                ++Hi;
            first = Lo;
            end = Hi;
        }
    };

public:
    // A thread's place in the filled bins, for shifts handed to it in increasing order.
    TBounds Bounds() const { return TBounds{m_Filled, m_Templ.size()}; }

    // Correlates the shifts mBegin .. mEnd - 1 (mBegin a multiple of Lanes), which lie after
    // those bounds went through before.
    void Shifts(std::size_t mBegin, std::size_t mEnd, TBounds& bounds) const {
        for (std::size_t m0 = mBegin; m0 < mEnd;) {
            const std::size_t lanes = std::min(Lanes, mEnd - m0);
            std::size_t first[Lanes] = {}, end[Lanes] = {};
            TExtended sum[Lanes] = {};
            for (std::size_t lane = 0; lane < lanes; ++lane)
                bounds.Of(m0 + lane, first[lane], end[lane]);
            // Every shift of the group covers core .. coreEnd - 1.
            const std::size_t core = first[lanes - 1], coreEnd = end[0];
            if (lanes == Lanes && core < coreEnd) {
                for (std::size_t lane = 0; lane < Lanes; ++lane)
                    Accumulate(sum[lane], m0 + lane, first[lane], core);
                AccumulateGroup(sum, m0, core, coreEnd);
                for (std::size_t lane = 0; lane < Lanes; ++lane)
                    Accumulate(sum[lane], m0 + lane, coreEnd, end[lane]);
            } else {
                for (std::size_t lane = 0; lane < lanes; ++lane)
                    Accumulate(sum[lane], m0 + lane, first[lane], end[lane]);
            }
            for (std::size_t lane = 0; lane < lanes; ++lane)
                m_Correlation[m_Peak + m0 + lane] = static_cast<double>(sum[lane]);
            m0 += lanes;
        }
    }

private:
    // Adds the products of shift m over the filled bins first .. end - 1 to sum, in order.
    void Accumulate(TExtended& sum, std::size_t m, std::size_t first, std::size_t end) const {
        for (std::size_t f = first; f < end; ++f)
            sum += static_cast<TExtended>(m_Value[f]) *
                   static_cast<TExtended>(m_Templ[m_Filled[f] - m]);
    }

    // The four sums of shifts m0 .. m0 + 3 over the bins they share, side by side.
    void AccumulateGroup(TExtended (&sum)[Lanes], std::size_t m0, std::size_t core,
                         std::size_t coreEnd) const {
        static_assert(Lanes == 4);
        TExtended acc0 = sum[0], acc1 = sum[1], acc2 = sum[2], acc3 = sum[3];
        for (std::size_t f = core; f < coreEnd; ++f) {
            const TExtended v = m_Value[f];
            const double* t = &m_Templ[m_Filled[f] - m0];
            acc0 += v * static_cast<TExtended>(t[0]);
            acc1 += v * static_cast<TExtended>(t[-1]);
            acc2 += v * static_cast<TExtended>(t[-2]);
            acc3 += v * static_cast<TExtended>(t[-3]);
        }
        sum[0] = acc0;
        sum[1] = acc1;
        sum[2] = acc2;
        sum[3] = acc3;
    }

    const std::vector<double>& m_Templ;
    std::size_t m_Peak;
    std::vector<double>& m_Correlation;
    std::vector<std::size_t> m_Filled; // the bins that hold something, in order
    std::vector<double> m_Value;       // their counts
};

} // namespace

std::vector<double> CorrelatePiBTemplate(const std::vector<std::int32_t>& smoothed,
                                         const std::vector<double>& templ, std::size_t peak) {
    std::vector<double> correlation(smoothed.size(), 0.0);
    const TCorrelation correlate(smoothed, templ, peak, correlation);
    // The shifts are independent: they are dealt out in runs of whole groups, in turn, among
    // the threads. The work of a shift grows with the filled bins under the template, which
    // crowd together; dealt in turn, every thread gets its part of the crowded shifts.
    const std::size_t shifts = smoothed.size() - templ.size() + 1;
    const std::size_t groups = (shifts + Lanes - 1) / Lanes;
    const std::size_t runs = (groups + GroupsPerRun - 1) / GroupsPerRun;
    const std::size_t threads = std::clamp<std::size_t>(
        std::min<std::size_t>(common::UsableProcessorCount(), MaxCorrelationThreads), 1, runs);
    std::vector<std::exception_ptr> errors(threads);
    const auto run = [&](std::size_t t) {
        try {
            auto bounds = correlate.Bounds();
            for (std::size_t r = t; r < runs; r += threads) {
                const std::size_t begin = r * GroupsPerRun * Lanes;
                const std::size_t end = std::min(shifts, (r + 1) * GroupsPerRun * Lanes);
                correlate.Shifts(begin, end, bounds);
            }
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    {
        std::vector<std::jthread> workers;
        for (std::size_t t = 1; t < threads; ++t)
            workers.emplace_back(run, t);
        run(0);
    }
    for (const auto& error : errors)
        if (error)
            std::rethrow_exception(error);
    return correlation;
}

std::int64_t PiBPeakBin(const std::vector<double>& correlation) {
    double best = 0;
    std::int64_t pos = -1;
    for (std::size_t i = 0; i < correlation.size(); ++i)
        if (correlation[i] > best) {
            best = correlation[i];
            pos = static_cast<std::int64_t>(i);
        }
    return pos;
}

} // namespace kestrel::analysis::detail
