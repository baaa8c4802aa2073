#pragma once

#include "core/Device.h"
#include "platform/Error.h"

#include <QByteArray>
#include <QString>
#include <functional>

// Receiver discovery and the senders of control-channel commands.
class QVDeviceCommand {
public:
    // ==== control commands (QVDeviceCommandCommands.cpp) ===================================
    // Each writes one request through QVGlobalSocket::sharedInstance(); a write replaces the
    // channel's pending reply block, so a command without a block cancels the wait of one
    // that had a block. Text from users or peers has CR and LF removed before it is framed.

    using ServerInfoBlock = std::function<void(const OptionalError& error, const QByteArray& data)>;
    using PasswordBlock = std::function<void(const OptionalError& error, bool ok)>;

    // "getServerInfo": the first reply, or the "timeOut" 102 error after 1.4 s.
    static void getServerInfo(ServerInfoBlock cb);
    // "CHECKPASSWORD": true on a reply containing "success" and none of "failed"/"falied";
    // the "timeOut" 102 error after 3.0 s.
    static void checkDevPwd(const QString& password, PasswordBlock cb);
    // Farewell and greeting carry the client name; without one nothing is sent.
    static void sayByeBye();
    static void sayHello();
    // Asks the receiver to open a shared file (its path under the file-share root).
    static void OpenFile(const QString& path, const QString& mime);
    static void TVMirrorStart();
    static void TVMirrorStartV2();
    static void TVMirrorStop();
    static void TVMirrorStopV2();
    static void tvScreenCapStart();
    static void sendKeyMsg(qint64 keyCode);
    static void clearAnnotation();

    // Applies a ServerInfo reply to the record being connected. ownAddress is the Mac's own
    // IPv4 address (for the cross-network rule). Returns false, changing nothing, when the
    // reply is not a JSON object.
    static bool applyServerInfo(Device& device, const QByteArray& reply, const QString& ownAddress);

    // The preference holding the client name that the greeting and the farewell carry.
    static constexpr const char* kClientNameKey = "QuorviMacClientName";
    // ==== end of control commands ==========================================================
};
