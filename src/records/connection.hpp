// Saved connection records: one connection, the fields the page and the tools send, and "connections.json"; the
// words of kind and sign-in type, and what holds for each kind.
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/codec.hpp"

namespace connections {

inline constexpr const char* default_kind() { return "fusion"; }
inline constexpr const char* default_auth_type() { return "basic"; }

// What a connection talks to. `other` is any text that names no kind.
enum class Kind { fusion, oic, atp, other };
// How a connection signs in: only "sso" means single sign-on; every other text means username and password.
enum class SignIn { basic, sso, other };

constexpr Kind kind_named(std::string_view text);
constexpr SignIn sign_in_named(std::string_view text);

// A word of a saved record: the text exactly as it was written, so it is written back unchanged, and its meaning.
template <class E, E (*named)(std::string_view)>
class Word {
 public:
  Word() : Word(std::string()) {}
  Word(std::string text) : text_(std::move(text)), value_(named(text_)) {}
  Word(const char* text) : Word(std::string(text)) {}

  E value() const { return value_; }
  const std::string& text() const { return text_; }
  bool operator==(E value) const { return value_ == value; }
  bool operator==(const Word& other) const { return text_ == other.text_; }
  // A JSON value would convert to the enum as a number: compare with text() instead.
  template <class J>
    requires std::same_as<J, bwjson::json> || std::same_as<J, bwjson::ojson>
  bool operator==(const J&) const = delete;

 private:
  std::string text_;
  E value_;
};

using ConnectionKind = Word<Kind, kind_named>;
using AuthType = Word<SignIn, sign_in_named>;

// What the page and the tools send to create or change a connection.
struct ConnectionInput {
  std::string nickname;
  std::string baseUrl;
  std::string username;
  std::string password;
  AuthType authType;
  bool mcpData = false;
  bool mcpBip = false;
  bool mcpOic = false;
  bool mcpAtp = false;
  std::string atpSchema;
  bool allowInvalidCerts = false;
  ConnectionKind kind = default_kind();
};

// A saved connection: what was sent, with its id and the single sign-on token the program keeps.
struct Connection : ConnectionInput {
  Connection() { authType = default_auth_type(); }  // a saved record without the key signs in with a password

  std::string id;
  std::optional<std::string> ssoToken;
  std::optional<std::uint64_t> ssoFetchedAt;
};

// An MCP role: its word and the flag that exposes a connection for it.
struct Role {
  std::string_view word;
  bool ConnectionInput::*flag;
};

// What holds for each kind.
struct KindRules {
  Kind kind;
  std::string_view name;
  std::span<const Role> roles;  // the MCP roles it can be exposed for
  bool sso;                     // may sign in with sso
  bool needs_schema;            // needs the ORDS schema
};

inline constexpr Role kFusionRoles[] = {{"data", &ConnectionInput::mcpData}, {"bip", &ConnectionInput::mcpBip}};
inline constexpr Role kOicRoles[] = {{"oic", &ConnectionInput::mcpOic}};
inline constexpr Role kAtpRoles[] = {{"atp", &ConnectionInput::mcpAtp}};

// In the order every list of kinds, and of their roles, follows.
inline constexpr KindRules kKinds[] = {{Kind::fusion, "fusion", kFusionRoles, true, false},
                                       {Kind::oic, "oic", kOicRoles, true, false},
                                       {Kind::atp, "atp", kAtpRoles, false, true}};

// Every role, kind after kind.
inline constexpr auto kRoles = [] {
  constexpr std::size_t count = [] {
    std::size_t n = 0;
    for (const auto& k : kKinds) n += k.roles.size();
    return n;
  }();
  std::array<Role, count> all{};
  std::size_t i = 0;
  for (const auto& k : kKinds)
    for (const auto& r : k.roles) all[i++] = r;
  return all;
}();

struct SignInName {
  SignIn sign_in;
  std::string_view name;
};
inline constexpr SignInName kSignIns[] = {{SignIn::basic, "basic"}, {SignIn::sso, "sso"}};

constexpr Kind kind_named(std::string_view text) {
  for (const auto& k : kKinds)
    if (k.name == text) return k.kind;
  return Kind::other;
}

constexpr SignIn sign_in_named(std::string_view text) {
  for (const auto& s : kSignIns)
    if (s.name == text) return s.sign_in;
  return SignIn::other;
}

// The rules of a named kind; nullptr for `other`.
constexpr const KindRules* rules_of(Kind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return &k;
  return nullptr;
}

// The content of "connections.json"; also the answer of list_connections.
struct Store {
  std::optional<std::string> activeId;
  std::vector<Connection> connections;
};
using ConnectionsView = Store;

}  // namespace connections

// A word reads and writes as its text.
template <class E, E (*named)(std::string_view)>
struct bwjson::Reader<connections::Word<E, named>> {
  static std::optional<Error> read(const json& j, connections::Word<E, named>& out) {
    std::string text;
    if (auto err = read_into(j, text)) return err;
    out = std::move(text);
    return std::nullopt;
  }
};

template <class E, E (*named)(std::string_view)>
struct bwjson::Writer<connections::Word<E, named>> {
  static ojson write(const connections::Word<E, named>& w) { return ojson(w.text()); }
};

// A saved connection's keys, in the order they are written; those it has from ConnectionInput name their type, so
// that they are read into and written from the Connection itself.
template <>
struct bwjson::Codec<connections::Connection> {
  using R = connections::Connection;
  using Auth = connections::AuthType;
  using Kind = connections::ConnectionKind;
  static constexpr std::string_view name = "Connection";
  static constexpr auto fields = std::tuple{
      required("id", &R::id),
      required<R, std::string>("nickname", &R::nickname),
      required<R, std::string>("baseUrl", &R::baseUrl),
      required<R, std::string>("username", &R::username),
      required<R, std::string>("password", &R::password),
      field<R, Auth>("authType", &R::authType),
      field("ssoToken", &R::ssoToken),
      field("ssoFetchedAt", &R::ssoFetchedAt),
      field<R, bool>("mcpData", &R::mcpData),
      field<R, bool>("mcpBip", &R::mcpBip),
      field<R, bool>("mcpOic", &R::mcpOic),
      field<R, bool>("mcpAtp", &R::mcpAtp),
      field<R, std::string>("atpSchema", &R::atpSchema),
      field<R, bool>("allowInvalidCerts", &R::allowInvalidCerts),
      field<R, Kind>("kind", &R::kind)};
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
