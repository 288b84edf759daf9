/*
 * Builds and lays out the progress dialog, and turns each way of dismissing it into a cancel
 * request. Updates change a child widget and then pump messages, so a Cancel click is handled
 * inside SetMessage or SetPosition; the running code must read the flag afterwards. ShowBlocking
 * and HideBlocking are called as a pair around the work.
 */
#include "app/uFrmProgressBar.h"

#include <QApplication>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QResizeEvent>
#include <QScreen>

namespace kestrel::app {

namespace {
constexpr int DesignWidth = 407;
constexpr int DesignHeight = 148;
constexpr int Margin = 12;
} // namespace

TFrmProgressBar::TFrmProgressBar(QWidget* owner) : QDialog(owner) {
    setObjectName("FrmProgressBar");
    setWindowTitle("Progress");
    resize(DesignWidth, DesignHeight);

    m_LblMessage = new QLabel(this);
    m_LblMessage->setObjectName("LblMessage");
    m_LblMessage->setTextFormat(Qt::PlainText);
    m_ProgressBar = new QProgressBar(this);
    m_ProgressBar->setObjectName("ProgressBar");
    m_ProgressBar->setRange(0, 100);
    m_ProgressBar->setValue(0);
    m_BtnCancel = new QPushButton("Cancel", this);
    m_BtnCancel->setObjectName("BtnCancel");
    m_BtnCancel->setAutoDefault(false);
    connect(m_BtnCancel, &QPushButton::clicked, this, &TFrmProgressBar::BtnCancelClick);
    // The children did not exist at the resize above, and a hidden widget gets its resize event
    // only when shown, so they are placed here.
    FormResize();

    // Placed at the centre of the owner.
    if (owner != nullptr) {
        const QRect ownerFrame = owner->frameGeometry();
        // Uses half the design size, 203 and 74: an owner centred at (500, 400) puts the corner at
        // (297, 326).
        move(ownerFrame.center() - QPoint(DesignWidth / 2, DesignHeight / 2));
    }
}

TFrmProgressBar::~TFrmProgressBar() = default;

void TFrmProgressBar::SetMessage(const std::string& text) {
    m_LblMessage->setText(ToQString(text));
    ProcessMessages();
}

void TFrmProgressBar::SetPosition(int position) {
    if (position < 0)
        position = 0;
    if (position > 100)
        position = 100;
    m_ProgressBar->setValue(position);
    ProcessMessages();
}

void TFrmProgressBar::ShowBlocking(TDisabledWindows& disabled) {
    CancelMouseCapture();
    show();
    raise();
    activateWindow();
    disabled = DisableOtherWindows(this);
    setEnabled(true);
    m_BtnCancel->setFocus();
    repaint();
}

void TFrmProgressBar::HideBlocking(const TDisabledWindows& disabled) {
    // Enabled before hiding, so that activation can pass to one of these windows.
    EnableWindows(disabled);
    hide();
    deleteLater();
}

void TFrmProgressBar::BtnCancelClick() {
    m_CancelRequested = true;
    // Only stores the result code; unlike done(), it does not hide the dialog.
    setResult(QDialog::Rejected);
}

void TFrmProgressBar::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    FormResize();
}

void TFrmProgressBar::closeEvent(QCloseEvent* event) {
    BtnCancelClick();
    event->ignore();
}

void TFrmProgressBar::reject() {
    BtnCancelClick();
}

void TFrmProgressBar::FormResize() {
    const int width = this->width();
    // Width 407 leaves 383; below 24 it stays 0 instead of going negative.
    const int inner = width - 2 * Margin > 0 ? width - 2 * Margin : 0;
    const int lineHeight = m_LblMessage->sizeHint().height();
    m_LblMessage->setGeometry(Margin, Margin, inner, lineHeight);
    m_ProgressBar->setGeometry(Margin, Margin + lineHeight + 10, inner,
                               m_ProgressBar->sizeHint().height());
    const QSize button = m_BtnCancel->sizeHint().expandedTo(QSize(75, 25));
    m_BtnCancel->setGeometry((width - button.width()) / 2, height() - Margin - button.height(),
                             button.width(), button.height());
}

} // namespace kestrel::app
