// Catalog keys and files, the in-memory cache, and the move of the older single catalog file.
#include <cstdio>
#include <system_error>

#include "common/text.hpp"
#include "connections/connections.hpp"
#include "data/metadata.hpp"
#include "store/store.hpp"

namespace metadata {

namespace fs = std::filesystem;

namespace {

constexpr const char* legacy_file = "metadata.json";

bool exists_at(const fs::path& p) {
  std::error_code ec;
  auto st = fs::symlink_status(p, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

void remove_quietly(const fs::path& p) {
  std::error_code ec;
  fs::remove(p, ec);
}

// Takes the cache lock, refusing a cache that an earlier holder left poisoned.
std::expected<std::unique_lock<std::mutex>, std::string> lock_cache(MetadataCache& cache) {
  std::unique_lock lock(cache.mutex);
  if (cache.poisoned) return std::unexpected(std::string(poisoned_message));
  return lock;
}

// Writes the text as the key's file and puts the catalog in the map, both under the cache lock, so the file and
// the cached catalog never disagree and no two saves of one file overlap.
std::expected<void, std::string> store_whole(MetadataCache& cache, const fs::path& path, const std::string& key,
                                             const std::string& text, Catalog catalog) {
  auto lock = lock_cache(cache);
  if (!lock) return std::unexpected(lock.error());
  try {
    if (auto saved = store::save_text_atomic(path, text); !saved) return std::unexpected(saved.error());
    cache.catalogs.insert_or_assign(key, std::move(catalog));
    cache.search_indexes.erase(key);
  } catch (...) {
    cache.poisoned = true;
    return std::unexpected(std::string(poisoned_message));
  }
  return {};
}

std::expected<std::string, std::string> pretty_text(const Catalog& catalog) {
  return bwjson::dump_pretty(bwjson::write(catalog));
}

}  // namespace

std::string host_of(std::string_view url) {
  std::string_view rest = url;
  if (auto scheme = url.find("://"); scheme != std::string_view::npos) {
    rest = url.substr(scheme + 3);
    if (auto second = rest.find("://"); second != std::string_view::npos) rest = rest.substr(0, second);
  }
  if (auto slash = rest.find('/'); slash != std::string_view::npos) rest = rest.substr(0, slash);
  return std::string(rest);
}

std::optional<std::string> catalog_key(const connections::Connection& c) {
  auto host = text::lower(host_of(c.baseUrl));
  if (c.kind == connections::Kind::oic) return std::nullopt;
  if (c.kind == connections::Kind::atp) {
    auto owner = text::upper(text::trim(c.atpSchema));
    if (owner.empty()) return std::nullopt;
    return "atp:" + host + "/" + owner;
  }
  return "fusion:" + host;
}

std::string file_name_for(std::string_view key) {
  std::string out;
  out.reserve(key.size());
  for (std::size_t i = 0; i < key.size();) {
    auto c = static_cast<unsigned char>(key[i]);
    if (c < 0x80) {
      bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
      out.push_back(keep ? static_cast<char>(c) : '_');
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    out.push_back('_');
    ++i;
    while (i < key.size() && (static_cast<unsigned char>(key[i]) & 0xC0) == 0x80) ++i;
  }
  return out;
}

std::expected<fs::path, std::string> catalog_path(shell::Shell& shell, const std::string& key) {
  return store::app_data_sub_file(shell, "metadata", file_name_for(key) + ".json");
}

std::expected<void, std::string> migrate_legacy(shell::Shell& shell, MetadataCache& cache) {
  auto path = store::app_data_file(shell, legacy_file);
  if (!path) return std::unexpected(path.error());
  if (!exists_at(*path)) return {};
  // Held for the whole move, so two accesses never migrate the same file twice.
  auto file_lock = store::lock_file(*path);
  if (!exists_at(*path)) return {};

  auto legacy = store::load_json_or_default<Catalog>(*path);
  std::optional<std::string> key;
  if (legacy.source && !legacy.tables.empty()) {
    auto conn = connections::get_connection(shell, legacy.source->connectionId);
    if (conn) key = catalog_key(*conn);
  }
  if (!key) {
    std::fprintf(stderr, "[metadata] discarding %s — its connection is gone\n", legacy_file);
    remove_quietly(*path);
    return {};
  }

  std::fprintf(stderr, "[metadata] migrating %s (%zu tables) to %s\n", legacy_file, legacy.tables.size(),
               key->c_str());
  auto target = catalog_path(shell, *key);
  if (!target) return std::unexpected(target.error());
  auto text = pretty_text(legacy);
  if (!text) return std::unexpected(text.error());
  if (auto stored = store_whole(cache, *target, *key, *text, std::move(legacy)); !stored) return stored;
  remove_quietly(*path);
  return {};
}

namespace detail {

std::expected<Entry, std::string> open_entry(shell::Shell& shell, MetadataCache& cache, const std::string& key) {
  auto lock = lock_cache(cache);
  if (!lock) return std::unexpected(lock.error());
  try {
    auto it = cache.catalogs.find(key);
    if (it == cache.catalogs.end()) {
      auto path = catalog_path(shell, key);
      if (!path) return std::unexpected(path.error());
      it = cache.catalogs.emplace(key, store::load_json_or_default<Catalog>(*path)).first;
      cache.search_indexes.erase(key);
    }
    return Entry{std::move(*lock), &it->second};
  } catch (...) {
    cache.poisoned = true;
    return std::unexpected(std::string(poisoned_message));
  }
}

}  // namespace detail

std::expected<void, std::string> replace_catalog(shell::Shell& shell, MetadataCache& cache,
                                                 const std::string& key, Catalog catalog) {
  auto path = catalog_path(shell, key);
  if (!path) return std::unexpected(path.error());
  // The text is made before the lock is taken; only the write and the swap happen under it.
  auto text = pretty_text(catalog);
  if (!text) return std::unexpected(text.error());
  return store_whole(cache, *path, key, *text, std::move(catalog));
}

}  // namespace metadata
