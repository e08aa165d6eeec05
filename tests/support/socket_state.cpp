#include "support/socket_state.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

namespace bwtest {

namespace {

// The kernel's form of an IPv4 address and port in /proc/net/tcp.
std::string proc_address(const sockaddr_in& a) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X:%04X", static_cast<unsigned>(a.sin_addr.s_addr), ntohs(a.sin_port));
  return text;
}

constexpr int kEstablished = 0x01;
constexpr int kListen = 0x0A;

// The state of the first socket in the table with that local address (and remote, unless empty) and a state that
// `wanted` takes; nothing when none does.
template <class Wanted>
std::optional<int> find_state(const std::string& local, const std::string& remote, Wanted wanted) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the column names
  while (std::getline(table, line)) {
    char l[64], r[64];
    unsigned state = 0;
    if (std::sscanf(line.c_str(), " %*u: %63s %63s %x", l, r, &state) != 3) continue;
    if (local == l && (remote.empty() || remote == r) && wanted(static_cast<int>(state))) return static_cast<int>(state);
  }
  return std::nullopt;
}

}  // namespace

bool peer_closed(int fd) {
  sockaddr_in mine{}, theirs{};
  socklen_t n = sizeof mine, m = sizeof theirs;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&mine), &n) != 0 ||
      getpeername(fd, reinterpret_cast<sockaddr*>(&theirs), &m) != 0)
    return true;
  auto state = find_state(proc_address(theirs), proc_address(mine), [](int) { return true; });
  return !state || *state != kEstablished;
}

bool wait_peer_closed(int fd, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!peer_closed(fd)) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool listening(std::uint16_t port) {
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return find_state(proc_address(at), "", [](int state) { return state == kListen; }).has_value();
}

}  // namespace bwtest
