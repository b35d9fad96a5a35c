/*
 * Runs the real application object inside a test and drives its widgets by object name. The
 * constructor fills the options, a derived fixture or test may change them, and start() then
 * copies them into the application. The doubles are shared pointers, so a test can still set an
 * answer or read a record after start(). The static helpers look widgets up afresh on each call,
 * and the destructor takes everything down in a fixed order.
 */
#pragma once
// Shared set-up of the NMOS application's window tests: a private root, a
// DNS-SD bus that does not exist (so that a node's announcements never
// leave the test), the Qt main thread, doubles that answer the panels and
// alerts for the user, and the lines the application writes.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/common/qt/qt_test_app.h"
#include "apps/nmos-utility/app/builder_view.h"
#include "apps/nmos-utility/app/configuration_sheet.h"
#include "apps/nmos-utility/app/content_view.h"
#include "apps/nmos-utility/app/device_card.h"
#include "apps/nmos-utility/app/nmos_app.h"
#include "tests/support/printed_lines.h"
#include "tests/support/temp_root.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QtTest/QTest>

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

namespace nmos_app_test {

using apps::common::qt::testing::pumpUntil;

struct ScriptedAlerts : apps::common::AlertPresenter {
    std::vector<apps::common::Alert> shown;
    int runModal(const apps::common::Alert& alert) override
    {
        shown.push_back(alert);
        // The application's adapter subtracts 1000, so its caller receives 0.
        return 1000;
    }
};

struct ScriptedOpen : apps::common::FilePicker {
    std::optional<std::filesystem::path> answer;
    std::function<bool(const std::filesystem::path&, bool)> filter;
    int opened = 0;
    void open(const apps::common::OpenPanelRequest&, std::function<bool(const std::filesystem::path&, bool)> shouldEnable,
              std::function<void(std::optional<std::filesystem::path>)> done) override
    {
        ++opened;
        // Kept so that a test can call the filter itself. The completion then runs before open()
        // returns, so the answer must be set beforehand; left unset, it passes no path.
        filter = std::move(shouldEnable);
        done(answer);
    }
};

class AppFixture {
public:
    AppFixture()
    {
        apps::common::qt::testing::testApplication();
        apps::common::setApplicationMainThread(mainThread);
        options.access.mainThread = mainThread;
        options.access.bundleDir = test::programDir();
        options.access.backend = platform::service::Backend::Supervisor;
        options.access.applicationPath = root.fixed("/Applications/Pellory NMOS Controller.app");
        options.access.print = printed_.sink();
        options.alerts = alerts;
        options.filePicker = picker;
    }
    ~AppFixture()
    {
        // The application goes first, while the line sink, the doubles and the root still exist;
        // member order alone would destroy the sink before it. Pending events are then handled,
        // and the service is unregistered before the root goes. The result is ignored, since a
        // test may never have registered the daemon.
        app.reset();
        QApplication::processEvents();
        std::string ignored;
        pellory::PelloryNMOSDaemonInstaller::service(options.access).unregisterService(&ignored);
        apps::common::setApplicationMainThread(nullptr);
    }

    pellory::ui::Pellory_NMOS_ControllerApp& start()
    {
        // Options changed after this copy do not reach the application, though changes inside the
        // shared doubles do.
        app = std::make_unique<pellory::ui::Pellory_NMOS_ControllerApp>(options);
        app->showMainWindow();
        return *app;
    }

    bool printed(const std::string& start) const { return printed_.anyStartsWith(start); }
    std::vector<std::string> lines() const { return printed_.lines(); }
    std::string allLines() const { return printed_.joined(); }

    template <typename T = QWidget>
    static T* child(QWidget* parent, const char* name)
    {
        // Searches all descendants; a widget with the right name but another type also gives null.
        return parent ? parent->findChild<T*>(QString::fromLatin1(name)) : nullptr;
    }
    static QString text(QWidget* parent, const char* name)
    {
        auto* label = child<QLabel>(parent, name);
        // The placeholder makes a failed comparison name the missing label instead of
        // dereferencing null.
        return label ? label->text() : QStringLiteral("<missing %1>").arg(name);
    }
    static bool enabled(QWidget* parent, const char* name)
    {
        auto* w = child<QWidget>(parent, name);
        // A missing widget also gives false, so false alone does not prove that the widget exists.
        return w && w->isEnabled();
    }
    static void click(QWidget* parent, const char* name)
    {
        auto* button = child<QAbstractButton>(parent, name);
        // A failed assertion leaves only this helper; the calling test carries on.
        ASSERT_NE(button, nullptr) << name;
        QTest::mouseClick(button, Qt::LeftButton);
    }
    static void type(QWidget* parent, const char* name, const QString& text)
    {
        auto* edit = child<QLineEdit>(parent, name);
        ASSERT_NE(edit, nullptr) << name;
        // Select and delete first, so the new text replaces the old; an empty text just clears the
        // field.
        edit->selectAll();
        QTest::keyClick(edit, Qt::Key_Backspace);
        if (text.contains(QLatin1Char('\t'))) {
            // A typed tab moves the focus: put the text in as an edit would.
            edit->setText(text);
            // setText() does not emit textEdited, so it is emitted by hand for slots that listen
            // for user edits.
            Q_EMIT edit->textEdited(text);
        } else {
            QTest::keyClicks(edit, text);
        }
    }

    // Declared first because the bus path is built from it; members are destroyed in reverse, so
    // the root outlives the others.
    test::TempRoot root;
    test::ScopedEnv bus{"DBUS_SYSTEM_BUS_ADDRESS", ("unix:path=" + (root.path() / "no-bus").string()).c_str()};
    std::shared_ptr<apps::common::qt::QtMainThread> mainThread = std::make_shared<apps::common::qt::QtMainThread>();
    std::shared_ptr<ScriptedAlerts> alerts = std::make_shared<ScriptedAlerts>();
    std::shared_ptr<ScriptedOpen> picker = std::make_shared<ScriptedOpen>();
    pellory::ui::NMOSAppOptions options;
    std::unique_ptr<pellory::ui::Pellory_NMOS_ControllerApp> app;

private:
    test::PrintedLines printed_;
};

}  // namespace nmos_app_test
