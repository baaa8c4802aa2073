#pragma once

#include "core/Device.h"
#include "platform/InputInjector.h"
#include "support/AsyncSocket.h"

#include <QByteArray>
#include <QPointF>
#include <QString>
#include <functional>
#include <memory>
#include <set>
#include <vector>

class Timer;

inline constexpr quint16 kRemoteControlPort = 52020;

inline constexpr const char* kToggleKeyboardViewerNotification = "toggleKeyboardViewer";
inline constexpr const char* kRemoteControllerV2ModeDidChangeNotification = "RemoteControllerV2ModeDidChange";
inline constexpr const char* kAxAskFirstTimeKey = "axAskFirstTime";
// The open-button identifier of the notice that this desktop offers no remote control.
inline constexpr const char* kRemoteControlUnavailableNotice = "getPermission_remoteControlUnavailable";

// Record types of the remote-control stream (RemoteInputRecord::type); the receiver may send
// others, which are ignored.
enum class RemoteInputType : qint32 {
    KeyUp = 1,  // with value 0xFFC4: show or hide the on-screen keyboard
    KeyDown = 2,
    MouseUp = 4,
    MouseDown = 5,
    RelativeMoveX = 6,  // first half of a relative move
    RelativeMoveY = 7,
    AbsoluteMoveX = 8,  // first half of an absolute move; right after a key down, that key's release
    AbsoluteMoveY = 9,
    Scroll = 10,
    Character = 13,
    ScrollHorizontal = 14,  // horizontal part of the next scroll
    TouchBegin = 100,
    TouchMove = 101,
    TouchEnd = 102,
    TouchCancel = 103,
    TwoFingerScroll = 110,
    Tap = 120,
    DoubleTap = 121,
    KeyDownV2 = 130,
    KeyUpV2 = 131,
    V2Handshake = 201,
};

// One 16-byte input record of the remote-control stream: four big-endian 32-bit words.
struct RemoteInputRecord {
    qint32 type = 0;
    qint32 value = 0;
    qint32 tv_sec = 0;
    qint32 tv_nsec = 0;

    static constexpr int kSize = 16;
    // Decodes kSize bytes.
    static RemoteInputRecord decode(const char* bytes);
    QByteArray encode() const;
};

// Shows the permission window (title, text, identifier of its open button).
using PermissionWindowPresenter =
    std::function<void(const QString& title, const QString& text, const QString& openButtonIdentifier)>;

struct RemoteControllerOptions {
    quint16 port = kRemoteControlPort;
    // The desktop's injector when null.
    InputInjector* injector = nullptr;
    // Whether this application is the active one; the GUI application's state when empty.
    std::function<bool()> isApplicationActive;
    // The process-wide presenter when empty.
    PermissionWindowPresenter permissionPresenter;
};

// The receiver's touch screen, keys and pointer driving this desktop for one mirroring session:
// reads input records from the receiver's port 52020 and turns them into desktop input.
class RemoteController final : public AsyncSocketDelegate {
public:
    explicit RemoteController(DevicePtr device, RemoteControllerOptions options = {});
    ~RemoteController() override;
    RemoteController(const RemoteController&) = delete;
    RemoteController& operator=(const RemoteController&) = delete;

    void startController();
    // Ends remote input; whatever the receiver held down is released.
    void stopController();

    // The permission window shown by every controller that has no presenter of its own
    // (start-up installs the permission window; before that a request is only logged).
    static void setPermissionWindowPresenter(PermissionWindowPresenter presenter);
    void creatGetPermissionWindow(const QString& title, const QString& text, const QString& openbuttonIdentify);

    // --- socket events -----------------------------------------------------------------
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override;

    // --- position mapping and event posting ---------------------------------------------
    QPointF getMousePointWithPercentX(qint32 x, qint32 y);
    QPointF getVirtualMousePointWithPercentX(qint32 x, qint32 y);
    void mouseDown(const RemoteInputRecord& record);
    void mouseUp(const RemoteInputRecord& record);
    void mouseMovePercentX(const RemoteInputRecord& x, const RemoteInputRecord& y);
    void mouseMoveX(const RemoteInputRecord& x, const RemoteInputRecord& y);
    void v2MoveCursorTo(QPointF point);
    void scrollWheelW(const RemoteInputRecord& w, const RemoteInputRecord& z);
    void scrollWheelZ(const RemoteInputRecord& z);
    void keyDown(const RemoteInputRecord& record);
    void keyUp(const RemoteInputRecord& record);
    void simulateKeyWithUnichar(const RemoteInputRecord& record);
    void prepareTables();

    // --- touch gestures and writing mode -------------------------------------------------
    qint64 effectiveTouchBackMode() const;
    void resetWritingModeTimer();
    void writingModeTimerFired();
    void endWritingModeDrag();
    void startInertiaIfNeeded();
    void inertiaTimerFired();
    void stopInertia();

    // -v of a receiver value; -(2^31) saturates to 2^31 - 1.
    static qint32 saturatingNegate(qint32 v);

    // Posts the release of every button and key the receiver holds down.
    void releaseHeldInput();

    // --- state, for the owner and tests ---------------------------------------------------
    const RemoteInputRecord& prevevent() const { return prevevent_; }
    bool isFirstTime() const { return isFirstTime_; }
    bool hasAskedPermission() const { return hasAskedPermission_; }
    bool isCastSourceExtendDisplay() const { return isCastSourceExtendDisplay_; }
    int bufferedByteCount() const { return int(mReceiveData_.size()); }
    AsyncSocket* remoteSocket() const { return remoteSocket_.get(); }
    QPointF truePoint() const { return truePoint_; }
    bool mouse1Clicked() const { return mouse1Clicked_; }
    bool mouse2Clicked() const { return mouse2Clicked_; }
    bool mouse3Clicked() const { return mouse3Clicked_; }
    bool writingModeDragging() const { return writingModeDragging_; }
    bool writingModeTimerActive() const;
    bool v2TouchPending() const { return v2TouchPending_; }
    bool v2ThreeFingerDragging() const { return v2ThreeFingerDragging_; }
    bool v2TouchActive() const { return v2TouchActive_; }
    bool isScrolling() const { return isScrolling_; }
    bool inertiaActive() const;
    double inertiaVelocityW() const { return inertiaVelocityW_; }
    double inertiaVelocityZ() const { return inertiaVelocityZ_; }
    quint16 charToKey(char16_t unit) const { return charToKey_.empty() ? 0xFFFF : charToKey_[unit]; }
    quint32 charToMod(char16_t unit) const { return charToMod_.empty() ? 0 : charToMod_[unit]; }

private:
    // Gates and dispatches one record; returns whether it was a V2 handshake.
    bool handleRecord(const RemoteInputRecord& record);
    void dispatch(const RemoteInputRecord& record);
    void toggleKeyboardViewer();
    void checkAccessibilityPermission();
    // Says once in a run that this desktop offers no remote control.
    void tellRemoteControlUnavailable();
    QPointF currentPosition();
    // The mapped point of a record position: main-display mapping, or the virtual mapping
    // followed by truePoint.
    QPointF mappedPoint(qint32 x, qint32 y);
    void postMouse(MouseEventType type, QPointF point, int button, qint64 clickState);
    void mouseButton(const RemoteInputRecord& record, bool down);
    void postScroll(qint32 wheel1, qint32 wheel2);
    void dropWritingDragForExplicitButton(bool down);
    void absoluteMove(const RemoteInputRecord& x, const RemoteInputRecord& y);
    void twoFingerScroll(const RemoteInputRecord& record);
    void touchBegin(const RemoteInputRecord& record);
    void touchMove(const RemoteInputRecord& record);
    void touchEnd();
    void beginTouchDrag(QPointF p, const char* what);
    void stopWritingModeTimer();

    InputInjector& injector_;
    std::function<bool()> isApplicationActive_;
    PermissionWindowPresenter permissionPresenter_;
    quint16 port_;

    // channel
    RemoteInputRecord prevevent_;
    bool isFirstTime_ = false;
    bool hasAskedPermission_ = false;
    bool isCastSourceExtendDisplay_ = false;
    DevicePtr mDevice_;
    AsyncSocketPtr remoteSocket_;
    QByteArray mReceiveData_;
    qint64 curTime_ = 0;
    bool hasToggledKeyboardViewer_ = false;

    // injection
    std::shared_ptr<const KeyboardLayout> currentKeyboardLayout_;
    std::vector<quint16> charToKey_;
    std::vector<quint32> charToMod_;
    bool mouse1Clicked_ = false;
    bool mouse2Clicked_ = false;
    bool mouse3Clicked_ = false;
    QPointF truePoint_;
    std::set<quint16> heldKeys_;

    // gestures
    bool writingModeDragging_ = false;
    std::unique_ptr<Timer> writingModeTimer_;
    qint32 writingModeLastX_ = 0;
    qint32 writingModeLastY_ = 0;
    bool v2TouchPending_ = false;
    QPointF v2TouchBeginPoint_;
    bool v2ThreeFingerDragging_ = false;
    bool v2TouchActive_ = false;
    qint64 v2TouchBeginTimeMs_ = 0;
    double inertiaVelocityW_ = 0;
    double inertiaVelocityZ_ = 0;
    std::unique_ptr<Timer> inertiaTimer_;
    bool isScrolling_ = false;
};
