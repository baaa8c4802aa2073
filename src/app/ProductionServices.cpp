// The services of the running application. Where a later stage has not built the real object
// yet, a stand-in here says so in the log and leaves the rest of the application working.

#include "app/AppServices.h"
#include "core/HistoryStore.h"
#include "platform/NetworkInfo.h"
#include "cast/AudioOutputSwitching.h"
#include "platform/AudioDevices.h"
#include "platform/VirtualAudioDevice.h"
#include "platform/Paths.h"
#include "platform/SystemInfo.h"
#include "platform/Window.h"
#include "session/ConnectSucceedViewController.h"
#include "session/MasterControlWarnWindowController.h"
#include "support/FileLogger.h"
#include "support/Log.h"

#include <QLabel>
#include <QVBoxLayout>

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
// instance, which ends before that, never touches the sound setup of the first.
class PulseAudioOutput final : public AudioOutput {
public:
    PulseAudioOutput() : device_(kDoraZivuvDeviceName, kDoraZivuvPcmPort) {
        QMetaObject::invokeMethod(&context_, [this] { prepare(); }, Qt::QueuedConnection);
    }
    bool SetDefaultOutputDevice(const QString& deviceId) override { return ::SetDefaultOutputDevice(deviceId) == 0; }

private:
    void prepare() {
        if (auto err = device_.install(AudioDevices::current())) {
            QVLogWarn("virtual audio device {} is not available: {}", device_.name(), err->message);
            return;
        }
        if (auto err = device_.startForwarding()) QVLogWarn("audio forwarder did not start: {}", err->message);
        RestoreAudioOutputLeftBehind();
    }

    QObject context_;
    VirtualAudioDevice device_;
};

class PendingReceiver final : public BuiltInReceiver {
public:
    void clearPreviewSoundFormat() override {}
    void startAirPlayRaopServicePack() override { QVLogInfo("the built-in stream receiver is not available in this build"); }
};

class PendingUpdater final : public Updater {
public:
    void getSoftwareUpdate(qint64) override { QVLogInfo("update checks are not available in this build"); }
    void UpdateSoftware() override { QVLogInfo("updates are not available in this build"); }
};

class PendingCameraManager final : public CameraManager {};

// Placeholder pages until the connect pages are built: they show what they are.
class PlaceholderPages final : public ConnectPages {
public:
    PlaceholderPages() : showDevice_(makePage("ShowDeviceViewController")), search_(makePage("SearchDeviceViewController")) {}
    QWidget* showDeviceView() override { return showDevice_; }
    QWidget* searchDeviceView() override { return search_; }
    void networkNameDidChange() override {}

private:
    static QWidget* makePage(const QString& name) {
        auto* page = new QWidget;
        page->setObjectName(name);
        auto* layout = new QVBoxLayout(page);
        auto* label = new QLabel(BundleInfo::bundleName(), page);
        label->setTextFormat(Qt::PlainText);
        label->setAlignment(Qt::AlignCenter);
        layout->addWidget(label);
        return page;
    }
    QWidget* showDevice_;
    QWidget* search_;
};

class PendingDeviceNameWindow final : public DeviceNameWindow {
public:
    void presentFirstLaunchPrompt(Window*) override { QVLogInfo("the device-name window is not available in this build"); }
};

class PendingUpdateDialog final : public UpdateDialog {
public:
    void showReleaseNotes(const QString&) override {}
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
    s.receiver = std::make_unique<PendingReceiver>();
    s.makeUpdater = [] { return std::make_unique<PendingUpdater>(); };
    s.makeCameraManager = [] { return std::make_unique<PendingCameraManager>(); };
    s.makeConnectPages = [] { return std::make_unique<PlaceholderPages>(); };
    s.deviceNameWindow = std::make_unique<PendingDeviceNameWindow>();
    s.makeUpdateDialog = [] { return std::make_unique<PendingUpdateDialog>(); };
    s.makeConnectedPage = [] { return std::make_unique<ConnectSucceedPage>(); };
    MasterControlWarnWindowController::installAsWarnWindowPresenter();
    return s;
}
