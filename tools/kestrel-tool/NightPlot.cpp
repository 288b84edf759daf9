// The picture of one night of a results file (kestrel-tool plot).

#include "tools/kestrel-tool/NightPlot.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

#include <QCoreApplication>
#include <QFont>
#include <QGraphicsLayout>
#include <QGraphicsScene>
#include <QPainter>
#include <QPen>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLegendMarker>
#include <QtCharts/QLineSeries>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QValueAxis>

namespace kestrel::tool {

namespace {

// Draws one night of per-second traces as a single image, with power above Gain and, when stages
// are given, a stage lane at the bottom. DrawNight averages the traces into bins with MakeBins,
// builds one chart per lane, and then places the charts in one scene, lines up their plot areas
// and renders them. TimeAxis is given the same two hours for each lane, so the lanes share one
// time scale. The vertical ranges are settled from the bin values before the curves are filled,
// because the points are held inside these ranges.
std::string Number(double value, int digits) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Bin means of a per-second trace; x of a bin = its middle, in hours since the start.
struct TBins {
    // The vectors run in parallel, with one element per bin.
    std::vector<double> X;
    // Gain is NaN for a bin whose seconds are all marked, so it has to be tested with isfinite
    // before use.
    std::vector<double> Ssp, Ss0, Gain;
    // One marked second is enough to mark the whole bin.
    std::vector<bool> Marked;
};

// SSP and SS0 are averaged over all seconds of a bin, Gain only over the unmarked ones. binCount
// must be positive, as it is a divisor; it is an upper limit, not the exact number of bins.
TBins MakeBins(const TResultsTraces& t, double startHour, int binCount) {
    TBins bins;
    const std::int64_t n = t.Seconds;
    // Rounded up, so that there are no more than binCount bins: with 800 bins asked for, 28800 s
    // give 36 s per bin, while 1000 s give 2 s per bin and so only 500 bins.
    const std::int64_t perBin = std::max<std::int64_t>(1, (n + binCount - 1) / binCount);
    for (std::int64_t first = 0; first < n; first += perBin) {
        const std::int64_t last = std::min(n, first + perBin);
        double ssp = 0, ss0 = 0, gain = 0;
        std::int64_t unmarked = 0;
        bool marked = false;
        for (std::int64_t i = first; i < last; ++i) {
            const auto k = static_cast<std::size_t>(i);
            ssp += t.SSP[k];
            ss0 += t.SS0[k];
            const bool m = t.HF[k] > 0 || t.LF[k] > 0 || t.Missing[k] > 0;
            marked = marked || m;
            if (!m) {
                gain += t.Gain[k];
                ++unmarked;
            }
        }
        // The last bin can be shorter than perBin, so the means and the middle use the real number
        // of seconds.
        const double count = static_cast<double>(last - first);
        // With a start at 23 h and bins of 36 s, the first bin lies at 23 + 18 / 3600 = 23.005.
        bins.X.push_back(startHour + (static_cast<double>(first) + count / 2) / 3600.0);
        bins.Ssp.push_back(ssp / count);
        bins.Ss0.push_back(ss0 / count);
        // NaN rather than 0, which would look like a real Gain of zero.
        bins.Gain.push_back(unmarked ? gain / static_cast<double>(unmarked) : std::nan(""));
        bins.Marked.push_back(marked);
    }
    return bins;
}

// A time-of-day axis from startHour to endHour (hours since midnight of the start day) with a
// label at every whole hour (or every 10 minutes on short recordings).
QCategoryAxis* TimeAxis(double startHour, double endHour) {
    auto* axis = new QCategoryAxis;
    axis->setRange(startHour, endHour);
    axis->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    const double span = endHour - startHour;
    // An 8-hour night is labelled every hour, a 2-hour recording every 15 minutes, and one of up
    // to an hour every 10 minutes.
    const double step = span > 3 ? 1.0 : span > 1 ? 0.25 : 1.0 / 6;
    // The first label is the first multiple of step at or after the start: 22.4 with a step of
    // 0.25 gives 22.5. The small allowance keeps a label that falls on endHour when the repeated
    // additions have drifted slightly above it.
    for (double h = std::ceil(startHour / step) * step; h <= endHour + 1e-9; h += step) {
        // Rounding to whole minutes removes the error of adding up sixths of an hour. Hours run on
        // past midnight, so only the label is wrapped: 25.5 is 1530 minutes and reads 01:30.
        const long minutes = std::lround(h * 60);
        char label[16];
        std::snprintf(label, sizeof label, "%02ld:%02ld", (minutes / 60) % 24, minutes % 60);
        axis->append(QString::fromLatin1(label), h);
    }
    axis->setTitleText(QStringLiteral("time of day"));
    return axis;
}

void StyleChart(QChart& chart) {
    // The scene is rendered once, straight after the layout, so an animated series could be caught
    // half drawn.
    chart.setAnimationOptions(QChart::NoAnimation);
    chart.setBackgroundRoundness(0);
    chart.legend()->setAlignment(Qt::AlignTop);
    chart.setMargins(QMargins(4, 4, 12, 4));
}

// Where the night lies on the time axis, and in which unit the power is shown.
struct TNightFrame {
    double StartHour = 0; // hours since midnight of the start day
    double EndHour = 0;
    bool Physical = false; // in the input's unit squared, else on the analysis scale
    double ToShown = 1;    // analysis scale to the unit shown
    std::string PowerUnit;
};

TNightFrame NightFrame(const TNightPlotInput& input) {
    const auto& header = input.Results->Header;
    TNightFrame frame;
    frame.Physical = input.PhysicalFactor > 0;
    frame.ToShown = frame.Physical ? 1.0 / input.PhysicalFactor : 1.0;
    frame.PowerUnit = frame.Physical
                          ? (header.Dimension.empty() ? "unit" : header.Dimension) + "**2"
                          : "analysis scale";
    const double dayFraction = std::isfinite(header.StartDateTime)
                                   ? header.StartDateTime - std::floor(header.StartDateTime)
                                   : 0;
    frame.StartHour = std::round(dayFraction * 86400) / 3600.0;
    frame.EndHour = frame.StartHour + static_cast<double>(input.Results->Traces.Seconds) / 3600.0;
    return frame;
}

// ---------------------------------------------------------------------------------------------
// The power lane: SSP and SS0 on a log axis, the piB level.

// "FILE  SIGNAL   f0 .. Hz, B .. Hz, Fc .. Hz, rate ../s", in a larger bold font.
void SetPowerTitle(QChart& power, const TResultsHeader& header) {
    std::string title = header.InputFile + "  " + header.SignalLabel;
    if (std::isfinite(header.F0))
        title += "   f0 " + Number(header.F0, 2) + " Hz, B " + Number(header.B, 2) + " Hz, Fc " +
                 Number(header.Fc, 2) + " Hz";
    if (std::isfinite(header.SmootherRate))
        title += ", rate " + Number(header.SmootherRate, 5) + "/s";
    power.setTitle(QString::fromStdString(title));
    QFont titleFont = power.titleFont();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.2);
    titleFont.setBold(true);
    power.setTitleFont(titleFont);
}

// The power axis's range in whole decades around the values shown and the piB level (0: none),
// so that the axis always has labels at both ends.
std::pair<double, double> PowerRange(const TBins& bins, double toShown, double piB) {
    double lo = HUGE_VAL, hi = 0;
    for (std::size_t i = 0; i < bins.X.size(); ++i)
        for (double v : {bins.Ssp[i] * toShown, bins.Ss0[i] * toShown})
            if (v > 0) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    if (piB > 0) {
        lo = std::min(lo, piB);
        hi = std::max(hi, piB);
    }
    if (!(hi > 0)) {
        lo = 1e-4;
        hi = 1;
    }
    lo = std::pow(10.0, std::floor(std::log10(lo)));
    hi = std::pow(10.0, std::ceil(std::log10(hi)));
    if (hi <= lo * 10.000001)
        hi *= 10;
    return {lo, hi};
}

// A series of the bins' values, each at least floor: the log axis cannot show values <= 0
// (SS0 can be negative), they sit on its floor.
QLineSeries* PowerSeries(const char* name, const std::vector<double>& x,
                         const std::vector<double>& values, double toShown, double floor,
                         const QPen& pen) {
    auto* series = new QLineSeries;
    series->setName(QString::fromLatin1(name));
    QList<QPointF> points;
    for (std::size_t i = 0; i < x.size(); ++i)
        points.append(QPointF(x[i], std::max(floor, values[i] * toShown)));
    series->replace(points);
    series->setPen(pen);
    return series;
}

// The dashed piB level over the whole night.
QLineSeries* PiBLine(const TResultsHeader& header, const TNightFrame& frame, double piB) {
    auto* line = new QLineSeries;
    line->setName(
        QString::fromStdString("piB " + Number(header.PhysicalPiB, 2) + " " + frame.PowerUnit));
    line->append(frame.StartHour, piB);
    line->append(frame.EndHour, piB);
    line->setPen(QPen(QColor(44, 160, 44), 1.6, Qt::DashLine));
    return line;
}

// Why the piB line is missing, as a legend entry of its own (a series without points and
// without a marker).
QLineSeries* PiBNote(const std::string& note) {
    auto* series = new QLineSeries;
    series->setName(QString::fromStdString(note));
    series->setPen(QPen(Qt::NoPen));
    return series;
}

void HideMarkers(QChart& chart, QLineSeries* series) {
    for (auto* marker : chart.legend()->markers(series)) {
        marker->setShape(QLegend::MarkerShapeFromSeries);
        marker->setPen(QPen(Qt::transparent));
        marker->setBrush(QBrush(Qt::transparent));
    }
}

// Draws the power lane into power; answers its power axis.
QLogValueAxis* DrawPowerLane(QChart& power, const TNightPlotInput& input, const TNightFrame& frame,
                             const TBins& bins) {
    const auto& header = input.Results->Header;
    StyleChart(power);
    SetPowerTitle(power, header);
    const double piB = frame.Physical ? header.PhysicalPiB : 0.0;
    const auto [lo, hi] = PowerRange(bins, frame.ToShown, piB);
    auto* ssp =
        PowerSeries("SSP", bins.X, bins.Ssp, frame.ToShown, lo, QPen(QColor(31, 119, 180), 1.6));
    auto* ss0 =
        PowerSeries("SS0", bins.X, bins.Ss0, frame.ToShown, lo, QPen(QColor(255, 127, 14), 1.2));
    power.addSeries(ssp);
    power.addSeries(ss0);
    QLineSeries* piBLine = frame.Physical && piB > 0 ? PiBLine(header, frame, piB) : nullptr;
    QLineSeries* piBNote =
        !frame.Physical && !input.PiBNote.empty() ? PiBNote(input.PiBNote) : nullptr;
    for (auto* s : {piBLine, piBNote})
        if (s)
            power.addSeries(s);
    auto* powerX = TimeAxis(frame.StartHour, frame.EndHour);
    auto* powerY = new QLogValueAxis;
    powerY->setBase(10);
    powerY->setRange(lo, hi);
    powerY->setLabelFormat("%g");
    powerY->setMinorTickCount(-1);
    powerY->setTitleText(QString::fromStdString("power (" + frame.PowerUnit + ")"));
    power.addAxis(powerX, Qt::AlignBottom);
    power.addAxis(powerY, Qt::AlignLeft);
    for (auto* s : {ssp, ss0, piBLine, piBNote})
        if (s) {
            s->attachAxis(powerX);
            s->attachAxis(powerY);
        }
    if (piBNote)
        HideMarkers(power, piBNote);
    return powerY;
}

// ---------------------------------------------------------------------------------------------
// The Gain lane: Gain in percent with the artefact band.

// The Gain axis: the 0.5th to the 99.5th percentile of the Gain shown, 0 and at least 10
// percent included, with a margin, on nice numbers.
QValueAxis* GainAxis(const TBins& bins) {
    std::vector<double> shownGains;
    for (double g : bins.Gain)
        if (std::isfinite(g))
            shownGains.push_back(g);
    std::sort(shownGains.begin(), shownGains.end());
    double gLo = shownGains.empty() ? 0 : detail::Percentile(shownGains, 0.5);
    double gHi = shownGains.empty() ? 100 : detail::Percentile(shownGains, 99.5);
    gLo = std::min(gLo, 0.0);
    gHi = std::max(gHi, gLo + 10);
    const double margin = (gHi - gLo) * 0.08;
    auto* gainY = new QValueAxis;
    gainY->setRange(gLo - margin, gHi + margin);
    gainY->applyNiceNumbers();
    gainY->setLabelFormat("%.0f");
    gainY->setTitleText(QStringLiteral("Gain (%)"));
    return gainY;
}

// The bins with an artefact mark as a band over the whole height of the axis (lo to hi).
QAreaSeries* ArtefactBand(const TBins& bins, double lo, double hi) {
    auto* bandUpper = new QLineSeries;
    auto* bandLower = new QLineSeries;
    const double half = bins.X.size() > 1 ? (bins.X[1] - bins.X[0]) / 2 : 0.5 / 3600;
    for (std::size_t i = 0; i < bins.X.size(); ++i) {
        const double top = bins.Marked[i] ? hi : lo;
        bandUpper->append(bins.X[i] - half, top);
        bandUpper->append(bins.X[i] + half, top);
        bandLower->append(bins.X[i] - half, lo);
        bandLower->append(bins.X[i] + half, lo);
    }
    auto* band = new QAreaSeries(bandUpper, bandLower);
    // The area does not take its boundary lines over; as its children they go with it.
    bandUpper->setParent(band);
    bandLower->setParent(band);
    band->setName(QStringLiteral("artefact"));
    band->setColor(QColor(214, 39, 40, 70));
    band->setBorderColor(QColor(214, 39, 40, 0));
    return band;
}

// The Gain of the bins without marks, kept within the axis (lo to hi).
QLineSeries* GainSeries(const TBins& bins, double lo, double hi) {
    auto* gain = new QLineSeries;
    gain->setName(QStringLiteral("Gain"));
    gain->setPen(QPen(QColor(20, 20, 20), 1.4));
    QList<QPointF> gainPoints;
    for (std::size_t i = 0; i < bins.X.size(); ++i)
        if (std::isfinite(bins.Gain[i]))
            gainPoints.append(QPointF(bins.X[i], std::clamp(bins.Gain[i], lo, hi)));
    gain->replace(gainPoints);
    return gain;
}

void DrawGainLane(QChart& gainChart, const TNightFrame& frame, const TBins& bins) {
    StyleChart(gainChart);
    auto* gainY = GainAxis(bins);
    auto* band = ArtefactBand(bins, gainY->min(), gainY->max());
    gainChart.addSeries(band);
    auto* gain = GainSeries(bins, gainY->min(), gainY->max());
    gainChart.addSeries(gain);
    auto* gainX = TimeAxis(frame.StartHour, frame.EndHour);
    gainChart.addAxis(gainX, Qt::AlignBottom);
    gainChart.addAxis(gainY, Qt::AlignLeft);
    for (QAbstractSeries* s :
         {static_cast<QAbstractSeries*>(band), static_cast<QAbstractSeries*>(gain)}) {
        s->attachAxis(gainX);
        s->attachAxis(gainY);
    }
}

// ---------------------------------------------------------------------------------------------
// The stage lane: the stages as a step plot, W at the top and N3 at the bottom; unscored
// stretches are left blank (one line per scored stretch).

// The height of a stage in the lane; -1 for unscored.
double StageLevel(TSleepStage stage) {
    switch (stage) {
    case TSleepStage::W:
        return 4.0;
    case TSleepStage::R:
        return 3.0;
    case TSleepStage::N1:
        return 2.0;
    case TSleepStage::N2:
        return 1.0;
    case TSleepStage::N3:
        return 0.0;
    case TSleepStage::Unscored:
        break;
    }
    return -1.0;
}

QCategoryAxis* StageAxis() {
    auto* stageY = new QCategoryAxis;
    stageY->setRange(-0.5, 4.5);
    stageY->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    // Categories go in from the bottom up.
    for (const TSleepStage stage :
         {TSleepStage::N3, TSleepStage::N2, TSleepStage::N1, TSleepStage::R, TSleepStage::W}) {
        const std::string_view name = SleepStageName(stage);
        stageY->append(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())),
                       StageLevel(stage));
    }
    stageY->setTitleText(QStringLiteral("stage"));
    return stageY;
}

void DrawStageLane(QChart& stageChart, const TNightFrame& frame,
                   const std::vector<TSleepStage>& stages, std::int64_t seconds) {
    StyleChart(stageChart);
    stageChart.legend()->hide();
    auto* stageX = TimeAxis(frame.StartHour, frame.EndHour);
    auto* stageY = StageAxis();
    stageChart.addAxis(stageX, Qt::AlignBottom);
    stageChart.addAxis(stageY, Qt::AlignLeft);
    // Stretches of equal stage, drawn as steps at whole-second edges.
    QLineSeries* line = nullptr;
    const auto n = static_cast<std::size_t>(seconds);
    for (std::size_t first = 0; first < n;) {
        std::size_t last = first;
        while (last + 1 < n && stages[last + 1] == stages[first])
            ++last;
        const double y = StageLevel(stages[first]);
        const double x0 = frame.StartHour + static_cast<double>(first) / 3600.0;
        const double x1 = frame.StartHour + static_cast<double>(last + 1) / 3600.0;
        if (y < 0) {
            line = nullptr;
        } else {
            if (!line) {
                line = new QLineSeries;
                line->setPen(QPen(QColor(60, 60, 140), 1.6));
                stageChart.addSeries(line);
                line->attachAxis(stageX);
                line->attachAxis(stageY);
            }
            line->append(x0, y);
            line->append(x1, y);
        }
        first = last + 1;
    }
}

// ---------------------------------------------------------------------------------------------
// The lanes in one picture

// The lanes stacked from the top: power, Gain and (when there are three) the stages.
void PlaceLanes(const std::vector<QChart*>& lanes, int width, int height) {
    const bool haveStages = lanes.size() > 2;
    const double split = std::round(height * (haveStages ? 0.45 : 0.55));
    const double lane = haveStages ? std::round(height * 0.22) : 0;
    lanes[0]->setGeometry(QRectF(0, 0, width, split));
    lanes[1]->setGeometry(QRectF(0, split, width, height - split - lane));
    if (haveStages)
        lanes[2]->setGeometry(QRectF(0, height - lane, width, lane));
}

// Gives the lanes' plot areas one left edge (that of the widest axis labels) and one right
// edge, on whole pixels; each keeps its own top and height. naturalAreas (when given) gets the
// areas as Qt Charts laid them out on their own.
void AlignLanes(const std::vector<QChart*>& lanes, int width, std::vector<QRectF>* naturalAreas) {
    double left = 0, right = width;
    for (QChart* chart : lanes) {
        chart->layout()->activate();
        const QRectF area = chart->plotArea().translated(chart->pos());
        left = std::max(left, area.left());
        right = std::min(right, area.right());
        if (naturalAreas)
            naturalAreas->push_back(area);
    }
    left = std::ceil(left);
    right = std::floor(right);
    for (QChart* chart : lanes) {
        const QRectF area = chart->plotArea();
        chart->setPlotArea(
            QRectF(left - chart->pos().x(), area.top(), right - left, area.height()));
        // A fixed plot area moves the series at once, but the axes and the grid only at the
        // next change of the chart's geometry: one pixel wider and back.
        const QRectF geometry = chart->geometry();
        chart->setGeometry(geometry.adjusted(0, 0, 1, 0));
        chart->setGeometry(geometry);
        chart->layout()->activate();
    }
    // The charts finish their layout in posted events.
    QCoreApplication::processEvents();
}

// The layout as drawn, for the tests: the plot areas, the power axis's title and the power
// lane's legend.
void NoteLayout(const std::vector<QChart*>& lanes, const QLogValueAxis& powerY,
                TNightPlotLayout& layout) {
    for (QChart* chart : lanes)
        layout.PlotAreas.push_back(chart->plotArea().translated(chart->pos()));
    layout.PowerAxisTitle = powerY.titleText();
    for (auto* marker : lanes[0]->legend()->markers())
        if (marker->isVisible())
            layout.PowerLegend.append(marker->label());
}

// Lays the lanes out in a scene and renders it into image.
void RenderLanes(QImage& image, const std::vector<QChart*>& lanes, const QLogValueAxis& powerY,
                 TNightPlotLayout* layout) {
    QGraphicsScene scene;
    // The charts live in DrawNight, not in the scene: it gives them back when it goes, also
    // when drawing throws (out of memory), so that it never deletes them.
    struct TLentItems {
        QGraphicsScene& Scene;
        std::vector<QGraphicsItem*> Items;
        ~TLentItems() {
            for (QGraphicsItem* item : Items)
                Scene.removeItem(item);
        }
    } lent{scene, {}};
    lent.Items.reserve(lanes.size());
    for (QChart* chart : lanes) {
        scene.addItem(chart);
        lent.Items.push_back(chart);
    }
    PlaceLanes(lanes, image.width(), image.height());
    AlignLanes(lanes, image.width(), layout ? &layout->NaturalAreas : nullptr);
    if (layout)
        NoteLayout(lanes, powerY, *layout);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF all(0, 0, image.width(), image.height());
    scene.render(&painter, all, all);
    painter.end();
}

} // namespace

QImage DrawNight(const TNightPlotInput& input, TNightPlotLayout* layout) {
    const TNightFrame frame = NightFrame(input);
    const TBins bins =
        MakeBins(input.Results->Traces, frame.StartHour, std::max(100, input.Width / 2));
    QChart power;
    QLogValueAxis* powerY = DrawPowerLane(power, input, frame, bins);
    QChart gainChart;
    DrawGainLane(gainChart, frame, bins);
    QChart stageChart;
    std::vector<QChart*> lanes{&power, &gainChart};
    if (input.Stages) {
        DrawStageLane(stageChart, frame, *input.Stages, input.Results->Traces.Seconds);
        lanes.push_back(&stageChart);
    }
    QImage image(input.Width, input.Height, QImage::Format_ARGB32);
    if (image.isNull()) // out of memory
        return image;
    image.fill(Qt::white);
    RenderLanes(image, lanes, *powerY, layout);
    return image;
}

} // namespace kestrel::tool
