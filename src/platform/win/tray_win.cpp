// The sign that the program runs, on Windows: a notification-area icon with its menu, on a thread of its own.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif

#include "platform/platform.hpp"
#include "platform/win/wide.hpp"

#include <windows.h>
#include <shellapi.h>
#include <windowsx.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>

namespace tolvane::platform {

namespace {

/// The hidden window's class; the installer finds a running copy by it and sends it WM_CLOSE.
constexpr wchar_t kWindowClass[] = L"TolvaneStudioTray";
constexpr wchar_t kProductName[] = L"Tolvane Studio";
/// The program icon's resource id (packaging/windows/tolvane-studio.rc).
constexpr WORD kIconResource = 1;
constexpr UINT kIconId = 1;
constexpr UINT kNotifyMessage = WM_APP + 1;
/// Explorer may not be up yet (a start right after sign-in) or too busy to answer: try again a while.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT kRetryIntervalMs = 2000;
constexpr int kAddTries = 30;

enum Command : UINT { kOpenDashboard = 1, kOpenDataFolder, kCopyLink, kQuit };

/// The tray thread's state; the window procedure reaches it through the window's user data.
struct Tray {
    RunningSign sign;
    std::wstring tip;
    UINT taskbarCreated = 0;
    bool version4 = false;
    int triesLeft = kAddTries;
    HICON icon = nullptr;
};

/// The hidden window, for hideRunningSign on other threads.
std::atomic<HWND> gWindow{nullptr};
/// Set once the program is quitting: no icon may come back after that.
std::atomic<bool> gQuitting{false};

NOTIFYICONDATAW iconData(HWND hwnd) {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kIconId;
    return nid;
}

/// Adds the icon; false when there is no notification area (yet).
bool addIcon(HWND hwnd, Tray& tray) {
    if (gQuitting) return true;
    NOTIFYICONDATAW nid = iconData(hwnd);
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP | NIF_SHOWTIP;
    nid.uCallbackMessage = kNotifyMessage;
    nid.hIcon = tray.icon;
    std::wmemcpy(nid.szTip, tray.tip.c_str(), std::min(tray.tip.size(), std::size(nid.szTip) - 1));
    // An earlier add that timed out may have reached Explorer after all.
    if (!Shell_NotifyIconW(NIM_ADD, &nid) && !Shell_NotifyIconW(NIM_MODIFY, &nid)) return false;
    nid.uVersion = NOTIFYICON_VERSION_4;
    tray.version4 = Shell_NotifyIconW(NIM_SETVERSION, &nid) != FALSE;
    return true;
}

void copyText(HWND hwnd, const std::wstring& text) {
    if (!OpenClipboard(hwnd)) return;
    EmptyClipboard();
    const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
    if (HGLOBAL mem = GlobalAlloc(GMEM_MOVEABLE, bytes)) {
        if (void* p = GlobalLock(mem)) {
            std::memcpy(p, text.c_str(), bytes);
            GlobalUnlock(mem);
            // The clipboard owns the memory once it takes it.
            if (!SetClipboardData(CF_UNICODETEXT, mem)) GlobalFree(mem);
        } else {
            GlobalFree(mem);
        }
    }
    CloseClipboard();
}

void runCommand(HWND hwnd, Tray& tray, UINT command) {
    switch (command) {
    case kOpenDashboard:
        openBrowser(tray.sign.dashboardURL);
        break;
    case kOpenDataFolder:
        (void)openFolder(tray.sign.dataFolder, "");
        break;
    case kCopyLink:
        copyText(hwnd, win::widen(tray.sign.dashboardURL));
        break;
    case kQuit:
        if (gQuitting.exchange(true)) break;
        hideRunningSign();
        // The shutdown waits for the background work to stop; the window keeps answering meanwhile.
        if (tray.sign.quit) std::thread(tray.sign.quit).detach();
        break;
    }
}

void showMenu(HWND hwnd, POINT at) {
    HMENU menu = CreatePopupMenu();
    if (!menu) return;
    AppendMenuW(menu, MF_STRING, kOpenDashboard, L"Open dashboard");
    AppendMenuW(menu, MF_STRING, kOpenDataFolder, L"Open data folder");
    AppendMenuW(menu, MF_STRING, kCopyLink, L"Copy dashboard link");
    AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
    AppendMenuW(menu, MF_STRING, kQuit, L"Quit");
    SetMenuDefaultItem(menu, kOpenDashboard, FALSE);
    // Without the foreground the menu would not close when the user clicks elsewhere; the WM_NULL
    // after it is the documented companion of that rule.
    SetForegroundWindow(hwnd);
    const UINT align = GetSystemMetrics(SM_MENUDROPALIGNMENT) ? TPM_RIGHTALIGN : TPM_LEFTALIGN;
    TrackPopupMenuEx(menu, align | TPM_RIGHTBUTTON, at.x, at.y, hwnd, nullptr);
    PostMessageW(hwnd, WM_NULL, 0, 0);
    DestroyMenu(menu);
}

void onNotify(HWND hwnd, Tray& tray, WPARAM wp, LPARAM lp) {
    // Version 4 puts the event in the low word and the anchor point in wParam; older shells send
    // plain mouse messages.
    const UINT event = tray.version4 ? LOWORD(lp) : static_cast<UINT>(lp);
    switch (event) {
    case NIN_SELECT:
    case NIN_KEYSELECT:
        runCommand(hwnd, tray, kOpenDashboard);
        break;
    case WM_LBUTTONUP:
        if (!tray.version4) runCommand(hwnd, tray, kOpenDashboard);
        break;
    case WM_CONTEXTMENU:
    case WM_RBUTTONUP: {
        if (tray.version4 && event == WM_RBUTTONUP) break;
        POINT at{};
        if (tray.version4) at = {GET_X_LPARAM(wp), GET_Y_LPARAM(wp)};
        else GetCursorPos(&at);
        showMenu(hwnd, at);
        break;
    }
    default:
        break;
    }
}

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_NCCREATE) {
        auto* create = reinterpret_cast<CREATESTRUCTW*>(lp);
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* tray = reinterpret_cast<Tray*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    if (!tray) return DefWindowProcW(hwnd, msg, wp, lp);
    // Explorer restarted (or started late): the notification area is new and empty.
    if (tray->taskbarCreated != 0 && msg == tray->taskbarCreated) {
        addIcon(hwnd, *tray);
        return 0;
    }
    switch (msg) {
    case kNotifyMessage:
        onNotify(hwnd, *tray, wp, lp);
        return 0;
    case WM_COMMAND:
        runCommand(hwnd, *tray, LOWORD(wp));
        return 0;
    case WM_TIMER:
        if (wp == kRetryTimer && (addIcon(hwnd, *tray) || --tray->triesLeft <= 0)) KillTimer(hwnd, kRetryTimer);
        return 0;
    case WM_CLOSE:
        // Someone asks the program to quit (the installer, taskkill): the same way out as Quit.
        runCommand(hwnd, *tray, kQuit);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wp, lp);
    }
}

void runTray(RunningSign sign) {
    Tray tray;
    tray.sign = std::move(sign);
    tray.tip = std::wstring(kProductName) + L"\n" + win::widen(tray.sign.dashboardURL);
    HINSTANCE instance = GetModuleHandleW(nullptr);

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = windowProc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (!RegisterClassExW(&wc)) return;
    tray.taskbarCreated = RegisterWindowMessageW(L"TaskbarCreated");
    // A hidden top-level window rather than a message-only one: only top-level windows hear the
    // TaskbarCreated broadcast that tells of an Explorer restart.
    HWND hwnd = CreateWindowExW(WS_EX_TOOLWINDOW, kWindowClass, kProductName, WS_POPUP, 0, 0, 0, 0, nullptr,
                                nullptr, instance, &tray);
    if (!hwnd) return;  // no desktop: the program runs on without its icon
    // Run as administrator, the window would not hear the broadcast from Explorer's lower level.
    if (tray.taskbarCreated != 0) ChangeWindowMessageFilterEx(hwnd, tray.taskbarCreated, MSGFLT_ALLOW, nullptr);
    gWindow = hwnd;

    tray.icon = static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                              GetSystemMetrics(SM_CXSMICON), GetSystemMetrics(SM_CYSMICON), 0));
    if (!addIcon(hwnd, tray)) SetTimer(hwnd, kRetryTimer, kRetryIntervalMs, nullptr);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

void showRunningSign(RunningSign sign) {
    std::thread(runTray, std::move(sign)).detach();
}

void hideRunningSign() {
    gQuitting = true;
    HWND hwnd = gWindow.load();
    if (!hwnd) return;
    NOTIFYICONDATAW nid = iconData(hwnd);
    Shell_NotifyIconW(NIM_DELETE, &nid);
}

}  // namespace tolvane::platform
