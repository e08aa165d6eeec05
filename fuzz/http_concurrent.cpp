// The HTTP server under many connections at once, built with the sanitizers: client threads send, for a given number
// of seconds, requests that keep the server's threads busy together (answers made on a blocking thread, pipelined
// requests, a request cut short after a complete one). Each exchange must come back as the answers it asked for:
// as many "200 OK" as it holds complete requests, well-formed, and nothing else. A sanitizer report ends the run.
// Usage: http_concurrent [threads] [seconds]
#include <chrono>
#include <thread>
#include <vector>

#include "http_exchange.hpp"

using namespace http_exchange;

namespace {

constexpr std::string_view kLater = "POST /later HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc";
constexpr std::string_view kGet = "GET /get HTTP/1.1\r\nHost: a\r\n\r\n";

// Each input with the number of answers it must get, all "200 OK".
const std::pair<std::string, int> kCases[] = {
    {std::string(kLater), 1},
    {std::string(kLater) + std::string(kLater), 2},
    {std::string(kLater) + "POST /later HTTP/1.1\r\nHo", 1},
    {std::string(kGet) + std::string(kLater) + std::string(kGet), 3},
    {std::string(kLater) + "GET /get HTTP/1.1\r\n", 1},
    {"POST /api/run HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n" + std::string(kLater), 2},
};

int count(std::string_view text, std::string_view what) {
  int n = 0;
  for (auto at = text.find(what); at != std::string_view::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int threads = argc > 1 ? std::atoi(argv[1]) : 16;
  int seconds = argc > 2 ? std::atoi(argv[2]) : 20;
  start_server();
  std::atomic<long> exchanges{0};
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  std::vector<std::thread> clients;
  for (int t = 0; t < threads; ++t)
    clients.emplace_back([&, t] {
      for (std::size_t i = static_cast<std::size_t>(t); std::chrono::steady_clock::now() < until; ++i) {
        const auto& [input, expected] = kCases[i % std::size(kCases)];
        auto answers = exchange(input);
        check_responses(answers, input);
        if (count(answers, "HTTP/1.1 ") != expected || count(answers, "HTTP/1.1 200 OK\r\n") != expected)
          fail(("not the answers asked for:\n" + answers).c_str(), input);
        ++exchanges;
      }
    });
  for (auto& c : clients) c.join();
  std::printf("%ld exchanges on %d connections at a time in %d s\n", exchanges.load(), threads, seconds);
  return 0;
}
