#pragma once

#include "platform/ScreenCapture.h"

#include <QList>
#include <memory>
#include <vector>

// Screen capture for tests: a scripted list of displays, streams that hand exactly the images
// the test delivers (on the stream's queue, as the real one does), and the failures a test
// asks for.
class FakeScreenCapture final : public ScreenCapture, public std::enable_shared_from_this<FakeScreenCapture> {
public:
    struct StreamRecord {
        CaptureDisplay display;
        CaptureStreamConfiguration configuration;
        CaptureStream::FrameHandler onFrame;
        CaptureStream::StoppedHandler onStopped;
        bool running = false;
        bool destroyed = false;
        int starts = 0;
        int stops = 0;
    };

    std::vector<CaptureDisplay> displays(OptionalError* error) override;
    std::unique_ptr<CaptureStream> createStream(const CaptureStreamConfiguration& configuration,
                                                CaptureStream::FrameHandler onFrame,
                                                CaptureStream::StoppedHandler onStopped, OptionalError* error) override;

    // Scripted state.
    std::vector<CaptureDisplay> displayList;
    OptionalError displaysError;
    OptionalError createError;
    OptionalError startError;
    OptionalError stopError;

    // Every stream made, in order.
    QList<std::shared_ptr<StreamRecord>> streams;
    std::shared_ptr<StreamRecord> lastStream() const { return streams.isEmpty() ? nullptr : streams.last(); }
    int runningCount() const;

    // Hands an image to every running stream on the stream's queue (waiting for it), or
    // directly for main-thread streams.
    void deliver(const PixelBuffer& image);
    // Ends the running streams as the system would.
    void stopFromSystem(const Error& error);

    // A display of size w x h, the main one when isMain.
    static CaptureDisplay display(quint32 id, int w, int h, bool isMain = true);
};
