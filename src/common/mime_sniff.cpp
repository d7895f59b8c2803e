// Content sniffing by byte signatures, and the extension table.
#include "common/mime_sniff.hpp"

#include <array>
#include <cstdint>
#include <span>

namespace tolvane::mime {

namespace {

using namespace std::string_view_literals;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kOctetStream = "application/octet-stream";

std::uint8_t at(std::string_view d, std::size_t i) { return static_cast<std::uint8_t>(d[i]); }

bool isWhitespace(std::uint8_t b) { return b == '\t' || b == '\n' || b == '\f' || b == '\r' || b == ' '; }

bool isTagTerminating(std::uint8_t b) { return b == ' ' || b == '>'; }

// Bytes that do not occur in text: C0 controls other than TAB, LF, FF, CR and ESC.
bool isBinaryDataByte(std::uint8_t b) {
    return b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F);
}

// A byte signature. Each data byte is ANDed with the mask byte before comparing (0x00 ignores a byte); an empty
// mask compares every byte exactly. With `skipWhitespace` the signature may follow leading whitespace bytes.
struct Signature {
    std::string_view pattern;
    std::string_view mask;
    std::string_view type;
    bool skipWhitespace = false;
};

bool matches(std::string_view data, const Signature& sig) {
    std::size_t s = 0;
    if (sig.skipWhitespace)
        while (s < data.size() && isWhitespace(at(data, s))) ++s;
    if (data.size() - s < sig.pattern.size()) return false;
    for (std::size_t p = 0; p < sig.pattern.size(); ++p) {
        std::uint8_t b = at(data, s + p);
        if (!sig.mask.empty()) b &= static_cast<std::uint8_t>(sig.mask[p]);
        if (b != static_cast<std::uint8_t>(sig.pattern[p])) return false;
    }
    return true;
}

std::string_view firstMatch(std::string_view data, std::span<const Signature> table) {
    for (const auto& sig : table)
        if (matches(data, sig)) return sig.type;
    return {};
}

// HTML openings, matched after leading whitespace, letters in any case, and only when a space or '>' follows:
// "<br>" and "<b " are HTML, "<bra" is not.
constexpr std::array<std::string_view, 17> kHtmlTags = {
    "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
    "<A",             "<STYLE", "<TITLE", "<B",     "<BODY",   "<BR", "<P",  "<!--",
};

bool matchesHtmlTag(std::string_view data, std::size_t firstNonWs, std::string_view tag) {
    if (data.size() - firstNonWs < tag.size() + 1) return false;
    for (std::size_t i = 0; i < tag.size(); ++i) {
        std::uint8_t b = at(data, firstNonWs + i);
        char t = tag[i];
        if (t >= 'A' && t <= 'Z') b &= 0xDF;
        if (b != static_cast<std::uint8_t>(t)) return false;
    }
    return isTagTerminating(at(data, firstNonWs + tag.size()));
}

constexpr Signature kDocumentSignatures[] = {
    {"<?xml", {}, kXml, true},
    {"%PDF-", {}, "application/pdf"},
    {"%!PS-Adobe-", {}, "application/postscript"},
    // Byte order marks, each followed by at least one more byte (two for UTF-16).
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, kText},
};

constexpr Signature kImageSignatures[] = {
    {"\x00\x00\x01\x00"sv, {}, "image/x-icon"},  // icon
    {"\x00\x00\x02\x00"sv, {}, "image/x-icon"},  // cursor
    {"BM", {}, "image/bmp"},
    {"GIF87a", {}, "image/gif"},
    {"GIF89a", {}, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\x0D\x0A\x1A\x0A"sv, {}, "image/png"},
    {"\xFF\xD8\xFF"sv, {}, "image/jpeg"},
};

constexpr Signature kAudioVideoSignatures[] = {
    {".snd", {}, "audio/basic"},
    {"FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3", {}, "audio/mpeg"},
    {"OggS\x00"sv, {}, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, {}, "audio/midi"},
    {"RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
};

constexpr Signature kFontSignatures[] = {
    // Embedded OpenType: "LP" after 34 bytes of any value.
    {"\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
     "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
     "application/vnd.ms-fontobject"},
    {"\x00\x01\x00\x00"sv, {}, "font/ttf"},
    {"OTTO", {}, "font/otf"},
    {"ttcf", {}, "font/collection"},
    {"wOFF", {}, "font/woff"},
    {"wOF2", {}, "font/woff2"},
};

constexpr Signature kArchiveSignatures[] = {
    {"\x1F\x8B\x08"sv, {}, "application/x-gzip"},
    {"PK\x03\x04"sv, {}, "application/zip"},
    // RAR: the long-published "Rar " form, then the signatures RAR files really start with (1.5-4.x, then 5+).
    {"Rar \x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x00"sv, {}, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, {}, "application/x-rar-compressed"},
    {"\x00" "asm"sv, {}, "application/wasm"},  // a WebAssembly module, not an archive, but checked at this point
};

constexpr bool masksFit(std::span<const Signature> table) {
    for (const auto& sig : table)
        if (sig.pattern.empty() || (!sig.mask.empty() && sig.mask.size() != sig.pattern.size())) return false;
    return true;
}
static_assert(masksFit(kDocumentSignatures) && masksFit(kImageSignatures) && masksFit(kAudioVideoSignatures) &&
              masksFit(kFontSignatures) && masksFit(kArchiveSignatures));

// An ISO base media file whose leading "ftyp" box names an "mp4" brand, as major brand or compatible brand.
bool matchesMp4(std::string_view d) {
    if (d.size() < 12) return false;
    std::uint32_t boxSize = std::uint32_t{at(d, 0)} << 24 | std::uint32_t{at(d, 1)} << 16 |
                            std::uint32_t{at(d, 2)} << 8 | std::uint32_t{at(d, 3)};
    if (d.size() < boxSize || boxSize % 4 != 0) return false;
    if (d.substr(4, 4) != "ftyp") return false;
    if (d.substr(8, 3) == "mp4") return true;
    // Bytes 12..15 are the major brand's version; the compatible brands follow, four bytes each.
    for (std::size_t i = 16; i < boxSize; i += 4)
        if (d.substr(i, 3) == "mp4") return true;
    return false;
}

// Width in bytes of the EBML variable-length integer starting at d[i]: one more than the count of leading zero
// bits of its first byte, at most 8 and at most the bytes left.
std::size_t vintWidth(std::string_view d, std::size_t i) {
    std::size_t remaining = d.size() - i;
    std::size_t width = 1;
    std::uint8_t mask = 0x80;
    while (width < 8 && width < remaining) {
        if (at(d, i) & mask) break;
        mask >>= 1;
        ++width;
    }
    return width;
}

// An EBML file whose header, within its first 38 bytes, holds a DocType element (ID 42 82) with the value "webm",
// which may be preceded by zero bytes.
bool matchesWebm(std::string_view d) {
    if (d.size() < 4 || d.substr(0, 4) != "\x1A\x45\xDF\xA3"sv) return false;
    for (std::size_t i = 4; i < d.size() && i < 38; ++i) {
        if (i + 1 >= d.size() || at(d, i) != 0x42 || at(d, i + 1) != 0x82) continue;
        i += 2;
        if (i >= d.size()) return false;
        i += vintWidth(d, i);
        if (i + 4 > d.size()) return false;
        std::size_t s = i;
        while (s < d.size() && d[s] == '\0') ++s;
        if (d.substr(s, 4) == "webm") return true;
    }
    return false;
}

// MPEG audio Layer III frame header at d[s]: sync bits, a known MPEG version, Layer III, a bit rate that is not
// "bad", a known sample rate. Returns the frame length in bytes, or 0 when there is no such header.
std::size_t mp3FrameLength(std::string_view d, std::size_t s) {
    if (s > d.size() || d.size() - s < 4) return 0;
    std::uint8_t b1 = at(d, s + 1);
    std::uint8_t b2 = at(d, s + 2);
    if (at(d, s) != 0xFF || (b1 & 0xE0) != 0xE0) return 0;
    unsigned version = (b1 >> 3) & 3;  // 0: MPEG 2.5, 1: reserved, 2: MPEG 2, 3: MPEG 1
    unsigned layer = (b1 >> 1) & 3;    // 1: Layer III
    unsigned bitRateIndex = b2 >> 4;
    unsigned sampleRateIndex = (b2 >> 2) & 3;
    unsigned padding = (b2 >> 1) & 1;
    if (version == 1 || layer != 1 || bitRateIndex == 15 || sampleRateIndex == 3) return 0;

    static constexpr std::array<std::uint32_t, 15> kMpeg1Rates = {
        0, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 160000, 192000, 224000, 256000, 320000};
    static constexpr std::array<std::uint32_t, 15> kMpeg2Rates = {
        0, 8000, 16000, 24000, 32000, 40000, 48000, 56000, 64000, 80000, 96000, 112000, 128000, 144000, 160000};
    static constexpr std::array<std::uint32_t, 3> kSampleRates = {44100, 48000, 32000};

    bool mpeg1 = version == 3;
    std::uint32_t bitRate = mpeg1 ? kMpeg1Rates[bitRateIndex] : kMpeg2Rates[bitRateIndex];
    std::uint32_t sampleRate = kSampleRates[sampleRateIndex] >> (mpeg1 ? 0 : version == 2 ? 1 : 2);
    std::uint32_t scale = mpeg1 ? 144 : 72;  // samples per frame / 8
    return scale * bitRate / sampleRate + padding;
}

// Raw MPEG audio: a Layer III frame header at the start and another right after that frame.
bool matchesMp3WithoutId3(std::string_view d) {
    std::size_t length = mp3FrameLength(d, 0);
    if (length < 4 || length > d.size()) return false;
    return mp3FrameLength(d, length) != 0;
}

std::string_view sniffAudioVideo(std::string_view d) {
    if (auto t = firstMatch(d, kAudioVideoSignatures); !t.empty()) return t;
    if (matchesMp4(d)) return "video/mp4";
    if (matchesWebm(d)) return "video/webm";
    if (matchesMp3WithoutId3(d)) return "audio/mpeg";
    return {};
}

struct Extension {
    std::string_view ext;
    std::string_view type;
};

constexpr Extension kExtensions[] = {
    {".html", kHtml},
    {".htm", kHtml},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".txt", kText},
    {".xml", kXml},
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".ico", "image/x-icon"},
    {".avif", "image/avif"},
    {".mp4", "video/mp4"},
    {".webm", "video/webm"},
    {".mp3", "audio/mpeg"},
    {".wav", "audio/wav"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".pdf", "application/pdf"},
    {".wasm", "application/wasm"},
    {".zip", "application/zip"},
};

}  // namespace

std::string_view sniff(std::string_view firstBytes) {
    std::string_view d = firstBytes.substr(0, kSniffLength);

    std::size_t firstNonWs = 0;
    while (firstNonWs < d.size() && isWhitespace(at(d, firstNonWs))) ++firstNonWs;
    for (std::string_view tag : kHtmlTags)
        if (matchesHtmlTag(d, firstNonWs, tag)) return kHtml;

    if (auto t = firstMatch(d, kDocumentSignatures); !t.empty()) return t;
    if (auto t = firstMatch(d, kImageSignatures); !t.empty()) return t;
    if (auto t = sniffAudioVideo(d); !t.empty()) return t;
    if (auto t = firstMatch(d, kFontSignatures); !t.empty()) return t;
    if (auto t = firstMatch(d, kArchiveSignatures); !t.empty()) return t;

    for (char c : d)
        if (isBinaryDataByte(static_cast<std::uint8_t>(c))) return kOctetStream;
    return kText;
}

std::string_view byExtension(std::string_view ext) {
    char lower[8];
    if (ext.size() < 2 || ext.size() > sizeof lower || ext[0] != '.') return {};
    for (std::size_t i = 0; i < ext.size(); ++i) {
        char c = ext[i];
        lower[i] = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view key(lower, ext.size());
    for (const auto& e : kExtensions)
        if (e.ext == key) return e.type;
    return {};
}

}  // namespace tolvane::mime
