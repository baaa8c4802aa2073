#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonObject>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <memory>
#include <optional>
#include <vector>

class QTcpServer;
class QTcpSocket;

// A receiver's control channel on a loopback address of the test's choosing (127.0.0.2,
// 127.0.0.3, ... so tests run side by side on the real port). It accepts any number of
// connections, records every byte, cuts the stream into requests at their empty line, and
// answers from a scripted table. A reply can go out whole, split across several writes, held
// back and merged with the next reply into one write, not at all, or be replaced by a close.
// Runs on the test's thread and event loop; its own pauses use real time (never the test clock).
class FakeReceiver : public QObject {
public:
    enum class Delivery {
        Whole,          // one write
        Split,          // several writes, cut at splitAt (the middle when empty), splitGapMs apart
        MergeWithNext,  // held until the next reply on the same connection, then one write for both
        Silent,         // no answer
        Close,          // the connection is closed instead of answering
    };

    struct Rule {
        QByteArray command;                 // command word, e.g. "getServerInfo"
        std::optional<QByteArray> argument; // first argument line to match; none matches any
        QByteArray reply;
        Delivery delivery = Delivery::Whole;
        QList<int> splitAt;                 // byte offsets of the cuts, ascending
    };

    // One request as it came in: the command word, its argument lines, the raw bytes.
    struct Request {
        QByteArray command;
        QList<QByteArray> arguments;
        QByteArray raw;
        int connection = 0;  // index of the connection, from 0 in order of acceptance
    };

    static constexpr quint16 kControlPort = 8121;

    explicit FakeReceiver(const QString& address = QStringLiteral("127.0.0.2"), quint16 controlPort = kControlPort,
                          QObject* parent = nullptr);
    ~FakeReceiver() override;

    // Listens; false when the address and port cannot be bound.
    bool start();
    // Stops listening and closes every connection.
    void stop();
    QString address() const { return address_; }
    quint16 controlPort() const;

    // --- the scripted table ----------------------------------------------------------------
    // Rules are tried in the order added, those with an argument before those without.
    void addReply(Rule rule);
    // Answers "getServerInfo" with this JSON object.
    void scriptServerInfo(const QJsonObject& info, Delivery delivery = Delivery::Whole, QList<int> splitAt = {});
    // Answers "CHECKPASSWORD" with success for this password and failure for any other.
    void scriptPassword(const QByteArray& correct, const QByteArray& success = "success",
                        const QByteArray& failure = "failed");
    void clearScript() { rules_.clear(); }
    // A ServerInfo object with typical fields.
    static QJsonObject typicalServerInfo();

    // --- behaviour ----------------------------------------------------------------------------
    // While silent, nothing is answered (bytes are still recorded).
    void setSilent(bool silent) { silent_ = silent; }
    void setSplitGapMs(int ms) { splitGapMs_ = ms; }
    // Writes bytes now on the newest open connection (false when none is open).
    bool send(const QByteArray& bytes);
    // Closes every open connection now.
    void closeConnections();

    // --- what was received ------------------------------------------------------------------
    QByteArray received() const { return received_; }
    QByteArray receivedOn(int connection) const;
    QList<Request> requests() const { return requests_; }
    QList<Request> requestsOn(int connection) const;
    int connectionCount() const { return int(connections_.size()); }
    int openConnectionCount() const;
    // Replies written so far (each write of a split reply counts once).
    int writeCount() const { return writes_; }

private:
    struct Connection {
        QPointer<QTcpSocket> socket;
        QByteArray buffer;
        QByteArray received;
        QByteArray held;  // a reply waiting to be merged with the next
    };

    void onNewConnection();
    void onReadyRead(int index);
    void answer(int index, const Request& request);
    const Rule* match(const Request& request) const;
    void write(int index, const QByteArray& bytes);

    QString address_;
    quint16 port_;
    std::unique_ptr<QTcpServer> server_;
    std::vector<Connection> connections_;
    std::vector<Rule> rules_;
    QList<Request> requests_;
    QByteArray received_;
    bool silent_ = false;
    int splitGapMs_ = 30;
    int writes_ = 0;
};
