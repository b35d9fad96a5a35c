// The NMOS desktop application: the main window over the daemon client
// model, and the builder window on request. There is no command-line
// option; SIGTERM and SIGINT end it through the event loop, so that the
// model unregisters from the daemon on the way out.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/qt_gui_adapters.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/nmos-utility/app/nmos_app.h"
#include "platform/base/unique_fd.h"

#include <QApplication>
#include <QSocketNotifier>

#include <csignal>
#include <cstdio>
#include <exception>

#include <sys/signalfd.h>
#include <unistd.h>

namespace {

// Blocked before any thread starts, so that every thread inherits the mask
// and the signals are read on the main thread's event loop only.
platform::base::UniqueFd blockTerminationSignals()
{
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

int main(int argc, char** argv)
{
    try {
        platform::base::UniqueFd stopSignals = blockTerminationSignals();
        QApplication application(argc, argv);
        QApplication::setApplicationName("Pellory NMOS Utility");
        QApplication::setOrganizationName("Pellory Works");
        QApplication::setQuitOnLastWindowClosed(true);

        auto mainThread = std::make_shared<apps::common::qt::QtMainThread>();
        apps::common::setApplicationMainThread(mainThread);
        int status = 0;
        {
            pellory::ui::Pellory_NMOS_ControllerApp* appPtr = nullptr;
            auto parent = [&appPtr]() -> QWidget* { return appPtr ? appPtr->mainWindow() : nullptr; };
            pellory::ui::NMOSAppOptions options;
            options.access.mainThread = mainThread;
            options.alerts = std::make_shared<apps::common::qt::QtAlertPresenter>(parent);
            options.filePicker = std::make_shared<apps::common::qt::QtFilePicker>(parent);
            pellory::ui::Pellory_NMOS_ControllerApp app(std::move(options));
            appPtr = &app;
            std::unique_ptr<QSocketNotifier> signalNotifier;
            if (stopSignals.get() >= 0) {
                signalNotifier = std::make_unique<QSocketNotifier>(stopSignals.get(), QSocketNotifier::Read);
                QObject::connect(signalNotifier.get(), &QSocketNotifier::activated, &app, [&stopSignals] {
                    signalfd_siginfo info;
                    while (::read(stopSignals.get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
                    }
                    QCoreApplication::quit();
                });
            }
            app.showMainWindow();
            status = QApplication::exec();
            appPtr = nullptr;
        }
        apps::common::setApplicationMainThread(nullptr);
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Pellory NMOS Utility: %s\n", e.what());
        return 1;
    }
}
