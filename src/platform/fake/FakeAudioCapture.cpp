/*
 * Keeps one running capture at a time behind a mutex: startCapture makes its new session the
 * running one, deliver passes samples to that session's callback, and destroying the session ends
 * the capture. A session holds a plain pointer to its owner, which must outlive it.
 */
#include "platform/fake/FakeAudioCapture.h"

class FakeAudioCapture::Session final : public AudioCaptureSession {
public:
    Session(FakeAudioCapture* owner, Samples onSamples) : owner_(owner), onSamples_(std::move(onSamples)) {}
    ~Session() override {
        std::lock_guard lock(owner_->mutex_);
        // A later start may have taken over; destroying the older session must leave the newer one
        // running.
        if (owner_->running_ == this) owner_->running_ = nullptr;
    }
    bool isRunning() const override {
        std::lock_guard lock(owner_->mutex_);
        return owner_->running_ == this;
    }
    FakeAudioCapture* owner_;
    Samples onSamples_;
};

OptionalError FakeAudioCapture::captureDeviceIds(QStringList& out) {
    if (failList) return Error{"FakeAudioCapture", 5, "list failed"};
    out = ids;
    return std::nullopt;
}

OptionalError FakeAudioCapture::startCapture(const QString& deviceId, const AudioCaptureFormat& format,
                                             Samples onSamples, std::unique_ptr<AudioCaptureSession>& session) {
    ++starts;
    lastFormat = format;
    lastDeviceId = deviceId;
    if (failStart || !ids.contains(deviceId)) return Error{"FakeAudioCapture", 6, "start failed"};
    auto s = std::make_unique<Session>(this, std::move(onSamples));
    {
        std::lock_guard lock(mutex_);
        running_ = s.get();
    }
    // Done outside the lock: a previous session held in the caller's pointer is destroyed here,
    // and its destructor takes the same mutex.
    session = std::move(s);
    return std::nullopt;
}

bool FakeAudioCapture::deliver(const QByteArray& pcm) {
    // Held while the samples are handed over, so the session cannot go meanwhile.
    std::lock_guard lock(mutex_);
    if (!running_) return false;
    // The callback must not call isRunning or isCapturing, or destroy the session: these lock the
    // mutex already held here.
    running_->onSamples_(pcm);
    return true;
}

bool FakeAudioCapture::isCapturing() const {
    std::lock_guard lock(mutex_);
    return running_ != nullptr;
}
