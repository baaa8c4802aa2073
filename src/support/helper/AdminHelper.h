#pragma once

// The administrator helper: the one program the application runs with administrator rights
// (through pkexec). It takes a verb and that verb's arguments as separate words, never a
// command line, checks them and runs the one fixed system tool the verb stands for.
// Plain C++ and POSIX only: it runs as root, so it stays small.

#include <optional>
#include <string>
#include <vector>

namespace adminhelper {

// Exit codes. 126 and 127 are pkexec's own (prompt dismissed, not authorised), so the helper
// never uses them.
inline constexpr int kExitOk = 0;
inline constexpr int kExitRefused = 64;   // unknown verb or an argument the verb does not take
inline constexpr int kExitFailed = 70;    // the verb's tool could not be run or failed

inline constexpr const char* kLoadCameraModuleVerb = "load-camera-module";
inline constexpr const char* kInstallUpdateVerb = "install-update";

// Where the verbs may read from and write to.
struct Folders {
    // The update images the application downloaded: the invoking user's cache folder of the
    // application. install-update takes images from here only.
    std::string updateFolder;
    // The folder the application is installed in; install-update unpacks into it.
    std::string installRoot;
};

// What a verb runs: the tool and its arguments, and a file to open (refusing links) and hand to
// the tool as /dev/fd/N, so the checked file is the one used even if its folder changes.
struct Plan {
    std::vector<std::string> argv;
    std::string fileToOpen;
    int fileArgument = -1;  // index in argv that becomes /dev/fd/N
};

// Checks words (verb first, then its arguments). Returns the plan, or the refusal in error.
std::optional<Plan> planFor(const std::vector<std::string>& words, const Folders& folders, std::string& error);

// A path that is absolute, has no empty, "." or ".." component, and lies below folder (which
// must itself be such a path). No file-system access.
bool isPlainPathBelow(const std::string& path, const std::string& folder);

// The invoking user's home folder from pkexec's PKEXEC_UID; empty when it is not set or unknown.
std::string invokingUserHome(const char* pkexecUid);

// Runs the plan (fork and exec with a fixed environment) and returns the exit code to report.
int execute(const Plan& plan, std::string& error);

}  // namespace adminhelper
