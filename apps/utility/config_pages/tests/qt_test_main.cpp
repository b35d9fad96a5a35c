// Runs the page tests inside a QApplication, on the offscreen platform
// unless the environment names another (the screenshots use a real X
// server), with the palette the application gives itself.
#include "apps/common/qt/readable_colors.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    apps::common::qt::useReadablePalette();
    return RUN_ALL_TESTS();
}
