// The NMOS application's windows against the real PelloryNMOSDaemon,
// registered through the service manager (its supervisor backend) under
// each test's own root, on Qt's offscreen platform with the Qt main thread.
// What the windows do round-trips through the daemon to the node, and is
// read back from the node's IS-04 Node API on loopback.

#include "apps/nmos-utility/app/tests/app_fixture.h"
#include "apps/nmos-utility/model/tests/node_api.h"
#include "daemons/nmos/service/protocol.h"
#include "tests/support/daemon_probe.h"
#include "tests/support/nmos_client_callbacks.h"

#include <QComboBox>
#include <QSpinBox>

#include <gtest/gtest.h>

#include <signal.h>

#include <string>
#include <vector>

namespace {

using namespace nmos_app_test;
using namespace pellory;
using namespace pellory::ui;
using namespace std::chrono_literals;
namespace xpc = platform::xpc;

class NMOSWindowsWithDaemon : public ::testing::Test, public AppFixture {
protected:
    NMOSWindowsWithDaemon()
    {
        // The node listens on loopback only: that is the one address the
        // sheet's picker offers here.
        options.hostAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; };
    }

    QWidget* main() { return app->mainWindow(); }

    static bool answersPing()
    {
        return test::daemonAnswersPing(kNMOSMachServiceName, PelloryNMOSDaemonServiceProtocol());
    }
    void registerDaemon()
    {
        std::string error;
        ASSERT_TRUE(PelloryNMOSDaemonInstaller::service(options.access).registerService(&error)) << error;
        ASSERT_TRUE(test::eventually(answersPing)) << "the daemon never answered";
    }
    bool connectedWithClientID()
    {
        return pumpUntil([&] { return text(main(), "daemonStatusText") == "Connected" && enabled(main(), "builderButton"); },
                         60s);
    }

    // Fills the sheet and applies; true once the sheet closed.
    bool configureThroughTheSheet(const QString& label)
    {
        click(main(), "configureButton");
        auto* sheet = app->contentView()->sheet();
        if (!sheet) {
            return false;
        }
        type(sheet, "nodeLabel", label);
        type(sheet, "nodeDescription", "Made by the window test");
        type(sheet, "httpPort", QString::number(node.port));
        auto* picker = child<QComboBox>(sheet, "advertisedIP");
        picker->setCurrentIndex(picker->findText("127.0.0.1"));
        click(sheet, "applyButton");
        // Until the reply, Apply shows the busy indicator and is disabled.
        EXPECT_TRUE(sheet->applying());
        EXPECT_FALSE(enabled(sheet, "applyButton"));
        EXPECT_TRUE(child(sheet, "applyProgress")->isVisible());
        return pumpUntil([&] { return !app->contentView()->showingConfig(); }, 60s) &&
               pumpUntil([&] { return printed("Daemon configuration applied: true"); });
    }

    NodeAPI node{test::freeLoopbackPort()};
};

TEST_F(NMOSWindowsWithDaemon, TheWindowsFollowTheDaemonAndRoundTripToTheNode)
{
    start();
    ASSERT_TRUE(pumpUntil([&] { return text(main(), "daemonStatusText") == "Disconnected"; }, 60s));

    click(main(), "installButton");
    EXPECT_TRUE(printed("Daemon status: 1")) << allLines();
    ASSERT_TRUE(connectedWithClientID()) << allLines();
    EXPECT_EQ(child(main(), "daemonStatusSymbol")->property("symbol").toString(), "checkmark.square.fill");
    EXPECT_EQ(text(main(), "daemonVersionText"), kNMOSDaemonVersion);
    EXPECT_EQ(text(main(), "nodeStatusText"), "Daemon installed but not configured");
    EXPECT_EQ(child(main(), "nodeStatusSymbol")->property("symbol").toString(), "xmark.square.fill");
    EXPECT_TRUE(enabled(main(), "configureButton"));
    EXPECT_TRUE(enabled(main(), "importSDPButton"));

    // The node comes up with what the sheet sent.
    ASSERT_TRUE(configureThroughTheSheet("Window Node")) << allLines();
    ASSERT_TRUE(pumpUntil([&] { return text(main(), "nodeStatusText") == "Node configured and running"; }));
    EXPECT_EQ(child(main(), "nodeStatusSymbol")->property("symbol").toString(), "checkmark.square.fill");
    ASSERT_TRUE(test::eventually([&] { return node.get("/x-nmos/node/v1.3/self").has_value(); }));
    EXPECT_EQ(node.get("/x-nmos/node/v1.3/self")->value("label", ""), "Window Node");
    EXPECT_EQ(node.get("/x-nmos/node/v1.3/self")->value("description", ""), "Made by the window test");

    // The builder creates a device with a sender and a receiver.
    click(main(), "builderButton");
    auto* builder = app->builderView();
    ASSERT_NE(builder, nullptr);
    ASSERT_TRUE(pumpUntil([&] { return !child(builder, "notReadyWarning")->isVisible(); }));
    type(builder, "deviceLabelField", "  Camera ");
    type(builder, "deviceDescriptionField", "A test camera");
    click(builder, "addDeviceButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().devices().size() == 1; }, 60s)) << allLines();
    const std::string deviceID = builder->devices().devices().front().id;
    EXPECT_EQ(builder->devices().devices().front().label, "Camera");
    EXPECT_EQ(child<QLineEdit>(builder, "deviceLabelField")->text(), "Device 2");
    EXPECT_EQ(child<QLineEdit>(builder, "deviceDescriptionField")->text(), "");
    DeviceCardView* card = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (card = builder->card(deviceID)) != nullptr; }));

    type(card, "senderLabel", "Out");
    child<QComboBox>(card, "senderFormat")->setCurrentIndex(1);  // audio
    child<QSpinBox>(card, "senderAudioChannels")->setValue(8);
    type(card, "senderGroup", " Group A ");
    click(card, "senderAddButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().find(deviceID)->senders.size() == 1; }, 60s)) << allLines();
    const BuilderEndpoint sender = builder->devices().find(deviceID)->senders.front();
    EXPECT_EQ(sender.groupLabel, "Group A");
    EXPECT_EQ(child<QLineEdit>(card, "senderLabel")->text(), "");
    EXPECT_EQ(child<QComboBox>(card, "senderFormat")->currentIndex(), 1);  // the format stays

    type(card, "receiverLabel", "In");
    click(card, "receiverAddButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().find(deviceID)->receivers.size() == 1; }, 60s)) << allLines();
    const std::string receiverID = builder->devices().find(deviceID)->receivers.front().id;
    ASSERT_TRUE(pumpUntil([&] { return child(card, ("endpoint:" + sender.id).c_str()) != nullptr; }));

    ASSERT_TRUE(test::eventually([&] {
        return node.lists("devices", deviceID) && node.lists("senders", sender.id) && node.lists("receivers", receiverID);
    }));
    EXPECT_EQ(node.get("/x-nmos/node/v1.3/devices/" + lower(deviceID))->value("label", ""), "Camera");
    EXPECT_EQ(node.get("/x-nmos/node/v1.3/senders/" + lower(sender.id))->value("label", ""), "Out");

    // The sender's row removes it from the node; the trash removes the device.
    click(child(card, ("endpoint:" + sender.id).c_str()), "removeEndpointButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().find(deviceID)->senders.empty(); }, 60s)) << allLines();
    EXPECT_TRUE(test::eventually([&] { return node.answersWithout("senders", sender.id); }));
    EXPECT_TRUE(node.lists("receivers", receiverID));

    click(card, "removeDeviceButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().devices().empty() && !builder->card(deviceID); }, 60s))
        << allLines();
    EXPECT_FALSE(builder->lastError());
    EXPECT_TRUE(test::eventually(
        [&] { return node.answersWithout("devices", deviceID) && node.answersWithout("receivers", receiverID); }));

    // Uninstalling ends the link; the rows say so.
    click(main(), "uninstallButton");
    ASSERT_TRUE(pumpUntil([&] { return text(main(), "daemonStatusText") == "Disconnected"; }, 60s)) << allLines();
    EXPECT_EQ(text(main(), "nodeStatusText"), "Not connected");
    EXPECT_FALSE(enabled(main(), "builderButton"));
    EXPECT_TRUE(child(builder, "notReadyWarning")->isVisible());
}

TEST_F(NMOSWindowsWithDaemon, ADaemonRestartReconnectsTheWindows)
{
    registerDaemon();
    start();
    ASSERT_TRUE(connectedWithClientID()) << allLines();
    ASSERT_TRUE(configureThroughTheSheet("Restart Node")) << allLines();
    ASSERT_TRUE(pumpUntil([&] { return text(main(), "nodeStatusText") == "Node configured and running"; }));
    const std::string firstClient = *app->client()->clientID();
    app->openWindow("nmos-builder");
    auto* builder = app->builderView();

    const auto pid = PelloryNMOSDaemonInstaller::service(options.access).daemonPid();
    ASSERT_TRUE(pid);
    ASSERT_EQ(::kill(*pid, SIGKILL), 0);
    // The link is lost: the builder is not ready while the daemon is away.
    ASSERT_TRUE(pumpUntil([&] { return !enabled(main(), "builderButton"); }, 60s)) << allLines();
    // The service manager starts the daemon again and the windows follow.
    ASSERT_TRUE(connectedWithClientID()) << allLines();
    EXPECT_NE(*app->client()->clientID(), firstClient);
    EXPECT_EQ(text(main(), "nodeStatusText"), "Node configured and running");
    ASSERT_TRUE(pumpUntil([&] { return !child(builder, "notReadyWarning")->isVisible(); }));

    // The stored configuration came back with the new daemon process.
    click(main(), "configureButton");
    auto* sheet = app->contentView()->sheet();
    ASSERT_NE(sheet, nullptr);
    EXPECT_EQ(text(sheet, "title"), "Edit Configuration");
    EXPECT_EQ(child<QLineEdit>(sheet, "nodeLabel")->text(), "Restart Node");
    EXPECT_EQ(child<QLineEdit>(sheet, "httpPort")->text(), QString::number(node.port));
    EXPECT_EQ(child<QComboBox>(sheet, "advertisedIP")->currentText(), "127.0.0.1");
    click(sheet, "cancelButton");
    ASSERT_TRUE(pumpUntil([&] { return !app->contentView()->showingConfig(); }));

    // A device made after the restart lands on the node under the new ID.
    type(builder, "deviceLabelField", "After Restart");
    click(builder, "addDeviceButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().devices().size() == 1; }, 60s)) << allLines();
    const std::string deviceID = builder->devices().devices().front().id;
    EXPECT_TRUE(test::eventually([&] { return node.lists("devices", deviceID); }));
}

// While the daemon's clients take every place this process may hold, the
// window says the daemon refused the application (the builder stays
// disabled), and once a place is free it registers without being asked.
TEST_F(NMOSWindowsWithDaemon, ARefusedRegistrationIsShownUntilThereIsRoom)
{
    registerDaemon();
    test::HeldClientPlaces held;
    ASSERT_FALSE(held.ids.empty());

    start();
    ASSERT_NE(child(main(), "registrationRefusedText"), nullptr);
    ASSERT_TRUE(pumpUntil([&] { return child(main(), "registrationRefusedText")->isVisible(); }, 60s)) << allLines();
    EXPECT_TRUE(text(main(), "registrationRefusedText").contains("The daemon refused to register this application"))
        << text(main(), "registrationRefusedText").toStdString();
    EXPECT_EQ(text(main(), "daemonStatusText"), "Connected");
    EXPECT_FALSE(enabled(main(), "builderButton"));

    ASSERT_TRUE(held.freeOne());
    ASSERT_TRUE(connectedWithClientID()) << allLines();
    EXPECT_FALSE(child(main(), "registrationRefusedText")->isVisible());
}

}  // namespace
