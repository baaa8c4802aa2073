// The moderator channel's message set: what this client writes and how it treats what the
// receiver writes.
#include "core/ConnectManage.h"

#include "core/DataManage.h"
#include "core/PeerLog.h"
#include "core/QVAnalysisData.h"
#include "platform/Clock.h"
#include "platform/Log.h"
#include "platform/NotificationCenter.h"
#include "platform/Paths.h"
#include "platform/UserDefaults.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace {

// Wait between a client info report and the check that decides whether to send it again.
constexpr qint64 kClientInfoResendMs = 3000;
// Length of the window after DataManage's lastSendStopMirTime in which handleReplyHeartbeat drops
// a reply that carries mirrorControl.
constexpr qint64 kMirrorControlQuietMs = 1500;

using ModeratorJson::boolValue;
using ModeratorJson::integerValue;
using ModeratorJson::textValue;

// The application's build number: the short version's digits ("1.4.12" gives 1412).
qint64 buildNumber() {
    // Text that is empty or holds anything but digits once the dots are gone converts to 0, so
    // versionCode is then sent as 0.
    QString digits = BundleInfo::shortVersion();
    digits.remove(QLatin1Char('.'));
    return digits.toLongLong();
}

bool isAscii(const QString& s) {
    // The test runs over UTF-16 units. Both halves of a surrogate pair lie above 0x7F, so
    // characters outside the basic plane fail too; an empty string passes.
    for (const QChar c : s) {
        if (c.unicode() > 0x7F) return false;
    }
    return true;
}

NotificationCenter& center() { return NotificationCenter::defaultCenter(); }

}  // namespace

// --- messages to the receiver ---------------------------------------------------------------------

void ConnectManage::sendSenderInfo() {
    // Cleared before the send, so that only a reply arriving from now on counts;
    // handleReplyClientInfo sets it again.
    replyClientInfoSuc_ = false;
    QString name = UserDefaults::standard().stringForKey("QuorviMacClientName");
    if (name.isNull()) name = QStringLiteral("");
    const QJsonObject info{
        {"reportClientInfo", "N"},
        {"clientName", name},
        {"clientType", 5},
        {"isTouchable", 0},
        {"versionName", BundleInfo::shortVersion()},
        {"versionCode", buildNumber()},
    };
    sendJson(info);
    // One pending check: every send restarts it rather than adding another resend chain.
    if (!clientInfoTimer_) clientInfoTimer_ = Clock::current().createTimer();
    // If the check finds no reply it calls sendSenderInfo again, which clears the flag and arms
    // this timer anew. That loop is the whole resend mechanism.
    clientInfoTimer_->start(kClientInfoResendMs, false, [this] { checkClientInfoReply(); });
}

void ConnectManage::checkClientInfoReply() {
    // When the reply has come, the device is gone or it is no longer connected, nothing is sent
    // and the timer is not armed again. After a later connect, sendSenderInfo has to be called
    // anew to restart the cycle.
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (!replyClientInfoSuc_ && device && device->isConnect) sendSenderInfo();
}

void ConnectManage::sayWillDisconnect() { sharedConnectManage().writeWillDisconnect(); }

void ConnectManage::writeWillDisconnect() {
    // Set before the farewell is written, so the flag already holds when the connection drops in
    // response.
    isDisconnectBySelf_ = true;
    writeJson({{"disconnect", "N"}}, false);
}

void ConnectManage::exitFullscreen() {
    replyexitFullscreenSuc_ = false;
    sendJson({{"exitFullscreen", "N"}});
}

// No reply block is registered here. A replyCastRequest message from the receiver goes through
// analysisData, which posts its value as kReplyCastRequestNotification.
void ConnectManage::requestCast(qint64 kind, const std::function<void()>& cb) {
    Q_UNUSED(cb)
    sendJson({{"requestCast", qint32(kind)}});
}

void ConnectManage::cancelCast() { writeJson({{"cancelCastRequest", "N"}}); }
void ConnectManage::sendexitWait() { writeJson({{"exitWait", "N"}}); }
void ConnectManage::AcceptedCast(qint32 answer) { writeJson({{"replyCastInvite", answer}}); }
void ConnectManage::replyShareFile(qint64 value) { writeJson({{"replyShareFile", value}}); }
void ConnectManage::replyShareFileStatus(qint64 value) { writeJson({{"shareFileStatus", value}}); }
// Acknowledges a reportInfo message; reflushReciveInfo calls it before it reads any field.
void ConnectManage::replySevInfo() { writeJson({{"replyInfo", "N"}}); }

// Uses writeData rather than writeJson because it needs a request timeout (11 s) and a reply
// block. analysisData hands that block only messages that have none of the keys it knows, so the
// answer is recognised by its allowConnect key.
void ConnectManage::oathConnect(const QJsonValue& value, std::function<void(const OptionalError&, bool)> cb) {
    // The channel carries one JSON object per line, so the text must hold no line feed except the
    // one that ends it.
    const QByteArray line = removeNewline(QJsonDocument(QJsonObject{{"oathConnect", value}}).toJson(QJsonDocument::Compact));
    writeData(line, 11.0, 0, true, [this, cb](const OptionalError& error, const QByteArray& data, qint64) {
        if (error) {
            if (requestTimer_) requestTimer_->stop();
            if (cb) cb(error, false);
            readDataCb_ = nullptr;
            return;
        }
        const QJsonDocument doc = QJsonDocument::fromJson(data);
        // An unrelated message leaves the block pending and the timer running, so the wait for
        // allowConnect goes on.
        if (!doc.isObject() || !doc.object().contains(QLatin1String("allowConnect"))) return;
        if (requestTimer_) requestTimer_->stop();
        if (cb) cb(std::nullopt, boolValue(doc.object().value(QLatin1String("allowConnect"))));
        readDataCb_ = nullptr;
    });
}

void ConnectManage::getClientList() { writeJson({{"getClientList", "getClientList"}}); }
void ConnectManage::acceptHost(bool accept) { writeJson({{"acceptHost", accept}}); }

void ConnectManage::assignHost(const QString& clientIP, const std::function<void()>& cb) {
    Q_UNUSED(cb)
    writeJson({{"assignHost", true}, {"clientIP", clientIP}});
}

void ConnectManage::assignClientCast(const QString& clientIP) {
    writeJson({{"assignClientCast", true}, {"clientIP", clientIP}});
}

void ConnectManage::disconnectWithSever(const QString& clientIP) {
    // The key written to the receiver is spelled disconnectWithServer, unlike the method's name.
    // The key is part of the protocol, so renaming the method must not change it.
    writeJson({{"disconnectWithServer", true}, {"clientIP", clientIP}});
}

void ConnectManage::allowClientCast(const QString& clientIP, bool allow) {
    // Only a null address stops the message; an empty but non-null string is still written.
    if (clientIP.isNull()) return;
    writeJson({{"allowClientCast", allow}, {"clientIP", clientIP}});
}

void ConnectManage::assignFullScreen(const QString& clientIP, bool allow, const std::function<void()>& cb) {
    Q_UNUSED(cb)
    writeJson({{"assignFullScreen", allow}, {"clientIP", clientIP}});
}

// Being static, it writes on the shared channel, whichever ConnectManage object the caller holds.
void ConnectManage::captureToBoard(qint32 value) { sharedConnectManage().writeJson({{"captureToBoard", value}}); }

void ConnectManage::exitWait(bool unused) {
    Q_UNUSED(unused)
    sendexitWait();
    // The waiting state is reset locally at once, without an answer from the receiver.
    if (const DevicePtr device = DataManage::sharedDataManage().curConnectDevice) device->waitStaus = 0;
}

bool ConnectManage::isconnectSameIP(const QString& ip) const {
    // False without a current device. The addresses are compared as plain text, so two spellings
    // of one address do not match.
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    return device && device->mHostIp == ip;
}

void ConnectManage::disconnectLastDev(const QString& ip, std::function<void(const OptionalError&, bool)> cb) {
    // While an earlier request is marked as pending, a further call returns without invoking its
    // cb, and the block kept in backDevconCb_ is not overwritten.
    if (haveBackDevlist_) return;
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    // Success is reported at once when the current device is already connected at this address, or
    // when there is no device at all. A device at another address, or at the same one but not
    // connected, takes the middle branch, where cb is stored instead of called.
    if (device && isconnectSameIP(ip) && device->isConnect) {
        if (cb) cb(std::nullopt, true);
    } else if (device) {
        backDevconCb_ = std::move(cb);
        QVLogInfo("askToDisconnect");
        haveBackDevlist_ = true;
        removeReConnect_ = true;
        stopChectACK();
    } else if (cb) {
        cb(std::nullopt, true);
    }
}

// --- messages from the receiver -------------------------------------------------------------------

void ConnectManage::analysisData(const QByteArray& message) {
    QJsonParseError err;
    const QJsonDocument doc = QJsonDocument::fromJson(message, &err);
    // Malformed JSON and valid JSON that is not an object, such as an array, are dropped here
    // without reaching the pending reply block.
    if (err.error != QJsonParseError::NoError || !doc.isObject()) return;
    const QJsonObject msg = doc.object();
    auto has = [&msg](const char* key) { return msg.contains(QLatin1String(key)); };

    // With a heartbeat sent every second, logging the replies would bury the other messages.
    if (!has("replyHeartbeat")) QVLogInfoFromPeer(hostIP_, "ConnectManage read cmd = {}", qvlog::peerData(message));

    // The message is named by its key; the first key of this order that is present decides.
    if (has("replyHeartbeat")) {
        handleReplyHeartbeat(msg);
    } else if (has("requestCastClient")) {
        // Nothing to do.
    } else if (has("inviteCast")) {
        center().post(kInviteCastNotification, msg.value(QLatin1String("inviteCast")).toVariant());
    } else if (has("cancelCastInvite")) {
        center().post(kCancelCastInviteNotification);
    } else if (has("disconnectClient")) {
        // Silence is announced under the same notification name, so observers tell the two cases
        // apart by the code: 1 here, 2 for the timeout.
        const Error byReceiver{kDisconnectByReceiverDomain, kDisconnectByReceiverCode, kDisconnectByReceiverDomain};
        center().post(kDeviceOfflineNotification, QVariant::fromValue(byReceiver));
        removeReConnect_ = true;
    } else if (has("replyClientInfo")) {
        handleReplyClientInfo(msg);
    } else if (has("replyCastRequest")) {
        center().post(kReplyCastRequestNotification,
                      QVariant::fromValue(integerValue(msg.value(QLatin1String("replyCastRequest")))));
    } else if (has("replyExitFullscreen")) {
        // Nothing to do.
    } else if (has("reportInfo")) {
        reflushReciveInfo(msg);
    } else if (has("requestShareFile")) {
        // The whole message is passed on as a map, so observers can read the fields that accompany
        // the key.
        center().post(kRequestShareFileNotification, msg.toVariantMap());
    } else if (has("replySafeModeCastRequest")) {
        center().post(kReplySafeModeCastRequestNotification, msg.toVariantMap());
    } else if (readDataCb_) {
        // The block is called through a copy because it may clear readDataCb_ while it runs, as
        // oathConnect's does. Calling the member directly would destroy the closure and its
        // captures in mid-call.
        const ReplyBlock cb = readDataCb_;
        cb(std::nullopt, message, 0);
    }
}

void ConnectManage::handleReplyHeartbeat(const QJsonObject& msg) {
    auto integer = [&msg](const char* key) { return integerValue(msg.value(QLatin1String(key))); };
    // These four values are compared below whether or not the message has their keys, while
    // hardCodeState and mirrorControl count only when present.
    const qint64 castMode = integer("castMode");
    const qint64 castState = integer("castState");
    const qint64 mirrorMode = integer("mirrorMode");
    const qint64 multiScreen = integer("multiScreen");
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;

    // Stored ahead of the quiet-window check, so it is kept even when the rest of the reply is
    // dropped.
    if (msg.contains(QLatin1String("hardCodeState")) && device) device->hardCodeState = qint32(integer("hardCodeState"));

    if (msg.contains(QLatin1String("mirrorControl"))) {
        const qint64 sinceStop = getDateTimeTOMilliSeconds() - DataManage::sharedDataManage().lastSendStopMirTime;
        // With a stop at 10000 ms, a reply at 11499 ms gives 1499 and is dropped, while one at
        // 11500 ms is handled. The return also skips the modes further down; a later reply still
        // reports them, since they are compared with the stored values.
        if (sinceStop < kMirrorControlQuietMs) {
            // The receiver has not yet seen the preview stop; its state would undo it.
            QVLogInfoFromPeer(hostIP_, "mirrorControl ignored, {} ms after the preview stop", sinceStop);
            return;
        }
        const qint64 mirrorControl = integer("mirrorControl");
        const qint64 old = device ? device->mirrorControl : 0;
        if (mirrorControl != old) {
            QVLogInfoFromPeer(hostIP_, "mirrorControl change , old = {} , new = {}", old, mirrorControl);
            // Stored before the post, so an observer that reads the device finds the new value.
            if (device) device->mirrorControl = mirrorControl;
            center().post(kMirrorControlChangeNotification);
        }
    }
    if (!device) return;

    if (castMode != device->sendfileModel) {
        // Stored by the page when it handles the change, not here.
        QVLogInfoFromPeer(hostIP_, "sendfileModel change , old = {} , new = {}", device->sendfileModel, castMode);
        // The new value travels with the notification because the device still holds the old one.
        // Until sendfileModel is updated, every reply handled this far posts again.
        center().post(kCastModeChangeNotification, QVariant::fromValue(castMode));
    }
    if (multiScreen != device->multiScreenModel) {
        QVLogInfoFromPeer(hostIP_, "multiScreenModel change , old = {} , new = {}", device->multiScreenModel, multiScreen);
        // Storing the value makes this a one-time event: going from 0 to 2 posts once, and the
        // next reply with 2 is silent.
        device->multiScreenModel = qint32(multiScreen);
        center().post(kMultiScreenModelChangeNotification);
    }
    if (castState != device->castStatus) {
        QVLogInfoFromPeer(hostIP_, "castStatus change , old = {} , new = {}", device->castStatus, castState);
        device->castStatus = qint32(castState);
        center().post(kCastStatusChangeNotification);
    }
    if (mirrorMode != device->mirrorModel) {
        QVLogInfoFromPeer(hostIP_, "mirror Model change , old = {} , new = {}", device->mirrorModel, mirrorMode);
        device->mirrorModel = qint32(mirrorMode);
        center().post(kTVMirrorModeChangeNotification);
    }
}

void ConnectManage::handleReplyClientInfo(const QJsonObject& msg) {
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    auto value = [&msg](const char* key) { return msg.value(QLatin1String(key)); };
    auto has = [&msg](const char* key) { return msg.contains(QLatin1String(key)); };
    if (device) {
        if (has("rotation")) device->serverRotation = integerValue(value("rotation"));
        device->reciveSevInfo = true;
        // The field has the opposite sense of the key: supportMirror 1 stores false, and other
        // numbers such as 0 store true.
        if (has("supportMirror")) device->unnSupportMirror = integerValue(value("supportMirror")) != 1;
        if (has("deviceName")) {
            const QString name = textValue(value("deviceName"));
            // A null result keeps the known name, whereas an empty but non-null text replaces it.
            if (!name.isNull()) device->mDevicename = name;
        }
        if (has("platform")) {
            const QString platform = textValue(value("platform"));
            if (!platform.isNull()) device->serverPlatform = platform;
        }
        if (has("isProVersion")) device->isPro = boolValue(value("isProVersion"));
        if (has("safeMode")) device->dravekSafetyVer = boolValue(value("safeMode"));
        // Unlike the fields above, a missing key resets this one to false, so a value from an
        // earlier reply does not linger.
        device->complexNetworkSupport = has("complexNetworkSupport") && boolValue(value("complexNetworkSupport"));
    }
    // Set even without a current device. The resend timer is not stopped; its next check sees the
    // flag and sends nothing.
    replyClientInfoSuc_ = true;
    center().post(kReplyClientInfoNotification);
}

void ConnectManage::reflushReciveInfo(const QJsonObject& msg) {
    // The acknowledgement goes out first and does not depend on there being a current device.
    replySevInfo();
    const DevicePtr device = DataManage::sharedDataManage().curConnectDevice;
    if (device) {
        if (msg.contains(QLatin1String("rotation"))) {
            device->serverRotation = integerValue(msg.value(QLatin1String("rotation")));
        }
        const QJsonValue name = msg.value(QLatin1String("deviceName"));
        if (!name.isUndefined()) {
            const QString text = textValue(name);
            if (!text.isNull()) device->mDevicename = text;
        }
        const QJsonValue features = msg.value(QLatin1String("features"));
        // Anything but plain ASCII text leaves the value as it was.
        if (features.isString() && isAscii(features.toString())) {
            // The ASCII test guarantees that the Latin-1 conversion loses nothing. The temporary
            // byte array lives until the end of the statement, so the pointer stays valid during
            // the call.
            device->mFps = qint64(hexStr2Int(features.toString().toLatin1().constData()));
        }
    }
    center().post(kReportInfoNotification);
}
