/*
 * Checks how the virtual camera model finds its device, starts a stream and feeds it pictures. The
 * first half runs the real v4l2loopback backend over a fake ioctl layer, so device choice, formats
 * and written bytes can be inspected. The second half replaces the whole camera system with a fake
 * sink to control when the device takes a picture and when a start fails or hangs. In both, the
 * backend is made current before a model is set up. Setup opens the stream, each picture is passed
 * on only if the previous one has been taken, and teardown closes the stream.
 */
#include "byom/QVCamExModel.h"
#include "byom/QVCoreMediaIOUtil.h"
#include "platform/fake/FakeV4l2Io.h"
#include "platform/fake/FakeVirtualCamera.h"
#include "platform/linux/V4l2LoopbackCamera.h"
#include "support/TestSupport.h"

#include <QFile>
#include <gtest/gtest.h>
#include <linux/videodev2.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

namespace {

const QString kLabel = QString::fromUtf8(kVirtualCameraLabel);

// A 1280x720 I420 picture whose luma is all y.
CameraPicture picture(uint8_t y) {
    // I420 needs 1280 * 720 = 921600 luma bytes and two chroma planes of 640 * 360 = 230400 each,
    // 1382400 in all. Everything starts at 128, which is neutral chroma, and the luma part is then
    // overwritten.
    auto bytes = std::make_shared<std::vector<uint8_t>>(1280 * 720 * 3 / 2, uint8_t(128));
    std::fill(bytes->begin(), bytes->begin() + 1280 * 720, y);
    CameraPicture p;
    p.format = CameraPicture::Format::I420;
    p.width = 1280;
    p.height = 720;
    p.planes[0] = bytes->data();
    p.planes[1] = bytes->data() + 1280 * 720;
    p.planes[2] = p.planes[1] + 640 * 360;
    p.strides[0] = 1280;
    p.strides[1] = p.strides[2] = 640;
    // The planes are bare pointers into this buffer, so the picture has to share ownership of it:
    // a write may still be going on after the caller's copy is gone.
    p.owner = bytes;
    return p;
}

// The same picture with padded rows and planes apart, as a decoder hands them out.
CameraPicture paddedPicture(uint8_t y) {
    // Each row has 64 bytes more than the picture needs: 1344 for 1280 and 704 for 640. Padding
    // and the gap between luma and chroma stay 0, a value the picture does not use, so a copy that
    // includes them can be told apart.
    constexpr int kStride = 1344, kChromaStride = 704;
    auto bytes = std::make_shared<std::vector<uint8_t>>(size_t(kStride) * 720 + 4096 + 2 * size_t(kChromaStride) * 360, uint8_t(0));
    CameraPicture p;
    p.format = CameraPicture::Format::I420;
    p.width = 1280;
    p.height = 720;
    uint8_t* base = bytes->data();
    uint8_t* u = base + size_t(kStride) * 720 + 4096;
    uint8_t* v = u + size_t(kChromaStride) * 360;
    for (int row = 0; row < 720; ++row) std::fill_n(base + size_t(row) * kStride, 1280, y);
    // U and V get different values, so the end of a packed picture shows whether V came last.
    for (int row = 0; row < 360; ++row) {
        std::fill_n(u + size_t(row) * kChromaStride, 640, uint8_t(100));
        std::fill_n(v + size_t(row) * kChromaStride, 640, uint8_t(150));
    }
    p.planes[0] = base;
    p.planes[1] = u;
    p.planes[2] = v;
    p.strides[0] = kStride;
    p.strides[1] = p.strides[2] = kChromaStride;
    p.owner = bytes;
    return p;
}

// The scheduler state of one of this process's threads ('S': asleep, as on a lock it waits for).
char threadState(pid_t tid) {
    QFile stat(QStringLiteral("/proc/self/task/%1/stat").arg(tid));
    if (!stat.open(QIODevice::ReadOnly)) return '?';
    const QByteArray line = stat.readAll();
    const qsizetype close = line.lastIndexOf(')');  // the name in parentheses may hold spaces
    // The state letter stands one space after the closing parenthesis, hence + 2. In "12 (a b) S
    // 1" the parenthesis is at index 7 and the S at 9.
    return close >= 0 && close + 2 < line.size() ? line[close + 2] : '?';
}

// --- discovery on the v4l2loopback backend, over the ioctl shim ---------------------------------

struct DiscoveryCase {
    const char* name;
    std::vector<FakeV4l2Io::Node> nodes;
    bool found;
    uint32_t deviceID;  // when found: /dev/video(N) is id N + 1
};

// It can capture but has no output capability, so it must not be picked as a device to write to.
FakeV4l2Io::Node webcam(int n) {
    FakeV4l2Io::Node node;
    node.number = n;
    node.card = "Integrated Camera: Integrated C";
    node.busInfo = "usb-0000:00:14.0-8";
    node.caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
    return node;
}

FakeV4l2Io::Node withCaps(FakeV4l2Io::Node node, uint32_t caps) {
    node.caps = caps;
    return node;
}

FakeV4l2Io::Node unreadable(FakeV4l2Io::Node node) {
    node.unreadable = true;
    return node;
}

// The v4l2loopback backend over the shim, installed as the system's for one test.
struct ShimDevices {
    // The backend keeps a pointer to the shim, so io is declared before system and outlives it.
    ShimDevices() { VirtualCameraSystem::setCurrent(&system); }
    FakeV4l2Io io;
    V4l2LoopbackCameraSystem system{&io};
};

class CameraDiscoveryTest : public ::testing::TestWithParam<DiscoveryCase>, protected ShimDevices {};

// A device counts only if it has the label, can take output and can be opened. When none does,
// nothing may be left behind: no format set, no descriptor open, and pictures are dropped without
// a write.
TEST_P(CameraDiscoveryTest, TheLabelledOutputDeviceIsFoundAndGetsItsFormatAtSetup) {
    for (const auto& node : GetParam().nodes) io.addNode(node);
    QVCamExModel model;
    model.setupCamExModel();
    EXPECT_EQ(model.isAlreadySetupModel(), GetParam().found);
    EXPECT_EQ(model.hasStreamQueue(), GetParam().found);
    if (!GetParam().found) {
        EXPECT_TRUE(io.setFormats().empty());
        EXPECT_EQ(io.openDescriptors(), 0);
        model.sendSampleBuffer(picture(50));
        EXPECT_EQ(io.writeCount(), 0u);
        return;
    }
    EXPECT_EQ(model.currentDeviceID(), GetParam().deviceID);
    EXPECT_EQ(model.currentStreamID(), V4l2LoopbackCameraSystem::kOutputStreamID);
    // The format is set at once, before any picture (camera applications open the device then).
    const auto formats = io.setFormats();
    ASSERT_EQ(formats.size(), 1u);
    // Ids are one above the device number, so that 0 can mean no device: id 6 belongs to
    // /dev/video5.
    EXPECT_EQ(formats[0].number, int(GetParam().deviceID) - 1);
    EXPECT_EQ(formats[0].type, uint32_t(V4L2_BUF_TYPE_VIDEO_OUTPUT));
    EXPECT_EQ(formats[0].width, 1280u);
    EXPECT_EQ(formats[0].height, 720u);
    EXPECT_EQ(formats[0].pixelFormat, uint32_t(V4L2_PIX_FMT_YUV420));
    EXPECT_EQ(io.openDescriptors(), 1);  // the stream's; the queries closed theirs
    model.teardownCamExModel();
    EXPECT_EQ(io.openDescriptors(), 0);
}

// In the last case video0 has the wrong label, video1 as well, and video2 has the right label but
// no output, so the search must go on to video5.
INSTANTIATE_TEST_SUITE_P(
    Table, CameraDiscoveryTest,
    ::testing::Values(
        DiscoveryCase{"NoDevice", {}, false, 0},
        DiscoveryCase{"OnlyAWebcam", {webcam(0)}, false, 0},
        DiscoveryCase{"AnotherLabel", {webcam(0), FakeV4l2Io::loopback(1, "OBS Virtual Camera")}, false, 0},
        DiscoveryCase{"LabelWithoutOutput",
                      {withCaps(FakeV4l2Io::loopback(2, kVirtualCameraLabel), V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING)},
                      false,
                      0},
        DiscoveryCase{"LabelOnANodeThatCannotBeOpened", {unreadable(FakeV4l2Io::loopback(2, kVirtualCameraLabel))}, false, 0},
        DiscoveryCase{"TheRightDevice", {FakeV4l2Io::loopback(0, kVirtualCameraLabel)}, true, 1},
        DiscoveryCase{"TheRightDeviceAmongOthers",
                      {webcam(0), FakeV4l2Io::loopback(1, "OBS Virtual Camera"),
                       withCaps(FakeV4l2Io::loopback(2, kVirtualCameraLabel), V4L2_CAP_VIDEO_CAPTURE),
                       FakeV4l2Io::loopback(5, kVirtualCameraLabel)},
                      true,
                      6}),
    [](const ::testing::TestParamInfo<DiscoveryCase>& info) { return std::string(info.param.name); });

class V4l2FeedTest : public ::testing::Test, protected ShimDevices {
protected:
    // The virtual camera's device at /dev/video<number>, taking only these formats when given.
    void addCamera(int number = 0, std::vector<uint32_t> formats = {}) {
        auto node = FakeV4l2Io::loopback(number, kVirtualCameraLabel);
        // An empty list keeps the formats the fake loopback device has by default, so tests that
        // don't care about formats need not name any.
        if (!formats.empty()) node.formats = std::move(formats);
        io.addNode(node);
    }
};

// The wait between the pictures is needed: a picture sent while the first is still being written
// would be dropped, and the second write would never come.
TEST_F(V4l2FeedTest, PicturesAreWrittenWholeOneAtATime) {
    addCamera(3);
    QVCamExModel model;
    model.setupCamExModel();
    ASSERT_TRUE(model.isAlreadySetupModel());
    model.sendSampleBuffer(picture(40));
    ASSERT_TRUE(io.waitForWrites(1, 5000));
    // The finished write is the device's "taken": the next picture may go.
    ASSERT_TRUE(waitUntil([&] { return model.shouldEnqueue(); }));
    model.sendSampleBuffer(picture(90));
    ASSERT_TRUE(io.waitForWrites(2, 5000));
    const auto writes = io.writes();
    ASSERT_EQ(writes.size(), 2u);
    for (const auto& w : writes) {
        EXPECT_EQ(w.number, 3);
        EXPECT_EQ(w.size, size_t(1280 * 720 * 3 / 2));
    }
    EXPECT_EQ(writes[0].head, std::vector<uint8_t>(64, 40));
    EXPECT_EQ(writes[1].head, std::vector<uint8_t>(64, 90));
}

// The size shows that the padding is gone and the two ends show the order: the first 64 bytes are
// luma 70, the last 64 are V at 150. Leftover padding would bring in zeros or shift the end.
TEST_F(V4l2FeedTest, PaddedPicturesAreWrittenPacked) {
    addCamera();
    QVCamExModel model;
    model.setupCamExModel();
    model.sendSampleBuffer(paddedPicture(70));
    ASSERT_TRUE(io.waitForWrites(1, 5000));
    const auto w = io.writes().front();
    EXPECT_EQ(w.size, size_t(1280 * 720 * 3 / 2));
    EXPECT_EQ(w.head, std::vector<uint8_t>(64, 70));
    EXPECT_EQ(w.tail, std::vector<uint8_t>(64, 150));  // the end of the V plane, no padding in between
}

// I420 is tried first and refused, so two attempts are recorded and the second is YUYV. That
// format takes 4 bytes for 2 pixels, 1843200 for the picture, which means the model's I420 has to
// be converted before writing.
TEST_F(V4l2FeedTest, ADeviceThatRefusesI420GetsYuyv) {
    addCamera(0, {V4L2_PIX_FMT_YUYV});
    QVCamExModel model;
    model.setupCamExModel();
    ASSERT_TRUE(model.hasStreamQueue());
    const auto formats = io.setFormats();
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[1].pixelFormat, uint32_t(V4L2_PIX_FMT_YUYV));
    model.sendSampleBuffer(picture(60));
    ASSERT_TRUE(io.waitForWrites(1, 5000));
    const auto w = io.writes().front();
    EXPECT_EQ(w.size, size_t(1280 * 720 * 2));
    // Y, U, Y, V: luma 60, chroma 128.
    EXPECT_EQ(w.head[0], 60);
    EXPECT_EQ(w.head[1], 128);
    EXPECT_EQ(w.head[2], 60);
    EXPECT_EQ(w.head[3], 128);
}

// Being set up means that the device and its stream were found; having a queue means that the
// stream also started. Here only the first is true, and the descriptor opened for the attempts
// must be closed again.
TEST_F(V4l2FeedTest, ADeviceThatTakesNoFormatLeavesTheModelSetUpWithoutAQueue) {
    addCamera(0, {V4L2_PIX_FMT_MJPEG});
    QVCamExModel model;
    model.setupCamExModel();
    EXPECT_TRUE(model.isAlreadySetupModel());
    EXPECT_FALSE(model.hasStreamQueue());
    EXPECT_EQ(io.openDescriptors(), 0);
    model.sendSampleBuffer(picture(60));
    EXPECT_EQ(io.writeCount(), 0u);
}

// --- pacing and lifecycle on the fake sink ----------------------------------------------------

class CamExModelTest : public ::testing::Test {
protected:
    void SetUp() override { VirtualCameraSystem::setCurrent(&camera); }
    void addCamera(std::vector<uint32_t> streams = {1}, bool refuseStart = false) {
        camera.addDevice({{9, kLabel, QStringLiteral("uid-9")}, std::move(streams), refuseStart});
    }
    FakeVirtualCameraSystem camera;
};

// Pictures that come too early are dropped, not kept for later: 1 is written and 2 is lost, then
// after the callback 3 is written and 4 is lost. Had 2 been kept, it would show up in place of 3.
TEST_F(CamExModelTest, TwoPicturesBeforeTheAlteredCallbackWriteOne) {
    addCamera();
    QVCamExModel model;
    model.setupCamExModel();
    model.sendSampleBuffer(picture(1));
    model.sendSampleBuffer(picture(2));
    ASSERT_EQ(camera.enqueued().size(), 1u);
    EXPECT_EQ(camera.enqueued()[0].planes[0][0], 1);
    ASSERT_TRUE(camera.fireAltered());
    model.sendSampleBuffer(picture(3));
    model.sendSampleBuffer(picture(4));
    ASSERT_EQ(camera.enqueued().size(), 2u);
    EXPECT_EQ(camera.enqueued()[1].planes[0][0], 3);
}

// A second start would leave two streams running with only one known to the model, so the teardown
// could not stop both.
TEST_F(CamExModelTest, SetupTwiceDoesNothingTheSecondTime) {
    addCamera();
    QVCamExModel model;
    model.setupCamExModel();
    model.setupCamExModel();
    EXPECT_EQ(camera.started().size(), 1u);
    EXPECT_EQ(camera.runningStreams(), 1);
    EXPECT_EQ(camera.started()[0].width, 1280);
    EXPECT_EQ(camera.started()[0].height, 720);
}

// The streaming flag stays true after the teardown, so it cannot be what guards a write. Pictures
// may go on arriving after a disconnect, and they are dropped because the model is no longer set
// up.
TEST_F(CamExModelTest, AfterTeardownNothingIsWrittenThoughStillStreaming) {
    addCamera();
    QVCamExModel model;
    model.setupCamExModel();
    model.teardownCamExModel();
    EXPECT_FALSE(model.isAlreadySetupModel());
    EXPECT_TRUE(model.isStreaming());
    EXPECT_EQ(model.currentDeviceID(), 0u);
    EXPECT_EQ(camera.runningStreams(), 0);
    model.sendSampleBuffer(picture(5));
    EXPECT_TRUE(camera.enqueued().empty());
    // A new setup starts a new stream, and pictures flow again.
    model.setupCamExModel();
    model.sendSampleBuffer(picture(6));
    EXPECT_EQ(camera.started().size(), 2u);
    EXPECT_EQ(camera.enqueued().size(), 1u);
}

TEST_F(CamExModelTest, ATeardownFromAWorkerDuringTheSetupUndoesIt) {
    addCamera();
    QVCamExModel model;
    // The setup on the main thread is held while its stream starts...
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    // The hook runs inside the stream start and holds it there until the test lets go. It fulfils
    // the promise once only; a second start would throw, which is fine as long as there is one
    // setup.
    camera.setStartHook([&] {
        entered.set_value();
        released.wait();
    });
    std::thread setup([&] { model.setupCamExModel(); });
    // From here on the setup is certainly halfway through, and the teardown below meets it there.
    entered.get_future().wait();
    // ...when the disconnect's worker tears the camera down. It may not find "nothing set up" and
    // return: it waits for the setup and undoes it.
    std::atomic<pid_t> worker{0};
    std::atomic<bool> returned{false};
    std::thread teardown([&] {
        worker = ::gettid();
        model.teardownCamExModel();
        returned = true;
    });
    // Goes on when the teardown has either returned too early or fallen asleep on its wait.
    // Releasing the setup before that could let it finish first, and the two would not overlap.
    ASSERT_TRUE(waitUntil([&] { return returned.load() || (worker.load() && threadState(worker.load()) == 'S'); }));
    release.set_value();
    setup.join();
    teardown.join();
    // The hook refers to locals of this test, while the camera belongs to the fixture and lives
    // longer.
    camera.setStartHook({});

    EXPECT_FALSE(model.isAlreadySetupModel());
    // One start and no running stream show that the setup did go through and was then undone, not
    // merely prevented.
    EXPECT_EQ(camera.started().size(), 1u);
    EXPECT_EQ(camera.runningStreams(), 0);
    model.sendSampleBuffer(picture(9));
    EXPECT_TRUE(camera.enqueued().empty());
}

// Without a stream to write to, the device is treated as not found, unlike a stream that exists
// but refuses to start, as in the next test.
TEST_F(CamExModelTest, ADeviceWithoutASinkStreamIsNeverFed) {
    addCamera({});
    QVCamExModel model;
    model.setupCamExModel();
    EXPECT_FALSE(model.isAlreadySetupModel());
    model.sendSampleBuffer(picture(7));
    EXPECT_TRUE(camera.started().empty());
    EXPECT_TRUE(camera.enqueued().empty());
}

// The device and stream are found, so the model stays set up, but with no queue each picture is
// dropped.
TEST_F(CamExModelTest, AStreamThatCannotStartLeavesTheModelSetUpAndDropsPictures) {
    addCamera({1}, true);
    QVCamExModel model;
    model.setupCamExModel();
    EXPECT_TRUE(model.isAlreadySetupModel());
    EXPECT_FALSE(model.hasStreamQueue());
    model.sendSampleBuffer(picture(8));
    EXPECT_TRUE(camera.enqueued().empty());
}

// A failed listing gives an empty list of ids and must not be remembered: the model stays not set
// up, so the second setup is not skipped as a repeat and finds the device.
TEST_F(CamExModelTest, AnUnreadableDeviceListLeavesTheModelNotSetUp) {
    addCamera();
    camera.setDeviceListFails(true);
    QVCamExModel model;
    model.setupCamExModel();
    EXPECT_FALSE(model.isAlreadySetupModel());
    EXPECT_TRUE(QVCoreMediaIOUtil::getDeviceIDs().empty());
    // The next setup tries again.
    camera.setDeviceListFails(false);
    model.setupCamExModel();
    EXPECT_TRUE(model.isAlreadySetupModel());
}

}  // namespace
