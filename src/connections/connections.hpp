// The saved connections in "connections.json": read afresh on every call, changed under the file's lock.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "records/connection.hpp"

namespace connections {

std::expected<std::vector<Connection>, std::string> all_connections(shell::Shell& shell);
std::expected<ConnectionsView, std::string> list_connections(shell::Shell& shell);
std::expected<Connection, std::string> get_connection(shell::Shell& shell, const std::string& id);
// The named connection, else the active one.
std::expected<Connection, std::string> resolve_connection(shell::Shell& shell,
                                                          const std::optional<std::string>& id);

// Appends a connection with a fresh id; the first one (or any made while none is active) becomes active.
std::expected<Connection, std::string> insert_connection(shell::Shell& shell, const ConnectionInput& input);
// A password in the address would travel with every request and land in every export: refused when a connection
// is created, changed or imported (connections stored earlier still load), as names_credentials finds it.
inline constexpr std::string_view kUrlCredentials = "The URL must not include a user name or password.";

// The longest text each field may hold, in characters: far beyond any real value, so that no caller can swell
// "connections.json" with huge ones. A sign-in token (a large JWT or a session cookie) may be long.
struct FieldBound {
  std::string_view label;
  std::size_t max_chars;
};
inline constexpr FieldBound kNicknameBound{"nickname", 200};
inline constexpr FieldBound kUrlBound{"URL", 2048};
inline constexpr FieldBound kUsernameBound{"user name", 256};
inline constexpr FieldBound kPasswordBound{"password", 1024};
inline constexpr FieldBound kSchemaBound{"ORDS schema", 128};
inline constexpr FieldBound kKindBound{"connection type", 32};
inline constexpr FieldBound kAuthTypeBound{"sign-in method", 32};
inline constexpr FieldBound kTokenBound{"sign-in token", 65536};
// "The {label} is too long (at most {max} characters)." when the text passes the bound; nothing otherwise.
std::optional<std::string> too_long(const FieldBound& bound, std::string_view text);
// The first field of the input that passes its bound, worded as too_long words it, or that is not UTF-8 ("The
// {label} must be valid UTF-8 text."); checked by insert, create and update before anything is read or written.
std::expected<void, std::string> check_bounds(const ConnectionInput& input);

std::expected<Connection, std::string> create_connection(shell::Shell& shell, const ConnectionInput& input);
// Replaces the editable fields; the stored token is dropped when kind, URL origin or sign-in type changes.
std::expected<Connection, std::string> update_connection(shell::Shell& shell, const std::string& id,
                                                         const ConnectionInput& input);
// Removes every connection with the id (none is no failure).
std::expected<void, std::string> delete_connection(shell::Shell& shell, const std::string& id);
std::expected<void, std::string> set_active_connection(shell::Shell& shell, const std::string& id);
// Stores what a sign-in captured: the token, the reported user name and the time. Both are checked as check_bounds
// checks a field.
std::expected<void, std::string> set_sso_token(shell::Shell& shell, const std::string& id,
                                               const std::string& token, const std::string& username);

// "scheme://host[:port]" of an absolute URL, the way a browser computes it; nothing when there is none.
std::optional<std::string> origin_of(std::string_view url);

// A random version-4 UUID in lower-case hyphenated form.
std::string new_id();
// Whole seconds since the Unix epoch; 0 when the clock reads earlier.
std::uint64_t now_seconds();

// Runs `work` holding the lock of "connections.json": the reads and changes it makes through this module form one
// step that no other caller's change comes between.
std::expected<void, std::string> with_store_locked(shell::Shell& shell, const std::function<void()>& work);

// The path of "connections.json".
std::expected<std::filesystem::path, std::string> store_path(shell::Shell& shell);

}  // namespace connections
