#pragma once

#include "platform/ScreenCapture.h"

#include <QString>
#include <memory>

// Capture of the named X display ($DISPLAY when empty).
std::shared_ptr<ScreenCapture> makeX11ScreenCaptureForDisplay(const QString& displayName);
