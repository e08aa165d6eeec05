// Stands between the program and a service: passes requests on, and from a chosen request on holds them (until
// released) or answers them with a failure.
//
//   bwfake::Relay relay(ords.base_url());
//   connection.baseUrl = relay.url() + "/";
//   relay.hold_from(2);          // the second request waits
//   relay.wait_for(2);           // ... until it has arrived
//   relay.release();
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/http_server.hpp"

namespace bwfake {

class Relay {
 public:
  explicit Relay(std::string target);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  std::string url() const { return server_.url(); }

  // Holds the n-th request (counted from the first this relay saw) and every later one, until release.
  void hold_from(int n);
  void fail_from(int n, Response failure);
  void release();
  // Waits until n requests have arrived; the bound only ends a wait that would never end.
  bool wait_for(int n);
  // Whether a request is held here, not answered yet.
  bool holding();
  // How many requests have arrived so far.
  int seen();

 private:
  Response handle(const Request& r);

  std::string target_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int seen_ = 0;
  int held_ = 0;
  std::optional<int> hold_from_, fail_from_;
  Response failure_;
  bool released_ = false;
  HttpServer server_;  // last: stops before the state it uses goes away
};

}  // namespace bwfake
