// The services of the running application: each interface of AppServices bound to the system
// (or to what Linux offers in its place) and to the application's own windows and pages.

#include "app/AppServices.h"
#include "app/SearchDeviceViewController.h"
#include "app/ShowDeviceViewController.h"
#include "byom/AirPlayReceiverService.h"
#include "byom/BYOMManager.h"
#include "cast/AudioOutputSwitching.h"
#include "cast/AudioStream.h"
#include "cast/VirtualOutputLifetime.h"
#include "core/HistoryStore.h"
#include "core/QVDeviceCommand.h"
#include "platform/Log.h"
#include "platform/NetworkInfo.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Window.h"
#include "session/ConnectSucceedViewController.h"
#include "session/ModifyDeviceNameWindowController.h"
#include "support/FileLogger.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/PageSettingsMenu.h"
#include "update/AboutWindowController.h"
#include "update/UpdateController.h"
#include "update/UpdateDetailDialog.h"


namespace {

class SqliteHistoryDatabase final : public HistoryDatabase {
public:
    void migrationConfigWithNewVersion(int version) override {
        if (auto error = HistoryStore::defaultStore().migrationConfigWithNewVersion(version))
            QVLogError("history store not ready: {}", error->message);
    }
};

class RollingFileLogTool final : public LogTool {
public:
    void initLogTool() override { FileLogger::initLogTool(); }
    void logSystemAndHardwareFacts() override { FileLogger::logSystemAndHardwareFacts(FileLogger::readHostFacts()); }
};

class ProcCpuInfo final : public SystemFacts {
public:
    QString cpuBrandText() override { return SystemInfo::cpuBrandText(); }
};

// Linux has no per-application privacy grants to reset, so the reset reports that it did nothing.
class NoPrivacyGrants final : public PrivacyGrants {
public:
    QString resetAll(const QString&) override { return QString(); }
};

class LogindPowerActivity final : public PowerActivity {
public:
    bool begin(const QString& reason) override { return inhibitor_.begin("Quorvi", reason); }

private:
    IdleSleepInhibitor inhibitor_;
};

// NetworkManager's change signals (and the kernel's link and address events) drive it.
class SystemNetworkMonitor final : public NetworkNameMonitor {
public:
    OptionalError startMonitoring(std::function<void()> onNameChange) override {
        return watcher_.start(std::move(onNameChange));
    }

private:
    NetworkNameWatcher watcher_;
};

// The default sink of the PulseAudio server, and the virtual output device "DoraZivuv" that
// carries the sound to a cast. The device is set up once the event loop runs, so a second
// instance, which ends before that, never touches the sound setup of the first; it is removed
// when the application ends.
class PulseAudioOutput final : public AudioOutput {
public:
    PulseAudioOutput() : device_(kDoraZivuvPcmPort) {
        // A cast takes its sound from this device's forwarder alone.
        AudioStream::setVirtualDeviceSourcePort(device_.device().sourcePort());
        QMetaObject::invokeMethod(&context_, [this] { device_.begin(); }, Qt::QueuedConnection);
    }
    ~PulseAudioOutput() override { AudioStream::setVirtualDeviceSourcePort(0); }
    bool SetDefaultOutputDevice(const QString& deviceId) override { return ::RestoreDefaultOutputDevice(deviceId) == 0; }
    void removeVirtualOutput() override { device_.end(); }

private:
    QObject context_;
    VirtualOutputLifetime device_;
};

// The process-wide camera manager: made here, at the end of launch, and kept for the process.
class ByomCameraManager final : public CameraManager {
public:
    ByomCameraManager() { BYOMManager::getInstance(); }
};

// The start page and the device-list page, which runs discovery for both.
class ReceiverConnectPages final : public ConnectPages {
public:
    explicit ReceiverConnectPages(std::function<std::unique_ptr<ConnectedPage>()> makeConnectedPage)
        : discovery_(QVDeviceCommand::sharedQVDeviceCommand()),
          search_(new SearchDeviceViewController),
          showDevice_(new ShowDeviceViewController(search_, discovery_, connectOptions(std::move(makeConnectedPage)))) {}
    QWidget* showDeviceView() override { return showDevice_; }
    QWidget* searchDeviceView() override { return search_; }
    void networkNameDidChange() override {
        if (showDevice_) showDevice_->ssidDidChangeForWiFiInterfaceWithName(NetworkInfo::current().networkName());
    }

private:
    static ConnectFlowOptions connectOptions(std::function<std::unique_ptr<ConnectedPage>()> makeConnectedPage) {
        ConnectFlowOptions options;
        options.makeConnectedPage = std::move(makeConnectedPage);
        return options;
    }

    DeviceCommandDiscovery discovery_;
    QPointer<SearchDeviceViewController> search_;
    QPointer<ShowDeviceViewController> showDevice_;
};

class SharedDeviceNameWindow final : public DeviceNameWindow {
public:
    void presentFirstLaunchPrompt(Window* window) override {
        ModifyDeviceNameWindowController::sharedInteractionTipWindow().presentFirstLaunchPrompt(window);
    }
};

}  // namespace

AppServices AppServices::production() {
    AppServices s;
    s.history = std::make_unique<SqliteHistoryDatabase>();
    s.logTool = std::make_unique<RollingFileLogTool>();
    s.systemFacts = std::make_unique<ProcCpuInfo>();
    s.privacy = std::make_unique<NoPrivacyGrants>();
    s.power = std::make_unique<LogindPowerActivity>();
    s.networkMonitor = std::make_unique<SystemNetworkMonitor>();
    s.audioOutput = std::make_unique<PulseAudioOutput>();
    s.receiver = std::make_unique<AirPlayReceiverService>(ReceiverRoutes::production());
    s.makeUpdater = [] { return std::make_unique<UpdateController>(); };
    s.makeCameraManager = [] { return std::make_unique<ByomCameraManager>(); };
    s.deviceNameWindow = std::make_unique<SharedDeviceNameWindow>();
    s.makeUpdateDialog = [] { return std::make_unique<UpdateDetailDialog>(); };
    s.makeConnectedPage = [] { return std::make_unique<ConnectSucceedPage>(); };
    s.makeConnectPages = [makeConnected = s.makeConnectedPage] {
        return std::make_unique<ReceiverConnectPages>(makeConnected);
    };
    MasterControlWarnWindowController::installAsWarnWindowPresenter();
    MenuSettings::setAboutWindowOpener(&AboutWindowController::openOver);
    MenuSettings::setDeviceNameWindowOpener(
        [](QWidget* over) { ModifyDeviceNameWindowController::sharedInteractionTipWindow().presentForEditing(over); });
    return s;
}
