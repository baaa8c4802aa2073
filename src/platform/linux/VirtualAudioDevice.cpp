#include "platform/VirtualAudioDevice.h"

#include "platform/Clock.h"
#include "platform/DatagramSender.h"
#include "platform/Log.h"
#include "platform/linux/PulseRecorder.h"

#include <QObject>
#include <algorithm>
#include <cerrno>
#include <functional>

struct VirtualAudioDevice::Forwarder {
    std::unique_ptr<PulseRecorder> recorder = std::make_unique<PulseRecorder>();
    std::shared_ptr<DatagramSender> sender;

    // The recorder goes first, so no samples arrive at a closed socket.
    ~Forwarder() { recorder.reset(); }

    // Datagrams never split a frame and never exceed kMaxDatagramBytes; when nobody keeps
    // up, samples are dropped rather than delayed. A datagram's worth of pure silence is what the
    // device plays when nothing plays into it: not sent.
    void send(const uint8_t* data, size_t n) {
        // Each run of datagrams with sound goes in one call, so in one system call.
        size_t run = 0, runLength = 0;
        for (size_t at = 0; at < n; at += kMaxDatagramBytes) {
            const size_t length = std::min(n - at, size_t(kMaxDatagramBytes));
            if (silent(data + at, length)) {
                if (runLength) sender->send(data + run, runLength, kMaxDatagramBytes, kBytesPerFrame);
                runLength = 0;
                continue;
            }
            if (!runLength) run = at;
            runLength += length;
        }
        if (runLength) sender->send(data + run, runLength, kMaxDatagramBytes, kBytesPerFrame);
    }

    static bool silent(const uint8_t* data, size_t n) {
        return std::all_of(data, data + n, [](uint8_t b) { return b == 0; });
    }
};

VirtualAudioDevice::VirtualAudioDevice(const QString& name, quint16 port)
    : name_(name), port_(port), sender_(std::make_shared<DatagramSender>()), context_(std::make_unique<QObject>()) {
    if (auto err = sender_->open(QStringLiteral("127.0.0.1"), port_))
        QVLogWarn("audio forwarder: no socket to send from: {}", err->message);
}

// The forwarder goes first: after it no notice can be queued, and the context then drops the
// queued ones and any pending retry.
VirtualAudioDevice::~VirtualAudioDevice() { stopForwarding(); }

OptionalError VirtualAudioDevice::install(AudioDevices& devices, const QString& name) {
    QStringList names;
    if (auto err = devices.deviceNames(names)) return err;
    if (names.contains(name)) return std::nullopt;

    // Some servers make a new device the default; the user's choice must stay as it was.
    QString before;
    const bool knowBefore = !devices.defaultOutput(before) && !before.isEmpty();
    if (auto err = devices.addVirtualOutput(name, kSampleRate, kChannels)) return err;
    QString after;
    if (knowBefore && !devices.defaultOutput(after) && after == name) devices.setDefaultOutput(before);
    QVLogInfo("virtual audio device {} added", name);
    return std::nullopt;
}

OptionalError VirtualAudioDevice::uninstall(AudioDevices& devices, const QString& name) {
    if (auto err = devices.removeVirtualOutput(name)) return err;
    QVLogInfo("virtual audio device {} removed", name);
    return std::nullopt;
}

std::unique_ptr<VirtualAudioDevice::Forwarder> VirtualAudioDevice::makeForwarder(const QString& name,
                                                                                 std::shared_ptr<DatagramSender> sender,
                                                                                 int timeoutMs, OptionalError& err) {
    if (!sender->isOpen()) {
        err = Error{kPosixErrorDomain, EBADF, "the audio forwarder has no socket to send from"};
        return nullptr;
    }
    auto f = std::make_unique<Forwarder>();
    f->sender = std::move(sender);

    PulseRecorder::Format format;
    format.sampleFormat = PA_SAMPLE_FLOAT32LE;
    format.sampleRate = kSampleRate;
    format.channels = kChannels;
    // A datagram leaves as soon as it is whole: one wake-up of this thread for each; the cast
    // reads them at its own turns and spaces its packets out at the sound's pace. Not as often
    // as the server sends: each sending would wake this thread. The server is asked to send at
    // least half a datagram's worth that often, however long a latency the player asks for.
    format.fragmentBytes = kMaxDatagramBytes / 2;
    format.handOverBytes = kMaxDatagramBytes;
    // The device hands on only what is played into it: while nothing plays, nothing is read.
    format.pauseWhileSinkIdle = true;
    Forwarder* raw = f.get();
    if ((err = f->recorder->start("Quorvi audio forwarder", (name + ".monitor").toUtf8(), format, timeoutMs,
                                  [raw](const uint8_t* data, size_t n) { raw->send(data, n); }))) {
        return nullptr;
    }
    return f;
}

void VirtualAudioDevice::adopt(std::unique_ptr<Forwarder> f) {
    QObject* context = context_.get();
    f->recorder->setOnServerLost([this, context] {
        QMetaObject::invokeMethod(context, [this] { serverLost(); }, Qt::QueuedConnection);
    });
    forwarder_ = std::move(f);
    QVLogInfo("audio forwarder: {} to 127.0.0.1:{}", name_, port_);
}

void VirtualAudioDevice::startWhereTheServerIsAsked(AudioDevices& devices, bool install,
                                                    std::function<void(const OptionalError&)> then) {
    const LatestAsk::Ticket start = starts_.ask();
    starting_ = true;
    struct Started {
        std::unique_ptr<Forwarder> forwarder;
        OptionalError error;
    };
    auto started = std::make_shared<Started>();
    devices.converse(
        [start, started, install, name = name_, sender = sender_](AudioDevices& d) {
            if (!start.current()) return;
            if (install && (started->error = VirtualAudioDevice::install(d, name))) return;
            if (!start.current()) return;
            started->forwarder = makeForwarder(name, sender, kStartTimeoutMs, started->error);
            // A stop came while the server was asked: nothing records after it.
            if (!start.current()) started->forwarder.reset();
        },
        [this, start, started, then = std::move(then)] {
            if (!start.current()) return;  // stopped, or this device is gone
            starting_ = false;
            if (started->forwarder) adopt(std::move(started->forwarder));
            then(started->error);
            // The server went away before its loss could be told.
            if (forwarder_ && !isForwarding()) serverLost();
        });
}

void VirtualAudioDevice::startForwardingLater(AudioDevices& devices) {
    if (isForwarding() || starting_) return;
    stopForwarding();
    startWhereTheServerIsAsked(devices, false, [this, &devices](const OptionalError& err) {
        if (!err) return;
        if (!devices.isNoAnswer(*err)) {
            QVLogWarn("audio forwarder did not start: {}", err->message);
            return;
        }
        QVLogWarn("audio forwarder: the sound server did not answer; it starts once the server does");
        startWait_ = devices.waitForAnswer([this, &devices] { startForwardingLater(devices); });
    });
}

void VirtualAudioDevice::stopForwarding() {
    starts_.drop();
    starting_ = false;
    startWait_.reset();
    forwarder_.reset();
    recoveryDelayMs_ = 0;
}

void VirtualAudioDevice::recoverAfterServerLoss(AudioDevices* devices, std::function<void()> recovered) {
    recoveryDevices_ = devices;
    recovered_ = std::move(recovered);
}

void VirtualAudioDevice::serverLost() {
    if (!forwarder_ || !recoveryDevices_ || recoveryDelayMs_ > 0) return;
    QVLogWarn("audio forwarder: the sound server went away; {} is set up again once it is back", name_);
    forwarder_.reset();
    recoveryDelayMs_ = kFirstRecoveryDelayMs;
    Clock::current().singleShot(recoveryDelayMs_, context_.get(), [this] { tryRecovery(); });
}

void VirtualAudioDevice::tryRecovery() {
    if (recoveryDelayMs_ == 0 || !recoveryDevices_) return;  // stopped meanwhile
    const qint64 delay = recoveryDelayMs_;
    startWhereTheServerIsAsked(*recoveryDevices_, true, [this, delay](const OptionalError& err) {
        if (!err) {
            QVLogInfo("audio forwarder: {} is back after the sound server returned", name_);
            recoveryDelayMs_ = 0;
            if (recovered_) recovered_();
            return;
        }
        QVLogDebug("audio forwarder: the sound server is not back yet ({})", err->message);
        recoveryDelayMs_ = std::min(delay * 2, kMaxRecoveryDelayMs);
        Clock::current().singleShot(recoveryDelayMs_, context_.get(), [this] { tryRecovery(); });
    });
}

bool VirtualAudioDevice::isForwarding() const { return forwarder_ && forwarder_->recorder->isRecording(); }

quint64 VirtualAudioDevice::datagramsSent() const { return forwarder_ ? forwarder_->sender->sent() : 0; }

quint16 VirtualAudioDevice::sourcePort() const { return sender_->localPort(); }
