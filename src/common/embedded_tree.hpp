// The web tree compiled into the program: a read-only file tree with open, stat and list.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// One embedded file. `path` is relative to the web folder ("sdk/overlay.js"); `etag` is a quoted
/// hash of the bytes. The bytes are followed by a NUL that is not counted in `size`.
struct EmbeddedFile {
    const char* path;
    const char* data;
    std::size_t size;
    const char* etag;

    std::string_view bytes() const { return {data, size}; }
};

/// Every embedded file, sorted by path. Defined in the source generated from web/.
std::span<const EmbeddedFile> embeddedFiles();

/// Read-only view of the embedded tree, or of a subtree of it ("overlays/cricket-bar").
class EmbeddedTree {
public:
    EmbeddedTree() = default;
    explicit EmbeddedTree(std::string_view root);

    /// The file at `path` (relative, "/"-separated, no leading slash), or null.
    const EmbeddedFile* open(std::string_view path) const;

    /// Whether `path` is a folder: some file lies below it. The empty path is the root.
    bool isDir(std::string_view path) const;

    /// Names of the files and folders directly inside the folder `path`, sorted, each once.
    std::vector<std::string> list(std::string_view path) const;

    /// The subtree rooted at `path`.
    EmbeddedTree sub(std::string_view path) const;

private:
    std::string full(std::string_view path) const;
    std::string root_;  // "" or "a/b/"
};

}  // namespace tolvane
