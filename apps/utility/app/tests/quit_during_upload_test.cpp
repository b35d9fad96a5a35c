// Quitting while a firmware image is being written to a simulated card:
// the whole application shell over the driver host's cards, the upgrade
// started from the card page's button, the upload sheet up, then a quit
// through the window's close button, the Quit menu entry or the Quit key
// pressed on the sheet (which blocks the window and its menu). "Cancel" keeps
// the application and the write going to its end; "Quit Anyway" ends the
// event loop and runs the termination steps.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/utility/app/tests/app_test_support.h"
#include "apps/utility/pages/card_view.h"
#include "apps/utility/pages/firmware_upload_progress_view.h"
#include "tests/e2e/sdk/sdk_e2e_support.h"
#include "tests/support/eventually.h"

#include <QMenuBar>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace utility::app;
using utility::qt::testing::pumpUntil;

namespace {

enum class QuitPath { closeButton, quitMenu, quitKeyOnSheet };

struct UploadQuitCase {
    const char* name;
    QuitPath path;
    int answer;  // the alert's answer: 1000 "Cancel", 1001 "Quit Anyway"
    bool quits;
    friend void PrintTo(const UploadQuitCase& c, std::ostream* os) { *os << c.name; }
};

class QuitDuringUpload : public ::testing::TestWithParam<UploadQuitCase> {
protected:
    void SetUp() override {
        utility::qt::testing::testApplication();
        ASSERT_EQ(e2e_setup(2), 0);
        ready_ = true;
        writeImage();
        UserDefaults::set(kHTTPServerPortKey, "0");
        apps::common::setApplicationMainThread(mainThread_);
        UtilityAppOptions options;
        options.mainThread = mainThread_;
        options.alerts = alerts_;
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

    // A firmware image newer than the one the simulated cards carry.
    static void writeImage() {
        const std::filesystem::path file = std::filesystem::path(e2e_root()) /
                                           "Library/Application Support/Brimlow/firmware/efcc9de83b60453f_9999_user1.bin";
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file) << std::string(4096, 'z') << "9999";
    }

    QAction* quitAction() {
        for (auto* menu : app_->window().menuBar()->findChildren<QMenu*>()) {
            for (auto* action : menu->actions()) {
                if (action->text() == "Quit") {
                    return action;
                }
            }
        }
        return nullptr;
    }

    bool ready_ = false;
    std::shared_ptr<apps::common::qt::QtMainThread> mainThread_ = std::make_shared<apps::common::qt::QtMainThread>();
    std::shared_ptr<app_test::ScriptedAlerts> alerts_ = std::make_shared<app_test::ScriptedAlerts>();
    std::unique_ptr<UtilityApp> app_;
};

TEST_P(QuitDuringUpload, TheGuardAsksAndFollowsTheAnswer) {
    const auto& c = GetParam();
    auto& window = app_->window();
    const std::uint8_t cardId = e2e_card_id(0);
    utility::BrimlowCardPtr card;
    ASSERT_TRUE(pumpUntil([&] {
        for (const auto& listed : app_->cardManager()->globalSettings().cards()) {
            if (listed->id() == cardId && !listed->slotContents().empty() && listed->slotContents()[0] &&
                listed->slotContents()[0]->requiresUpgrade()) {
                card = listed;
            }
        }
        return card != nullptr;
    }, std::chrono::seconds(60))) << "the card never offered the newer image";

    window.select(Route::card(card->serialNumber()));
    QApplication::processEvents();
    auto* view = dynamic_cast<utility::pages::CardView*>(window.page());
    ASSERT_NE(view, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return view->upgradeButton(0) && view->upgradeButton(0)->isEnabled(); }));
    QTest::mouseClick(view->upgradeButton(0), Qt::LeftButton);
    ASSERT_TRUE(app_->cardManager()->isUploadingFirmware());
    // The sheet comes up with the page's next redraw; the card takes its
    // time writing, so the upload is still running then.
    ASSERT_TRUE(pumpUntil([&] { return view->uploadSheet() && view->uploadSheet()->isVisible(); }));
    QPointer<utility::pages::FirmwareUploadProgressView> sheet = view->uploadSheet();
    ASSERT_TRUE(app_->cardManager()->isUploadingFirmware()) << "the write ended before the quit could be tried";
    EXPECT_EQ(QApplication::activeModalWidget(), sheet.data()) << "the sheet blocks the window";

    alerts_->answers = {c.answer};
    auto* server = app_->httpServer();
    ASSERT_TRUE(server && server->running());
    std::function<void()> quit;
    switch (c.path) {
    case QuitPath::closeButton:
        quit = [&] { window.close(); };
        break;
    case QuitPath::quitMenu: {
        QAction* action = quitAction();
        ASSERT_NE(action, nullptr);
        quit = [action] { action->trigger(); };
        break;
    }
    case QuitPath::quitKeyOnSheet:
        quit = [&] { QTest::keyClick(sheet.data(), Qt::Key_Q, Qt::ControlModifier); };
        break;
    }
    int loopResult = -1;
    if (c.quits) {
        // Quitting ends the application's event loop, so it is asked for
        // from inside one.
        QTimer::singleShot(0, &window, quit);
        // A loop that nothing ends fails the test instead of hanging it.
        QTimer watchdog;
        watchdog.setSingleShot(true);
        QObject::connect(&watchdog, &QTimer::timeout, [] { QCoreApplication::exit(99); });
        watchdog.start(std::chrono::duration_cast<std::chrono::milliseconds>(test::kDefaultDeadline));
        loopResult = QApplication::exec();
    } else {
        quit();
        QApplication::processEvents();
    }

    ASSERT_EQ(alerts_->shown.size(), 1u);
    EXPECT_EQ(alerts_->shown[0].message, "Firmware Upload In Progress");
    EXPECT_EQ(alerts_->shown[0].informativeText,
              "Quitting now may corrupt the firmware on your card. Are you sure you want to quit?");
    EXPECT_EQ(alerts_->shown[0].buttons, (std::vector<std::string>{"Cancel", "Quit Anyway"}));
    EXPECT_EQ(alerts_->shown[0].style, utility::AlertStyle::Critical);

    if (!c.quits) {
        EXPECT_TRUE(window.isVisible()) << "Cancel keeps the application";
        EXPECT_TRUE(server->running());
        // The write goes on to its end and the sheet goes with it.
        ASSERT_TRUE(pumpUntil([&] { return !app_->cardManager()->isUploadingFirmware(); }, std::chrono::seconds(120)))
            << "the upload never finished";
        ASSERT_TRUE(pumpUntil([&] { return !sheet || !sheet->isVisible(); }));
        EXPECT_GE(e2e_hps_writes_done(0), 1) << "the image reached the card";
        // The card took the image: the success notice, not an upload error.
        ASSERT_TRUE(pumpUntil([&] { return alerts_->shown.size() == 2u; }));
        EXPECT_EQ(alerts_->shown[1].message, "Restart Required");
        return;
    }
    EXPECT_EQ(loopResult, 0) << "the event loop ended";
    if (c.path == QuitPath::closeButton) {
        EXPECT_FALSE(window.isVisible());
    }
    // The termination steps ran: the web server takes no new connection.
    EXPECT_FALSE(server->running());
}

INSTANTIATE_TEST_SUITE_P(Answers, QuitDuringUpload, ::testing::Values(
    UploadQuitCase{"closeCancel", QuitPath::closeButton, 1000, false},
    UploadQuitCase{"closeQuitAnyway", QuitPath::closeButton, 1001, true},
    UploadQuitCase{"menuCancel", QuitPath::quitMenu, 1000, false},
    UploadQuitCase{"menuQuitAnyway", QuitPath::quitMenu, 1001, true},
    UploadQuitCase{"keyOnSheetCancel", QuitPath::quitKeyOnSheet, 1000, false},
    UploadQuitCase{"keyOnSheetQuitAnyway", QuitPath::quitKeyOnSheet, 1001, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
