/*
 * Runs SQL against an ORDS REST endpoint and turns the JSON answers into pages of text cells.
 * run_query tests whether the statement can be paged, wraps it with page_sql and calls run until
 * the page is full; run sends one POST and hands the answer text to read_result. run_query then
 * trims the chunks, settles the column names and copies the cells into one row set. The functions
 * share no state. Failures travel as the error string of std::expected, and run_query turns a
 * database refusal held in SqlResult::error into one as well.
 */
#include "clients/atp_client.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "common/text.hpp"
#include "records/column_names.hpp"
#include "net/http.hpp"

namespace atp_client {

using bwjson::json;

namespace {

// Bytes that are not valid UTF-8 come out as U+FFFD instead of throwing, unlike the strict dump in
// run.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Exception texts of the JSON library open with a bracketed tag; everything through the first "] "
// goes, so "[tag] bad byte" becomes "bad byte". A message without that shape is returned
// unchanged.
std::string strip_reader_prefix(std::string msg) {
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

std::optional<std::int64_t> as_i64(const json& v) {
  // is_number_integer is true for unsigned values too, so they are excluded here and get their own
  // range test: a value above INT64_MAX gives nothing instead of wrapping to a negative number.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned() && v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(v.get<std::uint64_t>());
  return std::nullopt;
}

std::string status_line(long status) {
  auto phrase = net::reason_phrase(status);
  return phrase.empty() ? std::to_string(status) : std::to_string(status) + " " + std::string(phrase);
}

}  // namespace

std::string truncate(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return std::string(text);
  // text[cut] is the first byte left out. While it is a continuation byte the cut would split a
  // character, so it moves back: "aé" is 3 bytes, and with max_bytes 2 the cut goes to 1 and gives
  // "a…". The ellipsis adds its 3 bytes on top of max_bytes.
  std::size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return std::string(text.substr(0, cut)) + "\u2026";
}

// Outer slashes of both parts are dropped so that the joints have exactly one: a schema of " /hr/
// " gives the path "/ords/hr/_/sql".
std::string endpoint(const Connection& c) {
  std::string_view base = c.baseUrl;
  while (base.ends_with('/')) base.remove_suffix(1);
  std::string_view schema = text::trim(c.atpSchema);
  while (schema.starts_with('/')) schema.remove_prefix(1);
  while (schema.ends_with('/')) schema.remove_suffix(1);
  return fmt::format("{}/ords/{}/_/sql", base, schema);
}

std::string body_for(std::string_view sql) {
  auto s = text::trim(sql);
  if (s.ends_with(';')) return std::string(s);
  return std::string(s) + ";";
}

// Type names match in any letter case, and whatever is neither DATE nor NUMBER is sent as
// VARCHAR2. A value that does not read as a number is passed on as typed, so that the database
// judges it.
json bind_json(const QueryParam& p) {
  auto type = text::upper_ascii(p.paramType);
  json out = json::object();
  out["name"] = p.name;
  if (type == "DATE") {
    out["data_type"] = "DATE";
    out["value"] = p.value;
  } else if (type == "NUMBER") {
    out["data_type"] = "NUMBER";
    // "+5" is read as 5, while "+-5" keeps its plus, fails to parse and is sent as the text it is.
    std::string_view t = text::trim(p.value);
    // from_chars takes a "-" but no "+"; a "+" may stand only where a "-" could.
    if (t.starts_with('+') && !t.starts_with("+-")) t.remove_prefix(1);
    double d = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), d);
    // from_chars stops at the first character it cannot use, so the end must be compared too:
    // "12abc" reads as 12 but is sent as a string. The isfinite test below is for "inf" and "nan",
    // which from_chars accepts and JSON cannot write as numbers.
    bool whole = !t.empty() && ec == std::errc() && end == t.data() + t.size();
    if (whole && std::isfinite(d)) out["value"] = d;
    else out["value"] = p.value;
  } else {
    out["data_type"] = "VARCHAR2";
    out["value"] = p.value;
  }
  return out;
}

// The four statuses count whatever the body says; with another status the body must mention
// statementText or the media type. A 500 can therefore still lead to the advice about binds. run
// asks only when binds were sent and the call failed.
bool binds_unsupported(std::uint16_t status, std::string_view body) {
  if (status == 400 || status == 405 || status == 406 || status == 415) return true;
  auto lower = text::lower_ascii(body);
  return lower.find("statementtext") != std::string::npos || lower.find("unsupported media type") != std::string::npos;
}

// For each property the first key holding a value of the right kind wins: jsonColumnName before
// columnName, columnTypeName before columnType, precision before columnSize. The name matters
// most, because run_query finds a column's cells by it.
ColumnMeta column_meta(const json& e) {
  ColumnMeta m;
  auto str = [&](const char* k) -> std::optional<std::string> {
    auto it = e.find(k);
    if (it != e.end() && it->is_string()) return it->get<std::string>();
    return std::nullopt;
  };
  auto i64 = [&](const char* k) -> std::optional<std::int64_t> {
    auto it = e.find(k);
    if (it == e.end()) return std::nullopt;
    return as_i64(*it);
  };
  // Comes before the first use of the lambdas, which look keys up in e and need an object.
  if (!e.is_object()) return ColumnMeta::undescribed("");
  m.name = str("jsonColumnName").value_or(str("columnName").value_or(""));
  m.typeName = str("columnTypeName");
  if (!m.typeName) m.typeName = str("columnType");
  m.maxLen = i64("precision");
  if (!m.maxLen) m.maxLen = i64("columnSize");
  m.typeCode = std::nullopt;
  if (!m.typeName) {
    m.family = "other";
    m.typeLabel = "UNKNOWN";
    return m;
  }
  const std::string t = text::upper_ascii(text::trim(*m.typeName));
  auto in = [&](std::initializer_list<std::string_view> names) {
    return std::find(names.begin(), names.end(), t) != names.end();
  };
  // Names are compared whole except for TIMESTAMP and INTERVAL, which go by prefix because more
  // words can follow, as in "TIMESTAMP WITH TIME ZONE".
  if (in({"VARCHAR2", "NVARCHAR2", "VARCHAR", "CHAR", "NCHAR", "LONG"})) m.family = "text";
  else if (in({"NUMBER", "INTEGER", "DECIMAL", "FLOAT", "BINARY_FLOAT", "BINARY_DOUBLE"})) m.family = "number";
  else if (t == "DATE") m.family = "date";
  else if (t.starts_with("TIMESTAMP")) m.family = "timestamp";
  else if (t.starts_with("INTERVAL")) m.family = "interval";
  else if (in({"CLOB", "BLOB", "NCLOB", "BFILE"})) m.family = "lob";
  else if (in({"RAW", "LONG RAW", "ROWID", "UROWID"})) m.family = "binary";
  else m.family = "other";
  // Only text columns and RAW show a length: VARCHAR2 with 30 is labelled "VARCHAR2(30)", but
  // NUMBER with 10 stays "NUMBER". A length of zero or less is left off.
  if ((m.family == "text" || t == "RAW") && m.maxLen && *m.maxLen > 0) m.typeLabel = fmt::format("{}({})", t, *m.maxLen);
  else m.typeLabel = t;
  return m;
}

// Reads only the first item, since run sends one statement per call. An answer of another shape is
// no error here: the result keeps what was read up to that point, which may be nothing.
SqlResult parse(const json& answer) {
  SqlResult r;
  if (!answer.is_object()) return r;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array() || items->empty()) return r;
  const json& first = items->front();
  if (!first.is_object()) return r;
  if (auto msg = first.find("errorMessage"); msg != first.end() && msg->is_string()) {
    auto code = first.find("errorCode");
    std::string c = (code != first.end() && code->is_string()) ? code->get<std::string>() : "?";
    r.error = c + ": " + msg->get<std::string>();
    return r;
  }
  auto rs = first.find("resultSet");
  if (rs == first.end()) return r;
  if (!rs->is_object()) return r;
  if (auto md = rs->find("metadata"); md != rs->end() && md->is_array())
    for (const auto& e : *md) r.column_meta.push_back(column_meta(e));
  // Rows nested deeper than a document may be are left out.
  if (auto rows = rs->find("items"); rows != rs->end() && rows->is_array())
    if (auto read = query::rows_from_json(*rows)) r.rows = std::move(*read);
  // Names come from the metadata alone; run_query adds row keys that no metadata entry describes.
  for (const auto& m : r.column_meta) r.columns.push_back(m.name);
  if (auto more = rs->find("hasMore"); more != rs->end() && more->is_boolean()) r.has_more = more->get<bool>();
  return r;
}

// JSON null gives no text, so it stays distinct from the string "null". Objects and arrays come
// back as compact JSON.
std::optional<std::string> cell(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return std::nullopt;
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::number_integer: return std::to_string(v.get<std::int64_t>());
    case json::value_t::number_unsigned: return std::to_string(v.get<std::uint64_t>());
    case json::value_t::number_float: {
      // The writer's own shortest form, without a writer per cell.
      const double d = v.get<double>();
      // The shortest-form routine below takes finite numbers only, so other values go through the
      // general writer.
      if (!std::isfinite(d)) return dump(v);
      char buf[64];
      char* end = nlohmann::detail::to_chars(buf, buf + sizeof buf, d);
      return std::string(buf, end);
    }
    default: return dump(v);
  }
}

// A key without a column and a cell without text both give nothing; a caller cannot tell them
// apart.
std::optional<std::string> cell(const query::Rows& rows, std::size_t row, std::string_view key) {
  auto column = query::column_of(rows, key);
  if (!column) return std::nullopt;
  auto text = query::cell_text(rows, row, *column);
  return text ? std::optional<std::string>(*text) : std::nullopt;
}

std::expected<SqlResult, std::string> run(const Connection& c, const std::string& sql,
                                          const std::vector<QueryParam>& binds, std::size_t keep_rows) {
  net::Request req;
  req.method = "POST";
  req.url = endpoint(c);
  req.basic_auth = std::pair{c.username, c.password};
  req.accept_invalid_certs = c.allowInvalidCerts;
  req.headers.emplace_back("Accept", "application/json");
  // Without binds the statement itself is the body. Binds need a place beside it, so the JSON form
  // carries both.
  if (binds.empty()) {
    req.headers.emplace_back("Content-Type", "application/sql");
    req.body = body_for(sql);
  } else {
    req.headers.emplace_back("Content-Type", "application/json");
    json body = json::object();
    body["binds"] = json::array();
    for (const auto& b : binds) body["binds"].push_back(bind_json(b));
    body["statementText"] = body_for(sql);
    try {
      // Strict on purpose: a statement or bind with broken UTF-8 fails before anything is sent,
      // where replacement would run altered SQL.
      req.body = body.dump(-1, ' ', false, json::error_handler_t::strict);
    } catch (const json::exception& e) {
      return std::unexpected("Failed to build the request body: " + strip_reader_prefix(e.what()));
    }
  }

  auto res = net::send(req);
  if (!res) return std::unexpected(net::error_text(res.error()));
  if (res->status >= 300 && res->status <= 399)
    return std::unexpected("Server redirected (" + status_line(res->status) + ") instead of answering");
  // Read before the status test, because the failure branch searches and quotes the body.
  auto text = std::move(*res).take_text();
  if (!text) return std::unexpected("Failed to read response body: " + text.error());
  if (res->status < 200 || res->status > 299) {
    if (!binds.empty() && binds_unsupported(static_cast<std::uint16_t>(res->status), *text))
      return std::unexpected(fmt::format(
          "This ORDS endpoint refused the bind parameters ({}). Autonomous Database connections take binds only if "
          "the endpoint's SQL service accepts them — put the values into the statement itself, or clear the "
          "parameter panel, and run it again.",
          res->status));
    return std::unexpected(fmt::format("ORDS call failed ({}): {}", res->status, truncate(*text, 500)));
  }
  // Passing the string itself, not a view, selects the overload that reads the text in place.
  auto result = read_result(*text, keep_rows);
  if (!result) return std::unexpected("ORDS answered with something that isn't JSON: " + result.error());
  return result;
}

std::expected<QueryResult, std::string> run_query(const Connection& c, const std::string& sql,
                                                  const std::vector<QueryParam>& params, std::int64_t offset,
                                                  std::int64_t page_size, std::uint32_t max_rows) {
  const auto start = std::chrono::steady_clock::now();
  const std::int64_t cap = std::max<std::int64_t>(max_rows, 1);
  // With max_rows 500, a page size of -1 or 1000 gives 500 and a size of 0 gives 1. A max_rows of
  // 0 counts as 1, which keeps the clamp's bounds in order.
  const std::int64_t limit = page_size == -1 ? cap : std::clamp<std::int64_t>(page_size, 1, cap);
  const bool paged = pageable(sql);
  // A statement that is not wrapped is sent as it stands, so asking for a later page would run it
  // a second time.
  if (!paged && offset >= 1)
    return std::unexpected(std::string("This statement can't be paged — only a query can be asked for a second page."));

  // A query asks for one row more than the page. ORDS may answer fewer rows than asked with hasMore set (its own
  // cap per answer); the rest of the page is then asked for from the rows received so far.
  const std::int64_t wanted = limit + 1;
  std::vector<query::Rows> chunks;  // the rows of each answer, as read
  std::size_t received_rows = 0;
  std::vector<ColumnMeta> meta;
  bool first = true;
  bool incomplete = false;
  // With limit 100, wanted is 101. If the first answer brings 60 rows and says there are more, the
  // next request starts at offset + 60 and asks for 41; once 101 rows have come the loop ends.
  for (;;) {
    const std::int64_t received = static_cast<std::int64_t>(received_rows);
    const std::int64_t at = offset + received;
    std::string text = paged ? page_sql(sql, at, wanted - received) : body_for(sql);
    std::fprintf(stderr,
                 "[atp_client] POST %s connection=%s schema=%s params=%zu sql_len=%zu offset=%lld limit=%lld paged=%s\n",
                 endpoint(c).c_str(), c.nickname.c_str(), c.atpSchema.c_str(), params.size(), sql.size(),
                 static_cast<long long>(at), static_cast<long long>(limit), paged ? "true" : "false");
    // Rows past those the page still wants are only counted.
    auto r = run(c, text, params, static_cast<std::size_t>(wanted - received));
    if (!r) return std::unexpected(r.error());
    if (r->error) return std::unexpected(*r->error);
    // The metadata is taken from the first answer only, as later answers belong to the same
    // statement.
    if (first) meta = std::move(r->column_meta);
    first = false;
    // Dropped rows count as received, so the next request starts after them and does not fetch
    // them again.
    const std::size_t got = query::row_count(r->rows) + r->dropped_rows;
    received_rows += got;
    chunks.push_back(std::move(r->rows));
    if (!r->has_more || static_cast<std::int64_t>(received_rows) >= wanted) break;
    // An answer without rows leaves the offset where it was, so going on would repeat the same
    // request without end.
    if (!paged || got == 0) {
      incomplete = true;  // more rows exist that cannot be asked for here
      break;
    }
  }

  // The page: at most `limit` rows.
  std::size_t left = std::min(received_rows, static_cast<std::size_t>(limit));
  // left runs down across the chunks: with limit 100, chunks of 60 and 41 rows keep 60 and 40, and
  // the extra row that was asked for falls away.
  for (auto& chunk : chunks) {
    const std::size_t n = std::min(query::row_count(chunk), left);
    query::keep_rows(chunk, n);
    left -= n;
  }
  // Columns named alike get the names the reader gives a row's repeated keys, so each value finds its column.
  {
    std::vector<std::string> names;
    for (const auto& m : meta) names.push_back(m.name);
    names = query::unique_column_names(names);
    for (std::size_t i = 0; i < meta.size(); ++i) meta[i].name = std::move(names[i]);
  }
  // Keys no column describes become columns too: row by row, in the order of their names within a row.
  auto known = [&](std::string_view k) {
    return std::any_of(meta.begin(), meta.end(), [&](const ColumnMeta& m) { return m.name == k; });
  };
  for (const auto& chunk : chunks) {
    // A chunk's name list may hold keys that no kept row has a cell for; only keys seen in a kept
    // row may become columns.
    std::vector<bool> present(chunk.names.size(), false);
    for (std::size_t row = 0; row < query::row_count(chunk); ++row)
      for (std::size_t k = 0; k < chunk.names.size(); ++k)
        if (!present[k] && query::cell_kind(chunk, row, k) != query::CellKind::absent) present[k] = true;
    bool any_unknown = false;
    for (std::size_t k = 0; k < chunk.names.size(); ++k)
      if (present[k] && !known(chunk.names[k])) any_unknown = true;
    // Skips the sorting of every row's keys in the usual case where the metadata names them all.
    if (!any_unknown) continue;
    for (std::size_t row = 0; row < query::row_count(chunk); ++row) {
      std::vector<std::string_view> keys;
      for (std::size_t k = 0; k < chunk.names.size(); ++k)
        if (query::cell_kind(chunk, row, k) != query::CellKind::absent) keys.push_back(chunk.names[k]);
      std::sort(keys.begin(), keys.end());
      for (auto k : keys)
        if (!known(k)) meta.push_back(ColumnMeta::undescribed(std::string(k)));
    }
  }

  QueryResult out;
  for (const auto& m : meta) out.columns.push_back(m.name);
  out.columnMeta = meta;
  // Every cell as text or null, every column in every row.
  out.rows.names = out.columns;
  {
    std::size_t text_size = 0, cells = 0;
    for (const auto& chunk : chunks) {
      text_size += chunk.text.size();
      cells += query::row_count(chunk) * out.columns.size();
    }
    out.rows.text.reserve(text_size);
    out.rows.cells.reserve(cells);
  }
  query::RowBuilder builder(out.rows);
  for (auto& chunk : chunks) {
    // The position of each output column in this chunk, looked up once per chunk because chunks
    // may order their keys differently. A column the chunk lacks is null in all its rows.
    std::vector<std::optional<std::size_t>> source;
    for (const auto& name : out.columns) source.push_back(query::column_of(chunk, name));
    for (std::size_t row = 0; row < query::row_count(chunk); ++row) {
      builder.begin();
      for (std::size_t i = 0; i < source.size(); ++i) {
        // A row that is not an object holds no cells: every column is null in it.
        std::optional<std::string_view> v;
        if (source[i]) v = query::cell_text(chunk, row, *source[i]);
        builder.put(i, v ? query::CellKind::string : query::CellKind::null, v.value_or(std::string_view()));
      }
      builder.end();
    }
    // Releases each chunk once it is copied, so that the page does not stand in memory twice.
    chunk = {};
  }
  out.rowCount = query::row_count(out.rows);
  // A page that stopped short of the rows the service has must not read as the last one: the page asks for more
  // while an answer holds at least maxRows rows.
  out.maxRows = static_cast<std::uint32_t>(limit);
  // With limit 100 and only 60 rows obtained, maxRows becomes 60, and 60 rows then read as a full
  // page. An empty page keeps the limit, since a maxRows of 0 would say nothing useful.
  if (incomplete && out.rowCount > 0 && out.rowCount < static_cast<std::uint64_t>(limit))
    out.maxRows = static_cast<std::uint32_t>(out.rowCount);
  out.durationMs = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
  return out;
}

// Returns the trimmed name in upper case, without quotes. The test goes byte by byte, so an empty
// name, inner spaces, quotes and letters outside ASCII are refused.
std::expected<std::string, std::string> identifier(std::string_view name) {
  std::string upper = text::upper(text::trim(name));
  bool ok = !upper.empty() && std::all_of(upper.begin(), upper.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '#' || c == '%';
  });
  if (!ok)
    return std::unexpected(text::quoted(name) +
                           " is not a plain Oracle name (letters, digits, _ $ # and % as a wildcard)");
  return upper;
}

// The statement goes inside parentheses, where a closing semicolon would be a syntax error.
// "select * from t;" with offset 100 and n 101 gives "select * from (select * from t) offset 100
// rows fetch next 101 rows only".
std::string page_sql(std::string_view sql, std::int64_t offset, std::int64_t n) {
  auto s = text::trim(sql);
  while (s.ends_with(';')) s.remove_suffix(1);
  if (n < 1) n = 1;
  return fmt::format("select * from ({}) offset {} rows fetch next {} rows only", s, offset, n);
}

// Works on a masked copy in which quoted text and comments are blank, so a semicolon or keyword
// inside them does not count. What remains must be one statement, must not lock rows and must
// begin with select or with.
bool pageable(std::string_view sql) {
  std::string masked;
  masked.reserve(sql.size());
  std::size_t i = 0;
  const std::size_t n = sql.size();
  while (i < n) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      masked += c;
      ++i;
      while (i < n) {
        if (sql[i] == c) {
          // A doubled quote stands for one quote character within the text and does not end it, so
          // 'it''s; ok' is blanked as a whole. An unclosed quote blanks everything to the end.
          if (i + 1 < n && sql[i + 1] == c) {
            masked += "  ";
            i += 2;
            continue;
          }
          masked += c;
          ++i;
          break;
        }
        masked += ' ';
        ++i;
      }
    } else if (c == '-' && i + 1 < n && sql[i + 1] == '-') {
      auto lf = sql.find('\n', i);
      masked += ' ';
      i = lf == std::string_view::npos ? n : lf;
    } else if (c == '/' && i + 1 < n && sql[i + 1] == '*') {
      auto close = sql.find("*/", i + 2);
      masked += ' ';
      i = close == std::string_view::npos ? n : close + 2;
    } else {
      masked += c;
      ++i;
    }
  }
  std::string_view s = text::trim(masked);
  while (s.ends_with(';')) s.remove_suffix(1);
  // Closing semicolons are gone by now, so one that is left separates two statements.
  if (s.find(';') != std::string_view::npos) return false;
  std::string lower = text::lower_ascii(s);
  // Oracle does not allow FOR UPDATE inside a subquery, which is where page_sql would put it.
  if ((lower.size() >= 10 && lower.ends_with("for update")) || lower.find("for update of ") != std::string::npos ||
      lower.find("for update nowait") != std::string::npos)
    return false;
  auto word_char = [](char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
  };
  // Skips leading punctuation, so that "(select ...) union ..." is judged by "select".
  std::size_t b = 0;
  while (b < lower.size() && !word_char(lower[b])) ++b;
  if (b == lower.size()) return false;
  std::size_t e = b;
  while (e < lower.size() && word_char(lower[e])) ++e;
  auto word = std::string_view(lower).substr(b, e - b);
  return word == "select" || word == "with";
}

}  // namespace atp_client
