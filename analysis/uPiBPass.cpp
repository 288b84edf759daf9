/*
 * Finds the piB code of a night by histogramming the encoded SS - SU differences of the results
 * records and locating where a template correlates best with that histogram. Control runs from the
 * constructor, which validates sizes and splits the progress range, through CountHistogram to
 * FindPiB, which needs the finished counts and the template's future; HistogramInfo then packages
 * what both left in the members. The template is computed on another thread, possibly before the
 * pass exists, and shared between runs through a locked list.
 */
#include "analysis/uPiBPass.h"

#include "analysis/uPiBDetection.h"

#include <cmath>
#include <functional>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

namespace kestrel::analysis::detail {

using common::RoundHalfAway;

namespace {

constexpr const char* MsgDetectingPiB = "Detecting piB from SS and SU signals...";

// The piB histogram's counting reports its progress over the first 1/PiBCountingRangeParts of
// the pass's progress range, the correlation over the rest.
constexpr double PiBCountingRangeParts = 20;

// Both ends count, so a range of -3 to 3 gives 7 bins.
std::size_t HistogramBins(const TKestrelConstants& constants) {
    return static_cast<std::size_t>(constants.HistogramHigh - constants.HistogramLow + 1);
}

// At least 2 points because the evaluation divides by points - 1; no more than the bins because
// the number of shifts is an unsigned bins - points + 1.
bool TemplateFits(std::size_t points, std::size_t bins) {
    return points >= 2 && points <= bins;
}

// The template of an expression and a number of points, begun once per program on a thread of
// its own: the analyses of a list of signals run side by side, and every one of them needs it.
// Each caller gets a future of its own that copies the values when it is asked.
std::future<std::vector<double>> EvaluateTemplate(const TKestrelConstants& constants,
                                                  std::size_t points) {
    struct TBegun {
        std::string Expression;
        std::size_t Points;
        std::shared_future<std::vector<double>> Values;
    };
    // The lock guards the list only, not the evaluation. Entries are never removed, so a failed
    // evaluation keeps rethrowing its exception to later callers with the same expression and
    // point count.
    static std::mutex lock;
    static std::vector<TBegun> begun;
    std::shared_future<std::vector<double>> values;
    {
        const std::lock_guard guard(lock);
        for (const auto& entry : begun)
            if (entry.Expression == constants.PiBTemplate && entry.Points == points)
                values = entry.Values;
        if (!values.valid()) {
            // Launched while the lock is held, so a second caller with the same key finds this
            // entry instead of starting another evaluation.
            values =
                std::async(std::launch::async, EvaluatePiBTemplate, constants.PiBTemplate, points)
                    .share();
            begun.push_back({constants.PiBTemplate, points, values});
        }
    }
    // Deferred, so no further thread starts: the shared result is awaited and copied on the thread
    // that calls get().
    return std::async(std::launch::deferred, [values] { return values.get(); });
}

} // namespace

std::future<std::vector<double>> BeginPiBTemplate(const TKestrelConstants& constants) {
    const auto points = static_cast<std::size_t>(constants.TemplatePoints);
    // An unfitting size gives an empty future here rather than an exception; the TPiBPass
    // constructor throws for it.
    if (!TemplateFits(points, HistogramBins(constants)))
        return {};
    return EvaluateTemplate(constants, points);
}

TPiBPass::TPiBPass(TCustomMCAnalysis& analysis, TResultsStore& store, const TResultsCodec& codec,
                   const TKestrelConstants& constants)
    : m_Analysis(analysis), m_Store(store), m_Codec(codec), m_Constants(constants),
      m_PassEnd(analysis.OnProgress().RangeEnd()), m_Bins(HistogramBins(constants)),
      m_Points(static_cast<std::size_t>(constants.TemplatePoints)) {
    auto& progress = m_Analysis.OnProgress();
    // m_PassEnd has already kept the full end, which this call overwrites. A pass over 40 to 100
    // counts over 40 to 43 and leaves 43 to 100 for FindPiB.
    progress.SetRangeEnd(progress.RangeStart() +
                         (m_PassEnd - progress.RangeStart()) / PiBCountingRangeParts);
    progress.SetMessage(MsgDetectingPiB);
    progress.SetPercent(0);
    progress.Fire();
    if (!TemplateFits(m_Points, m_Bins))
        throw EMicroContinuity("Invalid piB template size");
}

std::future<std::vector<double>>
TPiBPass::TemplateEvaluation(std::future<std::vector<double>> begun) {
    return begun.valid() ? std::move(begun) : EvaluateTemplate(m_Constants, m_Points);
}

bool TPiBPass::CountHistogram() {
    m_Histogram.assign(m_Bins, 0);
    auto& progress = m_Analysis.OnProgress();
    auto& buffer = m_Store.Buffer();
    const std::int64_t records = m_Store.RecordCount();
    const std::int64_t samples = m_Analysis.ResultRecordSamples();
    const std::size_t suOffset =
        static_cast<std::size_t>(m_Analysis.ResultSignalOffset(results::SU));
    const std::size_t ssOffset =
        static_cast<std::size_t>(m_Analysis.ResultSignalOffset(results::SS));
    const TExtended y0 = m_Analysis.LogFloat_Y0();
    const std::int32_t low = m_Constants.HistogramLow, high = m_Constants.HistogramHigh;
    for (std::int64_t r = 0;; ++r) {
        progress.SetPercent(records > 0 ? static_cast<double>(RoundHalfAway(
                                              TExtended(r) / TExtended(records) * 100))
                                        : 0);
        progress.Fire();
        m_Store.Load(r);
        for (std::int64_t j = 0; j < samples; ++j) {
            const TExtended su = m_Codec.Decode(buffer[suOffset + static_cast<std::size_t>(j)]);
            const TExtended ss = m_Codec.Decode(buffer[ssOffset + static_cast<std::size_t>(j)]);
            // Seconds without signal (both codes 0) stay out.
            if (!(std::fabs(su) >= y0 || std::fabs(ss) >= y0))
                continue;
            const auto code = static_cast<std::int16_t>(m_Codec.Encode(ss - su));
            // Code 0 is left out, and codes beyond the range are dropped, not clamped to the edge
            // bins. With a low of -100, code 5 goes to bin 105.
            if (code >= low && code <= high && code != 0) {
                auto& bin = m_Histogram[static_cast<std::size_t>(code - low)];
                // A full bin stays at the maximum instead of overflowing.
                if (bin < std::numeric_limits<std::int32_t>::max())
                    ++bin;
            }
        }
        if (m_Analysis.Cancelled() || r + 1 >= records)
            break;
    }
    // Asked again after the loop, so a cancellation during the last record also yields false.
    return !m_Analysis.Cancelled();
}

std::int32_t TPiBPass::FindPiB(std::future<std::vector<double>>& evaluation) {
    m_HalfWidth = PiBSmoothingHalfWidth(m_Constants.HistogramSmoothing, m_Analysis.LogFloat_A());
    m_Smoothed = SmoothPiBHistogram(m_Histogram, m_HalfWidth);
    // Waits for the template and rethrows its errors. This uses up the future, so an evaluation
    // serves one call.
    std::vector<double> templ = evaluation.get();
    const std::size_t peak = CentrePiBTemplate(templ);

    auto& progress = m_Analysis.OnProgress();
    // The start must move first: it takes over the counting's end, which the next line replaces.
    progress.SetRangeStart(progress.RangeEnd());
    progress.SetRangeEnd(m_PassEnd);
    progress.SetPercent(0);
    progress.Fire();
    m_Correlation = CorrelatePiBTemplate(m_Smoothed, templ, peak);
    // The last shift is bins - points: 1000 bins and 200 points give shifts 0 to 800.
    ReportShiftProgress(m_Bins - m_Points);
    const std::int64_t bin = PiBPeakBin(m_Correlation);
    return bin >= 0 ? m_Constants.HistogramLow + static_cast<std::int32_t>(bin) : 0;
}

void TPiBPass::ReportShiftProgress(std::size_t steps) {
    // The progress of every shift, in order, once all are computed.
    auto& progress = m_Analysis.OnProgress();
    // Runs steps + 1 times; with steps 0, when the template is as long as the histogram, it
    // reports 100 % once.
    for (std::size_t shift = 0; shift <= steps; ++shift) {
        progress.SetPercent(static_cast<double>(
            RoundHalfAway(steps > 0 ? TExtended(shift) / TExtended(steps) * 100 : 100)));
        progress.Fire();
    }
}

THistogramInfo TPiBPass::HistogramInfo() const {
    THistogramInfo info;
    info.B = m_Analysis.B();
    info.F0 = m_Analysis.F0();
    info.Fc = m_Analysis.Fc();
    if (auto* input = m_Analysis.InputSignal()) {
        info.FileName = input->SourceFileName();
        info.SignalLabel = input->Label();
    }
    info.UnderSampling = m_Analysis.UnderSampling();
    // Read from the analysis, not from FindPiB's result, so the caller must store the code there
    // before asking for this record.
    info.PiB = m_Analysis.PiBCode();
    info.SmootherRate = m_Analysis.SmootherRate();
    info.Histogram = m_Histogram;
    info.Correlation = m_Correlation;
    info.HistogramLow = m_Constants.HistogramLow;
    info.SmoothedHistogram.resize(m_Smoothed.size());
    // Divides each moving sum by its 2K + 1 bins, giving a mean on the scale of the raw counts:
    // with K = 2, a sum of 50 becomes 10.
    for (std::size_t i = 0; i < m_Smoothed.size(); ++i)
        info.SmoothedHistogram[i] =
            static_cast<double>(m_Smoothed[i]) / static_cast<double>(2 * m_HalfWidth + 1);
    return info;
}

} // namespace kestrel::analysis::detail
