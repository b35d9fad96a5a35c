// Two instances of the application shell against the real configuration
// daemon, registered through the service manager under the test's root:
// what one applies reaches the other through the daemon.

#include "apps/utility/app/tests/app_test_support.h"

#include "daemons/utility/protocol.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

using namespace utility::app;
using utility::qt::testing::pumpUntil;

namespace {

class DaemonSyncTest : public ::testing::Test, public app_test::AppFixture {
protected:
    DaemonSyncTest() {
        access_.bundleDir = test::programDir();
        access_.backend = platform::service::Backend::Supervisor;
    }
    ~DaemonSyncTest() override {
        second_.reset();
        first_.reset();
        QApplication::processEvents();
        std::string ignored;
        platform::service::AppService::daemonService(brimlow::kUtilityDaemonPlistName, access_.bundleDir, access_.backend)
            .unregisterService(&ignored);
    }

    void registerDaemon() {
        std::string error;
        auto service =
            platform::service::AppService::daemonService(brimlow::kUtilityDaemonPlistName, access_.bundleDir, access_.backend);
        ASSERT_TRUE(service.registerService(&error)) << error;
    }

    static bool synced(UtilityApp& app) {
        // The daemon stores no document yet, so the initial sync has
        // nothing to load; registration is what matters here.
        return app.daemonClient()->isConnected() && app.daemonClient()->clientID().has_value();
    }

    brimlow::DaemonAccessOptions access_;
    std::unique_ptr<UtilityApp> first_;
    std::unique_ptr<UtilityApp> second_;
};

TEST_F(DaemonSyncTest, AnAppliedEditReachesTheOtherInstance) {
    ASSERT_NO_FATAL_FAILURE(registerDaemon());
    first_ = makeApp(true, access_);
    first_->showMainWindow();
    second_ = makeApp(true, access_);
    second_->showMainWindow();
    ASSERT_TRUE(pumpUntil([&] { return synced(*first_) && synced(*second_); }, std::chrono::seconds(60)))
        << "the instances never connected to the daemon";
    EXPECT_EQ(first_->daemonStatusText(), "Status: Connected (1.0b34)");
    const std::string serial = "00000000000000aa";
    ASSERT_EQ(second_->configuration()->cardSettings().count(serial), 0u);

    // The edit happens in place in the first instance, then Apply sends it.
    first_->configuration()->settingsForCardSerial(serial);
    first_->window().select(Route::nmos());
    auto* apply = first_->window().findChild<QPushButton*>("applyButton");
    ASSERT_NE(apply, nullptr);
    ASSERT_TRUE(apply->isVisible());
    apply->click();

    ASSERT_TRUE(pumpUntil([&] { return second_->configuration()->cardSettings().count(serial) == 1; },
                          std::chrono::seconds(60)))
        << "the second instance never heard of the edit";

    // An edit typed into a stream page travels the same way: the window's
    // Apply commits the page's copy and sends it.
    first_->cardManager()->globalSettings().setCards({app_test::makeCard(1, serial)});
    first_->window().select(Route::cardOutputs(serial));
    QApplication::processEvents();
    auto* port = first_->window().page()->findChild<QLineEdit*>("port_0_1");
    ASSERT_NE(port, nullptr);
    QApplication::setActiveWindow(&first_->window());
    port->setFocus();
    port->selectAll();
    QTest::keyClicks(port, "51000");
    apply->click();
    auto secondPort = [&] {
        return second_->configuration()->settingsForCardSerial(serial)->cardOutputSettings()->defaultPortSettings()
            ->video()->primaryPort();
    };
    ASSERT_TRUE(pumpUntil([&] { return secondPort() == 51000; }, std::chrono::seconds(60)))
        << "the typed port never reached the second instance";
}

}  // namespace
