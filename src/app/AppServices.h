#pragma once

// The objects start-up talks to. Each is an interface so tests can record the launch;
// AppServices::production() gives the running application's (ProductionServices.cpp).

#include "platform/Error.h"
#include "preview/BuiltInReceiver.h"
#include "session/ConnectedPage.h"
#include "update/Updater.h"

#include <QString>
#include <functional>
#include <memory>

class QWidget;
class Window;

// The history database (connection history store).
class HistoryDatabase {
public:
    virtual ~HistoryDatabase() = default;
    // Opens the database at the given schema version, migrating older stores.
    virtual void migrationConfigWithNewVersion(int version) = 0;
};

// File logging and the start-up banner.
class LogTool {
public:
    virtual ~LogTool() = default;
    virtual void initLogTool() = 0;
    // The system facts, then the hardware facts, at info level.
    virtual void logSystemAndHardwareFacts() = 0;
};

// Facts about this machine.
class SystemFacts {
public:
    virtual ~SystemFacts() = default;
    // The processor's brand text, the empty text when it cannot be read.
    virtual QString cpuBrandText() = 0;
};

// The system's per-application privacy grants.
class PrivacyGrants {
public:
    virtual ~PrivacyGrants() = default;
    // Resets every grant of the application; returns what the reset printed (empty: nothing done).
    virtual QString resetAll(const QString& bundleIdentifier) = 0;
};

// Keeps the system from idling to sleep while the application runs.
class PowerActivity {
public:
    virtual ~PowerActivity() = default;
    // False when the system offers no such activity.
    virtual bool begin(const QString& reason) = 0;
};

// Watches the name of the network the machine is on.
class NetworkNameMonitor {
public:
    virtual ~NetworkNameMonitor() = default;
    virtual OptionalError startMonitoring(std::function<void()> onNameChange) = 0;
};

// The default audio output device.
class AudioOutput {
public:
    virtual ~AudioOutput() = default;
    // Gives the sound back to deviceId, the output of the cast's start (to the default a sound
    // server that restarted during the cast came back with, when deviceId is gone).
    virtual bool SetDefaultOutputDevice(const QString& deviceId) = 0;
    // The application ends, its cast stopped: the virtual output device it set up goes with it.
    virtual void removeVirtualOutput() = 0;
};

// The receiver camera and microphone manager (made once, at the end of start-up).
class CameraManager {
public:
    virtual ~CameraManager() = default;
};

// The connect pages: the device-list page and the start page it shows first.
// Their views are handed to the main window, which owns them from then on.
class ConnectPages {
public:
    virtual ~ConnectPages() = default;
    virtual QWidget* showDeviceView() = 0;
    virtual QWidget* searchDeviceView() = 0;
    // Wi-Fi network-name changes go to the device-list page.
    virtual void networkNameDidChange() = 0;
};

// The device-name window, opened at the first launch when no client name is stored.
class DeviceNameWindow {
public:
    virtual ~DeviceNameWindow() = default;
    // Centred over window, above it, confirm button identified "firstNoDeviceName", field focused.
    virtual void presentFirstLaunchPrompt(Window* window) = 0;
};

struct AppServices {
    std::unique_ptr<HistoryDatabase> history;
    std::unique_ptr<LogTool> logTool;
    std::unique_ptr<SystemFacts> systemFacts;
    std::unique_ptr<PrivacyGrants> privacy;
    std::unique_ptr<PowerActivity> power;
    std::unique_ptr<NetworkNameMonitor> networkMonitor;
    std::unique_ptr<AudioOutput> audioOutput;
    std::unique_ptr<BuiltInReceiver> receiver;
    std::function<std::unique_ptr<Updater>()> makeUpdater;
    std::function<std::unique_ptr<CameraManager>()> makeCameraManager;
    std::function<std::unique_ptr<ConnectPages>()> makeConnectPages;
    std::unique_ptr<DeviceNameWindow> deviceNameWindow;
    std::function<std::unique_ptr<UpdateDialog>()> makeUpdateDialog;
    // A new connected page for every confirmed connection.
    std::function<std::unique_ptr<ConnectedPage>()> makeConnectedPage;

    // The services of the running application.
    static AppServices production();
};
