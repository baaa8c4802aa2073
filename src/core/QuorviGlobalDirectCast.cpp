// The direct-cast sockets held by QuorviGlobal.
#include "core/QuorviGlobal.h"

#include "core/DirectCastMessages.h"
#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "platform/SerialQueue.h"
#include "support/AsyncSocket.h"

#include <mutex>

namespace {

// Handed to create() as the tag of the first read on a disConnectCast socket.
constexpr qint64 kDisConnectCastFirstReadTag = 52030;

// One socket and the serial queue its callbacks run on; a new queue for every socket.
struct CastSocket {
    // Set and cleared together with socket: outside create() and drop() either both are set or
    // both are null.
    std::shared_ptr<SerialQueue> queue;
    AsyncSocket* socket = nullptr;
};

// The mutex guards both slots and stays held while a cast queue is waited on, so a slot cannot be
// replaced halfway through an operation.
struct DirectCastState {
    std::mutex mutex;
    CastSocket directCast;
    CastSocket disConnectCast;
};

DirectCastState& castState() {
    static auto* s = new DirectCastState;  // lives for the whole process
    return *s;
}

// Detaches and deletes the socket on its own thread, then ends the queue.
void drop(CastSocket& cs) {
    // A failed create() resets the queue as well, so no queue means there is no socket to delete.
    if (!cs.queue) return;
    AsyncSocket* sock = cs.socket;
    // Waiting here lets writes queued earlier by directCastSendCommandToReceive() run first, since
    // they hold the raw socket pointer. The fields may be cleared only after this returns.
    cs.queue->sync([sock] {
        if (!sock) return;
        sock->setDelegate(nullptr);
        delete sock;
    });
    cs.socket = nullptr;
    cs.queue.reset();
}

AsyncSocket* create(CastSocket& cs, const char* label, const char* failure, qint64 firstTag, const QString& host,
                    qint64 port, AsyncSocketDelegate* delegate) {
    // The former socket goes first, whatever comes of the new connection: after a failure the slot
    // is empty and does not fall back to the old socket.
    drop(cs);
    cs.queue = std::make_shared<SerialQueue>(QString::fromLatin1(label));
    AsyncSocket* sock = nullptr;
    cs.queue->sync([&] {
        auto* s = new AsyncSocket(delegate);
        // A true result means failure here. Only the low 16 bits of the port are used, so 65537
        // would connect to port 1.
        if (s->connectToHost(host, quint16(port & 0xFFFF), -1)) {
            delete s;
            return;
        }
        // Issued in the same queue task as the connect, before the caller gets the pointer.
        s->readData(-1, firstTag);
        sock = s;
    });
    if (!sock) {
        // The format text arrives as a parameter, so it has to be marked as a runtime format; its
        // {} takes the host.
        QVLogError(fmt::runtime(failure), host);
        cs.queue.reset();
        return nullptr;
    }
    cs.socket = sock;
    return sock;
}

}  // namespace

// The returned socket still belongs to this state. The pointer is dead after the next create,
// close or reset of this slot, so callers must not delete it or keep using it.
AsyncSocket* QuorviGlobal::createDirectCastSocket(const QString& host, qint64 port, AsyncSocketDelegate* delegate) {
    DirectCastState& s = castState();
    std::lock_guard lock(s.mutex);
    return create(s.directCast, "com.quorvi.QuorviPub.directCast", "ulno, directCastSocket cant connect to server,{}",
                  kDirectCastFirstReadTag, host, port, delegate);
}

AsyncSocket* QuorviGlobal::createDisConnectCastSocket(const QString& host, qint64 port,
                                                      AsyncSocketDelegate* delegate) {
    DirectCastState& s = castState();
    std::lock_guard lock(s.mutex);
    return create(s.disConnectCast, "com.quorvi.QuorviPub.disConnectCast",
                  " disconnectCastSocket cant connect to server,{}", kDisConnectCastFirstReadTag, host, port,
                  delegate);
}

void QuorviGlobal::directCastSendCommandToReceive(const QString& text) {
    DirectCastState& s = castState();
    std::lock_guard lock(s.mutex);
    AsyncSocket* sock = s.directCast.socket;
    if (!sock) return;
    // Converted before queueing, so the task owns its bytes and does not refer to the caller's
    // string.
    const QByteArray bytes = text.toUtf8();
    // Runs before any later drop of this socket: the queue is serial.
    s.directCast.queue->async([sock, bytes] {
        sock->writeData(bytes, -1, kDirectCastReadTag);
        sock->readData(-1, kDirectCastReadTag);
    });
}

void QuorviGlobal::closeDirectCastSocket(AsyncSocket* socket) {
    DirectCastState& s = castState();
    std::lock_guard lock(s.mutex);
    // The pointer is only compared, never followed. Null, or a disConnectCast socket, leaves the
    // current connection open.
    if (!socket || s.directCast.socket != socket) return;
    drop(s.directCast);
}

// Waits for both queues, so on return neither socket still points to this delegate and its owner
// may destroy it. The connections themselves stay open.
void QuorviGlobal::detachDirectCastDelegate(AsyncSocketDelegate* delegate) {
    DirectCastState& s = castState();
    std::lock_guard lock(s.mutex);
    for (CastSocket* cs : {&s.directCast, &s.disConnectCast}) {
        if (!cs->socket) continue;
        AsyncSocket* sock = cs->socket;
        cs->queue->sync([sock, delegate] {
            // Another delegate may have been set in the meantime, and that one has to stay.
            if (sock->delegate() == delegate) sock->setDelegate(nullptr);
        });
    }
}

void QuorviGlobal::resetDirectCastForTesting() {
    DirectCastState& s = castState();
    std::lock_guard lock(s.mutex);
    drop(s.directCast);
    drop(s.disConnectCast);
}

namespace {
// The constant exists for its initialiser, which registers the reset during static initialisation.
[[maybe_unused]] const bool kDirectCastFreshStart = FreshStart::registerReset(&QuorviGlobal::resetDirectCastForTesting);
}  // namespace
