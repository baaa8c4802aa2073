#include "platform/DatagramReceiver.h"

#include "support/TestSupport.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QUdpSocket>
#include <gtest/gtest.h>

namespace {

// Turns the event loop for a while, whatever comes.
void turnEventLoop(qint64 forMs) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < forMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// An unwatched socket wakes nobody: its datagrams wait until they are taken, and then each says
// how long it waited, so a reader that comes at its own turn still knows when it came. Watched
// again, what waits wakes the reader.
TEST(DatagramReceiverTest, UnwatchedDatagramsWaitAndTellHowLong) {
    DatagramReceiver intake;
    ASSERT_FALSE(intake.bind(QHostAddress::LocalHost, 0));
    int readable = 0;
    intake.setOnReadable([&] { ++readable; });
    intake.setWatching(false);

    QUdpSocket device;
    ASSERT_TRUE(device.bind(QHostAddress::LocalHost, 0));
    QElapsedTimer sinceSending, sinceSent;
    sinceSending.start();
    // On loopback the datagram is in the socket when the send returns.
    ASSERT_EQ(device.writeDatagram("first", QHostAddress::LocalHost, intake.localPort()), 5);
    sinceSent.start();
    turnEventLoop(40);
    EXPECT_EQ(readable, 0) << "an unwatched datagram woke the reader";

    DatagramReceiver::Datagram d;
    QElapsedTimer reading;
    reading.start();
    ASSERT_TRUE(intake.receive(d));
    const qint64 waitedAtLeastUs = (sinceSent.nsecsElapsed() - reading.nsecsElapsed()) / 1000;
    EXPECT_EQ(d.data, "first");
    EXPECT_EQ(d.from, QHostAddress(QHostAddress::LocalHost));
    EXPECT_EQ(d.fromPort, device.localPort());
    // The kernel's stamp and ours are read from two clocks: a millisecond either way.
    EXPECT_GE(d.waitedUs, waitedAtLeastUs - 1000);
    EXPECT_LE(d.waitedUs, sinceSending.nsecsElapsed() / 1000 + 1000);
    EXPECT_FALSE(intake.receive(d)) << "one datagram was taken twice";

    ASSERT_EQ(device.writeDatagram("second", QHostAddress::LocalHost, intake.localPort()), 6);
    intake.setWatching(true);
    EXPECT_TRUE(waitUntil([&] { return readable > 0; }, 5000)) << "a watched datagram woke nobody";
    ASSERT_TRUE(intake.receive(d));
    EXPECT_EQ(d.data, "second");
    EXPECT_LT(d.waitedUs, 5'000'000);
}

TEST(DatagramReceiverTest, ATakenPortOrAnAddressNotOfThisMachineIsAnError) {
    DatagramReceiver first;
    ASSERT_FALSE(first.bind(QHostAddress::LocalHost, 0));
    QUdpSocket holder;
    ASSERT_TRUE(holder.bind(QHostAddress::LocalHost, 0));
    DatagramReceiver second;
    EXPECT_TRUE(second.bind(QHostAddress::LocalHost, holder.localPort()).has_value());
    EXPECT_FALSE(second.isOpen());
    EXPECT_TRUE(second.bind(QHostAddress("192.0.2.1"), 0).has_value());
    EXPECT_TRUE(second.bind(QHostAddress(), 0).has_value());
    EXPECT_EQ(second.localPort(), 0);
    DatagramReceiver::Datagram d;
    EXPECT_FALSE(second.receive(d));
}

}  // namespace
