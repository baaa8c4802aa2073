#pragma once

#include "platform/InputInjector.h"
#include "platform/linux/PortalScreenCapture.h"

#include <functional>
#include <memory>

// Input in a Wayland session: the desktop portal's RemoteDesktop on the running cast's session
// (one consent covers both), so input exists only while a cast runs and only where the portal
// offers RemoteDesktop (wlroots' portal does not). The pointer is placed absolutely on the cast
// stream; keys go as keysyms of the key's position under the XKB layout of the environment.
class PortalInputInjector final : public InputInjector {
public:
    // Evdev button codes.
    static constexpr qint32 kButtonLeft = 0x110;
    static constexpr qint32 kButtonRight = 0x111;
    static constexpr qint32 kButtonMiddle = 0x112;

    // Where the cast's session comes from (the running cast by default).
    explicit PortalInputInjector(std::function<ActivePortalCast()> cast = activePortalCast);
    ~PortalInputInjector() override;
    PortalInputInjector(const PortalInputInjector&) = delete;
    PortalInputInjector& operator=(const PortalInputInjector&) = delete;

    void postMouseEvent(MouseEventType type, QPointF point, int button, qint64 clickState) override;
    void postScrollWheelPixels(qint32 wheel1, qint32 wheel2) override;
    void postKeyEvent(quint16 macKeyCode, bool down, quint64 flags) override;
    void beep() override;
    QPointF pointerLocation() override;
    QRectF mainDisplayBounds() override;
    QRectF displayBounds(quint32 displayId) override;
    std::shared_ptr<const KeyboardLayout> currentKeyboardLayout() override;
    // Whether the running cast's session carries input.
    bool isTrusted() override;
    // False once a cast runs on a session the portal opened without RemoteDesktop.
    bool offersRemoteControl() override;
    bool grantedByPortal() override { return true; }

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
