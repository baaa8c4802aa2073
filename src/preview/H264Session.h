#pragma once

#include <QByteArray>
#include <functional>

struct AVCodecContext;
struct AVFrame;
struct AVPacket;

// The libavcodec side shared by the receiver-screen and camera decoders: keeps the last SPS and
// PPS the splitter handed over, makes a decoding session (one thread, low delay, 4-byte unit
// lengths) at the first picture after a new pair, and decodes length-prefixed picture packets
// synchronously. Not thread-safe: its owner serialises the calls.
class H264Session {
public:
    H264Session();
    ~H264Session();
    H264Session(const H264Session&) = delete;
    H264Session& operator=(const H264Session&) = delete;

    // Takes a splitter packet. An SPS or PPS (naluType 7 or 8) is kept and true returned; any other
    // packet is a picture for decode().
    bool keepParameterSet(const QByteArray& packet, int naluType);
    // A new SPS and PPS pair arrived: replaces the session (the old one goes first). Does nothing
    // without a new pair. A failure leaves the pair pending, so the next picture tries again.
    void initializeIfNewPair();
    // A parameter-set payload arrived: pictures are not decoded until its pair made a session.
    void invalidate() { usable_ = false; }
    bool usable() const { return usable_; }
    bool hasSession() const { return context_ != nullptr; }
    int sessionsMade() const { return sessionsMade_; }

    // Pictures larger than this many pixels are refused by the session (0: libavcodec's limit).
    // Applies to sessions made afterwards.
    void setMaxPixels(long long maxPixels) { maxPixels_ = maxPixels; }

    // Decodes one picture packet; each frame that comes out is handed to onFrame, which takes it
    // over (av_frame_free). Failures are logged with the NAL type and the picture is dropped.
    void decode(const QByteArray& packet, int naluType, const std::function<void(AVFrame*)>& onFrame);

    // Ends the session (the parameter sets stay).
    void close();
    // Ends the session and forgets the parameter sets.
    void reset();

private:
    bool open();

    QByteArray spsData_;
    QByteArray ppsData_;
    bool isReceiveSPS_ = false;
    bool isReceivePPS_ = false;
    AVCodecContext* context_ = nullptr;
    bool usable_ = false;
    AVPacket* packet_ = nullptr;
    long long maxPixels_ = 0;
    int sessionsMade_ = 0;
};
