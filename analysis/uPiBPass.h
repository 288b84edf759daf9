#pragma once
// Pass 2 of the microcontinuity analysis, the piB detection over the results records: the
// histogram of the log-float codes of SS - SU over every second with signal, its smoothing and
// its correlation with the piB template (the computations of uPiBDetection), with the pass's
// progress and the histogram record for the listener. The template does not depend on the
// night, so its evaluation may begin on a thread of its own before the pass.

#include "analysis/uCustomMCAnalysis.h"
#include "analysis/uKestrelConstants.h"
#include "analysis/uLogFloatCodec.h"
#include "analysis/uResultsStore.h"

#include <cstddef>
#include <cstdint>
#include <future>
#include <vector>

namespace kestrel::analysis::detail {

// The template of constants evaluated on a thread of its own (constants must outlive it); no
// future when the constants give no valid number of template points.
std::future<std::vector<double>> BeginPiBTemplate(const TKestrelConstants& constants);

// The piB detection of one run, made by the analysis for the pass.
class TPiBPass {
public:
    // Reports the pass's message at 0 % over the counting's part of the progress range. Throws
    // EMicroContinuity when the template does not fit into the histogram.
    TPiBPass(TCustomMCAnalysis& analysis, TResultsStore& store, const TResultsCodec& codec,
             const TKestrelConstants& constants);

    // The template evaluation: begun before (from pass 1 on), or else begun now, while the
    // histogram is counted.
    std::future<std::vector<double>> TemplateEvaluation(std::future<std::vector<double>> begun);
    // Counts the histogram of every record; false when the analysis was cancelled.
    bool CountHistogram();
    // Smooths the histogram and correlates it with the template (its errors come after those
    // of the counting) over the rest of the progress range; answers the piB code at the
    // correlation's peak, 0 when none was found.
    std::int32_t FindPiB(std::future<std::vector<double>>& evaluation);
    // The histogram record for the listener, the piB code of the analysis included.
    THistogramInfo HistogramInfo() const;

private:
    void ReportShiftProgress(std::size_t steps);

    TCustomMCAnalysis& m_Analysis;
    TResultsStore& m_Store;
    const TResultsCodec& m_Codec;
    const TKestrelConstants& m_Constants;
    double m_PassEnd;     // the end of the pass's progress range
    std::size_t m_Bins;   // one per code from HistogramLow to HistogramHigh
    std::size_t m_Points; // of the template
    std::vector<std::int32_t> m_Histogram;
    std::int64_t m_HalfWidth = 0; // K of the smoothing over 2K + 1 bins
    std::vector<std::int32_t> m_Smoothed;
    std::vector<double> m_Correlation;
};

} // namespace kestrel::analysis::detail
