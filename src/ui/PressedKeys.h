#pragma once

#include <QEvent>
#include <QKeyEvent>
#include <QObject>
#include <QSet>
#include <QWidget>

// The keys whose press a widget took and whose release has not come yet. A widget that acts on
// a key's release asks here first: a window that closes on a key's press leaves that key's
// release to the window beneath, which must not answer a key pressed for another window (nor
// one pressed in another application before this window had the keyboard). It watches the
// widget's presses itself, and forgets them when the keyboard goes elsewhere: the widget loses
// the focus, its window is no longer the active one (a window's own focus-out goes to the child
// that has the focus, not to the window), or it is hidden.
class PressedKeys : public QObject {
public:
    explicit PressedKeys(QWidget* watched) { watched->installEventFilter(this); }

    // Whether this release ends a press taken here; the key is forgotten at its last release
    // (the ones of a held key's repeats keep it).
    bool released(const QKeyEvent& event) {
        if (event.isAutoRepeat()) return keys_.contains(event.key());
        return keys_.remove(event.key());
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override {
        switch (event->type()) {
        case QEvent::KeyPress: {
            const auto* key = static_cast<const QKeyEvent*>(event);
            if (!key->isAutoRepeat()) keys_.insert(key->key());
            break;
        }
        case QEvent::FocusOut:
        case QEvent::WindowDeactivate:
        case QEvent::Hide:
            keys_.clear();
            break;
        default:
            break;
        }
        return false;
    }

private:
    QSet<int> keys_;
};
