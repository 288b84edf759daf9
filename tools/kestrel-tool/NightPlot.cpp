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

std::string Number(double value, int digits) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Bin means of a per-second trace; x of a bin = its middle, in hours since the start.
struct TBins {
    std::vector<double> X;
    std::vector<double> Ssp, Ss0, Gain;
    std::vector<bool> Marked;
};

TBins MakeBins(const TResultsTraces& t, double startHour, int binCount) {
    TBins bins;
    const std::int64_t n = t.Seconds;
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
        const double count = static_cast<double>(last - first);
        bins.X.push_back(startHour + (static_cast<double>(first) + count / 2) / 3600.0);
        bins.Ssp.push_back(ssp / count);
        bins.Ss0.push_back(ss0 / count);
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
    const double step = span > 3 ? 1.0 : span > 1 ? 0.25 : 1.0 / 6;
    for (double h = std::ceil(startHour / step) * step; h <= endHour + 1e-9; h += step) {
        const long minutes = std::lround(h * 60);
        char label[16];
        std::snprintf(label, sizeof label, "%02ld:%02ld", (minutes / 60) % 24, minutes % 60);
        axis->append(QString::fromLatin1(label), h);
    }
    axis->setTitleText(QStringLiteral("time of day"));
    return axis;
}

void StyleChart(QChart& chart) {
    chart.setAnimationOptions(QChart::NoAnimation);
    chart.setBackgroundRoundness(0);
    chart.legend()->setAlignment(Qt::AlignTop);
    chart.setMargins(QMargins(4, 4, 12, 4));
}

} // namespace

QImage DrawNight(const TNightPlotInput& input, TNightPlotLayout* layout) {
    const auto& header = input.Results->Header;
    const auto& traces = input.Results->Traces;
    const double factor = input.PhysicalFactor;
    const int width = input.Width, height = input.Height;
    const bool haveHypnogram = input.Stages != nullptr;
    static const std::vector<TSleepStage> noStages;
    const std::vector<TSleepStage>& stages = haveHypnogram ? *input.Stages : noStages;

    const bool physical = factor > 0;
    const double toShown = physical ? 1.0 / factor : 1.0;
    const std::string powerUnit =
        physical ? (header.Dimension.empty() ? "unit" : header.Dimension) + "**2"
                 : "analysis scale";

    const double dayFraction = std::isfinite(header.StartDateTime)
                                   ? header.StartDateTime - std::floor(header.StartDateTime)
                                   : 0;
    const double startHour = std::round(dayFraction * 86400) / 3600.0;
    const double endHour = startHour + static_cast<double>(traces.Seconds) / 3600.0;
    const TBins bins = MakeBins(traces, startHour, std::max(100, width / 2));

    // ---- Top: SSP and SS0 on a log axis, piB level.
    QChart power;
    StyleChart(power);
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

    auto* ssp = new QLineSeries;
    ssp->setName(QStringLiteral("SSP"));
    auto* ss0 = new QLineSeries;
    ss0->setName(QStringLiteral("SS0"));
    double lo = HUGE_VAL, hi = 0;
    for (std::size_t i = 0; i < bins.X.size(); ++i)
        for (double v : {bins.Ssp[i] * toShown, bins.Ss0[i] * toShown})
            if (v > 0) {
                lo = std::min(lo, v);
                hi = std::max(hi, v);
            }
    const double piB = header.PhysicalPiB * (physical ? 1.0 : 0.0);
    if (physical && piB > 0) {
        lo = std::min(lo, piB);
        hi = std::max(hi, piB);
    }
    if (!(hi > 0)) {
        lo = 1e-4;
        hi = 1;
    }
    // Whole decades, so that the axis always has labels at both ends.
    lo = std::pow(10.0, std::floor(std::log10(lo)));
    hi = std::pow(10.0, std::ceil(std::log10(hi)));
    if (hi <= lo * 10.000001)
        hi *= 10;
    QList<QPointF> sspPoints, ss0Points;
    for (std::size_t i = 0; i < bins.X.size(); ++i) {
        // The log axis cannot show values <= 0 (SS0 can be negative): they sit on its floor.
        sspPoints.append(QPointF(bins.X[i], std::max(lo, bins.Ssp[i] * toShown)));
        ss0Points.append(QPointF(bins.X[i], std::max(lo, bins.Ss0[i] * toShown)));
    }
    ssp->replace(sspPoints);
    ss0->replace(ss0Points);
    ssp->setPen(QPen(QColor(31, 119, 180), 1.6));
    ss0->setPen(QPen(QColor(255, 127, 14), 1.2));
    power.addSeries(ssp);
    power.addSeries(ss0);
    QLineSeries* piBLine = nullptr;
    if (physical && piB > 0) {
        piBLine = new QLineSeries;
        piBLine->setName(
            QString::fromStdString("piB " + Number(header.PhysicalPiB, 2) + " " + powerUnit));
        piBLine->append(startHour, piB);
        piBLine->append(endHour, piB);
        QPen pen(QColor(44, 160, 44), 1.6, Qt::DashLine);
        piBLine->setPen(pen);
        power.addSeries(piBLine);
    }
    // Why the piB line is missing, as a legend entry of its own (a series without points).
    QLineSeries* piBNote = nullptr;
    if (!physical && !input.PiBNote.empty()) {
        piBNote = new QLineSeries;
        piBNote->setName(QString::fromStdString(input.PiBNote));
        piBNote->setPen(QPen(Qt::NoPen));
        power.addSeries(piBNote);
    }
    auto* powerX = TimeAxis(startHour, endHour);
    auto* powerY = new QLogValueAxis;
    powerY->setBase(10);
    powerY->setRange(lo, hi);
    powerY->setLabelFormat("%g");
    powerY->setMinorTickCount(-1);
    powerY->setTitleText(QString::fromStdString("power (" + powerUnit + ")"));
    power.addAxis(powerX, Qt::AlignBottom);
    power.addAxis(powerY, Qt::AlignLeft);
    for (auto* s : {ssp, ss0, piBLine, piBNote})
        if (s) {
            s->attachAxis(powerX);
            s->attachAxis(powerY);
        }
    if (piBNote)
        for (auto* marker : power.legend()->markers(piBNote)) {
            marker->setShape(QLegend::MarkerShapeFromSeries);
            marker->setPen(QPen(Qt::transparent));
            marker->setBrush(QBrush(Qt::transparent));
        }

    // ---- Bottom: Gain in percent with the artefact band.
    QChart gainChart;
    StyleChart(gainChart);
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
    gLo -= margin;
    gHi += margin;

    auto* gainY = new QValueAxis;
    gainY->setRange(gLo, gHi);
    gainY->applyNiceNumbers();
    gLo = gainY->min();
    gHi = gainY->max();
    gainY->setLabelFormat("%.0f");
    gainY->setTitleText(QStringLiteral("Gain (%)"));

    auto* bandUpper = new QLineSeries;
    auto* bandLower = new QLineSeries;
    const double half = bins.X.size() > 1 ? (bins.X[1] - bins.X[0]) / 2 : 0.5 / 3600;
    for (std::size_t i = 0; i < bins.X.size(); ++i) {
        const double top = bins.Marked[i] ? gHi : gLo;
        bandUpper->append(bins.X[i] - half, top);
        bandUpper->append(bins.X[i] + half, top);
        bandLower->append(bins.X[i] - half, gLo);
        bandLower->append(bins.X[i] + half, gLo);
    }
    auto* band = new QAreaSeries(bandUpper, bandLower);
    // The area does not take its boundary lines over; as its children they go with it.
    bandUpper->setParent(band);
    bandLower->setParent(band);
    band->setName(QStringLiteral("artefact"));
    band->setColor(QColor(214, 39, 40, 70));
    band->setBorderColor(QColor(214, 39, 40, 0));
    gainChart.addSeries(band);

    auto* gain = new QLineSeries;
    gain->setName(QStringLiteral("Gain"));
    gain->setPen(QPen(QColor(20, 20, 20), 1.4));
    QList<QPointF> gainPoints;
    for (std::size_t i = 0; i < bins.X.size(); ++i)
        if (std::isfinite(bins.Gain[i]))
            gainPoints.append(QPointF(bins.X[i], std::clamp(bins.Gain[i], gLo, gHi)));
    gain->replace(gainPoints);
    gainChart.addSeries(gain);
    auto* gainX = TimeAxis(startHour, endHour);
    gainChart.addAxis(gainX, Qt::AlignBottom);
    gainChart.addAxis(gainY, Qt::AlignLeft);
    for (QAbstractSeries* s :
         {static_cast<QAbstractSeries*>(band), static_cast<QAbstractSeries*>(gain)}) {
        s->attachAxis(gainX);
        s->attachAxis(gainY);
    }

    // ---- With a hypnogram: the stages as a step plot, W at the top and N3 at the bottom;
    // unscored stretches are left blank (one line per scored stretch).
    QChart stageChart;
    if (haveHypnogram) {
        StyleChart(stageChart);
        stageChart.legend()->hide();
        auto level = [](TSleepStage stage) {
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
        };
        auto* stageX = TimeAxis(startHour, endHour);
        auto* stageY = new QCategoryAxis;
        stageY->setRange(-0.5, 4.5);
        stageY->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
        for (const auto& [name, y] :
             {std::pair{"N3", 0.0}, std::pair{"N2", 1.0}, std::pair{"N1", 2.0}, std::pair{"R", 3.0},
              std::pair{"W", 4.0}})
            stageY->append(QString::fromLatin1(name), y);
        stageY->setTitleText(QStringLiteral("stage"));
        stageChart.addAxis(stageX, Qt::AlignBottom);
        stageChart.addAxis(stageY, Qt::AlignLeft);
        // Stretches of equal stage, drawn as steps at whole-second edges.
        QLineSeries* line = nullptr;
        const auto n = static_cast<std::size_t>(traces.Seconds);
        for (std::size_t first = 0; first < n;) {
            std::size_t last = first;
            while (last + 1 < n && stages[last + 1] == stages[first])
                ++last;
            const double y = level(stages[first]);
            const double x0 = startHour + static_cast<double>(first) / 3600.0;
            const double x1 = startHour + static_cast<double>(last + 1) / 3600.0;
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

    // ---- The charts into one image.
    QImage image(width, height, QImage::Format_ARGB32);
    if (image.isNull()) // out of memory
        return image;
    image.fill(Qt::white);
    {
        QGraphicsScene scene;
        // The charts live here, not in the scene: it gives them back when it goes, also when
        // drawing throws (out of memory), so that it never deletes them.
        struct TLentItems {
            QGraphicsScene& Scene;
            std::vector<QGraphicsItem*> Items;
            ~TLentItems() {
                for (QGraphicsItem* item : Items)
                    Scene.removeItem(item);
            }
        } lent{scene, {}};
        lent.Items.reserve(3);
        for (QChart* chart : {&power, &gainChart, &stageChart}) {
            if (chart == &stageChart && !haveHypnogram)
                continue;
            scene.addItem(chart);
            lent.Items.push_back(chart);
        }
        const double split = std::round(height * (haveHypnogram ? 0.45 : 0.55));
        const double lane = haveHypnogram ? std::round(height * 0.22) : 0;
        power.setGeometry(QRectF(0, 0, width, split));
        gainChart.setGeometry(QRectF(0, split, width, height - split - lane));
        if (haveHypnogram)
            stageChart.setGeometry(QRectF(0, height - lane, width, lane));
        // The lanes' plot areas get one left edge (that of the widest axis labels) and one right
        // edge, on whole pixels; each keeps its own top and height.
        std::vector<QChart*> lanes{&power, &gainChart};
        if (haveHypnogram)
            lanes.push_back(&stageChart);
        double left = 0, right = width;
        for (QChart* chart : lanes) {
            chart->layout()->activate();
            const QRectF area = chart->plotArea().translated(chart->pos());
            left = std::max(left, area.left());
            right = std::min(right, area.right());
            if (layout)
                layout->NaturalAreas.push_back(area);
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
        for (QChart* chart : lanes) {
            if (layout)
                layout->PlotAreas.push_back(chart->plotArea().translated(chart->pos()));
        }
        if (layout) {
            layout->PowerAxisTitle = powerY->titleText();
            for (auto* marker : power.legend()->markers())
                if (marker->isVisible())
                    layout->PowerLegend.append(marker->label());
        }
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, QRectF(0, 0, width, height), QRectF(0, 0, width, height));
        painter.end();
    }

    return image;
}

} // namespace kestrel::tool
