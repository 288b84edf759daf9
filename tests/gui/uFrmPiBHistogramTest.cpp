/*
 * Checks a Qt window that charts a histogram with its smoothed form, a scaled correlation curve
 * and a bar at the detected value, together with its placement on the screen, its printing and the
 * batch output built on it. Several tests feed one worked example through ShowHistogramInfo and
 * read the series, axes and labels back. Where real geometry matters, the window is shown and
 * ProcessMessages runs before anything is measured, because positions and frame margins settle
 * while events are handled. The batch tests configure a controller, call the handler made from it,
 * and then look at the files it leaves.
 */
#include "app/uFrmPiBHistogram.h"

#include "GuiTestSupport.h"
#include "tests/support/TestSupport.h"

#include <clocale>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <QAreaSeries>
#include <QChart>
#include <QGuiApplication>
#include <QLabel>
#include <QLineSeries>
#include <QPrinter>
#include <QPushButton>
#include <QRect>
#include <QScreen>
#include <QValueAxis>
#include <gtest/gtest.h>

using namespace kestrel;
using namespace kestrel::app;

namespace {

namespace kt = kestrel::testing;

// The worked example: counts 2, 10, 4 from log code 5, smoothed 3, 8, 5, correlation 0.1, 0.5,
// 0.2 and piB 6.
analysis::THistogramInfo ExampleInfo() {
    // HistogramLow is the x of the first count, so the three counts lie at x = 5, 6 and 7, and PiB
    // 6 falls on the highest one. Tests below rely on these positions, so changing a number here
    // changes their expected values too.
    analysis::THistogramInfo info;
    info.FileName = "/data/night1.edf";
    info.SignalLabel = "EEG C3-A2";
    info.F0 = 0.5;
    info.B = 1.5;
    info.Fc = 1.8;
    info.SmootherRate = 0.01666;
    info.UnderSampling = 5;
    info.PiB = 6;
    info.HistogramLow = 5;
    info.Histogram = {2, 10, 4};
    info.SmoothedHistogram = {3, 8, 5};
    info.Correlation = {0.1, 0.5, 0.2};
    return info;
}

// Compares a series point by point. The size is asserted before the loop because the index would
// otherwise run past the shorter list. A failed ASSERT leaves just this helper, and the calling
// test goes on. The y values get a small tolerance because the match curve is the result of a
// scaling.
void ExpectPoints(const QLineSeries* series, const std::vector<QPointF>& expected) {
    ASSERT_NE(series, nullptr);
    const QList<QPointF> points = series->points();
    ASSERT_EQ(points.size(), static_cast<qsizetype>(expected.size()));
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(points[static_cast<qsizetype>(i)].x(), expected[i].x());
        EXPECT_NEAR(points[static_cast<qsizetype>(i)].y(), expected[i].y(), 1e-12);
    }
}

// Finds a label by its object name. A label that does not exist yields a text such as "<missing
// LblF0Val>", so the comparison fails with the name in its message instead of dereferencing a null
// pointer.
QString LabelText(const QWidget& window, const char* name) {
    const auto* label = window.findChild<QLabel*>(name);
    return label != nullptr ? label->text() : QString("<missing %1>").arg(name);
}

// The match curve is the correlation scaled by highest count over highest correlation, here 10 /
// 0.5 = 20, so 0.1, 0.5, 0.2 become 2, 10, 4. That it equals the histogram is a property of these
// example numbers.
TEST(TFrmShowSSSUhistogramPiBTest, DrawsTheExampleCurvesAndAxisRange) {
    TFrmShowSSSUhistogramPiB window;
    window.ShowHistogramInfo(ExampleInfo());

    ExpectPoints(window.HistogramSeries(), {{5, 2}, {6, 10}, {7, 4}});
    ExpectPoints(window.SmoothedSeries(), {{5, 3}, {6, 8}, {7, 5}});
    // The match curve's peak reaches the highest histogram point.
    ExpectPoints(window.MatchSeries(), {{5, 2}, {6, 10}, {7, 4}});
    // The vertical axis leaves 5 % of the data's span free at both ends: the values run from 2 to
    // 10, 5 % of 8 is 0.4, which gives 1.6 and 10.4. The horizontal axis has no such margin.
    EXPECT_NEAR(window.AxisY()->min(), 1.6, 1e-12);
    EXPECT_NEAR(window.AxisY()->max(), 10.4, 1e-12);
    EXPECT_DOUBLE_EQ(window.AxisX()->min(), 5);
    EXPECT_DOUBLE_EQ(window.AxisX()->max(), 7);

    EXPECT_EQ(window.HistogramSeries()->name(), QString("SS-SU histogram"));
    EXPECT_EQ(window.SmoothedSeries()->name(), QString("SS-SU smoothed"));
    EXPECT_EQ(window.MatchSeries()->name(), QString("SS-SU match"));
    EXPECT_EQ(window.HistogramSeries()->color(), QColor(255, 0, 0));
    EXPECT_EQ(window.SmoothedSeries()->color(), QColor(0, 255, 255));
    EXPECT_EQ(window.MatchSeries()->color(), QColor(0, 0, 255));
    EXPECT_FALSE(window.HistogramSeries()->pointsVisible());
}

TEST(TFrmShowSSSUhistogramPiBTest, MarksTheDetectedPiBFromBottomToTop) {
    TFrmShowSSSUhistogramPiB window;
    window.ShowHistogramInfo(ExampleInfo());

    EXPECT_TRUE(window.Chart()->title().endsWith("(=6)"));
    EXPECT_EQ(window.Chart()->title(), QString("SS-SU histogram and detected (LOG)piB(=6)"));
    QAreaSeries* marker = window.PiBSeries();
    ASSERT_NE(marker, nullptr);
    EXPECT_EQ(marker->name(), QString("detected piB"));
    EXPECT_EQ(marker->brush().color(), QColor(255, 255, 255));
    EXPECT_EQ(marker->pen().style(), Qt::NoPen);
    EXPECT_DOUBLE_EQ(window.MarkerX(), 6);
    EXPECT_NEAR(window.MarkerTop(), 10.4, 1e-12);
    // A narrow bar centred on the piB, from the bottom of the vertical axis to its top.
    const QList<QPointF> upper = marker->upperSeries()->points();
    // The bar is the area between two horizontal two-point lines, the upper one at the axis
    // maximum and the lower one at its minimum. Around x = 6 with a width of 0.02 it runs from
    // 5.99 to 6.01.
    const QList<QPointF> lower = marker->lowerSeries()->points();
    ASSERT_EQ(upper.size(), 2);
    ASSERT_EQ(lower.size(), 2);
    EXPECT_NEAR((upper[0].x() + upper[1].x()) / 2, 6, 1e-12);
    EXPECT_NEAR(upper[1].x() - upper[0].x(), 0.02, 1e-12); // 1 % of the axis span of 2
    EXPECT_NEAR(upper[0].y(), 10.4, 1e-12);
    EXPECT_NEAR(lower[0].y(), 1.6, 1e-12);
    // Three curves and the marker: the two border lines of the area do not count as series of the
    // chart.
    EXPECT_EQ(window.Chart()->series().size(), 4);
}

TEST(TFrmShowSSSUhistogramPiBTest, FillsTheParameterLabelsWithPointSeparatorUnderAnyLocale) {
    // A locale with "," as decimal separator must not change the texts.
    const std::string previous = std::setlocale(LC_ALL, nullptr);
    // The earlier name is held as a std::string copy, since a later setlocale call may overwrite
    // the buffer that the returned pointer refers to.
    std::setlocale(LC_ALL, "de_DE.UTF-8");
    TFrmShowSSSUhistogramPiB window;
    window.ShowHistogramInfo(ExampleInfo());
    std::setlocale(LC_ALL, previous.c_str());

    EXPECT_EQ(window.windowTitle(), QString("PiB detection results"));
    EXPECT_EQ(LabelText(window, "LblFileNameVal"), QString("/data/night1.edf"));
    EXPECT_EQ(LabelText(window, "LblSignalLableVal"), QString("EEG C3-A2"));
    EXPECT_EQ(LabelText(window, "LblF0Val"), QString("0.5"));
    EXPECT_EQ(LabelText(window, "LblB0Val"), QString("1.5"));
    EXPECT_EQ(LabelText(window, "LblFcVal"), QString("1.8"));
    EXPECT_EQ(LabelText(window, "LblSmootherRateVal"), QString("0.01666"));
    EXPECT_EQ(LabelText(window, "LblUndersamplingVal"), QString("5"));
    EXPECT_EQ(LabelText(window, "LblSmootherRate"), QString("Smootherrate"));
    EXPECT_EQ(LabelText(window, "LblB0"), QString("B0"));
    EXPECT_EQ(window.BtnPrint()->text(), QString("Print"));
    EXPECT_EQ(window.BtnOk()->text(), QString("Ok"));
}

TEST(TFrmShowSSSUhistogramPiBTest, KeepsTheButtonsCentredAsAPair) {
    TFrmShowSSSUhistogramPiB window;
    for (const int width : {597, 800}) {
        SCOPED_TRACE(width);
        window.resize(width, 494);
        window.show();
        ProcessMessages();
        const QWidget* panel = window.findChild<QWidget*>("PnlBottom");
        ASSERT_NE(panel, nullptr);
        // The pair leaves a gap of 20 pixels around the panel's middle: Print ends 10 to the left
        // of it and Ok starts 10 to the right. The two widths show that the positions follow a
        // resize.
        const int half = panel->contentsRect().width() / 2;
        EXPECT_EQ(window.BtnPrint()->x(), half - window.BtnPrint()->width() - 10);
        EXPECT_EQ(window.BtnOk()->x(), half + 10);
    }
}

// A main window of the program's design size (421 x 466) at several places on the screen,
// near its edges too: the histogram window, larger than the main window, lies inside the
// screen's available geometry, centred on the main window in each direction where there is
// room for it. Both ways of placing it: created with the main window as owner, and created
// without owner, centred by its caller and then shown (as the main window does).
TEST(TFrmShowSSSUhistogramPiBTest, StaysInsideTheScreenNearItsEdges) {
    QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    const QRect area = screen->availableGeometry();
    const QSize mainSize(421, 466);
    // On a smaller screen the window could not keep its full size, and the checks below would fail
    // for that reason alone.
    ASSERT_GE(area.width(), 597);
    ASSERT_GE(area.height(), 494);
    struct TRow {
        const char* Name;
        QPoint MainTopLeft;
        bool CentredHorizontally;
        bool CentredVertically;
    };
    // QRect::right() and bottom() name the last pixel inside the rectangle, hence the + 1 before
    // the size is subtracted.
    const int right = area.right() + 1 - mainSize.width();
    const int bottom = area.bottom() + 1 - mainSize.height();
    const QPoint middle = area.center() - QPoint(mainSize.width() / 2, mainSize.height() / 2);
    // The flags follow from the half sizes. Centring needs about 298 pixels on either side and 247
    // above and below the main window's centre. At the right edge that centre is about 210 pixels
    // from the border, so the window is pushed left. In a corner the 233 pixels of height are too
    // few as well.
    const TRow rows[] = {
        {"middle of the screen", middle, true, true},
        {"at the right edge", {right, middle.y()}, false, true},
        {"at the left edge", {area.left(), middle.y()}, false, true},
        {"in the bottom right corner", {right, bottom}, false, false},
        {"partly beyond the top left corner", area.topLeft() - QPoint(150, 120), false, false},
        {"partly beyond the right edge", {area.right() - 100, area.top()}, false, false},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        QWidget mainWindow;
        mainWindow.resize(mainSize);
        mainWindow.move(row.MainTopLeft);
        mainWindow.show();
        ProcessMessages();
        // Read after the window is shown and its events are handled, so that the frame is part of
        // the geometry.
        const QPoint mainCentre = mainWindow.frameGeometry().center();

        // Both windows are declared after mainWindow and are therefore destroyed before it, so the
        // owner outlives the window that refers to it.
        TFrmShowSSSUhistogramPiB owned(&mainWindow);
        TFrmShowSSSUhistogramPiB placed;
        // The frame's margins are not known before the window is shown, so the caller centres by
        // the bare window size.
        placed.move(mainCentre - QPoint(placed.width() / 2, placed.height() / 2));
        for (TFrmShowSSSUhistogramPiB* window : {&owned, &placed}) {
            SCOPED_TRACE(window == &owned ? "with owner" : "centred by its caller");
            window->show();
            ProcessMessages();
            const QRect frame = window->frameGeometry();
            EXPECT_TRUE(area.contains(frame))
                << frame.x() << "," << frame.y() << " " << frame.width() << "x" << frame.height();
            EXPECT_EQ(window->size(), QSize(597, 494)); // it fits: nothing is cut
            // Centred up to the frame's margins, which the system adds once the window shows.
            const QSize margins = frame.size() - window->size();
            if (row.CentredHorizontally) {
                // Half the margins is the shift that a frame added after centring can cause. The
                // extra pixel allows for integer division.
                EXPECT_LE(std::abs(frame.center().x() - mainCentre.x()), margins.width() / 2 + 1);
            }
            if (row.CentredVertically) {
                EXPECT_LE(std::abs(frame.center().y() - mainCentre.y()), margins.height() / 2 + 1);
            }
            window->hide();
        }
    }
}

TEST(TFrmShowSSSUhistogramPiBTest, KeepInsideAreaMovesOnlyWhatSticksOut) {
    const QRect area(0, 30, 800, 570); // a task bar of 30 pixels at the top
    struct TRow {
        const char* Name;
        QRect Frame;
        QRect Expected;
    };
    // The area spans x 0 to 800 and y 30 to 600. A frame that fits is moved without a change of
    // size: the largest left is 800 - 597 = 203 and the largest top 600 - 494 = 106. A frame
    // larger than the area starts at the area's edge and is cut to its size in that direction, as
    // 900 becomes 800.
    const TRow rows[] = {
        {"inside", {100, 60, 597, 494}, {100, 60, 597, 494}},
        {"beyond the right edge", {300, 60, 597, 494}, {203, 60, 597, 494}},
        {"beyond the left edge", {-50, 60, 597, 494}, {0, 60, 597, 494}},
        {"under the task bar", {100, 0, 597, 494}, {100, 30, 597, 494}},
        {"beyond the bottom right corner", {500, 400, 597, 494}, {203, 106, 597, 494}},
        {"exactly the area", {0, 30, 800, 570}, {0, 30, 800, 570}},
        {"wider than the area", {-20, 60, 900, 494}, {0, 60, 800, 494}},
        {"higher than the area", {100, 100, 597, 700}, {100, 30, 597, 570}},
    };
    for (const TRow& row : rows) {
        SCOPED_TRACE(row.Name);
        EXPECT_EQ(KeepInsideArea(row.Frame, area), row.Expected);
    }
}

TEST(TFrmShowSSSUhistogramPiBTest, EmptyHistogramGivesAUsableAxis) {
    analysis::THistogramInfo info;
    info.PiB = 0;
    TFrmShowSSSUhistogramPiB window;
    window.ShowHistogramInfo(info);
    // Without points there is no minimum or maximum to derive a range from, yet the axis must
    // still have a span above zero.
    EXPECT_LT(window.AxisY()->min(), window.AxisY()->max());
    EXPECT_EQ(window.HistogramSeries()->count(), 0);
}

TEST(TFrmShowSSSUhistogramPiBTest, ValueTextsIgnoreTheLocaleAndLeaveNotANumberEmpty) {
    EXPECT_EQ(HistogramValueText(0.5), "0.5");
    EXPECT_EQ(HistogramValueText(14), "14");
    EXPECT_EQ(HistogramValueText(1.8), "1.8");
    // Not a number becomes an empty text, so the label stays blank instead of showing "nan".
    EXPECT_EQ(HistogramValueText(std::nan("")), "");
}

TEST(TFrmShowSSSUhistogramPiBTest, PrintsThePageIntoAPdfFile) {
    kt::TTempDir dir;
    TFrmShowSSSUhistogramPiB window;
    window.ShowHistogramInfo(ExampleInfo());
    window.show();
    ProcessMessages();
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(QString::fromStdString(dir.File("page.pdf")));
    ASSERT_TRUE(window.PrintOn(printer));
    // The file is read while the printer object still exists, so PrintOn itself has to finish the
    // document before it returns. "%PDF-" is the signature at the start of a PDF file.
    EXPECT_EQ(kt::ReadBytes(dir.File("page.pdf"), 5), "%PDF-");
}

TEST(TFrmShowSSSUhistogramPiBTest, BatchHandlerSavesTheBitmapAndPrintsOrWritesAPdf) {
    kt::TTempDir dir;
    TCustomKestrelController controller;
    // The names of the bitmap, PDF and log are derived from this one by exchanging the extension:
    // out.edf leads to out.bmp, out.pdf and out.log.
    controller.SetOutputFileName(dir.File("out.edf"));
    controller.SetSaveBMP(true);
    controller.SetPrintPiB(true);
    BatchHistogramHandler(controller)(nullptr, ExampleInfo());
    // The files take their names only when the run has succeeded.
    EXPECT_FALSE(std::filesystem::exists(dir.File("out.bmp")));
    controller.CommitPendingOutputs();

    const std::string bitmap = kt::ReadBytes(dir.File("out.bmp"));
    // A bitmap begins with a 14-byte file header and a 40-byte info header, so more than 54 bytes
    // means that pixel data follows.
    ASSERT_GT(bitmap.size(), 54u);
    EXPECT_EQ(bitmap.substr(0, 2), "BM");
    // With a default printer the page goes to paper and no PDF is expected. The skip leaves the
    // test here, after the bitmap has been checked.
    if (HasDefaultPrinter()) {
        GTEST_SKIP() << "printed on the system's default printer";
    }
    EXPECT_EQ(kt::ReadBytes(dir.File("out.pdf"), 5), "%PDF-");
    const std::string log = kt::ReadBytes(dir.File("out.log"));
    EXPECT_NE(log.find("out.pdf"), std::string::npos) << log;
    // The log's last entry is closed by a line end and one blank line, both written as CR LF.
    EXPECT_EQ(log.substr(log.size() - 4), "\r\n\r\n");
}

TEST(TFrmShowSSSUhistogramPiBTest, BatchHandlerReportsABitmapThatCannotBeWritten) {
    kt::TTempDir dir;
    TCustomKestrelController controller;
    controller.SetOutputFileName(dir.File("missing-folder/out.edf"));
    controller.SetSaveBMP(true);
    // The failure surfaces in the handler call itself and does not wait for CommitPendingOutputs.
    EXPECT_THROW(BatchHistogramHandler(controller)(nullptr, ExampleInfo()), common::ESafeFile);
}

} // namespace
