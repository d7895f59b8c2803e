// The application object: the shared server state that every handler reaches.
#pragma once

#include "common/embedded_tree.hpp"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tolvane {

/// A live event subscriber's queue; defined with the live overlay channel.
struct EventQueue;
/// The follower connection manager; created by newApp once it exists.
class ConnManager;
/// The quick-tunnel manager; created by start-up once it exists.
class TunnelManager;
class OverlayRegistry;
/// The remote controls (phone link, trigger URLs, webhook token); created by newApp.
struct RemoteControl;

/// Built once at start-up before any listener opens and never freed. The path fields, `web`,
/// `boot`, `conns` and `tn` never change afterwards and are read without the lock.
struct App {
    App();
    ~App();

    EmbeddedTree web;                     ///< the embedded web tree, rooted at its web folder
    std::filesystem::path dataDir;        ///< the data folder
    std::filesystem::path userOverlays;   ///< dataDir/overlays
    std::filesystem::path libraryDir;     ///< dataDir/library
    std::filesystem::path settingsPath;   ///< dataDir/settings.json
    TunnelManager* tn = nullptr;          ///< set by start-up after newApp
    ConnManager* conns = nullptr;         ///< created by newApp, deleted with the App
    /// The overlay registry over `web`'s overlays folder and `userOverlays`; keeps its own lock.
    std::unique_ptr<OverlayRegistry> registry;
    /// The phone link, trigger URLs and webhook token, with the shared score history.
    std::unique_ptr<RemoteControl> remote;

    /// Guards saved, subs, ver, tests and exported. Never held across file or network I/O, event
    /// sends or meta.json reads, and never together with the connection manager's mutex.
    std::mutex mu;
    std::map<std::string, std::string> saved;  ///< overlay id -> stored settings as raw JSON text
    std::map<std::string, std::set<std::shared_ptr<EventQueue>>> subs;  ///< live event subscribers
    std::map<std::string, std::string> ver;    ///< overlay id -> version stamp
    std::map<std::string, std::string> tests;  ///< overlay id -> last test press stamp
    std::string boot;                          ///< nanoseconds since the epoch at creation
    std::set<std::string> exported;            ///< export folders written during this run

    /// Serialises the read-change-store of overlays with server-held keys: dashboard saves of such
    /// an overlay and the goal counter's updates; also the remote controls' changes (pad actions,
    /// trigger URLs). Taken before `mu`, never while holding it.
    std::mutex serverKeysMu;

    /// Makes a save's store and its "settings" event one step, so that when saves race, every
    /// subscriber's last event carries the settings stored last. Taken after serverKeysMu and
    /// before `mu`.
    std::mutex saveOrderMu;

    /// Effective settings computed since the last change of each overlay, keyed by overlay id; an
    /// entry holds for one version stamp and one parsed meta.json. Guarded by effectiveMu.
    struct EffectiveSettings {
        std::string version;
        std::shared_ptr<const void> meta;
        std::string json;
    };
    std::mutex effectiveMu;
    std::map<std::string, EffectiveSettings, std::less<>> effective;

    /// Serialises writes of settings.json; held across the file write, never together with `mu`.
    std::mutex persistMu;
    std::uint64_t snapshotSeq = 0;  ///< guarded by mu: number of the newest encoded snapshot
    std::uint64_t writtenSeq = 0;   ///< guarded by persistMu: number of the snapshot on disk

    /// Lets one overlay pack import run at a time, from choosing its staging folder to swapping it
    /// into place. Taken on the work pool (never on an I/O thread) and never together with `mu`.
    std::mutex importMu;
};

/// Builds the application object for a data folder: computes its paths, sets the start stamp,
/// creates the overlays and library folders (failures ignored), finishes pack swaps and removes
/// uploads that a crash interrupted, and loads the stored settings.
std::unique_ptr<App> newApp(const std::filesystem::path& dataDir);

/// Nanoseconds since the Unix epoch as decimal text; never the same text twice in one process.
std::string nowStamp();

}  // namespace tolvane
