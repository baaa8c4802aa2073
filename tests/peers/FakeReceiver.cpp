/*
 * Plays scripted replies to requests that end with a blank line, over any number of connections.
 * onReadyRead() records the bytes, cuts out requests and passes each to answer(), which looks up a
 * rule and delivers its reply as the rule says. Bytes to the client go through write(), which also
 * sends replies held back earlier. A connection is known by its index in connections_; its entry
 * stays after the socket is gone, so indexes and recorded bytes remain valid.
 */
#include "FakeReceiver.h"

#include <QJsonDocument>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

FakeReceiver::FakeReceiver(const QString& address, quint16 controlPort, QObject* parent)
    : QObject(parent), address_(address), port_(controlPort) {}

FakeReceiver::~FakeReceiver() { stop(); }

bool FakeReceiver::start() {
    if (server_ && server_->isListening()) return true;
    // A new server is made for each start, since stop() destroys the old one; a second call while
    // listening changes nothing.
    server_ = std::make_unique<QTcpServer>();
    if (!server_->listen(QHostAddress(address_), port_)) {
        server_.reset();
        return false;
    }
    connect(server_.get(), &QTcpServer::newConnection, this, &FakeReceiver::onNewConnection);
    return true;
}

void FakeReceiver::stop() {
    if (server_) server_->close();
    server_.reset();
    closeConnections();
}

// With port 0 the real port is known only while the server runs; otherwise this returns the number
// given to the constructor.
quint16 FakeReceiver::controlPort() const { return server_ ? server_->serverPort() : port_; }

void FakeReceiver::addReply(Rule rule) {
    // Rules with an argument go before those without, each group in the order added.
    auto pos = rules_.end();
    // match() takes the first rule that fits, so a rule with an argument must stand before the
    // general one for its command. Adding C(y) to [A(x), B] gives [A(x), C(y), B]. Of two equal
    // rules, the one added first wins.
    if (rule.argument) {
        pos = std::find_if(rules_.begin(), rules_.end(), [](const Rule& r) { return !r.argument; });
    }
    rules_.insert(pos, std::move(rule));
}

void FakeReceiver::scriptServerInfo(const QJsonObject& info, Delivery delivery, QList<int> splitAt) {
    addReply(Rule{"getServerInfo", std::nullopt, QJsonDocument(info).toJson(QJsonDocument::Compact), delivery,
                  std::move(splitAt)});
}

void FakeReceiver::scriptPassword(const QByteArray& correct, const QByteArray& success, const QByteArray& failure) {
    // The password must equal the first argument byte for byte; anything else falls through to the
    // rule without an argument.
    addReply(Rule{"CHECKPASSWORD", correct, success, Delivery::Whole, {}});
    addReply(Rule{"CHECKPASSWORD", std::nullopt, failure, Delivery::Whole, {}});
}

QJsonObject FakeReceiver::typicalServerInfo() {
    return QJsonObject{{"name", "Meeting Room 4"},
                       {"feature", "300341"},
                       {"flavor", "standard"},
                       {"versionFeature", 3},
                       {"tvMirrorCrossNetworkMode", 0}};
}

bool FakeReceiver::send(const QByteArray& bytes) {
    // Searches from the newest connection back and writes to the first that is still connected;
    // false means there was none.
    for (int i = int(connections_.size()) - 1; i >= 0; --i) {
        QTcpSocket* s = connections_[size_t(i)].socket;
        if (s && s->state() == QAbstractSocket::ConnectedState) {
            write(i, bytes);
            return true;
        }
    }
    return false;
}

void FakeReceiver::closeConnections() {
    for (auto& c : connections_) {
        if (c.socket) {
            // abort() emits disconnected at once, and that handler would clear c.socket before the
            // deleteLater() below uses it, so the signals are cut first.
            c.socket->disconnect(this);
            c.socket->abort();
            c.socket->deleteLater();
        }
        c.socket = nullptr;
    }
}

QByteArray FakeReceiver::receivedOn(int connection) const {
    if (connection < 0 || connection >= int(connections_.size())) return {};
    return connections_[size_t(connection)].received;
}

QList<FakeReceiver::Request> FakeReceiver::requestsOn(int connection) const {
    QList<Request> out;
    for (const Request& r : requests_) {
        if (r.connection == connection) out.append(r);
    }
    return out;
}

int FakeReceiver::openConnectionCount() const {
    int n = 0;
    for (const auto& c : connections_) {
        if (c.socket && c.socket->state() == QAbstractSocket::ConnectedState) ++n;
    }
    return n;
}

void FakeReceiver::onNewConnection() {
    while (server_ && server_->hasPendingConnections()) {
        QTcpSocket* s = server_->nextPendingConnection();
        const int index = int(connections_.size());
        connections_.push_back(Connection{s, {}, {}, {}});
        // A pending socket is a child of the server and would be deleted with it; as a child of
        // this object it lives until closeConnections() deals with it in stop().
        s->setParent(this);
        // The handlers capture the index rather than a reference, which holds as connections_
        // grows because entries are never removed.
        connect(s, &QTcpSocket::readyRead, this, [this, index] { onReadyRead(index); });
        connect(s, &QTcpSocket::disconnected, this, [this, index] {
            Connection& c = connections_[size_t(index)];
            if (c.socket) c.socket->deleteLater();
            c.socket = nullptr;
        });
    }
}

void FakeReceiver::onReadyRead(int index) {
    Connection& c = connections_[size_t(index)];
    if (!c.socket) return;
    const QByteArray bytes = c.socket->readAll();
    received_ += bytes;
    c.received += bytes;
    // The buffer keeps just what is not yet parsed, while the two records above keep every byte.
    c.buffer += bytes;
    for (;;) {
        const qsizetype end = c.buffer.indexOf("\r\n\r\n");
        if (end < 0) break;
        Request request;
        request.raw = c.buffer.left(end + 4);
        request.connection = index;
        QList<QByteArray> lines = c.buffer.left(end).split('\n');
        for (QByteArray& l : lines) {
            if (l.endsWith('\r')) l.chop(1);
        }
        // The first line is the command and the rest are arguments:
        // "CHECKPASSWORD\r\n1234\r\n\r\n" gives one argument, "1234".
        request.command = lines.value(0);
        request.arguments = lines.mid(1);
        c.buffer.remove(0, end + 4);
        requests_.append(request);
        answer(index, request);
        // A reply delivered as Close clears the socket; requests still in the buffer are then left
        // unread.
        if (!connections_[size_t(index)].socket) return;
    }
}

const FakeReceiver::Rule* FakeReceiver::match(const Request& request) const {
    for (const Rule& r : rules_) {
        if (r.command != request.command) continue;
        if (r.argument && *r.argument != request.arguments.value(0)) continue;
        return &r;
    }
    return nullptr;
}

void FakeReceiver::answer(int index, const Request& request) {
    if (silent_) return;
    const Rule* rule = match(request);
    // A request that no rule fits is recorded but gets no answer.
    if (!rule) return;
    Connection& c = connections_[size_t(index)];
    switch (rule->delivery) {
    case Delivery::Silent:
        return;
    case Delivery::Close:
        if (c.socket) {
            c.socket->disconnect(this);
            c.socket->disconnectFromHost();
            c.socket->deleteLater();
        }
        c.socket = nullptr;
        return;
    case Delivery::MergeWithNext:
        // Kept until the next write() on this connection, which puts it in front of its own bytes.
        c.held += rule->reply;
        return;
    case Delivery::Whole:
        write(index, rule->reply);
        return;
    case Delivery::Split: {
        QList<int> cuts = rule->splitAt;
        if (cuts.isEmpty()) cuts.append(int(rule->reply.size() / 2));
        QList<QByteArray> pieces;
        int from = 0;
        for (int cut : cuts) {
            // Cuts that do not move forward or fall outside the reply are skipped. For 10 bytes,
            // cuts 3, 3, 12, 7 give pieces of 3, 4 and 3; without cuts, the reply is halved into 5
            // and 5.
            if (cut <= from || cut >= rule->reply.size()) continue;
            pieces.append(rule->reply.mid(from, cut - from));
            from = cut;
        }
        pieces.append(rule->reply.mid(from));
        write(index, pieces.takeFirst());
        int delay = 0;
        for (const QByteArray& piece : pieces) {
            delay += splitGapMs_;
            // Delays add up, so with a gap of 20 ms the later pieces go out at 20, 40 and so on,
            // in order. Each timer holds its own copy of the piece, and write() drops it if the
            // socket has gone by then.
            QTimer::singleShot(delay, this, [this, index, piece] { write(index, piece); });
        }
        return;
    }
    }
}

void FakeReceiver::write(int index, const QByteArray& bytes) {
    Connection& c = connections_[size_t(index)];
    if (!c.socket) return;
    QByteArray out;
    // The swap empties the held bytes, so they are sent once. Held and new bytes leave in one
    // socket write and count as one in writes_.
    out.swap(c.held);
    out += bytes;
    c.socket->write(out);
    c.socket->flush();
    ++writes_;
}
