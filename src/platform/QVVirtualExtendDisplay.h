#pragma once

#include "platform/QVVirtualDisplayManager.h"
#include "platform/SerialQueue.h"

#include <atomic>
#include <memory>

// The older virtual extended display: made synchronously, with no wait for the system, no time
// limit and no error. Its id is known once the system has told of the display; a process-wide
// flag tells whether the system has enabled it for capture.
class QVVirtualExtendDisplay {
public:
    // Another product number than the asynchronous manager's, so the two displays never pass for
    // each other.
    static constexpr quint32 kProductID = QVVirtualDisplayManager::kProductID + 1;

    // Tests give a fake backend; by default the system's. Clears the frame-enable flag.
    explicit QVVirtualExtendDisplay(std::unique_ptr<QVVirtualDisplayBackend> backend = makeSystemVirtualDisplayBackend());
    ~QVVirtualExtendDisplay();
    QVVirtualExtendDisplay(const QVVirtualExtendDisplay&) = delete;
    QVVirtualExtendDisplay& operator=(const QVVirtualExtendDisplay&) = delete;

    // Makes the display unless one exists; gives it its modes when applySettings is set (their
    // refusal is only logged). Returns YES at once.
    bool create(bool applySettings);
    // Removes the display and stops listening to the system.
    void destory();
    // The display's id once the system has added it, else 0.
    quint32 getQVVirtualExtendDisplayId() const { return displayId_.load(); }
    bool isCreateSucceed() const { return isCreateSucceed_; }
    // Whether the system has enabled a display made here since the last init or create.
    static bool isEnableGetFrame();

    static VirtualDisplayDescriptor descriptor();
    static QList<VirtualDisplayMode> modes();

    // The system's notice of a reconfigured display (any thread).
    void QVDisplayReconfigurationCallBack(quint32 displayId, quint32 flags, quint32 vendor, quint32 model);

private:
    std::unique_ptr<QVVirtualDisplayBackend> backend_;
    SerialQueue descQueue_{QStringLiteral("com.QuorviPub.displayDescQueue")};
    std::atomic<quint32> displayId_{0};
    bool isCreateSucceed_ = false;
    bool hasDisplay_ = false;
};
