// The NMOS desktop application: the main window over the daemon client
// model, and the builder window on request. There is no command-line
// option; SIGTERM and SIGINT end it through the event loop, so that the
// model unregisters from the daemon on the way out.

#include "apps/common/main_thread_owned.h"
#include "platform/base/descriptor_limit.h"
#include "apps/common/qt/command_line.h"
#include "apps/common/qt/qt_gui_adapters.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/common/qt/termination_signals.h"
#include "apps/nmos-utility/app/nmos_app.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QSocketNotifier>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    // Descriptors for every peer, buffer and file the program may hold.
    platform::base::raiseDescriptorLimit();
    try {
        QCommandLineParser parser;
        if (const auto status = apps::common::qt::settleStart(parser, argc, argv, "Pellory NMOS Utility",
                                                              "Configures the NMOS node and its senders and receivers.")) {
            return *status;
        }
        const apps::common::qt::TerminationSignals stopSignals;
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
            const auto signalNotifier = stopSignals.quitOnArrival(&app);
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
