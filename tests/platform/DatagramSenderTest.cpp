#include "platform/DatagramSender.h"

#include "support/TestSupport.h"

#include <QByteArray>
#include <QHostAddress>
#include <QNetworkDatagram>
#include <QUdpSocket>
#include <cstring>
#include <gtest/gtest.h>

namespace {

constexpr size_t kFrame = 8;
constexpr size_t kMost = 480 * kFrame;

// Frames numbered from 0, so any loss, repeat or reordering shows.
QByteArray numberedFrames(size_t frames) {
    QByteArray out(qsizetype(frames * kFrame), '\0');
    for (size_t i = 0; i < frames; ++i) {
        const quint64 n = i;
        std::memcpy(out.data() + i * kFrame, &n, sizeof n);
    }
    return out;
}

// The datagrams of a call go out in batches: a run longer than a batch arrives whole and in
// order, each datagram at most the limit and of whole frames, a stray partial frame dropped.
TEST(DatagramSenderTest, ALongRunArrivesAsWholeDatagramsInOrder) {
    QUdpSocket intake;
    ASSERT_TRUE(intake.bind(QHostAddress::LocalHost, 0));
    intake.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, QVariant(4 << 20));
    DatagramSender sender;
    ASSERT_FALSE(sender.open(QStringLiteral("127.0.0.1"), intake.localPort()));

    const QByteArray frames = numberedFrames(40 * 480 + 100);
    const QByteArray sent = frames + QByteArray(3, 'x');
    EXPECT_EQ(sender.send(sent.constData(), size_t(sent.size()), kMost, kFrame), 41);
    EXPECT_EQ(sender.sent(), 41u);

    QList<QByteArray> got;
    ASSERT_TRUE(waitUntil(
        [&] {
            while (intake.hasPendingDatagrams()) got << intake.receiveDatagram().data();
            return got.size() >= 41;
        },
        5000))
        << got.size() << " datagrams arrived";
    EXPECT_EQ(got.size(), 41);
    for (qsizetype i = 0; i < 40 && i < got.size(); ++i) EXPECT_EQ(size_t(got[i].size()), kMost) << i;
    EXPECT_EQ(got.last().size(), qsizetype(100 * kFrame));
    EXPECT_TRUE(got.join() == frames) << "the frames arrived changed, out of order or incomplete";
}

TEST(DatagramSenderTest, AClosedSenderSendsNothing) {
    DatagramSender sender;
    const QByteArray frames = numberedFrames(480);
    EXPECT_EQ(sender.send(frames.constData(), size_t(frames.size()), kMost, kFrame), 0);
    ASSERT_FALSE(sender.open(QStringLiteral("127.0.0.1"), 9));
    sender.close();
    EXPECT_EQ(sender.send(frames.constData(), size_t(frames.size()), kMost, kFrame), 0);
    EXPECT_EQ(sender.sent(), 0u);
}

}  // namespace
