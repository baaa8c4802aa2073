/*
 * Turns a list of words into a fixed command line and runs it as a child process. planFor matches
 * the first word against the known verb and builds the argument vector from constants, so none of
 * the caller's words reach the tool. execute then forks, execs and waits for the child. Both write
 * the error string on their failing paths and leave it untouched on success.
 */
#include "AdminHelper.h"

#include "platform/VirtualCameraLabel.h"

#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace adminhelper {

namespace {

constexpr const char* kModprobe = "/usr/sbin/modprobe";

// Fills error and yields the empty optional in one expression, so a failed check is a single
// return.
std::optional<Plan> refuse(std::string& error, std::string why) {
    error = std::move(why);
    return std::nullopt;
}

}  // namespace

std::optional<Plan> planFor(const std::vector<std::string>& words, std::string& error) {
    if (words.empty()) return refuse(error, "no verb given");
    const std::string& verb = words[0];
    const std::vector<std::string> args(words.begin() + 1, words.end());

    if (verb == kLoadCameraModuleVerb) {
        if (!args.empty()) return refuse(error, "load-camera-module takes no arguments");
        Plan plan;
        // exclusive_caps=1: browsers and meeting applications list the device only then. The label is
        // how the camera feed finds the device; the quotes keep its spaces in one module option.
        plan.argv = {kModprobe, "v4l2loopback", "devices=1", "exclusive_caps=1",
                     std::string("card_label=\"") + kVirtualCameraLabel + "\""};
        return plan;
    }

    return refuse(error, "unknown verb");
}

int execute(const Plan& plan, std::string& error) {
    // execve wants char* pointers and plan is const, hence the copy. args points into its strings,
    // so argv must not change before the exec.
    std::vector<std::string> argv = plan.argv;
    if (argv.empty()) {
        error = "nothing to run";
        return kExitFailed;
    }
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    char path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char lang[] = "LC_ALL=C";
    // Replaces the inherited environment whole: the tool sees these two variables and nothing of
    // the caller's.
    char* env[] = {path, lang, nullptr};

    const pid_t pid = ::fork();
    if (pid < 0) {
        error = std::string("fork failed: ") + std::strerror(errno);
        return kExitFailed;
    }
    if (pid == 0) {
        ::execve(args[0], args.data(), env);
        // Reached only when execve fails. _exit skips the exit handlers and stdio flushing that
        // belong to the parent; the parent then reports "exited with 70".
        _exit(kExitFailed);
    }
    int status = 0;
    // A signal can interrupt the wait; stopping there would leave the child unreaped and its
    // result unknown.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            error = std::string("waitpid failed: ") + std::strerror(errno);
            return kExitFailed;
        }
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return kExitOk;
    error = argv[0] + (WIFEXITED(status) ? " exited with " + std::to_string(WEXITSTATUS(status)) : std::string(" was killed"));
    return kExitFailed;
}

}  // namespace adminhelper
