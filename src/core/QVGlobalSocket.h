#pragma once

#include "core/Device.h"
#include "platform/Error.h"
#include "support/AsyncSocket.h"
#include "support/ReconnectBackoff.h"

#include <QByteArray>
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <vector>

class Timer;

// Port of the receiver's text-command control channel.
inline constexpr qint64 kControlChannelPort = 8121;
// Connect timeout the connect pages use, in seconds.
inline constexpr double kControlChannelConnectTimeout = 3.0;
// Preference holding the word the receivers expect in the authentication message.
inline constexpr const char* kControlAuthWordKey = "QVControlChannelAuthWord";
// Used while the preference is not set.
inline constexpr const char* kDefaultControlAuthWord = "sdkauth";

inline constexpr const char* kTcpSocketdidConnectNotification = "TcpSocketdidConnectNotification";
inline constexpr const char* kTcpSocketdidDisconnectNotification = "TcpSocketdidDisconnectNotification";

// Error reported to a pending reply block when its request timer fires.
inline constexpr const char* kRequestTimeOutDomain = "timeOut";
inline constexpr qint64 kRequestTimeOutCode = 102;

// Cuts the control channel's byte stream into replies. The receiver sends either one JSON
// object (or array), complete when its outermost bracket closes, or text that ends with the
// channel's empty line (CR LF CR LF). Text that never gets its empty line is handed on by
// the owner after a short quiet period or at the close (flushText), as the receiver sent it;
// an unfinished JSON reply is dropped after a longer quiet period, never handed on broken.
class QVControlReplyFramer {
public:
    // Past this many buffered bytes without a complete reply the buffer is dropped.
    static constexpr qsizetype kMaxBuffered = 256 * 1024;

    // Appends bytes and returns every reply they complete, in order.
    std::vector<QByteArray> append(const QByteArray& bytes);
    // Unterminated text waiting in the buffer becomes one reply; an unfinished JSON reply is
    // dropped (it is never handed on broken). Returns the text reply, or an empty array.
    QByteArray flushText();
    bool hasPartial() const { return !buffer_.isEmpty(); }
    bool partialIsJson() const { return !buffer_.isEmpty() && (buffer_.at(0) == '{' || buffer_.at(0) == '['); }
    void clear() { buffer_.clear(); }

private:
    // Length of the complete reply at the start of buffer_ (leading blanks already removed),
    // or 0 while it is incomplete.
    qsizetype completeLength() const;
    QByteArray buffer_;
};

// What the reconnect rule needs of the moderator channel.
struct ModeratorLiveness {
    bool removeReConnect = false;
    // Seconds since 1970 of the last moderator data; 0 when none ever came.
    double reciveBordCastTime = 0;
};

// The control channel: one TCP connection to port 8121 of the current receiver, the
// authentication message first, text commands written through writeData, one pending reply
// block guarded by an optional request timer, and reconnects by the rules of the current
// receiver. Everything runs on the main thread.
class QVGlobalSocket : public AsyncSocketDelegate {
public:
    using ReplyBlock = std::function<void(const OptionalError& error, const QByteArray& data, qint64 tag)>;

    static QVGlobalSocket& sharedInstance();
    // The shared instance's socket; null when none (tells whether the channel exists).
    static AsyncSocket* getSocket();

    // A separate channel (tests); production code uses sharedInstance().
    QVGlobalSocket();
    ~QVGlobalSocket() override;
    QVGlobalSocket(const QVGlobalSocket&) = delete;
    QVGlobalSocket& operator=(const QVGlobalSocket&) = delete;

    // Starts a connection to host:port (connect timeout in seconds) and queues the
    // authentication message. Returns the new socket, or null when no connection could start.
    AsyncSocket* createSocketWithTimerOut(const QString& host, qint64 port = kControlChannelPort,
                                          double time = kControlChannelConnectTimeout);

    // Writes one request. remove drops the pending request timer first; timeout > 0 arms a new
    // one; cb (also when empty) becomes the pending reply block.
    void writeData(const QByteArray& data, double timeout, qint64 tag, bool removeTimeroutTimer, ReplyBlock cb);

    // Closes after pending writes; no disconnect report and no reconnect follow.
    void disconnectTcp();
    void reCreateSocket();
    void notiReconnect();
    void auth();
    void cancelRequest();

    void setHaveBackDevlist(bool value) { haveBackDevlist_ = value; }
    bool haveBackDevlist() const { return haveBackDevlist_; }

    AsyncSocket* socket() const { return socket_.get(); }
    QString sevIP() const { return sevIP_; }
    qint64 sevPort() const { return sevPort_; }
    bool isConnecttingSocket() const { return isConnecttingSocket_; }
    double startcnetDevTime() const { return startcnetDevTime_; }
    // Replaces the pending reply block without writing (a block that wants one reply clears itself).
    void setReadDataCb(ReplyBlock cb) { readDataCb_ = std::move(cb); }
    bool hasPendingReplyBlock() const { return bool(readDataCb_); }
    // Bytes of an unfinished reply are waiting for the rest.
    bool hasPartialReply() const { return framer_.hasPartial(); }
    bool hasRequestTimer() const;

    // The moderator channel reports its state here (wired at start-up). Without a source the
    // channel counts as never heard from, so a moderator receiver is not reconnected.
    void setModeratorLivenessSource(std::function<ModeratorLiveness()> source) { moderator_ = std::move(source); }

    // Sees every request as writeData got it (the data, timeout, tag, remove flag, and
    // whether a block came). For tests.
    using WriteTap = std::function<void(const QByteArray&, double, qint64, bool, bool)>;
    void setWriteTap(WriteTap tap) { writeTap_ = std::move(tap); }

    // Text from users or peers as one argument of a CR LF framed request: CR and LF removed
    // (they would end the line and start a command of their own), UTF-8.
    static QByteArray argumentText(const QString& text);

    // The request text as it may appear in a log: secrets (authentication word, passwords)
    // replaced by "***".
    static QString loggableCommand(const QByteArray& data);
    // Whether a disconnect error waits 0.5 s before the reconnect (unreachable network, no
    // route to host: the Linux ENETUNREACH and EHOSTUNREACH).
    static bool isDelayedReconnectError(const OptionalError& error);
    // Quiet time after which unterminated text is handed on as one reply, in ms.
    static constexpr qint64 kTextReplyQuietMs = 300;

    // Puts the shared instance back to its start state (tests only).
    void resetForTesting();

    // AsyncSocketDelegate
    void socketDidConnectToHost(AsyncSocket* sock, const QString& host, quint16 port) override;
    void socketDidReadData(AsyncSocket* sock, const QByteArray& data, qint64 tag) override;
    void socketDidWriteData(AsyncSocket* sock, qint64 tag) override;
    void socketDidDisconnect(AsyncSocket* sock, const OptionalError& error) override;

private:
    class Retirer;
    AsyncSocket* connect(const QString& host, qint64 port, double time);
    void requestTimerOut();
    // provesConnection: the reply came on a connection that is still up (a text the close ended
    // does not end the reconnect back-off).
    void deliverReply(const QByteArray& reply, qint64 tag, bool provesConnection = true);
    void armTextFlush(qint64 tag);
    void scheduleReconnect(const OptionalError& error, const DevicePtr& device);
    void decideReconnect(const DevicePtr& device);
    void retire(AsyncSocketPtr sock);
    static double nowSeconds();

    std::unique_ptr<QObject> context_;  // guards delayed work against this object's end
    std::unique_ptr<Retirer> retirer_;
    AsyncSocketPtr socket_;
    std::vector<AsyncSocketPtr> retiring_;
    QString sevIP_;
    qint64 sevPort_ = 0;
    bool isConnecttingSocket_ = false;
    double startcnetDevTime_ = 0;
    ReplyBlock readDataCb_;
    std::unique_ptr<Timer> requestTimer_;
    std::unique_ptr<Timer> flushTimer_;
    bool haveBackDevlist_ = false;
    QVControlReplyFramer framer_;
    ReconnectBackoff backoff_{100, 1600};
    std::function<ModeratorLiveness()> moderator_;
    WriteTap writeTap_;
};
