// Overlay pack names: which archive entries are extracted and where, which entry describes the
// pack, and the id it is installed under. Archive names come from outside: nothing here trusts them.
#pragma once

#include <boost/json/object.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane {

/// Turns a folder or file name into an id candidate: the extension dropped (a "." with no "/" or
/// "\" after it), lower-cased, every run of characters other than a-z and 0-9 made one "-",
/// trimmed of "-", cut to 40 characters and trimmed again. A non-empty result is a valid id.
std::string slug(std::string_view text);

/// Go-style lexical cleaning of a "/"-separated path: "." and ".." segments resolved, doubled
/// slashes removed, no trailing slash; "." for an empty result; ".." kept at the front of a
/// relative path, dropped at the root of an absolute one.
std::string cleanSlashPath(std::string_view path);

/// Where an archive entry (its name with "\" already turned into "/") lands, relative to the
/// staging folder, or nothing when it is skipped: outside the package prefix, a folder entry, a
/// cleaned name that is "." or "..", starts with "../" or "/", or holds ":", or any part that is
/// a reserved device name, ends in a dot or space, or holds NUL.
std::optional<std::string> entryTarget(std::string_view name, std::string_view prefix);

/// Whether one path part names a Windows device (CON, PRN, AUX, NUL, COM0-9, LPT0-9, CONIN$,
/// CONOUT$, in any case, with or without an extension or trailing spaces before it).
bool isReservedDeviceName(std::string_view part);

/// The description entry among the archive's names ("\" turned into "/"): of those whose last
/// element is "meta.json", the shortest, the first one on equal length. Its index, or nothing.
std::optional<std::size_t> findDescription(const std::vector<std::string>& names);

/// The id to install under: the meta's `id` when it is text and a valid id, else `slug` of the
/// package prefix (without its trailing "/"), else when that is empty `slug` of the uploaded
/// file's name. Empty when none gives a valid id.
std::string chooseId(const boost::json::object& meta, std::string_view prefix, std::string_view fileName);

}  // namespace tolvane
