// A connection's bookkeeping: its state as the server and its session see it, the storage it keeps between requests
// and the limits on that storage, its deadline, and the ways it is closed.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>

#include "mcp_server/http_exchange.hpp"
#include "mcp_server/http_server.hpp"

namespace mcp_server {

// Storage a connection keeps between requests holds at most this much; a larger string is let go after its
// exchange, so that an idle connection holds little.
inline constexpr std::size_t kKeepString = 4 * 1024;
inline constexpr std::size_t kKeepBody = 64 * 1024;
inline constexpr std::size_t kKeepFields = 32;
inline constexpr std::size_t kKeepField = 256;  // each of a kept field's two strings
inline constexpr std::size_t kKeepBuffer = 8 * 1024;

struct Conn {
  using tcp = boost::asio::ip::tcp;

  Conn(tcp::socket s, std::shared_ptr<HttpServer::Impl> owner, std::uint64_t number,
       std::atomic<std::size_t>& descriptors)
      : socket(std::move(s)), server(std::move(owner)), id(number), held(descriptors) {
    held.fetch_add(1, std::memory_order_relaxed);
  }
  // Leaves the server's registry (defined with the server).
  ~Conn();
  tcp::socket socket;
  std::shared_ptr<HttpServer::Impl> server;
  std::uint64_t id;
  // Read from the server's strand to pick a connection to close; written on the connection's own strand.
  std::atomic<bool> busy{false};     // inside a request: shutdown lets it finish
  std::atomic<bool> working{false};  // its answer is being made: never closed to make room
  // Picked to make room (set on the server's strand): a request not yet being answered is dropped.
  std::atomic<bool> evicted{false};
  // An answer to a request that passed its route's access checks was sent on it, and its next request, while it is
  // read, has not shown otherwise: at the cap it goes after every connection that is not.
  std::atomic<bool> trusted{false};
  // Nothing read from it yet: at the cap, one whose whole head waits in its queue is passed over.
  std::atomic<bool> unread{true};
  // When it last moved on: accepted, a request begun, a head read, an answer sent (coarse monotonic milliseconds).
  // At the cap the connection with the oldest progress goes first.
  std::atomic<std::int64_t> progress{0};
  // The descriptor is closed on the connection's strand and shut down from the server's strand to make room; the
  // mutex keeps a shutdown from reaching a descriptor number already closed and reused.
  std::mutex descriptor;
  bool descriptor_open = true;  // under `descriptor`
  // The server's count of connection descriptors not yet closed (it outlives the connection, which holds `server`).
  std::atomic<std::size_t>& held;
  // When the current wait ends the connection (coarse monotonic milliseconds; 0: none). Checked by the server's
  // sweep rather than a timer per operation, which would cost two timer updates for every read and write.
  std::atomic<std::int64_t> deadline{0};
  std::int64_t request_due = 0;  // the end of the current request's time
  std::atomic<bool> stopping{false};  // close after the answer under way
  bool trim = false;  // the last exchange was large: give its memory back

  // The exchange under way, in storage reused from one request to the next. The session's coroutines reach it
  // through a plain pointer: they hold no object with a destructor across a suspension but the connection's shared
  // pointer (g++ 12 mishandles such frames).
  // The buffer's ceiling bounds the head, chunk header lines and the trailer section; Beast keeps field offsets in
  // 16 bits and throws on a longer field, so the ceiling must stay below 64 KiB plus a field's framing.
  boost::beast::flat_buffer buffer{kHeadLimit};
  std::optional<RequestReader> reader;
  RouteRequest req;
  HeaderList spare_fields;  // fields of earlier requests, kept for their strings' storage
  std::string target;
  const Route* route = nullptr;
  bool routed = false;  // req holds a request for the route
  HttpResponse res;
  std::string head;  // the answer's status line and fields
  std::function<HttpResponse()> work;  // what runs on a blocking thread
  bool head_request = false;
  bool has_body = false;
  bool body_read = false;
  bool close = false;

  // Makes the storage ready for the next request.
  void begin_request() {
    auto& headers = req.headers;
    while (!headers.empty()) {
      if (spare_fields.size() < kKeepFields && headers.back().first.capacity() <= kKeepField &&
          headers.back().second.capacity() <= kKeepField)
        spare_fields.push_back(std::move(headers.back()));
      headers.pop_back();
    }
    req.method.clear();
    req.segment.reset();
    req.from_query.reset();
    req.body.clear();
    route = nullptr;
    routed = false;
    reader.emplace(req, target, spare_fields);
  }

  // Lets go of what the exchange made large.
  void end_request() {
    res = HttpResponse{};
    reader.reset();
    if (req.body.capacity() > kKeepBody) std::string().swap(req.body);
    if (target.capacity() > kKeepString) std::string().swap(target);
    if (head.capacity() > kKeepString) std::string().swap(head);
    if (req.headers.capacity() > kKeepFields) HeaderList().swap(req.headers);
    if (buffer.capacity() > kKeepBuffer) buffer.shrink_to_fit();
  }

  // Lets go of all the request held, once nothing more is read from the connection: a refused head costs nothing
  // while its refusal is sent and the rest of the request drained.
  void release_request() {
    reader.reset();
    HeaderList().swap(req.headers);
    HeaderList().swap(spare_fields);
    std::string().swap(req.body);
    std::string().swap(target);
    buffer.clear();
    buffer.shrink_to_fit();
  }
};

// The cap on open connections the limits name: 0 takes a quarter of the open-file limit, between 16 and 1024.
std::size_t connection_cap(const ServerLimits& limits);

// The listener's queue. Longer than the usual 128: clients closed to make room come back in bursts, and a queue
// full of them drops a new client's connection, which the kernel tries again only a second later. No longer than the
// most connections the server keeps open, so that a new client waits behind no more than a crowd's worth of them.
inline constexpr int kListenBacklog = 1024;

// Connections taken from the listener per wake-up: what waits is accepted in a row, without a wake-up each, and room
// is made for all of them in one pass. Half the cap at most, so that a batch never closes the one before.
inline std::size_t accept_batch(std::size_t cap) { return std::clamp<std::size_t>(cap / 2, 1, 128); }

// Descriptors kept free, at the least, for the program's own files, pipes and outgoing connections when the parked
// allowance is taken from the open-file limit (a sixteenth of the limit when that is more).
inline constexpr std::size_t kFileReserve = 64;

// How many closed connections may be parked beside `cap` open ones. 0 in the limits with a cap of its own: the cap.
// Both 0: what the open-file limit leaves beside the descriptors open now, the reserve, the cap and one accepted
// batch (none when that leaves nothing), at most four times the cap.
std::size_t parked_cap(const ServerLimits& limits, std::size_t cap);

// Deadlines are a few seconds long: the coarse clock, which costs no counter read, is fine enough.
inline std::int64_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

inline void set_deadline(Conn& conn, std::chrono::milliseconds after) {
  conn.deadline.store(now_ms() + after.count(), std::memory_order_relaxed);
}

inline bool past_deadline(const Conn& conn, std::int64_t now) {
  auto due = conn.deadline.load(std::memory_order_relaxed);
  return due != 0 && due <= now;
}

// The order in which connections are closed to make room, lowest first: the oldest progress, trusted connections
// after every other (their progress pushed past any clock reading). Nothing for one whose answer is being made.
inline constexpr std::int64_t kTrustedRank = std::int64_t(1) << 56;
inline std::optional<std::int64_t> eviction_rank(const Conn& conn) {
  if (conn.working.load()) return std::nullopt;
  auto rank = conn.progress.load(std::memory_order_relaxed);
  if (conn.trusted.load(std::memory_order_relaxed)) rank += kTrustedRank;
  return rank;
}
inline bool trusted_rank(std::int64_t rank) { return rank >= kTrustedRank; }

// From the server's strand: whether the start of the connection's queue holds a whole request head, not yet read.
// Only the first few kilobytes are looked at, which a good client's head fits in.
inline bool head_waiting(Conn& conn) {
  std::array<char, 4096> start;
  std::lock_guard lock(conn.descriptor);
  if (!conn.descriptor_open) return false;
  auto got = ::recv(conn.socket.native_handle(), start.data(), start.size(), MSG_PEEK | MSG_DONTWAIT);
  return got > 0 &&
         std::string_view(start.data(), static_cast<std::size_t>(got)).find("\r\n\r\n") != std::string_view::npos;
}

// On the connection's strand: ends both directions and closes the descriptor, once.
inline void close_socket(Conn& conn) {
  std::lock_guard lock(conn.descriptor);
  if (!conn.descriptor_open) return;
  conn.descriptor_open = false;
  boost::beast::error_code e;
  conn.socket.shutdown(Conn::tcp::socket::shutdown_both, e);
  conn.socket.close(e);
  conn.held.fetch_sub(1, std::memory_order_relaxed);
}

// On the connection's strand: takes its descriptor, still open, from the connection, whose pending operations then
// end and whose later ones fail at once; -1 when it was closed already. The descriptor still counts as held.
inline int take_descriptor(Conn& conn) {
  std::lock_guard lock(conn.descriptor);
  if (!conn.descriptor_open) return -1;
  boost::beast::error_code e;
  int fd = conn.socket.release(e);
  if (e) {
    ::shutdown(conn.socket.native_handle(), SHUT_RDWR);
    return -1;
  }
  conn.descriptor_open = false;
  return fd;
}

// From any thread: ends both directions at once, so that the peer sees the close and the connection's pending
// operation completes on its own strand, which then closes the descriptor.
inline void shut_down(Conn& conn) {
  std::lock_guard lock(conn.descriptor);
  if (conn.descriptor_open) ::shutdown(conn.socket.native_handle(), SHUT_RDWR);
}

}  // namespace mcp_server
