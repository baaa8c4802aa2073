#include "app/AppDelegate.h"
#include "core/QuorviGlobal.h"
#include "platform/DesktopBackend.h"
#include "platform/FreedMemory.h"
#include "platform/Paths.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/SingleInstance.h"

#include <QApplication>
#include <QSocketNotifier>
#include <csignal>
#include <sys/socket.h>
#include <unistd.h>

namespace {

int g_signalPipe[2] = {-1, -1};

void onTerminationSignal(int) {
    const char c = 1;
    [[maybe_unused]] auto n = ::write(g_signalPipe[1], &c, 1);
}

// SIGTERM and SIGINT end the application through its normal termination.
void watchTerminationSignals(QApplication& app) {
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, g_signalPipe) != 0) return;
    auto* notifier = new QSocketNotifier(g_signalPipe[0], QSocketNotifier::Read, &app);
    QObject::connect(notifier, &QSocketNotifier::activated, &app, [&app] {
        char c;
        [[maybe_unused]] auto n = ::read(g_signalPipe[0], &c, 1);
        QCoreApplication::exit(0);
    });
    struct sigaction sa {};
    sa.sa_handler = onTerminationSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGINT, &sa, nullptr);
}

}  // namespace

int main(int argc, char* argv[]) {
    shareOneHeapAcrossThreads();
    QApplication app(argc, argv);
    QApplication::setApplicationName(BundleInfo::bundleName());
    QApplication::setApplicationVersion(BundleInfo::shortVersion());
    QApplication::setQuitOnLastWindowClosed(false);

    SingleInstance instance(BundleInfo::bundleIdentifier(), Paths::runtimeDir());
    AppDelegate delegate(AppServices::production(), &instance);
    if (!delegate.applicationWillFinishLaunching()) return 0;
    // Capture, input and the virtual display follow this choice; it is logged once here.
    desktopBackend();

    watchTerminationSignals(app);
    // exit(), not quit(): quit() first asks the windows to close, and the main window only hides.
    QObject::connect(&delegate, &AppDelegate::terminateRequested, &app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    QObject::connect(&app, &QApplication::aboutToQuit, &delegate, &AppDelegate::applicationWillTerminate);
    delegate.applicationDidFinishLaunching();
    // What a crashed run's extended display left (its monitor, the grown screen, the primary mark)
    // is given back, as the sound device such a run left is replaced; after the launch, so the
    // log file has it.
    QVVirtualDisplayManager::sharedManager().removeLeftovers();
    const int code = app.exec();
    // A connection's end may have left its history record on the history queue: it is written
    // before the process takes down the globals of the database driver.
    QuorviGlobal::endRealmQueue();
    return code;
}
