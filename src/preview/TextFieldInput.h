#pragma once

#include "ui/PressedKeys.h"

#include <QLineEdit>
#include <QPointer>

// Hears the editing keys the key catcher passes on.
class TextFieldInputOperator {
public:
    virtual ~TextFieldInputOperator() = default;
    // A macOS virtual key code (Return 36, Delete 51, Forward Delete 117).
    virtual void normal_inputKey(qint16 keyCode) { (void)keyCode; }
};

// The preview window's hidden key catcher: typed text lands in it, and each released key's
// code goes to its delegate (the key-up is not passed on), for keys pressed here.
class TextFieldInput : public QLineEdit {
    Q_OBJECT
public:
    explicit TextFieldInput(QWidget* parent = nullptr);

    TextFieldInputOperator* textFieldInputDelegate = nullptr;

    // The macOS virtual key code of a Qt key; -1 for keys that have none here.
    static qint16 macKeyCode(int qtKey);

protected:
    void keyReleaseEvent(QKeyEvent* event) override;
    // Return, Delete and Forward Delete belong to the receiver; the field keeps no text of its own.
    void keyPressEvent(QKeyEvent* event) override;

private:
    PressedKeys pressed_{this};
};
