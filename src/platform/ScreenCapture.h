#pragma once

#include "platform/Error.h"
#include "platform/PixelBuffer.h"

#include <QRect>
#include <QString>
#include <QtGlobal>
#include <functional>
#include <memory>
#include <vector>

class SerialQueue;

// Screen capture: the displays that can be captured and streams of images of one of them.
// Backed by X11 (SHM for the pixels, RandR for the displays, XFixes for the cursor, Damage for
// what changed); a fake produces scripted images in tests.

// One display. On X11 a display is a RandR monitor; its id is the monitor's name atom (an
// output id of the monitor names it too, see matchesId). Without RandR monitors the whole
// screen is one display with id 0.
struct CaptureDisplay {
    quint32 displayId = 0;
    std::vector<quint32> outputIds;
    QRect frame;  // pixels, root-window coordinates
    bool isMain = false;
    // The output's name where the backend knows it (the Wayland backend checks a restored
    // consent against it).
    QString name;

    bool matchesId(quint32 id) const;
};

// Error domain and codes of capture streams.
inline constexpr const char* kScreenCaptureErrorDomain = "ScreenCaptureErrorDomain";
enum ScreenCaptureError : int {
    // The captured display went away while the stream ran.
    ScreenCaptureSourceGoneError = -3815,
    ScreenCaptureNoDisplayError = -3801,
    ScreenCaptureConnectionError = -3802,
    ScreenCaptureFailedError = -3803,
    // The user refused to share the screen (the desktop portal's dialog).
    ScreenCapturePermissionDeniedError = -3804,
};

struct CaptureStreamConfiguration {
    const CaptureDisplay* display = nullptr;
    // The size the images are encoded at. The X11 backend hands images at the display's own
    // size: the colour conversion before the encoder scales in the same pass.
    int width = 0;
    int height = 0;
    qint64 fps = 20;
    bool showsCursor = true;
    // Hand an image only when the screen changed since the last one (as a display stream
    // does). Images of such a stream own their bytes and may be kept.
    bool changesOnly = false;
    // Above 0: a tick on which nothing on the display changed hands no image, but a still
    // display is handed again at least every stillRepeatMs, so the stream never goes quiet.
    // Where the backend cannot tell what changed, every tick hands an image.
    qint64 stillRepeatMs = 0;
    // Asked (on the stream's queue) on a tick that would hand nothing: true hands the image
    // anyway, for a key frame owed or an image the consumer could not take.
    std::function<bool()> wantsImage;
    // Where images are handed (and captured): a serial queue, or the main thread when null.
    SerialQueue* queue = nullptr;
};

class CaptureStream {
public:
    // Images; unless changesOnly, an image's bytes are valid only during the call.
    using FrameHandler = std::function<void(const PixelBuffer& image)>;
    // The stream ended without being asked (on the stream's queue).
    using StoppedHandler = std::function<void(const Error& error)>;

    virtual ~CaptureStream() = default;
    virtual OptionalError start() = 0;
    // After stop returns no further image is handed.
    virtual OptionalError stop() = 0;
    virtual bool isRunning() const = 0;
};

class ScreenCapture {
public:
    virtual ~ScreenCapture() = default;

    // The displays, the main one first; nothing with error set when none can be listed.
    virtual std::vector<CaptureDisplay> displays(OptionalError* error) = 0;
    virtual std::unique_ptr<CaptureStream> createStream(const CaptureStreamConfiguration& configuration,
                                                        CaptureStream::FrameHandler onFrame,
                                                        CaptureStream::StoppedHandler onStopped,
                                                        OptionalError* error) = 0;

    // The main display's frame; empty when there is none.
    QRect mainDisplayFrame();
    // The display with that id; null when there is none.
    static const CaptureDisplay* findDisplay(const std::vector<CaptureDisplay>& all, quint32 id);
    // The main display, else the first one; null for an empty list.
    static const CaptureDisplay* mainDisplay(const std::vector<CaptureDisplay>& all);

    // The machine's capture facility (X11 on $DISPLAY); tests put a fake in its place.
    static std::shared_ptr<ScreenCapture> system();
    static void setSystem(std::shared_ptr<ScreenCapture> capture);
};

// What the system offers of the capture facilities the cast chooses among. On Linux the X11
// backend offers per-display capture at a chosen size and rate with the cursor, which is what
// the shareable-content capture of the newest systems offers; there is no content-sharing
// picker.
class CaptureSystemVersion {
public:
    virtual ~CaptureSystemVersion() = default;
    // The shareable-content capture (the 12.3 bar).
    virtual bool hasShareableContentCapture() const = 0;
    // Extended displays can be captured (the 10.14 bar).
    virtual bool hasExtendedDisplayCapture() const = 0;
    // The system's content-sharing picker (the 14 bar).
    virtual bool hasContentSharingPicker() const = 0;

    static CaptureSystemVersion& current();
    // Null puts the machine's own back.
    static void setCurrent(CaptureSystemVersion* version);
};

// The capture source of a cast: 0 display stream, 1 screen input, 2 shareable content.
// The shareable-content kind wherever the system has it, else screen input on an "Apple" CPU,
// else the display stream. A Linux machine reports the shareable-content capture (above), so
// it always gets kind 2, whatever its CPU: that kind is the one whose start is guarded, which
// retries once when the display goes away and which tells the receivers when capture ends.
int captureVideoStreamTypeFor(const CaptureSystemVersion& version, const QString& cpuBrand);
