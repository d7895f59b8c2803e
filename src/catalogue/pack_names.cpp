// Overlay pack names: slugs, lexical cleaning, entry targets, the description entry and the id.
#include "catalogue/pack_names.hpp"

#include "common/overlay_id.hpp"
#include "common/text.hpp"

namespace tolvane {

// Bytes are judged one at a time in ASCII, so each byte of a multi-byte UTF-8 letter counts as a
// separator: "Café Bar" becomes "caf-bar". Text with no usable character gives an empty string,
// which chooseId takes as the cue to try its next source.
std::string slug(std::string_view text) {
    text.remove_suffix(fileExtension(text).size());
    std::string out;
    for (char ch : text) {
        char c = ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch - 'A' + 'a') : ch;
        // A "-" goes in only after something other than a "-", so runs collapse and none can lead:
        // "Score  Bar!" is "score-bar-" until trimmed.
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out += c;
        else if (!out.empty() && out.back() != '-') out += '-';
    }
    auto trim = [](std::string& s) {
        while (!s.empty() && s.back() == '-') s.pop_back();
        std::size_t lead = s.find_first_not_of('-');
        s.erase(0, lead == std::string::npos ? s.size() : lead);
    };
    trim(out);
    if (out.size() > 40) {
        // The cut can fall just after a separator: with 39 letters, a "-" and more text, the 40
        // kept characters end in "-", and the second trim leaves 39.
        out.resize(40);
        trim(out);
    }
    return out;
}

std::string cleanSlashPath(std::string_view path) {
    bool rooted = !path.empty() && path.front() == '/';
    std::vector<std::string_view> parts;
    // The bound is <= because the last part ends at path.size(); i then becomes size + 1 and ends
    // the loop. An empty path makes one pass over an empty part and comes out as ".".
    for (std::size_t i = 0; i <= path.size();) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        i = j + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // Only a real folder name can be cancelled. "a/../../b" drops "a", then keeps the
            // second "..", giving "../b", while "/../b" gives "/b".
            if (!parts.empty() && parts.back() != "..") parts.pop_back();
            else if (!rooted) parts.push_back(part);
            continue;
        }
        parts.push_back(part);
    }
    std::string out = rooted ? "/" : "";
    for (std::size_t k = 0; k < parts.size(); ++k) {
        if (k) out += '/';
        out += parts[k];
    }
    return out.empty() ? "." : out;
}

bool isReservedDeviceName(std::string_view part) {
    // Cutting at the first dot, not the last, makes "nul.tar.gz" count as "nul"; without a dot the
    // whole part is kept.
    std::string_view base = part.substr(0, part.find('.'));
    while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
    std::string upper(base);
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" || upper == "CONOUT$")
        return true;
    if (upper.size() < 4 || (!upper.starts_with("COM") && !upper.starts_with("LPT"))) return false;
    // The size check above leaves at least one byte here. "com1.txt" arrives as "1" and is
    // reserved; "COM10" arrives as "10" and is not.
    std::string_view number = std::string_view(upper).substr(3);
    // A digit, or a superscript one, two or three (U+00B9, U+00B2, U+00B3).
    return (number.size() == 1 && number[0] >= '0' && number[0] <= '9') || number == "\xC2\xB9" ||
           number == "\xC2\xB2" || number == "\xC2\xB3";
}

std::optional<std::string> entryTarget(std::string_view name, std::string_view prefix) {
    if (!name.starts_with(prefix) || name.ends_with('/')) return std::nullopt;
    // Cleaning comes after the prefix is cut off, so ".." is measured from the pack's own folder:
    // with prefix "bar/", "bar/a/../b.js" lands at "b.js" and "bar/../x" becomes "../x", which is
    // skipped.
    std::string rel = cleanSlashPath(name.substr(prefix.size()));
    if (rel == "." || rel == ".." || rel.starts_with("../") || rel.starts_with('/') ||
        rel.find(':') != std::string::npos)
        return std::nullopt;
    // Parts are checked on the cleaned path, the one returned. Windows drops trailing dots and
    // spaces, so "index.html." would otherwise name the same file as "index.html".
    for (std::size_t i = 0; i <= rel.size();) {
        std::size_t j = rel.find('/', i);
        if (j == std::string::npos) j = rel.size();
        std::string_view part = std::string_view(rel).substr(i, j - i);
        i = j + 1;
        if (part.find('\0') != std::string_view::npos || part.ends_with('.') || part.ends_with(' ') ||
            isReservedDeviceName(part))
            return std::nullopt;
    }
    return rel;
}

std::optional<std::size_t> findDescription(const std::vector<std::string>& names) {
    std::optional<std::size_t> best;
    for (std::size_t i = 0; i < names.size(); ++i) {
        std::string_view n = names[i];
        std::size_t slash = n.rfind('/');
        std::string_view last = slash == std::string_view::npos ? n : n.substr(slash + 1);
        if (last != "meta.json") continue;
        // Strictly shorter, so an earlier entry wins a tie.
        if (!best || n.size() < names[*best].size()) best = i;
    }
    return best;
}

std::string chooseId(const boost::json::object& meta, std::string_view prefix, std::string_view fileName) {
    // An `id` that is missing, not text or not valid is no error; the choice falls through to the
    // names.
    if (auto it = meta.find("id"); it != meta.end() && it->value().is_string()) {
        std::string_view id = it->value().as_string();
        if (isOverlayId(id)) return std::string(id);
    }
    if (prefix.ends_with('/')) prefix.remove_suffix(1);
    // A nested prefix keeps all its folders: "sets/Blue Bar/" gives "sets-blue-bar". With
    // meta.json at the archive's root the prefix is empty, and the file name decides.
    std::string id = slug(prefix);
    if (id.empty()) id = slug(fileName);
    return id;
}

}  // namespace tolvane
