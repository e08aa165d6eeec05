#include "mcp_server/http_server.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <future>
#include <limits>
#include <thread>

#include <malloc.h>
#include <sys/resource.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.hpp"
#include "common/url.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"

namespace mcp_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {

std::vector<std::string_view> split_path(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 1;
  if (path.empty() || path[0] != '/') return parts;
  while (true) {
    auto slash = path.find('/', start);
    parts.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return parts;
}

struct Match {
  const Route* route = nullptr;
  std::optional<std::string> raw_segment;
};

// A literal route wins over one with a parameter.
Match match_route(const Router& router, std::string_view path) {
  auto parts = split_path(path);
  Match param_match;
  for (const auto& route : router) {
    auto pattern = split_path(route.path);
    if (pattern.size() != parts.size()) continue;
    bool ok = true, has_param = false;
    std::optional<std::string> seg;
    for (std::size_t i = 0; i < parts.size() && ok; ++i) {
      if (pattern[i].starts_with('{')) {
        if (parts[i].empty()) ok = false;
        has_param = true;
        seg = std::string(parts[i]);
      } else if (pattern[i] != parts[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    if (!has_param) return {&route, std::nullopt};
    if (!param_match.route) param_match = {&route, seg};
  }
  return param_match;
}

std::string allow_header(const Route& route) {
  std::string out;
  for (const auto& m : route.methods) {
    if (!out.empty()) out += ",";
    out += m;
    if (m == "GET") out += ",HEAD";
  }
  return out;
}

}  // namespace

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

std::expected<TokenQuery, std::string> parse_token_query(std::string_view query) {
  TokenQuery out;
  std::size_t start = 0;
  while (start <= query.size() && !query.empty()) {
    auto amp = query.find('&', start);
    auto pair = query.substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      auto key = url::percent_decode(pair.substr(0, eq), true);
      auto value = eq == std::string_view::npos ? std::string() : url::percent_decode(pair.substr(eq + 1), true);
      if (key == "token") {
        if (out.token) return std::unexpected("Failed to deserialize query string: duplicate field `token`");
        out.token = std::move(value);
      }
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
  return out;
}

HttpResponse HttpResponse::json(unsigned status, const nlohmann::json& body) {
  return HttpResponse{status,
                      {{"content-type", "application/json"}},
                      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

struct Conn {
  Conn(tcp::socket s, std::shared_ptr<HttpServer::Impl> owner, std::uint64_t number)
      : stream(std::move(s)), server(std::move(owner)), id(number) {}
  ~Conn();
  beast::tcp_stream stream;
  std::shared_ptr<HttpServer::Impl> server;
  std::uint64_t id;
  // Read from the server's strand to pick a connection to close; written on the connection's own strand.
  std::atomic<bool> busy{false};
  // When the current wait ends the connection (steady clock ticks; 0: none). Checked by the server's sweep rather
  // than a timer per operation, which would cost two timer updates for every read and write.
  std::atomic<std::int64_t> deadline{0};
  bool stopping = false;
  bool trim = false;  // the last exchange was large: give its memory back
};

namespace {

std::size_t connection_cap(const ServerLimits& limits) {
  if (limits.max_connections) return limits.max_connections;
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY) return 1024;
  return std::clamp<std::size_t>(static_cast<std::size_t>(rl.rlim_cur) / 4, 16, 1024);
}

// Parses what the buffer holds into the parser. False on a parse error (stored in *error when given); need_more is
// no error.
bool feed(http::request_parser<http::string_body>& parser, beast::flat_buffer& buffer,
          beast::error_code* error = nullptr) {
  while (buffer.size() > 0 && !parser.is_done()) {
    beast::error_code ec;
    auto used = parser.put(buffer.data(), ec);
    buffer.consume(used);
    if (ec == http::error::need_more) return true;
    if (ec) {
      if (error) *error = ec;
      return false;
    }
    if (used == 0) return true;
    if (parser.is_header_done() && !parser.eager()) return true;
  }
  return true;
}

void set_deadline(Conn& conn, std::chrono::milliseconds after) {
  conn.deadline = (std::chrono::steady_clock::now() + after).time_since_epoch().count();
}

void close_socket(Conn& conn) {
  beast::error_code e;
  conn.stream.socket().shutdown(tcp::socket::shutdown_both, e);
  conn.stream.socket().close(e);
}

}  // namespace

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Router r, ServerLimits l)
      : strand(asio::make_strand(runtime::io())), acceptor(strand), router(std::move(r)), limits(l),
        cap(connection_cap(l)) {}

  Strand strand;  // guards the acceptor and the connection registry
  tcp::acceptor acceptor;
  Router router;
  ServerLimits limits;
  std::size_t cap;
  // Open connections by age. A connection leaves when it is destroyed, however its session ended (an exception that
  // unwinds its frames included), or when it is picked to be closed at the cap.
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;
  std::uint64_t next_id = 0;
  bool stopping = false;
  bool accepting = true;
  std::promise<void> done;
  std::shared_future<void> done_future = done.get_future().share();
  bool done_fired = false;

  void maybe_done() {
    if (!accepting && conns.empty() && !done_fired) {
      done_fired = true;
      done.set_value();
    }
  }

  // On the strand: closes the oldest connection that is waiting for a request or reading its head. False when every
  // open connection is inside a request.
  bool evict_one() {
    for (auto it = conns.begin(); it != conns.end(); ++it) {
      auto conn = it->second.lock();
      if (!conn || conn->busy.load()) continue;
      conns.erase(it);
      asio::post(conn->stream.get_executor(), [conn] {
        // It may have started a request meanwhile: it then closes after the answer.
        conn->stopping = true;
        if (!conn->busy.load()) close_socket(*conn);
      });
      return true;
    }
    return false;
  }

  // Closes connections whose deadline passed, a few times per shortest time-out.
  asio::awaitable<void> sweep_loop() {
    auto self = shared_from_this();
    auto shortest = std::min({limits.idle_timeout, limits.header_timeout, limits.body_timeout, limits.write_timeout});
    auto period = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                        std::chrono::milliseconds(1000));
    auto timer = std::make_shared<asio::steady_timer>(strand);
    while (!stopping || !conns.empty()) {
      timer->expires_after(period);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto now = std::chrono::steady_clock::now().time_since_epoch().count();
      for (const auto& [id, weak] : conns) {
        auto conn = weak.lock();
        if (!conn) continue;
        auto due = conn->deadline.load();
        if (due == 0 || due > now) continue;
        asio::post(conn->stream.get_executor(), [conn] {
          auto d = conn->deadline.load();
          if (d != 0 && d <= std::chrono::steady_clock::now().time_since_epoch().count()) close_socket(*conn);
        });
      }
    }
  }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    while (true) {
      auto conn_strand = asio::make_strand(runtime::io());
      auto accepted = co_await acceptor.async_accept(conn_strand, asio::as_tuple(asio::use_awaitable));
      auto ec = std::get<0>(accepted);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          evict_one();
          auto t = std::make_shared<asio::steady_timer>(strand, std::chrono::milliseconds(50));
          co_await t->async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        std::fprintf(stderr, "[mcp] server stopped: %s\n", ec.message().c_str());
        break;
      }
      if (stopping) break;
      if (conns.size() >= cap && !evict_one()) {
        // Every connection is inside a request: this one is refused.
        beast::error_code ignored;
        std::get<1>(accepted).close(ignored);
        continue;
      }
      auto conn = std::make_shared<Conn>(std::move(std::get<1>(accepted)), self, next_id++);
      conns.emplace(conn->id, conn);
      asio::co_spawn(conn_strand, session(conn), [](std::exception_ptr failure) {
        if (!failure) return;
        try {
          std::rethrow_exception(failure);
        } catch (const std::exception& e) {
          std::fprintf(stderr, "[mcp] connection failed: %s\n", e.what());
        } catch (...) {
          std::fprintf(stderr, "[mcp] connection failed\n");
        }
      });
    }
    accepting = false;
    maybe_done();
  }

  static HttpResponse run_handler(const Route& route, const RouteRequest& req) {
    try {
      return route.handler(req);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[mcp] handler failed: %s\n", e.what());
      return HttpResponse::empty(500);
    }
  }

  static HttpResponse run_deferred(const std::function<HttpResponse()>& work) {
    try {
      return work();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "[mcp] handler failed: %s\n", e.what());
      return HttpResponse::empty(500);
    }
  }

  // One request and its answer. Kept on the heap and reached through plain pointers: the coroutines below hold no
  // object with a destructor across a suspension but this one shared pointer (g++ 12 mishandles such frames).
  struct Exchange {
    http::request_parser<http::string_body> parser;
    std::shared_ptr<const RouteRequest> req;
    const Route* route = nullptr;
    HttpResponse res;
    http::response<http::string_body> out;
    std::optional<http::serializer<false, http::string_body>> serializer;
    std::vector<char> scratch;
    std::function<HttpResponse()> work;  // what runs on a blocking thread
    bool head_request = false;
    bool has_body = false;
    bool body_read = false;
    bool close = false;
  };

  // Runs the exchange's work on a blocking thread and resumes on the connection's strand with its answer.
  static asio::awaitable<HttpResponse> run_blocking(Exchange* x) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResponse)>(
        [x](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          runtime::spawn_blocking([w = std::move(x->work), h, ex] {
            auto r = std::make_shared<HttpResponse>(run_deferred(w));
            asio::post(ex, [h, r] { (*h)(std::move(*r)); });
          });
        },
        asio::use_awaitable);
  }

  // Routes the request whose header was read and decides what happens before the body is read.
  void route_request(Exchange& x, const std::string& method, std::string_view target) {
    auto qpos = target.find('?');
    std::string_view path = target.substr(0, qpos);
    std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    Match m = match_route(router, path);
    x.route = m.route;
    if (!x.route) {
      x.res = HttpResponse::empty(404);
      return;
    }
    bool allowed = x.route->methods.empty();
    for (const auto& allowed_method : x.route->methods)
      if (allowed_method == method || (x.head_request && allowed_method == "GET")) allowed = true;
    if (!allowed) {
      x.res = HttpResponse::empty(405);
      x.res.headers.emplace_back("allow", allow_header(*x.route));
      return;
    }
    std::optional<std::string> segment;
    if (m.raw_segment) {
      auto decoded = url::percent_decode(*m.raw_segment, false);
      if (!bwjson::valid_utf8(decoded)) {
        x.res = text_answer(400, "Invalid URL: path segment is not valid UTF-8");
        return;
      }
      segment = std::move(decoded);
    }
    TokenQuery tq;
    if (x.route->reads_query) {
      auto read = parse_token_query(query);
      if (!read) {
        x.res = text_answer(400, read.error());
        return;
      }
      tq = std::move(*read);
    }
    if (x.route->reads_body && x.parser.content_length() && *x.parser.content_length() > kBodyLimit) {
      x.res = too_large();
      return;
    }
    auto req = std::make_shared<RouteRequest>();
    req->segment = std::move(segment);
    req->method = method;
    req->query = std::move(tq);
    for (const auto& f : x.parser.get().base())
      req->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    x.req = std::move(req);
  }

  static HttpResponse text_answer(unsigned status, std::string text) {
    return HttpResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
  }

  static HttpResponse too_large() { return text_answer(413, "Failed to buffer the request body: length limit exceeded"); }

  // Serves one request; answers false when the connection is to be closed.
  asio::awaitable<bool> serve_one(Conn* conn, beast::flat_buffer* buffer) {
    if (buffer->size() == 0) {
      set_deadline(*conn, limits.idle_timeout);
      auto first = co_await conn->stream.async_read_some(buffer->prepare(4096), asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(first)) co_return false;
      buffer->commit(std::get<1>(first));
    }
    auto x = std::make_shared<Exchange>();
    x->parser.header_limit(kHeadLimit);
    // The limit applies once the route is known, so that an oversized body is answered 413, not dropped.
    x->parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    set_deadline(*conn, limits.header_timeout);
    // What the buffer holds is parsed here first: a request that came in one read needs no further operation.
    if (!feed(x->parser, *buffer)) co_return false;
    if (!x->parser.is_header_done()) {
      auto header = co_await http::async_read_header(conn->stream, *buffer, x->parser, asio::as_tuple(asio::use_awaitable));
      if (std::get<0>(header)) co_return false;
    }
    conn->busy = true;
    {
      auto& head = x->parser.get();
      std::string method(head.method_string());
      std::string target(head.target());
      x->head_request = method == "HEAD";
      x->has_body = x->parser.chunked() || (x->parser.content_length() && *x->parser.content_length() > 0);
      x->body_read = !x->has_body;
      x->close = !head.keep_alive();
      route_request(*x, method, target);
    }
    if (x->req && x->has_body && x->route->reads_body) {
      x->parser.body_limit(kBodyLimit);
      set_deadline(*conn, limits.body_timeout);
      x->parser.eager(true);
      beast::error_code ec;
      if (!feed(x->parser, *buffer, &ec) || !x->parser.is_done()) {
        if (!ec) {
          auto body = co_await http::async_read(conn->stream, *buffer, x->parser, asio::as_tuple(asio::use_awaitable));
          ec = std::get<0>(body);
        }
      }
      if (ec == http::error::body_limit) {
        x->req.reset();
        x->res = too_large();
      } else if (ec && ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
        // A malformed body, or a chunk header or trailer section larger than the head limit.
        x->req.reset();
        x->res = text_answer(400, "Failed to read the request body: " + ec.message());
      } else if (ec) {
        co_return false;
      } else {
        x->body_read = true;
        std::const_pointer_cast<RouteRequest>(x->req)->body = std::move(x->parser.get().body());
      }
    }
    conn->deadline = 0;  // a handler may wait on the network as long as it needs
    if (x->req) {
      if (x->route->blocking && x->route->blocking(*x->req)) {
        x->work = [route = x->route, req = x->req] { return run_handler(*route, *req); };
        x->res = co_await run_blocking(x.get());
      } else {
        x->res = run_handler(*x->route, *x->req);
      }
      if (x->res.deferred) {
        x->work = std::move(x->res.deferred);
        x->res = co_await run_blocking(x.get());
      }
      conn->trim = x->req->body.size() + x->res.body.size() >= kTrimAfter;
    }

    x->close = x->close || !x->body_read || conn->stopping;
    x->out.version(11);
    x->out.result(x->res.status);
    for (const auto& [k, v] : x->res.headers) x->out.set(k, v);
    x->out.keep_alive(!x->close);
    if (x->head_request) {
      x->out.content_length(x->res.body.size());
    } else {
      x->out.body() = std::move(x->res.body);
      x->out.prepare_payload();
    }
    x->serializer.emplace(x->out);
    beast::error_code wec;
    set_deadline(*conn, limits.write_timeout);
    if (x->head_request) {
      auto written = co_await http::async_write_header(conn->stream, *x->serializer, asio::as_tuple(asio::use_awaitable));
      wec = std::get<0>(written);
    } else {
      auto written = co_await http::async_write(conn->stream, *x->serializer, asio::as_tuple(asio::use_awaitable));
      wec = std::get<0>(written);
    }
    conn->busy = false;
    if (!wec && !x->body_read) {
      // Answered without reading the body: let the client finish sending so it sees the answer, not a reset.
      beast::error_code e;
      conn->stream.socket().shutdown(tcp::socket::shutdown_send, e);
      x->scratch.resize(64 * 1024);
      std::size_t drained = 0;
      set_deadline(*conn, limits.body_timeout);
      while (!conn->stopping && drained < 4 * kBodyLimit) {
        auto got = co_await conn->stream.async_read_some(asio::buffer(x->scratch), asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(got)) break;
        drained += std::get<1>(got);
      }
    }
    co_return !wec && !x->close;
  }

  // Exchanges at least this large (request and answer bodies) are followed by a trim of the allocator, so that the
  // memory of a large request goes back to the system.
  static constexpr std::size_t kTrimAfter = 1024 * 1024;

  asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
    // The buffer's ceiling bounds the head, chunk header lines and the trailer section; Beast keeps field offsets in
    // 16 bits and throws on a longer field, so the ceiling must stay below 64 KiB plus a field's framing.
    auto buffer = std::make_shared<beast::flat_buffer>(kHeadLimit);
    while (!conn->stopping) {
      bool keep = co_await serve_one(conn.get(), buffer.get());
      if (conn->trim) {
        conn->trim = false;
        malloc_trim(0);
      }
      if (!keep) break;
    }
    close_socket(*conn);
  }

  // Runs on the strand: stop accepting, close idle connections, mark busy ones to close after their answer.
  void begin_shutdown() {
    if (stopping) return;
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (const auto& [id, weak] : conns) {
      auto conn = weak.lock();
      if (!conn) continue;
      asio::post(conn->stream.get_executor(), [conn] {
        conn->stopping = true;
        if (!conn->busy.load()) close_socket(*conn);
      });
    }
  }
};

Conn::~Conn() {
  asio::post(server->strand, [server = server, id = id] {
    server->conns.erase(id);
    server->maybe_done();
  });
}

std::expected<std::shared_ptr<HttpServer>, std::string> HttpServer::start(std::uint16_t port, Router router,
                                                                       ServerLimits limits) {
  auto impl = std::make_shared<Impl>(std::move(router), limits);
  std::string last_error;
  bool bound = false;
  tcp::endpoint ep(asio::ip::make_address_v4("127.0.0.1"), port);
  for (int attempt = 0; attempt < 20; ++attempt) {
    beast::error_code ec;
    impl->acceptor.open(ep.protocol(), ec);
    if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) impl->acceptor.bind(ep, ec);
    if (!ec) impl->acceptor.listen(128, ec);
    if (!ec) {
      bound = true;
      break;
    }
    last_error = ec.message();
    beast::error_code ignored;
    impl->acceptor.close(ignored);
    if (attempt < 19) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!bound)
    return std::unexpected("Couldn't listen on 127.0.0.1:" + std::to_string(port) + ": " + last_error +
                           ". Is another copy of Brindlewick, or another program, using that port?");
  asio::co_spawn(impl->strand, impl->accept_loop(), asio::detached);
  asio::co_spawn(impl->strand, impl->sweep_loop(), asio::detached);
  return std::make_shared<HttpServer>(impl);
}

void HttpServer::shutdown() {
  auto closed = std::make_shared<std::promise<void>>();
  auto f = closed->get_future();
  asio::post(impl_->strand, [impl = impl_, closed] {
    impl->begin_shutdown();
    closed->set_value();
  });
  f.wait();
}

bool HttpServer::wait_done(std::chrono::milliseconds limit) {
  return impl_->done_future.wait_for(limit) == std::future_status::ready;
}

HttpServer::~HttpServer() {
  asio::post(impl_->strand, [impl = impl_] { impl->begin_shutdown(); });
}

}  // namespace mcp_server
