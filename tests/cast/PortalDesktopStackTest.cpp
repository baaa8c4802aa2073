// The Wayland road on a real desktop: sway's headless output shows the painter's four quarters,
// our portal backend captures it through xdg-desktop-portal-wlr and PipeWire, the cast encodes it
// and the fake receiver decodes the same quarters.
#include "CastTestSupport.h"
#include "cast/CastMoreListManager.h"
#include "cast/SCKVideoStream.h"
#include "cast/VideoSockListManager.h"
#include "core/QuorviGlobal.h"
#include "peers/FakeVideoSink.h"
#include "platform/SerialQueue.h"
#include "platform/fake/FakeClock.h"
#include "platform/linux/PortalScreenCapture.h"
#include "support/HeadlessWaylandStack.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QElapsedTimer>
#include <gtest/gtest.h>

using namespace casttest;

namespace {

constexpr QSize kOutput(640, 480);
// The painter's quarters (runners/WaylandPainterRunner.cpp): top-left, top-right, bottom-left,
// bottom-right.
constexpr Rgb kQuarters[4] = {{230, 30, 30}, {30, 200, 40}, {40, 50, 220}, {240, 240, 240}};

TEST(PortalDesktopStack, TheOutputIsCapturedThroughThePortalCastAndDecodedToThePattern) {
    HeadlessWaylandStack stack({kOutput, 0});
    if (!stack.unavailable().isEmpty()) GTEST_SKIP() << stack.unavailable().toStdString();
    QDBusConnection bus = QDBusConnection::connectToBus(stack.busAddress(), QStringLiteral("stack-client"));
    ASSERT_TRUE(bus.isConnected());
    {
        FakeClock clock;
        clock.install();
        VideoSockListManager socks;
        CastMoreListManager more;
        PacketRecorder recorder;
        auto capture = std::make_shared<StackOutputCapture>(makePortalScreenCapture(bus, pipeWireFrameSourceFactory()), kOutput);
        auto source = std::make_shared<SCKVideoStream>(false, false, capture, &socks, &more);
        source->setDelegate(&recorder);
        ASSERT_EQ(source->screenWidth.load(), kOutput.width());
        ASSERT_EQ(source->screenHeight.load(), kOutput.height());

        FakeVideoSink receiver;
        int fed = 0;
        auto showsPattern = [&] {
            for (; fed < recorder.sent.size(); ++fed) receiver.feed(recorder.sent[fed].data);
            for (int q = 0; q < 4; ++q) {
                const auto got = receiver.yuvAround((q % 2) * kOutput.width() / 2 + kOutput.width() / 4,
                                                    (q / 2) * kOutput.height() / 2 + kOutput.height() / 4);
                if (!got) return false;
                const Rgb want = toYuv(kQuarters[q]);
                if (!near({(*got)[0], (*got)[1], (*got)[2]}, want, 10)) return false;
            }
            return true;
        };

        source->startScreenCapture();
        // The portal starts its session, PipeWire links the stream, then frames come at the
        // capture's ticks (the test's clock).
        QElapsedTimer ticks;
        ticks.start();
        bool shown = false;
        waitUntil([&] {
            // One capture tick per 10 ms of real time, while the desktop does its part.
            if (ticks.elapsed() < 10) return false;
            ticks.restart();
            clock.advance(50);
            source->captureQueue()->sync([] {});
            shown = showsPattern();
            return shown || recorder.stops > 0;
        }, 30000);
        // A failure shows what each process of the desktop said.
        const QString logs = shown ? QString() : stack.diagnostics();
        EXPECT_TRUE(shown && recorder.stops == 0) << recorder.sent.size() << " packets sent, " << receiver.frames.size() << " pictures decoded\n"
                                                 << logs.toStdString();
        EXPECT_EQ(receiver.decodeErrors, 0);
        EXPECT_TRUE(receiver.protocolErrors.isEmpty());
        // The portal granted the cast and handed a token for the next one.
        EXPECT_FALSE(PortalGrant::load().restoreToken.isEmpty());
        EXPECT_EQ(PortalGrant::load().displayName, QString::fromLatin1(HeadlessWaylandStack::kOutputName));

        source->stopScreenCapture(true);
        source.reset();
        QCoreApplication::processEvents();
    }
    QDBusConnection::disconnectFromBus(QStringLiteral("stack-client"));
}

}  // namespace
