/*
 * Asks a receiver for JPEG snapshots at a fixed pace and rebuilds each picture from numbered UDP
 * fragments. The worker in run() only keeps the time: it has getImage() run on the main thread,
 * and replies come back through udpSocketDidReceiveData() to unpack(). There the collection
 * buffer, the last fragment number and a decodable flag form a state machine that hands finished
 * pictures to the delegate. start() must come first, since nothing is delivered while the loader
 * is not running.
 */
#include "preview/ImageLoader.h"

#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <QDateTime>
#include <QtEndian>

#include <chrono>
#include <cstring>

namespace {

constexpr qint64 kQuitDelayMs = 50;
constexpr qint64 kLastRequestGraceMs = 100;
constexpr qint64 kSendTag = 9;
// Step 2b delivers only when the collection is not between 1 and this many bytes longer than
// the total announced by the latest fragment.
constexpr qint64 kOverrunWindow = 2500;

quint32 be32(const uint8_t* p) { return qFromBigEndian<quint32>(p); }

}  // namespace

// --- cast_thread -------------------------------------------------------------------------------

cast_thread::~cast_thread() {
    // A subclass stops its worker in its own destructor; this only joins what is left.
    if (thread.joinable()) thread.join();
}

void cast_thread::start() {
    std::lock_guard guard(lock);
    if (task_runing.load()) return;
    if (thread.joinable()) thread.join();
    thread = std::thread([this] { doWork(); });
    std::unique_lock state(stateMutex_);
    stateChanged_.wait(state, [this] { return task_runing.load() == 1; });
}

// Must not be called on the worker, which would wait for its own end. doWork() answers the request
// by setting task_quit_req back to 0, and the wait below looks for exactly that.
void cast_thread::stop() {
    std::lock_guard guard(lock);
    if (task_runing.load()) {
        {
            std::lock_guard state(stateMutex_);
            task_quit_req = 1;
        }
        stateChanged_.notify_all();
        std::unique_lock state(stateMutex_);
        stateChanged_.wait(state, [this] { return task_quit_req.load() == 0; });
    }
    if (thread.joinable()) thread.join();
}

bool cast_thread::sleepUnlessQuit(qint64 ms) {
    std::unique_lock state(stateMutex_);
    return !stateChanged_.wait_for(state, std::chrono::milliseconds(ms), [this] { return task_quit_req.load() != 0; });
}

void cast_thread::doWork() {
    {
        std::lock_guard state(stateMutex_);
        task_runing = 1;
    }
    stateChanged_.notify_all();
    run();
    // Holds task_runing at 1 for a while after run() returns, so that a start() still waking up
    // can see it even when run() ended at once.
    std::this_thread::sleep_for(std::chrono::milliseconds(kQuitDelayMs));
    {
        std::lock_guard state(stateMutex_);
        task_runing = 0;
        task_quit_req = 0;
    }
    stateChanged_.notify_all();
}

// --- ImageLoader -------------------------------------------------------------------------------

std::unique_ptr<ImageLoader> ImageLoader::initwith(const QString& ipAddress, quint16 port) {
    return std::unique_ptr<ImageLoader>(new ImageLoader(ipAddress, port));
}

ImageLoader::ImageLoader(const QString& ipAddress, quint16 port)
    : _udpSocket(std::make_unique<AsyncUdpSocket>(static_cast<AsyncUdpSocketDelegate*>(this))),
      _mIPAddress(ipAddress),
      peer_(ipAddress),
      port_(port),
      alive_(std::make_shared<ImageLoader*>(this)) {}

ImageLoader::~ImageLoader() {
    *alive_ = nullptr;
    // Stopped here and not in the base destructor, because the worker uses this class's run() and
    // members. The null in alive_ turns requests still waiting for the main thread into no-ops.
    stop();
    _udpSocket->setDelegate(nullptr);
    _udpSocket->close();
}

quint64 ImageLoader::timeGetTime() { return quint64(QDateTime::currentMSecsSinceEpoch()); }

QByteArray ImageLoader::snapshotRequest() {
    // Bytes 0 to 3 hold the command, 12 to 15 the word's length (12) and 20 to 31 the word; the
    // rest stay zero. Numbers are big-endian.
    QByteArray request(50, '\0');
    auto* p = reinterpret_cast<uint8_t*>(request.data());
    qToBigEndian<quint32>(kSnapshotRequestCommand, p);
    const QByteArray word = QByteArrayLiteral("getScreenCap");
    qToBigEndian<quint32>(quint32(word.size()), p + 12);
    std::memcpy(p + 20, word.constData(), size_t(word.size()));
    return request;
}

void ImageLoader::run() {
    quint64 last = 0;
    while (!quitRequested()) {
        const quint64 now = timeGetTime();
        // With last at 0 the first request goes out at once. A clock set back makes the unsigned
        // difference wrap to a huge number, which also sends at once instead of stalling.
        if (now - last >= quint64(kRequestIntervalMs)) {
            std::weak_ptr<ImageLoader*> alive = alive_;
            dispatchMain([alive] {
                if (auto self = alive.lock(); self && *self) (*self)->getImage();
            });
            last = now;
        } else {
            sleepUnlessQuit(qint64(last + kRequestIntervalMs + 1 - now));
        }
    }
    // A stop within 100 ms of the last request waits 100 ms more; with the delay in doWork(),
    // stop() can block its caller for about 150 ms.
    if (timeGetTime() - last <= quint64(kLastRequestGraceMs))
        std::this_thread::sleep_for(std::chrono::milliseconds(kLastRequestGraceMs));
}

void ImageLoader::getImage() {
    _udpSocket->enableBroadcast(true);
    _udpSocket->sendData(snapshotRequest(), _mIPAddress, port_, kSendTag);
    // Armed after the send: the first send gives the socket its port.
    _udpSocket->beginReceiving();
    ++requestsSent_;
}

void ImageLoader::udpSocketDidReceiveData(AsyncUdpSocket*, const QByteArray& data, const QHostAddress& from, quint16) {
    if (!isRunning()) return;
    // Only the receiver asked may feed the collection.
    if (!from.isEqual(peer_, QHostAddress::TolerantConversion)) {
        QVLogInfoLimited("snapshot datagram of {} bytes from {} dropped: not the receiver", data.size(),
                         from.toString().toStdString());
        return;
    }
    unpack(data);
}

int ImageLoader::isJPEGValid(const QByteArray& data) {
    if (data.size() < 4) return JpegTooShort;
    const auto* p = reinterpret_cast<const uint8_t*>(data.constData());
    if (p[0] != 0xFF || p[1] != 0xD8) return JpegNoStart;
    if (p[data.size() - 2] != 0xFF || p[data.size() - 1] != 0xD9) return JpegNoEnd;
    return JpegValid;
}

void ImageLoader::startCollection() { _m_byteArray = std::make_unique<QByteArray>(); }

void ImageLoader::deliver() {
    if (_delegate && _m_byteArray) _delegate->onImageCaptured(*_m_byteArray);
}

void ImageLoader::unpack(const QByteArray& datagram) {
    // The header and the announced payload must be there in full.
    if (datagram.size() < kFragmentHeaderSize) return;
    const auto* p = reinterpret_cast<const uint8_t*>(datagram.constData());
    if (be32(p) != kFragmentType) return;
    const qint64 total = be32(p + 16);
    const qint32 index = qint32(be32(p + 20));
    const qint32 last = qint32(be32(p + 24));
    const quint32 payloadLength = be32(p + 36);
    const qint64 rotation = be32(p + 40);
    // The size check above keeps the difference from going negative. A datagram of 1044 bytes may
    // announce up to 1000; bytes beyond the announced length are ignored.
    if (payloadLength > quint32(datagram.size() - kFragmentHeaderSize)) return;
    const QByteArrayView payload(datagram.constData() + kFragmentHeaderSize, qsizetype(payloadLength));

    auto append = [this](QByteArrayView bytes) {
        if (!_m_byteArray) return;
        if (_m_byteArray->size() + bytes.size() > kMaxJpegBytes) {
            // Never grows without bound: the image is spoiled until the next boundary.
            _m_byteArray->clear();
            _mCanDecode = false;
            return;
        }
        _m_byteArray->append(bytes);
    };
    auto wellFormed = [this] { return isJPEGValid(*_m_byteArray) == JpegValid && isRunning(); };

    // The last fragment of an image of three or more. With last = 2, fragment 0 leaves _mNum at 0,
    // fragment 1 sets it to 1 and fragment 2 lands here. Numbers skipped just before the last show
    // up as a size other than total.
    if (_mNum > 0 && _mNum < last && index == last) {
        _mNum = 0;
        append(payload);
        // _mCanDecode starts false, so the first image after construction is not delivered;
        // passing its boundary sets the flag.
        if (_m_byteArray && _mCanDecode && _m_byteArray->size() == total && wellFormed()) deliver();
        _mCanDecode = true;
        startCollection();
    } else if (index == 0 && last == 0) {
        // A whole image in one datagram is complete at once.
        if (_mNum > 0 && _m_byteArray && _mCanDecode) {
            // _mJpgLenght still holds the total from the datagram before, which belongs to the
            // older collection. With 5000 announced, 5001 to 7500 collected bytes are refused;
            // other sizes go on to the marker check.
            const qint64 overrun = _m_byteArray->size() - _mJpgLenght;
            if (!(overrun >= 1 && overrun <= kOverrunWindow) && wellFormed()) deliver();
        }
        _mNum = 0;
        startCollection();
        append(payload);
        if (_mCanDecode && _m_byteArray->size() == total && wellFormed()) deliver();
        _mCanDecode = true;
        startCollection();
    } else if (index == 0 && _mNum == 0) {
        if (!_m_byteArray) startCollection();
        append(payload);
    } else if (index == 0 && _mNum > 0) {
        // An image of two fragments ends here: with last = 1, fragment 1 sets _mNum to 1 through
        // the in-order branch, and the picture is delivered when the next fragment 0 arrives.
        _mNum = 0;
        if (_m_byteArray && _mCanDecode) {
            const qint64 overrun = _m_byteArray->size() - _mJpgLenght;
            if (!(overrun >= 1 && overrun <= kOverrunWindow) && wellFormed()) deliver();
        }
        _mCanDecode = true;
        startCollection();
        append(payload);
    } else if (index > 0 && index == _mNum + 1) {
        _mNum = index;
        append(payload);
    } else {
        // A gap or a repeat. With last = 2 and fragment 1 lost, fragment 2 sets _mNum to 2 and
        // spoils the collection; the next fragment 0 starts a new one and sets _mCanDecode again.
        _mNum = index;
        _mCanDecode = false;
    }
    // Stored after the branches, which need the earlier total. A delegate that reads mRotation()
    // during onImageCaptured() therefore gets the value of the datagram before.
    _mJpgLenght = total;
    _mRotation = rotation;
}
