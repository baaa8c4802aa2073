/*
 * Replaces the preview's feed with a recording one and captures what is written to the control
 * channel, so preview tests can check calls and bytes. The feed logs starts, stops and the end of
 * each source in one ordered list, and keeps the delegates it is given for a test to call. The
 * write recorder and the receiver helper act on process-wide singletons, so their effects reach
 * beyond the test's own objects.
 */
#pragma once

#include "core/DataManage.h"
#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "platform/fake/FakeClock.h"
#include "preview/PreviewFeed.h"

#include <QStringList>
#include <gtest/gtest.h>
#include <vector>

namespace previewtest {

// The receiver-screen path as a preview window drives it, recorded.
struct FakeFeed : PreviewFeed {
    // Its lifetime stands for a running stream: destroying it logs "stop snapshots" or "stop
    // reverseCast". The log pointer leads into the feed's own list, so the feed must outlive the
    // sources it hands out.
    struct Source : PreviewSource {
        Source(QStringList* log, QString name) : log(log), name(std::move(name)) {}
        ~Source() override { *log << "stop " + name; }
        QStringList* log;
        QString name;
    };

    QStringList calls;
    H264DecoderDelegate* delegate = nullptr;
    NSPreviewImageDelegate* snapshotDelegate = nullptr;
    bool reverseCastFails = false;

    void setDecoderDelegate(H264DecoderDelegate* d) override { delegate = d; }
    H264DecoderDelegate* decoderDelegate() const override { return delegate; }
    void startDetectFirstFrame() override { calls << "startDetectFirstFrame"; }
    void stopDetectFirstFrame() override { calls << "stopDetectFirstFrame"; }
    void destroyDecoder() override { calls << "destroyDecoder"; }
    std::unique_ptr<PreviewSource> startSnapshots(const QString& ip, NSPreviewImageDelegate* d) override {
        calls << "snapshots " + ip;
        snapshotDelegate = d;
        return std::make_unique<Source>(&calls, "snapshots");
    }
    std::unique_ptr<PreviewSource> startReverseCast(const QString& ip, OptionalError& error) override {
        calls << "reverseCast " + ip;
        // The attempt is already logged here, so a refused cast still shows in the calls, but with
        // no stop line after it.
        if (reverseCastFails) {
            error = Error{"test", 1, "refused"};
            return nullptr;
        }
        return std::make_unique<Source>(&calls, "reverseCast");
    }
};

// Every control-channel request a test makes, as written.
class ControlWrites {
public:
    ControlWrites() {
        // The tap holds this pointer, so the object must stay in place until its destructor clears
        // the tap.
        QVGlobalSocket::sharedInstance().setWriteTap(
            [this](const QByteArray& d, double, qint64, bool, bool) { writes.push_back(d); });
    }
    ~ControlWrites() { QVGlobalSocket::sharedInstance().setWriteTap(nullptr); }
    std::vector<QByteArray> take() {
        std::vector<QByteArray> out;
        // Swapping leaves the list empty, so the next call returns only later writes.
        out.swap(writes);
        return out;
    }
    std::vector<QByteArray> writes;
};

inline DevicePtr makeReceiver(bool streams, qint64 rotation = 0) {
    auto d = std::make_shared<Device>();
    d->mHostIp = QStringLiteral("127.8.130.2");
    d->tvmirIsSream = streams;
    d->serverRotation = rotation;
    d->mirrorModel = 1;
    // Stays the current device after the test ends, until something replaces or resets it.
    DataManage::sharedDataManage().curConnectDevice = d;
    return d;
}

}  // namespace previewtest
