// The only interface that knows the operating system; posix/ and win/ implement it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <system_error>
#include <vector>

namespace tolvane::platform {

/// Environment variable naming a stand-in program for the openers below. When set, the opener
/// starts that program with the arguments it would give the real one, so tests run without a desktop.
inline constexpr const char* kOpenerOverrideEnv = "TOLVANE_OPENER";

/// Environment variable naming a stand-in program for openFolder, for tests without a desktop:
/// it is started in place of every program or shell call the opener would make, with that
/// program's name (on Windows: the file given to the shell) first and then its arguments.
inline constexpr const char* kFolderOpenerOverrideEnv = "TOLVANE_FOLDER_OPENER";

/// The program's command-line arguments as UTF-8, the program name first. On Windows they are
/// read from the wide command line, so user folders with non-ASCII names survive.
std::vector<std::string> commandLineArgs(int argc, char** argv);

/// The user's roaming configuration folder: %APPDATA% on Windows; $XDG_CONFIG_HOME, else
/// ~/.config elsewhere. Empty when the platform can't tell.
std::optional<std::filesystem::path> roamingConfigDir();

/// The user's profile (home) folder, when known.
std::optional<std::filesystem::path> homeDir();

/// The user's Documents folder: the profile's Documents on Windows; the XDG documents folder,
/// else ~/Documents elsewhere.
std::optional<std::filesystem::path> documentsDir();

/// Opens `url` in the default browser without waiting; a failure to start the opener is ignored.
void openBrowser(const std::string& url);

/// Opens `folder` (an absolute path) in the desktop's file manager without waiting for it, with
/// the file `select` in it selected when that is not empty (the caller makes sure it is a plain
/// name that exists there). The opener gets arguments, never a command line for a shell.
/// - Windows: AllowSetForegroundWindow(ASFW_ANY), then ShellExecuteW "open" on the folder, or on
///   "explorer.exe" with the parameters `/select,"<folder>\<select>"`; a result of 32 or less is
///   the error "error <n>".
/// - Elsewhere: with a selection and gdbus or dbus-send installed, the freedesktop FileManager1
///   ShowItems call over the session bus, falling back to `xdg-open <folder>` when the call fails;
///   otherwise `xdg-open <folder>`. The error says which program could not be started.
std::optional<std::string> openFolder(const std::filesystem::path& folder, const std::string& select);

/// What the sign that the program runs offers the user.
struct RunningSign {
    std::string dashboardURL;          ///< e.g. "http://localhost:3000/"
    std::filesystem::path dataFolder;  ///< opened by "Open data folder"
    std::function<void()> quit;        ///< the program's shutdown (Close in the dashboard); ends the process
};

/// Shows that the program runs, and returns at once.
/// - Windows: a notification-area icon on a thread of its own, with the tooltip "Tolvane Studio" and
///   the dashboard's address; a left click opens the dashboard; its menu holds "Open dashboard",
///   "Open data folder", "Copy dashboard link" and "Quit". Its hidden window also takes WM_CLOSE
///   (the installer's way to ask a running copy to quit) as Quit. The icon comes back when Explorer
///   restarts; where there is no notification area (no desktop) the program runs on without it.
/// - Elsewhere: when standard output is a terminal, one line with the dashboard's address.
void showRunningSign(RunningSign sign);

/// Takes the notification-area icon away before the process ends, so that no dead icon stays
/// behind until the mouse passes over it. Safe from any thread, and when no icon was shown.
void hideRunningSign();

/// Starts `argv` (program first, found on PATH) without a console window and without waiting.
/// Returns false when it could not be started.
bool spawnDetached(const std::vector<std::string>& argv);

/// Local calendar time of `t`.
std::tm localTime(std::time_t t);

/// Whether a listening socket may set SO_REUSEADDR. On Windows that option lets a second socket
/// take a port that is in use, which would defeat the single-instance rule.
bool listenerMayReuseAddress();

/// Tunes the memory allocator for a long-running server (keeps freed memory for reuse instead of
/// returning and re-requesting it on every request). No-op where not applicable.
void tuneAllocator();

/// Lowers the calling thread's scheduling priority a step, for background work that should give
/// way to the threads that answer requests. Best effort.
void lowerThreadPriority();

/// What identifies a version of a regular file: its size and modification time in nanoseconds
/// (to the resolution the file system keeps, not whole seconds).
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t modifiedNs = 0;
    bool operator==(const FileStamp&) const = default;
};

/// The stamp of a regular file; nothing when it is missing or not a regular file.
std::optional<FileStamp> fileStamp(const std::filesystem::path& p);

/// A failed file operation: a line for the log, like "write /path/settings.json.tmp: no space left
/// on device", and the system's error, from which the user is told why (see writeFailureReason).
struct FileError {
    std::string text;
    std::error_code code;
};

/// Whether `ec` says the disk is full: ENOSPC or EDQUOT (a full quota counts as a full disk); on
/// Windows ERROR_DISK_FULL or ERROR_HANDLE_DISK_FULL, and the C runtime's ENOSPC.
bool isDiskFull(const std::error_code& ec);

/// The suffix of the temporary file writeFileAtomic writes before the rename.
inline constexpr std::string_view kAtomicTempSuffix = ".tmp";

/// Writes `bytes` to `target` so that it is never seen half-written: into `target` + ".tmp"
/// (created or truncated, `mode` where modes apply), flushed to disk, renamed over `target`, and the
/// folder flushed. On failure the old `target` is untouched and the temporary file is gone; the
/// error's text reads like "open /path/settings.json.tmp: permission denied".
std::optional<FileError> writeFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                         std::filesystem::perms mode);

/// Applies POSIX permission bits where the platform has them; ignored on Windows.
void setFileMode(const std::filesystem::path& p, std::filesystem::perms mode);

/// The file name of the quick-tunnel helper ("cloudflared.exe" on Windows, "cloudflared"
/// elsewhere) and the name of the release asset it is downloaded from.
std::string tunnelHelperName();
std::string tunnelHelperAsset();

/// The path of the running program's own executable, when the system tells it.
std::optional<std::filesystem::path> ownExecutable();

/// A child process started without a console window, with its standard input and output on the
/// null device and its standard error piped to us. It never outlives this process: on Linux the
/// kernel kills it when we end (PR_SET_PDEATHSIG), on Windows it runs in a job object that kills
/// it when our last handle to the job closes.
class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    /// Reads what it wrote to standard error; 0 at the end of the stream or on an error.
    virtual std::size_t readStderr(char* buf, std::size_t size) = 0;
    /// Blocks until it has ended.
    virtual void wait() = 0;
    /// Kills it unless it has ended already; safe to call any number of times from any thread.
    virtual void kill() = 0;
};

/// Starts `argv` (the program's path first, not looked up on PATH). The error says why it could
/// not be started.
std::expected<std::shared_ptr<ChildProcess>, std::string> startChild(const std::vector<std::string>& argv);

}  // namespace tolvane::platform
