#include "byom/QVCamExModel.h"

#include "byom/QVCoreMediaIOUtil.h"
#include "platform/Log.h"

#include <QStringList>

namespace {

void queueAlteredProc(void* refCon) {
    if (refCon) static_cast<QVCamExModel*>(refCon)->alteredProc();
}

}  // namespace

QVCamExModel::QVCamExModel(int width, int height) : width_(width), height_(height) {}

QVCamExModel::~QVCamExModel() {
    // The stream's thread calls back into this model: it ends first.
    std::lock_guard lock(mutex_);
    if (streamQueue_) streamQueue_->stop();
    streamQueue_.reset();
}

// Both look at the flag under the lock: a teardown from the disconnect's worker that comes while
// a setup runs waits for it and undoes it, instead of finding nothing set up yet and leaving the
// stream running.
void QVCamExModel::setupCamExModel() {
    std::lock_guard lock(mutex_);
    if (isAlreadySetup_) return;
    setupModelPack();
}

void QVCamExModel::teardownCamExModel() {
    std::lock_guard lock(mutex_);
    if (!isAlreadySetup_) return;
    teardownModelPack();
}

std::optional<VirtualCameraSystem::Device> QVCamExModel::getCaptureDeviceWithName(const QString& name) {
    return VirtualCameraSystem::current().captureDeviceWithName(name);
}

// Called with mutex_ held.
void QVCamExModel::setupModelPack() {
    currentDeviceID_ = 0;
    currentStreamID_ = 0;
    const auto device = getCaptureDeviceWithName(QString::fromUtf8(kDeviceName));
    if (!device) {
        QVLogError("---no capture device");
        return;
    }
    const std::vector<uint32_t> ids = QVCoreMediaIOUtil::getDeviceIDs();
    if (ids.empty()) {
        QVLogError("deviceIDs is empty");
        return;
    }
    QStringList listed;
    for (uint32_t id : ids) listed << QString::number(id);
    QVLogInfo("deviceIDs: ({})", listed.join(QStringLiteral(", ")).toStdString());
    uint32_t deviceID = 0;
    for (uint32_t id : ids) {
        if (QVCoreMediaIOUtil::getDeviceUIDWithDeviceID(id) == device->uniqueID) {
            deviceID = id;
            break;
        }
    }
    if (deviceID == 0) {
        QVLogError("no match deviceID");
        return;
    }
    QVLogInfo("deviceID: {}", deviceID);
    // A v4l2loopback device has one sink (its output side) and no source stream of ours.
    const std::vector<uint32_t> streams = QVCoreMediaIOUtil::getStreamsWithDeviceID(deviceID);
    if (streams.empty()) {
        QVLogError("Streams are less than expected");
        return;
    }
    startStreamWithDeviceID(deviceID, streams.front());
    isAlreadySetup_ = true;
}

// Called with mutex_ held (from setupModelPack).
void QVCamExModel::startStreamWithDeviceID(uint32_t deviceID, uint32_t streamID) {
    if (streamQueue_) streamQueue_->stop();
    streamQueue_ = QVCoreMediaIOUtil::startStreamWithDeviceID(deviceID, streamID, queueAlteredProc, this, width_, height_);
    isStreaming_ = true;
    shouldEnqueue_ = true;
    currentDeviceID_ = deviceID;
    currentStreamID_ = streamID;
}

// Called with mutex_ held.
void QVCamExModel::teardownModelPack() {
    isAlreadySetup_ = false;
    if (currentDeviceID_ != 0 && currentStreamID_ != 0 && streamQueue_) {
        // Joins the stream's writer: nothing is written after this.
        streamQueue_->stop();
        streamQueue_.reset();
    }
    currentDeviceID_ = 0;
    currentStreamID_ = 0;
}

void QVCamExModel::alteredProc() {
    if (isStreaming_) shouldEnqueue_ = true;
}

void QVCamExModel::sendSampleBuffer(const CameraPicture& picture) {
    std::lock_guard lock(mutex_);
    if (!isAlreadySetup_ || !isStreaming_ || !streamQueue_) return;
    // Cleared before the hand-off: the device may take the picture before enqueue() returns.
    if (!shouldEnqueue_.exchange(false)) return;
    VirtualCameraFrame frame;
    frame.width = picture.width;
    frame.height = picture.height;
    for (int i = 0; i < 3; ++i) {
        frame.planes[i] = picture.planes[i];
        frame.strides[i] = picture.strides[i];
    }
    frame.owner = picture.owner;
    // Nothing went in, so no altered callback will come: the next picture may go.
    if (!picture.isValid() || !streamQueue_->enqueue(frame)) shouldEnqueue_ = true;
}

uint32_t QVCamExModel::currentDeviceID() const {
    std::lock_guard lock(mutex_);
    return currentDeviceID_;
}

uint32_t QVCamExModel::currentStreamID() const {
    std::lock_guard lock(mutex_);
    return currentStreamID_;
}

bool QVCamExModel::hasStreamQueue() const {
    std::lock_guard lock(mutex_);
    return streamQueue_ != nullptr;
}
