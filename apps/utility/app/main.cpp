// The desktop application: the main window over the card manager and the
// configuration model, with the embedded web server.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/utility/app/utility_app.h"
#include "apps/utility/qt/qt_gui_adapters.h"
#include "platform/base/unique_fd.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>
#include <QTimer>

#include <csignal>
#include <cstdio>
#include <exception>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// SIGTERM and SIGINT end the application through its termination steps
// (web server stopped, card timers shut down) instead of killing it. They
// are blocked before any thread starts, so that every thread inherits the
// mask and the signals are read on the main thread's event loop only.
platform::base::UniqueFd blockTerminationSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) {
        return {};
    }
    return platform::base::UniqueFd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
}

}  // namespace

int main(int argc, char** argv) {
    try {
        platform::base::UniqueFd stopSignals = blockTerminationSignals();
        QApplication application(argc, argv);
        QApplication::setApplicationName("Brimlow Utility");
        QApplication::setOrganizationName("Brimlow");
        QCommandLineParser parser;
        parser.addHelpOption();
        const QCommandLineOption installDaemon("install-daemon",
                                               "Install the configuration daemon at start (as the menu entry does).");
        const QCommandLineOption quitAfter("quit-after-ms", "Quit through the quit guard after <ms> milliseconds.",
                                           "ms");
        parser.addOption(installDaemon);
        parser.addOption(quitAfter);
        parser.process(application);

        auto mainThread = std::make_shared<apps::common::qt::QtMainThread>();
        apps::common::setApplicationMainThread(mainThread);
        utility::app::UtilityApp* appPtr = nullptr;
        auto parent = [&appPtr]() -> QWidget* { return appPtr ? &appPtr->window() : nullptr; };
        utility::app::UtilityAppOptions options;
        options.mainThread = mainThread;
        options.alerts = std::make_shared<utility::qt::QtAlertPresenter>(parent);
        options.filePicker = std::make_shared<utility::qt::QtFilePicker>(parent);
        options.savePicker = std::make_shared<utility::qt::QtSavePicker>(parent);
        int status = 0;
        {
            utility::app::UtilityApp app(std::move(options));
            appPtr = &app;
            std::unique_ptr<QSocketNotifier> signalNotifier;
            if (stopSignals.get() >= 0) {
                signalNotifier = std::make_unique<QSocketNotifier>(stopSignals.get(), QSocketNotifier::Read);
                QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app, [&stopSignals] {
                    signalfd_siginfo info;
                    while (::read(stopSignals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    }
                    // A signal has nobody to answer the quit guard.
                    QCoreApplication::quit();
                });
            }
            if (parser.isSet(installDaemon)) {
                app.installDaemon();
            }
            app.showMainWindow();
            if (parser.isSet(quitAfter)) {
                bool ok = false;
                const int ms = parser.value(quitAfter).toInt(&ok);
                if (!ok || ms < 0) {
                    std::fprintf(stderr, "Brimlow Utility: --quit-after-ms needs a number of milliseconds\n");
                    return 2;
                }
                QTimer::singleShot(ms, &app, [&app] { app.requestQuit(); });
            }
            if (auto* server = app.httpServer(); server && server->running()) {
                std::printf("Web server: http://127.0.0.1:%u/\n", static_cast<unsigned>(server->boundPort()));
                std::fflush(stdout);
            }
            status = QApplication::exec();
            appPtr = nullptr;
        }
        apps::common::setApplicationMainThread(nullptr);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Brimlow Utility: %s\n", e.what());
        return 1;
    }
}
