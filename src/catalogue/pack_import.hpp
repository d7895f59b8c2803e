// Overlay pack import: a .zip archive holding one overlay package is checked, given an id,
// extracted into a staging folder under the user's overlays folder and swapped into place.
#pragma once

#include "catalogue/pack_names.hpp"
#include "server/app.hpp"
#include "http/router.hpp"

#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane {

/// Largest pack upload in bytes (100 MB).
inline constexpr std::size_t kMaxPackBytes = 100 * 1024 * 1024;
/// Most bytes of the pack's meta.json that are read (2 MiB).
inline constexpr std::size_t kMaxPackMetaBytes = 2 * 1024 * 1024;
/// Most files extracted from one pack.
inline constexpr std::size_t kMaxPackFiles = 1000;
/// Most bytes extracted from one pack, counted as written (200 MB).
inline constexpr std::uint64_t kMaxPackContentBytes = 200ull * 1024 * 1024;

inline constexpr std::string_view kPackUploadBroken = "The upload didn't finish. Try again";
inline constexpr std::string_view kPackTooBig = "That pack is too big (over 100 MB)";
inline constexpr std::string_view kPackNotZip = "That file isn't a .zip overlay pack";
inline constexpr std::string_view kPackNoMeta = "That pack has no meta.json, so it isn't an overlay pack";
inline constexpr std::string_view kPackMetaUnreadable = "Couldn't read the pack's meta.json";
inline constexpr std::string_view kPackMetaInvalid = "The pack's meta.json isn't valid";
inline constexpr std::string_view kPackMetaNoName = "The pack's meta.json needs a name";
inline constexpr std::string_view kPackNoId = "Couldn't work out a name for this overlay";
inline constexpr std::string_view kPackNoIndex = "That pack has no index.html next to its meta.json";
inline constexpr std::string_view kPackTooManyFiles = "That pack has too many files";
inline constexpr std::string_view kPackDamaged = "Part of that pack is damaged";
inline constexpr std::string_view kPackContentTooBig = "That pack is too big (over 200 MB)";
inline constexpr std::string_view kPackCouldNotSave = "Couldn't save the overlay pack";

/// Why an import failed. A user error's message is shown word for word (400); any other is logged
/// as "import: <message>" and answered with kPackCouldNotSave (500), followed by the reason when
/// `code` holds the system's error (507 when the disk is full).
struct ImportError {
    bool user = false;
    std::string message;
    std::error_code code;
};

/// Installs the pack in the archive file `zipFile` under `overlaysDir` (see the module comment)
/// and returns its meta.json object with `id` set to the id used. The caller holds
/// App::importMu. On any failure the folder holds what it held before, except that this id's
/// staging folder is gone.
std::expected<boost::json::object, ImportError> importPack(const std::filesystem::path& zipFile,
                                                            std::string_view fileName,
                                                            const std::filesystem::path& overlaysDir);

/// Finishes swaps that a crash interrupted: for each overlay set aside for replacement, puts it
/// back when its id has no folder, else removes it. Also removes the staging folders of imports
/// and the uploads a crash left behind.
/// Called at start, before serving.
void recoverInterruptedImports(const std::filesystem::path& overlaysDir);

/// Adds `POST /api/overlays/import`.
void addPackImportRoute(http::RouteTable& table, App& app);

}  // namespace tolvane
