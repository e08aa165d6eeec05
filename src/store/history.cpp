#include "store/history.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <limits>

#include "common/text.hpp"
#include "store/store.hpp"

namespace history {

namespace {

constexpr std::string_view kFile = "history.json";

std::atomic<std::uint32_t> g_suffix_counter{0};

std::uint64_t now_millis() { return epoch_millis(std::chrono::system_clock::now()); }

// Loads the list, lets `change` edit it, saves it and answers it, all under the file's lock; a change that answers
// a failure leaves the file as it was.
template <class F>
std::expected<Entries, std::string> rewrite(shell::Shell& shell, F&& change) {
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  auto h = store::update_json<History>(*path, [&](History& rec) { return change(rec.entries); });
  if (!h) return std::unexpected(h.error());
  return std::move(h->entries);
}

}  // namespace

std::string suffix_text(std::uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(n));
  return buf;
}

std::string uuid_suffix() { return suffix_text(g_suffix_counter.fetch_add(1, std::memory_order_relaxed)); }

std::uint64_t epoch_millis(std::chrono::system_clock::time_point t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::expected<Entries, std::string> history_list(shell::Shell& shell) {
  auto path = store::app_data_file(shell, kFile);
  if (!path) return std::unexpected(path.error());
  return store::load_json_or_default<History>(*path).entries;
}

namespace {

// The bytes an entry takes in "history.json": its pretty form, indented two levels deeper, and the separator.
std::size_t stored_bytes(const HistoryEntry& e) {
  auto text = bwjson::dump_pretty(bwjson::write(e));
  if (!text) return 0;  // the save itself then fails with the writer's text
  return text->size() + 4 * static_cast<std::size_t>(std::count(text->begin(), text->end(), '\n')) + 6;
}

std::string mib(std::size_t bytes) { return std::to_string(bytes >> 20) + " MiB"; }

}  // namespace

std::expected<Entries, std::string> history_record(shell::Shell& shell, const RunRecord& record) {
  std::string new_id = "h-" + std::to_string(now_millis()) + "-" + uuid_suffix();
  return rewrite(shell, [&](Entries& entries) -> std::expected<void, std::string> {
    std::uint64_t ran_at = now_millis();
    std::vector<StoredParam> params;
    params.reserve(record.params.size());
    for (const auto& p : record.params) params.push_back(StoredParam::from(p));

    auto key = text::trim_end(record.sql);
    auto match = std::find_if(entries.begin(), entries.end(), [&](const HistoryEntry& e) {
      return e.connectionId == record.connectionId && text::trim_end(e.sql) == key;
    });
    HistoryEntry entry;
    if (match != entries.end()) {
      entry = std::move(*match);
      entries.erase(match);
      if (entry.runs != std::numeric_limits<std::uint32_t>::max()) ++entry.runs;
    } else {
      entry.id = std::move(new_id);
      entry.connectionId = record.connectionId;
      entry.firstRanAt = ran_at;
      entry.runs = 1;
      entry.pinned = false;
    }
    entry.sql = record.sql;
    entry.params = std::move(params);
    entry.connectionName = record.connectionName;
    entry.connectionKind = record.connectionKind;
    entry.durationMs = record.durationMs;
    entry.rowCount = record.rowCount;
    entry.error = record.error;
    entry.ranAt = ran_at;

    // Every entry counts towards the budget, pinned ones included, so the file always stays readable. The new entry
    // and the pinned ones are kept whole or the record is refused, leaving the file as it was; then the unpinned ones,
    // newest first, as far as the budget and the cap allow.
    std::size_t used = stored_bytes(entry);
    if (used > kHistoryBytes)
      return std::unexpected("This query is too large to keep in the history (more than " + mib(kHistoryBytes) + ").");
    for (const auto& e : entries)
      if (e.pinned) used += stored_bytes(e);
    if (used > kHistoryBytes)
      return std::unexpected("The history has no room for this query: with the pinned queries it would take more "
                             "than " + mib(kHistoryBytes) + ". Unpin or delete some of them.");
    Entries kept;
    kept.reserve(std::min(entries.size() + 1, kUnpinnedCap + 16));
    kept.push_back(std::move(entry));
    std::size_t unpinned = kept.front().pinned ? 0 : 1;
    bool full = false;
    for (auto& e : entries) {
      if (!e.pinned) {
        if (!full && unpinned < kUnpinnedCap) {
          auto bytes = stored_bytes(e);
          if (used + bytes <= kHistoryBytes) {
            used += bytes;
            ++unpinned;
            kept.push_back(std::move(e));
            continue;
          }
        }
        full = true;  // this one and every older unpinned one go
        continue;
      }
      kept.push_back(std::move(e));
    }
    entries = std::move(kept);
    return {};
  });
}

std::expected<Entries, std::string> history_delete(shell::Shell& shell, const std::string& id) {
  return rewrite(shell, [&](Entries& entries) { std::erase_if(entries, [&](const HistoryEntry& e) { return e.id == id; }); });
}

std::expected<Entries, std::string> history_set_pinned(shell::Shell& shell, const std::string& id, bool pinned) {
  return rewrite(shell, [&](Entries& entries) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](const HistoryEntry& e) { return e.id == id; });
    if (it != entries.end()) it->pinned = pinned;
  });
}

std::expected<Entries, std::string> history_clear(shell::Shell& shell) {
  return rewrite(shell, [](Entries& entries) { std::erase_if(entries, [](const HistoryEntry& e) { return !e.pinned; }); });
}

}  // namespace history
