// The main window with two simulated cards behind the driver host, drawn
// on a real (virtual) display: writes PNGs of the overview page into the
// build folder for a person to look at, and checks that no text of the
// page is cut off at the window's minimum and usual sizes.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/utility/app/tests/app_test_support.h"
#include "apps/utility/pages/page_support.h"
#include "tests/e2e/sdk/sdk_e2e_support.h"

#include <QAbstractButton>
#include <QImage>
#include <QLabel>
#include <QRegularExpression>
#include <QTreeWidget>
#include <QScrollArea>
#include <QScrollBar>

#include <gtest/gtest.h>

using namespace utility::app;
using utility::qt::testing::pumpUntil;

namespace {

class Screenshots : public ::testing::Test {
protected:
    void SetUp() override {
        utility::qt::testing::testApplication();
        ASSERT_EQ(e2e_setup(2), 0);
        ready_ = true;
        UserDefaults::set(kHTTPServerPortKey, "0");
        apps::common::setApplicationMainThread(mainThread_);
        UtilityAppOptions options;
        options.mainThread = mainThread_;
        options.alerts = std::make_shared<app_test::ScriptedAlerts>();
        options.filePicker = std::make_shared<app_test::ScriptedOpen>();
        options.savePicker = std::make_shared<app_test::ScriptedSave>();
        options.connectToDaemon = false;
        app_ = std::make_unique<UtilityApp>(std::move(options));
        app_->showMainWindow();
    }
    void TearDown() override {
        app_.reset();
        QApplication::processEvents();
        apps::common::setApplicationMainThread(nullptr);
        if (ready_) {
            e2e_teardown();
        }
    }

    // Labels whose text needs more room than they were given.
    std::vector<std::string> clippedLabels(QWidget* page) {
        std::vector<std::string> out;
        for (auto* label : page->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty() || label->wordWrap()) {
                continue;
            }
            if (label->width() < label->minimumSizeHint().width() || label->height() < label->fontMetrics().height()) {
                out.push_back(label->text().toStdString());
            }
        }
        return out;
    }

    // The dimmed labels of `page` whose drawn text reads below 4.5:1 against
    // the background drawn around it, measured on the grabbed pixels.
    std::vector<std::string> faintSecondaryText(QWidget* page) {
        std::vector<std::string> out;
        int measured = 0;
        for (auto* label : page->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty() || !label->property("secondary").toBool()) {
                continue;
            }
            const QImage image = label->grab().toImage();
            if (image.isNull()) {
                continue;
            }
            const QColor background = image.pixelColor(0, 0);
            double best = 1.0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    best = std::max(best, utility::pages::colors::contrastRatio(image.pixelColor(x, y), background));
                }
            }
            ++measured;
            if (best < 4.5) {
                out.push_back(label->text().toStdString() + " (" + std::to_string(best) + ":1)");
            }
        }
        EXPECT_GT(measured, 0) << "no dimmed label on the page";
        return out;
    }

    bool ready_ = false;
    std::shared_ptr<apps::common::qt::QtMainThread> mainThread_ = std::make_shared<apps::common::qt::QtMainThread>();
    std::unique_ptr<UtilityApp> app_;
};

TEST_F(Screenshots, OverviewWithTwoCards) {
    auto& window = app_->window();
    ASSERT_TRUE(pumpUntil([&] {
        return window.page()->findChildren<QWidget*>(QRegularExpression("^card:")).size() == 2;
    }, std::chrono::seconds(60))) << "the two simulated cards never showed";
    const struct {
        const char* name;
        QSize size;
    } shots[] = {{"overview-minimum", {800, 550}}, {"overview", {1000, 650}}, {"overview-wide", {1300, 800}}};
    for (const auto& shot : shots) {
        window.resize(shot.size);
        ASSERT_TRUE(pumpUntil([&] { return window.size() == shot.size; }, std::chrono::seconds(10)));
        QApplication::processEvents();
        const QString file = QString(ZIR_SCREENSHOT_DIR) + "/utility-" + shot.name + ".png";
        ASSERT_TRUE(window.grab().save(file)) << file.toStdString();
        EXPECT_EQ(clippedLabels(window.page()), std::vector<std::string>{}) << shot.name;
        auto* scroll = window.page()->findChild<QScrollArea*>("overviewScroll");
        ASSERT_NE(scroll, nullptr);
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << shot.name << ": the page is wider than the window";
    }
}

TEST_F(Screenshots, SecondaryTextIsReadableOnTheOverviewAndTheCardPage) {
    auto& window = app_->window();
    ASSERT_TRUE(pumpUntil([&] {
        return window.page()->findChildren<QWidget*>(QRegularExpression("^card:")).size() == 2;
    }, std::chrono::seconds(60))) << "the two simulated cards never showed";
    window.resize(1000, 650);
    QApplication::processEvents();
    EXPECT_EQ(faintSecondaryText(window.page()), std::vector<std::string>{}) << "overview";

    const auto cards = app_->cardManager()->sortedCards();
    ASSERT_FALSE(cards.empty());
    window.select(Route::card(cards.front()->serialNumber()));
    ASSERT_TRUE(pumpUntil([&] { return window.page() != nullptr && window.page()->isVisible(); },
                          std::chrono::seconds(10)));
    QApplication::processEvents();
    ASSERT_TRUE(window.grab().save(QString(ZIR_SCREENSHOT_DIR) + "/utility-card.png"));
    EXPECT_EQ(faintSecondaryText(window.page()), std::vector<std::string>{}) << "card page";
}

TEST_F(Screenshots, CardPageFitsTheMinimumWindow) {
    auto& window = app_->window();
    ASSERT_TRUE(pumpUntil([&] {
        return window.page()->findChildren<QWidget*>(QRegularExpression("^card:")).size() == 2;
    }, std::chrono::seconds(60))) << "the two simulated cards never showed";
    const auto cards = app_->cardManager()->sortedCards();
    ASSERT_FALSE(cards.empty());
    window.select(Route::card(cards.front()->serialNumber()));
    const struct {
        const char* name;
        QSize size;
    } shots[] = {{"card-minimum", {800, 550}}, {"card-wide", {1300, 800}}};
    for (const auto& shot : shots) {
        window.resize(shot.size);
        ASSERT_TRUE(pumpUntil([&] { return window.size() == shot.size; }, std::chrono::seconds(10)));
        QApplication::processEvents();
        ASSERT_TRUE(window.grab().save(QString(ZIR_SCREENSHOT_DIR) + "/utility-" + shot.name + ".png"));
        auto* page = qobject_cast<QScrollArea*>(window.page());
        ASSERT_NE(page, nullptr) << "the card page scrolls as a whole";
        EXPECT_FALSE(page->horizontalScrollBar()->isVisible()) << shot.name << ": the page is wider than the window";
        EXPECT_EQ(clippedLabels(page), std::vector<std::string>{}) << shot.name;
        // Every button of the page lies inside the visible width.
        const int visibleRight = page->viewport()->mapTo(&window, QPoint(page->viewport()->width(), 0)).x();
        for (auto* button : page->findChildren<QAbstractButton*>()) {
            if (!button->isVisible()) {
                continue;
            }
            const int right = button->mapTo(&window, QPoint(button->width(), 0)).x();
            EXPECT_LE(right, visibleRight) << shot.name << ": " << button->text().toStdString()
                                           << button->toolTip().toStdString() << " is cut off";
        }
    }
}

}  // namespace
