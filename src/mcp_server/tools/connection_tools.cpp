/*
 * Lets an agent list, create, change and delete saved connections, while confirming them stays
 * with the person at the window. Arguments are gathered into a RequestedConnection, which
 * `validated` checks and turns into the ConnectionInput the backend stores; an update first fills
 * the gaps from the stored connection. Create and update do their check and their write in one
 * step under the connections lock. Statuses and cursors sit in shared state behind separate
 * mutexes: update and delete drop the status, and delete drops the cursors too. A change that
 * succeeds is then announced as activity.
 */
#include <algorithm>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/text.hpp"
#include "connections/connections.hpp"
#include "connections/web_url.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/connection_tools.hpp"

namespace tools {

namespace {

using connections::ConnectionInput;
using connections::SignIn;
using mcp_server::Backend;

constexpr std::string_view kListNote =
    "Only `connected` connections accept calls. Status is confirmed by the user in the Brindlewick window and cannot "
    "be changed from here.";
// Sent by `describe` after both create and update, since either way the person still has to
// confirm the connection.
constexpr std::string_view kSavedNote =
    "Saved, but not usable yet: calls against it are refused with `not_confirmed` until the person confirms it in the "
    "Brindlewick window (Connections, click it — or Login, for sso). That cannot be done from here.";
constexpr std::string_view kDeletedNote =
    "The connection and its stored credentials are gone. This cannot be undone from here.";

// What an agent asks a connection to be, before validation.
struct RequestedConnection {
  std::string name;
  std::string instance;
  // Kind and auth are built from the caller's raw word. An unknown word is carried along until
  // `validated` refuses it, quoting its text.
  connections::ConnectionKind kind;
  connections::AuthType auth;
  std::string username;
  // Not trimmed, unlike name, instance, username and schema: blanks at either end may belong to
  // the password.
  std::string password;
  // Role words, not flags; `validated` checks them against the kind and then turns them into the
  // flags that are stored.
  std::vector<std::string> roles;
  std::string atp_schema;
  bool allow_invalid_certs = false;
};


std::string trimmed(std::string_view s) { return std::string(text::trim(s)); }

// Turns the stored flags back into words by walking kRoles, where an entry pairs a word with a
// pointer to its flag. The result follows the order of that table, not the order in which the
// roles were once asked for.
std::vector<std::string> roles(const Connection& c) {
  std::vector<std::string> out;
  for (const auto& r : connections::kRoles)
    if (c.*r.flag) out.emplace_back(r.word);
  return out;
}

// Absent or null gives `def`: empty for create, the stored roles for update. Otherwise the words
// are trimmed and lower-cased, so `[" Data ", "BIP"]` becomes `data`, `bip`. One element that is
// not a string refuses the whole argument. An empty array passes here and is refused by
// `validated`, as are unknown words.
ToolResult<std::vector<std::string>> roles_arg(const json& args, std::vector<std::string> def) {
  auto it = args.find("roles");
  if (it == args.end() || it->is_null()) return def;
  auto refused = [] { return std::unexpected(ToolError::make("`roles` must be an array of strings")); };
  if (!it->is_array()) return refused();
  std::vector<std::string> out;
  for (const auto& element : *it) {
    if (!element.is_string()) return refused();
    out.push_back(text::lower(text::trim(element.get_ref<const std::string&>())));
  }
  return out;
}

// absent or null: the fallback; a boolean: its value; anything else refused.
ToolResult<bool> bool_arg(const json& args, std::string_view key, bool fallback) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return std::unexpected(ToolError::make("`" + std::string(key) + "` must be true or false"));
  return it->get<bool>();
}

ToolError store_error(std::string message) { return ToolError::coded("store_error", std::move(message)); }

// True for an empty name as well, so callers that need one must test for emptiness themselves. The
// ranges are spelled out because `isalnum` depends on the locale.
bool oracle_identifier(std::string_view name) {
  return std::ranges::all_of(name, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '#';
  });
}

// Runs `step` under the connections lock, so that what it read is still what is stored when it writes.
template <class F>
auto under_connections_lock(Backend& backend, F&& step) -> decltype(step()) {
  // Filled from inside the callback, because the backend's own result only tells whether the
  // locked section could be run.
  std::optional<decltype(step())> result;
  auto held = backend.with_connections_locked([&] { result.emplace(step()); });
  // Returned before `result` is dereferenced, as it may still be empty here. The caller sees a
  // lock failure and a failure of `step` through the same result type.
  if (!held) return std::unexpected(store_error(held.error()));
  return std::move(*result);
}

// Equal text counts as the same origin even when it does not parse. Otherwise both addresses must
// yield an origin; if one does not, they count as different, which makes `password_needed` ask for
// the password.
bool same_origin(const std::string& a, const std::string& b) {
  if (a == b) return true;
  auto oa = connections::origin_of(a), ob = connections::origin_of(b);
  return oa && ob && *oa == *ob;
}

// A stored password goes only where the person saved it for: when the result signs in with it, another origin,
// kind or sign-in type, or accepting any certificate, needs the password in the same call.
std::optional<ToolError> password_needed(const Connection& stored, const ConnectionInput& result, bool password_given) {
  if (password_given || result.authType == SignIn::sso) return std::nullopt;
  // The result is not sso at this point, so the sign-in clause is true exactly when the stored
  // connection was. The certificate clause works in one direction: switching `allow_invalid_certs`
  // from false to true counts as a move, from true to false does not.
  bool moved = !same_origin(stored.baseUrl, result.baseUrl) || stored.kind.value() != result.kind.value() ||
               (stored.authType == SignIn::sso) != (result.authType == SignIn::sso) ||
               (!stored.allowInvalidCerts && result.allowInvalidCerts);
  if (!moved) return std::nullopt;
  return ToolError::coded("invalid_arguments",
                          "`password` is required when the instance's origin, the kind or `auth` changes, or when "
                          "`allow_invalid_certs` is switched on",
                          "the stored password is only sent where it was saved for; ask the person for it");
}

// The visible connection that update and delete act on: by nickname with ASCII case ignored, or by exact id.
ToolResult<Connection> editable(Backend& backend, const std::string& name) {
  auto all = backend.connections();
  if (!all) return std::unexpected(store_error(all.error()));
  auto shown = visible(*all);
  for (const auto& c : shown)
    if (text::iequals_ascii(c.nickname, name) || c.id == name) return c;
  // A connection that exists but is not visible gets the same answer as a name that was never
  // stored. The views point into `shown`, which outlives the join below.
  std::vector<std::string_view> names;
  for (const auto& c : shown) names.push_back(c.nickname);
  return std::unexpected(ToolError::coded("unknown_connection",
                                          "no connection named " + text::quoted(name) + " is exposed",
                                          "call list_connections; exposed: " + text::joined(names)));
}

// Checks run in order and the first failure is the answer. `own_id` is the connection being
// updated, or nullopt for a new one. Both callers hold the connections lock, so the name found
// free here is still free when they write.
ToolResult<ConnectionInput> validated(Backend& backend, const RequestedConnection& req,
                                      const std::optional<std::string>& own_id) {
  auto refuse = [](std::string message, std::optional<std::string> hint = std::nullopt) {
    return std::unexpected(ToolError::coded("invalid_arguments", std::move(message), std::move(hint)));
  };
  if (req.name.empty()) return refuse("`name` must not be empty");
  // Null for an unknown kind. The rules found here also decide the allowed roles, whether sso is
  // possible and whether a schema is needed.
  const auto* rules = connections::rules_of(req.kind.value());
  if (!rules) return refuse("`kind` must be fusion, oic or atp, not " + text::quoted(req.kind.text()));
  if (req.auth == SignIn::other) return refuse("`auth` must be basic or sso, not " + text::quoted(req.auth.text()));
  // Refused as the window refuses it: a password in the address would travel with every request. Named before the
  // scheme, since a browser reads past controls in front of "https://" that the scheme check does not.
  if (connections::names_credentials(req.instance)) return refuse(std::string(connections::kUrlCredentials));
  if (!req.instance.starts_with("https://") && !req.instance.starts_with("http://"))
    return refuse("`instance` must start with https:// or http://");

  // Compares with the whole store, not just the visible connections, so a nickname can be taken by
  // one that list_connections does not show. ASCII case is ignored: `vxr` clashes with `VXR`.
  auto all = backend.connections();
  if (!all) return std::unexpected(store_error(all.error()));
  for (const auto& c : *all) {
    // Without this skip an update that keeps its name would clash with itself.
    if (own_id && c.id == *own_id) continue;
    if (text::iequals_ascii(c.nickname, req.name))
      return std::unexpected(ToolError::coded(
          "name_taken", "a connection named " + text::quoted(c.nickname) + " already exists on this install",
          "pick a different name"));
  }

  std::vector<std::string_view> allowed;
  for (const auto& r : rules->roles) allowed.push_back(r.word);
  auto roles_hint = "a " + req.kind.text() + " connection can be exposed for: " + text::joined(allowed);
  if (req.roles.empty()) return refuse("`roles` must name at least one role", roles_hint);
  // One unsuitable role refuses the request. This also covers roles an update kept: changing a
  // fusion connection exposed for `data` to oic without giving `roles` fails here, because `data`
  // is not a role of oic.
  for (const auto& word : req.roles)
    if (std::ranges::find(allowed, std::string_view(word)) == allowed.end())
      return refuse("role " + text::quoted(word) + " is not valid for a " + req.kind.text() + " connection",
                    roles_hint);

  // `other` was refused above, so whatever is not sso is basic, and the else branch can demand
  // both credentials.
  if (req.auth == SignIn::sso) {
    if (!rules->sso)
      return refuse(
          "`auth` sso is available for a fusion or oic connection; atp authenticates with the schema's own credentials",
          "create it with basic auth, a username and a password");
    if (!req.username.empty() || !req.password.empty())
      return refuse("an sso connection takes no username or password",
                    "the person logs in from the app; the username is read from the token then");
  } else {
    if (req.username.empty()) return refuse("`username` is required for basic auth");
    if (req.password.empty()) return refuse("`password` is required for basic auth");
  }
  // Emptiness is tested first because oracle_identifier accepts an empty name. The character check
  // after it does not depend on the kind: a schema given where none is needed is still checked and
  // stored.
  if (rules->needs_schema && req.atp_schema.empty())
    return refuse("`atp_schema` is required for an atp connection", "it is the <schema> in /ords/<schema>/_/sql");
  // The schema becomes a path segment of the address that receives the credentials.
  if (!req.atp_schema.empty() && !oracle_identifier(req.atp_schema))
    return refuse("`atp_schema` must be an Oracle name (letters, digits, _ $ #), not " + text::quoted(req.atp_schema),
                  "it is the <schema> in /ords/<schema>/_/sql");

  ConnectionInput input;
  input.nickname = req.name;
  input.baseUrl = req.instance;
  input.username = req.username;
  input.password = req.password;
  input.authType = req.auth;
  input.atpSchema = req.atp_schema;
  input.kind = req.kind;
  // Assigns true or false to the flag of each known role, so a role that was not named is switched
  // off. That is how an update replaces the roles instead of adding to them.
  for (const auto& r : connections::kRoles)
    input.*r.flag = std::ranges::find(req.roles, r.word) != req.roles.end();
  input.allowInvalidCerts = req.allow_invalid_certs;
  return input;
}

// The reply to create and update. It leaves out the username and password, and reads the status
// when called, so an update must drop the old one first.
json describe(const Ctx& ctx, const Connection& c) {
  return json{{"name", c.nickname},
              {"instance", c.baseUrl},
              {"auth", c.authType.text()},
              {"kind", c.kind.text()},
              {"roles", roles(c)},
              {"status", status_of(ctx, c.id)},
              {"note", kSavedNote}};
}

// The window's confirmation does not carry over to a changed or deleted connection.
void unconfirm(mcp_server::Shared& shared, const std::string& id) {
  std::lock_guard lock(shared.statuses_mutex);
  shared.statuses.erase(id);
}

// Removes the word and answers it, so that a write that fails can put it back.
std::optional<std::string> take_status(mcp_server::Shared& shared, const std::string& id) {
  std::lock_guard lock(shared.statuses_mutex);
  // Taking the node out reads and removes the word under one lock, so no other thread can change
  // it in between.
  auto node = shared.statuses.extract(id);
  if (node.empty()) return std::nullopt;
  return std::move(node.mapped());
}

// Unless the window reported a word meanwhile.
void restore_status(mcp_server::Shared& shared, const std::string& id, const std::optional<std::string>& word) {
  if (!word) return;
  std::lock_guard lock(shared.statuses_mutex);
  // try_emplace leaves an existing entry alone, so a word reported after `take_status` wins over
  // the older one held here.
  shared.statuses.try_emplace(id, *word);
}

// Called after the change is stored; a create, update or delete that fails returns before reaching
// it.
void announce(const Ctx& ctx, std::string_view kind, const std::string& nickname) {
  ctx.backend->emit_activity(json{{"kind", kind}, {"connection", nickname}, {"at", now_ms()}});
}

}  // namespace

ToolResult<json> list_connections(const Ctx& ctx, const json&) {
  auto all = ctx.backend->connections();
  if (!all) return std::unexpected(store_error(all.error()));
  json entries = json::array();
  for (const auto& c : visible(*all))
    entries.push_back(json{{"name", c.nickname},
                           {"instance", c.baseUrl},
                           {"auth", c.authType.text()},
                           {"roles", roles(c)},
                           {"status", status_of(ctx, c.id)}});
  return json{{"connections", std::move(entries)}, {"note", kListNote}};
}

// Arguments are parsed before the lock is taken, so the lock is held just for the validation and
// the write.
ToolResult<json> create_connection(const Ctx& ctx, const json& args) {
  RequestedConnection req;
  auto name = str_arg(args, "name");
  if (!name) return std::unexpected(name.error());
  req.name = trimmed(*name);
  auto instance = str_arg(args, "instance");
  if (!instance) return std::unexpected(instance.error());
  req.instance = trimmed(*instance);
  // The same default functions feed the schema in data_table, so the advertised default is the one
  // applied.
  req.kind = opt_str_arg(args, "kind").value_or(connections::default_kind());
  req.auth = opt_str_arg(args, "auth").value_or(connections::default_auth_type());
  req.username = trimmed(opt_str_arg(args, "username").value_or(""));
  req.password = opt_str_arg(args, "password").value_or("");
  // The fallback is empty on purpose: leaving out `roles` reaches `validated`, whose refusal lists
  // the roles the kind allows.
  auto asked = roles_arg(args, {});
  if (!asked) return std::unexpected(asked.error());
  req.roles = std::move(*asked);
  req.atp_schema = trimmed(opt_str_arg(args, "atp_schema").value_or(""));
  auto certs = bool_arg(args, "allow_invalid_certs", false);
  if (!certs) return std::unexpected(certs.error());
  req.allow_invalid_certs = *certs;

  // The name check and the write are one step, so two calls cannot both store one name.
  auto made = under_connections_lock(*ctx.backend, [&]() -> ToolResult<Connection> {
    // No own id: a new connection has no entry of its own to skip, so a match on the name is a
    // clash.
    auto input = validated(*ctx.backend, req, std::nullopt);
    if (!input) return std::unexpected(input.error());
    auto created = ctx.backend->create_connection(std::move(*input));
    if (!created) return std::unexpected(store_error(created.error()));
    return std::move(*created);
  });
  if (!made) return std::unexpected(made.error());
  announce(ctx, "connection_created", made->nickname);
  return describe(ctx, *made);
}

ToolResult<json> update_connection(const Ctx& ctx, const json& args) {
  auto name = str_arg(args, "name");
  if (!name) return std::unexpected(name.error());
  // Read, checked and written as one step: a change the window makes meanwhile is neither lost nor undone.
  auto changed = under_connections_lock(*ctx.backend, [&]() -> ToolResult<Connection> {
    // Read inside the lock, since the values kept below are written back with the new ones.
    auto stored = editable(*ctx.backend, *name);
    if (!stored) return std::unexpected(stored.error());

    // A given, non-blank text replaces the stored value; anything else keeps it.
    auto text_or = [&](std::string_view key, const std::string& kept, bool trim) {
      auto given = opt_str_arg(args, key);
      if (!given) return kept;
      return trim ? trimmed(*given) : *given;
    };
    RequestedConnection req;
    req.name = text_or("new_name", stored->nickname, true);
    req.instance = text_or("instance", stored->baseUrl, true);
    req.kind = text_or("kind", stored->kind.text(), false);
    req.auth = text_or("auth", stored->authType.text(), false);
    req.username = text_or("username", stored->username, true);
    // The stored password fills the gap, so `validated` finds one for basic auth even when the
    // call gave none.
    req.password = text_or("password", stored->password, false);
    // The stored roles serve as the fallback, so leaving out `roles` keeps them.
    auto asked = roles_arg(args, roles(*stored));
    if (!asked) return std::unexpected(asked.error());
    req.roles = std::move(*asked);
    req.atp_schema = text_or("atp_schema", stored->atpSchema, true);
    auto certs = bool_arg(args, "allow_invalid_certs", stored->allowInvalidCerts);
    if (!certs) return std::unexpected(certs.error());
    req.allow_invalid_certs = *certs;

    auto input = validated(*ctx.backend, req, stored->id);
    if (!input) return std::unexpected(input.error());
    // Looks at the arguments and not at `req.password`, which holds the stored password when none
    // was given and would hide its absence.
    if (auto refused = password_needed(*stored, *input, opt_str_arg(args, "password").has_value()))
      return std::unexpected(std::move(*refused));
    // Dropped before the write, so no call can pair the old confirmation with the new address.
    auto word = take_status(*ctx.shared, stored->id);
    auto written = ctx.backend->update_connection(stored->id, std::move(*input));
    if (!written) {
      // The stored connection was not changed, so the confirmation it had still applies.
      restore_status(*ctx.shared, stored->id, word);
      return std::unexpected(store_error(written.error()));
    }
    return std::move(*written);
  });
  if (!changed) return std::unexpected(changed.error());
  // And again after it: a word the window reported meanwhile was about the old address.
  unconfirm(*ctx.shared, changed->id);
  announce(ctx, "connection_updated", changed->nickname);
  return describe(ctx, *changed);
}

ToolResult<json> delete_connection(const Ctx& ctx, const json& args) {
  auto name = str_arg(args, "name");
  if (!name) return std::unexpected(name.error());
  auto stored = editable(*ctx.backend, *name);
  if (!stored) return std::unexpected(stored.error());
  // Status and cursors are cleared after the removal succeeds, so a failed delete leaves a
  // confirmed connection usable. `stored` is a copy, which keeps the id and nickname available for
  // the steps below.
  auto removed = ctx.backend->delete_connection(stored->id);
  if (!removed) return std::unexpected(store_error(removed.error()));
  unconfirm(*ctx.shared, stored->id);
  {
    std::lock_guard lock(ctx.shared->cursors_mutex);
    // Matched by id, so cursors of other connections stay open.
    std::erase_if(ctx.shared->cursors, [&](const auto& entry) { return entry.second.connection_id == stored->id; });
  }
  announce(ctx, "connection_deleted", stored->nickname);
  return json{{"deleted", stored->nickname}, {"note", kDeletedNote}};
}

}  // namespace tools
