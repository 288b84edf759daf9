/*
 * Tests a progress window: its bounded position, its texts, its Cancel state and the way it blocks
 * other windows. ShowBlocking disables the other enabled windows and records them in a
 * TDisabledWindows list, which HideBlocking or EnableWindows later uses to enable the same ones
 * again.
 */
#include "app/uFrmProgressBar.h"

#include <QLabel>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>

using namespace kestrel::app;

namespace {

TEST(TFrmProgressBarTest, KeepsThePositionWithinZeroToHundred) {
    TFrmProgressBar window;
    const struct {
        int Position;
        int Shown;
    } rows[] = {{-3, 0}, {0, 0}, {57, 57}, {100, 100}, {140, 100}};
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Position);
        window.SetPosition(row.Position);
        EXPECT_EQ(window.ProgressBar()->value(), row.Shown);
    }
}

TEST(TFrmProgressBarTest, ShowsTheMessageAndCaption) {
    TFrmProgressBar window;
    window.SetMessage("Reading EDF inputfile...");
    EXPECT_EQ(window.LblMessage()->text(), QString("Reading EDF inputfile..."));
    EXPECT_EQ(window.windowTitle(), QString("Progress"));
    EXPECT_EQ(window.BtnCancel()->text(), QString("Cancel"));
    EXPECT_EQ(window.ProgressBar()->minimum(), 0);
    EXPECT_EQ(window.ProgressBar()->maximum(), 100);
}

TEST(TFrmProgressBarTest, CancelIsRequestedAndStaysRequestedWithoutClosing) {
    TFrmProgressBar window;
    TDisabledWindows disabled;
    window.ShowBlocking(disabled);
    EXPECT_FALSE(window.CancelRequested());
    QTest::mouseClick(window.BtnCancel(), Qt::LeftButton);
    QTest::mouseClick(window.BtnCancel(), Qt::LeftButton);
    EXPECT_TRUE(window.CancelRequested());
    // The second click must not toggle the request, and the window stays up until the code that
    // opened it takes it down.
    EXPECT_TRUE(window.isVisible());
    // Closing from the title bar or with Escape also counts as Cancel, not as closing.
    window.close();
    EXPECT_TRUE(window.isVisible());
    // The window lives on the stack here, so the list is restored directly: HideBlocking would
    // also release the window for deletion.
    EnableWindows(disabled);
}

TEST(TFrmProgressBarTest, BlockingDisablesOtherWindowsAndRestoresOnlyThose) {
    QWidget enabledWindow;
    QWidget disabledWindow;
    enabledWindow.show();
    disabledWindow.show();
    disabledWindow.setEnabled(false);

    // Allocated with new because HideBlocking hands the window over for deletion. QPointer turns
    // null once the object is gone, which the last check uses.
    QPointer<TFrmProgressBar> window = new TFrmProgressBar(&enabledWindow);
    TDisabledWindows disabled;
    window->ShowBlocking(disabled);
    EXPECT_TRUE(window->isEnabled());
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(enabledWindow.isEnabled());
    EXPECT_FALSE(disabledWindow.isEnabled());

    window->HideBlocking(disabled);
    EXPECT_TRUE(enabledWindow.isEnabled());
    // It was disabled before ShowBlocking, so it is not in the list and must stay disabled.
    EXPECT_FALSE(disabledWindow.isEnabled());
    // Released: deleted once its pending messages are handled.
    ProcessMessages();
    EXPECT_TRUE(window.isNull());
}

TEST(TFrmProgressBarTest, CentresTheCancelButton) {
    TFrmProgressBar window;
    for (const int width : {407, 600}) {
        SCOPED_TRACE(width);
        window.resize(width, 148);
        window.show();
        ProcessMessages();
        EXPECT_EQ(window.BtnCancel()->x(), (window.width() - window.BtnCancel()->width()) / 2);
    }
}

} // namespace
