#pragma once

// The update server on loopback: HTTPS under a test certificate authority that the process
// trusts while this object lives, with the update server address setting pointing at it and a
// key to check packages set (so its offers can be installed). While it lives, install runs are
// recorded instead of run.

#include "peers/LoopbackHttpsServer.h"

#include <QSslConfiguration>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

class LoopbackUpdateServer {
public:
    LoopbackUpdateServer();
    ~LoopbackUpdateServer();
    LoopbackUpdateServer(const LoopbackUpdateServer&) = delete;
    LoopbackUpdateServer& operator=(const LoopbackUpdateServer&) = delete;

    // False when the certificate authority or the server could not be made.
    bool start();
    // An Ed25519 public key, as the key setting takes it.
    static constexpr const char* kSigningKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";
    // Every check is answered with an offer of the package at packageUrl, with the notes.
    void offer(const QByteArray& packageUrl, const QByteArray& notes);
    LoopbackHttpsServer& https() { return *server_; }
    // The package addresses of the install runs started so far.
    const QStringList& installRuns() const { return runs_; }

private:
    QTemporaryDir folder_;
    QSslConfiguration savedSsl_;
    std::unique_ptr<LoopbackHttpsServer> server_;
    QStringList runs_;
};
