/*
 * Checks a list that pairs each audio socket with its receiver and finds entries by the receiver's
 * address, not by the identity of the record. One test takes a single list through adding,
 * replacing, removing and clearing, so the values expected at each step depend on the steps before
 * it. The sockets are never connected here; only their identity is compared.
 */
#include "CastTestSupport.h"
#include "cast/AudioSockListManager.h"
#include "support/AsyncUdpSocket.h"

#include <gtest/gtest.h>

using namespace casttest;

TEST(AudioSockListManager, OneSocketPerReceiverIpWithItsReceiver) {
    AudioSockListManager list;
    const DevicePtr a = receiver("127.0.0.2");
    const DevicePtr a2 = receiver("127.0.0.2");
    const DevicePtr b = receiver("127.0.0.3");
    auto s1 = std::make_shared<AsyncUdpSocket>(nullptr);
    auto s2 = std::make_shared<AsyncUdpSocket>(nullptr);
    auto s3 = std::make_shared<AsyncUdpSocket>(nullptr);

    list.addAudioSock(s1, a);
    list.addAudioSock(s2, b);
    list.addAudioSock(nullptr, b);  // nothing without a socket
    list.addAudioSock(s3, nullptr);  // or without a receiver
    EXPECT_EQ(list.findAudioSockByDev(a), s1);
    EXPECT_EQ(list.findAudioSockByDev(b), s2);
    EXPECT_EQ(list.findAudioSockByDev(nullptr), nullptr);
    EXPECT_EQ(list.getAudioSockList().size(), 2);

    // Another record of the same address replaces the socket and the receiver.
    list.modifyAudioSock(s3, a2);
    EXPECT_EQ(list.findAudioSockByDev(a), s3);
    EXPECT_EQ(list.getAudioSockList(), (QList<std::shared_ptr<AsyncUdpSocket>>{s3, s2}));
    EXPECT_EQ(list.getDevList(), (QList<DevicePtr>{a2, b}));

    list.removeAudioSock(a);
    EXPECT_EQ(list.findAudioSockByDev(a2), nullptr);
    EXPECT_EQ(list.getDevList(), QList<DevicePtr>{b});
    list.clearAudioSockList();
    EXPECT_TRUE(list.getAudioSockList().isEmpty());
    EXPECT_TRUE(list.getDevList().isEmpty());
    EXPECT_EQ(&AudioSockListManager::getInstance(), &AudioSockListManager::getInstance());
}
