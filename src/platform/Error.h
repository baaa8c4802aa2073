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

// The POSIX error domain: codes are the Linux errno values.
inline constexpr const char* kPosixErrorDomain = "NSPOSIXErrorDomain";
