// The image library: upload, list, serve and delete the user's images.
#include "library/image_library.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/mime_sniff.hpp"
#include "common/safe_path.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"
#include "platform/platform.hpp"
#include "http/body_file.hpp"
#include "http/reply.hpp"
#include "http/static_files.hpp"

#include <algorithm>
#include <chrono>

namespace tolvane::library {

namespace fs = std::filesystem;
namespace net = boost::asio;

namespace {

using http::Exchange;
using http::Request;
using http::Response;

// The extensions are lower-case and carry their dot, because imageType lowers a name's extension
// before comparing. Both views point at literals, so a type handed out from here outlives the name
// it was looked up by, which ImageFile::type relies on.
struct ImageType {
    std::string_view ext;
    std::string_view type;
};

constexpr ImageType kImageTypes[] = {
    {".png", "image/png"},   {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},   {".webp", "image/webp"}, {".svg", "image/svg+xml"},
};

Response notFound() { return http::errorReply(404, http::kNotFound); }

bool isAsciiLetterOrDigit(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

/// Bytes taken by the UTF-8 sequence at s[i]; an invalid or cut sequence counts as one byte.
std::size_t utf8Width(std::string_view s, std::size_t i) {
    // Plain char may be signed, where the byte 0xC3 would compare as a negative number, so each
    // byte is widened as unsigned before the range tests.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char lead = b(i);
    std::size_t width;
    unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
    if (lead < 0x80) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        width = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        width = 3;
        if (lead == 0xE0) lo = 0xA0;  // overlong
        if (lead == 0xED) hi = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        width = 4;
        if (lead == 0xF0) lo = 0x90;  // overlong
        if (lead == 0xF4) hi = 0x8F;  // beyond U+10FFFF
    } else {
        return 1;
    }
    // The length test comes first and keeps b(i + 1) inside the view. "é" is C3 A9 and gives 2; E2
    // 82 at the end of the text wants 3 bytes, has 2, and gives 1, so the caller then meets 82 as
    // a lead byte and counts 1 again.
    if (i + width > s.size() || b(i + 1) < lo || b(i + 1) > hi) return 1;
    for (std::size_t k = 2; k < width; ++k)
        if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 1;
    return width;
}

/// The last path element of a name: "\" read as "/", a drive prefix dropped, trailing slashes
/// ignored; "." when nothing is left.
std::string_view lastElement(std::string_view s) {
    // The drive prefix goes before the separator search, as "C:cat.png" has no slash that would
    // cut it off. "C:\pics\" becomes "\pics\", then "\pics", then "pics".
    if (s.size() >= 2 && s[1] == ':' && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z')))
        s.remove_prefix(2);
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    std::size_t sep = s.find_last_of("/\\");
    if (sep != std::string_view::npos) s.remove_prefix(sep + 1);
    return s.empty() ? std::string_view(".") : s;
}

std::int64_t nowMillis() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// ---- routes -----------------------------------------------------------------------------------

net::awaitable<void> serveRoute(App& app, Exchange& ex) {
    // Cuts the route's prefix and decodes the rest, undoing escapePathSegment:
    // "/library/my%20cat.png" yields "my cat.png". An encoded slash is a real one after this step,
    // so openImage must check the decoded name, not the path.
    std::string_view rest = ex.req.path.substr(std::string_view("/library/").size());
    std::optional<std::string> name = percentDecode(rest);
    if (!name) {
        co_await ex.send(notFound());
        co_return;
    }
    const fs::path& dir = app.libraryDir;
    // The file is read on the work pool so that disk waits don't hold up the connection's thread.
    // Capturing by reference works because this coroutine stays suspended, with its frame intact,
    // until the job is done.
    std::optional<ImageFile> file = co_await offload([&dir, &name] { return openImage(dir, *name); });
    if (!file) {
        co_await ex.send(notFound());
        co_return;
    }
    // The reply may point into file->bytes, which lives in this frame until the send is over.
    Response reply = imageReply(ex.req, *name, *file);
    co_await ex.send(std::move(reply));
}

net::awaitable<void> listRoute(App& app, Exchange& ex) {
    const fs::path& dir = app.libraryDir;
    std::vector<Asset> assets = co_await offload([&dir] { return listAssets(dir); });
    boost::json::array out;
    out.reserve(assets.size());
    for (const Asset& a : assets) out.emplace_back(a.toJson());
    co_await ex.send(http::writeJSON(out, false));
}

/// The reply to an upload once its body was received (or not); runs on the work pool. Every way
/// out but success removes the received file.
Response finishUpload(const fs::path& dir, const std::string& name,
                      const std::expected<std::uint64_t, UploadError>& got, BodyFile& file) {
    if (!got) {
        file.discard();
        switch (got.error()) {
            case UploadError::tooLarge: return http::errorReply(413, kImageTooBig);
            case UploadError::broken: return http::errorReply(400, kUploadBroken);
            // A failed write has its cause in the file object rather than in the enum, so this
            // case leaves the switch for the log line and reply below it.
            case UploadError::notSaved: break;
        }
        logLine("library: " + file.error());
        return http::notSavedReply(kCouldNotSave, file.errorCode());
    }
    if (*got == 0) {
        file.discard();
        return http::errorReply(400, kUploadBroken);
    }
    // Comparing with ".svg" in lower case is enough because safeAssetName has already lowered the
    // extension. SVG is XML text without a fixed leading signature, so it is exempt from the
    // sniff; every other name needs content that sniffs as some image type.
    if (fileExtension(name) != ".svg" && !mime::sniff(file.head()).starts_with("image/")) {
        file.discard();
        return http::errorReply(400, kNotAnImage);
    }
    auto asset = storeImage(dir, name, file.path(), *got);
    if (!asset) {
        file.discard();
        logLine("library: store " + name + ": " + asset.error().message());
        return http::notSavedReply(kCouldNotSave, asset.error());
    }
    // Reached once storeImage has moved the file to its library name; until then each failing
    // branch calls discard.
    file.keep();
    return http::writeJSON(asset->toJson(), false);
}

net::awaitable<void> uploadRoute(App& app, Exchange& ex) {
    std::string name = safeAssetName(queryValue(ex.req.rawQuery, "name"));
    // The name is judged before the body is read, so a wrong extension is refused without writing
    // anything to disk.
    if (imageType(name).empty()) {
        co_await ex.send(http::errorReply(400, kNotImageName));
        co_return;
    }
    // The body goes to a hidden file beside the images as it arrives and is renamed once checked.
    const fs::path& dir = app.libraryDir;
    // Receiving into the library folder itself keeps the later rename within one folder, so no
    // image data has to be copied to put it in place.
    BodyFile file(dir / pathFromUtf8(uploadFileName(nowStamp())));
    auto got = co_await receiveBody(ex, kMaxImageBytes, file);
    Response reply = co_await offload([&dir, &name, &got, &file] { return finishUpload(dir, name, got, file); });
    co_await ex.send(std::move(reply));
}

net::awaitable<void> deleteRoute(App& app, Exchange& ex) {
    const fs::path& dir = app.libraryDir;
    std::string name(ex.req.param("name"));
    Response reply = co_await offload([&dir, &name] { return deleteImage(dir, name); });
    co_await ex.send(std::move(reply));
}

}  // namespace

std::string_view imageType(std::string_view name) {
    std::string ext = toLowerAscii(fileExtension(name));
    for (const auto& t : kImageTypes)
        if (t.ext == ext) return t.type;
    return {};
}

std::string safeAssetName(std::string_view raw) {
    std::string_view base = lastElement(raw);
    std::string_view ext = fileExtension(base);
    // The extension is taken off first so that its dot isn't turned into "-" and the length limit
    // applies to the stem alone.
    std::string_view stemIn = base.substr(0, base.size() - ext.size());

    std::string stem;
    for (std::size_t i = 0; i < stemIn.size();) {
        unsigned char c = static_cast<unsigned char>(stemIn[i]);
        if (isAsciiLetterOrDigit(c) || c == ' ' || c == '-' || c == '_') {
            stem += static_cast<char>(c);
            ++i;
        } else {
            // One "-" stands for a whole UTF-8 character, not for each of its bytes. "Été
            // 2024!.PNG" gives the stem "-t- 2024-", which the trim below makes "t- 2024", and the
            // result is "t- 2024.png".
            stem += '-';
            i += utf8Width(stemIn, i);
        }
    }
    std::size_t first = stem.find_first_not_of(" -_");
    if (first == std::string::npos) {
        stem.clear();
    } else {
        // The tail is erased before the head, since erasing the head first would shift the text
        // and make the end position wrong.
        stem.erase(stem.find_last_not_of(" -_") + 1);
        stem.erase(0, first);
    }
    // The stem is pure ASCII by now, so cutting at a byte count can't split a character.
    if (stem.size() > kMaxStemLength) stem.resize(kMaxStemLength);
    // A stem made of nothing but replaced characters ends up here: "***.png" becomes "---", is
    // cleared, and comes out as "image.png".
    if (stem.empty()) stem = "image";
    return stem + toLowerAscii(ext);
}

std::string escapePathSegment(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    static constexpr std::string_view kKept = "-._~$&+:=@";
    std::string out;
    out.reserve(text.size());
    for (char ch : text) {
        auto c = static_cast<unsigned char>(ch);
        if (isAsciiLetterOrDigit(c) || kKept.find(ch) != std::string_view::npos) {
            out += ch;
        } else {
            out += '%';
            // The high half of the byte is written first: "é" is C3 A9 and becomes "%C3%A9". The
            // unsigned copy matters, as a negative char would index outside kHex. "%" isn't in the
            // kept set and becomes "%25", so decoding gives back the exact name.
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

boost::json::object Asset::toJson() const {
    boost::json::object o;
    o["name"] = name;
    o["url"] = "/library/" + escapePathSegment(name);
    o["size"] = size;
    o["modified"] = modified;
    return o;
}

bool isPlainName(std::string_view name) {
    if (name.empty() || name.find_first_of("/\\") != std::string_view::npos) return false;
    // The lastElement comparison rejects a drive prefix, as "C:cat.png" comes back as "cat.png".
    // "." passes that comparison and is left for safeJoin to refuse.
    return lastElement(name) == name && safeJoin(fs::path(), name).has_value();
}

std::string freeName(const fs::path& dir, std::string_view name) {
    std::string_view ext = fileExtension(name);
    std::string_view stem = name.substr(0, name.size() - ext.size());
    std::string tried(name);
    for (unsigned n = 2;; ++n) {
        std::error_code ec;
        // symlink_status looks at the entry itself, so a link whose target is gone still counts as
        // taken. For "cat.png" with "cat-2.png" also present, the third try, "cat-3.png", is
        // returned.
        fs::file_status st = fs::symlink_status(dir / pathFromUtf8(tried), ec);
        if (st.type() == fs::file_type::not_found || ec) return tried;
        tried = strPrintf("%.*s-%u%.*s", static_cast<int>(stem.size()), stem.data(), n, static_cast<int>(ext.size()),
                          ext.data());
    }
}

std::vector<Asset> listAssets(const fs::path& dir) {
    std::vector<Asset> out;
    std::error_code ec;
    // The increment with an error code doesn't throw; a failure part-way ends the loop and the
    // images gathered so far are returned.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = pathToUtf8(it->path().filename());
        if (imageType(name).empty()) continue;
        // The platform's stamp keeps sub-second times everywhere (std::filesystem on Windows has whole seconds).
        std::optional<platform::FileStamp> stamp = platform::fileStamp(it->path());
        if (!stamp) continue;
        out.push_back({std::move(name), stamp->size, stamp->modifiedNs / 1000000});
    }
    // Names within a folder are unique, so falling back to them gives images with equal times a
    // fixed order from one listing to the next.
    std::sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) {
        if (a.modified != b.modified) return a.modified > b.modified;
        return a.name < b.name;
    });
    return out;
}

std::expected<Asset, std::error_code> storeImage(const fs::path& dir, std::string_view name, const fs::path& received,
                                                 std::uint64_t size) {
    std::string chosen = freeName(dir, name);
    fs::path file = dir / pathFromUtf8(chosen);
    // The mode is set while the file still has its temporary name, so it is already in place when
    // the image appears under its library name.
    platform::setFileMode(received, fs::perms(0644));
    std::error_code ec;
    fs::rename(received, file, ec);
    if (ec) return std::unexpected(ec);
    // The time is taken from the clock rather than read back from the file. A rename keeps the
    // file's own modification time, so a later listing may show a slightly earlier value.
    return Asset{std::move(chosen), size, nowMillis()};
}

std::optional<ImageFile> openImage(const fs::path& dir, std::string_view name) {
    std::string_view type = imageType(name);
    if (type.empty() || !isPlainName(name)) return std::nullopt;
    auto file = safeJoin(dir, name);
    if (!file) return std::nullopt;
    // The stamp is taken before the bytes. If the file changes in between, the reply carries the
    // older time with the newer content, so a later conditional request can still notice the
    // change; the other order could pair old content with the new time.
    std::optional<platform::FileStamp> stamp = platform::fileStamp(*file);
    if (!stamp) return std::nullopt;
    std::optional<std::string> bytes = readFileBytes(*file);
    if (!bytes) return std::nullopt;
    return ImageFile{std::move(*bytes), stamp->modifiedNs / 1000000000, type};
}

Response imageReply(const Request& req, std::string_view name, const ImageFile& file) {
    Response r;
    // Set ahead of serveContent, which picks a type of its own when none is present.
    r.set("Content-Type", file.type);
    r.set("X-Content-Type-Options", "nosniff");
    if (file.type == "image/svg+xml") r.set("Content-Security-Policy", "sandbox");
    // Marking the bytes static spares a copy of the image, and holds because serveRoute keeps the
    // ImageFile until its send ends. With no entity tag, conditional requests rest on the
    // modification time alone.
    http::serveContent(req, r,
                       {.name = name, .bytes = file.bytes, .bytesAreStatic = true, .modTime = file.modSeconds, .etag = {}});
    return r;
}

Response deleteImage(const fs::path& dir, std::string_view name) {
    if (!isPlainName(name)) return notFound();
    auto file = safeJoin(dir, name);
    std::error_code ec;
    // remove returns false without an error when nothing was there, so both its result and the
    // error code are tested; either one gives the same 404.
    if (!file || !fs::remove(*file, ec) || ec) return notFound();
    return http::noContent();
}

void addLibraryRoutes(http::RouteTable& table, App& app) {
    // The handlers hold a reference to `app`, so it must outlive the route table.
    table.add("/library/", [&app](Exchange& ex) { return serveRoute(app, ex); });
    table.add("GET /api/library", [&app](Exchange& ex) { return listRoute(app, ex); });
    table.add("POST /api/library", [&app](Exchange& ex) { return uploadRoute(app, ex); });
    table.add("DELETE /api/library/{name}", [&app](Exchange& ex) { return deleteRoute(app, ex); });
}

}  // namespace tolvane::library
