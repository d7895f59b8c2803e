// Premiere timeline writer: the export description as an XMEML version 4 document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// One still on the timeline. Frames count from the video's first frame (frame 0).
struct ExportClip {
    std::string file;        ///< the PNG's file name inside the export folder
    std::int64_t start = 0;  ///< first frame on which it shows
    std::int64_t end = 0;    ///< frame at which it stops showing (exclusive)
};

/// One set of stills (one box of the scorecard), written as its own nested sequence.
struct ExportSeq {
    std::string name;
    std::vector<ExportClip> clips;
};

/// A moment marked on the top-level sequence (a four, a six, a wicket), shown by Premiere as a
/// sequence marker.
struct ExportMarker {
    std::string name;
    std::string comment;
    std::int64_t in = 0;  ///< frame of the moment
};

/// The export description, as the dashboard uploads it (JSON keys in lower camel case).
struct ExportMeta {
    std::string name;
    std::int64_t timebase = 0;  ///< nominal frames per second
    bool ntsc = false;          ///< true when the real rate is timebase × 1000/1001
    std::int64_t width = 0;
    std::int64_t height = 0;
    std::int64_t duration = 0;  ///< sequence length in frames
    std::vector<ExportClip> clips;
    std::vector<ExportSeq> sequences;
    std::string video;  ///< the video the stills were made for; not used by the writer
    std::vector<ExportMarker> markers;  ///< sequence markers; none leaves the document as it always was
    std::string chapters;               ///< YouTube chapter lines for a file beside the timeline; not used by the writer
};

/// Replaces & < > " and ' by their XML entities.
std::string xmlEsc(std::string_view text);

/// An absolute Windows path as the "file://localhost/" URL that Premiere reads: backslashes become
/// slashes, one leading slash goes, a drive "C:" becomes "C%3a", and every other segment is
/// percent-encoded as a URI path segment (upper-case hex). "\\server\share\a.png" becomes
/// "file://localhost//server/share/a.png".
std::string fileURL(std::string_view path);

/// The whole timeline document for `sequences` (at least one) whose stills lie in `folder` (an
/// absolute path; stills are joined to it with a backslash). `meta` gives the frame rate, frame
/// size and duration. One set becomes one track of the top-level sequence named `name`; several
/// become one nested sequence each, sitting as one clip on its own track (sets without clips are
/// left out). `meta.markers` become point markers of the top-level sequence, after its media.
/// Pure: touches no file and cannot fail.
std::string buildXMEML(std::string_view name, const std::vector<ExportSeq>& sequences, std::string_view folder,
                       const ExportMeta& meta);

}  // namespace tolvane
