#pragma once

#include <QProcess>
#include <QString>
#include <QStringList>

// Archives are checked with tools that share no code with ours.
namespace zipcheck {

// The member names python3's zipfile reads after testing every member's CRC; empty and
// ok == false when the archive does not open or a member is damaged.
inline QStringList pythonNames(const QString& archive, bool* ok) {
    QProcess p;
    p.start("python3", {"-c",
                        "import sys, zipfile\n"
                        "z = zipfile.ZipFile(sys.argv[1])\n"
                        "bad = z.testzip()\n"
                        "if bad is not None: sys.exit('bad member ' + bad)\n"
                        "print('\\n'.join(sorted(z.namelist())))\n",
                        archive});
    const bool finished = p.waitForFinished(30000);
    *ok = finished && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (!*ok) return {};
    return QString::fromUtf8(p.readAllStandardOutput()).split('\n', Qt::SkipEmptyParts);
}

// The content of one member, read by python3's zipfile.
inline QByteArray pythonRead(const QString& archive, const QString& member) {
    QProcess p;
    p.start("python3", {"-c",
                        "import sys, zipfile\n"
                        "sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read(sys.argv[2]))\n",
                        archive, member});
    p.waitForFinished(30000);
    return p.readAllStandardOutput();
}

// `unzip -t` passes the archive.
inline bool unzipTestPasses(const QString& archive) {
    QProcess p;
    p.start("unzip", {"-t", archive});
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace zipcheck
