// quorvi-autoupdate: the relaunch tool. The application copies it out of its installation into
// the cache folder, starts it and quits. The tool waits for the application to end, swaps the
// installed folder for the update found in the download folder, and starts the new version.
// A swap that cannot be completed leaves the installed version as it was, and that is started.
//
// Arguments: <installed folder> <folder to relaunch> <pid to wait for> <download folder>
//            <relaunch: 1 or 0> <1>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "platform/Paths.h"
#include "update/QVFileManager.h"

namespace {

// How long the application may take to quit before the tool gives up (and replaces nothing).
constexpr int kWaitForExitMs = 120000;

QFile logFile;

void logLine(const QString& line) {
    const QString stamped = QDateTime::currentDateTime().toString(Qt::ISODateWithMs) + QLatin1Char(' ') + line;
    std::fprintf(stderr, "%s\n", stamped.toLocal8Bit().constData());
    if (logFile.isOpen()) {
        logFile.write(stamped.toUtf8() + '\n');
        logFile.flush();
    }
}

QString errnoText(int code) { return QString::fromLocal8Bit(std::strerror(code)); }

bool waitForExit(pid_t pid) {
    const int fd = int(::syscall(SYS_pidfd_open, pid, 0));
    if (fd >= 0) {
        pollfd p{fd, POLLIN, 0};
        int r;
        do {
            r = ::poll(&p, 1, kWaitForExitMs);
        } while (r < 0 && errno == EINTR);
        ::close(fd);
        return r > 0;
    }
    if (errno == ESRCH) return true;
    // No pidfd (older kernels): ask now and then.
    for (int waited = 0; waited < kWaitForExitMs; waited += 100) {
        if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

bool isFolder(const QString& path) {
    struct stat st {};
    return ::lstat(QFile::encodeName(path).constData(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An installation holds our program at bin/<executable>.
bool holdsProgram(const QString& folder) {
    struct stat st {};
    const QByteArray program = QFile::encodeName(folder + QStringLiteral("/bin/") + BundleInfo::executableName());
    return isFolder(folder) && ::lstat(program.constData(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & S_IXUSR);
}

void removeQuietly(const QString& path, const QString& parent) {
    OptionalError error;
    if (!removeTreeStrictlyInside(path, parent, &error)) logLine(QStringLiteral("could not remove %1: %2").arg(path, describe(error)));
}

bool swapInstallation(const QString& host, const QString& downloadFolder) {
    const QString name = QFileInfo(host).fileName();
    const QString parent = QFileInfo(host).path();
    const QString update = downloadFolder + QLatin1Char('/') + name;
    if (!holdsProgram(host)) {
        logLine(QStringLiteral("refused: %1 is not an installation of ours").arg(host));
        return false;
    }
    if (!holdsProgram(update)) {
        logLine(QStringLiteral("refused: the download folder holds no installation named %1").arg(name));
        return false;
    }
    // The new version is first put beside the installed one, so the swap is one rename.
    const QString suffix = QString::number(::getpid());
    const QString staging = parent + QStringLiteral("/.") + name + QStringLiteral(".update-") + suffix;
    removeQuietly(staging, parent);
    struct stat updateStat {}, parentStat {};
    const bool sameVolume = ::stat(QFile::encodeName(update).constData(), &updateStat) == 0 &&
                            ::stat(QFile::encodeName(parent).constData(), &parentStat) == 0 &&
                            updateStat.st_dev == parentStat.st_dev;
    if (sameVolume) {
        if (::rename(QFile::encodeName(update).constData(), QFile::encodeName(staging).constData()) != 0) {
            logLine(QStringLiteral("could not move %1 beside the installation: %2").arg(update, errnoText(errno)));
            return false;
        }
    } else {
        Error error;
        if (!copyTree(update, staging, &error)) {
            logLine(QStringLiteral("could not copy %1 beside the installation: %2").arg(update, describe(error)));
            removeQuietly(staging, parent);
            return false;
        }
    }
    const QByteArray stagingBytes = QFile::encodeName(staging);
    const QByteArray hostBytes = QFile::encodeName(host);
    if (::renameat2(AT_FDCWD, stagingBytes.constData(), AT_FDCWD, hostBytes.constData(), RENAME_EXCHANGE) == 0) {
        logLine(QStringLiteral("installed the update at %1").arg(host));
        removeQuietly(staging, parent);  // now the previous version
        return true;
    }
    if (errno != EINVAL && errno != ENOSYS) {
        logLine(QStringLiteral("could not swap %1: %2").arg(host, errnoText(errno)));
        removeQuietly(staging, parent);
        return false;
    }
    // A file system without atomic exchange: two renames, the first undone if the second fails.
    const QString previous = parent + QStringLiteral("/.") + name + QStringLiteral(".previous-") + suffix;
    const QByteArray previousBytes = QFile::encodeName(previous);
    if (::rename(hostBytes.constData(), previousBytes.constData()) != 0) {
        logLine(QStringLiteral("could not move %1 aside: %2").arg(host, errnoText(errno)));
        removeQuietly(staging, parent);
        return false;
    }
    if (::rename(stagingBytes.constData(), hostBytes.constData()) != 0) {
        logLine(QStringLiteral("could not move the update into place: %1").arg(errnoText(errno)));
        if (::rename(previousBytes.constData(), hostBytes.constData()) != 0)
            logLine(QStringLiteral("could not put %1 back from %2: %3").arg(host, previous, errnoText(errno)));
        removeQuietly(staging, parent);
        return false;
    }
    logLine(QStringLiteral("installed the update at %1").arg(host));
    removeQuietly(previous, parent);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGHUP, SIG_IGN);  // the application's session may end with it
    if (Paths::ensureDir(Paths::logsDir())) {
        logFile.setFileName(Paths::logsDir() + QStringLiteral("/Autoupdate.log"));
        (void)logFile.open(QIODevice::WriteOnly | QIODevice::Append);
    }
    QStringList args;
    for (int i = 1; i < argc; ++i) args.append(QString::fromLocal8Bit(argv[i]));
    logLine(QStringLiteral("arguments: %1").arg(args.join(QStringLiteral(" | "))));
    if (args.size() != 6) {
        logLine(QStringLiteral("usage: quorvi-autoupdate <installed folder> <folder to relaunch> <pid> <download folder> <relaunch> 1"));
        return 64;
    }
    const QString host = QDir::cleanPath(args[0]);
    const QString relaunchFolder = QDir::cleanPath(args[1]);
    bool pidOk = false;
    const qint64 pid = args[2].toLongLong(&pidOk);
    const QString downloadFolder = QDir::cleanPath(args[3]);
    const bool relaunch = args[4] == QLatin1String("1");
    if (!pidOk || pid <= 0 || !QDir::isAbsolutePath(host) || !QDir::isAbsolutePath(relaunchFolder) ||
        !QDir::isAbsolutePath(downloadFolder) || host == QLatin1String("/")) {
        logLine(QStringLiteral("refused: the arguments are not absolute folders and a process identifier"));
        return 64;
    }
    if (!waitForExit(pid_t(pid))) {
        logLine(QStringLiteral("process %1 did not end: nothing was replaced").arg(pid));
        return 1;
    }
    const bool swapped = swapInstallation(host, downloadFolder);
    if (relaunch) {
        // The new version after a swap; the installed one, untouched, after a failure.
        const QString program = relaunchFolder + QStringLiteral("/bin/") + BundleInfo::executableName();
        if (QProcess::startDetached(program, {}, QStringLiteral("/")))
            logLine(QStringLiteral("started %1").arg(program));
        else
            logLine(QStringLiteral("could not start %1").arg(program));
    }
    return swapped ? 0 : 1;
}
