/*
 * Wires a controller to a fake injector, a fake clock and a list that records permission windows.
 * make() builds the controller, feed() passes it encoded records as one read, and the describe
 * functions turn what the injector recorded into text. Injector, clock and window list belong to
 * the fixture and carry on when make() replaces the controller.
 */
#pragma once

// Shared helpers of the remote-control tests: a controller over a fake injector, records, and a
// compact text form of the posted events for table comparisons.

#include "cast/RemoteController.h"
#include "core/QuorviGlobal.h"
#include "core/settings.h"
#include "platform/fake/FakeClock.h"
#include "platform/fake/FakeInputInjector.h"
#include "support/TestSupport.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <initializer_list>
#include <memory>
#include <ostream>

inline RemoteInputRecord rec(qint32 type, qint32 value = 0, qint32 sec = 0, qint32 nsec = 0) {
    RemoteInputRecord r;
    r.type = type;
    r.value = value;
    r.tv_sec = sec;
    r.tv_nsec = nsec;
    return r;
}

inline QByteArray bytesOf(std::initializer_list<RemoteInputRecord> records) {
    QByteArray out;
    for (const RemoteInputRecord& r : records) out += r.encode();
    return out;
}

// "m<type> x,y b<button> c<clickState>", "s<wheel1>,<wheel2>", "k<code><+|-> f<flags hex>", "beep".
inline QString describe(const FakeInputInjector::Event& e) {
    switch (e.kind) {
    case FakeInputInjector::Event::Mouse:
        return QStringLiteral("m%1 %2,%3 b%4 c%5")
            .arg(int(e.mouseType))
            .arg(e.point.x())
            .arg(e.point.y())
            .arg(e.button)
            .arg(e.clickState);
    case FakeInputInjector::Event::Scroll:
        return QStringLiteral("s%1,%2").arg(e.wheel1).arg(e.wheel2);
    case FakeInputInjector::Event::Key:
        return QStringLiteral("k%1%2 f%3").arg(e.keyCode).arg(e.down ? '+' : '-').arg(e.flags, 0, 16);
    case FakeInputInjector::Event::Beep:
        return QStringLiteral("beep");
    }
    return {};
}

inline QStringList describeAll(const FakeInputInjector& injector) {
    QStringList out;
    for (const auto& e : injector.events) out << describe(e);
    return out;
}

class RemoteFixture : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        settings::setTouchBackValue("1");
        injector.pointer = QPointF(100, 200);
        // With this off the pointer stays at 100,200 after posted moves, so an expected 100,200
        // means that the event used the pointer's position.
        injector.pointerFollowsEvents = false;
    }
    void TearDown() override {
        // The controller goes first, since its options hold the injector's address and lambdas
        // that use this fixture.
        controller.reset();
    }

    RemoteController& make(quint16 port = kRemoteControlPort) {
        RemoteControllerOptions o;
        o.port = port;
        o.injector = &injector;
        // Looks at the fixture when called, so a test can change appActive after make().
        o.isApplicationActive = [this] { return appActive; };
        o.permissionPresenter = [this](const QString& title, const QString& text, const QString& id) {
            windows << (title + "|" + text + "|" + id);
        };
        auto device = std::make_shared<Device>();
        device->mHostIp = "127.0.0.1";
        // The new controller is built before the assignment destroys the old one, so for a moment
        // both exist.
        controller = std::make_unique<RemoteController>(device, std::move(o));
        return *controller;
    }

    void feed(std::initializer_list<RemoteInputRecord> records) {
        controller->socketDidReadData(nullptr, bytesOf(records), 0);
    }

    TempHome home;
    FakeClock clock;
    FakeInputInjector injector;
    bool appActive = false;
    QStringList windows;
    std::unique_ptr<RemoteController> controller;
};
