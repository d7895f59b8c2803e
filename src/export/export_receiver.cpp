// Export receiver: the upload, its staging folder and checks, the export folder, and open-folder.
#include "export/export_receiver.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/work_pool.hpp"
#include "platform/platform.hpp"
#include "server/app.hpp"
#include "http/reply.hpp"

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <memory>
#include <random>

namespace tolvane {

namespace fs = std::filesystem;

namespace {

// Reply texts for a failed upload or open-folder request. Where a system error goes with one,
// replyText builds the sentence from both; otherwise the text is sent as it stands.
constexpr std::string_view kDidntArrive = "The export didn't arrive. Try again";
constexpr std::string_view kNoRoot = "Couldn't create the Exports folder";
constexpr std::string_view kNoStaging = "Couldn't create the export folder";
constexpr std::string_view kDidntFinish = "The export didn't finish uploading. Try again";
constexpr std::string_view kUnreadable = "The export details were unreadable";
constexpr std::string_view kUnexpectedFile = "The export had an unexpected file in it";
constexpr std::string_view kCantSaveGraphics = "Couldn't save the graphics";
constexpr std::string_view kGraphicBroken = "A graphic didn't save properly";
constexpr std::string_view kNothing = "There was nothing to export";
constexpr std::string_view kBadSettings = "The export settings look wrong";
constexpr std::string_view kIncomplete = "The export was incomplete. Try again";
constexpr std::string_view kCantRename = "Couldn't save the export folder";
constexpr std::string_view kCantWriteTimeline = "Couldn't write the Premiere timeline";
constexpr std::string_view kNotExportFolder = "That isn't an export folder";
constexpr std::string_view kExportGone = "That export folder has been moved or deleted";
// Ends in a colon and a blank because openFolderReply appends the opener's own error text.
constexpr std::string_view kShellFailed = "Windows couldn't open the folder: ";

/// Export folder names tried before giving up (each try is one file-system lookup).
constexpr int kMaxNameTries = 1000;

// ---- small checks -------------------------------------------------------------------------------

bool isDigits(std::string_view s) {
    for (char c : s)
        if (c < '0' || c > '9') return false;
    return true;
}

/// The host name of a URL (without port and brackets), parsed the way URL parsers read an
/// authority; nothing when the text has no scheme and authority or a malformed port.
std::optional<std::string_view> urlHostName(std::string_view url) {
    // The fragment and query go first, so that a ':', '/' or '@' inside them is not taken for part
    // of the scheme or authority. When the mark is absent, find gives npos and substr keeps the
    // whole text.
    url = url.substr(0, url.find('#'));
    url = url.substr(0, url.find('?'));
    std::size_t colon = url.find(':');
    if (colon == std::string_view::npos || colon == 0) return std::nullopt;
    for (std::size_t i = 0; i < colon; ++i) {
        char c = url[i];
        bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && (i == 0 || !((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) return std::nullopt;
    }
    std::string_view rest = url.substr(colon + 1);
    if (!rest.starts_with("//")) return std::nullopt;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
    std::string_view host, port;
    // An IPv6 address has colons of its own, so its end is the bracket: "[::1]:8080" gives the
    // host "::1" and the port ":8080". Only a port may follow the bracket.
    if (authority.starts_with("[")) {
        std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        host = authority.substr(1, close - 1);
        port = authority.substr(close + 1);
        if (!port.empty() && port.front() != ':') return std::nullopt;
    } else {
        // The port keeps its leading colon in both branches, which is what the substr(1) below
        // expects. "localhost:8080" becomes "localhost" and ":8080"; without a colon the whole
        // authority is the host.
        std::size_t c = authority.rfind(':');
        host = authority.substr(0, c);
        if (c != std::string_view::npos) port = authority.substr(c);
    }
    if (!port.empty() && !isDigits(port.substr(1))) return std::nullopt;
    return host;
}

/// A path made absolute and lexically clean, without a trailing separator.
fs::path cleanAbsolute(const fs::path& p) {
    // When the system can't make the path absolute, the path as given is cleaned instead, so
    // callers always get a result.
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) abs = p;
    abs = abs.lexically_normal();
    // Normalizing leaves a trailing separator as an empty file name, so "/a/b/" becomes "/a/b"
    // through its parent. A bare root has no relative part and keeps its separator.
    if (abs.has_relative_path() && !abs.has_filename()) abs = abs.parent_path();
    return abs;
}

/// Writes a whole file; on failure nothing of it is left and the system's error is returned.
std::error_code writeWholeFile(const fs::path& p, std::string_view bytes) {
    std::error_code err;
    {
        // Clears what an earlier call left in errno, so that a stale value is not mistaken for
        // this file's error.
        errno = 0;
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        if (!out) {
            err = lastFileError();
        } else {
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            // Buffered bytes may reach the disk only at the close, so a full disk can show up here
            // first. Leaving the close to the destructor would lose that failure.
            out.close();
            if (out.fail()) err = lastFileError();
        }
    }
    // The stream's scope has ended by now: Windows would normally refuse to remove a file that is
    // still open.
    if (err) {
        std::error_code ec;
        fs::remove(p, ec);
    }
    return err;
}

/// A failed write: 507 when the disk is full, else 500, with the system's error.
ExportFailure writeFailure(std::string_view message, const std::error_code& ec) {
    return ExportFailure{http::writeFailureStatus(ec), message, ec};
}

// begin builds the staging names with this prefix and removeStaleExportStaging deletes by it, so
// the two must agree. After a change, folders left under the old prefix would no longer be found.
constexpr std::string_view kStagingPrefix = ".export-";

// ---- the JSON description -------------------------------------------------------------------

bool keyIs(std::string_view key, std::string_view want) { return http::iequals(key, want); }

// Null counts as "not given": it succeeds and leaves the field as it was, as in readString and
// readBool. Only an integer that Boost.JSON holds as int64 is taken, so 1.5 or "30" in quotes
// fails. Ranges are left to finish.
bool readInt(const boost::json::value& v, std::int64_t& into) {
    if (v.is_null()) return true;
    if (!v.is_int64()) return false;
    into = v.get_int64();
    return true;
}

bool readString(const boost::json::value& v, std::string& into) {
    if (v.is_null()) return true;
    if (!v.is_string()) return false;
    // Copies by length, so a zero character inside the text does not cut it short.
    into.assign(v.get_string().data(), v.get_string().size());
    return true;
}

bool readBool(const boost::json::value& v, bool& into) {
    if (v.is_null()) return true;
    if (!v.is_bool()) return false;
    into = v.get_bool();
    return true;
}

/// A JSON list into a vector: null empties it, elements are decoded by `one` into fresh values.
template <class T, class F>
bool readList(const boost::json::value& v, std::vector<T>& into, F one) {
    if (v.is_null()) {
        into.clear();
        return true;
    }
    if (!v.is_array()) return false;
    // Elements are gathered apart from the target, so a bad element leaves the target untouched
    // and a good list replaces the old one instead of adding to it.
    std::vector<T> out;
    out.reserve(v.get_array().size());
    for (const auto& e : v.get_array()) {
        out.emplace_back();
        // A null element is kept as a default-built entry, not skipped, so the list keeps its
        // length.
        if (!e.is_null() && !one(e, out.back())) return false;
    }
    into = std::move(out);
    return true;
}

// Unknown keys are passed over, so a sender may add fields without breaking the upload. A known
// key with the wrong type fails the whole description. Whether the file was uploaded and start
// lies before end is checked in finish, once all parts are in.
bool readClip(const boost::json::value& v, ExportClip& clip) {
    if (!v.is_object()) return false;
    for (const auto& [k, val] : v.get_object()) {
        bool ok = true;
        if (keyIs(k, "file")) ok = readString(val, clip.file);
        else if (keyIs(k, "start")) ok = readInt(val, clip.start);
        else if (keyIs(k, "end")) ok = readInt(val, clip.end);
        if (!ok) return false;
    }
    return true;
}

// Follows the same rules as readClip. The marker's position is checked in finish, against a
// duration that is not settled until the clips are known.
bool readMarker(const boost::json::value& v, ExportMarker& marker) {
    if (!v.is_object()) return false;
    for (const auto& [k, val] : v.get_object()) {
        bool ok = true;
        if (keyIs(k, "name")) ok = readString(val, marker.name);
        else if (keyIs(k, "comment")) ok = readString(val, marker.comment);
        else if (keyIs(k, "in")) ok = readInt(val, marker.in);
        if (!ok) return false;
    }
    return true;
}

// A set without clips is accepted here; finish refuses the export only when all sets together have
// none.
bool readSeq(const boost::json::value& v, ExportSeq& seq) {
    if (!v.is_object()) return false;
    for (const auto& [k, val] : v.get_object()) {
        bool ok = true;
        if (keyIs(k, "name")) ok = readString(val, seq.name);
        else if (keyIs(k, "clips")) ok = readList(val, seq.clips, readClip);
        if (!ok) return false;
    }
    return true;
}

// ---- instructions ---------------------------------------------------------------------------

constexpr std::string_view kInstructionsOneSet =
    "HOW TO USE THIS IN PREMIERE PRO\n"
    "===============================\n"
    "\n"
    "This folder holds one see-through PNG for every change on the scorecard, and a Premiere\n"
    "timeline (the .xml file) that places each one at the right moment.\n"
    "\n"
    "1. In Premiere Pro, choose File > Import and pick the .xml file in this folder. It shows up\n"
    "   in the Project panel as a bin with a sequence inside.\n"
    "2. Drag that sequence onto your edit, on the track above your video, starting at the very\n"
    "   beginning of the video (00:00:00:00). The scorecard sits on top and your video shows\n"
    "   through around it.\n"
    "3. Each graphic is a normal clip: trim it, move it, fade it or delete it. To adjust them\n"
    "   together, double-click the nested sequence and change them there.\n"
    "\n"
    "Tips\n"
    "- Keep this folder where it is: Premiere links to the PNGs here. If you move it, Premiere\n"
    "  asks where the stills are; choose any one PNG and it finds the rest.\n"
    "- If a score is wrong, fix it in Tolvane Studio and export again. Every export goes into\n"
    "  its own new folder.\n"
    "- If the frame size doesn't match your edit, right-click the nested sequence clip and choose\n"
    "  \"Set to Frame Size\", or pick the right \"Frame size\" in the app's Export settings before\n"
    "  exporting.\n";

// Names exactly two tracks, while instructionsText picks this text for any number of sets above
// one. A change to the boxes that an export carries needs a change to this wording. Line ends are
// bare here and are converted when the file is written.
constexpr std::string_view kInstructionsBoxes =
    "HOW TO USE THIS IN PREMIERE PRO\n"
    "===============================\n"
    "\n"
    "This export is ONE Premiere sequence (the .xml file) with the scorecard as two separate\n"
    "boxes, each on its own track:\n"
    "\n"
    "  V1  Batter box\n"
    "  V2  Score box\n"
    "\n"
    "Each box is a single clip, so you can move and resize it in one go.\n"
    "\n"
    "1. In Premiere Pro, choose File > Import and pick the .xml file in this folder. It shows up\n"
    "   in the Project panel as a bin with the sequence inside.\n"
    "2. Drag the sequence onto your edit, on the track above your video, starting at the very\n"
    "   beginning of the video (00:00:00:00). The scorecard sits on top and your video shows\n"
    "   through around it.\n"
    "3. To move or resize a box, double-click the scorecard clip to open it, click the box's clip\n"
    "   (V1 = batter, V2 = score) and change Position and Scale under Effect Controls > Motion,\n"
    "   or double-click the box in the Program Monitor and drag it. The change applies to the\n"
    "   whole video.\n"
    "   Instead of step 2, you can also copy the two clips straight onto tracks above your video\n"
    "   and move them the same way.\n"
    "\n"
    "Tips\n"
    "- Keep this folder where it is: Premiere links to the PNGs here. If you move it, Premiere\n"
    "  asks where the stills are; choose any one PNG and it finds the rest.\n"
    "- If a score is wrong, fix it in Tolvane Studio and export again. Every export goes into\n"
    "  its own new folder.\n";

}  // namespace

// ---- pure pieces ------------------------------------------------------------------------------

std::string ExportFailure::replyText() const {
    // An error code converts to true when its value is not zero, so failures without a system
    // error, such as a bad clip, show the plain message.
    return code ? notSavedSentence(message, code) : std::string(message);
}

// Ties staging folders to one data folder: begin puts this value into their names, and cleanup
// with the same value finds them again. The path is cleaned first, so a trailing separator does
// not change the result.
std::string exportStagingOwner(const App& app) {
    // FNV-1a of the data folder's absolute path: short, and the same at every start.
    std::uint32_t h = 2166136261u;
    // The multiplication is meant to wrap at 32 bits. The value is padded to eight lower-case hex
    // digits, so an owned tag (eight, a hyphen, sixteen) can't be mistaken for an ownerless tag of
    // sixteen digits.
    for (unsigned char c : pathToUtf8(cleanAbsolute(app.dataDir))) h = (h ^ c) * 16777619u;
    return strPrintf("%08x", h);
}

// Deletes the staging folders of this owner and those without an owner. Nothing here tells a
// leftover from an upload still in progress, so it must run only while no such upload is under way
// in these roots.
void removeStaleExportStaging(const std::vector<fs::path>& roots, std::string_view owner) {
    auto isHex = [](std::string_view s) {
        return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
        });
    };
    for (const auto& root : roots) {
        // Matches are collected first and removed after the walk, because changing a folder while
        // iterating over it leaves open what the iterator reports.
        std::vector<fs::path> stale;
        std::error_code ec;
        // A root that doesn't exist, or can't be read, sets the error and simply ends its walk;
        // the other roots are still visited.
        for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
            std::string name = pathToUtf8(it->path().filename());
            if (!name.starts_with(kStagingPrefix)) continue;
            std::string_view tag = std::string_view(name).substr(kStagingPrefix.size());
            // The hyphen after the owner is required, so that an owner which is merely the
            // beginning of a longer tag doesn't match. With the owner "0a1b2c3d",
            // ".export-0a1b2c3d-" plus the random tag is ours.
            bool ours = !owner.empty() && tag.starts_with(owner) && tag.substr(owner.size()).starts_with('-');
            // The shape that begin gives a folder when its owner is empty: sixteen lower-case hex
            // digits and nothing else.
            bool ownerless = tag.size() == 16 && isHex(tag);
            std::error_code dec;
            if ((ours || ownerless) && it->is_directory(dec)) stale.push_back(it->path());
        }
        for (const auto& p : stale) {
            // A folder that can't be removed is logged and left, and the loop goes on with the
            // next.
            fs::remove_all(p, ec);
            if (ec) logLine(strPrintf("export: can't remove %s: %s", pathToUtf8(p).c_str(), ec.message().c_str()));
        }
    }
}

// The order is a preference: begin uses the first root that it can create, so the data folder
// serves only when Documents is unknown or can't be used. openFolderReply accepts folders under
// either root.
std::vector<fs::path> exportRoots(const App& app) {
    std::vector<fs::path> roots;
    if (auto docs = platform::documentsDir()) roots.push_back(cleanAbsolute(*docs / "Tolvane Studio" / "Exports"));
    roots.push_back(cleanAbsolute(app.dataDir / "exports"));
    return roots;
}

// Compares paths by their text after cleaning, so "Exports/../other" counts as "other". A root
// itself is inside too, since its relative path is ".".
bool insideExports(const std::vector<fs::path>& roots, const fs::path& p) {
    fs::path abs = cleanAbsolute(p);
    for (const auto& root : roots) {
        // With the root "/e", "/e/a" gives "a" and is inside, while "/x" gives "../x" and is not.
        // An empty result means that no relative path exists, as between two Windows drives.
        fs::path rel = abs.lexically_relative(cleanAbsolute(root));
        if (rel.empty() || rel.is_absolute() || rel.has_root_name()) continue;
        if (*rel.begin() == "..") continue;
        return true;
    }
    return false;
}

// Turns the user's title into a name that Windows accepts: characters it forbids become hyphens,
// then dots and blanks go from both ends, then the length is cut. " a/b: c. " becomes "a-b- c".
// finish uses the result for both the folder and the .xml file.
std::string safeFolderName(std::string_view name) {
    std::string_view s = utf8::trimSpace(name);
    std::string mapped;
    mapped.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        // decodeAt moves the index past the character it read, which is why the loop has no step
        // of its own.
        char32_t r = utf8::decodeAt(s, i);
        switch (r) {
        case '<': case '>': case ':': case '"': case '/': case '\\': case '|': case '?': case '*':
            r = '-';
            break;
        default:
            if (r < 32) r = '-';
        }
        utf8::append(mapped, r);
    }
    std::string_view t = mapped;
    while (!t.empty() && (t.front() == '.' || t.front() == ' ')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == '.' || t.back() == ' ')) t.remove_suffix(1);
    // At most kMaxSafeName characters (the text is valid UTF-8 by now).
    std::size_t bytes = 0;
    // Counts characters while decodeAt advances the byte offset, so the cut never falls inside a
    // multi-byte character.
    for (std::size_t chars = 0; bytes < t.size() && chars < kMaxSafeName; ++chars) utf8::decodeAt(t, bytes);
    t = t.substr(0, bytes);
    // A title made only of dots and blanks, such as "...", has nothing left here and gets the
    // default name.
    return t.empty() ? std::string(kDefaultExportName) : std::string(t);
}

// The lengths allow one to eighty characters before ".png", so "a.png" passes with five and ".png"
// alone fails. The ending is matched in lower case only. With no separators or colons allowed, the
// name stays a plain file name when saveExportPart joins it to the staging folder.
bool isStillName(std::string_view name) {
    if (name.size() < 5 || name.size() > 84 || !name.ends_with(".png")) return false;
    for (char c : name.substr(0, name.size() - 4)) {
        bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '.' ||
                  c == '-';
        if (!ok) return false;
    }
    return true;
}

bool exportOriginAllowed(std::string_view origin) {
    if (origin.empty()) return true;
    auto host = urlHostName(origin);
    return host && (*host == "127.0.0.1" || *host == "localhost" || *host == "::1");
}

// Writes straight into the target, so after a failure some fields may already be set; partEnd then
// fails the upload, and the half-filled description is never used. A JSON null succeeds and
// changes nothing. Only types are checked here; limits and references are for finish.
bool decodeExportMeta(std::string_view text, ExportMeta& meta) {
    auto v = json::parse(text);
    if (!v) return false;
    if (v->is_null()) return true;
    if (!v->is_object()) return false;
    for (const auto& [k, val] : v->get_object()) {
        bool ok = true;
        if (keyIs(k, "name")) ok = readString(val, meta.name);
        else if (keyIs(k, "timebase")) ok = readInt(val, meta.timebase);
        else if (keyIs(k, "ntsc")) ok = readBool(val, meta.ntsc);
        else if (keyIs(k, "width")) ok = readInt(val, meta.width);
        else if (keyIs(k, "height")) ok = readInt(val, meta.height);
        else if (keyIs(k, "duration")) ok = readInt(val, meta.duration);
        else if (keyIs(k, "clips")) ok = readList(val, meta.clips, readClip);
        else if (keyIs(k, "sequences")) ok = readList(val, meta.sequences, readSeq);
        else if (keyIs(k, "video")) ok = readString(val, meta.video);
        else if (keyIs(k, "markers")) ok = readList(val, meta.markers, readMarker);
        else if (keyIs(k, "chapters")) ok = readString(val, meta.chapters);
        if (!ok) return false;
    }
    return true;
}

// Hyphens stand in the time because Windows allows no colons in file names. The second try for a
// title "Final" gives "Final 2024-05-01 18-30-05 (2)"; the first has no number. The tm fields
// count years from 1900 and months from zero, hence the additions.
std::string exportFolderName(std::string_view safeName, const std::tm& t, int n) {
    std::string stamp = strPrintf("%04d-%02d-%02d %02d-%02d-%02d", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                                  t.tm_min, t.tm_sec);
    std::string name(safeName);
    name += ' ';
    name += stamp;
    if (n >= 2) name += strPrintf(" (%d)", n);
    return name;
}

// Expects bare line feeds and puts a carriage return before each: "a\nb" becomes "a\r\nb". The
// extra sixteenth reserved is only a guess at the number of lines; the string still grows when it
// is too small.
std::string windowsLineEnds(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 16);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

// The video line is added before the conversion, so its line ends are converted along with the
// rest.
std::string instructionsText(std::size_t sets, std::string_view video) {
    std::string text(sets > 1 ? kInstructionsBoxes : kInstructionsOneSet);
    if (!video.empty()) {
        text += "\nMade to go over: ";
        text += video;
        text += '\n';
    }
    return windowsLineEnds(text);
}

// An empty result means there is nothing to select, which openFolderReply does not treat as an
// error. Any folder part of the request is dropped, so only an entry directly inside the folder
// can be named.
std::string selectableName(const fs::path& folder, std::string_view select) {
    std::string_view base = multipart::baseName(select);
    if (base.empty() || base == "." || base == "..") return {};
    for (char c : base) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || u == 127 || c == ':' || c == '"' || c == '/' || c == '\\') return {};
    }
    std::error_code ec;
    // Looks at the entry itself and not at what a link points to, so a link with a missing target
    // still counts as present.
    fs::file_status st = fs::symlink_status(folder / pathFromUtf8(base), ec);
    if (ec || !fs::exists(st)) return {};
    return std::string(base);
}

// ---- the upload ---------------------------------------------------------------------------------

struct ExportUpload::StillFile {
    std::ofstream out;
};

// Calls go in the order begin, feed for each piece, finish. The reader calls back into partBegin,
// partData and partEnd during feed, and these share the state of the current part. The first
// failure is kept, removes the staging folder and makes later calls to feed return false at once.
ExportUpload::ExportUpload(std::string_view boundary) : reader_(boundary) {}

// An upload dropped at any point, even in the middle of a still, takes its staging folder with it.
// After a successful finish there is nothing left to remove.
ExportUpload::~ExportUpload() { abandon(); }

// Picks the export root and creates the staging folder inside it, so that the final rename stays
// within one root. It must succeed before any still is fed.
std::optional<ExportFailure> ExportUpload::begin(const std::vector<fs::path>& roots, std::string_view owner) {
    std::error_code rootError;
    for (const auto& r : roots) {
        std::error_code ec;
        if (makeDirs(r, ec)) {
            root_ = r;
            break;
        }
        // Keeps the first error, so the reply tells why the preferred root failed and not why the
        // fallback did.
        if (!rootError) rootError = ec;
    }
    if (root_.empty()) return writeFailure(kNoRoot, rootError);
    std::string prefix(kStagingPrefix);
    if (!owner.empty()) prefix.append(owner).append("-");

    static std::atomic<std::uint64_t> counter{0};
    std::random_device rd;
    for (int attempt = 0; attempt < 100; ++attempt) {
        // Two random values fill the 64 bits, and the counter changes the tag even if the random
        // source repeats itself. Uniqueness doesn't rest on this: creating the folder is the real
        // test.
        std::uint64_t tag = (static_cast<std::uint64_t>(rd()) << 32) ^ rd() ^ ++counter;
        fs::path candidate = root_ / (prefix + strPrintf("%016llx", static_cast<unsigned long long>(tag)));
        std::error_code ec;
        // create_directory returns false without an error when the folder already exists, so a
        // folder of someone else's is never adopted and the next tag is tried. Any other error
        // ends the search, since another tag wouldn't help.
        if (fs::create_directory(candidate, ec)) {
            platform::setFileMode(candidate, fs::perms(0755));
            // Set only once the folder has been created here, because removeStaging deletes
            // whatever this names.
            staging_ = candidate;
            return std::nullopt;
        }
        if (ec && ec != std::errc::file_exists) {
            logLine(strPrintf("export: can't make a staging folder in %s: %s", pathToUtf8(root_).c_str(),
                              ec.message().c_str()));
            return writeFailure(kNoStaging, ec);
        }
    }
    logLine(strPrintf("export: can't make a staging folder in %s", pathToUtf8(root_).c_str()));
    return ExportFailure{500, kNoStaging};
}

// Returns false so that the callbacks can end with it directly. A later failure doesn't replace
// the first, which is closest to the cause. The still is closed before the folder is removed, as
// an open file could block the removal on Windows.
bool ExportUpload::fail(ExportFailure f) {
    if (!failure_) failure_ = f;
    closeStill();
    removeStaging();
    return false;
}

// The outcome of the close is ignored because the file is about to be deleted; a still that is to
// be kept is closed and checked in partEnd.
void ExportUpload::closeStill() {
    if (still_) {
        still_->out.close();
        still_.reset();
    }
}

void ExportUpload::removeStaging() {
    if (staging_.empty() || committed_) return;
    std::error_code ec;
    fs::remove_all(staging_, ec);
    if (ec) logLine(strPrintf("export: can't remove %s: %s", pathToUtf8(staging_).c_str(), ec.message().c_str()));
    // Cleared even when the removal failed, so the destructor doesn't try and log it again.
    staging_.clear();
}

void ExportUpload::abandon() {
    closeStill();
    removeStaging();
}

bool ExportUpload::feed(std::string_view bytes) {
    if (failure_) return false;
    multipart::Status s = reader_.feed(bytes, *this);
    // If a callback has already failed, fail keeps that reason and this one is dropped.
    if (s == multipart::Status::malformed) return fail({400, kDidntFinish});
    // A callback may have failed without the reader reporting malformed input, so the stored
    // failure decides whether the caller should send more.
    return !failure_;
}

bool ExportUpload::partBegin(const multipart::PartHead& head) {
    std::string_view form = head.formName();
    // A part under any other form name stays ignored: partData and partEnd let it pass without
    // effect.
    part_ = PartKind::ignored;
    if (form == "meta") {
        part_ = PartKind::meta;
        // A repeated description starts its text anew, but it is decoded over the fields that the
        // earlier one set.
        metaText_.clear();
    } else if (form == "files") {
        part_ = PartKind::still;
        return saveExportPart(head.fileBaseName());
    }
    return true;
}

// Everything is checked before the file is opened. A name already saved is refused, as opening it
// would overwrite the finished still, and the count is tested before adding, so no more than
// kMaxStills are saved.
bool ExportUpload::saveExportPart(std::string_view fileName) {
    if (!isStillName(fileName) || saved_.contains(std::string(fileName)) || saved_.size() >= kMaxStills)
        return fail({400, kUnexpectedFile});
    stillName_.assign(fileName);
    stillBytes_ = 0;
    if (staging_.empty()) return fail({400, kCantSaveGraphics});  // begin() didn't succeed
    still_ = std::make_unique<StillFile>();
    errno = 0;
    still_->out.open(staging_ / stillName_, std::ios::binary | std::ios::trunc);
    if (!still_->out) return fail(writeFailure(kCantSaveGraphics, lastFileError()));
    return true;
}

bool ExportUpload::partData(std::string_view bytes) {
    if (part_ == PartKind::meta) {
        // Tested before the append, so the buffered text never grows past the limit.
        if (metaText_.size() + bytes.size() > kMaxExportMeta) return fail({400, kUnreadable});
        metaText_.append(bytes);
    } else if (part_ == PartKind::still) {
        // Counts the piece before writing it, so the bytes that pass the limit never reach the
        // disk. The file is open here, because partBegin fails the upload when it can't open it.
        stillBytes_ += bytes.size();
        if (stillBytes_ > kMaxStillBytes) return fail({400, kGraphicBroken});
        still_->out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        // A failed write is the disk's doing, not the picture's.
        if (!still_->out) return fail(writeFailure(kCantSaveGraphics, lastFileError()));
    }
    return true;
}

bool ExportUpload::partEnd() {
    // Resets the part kind before anything below can fail, so no later data is taken for this
    // part.
    PartKind kind = std::exchange(part_, PartKind::ignored);
    if (kind == PartKind::meta) {
        bool ok = decodeExportMeta(metaText_, meta_);
        metaText_.clear();
        // clear alone would keep the buffer's capacity for the rest of the upload; this asks for
        // it to be given back.
        metaText_.shrink_to_fit();
        if (!ok) return fail({400, kUnreadable});
        sawMeta_ = true;
    } else if (kind == PartKind::still) {
        // The last buffered bytes are written by the close, so its result has to be checked. The
        // error is fetched before the stream is destroyed, which could change it.
        still_->out.close();
        bool ok = !still_->out.fail();
        std::error_code err = ok ? std::error_code() : lastFileError();
        still_.reset();
        if (!ok) return fail(writeFailure(kCantSaveGraphics, err));
        if (stillBytes_ == 0) return fail({400, kGraphicBroken});
        // A still is recorded only when it was fully written and isn't empty; finish accepts clips
        // that name recorded stills only.
        saved_.insert(stillName_);
    }
    return true;
}

// Checks the description against the saved stills, finds a free folder name, writes the text files
// into staging and renames the folder into place. Each error goes through fail, so staging is
// removed. Nothing appears under the final name until the rename.
std::expected<ExportResult, ExportFailure> ExportUpload::finish(bool bodyComplete) {
    auto failWith = [this](ExportFailure f) -> std::unexpected<ExportFailure> {
        fail(f);
        // Returns the stored failure and not the one passed in, so an earlier cause from feed
        // reaches the user.
        return std::unexpected(*failure_);
    };
    if (failure_) return failWith(*failure_);
    // The reader is asked only when the body arrived whole, and it must agree that the multipart
    // data is finished.
    if (!bodyComplete || reader_.finish() != multipart::Status::done) return failWith({400, kDidntFinish});

    ExportMeta& m = meta_;
    // A description with top-level clips alone becomes one unnamed set, so everything below deals
    // with sets only.
    if (sawMeta_ && m.sequences.empty()) m.sequences.push_back(ExportSeq{"", m.clips});
    std::size_t count = 0;
    for (const auto& s : m.sequences) count += s.clips.size();
    if (!sawMeta_ || count == 0 || m.sequences.size() > kMaxExportSets) return failWith({400, kNothing});
    if (m.timebase < 1 || m.timebase > 120 || m.width < 16 || m.width > 8192 || m.height < 16 || m.height > 8192)
        return failWith({400, kBadSettings});
    std::int64_t lastEnd = 0;
    for (const auto& s : m.sequences) {
        for (const auto& c : s.clips) {
            // Start must lie strictly before end, so a clip from 0 to 0 is refused. A saved still
            // that no clip uses is not an error and stays in the folder.
            if (!saved_.contains(c.file) || c.start < 0 || c.start >= c.end) return failWith({400, kIncomplete});
            lastEnd = std::max(lastEnd, c.end);
        }
    }
    // Must come before the marker check. With a stated duration of 100 and a last clip ending at
    // 120, the duration becomes 120 and a marker at 110 is accepted.
    m.duration = std::max(m.duration, lastEnd);
    if (m.markers.size() > kMaxExportMarkers) return failWith({400, kBadSettings});
    for (const auto& mk : m.markers)
        if (mk.in < 0 || mk.in > m.duration) return failWith({400, kBadSettings});
    // The timeline gets the title with its own characters; only the names on disk use the cleaned
    // form.
    std::string name(utf8::trimSpace(m.name));
    if (name.empty()) name = kDefaultExportName;
    std::string safe = safeFolderName(name);

    // Any answer but "does not exist" means the name is taken.
    fs::path folder;
    // The first try has no number and the second gets " (2)". Each try reads the clock again, so
    // the time in the name may move on between tries.
    for (int n = 1; n <= kMaxNameTries && folder.empty(); ++n) {
        fs::path candidate = root_ / pathFromUtf8(exportFolderName(safe, platform::localTime(std::time(nullptr)), n));
        std::error_code ec;
        fs::file_status st = fs::symlink_status(candidate, ec);
        if (st.type() == fs::file_type::not_found) folder = candidate;
    }
    if (folder.empty()) {
        logLine("export: rename failed: no free folder name");
        return failWith({500, kCantRename});
    }

    // The timeline names the stills where they will be; it and the instructions are written
    // beside them before the rename, so the export folder never appears half made.
    fs::path xmlName = pathFromUtf8(safe + ".xml");
    std::string xml = buildXMEML(name, m.sequences, pathToUtf8(folder), m);
    if (auto err = writeWholeFile(staging_ / xmlName, xml)) {
        logLine(strPrintf("export: can't write %s: %s", pathToUtf8(staging_ / xmlName).c_str(), err.message().c_str()));
        return failWith(writeFailure(kCantWriteTimeline, err));
    }
    fs::path instructions = staging_ / std::string(kInstructionsFile);
    if (auto err = writeWholeFile(instructions, instructionsText(m.sequences.size(), m.video))) {
        logLine(strPrintf("export: can't write %s: %s", pathToUtf8(instructions).c_str(), err.message().c_str()));
        return failWith(writeFailure(kCantRename, err));
    }
    if (!m.chapters.empty()) {
        fs::path chapters = staging_ / std::string(kChaptersFile);
        if (auto err = writeWholeFile(chapters, windowsLineEnds(m.chapters))) {
            logLine(strPrintf("export: can't write %s: %s", pathToUtf8(chapters).c_str(), err.message().c_str()));
            return failWith(writeFailure(kCantRename, err));
        }
    }
    std::error_code ec;
    // Staging and target lie in the same root, so this normally just renames the folder without
    // copying the stills. All files in it have been closed by now.
    fs::rename(staging_, folder, ec);
    if (ec) {
        logLine(strPrintf("export: rename failed: %s", ec.message().c_str()));
        return failWith(writeFailure(kCantRename, ec));
    }
    // From here on the folder belongs to the user, and neither the destructor nor a later fail may
    // delete it.
    committed_ = true;
    staging_.clear();
    // The count is of clips over all sets, so a still used by two clips counts twice.
    ExportResult result{folder, folder / xmlName, count};
    if (!m.chapters.empty()) result.chapters = folder / std::string(kChaptersFile);
    return result;
}

// ---- handlers ------------------------------------------------------------------------------------

namespace {

namespace net = boost::asio;

// The work handed to offload captures references and views only: g++ 12 destroys temporaries
// with destructors twice when they sit in a co_await expression.

/// Reads the body into the upload, one piece at a time on the work pool, until it ends, fails or
/// the upload gives up. Returns whether the body arrived whole.
net::awaitable<bool> pumpBody(http::Exchange& ex, ExportUpload& upload) {
    // The piece is passed on as a view, so its bytes must stay valid until the offloaded feed has
    // returned. Pieces go one after another, so the upload needs no lock.
    http::BodySink sink = [&upload](std::string_view piece) {
        return offload([&upload, piece] { return upload.feed(piece); });
    };
    auto got = co_await ex.readBodyPieces(kMaxExportBody, std::move(sink));
    co_return got.has_value();
}

// The origin and boundary are checked before anything touches the disk. Folder work and parsing go
// to the pool, so the coroutine's own thread isn't held up by the disk.
net::awaitable<void> handleExport(App& app, http::Exchange& ex) {
    if (!exportOriginAllowed(ex.req.header("Origin"))) {
        co_await ex.send(http::errorReply(403, http::kForbidden));
        co_return;
    }
    auto boundary = multipart::boundaryOf(ex.req.header("Content-Type"));
    if (!boundary) {
        co_await ex.send(http::errorReply(400, kDidntArrive));
        co_return;
    }
    // Lives in the coroutine's frame, so every early return destroys it and removes the staging
    // folder.
    ExportUpload upload(*boundary);
    auto begun = co_await offload([&app, &upload] { return upload.begin(exportRoots(app), exportStagingOwner(app)); });
    if (begun) {
        co_await ex.send(http::errorReply(begun->status, begun->replyText()));
        co_return;
    }
    bool complete = co_await pumpBody(ex, upload);
    // Called even when the body broke off: finish then gives the reason to send and clears the
    // staging folder.
    auto result = co_await offload([&upload, &complete] { return upload.finish(complete); });
    if (!result) {
        co_await ex.send(http::errorReply(result.error().status, result.error().replyText()));
        co_return;
    }
    std::string folder = pathToUtf8(result->folder);
    {
        // openFolderReply looks folders up in this set, under the same mutex. The block ends
        // before the reply is sent, so the lock is not held while the coroutine is suspended.
        std::lock_guard lock(app.mu);
        app.exported.insert(folder);
    }
    boost::json::object reply;
    reply["folder"] = folder;
    reply["xml"] = pathToUtf8(result->xml);
    reply["count"] = result->count;
    if (!result->chapters.empty()) reply["chapters"] = pathToUtf8(result->chapters);
    co_await ex.send(http::writeJSON(reply));
}

struct OpenFolderRequest {
    std::string which, path, select;
};

/// The request's keys, matched without regard to case; all empty when the body doesn't decode.
OpenFolderRequest decodeOpenFolder(std::string_view body) {
    OpenFolderRequest req;
    auto v = json::parse(body);
    if (!v || !v->is_object()) return {};
    for (const auto& [k, val] : v->get_object()) {
        bool ok = true;
        if (keyIs(k, "which")) ok = readString(val, req.which);
        else if (keyIs(k, "path")) ok = readString(val, req.path);
        else if (keyIs(k, "select")) ok = readString(val, req.select);
        // Returns an empty request instead of the part read so far, so a request with one bad
        // field is not half obeyed.
        if (!ok) return {};
    }
    return req;
}

/// Carries out an open-folder request (blocking: file-system lookups and starting the opener).
http::Response openFolderReply(App& app, const OpenFolderRequest& req) {
    // Any value other than the three known names, an empty one included, means the data folder.
    // The path and selection in the request are used only for exports.
    if (req.which != "export") {
        const fs::path& dir = req.which == "library"    ? app.libraryDir
                              : req.which == "overlays" ? app.userOverlays
                                                        : app.dataDir;
        platform::openFolder(cleanAbsolute(dir), "");
        return http::noContent();
    }
    if (req.path.empty()) return http::errorReply(400, kNotExportFolder);
    fs::path folder = cleanAbsolute(pathFromUtf8(req.path));
    bool known;
    {
        std::lock_guard lock(app.mu);
        // Looks for the path both as sent and cleaned. handleExport stored the exact text it
        // replied with, while a caller may have added a trailing separator.
        known = app.exported.contains(req.path) || app.exported.contains(pathToUtf8(folder));
    }
    // Folders not recorded in the set still pass when they lie under an export root. This comes
    // before the existence check, so a path elsewhere gets the same answer whether or not it
    // exists.
    if (!known && !insideExports(exportRoots(app), folder)) return http::errorReply(400, kNotExportFolder);
    std::error_code ec;
    if (!fs::is_directory(folder, ec)) return http::errorReply(404, kExportGone);
    // A selection that can't be used is dropped, and the folder is opened all the same.
    std::string select = req.select.empty() ? std::string() : selectableName(folder, req.select);
    if (auto err = platform::openFolder(folder, select)) return http::errorReply(500, std::string(kShellFailed) + *err);
    return http::noContent();
}

}  // namespace

// The handler keeps a reference, so the App must outlive it; the same goes for openFolderHandler.
http::Handler exportHandler(App& app) {
    return [&app](http::Exchange& ex) -> net::awaitable<void> { co_await handleExport(app, ex); };
}

http::Handler openFolderHandler(App& app) {
    return [&app](http::Exchange& ex) -> net::awaitable<void> {
        auto body = co_await ex.readBody(kMaxOpenFolderBody);
        // A body that can't be read, or exceeds the limit, is treated like one that doesn't
        // decode: an empty request.
        OpenFolderRequest req = body ? decodeOpenFolder(*body) : OpenFolderRequest{};
        // The request is captured by reference, which holds because it stays in the coroutine's
        // frame until the offloaded work is done.
        auto reply = co_await offload([&app, &req] { return openFolderReply(app, req); });
        co_await ex.send(std::move(reply));
    };
}

}  // namespace tolvane
