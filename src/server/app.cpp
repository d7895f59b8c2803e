// The application object.
#include "server/app.hpp"

#include "catalogue/overlay_registry.hpp"
#include "common/file_util.hpp"
#include "connections/conn_manager.hpp"
#include "remote/remote_control.hpp"
#include "server/crash_leftovers.hpp"
#include "server/settings_store.hpp"

#include <atomic>
#include <chrono>

namespace tolvane {

std::string nowStamp() {
    // Stamps are compared for equality by overlay pages, so two calls must never give the same
    // text even when the clock is coarse or steps back.
    static std::atomic<long long> last{0};
    long long now = std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    long long prev = last.load();
    long long next;
    do {
        next = now > prev ? now : prev + 1;
    } while (!last.compare_exchange_weak(prev, next));
    return std::to_string(next);
}

App::App() = default;
App::~App() { delete conns; }

std::unique_ptr<App> newApp(const std::filesystem::path& dataDir) {
    auto app = std::make_unique<App>();
    app->web = EmbeddedTree("");
    app->dataDir = dataDir;
    app->userOverlays = dataDir / "overlays";
    app->libraryDir = dataDir / "library";
    app->settingsPath = dataDir / "settings.json";
    app->boot = nowStamp();
    app->registry = std::make_unique<OverlayRegistry>(app->web.sub("overlays"), app->userOverlays);
    makeDirs(app->userOverlays);
    makeDirs(app->libraryDir);
    sweepCrashLeftovers(*app);
    loadSettings(*app);
    app->remote = std::make_unique<RemoteControl>(dataDir);
    app->conns = newConnManager(*app).release();
    return app;
}

}  // namespace tolvane
