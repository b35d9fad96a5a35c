#pragma once
// `FirmwareUploadProgressView`: the sheet that covers a card's page while a
// firmware image is written to that card. It has no buttons and ignores
// Escape and the window's close button; only `finish` (the page seeing the
// upload end) closes it.
//
// Thread model: main thread only.

#include <QDialog>

namespace utility::pages {

class FirmwareUploadProgressView : public QDialog {
public:
    explicit FirmwareUploadProgressView(QWidget* parent);

    void finish();
    void reject() override;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    bool finishing_ = false;
};

}  // namespace utility::pages
