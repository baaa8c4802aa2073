/*
 * Keeps the keys that have a code in macKeyCode away from the line edit, and reports keys to the
 * delegate when they are released, not when they are pressed.
 */
#include "preview/TextFieldInput.h"

#include <QKeyEvent>

TextFieldInput::TextFieldInput(QWidget* parent) : QLineEdit(parent) {
    setObjectName(QStringLiteral("input_touch_textField"));
    setFrame(false);
    setContextMenuPolicy(Qt::NoContextMenu);
}

qint16 TextFieldInput::macKeyCode(int qtKey) {
    switch (qtKey) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
        return 36;
    case Qt::Key_Backspace:
        return 51;
    case Qt::Key_Delete:
        return 117;
    default:
        return -1;
    }
}

void TextFieldInput::keyPressEvent(QKeyEvent* event) {
    if (macKeyCode(event->key()) >= 0) {
        event->accept();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void TextFieldInput::keyReleaseEvent(QKeyEvent* event) {
    event->accept();
    if (!pressed_.released(*event) || event->isAutoRepeat()) return;
    // Keys without a code are reported too: releasing the letter A sends -1, so the delegate must
    // expect that value.
    if (textFieldInputDelegate) textFieldInputDelegate->normal_inputKey(macKeyCode(event->key()));
}
