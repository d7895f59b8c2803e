// Start-up sweep of what a crash leaves behind of the program's writes.
#include "server/crash_leftovers.hpp"

#include "catalogue/pack_import.hpp"
#include "common/file_util.hpp"
#include "common/log.hpp"
#include "connections/conn_config.hpp"
#include "export/export_receiver.hpp"
#include "http/body_file.hpp"
#include "news/news_feed.hpp"
#include "platform/platform.hpp"
#include "remote/remote_access.hpp"
#include "server/app.hpp"

#include <filesystem>
#include <string>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

/// Removes a regular file a crash may have left; nothing else is touched.
void removeLeftoverFile(const fs::path& p) {
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return;
    if (fs::remove(p, ec)) logLine("removed " + pathToUtf8(p) + " left by a crash");
}

/// The temporary file of an atomic write of `target`.
fs::path atomicTemp(fs::path target) {
    target += platform::kAtomicTempSuffix;
    return target;
}

}  // namespace

void sweepCrashLeftovers(const App& app) {
    removeLeftoverFile(atomicTemp(app.settingsPath));
    removeLeftoverFile(atomicTemp(app.dataDir / std::string(kConnectionsFile)));
    removeLeftoverFile(atomicTemp(app.dataDir / std::string(news::kCacheFileName)));
    removeLeftoverFile(atomicTemp(app.dataDir / std::string(kRemoteFile)));
    removeLeftoverFile(app.dataDir / (platform::tunnelHelperName() + ".part"));
    removeStaleUploads(app.libraryDir);
    recoverInterruptedImports(app.userOverlays);
    removeStaleExportStaging(exportRoots(app), exportStagingOwner(app));
}

}  // namespace tolvane
