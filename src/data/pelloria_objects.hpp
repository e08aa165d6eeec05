// The installation of the program's own data model and report in the user's catalog folder.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "shell/shell.hpp"
#include "records/connection.hpp"
#include "json/codec.hpp"

namespace pelloria_objects {

using connections::Connection;

// ---- catalog objects ----

struct ObjectStatus {
  // The outcome of the lookup made before any upload.
  bool existed = false;
  // True when the object was absent and its upload succeeded; a failed upload returns an error and
  // no status.
  bool created = false;
};

struct EnsurePelloriaResult {
  // Catalog path without a trailing slash, such as "/~jdoe/Pelloria".
  std::string folder;
  ObjectStatus dm;
  ObjectStatus report;
};

// The archives carried in the program, as uploadReportObject takes them.
std::span<const unsigned char> data_model_archive();
std::span<const unsigned char> report_archive();

// False also covers a missing folder. An error means the question could not be answered, for
// instance because the path has no slash.
std::expected<bool, std::string> report_object_exists(const Connection& connection, std::string_view path);
// Takes raw ZIP bytes and encodes them itself. The object type is "xdmz" for the data model and
// "xdoz" for the report.
std::expected<void, std::string> upload_report_object(const Connection& connection, std::string_view path,
                                                      std::string_view object_type,
                                                      std::span<const unsigned char> archive);
// Fails when _report.xdo does not name an owner in the expected form, as there is then nothing to
// replace.
std::expected<std::vector<unsigned char>, std::string> rewrite_report_owner(std::span<const unsigned char> archive,
                                                                           std::string_view username);
// Command body of ensure_pelloria_objects.
std::expected<EnsurePelloriaResult, std::string> ensure_pelloria_objects(shell::Shell& shell,
                                                                        const std::optional<std::string>& id);

}  // namespace pelloria_objects

// A member added to the struct also needs an entry in `fields`, or the codec does not know it.
template <>
struct bwjson::Codec<pelloria_objects::ObjectStatus> {
  using R = pelloria_objects::ObjectStatus;
  static constexpr std::string_view name = "ObjectStatus";
  static constexpr auto fields = std::tuple{field("existed", &R::existed), field("created", &R::created)};
};

template <>
struct bwjson::Codec<pelloria_objects::EnsurePelloriaResult> {
  using R = pelloria_objects::EnsurePelloriaResult;
  static constexpr std::string_view name = "EnsurePelloriaResult";
  static constexpr auto fields =
      std::tuple{field("folder", &R::folder), field("dm", &R::dm), field("report", &R::report)};
};
