// Service announcement through the Avahi daemon's client library, on its own poll thread.
#include "platform/ServicePublisher.h"

#include "platform/Log.h"

#include <avahi-client/client.h>
#include <avahi-client/publish.h>
#include <avahi-common/alternative.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>

namespace {

// Owns one poll thread, one client and one entry group for a single service. publish() sets them
// up before the thread starts; from then on Avahi's callbacks run on that thread, until shutdown()
// stops it.
class AvahiServicePublisher final : public ServicePublisher {
public:
    ~AvahiServicePublisher() override { shutdown(); }

    OptionalError publish(const QString& name, const QString& type, quint16 port) override {
        shutdown();
        // Drops one trailing dot, so "_http._tcp." is registered as "_http._tcp".
        type_ = type.endsWith(QLatin1Char('.')) ? type.chopped(1).toStdString() : type.toStdString();
        port_ = port;
        poll_ = avahi_threaded_poll_new();
        if (!poll_) return Error{QStringLiteral("Avahi"), -1, QStringLiteral("no Avahi poll thread")};
        int err = 0;
        client_ = avahi_client_new(avahi_threaded_poll_get(poll_), AvahiClientFlags(0), &AvahiServicePublisher::clientChanged,
                                   this, &err);
        if (!client_) {
            shutdown();
            return Error{QStringLiteral("Avahi"), err, QString::fromUtf8(avahi_strerror(err))};
        }
        name_ = name.isEmpty() ? std::string(avahi_client_get_host_name(client_)) : name.toStdString();
        // The client may have reached the running state inside avahi_client_new, before the name
        // was chosen here, and that callback is not repeated. The poll thread is not started yet,
        // so no lock is needed.
        if (avahi_client_get_state(client_) == AVAHI_CLIENT_S_RUNNING) addService();
        if (avahi_threaded_poll_start(poll_) < 0) {
            shutdown();
            return Error{QStringLiteral("Avahi"), -1, QStringLiteral("the Avahi poll thread did not start")};
        }
        // Means that the client and its thread are up; the daemon's confirmation arrives later in
        // groupChanged.
        published_ = true;
        return std::nullopt;
    }

    void withdraw() override { shutdown(); }
    bool isPublished() const override { return published_; }

private:
    static void clientChanged(AvahiClient* client, AvahiClientState state, void* self) {
        auto* me = static_cast<AvahiServicePublisher*>(self);
        if (!me->client_) me->client_ = client;  // called once from inside avahi_client_new
        if (state == AVAHI_CLIENT_S_RUNNING && !me->name_.empty()) me->addService();
        // The host name is in conflict or being registered anew. The reset withdraws the entry and
        // leaves the group empty, so addService can fill it again when the client is next running.
        if (state == AVAHI_CLIENT_S_COLLISION || state == AVAHI_CLIENT_S_REGISTERING) {
            if (me->group_) avahi_entry_group_reset(me->group_);
        }
        if (state == AVAHI_CLIENT_FAILURE) QVLogWarn("Avahi client failed: {}", avahi_strerror(avahi_client_errno(client)));
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* self) {
        auto* me = static_cast<AvahiServicePublisher*>(self);
        if (state == AVAHI_ENTRY_GROUP_COLLISION) {
            // Another service holds this name. Avahi proposes a variant, such as "Name #2" for
            // "Name", in a string that must be released with avahi_free. The reset has to come
            // before addService, which does nothing on a group that has entries.
            char* next = avahi_alternative_service_name(me->name_.c_str());
            me->name_ = next;
            avahi_free(next);
            avahi_entry_group_reset(group);
            me->addService();
        } else if (state == AVAHI_ENTRY_GROUP_ESTABLISHED) {
            QVLogInfo("service '{}' announced as {} on port {}", me->name_, me->type_, me->port_);
        }
    }

    void addService() {
        if (!group_) group_ = avahi_entry_group_new(client_, &AvahiServicePublisher::groupChanged, this);
        // A group that already has entries is left alone, so repeated running notices do not
        // register the service twice.
        if (!group_ || !avahi_entry_group_is_empty(group_)) return;
        const int err = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, AvahiPublishFlags(0),
                                                      name_.c_str(), type_.c_str(), nullptr, nullptr, port_, nullptr);
        if (err < 0 || avahi_entry_group_commit(group_) < 0) {
            QVLogWarn("Avahi: the service was not announced: {}", avahi_strerror(err));
        }
    }

    // Stopping the thread first ensures that no callback runs while the client is freed. The poll
    // object goes last because the client's watches belong to it. Null pointers are skipped, so
    // this also cleans up a half-finished publish() and can be repeated.
    void shutdown() {
        if (poll_) avahi_threaded_poll_stop(poll_);
        if (client_) avahi_client_free(client_);  // frees the group too
        if (poll_) avahi_threaded_poll_free(poll_);
        client_ = nullptr;
        group_ = nullptr;
        poll_ = nullptr;
        published_ = false;
    }

    AvahiThreadedPoll* poll_ = nullptr;
    AvahiClient* client_ = nullptr;
    AvahiEntryGroup* group_ = nullptr;
    std::string name_;
    std::string type_;
    quint16 port_ = 0;
    bool published_ = false;
};

}  // namespace

std::unique_ptr<ServicePublisher> ServicePublisher::createDefault() { return std::make_unique<AvahiServicePublisher>(); }
