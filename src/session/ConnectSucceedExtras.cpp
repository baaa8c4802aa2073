// The connected page's reachability icon, the receiver's direct-cast commands, the cast-more
// picker's wiring and the settings menu with log collection and the language menu.
#include "session/ConnectSucceedViewController.h"

#include "cast/CastManager.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/LogArchive.h"
#include "core/QuorviGlobal.h"
#include "core/ReceiverHttpInterface.h"
#include "core/settings.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "session/CastMoreWindowController.h"
#include "session/CastViewController.h"
#include "session/ModifyDeviceNameWindowController.h"
#include "session/PageWidgets.h"
#include "ui/ButtonExpand.h"
#include "ui/GetingLogsWindowController.h"
#include "ui/PageSettingsMenu.h"
#include "ui/ProgressIndicator.h"
#include "ui/TransientNotice.h"

#include <QActionGroup>
#include <QDateTime>
#include <QDir>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QSaveFile>

namespace {

// The comparison is strict: a reply of 512 bytes is dropped, and 513 is the smallest that is
// saved.
constexpr qsizetype kMinServerLogBytes = 512;

// Centred over the main window; shown where it stands when there is none.
void showOverMainWindow(WindowController& window) {
    if (QWidget* main = QuorviGlobal::getOnlyWindow())
        window.showRelativeToWindow(main);
    else
        window.showWindow();
}

// Local time to the second, with only digits and hyphens, so it can go straight into a file name.
// Two calls within one second give the same text.
QString timeStamp() {
    return QDateTime::fromMSecsSinceEpoch(Clock::current().epochMs()).toLocalTime().toString(
        QStringLiteral("yyyy-MM-dd-HH-mm-ss"));
}

// The settings button's owner: the press goes to the page.
class SetButtonRelay final : public QObject, public ButtonExpandOperator {
public:
    // The page is the QObject parent, so the relay is deleted with it and nobody else has to free
    // it.
    explicit SetButtonRelay(ConnectSucceedViewController* page) : QObject(page), page_(page) {}
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent& event) override {
        page_->connectView_buttonExpand_mouseDownOperator(event);
    }
    // Presses meant for the other pages are deliberately left unanswered.
    void searchView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void showView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}
    void castView_buttonExpand_mouseDownOperator(const QMouseEvent&) override {}

private:
    ConnectSucceedViewController* page_;
};

// The picker's confirmation reaches the page's mirroring.
class CastMoreRelay final : public QObject, public CastMoreWinOperator {
public:
    // Owned by the page through the QObject parent, like the settings button's relay.
    explicit CastMoreRelay(ConnectSucceedViewController* page) : QObject(page), page_(page) {}
    void castMoreConfirmBtnClickAction() override { page_->castMoreConfirmBtnClickAction(); }

private:
    ConnectSucceedViewController* page_;
};

}  // namespace

// Every call creates new relays that live as long as the page, so one run per page is enough.
void ConnectSucceedViewController::connectSucceed_initExtras() {
    if (services_.ping) {
        // The sink holds a guarded pointer: an image name that arrives after the page is gone
        // finds null and is dropped.
        services_.ping->setSignalImageSink([page = QPointer<ConnectSucceedViewController>(this)](const QString& image) {
            if (page) page->setSignalImage(image);
        });
    }
    connectSucceed_setButton->setButtonExpandDelegate(new SetButtonRelay(this));
    // Both a missing factory and a factory that returns null skip the picker. The delegate is set
    // before the search starts, so a confirmation has somewhere to go from the beginning.
    if (CastMoreWindowController* picker = services_.castMoreWindow ? services_.castMoreWindow() : nullptr) {
        picker->setDelegate(new CastMoreRelay(this));
        picker->startSearchDevices();
    }
}

// --- reachability icon ---------------------------------------------------------------------------------

void ConnectSucceedViewController::setSignalImage(const QString& imageName) {
    signalImageName_ = imageName;
    // A label keeps the picture it shows when the same one comes again (most replies): a new
    // pixmap repaints it, and during a cast every repaint is a change of the screen to capture
    // and encode.
    static constexpr const char* kShown = "signalImageShown";
    // Loaded by the first label that needs it and reused for the second; when both already show
    // this image, no icon is loaded at all.
    QPixmap pixmap;
    const auto show = [&](QLabel* label) {
        if (!label || label->property(kShown).toString() == imageName) return;
        if (pixmap.isNull()) pixmap = PageWidgets::icon(imageName).pixmap(16, 16);
        label->setPixmap(pixmap);
        // The name is remembered on each label, not once for the page. A casting page created
        // later therefore still gets its picture although the connected page's label is already
        // current.
        label->setProperty(kShown, imageName);
    };
    show(connectSucceed_signalImage);
    // A casting page that is not shown gets it too, so it is current when it is shown.
    if (castViewController) show(castViewController->cast_signalImage);
}

// --- direct-cast commands ---------------------------------------------------------------------------

void ConnectSucceedViewController::directCastCommand(qint64 command) {
    // After the teardown the channel's late commands belong to no session.
    if (deviceAckTimeout) {
        QVLogInfo("direct-cast command {} after the session ended: ignored", command);
        return;
    }
    // A cast the user stopped may still be winding down: that one the receiver does not end.
    const bool casting = isCast;
    // The cast flag was read before this point so that the last line can compare. A start command
    // during a cast stops it, the flag goes from true to false and the notice is shown; with no
    // cast running it was false already, so no notice follows.
    if (command == kDirectCastStartCommand) {
        // The toggle: starts mirroring, or stops it when it runs.
        startCastOperator(command);
    } else if (command == kDirectCastStopCommand) {
        // Checked before the reset, so a repeated stop command does not reset the cast state a
        // second time.
        if (!isMirroring()) {
            QVLogInfo("direct-cast stop while not mirroring: nothing to stop");
            return;
        }
        // Stopped as the toggle stops it: the picker closes, the window stays where it is.
        resetCastStaus(true, false, false);
    } else {
        // Unknown commands leave here and never reach the notice below.
        return;
    }
    // The receiver ended the cast, not the user: the page says so.
    if (casting && !isCast) tellCastStopped("Cast_ReceiverEnded", QString(), true);
}

// --- settings menu ----------------------------------------------------------------------------------

void ConnectSucceedViewController::connectView_buttonExpand_mouseDownOperator(const QMouseEvent& event) {
    Q_UNUSED(event)
    QMenu* menu = buildSetButtonMenu();
    // popup returns without waiting for a choice, so the menu must outlive this call: the page
    // owns it until the next build replaces it.
    menu->popup(connectSucceed_setButton->menuOrigin(menu->sizeHint()));
}

// Builds everything from the current settings and language, so ticks and texts are right at each
// press without being updated in between.
QMenu* ConnectSucceedViewController::buildSetButtonMenu() {
    // Deferred deletion keeps the old menu alive until control is back in the event loop, so a
    // handler of one of its actions that is still running can finish.
    if (setButtonMenu) setButtonMenu->deleteLater();
    auto* menu = new QMenu(this);
    menu->setObjectName(QStringLiteral("setButtonMenu"));
    // Has to be set before languageItems is called below, which passes this member on as the menu
    // to build for.
    setButtonMenu = menu;

    const QString about = QVFilled(QVLocalized(QStringLiteral("QuorviMenuItem_About")), BundleInfo::bundleName());
    connect(menu->addAction(about), &QAction::triggered, this, [this] { aboutMenuItemAction(); });
    connect(menu->addAction(QVLocalized(QStringLiteral("QuorviMenuItem_DeviceName"))), &QAction::triggered, this,
            [this] { nameMenuItemAction(); });

    QMenu* request = menu->addMenu(QVLocalized(QStringLiteral("QuorviMenuItem_CastRequest")));
    const QString autoAccept = MenuSettings::autoAcceptText();
    QAction* accept = request->addAction(QVLocalized(QStringLiteral("QuorviMenuSubItem_AutoAccept")));
    QAction* ask = request->addAction(QVLocalized(QStringLiteral("QuorviMenuSubItem_NeedAuth")));
    accept->setCheckable(true);
    ask->setCheckable(true);
    // The setting is compared as text with both words, so a value that is neither "true" nor
    // "false" leaves both entries unticked.
    accept->setChecked(autoAccept == QLatin1String("true"));
    ask->setChecked(autoAccept == QLatin1String("false"));
    // The two entries are not in an exclusive group. A click changes only the clicked entry's own
    // tick, and the pair is brought in line by the next build, which reads the setting again.
    connect(accept, &QAction::triggered, this, [this] { castRequest_autoAcceptMenuItemAction(); });
    connect(ask, &QAction::triggered, this, [this] { castRequest_needAuthMenuItemAction(); });

    QAction* aspect = menu->addAction(QVLocalized(QStringLiteral("QuorviMenuItem_MaintainAspectRatio")));
    aspect->setCheckable(true);
    aspect->setChecked(MenuSettings::keepAspectTicked());
    // The checked flag that the signal carries is ignored: the handler flips the stored setting,
    // and the next build takes the tick from there.
    connect(aspect, &QAction::triggered, this, [this] { maintainAspectRatioAction(); });
    QAction* touch = menu->addAction(QVLocalized(QStringLiteral("QuorviMenuItem_TouchBack")));
    touch->setCheckable(true);
    touch->setChecked(MenuSettings::touchBackTicked());
    connect(touch, &QAction::triggered, this, [this] { touchBackAction(); });
    connect(menu->addAction(QVLocalized(QStringLiteral("QuorviMenuItem_Log"))), &QAction::triggered, this,
            [this] { logMenuItemAction(); });
    menu->addMenu(languageItems());
    return menu;
}

QMenu* ConnectSucceedViewController::languageItems() {
    return MenuSettings::languageMenu(setButtonMenu.data(), lanCodes, this, [this](const QString& code) {
        // An empty code is the choice to follow the system. Both branches end in changeLanguage,
        // which gets an empty string in that case.
        if (code.isEmpty()) {
            setLangFollowSys();
        } else {
            changeLanguage(code);
        }
    });
}

void ConnectSucceedViewController::aboutMenuItemAction() { MenuSettings::openAboutWindow(window()); }

void ConnectSucceedViewController::nameMenuItemAction() { MenuSettings::openDeviceNameWindow(window()); }

// The setting is stored before the notification goes out, so an observer that reads it on being
// told finds the new value. The other setting actions keep the same order.
void ConnectSucceedViewController::castRequest_autoAcceptMenuItemAction() {
    UserDefaults::standard().setString(QLatin1String(kClientAutoAcceptKey), QStringLiteral("true"));
    NotificationCenter::defaultCenter().post(QLatin1String(kCastRequestSetChangeNotification));
}

void ConnectSucceedViewController::castRequest_needAuthMenuItemAction() {
    UserDefaults::standard().setString(QLatin1String(kClientAutoAcceptKey), QStringLiteral("false"));
    NotificationCenter::defaultCenter().post(QLatin1String(kCastRequestSetChangeNotification));
}

void ConnectSucceedViewController::maintainAspectRatioAction() {
    MenuSettings::flipKeepAspect();
    NotificationCenter::defaultCenter().post(QLatin1String(kMaintainAspectRatioSetChangeNotification));
}

void ConnectSucceedViewController::touchBackAction() {
    MenuSettings::flipTouchBack();
    NotificationCenter::defaultCenter().post(QLatin1String(kTouchBackSetChangeNotification));
}

void ConnectSucceedViewController::setLangFollowSys() { changeLanguage(QString(QLatin1String(""))); }

void ConnectSucceedViewController::changeLanguage(const QString& code) { MenuSettings::changeLanguage(code); }

// Shows the progress window, asks the receiver for its log, saves that beside the local logs and
// then archives the folder. The method returns right after the request; the rest runs when the
// reply comes.
void ConnectSucceedViewController::logMenuItemAction() {
    auto& logs = GetingLogsWindowController::sharedGetingLogsWindow();
    logs.setLevel(kFloatingWindowLevel);
    showOverMainWindow(logs);
    logs.getingLogs_tipsCircularIndicator->startAnimation();

    const QString folder = Paths::logsDir();
    Paths::ensureDir(folder);
    // The name is fixed at the press, so it carries the time of the request and not that of the
    // reply.
    const QString serverArchive = QDir(folder).filePath(QStringLiteral("serverlog-%1.zip").arg(timeStamp()));
    // Runs before the request, because the receiver's log is later written into this same folder
    // as a zip and must not be there when old ones are cleared.
    QuorviGlobal::deleteZipFilesInLogDirectory(folder, true);

    // The services are copied into locals so that the callbacks do not capture the page: the
    // export can finish after the page has been destroyed.
    const LogArchive::FolderOpener opener = services_.openFolder;
    const auto zipped = services_.logsZipped;
    // The error is not looked at. Only the size of the data decides whether a receiver log is
    // kept, and the local logs are archived either way.
    HttpPort::getServerLog([folder, serverArchive, opener, zipped](const OptionalError&, const QByteArray& data) {
        // The remaining steps touch windows, which Qt allows on the main thread only, so they are
        // moved there whatever thread the reply comes on.
        dispatchMain([folder, serverArchive, opener, zipped, data] {
            if (data.size() > kMinServerLogBytes) {
                QSaveFile file(serverArchive);
                // QSaveFile writes to a temporary file and puts it in place only at commit. If the
                // write falls short, commit is skipped and the partial data is discarded, so no
                // half-written zip ends up in the archive.
                const bool ok = file.open(QIODevice::WriteOnly) && file.write(data) == data.size() && file.commit();
                if (ok)
                    QVLogInfo("receiver log saved: {} ({} bytes)", QDir(serverArchive).dirName(), data.size());
                else
                    QVLogWarn("receiver log could not be written to {}", serverArchive);
            } else {
                QVLogInfo("receiver log not saved: {} bytes", data.size());
            }
            auto& window = GetingLogsWindowController::sharedGetingLogsWindow();
            // Reached whether the receiver's log was saved, too small or not writable, so the
            // progress window does not stay open after a poor reply.
            window.getingLogs_tipsCircularIndicator->stopAnimation();
            window.close();
            LogArchive::createZipLog(folder, opener, [zipped](bool ok, const QString& archive) {
                // The user's notice comes first, then the optional hook, which is checked because
                // it may not be set.
                Notices::logsExported(ok, archive);
                if (zipped) zipped(ok, archive);
            });
        });
    });
}

// The archive step alone, for a caller with its own completion: no receiver log is fetched, and
// neither the progress window nor the export notice is shown.
void ConnectSucceedViewController::createZipLog(const QString& folder,
                                                std::function<void(bool ok, const QString& archive)> done) {
    LogArchive::createZipLog(folder, services_.openFolder, std::move(done));
}

void ConnectSucceedViewController::changeAspectAtCasting() {
    // Without a cast manager there is no cast to tell, and the call does nothing.
    if (castManager) castManager->sendScreenChange();
}
