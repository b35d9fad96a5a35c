/*
 * Shows a window-modal sheet with a moving bar and no end value, since the upload reports no
 * progress to it. One flag, finishing_, decides whether the sheet may close. While it is false,
 * reject() and closeEvent() swallow the request; finish() sets it and then closes through the base
 * class.
 */
#include "apps/utility/pages/firmware_upload_progress_view.h"

#include "apps/utility/pages/page_support.h"

#include <QBoxLayout>
#include <QCloseEvent>
#include <QLabel>
#include <QProgressBar>
#include <QStyle>

namespace utility::pages {

FirmwareUploadProgressView::FirmwareUploadProgressView(QWidget* parent)
    : QDialog(parent, Qt::Sheet | Qt::CustomizeWindowHint | Qt::WindowTitleHint)
{
    setWindowTitle("Uploading Firmware");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(400);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(40, 40, 40, 40);
    column->setSpacing(20);
    column->setAlignment(Qt::AlignHCenter);

    auto* icon = new QLabel(this);
    icon->setPixmap(style()->standardIcon(QStyle::SP_ArrowUp).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    column->addWidget(icon);

    auto* title = new QLabel("Uploading Firmware", this);
    QFont titleFont = title->font();
    titleFont.setPointSize(17);
    titleFont.setWeight(QFont::DemiBold);
    title->setFont(titleFont);
    title->setAlignment(Qt::AlignCenter);
    column->addWidget(title);

    auto* progress = new QProgressBar(this);
    progress->setRange(0, 0);  // indeterminate
    progress->setTextVisible(false);
    progress->setFixedWidth(300);
    column->addWidget(progress, 0, Qt::AlignHCenter);

    auto* wait = new QLabel("Please wait while the firmware is being uploaded...\nThis can take up to 5 minutes", this);
    makeSecondary(wait);
    wait->setAlignment(Qt::AlignCenter);
    column->addWidget(wait);

    auto* warning = new QLabel("DO NOT QUIT THE APPLICATION\nUNTIL THE PROCESS IS COMPLETE", this);
    warning->setAlignment(Qt::AlignCenter);
    column->addWidget(warning);
}

// The flag is set before the base call so that a close event arriving from here on is let through.
// The dialog ends with the result code Rejected, so that code says nothing about how the upload
// went.
void FirmwareUploadProgressView::finish()
{
    finishing_ = true;
    QDialog::reject();
}

void FirmwareUploadProgressView::reject()
{
    // Escape: the upload cannot be left from here.
    if (finishing_) {
        QDialog::reject();
    }
}

// Once the flag is set, the base class handles the event by calling reject() on a visible dialog,
// which passes the same flag there.
void FirmwareUploadProgressView::closeEvent(QCloseEvent* event)
{
    if (!finishing_) {
        event->ignore();
        return;
    }
    QDialog::closeEvent(event);
}

}  // namespace utility::pages
