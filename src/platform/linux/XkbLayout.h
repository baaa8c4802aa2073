/*
 * Tells which character or keysym a macOS key code gives under one keymap group. Each question
 * builds a fresh xkb_state, presses the wanted modifier keys in it, reads the key and frees the
 * state, so no modifier carries over to the next question. The user's real keyboard state is not
 * consulted.
 */
#pragma once

#include "platform/InputInjector.h"

#include <QString>
#include <array>

#include <xkbcommon/xkbcommon.h>

// One keymap with one active group, as XKB reports it.
class XkbLayout final : public KeyboardLayout {
public:
    // Takes its own reference, so the layout outlives the injector's change to a newer keymap.
    XkbLayout(xkb_keymap* keymap, xkb_layout_index_t group, std::array<xkb_keycode_t, 128> keycodes,
              xkb_keycode_t shiftKey, xkb_keycode_t level3Key)
        : keymap_(xkb_keymap_ref(keymap)),
          group_(group),
          keycodes_(keycodes),
          shiftKey_(shiftKey),
          level3Key_(level3Key) {}
    ~XkbLayout() override { xkb_keymap_unref(keymap_); }

    QString translate(quint16 macKeyCode, quint32 modifierState) const override {
        xkb_state* state = stateFor(macKeyCode, modifierState);
        if (!state) return {};
        const uint32_t cp = xkb_state_key_get_utf32(state, keycodes_[macKeyCode]);
        xkb_state_unref(state);
        if (!cp) return {};
        const char32_t unit = cp;
        return QString::fromUcs4(&unit, 1);
    }

    // The keysym the key gives with the modifier state (as translate); 0 when none.
    xkb_keysym_t keysym(quint16 macKeyCode, quint32 modifierState) const {
        xkb_state* state = stateFor(macKeyCode, modifierState);
        if (!state) return 0;
        const xkb_keysym_t sym = xkb_state_key_get_one_sym(state, keycodes_[macKeyCode]);
        xkb_state_unref(state);
        return sym == XKB_KEY_NoSymbol ? 0 : sym;
    }

private:
    xkb_state* stateFor(quint16 macKeyCode, quint32 modifierState) const {
        if (macKeyCode >= keycodes_.size() || !keycodes_[macKeyCode]) return nullptr;
        // Without a key for a wanted modifier there is no answer, rather than the character of the
        // plain key.
        if ((modifierState & 2) && !shiftKey_) return nullptr;
        if ((modifierState & 8) && !level3Key_) return nullptr;
        xkb_state* state = xkb_state_new(keymap_);
        if (!state) return nullptr;
        // Comes before the key updates, because it replaces the modifier masks and would wipe out
        // a Shift already pressed.
        xkb_state_update_mask(state, 0, 0, 0, 0, 0, group_);
        if (modifierState & 2) xkb_state_update_key(state, shiftKey_, XKB_KEY_DOWN);
        if (modifierState & 8) xkb_state_update_key(state, level3Key_, XKB_KEY_DOWN);
        return state;
    }

    xkb_keymap* keymap_;
    xkb_layout_index_t group_;
    std::array<xkb_keycode_t, 128> keycodes_;
    xkb_keycode_t shiftKey_;
    xkb_keycode_t level3Key_;
};
