// One exchange on the wire: a request read into storage its connection reuses, and the head of its answer.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.hpp"
#include "mcp_server/http_server.hpp"

namespace mcp_server {

// Reads one request into storage the connection keeps between requests: method, target, the head's fields and the
// body, so that a keep-alive exchange allocates nothing once the strings have grown to fit.
class RequestReader final : public boost::beast::http::basic_parser<true> {
 public:
  RequestReader(RouteRequest& req, std::string& target, HeaderList& spare) : req_(req), target_(target), spare_(spare) {}

  // The head was refused for its fields: too many, or one too long.
  bool fields_refused() const { return fields_refused_; }
  // Why the head's framing could not be read, when the reader itself refused it; else nothing.
  const char* framing_fault() const { return framing_fault_; }
  // Content-Length, or Transfer-Encoding, was among the fields read so far.
  bool has_length_field() const { return length_field_; }
  bool has_coding_field() const { return coding_field_; }

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int version,
                       error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    version_ = version;
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = boost::beast::http::error::bad_target; }
  void on_field_impl(boost::beast::http::field field, string_view name, string_view value, error_code& ec) override {
    if (is_header_done()) return;  // a trailer section: the request was routed on its head
    length_field_ = length_field_ || field == boost::beast::http::field::content_length;
    coding_field_ = coding_field_ || field == boost::beast::http::field::transfer_encoding;
    auto& headers = req_.headers;
    if (headers.size() >= kFieldCount || name.size() + value.size() > kFieldLimit) {
      fields_refused_ = true;
      ec = boost::beast::http::error::header_limit;
      return;
    }
    if (spare_.empty()) {
      headers.emplace_back(std::string(name), std::string(value));
      return;
    }
    headers.push_back(std::move(spare_.back()));
    spare_.pop_back();
    headers.back().first.assign(name.data(), name.size());
    headers.back().second.assign(value.data(), value.size());
  }
  // Beast lets a coding other than chunked pass as no body at all, beside a Content-Length too: the end of such a
  // body could be read two ways, so the request is refused.
  void on_header_impl(error_code& ec) override {
    if (!coding_field_) return;
    if (length_field_) framing_fault_ = "Content-Length together with Transfer-Encoding";
    else if (version_ < 11) framing_fault_ = "Transfer-Encoding in an HTTP/1.0 request";
    else if (!chunked()) framing_fault_ = "Transfer-Encoding that does not end in chunked";
    if (framing_fault_) ec = boost::beast::http::error::bad_transfer_encoding;
  }
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, error_code&) override {
    req_.body.clear();
    if (length) req_.body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*length, kBodyLimit)));
  }
  std::size_t on_body_impl(string_view piece, error_code&) override {
    req_.body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_chunk_header_impl(std::uint64_t, string_view, error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, string_view piece, error_code&) override {
    req_.body.append(piece.data(), piece.size());
    return piece.size();
  }
  void on_finish_impl(error_code&) override {}

  RouteRequest& req_;
  std::string& target_;
  HeaderList& spare_;
  bool fields_refused_ = false;
  const char* framing_fault_ = nullptr;
  bool length_field_ = false;
  bool coding_field_ = false;
  int version_ = 11;
};

// Judges a request head's line ends as its bytes come, before the parser sees it: every line ends in CRLF (a bare LF
// or CR is refused, not waited on, since Beast would wait for a CRLF that never comes) and no line begins with a
// blank (obsolete line folding, which Beast would join into the line before). Finds where the head ends.
struct HeadScan {
  std::size_t judged = 0;      // bytes judged so far
  std::size_t line_start = 0;  // where the line under way begins
  std::size_t end = 0;         // the head's length, once its empty line has come
  const char* fault = nullptr;

  // Goes on over `bytes`, the head from its first byte; stops at the end of the head, at a fault, or where the next
  // byte is needed.
  void scan(std::string_view bytes) {
    for (auto i = judged; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\r') {
        if (i + 1 == bytes.size()) {
          judged = i;
          return;
        }
        if (bytes[i + 1] != '\n') {
          fault = "a bare CR";
          return;
        }
        continue;
      }
      if (c != '\n') continue;
      if (i == 0 || bytes[i - 1] != '\r') {
        fault = "a line ends in a bare LF";
        return;
      }
      if (i == line_start + 1 && line_start > 0) {
        end = i + 1;
        judged = end;
        return;
      }
      if (i + 1 == bytes.size()) {
        judged = i;
        return;
      }
      if (bytes[i + 1] == ' ' || bytes[i + 1] == '\t') {
        fault = "obsolete line folding";
        return;
      }
      line_start = i + 1;
    }
    judged = bytes.size();
  }
};

// The short reason given with the 400 answer to a head that the parser refused.
inline const char* head_fault(boost::beast::error_code ec, const RequestReader& reader) {
  namespace http = boost::beast::http;
  if (reader.framing_fault()) return reader.framing_fault();
  if (ec == http::error::bad_transfer_encoding)
    return reader.has_length_field() ? "Content-Length together with Transfer-Encoding"
                                     : "Transfer-Encoding after chunked";
  if (ec == http::error::bad_content_length)
    return reader.has_coding_field() ? "Content-Length together with Transfer-Encoding" : "invalid Content-Length";
  if (ec == http::error::multiple_content_length) return "Content-Length fields that differ";
  if (ec == http::error::bad_method || ec == http::error::bad_target || ec == http::error::bad_version)
    return "malformed request line";
  if (ec == http::error::bad_field) return "malformed field name";
  if (ec == http::error::bad_value) return "a field value holds a character that is not allowed";
  if (ec == http::error::bad_line_ending) return "a bare CR";
  return "malformed head";
}

inline std::string_view bytes_of(const boost::beast::flat_buffer& buffer) {
  return {static_cast<const char*>(buffer.data().data()), buffer.size()};
}

// Parses what the buffer holds into the parser. False on a parse error (stored in *error when given); need_more is
// no error.
inline bool feed(boost::beast::http::basic_parser<true>& parser, boost::beast::flat_buffer& buffer,
                 boost::beast::error_code* error = nullptr) {
  while (buffer.size() > 0 && !parser.is_done()) {
    boost::beast::error_code ec;
    auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == boost::beast::http::error::need_more) return true;
    if (ec) {
      if (error) *error = ec;
      return false;
    }
    if (used == 0) return true;
    if (parser.is_header_done() && !parser.eager()) return true;
  }
  return true;
}

inline bool framing_field(std::string_view name) {
  return text::iequals_ascii(name, "content-length") || text::iequals_ascii(name, "connection") ||
         text::iequals_ascii(name, "transfer-encoding");
}

// The answer's status line and fields: the response's fields in order (a later field of the same name replaces an
// earlier one; the framing fields are the server's; one with a line break is left out), "Connection: close" when the
// connection ends after it, and the length of its whole body.
inline void write_head(std::string& out, const HttpResponse& res, bool close) {
  namespace http = boost::beast::http;
  out.clear();
  char number[24];
  out += "HTTP/1.1 ";
  auto status = std::to_chars(number, number + sizeof number, res.status).ptr;
  out.append(number, status);
  out += ' ';
  auto reason = http::obsolete_reason(http::int_to_status(res.status));
  out.append(reason.data(), reason.size());
  out += "\r\n";
  const auto& fields = res.headers;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const auto& [name, value] = fields[i];
    if (framing_field(name) || name.find_first_of("\r\n") != std::string::npos ||
        value.find_first_of("\r\n") != std::string::npos)
      continue;
    bool replaced = false;
    for (std::size_t j = i + 1; j < fields.size() && !replaced; ++j)
      replaced = text::iequals_ascii(fields[j].first, name);
    if (replaced) continue;
    out += name;
    out += ": ";
    out += value;
    out += "\r\n";
  }
  if (close) out += "Connection: close\r\n";
  // An informational, 204 or 304 answer has no body and no length.
  if (res.status >= 200 && res.status != 204 && res.status != 304) {
    out += "Content-Length: ";
    auto length = std::to_chars(number, number + sizeof number, res.body_size()).ptr;
    out.append(number, length);
    out += "\r\n";
  }
  out += "\r\n";
}

}  // namespace mcp_server
