#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QList>
#include <QString>
#include <QtGlobal>

// Longest moderator line kept while waiting for its line feed. Real messages are a few hundred
// bytes; anything near this bound is a broken or hostile peer.
inline constexpr qsizetype kModeratorMaxLineBytes = 64 * 1024;

// Cuts the moderator byte stream into messages: one JSON object per line. A line split across
// reads waits in the buffer for the rest; a read that holds one whole object without its line
// feed (or a whole object over several lines) counts as one message, as receivers send both.
class ModeratorLineFramer {
public:
    explicit ModeratorLineFramer(qsizetype maxLineBytes = kModeratorMaxLineBytes) : maxLineBytes_(maxLineBytes) {}

    // Adds one read and appends the messages it completes. Returns false when the unfinished
    // line has grown beyond the bound; the buffer is then dropped.
    bool append(const QByteArray& bytes, QList<QByteArray>& messages);
    void reset() { buffer_.clear(); }
    qsizetype pendingBytes() const { return buffer_.size(); }

private:
    qsizetype maxLineBytes_;
    QByteArray buffer_;
};

// Reading values of received JSON the way the receivers' peers read them: numbers and numeric
// texts both convert, anything missing or unreadable is 0 / NO / null.
namespace ModeratorJson {
// Number: truncated (clamped to the 64-bit range). Text: optional white space and sign, then
// the leading decimal digits (saturating). true/false: 1/0.
qint64 integerValue(const QJsonValue& v);
// Number: non-zero. Text: after white space, a sign and leading zeros, one of Y y T t 1-9.
bool boolValue(const QJsonValue& v);
// Text as it stands, a number as its decimal text; null for anything else.
QString textValue(const QJsonValue& v);
// True when the bytes hold one complete JSON object (surrounding white space allowed).
bool isWholeObject(const QByteArray& bytes);
}  // namespace ModeratorJson
