// The query history in "history.json": one entry per distinct query (same connection, same SQL up to trailing
// white space), most recent first, with at most 500 unpinned entries. Every operation reads the whole file and
// answers the whole list.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "records/query_types.hpp"
#include "json/codec.hpp"

namespace history {

// The persisted form of a bind parameter, shared with the editor session's tabs.
struct StoredParam {
  std::string name;
  std::string value;
  std::string paramType;
  std::optional<std::string> format;

  static StoredParam from(const query::QueryParam& p) { return {p.name, p.value, p.paramType, p.format}; }
};

struct HistoryEntry {
  std::string id;
  std::string sql;
  std::vector<StoredParam> params;
  std::string connectionId;
  std::string connectionName;
  std::string connectionKind;
  std::uint64_t ranAt = 0;
  std::uint64_t firstRanAt = 0;
  std::uint32_t runs = 1;
  std::uint64_t durationMs = 0;
  std::optional<std::uint64_t> rowCount;
  std::optional<std::string> error;
  bool pinned = false;
};

// One finished or failed run, as the page reports it.
struct RunRecord {
  std::string sql;
  std::vector<query::QueryParam> params;
  std::string connectionId;
  std::string connectionName;
  std::string connectionKind;
  std::uint64_t durationMs = 0;
  std::optional<std::uint64_t> rowCount;
  std::optional<std::string> error;
};

struct History {
  std::vector<HistoryEntry> entries;
};

inline constexpr std::size_t kUnpinnedCap = 500;
// What all entries, pinned ones included, may take in "history.json" together: well below what the store reads
// back, so a few very long queries can never make the file unreadable. A record that does not fit beside the
// pinned entries is refused; otherwise the oldest unpinned entries make room.
inline constexpr std::size_t kHistoryBytes = 16u << 20;

using Entries = std::vector<HistoryEntry>;

std::expected<Entries, std::string> history_list(shell::Shell& shell);
std::expected<Entries, std::string> history_record(shell::Shell& shell, const RunRecord& record);
std::expected<Entries, std::string> history_delete(shell::Shell& shell, const std::string& id);
std::expected<Entries, std::string> history_set_pinned(shell::Shell& shell, const std::string& id, bool pinned);
std::expected<Entries, std::string> history_clear(shell::Shell& shell);

// The next suffix of the process-wide counter ("0000", "0001", …, "ffff", "10000", …, wrapping after "ffffffff").
std::string uuid_suffix();
// A counter value as a suffix: lower-case hexadecimal, at least four digits.
std::string suffix_text(std::uint32_t n);
// Milliseconds since the Unix epoch; 0 for a time before it.
std::uint64_t epoch_millis(std::chrono::system_clock::time_point t);

}  // namespace history

template <>
struct bwjson::Codec<history::StoredParam> {
  using R = history::StoredParam;
  static constexpr std::string_view name = "StoredParam";
  static constexpr auto fields = std::tuple{required("name", &R::name), required("value", &R::value),
                                            required("paramType", &R::paramType), field("format", &R::format)};
};

template <>
struct bwjson::Codec<history::HistoryEntry> {
  using R = history::HistoryEntry;
  static constexpr std::string_view name = "HistoryEntry";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required("sql", &R::sql),
      field("params", &R::params),
      required("connectionId", &R::connectionId),
      required("connectionName", &R::connectionName),
      field("connectionKind", &R::connectionKind),
      required("ranAt", &R::ranAt),
      field("firstRanAt", &R::firstRanAt),
      field("runs", &R::runs),
      required("durationMs", &R::durationMs),
      field("rowCount", &R::rowCount),
      field("error", &R::error),
      field("pinned", &R::pinned),
  };
};

template <>
struct bwjson::Codec<history::RunRecord> {
  using R = history::RunRecord;
  static constexpr std::string_view name = "RunRecord";
  static constexpr auto fields = std::tuple{
      required("sql", &R::sql),
      field("params", &R::params),
      required("connectionId", &R::connectionId),
      required("connectionName", &R::connectionName),
      field("connectionKind", &R::connectionKind),
      required("durationMs", &R::durationMs),
      field("rowCount", &R::rowCount),
      field("error", &R::error),
  };
};

template <>
struct bwjson::Codec<history::History> {
  using R = history::History;
  static constexpr std::string_view name = "History";
  static constexpr auto fields = std::tuple{field("entries", &R::entries)};
};
