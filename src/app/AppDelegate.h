#pragma once

#include "app/AppServices.h"
#include "cast/RemoteController.h"  // kAxAskFirstTimeKey, reset with the other first-time keys
#include "platform/Window.h"

#include <QObject>
#include <QPointer>
#include <memory>

class MainMenu;
class QAction;
class QMenu;
class SingleInstance;
class Window;

// Preference keys of start-up.
inline constexpr const char* kFirstTimeInstallPkgKey = "QuorviFirstTimeInstallPkg";
inline constexpr const char* kRsAskFirstTimeKey = "rsAskFirstTime";
inline constexpr const char* kClientFirstTimeInstallKey = "QuorviClientFirstTimeInstall";
inline constexpr const char* kClientNameKey = "QuorviMacClientName";

// Runs the start-up in its fixed order, keeps the objects that live for the whole run, and
// answers reopen, quit and termination.
class AppDelegate : public QObject {
    Q_OBJECT
public:
    // singleInstance may be null (no single-instance check, for tests of the later steps).
    AppDelegate(AppServices services, SingleInstance* singleInstance, QObject* parent = nullptr);
    ~AppDelegate() override;

    // Launch part A. False when this launch must end at once (another instance runs).
    bool applicationWillFinishLaunching();
    // Launch part B.
    void applicationDidFinishLaunching();

    void showMainWindow();
    // The status menu's Quit: restores the output device when casting, then terminates.
    void appQuit();
    // Every termination: restores the output device when casting, then posts "stopBeforeAppWillExit".
    void applicationWillTerminate();

    void UpdateNotificationReceived();
    // Shows the update dialog with notes unless the user refused one less than 3 days ago.
    void popUpdateDialog(const QString& releaseNotes);
    void StartUpdate();
    void terminateSelf();

    // "/bin/sh -c command" in the home folder, output and errors joined; the output on exit
    // status 0, a null text otherwise.
    static QString runScripWithoutAdmin(const QString& command);
    // The CPU brand of a brand text: "Apple", "Intel" or "unknow".
    static QString cpuBrandFrom(const QString& brandText);

    Window* window() const { return window_; }
    QMenu* statusMenu() const { return statusMenu_; }
    MainMenu* mainMenu() const { return mainMenu_; }
    ConnectPages* connectPages() const { return pages_.get(); }

signals:
    // The application is to end (the event loop quits on it).
    void terminateRequested();

private:
    void initLang();
    void initMenus();
    void initSatausItem();
    void setCwwifiClient();
    void addListen();
    void resetUIText();

    AppServices services_;
    SingleInstance* singleInstance_;
    QPointer<Window> window_;
    MainMenu* mainMenu_ = nullptr;
    QMenu* statusMenu_ = nullptr;
    QAction* showItem_ = nullptr;
    QAction* quitItem_ = nullptr;
    std::unique_ptr<ConnectPages> pages_;
    std::unique_ptr<Updater> updateController_;
    std::unique_ptr<UpdateDialog> updateDialog_;
    std::unique_ptr<CameraManager> byomManager_;
    bool terminated_ = false;
};
