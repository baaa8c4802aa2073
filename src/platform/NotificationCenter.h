#pragma once

#include <QMetaType>
#include <QString>
#include <QVariant>
#include <QVariantMap>
#include <functional>
#include <map>
#include <mutex>

class QObject;

struct Notification {
    QString name;
    QVariant object;
    QVariantMap userInfo;
};

// Named notifications. A post delivers synchronously, on the posting thread, to every observer
// of that name in the order they were added.
class NotificationCenter {
public:
    using Handler = std::function<void(const Notification&)>;
    using Token = quint64;

    NotificationCenter() = default;
    NotificationCenter(const NotificationCenter&) = delete;
    NotificationCenter& operator=(const NotificationCenter&) = delete;

    static NotificationCenter& defaultCenter();

    // Adds an observer owned by owner. A QObject owner is removed automatically when destroyed;
    // any other owner must call removeObserver (ObserverScope does it).
    Token addObserver(const void* owner, const QString& name, Handler handler);
    Token addObserver(QObject* owner, const QString& name, Handler handler);

    void removeObserver(const void* owner);
    void removeObserver(const void* owner, const QString& name);
    void removeToken(Token token);

    void post(const QString& name, const QVariant& object = {}, const QVariantMap& userInfo = {});

    int observerCount(const QString& name) const;

private:
    struct Entry {
        const void* owner;
        QString name;
        std::shared_ptr<Handler> handler;
    };
    mutable std::recursive_mutex mutex_;
    std::map<Token, Entry> entries_;
    Token next_ = 1;
};

// Removes every observer of one owner when it goes out of scope.
class ObserverScope {
public:
    explicit ObserverScope(const void* owner, NotificationCenter& center = NotificationCenter::defaultCenter())
        : owner_(owner), center_(center) {}
    ~ObserverScope() { center_.removeObserver(owner_); }
    ObserverScope(const ObserverScope&) = delete;
    ObserverScope& operator=(const ObserverScope&) = delete;
    NotificationCenter::Token add(const QString& name, NotificationCenter::Handler handler) {
        return center_.addObserver(owner_, name, std::move(handler));
    }

private:
    const void* owner_;
    NotificationCenter& center_;
};
