#pragma once

// The connected page as the connect flow holds it.

class QWidget;

// What the connected page asks of the page that made it: the call when its connected state ends.
class ConnectSucceedOperator {
public:
    virtual ~ConnectSucceedOperator() = default;
    virtual void disConnectOperator() = 0;
};

// The connected page, shown once a connection is confirmed. It lives on after the connection
// ends, until the next confirmed connection replaces it.
class ConnectedPage {
public:
    virtual ~ConnectedPage() = default;
    // The page's view, handed to the main window (which owns it from then on).
    virtual QWidget* view() = 0;
    // Kept weakly: the page calls it back when the connected state ends.
    virtual void setConnectSucceedDelegate(ConnectSucceedOperator* delegate) = 0;
    // Fits the page's buttons to the server type and the current receiver.
    virtual void updateUIForServerType() = 0;
    // Ends the connected state (the network went away): farewell, the delegate's
    // disConnectOperator, and the receiver's channels closed a moment later.
    virtual void cast_disConnectOperator() = 0;
};
