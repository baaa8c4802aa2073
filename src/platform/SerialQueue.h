#pragma once

#include <QString>
#include <functional>
#include <memory>

class QObject;
class QThread;

// A serial dispatch queue: one named thread with its own event loop; blocks run in order.
// Sockets and timers created inside a block live on the queue's thread.
class SerialQueue {
public:
    explicit SerialQueue(const QString& label);
    // Runs what is already queued, then ends the thread.
    ~SerialQueue();
    SerialQueue(const SerialQueue&) = delete;
    SerialQueue& operator=(const SerialQueue&) = delete;

    const QString& label() const { return label_; }
    void async(std::function<void()> block);
    // Runs block on the queue and waits for it. Called from the queue itself it runs at once.
    void sync(const std::function<void()>& block);
    bool isCurrent() const;
    // An object living on the queue's thread (a parent or context for objects used there).
    QObject* context() const;

private:
    QString label_;
    std::unique_ptr<QThread> thread_;
    QObject* worker_ = nullptr;
};

// Runs block on the main thread's event loop, later.
void dispatchMain(std::function<void()> block);
// True on the thread of the application object.
bool isMainThread();
