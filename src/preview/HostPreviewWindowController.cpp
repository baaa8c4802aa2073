/*
 * Runs a preview window: it shows the receiver's screen and sends mouse, key and annotation input
 * back. The mode is fixed at construction from the current receiver: either decoded pictures
 * arrive through h264Decoder, or JPEG snapshots through onImageCaptured. Input stays locked until
 * the first-frame watchdog reports 0, and the toolbar's receiver actions also pass a moderator
 * check. Closing by whatever route ends in windowWillClose, which stops the feed at once but
 * leaves the decoder teardown and the closing notification to timers, so that a preview opened in
 * the meantime keeps both.
 */
#include "preview/HostPreviewWindowController.h"

#include "core/ConnectManage.h"
#include "core/DataManage.h"
#include "core/LanguageManager.h"
#include "core/QVDeviceCommand.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/FreedMemory.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/Window.h"
#include "preview/PreviewVideoView.h"
#include "ui/FlatButton.h"
#include "ui/MasterControlWarnWindowController.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QCursor>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QScreen>
#include <QToolBar>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <set>

namespace {

constexpr const char* kIfpWindowWillClose = "ifpWindowWillClose";
constexpr QSize kLandscapeContent(960, 540);
// Back, Home, Pen, Delete, spacer, separator and Sound, in that order. windowDidLoad removes items
// by index, so a change in buildToolbar has to be matched there and here.
constexpr int kToolbarItemCount = 7;

// Windows that are open now. A window leaves the set when it begins to close, not when it is
// deleted, so the delayed check in windowWillClose does not count it.
std::set<HostPreviewWindowController*>& openWindows() {
    static std::set<HostPreviewWindowController*> windows;
    return windows;
}

QString localized(const char* key) { return QVLocalized(QString::fromLatin1(key)); }

QIcon icon(const char* name) { return QIcon(QStringLiteral(":/icons/%1.svg").arg(QLatin1String(name))); }

// Read anew at each use because the receiver can change or go while a window is open. The result
// may be null, and callers have to check it.
DevicePtr currentDevice() { return DataManage::sharedDataManage().curConnectDevice; }

}  // namespace

// --- content view ------------------------------------------------------------------------------

PreviewContentView::PreviewContentView(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("contentView"));
    // A click on the picture must not take the keyboard from the hidden text field that collects
    // typing.
    setFocusPolicy(Qt::NoFocus);
}

// The base handler is not called, so the event stays accepted and does not travel on to the parent
// widgets, even with no callback set.
void PreviewContentView::mousePressEvent(QMouseEvent* e) {
    if (onPress) onPress(e);
}
void PreviewContentView::mouseReleaseEvent(QMouseEvent* e) {
    if (onRelease) onRelease(e);
}
void PreviewContentView::mouseMoveEvent(QMouseEvent* e) {
    if (onMove) onMove(e);
}
void PreviewContentView::enterEvent(QEnterEvent*) {
    if (onEnterLeave) onEnterLeave(true);
}
void PreviewContentView::leaveEvent(QEvent*) {
    if (onEnterLeave) onEnterLeave(false);
}
void PreviewContentView::resizeEvent(QResizeEvent*) {
    if (onResized) onResized();
}

// --- window ---------------------------------------------------------------------------------

HostPreviewWindowController::HostPreviewWindowController(std::shared_ptr<PreviewFeed> feed, QWidget* parent)
    : QWidget(parent, Qt::Window), feed_(std::move(feed)), portrait_(false) {
    // Both constructors finish in windowDidLoad, which reads portrait_ and feed_; these have to be
    // set by then.
    setObjectName(QStringLiteral("HostPreviewWindowController"));
    windowDidLoad();
}

HostPreviewWindowController::HostPreviewWindowController(Portrait, std::shared_ptr<PreviewFeed> feed, QWidget* parent)
    : QWidget(parent, Qt::Window), feed_(std::move(feed)), portrait_(true) {
    setObjectName(QStringLiteral("VerticalHostPreviewWindowController"));
    // Set before windowDidLoad, whose closing layoutContent call already uses it. The first
    // decoded picture may replace it.
    aspect_ = 9.0 / 16.0;
    windowDidLoad();
}

// The flag goes down first so that a block queued by exitPreview finds the window gone. The erase
// covers a window deleted without being closed, and the delegate is cleared only if another window
// has not taken the decoder.
HostPreviewWindowController::~HostPreviewWindowController() {
    *alive_ = false;
    openWindows().erase(this);
    if (feed_ && feed_->decoderDelegate() == this) feed_->setDecoderDelegate(nullptr);
}

int HostPreviewWindowController::openWindowCount() { return int(openWindows().size()); }

void HostPreviewWindowController::windowDidLoad() {
    openWindows().insert(this);
    // Closing must not delete the window: stopPreview and windowWillClose start timers with it as
    // their context. With deleteAfterClose set, the last of these timers deletes it.
    setAttribute(Qt::WA_DeleteOnClose, false);
    KEYCODE_BACK = 4;
    KEYCODE_HOME = 3;
    // Kept as a replaceable function; stopWhenMouseOut asks it on each press and release. It
    // compares top-level windows, so the toolbar counts as inside.
    pointerIsOverWindow = [this] { return QApplication::topLevelAt(QCursor::pos()) == this; };

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    buildToolbar();
    auto* bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("toolbarRow"));
    bar->setAutoFillBackground(true);
    QPalette barPalette = bar->palette();
    barPalette.setColor(QPalette::Window, QColor(246, 246, 246));
    bar->setPalette(barPalette);
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(8, 2, 8, 2);
    row->addWidget(toolbar, 1);
    // The full-screen button stands beside the toolbar, not in it, so toolbarItems() and
    // kToolbarItemCount leave it out.
    row->addWidget(btnFullScreen, 0, Qt::AlignVCenter);
    root->addWidget(bar);

    // The stage around the content view, which keeps the receiver screen's aspect.
    stage_ = new QWidget(this);
    stage_->setObjectName(QStringLiteral("stage"));
    stage_->setAutoFillBackground(true);
    QPalette stagePalette = stage_->palette();
    stagePalette.setColor(QPalette::Window, PreviewVideoView::kEmptyColor);
    stage_->setPalette(stagePalette);
    root->addWidget(stage_, 1);
    // Not placed in a layout: layoutContent sets its geometry by hand to keep the aspect and
    // centre it on the stage.
    contentView = new PreviewContentView(stage_);
    contentView->setAutoFillBackground(true);
    contentView->setPalette(stagePalette);

    // Lies over the picture and stays hidden until setAnnotation(true).
    annotationView = portrait_ ? new verticalDrawView(contentView) : new drawView(contentView);
    annotationView->mDelegate = this;
    annotationView->hide();

    // The window can be made full screen; entering and leaving need no handling.
    setWindowFlag(Qt::WindowFullscreenButtonHint, !portrait_);
    setWindowTitle(QString());

    observers_.add(kMirrorModeBecomeOnlyViewNotification, [this](const Notification&) { mirrorModeBecomeOnlyView(); });

    input_touch_textField = new TextFieldInput(contentView);
    // One pixel outside the visible area: the field is never seen but holds the focus, so typed
    // text lands in it and controlTextDidChange passes it on.
    input_touch_textField->setGeometry(-10, -10, 1, 1);
    input_touch_textField->textFieldInputDelegate = this;
    connect(input_touch_textField, &QLineEdit::textChanged, this, [this] { controlTextDidChange(); });
    input_touch_textField->setFocus();

    loadingTipTextField = new QLabel(localized("LoadPreviewV2Tips"), contentView);
    loadingTipTextField->setObjectName(QStringLiteral("loadingTipTextField"));
    QFont tipFont = loadingTipTextField->font();
    tipFont.setBold(true);
    tipFont.setPixelSize(portrait_ ? 28 : 40);
    loadingTipTextField->setFont(tipFont);
    loadingTipTextField->setAlignment(Qt::AlignCenter);
    loadingTipTextField->setWordWrap(true);
    // Black on the white of a stream that has not begun.
    loadingTipTextField->setStyleSheet(QStringLiteral("color: black; background: transparent;"));
    // Presses on the tip go through to the content view beneath it.
    loadingTipTextField->setAttribute(Qt::WA_TransparentForMouseEvents);
    loadingTipTextField->hide();

    if (portrait_) {
        const QScreen* screen = QGuiApplication::primaryScreen();
        // Without a screen a height of 1080 and no menu bar are assumed.
        const int screenHeight = screen ? screen->geometry().height() : 1080;
        const int menuBar = screen ? screen->availableGeometry().top() - screen->geometry().top() : 0;
        const QSize size = VerticalHostPreviewWindowController::portraitSize(screenHeight, menuBar);
        resize(size);
        QVLogInfo("height = {}, width = {}", size.height(), size.width());
        btnFullScreen->hide();
    } else {
        // The toolbar row is added on top, so that the stage below it starts at about 960 by 540.
        resize(kLandscapeContent.width(), kLandscapeContent.height() + bar->sizeHint().height());
    }

    const DevicePtr device = currentDevice();
    // Decided once. Later code asks streamMode_ and not the receiver's record, so what is stopped
    // at closing is what was started here. With no receiver the window uses snapshots.
    streamMode_ = device && device->tvmirIsSream;
    if (streamMode_) {
        setupVideoLayer();
        // The window becomes the delegate before the watchdog starts, so that the first report
        // already reaches it.
        feed_->setDecoderDelegate(this);
        loadingTipTextField->show();
        loadingTipTextField->raise();
        feed_->startDetectFirstFrame();
    }

    contentView->onPress = [this](QMouseEvent* e) {
        if (e->button() == Qt::LeftButton) mouseDown(e->position());
    };
    contentView->onRelease = [this](QMouseEvent* e) {
        if (e->button() == Qt::LeftButton) mouseUp(e->position());
        else if (e->button() == Qt::RightButton) rightMouseUp(e->position());
    };
    contentView->onMove = [this](QMouseEvent* e) {
        // Right-button drags are not handled.
        if ((e->buttons() & Qt::RightButton) && !(e->buttons() & Qt::LeftButton)) return;
        mouseMoved(e->position());
    };
    // Without tracking, Qt sends moves only while a button is held. Tracking is on only while the
    // pointer is inside the picture.
    contentView->onEnterLeave = [this](bool entered) { contentView->setMouseTracking(entered); };
    contentView->onResized = [this] {
        // The video view is null in snapshot mode until the first image has come. The tip keeps a
        // band 100 pixels high in the middle: at a height of 540 it starts at 220.
        for (QWidget* w : {static_cast<QWidget*>(annotationView), videoLayer ? videoLayer->widget() : nullptr}) {
            if (w) w->setGeometry(contentView->rect());
        }
        const int tipWidth = contentView->width();
        loadingTipTextField->setGeometry(0, (contentView->height() - 100) / 2, tipWidth, 100);
    };

    // The toolbar of a Windows receiver has no Pen.
    if (toolbar->actions().size() == kToolbarItemCount) {
        // Index 5 is the separator and 2 is Pen. The higher index goes first; removing Pen first
        // would move the separator to 4.
        toolbar->removeAction(toolbar->actions().at(5));
        if (device && device->serverType == 1) toolbar->removeAction(toolbar->actions().at(2));
    }

    // The sound flag is shared by the process, so each new window resets it to match its mute
    // icon. Control stays off until detectFirstFrameResult(0).
    QuorviGlobal::setIsPlayHostPreviewAudio(false);
    isAllowControl = false;
    refreshGatedButtons();
    layoutContent();
}

void HostPreviewWindowController::buildToolbar() {
    toolbar = new QToolBar(this);
    toolbar->setObjectName(QStringLiteral("toolbar"));
    toolbar->setMovable(false);
    toolbar->setFloatable(false);
    toolbar->setIconSize(QSize(24, 24));
    toolbar->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    toolbar->setStyleSheet(QStringLiteral("QToolBar { border: none; background: transparent; spacing: 6px; }"));
    auto addButton = [this](const char* name, const char* iconName, const QString& label, void (HostPreviewWindowController::*slot)()) {
        auto* b = new QToolButton(toolbar);
        b->setObjectName(QLatin1String(name));
        b->setIcon(icon(iconName));
        b->setText(label);
        b->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
        b->setAutoRaise(true);
        // The buttons do not take the focus either, so typing still reaches the hidden field after
        // a click on the toolbar.
        b->setFocusPolicy(Qt::NoFocus);
        b->setMinimumWidth(64);
        connect(b, &QToolButton::clicked, this, [this, slot] { (this->*slot)(); });
        toolbar->addWidget(b);
        return b;
    };
    btnTVBack = addButton("btnTVBack", "icon_back", localized("Back"), &HostPreviewWindowController::sendTVBackMsg);
    btnTVHome = addButton("btnTVHome", "icon_home", localized("Home"), &HostPreviewWindowController::sendTVHomeMsg);
    btnTVPen = addButton("btnTVPen", "icon_pen", localized("Preview_Pen"), &HostPreviewWindowController::sendTVPenMsg);
    btnTVDelete = addButton("btnTVDelete", "icon_delete", localized("Preview_Delete"),
                            &HostPreviewWindowController::sendTVDeleteMsg);
    // Takes up the free width and so pushes Sound to the right end. It counts as a toolbar item.
    auto* spacer = new QWidget(toolbar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    toolbar->addWidget(spacer);
    toolbar->addSeparator();
    btnTVAudio = addButton("btnTVAudio", "icon_audio_mute", localized("Preview_Sound"),
                           &HostPreviewWindowController::btnTVAudioClickAction);

    btnFullScreen = new QToolButton(this);
    btnFullScreen->setObjectName(QStringLiteral("btnFullScreen"));
    btnFullScreen->setIcon(icon("ic_full_screen"));
    btnFullScreen->setIconSize(QSize(24, 24));
    btnFullScreen->setText(localized("Preview_FullScreen"));
    btnFullScreen->setToolButtonStyle(Qt::ToolButtonTextUnderIcon);
    btnFullScreen->setAutoRaise(true);
    btnFullScreen->setFocusPolicy(Qt::NoFocus);
    btnFullScreen->setMinimumWidth(64);
    connect(btnFullScreen, &QToolButton::clicked, this, [this] { fullScreenAction(); });
}

QList<QAction*> HostPreviewWindowController::toolbarItems() const { return toolbar->actions(); }

void HostPreviewWindowController::refreshGatedButtons() {
    // Sound and full screen are left out: they act on this side only and work before the first
    // picture.
    for (QToolButton* b : {btnTVBack, btnTVHome, btnTVPen, btnTVDelete}) b->setEnabled(isAllowControl);
}

void HostPreviewWindowController::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    layoutContent();
}

void HostPreviewWindowController::layoutContent() {
    // Guards against a resize that comes before windowDidLoad has built the stage.
    if (!stage_ || !contentView) return;
    const QSize area = stage_->size();
    if (area.width() <= 0 || area.height() <= 0 || aspect_ <= 0) {
        contentView->setGeometry(0, 0, 0, 0);
        return;
    }
    // Fits the width first and falls back to the height if the result is too tall. For a 1200 by
    // 540 stage at 16:9, the width would need a height of 675, so the view becomes 960 by 540 at x
    // = 120.
    int w = area.width();
    int h = int(std::lround(w / aspect_));
    if (h > area.height()) {
        h = area.height();
        w = int(std::lround(h * aspect_));
    }
    contentView->setGeometry((area.width() - w) / 2, (area.height() - h) / 2, w, h);
}

void HostPreviewWindowController::fullScreenAction() {
    if (isFullScreen()) {
        showNormal();
        btnFullScreen->setIcon(icon("ic_full_screen"));
    } else {
        showFullScreen();
        btnFullScreen->setIcon(icon("ic_exit_full_screen"));
    }
}

// --- feed -------------------------------------------------------------------------------------

void HostPreviewWindowController::startPreview(const QString& hostIp, qint64 type) {
    mHostIP = hostIp;
    // Snapshots run for as long as loader_ is held and arrive in onImageCaptured. In stream mode
    // the receiver is asked to start, and its pictures come through the delegate set in
    // windowDidLoad.
    if (!streamMode_) {
        loader_ = feed_->startSnapshots(mHostIP, this);
    } else {
        sendTvMirrorCommand(1);
    }
    QuorviGlobal::setIsHostPreview(type);
}

void HostPreviewWindowController::sendTvMirrorCommand(qint64 command) {
    // Takes 1 for start and 0 for stop; other values do nothing. The watchdog's ticks repeat the
    // start, so a start has to work while an earlier one is still in effect.
    const DevicePtr device = currentDevice();
    // The portrait window has no cross-network branch.
    const bool crossNetwork = !portrait_ && device && device->isCrossNetworkMode;
    if (command == 1) {
        if (crossNetwork) {
            QVDeviceCommand::TVMirrorStartV2();
            qvReverseCastServer_.reset();  // a client of an earlier start stops
            OptionalError error;
            qvReverseCastServer_ = feed_->startReverseCast(mHostIP, error);
            // A failed start is only logged and the window stays open. The first-frame watchdog
            // then tries again or closes it.
            if (qvReverseCastServer_) {
                QVLogInfo("HostPreview: Reverse cast server started successfully for IP: {}", mHostIP);
            } else {
                QVLogInfo("AppDelegate: Failed to start reverse cast server for IP: {}. Error: {}", mHostIP,
                          error ? error->message : QString());
            }
        } else {
            QVDeviceCommand::TVMirrorStart();
        }
    } else if (command == 0) {
        // The time of the stop is noted before the command goes out.
        DataManage::sharedDataManage().lastSendStopMirTime = ConnectManage::getDateTimeTOMilliSeconds();
        QVDeviceCommand::TVMirrorStop();
        if (crossNetwork) qvReverseCastServer_.reset();
    }
}

void HostPreviewWindowController::setupVideoLayer() {
    // The view is made once and reused; unSetupViedoLayer only empties and hides it.
    if (!videoLayer) {
        videoLayer = PreviewVideoView::create(contentView);
        videoLayer->widget()->setGeometry(contentView->rect());
    }
    videoLayer->widget()->show();
    // Put at the bottom so that the annotation view and the tip stay above the picture.
    videoLayer->widget()->lower();
}

void HostPreviewWindowController::unSetupViedoLayer() {
    if (!videoLayer) return;
    videoLayer->clearPicture();
    videoLayer->widget()->hide();
}

void HostPreviewWindowController::h264Decoder(const DecodedPicture& picture) {
    // A picture may still arrive after closing has begun. The validity check also has to come
    // before the division below.
    if (closed_ || !picture.isValid() || !videoLayer) return;
    if (loadingTipTextField->isVisible()) loadingTipTextField->hide();
    const double aspect = double(picture.width) / double(picture.height);
    // Small differences do not move the view: 1366x768 is within 0.01 of 16:9, while 1920x1088
    // (1.765 against 1.778) triggers a new layout. A rotated receiver is caught the same way.
    if (std::abs(aspect - aspect_) > 0.01) {
        aspect_ = aspect;
        layoutContent();
    }
    videoLayer->setPicture(picture.toImage());
}

void HostPreviewWindowController::detectFirstFrameResult(qint64 result) {
    const DevicePtr device = currentDevice();
    const bool safeMode = device && device->dravekSafetyVer;
    QVLogInfo("{}detectFirstFrameResult status : {},safe mode = {}", portrait_ ? "vertical " : "", result,
              int(safeMode));
    // 0 unlocks the controls and -1 closes the window. On 1 and 2 the start command is sent again,
    // except to a receiver with dravekSafetyVer, for which the window just goes on waiting.
    if (result == 0) {
        isAllowControl = true;
        refreshGatedButtons();
    } else if (result == -1) {
        close();
    } else if (result == 1 || result == 2) {
        if (device && !safeMode) sendTvMirrorCommand(1);
    }
}

void HostPreviewWindowController::exitPreview() {
    // The close is queued so that it does not run inside the delegate call. The window may be
    // deleted before the block runs, so the block checks both that the flag still exists and that
    // it is true.
    std::weak_ptr<bool> alive = alive_;
    dispatchMain([this, alive] {
        const auto a = alive.lock();
        if (!a || !*a) return;
        close();
        creatWarnWindow(localized("IfpExitAbnormalTips"), localized("ConfirmButton"), QStringLiteral("IfpForbid_forbid"),
                        Showing::Unasked);
    });
}

void HostPreviewWindowController::onImageCaptured(const QByteArray& jpeg) {
    const QImage image = QImage::fromData(jpeg);
    // An unreadable JPEG leaves the last picture in place. Unlike h264Decoder, this path does not
    // adjust aspect_.
    if (image.isNull() || closed_) return;
    if (!videoLayer) setupVideoLayer();
    videoLayer->setPicture(image);
}

// --- toolbar -----------------------------------------------------------------------------------

bool HostPreviewWindowController::passModeratorGate(const char* forbidIdentifier) {
    // Without moderator support everything is allowed. Otherwise the receiver's mode decides: 1
    // and 3 allow, 2 refuses with a warning, 0 closes the window, and other values refuse
    // silently. A missing receiver counts as 0. Callers must do nothing more on false, since the
    // window may be closing.
    if (!QuorviGlobal::getIsSupportMasterCon()) return true;
    const DevicePtr device = currentDevice();
    const qint32 mode = device ? device->mirrorModel : 0;
    switch (mode) {
    case 0:
        close();
        return false;
    case 1:
    case 3:
        return true;
    case 2:
        creatWarnWindow(localized("Master_Forbid"), localized("ConfirmButton"), QLatin1String(forbidIdentifier),
                        Showing::KeyWhileActive);
        return false;
    default:
        return false;
    }
}

void HostPreviewWindowController::sendTVBackMsg() {
    // Checked before the moderator gate, which can close the window or show a warning as a side
    // effect.
    if (!isAllowControl) return;
    if (passModeratorGate("TVBack_forbid")) sendKeyEventMsg(KEYCODE_BACK);
}

void HostPreviewWindowController::sendTVHomeMsg() {
    if (!isAllowControl) return;
    if (passModeratorGate("TVHome_forbid")) sendKeyEventMsg(KEYCODE_HOME);
}

void HostPreviewWindowController::sendTVPenMsg() {
    if (!isAllowControl) return;
    // Switching annotation off is never refused.
    if (isAnnotation && QuorviGlobal::getIsSupportMasterCon()) {
        cursorControl();
        return;
    }
    if (!passModeratorGate("TVPen_forbid")) return;
    // Annotation can be on here only without moderator support; the branch above has dealt with
    // the other case.
    if (isAnnotation) cursorControl();
    else drawOperator();
}

void HostPreviewWindowController::sendTVDeleteMsg() {
    if (!isAllowControl) return;
    if (passModeratorGate("TVDelete_forbid")) clearAllAnnotation();
}

void HostPreviewWindowController::btnTVAudioClickAction() {
    // The icon shows the new state, and the flag is the process-wide one that windowDidLoad and
    // windowWillClose set to false.
    const bool play = !QuorviGlobal::getIsPlayHostPreviewAudio();
    btnTVAudio->setIcon(icon(play ? "icon_audio_play" : "icon_audio_mute"));
    QuorviGlobal::setIsPlayHostPreviewAudio(play);
}

void HostPreviewWindowController::creatWarnWindow(const QString& text, const QString& buttonTittle,
                                                  const QString& buttonIdentify, Showing how) {
    // There is one shared warning window, so a second warning overwrites the text and button of
    // the first. The button's object name tells which action was refused.
    auto& warn = MasterControlWarnWindowController::sharedInteractionTipWindow();
    masterControlWarnWindowController = &warn;
    warn.setLevel(kFloatingWindowLevel);
    warn.masterConWarn_multiText->setText(text);
    warn.masterConWarn_button->setTitle(buttonTittle);
    warn.masterConWarn_button->setObjectName(buttonIdentify);
    warn.showAs(how, QuorviGlobal::getOnlyWindow());
}

// --- input back-channel ------------------------------------------------------------------------

bool HostPreviewWindowController::inputSpacePoint(QPointF point, qint64& x, qint64& y) const {
    const double w = contentView->width();
    const double h = contentView->height();
    // A view without size would divide by zero, so the caller gets false and sends nothing.
    if (w <= 0 || h <= 0) return false;
    // Measured from the bottom, as the receiver's mapping is written.
    const double fromBottom = h - point.y();
    x = qint64(point.x() * kInputWidth / w);
    // Qt measures y from the top, so the two subtractions cancel out: at height 540, y = 135 gives
    // 405 from the bottom, then 135 again, a quarter of kInputHeight. Fractions are cut off.
    y = qint64((h - fromBottom) * kInputHeight / h);
    return true;
}

void HostPreviewWindowController::sendMsgToHost(const QByteArray& text, qint64) {
    QVGlobalSocket::sharedInstance().writeData(text, -1, 0, true, nullptr);
}

void HostPreviewWindowController::sendKeyEventMsg(qint64 keyCode) { QVDeviceCommand::sendKeyMsg(keyCode); }

void HostPreviewWindowController::sendTouch(int action, QPointF point) {
    // action is 0 for a press, 1 for a release and 2 for a move. The message has the action and
    // the scaled point on separate lines, each ended by CR LF.
    qint64 x = 0;
    qint64 y = 0;
    if (!inputSpacePoint(point, x, y)) return;
    sendMsgToHost("MIRRORTOUCHEVENT\r\n" + QByteArray::number(action) + "\r\n{" + QByteArray::number(x) + ',' +
                      QByteArray::number(y) + "}\r\n",
                  0);
}

void HostPreviewWindowController::stopWhenMouseOut() {
    // Only ends the tracking of moves; the press or release that called this is still handled.
    // Entering the view turns tracking on again.
    if (pointerIsOverWindow && !pointerIsOverWindow()) {
        QVLogInfo("mouse outside");
        contentView->setMouseTracking(false);
    }
}

void HostPreviewWindowController::mouseDown(QPointF point) {
    if (!isAllowControl) return;
    stopWhenMouseOut();
    // Set during annotation too: event() uses it to hold back shortcuts, and mouseMoved to
    // recognise a drag.
    isBeingManipulated = true;
    if (!isAnnotation) sendTouch(0, point);
}

void HostPreviewWindowController::mouseUp(QPointF point) {
    if (!isAllowControl) return;
    stopWhenMouseOut();
    isBeingManipulated = false;
    if (!isAnnotation) sendTouch(1, point);
}

void HostPreviewWindowController::rightMouseUp(QPointF point) {
    if (!isAllowControl) return;
    stopWhenMouseOut();
    isBeingManipulated = false;
    // A right click sends nothing on the press and one long-press message on the release. It is
    // skipped while annotating, as touches are.
    if (isAnnotation) return;
    qint64 x = 0;
    qint64 y = 0;
    if (!inputSpacePoint(point, x, y)) return;
    sendMsgToHost("SWICHEVENT\r\n1\r\n\r\nTOUCHLOGNPRESS\r\n{" + QByteArray::number(x) + ',' + QByteArray::number(y) +
                      "}\r\n",
                  0);
}

void HostPreviewWindowController::mouseMoved(QPointF point) {
    if (!isAllowControl) return;
    // At most one move per 15 ms; a dropped move is not kept.
    if (Clock::current().monotonicMs() - curTime <= kMoveSpacingMs) return;
    // Noted before the checks below, so a move that they reject also starts a new waiting time.
    curTime = Clock::current().monotonicMs();
    // The landscape window forwards drags only; the portrait one also forwards moves with no
    // button held.
    if (!portrait_ && !isBeingManipulated) return;
    const double w = contentView->width();
    const double h = contentView->height();
    // Qt goes on reporting a drag after it leaves the view, and those points are not sent. Points
    // exactly on the edge still count.
    if (point.x() < 0 || point.y() < 0 || point.x() > w || point.y() > h) return;
    if (!isAnnotation) sendTouch(2, point);
}

void HostPreviewWindowController::controlTextDidChange() {
    const QString text = input_touch_textField->text();
    if (text.isEmpty()) return;
    QVLogInfo("normal input = {}", text);
    QuorviGlobal::inputKeyBoard(1, text.size(), text);
    // The field is emptied after each change, so the next one holds only new text. Without the
    // blocker, clear() would call this method again.
    const QSignalBlocker quiet(input_touch_textField);
    input_touch_textField->clear();
}

void HostPreviewWindowController::normal_inputKey(qint16 keyCode) {
    // Translates the three keys that have to be sent as key codes, for example 36 as 66. Other
    // codes are ignored here; typed text goes through controlTextDidChange.
    switch (keyCode) {
    case 36:
        sendKeyEventMsg(66);
        break;
    case 51:
        sendKeyEventMsg(67);
        break;
    case 117:
        sendKeyEventMsg(112);
        break;
    default:
        break;
    }
}

bool HostPreviewWindowController::event(QEvent* event) {
    // Key equivalents while a button is held are swallowed, with a beep for a key press.
    if (event->type() == QEvent::ShortcutOverride && isBeingManipulated) {
        // Qt asks with ShortcutOverride before it runs a shortcut, and accepting the event keeps
        // the shortcut from running.
        event->accept();
        QApplication::beep();
        return true;
    }
    return QWidget::event(event);
}

// --- annotation ---------------------------------------------------------------------------------

void HostPreviewWindowController::mouseDidTouchDown(drawView*, QPointF point, qint32 color, qint32 size) {
    // Colour and size are set before the first point of the stroke. The action numbers are those
    // of sendTouch: 0 down, 2 move, 1 up.
    QuorviGlobal::setAnnotationColor(color, size);
    QuorviGlobal::sendMsgAction(0, float(point.x()), float(point.y()));
}

void HostPreviewWindowController::mouseDidMoved(drawView*, QPointF point) {
    QuorviGlobal::sendMsgAction(2, float(point.x()), float(point.y()));
}

void HostPreviewWindowController::mouseDidTouchUp(drawView*, QPointF point) {
    QuorviGlobal::sendMsgAction(1, float(point.x()), float(point.y()));
}

void HostPreviewWindowController::clearAllAnnotation() { QVDeviceCommand::clearAnnotation(); }

void HostPreviewWindowController::cursorControl() { setAnnotation(false); }

void HostPreviewWindowController::drawOperator() { setAnnotation(true); }

void HostPreviewWindowController::setAnnotation(bool on) {
    if (on) {
        annotationView->show();
        // Raised above the picture and the tip so that the annotation view gets the mouse. From
        // here on isAnnotation keeps presses from being sent as touches as well.
        annotationView->raise();
        isAnnotation = true;
        QuorviGlobal::startOrStopAnnotation(1);
        btnTVPen->setIcon(icon("icon_pen_selected"));
    } else {
        QuorviGlobal::startOrStopAnnotation(0);
        isAnnotation = false;
        btnTVPen->setIcon(icon("icon_pen"));
        annotationView->hide();
    }
}

void HostPreviewWindowController::mirrorModeBecomeOnlyView() {
    // Annotation is switched off before the warning appears, so the receiver and the Pen icon are
    // already back to normal behind it.
    if (isAnnotation) setAnnotation(false);
    creatWarnWindow(localized("Master_Forbid"), localized("ConfirmButton"), QStringLiteral("TVPen_forbid"),
                    Showing::Unasked);
}

// --- closing -------------------------------------------------------------------------------------

void HostPreviewWindowController::closeEvent(QCloseEvent* event) {
    windowWillClose();
    QWidget::closeEvent(event);
}

void HostPreviewWindowController::windowWillClose() {
    // A window can be closed more than once, for instance by the user and then by a queued
    // exitPreview; the teardown must run only once.
    if (closed_) return;
    closed_ = true;
    // Removed before the timer below is set, so the count it reads covers other windows only.
    openWindows().erase(this);
    closeAll();
    // A preview opened again meanwhile is the page's current one: this window's close must
    // not make the page forget it.
    Clock::current().singleShot(kIfpWindowWillCloseDelayMs, this, [] {
        // Counted when the timer fires, not now. If a rotation swap has opened a new window by
        // then, the count is 1 and nothing is posted.
        if (HostPreviewWindowController::openWindowCount() == 0)
            NotificationCenter::defaultCenter().post(QString::fromLatin1(kIfpWindowWillClose));
    });
    QuorviGlobal::setIsPlayHostPreviewAudio(false);
    if (deleteAfterClose) {
        // The decoder's teardown is the last timer; the window goes after it.
        Clock::current().singleShot(kDestroyDecoderDelayMs + 1, this, [this] { deleteLater(); });
    }
}

void HostPreviewWindowController::closeAll() {
    // What this window started, whatever the receiver's record says by now; with no receiver
    // left there is no one to tell.
    if (streamMode_) {
        // The watchdog stops before the stop command is sent; a later tick would otherwise ask the
        // receiver to start again.
        feed_->stopDetectFirstFrame();
        if (currentDevice()) sendTvMirrorCommand(0);
    }
    stopPreview();
    NotificationCenter::defaultCenter().post(QString::fromLatin1(kCloseToolBoxWindowNotification));
    if (isAnnotation) {
        // Only the annotation state is ended. The icon and the overlay, which setAnnotation(false)
        // would also change, go with the window.
        QuorviGlobal::startOrStopAnnotation(0);
        isAnnotation = false;
    }
}

void HostPreviewWindowController::stopPreview() {
    // The snapshot requests end with the window, whatever the receiver's record says by now.
    loader_.reset();
    if (streamMode_) {
        unSetupViedoLayer();
        // Cleared only if this window is still the delegate; a newer preview may have registered
        // itself, and its pictures must keep coming.
        if (feed_->decoderDelegate() == this) feed_->setDecoderDelegate(nullptr);
        // The timer gets its own reference to the feed and so needs no member of the window.
        std::shared_ptr<PreviewFeed> feed = feed_;
        Clock::current().singleShot(kDestroyDecoderDelayMs, this, [feed] {
            // A preview opened since owns the decoder now: its stream is not torn down.
            if (feed->decoderDelegate() != nullptr) return;
            // Destroying comes first, because the session's buffers have to be freed before their
            // memory can be returned.
            feed->destroyDecoder();
            returnFreedMemory();
        });
    }
}

// --- portrait ------------------------------------------------------------------------------------

VerticalHostPreviewWindowController::VerticalHostPreviewWindowController(std::shared_ptr<PreviewFeed> feed,
                                                                         QWidget* parent)
    : HostPreviewWindowController(Portrait{}, std::move(feed), parent) {}

QSize VerticalHostPreviewWindowController::portraitSize(int screenHeight, int menuBarHeight) {
    // Takes the whole part of a sixteenth of the screen height, times 16, less the menu bar. For
    // 1080 and 25: 67.5 becomes 67, 67 * 16 = 1072, the height is 1047 and the width 1047 * 9 / 16
    // = 588.
    const int height = int(qint64(screenHeight * 0.0625) * 16 - menuBarHeight);
    const int width = height * 9 / 16;
    return QSize(width, height);
}
