#pragma once

#include "peers/PeerListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QTcpSocket>
#include <functional>
#include <optional>

// The receiver's side of the older camera control channel on a loopback address. Commands
// come without terminator or length, one at a time (the client waits for each reply), so each
// is told apart by the channel's known command texts.
class FakeByomMonitorReceiver {
public:
    struct Command {
        int connection = 0;
        QByteArray text;
    };
    // Returns the reply, nothing to stay silent, or an empty array to close the connection.
    using Script = std::function<std::optional<QByteArray>(const Command&)>;

    explicit FakeByomMonitorReceiver(const QString& address = QStringLiteral("127.0.0.3"));
    ~FakeByomMonitorReceiver();
    FakeByomMonitorReceiver(const FakeByomMonitorReceiver&) = delete;
    FakeByomMonitorReceiver& operator=(const FakeByomMonitorReceiver&) = delete;

    QString address() const { return address_; }
    quint16 port() const { return listener_.port(); }

    // Answers the availability check with availabilityReply and every other command with
    // "OK" unless set.
    Script script;
    QByteArray availabilityReply = "1";

    const QList<Command>& commands() const { return commands_; }
    QList<QByteArray> textsOn(int connection) const;
    int count(const QByteArray& text) const;
    int connectionCount() const { return listener_.connectionCount(); }

private:
    void onReadyRead(QTcpSocket* sock, int index);

    QString address_;
    PeerListener listener_;
    QHash<QTcpSocket*, QByteArray> pending_;
    QList<Command> commands_;
};

// A listener whose accept queue is full, so a further connect to it stays pending: for tests
// of a stop while a client is blocked in connect.
class FullBacklogListener {
public:
    explicit FullBacklogListener(const char* address = "127.0.0.4");
    ~FullBacklogListener();
    FullBacklogListener(const FullBacklogListener&) = delete;
    FullBacklogListener& operator=(const FullBacklogListener&) = delete;

    quint16 port() const { return port_; }
    // True when a probe connect made after filling the queue stayed unanswered.
    bool isFull() const { return full_; }

private:
    int listener_ = -1;
    QList<int> fillers_;
    quint16 port_ = 0;
    bool full_ = false;
};
