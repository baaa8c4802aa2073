#pragma once

#include "byom/CameraPicture.h"
#include "preview/H264DecoderBuffer.h"

#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

class QVCamExModel;
class QVDALMachServer;
class H264Session;
struct AVFrame;
template <typename T>
class LatestFrameMailbox;

// Turns the receiver's camera stream (H.264 payloads of the mirror stream, types 512 and 513)
// into 1280x720 I420 pictures for the virtual camera: splits the payloads into units, decodes
// them with libavcodec (one thread, low delay, synchronously on the calling thread), scales with
// libyuv and hands the newest picture to the feeders on the main thread. On Linux both feeders
// run: the v4l2loopback device (QVCamExModel) and the socket frame server (QVDALMachServer),
// which costs nothing while no client is registered.
//
// Only payloads from the current receiver's address are taken; the picture size a stream
// announces is capped (kMaxPixels); while the main thread is busy only the newest picture waits,
// one main-thread wake-up serves whatever arrived before it ran.
class BYOMCameraDecoder final : private H264DecoderBufferDelegate {
public:
    // Largest picture a stream may announce (width x height): more is not decoded.
    static constexpr int kMaxPixels = 1920 * 1088;
    // Frame-rate fields sent with every picture to the socket server's clients.
    static constexpr uint32_t kFpsNumerator = 20;
    static constexpr uint32_t kFpsDenominator = 20;

    // The feeders of this system: the v4l2loopback model and the socket server at its default path.
    BYOMCameraDecoder();
    // Given feeders (either may be null: that feeder is left out). Tests pass fakes.
    BYOMCameraDecoder(std::shared_ptr<QVCamExModel> camExModel, std::shared_ptr<QVDALMachServer> server);
    ~BYOMCameraDecoder() override;
    BYOMCameraDecoder(const BYOMCameraDecoder&) = delete;
    BYOMCameraDecoder& operator=(const BYOMCameraDecoder&) = delete;

    // Main thread (teardown also from a worker at disconnect): the user switched the receiver's
    // camera on / off. Setup prepares the feeders (the device gets its format at once); after
    // teardown no feeder passes on another picture.
    void setupCamPack();
    void teardownCamPack();

    // The thread that delivers the camera payloads. flag 0: a parameter-set payload, otherwise a
    // frame. data is read during the call only. Payloads whose ipAddr is not the current
    // receiver's address are dropped.
    void decodeFrameData(const uint8_t* data, int dataLen, int firstFrameFlag, const QString& ipAddr);

    // Any thread: the receiver whose camera payloads are taken from now on (its address as the
    // stream receiver reports senders); empty: none, everything is dropped. The camera manager
    // sets it when it starts the camera session with a receiver and clears it when it ends.
    void setCurrentReceiverAddress(const QString& address);
    QString currentReceiverAddress() const;

    QVCamExModel* camExModel() const { return camExModel_.get(); }
    QVDALMachServer* server() const { return server_.get(); }

    // The process-wide frame counter's next value (starts at 1).
    static quint64 peekFrameCounter();

    // For tests and the benchmark.
    // Called on the decoding thread with every scaled picture before it is put in the mailbox
    // (frameCounter still 0).
    void setPictureObserver(std::function<void(const CameraPicture&)> observer);
    // Called on the main thread with every picture handed to the feeders (frameCounter set).
    void setHandOffObserver(std::function<void(const CameraPicture&)> observer);
    bool hasSession() const;
    int sessionsMade() const;
    // Pictures that replaced a waiting one before the main thread took it.
    unsigned long long coalescedCount() const;
    // Payloads dropped because they came from another address.
    int foreignPayloadsDropped() const { return foreignDropped_.load(); }

private:
    void decoderBuffer(H264DecoderBuffer* buffer, const QByteArray& packet, int naluType) override;
    bool isFromCurrentReceiver(const QString& ipAddr) const;
    // Takes the frame over; scales it to the camera's size.
    void scaleAndDispatch(AVFrame* frame);
    void dispatchPicture(const CameraPicture& picture);
    void deliverLatest();

    std::shared_ptr<QVCamExModel> camExModel_;
    std::shared_ptr<QVDALMachServer> server_;

    mutable std::mutex receiverMutex_;
    QString currentReceiver_;
    std::atomic<int> foreignDropped_{0};

    mutable std::mutex decodeMutex_;
    H264DecoderBuffer decoderBuffer_;
    std::unique_ptr<H264Session> session_;
    struct PicturePool;
    std::unique_ptr<PicturePool> pool_;

    std::unique_ptr<LatestFrameMailbox<CameraPicture>> mailbox_;
    std::mutex observerMutex_;
    std::function<void(const CameraPicture&)> pictureObserver_;
    std::function<void(const CameraPicture&)> handOffObserver_;
    // Guards the main-thread blocks against a decoder that went away.
    std::shared_ptr<BYOMCameraDecoder*> alive_;
};
