/*
 * Pins down the JSON form of connection records in both directions. Writing is compared as whole
 * text, so key order, defaults and nulls all count. Reading starts from records that lack some
 * keys and shows which of them are filled in and which are required.
 */
#include <gtest/gtest.h>

#include <string>

#include "json/parse.hpp"
#include "json/text.hpp"
#include "records/connection.hpp"

namespace {

using connections::Connection;
using connections::ConnectionInput;

// A saved connection is written with every key, in the order of "connections.json", whatever it was built from.
TEST(ConnectionRecord, WritesEveryKeyInTheStoresOrder) {
  // authType is left alone here, so the "basic" in the expected text is the record's own default.
  Connection c;
  c.id = "c1";
  c.nickname = "Prod";
  c.baseUrl = "https://fa.example.com";
  c.username = "kim";
  c.password = "secret";
  c.ssoToken = "t";
  c.ssoFetchedAt = 7;
  c.mcpBip = true;
  c.mcpAtp = true;
  c.atpSchema = "HR";
  c.kind = "atp";
  // An unset ssoToken or ssoFetchedAt is written as null and not left out. A ConnectionInput has
  // no id and neither of those two keys at all.
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"filled", bwjson::to_text(c),
       R"({"id":"c1","nickname":"Prod","baseUrl":"https://fa.example.com","username":"kim","password":"secret",)"
       R"("authType":"basic","ssoToken":"t","ssoFetchedAt":7,"mcpData":false,"mcpBip":true,"mcpOic":false,)"
       R"("mcpAtp":true,"atpSchema":"HR","allowInvalidCerts":false,"kind":"atp"})"},
      {"empty connection", bwjson::to_text(Connection{}),
       R"({"id":"","nickname":"","baseUrl":"","username":"","password":"","authType":"basic","ssoToken":null,)"
       R"("ssoFetchedAt":null,"mcpData":false,"mcpBip":false,"mcpOic":false,"mcpAtp":false,"atpSchema":"",)"
       R"("allowInvalidCerts":false,"kind":"fusion"})"},
      // What is sent has no sign-in type until the sender names one.
      {"empty input", bwjson::to_text(ConnectionInput{}),
       R"({"nickname":"","baseUrl":"","username":"","password":"","authType":"","mcpData":false,"mcpBip":false,)"
       R"("mcpOic":false,"mcpAtp":false,"atpSchema":"","allowInvalidCerts":false,"kind":"fusion"})"},
  };
  for (const auto& x : cases) EXPECT_EQ(x.text, x.expected) << x.what;
}

// Only absent keys take a default: an old record gets "basic" and "fusion", while an empty
// authType stays empty and "Fusion" keeps its capital letter.
TEST(ConnectionRecord, ReadsWhatTheStoreHolds) {
  const struct {
    const char* what;
    std::string text;
    std::string auth;
    std::string kind;
    bool bip;
  } cases[] = {
      {"oldest record", R"({"id":"a","nickname":"A","baseUrl":"u","username":"n","password":"p"})", "basic", "fusion",
       false},
      {"every key", R"({"id":"a","nickname":"A","baseUrl":"u","username":"n","password":"p","authType":"sso",)"
                    R"("mcpBip":true,"kind":"oic"})",
       "sso", "oic", true},
      {"words kept as written", R"({"id":"a","nickname":"A","baseUrl":"u","username":"n","password":"p",)"
                                R"("authType":"","kind":"Fusion"})",
       "", "Fusion", false},
  };
  for (const auto& x : cases) {
    auto c = bwjson::parse_record<Connection>(x.text);
    ASSERT_TRUE(c) << x.what << ": " << c.error();
    EXPECT_EQ(c->id, "a") << x.what;
    EXPECT_EQ(c->nickname, "A") << x.what;
    EXPECT_EQ(c->authType.text(), x.auth) << x.what;
    EXPECT_EQ(c->kind.text(), x.kind) << x.what;
    EXPECT_EQ(c->mcpBip, x.bip) << x.what;
    // Writing, reading back and writing again must give the same text, so saving a record
    // repeatedly does not alter it.
    EXPECT_EQ(bwjson::to_text(*c), bwjson::to_text(*bwjson::parse_record<Connection>(bwjson::to_text(*c)))) << x.what;
  }
  // The keys a connection has from what was sent are as required as its id.
  for (const char* key : {"id", "nickname", "baseUrl", "username", "password"}) {
    // Parsed afresh for each key, so exactly one key is missing at a time.
    auto doc = bwjson::parse_document(R"({"id":"a","nickname":"A","baseUrl":"u","username":"n","password":"p"})");
    ASSERT_TRUE(doc);
    doc->erase(key);
    auto c = bwjson::read<Connection>(*doc);
    ASSERT_FALSE(c) << key;
    // The error has to name the missing key.
    EXPECT_NE(c.error().find(key), std::string::npos) << c.error();
  }
}

}  // namespace
