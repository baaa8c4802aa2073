#pragma once

#include "platform/ScreenCapture.h"
#include "platform/ScreenRecordingPermission.h"
#include "platform/linux/PortalSession.h"

#include <QDBusConnection>
#include <QPoint>
#include <QSize>
#include <QString>
#include <functional>
#include <memory>

// Screen capture in a Wayland session: the desktop portal's ScreenCast (with RemoteDesktop on the
// same session where the portal has it) picks the monitor, PipeWire carries its frames.

// The user's consent as the portal hands it back: a restore token, kept in the settings with the
// monitor it was given for, so later casts start without the dialog.
struct PortalGrant {
    QString restoreToken;
    QString displayName;
    QRect frame;

    static PortalGrant load();
    void save() const;
    static void forget();
};

// The frames of one PipeWire stream, as BGRA.
class PortalFrameSource {
public:
    // A new frame (any thread); the bytes are valid during the call.
    using FrameSink = std::function<void(const uint8_t* bgra, int width, int height, int bytesPerRow)>;
    using FailureSink = std::function<void(const Error& error)>;
    virtual ~PortalFrameSource() = default;
    virtual OptionalError start(FrameSink onFrame, FailureSink onFailure) = 0;
    // No sink is called once stop returns.
    virtual void stop() = 0;
};
// Makes the source for the PipeWire connection fd (which it then owns) and node, with the
// stream's size and the largest rate wanted.
using PortalFrameSourceFactory =
    std::function<std::unique_ptr<PortalFrameSource>(int fd, quint32 nodeId, QSize size, qint64 fps)>;
// PipeWire's own (linux/PipeWireFrameSource.cpp).
PortalFrameSourceFactory pipeWireFrameSourceFactory();

// Opens a portal session for the display: the one the screen-recording prompt started when it
// is for this display (so its dialog covers the first cast), else a new one with the kept grant
// first, asked again (the dialog) when that restore shows another monitor than the one chosen. done gets the started
// session and its stream, or the error (a refusal is ScreenCapturePermissionDeniedError). Main
// thread only.
void openPortalCast(QDBusConnection bus, const CaptureDisplay& display, bool showsCursor, bool withInput,
                    std::function<void(const OptionalError& error, std::shared_ptr<PortalSession> session,
                                       const PortalStream& stream)> done);

// The session a cast runs on, for the input injector; null when no cast runs.
struct ActivePortalCast {
    std::shared_ptr<PortalSession> session;
    PortalStream stream;
    QPoint displayOrigin;  // the cast display's place among the displays (the points' origin)
};
ActivePortalCast activePortalCast();
void setActivePortalCast(const ActivePortalCast& cast);

std::shared_ptr<ScreenCapture> makePortalScreenCapture(QDBusConnection bus, PortalFrameSourceFactory sources);
// The screen-recording gate of a Wayland session: granted once the portal's dialog was accepted
// (in this run, or earlier with its token kept); its prompt is that dialog.
std::unique_ptr<ScreenRecordingPermission> makePortalScreenRecordingPermission(QDBusConnection bus,
                                                                                std::shared_ptr<ScreenCapture> capture);
