// Connection definitions moved between installations without their secrets: the "brindlewick-connections" file,
// its checks, and the import plan.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "shell/shell.hpp"
#include "records/connection.hpp"
#include "json/codec.hpp"

namespace connection_impex {

// One connection as it travels in the file.
struct SharedConnection {
  // Required by the codec, as is baseUrl; the members with defaults may be missing from an entry.
  std::string nickname;
  std::string baseUrl;
  connections::ConnectionKind kind = connections::default_kind();
  connections::AuthType authType = connections::default_auth_type();
  // May be empty here; validate insists on it only for kinds whose rules need a schema.
  std::string atpSchema;
  bool allowInvalidCerts = false;
};

// Used to write the file. Reading goes through raw JSON instead, so that one unreadable entry
// doesn't cost the others.
struct ConnectionsFile {
  // Must stay equal to the text that read_file looks for, or exports could not be imported again.
  std::string format = "brindlewick-connections";
  // read_file refuses anything above 1, so raising this number means raising that check with it.
  std::uint64_t version = 1;
  // Whole seconds since 1970, set just before the file is written.
  std::uint64_t exportedAt = 0;
  std::vector<SharedConnection> connections;
};

// The first two lead to a new connection, the last two to none.
enum class ImportOutcome { added_new, renamed, duplicate, invalid };

struct PlannedItem {
  std::string nickname;
  // Same as `nickname` unless the entry was renamed; empty for an invalid one.
  std::string finalNickname;
  std::string kind;
  std::string baseUrl;
  std::string authType;
  ImportOutcome outcome = ImportOutcome::invalid;
  // Set for duplicate and invalid entries, and empty for those that would be added.
  std::optional<std::string> reason;
};

struct Planned {
  PlannedItem item;
  std::optional<SharedConnection> connection;  // what would be added, under its final nickname
};

struct ImportReport {
  // Includes the renamed ones, so added + skipped + invalid is the number of entries in the file.
  std::uint64_t added = 0;
  std::uint64_t renamed = 0;
  std::uint64_t skipped = 0;
  std::uint64_t invalid = 0;
};

// kind, URL key, authType, schema key.
struct Identity {
  // All four must match for a duplicate, so the same address with another sign-in method is a
  // different connection. The defaulted comparison also gives the order that std::set needs.
  std::string kind, url, auth_type, schema;
  auto operator<=>(const Identity&) const = default;
};

// Answers how many connections were written; choosing none that exist is a failure.
std::expected<std::uint64_t, std::string> export_connections(shell::Shell& shell,
                                                             const std::vector<std::string>& ids,
                                                             const std::string& path);
// Changes nothing, so it can be called as often as wanted before import_connections.
std::expected<std::vector<PlannedItem>, std::string> preview_connection_import(shell::Shell& shell,
                                                                               const std::string& path);
std::expected<ImportReport, std::string> import_connections(shell::Shell& shell, const std::string& path);

// The file's entries, after the checks on size, encoding, format, version and count.
std::expected<std::vector<bwjson::json>, std::string> read_file(const std::string& path);
// Gives back the entry with its nickname and URL trimmed, or the sentence shown as the item's
// reason.
std::expected<SharedConnection, std::string> validate(const bwjson::json& entry);
Identity identity(const std::string& kind, const std::string& baseUrl, const std::string& authType,
                  const std::string& atpSchema);
// `taken` holds lower-cased nicknames.
std::string free_nickname(const std::string& nickname, const std::unordered_set<std::string>& taken);
std::vector<Planned> plan_import(const std::vector<connections::Connection>& saved,
                                 const std::vector<bwjson::json>& entries);
SharedConnection to_shared(const connections::Connection& c);

std::string_view outcome_word(ImportOutcome o);

}  // namespace connection_impex

template <>
struct bwjson::Codec<connection_impex::SharedConnection> {
  using R = connection_impex::SharedConnection;
  static constexpr std::string_view name = "SharedConnection";
  // Keep the order of the first four: invalid_item reads entries in array form by the positions 0
  // to 3.
  static constexpr auto fields =
      std::tuple{required("nickname", &R::nickname), required("baseUrl", &R::baseUrl), field("kind", &R::kind),
                 field("authType", &R::authType),    field("atpSchema", &R::atpSchema),
                 field("allowInvalidCerts", &R::allowInvalidCerts)};
};

template <>
struct bwjson::Codec<connection_impex::ConnectionsFile> {
  using R = connection_impex::ConnectionsFile;
  static constexpr std::string_view name = "ConnectionsFile";
  static constexpr auto fields = std::tuple{required("format", &R::format), required("version", &R::version),
                                            required("exportedAt", &R::exportedAt),
                                            required("connections", &R::connections)};
};

template <>
struct bwjson::Writer<connection_impex::ImportOutcome> {
  // Goes out as the word from outcome_word, so changing a word there changes what readers of this
  // JSON receive.
  static ojson write(connection_impex::ImportOutcome o) { return std::string(connection_impex::outcome_word(o)); }
};

template <>
struct bwjson::Codec<connection_impex::PlannedItem> {
  using R = connection_impex::PlannedItem;
  static constexpr std::string_view name = "PlannedItem";
  static constexpr auto fields =
      std::tuple{field("nickname", &R::nickname), field("finalNickname", &R::finalNickname),
                 field("kind", &R::kind),         field("baseUrl", &R::baseUrl),
                 field("authType", &R::authType), field("outcome", &R::outcome),
                 field("reason", &R::reason)};
};

template <>
struct bwjson::Codec<connection_impex::ImportReport> {
  using R = connection_impex::ImportReport;
  static constexpr std::string_view name = "ImportReport";
  static constexpr auto fields = std::tuple{field("added", &R::added), field("renamed", &R::renamed),
                                            field("skipped", &R::skipped), field("invalid", &R::invalid)};
};
