// atp_get_source: a page of an object's source from ALL_SOURCE, its status from ALL_OBJECTS and its compile errors
// from ALL_ERRORS; an empty page is explained from ALL_OBJECTS.
#include <algorithm>
#include <array>
#include <charconv>
#include <limits>

#include <fmt/format.h>

#include "common/text.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/atp_tools.hpp"

namespace atp {

namespace {

// These are the values the `type` argument may take; source_type compares against them after
// trimming and upper-casing.
constexpr std::array<std::string_view, 7> kSourceKinds = {"PACKAGE", "PACKAGE BODY", "PROCEDURE", "FUNCTION",
                                                          "TRIGGER", "TYPE",         "TYPE BODY"};

// The kind comes from the database's answer, not from a checked name: its quotes are doubled.
std::string literal(std::string_view value) {
  std::string out;
  for (char ch : value) {
    // A quote inside an SQL literal is written twice: A'B becomes A''B, which the database reads
    // back as A'B.
    if (ch == '\'') out += '\'';
    out += ch;
  }
  return out;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// Why the source page starting at `from` was empty; always an error.
ToolError missing(mcp_server::Backend& backend, const Connection& c, const std::string& owner,
                  const std::string& name, const std::optional<std::string>& asked, std::uint32_t from) {
  // ALL_OBJECTS also lists objects without source, such as tables, so this lookup can tell a wrong
  // name from an object of another kind. One name may give several rows, for example PACKAGE and
  // PACKAGE BODY.
  auto objects = query(backend, "atp_get_source", c,
                       fmt::format("select object_type, status from all_objects where owner = '{}' and object_name = "
                                   "'{}' order by object_type",
                                   owner, name));
  // A failed lookup says nothing about whether the object exists.
  if (!objects) return objects.error();
  if (query::row_count(objects->rows) == 0)
    return ToolError::coded(
        "unknown_object", fmt::format("no object {}.{} is visible to this connection", owner, name),
        "pass `owner` if it lives in another schema (atp_run_sql on all_objects finds its owner), or check the "
        "name's spelling");
  std::vector<std::string> kinds;
  for (std::size_t row = 0; row < query::row_count(objects->rows); ++row)
    kinds.push_back(cell(objects->rows, row, "object_type"));
  const bool has_asked = asked && std::ranges::find(kinds, *asked) != kinds.end();
  const auto past_the_end = [&] {
    return ToolError::coded("unknown_object",
                            fmt::format("{}.{} has no source at or after line {}", owner, name, from),
                            "the previous page was the last one");
  };
  if (asked) {
    if (has_asked && from >= 2) return past_the_end();
    return ToolError::coded("unknown_object",
                            fmt::format("{}.{} exists but has no {}; it is: {}", owner, name, *asked, joined(kinds)),
                            "drop `type`, or ask for one of the types listed in this message");
  }
  if (from == 1)
    return ToolError::coded("no_source",
                            fmt::format("{}.{} is a {} and keeps no PL/SQL source", owner, name, joined(kinds)),
                            "tables and views have no source — use atp_describe_table for their columns");
  return past_the_end();
}

}  // namespace

ToolResult<std::string> source_type(std::string_view text) {
  // Input such as " package body " becomes PACKAGE BODY before the comparison, so the value
  // returned is always one of the listed spellings and can go into the SQL as it stands.
  auto kind = text::upper(text::trim(text));
  for (auto k : kSourceKinds)
    if (kind == k) return kind;
  std::vector<std::string> all(kSourceKinds.begin(), kSourceKinds.end());
  return std::unexpected(ToolError::make("`type` must be one of " + joined(all)));
}

namespace {

// The cell's value as the answer gave it; null when absent.
json value_of(const query::Rows& rows, std::size_t row, std::string_view key) {
  // An unknown column and a row flagged by loose_row both end as null, so cell and number have a
  // single absent case to handle.
  auto column = query::column_of(rows, key);
  if (!column || query::loose_row(rows, row)) return nullptr;
  return query::cell_json(rows, row, *column);
}

}  // namespace

// An absent value gives an empty string, so callers can't tell it from an empty one. Strings come
// back without JSON quotes; other values are turned into text.
std::string cell(const query::Rows& rows, std::size_t row, std::string_view key) {
  const json v = value_of(rows, row, key);
  if (v.is_null()) return {};
  if (v.is_string()) return v.get<std::string>();
  return bwjson::to_text(v);
}

// Reads a whole number from a JSON integer or from a string of digits with an optional sign: "+12"
// gives 12, while "1.5", "1e3" and a JSON fraction give no value.
std::optional<std::int64_t> number(const query::Rows& rows, std::size_t row, std::string_view key) {
  const json v = value_of(rows, row, key);
  const json* it = &v;
  if (it->is_null()) return std::nullopt;
  // Unsigned values are tested first because is_number_integer accepts them too, and reading one
  // above the signed maximum that way would not keep its value.
  if (it->is_number_unsigned()) {
    auto u = it->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (!it->is_string()) return std::nullopt;
  auto s = text::trim(it->get_ref<const std::string&>());
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  // The emptiness test is needed because all_of is true for an empty range: a lone "-" would
  // otherwise be read as 0.
  if (s.empty() || !std::ranges::all_of(s, [](char ch) { return ch >= '0' && ch <= '9'; })) return std::nullopt;
  // Read as a negative magnitude so that the smallest value fits.
  std::int64_t value = 0;
  for (char ch : s) {
    const int digit = ch - '0';
    // Checks before multiplying that value * 10 - digit still fits; the division rounds towards
    // zero. With value -922337203685477580, digit 8 passes and gives exactly the minimum, but
    // digit 9 moves the bound to -922337203685477579 and the number is refused.
    if (value < (std::numeric_limits<std::int64_t>::min() + digit) / 10) return std::nullopt;
    value = value * 10 - digit;
  }
  if (negative) return value;
  // The minimum has no positive counterpart, so "9223372036854775808" without a minus sign gives
  // no value instead of overflowing in the negation.
  if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
  return -value;
}

// Reads one page of source, then the object's status and compile errors, each through query, so
// one call can record several activities. All arguments are checked before the first statement is
// sent.
ToolResult<json> get_source(const Ctx& ctx, const json& args) {
  auto connection = tools::str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  auto conn = tools::ready_connection(ctx, *connection, "atp");
  if (!conn) return std::unexpected(conn.error());
  auto name_arg = tools::str_arg(args, "name");
  if (!name_arg) return std::unexpected(name_arg.error());
  // Name and owner are placed between quotes in the SQL without doubling, so both must pass
  // identifier first. That includes the owner taken from the connection.
  auto name = identifier(*name_arg, "name");
  if (!name) return std::unexpected(name.error());
  auto given_owner = tools::opt_str_arg(args, "owner");
  auto owner = identifier(given_owner ? *given_owner : conn->atpSchema, "owner");
  if (!owner) return std::unexpected(owner.error());
  std::optional<std::string> asked;
  if (auto type_arg = tools::opt_str_arg(args, "type")) {
    auto kind = source_type(*type_arg);
    if (!kind) return std::unexpected(kind.error());
    asked = std::move(*kind);
  }
  auto from = tools::int_arg(args, "from_line", 1, std::numeric_limits<std::uint32_t>::max());
  if (!from) return std::unexpected(from.error());
  auto max = tools::int_arg(args, "max_lines", 500, 5000);
  if (!max) return std::unexpected(max.error());

  auto& backend = *ctx.backend;
  // The trailing space keeps the filter apart from the "and" that follows it; without a type the
  // filter is empty and every type under the name is read.
  const std::string type_filter = asked ? fmt::format("and type = '{}' ", *asked) : std::string();
  // Asks for one row more than the page holds, so 500 lines fetch up to 501 rows and the extra one
  // shows that source remains. The sum is made in 64 bits.
  auto page = query(backend, "atp_get_source", *conn,
                    fmt::format("select type, line, text from all_source where owner = '{}' and name = '{}' {}and "
                                "line >= {} order by type, line fetch first {} rows only",
                                *owner, *name, type_filter, *from, static_cast<std::uint64_t>(*max) + 1));
  if (!page) return std::unexpected(page.error());
  // Below this point the page has at least one row, which kinds.front() and lines - 1 depend on.
  if (query::row_count(page->rows) == 0) return std::unexpected(missing(backend, *conn, *owner, *name, asked, *from));

  // Each type numbers its lines from 1, so rows of two types in one page can't be joined into one
  // text or paged by a single line number.
  std::vector<std::string> kinds;
  for (std::size_t row = 0; row < query::row_count(page->rows); ++row) {
    auto kind = cell(page->rows, row, "type");
    if (std::ranges::find(kinds, kind) == kinds.end()) kinds.push_back(std::move(kind));
  }
  if (kinds.size() > 1)
    return std::unexpected(ToolError::coded(
        "ambiguous_object", fmt::format("{}.{} has source of more than one type: {}", *owner, *name, joined(kinds)),
        "pass `type` to say which one you want"));
  const std::string kind = kinds.front();
  // ORDS may cap an answer below the rows asked for; its flag then says that source remains.
  const bool more = query::row_count(page->rows) > *max || page->has_more;
  // Drops the look-ahead row. This must come after `more` is worked out, since the row count no
  // longer shows the extra row afterwards.
  query::keep_rows(page->rows, *max);
  const std::size_t lines = query::row_count(page->rows);
  const std::int64_t last_line = number(page->rows, lines - 1, "line").value_or(0);
  std::string source;
  // No separator is added because the text in ALL_SOURCE normally carries its own line ends.
  for (std::size_t row = 0; row < lines; ++row) source += cell(page->rows, row, "text");

  json next_line = nullptr;
  // With last_line 500 and more to come, next_line is 501; at the end it stays null. At the signed
  // maximum the addition is made unsigned, as the signed one would overflow.
  if (more)
    next_line = last_line == std::numeric_limits<std::int64_t>::max()
                    ? json(static_cast<std::uint64_t>(last_line) + 1)
                    : json(last_line + 1);

  // The status is optional: a failed lookup or an empty answer leaves it null and the source is
  // still returned. A failed ALL_ERRORS lookup, by contrast, fails the whole call.
  json status = nullptr;
  if (auto objects = query(backend, "atp_get_source", *conn,
                           fmt::format("select status from all_objects where owner = '{}' and object_name = '{}' and "
                                       "object_type = '{}'",
                                       *owner, *name, literal(kind)));
      objects && query::row_count(objects->rows) > 0)
    status = cell(objects->rows, 0, "status");

  // Errors are read for the whole object, not just for the page, so their line numbers may lie
  // outside the returned source. The count covers the fetched rows and so stops at 200.
  auto errors = query(backend, "atp_get_source", *conn,
                      fmt::format("select line, position, attribute, text from all_errors where owner = '{}' and name "
                                  "= '{}' and type = '{}' order by sequence fetch first 200 rows only",
                                  *owner, *name, literal(kind)));
  if (!errors) return std::unexpected(errors.error());
  const auto error_count = query::row_count(errors->rows);
  return json{{"connection", conn->nickname},
              {"error_count", error_count},
              {"errors", query::rows_json(errors->rows)},
              {"from_line", *from},
              {"last_line", last_line},
              {"next_line", next_line},
              {"object", *owner + "." + *name},
              {"source", std::move(source)},
              {"status", std::move(status)},
              {"type", kind}};
}

}  // namespace atp
