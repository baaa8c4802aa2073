#include "platform/SerialQueue.h"

#include "support/Log.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <mutex>

namespace {

// Once the application object has gone (static objects ending after main), Qt no longer delivers
// events to the queues' threads: a block posted then would never run, and waiting for it would
// hang the process at exit.
std::atomic<bool> applicationEnded{false};

void noteApplicationEnded() { applicationEnded.store(true); }

bool queuesDeliver() { return QCoreApplication::instance() || !applicationEnded.load(); }

}  // namespace

SerialQueue::SerialQueue(const QString& label) : label_(label), thread_(std::make_unique<QThread>()) {
    static std::once_flag once;
    std::call_once(once, [] { qAddPostRoutine(noteApplicationEnded); });
    thread_->setObjectName(label);
    worker_ = new QObject;
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

SerialQueue::~SerialQueue() {
    // The quit is queued behind every block already posted, so those still run.
    QThread* t = thread_.get();
    if (queuesDeliver()) {
        QMetaObject::invokeMethod(worker_, [t] { t->quit(); }, Qt::QueuedConnection);
    } else {
        t->quit();
    }
    thread_->wait();
}

void SerialQueue::async(std::function<void()> block) {
    QMetaObject::invokeMethod(worker_, std::move(block), Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& block) {
    // After the application object has gone the queue's thread runs nothing more, so the
    // caller runs the block itself.
    if (isCurrent() || !queuesDeliver()) {
        block();
        return;
    }
    QSemaphore done;
    async([&] {
        block();
        done.release();
    });
    done.acquire();
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == thread_.get(); }

QObject* SerialQueue::context() const { return worker_; }

void dispatchMain(std::function<void()> block) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        QVLogError("no application object: a block for the main thread is dropped");
        return;
    }
    QMetaObject::invokeMethod(app, std::move(block), Qt::QueuedConnection);
}

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
