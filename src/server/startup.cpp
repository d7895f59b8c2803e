// Start-up: command line, single-instance hand-over, data folder, log, listeners, and quit.
#include "server/startup.hpp"

#include "common/file_util.hpp"
#include "common/http_client.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "connections/conn_manager.hpp"
#include "platform/platform.hpp"
#include "publiclink/public_server.hpp"
#include "publiclink/tunnel_manager.hpp"
#include "remote/remote_control.hpp"
#include "server/app.hpp"
#include "server/cli_options.hpp"
#include "server/data_folder.hpp"
#include "http/http_server.hpp"
#include "server/routes.hpp"
#include "server/single_instance.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

namespace tolvane {

namespace {

// Counts the ports tried after the requested one, so up to 21 in all.
constexpr int kFallbackPorts = 20;
constexpr int kPublicPortOffset = 100;
constexpr int kLanPortOffset = 200;
constexpr std::chrono::milliseconds kBrowserDelay{400};
constexpr std::chrono::milliseconds kQuitGrace{300};

std::string dashboardURL(int port) { return strPrintf("http://localhost:%d/", port); }

// Keeps the count between 2 and 4. hardware_concurrency may return 0 when the number is unknown,
// which also gives 2.
unsigned ioThreads() {
    unsigned n = std::thread::hardware_concurrency();
    return n < 2 ? 2 : (n > 4 ? 4 : n);
}

/// Ends the process after a quit request: stops what runs in the background, gives the 204 time
/// to reach the caller, and exits.
[[noreturn]] void shutdown(App& app) {
    platform::hideRunningSign();
    if (app.tn) app.tn->stop();
    app.conns->stopAll();
    // Only this thread sleeps; the other threads running the io context can still send the reply.
    std::this_thread::sleep_for(kQuitGrace);
    // _Exit runs no destructors or exit handlers and need not flush open streams, so they are
    // flushed here. Skipping destructors also means that threads still using the application
    // object never see it torn down.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace

int runProgram(const std::vector<std::string>& args) {
    std::string program = "tolvane-studio";
    // Drops the program name; an empty list is passed on as it is, since begin() + 1 would lie
    // past its end.
    auto parsed = parseOptions({args.begin() + (args.empty() ? 0 : 1), args.end()}, program);
    if (auto* exit = std::get_if<ExitRequest>(&parsed)) {
        std::cerr << exit->message;
        return exit->status;
    }
    const Options opts = std::get<Options>(parsed);
    platform::tuneAllocator();
    initHttpClient();

    // Another copy on the port: the same version keeps serving, any other version hands over.
    std::optional<std::string> closedVersion;
    // This comes before the data folder is chosen and the log opened, so an older copy has been
    // asked to quit before its data may be moved. The closed version is kept until there is a log
    // to write it to.
    if (auto running = runningCopy(opts.port)) {
        // Versions are only compared for equality, so a newer running copy is closed too.
        if (*running == kVersion) {
            if (!opts.noBrowser) platform::openBrowser(dashboardURL(opts.port));
            return 0;
        }
        closeOldCopy(opts.port);
        closedVersion = running;
    }

    DataFolder df = chooseDataFolder(opts.data, platform::roamingConfigDir());
    makeDirs(df.path);
    openLogFile(df.path / "app.log");
    if (closedVersion) logLine("closed older running version " + *closedVersion);
    if (df.movedFrom) logLine("moved data from " + pathToUtf8(*df.movedFrom));

    std::unique_ptr<App> app = newApp(df.path);
    App& appRef = *app;
    // Lives as long as the process, like the application object.
    appRef.tn = new TunnelManager(df.path, TunnelSettings::fromEnvironment());
    auto table = routes(appRef, [&appRef] { shutdown(appRef); });

    boost::asio::io_context ioc(static_cast<int>(ioThreads()));
    auto loopback4 = boost::asio::ip::make_address_v4("127.0.0.1");
    int port = opts.port;
    std::optional<boost::asio::ip::tcp::acceptor> listener;
    // A requested port of 8000 tries 8000 to 8020, while 65530 stops at 65535, which keeps the
    // cast to unsigned short from wrapping.
    for (int p = opts.port; p <= opts.port + kFallbackPorts && p <= 65535; ++p) {
        auto acc = http::listenTcp(ioc, loopback4, static_cast<unsigned short>(p));
        if (acc) {
            listener.emplace(std::move(*acc));
            port = p;
            break;
        }
        logLine(strPrintf("port %d busy: %s", p, acc.error().c_str()));
    }
    if (!listener) {
        logLine("no free port found");
        return 1;
    }
    // Uses the port IPv4 got, so "localhost" reaches this program whichever address it resolves
    // to. IPv6 is optional: a failure here is passed over.
    if (auto v6 = http::listenTcp(ioc, boost::asio::ip::make_address_v6("::1"), static_cast<unsigned short>(port)))
        http::serve(std::move(*v6), http::routeDispatch(*table));

    // Offsets count from the port actually bound, not the requested one: 8003 gives 8103 here and
    // 8203 for the LAN listener. A failure is logged and local serving goes on; the tunnel manager
    // learns the port only on success.
    auto publicPort = startPublicServer(ioc, *table, static_cast<unsigned>(port + kPublicPortOffset));
    if (!publicPort) logLine("public server: " + publicPort.error());
    else appRef.tn->setPublicPort(*publicPort);
    appRef.remote->setListenerHome(ioc, *table, static_cast<unsigned>(port + kLanPortOffset));
    appRef.remote->syncLanListener();

    logLine("serving " + dashboardURL(port) + " (data in " + pathToUtf8(df.path) + ")");
    platform::showRunningSign({.dashboardURL = dashboardURL(port), .dataFolder = df.path,
                               .quit = [&appRef] { shutdown(appRef); }});

    if (!opts.noBrowser) {
        // The thread is detached and may outlive this block, so it holds its own copy of the URL.
        std::thread([url = dashboardURL(port)] {
            std::this_thread::sleep_for(kBrowserDelay);
            platform::openBrowser(url);
        }).detach();
    }
    // Runs on its own thread so that starting connections does not hold up serving.
    std::thread([&appRef] { appRef.conns->startEnabled(); }).detach();

    // Must come before ioc.run(), which returns at once when the context has no work.
    http::serve(std::move(*listener), http::routeDispatch(*table));
    std::vector<std::thread> threads;
    // Counts from 1 because the main thread is the remaining one: with 4 threads, three are
    // started here.
    for (unsigned i = 1; i < ioThreads(); ++i) threads.emplace_back([&ioc] { ioc.run(); });
    ioc.run();
    for (auto& t : threads) t.join();
    // A quit request ends the process in shutdown, so this point is reached only when the io
    // context stops by itself, hence the failure status.
    logLine("serving stopped");
    return 1;
}

}  // namespace tolvane
