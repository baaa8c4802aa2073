// The remote-input channel's reading path: 16-byte records framed out of reads of any size,
// gated, and dispatched into the pointer, key, touch-gesture, writing-mode and inertia handlers.
#include "cast/RemoteController.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/Log.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"

#include <QTemporaryDir>
#include <cstddef>
#include <cstdint>

namespace {

struct Rig {
    Rig() {
        qvlog::setLevelFlags(0);
        // The preferences the controller reads live in a folder of the run's own.
        qputenv("XDG_CONFIG_HOME", home.path().toUtf8());
        clock.install();
        auto layout = std::make_shared<FakeInputInjector::Layout>();
        layout->set(0, 0, QStringLiteral("a"));
        layout->set(0, 2, QStringLiteral("A"));
        layout->set(18, 0, QStringLiteral("1"));
        layout->set(18, 8, QStringLiteral("\u00a1"));
        injector.layout = layout;
        injector.displays.insert(42, QRectF(1920, 0, 2560, 1600));
    }
    QTemporaryDir home;
    FakeClock clock;
    FakeInputInjector injector;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static Rig* rig = new Rig;
    // Two leading bytes set the scene: the read size, and which of the states that change the
    // dispatch hold (writing mode, extended display, touch-back allowed, paused, trusted).
    const uint8_t chunkByte = size > 0 ? data[0] : 0;
    const uint8_t scene = size > 1 ? data[1] : 0;
    const size_t start = size < 2 ? size : 2;
    const size_t chunk = size_t(chunkByte % 48) + 1;

    // The preferences are written only when the scene changes them: a write reaches the disk.
    static int lastPreferences = -1;
    if ((scene & 5) != lastPreferences) {
        lastPreferences = scene & 5;
        settings::setTouchBackMode((scene & 1) ? 1 : 0);
        settings::setTouchBackValue((scene & 4) ? QStringLiteral("0") : QStringLiteral("1"));
    }
    QuorviGlobal::setCastSourceType((scene & 2) ? 1 : 0);
    QuorviGlobal::setVirtualDisplayID(42);
    QuorviGlobal::setIsPauseCast((scene & 8) != 0);
    rig->injector.trusted = (scene & 16) == 0;

    RemoteControllerOptions options;
    options.injector = &rig->injector;
    const bool active = (scene & 32) != 0;
    options.isApplicationActive = [active] { return active; };
    options.permissionPresenter = [](const QString&, const QString&, const QString&) {};
    {
        RemoteController controller(std::make_shared<Device>(), options);
        for (size_t off = start; off < size; off += chunk) {
            const size_t n = off + chunk <= size ? chunk : size - off;
            controller.socketDidReadData(nullptr, QByteArray(reinterpret_cast<const char*>(data + off), qsizetype(n)), 0);
            // Time moves by the chunk's first byte, so the writing-mode and inertia timers fire
            // between records at every point.
            rig->clock.advance(data[off] % 64);
        }
        controller.stopController();
        rig->clock.advance(1000);
    }
    rig->injector.clear();
    return 0;
}
