/*
 * Lists the server's sources and records from one of them as signed 16-bit samples. startCapture
 * checks the request and starts a recorder, whose callback regroups the incoming bytes into whole
 * frames before passing them on. The recorder is handed out inside a session object, which the
 * caller then owns.
 */
#include "platform/linux/PulseAudioCapture.h"

#include "platform/linux/PulseRecorder.h"
#include "platform/linux/PulseSession.h"

namespace {

class PulseCaptureSession final : public AudioCaptureSession {
public:
    bool isRunning() const override { return recorder.isRecording(); }
    PulseRecorder recorder;
};

}  // namespace

OptionalError PulseAudioCapture::captureDeviceIds(QStringList& ids) {
    return PulseSession(timeoutMs_).listNames(&pa_context_get_source_info_list, "source list", ids);
}

OptionalError PulseAudioCapture::startCapture(const QString& deviceId, const AudioCaptureFormat& format,
                                              Samples onSamples, std::unique_ptr<AudioCaptureSession>& session) {
    // Calling an empty std::function throws, so it is refused here and the callback below can call
    // onSamples unchecked.
    if (deviceId.isEmpty() || !onSamples) return Error{PulseSession::kDomain, PA_ERR_INVALID, "no device or no receiver of the samples"};
    if (format.sampleRate <= 0 || format.channels < 1 || format.channels > 2)
        return Error{PulseSession::kDomain, PA_ERR_INVALID, "unsupported capture format"};
    auto capture = std::make_unique<PulseCaptureSession>();
    PulseRecorder::Format f;
    f.sampleFormat = PA_SAMPLE_S16LE;
    f.sampleRate = format.sampleRate;
    f.channels = format.channels;
    const size_t frameBytes = size_t(format.channels) * 2;
    // Whole frames only: the server may cut a fragment anywhere.
    auto pending = std::make_shared<QByteArray>();
    // The remainder sits behind a shared pointer, so copies of this callback go on with the same
    // bytes.
    if (auto err = capture->recorder.start("Quorvi audio capture", deviceId.toUtf8(), f, timeoutMs_,
                                           [pending, frameBytes, onSamples](const uint8_t* data, size_t n) {
                                               pending->append(reinterpret_cast<const char*>(data), qsizetype(n));
                                               // With stereo frames of 4 bytes, 3 held bytes and a
                                               // fragment of 6 make 9: 8 go out and 1 waits for the
                                               // next fragment.
                                               const qsizetype whole = pending->size() - qsizetype(size_t(pending->size()) % frameBytes);
                                               if (whole == 0) return;
                                               // A copy of its own: one that shared the held
                                               // samples would be freed by its receiver's thread
                                               // while this one still reads them.
                                               onSamples(QByteArray(pending->constData(), whole));
                                               pending->remove(0, whole);
                                           })) {
        return err;
    }
    // On an error the caller's session stays as it was.
    session = std::move(capture);
    return std::nullopt;
}
