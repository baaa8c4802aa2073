/*
 * Forwards the receiver's microphone audio to the virtual microphone. A start or stop sets the on
 * flag and the accepted sender's address under one lock, then asks the virtual microphone to
 * follow in a conversation of its own. Audio buffers take another path: the sender is checked, the
 * buffer converted under the converter's lock, and the result sent by UDP to the port on which the
 * virtual microphone was started. A converter must have been set up with type 1 or 2 before a
 * buffer gets through.
 */
#include "byom/BYOMAudioManager.h"

#include "core/LanguageManager.h"
#include "platform/DatagramSender.h"
#include "platform/Log.h"
#include "platform/Paths.h"
#include "platform/VirtualMicrophone.h"

// The port is cut to its low 16 bits, so 65616 would become 80. A socket that fails to open is
// logged and the object still gets made.
BYOMAudioUdpClient::BYOMAudioUdpClient(const QString& host, qint64 port)
    : ipAddr_(host), port_(port & 0xffff), udpSocket_(std::make_unique<DatagramSender>()) {
    if (auto err = udpSocket_->open(ipAddr_, quint16(port_)))
        QVLogError("microphone forwarder: no socket to {}:{}: {}", ipAddr_, port_, describe(err));
}

BYOMAudioUdpClient::~BYOMAudioUdpClient() = default;

void BYOMAudioUdpClient::sendData(const QByteArray& data) {
    // One frame is 2 channels of 4 bytes, 8 bytes in all, so the limit comes to 65504 bytes or
    // 8188 whole frames.
    udpSocket_->send(data.constData(), size_t(data.size()), size_t(kMaxDatagramBytes), size_t(kBytesPerFrame));
}

void BYOMAudioUdpClient::close() { udpSocket_->close(); }

quint64 BYOMAudioUdpClient::datagramsSent() const { return udpSocket_->sent(); }

BYOMAudioManager::BYOMAudioManager(quint16 port, VirtualMicrophone* microphone)
    : byomAudioUdpClient_(std::make_unique<BYOMAudioUdpClient>(QString::fromLatin1(kVirtualMicHost), port)),
      microphone_(microphone ? microphone : &VirtualMicrophone::current()) {
    microphone_->converse(
        [](VirtualMicrophone& m) {
            if (auto err = m.removeLeftovers())
                QVLogWarn("virtual microphone: what an earlier run left could not be checked: {}", describe(err));
        },
        {});
}

// The stop is just queued as a conversation. The empty one after it is waited for, which holds the
// destructor until the removal has been done.
BYOMAudioManager::~BYOMAudioManager() {
    stopMicrophone();
    // The microphone is gone before the application is.
    microphone_->converseAndWait([](VirtualMicrophone&) {});
}

OptionalError BYOMAudioManager::startMicrophone(const QString& receiverAddress, const QString& receiverName) {
    // A name of blanks alone counts as empty, and the address takes its place; with no address
    // either, the application's name is used.
    QString owner = receiverName.trimmed().isEmpty() ? receiverAddress : receiverName;
    if (owner.isEmpty()) owner = BundleInfo::bundleName();
    const QString description = QVFilled(QVLocalized(QStringLiteral("VirtualMicrophone_Name")), owner);
    LatestAsk::Ticket start;
    {
        // Audio is taken from now on, while the sound server sets the microphone up; a start
        // that fails turns it off again.
        std::lock_guard lock(microphoneMutex_);
        receiverAddress_ = receiverAddress;
        microphoneOn_ = true;
        start = microphoneStarts_.ask();
    }
    const quint16 port = quint16(byomAudioUdpClient_->port());
    // The error and the answer are shared with the two lambdas because the conversation may
    // outlast this call.
    auto started = std::make_shared<OptionalError>();
    // Set on the main thread once answered: a microphone that answers at once tells its error here.
    auto answer = std::make_shared<std::optional<OptionalError>>();
    // The ticket is tested before this is touched, since the answer may come after the manager is
    // gone.
    microphone_->converse([started, description, port](VirtualMicrophone& m) { *started = m.start(description, port); },
                          [this, started, answer, start, receiverAddress] {
                              *answer = *started;
                              if (start.current()) startAnswered(start, receiverAddress, *started);
                          });
    // The outer optional tells whether the answer has come, the inner one whether it is an error.
    // A later answer reaches the caller through the log alone.
    if (answer->has_value()) return **answer;
    return std::nullopt;
}

void BYOMAudioManager::startAnswered(const LatestAsk::Ticket& start, const QString& receiverAddress,
                                     const OptionalError& err) {
    std::lock_guard lock(microphoneMutex_);
    // Tested again under the lock, because a stop on another thread may have come between the
    // caller's test and this one. Without it, an old failure could switch off a newer start.
    if (!start.current()) return;  // stopped or started again meanwhile
    if (!err) {
        QVLogInfo("receiver microphone on: {} forwarded to the virtual microphone", receiverAddress);
        return;
    }
    QVLogError("virtual microphone for {} did not start: {}", receiverAddress, describe(err));
    microphoneOn_ = false;
    receiverAddress_.clear();
}

void BYOMAudioManager::stopMicrophone() {
    bool wasOn = false;
    {
        std::lock_guard lock(microphoneMutex_);
        // Makes the answer to a start still under way count as outdated, so it changes nothing
        // after this stop.
        microphoneStarts_.drop();
        wasOn = microphoneOn_.exchange(false);
        receiverAddress_.clear();
    }
    microphone_->converse(
        [](VirtualMicrophone& m) {
            // Makes a repeated stop harmless: a microphone that is not running is left alone.
            if (m.isRunning()) m.stop();
        },
        {});
    if (wasOn) QVLogInfo("receiver microphone off");
}

// Other types are stored too, which silences the audio: convert() finds no case for them and
// returns an empty buffer, though the old converter is kept.
void BYOMAudioManager::reInitResampleHandle(qint64 type) {
    currentControlType_ = type;
    if (type != 1 && type != 2) return;
    auto handle = std::make_unique<QVAudioResampleHandle>();
    // Input is 16-bit mono, output 32-bit float stereo. For type 1 the rate stays the same, so 882
    // bytes in, 441 samples, become 441 frames or 3528 bytes.
    handle->initWithInputSampleRate(type == 1 ? kNewerChannelInputRate : kOlderChannelInputRate, 1, 16,
                                    QVAudioResampleHandle::kFormatSignedInteger, 44100, 2, 32,
                                    QVAudioResampleHandle::kFormatFloat);
    // The new converter is built before the lock is taken, so a thread that is sending waits for
    // the swap alone.
    std::lock_guard lock(converterMutex_);
    byomAudioResampleHandle_ = std::move(handle);
}

QByteArray BYOMAudioManager::convert(const QByteArray& data) {
    std::lock_guard lock(converterMutex_);
    if (!byomAudioResampleHandle_) return QByteArray();
    switch (currentControlType_.load()) {
    case 1:
        return byomAudioResampleHandle_->resamplePCMData1(data);
    case 2:
        return byomAudioResampleHandle_->resamplePCMData2(data);
    default:
        return QByteArray();
    }
}

void BYOMAudioManager::sendAudioDataToDriver(const QByteArray& data) {
    if (!microphoneOn_.load()) return;
    const QByteArray converted = convert(data);
    if (traceCount_.fetch_add(1) + 1 > kTraceEvery) {
        traceCount_ = 0;
        if (!converted.isEmpty()) QVConsole("after process buffer len = {} +++++++++++++++++++", converted.size());
    }
    if (!converted.isEmpty()) byomAudioUdpClient_->sendData(converted);
}

// The lock covers the comparison and the log line, which both read the address. It is released
// before converting, so a start or stop does not wait for that work.
void BYOMAudioManager::sendAudioDataToDriver(const QByteArray& data, const QString& fromAddress) {
    {
        std::lock_guard lock(microphoneMutex_);
        if (!microphoneOn_.load()) return;
        if (fromAddress != receiverAddress_) {
            QVLogWarnLimited("receiver microphone audio from {} dropped: the microphone is on for {}",
                             fromAddress, receiverAddress_);
            return;
        }
    }
    sendAudioDataToDriver(data);
}
