#pragma once

// The device label under which the virtual camera is published: the v4l2loopback module is loaded
// with card_label set to it, and the camera feed finds its device by it. No Qt here: the
// administrator helper uses it too.
inline constexpr const char kVirtualCameraLabel[] = "Redu Riredud Ivedov";
