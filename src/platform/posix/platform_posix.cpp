// The platform layer on Linux and other POSIX systems.
#include "platform/platform.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif
#include <csignal>
#include <condition_variable>
#include <future>
#include <mutex>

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

void lowerThreadPriority() {
    // On Linux a thread's nice value is its own: the thread id names it alone.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 10);
}

namespace {

std::string errnoText(const char* op, const std::filesystem::path& p, int err) {
    std::string msg = std::strerror(err);
    if (!msg.empty() && msg[0] >= 'A' && msg[0] <= 'Z') msg[0] = static_cast<char>(msg[0] - 'A' + 'a');
    return std::string(op) + " " + p.string() + ": " + msg;
}

FileError errnoError(const char* op, const std::filesystem::path& p, int err) {
    return FileError{errnoText(op, p, err), std::error_code(err, std::generic_category())};
}

}  // namespace

bool isDiskFull(const std::error_code& ec) {
    if (ec.category() != std::generic_category() && ec.category() != std::system_category()) return false;
    return ec.value() == ENOSPC || ec.value() == EDQUOT;
}

std::optional<FileError> writeFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                         std::filesystem::perms mode) {
    std::filesystem::path tmp = target;
    tmp += kAtomicTempSuffix;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode));
    if (fd < 0) return errnoError("open", tmp, errno);
    // Whatever goes wrong from here on, the temporary file goes with it: a full disk must not
    // keep a partial copy beside the real file.
    auto failed = [&](const char* op, int err) {
        ::unlink(tmp.c_str());
        return errnoError(op, tmp, err);
    };
    ::fchmod(fd, static_cast<mode_t>(mode));
    std::size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return failed("write", err);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) {
        int err = errno;
        ::close(fd);
        return failed("sync", err);
    }
    if (::close(fd) != 0) return failed("close", errno);
    if (::rename(tmp.c_str(), target.c_str()) != 0) {
        int err = errno;
        ::unlink(tmp.c_str());
        return FileError{"rename " + tmp.string() + " " + errnoText("", target, err).substr(1),
                         std::error_code(err, std::generic_category())};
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

std::string tunnelHelperName() { return "cloudflared"; }

std::string tunnelHelperAsset() { return "cloudflared-linux-amd64"; }

std::optional<std::filesystem::path> ownExecutable() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || p.empty()) return std::nullopt;
    return p;
}

namespace {

/// A child started by a thread of its own that lives exactly as long as the child: the kernel's
/// parent-death signal follows the thread that forked, not the process, so the forking thread
/// must not end while the child runs.
class PosixChild final : public ChildProcess {
public:
    explicit PosixChild(int errFd) : errFd_(errFd) {}
    ~PosixChild() override { ::close(errFd_); }

    std::size_t readStderr(char* buf, std::size_t size) override {
        for (;;) {
            ssize_t n = ::read(errFd_, buf, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return 0;
        }
    }

    void wait() override {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return reaped_; });
    }

    void kill() override {
        std::lock_guard lock(mu_);
        // Until it is reaped the id cannot belong to another process.
        if (pid_ > 0 && !exited_) ::kill(pid_, SIGKILL);
    }

    /// Runs on the child's own thread: forks, reports the outcome through `started`, and waits.
    void run(std::vector<std::string> argv, int errWrite, std::promise<std::string> started) {
        std::vector<char*> args;
        for (auto& a : argv) args.push_back(a.data());
        args.push_back(nullptr);
        int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        int status[2];
        if (devNull < 0 || ::pipe2(status, O_CLOEXEC) != 0) {
            std::string err = std::strerror(errno);
            if (devNull >= 0) ::close(devNull);
            ::close(errWrite);
            markEnded();
            started.set_value(err);
            return;
        }
        const pid_t parent = ::getpid();
        const pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on.
#ifdef __linux__
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) _exit(127);
#endif
            ::dup2(devNull, 0);
            ::dup2(devNull, 1);
            ::dup2(errWrite, 2);
            int keep = status[1];
            if (keep != 3) {
                ::dup2(keep, 3);
                ::fcntl(3, F_SETFD, FD_CLOEXEC);
                keep = 3;
            }
            // Nothing else of ours (listening sockets, the log file) goes to the child.
#ifdef SYS_close_range
            if (::syscall(SYS_close_range, 4U, ~0U, 0U) != 0)
#endif
                for (int fd = 4; fd < 65536; ++fd) ::close(fd);
            ::execv(args[0], args.data());
            int err = errno;
            ssize_t ignored = ::write(keep, &err, sizeof err);
            (void)ignored;
            _exit(127);
        }
        int forkErr = errno;
        ::close(errWrite);
        ::close(devNull);
        ::close(status[1]);
        if (pid < 0) {
            ::close(status[0]);
            markEnded();
            started.set_value(std::strerror(forkErr));
            return;
        }
        {
            std::lock_guard lock(mu_);
            pid_ = pid;
        }
        int execErr = 0;
        ssize_t n;
        while ((n = ::read(status[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
        }
        ::close(status[0]);
        started.set_value(n == static_cast<ssize_t>(sizeof execErr) ? std::string(std::strerror(execErr)) : "");

        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        {
            std::lock_guard lock(mu_);
            exited_ = true;
        }
        int ignored = 0;
        while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        markEnded();
    }

private:
    void markEnded() {
        {
            std::lock_guard lock(mu_);
            exited_ = reaped_ = true;
        }
        cv_.notify_all();
    }

    int errFd_;
    std::mutex mu_;
    std::condition_variable cv_;
    pid_t pid_ = 0;
    bool exited_ = false;
    bool reaped_ = false;
};

}  // namespace

std::expected<std::shared_ptr<ChildProcess>, std::string> startChild(const std::vector<std::string>& argv) {
    if (argv.empty()) return std::unexpected(std::string("no program"));
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) return std::unexpected(std::string(std::strerror(errno)));
    auto child = std::make_shared<PosixChild>(errPipe[0]);
    std::promise<std::string> started;
    auto outcome = started.get_future();
    std::thread([child, argv, errWrite = errPipe[1], started = std::move(started)]() mutable {
        child->run(std::move(argv), errWrite, std::move(started));
    }).detach();
    std::string err = outcome.get();
    if (!err.empty()) {
        child->wait();
        return std::unexpected(err);
    }
    return child;
}

}  // namespace tolvane::platform
