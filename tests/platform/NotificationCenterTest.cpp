/*
 * Checks that posting calls matching observers synchronously in the order they were added, and
 * that removal by owner, by name, by scope or by QObject destruction takes effect. Owners are only
 * addresses used as keys, so plain local integers serve for them.
 */
#include "platform/NotificationCenter.h"

#include <QObject>
#include <gtest/gtest.h>

TEST(NotificationCenter, DeliversSynchronouslyInOrderWithObjectAndUserInfo) {
    NotificationCenter nc;
    int owner1 = 0, owner2 = 0;
    QStringList seen;
    nc.addObserver(&owner1, "TcpSocketdidConnectNotification", [&](const Notification& n) {
        seen << "first:" + n.object.toString() + ":" + n.userInfo.value("k").toString();
    });
    nc.addObserver(&owner2, "TcpSocketdidConnectNotification", [&](const Notification&) { seen << "second"; });
    nc.addObserver(&owner2, "other", [&](const Notification&) { seen << "wrong"; });

    nc.post("TcpSocketdidConnectNotification", QString("192.168.1.20"), {{"k", "v"}});
    EXPECT_EQ(seen, (QStringList{"first:192.168.1.20:v", "second"}));
    nc.removeObserver(&owner1);
    nc.removeObserver(&owner2);
}

TEST(NotificationCenter, ObserverRemovedDuringDeliveryIsNotCalled) {
    NotificationCenter nc;
    int a = 0, b = 0;
    int calledB = 0;
    // The first observer removes the second while the same post is under way. Delivery must
    // therefore check again before each call, not just walk the list as it stood at the start.
    nc.addObserver(&a, "n", [&](const Notification&) { nc.removeObserver(&b); });
    nc.addObserver(&b, "n", [&](const Notification&) { ++calledB; });
    nc.post("n");
    EXPECT_EQ(calledB, 0);
    EXPECT_EQ(nc.observerCount("n"), 1);
    nc.removeObserver(&a);
}

TEST(NotificationCenter, QObjectOwnerIsRemovedWhenDestroyed) {
    // The shared center outlives the test, so an observer left behind would hold a dangling
    // reference to calls.
    NotificationCenter& nc = NotificationCenter::defaultCenter();
    int calls = 0;
    auto* owner = new QObject;
    nc.addObserver(owner, "languageChangedNotiTest", [&](const Notification&) { ++calls; });
    nc.post("languageChangedNotiTest");
    delete owner;
    nc.post("languageChangedNotiTest");
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(nc.observerCount("languageChangedNotiTest"), 0);
}

TEST(NotificationCenter, ObserverScopeRemovesOnlyItsOwnerAndByName) {
    NotificationCenter nc;
    int other = 0;
    int calls = 0;
    nc.addObserver(&other, "x", [&](const Notification&) { calls += 100; });
    {
        ObserverScope scope(&calls, nc);
        scope.add("x", [&](const Notification&) { ++calls; });
        scope.add("y", [&](const Notification&) { ++calls; });
        nc.removeObserver(&calls, "y");
        nc.post("y");
        nc.post("x");
    }
    nc.post("x");
    // The first "x" adds 100 and 1, "y" adds nothing, and the "x" after the scope adds 100.
    EXPECT_EQ(calls, 201);
    nc.removeObserver(&other);
}
