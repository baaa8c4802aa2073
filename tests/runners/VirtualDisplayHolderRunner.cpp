// An instance's extended display as a process of its own, so a test can end it the way a crash
// does (SIGKILL) or the way a quit does. It puts the virtual display up on the given X display
// through the system's backend and says "up" (or "refused") on stdout; when its stdin closes it
// removes the display again and ends.
//
//   quorvi_virtual_display_holder <display>
#include "platform/QVVirtualDisplayManager.h"

#include <cstdio>
#include <string>

int main(int argc, char* argv[]) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <display>\n", argv[0]);
        return 2;
    }
    const std::unique_ptr<QVVirtualDisplayBackend> display = makeSystemVirtualDisplayBackend(QString::fromLocal8Bit(argv[1]));
    const bool up = display->createDisplay(QVVirtualDisplayManager::descriptor()) &&
                    display->applySettings(2, QVVirtualDisplayManager::modes());
    std::printf("%s\n", up ? "up" : "refused");
    std::fflush(stdout);
    for (int c = std::getchar(); c != EOF; c = std::getchar()) {
    }
    display->destroyDisplay();
    return up ? 0 : 1;
}
