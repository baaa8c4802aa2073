/*
 * Stands in for the desktop's input system: posted events go into one list, while queries are
 * answered straight from public fields that a test may change at any time. Key translation comes
 * from a separate table-driven layout, which the test fills and then assigns to the layout field.
 */
#pragma once

#include "platform/InputInjector.h"

#include <QHash>
#include <QList>
#include <QString>
#include <vector>

// Records every posted event; displays, pointer, trust and layout are set by the test.
class FakeInputInjector final : public InputInjector {
public:
    // One flat record serves all kinds. Only the fields that belong to the kind are filled in and
    // the rest keep their defaults, so check kind before reading them.
    struct Event {
        enum Kind { Mouse, Scroll, Key, Beep } kind = Mouse;
        MouseEventType mouseType = MouseEventType::Moved;
        QPointF point;
        int button = 0;
        qint64 clickState = 0;
        qint32 wheel1 = 0;
        qint32 wheel2 = 0;
        quint16 keyCode = 0;
        bool down = false;
        quint64 flags = 0;
    };

    // A layout made from a table: (key code, modifier state) -> text.
    class Layout final : public KeyboardLayout {
    public:
        void set(quint16 keyCode, quint32 modifierState, const QString& text) {
            table_.insert(key(keyCode, modifierState), text);
        }
        // Counts every lookup, found or not, which lets a test see whether a caller caches its
        // translations. A pair missing from the table gives an empty string.
        QString translate(quint16 macKeyCode, quint32 modifierState) const override {
            ++translations;
            return table_.value(key(macKeyCode, modifierState));
        }
        mutable int translations = 0;

    private:
        // The modifier state sits above the 16 bits of the key code, so two different pairs can't
        // share a key: code 5 with state 2 gives 2 * 65536 + 5 = 131077.
        static quint64 key(quint16 k, quint32 m) { return (quint64(m) << 16) | k; }
        QHash<quint64, QString> table_;
    };

    void postMouseEvent(MouseEventType type, QPointF point, int button, qint64 clickState) override;
    void postScrollWheelPixels(qint32 wheel1, qint32 wheel2) override;
    void postKeyEvent(quint16 macKeyCode, bool down, quint64 flags) override;
    void beep() override;
    QPointF pointerLocation() override { return pointer; }
    QRectF mainDisplayBounds() override { return mainBounds; }
    // An id that the test has not listed gives a null rectangle.
    QRectF displayBounds(quint32 displayId) override { return displays.value(displayId); }
    // Null until a test assigns a layout.
    std::shared_ptr<const KeyboardLayout> currentKeyboardLayout() override { return layout; }
    bool isTrusted() override { return trusted; }
    bool offersRemoteControl() override { return remoteControlOffered; }
    bool grantedByPortal() override { return portal; }

    std::vector<Event> events;
    QPointF pointer;
    QRectF mainBounds{0, 0, 1920, 1080};
    QHash<quint32, QRectF> displays;
    std::shared_ptr<const KeyboardLayout> layout;
    bool trusted = true;
    bool remoteControlOffered = true;
    bool portal = false;
    // Moves of the fake pointer follow posted mouse events, as on a real desktop.
    bool pointerFollowsEvents = true;

    // Only the events of one kind.
    std::vector<Event> ofKind(Event::Kind kind) const;
    std::vector<Event> mouse() const { return ofKind(Event::Mouse); }
    std::vector<Event> scrolls() const { return ofKind(Event::Scroll); }
    std::vector<Event> keys() const { return ofKind(Event::Key); }
    void clear() { events.clear(); }
};
