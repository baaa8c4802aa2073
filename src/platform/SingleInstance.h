#pragma once

#include <QObject>
#include <QString>
#include <memory>

class QLocalServer;
class QLockFile;

// One running instance per user. The first holds a lock file and listens on a local socket;
// a later launch finds the lock taken, asks the first to come to the front, and learns it
// must quit, before it has touched any state.
class SingleInstance : public QObject {
    Q_OBJECT
public:
    // name: what identifies the application (its bundle identifier); folder: where the lock
    // and the socket live (the runtime folder).
    SingleInstance(const QString& name, const QString& folder, QObject* parent = nullptr);
    ~SingleInstance() override;

    // True when this process is the only instance (it then serves activation requests).
    // False when another instance runs; that instance has been asked to activate.
    bool acquire();

signals:
    // Another launch asked this instance to come to the front.
    void activationRequested();

private:
    void listen();

    QString name_;
    QString folder_;
    std::unique_ptr<QLockFile> lock_;
    QLocalServer* server_ = nullptr;
};
