/*
 * Writes the heartbeat request and picks commands out of a byte stream that has no framing of its
 * own. The reader looks for the start of an object, finds its matching brace and parses just that
 * slice. An unfinished tail is kept and put in front of the next chunk.
 */
#include "core/DirectCastMessages.h"

#include "core/ModeratorLineFramer.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace {

QString oneLine(QString s) {
    s.remove(QLatin1Char('\r'));
    s.remove(QLatin1Char('\n'));
    return s;
}

// Index of the brace that closes the object opening at start, or -1 while it is unfinished.
qsizetype closingBrace(const QByteArray& text, qsizetype start) {
    qint64 depth = 0;
    bool inString = false;
    bool escaped = false;
    // Braces inside strings do not count: in {"a":"}"} the brace at index 6 is skipped and index 8
    // is returned.
    for (qsizetype i = start; i < text.size(); ++i) {
        const char c = text[i];
        if (inString) {
            if (escaped) escaped = false;
            else if (c == '\\') escaped = true;
            else if (c == '"') inString = false;
            continue;
        }
        if (c == '"') inString = true;
        else if (c == '{') ++depth;
        else if (c == '}' && --depth == 0) return i;
    }
    return -1;
}

}  // namespace

QString DirectCastHeartbeat::text() const {
    // The four-argument form of arg fills all places in one pass, so a name containing "%4" is
    // left as it is.
    return QStringLiteral("OPTIONS rtsp://%1 RTSP/1.0\r\nCSeq: %2\r\nName: %3\r\nStatus: %4\r\nSystem: 1\r\n"
                          "Content-Length: 0\r\n\r\n")
        .arg(oneLine(host), QString::number(cseq), oneLine(name), QString::number(status));
}

DirectCastCommandReader::Result DirectCastCommandReader::append(const QByteArray& chunk) {
    Result result;
    QByteArray text = pending_ + chunk;
    pending_.clear();
    qsizetype pos = 0;
    bool sawObject = false;
    for (;;) {
        const qsizetype start = text.indexOf("{\"", pos);
        if (start < 0) {
            if (!sawObject && text.contains("command")) result.notFound = true;
            break;
        }
        sawObject = true;
        const qsizetype end = closingBrace(text, start);
        if (end < 0) {
            pending_ = text.mid(start);
            // An unfinished object of exactly maxPending_ bytes is still kept; one byte more drops
            // it.
            if (pending_.size() > maxPending_) {
                pending_.clear();
                result.overflow = true;
            }
            break;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(text.mid(start, end - start + 1));
        if (doc.isObject() && doc.object().contains(QLatin1String("command"))) {
            result.commands.append(ModeratorJson::integerValue(doc.object().value(QLatin1String("command"))));
        }
        // Scanning goes on behind the whole object, so a "command" in a nested object is not read.
        pos = end + 1;
    }
    return result;
}
