#include "support/TestSupport.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Nothing a test does may reach the user's own folders.
    static TempHome home;
    ::testing::InitGoogleTest(&argc, argv);
    // A test that manages its own application object runs in a child started this way.
    if (qEnvironmentVariableIsSet("QUORVI_TEST_WITHOUT_APPLICATION")) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
