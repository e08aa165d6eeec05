// The MCP server under hostile local clients that hold no token, at full scale: for each kind of attack, 1,100
// connections (reopened whenever the server closes one) beside a good client that sends one ping every 100 ms on a
// fresh connection. Prints the share of good pings answered within 1 s, the server's peak resident memory and
// threads during the attack, and its resident memory 3 s after the attackers left. The server runs in a child
// process, with the open-file limit of the run ("default" keeps the inherited one).
// Usage: bench_mcp_hostile [seconds per attack] [connections] [files: default, 1024 or both (the default)]
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mcp_bench_support.hpp"
#include "mcp_server/state.hpp"

namespace {

using Clock = std::chrono::steady_clock;

enum class Attack { slow_head, slow_body, unread_answers, held_bodies };

const char* name_of(Attack a) {
  switch (a) {
    case Attack::slow_head: return "slow head";
    case Attack::slow_body: return "slow body";
    case Attack::unread_answers: return "unread pipelined answers";
    case Attack::held_bodies: return "2 MiB bodies held";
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

int open_nonblocking(std::uint16_t port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 && errno != EINPROGRESS) {
    close(fd);
    return -1;
  }
  return fd;
}

struct Hostile {
  int fd = -1;
  std::size_t sent = 0;  // bytes of the opening sent
};

// The bytes each attacker sends at once, and what it sends one byte a second after that.
std::string opening(Attack a) {
  switch (a) {
    case Attack::slow_head: return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n";
    case Attack::slow_body:
      return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2097152\r\n\r\n";
    case Attack::unread_answers: {
      std::string out;
      for (int i = 0; i < 2000; ++i) out += "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
      return out;
    }
    case Attack::held_bodies:
      return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: 2097151\r\n\r\n" +
             std::string(2097151, ' ');
  }
  return {};
}

// Keeps `count` hostile connections open until `stop`, reopening each one the server closes.
void attack(Attack kind, std::uint16_t port, int count, const std::atomic<bool>& stop, std::atomic<long>& reopened) {
  const std::string open_bytes = opening(kind);
  const char drip = kind == Attack::slow_head ? 'X' : ' ';
  int ep = epoll_create1(0);
  std::vector<Hostile> conns(static_cast<std::size_t>(count));
  auto open_one = [&](std::size_t i) {
    conns[i] = {};
    int fd = open_nonblocking(port);
    if (fd < 0) return;
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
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
  auto next_drip = Clock::now() + std::chrono::seconds(1);
  char sink[512];
  while (!stop.load()) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
    for (int k = 0; k < n; ++k) {
      auto i = events[k].data.u64;
      auto& c = conns[i];
      bool dead = (events[k].events & (EPOLLERR | EPOLLHUP | EPOLLRDHUP)) != 0;
      if (!dead && (events[k].events & EPOLLIN)) {
        // Only the closed-by-server case is read; answers stay unread.
        if (kind != Attack::unread_answers) {
          auto got = recv(c.fd, sink, sizeof sink, MSG_PEEK);
          if (got == 0) dead = true;
        }
      }
      if (!dead && (events[k].events & EPOLLOUT)) dead = !push(c);
      if (dead) {
        close(c.fd);
        ++reopened;
        open_one(i);
      } else if (c.sent >= open_bytes.size() && kind != Attack::unread_answers) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLRDHUP;
        ev.data.u64 = i;
        epoll_ctl(ep, EPOLL_CTL_MOD, c.fd, &ev);
      }
    }
    if (Clock::now() >= next_drip) {
      next_drip += std::chrono::seconds(1);
      if (kind == Attack::slow_head || kind == Attack::slow_body)
        for (auto& c : conns)
          if (c.fd >= 0 && c.sent >= open_bytes.size()) (void)send(c.fd, &drip, 1, MSG_NOSIGNAL);
    }
  }
  for (auto& c : conns)
    if (c.fd >= 0) close(c.fd);
  close(ep);
}

enum class Ping { answered, not_connected, not_answered };

// One ping on a fresh connection: answered when a 200 came back within `limit`; otherwise whether the connection was
// made at all in that time.
Ping good_ping(std::uint16_t port, const std::string& request, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  int fd = open_nonblocking(port);
  if (fd < 0) return Ping::not_connected;
  std::size_t sent = 0;
  std::string in;
  char buf[4096];
  bool ok = false;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, static_cast<short>(sent < request.size() ? POLLOUT | POLLIN : POLLIN), 0};
    if (poll(&p, 1, static_cast<int>(left)) <= 0) break;
    if ((p.revents & POLLOUT) && sent < request.size()) {
      auto n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN) break;
      if (n > 0) sent += static_cast<std::size_t>(n);
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      auto n = recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<std::size_t>(n));
      if (in.find("\r\n\r\n") != std::string::npos && in.find("\"result\"") != std::string::npos) {
        ok = in.starts_with("HTTP/1.1 200");
        break;
      }
    }
  }
  close(fd);
  return ok ? Ping::answered : sent == 0 ? Ping::not_connected : Ping::not_answered;
}

struct Figures {
  int pings = 0, answered = 0, not_connected = 0;
  long peak_rss_kb = 0, peak_threads = 0, rss_after_kb = 0, idle_rss_kb = 0;
  long reopened = 0;
};

Figures run(Attack kind, std::optional<rlim_t> files, int connections, double seconds) {
  auto token = mcp_server::new_token();
  std::uint16_t port = mcpbench::free_port();
  pid_t server = fork();
  if (server == 0) {
    if (files) {
      rlimit rl{*files, *files};
      setrlimit(RLIMIT_NOFILE, &rl);
    }
    static mcp_server::McpState state;
    if (auto started = state.start_with(std::make_shared<mcpbench::InProcessBackend>(), token, port); !started) {
      std::fprintf(stderr, "the MCP server did not start: %s\n", started.error().c_str());
      _exit(1);
    }
    pause();
    _exit(0);
  }
  const std::string body = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  const std::string request = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                              "\r\n\r\n" + body;
  for (int i = 0; i < 200 && good_ping(port, request, std::chrono::milliseconds(200)) != Ping::answered; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Figures f;
  f.idle_rss_kb = status_field(server, "VmRSS");
  std::atomic<bool> stop{false};
  std::atomic<long> reopened{0};
  std::thread attacker([&] { attack(kind, port, connections, stop, reopened); });
  std::thread sampler([&] {
    while (!stop.load()) {
      f.peak_threads = std::max(f.peak_threads, status_field(server, "Threads"));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the attackers are in place
  while (Clock::now() < end) {
    auto began = Clock::now();
    ++f.pings;
    auto ping = good_ping(port, request, std::chrono::milliseconds(1000));
    if (ping == Ping::answered) ++f.answered;
    if (ping == Ping::not_connected) ++f.not_connected;
    std::this_thread::sleep_until(began + std::chrono::milliseconds(100));
  }
  f.peak_rss_kb = status_field(server, "VmHWM");
  stop = true;
  attacker.join();
  sampler.join();
  f.reopened = reopened.load();
  std::this_thread::sleep_for(std::chrono::seconds(3));
  f.rss_after_kb = status_field(server, "VmRSS");
  kill(server, SIGKILL);
  waitpid(server, nullptr, 0);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 15.0;
  int connections = argc > 2 ? std::atoi(argv[2]) : 1100;
  std::string only = argc > 3 ? argv[3] : "both";
  signal(SIGPIPE, SIG_IGN);
  // Room for the attackers and the good client in this process.
  rlimit rl{};
  getrlimit(RLIMIT_NOFILE, &rl);
  rlimit inherited = rl;
  rl.rlim_cur = std::max<rlim_t>(rl.rlim_cur, std::min<rlim_t>(rl.rlim_max, static_cast<rlim_t>(connections) * 2 + 256));
  setrlimit(RLIMIT_NOFILE, &rl);
  std::printf("%d hostile connections per attack, %.0f s each, one good ping every 100 ms (answered within 1 s)\n",
              connections, seconds);
  std::printf("%-26s %8s %10s %9s %10s %8s %11s %9s\n", "attack", "files", "answered", "share", "peak RSS", "threads",
              "RSS after", "reopened");
  std::printf("(unconnected: pings whose connection was not even made within 1 s)\n");
  for (auto kind : {Attack::slow_head, Attack::slow_body, Attack::unread_answers, Attack::held_bodies})
    for (std::optional<rlim_t> files : {std::optional<rlim_t>(), std::optional<rlim_t>(1024)}) {
      if ((only == "default" && files) || (only == "1024" && !files)) continue;
      auto f = run(kind, files, connections, seconds);
      std::printf("%-26s %8s %4d/%-5d %8.1f%% %7.1f MB %8ld %8.1f MB %9ld   (idle %.1f MB, unconnected %d)\n",
                  name_of(kind), files ? std::to_string(*files).c_str() : std::to_string(inherited.rlim_cur).c_str(),
                  f.answered, f.pings, 100.0 * f.answered / std::max(1, f.pings), f.peak_rss_kb / 1024.0,
                  f.peak_threads, f.rss_after_kb / 1024.0, f.reopened, f.idle_rss_kb / 1024.0, f.not_connected);
      std::fflush(stdout);
    }
  return 0;
}
