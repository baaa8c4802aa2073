#include "support/TestSupport.h"

#include "platform/FreshStart.h"
#include "platform/UserDefaults.h"

#include <QApplication>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryFile>
#include <QWidget>
#include <QWindow>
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

// What a test leaves in process-wide state goes back to how a fresh process has it, so a later
// test of the same process cannot pass (or fail) by it. Each library resets its own state (its
// registered resets); what is left is the application object's.
void resetProcessState() {
    FreshStart::resetAll();
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // The shared windows live for the process: none is left open for the next test.
    for (QWidget* window : QApplication::topLevelWidgets())
        if (window->isVisible()) window->hide();
    // The offscreen platform keeps a hidden window as the focus window, and showing it again would
    // then not make it active: the focus passes to a window that goes.
    if (QGuiApplication::focusWindow() && !QGuiApplication::focusWindow()->isVisible()) {
        QWindow passing;
        passing.show();
        QCoreApplication::processEvents();
    }
    // What the test handed to deleteLater goes now, not in the next test's event loop.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

// Tests of one suite share a process (tests/support/AddSuiteTests.cmake): each starts on an
// empty private home, fresh settings and fresh process-wide state, as if it had the process to
// itself.
class FreshStartPerTest : public ::testing::EmptyTestEventListener {
public:
    explicit FreshStartPerTest(const TempHome& home) : home_(home) {}
    void OnTestEnd(const ::testing::TestInfo&) override {
        resetProcessState();
        // Settings are read anew, as a new process opens them in its home.
        UserDefaults::resetStandard();
        const QString root = home_.path();
        const QFileInfoList entries =
            QDir(root).entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
        for (const QFileInfo& entry : entries) {
            if (entry.isDir() && !entry.isSymLink()) {
                // A test may leave a folder it cannot write to; its owner may always change that.
                QFile::setPermissions(entry.filePath(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
                QDir(entry.filePath()).removeRecursively();
            } else {
                QFile::remove(entry.filePath());
            }
        }
        // The folders TempHome made, with the runtime folder private as it was.
        for (const char* sub : {"/.config", "/.local/state", "/.cache", "/.local/share"}) QDir().mkpath(root + QLatin1String(sub));
        QDir().mkpath(root + QStringLiteral("/run"));
        QFile::setPermissions(root + QStringLiteral("/run"), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    }

private:
    const TempHome& home_;
};

// A run in which no test failed and none passed but some skipped ends with its own code
// (tests/CMakeLists.txt), which CTest takes as skipped: a suite that skipped is not a pass. A run
// that also passed tests ends with 0, gtest naming the skipped ones at its end.
int runAllTests() {
    const int result = RUN_ALL_TESTS();
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    if (result == 0 && unit.successful_test_count() == 0 && unit.skipped_test_count() > 0) return QUORVI_TEST_SKIPPED_EXIT_CODE;
    return result;
}

}  // namespace

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    if (qgetenv("QT_QPA_PLATFORM") == "offscreen") useADesktopSizedScreen();
    // Nothing a test does may reach the user's own folders.
    static TempHome home;
    ::testing::InitGoogleTest(&argc, argv);
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshStartPerTest(home));
    // A test that manages its own application object runs in a child started this way.
    if (qEnvironmentVariableIsSet("QUORVI_TEST_WITHOUT_APPLICATION")) return runAllTests();
    QApplication app(argc, argv);
    return runAllTests();
}
