#pragma once

#include "platform/Error.h"
#include "platform/SerialQueue.h"

#include <QList>
#include <QObject>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

inline constexpr const char* kQVVirtualDisplayErrorDomain = "QVVirtualDisplayError";
inline constexpr const char* kQVVirtualDisplayResolutionChanged = "QVVirtualDisplayResolutionChanged";
inline constexpr const char* kQVVirtualDisplayName = "Quorvi Virtual Display";

// Display-reconfiguration flags, as the notices carry them.
enum QVDisplayChangeFlags : quint32 {
    kDisplayBeginConfigurationFlag = 0x1,
    kDisplaySetModeFlag = 0x8,
    kDisplayAddFlag = 0x10,
    kDisplayRemoveFlag = 0x20,
    kDisplayDesktopShapeChangedFlag = 0x1000,
};

struct VirtualDisplayDescriptor {
    QString name;
    int maxPixelsWide = 0;
    int maxPixelsHigh = 0;
    double widthMm = 0;
    double heightMm = 0;
    quint32 vendorID = 0;
    quint32 productID = 0;
    quint32 serialNum = 0;
};

struct VirtualDisplayMode {
    int width = 0;
    int height = 0;
    double refreshRate = 0;
};

// Whether a display can be added now, and if not, why: what the user is told before and after
// asking for the extended display.
struct VirtualDisplayAvailability {
    enum class Reason {
        None,             // a display can be added (or ours is already there)
        ScreenAtMaximum,  // the X screen cannot grow by the display's width
        NoMonitors,       // no X server that can add monitors (RandR 1.5) could be reached
        Wayland,          // the compositor owns the outputs; clients cannot add one
    };
    Reason reason = Reason::None;
    // ScreenAtMaximum: the largest size the screen may have.
    QSize largestScreen;
    bool available() const { return reason == Reason::None; }
};

// What the system offers for a virtual display: make it, give it its modes, remove it, and tell
// of displays added, removed and reconfigured. Notices may come on any thread.
class QVVirtualDisplayBackend {
public:
    // id, change flags, and the vendor and model numbers of the display the notice is about.
    using Listener = std::function<void(quint32 displayId, quint32 flags, quint32 vendor, quint32 model)>;
    virtual ~QVVirtualDisplayBackend() = default;
    // False when the system gives no display.
    virtual bool createDisplay(const VirtualDisplayDescriptor& descriptor) = 0;
    // False when the system refuses the settings.
    virtual bool applySettings(int hiDPI, const QList<VirtualDisplayMode>& modes) = 0;
    // Removes the display made by createDisplay (nothing when there is none).
    virtual void destroyDisplay() = 0;
    // The size of the current mode of a display; empty when unknown.
    virtual QSizeF modeSize(quint32 displayId) = 0;
    // The listener for reconfiguration notices (an empty one unregisters).
    virtual void setListener(Listener listener) = 0;
    // Whether a display of this mode could be added now (any thread; asks the system each time).
    virtual VirtualDisplayAvailability availability(const VirtualDisplayMode& mode) = 0;
    // Gives back what a run that died with its display up left in the system, unless a running
    // instance still holds that display. Nothing where the system keeps nothing of a dead run.
    virtual void removeLeftovers() {}
};

// The virtual extended display: created on request, recognised when the system adds it, removed
// on cleanup, on failure or when the system removes it. State changes run on the queue
// "com.QuorviPub.virtualDisplaySyncQueue"; completions run on the main thread.
class QVVirtualDisplayManager {
public:
    using Completion = std::function<void(bool success, const OptionalError& error)>;

    static constexpr quint32 kVendorID = 0x5156;   // a fixed pair, also used to recognise the display
    static constexpr quint32 kProductID = 0x1001;

    static QVVirtualDisplayManager& sharedManager();
    // Tests give a fake backend. Made on the main thread.
    explicit QVVirtualDisplayManager(std::unique_ptr<QVVirtualDisplayBackend> backend);
    ~QVVirtualDisplayManager();
    QVVirtualDisplayManager(const QVVirtualDisplayManager&) = delete;
    QVVirtualDisplayManager& operator=(const QVVirtualDisplayManager&) = delete;

    void createVirtualDisplayAsync(bool applyAndWait, double timeoutSeconds, Completion completion);
    // Waits for the queue: never call it from the queue.
    void cleanupVirtualDisplay();
    // At start: a display that a crashed run left, and no running instance holds, goes, and the
    // desktop gets back what it had (on the queue; returns at once).
    void removeLeftovers();
    quint32 getVirtualExtendDisplayId() const { return currentDisplayID_.load(); }
    QSizeF currentVirtualDisplaySize();
    bool isCreateSucceed() const { return isCreateSucceed_.load(); }
    // Whether the extended display could be made now, at the size it is made (the first mode).
    VirtualDisplayAvailability availability();

    static VirtualDisplayDescriptor descriptor();
    static QList<VirtualDisplayMode> modes();

    QVVirtualDisplayBackend& backend() { return *backend_; }
    SerialQueue& syncQueue() { return syncQueue_; }

private:
    void internalCleanup();
    void startTimeoutTimer(double seconds);
    void succeed();
    void failWithError(const Error& error);
    void onNotice(quint32 displayId, quint32 flags, quint32 vendor, quint32 model);

    std::unique_ptr<QVVirtualDisplayBackend> backend_;
    std::atomic<quint32> currentDisplayID_{0};
    std::atomic<bool> isCreateSucceed_{false};
    bool hasDisplay_ = false;
    bool watchingResolution_ = false;
    Completion creationHandler_;
    quint64 timerGeneration_ = 0;  // a timeout fires only for the request that started it
    // The current request, on the queue: what was started for it (its notices, its timer) acts
    // only while it lives; the clean-up ends it.
    std::shared_ptr<int> request_;
    std::unique_ptr<QObject> mainContext_;
    SerialQueue syncQueue_{QStringLiteral("com.QuorviPub.virtualDisplaySyncQueue")};
};

// The system's backend: an RandR monitor on the X server, where the server allows one. An empty
// display name means $DISPLAY, or the Wayland backend below in a Wayland session.
std::unique_ptr<QVVirtualDisplayBackend> makeSystemVirtualDisplayBackend(const QString& displayName = {});
// A Wayland session: no protocol lets a client add an output, so creation always fails (logged).
std::unique_ptr<QVVirtualDisplayBackend> makeWaylandVirtualDisplayBackend();
