// Start-up: command line, single-instance hand-over, data folder, log, listeners, and quit.
#pragma once

#include <string>
#include <vector>

namespace tolvane {

/// Runs the program with its UTF-8 arguments (program name first) and returns the exit status.
/// Serving lasts for the life of the process; quitting ends the process from its own task.
int runProgram(const std::vector<std::string>& args);

}  // namespace tolvane
