#pragma once
// One QApplication per test program, on the offscreen platform unless the
// caller chose another (the screenshot tests run under a virtual X server).

#include "tests/support/eventually.h"

#include <QApplication>

#include <chrono>
#include <functional>

namespace apps::common::qt::testing {

inline QApplication& testApplication() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    static int argc = 1;
    static char arg0[] = "qt-test";
    static char* argv[] = {arg0, nullptr};
    // Left to the process's end: widgets of failed tests may still hold it.
    static auto* app = new QApplication(argc, argv);
    return *app;
}

// Runs the event loop until `pred` holds.
inline bool pumpUntil(const std::function<bool()>& pred,
                      std::chrono::milliseconds deadline = std::chrono::seconds(30)) {
    return test::eventually([&] {
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        return pred();
    }, deadline);
}

}  // namespace apps::common::qt::testing
