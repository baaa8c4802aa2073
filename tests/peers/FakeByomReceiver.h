#pragma once

#include "peers/PeerListener.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QPointer>
#include <QTcpSocket>
#include <functional>
#include <optional>

// The receiver's side of the newer camera control channel on a loopback address: frames each
// request by its header block and Content-Length, records it, and answers it through a script.
class FakeByomReceiver {
public:
    struct Request {
        int connection = 0;     // 1-based, in order of arrival
        QByteArray method;      // "SETUP" or "OPTIONS"
        QByteArray requestLine;
        int cseq = -1;
        int version = -1;
        int command = -1;       // -1 for a heartbeat
        int contentLength = -1;
        QByteArray body;
    };
    // Returns the bytes to answer with, nothing to stay silent, or an empty array to close the
    // connection.
    using Script = std::function<std::optional<QByteArray>(const Request&)>;

    explicit FakeByomReceiver(const QString& address = QStringLiteral("127.0.0.2"));
    ~FakeByomReceiver();
    FakeByomReceiver(const FakeByomReceiver&) = delete;
    FakeByomReceiver& operator=(const FakeByomReceiver&) = delete;

    QString address() const { return address_; }
    quint16 port() const { return listener_.port(); }

    // Answers every request with an empty 200 reply unless set.
    Script script;

    // An RTSP-style reply with its CSeq and, when json is not empty, a JSON body.
    static QByteArray reply(int cseq, const QByteArray& json = {});

    const QList<Request>& requests() const { return requests_; }
    QList<Request> requestsOn(int connection) const;
    int connectionCount() const { return listener_.connectionCount(); }
    int closedCount() const { return closed_; }

    // Sends bytes on the latest connection (for replies in pieces).
    void push(const QByteArray& bytes);

private:
    void onReadyRead(QTcpSocket* sock, int index);

    QString address_;
    PeerListener listener_;
    QPointer<QTcpSocket> client_;
    QHash<QTcpSocket*, QByteArray> pending_;
    int closed_ = 0;
    QList<Request> requests_;
};
