/*
 * Lays out the page of a running cast, fills it from the connected receiver and passes clicks such
 * as stop and disconnect to castDelegate_. The constructor builds the widgets; viewDidLoad then
 * sets texts, visibility and the unpaused state and starts listening for notifications. Pausing
 * takes several steps: the click minimises the main window, the event filter or a fallback timer
 * notices, and a second timer calls the delegate. Resuming calls it at once. The keyboard
 * notification takes a separate path, through the on-screen keyboard, a request window or the
 * keyboard settings.
 */
#include "session/CastViewController.h"

#include "cast/RemoteController.h"
#include "core/CastSource.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/PermissionUtils.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"
#include "platform/Window.h"
#include "session/CastStatusItem.h"
#include "session/PageWidgets.h"
#include "ui/KeyboardReqWindow.h"

#include <QEvent>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QSlider>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindowStateChangeEvent>

namespace {

using PageWidgets::icon;
using PageWidgets::iconButton;
using PageWidgets::label;
using PageWidgets::pairedIcon;

// Width of each round control's column: room for the longest caption.
constexpr int kControlColumnWidth = 120;

// Where the picker's lower-left corner goes, from the main window's.
constexpr int kCastViewCastMoreOffsetX = 520;
constexpr int kCastViewCastMoreOffsetY = 280;

// A control with its caption centred below it.
QWidget* captioned(QWidget* parent, QWidget* control, QLabel* caption) {
    // The control and its caption end up as children of the new column. setFullScreenShown relies
    // on this to reach the column through the button's parent.
    auto* w = new QWidget(parent);
    auto* v = new QVBoxLayout(w);
    v->setContentsMargins(0, 0, 0, 0);
    v->setSpacing(4);
    control->setParent(w);
    caption->setParent(w);
    caption->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
    v->addWidget(control, 0, Qt::AlignHCenter);
    v->addWidget(caption, 0, Qt::AlignHCenter);
    return w;
}

}  // namespace

CastViewController::CastViewController(std::shared_ptr<KeyboardViewer> keyboard, QWidget* parent)
    : QWidget(parent), keyboard_(std::move(keyboard)) {
    buildViews();
}

CastViewController::~CastViewController() {
    // The main window can outlive this page, so the filter is taken off it.
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    // The request window has no parent and does not delete itself on close, so it goes here;
    // deleteLater lets an event it is still handling finish.
    if (keybodWindows) keybodWindows->deleteLater();
}

void CastViewController::buildViews() {
    QVBoxLayout* root = PageWidgets::pageColumn(this, QStringLiteral("CastViewController"));

    // The header, at the same place as on the connected page.
    const PageWidgets::ReceiverHeader header = PageWidgets::receiverHeader(this);
    cast_connectToLable = header.connectTo;
    cast_connectDeviceName = header.name;
    cast_connectDeviceIp = header.address;
    cast_signalImage = header.signal;
    cast_signalImage->setObjectName(QStringLiteral("cast_signalImage"));
    cast_disconnectButton = header.disconnect;
    cast_disconnectButton->setObjectName(QStringLiteral("cast_disconnectButton"));
    cast_disconnectLabel = header.disconnectCaption;
    root->addWidget(header.widget);

    cast_boxView = PageWidgets::panel(this, QStringLiteral("cast_boxView"));
    auto* box = new QVBoxLayout(cast_boxView);
    box->setContentsMargins(24, 18, 24, 18);
    box->setSpacing(10);
    box->addStretch(1);
    cast_imageView = new QLabel(cast_boxView);
    cast_imageView->setAlignment(Qt::AlignCenter);
    cast_imageView->setStyleSheet(QStringLiteral("background: transparent;"));
    box->addWidget(cast_imageView);
    cast_imageViewLabel = label(cast_boxView, 13, "#5b6068");
    cast_imageViewLabel->setAlignment(Qt::AlignCenter);
    cast_imageViewLabel->setWordWrap(true);
    box->addWidget(cast_imageViewLabel);
    cast_alsoShownOnLabel = label(cast_boxView, 12, "#5b6068");
    cast_alsoShownOnLabel->setObjectName(QStringLiteral("cast_alsoShownOnLabel"));
    cast_alsoShownOnLabel->setAlignment(Qt::AlignCenter);
    cast_alsoShownOnLabel->setWordWrap(true);
    cast_alsoShownOnLabel->hide();
    box->addWidget(cast_alsoShownOnLabel);
    cast_waitingRoomTips = label(cast_boxView, 13, "#b26a00");
    cast_waitingRoomTips->setAlignment(Qt::AlignCenter);
    cast_waitingRoomTips->setWordWrap(true);
    cast_waitingRoomTips->setObjectName(QStringLiteral("cast_waitingRoomTips"));
    cast_waitingRoomTips->setStyleSheet(QStringLiteral(
        "QLabel#cast_waitingRoomTips { color: #8a5300; background: #fff4e0; border-radius: 6px; padding: 6px 10px; }"));
    cast_waitingRoomTips->hide();
    box->addWidget(cast_waitingRoomTips);
    box->addSpacing(4);

    // The round controls, each with its caption centred below it, in columns of one width so
    // that the buttons and captions line up and a change of caption moves nothing.
    auto* controls = new QHBoxLayout;
    controls->setSpacing(8);
    cast_pauseButton = iconButton(cast_boxView, QStringLiteral("ic_share_pause_normal"), 56, 48);
    cast_pauseButton->setObjectName(QStringLiteral("cast_pauseButton"));
    cast_pauseLabel = label(cast_boxView, 12, "#5b6068");
    cast_stopButton = iconButton(cast_boxView, QStringLiteral("ic_share_stop"), 56, 48);
    cast_stopButton->setObjectName(QStringLiteral("cast_stopButton"));
    cast_stopLabel = label(cast_boxView, 12, "#5b6068");
    cast_fullScreenButton = iconButton(cast_boxView, QStringLiteral("ic_full_screen"), 56, 32);
    cast_fullScreenButton->setObjectName(QStringLiteral("cast_fullScreenButton"));
    cast_fullScreenLabel = label(cast_boxView, 12, "#5b6068");
    controls->addStretch(1);
    for (const auto& [button, caption] : {std::pair{cast_pauseButton, cast_pauseLabel},
                                          std::pair{cast_stopButton, cast_stopLabel},
                                          std::pair{cast_fullScreenButton, cast_fullScreenLabel}}) {
        // Round images: no square hover frame around them; the hover look is the pressed image.
        button->setStyleSheet(QStringLiteral("QToolButton { border: none; background: transparent; }"));
        QWidget* column = captioned(cast_boxView, button, caption);
        column->setFixedWidth(kControlColumnWidth);
        controls->addWidget(column, 0, Qt::AlignTop);
    }
    controls->addStretch(1);
    box->addLayout(controls);
    box->addStretch(1);
    root->addWidget(cast_boxView, 1);

    auto* footer = new QHBoxLayout;
    footer->setSpacing(14);
    cast_fileShareButton = iconButton(this, QStringLiteral("ic_file_share"), 40, 28);
    cast_byomBtn = iconButton(this, QStringLiteral("ic_camera_disable"), 40, 28);
    cast_castMoreBtn = iconButton(this, QStringLiteral("ic_cast_more"), 40, 28);
    cast_castMoreLabel = label(this, 13, "#5b6068");
    cast_setButton = PageWidgets::settingsButton(this, QStringLiteral("castViewSetButton"));
    footer->addWidget(cast_fileShareButton);
    footer->addWidget(cast_byomBtn);
    footer->addWidget(cast_castMoreBtn);
    footer->addWidget(cast_castMoreLabel);
    footer->addStretch(1);
    footer->addWidget(cast_setButton);
    root->addLayout(footer);

    // Volume controls: kept for their roles, never in use.
    cast_volumeAdjustButton = new QToolButton(this);
    cast_volumeBackGroundImage = new QLabel(this);
    cast_volumeAdjustSlider = new QSlider(Qt::Horizontal, this);
    // Only the button is hidden here; viewDidLoad hides the label and the slider.
    cast_volumeAdjustButton->hide();

    connect(cast_disconnectButton, &QToolButton::clicked, this, [this] { cast_disconnectButtonClickAction(); });
    connect(cast_stopButton, &QToolButton::clicked, this, [this] { cast_stopButtonClickAction(); });
    connect(cast_pauseButton, &QToolButton::clicked, this, [this] { cast_pauseButtonClickAction(); });
    connect(cast_fullScreenButton, &QToolButton::clicked, this, [this] { cast_fullScreenButtonClickAction(); });
    connect(cast_fileShareButton, &QToolButton::clicked, this, [this] { cast_fileShareButtonClickAction(); });
    connect(cast_byomBtn, &QToolButton::clicked, this, [this] { cast_byomBtnClickAction(); });
    connect(cast_castMoreBtn, &QToolButton::clicked, this, [this] { cast_castMoreBtnClickAction(); });
}

// Completes what the constructor built: until it has run, the captions are unset and the controls
// do not yet reflect the receiver. Each call adds the observers again, so a page needs just one.
void CastViewController::viewDidLoad() {
    resetUIText();
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    cast_connectDeviceName->setText(device && !device->mDevicename.isNull() ? device->mDevicename
                                                                            : QString(QLatin1String("")));
    cast_connectDeviceIp->setText(device ? device->mHostIp : QString());
    const QString name = device ? device->mDevicename : QString();
    // Connected by address, a receiver may have no name or a single space for one; either way the
    // address is shown alone.
    if (QuorviGlobal::getIsConnectByIp() && (name.isEmpty() || name == QLatin1String(" ")))
        PageWidgets::showAddressOnly(cast_connectDeviceName, cast_connectDeviceIp);
    PageWidgets::placeSignal(cast_connectDeviceIp, cast_signalImage);
    // Full screen needs both a multiScreenModel other than 1 and getIsSupportMasterCon. With no
    // device known, the second alone decides.
    const bool noFullScreen = (device && device->multiScreenModel == 1) || !QuorviGlobal::getIsSupportMasterCon();
    setFullScreenShown(!noFullScreen);
    cast_volumeBackGroundImage->hide();
    cast_volumeAdjustSlider->hide();
    cast_setButton->setButtonExpandDelegate(this);
    setCameraState(QuorviGlobal::getByomState());
    updateUIForServerType();

    isPauseCast = false;
    isClickPauseCast = false;
    // Redraws button, picture and texts for the unpaused state, replacing the pause texts that
    // resetUIText wrote above from the earlier isPauseCast.
    setPauseLook(false);
    lanCodes = QuorviGlobal::lanCodes();

    observers_.add(QString::fromLatin1(kToggleKeyboardViewerNotification),
                   [this](const Notification&) { toggleKeyboardViewer(); });
    observers_.add(QString::fromLatin1(kLanguageChangedNoti), [this](const Notification&) { resetUIText(); });
    watchMainWindow();
}

// Called when the page loads and again when a pause begins, because the main window may not have
// existed earlier or may have been another one. The same window is not hooked twice, and a
// replaced one loses the filter so that its minimising no longer counts.
void CastViewController::watchMainWindow() {
    Window* window = QuorviGlobal::getOnlyWindow();
    if (!window || window == watchedWindow_) return;
    if (watchedWindow_) watchedWindow_->removeEventFilter(this);
    watchedWindow_ = window;
    window->installEventFilter(this);
}

bool CastViewController::eventFilter(QObject* watched, QEvent* event) {
    // WindowStateChange arrives after the state has changed, so isMinimized reads the new one.
    // Minimising by the user comes here as well; afterWindowMiniaturizePack ignores it unless a
    // pause click is pending.
    if (watched == watchedWindow_ && event->type() == QEvent::WindowStateChange && watchedWindow_->isMinimized()) {
        afterWindowMiniaturizePack();
    }
    return QWidget::eventFilter(watched, event);
}

// Server type 2 with rxType 0 hides file share and camera but keeps cast-more. rxType 1 hides
// camera and cast-more but keeps file share, even with server type 2. Other combinations hide
// nothing, and no branch shows a button again. Without a device rxType counts as 0.
void CastViewController::updateUIForServerType() {
    const qint64 versionFeature = QuorviGlobal::getServerType();
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    const qint64 rxType = device ? device->rxType : 0;
    if (versionFeature == 2 && rxType != 1) {
        cast_fileShareButton->hide();
        cast_byomBtn->hide();
    } else if (rxType == 1) {
        cast_byomBtn->hide();
        cast_castMoreBtn->hide();
        cast_castMoreLabel->hide();
    }
}

// -1 disables the camera button, 0 gives it the closed picture and 1 the open one, both clickable.
// Any other value leaves the button as it was.
void CastViewController::setCameraState(qint64 state) {
    switch (state) {
    case -1:
        cast_byomBtn->setIcon(pairedIcon(QStringLiteral("ic_camera_disable"), QStringLiteral("ic_camera_disable")));
        cast_byomBtn->setEnabled(false);
        break;
    case 0:
        cast_byomBtn->setIcon(pairedIcon(QStringLiteral("ic_camera_close"), QStringLiteral("ic_camera_close_pressed")));
        cast_byomBtn->setEnabled(true);
        break;
    case 1:
        cast_byomBtn->setIcon(pairedIcon(QStringLiteral("ic_camera_open"), QStringLiteral("ic_camera_open_pressed")));
        cast_byomBtn->setEnabled(true);
        break;
    default:
        break;
    }
}

// Runs at load and at each language change, so wording that depends on state is picked anew: a
// paused cast or a receiver with castStatus 2 keeps its own captions in the new language.
void CastViewController::resetUIText() {
    if (QuorviGlobal::getLanguage() == QLatin1String("bg")) {
        QFont f = cast_disconnectLabel->font();
        f.setPixelSize(8);
        cast_disconnectLabel->setFont(f);
    }
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    cast_connectToLable->setText(QVLocalized(QStringLiteral("ConnectSucceed_ConnectToLable")));
    cast_fullScreenLabel->setText(QVLocalized(device && device->castStatus == 2
                                                  ? QStringLiteral("ConnectSucceed_CancelFullScreenLabel")
                                                  : QStringLiteral("ConnectSucceed_FullScreenLabel")));
    cast_disconnectLabel->setText(QVLocalized(QStringLiteral("ConnectSucceed_DisconnectLabel")));
    setPauseTexts(isPauseCast);
    cast_stopLabel->setText(QVLocalized(QStringLiteral("Cast_StopLabel")));
    cast_waitingRoomTips->setText(QVLocalized(QStringLiteral("WaitingRoom_Tips")));
    cast_castMoreLabel->setText(QVLocalized(QStringLiteral("Cast_CastMoreLabel")));
    // The line is put together again, since its wording and its list separator come from the
    // string tables.
    showAlsoShownOn();
    // The two footer buttons carry only a picture: the tip names what they do.
    cast_fileShareButton->setToolTip(QVLocalized(QStringLiteral("FileShare_ButtonTip")));
    cast_byomBtn->setToolTip(QVLocalized(QStringLiteral("Byom_ButtonTip")));
}

QString CastViewController::castingText() {
    const bool extended = QuorviGlobal::getCastSourceType() == kCastSourceExtendedDisplay;
    return QVLocalized(extended ? QStringLiteral("Cast_ExtendedImageViewLabel") : QStringLiteral("Cast_ImageViewLabel"));
}

// The button shows what the next click will do, the picture what holds now: while paused, a play
// button goes with the paused picture. Only the look changes here; isPauseCast and the
// QuorviGlobal flag are the caller's to set.
void CastViewController::setPauseLook(bool paused) {
    cast_pauseButton->setIcon(paused ? pairedIcon(QStringLiteral("ic_share_play_normal"),
                                                  QStringLiteral("ic_share_play_pressed"))
                                     : pairedIcon(QStringLiteral("ic_share_pause_normal"),
                                                  QStringLiteral("ic_share_pause_pressed")));
    cast_imageView->setPixmap(
        icon(paused ? QStringLiteral("ic_casting_paused") : QStringLiteral("ic_casting_screen")).pixmap(160, 100));
    setPauseTexts(paused);
}

void CastViewController::setPauseTexts(bool paused) {
    cast_imageViewLabel->setText(paused ? QVLocalized(QStringLiteral("PauseCast_ImageViewLabel")) : castingText());
    cast_pauseLabel->setText(QVLocalized(paused ? QStringLiteral("Cast_ResumeLabel") : QStringLiteral("Cast_PauseLabel")));
}

void CastViewController::setWaitingRoomLook(bool waiting) {
    // Stored first, because showAlsoShownOn below reads it to decide whether the line may be seen.
    waitingRoomLook_ = waiting;
    cast_waitingRoomTips->setVisible(waiting);
    // Nothing is shown on the receiver yet: the casting status would contradict the tip.
    cast_imageViewLabel->setHidden(waiting);
    showAlsoShownOn();
    setFullScreenShown(!waiting);
}

void CastViewController::setAlsoShownOn(const QStringList& names) {
    alsoShownOn_ = names;
    showAlsoShownOn();
}

// Visible only with names and outside the waiting room. The names are kept meanwhile, so the line
// returns when waiting ends.
void CastViewController::showAlsoShownOn() {
    cast_alsoShownOnLabel->setText(CastStatusItem::alsoShownOnText(alsoShownOn_));
    cast_alsoShownOnLabel->setVisible(!alsoShownOn_.isEmpty() && !waitingRoomLook_);
}

void CastViewController::setFullScreenShown(bool shown) {
    cast_fullScreenButton->setHidden(!shown);
    cast_fullScreenLabel->setHidden(!shown);
    // Its column goes too, so the other controls stay centred.
    cast_fullScreenButton->parentWidget()->setHidden(!shown);
}

// --- controls -----------------------------------------------------------------------------------------

void CastViewController::cast_disconnectButtonClickAction() {
    if (castDelegate_) castDelegate_->cast_disConnectOperator();
}

void CastViewController::cast_stopButtonClickAction() {
    if (castDelegate_) castDelegate_->cast_stopCastOperator();
}

void CastViewController::cast_fullScreenButtonClickAction() {
    if (castDelegate_) castDelegate_->cast_fullScreenOperator();
}

void CastViewController::cast_fileShareButtonClickAction() {
    if (castDelegate_) castDelegate_->cast_fileShareOperator();
}

void CastViewController::cast_byomBtnClickAction() {
    if (castDelegate_) castDelegate_->cast_byomBtnClickOperator();
}

// A receiver with waitStaus 1 only has the request passed on, with no change of state. A paused
// cast resumes at once. A running one looks paused right away, but the delegate is called only
// after the window was reported minimised or the fallback has run out.
void CastViewController::cast_pauseButtonClickAction() {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (device && device->waitStaus == 1) {
        // The connected page refuses it; the page keeps its look.
        if (castDelegate_) castDelegate_->cast_pauseCastOperator();
        return;
    }
    if (isPauseCast) {
        isPauseCast = false;
        setPauseLook(false);
        // The flag is set before the delegate is called, since the same call serves pausing and
        // resuming and carries no argument to tell them apart.
        QuorviGlobal::setIsPauseCast(false);
        packPauseCastClick();
        return;
    }
    // Raised before showMinimized, because the state change may be reported during that call, and
    // afterWindowMiniaturizePack drops the report while this is false.
    isClickPauseCast = true;
    // Pausing lets the user get on with the desktop: the window goes out of the way first.
    watchMainWindow();
    if (Window* window = QuorviGlobal::getOnlyWindow()) window->showMinimized();
    isPauseCast = true;
    setPauseLook(true);
    QuorviGlobal::setIsPauseCast(true);
    // Still raised means that no report has come yet. The fallback lets the pause go out even when
    // the window manager never reports the window as minimised; after a report during
    // showMinimized it is not needed.
    if (isClickPauseCast) {
        if (!miniaturizeFallback_) miniaturizeFallback_ = Clock::current().createTimer();
        miniaturizeFallback_->start(kMiniaturizeFallbackMs, false, [this] {
            if (!isClickPauseCast) return;
            QVLogInfo("the window manager did not report the minimised window: pausing anyway");
            afterWindowMiniaturizePack();
        });
    }
}

// Reached from the event filter and from the fallback timer, whichever comes first. Lowering the
// flag makes the later arrival return at once, so one click does not start the pause twice.
void CastViewController::afterWindowMiniaturizePack() {
    if (!isClickPauseCast) return;
    isClickPauseCast = false;
    if (miniaturizeFallback_) miniaturizeFallback_->stop();
    // Created at the first pause and used again for later ones. The delegate is called a further
    // kPauseAfterMiniaturizeMs from here.
    if (!pauseTimer_) pauseTimer_ = Clock::current().createTimer();
    pauseTimer_->start(kPauseAfterMiniaturizeMs, false, [this] { packPauseCastClick(); });
}

void CastViewController::packPauseCastClick() {
    if (castDelegate_) castDelegate_->cast_pauseCastOperator();
}

void CastViewController::cast_castMoreBtnClickAction() {
    // The same button closes an open picker. CastMoreWindowController::afterResignPack leaves it
    // open while the pointer is on a registered cast-more button, so that the click still finds it
    // visible here.
    WindowController* picker = castMoreWindow;
    if (!picker) return;
    if (picker->isVisible()) {
        picker->close();
        return;
    }
    // Showing the picker refreshes its list.
    picker->showWindow();
    // Placed anew at each showing, so it follows a main window that has moved since.
    picker->move(PageWidgets::fromMainWindowLowerLeft(picker, QPoint(kCastViewCastMoreOffsetX, kCastViewCastMoreOffsetY)));
}

// --- the receiver's keyboard key ------------------------------------------------------------------------

void CastViewController::toggleKeyboardViewer() {
    QVLogInfo("ulno, toggleKeyboardViewer");
    // Tried in order: the on-screen keyboard, then the request window or the keyboard settings. An
    // error from toggle is logged and falls through to the choice below, where a kShowKbodTipKey
    // of 1 skips the request window.
    if (keyboard_ && keyboard_->isAvailable()) {
        if (const OptionalError error = keyboard_->toggle(); !error) return;
        else QVLogWarn("on-screen keyboard did not answer: {}", error->message);
    }
    if (UserDefaults::standard().integerForKey(QString::fromLatin1(kShowKbodTipKey)) != 1) {
        showKbodWindow();
    } else {
        PermissionUtils::openKeyBoardSetting();
    }
}

void CastViewController::showKbodWindow() {
    // An earlier request is closed and replaced, so this page has at most one open.
    if (keybodWindows) {
        keybodWindows->close();
        keybodWindows->deleteLater();
    }
    keybodWindows = new KeyboardReqWindow;
    // Closing then only hides the window, which leaves its deletion to this page: above, when the
    // next request replaces it, or in the destructor.
    keybodWindows->setAttribute(Qt::WA_DeleteOnClose, false);
    // Without an on-screen keyboard the request says how to get one.
    if (!keyboard_ || !keyboard_->isAvailable()) {
        keybodWindows->tvContent->setText(QVLocalized(QStringLiteral("KeyboardViewer_NotInstalled")));
    }
    keybodWindows->setLevel(3);
    if (!keybodWindows->isVisible()) keybodWindows->showWindow();
}
