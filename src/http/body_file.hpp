// Request bodies written to a file as they arrive, so that a large upload is never held in memory.
#pragma once

#include "http/http_types.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

namespace tolvane {

/// A file that receives an upload. It is removed when the object goes, unless `keep` was called
/// (after the caller moved it into place). Methods that touch the disk block: call them through
/// `offload`, never on an I/O thread.
class BodyFile {
public:
    /// How many leading bytes are kept in memory for content sniffing.
    static constexpr std::size_t kHeadBytes = 512;

    explicit BodyFile(std::filesystem::path path) : path_(std::move(path)) {}
    BodyFile(const BodyFile&) = delete;
    BodyFile& operator=(const BodyFile&) = delete;
    ~BodyFile() { discard(); }

    /// Creates (or truncates) the file. Returns false with `error()` set on failure.
    bool open();
    /// Appends a piece. Returns false with `error()` set on failure.
    bool write(std::string_view piece);
    /// Closes the file, flushing what is buffered. Returns false with `error()` set on failure.
    bool close();
    /// Closes and removes the file, unless kept.
    void discard();
    /// Leaves the file alone from now on (it was renamed into place).
    void keep() { kept_ = true; }

    const std::filesystem::path& path() const { return path_; }
    /// The first bytes written, up to kHeadBytes.
    std::string_view head() const { return head_; }
    std::uint64_t size() const { return size_; }
    /// What failed, like "write /path/x.part: no space left on device".
    const std::string& error() const { return error_; }
    /// The system's error behind error(), to tell the user why (writeFailureReason).
    const std::error_code& errorCode() const { return code_; }

private:
    bool fail(const char* op);

    std::filesystem::path path_;
    std::ofstream out_;
    std::string head_;
    std::uint64_t size_ = 0;
    std::string error_;
    std::error_code code_;
    bool kept_ = false;
};

/// A name for an upload's file: hidden, ending in ".part". `unique` must differ between uploads of
/// one run (the caller passes a fresh stamp).
std::string uploadFileName(std::string_view unique);

/// Removes the files that uploads cut short by a crash left in `dir` (named as uploadFileName
/// names them). Called at start, before serving.
void removeStaleUploads(const std::filesystem::path& dir);

/// Why an upload into a BodyFile did not complete.
enum class UploadError {
    tooLarge,  ///< the body is longer than the limit
    broken,    ///< the body broke off or its framing is bad
    notSaved,  ///< the file could not be created or written (see BodyFile::error)
};

/// Creates `file` and streams the request body into it, at most `limit` bytes, with every disk
/// operation on the work pool. On success the file is complete and closed.
boost::asio::awaitable<std::expected<std::uint64_t, UploadError>> receiveBody(http::Exchange& ex, std::size_t limit,
                                                                              BodyFile& file);

}  // namespace tolvane
