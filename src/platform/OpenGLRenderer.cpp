/*
 * Decides once per process whether OpenGL would draw on a GPU, on the CPU or not at all. Gathering
 * the facts touches the environment, the device nodes and the X server, while the judgement is a
 * pure function of those facts. The public entry point joins the two under a mutex and caches the
 * result, so later changes to the environment or devices have no effect on it.
 */
#include "platform/OpenGLRenderer.h"

#include "platform/Log.h"

#include <QDir>
#include <QGuiApplication>
#include <cstring>
#include <mutex>
#include <optional>
#include <unistd.h>
#include <xcb/xcb.h>

// The order of the tests is the rule: forced software beats any GPU, and an openable NVIDIA device
// skips both the DRM and the X11 test. With an openable DRM node, no NVIDIA device and no direct
// rendering, xcb gives Software but wayland gives Hardware.
OpenGLRenderer judgeOpenGLRenderer(const OpenGLFacts& facts) {
    const bool windowSystem = facts.platformName == QLatin1String("xcb") || facts.platformName.startsWith(QLatin1String("wayland")) ||
                              facts.platformName == QLatin1String("eglfs");
    if (!windowSystem) return OpenGLRenderer::None;
    if (facts.softwareForced) return OpenGLRenderer::Software;
    if (facts.nvidiaDeviceOpenable) return OpenGLRenderer::Hardware;
    if (!facts.gpuDeviceOpenable) return OpenGLRenderer::Software;
    if (facts.platformName == QLatin1String("xcb") && !facts.x11DirectRendering) return OpenGLRenderer::Software;
    return OpenGLRenderer::Hardware;
}

namespace {

bool openable(const QString& path) { return ::access(path.toLocal8Bit().constData(), R_OK | W_OK) == 0; }

bool anyDriDeviceOpenable() {
    const QDir dri(QStringLiteral("/dev/dri"));
    // Device nodes are not regular files, so QDir lists them only with the System filter.
    for (const QString& node : dri.entryList({QStringLiteral("renderD*"), QStringLiteral("card*")}, QDir::System)) {
        if (openable(dri.filePath(node))) return true;
    }
    return false;
}

// A connection of its own: the question is asked once and needs no GL library.
bool xServerTakesDirectRendering() {
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    bool direct = false;
    // xcb_connect returns an object even when it fails, hence the separate error test and the
    // disconnect on both paths.
    if (!xcb_connection_has_error(c)) {
        for (const char* name : {"DRI3", "DRI2"}) {
            xcb_query_extension_reply_t* reply =
                xcb_query_extension_reply(c, xcb_query_extension(c, uint16_t(strlen(name)), name), nullptr);
            // A failed query gives a null reply, which counts as absent and which free accepts.
            direct = direct || (reply && reply->present);
            free(reply);
        }
    }
    xcb_disconnect(c);
    return direct;
}

std::mutex g_mutex;
std::optional<OpenGLRenderer> g_renderer;

}  // namespace

OpenGLFacts gatherOpenGLFacts() {
    OpenGLFacts facts;
    facts.platformName = QGuiApplication::platformName();
    const QByteArray forced = qgetenv("LIBGL_ALWAYS_SOFTWARE");
    // "1" or "yes" forces software; unset, empty, "0" and "False" do not.
    facts.softwareForced = !forced.isEmpty() && forced != "0" && forced.toLower() != "false";
    facts.gpuDeviceOpenable = anyDriDeviceOpenable();
    facts.nvidiaDeviceOpenable = openable(QStringLiteral("/dev/nvidiactl"));
    // Without an openable DRM node the judgement never reads this flag, so the server is not
    // asked.
    if (facts.platformName == QLatin1String("xcb") && facts.gpuDeviceOpenable) facts.x11DirectRendering = xServerTakesDirectRendering();
    return facts;
}

OpenGLRenderer openGLRenderer() {
    std::lock_guard lock(g_mutex);
    if (!g_renderer) {
        const OpenGLFacts facts = gatherOpenGLFacts();
        g_renderer = judgeOpenGLRenderer(facts);
        // Indexed by the enum's value, so the names must keep the order of OpenGLRenderer.
        static constexpr const char* kNames[] = {"none", "software", "hardware"};
        QVLogInfo("OpenGL renderer: {} (platform {}, GPU device {}, X direct rendering {})", kNames[int(*g_renderer)],
                  facts.platformName, facts.gpuDeviceOpenable || facts.nvidiaDeviceOpenable, facts.x11DirectRendering);
    }
    return *g_renderer;
}
