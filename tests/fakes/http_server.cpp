/*
 * Runs a loopback HTTP or HTTPS server on one background thread. The constructor binds, listens
 * and queues the accept loop before it starts the thread that runs the io_context; each accepted
 * socket then gets a coroutine that reads a request, converts it, logs it, calls the handler and
 * writes the answer. The log is shared with the test's thread under a mutex, while handler,
 * options and port are set before the thread starts and only read afterwards. The rest reads
 * headers, query pairs and credentials out of a request, or builds answers.
 */
#include "fakes/http_server.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <mutex>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <zlib.h>

#include "common/base64.hpp"
#include "common/url.hpp"

namespace bwfake {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// The size check comes first because this form of std::equal reads as many characters from b as a
// has. The casts keep bytes above 127 from reaching tolower as negative values.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// A self-signed certificate and key for 127.0.0.1, as PEM text; made once per process.
struct Identity {
  std::string cert_pem;
  std::string key_pem;
};

// A memory BIO's text has no terminating zero, so the length must come from the BIO. The copy lets
// the caller free the BIO at once.
std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// Self-signed means that the subject is also set as issuer and that the certificate is signed with
// its own key.
Identity make_identity() {
  Identity id;
  EVP_PKEY* key = EVP_EC_gen("prime256v1");
  X509* cert = X509_new();
  // The version field counts from zero, so 2 means X.509 v3, the version that may carry
  // extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Validity starts an hour in the past, so a client whose clock lags a little does not find the
  // certificate not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 7);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1,
                             0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // Clients match the host they dialled against these alternative names. X509_add_ext stores a
  // copy, so the extension is freed here.
  if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost")) {
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the fields set above, so signing must stay after the last change to the
  // certificate.
  X509_sign(cert, key, EVP_sha256());
  BIO* cb = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(cb, cert);
  id.cert_pem = bio_text(cb);
  BIO_free(cb);
  BIO* kb = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(kb, key, nullptr, nullptr, 0, nullptr, nullptr);
  id.key_pem = bio_text(kb);
  BIO_free(kb);
  X509_free(cert);
  EVP_PKEY_free(key);
  return id;
}

// A function-local static is built once even when several threads arrive together, so servers
// share one certificate.
const Identity& identity() {
  static const Identity id = make_identity();
  return id;
}

Request convert(const http::request<http::string_body>& in) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  std::string_view t = r.target;
  if (auto scheme = t.find("://"); scheme != std::string_view::npos && !t.starts_with("/")) {
    auto slash = t.find('/', scheme + 3);
    t = slash == std::string_view::npos ? std::string_view("/") : t.substr(slash);
  }
  auto q = t.find('?');
  r.path = std::string(t.substr(0, q));
  r.query = q == std::string_view::npos ? std::string() : std::string(t.substr(q + 1));
  for (const auto& f : in) r.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
  r.body = in.body();
  return r;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) return v;
  return std::nullopt;
}

std::vector<std::pair<std::string, std::string>> Request::query_pairs() const {
  std::vector<std::pair<std::string, std::string>> out;
  std::string_view rest = query;
  // Splitting comes before decoding, so an encoded "&" or "=" stays inside its value.
  // "a=1&b&c=x=y" gives (a, 1), (b, empty) and (c, x=y).
  while (!rest.empty()) {
    auto amp = rest.find('&');
    auto part = rest.substr(0, amp);
    auto eq = part.find('=');
    if (eq == std::string_view::npos) out.emplace_back(form_decode(part), "");
    else out.emplace_back(form_decode(part.substr(0, eq)), form_decode(part.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return out;
}

std::optional<std::pair<std::string, std::string>> Request::basic_auth() const {
  auto h = header("authorization");
  if (!h || !h->starts_with("Basic ")) return std::nullopt;
  // Text that fails to decode becomes empty, has no colon and so ends as nullopt. The first colon
  // splits, so "oic:p:w" gives the password "p:w".
  auto decoded = base64::decode(std::string_view(*h).substr(6)).value_or(std::string());
  auto colon = decoded.find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::pair{decoded.substr(0, colon), decoded.substr(colon + 1)};
}

Response Response::json(int status, std::string body) {
  return Response{status, {{"Content-Type", "application/json"}}, std::move(body)};
}

Response Response::text(int status, std::string body, std::string content_type) {
  return Response{status, {{"Content-Type", std::move(content_type)}}, std::move(body)};
}

std::string form_decode(std::string_view text) { return url::percent_decode(text, true); }

std::string gzip(std::string_view bytes) {
  z_stream zs{};
  // 15 is the largest window; adding 16 asks zlib for a gzip wrapper instead of its own.
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // deflateBound gives the worst-case size, so one deflate call with Z_FINISH can complete;
  // total_out then trims the buffer.
  std::string out(deflateBound(&zs, bytes.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Members are destroyed in reverse order: ssl, options and handler stand before io, so they
// outlive the suspended coroutines that io destroys.
struct HttpServer::Impl {
  Handler handler;
  Options options;
  std::optional<asio::ssl::context> ssl;
  asio::io_context io;
  std::optional<tcp::acceptor> acceptor;  // reset before io goes, with the sessions still pending on it
  std::uint16_t port = 0;
  mutable std::mutex mu;
  std::vector<Request> log;
  std::thread thread;

  Response answer(const Request& r) {
    {
      // The lock ends before the handler runs, so a handler may itself call requests() without
      // deadlock. Logging first also records requests whose handler throws.
      std::lock_guard lock(mu);
      log.push_back(r);
    }
    try {
      return handler(r);
    } catch (const std::exception& e) {
      return Response::text(500, std::string("fake handler threw: ") + e.what());
    }
  }

  template <class Stream>
  asio::awaitable<void> serve(Stream& stream) {
    // The buffer outlives each request because a read may already take in bytes of the next one;
    // the parser handles a single message and is made anew.
    beast::flat_buffer buffer;
    for (;;) {
      http::request_parser<http::string_body> parser;
      parser.body_limit(256 * 1024 * 1024);
      auto [ec, n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      auto req = parser.release();
      Response out = answer(convert(req));
      http::response<http::string_body> res{static_cast<http::status>(out.status), req.version()};
      // insert, unlike set, keeps repeated headers such as several Set-Cookie lines.
      for (const auto& [k, v] : out.headers) res.insert(k, v);
      res.body() = std::move(out.body);
      res.keep_alive(req.keep_alive());
      // Derives the Content-Length from the body, so it must follow the body's assignment.
      res.prepare_payload();
      auto [wec, wn] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (wec || !res.keep_alive()) {
        beast::error_code ignore;
        // Ending the sending side tells the client that the answer is complete; an error here only
        // means the peer has already gone.
        beast::get_lowest_layer(stream).shutdown(tcp::socket::shutdown_send, ignore);
        co_return;
      }
    }
  }

  // Taking the socket by value lets the coroutine's frame own it after accept_loop has moved on.
  asio::awaitable<void> session(tcp::socket socket) {
    if (ssl) {
      asio::ssl::stream<tcp::socket> stream(std::move(socket), *ssl);
      auto [ec] = co_await stream.async_handshake(asio::ssl::stream_base::server, asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await serve(stream);
    } else {
      co_await serve(socket);
    }
  }

  // Out of descriptors or memory for a moment (a test may lower the file limit), the fake waits and accepts again;
  // only a closed acceptor ends it.
  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor || !acceptor->is_open()) co_return;
      if (ec) {
        // The pause keeps a persistent accept error from turning into a busy loop.
        asio::steady_timer pause(io, std::chrono::milliseconds(10));
        co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
        continue;
      }
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

HttpServer::HttpServer(Handler handler, Options options) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->options = options;
  if (options.tls) {
    const auto& id = identity();
    impl_->ssl.emplace(asio::ssl::context::tls_server);
    impl_->ssl->use_certificate_chain(asio::buffer(id.cert_pem));
    impl_->ssl->use_private_key(asio::buffer(id.key_pem), asio::ssl::context::pem);
  }
  // Port 0 lets the system choose; the real number is known only after bind, through
  // local_endpoint.
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  auto& acceptor = impl_->acceptor.emplace(impl_->io);
  acceptor.open(ep.protocol());
  acceptor.bind(ep);
  acceptor.listen();
  impl_->port = acceptor.local_endpoint().port();
  // Queued before the thread starts, because run() returns at once when it has no work.
  asio::co_spawn(impl_->io, impl_->accept_loop(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

HttpServer::~HttpServer() {
  // Join must come before the acceptor is reset, since the thread may still be using it; a handler
  // already running finishes first.
  impl_->io.stop();
  impl_->thread.join();
  impl_->acceptor.reset();
  // The io_context goes with impl_, destroying the pending sessions (and their sockets) first.
}

std::string HttpServer::url() const {
  return std::string(impl_->options.tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t HttpServer::port() const { return impl_->port; }

std::vector<Request> HttpServer::requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->log;
}

void HttpServer::clear_requests() {
  std::lock_guard lock(impl_->mu);
  impl_->log.clear();
}

}  // namespace bwfake
