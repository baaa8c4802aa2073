/*
 * Lets one process per name and user hold a lock, and has later launches send it a short message
 * over a local socket. Only the winner of the lock goes on to listen, where a message becomes
 * activationRequested. acquire and listen each build the socket path, and must build it alike:
 * name app and user 1000 give app-1000.sock beside app-1000.lock.
 */
#include "platform/SingleInstance.h"

#include "platform/Log.h"

#include <QDir>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <unistd.h>

namespace {
constexpr const char kActivate[] = "activate\n";
}

SingleInstance::SingleInstance(const QString& name, const QString& folder, QObject* parent)
    : QObject(parent), name_(name), folder_(folder) {}

SingleInstance::~SingleInstance() {
    if (server_) server_->close();
}

bool SingleInstance::acquire() {
    QDir().mkpath(folder_);
    const QString base = QDir(folder_).filePath(QString("%1-%2").arg(name_, QString::number(::getuid())));
    lock_ = std::make_unique<QLockFile>(base + ".lock");
    lock_->setStaleLockTime(0);  // a lock is stale only when its process is gone
    // Zero wait: a later launch learns at once that the lock is taken.
    if (lock_->tryLock(0)) {
        listen();
        return true;
    }
    // Another instance holds the lock: ask it to come to the front.
    QLocalSocket peer;
    peer.connectToServer(base + ".sock");
    // Each wait is capped at 1000 ms, so a silent holder cannot block this launch for long.
    if (peer.waitForConnected(1000)) {
        peer.write(kActivate);
        peer.waitForBytesWritten(1000);
        peer.disconnectFromServer();
    } else {
        QVLogWarn("another instance holds {} but does not answer", lock_->fileName());
    }
    return false;
}

void SingleInstance::listen() {
    const QString path = QDir(folder_).filePath(QString("%1-%2.sock").arg(name_, QString::number(::getuid())));
    QLocalServer::removeServer(path);  // left by an instance that crashed; we hold the lock
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        // The lock is still held here, so acquire returns true and the application runs without
        // hearing later launches.
        QVLogWarn("cannot listen for other launches on {}: {}", path, server_->errorString());
        return;
    }
    connect(server_, &QLocalServer::newConnection, this, [this] {
        // One signal may stand for several waiting peers, so take them until none is left.
        while (QLocalSocket* s = server_->nextPendingConnection()) {
            connect(s, &QLocalSocket::readyRead, this, [this, s] {
                if (s->readAll().startsWith("activate")) emit activationRequested();
                s->disconnectFromServer();
            });
            connect(s, &QLocalSocket::disconnected, s, &QObject::deleteLater);
        }
    });
}
