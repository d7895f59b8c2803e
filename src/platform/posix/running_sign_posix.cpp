// The sign that the program runs, on Linux: one line with the dashboard's address on the terminal.
#include "platform/platform.hpp"

#include <unistd.h>

#include <cstdio>

namespace tolvane::platform {

void showRunningSign(RunningSign sign) {
    // Only a person at a terminal reads it; a pipe (a test, a service manager) gets nothing.
    if (!isatty(STDOUT_FILENO)) return;
    std::printf("Tolvane Studio is running: open %s in your browser (Ctrl+C quits)\n", sign.dashboardURL.c_str());
    std::fflush(stdout);
}

void hideRunningSign() {}

}  // namespace tolvane::platform
