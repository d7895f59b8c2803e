// The platform layer on Windows: wide-character APIs throughout, UTF-8 at the interface.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include "platform/platform.hpp"
#include "platform/win/wide.hpp"

#include <windows.h>
// initguid.h makes knownfolders.h define the FOLDERID_ constants here, so no uuid library is needed.
#include <initguid.h>
#include <knownfolders.h>
#include <objbase.h>
#include <shellapi.h>
#include <shlobj.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <climits>
#include <ctime>

namespace tolvane::platform {

namespace win {

// Bridges the program's UTF-8 strings and the UTF-16 of the Windows calls, and on top of that
// starts processes, finds folders, opens URLs and writes files. Arguments pass through widen and
// then buildCommandLine, which quotes them; spawnWide launches a program and lets go of it, while
// startChild returns an object to read, await or kill the child. Files are replaced by renaming a
// finished temporary file over the target. The one piece of state kept between calls is the job
// object that ties the children of startChild to this process's life.
std::wstring widen(std::string_view utf8) {
    // The conversion calls take the length as an int and treat a length of 0 as an error.
    if (utf8.empty() || utf8.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int len = static_cast<int>(utf8.size());
    const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), len, out.data(), n);
    return out;
}

// Works in two passes like widen: the first call measures, the second fills. Because the length is
// passed explicitly, no terminator is counted or written. Empty input, input longer than INT_MAX
// and a failed conversion all give an empty string, so a caller can't tell them apart.
std::string narrow(std::wstring_view utf16) {
    if (utf16.empty() || utf16.size() > static_cast<std::size_t>(INT_MAX)) return {};
    const int len = static_cast<int>(utf16.size());
    const int n = WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, utf16.data(), len, out.data(), n, nullptr, nullptr);
    return out;
}

std::wstring quoteArgument(std::wstring_view arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring_view::npos) return std::wstring(arg);
    std::wstring out = L"\"";
    std::size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            // Only counted for now: how many are written depends on the character that ends the
            // run.
            ++backslashes;
            continue;
        }
        // Backslashes are literal unless a quote follows: then each is doubled and the quote escaped.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out.push_back(c);
    }
    // Before the closing quote every backslash is doubled, so none of them escapes it.
    out.append(backslashes * 2, L'\\');
    out.push_back(L'"');
    return out;
}

std::wstring buildCommandLine(const std::vector<std::wstring>& argv) {
    // A quote inside the program name can't be escaped in that position, so such a name is
    // refused. Both spawnWide and startChild take the empty result as a failure.
    if (argv.empty() || argv[0].empty() || argv[0].find(L'"') != std::wstring::npos) return {};
    // The program name is read up to the next quote or blank, with no backslash escapes.
    std::wstring line = L"\"" + argv[0] + L"\"";
    for (std::size_t i = 1; i < argv.size(); ++i) {
        line.push_back(L' ');
        line += quoteArgument(argv[i]);
    }
    return line;
}

}  // namespace win

namespace {

using win::narrow;
using win::widen;

// Reads a variable into a buffer that grows on demand. When the value fits, n leaves out the
// terminator; when it doesn't, n includes it, so n < size tells the cases apart. A value of 300
// characters returns 301 at first, the buffer grows from 256 to 301, and the second call returns
// 300. Further attempts cover a value that changes between calls.
std::optional<std::wstring> envVar(const wchar_t* name) {
    std::wstring value(256, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) return std::nullopt;  // unset (or set to the empty string)
        if (n < value.size()) {
            value.resize(n);
            return value;
        }
        value.resize(n);  // too small: n is the size needed, terminator included
    }
    return std::nullopt;
}

std::optional<std::filesystem::path> envPath(const wchar_t* name) {
    auto v = envVar(name);
    if (!v || v->empty()) return std::nullopt;
    return std::filesystem::path(*v);
}

std::optional<std::filesystem::path> knownFolder(REFKNOWNFOLDERID id) {
    PWSTR raw = nullptr;
    std::optional<std::filesystem::path> out;
    if (SUCCEEDED(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &raw)) && raw && *raw) {
        out = std::filesystem::path(std::wstring(raw));
    }
    // The path has been copied by now. The buffer is to be freed even after a failed call, and
    // CoTaskMemFree accepts null.
    CoTaskMemFree(raw);
    return out;
}

std::wstring systemDirectory() {
    wchar_t buf[MAX_PATH];
    const UINT n = GetSystemDirectoryW(buf, MAX_PATH);
    // 0 means failure, and a value from MAX_PATH up is the size needed rather than a length, so
    // buf holds no usable path in either case.
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32";
    return std::wstring(buf, n);
}

bool isFile(const std::wstring& path) {
    const DWORD attrs = GetFileAttributesW(path.c_str());
    return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

/// The file to start for `program`: a name with a folder in it as given (".exe" added when that
/// is what exists), a bare name looked up in the folders of PATH only, never the current folder.
std::wstring resolveProgram(const std::wstring& program) {
    // The colon makes a drive-relative name such as C:tool count as a path, so it skips the search
    // as well.
    if (program.find_first_of(L"\\/:") != std::wstring::npos) {
        if (isFile(program)) return program;
        if (isFile(program + L".exe")) return program + L".exe";
        return {};
    }
    auto searchPath = envVar(L"PATH");
    // Given a null path, SearchPathW would use its own search order, which includes the current
    // folder; the system folder stands in for a missing PATH instead.
    if (!searchPath || searchPath->empty()) searchPath = systemDirectory();
    std::wstring found(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The .exe is appended only to a name that has no extension.
        const DWORD n = SearchPathW(searchPath->c_str(), program.c_str(), L".exe",
                                    static_cast<DWORD>(found.size()), found.data(), nullptr);
        if (n == 0) return {};
        if (n < found.size()) {
            found.resize(n);
            return found;
        }
        found.resize(n);
    }
    return {};
}

/// Whether Windows would run `path` through cmd.exe, which parses a command line by other rules
/// than the ones buildCommandLine quotes for (a "&" in a URL would start a second command).
bool runsThroughCmd(const std::wstring& path) {
    const std::size_t dot = path.find_last_of(L'.');
    // A slash after the last dot means the dot belongs to a folder: C:\tools.bat\run has no
    // extension.
    if (dot == std::wstring::npos || path.find_first_of(L"\\/", dot) != std::wstring::npos) return false;
    const std::wstring ext = path.substr(dot);
    // The TRUE ignores case, so .BAT matches too, and an ordinal comparison doesn't depend on the
    // user's language.
    return CompareStringOrdinal(ext.c_str(), -1, L".bat", -1, TRUE) == CSTR_EQUAL ||
           CompareStringOrdinal(ext.c_str(), -1, L".cmd", -1, TRUE) == CSTR_EQUAL;
}

// Starts a program and forgets it: true says that the process was created, not that it did its
// work. The resolved path is passed as the application name, so Windows does no search of its own,
// while the command line still carries argv[0] as given.
bool spawnWide(const std::vector<std::wstring>& argv) {
    if (argv.empty()) return false;
    const std::wstring program = resolveProgram(argv[0]);
    // Not const, because CreateProcessW may write into this buffer.
    std::wstring commandLine = win::buildCommandLine(argv);
    if (program.empty() || commandLine.empty() || runsThroughCmd(program)) return false;

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    // No handles are inherited: the child must not hold our listening socket or log file.
    const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                   CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT, nullptr, nullptr,
                                   &startup, &process);
    if (!ok) return false;
    // Closing these handles doesn't end the child; it only gives up our references to it.
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return true;
}

}  // namespace

// Parses the UTF-16 command line again, because the narrow argv is in the ANSI code page and may
// have lost characters. It serves only as the fallback when that parsing fails.
std::vector<std::string> commandLineArgs(int argc, char** argv) {
    int count = 0;
    LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!wide) return argv ? std::vector<std::string>(argv, argv + argc) : std::vector<std::string>{};
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(narrow(wide[i]));
    // One block holds both the array and its strings, so a single LocalFree releases everything.
    LocalFree(wide);
    return args;
}

std::optional<std::filesystem::path> roamingConfigDir() {
    if (auto dir = knownFolder(FOLDERID_RoamingAppData)) return dir;
    return envPath(L"APPDATA");
}

std::optional<std::filesystem::path> homeDir() {
    if (auto dir = knownFolder(FOLDERID_Profile)) return dir;
    return envPath(L"USERPROFILE");
}

// Documents can be redirected out of the profile, so the folder under homeDir is used only when
// the shell names none.
std::optional<std::filesystem::path> documentsDir() {
    if (auto dir = knownFolder(FOLDERID_Documents)) return dir;
    if (auto home = homeDir()) return *home / L"Documents";
    return std::nullopt;
}

void openBrowser(const std::string& url) {
    std::wstring opener = systemDirectory() + L"\\rundll32.exe";
    // A custom opener replaces rundll32 but still gets the url.dll argument ahead of the URL. A
    // .bat or .cmd opener is refused by spawnWide.
    if (auto custom = envVar(widen(kOpenerOverrideEnv).c_str()); custom && !custom->empty()) opener = *custom;
    spawnWide({opener, L"url.dll,FileProtocolHandler", widen(url)});
}

// Returns nothing on success and an error text on failure. With an empty select the folder itself
// is opened; otherwise Explorer is started with a parameter such as /select,"C:\data\a.txt", which
// shows the folder with that file marked.
std::optional<std::string> openFolder(const std::filesystem::path& folder, const std::string& select) {
    std::filesystem::path dir = folder;
    dir.make_preferred();
    std::wstring file = dir.wstring();
    std::wstring params;
    if (!select.empty()) {
        file = L"explorer.exe";
        params = L"/select,\"" + (dir / widen(select)).wstring() + L"\"";
    }
    if (auto custom = envVar(widen(kFolderOpenerOverrideEnv).c_str()); custom && !custom->empty()) {
        // The override receives what the shell would have got: the folder alone, or explorer.exe
        // followed by the /select text as one argument.
        std::vector<std::wstring> argv{*custom, file};
        if (!params.empty()) argv.push_back(params);
        // spawnWide reports no reason, so a failed override reads "error 2" whatever went wrong.
        if (!spawnWide(argv)) return "error " + std::to_string(static_cast<int>(ERROR_FILE_NOT_FOUND));
        return std::nullopt;
    }
    // The shell may hand the call to extensions that need COM on this thread.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    // Windows limits which process may take the foreground; without this the new window could open
    // behind the current one.
    AllowSetForegroundWindow(ASFW_ANY);
    const HINSTANCE h = ShellExecuteW(nullptr, L"open", file.c_str(), params.empty() ? nullptr : params.c_str(),
                                      nullptr, SW_SHOWNORMAL);
    // Only a successful initialisation may be undone. That includes S_FALSE, where COM was already
    // set up on this thread, but not a refusal because the thread uses another mode.
    if (SUCCEEDED(com)) CoUninitialize();
    const auto result = reinterpret_cast<INT_PTR>(h);
    // The returned HINSTANCE is really a number: above 32 means success, anything else is an error
    // code.
    if (result > 32) return std::nullopt;
    return "error " + std::to_string(static_cast<long long>(result));
}

bool spawnDetached(const std::vector<std::string>& argv) {
    std::vector<std::wstring> wide;
    wide.reserve(argv.size());
    for (const auto& a : argv) wide.push_back(widen(a));
    return spawnWide(wide);
}

std::tm localTime(std::time_t t) {
    std::tm tm{};
    // Here the result comes first and the time second, the reverse of the C11 function of the same
    // name.
    localtime_s(&tm, &t);
    return tm;
}

// On Windows SO_REUSEADDR lets a second socket bind a port that another one is still using, unlike
// on POSIX systems.
bool listenerMayReuseAddress() { return false; }

// The C runtime allocates from the process heap, which Windows already runs as a low-fragmentation
// heap that keeps freed blocks for reuse: nothing to tune.
void tuneAllocator() {}

void lowerThreadPriority() { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL); }

// Windows governs access through access control lists, which POSIX mode bits don't describe, so
// nothing is applied.
void setFileMode(const std::filesystem::path&, std::filesystem::perms) {}

std::optional<FileStamp> fileStamp(const std::filesystem::path& p) {
    // std::filesystem on mingw keeps whole seconds only; the file system keeps 100 ns ticks.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!GetFileAttributesExW(p.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return std::nullopt;
    ULARGE_INTEGER size, time;
    size.LowPart = data.nFileSizeLow;
    size.HighPart = data.nFileSizeHigh;
    time.LowPart = data.ftLastWriteTime.dwLowDateTime;
    time.HighPart = data.ftLastWriteTime.dwHighDateTime;
    constexpr std::uint64_t kEpochDiff100ns = 116444736000000000ULL;  // 1601-01-01 to 1970-01-01
    // Moves the origin to 1970 and turns ticks into nanoseconds: 116444736010000000 leaves
    // 10000000 ticks, which gives 1000000000 ns, one second. An earlier time wraps in the unsigned
    // subtraction, and the cast makes it negative.
    return FileStamp{size.QuadPart, static_cast<std::int64_t>(time.QuadPart - kEpochDiff100ns) * 100};
}

namespace {

// Takes the code as a parameter because callers do cleanup first, and those calls may overwrite
// GetLastError.
std::string lastErrorText(const char* op, const std::filesystem::path& p, DWORD err) {
    wchar_t* buf = nullptr;
    // With ALLOCATE_BUFFER the function stores the address of a new block in buf, hence the cast.
    // IGNORE_INSERTS leaves placeholders such as %1 alone, as there are no arguments for them.
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   err, 0, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    std::string msg = buf ? win::narrow(buf) : "error " + std::to_string(err);
    if (buf) LocalFree(buf);
    while (!msg.empty() && (msg.back() == '\n' || msg.back() == '\r' || msg.back() == '.')) msg.pop_back();
    return std::string(op) + " " + win::narrow(p.wstring()) + ": " + msg;
}

FileError winError(const char* op, const std::filesystem::path& p, DWORD err) {
    // The system category marks the number as a Win32 code, which is what isDiskFull checks before
    // it compares values.
    return FileError{lastErrorText(op, p, err), std::error_code(static_cast<int>(err), std::system_category())};
}

}  // namespace

bool isDiskFull(const std::error_code& ec) {
    if (ec.category() == std::system_category())
        return ec.value() == ERROR_DISK_FULL || ec.value() == ERROR_HANDLE_DISK_FULL;
    // The C runtime and std::filesystem report the same condition as ENOSPC.
    return ec.category() == std::generic_category() && ec.value() == ENOSPC;
}

// Puts the bytes in a temporary file beside the target, flushes it and renames it over the target,
// so the target is not touched before the new content is complete. Being in the same folder, the
// rename needs no copy across volumes.
std::optional<FileError> writeFileAtomic(const std::filesystem::path& target, std::string_view bytes,
                                         std::filesystem::perms) {
    std::filesystem::path tmp = target;
    tmp += kAtomicTempSuffix;
    // Share mode 0 keeps others out during the write, so a second writer of the same target fails
    // here at open. CREATE_ALWAYS empties a leftover temporary file.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return winError("open", tmp, GetLastError());
    // Whatever goes wrong from here on, the temporary file goes with it: a full disk must not
    // keep a partial copy beside the real file.
    auto failed = [&](const char* op, DWORD err) {
        DeleteFileW(tmp.c_str());
        return winError(op, tmp, err);
    };
    std::size_t done = 0;
    while (done < bytes.size()) {
        // WriteFile takes a 32-bit length, so the data goes in pieces of at most 1 MiB; 2.5 MiB
        // takes three full writes.
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size() - done, 1 << 20));
        DWORD written = 0;
        if (!WriteFile(h, bytes.data() + done, chunk, &written, nullptr)) {
            // The code is read before CloseHandle can overwrite it, and the file is closed before
            // failed deletes it, because it was opened without sharing.
            DWORD err = GetLastError();
            CloseHandle(h);
            return failed("write", err);
        }
        done += written;
    }
    // Must come before the rename; otherwise a power cut could leave the target's name on a file
    // whose data never reached the disk.
    if (!FlushFileBuffers(h)) {
        DWORD err = GetLastError();
        CloseHandle(h);
        return failed("sync", err);
    }
    CloseHandle(h);
    // Antivirus and indexers hold freshly written files for a moment: retry the replace briefly.
    DWORD err = 0;
    // 20 tries with 50 ms after each block the caller for about a second at most. An error other
    // than those two ends the loop at once.
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (MoveFileExW(tmp.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
            return std::nullopt;
        err = GetLastError();
        if (err != ERROR_ACCESS_DENIED && err != ERROR_SHARING_VIOLATION) break;
        Sleep(50);
    }
    DeleteFileW(tmp.c_str());
    return winError("rename", target, err);
}

std::string tunnelHelperName() { return "cloudflared.exe"; }

std::string tunnelHelperAsset() { return "cloudflared-windows-amd64.exe"; }

std::optional<std::filesystem::path> ownExecutable() {
    std::wstring buf(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 6; ++attempt) {
        const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;
        if (n < buf.size()) {
            buf.resize(n);
            return std::filesystem::path(buf);
        }
        // On a short buffer the call cuts the path and returns the buffer size, without saying how
        // much it needs. So the size doubles, from 260 up to 8320 at the sixth attempt.
        buf.resize(buf.size() * 2);
    }
    return std::nullopt;
}

namespace {

/// The one job object of the process: every child put in it is killed when the process ends and
/// the system closes our handle to it. Null when it could not be made.
HANDLE killOnCloseJob() {
    // Built on first use, once even when threads race, and a failure is kept as null too. The
    // handle is never closed here, since closing the last one kills the children.
    static HANDLE job = [] {
        HANDLE h = CreateJobObjectW(nullptr, nullptr);
        if (!h) return HANDLE(nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        if (!SetInformationJobObject(h, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
            CloseHandle(h);
            return HANDLE(nullptr);
        }
        return h;
    }();
    return job;
}

std::string errorText(DWORD err) {
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                       FORMAT_MESSAGE_IGNORE_INSERTS,
                                   nullptr, err, 0, reinterpret_cast<LPWSTR>(&buf), 0, nullptr);
    std::string text = n && buf ? narrow(std::wstring_view(buf, n)) : "error " + std::to_string(err);
    if (buf) LocalFree(buf);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

// Owns the process handle and the read end of the child's stderr pipe, and closes both when
// destroyed. Destroying it doesn't stop the process; kill or the job does that.
class WinChild final : public ChildProcess {
public:
    WinChild(HANDLE process, HANDLE errRead) : process_(process), errRead_(errRead) {}
    ~WinChild() override {
        CloseHandle(errRead_);
        CloseHandle(process_);
    }

    // Blocks until the child writes something. It returns 0 once every write end is closed, and
    // also when the read fails, so a reader loops until 0.
    std::size_t readStderr(char* buf, std::size_t size) override {
        DWORD got = 0;
        const DWORD want = static_cast<DWORD>(std::min<std::size_t>(size, 1 << 20));
        if (!ReadFile(errRead_, buf, want, &got, nullptr)) return 0;
        return got;
    }

    // A child that has filled the pipe stalls until someone reads, so stderr should be drained
    // before or during this wait.
    void wait() override { WaitForSingleObject(process_, INFINITE); }

    // The handle keeps the process object alive, so this never reaches another process.
    void kill() override { TerminateProcess(process_, 1); }

private:
    HANDLE process_;
    HANDLE errRead_;
};

}  // namespace

// Starts a child with stdin and stdout on NUL and stderr on a pipe. Unlike spawnWide it doesn't
// search PATH: argv[0] goes to CreateProcessW as the application name, which needs the file's path
// with its extension.
std::expected<std::shared_ptr<ChildProcess>, std::string> startChild(const std::vector<std::string>& argv) {
    std::vector<std::wstring> wide;
    for (auto& a : argv) wide.push_back(widen(a));
    std::wstring commandLine = win::buildCommandLine(wide);
    if (commandLine.empty()) return std::unexpected(std::string("invalid program name"));

    SECURITY_ATTRIBUTES inherit{};
    inherit.nLength = sizeof inherit;
    inherit.bInheritHandle = TRUE;
    HANDLE errRead = nullptr;
    HANDLE errWrite = nullptr;
    if (!CreatePipe(&errRead, &errWrite, &inherit, 0)) return std::unexpected(errorText(GetLastError()));
    // CreatePipe made both ends inheritable, but the read end stays ours. A child holding it too
    // would keep its own pipe alive after we closed our end.
    SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);
    HANDLE nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                             OPEN_EXISTING, 0, nullptr);
    if (nul == INVALID_HANDLE_VALUE) {
        const DWORD err = GetLastError();
        CloseHandle(errRead);
        CloseHandle(errWrite);
        return std::unexpected(errorText(err));
    }

    // Only these two handles go to the child, not our sockets or the log file.
    HANDLE handles[2] = {nul, errWrite};
    SIZE_T attrSize = 0;
    // This call is expected to fail; it only reports the size of the list.
    InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
    std::vector<unsigned char> attrBuf(attrSize);
    auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.data());
    // The list keeps a pointer to handles rather than a copy, so the array must live until the
    // list is deleted.
    bool haveList = attrSize > 0 && InitializeProcThreadAttributeList(attrs, 1, 0, &attrSize) &&
                    UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                              nullptr, nullptr);

    STARTUPINFOEXW startup{};
    // The extended size belongs with EXTENDED_STARTUPINFO_PRESENT, so both depend on haveList;
    // without the list the plain structure is used.
    startup.StartupInfo.cb = haveList ? sizeof startup : sizeof startup.StartupInfo;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.StartupInfo.wShowWindow = SW_HIDE;
    startup.StartupInfo.hStdInput = nul;
    startup.StartupInfo.hStdOutput = nul;
    startup.StartupInfo.hStdError = errWrite;
    if (haveList) startup.lpAttributeList = attrs;
    // Starts suspended so that the child joins the job before it runs any code and could start
    // processes outside it.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | CREATE_SUSPENDED;
    if (haveList) flags |= EXTENDED_STARTUPINFO_PRESENT;

    const std::wstring program = wide[0];
    PROCESS_INFORMATION process{};
    const BOOL ok = CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, flags, nullptr,
                                   nullptr, &startup.StartupInfo, &process);
    // Saved before the cleanup below can overwrite it.
    const DWORD err = GetLastError();
    if (haveList) DeleteProcThreadAttributeList(attrs);
    // The child has its own copy by now. If ours stayed open, readStderr would wait forever
    // instead of reporting the end.
    CloseHandle(errWrite);
    CloseHandle(nul);
    if (!ok) {
        CloseHandle(errRead);
        return std::unexpected(errorText(err));
    }
    // Without a job the child still runs, but it isn't killed along with this process.
    if (HANDLE job = killOnCloseJob()) AssignProcessToJobObject(job, process.hProcess);
    ResumeThread(process.hThread);
    CloseHandle(process.hThread);
    // Both handles now belong to the WinChild.
    return std::make_shared<WinChild>(process.hProcess, errRead);
}

}  // namespace tolvane::platform
