#pragma once

// The real application run as a person runs it, against the fake receiver: quorvi in a network
// namespace of its own, joined by a veth pair to a second namespace where the fake receiver
// runner answers (discovery crosses the pair as broadcast), each run on an X server of its own.
// The user's road and the whole-application benchmarks use it. Needs root.

#include <QByteArray>
#include <QList>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariantMap>

struct xcb_connection_t;

namespace appundertest {

// Runs a command to its end; true when it exits with 0.
bool run(const QString& program, const QStringList& args);
// What a command printed, or nothing when it failed.
QString outputOf(const QString& program, const QStringList& args);
QByteArray readFile(const QString& path);
// The X server's atom of that name (0 when the server does not answer).
quint32 atom(xcb_connection_t* c, const char* name);
// The application's preferences (under a private home) before its start.
void writePreferences(const QString& home, const QVariantMap& values);
// The client name the application stored, read afresh from its preferences.
QString storedClientName(const QString& home);
// The six-digit PIN of an address that shares its first two numbers with this machine's.
QString sixDigitPin(const QString& address);

}  // namespace appundertest

class AppUnderTest {
public:
    // Where a run lives: its namespaces are <name>-app-<pid> and <name>-peer-<pid>, the veth ends
    // <interfaces>a<pid> (the application's) and <interfaces>p<pid>, the link 10.<subnet>.<pid % 250>.0/24
    // with the application at .1 and the receiver at .2. Runs of different kinds can meet on one
    // machine; two of one kind need two processes.
    struct Places {
        QString name;
        QString interfaces;
        int subnet = 0;
    };

    AppUnderTest(QString appExecutable, QString receiverRunner);
    ~AppUnderTest();
    AppUnderTest(const AppUnderTest&) = delete;
    AppUnderTest& operator=(const AppUnderTest&) = delete;

    // The setting up, in this order; each false with the reason in failure().
    bool makeNetwork(const Places& places);
    // An Xvfb of this size ("1280x800x24"): a real application leaves pointer and window state
    // behind on a shared one that makes the next run's clicks go astray.
    bool startDisplay(const QString& screen);
    // Starts the fake receiver runner under that name, with the runner's options after it;
    // startReceiverAndWait also waits for it.
    void startReceiver(const QString& receiverName, const QStringList& options = {});
    bool startReceiverAndWait(const QString& receiverName);
    // The application with a private home and the display; extra is added to its environment.
    void startApp(const QProcessEnvironment& extra = {});

    // The receiver's report lines (see the runner) that have arrived.
    void readReceiver();
    bool receiverSaid(const QString& line);
    int receiverSaidCount(const QString& line);
    // The last count the runner reported for "video", "audio", "snapshot" ... (0 before any).
    qint64 receiverCount(const QString& what);

    // A real pointer click through the X server's test extension; false without the extension.
    bool click(const QRect& where) const;
    // The top-level windows shown on the display now, as a window manager sees them.
    QList<quint32> shownWindows() const;
    // Where a window is on the screen; empty when it is gone.
    QRect windowRect(quint32 window) const;
    // Asks a window to close as a window manager's close button does.
    bool closeWindow(quint32 window) const;

    // Every line of the application's log files.
    QString appLog() const;
    // The end of what it wrote on standard output and standard error.
    QString appOutput(qsizetype lastBytes) const;
    QString appOutputPath() const { return home_.path() + QStringLiteral("/app-output.txt"); }
    QString homePath() const { return home_.path(); }

    QString failure() const { return failure_; }
    QString display() const { return display_; }
    QString appNamespace() const { return appNs_; }
    QString peerNamespace() const { return peerNs_; }
    QString appInterface() const { return appIf_; }
    QString peerInterface() const { return peerIf_; }
    QString appAddress() const { return appAddress_; }
    QString peerAddress() const { return peerAddress_; }

    QProcess app, receiver, xvfb;
    QStringList receiverLines;

private:
    bool fail(const QString& why);

    const QString appExecutable_, receiverRunner_;
    QTemporaryDir home_;
    QString appNs_, peerNs_, appIf_, peerIf_, appAddress_, peerAddress_, display_, failure_;
    bool linkMade_ = false;
};
