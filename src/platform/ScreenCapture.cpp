/*
 * Looks up displays in a list and holds the process-wide capture facility and system version.
 * system makes the capture on first use, portal or X11 by the desktop backend, and keeps it until
 * setSystem replaces it. Setting null for either brings back the machine's own.
 */
#include "platform/ScreenCapture.h"

#include "platform/DesktopBackend.h"
#include "platform/FreshStart.h"

#include <algorithm>
#include <mutex>

bool CaptureDisplay::matchesId(quint32 id) const {
    return id == displayId || std::find(outputIds.begin(), outputIds.end(), id) != outputIds.end();
}

QRect ScreenCapture::mainDisplayFrame() {
    OptionalError error;
    // The error stays here: a caller sees a failed listing only as an empty rectangle.
    const std::vector<CaptureDisplay> all = displays(&error);
    for (const CaptureDisplay& d : all)
        if (d.isMain) return d.frame;
    return all.empty() ? QRect() : all.front().frame;
}

// The result points into the caller's list, so it is valid only while that vector lives and is not
// changed.
const CaptureDisplay* ScreenCapture::findDisplay(const std::vector<CaptureDisplay>& all, quint32 id) {
    for (const CaptureDisplay& d : all)
        if (d.matchesId(id)) return &d;
    return nullptr;
}

const CaptureDisplay* ScreenCapture::mainDisplay(const std::vector<CaptureDisplay>& all) {
    for (const CaptureDisplay& d : all)
        if (d.isMain) return &d;
    return all.empty() ? nullptr : &all.front();
}

namespace {
std::mutex g_systemMutex;
std::shared_ptr<ScreenCapture> g_system;
// Not owned: an installed version must outlive its use here.
CaptureSystemVersion* g_version = nullptr;
}  // namespace

std::shared_ptr<ScreenCapture> makeX11ScreenCapture();  // linux/X11ScreenCapture.cpp
std::shared_ptr<ScreenCapture> makeSystemPortalScreenCapture();  // linux/PortalScreenCapture.cpp
CaptureSystemVersion& linuxCaptureSystemVersion();       // linux/X11ScreenCapture.cpp

std::shared_ptr<ScreenCapture> ScreenCapture::system() {
    // Held while the capture is made, so two first callers get the same object.
    std::lock_guard lock(g_systemMutex);
    if (!g_system) {
        g_system = desktopBackend().kind == DesktopBackendKind::Portal ? makeSystemPortalScreenCapture() : makeX11ScreenCapture();
    }
    return g_system;
}

void ScreenCapture::setSystem(std::shared_ptr<ScreenCapture> capture) {
    std::lock_guard lock(g_systemMutex);
    g_system = std::move(capture);
}

CaptureSystemVersion& CaptureSystemVersion::current() { return g_version ? *g_version : linuxCaptureSystemVersion(); }

void CaptureSystemVersion::setCurrent(CaptureSystemVersion* version) { g_version = version; }

int captureVideoStreamTypeFor(const CaptureSystemVersion& version, const QString& cpuBrand) {
    if (version.hasShareableContentCapture()) return 2;
    return cpuBrand == QLatin1String("Apple") ? 1 : 0;
}

namespace {
// Capture and system version a test installed: the system's again.
[[maybe_unused]] const bool kScreenCaptureFreshStart = FreshStart::registerReset([] {
    CaptureSystemVersion::setCurrent(nullptr);
    ScreenCapture::setSystem(nullptr);
});
}  // namespace
