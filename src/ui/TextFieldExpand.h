#pragma once

#include "ui/PressedKeys.h"
#include "ui/WeakDelegate.h"

#include <QLineEdit>
#include <QMouseEvent>
#include <memory>

// Key code the fields report for the Return key.
inline constexpr quint16 kReturnKeyCode = 36;

// The owner of an entry field; every operation is optional.
class TextFieldExpandOperator {
public:
    virtual ~TextFieldExpandOperator() = default;
    virtual void show_becomeFirstResponderOperator() {}
    virtual void show_TextFieldMouseDownOperator(const QMouseEvent& event) { (void)event; }
    virtual void show_EnterKeyIsUpOperator(quint16 keyCode) { (void)keyCode; }
    virtual void show_resignFirstResponderOperator() {}
    virtual void search_becomeFirstResponderOperator() {}
    virtual void search_TextFieldMouseDownOperator(const QMouseEvent& event) { (void)event; }
    virtual void search_EnterKeyIsUpOperator(quint16 keyCode) { (void)keyCode; }
    virtual void search_resignFirstResponderOperator() {}
    virtual void modifyDeviceName_EnterKeyIsUpOperator(quint16 keyCode) { (void)keyCode; }
    virtual void enterPin_EnterKeyIsUpOperator(quint16 keyCode) { (void)keyCode; }
};

// Field identifiers (object names) that choose the owner's operations.
inline constexpr const char* kShowDeviceIpOrPinEdit = "showDeviceIpOrPinEdit";
inline constexpr const char* kSearchDeviceIpOrPinEdit = "searchDeviceIpOrPinEdit";
inline constexpr const char* kModifyDeviceNameEdit = "modifyDeviceNameEdit";
inline constexpr const char* kEnterIpNameEdit = "enterIpNameEdit";

// A one-line entry field that reports the released Return key (of a press it took), gaining and losing the focus
// and clicks to its owner, chosen by the field's object name. A click on a connect page's field
// that is not being edited is not taken by the field: it reaches the owner 0.1 s later, and
// focusing the field is the owner's work.
class TextFieldExpand : public QLineEdit {
    Q_OBJECT
public:
    explicit TextFieldExpand(QWidget* parent = nullptr);
    ~TextFieldExpand() override;

    // Not owned; a delegate that is a QObject is dropped when destroyed.
    void setTextFieldExpandDelegate(TextFieldExpandOperator* delegate);
    TextFieldExpandOperator* textFieldExpandDelegate() const;

    // Gives the field the keyboard focus with its whole text selected: what is typed first
    // replaces it.
    void becomeFirstResponder();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    void packMouseDownEvent(const QMouseEvent& event);

    WeakDelegate<TextFieldExpandOperator> delegate_;
    PressedKeys pressed_{this};
    // Made first responder while its window was not active yet: the text is selected again as
    // the keyboard arrives.
    bool selectWhenFocused_ = false;
    bool clickTaken_ = false;
};
