/*
 * Starts the administrator helper through pkexec in a QProcess and turns the way it ended into an
 * AdminOutcome. run() builds the argument vector, connects the process's signals and returns
 * without waiting; those signals lead to one shared ending that logs, schedules the process's
 * deletion and calls done. runAll() chains run() calls through that callback. The shared runner
 * sits in one slot, filled on demand and emptied by the reset registered at the end.
 */
#include "support/PrivilegedRunner.h"

#include "platform/FreshStart.h"
#include "platform/Log.h"
#include "support/helper/AdminHelper.h"

#include <QProcess>

#ifndef QUORVI_ADMIN_HELPER_PATH
#error "QUORVI_ADMIN_HELPER_PATH must name the installed administrator helper"
#endif

namespace {

// pkexec's own exit codes.
constexpr int kPkexecDismissed = 126;
constexpr int kPkexecNotAuthorized = 127;

std::unique_ptr<PrivilegedRunner>& sharedSlot() {
    static std::unique_ptr<PrivilegedRunner> runner;
    return runner;
}

// pkexec's codes and the helper's arrive as one number, so the helper's constants must differ from
// 126 and 127, or the case labels collide and this does not compile. Exit 126 gives Cancelled; a
// code without a label gives Failed.
AdminOutcome outcomeOfExit(int exitCode, const QString& output) {
    AdminOutcome o;
    o.exitCode = exitCode;
    o.output = output;
    switch (exitCode) {
    case adminhelper::kExitOk: o.status = AdminOutcome::Status::Succeeded; break;
    case kPkexecDismissed: o.status = AdminOutcome::Status::Cancelled; break;
    case kPkexecNotAuthorized: o.status = AdminOutcome::Status::NotAuthorized; break;
    case adminhelper::kExitRefused: o.status = AdminOutcome::Status::Refused; break;
    default: o.status = AdminOutcome::Status::Failed; break;
    }
    return o;
}

void logOutcome(const AdminStep& step, const AdminOutcome& o) {
    switch (o.status) {
    case AdminOutcome::Status::Succeeded: QVLogInfo("administrator action {} done", adminVerbName(step.verb)); break;
    case AdminOutcome::Status::Cancelled: QVLogError("ulno,user canceled permission grant..."); break;
    default:
        QVLogError("administrator action {} not done: {} (exit {}) {}", adminVerbName(step.verb), describe(o.status),
                   o.exitCode, o.output.left(512).trimmed());
        break;
    }
}

}  // namespace

QString adminVerbName(AdminVerb verb) {
    switch (verb) {
    case AdminVerb::LoadCameraModule: return QString::fromLatin1(adminhelper::kLoadCameraModuleVerb);
    }
    return {};
}

QString describe(AdminOutcome::Status status) {
    switch (status) {
    case AdminOutcome::Status::Succeeded: return QStringLiteral("succeeded");
    case AdminOutcome::Status::Cancelled: return QStringLiteral("the authentication was cancelled");
    case AdminOutcome::Status::NotAuthorized: return QStringLiteral("not authorised");
    case AdminOutcome::Status::NotLaunched: return QStringLiteral("could not be started");
    case AdminOutcome::Status::Refused: return QStringLiteral("refused by the helper");
    case AdminOutcome::Status::Failed: return QStringLiteral("failed");
    }
    return {};
}

// Takes the first step off and hands the rest to its callback, which calls runAll() again. With
// three steps and the second cancelled, done gets that outcome and the third never starts. The
// callback holds this, so the runner must outlive the whole chain.
void PrivilegedRunner::runAll(std::vector<AdminStep> steps, Done done) {
    if (steps.empty()) {
        // A successful chain ends here too, so done gets this fresh outcome, without the last
        // step's output.
        AdminOutcome ok;
        ok.status = AdminOutcome::Status::Succeeded;
        ok.exitCode = 0;
        if (done) done(ok);
        return;
    }
    const AdminStep first = steps.front();
    steps.erase(steps.begin());
    run(first, [this, rest = std::move(steps), done = std::move(done)](const AdminOutcome& o) mutable {
        if (!o.succeeded()) {
            if (done) done(o);
            return;
        }
        runAll(std::move(rest), std::move(done));
    });
}

PrivilegedRunner& PrivilegedRunner::shared() {
    auto& slot = sharedSlot();
    if (!slot) slot = std::make_unique<PkexecRunner>();
    return *slot;
}

// Destroys the runner held before: references from shared() must not be used afterwards, nor may a
// runAll() on it still be under way.
void PrivilegedRunner::setShared(std::unique_ptr<PrivilegedRunner> runner) { sharedSlot() = std::move(runner); }

QString PkexecRunner::installedHelperPath() { return QStringLiteral(QUORVI_ADMIN_HELPER_PATH); }

PkexecRunner::PkexecRunner(QString pkexecPath, QString helperPath)
    : pkexecPath_(std::move(pkexecPath)), helperPath_(std::move(helperPath)) {}

QStringList PkexecRunner::argumentsFor(const AdminStep& step) const {
    return QStringList{helperPath_, adminVerbName(step.verb)} + step.arguments;
}

void PkexecRunner::run(const AdminStep& step, Done done) {
    auto* process = new QProcess;
    process->setProcessChannelMode(QProcess::MergedChannels);
    // Both handlers below hold their own copy of finish, so the flag is shared between the copies:
    // the first to report wins and done is not called twice.
    auto finished = std::make_shared<bool>(false);
    const auto finish = [process, finished, step, done](const AdminOutcome& o) {
        if (*finished) return;
        *finished = true;
        logOutcome(step, o);
        // finish runs inside one of this process's own signals, so deleting it outright would
        // destroy the sender mid-call. It has no parent to free it.
        process->deleteLater();
        if (done) done(o);
    };
    QObject::connect(process, &QProcess::finished, process, [process, finish](int exitCode, QProcess::ExitStatus status) {
        const QString output = QString::fromUtf8(process->readAll());
        // After a crash the exit code means nothing, so the outcome keeps its default of -1.
        if (status != QProcess::NormalExit) {
            AdminOutcome o;
            o.status = AdminOutcome::Status::Failed;
            o.output = output;
            finish(o);
            return;
        }
        finish(outcomeOfExit(exitCode, output));
    });
    QObject::connect(process, &QProcess::errorOccurred, process, [process, finish](QProcess::ProcessError error) {
        if (error != QProcess::FailedToStart) return;  // a crash also ends in finished()
        AdminOutcome o;
        o.status = AdminOutcome::Status::NotLaunched;
        o.output = process->errorString();
        finish(o);
    });
    // Each word is its own argument: no shell ever sees them.
    process->start(pkexecPath_, argumentsFor(step));
}

namespace {
// A runner a test installed: pkexec's again.
[[maybe_unused]] const bool kPrivilegedRunnerFreshStart = FreshStart::registerReset([] { PrivilegedRunner::setShared(nullptr); });
}  // namespace
