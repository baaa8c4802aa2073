#pragma once

#include "ui/WeakDelegate.h"

#include <QMouseEvent>
#include <QPushButton>
#include <memory>

// The owner of a settings (gear) button: each page opens its settings menu from its own call.
// The event is the press that started the click.
class ButtonExpandOperator {
public:
    virtual ~ButtonExpandOperator() = default;
    virtual void searchView_buttonExpand_mouseDownOperator(const QMouseEvent& event) = 0;
    virtual void showView_buttonExpand_mouseDownOperator(const QMouseEvent& event) = 0;
    virtual void connectView_buttonExpand_mouseDownOperator(const QMouseEvent& event) = 0;
    virtual void castView_buttonExpand_mouseDownOperator(const QMouseEvent& event) = 0;
};

// The settings (gear) button of the pages. A completed click calls the owner's operation chosen
// by the button's object name ("searchViewSetButton", "showViewSetButton",
// "connectViewSetButton", "castViewSetButton"); any other name calls nothing.
// After the first press of the run, presses are taken only while the pointer is over a gear
// button (a flag shared by all of them).
class ButtonExpand : public QPushButton {
    Q_OBJECT
public:
    explicit ButtonExpand(QWidget* parent = nullptr);
    ~ButtonExpand() override;

    // Not owned; a delegate that is a QObject is dropped when destroyed.
    void setButtonExpandDelegate(ButtonExpandOperator* delegate);
    ButtonExpandOperator* buttonExpandDelegate() const;

    // Where a menu of size menuSize opens from this button, in global coordinates: under the
    // button's left edge (its right edge in a right-to-left layout), or above it when the screen
    // has no room below.
    QPoint menuOrigin(const QSize& menuSize) const;

    // The shared flags (tests start each case afresh).
    static bool pressSeen();
    static bool pointerInside();
    static void resetSharedFlags();

protected:
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;

private:
    void dispatch(const QMouseEvent& event);

    WeakDelegate<ButtonExpandOperator> delegate_;
    std::unique_ptr<QMouseEvent> press_;
};
