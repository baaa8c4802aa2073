#include "platform/fake/FakeDisplaySleepInhibitor.h"
#include "platform/fake/FakeKeyboardViewer.h"
#include "platform/linux/FreedesktopNotifier.h"
#include "platform/linux/OnboardKeyboardViewer.h"
#include "platform/linux/ScreenSaverInhibitor.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QFile>
#include <QMutex>
#include <QTemporaryDir>
#include <QThread>
#include <gtest/gtest.h>

namespace {

// One D-Bus object that records every call and answers from its own thread: a number for
// Inhibit, nothing for the rest, or the error a test set.
class RecordingObject final : public QDBusVirtualObject {
public:
    struct Call {
        QString interface;
        QString member;
        QList<QVariant> arguments;
    };

    // Called from the test's thread while the object may be answering on its own, hence the lock.
    // The refusal applies to every later call until it is replaced, and an empty name ends it.
    void refuseWith(const QString& errorName) {
        QMutexLocker lock(&mutex_);
        refusal_ = errorName;
    }
    // Returns a copy taken under the lock, so a test can walk it while further calls arrive.
    QList<Call> calls() {
        QMutexLocker lock(&mutex_);
        return calls_;
    }
    QString introspect(const QString&) const override { return QString(); }
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
        QMutexLocker lock(&mutex_);
        // Recorded before the answer is sent, so a caller that has its reply will find the call in
        // calls(), refused calls included.
        calls_.append({message.interface(), message.member(), message.arguments()});
        if (!refusal_.isEmpty()) return connection.send(message.createErrorReply(refusal_, "refused"));
        // The number counts every call recorded so far, this one too: an Inhibit that comes first
        // gets 4001, and one that comes third gets 4003.
        if (message.member() == "Inhibit") return connection.send(message.createReply(QVariant(quint32(4000 + calls_.size()))));
        return connection.send(message.createReply());
    }

private:
    QMutex mutex_;
    QList<Call> calls_;
    QString refusal_;
};

// A private bus with the recording object at path, served under service once own() is called.
class ServiceOnPrivateBus : public ::testing::Test {
protected:
    // Puts the object on the bus without claiming a service name, so each test can choose between
    // a running service and a missing one. The path is stored first because TearDown() uses it to
    // tell whether there is something to unregister.
    void serve(const char* path) {
        path_ = QString::fromLatin1(path);
        ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
        service_ = QDBusConnection::connectToBus(bus_.address(), "fake-desktop-service");
        client_ = QDBusConnection::connectToBus(bus_.address(), "fake-desktop-client");
        ASSERT_TRUE(service_.isConnected());
        ASSERT_TRUE(client_.isConnected());
        // Registered before the move: the helper child goes along to the serving thread, since a
        // blocking call from this thread needs another thread to answer it.
        ASSERT_TRUE(service_.registerVirtualObject(path_, &object_));
        // A QObject can be moved only from the thread it lives in, so this happens here, before
        // the thread starts and calls begin to arrive.
        object_.moveToThread(&thread_);
        thread_.start();
    }
    void TearDown() override {
        if (!path_.isEmpty()) service_.unregisterObject(path_);
        // The thread has to be finished before the fixture's members are destroyed: destroying a
        // running QThread aborts the program, and the object must not be answering a call while it
        // goes away.
        thread_.quit();
        thread_.wait();
        QDBusConnection::disconnectFromBus("fake-desktop-service");
        QDBusConnection::disconnectFromBus("fake-desktop-client");
    }
    // Nothing gives the name back within a test, so a test that needs the service missing must
    // look at that before calling this.
    void own(const char* name) { ASSERT_TRUE(service_.registerService(QString::fromLatin1(name))); }

    PrivateBus bus_;
    // Both connections are replaced in serve(), once the bus has an address to connect to.
    QDBusConnection service_{QString()};
    QDBusConnection client_{QString()};
    RecordingObject object_;
    QThread thread_;
    QString path_;
};

// --- the display hold ---------------------------------------------------------------------------

class ScreenSaverBus : public ServiceOnPrivateBus {
protected:
    void SetUp() override { serve(ScreenSaverInhibitor::kPath); }
};

TEST_F(ScreenSaverBus, HoldIsTakenOnceAndGivenBackWithItsCookieOnce) {
    own(ScreenSaverInhibitor::kService);
    ScreenSaverInhibitor hold(client_);

    // The result is an optional error, so std::nullopt means success here and in the tests below.
    ASSERT_EQ(hold.inhibit("Quorvi", "Yonterra is casting"), std::nullopt);
    EXPECT_TRUE(hold.isHeld());
    // Asking again while held neither fails nor takes a second hold.
    EXPECT_EQ(hold.inhibit("Quorvi", "Yonterra is casting"), std::nullopt);

    hold.release();
    EXPECT_FALSE(hold.isHeld());
    hold.release();  // every way out may call it

    const auto calls = object_.calls();
    // Two calls in all: neither the second inhibit() nor the second release() may reach the bus.
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[0].interface, ScreenSaverInhibitor::kInterface);
    EXPECT_EQ(calls[0].member, "Inhibit");
    EXPECT_EQ(calls[0].arguments, (QList<QVariant>{QString("Quorvi"), QString("Yonterra is casting")}));
    EXPECT_EQ(calls[1].member, "UnInhibit");
    // The Inhibit was the first recorded call, so its cookie is 4000 + 1, and the same number must
    // come back.
    EXPECT_EQ(calls[1].arguments, QList<QVariant>{QVariant(quint32(4001))});
}

TEST_F(ScreenSaverBus, HoldEndsWithItsObject) {
    own(ScreenSaverInhibitor::kService);
    {
        ScreenSaverInhibitor hold(client_);
        ASSERT_EQ(hold.inhibit("Quorvi", "casting"), std::nullopt);
    }
    // Read without waiting, so the UnInhibit must already have been recorded when the destructor
    // returned.
    const auto calls = object_.calls();
    ASSERT_EQ(calls.size(), 2);
    EXPECT_EQ(calls[1].member, "UnInhibit");
}

TEST_F(ScreenSaverBus, FailuresAreReportedAndNothingIsHeld) {
    struct Case {
        const char* what;
        bool ownName;
        const char* refusal;
    };
    const Case cases[] = {
        {"no screen saver on the bus", false, ""},
        {"the screen saver refuses", true, "org.freedesktop.DBus.Error.AccessDenied"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The order of the cases matters: the one without a service runs first, because the name
        // stays owned from here on.
        if (c.ownName) own(ScreenSaverInhibitor::kService);
        object_.refuseWith(QString::fromLatin1(c.refusal));
        ScreenSaverInhibitor hold(client_);
        const OptionalError error = hold.inhibit("Quorvi", "casting");
        ASSERT_TRUE(error.has_value());
        EXPECT_FALSE(error->message.isEmpty());
        EXPECT_FALSE(hold.isHeld());
        // Counted afresh because the refused Inhibit is itself recorded. Only a call added by
        // release() would be wrong.
        const qsizetype before = object_.calls().size();
        hold.release();
        EXPECT_EQ(object_.calls().size(), before) << "nothing to give back";
    }
}

TEST(ScreenSaverInhibitor, NoBusIsReportedNotHeld) {
    ScreenSaverInhibitor hold{QDBusConnection(QString())};
    const OptionalError error = hold.inhibit("Quorvi", "casting");
    ASSERT_TRUE(error.has_value());
    EXPECT_FALSE(hold.isHeld());
    hold.release();
}

// --- the desktop notification ---------------------------------------------------------------------

class NotificationBus : public ServiceOnPrivateBus {
protected:
    void SetUp() override { serve(FreedesktopNotifier::kPath); }
};

TEST_F(NotificationBus, OneNotifyGoesToARunningServerAndNoneWithoutOne) {
    struct Case {
        const char* what;
        bool ownName;
        bool shown;
    };
    const Case cases[] = {
        {"no notification server", false, false},
        {"a notification server", true, true},
    };
    // The object keeps its calls across the cases, so markers add up: the first case waits for one
    // and the second for two.
    int marks = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.ownName) own(FreedesktopNotifier::kService);
        // Marks where this case's calls begin, so that a Notify from an earlier case is not
        // counted again.
        const qsizetype before = object_.calls().size();
        FreedesktopNotifier notifier(client_);
        EXPECT_EQ(notifier.notify("Quorvi", "Casting to Room 5", "Your screen is shown"), c.shown);
        // A marker call behind it: once the marker is there, a Notify sent before it is too.
        QDBusMessage marker = QDBusMessage::createMethodCall(service_.baseService(), FreedesktopNotifier::kPath,
                                                             "test.Marker", "Mark");
        ASSERT_TRUE(client_.send(marker));
        ++marks;
        ASSERT_TRUE(waitUntil([&] {
            int seen = 0;
            for (const auto& call : object_.calls()) seen += call.member == "Mark" ? 1 : 0;
            return seen == marks;
        }));
        QList<RecordingObject::Call> notifies;
        for (const auto& call : object_.calls().mid(before))
            if (call.member == "Notify") notifies << call;
        ASSERT_EQ(notifies.size(), c.shown ? 1 : 0);
        if (!c.shown) continue;
        EXPECT_EQ(notifies[0].interface, FreedesktopNotifier::kInterface);
        const QList<QVariant>& a = notifies[0].arguments;
        // Notify takes eight arguments in the desktop notification specification. Of those
        // checked, 0 at index 1 means that no earlier notification is replaced, and -1 at index 7
        // leaves the display time to the server.
        ASSERT_EQ(a.size(), 8);
        EXPECT_EQ(a[0], QVariant(QString("Quorvi")));
        EXPECT_EQ(a[1], QVariant(quint32(0)));
        EXPECT_EQ(a[3], QVariant(QString("Casting to Room 5")));
        EXPECT_EQ(a[4], QVariant(QString("Your screen is shown")));
        EXPECT_EQ(a[7], QVariant(qint32(-1)));
    }
}

TEST(FreedesktopNotifier, NoBusShowsNothing) {
    FreedesktopNotifier notifier{QDBusConnection(QString())};
    EXPECT_FALSE(notifier.notify("Quorvi", "title", "body"));
}

// --- the on-screen keyboard -----------------------------------------------------------------------

class OnboardBus : public ServiceOnPrivateBus {
protected:
    void SetUp() override { serve(OnboardKeyboardViewer::kPath); }
    // A program path that does not exist, so starting a keyboard cannot succeed and a test that
    // passes it sees only what the bus offers.
    static QString noProgram() { return QStringLiteral("/nonexistent/quorvi-no-keyboard"); }
};

TEST_F(OnboardBus, RunningKeyboardIsDrivenOverItsInterface) {
    own(OnboardKeyboardViewer::kService);
    OnboardKeyboardViewer keyboard(client_, OnboardKeyboardViewer::kService, noProgram());

    EXPECT_TRUE(keyboard.isAvailable());
    EXPECT_EQ(keyboard.toggle(), std::nullopt);
    EXPECT_EQ(keyboard.show(), std::nullopt);
    EXPECT_EQ(keyboard.hide(), std::nullopt);

    QStringList members;
    for (const auto& call : object_.calls()) {
        EXPECT_EQ(call.interface, OnboardKeyboardViewer::kInterface);
        members << call.member;
    }
    // One call for each request, in the order made. The availability check must not show up as a
    // call on the keyboard.
    EXPECT_EQ(members, (QStringList{"ToggleVisible", "Show", "Hide"}));
}

TEST_F(OnboardBus, KeyboardThatRefusesReportsIt) {
    own(OnboardKeyboardViewer::kService);
    object_.refuseWith("org.freedesktop.DBus.Error.Failed");
    OnboardKeyboardViewer keyboard(client_, OnboardKeyboardViewer::kService, noProgram());
    // The service is there but answers with an error, which must reach the caller instead of being
    // taken for success.
    EXPECT_TRUE(keyboard.toggle().has_value());
}

TEST_F(OnboardBus, NoKeyboardAnywhereIsUnavailableAndFailsClearly) {
    OnboardKeyboardViewer keyboard(client_, OnboardKeyboardViewer::kService, noProgram());
    EXPECT_FALSE(keyboard.isAvailable());
    const OptionalError error = keyboard.toggle();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->message, "no on-screen keyboard is installed");
    EXPECT_TRUE(keyboard.show().has_value());
    // Nothing runs, so nothing is shown: hiding succeeds without a call.
    EXPECT_EQ(keyboard.hide(), std::nullopt);
    // The object is registered on the bus, but its service name is not owned, so no request may
    // have reached it.
    EXPECT_TRUE(object_.calls().isEmpty());
}

TEST_F(OnboardBus, InstalledKeyboardThatIsNotRunningIsStarted) {
    QTemporaryDir dir;
    const QString marker = dir.filePath("started");
    const QString program = dir.filePath("onboard");
    QFile script(program);
    ASSERT_TRUE(script.open(QIODevice::WriteOnly));
    script.write(QStringLiteral("#!/bin/sh\ntouch '%1'\n").arg(marker).toUtf8());
    // Closed before it is run, both to flush the text and because Linux refuses to execute a file
    // that is still open for writing.
    script.close();
    script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);

    OnboardKeyboardViewer keyboard(client_, OnboardKeyboardViewer::kService, program);
    EXPECT_TRUE(keyboard.isAvailable());
    ASSERT_EQ(keyboard.toggle(), std::nullopt);
    // The started program runs as a separate process and may create the file after toggle() has
    // returned, hence the wait.
    EXPECT_TRUE(waitUntil([&] { return QFile::exists(marker); }, 5000)) << "the keyboard program was not started";
    // With no keyboard on the bus, toggle() starts the program and makes no ToggleVisible call.
    EXPECT_TRUE(object_.calls().isEmpty());
}

// --- the fakes behave as the real ones promise ---------------------------------------------------

TEST(FakeDisplaySleepInhibitor, CountsHoldsNotCalls) {
    FakeDisplaySleepInhibitor hold;
    // A release with nothing held must not count, or releases would end at 2 below.
    hold.release();
    ASSERT_EQ(hold.inhibit("Quorvi", "casting"), std::nullopt);
    ASSERT_EQ(hold.inhibit("Quorvi", "casting"), std::nullopt);
    hold.release();
    hold.release();
    EXPECT_EQ(hold.holds, 1);
    EXPECT_EQ(hold.releases, 1);

    // From here inhibit() fails with this error, and a failed request must not leave a hold
    // behind.
    hold.failure = Error{"FakeScreenSaver", 1, "no screen saver"};
    EXPECT_TRUE(hold.inhibit("Quorvi", "casting").has_value());
    EXPECT_FALSE(hold.isHeld());
}

TEST(FakeKeyboardViewer, UnavailableKeyboardFails) {
    FakeKeyboardViewer keyboard;
    ASSERT_EQ(keyboard.toggle(), std::nullopt);
    EXPECT_TRUE(keyboard.visible);
    keyboard.available = false;
    EXPECT_TRUE(keyboard.toggle().has_value());
    // Still visible from the first toggle: a toggle that fails must not change the state.
    EXPECT_TRUE(keyboard.visible);
}

}  // namespace
