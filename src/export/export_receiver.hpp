// Export receiver: POST /api/export turns an uploaded export into a folder of stills with its
// Premiere timeline and instructions; POST /api/open-folder opens export and data folders.
#pragma once

#include "common/multipart.hpp"
#include "export/xmeml.hpp"
#include "http/http_types.hpp"

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane {

struct App;

/// Limits of an export upload and of the open-folder request.
inline constexpr std::uint64_t kMaxExportBody = 2147483648;      ///< whole request body (2 GiB)
inline constexpr std::size_t kMaxExportMeta = 4 * 1024 * 1024;   ///< the description part
inline constexpr std::uint64_t kMaxStillBytes = 64 * 1024 * 1024;  ///< one still
inline constexpr std::size_t kMaxStills = 5000;
inline constexpr std::size_t kMaxExportSets = 8;
inline constexpr std::size_t kMaxSafeName = 60;  ///< characters
inline constexpr std::size_t kMaxOpenFolderBody = 4096;
inline constexpr std::size_t kMaxExportMarkers = 5000;

/// Name of the instructions file written into every export folder.
inline constexpr std::string_view kInstructionsFile = "HOW TO USE IN PREMIERE.txt";
/// Name of the YouTube chapters file, written beside the timeline when the export asks for it.
inline constexpr std::string_view kChaptersFile = "YouTube chapters.txt";
/// What an empty export name becomes.
inline constexpr std::string_view kDefaultExportName = "Nets scorecard";

/// A failed export: the status and the message for the user; `code`, when set, is the system's
/// error of a failed write, whose reason follows the message (see replyText).
struct ExportFailure {
    unsigned status = 400;
    std::string_view message;
    std::error_code code = {};

    /// The message, with ": <reason>." after it for a failed write.
    std::string replyText() const;
};

/// A stored export.
struct ExportResult {
    std::filesystem::path folder;
    std::filesystem::path xml;
    std::size_t count = 0;  ///< clips over all sets
    std::filesystem::path chapters;  ///< the YouTube chapters file; empty when none was asked for or it couldn't be written
};

/// The folders export folders are made in, in order of preference: "Tolvane Studio/Exports" in
/// the Documents folder when that is known, then "exports" in the data folder. Absolute paths.
std::vector<std::filesystem::path> exportRoots(const App& app);

/// What names this data folder's export staging folders in the shared export roots, so that a
/// start sweeps only what a crash of a copy on the same data folder left behind.
std::string exportStagingOwner(const App& app);

/// Removes the staging folders that uploads cut short by a crash left in `roots`: those of
/// `owner`, and those of versions that named them without an owner. Called at start.
void removeStaleExportStaging(const std::vector<std::filesystem::path>& roots, std::string_view owner);

/// Whether the absolute form of `p` lies inside (or is) one of `roots`.
bool insideExports(const std::vector<std::filesystem::path>& roots, const std::filesystem::path& p);

/// The folder-safe form of an export name: white space trimmed, control characters and
/// < > : " / \ | ? * made hyphens, dots and spaces trimmed, at most 60 characters, and
/// "Nets scorecard" when nothing is left. Invalid UTF-8 bytes become U+FFFD.
std::string safeFolderName(std::string_view name);

/// Whether a still's file name is acceptable: ^[A-Za-z0-9_.-]{1,80}\.png$.
bool isStillName(std::string_view name);

/// Whether an Origin header value may upload an export: a URL whose host name (no port, no
/// brackets) is exactly "127.0.0.1", "localhost" or "::1". An empty value counts as no header.
bool exportOriginAllowed(std::string_view origin);

/// Text with every line feed turned into a carriage return and line feed, for files read in Notepad.
std::string windowsLineEnds(std::string_view text);

/// Decodes the JSON export description over `meta`, as a second description part does: keys
/// match without regard to case, keys that are missing or null keep their value (a null list
/// empties it), numbers must be whole and fit 64 bits. False when the text is not such a
/// description; `meta` may then be partly changed.
bool decodeExportMeta(std::string_view text, ExportMeta& meta);

/// An export folder's name: "<safe name> <YYYY-MM-DD HH-MM-SS>", and " (n)" after it when n >= 2.
std::string exportFolderName(std::string_view safeName, const std::tm& when, int n);

/// The instructions file for an export with `sets` sets (one, or the boxes text for more), with
/// Windows line ends; `video`, when not empty, is named on a last line.
std::string instructionsText(std::size_t sets, std::string_view video);

/// The name to select when opening `folder`: the base name of `select` when it is a plain file
/// name (no separators, ":", quotes or control characters) of an entry that exists in `folder`;
/// else empty, and the folder opens without a selection.
std::string selectableName(const std::filesystem::path& folder, std::string_view select);

/// One export upload from the first body byte to the renamed folder. It owns its staging folder
/// (".export-<owner>-…" in the chosen root) until the rename and removes it on failure or when destroyed
/// before. Plain blocking code for the work pool; one thread at a time.
class ExportUpload : private multipart::Sink {
public:
    explicit ExportUpload(std::string_view boundary);
    ~ExportUpload() override;
    ExportUpload(const ExportUpload&) = delete;
    ExportUpload& operator=(const ExportUpload&) = delete;

    /// Chooses the first root that can be created and makes the staging folder in it, named for
    /// `owner` (exportStagingOwner).
    std::optional<ExportFailure> begin(const std::vector<std::filesystem::path>& roots, std::string_view owner = {});

    /// Reads the next bytes of the body, storing stills as they arrive. False once the upload has
    /// failed; finish then gives the failure.
    bool feed(std::string_view bytes);

    /// Ends the upload: `bodyComplete` tells whether the request body arrived whole. Checks the
    /// description, writes the timeline and the instructions beside the stills and renames the
    /// staging folder to the export folder, so the folder appears whole or not at all. On a
    /// failure nothing is left behind.
    std::expected<ExportResult, ExportFailure> finish(bool bodyComplete);

    /// Gives up: the staging folder goes (unless the export folder was already made).
    void abandon();

    /// The staging folder (empty before begin).
    const std::filesystem::path& stagingFolder() const { return staging_; }

private:
    enum class PartKind { ignored, meta, still };

    bool partBegin(const multipart::PartHead& head) override;
    bool partData(std::string_view bytes) override;
    bool partEnd() override;

    /// Opens the file for a still part (the first steps of saveExportPart).
    bool saveExportPart(std::string_view fileName);
    bool fail(ExportFailure f);
    void closeStill();
    void removeStaging();

    multipart::Reader reader_;
    std::filesystem::path root_;
    std::filesystem::path staging_;
    std::optional<ExportFailure> failure_;
    bool committed_ = false;

    PartKind part_ = PartKind::ignored;
    std::string metaText_;
    struct StillFile;
    std::unique_ptr<StillFile> still_;  ///< the still being stored
    std::string stillName_;
    std::uint64_t stillBytes_ = 0;

    ExportMeta meta_;
    bool sawMeta_ = false;
    std::set<std::string> saved_;  ///< the saved-file set
};

/// The handler of POST /api/export.
http::Handler exportHandler(App& app);

/// The handler of POST /api/open-folder.
http::Handler openFolderHandler(App& app);

}  // namespace tolvane
