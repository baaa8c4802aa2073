/*
 * Reads newline-ended JSON from each accepted connection and files every line as a message or a
 * bad line. Heartbeats and farewells are acted on as they are read, on the socket they came from.
 * Pushes and closeClient() go to the latest connection instead, and do nothing once that socket is
 * gone.
 */
#include "FakeModerator.h"

#include <QJsonDocument>

FakeModerator::FakeModerator(const QString& address, quint16 port)
    : address_(address), listener_(address, port, [this](QTcpSocket* sock, int) {
          // Pushed messages go to the latest connection; older ones are still read until the
          // client closes them, so nothing it wrote before reconnecting is missed.
          client_ = sock;
          QObject::connect(sock, &QTcpSocket::readyRead, [this, sock] { onReadyRead(sock); });
      }) {}

FakeModerator::~FakeModerator() = default;

void FakeModerator::onReadyRead(QTcpSocket* sock) {
    // Each socket has its own buffer, so half a line on one connection never mixes with another's.
    QByteArray& pending = pending_[sock];
    pending.append(sock->readAll());
    qsizetype nl;
    // An unfinished line waits for more bytes: {"a":1}\n{"b" gives one message and leaves {"b" in
    // the buffer.
    while ((nl = pending.indexOf('\n')) >= 0) {
        const QByteArray line = pending.left(nl);
        pending.remove(0, nl + 1);
        const QJsonDocument doc = QJsonDocument::fromJson(line);
        if (!doc.isObject()) {
            badLines_.append(line);
            continue;
        }
        const QJsonObject msg = doc.object();
        received_.append(msg);
        if (replyToHeartbeats && msg.contains("heartbeat")) {
            QJsonObject reply = heartbeatReplyExtras;
            // Inserted after the extras, so it replaces an extra of the same name.
            reply.insert("replyHeartbeat", msg.value("heartbeat"));
            sock->write(QJsonDocument(reply).toJson(QJsonDocument::Compact) + '\n');
        }
        if (closeOnFarewell && msg.contains("disconnect")) {
            sock->disconnectFromHost();
            // Lines that follow the farewell in the same read stay unparsed.
            return;
        }
    }
}

void FakeModerator::push(const QByteArray& bytes) {
    if (!client_) return;
    client_->write(bytes);
    client_->flush();
}

void FakeModerator::pushMessage(const QJsonObject& message) {
    push(QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n');
}

void FakeModerator::closeClient() {
    if (!client_) return;
    client_->flush();
    client_->disconnectFromHost();
}

QList<QJsonObject> FakeModerator::receivedWithKey(const QString& key) const {
    QList<QJsonObject> out;
    for (const QJsonObject& m : received_) {
        if (m.contains(key)) out.append(m);
    }
    return out;
}

QList<qint64> FakeModerator::heartbeats() const {
    QList<qint64> out;
    for (const QJsonObject& m : received_) {
        // A heartbeat whose value is not an integer is listed as 0.
        if (m.contains("heartbeat")) out.append(m.value("heartbeat").toInteger());
    }
    return out;
}
