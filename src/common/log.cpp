// The program's one text log.
#include "common/log.hpp"

#include "platform/platform.hpp"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <mutex>

namespace tolvane {

namespace {

std::mutex logMu;
std::ofstream logFile;  // guarded by logMu

}  // namespace

bool openLogFile(const std::filesystem::path& path) {
    std::lock_guard lock(logMu);
    if (logFile.is_open()) logFile.close();
    logFile.open(path, std::ios::out | std::ios::trunc | std::ios::binary);
    if (!logFile.is_open()) return false;
    platform::setFileMode(path, std::filesystem::perms(0644));
    return true;
}

void logLine(std::string_view message) {
    std::tm tm = platform::localTime(std::time(nullptr));
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                  tm.tm_hour, tm.tm_min, tm.tm_sec);
    std::string line = stamp;
    line += message;
    line += '\n';
    std::lock_guard lock(logMu);
    if (logFile.is_open()) {
        logFile << line;
        logFile.flush();
        // A full disk loses this line, not every later one: lines go in again once there is room.
        if (!logFile) logFile.clear();
    } else {
        std::cerr << line;
        std::cerr.flush();
    }
}

}  // namespace tolvane
