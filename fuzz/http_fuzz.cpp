// libFuzzer target for the HTTP server's read-and-route step: each input is sent as raw bytes on a fresh loopback
// connection to a running server (the real sessions, parser limits, router and blocking hand-off), the write side is
// closed, and everything the server answers is read until it closes. Beside "no crash":
//  - the server closes the connection in bounded time (no hang on any input);
//  - what it sent is a sequence of well-formed HTTP/1.1 responses;
//  - every few hundred inputs a good request on a new connection is still answered 200.
#include "http_exchange.hpp"

using namespace http_exchange;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  start_server();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static unsigned long inputs = 0;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  check_responses(exchange(input), input);
  if (++inputs % 500 == 0) {
    auto good = exchange("GET /get HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    if (!good.starts_with("HTTP/1.1 200 OK\r\n")) fail("a good request is no longer answered", input);
  }
  return 0;
}
