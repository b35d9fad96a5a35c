// The driver installer's window on a real (virtual) display, in the state
// it starts in, after activating the driver host and after a failed
// request: PNGs in the build folder for a person to look at, and a check
// that no text is cut off in the fixed 500 x 200 window.

#include "apps/install-driver/driver_loading_view.h"

#include "platform/log/log.h"
#include "tests/support/driver_host.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_root.h"

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using namespace zir;

// Must equal the model's dextIdentifier(), which the buttons submit: the description file below is
// named after it.
constexpr const char* kIdentifier = "com.brimlow.zir.driver.pci";

// QApplication keeps references to argc and argv, so both are static. The object is never deleted
// and has to exist before the first widget.
QApplication& application()
{
    static int argc = 1;
    static char name[] = "install_driver_screenshots";
    static char* argv[] = {name, nullptr};
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Compares each label's and button's actual size with its size hint: a label 300 wide that asks
// for 320 is reported. Buttons are checked for width only.
std::vector<std::string> clippedTexts(QWidget& window)
{
    std::vector<std::string> out;
    for (auto* label : window.findChildren<QLabel*>()) {
        if (label->width() < label->sizeHint().width() || label->height() < label->sizeHint().height()) {
            out.push_back(label->text().toStdString());
        }
    }
    for (auto* button : window.findChildren<QPushButton*>()) {
        if (button->width() < button->sizeHint().width()) {
            out.push_back(button->text().toStdString());
        }
    }
    return out;
}

TEST(DriverInstallerScreenshots, StartActivatedAndError)
{
    application();
    if (!test::driverHostBuilt()) {
        GTEST_SKIP() << "the driver host program is not built";
    }
    test::TempRoot root;
    // The description that activation looks up in the bundle: it starts the driver host with one
    // simulated card.
    root.write(std::string("/bundle/SystemExtensions/") + kIdentifier,
               std::string(R"({"Label": ")") + kIdentifier + R"(", "Program": ")" + test::driverHostPath().string() +
                   R"(", "ProgramArguments": ["--simulate", "1"], "KeepAlive": true})");
    platform::log::Capture log;
    platform::dispatch::SerialQueue queue("test.model");
    std::shared_ptr<DriverLoadingViewModel> model;
    // Created on the queue, since the model belongs to it.
    queue.sync([&] {
        model = DriverLoadingViewModel::create(queue, {root.fixed("/bundle"), platform::service::Backend::Supervisor});
    });
    ASSERT_TRUE(QDir().mkpath(ZIR_SCREENSHOT_DIR));
    {
        // The inner scope destroys the view while the queue still exists, because its destructor
        // runs a last task there.
        DriverLoadingView view(model, queue);
        view.setWindowTitle("zirInstallDriver");
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        // Pumps events between looks: a state change reaches the label through a call posted to
        // the GUI thread, which would never run if the test only slept.
        auto settle = [&](const std::string& text) {
            return test::eventually([&] {
                QApplication::processEvents();
                return view.stateLabel()->text().toStdString() == text;
            });
        };
        // Pending events are handled first so that the picture shows the current text. Comparing
        // with an empty list makes a failure print the clipped texts themselves.
        auto shoot = [&](const char* name) {
            QApplication::processEvents();
            const QString file = QString(ZIR_SCREENSHOT_DIR) + "/install-driver-" + name + ".png";
            EXPECT_TRUE(view.grab().save(file)) << file.toStdString();
            EXPECT_EQ(clippedTexts(view), std::vector<std::string>{}) << name;
        };
        EXPECT_EQ(view.size(), QSize(500, 200));
        shoot("start");

        QTest::mouseClick(view.installButton(), Qt::LeftButton);
        ASSERT_TRUE(settle("Driver has been activated and is ready to use.")) << view.stateLabel()->text().toStdString();
        shoot("activated");

        // Each click waits for the previous request to settle, otherwise the state machine would
        // show a conflict instead.
        QTest::mouseClick(view.uninstallButton(), Qt::LeftButton);
        ASSERT_TRUE(settle("Driver has been deactivated."));
        // Nothing is active any more: a second removal fails.
        QTest::mouseClick(view.uninstallButton(), Qt::LeftButton);
        ASSERT_TRUE(settle("Driver has experienced an error during.\nPlease check the logs to find the error."));
        shoot("error");
    }
    // Removes a registration that may be left over; after the failed removal there may be none, so
    // the error is ignored.
    std::string ignored;
    platform::service::AppService::systemExtension(kIdentifier, root.fixed("/bundle"),
                                                   platform::service::Backend::Supervisor)
        .unregisterService(&ignored);
    queue.sync([&] { model.reset(); });
}

}  // namespace
