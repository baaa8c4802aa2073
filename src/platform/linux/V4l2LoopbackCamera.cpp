/*
 * Feeds pictures to a v4l2loopback device so that it serves as a virtual camera. The system part
 * finds device nodes, asks each for its name and capabilities, and sets the output format; the
 * stream it then returns owns the open descriptor and writes I420 pictures from a queue of its own
 * until stop(). A device id is the node number plus one, which leaves 0 free to mean no device.
 * Queries open the node afresh and close it again, so nothing about a device is remembered between
 * calls.
 */
#include "platform/linux/V4l2LoopbackCamera.h"

#include "platform/Installed.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"

#include <QDir>
#include <libyuv.h>
#include <linux/videodev2.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

// --- the real calls ----------------------------------------------------------

std::vector<int> V4l2Io::videoNodes() {
    std::vector<int> numbers;
    // QDir counts device nodes as neither files nor directories: the System filter is what lists
    // them.
    const QStringList names = QDir(QStringLiteral("/dev")).entryList({QStringLiteral("video*")}, QDir::System);
    for (const QString& name : names) {
        bool ok = false;
        const int n = name.mid(5).toInt(&ok);
        if (ok && n >= 0) numbers.push_back(n);
    }
    // Sorted as numbers, so video2 comes before video10, which it would not by name.
    std::sort(numbers.begin(), numbers.end());
    return numbers;
}

// O_CLOEXEC keeps programs started meanwhile from inheriting the node and holding it open after
// the stream has closed it.
int V4l2Io::open(const char* path, int flags) { return ::open(path, flags | O_CLOEXEC); }

int V4l2Io::close(int fd) { return ::close(fd); }

int V4l2Io::ioctl(int fd, unsigned long request, void* arg) {
    int r;
    // A signal can interrupt the call before it has done anything; it is repeated, so callers see
    // only real errors.
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}

ssize_t V4l2Io::write(int fd, const void* data, size_t size) {
    ssize_t r;
    do {
        r = ::write(fd, data, size);
    } while (r < 0 && errno == EINTR);
    return r;
}

V4l2Io& V4l2Io::system() {
    static V4l2Io io;
    return io;
}

// --- the stream ----------------------------------------------------------------

namespace {

// The driver's text fields have a fixed size: the text ends at the first NUL, or at the field's
// end where it fills the field.
QString fixedText(const uint8_t* bytes, size_t size) {
    return QString::fromUtf8(reinterpret_cast<const char*>(bytes), qsizetype(strnlen(reinterpret_cast<const char*>(bytes), size)));
}

// One open device in one agreed size and format. enqueue() checks a picture on the caller's
// thread; writeFrame() converts and writes it on the queue, the only place that touches buffer_.
class V4l2LoopbackStream final : public VirtualCameraStream {
public:
    V4l2LoopbackStream(V4l2Io* io, int fd, int width, int height, uint32_t pixelFormat, std::function<void()> altered)
        : io_(io),
          fd_(fd),
          width_(width),
          height_(height),
          pixelFormat_(pixelFormat),
          altered_(std::move(altered)),
          queue_(std::make_unique<SerialQueue>(QStringLiteral("virtual camera writer"))) {}

    ~V4l2LoopbackStream() override { stop(); }

    // True means queued, not written: a write that fails later is only logged.
    bool enqueue(const VirtualCameraFrame& frame) override {
        if (stopped_ || !queue_) return false;
        if (!frame.isValid() || frame.width != width_ || frame.height != height_) {
            QVLogErrorLimited("virtual camera: picture {}x{} does not fit the device's {}x{}", frame.width, frame.height,
                              width_, height_);
            return false;
        }
        // The job holds a bare this, so stop() has to end the queue before the object goes.
        queue_->async([this, frame] { writeFrame(frame); });
        return true;
    }

    void stop() override {
        stopped_ = true;
        // Joins the writer: what it still had queued sees stopped_ and writes nothing.
        queue_.reset();
        // Closed only after the writer has ended: earlier, a running write could hit a closed
        // descriptor, or another file that was given the same number.
        if (fd_ >= 0) io_->close(fd_);
        // Lets stop() run twice, as it does when the destructor follows an explicit call.
        fd_ = -1;
    }

private:
    void writeFrame(const VirtualCameraFrame& frame) {
        if (stopped_) return;
        // The chroma planes have half the size, rounded up so that an odd last column or row keeps
        // its colour: 641x361 gives 321x181.
        const size_t w = size_t(width_), h = size_t(height_), cw = (w + 1) / 2, ch = (h + 1) / 2;
        const uint8_t* out = nullptr;
        size_t outSize = 0;
        // Only planes without padding that follow each other directly in memory can go out in one
        // write without a copy.
        if (pixelFormat_ == V4L2_PIX_FMT_YUV420 && frame.strides[0] == int(w) && frame.strides[1] == int(cw) &&
            frame.strides[2] == int(cw) && frame.planes[1] == frame.planes[0] + w * h &&
            frame.planes[2] == frame.planes[1] + cw * ch) {
            // Already one packed picture (a scaled one is): written as it is.
            out = frame.planes[0];
            outSize = w * h + 2 * cw * ch;
        } else if (pixelFormat_ == V4L2_PIX_FMT_YUYV) {
            // YUYV stores pixels in pairs of four bytes, so an odd width is rounded up: 641 pixels
            // take 642 * 2 = 1284 bytes a row, the same figure startStream() gives the device.
            buffer_.resize(((w + 1) & ~size_t(1)) * 2 * h);
            libyuv::I420ToYUY2(frame.planes[0], frame.strides[0], frame.planes[1], frame.strides[1], frame.planes[2],
                               frame.strides[2], buffer_.data(), int(((w + 1) & ~size_t(1)) * 2), width_, height_);
        } else {
            // An I420 device, but padded or scattered planes: they are packed as Y, U, V. 640x480
            // takes 307200 + 2 * 76800 = 460800 bytes.
            buffer_.resize(w * h + 2 * cw * ch);
            uint8_t* y = buffer_.data();
            uint8_t* u = y + w * h;
            uint8_t* v = u + cw * ch;
            libyuv::I420Copy(frame.planes[0], frame.strides[0], frame.planes[1], frame.strides[1], frame.planes[2],
                             frame.strides[2], y, int(w), u, int(cw), v, int(cw), width_, height_);
        }
        // Only the direct branch sets outSize, so 0 means that the picture was built in buffer_.
        if (outSize == 0) {
            out = buffer_.data();
            outSize = buffer_.size();
        }
        // v4l2loopback takes one write as one whole picture.
        const ssize_t written = io_->write(fd_, out, outSize);
        // The rest of a short write is not sent after it, since it would count as a picture of its
        // own.
        if (written != ssize_t(outSize))
            QVLogErrorLimited("virtual camera: write of {} bytes gave {} ({})", outSize, written,
                              written < 0 ? std::strerror(errno) : "short");
        // Called on the queue, also after a failed write, but not once stop() has begun.
        if (!stopped_ && altered_) altered_();
    }

    V4l2Io* io_;
    int fd_;
    const int width_;
    const int height_;
    const uint32_t pixelFormat_;
    std::function<void()> altered_;
    std::atomic<bool> stopped_{false};
    std::vector<uint8_t> buffer_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace

// --- the devices -----------------------------------------------------------------

V4l2LoopbackCameraSystem::V4l2LoopbackCameraSystem(V4l2Io* io) : io_(io) {}

QString V4l2LoopbackCameraSystem::nodePath(uint32_t deviceID) {
    // Undoes the plus one: id 1 is /dev/video0. The wider type makes id 0 give -1 instead of
    // wrapping round to 4294967295.
    return QStringLiteral("/dev/video%1").arg(qint64(deviceID) - 1);
}

std::optional<V4l2LoopbackCameraSystem::Capabilities> V4l2LoopbackCameraSystem::query(uint32_t deviceID) {
    if (deviceID == 0) return std::nullopt;
    const QByteArray path = nodePath(deviceID).toLocal8Bit();
    const int fd = io_->open(path.constData(), O_RDWR | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    v4l2_capability cap{};
    const int r = io_->ioctl(fd, VIDIOC_QUERYCAP, &cap);
    io_->close(fd);
    // Nodes that are not V4L2 devices fail the query and count as absent, like those that cannot
    // be opened.
    if (r < 0) return std::nullopt;
    Capabilities out;
    out.card = fixedText(cap.card, sizeof cap.card);
    out.busInfo = fixedText(cap.bus_info, sizeof cap.bus_info);
    // The capabilities of this node, where the driver tells them apart from the whole device's.
    out.caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) ? cap.device_caps : cap.capabilities;
    // deviceUID() hands this out as the device's identity, so it must not be empty.
    if (out.busInfo.isEmpty()) out.busInfo = nodePath(deviceID);
    return out;
}

std::optional<VirtualCameraSystem::Device> V4l2LoopbackCameraSystem::captureDeviceWithName(const QString& name) {
    // Nodes come in ascending order, so of two devices with the same card name the lower number
    // wins. One that does not announce video output is passed over, as pictures could not be
    // written to it.
    for (int n : io_->videoNodes()) {
        const uint32_t id = uint32_t(n) + 1;
        const auto caps = query(id);
        if (!caps || caps->card != name || !(caps->caps & V4L2_CAP_VIDEO_OUTPUT)) continue;
        return Device{id, caps->card, caps->busInfo};
    }
    return std::nullopt;
}

std::optional<std::vector<uint32_t>> V4l2LoopbackCameraSystem::deviceIDs() {
    std::vector<uint32_t> ids;
    for (int n : io_->videoNodes()) ids.push_back(uint32_t(n) + 1);
    return ids;
}

std::optional<QString> V4l2LoopbackCameraSystem::deviceUID(uint32_t deviceID) {
    const auto caps = query(deviceID);
    if (!caps) return std::nullopt;
    return caps->busInfo;
}

std::optional<std::vector<uint32_t>> V4l2LoopbackCameraSystem::streams(uint32_t deviceID) {
    const auto caps = query(deviceID);
    if (!caps) return std::nullopt;
    if (caps->caps & V4L2_CAP_VIDEO_OUTPUT) return std::vector<uint32_t>{kOutputStreamID};
    // An empty list is a device that answered but takes no output; nullopt is one that could not
    // be asked.
    return std::vector<uint32_t>{};
}

std::unique_ptr<VirtualCameraStream> V4l2LoopbackCameraSystem::startStream(uint32_t deviceID, uint32_t streamID, int width,
                                                                           int height, std::function<void()> altered) {
    if (deviceID == 0 || streamID != kOutputStreamID || width <= 0 || height <= 0) return nullptr;
    const QByteArray path = nodePath(deviceID).toLocal8Bit();
    // Without O_NONBLOCK, unlike in query(): a write may wait, which holds up the stream's queue
    // and not the caller of enqueue().
    const int fd = io_->open(path.constData(), O_RDWR);
    if (fd < 0) {
        QVLogError("virtual camera: cannot open {}: {}", path.constData(), std::strerror(errno));
        return nullptr;
    }
    // I420 first (no conversion); YUYV where the device will not take it.
    for (const uint32_t pixelFormat : {uint32_t(V4L2_PIX_FMT_YUV420), uint32_t(V4L2_PIX_FMT_YUYV)}) {
        // Built anew for each format, because the driver writes its own choice back into it.
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_OUTPUT;
        fmt.fmt.pix.width = uint32_t(width);
        fmt.fmt.pix.height = uint32_t(height);
        fmt.fmt.pix.pixelformat = pixelFormat;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        const uint32_t w = uint32_t(width), h = uint32_t(height);
        if (pixelFormat == V4L2_PIX_FMT_YUYV) {
            fmt.fmt.pix.bytesperline = ((w + 1) & ~1u) * 2;
            fmt.fmt.pix.sizeimage = fmt.fmt.pix.bytesperline * h;
        } else {
            fmt.fmt.pix.bytesperline = w;
            fmt.fmt.pix.sizeimage = w * h + 2 * ((w + 1) / 2) * ((h + 1) / 2);
        }
        fmt.fmt.pix.colorspace = V4L2_COLORSPACE_SMPTE170M;
        if (io_->ioctl(fd, VIDIOC_S_FMT, &fmt) < 0) continue;
        // VIDIOC_S_FMT may succeed with a format other than the one asked for. Pictures are
        // written in exactly this size and layout, so an adjusted answer counts as a refusal.
        if (fmt.fmt.pix.pixelformat != pixelFormat || fmt.fmt.pix.width != w || fmt.fmt.pix.height != h) continue;
        QVLogInfo("virtual camera: {} set to {}x{} {}", path.constData(), width, height,
                  pixelFormat == V4L2_PIX_FMT_YUYV ? "YUYV" : "I420");
        // From here the stream owns fd and closes it in stop().
        return std::make_unique<V4l2LoopbackStream>(io_, fd, width, height, pixelFormat, std::move(altered));
    }
    QVLogError("virtual camera: {} takes neither I420 nor YUYV at {}x{}", path.constData(), width, height);
    // No stream took the descriptor over, so it is closed here.
    io_->close(fd);
    return nullptr;
}

// --- the process-wide system ------------------------------------------------------

VirtualCameraSystem& VirtualCameraSystem::current() {
    return Installed<VirtualCameraSystem>::orSystem<V4l2LoopbackCameraSystem>();
}

void VirtualCameraSystem::setCurrent(VirtualCameraSystem* system) { Installed<VirtualCameraSystem>::set(system); }
