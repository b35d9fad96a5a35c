// Screenshots of the card page, both editors and the upload sheet on a real
// X server (run under a virtual one), with two simulated cards. The PNGs go
// into the build folder for a person to look at; the test itself fails on
// an empty image, on a text label narrower than its text, or on any text
// drawn at less than 4.5:1 against what is around it.

#include "apps/common/qt/readable_colors.h"
#include "apps/common/qt/tests/text_contrast.h"
#include "apps/utility/pages/card_view.h"
#include "apps/utility/pages/page_support.h"
#include "apps/utility/qt/qt_gui_adapters.h"

#include "apps/utility/pages/tests/pages_fixture.h"

#include <QApplication>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QLineEdit>
#include <QPixmap>
#include <QSet>

#include <chrono>
#include <filesystem>

namespace {

using namespace utility;
using namespace utility::pages;
using namespace pages_test;

class CardPagesScreenshots : public CardPages {
protected:
    void SetUp() override
    {
        CardPages::SetUp();
        if (HasFatalFailure()) {
            return;
        }
        // The palette the application gives itself.
        apps::common::qt::useReadablePalette();
        folder_ = std::filesystem::path(PAGES_SCREENSHOT_DIR);
        std::filesystem::create_directories(folder_);
    }
    // Saves `widget` as `name`.png and checks what a look would catch.
    void shoot(QWidget* widget, const std::string& name)
    {
        widget->show();
        widget->raise();
        pump();
        const QImage image = widget->grab().toImage();
        const std::filesystem::path file = folder_ / (name + ".png");
        ASSERT_TRUE(image.save(QString::fromStdString(file.string())));
        QSet<QRgb> colours;
        for (int y = 0; y < image.height(); y += 3) {
            for (int x = 0; x < image.width(); x += 3) {
                colours.insert(image.pixel(x, y));
            }
        }
        EXPECT_GT(colours.size(), 8) << name << " looks empty";
        int measured = 0;
        EXPECT_EQ(apps::common::qt::testing::faintTexts(widget, name, 4.5, &measured), std::vector<std::string>{});
        EXPECT_GT(measured, 0) << name << ": no text measured";
        for (QLabel* label : widget->findChildren<QLabel*>()) {
            if (!label->isVisibleTo(widget) || label->text().isEmpty() || label->wordWrap()) {
                continue;
            }
            EXPECT_GE(label->width(), label->sizeHint().width())
                << name << ": \"" << label->text().toStdString() << "\" is clipped";
            EXPECT_GE(label->height(), label->sizeHint().height())
                << name << ": \"" << label->text().toStdString() << "\" is cut off";
        }
        for (QLineEdit* edit : widget->findChildren<QLineEdit*>()) {
            if (!edit->isVisibleTo(widget)) {
                continue;
            }
            // Text, frame and the text margins must fit.
            EXPECT_GE(edit->width(), edit->fontMetrics().horizontalAdvance(edit->text()) + 10)
                << name << ": field \"" << edit->text().toStdString() << "\" is clipped";
        }
    }

    std::filesystem::path folder_;
};

TEST_F(CardPagesScreenshots, CardPageEditorsAndUploadSheet)
{
    writeImage();
    manager_->scanCards();
    pump();
    const BrimlowCardPtr card = cardAt(0);
    card->setRxVideoStreamsInUse(2);
    card->setTxAudioStreamsInUse(4);
    card->primaryNetwork()->setRxSpeed(1.5);
    card->primaryNetwork()->setTxSpeed(0.25);
    card->ptpStatus()->setStatus(PTPStatus::sync);
    card->ptpStatus()->setCurrentDateTime(820000000.0);
    card->ptpStatus()->setGrandMasterId(0x0011223344556677ULL);
    card->secondaryNetwork()->setEnabled(false);

    auto view = page(0);
    view->resize(900, 860);
    shoot(view.get(), "card_page");
    auto other = page(1);
    other->resize(900, 860);
    shoot(other.get(), "card_page_second");

    view->openPTPEditor();
    pump();
    ASSERT_TRUE(view->ptpEditor());
    shoot(view->ptpEditor(), "ptp_editor");
    view->ptpEditor()->reject();

    NetworkView* port = view->networkView(CardPort::primary);
    port->openEditor();
    pump();
    ASSERT_TRUE(port->editor());
    shoot(port->editor(), "network_editor");
    port->editor()->reject();
    pump();

    manager_->upgradeFirmware(card->id(), 0);
    pump();
    ASSERT_TRUE(view->uploadSheet());
    shoot(view->uploadSheet(), "firmware_upload_sheet");
    ASSERT_TRUE(stepUntil([&] { return !manager_->isUploadingFirmware(); }));
}

// The confirmation before a change reaches a card with running streams, as
// the window shows it: both buttons whole, "Cancel" the default.
TEST_F(CardPagesScreenshots, BusyWarning)
{
    utility::qt::QtAlertPresenter alerts;
    std::string defaultButton;
    QTimer::singleShot(0, [&] {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!qobject_cast<QMessageBox*>(QApplication::activeModalWidget())
               && std::chrono::steady_clock::now() < end) {
            QApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            ADD_FAILURE() << "the warning never showed";
            return;
        }
        if (box->defaultButton() != nullptr) {
            defaultButton = box->defaultButton()->text().toStdString();
        }
        shoot(box, "busy_warning");
        box->reject();
    });
    EXPECT_FALSE(confirmBusyApply(alerts, "network settings"));
    EXPECT_EQ(defaultButton, "Cancel");
}

}  // namespace
