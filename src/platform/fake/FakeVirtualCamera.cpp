/*
 * Keeps a list of made-up devices and plays the system's side of virtual camera streams.
 * startStream hands out a stream holding a plain pointer back to the system; the stream passes
 * frames to streamEnqueued and its end to streamStopped. running_ maps each live stream to its
 * altered function, which fireAltered calls on request. The system has to outlive streams not yet
 * stopped, since stopping one calls back into it.
 */
#include "platform/fake/FakeVirtualCamera.h"

class FakeVirtualCameraStream final : public VirtualCameraStream {
public:
    explicit FakeVirtualCameraStream(FakeVirtualCameraSystem* system) : system_(system) {}
    ~FakeVirtualCameraStream() override { stop(); }

    bool enqueue(const VirtualCameraFrame& frame) override {
        if (!system_) return false;
        system_->streamEnqueued(frame);
        return true;
    }
    // Clearing system_ makes a second stop do nothing, so the destructor can follow an explicit
    // stop, and makes later enqueue calls return false.
    void stop() override {
        if (system_) system_->streamStopped(this);
        system_ = nullptr;
    }

private:
    FakeVirtualCameraSystem* system_;
};

void FakeVirtualCameraSystem::addDevice(FakeDevice device) {
    std::lock_guard lock(mutex_);
    devices_.push_back(std::move(device));
}

std::optional<VirtualCameraSystem::Device> FakeVirtualCameraSystem::captureDeviceWithName(const QString& name) {
    std::lock_guard lock(mutex_);
    for (const FakeDevice& d : devices_)
        if (d.device.name == name) return d.device;
    return std::nullopt;
}

std::optional<std::vector<uint32_t>> FakeVirtualCameraSystem::deviceIDs() {
    std::lock_guard lock(mutex_);
    // nullopt stands for a failed query; an empty list means that no device was added.
    if (deviceListFails_) return std::nullopt;
    std::vector<uint32_t> ids;
    for (const FakeDevice& d : devices_) ids.push_back(d.device.id);
    return ids;
}

std::optional<QString> FakeVirtualCameraSystem::deviceUID(uint32_t deviceID) {
    std::lock_guard lock(mutex_);
    for (const FakeDevice& d : devices_)
        if (d.device.id == deviceID) return d.device.uniqueID;
    return std::nullopt;
}

std::optional<std::vector<uint32_t>> FakeVirtualCameraSystem::streams(uint32_t deviceID) {
    std::lock_guard lock(mutex_);
    for (const FakeDevice& d : devices_)
        if (d.device.id == deviceID) return d.streams;
    return std::nullopt;
}

void FakeVirtualCameraSystem::setStartHook(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    startHook_ = std::move(hook);
}

// streamID is recorded but not looked up in the device's streams. An unknown or refusing device
// gives nullptr and adds nothing to started_.
std::unique_ptr<VirtualCameraStream> FakeVirtualCameraSystem::startStream(uint32_t deviceID, uint32_t streamID, int width,
                                                                          int height, std::function<void()> altered) {
    std::function<void()> hook;
    {
        std::lock_guard lock(mutex_);
        hook = startHook_;
    }
    // Runs with the lock released: the hook may block or call this object's methods, and one
    // thread cannot lock a std::mutex twice.
    if (hook) hook();
    std::lock_guard lock(mutex_);
    for (const FakeDevice& d : devices_) {
        if (d.device.id != deviceID || d.refuseStart) continue;
        auto stream = std::make_unique<FakeVirtualCameraStream>(this);
        running_[stream.get()] = std::move(altered);
        started_.push_back({deviceID, streamID, width, height});
        return stream;
    }
    return nullptr;
}

void FakeVirtualCameraSystem::streamEnqueued(const VirtualCameraFrame& frame) {
    std::lock_guard lock(mutex_);
    enqueued_.push_back(frame);
}

void FakeVirtualCameraSystem::streamStopped(VirtualCameraStream* stream) {
    std::lock_guard lock(mutex_);
    running_.erase(stream);
}

std::vector<VirtualCameraFrame> FakeVirtualCameraSystem::enqueued() const {
    std::lock_guard lock(mutex_);
    return enqueued_;
}

std::vector<FakeVirtualCameraSystem::Started> FakeVirtualCameraSystem::started() const {
    std::lock_guard lock(mutex_);
    return started_;
}

int FakeVirtualCameraSystem::runningStreams() const {
    std::lock_guard lock(mutex_);
    return int(running_.size());
}

bool FakeVirtualCameraSystem::fireAltered() {
    std::function<void()> altered;
    {
        std::lock_guard lock(mutex_);
        if (running_.empty()) return false;
        // Copied out so that altered runs unlocked and can itself enqueue or stop a stream. With
        // several streams the map's first key is taken, which need not be the one started first.
        altered = running_.begin()->second;
    }
    if (altered) altered();
    return true;
}
