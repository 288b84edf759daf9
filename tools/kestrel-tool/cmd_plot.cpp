// kestrel-tool plot: a picture of one night's results, drawn with Qt Charts off screen.

#include "common/udSafeFile.h"
#include "edf/uEDF.h"
#include "edf/uEDFTools.h"
#include "tools/kestrel-tool/Hypnogram.h"
#include "tools/kestrel-tool/ResultsFile.h"
#include "tools/kestrel-tool/ToolArguments.h"
#include "tools/kestrel-tool/ToolCommand.h"
#include "tools/kestrel-tool/ToolFiles.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <QApplication>
#include <QFont>
#include <QGraphicsScene>
#include <QImage>
#include <QPainter>
#include <QPen>
#include <QtCharts/QAreaSeries>
#include <QtCharts/QCategoryAxis>
#include <QtCharts/QChart>
#include <QtCharts/QLegend>
#include <QtCharts/QLineSeries>
#include <QtCharts/QLogValueAxis>
#include <QtCharts/QValueAxis>

namespace kestrel::tool {

namespace {

constexpr const char* PlotUsage =
    R"(Usage: kestrel-tool plot RESULTS.edf -o NIGHT.png [--width W] [--height H]
                         [--input RECORDING.edf] [--hypnogram FILE] [--epoch S]
                         [--force]

Draws one night of a Kestrel results file into a PNG image:
  top     SSP (smoothed power) and SS0 (residual power) on a logarithmic axis, with the piB
          level as a dashed line
  middle  Gain in percent, with the seconds marked by any artefact counter ("HF artifact",
          "LF artifact", "Missing signal") as a red band
  bottom  with --hypnogram: the hypnogram as a step plot (W at the top, then R, N1, N2, N3;
          unscored seconds left blank), on the same time axis
The time axis shows the time of day from the start time of the results file.

The powers are shown in the input's unit squared (for example uV**2) when the input
recording is given with --input (its signal's physical range gives the conversion); without
it they are shown on the analysis scale and the piB line is left out.

Long nights are drawn in bins (about one per two pixels): powers and Gain are bin means, a
bin counts as marked when any of its seconds is.

A results file that is not complete (as "kestrel-tool summary" reports it: a run that failed
or was cancelled, header texts of a run that did not finish, an incomplete input recorded in
its .log) is refused unless --force is given; then it is drawn with a warning.

The image is written under a temporary name in the folder of NIGHT.png and renamed over it
when complete, so a failed run leaves an existing NIGHT.png as it was. NIGHT.png must not be
the results file, its .log or the recording (also under another name or through a link), nor
a folder or anything but a regular file.

Options:
  -o, --output FILE   PNG file to write (required, once)
  --width W           image width in pixels (default 1600, 200..10000)
  --height H          image height in pixels (default 900, 150..10000)
  --input FILE        the analysed recording (for physical units and the piB line); its
                      signal must be found by the label in the results file
  --hypnogram FILE    the night's hypnogram (forms and alignment as in "kestrel-tool summary
                      --help")
  --epoch S           epoch length of a one-stage-per-line hypnogram (default 30)
  --force             draw a results file that is not complete (with a warning)
  --help              this text

Exit code: 0 when the image was written, 1 for a usage error (an unknown option or a malformed
value), 2 when a required argument is missing or empty, -o is given twice, a file cannot be
read (missing, a folder, not a regular file, empty, a header cut short), the records of the
results file cannot be read (also with --force) or it is not complete (without --force), the
--input recording lacks the signal, NIGHT.png is refused, or the image cannot be written.
)";

bool ParseInt(std::string_view text, int& value) {
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    return ec == std::errc() && end == text.data() + text.size();
}

std::string Number(double value, int digits) {
    char buffer[64];
    const auto [end, ec] =
        std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, digits);
    return ec == std::errc() ? std::string(buffer, end) : std::string("?");
}

// Conversion factor P from the analysis scale to the input's unit squared: q^2 x SEGain x
// DUEGain x kU with q = 65534 / (physical range of the input signal), the analysis's gains 8
// and 200 and kU = sqrt(2) / 32767. 0 when the signal cannot be found; problem then says why.
double PhysicalFactor(const std::string& inputFile, const std::string& label,
                      std::string& problem) {
    try {
        edf::TEDFFile input;
        input.SetFileName(inputFile);
        input.SetReadOnly(true);
        input.SetStrictChecking(false);
        input.Open();
        if (const std::string cut = edf::HeaderCutText(input); !cut.empty()) {
            problem = "Cannot open input " + inputFile + ": " + cut;
            return 0;
        }
        for (int s = 0; s < input.SignalsCount(); ++s) {
            const auto& signal = input.Signals(s);
            if (TrimSpaces(signal.SignalLabel()) != label || !signal.ScalingValid())
                continue;
            const double range = std::fabs(signal.PhysicalMaximum() - signal.PhysicalMinimum());
            if (!(range > 0))
                break;
            const double q = 65534.0 / range;
            return q * q * 8.0 * 200.0 * std::sqrt(2.0) / 32767.0;
        }
        problem = inputFile + " has no signal \"" + label + "\" with a physical range";
    } catch (const std::exception& e) {
        problem = "Cannot open input " + inputFile + ": " + e.what();
    }
    return 0;
}

int Fail(const std::string& message) {
    std::fprintf(stderr, "kestrel-tool plot: %s\n", message.c_str());
    return 2;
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

struct TPlotOptions {
    std::string ResultsFile, OutputFile, InputFile, Hypnogram;
    bool HaveInput = false, Force = false;
    int Width = 1600, Height = 900;
    double EpochSeconds = 30;
};

// The options of the command line; exit code != 0 (with the message written) when they do not
// make a job.
int ParsePlotArguments(int argc, char** argv, TPlotOptions& options) {
    static constexpr TOptionSpec Specs[] = {
        {"--output", "-o", true},   {"--width", nullptr, true},  {"--height", nullptr, true},
        {"--input", nullptr, true}, {"--force", nullptr, false}, {"--hypnogram", nullptr, true},
        {"--epoch", nullptr, true},
    };
    const auto arguments = ReadArguments(argc, argv, Specs);
    if (arguments.Problem == TArgumentProblem::UnknownOption) {
        std::fprintf(stderr, "kestrel-tool plot: unknown option \"%s\"\n\n%s",
                     arguments.ProblemArgument.c_str(), PlotUsage);
        return 1;
    }
    if (arguments.Problem == TArgumentProblem::MissingValue) {
        std::fprintf(stderr, "kestrel-tool plot: %s needs a value\n",
                     arguments.ProblemArgument == "--output" ? "-o"
                                                             : arguments.ProblemArgument.c_str());
        return 2;
    }
    if (arguments.Count("--output") > 1)
        return Fail("one output file only (-o given twice)");
    for (const auto& [name, value] : arguments.Options) {
        if (name != "--force" && value.empty()) {
            std::fprintf(stderr, "kestrel-tool plot: %s needs a value\n",
                         name == "--output" ? "-o" : name.c_str());
            return 2;
        }
        if (name == "--output") {
            options.OutputFile = value;
        } else if (name == "--width" || name == "--height") {
            int n = 0;
            if (!ParseInt(value, n) || n < (name == "--width" ? 200 : 150) || n > 10000) {
                std::fprintf(stderr, "kestrel-tool plot: bad %s\n", name.c_str());
                return 1;
            }
            (name == "--width" ? options.Width : options.Height) = n;
        } else if (name == "--input") {
            options.InputFile = value;
            options.HaveInput = true;
        } else if (name == "--hypnogram") {
            options.Hypnogram = value;
        } else if (name == "--epoch") {
            std::size_t used = 0;
            options.EpochSeconds = detail::ReadNumber(value, used);
            if (used != value.size() || !(options.EpochSeconds > 0) ||
                !std::isfinite(options.EpochSeconds)) {
                std::fprintf(stderr, "kestrel-tool plot: bad --epoch\n");
                return 1;
            }
        } else if (name == "--force") {
            options.Force = true;
        }
    }
    if (arguments.Positional.size() > 1) {
        std::fprintf(stderr, "kestrel-tool plot: one results file only\n");
        return 1;
    }
    if (arguments.Positional.empty() || !arguments.Has("--output")) {
        std::fprintf(stderr, "kestrel-tool plot: a results file and -o FILE are needed\n\n%s",
                     PlotUsage);
        return 2;
    }
    options.ResultsFile = arguments.Positional[0];
    return 0;
}

int Plot(const TPlotOptions& options);

int RunPlot(int argc, char** argv) {
    if (WantsHelp(argc, argv)) {
        std::fputs(PlotUsage, stdout);
        return 0;
    }
    TPlotOptions options;
    if (const int status = ParsePlotArguments(argc, argv, options); status != 0)
        return status;
    return Plot(options);
}

int Plot(const TPlotOptions& options) {
    const std::string& resultsFile = options.ResultsFile;
    const std::string& outputFile = options.OutputFile;
    const std::string& inputFile = options.InputFile;
    const bool haveInput = options.HaveInput, force = options.Force;
    const int width = options.Width, height = options.Height;
    const bool haveHypnogram = !options.Hypnogram.empty();

    // Every file is checked before anything is drawn: a FIFO would block the reading, and the
    // image must not replace a file the command reads.
    std::vector<std::string> inputs{resultsFile,
                                    std::filesystem::path(resultsFile).replace_extension(".log")};
    for (const std::string* name : {&resultsFile, haveInput ? &inputFile : nullptr,
                                    haveHypnogram ? &options.Hypnogram : nullptr})
        if (name)
            if (const std::string error = InputError(*name); !error.empty())
                return Fail(error);
    if (haveInput)
        inputs.push_back(inputFile);
    if (haveHypnogram)
        inputs.push_back(options.Hypnogram);
    if (const std::string error = OutputError(outputFile, inputs); !error.empty())
        return Fail(error);

    const TResultsFile results = ReadResultsFile(resultsFile);
    if (!results.Readable || results.Traces.Seconds <= 0)
        return Fail(resultsFile + ": " +
                    (results.Problem.empty() ? "no seconds analysed" : results.Problem));
    if (!results.Complete()) {
        if (!force)
            return Fail(resultsFile + " is not complete: " + results.Problem +
                        " (--force draws it all the same)");
        std::fprintf(stderr, "kestrel-tool plot: warning: %s is not complete: %s\n",
                     resultsFile.c_str(), results.Problem.c_str());
    }
    const auto& header = results.Header;
    const auto& traces = results.Traces;
    std::string inputProblem;
    const double factor =
        haveInput ? PhysicalFactor(inputFile, header.SignalLabel, inputProblem) : 0;
    if (haveInput && factor == 0)
        return Fail(inputProblem);
    std::vector<TSleepStage> stages;
    if (haveHypnogram) {
        THypnogram hypnogram;
        std::string error;
        if (!ReadHypnogram(options.Hypnogram, options.EpochSeconds, hypnogram, error))
            return Fail("hypnogram " + options.Hypnogram + ": " + error);
        for (const auto& warning : hypnogram.Warnings)
            std::fprintf(stderr, "kestrel-tool plot: warning: %s: %s\n", options.Hypnogram.c_str(),
                         warning.c_str());
        stages = AlignHypnogram(hypnogram, header.StartDateTime, traces.Seconds);
    }

    // Qt needs a platform; without a display the offscreen one draws into memory.
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    int qtArgc = 1;
    char qtName[] = "kestrel-tool";
    char* qtArgv[] = {qtName, nullptr};
    QApplication app(qtArgc, qtArgv);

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
    auto* powerX = TimeAxis(startHour, endHour);
    auto* powerY = new QLogValueAxis;
    powerY->setBase(10);
    powerY->setRange(lo, hi);
    powerY->setLabelFormat("%g");
    powerY->setMinorTickCount(-1);
    powerY->setTitleText(QString::fromStdString("power (" + powerUnit + ")"));
    power.addAxis(powerX, Qt::AlignBottom);
    power.addAxis(powerY, Qt::AlignLeft);
    for (auto* s : {ssp, ss0, piBLine})
        if (s) {
            s->attachAxis(powerX);
            s->attachAxis(powerY);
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
    image.fill(Qt::white);
    {
        QGraphicsScene scene;
        scene.addItem(&power);
        scene.addItem(&gainChart);
        if (haveHypnogram)
            scene.addItem(&stageChart);
        const double split = std::round(height * (haveHypnogram ? 0.45 : 0.55));
        const double lane = haveHypnogram ? std::round(height * 0.22) : 0;
        power.setGeometry(QRectF(0, 0, width, split));
        gainChart.setGeometry(QRectF(0, split, width, height - split - lane));
        if (haveHypnogram)
            stageChart.setGeometry(QRectF(0, height - lane, width, lane));
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        scene.render(&painter, QRectF(0, 0, width, height), QRectF(0, 0, width, height));
        painter.end();
        scene.removeItem(&power);
        scene.removeItem(&gainChart);
        if (haveHypnogram)
            scene.removeItem(&stageChart);
    }
    // Under a temporary name in the same folder, renamed over the target when complete.
    try {
        common::TPendingFile pending(outputFile);
        if (!image.save(QString::fromStdString(pending.TempName()), "PNG"))
            return Fail("Cannot write " + outputFile + ": the PNG image could not be written");
        pending.Commit();
    } catch (const common::ESafeFile& e) {
        return Fail(e.what());
    }
    return 0;
}

} // namespace

static const TCommandRegistrar registrar{"plot", "Draw one night of a results file into a PNG",
                                         RunPlot};

} // namespace kestrel::tool
