#pragma once

#include "platform/QVVirtualDisplayManager.h"

#include <mutex>

// A virtual-display backend for tests: creation and settings succeed or fail as told, and the
// test sends the system's notices itself.
class FakeVirtualDisplay final : public QVVirtualDisplayBackend {
public:
    bool createDisplay(const VirtualDisplayDescriptor& descriptor) override;
    bool applySettings(int hiDPI, const QList<VirtualDisplayMode>& modes) override;
    void destroyDisplay() override;
    QSizeF modeSize(quint32 displayId) override;
    void setListener(Listener listener) override;
    // The answer the test set; the mode asked about is kept.
    VirtualDisplayAvailability availability(const VirtualDisplayMode& mode) override;

    // A notice as the system would send it (any thread).
    void notify(quint32 displayId, quint32 flags, quint32 vendor = QVVirtualDisplayManager::kVendorID,
                quint32 model = QVVirtualDisplayManager::kProductID);
    bool hasListener() const;

    std::atomic<bool> createSucceeds{true};
    std::atomic<bool> applySucceeds{true};
    // Sends the display-added notice from inside applySettings, as a quick system does.
    std::atomic<quint32> addOnApplyId{0};
    std::atomic<int> created{0};
    std::atomic<int> destroyed{0};
    std::atomic<int> applied{0};
    std::atomic<bool> exists{false};
    VirtualDisplayDescriptor lastDescriptor;
    QList<VirtualDisplayMode> lastModes;
    int lastHiDPI = 0;
    QSizeF size{1920, 1080};
    VirtualDisplayAvailability availabilityAnswer;
    VirtualDisplayMode lastAskedMode;

private:
    mutable std::mutex mutex_;
    Listener listener_;
};
