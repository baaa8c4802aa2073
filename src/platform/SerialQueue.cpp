#include "platform/SerialQueue.h"

#include "platform/Log.h"

#include <QCoreApplication>
#include <QSemaphore>
#include <QThread>
#include <atomic>
#include <mutex>

#if defined(__SANITIZE_THREAD__)
#define QUORVI_TSAN_HANDOFFS 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUORVI_TSAN_HANDOFFS 1
#endif
#endif
#ifdef QUORVI_TSAN_HANDOFFS
#include <sanitizer/tsan_interface.h>
// In the runtime, though not in every compiler's copy of the header.
extern "C" void __tsan_ignore_thread_begin();
extern "C" void __tsan_ignore_thread_end();
#endif

namespace {

// Qt passes a posted block to the other thread under its own futex-based locks and atomics,
// which ThreadSanitizer cannot see (Debian's Qt is not built with it). Under TSan the block
// travels in a carrier that releases once it is stored where Qt keeps it (its last move) and
// acquires there before the block runs, so what the poster wrote before posting is ordered
// before the block. What Qt writes while posting (its event, the wake-up of the other thread's
// loop) is its own hand-off and goes unrecorded. Other builds post the block as it is.
#ifdef QUORVI_TSAN_HANDOFFS
void handOffRelease(void* addr) { __tsan_release(addr); }
void handOffAcquire(void* addr) { __tsan_acquire(addr); }

class HandOff {
public:
    explicit HandOff(std::function<void()> block) : block_(std::move(block)) {}
    HandOff(HandOff&& other) noexcept : block_(std::move(other.block_)) { handOffRelease(this); }
    HandOff(const HandOff&) = delete;
    HandOff& operator=(const HandOff&) = delete;
    HandOff& operator=(HandOff&&) = delete;
    // Qt drops its last reference to the carrier on whichever thread lets go last, the poster
    // included: the captures end after the hand-off and after the run.
    ~HandOff() { handOffAcquire(this); }
    void operator()() {
        handOffAcquire(this);
        block_();
        handOffRelease(this);
    }

private:
    std::function<void()> block_;
};

void post(QObject* context, std::function<void()> block) {
    HandOff carrier(std::move(block));
    __tsan_ignore_thread_begin();
    QMetaObject::invokeMethod(context, std::move(carrier), Qt::QueuedConnection);
    __tsan_ignore_thread_end();
}
#else
void handOffRelease(void*) {}
void handOffAcquire(void*) {}

void post(QObject* context, std::function<void()> block) {
    QMetaObject::invokeMethod(context, std::move(block), Qt::QueuedConnection);
}
#endif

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
    thread_->start();
}

SerialQueue::~SerialQueue() {
    // The quit is queued behind every block already posted, so those still run.
    // The thread's end is reported through a wait TSan cannot see either: the last block
    // releases, the owner acquires once the thread is done.
    QThread* t = thread_.get();
    if (queuesDeliver()) {
        post(worker_, [this, t] {
            handOffRelease(this);
            t->quit();
        });
    } else {
        t->quit();
    }
    thread_->wait();
    handOffAcquire(this);
    // The thread has ended, so its object goes here: a deleteLater posted to it would never run
    // once the application object has gone.
    delete worker_;
}

void SerialQueue::async(std::function<void()> block) { post(worker_, std::move(block)); }

void SerialQueue::sync(const std::function<void()>& block) {
    // After the application object has gone the queue's thread runs nothing more, so the
    // caller runs the block itself.
    if (isCurrent() || !queuesDeliver()) {
        block();
        return;
    }
    // A copy of the block travels in the hand-off, as async's do, rather than being read from the
    // caller's frame: ThreadSanitizer reports the queue's reads of a waiting caller's stack against
    // what the caller's earlier frames wrote there (a false report; the caller waits throughout).
    QSemaphore done;
    async([&done, block] {
        block();
        handOffRelease(&done);
        done.release();
    });
    done.acquire();
    handOffAcquire(&done);
}

bool SerialQueue::isCurrent() const { return QThread::currentThread() == thread_.get(); }

QObject* SerialQueue::context() const { return worker_; }

void dispatchMain(std::function<void()> block) {
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) {
        QVLogError("no application object: a block for the main thread is dropped");
        return;
    }
    post(app, std::move(block));
}

bool isMainThread() {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}
