#pragma once

#include "cast/MediaPacketHeader.h"

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <array>
#include <cstdint>
#include <functional>
#include <optional>

class QTcpServer;
class QTcpSocket;
struct AVCodecContext;
struct AVPacket;
struct AVFrame;

// The receiver's side of the mirroring video connection (TCP 51030): accepts one connection at
// a time on a loopback address, reads MediaPacketHeader packets and decodes the H.264 with
// libavcodec, an independent decoder, so a test sees whether the stream really plays.
class FakeVideoSink : public QObject {
    Q_OBJECT
public:
    struct Packet {
        MediaPacketHeader header;
        QByteArray raw;  // header and payload as received
        QByteArray payload() const { return raw.mid(MediaPacketHeader::kSize); }
    };
    struct DecodedFrame {
        int width = 0;
        int height = 0;
        bool keyFrame = false;
        char pictType = '?';  // 'I', 'P', 'B'
        int packetIndex = -1;  // the packet whose payload gave this frame
    };

    // Port 0 picks a free one; see port().
    explicit FakeVideoSink(const QHostAddress& address = QHostAddress("127.0.0.2"), quint16 port = 0,
                           QObject* parent = nullptr);
    ~FakeVideoSink() override;

    bool isListening() const;
    quint16 port() const;
    QHostAddress address() const { return address_; }

    // Stops (false) or resumes (true) reading: a paused sink leaves the bytes in the network
    // buffers, as a receiver that stalls does. Its receive buffer is kept small for that.
    void setReading(bool reading);
    // Closes the connection from the receiver's side.
    void closeConnection();

    // How the sink undoes the frame scramble of type-259 packets before decoding (optional).
    using Unscrambler = std::function<QByteArray(const QByteArray&)>;
    void setUnscrambler(Unscrambler u) { unscrambler_ = std::move(u); }

    // Takes bytes as if they had arrived on the connection (for streams made without a socket).
    void feed(const QByteArray& bytes) {
        buffer_.append(bytes);
        bytesReceived += bytes.size();
        parse();
    }

    bool hasConnection() const { return !connection_.isNull(); }
    int acceptedCount() const { return accepted_; }
    bool peerClosed() const { return peerClosed_; }

    // The newest decoded picture's mean Y, U and V over a square of 2 x half around (x, y);
    // nullopt before the first picture or outside it.
    std::optional<std::array<int, 3>> yuvAround(int x, int y, int half = 8) const;

    QList<Packet> packets;
    QList<DecodedFrame> frames;
    int decodeErrors = 0;
    // Broken framing (over-long payloads and such); a well-behaved sender leaves it empty.
    QStringList protocolErrors;
    qint64 bytesReceived = 0;

private:
    void onNewConnection();
    void onReadyRead();
    void parse();
    void decode(const QByteArray& annexB, int packetIndex);
    void drainFrames(int packetIndex);

    QHostAddress address_;
    QTcpServer* server_ = nullptr;
    QPointer<QTcpSocket> connection_;
    QByteArray buffer_;
    QByteArray parameterSets_;
    bool reading_ = true;
    int accepted_ = 0;
    bool peerClosed_ = false;
    Unscrambler unscrambler_;
    AVCodecContext* codec_ = nullptr;
    AVPacket* avPacket_ = nullptr;
    AVFrame* avFrame_ = nullptr;
    AVFrame* newest_ = nullptr;
};
