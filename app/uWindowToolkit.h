#pragma once
// The small set of window-toolkit operations the program's windows rely on, over Qt: processing
// pending window messages during a run, message boxes, blocking the other windows without a
// modal loop, printing a window's image scaled to the page, saving it as a Windows bitmap, and
// text conversions. The choice of the platform plugin is made before the application exists
// (common/udWindowSystem.h).

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <QColor>
#include <QPointer>
#include <QWidget>

class QPrinter;

namespace kestrel::app {

// The windows that DisableOtherWindows disabled; a window destroyed meanwhile drops out.
using TDisabledWindows = std::vector<QPointer<QWidget>>;

// Lets every pending window message (paint, input, deferred deletes of released windows) be
// handled now.
void ProcessMessages();

// The kinds of message box.
enum class TMessageKind { Error, Information };
// Takes the place of the message boxes (tests record the messages with it); empty: boxes.
using TMessageBoxHook =
    std::function<void(TMessageKind kind, const std::string& text, const std::string& caption)>;
void SetMessageBoxHook(TMessageBoxHook hook);

// Whether the application runs on Qt's offscreen platform, where nobody sees a window.
bool IsOffscreenPlatform();

// A message box with an error icon and a single OK button; returns when it is closed. On the
// offscreen platform, where no user could close it, the message goes to stderr instead.
void ShowErrorBox(QWidget* parent, const std::string& text, const std::string& caption);
// An information message box with a single OK button (on the offscreen platform: the text on
// stdout).
void ShowInformationBox(QWidget* parent, const std::string& text, const std::string& caption);

// Disables every visible top-level window of the application except `except` and returns those
// it disabled (windows already disabled are not listed, so EnableWindows leaves them disabled).
TDisabledWindows DisableOtherWindows(const QWidget* except);
// Enables the windows of the list again.
void EnableWindows(const TDisabledWindows& windows);
// Ends a mouse grab held by any widget (the drag and capture cancel before a blocking window).
void CancelMouseCapture();

// A 24-bit colour given in blue-green-red byte order (0xBBGGRR).
QColor ColorFromBGR(std::uint32_t bgr);

// Paints the widget's image on the printer's page, scaled to fit the page with its proportions
// kept and centred on it. Returns false when the printer cannot start a page.
[[nodiscard]] bool PrintWidgetImage(QWidget& widget, QPrinter& printer);

// Where PrintOnDefaultPrinter put the page.
enum class TPrintDestination { Printer, PdfFile, Failed };

// Prints the widget's image on the system's default printer. When the system has no printer
// the same page goes to the PDF file pdfFallback instead (nothing happens for an empty name, and
// the result is Failed).
TPrintDestination PrintOnDefaultPrinter(QWidget& widget, const std::string& pdfFallback);
// Whether the system knows a default printer.
bool HasDefaultPrinter();

// Saves the widget's client image as a Windows bitmap (.bmp). Returns false when the file cannot
// be written.
[[nodiscard]] bool SaveWidgetBitmap(QWidget& widget, const std::string& fileName);

// std::string <-> QString in UTF-8.
QString ToQString(const std::string& text);
std::string ToStdString(const QString& text);

} // namespace kestrel::app
