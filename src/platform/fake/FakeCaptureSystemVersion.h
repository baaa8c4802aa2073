#pragma once

#include "platform/ScreenCapture.h"

// A system of the test's choosing; install() makes it current until the object goes.
class FakeCaptureSystemVersion final : public CaptureSystemVersion {
public:
    ~FakeCaptureSystemVersion() override {
        if (installed_) CaptureSystemVersion::setCurrent(nullptr);
    }
    void install() {
        CaptureSystemVersion::setCurrent(this);
        installed_ = true;
    }

    bool shareable = true;
    bool extended = true;
    bool picker = false;
    bool hasShareableContentCapture() const override { return shareable; }
    bool hasExtendedDisplayCapture() const override { return extended; }
    bool hasContentSharingPicker() const override { return picker; }

private:
    bool installed_ = false;
};
