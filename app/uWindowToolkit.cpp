/*
 * Wraps the Qt calls for event handling, message boxes, blocking of windows, printing and bitmaps
 * behind functions that take UTF-8 std::string. Both message boxes choose their way in the same
 * order: the hook, then the console on the offscreen platform, then a modal box. Printing and
 * saving both start from a grab of the widget, and PrintWidgetImage draws the page for paper and
 * PDF alike. The hook is the one state kept here between calls; the list from DisableOtherWindows
 * is what EnableWindows needs to undo the blocking.
 */
#include "app/uWindowToolkit.h"

#include <cstdio>

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QPrinter>
#include <QPrinterInfo>

namespace kestrel::app {

void ProcessMessages() {
    // processEvents alone can leave deleteLater objects waiting until control returns to an outer
    // event loop, so they are sent first. Such an object may be gone after this call.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents(QEventLoop::AllEvents);
}

namespace {
TMessageBoxHook& MessageBoxHook() {
    // Built on first use, so a hook can be set at any point of the program's start.
    static TMessageBoxHook hook;
    return hook;
}
} // namespace

void SetMessageBoxHook(TMessageBoxHook hook) {
    MessageBoxHook() = std::move(hook);
}

bool IsOffscreenPlatform() {
    return QGuiApplication::platformName() == "offscreen";
}

void ShowErrorBox(QWidget* parent, const std::string& text, const std::string& caption) {
    if (MessageBoxHook()) {
        MessageBoxHook()(TMessageKind::Error, text, caption);
        return;
    }
    if (IsOffscreenPlatform()) {
        std::fprintf(stderr, "%s:\n%s\n", caption.c_str(), text.c_str());
        return;
    }
    QMessageBox box(QMessageBox::Critical, ToQString(caption), ToQString(text), QMessageBox::Ok,
                    parent);
    box.exec();
}

void ShowInformationBox(QWidget* parent, const std::string& text, const std::string& caption) {
    if (MessageBoxHook()) {
        MessageBoxHook()(TMessageKind::Information, text, caption);
        return;
    }
    if (IsOffscreenPlatform()) {
        std::fprintf(stdout, "%s\n", text.c_str());
        return;
    }
    QMessageBox box(QMessageBox::Information, ToQString(caption), ToQString(text), QMessageBox::Ok,
                    parent);
    box.exec();
}

TDisabledWindows DisableOtherWindows(const QWidget* except) {
    TDisabledWindows disabled;
    for (QWidget* window : QApplication::topLevelWidgets()) {
        if (window == except || !window->isEnabled())
            continue;
        // Hidden helper windows (menus, tool tips) are not part of the user's view.
        if (!window->isVisible())
            continue;
        window->setEnabled(false);
        disabled.emplace_back(window);
    }
    return disabled;
}

void EnableWindows(const TDisabledWindows& windows) {
    for (const QPointer<QWidget>& window : windows)
        if (window)
            window->setEnabled(true);
}

void CancelMouseCapture() {
    if (QWidget* grabber = QWidget::mouseGrabber())
        grabber->releaseMouse();
    // The keyboard grab is released as well, or keys would keep going to the old grabber.
    if (QWidget* grabber = QWidget::keyboardGrabber())
        grabber->releaseKeyboard();
}

// The lowest byte is red: 0xFF8000 gives red 0, green 128, blue 255. Bits above the 24th are
// ignored.
QColor ColorFromBGR(std::uint32_t bgr) {
    return QColor(static_cast<int>(bgr & 0xFFu), static_cast<int>((bgr >> 8) & 0xFFu),
                  static_cast<int>((bgr >> 16) & 0xFFu));
}

bool PrintWidgetImage(QWidget& widget, QPrinter& printer) {
    const QPixmap image = widget.grab();
    QPainter painter;
    if (!painter.begin(&printer))
        return false;
    const QRect page = painter.viewport();
    // Keeps the divisions below from a zero size; an empty image leaves the page blank without
    // making the result false.
    if (!image.isNull() && image.width() > 0 && image.height() > 0 && page.width() > 0 &&
        page.height() > 0) {
        const double scaleX = static_cast<double>(page.width()) / image.width();
        const double scaleY = static_cast<double>(page.height()) / image.height();
        // The smaller ratio fits both ways: an 800 x 600 image on a 4000 x 6000 page has ratios 5
        // and 10, so it becomes 4000 x 3000 and starts 1500 below the top.
        const double scale = scaleX < scaleY ? scaleX : scaleY;
        const int width = static_cast<int>(image.width() * scale);
        const int height = static_cast<int>(image.height() * scale);
        const QRect target(page.x() + (page.width() - width) / 2,
                           page.y() + (page.height() - height) / 2, width, height);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawPixmap(target, image);
    }
    return painter.end();
}

bool HasDefaultPrinter() {
    return !QPrinterInfo::defaultPrinter().isNull();
}

TPrintDestination PrintOnDefaultPrinter(QWidget& widget, const std::string& pdfFallback) {
    const QPrinterInfo info = QPrinterInfo::defaultPrinter();
    if (!info.isNull()) {
        QPrinter printer(info, QPrinter::HighResolution);
        // A default printer that fails gives Failed; the PDF file is not tried after it.
        return PrintWidgetImage(widget, printer) ? TPrintDestination::Printer
                                                 : TPrintDestination::Failed;
    }
    if (pdfFallback.empty())
        return TPrintDestination::Failed;
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    printer.setOutputFileName(ToQString(pdfFallback));
    return PrintWidgetImage(widget, printer) ? TPrintDestination::PdfFile
                                             : TPrintDestination::Failed;
}

bool SaveWidgetBitmap(QWidget& widget, const std::string& fileName) {
    // A bitmap without alpha channel, as a Windows bitmap file holds it.
    const QImage image = widget.grab().toImage().convertToFormat(QImage::Format_RGB888);
    if (image.isNull())
        return false;
    return image.save(ToQString(fileName), "BMP");
}

QString ToQString(const std::string& text) {
    // The size is passed along, so a zero byte inside the text does not cut it short.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

std::string ToStdString(const QString& text) {
    return text.toUtf8().toStdString();
}

} // namespace kestrel::app
