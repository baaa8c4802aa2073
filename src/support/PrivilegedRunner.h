#pragma once

// Administrator actions: the application's one fixed helper program, run through pkexec after
// the system's authentication prompt. A caller names a verb and hands its arguments as separate
// words; nothing is ever put together into a command line.

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>
#include <vector>

// The helper's verbs. Each checks its own arguments in the helper.
enum class AdminVerb {
    LoadCameraModule,  // the virtual camera's kernel module (v4l2loopback); no arguments
};

// The verb as the helper reads it ("load-camera-module").
QString adminVerbName(AdminVerb verb);

struct AdminStep {
    AdminVerb verb;
    QStringList arguments;
};

struct AdminOutcome {
    enum class Status {
        Succeeded,
        Cancelled,      // the user dismissed the authentication prompt
        NotAuthorized,  // authentication failed, or no agent could ask
        NotLaunched,    // pkexec or the helper could not be started
        Refused,        // the helper refused the verb or an argument
        Failed,         // the helper ran and its tool failed
    };
    Status status = Status::NotLaunched;
    int exitCode = -1;
    // What the helper printed (both channels).
    QString output;

    bool succeeded() const { return status == Status::Succeeded; }
};

// A short English description of the status, for logs.
QString describe(AdminOutcome::Status status);

class PrivilegedRunner {
public:
    using Done = std::function<void(const AdminOutcome&)>;

    virtual ~PrivilegedRunner() = default;

    // Runs one step; done is called once, on the calling thread's event loop.
    virtual void run(const AdminStep& step, Done done) = 0;

    // Runs the steps in order. The first that does not succeed (a cancelled or failed
    // authentication included) ends the run: nothing after it runs, and its outcome is reported.
    // An empty list succeeds.
    void runAll(std::vector<AdminStep> steps, Done done);

    // The application's runner, made on first use (pkexec and the installed helper).
    static PrivilegedRunner& shared();
    // Replaces the shared runner (tests); null restores the default on next use.
    static void setShared(std::unique_ptr<PrivilegedRunner> runner);
};

// pkexec <helper> <verb> <arguments...>, as one argument vector.
class PkexecRunner : public PrivilegedRunner {
public:
    // The installed helper's path (fixed at build time; the polkit action names the same path).
    static QString installedHelperPath();

    explicit PkexecRunner(QString pkexecPath = QStringLiteral("/usr/bin/pkexec"), QString helperPath = installedHelperPath());

    void run(const AdminStep& step, Done done) override;

    // The program and arguments run for a step.
    QStringList argumentsFor(const AdminStep& step) const;

private:
    QString pkexecPath_;
    QString helperPath_;
};
