// Annotation and keyboard commands of the receiver-screen preview, sent on the control channel.

#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"

#include <algorithm>

namespace {

void sendPreviewCommand(const QByteArray& request, qint64 tag) {
    QVGlobalSocket::sharedInstance().writeData(request, -1, tag, true, nullptr);
}

// Wire numbers never follow the user's locale.
QByteArray fixed6(float v) { return QByteArray::number(double(v), 'f', 6); }

}  // namespace

void QuorviGlobal::startOrStopAnnotation(qint32 on) {
    setIsAnnotationState(on != 0);
    sendPreviewCommand("DRAW\r\n" + QByteArray::number(on) + "\r\n\r\n", on != 0 ? 111 : 0);
}

void QuorviGlobal::setAnnotationColor(qint32 color, qint32 size) {
    sendPreviewCommand("PEN_STYLE\r\n" + QByteArray::number(color) + "\r\n" + QByteArray::number(size) + "\r\n\r\n", 222);
}

void QuorviGlobal::sendMsgAction(qint32 action, float x, float y) {
    sendPreviewCommand("PAINT_MSG\r\n" + QByteArray::number(action) + ' ' + fixed6(x) + ' ' + fixed6(y) + "\r\n\r\n", 333);
}

void QuorviGlobal::inputKeyBoard(qint64 kind, qint64 length, const QString& content) {
    const QByteArray text = QVGlobalSocket::argumentText(content);
    // Removed line breaks no longer count in the length the receiver reads.
    const qint64 removed = content.count(QLatin1Char('\r')) + content.count(QLatin1Char('\n'));
    const qint64 sentLength = removed > 0 ? std::max<qint64>(0, length - removed) : length;
    sendPreviewCommand("CONTENT\r\n" + QByteArray::number(kind) + "\r\n" + QByteArray::number(sentLength) + ' ' + text + "\r\n\r\n",
                       888);
}
