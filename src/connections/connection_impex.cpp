/*
 * Moves connection definitions out to a JSON file and back in. An export picks saved connections
 * by id, strips each to its shareable members and replaces the target file. On the way in,
 * read_file checks the file as a whole and hands on raw entries, and plan_import judges them one
 * by one, so a bad entry is reported without spoiling the rest. Preview and import share that
 * plan: preview only returns its items, while import computes it again inside the store's update
 * and appends what it marks as new or renamed.
 */
#include "connections/connection_impex.hpp"

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/paths.hpp"
#include "common/replace_file.hpp"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <unordered_set>

#include "common/text.hpp"
#include "connections/connections.hpp"
#include "connections/web_url.hpp"
#include "store/store.hpp"

namespace connection_impex {

namespace {

namespace fs = std::filesystem;
using bwjson::json;

// Handed to the reader as its ceiling: 2 * 1024 * 1024 bytes. Going over it gets a message of its
// own in read_file.
constexpr std::uintmax_t kMaxFileBytes = 2'097'152;
constexpr std::size_t kMaxEntries = 500;

std::string cant_read(const std::string& path, const std::string& cause) { return "Can't read " + path + ": " + cause; }


std::string lower_trimmed(std::string_view s) { return text::lower(text::trim(s)); }

// A text member of an entry, by key (object form) or position (array form).
std::optional<std::string> text_member(const json& entry, const char* key, std::size_t position) {
  // Stays null for a missing key, a position past the end or an entry that is neither object nor
  // array; those and a member that isn't text all give nullopt.
  const json* v = nullptr;
  if (entry.is_object()) {
    auto it = entry.find(key);
    if (it != entry.end()) v = &*it;
  } else if (entry.is_array() && position < entry.size()) {
    v = &entry[position];
  }
  if (v && v->is_string()) return v->get<std::string>();
  return std::nullopt;
}

// Builds the preview row of an entry that validate refused. It reads the raw JSON leniently, since
// no SharedConnection exists then, and leaves finalNickname empty because nothing will be added.
// The positions 0 to 3 follow the field order of SharedConnection's codec.
PlannedItem invalid_item(const json& entry, const std::string& reason) {
  PlannedItem item;
  auto nickname = text_member(entry, "nickname", 0);
  item.nickname =
      nickname && !text::trim(*nickname).empty() ? *nickname : std::string("(unnamed)");
  item.baseUrl = text_member(entry, "baseUrl", 1).value_or("");
  item.kind = text_member(entry, "kind", 2).value_or("");
  item.authType = text_member(entry, "authType", 3).value_or("");
  item.outcome = ImportOutcome::invalid;
  item.reason = reason;
  return item;
}

// A plain load that takes no lock here, which is enough for export and preview as neither writes
// the store. The list is moved out of the loaded store, which is then dropped.
std::expected<std::vector<connections::Connection>, std::string> saved_connections(shell::Shell& shell) {
  auto path = connections::store_path(shell);
  if (!path) return std::unexpected(path.error());
  auto s = store::load_json<connections::Store>(*path);
  if (!s) return std::unexpected(s.error());
  return std::move(s->connections);
}

}  // namespace

std::string_view outcome_word(ImportOutcome o) {
  switch (o) {
    case ImportOutcome::added_new: return "new";
    case ImportOutcome::renamed: return "renamed";
    case ImportOutcome::duplicate: return "duplicate";
    case ImportOutcome::invalid: return "invalid";
  }
  // Reached only by a value outside the four enumerators; the switch has no default, so a compiler
  // can warn when a new outcome is left out.
  return "invalid";
}

// Only these six members leave the installation: the id, username, password and single sign-on
// token are not copied. The values are matched by position, so their order must stay that of
// SharedConnection's members.
SharedConnection to_shared(const connections::Connection& c) {
  return {c.nickname, std::string(text::trim(c.baseUrl)), c.kind, c.authType, c.atpSchema,
          c.allowInvalidCerts};
}

std::expected<std::uint64_t, std::string> export_connections(shell::Shell& shell,
                                                             const std::vector<std::string>& ids,
                                                             const std::string& path) {
  if (common::has_nul(path)) return std::unexpected(std::string(common::kNulInPath));
  auto data = shell.app_data_dir();
  // Two layers of failure: the outer one is already a whole sentence and is passed on as it is,
  // while the inner one is a system error that `cant` wraps with the path.
  auto target = common::export_target(data ? *data : fs::path(), path);
  if (!target) return std::unexpected(std::move(target.error()));
  auto cant = [&](const std::string& why) { return std::unexpected("Can't export to " + path + ": " + why); };
  if (!*target) return cant(common::os_error(target->error()));
  // As a set, an id given twice exports once. The file follows the store's order, not that of
  // `ids`, and an id that matches nothing is passed over.
  std::set<std::string> wanted(ids.begin(), ids.end());
  auto saved = saved_connections(shell);
  if (!saved) return std::unexpected(saved.error());
  ConnectionsFile file;
  for (const auto& c : *saved)
    if (wanted.contains(c.id)) file.connections.push_back(to_shared(c));
  // Checked before anything is written, so an empty choice cannot replace an existing file.
  if (file.connections.empty()) return std::unexpected(std::string("Choose at least one connection to export."));
  file.exportedAt = connections::now_seconds();
  auto text = bwjson::dump_pretty(bwjson::write(file));
  if (!text) return std::unexpected(text.error());
  // The file names the person's instances: private to them when it is new. This runs on the window's thread: it
  // waits only briefly for a file that another program keeps locked.
  if (auto written = common::replace_file(**target, *text, common::kWindowLockWait, {.mode = 0600, .masked = false});
      !written)
    return cant(written.error().message());
  // The number written, which is below ids.size() when ids repeat or are unknown.
  return file.connections.size();
}

std::expected<std::vector<json>, std::string> read_file(const std::string& path) {
  if (common::has_nul(path)) return std::unexpected(std::string(common::kNulInPath));
  if (auto relative = common::not_absolute(path)) return std::unexpected(std::move(*relative));
  // Never waits on a FIFO or a device, and never reads past the ceiling.
  auto read = common::read_regular_file(path, {.max_bytes = kMaxFileBytes});
  if (!read && read.error().kind == common::ReadError::Kind::too_large)
    return std::unexpected(std::string("That file is too large to be a connections file."));
  if (!read) return std::unexpected(cant_read(path, read.error().message()));
  std::string bytes = std::move(*read);
  if (!bwjson::valid_utf8(bytes)) return std::unexpected(cant_read(path, "stream did not contain valid UTF-8"));

  std::string_view text = text::without_bom(bytes);
  // Nesting is measured on the text before the parser builds a document from it.
  if (bwjson::too_deep_at(text)) return std::unexpected(std::string("This isn't a Brindlewick connections file."));
  // The last two arguments turn exceptions off and leave comments a syntax error, so bad JSON
  // comes back as a discarded value rather than a throw.
  json doc = json::parse(text.begin(), text.end(), nullptr, false, false);
  if (doc.is_discarded())
    return std::unexpected(std::string("This isn't a Brindlewick connections file (it isn't valid JSON)."));

  if (!doc.is_object()) return std::unexpected(std::string("This isn't a Brindlewick connections file."));
  auto format = doc.find("format");
  if (format == doc.end() || !format->is_string() || format->get<std::string>() != "brindlewick-connections")
    return std::unexpected(std::string("This isn't a Brindlewick connections file."));

  // Only an unsigned whole number is compared: version 2 is refused, 1 goes on, and so does a file
  // that has no version.
  if (auto version = doc.find("version"); version != doc.end() && version->is_number_unsigned()) {
    auto v = version->get<std::uint64_t>();
    if (v > 1)
      return std::unexpected("This file was made by a newer version of Brindlewick (file format " +
                             std::to_string(v) + "). Update the app to read it.");
  }

  auto list = doc.find("connections");
  if (list == doc.end() || !list->is_array()) return std::unexpected(std::string("This file has no connections in it."));
  // 500 entries pass and 501 are refused as a whole, before any single entry is looked at.
  if (list->size() > kMaxEntries)
    return std::unexpected("This file lists " + std::to_string(list->size()) + " connections; the limit is " +
                           std::to_string(kMaxEntries) + ".");
  return std::vector<json>(list->begin(), list->end());
}

// Returns a cleaned copy, with nickname and URL trimmed, or the first reason for refusal. Later
// steps rely on its result having a known kind and sign-in method and an http or https URL with a
// host.
std::expected<SharedConnection, std::string> validate(const json& entry) {
  auto read = bwjson::read<SharedConnection>(entry);
  if (!read) return std::unexpected(std::string("Unreadable entry (a nickname and a URL are required)."));
  SharedConnection c = std::move(*read);
  c.nickname = std::string(text::trim(c.nickname));
  c.baseUrl = std::string(text::trim(c.baseUrl));
  if (c.nickname.empty()) return std::unexpected(std::string("The nickname is empty."));
  // Counts Unicode scalars rather than bytes, so accented letters use up no more of the limit than
  // plain ones.
  if (text::scalar_count(c.nickname) > connections::kNicknameBound.max_chars)
    return std::unexpected(std::string("The nickname is too long."));
  if (auto refused = connections::too_long(connections::kUrlBound, c.baseUrl)) return std::unexpected(*refused);
  auto url = connections::parse_web_url(c.baseUrl);
  // Kept apart from `url` because the order of refusals depends on it: credentials are looked for
  // when the address is web or unparsable, while another scheme goes straight to the "must be http
  // or https" answer.
  const bool web = url && (url->scheme == "http" || url->scheme == "https");
  // A password in an address that does not parse is named as such all the same.
  if ((!url || web) && connections::names_credentials(c.baseUrl))
    return std::unexpected(std::string(connections::kUrlCredentials));
  if (!url) return std::unexpected(std::string("The URL isn't valid."));
  if (!web || !url->host) return std::unexpected(std::string("The URL must be http or https."));
  // Null for a kind without rules. That has to be settled here, as the checks below read through
  // the pointer.
  const auto* rules = connections::rules_of(c.kind.value());
  if (!rules) return std::unexpected("Unknown connection type \"" + c.kind.text() + "\".");
  if (c.authType == connections::SignIn::other)
    return std::unexpected("Unknown sign-in method \"" + c.authType.text() + "\".");
  if (!rules->sso && c.authType == connections::SignIn::sso)
    return std::unexpected(std::string("Autonomous Database connections sign in with a username and password."));
  if (rules->needs_schema && text::trim(c.atpSchema).empty())
    return std::unexpected(std::string("The ORDS schema is missing."));
  if (auto refused = connections::too_long(connections::kSchemaBound, c.atpSchema)) return std::unexpected(*refused);
  return c;
}

Identity identity(const std::string& kind, const std::string& baseUrl, const std::string& authType,
                  const std::string& atpSchema) {
  std::string_view url = text::trim(baseUrl);
  while (url.ends_with('/')) url.remove_suffix(1);
  return {kind, text::lower(url), authType, lower_trimmed(atpSchema)};
}

// Compares in lower case but answers in the case it was given. With "dev" and "dev (2)" taken,
// "Dev" becomes "Dev (3)". The loop ends because `taken` is finite and every round tries a new
// number.
std::string free_nickname(const std::string& nickname, const std::unordered_set<std::string>& taken) {
  if (!taken.contains(text::lower(nickname))) return nickname;
  for (std::uint64_t n = 2;; ++n) {
    auto candidate = nickname + " (" + std::to_string(n) + ")";
    if (!taken.contains(text::lower(candidate))) return candidate;
  }
}

// Yields one Planned per entry, in file order, and changes nothing itself. Duplicates are judged
// against the saved connections, while nicknames are judged against the saved ones and those given
// to earlier entries.
std::vector<Planned> plan_import(const std::vector<connections::Connection>& saved, const std::vector<json>& entries) {
  std::set<Identity> taken_identities;
  std::unordered_set<std::string> taken_nicknames;
  for (const auto& c : saved) {
    taken_identities.insert(identity(c.kind.text(), c.baseUrl, c.authType.text(), c.atpSchema));
    taken_nicknames.insert(text::lower(c.nickname));
  }
  std::vector<Planned> plan;
  plan.reserve(entries.size());
  for (const auto& entry : entries) {
    auto valid = validate(entry);
    if (!valid) {
      plan.push_back({invalid_item(entry, valid.error()), std::nullopt});
      continue;
    }
    SharedConnection c = std::move(*valid);
    PlannedItem item{c.nickname, c.nickname, c.kind.text(), c.baseUrl, c.authType.text(), ImportOutcome::added_new,
                     std::nullopt};
    if (taken_identities.contains(identity(c.kind.text(), c.baseUrl, c.authType.text(), c.atpSchema))) {
      item.outcome = ImportOutcome::duplicate;
      item.reason = "You already have a connection to this.";
      plan.push_back({std::move(item), std::nullopt});
      continue;
    }
    item.finalNickname = free_nickname(c.nickname, taken_nicknames);
    // Reserved at once, so two entries named "Dev" in one file come out as "Dev" and "Dev (2)".
    taken_nicknames.insert(text::lower(item.finalNickname));
    if (item.finalNickname != c.nickname) item.outcome = ImportOutcome::renamed;
    // Copied while `item` still holds it; the next line moves both into the plan.
    c.nickname = item.finalNickname;
    plan.push_back({std::move(item), std::move(c)});
  }
  return plan;
}

// Runs the same plan as the import but without the store's lock. If connections change in between,
// the import may decide otherwise than the preview showed.
std::expected<std::vector<PlannedItem>, std::string> preview_connection_import(shell::Shell& shell,
                                                                               const std::string& path) {
  auto entries = read_file(path);
  if (!entries) return std::unexpected(entries.error());
  auto saved = saved_connections(shell);
  if (!saved) return std::unexpected(saved.error());
  std::vector<PlannedItem> items;
  for (auto& p : plan_import(*saved, *entries)) items.push_back(std::move(p.item));
  return items;
}

std::expected<ImportReport, std::string> import_connections(shell::Shell& shell, const std::string& path) {
  // Read and checked before the store is opened for change, so a bad file fails without touching
  // it.
  auto entries = read_file(path);
  if (!entries) return std::unexpected(entries.error());
  auto store_file = connections::store_path(shell);
  if (!store_file) return std::unexpected(store_file.error());
  // Planned and applied under the file's lock, against the same content, so no concurrent change is lost.
  auto apply = [&](connections::Store& s) -> std::expected<ImportReport, std::string> {
    ImportReport report;
    std::vector<connections::Connection> added;
    for (auto& p : plan_import(s.connections, *entries)) {
      // `continue` here moves on to the next planned entry, and only `break` reaches the code that
      // builds a connection. A renamed entry falls through and counts twice: two new and one
      // renamed give added 3, renamed 1.
      switch (p.item.outcome) {
        case ImportOutcome::duplicate: ++report.skipped; continue;
        case ImportOutcome::invalid: ++report.invalid; continue;
        case ImportOutcome::renamed: ++report.renamed; [[fallthrough]];
        case ImportOutcome::added_new: ++report.added; break;
      }
      // Holds a value here, as plan_import fills it for the two outcomes that get this far.
      const SharedConnection& c = *p.connection;
      connections::Connection conn;
      // Ids are made afresh, as the file carries none. Username, password and token keep their
      // defaults, so the person has to supply them after the import.
      conn.id = connections::new_id();
      conn.nickname = c.nickname;
      conn.baseUrl = c.baseUrl;
      conn.authType = c.authType;
      conn.atpSchema = c.atpSchema;
      conn.allowInvalidCerts = c.allowInvalidCerts;
      conn.kind = c.kind;
      added.push_back(std::move(conn));
    }
    if (added.empty()) return report;
    // With no active connection, the first one added becomes it. Its id must be read before the
    // loop below moves the entries away.
    if (!s.activeId) s.activeId = added.front().id;
    for (auto& c : added) s.connections.push_back(std::move(c));
    return report;
  };
  // Nothing added: the file stays as it was.
  return store::update_json_strict<connections::Store>(*store_file, apply,
                                                       [](const ImportReport& r) { return r.added > 0; });
}

}  // namespace connection_impex
