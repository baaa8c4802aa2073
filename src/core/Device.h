#pragma once

#include <QMetaType>
#include <QString>
#include <QtGlobal>
#include <memory>

// Feature bits a receiver announces (mServer_features).
namespace FeatureBits {
inline constexpr qint64 kAcceptsMirroring = 0x1;        // bit 0
inline constexpr qint64 kNeedsPassword = 0x40;          // bit 6
inline constexpr qint64 kProfessional = 0x100;          // bit 8
inline constexpr qint64 kWindowsReceiver = 0x200;       // bit 9
inline constexpr qint64 kModeratorChannel = 0x100000;   // bit 20
inline constexpr qint64 kPreviewAsStream = 0x200000;    // bit 21
inline constexpr qint64 kVimtAtv = 0x1000000;           // bit 24
}  // namespace FeatureBits

inline constexpr qint64 kModeratorPort = 57395;

// One receiver: what discovery, ServerInfo and the moderator channel told of it.
// Shared by reference (DevicePtr) so every reader sees the same record; copy() makes an
// independent record with all fields.
struct Device {
    QString mDevicename;
    QString mHostIp;
    qint64 mPort = 0;
    qint64 mServer_features = 0;
    qint64 mFps = 0;
    bool mUnReg = false;
    qint64 mAudioPort = 0;
    bool isConnect = false;
    bool haveHostModel = false;
    bool isPro = false;
    quint64 serverType = 0;
    bool tvmirIsSream = false;
    QString pwd;
    bool unnSupportMirror = false;
    qint64 serverRotation = 0;
    bool unSupportBYom = false;
    bool isSelectToCastMore = false;
    qint64 rxType = 0;
    qint64 heart_beatPort = 0;
    qint32 hardCodeState = 0;
    qint64 mirrorControl = 0;
    qint32 sendfileModel = 0;
    qint32 multiScreenModel = 0;
    qint32 castStatus = 0;
    qint32 mirrorModel = 0;
    bool reciveSevInfo = false;
    bool dravekSafetyVer = false;
    qint32 waitStaus = 0;
    bool complexNetworkSupport = false;
    bool tvMirrorCrossNetworkMode = false;
    bool isCrossNetworkMode = false;
    QString serverPlatform;

    // A new record holding the same values.
    std::shared_ptr<Device> copy() const { return std::make_shared<Device>(*this); }
    // How the user knows the receiver: its name, else its address.
    QString displayName() const { return mDevicename.isEmpty() ? mHostIp : mDevicename; }
};

using DevicePtr = std::shared_ptr<Device>;
Q_DECLARE_METATYPE(DevicePtr)

// Address and name of one entry of the connect pages' address lists and the history page.
struct DeviceInformation {
    QString deviceIP;
    QString deviceName;

    static DeviceInformation initDeviceIP(const QString& ip, const QString& name) { return {ip, name}; }
};
