/*
 * Runs SQL through a SOAP report service and reads the returned report into columns and rows.
 * run_query_on builds the envelope around the compressed statement, posts it and gives the body to
 * parse_pelloria_response, which finds and decodes the reportBytes text. parse_report checks that
 * text for UTF-8 and tries read_report_plain; when that gives nothing, read_report_tree reads the
 * same text as a document tree. Both readers feed a PageBuilder, which holds the shared rules for
 * columns and cells. The order matters: the tree is parsed in place and alters the text.
 */
#include "clients/fusion_client.hpp"

#include <chrono>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>
#include <simdjson.h>
#include <zlib.h>

#include "common/base64.hpp"
#include "common/large_buffer.hpp"
#include "common/text.hpp"
#include "records/column_names.hpp"
#include "clients/report_service.hpp"
#include "clients/xml_reader.hpp"

namespace fusion_client {

namespace {

constexpr std::string_view kTag = "[fusion_client] ";
constexpr std::size_t kPieceChars = 32000;
// Three pieces because the envelope has three statement parameters, P_QRY, P_QRY1 and P_QRY2; the
// two must change together. The 96000 characters of base64 carry 72000 compressed bytes.
constexpr std::size_t kMaxEncodedChars = 3 * kPieceChars;

using report_service::diag;

// The position of the first byte that does not start a valid UTF-8 sequence, with the reason.
std::optional<std::string> utf8_error(std::string_view s) {
  std::size_t i = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  while (i < n) {
    unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    // Bounds for the second byte only; later bytes use 80 to BF. E0 and F0 raise the lower bound
    // to shut out overlong forms, ED lowers the upper one to shut out surrogates, and F4 does so
    // to stay within U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) len = 2;
    else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return fmt::format("invalid utf-8 sequence of 1 bytes from index {}", i);
    }
    for (std::size_t k = 1; k < len; ++k) {
      if (i + k >= n) return fmt::format("incomplete utf-8 byte sequence from index {}", i);
      unsigned char b = p[i + k];
      unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
      // k is the number of bytes that were right before the bad one: for E2 82 41 the fault shows
      // at k = 2, and the message speaks of 2 bytes from the index of E2.
      if (b < l || b > h) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", k, i);
    }
    i += len;
  }
  return std::nullopt;
}

// Takes an optional sign and decimal digits and nothing else. Empty text, a lone sign, a space, a
// decimal point or a value out of range gives nothing.
std::optional<std::int64_t> parse_i64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  // Accumulate negatively so that INT64_MIN reads.
  std::int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    int d = c - '0';
    // Tests before multiplying, because signed overflow is undefined. With v at
    // -922337203685477580 a further 8 passes and gives exactly INT64_MIN, while a 9 makes the
    // bound -922337203685477579 and is refused.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    // INT64_MIN has no positive counterpart, so 9223372036854775808 without a minus is out of
    // range and must not be negated.
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  return v;
}

// Callers pass 4 or 8 digits, so the value fits in 32 bits. Surrogates and values above 10FFFF are
// no characters and give nothing.
std::optional<std::uint32_t> hex_scalar(std::string_view digits) {
  std::uint32_t v = 0;
  for (char c : digits) {
    int h = text::hex_digit(c);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<std::uint32_t>(h);
  }
  if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return std::nullopt;
  return v;
}

// A missing, zero or negative length leaves the bare name: RAW with 16 gives "RAW(16)", with 0
// just "RAW".
std::string with_length(const char* base, std::optional<std::int64_t> n) {
  if (n && *n > 0) return fmt::format("{}({})", base, *n);
  return base;
}

std::string decimal(std::int64_t v) { return std::to_string(v); }

// Where the last byte that starts no UTF-8 sequence (surrogates pass) ends within `text`, or 0 when there is
// none: a regular expression's character class steps over characters, never over such bytes.
std::size_t past_last_bad_byte(std::string_view text) {
  std::size_t past = 0;
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  for (std::size_t i = 0; i < text.size();) {
    unsigned char c = p[i];
    // A length of 0 marks a byte that cannot start a sequence, such as a stray continuation byte
    // or FF.
    std::size_t len = c < 0x80 ? 1 : c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
    bool ok = len > 0 && i + len <= text.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      unsigned char lo = 0x80, hi = 0xBF;
      if (k == 1 && c == 0xE0) lo = 0xA0;
      if (k == 1 && c == 0xF0) lo = 0x90;
      if (k == 1 && c == 0xF4) hi = 0x8F;
      ok = p[i + k] >= lo && p[i + k] <= hi;
    }
    if (!ok) {
      // Scanning resumes at the very next byte, so each later bad byte overwrites the result. In
      // the bytes 61 FF 62 the bad one is at 1 and the answer is 2.
      past = i + 1;
      ++i;
      continue;
    }
    i += len;
  }
  return past;
}

// The first tag at or after `from` of the form <(?:[^:>]+:)?NAME, or </(?:[^:>]+:)?NAME when `closing`: where its
// '<' stands and where NAME ends, or nothing. The leftmost match, as a regular expression search finds it; linear,
// since each stretch up to the next ':' or '>' is scanned once.
std::optional<std::pair<std::size_t, std::size_t>> find_tag(std::string_view body, std::size_t from,
                                                            std::string_view name, bool closing) {
  constexpr auto npos = std::string_view::npos;
  std::size_t stop = 0;  // the first ':' or '>' at or after the last place looked from
  bool have_stop = false;
  for (std::size_t lt = body.find('<', from); lt != npos; lt = body.find('<', lt + 1)) {
    std::size_t at = lt + 1;
    if (closing) {
      if (at >= body.size() || body[at] != '/') continue;
      ++at;
    }
    // The prefix is optional, so the bare name is tried before looking for a colon.
    if (body.substr(at).starts_with(name)) return std::pair{lt, at + name.size()};
    // The stop found for an earlier '<' still holds while it lies ahead, and npos holds for good.
    // Searching anew for each '<' would make a body with many of them and no ':' or '>' take
    // quadratic time.
    if (!have_stop || (stop != npos && stop < at)) {
      stop = body.find_first_of(":>", at);
      have_stop = true;
    }
    // stop > at demands at least one character of prefix, so "<:reportBytes" does not match. Only
    // the first colon counts, so "<a:b:reportBytes" does not match either.
    if (stop != npos && stop > at && body[stop] == ':' && body.substr(stop + 1).starts_with(name)) {
      // The prefix is characters: a tag whose '<' stands before a stray byte of it cannot match.
      std::size_t bad = past_last_bad_byte(body.substr(at, stop - at));
      if (bad == 0) return std::pair{lt, stop + 1 + name.size()};
      // Puts lt on the last bad byte; the loop header then searches from the byte after it.
      lt = at + bad - 1;
    }
  }
  return std::nullopt;
}

}  // namespace

// Gives the offsets where the element's text begins and ends, without the tags. In
// "<a:reportBytes>QUJD</a:reportBytes>" the opening '>' stands at 14, so the result is 15 and 19.
// A missing opening tag, '>' or closing tag gives nothing.
std::optional<std::pair<std::size_t, std::size_t>> report_bytes_span(std::string_view body) {
  std::size_t from = 0;
  for (;;) {
    auto open = find_tag(body, from, "reportBytes", false);
    if (!open) return std::nullopt;
    std::size_t gt = body.find('>', open->second);
    if (gt == std::string_view::npos) return std::nullopt;
    // The attributes are characters too: past a stray byte, only a later tag can match.
    if (std::size_t bad = past_last_bad_byte(body.substr(open->second, gt - open->second)); bad != 0) {
      // Each retry starts further on than the last, so the loop ends.
      from = open->second + bad;
      continue;
    }
    // The '>' belongs to the name searched for, so that a longer element name beginning with
    // reportBytes does not end the text.
    auto close = find_tag(body, gt + 1, "reportBytes>", true);
    if (!close) return std::nullopt;
    return std::pair{gt + 1, close->first};
  }
}

namespace {

}  // namespace

// ---- request ----

std::expected<std::string, std::string> gzip_base64(std::string_view text) {
  z_stream zs{};
  // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own
  // format.
  if (int rc = deflateInit2(&zs, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY); rc != Z_OK)
    return std::unexpected(std::string("gzip failed: ") + (zs.msg ? zs.msg : zError(rc)));
  // deflateBound covers the worst case, so the single deflate call with Z_FINISH can complete. A
  // result other than Z_STREAM_END is therefore treated as a failure, not as a request for more
  // room.
  std::string out(deflateBound(&zs, static_cast<uLong>(text.size())) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&zs, Z_FINISH);
  if (rc != Z_STREAM_END) {
    std::string reason = zs.msg ? zs.msg : zError(rc);
    deflateEnd(&zs);
    return std::unexpected("gzip failed: " + reason);
  }
  // The buffer was sized for the worst case; only the bytes written may be encoded.
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return base64::encode(out);
}

std::string build_params_json(const std::vector<QueryParam>& params) {
  bwjson::json list = bwjson::json::array();
  for (const auto& p : params) {
    bwjson::json item = bwjson::json::object();  // sorted keys: FORMAT, NAME, TYPE, VAL
    // A parameter without a format is sent with JSON null, which keeps it distinct from an empty
    // format.
    item["FORMAT"] = p.format ? bwjson::json(*p.format) : bwjson::json(nullptr);
    // The name is sent with one leading colon however it was given: "id" and ":id" both become
    // ":id".
    item["NAME"] = (!p.name.empty() && p.name.front() == ':') ? p.name : ":" + p.name;
    item["TYPE"] = p.paramType;
    item["VAL"] = p.value;
    list.push_back(std::move(item));
  }
  bwjson::json doc = bwjson::json::object();
  doc["params"] = std::move(list);
  return doc.dump(-1, ' ', false, bwjson::json::error_handler_t::replace);
}

// Names and values are placed in the XML as they are, so a caller must pass text without markup
// characters. The base64 text and decimal numbers passed by build_pelloria_envelope have none; a
// free text value would have to be escaped first. An empty value is sent as one space, as for
// P_QRY1 with a short statement.
std::string build_parameter_items(const std::vector<std::pair<std::string, std::string>>& items) {
  std::string out;
  for (const auto& [name, value] : items)
    out += "<pub:item><pub:name>" + name + "</pub:name><pub:values><pub:item>" + (value.empty() ? " " : value) +
           "</pub:item></pub:values></pub:item>";
  return out;
}

// Plain text, not yet XML: build_pelloria_envelope escapes the path when it puts it in the
// request.
std::string report_path_for(const std::string& username) { return "/~" + username + "/Pelloria/PelloriaReport.xdo"; }

std::expected<std::string, std::string> build_pelloria_envelope(const std::string& sql,
                                                               const std::vector<QueryParam>& params,
                                                               std::int64_t offset, std::int64_t page_size,
                                                               std::uint32_t max_rows, const std::string& report_path) {
  auto encoded = gzip_base64(sql);
  if (!encoded) return std::unexpected(encoded.error());
  // The limit applies to the compressed and encoded text, so a long statement that repeats itself
  // may pass where a shorter, more varied one does not.
  if (encoded->size() > kMaxEncodedChars) return std::unexpected(fmt::format("Query too large (max ~{}KB)", 70));
  // An encoded text of 40000 characters gives pieces of 32000, 8000 and none. The start must be
  // tested first, because substr throws when it lies beyond the end.
  auto piece = [&](std::size_t i) {
    std::size_t start = i * kPieceChars;
    return start < encoded->size() ? encoded->substr(start, kPieceChars) : std::string();
  };
  auto encoded_params = gzip_base64(build_params_json(params));
  if (!encoded_params) return std::unexpected(encoded_params.error());
  std::string items = build_parameter_items({{"P_QRY", piece(0)},
                                             {"P_QRY1", piece(1)},
                                             {"P_QRY2", piece(2)},
                                             {"P_PARAMS", *encoded_params},
                                             {"P_MAX_ROWS", std::to_string(max_rows)},
                                             {"P_OFFSET", decimal(offset)},
                                             {"P_PAGE_SIZE", decimal(page_size)}});
  using report_service::SoapElement;
  // Element text is written as ready XML: the parameter items are markup already and go in as they
  // are, while the report path is escaped here.
  SoapElement request{"pub:reportRequest",
                      "",
                      {{"pub:attributeFormat", "xml", {}},
                       {"pub:flattenXML", "false", {}},
                       {"pub:parameterNameValues", std::move(items), {}},
                       {"pub:reportAbsolutePath", report_service::xml_escape(report_path), {}},
                       {"pub:sizeOfDataChunkDownload", "-1", {}}}};
  return report_service::soap_envelope({"pub:runReport", "", {std::move(request)}});
}

// ---- answer ----

ColumnMeta describe_column(std::string name, std::optional<std::int64_t> type_code,
                           std::optional<std::string> type_name, std::optional<std::int64_t> max_len) {
  ColumnMeta m;
  m.name = std::move(name);
  m.typeCode = type_code;
  m.typeName = type_name;
  m.maxLen = max_len;
  // The name sent by the service is used for the label only where the code does not settle it:
  // without a code, for 109 and for codes not listed. In the other cases the fixed label wins,
  // though typeName still keeps the name.
  auto named_or = [&](std::string fallback) { return type_name ? *type_name : std::move(fallback); };
  if (!type_code) {
    m.typeLabel = named_or("UNKNOWN");
    m.family = "other";
    return m;
  }
  switch (*type_code) {
    case 1: m.typeLabel = with_length("VARCHAR2", max_len); m.family = "text"; break;
    case 2: m.typeLabel = "NUMBER"; m.family = "number"; break;
    case 8: m.typeLabel = "LONG"; m.family = "text"; break;
    case 12: m.typeLabel = "DATE"; m.family = "date"; break;
    case 23: m.typeLabel = with_length("RAW", max_len); m.family = "binary"; break;
    case 24: m.typeLabel = "LONG RAW"; m.family = "binary"; break;
    case 69: m.typeLabel = "ROWID"; m.family = "binary"; break;
    case 96: m.typeLabel = with_length("CHAR", max_len); m.family = "text"; break;
    case 100: m.typeLabel = "BINARY_FLOAT"; m.family = "number"; break;
    case 101: m.typeLabel = "BINARY_DOUBLE"; m.family = "number"; break;
    case 109: m.typeLabel = named_or("OBJECT"); m.family = "other"; break;
    case 112: m.typeLabel = "CLOB"; m.family = "lob"; break;
    case 113: m.typeLabel = "BLOB"; m.family = "lob"; break;
    case 114: m.typeLabel = "BFILE"; m.family = "lob"; break;
    case 180: m.typeLabel = "TIMESTAMP"; m.family = "timestamp"; break;
    case 181: m.typeLabel = "TIMESTAMP WITH TIME ZONE"; m.family = "timestamp"; break;
    case 182: m.typeLabel = "INTERVAL YEAR TO MONTH"; m.family = "interval"; break;
    case 183: m.typeLabel = "INTERVAL DAY TO SECOND"; m.family = "interval"; break;
    case 208: m.typeLabel = "UROWID"; m.family = "binary"; break;
    case 231: m.typeLabel = "TIMESTAMP WITH LOCAL TIME ZONE"; m.family = "timestamp"; break;
    // A code of 999 without a type name is labelled "TYPE 999".
    default: m.typeLabel = named_or(fmt::format("TYPE {}", *type_code)); m.family = "other";
  }
  return m;
}

// Undoes the escapes that stand for characters an XML name cannot hold: "ORDER_x0020_ID" becomes
// "ORDER ID". Both the 4-digit and the 8-digit form are read, and anything that only resembles one
// is kept as written.
std::string decode_xml_name(std::string_view name) {
  std::string out;
  std::size_t i = 0;
  while (true) {
    auto at = name.find("_x", i);
    if (at == std::string_view::npos) break;
    out.append(name.substr(i, at - i));
    std::string_view rest = name.substr(at + 2);
    if (rest.size() >= 9 && rest[8] == '_') {
      if (auto cp = hex_scalar(rest.substr(0, 8))) {
        text::append_utf8(out, *cp);
        // Steps over the whole escape: "_x", eight digits and the closing underscore make 11
        // characters. The short form below makes 7.
        i = at + 11;
        continue;
      }
    }
    if (rest.size() >= 5 && rest[4] == '_') {
      if (auto cp = hex_scalar(rest.substr(0, 4))) {
        text::append_utf8(out, *cp);
        i = at + 7;
        continue;
      }
    }
    // Not an escape, so the two characters are copied and the search goes on behind them; staying
    // at the same place would find them again.
    out.append("_x");
    i = at + 2;
  }
  out.append(name.substr(i));
  return out;
}

namespace {
std::expected<PelloriaPage, std::string> parse_report(std::expected<std::string, std::string> decoded);

std::expected<std::string, std::string> report_bytes(std::string_view body) {
  auto span = report_bytes_span(body);
  if (!span) {
    // An answer without a report may carry a SOAP fault, and its text tells the user more than the
    // missing element does.
    if (auto fault = report_service::extract_fault_text(body)) return std::unexpected(*fault);
    return std::unexpected("No reportBytes in response");
  }
  std::string_view captured = body.substr(span->first, span->second - span->first);
  auto decoded = base64::decode(text::trim_ascii(captured));
  if (!decoded) return std::unexpected("Failed to decode reportBytes: " + decoded.error());
  return std::move(*decoded);
}
}  // namespace

// Leaves the body untouched and decodes into a new string; the overload for a body that can be
// given up reuses its buffer.
std::expected<PelloriaPage, std::string> parse_pelloria_response(std::string_view body) {
  return parse_report(report_bytes(body));
}

std::expected<PelloriaPage, std::string> parse_pelloria_response(std::string&& body) {
  // The report's bytes are decoded over their base64 text, and the answer becomes them: no second buffer of the
  // answer's size.
  auto span = report_bytes_span(body);
  // report_bytes misses the span in the same way and builds the error, which parse_report passes
  // through, so both overloads fail with the same words.
  if (!span) return parse_report(report_bytes(body));
  std::string_view captured = text::trim_ascii(std::string_view(body).substr(span->first, span->second - span->first));
  // Kept as an offset, since the text that captured views is overwritten by the decoding.
  const std::size_t at = static_cast<std::size_t>(captured.data() - body.data());
  auto size = base64::decode_in_place(body, at, captured.size());
  if (!size) return std::unexpected("Failed to decode reportBytes: " + size.error());
  // Source and target can overlap, which memcpy does not allow.
  std::memmove(body.data(), body.data() + at, *size);
  body.resize(*size);
  large_buffer::release_tail(body);
  return parse_report(std::move(body));
}

namespace {

// The order is a contract: PageBuilder::column reads the fields by position, with the name at 0,
// the type code at 1, the type name at 2 and the length at 3.
constexpr std::string_view kFieldNames[] = {"NAME", "TYPE", "TYPENAME", "MAXLEN"};

// The page as the report's columns and rows come, whichever reader walks the report.
class PageBuilder {
 public:
  // Calls must keep an order: column for each COL, columns_done, rows_begin, then for each ROW
  // row, pairs of cell and put, and row_end. namer_ and builder_ are empty until columns_done and
  // rows_begin fill them, and cell uses both.
  explicit PageBuilder(std::size_t report_size) : report_size_(report_size) {}

  // One COL's fields (NAME, TYPE, TYPENAME, MAXLEN): each the text first in its element, trimmed, or nothing.
  void column(std::optional<std::string> (&fields)[4]) {
    // Cells find their column by name, so a COL without one is skipped.
    if (!fields[0]) return;
    auto& type = fields[1];
    auto& max_len = fields[3];
    page_.columns.push_back(describe_column(*fields[0], type ? parse_i64(*type) : std::nullopt, fields[2],
                                            max_len ? parse_i64(*max_len) : std::nullopt));
    // Added together with the entry in page_.columns, so one index serves both lists.
    originals_.push_back(std::move(*fields[0]));
  }
  void columns_done() {
    // Columns named alike get unique names, so no value hides another.
    namer_.emplace(originals_);
    for (auto& c : page_.columns) c.name = namer_->add(c.name);
    for (const auto& c : page_.columns) page_.rows.names.push_back(c.name);
  }
  void rows_begin() {
    // Rows with ever new element names are bounded by the output's size.
    builder_.emplace(page_.rows, report_size_ + 65536);
  }
  // A ROW whose name stands `at` bytes into the report: how far its names stand is how far the rows have come.
  void row(std::size_t at) {
    // A position of 0 means that it is not known, and then no growth is estimated.
    if (at > 0 && at < report_size_)
      query::grow_for(page_.rows, static_cast<double>(at), static_cast<double>(report_size_));
    builder_->begin();
    next_ = 0;
  }
  // The column of a cell element of that local name, a new one added at the end; its text is appended to text().
  std::size_t cell(std::string_view raw) {
    std::string_view name = raw;
    if (raw.find("_x") != std::string_view::npos) {
      // Kept in a member because name is only a view and must stay valid until the end of the
      // call.
      decoded_name_ = decode_xml_name(raw);
      name = decoded_name_;
    }
    // Elements come in column order: a repeated name maps to the next column of that name.
    std::size_t index = originals_.size();
    // With columns ID, NAME, ID, the first ID cell takes column 0 and moves next_ to 1, so the
    // second ID cell takes column 2.
    for (std::size_t j = next_; j < originals_.size(); ++j)
      if (originals_[j] == name) {
        index = j;
        break;
      }
    // Nothing matched from next_ on, so the element is out of order or repeated too often. The
    // search from the end picks the last column of that name, all of which lie before next_.
    if (index == originals_.size()) {
      for (std::size_t j = originals_.size(); j-- > 0;)
        if (originals_[j] == name) {
          index = j;
          break;
        }
    }
    if (index == originals_.size()) {
      // A cell the report did not describe opens a new column. The column list, originals_ and the
      // row builder must all grow together, or indexes would stop matching.
      page_.columns.push_back(ColumnMeta::undescribed(namer_->add(name)));
      originals_.emplace_back(name);
      builder_->column(page_.columns.back().name);
    }
    next_ = index + 1;
    return index;
  }
  std::string& text() { return page_.rows.text; }
  // The cell's text from `begin` in text(), or null. A later element of the same column wins.
  void put(std::size_t index, bool has_text, std::size_t begin) {
    builder_->put(index, has_text ? query::CellKind::string : query::CellKind::null, begin);
  }
  // A false result means the bound set in rows_begin was exceeded. The tree reader then fails with
  // kTooManyColumns, and the plain reader gives up and leaves the report to the tree.
  bool row_end() { return builder_->end(); }
  PelloriaPage take() { return std::move(page_); }

 private:
  std::size_t report_size_;
  PelloriaPage page_;
  std::vector<std::string> originals_;  // each column's name as the answer gives it
  std::optional<query::ColumnNamer> namer_;
  std::optional<query::RowBuilder> builder_;
  // Where the search for the next cell's column starts: one past the column used last, and 0 at
  // each new row.
  std::size_t next_ = 0;
  std::string decoded_name_;
};

constexpr std::string_view kTooManyColumns = "Report output has too many different columns in its rows";

std::string not_pelloria() {
  return fmt::format("{} (no __OSAASCOLSET__ in the output) — the data model at this path is not Brindlewick's PelloriaDM.",
                     "Report answered, but not in the Pelloria format");
}

}  // namespace

// The parser rewrites the string and the tree points into it, so decoded must outlive doc and is
// no longer the report's text afterwards. A report without a column set is an error; one without a
// row set is a page with columns and no rows.
std::expected<PelloriaPage, std::string> read_report_tree(std::string& decoded) {
  pugi::xml_document doc;  // lives inside decoded
  if (auto ok = xml_reader::parse_in_place(doc, decoded); !ok)
    return std::unexpected("Failed to parse report XML: " + ok.error());

  auto colset = xml_reader::find_first(doc, "__OSAASCOLSET__");
  if (!colset) return std::unexpected(not_pelloria());

  PageBuilder page(decoded.size());
  for (auto col : colset.children()) {
    if (col.type() != pugi::node_element || xml_reader::local_name(col) != "COL") continue;
    std::optional<std::string> fields[4];
    for (std::size_t f = 0; f < 4; ++f) {
      for (auto c : col.children()) {
        if (c.type() != pugi::node_element || xml_reader::local_name(c) != kFieldNames[f]) continue;
        if (auto text = xml_reader::first_child_text(c)) {
          auto t = text::trim_ascii(*text);
          if (!t.empty()) fields[f] = std::string(t);
        }
        // The first element of a field's name decides, even when it is blank; a later one of the
        // same name is not looked at.
        break;
      }
    }
    page.column(fields);
  }
  page.columns_done();

  auto rowset = xml_reader::find_first(doc, "__OSAASROWSET__");
  if (!rowset) return page.take();
  page.rows_begin();
  for (auto row : rowset.children()) {
    if (row.type() != pugi::node_element || xml_reader::local_name(row) != "ROW") continue;
    // The document is read in place: its names stand where they stand in the text.
    const auto at = reinterpret_cast<std::uintptr_t>(row.name());
    const auto start = reinterpret_cast<std::uintptr_t>(decoded.data());
    // A name that does not lie within the buffer gives 0, which row takes as an unknown position.
    page.row(at > start && at < start + decoded.size() ? at - start : 0);
    for (auto cell : row.children()) {
      if (cell.type() != pugi::node_element) continue;
      const std::size_t index = page.cell(xml_reader::local_name(cell));
      // Measured before the append in the next statement, because the cell's text goes straight
      // into the shared buffer and starts here.
      const std::size_t begin = page.text().size();
      page.put(index, xml_reader::append_first_child_text(cell, page.text()), begin);
    }
    if (!page.row_end()) return std::unexpected(std::string(kTooManyColumns));
  }
  return page.take();
}

// Reads the report in one pass over events and keeps no tree. An empty result is not an error but
// hands the report to read_report_tree: for markup the reader does not take, rows ahead of the end
// of the columns, a missing column set or too many columns. It must otherwise give the same page
// as the tree reader.
std::optional<PelloriaPage> read_report_plain(std::string_view decoded) {
  using Event = xml_reader::PlainReader::Event;
  xml_reader::PlainReader reader(decoded);
  PageBuilder page(decoded.size());
  // The first COLSET in document order, then the first ROWSET: each by the depth of its element.
  std::size_t colset = 0, rowset = 0;  // 0: not begun
  bool columns_done = false, rows_done = false;
  bool in_col = false, in_row = false;
  std::optional<std::string> fields[4];
  bool field_seen[4] = {};
  int field = -1;  // the field element open in a COL
  std::size_t cell = 0, cell_begin = 0;
  bool in_cell = false;
  // A field's or cell's value is the text that comes first in it, up to its first element or comment.
  bool leading = false, has_text = false;
  std::string field_text;
  for (;;) {
    switch (reader.next()) {
      case Event::unread: return std::nullopt;
      case Event::done:
        // The tree reader finds the column set missing too and words the error.
        if (!columns_done) return std::nullopt;
        return page.take();
      case Event::text:
        // Later text in the same element is passed over: "<NAME>AB<x/>CD</NAME>" gives "AB". Text
        // between elements is skipped by the same test.
        if (!leading) break;
        has_text = true;
        (in_cell ? page.text() : field_text) += reader.text();
        break;
      case Event::other: leading = false; break;
      case Event::start: {
        leading = false;
        // Levels are told apart by depth: with the column set at depth 2, its COL elements are at
        // 3 and their fields at 4. Deeper elements match no branch and merely end the leading
        // text.
        const std::size_t depth = reader.depth();
        const std::string_view name = xml_reader::local_name(reader.name());
        if (!columns_done) {
          // Rows before the columns are read, or within them, are left to the tree.
          if (name == "__OSAASROWSET__") return std::nullopt;
          if (colset == 0) {
            if (name == "__OSAASCOLSET__") colset = depth;
          } else if (depth == colset + 1) {
            in_col = name == "COL";
            // Cleared at each child of the column set, so a field missing from one COL does not
            // keep the value of the COL before.
            for (std::size_t f = 0; f < 4; ++f) {
              fields[f].reset();
              field_seen[f] = false;
            }
          } else if (in_col && depth == colset + 2) {
            // Stays -1 for an unknown name and for a second field of the same name, so the first
            // one counts, as in the tree reader.
            field = -1;
            for (int f = 0; f < 4; ++f)
              if (name == kFieldNames[f] && !field_seen[f]) field = f;
            if (field >= 0) {
              field_seen[field] = true;
              leading = true;
              has_text = false;
              field_text.clear();
            }
          }
        } else if (rowset == 0) {
          // rowset is set once and not reset, so a second row set is ignored.
          if (name == "__OSAASROWSET__") {
            rowset = depth;
            page.rows_begin();
          }
        } else if (!rows_done) {
          if (depth == rowset + 1) {
            in_row = name == "ROW";
            if (in_row) page.row(reader.name_at());
          } else if (in_row && depth == rowset + 2) {
            cell = page.cell(name);
            // The cell's text is appended directly to the page's buffer, so its start has to be
            // noted before the first text event.
            cell_begin = page.text().size();
            in_cell = leading = true;
            has_text = false;
          }
        }
        break;
      }
      case Event::end: {
        leading = false;
        // The reader has already left the element, so its depth is one less than at the matching
        // start event.
        const std::size_t depth = reader.depth() + 1;  // the ended element's
        if (colset != 0 && !columns_done) {
          if (depth == colset) {
            columns_done = true;
            // Has to follow the last COL, because unique names can only be given once all columns
            // are known.
            page.columns_done();
          } else if (in_col && depth == colset + 1) {
            page.column(fields);
            in_col = false;
          } else if (field >= 0 && depth == colset + 2) {
            if (has_text) {
              auto t = text::trim_ascii(field_text);
              // A field of blanks alone stays without a value; for NAME this means that the COL is
              // skipped.
              if (!t.empty()) fields[field] = std::string(t);
            }
            field = -1;
          }
        } else if (rowset != 0 && !rows_done) {
          if (depth == rowset) {
            rows_done = true;
          } else if (in_row && depth == rowset + 1) {
            if (!page.row_end()) return std::nullopt;
            in_row = false;
          } else if (in_cell && depth == rowset + 2) {
            // Stored at the end tag, when it is known whether any text came. An element without
            // leading text becomes null, not an empty string.
            page.put(cell, has_text, cell_begin);
            in_cell = false;
          }
        }
        break;
      }
    }
  }
}

namespace {
// Takes the decoding result whole, so that a failure from report_bytes passes through with its own
// message.
std::expected<PelloriaPage, std::string> parse_report(std::expected<std::string, std::string> decoded) {
  if (!decoded) return std::unexpected(decoded.error());
  // The fast check says only whether the text is valid; the slow one runs after a failure, to name
  // the position for the message.
  if (!simdjson::validate_utf8(decoded->data(), decoded->size()))
    if (auto bad = utf8_error(*decoded)) return std::unexpected("reportBytes was not UTF-8: " + *bad);
  // Most reports are plain: read without a tree of the whole text beside the rows.
  if (auto page = read_report_plain(*decoded)) return std::move(*page);
  // The plain reader was given only a view, so the text is still intact for the tree, which is the
  // last to use it.
  return read_report_tree(*decoded);
}
}  // namespace

// ---- the call ----

std::expected<QueryResult, std::string> run_query_on(const connections::Connection& connection, const std::string& sql,
                                                     const std::vector<QueryParam>& params, std::int64_t offset,
                                                     std::int64_t page_size, std::uint32_t max_rows) {
  const auto started = std::chrono::steady_clock::now();
  auto elapsed_ms = [&] {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  };
  constexpr std::string_view sso_message =
      "This connection uses SSO but hasn't logged in yet — click Login in Connections.";
  // Without a token the sign-in cannot succeed, so the call ends before an envelope is built or
  // sent.
  if (connection.authType == connections::SignIn::sso && !connection.ssoToken)
    return std::unexpected(std::string(sso_message));

  const std::string report_path = report_path_for(connection.username);
  auto envelope = build_pelloria_envelope(sql, params, offset, page_size, max_rows, report_path);
  if (!envelope) return std::unexpected(envelope.error());
  const std::string url = report_service::endpoint(connection.baseUrl);
  diag(fmt::format("{}POST {} connection={} user={} report={} params={} sql_len={} envelope_len={} offset={} page_size={}",
                   kTag, url, connection.nickname, connection.username, report_path, params.size(), sql.size(),
                   envelope->size(), offset, page_size));
  diag(fmt::format("{}sql={}", kTag, text::quoted(sql)));
  diag(fmt::format("{}full request envelope:\n{}", kTag, *envelope));

  report_service::PostOptions options{kTag, std::string("runReport"), sso_message};
  auto answer = report_service::post_envelope(connection, options, *envelope);
  if (!answer) return std::unexpected(answer.error());
  diag(fmt::format("{}response status={} content-type={} content-encoding={} body_len={}", kTag,
                   report_service::status_text(answer->status), report_service::debug_optional(answer->content_type),
                   report_service::debug_optional(answer->content_encoding), answer->body.size()));
  diag(fmt::format("{}body snippet:\n{}", kTag, report_service::snippet(answer->body)));

  if (answer->status < 200 || answer->status > 299) {
    // The service's own fault text is preferred; the status and a snippet of the body are the
    // fallback when none is found.
    auto fault = report_service::extract_fault_text(answer->body);
    diag(fmt::format("{}extracted fault: {}", kTag, report_service::debug_optional(fault)));
    if (fault) return std::unexpected(*fault);
    return std::unexpected("SOAP call failed (" + report_service::status_text(answer->status) + "). Response:\n" +
                           report_service::snippet(answer->body));
  }
  // The body is given up here and its buffer becomes the report text, so the log lines and the
  // fault search that need the answer stand before this.
  auto page = parse_pelloria_response(std::move(answer->body));
  if (!page) return std::unexpected(page.error());
  diag(fmt::format("{}parsed {} rows, {} columns, {}ms", kTag, query::row_count(page->rows), page->columns.size(),
                   elapsed_ms()));

  QueryResult result;
  result.columnMeta = std::move(page->columns);
  // Taken after the move, from the result's own list, since page->columns no longer holds the
  // names.
  for (const auto& c : result.columnMeta) result.columns.push_back(c.name);
  result.rows = std::move(page->rows);
  result.rowCount = query::row_count(result.rows);
  // A page size of 0 or more is reported as it is, -1 stands for max_rows, and other negative
  // sizes give 0, so that the cast does not turn them into huge numbers.
  if (page_size >= 0) result.maxRows = static_cast<std::uint32_t>(page_size);
  else if (page_size == -1) result.maxRows = max_rows;
  else result.maxRows = 0;
  result.durationMs = elapsed_ms();
  return result;
}

}  // namespace fusion_client
