// The platform layer on Linux and other POSIX systems.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <thread>

extern char** environ;

namespace tolvane::platform {

namespace {

std::optional<std::filesystem::path> envPath(const char* name) {
    const char* v = std::getenv(name);
    if (!v || !*v) return std::nullopt;
    return std::filesystem::path(v);
}

/// The XDG user folder named `key` ("DOCUMENTS") from ~/.config/user-dirs.dirs, if set there.
std::optional<std::filesystem::path> xdgUserDir(const std::string& key, const std::filesystem::path& home) {
    auto config = roamingConfigDir();
    if (!config) return std::nullopt;
    std::ifstream in(*config / "user-dirs.dirs");
    std::string line;
    const std::string prefix = "XDG_" + key + "_DIR=";
    while (std::getline(in, line)) {
        if (line.rfind(prefix, 0) != 0) continue;
        std::string value = line.substr(prefix.size());
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
        if (value.rfind("$HOME", 0) == 0) return home / std::filesystem::path(value.substr(5)).relative_path();
        if (!value.empty() && value.front() == '/') return std::filesystem::path(value);
    }
    return std::nullopt;
}

}  // namespace

std::vector<std::string> commandLineArgs(int argc, char** argv) { return {argv, argv + argc}; }

std::optional<std::filesystem::path> roamingConfigDir() {
    if (auto xdg = envPath("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return xdg;
    if (auto home = homeDir()) return *home / ".config";
    return std::nullopt;
}

std::optional<std::filesystem::path> homeDir() {
    if (auto home = envPath("HOME")) return home;
    if (passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::filesystem::path(pw->pw_dir);
    return std::nullopt;
}

std::optional<std::filesystem::path> documentsDir() {
    auto home = homeDir();
    if (!home) return std::nullopt;
    if (auto docs = xdgUserDir("DOCUMENTS", *home); docs && *docs != *home) return docs;
    return *home / "Documents";
}

namespace {

/// Starts `argv` (program first, found on PATH) with its standard streams on /dev/null; the
/// child's id, or nothing when it could not be started. The caller reaps it.
std::optional<pid_t> spawnChild(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::nullopt;
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child gets no terminal input and no share of our output.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return std::nullopt;
    return pid;
}

/// Whether `name` is an executable file in a folder of PATH.
bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    if (!path) return false;
    std::string_view rest = path;
    while (true) {
        std::size_t colon = rest.find(':');
        std::string dir(rest.substr(0, colon));
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
        if (colon == std::string_view::npos) return false;
        rest.remove_prefix(colon + 1);
    }
}

/// A file: URI for an absolute path; everything but unreserved characters and "/" is escaped, so
/// the URI is also safe inside the D-Bus clients' argument syntax (no quotes, commas or blanks).
std::string fileUri(const std::string& path) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "file://";
    for (unsigned char c : path) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.' || c == '~' || c == '/';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

/// The freedesktop FileManager1 ShowItems call for one file through `client` (gdbus or
/// dbus-send); both wait at most 5 s for the answer and exit non-zero when the call fails.
std::vector<std::string> showItemsCall(const std::string& client, const std::string& uri) {
    if (client == "gdbus")
        return {"gdbus", "call", "--session", "--timeout", "5", "--dest", "org.freedesktop.FileManager1",
                "--object-path", "/org/freedesktop/FileManager1", "--method",
                "org.freedesktop.FileManager1.ShowItems", "['" + uri + "']", "''"};
    return {"dbus-send", "--session", "--print-reply", "--reply-timeout=5000", "--dest=org.freedesktop.FileManager1",
            "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1.ShowItems", "array:string:" + uri,
            "string:"};
}

/// Reaps `pid` in the background so it leaves no zombie; `then` runs afterwards with whether it
/// exited with status 0.
void reapDetached(pid_t pid, std::function<void(bool)> then = {}) {
    std::thread([pid, then = std::move(then)] {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        if (then) then(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }).detach();
}

}  // namespace

bool spawnDetached(const std::vector<std::string>& argv) {
    auto pid = spawnChild(argv);
    if (!pid) return false;
    reapDetached(*pid);
    return true;
}

std::optional<std::string> openFolder(const std::filesystem::path& folder, const std::string& select) {
    const char* override = std::getenv(kFolderOpenerOverrideEnv);
    auto command = [override](std::vector<std::string> argv) {
        if (override && *override) argv.insert(argv.begin(), override);
        return argv;
    };
    std::vector<std::string> openFolderCall = command({"xdg-open", folder.string()});

    if (!select.empty()) {
        std::string client = onPath("gdbus") ? "gdbus" : onPath("dbus-send") ? "dbus-send" : "";
        if (!client.empty()) {
            if (auto pid = spawnChild(command(showItemsCall(client, fileUri((folder / select).string()))))) {
                // No file manager on the bus answers the call: open the folder instead.
                reapDetached(*pid, [openFolderCall](bool ok) {
                    if (!ok) spawnDetached(openFolderCall);
                });
                return std::nullopt;
            }
        }
    }
    if (!spawnDetached(openFolderCall)) return "couldn't start " + openFolderCall.front();
    return std::nullopt;
}

void openBrowser(const std::string& url) {
    if (const char* opener = std::getenv(kOpenerOverrideEnv); opener && *opener) {
        spawnDetached({opener, url});
        return;
    }
    spawnDetached({"xdg-open", url});
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    localtime_r(&t, &tm);
    return tm;
}

bool listenerMayReuseAddress() { return true; }

void tuneAllocator() {
#ifdef M_TRIM_THRESHOLD
    // Request buffers come and go constantly; glibc's default trimming hands memory back to the
    // kernel and asks for it again on the next burst.
    mallopt(M_TRIM_THRESHOLD, 8 * 1024 * 1024);
    mallopt(M_MMAP_THRESHOLD, 4 * 1024 * 1024);
    mallopt(M_ARENA_MAX, 4);
#endif
}

namespace {

std::string errnoText(const char* op, const std::filesystem::path& p, int err) {
    std::string msg = std::strerror(err);
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return std::string(op) + " " + p.string() + ": " + msg;
}

}  // namespace

std::optional<std::string> writeFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                           std::filesystem::perms mode) {
    std::filesystem::path tmp = target;
    tmp += ".tmp";
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errnoText("open", tmp, errno);
    ::fchmod(fd, static_cast<mode_t>(mode));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errnoText("write", tmp, err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return errnoText("sync", tmp, err);
    }
    if (::close(fd) != 0) return errnoText("close", tmp, errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        return "rename " + tmp.string() + " " + errnoText("", target, err).substr(1);
    }
    // The rename itself must reach the disk too.
    std::filesystem::path dir = target.parent_path().empty() ? std::filesystem::path(".") : target.parent_path();
    if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
        ::fsync(dfd);
        ::close(dfd);
    }
    return std::nullopt;
}

std::optional<FileStamp> fileStamp(const std::filesystem::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return FileStamp{static_cast<std::uint64_t>(st.st_size),
                     static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec};
}

void setFileMode(const std::filesystem::path& p, std::filesystem::perms mode) {
    std::error_code ec;
    std::filesystem::permissions(p, mode, std::filesystem::perm_options::replace, ec);
}

}  // namespace tolvane::platform
