#pragma once

#include "platform/Error.h"

#include <QString>
#include <QtGlobal>
#include <memory>

// Announces one service on the local network (Bonjour's registration; Avahi here) while the
// object keeps it. Publishing is best effort: without a local announcer the service still runs.
class ServicePublisher {
public:
    virtual ~ServicePublisher() = default;

    // Announces the service of this type (e.g. "_http._tcp.") on port under name (empty: the
    // machine's name). Replaces what this object announced before. An error when nothing
    // could be announced (no Avahi daemon).
    virtual OptionalError publish(const QString& name, const QString& type, quint16 port) = 0;
    // Takes the announcement back; does nothing when there is none.
    virtual void withdraw() = 0;
    virtual bool isPublished() const = 0;

    // The system's: the Avahi daemon through its client library.
    static std::unique_ptr<ServicePublisher> createDefault();
};
