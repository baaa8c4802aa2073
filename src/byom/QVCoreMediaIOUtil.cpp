/*
 * Passes the camera feed's questions on to the current VirtualCameraSystem and turns its optional
 * answers into plain values. A failed query is logged and comes back as an empty list, a null
 * string or a null stream, so callers test for emptiness and cannot tell a failure from a system
 * that has nothing to list.
 */
#include "byom/QVCoreMediaIOUtil.h"

#include "platform/Log.h"

std::vector<uint32_t> QVCoreMediaIOUtil::getDeviceIDs() {
    auto ids = VirtualCameraSystem::current().deviceIDs();
    if (!ids) {
        QVLogError("failed CMIOObjectGetPropertyData");
        return {};
    }
    return *ids;
}

QString QVCoreMediaIOUtil::getDeviceUIDWithDeviceID(uint32_t deviceID) {
    auto uid = VirtualCameraSystem::current().deviceUID(deviceID);
    if (!uid) {
        QVLogError("failed CMIOObjectGetPropertyData");
        return {};
    }
    return *uid;
}

std::vector<uint32_t> QVCoreMediaIOUtil::getStreamsWithDeviceID(uint32_t deviceID) {
    auto streams = VirtualCameraSystem::current().streams(deviceID);
    if (!streams) {
        QVLogError("failed CMIOObjectGetPropertyData");
        return {};
    }
    return *streams;
}

std::unique_ptr<VirtualCameraStream> QVCoreMediaIOUtil::startStreamWithDeviceID(uint32_t deviceID, uint32_t streamID,
                                                                                QueueAlteredProc proc, void* refCon,
                                                                                int width, int height) {
    // The callback keeps refCon as a bare pointer, so the object behind it must outlive the
    // stream's callbacks; QVCamExModel stops its stream before it goes.
    auto stream = VirtualCameraSystem::current().startStream(deviceID, streamID, width, height, [proc, refCon] {
        if (proc) proc(refCon);
    });
    if (!stream) {
        QVLogError("failed CMIOStreamCopyBufferQueue");
        return nullptr;
    }
    QVLogInfo("CMIOStreamCopyBufferQueue start successful!!!");
    return stream;
}
