/*
 * Connects to a receiver, cuts the incoming bytes into packets and feeds their payloads to a video
 * decoder. A start builds the handle first and then the manager, which keeps a plain pointer to
 * it; a stop takes them down in the opposite order. Socket callbacks pass each chunk to the
 * handle, whose own serial queue parses it and calls the server back as its delegate. Parsing and
 * decoding therefore run on that queue, and the count of pending bytes, guarded by a mutex, is
 * what links its pace to the reading of the socket.
 */
#include "preview/QVReverseCastServer.h"

#include "cast/MediaPacketHeader.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "preview/BuiltInReceiver.h"
#include "preview/H264Decoder.h"

#include <QtEndian>

namespace {

constexpr int kScreenParameterSets = MediaPacketHeader::kParameterSets;
constexpr int kScreenFrame = MediaPacketHeader::kScreenFrame;
constexpr int kCameraParameterSets = MediaPacketHeader::kCameraParameterSets;
constexpr int kCameraFrame = MediaPacketHeader::kCameraFrame;
constexpr int kAudio = MediaPacketHeader::kReceiverAudio;
// Largest plausible payload: the header and payload must fit the 2 MiB buffer.
constexpr qint64 kPayloadLimit = QVReverseCastHandle::kMaxBuffered - QVReverseCastHandle::kHeaderSize + 1;

// The scrambled screen frame counts as valid although process delivers it to nobody. Its header is
// still believed, so the packet is skipped as a whole instead of being searched byte by byte for
// the next header.
bool isMediaStreamType(int type) {
    switch (type) {
    case MediaPacketHeader::kParameterSets:
    case MediaPacketHeader::kScreenFrame:
    case MediaPacketHeader::kScrambledScreenFrame:
    case MediaPacketHeader::kCameraParameterSets:
    case MediaPacketHeader::kCameraFrame:
    case MediaPacketHeader::kReceiverAudio:
        return true;
    default:
        return false;
    }
}

std::string text(const QString& s) { return s.toStdString(); }

}  // namespace

// --- handle ----------------------------------------------------------------------------------

QVReverseCastHandle::QVReverseCastHandle(const QString& ipAddress, QVReverseCastHandleDelegate* delegate)
    : ipAddress_(ipAddress),
      delegate_(delegate),
      alive_(std::make_shared<QVReverseCastHandle*>(this)),
      dataProcessingQueue_(std::make_unique<SerialQueue>(QStringLiteral("com.quorvi.reverse.cast.handle.dataProcessing"))) {
    QVLogInfo("QVReverseCastHandle: Initializing for IP: {}", text(ipAddress_));
    // Later clearing uses resize(0), so this allocation can be reused. It is no hard cap: process
    // appends a chunk before it checks the limit.
    dataBuffer_.reserve(kMaxBuffered);
}

// A chunk being parsed still reaches the delegate while this waits for its turn on the queue, so
// the delegate must be alive until the destructor returns.
QVReverseCastHandle::~QVReverseCastHandle() {
    QVLogInfo("QVReverseCastHandle: Deallocating for IP:{}", text(ipAddress_));
    // After this block, chunks still queued find no handle.
    dataProcessingQueue_->sync([this] { *alive_ = nullptr; });
    dataProcessingQueue_.reset();
}

// The bytes are counted before the block is queued, so a waitWhilePendingAbove right after this
// call already sees them. An empty chunk is neither counted nor queued.
void QVReverseCastHandle::handleMessage(const QByteArray& chunk) {
    if (chunk.isEmpty()) return;
    {
        std::lock_guard lock(pendingMutex_);
        pendingBytes_ += chunk.size();
    }
    // The block holds no strong reference to the handle. Reading *self needs no lock, because the
    // destructor clears it on this same serial queue.
    std::weak_ptr<QVReverseCastHandle*> weak = alive_;
    dataProcessingQueue_->async([weak, chunk] {
        auto self = weak.lock();
        if (!self || !*self) {
            QVLogInfo("QVReverseCastHandle: Self is nil, returning from block.");
            return;
        }
        QVReverseCastHandle* handle = *self;
        handle->process(chunk);
        // Subtracted only after process returns: a chunk being decoded still counts as pending.
        std::lock_guard lock(handle->pendingMutex_);
        handle->pendingBytes_ -= chunk.size();
        handle->pendingChanged_.notify_all();
    });
}

qsizetype QVReverseCastHandle::pendingBytes() const {
    std::lock_guard lock(pendingMutex_);
    return pendingBytes_;
}

// Returns at once when the count is at or below the limit; with 4194304 as limit, exactly that
// many bytes pass and one more waits. Never call it on the processing queue, where the count goes
// down: it would wait for itself.
void QVReverseCastHandle::waitWhilePendingAbove(qsizetype limit) {
    std::unique_lock lock(pendingMutex_);
    pendingChanged_.wait(lock, [&] { return pendingBytes_ <= limit; });
}

void QVReverseCastHandle::drain() {
    dataProcessingQueue_->sync([] {});
}

// Takes its turn on the queue, so it never empties the buffer in the middle of process. Chunks
// queued behind it are parsed afterwards as the start of a new stream.
void QVReverseCastHandle::reset() {
    dataProcessingQueue_->sync([this] {
        QVLogInfo("QVReverseCastHandle: Resetting data buffer for IP: {}", text(ipAddress_));
        dataBuffer_.resize(0);
        consumed_ = 0;
    });
}

// Unread bytes keep their order but change their address, so process calls this only outside its
// packet loop. With 1000 bytes buffered and 600 consumed, process moves the 400 left; with 300
// consumed it leaves the 700 in place.
void QVReverseCastHandle::compact() {
    if (consumed_ == 0) return;
    if (consumed_ >= dataBuffer_.size()) {
        dataBuffer_.resize(0);
    } else {
        dataBuffer_.remove(0, consumed_);
    }
    consumed_ = 0;
}

void QVReverseCastHandle::process(const QByteArray& chunk) {
    // Moving the unconsumed tail down costs at most what it holds, and happens only when the
    // consumed front is larger: each byte is moved a bounded number of times.
    if (consumed_ > 0 && consumed_ >= dataBuffer_.size() - consumed_) compact();
    dataBuffer_.append(chunk);
    // Everything unread goes, the new chunk included. The next chunk may then begin inside a
    // packet, and the byte-wise search below has to find a header again.
    if (bufferedBytes() > kMaxBuffered) {
        QVLogError("QVReverseCastHandle: Data buffer overflow! Current length: {}, Max: {}. Resetting buffer.",
                   bufferedBytes(), kMaxBuffered);
        dataBuffer_.resize(0);
        consumed_ = 0;
        return;
    }
    // Each pass either moves consumed_ forward or leaves the loop, so it ends for any input.
    while (bufferedBytes() >= kHeaderSize) {
        // Computed anew in each pass because consumed_ has moved. Bytes 0 to 3 hold the payload
        // length and bytes 4 and 5 the type, both little endian.
        const auto* front = reinterpret_cast<const uint8_t*>(dataBuffer_.constData()) + consumed_;
        const qint32 length = qFromLittleEndian<qint32>(front);
        const int type = qFromLittleEndian<quint16>(front + 4);
        // A header also names a media stream type and has its two zero bytes after it: inside
        // garbage, a plausible length alone would make the reader wait for up to 2 MiB of bytes
        // that are not a packet (the byte before a real header always reads as one).
        const bool reservedZero = front[6] == 0 && front[7] == 0;
        // The largest length accepted is 2097024, which together with the 128-byte header fills
        // the 2097152 bytes exactly. Negative lengths must be refused here, before they enter the
        // sums below.
        if (length < 0 || length >= kPayloadLimit || !isMediaStreamType(type) || !reservedZero) {
            QVLogErrorLimited(
                "QVReverseCastHandle: Invalid payload_length {} detected for type {}. Discarding 1 byte to attempt resync.",
                length, type);
            ++consumed_;
            continue;
        }
        // consumed_ stays at the header, which is read again when more data comes. A length of 100
        // needs 228 bytes; with 200 buffered the loop ends here.
        if (bufferedBytes() < kHeaderSize + length) break;
        if (length == 0) {
            QVLogDebug("QVReverseCastHandle: Payload length is 0, removing {} bytes (header only).", kHeaderSize);
            consumed_ += kHeaderSize;
            continue;
        }
        const uint8_t* payload = front + kHeaderSize;
        if (delegate_ && (type == kScreenParameterSets || type == kScreenFrame || type == kCameraParameterSets ||
                          type == kCameraFrame)) {
            // The payload points straight into dataBuffer_, and the next append or compact may
            // move or overwrite it.
            delegate_->reverseCastHandle(this, ipAddress_, payload, length, type);
        } else if (delegate_ && type == kAudio) {
            // Sound is announced with the fixed kAudioType instead of the type found in the
            // packet.
            delegate_->reverseCastHandleAudio(this, ipAddress_, payload, length, kAudioType);
        } else {
            // Scrambled frames end here, and so does every packet with a payload when there is no
            // delegate. Skipping by length keeps the reader in step with the stream.
            QVLogInfoLimited("QVReverseCastHandle: Unhandled stream type: {}, payload_length: {}. Skipping packet.", type,
                             length);
        }
        consumed_ += kHeaderSize + length;
    }
    if (consumed_ >= dataBuffer_.size()) compact();
}

// --- manager ---------------------------------------------------------------------------------

QVReverseCastManager::QVReverseCastManager(const QString& ipAddress, QVReverseCastHandle* handle, quint16 port)
    : ipAddress_(ipAddress),
      port_(port),
      reverseHandle_(handle),
      socketQueue_(std::make_unique<SerialQueue>(QStringLiteral("com.quorvi.reverse.manager.socket"))) {
    QVLogInfo("QVReverseCastManager: Creating new manager for IP: {}", text(ipAddress_));
    socketQueue_->sync([this] { dataSocket_ = new AsyncSocket(this, socketQueue_->context()); });
}

// Each sync waits for a socket callback in progress, which may be blocked in
// waitWhilePendingAbove, so the handle has to be alive until this is done. The socket is deleted
// on its own queue, after its delegate is cleared.
QVReverseCastManager::~QVReverseCastManager() {
    QVLogInfo("QVReverseCastManager: Deallocating for IP: {}", text(ipAddress_));
    disconnect();
    socketQueue_->sync([this] {
        dataSocket_->setDelegate(nullptr);
        delete dataSocket_;
        dataSocket_ = nullptr;
    });
    socketQueue_.reset();
}

// Returns before anything has happened: success shows up in socketDidConnectToHost, and a failure
// to begin is only logged. The block may use this because the destructor passes through the same
// queue before the members go.
void QVReverseCastManager::connect() {
    socketQueue_->async([this] {
        if (dataSocket_->isConnected()) {
            QVLogInfo("QVReverseCastManager: Already connected to {}:{}", text(ipAddress_), port_);
            return;
        }
        QVLogInfo("QVReverseCastManager: Attempting to connect to {}:{}", text(ipAddress_), port_);
        if (const OptionalError error = dataSocket_->connectToHost(ipAddress_, port_, kConnectTimeoutMs))
            QVLogError("QVReverseCastManager: Failed to initiate connection to host {}:{}. Error: {}", text(ipAddress_),
                       port_, text(describe(error)));
    });
}

void QVReverseCastManager::disconnect() {
    socketQueue_->sync([this] {
        if (dataSocket_->isConnected()) {
            dataSocket_->disconnect();
            QVLogInfo("QVReverseCastManager: Disconnected socket for IP: {}", text(ipAddress_));
        } else {
            // Also ends an attempt still under way.
            dataSocket_->disconnect();
            QVLogInfo("QVReverseCastManager: Socket not connected for IP: {}", text(ipAddress_));
        }
    });
}

void QVReverseCastManager::socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) {
    Q_UNUSED(host)
    connected_ = true;
    QVLogInfo("QVReverseCastManager: Successfully connected to host {} on port {}", text(ipAddress_), port);
    // Asks for the first chunk; socketDidReadData asks for each one after it, so a callback that
    // left this out would end the flow.
    sock->readData(-1, 0);
}

void QVReverseCastManager::socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) {
    Q_UNUSED(tag)
    if (!reverseHandle_) {
        QVLogError("QVReverseCastManager: Reverse handle is nil for IP {}, cannot process data.", text(ipAddress_));
    } else {
        reverseHandle_->handleMessage(data);
        // The next read is requested only after this wait, so at most kMaxPendingBytes plus one
        // chunk is ever pending.
        reverseHandle_->waitWhilePendingAbove(kMaxPendingBytes);
    }
    sock->readData(-1, 0);
}

void QVReverseCastManager::socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) {
    Q_UNUSED(sock)
    connected_ = false;
    if (error)
        QVLogInfo("QVReverseCastManager: Socket disconnected with error for IP {}: {}", text(ipAddress_),
                  text(describe(error)));
    else
        QVLogInfo("QVReverseCastManager: Socket disconnected cleanly for IP {}", text(ipAddress_));
}

// --- server ----------------------------------------------------------------------------------

QVReverseCastServer::QVReverseCastServer(std::shared_ptr<ReceiverScreenDecoder> decoder, quint16 port)
    : h264Decoder_(decoder ? std::move(decoder) : H264Decoder::sharedDecoder()), port_(port) {
    QVLogInfo("QVReverseCastServer: Initializing.");
}

QVReverseCastServer::~QVReverseCastServer() {
    QVLogInfo("QVReverseCastServer: Deallocating.");
    // Done in the destructor body, while the members and the overrides of this class still exist
    // for packets that arrive during the shutdown.
    stopReceiveMirror();
}

// The address is checked before a running mirror is stopped, so an empty one leaves that mirror
// alone. error is written only on failure; a success does not clear an old value.
bool QVReverseCastServer::startReceiveMirror(const QString& ipAddress, OptionalError* error) {
    if (ipAddress.isEmpty()) {
        if (error) *error = Error{kErrorDomain, kErrorInvalidIp, QStringLiteral("IP address cannot be nil or empty.")};
        QVLogError("QVReverseCastServer: Failed to start mirror, IP address is invalid.");
        return false;
    }
    if (reverseManager_) stopReceiveMirror();
    QVLogInfo("QVReverseCastServer: Starting mirror for IP: {}", text(ipAddress));
    reverseHandle_ = std::make_unique<QVReverseCastHandle>(ipAddress, static_cast<QVReverseCastHandleDelegate*>(this));
    reverseManager_ = std::make_unique<QVReverseCastManager>(ipAddress, reverseHandle_.get(), port_);
    reverseManager_->connect();
    QVLogInfo("QVReverseCastServer: Mirroring successfully started for IP: {}", text(ipAddress));
    return true;
}

// Also fine with nothing running, and it returns true in either case. The manager must be gone
// before the handle is, as its socket callbacks use the handle.
bool QVReverseCastServer::stopReceiveMirror() {
    QVLogInfo("QVReverseCastServer: Stopping mirror.");
    if (reverseManager_) reverseManager_->disconnect();
    reverseManager_.reset();
    reverseHandle_.reset();
    QVLogInfo("QVReverseCastServer: Mirroring stopped.");
    return true;
}

void QVReverseCastServer::reverseCastHandle(QVReverseCastHandle*, const QString& ipAddress, const uint8_t* data,
                                            int length, int type) {
    // The decoder gets 0 for parameter sets and 1 for frames. Screen and camera packets are not
    // told apart beyond this point.
    const int firstFrameFlag = (type == kScreenParameterSets || type == kCameraParameterSets) ? 0 : 1;
    if (h264Decoder_) h264Decoder_->decodeFrameData(data, length, firstFrameFlag, ipAddress);
}

void QVReverseCastServer::reverseCastHandleAudio(QVReverseCastHandle*, const QString&, const uint8_t*, int, int) {
    // Reverse-cast sound is not played.
}
