/*
 * Brings up a private Wayland desktop, one process after another, and looks for signs of readiness
 * on the way: a socket, a painted picture, a name on the bus. start() runs once, from the
 * constructor, and gradually fills in the bus, the runtime folder and the display name that
 * launch() turns into each child's environment, so the order of its steps matters. The waits for
 * readiness draw on one shared deadline. A failure leaves its reason in unavailable_ instead of
 * throwing, and processes already started stay until the destructor ends them.
 */
#include "HeadlessWaylandStack.h"

#include "TestSupport.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <algorithm>
#include <pwd.h>
#include <unistd.h>

namespace {

// The whole desktop's start, however its parts share it: on a busy machine one part may take
// most of it.
constexpr int kStartMs = 60000;

// Group and others may read the file, because the programs that read it may run as another user
// than the one writing it.
bool writeFile(const QString& path, const QString& text) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly) || f.write(text.toUtf8()) < 0) return false;
    f.close();
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther);
}

// runners/ScreencopyShmOffer.c: lets Debian 12's xdg-desktop-portal-wlr cast a compositor that
// offers screencopy in shared memory only.
QString screencopyShmOffer() {
#ifdef QUORVI_SCREENCOPY_SHM_OFFER
    return QStringLiteral(QUORVI_SCREENCOPY_SHM_OFFER);
#else
    // Empty when the build defined no shim; start() then reports the desktop as unavailable.
    return QString();
#endif
}

}  // namespace

QString HeadlessWaylandStack::painterExecutable() {
#ifdef QUORVI_WAYLAND_PAINTER
    return QStringLiteral(QUORVI_WAYLAND_PAINTER);
#else
    return QString();
#endif
}

HeadlessWaylandStack::HeadlessWaylandStack(const Options& options) {
    // A failing step normally leaves its own reason; the general text only fills in when none was
    // set, so a failed start cannot look like a working desktop.
    if (!start(options) && unavailable_.isEmpty()) unavailable_ = QStringLiteral("the headless Wayland desktop did not start");
}

HeadlessWaylandStack::~HeadlessWaylandStack() {
    // The portal first, the compositor last.
    for (auto it = processes_.rbegin(); it != processes_.rend(); ++it) {
        (*it)->kill();
        (*it)->waitForFinished(5000);
    }
    processes_.clear();
    // The bus goes last, once the processes connected to it have been ended.
    bus_.reset();
}

// Returns false so that a caller can report and leave in one statement. Reading stderr drains it,
// so the text appended here (its last 1500 bytes) does not appear in a later diagnostics().
bool HeadlessWaylandStack::fail(const QString& why, QProcess* process) {
    unavailable_ = why;
    if (process) {
        const QByteArray err = process->readAllStandardError().right(1500);
        if (!err.isEmpty()) unavailable_ += QStringLiteral("\n") + QString::fromUtf8(err);
    }
    return false;
}

// Runs the program through setpriv with an environment built from nothing, so the test's own
// display and session variables do not reach it. The pointer returned is owned by processes_ and
// stays valid until the destructor; it is null on failure, with the reason already set.
QProcess* HeadlessWaylandStack::launch(const QString& name, const QString& program, const QStringList& arguments, bool asUser,
                                       const QString& preload) {
    auto process = std::make_unique<QProcess>();
    QProcessEnvironment env;
    for (const char* keep : {"PATH", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        const QString value = qEnvironmentVariable(keep);
        if (!value.isEmpty()) env.insert(QString::fromLatin1(keep), value);
    }
    env.insert("HOME", runtime_);
    env.insert("XDG_RUNTIME_DIR", runtime_);
    env.insert("XDG_CONFIG_HOME", runtime_ + "/config");
    env.insert("XDG_STATE_HOME", runtime_ + "/state");
    env.insert("XDG_CURRENT_DESKTOP", "sway");
    env.insert("XDG_SESSION_TYPE", "wayland");
    env.insert("DBUS_SESSION_BUS_ADDRESS", bus_->address());
    env.insert("WLR_BACKENDS", "headless");
    env.insert("WLR_RENDERER", "pixman");
    env.insert("WLR_LIBINPUT_NO_DEVICES", "1");
    env.insert("QT_QPA_PLATFORM", "wayland");
    // Still empty when sway itself is launched; processes launched after its socket is found get
    // the name.
    if (!waylandDisplay_.isEmpty()) env.insert("WAYLAND_DISPLAY", waylandDisplay_);
    if (!preload.isEmpty()) env.insert("LD_PRELOAD", preload);
    process->setProcessEnvironment(env);
    process->setObjectName(name);
    QStringList args;
    // setpriv execs the program, so the process's id is the program's; it dies with its parent.
    args << "--pdeathsig" << "KILL";
    if (asNobody_ && asUser) args << "--reuid=nobody" << "--regid=nogroup" << "--clear-groups";
    // The "--" ends setpriv's options, so that the program's own, such as sway's -c, are passed on
    // untouched.
    args << "--" << program << arguments;
    process->start(QStringLiteral("setpriv"), args);
    QProcess* raw = process.get();
    // Stored before the wait, so that a process that fails to start is still owned while fail()
    // reads from it. Moving the unique_ptr does not move the QProcess, so raw stays good.
    processes_.push_back(std::move(process));
    // This only shows that setpriv started. A program that exits right afterwards is noticed by
    // the waits in start(), which watch the process's state.
    if (!raw->waitForStarted(5000)) {
        fail(name + QStringLiteral(" did not start"), raw);
        return nullptr;
    }
    return raw;
}

bool HeadlessWaylandStack::start(const Options& options) {
    const QDeadlineTimer deadline(kStartMs);
    // What remains of the one budget, never below zero: if sway took 50000 ms, the later waits
    // share 10000.
    const auto left = [&] { return int(std::max<qint64>(0, deadline.remainingTime())); };
    const QString portal = QStringLiteral("/usr/libexec/xdg-desktop-portal");
    const QString portalWlr = QStringLiteral("/usr/libexec/xdg-desktop-portal-wlr");
    for (const QString& tool : {QStringLiteral("sway"), QStringLiteral("pipewire"), QStringLiteral("wireplumber"),
                                QStringLiteral("setpriv"), QStringLiteral("dbus-daemon")}) {
        if (QStandardPaths::findExecutable(tool).isEmpty()) {
            return fail(tool + QStringLiteral(" is not installed (scripts/bootstrap.sh installs the Wayland test desktop)"));
        }
    }
    if (!QFile::exists(portal) || !QFile::exists(portalWlr)) {
        return fail(QStringLiteral("xdg-desktop-portal-wlr is not installed (scripts/bootstrap.sh installs it)"));
    }
    const QString painter = painterExecutable();
    if (painter.isEmpty() || !QFile::exists(painter)) return fail(QStringLiteral("the painter client was not built"));
    const QString shmOffer = screencopyShmOffer();
    if (shmOffer.isEmpty() || !QFile::exists(shmOffer)) return fail(QStringLiteral("the portal's screencopy shim was not built"));
    if (!dir_.isValid()) return fail(QStringLiteral("no temporary folder"));

    // sway will not run as root: the stack then runs as nobody, with a runtime folder of its own.
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (uid == 0) {
        const passwd* nobody = getpwnam("nobody");
        if (!nobody) return fail(QStringLiteral("running as root and there is no user nobody to run sway as"));
        // launch() reads this, so it has to be settled before the first process starts.
        asNobody_ = true;
        uid = nobody->pw_uid;
        gid = nobody->pw_gid;
    }
    // QTemporaryDir makes its folder for the owner alone. Others need to pass through it to reach
    // the runtime folder and to read the configuration files.
    QFile::setPermissions(dir_.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                                           QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther);
    runtime_ = dir_.filePath(QStringLiteral("run"));
    // The runtime folder must belong to the desktop's user and be closed to others, as
    // XDG_RUNTIME_DIR requires. When not root, the chown names the present user and so hands
    // nothing over.
    if (!QDir().mkpath(runtime_) || ::chown(QFile::encodeName(runtime_).constData(), uid, gid) != 0 ||
        !QFile::setPermissions(runtime_, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner)) {
        return fail(QStringLiteral("cannot make a runtime folder for the desktop's user"));
    }

    const QString swayConfig = dir_.filePath(QStringLiteral("sway.conf"));
    const QString portalConfig = dir_.filePath(QStringLiteral("xdpw.conf"));
    // With the default size the output line reads "output HEADLESS-1 resolution 640x480 position 0
    // 0". The portal's configuration names the same output, so both must keep using kOutputName.
    if (!writeFile(swayConfig, QStringLiteral("xwayland disable\n"
                                              "default_border none\n"
                                              "output %1 resolution %2x%3 position 0 0\n")
                                   .arg(QString::fromLatin1(kOutputName))
                                   .arg(options.size.width())
                                   .arg(options.size.height())) ||
        !writeFile(portalConfig, QStringLiteral("[screencast]\nchooser_type=none\noutput_name=%1\nmax_fps=60\n")
                                     .arg(QString::fromLatin1(kOutputName)))) {
        return fail(QStringLiteral("cannot write the desktop's configuration"));
    }

    // Needed before the first launch(), which puts the bus's address into the environment.
    bus_ = std::make_unique<PrivateBus>(QStringList{}, true);
    if (bus_->address().isEmpty()) return fail(QStringLiteral("dbus-daemon did not start"));

    QProcess* sway = launch(QStringLiteral("sway"), QStringLiteral("sway"), {"-c", swayConfig}, true);
    if (!sway) return false;
    const bool swayUp = waitUntil([&] {
        // The socket's name is found by looking, not assumed. QDir::System is what lets sockets
        // into the listing; of wayland-1 and wayland-1.lock, the lock is passed over and wayland-1
        // becomes the display.
        for (const QString& entry : QDir(runtime_).entryList({"wayland-*"}, QDir::System | QDir::Files)) {
            if (!entry.endsWith(QLatin1String(".lock"))) {
                waylandDisplay_ = entry;
                return true;
            }
        }
        // Sway's exit ends the wait early too, which is why the display name is checked again
        // afterwards.
        return sway->state() != QProcess::Running;
    }, left());
    if (!swayUp || waylandDisplay_.isEmpty()) return fail(QStringLiteral("sway did not start"), sway);

    QProcess* pipewire = launch(QStringLiteral("pipewire"), QStringLiteral("pipewire"), {}, true);
    if (!pipewire) return false;
    if (!waitUntil([&] { return QFile::exists(runtime_ + "/pipewire-0") || pipewire->state() != QProcess::Running; }, left()) ||
        pipewire->state() != QProcess::Running) {
        return fail(QStringLiteral("pipewire did not start"), pipewire);
    }
    if (!launch(QStringLiteral("wireplumber"), QStringLiteral("wireplumber"), {}, true)) return false;

    // An extra pointer to a process that processes_ owns, kept so that shown() can read its
    // output. A period of zero or less passes no argument.
    painter_ = launch(QStringLiteral("painter"), painter,
                      options.paintPeriodMs > 0 ? QStringList{QString::number(options.paintPeriodMs)} : QStringList{}, true);
    if (!painter_) return false;
    // A first picture proves that sway serves clients before the portal is brought in.
    if (!waitUntil([&] { return shown() > 0 || painter_->state() != QProcess::Running; }, left()) || shown() == 0) {
        return fail(QStringLiteral("the painter showed nothing"), painter_);
    }

    QDBusConnection watcher = QDBusConnection::connectToBus(bus_->address(), QStringLiteral("headless-stack-watch"));
    auto registered = [&](const char* name) {
        // The connection is checked first, since interface() is null on one that is not connected.
        return watcher.isConnected() && watcher.interface()->isServiceRegistered(QString::fromLatin1(name)).value();
    };
    // The loader opens the preloaded library as the desktop's user, who may not reach into the
    // build folder (a checkout in a private folder): it gets a copy beside the configuration.
    const QString shmOfferCopy = dir_.filePath(QFileInfo(shmOffer).fileName());
    if (!QFile::copy(shmOffer, shmOfferCopy)) return fail(QStringLiteral("cannot copy the portal's screencopy shim"));
    QProcess* wlr =
        launch(QStringLiteral("xdg-desktop-portal-wlr"), portalWlr, {"-l", "INFO", "-c", portalConfig}, true, shmOfferCopy);
    // The name is asked for once more after the wait, because the wait also ends when the process
    // exits or time runs out.
    bool up = wlr && waitUntil([&] { return registered("org.freedesktop.impl.portal.desktop.wlr") || wlr->state() != QProcess::Running; }, left()) &&
              registered("org.freedesktop.impl.portal.desktop.wlr");
    if (!up) {
        QDBusConnection::disconnectFromBus(QStringLiteral("headless-stack-watch"));
        // When launch() returned null it has already set the reason, so a plain false keeps it.
        return wlr ? fail(QStringLiteral("xdg-desktop-portal-wlr did not start"), wlr) : false;
    }
    // Launched without asUser, unlike the others, so under root it keeps the test's user. It comes
    // after its backend has registered.
    QProcess* front = launch(QStringLiteral("xdg-desktop-portal"), portal, {"-r"});
    up = front && waitUntil([&] { return registered("org.freedesktop.portal.Desktop") || front->state() != QProcess::Running; }, left()) &&
         registered("org.freedesktop.portal.Desktop");
    QDBusConnection::disconnectFromBus(QStringLiteral("headless-stack-watch"));
    if (!up) return front ? fail(QStringLiteral("xdg-desktop-portal did not start"), front) : false;
    return true;
}

int HeadlessWaylandStack::shown() {
    if (!painter_) return 0;
    // Reading empties the pipe, so the output is gathered and counted as a whole. A "shown " split
    // between two reads is counted once its second half arrives.
    painterOutput_ += painter_->readAllStandardOutput();
    return int(painterOutput_.count("shown "));
}

QString HeadlessWaylandStack::diagnostics() {
    QString out;
    for (const auto& p : processes_) {
        // Reading drains stderr here as well, so the tail is kept per process name and repeated
        // calls still return earlier text, up to 4000 bytes each.
        QByteArray& kept = logs_[p->objectName()];
        kept += p->readAllStandardError();
        kept = kept.right(4000);
        if (!kept.isEmpty()) out += QStringLiteral("--- %1:\n%2\n").arg(p->objectName(), QString::fromUtf8(kept));
    }
    return out;
}
