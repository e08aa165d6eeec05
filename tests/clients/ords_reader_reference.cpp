/*
 * Reads the JSON text of a SQL answer into a result with columns, rows and a possible error.
 * read_result calls read_answer, which lets the parser send its events to ExactBuilder, and then
 * picks the fields out of the finished value. The builder keeps a stack of open containers and
 * puts each new value into the top one. It preserves what an ordinary parse would lose: the digits
 * of numbers and the values of repeated keys.
 */
#include "clients/ords_reader_reference.hpp"

#include <cmath>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "records/column_names.hpp"

namespace ords_reference {

using bwjson::json;

namespace {

// The replace handler matters because dump would otherwise throw on text that is not valid UTF-8.
std::string dump(const json& v) { return v.dump(-1, ' ', false, json::error_handler_t::replace); }

// Builds a JSON value from parser events, keeping numbers that a double would change as their text.
class ExactBuilder {
 public:
  explicit ExactBuilder(json& root) : root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool b) { return put(b); }
  bool number_integer(std::int64_t v) { return put(v); }
  bool number_unsigned(std::uint64_t v) { return put(v); }
  // A number stays a number only if printing it gives back the source text. So 1.5 is kept, while
  // 1.50 becomes the string "1.50". An integer too large for 64 bits also arrives here and ends up
  // as its digits.
  bool number_float(double v, const std::string& text) {
    json as_number = v;
    if (std::isfinite(v) && dump(as_number) == text) return put(std::move(as_number));
    return put(text);
  }
  bool string(std::string& s) { return put(std::move(s)); }
  bool binary(json::binary_t& b) { return put(json::binary(std::move(b))); }
  bool start_object(std::size_t) {
    json* v = place(json::object());
    stack_.push_back({v, nullptr});
    return true;
  }
  bool key(std::string& k) {
    key_ = std::move(k);
    return true;
  }
  bool end_object() {
    Frame& frame = stack_.back();
    if (frame.repeats) {
      // Later values of a repeated key get the names result columns get: id, id_1, id_2 ...
      std::vector<std::string> keys;
      // The keys are copied first because the loop below adds to the object. Each is given to the
      // namer before the repeats, so those are named with all the existing keys known.
      for (const auto& [k, v] : frame.value->items()) keys.push_back(k);
      query::ColumnNamer namer(keys);
      for (const auto& k : keys) namer.add(k);
      for (auto& [k, v] : *frame.repeats) (*frame.value)[namer.add(k)] = std::move(v);
    }
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) {
    json* v = place(json::array());
    stack_.push_back({v, nullptr});
    return true;
  }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  // Returning false stops the parser; read_answer picks up the stored message.
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    error_ = e.what();
    return false;
  }

  const std::optional<std::string>& error() const { return error_; }

 private:
  json* place(json v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    Frame& frame = stack_.back();
    json& top = *frame.value;
    if (top.is_array()) {
      top.push_back(std::move(v));
      // The pointer holds until the array grows again, which happens only after a container nested
      // at this spot has been closed and its frame popped.
      return &top.back();
    }
    // When the key exists try_emplace leaves v untouched, so it can still be moved into the
    // waiting list below.
    auto [it, fresh] = top.get_ref<json::object_t&>().try_emplace(key_, std::move(v));
    if (fresh) return &it->second;
    // A key seen before in this object: its value waits, in order, until the object's keys are all known.
    if (!frame.repeats) frame.repeats = std::make_unique<std::deque<std::pair<std::string, json>>>();
    frame.repeats->emplace_back(key_, std::move(v));
    return &frame.repeats->back().second;
  }
  bool put(json v) {
    place(std::move(v));
    return true;
  }

  struct Frame {
    json* value;
    std::unique_ptr<std::deque<std::pair<std::string, json>>> repeats;  // later values of repeated keys
  };

  json& root_;
  std::vector<Frame> stack_;
  std::string key_;
  std::optional<std::string> error_;
};

// Cuts the library's tag from the message: "[json.exception.parse_error.101] parse error" becomes
// "parse error".
std::string strip_reader_prefix(std::string msg) {
  if (!msg.empty() && msg.front() == '[') {
    auto close = msg.find("] ");
    if (close != std::string::npos) msg.erase(0, close + 2);
  }
  return msg;
}

}  // namespace

std::expected<json, std::string> read_answer(std::string_view text) {
  json root;
  ExactBuilder builder(root);
  bool ok = false;
  try {
    // The final true makes the parser strict, so text left over after the value is an error.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true);
  } catch (const json::exception& e) {
    return std::unexpected(strip_reader_prefix(e.what()));
  }
  if (!ok) return std::unexpected(strip_reader_prefix(builder.error().value_or("parse error")));
  return root;
}

namespace {

// The fields of the answer, taken from the whole value.
SqlResult parse(const json& answer) {
  // An answer of an unexpected shape is no failure: each early return hands back whatever has been
  // filled in so far.
  SqlResult r;
  if (!answer.is_object()) return r;
  auto items = answer.find("items");
  if (items == answer.end() || !items->is_array() || items->empty()) return r;
  const json& first = items->front();
  if (!first.is_object()) return r;
  // Only the first item is read, and an error message there wins over a result set. Without a text
  // code the error starts with "?: ".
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
    for (const auto& e : *md) r.column_meta.push_back(atp_client::column_meta(e));
  if (auto rows = rs->find("items"); rows != rs->end() && rows->is_array())
    r.rows.assign(rows->begin(), rows->end());
  for (const auto& m : r.column_meta) r.columns.push_back(m.name);
  if (auto more = rs->find("hasMore"); more != rs->end() && more->is_boolean()) r.has_more = more->get<bool>();
  return r;
}

}  // namespace

// Only unreadable JSON makes this return an error. An error reported by the database comes back as
// a normal result with its error field set.
std::expected<SqlResult, std::string> read_result(std::string_view text) {
  auto doc = read_answer(text);
  if (!doc) return std::unexpected(doc.error());
  return parse(*doc);
}

}  // namespace ords_reference
