#pragma once
// The histogram window: the parameters of the run and a chart of the SS-SU histogram, its
// smoothed form, the curve matched to it and a marker at the detected piB.
//
// The analysis hands the histogram record to its OnHistogram handler during the run; the main
// window shows this window modally, and in batch runs with /PrintPiB or /BMP the handler made by
// BatchHistogramHandler shows it briefly, prints it and/or saves it as a bitmap.

#include "analysis/uKestrel.h"
#include "app/uKestrelController.h"

#include <string>

#include <QDialog>
#include <QRect>

class QAreaSeries;
class QChart;
class QChartView;
class QFrame;
class QGroupBox;
class QLabel;
class QLineSeries;
class QPrinter;
class QPushButton;
class QScreen;
class QShowEvent;
class QValueAxis;

namespace kestrel::app {

// Chart texts and colours (24-bit values in blue-green-red byte order).
inline constexpr const char* HistogramTitleFormat = "SS-SU histogram and detected (LOG)piB(=%d)";
inline constexpr const char* HistogramSeriesName = "SS-SU histogram";
inline constexpr const char* SmoothedSeriesName = "SS-SU smoothed";
inline constexpr const char* MatchSeriesName = "SS-SU match";
inline constexpr const char* PiBSeriesName = "detected piB";
inline constexpr std::uint32_t HistogramColor = 0x0000FF; // red
inline constexpr std::uint32_t SmoothedColor = 0xFFFF00;  // cyan
inline constexpr std::uint32_t MatchColor = 0xFF0000;     // blue
inline constexpr std::uint32_t PiBColor = 0xFFFFFF;       // white
// Width of the piB marker as a share of the horizontal axis range.
inline constexpr double PiBMarkerWidthShare = 0.01;

class TFrmShowSSSUhistogramPiB : public QDialog {
    Q_OBJECT
public:
    explicit TFrmShowSSSUhistogramPiB(QWidget* owner = nullptr);
    ~TFrmShowSSSUhistogramPiB() override;

    // Sets the labels and builds the chart from info (called once, right after creation).
    // Throws common::EMathError when the matched curve cannot be scaled to a finite value.
    void ShowHistogramInfo(const analysis::THistogramInfo& info);

    // Centres the window on mainWindow's frame and keeps it inside the available geometry of
    // mainWindow's screen (KeepInsideArea). A window given an owner is centred on it at creation.
    void CentreOn(const QWidget& mainWindow);

    // Prints the window's image on printer, scaled to the page with its proportions kept.
    // Returns false when the printer cannot start a page.
    [[nodiscard]] bool PrintOn(QPrinter& printer);

    // ---- parts, for the controller and for tests ----
    QChart* Chart() const { return m_Chart; }
    QChartView* ChartPiB() const { return m_ChartPiB; }
    QLineSeries* HistogramSeries() const { return m_HistogramSeries; }
    QLineSeries* SmoothedSeries() const { return m_SmoothedSeries; }
    QLineSeries* MatchSeries() const { return m_MatchSeries; }
    // The piB marker: a bar from the bottom of the vertical axis to MarkerTop at MarkerX.
    QAreaSeries* PiBSeries() const { return m_PiBSeries; }
    double MarkerX() const { return m_MarkerX; }
    double MarkerTop() const { return m_MarkerTop; }
    QValueAxis* AxisX() const { return m_AxisX; }
    QValueAxis* AxisY() const { return m_AxisY; }
    QPushButton* BtnPrint() const { return m_BtnPrint; }
    QPushButton* BtnOk() const { return m_BtnOk; }

public Q_SLOTS:
    // Prints the window on the default printer; without one, offers the print dialog (which
    // can print to a PDF file).
    void BtnPrintClick();
    void BtnOkClick();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Before the window appears, wherever its caller placed it, it is kept inside the available
    // geometry of the screen under its centre.
    void showEvent(QShowEvent* event) override;

private:
    // Moves (and where it is larger, shrinks) the window into the available geometry of screen,
    // or of the screen under the window's centre when screen is null.
    void KeepOnScreen(QScreen* screen);
    QLabel* AddLabel(const char* name, const QString& caption);
    void FormResize();
    void BuildChart(const analysis::THistogramInfo& info);

    QFrame* m_PnlTop = nullptr;
    QGroupBox* m_GBAnalysisParameters = nullptr;
    QFrame* m_PnlClient = nullptr;
    QFrame* m_PnlBottom = nullptr;
    QLabel* m_LblFileNameVal = nullptr;
    QLabel* m_LblSignalLableVal = nullptr;
    QLabel* m_LblF0Val = nullptr;
    QLabel* m_LblB0Val = nullptr;
    QLabel* m_LblFcVal = nullptr;
    QLabel* m_LblSmootherRateVal = nullptr;
    QLabel* m_LblUndersamplingVal = nullptr;
    QChartView* m_ChartPiB = nullptr;
    QChart* m_Chart = nullptr;
    QLineSeries* m_HistogramSeries = nullptr;
    QLineSeries* m_SmoothedSeries = nullptr;
    QLineSeries* m_MatchSeries = nullptr;
    QAreaSeries* m_PiBSeries = nullptr;
    QValueAxis* m_AxisX = nullptr;
    QValueAxis* m_AxisY = nullptr;
    QPushButton* m_BtnPrint = nullptr;
    QPushButton* m_BtnOk = nullptr;
    double m_MarkerX = 0;
    double m_MarkerTop = 0;
};

// Where a window's frame goes so that it lies inside available (a screen's available geometry):
// in each direction the frame keeps its position where it fits and is moved just inside the
// nearer edge where it sticks out; a frame wider or higher than available is cut to available's
// width or height and put at its left or top edge.
QRect KeepInsideArea(const QRect& frame, const QRect& available);

// The value texts of the parameter labels: the general number format with 15 significant
// digits and "." as decimal separator whatever the locale; empty for not-a-number or infinity.
std::string HistogramValueText(double value);

// Name of the PDF file that takes the printed page of a batch run when the system has no
// printer: the results file's name with the extension replaced by ".pdf".
std::string PdfFileName(const std::string& outputFileName);

// The controller's histogram handler for batch runs with PrintPiB or SaveBMP: shows the window
// (not modally) filled from the record and lets it be laid out and painted; with PrintPiB prints
// it on the default printer, or, when the system has none, into PdfFileName(OutputFileName())
// and says so in the log file; with SaveBMP saves its image under
// BitmapFileName(OutputFileName()) as a Windows bitmap; then closes and releases it in every
// case. Throws EKestrelController when printing or saving fails, which the analysis reports as
// a failure of its run.
analysis::TPiBHistogramEvent BatchHistogramHandler(TCustomKestrelController& controller);

} // namespace kestrel::app
