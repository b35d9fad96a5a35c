// The main window with two simulated cards behind the driver host, drawn
// on a real (virtual) display: writes PNGs of its pages into the build
// folder for a person to look at, and checks that no text of the page is
// cut off at the window's minimum and usual sizes, that every text the
// window draws reads at 4.5:1 or more, and that the sidebar tells the two
// cards apart.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/tests/text_contrast.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/utility/app/tests/app_test_support.h"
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
using apps::common::qt::testing::faintTexts;
using utility::qt::testing::pumpUntil;

namespace {

// Each test gets its own application on a freshly started driver host with two simulated cards. A
// test waits for both cards, brings the window to a size or page, and only then measures it,
// because shoot and clippedLabels judge what the window shows at that moment.
class Screenshots : public ::testing::Test {
protected:
    void SetUp() override {
        utility::qt::testing::testApplication();
        // A failed start leaves SetUp here with ready_ still false, so TearDown does not tear down
        // a host that never came up.
        ASSERT_EQ(e2e_setup(2), 0);
        ready_ = true;
        // Must be stored before the application is built, because its constructor reads the port.
        // Port 0 lets the system pick a free one, so a server already on the default port does not
        // disturb the run.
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
        // The application goes first, while the driver host and the main-thread object still
        // exist. Events left in the queue then run before the main thread is unregistered and the
        // host is torn down.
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
            // Word-wrapped labels are left out because they trade width for height, so a narrow
            // one need not be cut off.
            if (!label->isVisible() || label->text().isEmpty() || label->wordWrap()) {
                continue;
            }
            // Width is compared with the label's own minimum, height with one line of its font: a
            // label 14 pixels high whose font needs 16 is reported. The text is returned so that a
            // failed check names the label.
            if (label->width() < label->minimumSizeHint().width() || label->height() < label->fontMetrics().height()) {
                out.push_back(label->text().toStdString());
            }
        }
        return out;
    }

    // Saves the whole window as utility-`name`.png and checks that every
    // text it draws reads at 4.5:1 or more.
    void shoot(const std::string& name) {
        auto& window = app_->window();
        QApplication::processEvents();
        const QString file = QString(ZIR_SCREENSHOT_DIR) + "/utility-" + QString::fromStdString(name) + ".png";
        ASSERT_TRUE(window.grab().save(file)) << file.toStdString();
        // An empty list of faint texts would also come from a window that drew nothing, so the
        // number of measured texts has to exceed 5.
        int measured = 0;
        EXPECT_EQ(faintTexts(&window, name, 4.5, &measured), std::vector<std::string>{});
        EXPECT_GT(measured, 5) << name << ": hardly any text measured";
    }

    // A failed ASSERT returns only from this helper. Callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE so that the test itself stops too.
    void waitForTwoCards() {
        ASSERT_TRUE(pumpUntil([&] {
            return app_->window().page()->findChildren<QWidget*>(QRegularExpression("^card:")).size() == 2;
        }, std::chrono::seconds(60))) << "the two simulated cards never showed";
    }

    bool ready_ = false;
    std::shared_ptr<apps::common::qt::QtMainThread> mainThread_ = std::make_shared<apps::common::qt::QtMainThread>();
    std::unique_ptr<UtilityApp> app_;
};

TEST_F(Screenshots, OverviewWithTwoCards) {
    auto& window = app_->window();
    ASSERT_NO_FATAL_FAILURE(waitForTwoCards());
    const struct {
        const char* name;
        QSize size;
    } shots[] = {{"overview-minimum", {800, 550}}, {"overview", {1000, 650}}, {"overview-wide", {1300, 800}}};
    for (const auto& shot : shots) {
        window.resize(shot.size);
        // A window system may carry out a resize later, so the check waits for the real size. A
        // size the window refuses would never be reached and would fail here.
        ASSERT_TRUE(pumpUntil([&] { return window.size() == shot.size; }, std::chrono::seconds(10)));
        shoot(shot.name);
        EXPECT_EQ(clippedLabels(window.page()), std::vector<std::string>{}) << shot.name;
        auto* scroll = window.page()->findChild<QScrollArea*>("overviewScroll");
        ASSERT_NE(scroll, nullptr);
        // Labels inside a scroll area can have their full width and still lie out of sight, which
        // clippedLabels does not notice; a visible horizontal bar gives that away.
        EXPECT_FALSE(scroll->horizontalScrollBar()->isVisible()) << shot.name << ": the page is wider than the window";
    }
}

// Every page the sidebar leads to, with the window at its usual size.
TEST_F(Screenshots, EveryTextOfEveryPageIsReadable) {
    auto& window = app_->window();
    ASSERT_NO_FATAL_FAILURE(waitForTwoCards());
    window.resize(1000, 650);
    const auto cards = app_->cardManager()->sortedCards();
    ASSERT_EQ(cards.size(), 2u);
    const std::string serial = cards.front()->serialNumber();
    const struct {
        const char* name;
        Route route;
    } pages[] = {{"page-overview", Route::overview()},          {"page-logs", Route::logs()},
                 {"card", Route::card(serial)},                 {"page-inputs", Route::cardInputs(serial)},
                 {"page-outputs", Route::cardOutputs(serial)}};
    for (const auto& page : pages) {
        window.select(page.route);
        ASSERT_TRUE(pumpUntil([&] { return window.page() != nullptr && window.page()->isVisible(); },
                              std::chrono::seconds(10)));
        shoot(page.name);
    }
}

// Two cards whose serial numbers share all but their last digit: each
// sidebar row keeps the end of its serial, so the rows read differently.
TEST_F(Screenshots, TheSidebarTellsTheCardsApart) {
    auto& window = app_->window();
    ASSERT_NO_FATAL_FAILURE(waitForTwoCards());
    const auto cards = app_->cardManager()->sortedCards();
    ASSERT_EQ(cards.size(), 2u);
    // The test only means something when the serials begin alike: with different beginnings, rows
    // that lost their ends would still read differently.
    ASSERT_EQ(cards[0]->serialNumber().substr(0, 10), cards[1]->serialNumber().substr(0, 10));
    const QSize sizes[] = {{1300, 800}, {1000, 650}, {800, 550}};
    for (const QSize size : sizes) {
        const std::string name = "sidebar-" + std::to_string(size.width()) + "x" + std::to_string(size.height());
        window.resize(size);
        ASSERT_TRUE(pumpUntil([&] { return window.size() == size; }, std::chrono::seconds(10)));
        shoot(name);
        const QImage image = window.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QTreeWidget* sidebar = window.sidebar();
        std::vector<QRect> drawn;
        std::vector<QString> shown;
        for (const auto& card : cards) {
            const QString title = QString::fromStdString(card->name());
            QRect where;
            for (const auto& text : apps::common::qt::testing::measureTexts(&window, image)) {
                if (text.widget.rfind("QTreeWidget#sidebar", 0) == 0 && text.text == title) {
                    where = text.rect;
                }
            }
            ASSERT_TRUE(where.isValid()) << name << ": no sidebar row for " << title.toStdString();
            drawn.push_back(where);
            // The text the row has room for, elided as the view elides.
            const int margin = sidebar->style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, sidebar) + 1;
            shown.push_back(sidebar->fontMetrics().elidedText(title, sidebar->textElideMode(), where.width() - 2 * margin));
            const QString serial = QString::fromStdString(card->serialNumber());
            // For a serial ending in 0012 the row must still end in "0012)", which fails as soon
            // as the end of the title is what gets elided.
            EXPECT_TRUE(shown.back().endsWith(serial.right(4) + ")"))
                << name << ": the row reads \"" << shown.back().toStdString() << "\"";
        }
        EXPECT_NE(shown[0].toStdString(), shown[1].toStdString()) << name;
        // From the pixels: the two rows, drawn the same way in the same
        // place, must differ, and at their right end.
        ASSERT_EQ(drawn[0].size(), drawn[1].size());
        const QImage first = image.copy(drawn[0]);
        const QImage second = image.copy(drawn[1]);
        // x only grows, so this ends as the rightmost column in which the rows differ, or stays -1
        // when they are identical.
        int differingColumn = -1;
        for (int x = 0; x < first.width(); ++x) {
            for (int y = 0; y < first.height(); ++y) {
                if (first.pixel(x, y) != second.pixel(x, y)) {
                    differingColumn = x;
                }
            }
        }
        EXPECT_GE(differingColumn, 0) << name << ": both cards' rows draw the same pixels";
        int lastInk = 0;
        // The pixel at the right edge, halfway down, is taken as the background; lastInk becomes
        // the rightmost column with any other colour.
        const QRgb paper = first.pixel(first.width() - 1, first.height() / 2);
        for (int x = 0; x < first.width(); ++x) {
            for (int y = 0; y < first.height(); ++y) {
                if (first.pixel(x, y) != paper) {
                    lastInk = x;
                }
            }
        }
        // Leaves room for twice the width of "0)" before the last ink: with ink ending at column
        // 180 and "0)" 12 pixels wide, a difference at column 156 or later passes.
        EXPECT_GE(differingColumn, lastInk - sidebar->fontMetrics().horizontalAdvance("0)") * 2)
            << name << ": the rows differ only away from their ends";
    }
}

TEST_F(Screenshots, CardPageFitsTheMinimumWindow) {
    auto& window = app_->window();
    ASSERT_NO_FATAL_FAILURE(waitForTwoCards());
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
        shoot(shot.name);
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
            // A button starting at 760 and 60 wide ends at 820, which fails when the visible part
            // ends at 800. Only the horizontal position is judged, since the page may scroll
            // downwards.
            const int right = button->mapTo(&window, QPoint(button->width(), 0)).x();
            EXPECT_LE(right, visibleRight) << shot.name << ": " << button->text().toStdString()
                                           << button->toolTip().toStdString() << " is cut off";
        }
    }
}

}  // namespace
