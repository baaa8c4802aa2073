/*
 * Runs a real PipeWire daemon and session manager in a private runtime folder, offers a one-colour
 * video stream there, and checks that the frame source delivers it converted to BGRA. The
 * producer's callbacks run on its own loop thread, so the test enters PipeWire only under the loop
 * lock. Frames flow only when triggered: the test keeps triggering until the consumer has received
 * one, then stops the source and inspects the copy.
 */
#include "platform/linux/PortalScreenCapture.h"
#include "support/PrivateBus.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <atomic>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>

#include <pipewire/pipewire.h>
#include <spa/param/video/format-utils.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// A screen as a compositor would offer it: a PipeWire video stream of one colour, 64x32, in the
// byte order R, G, B, x (so the consumer has to convert it).
class PatternProducer {
public:
    static constexpr int kWidth = 64;
    static constexpr int kHeight = 32;

    explicit PatternProducer(const QString& runtimeDir) {
        loop_ = pw_thread_loop_new("test-producer", nullptr);
        context_ = pw_context_new(pw_thread_loop_get_loop(loop_), nullptr, 0);
        pw_thread_loop_start(loop_);
        // The loop thread is already running, so connecting and creating the stream must happen
        // under its lock.
        pw_thread_loop_lock(loop_);
        // An absolute socket path as the remote name keeps the producer on the private daemon,
        // whatever the environment of the test process says.
        const QByteArray remote = (runtimeDir + "/pipewire-0").toUtf8();
        core_ = pw_context_connect(context_, pw_properties_new(PW_KEY_REMOTE_NAME, remote.constData(), nullptr), 0);
        // If the connection fails, stream_ stays null; nodeId() then keeps returning
        // SPA_ID_INVALID and the test fails on its wait.
        if (core_) {
            stream_ = pw_stream_new(core_, "test screen",
                                    pw_properties_new(PW_KEY_MEDIA_CLASS, "Video/Source", PW_KEY_MEDIA_TYPE, "Video", nullptr));
            // Static because PipeWire keeps a pointer to the table rather than a copy, so it has
            // to outlive the stream.
            static const pw_stream_events events = [] {
                pw_stream_events e{};
                e.version = PW_VERSION_STREAM_EVENTS;
                e.process = &PatternProducer::onProcess;
                e.param_changed = &PatternProducer::onParamChanged;
                e.state_changed = &PatternProducer::onStateChanged;
                return e;
            }();
            pw_stream_add_listener(stream_, &listener_, &events, this);
            uint8_t buffer[512];
            spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
            const spa_rectangle size = SPA_RECTANGLE(kWidth, kHeight);
            const spa_fraction rate = SPA_FRACTION(30, 1);
            // One fixed format is offered, with no choices, so negotiation can only settle on RGBx
            // at 64x32. The object is built inside the stack buffer and must be used before that
            // goes out of scope.
            const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
                &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType, SPA_POD_Id(SPA_MEDIA_TYPE_video),
                SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw), SPA_FORMAT_VIDEO_format, SPA_POD_Id(SPA_VIDEO_FORMAT_RGBx),
                SPA_FORMAT_VIDEO_size, SPA_POD_Rectangle(&size), SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&rate)))};
            // MAP_BUFFERS gives onProcess a pointer it can write through. DRIVER makes this stream
            // start the graph cycles itself, which trigger() relies on.
            pw_stream_connect(stream_, PW_DIRECTION_OUTPUT, PW_ID_ANY,
                              pw_stream_flags(PW_STREAM_FLAG_MAP_BUFFERS | PW_STREAM_FLAG_DRIVER), params, 1);
        }
        pw_thread_loop_unlock(loop_);
    }
    // The stream goes before its core, and both under the lock. The loop is stopped with the lock
    // released, since stopping joins a thread that may still need it. Context and loop follow once
    // that thread has ended.
    ~PatternProducer() {
        pw_thread_loop_lock(loop_);
        if (stream_) pw_stream_destroy(stream_);
        if (core_) pw_core_disconnect(core_);
        pw_thread_loop_unlock(loop_);
        pw_thread_loop_stop(loop_);
        pw_context_destroy(context_);
        pw_thread_loop_destroy(loop_);
    }

    // Returns SPA_ID_INVALID until the daemon has given the stream a node, so callers have to
    // poll.
    quint32 nodeId() {
        pw_thread_loop_lock(loop_);
        const quint32 id = stream_ ? pw_stream_get_node_id(stream_) : SPA_ID_INVALID;
        pw_thread_loop_unlock(loop_);
        return id;
    }
    // Sends one frame (a driver stream runs a cycle when told), once linked and streaming:
    // a cycle before that has no buffers to run on.
    void trigger() {
        pw_thread_loop_lock(loop_);
        if (stream_ && streaming_) pw_stream_trigger_process(stream_);
        pw_thread_loop_unlock(loop_);
    }
    // Atomic because the test reads it without taking the loop lock.
    std::atomic<int> sent{0};

private:
    static void onStateChanged(void* data, pw_stream_state, pw_stream_state state, const char*) {
        static_cast<PatternProducer*>(data)->streaming_ = state == PW_STREAM_STATE_STREAMING;
    }

    // Buffers in plain memory, of one frame each.
    static void onParamChanged(void* data, uint32_t id, const spa_pod* param) {
        auto* self = static_cast<PatternProducer*>(data);
        // A null param means the format was cleared, and other ids do not concern buffers.
        if (!param || id != SPA_PARAM_Format) return;
        uint8_t buffer[256];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof(buffer));
        // Asks for four buffers, two to eight being acceptable, each with one block of 64 * 4 * 32
        // = 8192 bytes and a stride of 256.
        const spa_pod* params[1] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers, SPA_POD_CHOICE_RANGE_Int(4, 2, 8),
            SPA_PARAM_BUFFERS_blocks, SPA_POD_Int(1), SPA_PARAM_BUFFERS_size, SPA_POD_Int(kWidth * 4 * kHeight),
            SPA_PARAM_BUFFERS_stride, SPA_POD_Int(kWidth * 4), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemPtr) | (1 << SPA_DATA_MemFd))))};
        pw_stream_update_params(self->stream_, params, 1);
    }

    static void onProcess(void* data) {
        auto* self = static_cast<PatternProducer*>(data);
        pw_buffer* b = pw_stream_dequeue_buffer(self->stream_);
        // No buffer is free while the consumer holds them all; this cycle is then skipped.
        if (!b) return;
        spa_data& d = b->buffer->datas[0];
        if (d.data && d.maxsize >= uint32_t(kWidth * 4 * kHeight)) {
            auto* px = static_cast<uint8_t*>(d.data);
            for (int i = 0; i < kWidth * kHeight; ++i) {
                px[i * 4 + 0] = 0x11;  // R
                px[i * 4 + 1] = 0x22;  // G
                px[i * 4 + 2] = 0x33;  // B
                px[i * 4 + 3] = 0xFF;
            }
            // The chunk tells the consumer which part of the buffer is valid and how long a row
            // is.
            d.chunk->offset = 0;
            d.chunk->stride = kWidth * 4;
            d.chunk->size = kWidth * 4 * kHeight;
            ++self->sent;
        }
        // Queued even when nothing was drawn, because a buffer that is kept back would be lost to
        // the pool.
        pw_stream_queue_buffer(self->stream_, b);
    }

    pw_thread_loop* loop_ = nullptr;
    pw_context* context_ = nullptr;
    pw_core* core_ = nullptr;
    pw_stream* stream_ = nullptr;
    spa_hook listener_{};
    bool streaming_ = false;  // on the loop's thread, read under its lock
};

// PipeWire with WirePlumber (which links the consumer to its target) on a private runtime folder
// and bus.
class PipeWireFrameSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Skips instead of failing where the two programs are not installed.
        if (QStandardPaths::findExecutable("pipewire").isEmpty() || QStandardPaths::findExecutable("wireplumber").isEmpty()) {
            GTEST_SKIP() << "pipewire and wireplumber are not installed (scripts/bootstrap.sh installs them)";
        }
        ASSERT_FALSE(bus_.address().isEmpty()) << "dbus-daemon did not start";
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_RUNTIME_DIR", runtime_.path());
        env.insert("PIPEWIRE_RUNTIME_DIR", runtime_.path());
        env.insert("DBUS_SESSION_BUS_ADDRESS", bus_.address());
        env.insert("XDG_CONFIG_HOME", runtime_.path() + "/config");
        env.insert("XDG_STATE_HOME", runtime_.path() + "/state");
        // An inherited remote name could lead the child processes to a different daemon.
        env.remove("PIPEWIRE_REMOTE");
        for (QProcess* p : {&pipewire_, &wireplumber_}) {
            p->setProcessEnvironment(env);
            p->setProcessChannelMode(QProcess::ForwardedErrorChannel);
            p->setStandardOutputFile(QProcess::nullDevice());
        }
        pipewire_.start("pipewire", {});
        // WirePlumber is itself a client of the daemon, so it is started only once the socket
        // exists.
        ASSERT_TRUE(waitUntil([&] { return QFile::exists(runtime_.path() + "/pipewire-0"); }, 10000))
            << "pipewire did not start";
        wireplumber_.start("wireplumber", {});
        ASSERT_TRUE(wireplumber_.waitForStarted(5000));
    }
    void TearDown() override {
        // Stops them in reverse order of starting, and kills a process that has not ended after
        // three seconds.
        for (QProcess* p : {&wireplumber_, &pipewire_}) {
            p->terminate();
            if (!p->waitForFinished(3000)) p->kill();
        }
    }

    // Opens a connected socket like the one a portal would hand over, or returns -1 on failure.
    // The address is zeroed and one byte is held back from the copy, so the path stays terminated.
    int connectToPipeWire() {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const QByteArray path = (runtime_.path() + "/pipewire-0").toUtf8();
        std::strncpy(addr.sun_path, path.constData(), sizeof(addr.sun_path) - 1);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    // Declared before the processes, so the folder is removed only after they are gone.
    QTemporaryDir runtime_;
    PrivateBus bus_{QStringList{}};
    QProcess pipewire_;
    QProcess wireplumber_;
};

TEST_F(PipeWireFrameSourceTest, ConsumesTheNodeAndConvertsToBgra) {
    // Has to come before the other PipeWire calls.
    pw_init(nullptr, nullptr);
    PatternProducer producer(runtime_.path());
    ASSERT_TRUE(waitUntil([&] { return producer.nodeId() != SPA_ID_INVALID; }, 10000));

    const int fd = connectToPipeWire();
    ASSERT_GE(fd, 0);
    std::unique_ptr<PortalFrameSource> source =
        pipeWireFrameSourceFactory()(fd, producer.nodeId(), QSize(PatternProducer::kWidth, PatternProducer::kHeight), 30);
    // Frames arrive on another thread while the test polls, so the counter and the copied frame
    // are shared under this lock.
    std::mutex mutex;
    QByteArray first;
    int width = 0, height = 0, frames = 0;
    ASSERT_FALSE(source->start(
        [&](const uint8_t* bgra, int w, int h, int bpr) {
            std::lock_guard lock(mutex);
            // Only the first frame is kept, as a deep copy that remains valid after the callback
            // returns.
            if (!frames++) {
                first = QByteArray(reinterpret_cast<const char*>(bgra), bpr * h);
                width = w;
                height = h;
            }
        },
        [](const Error& e) { ADD_FAILURE() << e.message.toStdString(); }));
    // Triggers again on each poll, since a trigger before the stream is linked and streaming does
    // nothing.
    const bool got = waitUntil(
        [&] {
            producer.trigger();
            std::lock_guard lock(mutex);
            return frames > 0;
        },
        15000);
    // Stopped before the results are read, because the checks below no longer take the lock.
    source->stop();
    ASSERT_TRUE(got) << "no frame arrived (" << producer.sent.load() << " sent)";
    EXPECT_EQ(width, PatternProducer::kWidth);
    EXPECT_EQ(height, PatternProducer::kHeight);
    ASSERT_GE(first.size(), 4);
    // B, G, R as the encoder takes it.
    EXPECT_EQ(uint8_t(first[0]), 0x33);
    // The producer wrote 0x11, 0x22, 0x33 as R, G, B, so the converted pixel starts 0x33, 0x22,
    // 0x11. The fourth byte is not checked.
    EXPECT_EQ(uint8_t(first[1]), 0x22);
    EXPECT_EQ(uint8_t(first[2]), 0x11);
}

}  // namespace
