// Premiere timeline writer: one growing text buffer, written in document order.
#include "export/xmeml.hpp"

#include <charconv>

namespace tolvane {

// The five escaped characters are ASCII, so the bytes of multi-byte UTF-8 characters pass through
// unchanged. The reserve is only a lower bound: "R&D" grows from 3 bytes to 7.
std::string xmlEsc(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&apos;"; break;
        default: out += c;
        }
    }
    return out;
}

namespace {

// Takes an unsigned char so that UTF-8 bytes above 127 fail each range test and get
// percent-encoded. A colon is kept here, which is why fileURL treats the drive segment itself.
bool keptInSegment(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    switch (c) {
    case '-': case '_': case '.': case '~': case '$': case '&': case '+': case ':': case '=': case '@':
        return true;
    default:
        return false;
    }
}

// Encodes byte by byte: a space (0x20) becomes "%20", and the two bytes C3 A9 become "%C3%A9". The
// loop variable must stay unsigned, or the shift could give a negative index into kHex. A percent
// sign is encoded too, so text that is already encoded gets encoded again.
void appendSegment(std::string& out, std::string_view seg) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (unsigned char c : seg) {
        if (keptInSegment(c)) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
}

void appendInt(std::string& out, std::int64_t v) {
    char buf[24];
    // The longest 64-bit value takes 20 characters with its sign, so 24 bytes always suffice and
    // ec needs no check.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, end);
}

/// Writes the document; the three counters live here.
class Writer {
public:
    // Builds the fragments that repeat through the document once. rate_ must be complete first,
    // because timecode_ and format_ embed it. The writer keeps a reference to `meta` and a view of
    // `folder`, so both must outlive it.
    Writer(const ExportMeta& meta, std::string_view folder) : meta_(meta), folder_(folder) {
        rate_ = "<rate><timebase>";
        appendInt(rate_, meta.timebase);
        rate_ += "</timebase><ntsc>";
        rate_ += meta.ntsc ? "TRUE" : "FALSE";
        rate_ += "</ntsc></rate>";

        timecode_ = "<timecode>" + rate_ +
                    "<string>00:00:00:00</string><frame>0</frame><displayformat>NDF</displayformat></timecode>";

        format_ = "<format><samplecharacteristics>" + rate_ + "<width>";
        appendInt(format_, meta.width);
        format_ += "</width><height>";
        appendInt(format_, meta.height);
        format_ += "</height><anamorphic>FALSE</anamorphic><pixelaspectratio>square</pixelaspectratio>"
                   "<fielddominance>none</fielddominance></samplecharacteristics></format>";
    }

    // Good for one document per Writer: the counters are not reset and the buffer is moved out at
    // the end.
    std::string build(std::string_view name, const std::vector<ExportSeq>& sequences) {
        std::size_t clips = 0;
        for (const auto& s : sequences) clips += s.clips.size();
        // An estimate that saves regrowth; a wrong guess costs only speed. With 100 clips and a
        // 40-byte folder it reserves 1024 + 100 * 780 = 79024 bytes.
        out_.reserve(1024 + clips * (700 + 2 * folder_.size()));

        out_ += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE xmeml>\n<xmeml version=\"4\">\n";
        sequenceHead(name);
        // A single set is written straight into the top-level sequence, so its own name goes
        // unused, and without clips it still gives an empty track.
        if (sequences.size() == 1) {
            stillTrack(sequences.front().clips);
        } else {
            for (const auto& s : sequences) {
                if (s.clips.empty()) continue;
                out_ += "<track>\n<clipitem id=\"clipitem-";
                // Wrapper clips and stills share one counter, so ids stay unique over the
                // document. Sets of 2 and 3 clips give wrapper 1, stills 2 and 3, wrapper 4,
                // stills 5 to 7. Skipped sets use no number.
                appendInt(out_, ++clipItem_);
                out_ += "\"><name>";
                out_ += xmlEsc(s.name);
                out_ += "</name><enabled>TRUE</enabled><duration>";
                appendInt(out_, meta_.duration);
                out_ += "</duration>";
                out_ += rate_;
                out_ += "<start>0</start><end>";
                appendInt(out_, meta_.duration);
                out_ += "</end><in>0</in><out>";
                appendInt(out_, meta_.duration);
                out_ += "</out>\n";
                sequenceHead(s.name);
                stillTrack(s.clips);
                out_ += "</video></media></sequence>\n";
                out_ += "</clipitem>\n<enabled>TRUE</enabled><locked>FALSE</locked></track>\n";
            }
        }
        out_ += "</video></media>";
        // Must come after the media is closed and before the sequence is, so that the markers
        // belong to the top-level sequence.
        markers();
        out_ += "</sequence>\n";
        out_ += "</xmeml>\n";
        // out_ is a member, so a plain return would copy the whole document.
        return std::move(out_);
    }

private:
    // Leaves the sequence, media and video elements open; build adds the tracks and closes them in
    // both of its uses.
    void sequenceHead(std::string_view name) {
        out_ += "<sequence id=\"sequence-";
        appendInt(out_, ++sequence_);
        out_ += "\"><name>";
        out_ += xmlEsc(name);
        out_ += "</name><duration>";
        appendInt(out_, meta_.duration);
        out_ += "</duration>";
        out_ += rate_;
        out_ += timecode_;
        out_ += "\n<media><video>";
        out_ += format_;
        out_ += "\n";
    }

    /// Point markers (out -1) in the order given, each on its own line.
    void markers() {
        if (meta_.markers.empty()) return;
        out_ += '\n';
        for (const auto& m : meta_.markers) {
            out_ += "<marker><comment>";
            out_ += xmlEsc(m.comment);
            out_ += "</comment><name>";
            out_ += xmlEsc(m.name);
            out_ += "</name><in>";
            appendInt(out_, m.in);
            out_ += "</in><out>-1</out></marker>\n";
        }
    }

    void stillTrack(const std::vector<ExportClip>& clips) {
        out_ += "<track>\n";
        std::string path;
        for (const auto& c : clips) {
            // The end is exclusive, so the difference is the length: start 100 and end 150 give 50
            // frames, written as in 0 and out 50.
            std::int64_t d = c.end - c.start;
            std::string name = xmlEsc(c.file);
            out_ += "<clipitem id=\"clipitem-";
            appendInt(out_, ++clipItem_);
            out_ += "\"><name>";
            out_ += name;
            out_ += "</name><enabled>TRUE</enabled><duration>";
            appendInt(out_, d);
            out_ += "</duration>";
            out_ += rate_;
            out_ += "<start>";
            appendInt(out_, c.start);
            out_ += "</start><end>";
            appendInt(out_, c.end);
            out_ += "</end><in>0</in><out>";
            appendInt(out_, d);
            out_ += "</out><alphatype>straight</alphatype><file id=\"file-";
            // Each clip gets a file id of its own and a full file element, even when two clips
            // name the same still.
            appendInt(out_, ++file_);
            out_ += "\"><name>";
            out_ += name;
            out_ += "</name><pathurl>";
            // Reuses the buffer of the previous clip; assign drops that clip's path first.
            path.assign(folder_);
            path += '\\';
            path += c.file;
            // The URL is made from the raw file name and escaped afterwards. fileURL keeps "&", so
            // XML escaping is still needed, while passing the escaped `name` would escape it
            // twice.
            out_ += xmlEsc(fileURL(path));
            out_ += "</pathurl>";
            out_ += rate_;
            out_ += "<duration>";
            appendInt(out_, d);
            out_ += "</duration><media><video><samplecharacteristics><width>";
            appendInt(out_, meta_.width);
            out_ += "</width><height>";
            appendInt(out_, meta_.height);
            out_ += "</height></samplecharacteristics></video></media></file></clipitem>\n";
        }
        out_ += "<enabled>TRUE</enabled><locked>FALSE</locked></track>\n";
    }

    const ExportMeta& meta_;
    std::string_view folder_;
    std::string rate_, timecode_, format_;
    std::string out_;
    // Incremented before use, so ids start at 1, and sequence-1 is the top-level sequence.
    std::int64_t sequence_ = 0, clipItem_ = 0, file_ = 0;
};

}  // namespace

std::string fileURL(std::string_view path) {
    std::string p(path);
    for (char& c : p)
        if (c == '\\') c = '/';
    std::string_view rest = p;
    // Only one slash goes. A share path keeps its second one, which makes the first segment empty
    // and yields the double slash after the host.
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);

    std::string out = "file://localhost/";
    out.reserve(out.size() + rest.size() + rest.size() / 4);
    bool first = true;
    while (true) {
        std::size_t slash = rest.find('/');
        std::string_view seg = rest.substr(0, slash);
        if (first && seg.size() == 2 && seg[1] == ':') {
            out += seg[0];
            out += "%3a";
        } else {
            appendSegment(out, seg);
        }
        first = false;
        // Tested after the segment is written, so the last one is included; a path ending in a
        // slash runs one more round with an empty segment and keeps that slash.
        if (slash == std::string_view::npos) break;
        out += '/';
        rest.remove_prefix(slash + 1);
    }
    return out;
}

std::string buildXMEML(std::string_view name, const std::vector<ExportSeq>& sequences, std::string_view folder,
                       const ExportMeta& meta) {
    return Writer(meta, folder).build(name, sequences);
}

}  // namespace tolvane
