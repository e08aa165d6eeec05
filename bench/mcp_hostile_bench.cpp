// The MCP server under hostile local clients that hold no token, beside a bare epoll server under the same attack:
// for each kind of attack, many connections (reopened whenever the server closes one) beside two good clients, one
// sending a ping every 100 ms on a fresh connection and one on a connection it keeps open. Prints, for each server,
// the share of good pings answered within 1 s, how fast the server takes connections (attackers reconnecting, or for
// the churn, connections made and at once closed by the client) and its CPU time per thousand of them, its peak
// resident memory and threads during the attack and its resident memory some seconds after the attackers left. Each
// server runs in a child process with the open-file limit of the run ("default" keeps the inherited one) and the
// host's listen backlog.
//
// The bare server is the anchor: one thread on epoll, accepting until the queue is empty on every wake-up, a ping with
// the token answered at once, any other request answered 401 and closed at once, the document route answered 4 KiB,
// a send buffer of 64 KiB per connection, and past its cap the connection that moved last longest ago closed for each
// new one. Its cap is what the host may hold open and parked at the same limit ("bare"), or all the limit allows but
// 16 descriptors ("bare-all", run at the lower limit only).
//
// Usage: bench_mcp_hostile [--seconds=S] [--connections=N,N,...] [--files=default|1024|both] [--settle=S]
//                          [--kinds=name,name,...] [--servers=host,bare,bare-all]
// Kinds: slow-head, slow-body, unread-answers, held-bodies, http10-keepalive, wrong-token, many-fields, long-field,
// big-slow-head, churn. Each kind runs at every number of connections given (1,100 unless told), except
// big-slow-head, which runs at 1,100 and 4,000 unless told: its memory should not grow with the number of clients.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "mcp_bench_support.hpp"
#include "mcp_server/http_connection.hpp"
#include "mcp_server/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

enum class Attack {
  slow_head,
  slow_body,
  unread_answers,
  held_bodies,
  http10_keepalive,
  wrong_token,
  many_fields,
  long_field,
  big_slow_head,
  churn
};
constexpr Attack kAttacks[] = {Attack::slow_head,        Attack::slow_body,   Attack::unread_answers,
                               Attack::held_bodies,      Attack::http10_keepalive, Attack::wrong_token,
                               Attack::many_fields,      Attack::long_field,  Attack::big_slow_head,
                               Attack::churn};

const char* name_of(Attack a) {
  switch (a) {
    case Attack::slow_head: return "slow-head";
    case Attack::slow_body: return "slow-body";
    case Attack::unread_answers: return "unread-answers";
    case Attack::held_bodies: return "held-bodies";
    case Attack::http10_keepalive: return "http10-keepalive";
    case Attack::wrong_token: return "wrong-token";
    case Attack::many_fields: return "many-fields";
    case Attack::long_field: return "long-field";
    case Attack::big_slow_head: return "big-slow-head";
    case Attack::churn: return "churn";
  }
  return "";
}

// A field of /proc/<pid>/status as a number (kB for sizes).
long status_field(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
  return 0;
}

// CPU time the process has used, user and system, in seconds.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command's name, which is in parentheses and may hold spaces.
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::strtoull(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtoull(field.c_str(), nullptr, 10);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Listen queue overflows of the whole machine (other programs' included).
long listen_overflows() {
  std::ifstream in("/proc/net/netstat");
  std::string names, values;
  while (std::getline(in, names) && std::getline(in, values)) {
    if (!names.starts_with("TcpExt:")) continue;
    std::istringstream n(names), v(values);
    std::string name, value;
    while (n >> name && v >> value)
      if (name == "ListenOverflows") return std::atol(value.c_str());
  }
  return 0;
}

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

int open_nonblocking(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  auto addr = loopback(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string ping_body() { return R"({"jsonrpc":"2.0","id":1,"method":"ping"})"; }

std::string ping_request(const std::string& token) {
  auto body = ping_body();
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The bytes each attacker sends at once.
std::string opening(Attack a) {
  const std::string post = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  switch (a) {
    case Attack::slow_head: return post;
    case Attack::slow_body: return post + "Content-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
    case Attack::unread_answers: {
      std::string out;
      for (int i = 0; i < 2000; ++i) out += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      return out;
    }
    case Attack::held_bodies:
      return post + "Content-Type: application/json\r\nContent-Length: 2097151\r\n\r\n" + std::string(2097151, ' ');
    case Attack::http10_keepalive: return "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n";
    case Attack::wrong_token: {
      auto body = ping_body();
      return post + "Authorization: Bearer bwk_" + std::string(64, '0') + "\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    case Attack::many_fields: {
      std::string out = post + "Content-Length: 1048576\r\n";
      for (int i = 0; i < 16000; ++i) out += "a:\r\n";
      return out + "\r\n";
    }
    case Attack::long_field: return post + "Content-Length: 1048576\r\nX: " + std::string(60000, 'a') + "\r\n\r\n";
    case Attack::big_slow_head: {
      // Seven fields just within the bound on one field, about 57 KB, then a field that never ends.
      std::string out = post;
      for (int i = 0; i < 7; ++i) out += "X" + std::to_string(i) + ": " + std::string(8150, 'a') + "\r\n";
      return out + "X-Slow: ";
    }
    case Attack::churn: return {};
  }
  return {};
}

struct Hostile {
  int fd = -1;
  std::size_t sent = 0;  // bytes of the opening sent
};

// Keeps `count` hostile connections open until `stop`, reopening each one the server closes. Answers are read and
// dropped, except by the attack that leaves them unread; slow heads and bodies send one more byte every second, big
// slow heads every half second.
void attack(Attack kind, std::uint16_t port, int count, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
  const std::string open_bytes = opening(kind);
  const bool reads = kind != Attack::unread_answers;
  const char drip = kind == Attack::slow_body ? ' ' : 'X';
  const bool drips = kind == Attack::slow_head || kind == Attack::slow_body || kind == Attack::big_slow_head;
  const auto drip_every = std::chrono::milliseconds(kind == Attack::big_slow_head ? 500 : 1000);
  int ep = epoll_create1(0);
  std::vector<Hostile> conns(static_cast<std::size_t>(count));
  auto watch = [&](std::size_t i, std::uint32_t events, int op) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = i;
    epoll_ctl(ep, op, conns[i].fd, &ev);
  };
  auto open_one = [&](std::size_t i) {
    conns[i] = {};
    int fd = open_nonblocking(port);
    if (fd < 0) return;
    conns[i].fd = fd;
    watch(i, EPOLLIN | EPOLLOUT | EPOLLRDHUP, EPOLL_CTL_ADD);
  };
  auto push = [&](Hostile& c) {
    while (c.sent < open_bytes.size()) {
      auto n = send(c.fd, open_bytes.data() + c.sent, open_bytes.size() - c.sent, MSG_NOSIGNAL);
      if (n <= 0) return n == 0 || errno == EAGAIN || errno == EWOULDBLOCK;
      c.sent += static_cast<std::size_t>(n);
    }
    return true;
  };
  for (std::size_t i = 0; i < conns.size(); ++i) open_one(i);
  std::vector<epoll_event> events(conns.size());
  auto next_drip = Clock::now() + drip_every;
  static char sink[65536];
  while (!stop.load()) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      auto i = events[k].data.u64;
      auto& c = conns[i];
      if (c.fd < 0) continue;
      bool dead = (events[k].events & (EPOLLERR | EPOLLHUP)) != 0;
      if (!dead && (events[k].events & (EPOLLIN | EPOLLRDHUP))) {
        if (reads) {
          auto got = recv(c.fd, sink, sizeof sink, 0);
          dead = got == 0 || (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
        } else {
          dead = (events[k].events & EPOLLRDHUP) != 0;
        }
      }
      if (!dead && (events[k].events & EPOLLOUT)) dead = !push(c);
      if (dead) {
        close(c.fd);
        ++reopened;
        open_one(i);
      } else if (c.sent >= open_bytes.size() && (events[k].events & EPOLLOUT)) {
        watch(i, reads ? EPOLLIN | EPOLLRDHUP : EPOLLRDHUP, EPOLL_CTL_MOD);
      }
    }
    if (Clock::now() >= next_drip) {
      next_drip += drip_every;
      if (drips)
        for (auto& c : conns)
          if (c.fd >= 0 && c.sent >= open_bytes.size()) (void)send(c.fd, &drip, 1, MSG_NOSIGNAL);
    }
  }
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
  close(ep);
}

// Connections opened and closed as fast as they are made: each is closed as soon as it is connected, and counted,
// without waiting for the server. On loopback a connection whose SYN found room in the listen queue is made at once;
// one not made within a few milliseconds had its SYN dropped by a full queue, and is given up and opened again at
// once rather than left to the kernel's retry a second later. So the queue is kept full whatever the server's pace,
// and the count is what the server took, not how the churners' retries happened to line up.
void churn(std::uint16_t port, int count, const std::atomic<bool>& stop, std::atomic<long>& made) {
  constexpr auto kGiveUp = std::chrono::milliseconds(5);
  int ep = epoll_create1(0);
  std::vector<int> peers(static_cast<std::size_t>(count), -1);
  std::vector<Clock::time_point> since(peers.size());
  auto open_one = [&](std::size_t i) {
    peers[i] = open_nonblocking(port);
    since[i] = Clock::now();
    if (peers[i] < 0) return;
    epoll_event ev{};
    ev.events = EPOLLOUT;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, peers[i], &ev);
  };
  for (std::size_t i = 0; i < peers.size(); ++i) open_one(i);
  std::vector<epoll_event> events(peers.size());
  auto sweep = Clock::now();
  while (!stop.load()) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 1);
    for (int k = 0; k < n; ++k) {
      auto i = events[k].data.u64;
      if (peers[i] < 0) continue;
      if (!(events[k].events & (EPOLLERR | EPOLLHUP))) ++made;
      close(peers[i]);
      open_one(i);
    }
    // Those not made in time, or that could not even be opened (out of ports or descriptors for a moment), are
    // opened again.
    auto now = Clock::now();
    if (now >= sweep) {
      sweep = now + std::chrono::milliseconds(1);
      for (std::size_t i = 0; i < peers.size(); ++i) {
        if (now - since[i] < (peers[i] < 0 ? std::chrono::milliseconds(100) : kGiveUp)) continue;
        if (peers[i] >= 0) close(peers[i]);
        open_one(i);
      }
    }
  }
  for (int fd : peers)
    if (fd >= 0) close(fd);
  close(ep);
}

// Reads one answer (head and Content-Length body) within the deadline; true when it is a 200 with a result.
bool read_answer(int fd, std::string& in, Clock::time_point deadline) {
  char buf[8192];
  while (true) {
    auto end = in.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::size_t length = 0;
      auto at = in.find("Content-Length: ");
      if (at == std::string::npos) at = in.find("content-length: ");
      if (at != std::string::npos && at < end) length = std::strtoul(in.c_str() + at + 16, nullptr, 10);
      if (in.size() >= end + 4 + length) {
        bool ok = in.starts_with("HTTP/1.1 200") && in.find("\"result\"", end) != std::string::npos;
        in.erase(0, end + 4 + length);
        return ok;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    auto n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in.append(buf, static_cast<std::size_t>(n));
  }
}

// Sends all of `bytes` within the deadline.
bool send_all(int fd, const std::string& bytes, Clock::time_point deadline) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0 || (p.revents & (POLLERR | POLLHUP))) return false;
    auto n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno != EAGAIN) return false;
    if (n > 0) sent += static_cast<std::size_t>(n);
  }
  return true;
}

enum class Ping { answered, not_connected, not_answered };

// One ping on a fresh connection: answered when a 200 came back within `limit`; otherwise whether the request could
// be sent at all in that time (it cannot before the connection is made).
Ping fresh_ping(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  int fd = open_nonblocking(port);
  if (fd < 0) return Ping::not_connected;
  std::string in;
  Ping result = Ping::not_connected;
  if (send_all(fd, request, deadline)) result = read_answer(fd, in, deadline) ? Ping::answered : Ping::not_answered;
  close(fd);
  return result;
}

// A client that keeps its connection between pings, and opens a new one, within the same ping's time, when the
// server closed it.
class KeptClient {
 public:
  ~KeptClient() { drop(); }
  bool ping(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (int attempt = 0; attempt < 2 && Clock::now() < deadline; ++attempt) {
      if (fd_ < 0) {
        fd_ = open_nonblocking(port);
        in_.clear();
        if (attempt > 0 || opened_ > 0) ++reconnects_;
        ++opened_;
        if (fd_ < 0) continue;
      }
      if (send_all(fd_, request, deadline) && read_answer(fd_, in_, deadline)) return true;
      drop();
    }
    return false;
  }
  long reconnects() const { return reconnects_; }

 private:
  void drop() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  int fd_ = -1;
  std::string in_;
  long opened_ = 0;
  long reconnects_ = 0;
};

// The anchor: one thread on epoll, nothing but what a ping and a refusal need.
void bare_serve(int listener, const std::string& token, std::size_t cap) {
  int ep = epoll_create1(0);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = listener;
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &lev);
  struct Conn {
    std::string in, out;
    std::size_t in_at = 0, out_at = 0;
    bool closing = false;
    std::list<int>::iterator place;
  };
  std::unordered_map<int, Conn> conns;
  std::list<int> by_motion;  // least recently moved first
  const std::string document(4096, 'd');
  const std::string ok_body = R"({"id":1,"jsonrpc":"2.0","result":{}})";
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                         std::to_string(ok_body.size()) + "\r\n\r\n" + ok_body;
  const std::string doc = "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n" + document;
  const std::string refused = "HTTP/1.1 401 Unauthorized\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
  const std::string bearer = "authorization: bearer " + token;
  auto drop = [&](int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    by_motion.erase(it->second.place);
    conns.erase(it);
    close(fd);
  };
  auto moved = [&](Conn& c) { by_motion.splice(by_motion.end(), by_motion, c.place); };
  // Sends what is queued; false when the connection is done.
  auto flush = [&](int fd, Conn& c) {
    while (c.out_at < c.out.size()) {
      auto n = send(fd, c.out.data() + c.out_at, c.out.size() - c.out_at, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        epoll_event ev{};
        ev.events = EPOLLOUT;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
        return true;
      }
      if (n <= 0) return false;
      c.out_at += static_cast<std::size_t>(n);
    }
    c.out.clear();
    c.out_at = 0;
    if (c.closing) return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.fd = fd;
    epoll_ctl(ep, EPOLL_CTL_MOD, fd, &ev);
    return true;
  };
  // Answers every whole request in the input; false when the connection is done.
  auto serve = [&](int fd, Conn& c) {
    std::string head;
    while (c.out.empty()) {
      auto end = c.in.find("\r\n\r\n", c.in_at);
      if (end == std::string::npos) {
        c.in.erase(0, c.in_at);
        c.in_at = 0;
        return c.in.size() <= 65536;
      }
      head.assign(c.in, c.in_at, end - c.in_at);
      for (auto& ch : head) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::size_t length = 0;
      if (auto at = head.find("\r\ncontent-length:"); at != std::string::npos)
        length = std::strtoul(head.c_str() + at + 17, nullptr, 10);
      bool authorized = head.find("\r\n" + bearer + "\r\n") != std::string::npos;
      if (!authorized) {
        if (head.starts_with("get / ")) {
          c.out = doc;
          c.in_at = end + 4;
          if (head.find("http/1.0") != std::string::npos && head.find("keep-alive") == std::string::npos)
            c.closing = true;
        } else {
          c.out = refused;
          c.closing = true;
        }
      } else {
        if (c.in.size() < end + 4 + length) return true;
        c.out = ok;
        c.in_at = end + 4 + length;
      }
      if (!flush(fd, c)) return false;
    }
    return true;
  };
  std::vector<epoll_event> events(1024);
  char buf[65536];
  while (true) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), -1);
    for (int k = 0; k < n; ++k) {
      int fd = events[k].data.fd;
      if (fd == listener) {
        while (true) {
          int c = accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
          if (c < 0) {
            if ((errno == EMFILE || errno == ENFILE) && !by_motion.empty()) {
              drop(by_motion.front());
              continue;
            }
            break;
          }
          // A fixed send buffer, as the server has: the kernel would otherwise take megabytes of answers that the
          // client never reads.
          int send_buffer = 64 * 1024;
          setsockopt(c, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
          auto& conn = conns[c];
          conn.place = by_motion.insert(by_motion.end(), c);
          epoll_event ev{};
          ev.events = EPOLLIN;
          ev.data.fd = c;
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev);
          if (conns.size() > cap) drop(by_motion.front());
        }
        continue;
      }
      auto it = conns.find(fd);
      if (it == conns.end()) continue;
      auto& c = it->second;
      moved(c);
      bool keep = (events[k].events & EPOLLERR) == 0;
      if (keep && (events[k].events & EPOLLOUT)) keep = flush(fd, c) && serve(fd, c);
      if (keep && (events[k].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) && c.out.empty()) {
        auto got = recv(fd, buf, sizeof buf, 0);
        if (got > 0) {
          c.in.append(buf, static_cast<std::size_t>(got));
          keep = serve(fd, c);
        } else {
          keep = got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        }
      }
      if (!keep) drop(fd);
    }
  }
}

// The bare server holds as many connections as the host may hold open and parked ("bare"), or as many as its
// open-file limit allows ("bare-all").
enum class Server { host, bare, bare_all };

const char* name_of(Server s) {
  switch (s) {
    case Server::host: return "host";
    case Server::bare: return "bare";
    case Server::bare_all: return "bare-all";
  }
  return "";
}

// Starts the server in a child process with the given open-file limit; the child runs until killed.
pid_t start_server(Server server, std::optional<rlim_t> files, const std::string& token, std::uint16_t port) {
  pid_t child = fork();
  if (child != 0) return child;
  if (files) {
    rlimit rl{*files, *files};
    setrlimit(RLIMIT_NOFILE, &rl);
  }
  if (server == Server::host) {
    static mcp_server::McpState state;
    if (auto started = state.start_with(std::make_shared<mcpbench::InProcessBackend>(), token, port); !started) {
      std::fprintf(stderr, "the MCP server did not start: %s\n", started.error().c_str());
      _exit(1);
    }
    pause();
    _exit(0);
  }
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  int one = 1;
  setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  auto addr = loopback(port);
  if (bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listener, mcp_server::kListenBacklog) != 0)
    _exit(1);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  std::size_t cap = rl.rlim_cur > 64 ? rl.rlim_cur - 16 : 48;
  if (server == Server::bare) {
    auto open = mcp_server::connection_cap({});
    cap = std::min(cap, open + mcp_server::parked_cap({}, open));
  }
  bare_serve(listener, token, cap);
  _exit(0);
}

struct Figures {
  int fresh = 0, fresh_answered = 0, unconnected = 0;
  int kept = 0, kept_answered = 0;
  long kept_reconnects = 0;
  long peak_rss_kb = 0, peak_threads = 0, settled_rss_kb = 0, idle_rss_kb = 0;
  double accepts_per_s = 0;  // attackers reconnecting, or connections the churners made
  double cpu_s = 0;          // the server's CPU time during the attack
  double elapsed_s = 0;
  long overflows = 0;
};

Figures run(Server server, Attack kind, std::optional<rlim_t> files, int connections, double seconds, double settle) {
  auto token = mcp_server::new_token();
  std::uint16_t port = mcpbench::free_port();
  pid_t child = start_server(server, files, token, port);
  const std::string request = ping_request(token);
  for (int i = 0; i < 200 && fresh_ping(port, request, std::chrono::milliseconds(200)) != Ping::answered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Figures f;
  f.idle_rss_kb = status_field(child, "VmRSS");
  std::atomic<bool> stop{false};
  std::atomic<long> accepted{0};
  std::vector<std::thread> attackers;
  // Four churning threads, as from four processes; the other attacks from one.
  int threads = kind == Attack::churn ? 4 : 1;
  for (int t = 0; t < threads; ++t) {
    int share = connections / threads + (t < connections % threads ? 1 : 0);
    attackers.emplace_back([&, share] {
      if (kind == Attack::churn) churn(port, share, stop, accepted);
      else attack(kind, port, share, stop, accepted);
    });
  }
  std::thread sampler([&] {
    while (!stop.load()) {
      f.peak_threads = std::max(f.peak_threads, status_field(child, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the attackers are in place
  auto began = Clock::now();
  long accepted_before = accepted.load();
  long overflows_before = listen_overflows();
  double cpu_before = cpu_seconds(child);
  auto end = began + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::thread kept_pinger([&] {
    KeptClient kept;
    while (Clock::now() < end) {
      auto at = Clock::now();
      ++f.kept;
      if (kept.ping(port, request, std::chrono::milliseconds(1000))) ++f.kept_answered;
      std::this_thread::sleep_until(at + std::chrono::milliseconds(100));
    }
    f.kept_reconnects = kept.reconnects();
  });
  while (Clock::now() < end) {
    auto at = Clock::now();
    ++f.fresh;
    auto ping = fresh_ping(port, request, std::chrono::milliseconds(1000));
    if (ping == Ping::answered) ++f.fresh_answered;
    if (ping == Ping::not_connected) ++f.unconnected;
    std::this_thread::sleep_until(at + std::chrono::milliseconds(100));
  }
  kept_pinger.join();
  auto elapsed = std::chrono::duration<double>(Clock::now() - began).count();
  f.accepts_per_s = static_cast<double>(accepted.load() - accepted_before) / elapsed;
  f.elapsed_s = elapsed;
  f.overflows = listen_overflows() - overflows_before;
  f.cpu_s = cpu_seconds(child) - cpu_before;
  f.peak_rss_kb = status_field(child, "VmHWM");
  stop = true;
  for (auto& t : attackers) t.join();
  sampler.join();
  if (settle > 0) std::this_thread::sleep_for(std::chrono::duration<double>(settle));
  f.settled_rss_kb = status_field(child, "VmRSS");
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  return f;
}

std::string fmt_ratio(double r) {
  char out[32];
  std::snprintf(out, sizeof out, "%.2f", r);
  return out;
}

std::string option(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]).starts_with("--" + name + "=")) return argv[i] + name.size() + 3;
  return fallback;
}

void print_row(const char* kind, int connections, const char* files, const char* server, const Figures& f) {
  std::printf("%-17s %5d %7s %-8s %5d/%-5d %6.1f%%  %5d/%-5d %6.1f%% %6ld %10.0f %9.1f %9.1f %7ld   (idle %.1f MB, "
              "growth peak +%.1f settled +%.1f MB, unconnected %d, overflows %ld, CPU %.0f%%, %.1f ms per thousand "
              "accepts)\n",
              kind, connections, files, server, f.fresh_answered, f.fresh,
              100.0 * f.fresh_answered / std::max(1, f.fresh), f.kept_answered, f.kept,
              100.0 * f.kept_answered / std::max(1, f.kept), f.kept_reconnects, f.accepts_per_s, f.peak_rss_kb / 1024.0,
              f.settled_rss_kb / 1024.0, f.peak_threads, f.idle_rss_kb / 1024.0,
              (f.peak_rss_kb - f.idle_rss_kb) / 1024.0, (f.settled_rss_kb - f.idle_rss_kb) / 1024.0, f.unconnected,
              f.overflows, 100.0 * f.cpu_s / std::max(1e-9, f.elapsed_s),
              f.accepts_per_s > 0 ? 1e6 * f.cpu_s / (f.accepts_per_s * f.elapsed_s) : 0.0);
}

// A comma-separated list of numbers.
std::vector<int> numbers(const std::string& list) {
  std::vector<int> out;
  std::istringstream in(list);
  std::string item;
  while (std::getline(in, item, ','))
    if (int n = std::atoi(item.c_str()); n > 0) out.push_back(n);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = std::atof(option(argc, argv, "seconds", "30").c_str());
  const std::string told = option(argc, argv, "connections", "");
  const auto counts = numbers(told.empty() ? "1100" : told);
  std::string only = option(argc, argv, "files", "both");
  double settle = std::atof(option(argc, argv, "settle", "10").c_str());
  std::string kinds = "," + option(argc, argv, "kinds", "") + ",";
  std::string servers = "," + option(argc, argv, "servers", "host,bare,bare-all") + ",";
  signal(SIGPIPE, SIG_IGN);
  auto counts_of = [&](Attack kind) { return kind == Attack::big_slow_head && told.empty() ? numbers("1100,4000") : counts; };
  // Room for the attackers and the good clients in this process.
  int most = 0;
  for (auto kind : kAttacks)
    for (int n : counts_of(kind)) most = std::max(most, n);
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit inherited = rl;
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(most) * 2 + 256));
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("hostile connections per attack as given in the second column, %.0f s each; good pings every 100 ms on "
              "fresh and on kept connections, answered within 1 s; resident memory settled %.0f s after the attack\n",
              seconds, settle);
  std::printf("%-17s %5s %7s %-8s %12s %7s  %12s %7s %6s %10s %9s %9s %7s\n", "attack", "conns", "files", "server",
              "fresh", "share", "kept", "share", "reconn", "accepts/s", "peak MB", "settle MB", "threads");
  std::printf("(accepts/s: attackers reconnecting; for the churn, connections made and closed at once by the churners. "
              "growth: over the server's resident memory before the attack. unconnected: fresh pings whose connection "
              "was not made within 1 s; overflows: listen queue overflows of the whole machine; CPU: the server's, of "
              "one core)\n");
  for (auto kind : kAttacks) {
    if (kinds != ",," && kinds.find("," + std::string(name_of(kind)) + ",") == std::string::npos) continue;
    for (int connections : counts_of(kind)) {
      for (std::optional<rlim_t> files : {std::optional<rlim_t>(), std::optional<rlim_t>(1024)}) {
        if ((only == "default" && files) || (only == "1024" && !files)) continue;
        auto files_text = files ? std::to_string(*files) : std::to_string(inherited.rlim_cur);
        std::optional<Figures> host;
        for (auto server : {Server::host, Server::bare, Server::bare_all}) {
          if (servers.find("," + std::string(name_of(server)) + ",") == std::string::npos) continue;
          // Without a lower limit the host's connections are more than the attackers: both bare servers are one.
          if (server == Server::bare_all && !files) continue;
          auto f = run(server, kind, files, connections, seconds, server == Server::host ? settle : 0);
          print_row(name_of(kind), connections, files_text.c_str(), name_of(server), f);
          if (server == Server::host) {
            host = f;
          } else if (host) {
            auto ratio = [](double a, double b) { return b > 0 ? fmt_ratio(a / b) : std::string("-"); };
            std::printf("%-17s %5d %7s ratio host/%s: fresh share %s, kept share %s, accepts %s\n", name_of(kind),
                        connections, files_text.c_str(), name_of(server),
                        ratio(double(host->fresh_answered) / std::max(1, host->fresh),
                              double(f.fresh_answered) / std::max(1, f.fresh))
                            .c_str(),
                        ratio(double(host->kept_answered) / std::max(1, host->kept),
                              double(f.kept_answered) / std::max(1, f.kept))
                            .c_str(),
                        ratio(host->accepts_per_s, f.accepts_per_s).c_str());
          }
          std::fflush(stdout);
        }
      }
    }
  }
  return 0;
}
