// quorvi-admin-helper VERB [ARGUMENT...]: run by pkexec on behalf of the application.

#include "AdminHelper.h"

#include <cstdio>
#include <string>
#include <vector>

int main(int argc, char* argv[]) {
    // Skips the program's own name, so words[0] is the verb; with no arguments the list is empty
    // and planFor refuses it.
    std::vector<std::string> words(argv + 1, argv + argc);

    std::string error;
    const auto plan = adminhelper::planFor(words, error);
    if (!plan) {
        std::fprintf(stderr, "quorvi-admin-helper: refused: %s\n", error.c_str());
        // Returned before anything is forked, so 64 means that nothing was run.
        return adminhelper::kExitRefused;
    }
    const int code = adminhelper::execute(*plan, error);
    if (code != adminhelper::kExitOk) std::fprintf(stderr, "quorvi-admin-helper: %s\n", error.c_str());
    return code;
}
