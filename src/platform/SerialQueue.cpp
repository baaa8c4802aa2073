#include "platform/SerialQueue.h"

#include "support/Log.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>

SerialQueue::SerialQueue(const QString& label) : label_(label), thread_(std::make_unique<QThread>()) {
    thread_->setObjectName(label);
    worker_ = new QObject;
    worker_->moveToThread(thread_.get());
    QObject::connect(thread_.get(), &QThread::finished, worker_, &QObject::deleteLater);
    thread_->start();
}

SerialQueue::~SerialQueue() {
    // The quit is queued behind every block already posted, so those still run.
    QThread* t = thread_.get();
    QMetaObject::invokeMethod(worker_, [t] { t->quit(); }, Qt::QueuedConnection);
    thread_->wait();
}

void SerialQueue::async(std::function<void()> block) {
    QMetaObject::invokeMethod(worker_, std::move(block), Qt::QueuedConnection);
}

void SerialQueue::sync(const std::function<void()>& block) {
    if (isCurrent()) {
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
