// Sets the proxy variables for one test and restores them afterwards (the variables are process-wide: use it only
// while no other thread sends requests).
#pragma once

#include <cstdlib>
#include <map>
#include <string>

namespace bwfake {

class ProxyEnv {
 public:
  // Clears every proxy variable, then sets the given ones.
  explicit ProxyEnv(const std::map<std::string, std::string>& values = {}) {
    for (const char* n : names) {
      if (const char* v = std::getenv(n)) saved_[n] = v;
      unsetenv(n);
    }
    for (const auto& [k, v] : values) setenv(k.c_str(), v.c_str(), 1);
  }
  ~ProxyEnv() {
    for (const char* n : names) unsetenv(n);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }
  ProxyEnv(const ProxyEnv&) = delete;
  ProxyEnv& operator=(const ProxyEnv&) = delete;

 private:
  static constexpr const char* names[] = {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy",
                                          "ALL_PROXY",  "all_proxy",  "NO_PROXY",    "no_proxy"};
  std::map<std::string, std::string> saved_;
};

}  // namespace bwfake
