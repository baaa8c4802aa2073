#pragma once

#include "byom/BYOMManager.h"
#include "byom/CastCamExInstaller.h"
#include "cast/CastManager.h"
#include "core/Device.h"
#include "platform/LatestAsk.h"
#include "platform/NotificationCenter.h"
#include "platform/QVVirtualDisplayManager.h"
#include "platform/ScreenRecordingPermission.h"
#include "session/CastViewController.h"
#include "session/ConnectedPage.h"
#include "session/ReceiveFileWindowController.h"
#include "session/SessionServices.h"
#include "ui/ReconnectingWindowController.h"

#include <QPointer>
#include <QWidget>
#include <functional>
#include <memory>

class ButtonExpand;
class CastManager;
class CastMoreWindowController;
class FlatButton;
class DirectCastDriver;
class QAction;
class QFileDialog;
class QFrame;
class QLabel;
class QMenu;
class QMouseEvent;
class QPushButton;
class QSlider;
class QToolButton;
class Timer;

// Notifications the connected page posts or observes beside the moderator channel's.
inline constexpr const char* kSendClientInformationNotification = "sendClientInformation";
inline constexpr const char* kStopBeforeAppWillExitNotification = "stopBeforeAppWillExit";
inline constexpr const char* kIfpWindowWillCloseNotification = "ifpWindowWillClose";
inline constexpr const char* kChangeAspectAtCastingNotification = "changeAspectAtCasting";
inline constexpr const char* kCamExApprovedNotification = kCamExApprovedNotify;

// The connected page: the main window's content while a receiver is connected, and the
// session's state machine. Its start-up opens the session's channels; cast_disConnectOperator
// closes them again. Main thread only.
//
// The shell makes one page per connection: it builds the page, makes it the main window's
// content, runs viewDidLoad and only then sets itself as the delegate.
class ConnectSucceedViewController : public QWidget,
                                     public CastManagerOperator,
                                     public CastOperator,
                                     public ReconnectingWindowOperator,
                                     public ReceiveFileWinOperator,
                                     public BYOMManagerOperator {
    Q_OBJECT
public:
    explicit ConnectSucceedViewController(ConnectSucceedServices services = ConnectSucceedServices::production(),
                                          QWidget* parent = nullptr);
    ~ConnectSucceedViewController() override;

    void setConnectSucceedDelegate(ConnectSucceedOperator* delegate) { ConnectSucceedDelegate = delegate; }
    ConnectSucceedOperator* connectSucceedDelegate() const { return ConnectSucceedDelegate; }

    // --- start-up ---------------------------------------------------------------------------
    void viewDidLoad();
    void connectSucceed_initViewLabel();
    void connectSucceed_initValue();
    void connectSucceed_initListen();
    // Hides what the receiver cannot use; again after the control channel reconnects.
    void updateUIForServerType();
    void resetUIText();

    // --- teardown -------------------------------------------------------------------------------
    void cast_disConnectOperator() override;
    void connectSucced_disconnect();
    void connectSucceed_disconnectButtonClickAction();
    void stopBYOMPack();

    // --- handlers of this page -------------------------------------------------------------------
    void sendClientInformation();
    void stopBeforeAppWillExit();
    void receiveSleepNote(const QString& name);
    void receiveWakeNote(const QString& name);
    void windowDidShow(QWidget* window);
    void enterMirrorControl();
    void camExApprovedNotify() {}
    // The receiver's cast mode (the only writer of the device's sendfileModel).
    void castModelChange(const QVariant& object);
    // The receiver dropped this client or went silent (the error's code says which); once the
    // page has left the receiver, a later end does nothing.
    void disconnectByRx(const QVariant& object);

    // --- mirroring state the teardown and the handlers read -------------------------------------
    // A cast exists and its main session still holds its socket.
    virtual bool isMirroring() const;
    void cast_stopCastOperator() override;
    // Whether the page's direct-cast heartbeat runs (the teardown stops it and closes its socket).
    bool directCastRunning() const;

    // Session state (see the class comment of each user).
    bool isSupportMasterControl = false;
    bool isCast = false;
    bool isCancelCast = false;
    bool isCancelIfp = false;
    bool isCancelShareFile = false;
    bool isCancelFullScreen = false;
    bool isIniativeDisconnect = true;
    bool isRsFirstTime = false;
    bool deviceAckTimeout = false;
    bool isNeedEnterPreview = false;
    qint64 currentIsServerByomAlled = -1;
    qint64 currentIsServerCameraAvaliable = -1;
    QStringList lanCodes;
    // The running cast; kept after a normal stop.
    std::unique_ptr<CastManager> castManager;
    // The casting page's view while mirroring (the main window shows it instead of this page).
    QPointer<QWidget> castingPageView;

    // Views.
    QFrame* connectSucceed_boxView = nullptr;
    QLabel* connectSucceed_connectToLable = nullptr;
    QLabel* connectSucceed_connectDeviceName = nullptr;
    QLabel* connectSucceed_connectDeviceIp = nullptr;
    QToolButton* connectSucceed_disconnectButton = nullptr;
    QLabel* connectSucceed_disconnectLabel = nullptr;
    QLabel* connectSucceed_signalImage = nullptr;
    QLabel* connectSucceed_imageView = nullptr;
    QLabel* connectSucceed_imageViewLabel = nullptr;
    FlatButton* connectSucceed_castButton = nullptr;
    FlatButton* connectSucceed_ifpButton = nullptr;
    QLabel* connectSucceed_castSourceLabel = nullptr;
    QPushButton* connectSucceed_castSourceButton = nullptr;
    QToolButton* connectSucceed_castSourceImgButton = nullptr;
    QMenu* connectSucceed_castSourceMenu = nullptr;
    QAction* connectSucceed_castFromMainScreen = nullptr;
    QAction* connectSucceed_castFromExpandScreen = nullptr;
    QAction* connectSucceed_castFromAppWindow = nullptr;
    QToolButton* connectSucceed_fileShareButton = nullptr;
    QToolButton* connectSucceed_byomBtn = nullptr;
    QToolButton* connectSucceed_castMoreBtn = nullptr;
    QLabel* connectSucceed_castMoreLabel = nullptr;
    ButtonExpand* connectSucceed_setButton = nullptr;
    QToolButton* connectSucceed_masterControlButton = nullptr;
    QToolButton* connectSucceed_volumeAdjustButton = nullptr;
    QLabel* connectSucceed_volumeBackGroundImage = nullptr;
    QSlider* connectSucceed_volumeAdjustSlider = nullptr;

    // Handlers whose work arrives with the preview, file and settings features.
    // Each is reached through the notification of the same name.
    // Every receiver session hears of the changed aspect setting (settings menu, casting page).
    virtual void changeAspectAtCasting();
    // The receiver offers a file (the moderator message as a map).
    virtual void requestShareFile(const QVariant& object);
    // The moderator channel connected again: an open preview comes to the front.
    virtual void judgeIfpReconnect();
    // Starts mirroring, or stops it when it runs (the direct-cast commands, the moderator's
    // answers and the cast button all come here; the argument is not read).
    virtual void startCastOperator(qint64 command);

    // --- the moderator: requests, invitations, waiting room, state (ConnectSucceedModerator.cpp)
    // Withdrawals posted by the warning window's button.
    virtual void iniativeCancelRequestCast();
    virtual void iniativeCancelFullScreen();
    virtual void iniativeCancelRequestIfp();
    virtual void iniativeCancelRequestFileShare();
    // The receiver's answers to a request.
    virtual void replyCastRequest(const QVariant& object);
    virtual void replySafeModeCastRequest(const QVariant& object);
    // Invitations: the receiver's offer and withdrawal, the user's answer in the request window.
    virtual void inviteCast(const QVariant& object);
    virtual void cancelCastInvite();
    virtual void confirmInviteCast();
    virtual void cancelInviteCast();
    // One desktop notification that the screen is now shown on the receiver.
    void notifyCastStartedByItself();
    // The receiver's state.
    virtual void tvMirrorModelChange();
    virtual void multiScreenChange();
    virtual void castStatusChange();
    virtual void mirrorControlChange();
    virtual void replyClientInfo();
    virtual void reportInfo();
    // A preview window is closing.
    virtual void ifpWindowWillClose();
    // A preview of the receiver's screen (type 1 by the user, 2 by the moderator), its window
    // shown as how says: at the user's asking only for the user's own click.
    virtual void startIfpOperator(qint64 type, Showing how);

    // The shared tip (one button) and question (two buttons) of the moderator flow. The tip comes
    // as how says: unasked for the moderator's answers and the timeouts; a request the user just
    // made is made key while this application holds the keyboard.
    virtual void creatWarnWindow(const QString& text, const QString& buttonTittle, const QString& buttonIdentify,
                                 Showing how = Showing::Unasked);
    void creatRequestWindow(const QString& text, const QString& confirmButtonIdentify);
    // Shows the "Master_Request" tip with this identifier, sends {"requestCast": code} and starts
    // the 11 s wait: how every request to the moderator is asked.
    void requestModeratorPermission(qint64 code, const QString& identifier);
    virtual void stopInteractionTipWindowTimer();
    void stopRequestInteractionTipWindowTimer();
    virtual void closeInteractionTipWindow();
    void closeRequestInteractionTipWindow();
    // Waiting room: entered by the mirroring gate; left silently when mirroring starts.
    virtual void enterWaitingRoomStatePack();
    void exitWaitingRoomStatePack(bool silent);
    // The record's waiting-room mark (1 waiting), and the status item's with it.
    void setWaitStaus(qint32 status);
    // The receiver let this client in from its waiting room: a tip says so.
    void admittedFromWaitingRoom();
    // The two main buttons' size by interface language.
    void buttonSizeRefine();
    // The 3 s guards around preview windows.
    void resetExitPreviewFlag();
    void StopResetExitPreviewFlagTimer();
    void resetStartPreviewFlag();
    void StopResetStartPreviewFlagTimer();
    // The request the warning window's identifier stands for while it waits for an answer;
    // empty when none does (answered, withdrawn or timed out).
    QString pendingModeratorRequest() const { return pendingRequest_; }

    bool isInviteCast = false;
    bool isExitPreviewFlag = false;
    bool isStartPreviewFlag = false;

    // The casting page's waiting-room tip and full-screen controls.
    virtual void updateWaitingRoomRelateUI(bool waiting);
    // Lays the cast-source controls out beside the cast button.
    virtual void updateCastSourceUIPosPack() {}
    // Opens the file chooser of the file share (also when the receiver approved the request).
    // Opens the file chooser of a share, as how says (the moderator's approval may come after the
    // user turned to another application).
    virtual void shareFileItemsPack(Showing how = Showing::KeyWhileActive);

    // --- mirroring (ConnectSucceedMirroring.cpp) ---------------------------------------------------
    void connectSucceed_castButtonClickAction();
    // Permission, a new casting page, the preview and moderator gates, then the start.
    void castActionPack();
    // Whether the screen may be recorded now; if not, asks the user for it. For a receiver's
    // invitation the desktop portal's notice is not shown: the invitation is refused at once, and
    // a grant the user gives later casts nothing for it.
    virtual bool screenRecordingJudgePack(bool forInvitation = false);
    bool canRecordScreen();
    void showScreenRecordingPrompt();
    void creatGetPermissionWindow(const QString& title, const QString& text, const QString& openbuttonIdentify);
    void startMirror(const DevicePtr& device);
    // With winFront the main window comes to the front as how says.
    void resetCastStaus(bool closeCastMore, bool winFront, bool exitWait, Showing how = Showing::KeyWhileActive);
    virtual void stopCastOperatorForMirrorControl();
    void cast_pauseCastOperator() override;
    void pauseResumeCast();
    void cast_fileShareOperator() override;
    void cast_fullScreenOperator() override;
    void startFullScreenOperator();
    void stopFullScreenOperator();
    void keepScreenOn();
    void mute_on();
    void connectSucceed_castFromMainScreenItemClickAction();
    void connectSucceed_castFromExpandScreenItemClickAction();
    // Asks, as the cast-source menu opens, whether an extended display can be added now; the
    // item is disabled, its tip saying why, when none can.
    void updateCastFromExpandScreenItem();
    // A cast that ended, or did not start, without the user's doing: the word on the main window
    // (key's text, detail below it) and, while that window is out of sight, the desktop's notice.
    // untilUserActs: the word stays until the user acts in the window. receiver: the name the
    // desktop's notice gives (null: the current receiver's). wasOutOfSight: the window was out of
    // sight when the end came, though an end that disconnects brings it up.
    void tellCastStopped(const char* key, const QString& detail = QString(), bool untilUserActs = false,
                         const QString& receiver = QString(), bool wasOutOfSight = false);
    // The receivers that show the screen, to the status item and the casting page.
    void castReceiversChanged() override;
    void castMoreConfirmBtnClickAction();
    void connectSucceed_castMoreBtnClickAction();
    // The casting page's settings button: this page's menu, built anew.
    void showCastingSettingsMenu();
    // The shared cast-more picker; null where the page has none (tests).
    CastMoreWindowController* castMoreWinController() const;
    // The main session's state; a report about another receiver is ignored.
    void monitorCallBack(const DevicePtr& device, qint32 mirrorStatusCode) override;
    // The receiver closed the session: the cast stops, and the user is told (inside a re-cast,
    // an attempt that never connected is one failed attempt).
    void endCastByReceiver();
    void recastPack();
    void recastOperator();
    void recastSuccessPack();
    // The re-cast is back: the notice closes, the count starts again, the window is minimised.
    void recastConfirmed();
    // No re-cast runs any more: its notice closes, its count starts again.
    void endRecast();
    void recastCancelPack();
    void creatReconnectingWindow(qint64 attempt);
    void reconnecting_cancelButtonClick() override;
    // Re-casts started since the last success or give-up (one count for the process).
    // How long a re-cast that connected must stand before it counts as back: the sessions'
    // heartbeat timeout (six ticks of a second) and one tick more.
    static constexpr qint64 kRecastSettleMs = 7000;
    static qint32 recastCount();
    static constexpr qint32 kRecastLimit = 5;

    // The casting page of the current cast, shown in the main window; it goes with this page.
    QPointer<CastViewController> castViewController;
    std::unique_ptr<Timer> interactionTipWindowTimer;
    // The default output device the cast took the sound from.
    QString defaultAudioId;

    // --- file sharing and receiving (ConnectSucceedFileShare.cpp) ------------------------------
    // The gate of both pages' file-share buttons.
    virtual void fileShareButtonClickPack();
    // The chooser's OK: the file becomes the shared one and the receiver is told to open it.
    void shareFileChosen(const QString& localFile);
    // ".ext" of the URL text looked up as written (case matters); "*/*" when unknown.
    static QString getMimeTypeByURL(const QString& url);
    // The path the receiver opens for a file URL ("file:///..."): below "/Volumes" the volume's
    // path, otherwise the startup volume's name (escaped) before the file's path.
    static QString sharedPathForFileURL(const QString& fileUrl, const QString& bootVolume);
    // A local file as the file URL above: files on a mounted removable volume (/media/<user>/<name>,
    // /run/media/<user>/<name>) appear as /Volumes/<name>/..., every other file as itself.
    static QString fileURLForSharing(const QString& localFile);
    // The display name of the volume mounted at "/".
    static QString bootVolumeName();
    // The offer window's answers, sent on the moderator channel.
    void buttonClickEvent(qint64 value) override;
    void downloadStatChanged(qint64 value) override;
    QPointer<QFileDialog> shareFilePanel;
    QStringList fileTypes;
    QString bootVol;
    // --- host preview and receiver camera buttons (ConnectSucceedCamera.cpp) ---------------------
    // The preview button: the moderator's and the receiver's gates, then a preview (or the open
    // one to the front).
    void connectSucceed_ifpButtonClickAction();
    // Both pages' camera buttons: the preview, licence and driver gates, then camera on or off.
    void connectSucceed_byomBtnClickAction();
    void cast_byomBtnClickOperator() override;
    void byomBtnClickPack();
    // The receiver's camera state, from the camera manager on the main thread.
    void byomStatusChangedEvent(const ByomStateInfo* info) override;
    // Both camera buttons' images and enabled state, and the process-wide camera state
    // (-1 unavailable, 0 available and off, 1 on).
    void setByomButtons(qint64 state);
    // --- reachability icon, direct-cast commands, cast-more picker, settings menu ---------------
    // (ConnectSucceedExtras.cpp) Run by viewDidLoad before the channels open.
    void connectSucceed_initExtras();
    // The signal image on this page and on the casting page (shown or not).
    void setSignalImage(const QString& imageName);
    QString signalImageName() const { return signalImageName_; }
    // The receiver's start (768) and stop (769) commands, on the main thread.
    void directCastCommand(qint64 command);
    // The settings button's press: builds the settings menu anew and pops it up.
    void connectView_buttonExpand_mouseDownOperator(const QMouseEvent& event);
    // Builds the settings menu from the stored preferences (kept in setButtonMenu).
    QMenu* buildSetButtonMenu();
    QMenu* languageItems();
    void aboutMenuItemAction();
    void nameMenuItemAction();
    void castRequest_autoAcceptMenuItemAction();
    void castRequest_needAuthMenuItemAction();
    void maintainAspectRatioAction();
    void touchBackAction();
    void logMenuItemAction();
    void setLangFollowSys();
    void changeLanguage(const QString& code);
    // Zips the folder into a new client archive (done runs on the main thread afterwards).
    void createZipLog(const QString& folder, std::function<void(bool ok, const QString& archive)> done = {});
    QPointer<QMenu> setButtonMenu;

protected:
    // Gives the sound back to the device it was taken from, while it is still on the cast's.
    virtual void mute_off();
    // Ends the display hold of the cast.
    virtual void stopWakeTimer();
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void buildViews();
    // Right after the address text, wherever the address is.
    void placeSignalImage();
    // Runs fn on the main queue after the current event, unless the page is gone by then.
    void queued(std::function<void()> fn);
    // The kind's withdrawal: timer stopped, flag set, cancel sent.
    void withdrawRequest(bool& flag, const char* identifier);
    ConnectManage& moderator() const;
    // The one end of a cast: the sessions stop (and the virtual display goes, when asked),
    // the sound comes back, the display hold ends. Safe to run when nothing is held.
    void releaseCast(bool removeVirtualDisplay);
    // A warning over the page, shown as how says; the moderator request window closes first.
    void showWarning(const char* messageKey, const char* buttonKey, const char* identifier,
                     Showing how = Showing::KeyWhileActive);
    // While the receiver holds this client in its waiting room: the warning of identifier, and true.
    bool refusedInWaitingRoom(const char* identifier);
    void startInteractionTipTimer();
    CastManagerOptions castOptions() const;
    QVVirtualDisplayManager& virtualDisplays() const;
    // The extended-display item's look from expandScreenAvailability_ (also on a language change).
    void showCastFromExpandScreenAvailability();
    VirtualDisplayAvailability expandScreenAvailability_;
    void closeCastMoreWindow();
    // Drops the cast manager once the report on the stack is done.
    void retireCastManager();
    // The picker's ticks follow the cast-more list the ended cast emptied.
    void followEmptiedCastMoreList();
    void connectMirroringControls();
    bool castManagerStopped_ = false;
    // The current cast's session connected (its status 0 came).
    bool castSessionStarted_ = false;
    void showCastingPage();
    // The cast asked for the sound (its switch may still wait for the server's answer).
    bool outputSwitched_ = false;
    // The casts' takes of the sound: an answer for an earlier cast's, or one that comes after the
    // page is gone, is not this one's.
    LatestAsk soundTakes_;
    // The desktop portal's notice, saying what its dialog asks.
    void showPortalNotice(const ScreenRecordingPermission::PromptNotice& notice);
    // Starts the cast pressed for once the user allowed the screen in the system's dialog.
    void followScreenRecordingAnswers();
    bool castOnScreenRecordingGrant_ = false;
    // The teardown ran: the page has left its receiver for good.
    bool leftReceiver_ = false;

    ConnectSucceedServices services_;
    ConnectSucceedOperator* ConnectSucceedDelegate = nullptr;  // not owned; set by the shell
    std::unique_ptr<DirectCastDriver> directCast_;
    std::unique_ptr<Timer> enterPreviewTimer_;
    std::unique_ptr<Timer> enterPreviewFallbackTimer_;
    std::unique_ptr<Timer> requestInteractionTipWindowTimer;
    // Runs while a re-cast that connected has yet to outlive the session's heartbeat timeout.
    std::unique_ptr<Timer> recastSettleTimer;
    std::unique_ptr<Timer> resetExitPreviewFlagTimer;
    std::unique_ptr<Timer> resetStartPreviewFlagTimer;
    QString pendingRequest_;
    ObserverScope observers_{this};
    quint64 sessionNumber_ = 0;
    QString signalImageName_;
    // This page made itself the offer window's delegate.
    bool receivesFileOffers_ = false;
};

// The shell's handle on one connected page. The page is made with the handle; its view loads
// (and the start-up runs) the first time the shell asks for it. The page goes with the handle,
// when the next connection's page replaces it.
class ConnectSucceedPage final : public ConnectedPage {
public:
    explicit ConnectSucceedPage(ConnectSucceedServices services = ConnectSucceedServices::production());
    ~ConnectSucceedPage() override;
    ConnectSucceedPage(const ConnectSucceedPage&) = delete;
    ConnectSucceedPage& operator=(const ConnectSucceedPage&) = delete;

    QWidget* view() override;
    void setConnectSucceedDelegate(ConnectSucceedOperator* delegate) override;
    void updateUIForServerType() override;
    void cast_disConnectOperator() override;

    ConnectSucceedViewController* controller() const { return page_; }

private:
    QPointer<ConnectSucceedViewController> page_;
    bool loaded_ = false;
};
