// Saved connection records: one connection, the fields the page and the tools send, and "connections.json".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/codec.hpp"

namespace connections {

inline constexpr const char* default_kind() { return "fusion"; }
inline constexpr const char* default_auth_type() { return "basic"; }

struct Connection {
  std::string id;
  std::string nickname;
  std::string baseUrl;
  std::string username;
  std::string password;
  std::string authType = default_auth_type();
  std::optional<std::string> ssoToken;
  std::optional<std::uint64_t> ssoFetchedAt;
  bool mcpData = false;
  bool mcpBip = false;
  bool mcpOic = false;
  bool mcpAtp = false;
  std::string atpSchema;
  bool allowInvalidCerts = false;
  std::string kind = default_kind();
};

struct ConnectionInput {
  std::string nickname;
  std::string baseUrl;
  std::string username;
  std::string password;
  std::string authType;
  bool mcpData = false;
  bool mcpBip = false;
  bool mcpOic = false;
  bool mcpAtp = false;
  std::string atpSchema;
  bool allowInvalidCerts = false;
  std::string kind = default_kind();
};

// The content of "connections.json"; also the answer of list_connections.
struct Store {
  std::optional<std::string> activeId;
  std::vector<Connection> connections;
};
using ConnectionsView = Store;

}  // namespace connections

template <>
struct bwjson::Codec<connections::Connection> {
  using R = connections::Connection;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),           required("nickname", &R::nickname), required("baseUrl", &R::baseUrl),
      required("username", &R::username), required("password", &R::password), field("authType", &R::authType),
      field("ssoToken", &R::ssoToken),   field("ssoFetchedAt", &R::ssoFetchedAt), field("mcpData", &R::mcpData),
      field("mcpBip", &R::mcpBip),       field("mcpOic", &R::mcpOic),       field("mcpAtp", &R::mcpAtp),
      field("atpSchema", &R::atpSchema), field("allowInvalidCerts", &R::allowInvalidCerts), field("kind", &R::kind)};
};

template <>
struct bwjson::Codec<connections::ConnectionInput> {
  using R = connections::ConnectionInput;
  static constexpr std::string_view name = "ConnectionInput";
  static constexpr auto fields = std::tuple{
      required("nickname", &R::nickname), required("baseUrl", &R::baseUrl),   required("username", &R::username),
      required("password", &R::password), required("authType", &R::authType), field("mcpData", &R::mcpData),
      field("mcpBip", &R::mcpBip),         field("mcpOic", &R::mcpOic),         field("mcpAtp", &R::mcpAtp),
      field("atpSchema", &R::atpSchema),   field("allowInvalidCerts", &R::allowInvalidCerts), field("kind", &R::kind)};
};

template <>
struct bwjson::Codec<connections::Store> {
  using R = connections::Store;
  static constexpr std::string_view name = "Store";
  static constexpr auto fields = std::tuple{field("activeId", &R::activeId), required("connections", &R::connections)};
};
