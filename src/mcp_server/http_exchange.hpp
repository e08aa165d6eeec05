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

 private:
  using string_view = boost::beast::string_view;
  using error_code = boost::beast::error_code;

  void on_request_impl(boost::beast::http::verb, string_view method, string_view target, int, error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
  }
  void on_response_impl(int, string_view, int, error_code& ec) override { ec = boost::beast::http::error::bad_target; }
  void on_field_impl(boost::beast::http::field, string_view name, string_view value, error_code& ec) override {
    if (is_header_done()) return;  // a trailer section: the request was routed on its head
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
  void on_header_impl(error_code&) override {}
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
};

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
