// The overlay registry: which overlays exist, what their meta.json says, and which file to send
// for a path under an overlay's address. Built-ins come from the embedded tree, user overlays from
// the data folder's overlays folder; a user copy wins, file by file.
#pragma once

#include "common/embedded_tree.hpp"
#include "platform/platform.hpp"
#include "http/http_types.hpp"

#include <boost/json/object.hpp>
#include <boost/json/array.hpp>

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

namespace tolvane {

/// A parsed meta.json. Shared and never changed once made.
struct OverlayMeta {
    boost::json::object object;
    /// True when it came from the user's overlays folder.
    bool fromUser = false;
};
using MetaPtr = std::shared_ptr<const OverlayMeta>;

inline constexpr std::string_view kDoesNotExist = "does not exist";

class OverlayRegistry {
public:
    /// `builtins` is the embedded tree's overlays folder; `userDir` the data folder's overlays folder.
    OverlayRegistry(EmbeddedTree builtins, std::filesystem::path userDir);

    /// The meta.json in use for an overlay: the user's copy when it reads as a JSON object, else
    /// the built-in. Fails with "does not exist" for a bad id or when neither reads. A user file is
    /// parsed again only when its size or modification time changes; a built-in once per run.
    std::expected<MetaPtr, std::string> readMeta(std::string_view id) const;

    /// Every built-in id, plus every user folder with a valid id name that holds a meta.json.
    std::set<std::string> overlayIDs() const;

    /// Every overlay whose meta reads, as its whole meta.json with `id`, `builtin`, `userInstalled`
    /// (and `name` when not text) set, sorted by `order` (1000 when missing) then lower-cased name.
    boost::json::array listOverlays() const;

    /// The file at `rest` (empty: index.html) of an overlay whose id passed the id rule: the user
    /// copy with its modification time, else the built-in, else 404. ".html" files are no-store.
    http::Response serveOverlayFile(const http::Request& req, std::string_view id, std::string_view rest) const;

    /// Removes a user-installed overlay's folder: 204, 404 for a bad id, 400 "Built-in overlays
    /// can't be removed" when there is no user folder, 500 "Couldn't remove that overlay".
    http::Response removeOverlay(std::string_view id) const;

private:
    MetaPtr readUserMeta(const std::string& id) const;
    MetaPtr readBuiltinMeta(const std::string& id) const;

    struct CachedFile {
        platform::FileStamp stamp;
        MetaPtr meta;  // null: the file did not parse as an object
    };

    EmbeddedTree builtins_;
    std::filesystem::path userDir_;
    mutable std::mutex mu_;  // guards the two caches; never held across file reads
    mutable std::map<std::string, CachedFile, std::less<>> userCache_;
    mutable std::map<std::string, MetaPtr, std::less<>> builtinCache_;
};

}  // namespace tolvane
