#include "app/AppDelegate.h"

#include "app/GetPermissionWindowController.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Clock.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "support/Log.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <csignal>

namespace {

constexpr double kUpdateDialogQuietSeconds = 259200;  // 3 days

UserDefaults& defaults() { return UserDefaults::standard(); }

}  // namespace

AppDelegate::AppDelegate(AppServices services, SingleInstance* singleInstance, QObject* parent)
    : QObject(parent), services_(std::move(services)), singleInstance_(singleInstance) {}

AppDelegate::~AppDelegate() {
    NotificationCenter::defaultCenter().removeObserver(this);
    delete window_.data();
    delete statusMenu_;
}

bool AppDelegate::applicationWillFinishLaunching() {
    // 1. One instance: a second launch hands over to the first and ends before touching any state.
    if (singleInstance_) {
        if (!singleInstance_->acquire()) {
            QVConsole("another instance is running; it was asked to come to the front");
            return false;
        }
        connect(singleInstance_, &SingleInstance::activationRequested, this, &AppDelegate::showMainWindow);
    }

    // 2. First launch after an installation: reset the application's privacy grants.
    if (!defaults().objectForKey(kFirstTimeInstallPkgKey).isValid()) {
        const QString ret = services_.privacy->resetAll(BundleInfo::bundleIdentifier());
        QVConsole("runscriptRet = {}", ret);
        if (!ret.isEmpty()) {
            defaults().setString(kFirstTimeInstallPkgKey, "NotFirstTimeInstallPkg");
            defaults().setInteger(kRsAskFirstTimeKey, 1);
            defaults().setInteger(kAxAskFirstTimeKey, 1);
        }
    }

    // 3. The location-permission watcher is not started: Linux gates no location permission.

    // 4. A peer that goes away mid-write must not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void AppDelegate::applicationDidFinishLaunching() {
    // 1. History store.
    services_.history->migrationConfigWithNewVersion(1);

    // 2, 3. First-run preferences.
    if (!defaults().objectForKey(kClientFirstTimeInstallKey).isValid()) {
        defaults().setString(kClientFirstTimeInstallKey, "isFirstTimeInstall");
        settings::initKeepAspectValue();
    }
    settings::initTouchBackValue();

    // 4-6. File logging, the banner and the machine's facts.
    services_.logTool->initLogTool();
    QVLogInfo("{}", std::string(94, '*'));
    services_.logTool->logSystemAndHardwareFacts();

    // 7. CPU brand.
    QuorviGlobal::setMacCpuChipBrand(cpuBrandFrom(services_.systemFacts->cpuBrandText()));

    // 8. Keep the system from idling to sleep for the whole run.
    if (!services_.power->begin("Quorvi cast screen")) QVLogInfo("no idle-sleep inhibitor on this system");

    // 9. Registered defaults.
    defaults().registerDefaults({{kRsAskFirstTimeKey, 1}, {kAxAskFirstTimeKey, 1}});

    // 10. Interface language.
    initLang();

    // 11. Connection flags and the main window.
    QuorviGlobal::setIsConnectByIp(false);
    QuorviGlobal::setIsConnectByPin(false);
    QuorviGlobal::setIsFirstSearchDevice(true);
    window_ = new Window;
    window_->setWindowTitle(BundleInfo::bundleName());
    QuorviGlobal::setOnlyWindow(window_);
    // Remote control asks for its permission through the shared permission window.
    GetPermissionWindowController::installForRemoteControl();

    // 12. The three serial queues.
    QuorviGlobal::createRealmQueue();
    QuorviGlobal::createPingQueue();
    QuorviGlobal::createCaptureQueue();

    // 13. Menus and the status item.
    initSatausItem();

    // 14. The connect pages.
    pages_ = services_.makeConnectPages();

    // 15. Network-name monitoring.
    setCwwifiClient();

    // 16. The start page is what the user sees first.
    window_->setContentView(pages_->showDeviceView());
    window_->setContentView(pages_->searchDeviceView());
    QuorviGlobal::setSearchView(pages_->searchDeviceView());
    QVLogInfo("<applicationDidFinishLaunching no ssid> change view");

    // 17. Client name.
    if (defaults().objectForKey(kClientNameKey).isValid()) {
        defaults().setString(kClientFirstTimeInstallKey, "notFirstTimeInstall");
    } else {
        services_.deviceNameWindow->presentFirstLaunchPrompt(window_);
    }

    // 18.
    window_->makeKeyAndOrderFront();

    // 19.
    addListen();

    // 20, 21. The built-in stream receiver.
    services_.receiver->clearPreviewSoundFormat();
    services_.receiver->startAirPlayRaopServicePack();

    // 22. Silent update check.
    UpdateNotificationReceived();

    // 23. No location tip: Linux gates no location permission.

    // 24. Receiver camera and microphone.
    byomManager_ = services_.makeCameraManager();
}

void AppDelegate::initLang() {
    if (!defaults().objectForKey(kCurrentLanguageKey).isValid()) {
        const QStringList system = QLocale::system().uiLanguages();
        const QString first = system.isEmpty() ? QString() : system.first();
        QVLogInfo("System Language : {}", first);
        QVConsole("System Language : {}", first);
        QuorviGlobal::setLanguage("");
        defaults().setString(kCurrentLanguageKey, "");
    }
    const QString code = defaults().stringForKey(kCurrentLanguageKey);
    QVLogInfo("app init Language : {}", code);
    LanguageManager::sharedManager().setLanguage(code.isNull() ? QString("") : code);
}

void AppDelegate::initSatausItem() {
    window_->setWindowTitle(BundleInfo::bundleName());
    statusMenu_ = new QMenu;
    QAction* header = statusMenu_->addAction(QString("%1:v%2").arg(BundleInfo::bundleName(), BundleInfo::shortVersion()));
    header->setEnabled(false);
    showItem_ = statusMenu_->addAction(QVLocalized("Show"), this, &AppDelegate::showMainWindow);
    quitItem_ = statusMenu_->addAction(QVLocalized("Quit"), this, &AppDelegate::appQuit);
    quitItem_->setShortcut(QKeySequence("Ctrl+Q"));
    QuorviGlobal::initStatusItem(statusMenu_);

    // The window's own menu, so Quit stays within reach where there is no status area.
    QMenu* appMenu = window_->menuBar()->addMenu(BundleInfo::bundleName());
    QAction* quit = appMenu->addAction(QString("%1 %2").arg(QVLocalized("Quit"), BundleInfo::bundleName()), this,
                                       &AppDelegate::appQuit);
    quit->setShortcut(QKeySequence::Quit);
    quit->setObjectName("quit");
}

void AppDelegate::resetUIText() {
    if (!window_) return;
    if (QAction* quit = window_->menuBar()->findChild<QAction*>("quit")) {
        quit->setText(QString("%1 %2").arg(QVLocalized("Quit"), BundleInfo::bundleName()));
    }
}

void AppDelegate::setCwwifiClient() {
    if (auto err = services_.networkMonitor->startMonitoring([this] {
            if (pages_) pages_->networkNameDidChange();
        })) {
        QVConsole("error : {}", err->message);
    }
}

void AppDelegate::addListen() {
    auto& nc = NotificationCenter::defaultCenter();
    nc.addObserver(this, "app_popUpdateDialog",
                   [this](const Notification& n) { popUpdateDialog(n.object.toString()); });
    nc.addObserver(this, "app_QuorviStartUpdate", [this](const Notification&) { StartUpdate(); });
    nc.addObserver(this, "TerminateSelfForUpdate", [this](const Notification&) { terminateSelf(); });
    nc.addObserver(this, kLanguageChangedNoti, [this](const Notification&) { resetUIText(); });
}

void AppDelegate::showMainWindow() {
    if (window_) window_->makeKeyAndOrderFront();
}

void AppDelegate::appQuit() {
    if (QuorviGlobal::getIsCasting()) services_.audioOutput->SetDefaultOutputDevice(QuorviGlobal::getDefaultAudioId());
    terminateSelf();
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_) return;
    terminated_ = true;
    if (QuorviGlobal::getIsCasting()) services_.audioOutput->SetDefaultOutputDevice(QuorviGlobal::getDefaultAudioId());
    NotificationCenter::defaultCenter().post("stopBeforeAppWillExit");
}

void AppDelegate::terminateSelf() {
    applicationWillTerminate();
    emit terminateRequested();
}

void AppDelegate::UpdateNotificationReceived() {
    if (!updateController_) updateController_ = services_.makeUpdater();
    updateController_->getSoftwareUpdate(0);
}

void AppDelegate::popUpdateDialog(const QString& releaseNotes) {
    const double now = double(Clock::current().epochMs()) / 1000.0;
    const double elapsed = now - defaults().doubleForKey(kReqUpdateTimeRemainKey);
    if (elapsed < kUpdateDialogQuietSeconds) {
        QVLogInfo("Request update time remain:{:f}", elapsed);
        return;
    }
    if (!updateDialog_) updateDialog_ = services_.makeUpdateDialog();
    updateDialog_->showReleaseNotes(releaseNotes);
}

void AppDelegate::StartUpdate() {
    if (!updateController_) updateController_ = services_.makeUpdater();
    updateController_->UpdateSoftware();
}

QString AppDelegate::runScripWithoutAdmin(const QString& command) {
    QProcess p;
    p.setWorkingDirectory(Paths::home());
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("/bin/sh", {"-c", command});
    if (!p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        QVLogInfo("runScripWithoutAdmin failed.");
        return QString();
    }
    const QString out = QString::fromUtf8(p.readAll());
    QVLogInfo("runScripWithoutAdmin,{}", command);
    QVLogInfo("runScripWithoutAdmin out = [{}]", out);
    return out;
}

QString AppDelegate::cpuBrandFrom(const QString& brandText) {
    if (brandText.contains("Apple")) return "Apple";
    if (brandText.contains("Intel")) return "Intel";
    return "unknow";
}
