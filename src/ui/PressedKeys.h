#pragma once

#include <QKeyEvent>
#include <QSet>

// The keys whose press a widget took and whose release has not come yet. A widget that acts on
// a key's release asks here first: a window that closes on a key's press leaves that key's
// release to the window beneath, which must not answer a key pressed for another window (nor
// one pressed in another application before this window had the keyboard).
class PressedKeys {
public:
    void pressed(const QKeyEvent& event) {
        if (!event.isAutoRepeat()) keys_.insert(event.key());
    }
    // Whether this release ends a press taken here; the key is forgotten at its last release
    // (the ones of a held key's repeats keep it).
    bool released(const QKeyEvent& event) {
        if (event.isAutoRepeat()) return keys_.contains(event.key());
        return keys_.remove(event.key());
    }
    // The keyboard went elsewhere: releases from now on end presses taken there.
    void clear() { keys_.clear(); }

private:
    QSet<int> keys_;
};
