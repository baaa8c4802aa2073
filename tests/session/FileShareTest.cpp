// File sharing from the connected page (the gate, the chooser, the path the receiver opens) and
// receiving a receiver's file (the offer window, its 10 s answer, the resumable download against
// a loopback HTTP file server).
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeFileServer.h"
#include "peers/FakeModerator.h"
#include "peers/FakeReceiver.h"
#include "peers/FakeReceiverHttp.h"
#include "peers/LoopbackHttpsServer.h"
#include "platform/FreshStart.h"
#include "platform/Paths.h"
#include "platform/Window.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeServicePublisher.h"
#include "session/ConnectSucceedViewController.h"
#include "session/FileShareServer.h"
#include "session/QVSessionDownloader.h"
#include "session/ReceiveFileWindowController.h"
#include "session/SessionTestSupport.h"
#include "support/HttpFetch.h"
#include "support/LogCapture.h"
#include "support/TestSupport.h"
#include "support/WidgetEvents.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/TransientNotice.h"

#include <QComboBox>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFontMetrics>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSslConfiguration>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <fcntl.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>


namespace {

using sessiontest::clickButton;

void drain() {
    for (int i = 0; i < 3; ++i) QCoreApplication::processEvents();
}

// --- the path the receiver opens, the MIME type ---------------------------------------------------------

TEST(FileSharePaths, SharedPathAndMimeType) {
    struct Row {
        const char* url;
        const char* boot;
        const char* path;
    };
    const Row rows[] = {
        {"file:///Users/me/a%20b.pdf", "Macintosh HD", "/Macintosh%20HD/Users/me/a%20b.pdf"},
        {"file:///Volumes/Stick/a.pdf", "Macintosh HD", "/Stick/a.pdf"},
        {"file:///Volumes/Stick/dir/../a.pdf", "Disk", "/Stick/a.pdf"},
        {"file:///home/me/notes.txt", "Root", "/Root/home/me/notes.txt"},
    };
    for (const Row& r : rows) {
        EXPECT_EQ(ConnectSucceedViewController::sharedPathForFileURL(r.url, r.boot), QString(r.path)) << r.url;
    }
    // Files on a removable volume appear below /Volumes, every other file as itself.
    EXPECT_EQ(ConnectSucceedViewController::fileURLForSharing("/home/me/a b.pdf"), "file:///home/me/a%20b.pdf");

    EXPECT_EQ(ConnectSucceedViewController::getMimeTypeByURL("file:///a/b.pdf"), "application/pdf");
    EXPECT_EQ(ConnectSucceedViewController::getMimeTypeByURL("file:///a/Report.PDF"), "*/*");  // case matters
    EXPECT_EQ(ConnectSucceedViewController::getMimeTypeByURL("file:///a/README"), "*/*");
    EXPECT_EQ(ConnectSucceedViewController::getMimeTypeByURL("file:///a/x.mp4"), "video/mp4");
}

TEST(FileShareServer, StartsAnnouncesAndStops) {
    auto publisher = std::make_unique<FakeServicePublisher>();
    FakeServicePublisher* fake = publisher.get();
    SharedFileHttpServer::Options o;
    o.bindAddress = "127.0.0.1";
    o.port = 0;
    FileShareServer server(o, std::move(publisher));
    server.initHttpServer();
    ASSERT_TRUE(server.server().isRunning());
    EXPECT_TRUE(fake->isPublished());
    EXPECT_EQ(fake->lastType, "_http._tcp.");
    EXPECT_EQ(fake->lastPort, server.server().port());
    server.shareFile(SharedFileGrant{"127.0.0.1", "/a", "/tmp/a", "text/plain", false});
    EXPECT_TRUE(server.server().grant().has_value());
    server.stopHttpServer();
    EXPECT_FALSE(server.server().isRunning());
    EXPECT_FALSE(server.server().grant().has_value());
    EXPECT_EQ(fake->withdrawals, 1);

    // A port in use: logged, no announcement, the page goes on.
    FileShareServer first(o, std::make_unique<FakeServicePublisher>());
    first.initHttpServer();
    SharedFileHttpServer::Options same = o;
    same.port = first.server().port();
    auto second = std::make_unique<FakeServicePublisher>();
    FakeServicePublisher* secondFake = second.get();
    FileShareServer clash(same, std::move(second));
    clash.initHttpServer();
    EXPECT_FALSE(clash.server().isRunning());
    EXPECT_FALSE(secondFake->isPublished());
}

// --- the page: gate, chooser, offers ---------------------------------------------------------------------

// Records what is served.
struct RecordingFileServer : SharedFileServer {
    QStringList calls;
    std::optional<SharedFileGrant> grant;
    void initHttpServer() override { calls << "init"; }
    void shareFile(std::optional<SharedFileGrant> g) override {
        calls << "share";
        grant = g;
    }
    void stopHttpServer() override { calls << "stop"; }
};

class GatePage : public ConnectSucceedViewController {
public:
    using ConnectSucceedViewController::ConnectSucceedViewController;
    int choosers = 0;
    bool recordChooser = true;
    void shareFileItemsPack(Showing how) override {
        ++choosers;
        if (!recordChooser) ConnectSucceedViewController::shareFileItemsPack(how);
    }
};

class FileShareTest : public sessiontest::ConnectedReceiverTest {
protected:
    FileShareTest() : ConnectedReceiverTest(QStringLiteral("127.0.0.7")) {}
    void SetUp() override {
        ConnectedReceiverTest::SetUp();
        if (HasFatalFailure()) return;
        ConnectSucceedServices s = pageServices();
        s.fileServer = files;
        page = new GatePage(s);
        page->connectSucceed_initValue();
        page->connectSucceed_initListen();
        showPage(page);
        window.resize(720, 480);
        window.show();
    }
    void TearDown() override {
        offer().stopShowTimer();
        offer().close();
        offer().downloader.reset();
        if (offer().saveDialog) delete offer().saveDialog.data();
        warn().close();
        delete page;
        QVSessionDownloader::setFreeSpaceProbeForTesting({});
        ConnectedReceiverTest::TearDown();
    }
    void describeDevice(Device& d) override { d.sendfileModel = 1; }
    static ReceiveFileWindowController& offer() { return ReceiveFileWindowController::sharedReceiveFileWindow(); }
    QList<qint64> values(const char* key) const {
        QList<qint64> out;
        for (const QJsonObject& o : peer.receivedWithKey(QString::fromLatin1(key))) out << o.value(QLatin1String(key)).toInteger();
        return out;
    }
    void offerFile(const QString& url, const QString& name = QStringLiteral("slides.pdf")) {
        peer.pushMessage({{"requestShareFile", url}, {"name", name}, {"mime", "application/pdf"}});
    }
    // Offers a file, presses Save and saves it into folder as typed (the proposed name when null);
    // returns the name the save dialog proposed.
    QString saveOffered(const QString& url, const QString& name, const QString& folder, const QString& typed = {}) {
        offerFile(url, name);
        EXPECT_TRUE(waitUntil([&] { return offer().isVisible(); }));
        clickButton(offer().saveBtn);
        QFileDialog* dialog = offer().saveDialog;
        if (!dialog) {
            ADD_FAILURE() << "no save dialog";
            return {};
        }
        auto* nameField = dialog->findChild<QLineEdit*>();
        const QString proposed = nameField ? nameField->text() : QString();
        dialog->setDirectory(folder);
        dialog->selectFile(QDir(folder).filePath(typed.isNull() ? proposed : typed));
        static_cast<QDialog*>(dialog)->accept();
        return proposed;
    }

    std::shared_ptr<RecordingFileServer> files = std::make_shared<RecordingFileServer>();
    GatePage* page = nullptr;
};

TEST_F(FileShareTest, GateByModeAndNetwork) {
    struct Row {
        const char* name;
        bool moderated;
        qint32 mode;
        bool safe;
        bool cross;
        int choosers;
        QString warnId;
        int requests;  // {"requestCast":7} sent
    };
    const Row rows[] = {
        {"no moderator", false, 0, false, false, 1, "", 0},
        {"allowed", true, 1, false, false, 1, "", 0},
        {"forbidden", true, 0, false, false, 0, "fileShare_forbid", 0},
        {"ask, safe mode", true, 2, true, false, 1, "", 0},
        {"ask", true, 2, false, false, 0, "fileShare_initiativeRequest", 1},
        {"waiting room", true, 4, false, false, 0, "", 0},
        {"cross network before all", true, 1, false, true, 0, "forbid_fileshare_forCross", 0},
    };
    int asked = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        closeWarning();
        page->choosers = 0;
        page->isSupportMasterControl = r.moderated;
        device->sendfileModel = r.mode;
        device->dravekSafetyVer = r.safe;
        device->isCrossNetworkMode = r.cross;
        page->fileShareButtonClickPack();
        drain();
        EXPECT_EQ(page->choosers, r.choosers);
        EXPECT_EQ(warn().masterConWarn_button->objectName(), r.warnId);
        asked += r.requests;
        ASSERT_TRUE(waitUntil([&] { return peer.receivedWithKey("requestCast").size() == asked; }));
    }
    EXPECT_EQ(values("requestCast"), QList<qint64>{7});
}

TEST_F(FileShareTest, FileButtonOfTheConnectedPageRunsTheGate) {
    page->isSupportMasterControl = true;
    for (qint32 mode : {1, 0}) {
        device->sendfileModel = mode;
        page->choosers = 0;
        warn().masterConWarn_button->setObjectName(QString());
        QTest::mouseClick(page->connectSucceed_fileShareButton, Qt::LeftButton);
        drain();
        EXPECT_EQ(page->choosers, mode == 1 ? 1 : 0) << mode;
        EXPECT_EQ(warn().masterConWarn_button->objectName(), mode == 1 ? QString() : QString("fileShare_forbid")) << mode;
        warn().close();
    }
}

TEST_F(FileShareTest, ChooserSharesTheFileWithTheReceiverOnly) {
    QTemporaryDir dir;
    const QString file = dir.filePath("a b.pdf");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("pdf");
    f.close();

    page->recordChooser = false;
    page->fileShareButtonClickPack();
    ASSERT_TRUE(page->shareFilePanel);
    QFileDialog* panel = page->shareFilePanel;
    EXPECT_TRUE(QuorviGlobal::ignoreMouseView() && QuorviGlobal::ignoreMouseView()->isVisible());
    // A second press while it is open does nothing.
    page->fileShareButtonClickPack();
    EXPECT_EQ(page->shareFilePanel.data(), panel);
    EXPECT_EQ(page->choosers, 1);
    panel->setDirectory(dir.path());
    panel->selectFile(file);
    EXPECT_FALSE(WidgetEvents::savePicture(panel, "file_share_chooser").isEmpty());
    static_cast<QDialog*>(panel)->accept();
    drain();

    const QString expected = QStringLiteral("/%1%2")
                                 .arg(QString::fromLatin1(QUrl::toPercentEncoding(ConnectSucceedViewController::bootVolumeName())),
                                      QString::fromLatin1(QUrl::fromLocalFile(QFileInfo(file).canonicalFilePath()).toEncoded().mid(7)));
    EXPECT_EQ(QuorviGlobal::getSharedFilePath(), expected);
    ASSERT_TRUE(files->grant.has_value());
    EXPECT_EQ(files->grant->peerAddress, peer.address());
    EXPECT_EQ(files->grant->urlPath, expected);
    EXPECT_EQ(files->grant->localFile, QFileInfo(file).canonicalFilePath());
    EXPECT_EQ(files->grant->mimeType, "application/pdf");
    EXPECT_FALSE(files->grant->requireUriContainsPath);
    EXPECT_FALSE(QuorviGlobal::ignoreMouseView() && QuorviGlobal::ignoreMouseView()->isVisible());

    // Leaving the receiver ends the serving.
    page->cast_disConnectOperator();
    EXPECT_TRUE(files->calls.contains("stop"));
}

// The chooser opens at the home folder, later at the folder of the file shared last, and its filter
// is named in the interface language (the extensions themselves stay out of sight).
TEST_F(FileShareTest, ChooserOpensAtHomeThenAtTheLastFolderWithANamedFilter) {
    QTemporaryDir dir;
    const QString file = dir.filePath("slides.pdf");
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.close();
    page->recordChooser = false;
    const auto open = [&]() -> QFileDialog* {
        page->fileShareButtonClickPack();
        return page->shareFilePanel;
    };
    QFileDialog* panel = open();
    ASSERT_TRUE(panel);
    EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(Paths::home()).canonicalPath());
    EXPECT_NE(QDir(panel->directory()).canonicalPath(), QDir::current().canonicalPath());
    panel->setDirectory(dir.path());
    panel->selectFile(file);
    static_cast<QDialog*>(panel)->accept();
    drain();

    for (const char* code : {"en", "ar", "ja", "ur"}) {
        SCOPED_TRACE(code);
        LanguageManager::sharedManager().setLanguage(QString::fromLatin1(code));
        panel = open();
        ASSERT_TRUE(panel);
        EXPECT_EQ(QDir(panel->directory()).canonicalPath(), QDir(dir.path()).canonicalPath());
        const QString filterName = QVLocalized("FileShare_FileFilter");
        EXPECT_NE(filterName, "FileShare_FileFilter");
        ASSERT_EQ(panel->nameFilters().size(), 1);
        EXPECT_TRUE(panel->nameFilters().first().startsWith(filterName + " (*.mp1 *.mp2 "));
        auto* shown = panel->findChild<QComboBox*>("fileTypeCombo");
        ASSERT_NE(shown, nullptr);
        EXPECT_EQ(shown->currentText(), filterName);
        EXPECT_FALSE(WidgetEvents::savePicture(panel, QStringLiteral("file_share_chooser_%1").arg(QLatin1String(code))).isEmpty());
        panel->reject();
        drain();
    }
    LanguageManager::sharedManager().setLanguage(QStringLiteral("en"));
}

// The chooser's own words (Qt's) are in the interface language too, and follow a switch while it is
// open; a language Qt has no words for keeps Qt's English.
TEST_F(FileShareTest, ChooserSpeaksTheInterfaceLanguageAndFollowsASwitch) {
    page->recordChooser = false;
    LanguageManager::sharedManager().setLanguage(QStringLiteral("en"));
    QFileDialog* panel = (page->fileShareButtonClickPack(), page->shareFilePanel.data());
    ASSERT_TRUE(panel);
    const auto label = [&](const char* name) {
        auto* l = panel->findChild<QLabel*>(QLatin1String(name));
        return l ? l->text() : QStringLiteral("(none)");
    };
    const auto button = [&](QDialogButtonBox::StandardButton which) {
        auto* box = panel->findChild<QDialogButtonBox*>(QStringLiteral("buttonBox"));
        QPushButton* b = box ? box->button(which) : nullptr;
        return b ? b->text() : QStringLiteral("(none)");
    };
    const struct {
        const char* code;
        const char* lookIn;
        const char* fileName;
        const char* cancel;
    } cases[] = {
        {"en", "Look in:", "File &name:", "Cancel"},
        {"de", "Suchen in:", "Datei&name:", "Abbrechen"},
        {"ar", "اعثر في:", "ا&سم الملفّ:", "ألغِ"},
        {"ja", "アドレス:", "ファイル名(&N):", "キャンセル"},
        {"sv", "Look in:", "File &name:", "Cancel"},
        {"en", "Look in:", "File &name:", "Cancel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        LanguageManager::sharedManager().setLanguage(QString::fromLatin1(c.code));
        drain();
        EXPECT_EQ(label("lookInLabel"), QString::fromUtf8(c.lookIn));
        EXPECT_EQ(label("fileNameLabel"), QString::fromUtf8(c.fileName));
        EXPECT_EQ(button(QDialogButtonBox::Cancel), QString::fromUtf8(c.cancel));
        EXPECT_FALSE(WidgetEvents::savePicture(panel, QStringLiteral("file_share_chooser_words_%1").arg(QLatin1String(c.code))).isEmpty());
    }
    panel->reject();
    drain();
}

TEST_F(FileShareTest, UnansweredOfferAnswersTwoAfterTenSeconds) {
    offerFile(QStringLiteral("http://%1:8080/files/slides.pdf").arg(peer.address()));
    ASSERT_TRUE(waitUntil([&] { return offer().isVisible(); }));
    EXPECT_EQ(offer().receiveFileNameLabel->text(), "slides.pdf");
    EXPECT_TRUE(offer().receiveTipsLabel->text().contains("Meeting Room 4"));
    EXPECT_FALSE(WidgetEvents::savePicture(&offer(), "receive_file_offer").isEmpty());
    // The button that stands for the answer to come counts the seconds down.
    EXPECT_EQ(offer().cancelBtn->text(), "Cancel (10 s)");
    clock.advance(1000);
    EXPECT_EQ(offer().cancelBtn->text(), "Cancel (9 s)");
    clock.advance(8900);
    EXPECT_EQ(offer().cancelBtn->text(), "Cancel (1 s)");
    EXPECT_EQ(offer().saveBtn->text(), "Save");
    EXPECT_TRUE(offer().isVisible());
    sessiontest::ButtonsBeneath page(this->page, offer().frameGeometry());
    clock.advance(100);
    EXPECT_FALSE(offer().isVisible());
    ASSERT_TRUE(waitUntil([&] { return !values("replyShareFile").isEmpty(); }));
    EXPECT_EQ(values("replyShareFile"), QList<qint64>{2});
    EXPECT_EQ(offer().cancelBtn->text(), "Cancel");
    // The user meant the offer: the click comes just after it went and does not reach the page.
    page.expectLateClicksKeptFromTheDialogsArea(clock);
}

TEST_F(FileShareTest, SavesTheCountingOfferForALook) {
    for (const char* code : {"en", "ar", "ja"}) {
        SCOPED_TRACE(code);
        LanguageManager::sharedManager().setLanguage(code);
        offerFile(QStringLiteral("http://%1:8080/files/slides.pdf").arg(peer.address()));
        ASSERT_TRUE(waitUntil([&] { return offer().isVisible(); }));
        clock.advance(2000);
        EXPECT_TRUE(offer().cancelBtn->text().contains(QStringLiteral("8")));
        EXPECT_FALSE(WidgetEvents::savePicture(&offer(), QStringLiteral("receive_file_offer_%1").arg(QLatin1String(code))).isEmpty());
        offer().cancelBtnClickAction();
    }
    LanguageManager::sharedManager().setLanguage("en");
}

// A name too long for the window loses its middle, keeps its extension and is whole in the
// tooltip, in a script whose letters carry marks (Thai) and in one of long words (Finnish).
TEST_F(FileShareTest, ALongOfferedNameIsCutInItsMiddleKeepingItsExtension) {
    const QString name = QStringLiteral("Arbeitsblatt_mit_einem_sehr_langen_Namen_fuer_die_Klasse_7b.pdf");
    for (const char* code : {"en", "th", "fi"}) {
        SCOPED_TRACE(code);
        LanguageManager::sharedManager().setLanguage(code);
        offerFile(QStringLiteral("http://%1:8080/files/sheet.pdf").arg(peer.address()), name);
        ASSERT_TRUE(waitUntil([&] { return offer().isVisible(); }));
        QLabel* label = offer().receiveFileNameLabel;
        const QString shown = label->text();
        EXPECT_NE(shown, name);
        EXPECT_TRUE(shown.startsWith("Arbeits")) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(".pdf")) << shown.toStdString();
        EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
        EXPECT_TRUE(offer().rect().contains(QRect(label->mapTo(&offer(), QPoint(0, 0)), label->size())));
        EXPECT_EQ(label->toolTip(), name);
        offer().cancelBtnClickAction();
    }
    LanguageManager::sharedManager().setLanguage("en");
    // A short name after it is shown whole, with no tooltip of the one before.
    offerFile(QStringLiteral("http://%1:8080/files/slides.pdf").arg(peer.address()));
    ASSERT_TRUE(waitUntil([&] { return offer().isVisible(); }));
    EXPECT_EQ(offer().receiveFileNameLabel->text(), "slides.pdf");
    EXPECT_EQ(offer().receiveFileNameLabel->toolTip(), "slides.pdf");
    // A name set on the label itself is fitted the same way.
    auto* label = offer().receiveFileNameLabel;
    label->setText(name);
    EXPECT_LE(label->fontMetrics().horizontalAdvance(label->text()), label->contentsRect().width()) << label->text().toStdString();
    EXPECT_TRUE(label->text().endsWith(".pdf")) << label->text().toStdString();
    EXPECT_EQ(label->toolTip(), name);
}

TEST(OfferedNameElision, FitsTheWidthAndKeepsWhatTellsTheFileApart) {
    const QFont font = AppStyle::font(13);
    const QFontMetrics metrics(font);
    const QString ellipsis(QChar(0x2026));
    const QString thai = QString::fromUtf8("ใบงานคณิตศาสตร์");
    struct Row {
        const char* name;
        QString full;
        int width;
        QString end;  // what the shown name ends with
        bool cut;
    };
    const Row rows[] = {
        {"fits", "slides.pdf", 300, "slides.pdf", false},
        {"long, extension kept", QString(40, 'a') + "_7b.pdf", 150, "_7b.pdf", true},
        {"no extension", QString(80, 'b'), 150, "b", true},
        {"hidden-style name without stem", "." + QString(80, 'c'), 150, "c", true},
        {"extension wider than half", "a." + QString(60, 'x'), 150, "x", true},
        {"thai marks stay on their letters", thai.repeated(6) + ".docx", 150, ".docx", true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString shown = ReceiveFileWindowController::elideFileName(r.full, metrics, r.width);
        EXPECT_LE(metrics.horizontalAdvance(shown), r.width) << shown.toStdString();
        EXPECT_EQ(shown == r.full, !r.cut) << shown.toStdString();
        if (!r.cut) continue;
        EXPECT_TRUE(shown.contains(ellipsis)) << shown.toStdString();
        EXPECT_EQ(shown.left(3), r.full.left(3)) << "the start stays";
        EXPECT_TRUE(shown.endsWith(r.end)) << shown.toStdString();
        // Cut between characters as a reader sees them: what is left are whole graphemes of the name.
        for (const QString& part : shown.split(ellipsis)) {
            EXPECT_TRUE(r.full.contains(part)) << part.toStdString();
            if (!part.isEmpty()) {
                EXPECT_FALSE(part.at(0).isMark()) << "a mark without its letter";
            }
        }
    }
}

TEST_F(FileShareTest, CancelAnswersZeroAndAForeignUrlIsRefused) {
    offerFile(QStringLiteral("http://%1/x.pdf").arg(peer.address()));
    ASSERT_TRUE(waitUntil([&] { return offer().isVisible(); }));
    clickButton(offer().cancelBtn);
    EXPECT_FALSE(offer().isVisible());
    clock.advance(20000);  // the stopped timer answers nothing more
    // Not the receiver's address, not http: refused at once, no window.
    offerFile(QStringLiteral("http://127.0.0.99/x.pdf"));
    offerFile(QStringLiteral("file:///etc/passwd"));
    ASSERT_TRUE(waitUntil([&] { return values("replyShareFile").size() == 3; }));
    EXPECT_EQ(values("replyShareFile"), (QList<qint64>{0, 0, 0}));
    EXPECT_FALSE(offer().isVisible());
}

struct OfferAnswers : ReceiveFileWinOperator {
    QList<qint64> answers;
    void buttonClickEvent(qint64 value) override { answers << value; }
};

// The offer window is the process's: an offer one test leaves counting down is not there for the
// next, nor is the page it answered to.
TEST(SharedOfferWindow, AFreshStartLeavesItWithoutAnOffer) {
    FakeClock clock;
    clock.install();
    ReceiveFileWindowController& offer = ReceiveFileWindowController::sharedReceiveFileWindow();
    OfferAnswers page;
    offer.setDelegate(&page);
    offer.setReceiverAddress(QStringLiteral("127.0.0.7"));
    offer.updateUI(QStringLiteral("Meeting Room 4"), QStringLiteral("slides.pdf"),
                   QStringLiteral("http://127.0.0.7:8080/files/slides.pdf"));
    offer.showWindow();
    ASSERT_TRUE(offer.isAnswerTimerRunning());
    FreshStart::resetAll();
    EXPECT_FALSE(offer.isAnswerTimerRunning());
    EXPECT_EQ(offer.delegate(), nullptr);
    EXPECT_TRUE(offer.fileUrlStr.isEmpty());
    EXPECT_TRUE(offer.fileName.isEmpty());
    EXPECT_TRUE(offer.currentServerName.isEmpty());
    EXPECT_TRUE(offer.receiveFileNameLabel->text().isEmpty());
    EXPECT_TRUE(offer.receiveTipsLabel->text().isEmpty());
    clock.advance(ReceiveFileWindowController::kAnswerWaitMs * 2);
    EXPECT_TRUE(page.answers.isEmpty()) << "the old offer answers nothing";
}

TEST_F(FileShareTest, SaveDownloadsAndReports) {
    FakeFileServer server(peer.address());
    ASSERT_TRUE(server.isListening());
    server.serve(QByteArray(100000, 'q'), "\"v1\"");
    QTemporaryDir dir;
    offerFile(server.base() + "/files/../../report.pdf", QStringLiteral("../../report.pdf"));
    ASSERT_TRUE(waitUntil([&] { return offer().isVisible(); }));
    clickButton(offer().saveBtn);
    ASSERT_TRUE(offer().saveDialog);
    EXPECT_FALSE(offer().isVisible());
    // The offered name comes as a bare name.
    auto* nameField = offer().saveDialog->findChild<QLineEdit*>();
    ASSERT_NE(nameField, nullptr);
    EXPECT_EQ(nameField->text(), "report.pdf");
    EXPECT_FALSE(WidgetEvents::savePicture(offer().saveDialog, "receive_file_save_dialog").isEmpty());
    offer().saveDialog->setDirectory(dir.path());
    offer().saveDialog->selectFile(dir.filePath("report.pdf"));
    static_cast<QDialog*>(offer().saveDialog.data())->accept();
    ASSERT_TRUE(waitUntil([&] { return !values("shareFileStatus").isEmpty(); }, 10000));
    EXPECT_EQ(values("replyShareFile"), QList<qint64>{1});
    EXPECT_EQ(values("shareFileStatus"), QList<qint64>{1});
    QFile saved(dir.filePath("report.pdf"));
    ASSERT_TRUE(saved.open(QIODevice::ReadOnly));
    EXPECT_EQ(saved.readAll().size(), 100000);

    // The save sheet's Cancel answers 0.
    offerFile(server.base() + "/y.pdf");
    ASSERT_TRUE(waitUntil([&] { return offer().isVisible(); }));
    clickButton(offer().saveBtn);
    ASSERT_TRUE(offer().saveDialog);
    offer().saveDialog->reject();
    ASSERT_TRUE(waitUntil([&] { return values("replyShareFile").size() == 2; }));
    EXPECT_EQ(values("replyShareFile"), (QList<qint64>{1, 0}));
}

// The word on the main window at the end of a share or of a download; the kind tells done from failed.
::testing::AssertionResult noticeSays(const QWidget* window, const QString& text, TransientNotice::Kind kind) {
    const TransientNotice* notice = TransientNotice::of(window);
    if (!notice || !notice->isVisible()) return ::testing::AssertionFailure() << "no notice is shown";
    if (notice->text() != text)
        return ::testing::AssertionFailure() << "the notice says " << notice->text().toStdString();
    if (notice->kind() != kind) return ::testing::AssertionFailure() << "the notice is of the other kind";
    return ::testing::AssertionSuccess();
}

// Sharing ends with a word on the main window: sent when the receiver was told to open the file,
// not sent without a control channel or when the chosen file is gone; the word goes by itself.
TEST_F(FileShareTest, SharingEndsWithANotice) {
    FakeReceiver control(peer.address(), 0);
    ASSERT_TRUE(control.start());
    QTemporaryDir dir;
    const QString file = dir.filePath("a b.pdf");
    {
        QFile f(file);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("pdf");
    }
    struct Row {
        const char* name;
        bool channel;
        QString chosen;
        QString text;
        TransientNotice::Kind kind;
        int opens;  // Openfile requests the receiver has seen after the row
    };
    const Row rows[] = {
        {"sent", true, file, QStringLiteral("“a b.pdf” was sent to the receiver."), TransientNotice::Kind::Done, 1},
        {"no control channel", false, file, QStringLiteral("“a b.pdf” could not be sent to the receiver."),
         TransientNotice::Kind::Failed, 1},
        {"the file is gone", true, dir.filePath("gone.pdf"), QStringLiteral("“gone.pdf” could not be sent to the receiver."),
         TransientNotice::Kind::Failed, 1},
    };
    const auto opens = [&] {
        int n = 0;
        for (const auto& r : control.requests()) n += r.command == "Openfile" ? 1 : 0;
        return n;
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QVGlobalSocket::sharedInstance().resetForTesting();
        if (r.channel) {
            auto& channel = QVGlobalSocket::sharedInstance();
            const int before = int(control.requests().size());
            ASSERT_NE(channel.createSocketWithTimerOut(control.address(), control.controlPort(), 3.0), nullptr);
            ASSERT_TRUE(waitUntil([&] { return channel.socket()->isConnected() && control.requests().size() > before; }));
        }
        page->shareFileChosen(r.chosen);
        EXPECT_TRUE(noticeSays(&window, r.text, r.kind));
        ASSERT_TRUE(waitUntil([&] { return opens() == r.opens; }));
        clock.advance(TransientNotice::kShownMs);
        EXPECT_FALSE(TransientNotice::of(&window)->isVisible());
    }
}

// Saving a received file ends with a word on the main window, named as the file was saved (a name
// taken while the file came gets its numbered variant); a failed download says it was not saved.
// The offered name is cleaned before the save dialog proposes it; a name the user types there is
// the user's and is saved as typed (a hidden name, a name of full length).
TEST_F(FileShareTest, SavingEndsWithANotice) {
    FakeFileServer server(peer.address());
    ASSERT_TRUE(server.isListening());
    server.serve(QByteArray(5000, 'q'), "\"v1\"");
    QTemporaryDir dir;
    struct Row {
        const char* name;
        int status;
        QString offered;
        QString typed;  // null: the proposed name is kept
        bool takenMeanwhile;
        QString saved;  // null: nothing is saved
        QString text;
        TransientNotice::Kind kind;
        bool chunkedCut = false;  // a chunked answer that ends after a whole chunk, not its last
    };
    const QString longName = QString(250, QLatin1Char('n')) + ".txt";  // 254 bytes
    const auto savedText = [](const QString& name) { return QStringLiteral("“%1” was saved.").arg(name); };
    const Row rows[] = {
        {"saved", 200, "report.pdf", {}, false, "report.pdf", savedText("report.pdf"), TransientNotice::Kind::Done},
        {"taken meanwhile", 200, "notes.pdf", {}, true, "notes (1).pdf", savedText("notes (1).pdf"), TransientNotice::Kind::Done},
        {"the receiver fails", 500, "broken.pdf", {}, false, {}, QStringLiteral("“broken.pdf” could not be saved."),
         TransientNotice::Kind::Failed},
        {"the answer is cut before its last chunk", 200, "cut.pdf", {}, false, {}, QStringLiteral("“cut.pdf” could not be saved."),
         TransientNotice::Kind::Failed, true},
        {"offered with a bidi override", 200, QString::fromUtf8("bashrc\u202Eevil.txt"), {}, false, "bashrcevil.txt",
         savedText("bashrcevil.txt"), TransientNotice::Kind::Done},
        {"typed hidden name", 200, "notes.txt", ".notes.txt", false, ".notes.txt", savedText(".notes.txt"), TransientNotice::Kind::Done},
        {"typed at full length", 200, "notes.txt", longName, false, longName, savedText(longName), TransientNotice::Kind::Done},
    };
    QList<qint64> statuses;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        server.status = r.status;
        server.contentLength = r.chunkedCut ? FakeFileServer::kChunked : FakeFileServer::kTrueLength;
        server.cut = r.chunkedCut ? 3000 : -1;
        const QString proposed = saveOffered(server.base() + "/files/x", r.offered, dir.path(), r.typed);
        if (r.takenMeanwhile) {
            QFile taken(dir.filePath(proposed));
            ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
        }
        statuses << (r.saved.isNull() ? 0 : 1);
        ASSERT_TRUE(waitUntil([&] { return values("shareFileStatus").size() == statuses.size(); }, 10000));
        EXPECT_EQ(values("shareFileStatus"), statuses);
        EXPECT_TRUE(noticeSays(&window, r.text, r.kind));
        if (!r.saved.isNull()) {
            EXPECT_EQ(QFileInfo(dir.filePath(r.saved)).size(), 5000);
        }
        clock.advance(TransientNotice::kShownMs);
        EXPECT_FALSE(TransientNotice::of(&window)->isVisible());
    }
}

// --- the downloader against the receiver's file server -------------------------------------------------

struct Outcome {
    bool done = false;
    OptionalError error;
    quint64 begin = 0;
};

std::unique_ptr<QVSessionDownloader> makeDownloader(const QString& url, const QString& path, Outcome& out) {
    return std::make_unique<QVSessionDownloader>(
        url, path, [&out](quint64 total) { out.begin = total; }, [](quint64, quint64, quint64) {},
        [&out](const OptionalError& e) {
            out.error = e;
            out.done = true;
        });
}

QByteArray readAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

class DownloaderTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(server.isListening());
        QByteArray file(50000, ' ');
        for (qsizetype i = 0; i < file.size(); ++i) file[i] = char('a' + i % 26);
        server.serve(file, "\"v1\"");
        ASSERT_TRUE(dir.isValid());
    }
    void TearDown() override { QVSessionDownloader::setFreeSpaceProbeForTesting({}); }
    // Runs one download to the end.
    Outcome run(const QString& path, bool replace = false, const QString& url = {}) {
        Outcome out;
        auto d = makeDownloader(url.isEmpty() ? server.url("file.bin") : url, path, out);
        d->setReplaceExisting(replace);
        d->start();
        EXPECT_TRUE(waitUntil([&] { return out.done; }, 15000));
        finalPath = d->finalPath();
        partial = d->partialPath();
        return out;
    }
    void writeFile(const QString& path, const QByteArray& bytes) {
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
    }
    // The ranges asked for since the last take.
    QList<QByteArray> takeRanges() {
        QList<QByteArray> ranges;
        for (const FakeFileServer::Exchange& e : server.takeExchanges()) ranges << e.range;
        return ranges;
    }
    // The last run left the whole body at target, and no partial file.
    void expectWholeFileAt(const QString& target, const Outcome& out) { expectWholeFileAtFrom(target, out, server.body()); }
    void expectWholeFileAtFrom(const QString& target, const Outcome& out, const QByteArray& whole) {
        EXPECT_FALSE(out.error.has_value()) << describe(out.error).toStdString();
        EXPECT_EQ(finalPath, target);
        EXPECT_TRUE(readAll(target) == whole);
        EXPECT_FALSE(QFileInfo::exists(partial));
    }

    TempHome home;
    FakeFileServer server{QStringLiteral("127.0.0.1")};
    QTemporaryDir dir;
    QString finalPath;
    QString partial;
};

TEST_F(DownloaderTest, FreshResumedAndRangeIgnored) {
    const QByteArray whole = server.body();
    struct Row {
        const char* name;
        qsizetype partialBytes;  // a partial copy left by an earlier try (-1: none)
        bool byHand;             // written there without the downloader, so without its record
        bool ignoreRange;
        const char* range;
    };
    const Row rows[] = {
        {"fresh", -1, false, false, "bytes=0-"},
        {"resumed", 20000, false, false, "bytes=20000-"},
        {"range ignored restarts", 20000, false, true, "bytes=20000-"},
        {"a part nothing says is this file's starts again", 20000, true, false, "bytes=0-"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString target = dir.filePath(QStringLiteral("f%1.bin").arg(++n));
        const QString url = server.url(QStringLiteral("file%1.bin").arg(n));
        const bool cutTry = r.partialBytes >= 0 && !r.byHand;
        if (r.byHand) {
            QVSessionDownloader d(url, target, {}, {}, {});
            writeFile(d.partialPath(), whole.left(r.partialBytes));
        } else if (cutTry) {
            // An earlier try of the same URL into the same path, cut by the receiver.
            server.cut = r.partialBytes;
            ASSERT_TRUE(run(target, false, url).error.has_value());
            ASSERT_EQ(readAll(target), whole.left(r.partialBytes));
            server.cut = -1;
            takeRanges();
        }
        server.ignoreRange = r.ignoreRange;
        expectWholeFileAt(target, run(target, true, url));
        EXPECT_EQ(takeRanges(), QList<QByteArray>{r.range});
        // The length cache of the URL holds the first answer's length.
        EXPECT_TRUE(QFileInfo::exists(QVSessionDownloader::lengthCachePath(url)));
    }
}

TEST_F(DownloaderTest, ErrorPageFailsAndLeavesNoFile) {
    server.status = 404;
    const QString target = dir.filePath("gone.bin");
    const Outcome out = run(target);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->code, 404);
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(QFileInfo::exists(partial));
}

// A file at the chosen path is replaced when the user chose so, else kept beside the download's
// numbered name; either way it stays as it was until a download of the whole file completes. The
// part a cut try leaves beside it is continued only as that try left it. A receiver that
// compresses what it sends when asked to sends the file's own bytes, whole and in part.
TEST_F(DownloaderTest, ExistingFileReplacedOrKept) {
    const QByteArray whole = server.body();
    struct Row {
        const char* name;
        QByteArray old;
        bool replace;
        bool compressing;   // the receiver compresses an answer whose request accepts it
        qint64 cutBytes;    // a first try cut by the receiver after these bytes (-1: none)
        bool partWritten;   // the part that try left was written to before the next try
        const char* range;  // what the next try asks for
        const char* saved;
    };
    const Row rows[] = {
        {"replace chosen: replaced, not appended to", "old content that must not be appended to", true, false, -1, false,
         "bytes=0-", "doc1.bin"},
        {"not chosen: kept, the download takes a numbered name", "keep me", false, false, -1, false, "bytes=0-", "doc2 (1).bin"},
        {"replace chosen, the download cut: kept until the next try completes", QByteArray(60000, 'u'), true, false, 3000,
         false, "bytes=3000-", "doc3.bin"},
        {"replace chosen, the part written to between the tries: the next try starts again", QByteArray(60000, 'u'), true,
         false, 3000, true, "bytes=0-", "doc4.bin"},
        {"replace chosen, a receiver that compresses when asked", "old", true, true, -1, false, "bytes=0-", "doc5.bin"},
        {"replace chosen, a receiver that compresses when asked, the download cut", "old", true, true, 3000, false,
         "bytes=3000-", "doc6.bin"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString target = dir.filePath(QStringLiteral("doc%1.bin").arg(++n));
        writeFile(target, r.old);
        server.compressWhenAsked = r.compressing;
        if (r.cutBytes >= 0) {
            server.cut = r.cutBytes;
            ASSERT_TRUE(run(target, r.replace).error.has_value());
            EXPECT_EQ(readAll(target), r.old);
            EXPECT_EQ(QFileInfo(partial).size(), r.cutBytes);
            server.cut = -1;
            if (r.partWritten) {
                QFile part(partial);
                ASSERT_TRUE(part.open(QIODevice::Append));
                part.write("typed by someone");
            }
        }
        takeRanges();
        EXPECT_FALSE(run(target, r.replace).error.has_value());
        EXPECT_EQ(finalPath, dir.filePath(QString::fromLatin1(r.saved)));
        EXPECT_TRUE(readAll(finalPath) == whole);
        EXPECT_FALSE(QFileInfo::exists(partial));
        if (!r.replace) {
            EXPECT_EQ(readAll(target), r.old);
        }
        EXPECT_EQ(takeRanges(), QList<QByteArray>{r.range});
    }
}

TEST_F(DownloaderTest, NotEnoughSpaceFailsBeforeWriting) {
    QVSessionDownloader::setFreeSpaceProbeForTesting([](const QString&) { return qint64(1000); });
    const QString target = dir.filePath("big.bin");
    const Outcome out = run(target);
    ASSERT_TRUE(out.error.has_value());
    EXPECT_FALSE(QFileInfo::exists(target));
    EXPECT_FALSE(QFileInfo::exists(partial));
}

// An offer without a length is bounded by the disk: the download stops before it would leave
// less than the reserve free, and its partial file goes.
TEST_F(DownloaderTest, AnOfferWithoutALengthStopsBeforeTheDiskIsFull) {
    // No length and no range: the body comes in chunks, far more of them than there is room for.
    server.serve(QByteArray(32 * 1024 * 1024, 'c'), "\"v1\"");
    server.contentLength = FakeFileServer::kChunked;
    server.ignoreRange = true;
    const QString target = dir.filePath("endless.bin");
    const QString partialFile = QVSessionDownloader(server.url("endless.bin"), target, {}, {}, {}).partialPath();
    // 6 MiB above the reserve, less what the download wrote so far: the disk is looked at every
    // 4 MiB, and the second look finds too little room.
    QVSessionDownloader::setFreeSpaceProbeForTesting([partialFile](const QString&) {
        return QVSessionDownloader::kFreeSpaceReserve + 6 * 1024 * 1024 - QFileInfo(partialFile).size();
    });
    const Outcome out = run(target, false, server.url("endless.bin"));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_EQ(out.error->code, 28);
    EXPECT_EQ(partial, partialFile);
    EXPECT_FALSE(QFileInfo::exists(partialFile));
    EXPECT_FALSE(QFileInfo::exists(target));
}

// A different file of the given length, as the receiver may serve at the same URL later.
QByteArray otherFile(qsizetype length) {
    QByteArray body(length, ' ');
    for (qsizetype i = 0; i < length; ++i) body[i] = char('A' + (i * 7) % 26);
    return body;
}

// A download that ends unfinished (stalled: almost nothing for a whole window; or cut off by the
// receiver) fails, and what it wrote stays at the target path; the next download of the same URL
// into that path asks only for the rest of that very file, known by what the server said of it.
// A file changed since, or a server that serves another file, or one that cannot say which file
// it serves, gets the whole file anew: the saved file is always the receiver's one file.
TEST_F(DownloaderTest, AnUnfinishedDownloadStaysAtTheTargetAndTheNextOneResumes) {
    FakeClock clock;
    clock.install();
    const QByteArray whole = server.body();
    const QByteArray monday = "Mon, 14 Dec 2026 10:00:00 GMT";
    const QByteArray tuesday = "Tue, 15 Dec 2026 10:00:00 GMT";
    struct Row {
        const char* name;
        bool stalls;        // else the receiver drops the connection
        bool changedSince;  // the file at the target was written to between the tries
        QByteArray etag, lastModified;            // what the first answer says of the file
        QByteArray laterEtag, laterLastModified;  // and the later answers
        qsizetype laterLength;                    // the later file, another one (0: the same file)
        bool honourIfRange;
        bool rangeFromZero;
        const char* secondRange;
    };
    const QByteArray v1 = "\"v1\"", v2 = "\"v2\"";
    const Row rows[] = {
        {"stalled", true, false, v1, "", v1, "", 0, true, false, "bytes=3000-"},
        {"connection dropped", false, false, v1, "", v1, "", 0, true, false, "bytes=3000-"},
        {"changed since", false, true, v1, "", v1, "", 0, true, false, "bytes=0-"},
        {"known by its date", false, false, "", monday, "", monday, 0, true, false, "bytes=3000-"},
        {"another file: the whole of it", false, false, v1, "", v2, "", 50000, true, false, "bytes=3000-"},
        {"another file of another date", false, false, "", monday, "", tuesday, 50000, true, false, "bytes=3000-"},
        {"another file, the condition ignored", false, false, v1, "", v2, "", 50000, false, false, "bytes=3000-"},
        {"a part from byte 0", false, false, v1, "", v1, "", 0, true, true, "bytes=3000-"},
        {"a total that differs", false, false, v1, "", v1, "", 2250000, true, false, "bytes=3000-"},
        {"no validator", false, false, "", "", "", "", 0, true, false, "bytes=0-"},
        {"a weak validator", false, false, "W/\"v1\"", "", "W/\"v1\"", "", 0, true, false, "bytes=0-"},
        // The same length, other content, and a server that answers the range whatever the
        // condition: only the validator the record holds tells the files apart.
        {"another file without a validator, the condition ignored", false, false, v1, "", "", "", 50000, false, false,
         "bytes=3000-"},
        {"another file with only a weak validator, the condition ignored", false, false, v1, "", "W/\"v1\"", "", 50000,
         false, false, "bytes=3000-"},
        {"another file without a date, the condition ignored", false, false, "", monday, "", "", 50000, false, false,
         "bytes=3000-"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString target = dir.filePath(QStringLiteral("slow%1.bin").arg(++n));
        const QString url = server.url(QStringLiteral("slow%1.bin").arg(n));
        server.serve(whole, r.etag, r.lastModified);
        server.honourIfRange = r.honourIfRange;
        server.rangeFromZero = false;
        server.cut = 3000;  // under the 4 KiB a stall window needs
        server.holdAfterCut = r.stalls;
        Outcome out;
        quint64 received = 0;
        {
            QVSessionDownloader d(url, target, [&out](quint64 total) { out.begin = total; },
                                  [&received](quint64, quint64, quint64 done) { received = done; },
                                  [&out](const OptionalError& e) {
                                      out.error = e;
                                      out.done = true;
                                  });
            d.start();
            ASSERT_TRUE(waitUntil([&] { return received == 3000 || out.done; }));
            if (r.stalls) {
                clock.advance(QVSessionDownloader::kStallWindowMs - 1);
                QCoreApplication::processEvents();
                EXPECT_FALSE(out.done);
                clock.advance(1);
            }
            ASSERT_TRUE(waitUntil([&] { return out.done; }));
            // Reported as failed (status 0), not as a cancel.
            ASSERT_TRUE(out.error.has_value());
            EXPECT_NE(out.error->code, QVSessionDownloader::kCancelledCode);
            EXPECT_EQ(out.begin, quint64(whole.size()));
            EXPECT_FALSE(QFileInfo::exists(d.partialPath()));
        }
        EXPECT_TRUE(readAll(target) == whole.left(3000));
        server.cut = -1;
        if (r.changedSince) {
            QFile f(target);
            ASSERT_TRUE(f.open(QIODevice::Append));
            f.write("typed by someone");
        }
        server.serve(r.laterLength > 0 ? otherFile(r.laterLength) : whole, r.laterEtag, r.laterLastModified);
        server.rangeFromZero = r.rangeFromZero;
        // The save dialog asked about the taken name: the user chose it again.
        expectWholeFileAt(target, run(target, true, url));
        // Asked from where the kept file ends (besides the first try's request from the start, and
        // a new start where the answer did not continue the kept file).
        QList<QByteArray> ranges = takeRanges();
        EXPECT_TRUE(ranges.contains(r.secondRange)) << ranges.join(", ").toStdString();
        ranges.removeAll(r.secondRange);
        for (const QByteArray& range : ranges) EXPECT_EQ(range, "bytes=0-");
    }
}

// A part of the file is the rest of it only when it reaches the end its range names and that end
// is the file's total (the kept one on a resume). A part cut short (the connection closed
// without a length to tell), one whose length disagrees with its range, or one that cannot say
// the total fails: what it brought of the file stays for the next try, which continues it, and a
// file of the user's stays as it was. Nothing kept, nothing is said to be left uncontinued.
TEST_F(DownloaderTest, APartThatEndsShortFailsAndTheNextTryContinuesWhatItBrought) {
    const QByteArray whole = otherFile(200000);
    const QByteArray mine = QByteArray(56000, 'u');
    struct Row {
        const char* name;
        qint64 earlier;  // bytes an earlier, ordinary try kept (0: none)
        qint64 cut;      // the part's bytes sent before the connection closes (-1: all)
        qint64 contentLength;
        bool hideTotal;
        bool usersFile;  // a file of the user's at the target, to be replaced
        qint64 kept;     // bytes kept for the next try afterwards
    };
    const qint64 none = FakeFileServer::kNoLength, own = FakeFileServer::kTrueLength;
    const Row rows[] = {
        {"cut without a length", 0, 50000, none, false, false, 50000},
        {"cut without a length, resumed", 3000, 50000, none, false, false, 53000},
        {"cut without a length, over the user's file", 0, 50000, none, false, true, 50000},
        {"cut without a length, resumed over the user's file", 3000, 50000, none, false, true, 53000},
        {"a length that is what was sent, not the range", 0, 50000, 50000, false, true, 0},
        {"a length beyond the range, resumed", 3000, -1, 300000, false, false, 3000},
        {"a total it does not say", 0, -1, own, true, false, 0},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString name = QStringLiteral("part%1.bin").arg(++n);
        const QString target = dir.filePath(name);
        const QString url = server.url(name);
        server.serve(whole, "\"v1\"");
        server.contentLength = own;
        server.hideTotal = false;
        if (r.usersFile) writeFile(target, mine);
        if (r.earlier > 0) {
            server.cut = r.earlier;
            ASSERT_TRUE(run(target, r.usersFile, url).error.has_value());
        }
        server.cut = r.cut;
        server.contentLength = r.contentLength;
        server.hideTotal = r.hideTotal;
        const LogCapture log;
        const Outcome out = run(target, r.usersFile, url);
        EXPECT_FALSE(log.contains("does not continue the kept one"));
        // Reported as failed (status 0 to the receiver), not as saved.
        EXPECT_TRUE(out.error.has_value());
        if (!out.error) continue;
        EXPECT_NE(out.error->code, QVSessionDownloader::kCancelledCode);
        if (r.usersFile) {
            EXPECT_TRUE(readAll(target) == mine) << "the user's file was changed: " << readAll(target).size() << " bytes";
            EXPECT_EQ(QFileInfo(partial).size(), r.kept);
        } else {
            EXPECT_EQ(QFileInfo(target).size(), r.kept);
        }
        // What it brought of the file is the file's start, and the next try continues it.
        server.cut = -1;
        server.contentLength = own;
        server.hideTotal = false;
        takeRanges();
        expectWholeFileAtFrom(target, run(target, r.usersFile, url), whole);
        const QList<QByteArray> ranges = takeRanges();
        EXPECT_TRUE(ranges.contains("bytes=" + QByteArray::number(r.kept) + "-")) << ranges.join(", ").toStdString();
    }
}

// An answer that ends only where its connection does cannot tell a cut file from the whole one.
// Into a free name it is saved, as the file's one copy; it never takes the place of a file of the
// user's, which stays as it was while the download takes the next free name beside it.
TEST_F(DownloaderTest, AnAnswerWithoutAnEndNeverReplacesTheUsersFile) {
    const QByteArray whole = otherFile(120000);
    const QByteArray mine = QByteArray(56000, 'u');
    server.serve(whole, "\"v1\"");
    server.ignoreRange = true;
    struct Row {
        const char* name;
        qint64 contentLength;
        bool usersFile;
        const char* saved;
    };
    const Row rows[] = {
        {"no length, a free name", FakeFileServer::kNoLength, false, "plain1.bin"},
        {"no length, over the user's file", FakeFileServer::kNoLength, true, "plain2 (1).bin"},
        {"its length, over the user's file", FakeFileServer::kTrueLength, true, "plain3.bin"},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString name = QStringLiteral("plain%1.bin").arg(++n);
        const QString target = dir.filePath(name);
        if (r.usersFile) writeFile(target, mine);
        server.contentLength = r.contentLength;
        const Outcome out = run(target, r.usersFile, server.url(name));
        EXPECT_FALSE(out.error.has_value()) << describe(out.error).toStdString();
        EXPECT_EQ(finalPath, dir.filePath(QString::fromLatin1(r.saved)));
        EXPECT_TRUE(readAll(finalPath) == whole);
        if (r.usersFile && finalPath != target) {
            EXPECT_TRUE(readAll(target) == mine);
        }
        EXPECT_FALSE(QFileInfo::exists(partial));
    }
}

// A chunked answer cut before its last chunk (the connection closed after two whole chunks) is a
// transfer error every time: reported as failed (not as a cancel), never saved as the complete
// file under any name, and the user's file it was to replace stays as it was.
TEST_F(DownloaderTest, AChunkedAnswerCutBeforeItsLastChunkFailsEveryTimeAndIsNeverSavedAsTheFile) {
    FakeReceiverHttp receiver(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(receiver.isListening());
    FakeReceiverHttp::Response cut;
    cut.kind = FakeReceiverHttp::Response::Raw;
    cut.body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
               "10\r\n0123456789abcdef\r\n10\r\n0123456789abcdef\r\n";
    receiver.setAnswer(QStringLiteral("/chunked.bin"), cut);
    const QString url = QStringLiteral("http://127.0.0.1:%1/chunked.bin").arg(receiver.port());
    const QString target = dir.filePath("chunked.bin");
    const QByteArray mine = "the user's own text";
    // The last bytes and the close arrive together, and the socket may report either first: many
    // tries, so each order is met.
    for (int i = 0; i < 300; ++i) {
        SCOPED_TRACE(i);
        const bool usersFile = i % 2 == 0;
        QFile::remove(target);
        if (usersFile) writeFile(target, mine);
        const Outcome out = run(target, usersFile, url);
        ASSERT_TRUE(out.error.has_value()) << "the cut answer was taken for complete, saved at " << finalPath.toStdString();
        ASSERT_NE(out.error->code, QVSessionDownloader::kCancelledCode);
        if (usersFile) {
            ASSERT_EQ(readAll(target), mine);
        }
        ASSERT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList{"chunked.bin"});
    }
}

// A whole chunked answer (a 200: no range named its end) ends with its last chunk: it replaces the
// user's file when the user chose so, and is saved beside it otherwise.
TEST_F(DownloaderTest, AWholeChunkedAnswerReplacesTheUsersFileOnlyWhenChosen) {
    server.serve(otherFile(50000), "\"v1\"");
    server.contentLength = FakeFileServer::kChunked;
    server.ignoreRange = true;
    for (const bool replace : {true, false}) {
        SCOPED_TRACE(replace ? "replace chosen" : "not chosen");
        const QString name = replace ? QStringLiteral("replaced.bin") : QStringLiteral("kept.bin");
        const QString target = dir.filePath(name);
        writeFile(target, "the user's own text");
        const Outcome out = run(target, replace, server.url(name));
        ASSERT_FALSE(out.error.has_value()) << out.error->message.toStdString();
        EXPECT_EQ(finalPath.toStdString(), (replace ? target : dir.filePath("kept (1).bin")).toStdString());
        EXPECT_EQ(readAll(finalPath), otherFile(50000));
        if (!replace) {
            EXPECT_EQ(readAll(target), "the user's own text");
        }
        EXPECT_FALSE(QFileInfo::exists(partial));
    }
}

// Over HTTPS the server's certificate is checked: nothing is read from a server that no trusted
// authority vouches for, and the file comes whole from one that a trusted authority signed.
TEST_F(DownloaderTest, AnHttpsFileComesOnlyFromACertifiedServer) {
    QTemporaryDir folder;
    const auto ca = TestCertificateAuthority::create(folder.path());
    ASSERT_TRUE(ca) << "the test certificate authority could not be made";
    LoopbackHttpsServer https(ca->serverCertificatePath, ca->serverKeyPath);
    ASSERT_TRUE(https.start());
    LoopbackHttpsServer::Response file;
    file.body = otherFile(20000);
    https.setResponse(QStringLiteral("/doc.bin"), file);
    for (const bool trusted : {false, true}) {
        SCOPED_TRACE(trusted ? "its authority trusted" : "its authority unknown");
        const QString target = dir.filePath(trusted ? QStringLiteral("trusted.bin") : QStringLiteral("unknown.bin"));
        // The application's trusted authorities, the system's and any added.
        const QSslConfiguration saved = QSslConfiguration::defaultConfiguration();
        if (trusted) {
            QSslConfiguration conf = saved;
            conf.addCaCertificates(ca->caCertificates());
            QSslConfiguration::setDefaultConfiguration(conf);
        }
        const Outcome out = run(target, false, https.url(QStringLiteral("/doc.bin")).toString());
        QSslConfiguration::setDefaultConfiguration(saved);
        EXPECT_EQ(out.error.has_value(), !trusted) << describe(out.error).toStdString();
        if (trusted) {
            EXPECT_TRUE(readAll(target) == otherFile(20000));
            EXPECT_EQ(https.requests().size(), 1);
        } else {
            EXPECT_FALSE(QFileInfo::exists(target));
            EXPECT_TRUE(https.requests().isEmpty());
        }
    }
}

// An answer beyond any real one's bounds (a head or a line of it that never ends, a chunk size
// line that never ends) fails at once, and no more of it is read; the user's file stays as it was.
TEST_F(DownloaderTest, AnAnswerBeyondItsBoundsFailsAndIsReadNoFurther) {
    FakeReceiverHttp receiver(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(receiver.isListening());
    FakeReceiverHttp::Response endlessHead;
    endlessHead.kind = FakeReceiverHttp::Response::EndlessHead;
    FakeReceiverHttp::Response endlessChunkLine;
    endlessChunkLine.kind = FakeReceiverHttp::Response::Raw;
    endlessChunkLine.body = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(256 * 1024, '1');
    FakeReceiverHttp::Response endlessHeadLine;
    endlessHeadLine.kind = FakeReceiverHttp::Response::Raw;
    endlessHeadLine.body = "HTTP/1.1 200 " + QByteArray(256 * 1024, 'O');
    const struct {
        const char* name;
        const char* path;
        FakeReceiverHttp::Response answer;
    } rows[] = {
        {"a head that never ends", "/head.bin", endlessHead},
        {"a status line that never ends", "/line.bin", endlessHeadLine},
        {"a chunk size line that never ends", "/chunk.bin", endlessChunkLine},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        receiver.setAnswer(QString::fromLatin1(r.path), r.answer);
        const QString target = dir.filePath(QString::fromLatin1(r.path).mid(1));
        writeFile(target, "the user's own text");
        const Outcome out = run(target, true, QStringLiteral("http://127.0.0.1:%1%2").arg(receiver.port()).arg(QLatin1String(r.path)));
        ASSERT_TRUE(out.error.has_value());
        EXPECT_NE(out.error->code, QVSessionDownloader::kCancelledCode);
        EXPECT_EQ(readAll(target), "the user's own text");
    }
    // The head's limit and the sockets' buffers: nothing more once the connection is closed.
    EXPECT_LT(receiver.endlessBytesTaken(), 16 * 1024 * 1024);
}

// Only the file's own bytes are asked for: an answer sent encoded all the same is not the file.
// It is refused, and the user's file stays as it was, with nothing saved beside it.
TEST_F(DownloaderTest, AnAnswerSentEncodedUnaskedIsRefused) {
    FakeReceiverHttp receiver(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(receiver.isListening());
    const QByteArray deflated = qCompress(otherFile(20000)).mid(4);
    FakeReceiverHttp::Response encoded;
    encoded.kind = FakeReceiverHttp::Response::Raw;
    encoded.body = "HTTP/1.1 200 OK\r\nContent-Encoding: deflate\r\nContent-Length: " + QByteArray::number(deflated.size()) +
                   "\r\nETag: \"v1\"\r\nConnection: close\r\n\r\n" + deflated;
    receiver.setAnswer(QStringLiteral("/encoded.bin"), encoded);
    const QString target = dir.filePath("encoded.bin");
    writeFile(target, "the user's own text");
    const Outcome out = run(target, true, QStringLiteral("http://127.0.0.1:%1/encoded.bin").arg(receiver.port()));
    EXPECT_TRUE(out.error.has_value());
    EXPECT_EQ(readAll(target), "the user's own text");
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"encoded.bin"});
}

// A failure's domain says what its code is: the server's status, an errno value, the transfer's
// code or the downloader's own, never one taken for another (a 200 or 206 is no failure code).
TEST_F(DownloaderTest, AFailureSaysWhatKindOfCodeItCarries) {
    FakeReceiverHttp receiver(QStringLiteral("127.0.0.1"));
    ASSERT_TRUE(receiver.isListening());
    const QString own = QString::fromLatin1(QVSessionDownloader::kErrorDomain);
    const QString status = QString::fromLatin1(QVSessionDownloader::kStatusDomain);
    const QString transfer = QString::fromLatin1(QVSessionDownloader::kTransferDomain);
    const QString posix = QString::fromLatin1(kPosixErrorDomain);
    const struct {
        const char* name;
        QByteArray reply;
        QString domain;
        qint64 code;
        qint64 freeSpace = -1;  // -1: the disk's
    } rows[] = {
        {"an error status", "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", status, 404},
        {"an encoded answer", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", own,
         QVSessionDownloader::kEncodedCode},
        {"a part that is not the rest", "HTTP/1.1 206 Partial\r\nContent-Range: bytes 2-4/5\r\nContent-Length: 3\r\n\r\nabc", own,
         QVSessionDownloader::kWrongPartCode},
        {"a part whose length is not its range's",
         "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-4/5\r\nContent-Length: 4\r\n\r\nabcd", own,
         QVSessionDownloader::kWrongPartCode},
        {"a cut answer", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", transfer, HttpFetch::kEndedEarly},
        {"a chunk-size line past its limit",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" + QByteArray(10000, '0') + "\r\n", transfer,
         HttpFetch::kTooLarge},
        {"no room for it", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", posix, ENOSPC, 0},
    };
    int n = 0;
    for (const auto& r : rows) {
        SCOPED_TRACE(r.name);
        const QString path = QStringLiteral("/kind%1.bin").arg(++n);
        FakeReceiverHttp::Response answer;
        answer.kind = FakeReceiverHttp::Response::Raw;
        answer.body = r.reply;
        receiver.setAnswer(path, answer);
        const qint64 freeSpace = r.freeSpace;
        if (freeSpace >= 0) QVSessionDownloader::setFreeSpaceProbeForTesting([freeSpace](const QString&) { return freeSpace; });
        else QVSessionDownloader::setFreeSpaceProbeForTesting({});
        const Outcome out = run(dir.filePath(path.mid(1)), false, QStringLiteral("http://127.0.0.1:%1%2").arg(receiver.port()).arg(path));
        ASSERT_TRUE(out.error.has_value());
        EXPECT_EQ(out.error->domain, r.domain) << describe(out.error).toStdString();
        EXPECT_EQ(out.error->code, r.code) << describe(out.error).toStdString();
    }
}

// Opens the other end of a FIFO once a second has passed, so that code waiting in open() on it
// goes on instead of hanging the test; says whether anything was waiting (or wrote to it).
class FifoRelease {
public:
    enum class End { Writer, Reader };
    FifoRelease(const QString& path, End end) : path_(QFile::encodeName(path)), end_(end) {
        thread_ = std::thread([this] { run(); });
    }
    ~FifoRelease() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }
    bool someoneWaited() const { return waited_; }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (wake_.wait_for(lock, std::chrono::seconds(1), [this] { return stop_; })) return;
        int fd = -1;
        while (!stop_) {
            if (fd < 0) {
                // A writer opens only while a reader waits; a reader always opens, and counts what
                // a waiting writer then sends.
                fd = ::open(path_.constData(), (end_ == End::Writer ? O_WRONLY : O_RDONLY) | O_NONBLOCK);
                if (fd >= 0 && end_ == End::Writer) {
                    waited_ = true;
                    ::close(fd);
                    return;
                }
            } else {
                char buf[4096];
                if (::read(fd, buf, sizeof buf) > 0) waited_ = true;
            }
            wake_.wait_for(lock, std::chrono::milliseconds(5), [this] { return stop_; });
        }
        if (fd >= 0) ::close(fd);
    }

    QByteArray path_;
    End end_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::atomic<bool> waited_{false};
    std::thread thread_;
};

// Something other than a regular file where the downloader keeps its own files neither holds
// the application nor is taken for one of them. A FIFO there would hold it in open(): the
// download goes on, or fails at once when it has nowhere to write. A symbolic link there (the
// part's name can be known from the URL) is never written through: the file it points to, or the
// name of a missing one, stays as it was, and the download is saved as a file of its own. Nor is
// a part a cut try left that has another name now (a hard link to another file of the user's in
// its place, or a backup's link to it): that other file stays byte for byte as it was, and the
// download starts again from byte 0. Whatever is at the length cache's name is the cache.
TEST_F(DownloaderTest, AFifoInPlaceOfItsFilesNeverHoldsTheDownload) {
    enum class Kind {
        Fifo,
        Link,
        DanglingLink,
        HardLink,         // in place of the part: another file's name, of the part's size and time
        LinkedElsewhere,  // the part itself, with a name elsewhere too
    };
    struct Row {
        const char* name;
        QString (*where)(const QVSessionDownloader&);
        Kind kind;
        FifoRelease::End waiter;  // the end that code opening a FIFO would wait for
        bool saved;
        qint64 earlier = 0;      // bytes a cut try left there first (0: none)
        bool usersFile = false;  // a file of the user's at the target, chosen to be replaced
    };
    const auto record = [](const QVSessionDownloader& d) { return d.resumeRecordPath(); };
    const auto cache = [](const QVSessionDownloader& d) { return QVSessionDownloader::lengthCachePath(d.urlString()); };
    const auto part = [](const QVSessionDownloader& d) { return d.partialPath(); };
    const auto chosen = [](const QVSessionDownloader& d) { return d.contentPath(); };
    const Row rows[] = {
        {"a FIFO as the resume record", record, Kind::Fifo, FifoRelease::End::Writer, true},
        {"a FIFO as the length cache", cache, Kind::Fifo, FifoRelease::End::Writer, true},
        {"a FIFO as the partial file", part, Kind::Fifo, FifoRelease::End::Reader, false},
        {"a link as the resume record", record, Kind::Link, FifoRelease::End::Writer, true},
        {"a link as the length cache", cache, Kind::Link, FifoRelease::End::Writer, true},
        {"a link as the partial file", part, Kind::Link, FifoRelease::End::Writer, true},
        {"a link to nothing as the length cache", cache, Kind::DanglingLink, FifoRelease::End::Writer, true},
        {"a link to nothing as the partial file", part, Kind::DanglingLink, FifoRelease::End::Writer, true},
        {"a hard link to another file of the user's as the part left beside the user's file", part, Kind::HardLink,
         FifoRelease::End::Writer, true, 3000, true},
        {"a part left at a free name that another tool hard-linked", chosen, Kind::LinkedElsewhere,
         FifoRelease::End::Writer, true, 3000, false},
    };
    int n = 0;
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        QByteArray theirs = "another file of the user's, which no download may change";
        const QString target = dir.filePath(QStringLiteral("fifo%1.bin").arg(++n));
        const QString url = server.url(QStringLiteral("fifo%1.bin").arg(n));
        const QString place = r.where(QVSessionDownloader(url, target, {}, {}, {}));
        const QString pointedTo = dir.filePath(QStringLiteral("theirs%1.txt").arg(n));
        const QByteArray placeName = QFile::encodeName(place), theirsName = QFile::encodeName(pointedTo);
        ASSERT_TRUE(QDir().mkpath(QFileInfo(place).path()));
        if (r.usersFile) writeFile(target, "the user's file");
        if (r.earlier > 0) {
            server.cut = r.earlier;
            ASSERT_TRUE(run(target, r.usersFile, url).error.has_value());
            server.cut = -1;
            ASSERT_EQ(QFileInfo(place).size(), r.earlier);
        }
        if (r.kind == Kind::Fifo) {
            ASSERT_EQ(::mkfifo(placeName.constData(), 0600), 0);
        } else if (r.kind == Kind::HardLink) {
            // Nothing but its other name tells it from the part: the same size, the same time.
            struct stat left {};
            ASSERT_EQ(::lstat(placeName.constData(), &left), 0);
            theirs = QByteArray(r.earlier, 'n');
            writeFile(pointedTo, theirs);
            const struct timespec times[2] = {left.st_atim, left.st_mtim};
            ASSERT_EQ(::utimensat(AT_FDCWD, theirsName.constData(), times, 0), 0);
            ASSERT_EQ(::unlink(placeName.constData()), 0);
            ASSERT_EQ(::link(theirsName.constData(), placeName.constData()), 0);
        } else if (r.kind == Kind::LinkedElsewhere) {
            theirs = readAll(place);
            ASSERT_EQ(::link(placeName.constData(), theirsName.constData()), 0);
        } else {
            if (r.kind == Kind::Link) writeFile(pointedTo, theirs);
            ASSERT_TRUE(QFile::link(pointedTo, place));
        }
        takeRanges();
        Outcome out;
        {
            std::optional<FifoRelease> release;
            if (r.kind == Kind::Fifo) release.emplace(place, r.waiter);
            auto d = makeDownloader(url, target, out);
            d->setReplaceExisting(r.usersFile);
            d->start();
            ASSERT_TRUE(waitUntil([&] { return out.done; }, 15000));
            partial = d->partialPath();
            finalPath = d->finalPath();
            if (release) {
                EXPECT_FALSE(release->someoneWaited()) << "the download waited on the FIFO";
            }
        }
        if (r.kind == Kind::DanglingLink) {
            EXPECT_FALSE(QFileInfo::exists(pointedTo));
        } else if (r.kind != Kind::Fifo) {
            EXPECT_TRUE(readAll(pointedTo) == theirs) << readAll(pointedTo).size() << " bytes";
        }
        if (r.earlier > 0) {
            for (const QByteArray& range : takeRanges()) EXPECT_EQ(range, "bytes=0-");
        }
        // A file there, whatever it is, is the cache: it names no total.
        EXPECT_EQ(out.begin, place == QVSessionDownloader::lengthCachePath(url) ? 0u : quint64(server.body().size()));
        if (r.saved) {
            expectWholeFileAt(target, out);
            EXPECT_FALSE(QFileInfo(target).isSymLink());
        } else {
            EXPECT_TRUE(out.error.has_value());
            EXPECT_FALSE(QFileInfo::exists(target));
            // Not the downloader's to remove.
            EXPECT_TRUE(QFileInfo(place).exists() && !QFileInfo(place).isFile());
            QFile::remove(place);
        }
    }
}

// A part that gets another name while its download waits is not appended to when the download
// goes on: the bytes would land in that other file too.
TEST_F(DownloaderTest, APartLinkedWhileSuspendedIsNeverAppendedTo) {
    server.cut = 3000;
    server.holdAfterCut = true;
    Outcome out;
    quint64 received = 0;
    QVSessionDownloader d(server.url("held.bin"), dir.filePath("held.bin"), {},
                          [&received](quint64, quint64, quint64 done) { received = done; },
                          [&out](const OptionalError& e) {
                              out.error = e;
                              out.done = true;
                          });
    d.start();
    ASSERT_TRUE(waitUntil([&] { return received == 3000; }));
    d.suspend();
    const QString theirs = dir.filePath("theirs.bin");
    ASSERT_EQ(::link(QFile::encodeName(d.partialPath()).constData(), QFile::encodeName(theirs).constData()), 0);
    const QByteArray before = readAll(theirs);
    ASSERT_EQ(before.size(), 3000);
    server.cut = -1;
    d.start();
    ASSERT_TRUE(waitUntil([&] { return out.done; }));
    EXPECT_TRUE(out.error.has_value());
    EXPECT_TRUE(readAll(theirs) == before) << readAll(theirs).size() << " bytes";
    EXPECT_TRUE(takeRanges().contains("bytes=3000-"));
}

TEST_F(DownloaderTest, CachedTotalIsReportedOnTheSecondDownload) {
    const QString url = server.url("cached.bin");
    Outcome first = run(dir.filePath("c1.bin"), false, url);
    EXPECT_EQ(first.begin, 50000u);
    // The file on the server got shorter; the cache keeps the first length.
    server.serve(server.body().left(30000), "\"v1\"");
    Outcome second = run(dir.filePath("c2.bin"), false, url);
    EXPECT_FALSE(second.error.has_value());
    EXPECT_EQ(second.begin, 50000u);
    EXPECT_EQ(readAll(dir.filePath("c2.bin")).size(), 30000);
}

// The free name beside a taken one is formatted in one pass: markers in the name stay text.
TEST(DownloaderNames, NumberedVariantKeepsPercentMarkersInTheName) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (int n = 1; n <= 9; ++n) {
        for (const QString& name : {QStringLiteral("a%%1b.pdf").arg(n), QStringLiteral("%%1").arg(n),
                                    QStringLiteral("x%%1y.%%1").arg(n)}) {
            SCOPED_TRACE(name.toStdString());
            const QString path = dir.filePath(name);
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.close();
            const QFileInfo info(name);
            const QString suffix = info.suffix().isEmpty() ? QString() : QLatin1Char('.') + info.suffix();
            EXPECT_EQ(QVSessionDownloader::numberedVariant(path), dir.filePath(info.completeBaseName() + " (1)" + suffix));
        }
    }
}

// Offered names become names that read as what they are and that fit beside their partial file.
TEST(DownloaderNames, OfferedNamesAreCleanedAndShortened) {
    const QString family = QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");  // one grapheme, 18 bytes
    struct Row {
        const char* name;
        QString offered;
        QString expected;
    };
    const Row rows[] = {
        {"right-to-left override", QString::fromUtf8("bashrc\u202Eevil.txt"), "bashrcevil.txt"},
        {"isolates and marks", QString::fromUtf8("a\u2067b\u2069\u200F.pdf"), "ab.pdf"},
        {"zero width and separators", QString::fromUtf8("z\u200Bw\u2028x\u2029y.txt"), "zwxy.txt"},
        {"controls", QStringLiteral("tab\there\r\n.txt"), "tabhere.txt"},
        {"long ascii keeps its extension", QString(300, 'a') + ".pdf", QString(196, 'a') + ".pdf"},
        {"long two-byte letters", QString(150, QChar(0xE9)) + ".txt", QString(98, QChar(0xE9)) + ".txt"},
        {"long graphemes are not split", family.repeated(20) + ".png", family.repeated(10) + ".png"},
        {"long without extension", QString(250, 'b'), QString(200, 'b')},
        {"a long extension is no extension", QString(150, 'a') + "." + QString(80, 'y'),
         QString(150, 'a') + "." + QString(49, 'y')},
        {"short names stay", "report.pdf", "report.pdf"},
    };
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const QString safe = ReceiveFileWindowController::safeFileName(r.offered);
        EXPECT_EQ(safe, r.expected);
        EXPECT_LE(safe.toUtf8().size(), ReceiveFileWindowController::kMaxFileNameBytes);
        // Its partial file, and its numbered variant's, can be made.
        QVSessionDownloader d("http://127.0.0.1/x", dir.filePath(safe), {}, {}, {});
        QFile part(d.partialPath());
        EXPECT_TRUE(part.open(QIODevice::WriteOnly)) << part.errorString().toStdString();
        part.remove();
        QFile variant(dir.filePath(QFileInfo(safe).completeBaseName() + " (9999)." + QFileInfo(safe).suffix()));
        EXPECT_TRUE(variant.open(QIODevice::WriteOnly)) << variant.errorString().toStdString();
        variant.remove();
    }
}

TEST_F(DownloaderTest, OnlyHttpIsFetched) {
    const Outcome out = run(dir.filePath("x.bin"), false, QStringLiteral("file:///etc/hostname"));
    ASSERT_TRUE(out.error.has_value());
    EXPECT_FALSE(QFileInfo::exists(dir.filePath("x.bin")));
}

}  // namespace
