#include "app/AppDelegate.h"

#include "app/MainMenu.h"
#include "byom/QVLog.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SingleInstance.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "session/CastStatusItem.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/PageSettingsMenu.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/UpdateController.h"

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QMenuBar>
#include <QProcess>
#include <csignal>

namespace {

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
    // One instance: a second launch hands over to the first and ends before touching any state,
    // so this comes before everything else.
    if (singleInstance_) {
        if (!singleInstance_->acquire()) {
            QVConsole("another instance is running; it was asked to come to the front");
            return false;
        }
        connect(singleInstance_, &SingleInstance::activationRequested, this, &AppDelegate::showMainWindow);
    }

    QVLog::createShared();  // the camera channel's log file and the cache folder exist from the start

    // First launch after an installation: reset the application's privacy grants before anything
    // asks for one.
    if (!defaults().objectForKey(kFirstTimeInstallPkgKey).isValid()) {
        const QString ret = services_.privacy->resetAll(BundleInfo::bundleIdentifier());
        QVConsole("runscriptRet = {}", ret);
        if (!ret.isEmpty()) {
            defaults().setString(kFirstTimeInstallPkgKey, "NotFirstTimeInstallPkg");
            defaults().setInteger(kRsAskFirstTimeKey, 1);
            defaults().setInteger(kAxAskFirstTimeKey, 1);
        }
    }

    // No location-permission watcher: Linux gates no location permission.

    // A peer that goes away mid-write must not end the process; set before any socket exists.
    std::signal(SIGPIPE, SIG_IGN);
    return true;
}

void AppDelegate::applicationDidFinishLaunching() {
    // The history store first: the pages built below read it.
    services_.history->migrationConfigWithNewVersion(1);

    // First-run preferences, before anything reads them.
    if (!defaults().objectForKey(kClientFirstTimeInstallKey).isValid()) {
        defaults().setString(kClientFirstTimeInstallKey, "isFirstTimeInstall");
        settings::initKeepAspectValue();
    }
    settings::initTouchBackValue();

    // File logging, then the banner and the machine's facts, so every later step is on record.
    services_.logTool->initLogTool();
    QVLogInfo("{}", std::string(94, '*'));
    services_.logTool->logSystemAndHardwareFacts();

    // The CPU brand: the cast chooses its capture source by it.
    QuorviGlobal::setMacCpuChipBrand(cpuBrandFrom(services_.systemFacts->cpuBrandText()));

    // Keep the system from idling to sleep for the whole run.
    if (!services_.power->begin("Quorvi cast screen")) QVLogInfo("no idle-sleep inhibitor on this system");

    // Registered defaults for the permission prompts, before the first cast can ask.
    defaults().registerDefaults({{kRsAskFirstTimeKey, 1}, {kAxAskFirstTimeKey, 1}});

    // The interface language, before the first window or menu shows any text.
    initLang();

    // Connection flags start clear, and the main window exists before the pages go into it.
    QuorviGlobal::setIsConnectByIp(false);
    QuorviGlobal::setIsConnectByPin(false);
    QuorviGlobal::setIsFirstSearchDevice(true);
    window_ = new Window;
    window_->setWindowTitle(BundleInfo::bundleName());
    QuorviGlobal::setOnlyWindow(window_);
    // Remote control asks for its permission through the shared permission window.
    GetPermissionWindowController::installForRemoteControl();

    // The serial queues for history, reachability pings and capture, before their users start.
    QuorviGlobal::createRealmQueue();
    QuorviGlobal::createPingQueue();
    QuorviGlobal::createCaptureQueue();

    // Menus and the status item.
    initMenus();
    initSatausItem();

    // The connect pages.
    pages_ = services_.makeConnectPages();

    // Network-name monitoring: the pages show the network this machine is on.
    setCwwifiClient();

    // The start page is what the user sees first.
    window_->setContentView(pages_->showDeviceView());
    window_->setContentView(pages_->searchDeviceView());
    QuorviGlobal::setSearchView(pages_->searchDeviceView());
    QVLogInfo("<applicationDidFinishLaunching no ssid> change view");

    // The client name receivers show: asked for on the first launch.
    const bool prompted = !defaults().objectForKey(kClientNameKey).isValid();
    if (!prompted) {
        defaults().setString(kClientFirstTimeInstallKey, "notFirstTimeInstall");
    } else {
        services_.deviceNameWindow->presentFirstLaunchPrompt(window_);
    }

    // Only now, with its page and any first-launch prompt in place, the window comes forward.
    // The keyboard stays with the prompt, so the name typed at once lands in its field.
    window_->showAs(prompted ? Showing::Unasked : Showing::AtUsersAsking);

    // Update and language notifications are observed once the window they act on exists.
    addListen();

    // The built-in stream receiver, with no sound format left from an earlier run.
    services_.receiver->clearPreviewSoundFormat();
    services_.receiver->startAirPlayRaopServicePack();

    // A silent update check; its dialog needs the observers above.
    UpdateNotificationReceived();

    // No location tip: Linux gates no location permission.

    // The receivers' camera and microphone channels, last: nothing before depends on them.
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

void AppDelegate::initMenus() {
    mainMenu_ = new MainMenu(window_->menuBar(), this);
    connect(mainMenu_, &MainMenu::quitRequested, this, &AppDelegate::appQuit);
    mainMenu_->initMenus();
}

void AppDelegate::initSatausItem() {
    window_->setWindowTitle(BundleInfo::bundleName());
    statusMenu_ = new QMenu;
    statusMenu_->setObjectName("statusMenu");
    QAction* header = statusMenu_->addAction(QString("%1:v%2").arg(BundleInfo::bundleName(), BundleInfo::shortVersion()));
    header->setEnabled(false);
    showItem_ = statusMenu_->addAction(QVLocalized("Show"), this, &AppDelegate::showMainWindow);
    quitItem_ = statusMenu_->addAction(QVLocalized("Quit"), this, &AppDelegate::appQuit);
    quitItem_->setShortcut(QKeySequence("Ctrl+Q"));
    QuorviGlobal::initStatusItem(statusMenu_);
    CastStatusItem::install();
}

void AppDelegate::resetUIText() {
    if (mainMenu_) mainMenu_->resetUIText();
    if (showItem_) showItem_->setText(QVLocalized("Show"));
    if (quitItem_) quitItem_->setText(QVLocalized("Quit"));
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
    // The gear menus' changes, so the main menu shows the same marks.
    nc.addObserver(this, kCastRequestSetChangeNotification, [this](const Notification&) { mainMenu_->castRequestSetChange(); });
    nc.addObserver(this, kMaintainAspectRatioSetChangeNotification,
                   [this](const Notification&) { mainMenu_->maintainAspectRatioSetChange(); });
    nc.addObserver(this, kTouchBackSetChangeNotification, [this](const Notification&) { mainMenu_->touchBackSetChange(); });
    nc.addObserver(this, kAppPopUpdateDialogNotification,
                   [this](const Notification& n) { popUpdateDialog(n.object.toString()); });
    nc.addObserver(this, kAppQuorviStartUpdateNotification, [this](const Notification&) { StartUpdate(); });
    nc.addObserver(this, kTerminateSelfForUpdate, [this](const Notification&) { terminateSelf(); });
    nc.addObserver(this, kLanguageChangedNoti, [this](const Notification&) { resetUIText(); });
}

void AppDelegate::showMainWindow() {
    // The status menu's Show, or a second start: the user asks from outside this application's
    // windows, so the window takes the keyboard from whichever holds it.
    if (window_) window_->showAs(Showing::AtUsersAsking);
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
    services_.audioOutput->removeVirtualOutput();
}

void AppDelegate::terminateSelf() {
    applicationWillTerminate();
    emit terminateRequested();
}

void AppDelegate::UpdateNotificationReceived() {
    if (!updateController_) updateController_ = services_.makeUpdater();
    updateController_->getSoftwareUpdate(kUpdateCheckFromStartUp);
}

void AppDelegate::popUpdateDialog(const QString& releaseNotes) {
    if (UpdateController::launchOfferQuiet()) return;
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
