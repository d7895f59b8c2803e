// Request bodies written to a file as they arrive.
#include "http/body_file.hpp"

#include "common/file_util.hpp"
#include "common/text.hpp"
#include "common/work_pool.hpp"

#include <cerrno>
#include <cstring>
#include <vector>

namespace tolvane {

// Always returns false, so callers can return its result directly.
bool BodyFile::fail(const char* op) {
    // The first failure says why; the close after a failed write only repeats it.
    if (code_) return false;
    code_ = lastFileError();
    error_ = strPrintf("%s %s: %s", op, pathToUtf8(path_).c_str(), toLowerAscii(code_.message()).c_str());
    return false;
}

bool BodyFile::open() {
    // Cleared so that an error left by an earlier call can't pass for the cause of this one.
    errno = 0;
    out_.open(path_, std::ios::binary | std::ios::trunc);
    return out_ ? true : fail("open");
}

bool BodyFile::write(std::string_view piece) {
    // Fills up across pieces: after 300 bytes, a piece of 400 adds only its first 212. This
    // happens before the write, so head() may hold bytes that size() does not count.
    if (head_.size() < kHeadBytes) head_.append(piece.substr(0, kHeadBytes - head_.size()));
    errno = 0;
    if (!out_.write(piece.data(), static_cast<std::streamsize>(piece.size()))) return fail("write");
    size_ += piece.size();
    return true;
}

bool BodyFile::close() {
    errno = 0;
    out_.close();
    // Closing flushes the buffer, so a full disk may show only here; hence the failure is reported
    // as a write.
    return out_.fail() ? fail("write") : true;
}

void BodyFile::discard() {
    if (kept_) return;
    // Closed first because Windows may refuse to remove an open file. The error_code overload
    // below keeps the destructor from throwing.
    if (out_.is_open()) out_.close();
    std::error_code ec;
    std::filesystem::remove(path_, ec);
    kept_ = true;  // removed once
}

namespace {

constexpr std::string_view kUploadPrefix = ".upload-";
constexpr std::string_view kUploadSuffix = ".part";

}  // namespace

std::string uploadFileName(std::string_view unique) {
    std::string name(kUploadPrefix);
    name.append(unique).append(kUploadSuffix);
    return name;
}

void removeStaleUploads(const std::filesystem::path& dir) {
    std::vector<std::filesystem::path> stale;
    std::error_code ec;
    // A folder that can't be opened sets `ec`, and the loop doesn't run. Paths are collected first
    // and removed afterwards, so the folder doesn't change during the walk.
    for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        std::string name = pathToUtf8(it->path().filename());
        // Separate from `ec`, so that one unreadable entry doesn't end the walk.
        std::error_code sec;
        if (name.starts_with(kUploadPrefix) && name.ends_with(kUploadSuffix) && it->is_regular_file(sec))
            stale.push_back(it->path());
    }
    for (const auto& p : stale) std::filesystem::remove(p, ec);
}

boost::asio::awaitable<std::expected<std::uint64_t, UploadError>> receiveBody(http::Exchange& ex, std::size_t limit,
                                                                              BodyFile& file) {
    bool opened = co_await offload([&file] { return file.open(); });
    if (!opened) co_return std::unexpected(UploadError::notSaved);
    http::BodySink sink = [&file](std::string_view piece) {
        // `piece` is only a view of the reader's buffer; it stays valid because readBodyPieces
        // awaits the sink before refilling it.
        return offload([&file, piece] { return file.write(piece); });
    };
    auto got = co_await ex.readBodyPieces(limit, std::move(sink));
    // Closes after a failed read too, before the result is examined.
    bool closed = co_await offload([&file] { return file.close(); });
    if (!got) {
        switch (got.error()) {
            case http::BodyError::tooLarge: co_return std::unexpected(UploadError::tooLarge);
            case http::BodyError::broken: co_return std::unexpected(UploadError::broken);
            // The sink returned false, meaning that a write failed.
            case http::BodyError::stopped: break;
        }
        co_return std::unexpected(UploadError::notSaved);
    }
    if (!closed) co_return std::unexpected(UploadError::notSaved);
    co_return *got;
}

}  // namespace tolvane
