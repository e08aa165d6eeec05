// Shared helpers of the connection tests.
#pragma once

#include <gtest/gtest.h>

#include "connections/connections.hpp"
#include "support/test_host.hpp"

namespace conntest {

using bwjson::json;

inline json input(std::string nickname, std::string url, std::string auth = "basic", std::string kind = "fusion") {
  return json{{"nickname", nickname}, {"baseUrl", url},      {"username", "user"}, {"password", "pw"},
              {"authType", auth},     {"mcpData", false},    {"mcpBip", false},    {"mcpOic", false},
              {"mcpAtp", false},      {"atpSchema", ""},     {"allowInvalidCerts", false}, {"kind", kind}};
}

// The answer's value as plain JSON; a failure fails the test.
inline json ok(const bwtest::Answer& a) {
  EXPECT_TRUE(a.has_value()) << (a ? "" : a.error().dump());
  return a ? json::parse(a->dump()) : json();
}

inline std::string failure(const bwtest::Answer& a) {
  EXPECT_FALSE(a.has_value()) << (a ? a->dump() : "");
  return a ? std::string() : (a.error().is_string() ? a.error().get<std::string>() : a.error().dump());
}

inline std::filesystem::path store_file(bwtest::TestHost& host) { return *connections::store_path(host.shell()); }

inline std::string create(bwtest::TestHost& host, const json& in) {
  return ok(host.call("create_connection", {{"input", in}}))["id"].get<std::string>();
}

}  // namespace conntest
