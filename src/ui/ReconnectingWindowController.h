#pragma once

#include "ui/WeakDelegate.h"

#include "ui/WindowController.h"

class FlatButton;
class QLabel;

class ReconnectingWindowOperator {
public:
    virtual ~ReconnectingWindowOperator() = default;
    virtual void reconnecting_cancelButtonClick() {}
};

// "Reconnecting..." notice of a cast; cancel closes it, then tells the delegate.
class ReconnectingWindowController : public WindowController {
    Q_OBJECT
public:
    static ReconnectingWindowController& sharedReconnectingWindow();
    explicit ReconnectingWindowController(QWidget* parent = nullptr);

    QLabel* reconnecting_tipContext;
    FlatButton* reconnecting_cancelButton;

    // Not owned; a delegate that is a QObject is dropped when destroyed.
    void setReconnectingWindowDelegate(ReconnectingWindowOperator* delegate);
    ReconnectingWindowOperator* reconnectingWindowDelegate() const;

    void reconnecting_cancelButtonClickAction();

private:
    void windowDidLoad();

    WeakDelegate<ReconnectingWindowOperator> delegate_;
};
