#include "mcp_server/http_server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <map>
#include <future>
#include <limits>
#include <thread>

#include <linux/sockios.h>
#include <malloc.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "common/text.hpp"
#include "common/url.hpp"
#include "json/parse.hpp"
#include "json/text.hpp"
#include "mcp_server/http_connection.hpp"
#include "mcp_server/http_exchange.hpp"
#include "mcp_server/http_router.hpp"
#include "runtime/runtime.hpp"

namespace mcp_server {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Strand = asio::strand<asio::io_context::executor_type>;

std::optional<std::string_view> first_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (text::iequals_ascii(k, name)) return std::string_view(v);
  return std::nullopt;
}

void HttpResponse::append_body_to(std::string& out) const {
  out += body;
  if (shared) out += *shared;
  out += tail;
}

HttpResponse HttpResponse::json(unsigned status, const nlohmann::json& body) {
  return HttpResponse{status,
                      {{"content-type", "application/json"}},
                      bwjson::to_text(body)};
}

struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(Router r, ServerLimits l)
      : strand(asio::make_strand(runtime::io())), acceptor(strand), router(std::move(r)), patterns(patterns_of(router)),
        limits(l), cap(connection_cap(l)), parked_allowance(parked_cap(l, cap)),
        blocking(std::make_shared<runtime::BoundedPool>(l.blocking_threads, l.blocking_queue)) {}

  Strand strand;  // guards the acceptor and the connection registry
  tcp::acceptor acceptor;
  Router router;
  std::vector<Pattern> patterns;  // the routes' paths, split
  ServerLimits limits;
  std::size_t cap;
  std::size_t parked_allowance;
  // Connection descriptors not yet closed: open, parked, or shut down and waiting for their strand to close them.
  std::atomic<std::size_t> held{0};
  std::shared_ptr<runtime::BoundedPool> blocking;  // work that may block
  // Open connections by age. A connection leaves when it is destroyed, however its session ended (an exception that
  // unwinds its frames included), or when it is picked to be closed at the cap.
  std::map<std::uint64_t, std::weak_ptr<Conn>> conns;
  using ConnEntry = std::map<std::uint64_t, std::weak_ptr<Conn>>::iterator;
  std::vector<std::pair<std::int64_t, ConnEntry>> candidates;  // evict's scratch, kept for its storage
  std::vector<ConnEntry> spared;                                // the same
  std::vector<tcp::socket> fresh;  // accepted in one wake-up, kept for its storage
  std::uint64_t next_id = 0;
  bool stopping = false;
  // Set with `stopping`: from then on a connection that ends tells the strand, which waits for the last one.
  std::atomic<bool> draining{false};
  bool accepting = true;
  std::promise<void> done;
  std::shared_future<void> done_future = done.get_future().share();
  bool done_fired = false;

  void maybe_done() {
    if (accepting || done_fired) return;
    std::erase_if(conns, [](const auto& entry) { return entry.second.expired(); });
    if (conns.empty()) {
      done_fired = true;
      done.set_value();
    }
  }

  // On the strand: closes up to `count` connections, in one pass over them: first those that are not waiting for a
  // next request after an answered one with the token, and among them those that have gone longest without progress,
  // whatever they wait for (a request, a head, a body, or their answer to be read). One whose answer is being made is
  // left alone. Answers how much room was made, those gone already included. Unless `at_once`, a closed connection is
  // parked: it serves nothing more and no longer counts against the cap, but its client learns of the close only when
  // it is released.
  std::size_t evict(std::size_t count, bool at_once = false) {
    candidates.clear();
    std::size_t closed = 0;
    // One already gone whose leaving is still on its way here is room made.
    for (auto it = conns.begin(); it != conns.end();) {
      auto conn = it->second.lock();
      if (!conn) {
        it = conns.erase(it);
        ++closed;
        continue;
      }
      if (auto rank = eviction_rank(*conn)) candidates.emplace_back(*rank, it);
      ++it;
    }
    auto now = now_ms();
    auto close_one = [&](ConnEntry it) {
      auto conn = it->second.lock();
      conns.erase(it);
      ++closed;
      if (!conn) return;
      conn->evicted.store(true);
      conn->stopping.store(true);
      // Its answer may be in the making meanwhile: it then closes after the answer.
      if (conn->working.load()) return;
      if (at_once) {
        shut_down(*conn);
      } else {
        park(std::move(conn), now + kParkTime);
      }
    };
    // Ties go to the older connection.
    auto by_rank = [](const auto& a, const auto& b) {
      return a.first < b.first || (a.first == b.first && a.second->first < b.second->first);
    };
    // One not yet read whose whole head waits was accepted among a crowd and has not had its turn: the next goes
    // instead, but not a trusted one, which goes after those passed over.
    spared.clear();
    auto next = candidates.begin();
    while (closed < count && next != candidates.end()) {
      auto end = next + std::min<std::ptrdiff_t>(static_cast<std::ptrdiff_t>(count - closed), candidates.end() - next);
      if (end != candidates.end()) std::nth_element(next, end, candidates.end(), by_rank);
      std::sort(next, end, by_rank);
      for (; next != end && closed < count; ++next) {
        auto conn = next->second->second.lock();
        if (conn && !spared.empty() && trusted_rank(next->first)) break;
        if (conn && conn->unread.load(std::memory_order_relaxed) && head_waiting(*conn)) {
          spared.push_back(next->second);
          continue;
        }
        close_one(next->second);
      }
      if (next != end) break;
    }
    for (auto it = spared.begin(); closed < count && it != spared.end(); ++it) close_one(*it);
    release_parked(now, 0);
    candidates.clear();
    return closed;
  }

  // A client told at once that its connection was closed to make room reconnects at once, and takes the place in the
  // listener's queue that the room was made for: under a crowd that reconnects the queue stays full, and a new client
  // is not even let in. Parked for a while, such clients leave the queue to those that wait. The longest a connection
  // stays parked (how many may be is the parked allowance).
  static constexpr std::int64_t kParkTime = 1000;
  // Only the descriptor is parked: the connection, its buffers and its session are let go at once, so that what the
  // parked hold does not grow with the number of clients that come.
  std::deque<std::pair<std::int64_t, int>> parked;  // by when each is released

  // Takes the connection's descriptor on its own strand, where its session is, and hands it back here to wait.
  void park(std::shared_ptr<Conn> conn, std::int64_t due) {
    auto ex = conn->socket.get_executor();
    asio::post(ex, [self = shared_from_this(), conn = std::move(conn), due] {
      int fd = take_descriptor(*conn);
      if (fd < 0) return;
      asio::post(self->strand, [self, fd, due] {
        if (self->stopping) {
          self->release_descriptor(fd);
          return;
        }
        self->parked.emplace_back(due, fd);
        self->release_parked(now_ms(), 0);
      });
    });
  }

  // Received bytes to be dropped are taken with MSG_TRUNC: the kernel drops them without copying any, so one buffer
  // serves every connection and nothing is ever written to it.
  static inline std::array<char, 64 * 1024> discard;

  // Closes a parked descriptor.
  void release_descriptor(int fd) {
    int unsent = 0;
    if (::ioctl(fd, SIOCOUTQ, &unsent) == 0 && unsent == 0) {
      // What its client sent meanwhile is dropped (a few buffers of it at most), so that it sees the end of the
      // stream rather than a reset.
      for (int round = 0; round < 4; ++round) {
        auto got = ::recv(fd, discard.data(), discard.size(), MSG_TRUNC | MSG_DONTWAIT);
        if (got < static_cast<ssize_t>(discard.size())) break;
      }
    } else {
      // A client that does not read its answers would never reach an end queued behind them: it is reset.
      linger reset{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
    ::close(fd);
    held.fetch_sub(1, std::memory_order_relaxed);
  }

  // Closes the parked descriptors past the allowance, then up to `most` of those whose time is up, the longest
  // parked first.
  void release_parked(std::int64_t now, std::size_t most) {
    std::size_t told = 0;
    while (!parked.empty()) {
      if (parked.size() <= parked_allowance && (told >= most || parked.front().first > now)) break;
      release_descriptor(parked.front().second);
      parked.pop_front();
      ++told;
    }
  }

  ~Impl() {
    for (const auto& entry : parked) ::close(entry.second);
  }

  // Closes connections whose deadline passed, a few times per shortest time-out.
  asio::awaitable<void> sweep_loop() {
    auto self = shared_from_this();
    auto shortest = std::min({limits.idle_timeout, limits.header_timeout, limits.request_timeout});
    // Often enough, too, that a parked connection is not held much past its time.
    auto period = std::clamp<std::chrono::milliseconds>(shortest / 4, std::chrono::milliseconds(10),
                                                        std::chrono::milliseconds(kParkTime / 4));
    auto timer = std::make_shared<asio::steady_timer>(strand);
    while (!stopping || !conns.empty()) {
      timer->expires_after(period);
      co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
      auto now = now_ms();
      release_parked(now, std::numeric_limits<std::size_t>::max());
      for (auto it = conns.begin(); it != conns.end();) {
        auto conn = it->second.lock();
        if (!conn) {
          it = conns.erase(it);
          continue;
        }
        ++it;
        if (!past_deadline(*conn, now)) continue;
        asio::post(conn->socket.get_executor(), [conn] {
          if (past_deadline(*conn, now_ms())) close_socket(*conn);
        });
      }
      trim_after_crowd();
      maybe_done();
    }
  }

  // Once a crowd of connections has mostly gone, the allocator is asked to give back what they held: it keeps freed
  // memory between blocks still in use, which a crowd that came and went leaves spread over its arenas.
  static constexpr std::size_t kTrimCrowd = 64;
  std::size_t crowd = 0;  // the most descriptors held since the last trim
  void trim_after_crowd() {
    auto now_held = held.load(std::memory_order_relaxed);
    crowd = std::max(crowd, now_held);
    if (crowd < kTrimCrowd || now_held > crowd / 4) return;
    crowd = now_held;
    // Off the strand: a trim takes a while, and accepting goes on meanwhile.
    asio::post(runtime::io(), [] { malloc_trim(0); });
  }

  // What each connection may have sent and not yet taken by its client, beside what the client's own buffer holds
  // (the kernel doubles it for its bookkeeping).
  static constexpr int kSendBuffer = 64 * 1024;

  std::size_t accept_batch() const { return mcp_server::accept_batch(cap); }

  asio::awaitable<void> accept_loop() {
    auto self = shared_from_this();
    beast::error_code ignored;
    acceptor.non_blocking(true, ignored);
    auto pause = std::make_shared<asio::steady_timer>(strand);
    while (true) {
      // Descriptors of connections closed to make room are closed on their own strands, which may lag behind a
      // crowd: no batch is taken until they are, so the program's own files keep the descriptors set aside for them.
      if (held.load(std::memory_order_relaxed) >= cap + parked_allowance) {
        release_parked(std::numeric_limits<std::int64_t>::max(), accept_batch());
        pause->expires_after(std::chrono::microseconds(250));
        co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
        if (stopping) break;
        continue;
      }
      auto accepted =
          co_await acceptor.async_accept(asio::make_strand(runtime::io()), asio::as_tuple(asio::use_awaitable));
      auto ec = std::get<0>(accepted);
      if (ec) {
        if (ec == asio::error::operation_aborted || stopping) break;
        if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space) {
          // Out of descriptors: a batch of the parked go first, else an open one, each at once.
          if (parked.empty()) evict(1, true);
          release_parked(std::numeric_limits<std::int64_t>::max(), accept_batch());
          pause->expires_after(std::chrono::milliseconds(50));
          co_await pause->async_wait(asio::as_tuple(asio::use_awaitable));
          continue;
        }
        std::fprintf(stderr, "[mcp] server stopped: %s\n", ec.message().c_str());
        break;
      }
      if (stopping) break;
      fresh.push_back(std::move(std::get<1>(accepted)));
      // The listener is non-blocking: this stops at the first error, "would block" when none is left; a lasting
      // error comes back from the next wait.
      while (fresh.size() < accept_batch()) {
        tcp::socket next(asio::make_strand(runtime::io()));
        acceptor.accept(next, ec);
        if (ec) break;
        fresh.push_back(std::move(next));
      }
      // A client that closed without sending anything (one that connects and closes at once) can make no request:
      // it is closed here, without a session or a place among the connections.
      std::erase_if(fresh, [](tcp::socket& socket) {
        char probe;
        auto got = ::recv(socket.native_handle(), &probe, 1, MSG_PEEK | MSG_DONTWAIT);
        if (got > 0 || (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))) return false;
        beast::error_code ignored;
        socket.close(ignored);
        return true;
      });
      if (fresh.empty()) continue;
      std::size_t over = conns.size() + fresh.size() > cap ? conns.size() + fresh.size() - cap : 0;
      // When every open connection has its answer being made, the newest are refused.
      std::size_t made = over ? evict(over) : 0;
      std::size_t refused = over > made ? std::min(over - made, fresh.size()) : 0;
      for (std::size_t i = 0; i < fresh.size(); ++i) {
        if (i >= fresh.size() - refused) {
          fresh[i].close(ignored);
          continue;
        }
        // A fixed send buffer: the kernel would otherwise grow it to megabytes for a client that reads no answer.
        fresh[i].set_option(asio::socket_base::send_buffer_size(kSendBuffer), ignored);
        fresh[i].non_blocking(true, ignored);
        auto ex = fresh[i].get_executor();
        auto conn = std::make_shared<Conn>(std::move(fresh[i]), self, next_id++, held);
        conn->progress.store(now_ms(), std::memory_order_relaxed);
        conns.emplace_hint(conns.end(), conn->id, conn);
        asio::co_spawn(ex, session(conn), [](std::exception_ptr failure) {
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
      fresh.clear();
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

  // Runs the connection's work on a blocking thread and resumes on the connection's strand with its answer; 503 when
  // every thread is busy and the queue is full.
  asio::awaitable<HttpResponse> run_blocking(Conn* conn) {
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(HttpResponse)>(
        [conn, pool = blocking](auto handler) {
          auto ex = asio::get_associated_executor(handler);
          auto h = std::make_shared<decltype(handler)>(std::move(handler));
          bool queued = pool->try_spawn([w = std::move(conn->work), h, ex] {
            auto r = std::make_shared<HttpResponse>(run_deferred(w));
            asio::post(ex, [h, r] { (*h)(std::move(*r)); });
          });
          if (!queued) asio::post(ex, [h] { (*h)(busy_answer()); });
        },
        asio::use_awaitable);
  }

  static HttpResponse busy_answer() {
    auto res = text_answer(503, "Server busy: every worker is taken and the queue is full; retry shortly");
    res.headers.emplace_back("retry-after", "1");
    return res;
  }

  // Routes the request whose head was read and decides what happens before the body is read: either the request is
  // routed (conn.routed) or conn.res holds the refusal.
  void route_request(Conn& conn) {
    std::string_view target = conn.target;
    auto qpos = target.find('?');
    std::string_view path = target.substr(0, qpos);
    std::string_view query = qpos == std::string_view::npos ? std::string_view() : target.substr(qpos + 1);
    Match m = match_route(router, patterns, path);
    conn.route = m.route;
    if (!conn.route) {
      conn.res = HttpResponse::empty(404);
      return;
    }
    const auto& method = conn.req.method;
    bool allowed = conn.route->methods.empty();
    for (const auto& allowed_method : conn.route->methods)
      if (allowed_method == method || (conn.head_request && allowed_method == "GET")) allowed = true;
    if (!allowed) {
      conn.res = HttpResponse::empty(405);
      conn.res.headers.emplace_back("allow", allow_header(*conn.route));
      return;
    }
    if (m.raw_segment) {
      auto decoded = url::percent_decode(*m.raw_segment, false);
      if (!bwjson::valid_utf8(decoded)) {
        conn.res = text_answer(400, "Invalid URL: path segment is not valid UTF-8");
        return;
      }
      conn.req.segment = std::move(decoded);
    }
    if (conn.route->read_query) {
      auto read = conn.route->read_query(query);
      if (!read) {
        conn.res = text_answer(400, read.error());
        return;
      }
      conn.req.from_query = std::move(*read);
    }
    if (conn.route->reads_body && conn.reader->content_length() && *conn.reader->content_length() > kBodyLimit) {
      conn.res = too_large();
      return;
    }
    if (conn.route->check) {
      if (auto refused = conn.route->check(conn.req)) {
        conn.res = std::move(*refused);
        conn.close = true;
        return;
      }
    }
    conn.routed = true;
  }

  static HttpResponse text_answer(unsigned status, std::string text) {
    return HttpResponse{status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(text)};
  }

  static HttpResponse too_large() { return text_answer(413, "Failed to buffer the request body: length limit exceeded"); }

  static HttpResponse head_too_large() {
    return text_answer(431, "Request header fields too large: the request head exceeds " + std::to_string(kHeadLimit) +
                                " bytes");
  }

  static HttpResponse fields_too_large() {
    return text_answer(431, "Request header fields too large: at most " + std::to_string(kFieldCount) +
                                " fields of at most " + std::to_string(kFieldLimit) + " bytes each");
  }

  // Serves one request; answers false when the connection is to be closed.
  asio::awaitable<bool> serve_one(Conn* conn) {
    auto* buffer = &conn->buffer;
    if (buffer->size() == 0) {
      set_deadline(*conn, limits.idle_timeout);
      // A new connection's first bytes are taken on its first turn, before anything else: until then they wait in
      // its queue, where the eviction sees them. The socket does not block.
      beast::error_code ec;
      std::size_t got = 0;
      if (conn->unread.load(std::memory_order_relaxed)) {
        got = conn->socket.read_some(buffer->prepare(4096), ec);
        if (ec && ec != asio::error::would_block) co_return false;
      }
      if (got == 0) {
        auto first = co_await conn->socket.async_read_some(buffer->prepare(4096), asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(first)) co_return false;
        got = std::get<1>(first);
      }
      buffer->commit(got);
    }
    conn->unread.store(false, std::memory_order_relaxed);
    // A request began: it moves on. A trusted connection stays so until its head shows that the request does not
    // pass its route's access checks.
    conn->progress.store(now_ms(), std::memory_order_relaxed);
    // The request's time runs from its first byte; the head has a shorter time of its own.
    auto began = now_ms();
    conn->request_due = began + limits.request_timeout.count();
    conn->begin_request();
    auto* reader = &*conn->reader;
    reader->header_limit(kHeadLimit);
    // The limit applies once the route is known, so that an oversized body is answered 413, not dropped.
    reader->body_limit(std::numeric_limits<std::uint64_t>::max());
    conn->deadline.store(std::min(began + limits.header_timeout.count(), conn->request_due), std::memory_order_relaxed);
    // The head is gathered whole before the parser sees it, its line ends judged as its bytes come: a request that
    // came in one read needs no further operation.
    HeadScan scan;
    std::size_t skipped = 0;  // empty lines before the request line, which are ignored
    bool too_long = false;
    while (true) {
      while (scan.judged == 0 && buffer->size() >= 2 && bytes_of(*buffer).starts_with("\r\n")) {
        buffer->consume(2);
        skipped += 2;
      }
      scan.scan(bytes_of(*buffer));
      if (scan.fault || scan.end) break;
      auto room = beast::read_size(*buffer, 65536);
      if (room == 0 || skipped + buffer->size() >= kHeadLimit) {
        too_long = true;
        break;
      }
      auto more = co_await conn->socket.async_read_some(buffer->prepare(room), asio::as_tuple(asio::use_awaitable));
      // A client that ended its side within a head made no request.
      if (std::get<0>(more)) co_return false;
      buffer->commit(std::get<1>(more));
    }
    beast::error_code parse_error;
    bool head_read = scan.end && feed(*reader, *buffer, &parse_error) && reader->is_header_done();
    conn->busy.store(true, std::memory_order_release);
    conn->progress.store(now_ms(), std::memory_order_relaxed);
    conn->head_request = conn->req.method == "HEAD";
    if (head_read) {
      conn->has_body = reader->chunked() || (reader->content_length() && *reader->content_length() > 0);
      conn->body_read = !conn->has_body;
      conn->close = !reader->keep_alive();
      route_request(*conn);
    } else {
      // Refused on its head before anything else is read of it; the rest of the request is drained.
      conn->body_read = false;
      conn->close = true;
      if (reader->fields_refused()) conn->res = fields_too_large();
      else if (too_long || parse_error == http::error::header_limit) conn->res = head_too_large();
      else
        conn->res = text_answer(400, std::string("Failed to read the request head: ") +
                                         (scan.fault ? scan.fault : head_fault(parse_error, *reader)));
    }
    if (!conn->routed || !conn->route->check) conn->trusted.store(false, std::memory_order_relaxed);
    if (conn->routed && conn->has_body && conn->route->reads_body) {
      reader->body_limit(kBodyLimit);
      conn->deadline.store(conn->request_due, std::memory_order_relaxed);
      reader->eager(true);
      beast::error_code ec;
      if (!feed(*reader, *buffer, &ec) || !reader->is_done()) {
        if (!ec) {
          auto body = co_await http::async_read(conn->socket, *buffer, *reader, asio::as_tuple(asio::use_awaitable));
          ec = std::get<0>(body);
        }
      }
      if (ec == http::error::body_limit) {
        conn->routed = false;
        conn->res = too_large();
      } else if (ec && ec.category() == http::make_error_code(http::error::bad_chunk).category()) {
        // A malformed body, or a chunk header or trailer section larger than the head limit.
        conn->routed = false;
        conn->res = text_answer(400, "Failed to read the request body: " + ec.message());
      } else if (ec) {
        co_return false;
      } else {
        conn->body_read = true;
      }
    }
    // A handler may wait on the network as long as it needs: its time does not count against the request.
    auto left = std::max<std::int64_t>(conn->request_due - now_ms(), 0);
    if (conn->routed) {
      conn->deadline.store(0, std::memory_order_relaxed);
      conn->working.store(true);
      // Closed to make room before its answer was begun: the eviction saw it idle and shut it down.
      if (conn->evicted.load()) {
        conn->working.store(false);
        co_return false;
      }
      conn->res = run_handler(*conn->route, conn->req);
      if (conn->res.deferred) {
        conn->work = std::move(conn->res.deferred);
        conn->res = co_await run_blocking(conn);
      }
      // Trusted from before its answer can reach the client, which may send its next request at once: the eviction
      // sees the mark as soon as the connection stops working.
      conn->trusted.store(conn->route->check && !conn->close && conn->body_read, std::memory_order_relaxed);
      conn->working.store(false, std::memory_order_release);
      conn->trim = conn->req.body.size() + conn->res.body_size() >= kTrimAfter;
      conn->request_due = now_ms() + left;
    }

    conn->close = conn->close || !conn->body_read || conn->stopping;
    if (conn->close) conn->trusted.store(false, std::memory_order_relaxed);
    write_head(conn->head, conn->res, conn->close);
    // Nothing more is read into the request's storage: it goes before the answer is sent and the rest drained.
    if (conn->close) conn->release_request();
    beast::error_code wec;
    conn->deadline.store(std::max<std::int64_t>(conn->request_due, 1), std::memory_order_relaxed);
    if (conn->head_request) {
      auto written = co_await asio::async_write(conn->socket, asio::buffer(conn->head),
                                                asio::as_tuple(asio::use_awaitable));
      wec = std::get<0>(written);
    } else {
      // The head and the body's pieces go out in one gathered write.
      static const std::string empty;
      const auto& res = conn->res;
      std::array<asio::const_buffer, 4> pieces = {asio::buffer(conn->head), asio::buffer(res.body),
                                                  asio::buffer(res.shared ? *res.shared : empty),
                                                  asio::buffer(res.tail)};
      auto written = co_await asio::async_write(conn->socket, pieces, asio::as_tuple(asio::use_awaitable));
      wec = std::get<0>(written);
    }
    conn->busy.store(false, std::memory_order_release);
    conn->progress.store(now_ms(), std::memory_order_relaxed);
    if (wec) conn->trusted.store(false, std::memory_order_relaxed);
    if (!wec && (!conn->body_read || conn->close)) {
      // Closing: let the client finish sending what it had under way so it sees the answer, not a reset, for a
      // short while within the request's time. The answer is framed and says the connection closes, so a client
      // that reads it needs no end of stream; the end goes out when the client is done or the time is up, so that
      // one that waits for nothing but the end does not come back at once. A client that passed its route's access
      // checks is told at once.
      if (conn->routed && conn->route->check) {
        beast::error_code e;
        conn->socket.shutdown(tcp::socket::shutdown_send, e);
      }
      std::size_t drained = 0;
      conn->deadline.store(std::max<std::int64_t>(std::min(conn->request_due, now_ms() + kDrainTime), 1),
                           std::memory_order_relaxed);
      while (!conn->stopping && drained < 4 * kBodyLimit) {
        auto got = co_await conn->socket.async_receive(asio::buffer(discard), MSG_TRUNC,
                                                       asio::as_tuple(asio::use_awaitable));
        if (std::get<0>(got)) break;
        drained += std::get<1>(got);
      }
    }
    co_return !wec && !conn->close;
  }

  // Exchanges at least this large (request and answer bodies) are followed by a trim of the allocator, so that the
  // memory of a large request goes back to the system.
  static constexpr std::size_t kTrimAfter = 1024 * 1024;
  // How long a closing connection may still send what it had under way.
  static constexpr std::int64_t kDrainTime = 2000;

  asio::awaitable<void> session(std::shared_ptr<Conn> conn) {
    while (!conn->stopping) {
      bool keep = co_await serve_one(conn.get());
      conn->end_request();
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
    draining.store(true);
    beast::error_code ignored;
    acceptor.close(ignored);
    release_parked(std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::size_t>::max());
    for (const auto& [id, weak] : conns) {
      auto conn = weak.lock();
      if (!conn) continue;
      asio::post(conn->socket.get_executor(), [conn] {
        conn->stopping = true;
        if (!conn->busy.load()) close_socket(*conn);
      });
    }
  }
};

// A connection that ends leaves an expired entry in the registry, which the strand erases when it next goes over
// the registry: a message to the strand for every connection would hold up the accepting that runs there. Once the
// server stops, the strand is told, so that it learns at once when the last one is gone.
Conn::~Conn() {
  // The socket's own destructor closes a descriptor still open.
  if (descriptor_open) held.fetch_sub(1, std::memory_order_relaxed);
  if (!server->draining.load()) return;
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
    if (!ec) impl->acceptor.listen(kListenBacklog, ec);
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