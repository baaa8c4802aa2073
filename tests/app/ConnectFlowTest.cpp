// The connect engine end to end: its entries, the control channel to a fake receiver on
// loopback, the password step, the confirmation and the return, with time on the test clock.

#include "app/ConnectFlow.h"

#include "EnglishTexts.h"
#include "app/ConnectWindowsPresenter.h"
#include "app/EnterPinWindowController.h"
#include "app/PinOrIpFailWindowController.h"
#include "app/PinOrIpTimeoutWindowController.h"
#include "core/DataManage.h"
#include "core/DevicesManager.h"
#include "core/PasswordProtector.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeReceiver.h"
#include "platform/NotificationCenter.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"
#include "ui/ProgressIndicator.h"

#include <QCoreApplication>
#include <QJsonObject>
#include <QLabel>
#include <gtest/gtest.h>

namespace {

// What the page would show, in order, as short texts.
class RecordingPresenter final : public ConnectFlowPresenter {
public:
    // The recorder stands for the whole page: field is the input box the flow reads and writes,
    // shown is the ordered trace the tests compare, and the other members hold the arguments of
    // the latest call. A test types by setting field directly, which leaves no entry in shown,
    // while text set by the flow does leave one.
    QString ipOrPinText() const override { return field; }
    void setIpOrPinText(const QString& text) override {
        field = text;
        shown << "field:" + text;
    }
    void clearIpTextField() override {
        field.clear();
        shown << "clearField";
    }
    void showInputEmptyTip() override { shown << "emptyTip"; }
    void hideInputEmptyTip() override {}
    bool isPageShown() const override { return pageShown; }
    // Both halves of the connecting window meet in the connecting flag, but opening it is the half
    // that leaves a trace in shown. A test that compares shown exactly therefore needs no entry
    // for the closing and checks connecting instead.
    void showConnectTipWindow(const QString& tip, const QString& title, const QString& id, WindowPlacement p) override {
        connecting = true;
        shown << "connecting:" + id;
        tipText = tip;
        buttonTitle = title;
        placement = p;
    }
    void closeConnectTipWindow() override { connecting = false; }
    void showFailWindow(const QString& id, WindowPlacement p, bool hideTitle) override {
        // The failure window counts its own showing, as the real one does.
        PasswordProtector::sharedProtector().recordFailedAttempt();
        // The suffix keeps the two forms of the window apart: a refused password gives
        // "fail:pinCheckFail:untitled", a failed connection plain "fail:ipOrPinConnect". Lists are
        // searched for whole entries, so a test must spell the suffix out.
        shown << "fail:" + id + (hideTitle ? ":untitled" : "");
        placement = p;
    }
    void showTimeoutNotice(WindowPlacement) override { shown << "notice"; }
    void runWarnWindow(const QString& text, const QString&, const QString& id, WindowPlacement p) override {
        shown << "warn:" + id;
        warnText = text;
        placement = p;
    }
    // The lock warning takes the same "warn:" form as the other warnings, with a fixed id because
    // the flow passes none. It does not touch warnText, which keeps the text of an earlier
    // warning.
    void runLockWarning(WindowPlacement p) override {
        shown << "warn:pwd_forbidEnter";
        placement = p;
    }
    // The callback is kept, not called: the test plays the user by calling onPassword later. It
    // stays set after a call, so a second password can be sent through the same callback after a
    // refusal.
    void showPasswordWindow(const QString& prompt, WindowPlacement, std::function<void(const QString&)> cb) override {
        shown << "password";
        passwordPrompt = prompt;
        onPassword = std::move(cb);
    }
    void preparePasswordWindow(const QString& prompt, std::function<void(const QString&)> cb) override {
        // This entry differs from "password" so that a test can tell a window that was shown from
        // one made ready for a later re-enter. QStringList::contains compares whole entries, so
        // looking for "password" does not match this one.
        shown << "password:prepared";
        passwordPrompt = prompt;
        onPassword = std::move(cb);
    }

    QString field;
    bool pageShown = true;
    bool connecting = false;
    QStringList shown;
    QString tipText, buttonTitle, warnText, passwordPrompt;
    WindowPlacement placement = WindowPlacement::OverPage;
    std::function<void(const QString&)> onPassword;
};

// Plays the page around the flow. Searches and page changes go into one list, so a test can check
// their order against each other; listed is the answer the flow gets when it asks whether
// receivers are on the list.
class RecordingHost final : public ConnectPageHost {
public:
    void startSearchDevices() override { calls << "startSearch"; }
    void stopDeviceSearch() override { calls << "stopSearch"; }
    bool hasListedDevices() const override { return listed; }
    void resetCurrentNetworkLine() override { calls << "networkLine"; }
    void showDeviceListPage() override { calls << "listPage"; }
    void showStartPage(bool noWifi) override { calls << (noWifi ? "startPage:noWifi" : "startPage"); }

    bool listed = false;
    QStringList calls;
};

// A connected page reduced to what the flow touches: a view to place in the window, a delegate and
// a count of server-type updates. The count lives in the fixture, so it adds up over several pages
// and outlasts them.
class StandInPage final : public ConnectedPage {
public:
    explicit StandInPage(int* updates) : view_(new QLabel), updates_(updates) {}
    ~StandInPage() override {
        // Once the label has been put into a window, its Qt parent deletes it; until then the page
        // must. The QPointer turns null if the parent deleted the label first, so neither order
        // deletes it twice.
        if (view_ && !view_->parent()) delete view_;
    }
    QWidget* view() override {
        // The set-up runs on the first call alone, however often the view is asked for. Because
        // setUp_ becomes true even without a callback, onSetUp has to be assigned before anyone
        // calls view(), as makeConnectedPage does.
        if (!setUp_ && onSetUp) onSetUp();
        setUp_ = true;
        return view_;
    }
    void setConnectSucceedDelegate(ConnectSucceedOperator* d) override { delegate = d; }
    // The page's set-up (its first view), as the connected page starts the picker's search there.
    std::function<void()> onSetUp;
    void updateUIForServerType() override { ++*updates_; }
    // Only the device-list page ends a connected page (when the network goes away).
    void cast_disConnectOperator() override { ADD_FAILURE() << "the connect flow ended the connected page"; }
    ConnectSucceedOperator* delegate = nullptr;

private:
    QPointer<QWidget> view_;
    int* updates_;
    bool setUp_ = false;
};

// Builds the record a search would have put on the list. The features are already known here,
// unlike for a typed address, so the flow can refuse such a row before it connects.
DevicePtr listedDevice(const QString& ip, qint64 features, const QString& name = QStringLiteral("Room 7")) {
    auto d = std::make_shared<Device>();
    d->mHostIp = ip;
    d->mServer_features = features;
    d->mDevicename = name;
    return d;
}

// The feature value travels as hexadecimal text without a prefix, so "140" means 0x140. A null
// name leaves the key out altogether, which is how a test gets a receiver that does not tell its
// name; an empty but non-null name would still be sent.
QJsonObject serverInfo(const QString& name, const QString& featureHex) {
    QJsonObject info{{"feature", featureHex}, {"flavor", "standard"}};
    if (!name.isNull()) info.insert("name", name);
    return info;
}

// Failed connection attempts counted before the test's own.
void recordFailedAttempts(int n) {
    for (int i = 0; i < n; ++i) PasswordProtector::sharedProtector().recordFailedAttempt();
}

// A reply repeats the command on its first line, gives the deciding word on the second and ends
// with an empty line. The requests the flow sends have the same shape, with the password in place
// of the word.
const QByteArray kPasswordAccepted = "CHECKPASSWORD\r\nsuccess\r\n\r\n";
const QByteArray kPasswordRefused = "CHECKPASSWORD\r\nfailed\r\n\r\n";

// The 6-digit PIN of an address within this machine's /16.
QString sixDigitPinFor(int third, int fourth) { return QString::number(999999 - (third * 256 + fourth)); }

// The 8-letter PIN of an address.
QString eightLetterPinFor(quint32 a, quint32 b, quint32 c, quint32 d) {
    const qint64 all = 208'827'064'576;  // 26^8
    qint64 v = all - 1 - qint64((a << 24) | (b << 16) | (c << 8) | d);
    QString pin(8, QLatin1Char('A'));
    // The digits in base 26 come out lowest first, so the word is filled from its right end.
    // Letters not reached by a small value would be A, the digit zero, which keeps the length at
    // eight.
    for (int i = 7; i >= 0; --i) {
        pin[i] = QChar(u'A' + char16_t(v % 26));
        v /= 26;
    }
    return pin;
}

class ConnectFlowTest : public ::testing::Test {
protected:
    // The device in use, the failed-attempt count, the history and the socket are shared by the
    // whole process, so what an earlier test left there is cleared first. A leftover device would
    // make confirmed() true at once, and five leftover failures would lock the entries.
    void SetUp() override {
        clock.install();
        useEnglishTexts();
        QuorviGlobal::setOnlyWindow(&window);
        QuorviGlobal::realm_deleteAll();
        DataManage::sharedDataManage().curConnectDevice = nullptr;
        PasswordProtector::sharedProtector().resetFailedAttempts();
        // The tap gets every write of the control channel; only the bytes are kept. Tests use
        // writes to learn when the channel has reached a certain step.
        QVGlobalSocket::sharedInstance().setWriteTap(
            [this](const QByteArray& d, double, qint64, bool, bool) { writes << d; });
    }
    void TearDown() override {
        // The flows go first, while the presenter, host and window they refer to still exist. This
        // matters most for derived fixtures, whose own members are destroyed before those of this
        // class.
        flows.clear();
        DataManage::sharedDataManage().curConnectDevice = nullptr;
    }

    // A flow of the device-list page (or another profile), own address as given.
    ConnectFlow& makeFlow(ConnectPageProfile profile = ConnectPageProfile::deviceListPage(),
                          const QString& ownAddress = QStringLiteral("127.16.0.77"), qint64 port = 8121,
                          ConnectFlowPresenter* shownBy = nullptr) {
        // The presenter is passed by reference and the host by pointer, so both must outlive the
        // flow. Without shownBy the flow shows itself on the recorder; the tests with real windows
        // pass their own page.
        ConnectFlow::Options options;
        options.host = &host;
        // Runs each time the flow needs a connected page. The flow gets ownership; lastPage is a
        // bare pointer for looking at the newest page. onPageSetUp is read at this moment, so a
        // test may set it after makeFlow().
        options.makeConnectedPage = [this] {
            auto page = std::make_unique<StandInPage>(&serverTypeUpdates);
            page->onSetUp = onPageSetUp;
            lastPage = page.get();
            return page;
        };
        HostNetworkFacts facts;
        facts.ownIPv4Address = [ownAddress] { return ownAddress; };
        // The Wi-Fi answer is read from the fixture at each question, so a test can change onWifi
        // while a flow exists. The own address is copied into its function and stays fixed for the
        // flow's life.
        facts.connectedToWiFi = [this] { return onWifi; };
        options.facts = facts;
        // The port has to be the one the fake receivers listen on. Zero is used by the tests that
        // need an attempt which cannot even begin.
        options.controlPort = port;
        flows.push_back(
            std::make_unique<ConnectFlow>(std::move(profile), shownBy ? *shownBy : presenter, std::move(options)));
        // The vector holds pointers, so this reference stays good when a later makeFlow() makes
        // the vector grow. It ends with flows.clear(), not with the test's own scope.
        return *flows.back();
    }

    // A receiver that answers the server-information request with info, when given.
    FakeReceiver& startFake(const QString& address, const QJsonObject& info = {}) {
        // Receivers stay alive until the fixture ends. They share one port, so two of them in one
        // test need different loopback addresses; that is why the loops number the last field.
        fakes.push_back(std::make_unique<FakeReceiver>(address));
        EXPECT_TRUE(fakes.back()->start());
        // Without a script the receiver still accepts connections, but has no server information
        // to give. Tests use that for an address that must not be reached or for a reply they add
        // themselves.
        if (!info.isEmpty()) fakes.back()->scriptServerInfo(info);
        return *fakes.back();
    }

    // A receiver counts as confirmed once the flow has entered it as the device in use. A test
    // that connects more than once must set that entry to null in between, or this is true before
    // the new attempt has done anything.
    bool confirmed() const { return DataManage::sharedDataManage().curConnectDevice != nullptr; }

    // For connects that fail: moves the test clock in steps, letting the sockets' own events in
    // between, until pred holds (the control channel gives up only after 3.0 s on its clock).
    bool driveUntil(const std::function<bool()>& pred, qint64 limitMs = 12000) {
        // The condition gets a short real wait before each step of 100 ms, so the clock does not
        // move when it holds already. With the default limit there are 121 rounds, room for a
        // first address to be given up and a second one tried.
        for (qint64 t = 0; t <= limitMs; t += 100) {
            if (waitUntil(pred, 20)) return true;
            clock.advance(100);
        }
        return pred();
    }

    // The recorder's failure window adds one to this count, a confirmed connection sets it back to
    // 0. Comparing it therefore shows both how often the window came up and whether success
    // cleared the earlier failures.
    qint64 failures() const { return PasswordProtector::sharedProtector().failedAttempts(); }

    // One test clock for all these tests: the shared windows live for the whole run and keep
    // the timers their controls were first given, so that clock must live as long.
    static FakeClock& runClock() {
        static FakeClock* c = new FakeClock;
        return *c;
    }
    FakeClock& clock = runClock();
    Window window;
    RecordingPresenter presenter;
    RecordingHost host;
    bool onWifi = true;
    int serverTypeUpdates = 0;
    StandInPage* lastPage = nullptr;
    std::function<void()> onPageSetUp;
    QList<QByteArray> writes;
    std::vector<std::unique_ptr<FakeReceiver>> fakes;
    std::vector<std::unique_ptr<ConnectFlow>> flows;
};

}  // namespace

// Discovery is one for the process: the list page's search must be over before the connected
// page starts the cast-more picker's, or the picker finds nothing for the whole connection.
TEST_F(ConnectFlowTest, TheConnectedPagesSearchForThePickerIsTheLastWord) {
    FakeReceiver& fake = startFake("127.16.1.2", serverInfo("Room 7", "300301"));
    ConnectFlow& flow = makeFlow();
    // The picker's search is written into the host's own list, since that is what makes its place
    // relative to stopSearch visible.
    onPageSetUp = [&] { host.calls << "pickerSearch"; };
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x300301));
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    ASSERT_NE(lastPage, nullptr);
    EXPECT_EQ(host.calls, (QStringList{"stopSearch", "pickerSearch"}));
}

TEST_F(ConnectFlowTest, AListRowConnectsAndConfirms) {
    FakeReceiver& fake = startFake("127.16.1.2", serverInfo("Room 7", "300301"));
    ConnectFlow& flow = makeFlow();
    // Three failures are below the lock, so the row may still connect. They are there so that the
    // 0 expected after the confirmation proves a reset and not merely an untouched count.
    recordFailedAttempts(3);
    const DevicePtr row = listedDevice(fake.address(), 0x300301);

    flow.showDevice_connectButtonClickAction(row);
    // The connecting window is shown inside the click itself, before any event has been handled.
    // value(0) gives an empty string for an empty list, so a missing window fails the check
    // instead of stopping the run.
    EXPECT_EQ(presenter.shown.value(0), "connecting:showDev_ByIpConnect");
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));

    // Pointers are compared: the device in use is the very record of the list row, not a copy.
    // That is why the following checks can read the filled-in fields from row.
    EXPECT_EQ(DataManage::sharedDataManage().curConnectDevice, row);
    EXPECT_TRUE(row->isConnect);
    EXPECT_EQ(row->hardCodeState, 1);
    EXPECT_TRUE(row->haveHostModel);
    EXPECT_EQ(row->heart_beatPort, kModeratorPort);
    EXPECT_TRUE(row->isPro);
    EXPECT_EQ(row->serverType, 1u);
    EXPECT_TRUE(row->tvmirIsSream);
    EXPECT_FALSE(row->unnSupportMirror);
    EXPECT_FALSE(presenter.connecting);
    EXPECT_EQ(failures(), 0);
    ASSERT_NE(lastPage, nullptr);
    EXPECT_EQ(window.contentView(), lastPage->view());
    EXPECT_EQ(lastPage->delegate, &flow);
    EXPECT_EQ(host.calls, QStringList{"stopSearch"});
    EXPECT_FALSE(QVGlobalSocket::sharedInstance().haveBackDevlist());
    // Two requests make up a connection without a password: an opening one and getServerInfo. This
    // has to be an ASSERT, because the next line reads the second entry.
    ASSERT_EQ(fake.requests().size(), 2);
    EXPECT_EQ(fake.requests()[1].command, "getServerInfo");
}

TEST_F(ConnectFlowTest, FeatureBitsDecideWhichReceiversAreTaken) {
    struct Case {
        const char* name;
        qint64 listedBits;     // a list row: checked before connecting
        bool accepted;
        quint64 serverType;
    };
    // Either of the bits 0x100 and 0x200 is enough to be taken, and 0x200 decides the server type.
    // So 0x300 and 0x200 both give type 1, 0x100 gives type 0, and 0x41, which has neither bit, is
    // refused although it is not zero.
    const std::vector<Case> cases = {
        {"no bits: a TV receiver", 0, false, 0},
        {"0x300: a Windows receiver", 0x300, true, 1},
        {"0x200 alone: still Windows", 0x200, true, 1},
        {"0x100: a professional receiver", 0x100, true, 0},
        {"0x41: not professional, a TV", 0x41, false, 0},
    };
    int n = 0;
    ConnectFlow& flow = makeFlow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The receiver reports the same bits as the row, written in hexadecimal: 0x300 becomes
        // "300". The check after connecting thus agrees with the one made on the row, and a case
        // tests one decision.
        FakeReceiver& fake =
            startFake(QStringLiteral("127.16.2.%1").arg(++n), serverInfo("TV", QString::number(c.listedBits, 16)));
        presenter.shown.clear();
        // One flow serves all cases, so the receiver confirmed in the case before must be taken
        // out here, or a refused row would seem confirmed.
        DataManage::sharedDataManage().curConnectDevice = nullptr;
        const DevicePtr row = listedDevice(fake.address(), c.listedBits, "Lobby");
        flow.showDevice_connectButtonClickAction(row);
        if (c.accepted) {
            ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
            EXPECT_EQ(row->serverType, c.serverType);
        } else {
            // The refusal is decided within the click, so it is checked without waiting. The exact
            // list also rules out a connecting window, and the fake's count rules out a connection
            // that was opened and dropped.
            EXPECT_EQ(presenter.shown, QStringList{"warn:cast_forbidTv"});
            EXPECT_FALSE(confirmed());
            EXPECT_EQ(fake.connectionCount(), 0);
            EXPECT_EQ(failures(), 0);
        }
    }
}

TEST_F(ConnectFlowTest, TheAutomaticConnectionAnswersWhatTheCheckDecided) {
    FakeReceiver& fake = startFake("127.16.24.1", serverInfo("Room 24", "100"));
    ConnectFlow& flow = makeFlow();
    // Five failures are enough to lock the typed address and the list row. The automatic
    // connection goes through all the same, and its success brings the count from 5 to 0.
    recordFailedAttempts(5);
    // No lock gate here; a TV is refused before any connection.
    EXPECT_FALSE(flow.autoConnect(listedDevice(fake.address(), 0)));
    EXPECT_EQ(presenter.shown, QStringList{"warn:cast_forbidTv"});
    EXPECT_EQ(fake.connectionCount(), 0);
    // True means that the attempt was begun, not that it succeeded; the confirmation comes later
    // through the event loop and has to be waited for.
    EXPECT_TRUE(flow.autoConnect(listedDevice(fake.address(), 0x100)));
    EXPECT_EQ(flow.loginType(), LoginType::Default);
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, ATypedAddressOfATvReceiverIsRefusedAndItsConnectionClosed) {
    FakeReceiver& fake = startFake("127.16.3.1", serverInfo("Hall TV", "0"));
    ConnectFlow& flow = makeFlow();
    presenter.field = fake.address();
    // A typed address says nothing about the receiver, so the flow must connect and read the
    // server information before it can refuse. For that reason this case has a connection to
    // close, where a refused list row has none.
    flow.packIpOrPinConnect();
    ASSERT_TRUE(waitUntil([&] { return presenter.shown.contains("warn:cast_forbidTv"); }));
    // The refusal names the receiver it refuses.
    EXPECT_TRUE(presenter.warnText.contains(QStringLiteral("Hall TV"))) << presenter.warnText.toStdString();
    EXPECT_FALSE(confirmed());
    EXPECT_FALSE(presenter.connecting);
    // The flow's own end is closed by the time the warning is recorded, while the receiver learns
    // of it through the event loop. The first can be checked directly, the second needs a wait.
    EXPECT_EQ(QVGlobalSocket::getSocket(), nullptr);
    ASSERT_TRUE(waitUntil([&] { return fake.openConnectionCount() == 0; }));
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, TypedTextThatIsNoAddressOrPinFailsWithoutConnecting) {
    struct Case {
        QString text;
        QStringList shown;
        qint64 failures;
    };
    // Text with a point is taken as an address and must be one exactly, with no trimming; text
    // without a point must be 6 or 8 long to be tried as a PIN. Empty text gets the tip alone and
    // counts as no failure.
    const std::vector<Case> cases = {
        {"192.168.1", {"fail:ipOrPinConnect"}, 1},      // a point, but no IPv4 address
        {"12345", {"fail:ipOrPinConnect"}, 1},          // no point, neither 6 nor 8 long
        {"1234567", {"fail:ipOrPinConnect"}, 1},
        {"", {"emptyTip"}, 0},
        {" 127.16.4.1 ", {"fail:ipOrPinConnect"}, 1},   // an address with blanks around it
        {"127.16.4 .1", {"fail:ipOrPinConnect"}, 1},
    };
    FakeReceiver& fake = startFake("127.16.4.1");
    ConnectFlow& flow = makeFlow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.toStdString());
        PasswordProtector::sharedProtector().resetFailedAttempts();
        // The flag is set as if a PIN had been used before, so the check below shows that a failed
        // entry puts it back to false. It is not compared for empty text.
        QuorviGlobal::setIsConnectByPin(true);
        presenter.shown.clear();
        presenter.field = c.text;
        flow.packIpOrPinConnect();
        EXPECT_EQ(presenter.shown, c.shown);
        EXPECT_EQ(failures(), c.failures);
        if (c.failures) { EXPECT_FALSE(QuorviGlobal::getIsConnectByPin()); }
    }
    // The two texts with blanks hold this receiver's address. Its untouched count shows that they
    // were not tidied up and tried after all.
    EXPECT_EQ(fake.connectionCount(), 0);
}

TEST_F(ConnectFlowTest, AFailingSixDigitPinRetriesOnceAtAddressOneOfTheOwnNetwork) {
    // Nothing listens at the PIN's address nor at the own network's .1.
    ConnectFlow& flow = makeFlow(ConnectPageProfile::deviceListPage(), "127.16.5.77");
    // The PIN is 999999 minus the last two address fields read as one number: 9 * 256 + 9 = 2313,
    // which gives 997686. The first two fields come from the own address, so the result is
    // 127.16.9.9.
    presenter.field = sixDigitPinFor(9, 9);
    flow.packIpOrPinConnect();
    EXPECT_EQ(flow.loginType(), LoginType::Pin);
    EXPECT_EQ(flow.chosenDevice()->mHostIp, "127.16.9.9");
    // The change of address is the sign that the first try was given up. At that point the
    // connecting window must still be open and nothing counted, since to the user both tries are
    // one attempt.
    ASSERT_TRUE(driveUntil([&] { return flow.chosenDevice()->mHostIp == "127.16.5.1"; }));
    EXPECT_TRUE(presenter.connecting);
    EXPECT_EQ(failures(), 0);
    ASSERT_TRUE(driveUntil([&] { return presenter.shown.contains("fail:ipOrPinConnect"); }));
    // Let the channel run on: no third try, no second window.
    clock.advance(20000);
    QCoreApplication::processEvents();
    EXPECT_EQ(presenter.shown.count("fail:ipOrPinConnect"), 1);
    EXPECT_EQ(failures(), 1);
    EXPECT_EQ(flow.chosenDevice()->mHostIp, "127.16.5.1");
}

TEST_F(ConnectFlowTest, TheSixDigitPinRetryReachesAReceiverAtAddressOne) {
    FakeReceiver& fake = startFake("127.16.6.1", serverInfo("Annex", "100"));
    ConnectFlow& flow = makeFlow(ConnectPageProfile::deviceListPage(), "127.16.6.50");
    presenter.field = sixDigitPinFor(9, 9);
    flow.packIpOrPinConnect();
    // The first address has to run out of time before the retry, so this wait moves the clock.
    // From the connection on the clock stands still, which leaves the server information request
    // all the time it needs.
    ASSERT_TRUE(driveUntil([&] { return fake.connectionCount() > 0; }));
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_EQ(DataManage::sharedDataManage().curConnectDevice->mHostIp, fake.address());
    EXPECT_EQ(DataManage::sharedDataManage().curConnectDevice->mDevicename, "Annex");
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, PinsThatGetNoRetry) {
    struct Case {
        const char* name;
        QString pin;
        QString address;
    };
    const std::vector<Case> cases = {
        {"8 letters", eightLetterPinFor(127, 16, 9, 10), "127.16.9.10"},
        {"6 digits ending in .1", sixDigitPinFor(23, 1), "127.16.23.1"},
    };
    // A receiver at the own network's .1 must never be tried.
    FakeReceiver& dotOne = startFake("127.16.7.1");
    ConnectFlow& flow = makeFlow(ConnectPageProfile::deviceListPage(), "127.16.7.77");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        presenter.shown.clear();
        PasswordProtector::sharedProtector().resetFailedAttempts();
        presenter.field = c.pin;
        flow.packIpOrPinConnect();
        ASSERT_TRUE(flow.chosenDevice());
        EXPECT_EQ(flow.chosenDevice()->mHostIp, c.address);
        ASSERT_TRUE(driveUntil([&] { return presenter.shown.contains("fail:ipOrPinConnect"); }));
        // A retry would need time to show up, so the clock runs well past the channel's limit
        // before the counts are compared. The receiver at .1 is there to notice a try that leaves
        // no other trace.
        clock.advance(20000);
        QCoreApplication::processEvents();
        EXPECT_EQ(presenter.shown.count("fail:ipOrPinConnect"), 1);
        EXPECT_EQ(failures(), 1);
        EXPECT_EQ(flow.chosenDevice()->mHostIp, c.address);
    }
    EXPECT_EQ(dotOne.connectionCount(), 0);
}

TEST_F(ConnectFlowTest, CancelThenANewAttemptRunsToTheEnd) {
    FakeReceiver& slow = startFake("127.16.8.1");
    // A silent receiver accepts the connection and records the requests but does not answer. It
    // holds the attempt at the server information step, where the cancel is to strike.
    slow.setSilent(true);
    FakeReceiver& fake = startFake("127.16.8.2", serverInfo("Room 8", "100"));
    ConnectFlow& flow = makeFlow();

    presenter.field = slow.address();
    flow.packIpOrPinConnect();
    // Connected, the server information asked for and not answered.
    ASSERT_TRUE(waitUntil([&] { return slow.requests().size() == 2; }));
    flow.cancelButtonClickOperator(true);
    EXPECT_TRUE(flow.isCancelConnectByIp());
    EXPECT_EQ(QVGlobalSocket::getSocket(), nullptr);

    // The new attempt begins before the old request's time runs out; the old request's time-out
    // must not fail it.
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x100));
    EXPECT_FALSE(flow.isCancelConnectByIp());
    // This passes the time limit of the cancelled request; the next test shows that 1400 ms are
    // enough for that. If the old time-out were taken for the new attempt, a failure window would
    // appear here.
    clock.advance(1500);
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    // The entries are joined so that a failure window with any id is found, not just one whole
    // entry.
    EXPECT_FALSE(presenter.shown.join(",").contains("fail"));
    EXPECT_EQ(failures(), 0);
    EXPECT_EQ(DataManage::sharedDataManage().curConnectDevice->mHostIp, fake.address());
}

TEST_F(ConnectFlowTest, ACancelledAttemptEndsQuietlyWhenItsRequestTimesOut) {
    FakeReceiver& slow = startFake("127.16.8.3");
    slow.setSilent(true);
    ConnectFlow& flow = makeFlow();
    // A device is entered beforehand so that the check for an empty entry means something: the end
    // of the cancelled attempt has to clear it.
    DataManage::sharedDataManage().curConnectDevice = listedDevice("127.16.8.200", 0x100);
    presenter.field = slow.address();
    flow.packIpOrPinConnect();
    ASSERT_TRUE(waitUntil([&] { return slow.requests().size() == 2; }));
    flow.cancelButtonClickOperator(true);
    LogCapture log;
    clock.advance(1400);
    // The cancel mark lasts until the pending request has ended and is then taken back. Left
    // standing, it would describe an attempt that no longer exists.
    EXPECT_FALSE(flow.isCancelConnectByIp());
    EXPECT_FALSE(confirmed());
    EXPECT_TRUE(log.contains("curConnectDevice is nil 3333"));
    // The window from the start of the attempt remains the only entry: the time-out after a cancel
    // shows no failure window and counts nothing.
    EXPECT_EQ(presenter.shown, QStringList{"connecting:showDev_ByIpConnect"});
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, WhileLockedNoAttemptReachesTheReceiver) {
    FakeReceiver& fake = startFake("127.16.22.1", serverInfo("Room 9", "100"));
    ConnectFlow& flow = makeFlow();
    recordFailedAttempts(5);
    LogCapture log;

    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x100));
    presenter.field = fake.address();
    flow.packIpOrPinConnect();
    EXPECT_EQ(presenter.shown, (QStringList{"warn:pwd_forbidEnter", "warn:pwd_forbidEnter"}));
    EXPECT_TRUE(log.contains("count locked,please 60 second try"));
    // The lock is checked before the flow takes over a device, so there is none chosen. Trying
    // while locked does not raise the count either; it stays at 5.
    EXPECT_FALSE(flow.chosenDevice());
    EXPECT_EQ(failures(), 5);

    // The suggestion list has no gate.
    flow.suggestionPicked(DeviceInformation::initDeviceIP(fake.address(), "Room 9"));
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_EQ(fake.connectionCount(), 1);
    EXPECT_TRUE(presenter.shown.contains("field:" + fake.address()));
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, ThePasswordGoesOutOnceAndNeverIntoTheLog) {
    // The name holds the place marks of two formatting systems. If the prompt were built by a
    // further replacement after the name went in, %1 would be swallowed. The features 140 differ
    // from 100 in bit 0x40, and the receivers here that report it go through the password step.
    FakeReceiver& fake = startFake("127.16.10.1", serverInfo("Board %1 %@", "140"));
    fake.scriptPassword("s3cretPw", kPasswordAccepted, kPasswordRefused);
    ConnectFlow& flow = makeFlow();
    LogCapture log(true);
    presenter.field = fake.address();
    flow.packIpOrPinConnect();
    ASSERT_TRUE(waitUntil([&] { return bool(presenter.onPassword); }));
    EXPECT_FALSE(presenter.connecting);
    // The receiver's name stands in the prompt as it came.
    EXPECT_TRUE(presenter.passwordPrompt.contains("Board %1 %@")) << presenter.passwordPrompt.toStdString();

    presenter.onPassword("wrongPw");
    ASSERT_TRUE(waitUntil([&] { return presenter.shown.contains("fail:pinCheckFail:untitled"); }));
    EXPECT_EQ(failures(), 1);
    EXPECT_FALSE(confirmed());
    // The connection stays open for the next password.
    presenter.onPassword("s3cretPw");
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_EQ(failures(), 0);

    const QList<FakeReceiver::Request> requests = fake.requests();
    ASSERT_EQ(requests.size(), 4);
    EXPECT_EQ(requests[2].raw, "CHECKPASSWORD\r\nwrongPw\r\n\r\n");
    EXPECT_EQ(requests[3].raw, "CHECKPASSWORD\r\ns3cretPw\r\n\r\n");
    EXPECT_EQ(fake.connectionCount(), 1);
    // Both passwords are looked for, as the refused one passes through a different branch of the
    // reply handling and could be logged there alone.
    EXPECT_FALSE(log.contains("s3cretPw"));
    EXPECT_FALSE(log.contains("wrongPw"));
}

TEST_F(ConnectFlowTest, ATypedPinIsTheDevicePassword) {
    FakeReceiver& fake = startFake("127.16.11.5", serverInfo("Room 11", "140"));
    const QString pin = sixDigitPinFor(11, 5);
    fake.scriptPassword(pin.toUtf8(), kPasswordAccepted, kPasswordRefused);
    ConnectFlow& flow = makeFlow(ConnectPageProfile::deviceListPage(), "127.16.0.9");
    presenter.field = pin;
    LogCapture log(true);
    flow.packIpOrPinConnect();
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_FALSE(presenter.shown.contains("password"));
    EXPECT_EQ(fake.requests().last().raw, "CHECKPASSWORD\r\n" + pin.toUtf8() + "\r\n\r\n");
    EXPECT_FALSE(log.contains(pin.toStdString()));
}

TEST_F(ConnectFlowTest, APasswordReplyWithoutADecidingWordFailsAfterTheWait) {
    FakeReceiver& fake = startFake("127.16.12.1", serverInfo("Room 12", "140"));
    // "unsuccessful" contains "success", so a search for the word inside the reply would let the
    // receiver in. The flow must compare the word as a whole and treat this as no answer.
    fake.addReply({"CHECKPASSWORD", std::nullopt, "CHECKPASSWORD\r\nunsuccessful\r\n\r\n",
                   FakeReceiver::Delivery::Whole, {}});
    ConnectFlow& flow = makeFlow();
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x140));
    ASSERT_TRUE(waitUntil([&] { return bool(presenter.onPassword); }));
    presenter.onPassword("pw");
    // The clock may move only after the password has gone out, as its waiting time starts there.
    // The tapped writes show this: at least three, the newest of them empty.
    ASSERT_TRUE(waitUntil([&] { return writes.size() >= 3 && writes.last().isEmpty(); }));
    EXPECT_FALSE(presenter.shown.contains("fail:pinCheckFail:untitled"));
    // The failure comes from the waiting time and not from the reply. Before this step the window
    // must be absent, afterwards it must have been shown exactly once.
    clock.advance(3000);
    EXPECT_EQ(presenter.shown.count("fail:pinCheckFail:untitled"), 1);
    EXPECT_FALSE(confirmed());
}

TEST_F(ConnectFlowTest, ServerInformationThatIsNoJsonObjectFailsTheAttempt) {
    // The first reply is valid JSON but an array, the second is no JSON, and the third looks like
    // an object but has a comma before its closing brace, which JSON does not allow. They have to
    // end the same way.
    const std::vector<QByteArray> replies = {"[1,2,3]", "not json\r\n\r\n", "{\"name\": \"x\", }"};
    int n = 0;
    ConnectFlow& flow = makeFlow();
    for (const QByteArray& reply : replies) {
        SCOPED_TRACE(reply.toStdString());
        FakeReceiver& fake = startFake(QStringLiteral("127.16.13.%1").arg(++n));
        fake.addReply({"getServerInfo", std::nullopt, reply, FakeReceiver::Delivery::Whole, {}});
        presenter.shown.clear();
        PasswordProtector::sharedProtector().resetFailedAttempts();
        presenter.field = fake.address();
        flow.packIpOrPinConnect();
        ASSERT_TRUE(waitUntil([&] { return presenter.shown.contains("fail:ipOrPinConnect"); }));
        EXPECT_EQ(failures(), 1);
        EXPECT_FALSE(confirmed());
        // A reply that cannot be used must also close the connection, so that the receiver is not
        // left with a client that will send nothing more.
        ASSERT_TRUE(waitUntil([&] { return fake.openConnectionCount() == 0; }));
    }
}

TEST_F(ConnectFlowTest, ServerInformationFillsTheRecordOfATypedAddress) {
    FakeReceiver& fake = startFake("127.16.14.1");
    // The name is left out on purpose, so the record has to fall back to "unKnow". The own address
    // lies in 127.99, which puts the receiver in another network, as the cross-network check
    // needs.
    fake.scriptServerInfo(QJsonObject{{"feature", "100"},
                                      {"flavor", "zorda"},
                                      {"versionFeature", 2},
                                      {"tvMirrorCrossNetworkMode", 1}});
    ConnectFlow& flow = makeFlow(ConnectPageProfile::deviceListPage(), "127.99.0.4");
    presenter.field = fake.address();
    flow.packIpOrPinConnect();
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    const DevicePtr d = DataManage::sharedDataManage().curConnectDevice;
    EXPECT_EQ(d->mDevicename, "unKnow");
    EXPECT_TRUE(d->unSupportBYom);
    EXPECT_EQ(d->rxType, 1);
    EXPECT_TRUE(d->isCrossNetworkMode);  // another /24 than ours
    EXPECT_EQ(QuorviGlobal::getServerType(), 2);
    EXPECT_TRUE(d->pwd.isNull());
    EXPECT_TRUE(d->unnSupportMirror);  // 0x100: bit 0 clear
    EXPECT_FALSE(d->haveHostModel);
    EXPECT_EQ(d->heart_beatPort, 0);
    // The typed address is cleared from the field once the connection is confirmed, so the page is
    // empty when the user comes back to it.
    EXPECT_TRUE(presenter.field.isEmpty());
}

TEST_F(ConnectFlowTest, ANoticeWhenNoConnectionCanStart) {
    // With port 0 the attempt ends before it starts. The exact list shows that the connecting
    // window was not opened for it, and a notice does not count as a failed attempt.
    ConnectFlow& flow = makeFlow(ConnectPageProfile::deviceListPage(), "127.16.0.77", 0);
    presenter.field = "127.16.15.1";
    flow.packIpOrPinConnect();
    EXPECT_EQ(presenter.shown, QStringList{"notice"});
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, AChannelFailureWhileAnotherPageIsShownOnlyLogs) {
    ConnectFlow& flow = makeFlow();
    presenter.field = "127.16.16.1";  // nothing listens there
    flow.packIpOrPinConnect();
    // The page is hidden after the attempt has begun, as when the user moves on while the channel
    // is still trying. The failure then has no page to appear on and must not count against the
    // user.
    presenter.pageShown = false;
    LogCapture log;
    ASSERT_TRUE(driveUntil([&] { return log.contains("tcp disconnect came while the device view was not shown"); }));
    EXPECT_EQ(presenter.shown, QStringList{"connecting:showDev_ByIpConnect"});
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, TheStartPageHandsAnAcceptedReceiverToTheDeviceListPage) {
    FakeReceiver& fake = startFake("127.16.17.1", serverInfo("Studio", "100"));
    // The list page's flow must exist before the start page connects, since it is the one that
    // receives the hand-over and confirms. The start page's flow goes no further than accepting
    // the receiver.
    ConnectFlow& list = makeFlow();
    ConnectFlow& start = makeFlow(ConnectPageProfile::startPage());
    recordFailedAttempts(2);
    LogCapture log;
    presenter.field = fake.address();
    start.packIpOrPinConnect();
    EXPECT_EQ(presenter.shown.value(0), "connecting:searchDev_ByIpConnect");
    // The start page places its windows with System. Both flows report to the same recorder, so
    // this is read before the list page's flow can show anything of its own.
    EXPECT_EQ(presenter.placement, WindowPlacement::System);
    EXPECT_TRUE(log.contains("search device view connect by ip:127.16.17.1"));
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    // The hand-over passes the record itself, so both flows now point at one device and what one
    // fills in is seen by the other.
    EXPECT_EQ(list.chosenDevice(), start.chosenDevice());
    EXPECT_EQ(DataManage::sharedDataManage().curConnectDevice->mDevicename, "Studio");
    EXPECT_EQ(failures(), 0);
    EXPECT_EQ(window.contentView(), lastPage->view());
}

TEST_F(ConnectFlowTest, AHandOverWithoutAReceiverShowsTheFailureWindow) {
    makeFlow();
    // The post reaches the flow before it returns, so the result can be checked on the next line.
    // As no attempt came before it, there is no receiver to confirm, and the flow treats this as a
    // failed connection.
    NotificationCenter::defaultCenter().post("searchConnectActionForConfirm");
    EXPECT_EQ(presenter.shown, QStringList{"fail:ipOrPinConnect"});
    EXPECT_FALSE(confirmed());
}

TEST_F(ConnectFlowTest, AHistoryRequestStopsTheHistoryPagesSearchNotTheList) {
    FakeReceiver& fake = startFake("127.16.18.1", serverInfo("Room 18", "100"));
    ConnectFlow& flow = makeFlow();
    int historyStops = 0;
    ObserverScope scope(this);
    scope.add("historyDeviceStopSearch", [&](const Notification&) { ++historyStops; });
    // The flow borrows this manager and does not own it. It lets go of the pointer on
    // confirmation, which has to happen before the local object dies at the end of the test.
    DevicesManager manager;
    flow.connectOperator(listedDevice(fake.address(), 0x100), &manager);
    EXPECT_EQ(flow.historyPageManager(), &manager);
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_EQ(historyStops, 1);
    EXPECT_EQ(host.calls, QStringList{});
    EXPECT_EQ(flow.historyPageManager(), nullptr);
}

TEST_F(ConnectFlowTest, ThePasswordWindowsCancelClosesTheChannelOfItsOwnPage) {
    FakeReceiver& fake = startFake("127.16.19.1", serverInfo("Room 19", "140"));
    ConnectFlow& flow = makeFlow();
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x140));
    ASSERT_TRUE(waitUntil([&] { return bool(presenter.onPassword); }));
    // Each page has its own notification for a closed password window. The first one names the
    // start page and must leave the list page's channel open; the second is its own and closes it.
    // Cancelling counts no failure.
    NotificationCenter::defaultCenter().post("searchDev_enterPinWindowIsClose");
    EXPECT_NE(QVGlobalSocket::getSocket(), nullptr);
    NotificationCenter::defaultCenter().post("showDev_enterPinWindowIsClose");
    EXPECT_EQ(QVGlobalSocket::getSocket(), nullptr);
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectFlowTest, LeavingAReceiverRecordsItAndBringsBackThePageThatFits) {
    struct Case {
        const char* name;
        bool listed;
        bool wifi;
        QStringList calls;
    };
    // The search is started, a page is chosen by whether receivers are listed, then the search is
    // stopped and started again. Without a network the last two steps give way to the start page
    // in its no-Wi-Fi form, even if receivers are still listed.
    const std::vector<Case> cases = {
        {"receivers listed", true, true, {"networkLine", "startSearch", "listPage", "stopSearch", "startSearch"}},
        {"none listed", false, true, {"networkLine", "startSearch", "startPage", "stopSearch", "startSearch"}},
        {"no network", true, false, {"networkLine", "startSearch", "listPage", "startPage:noWifi"}},
    };
    FakeReceiver& fake = startFake("127.16.20.1", serverInfo(QString(), "100"));
    ConnectFlow& flow = makeFlow();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        QuorviGlobal::realm_deleteAll();
        DataManage::sharedDataManage().curConnectDevice = nullptr;
        // Neither the list row nor the receiver gives a name, so the history row has to get the
        // fallback "unKnow".
        flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x100, QString()));
        ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
        host.calls.clear();
        host.listed = c.listed;
        onWifi = c.wifi;
        QuorviGlobal::setSharedFilePath("/tmp/x");
        // The record is held here because the flow may drop it while disconnecting, and its
        // isConnect flag is read afterwards.
        const DevicePtr left = flow.chosenDevice();
        flow.disConnectOperator();
        EXPECT_EQ(host.calls, c.calls);
        EXPECT_FALSE(confirmed());
        EXPECT_FALSE(left->isConnect);
        EXPECT_EQ(QuorviGlobal::getServerType(), -1);
        EXPECT_TRUE(QuorviGlobal::getSharedFilePath().isEmpty());

        // One ending may call twice: still one row, with the later time.
        clock.advance(5000);
        // The second call finds no device in use, yet must not add a row or lose the first. The
        // time moves on by five seconds, which shows that the existing row was rewritten.
        flow.disConnectOperator();
        const QList<HistoryDeviceList> rows = QuorviGlobal::realm_selectAll();
        ASSERT_EQ(rows.size(), 1);
        EXPECT_EQ(rows[0].deviceIp, fake.address());
        EXPECT_EQ(rows[0].deviceName, "unKnow");
        EXPECT_DOUBLE_EQ(rows[0].timeInterval, double(clock.epochMs()) / 1000.0);
    }
}

// History has the receiver from the moment it is connected, so a run that crashes then does not
// lose it; leaving rewrites that row with the time it was left.
TEST_F(ConnectFlowTest, AConnectedReceiverIsInHistoryBeforeItIsLeft) {
    FakeReceiver& fake = startFake("127.16.22.1", serverInfo("Room 22", "100"));
    ConnectFlow& flow = makeFlow();
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x100, "Room 22"));
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    // History keeps seconds, the clock milliseconds. The time is taken from the clock and not
    // written as a number, because the clock is shared by the tests and does not start again for
    // each one.
    const double connectedAt = double(clock.epochMs()) / 1000.0;
    QList<HistoryDeviceList> rows = QuorviGlobal::realm_selectAll();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].deviceIp, fake.address());
    EXPECT_EQ(rows[0].deviceName, "Room 22");
    EXPECT_DOUBLE_EQ(rows[0].timeInterval, connectedAt);

    clock.advance(60000);
    flow.disConnectOperator();
    rows = QuorviGlobal::realm_selectAll();
    ASSERT_EQ(rows.size(), 1);
    EXPECT_EQ(rows[0].deviceIp, fake.address());
    // The clock went forward by 60000 ms, so the row's time must be 60 seconds later. One row with
    // the new time means that leaving replaced the entry instead of adding a second.
    EXPECT_DOUBLE_EQ(rows[0].timeInterval, connectedAt + 60.0);
}

TEST_F(ConnectFlowTest, AnEarlierConnectedPageIsUpdatedOnAListConnection) {
    FakeReceiver& fake = startFake("127.16.21.1", serverInfo("Room 21", "100"));
    ConnectFlow& flow = makeFlow();
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x100));
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    // The first connection has no earlier page to update, so the counter must still be 0. It is
    // this starting value that gives the 1 after the second connection its meaning.
    EXPECT_EQ(serverTypeUpdates, 0);
    flow.disConnectOperator();
    StandInPage* first = lastPage;
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x100));
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_EQ(serverTypeUpdates, 1);
    // Only the addresses are compared; first is not read through. The second connection has to
    // build a page of its own and not bring the old one back.
    EXPECT_NE(lastPage, first);
}

TEST(ConnectFlowText, OnlyAFourFieldAddressEndingInOneIsAddressOne) {
    EXPECT_TRUE(ConnectFlow::isLastSegmentOneInIPAddress("10.0.0.1"));
    EXPECT_FALSE(ConnectFlow::isLastSegmentOneInIPAddress("10.0.0.11"));
    EXPECT_FALSE(ConnectFlow::isLastSegmentOneInIPAddress("10.0.1"));
    EXPECT_FALSE(ConnectFlow::isLastSegmentOneInIPAddress("10.0.0.0.1"));
    EXPECT_FALSE(ConnectFlow::isLastSegmentOneInIPAddress(""));
}

// --- the flow on the shared windows ------------------------------------------------------------

namespace {

// A page whose field lives in memory and whose windows are the real shared ones.
class WindowsPage final : public ConnectWindowsPresenter {
public:
    explicit WindowsPage(QWidget* window) : ConnectWindowsPresenter(window) {}
    QString ipOrPinText() const override { return field; }
    void setIpOrPinText(const QString& text) override { field = text; }
    void clearIpTextField() override { field.clear(); }
    void showInputEmptyTip() override {}
    void hideInputEmptyTip() override {}
    // The page always counts as shown here, so the flow's failures reach the real windows instead
    // of only the log.
    bool isPageShown() const override { return true; }
    QString field;
};

// Saves what a window shows into the build folder, for a person to look at.
void savePicture(QWidget& w, const QString& name) {
    EXPECT_FALSE(WidgetEvents::savePicture(&w, name).isEmpty()) << name.toStdString();
}

// The pointer comes in, then presses and lets go, as a person clicks.
void clickButton(QWidget* button) {
    WidgetEvents::enter(button, button->rect().center());
    WidgetEvents::click(button);
}

class ConnectWindowsTest : public ConnectFlowTest {
protected:
    void SetUp() override {
        ConnectFlowTest::SetUp();
        window.resize(860, 630);
        window.show();
    }
    void TearDown() override {
        // These windows are shared and outlive the test, so one left open would be visible to the
        // next. They are closed while the flow is still alive, and the base class then ends the
        // flow before page is destroyed.
        for (WindowController* w : std::initializer_list<WindowController*>{
                 &ConnectTipWindowController::sharedConnectTipWindow(),
                 &PinOrIpFailWindowController::sharedInteractionTipWindow(),
                 &EnterPinWindowController::sharedInteractionTipWindow(),
                 &PinOrIpTimeoutWindowController::sharedInteractionTipWindow()}) {
            w->close();
        }
        ConnectFlowTest::TearDown();
    }
    ConnectFlow& makeWindowsFlow(ConnectPageProfile profile = ConnectPageProfile::deviceListPage(), qint64 port = 8121) {
        ConnectFlow& flow = makeFlow(std::move(profile), QStringLiteral("127.16.0.77"), port, &page);
        // The link is needed in both directions: the flow shows its windows through the page, and
        // the buttons of those windows act on the flow through it. With several flows on one page,
        // the last one made gets the clicks.
        page.setFlow(&flow);
        return flow;
    }
    WindowsPage page{&window};
};

}  // namespace

TEST_F(ConnectWindowsTest, TheConnectingWindowsCancelEndsTheAttempt) {
    FakeReceiver& slow = startFake("127.16.30.1");
    slow.setSilent(true);
    ConnectFlow& flow = makeWindowsFlow();
    page.field = slow.address();
    flow.packIpOrPinConnect();
    ConnectTipWindowController& tip = ConnectTipWindowController::sharedConnectTipWindow();
    ASSERT_TRUE(tip.isVisible());
    EXPECT_EQ(tip.connectTip_tipLabel->text(), "Connecting…");
    // The button carries the page's identifier as its object name, the same text the recorder sees
    // as the id.
    EXPECT_EQ(tip.connectTip_cancelButton->objectName(), "showDev_ByIpConnect");
    EXPECT_TRUE(tip.connectTip_tipCircularIndicator->isAnimating());
    EXPECT_GE(tip.level(), kFloatingWindowLevel);
    savePicture(tip, "connect-connecting");
    // The cancel is to come while the server information is pending, so the test waits for the
    // second request before it clicks.
    ASSERT_TRUE(waitUntil([&] { return slow.requests().size() == 2; }));

    clickButton(tip.connectTip_cancelButton);
    EXPECT_FALSE(tip.isVisible());
    EXPECT_TRUE(flow.isCancelConnectByIp());
    EXPECT_EQ(QVGlobalSocket::getSocket(), nullptr);
    clock.advance(1400);  // the unanswered request ends quietly
    EXPECT_FALSE(PinOrIpFailWindowController::sharedInteractionTipWindow().isVisible());
    EXPECT_EQ(failures(), 0);
}

TEST_F(ConnectWindowsTest, TheFailureWindowCountsOnceWhereverItIsPlaced) {
    for (const ConnectPageProfile& profile : {ConnectPageProfile::deviceListPage(), ConnectPageProfile::startPage()}) {
        SCOPED_TRACE(profile.connectTipIdentifier.toStdString());
        PasswordProtector::sharedProtector().resetFailedAttempts();
        PinOrIpFailWindowController& fail = PinOrIpFailWindowController::sharedInteractionTipWindow();
        fail.close();
        ConnectFlow& flow = makeWindowsFlow(profile);
        // Five characters without a point fail before any connection, which keeps the event loop
        // out of this test. One failure is expected for either placement, so showing the window
        // over the page or on its own must not count it twice.
        page.field = "12345";
        flow.packIpOrPinConnect();
        EXPECT_TRUE(fail.isVisible());
        EXPECT_EQ(fail.pinOripFail_reEnterButton->objectName(), "ipOrPinConnect");
        EXPECT_GE(fail.level(), kFloatingWindowLevel);
        EXPECT_EQ(failures(), 1);
        savePicture(fail, "connect-failure");
    }
}

TEST_F(ConnectWindowsTest, ThePasswordWindowAsksByNameAndSendsWhatIsTyped) {
    FakeReceiver& fake = startFake("127.16.31.1", serverInfo("<b>Board</b> %1", "140"));
    fake.scriptPassword("abc123", kPasswordAccepted, kPasswordRefused);
    ConnectFlow& flow = makeWindowsFlow();
    flow.showDevice_connectButtonClickAction(listedDevice(fake.address(), 0x140));
    EnterPinWindowController& password = EnterPinWindowController::sharedInteractionTipWindow();
    ASSERT_TRUE(waitUntil([&] { return password.isVisible(); }));
    EXPECT_FALSE(ConnectTipWindowController::sharedConnectTipWindow().isVisible());
    // The name looks like markup and has a place mark in it. The label must be plain text, or Qt
    // would take the tags as rich text and show the name in bold without them.
    EXPECT_EQ(password.enterPin_tipTittle->text(), "Enter the password of “<b>Board</b> %1”");
    EXPECT_EQ(password.enterPin_tipTittle->textFormat(), Qt::PlainText);
    savePicture(password, "connect-password");

    for (const QChar c : QStringLiteral("abc123")) {
        // The character travels as the event's text, so no key code has to be found for it and
        // digits and letters go in by the same path.
        WidgetEvents::keyPress(password.enterPin_pinTextField, Qt::Key_unknown, QString(c));
    }
    clickButton(password.enterPin_confirmButton);
    ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
    EXPECT_EQ(fake.requests().last().raw, "CHECKPASSWORD\r\nabc123\r\n\r\n");
}

// A PIN typed for a receiver that wants a password goes out as the password. Once it is refused,
// the failure window's re-enter asks for this receiver's password and checks what is typed on the
// same connection; each refusal counts one attempt, and nothing is written to History until the
// receiver is connected. Both pages: the start page hands the receiver to the list page.
TEST_F(ConnectWindowsTest, AfterARefusedPinReEnterAsksForThisReceiversPassword) {
    PinOrIpFailWindowController& fail = PinOrIpFailWindowController::sharedInteractionTipWindow();
    EnterPinWindowController& password = EnterPinWindowController::sharedInteractionTipWindow();
    int fourth = 4;
    for (const ConnectPageProfile& profile : {ConnectPageProfile::deviceListPage(), ConnectPageProfile::startPage()}) {
        SCOPED_TRACE(profile.connectTipIdentifier.toStdString());
        // The second pass has two flows. Those of the first pass must be gone, because an old
        // list-page flow would also hear the start page's hand-over.
        flows.clear();
        DataManage::sharedDataManage().curConnectDevice = nullptr;
        PasswordProtector::sharedProtector().resetFailedAttempts();
        ++fourth;
        FakeReceiver& fake = startFake(QStringLiteral("127.16.33.%1").arg(fourth), serverInfo("Room 33", "140"));
        fake.scriptPassword("abc123", kPasswordAccepted, kPasswordRefused);
        // This flow shows itself on the recorder, so the real windows are used by the flow under
        // test alone. It has to be made first, ready for the hand-over.
        if (profile.handsOver) makeFlow();  // the list page, which confirms what the start page hands over
        ConnectFlow& flow = makeWindowsFlow(profile);
        const QString pin = sixDigitPinFor(33, fourth);
        page.field = pin;
        flow.packIpOrPinConnect();
        ASSERT_TRUE(waitUntil([&] { return fail.isVisible(); }));
        EXPECT_FALSE(password.isVisible()) << "a typed PIN is the password: no window asks for it";
        EXPECT_EQ(fail.pinOripFail_reEnterButton->objectName(), "pinCheckFail");
        EXPECT_EQ(failures(), 1);

        // An ASSERT inside a lambda leaves the lambda, not the test. The test therefore asks
        // HasFatalFailure() after each use and stops there if the password window did not appear.
        const auto reEnterAndConfirm = [&](const QString& typed) {
            clickButton(fail.pinOripFail_reEnterButton);
            EXPECT_FALSE(fail.isVisible());
            ASSERT_TRUE(password.isVisible());
            EXPECT_EQ(password.enterPin_tipTittle->text(), "Enter the password of “Room 33”");
            // The field must come up empty, or the newly typed characters would be added to the
            // refused password.
            EXPECT_TRUE(password.enterPin_pinTextField->text().isEmpty());
            for (const QChar c : typed) WidgetEvents::keyPress(password.enterPin_pinTextField, Qt::Key_unknown, QString(c));
            clickButton(password.enterPin_confirmButton);
            EXPECT_FALSE(password.isVisible());
        };
        reEnterAndConfirm("wrong9");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return fail.isVisible(); }));
        EXPECT_EQ(failures(), 2);
        EXPECT_FALSE(confirmed());
        // A refused receiver must leave no trace in History. The list was emptied before the test
        // and again after each pass, so a row found here could only come from this attempt.
        EXPECT_TRUE(QuorviGlobal::realm_selectAll().isEmpty());

        reEnterAndConfirm("abc123");
        ASSERT_FALSE(HasFatalFailure());
        ASSERT_TRUE(waitUntil([&] { return confirmed(); }));
        EXPECT_EQ(DataManage::sharedDataManage().curConnectDevice->mHostIp, fake.address());
        EXPECT_EQ(failures(), 0);
        EXPECT_EQ(QuorviGlobal::realm_selectAll().size(), 1);

        QList<QByteArray> checks;
        for (const FakeReceiver::Request& r : fake.requests())
            if (r.command == "CHECKPASSWORD") checks << r.arguments.value(0);
        // The order shows the full course: the PIN first, then the two passwords, each sent once.
        // The single connection counted below shows that the refusals did not make the flow
        // connect again.
        EXPECT_EQ(checks, (QList<QByteArray>{pin.toUtf8(), "wrong9", "abc123"}));
        EXPECT_EQ(fake.connectionCount(), 1);
        QuorviGlobal::realm_deleteAll();
    }
}

TEST_F(ConnectWindowsTest, TheNoticeWhenNoConnectionCanStart) {
    // The start page is used here, so together with the recorder's test for the list page the
    // notice is covered for both profiles.
    ConnectFlow& flow = makeWindowsFlow(ConnectPageProfile::startPage(), 0);
    page.field = "127.16.32.1";
    flow.packIpOrPinConnect();
    PinOrIpTimeoutWindowController& notice = PinOrIpTimeoutWindowController::sharedInteractionTipWindow();
    EXPECT_TRUE(notice.isVisible());
    EXPECT_FALSE(ConnectTipWindowController::sharedConnectTipWindow().isVisible());
    EXPECT_EQ(failures(), 0);
    savePicture(notice, "connect-notice");
}
