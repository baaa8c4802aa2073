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

// What a verb runs: the tool and its arguments.
struct Plan {
    std::vector<std::string> argv;
};

// Checks words (verb first, then its arguments). Returns the plan, or the refusal in error.
std::optional<Plan> planFor(const std::vector<std::string>& words, std::string& error);

// Runs the plan (fork and exec with a fixed environment) and returns the exit code to report.
int execute(const Plan& plan, std::string& error);

}  // namespace adminhelper
