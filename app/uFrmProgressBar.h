#pragma once
// The progress window of a running analysis: the current message, the overall percentage and a
// Cancel button. The analysis runs on the main thread, so the window is not modal: it is shown
// with ShowBlocking, which disables the application's other windows, and every update lets the
// pending window messages be handled, which keeps the screen painted and the Cancel button
// working.
//
//     TFrmProgressBar* progress = new TFrmProgressBar(mainWindow);
//     progress->SetMessage("Reading EDF inputfile...");
//     TDisabledWindows disabled;
//     progress->ShowBlocking(disabled);
//     ... the progress handler calls SetMessage, SetPosition and reads CancelRequested ...
//     progress->HideBlocking(disabled); // in every case; the window deletes itself later

#include "app/uWindowToolkit.h"

#include <string>

#include <QDialog>

class QLabel;
class QProgressBar;
class QPushButton;

namespace kestrel::app {

class TFrmProgressBar : public QDialog {
    Q_OBJECT
public:
    explicit TFrmProgressBar(QWidget* owner = nullptr);
    ~TFrmProgressBar() override;

    // Shows text in LblMessage, then handles all pending window messages.
    void SetMessage(const std::string& text);
    // Shows position forced into 0..100 on the bar, then handles all pending window messages.
    void SetPosition(int position);
    // Set by the Cancel button (and by closing the window), never cleared.
    bool CancelRequested() const { return m_CancelRequested; }

    // Shows the window so that it blocks the rest of the application without a modal loop:
    // cancels a mouse capture, shows and activates the window, disables every other visible
    // top-level window (returned in disabled) and gives this one the focus and paints it.
    void ShowBlocking(TDisabledWindows& disabled);
    // Undoes ShowBlocking: enables the windows of disabled again and releases the window (it is
    // deleted once the messages pending for it are handled). Do not use the window afterwards.
    void HideBlocking(const TDisabledWindows& disabled);

    QLabel* LblMessage() const { return m_LblMessage; }
    QProgressBar* ProgressBar() const { return m_ProgressBar; }
    QPushButton* BtnCancel() const { return m_BtnCancel; }

public Q_SLOTS:
    // Requests cancellation; the window stays on screen until its owner hides it.
    void BtnCancelClick();

protected:
    void resizeEvent(QResizeEvent* event) override;
    // Closing the window from its title bar counts as Cancel; the owner hides it.
    void closeEvent(QCloseEvent* event) override;
    // Escape counts as Cancel as well, instead of closing the dialog.
    void reject() override;

private:
    void FormResize();

    QLabel* m_LblMessage = nullptr;
    QProgressBar* m_ProgressBar = nullptr;
    QPushButton* m_BtnCancel = nullptr;
    bool m_CancelRequested = false;
};

} // namespace kestrel::app
