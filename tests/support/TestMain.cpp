#include "support/TestSupport.h"

#include <QApplication>
#include <QDir>
#include <QTemporaryFile>
#include <gtest/gtest.h>

namespace {

// The offscreen screen as large as the test X server's (its own default is 800x600, smaller
// than the main window): windows are drawn as on a usual desktop. Tests of small screens start
// a child with a screen of their own.
void useADesktopSizedScreen() {
    static QTemporaryFile config(QDir::tempPath() + QStringLiteral("/quorvi-offscreen-XXXXXX.json"));
    if (!config.open()) return;
    config.write(R"({"screens": [{"name": "OffscreenScreen", "x": 0, "y": 0, "width": 1920, "height": 1080,
                     "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1.0}]})");
    config.flush();
    qputenv("QT_QPA_PLATFORM", "offscreen:configfile=" + QFile::encodeName(config.fileName()));
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") useADesktopSizedScreen();
    // Nothing a test does may reach the user's own folders.
    static TempHome home;
    ::testing::InitGoogleTest(&argc, argv);
    // A test that manages its own application object runs in a child started this way.
    if (qEnvironmentVariableIsSet("QUORVI_TEST_WITHOUT_APPLICATION")) return RUN_ALL_TESTS();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
