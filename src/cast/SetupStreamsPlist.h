#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>
#include <optional>

// The binary property lists of the mirroring session's requests: a dictionary with one key
// "streams", an array holding one dictionary that describes the stream.
namespace SetupStreamsPlist {

inline constexpr qint64 kVideoStreamType = 110;
inline constexpr qint64 kAudioStreamType = 96;
inline constexpr qint64 kAudioFormat = 16777216;

// The video SETUP body. extendScreen adds "extend_screen" 1; the older client leaves out
// "macTouchbackVersion".
QByteArray videoSetup(const QByteArray& machineName, bool extendScreen, bool touchbackVersion = true);
// The audio SETUP body.
QByteArray audioSetup();
// The TEARDOWN body ("type" 110 only).
QByteArray teardown();

// Any property list (binary, XML or JSON form) as a QVariant tree: dictionaries become
// QVariantMap, arrays QVariantList, integers qint64, data QByteArray. Null when it does not parse
// or is malformed (a string or key holding a NUL byte).
QVariant parse(const QByteArray& bytes);

// "dataPort" of the first element of "streams" in an audio SETUP reply; nothing when the
// reply lacks it or names no usable UDP port (1 to 65535).
std::optional<quint16> audioDataPort(const QByteArray& replyBody);

}  // namespace SetupStreamsPlist
