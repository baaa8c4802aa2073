/*
 * Keeps observers in a map keyed by a rising token, which makes map order the order of
 * registration. A post collects the matching tokens under the lock, then looks each one up again
 * just before calling its handler with the lock released. Handlers may therefore add or remove
 * observers; one added during a post first hears the next post.
 */
#include "platform/NotificationCenter.h"

#include <QObject>
#include <vector>

NotificationCenter& NotificationCenter::defaultCenter() {
    static NotificationCenter center;
    return center;
}

NotificationCenter::Token NotificationCenter::addObserver(const void* owner, const QString& name, Handler handler) {
    std::lock_guard lock(mutex_);
    const Token token = next_++;
    entries_.emplace(token, Entry{owner, name, std::make_shared<Handler>(std::move(handler))});
    return token;
}

NotificationCenter::Token NotificationCenter::addObserver(QObject* owner, const QString& name, Handler handler) {
    // The cast selects the const void* overload; without it this function would call itself. A
    // null owner is registered too, but gets no automatic removal.
    const Token token = addObserver(static_cast<const void*>(owner), name, std::move(handler));
    if (owner) {
        // The token may already be gone when the owner dies; erasing a missing key does nothing.
        QObject::connect(owner, &QObject::destroyed, [this, token] { removeToken(token); });
    }
    return token;
}

void NotificationCenter::removeObserver(const void* owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [owner](const auto& kv) { return kv.second.owner == owner; });
}

void NotificationCenter::removeObserver(const void* owner, const QString& name) {
    std::lock_guard lock(mutex_);
    std::erase_if(entries_, [&](const auto& kv) { return kv.second.owner == owner && kv.second.name == name; });
}

void NotificationCenter::removeToken(Token token) {
    std::lock_guard lock(mutex_);
    entries_.erase(token);
}

void NotificationCenter::post(const QString& name, const QVariant& object, const QVariantMap& userInfo) {
    std::vector<Token> tokens;
    {
        std::lock_guard lock(mutex_);
        for (const auto& [token, e] : entries_) {
            if (e.name == name) tokens.push_back(token);
        }
    }
    const Notification n{name, object, userInfo};
    for (Token token : tokens) {
        std::shared_ptr<Handler> handler;
        {
            // An observer removed by an earlier handler of this post is not called.
            std::lock_guard lock(mutex_);
            auto it = entries_.find(token);
            if (it == entries_.end()) continue;
            // This copy of the shared pointer keeps the handler alive even if it removes its own
            // entry while running.
            handler = it->second.handler;
        }
        (*handler)(n);
    }
}

int NotificationCenter::observerCount(const QString& name) const {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& kv : entries_) n += kv.second.name == name;
    return n;
}
