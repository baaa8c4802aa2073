// The senders of control-channel commands and the reading of their replies.

#include "core/QVDeviceCommand.h"

#include "core/QVGlobalSocket.h"
#include "core/QuorviGlobal.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <limits>

namespace {

constexpr double kServerInfoTimeout = 1.4;
constexpr double kPasswordTimeout = 3.0;
constexpr double kNoTimeout = -1;

void sendDeviceCommand(const QByteArray& request, qint64 tag = 0) {
    QVGlobalSocket::sharedInstance().writeData(request, kNoTimeout, tag, true, nullptr);
}

// A request of one command word and one argument line.
QByteArray request(const QByteArray& word, const QByteArray& argument) {
    return word + "\r\n" + argument + "\r\n\r\n";
}

// The JSON value read as a 32-bit integer the way the reply is meant: numbers truncated,
// texts by their leading integer, true as 1; anything else 0.
int intValue(const QJsonValue& v) {
    if (v.isBool()) return v.toBool() ? 1 : 0;
    if (v.isDouble()) {
        const double d = v.toDouble();
        if (std::isnan(d)) return 0;
        if (d >= double(std::numeric_limits<int>::max())) return std::numeric_limits<int>::max();
        if (d <= double(std::numeric_limits<int>::min())) return std::numeric_limits<int>::min();
        return int(d);
    }
    if (v.isString()) {
        const QString t = v.toString().trimmed();
        qsizetype end = 0;
        if (end < t.size() && (t[end] == QLatin1Char('+') || t[end] == QLatin1Char('-'))) ++end;
        while (end < t.size() && t[end].isDigit() && t[end].unicode() < 128) ++end;
        bool ok = false;
        const qint64 n = t.left(end).toLongLong(&ok);
        if (!ok) return 0;
        return int(std::clamp<qint64>(n, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
    }
    return 0;
}

// The client name, or a null text when none is stored.
QString clientName() {
    const QVariant v = UserDefaults::standard().objectForKey(QVDeviceCommand::kClientNameKey);
    if (!v.isValid()) return QString();
    return UserDefaults::standard().stringForKey(QVDeviceCommand::kClientNameKey);
}

}  // namespace

void QVDeviceCommand::getServerInfo(ServerInfoBlock cb) {
    auto& channel = QVGlobalSocket::sharedInstance();
    channel.writeData("getServerInfo\r\n1\r\n\r\n", kServerInfoTimeout, 0, true,
                      [cb = std::move(cb)](const OptionalError& error, const QByteArray& data, qint64) {
                          if (error) QVConsole("getServerInfo , error = {} {} ", error->domain, error->code);
                          // One reply is all this request wants.
                          QVGlobalSocket::sharedInstance().setReadDataCb(nullptr);
                          if (cb) cb(error, error ? QByteArray() : data);
                      });
}

namespace {

// Whether the reply holds the word on its own: "unsuccessful" is not "success".
bool containsWord(const QString& text, QLatin1String word) {
    for (qsizetype at = text.indexOf(word); at >= 0; at = text.indexOf(word, at + 1)) {
        const qsizetype end = at + word.size();
        const bool startsWord = at == 0 || !text.at(at - 1).isLetter();
        const bool endsWord = end == text.size() || !text.at(end).isLetter();
        if (startsWord && endsWord) return true;
    }
    return false;
}

// The reply block of one password check. A reply that says neither yes nor no leaves the check
// waiting for a deciding reply until the request's deadline, which then fails it as a time-out,
// so no attempt is left waiting for ever.
QVGlobalSocket::ReplyBlock passwordReplyBlock(qint64 deadlineMs, QVDeviceCommand::PasswordBlock cb) {
    return [deadlineMs, cb = std::move(cb)](const OptionalError& error, const QByteArray& data, qint64) {
        auto& channel = QVGlobalSocket::sharedInstance();
        if (error) {
            channel.setReadDataCb(nullptr);
            QVLogInfo("checkDevPwdCb error = {} {}", error->domain, error->code);
            if (cb) cb(error, false);
            return;
        }
        const QString text = QString::fromUtf8(data);
        const bool isText = text.toUtf8() == data;
        if (isText) QVLogInfo("QVDeviceCmd checkDevPwdCb, read = {}", qvlog::peerData(data));
        if (isText && (containsWord(text, QLatin1String("failed")) || containsWord(text, QLatin1String("falied")))) {
            channel.setReadDataCb(nullptr);
            if (cb) cb(std::nullopt, false);
        } else if (isText && containsWord(text, QLatin1String("success"))) {
            channel.setReadDataCb(nullptr);
            if (cb) cb(std::nullopt, true);
        } else {
            // The read stopped the request timer: arm it again for what is left of the wait.
            const qint64 leftMs = std::max<qint64>(1, deadlineMs - Clock::current().monotonicMs());
            channel.writeData(QByteArray(), double(leftMs) / 1000.0, 0, false, passwordReplyBlock(deadlineMs, cb));
        }
    };
}

}  // namespace

void QVDeviceCommand::checkDevPwd(const QString& password, PasswordBlock cb) {
    const qint64 deadlineMs = Clock::current().monotonicMs() + qint64(kPasswordTimeout * 1000.0);
    QVGlobalSocket::sharedInstance().writeData(request("CHECKPASSWORD", QVGlobalSocket::argumentText(password)),
                                               kPasswordTimeout, 0, true, passwordReplyBlock(deadlineMs, std::move(cb)));
}

void QVDeviceCommand::sayByeBye() {
    const QString name = clientName();
    if (name.isNull()) return;
    sendDeviceCommand(request("sayByebye", QVGlobalSocket::argumentText(name)));
}

void QVDeviceCommand::sayHello() {
    const QString name = clientName();
    if (name.isNull()) return;
    sendDeviceCommand("sayHello\r\n" + QVGlobalSocket::argumentText(name) + "\r\n3\r\n\r\n");
}

bool QVDeviceCommand::OpenFile(const QString& path, const QString& mime) {
    if (path.isNull() || !QVGlobalSocket::getSocket() || mime.isNull()) return false;
    sendDeviceCommand(request("Openfile",
                              "Open " + QVGlobalSocket::argumentText(path) + ' ' + QVGlobalSocket::argumentText(mime)));
    return true;
}

void QVDeviceCommand::TVMirrorStart() { sendDeviceCommand(request("TVMirrorStart", "0")); }
void QVDeviceCommand::TVMirrorStartV2() { sendDeviceCommand(request("TVMirrorStartV2", "0")); }
void QVDeviceCommand::TVMirrorStop() { sendDeviceCommand(request("TVMirrorStop", "0")); }
void QVDeviceCommand::TVMirrorStopV2() { sendDeviceCommand(request("TVMirrorStopV2", "0")); }
void QVDeviceCommand::tvScreenCapStart() { sendDeviceCommand(request("TVScreenCapStart", "0")); }

void QVDeviceCommand::sendKeyMsg(qint64 keyCode) { sendDeviceCommand(request("KEYEVENT", QByteArray::number(keyCode))); }

void QVDeviceCommand::clearAnnotation() { sendDeviceCommand(request("CLEAR", "true"), 444); }

bool QVDeviceCommand::applyServerInfo(Device& device, const QByteArray& reply, const QString& ownAddress) {
    const QJsonDocument doc = QJsonDocument::fromJson(reply);
    if (!doc.isObject()) return false;
    const QJsonObject info = doc.object();
    const QString text = QString::fromUtf8(reply);

    if (info.value(QLatin1String("flavor")).toString() == QLatin1String("zorda")) {
        device.unSupportBYom = true;
        device.rxType = 1;
    }
    // Only texts are taken: a name or feature of another JSON type leaves the field as it was.
    if (const QJsonValue name = info.value(QLatin1String("name")); name.isString()) {
        device.mDevicename = name.toString();
    }
    if (const QJsonValue feature = info.value(QLatin1String("feature")); feature.isString()) {
        device.mServer_features = QuorviGlobal::numberWithHexString(feature.toString());
    }
    if (text.contains(QLatin1String("versionFeature"))) {
        QVLogInfo("Show dev the server has versionFeature!!!");
        QuorviGlobal::setServerType(intValue(info.value(QLatin1String("versionFeature"))));
    } else {
        QuorviGlobal::setServerType(-1);
    }
    device.tvMirrorCrossNetworkMode = text.contains(QLatin1String("tvMirrorCrossNetworkMode")) &&
                                      intValue(info.value(QLatin1String("tvMirrorCrossNetworkMode"))) == 1;
    device.isCrossNetworkMode =
        device.tvMirrorCrossNetworkMode && !QuorviGlobal::isFirstThreeSegmentsOfIP(ownAddress, device.mHostIp);
    return true;
}
