// The single-instance hand-over: find a running copy on the port and ask an older one to quit.
#pragma once

#include <optional>
#include <string>

namespace tolvane {

/// The version of the copy of this program answering /api/ping on 127.0.0.1:port within 800 ms,
/// or nothing when no copy answers (silence, or some other program on the port).
std::optional<std::string> runningCopy(int port);

/// The running copy's version from the first bytes of its ping reply, or nothing when the reply
/// does not start with our identity word.
std::optional<std::string> versionFromPing(std::string_view reply);

/// Asks the copy on the port to quit, then waits up to 8 s for the port to come free.
void closeOldCopy(int port);

}  // namespace tolvane
