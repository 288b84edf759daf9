/*
 * Shows one PiB detection result as a dialog: the analysis parameters as text on top, a chart in
 * the middle and the buttons below. ShowHistogramInfo takes a result, fills the labels and has
 * BuildChart replace the previous curves, axes and marker, so the chart stays empty until it is
 * called. The dialog corrects its own position and size when the program shows it, so that it fits
 * the screen's available area. BatchHistogramHandler drives the same dialog without user input: it
 * fills and shows a window for each result, prints it or saves it as a bitmap when the controller
 * asks for that, and closes it again.
 */
#include "app/uFrmPiBHistogram.h"

#include "app/uWindowToolkit.h"
#include "common/uMath.h"
#include "common/udRoot.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <utility>

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QLabel>
#include <QLineSeries>
#include <QPrintDialog>
#include <QPrinter>
#include <QPushButton>
#include <QScreen>
#include <QShowEvent>
#include <QVBoxLayout>
#include <QValueAxis>

namespace kestrel::app {

namespace {
// Sizes in pixels. The top and bottom panels have fixed heights and the chart takes the rest: at
// the design height that is 494 - 105 - 41 = 348.
constexpr int DesignWidth = 597;
constexpr int DesignHeight = 494;
constexpr int TopPanelHeight = 105;
constexpr int BottomPanelHeight = 41;
// The colour behind the chart's clear back wall, so that the white piB marker stands out.
constexpr std::uint32_t ChartBackColor = 0xC8D0D4;

// The colour is given in blue-green-red order. The returned series has no parent, so the caller
// owns it until a chart takes it over.
QLineSeries* NewLineSeries(const char* name, std::uint32_t bgr) {
    auto* series = new QLineSeries();
    series->setName(name);
    series->setPointsVisible(false);
    QPen pen(ColorFromBGR(bgr));
    pen.setWidth(2);
    series->setPen(pen);
    return series;
}
} // namespace

// An infinite or NaN value gives an empty text, so its label stays blank. The decimal separator is
// passed explicitly as a point.
std::string HistogramValueText(double value) {
    if (!std::isfinite(value))
        return {};
    return common::FloatToGeneralText(value, 15, '.');
}

// Forwards to the controller, so the window code and the controller derive the same PDF name from
// a results file.
std::string PdfFileName(const std::string& outputFileName) {
    return TCustomKestrelController::PdfFileName(outputFileName);
}

// The order of construction matters: AddLabel parents its labels to m_GBAnalysisParameters, so
// that box must exist before the first label. With an owner, the dialog is also centred on it at
// the end, once its size is set.
TFrmShowSSSUhistogramPiB::TFrmShowSSSUhistogramPiB(QWidget* owner) : QDialog(owner) {
    setObjectName("FrmShowSSSUhistogramPiB");
    setWindowTitle("PiB detection results");
    resize(DesignWidth, DesignHeight);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_PnlTop = new QFrame(this);
    m_PnlTop->setObjectName("PnlTop");
    m_PnlTop->setFixedHeight(TopPanelHeight);
    auto* topLayout = new QVBoxLayout(m_PnlTop);
    topLayout->setContentsMargins(4, 2, 4, 2);
    m_GBAnalysisParameters = new QGroupBox("Analysis Parameters", m_PnlTop);
    m_GBAnalysisParameters->setObjectName("GBAnalysisParameters");
    topLayout->addWidget(m_GBAnalysisParameters);

    auto* grid = new QGridLayout(m_GBAnalysisParameters);
    grid->setContentsMargins(8, 4, 8, 4);
    grid->setVerticalSpacing(2);
    grid->addWidget(AddLabel("LblFilename", "Filename"), 0, 0);
    m_LblFileNameVal = AddLabel("LblFileNameVal", {});
    // The value spans columns 1 to 8, the full width of the three caption/value/unit groups in the
    // rows below, which leaves room for long names.
    grid->addWidget(m_LblFileNameVal, 0, 1, 1, 8);
    grid->addWidget(AddLabel("LblSignalLabel", "SignalLabel"), 1, 0);
    m_LblSignalLableVal = AddLabel("LblSignalLableVal", {});
    grid->addWidget(m_LblSignalLableVal, 1, 1, 1, 8);

    // Places one group in three neighbouring columns: caption, right-aligned value, unit. Groups
    // in one row therefore start at columns 0, 3 and 6. A null unitName leaves the third column
    // empty, as for the values that are not in Hz.
    const auto addValue = [&](int row, int column, const char* name, const char* caption,
                              const char* valueName, const char* unitName) {
        grid->addWidget(AddLabel(name, caption), row, column);
        QLabel* value = AddLabel(valueName, {});
        value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        value->setMinimumWidth(60);
        grid->addWidget(value, row, column + 1);
        if (unitName != nullptr)
            grid->addWidget(AddLabel(unitName, "Hz"), row, column + 2);
        return value;
    };
    m_LblF0Val = addValue(2, 0, "LblF0", "F0", "LblF0Val", "LblHz1");
    m_LblB0Val = addValue(2, 3, "LblB0", "B0", "LblB0Val", "LblHz2");
    m_LblFcVal = addValue(2, 6, "LblFc", "Fc", "LblFcVal", "LblHz3");
    m_LblSmootherRateVal =
        addValue(3, 0, "LblSmootherRate", "Smootherrate", "LblSmootherRateVal", nullptr);
    m_LblUndersamplingVal =
        addValue(3, 3, "LblUndersampling", "Undersampling", "LblUndersamplingVal", nullptr);
    // Columns 0 to 8 hold the labels. The empty column 9 takes the extra width, so the groups stay
    // together at the left when the dialog is widened.
    grid->setColumnStretch(9, 1);
    layout->addWidget(m_PnlTop);

    m_PnlClient = new QFrame(this);
    m_PnlClient->setObjectName("PnlClient");
    auto* clientLayout = new QVBoxLayout(m_PnlClient);
    clientLayout->setContentsMargins(0, 0, 0, 0);
    m_Chart = new QChart();
    m_Chart->setObjectName("Chart");
    m_Chart->setBackgroundBrush(ColorFromBGR(ChartBackColor));
    // The back wall is white with a clear brush: the chart's background shows through it.
    m_Chart->setPlotAreaBackgroundVisible(false);
    m_Chart->legend()->setVisible(true);
    m_Chart->legend()->setAlignment(Qt::AlignBottom);
    // The view takes ownership of the chart, so m_Chart must not be deleted separately.
    m_ChartPiB = new QChartView(m_Chart, m_PnlClient);
    m_ChartPiB->setObjectName("ChartPiB");
    m_ChartPiB->setRenderHint(QPainter::Antialiasing);
    clientLayout->addWidget(m_ChartPiB);
    layout->addWidget(m_PnlClient, 1);

    m_PnlBottom = new QFrame(this);
    m_PnlBottom->setObjectName("PnlBottom");
    m_PnlBottom->setFixedHeight(BottomPanelHeight);
    m_BtnPrint = new QPushButton("Print", m_PnlBottom);
    m_BtnPrint->setObjectName("BtnPrint");
    m_BtnOk = new QPushButton("Ok", m_PnlBottom);
    m_BtnOk->setObjectName("BtnOk");
    m_BtnOk->setDefault(true);
    connect(m_BtnPrint, &QPushButton::clicked, this, &TFrmShowSSSUhistogramPiB::BtnPrintClick);
    connect(m_BtnOk, &QPushButton::clicked, this, &TFrmShowSSSUhistogramPiB::BtnOkClick);
    // The buttons are in no layout, so the filter is what repositions them when the panel is
    // resized. It is installed after both buttons exist because FormResize uses them.
    m_PnlBottom->installEventFilter(this);
    layout->addWidget(m_PnlBottom);
    FormResize();

    if (owner != nullptr)
        CentreOn(*owner);
}

TFrmShowSSSUhistogramPiB::~TFrmShowSSSUhistogramPiB() = default;

// The label belongs to the parameters box. Plain text format keeps file names and signal labels
// literal; with Qt's automatic detection, text that looks like markup would be rendered as rich
// text.
QLabel* TFrmShowSSSUhistogramPiB::AddLabel(const char* name, const QString& caption) {
    auto* label = new QLabel(caption, m_GBAnalysisParameters);
    label->setObjectName(name);
    label->setTextFormat(Qt::PlainText);
    return label;
}

// May be called again for another result: each label is overwritten and BuildChart rebuilds the
// chart from nothing.
void TFrmShowSSSUhistogramPiB::ShowHistogramInfo(const analysis::THistogramInfo& info) {
    m_LblFileNameVal->setText(ToQString(info.FileName));
    m_LblSignalLableVal->setText(ToQString(info.SignalLabel));
    m_LblF0Val->setText(ToQString(HistogramValueText(info.F0)));
    m_LblB0Val->setText(ToQString(HistogramValueText(info.B)));
    m_LblFcVal->setText(ToQString(HistogramValueText(info.Fc)));
    m_LblSmootherRateVal->setText(ToQString(HistogramValueText(info.SmootherRate)));
    m_LblUndersamplingVal->setText(QString::number(info.UnderSampling));
    BuildChart(info);
}

void TFrmShowSSSUhistogramPiB::BuildChart(const analysis::THistogramInfo& info) {
    m_Chart->removeAllSeries();
    for (QAbstractAxis* axis : m_Chart->axes())
        m_Chart->removeAxis(axis);
    // removeAllSeries has deleted the objects these pointers referred to. They are cleared at once
    // so that none dangles if building the new curves throws.
    m_HistogramSeries = m_SmoothedSeries = m_MatchSeries = nullptr;
    m_PiBSeries = nullptr;
    m_Chart->setTitle(ToQString(common::Format(HistogramTitleFormat, {info.PiB})));

    // The start values are chosen so that without any points the minimum stays above the maximum,
    // which haveExtremes tests below. The maximum starts at the smallest positive double and so
    // never becomes zero or negative.
    double minimum = 1.7e308;
    double maximum = std::numeric_limits<double>::denorm_min();
    double lowX = std::numeric_limits<double>::infinity();
    double highX = -std::numeric_limits<double>::infinity();
    // Turns an array index into its log code: with HistogramLow -10, index 3 gives -7. It also
    // widens lowX and highX, so each plotted point counts towards the horizontal range.
    const auto codeOf = [&](std::size_t i) {
        const double x = static_cast<double>(info.HistogramLow) + static_cast<double>(i);
        lowX = std::min(lowX, x);
        highX = std::max(highX, x);
        return x;
    };

    // Series are handed to the chart (which owns them) after their points.
    auto histogram =
        std::unique_ptr<QLineSeries>(NewLineSeries(HistogramSeriesName, HistogramColor));
    for (std::size_t i = 0; i < info.Histogram.size(); ++i) {
        const double y = info.Histogram[i];
        histogram->append(codeOf(i), y);
        minimum = std::min(minimum, y);
        maximum = std::max(maximum, y);
    }
    auto smoothed = std::unique_ptr<QLineSeries>(NewLineSeries(SmoothedSeriesName, SmoothedColor));
    for (std::size_t i = 0; i < info.SmoothedHistogram.size(); ++i) {
        const double y = info.SmoothedHistogram[i];
        smoothed->append(codeOf(i), y);
        minimum = std::min(minimum, y);
        maximum = std::max(maximum, y);
    }
    // The matched curve is scaled so that its peak reaches the highest histogram point.
    double peak = std::numeric_limits<double>::denorm_min();
    // Starting from the smallest positive double keeps the divisor below above zero, even when the
    // correlation is empty or has no positive value.
    for (const double value : info.Correlation)
        peak = std::max(peak, value);
    auto match = std::unique_ptr<QLineSeries>(NewLineSeries(MatchSeriesName, MatchColor));
    for (std::size_t i = 0; i < info.Correlation.size(); ++i) {
        // With a highest point of 200 and a peak of 0.8, a correlation of 0.4 is drawn at 0.4 *
        // 200 / 0.8 = 100. These points do not change minimum or maximum, so the vertical range
        // depends on the two histograms alone.
        const double y = common::CheckFinite(
            common::CheckedDiv(info.Correlation[i] * maximum, peak), "scaled correlation");
        match->append(codeOf(i), y);
    }

    // Adds 5 % of the data's height above and below: counts from 0 to 200 give an axis from -10 to
    // 210. Without points the axis runs from 0 to 1.
    const bool haveExtremes = minimum <= maximum;
    const double margin = haveExtremes ? (maximum - minimum) * 0.05 : 0.0;
    const double axisMin = haveExtremes ? minimum - margin : 0.0;
    const double axisMax = haveExtremes ? maximum + margin : 1.0;

    // Including PiB keeps the marker within the axis even when it lies outside the histogram, and
    // gives both limits a finite value when the arrays are empty. If everything falls on one code,
    // the span is 0 and the marker is 1 wide: for code 7 it covers 6.5 to 7.5 on an axis from 6 to
    // 8.
    lowX = std::min(lowX, static_cast<double>(info.PiB));
    highX = std::max(highX, static_cast<double>(info.PiB));
    const double span = highX - lowX;
    const double markerWidth = span > 0 ? span * PiBMarkerWidthShare : 1.0;

    m_AxisX = new QValueAxis();
    m_AxisX->setObjectName("AxisX");
    m_AxisX->setTitleText("SS-SU (log code)");
    m_AxisX->setLabelFormat("%d");
    m_AxisY = new QValueAxis();
    m_AxisY->setObjectName("AxisY");
    m_AxisY->setTitleText("Count");
    m_Chart->addAxis(m_AxisX, Qt::AlignBottom);
    m_Chart->addAxis(m_AxisY, Qt::AlignLeft);

    // A series can be attached to an axis only when both belong to the same chart. That is why the
    // axes are added above and addSeries comes first here.
    const auto attach = [&](QAbstractSeries* series) {
        m_Chart->addSeries(series);
        series->attachAxis(m_AxisX);
        series->attachAxis(m_AxisY);
    };
    // The unique_ptr gives up each series only just before the chart takes it, so an exception
    // while the points are computed leaks none of them.
    m_HistogramSeries = histogram.release();
    attach(m_HistogramSeries);
    m_SmoothedSeries = smoothed.release();
    attach(m_SmoothedSeries);
    m_MatchSeries = match.release();
    attach(m_MatchSeries);

    // The marker bar, from the bottom of the chart to its top.
    m_MarkerX = info.PiB;
    m_MarkerTop = axisMax;
    auto* upper = new QLineSeries();
    upper->append(m_MarkerX - markerWidth / 2, axisMax);
    upper->append(m_MarkerX + markerWidth / 2, axisMax);
    auto* lower = new QLineSeries();
    lower->append(m_MarkerX - markerWidth / 2, axisMin);
    lower->append(m_MarkerX + markerWidth / 2, axisMin);
    m_PiBSeries = new QAreaSeries(upper, lower);
    // As children of the area series, the two boundary lines are deleted with it when the next
    // BuildChart removes all series.
    upper->setParent(m_PiBSeries);
    lower->setParent(m_PiBSeries);
    m_PiBSeries->setName(PiBSeriesName);
    m_PiBSeries->setColor(ColorFromBGR(PiBColor));
    m_PiBSeries->setBrush(ColorFromBGR(PiBColor));
    m_PiBSeries->setPen(Qt::NoPen);
    m_PiBSeries->setPointsVisible(false);
    attach(m_PiBSeries);

    // The horizontal axis spans the data; the vertical axis is set by hand.
    if (lowX <= highX)
        m_AxisX->setRange(lowX - (span > 0 ? 0 : 1), highX + (span > 0 ? 0 : 1));
    m_AxisY->setRange(axisMin, axisMax);
}

// Moves the frame by the least distance that brings it inside the area, and shrinks it only in a
// direction where it does not fit. In an area from 0 to 1280, a frame 600 wide starting at 900
// moves to 680; one 1500 wide starts at 0 and becomes 1280 wide. An invalid area leaves the frame
// unchanged.
QRect KeepInsideArea(const QRect& frame, const QRect& available) {
    if (!available.isValid())
        return frame;
    // One direction: the frame's start and length against the area's start and length.
    const auto place = [](int start, int length, int areaStart, int areaLength) {
        // This case must come first: for a longer frame the upper limit of std::clamp would lie
        // below its lower one, which is undefined behaviour.
        if (length >= areaLength)
            return std::pair{areaStart, areaLength};
        return std::pair{std::clamp(start, areaStart, areaStart + areaLength - length), length};
    };
    const auto [left, width] =
        place(frame.left(), frame.width(), available.left(), available.width());
    const auto [top, height] =
        place(frame.top(), frame.height(), available.top(), available.height());
    return {left, top, width, height};
}

// Passes the main window's screen explicitly, so the dialog is fitted to that screen even if its
// computed centre lies on another one or on none.
void TFrmShowSSSUhistogramPiB::CentreOn(const QWidget& mainWindow) {
    QRect frame = frameGeometry();
    frame.moveCenter(mainWindow.frameGeometry().center());
    move(frame.topLeft());
    KeepOnScreen(mainWindow.screen());
}

// Passing no screen lets KeepOnScreen choose by where the dialog is now, so a position set before
// showing decides the screen.
void TFrmShowSSSUhistogramPiB::showEvent(QShowEvent* event) {
    // Only when the program shows the window, not when the system shows it again (restored
    // from minimised): the user may have put it where they want it.
    if (!event->spontaneous())
        KeepOnScreen(nullptr);
    QDialog::showEvent(event);
}

// Without a given screen, the one under the frame's centre is used, then the parent's, then the
// dialog's own. If there is none at all, position and size stay as they are.
void TFrmShowSSSUhistogramPiB::KeepOnScreen(QScreen* screen) {
    const QRect frame = frameGeometry();
    if (screen == nullptr)
        screen = QGuiApplication::screenAt(frame.center());
    if (screen == nullptr && parentWidget() != nullptr)
        screen = parentWidget()->screen();
    if (screen == nullptr)
        screen = this->screen();
    if (screen == nullptr)
        return;
    const QRect inside = KeepInsideArea(frame, screen->availableGeometry());
    if (inside.size() != frame.size()) {
        // The frame's margins (title bar, borders) stay; the client area gives way, no smaller
        // than the layout allows.
        const QSize margins = frame.size() - size();
        // resize sets the client area while inside measures the whole frame. If the frame is 30
        // higher than the client area and may be 500 high, the client area becomes 470 high.
        resize((inside.size() - margins).expandedTo(minimumSizeHint()));
    }
    // move places the outer frame, not the client area, so the frame's corner can be passed as it
    // is.
    move(inside.topLeft());
}

bool TFrmShowSSSUhistogramPiB::PrintOn(QPrinter& printer) {
    return PrintWidgetImage(*this, printer);
}

// With a default printer the window is printed at once, and the empty PDF name goes with accepting
// only Printer as success. Otherwise the user picks a printer in the dialog; cancelling it ends
// quietly without a message.
void TFrmShowSSSUhistogramPiB::BtnPrintClick() {
    if (HasDefaultPrinter()) {
        if (PrintOnDefaultPrinter(*this, {}) != TPrintDestination::Printer)
            ShowErrorBox(this, "The histogram could not be printed.", "Error");
        return;
    }
    QPrinter printer(QPrinter::HighResolution);
    QPrintDialog dialog(&printer, this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    if (!PrintOn(printer))
        ShowErrorBox(this, "The histogram could not be printed.", "Error");
}

void TFrmShowSSSUhistogramPiB::BtnOkClick() {
    accept();
}

// Only watches the resize and does not consume it: the event still goes through the base class to
// the panel.
bool TFrmShowSSSUhistogramPiB::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_PnlBottom && event->type() == QEvent::Resize)
        FormResize();
    return QDialog::eventFilter(watched, event);
}

void TFrmShowSSSUhistogramPiB::FormResize() {
    // The two buttons stay centred as a pair.
    const int half = m_PnlBottom->contentsRect().width() / 2;
    // Both buttons take the Print button's preferred size, but at least 75 x 25. At that size in a
    // panel 597 wide and 41 high, half is 298, Print starts at x 213, Ok at 308 and both at y 8,
    // with a gap of 20 between them.
    const QSize size = m_BtnPrint->sizeHint().expandedTo(QSize(75, 25));
    const int top = (m_PnlBottom->height() - size.height()) / 2;
    m_BtnPrint->setGeometry(half - size.width() - 10, top, size.width(), size.height());
    m_BtnOk->setGeometry(half + 10, top, size.width(), size.height());
}

// The handler keeps a reference to the controller, which must outlive it. Each call makes its own
// window without an owner, and the window is destroyed when the call ends. A failed print or
// bitmap throws EKestrelController out of the handler.
analysis::TPiBHistogramEvent BatchHistogramHandler(TCustomKestrelController& controller) {
    return [&controller](void* /*sender*/, const analysis::THistogramInfo& info) {
        auto window = std::make_unique<TFrmShowSSSUhistogramPiB>();
        window->ShowHistogramInfo(info);
        window->show();
        // Handles the waiting events, so that the window is laid out and painted before it is
        // printed or saved.
        ProcessMessages();
        const std::string output = controller.OutputFileName();
        // Written under temporary names; the controller puts them in place when the run
        // succeeds.
        if (controller.PrintPiB()) {
            const std::string pdf = PdfFileName(output);
            // The pending output is handed to the controller only if a PDF was really written.
            // When a printer took the page, it is dropped at the end of this block.
            auto pending = controller.NewPendingOutput(pdf);
            switch (PrintOnDefaultPrinter(*window, pending->TempName())) {
            case TPrintDestination::Printer:
                break;
            case TPrintDestination::PdfFile:
                controller.AddPendingOutput(std::move(pending));
                // The log names the final PDF file, not the temporary one it has just been written
                // to.
                TCustomKestrelController::AppendToLogFile(
                    TCustomKestrelController::LogFileName(output),
                    "No printer available: the PiB histogram was printed to " + pdf + "\r\n");
                break;
            case TPrintDestination::Failed:
                window->close();
                throw EKestrelController("The PiB histogram could not be printed");
            }
        }
        if (controller.SaveBMP()) {
            const std::string bitmap = TCustomKestrelController::BitmapFileName(output);
            auto pending = controller.NewPendingOutput(bitmap);
            // The bitmap is registered only after it was written. On failure the window is closed
            // first and the exception names the intended final file.
            if (!SaveWidgetBitmap(*window, pending->TempName())) {
                window->close();
                throw EKestrelController("Cannot write the PiB histogram bitmap " + bitmap);
            }
            controller.AddPendingOutput(std::move(pending));
        }
        window->close();
    };
}

} // namespace kestrel::app
