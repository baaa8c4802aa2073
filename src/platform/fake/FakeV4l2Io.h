#pragma once

#include "platform/linux/V4l2LoopbackCamera.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

// Stands in for the kernel behind the v4l2loopback backend: a table of /dev/videoN nodes that
// answer VIDIOC_QUERYCAP and VIDIOC_S_FMT, and record what is written to them.
class FakeV4l2Io final : public V4l2Io {
public:
    struct Node {
        int number = 0;
        std::string card;
        std::string busInfo;
        // The node's capabilities (reported as device_caps).
        uint32_t caps = 0;
        // Pixel formats S_FMT keeps; any other is answered with the first of these.
        std::vector<uint32_t> formats;
        // open() fails with EACCES.
        bool unreadable = false;
    };
    struct SetFormat {
        int number = 0;
        uint32_t type = 0;
        uint32_t width = 0;
        uint32_t height = 0;
        uint32_t pixelFormat = 0;
    };
    struct Write {
        int number = 0;
        size_t size = 0;
        // The first bytes written (the start of the Y plane), to tell pictures apart.
        std::vector<uint8_t> head;
        // The last bytes written.
        std::vector<uint8_t> tail;
    };

    // A node as a v4l2loopback device loaded with exclusive_caps=1 shows it before anyone writes.
    static Node loopback(int number, std::string card);

    void addNode(Node node);

    std::vector<int> videoNodes() override;
    int open(const char* path, int flags) override;
    int close(int fd) override;
    int ioctl(int fd, unsigned long request, void* arg) override;
    ssize_t write(int fd, const void* data, size_t size) override;

    std::vector<SetFormat> setFormats() const;
    std::vector<Write> writes() const;
    size_t writeCount() const;
    // Waits (up to timeoutMs) until at least count writes were made.
    bool waitForWrites(size_t count, int timeoutMs) const;
    int openDescriptors() const;
    // Keeps only the size of each write (no copy of its first bytes): for the benchmark.
    void setRecordHeads(bool record) { recordHeads_ = record; }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable written_;
    std::map<int, Node> nodes_;
    std::map<int, int> open_;  // fd -> node number
    int nextFd_ = 100;
    std::vector<SetFormat> setFormats_;
    std::vector<Write> writes_;
    bool recordHeads_ = true;
};
