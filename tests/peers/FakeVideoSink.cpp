/*
 * Plays the receiving end of a media stream: accepts one sender, cuts its bytes into packets,
 * records them and decodes the H.264 ones. Data runs from onReadyRead through buffer_ and parse to
 * decode and drainFrames, which fill frames and keep the latest picture in newest_ for yuvAround.
 * Breaches of the packet format land in protocolErrors and decoder trouble in decodeErrors. With
 * reading switched off, bytes stay in the socket until the sender is held back.
 */
#include "peers/FakeVideoSink.h"

#include <QTcpServer>
#include <QTcpSocket>
#include <cstring>
#include <utility>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace {
// Small buffers, so a sink that stops reading pushes back on the sender quickly.
constexpr int kReceiveBufferBytes = 32 * 1024;
}  // namespace

FakeVideoSink::FakeVideoSink(const QHostAddress& address, quint16 port, QObject* parent)
    : QObject(parent), address_(address), server_(new QTcpServer(this)) {
    // A listening socket made by hand so its receive buffer is set before connections arrive
    // (accepted sockets inherit it, and the window is fixed at the handshake).
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0) {
        // Lets the port be bound again while earlier connections on it linger in TIME_WAIT.
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        const int rcv = kReceiveBufferBytes;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(port);
        sa.sin_addr.s_addr = htonl(address.toIPv4Address());
        if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 8) == 0) {
            // From here the server owns the descriptor; on failure it is closed instead and
            // isListening stays false.
            server_->setSocketDescriptor(fd);
        } else {
            ::close(fd);
        }
    }
    connect(server_, &QTcpServer::newConnection, this, &FakeVideoSink::onNewConnection);

    const AVCodec* h264 = avcodec_find_decoder(AV_CODEC_ID_H264);
    codec_ = avcodec_alloc_context3(h264);
    // Frame threading would delay output by some packets, and frames would then be credited to a
    // later packet index.
    codec_->thread_count = 1;
    codec_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    avcodec_open2(codec_, h264, nullptr);
    avPacket_ = av_packet_alloc();
    avFrame_ = av_frame_alloc();
    newest_ = av_frame_alloc();
}

FakeVideoSink::~FakeVideoSink() {
    av_frame_free(&avFrame_);
    av_frame_free(&newest_);
    av_packet_free(&avPacket_);
    avcodec_free_context(&codec_);
}

bool FakeVideoSink::isListening() const { return server_->isListening(); }
quint16 FakeVideoSink::port() const { return server_->serverPort(); }

void FakeVideoSink::onNewConnection() {
    while (QTcpSocket* s = server_->nextPendingConnection()) {
        ++accepted_;
        if (connection_) {
            // One sender at a time, as a receiver has.
            s->abort();
            s->deleteLater();
            continue;
        }
        connection_ = s;
        peerClosed_ = false;
        // Without this cap Qt would keep emptying the kernel buffer into its own memory, and a
        // paused sink would never slow the sender.
        s->setReadBufferSize(kReceiveBufferBytes);
        connect(s, &QTcpSocket::readyRead, this, &FakeVideoSink::onReadyRead);
        connect(s, &QTcpSocket::disconnected, this, [this, s] {
            // Takes the final bytes before connection_ is cleared, because onReadyRead reads
            // through that pointer.
            if (s->bytesAvailable() > 0 && reading_) onReadyRead();
            peerClosed_ = true;
            if (connection_ == s) connection_.clear();
            s->deleteLater();
        });
        // Bytes that came before the signal was connected would otherwise wait for the next
        // arrival.
        if (s->bytesAvailable() > 0) onReadyRead();
    }
}

void FakeVideoSink::setReading(bool reading) {
    reading_ = reading;
    // readyRead is not repeated for data already waiting, so resuming has to fetch it here.
    if (reading && connection_ && connection_->bytesAvailable() > 0) onReadyRead();
}

void FakeVideoSink::closeConnection() {
    if (!connection_) return;
    QTcpSocket* s = connection_;
    connection_.clear();
    // Cut off before the abort so the disconnected handler does not run: peerClosed_ stays false
    // when this side closes.
    s->disconnect(this);
    s->abort();
    s->deleteLater();
}

void FakeVideoSink::onReadyRead() {
    if (!reading_ || !connection_) return;
    const QByteArray chunk = connection_->readAll();
    bytesReceived += chunk.size();
    buffer_.append(chunk);
    parse();
}

void FakeVideoSink::parse() {
    while (buffer_.size() >= MediaPacketHeader::kSize) {
        const auto header = MediaPacketHeader::parse(buffer_.constData(), buffer_.size());
        // Checked before waiting for the payload. After a bad length the next packet's start is
        // unknown, so the buffer and the connection are both dropped.
        if (header->payloadLength > MediaPacketHeader::kMaxPayloadLength) {
            protocolErrors << QString("payload of %1 bytes").arg(header->payloadLength);
            buffer_.clear();
            closeConnection();
            return;
        }
        const qint64 total = MediaPacketHeader::kSize + qint64(header->payloadLength);
        // An incomplete packet stays in buffer_ until more bytes arrive.
        if (buffer_.size() < total) return;
        Packet p{*header, buffer_.left(total)};
        buffer_.remove(0, total);
        // Nonzero reserved bytes would show a sender writing garbage.
        const char* raw = p.raw.constData();
        // Bytes 6 and 7 and everything from 16 to the header's end must be zero; a breach is
        // noted, but the packet is still recorded and decoded.
        bool reservedZero = raw[6] == 0 && raw[7] == 0;
        for (int i = 16; i < MediaPacketHeader::kSize && reservedZero; ++i) reservedZero = raw[i] == 0;
        if (!reservedZero) protocolErrors << QString("reserved bytes set in packet %1").arg(packets.size());
        const int index = int(packets.size());
        packets.append(p);
        if (header->payloadLength == 0) continue;
        switch (header->streamType) {
        case MediaPacketHeader::kParameterSets:
            if (header->payloadLength >= MediaPacketHeader::kMaxParameterSetLength) {
                protocolErrors << QString("parameter sets of %1 bytes").arg(header->payloadLength);
            }
            // Kept for the next frame: a decoder takes the sets together with a picture.
            parameterSets_ = p.payload();
            break;
        case MediaPacketHeader::kScreenFrame:
            // The exchange empties the stored sets, so they go in once: sets in packet 4 and a
            // frame in packet 5 are decoded together under index 5.
            decode(std::exchange(parameterSets_, QByteArray()) + p.payload(), index);
            break;
        case MediaPacketHeader::kScrambledScreenFrame:
            // Without an unscrambler the packet is only recorded, and the stored sets keep
            // waiting.
            if (unscrambler_) decode(std::exchange(parameterSets_, QByteArray()) + unscrambler_(p.payload()), index);
            break;
        default:
            break;
        }
    }
}

void FakeVideoSink::decode(const QByteArray& annexB, int packetIndex) {
    // Allocates the zeroed padding that FFmpeg decoders may read past the end of the data.
    if (av_new_packet(avPacket_, int(annexB.size())) < 0) {
        ++decodeErrors;
        return;
    }
    std::memcpy(avPacket_->data, annexB.constData(), size_t(annexB.size()));
    const int sent = avcodec_send_packet(codec_, avPacket_);
    av_packet_unref(avPacket_);
    if (sent < 0) ++decodeErrors;
    drainFrames(packetIndex);
}

std::optional<std::array<int, 3>> FakeVideoSink::yuvAround(int x, int y, int half) const {
    if (!newest_ || !newest_->data[0] || newest_->format != AV_PIX_FMT_YUV420P) return std::nullopt;
    // The square spans 2 * half pixels each way: x = 10 with half = 2 covers columns 8 to 11. half
    // must be at least 1, since the sums are divided by the pixel count.
    if (x - half < 0 || y - half < 0 || x + half > newest_->width || y + half > newest_->height) return std::nullopt;
    long sy = 0, su = 0, sv = 0, n = 0;
    for (int j = y - half; j < y + half; ++j) {
        for (int i = x - half; i < x + half; ++i) {
            sy += newest_->data[0][j * newest_->linesize[0] + i];
            // In 4:2:0 a chroma sample covers 2 x 2 pixels, so column 11 reads chroma column 5.
            // Rows are linesize apart, which can exceed the width.
            su += newest_->data[1][(j / 2) * newest_->linesize[1] + i / 2];
            sv += newest_->data[2][(j / 2) * newest_->linesize[2] + i / 2];
            ++n;
        }
    }
    return std::array<int, 3>{int(sy / n), int(su / n), int(sv / n)};
}

void FakeVideoSink::drainFrames(int packetIndex) {
    // One packet may yield no frame or several; each gets the index of the packet just sent.
    while (avcodec_receive_frame(codec_, avFrame_) == 0) {
        DecodedFrame f;
        f.width = avFrame_->width;
        f.height = avFrame_->height;
        f.keyFrame = avFrame_->key_frame != 0;
        f.pictType = av_get_picture_type_char(avFrame_->pict_type);
        f.packetIndex = packetIndex;
        if (avFrame_->decode_error_flags != 0) ++decodeErrors;
        frames.append(f);
        // The target must be blank before the move, or its old buffers would leak; the move leaves
        // avFrame_ empty for the next round.
        av_frame_unref(newest_);
        av_frame_move_ref(newest_, avFrame_);
    }
}
