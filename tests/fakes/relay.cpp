/*
 * Counts each incoming request, then holds it, answers it with a set failure or forwards it to the
 * target and copies back status, body and content type. Test threads and handler threads share the
 * counters under one mutex, and one condition variable signals both arrivals and release.
 */
#include "fakes/relay.hpp"

#include <chrono>

#include "common/text.hpp"
#include "net/http.hpp"

namespace bwfake {

using namespace std::chrono_literals;

Relay::Relay(std::string target)
    : target_(std::move(target)), server_([this](const Request& r) { return handle(r); }) {}

// Wakes held requests before server_ is torn down, so their handlers need not sit out the 20
// seconds.
Relay::~Relay() { release(); }

void Relay::hold_from(int n) {
  std::lock_guard lock(mutex_);
  hold_from_ = n;
  released_ = false;  // a relay released before may hold again
}

void Relay::fail_from(int n, Response failure) {
  std::lock_guard lock(mutex_);
  fail_from_ = n;
  failure_ = std::move(failure);
}

void Relay::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

bool Relay::wait_for(int n) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, 60s, [&] { return seen_ >= n; });
}

bool Relay::holding() {
  std::lock_guard lock(mutex_);
  return held_ > 0;
}

int Relay::seen() {
  std::lock_guard lock(mutex_);
  return seen_;
}

Response Relay::handle(const Request& r) {
  int n;
  {
    std::unique_lock lock(mutex_);
    n = ++seen_;
    changed_.notify_all();
    // Failing is checked before holding, so a request that matches both is answered at once.
    if (fail_from_ && n >= *fail_from_) return failure_;
    if (hold_from_ && n >= *hold_from_) {
      ++held_;
      // The wait gives up the mutex, so later requests are still counted; after 20 seconds the
      // request is forwarded even without a release.
      changed_.wait_for(lock, 20s, [&] { return released_; });
      --held_;
    }
  }
  net::Request out{.method = r.method, .url = target_ + r.target, .body = r.body};
  for (const auto& [k, v] : r.headers)
    if (text::iequals_ascii(k, "authorization") || text::iequals_ascii(k, "content-type"))
      out.headers.emplace_back(k, v);
  auto answer = net::send(out);
  if (!answer) return Response::text(502, net::error_text(answer.error()));
  Response back{static_cast<int>(answer->status), {}, answer->body};
  if (auto type = answer->header("content-type")) back.headers.emplace_back("Content-Type", *type);
  return back;
}

}  // namespace bwfake
