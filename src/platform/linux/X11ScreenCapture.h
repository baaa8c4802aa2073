#pragma once

#include "platform/ScreenCapture.h"

#include <QString>
#include <memory>

// Capture of the named X display ($DISPLAY when empty). Without useDamage it captures as on a
// server that lacks the Damage extension: every tick, changed or not.
std::shared_ptr<ScreenCapture> makeX11ScreenCaptureForDisplay(const QString& displayName, bool useDamage = true);
