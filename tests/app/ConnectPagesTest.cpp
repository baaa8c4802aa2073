#include "app/AddressField.h"
#include "app/ConnectPageParts.h"
#include "app/ConnectPagePresenter.h"
#include "app/ConnectTipWindowController.h"
#include "app/EnterPinWindowController.h"
#include "app/HistoryDeviceViewController.h"
#include "app/LogFolderClicks.h"
#include "app/MainMenu.h"
#include "ui/PageSettingsMenu.h"
#include "app/SearchDeviceViewController.h"
#include "app/ShowDeviceViewController.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/LogArchive.h"
#include "core/PasswordProtector.h"
#include "core/QVDeviceCommand.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeDiscoveryResponder.h"
#include "peers/FakeReceiver.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeNetworkInfo.h"
#include "session/ModifyDeviceNameWindowController.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/ButtonExpand.h"
#include "ui/DeviceInformationCellView.h"
#include "app/SearchHintWin.h"
#include "ui/FlatButton.h"
#include "ui/KRCustomBtn.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/WarnWindowPresenter.h"
#include "ui/TransientNotice.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QClipboard>
#include <QCompleter>
#include <QDesktopServices>
#include <QDir>
#include <QImage>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QScreen>
#include <QScrollArea>
#include <QTemporaryFile>
#include <QPushButton>
#include <QTableWidget>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <gtest/gtest.h>

namespace {

// Discovery driven by the test: it keeps the page's block and replies when told.
struct FakeDiscovery : ReceiverDiscovery {
    DeviceListBlock block;
    int starts = 0, stops = 0, remonitors = 0;
    void getDeviceList(DeviceListBlock b) override {
        ++starts;
        running = true;
        if (b) block = std::move(b);
    }
    void stopGetDeviceList() override {
        ++stops;
        running = false;
    }
    void reMonitoringPort() override { ++remonitors; }
    QString reflushBoardCastIp() override { return "255.255.255.255"; }
    // One result tick, as discovery delivers it while it runs.
    void reply(const QList<DevicePtr>& devices, qint64 status = -1) {
        ASSERT_TRUE(block);
        if (!running) return;
        block(devices, status >= 0 ? status : (devices.isEmpty() ? 2 : 0));
    }
    bool running = false;
};

// Stands for the connected page: it records being told to end.
struct FakeConnectedPage : ConnectedPage {
    explicit FakeConnectedPage(int* ended) : ended_(ended), view_(new QWidget) {}
    ~FakeConnectedPage() override {
        if (view_ && !view_->parent()) delete view_;
    }
    QWidget* view() override { return view_; }
    void setConnectSucceedDelegate(ConnectSucceedOperator*) override {}
    void updateUIForServerType() override {}
    void cast_disConnectOperator() override { ++*ended_; }
    int* ended_;
    QPointer<QWidget> view_;
};

DevicePtr receiver(const QString& ip, const QString& name = "Room", qint64 features = 0x100) {
    auto d = std::make_shared<Device>();
    d->mHostIp = ip;
    d->mDevicename = name;
    d->mServer_features = features;
    return d;
}

// One main window for the process, as in the application; each test starts with none stored
// (TestMain.cpp), so it is stored again as start-up does.
Window* mainWindow() {
    static Window* window = new Window;
    QuorviGlobal::setOnlyWindow(window);
    return window;
}

// Pictures of the pages at their own size, into <build>/tests/pictures.
void savePng(QWidget* page, const QString& name) {
    page->resize(page->minimumSize());
    EXPECT_FALSE(WidgetEvents::savePicture(page, name).isEmpty()) << name.toStdString();
    page->hide();
}

// Catches the file manager's folder openings.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void openUrl(const QUrl& url) { opened << url; }
};

class ConnectPageUi : public ::testing::Test {
protected:
    void SetUp() override {
        clock().install();
        net.install();
        onNetwork(true);
        PasswordProtector::sharedProtector().resetFailedAttempts();
        LanguageManager::sharedManager().setLanguage("en");
        QuorviGlobal::realm_deleteAll();
        UserDefaults::standard().setString("QuorviClientFirstTimeInstall", "notFirstTimeInstall");
        QuorviGlobal::setIsFirstSearchDevice(false);
        QuorviGlobal::setIsCasting(false);
        launch();
    }
    void TearDown() override {
        QVGlobalSocket::sharedInstance().disconnectTcp();
        ConnectTipWindowController::sharedConnectTipWindow().hide();
        delete show;
        delete search;
        QuorviGlobal::setSearchView(nullptr);
        PasswordProtector::sharedProtector().resetFailedAttempts();
    }

    // The flows talk to loopback only: receivers in these tests have 127.x addresses, and the
    // control port is one nothing listens on.
    ConnectFlowOptions flowOptions() {
        ConnectFlowOptions options;
        options.controlPort = controlPort ? controlPort : FakeDiscoveryResponder::unusedUdpPort();
        options.makeConnectedPage = [this] { return std::make_unique<FakeConnectedPage>(&connectedPageEnded); };
        HostNetworkFacts facts;
        facts.ownIPv4Address = [] { return QString("127.0.0.20"); };
        facts.connectedToWiFi = [] { return QuorviGlobal::isConnectWIFI(); };
        options.facts = facts;
        return options;
    }

    // What start-up does with the two pages.
    void launch() {
        search = new SearchDeviceViewController(flowOptions());
        show = new ShowDeviceViewController(search, discovery, flowOptions());
        mainWindow()->setContentView(show);
        mainWindow()->setContentView(search);
        QuorviGlobal::setSearchView(search);
    }

    void onNetwork(bool on) {
        net.entries.clear();
        net.name.clear();
        if (on) {
            net.addIPv4("en0", "192.168.1.20", "255.255.255.0");
            net.defaultRoutes = {"en0"};
            net.name = "Office";
        }
    }

    QWidget* shown() const { return mainWindow()->contentView(); }

    // A history record of a receiver last used secondsAgo.
    HistoryDeviceList recordUse(const QString& ip, const QString& name, qint64 secondsAgo) {
        HistoryDeviceList used;
        used.deviceIp = ip;
        used.deviceName = name;
        used.timeInterval = clock().epochMs() / 1000.0 - double(secondsAgo);
        QuorviGlobal::realm_insertOrUpdate(used);
        return used;
    }

    // The process's own temporary home holds the history store: it is opened once, where the
    // home was at its first use. One clock serves every test, as the shared windows made by
    // one test keep their timers for the next.
    static FakeClock& clock() {
        static FakeClock* c = new FakeClock;
        return *c;
    }
    // The receivers' control port of the pages' flows; 0: one nothing listens on.
    qint64 controlPort = 0;
    FakeNetworkInfo net;
    FakeDiscovery discovery;
    int connectedPageEnded = 0;
    SearchDeviceViewController* search = nullptr;
    ShowDeviceViewController* show = nullptr;
};

}  // namespace

// ----- page switches ----------------------------------------------------------------------------

TEST_F(ConnectPageUi, PageSwitchesFollowDiscoveryNetworkAndButtons) {
    QWidget connected;  // stands for the connected page
    struct Step {
        const char* what;
        std::function<void()> act;
        std::function<QWidget*()> want;
        bool wantDiscoveryRunning;
    };
    const QList<DevicePtr> one = {receiver("192.168.1.40")};
    const Step steps[] = {
        {"launch shows the start page", [] {}, [&] { return (QWidget*)search; }, true},
        {"a receiver appears", [&] { discovery.reply(one); }, [&] { return (QWidget*)show; }, true},
        {"it goes away", [&] { discovery.reply({}); }, [&] { return (QWidget*)search; }, true},
        {"it comes back", [&] { discovery.reply(one); }, [&] { return (QWidget*)show; }, true},
        {"another tick with it changes nothing", [&] { discovery.reply(one); }, [&] { return (QWidget*)show; }, true},
        {"history button", [&] { show->showDevice_historyListAboveButtonClickAction(); },
         [&] { return (QWidget*)show->historyDeviceViewController(); }, true},
        {"back from history", [&] { show->historyDeviceViewController()->historyDevice_historyListAboveButtonClickAction(); },
         [&] { return (QWidget*)show; }, true},
        {"network name changes", [&] { show->ssidDidChangeForWiFiInterfaceWithName("en0"); },
         [&] { return (QWidget*)search; }, true},
        {"network lost, then a tick", [&] { onNetwork(false); discovery.reply({}, 1); },
         [&] { return (QWidget*)search; }, false},
    };
    for (const Step& s : steps) {
        s.act();
        EXPECT_EQ(shown(), s.want()) << s.what;
        EXPECT_EQ(discovery.running, s.wantDiscoveryRunning) << s.what;
    }
    EXPECT_EQ(QuorviGlobal::getSearchView(), nullptr) << "the first list brings the list page and forgets the stored view";
    EXPECT_EQ(search->searchDev_netTipTitle->text(), QVLocalized("NoWifi"));
    EXPECT_TRUE(search->searchDev_currentNetTip->isHidden());
    EXPECT_TRUE(search->searchDev_ipOrPinEdit->isHidden());
    EXPECT_EQ(connectedPageEnded, 0) << "no connected page was shown";
}

TEST_F(ConnectPageUi, StartPageStatesSayWhyNothingIsListed) {
    discovery.reply({});
    EXPECT_EQ(shown(), search);
    EXPECT_EQ(search->searchDev_netTipTitle->text(), "No receiver found");
    EXPECT_EQ(search->searchDev_currentNetTip->text(), "Current network: Office");
    EXPECT_FALSE(search->searchDev_currentNetTip->isHidden());
    EXPECT_EQ(search->searchDev_netTipTitle->palette().color(QPalette::WindowText).red(), qRound(255 * 44.0 / 225));
    const auto tips = [&] { return search->searchDev_NetTipContent->text(); };
    EXPECT_TRUE(tips().contains("into the address field"));
    // The guide button has nothing to open here.
    EXPECT_TRUE(search->searchDev_castGuideButton->isHidden());

    onNetwork(false);
    search->resetUIText();
    EXPECT_EQ(search->searchDev_netTipTitle->text(), "Not connected to a network");
    EXPECT_TRUE(search->searchDev_currentNetTip->isHidden());
    EXPECT_TRUE(search->searchDev_currentNet->isHidden());
    EXPECT_FALSE(search->searchDev_ipOrPinEdit->isHidden()) << "only the device-list page hides the field";
    // No network: no tip sends the user to the address field, the others stay.
    EXPECT_FALSE(tips().contains("address field"));
    EXPECT_TRUE(tips().contains("same network"));

    // The tips carry the link word as a link.
    EXPECT_TRUE(tips().contains("<a href="));

    onNetwork(true);
    search->resetUIText();
    EXPECT_TRUE(tips().contains("into the address field"));
}

TEST_F(ConnectPageUi, StartPageSaysSearchingUntilTheFirstDiscoveryRoundEnds) {
    // Real discovery on the test clock, probing loopback only.
    HostNetworkFacts facts;
    facts.connectedToWiFi = [] { return true; };
    DataManage::sharedDataManage().boardcastIp = QStringLiteral("127.0.0.1");
    QVDeviceCommand command(FakeDiscoveryResponder::unusedUdpPort(), facts);
    DeviceCommandDiscovery real(command);
    SearchDeviceViewController startPage(flowOptions());
    ShowDeviceViewController page(&startPage, real, flowOptions());
    const auto title = [&] { return startPage.searchDev_netTipTitle->text(); };

    EXPECT_EQ(title(), "Looking for receivers…") << "right after start";
    clock().advance(300);
    startPage.resetUIText();  // a language change meanwhile keeps the searching text
    EXPECT_EQ(title(), "Looking for receivers…") << "the round is still running";
    clock().advance(300);
    EXPECT_EQ(title(), "No receiver found") << "the round ended with nothing found";
    startPage.resetUIText();
    EXPECT_EQ(title(), "No receiver found") << "later states keep the empty-list text";
    EXPECT_EQ(startPage.searchDev_netTipTitle->palette().color(QPalette::WindowText), ConnectPageParts::searchingTitleColor());

    // Without a network the title says so, and the round's end does not overwrite it.
    SearchDeviceViewController offline(flowOptions());
    onNetwork(false);
    offline.resetUIText();
    offline.firstDiscoveryRoundEnded();
    EXPECT_EQ(offline.searchDev_netTipTitle->text(), "Not connected to a network");

    command.stopGetDeviceList();
    DataManage::sharedDataManage().boardcastIp.clear();
}

// A receiver the start page accepted is handed over and confirmed: the connected page shows.
static void confirmConnection(const DevicePtr& device) {
    NotificationCenter::defaultCenter().post("searchConnectActionForConfirm", QVariant(),
                                             {{"device", QVariant::fromValue(device)}});
}

TEST_F(ConnectPageUi, NetworkLostEndsAShownConnectedPage) {
    discovery.reply({receiver("127.0.0.40")});
    confirmConnection(receiver("127.0.0.40"));
    ASSERT_NE(show->connectFlow().connectSucceedViewController(), nullptr);
    ASSERT_EQ(shown(), show->connectFlow().connectSucceedViewController()->view());
    EXPECT_FALSE(discovery.running) << "a confirmed connection stops discovery";
    onNetwork(false);
    show->ssidDidChangeForWiFiInterfaceWithName("en0");
    EXPECT_EQ(connectedPageEnded, 1);
    EXPECT_EQ(shown(), search);
    EXPECT_EQ(search->searchDev_netTipTitle->text(), "Not connected to a network");
    EXPECT_TRUE(search->searchDev_ipOrPinEdit->isHidden());
    EXPECT_EQ(discovery.remonitors, 1);
}

TEST_F(ConnectPageUi, NetworkChangeWhileCastingKeepsThePage) {
    confirmConnection(receiver("127.0.0.40"));
    QWidget* connected = shown();
    ASSERT_EQ(connected, show->connectFlow().connectSucceedViewController()->view());
    QuorviGlobal::setIsCasting(true);
    onNetwork(false);
    show->ssidDidChangeForWiFiInterfaceWithName("en0");
    QuorviGlobal::setIsCasting(false);
    EXPECT_EQ(shown(), connected);
    EXPECT_EQ(connectedPageEnded, 0);
    EXPECT_EQ(discovery.remonitors, 1) << "the discovery socket still follows the network";
}

TEST_F(ConnectPageUi, NetworkNameChangeRestartsDiscoveryOnTheStartPage) {
    discovery.reply({receiver("192.168.1.40")});
    const int starts = discovery.starts;
    net.name = "Lab";
    show->ssidDidChangeForWiFiInterfaceWithName("en0");
    EXPECT_EQ(shown(), search);
    EXPECT_EQ(discovery.starts, starts + 1);
    EXPECT_TRUE(discovery.running);
    EXPECT_EQ(search->searchDev_currentNetTip->text(), "Current network: Lab");
    EXPECT_FALSE(search->searchDev_ipOrPinEdit->isHidden());
}

// ----- automatic connection ---------------------------------------------------------------------

TEST_F(ConnectPageUi, AutomaticConnectionOnlyToASingleDotOneReceiverAfterLaunch) {
    struct Case {
        const char* what;
        QString firstInstall;
        QStringList addresses;
        bool wantConnect;
    };
    const Case cases[] = {
        {"one .1 receiver, client name stored", "notFirstTimeInstall", {"127.0.0.1"}, true},
        {"two .1 receivers", "notFirstTimeInstall", {"127.0.0.1", "127.0.1.1"}, false},
        {"first launch", "isFirstTimeInstall", {"127.0.0.1"}, false},
        {".21 alone", "notFirstTimeInstall", {"127.0.0.21"}, false},
        {"no dotted quad", "notFirstTimeInstall", {"::1"}, false},
    };
    for (const Case& c : cases) {
        UserDefaults::standard().setString("QuorviClientFirstTimeInstall", c.firstInstall);
        QuorviGlobal::setIsFirstSearchDevice(true);
        show->startSearchDevices();
        QList<DevicePtr> list;
        for (const QString& a : c.addresses) list << receiver(a);
        discovery.reply(list);
        const DevicePtr chosen = show->connectFlow().chosenDevice();
        EXPECT_EQ(chosen && chosen == list.first(), c.wantConnect) << c.what;
        if (c.wantConnect) {
            EXPECT_EQ(show->connectFlow().loginType(), LoginType::Default) << c.what;
            EXPECT_TRUE(ConnectPagePresenter::connectingWindowVisible()) << c.what;
            show->connectFlow().cancelButtonClickOperator(true);
            ConnectTipWindowController::sharedConnectTipWindow().hide();
        }
        EXPECT_FALSE(QuorviGlobal::getIsFirstSearchDevice()) << c.what;
    }
    // Only the first reply after launch connects by itself.
    UserDefaults::standard().setString("QuorviClientFirstTimeInstall", "notFirstTimeInstall");
    const DevicePtr before = show->connectFlow().chosenDevice();
    discovery.reply({receiver("127.0.0.1")});
    EXPECT_EQ(show->connectFlow().chosenDevice(), before);
}

// ----- broadcast address --------------------------------------------------------------------------

TEST_F(ConnectPageUi, NetworkChangeChoosesTheBroadcastAddress) {
    struct Case {
        const char* what;
        bool hotspot;
        QString own;
        QString lanBroadcast;
        QString want;
    };
    const Case cases[] = {
        {"sharing the connection", true, "192.168.2.1", "192.168.1.255", "192.168.2.15"},
        {"sharing, own address unreadable", true, "", "192.168.1.255", "255.255.255.255"},
        {"on a LAN", false, "192.168.1.20", "192.168.1.255", "192.168.1.255"},
        {"no LAN broadcast address", false, "", "", "255.255.255.255"},
    };
    for (const Case& c : cases) {
        HostNetworkFacts facts;
        facts.hotspotOpen = [c] { return c.hotspot; };
        facts.deviceIPv4Address = [c] { return c.own.isEmpty() ? QString() : c.own; };
        facts.broadcastAddress = [c] { return c.lanBroadcast.isEmpty() ? QString() : c.lanBroadcast; };
        facts.connectedToWiFi = [] { return true; };
        QVDeviceCommand command(FakeDiscoveryResponder::unusedUdpPort(), facts);
        DeviceCommandDiscovery real(command);
        SearchDeviceViewController startPage(flowOptions());
        ShowDeviceViewController page(&startPage, real, flowOptions());
        DataManage::sharedDataManage().boardcastIp.clear();
        page.ssidDidChangeForWiFiInterfaceWithName("en0");
        EXPECT_EQ(DataManage::sharedDataManage().boardcastIp, c.want) << c.what;
        EXPECT_EQ(page.reflushBoardCastIp(), c.want) << c.what;
        command.stopGetDeviceList();
    }
    DataManage::sharedDataManage().boardcastIp.clear();
}

// ----- the list ---------------------------------------------------------------------------------

TEST_F(ConnectPageUi, ListRowsShowNameAddressLastUseAndConnect) {
    const HistoryDeviceList used = recordUse("127.0.0.41", "Room B", 2 * 3600);
    mainWindow()->setContentView(show);
    mainWindow()->show();
    discovery.reply({receiver("127.0.0.40", "<b>Room A</b>"), receiver("127.0.0.41", "Room B")});
    QApplication::processEvents();

    QTableWidget* table = show->showDevice_listTableView;
    ASSERT_EQ(table->rowCount(), 2);
    EXPECT_EQ(table->rowHeight(0), ShowDeviceViewController::kRowHeight);
    auto* cell = qobject_cast<DeviceInformationCellView*>(table->cellWidget(0, 0));
    ASSERT_NE(cell, nullptr);
    EXPECT_EQ(cell->deviceName->text(), "<b>Room A</b>");
    EXPECT_EQ(cell->deviceName->textFormat(), Qt::PlainText) << "receiver names are plain text";

    // A name longer than its column ends in an ellipsis; the whole name is its tip.
    const QString longName = QString("Lecture hall ").repeated(8);
    discovery.reply({receiver("127.0.0.40", longName), receiver("127.0.0.41", "Room B")});
    EXPECT_TRUE(cell->deviceName->text().endsWith(QChar(0x2026)));
    EXPECT_LE(cell->deviceName->fontMetrics().horizontalAdvance(cell->deviceName->text()), cell->deviceName->width());
    EXPECT_EQ(cell->deviceName->toolTip(), longName);
    EXPECT_EQ(qobject_cast<DeviceInformationCellView*>(table->cellWidget(0, 0))->deviceIp->text(), "127.0.0.40");
    EXPECT_EQ(qobject_cast<QLabel*>(table->cellWidget(0, 1))->text(), "Not used yet");
    EXPECT_EQ(qobject_cast<QLabel*>(table->cellWidget(1, 1))->text(), QuorviGlobal::usageHistory(used.timeInterval));
    auto* connect = qobject_cast<FlatButton*>(show->connectButtonOfRow(1));
    ASSERT_NE(connect, nullptr);
    EXPECT_EQ(connect->title(), "Connect");

    // A click as a person makes it: the pointer comes over the button, presses and releases.
    QTest::mouseMove(connect);
    QTest::mouseClick(connect, Qt::LeftButton);
    ASSERT_NE(show->connectFlow().chosenDevice(), nullptr);
    EXPECT_EQ(show->connectFlow().chosenDevice(), show->deviceList().at(1)) << "the row's own record";
    EXPECT_TRUE(ConnectPagePresenter::connectingWindowVisible());
    mainWindow()->hide();
}

// Discovery goes on while the main window is away (hidden behind its status item, or minimised
// where there is none): rows made then look, once it is back, as those made while it was shown.
TEST_F(ConnectPageUi, ListRefilledWhileHiddenShowsFullRows) {
    QTableWidget* table = show->showDevice_listTableView;
    struct Cells {
        int row, top, info, nameText, connect;
    };
    auto cellsOf = [table](int row) {
        auto* info = qobject_cast<DeviceInformationCellView*>(table->cellWidget(row, 0));
        auto* connect = qobject_cast<ConnectCellView*>(table->cellWidget(row, 2));
        if (!info || !connect) return Cells{-1, -1, -1, -1, -1};
        return Cells{table->rowHeight(row), info->geometry().top(), info->height(), info->deviceName->height(),
                     connect->connectButton->height()};
    };
    mainWindow()->setContentView(show);
    mainWindow()->resize(ConnectPageParts::kPageWidth, ConnectPageParts::kPageHeight);
    mainWindow()->show();
    discovery.reply({receiver("127.0.0.40", "Room A"), receiver("127.0.0.41", "Room B")});
    QApplication::processEvents();
    const Cells shownFill = cellsOf(1);
    ASSERT_EQ(shownFill.row, ShowDeviceViewController::kRowHeight);
    ASSERT_EQ(shownFill.info, shownFill.row);
    ASSERT_GE(shownFill.nameText, show->fontMetrics().height());

    for (const bool statusItem : {true, false}) {
        const QString way = statusItem ? "hidden" : "minimised";
        mainWindow()->setHasStatusItem(statusItem);
        mainWindow()->close();
        QApplication::processEvents();
        // One row is kept, three are made while the window is away.
        discovery.reply({receiver("127.0.0.40", "Room A")});
        discovery.reply({receiver("127.0.0.40", "Room A"), receiver("127.0.0.43", "Room D"),
                         receiver("127.0.0.44", "Room E"), receiver("127.0.0.45", "Room F")});
        QApplication::processEvents();
        mainWindow()->showAs(Showing::KeyWhileActive);
        QApplication::processEvents();
        EXPECT_FALSE(WidgetEvents::savePicture(mainWindow(), "ShowDeviceViewController_refilledWhile_" + way).isEmpty());
        ASSERT_EQ(table->rowCount(), 4);
        for (int row = 0; row < 4; ++row) {
            const Cells c = cellsOf(row);
            EXPECT_EQ(c.row, shownFill.row) << way.toStdString() << " row " << row;
            EXPECT_EQ(c.top, row * shownFill.row) << way.toStdString() << " row " << row;
            EXPECT_EQ(c.info, shownFill.info) << way.toStdString() << " row " << row;
            EXPECT_EQ(c.nameText, shownFill.nameText) << way.toStdString() << " row " << row;
            EXPECT_EQ(c.connect, shownFill.connect) << way.toStdString() << " row " << row;
        }
    }
    mainWindow()->setHasStatusItem(false);
    mainWindow()->hide();
}

TEST_F(ConnectPageUi, SelectionAndButtonsSurviveEveryTick) {
    const auto a = receiver("127.0.0.40", "A"), b = receiver("127.0.0.41", "B"), c = receiver("127.0.0.42", "C");
    discovery.reply({a, b});
    QTableWidget* table = show->showDevice_listTableView;
    table->selectRow(1);
    QAbstractButton* firstButton = show->connectButtonOfRow(0);
    ASSERT_EQ(show->selectedAddress(), "127.0.0.41");

    discovery.reply({a, b});
    EXPECT_EQ(show->selectedAddress(), "127.0.0.41");
    EXPECT_EQ(show->connectButtonOfRow(0), firstButton) << "a row's button is not rebuilt by a tick";

    discovery.reply({c, b, a});  // rows move: the selection follows its receiver
    EXPECT_EQ(show->selectedAddress(), "127.0.0.41");
    EXPECT_EQ(table->selectedRanges().value(0).topRow(), 1);

    discovery.reply({c, a});  // the selected receiver is gone
    EXPECT_TRUE(show->selectedAddress().isEmpty());
}

// ----- the address/PIN field --------------------------------------------------------------------

namespace {

// Types text key by key, as a keyboard would (any character).
void type(QWidget* field, const QString& text) {
    for (const QChar ch : text) {
        WidgetEvents::keyPress(field, Qt::Key_unknown, QString(ch));
        WidgetEvents::keyRelease(field, Qt::Key_unknown, QString(ch));
    }
}

}  // namespace

TEST_F(ConnectPageUi, FieldRulesOnBothPages) {
    struct Case {
        const char* what;
        bool connecting;
        QString before;
        QString typed;   // typed key by key
        QString pasted;  // pasted at once
        QString want;
    };
    const QString twenty = "19216800100123456789";
    const Case cases[] = {
        {"plain address", false, "", "192.168.1.5", "", "192.168.1.5"},
        {"a character of code 257 is reverted", false, "192.168", QString(QChar(0x101)), "", "192.168"},
        {"a CJK character is reverted", false, "10.0", QString::fromUtf8("中"), "", "10.0"},
        {"a 20-character paste is cut to 15", false, "", "", twenty, twenty.left(15)},
        {"typing while connecting is reverted", true, "10.0.0.7", "8", "", "10.0.0.7"},
    };
    ConnectTipWindowController& connecting = ConnectTipWindowController::sharedConnectTipWindow();
    for (QLineEdit* field : {(QLineEdit*)show->showDevice_ipOrPinEdit, (QLineEdit*)search->searchDev_ipOrPinEdit}) {
        AddressField* rules = field == show->showDevice_ipOrPinEdit ? show->addressField() : search->addressField();
        for (const Case& c : cases) {
            connecting.hide();
            rules->clear();
            type(field, c.before);
            if (c.connecting) connecting.show();
            type(field, c.typed);
            if (!c.pasted.isEmpty()) {
                QApplication::clipboard()->setText(c.pasted);
                QTest::keySequence(field, QKeySequence::Paste);
            }
            EXPECT_EQ(field->text(), c.want) << field->objectName().toStdString() << ": " << c.what;
            EXPECT_EQ(rules->tmpEditVal(), c.want) << c.what;
        }
    }
    connecting.hide();
}

// The letters of a PIN count whatever their case: 127.0.0.9 is "ZTCRJVKG".
TEST_F(ConnectPageUi, LettersPinIsReadInCapitalsWhateverIsTyped) {
    const struct {
        const char* typed;
        const char* wantLine;
    } cases[] = {
        {"ZTCRJVKG", "eightPinToIp:127.0.0.9"},
        {"ztcrjvkg", "eightPinToIp:127.0.0.9"},
        {"zTcRjVkG", "eightPinToIp:127.0.0.9"},
    };
    for (QLineEdit* field : {(QLineEdit*)show->showDevice_ipOrPinEdit, (QLineEdit*)search->searchDev_ipOrPinEdit}) {
        for (const auto& c : cases) {
            ConnectTipWindowController::sharedConnectTipWindow().hide();
            QVGlobalSocket::sharedInstance().disconnectTcp();
            PasswordProtector::sharedProtector().resetFailedAttempts();
            (field == show->showDevice_ipOrPinEdit ? show->addressField() : search->addressField())->clear();
            type(field, c.typed);
            LogCapture log;
            if (field == show->showDevice_ipOrPinEdit) {
                show->showDevice_ipOrPinButtonClickAction();
            } else {
                search->ipOrPinButtonClickAction();
            }
            EXPECT_TRUE(log.contains(c.wantLine)) << field->objectName().toStdString() << ": " << c.typed;
        }
    }
}

TEST_F(ConnectPageUi, ReturnInAnEmptyFieldShowsTheEmptyInputTipUntilTyping) {
    for (TextFieldExpand* field : {show->showDevice_ipOrPinEdit, search->searchDev_ipOrPinEdit}) {
        QLabel* tip = field == show->showDevice_ipOrPinEdit ? show->showDevice_InputEmptyTip : search->searchDev_InputEmptyTip;
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_FALSE(tip->isHidden()) << field->objectName().toStdString();
        EXPECT_EQ(tip->text(), QVLocalized("InputEmptyTipContext"));
        type(field, "1");
        EXPECT_TRUE(tip->isHidden()) << field->objectName().toStdString();
    }
    EXPECT_FALSE(PasswordProtector::sharedProtector().isLocked());
}

namespace {

// The widget a key goes to: the one holding the keyboard when the key goes down or comes up.
QWidget* keyboardHolder() { return QApplication::focusWidget(); }

void pressKey(int key) {
    if (QWidget* holder = keyboardHolder()) WidgetEvents::keyPress(holder, key);
}

void releaseKey(int key) {
    if (QWidget* holder = keyboardHolder()) WidgetEvents::keyRelease(holder, key);
}

// Counts the showings of a window.
class ShowCount : public QObject {
public:
    explicit ShowCount(QWidget* watched) : QObject(watched) { watched->installEventFilter(this); }
    int shown = 0;

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Show) ++shown;
        return false;
    }
};

}  // namespace

// While entry is locked, Return in the address field asks for the lock and the warning opens
// with the keyboard. The person presses Return there: the press closes the warning, the window
// manager gives the main window the keyboard back, and the key comes up there. That release is
// no Return of the field's: the lock is asked for once, the warning shown once.
TEST_F(ConnectPageUi, AReturnThatClosesTheLockWarningDoesNotActAgainInTheField) {
    MasterControlWarnWindowController::installAsWarnWindowPresenter();
    auto& warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    auto* warnShowings = new ShowCount(&warn);
    Window* window = mainWindow();
    TextFieldExpand* field = show->showDevice_ipOrPinEdit;
    window->setContentView(show);
    window->showAs(Showing::KeyWhileActive);
    field->becomeFirstResponder();
    ASSERT_TRUE(waitUntil([&] { return keyboardHolder() == field; })) << "the field never got the keyboard";
    type(field, "192.168.1.5");
    for (int i = 0; i < 5; ++i) PasswordProtector::sharedProtector().recordFailedAttempt();
    ASSERT_TRUE(PasswordProtector::sharedProtector().isLocked());

    LogCapture log;
    bool warningHadTheKeyboard = false, closedOnThePress = false, fieldGotItBack = false;
    // Runs inside the warning's modal run.
    QTimer::singleShot(0, &warn, [&] {
        warningHadTheKeyboard =
            waitUntil([&] { return warn.isVisible() && keyboardHolder() && keyboardHolder()->window() == &warn; });
        if (warningHadTheKeyboard) {
            pressKey(Qt::Key_Return);
            closedOnThePress = !warn.isVisible();
            window->activateWindow();
            fieldGotItBack = waitUntil([&] { return keyboardHolder() == field; });
            // A warning shown again by the release runs modally too: it is closed, so its run ends.
            QTimer::singleShot(0, &warn, [&warn] { warn.close(); });
            if (fieldGotItBack) releaseKey(Qt::Key_Return);
        }
        warn.close();
    });
    pressKey(Qt::Key_Return);
    releaseKey(Qt::Key_Return);  // returns once the warning has closed

    EXPECT_TRUE(warningHadTheKeyboard) << "the lock warning did not get the keyboard";
    EXPECT_TRUE(closedOnThePress) << "Return's press did not close the lock warning";
    EXPECT_TRUE(fieldGotItBack) << "the field did not get the keyboard back";
    EXPECT_EQ(log.count("count locked,please"), 1) << "the lock was asked for again";
    EXPECT_EQ(warnShowings->shown, 1);
    EXPECT_FALSE(warn.isVisible());
    delete warnShowings;
    warn.masterConWarn_button->setObjectName(QString());
    setWarnWindowPresenter({});
}

// A language change while the password window is open: the device-list page writes its prompt
// again in the new language and drops what was typed so far; the start page leaves the window as
// it is, and the list page does not put its own receiver's name into the start page's prompt.
TEST_F(ConnectPageUi, ALanguageChangeRewritesTheListPagesPasswordPrompt) {
    controlPort = FakeReceiver::kControlPort;
    delete show;
    delete search;
    launch();
    EnterPinWindowController& password = EnterPinWindowController::sharedInteractionTipWindow();
    struct Case {
        const char* page;
        bool listPage;
        const char* address;
        const char* name;
    };
    const Case cases[] = {
        {"device-list page", true, "127.16.70.1", "Room 70"},
        {"start page", false, "127.16.70.2", "Hall 70"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.page);
        LanguageManager::sharedManager().setLanguage("en");
        FakeReceiver receiver(c.address);
        ASSERT_TRUE(receiver.start());
        receiver.scriptServerInfo(QJsonObject{{"feature", "140"}, {"flavor", "standard"}, {"name", c.name}});
        TextFieldExpand* field = c.listPage ? show->showDevice_ipOrPinEdit : search->searchDev_ipOrPinEdit;
        mainWindow()->setContentView(c.listPage ? static_cast<QWidget*>(show) : search);
        type(field, c.address);
        if (c.listPage) show->showDevice_ipOrPinButtonClickAction();
        else search->ipOrPinButtonClickAction();
        ASSERT_TRUE(waitUntil([&] { return password.isVisible(); })) << "the password window did not open";
        const QString english = QVLocalizedWithName("EnterPin_TipTittle", c.name);
        ASSERT_EQ(password.enterPin_tipTittle->text(), english);
        type(password.enterPin_pinTextField, "abc");
        ASSERT_EQ(password.tmpEditVal, "abc");

        LanguageManager::sharedManager().setLanguage("de");
        if (c.listPage) {
            EXPECT_EQ(password.enterPin_tipTittle->text(), QString::fromUtf8("Passwort für „Room 70“ eingeben"));
            EXPECT_EQ(password.tmpEditVal, "");
            EXPECT_EQ(password.enterPin_pinTextField->text(), "");
        } else {
            EXPECT_EQ(password.enterPin_tipTittle->text(), english);
            EXPECT_EQ(password.tmpEditVal, "abc");
        }
        password.enterPin_cancelButtonClickAction();
        (c.listPage ? show->addressField() : search->addressField())->clear();
    }
}

TEST_F(ConnectPageUi, SuggestionsComeFromTheAddressHistoryNewestFirst) {
    const struct {
        const char* ip;
        const char* name;
        double at;
    } rows[] = {{"127.0.1.9", "Old", 100}, {"127.0.1.10", "New", 300}, {"127.0.0.3", " ", 200}};
    for (const auto& r : rows) {
        ConnectByIpDeviceList rec;
        rec.deviceIp = r.ip;
        rec.deviceName = r.name;
        rec.timeInterval = r.at;
        QuorviGlobal::realm_insertOrUpdate_connectByIp(rec);
    }
    mainWindow()->setContentView(show);
    mainWindow()->show();
    AddressField* field = show->addressField();
    // The history is offered on the click that focuses the field, once per focusing.
    field->becomeFirstResponder();
    field->mouseDown();
    QStringList ips;
    for (const auto& i : field->fiveConnectedIP()) ips << i.deviceIP;
    EXPECT_EQ(ips, (QStringList{"127.0.1.10", "127.0.0.3", "127.0.1.9"}));
    EXPECT_FALSE(field->isEditFirstResponser());

    QStringList narrowed;
    for (const auto& i : field->suggestionsFor("127.0.1.1")) narrowed << i.deviceIP;
    EXPECT_EQ(narrowed, QStringList{"127.0.1.10"});
    EXPECT_TRUE(field->suggestionsFor("").isEmpty());
    EXPECT_EQ(AddressField::suggestionTitle({"192.168.1.10", "New"}), "192.168.1.10  (New)");
    EXPECT_EQ(AddressField::suggestionTitle({"10.0.0.3", " "}), "10.0.0.3");
    EXPECT_EQ(AddressField::suggestionTitle({"10.0.0.3", ""}), "10.0.0.3");

    // Picking one from the list is the engine's suggestion entry.
    field->showSuggestions(field->suggestionsFor("127.0.0"));
    QAbstractItemView* popup = field->completer()->popup();
    ASSERT_TRUE(popup->isVisible());
    ASSERT_EQ(popup->model()->rowCount(), 1);
    EXPECT_EQ(popup->model()->index(0, 0).data().toString(), "127.0.0.3");
    emit field->completer()->activated(popup->model()->index(0, 0));
    ASSERT_NE(show->connectFlow().chosenDevice(), nullptr);
    EXPECT_EQ(show->connectFlow().chosenDevice()->mHostIp, "127.0.0.3");
    EXPECT_EQ(show->connectFlow().loginType(), LoginType::Ip);
    EXPECT_EQ(show->showDevice_ipOrPinEdit->text(), "127.0.0.3");
    field->closeSuggestions();
    mainWindow()->hide();
}

TEST_F(ConnectPageUi, RepeatedAddressIsSuggestedAsOftenAsItOccurs) {
    // Two records never share an address in the store, so the list is given directly.
    SearchDeviceViewController page(flowOptions());
    AddressField* field = page.addressField();
    ConnectByIpDeviceList a;
    a.deviceIp = "10.1.1.2";
    a.timeInterval = 5;
    QuorviGlobal::realm_insertOrUpdate_connectByIp(a);
    field->becomeFirstResponder();
    field->mouseDown();
    ASSERT_EQ(field->fiveConnectedIP().size(), 1);
    EXPECT_EQ(field->suggestionsFor("10.1").size(), 1);
}

// ----- the log folder ---------------------------------------------------------------------------

TEST_F(ConnectPageUi, TenQuickClicksOpenTheLogFolder) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "openUrl");
    const QPoint at(400, 300);
    for (int i = 0; i < 9; ++i) {
        QTest::mouseClick(search, Qt::LeftButton, {}, at);
        clock().advance(100);
    }
    EXPECT_TRUE(catcher.opened.isEmpty());
    QTest::mouseClick(search, Qt::LeftButton, {}, at);
    ASSERT_EQ(catcher.opened.size(), 1);
    EXPECT_EQ(catcher.opened.first().toLocalFile(), Paths::logsDir());

    // A pause starts a new run of clicks.
    clock().advance(QApplication::doubleClickInterval() + 1);
    for (int i = 0; i < 9; ++i) {
        QTest::mouseClick(show, Qt::LeftButton, {}, at);
        clock().advance(i == 4 ? QApplication::doubleClickInterval() + 1 : 100);
    }
    QTest::mouseClick(show, Qt::LeftButton, {}, at);
    EXPECT_EQ(catcher.opened.size(), 1);
    QDesktopServices::unsetUrlHandler("file");
}

// ----- the history page -------------------------------------------------------------------------

namespace {

QList<HistoryDeviceList> historyFixture(int count, qint64 nowSeconds) {
    QList<HistoryDeviceList> out;
    for (int i = 0; i < count; ++i) {
        HistoryDeviceList r;
        r.deviceIp = QString("192.168.1.%1").arg(100 + i);
        r.deviceName = QString("Room %1").arg(i);
        r.timeInterval = double(nowSeconds - (i + 1) * 3600);  // Room 0 is the newest
        out << r;
    }
    return out;
}

QByteArray discoveryReply(const QString& name, qint64 features) {
    return QString("0:%1:8121:0:0:%2:1e").arg(name).arg(features, 0, 16).toUtf8();
}

QStringList historyAddresses(const HistoryDeviceViewController& page) {
    QStringList out;
    for (const auto& r : page.historyRows()) out << r.deviceIp;
    return out;
}

}  // namespace

TEST_F(ConnectPageUi, HistoryTablesByRecordCount) {
    struct Case {
        int records;
        QStringList wantRows;  // oldest first, the newest in the last row
        int wantLayout;
        int wantBoxHeight;
    };
    const Case cases[] = {
        {0, {}, 0, 312},
        {3, {"192.168.1.102", "192.168.1.101", "192.168.1.100"}, 3, 185},
        {7, {"192.168.1.104", "192.168.1.103", "192.168.1.102", "192.168.1.101", "192.168.1.100"}, -1, 312},
    };
    for (const Case& c : cases) {
        QuorviGlobal::realm_deleteAll();
        for (const auto& r : historyFixture(c.records, clock().epochMs() / 1000)) QuorviGlobal::realm_insertOrUpdate(r);
        HistoryDeviceViewController page;
        EXPECT_EQ(historyAddresses(page), c.wantRows) << c.records;
        EXPECT_EQ(page.layoutCount(), c.wantLayout) << c.records;
        EXPECT_EQ(page.historyDevice_historyDeviceBox->height(), c.wantBoxHeight) << c.records;
        EXPECT_EQ(page.historyDevice_historyDeviceBox->y(), 0) << c.records;
        EXPECT_EQ(page.historyDevice_historyDeviceEmptyLabel->isHidden(), c.records != 0) << c.records;
        EXPECT_EQ(page.historyDevice_historyDeviceTableView->isHidden(), c.records == 0) << c.records;
        EXPECT_EQ(page.historyDevice_historyDeviceTableView->rowCount(), int(c.wantRows.size())) << c.records;
        if (c.records == 0) {
            EXPECT_EQ(page.historyDevice_historyDeviceEmptyLabel->text(), "No receiver has been used yet");
        }
        if (c.records == 3) {
            auto* offline = qobject_cast<QLabel*>(page.historyDevice_historyDeviceTableView->cellWidget(2, 2));
            ASSERT_NE(offline, nullptr);
            EXPECT_EQ(offline->text(), "Offline");
            // Count-3 layout: online list 247 high, its bottom 82 above the page's bottom.
            EXPECT_EQ(page.historyDevice_showDeviceTableView->geometry(), QRect(156, 630 - 82 - 247, 550, 247));
        }
        page.stopDeviceSearch();
    }
}

TEST_F(ConnectPageUi, HistoryOnlineReceiversMoveOutOfTheOfflineTableAndAgeOut) {
    for (const auto& r : historyFixture(3, clock().epochMs() / 1000)) QuorviGlobal::realm_insertOrUpdate(r);
    HistoryDeviceViewController page;
    struct Delegate : HistoryDeviceOperator {
        QList<QPair<DevicePtr, DevicesManager*>> calls;
        void connectOperator(const DevicePtr& d, DevicesManager* m) override { calls << qMakePair(d, m); }
    } delegate;
    page.setHistoryDeviceDelegate(&delegate);
    ASSERT_EQ(page.historyRows().size(), 3);
    EXPECT_TRUE(page.compareTimerRunning());

    auto report = [&](const QString& ip, const QString& name, qint64 features = 0x100) {
        page.deviceManager()->onUdpSocketDidReceiveData(discoveryReply(name, features), 100, ip);
        QApplication::processEvents();
    };
    report("192.168.1.101", "Room 1");  // a history record comes online
    report("192.168.1.77", "New room");  // a receiver with no history
    ASSERT_EQ(page.onlineRows().size(), 2);
    EXPECT_EQ(historyAddresses(page), (QStringList{"192.168.1.102", "192.168.1.100"}));
    EXPECT_EQ(page.layoutCount(), 2);
    QTableWidget* online = page.historyDevice_showDeviceTableView;
    EXPECT_EQ(qobject_cast<QLabel*>(online->cellWidget(0, 1))->text(),
              QuorviGlobal::usageHistory(double(clock().epochMs() / 1000 - 2 * 3600)));
    EXPECT_EQ(qobject_cast<QLabel*>(online->cellWidget(1, 1))->text(), "Not used yet");

    // A new name moves the receiver to the end.
    report("192.168.1.101", "Room 1 renamed");
    ASSERT_EQ(page.onlineDevices().size(), 2);
    EXPECT_EQ(page.onlineDevices().last()->mDevicename, "Room 1 renamed");

    // The row's Connect passes its receiver and the page's own search.
    auto* rowButton = qobject_cast<ConnectCellView*>(online->cellWidget(1, 2))->connectButton;
    rowButton->performClick();
    ASSERT_EQ(delegate.calls.size(), 1);
    EXPECT_EQ(delegate.calls.first().first->mHostIp, "192.168.1.101");
    EXPECT_EQ(delegate.calls.first().second, page.deviceManager());

    // Ageing: a receiver that did not report within a 9 s tick leaves; a silent tick empties all.
    clock().advance(HistoryDeviceViewController::kCompareIntervalMs);  // both reported: both stay
    ASSERT_EQ(page.onlineDevices().size(), 2);
    report("192.168.1.77", "New room");
    clock().advance(HistoryDeviceViewController::kCompareIntervalMs);
    ASSERT_EQ(page.onlineDevices().size(), 1);
    EXPECT_EQ(page.onlineDevices().first()->mHostIp, "192.168.1.77");
    // A row without a receiver behind it connects nobody.
    page.historyDevice_connectButtonClickAction(1);
    EXPECT_EQ(delegate.calls.size(), 1);
    clock().advance(HistoryDeviceViewController::kCompareIntervalMs);
    EXPECT_TRUE(page.onlineDevices().isEmpty());
    EXPECT_EQ(online->rowCount(), 0);

    // "historyDeviceStopSearch" ends the search and its timer.
    NotificationCenter::defaultCenter().post("historyDeviceStopSearch");
    EXPECT_FALSE(page.compareTimerRunning());
    report("192.168.1.77", "New room");
    EXPECT_TRUE(page.onlineDevices().isEmpty());
}

TEST_F(ConnectPageUi, HistoryPageConnectsThroughTheDeviceListPage) {
    show->showDevice_historyListAboveButtonClickAction();
    HistoryDeviceViewController* page = show->historyDeviceViewController();
    ASSERT_NE(page, nullptr);
    page->deviceManager()->onUdpSocketDidReceiveData(discoveryReply("Hall", 0x100), 100, "127.0.0.50");
    QApplication::processEvents();
    ASSERT_EQ(page->onlineDevices().size(), 1);
    page->historyDevice_connectButtonClickAction(0);
    ASSERT_NE(show->connectFlow().chosenDevice(), nullptr);
    EXPECT_EQ(show->connectFlow().chosenDevice(), page->onlineDevices().first());
    EXPECT_EQ(show->connectFlow().historyPageManager(), page->deviceManager());
}

// Discovery serves the page that is shown: the history page lists what it finds, and the list page
// takes it back, whatever the pages left behind do later.
TEST_F(ConnectPageUi, HistoryPageListsReceiversDiscoveryFinds) {
    recordUse("127.0.0.50", "Hall", 3600);
    recordUse("127.0.0.51", "Annex", 7200);
    const QList<DevicePtr> hall = {receiver("127.0.0.50", "Hall")};
    discovery.reply(hall);
    ASSERT_EQ(shown(), show);

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        show->showDevice_historyListAboveButtonClickAction();
        HistoryDeviceViewController* page = show->historyDeviceViewController();
        ASSERT_EQ(shown(), page);
        QApplication::processEvents();  // a page of the round before goes now
        ASSERT_TRUE(discovery.running);
        discovery.reply(hall);
        QApplication::processEvents();
        ASSERT_EQ(page->onlineDevices().size(), 1);
        EXPECT_EQ(page->onlineDevices().first()->mHostIp, "127.0.0.50");
        EXPECT_EQ(page->historyDevice_showDeviceTableView->rowCount(), 1);
        EXPECT_EQ(historyAddresses(*page), QStringList{"127.0.0.51"}) << "an online receiver is not offline history";

        page->historyDevice_historyListAboveButtonClickAction();
        EXPECT_EQ(shown(), show);
        EXPECT_TRUE(discovery.running) << "the history page's stop leaves the list page's search running";
        discovery.reply({receiver("127.0.0.50", "Hall"), receiver("127.0.0.51", "Annex")});
        EXPECT_EQ(show->showDevice_listTableView->rowCount(), 2);
    }
}

// ----- pictures -----------------------------------------------------------------------------------

TEST_F(ConnectPageUi, PagesArePaintedToPngs) {
    recordUse("192.168.1.41", "Meeting room 2", 3 * 86400);
    savePng(search, "SearchDeviceViewController_firstRound");
    discovery.reply({receiver("192.168.1.40", "Board room"), receiver("192.168.1.41", "Meeting room 2"),
                     receiver("192.168.1.77", "Lecture hall with a rather long receiver name")});
    show->showDevice_listTableView->selectRow(1);
    savePng(show, "ShowDeviceViewController");

    discovery.reply({});
    savePng(search, "SearchDeviceViewController_searching");
    search->showEmptyInputTip();
    savePng(search, "SearchDeviceViewController_emptyInput");
    onNetwork(false);
    search->showNoWifiState(true);
    savePng(search, "SearchDeviceViewController_noNetwork");
    onNetwork(true);

    for (int count : {0, 3, 7}) {
        QuorviGlobal::realm_deleteAll();
        for (const auto& r : historyFixture(count, clock().epochMs() / 1000)) QuorviGlobal::realm_insertOrUpdate(r);
        HistoryDeviceViewController page;
        page.deviceManager()->onUdpSocketDidReceiveData(discoveryReply("Board room", 0x100), 100, "192.168.1.40");
        page.deviceManager()->onUdpSocketDidReceiveData(discoveryReply("Room 0", 0x100), 100, "192.168.1.100");
        QApplication::processEvents();
        savePng(&page, QString("HistoryDeviceViewController_%1").arg(count));
        page.stopDeviceSearch();
    }
}

// The same pages in a right-to-left language and in two with long words, for a person to look at:
// the Arabic ones must be mirrored.
TEST_F(ConnectPageUi, PagesInOtherLanguagesArePaintedToPngs) {
    recordUse("192.168.1.41", "Meeting room 2", 3 * 86400);
    for (const QString code : {"ar", "de", "ru", "ja"}) {
        LanguageManager::sharedManager().setLanguage(code);
        // Fresh pages for each language, as after a start in it.
        delete show;
        delete search;
        launch();
        savePng(search, "SearchDeviceViewController_firstRound_" + code);
        EXPECT_EQ(show->layoutDirection(), code == "ar" ? Qt::RightToLeft : Qt::LeftToRight) << code.toStdString();
        discovery.reply({receiver("192.168.1.40", "Board room"), receiver("192.168.1.41", "Meeting room 2"),
                         receiver("192.168.1.77", "Lecture hall with a rather long receiver name")});
        show->showDevice_listTableView->selectRow(1);
        savePng(show, "ShowDeviceViewController_" + code);
        // The go arrow points the way the text runs: its head holds most of its white on that side.
        const QImage arrow = show->showDevice_ipOrPinButton->icon().pixmap(QSize(30, 30)).toImage();
        int left = 0, right = 0;
        for (int y = 0; y < arrow.height(); ++y) {
            for (int x = 0; x < arrow.width(); ++x) {
                const QColor c = arrow.pixelColor(x, y);
                if (c.alpha() > 200 && c.red() > 200 && c.green() > 200 && c.blue() > 200) ++(x < arrow.width() / 2 ? left : right);
            }
        }
        EXPECT_EQ(left > right, code == "ar") << code.toStdString() << " " << left << "/" << right;
        discovery.reply({});
        savePng(search, "SearchDeviceViewController_searching_" + code);
        search->showEmptyInputTip();
        savePng(search, "SearchDeviceViewController_emptyInput_" + code);
        // Wrapped tips keep every line.
        QLabel* tips = search->searchDev_NetTipContent;
        EXPECT_GE(tips->height(), tips->heightForWidth(tips->width())) << code.toStdString();
    }
    LanguageManager::sharedManager().setLanguage("en");
    EXPECT_EQ(show->layoutDirection(), Qt::LeftToRight);
}

// ----- the main window on the screen ------------------------------------------------------------------

namespace {

// The frame of a top-level window lies wholly inside the area.
::testing::AssertionResult liesWithin(const QRect& frame, const QRect& area) {
    if (area.contains(frame)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "frame " << frame.x() << "," << frame.y() << " " << frame.width() << "x"
                                         << frame.height() << " is not inside " << area.x() << "," << area.y() << " "
                                         << area.width() << "x" << area.height();
}

// The controls a person uses on a page: buttons and fields that are shown.
QList<QWidget*> controlsOf(QWidget* page) {
    QList<QWidget*> out;
    for (QWidget* w : page->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(page)) continue;
        if (qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w)) out << w;
    }
    return out;
}

}  // namespace

// Runs in a child whose screen is small (see the next test); its windows are the application's.
TEST_F(ConnectPageUi, SmallScreenChild) {
    if (!qEnvironmentVariableIsSet("QUORVI_SMALL_SCREEN_CHILD")) GTEST_SKIP() << "runs inside the next test";
    Window* window = mainWindow();
    const QRect area = window->screen()->availableGeometry();
    std::printf("screen %dx%d, scale %.1f\n", area.width(), area.height(), window->screen()->devicePixelRatio());
    // As at start-up: the first-launch name window over the main window, then the window itself.
    auto& name = ModifyDeviceNameWindowController::sharedInteractionTipWindow();
    name.presentFirstLaunchPrompt(window);
    window->showAs(Showing::KeyWhileActive);
    ASSERT_TRUE(waitUntil([&] { return window->isVisible() && name.isVisible(); }));
    QApplication::processEvents();

    EXPECT_TRUE(liesWithin(window->frameGeometry(), area)) << "the main window";
    EXPECT_TRUE(liesWithin(name.frameGeometry(), area)) << "the name window";
    EXPECT_LE((name.frameGeometry().center() - window->frameGeometry().center()).manhattanLength(), 4)
        << "the name window at " << name.frameGeometry().x() << "," << name.frameGeometry().y() << " "
        << name.frameGeometry().width() << "x" << name.frameGeometry().height() << " is not centred over the main window at "
        << window->frameGeometry().x() << "," << window->frameGeometry().y() << " " << window->frameGeometry().width() << "x"
        << window->frameGeometry().height();
    const QString top = WidgetEvents::savePicture(window, "main_window_small_screen_top");
    EXPECT_FALSE(top.isEmpty());
    std::printf("picture: %s\n", qPrintable(top));
    name.close();

    // The page keeps the size it is drawn for and scrolls: every control can be brought into sight.
    auto* scroll = window->findChild<QScrollArea*>();
    ASSERT_NE(scroll, nullptr);
    EXPECT_GE(search->width(), search->minimumWidth());
    EXPECT_GE(search->height(), search->minimumHeight());
    const QList<QWidget*> controls = controlsOf(search);
    ASSERT_FALSE(controls.isEmpty());
    for (QWidget* control : controls) {
        scroll->ensureWidgetVisible(control, 0, 0);
        const QRect at(control->mapTo(scroll->viewport(), QPoint(0, 0)), control->size());
        EXPECT_TRUE(scroll->viewport()->rect().contains(at)) << control->objectName().toStdString();
    }
    scroll->ensureWidgetVisible(search->searchDev_NetTipContent, 0, 0);
    const QString bottom = WidgetEvents::savePicture(window, "main_window_small_screen_scrolled");
    EXPECT_FALSE(bottom.isEmpty());
    std::printf("picture: %s\n", qPrintable(bottom));
}

// At scale 2 on a 1600x900 screen (800x450 to the windows) the main window, which needs 860 by
// about 650 for its pages, still lies wholly on the screen, the first-launch name window is
// centred over it, and the page scrolls so that nothing is out of reach.
TEST(MainWindowOnASmallScreen, FitsTheScreenAtScaleTwo) {
    QTemporaryFile config(QDir::tempPath() + "/quorvi-small-screen-XXXXXX.json");
    ASSERT_TRUE(config.open());
    config.write(R"({"screens": [{"name": "Small", "x": 0, "y": 0, "width": 1600, "height": 900,
                    "logicalDpi": 96, "logicalBaseDpi": 96, "dpr": 1.0}]})");
    config.flush();
    QProcessEnvironment env;
    env.insert("QUORVI_SMALL_SCREEN_CHILD", "1");
    env.insert("QT_QPA_PLATFORM", "offscreen:configfile=" + config.fileName());
    env.insert("QT_SCALE_FACTOR", "2");
    const ChildTestRun child = runTestInChild("ConnectPageUi.SmallScreenChild", env);
    const QByteArray& output = child.output;
    ASSERT_TRUE(child.ended) << "the child hung:\n" << output.toStdString();
    EXPECT_EQ(child.exitCode, 0) << output.toStdString();
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    EXPECT_TRUE(output.contains("screen 800x450, scale 2.0")) << output.toStdString();
    for (const QByteArray& line : output.split('\n'))
        if (line.startsWith("picture")) std::printf("%s\n", line.constData());
}

// ----- words at the end of work that runs on after the click --------------------------------------------

// A word on the main window: at its bottom, inside it, above the page; it takes neither the keyboard
// focus nor the clicks meant for the page, a long one wraps inside the window, a new one replaces the
// last and gets the whole time again, and it goes by itself after its time.
TEST_F(ConnectPageUi, NoticeStaysOutOfTheWayAndGoesAfterItsTime) {
    Window* window = mainWindow();
    window->setContentView(search);
    window->showAs(Showing::KeyWhileActive);
    ASSERT_TRUE(waitUntil([&] { return QApplication::activeWindow() == window; }));
    search->searchDev_ipOrPinEdit->setFocus();
    ASSERT_EQ(QApplication::focusWidget(), search->searchDev_ipOrPinEdit);

    TransientNotice* notice = TransientNotice::showOver(window, "The logs were exported.");
    ASSERT_NE(notice, nullptr);
    QApplication::processEvents();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_EQ(QApplication::focusWidget(), search->searchDev_ipOrPinEdit);
    const QRect at = notice->geometry();
    EXPECT_TRUE(window->rect().contains(at));
    EXPECT_LE(qAbs(at.center().x() - window->rect().center().x()), 1);
    EXPECT_GT(at.top(), window->height() / 2);
    // A click where it stands reaches the page beneath.
    EXPECT_NE(window->childAt(at.center()), notice);
    EXPECT_TRUE(search->isAncestorOf(window->childAt(at.center())) || window->childAt(at.center()) == search);

    clock().advance(TransientNotice::kShownMs - 1000);
    const QString long_ = QString("“%1.pdf” could not be sent to the receiver.").arg(QString("a very long file name ").repeated(8));
    EXPECT_EQ(TransientNotice::showOver(window, long_, TransientNotice::Kind::Failed), notice);
    EXPECT_EQ(notice->text(), long_);
    EXPECT_TRUE(window->rect().contains(notice->geometry()));
    EXPECT_GE(notice->height(), notice->heightForWidth(notice->width()));
    clock().advance(TransientNotice::kShownMs - 1);
    EXPECT_TRUE(notice->isVisible()) << "the second word has its whole time";
    clock().advance(1);
    EXPECT_FALSE(notice->isVisible());
    EXPECT_EQ(TransientNotice::of(window), notice);
}

// The Log item of the main menu and of a page's gear menu: the export ends with a word on the main
// window that says where the archive is (it stays until the user acts: a whole path takes a moment
// to read), and so does its failure (a folder stands where the archive goes).
TEST_F(ConnectPageUi, LogExportEndsWithANoticeOnTheMainWindow) {
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler("file", &catcher, "openUrl");
    QuorviGlobal::setOnlyWindow(mainWindow());
    mainWindow()->showAs(Showing::KeyWhileActive);
    QMenuBar bar;
    MainMenu menu(&bar);
    PageSettingsMenu gear(search, "searchViewSetButton");
    struct Case {
        const char* name;
        bool mainMenu;
        bool blocked;
        const char* text;
    };
    const Case cases[] = {
        {"main menu", true, false, "The logs were saved as "},
        {"main menu, blocked", true, true, "The logs could not be exported."},
        {"gear menu", false, false, "The logs were saved as "},
        {"gear menu, blocked", false, true, "The logs could not be exported."},
    };
    QString archive;
    QStringList blockers;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Where this export's archive goes (named by the time).
        archive = QDir(Paths::logsDir())
                      .filePath(LogArchive::clientArchiveName(QDateTime::fromMSecsSinceEpoch(clock().epochMs()),
                                                              BundleInfo::bundleName()));
        if (c.blocked) {
            blockers << archive;
            ASSERT_TRUE(QDir().mkpath(archive));
            QFile keep(archive + "/keep");
            ASSERT_TRUE(keep.open(QIODevice::WriteOnly));
        }
        if (c.mainMenu) {
            menu.getLogs->trigger();
        } else {
            QAction* item = nullptr;
            for (QAction* a : gear.buildMenu()->actions())
                if (a->text() == "Export Logs") item = a;
            ASSERT_NE(item, nullptr);
            item->trigger();
        }
        TransientNotice* notice = nullptr;
        ASSERT_TRUE(waitUntil(
            [&] {
                notice = TransientNotice::of(mainWindow());
                return notice && notice->isVisible() && notice->text().startsWith(c.text);
            },
            20000))
            << (notice ? notice->text().toStdString() : "no notice");
        EXPECT_EQ(notice->kind(), c.blocked ? TransientNotice::Kind::Failed : TransientNotice::Kind::Done);
        EXPECT_EQ(QFileInfo(archive).isFile(), !c.blocked);
        EXPECT_EQ(notice->text().contains(archive), !c.blocked) << notice->text().toStdString();
        clock().advance(TransientNotice::kShownMs);
        EXPECT_EQ(notice->isVisible(), !c.blocked);
        WidgetEvents::keyPress(mainWindow(), Qt::Key_Shift);
        EXPECT_FALSE(notice->isVisible());
    }
    EXPECT_EQ(catcher.opened.size(), 4);
    for (const QString& blocker : blockers) QDir(blocker).removeRecursively();
    QDesktopServices::unsetUrlHandler("file");
}

// What a word hides of the controls the page shows: the user's buttons, fields and links.
QStringList controlsUnder(const TransientNotice* notice, QWidget* window) {
    QStringList hidden;
    const QRect at(notice->mapTo(window, QPoint(0, 0)), notice->size());
    for (QWidget* w : window->findChildren<QWidget*>()) {
        if (!w->isVisibleTo(window) || !(qobject_cast<QAbstractButton*>(w) || qobject_cast<QLineEdit*>(w) || qobject_cast<KRCustomBtn*>(w)))
            continue;
        QRect r(w->mapTo(window, QPoint(0, 0)), w->size());
        for (QWidget* up = w->parentWidget(); up && up != window; up = up->parentWidget()) r &= QRect(up->mapTo(window, QPoint(0, 0)), up->size());
        if (r.intersects(at)) hidden << w->objectName() + " " + w->metaObject()->className();
    }
    return hidden;
}

// A word that stays until the user acts hides no control, on the list page with one receiver or a
// full list, on the start page, and after the list page came while it was shown; a click on the
// link for a receiver that is not listed takes the word away and opens the link's window.
TEST_F(ConnectPageUi, AStayingNoticeHidesNoControlAndAClickOnOneActs) {
    Window* window = mainWindow();
    QuorviGlobal::setOnlyWindow(window);
    window->showAs(Showing::KeyWhileActive);
    const QString archive = "/home/maria/.local/state/Quorvi/Logs/QuorviMacClientLog-2026-12-16-10-41-07.zip";
    QList<DevicePtr> many;
    for (int i = 0; i < 9; ++i) many << receiver(QString("127.0.0.%1").arg(40 + i), QString("Room %1").arg(i));
    struct Case {
        const char* name;
        QList<DevicePtr> receivers;
        bool listAfterTheWord;
    };
    const Case cases[] = {
        {"start page", {}, false},
        {"one receiver", {receiver("127.0.0.40", "Board room")}, false},
        {"a full list", many, false},
        {"the list comes after the word", {receiver("127.0.0.40", "Board room")}, true},
    };
    for (const QString code : {"en", "ar"}) {
        LanguageManager::sharedManager().setLanguage(code);
        for (const Case& c : cases) {
            SCOPED_TRACE(code.toStdString() + ", " + c.name);
            discovery.reply({});
            if (!c.listAfterTheWord) discovery.reply(c.receivers);
            QApplication::processEvents();
            Notices::logsExported(true, archive);
            if (c.listAfterTheWord) discovery.reply(c.receivers);
            QApplication::processEvents();
            QApplication::processEvents();
            ASSERT_EQ(shown(), c.receivers.isEmpty() ? (QWidget*)search : (QWidget*)show);
            const TransientNotice* notice = TransientNotice::of(window);
            ASSERT_TRUE(notice && notice->isVisible());
            EXPECT_TRUE(window->rect().contains(notice->geometry()));
            EXPECT_GE(notice->height(), notice->heightForWidth(notice->width())) << "a line of the word is cut";
            EXPECT_EQ(controlsUnder(notice, window), QStringList());
            if (!c.receivers.isEmpty()) {
                EXPECT_TRUE(show->showDevice_search_hint->isVisible());
            }
            EXPECT_FALSE(WidgetEvents::savePicture(window, QString("notice_over_controls_%1_%2").arg(c.name).arg(code).replace(' ', '_')).isEmpty());
            WidgetEvents::keyPress(window, Qt::Key_Shift);
            EXPECT_FALSE(notice->isVisible());
        }
    }
    LanguageManager::sharedManager().setLanguage("en");

    // The link, clicked while the word is shown: both happen.
    SearchHintWin& hint = SearchHintWin::sharedInteractionHintWindow();
    hint.close();
    Notices::logsExported(true, archive);
    QApplication::processEvents();
    const TransientNotice* notice = TransientNotice::of(window);
    ASSERT_TRUE(notice->isVisible());
    QTest::mouseMove(show->showDevice_search_hint);
    QTest::mouseClick(show->showDevice_search_hint, Qt::LeftButton);
    EXPECT_FALSE(notice->isVisible());
    EXPECT_TRUE(hint.isVisible());
    hint.close();
}

// The words on the start page, for a person to look at.
TEST_F(ConnectPageUi, NoticesArePaintedToPngs) {
    Window* window = mainWindow();
    QuorviGlobal::setOnlyWindow(window);
    window->setContentView(search);
    window->showAs(Showing::KeyWhileActive);
    for (const QString code : {"en", "ar", "ja", "ur"}) {
        LanguageManager::sharedManager().setLanguage(code);
        Notices::fileShared(true, "Quarterly report.pdf");
        EXPECT_FALSE(WidgetEvents::savePicture(window, "notice_file_shared_" + code).isEmpty());
        Notices::fileSaved(false, "slides.pdf");
        EXPECT_FALSE(WidgetEvents::savePicture(window, "notice_file_not_saved_" + code).isEmpty());
        Notices::logsExported(true, "/home/maria/.local/state/Quorvi/Logs/QuorviMacClientLog-2026-12-16-10-41-07.zip");
        EXPECT_FALSE(WidgetEvents::savePicture(window, "notice_logs_exported_" + code).isEmpty());
        WidgetEvents::keyPress(window, Qt::Key_Shift);
    }
    LanguageManager::sharedManager().setLanguage("en");
}

#include "ConnectPagesTest.moc"
