/*
 * Turns a description into child widgets of a window and returns them grouped for its layout. The
 * picture, the texts and the buttons are made in that order, each written back through the pointer
 * the caller gave. Buttons are sorted by role, and the first of each role is offered to a
 * WindowController as a key button.
 */
#include "ui/TipWindowBuilder.h"

#include "core/LanguageManager.h"
#include "ui/AppStyle.h"
#include "ui/FlatButton.h"
#include "ui/ProgressIndicator.h"
#include "ui/WindowController.h"

#include <QLabel>
#include <QVBoxLayout>

TipWindowParts buildTipWindow(QWidget* window, const TipWindowDescription& d) {
    TipWindowParts parts;
    // A spinner wins over an icon when both are given; with neither, leading stays null.
    if (d.spinner) {
        *d.spinner = new ProgressIndicator(window);
        parts.leading = *d.spinner;
    } else if (!d.icon.isEmpty()) {
        auto* icon = new QLabel(window);
        AppStyle::setIcon(icon, d.icon, d.iconSize);
        if (d.iconView) *d.iconView = icon;
        parts.leading = icon;
    }

    QList<QWidget*> column;
    for (const TipWindowDescription::Text& t : d.texts) {
        *t.label = new QLabel(window);
        AppStyle::styleTextLabel(*t.label, t.pixelSize, t.bold);
        if (t.key) (*t.label)->setText(QVLocalized(QString::fromLatin1(t.key)));
        column << *t.label;
    }
    // Joined before the count, so one text with one control under it is not a lone text.
    column << d.below;
    auto* body = new QVBoxLayout;
    // A lone text stands centred on the picture beside it; several keep their spacing from the top.
    const bool lone = column.size() == 1;
    if (!lone) body->setSpacing(8);
    for (QWidget* w : column) body->addWidget(w, 0, lone && parts.leading ? Qt::AlignVCenter : Qt::Alignment());
    parts.body = body;

    // Made in the description's order, which is the order Tab visits them.
    QList<QWidget*> answers;
    FlatButton* answer = nullptr;
    FlatButton* wayOut = nullptr;
    for (const TipWindowDescription::Button& b : d.buttons) {
        auto* button = new FlatButton(window);
        *b.button = button;
        if (b.role == TipButtonRole::Primary) AppStyle::stylePrimaryButton(button);
        else AppStyle::styleSecondaryButton(button);
        if (b.titleKey) button->setTitle(QVLocalized(QString::fromLatin1(b.titleKey)));
        // With window as the context, the connection ends when the window is destroyed.
        if (b.clicked) QObject::connect(button, &FlatButton::clicked, window, b.clicked);
        (b.role == TipButtonRole::Primary ? answers : parts.buttons) << button;
        // A role without buttons leaves its pointer null, and setKeyButtons is then given that
        // null.
        FlatButton*& keyed = b.role == TipButtonRole::Primary ? answer : wayOut;
        if (!keyed) keyed = button;
    }
    // Described as Primary A, Secondary B, Primary C, the row reads B, A, C, with A on Return and
    // B on Escape.
    parts.buttons << answers;
    // Return presses the answer drawn filled, Escape the way out.
    if (auto* dialog = qobject_cast<WindowController*>(window)) dialog->setKeyButtons(answer, wayOut);
    return parts;
}
