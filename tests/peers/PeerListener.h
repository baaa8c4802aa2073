#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <functional>
#include <optional>

// The listening side of a fake peer. It owns every connection it accepts, numbers them from 1 in
// order of arrival and hands each to the peer; when it goes, the connections are aborted without
// calling the peer back (the peer is gone by then).
class PeerListener {
public:
    using Accepted = std::function<void(QTcpSocket* socket, int number)>;

    // Port 0 picks a free one.
    PeerListener(const QString& address, quint16 port, Accepted accepted);
    ~PeerListener();
    PeerListener(const PeerListener&) = delete;
    PeerListener& operator=(const PeerListener&) = delete;

    quint16 port() const { return server_.serverPort(); }
    bool isListening() const { return server_.isListening(); }
    // Takes no further connections; those accepted stay.
    void close() { server_.close(); }
    int connectionCount() const { return connections_; }

    // Sends a peer's scripted answer: nothing leaves the request unanswered, an empty answer closes
    // the connection. False once it is closed (nothing more is to be read from it).
    static bool answer(QTcpSocket* socket, const std::optional<QByteArray>& reply);

private:
    QTcpServer server_;
    int connections_ = 0;
};
