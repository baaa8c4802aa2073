#pragma once

#include "support/AsyncUdpSocket.h"

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// A worker thread with a blocking start and stop handshake: start() returns once the worker
// runs, stop() once it has ended.
class cast_thread {
public:
    cast_thread() = default;
    virtual ~cast_thread();
    cast_thread(const cast_thread&) = delete;
    cast_thread& operator=(const cast_thread&) = delete;

    void start();
    void stop();
    bool isRunning() const { return task_runing.load() == 1 && task_quit_req.load() == 0; }

protected:
    // The work, on the worker thread; returns when quitRequested() turns true.
    virtual void run() {}
    bool quitRequested() const { return task_quit_req.load() != 0; }
    // Sleeps up to ms, waking early on a stop request. False when a stop was requested.
    bool sleepUnlessQuit(qint64 ms);

private:
    void doWork();

    std::mutex lock;
    std::mutex stateMutex_;
    std::condition_variable stateChanged_;
    std::thread thread;
    std::atomic<int> task_runing{0};
    std::atomic<int> task_quit_req{0};
};

// The snapshot loader's picture delegate. Main thread.
class NSPreviewImageDelegate {
public:
    virtual ~NSPreviewImageDelegate() = default;
    // One complete, well-formed JPEG.
    virtual void onImageCaptured(const QByteArray& jpeg) { Q_UNUSED(jpeg) }
};

// Polls a receiver that cannot stream its screen for JPEG snapshots ("getScreenCap" over UDP
// 48689, every 200 ms) and reassembles the fragments of each reply. Made, started, stopped and
// fed on the main thread; only the pacing runs on the worker.
class ImageLoader final : public cast_thread, private AsyncUdpSocketDelegate {
public:
    static constexpr quint16 kSnapshotPort = 48689;
    static constexpr qint64 kRequestIntervalMs = 200;
    static constexpr int kFragmentHeaderSize = 44;
    static constexpr quint32 kSnapshotRequestCommand = 26;
    static constexpr quint32 kFragmentType = 1;
    // A collection never grows past this (no receiver's snapshot comes close).
    static constexpr qsizetype kMaxJpegBytes = 16 * 1024 * 1024;

    enum JpegCheck { JpegValid = 0, JpegTooShort = 1, JpegNoStart = 2, JpegNoEnd = 3 };

    // A new loader for that receiver (main thread).
    static std::unique_ptr<ImageLoader> initwith(const QString& ipAddress, quint16 port = kSnapshotPort);
    ~ImageLoader() override;

    void setPreviewDelegate(NSPreviewImageDelegate* delegate) { _delegate = delegate; }
    NSPreviewImageDelegate* previewDelegate() const { return _delegate; }

    // Sends one request (main thread).
    void getImage();
    // The fragment step for one datagram from the receiver (main thread).
    void unpack(const QByteArray& datagram);
    static int isJPEGValid(const QByteArray& data);
    static quint64 timeGetTime();
    // The 50-byte request.
    static QByteArray snapshotRequest();

    const QString& mIPAddress() const { return _mIPAddress; }
    qint64 mNum() const { return _mNum; }
    bool mCanDecode() const { return _mCanDecode; }
    qint64 mJpgLenght() const { return _mJpgLenght; }
    qint64 mRotation() const { return _mRotation; }
    qsizetype collectedBytes() const { return _m_byteArray ? _m_byteArray->size() : 0; }
    quint64 requestsSent() const { return requestsSent_.load(); }

protected:
    void run() override;

private:
    ImageLoader(const QString& ipAddress, quint16 port);
    void udpSocketDidReceiveData(AsyncUdpSocket* sock, const QByteArray& data, const QHostAddress& from,
                                 quint16 fromPort) override;
    void deliver();
    void startCollection();

    std::unique_ptr<AsyncUdpSocket> _udpSocket;
    QString _mIPAddress;
    QHostAddress peer_;
    quint16 port_;
    std::unique_ptr<QByteArray> _m_byteArray;
    qint64 _mNum = 0;
    bool _mCanDecode = false;
    qint64 _mJpgLenght = 0;
    qint64 _mRotation = 0;
    NSPreviewImageDelegate* _delegate = nullptr;
    std::atomic<quint64> requestsSent_{0};
    std::shared_ptr<ImageLoader*> alive_;
};
