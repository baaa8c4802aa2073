/*
 * Imitates video device nodes in memory, reporting failure as the system calls do, with -1 and
 * errno. A test adds nodes, open() maps a new descriptor to a node number, and ioctl() and write()
 * look the node up through that descriptor and record what they were given. Functions here that
 * touch this state take the same mutex, so a test can wait in waitForWrites() while another thread
 * writes.
 */
#include "platform/fake/FakeV4l2Io.h"

#include <linux/videodev2.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

FakeV4l2Io::Node FakeV4l2Io::loopback(int number, std::string card) {
    Node node;
    node.number = number;
    node.card = std::move(card);
    node.busInfo = "platform:v4l2loopback-00" + std::to_string(number);
    node.caps = V4L2_CAP_VIDEO_OUTPUT | V4L2_CAP_READWRITE | V4L2_CAP_STREAMING;
    node.formats = {V4L2_PIX_FMT_YUV420, V4L2_PIX_FMT_YUYV};
    return node;
}

void FakeV4l2Io::addNode(Node node) {
    std::lock_guard lock(mutex_);
    // A node with the same number is replaced.
    nodes_[node.number] = std::move(node);
}

std::vector<int> FakeV4l2Io::videoNodes() {
    std::lock_guard lock(mutex_);
    std::vector<int> out;
    for (const auto& [number, node] : nodes_) out.push_back(number);
    return out;
}

int FakeV4l2Io::open(const char* path, int) {
    std::lock_guard lock(mutex_);
    const std::string p(path);
    const std::string prefix = "/dev/video";
    if (p.compare(0, prefix.size(), prefix) != 0) {
        errno = ENOENT;
        return -1;
    }
    const int number = std::atoi(p.c_str() + prefix.size());
    const auto it = nodes_.find(number);
    // Converting the number back to text rejects paths that atoi would let through: "/dev/video07"
    // parses as 7, but "7" differs from "07", so it is not found. A path without a number parses
    // as 0 and fails in the same way.
    if (it == nodes_.end() || std::to_string(number) != p.substr(prefix.size())) {
        errno = ENOENT;
        return -1;
    }
    if (it->second.unreadable) {
        errno = EACCES;
        return -1;
    }
    // Each open gets its own descriptor, so one node can be open several times at once.
    const int fd = nextFd_++;
    open_[fd] = number;
    return fd;
}

int FakeV4l2Io::close(int fd) {
    std::lock_guard lock(mutex_);
    if (open_.erase(fd) == 0) {
        errno = EBADF;
        return -1;
    }
    return 0;
}

int FakeV4l2Io::ioctl(int fd, unsigned long request, void* arg) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    const Node& node = nodes_.at(it->second);
    if (request == VIDIOC_QUERYCAP) {
        auto* cap = static_cast<v4l2_capability*>(arg);
        // Zeroing first and copying at most size - 1 bytes keeps each string terminated, since
        // strncpy adds no terminator when it cuts a long name.
        std::memset(cap, 0, sizeof *cap);
        std::strncpy(reinterpret_cast<char*>(cap->driver), "v4l2 loopback", sizeof cap->driver - 1);
        std::strncpy(reinterpret_cast<char*>(cap->card), node.card.c_str(), sizeof cap->card - 1);
        std::strncpy(reinterpret_cast<char*>(cap->bus_info), node.busInfo.c_str(), sizeof cap->bus_info - 1);
        cap->device_caps = node.caps;
        cap->capabilities = node.caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    if (request == VIDIOC_S_FMT) {
        auto* fmt = static_cast<v4l2_format*>(arg);
        // Recorded before the checks and before any substitution, so the list holds what the
        // caller asked for, refused requests included.
        setFormats_.push_back({node.number, fmt->type, fmt->fmt.pix.width, fmt->fmt.pix.height, fmt->fmt.pix.pixelformat});
        if (fmt->type != V4L2_BUF_TYPE_VIDEO_OUTPUT || !(node.caps & V4L2_CAP_VIDEO_OUTPUT) || node.formats.empty()) {
            errno = EINVAL;
            return -1;
        }
        // A pixel format the node lacks is replaced by its first one and the call still succeeds,
        // as V4L2 drivers may do. Callers must read the format back instead of relying on the
        // return value.
        if (std::find(node.formats.begin(), node.formats.end(), fmt->fmt.pix.pixelformat) == node.formats.end())
            fmt->fmt.pix.pixelformat = node.formats.front();
        return 0;
    }
    errno = ENOTTY;
    return -1;
}

ssize_t FakeV4l2Io::write(int fd, const void* data, size_t size) {
    std::lock_guard lock(mutex_);
    const auto it = open_.find(fd);
    if (it == open_.end()) {
        errno = EBADF;
        return -1;
    }
    Write w;
    w.number = it->second;
    w.size = size;
    if (recordHeads_) {
        const auto* bytes = static_cast<const uint8_t*>(data);
        // Keeps at most 64 bytes from each end, which overlap in short writes: of 100 bytes, the
        // head holds 0 to 63 and the tail 36 to 99. With 10 bytes, both hold the whole write.
        w.head.assign(bytes, bytes + std::min<size_t>(size, 64));
        w.tail.assign(bytes + size - std::min<size_t>(size, 64), bytes + size);
    }
    writes_.push_back(std::move(w));
    // Wakes waitForWrites(), which checks the count again once this call releases the mutex.
    written_.notify_all();
    return ssize_t(size);
}

std::vector<FakeV4l2Io::SetFormat> FakeV4l2Io::setFormats() const {
    std::lock_guard lock(mutex_);
    return setFormats_;
}

std::vector<FakeV4l2Io::Write> FakeV4l2Io::writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
}

size_t FakeV4l2Io::writeCount() const {
    std::lock_guard lock(mutex_);
    return writes_.size();
}

bool FakeV4l2Io::waitForWrites(size_t count, int timeoutMs) const {
    std::unique_lock lock(mutex_);
    // The count is compared with all recorded writes, not those made since the call, so it returns
    // at once if enough are already there. The result is false when the time runs out first.
    return written_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return writes_.size() >= count; });
}

int FakeV4l2Io::openDescriptors() const {
    std::lock_guard lock(mutex_);
    return int(open_.size());
}
