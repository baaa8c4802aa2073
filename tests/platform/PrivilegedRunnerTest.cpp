// The administrator runner and its helper. pkexec is replaced by a script that records the
// argument vector it was given (one file per call) and answers with a chosen exit code, or
// hands over to the real helper; no test needs or asks for administrator rights.

#include "support/PrivilegedRunner.h"
#include "support/TestSupport.h"
#include "support/fake/FakePrivilegedRunner.h"
#include "support/helper/AdminHelper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QXmlStreamReader>
#include <gtest/gtest.h>

namespace {

// A stand-in for pkexec in dir: records each call's arguments (NUL-separated) in call-<pid>,
// then exits with exitCode, or runs its arguments when exitCode is negative (authorised).
QString writeFakePkexec(const QString& dir, int exitCode) {
    const QString path = dir + "/pkexec";
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return {};
    QByteArray script = "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + dir.toUtf8() + "/call-$$'\n";
    script += exitCode < 0 ? QByteArray("exec \"$@\"\n") : "exit " + QByteArray::number(exitCode) + "\n";
    f.write(script);
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    return path;
}

QList<QStringList> recordedCalls(const QString& dir) {
    QList<QStringList> calls;
    for (const QString& name : QDir(dir).entryList({"call-*"}, QDir::Files)) {
        QFile f(dir + "/" + name);
        if (!f.open(QIODevice::ReadOnly)) continue;
        QStringList args;
        for (const QByteArray& a : f.readAll().split('\0')) args << QString::fromUtf8(a);
        if (!args.isEmpty() && args.last().isEmpty()) args.removeLast();
        calls << args;
    }
    return calls;
}

AdminOutcome runAndWait(PrivilegedRunner& runner, std::vector<AdminStep> steps) {
    AdminOutcome result;
    bool done = false;
    runner.runAll(std::move(steps), [&](const AdminOutcome& o) {
        result = o;
        done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done; }, 10000));
    return result;
}

const QString kHelper = QStringLiteral("/usr/libexec/quorvi/quorvi-admin-helper");

}  // namespace

TEST(PrivilegedRunner, PassesAHostilePathAsOneLiteralArgument) {
    QTemporaryDir dir;
    const QString victim = dir.path() + "/victim";
    QFile(victim).open(QIODevice::WriteOnly);
    PkexecRunner runner(writeFakePkexec(dir.path(), 0), kHelper);
    const QString hostile = dir.path() + "/update.squashfs; rm -rf " + victim + " $(touch " + dir.path() + "/pwned)";

    const AdminOutcome o = runAndWait(runner, {{AdminVerb::LoadCameraModule, {hostile}}});
    EXPECT_EQ(o.status, AdminOutcome::Status::Succeeded);
    const auto calls = recordedCalls(dir.path());
    ASSERT_EQ(calls.size(), 1);
    EXPECT_EQ(calls[0], (QStringList{kHelper, "load-camera-module", hostile}));
    EXPECT_TRUE(QFile::exists(victim));
    EXPECT_FALSE(QFile::exists(dir.path() + "/pwned"));
}

TEST(PrivilegedRunner, ExitCodesBecomeOutcomes) {
    const std::pair<int, AdminOutcome::Status> cases[] = {
        {0, AdminOutcome::Status::Succeeded},
        {126, AdminOutcome::Status::Cancelled},
        {127, AdminOutcome::Status::NotAuthorized},
        {adminhelper::kExitRefused, AdminOutcome::Status::Refused},
        {adminhelper::kExitFailed, AdminOutcome::Status::Failed},
        {1, AdminOutcome::Status::Failed},
    };
    for (const auto& [code, status] : cases) {
        QTemporaryDir dir;
        PkexecRunner runner(writeFakePkexec(dir.path(), code), kHelper);
        const AdminOutcome o = runAndWait(runner, {{AdminVerb::LoadCameraModule, {}}});
        EXPECT_EQ(o.status, status) << code;
        EXPECT_EQ(o.exitCode, code);
    }
}

TEST(PrivilegedRunner, MissingPkexecIsReportedAsNotLaunched) {
    QTemporaryDir dir;
    PkexecRunner runner(dir.path() + "/no-pkexec-here", kHelper);
    const AdminOutcome o = runAndWait(runner, {{AdminVerb::LoadCameraModule, {}}});
    EXPECT_EQ(o.status, AdminOutcome::Status::NotLaunched);
}

TEST(PrivilegedRunner, ACancelledPromptRunsNothingFurther) {
    QTemporaryDir dir;
    PkexecRunner runner(writeFakePkexec(dir.path(), 126), kHelper);
    const AdminOutcome o = runAndWait(runner, {{AdminVerb::LoadCameraModule, {}},
                                               {AdminVerb::LoadCameraModule, {}}});
    EXPECT_EQ(o.status, AdminOutcome::Status::Cancelled);
    // One prompt, which the user dismissed; the second step never reached pkexec.
    EXPECT_EQ(recordedCalls(dir.path()).size(), 1);
}

TEST(PrivilegedRunner, AnyFailureEndsASequence) {
    const AdminOutcome::Status failures[] = {AdminOutcome::Status::Cancelled, AdminOutcome::Status::NotAuthorized,
                                             AdminOutcome::Status::NotLaunched, AdminOutcome::Status::Refused,
                                             AdminOutcome::Status::Failed};
    for (const auto status : failures) {
        FakePrivilegedRunner fake;
        fake.outcomes.push_back(FakePrivilegedRunner::outcome(AdminOutcome::Status::Succeeded, 0));
        fake.outcomes.push_back(FakePrivilegedRunner::outcome(status, 1));
        const AdminOutcome o = runAndWait(fake, {{AdminVerb::LoadCameraModule, {}},
                                                 {AdminVerb::LoadCameraModule, {}},
                                                 {AdminVerb::LoadCameraModule, {}}});
        EXPECT_EQ(o.status, status);
        EXPECT_EQ(fake.steps.size(), 2u) << describe(status).toStdString();
    }
    FakePrivilegedRunner all;
    EXPECT_TRUE(runAndWait(all, {{AdminVerb::LoadCameraModule, {}}, {AdminVerb::LoadCameraModule, {}}}).succeeded());
    EXPECT_EQ(all.steps.size(), 2u);
}

#ifdef QUORVI_ADMIN_HELPER_EXECUTABLE
// The real helper, run directly (as pkexec would, but without rights).
TEST(AdminHelperProgram, RefusesUnknownVerbsAndArguments) {
    const std::pair<QStringList, QString> cases[] = {
        {{"frobnicate"}, "unknown verb"},
        {{"sh", "-c", "id"}, "unknown verb"},
        {{}, "no verb"},
        // Unpacking an image as root would install whatever it holds, signed or not.
        {{"install-update", "/root/.cache/com.quorvi.QuorviPub/update.squashfs"}, "unknown verb"},
        {{"load-camera-module", "video_nr=7"}, "takes no arguments"},
    };
    for (const auto& [args, why] : cases) {
        QProcess p;
        p.start(QStringLiteral(QUORVI_ADMIN_HELPER_EXECUTABLE), args);
        ASSERT_TRUE(p.waitForFinished(10000));
        EXPECT_EQ(p.exitCode(), adminhelper::kExitRefused) << args.join(' ').toStdString();
        EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(why)) << args.join(' ').toStdString();
    }
}

// pkexec authorises and hands over to the helper, which refuses an argument the verb does not take.
TEST(AdminHelperProgram, RunnerReportsTheHelpersRefusal) {
    QTemporaryDir dir;
    PkexecRunner runner(writeFakePkexec(dir.path(), -1), QStringLiteral(QUORVI_ADMIN_HELPER_EXECUTABLE));
    const AdminOutcome o = runAndWait(runner, {{AdminVerb::LoadCameraModule, {"/etc/passwd"}}});
    EXPECT_EQ(o.status, AdminOutcome::Status::Refused);
    EXPECT_TRUE(o.output.contains("refused")) << o.output.toStdString();
}
#endif

// Nothing in the application installs an update as root, and a helper verb that unpacked an
// image into the installation would do so without looking at its signature: there is none.
TEST(AdminHelperChecks, NoVerbUnpacksAnUpdateImage) {
    QTemporaryDir dir;
    const QString image = dir.path() + "/.cache/com.quorvi.QuorviPub/new.squashfs";
    QDir().mkpath(QFileInfo(image).path());
    QFile file(image);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    for (const std::vector<std::string>& words :
         {std::vector<std::string>{"install-update", image.toStdString()}, {"install-update"}}) {
        std::string error;
        EXPECT_FALSE(adminhelper::planFor(words, error).has_value());
        EXPECT_EQ(error, "unknown verb");
    }
}

TEST(AdminHelperChecks, LoadCameraModuleRunsModprobeWithFixedOptions) {
    std::string error;
    const auto plan = adminhelper::planFor({"load-camera-module"}, error);
    ASSERT_TRUE(plan.has_value()) << error;
    ASSERT_FALSE(plan->argv.empty());
    EXPECT_EQ(plan->argv[0], "/usr/sbin/modprobe");
    EXPECT_EQ(plan->argv[1], "v4l2loopback");
    // Camera applications list the device only with exclusive_caps=1; the feed finds it by its
    // label, which stays one option (quoted) in spite of its spaces.
    EXPECT_EQ(plan->argv, (std::vector<std::string>{"/usr/sbin/modprobe", "v4l2loopback", "devices=1", "exclusive_caps=1",
                                                    "card_label=\"Redu Riredud Ivedov\""}));
}

#ifdef QUORVI_POLKIT_POLICY_FILE
// The polkit action installed with the application names the helper the runner starts, and
// always asks for an administrator.
TEST(AdminHelperProgram, PolkitActionNamesTheInstalledHelper) {
    QFile file(QStringLiteral(QUORVI_POLKIT_POLICY_FILE));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly)) << QUORVI_POLKIT_POLICY_FILE;
    QXmlStreamReader xml(&file);
    QString execPath;
    QStringList defaults;
    while (xml.readNext() != QXmlStreamReader::Invalid && !xml.atEnd()) {
        if (!xml.isStartElement()) continue;
        if (xml.name() == QLatin1String("annotate") &&
            xml.attributes().value("key") == QLatin1String("org.freedesktop.policykit.exec.path")) {
            execPath = xml.readElementText();
        } else if (xml.name().startsWith(QLatin1String("allow_"))) {
            defaults << xml.readElementText();
        }
    }
    EXPECT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    EXPECT_EQ(execPath, PkexecRunner::installedHelperPath());
    EXPECT_TRUE(execPath.endsWith("/libexec/quorvi/quorvi-admin-helper"));
    EXPECT_EQ(defaults, (QStringList{"auth_admin", "auth_admin", "auth_admin"}));
}
#endif
