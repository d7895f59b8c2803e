// Tests for content sniffing by byte signatures and the extension table.
#include "common/mime_sniff.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;
using tolvane::mime::byExtension;
using tolvane::mime::sniff;

constexpr std::string_view kHtml = "text/html; charset=utf-8";
// This is also the answer for input that matches no signature and holds no binary byte, including
// empty input.
constexpr std::string_view kText = "text/plain; charset=utf-8";
// The answer when no signature matches and a binary byte is seen. NUL, \x01 and the vertical tab
// count as binary here, while ESC and DEL do not.
constexpr std::string_view kBinary = "application/octet-stream";

// An MPEG audio frame of `length` bytes starting with `header`, the rest filled with printable bytes.
std::string mp3Frame(const std::string& header, std::size_t length) { return header + std::string(length - 4, 'U'); }

// Only the first 512 bytes count. After 507 spaces, "<html" fills bytes 507 to 511 and its ">"
// falls just outside, so the tag has no terminator and the result is text. In the same way a \x01
// after 512 letters goes unseen.
TEST(MimeSniff, Signatures) {
    struct Case {
        const char* name;
        // The input must be a std::string with its own length, and literals that hold a NUL need
        // the s suffix. Without it the ico row, which starts with a NUL, would become an empty
        // string and be taken for text.
        std::string in;
        std::string_view want;
    };
    // These 21 bytes are the common start of the webm rows, which add the 42 82 element, its size
    // and the document type. The type is found right after them, at offset 21, but not behind 20
    // filler bytes at offset 41. In the two-byte size row, 40 06 means six bytes: two zeros of
    // padding and "webm".
    const std::string ebml = "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\xF2\x81\x04\x42\xF3\x81\x08"s;
    // The frame length follows from the header: 144 * 128000 / 44100 is 417.96, cut to 417.
    // Without an ID3 tag one header isn't enough; a second must start exactly at that offset, so
    // the mp3 row appends the header again after a 417-byte frame.
    const std::string mpeg1Header = "\xFF\xFB\x90\x44"s;  // MPEG-1 Layer III, 128 kbit/s, 44.1 kHz: 417-byte frames
    // The factor is 72 and not 144 for this version: 72 * 64000 / 22050 is 208.98, cut to 208.
    // Using the other factor would look for the second header in the wrong place.
    const std::string mpeg2Header = "\xFF\xF3\x80\x44"s;  // MPEG-2 Layer III, 64 kbit/s, 22.05 kHz: 208-byte frames
    // Some literals are split, as in "\x00" "asm", because a hex escape takes in all the hex
    // digits that follow; joined, the "a" would become part of the number. In the mp4 rows the
    // first four bytes are the box size: 0x18 is 24, the full length of the data, while 0x40 asks
    // for 64 bytes that aren't there and 0x0E is no multiple of 4.
    const Case cases[] = {
        // HTML: case-insensitive tags after optional whitespace, then a space or '>'.
        {"doctype", "<!DOCTYPE HTML><html>", kHtml},
        {"doctype lower case after whitespace", " \t\r\n\f<!doctype html>", kHtml},
        {"html tag", "<HtMl lang=en>", kHtml},
        {"short tags", "<b>bold</b>", kHtml},
        {"paragraph", "<p>", kHtml},
        {"comment", "<!-- note -->", kHtml},
        {"script", "<script>x()</script>", kHtml},
        {"heading", "<h1 class=t>", kHtml},
        {"tag not terminated", "<htmlx>", kText},
        {"tag followed by newline", "<p\n>", kText},
        {"tag at the very end", "<b", kText},
        {"comment not followed by space or >", "<!--x-->", kText},
        {"vertical tab is not whitespace", "\v<html>", kBinary},
        {"terminator past the sniffed bytes", std::string(507, ' ') + "<html>", kText},
        // XML, PDF, PostScript, byte order marks.
        {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
        {"xml after whitespace", "\n  <?xml", "text/xml; charset=utf-8"},
        {"xml is case-sensitive", "<?XML", kText},
        {"pdf", "%PDF-1.7\n", "application/pdf"},
        {"pdf does not skip whitespace", " %PDF-1.7", kText},
        {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
        {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
        {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
        {"utf-8 bom", "\xEF\xBB\xBFhi", kText},
        {"utf-16be bom too short", "\xFE\xFF\x01"s, kBinary},
        // Images.
        {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
        {"cur", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
        {"bmp", "BM\x36\x00\x0C\x00"s, "image/bmp"},
        {"gif87a", "GIF87a\x01\x00"s, "image/gif"},
        {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
        {"webp", "RIFF\x24\x10\x00\x00WEBPVP8 "s, "image/webp"},
        {"riff of another kind", "RIFF\x24\x10\x00\x00WEBQVP8 "s, kBinary},
        {"png", "\x89PNG\r\n\x1A\n\x00\x00\x00\rIHDR"s, "image/png"},
        {"png one byte short", "\x89PNG\r\n\x1A"s, kBinary},
        {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
        // Audio and video.
        {"basic audio", ".snd\x00\x00\x00\x18"s, "audio/basic"},
        {"aiff", "FORM\x00\x01\x00\x00" "AIFFCOMM"s, "audio/aiff"},
        {"mp3 with id3", "ID3\x04\x00"s, "audio/mpeg"},
        {"ogg", "OggS\x00\x02"s, "application/ogg"},
        {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
        {"midi with wrong header length", "MThd\x00\x00\x00\x07\x00\x01"s, kBinary},
        {"avi", "RIFF\x00\x10\x00\x00" "AVI LIST"s, "video/avi"},
        {"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
        {"mp4 major brand", "\x00\x00\x00\x18" "ftypmp42\x00\x00\x00\x00isommp42"s, "video/mp4"},
        {"mp4 compatible brand", "\x00\x00\x00\x18" "ftypisom\x00\x00\x02\x00iso2mp41"s, "video/mp4"},
        {"mp4 brand only in the version field", "\x00\x00\x00\x14" "ftypisommp4\x00" "avc1"s, kBinary},
        {"mp4 box larger than the data", "\x00\x00\x00\x40" "ftypisom\x00\x00\x02\x00iso2mp41"s, kBinary},
        {"mp4 box size not a multiple of 4", "\x00\x00\x00\x0E" "ftypmp42\x00\x00"s, kBinary},
        {"webm", ebml + "\x42\x82\x84webm\x42\x87\x81\x04"s, "video/webm"},
        {"webm two-byte size and zero padding", ebml + "\x42\x82\x40\x06\x00\x00webm"s, "video/webm"},
        {"matroska is not webm", ebml + "\x42\x82\x88matroska"s, kBinary},
        {"webm doctype too far in", ebml + std::string(20, '\x01') + "\x42\x82\x84webm"s, kBinary},
        {"mp3 without id3", mp3Frame(mpeg1Header, 417) + mpeg1Header, "audio/mpeg"},
        {"mpeg-2 mp3 without id3", mp3Frame(mpeg2Header, 208) + mpeg2Header, "audio/mpeg"},
        // Frame header bytes are not binary data bytes, so what is not mp3 here counts as text.
        {"mp3 frame not followed by another", mp3Frame(mpeg1Header, 417) + "UUUU", kText},
        {"mp3 second frame past the data", mp3Frame(mpeg1Header, 417), kText},
        {"layer II frames are not mp3", mp3Frame("\xFF\xFD\x90\x44"s, 417) + "\xFF\xFD\x90\x44"s, kText},
        // Fonts.
        {"embedded opentype", std::string(34, '\x01') + "LP", "application/vnd.ms-fontobject"},
        {"truetype", "\x00\x01\x00\x00\x00\x0F"s, "font/ttf"},
        {"opentype", "OTTO\x00\x0A"s, "font/otf"},
        {"font collection", "ttcf\x00\x01"s, "font/collection"},
        {"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        {"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        // Archives and WebAssembly.
        {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
        {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
        {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
        {"wasm", "\x00" "asm\x01\x00\x00\x00"s, "application/wasm"},
        // Text or binary.
        {"empty", "", kText},
        {"plain text with escape and DEL", "line\r\n\tcolour \x1B[1m \x7F done", kText},
        {"utf-8 text", "h\xC3\xA9llo", kText},
        {"text with a NUL", "text with a \x00 inside"s, kBinary},
        {"binary byte after the sniffed bytes", std::string(512, 'a') + "\x01", kText},
    };
    for (const auto& c : cases) {
        // The inputs are often unprintable, so the row name is what identifies a failing case.
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sniff(c.in), c.want);
    }
}

// The lookup ignores case but needs the dot and a match of the whole extension: ".pngpngpng"
// starts like a known one and still gives nothing.
TEST(MimeSniff, ByExtension) {
    struct Case {
        const char* name;
        const char* in;
        // An empty result means the extension is unknown. There is no octet-stream default here,
        // so a caller can tell "unknown" from a real type.
        std::string_view want;
    };
    // This table and sniff() answer independently and may differ for the same format: ".wav" gives
    // audio/wav, whereas sniffed wave data gives audio/wave.
    const Case cases[] = {
        {"upper case", ".PNG", "image/png"},
        {"mixed case", ".Html", "text/html; charset=utf-8"},
        {"htm", ".htm", "text/html; charset=utf-8"},
        {"module script", ".mjs", "text/javascript; charset=utf-8"},
        {"json", ".json", "application/json"},
        {"xml", ".xml", "text/xml; charset=utf-8"},
        {"svg", ".svg", "image/svg+xml"},
        {"woff2 not woff", ".woff2", "font/woff2"},
        {"wav", ".wav", "audio/wav"},
        {"wasm", ".wasm", "application/wasm"},
        {"unknown", ".exe", ""},
        {"without the dot", "png", ""},
        {"just a dot", ".", ""},
        {"empty", "", ""},
        {"longer than any known", ".pngpngpng", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(byExtension(c.in), c.want);
    }
}

}  // namespace
