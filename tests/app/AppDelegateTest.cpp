/*
 * Drives the application delegate through launch, quit, update offers, a second instance and its
 * menus, with fakes in place of the services it is given. The fakes append a line per call to one
 * shared list, so a test can compare the order of steps across services. Most tests call
 * applicationWillFinishLaunching, go on to applicationDidFinishLaunching only if it returned true,
 * and then act through posted notifications or menu items. Preferences, the notification centre
 * and QuorviGlobal are shared by the whole process, so tests store their starting values before
 * the delegate is launched.
 */
#include "app/AppDelegate.h"

#include "app/MainMenu.h"
#include "ui/FlatButton.h"
#include "ui/PageSettingsMenu.h"

#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "peers/LoopbackUpdateServer.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/SingleInstance.h"
#include "platform/StatusItem.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/OtherTipWindowController.h"
#include "update/QVBasicUpdateDriver.h"
#include "update/UpdateController.h"
#include "update/UpdateDetailDialog.h"
#include "update/UpdatingTipsWindowController.h"

#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPointer>
#include <QSettings>
#include <QSystemTrayIcon>
#include <gtest/gtest.h>

namespace {

using Log = std::shared_ptr<QStringList>;

// This and the fakes below write into a list they share with the fixture, so the text of a line is
// part of what the tests expect: changing it here means changing the expected lists.
struct FakeHistory : HistoryDatabase {
    Log log;
    void migrationConfigWithNewVersion(int v) override { *log << QString("history:%1").arg(v); }
};
struct FakeLogTool : LogTool {
    Log log;
    void initLogTool() override { *log << "initLogTool"; }
    void logSystemAndHardwareFacts() override { *log << "facts"; }
};
struct FakeFacts : SystemFacts {
    Log log;
    QString brand;
    QString cpuBrandText() override {
        *log << "cpu";
        return brand;
    }
};
// The output stands for what the reset printed. The delegate's next steps depend on it, so a test
// chooses it through Fixture::services.
struct FakePrivacy : PrivacyGrants {
    Log log;
    QString output;
    QString resetAll(const QString& id) override {
        *log << "privacyReset:" + id;
        return output;
    }
};
struct FakePower : PowerActivity {
    Log log;
    bool begin(const QString& reason) override {
        *log << "activity:" + reason;
        return true;
    }
};
// Keeps the handler it was given, so that a test can play a change of network by calling onChange
// itself.
struct FakeMonitor : NetworkNameMonitor {
    Log log;
    std::function<void()> onChange;
    OptionalError startMonitoring(std::function<void()> fn) override {
        *log << "wifiMonitor";
        onChange = std::move(fn);
        return std::nullopt;
    }
};
struct FakeAudio : AudioOutput {
    Log log;
    // Kept apart from the log, which tells the order of the restore and the stop notice.
    std::shared_ptr<int> removals = std::make_shared<int>(0);
    bool SetDefaultOutputDevice(const QString& id) override {
        *log << "restoreOutput:" + id;
        return true;
    }
    // Only counted, not logged, so a test that needs the number reads removals.
    void removeVirtualOutput() override { ++*removals; }
};
struct FakeBuiltInReceiver : BuiltInReceiver {
    Log log;
    void clearPreviewSoundFormat() override { *log << "clearPreviewSound"; }
    void startAirPlayRaopServicePack() override { *log << "startReceiver"; }
};
struct FakeUpdater : Updater {
    Log log;
    void getSoftwareUpdate(qint64 t) override { *log << QString("updateCheck:%1").arg(t); }
    void UpdateSoftware() override { *log << "updateSoftware"; }
};
struct FakeCamera : CameraManager {};
// The two labels are plain pointers that this fake never deletes, in keeping with the window
// taking them over.
struct FakePages : ConnectPages {
    Log log;
    // The window takes the views over.
    QLabel* showDevice = new QLabel("ShowDevice");
    QLabel* search = new QLabel("Search");
    QWidget* showDeviceView() override { return showDevice; }
    QWidget* searchDeviceView() override { return search; }
    void networkNameDidChange() override { *log << "networkNameDidChange"; }
};
struct FakeNameWindow : DeviceNameWindow {
    Log log;
    void presentFirstLaunchPrompt(Window*) override { *log << "deviceNamePrompt"; }
};
struct FakeUpdateDialog : UpdateDialog {
    Log log;
    void showReleaseNotes(const QString& notes) override { *log << "updateDialog:" + notes; }
};

// A fake that writes what it is asked into log.
template <typename Fake>
std::unique_ptr<Fake> logging(const Log& log) {
    // Works for any fake with a public log member. The fake is returned by its own type, so a
    // caller can set more fields before it is moved into AppServices as its interface.
    auto fake = std::make_unique<Fake>();
    fake->log = log;
    return fake;
}

// Makes the services for one delegate and keeps a way into them. The bare pointers are null until
// services() has run, point at the fakes of its latest call, and are good only while the delegate
// that owns those fakes lives.
struct Fixture {
    Log log = std::make_shared<QStringList>();
    FakePrivacy* privacy = nullptr;
    FakeFacts* facts = nullptr;
    FakeMonitor* monitor = nullptr;
    // Shared with the audio fake, so the count stays readable without a pointer to the fake
    // itself.
    std::shared_ptr<int> audioRemovals = std::make_shared<int>(0);

    // The defaults describe a plain start: an Intel processor and a privacy reset that printed
    // nothing, which leaves the install marker unwritten.
    AppServices services(const QString& brand = "Intel(R) Core(TM) i7-8700", const QString& privacyOutput = "") {
        AppServices s;
        s.history = logging<FakeHistory>(log);
        s.logTool = logging<FakeLogTool>(log);
        auto f = logging<FakeFacts>(log);
        f->brand = brand;
        facts = f.get();
        s.systemFacts = std::move(f);
        auto p = logging<FakePrivacy>(log);
        p->output = privacyOutput;
        privacy = p.get();
        s.privacy = std::move(p);
        s.power = logging<FakePower>(log);
        auto m = logging<FakeMonitor>(log);
        monitor = m.get();
        s.networkMonitor = std::move(m);
        auto a = logging<FakeAudio>(log);
        a->removals = audioRemovals;
        s.audioOutput = std::move(a);
        s.receiver = logging<FakeBuiltInReceiver>(log);
        // The factories capture the shared list by value rather than the fixture, so they stay
        // valid wherever the delegate keeps them.
        Log l = log;
        // The factories log when they are called, which shows at what point of the launch each
        // object is made.
        s.makeUpdater = [l] {
            *l << "newUpdater";
            return logging<FakeUpdater>(l);
        };
        s.makeCameraManager = [l] {
            *l << "cameraManager";
            return std::make_unique<FakeCamera>();
        };
        s.makeConnectPages = [l] {
            *l << "connectPages";
            return logging<FakePages>(l);
        };
        s.deviceNameWindow = logging<FakeNameWindow>(log);
        // Logs nothing on creation, so the tests see a line only when notes are shown.
        s.makeUpdateDialog = [l] { return logging<FakeUpdateDialog>(l); };
        return s;
    }
};

class AppDelegateTest : public ::testing::Test {
protected:
    // The stop notice goes into the same list as the fakes' calls, so its place relative to the
    // output's restore can be checked.
    void SetUp() override {
        NotificationCenter::defaultCenter().addObserver(this, "stopBeforeAppWillExit",
                                                        [this](const Notification&) { *f.log << "stopBeforeAppWillExit"; });
    }
    // The centre outlives the fixture; left registered, the handler would run on a destroyed
    // object in a later test.
    void TearDown() override {
        NotificationCenter::defaultCenter().removeObserver(this);
    }
    // The real update check and dialog; dialog follows the dialog the delegate makes.
    AppServices servicesWithTheRealUpdater(QPointer<UpdateDetailDialog>& dialog) {
        // Replaces only the updater and its dialog; the other services stay fakes. The factory
        // holds dialog by reference, so the caller's pointer must outlive the delegate. Being a
        // QPointer, it turns null by itself when the dialog is destroyed.
        AppServices services = f.services();
        services.makeUpdater = [] { return std::make_unique<UpdateController>(); };
        services.makeUpdateDialog = [&dialog] {
            auto d = std::make_unique<UpdateDetailDialog>();
            dialog = d.get();
            return d;
        };
        return services;
    }
    TempHome home;
    Fixture f;
};

}  // namespace

TEST_F(AppDelegateTest, LaunchRunsEveryStepInOrder) {
    // The null second argument means that no single-instance check takes part.
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    // The whole list is compared, so a step that is added, dropped or moved in the launch fails
    // here. The privacy reset comes before the database and the log, and the receiver starts only
    // after its preview format was cleared.
    const QStringList expected{
        "privacyReset:" + BundleInfo::bundleIdentifier(),
        "history:1",
        "initLogTool",
        "facts",
        "cpu",
        "activity:Quorvi cast screen",
        "connectPages",
        "wifiMonitor",
        "deviceNamePrompt",
        "clearPreviewSound",
        "startReceiver",
        "newUpdater",
        "updateCheck:0",
        "cameraManager",
    };
    EXPECT_EQ(*f.log, expected);

    EXPECT_EQ(QuorviGlobal::getMacCpuChipBrand(), "Intel");
    EXPECT_TRUE(QuorviGlobal::getIsFirstSearchDevice());
    EXPECT_FALSE(QuorviGlobal::getIsConnectByIp());
    ASSERT_NE(QuorviGlobal::getOnlyWindow(), nullptr);
    EXPECT_EQ(QuorviGlobal::getOnlyWindow(), app.window());
    // The window opens on the search page, not on the device page.
    EXPECT_EQ(app.window()->contentView(), app.connectPages()->searchDeviceView());
    EXPECT_EQ(QuorviGlobal::getSearchView(), app.connectPages()->searchDeviceView());
    EXPECT_EQ(QuorviGlobal::getRealmQueue()->label(), "com.QuorviPub.RealmQueue");
    ASSERT_NE(QuorviGlobal::getCaptureQueue(), nullptr);
    ASSERT_NE(QuorviGlobal::statusItem(), nullptr);

    // Network-name changes reach the device-list page.
    f.log->clear();
    // Calls the handler that the delegate gave to the monitor at launch.
    f.monitor->onChange();
    EXPECT_EQ(*f.log, QStringList{"networkNameDidChange"});
}

TEST_F(AppDelegateTest, FirstLaunchSeedsPreferences) {
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(d.stringForKey(kClientFirstTimeInstallKey), "isFirstTimeInstall");
    EXPECT_EQ(settings::getKeepAspectValue(), 1);
    EXPECT_EQ(settings::getTouchBackValue(), "1");
    EXPECT_EQ(d.stringForKey(kCurrentLanguageKey), "");
    EXPECT_EQ(d.integerForKey(kRsAskFirstTimeKey), 1);  // registered default
    // The privacy reset printed nothing: the install marker stays absent for the next launch.
    EXPECT_FALSE(d.objectForKey(kFirstTimeInstallPkgKey).isValid());
}

TEST_F(AppDelegateTest, PrivacyResetWithOutputWritesTheInstallMarker) {
    // The default for this key is 1, so a 0 is stored first; reading 1 afterwards then shows that
    // the launch changed it.
    UserDefaults::standard().setInteger(kRsAskFirstTimeKey, 0);
    // The reset has output this time, unlike in the test before, and that makes the launch write
    // the marker.
    AppDelegate app(f.services("Intel", "Successfully reset All approval status\n"), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    UserDefaults& d = UserDefaults::standard();
    EXPECT_EQ(d.stringForKey(kFirstTimeInstallPkgKey), "NotFirstTimeInstallPkg");
    EXPECT_EQ(d.integerForKey(kRsAskFirstTimeKey), 1);
    EXPECT_EQ(d.integerForKey(kAxAskFirstTimeKey), 1);

    // The next launch does not reset again.
    Fixture again;
    // Runs on the same preferences with a log of its own, so the missing reset can only come from
    // the marker stored above.
    AppDelegate second(again.services(), nullptr);
    ASSERT_TRUE(second.applicationWillFinishLaunching());
    EXPECT_FALSE(again.log->contains("privacyReset:" + BundleInfo::bundleIdentifier()));
}

TEST_F(AppDelegateTest, LaterLaunchWithClientNameSkipsThePrompt) {
    UserDefaults& d = UserDefaults::standard();
    // Sets up what an earlier launch would have left: a client name, the first-launch text, and a
    // screen ratio of 0 that a first launch would have replaced with 1.
    d.setString(kClientNameKey, "Meeting Room Laptop");
    d.setString(kClientFirstTimeInstallKey, "isFirstTimeInstall");
    d.setInteger(kKeepScreenRatioKey, 0);
    d.setString(kCurrentLanguageKey, "de");
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    // The second launch turns the stored text from "isFirstTimeInstall" into
    // "notFirstTimeInstall".
    EXPECT_EQ(d.stringForKey(kClientFirstTimeInstallKey), "notFirstTimeInstall");
    EXPECT_FALSE(f.log->contains("deviceNamePrompt"));
    EXPECT_EQ(settings::getKeepAspectValue(), 0);  // not a first launch: the user's 0 stays
    EXPECT_EQ(QuorviGlobal::getLanguage(), "de");
    EXPECT_EQ(LanguageManager::sharedManager().getCurrentLanguage(), "de");
}

TEST_F(AppDelegateTest, CpuBrandRule) {
    // Longer texts reduce to the maker's name; other makers, an empty text and a null string all
    // give "unknow". That spelling is the exact value returned, so it cannot be corrected in the
    // test alone.
    const std::pair<QString, QString> cases[] = {
        {"Apple", "Apple"},
        {"Apple M2 Pro", "Apple"},
        {"Intel(R) Core(TM) i7-8700 CPU @ 3.20GHz", "Intel"},
        {"AMD Ryzen 7 5800X 8-Core Processor", "unknow"},
        {"", "unknow"},
        {QString(), "unknow"},
    };
    for (const auto& [text, brand] : cases) EXPECT_EQ(AppDelegate::cpuBrandFrom(text), brand) << text.toStdString();
}

TEST_F(AppDelegateTest, QuitWhileCastingRestoresOutputBeforeTheStopNotice) {
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    bool terminated = false;
    // Listening to the signal lets the test see the request to end without the test process
    // ending.
    QObject::connect(&app, &AppDelegate::terminateRequested, [&] { terminated = true; });
    // The device to go back to has to be known and casting has to be on before the quit; the id
    // appears again in the restore line below.
    QuorviGlobal::setDefaultAudioId("alsa_output.pci-0000_00_1f.3.analog-stereo");
    QuorviGlobal::setIsCasting(true);
    // Drops the launch lines, so that the first entry afterwards is the first thing quitting did.
    f.log->clear();
    app.appQuit();
    EXPECT_TRUE(terminated);
    // Stops the test here if lines are missing, because front and back need a list that is not
    // empty.
    ASSERT_GE(f.log->size(), 2);
    EXPECT_EQ(f.log->front(), "restoreOutput:alsa_output.pci-0000_00_1f.3.analog-stereo");
    EXPECT_EQ(f.log->back(), "stopBeforeAppWillExit");
    EXPECT_EQ(f.log->count("stopBeforeAppWillExit"), 1);
    app.applicationWillTerminate();  // the event loop's own end: already done once
    EXPECT_EQ(f.log->count("stopBeforeAppWillExit"), 1);
}

TEST_F(AppDelegateTest, QuitWhenNotCastingLeavesTheOutputAlone) {
    AppDelegate app(f.services(), nullptr);
    // Terminates a delegate that was never launched: the stop notice still goes out, and nothing
    // else is logged.
    app.applicationWillTerminate();
    EXPECT_EQ(*f.log, QStringList{"stopBeforeAppWillExit"});
}

TEST_F(AppDelegateTest, QuitRemovesTheVirtualOutputOnceTheCastHasStopped) {
    // Unlike the restore, the removal does not depend on casting, so both states expect the same
    // single removal.
    for (const bool casting : {true, false}) {
        *f.audioRemovals = 0;
        AppDelegate app(f.services(), nullptr);
        ASSERT_TRUE(app.applicationWillFinishLaunching());
        app.applicationDidFinishLaunching();
        QuorviGlobal::setIsCasting(casting);
        // Starts at -1 so that a notice that never came is not mistaken for one that came before
        // the removal, which reads 0.
        int removalsAtStopNotice = -1;
        // Registered under the delegate's address, apart from the fixture's own observer of the
        // same notice.
        NotificationCenter::defaultCenter().addObserver(&app, "stopBeforeAppWillExit",
                                                        [&](const Notification&) { removalsAtStopNotice = *f.audioRemovals; });
        app.appQuit();
        EXPECT_EQ(removalsAtStopNotice, 0) << "casting " << casting << ": removed before the cast stopped";
        EXPECT_EQ(*f.audioRemovals, 1) << "casting " << casting;
        app.applicationWillTerminate();  // the event loop's own end afterwards
        EXPECT_EQ(*f.audioRemovals, 1) << "casting " << casting;
    }
}

TEST_F(AppDelegateTest, UpdateDialogStaysQuietForThreeDaysAfterARefusal) {
    FakeClock clock;
    // Installed before the delegate is made, so that the delegate's idea of now and the times
    // stored below come from one clock.
    clock.install();
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    // The preference holds seconds since the epoch as a double, while the clock gives
    // milliseconds.
    const double now = double(clock.epochMs()) / 1000.0;
    // Two days are 172800 s, less than the 259200 s of silence, so the offer is swallowed. The
    // four days stored further down are 345600 s, and the same offer is shown.
    UserDefaults::standard().setDouble(kReqUpdateTimeRemainKey, now - 2 * 86400);
    f.log->clear();
    NotificationCenter::defaultCenter().post("app_popUpdateDialog", QString("Fixes"));
    EXPECT_TRUE(f.log->isEmpty());
    UserDefaults::standard().setDouble(kReqUpdateTimeRemainKey, now - 4 * 86400);
    NotificationCenter::defaultCenter().post("app_popUpdateDialog", QString("Fixes"));
    EXPECT_EQ(*f.log, QStringList{"updateDialog:Fixes"});

    f.log->clear();
    // Starting the update does not depend on the dialog: the notice goes straight to the updater
    // made at launch.
    NotificationCenter::defaultCenter().post("app_QuorviStartUpdate");
    EXPECT_EQ(*f.log, QStringList{"updateSoftware"});
}

// Start-up's update road through the real poster and observers: the launch's update check
// offers an update, the delegate shows the real dialog, and the dialog's Update-now button makes the
// delegate install the package that the check offered.
TEST_F(AppDelegateTest, StartUpsUpdateOfferReachesTheDialogAndItsInstall) {
    LoopbackUpdateServer server;
    ASSERT_TRUE(server.start()) << "the loopback update server could not be made";
    server.offer("https://downloads.example.test/Quorvi-2.5.sqfs", "Faster casting");

    // Declared outside the block below, because the dialog factory writes to it for as long as the
    // delegate lives.
    QPointer<UpdateDetailDialog> dialog;
    AppServices services = servicesWithTheRealUpdater(dialog);
    {
        AppDelegate app(std::move(services), nullptr);
        ASSERT_TRUE(app.applicationWillFinishLaunching());
        app.applicationDidFinishLaunching();  // sends start-up's silent check
        ASSERT_TRUE(waitUntil([&] { return dialog && dialog->isVisible(); }, 60000));
        // One launch asks the server once.
        EXPECT_EQ(server.https().requests().size(), 1);
        EXPECT_EQ(dialog->fromType, kUpdateCheckFromStartUp);
        EXPECT_EQ(dialog->updateDetails->toPlainText(), "Faster casting");
        // Showing the offer must not install anything; the one run expected below comes from the
        // click.
        EXPECT_TRUE(server.installRuns().isEmpty());

        // The pointer enters the button before the click, as it would with a real mouse.
        WidgetEvents::enter(dialog->updateBtn, {5, 5});
        WidgetEvents::click(dialog->updateBtn);
        EXPECT_FALSE(dialog->isVisible());
        EXPECT_EQ(server.installRuns(), QStringList{"https://downloads.example.test/Quorvi-2.5.sqfs"});
    }
    // This window is shared by the whole process, so it is closed here rather than left open for
    // later tests.
    UpdatingTipsWindowController::sharedUpdatingTipsWindow().close();
}

// Start-up's road with no key to check packages: the launch's check offers no dialog and installs
// nothing; it says that updates are turned off.
TEST_F(AppDelegateTest, StartUpsCheckWithoutASigningKeyOffersNothing) {
    LoopbackUpdateServer server;
    ASSERT_TRUE(server.start()) << "the loopback update server could not be made";
    server.offer("https://downloads.example.test/Quorvi-2.5.sqfs", "Faster casting");
    // The one difference in set-up from the test before: the same offer is there, but no public
    // key is stored.
    UserDefaults::standard().removeObject(kUpdatePublicKeyKey);

    QPointer<UpdateDetailDialog> dialog;
    AppServices services = servicesWithTheRealUpdater(dialog);
    // The tip window is shared and not owned by the delegate, so the test closes it at the end.
    auto& tip = OtherTipWindowController::sharedOtherTipWindow();
    {
        AppDelegate app(std::move(services), nullptr);
        ASSERT_TRUE(app.applicationWillFinishLaunching());
        app.applicationDidFinishLaunching();
        ASSERT_TRUE(waitUntil([&] { return tip.isVisible(); }, 60000)) << "the check's outcome never showed";
        EXPECT_EQ(tip.otherTipWindow_textLabel->text(), QVLocalized("UpdateFail_NoKey"));
        // The missing key does not keep the check from asking the server; it decides what is done
        // with the answer.
        EXPECT_EQ(server.https().requests().size(), 1);
        // Either outcome is fine: a dialog that was never made, or one that was made and not
        // shown.
        EXPECT_TRUE(dialog.isNull() || !dialog->isVisible());
        EXPECT_TRUE(server.installRuns().isEmpty());
    }
    tip.close();
}

TEST_F(AppDelegateTest, SecondInstanceHandsOverAndTouchesNothing) {
    // Both instances use the same identifier and runtime directory, which is how the second finds
    // the first. Declared before the delegate that gets its address, so it is destroyed after it.
    SingleInstance first(BundleInfo::bundleIdentifier(), Paths::runtimeDir());
    AppDelegate running(f.services(), &first);
    ASSERT_TRUE(running.applicationWillFinishLaunching());
    running.applicationDidFinishLaunching();
    // Hidden first, so that the window being visible at the end proves the second start reached
    // this instance.
    running.window()->hide();
    // Read from the file through a separate QSettings object. Only the names of the keys are
    // compared, so this notices added or removed preferences, not changed values.
    const QStringList prefsBefore = QSettings(UserDefaults::standard().filePath(), QSettings::IniFormat).allKeys();

    // A separate fixture gives the second delegate its own log, which has to stay empty.
    Fixture g;
    SingleInstance second(BundleInfo::bundleIdentifier(), Paths::runtimeDir());
    AppDelegate another(g.services(), &second);
    // False tells the caller not to go on, so applicationDidFinishLaunching is not called for this
    // delegate.
    EXPECT_FALSE(another.applicationWillFinishLaunching());
    EXPECT_TRUE(g.log->isEmpty());  // no reset, no database, nothing
    EXPECT_EQ(QSettings(UserDefaults::standard().filePath(), QSettings::IniFormat).allKeys(), prefsBefore);

    // The first instance comes to the front.
    ASSERT_TRUE(waitUntil([&] { return running.window()->isVisible(); }));
}

TEST_F(AppDelegateTest, LanguageChangeRetitlesQuitAndTheStatusMenu) {
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    // Found by object name, because its text changes with the language.
    QAction* quit = app.window()->findChild<QAction*>("quit");
    ASSERT_NE(quit, nullptr);
    ASSERT_NE(app.statusMenu(), nullptr);
    const auto statusTitles = [&] {
        QStringList titles;
        // Leaves out the first entry, the name and version, which is checked on its own at the
        // end.
        for (QAction* a : app.statusMenu()->actions().mid(1)) titles << a->text();
        return titles;
    };
    LanguageManager::sharedManager().setLanguage("de");
    EXPECT_EQ(quit->text(), BundleInfo::bundleName() + " beenden");
    EXPECT_EQ(statusTitles(), (QStringList{"Anzeigen", "Beenden"}));
    LanguageManager::sharedManager().setLanguage("ja");
    EXPECT_EQ(quit->text(), BundleInfo::bundleName() + QString::fromUtf8(" を終了"));
    EXPECT_EQ(statusTitles(), (QStringList{QVLocalized("Show"), QVLocalized("Quit")}));
    // The comparison above would also hold if a missing translation fell back to the English word;
    // this line rules that out.
    EXPECT_NE(statusTitles().first(), "Show");
    // Going back to English checks the way back and also leaves the shared language manager on
    // English.
    LanguageManager::sharedManager().setLanguage("en");
    EXPECT_EQ(quit->text(), "Quit " + BundleInfo::bundleName());
    EXPECT_EQ(statusTitles(), (QStringList{"Show", "Quit"}));
    EXPECT_EQ(app.statusMenu()->actions().first()->text(), BundleInfo::bundleName() + ":v" + BundleInfo::shortVersion());
    // The first entry is only a heading, so it cannot be chosen.
    EXPECT_FALSE(app.statusMenu()->actions().first()->isEnabled());
}

TEST_F(AppDelegateTest, StartUpSetsTheMainMenuFromTheStoredSettings) {
    // Stored before the launch, because the test is about the marks the menu gets while starting.
    // "false" for automatic acceptance means that the entry asking for approval is marked.
    UserDefaults::standard().setString(kClientAutoAcceptKey, "false");
    settings::setTouchBackValue("0");
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    MainMenu* menu = app.mainMenu();
    ASSERT_NE(menu, nullptr);
    EXPECT_TRUE(menu->castRequest_subMenuNeedAuth->isChecked());
    EXPECT_FALSE(menu->castRequest_subMenuAutoAccept->isChecked());
    EXPECT_FALSE(QuorviGlobal::getIsCastAutoAccept());
    // The mark is the reverse of the stored number: 1 leaves the item unmarked and 0 marks it.
    EXPECT_FALSE(menu->maintainAspectRatioItem->isChecked());  // first launch stores 1
    EXPECT_FALSE(menu->touchBack->isChecked());
    EXPECT_EQ(app.window()->menuBar()->actions().size(), 2);  // the application's menu and Help
}

TEST_F(AppDelegateTest, GearMenuChangesReachTheMainMenu) {
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    MainMenu* menu = app.mainMenu();
    ASSERT_TRUE(menu->castRequest_subMenuAutoAccept->isChecked());  // none stored: "true"
    ASSERT_FALSE(menu->maintainAspectRatioItem->isChecked());
    ASSERT_TRUE(menu->touchBack->isChecked());

    // Stands in for the page that the gear menu belongs to; declared first, so it outlives the
    // menu.
    QWidget page;
    PageSettingsMenu gear(&page, "showViewSetButton");
    // The actions are called directly, without opening the gear menu. The main menu is not touched
    // here, so its marks can change only by way of the announced setting.
    gear.castRequest_needAuthMenuItemAction();
    EXPECT_TRUE(menu->castRequest_subMenuNeedAuth->isChecked());
    EXPECT_FALSE(menu->castRequest_subMenuAutoAccept->isChecked());
    EXPECT_FALSE(QuorviGlobal::getIsCastAutoAccept());
    // Turns the stored 1 into 0, which marks the item.
    gear.maintainAspectRatioAction();
    EXPECT_TRUE(menu->maintainAspectRatioItem->isChecked());
    gear.touchBackAction();
    EXPECT_FALSE(menu->touchBack->isChecked());

    // An unknown stored text announced by someone else leaves the marks and the flag alone.
    UserDefaults::standard().setString(kClientAutoAcceptKey, "sometimes");
    // Posted by hand, as the preference was written directly and nobody announced it.
    NotificationCenter::defaultCenter().post(kCastRequestSetChangeNotification);
    EXPECT_TRUE(menu->castRequest_subMenuNeedAuth->isChecked());
    EXPECT_FALSE(QuorviGlobal::getIsCastAutoAccept());

    // The main menu's own toggle, then the gear menu's again: the marks stay with the setting.
    menu->maintainAspectRatioItem->trigger();
    EXPECT_FALSE(menu->maintainAspectRatioItem->isChecked());
    // Unmarking the item stores 1 again.
    EXPECT_EQ(settings::getKeepAspectValue(), 1);
    // The gear menu has to start from the stored 1, not from what it last set itself: it goes to 0
    // and the mark returns. Working from its own old state would leave the item unmarked.
    gear.maintainAspectRatioAction();
    EXPECT_TRUE(menu->maintainAspectRatioItem->isChecked());
}

TEST_F(AppDelegateTest, StatusItemOpensItsMenuOnAClick) {
    AppDelegate app(f.services(), nullptr);
    ASSERT_TRUE(app.applicationWillFinishLaunching());
    app.applicationDidFinishLaunching();
    StatusItem* item = QuorviGlobal::statusItem();
    ASSERT_NE(item, nullptr);
    // Both accessors must give the same menu object, so that titles changed through one show in
    // the other.
    EXPECT_EQ(item->menu(), app.statusMenu());
    const QStringList titles{BundleInfo::bundleName() + ":v" + BundleInfo::shortVersion(), "Show", "Quit"};
    QStringList shown;
    for (QAction* a : app.statusMenu()->actions()) shown << a->text();
    EXPECT_EQ(shown, titles);

    auto* tray = item->findChild<QSystemTrayIcon*>();
    ASSERT_NE(tray, nullptr);
    // Sends the tray icon's own signal, so the test needs no real click on a system tray.
    emit tray->activated(QSystemTrayIcon::Trigger);
    ASSERT_TRUE(waitUntil([&] { return app.statusMenu()->isVisible(); }));
    // An empty path would mean that no picture of the open menu was saved.
    const QString path = WidgetEvents::savePicture(app.statusMenu(), "menu_status");
    EXPECT_FALSE(path.isEmpty());
    app.statusMenu()->close();

    // Show brings the hidden window back.
    app.window()->hide();
    // Entry 1 is Show; entry 0 is the heading and entry 2 is Quit.
    app.statusMenu()->actions()[1]->trigger();
    EXPECT_TRUE(app.window()->isVisible());
}

// The remind-later rule with the real dialog: Cancel on start-up's dialog keeps it quiet for
// 259200 s, also across a restart.
TEST_F(AppDelegateTest, RemindLaterTableOnTheFakeClock) {
    FakeClock clock;
    clock.install();
    // Declared before the delegate, whose dialog factory writes to it. A restart destroys the
    // delegate, so the pointer has to be one that can turn null.
    QPointer<UpdateDetailDialog> dialog;
    // Makes a new set for each start, since a delegate takes its services over. The updater stays
    // a fake, so the offers come only from the posts in the loop.
    auto services = [&] {
        AppServices s = f.services();
        s.makeUpdateDialog = [&dialog] {
            auto d = std::make_unique<UpdateDetailDialog>();
            dialog = d.get();
            return d;
        };
        return s;
    };
    // One row: move the clock, restart if asked, post an offer, compare whether the dialog shows,
    // and refuse it if asked. Time adds up over the rows.
    struct Step {
        qint64 advanceSeconds;
        bool restart;
        bool shown;
        bool cancel;
    };
    // The silence runs from the latest refusal: 1 + 259198 = 259199 s is still quiet and one more
    // second reaches 259200. After the second refusal 86400 + 172799 = 259199 s is quiet again,
    // which shows that the restart did not begin a new count.
    const Step steps[] = {
        {0, false, true, true},           // nothing stored yet: the first offer is shown; refused
        {1, false, false, false},         // a second later
        {259198, false, false, false},    // one second short of three days
        {1, false, true, true},           // three days: shown again, and refused again
        {86400, true, false, false},      // a restart one day later stays quiet
        {172799, false, false, false},
        {1, false, true, false},          // three days after the second refusal
    };
    auto app = std::make_unique<AppDelegate>(services(), nullptr);
    ASSERT_TRUE(app->applicationWillFinishLaunching());
    app->applicationDidFinishLaunching();
    int i = 0;
    for (const Step& s : steps) {
        SCOPED_TRACE(i++);
        // The rows are in seconds, the clock in milliseconds.
        clock.advance(s.advanceSeconds * 1000);
        if (s.restart) {
            // The old delegate goes before the new one is made; with both alive, each could answer
            // the same offer.
            app.reset();
            app = std::make_unique<AppDelegate>(services(), nullptr);
            ASSERT_TRUE(app->applicationWillFinishLaunching());
            app->applicationDidFinishLaunching();
        }
        // A dialog still open from an earlier row would pass for a new one. The pointer is null
        // before a dialog has been made.
        if (dialog) dialog->hide();
        NotificationCenter::defaultCenter().post("app_popUpdateDialog", QString("Fixes"));
        // Tests the pointer first: after the restart a quiet row may have no dialog at all, which
        // counts as not shown.
        EXPECT_EQ(dialog && dialog->isVisible(), s.shown);
        // The checks below use the dialog, which may not exist in a quiet row.
        if (!s.shown) continue;
        EXPECT_EQ(dialog->fromType, kUpdateCheckFromStartUp);
        EXPECT_EQ(dialog->updateDetails->toPlainText(), "Fixes");
        if (s.cancel) {
            WidgetEvents::enter(dialog->cancelBtn, {5, 5});
            WidgetEvents::click(dialog->cancelBtn);
            EXPECT_FALSE(dialog->isVisible());
            // Cancel stores the fake clock's present time in seconds, and the rows that follow are
            // measured from it. The last row does not cancel, so it leaves the stored time as it
            // was.
            EXPECT_DOUBLE_EQ(UserDefaults::standard().doubleForKey(kReqUpdateTimeRemainKey), double(clock.epochMs()) / 1000.0);
        }
    }
}
