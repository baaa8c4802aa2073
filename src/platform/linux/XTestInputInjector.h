#pragma once

#include "platform/InputInjector.h"

#include <QString>
#include <memory>

// Input on an X display: XTest fakes the pointer, buttons, wheel and keys; RandR tells the
// displays; XKB tells what each key types. The main display is the primary RandR monitor (the
// first one when none is primary, the whole screen without RandR 1.5); its top-left corner is
// the origin of the points handed in. A display id names a RandR monitor by its name atom or
// by one of its outputs.
class XTestInputInjector final : public InputInjector {
public:
    // Connects to the named display ($DISPLAY when empty).
    explicit XTestInputInjector(const QString& displayName = {});
    ~XTestInputInjector() override;
    XTestInputInjector(const XTestInputInjector&) = delete;
    XTestInputInjector& operator=(const XTestInputInjector&) = delete;

    // Pixels of scrolling that make one wheel step (one press of wheel button 4 to 7).
    static constexpr qint64 kPixelsPerWheelStep = 40;
    // Longest pause between the clicks of one multiple click.
    static constexpr qint64 kMultiClickIntervalMs = 400;

    void postMouseEvent(MouseEventType type, QPointF point, int button, qint64 clickState) override;
    void postScrollWheelPixels(qint32 wheel1, qint32 wheel2) override;
    void postKeyEvent(quint16 macKeyCode, bool down, quint64 flags) override;
    void beep() override;
    QPointF pointerLocation() override;
    QRectF mainDisplayBounds() override;
    QRectF displayBounds(quint32 displayId) override;
    std::shared_ptr<const KeyboardLayout> currentKeyboardLayout() override;
    bool isTrusted() override;

    bool isConnected() const;
    // The X key code of a virtual key code under the current keymap; 0 when it has none.
    quint8 xKeyCodeFor(quint16 macKeyCode);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// The XKB key name ("AC01", "RTRN", ...) at the position of a macOS virtual key code; null
// when the code has no PC counterpart.
const char* xkbKeyNameForMacKeyCode(quint16 macKeyCode);
