#pragma once

#include "platform/Error.h"

#include <QString>
#include <memory>

class H264DecoderDelegate;
class NSPreviewImageDelegate;

// A running picture source of a preview window (the snapshot poller or the reverse-cast
// client): going away stops it.
class PreviewSource {
public:
    virtual ~PreviewSource() = default;
};

// What a preview window drives of the receiver-screen path: the shared decoder and its
// first-frame watchdog, the snapshot poller and the reverse-cast client.
class PreviewFeed {
public:
    virtual ~PreviewFeed() = default;

    // The shared decoder's delegate (nullptr: nobody listens).
    virtual void setDecoderDelegate(H264DecoderDelegate* delegate) = 0;
    virtual H264DecoderDelegate* decoderDelegate() const = 0;
    virtual void startDetectFirstFrame() = 0;
    virtual void stopDetectFirstFrame() = 0;
    // Ends the shared decoder's decoding state (the next stream starts afresh).
    virtual void destroyDecoder() = 0;

    // A started snapshot poller of the receiver reporting to delegate.
    virtual std::unique_ptr<PreviewSource> startSnapshots(const QString& ip, NSPreviewImageDelegate* delegate) = 0;
    // A reverse-cast client started for the receiver; null with the error when it cannot start.
    virtual std::unique_ptr<PreviewSource> startReverseCast(const QString& ip, OptionalError& error) = 0;

    // The running application's: the process-wide decoder, the snapshot loader, the reverse-cast client.
    static std::shared_ptr<PreviewFeed> shared();
};
