/*
 * Turns the receiver's input stream into desktop mouse, scroll and key events. Bytes from the
 * socket collect in a buffer, are cut into 16-byte records and pass handleRecord, which gates them
 * on the pause and touch-back settings before dispatch picks an action. Two-part records work
 * through prevevent_, the record seen just before, so arrival order matters. Positions are mapped
 * from receiver units to a display, and the injector posts the result. The button flags and
 * heldKeys_ record what is down, so that a stop or a disconnect can release it.
 */
#include "cast/RemoteController.h"

#include "core/CastSource.h"
#include "core/LanguageManager.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Clock.h"
#include "platform/FreshStart.h"
#include "platform/InputInjector.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <QGuiApplication>
#include <QtEndian>
#include <algorithm>
#include <limits>
#include <mutex>
#include <utility>

namespace {

constexpr qint32 kKeyboardViewerValue = 0xFFC4;
// Repeats at or below this gap after the last accepted toggle are dropped: one 350 ms later is
// ignored, one 351 ms later counts.
constexpr qint64 kKeyboardViewerIntervalMs = 350;
constexpr qint64 kConnectTimeoutMs = 6000;

// A function-local static is built on first use, so the mutex is ready even for a caller that runs
// during static initialization.
std::mutex& presenterMutex() {
    static std::mutex m;
    return m;
}

// The returned reference is to shared state: hold presenterMutex() while reading or assigning
// through it.
PermissionWindowPresenter& sharedPresenter() {
    static PermissionWindowPresenter presenter;
    return presenter;
}

// A receiver value in parts of 11000, as single precision and then widened.
double fraction(qint32 v) { return double(float(v) / 11000.0f); }

// The cast gives null when there is no application object or only a non-GUI one, and the answer is
// then false without asking for the application state.
bool defaultIsApplicationActive() {
    auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
    return app && QGuiApplication::applicationState() == Qt::ApplicationActive;
}

}  // namespace

// The minimum has no positive counterpart in 32 bits, and negating it would be signed overflow,
// which is undefined in C++.
qint32 RemoteController::saturatingNegate(qint32 v) { return v == std::numeric_limits<qint32>::min() ? std::numeric_limits<qint32>::max() : -v; }

// Reads 16 bytes without a length check, so the caller must have them ready. Words are read
// unsigned and then cast, which keeps the bit pattern: FF FF FF FE becomes -2.
RemoteInputRecord RemoteInputRecord::decode(const char* bytes) {
    RemoteInputRecord r;
    r.type = qint32(qFromBigEndian<quint32>(bytes));
    r.value = qint32(qFromBigEndian<quint32>(bytes + 4));
    r.tv_sec = qint32(qFromBigEndian<quint32>(bytes + 8));
    r.tv_nsec = qint32(qFromBigEndian<quint32>(bytes + 12));
    return r;
}

// The exact inverse of decode: the same word order and byte order, with negative values kept as
// their bit patterns.
QByteArray RemoteInputRecord::encode() const {
    QByteArray out(kSize, '\0');
    qToBigEndian<quint32>(quint32(type), out.data());
    qToBigEndian<quint32>(quint32(value), out.data() + 4);
    qToBigEndian<quint32>(quint32(tv_sec), out.data() + 8);
    qToBigEndian<quint32>(quint32(tv_nsec), out.data() + 12);
    return out;
}

// The injector is held by reference, so one passed in the options must outlive this controller. An
// empty isApplicationActive falls back to the GUI application's state; an empty presenter stays
// empty and is resolved when a window is requested.
RemoteController::RemoteController(DevicePtr device, RemoteControllerOptions options)
    : injector_(options.injector ? *options.injector : InputInjector::system()),
      isApplicationActive_(options.isApplicationActive ? std::move(options.isApplicationActive)
                                                       : std::function<bool()>(defaultIsApplicationActive)),
      permissionPresenter_(std::move(options.permissionPresenter)),
      port_(options.port),
      mDevice_(std::move(device)),
      remoteSocket_(new AsyncSocket(this)) {
    hasAskedPermission_ = false;
    // Only a stored 1 counts as the first time. checkAccessibilityPermission then lets one
    // occasion pass without a window and stores 0.
    isFirstTime_ = UserDefaults::standard().integerForKey(kAxAskFirstTimeKey) == 1;
    // Read once here, so the choice between main-display and virtual-display mapping holds for the
    // life of this controller.
    isCastSourceExtendDisplay_ = QuorviGlobal::getCastSourceType() == kCastSourceExtendedDisplay;
}

// The delegate is cleared before disconnecting so that the socket cannot call back into an object
// being destroyed. The timers are stopped because their callbacks capture this.
RemoteController::~RemoteController() {
    if (remoteSocket_) {
        remoteSocket_->setDelegate(nullptr);
        remoteSocket_->disconnect();
    }
    if (writingModeTimer_) writingModeTimer_->stop();
    if (inertiaTimer_) inertiaTimer_->stop();
}

void RemoteController::setPermissionWindowPresenter(PermissionWindowPresenter presenter) {
    std::lock_guard<std::mutex> lock(presenterMutex());
    sharedPresenter() = std::move(presenter);
}

// --- channel -----------------------------------------------------------------------------

void RemoteController::startController() {
    // Without a device there is no address to connect to, so the call does nothing.
    if (!remoteSocket_ || !mDevice_) return;
    // Read once per session: the records themselves are too many to look the setting up each time.
    qvlog::setRemoteInputRecordsLogged(UserDefaults::standard().boolForKey(qvlog::kLogRemoteInputRecordsKey));
    if (remoteSocket_->connectToHost(mDevice_->mHostIp, port_, kConnectTimeoutMs)) return;
    remoteSocket_->readData(-1, 0);
}

void RemoteController::stopController() {
    // Nothing the receiver pressed may stay down once it no longer drives the desktop.
    releaseHeldInput();
    stopWritingModeTimer();
    writingModeDragging_ = false;
    v2TouchPending_ = false;
    stopInertia();
    v2ThreeFingerDragging_ = false;
    v2TouchActive_ = false;
    // Posted on each stop, whether or not a V2 handshake was seen, so observers always end up with
    // touch mode off.
    NotificationCenter::defaultCenter().post(kRemoteControllerV2ModeDidChangeNotification, {},
                                             {{QStringLiteral("isV2TouchMode"), false}});
    if (remoteSocket_) {
        remoteSocket_->setDelegate(nullptr);
        remoteSocket_->disconnect();
    }
}

// The stream has no message boundaries, so a chunk may end inside a record. With 40 bytes
// buffered, two records are handled and the last 8 wait for the next chunk.
void RemoteController::socketDidReadData(AsyncSocket*, const QByteArray& data, qint64) {
    mReceiveData_.append(data);
    bool handshake = false;
    qsizetype offset = 0;
    while (mReceiveData_.size() - offset >= RemoteInputRecord::kSize) {
        const RemoteInputRecord record = RemoteInputRecord::decode(mReceiveData_.constData() + offset);
        offset += RemoteInputRecord::kSize;
        if (handleRecord(record)) handshake = true;
    }
    // Consumed bytes are removed once after the loop instead of per record, which saves shifting
    // the buffer each time.
    if (offset) mReceiveData_.remove(0, offset);
    // Each read is answered once, so the next one has to be asked for here or the stream would
    // stall.
    if (remoteSocket_) remoteSocket_->readData(-1, 0);
    // A chunk that carried an accepted handshake does not raise the permission question; any other
    // chunk may.
    if (!handshake) checkAccessibilityPermission();
}

void RemoteController::socketDidDisconnect(AsyncSocket*, const OptionalError&) {
    // The receiver is gone: it can no longer release what it holds.
    releaseHeldInput();
    stopInertia();
}

// While casting is paused or touch-back is "0", nothing is injected and held input is released.
// The return value is true only for a handshake that passed this gate.
bool RemoteController::handleRecord(const RemoteInputRecord& record) {
    if (QuorviGlobal::getIsPauseCast() || settings::getTouchBackValue() == QLatin1String("0")) {
        releaseHeldInput();
        prevevent_ = record;
        // Type 0 matches no record type, so the first record after the gate opens cannot pair with
        // one that was dropped.
        prevevent_.type = 0;
        return false;
    }
    dispatch(record);
    prevevent_ = record;
    return RemoteInputType(record.type) == RemoteInputType::V2Handshake;
}

void RemoteController::dispatch(const RemoteInputRecord& record) {
    using T = RemoteInputType;
    // Taken from the record directly before this one. An X half followed by anything but its Y
    // half is lost, because handleRecord overwrites prevevent_ after each dispatch.
    const T prevType = T(prevevent_.type);
    switch (T(record.type)) {
    case T::KeyUp:
        // Checked before keyUp so that this value is never posted as a key release.
        if (record.value == kKeyboardViewerValue)
            toggleKeyboardViewer();
        else
            keyUp(record);
        break;
    case T::KeyDown:
    case T::KeyDownV2:
        keyDown(record);
        break;
    case T::KeyUpV2:
        keyUp(record);
        break;
    case T::MouseUp:
        // The writing stroke is cleared first, so its timer cannot later post a second release for
        // a button the receiver now controls itself.
        dropWritingDragForExplicitButton(false);
        mouseUp(record);
        break;
    case T::MouseDown:
        dropWritingDragForExplicitButton(true);
        mouseDown(record);
        break;
    case T::RelativeMoveY:
        if (prevType == T::RelativeMoveX) mouseMoveX(prevevent_, record);
        break;
    case T::AbsoluteMoveX:
        // The release uses the value of this record, not that of the key-down before it.
        if (prevType == T::KeyDown) keyUp(record);
        break;
    case T::AbsoluteMoveY:
        if (prevType == T::AbsoluteMoveX) absoluteMove(prevevent_, record);
        break;
    case T::Scroll:
        // Scrolling is suppressed during a slide show and in mode 1, where absolute moves and
        // touches draw strokes.
        if (QuorviGlobal::getIsPPTSlideShow() || effectiveTouchBackMode() == 1) break;
        // The horizontal half is remembered in prevevent_ and posted together with this vertical
        // one; without it the horizontal part is 0.
        if (prevType == T::ScrollHorizontal)
            scrollWheelW(prevevent_, record);
        else
            scrollWheelZ(record);
        break;
    case T::Character:
        simulateKeyWithUnichar(record);
        break;
    case T::TouchBegin:
        touchBegin(record);
        break;
    case T::TouchMove:
        touchMove(record);
        break;
    case T::TouchEnd:
    case T::TouchCancel:
        touchEnd();
        break;
    case T::TwoFingerScroll:
        twoFingerScroll(record);
        break;
    case T::Tap: {
        // Touch records reuse the time fields: value is x, tv_sec is y, and for a tap a tv_nsec of
        // 1 selects the right button.
        const QPointF p = mappedPoint(record.value, record.tv_sec);
        if (record.tv_nsec == 1) {
            postMouse(MouseEventType::RightDown, p, 1, 1);
            postMouse(MouseEventType::RightUp, p, 1, 1);
        } else {
            postMouse(MouseEventType::LeftDown, p, 0, 1);
            postMouse(MouseEventType::LeftUp, p, 0, 1);
        }
        break;
    }
    case T::DoubleTap: {
        const QPointF p = mappedPoint(record.value, record.tv_sec);
        // One press and release with click count 2, which marks the pair as the second click of a
        // double click.
        postMouse(MouseEventType::LeftDown, p, 0, 2);
        postMouse(MouseEventType::LeftUp, p, 0, 2);
        break;
    }
    case T::V2Handshake:
        NotificationCenter::defaultCenter().post(kRemoteControllerV2ModeDidChangeNotification, {},
                                                 {{QStringLiteral("isV2TouchMode"), true}});
        QVLogInputRecord("RemoteController [Protocol] V2 handshake ACK");
        break;
    default:
        break;
    }
}

void RemoteController::toggleKeyboardViewer() {
    QVLogInfoLimited("Receive notification to toggle KeyboardViewer");
    Clock& clock = Clock::current();
    // The flag lets the first toggle through whatever the clock reads; without it, a clock still
    // under 350 ms would swallow it, since curTime_ starts at 0.
    if (hasToggledKeyboardViewer_ && clock.monotonicMs() - curTime_ <= kKeyboardViewerIntervalMs) return;
    curTime_ = clock.monotonicMs();
    hasToggledKeyboardViewer_ = true;
    NotificationCenter::defaultCenter().post(kToggleKeyboardViewerNotification);
}

// The checks run from cheapest exit to the actual request, and the order matters: a desktop that
// offers no remote control gets its own notice and uses up neither the first-time pass nor
// hasAskedPermission_.
void RemoteController::checkAccessibilityPermission() {
    if (QuorviGlobal::getIsPauseCast()) return;
    if (settings::getTouchBackValue() != QLatin1String("1")) return;
    if (injector_.isTrusted()) return;
    if (!injector_.offersRemoteControl()) {
        tellRemoteControlUnavailable();
        return;
    }
    // The first occasion only clears the stored mark; the window can come with the next chunk of
    // input.
    if (isFirstTime_) {
        UserDefaults::standard().setInteger(kAxAskFirstTimeKey, 0);
        isFirstTime_ = false;
        return;
    }
    if (hasAskedPermission_) return;
    // Set before the window is requested, so that input arriving while it is open does not ask
    // again. It lasts for this controller only.
    hasAskedPermission_ = true;
    const QString title = QVFilled(QVLocalized(QStringLiteral("GetPermission_Title_RemoteControl")), BundleInfo::bundleName());
    // On a portal the user turned input down in its dialog: there is no X server to blame.
    const QString text = QVLocalized(injector_.grantedByPortal() ? QStringLiteral("GetPermission_Text_PortalInputRefused")
                                                                 : QStringLiteral("GetPermission_Text"));
    creatGetPermissionWindow(title, text, QStringLiteral("getPermission_remoteControl"));
}

namespace {
// The notice that no remote control is offered was shown in this run.
bool g_toldRemoteControlUnavailable = false;
}  // namespace

void RemoteController::tellRemoteControlUnavailable() {
    // Nothing the user does here changes it, so it is said once in a run and asks nothing.
    if (std::exchange(g_toldRemoteControlUnavailable, true)) return;
    QVLogInfo("remote control: the desktop's portal offers none; the user is told once");
    creatGetPermissionWindow(QVLocalized(QStringLiteral("RemoteControl_Unavailable_Title")),
                             QVLocalized(QStringLiteral("RemoteControl_Unavailable_Text")),
                             QString::fromLatin1(kRemoteControlUnavailableNotice));
}

void RemoteController::creatGetPermissionWindow(const QString& title, const QString& text,
                                                const QString& openbuttonIdentify) {
    // The presenter is copied under the lock and called after it is released, so a presenter that
    // installs another one does not deadlock. This controller's own presenter has priority over
    // the shared one.
    PermissionWindowPresenter presenter = permissionPresenter_;
    if (!presenter) {
        std::lock_guard<std::mutex> lock(presenterMutex());
        presenter = sharedPresenter();
    }
    if (presenter) {
        presenter(title, text, openbuttonIdentify);
        return;
    }
    // No window is wired yet: the request is at least on record.
    QVLogInfo("permission window requested: {} ({})", title, openbuttonIdentify);
}

// --- position mapping --------------------------------------------------------------------

QPointF RemoteController::getMousePointWithPercentX(qint32 x, qint32 y) {
    // The pair (0, 0) means "where the pointer is now", not the top left corner. Otherwise 11000
    // units span the display: on a width of 1920, x = 5500 gives 960.
    if (x == 0 && y == 0) return injector_.pointerLocation();
    const QRectF bounds = injector_.mainDisplayBounds();
    return {bounds.width() * fraction(x), bounds.height() * fraction(y)};
}

QPointF RemoteController::getVirtualMousePointWithPercentX(qint32 x, qint32 y) {
    // (0, 0) returns the pointer location and leaves truePoint_ untouched.
    if (x == 0 && y == 0) return injector_.pointerLocation();
    const QRectF bounds = injector_.displayBounds(quint32(QuorviGlobal::getVirtualDisplayID()));
    // The display's origin is added because it need not start at the desktop's zero: with bounds
    // starting at x = 1920 and 1920 wide, a value of 5500 gives 2880.
    truePoint_ = QPointF(bounds.x() + bounds.width() * fraction(x), bounds.y() + bounds.height() * fraction(y));
    return truePoint_;
}

QPointF RemoteController::currentPosition() {
    // With an extended display the last mapped point is used instead of the system pointer, so
    // button events land where the receiver last pointed.
    return isCastSourceExtendDisplay_ ? truePoint_ : injector_.pointerLocation();
}

// On the extended display the result is read from truePoint_, so (0, 0) yields the previously
// mapped point and not the pointer location.
QPointF RemoteController::mappedPoint(qint32 x, qint32 y) {
    if (!isCastSourceExtendDisplay_) return getMousePointWithPercentX(x, y);
    getVirtualMousePointWithPercentX(x, y);
    return truePoint_;
}

// --- event posting -----------------------------------------------------------------------

void RemoteController::postMouse(MouseEventType type, QPointF point, int button, qint64 clickState) {
    injector_.postMouseEvent(type, point, button, clickState);
}

void RemoteController::postScroll(qint32 wheel1, qint32 wheel2) { injector_.postScrollWheelPixels(wheel1, wheel2); }

void RemoteController::mouseDown(const RemoteInputRecord& record) { mouseButton(record, true); }

void RemoteController::mouseUp(const RemoteInputRecord& record) { mouseButton(record, false); }

// The value packs two numbers: the low byte is the button, the rest the click count. 0x0201 is
// button 1, the right one, with click count 2.
void RemoteController::mouseButton(const RemoteInputRecord& record, bool down) {
    // Button 0 left, 1 right, anything else the other button.
    const int button = std::min(record.value & 0xFF, 2);
    const qint64 clickState = record.value >> 8;
    static constexpr MouseEventType kDown[] = {MouseEventType::LeftDown, MouseEventType::RightDown,
                                               MouseEventType::OtherDown};
    static constexpr MouseEventType kUp[] = {MouseEventType::LeftUp, MouseEventType::RightUp, MouseEventType::OtherUp};
    bool* const held[] = {&mouse1Clicked_, &mouse2Clicked_, &mouse3Clicked_};
    const QPointF p = currentPosition();
    *held[button] = down;
    postMouse(down ? kDown[button] : kUp[button], p, button, clickState);
}

namespace {
// The event of a move: a drag of the first held button, else a plain move.
void postMoveOrDrag(InputInjector& injector, QPointF p, bool left, bool right, bool other) {
    // With several buttons held only one drag is posted: left wins over right, and right over the
    // other button.
    if (left)
        injector.postMouseEvent(MouseEventType::LeftDragged, p, 0, 0);
    else if (right)
        injector.postMouseEvent(MouseEventType::RightDragged, p, 1, 0);
    else if (other)
        injector.postMouseEvent(MouseEventType::OtherDragged, p, 2, 0);
    else
        injector.postMouseEvent(MouseEventType::Moved, p, 0, 0);
}
}  // namespace

void RemoteController::mouseMovePercentX(const RemoteInputRecord& x, const RemoteInputRecord& y) {
    const QPointF p = isCastSourceExtendDisplay_ ? getVirtualMousePointWithPercentX(x.value, y.value)
                                                 : getMousePointWithPercentX(x.value, y.value);
    postMoveOrDrag(injector_, p, mouse1Clicked_, mouse2Clicked_, mouse3Clicked_);
}

void RemoteController::mouseMoveX(const RemoteInputRecord&, const RemoteInputRecord&) {
    // The relative movement of the two records is not applied: the event lands where the
    // pointer is.
    postMoveOrDrag(injector_, currentPosition(), mouse1Clicked_, mouse2Clicked_, mouse3Clicked_);
}

void RemoteController::v2MoveCursorTo(QPointF point) { postMouse(MouseEventType::Moved, point, 0, 0); }

void RemoteController::scrollWheelW(const RemoteInputRecord& w, const RemoteInputRecord& z) {
    if (w.value == 0 && z.value == 0) return;
    // The vertical amount goes first and both signs are flipped: w = 3 and z = -5 are posted as
    // (5, -3).
    postScroll(saturatingNegate(z.value), saturatingNegate(w.value));
}

void RemoteController::scrollWheelZ(const RemoteInputRecord& z) {
    RemoteInputRecord none;
    scrollWheelW(none, z);
}

// Only the low 16 bits are the key code. A repeated key-down is posted again but takes a single
// entry in heldKeys_, so one release clears it.
void RemoteController::keyDown(const RemoteInputRecord& record) {
    const quint16 code = quint16(record.value & 0xFFFF);
    heldKeys_.insert(code);
    injector_.postKeyEvent(code, true, 0);
}

void RemoteController::keyUp(const RemoteInputRecord& record) {
    const quint16 code = quint16(record.value & 0xFFFF);
    heldKeys_.erase(code);
    injector_.postKeyEvent(code, false, 0);
}

void RemoteController::simulateKeyWithUnichar(const RemoteInputRecord& record) {
    const qint32 u = record.value;
    // The tables cover 0 to 0xFFFF, a single UTF-16 unit. Values outside would index past them, so
    // they beep instead.
    if (u < 0 || u >= 0x10000) {
        injector_.beep();
        return;
    }
    prepareTables();
    // The layout is tested first because the tables may still be empty when there is none. 0xFFFF
    // marks a character that no key produces.
    if (!currentKeyboardLayout_ || charToKey_[size_t(u)] == 0xFFFF) return;
    const quint16 key = charToKey_[size_t(u)];
    // The stored mask moves up 8 bits to the event flag position, so 0x0200 becomes 0x20000; bits
    // other than shift and option are cut off.
    const quint64 flags = (quint64(charToMod_[size_t(u)]) << 8) & (kInputFlagShift | kInputFlagOption);
    injector_.postKeyEvent(key, true, flags);
    injector_.postKeyEvent(key, false, flags);
}

// Builds the reverse of the keyboard layout, from character to key and modifiers, by translating
// each key under each modifier set.
void RemoteController::prepareTables() {
    std::shared_ptr<const KeyboardLayout> layout = injector_.currentKeyboardLayout();
    if (!layout) {
        currentKeyboardLayout_.reset();
        return;
    }
    // Compared by pointer: the tables are rebuilt only when the injector hands out a different
    // layout object.
    if (layout == currentKeyboardLayout_) return;
    currentKeyboardLayout_ = layout;
    charToKey_.assign(0x10000, 0xFFFF);
    charToMod_.assign(0x10000, 0);
    // Plain keys come first, then the single modifiers, then both together. The first hit is kept,
    // so a character gets the simplest combination and, within it, the lowest key code.
    for (const quint32 mask : {0x0000u, 0x0200u, 0x0800u, 0x0A00u}) {
        for (quint16 key = 0; key < 128; ++key) {
            const QString text = layout->translate(key, mask / 256);
            // Keys that give nothing or several units cannot stand for one character and are
            // skipped.
            if (text.size() != 1) continue;
            const size_t c = text.at(0).unicode();
            if (charToKey_[c] != 0xFFFF) continue;
            charToKey_[c] = key;
            charToMod_[c] = mask;
        }
    }
    // A layout that yields no line feed still gets key 52 for it, with no modifiers.
    if (charToKey_[10] == 0xFFFF) charToKey_[10] = 52;
}

// Ends strokes and drags as well, so no timer or touch flag outlives the release. With nothing
// held it posts nothing, which makes repeated calls harmless.
void RemoteController::releaseHeldInput() {
    stopWritingModeTimer();
    writingModeDragging_ = false;
    v2ThreeFingerDragging_ = false;
    v2TouchPending_ = false;
    if (!mouse1Clicked_ && !mouse2Clicked_ && !mouse3Clicked_ && heldKeys_.empty()) return;
    const QPointF p = currentPosition();
    if (mouse1Clicked_) {
        // Cleared before posting, so the state already reads as released while the event goes out.
        mouse1Clicked_ = false;
        postMouse(MouseEventType::LeftUp, p, 0, 1);
    }
    if (mouse2Clicked_) {
        mouse2Clicked_ = false;
        postMouse(MouseEventType::RightUp, p, 1, 1);
    }
    if (mouse3Clicked_) {
        mouse3Clicked_ = false;
        postMouse(MouseEventType::OtherUp, p, 2, 1);
    }
    const std::set<quint16> keys = std::move(heldKeys_);
    // A moved-from set has unspecified contents, so it is cleared to be certainly empty.
    heldKeys_.clear();
    for (const quint16 key : keys) injector_.postKeyEvent(key, false, 0);
}

namespace {
// As a new run: no permission window installed, and the notice of no remote control not yet shown.
[[maybe_unused]] const bool kPermissionPresenterFreshStart = FreshStart::registerReset([] {
    // With the empty presenter a permission request is only logged, as before start-up installs
    // one.
    RemoteController::setPermissionWindowPresenter({});
    g_toldRemoteControlUnavailable = false;
});
}  // namespace
