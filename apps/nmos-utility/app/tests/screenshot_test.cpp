// The NMOS application's windows drawn on a real (virtual) display against
// the real daemon: writes PNGs of the main window, the node configuration
// sheet and the builder window (a device with a sender and a receiver) into
// the build folder for a person to look at, and checks that no text or
// button is cut off at the windows' first sizes and that every text the
// windows draw reads at 4.5:1 or more. Without a daemon the windows show
// their disconnected states: the builder's warning and its error line.

#include "apps/common/qt/tests/text_contrast.h"
#include "apps/nmos-utility/app/tests/app_fixture.h"
#include "apps/nmos-utility/model/tests/node_api.h"
#include "daemons/nmos/service/protocol.h"
#include "tests/support/daemon_probe.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QPixmap>

#include <gtest/gtest.h>

namespace {

using namespace nmos_app_test;
using namespace pellory;
using namespace pellory::ui;
using namespace std::chrono_literals;

class Screenshots : public ::testing::Test, public AppFixture {
protected:
    Screenshots() { options.hostAddresses = [] { return std::vector<std::string>{"127.0.0.1"}; }; }

    // Texts and buttons that got less room than they need.
    static std::vector<std::string> clipped(QWidget* window)
    {
        std::vector<std::string> out;
        for (auto* label : window->findChildren<QLabel*>()) {
            if (!label->isVisible() || label->text().isEmpty() || label->wordWrap()) {
                continue;
            }
            if (label->width() < label->minimumSizeHint().width() || label->height() < label->fontMetrics().height()) {
                out.push_back("label: " + label->text().toStdString());
            }
        }
        for (auto* button : window->findChildren<QAbstractButton*>()) {
            if (button->isVisible() && (button->width() < button->minimumSizeHint().width() ||
                                        button->height() < button->minimumSizeHint().height())) {
                out.push_back("button: " + button->objectName().toStdString() + " " + button->text().toStdString());
            }
        }
        return out;
    }

    // The labels of `window` cut off once its layout has caught up with the
    // texts last set: a relayout is a posted event, so a text that changed
    // just now may still sit in its old, narrower label.
    static std::vector<std::string> clippedAfterLayout(QWidget* window)
    {
        pumpUntil([&] { return clipped(window).empty(); }, 10s);
        return clipped(window);
    }

    static void save(QWidget* window, const char* name)
    {
        const QString file = QStringLiteral(ZIR_SCREENSHOT_DIR "/%1.png").arg(name);
        ASSERT_TRUE(window->grab().save(file)) << file.toStdString();
        std::printf("screenshot: %s\n", file.toStdString().c_str());
        int measured = 0;
        EXPECT_EQ(apps::common::qt::testing::faintTexts(window, name, 4.5, &measured), std::vector<std::string>{});
        EXPECT_GT(measured, 3) << name << ": hardly any text measured";
    }

    static bool shown(QWidget* window)
    {
        return pumpUntil([&] { return window->isVisible() && window->windowHandle() && window->windowHandle()->isExposed(); },
                         10s);
    }

    NodeAPI node{test::freeLoopbackPort()};
};

TEST_F(Screenshots, MainWindowSheetAndBuilder)
{
    std::string error;
    ASSERT_TRUE(PelloryNMOSDaemonInstaller::service(options.access).registerService(&error)) << error;
    start();
    QWidget* main = app->mainWindow();
    ASSERT_TRUE(shown(main));
    ASSERT_TRUE(pumpUntil([&] { return text(main, "daemonStatusText") == "Connected" && enabled(main, "builderButton"); },
                          60s))
        << allLines();
    // The first size is 400 × 360, wider only when this platform's fonts
    // need more room for the texts and buttons.
    EXPECT_GE(main->width(), 400);
    EXPECT_EQ(main->height(), 360);
    EXPECT_EQ(clippedAfterLayout(main), std::vector<std::string>{});
    save(main, "main-window-not-configured");

    click(main, "configureButton");
    auto* sheet = app->contentView()->sheet();
    ASSERT_NE(sheet, nullptr);
    ASSERT_TRUE(shown(sheet));
    type(sheet, "nodeLabel", "Studio Node");
    type(sheet, "httpPort", QString::number(node.port));
    auto* picker = child<QComboBox>(sheet, "advertisedIP");
    picker->setCurrentIndex(picker->findText("127.0.0.1"));
    QApplication::processEvents();
    EXPECT_EQ(clippedAfterLayout(sheet), std::vector<std::string>{});
    save(sheet, "configuration-sheet");
    click(sheet, "applyButton");
    ASSERT_TRUE(pumpUntil([&] { return !app->contentView()->showingConfig(); }, 60s)) << allLines();
    ASSERT_TRUE(pumpUntil([&] { return text(main, "nodeStatusText") == "Node configured and running"; }));
    save(main, "main-window");

    click(main, "builderButton");
    QWidget* builderWindow = app->builderWindow();
    auto* builder = app->builderView();
    ASSERT_TRUE(builderWindow && builder);
    ASSERT_TRUE(shown(builderWindow));
    save(builderWindow, "builder-window-empty");
    type(builder, "deviceLabelField", "Camera 1");
    type(builder, "deviceDescriptionField", "Studio camera, stage left");
    click(builder, "addDeviceButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().devices().size() == 1; }, 60s)) << allLines();
    const std::string deviceID = builder->devices().devices().front().id;
    DeviceCardView* card = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (card = builder->card(deviceID)) != nullptr; }));
    type(card, "senderLabel", "Program out");
    type(card, "senderDescription", "Main program feed");
    type(card, "senderGroup", "Group A");
    click(card, "senderAddButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().find(deviceID)->senders.size() == 1; }, 60s));
    type(card, "receiverLabel", "Return in");
    child<QComboBox>(card, "receiverFormat")->setCurrentIndex(1);
    click(card, "receiverAddButton");
    ASSERT_TRUE(pumpUntil([&] { return builder->devices().find(deviceID)->receivers.size() == 1; }, 60s));
    // The audio stepper shows in the sender form.
    child<QComboBox>(card, "senderFormat")->setCurrentIndex(1);
    ASSERT_TRUE(pumpUntil([&] { return child(card, ("endpoint:" + builder->devices().find(deviceID)->receivers.front().id).c_str()); }));
    QApplication::processEvents();
    EXPECT_EQ(builderWindow->size(), QSize(480, 520));
    EXPECT_EQ(clippedAfterLayout(builderWindow), std::vector<std::string>{});
    save(builderWindow, "builder-window");
    EXPECT_TRUE(test::eventually([&] { return node.lists("devices", deviceID); }));
}

TEST_F(Screenshots, NotConnected)
{
    start();
    QWidget* main = app->mainWindow();
    ASSERT_TRUE(shown(main));
    ASSERT_TRUE(pumpUntil([&] { return text(main, "daemonStatusText") == "Disconnected"; }, 60s));
    save(main, "main-window-disconnected");

    app->openWindow(Pellory_NMOS_ControllerApp::kBuilderWindowID);
    QWidget* builderWindow = app->builderWindow();
    auto* builder = app->builderView();
    ASSERT_TRUE(builderWindow && builder);
    ASSERT_TRUE(shown(builderWindow));
    ASSERT_TRUE(child(builder, "notReadyWarning")->isVisible());
    // A device listed as if the daemon had made it, whose removal fails
    // for want of a connection: the error line shows under the cards.
    const std::string id = PelloryNMOSDaemonClientModel::newIdentifier();
    builder->devices().append(BuilderDevice{id, "Camera 2", "Spare camera", {}, {}});
    builder->devices().addSender(id, BuilderEndpoint{"S1", "Program", "Main feed", "Group A", PelloryNMOSDaemonClientModel::MediaFormat::video});
    DeviceCardView* card = nullptr;
    ASSERT_TRUE(pumpUntil([&] { return (card = builder->card(id)) != nullptr; }));
    click(card, "removeDeviceButton");
    ASSERT_TRUE(pumpUntil([&] { return child(builder, "lastError")->isVisible(); }));
    save(builderWindow, "builder-window-not-connected");
}

}  // namespace
