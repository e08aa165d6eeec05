// Requests per second of the MCP server for ping and tools/list beside a floor measured in the same run: a plain
// Boost.Beast server that answers the same request with the same answer bytes. Each server runs in a process of its
// own pinned to one core; the load generator (keep-alive connections on epoll) runs on the other cores. With several
// rounds, the lowest and the median ratio of each row close the run.
// Usage: bench_mcp_server [seconds per measurement] [rounds] [port of another MCP server]
// Another MCP server (e.g. `taskset -c 0 node bench/sdk_server.mjs 3001`, pinned by the caller to the core the run
// names) is loaded with tools/list the same way, beside a floor that sends its answer's body.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "mcp_bench_support.hpp"
#include "mcp_server/state.hpp"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using mcpbench::free_port;
using mcpbench::InProcessBackend;

std::vector<int> usable_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  sched_getaffinity(0, sizeof(set), &set);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) out.push_back(i);
  return out;
}

void pin(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  sched_setaffinity(0, sizeof(set), &set);
}

// The floor: one thread, one session per connection, the same answer bytes for every request (with a session
// field when `session_id` is not empty).
void run_floor(std::uint16_t port, const std::string& body, const std::string& session_id) {
  asio::io_context io(1);
  tcp::acceptor acceptor(io, {asio::ip::make_address_v4("127.0.0.1"), port});
  struct Session : std::enable_shared_from_this<Session> {
    Session(tcp::socket s, const std::string& b, const std::string& id) : stream(std::move(s)), body(b), sid(id) {}
    beast::tcp_stream stream;
    const std::string& body;
    const std::string& sid;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::response<http::string_body> res;
    void read() {
      req = {};
      http::async_read(stream, buffer, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
        if (ec) return;
        self->res = http::response<http::string_body>(http::status::ok, 11);
        self->res.set(http::field::content_type, "application/json");
        if (!self->sid.empty()) self->res.set("mcp-session-id", self->sid);
        self->res.keep_alive(self->req.keep_alive());
        self->res.body() = self->body;
        self->res.prepare_payload();
        http::async_write(self->stream, self->res, [self](beast::error_code ec2, std::size_t) {
          if (!ec2) self->read();
        });
      });
    }
  };
  std::function<void()> accept = [&] {
    acceptor.async_accept([&](beast::error_code ec, tcp::socket s) {
      if (!ec) std::make_shared<Session>(std::move(s), body, session_id)->read();
      accept();
    });
  };
  accept();
  io.run();
}

// A child process pinned to `cpu` that runs `serve` until it is killed; returns its pid once the port answers.
pid_t spawn_server(int cpu, std::uint16_t port, const std::function<void()>& serve) {
  pid_t pid = fork();
  if (pid == 0) {
    pin({cpu});
    serve();
    pause();
    _exit(0);
  }
  for (int i = 0; i < 200; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool up = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    if (up) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::fprintf(stderr, "a server did not come up\n");
  std::exit(1);
}

std::string request_bytes(const std::string& token, const std::string& body) {
  return "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
         "\r\nContent-Type: application/json\r\nAccept: application/json, text/event-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

struct Answer {
  std::string body;
  std::size_t bytes = 0;  // with the head
  bool session = false;   // it names a session
};

// One answer, by a blocking exchange.
Answer fetch(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::make_address_v4("127.0.0.1"), port});
  asio::write(sock, asio::buffer(request));
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  auto bytes = http::read(sock, buffer, res);
  return {res.body(), bytes, res.find("mcp-session-id") != res.end()};
}

struct Conn {
  int fd = -1;
  std::string in;
  std::size_t sent = 0;
};

// Keep-alive connections on one epoll loop: each sends the request, reads the whole answer, sends again.
std::uint64_t drive(std::uint16_t port, const std::string& request, int connections, Clock::time_point start,
                    Clock::time_point stop, std::atomic<bool>& failed) {
  int ep = epoll_create1(0);
  std::vector<Conn> conns(static_cast<std::size_t>(connections));
  for (std::size_t i = 0; i < conns.size(); ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      failed = true;
      return 0;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fcntl(fd, F_SETFL, O_NONBLOCK);
    conns[i].fd = fd;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = i;
    epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) failed = true;
  }
  std::uint64_t done = 0;
  std::vector<epoll_event> events(conns.size());
  char buf[65536];
  while (Clock::now() < stop) {
    int n = epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
    for (int k = 0; k < n; ++k) {
      auto& c = conns[events[k].data.u64];
      while (true) {
        auto got = recv(c.fd, buf, sizeof buf, 0);
        if (got <= 0) {
          if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) failed = true;
          break;
        }
        c.in.append(buf, static_cast<std::size_t>(got));
      }
      while (true) {
        auto head_end = c.in.find("\r\n\r\n");
        if (head_end == std::string::npos) break;
        std::size_t cl = std::string::npos;
        for (std::size_t i = 0; i < head_end; ++i)
          if (strncasecmp(c.in.c_str() + i, "\r\ncontent-length:", 17) == 0) {
            cl = i + 17;
            break;
          }
        if (cl == std::string::npos) {
          failed = true;
          break;
        }
        std::size_t length = std::strtoull(c.in.c_str() + cl, nullptr, 10);
        if (c.in.size() < head_end + 4 + length) break;
        if (!c.in.starts_with("HTTP/1.1 200")) failed = true;
        c.in.erase(0, head_end + 4 + length);
        if (Clock::now() >= start) ++done;
        if (send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size()))
          failed = true;
      }
    }
  }
  for (auto& c : conns) close(c.fd);
  close(ep);
  return done;
}

// Requests per second over `seconds`, after a warm-up of a quarter second, with the connections spread over threads
// pinned to the load cores.
double measure(std::uint16_t port, const std::string& request, int connections, const std::vector<int>& load_cpus,
               double seconds) {
  int threads = std::min<int>(connections, static_cast<int>(load_cpus.size()));
  auto start = Clock::now() + std::chrono::milliseconds(250);
  auto stop = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::atomic<bool> failed{false};
  std::vector<std::uint64_t> counts(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    int mine = connections / threads + (t < connections % threads ? 1 : 0);
    workers.emplace_back([&, t, mine] {
      pin({load_cpus[static_cast<std::size_t>(t)]});
      counts[static_cast<std::size_t>(t)] = drive(port, request, mine, start, stop, failed);
    });
  }
  for (auto& w : workers) w.join();
  if (failed) std::fprintf(stderr, "  (some exchanges failed)\n");
  std::uint64_t total = 0;
  for (auto c : counts) total += c;
  return static_cast<double>(total) / seconds;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
  int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 1;
  auto other_port = static_cast<std::uint16_t>(argc > 3 ? std::atoi(argv[3]) : 0);
  auto cpus = usable_cpus();
  if (cpus.size() < 2) {
    std::fprintf(stderr, "needs two cores: one for the server, the others for the load\n");
    return 1;
  }
  int server_cpu = cpus.front();
  std::vector<int> load_cpus(cpus.begin() + 1, cpus.end());
  if (load_cpus.size() > 3) load_cpus.resize(3);

  auto token = mcp_server::new_token();
  std::uint16_t mcp_port = free_port();
  pid_t mcp = spawn_server(server_cpu, mcp_port, [&] {
    static mcp_server::McpState state;
    state.set_status("c1", "connected");
    if (auto started = state.start_with(std::make_shared<InProcessBackend>(), token, mcp_port); !started) {
      std::fprintf(stderr, "the MCP server did not start: %s\n", started.error().c_str());
      _exit(1);
    }
  });

  std::printf("servers pinned to cpu %d, load on %zu cpu(s); %.1f s per figure, %d round(s); keep-alive epoll client\n",
              server_cpu, load_cpus.size(), seconds, rounds);
  std::printf("%-12s %6s %14s %14s %8s\n", "method", "conns", "beast req/s", "mcp req/s", "ratio");
  const std::pair<const char*, std::string> loads[] = {
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})"},
      {"tools/list", R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})"},
  };
  const int concurrencies[] = {1, 10, 50};
  struct Row {
    std::string name;
    int connections;
    std::vector<double> ratios;
  };
  std::vector<Row> rows;
  // Measures `port` beside a floor sending `answer`'s body, round by round.
  auto compare = [&](const char* name, std::uint16_t port, const std::string& request, const Answer& answer) {
    std::uint16_t floor_port = free_port();
    const std::string session_id = answer.session ? std::string(32, 'a') : std::string();
    pid_t floor = spawn_server(server_cpu, floor_port, [&] { run_floor(floor_port, answer.body, session_id); });
    auto floor_answer = fetch(floor_port, request);
    std::size_t first = rows.size();
    for (int connections : concurrencies) rows.push_back({name, connections, {}});
    for (int round = 0; round < rounds; ++round)
      for (std::size_t i = 0; i < std::size(concurrencies); ++i) {
        double floor_rate = measure(floor_port, request, concurrencies[i], load_cpus, seconds);
        double rate = measure(port, request, concurrencies[i], load_cpus, seconds);
        rows[first + i].ratios.push_back(rate / floor_rate);
        std::printf("%-12s %6d %14.0f %14.0f %7.0f%%   (answer %zu bytes, %zu/%zu with the head)\n", name,
                    concurrencies[i], floor_rate, rate, 100.0 * rate / floor_rate, answer.body.size(),
                    floor_answer.bytes, answer.bytes);
        std::fflush(stdout);
      }
    kill(floor, SIGKILL);
    waitpid(floor, nullptr, 0);
  };
  for (const auto& [name, body] : loads) {
    auto request = request_bytes(token, body);
    compare(name, mcp_port, request, fetch(mcp_port, request));
  }
  kill(mcp, SIGKILL);
  waitpid(mcp, nullptr, 0);
  if (other_port) {
    // Another server with its own tools and answer, beside a floor that sends the same body.
    std::printf("another MCP server on port %u, beside a floor sending its answer:\n", static_cast<unsigned>(other_port));
    auto request = request_bytes(token, R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})");
    compare("other list", other_port, request, fetch(other_port, request));
  }
  if (rounds > 1) {
    std::printf("\nover %d rounds: %-12s %6s %8s %8s\n", rounds, "method", "conns", "min", "median");
    for (const auto& row : rows)
      std::printf("%14s %-12s %6d %7.0f%% %7.0f%%\n", "", row.name.c_str(), row.connections,
                  100.0 * *std::min_element(row.ratios.begin(), row.ratios.end()), 100.0 * median(row.ratios));
  }
  return 0;
}
