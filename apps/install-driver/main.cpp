// zirInstallDriver: one window that activates and deactivates the card's
// PCI driver extension.

#include "apps/common/qt/command_line.h"
#include "apps/install-driver/driver_loading.h"
#include "apps/install-driver/driver_loading_view.h"

#include <QApplication>
#include <QCommandLineParser>

#include <cstdio>
#include <exception>

int main(int argc, char** argv)
{
    try {
        QCommandLineParser parser;
        if (const auto status = apps::common::qt::settleStart(parser, argc, argv, "zirInstallDriver",
                                                              "Activates and deactivates the card's PCI driver.")) {
            return *status;
        }
        QApplication application(argc, argv);
        QApplication::setApplicationName("zirInstallDriver");
        // The view model's queue: its requests call back there. It is never
        // destroyed, since a request still running when the window closes
        // posts its answer to it.
        static auto* modelQueue = new platform::dispatch::SerialQueue("com.brimlow.zirInstallDriver.model");
        auto& queue = *modelQueue;
        std::shared_ptr<zir::DriverLoadingViewModel> model;
        queue.sync([&] { model = zir::DriverLoadingViewModel::create(queue); });
        int status = 0;
        {
            zir::DriverLoadingView view(model, queue);
            view.setWindowTitle("zirInstallDriver");
            view.show();
            status = QApplication::exec();
        }
        queue.sync([&] { model.reset(); });
        return status;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "zirInstallDriver: %s\n", e.what());
        return 1;
    }
}
