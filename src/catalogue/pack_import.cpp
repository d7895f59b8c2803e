// Overlay pack import over libzip: description search, id choice, extraction into a staging
// folder within the file and byte budgets, and the swap into place.
#include "catalogue/pack_import.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/overlay_id.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "platform/platform.hpp"
#include "http/body_file.hpp"
#include "http/reply.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>

namespace tolvane {

namespace fs = std::filesystem;
namespace net = boost::asio;

namespace {

/// Read size while extracting: large enough that writes go straight to the file.
constexpr std::size_t kCopyBuffer = 1024 * 1024;
constexpr std::string_view kStagingSuffix = ".importing";
constexpr std::string_view kAsideSuffix = ".old";

std::unexpected<ImportError> userError(std::string_view text) { return std::unexpected(ImportError{true, std::string(text), {}}); }

std::unexpected<ImportError> plainError(std::string text, std::error_code code = {}) {
    return std::unexpected(ImportError{false, std::move(text), code});
}

/// A failed file operation as a plain error, with the system's error kept for the user's reply.
std::unexpected<ImportError> fileError(const char* op, const fs::path& p, const std::error_code& ec) {
    return plainError(strPrintf("%s %s: %s", op, pathToUtf8(p).c_str(), toLowerAscii(ec.message()).c_str()), ec);
}

std::string failText(const char* op, const fs::path& p, const std::error_code& ec) {
    return strPrintf("%s %s: %s", op, pathToUtf8(p).c_str(), toLowerAscii(ec.message()).c_str());
}

/// A hidden folder beside the overlays: "." + id + suffix, which never satisfies the id rule.
fs::path hiddenDir(const fs::path& dir, std::string_view id, std::string_view suffix) {
    std::string name(1, '.');
    name.append(id).append(suffix);
    return dir / pathFromUtf8(name);
}

fs::path stagingDir(const fs::path& dir, std::string_view id) { return hiddenDir(dir, id, kStagingSuffix); }

fs::path asideDir(const fs::path& dir, std::string_view id) { return hiddenDir(dir, id, kAsideSuffix); }

bool pathExists(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

/// Puts an overlay that an interrupted swap set aside back in place, or drops the stale copy when
/// the new one made it.
void recoverAside(const fs::path& dir, std::string_view id) {
    fs::path aside = asideDir(dir, id);
    if (!pathExists(aside)) return;
    fs::path target = dir / pathFromUtf8(id);
    std::error_code ec;
    if (pathExists(target)) fs::remove_all(aside, ec);
    else fs::rename(aside, target, ec);
    if (ec) logLine("import: recover " + failText("rename", aside, ec));
}

/// An open archive.
struct Archive {
    zip_t* za = nullptr;
    Archive() = default;
    Archive(const Archive&) = delete;
    Archive& operator=(const Archive&) = delete;
    ~Archive() {
        if (za) zip_discard(za);
    }
};

struct EntryFile {
    zip_file_t* zf = nullptr;
    explicit EntryFile(zip_file_t* f) : zf(f) {}
    EntryFile(const EntryFile&) = delete;
    EntryFile& operator=(const EntryFile&) = delete;
    ~EntryFile() {
        if (zf) zip_fclose(zf);
    }
};

/// Opens the archive in `file`: true when it opened, false when it is no zip archive, a plain
/// error when the file could not be read.
std::expected<bool, ImportError> openArchive(Archive& a, const fs::path& file) {
    std::error_code ec;
    std::uintmax_t size = fs::file_size(file, ec);
    if (ec) return plainError(failText("stat", file, ec));
    // libzip takes an empty file for an empty archive; an empty upload is no archive at all.
    if (size == 0) return false;
    int err = 0;
    a.za = zip_open(pathToUtf8(file).c_str(), ZIP_RDONLY, &err);
    if (a.za) return true;
    if (err == ZIP_ER_OPEN || err == ZIP_ER_READ || err == ZIP_ER_SEEK || err == ZIP_ER_MEMORY) {
        zip_error_t ze;
        zip_error_init_with_code(&ze, err);
        std::string text = strPrintf("open %s: %s", pathToUtf8(file).c_str(), zip_error_strerror(&ze));
        zip_error_fini(&ze);
        return plainError(std::move(text));
    }
    return false;
}

/// Reads an entry's first bytes, at most `limit` + 1 so that a longer entry shows as cut.
std::optional<std::string> readEntryHead(zip_t* za, std::size_t index, std::size_t limit) {
    EntryFile f(zip_fopen_index(za, index, 0));
    if (!f.zf) return std::nullopt;
    std::string out;
    std::size_t want = limit + 1;
    while (out.size() < want) {
        std::size_t at = out.size();
        out.resize(std::min(want, at + 64 * 1024));
        zip_int64_t n = zip_fread(f.zf, out.data() + at, out.size() - at);
        if (n < 0) return std::nullopt;
        out.resize(at + static_cast<std::size_t>(n));
        if (n == 0) break;
    }
    return out;
}

/// Copies every entry of the package into `staging`. The caller removes `staging` on failure.
std::expected<void, ImportError> extractInto(zip_t* za, const std::vector<std::string>& names, std::string_view prefix,
                                             const fs::path& staging) {
    std::vector<char> buf(kCopyBuffer);
    std::set<std::string, std::less<>> madeDirs;
    std::size_t files = 0;
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::optional<std::string> rel = entryTarget(names[i], prefix);
        if (!rel) continue;
        std::optional<fs::path> dest = safeJoin(staging, *rel);
        if (!dest) continue;
        if (++files > kMaxPackFiles) return userError(kPackTooManyFiles);

        std::size_t slash = rel->rfind('/');
        if (slash != std::string::npos && !madeDirs.contains(std::string_view(*rel).substr(0, slash))) {
            std::error_code ec;
            if (!makeDirs(dest->parent_path(), ec)) return fileError("mkdir", dest->parent_path(), ec);
            madeDirs.insert(rel->substr(0, slash));
        }

        EntryFile entry(zip_fopen_index(za, i, 0));
        if (!entry.zf) return userError(kPackDamaged);
        errno = 0;
        std::ofstream out(*dest, std::ios::binary | std::ios::trunc);
        if (!out) return fileError("create", *dest, lastFileError());
        while (true) {
            zip_int64_t n = zip_fread(entry.zf, buf.data(), buf.size());
            if (n < 0) return userError(kPackDamaged);
            if (n == 0) break;
            // Counted on what is written, never on the sizes the archive declares; the write
            // that would pass the budget is not made.
            total += static_cast<std::uint64_t>(n);
            if (total > kMaxPackContentBytes) return userError(kPackContentTooBig);
            if (!out.write(buf.data(), n)) return fileError("write", *dest, lastFileError());
        }
        out.close();
        if (out.fail()) return fileError("write", *dest, lastFileError());
    }
    return {};
}

/// Moves `staging` into place as `target`. An existing overlay is first set aside and removed only
/// once the new one is in, so a failure (or a crash, see recoverInterruptedImports) never leaves
/// the id without one of the two.
std::expected<void, ImportError> swapIntoPlace(const fs::path& dir, std::string_view id, const fs::path& staging) {
    fs::path target = dir / pathFromUtf8(id);
    fs::path aside = asideDir(dir, id);
    std::error_code ec;
    bool replacing = pathExists(target);
    if (replacing) {
        fs::remove_all(aside, ec);
        fs::rename(target, aside, ec);
        if (ec) return fileError("rename", target, ec);
    }
    fs::rename(staging, target, ec);
    if (ec) {
        auto failed = fileError("rename", staging, ec);
        if (replacing) {
            std::error_code back;
            fs::rename(aside, target, back);
        }
        return failed;
    }
    if (replacing) {
        fs::remove_all(aside, ec);
        if (ec) logLine("import: " + failText("remove", aside, ec));
    }
    return {};
}

/// The reply to an import once its body was received (or not); runs on the work pool. The
/// received archive is removed on every way out.
http::Response finishImport(App& app, const std::expected<std::uint64_t, UploadError>& got, BodyFile& file,
                            std::string_view fileName) {
    if (!got) {
        file.discard();
        switch (got.error()) {
            case UploadError::tooLarge: return http::errorReply(413, kPackTooBig);
            case UploadError::broken: return http::errorReply(400, kPackUploadBroken);
            case UploadError::notSaved: break;
        }
        logLine("import: " + file.error());
        return http::notSavedReply(kPackCouldNotSave, file.errorCode());
    }
    std::expected<boost::json::object, ImportError> result;
    {
        std::lock_guard lock(app.importMu);
        result = importPack(file.path(), fileName, app.userOverlays);
    }
    file.discard();
    if (result) return http::writeJSON(*result);
    if (result.error().user) return http::errorReply(400, result.error().message);
    logLine("import: " + result.error().message);
    if (result.error().code) return http::notSavedReply(kPackCouldNotSave, result.error().code);
    return http::errorReply(500, kPackCouldNotSave);
}

net::awaitable<void> importRoute(App& app, http::Exchange& ex) {
    // The archive goes to a hidden file in the overlays folder as it arrives, never held whole.
    BodyFile file(app.userOverlays / pathFromUtf8(uploadFileName(nowStamp())));
    auto got = co_await receiveBody(ex, kMaxPackBytes, file);
    std::string fileName(ex.req.header("X-Filename"));
    http::Response reply =
        co_await offload([&app, &got, &file, &fileName] { return finishImport(app, got, file, fileName); });
    co_await ex.send(std::move(reply));
}

}  // namespace

std::expected<boost::json::object, ImportError> importPack(const fs::path& zipFile, std::string_view fileName,
                                                            const fs::path& overlaysDir) {
    Archive archive;
    auto opened = openArchive(archive, zipFile);
    if (!opened) return std::unexpected(std::move(opened.error()));
    if (!*opened) return userError(kPackNotZip);
    zip_t* za = archive.za;
    zip_int64_t count = zip_get_num_entries(za, 0);
    std::vector<std::string> names;
    names.reserve(count > 0 ? static_cast<std::size_t>(count) : 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
        std::string name = raw ? raw : "";
        for (char& c : name)
            if (c == '\\') c = '/';
        names.push_back(std::move(name));
    }

    std::optional<std::size_t> desc = findDescription(names);
    if (!desc) return userError(kPackNoMeta);
    const std::string& descName = names[*desc];
    std::string prefix = descName.substr(0, descName.size() - std::string_view("meta.json").size());

    std::optional<std::string> metaText = readEntryHead(za, *desc, kMaxPackMetaBytes);
    if (!metaText) return userError(kPackMetaUnreadable);
    if (metaText->size() > kMaxPackMetaBytes) return userError(kPackMetaInvalid);
    auto parsed = json::parse(*metaText);
    if (!parsed || !parsed->is_object()) return userError(kPackMetaInvalid);
    boost::json::object meta = std::move(parsed->as_object());
    if (auto it = meta.find("name"); it == meta.end() || !it->value().is_string()) return userError(kPackMetaNoName);

    std::string id = chooseId(meta, prefix, fileName);
    if (id.empty()) return userError(kPackNoId);
    std::string indexName = prefix + "index.html";
    if (std::find(names.begin(), names.end(), indexName) == names.end()) return userError(kPackNoIndex);

    recoverAside(overlaysDir, id);
    fs::path staging = stagingDir(overlaysDir, id);
    std::error_code ec;
    fs::remove_all(staging, ec);
    if (ec) return fileError("remove", staging, ec);
    if (!fs::create_directory(staging, ec) || ec) {
        if (!ec) ec = std::make_error_code(std::errc::file_exists);
        return fileError("mkdir", staging, ec);
    }
    platform::setFileMode(staging, fs::perms(0755));

    auto done = extractInto(za, names, prefix, staging);
    if (done) done = swapIntoPlace(overlaysDir, id, staging);
    if (!done) {
        std::error_code ignored;
        fs::remove_all(staging, ignored);
        return std::unexpected(std::move(done.error()));
    }
    meta["id"] = id;
    return meta;
}

void recoverInterruptedImports(const fs::path& overlaysDir) {
    // "." + id + suffix, the id valid: a name only an import makes.
    auto idOf = [](std::string_view name, std::string_view suffix) -> std::optional<std::string> {
        if (name.size() < 1 + suffix.size() || name.front() != '.' || !name.ends_with(suffix)) return std::nullopt;
        std::string id(name.substr(1, name.size() - 1 - suffix.size()));
        if (!isOverlayId(id)) return std::nullopt;
        return id;
    };
    std::vector<std::string> ids;
    std::vector<fs::path> staging;
    std::error_code ec;
    for (fs::directory_iterator it(overlaysDir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = pathToUtf8(it->path().filename());
        if (auto id = idOf(name, kAsideSuffix)) ids.push_back(std::move(*id));
        else if (idOf(name, kStagingSuffix)) staging.push_back(it->path());
    }
    for (const std::string& id : ids) recoverAside(overlaysDir, id);
    // An import cut short before its swap: the overlay in place (if any) is still whole.
    for (const fs::path& p : staging) {
        fs::remove_all(p, ec);
        if (ec) logLine("import: " + failText("remove", p, ec));
    }
    removeStaleUploads(overlaysDir);
}

void addPackImportRoute(http::RouteTable& table, App& app) {
    table.add("POST /api/overlays/import", [&app](http::Exchange& ex) { return importRoute(app, ex); });
}

}  // namespace tolvane
