/*
 * Keeps the list of saved connections and the id of the active one in a single JSON file. Reads
 * load the whole store and hand out copies, so a caller's edits reach the file only through the
 * functions here. Changes go through change_store, which runs a lambda on the freshly loaded store
 * under the file's lock and saves the outcome unless the lambda fails. Input is checked for
 * length, encoding and credentials in the URL before that lock is taken.
 */
#include "connections/connections.hpp"

#include <chrono>
#include <uuid/uuid.h>

#include "common/text.hpp"
#include "connections/web_url.hpp"
#include "json/parse.hpp"
#include "store/store.hpp"

namespace connections {

namespace {

const std::string kNotFound = "Connection not found";

// For reading only: saving what this returns would bypass change_store and could overwrite another
// caller's change.
std::expected<Store, std::string> load(shell::Shell& shell) {
  auto path = store_path(shell);
  if (!path) return std::unexpected(path.error());
  return store::load_json<Store>(*path);
}

// Points into the vector, so the result is good only until connections are added or removed. Null
// when no id matches.
Connection* find(Store& s, const std::string& id) {
  for (auto& c : s.connections)
    if (c.id == id) return &c;
  return nullptr;
}

std::expected<Connection, std::string> find_copy(Store& s, const std::string& id) {
  if (auto* c = find(s, id)) return *c;
  return std::unexpected(kNotFound);
}

// Load, change, save under the file's lock, so a concurrent change of another caller is never lost. `change`
// answers the result, or a failure that leaves the file as it was.
template <class F>
auto change_store(shell::Shell& shell, F&& change) -> decltype(change(std::declval<Store&>())) {
  auto path = store_path(shell);
  if (!path) return std::unexpected(path.error());
  return store::update_json_strict<Store>(*path, std::forward<F>(change));
}

// What a single sign-on token was obtained for. update_connection compares it before and after an
// edit to decide whether the token may stay.
struct SignInIdentity {
  ConnectionKind kind;
  // Empty when the URL has no readable host; two such URLs compare equal.
  std::optional<std::string> origin;
  AuthType auth_type;
  bool operator==(const SignInIdentity&) const = default;
};

SignInIdentity sign_in_identity(const Connection& c) { return {c.kind, origin_of(c.baseUrl), c.authType}; }

}  // namespace

std::expected<std::filesystem::path, std::string> store_path(shell::Shell& shell) {
  return store::app_data_file(shell, "connections.json");
}

std::expected<void, std::string> with_store_locked(shell::Shell& shell, const std::function<void()>& work) {
  auto path = store_path(shell);
  if (!path) return std::unexpected(path.error());
  // Held by this local until the function returns, so `work` runs wholly under the lock.
  auto lock = store::lock_file(*path);
  work();
  return {};
}

std::string new_id() {
  uuid_t raw;
  uuid_generate_random(raw);
  // 36 characters of UUID text and the closing NUL.
  char text[37];
  uuid_unparse_lower(raw, text);
  return text;
}

std::uint64_t now_seconds() {
  auto secs =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // A clock set before 1970 gives 0 instead of wrapping to a huge unsigned number.
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::optional<std::string> origin_of(std::string_view url) {
  auto u = parse_web_url(url);
  if (!u || !u->host) return std::nullopt;
  return u->scheme + "://" + *u->host + u->port_part;
}

std::expected<std::vector<Connection>, std::string> all_connections(shell::Shell& shell) {
  auto s = load(shell);
  if (!s) return std::unexpected(s.error());
  return std::move(s->connections);
}

std::expected<ConnectionsView, std::string> list_connections(shell::Shell& shell) { return load(shell); }

std::expected<Connection, std::string> get_connection(shell::Shell& shell, const std::string& id) {
  auto s = load(shell);
  if (!s) return std::unexpected(s.error());
  return find_copy(*s, id);
}

// A given id is looked up as it is and never falls back to the active connection. Without one, the
// two failures differ: nothing was made active, or the active id matches no connection.
std::expected<Connection, std::string> resolve_connection(shell::Shell& shell,
                                                          const std::optional<std::string>& id) {
  auto s = load(shell);
  if (!s) return std::unexpected(s.error());
  if (id) return find_copy(*s, *id);
  if (!s->activeId) return std::unexpected(std::string("No active connection — set one up in Connections."));
  auto c = find_copy(*s, *s->activeId);
  if (!c) return std::unexpected(std::string("Active connection no longer exists — pick another in Connections."));
  return c;
}

std::optional<std::string> too_long(const FieldBound& bound, std::string_view text) {
  // A scalar takes at least one byte in UTF-8, so a text whose bytes fit needs no counting. With a
  // limit of 10, six two-byte letters are 12 bytes, get counted as 6 and pass.
  if (text.size() <= bound.max_chars || text::scalar_count(text) <= bound.max_chars) return std::nullopt;
  return "The " + std::string(bound.label) + " is too long (at most " + std::to_string(bound.max_chars) +
         " characters).";
}

namespace {
// "connections.json" cannot hold text that is not UTF-8 (a caller that hands over raw bytes, a cookie's value).
std::optional<std::string> not_utf8(const FieldBound& bound, std::string_view text) {
  if (bwjson::valid_utf8(text)) return std::nullopt;
  return "The " + std::string(bound.label) + " must be valid UTF-8 text.";
}

std::optional<std::string> refused_field(const FieldBound& bound, std::string_view text) {
  if (auto refused = too_long(bound, text)) return refused;
  return not_utf8(bound, text);
}
}  // namespace

std::expected<void, std::string> check_bounds(const ConnectionInput& input) {
  // The order decides which refusal the person sees when several fields are at fault, since the
  // loop stops at the first.
  const std::pair<const FieldBound&, std::string_view> fields[] = {
      {kNicknameBound, input.nickname}, {kUrlBound, input.baseUrl},          {kUsernameBound, input.username},
      {kPasswordBound, input.password}, {kAuthTypeBound, input.authType.text()}, {kSchemaBound, input.atpSchema},
      {kKindBound, input.kind.text()}};
  for (const auto& [bound, text] : fields)
    if (auto refused = refused_field(bound, text)) return std::unexpected(std::move(*refused));
  return {};
}

std::expected<Connection, std::string> insert_connection(shell::Shell& shell, const ConnectionInput& input) {
  if (auto bounded = check_bounds(input); !bounded) return std::unexpected(bounded.error());
  if (names_credentials(input.baseUrl)) return std::unexpected(std::string(kUrlCredentials));
  return change_store(shell, [&](Store& s) -> std::expected<Connection, std::string> {
    Connection c;
    // Assigning through the base class copies just the input's members; id and token fields keep
    // their defaults.
    static_cast<ConnectionInput&>(c) = input;
    c.id = new_id();
    // The first connection becomes the active one; later ones leave the choice alone.
    if (!s.activeId) s.activeId = c.id;
    s.connections.push_back(c);
    return c;
  });
}

std::expected<Connection, std::string> create_connection(shell::Shell& shell, const ConnectionInput& input) {
  return insert_connection(shell, input);
}

std::expected<Connection, std::string> update_connection(shell::Shell& shell, const std::string& id,
                                                         const ConnectionInput& input) {
  if (auto bounded = check_bounds(input); !bounded) return std::unexpected(bounded.error());
  if (names_credentials(input.baseUrl)) return std::unexpected(std::string(kUrlCredentials));
  return change_store(shell, [&](Store& s) -> std::expected<Connection, std::string> {
    Connection* c = find(s, id);
    if (!c) return std::unexpected(kNotFound);
    // Taken before the input overwrites the connection, as there is nothing left to compare with
    // afterwards.
    auto before = sign_in_identity(*c);
    // set_sso_token stores the name that came with the sign-in. An edit that leaves the field
    // blank must not wipe it.
    bool keep_username = input.authType == SignIn::sso && text::trim(input.username).empty();
    std::string username = std::move(c->username);
    static_cast<ConnectionInput&>(*c) = input;
    if (keep_username) c->username = std::move(username);
    // A new nickname keeps the token. Another host, kind or sign-in method drops it together with
    // its time, so a token won for one host isn't sent to the next.
    if (sign_in_identity(*c) != before) {
      c->ssoToken.reset();
      c->ssoFetchedAt.reset();
    }
    return *c;
  });
}

// An unknown id is no failure. Deleting the active connection leaves none active rather than
// picking another, so resolve_connection then asks the person to set one up.
std::expected<void, std::string> delete_connection(shell::Shell& shell, const std::string& id) {
  return change_store(shell, [&](Store& s) -> std::expected<void, std::string> {
    std::erase_if(s.connections, [&](const Connection& c) { return c.id == id; });
    if (s.activeId == id) s.activeId.reset();
    return {};
  });
}

std::expected<void, std::string> set_active_connection(shell::Shell& shell, const std::string& id) {
  return change_store(shell, [&](Store& s) -> std::expected<void, std::string> {
    // Checked first, so that the active id isn't set to a connection that doesn't exist.
    if (!find(s, id)) return std::unexpected(kNotFound);
    s.activeId = id;
    return {};
  });
}

std::expected<void, std::string> set_sso_token(shell::Shell& shell, const std::string& id,
                                               const std::string& token, const std::string& username) {
  if (auto refused = refused_field(kTokenBound, token)) return std::unexpected(std::move(*refused));
  if (auto refused = refused_field(kUsernameBound, username)) return std::unexpected(std::move(*refused));
  return change_store(shell, [&](Store& s) -> std::expected<void, std::string> {
    Connection* c = find(s, id);
    if (!c) return std::unexpected(kNotFound);
    // Token, username and time are set in one change and so are saved together; the username
    // replaces whatever was typed before.
    c->ssoToken = token;
    c->username = username;
    c->ssoFetchedAt = now_seconds();
    return {};
  });
}

}  // namespace connections
