#pragma once

#include <QList>
#include <QString>
#include <functional>

class FlatButton;
class ProgressIndicator;
class QLabel;
class QLayout;
class QWidget;

// A tip window's button: a way out of the window, or its answer (filled with the accent).
enum class TipButtonRole { Secondary, Primary };

// What a tip window shows: a leading picture (an icon or a spinner) beside a column of texts,
// and a row of buttons under them. Every control is made into the pointer given for it, so each
// window keeps its own named members.
// Every member has a default, so a description names only what it uses.
struct TipWindowDescription {
    struct Text {
        QLabel** label;
        int pixelSize = 14;
        bool bold = false;
        // String-table key of a text read once, when the window is made; null: the window sets it.
        const char* key = nullptr;
    };
    struct Button {
        FlatButton** button;
        TipButtonRole role = TipButtonRole::Secondary;
        std::function<void()> clicked{};
        // String-table key of a title read once; null: the window sets it.
        const char* titleKey = nullptr;
    };

    // Resource path of the leading icon; empty for none.
    QString icon{};
    int iconSize = 40;
    // Receives the icon's label, where the window keeps it.
    QLabel** iconView = nullptr;
    // Receives a spinner that leads instead of an icon.
    ProgressIndicator** spinner = nullptr;
    QList<Text> texts{};
    // Controls the window made itself, in the column under the texts.
    QList<QWidget*> below{};
    // In the order Tab visits them. The row shows every way out before the answers, whatever
    // this order, so the answer keeps its place at the row's end. In a window controller the
    // first answer is the default button (Return) and the first way out answers Escape.
    QList<Button> buttons{};
};

// The controls made from a description, as WindowController::layoutAsDialog takes them.
struct TipWindowParts {
    QWidget* leading = nullptr;
    QLayout* body = nullptr;
    QList<QWidget*> buttons;
};

// Makes the controls of description as children of window, styled as the tip windows share them,
// each button's click connected to its action.
TipWindowParts buildTipWindow(QWidget* window, const TipWindowDescription& description);

// The window of type W that serves the whole run: made on first use, and kept when closed
// (closing only hides it), so it opens again as it was left.
template <class W>
W& sharedTipWindow() {
    static W* window = new W;
    return *window;
}
