// The overlay registry: overlays from the embedded tree and the user's overlays folder.
#include "catalogue/overlay_registry.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"
#include "common/overlay_id.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "http/reply.hpp"
#include "http/router.hpp"
#include "http/static_files.hpp"

#include <algorithm>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

constexpr double kDefaultOrder = 1000;

// Null stands for both bad JSON and valid JSON that isn't an object, such as an array; the read
// methods cache that null like any other result.
MetaPtr parseMeta(std::string_view text, bool fromUser) {
    auto v = json::parse(text);
    if (!v || !v->is_object()) return nullptr;
    auto m = std::make_shared<OverlayMeta>();
    m->object = std::move(v->as_object());
    m->fromUser = fromUser;
    return m;
}

// An order written as text, such as "2", counts as missing and gives 1000; integers and fractions
// both come back as double.
double orderOf(const boost::json::object& o) {
    auto it = o.find("order");
    if (it == o.end() || !it->value().is_number()) return kDefaultOrder;
    return it->value().to_number<double>();
}

std::string lowerName(const boost::json::object& o) {
    auto it = o.find("name");
    if (it == o.end() || !it->value().is_string()) return {};
    return toLowerAscii(it->value().as_string());
}

}  // namespace

OverlayRegistry::OverlayRegistry(EmbeddedTree builtins, fs::path userDir)
    : builtins_(std::move(builtins)), userDir_(std::move(userDir)) {}

// Takes the file's stamp, looks in the cache under the lock, then reads and parses with the lock
// released. Two threads may therefore parse the same file at once; the later store simply replaces
// the earlier.
MetaPtr OverlayRegistry::readUserMeta(const std::string& id) const {
    fs::path file = userDir_ / id / "meta.json";
    auto stamp = platform::fileStamp(file);
    if (!stamp) return nullptr;
    {
        std::lock_guard lock(mu_);
        auto it = userCache_.find(id);
        // The cached meta may be null, so a file that failed to parse isn't parsed again until its
        // stamp changes.
        if (it != userCache_.end() && it->second.stamp == *stamp) return it->second.meta;
    }
    auto text = readFileBytes(file);
    if (!text) return nullptr;
    MetaPtr meta = parseMeta(*text, true);
    std::lock_guard lock(mu_);
    // Keyed by the stamp seen before reading: a file rewritten meanwhile shows a new stamp next time.
    userCache_[id] = CachedFile{*stamp, meta};
    return meta;
}

// Needs no stamp, since embedded files can't change while the program runs. A null is stored too,
// so an id without a built-in is looked up in the tree once and then answered from the cache.
MetaPtr OverlayRegistry::readBuiltinMeta(const std::string& id) const {
    {
        std::lock_guard lock(mu_);
        if (auto it = builtinCache_.find(id); it != builtinCache_.end()) return it->second;
    }
    const EmbeddedFile* f = builtins_.open(id + "/meta.json");
    MetaPtr meta = f ? parseMeta(f->bytes(), false) : nullptr;
    std::lock_guard lock(mu_);
    builtinCache_[id] = meta;
    return meta;
}

std::expected<MetaPtr, std::string> OverlayRegistry::readMeta(std::string_view id) const {
    // Checked first because the id becomes a folder name and a cache key below.
    if (!isOverlayId(id)) return std::unexpected(std::string(kDoesNotExist));
    std::string key(id);
    if (MetaPtr user = readUserMeta(key)) return user;
    if (MetaPtr builtin = readBuiltinMeta(key)) return builtin;
    return std::unexpected(std::string(kDoesNotExist));
}

std::set<std::string> OverlayRegistry::overlayIDs() const {
    std::set<std::string> ids;
    for (auto& name : builtins_.list(""))
        if (isOverlayId(name) && builtins_.isDir(name)) ids.insert(name);
    std::error_code ec;
    for (fs::directory_iterator it(userDir_, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = pathToUtf8(it->path().filename());
        // Kept apart from ec, which the loop condition tests: a failed check on one entry skips
        // that entry and doesn't end the scan.
        std::error_code sec;
        if (isOverlayId(name) && it->is_directory(sec) && fs::exists(it->path() / "meta.json", sec)) ids.insert(name);
    }
    return ids;
}

boost::json::array OverlayRegistry::listOverlays() const {
    struct Entry {
        double order;
        std::string name;
        boost::json::object obj;
    };
    std::vector<Entry> entries;
    for (const std::string& id : overlayIDs()) {
        auto meta = readMeta(id);
        if (!meta) continue;
        // A copy, because the cached object is shared with other callers and must not get the
        // fields added here.
        boost::json::object obj = (*meta)->object;
        obj["id"] = id;
        // Independent of userInstalled: both are true when a user's meta.json overrides a built-in
        // one.
        obj["builtin"] = builtins_.open(id + "/meta.json") != nullptr;
        obj["userInstalled"] = (*meta)->fromUser;
        // Must come before lowerName below, so an overlay without a text name sorts by its id.
        if (auto it = obj.find("name"); it == obj.end() || !it->value().is_string()) obj["name"] = id;
        // Braces evaluate left to right, so order and name are read from obj before it is moved
        // away.
        entries.push_back({orderOf(obj), lowerName(obj), std::move(obj)});
    }
    // Entries arrive in id order from the set, and the stable sort keeps that order where both
    // order and name are equal.
    std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        if (a.order != b.order) return a.order < b.order;
        return a.name < b.name;
    });
    boost::json::array out;
    out.reserve(entries.size());
    for (auto& e : entries) out.emplace_back(std::move(e.obj));
    return out;
}

http::Response OverlayRegistry::serveOverlayFile(const http::Request& req, std::string_view id,
                                                 std::string_view rest) const {
    std::string asked = "/";
    asked += rest.empty() ? std::string_view("index.html") : rest;
    std::string cleaned = http::cleanPath(asked);
    std::string_view rel = std::string_view(cleaned).substr(1);
    // Refuses two dots anywhere, so even a file named "a..b.js" gets a 404.
    if (rel.empty() || rel.find("..") != std::string_view::npos) return http::errorReply(404, http::kNotFound);

    http::Response reply;
    if (rel.ends_with(".html")) reply.set("Cache-Control", "no-store");

    if (auto file = safeJoin(userDir_ / pathFromUtf8(id), rel)) {
        std::error_code ec;
        auto st = fs::status(*file, ec);
        // A folder, a missing file or a failed read falls through to the built-in copy.
        if (!ec && fs::is_regular_file(st)) {
            auto mtime = fs::last_write_time(*file, ec);
            auto bytes = ec ? std::nullopt : readFileBytes(*file);
            if (bytes) {
                auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                                std::chrono::file_clock::to_sys(mtime).time_since_epoch())
                                .count();
                http::serveContent(req, reply,
                                   {.name = rel, .bytes = *bytes, .bytesAreStatic = false, .modTime = secs, .etag = {}});
                return reply;
            }
        }
    }
    if (const EmbeddedFile* f = builtins_.open(std::string(id) + "/" + std::string(rel))) {
        http::serveContent(req, reply,
                           {.name = rel, .bytes = f->bytes(), .bytesAreStatic = true, .modTime = std::nullopt,
                            .etag = f->etag});
        return reply;
    }
    return http::errorReply(404, http::kNotFound);
}

http::Response OverlayRegistry::removeOverlay(std::string_view id) const {
    if (!isOverlayId(id)) return http::errorReply(404, http::kNotFound);
    fs::path dir = userDir_ / pathFromUtf8(id);
    std::error_code ec;
    // symlink_status looks at the entry itself, so a link whose target is gone still counts as
    // present and can be removed.
    if (!fs::exists(fs::symlink_status(dir, ec))) return http::errorReply(400, "Built-in overlays can't be removed");
    fs::remove_all(dir, ec);
    if (ec) return http::errorReply(500, "Couldn't remove that overlay");
    {
        std::lock_guard lock(mu_);
        // The built-in cache stays as it is: a built-in with the same id shows again at the next
        // readMeta.
        userCache_.erase(std::string(id));
    }
    return http::noContent();
}

}  // namespace tolvane
