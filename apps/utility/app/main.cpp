// The desktop application: the main window over the card manager and the
// configuration model, with the embedded web server. SIGTERM and SIGINT
// end it through its termination steps (web server stopped, card timers
// shut down).

#include "apps/common/main_thread_owned.h"
#include "platform/base/descriptor_limit.h"
#include "apps/common/qt/command_line.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/common/qt/termination_signals.h"
#include "apps/utility/app/utility_app.h"
#include "apps/utility/qt/qt_gui_adapters.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <cstdio>
#include <exception>
#include <optional>

int main(int argc, char** argv) {
    // Descriptors for every peer, buffer and file the program may hold.
    platform::base::raiseDescriptorLimit();
    // Wraps the whole run, so an exception from start-up or from building the application ends in
    // a message and exit status 1.
    try {
        QCommandLineParser parser;
        const QCommandLineOption installDaemon("install-daemon",
                                               "Install the configuration daemon at start (as the menu entry does).");
        const QCommandLineOption quitAfter("quit-after-ms", "Quit through the quit guard after <ms> milliseconds.",
                                           "ms");
        parser.addOption(installDaemon);
        parser.addOption(quitAfter);
        // A returned status means the run is already settled, and the program ends with it before
        // any application object exists.
        if (const auto status = apps::common::qt::settleStart(parser, argc, argv, "Brimlow Utility",
                                                              "Configures the cards and their streams.")) {
            return *status;
        }
        // Refused before anything starts: a daemon installed for a run that
        // then ends at once would be left behind.
        std::optional<int> quitAfterMs;
        if (parser.isSet(quitAfter)) {
            bool ok = false;
            const int ms = parser.value(quitAfter).toInt(&ok);
            // Text that is not a whole number, or is too large for an int, clears `ok`. Zero is
            // accepted; negative values are refused.
            if (!ok || ms < 0) {
                std::fprintf(stderr, "Brimlow Utility: --quit-after-ms needs a number of milliseconds, not '%s'\n",
                             qPrintable(parser.value(quitAfter)));
                return 2;
            }
            quitAfterMs = ms;
        }
        // Created before QApplication and, since locals are destroyed in reverse order, released
        // after it.
        const apps::common::qt::TerminationSignals stopSignals;
        QApplication application(argc, argv);
        QApplication::setApplicationName("Brimlow Utility");
        QApplication::setOrganizationName("Brimlow");

        auto mainThread = std::make_shared<apps::common::qt::QtMainThread>();
        apps::common::setApplicationMainThread(mainThread);
        // The dialogs are needed to build the application, yet their parent window exists only
        // afterwards. The lambda therefore reads this pointer at each call and gives no parent
        // while it is null.
        utility::app::UtilityApp* appPtr = nullptr;
        auto parent = [&appPtr]() -> QWidget* { return appPtr ? &appPtr->window() : nullptr; };
        utility::app::UtilityAppOptions options;
        options.mainThread = mainThread;
        options.alerts = std::make_shared<utility::qt::QtAlertPresenter>(parent);
        options.filePicker = std::make_shared<utility::qt::QtFilePicker>(parent);
        options.savePicker = std::make_shared<utility::qt::QtSavePicker>(parent);
        int status = 0;
        {
            // The inner block destroys the application while QApplication and the registered main
            // thread still exist, so its shutdown can use both.
            utility::app::UtilityApp app(std::move(options));
            appPtr = &app;
            // Held in a variable so that it lasts through the event loop; declared after `app`, it
            // is destroyed before it.
            const auto signalNotifier = stopSignals.quitOnArrival(&app);
            if (parser.isSet(installDaemon)) {
                app.installDaemon();
            }
            app.showMainWindow();
            if (quitAfterMs) {
                // With `app` as context object, Qt drops the call if the application is gone
                // before the timer fires. A value of 0 fires once the event loop runs.
                QTimer::singleShot(*quitAfterMs, &app, [&app] { app.requestQuit(); });
            }
            if (auto* server = app.httpServer(); server && server->running()) {
                std::printf("Web server: http://127.0.0.1:%u/\n", static_cast<unsigned>(server->boundPort()));
                // Standard output is usually buffered in blocks when piped, so without the flush a
                // reader waiting for the address might see it only at exit.
                std::fflush(stdout);
            }
            status = QApplication::exec();
            // Cleared before `app` is destroyed at the end of the block, so a dialog asking for
            // its parent during destruction gets none instead of a dying window.
            appPtr = nullptr;
        }
        apps::common::setApplicationMainThread(nullptr);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Brimlow Utility: %s\n", e.what());
        return 1;
    }
}
