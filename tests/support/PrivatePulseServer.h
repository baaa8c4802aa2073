#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <memory>

// A PulseAudio daemon of the test's own: its folders in a temporary directory, no system
// instance, no default configuration (-n), only the native protocol on a socket in that folder
// and one null sink (by default "QuorviTestSpeakers") that serves as the user's own output. Clients of this
// process reach it through PULSE_SERVER while it runs. Works as root (CI) too.
class PrivatePulseServer {
public:
    static constexpr const char* kSpeakers = "QuorviTestSpeakers";

    PrivatePulseServer();
    ~PrivatePulseServer();
    PrivatePulseServer(const PrivatePulseServer&) = delete;
    PrivatePulseServer& operator=(const PrivatePulseServer&) = delete;

    // Starts the daemon and waits until it answers; false with the reason in failure() if not.
    // ownOutput names its one null sink (a restart may come back with another one).
    bool start(const QString& ownOutput = QString::fromLatin1(kSpeakers));
    void stop();
    // Kills the daemon at once, as a crash would; clients keep pointing at its socket, so a
    // later start() brings the same server back.
    void kill();
    // Stops the daemon as SIGSTOP does: it neither answers nor goes away, and what clients send
    // waits in its socket until release() lets it go on.
    void hold();
    void release();
    QString failure() const { return failure_; }
    QString serverString() const;

    // Plays raw interleaved 16-bit stereo 44100 Hz PCM into a device with pacat; returns once
    // pacat has taken all of it (false when pacat failed).
    bool play(const QString& device, const QByteArray& pcm);
    // The same, but returns at once with pacat started (null when it did not start); the caller
    // waits for it with finished(). With moreToCome its input stays open for the caller to write
    // the rest and close.
    std::unique_ptr<QProcess> startPlaying(const QString& device, const QByteArray& pcm, bool moreToCome = false);
    static bool finished(QProcess& pacat);

private:
    QProcessEnvironment environment() const;

    QTemporaryDir dir_;
    QProcess daemon_;
    QString failure_;
    QByteArray savedServer_;
    bool hadServer_ = false;
    bool held_ = false;
};
