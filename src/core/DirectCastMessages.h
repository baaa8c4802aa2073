#pragma once

#include <QByteArray>
#include <QList>
#include <QString>
#include <QtGlobal>

inline constexpr qint64 kDirectCastPort = 51060;
// Read tags: the first read after connecting, and every read queued after a heartbeat.
inline constexpr qint64 kDirectCastFirstReadTag = 111;
inline constexpr qint64 kDirectCastReadTag = 51060;
inline constexpr qint64 kDirectCastStartCommand = 768;
inline constexpr qint64 kDirectCastStopCommand = 769;
// Longest unfinished command object kept while waiting for its end.
inline constexpr qsizetype kDirectCastMaxPendingBytes = 64 * 1024;

// The heartbeat this client sends on the direct-cast channel every second.
struct DirectCastHeartbeat {
    QString host;     // the receiver's IPv4 address
    qint64 cseq = 0;  // the process-wide heartbeat number
    QString name;     // the client's display name
    qint64 status = 0;  // 1 while mirroring to the receiver

    // "OPTIONS rtsp://<host> RTSP/1.0" with CSeq, Name, Status, System 1 and Content-Length 0.
    // Line breaks in host and name are removed so they cannot add header lines.
    QString text() const;
};

// Finds the receiver's commands in the direct-cast byte stream: JSON objects (starting at a
// left brace directly followed by a double quote) whose key "command" is read as an integer.
// An object split across reads is kept until its end arrives.
class DirectCastCommandReader {
public:
    struct Result {
        QList<qint64> commands;  // every "command" value found, in order
        bool notFound = false;   // the text names "command" but holds no object
        bool overflow = false;   // an unfinished object grew beyond the bound and was dropped
    };

    explicit DirectCastCommandReader(qsizetype maxPendingBytes = kDirectCastMaxPendingBytes)
        : maxPending_(maxPendingBytes) {}

    Result append(const QByteArray& chunk);
    void reset() { pending_.clear(); }
    qsizetype pendingBytes() const { return pending_.size(); }

private:
    qsizetype maxPending_;
    QByteArray pending_;
};
