// Tolvane Studio: a local web server for cricket stream overlays and its browser dashboard.
#include "platform/platform.hpp"
#include "server/startup.hpp"

int main(int argc, char** argv) { return tolvane::runProgram(tolvane::platform::commandLineArgs(argc, argv)); }
