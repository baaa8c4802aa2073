// The virtual extended display in a Wayland session. The compositor owns the outputs and offers
// clients no way to add one, so the display cannot be made: the manager then fails with its
// creation error and the cast keeps to the real displays.

#include "platform/Log.h"
#include "platform/QVVirtualDisplayManager.h"

namespace {

class WaylandVirtualDisplay final : public QVVirtualDisplayBackend {
public:
    bool createDisplay(const VirtualDisplayDescriptor&) override {
        QVLogWarn("virtual display: a Wayland session cannot add a display; the extended display is unavailable");
        return false;
    }
    bool applySettings(int, const QList<VirtualDisplayMode>&) override { return false; }
    void destroyDisplay() override {}
    QSizeF modeSize(quint32) override { return {}; }
    void setListener(Listener) override {}
    VirtualDisplayAvailability availability(const VirtualDisplayMode&) override {
        return {VirtualDisplayAvailability::Reason::Wayland, {}};
    }
};

}  // namespace

std::unique_ptr<QVVirtualDisplayBackend> makeWaylandVirtualDisplayBackend() { return std::make_unique<WaylandVirtualDisplay>(); }
