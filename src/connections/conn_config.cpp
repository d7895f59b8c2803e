// Saved connection settings: file form, loading and durable saving.
#include "connections/conn_config.hpp"

#include "common/file_util.hpp"
#include "common/json.hpp"
#include "platform/platform.hpp"

#include <boost/json/object.hpp>

namespace tolvane {

namespace {

// Turns a ConnConfig into indented JSON text and back, and moves that text to and from disk.
// Saving encodes the record, writes it atomically and then sets the file mode; loading reads the
// bytes and hands them to the decoder. Decoding starts from a default record, and small readers
// overwrite a field just when its JSON member has the expected type. Nothing is shared between
// calls, so locking is up to the caller. Member names must match in encoder and decoder: one
// renamed on a single side silently loads as its default.
constexpr auto kOwnerOnly = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

void readBool(const boost::json::object& o, std::string_view key, bool& out) {
    if (auto it = o.find(key); it != o.end() && it->value().is_bool()) out = it->value().get_bool();
}

void readText(const boost::json::object& o, std::string_view key, std::string& out) {
    if (auto it = o.find(key); it != o.end() && it->value().is_string()) out = std::string(it->value().get_string());
}

// Accepts both integer kinds of Boost.JSON as long as the value fits a signed 64-bit number. An
// unsigned 9223372036854775808 would turn negative in the cast, so it leaves `out` as it was, and
// so does a fraction or a string.
void readId(const boost::json::object& o, std::string_view key, std::int64_t& out) {
    auto it = o.find(key);
    if (it == o.end()) return;
    const auto& v = it->value();
    if (v.is_int64()) out = v.get_int64();
    else if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(INT64_MAX)) out = static_cast<std::int64_t>(v.get_uint64());
}

// The pointer goes into `o` without a copy and holds only while `o` lives unchanged. Null means
// the whole section keeps its defaults.
const boost::json::object* member(const boost::json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_object() ? &it->value().get_object() : nullptr;
}

}  // namespace

std::string encodeConnConfig(const ConnConfig& cfg) {
    // Boost.JSON objects keep insertion order, so the order of these assignments is the order of
    // the members in the file.
    boost::json::object tiktok;
    tiktok["enabled"] = cfg.tiktok.enabled;
    tiktok["user"] = cfg.tiktok.user;
    tiktok["apiKey"] = cfg.tiktok.apiKey;
    boost::json::object twitch;
    twitch["enabled"] = cfg.twitch.enabled;
    twitch["clientId"] = cfg.twitch.clientId;
    twitch["token"] = cfg.twitch.token;
    twitch["userId"] = cfg.twitch.userId;
    twitch["login"] = cfg.twitch.login;
    twitch["useTotal"] = cfg.twitch.useTotal;
    boost::json::object kick;
    kick["enabled"] = cfg.kick.enabled;
    kick["channel"] = cfg.kick.channel;
    kick["channelId"] = cfg.kick.channelId;
    kick["useTotal"] = cfg.kick.useTotal;
    boost::json::object root;
    root["tiktok"] = std::move(tiktok);
    root["twitch"] = std::move(twitch);
    root["kick"] = std::move(kick);
    root["dedupe"] = cfg.dedupe;
    std::string out;
    json::writeIndented(out, root, "", " ");
    return out;
}

ConnConfig decodeConnConfig(std::string_view text) {
    ConnConfig cfg;
    auto v = json::parse(text);
    if (!v || !v->is_object()) return cfg;
    const auto& root = v->get_object();
    if (auto* t = member(root, "tiktok")) {
        readBool(*t, "enabled", cfg.tiktok.enabled);
        readText(*t, "user", cfg.tiktok.user);
        readText(*t, "apiKey", cfg.tiktok.apiKey);
    }
    if (auto* t = member(root, "twitch")) {
        readBool(*t, "enabled", cfg.twitch.enabled);
        readText(*t, "clientId", cfg.twitch.clientId);
        readText(*t, "token", cfg.twitch.token);
        readText(*t, "userId", cfg.twitch.userId);
        readText(*t, "login", cfg.twitch.login);
        readBool(*t, "useTotal", cfg.twitch.useTotal);
    }
    if (auto* k = member(root, "kick")) {
        readBool(*k, "enabled", cfg.kick.enabled);
        readText(*k, "channel", cfg.kick.channel);
        readId(*k, "channelId", cfg.kick.channelId);
        readBool(*k, "useTotal", cfg.kick.useTotal);
    }
    readBool(root, "dedupe", cfg.dedupe);
    return cfg;
}

ConnConfig loadConnConfig(const std::filesystem::path& path) {
    auto text = readFileBytes(path);
    return text ? decodeConnConfig(*text) : ConnConfig{};
}

std::optional<platform::FileError> saveConnConfig(const std::filesystem::path& path, const ConnConfig& cfg) {
    // The text holds the API key and the token as they are, so the mode goes along with the write
    // itself and not just with the call after it.
    auto err = platform::writeFileAtomic(path, encodeConnConfig(cfg), kOwnerOnly);
    // Owner-only on every write, whatever the file system made of the temporary file's mode.
    if (!err) platform::setFileMode(path, kOwnerOnly);
    return err;
}

}  // namespace tolvane
