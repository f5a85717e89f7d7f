// The application's tests: one GoogleTest program with one QApplication, drawn offscreen.
#include "AppTestEnvironment.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

int main(int argc, char** argv) {
    // CTest sets this too; a direct run of the program must not need a display either.
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    cobaltmere::app::testing::isolateFromOwnersFiles();
    cobaltmere::app::testing::failOnNegativeWidgetSizes();
    QApplication application(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
