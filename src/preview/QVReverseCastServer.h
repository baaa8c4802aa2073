#pragma once

#include "platform/Error.h"
#include "support/AsyncSocket.h"

#include <QByteArray>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

class ReceiverScreenDecoder;
class SerialQueue;
class QVReverseCastHandle;

// Hears the packets that QVReverseCastHandle cuts from the stream, on its processing queue.
// The payload is valid during the call only.
class QVReverseCastHandleDelegate {
public:
    virtual ~QVReverseCastHandleDelegate() = default;
    virtual void reverseCastHandle(QVReverseCastHandle* handle, const QString& ipAddress, const uint8_t* data,
                                   int length, int type) {
        Q_UNUSED(handle) Q_UNUSED(ipAddress) Q_UNUSED(data) Q_UNUSED(length) Q_UNUSED(type)
    }
    virtual void reverseCastHandleAudio(QVReverseCastHandle* handle, const QString& ipAddress, const uint8_t* buffer,
                                        int length, int audioType) {
        Q_UNUSED(handle) Q_UNUSED(ipAddress) Q_UNUSED(buffer) Q_UNUSED(length) Q_UNUSED(audioType)
    }
};

// Cuts the reverse-cast byte stream into packets behind the 128-byte media packet header and
// resynchronises after garbage, on its own serial queue. Buffered bytes are bounded at 2 MiB.
class QVReverseCastHandle {
public:
    static constexpr int kHeaderSize = 128;
    static constexpr qsizetype kMaxBuffered = 2097152;
    static constexpr int kAudioType = 4;

    // delegate: not owned; must outlive the handle (the server owns both).
    QVReverseCastHandle(const QString& ipAddress, QVReverseCastHandleDelegate* delegate);
    ~QVReverseCastHandle();
    QVReverseCastHandle(const QVReverseCastHandle&) = delete;
    QVReverseCastHandle& operator=(const QVReverseCastHandle&) = delete;

    // Any thread: processes the chunk later, on the processing queue.
    void handleMessage(const QByteArray& chunk);
    // Synchronously on the processing queue: empties the buffers.
    void reset();
    // Waits until every chunk handed over so far is processed (tests).
    void drain();
    // Blocks the calling (socket) thread while more than limit bytes wait for the processing
    // queue, so a slow decoder pushes back on the peer instead of queueing without bound.
    void waitWhilePendingAbove(qsizetype limit);
    qsizetype pendingBytes() const;

    const QString& ipAddress() const { return ipAddress_; }
    // Bytes waiting for the rest of their packet (processing queue, or after drain()).
    qsizetype bufferedBytes() const { return qsizetype(dataBuffer_.size()) - qsizetype(consumed_); }

private:
    void process(const QByteArray& chunk);
    void compact();

    QString ipAddress_;
    QVReverseCastHandleDelegate* delegate_;
    // Unconsumed bytes are dataBuffer_[consumed_..]: the front is dropped by moving the offset,
    // and the buffer is compacted only when the consumed part is the larger one.
    QByteArray dataBuffer_;
    qsizetype consumed_ = 0;
    mutable std::mutex pendingMutex_;
    std::condition_variable pendingChanged_;
    qsizetype pendingBytes_ = 0;
    std::shared_ptr<QVReverseCastHandle*> alive_;
    std::unique_ptr<SerialQueue> dataProcessingQueue_;
};

// The TCP client of the receiver's reverse-cast port: connects once (4 s timeout), reads every
// chunk into the handle, never writes and never reconnects.
class QVReverseCastManager final : private AsyncSocketDelegate {
public:
    static constexpr quint16 kReverseCastPort = 51035;
    static constexpr qint64 kConnectTimeoutMs = 4000;
    // Bytes handed to the handle and not yet processed before reading pauses.
    static constexpr qsizetype kMaxPendingBytes = 4 * 1024 * 1024;

    // handle: owned by the caller, outlives the manager.
    QVReverseCastManager(const QString& ipAddress, QVReverseCastHandle* handle, quint16 port = kReverseCastPort);
    ~QVReverseCastManager() override;
    QVReverseCastManager(const QVReverseCastManager&) = delete;
    QVReverseCastManager& operator=(const QVReverseCastManager&) = delete;

    void connect();
    void disconnect();
    // Any thread.
    bool isConnected() const { return connected_.load(); }

private:
    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override;
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override;

    QString ipAddress_;
    quint16 port_;
    QVReverseCastHandle* reverseHandle_;
    std::unique_ptr<SerialQueue> socketQueue_;
    // Lives on the socket queue.
    AsyncSocket* dataSocket_ = nullptr;
    std::atomic<bool> connected_{false};
};

// Pulls the receiver's screen over the reverse-cast connection (cross-network mode) and feeds
// the shared preview decoder. Main thread.
class QVReverseCastServer final : private QVReverseCastHandleDelegate {
public:
    static constexpr const char* kErrorDomain = "com.quorvi.ReverseCastServerErrorDomain";
    static constexpr qint64 kErrorInvalidIp = 1001;
    static constexpr qint64 kErrorHandle = 1003;
    static constexpr qint64 kErrorManager = 1004;

    // decoder: defaults to the process-wide H264Decoder.
    explicit QVReverseCastServer(std::shared_ptr<ReceiverScreenDecoder> decoder = nullptr,
                                 quint16 port = QVReverseCastManager::kReverseCastPort);
    ~QVReverseCastServer() override;
    QVReverseCastServer(const QVReverseCastServer&) = delete;
    QVReverseCastServer& operator=(const QVReverseCastServer&) = delete;

    // True: the connection attempt has begun (not that it succeeded).
    bool startReceiveMirror(const QString& ipAddress, OptionalError* error = nullptr);
    bool stopReceiveMirror();

    bool isStarted() const { return reverseManager_ != nullptr; }
    QVReverseCastManager* manager() const { return reverseManager_.get(); }
    QVReverseCastHandle* handle() const { return reverseHandle_.get(); }

private:
    void reverseCastHandle(QVReverseCastHandle* handle, const QString& ipAddress, const uint8_t* data, int length,
                           int type) override;
    void reverseCastHandleAudio(QVReverseCastHandle* handle, const QString& ipAddress, const uint8_t* buffer,
                                int length, int audioType) override;

    std::shared_ptr<ReceiverScreenDecoder> h264Decoder_;
    quint16 port_;
    std::unique_ptr<QVReverseCastHandle> reverseHandle_;
    std::unique_ptr<QVReverseCastManager> reverseManager_;
};
