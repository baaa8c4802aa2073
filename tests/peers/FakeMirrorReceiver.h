#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QList>
#include <QMap>
#include <QObject>
#include <QPointer>
#include <QStringList>
#include <QVariant>

class QTcpServer;
class QTcpSocket;

// A receiver's mirroring session port (TCP 51040) on a loopback address of the test's choosing.
// It cuts the stream into requests by their blank line and Content-Length, decodes every body
// with the application's property-list reader (a floor of cast), and answers each request: the
// audio SETUP with the data port of the test's audio sink, OPTIONS with an empty reply or a queued
// encoder-change body. It can stay silent, hold its replies and release them merged or in pieces,
// and close the connection.
class FakeMirrorReceiver : public QObject {
    Q_OBJECT
public:
    struct Request {
        QString method;
        QString url;
        QMap<QString, QString> headers;
        QByteArray body;
        QVariant plist;  // the body decoded (null without a body or when it does not parse)
        int cseq = -1;
        // "type" of the first stream of the body, -1 when there is none.
        qint64 streamType() const;
    };

    // Port 0 picks a free one; see port().
    explicit FakeMirrorReceiver(const QHostAddress& address = QHostAddress("127.0.0.2"), quint16 port = 0,
                                QObject* parent = nullptr);
    ~FakeMirrorReceiver() override;

    bool isListening() const;
    quint16 port() const;
    QHostAddress address() const { return address_; }

    // The port named in the audio SETUP reply.
    void setAudioDataPort(qint64 port) { audioDataPort_ = port; }
    // Bodies for the next OPTIONS replies, one each, in order.
    void queueOptionsReplyBody(const QByteArray& body) { optionsBodies_.append(body); }
    // Accepts and reads but never answers.
    void setSilent(bool silent) { silent_ = silent; }
    // Keeps replies back until releaseHeld().
    void setHoldReplies(bool hold) { hold_ = hold; }
    // Writes up to count bytes of the held replies in one write (all of them when negative).
    void releaseHeld(qsizetype count = -1);
    qsizetype heldBytes() const { return held_.size(); }
    // Closes the connection from the receiver's side.
    void closeConnection();

    bool hasConnection() const { return !connection_.isNull(); }
    int acceptedCount() const { return accepted_; }
    bool peerClosed() const { return peerClosed_; }
    QStringList methods() const;
    int count(const QString& method) const;

    QList<Request> requests;
    QStringList protocolErrors;

    // A reply with its CSeq and an optional body.
    static QByteArray reply(int cseq, const QByteArray& body = {});

private:
    void onNewConnection();
    void onReadyRead();
    void answer(const Request& request);
    void send(const QByteArray& bytes);

    QHostAddress address_;
    QTcpServer* server_ = nullptr;
    QPointer<QTcpSocket> connection_;
    QByteArray buffer_;
    QByteArray held_;
    QList<QByteArray> optionsBodies_;
    qint64 audioDataPort_ = 0;
    bool silent_ = false;
    bool hold_ = false;
    int accepted_ = 0;
    bool peerClosed_ = false;
};
