#pragma once

#include "byom/CameraPicture.h"
#include "platform/VirtualCamera.h"

#include <QString>
#include <cstdint>
#include <memory>
#include <vector>

// The few questions the camera feed asks of the system's virtual camera devices
// (VirtualCameraSystem::current()), each failure printed and answered with an empty result.
class QVCoreMediaIOUtil {
public:
    // Called by the stream, on a thread of its own, when the device took the picture handed over.
    using QueueAlteredProc = void (*)(void* refCon);

    QVCoreMediaIOUtil() = delete;

    static std::vector<uint32_t> getDeviceIDs();
    // Null when it cannot be read.
    static QString getDeviceUIDWithDeviceID(uint32_t deviceID);
    // The device's sink streams; empty when they cannot be read.
    static std::vector<uint32_t> getStreamsWithDeviceID(uint32_t deviceID);
    // Starts the sink stream (the device takes width x height pictures from now on); proc is called
    // with refCon after each picture the device took. Null when the stream cannot be started.
    static std::unique_ptr<VirtualCameraStream> startStreamWithDeviceID(uint32_t deviceID, uint32_t streamID,
                                                                        QueueAlteredProc proc, void* refCon,
                                                                        int width = CameraPicture::kDefaultWidth,
                                                                        int height = CameraPicture::kDefaultHeight);
};
