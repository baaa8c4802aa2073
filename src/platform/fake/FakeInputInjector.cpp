/*
 * Turns each posted input into one Event appended to a single list, so the order across mouse,
 * scroll, key and beep is kept. Nothing reaches a real desktop.
 */
#include "platform/fake/FakeInputInjector.h"

void FakeInputInjector::postMouseEvent(MouseEventType type, QPointF point, int button, qint64 clickState) {
    Event e;
    e.kind = Event::Mouse;
    e.mouseType = type;
    e.point = point;
    e.button = button;
    e.clickState = clickState;
    events.push_back(e);
    // Applies to every mouse event type, clicks included, so a later pointerLocation() returns the
    // last posted point.
    if (pointerFollowsEvents) pointer = point;
}

void FakeInputInjector::postScrollWheelPixels(qint32 wheel1, qint32 wheel2) {
    Event e;
    e.kind = Event::Scroll;
    e.wheel1 = wheel1;
    e.wheel2 = wheel2;
    events.push_back(e);
}

void FakeInputInjector::postKeyEvent(quint16 macKeyCode, bool down, quint64 flags) {
    Event e;
    e.kind = Event::Key;
    e.keyCode = macKeyCode;
    e.down = down;
    e.flags = flags;
    events.push_back(e);
}

void FakeInputInjector::beep() {
    Event e;
    e.kind = Event::Beep;
    events.push_back(e);
}

// Returns copies in posting order; clearing the list afterwards does not affect them.
std::vector<FakeInputInjector::Event> FakeInputInjector::ofKind(Event::Kind kind) const {
    std::vector<Event> out;
    for (const Event& e : events)
        if (e.kind == kind) out.push_back(e);
    return out;
}
