// The desktop application: the main window over the card manager and the
// configuration model, with the embedded web server.

#include "apps/common/main_thread_owned.h"
#include "apps/common/qt/qt_main_thread.h"
#include "apps/utility/app/utility_app.h"
#include "apps/utility/qt/qt_gui_adapters.h"

#include <QApplication>

#include <cstdio>
#include <exception>

int main(int argc, char** argv) {
    try {
        QApplication application(argc, argv);
        QApplication::setApplicationName("Brimlow Utility");
        QApplication::setOrganizationName("Brimlow");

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
            app.showMainWindow();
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
