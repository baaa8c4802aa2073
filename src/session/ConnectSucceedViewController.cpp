/*
 * Runs the page shown while a receiver is connected: it builds the widgets, starts the session's
 * channels and services, reacts to notifications about the cast and the connection, and takes it
 * all down again. ConnectSucceedPage owns the widget and starts the session on the first view()
 * call, through viewDidLoad. The disconnect button, application exit and an end reported by
 * notification all meet in cast_disConnectOperator, which runs once per page. It leaves two steps
 * for later, closing the channels and stopping the camera, and both first check that a newer
 * connection has not taken over. Receiver and feature state lives in DataManage and QuorviGlobal,
 * outside the page, so start-up resets it.
 */
#include "session/ConnectSucceedViewController.h"

#include "cast/CastManager.h"
#include "core/CastSource.h"
#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/DirectCastDriver.h"
#include "core/LanguageManager.h"
#include "core/QVDeviceCommand.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Error.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "preview/HostPreviewPresenter.h"
#include "session/CastStatusItem.h"
#include "session/MasterControlRequestWindowController.h"
#include "session/PageWidgets.h"
#include "ui/AppStyle.h"
#include "ui/ButtonExpand.h"
#include "ui/FlatButton.h"
#include "ui/GetPermissionWindowController.h"
#include "ui/GetingLogsWindowController.h"
#include "ui/MasterControlWarnWindowController.h"
#include "ui/ReconnectingWindowController.h"

#include <QCoreApplication>
#include <QEvent>
#include <QFileDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <atomic>

namespace {

using PageWidgets::icon;
using PageWidgets::iconButton;
using PageWidgets::label;

// Wait between the main window's activation and the automatic start of the preview in
// enterMirrorControl.
constexpr qint64 kEnterPreviewDelayMs = 500;
// Runs from connectSucced_disconnect, after closeBYOM and quitBYOM, until the camera teardown in
// stopBYOMPack.
constexpr qint64 kCameraStopDelayMs = 300;
// Both channels stay open this long after the farewell calls in cast_disConnectOperator. It is
// shorter than the camera delay, so the channels are due to close before the camera stops.
constexpr qint64 kChannelCloseDelayMs = 250;

// Number of the newest connected page's session; delayed work of an older session checks it.
std::atomic<quint64> g_newestSession{0};

// Without a ping queue the function runs at once on the caller's thread, so whatever is passed in
// must be fit to run in either place.
void runOnPingQueue(std::function<void()> fn) {
    if (auto queue = QuorviGlobal::getPingQueue()) {
        queue->async(std::move(fn));
    } else {
        fn();
    }
}

}  // namespace

// Only the widgets and the screen recording listener are set up here. Nothing touches the receiver
// until viewDidLoad, so a page can be constructed before its session starts.
ConnectSucceedViewController::ConnectSucceedViewController(ConnectSucceedServices services, QWidget* parent)
    : QWidget(parent), services_(std::move(services)) {
    // With no background runner supplied, work runs in place. stopBYOMPack can then call it
    // without a check, but blocks its caller until the camera has stopped.
    if (!services_.runInBackground) services_.runInBackground = [](std::function<void()> fn) { fn(); };
    buildViews();
    followScreenRecordingAnswers();
}

ConnectSucceedViewController::~ConnectSucceedViewController() {
    // The filter was installed in connectSucceed_initListen, and the window may already be gone
    // when the page is destroyed.
    if (Window* window = QuorviGlobal::getOnlyWindow()) window->removeEventFilter(this);
    // The casting page goes with the connection it was made for, however that ended: left in the
    // main window, it would answer the next connection's receiver too (a second keyboard window).
    delete castViewController.data();
    // The receive window is shared by the whole process, so it is reached only if this page took
    // file offers, and its delegate is cleared only while it is still this page. A newer page that
    // has registered itself keeps its place.
    if (receivesFileOffers_) {
        auto& offer = ReceiveFileWindowController::sharedReceiveFileWindow();
        if (offer.delegate() == this) offer.setDelegate(nullptr);
    }
    // The same care as for file offers: the camera service outlives the page, and a newer page may
    // already be its delegate.
    if (services_.camera && services_.camera->statusDelegate() == this) services_.camera->setStatusDelegate(nullptr);
}

// Callers go through here rather than to the shared instance, so a moderator passed in with the
// services replaces it throughout the page.
ConnectManage& ConnectSucceedViewController::moderator() const {
    return services_.moderator ? *services_.moderator : ConnectManage::sharedConnectManage();
}

// --- views ----------------------------------------------------------------------------------------

void ConnectSucceedViewController::buildViews() {
    QVBoxLayout* root = PageWidgets::pageColumn(this, QStringLiteral("ConnectSucceedViewController"));

    const PageWidgets::ReceiverHeader header = PageWidgets::receiverHeader(this);
    connectSucceed_connectToLable = header.connectTo;
    connectSucceed_connectDeviceName = header.name;
    connectSucceed_connectDeviceIp = header.address;
    connectSucceed_signalImage = header.signal;
    connectSucceed_disconnectButton = header.disconnect;
    connectSucceed_disconnectButton->setObjectName(QStringLiteral("connectSucceed_disconnectButton"));
    connectSucceed_disconnectLabel = header.disconnectCaption;
    root->addWidget(header.widget);

    connectSucceed_boxView = PageWidgets::panel(this, QStringLiteral("connectSucceed_boxView"));
    auto* box = new QVBoxLayout(connectSucceed_boxView);
    box->setContentsMargins(24, 22, 24, 20);
    box->setSpacing(10);

    // This stretch and the one after the source row share the spare height, which keeps the
    // picture, buttons and source row centred in the box.
    box->addStretch(1);
    connectSucceed_imageView = new QLabel(connectSucceed_boxView);
    connectSucceed_imageView->setPixmap(icon("ic_connected_screen").pixmap(160, 100));
    connectSucceed_imageView->setAlignment(Qt::AlignCenter);
    connectSucceed_imageView->setStyleSheet(QStringLiteral("background: transparent;"));
    box->addWidget(connectSucceed_imageView);
    connectSucceed_imageViewLabel = label(connectSucceed_boxView, 13, "#5b6068");
    connectSucceed_imageViewLabel->setAlignment(Qt::AlignCenter);
    connectSucceed_imageViewLabel->setWordWrap(true);
    box->addWidget(connectSucceed_imageViewLabel);
    box->addSpacing(6);

    auto* mainButtons = new QHBoxLayout;
    mainButtons->setSpacing(24);
    connectSucceed_castButton = new FlatButton(connectSucceed_boxView);
    connectSucceed_ifpButton = new FlatButton(connectSucceed_boxView);
    AppStyle::stylePrimaryButton(connectSucceed_castButton);
    AppStyle::styleSecondaryButton(connectSucceed_ifpButton);
    for (FlatButton* b : {connectSucceed_castButton, connectSucceed_ifpButton}) {
        b->setFont(AppStyle::font(15));
        b->setFixedSize(160, 50);
        b->setCursor(Qt::PointingHandCursor);
    }
    mainButtons->addStretch(1);
    mainButtons->addWidget(connectSucceed_castButton);
    mainButtons->addWidget(connectSucceed_ifpButton);
    mainButtons->addStretch(1);
    box->addLayout(mainButtons);

    auto* source = new QHBoxLayout;
    source->setSpacing(6);
    connectSucceed_castSourceLabel = label(connectSucceed_boxView, 13, "#5b6068");
    connectSucceed_castSourceButton = new QPushButton(connectSucceed_boxView);
    connectSucceed_castSourceButton->setFlat(true);
    connectSucceed_castSourceButton->setStyleSheet(
        QStringLiteral("QPushButton { color: #1f2329; font-size: 13px; border: none; padding: 0 2px; }"));
    connectSucceed_castSourceImgButton = iconButton(connectSucceed_boxView, "ic_arrow_down", 22);
    connectSucceed_castSourceMenu = new QMenu(this);
    // The three actions start without text; resetUIText fills them in at load and again on each
    // language change.
    connectSucceed_castFromMainScreen = connectSucceed_castSourceMenu->addAction(QString());
    connectSucceed_castFromExpandScreen = connectSucceed_castSourceMenu->addAction(QString());
    connectSucceed_castFromAppWindow = connectSucceed_castSourceMenu->addAction(QString());
    for (QAction* a : {connectSucceed_castFromMainScreen, connectSucceed_castFromExpandScreen,
                       connectSucceed_castFromAppWindow}) {
        a->setCheckable(true);
    }
    // Mirroring one application's window is not offered: an item that never takes is not shown.
    connectSucceed_castFromAppWindow->setVisible(false);
    // The extended display's tip says what it is, or why it cannot be chosen.
    connectSucceed_castSourceMenu->setToolTipsVisible(true);
    // The extended display item is brought up to date just before the menu opens, since a display
    // can be plugged in or removed between two openings. The text button and the arrow share this
    // code, and the menu drops below the text button whichever was clicked.
    const auto popUpSourceMenu = [this] {
        updateCastFromExpandScreenItem();
        connectSucceed_castSourceMenu->popup(
            connectSucceed_castSourceButton->mapToGlobal(QPoint(0, connectSucceed_castSourceButton->height())));
    };
    connect(connectSucceed_castSourceButton, &QPushButton::clicked, this, popUpSourceMenu);
    connect(connectSucceed_castSourceImgButton, &QToolButton::clicked, this, popUpSourceMenu);
    source->addStretch(1);
    source->addWidget(connectSucceed_castSourceLabel);
    source->addWidget(connectSucceed_castSourceButton);
    source->addWidget(connectSucceed_castSourceImgButton);
    source->addStretch(1);
    box->addLayout(source);
    box->addStretch(1);
    root->addWidget(connectSucceed_boxView, 1);

    // Footer: the side features on the left, settings on the right.
    auto* footer = new QHBoxLayout;
    footer->setSpacing(14);
    connectSucceed_fileShareButton = iconButton(this, "ic_file_share", 40);
    connectSucceed_byomBtn = iconButton(this, "ic_camera_disable", 40);
    connectSucceed_castMoreBtn = iconButton(this, "ic_cast_more", 40);
    connectSucceed_castMoreLabel = label(this, 13, "#5b6068");
    connectSucceed_setButton = PageWidgets::settingsButton(this, QStringLiteral("connectViewSetButton"));
    footer->addWidget(connectSucceed_fileShareButton);
    footer->addWidget(connectSucceed_byomBtn);
    footer->addWidget(connectSucceed_castMoreBtn);
    footer->addWidget(connectSucceed_castMoreLabel);
    footer->addStretch(1);
    footer->addWidget(connectSucceed_setButton);
    root->addLayout(footer);

    // Inert controls: kept for their roles, never shown.
    connectSucceed_masterControlButton = new QToolButton(this);
    connectSucceed_volumeAdjustButton = new QToolButton(this);
    connectSucceed_volumeBackGroundImage = new QLabel(this);
    connectSucceed_volumeAdjustSlider = new QSlider(Qt::Horizontal, this);
    // The list type is spelled out because the four widgets have different classes, and a plain
    // braced list could not deduce one common element type.
    for (QWidget* w : std::initializer_list<QWidget*>{connectSucceed_masterControlButton,
                                                      connectSucceed_volumeAdjustButton,
                                                      connectSucceed_volumeBackGroundImage,
                                                      connectSucceed_volumeAdjustSlider}) {
        w->hide();
    }

    connect(connectSucceed_disconnectButton, &QToolButton::clicked, this,
            [this] { connectSucceed_disconnectButtonClickAction(); });
    connect(connectSucceed_ifpButton, &FlatButton::clicked, this, [this] { connectSucceed_ifpButtonClickAction(); });
    connect(connectSucceed_byomBtn, &QToolButton::clicked, this, [this] { connectSucceed_byomBtnClickAction(); });
    connect(connectSucceed_fileShareButton, &QToolButton::clicked, this, [this] { fileShareButtonClickPack(); });
    connectMirroringControls();
    if (services_.preview) {
        // The preview service keeps this callback and may outlive the page, so it holds a guarded
        // pointer and does nothing once the page has been deleted.
        services_.preview->setPreviewStarter([page = QPointer<ConnectSucceedViewController>(this)](qint64 type, Showing how) {
            if (page) page->startIfpOperator(type, how);
        });
    }
}

// The activation is only observed: the base class result is returned, so the window still handles
// the event itself.
bool ConnectSucceedViewController::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::WindowActivate && watched == QuorviGlobal::getOnlyWindow()) {
        // Type first: the window also passes through here while it is being destroyed.
        windowDidShow(static_cast<QWidget*>(watched));
    }
    return QWidget::eventFilter(watched, event);
}

// Runs at load and as the handler of the language notification, so it may only set texts and sizes
// and must not reset session state.
void ConnectSucceedViewController::resetUIText() {
    const QString code = QuorviGlobal::getLanguage();
    if (code == QLatin1String("bg")) {
        QFont f = connectSucceed_disconnectLabel->font();
        f.setPixelSize(9);
        connectSucceed_disconnectLabel->setFont(f);
    }
    connectSucceed_connectToLable->setText(QVLocalized(QStringLiteral("ConnectSucceed_ConnectToLable")));
    connectSucceed_disconnectLabel->setText(QVLocalized(QStringLiteral("ConnectSucceed_DisconnectLabel")));
    connectSucceed_imageViewLabel->setText(QVLocalized(QStringLiteral("ConnectSucceed_imageViewLabel")));
    connectSucceed_castButton->setTitle(QVLocalized(QStringLiteral("ConnectSucceed_CastButton")));
    connectSucceed_ifpButton->setTitle(QVLocalized(QStringLiteral("ConnectSucceed_IfpButton")));
    connectSucceed_castSourceLabel->setText(QVLocalized(QStringLiteral("ConnectSucceed_CastSourceLabel")));
    const QString mainScreen = QVLocalized(QStringLiteral("ConnectSucceed_CastSourceButton"));
    connectSucceed_castSourceButton->setText(mainScreen);
    connectSucceed_castFromMainScreen->setText(mainScreen);
    connectSucceed_castFromExpandScreen->setText(QVLocalized(QStringLiteral("ConnectSucceed_CastFromExpandScreen")));
    connectSucceed_castFromAppWindow->setText(QVLocalized(QStringLiteral("ConnectSucceed_CastFromAppWindow")));
    showCastFromExpandScreenAvailability();
    connectSucceed_castMoreLabel->setText(QVLocalized(QStringLiteral("Cast_CastMoreLabel")));
    // The two footer buttons carry only a picture: the tip names what they do.
    connectSucceed_fileShareButton->setToolTip(QVLocalized(QStringLiteral("FileShare_ButtonTip")));
    connectSucceed_byomBtn->setToolTip(QVLocalized(QStringLiteral("Byom_ButtonTip")));
    // Comes last, when the buttons already carry their titles in the new language.
    buttonSizeRefine();
}

void ConnectSucceedViewController::placeSignalImage() {
    PageWidgets::placeSignal(connectSucceed_connectDeviceIp, connectSucceed_signalImage);
}

// --- start-up ---------------------------------------------------------------------------------------

void ConnectSucceedViewController::viewDidLoad() {
    // Numbers the session: the first page loaded gets 1, the next 2. Work delayed by page 1
    // compares its own number with the newest and can tell that page 2 has taken over.
    sessionNumber_ = ++g_newestSession;
    deviceAckTimeout = false;
    // The order of these steps matters. connectSucceed_initValue clears isSupportMasterControl, so
    // the real value may only be set after it, and the listeners must be in place before the
    // sockets below are opened, or an early notification would be missed.
    connectSucceed_initViewLabel();
    connectSucceed_initValue();
    connectSucceed_initListen();
    connectSucceed_initExtras();

    // There may be no current device; the host is then an empty string, and the moderator channel
    // is not opened.
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const QString host = device ? device->mHostIp : QString();

    isSupportMasterControl = device && QuorviGlobal::isSupportMasterCon(device->mServer_features);
    // Stored globally as well as in the page, because cast_disConnectOperator reads the global
    // value to choose how to say goodbye.
    QuorviGlobal::setIsSupportMasterCon(isSupportMasterControl);
    if (isSupportMasterControl) {
        QVLogInfo("this server support masterControl!");
        moderator().setRemoveReConnect(false);
        moderator().CreateSocket(host, device->heart_beatPort);
        moderator().startChectACK();
    }

    // Both callbacks hold a bare pointer to the page. That works because the page owns the driver
    // through directCast_, so the driver does not outlive it.
    directCast_ = std::make_unique<DirectCastDriver>([this](qint64 command) { directCastCommand(command); },
                                                     [this] { return isMirroring(); }, services_.directCastPort);
    directCast_->open(host);

    if (services_.ping) {
        // The service pointer and host are copied into the closure, so work still waiting in the
        // queue never reaches back into the page.
        runOnPingQueue([ping = services_.ping, host] { ping->startPing(host); });
    }
    if (services_.fileServer) services_.fileServer->initHttpServer();
    setWaitStaus(0);
    // The receiver's answer to a Connect the user may have turned away from meanwhile.
    if (Window* window = QuorviGlobal::getOnlyWindow()) window->showAs(Showing::KeyWhileActive);
    // Runs after the labels and camera button have been set up, so that what this receiver type
    // does not offer ends up hidden.
    updateUIForServerType();
}

void ConnectSucceedViewController::connectSucceed_initViewLabel() {
    resetUIText();
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const QString name = device ? device->mDevicename : QString();
    connectSucceed_connectDeviceName->setText(name.isNull() ? QString(QLatin1String("")) : name);
    connectSucceed_connectDeviceIp->setText(device ? device->mHostIp : QString());
    // Someone who connected by typing an address may have no device name yet, or one that is a
    // single space. The header then shows the address alone instead of an empty name line.
    if (QuorviGlobal::getIsConnectByIp() && (name.isEmpty() || name == QLatin1String(" "))) {
        PageWidgets::showAddressOnly(connectSucceed_connectDeviceName, connectSucceed_connectDeviceIp);
    }
    placeSignalImage();

    // Each session starts from the main display, whatever the last one used. The global source
    // type and the three check marks are set together so that the menu matches what would be cast.
    QuorviGlobal::setCastSourceType(kCastSourceMainDisplay);
    QVLogInfo("setCastSourceType 0 , in initviewLabel");
    connectSucceed_castFromMainScreen->setChecked(true);
    connectSucceed_castFromExpandScreen->setChecked(false);
    connectSucceed_castFromAppWindow->setChecked(false);

    connectSucceed_volumeBackGroundImage->hide();
    connectSucceed_volumeAdjustSlider->hide();

    // The camera button starts disabled with state -1, which is also how updateUIForServerType
    // leaves it for receivers without the feature.
    connectSucceed_byomBtn->setIcon(icon("ic_camera_disable"));
    connectSucceed_byomBtn->setEnabled(false);
    QuorviGlobal::setByomState(-1);
}

void ConnectSucceedViewController::connectSucceed_initValue() {
    isSupportMasterControl = false;
    isCast = false;
    isCancelCast = false;
    isCancelIfp = false;
    isCancelShareFile = false;
    isCancelFullScreen = false;
    // An end counts as started on this side unless disconnectByRx says otherwise for the length of
    // one teardown.
    isIniativeDisconnect = true;
    isRsFirstTime = UserDefaults::standard().integerForKey(QStringLiteral("rsAskFirstTime")) == 1;
    QuorviGlobal::setSharedFilePath(QLatin1String(""));
    lanCodes = QuorviGlobal::lanCodes();
    currentIsServerByomAlled = -1;
    currentIsServerCameraAvaliable = -1;
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // The delegate is set before startBYOM, so a status reported while the camera service starts
    // already reaches this page.
    if (services_.camera) services_.camera->setStatusDelegate(this);
    // Skipped for a receiver marked as not supporting the feature, and when there is no current
    // device.
    if (device && !device->unSupportBYom && services_.camera) services_.camera->startBYOM(device->mHostIp);
}

// Ties notification names to member functions and hooks up system sleep and window activation.
// Every handler added here may run as soon as the call returns, so the values it reads must have
// been set by connectSucceed_initValue.
void ConnectSucceedViewController::connectSucceed_initListen() {
    using Handler = void (ConnectSucceedViewController::*)();
    using ObjectHandler = void (ConnectSucceedViewController::*)(const QVariant&);
    // For handlers that need only the event itself; whatever object the notification carries is
    // dropped.
    const auto plain = [this](const char* name, Handler h) {
        observers_.add(QString::fromLatin1(name), [this, h](const Notification&) { (this->*h)(); });
    };
    // For handlers that need the payload, such as the new mode or the reason for a disconnect.
    // They get it as a QVariant and must check its type themselves.
    const auto withObject = [this](const char* name, ObjectHandler h) {
        observers_.add(QString::fromLatin1(name), [this, h](const Notification& n) { (this->*h)(n.object); });
    };

    plain(kIniativeCancelRequestCastNotification, &ConnectSucceedViewController::iniativeCancelRequestCast);
    plain(kIniativeCancelFullScreenNotification, &ConnectSucceedViewController::iniativeCancelFullScreen);
    plain(kIniativeCancelRequestIfpNotification, &ConnectSucceedViewController::iniativeCancelRequestIfp);
    plain(kIfpWindowWillCloseNotification, &ConnectSucceedViewController::ifpWindowWillClose);
    plain(kConfirmInviteCastNotification, &ConnectSucceedViewController::confirmInviteCast);
    plain(kCancelInviteCastNotification, &ConnectSucceedViewController::cancelInviteCast);
    plain(kSendClientInformationNotification, &ConnectSucceedViewController::sendClientInformation);
    plain(kChangeAspectAtCastingNotification, &ConnectSucceedViewController::changeAspectAtCasting);
    plain(kStopBeforeAppWillExitNotification, &ConnectSucceedViewController::stopBeforeAppWillExit);
    plain(kIniativeCancelRequestFileShareNotification, &ConnectSucceedViewController::iniativeCancelRequestFileShare);

    if (services_.sleepMonitor) {
        // The sleep monitor belongs to the services and may call after the page has gone, so the
        // callback tests a guarded pointer first.
        QPointer<ConnectSucceedViewController> self(this);
        const OptionalError err = services_.sleepMonitor->start([self](bool goingToSleep) {
            if (!self) return;
            if (goingToSleep) {
                self->receiveSleepNote(QStringLiteral("PrepareForSleep"));
            } else {
                self->receiveWakeNote(QStringLiteral("PrepareForSleep"));
            }
        });
        // A failure is only logged: the page works without sleep notices, but a cast is then not
        // stopped by receiveSleepNote.
        if (err) QVLogWarn("system sleep is not watched: {}", describe(err));
    }
    // Activation of the main window reaches windowDidShow through this filter, which the
    // destructor removes again.
    if (Window* window = QuorviGlobal::getOnlyWindow()) window->installEventFilter(this);

    plain(kTVMirrorModeChangeNotification, &ConnectSucceedViewController::tvMirrorModelChange);
    withObject(kCastModeChangeNotification, &ConnectSucceedViewController::castModelChange);
    plain(kMultiScreenModelChangeNotification, &ConnectSucceedViewController::multiScreenChange);
    plain(kCastStatusChangeNotification, &ConnectSucceedViewController::castStatusChange);
    plain(kMirrorControlChangeNotification, &ConnectSucceedViewController::mirrorControlChange);
    plain(kReplyClientInfoNotification, &ConnectSucceedViewController::replyClientInfo);
    withObject(kDeviceOfflineNotification, &ConnectSucceedViewController::disconnectByRx);
    withObject(kReplyCastRequestNotification, &ConnectSucceedViewController::replyCastRequest);
    withObject(kInviteCastNotification, &ConnectSucceedViewController::inviteCast);
    plain(kCancelCastInviteNotification, &ConnectSucceedViewController::cancelCastInvite);
    plain(kReportInfoNotification, &ConnectSucceedViewController::reportInfo);
    withObject(kRequestShareFileNotification, &ConnectSucceedViewController::requestShareFile);
    withObject(kReplySafeModeCastRequestNotification, &ConnectSucceedViewController::replySafeModeCastRequest);
    plain(kConnectManageConnectSucNotification, &ConnectSucceedViewController::judgeIfpReconnect);
    plain(kCamExApprovedNotification, &ConnectSucceedViewController::camExApprovedNotify);
    plain(kLanguageChangedNoti, &ConnectSucceedViewController::resetUIText);
}

// The receiver type is tested first and wins over the server type. With rxType 1 and server type 2
// only the first branch runs: camera and cast-more controls are hidden, while the file share
// button stays. Without a device rxType counts as 0, so the server type decides.
void ConnectSucceedViewController::updateUIForServerType() {
    const qint64 versionFeature = QuorviGlobal::getServerType();
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const qint64 rxType = device ? device->rxType : 0;
    const auto disableCamera = [this] {
        connectSucceed_byomBtn->setIcon(icon("ic_camera_disable"));
        connectSucceed_byomBtn->setEnabled(false);
        connectSucceed_byomBtn->hide();
        QuorviGlobal::setByomState(-1);
    };
    if (rxType == 1) {
        disableCamera();
        connectSucceed_castMoreBtn->hide();
        connectSucceed_castMoreLabel->hide();
    } else if (versionFeature == 2) {
        connectSucceed_fileShareButton->hide();
        disableCamera();
    }
}

// --- handlers -----------------------------------------------------------------------------------------

void ConnectSucceedViewController::sendClientInformation() { moderator().sendSenderInfo(); }

// Quitting takes the same path as the disconnect button. If the connection has already ended,
// leftReceiver_ turns this into a no-op.
void ConnectSucceedViewController::stopBeforeAppWillExit() { cast_disConnectOperator(); }

void ConnectSucceedViewController::receiveSleepNote(const QString& name) {
    QVLogInfo("receiveSleepNote: {}", name);
    // The cast stops as the user's Stop does; the main window is no answer the user asked for.
    resetCastStaus(true, true, true, Showing::KeyWhileActive);
}

// Waking is only logged; a cast stopped by receiveSleepNote is not started again here.
void ConnectSucceedViewController::receiveWakeNote(const QString& name) { QVLogInfo("receiveWakeNote: {}", name); }

void ConnectSucceedViewController::windowDidShow(QWidget* window) {
    QVLogDebug("Window '{}' has become visible.", window ? window->windowTitle() : QString());
    // Activation happens often, so nothing follows unless a preview is still owed. The flag stays
    // set until enterMirrorControl has run, 500 ms later.
    if (!window || window != QuorviGlobal::getOnlyWindow() || !isNeedEnterPreview) return;
    // One timer is kept and reused, so repeated activations within the delay do not each create
    // their own.
    if (!enterPreviewTimer_) enterPreviewTimer_ = Clock::current().createTimer();
    enterPreviewTimer_->start(kEnterPreviewDelayMs, false, [this] { enterMirrorControl(); });
}

void ConnectSucceedViewController::enterMirrorControl() {
    startIfpOperator(2, Showing::KeyWhileActive);
    // Cleared so that later activations of the window do not start the preview again.
    isNeedEnterPreview = false;
}

// A mode that does not convert to a number is dropped before any state changes; taken as 0, it
// would overwrite the mode stored on the device.
void ConnectSucceedViewController::castModelChange(const QVariant& object) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!device) return;
    bool ok = false;
    const qint32 mode = object.toInt(&ok);
    if (!ok) {
        QVLogWarn("castModeChange without a mode ignored");
        return;
    }
    // Worked out before anything changes, since the steps below leave the waiting state and
    // overwrite the mode. With sendfileModel 4 and waitStaus 1, an incoming mode 1 leaves the
    // waiting room, is stored, and then tells the user they were admitted. Mode 0 leaves the
    // waiting room without that message.
    const bool waiting = device->sendfileModel == 4 && device->waitStaus == 1;
    if (waiting) exitWaitingRoomStatePack(false);
    device->sendfileModel = mode;
    // Let in: the connected page is back, and the user learns why.
    if (waiting && mode == 1) admittedFromWaitingRoom();
}

void ConnectSucceedViewController::disconnectByRx(const QVariant& object) {
    // A payload that is not an Error counts as code 0 instead of being converted. Only the two
    // codes tested next, disconnected by the receiver and offline timeout, go on to end the
    // connection.
    const qint64 code = object.metaType() == QMetaType::fromType<Error>() ? object.value<Error>().code : 0;
    const bool byReceiver = code == kDisconnectByReceiverCode;
    if (!byReceiver && code != kDeviceOfflineTimeoutCode) return;
    QPointer<ConnectSucceedViewController> self(this);
    // Queued so that the teardown starts after the notification has been delivered, not in the
    // middle of it. The page may be deleted before then, hence the guarded pointer.
    QMetaObject::invokeMethod(
        this,
        [self, byReceiver] {
            // Ends queued in one burst, or a receiver declared gone twice, end the connection once.
            if (!self || self->leftReceiver_) return;
            // Read before the teardown, which stops the cast; the message chosen below depends on
            // whether one was running. The receiver's name is taken early for the same reason, as
            // it belongs to the connection being ended.
            const bool casting = self->isCast;
            const DevicePtr receiver = DataManage::sharedDataManage().curConnectDevice;
            const QString name = receiver ? receiver->displayName() : QString();
            // Read before the teardown brings the window up: the user was away from it.
            const bool outOfSight = Window::outOfSight(QuorviGlobal::getOnlyWindow());
            // Lowered only around the teardown, which then skips writeWillDisconnect because the
            // receiver ended things itself. After a timeout the flag stays true, so that call is
            // still made.
            if (byReceiver) self->isIniativeDisconnect = false;
            self->cast_disConnectOperator();
            self->isIniativeDisconnect = true;
            // The connection, and a cast with it, ended without the user's doing: the page the
            // window shows now says so.
            const char* key = byReceiver ? (casting ? "Cast_ReceiverDisconnected" : "Connect_ReceiverDisconnected")
                                         : (casting ? "Cast_ReceiverSilent" : "Connect_ReceiverSilent");
            self->tellCastStopped(key, QString(), true, name, outOfSight);
        },
        Qt::QueuedConnection);
}

// --- mirroring state --------------------------------------------------------------------------------------

bool ConnectSucceedViewController::isMirroring() const { return castManager && castManager->isBusy(); }

// The driver is created in viewDidLoad, so this is false on a page that has not been loaded.
bool ConnectSucceedViewController::directCastRunning() const { return directCast_ && directCast_->timerActive(); }

// --- teardown ------------------------------------------------------------------------------------------------

void ConnectSucceedViewController::connectSucceed_disconnectButtonClickAction() {
    QVLogInfo("click disconnect device btn !!");
    MasterControlRequestWindowController::sharedInteractionTipWindow().close();
    MasterControlWarnWindowController::sharedInteractionTipWindow().close();
    cast_disConnectOperator();
}

// The single way out of a connection. The order is: mark the page as gone, bring the window up,
// stop timers and services, say goodbye, release the cast, and finally schedule the closing of the
// channels.
void ConnectSucceedViewController::cast_disConnectOperator() {
    // The page left its receiver already: a later end (quit, a lost network) has nothing to end,
    // and a farewell would go to a receiver that has gone.
    if (leftReceiver_) return;
    // Set before any other work, so that a further call made while windows close or the delegate
    // reacts returns at once.
    leftReceiver_ = true;
    deviceAckTimeout = true;
    // A cast pressed for on this connection is not the next one's.
    castOnScreenRecordingGrant_ = false;
    QVDeviceCommand::sharedQVDeviceCommand().stopGetDeviceList();
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (device) device->isConnect = false;
    // Also at the receiver's doing or a lost network: the keyboard another application holds
    // stays there.
    Window* window = QuorviGlobal::getOnlyWindow();
    if (window) window->showAs(Showing::KeyWhileActive);

    MasterControlRequestWindowController::sharedInteractionTipWindow().close();
    MasterControlWarnWindowController::sharedInteractionTipWindow().close();
    GetPermissionWindowController::sharedGetPermissionWindow().close();
    ReconnectingWindowController::sharedReconnectingWindow().close();
    if (recastSettleTimer) recastSettleTimer->stop();

    // A request or invitation still waiting must not time out over the pages that follow.
    stopRequestInteractionTipWindowTimer();
    if (services_.ping) services_.ping->stopPing();
    stopInteractionTipWindowTimer();
    pendingRequest_.clear();
    // Nothing is served once the receiver is gone.
    if (services_.fileServer) services_.fileServer->stopHttpServer();
    // The heartbeat's socket goes with it: nothing else would ever close it.
    if (directCast_) directCast_->close();

    // The global flag must be read before it is cleared two lines below. A receiver without master
    // control gets sayByeBye; cleared first, the flag would send it to every receiver.
    if (!QuorviGlobal::getIsSupportMasterCon()) QVDeviceCommand::sayByeBye();
    isSupportMasterControl = false;
    QuorviGlobal::setIsSupportMasterCon(false);
    // Called while the moderator channel is still open; the channel closes only after
    // kChannelCloseDelayMs.
    if (isIniativeDisconnect) moderator().writeWillDisconnect();

    // Either sign is enough: the page may count as casting while the cast manager is idle, or the
    // manager may be busy before isCast is set.
    if (isCast || isMirroring()) {
        QVLogInfo("enter cast_disConnectOperator to stop mirror....");
        releaseCast(true);
        // Its Confirm would go to a page that is gone.
        closeCastMoreWindow();
        // The delegate is called from this branch only if the casting page is what the window
        // shows at that moment.
        if (window && castingPageView && window->contentView() == castingPageView && ConnectSucceedDelegate) {
            ConnectSucceedDelegate->disConnectOperator();
        }
    }
    // Rooms ticked with this receiver are not the next connection's.
    followEmptiedCastMoreList();
    QuorviGlobal::setIsRecasting(false);
    // Whatever the receiver held this machine for is over with the connection.
    CastStatusItem::setWaitingRoom(false);
    auto& logs = GetingLogsWindowController::sharedGetingLogsWindow();
    if (logs.isVisible()) logs.close();

    // The channels this session used; a connection made in the next 0.25 s is not theirs.
    const QPointer<AsyncSocket> controlSocket(QVGlobalSocket::sharedInstance().socket());
    // The sockets are remembered themselves, not just the fact that one was open, because the
    // shared objects may hold new sockets by the time the timer fires.
    const QPointer<AsyncSocket> moderatorSocket(moderator().tcpSocket());
    const QPointer<ConnectManage> moderatorChannel(&moderator());

    connectSucced_disconnect();

    // Tied to the application object and capturing only guarded pointers, so closing the channels
    // does not depend on the page still existing.
    Clock::current().singleShot(kChannelCloseDelayMs, QCoreApplication::instance(),
                                [controlSocket, moderatorSocket, moderatorChannel] {
        QVLogInfo("ConnectManage will disconnectTcp 3333");
        QVGlobalSocket& control = QVGlobalSocket::sharedInstance();
        // Closes only the socket remembered at teardown. If a new connection opens its own after
        // 0.1 s, the comparison at 0.25 s fails and the new channel stays open. A remembered
        // socket that has since been destroyed reads as null, so it cannot match a new one that
        // reuses its address.
        if (controlSocket && control.socket() == controlSocket) {
            control.disconnectTcp();
        } else if (control.socket()) {
            QVLogInfo("control channel left open: it belongs to a newer connection");
        }
        if (moderatorChannel && moderatorSocket && moderatorChannel->tcpSocket() == moderatorSocket) {
            moderatorChannel->disconnectTcp();
        } else if (moderatorChannel && moderatorChannel->tcpSocket()) {
            QVLogInfo("moderator channel left open: it belongs to a newer connection");
        }
    });
}

void ConnectSucceedViewController::connectSucced_disconnect() {
    // Closing them also clears the process-wide preview type the next session's cast checks.
    if (services_.preview) services_.preview->closePreviewWindows();
    auto& request = MasterControlRequestWindowController::sharedInteractionTipWindow();
    request.close();
    // The request window is shared, and its confirm button's object name tells which request it
    // last showed. An invitation to cast has its own button titles, so the ordinary ones are put
    // back for the next request.
    if (request.masterConReq_confirmButton->objectName() == QLatin1String(kCastServerInviteCastId)) {
        request.masterConReq_confirmButton->setTitle(QVLocalized(QStringLiteral("ConfirmButton")));
        request.masterConReq_cancelButton->setTitle(QVLocalized(QStringLiteral("CancelButton")));
    }
    MasterControlWarnWindowController::sharedInteractionTipWindow().close();
    QVLogInfo("<connectSucced_disconnect> masterConWarnWindow close!");

    // Goes through the same queue as startPing, so a start still waiting there is followed by this
    // stop. The direct stopPing call in cast_disConnectOperator could come before such a start and
    // miss it.
    if (services_.ping) runOnPingQueue([ping = services_.ping] { ping->stopPing(); });
    moderator().stopChectACK();
    QuorviGlobal::setIgnoreWindowMouseEvent(false);
    // A file picked after this would be offered to a receiver that is gone.
    if (shareFilePanel && shareFilePanel->isVisible()) shareFilePanel->reject();

    if (services_.camera) {
        services_.camera->closeBYOM(true, true);
        services_.camera->quitBYOM();
    }
    // The session number is copied now and compared when the timer fires. If this page is session
    // 1 and another has loaded within 300 ms, the newest is 2, and the stop is skipped so that it
    // does not end the new session's camera.
    Clock::current().singleShot(kCameraStopDelayMs, this, [this, session = sessionNumber_] {
        // A page of a newer connection may have started the camera again meanwhile.
        if (session != g_newestSession.load()) {
            QVLogInfo("camera stop of an ended session skipped: a newer session runs");
            return;
        }
        stopBYOMPack();
    });

    // With isCast still set the delegate is not called from here; cast_disConnectOperator has its
    // own call for a running cast.
    if (!isCast && ConnectSucceedDelegate) ConnectSucceedDelegate->disConnectOperator();
}

void ConnectSucceedViewController::stopBYOMPack() {
    if (!services_.camera) return;
    // Only the camera pointer is captured, so a runner that works on another thread does not touch
    // the page. The camera is torn down before the service is stopped.
    services_.runInBackground([camera = services_.camera] {
        camera->teardownCam();
        camera->stopBYOM();
    });
}

// --- the shell's handle ------------------------------------------------------------------------------------

ConnectSucceedPage::ConnectSucceedPage(ConnectSucceedServices services)
    : page_(new ConnectSucceedViewController(std::move(services))) {}

// The page is created without a parent but may be given one when it is placed in a window, which
// can then delete it first. The guarded pointer is null in that case, and deleting null does
// nothing.
ConnectSucceedPage::~ConnectSucceedPage() { delete page_.data(); }

// The first call starts the session, with its sockets, ping and file server, so it should be made
// only once the current device is set. Later calls just return the widget, or null if it has been
// destroyed.
QWidget* ConnectSucceedPage::view() {
    if (page_ && !loaded_) {
        // Set before viewDidLoad, so that a nested view() call during loading does not start a
        // second session.
        loaded_ = true;
        page_->viewDidLoad();
    }
    return page_;
}

// Like the two calls below, this does nothing once the widget has been destroyed, so the shell may
// keep its handle longer than the page lives.
void ConnectSucceedPage::setConnectSucceedDelegate(ConnectSucceedOperator* delegate) {
    if (page_) page_->setConnectSucceedDelegate(delegate);
}

void ConnectSucceedPage::updateUIForServerType() {
    if (page_) page_->updateUIForServerType();
}

void ConnectSucceedPage::cast_disConnectOperator() {
    if (page_) page_->cast_disConnectOperator();
}
