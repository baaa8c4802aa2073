/*
 * Holds the process-wide values in one State object that is created on first use and reached
 * through static getters and setters. Most accessors just read or write a field, but changes to
 * the casting and paused flags also schedule a redraw of the status item on the main thread. That
 * redraw reads the state when it runs, so it shows the latest value and not the one that triggered
 * it. The three serial queues are swapped and handed out under a mutex, as shared pointers. The
 * mouse-blocking overlay is made on demand and attached to or detached from the main window's
 * content.
 */
#include "core/QuorviGlobal.h"

#include "core/Device.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "platform/StatusItem.h"
#include "platform/Window.h"

#include <QMenu>
#include <QPainter>
#include <atomic>
#include <mutex>

namespace {

// A view that draws nothing and swallows mouse presses, so clicks never reach the views below.
class IgnoreMouseView final : public QWidget {
public:
    explicit IgnoreMouseView(const QRect& frame) {
        setGeometry(frame);
        setAttribute(Qt::WA_NoSystemBackground);
        setAttribute(Qt::WA_TranslucentBackground);
    }

protected:
    void paintEvent(QPaintEvent*) override {}
    // A mouse event arrives accepted, and the base QWidget handler would ignore it and so pass it
    // to the parent. The empty body keeps it here. Double clicks end here too, since QWidget's
    // default double-click handler calls mousePressEvent.
    void mousePressEvent(QMouseEvent*) override {}
    void mouseReleaseEvent(QMouseEvent*) override {}
};

// Atomic fields can be read and written from different threads, and queueMutex guards the three
// queue pointers. The other fields have no synchronization of their own, so a value that starts
// being shared between threads needs an atomic or a lock. A new field also needs a line in
// resetForTesting that restores the same start value.
struct State {
    // QPointer turns null when Qt destroys the widget, so a closed window or view reads as null
    // instead of dangling.
    QPointer<Window> window;
    QPointer<QWidget> searchView;
    // A plain owning pointer: initStatusItem creates the item and resetForTesting deletes it.
    StatusItem* statusItem = nullptr;
    QIcon normalImage;
    QIcon activeImage;
    std::function<void(StatusItem&)> statusItemPresenter;
    QPointer<QWidget> overlay;

    std::atomic<bool> isCasting{false};
    QString defaultAudioId;
    QString language;
    bool isKeepAspectRatio = true;
    bool isFirstSearchDevice = false;
    bool isCastAutoAccept = true;
    bool isConnectByIp = false;
    bool isConnectByPin = false;
    QString connectPin;
    qint64 isHostPreview = 0;
    bool isSupportMasterCon = false;
    bool isAnnotation = false;
    bool isWindowReceiver = false;
    qint64 serverDisconnectCastType = 0;
    bool isRecasting = false;
    qint64 vimtAtvVersion = 0;
    std::atomic<bool> isPauseCast{false};
    QString sharedFilePath;
    std::shared_ptr<H264Decoder> h264Decoder;
    QString macCpuChipBrand;
    std::atomic<bool> isPPTSlideShow{false};
    std::atomic<qint64> castSourceType{0};
    std::atomic<quint32> virtualDisplayId{0};
    bool isCreatedVirtualDisplay = false;
    std::atomic<bool> isPlayHostPreviewAudio{false};
    qint64 byomState = 0;
    bool isCamExInstalled = false;
    qint64 serverType = 0;

    std::mutex queueMutex;
    std::shared_ptr<SerialQueue> pingQueue;
    std::shared_ptr<SerialQueue> realmQueue;
    std::shared_ptr<SerialQueue> captureQueue;
};

State& state() {
    // Because it is never deleted, threads or static destructors still running at exit can use it.
    // Creating it on first call also makes it usable from other files' static initializers,
    // whatever their order.
    static State* s = new State;  // lives for the whole process
    return *s;
}

// The item's look from the state as it is when this runs (main thread).
void refreshStatusItem() {
    State& s = state();
    // Flags may change before initStatusItem has run; there is nothing to draw then, and
    // initStatusItem does its own refresh later.
    if (!s.statusItem) return;
    // A presenter takes over completely: neither the active nor the normal image is set here while
    // one is stored.
    if (s.statusItemPresenter) {
        s.statusItemPresenter(*s.statusItem);
        return;
    }
    s.statusItem->setImage(s.isCasting ? s.activeImage : s.normalImage);
}

}  // namespace

Window* QuorviGlobal::getOnlyWindow() { return state().window; }
void QuorviGlobal::setOnlyWindow(Window* window) {
    if (window) state().window = window;
}
QWidget* QuorviGlobal::getSearchView() { return state().searchView; }
void QuorviGlobal::setSearchView(QWidget* view) { state().searchView = view; }

void QuorviGlobal::initStatusItem(QMenu* menu) {
    State& s = state();
    // A repeated call changes nothing, and its menu is not used.
    if (s.statusItem) return;
    s.normalImage = StatusItem::loadImage(QStringLiteral("icon_PV2_normal"));
    s.activeImage = StatusItem::loadImage(QStringLiteral("icon_PV2_active"));
    s.statusItem = new StatusItem(menu);
    // The images and the item must be in place by now: the refresh returns without an item and
    // otherwise picks one of the two images. A presenter stored earlier is applied here as well.
    refreshStatusItem();
    // Only a window stored before this call is told about the status item, so setOnlyWindow has to
    // come first.
    if (s.window) s.window->setHasStatusItem(StatusItem::isAvailable());
}

StatusItem* QuorviGlobal::statusItem() { return state().statusItem; }

void QuorviGlobal::setStatusItemPresenter(std::function<void(StatusItem&)> present) {
    // The presenter may be set before the item exists; it is kept, and initStatusItem's refresh
    // uses it.
    state().statusItemPresenter = std::move(present);
    refreshStatusItem();
}

void QuorviGlobal::setIgnoreWindowMouseEvent(bool ignore) {
    State& s = state();
    QWidget* content = s.window ? s.window->contentView() : nullptr;
    // The overlay is made on the first call whatever the argument, and then reused. While attached
    // it belongs to the content widget and is destroyed with it; the QPointer then reads null and
    // the next call makes a new one.
    if (!s.overlay) s.overlay = new IgnoreMouseView(content ? content->rect() : QRect());
    if (!content) return;
    if (ignore) {
        // Already in place, so repeated calls do not reparent or restack it.
        if (s.overlay->parentWidget() == content) return;
        // setParent hides the widget and says nothing about its place among siblings, so raise is
        // needed to cover the other views and show to make it take effect.
        s.overlay->setParent(content);
        s.overlay->raise();
        s.overlay->show();
    } else if (s.overlay->parentWidget() == content) {
        s.overlay->hide();
        // Without a parent the overlay survives the content widget and can be attached again
        // later.
        s.overlay->setParent(nullptr);
    }
}

QWidget* QuorviGlobal::ignoreMouseView() { return state().overlay; }

bool QuorviGlobal::getIsCasting() { return state().isCasting; }
void QuorviGlobal::setIsCasting(bool casting) {
    // The flag is stored before the refresh is queued; the other order could let the main thread
    // draw the old value.
    state().isCasting = casting;
    dispatchMain(refreshStatusItem);
}

QString QuorviGlobal::getDefaultAudioId() { return state().defaultAudioId; }
void QuorviGlobal::setDefaultAudioId(const QString& deviceId) { state().defaultAudioId = deviceId; }
QString QuorviGlobal::getLanguage() { return state().language; }
void QuorviGlobal::setLanguage(const QString& code) { state().language = code; }
bool QuorviGlobal::getIsKeepAspectRatio() { return state().isKeepAspectRatio; }
void QuorviGlobal::setIsKeepAspectRatio(bool keep) { state().isKeepAspectRatio = keep; }
bool QuorviGlobal::getIsFirstSearchDevice() { return state().isFirstSearchDevice; }
void QuorviGlobal::setIsFirstSearchDevice(bool first) { state().isFirstSearchDevice = first; }
bool QuorviGlobal::getIsCastAutoAccept() { return state().isCastAutoAccept; }
void QuorviGlobal::setIsCastAutoAccept(bool autoAccept) { state().isCastAutoAccept = autoAccept; }
bool QuorviGlobal::getIsConnectByIp() { return state().isConnectByIp; }
void QuorviGlobal::setIsConnectByIp(bool byIp) { state().isConnectByIp = byIp; }
bool QuorviGlobal::getIsConnectByPin() { return state().isConnectByPin; }
void QuorviGlobal::setIsConnectByPin(bool byPin) { state().isConnectByPin = byPin; }
QString QuorviGlobal::getConnectPin() { return state().connectPin; }
void QuorviGlobal::setConnectPin(const QString& pin) { state().connectPin = pin; }
qint64 QuorviGlobal::getIsHostPreview() { return state().isHostPreview; }
void QuorviGlobal::setIsHostPreview(qint64 type) { state().isHostPreview = type; }
bool QuorviGlobal::getIsSupportMasterCon() { return state().isSupportMasterCon; }
void QuorviGlobal::setIsSupportMasterCon(bool supported) { state().isSupportMasterCon = supported; }
bool QuorviGlobal::getIsAnnotation() { return state().isAnnotation; }
void QuorviGlobal::setIsAnnotationState(bool annotating) { state().isAnnotation = annotating; }
bool QuorviGlobal::getIsWindowReceiver() { return state().isWindowReceiver; }
void QuorviGlobal::setIsWindowReceiver(bool windows) { state().isWindowReceiver = windows; }
qint64 QuorviGlobal::getServerDisconnectCastType() { return state().serverDisconnectCastType; }
void QuorviGlobal::setServerDisconnectCastType(qint64 type) { state().serverDisconnectCastType = type; }
bool QuorviGlobal::getIsRecasting() { return state().isRecasting; }
void QuorviGlobal::setIsRecasting(bool recasting) { state().isRecasting = recasting; }
qint64 QuorviGlobal::getVimtAtvVersion() { return state().vimtAtvVersion; }
void QuorviGlobal::setVimtAtvVersion(qint64 version) { state().vimtAtvVersion = version; }
bool QuorviGlobal::getIsPauseCast() { return state().isPauseCast; }
void QuorviGlobal::setIsPauseCast(bool paused) {
    state().isPauseCast = paused;
    // The built-in images depend on casting alone, so this refresh makes a visible difference only
    // through a presenter that looks at the paused flag.
    dispatchMain(refreshStatusItem);
}
QString QuorviGlobal::getSharedFilePath() { return state().sharedFilePath; }
void QuorviGlobal::setSharedFilePath(const QString& path) { state().sharedFilePath = path; }
// The caller gets its own reference, so the decoder stays alive for it even if setH264Decoder
// replaces it meanwhile.
std::shared_ptr<H264Decoder> QuorviGlobal::getH264Decoder() { return state().h264Decoder; }
void QuorviGlobal::setH264Decoder(std::shared_ptr<H264Decoder> decoder) { state().h264Decoder = std::move(decoder); }
QString QuorviGlobal::getMacCpuChipBrand() { return state().macCpuChipBrand; }
void QuorviGlobal::setMacCpuChipBrand(const QString& brand) { state().macCpuChipBrand = brand; }
bool QuorviGlobal::getIsPPTSlideShow() { return state().isPPTSlideShow; }
void QuorviGlobal::setIsPPTSlideShow(bool running) { state().isPPTSlideShow = running; }
qint64 QuorviGlobal::getCastSourceType() { return state().castSourceType; }
void QuorviGlobal::setCastSourceType(qint64 type) { state().castSourceType = type; }
// Widening from unsigned keeps large ids positive: 0xFFFFFFFF gives 4294967295, not -1.
qint64 QuorviGlobal::getVirtualDisplayID() { return qint64(state().virtualDisplayId.load()); }
void QuorviGlobal::setVirtualDisplayID(quint32 displayId) { state().virtualDisplayId = displayId; }
bool QuorviGlobal::getIsCreatedVirtualDisplay() { return state().isCreatedVirtualDisplay; }
void QuorviGlobal::setIsCreatedVirtualDisplay(bool created) { state().isCreatedVirtualDisplay = created; }
bool QuorviGlobal::getIsPlayHostPreviewAudio() { return state().isPlayHostPreviewAudio; }
void QuorviGlobal::setIsPlayHostPreviewAudio(bool play) { state().isPlayHostPreviewAudio = play; }
qint64 QuorviGlobal::getByomState() { return state().byomState; }
void QuorviGlobal::setByomState(qint64 s) { state().byomState = s; }
bool QuorviGlobal::getIsCamExInstalled() { return state().isCamExInstalled; }
void QuorviGlobal::setIsCamExInstalled(bool installed) { state().isCamExInstalled = installed; }
qint64 QuorviGlobal::getServerType() { return state().serverType; }
void QuorviGlobal::setServerType(qint64 type) { state().serverType = type; }

void QuorviGlobal::createPingQueue() {
    // The queue is built before the lock is taken, so the getters do not wait for its
    // construction.
    auto q = std::make_shared<SerialQueue>("com.QuorviPub.PingQueue");
    std::lock_guard lock(state().queueMutex);
    state().pingQueue = std::move(q);
}
void QuorviGlobal::createRealmQueue() {
    auto q = std::make_shared<SerialQueue>("com.QuorviPub.RealmQueue");
    std::lock_guard lock(state().queueMutex);
    state().realmQueue = std::move(q);
}
void QuorviGlobal::createCaptureQueue() {
    auto q = std::make_shared<SerialQueue>("com.QuorviPub.CaptureQueue");
    std::lock_guard lock(state().queueMutex);
    state().captureQueue = std::move(q);
}
std::shared_ptr<SerialQueue> QuorviGlobal::getPingQueue() {
    std::lock_guard lock(state().queueMutex);
    // The copy is made under the lock, so a caller keeps a usable queue even if a create call
    // replaces it right afterwards.
    return state().pingQueue;
}
std::shared_ptr<SerialQueue> QuorviGlobal::getRealmQueue() {
    std::lock_guard lock(state().queueMutex);
    return state().realmQueue;
}
std::shared_ptr<SerialQueue> QuorviGlobal::getCaptureQueue() {
    std::lock_guard lock(state().queueMutex);
    return state().captureQueue;
}
void QuorviGlobal::endRealmQueue() {
    std::shared_ptr<SerialQueue> queue;
    {
        std::lock_guard lock(state().queueMutex);
        // From here getRealmQueue returns null, and a second call to this method finds nothing to
        // end. The lock is released before the wait below, because a queued block that calls
        // getRealmQueue would otherwise block on the mutex while this thread waits for it.
        queue.swap(state().realmQueue);
    }
    if (!queue) return;
    // The blocks queued run first and let go of the queue as they end, so the thread is ended
    // here rather than by the last of them on the thread itself.
    queue->sync([] {});
    queue.reset();
}

// Only tests the bit; storing the answer is a separate call to setIsSupportMasterCon.
bool QuorviGlobal::isSupportMasterCon(qint64 features) { return (features & FeatureBits::kModeratorChannel) != 0; }

bool QuorviGlobal::judgeVimtAtv(qint64 features) {
    QVLogInfo(" judgeVimtAtvVersion feature:{}", features);
    // The stored vimtAtvVersion is neither read nor changed here.
    return (features & FeatureBits::kVimtAtv) != 0;
}

QStringList QuorviGlobal::lanCodes() {
    return {"zh-Hant", "zh-Hans", "es", "en", "pt-PT", "pt-BR", "bn", "ru", "ja", "vi", "tr", "ar", "ko",
            "ur",      "de",      "id", "fr", "fa",    "it",    "nl", "sv", "el", "da", "bg", "hr", "sr",
            "nb",      "hu",      "ro", "pl", "th",    "ms",    "cs", "kk", "sl", "sk", "uk", "fi"};
}

void QuorviGlobal::resetForTesting() {
    State& s = state();
    // Written directly because setOnlyWindow ignores null.
    s.window = nullptr;
    s.searchView = nullptr;
    delete s.statusItem;
    // initStatusItem builds a new item only when this is null. The two images keep their values,
    // as that call loads them again.
    s.statusItem = nullptr;
    s.statusItemPresenter = nullptr;
    // If the content widget has already destroyed the overlay, the QPointer is null and the delete
    // does nothing.
    delete s.overlay.data();
    s.overlay = nullptr;
    s.isCasting = false;
    s.defaultAudioId.clear();
    s.language = QString();
    s.isKeepAspectRatio = true;
    s.isFirstSearchDevice = false;
    s.isCastAutoAccept = true;
    s.isConnectByIp = s.isConnectByPin = false;
    s.connectPin = QString();
    s.isHostPreview = 0;
    s.isSupportMasterCon = s.isAnnotation = s.isWindowReceiver = s.isRecasting = false;
    s.serverDisconnectCastType = s.vimtAtvVersion = 0;
    s.isPauseCast = false;
    s.sharedFilePath = QString();
    s.h264Decoder.reset();
    s.macCpuChipBrand = QString();
    s.isPPTSlideShow = false;
    s.castSourceType = 0;
    s.virtualDisplayId = 0;
    s.isCreatedVirtualDisplay = s.isCamExInstalled = false;
    s.isPlayHostPreviewAudio = false;
    s.byomState = s.serverType = 0;
    std::lock_guard lock(s.queueMutex);
    s.pingQueue.reset();
    s.realmQueue.reset();
    s.captureQueue.reset();
}

namespace {
// The initializer registers the reset during static initialization, so no other code has to call
// it; the constant itself is not read.
[[maybe_unused]] const bool kQuorviGlobalFreshStart = FreshStart::registerReset(&QuorviGlobal::resetForTesting);
}  // namespace
