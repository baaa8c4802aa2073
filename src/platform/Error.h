#pragma once

#include <QString>
#include <QtGlobal>
#include <optional>

// An error as the system reports it: a domain, a code and a readable message.
struct Error {
    QString domain;
    qint64 code = 0;
    QString message;

    bool operator==(const Error&) const = default;
};

using OptionalError = std::optional<Error>;

// An error for the logs: "message (domain code)"; "(null)" when there is none.
// One formatting pass: a message holding "%1" stays as it is.
inline QString describe(const Error& e) {
    return QStringLiteral("%1 (%2 %3)").arg(e.message, e.domain, QString::number(e.code));
}
inline QString describe(const OptionalError& e) { return e ? describe(*e) : QStringLiteral("(null)"); }

// The POSIX error domain: codes are the Linux errno values.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
// The application's own errors (the updater and its relaunch tool give codes in it).
inline constexpr const char* kQuorviErrorDomain = "Quorvi";
