// The image library: the user's images in the data folder's library folder, uploaded, listed,
// served and deleted, with the file-name rules and the image type table.
#pragma once

#include "server/app.hpp"
#include "http/http_types.hpp"
#include "http/router.hpp"

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace tolvane::library {

/// Largest image upload in bytes (20 MB).
inline constexpr std::size_t kMaxImageBytes = 20 * 1024 * 1024;
/// Longest stem of a cleaned file name, in characters.
inline constexpr std::size_t kMaxStemLength = 60;

inline constexpr std::string_view kNotImageName = "Only PNG, JPG, GIF, WebP and SVG images can be added";
inline constexpr std::string_view kUploadBroken = "The upload didn't finish. Try again";
inline constexpr std::string_view kImageTooBig = "That image is too big (over 20 MB)";
inline constexpr std::string_view kNotAnImage = "That file isn't an image the app can read";
inline constexpr std::string_view kCouldNotSave = "Couldn't save the image";

/// The content type of a library image by the extension of its name (any case), or empty when
/// the extension is not one of .png, .jpg, .jpeg, .gif, .webp and .svg.
std::string_view imageType(std::string_view name);

/// Cleans a file name as the user had it into a library name: its last path element ("\" read as
/// "/", trailing slashes ignored, a drive prefix dropped), the stem reduced to letters, digits,
/// space, "-" and "_" (every other character, non-ASCII ones included, becomes one "-"), trimmed
/// of spaces, "-" and "_", cut to 60 characters, "image" when empty; then the lower-cased extension.
std::string safeAssetName(std::string_view raw);

/// Percent-encodes text as one URL path segment: letters, digits and "-._~$&+:=@" stay, every
/// other byte becomes "%XX" (a space "%20").
std::string escapePathSegment(std::string_view text);

/// One library image as the API returns it.
struct Asset {
    std::string name;
    std::uint64_t size = 0;
    std::int64_t modified = 0;  ///< milliseconds since the Unix epoch

    /// {"name", "url", "size", "modified"}, the url being "/library/" and the escaped name.
    boost::json::object toJson() const;
};

/// Whether a name from a request names a file directly in the library folder: not empty, no
/// folder part or drive prefix, and nothing the safe path join refuses (NUL, ":", "\", ".", "..").
bool isPlainName(std::string_view name);

/// The first name not taken in `dir`: `name`, then stem + "-2" + extension, "-3", ... A status
/// query that fails other than with "does not exist" ends the search at the name it was asking about.
std::string freeName(const std::filesystem::path& dir, std::string_view name);

/// Every image in `dir` (a file with an extension of the image table whose status reads), newest
/// first; empty when the folder can't be read.
std::vector<Asset> listAssets(const std::filesystem::path& dir);

/// Stores a received upload: moves the file `received` (of `size` bytes, in `dir`) to the first
/// free name for the cleaned `name` and gives it mode 0644. Returns the record with modified = now;
/// the system's error when the move fails (the file is then left for the caller to remove).
std::expected<Asset, std::error_code> storeImage(const std::filesystem::path& dir, std::string_view name,
                                                 const std::filesystem::path& received, std::uint64_t size);

/// A library image read for serving.
struct ImageFile {
    std::string bytes;
    std::int64_t modSeconds = 0;  ///< modification time, seconds since the Unix epoch
    std::string_view type;        ///< from the image type table
};

/// Reads the image that `/library/` + `name` (already percent-decoded) names: only a plain name
/// with an extension of the table that opens as a regular file; nothing otherwise.
std::optional<ImageFile> openImage(const std::filesystem::path& dir, std::string_view name);

/// The reply for an image: its table type (never sniffed), nosniff, Content-Security-Policy
/// "sandbox" for SVG, conditional requests and byte ranges. The reply's body may point into
/// `file.bytes`, which must outlive the send.
http::Response imageReply(const http::Request& req, std::string_view name, const ImageFile& file);

/// Deletes the entry `name` (any extension) from `dir`: 204, or 404 for a bad name or a failed removal.
http::Response deleteImage(const std::filesystem::path& dir, std::string_view name);

/// Adds `/library/`, `GET /api/library`, `POST /api/library` and `DELETE /api/library/{name}`.
void addLibraryRoutes(http::RouteTable& table, App& app);

}  // namespace tolvane::library
