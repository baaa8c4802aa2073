// quorvi-admin-helper VERB [ARGUMENT...]: run by pkexec on behalf of the application.

#include "AdminHelper.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#ifndef QUORVI_INSTALL_ROOT
#error "QUORVI_INSTALL_ROOT must name the application's installation folder"
#endif
#ifndef QUORVI_BUNDLE_IDENTIFIER
#error "QUORVI_BUNDLE_IDENTIFIER must be set"
#endif

int main(int argc, char* argv[]) {
    std::vector<std::string> words(argv + 1, argv + argc);

    adminhelper::Folders folders;
    folders.installRoot = QUORVI_INSTALL_ROOT;
    // Only pkexec says who asked; without it there is no user folder to take updates from.
    const std::string home = adminhelper::invokingUserHome(std::getenv("PKEXEC_UID"));
    if (!home.empty()) folders.updateFolder = home + "/.cache/" QUORVI_BUNDLE_IDENTIFIER;

    std::string error;
    const auto plan = adminhelper::planFor(words, folders, error);
    if (!plan) {
        std::fprintf(stderr, "quorvi-admin-helper: refused: %s\n", error.c_str());
        return adminhelper::kExitRefused;
    }
    const int code = adminhelper::execute(*plan, error);
    if (code != adminhelper::kExitOk) std::fprintf(stderr, "quorvi-admin-helper: %s\n", error.c_str());
    return code;
}
