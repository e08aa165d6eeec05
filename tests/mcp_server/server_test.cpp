/*
 * Drives an MCP server over local HTTP connections and checks its statuses, headers and bodies,
 * often byte for byte, from the access checks through routing, protocol eras and tool calls to
 * restart and stop. Tests of the full endpoint build a Served, which holds the port, the server
 * state and a fake backend, and send requests through a raw Client or its helpers post, modern and
 * call_tool. Routing tests start a bare HttpServer with their own route table instead, and a few
 * call the server's functions directly. Backend fields such as rows, query_error and before_query
 * steer the next query, so they are set before the call they should affect. The backend's recorded
 * calls and events then show what got through: where a test finds them empty, the request was
 * refused before any query ran.
 */
#include "mcp_fixture.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <future>
#include <regex>
#include <thread>

#include "json/text.hpp"
#include "mcp_server/access.hpp"
#include "mcp_server/rpc_reader.hpp"
#include "support/blocked_call.hpp"
#include "support/socket_state.hpp"

namespace {

using namespace mcptest;
using Hs = std::vector<std::pair<std::string, std::string>>;

// No request here carries a token, so the status tells which check ended it: 403 is a refused
// origin, while 401 means the origin passed and the token check answered next.
TEST(Access, OriginIsJudgedBeforeTheToken) {
  Served s;
  struct Case {
    const char* origin;  // nullptr: no header
    bool allowed;
  };
  const Case cases[] = {{nullptr, true},
                        {"null", true},
                        {"null/", true},
                        {"http://localhost:5173", true},
                        {"https://127.0.0.1", true},
                        {"http://[::1]:8080", true},
                        {"app://app", true},
                        {"http://localhostx:3000", false},
                        {"http://127.0.0.2:80", false},
                        {"http://LOCALHOST:80", false},
                        {"", false},
                        {"https://evil.example", false},
                        {"http://localhost\xC3\xA9", false}};
  for (const auto& c : cases) {
    Hs h;
    // The empty string is not a null pointer, so that case sends an Origin header without a value,
    // whereas nullptr sends no header at all.
    if (c.origin) h.emplace_back("Origin", c.origin);
    auto r = Client(s.port).send("GET", "/mcp", "", h);  // no token
    ASSERT_TRUE(r) << (c.origin ? c.origin : "none");
    if (c.allowed) {
      EXPECT_EQ(r->status, 401u) << c.origin;
    } else {
      EXPECT_EQ(r->status, 403u) << c.origin;
      // Compared as text, which also pins the order of the keys: error, id, jsonrpc.
      EXPECT_EQ(r->body,
                R"({"error":{"code":-32600,"message":"origin not allowed: this server only answers local callers"},"id":null,"jsonrpc":"2.0"})");
    }
  }
  // Control bytes never reach the wire intact, so the check itself is asked; only the first Origin counts.
  EXPECT_FALSE(mcp_server::origin_allowed({{"Origin", "http://localhost\x01"}}));
  EXPECT_FALSE(mcp_server::origin_allowed({{"Origin", "http://evil.example"}, {"Origin", "null"}}));
  EXPECT_TRUE(mcp_server::origin_allowed({{"origin", " http://localhost:1/// "}}));
}

// The token is right in every case, so an accepted Host gets as far as the endpoint, which answers
// a GET with 405, and 403 can only come from the Host check. A right address with a port that is
// no number is refused too.
TEST(Access, HostMustBeALoopbackName) {
  Served s;
  const std::pair<const char*, unsigned> cases[] = {{"127.0.0.1", 405u},  {"localhost:47100", 405u}, {"[::1]:1", 405u},
                                                    {"evil.example", 403u}, {"localhost.evil:80", 403u},
                                                    {"127.0.0.1:x", 403u}};
  for (const auto& [host, status] : cases) {
    auto r = Client(s.port).send("GET", "/mcp", "", {{"Host", host}, {"Authorization", "Bearer " + kToken}}, false);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, status) << host;
  }
}

// A GET with an accepted token ends in 405, since the endpoint does not serve GET. Refusals are
// 401 with one of two messages: one when there was no candidate at all, the other when a candidate
// was found and did not match.
TEST(Access, TokenFormsAndTheirMessages) {
  Served s;
  // Both variants rely on kToken ending in a lower-case a. If it ended in b, wrong would equal it
  // and the refusals below would turn into 405.
  std::string wrong = kToken;
  wrong.back() = 'b';
  std::string one_capital = kToken;  // differs only in the case of one letter
  one_capital.back() = 'A';
  // The same shape as a token, a four-character prefix and 64 letters, but in capitals throughout.
  // It is tried in the header and in the path, so that neither place compares without regard to
  // case.
  std::string capitals = "BWK_" + std::string(64, 'A');
  struct Case {
    std::string target;
    std::optional<std::string> authorization;
    unsigned status;
    // Null for accepted tokens, whose 405 answer carries no refusal to compare.
    const char* message;
  };
  // The schemes Bearer and bearer count, while BEARER and Basic are treated as if no header had
  // been sent. That is why BEARER with a wrong token still gets 405 when the path holds the right
  // one, whereas Bearer with a wrong token overrides the path and gets 401.
  const Case cases[] = {
      {"/mcp", "Bearer " + kToken, 405, nullptr},
      {"/mcp", "bearer " + kToken, 405, nullptr},
      {"/mcp", "Bearer   " + kToken + "  ", 405, nullptr},
      {"/mcp", "BEARER " + kToken, 401, "no token was sent"},
      {"/mcp", "Basic " + kToken, 401, "no token was sent"},
      {"/mcp", std::nullopt, 401, "no token was sent"},
      {"/mcp", "Bearer " + wrong, 401, "the token is not valid"},
      {"/mcp", "Bearer " + one_capital, 401, "the token is not valid"},
      {"/mcp", "Bearer " + capitals, 401, "the token is not valid"},
      {"/mcp/" + capitals, std::nullopt, 401, "the token is not valid"},
      {"/mcp?token=" + one_capital, std::nullopt, 401, "the token is not valid"},
      {"/mcp/" + kToken, std::nullopt, 405, nullptr},
      // The path segment is percent-decoded before it is compared.
      {"/mcp/bwk%5f" + kToken.substr(4), std::nullopt, 405, nullptr},
      {"/mcp/" + wrong, std::nullopt, 401, "the token is not valid"},
      {"/mcp?token=" + kToken, std::nullopt, 405, nullptr},
      {"/mcp?token=", std::nullopt, 401, "the token is not valid"},
      {"/mcp?x=1&token=" + wrong, std::nullopt, 401, "the token is not valid"},
      // A counting header overrides a right token in the path or query.
      {"/mcp/" + kToken, "Bearer " + wrong, 401, "the token is not valid"},
      {"/mcp?token=" + kToken, "Bearer " + wrong, 401, "the token is not valid"},
      {"/mcp/" + kToken, "BEARER " + wrong, 405, nullptr},
      {"/mcp/" + kToken.substr(0, 67), std::nullopt, 401, "the token is not valid"},
  };
  for (const auto& c : cases) {
    Hs h;
    if (c.authorization) h.emplace_back("Authorization", *c.authorization);
    auto r = Client(s.port).send("GET", c.target, "", h);
    ASSERT_TRUE(r) << c.target;
    EXPECT_EQ(r->status, c.status) << c.target << " " << c.authorization.value_or("-");
    if (c.message) {
      auto body = r->json_body();
      EXPECT_EQ(body["message"], c.message) << c.target;
      EXPECT_EQ(body["error"], "unauthorized");
      EXPECT_EQ(body["describe"], "GET / needs no token and explains this server");
      EXPECT_EQ(body["hint"],
                "send `Authorization: Bearer <token>` (or use /mcp/<token>); the token is shown in Brindlewick under MCP "
                "and can be regenerated there");
      // Exactly the four fields checked above: an added one fails here even when those four are
      // right.
      EXPECT_EQ(body.size(), 4u);
      EXPECT_EQ(r->header("content-type"), "application/json");
    }
  }
  // Blanks after "Bearer " give an empty candidate, which never passes.
  mcp_server::Ctx ctx{nullptr, std::make_shared<const std::string>(kToken), nullptr};
  // The right token is passed in for both of the other places, so a header that was skipped for
  // being blank would let this request through. authorize returns the refusal, and a result
  // without a value means accepted.
  auto refused = mcp_server::authorize(ctx, {{"Authorization", "Bearer    "}}, kToken, kToken);
  ASSERT_TRUE(refused);
  EXPECT_EQ(json::parse(refused->body)["message"], "the token is not valid");
  // The server's own token is empty here and so is the candidate. The two strings are equal, yet
  // the request must be refused, or a server without a token would be open to anyone who sends an
  // empty one.
  mcp_server::Ctx empty_token{nullptr, std::make_shared<const std::string>(""), nullptr};
  EXPECT_TRUE(mcp_server::authorize(empty_token, {}, std::string(), std::nullopt));
}

// The token routes read the query as form pairs, keys and values percent-decoded with '+' as a blank.
TEST(Access, QueryTokenForms) {
  struct Case {
    const char* query;
    // Without a value when the query has no token key, and an empty string when the key is there
    // with nothing behind it. The difference reaches the client: the first counts as no token
    // sent, the second as a token that is not valid.
    std::optional<std::string> token;
    const char* error;  // nullptr: read
  };
  const char* duplicate = "Failed to deserialize query string: duplicate field `token`";
  // Keys are compared after decoding, so tok%65n is token and makes a duplicate with it; equal
  // values do not excuse a duplicate. Only the first equals sign splits a pair, so token=a=b gives
  // a=b, and empty pairs between ampersands are skipped. The keys tokens and Token are different
  // keys.
  const Case cases[] = {
      {"", std::nullopt, nullptr},
      {"x=1&tokens=a&Token=b", std::nullopt, nullptr},
      {"token=abc", "abc", nullptr},
      {"token", "", nullptr},
      {"token=", "", nullptr},
      {"&&x=1&token=a=b&", "a=b", nullptr},
      {"tok%65n=a%2Bb+c", "a+b c", nullptr},
      {"token=a&token=a", std::nullopt, duplicate},
      {"token=a&tok%65n=b", std::nullopt, duplicate},
      {"token&token", std::nullopt, duplicate},
  };
  for (const auto& c : cases) {
    // The result has two layers: the outer one fails for a duplicate key, the inner one is empty
    // when the key is absent. Testing only the outer layer would take a missing token for one that
    // was read.
    auto read = mcp_server::query_token(c.query);
    if (c.error) {
      ASSERT_FALSE(read) << c.query;
      EXPECT_EQ(read.error(), c.error) << c.query;
    } else {
      ASSERT_TRUE(read) << c.query << ": " << read.error();
      EXPECT_EQ(*read, c.token) << c.query;
    }
  }
}

// No request here sends a valid token, so an answer other than 401 was given before the token
// check.
TEST(Framework, AnswersBeforeAnyCheck) {
  Served s;
  auto r = Client(s.port).send("GET", "/nothing");
  EXPECT_EQ(r->status, 404u);
  EXPECT_EQ(r->body, "");
  // The repeated key is refused while the query is read, hence 400 where a single wrong token
  // would have given 401.
  r = Client(s.port).send("GET", "/mcp?token=a&token=b");
  EXPECT_EQ(r->status, 400u);
  // What the body holds does not matter, only its length: one byte over the limit gives 413, while
  // exactly the limit goes on to the 401 for the missing token.
  std::string big(mcp_server::kBodyLimit + 1, ' ');
  r = Client(s.port).send("POST", "/mcp", big);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 413u);
  // A body of exactly the limit is read, then judged.
  std::string exact(mcp_server::kBodyLimit, ' ');
  r = Client(s.port).send("POST", "/mcp", exact);
  EXPECT_EQ(r->status, 401u);
}

// Runs a bare HttpServer on a hand-made route table without any access checks, so that the routing
// alone decides each answer.
TEST(Framework, RouterMethodsHeadAndLiteralSegments) {
  using mcp_server::HttpResponse;
  using mcp_server::RouteRequest;
  // Makes a handler that echoes its route's name, the method and the decoded segment, with a dash
  // for no segment, so the body shows which route ran and what it was given. The name is captured
  // by value because the handler outlives this call.
  auto answer = [](std::string name) {
    return [name](const RouteRequest& r) {
      return HttpResponse{200, {{"content-type", "text/plain"}}, name + ":" + r.method + ":" + r.segment.value_or("-")};
    };
  };
  // The parameter route comes first and takes a method the literal one does not.
  mcp_server::Router router = {
      {"/get", {"GET"}, answer("get")},
      {"/post", {"POST"}, answer("post")},
      {"/x/{p}", {"POST"}, answer("param")},
      {"/x/lit", {"GET"}, answer("lit")},
      // An answer around shared bytes: its parts go out in order, and its length counts them all.
      {"/pieces", {"GET"}, [](const RouteRequest&) {
         // The later of two fields of one name is sent; a field with a line break is not.
         HttpResponse res{200,
                          {{"content-type", "text/csv"}, {"x-note", "a\r\nx-injected: 1"}, {"content-type", "text/plain"}},
                          "head:"};
         res.shared = std::make_shared<const std::string>("shared");
         res.tail = ":tail";
         return res;
       }},
  };
  auto port = free_port();
  auto server = mcp_server::HttpServer::start(port, router);
  ASSERT_TRUE(server) << server.error();

  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* body;
    const char* allow;           // nullptr: no Allow header
    const char* content_length;  // checked when given (HEAD's answer has no body)
  };
  // HEAD is served by a GET route, whose handler sees HEAD as the method: get:HEAD:- is 10 bytes,
  // and Content-Length says so although no body is sent. For the answer in pieces the length is 5
  // + 6 + 5 = 16. A known path with a method it does not take gives 405 and an Allow header, while
  // an empty segment or one too many matches no route and gives 404. Literal segments are compared
  // by case, so LIT falls to the parameter route.
  const Case cases[] = {
      {"GET", "/get", 200, "get:GET:-", nullptr, nullptr},
      {"HEAD", "/get", 200, "", nullptr, "10"},
      {"POST", "/get", 405, "", "GET,HEAD", nullptr},
      {"DELETE", "/get", 405, "", "GET,HEAD", nullptr},
      {"POST", "/post", 200, "post:POST:-", nullptr, nullptr},
      {"GET", "/post", 405, "", "POST", nullptr},
      {"HEAD", "/post", 405, "", "POST", "0"},
      {"GET", "/x/lit", 200, "lit:GET:-", nullptr, nullptr},
      {"HEAD", "/x/lit", 200, "", nullptr, "10"},
      // The literal segment wins: its route refuses POST rather than handing it to the parameter route.
      {"POST", "/x/lit", 405, "", "GET,HEAD", nullptr},
      {"POST", "/x/other", 200, "param:POST:other", nullptr, nullptr},
      {"POST", "/x/a%20b%2Flit", 200, "param:POST:a b/lit", nullptr, nullptr},
      {"POST", "/x/LIT", 200, "param:POST:LIT", nullptr, nullptr},
      {"GET", "/x/other", 405, "", "POST", nullptr},
      {"POST", "/x/", 404, "", nullptr, nullptr},
      {"GET", "/x/lit/more", 404, "", nullptr, nullptr},
      {"GET", "/nothing", 404, "", nullptr, nullptr},
      {"GET", "/pieces", 200, "head:shared:tail", nullptr, "16"},
      {"HEAD", "/pieces", 200, "", nullptr, "16"},
  };
  for (const auto& c : cases) {
    auto r = Client(port).send(c.method, c.target);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.body) << c.method << " " << c.target;
    // Compared in every case, so a stray Allow header on a 200 or 404 fails as well.
    EXPECT_EQ(r->header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt)
        << c.method << " " << c.target;
    if (c.content_length) {
      EXPECT_EQ(r->header("content-length"), c.content_length) << c.method << " " << c.target;
    }
  }
  auto r = Client(port).send("GET", "/pieces");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->header("content-type"), "text/plain");
  EXPECT_EQ(r->header("x-note"), std::nullopt);
  // Had the line break in x-note been sent as given, the text after it would have been read as a
  // header field of its own.
  EXPECT_EQ(r->header("x-injected"), std::nullopt);
  (*server)->shutdown();
  // The stop is asked for first and then waited for; a server that has not finished within five
  // seconds makes wait_done false.
  EXPECT_TRUE((*server)->wait_done(std::chrono::seconds(5)));
}

// FF never occurs in UTF-8 and C3 lacks its second byte. C0 AF is a two-byte spelling of the
// slash, ED A0 80 stands for the surrogate U+D800, and F4 90 80 80 for U+110000, one past the last
// code point. No token is sent in a header, so the 400 shows that the segment is decoded before it
// is judged as a token.
TEST(Framework, PathSegmentMustBeUtf8) {
  Served s;
  // Overlong forms and surrogates are not UTF-8 either.
  for (const char* seg : {"%FF", "%C3", "%C0%AF", "%ED%A0%80", "%F4%90%80%80"}) {
    auto r = Client(s.port).send("GET", std::string("/mcp/") + seg);
    ASSERT_TRUE(r) << seg;
    EXPECT_EQ(r->status, 400u) << seg;
    EXPECT_EQ(r->body, "Invalid URL: path segment is not valid UTF-8") << seg;
  }
  // Valid UTF-8 gets through the decoding and is then judged as a token, so the answer is 401
  // rather than 400.
  auto r = Client(s.port).send("GET", "/mcp/caf%C3%A9");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401u);
}

// A route's query reader runs on the head: its refusal comes before the body limit and the access checks, and keeps
// the connection when no body is left unread; a route without one never refuses a query and is handed nothing.
TEST(Framework, QueryReaderRunsOnTheHead) {
  using mcp_server::HttpResponse;
  using mcp_server::RouteRequest;
  // Echoes what the query reader handed on, or a dash if nothing, and the number of body bytes, so
  // read:x:3 means that the reader gave x and three bytes of body arrived.
  auto answer = [](std::string name) {
    return [name](const RouteRequest& r) {
      return HttpResponse{200, {}, name + ":" + r.from_query.value_or("-") + ":" + std::to_string(r.body.size())};
    };
  };
  // The empty methods lists let both GET and POST through in the cases below, so a refusal there
  // never comes from the method.
  mcp_server::Router router = {
      {.path = "/read",
       .methods = {},
       .handler = answer("read"),
       .read_query = [](std::string_view query) -> std::expected<std::optional<std::string>, std::string> {
         // The text handed to unexpected is the body of the 400 answer, unchanged.
         if (query.find("bad") != std::string_view::npos) return std::unexpected("refused " + std::string(query));
         // An empty query hands on nothing rather than an empty string, which is why a plain GET
         // of /read answers with a dash.
         if (query.empty()) return std::nullopt;
         return std::string(query);
       },
       .check = [](const RouteRequest& r) -> std::optional<HttpResponse> {
         // An optional without a value is unequal to deny, so a request without a query passes
         // this check.
         if (r.from_query == "deny") return HttpResponse::empty(401);
         return std::nullopt;
       }},
      {.path = "/plain", .methods = {}, .handler = answer("plain")},
  };
  auto port = free_port();
  auto server = mcp_server::HttpServer::start(port, router);
  ASSERT_TRUE(server) << server.error();
  const std::string over(mcp_server::kBodyLimit + 1, ' ');
  struct Case {
    const char* method;
    const char* target;
    // A reference, so that the body just over the limit is not copied into its rows. The named
    // strings are declared before the array and outlive it; the temporary made from abc lives as
    // long as the array, because the braces bind it directly to this member.
    const std::string& body;
    unsigned status;
    const char* answer;
    bool closes;
  };
  const std::string none;
  // Pairs of faults show the order. A bad query with an oversized body is 400, not 413, and deny
  // together with bad is 400, not 401, so the reader comes before both the body limit and the
  // check. The 401 from the check closes the connection even though the request had no body, while
  // a refusal by the reader keeps it open unless a body is left unread.
  const Case cases[] = {
      {"GET", "/read?x=1", none, 200, "read:x=1:0", false},
      {"GET", "/read", none, 200, "read:-:0", false},
      {"POST", "/read?x", "abc", 200, "read:x:3", false},
      {"GET", "/read?bad", none, 400, "refused bad", false},
      {"POST", "/read?bad", over, 400, "refused bad", true},
      {"POST", "/read?x", over, 413, "Failed to buffer the request body: length limit exceeded", true},
      {"GET", "/read?deny", none, 401, "", true},
      {"GET", "/read?deny&bad", none, 400, "refused deny&bad", false},
      {"GET", "/plain?bad", none, 200, "plain:-:0", false},
      {"POST", "/plain?deny", over, 413, "Failed to buffer the request body: length limit exceeded", true},
  };
  for (const auto& c : cases) {
    Client client(port);
    auto r = client.send(c.method, c.target, c.body);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->body, c.answer) << c.method << " " << c.target;
    EXPECT_EQ(r->header("connection") == "close", c.closes) << c.method << " " << c.target;
    // A kept connection serves the next request.
    if (!c.closes) {
      auto next = client.send("GET", "/plain");
      ASSERT_TRUE(next) << c.method << " " << c.target;
      EXPECT_EQ(next->body, "plain:-:0");
    }
  }
  (*server)->shutdown();
  EXPECT_TRUE((*server)->wait_done(std::chrono::seconds(5)));
}

// With the token right, the method alone decides: DELETE succeeds with nothing to say, GET gets an
// explanation with its 405, and the other refused methods get an empty one.
TEST(Endpoint, MethodsAfterTheChecks) {
  Served s;
  Hs auth = {{"Authorization", "Bearer " + kToken}};
  auto r = Client(s.port).send("GET", "/mcp", "", auth);
  EXPECT_EQ(r->status, 405u);
  EXPECT_EQ(r->body,
            R"({"error":"no_stream","message":"this server has no server-to-client stream; POST JSON-RPC requests to this URL"})");
  r = Client(s.port).send("DELETE", "/mcp", "", auth);
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, "");
  for (const char* m : {"PUT", "PATCH", "OPTIONS"}) {
    r = Client(s.port).send(m, "/mcp", "", auth);
    EXPECT_EQ(r->status, 405u) << m;
    EXPECT_EQ(r->body, "") << m;
  }
  // An empty body passes the access checks and fails only as JSON. There is no id to give back, so
  // the id is null.
  r = Client(s.port).send("POST", "/mcp", "", auth);
  EXPECT_EQ(r->status, 400u);
  auto body = r->json_body();
  EXPECT_EQ(body["error"]["code"], -32700);
  EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with("parse error: "));
  EXPECT_TRUE(body["id"].is_null());
}

TEST(Endpoint, BodiesNestedTooDeeplyAreParseErrors) {
  Served s;
  // Gives arrays inside arrays, so nested(3) is [[[]]]. A body may be 128 levels deep: the request
  // object plus 127 arrays is exactly that and passes, while the object plus 128 arrays makes 129
  // and fails.
  auto nested = [](std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  // The request object is the first level; brackets inside strings do not count.
  auto r = s.post(json::parse(R"({"jsonrpc":"2.0","method":"ping","params":{"x":"[[[["},"id":)" + nested(127) + "}"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u) << r->body;
  EXPECT_EQ(r->json_body()["id"].dump(), nested(127));
  // Deep enough that a reader recursing without a limit could run out of stack. The depth is tried
  // in the id, in params and in a batch, as a limit kept in only one of these places would not
  // help the others.
  const std::string deep = nested(200000);
  for (const std::string& body : {R"({"jsonrpc":"2.0","method":"ping","id":)" + nested(128) + "}",
                                  R"({"jsonrpc":"2.0","id":)" + deep + R"(,"method":"ping"})",
                                  R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":)" + deep + "}",
                                  "[" + deep + "]"}) {
    r = Client(s.port).send("POST", "/mcp", body, {{"Authorization", "Bearer " + kToken}});
    ASSERT_TRUE(r) << body.size();
    EXPECT_EQ(r->status, 400u);
    auto answer = r->json_body();
    EXPECT_EQ(answer["error"]["code"], -32700);
    // Null even for the body whose id 1 stands before the fault: nothing is used from a body that
    // did not parse.
    EXPECT_TRUE(answer["id"].is_null());
    EXPECT_TRUE(answer["error"]["message"].get<std::string>().starts_with("parse error: recursion limit exceeded at line 1"))
        << answer.dump();
  }
}

// Half of a surrogate pair, as JSON.stringify writes it, reads as U+FFFD instead of failing the whole body.
TEST(Endpoint, LoneSurrogatesReadAsReplacements) {
  Served s;
  auto r = Client(s.port).send("POST", "/mcp", R"({"jsonrpc":"2.0","id":"r\ud83d","method":"ping"})",
                               {{"Authorization", "Bearer " + kToken}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200u) << r->body;
  // The three bytes EF BF BD are U+FFFD in UTF-8; the r before the broken escape is kept.
  EXPECT_EQ(r->json_body()["id"], "r\xEF\xBF\xBD");
}

// These requests name no protocol version in a header or in _meta, which is what places them in
// the handshake era.
TEST(Eras, LegacyRequestsAndTheSessionHeader) {
  Served s;
  auto r = s.post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  ASSERT_EQ(r->status, 200u);
  EXPECT_EQ(r->header("mcp-session-id")->size(), 32u);
  // In the handshake era ping answers an empty result.
  EXPECT_EQ(r->body, R"({"id":1,"jsonrpc":"2.0","result":{}})");

  auto fresh = *r->header("mcp-session-id");
  // Twelve hex digits, a 4 and nineteen more make 32: the form of a version 4 UUID written without
  // its hyphens.
  EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{12}4[0-9a-f]{19}"))) << fresh;
  // Repeats the request without a session header, which must get an id of its own. When the client
  // sends one, as in the next request, that value comes back as it is, even one as short as abc.
  r = s.post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}});
  EXPECT_NE(r->header("mcp-session-id"), fresh);

  r = s.post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, {{"mcp-session-id", "abc"}});
  EXPECT_EQ(r->header("mcp-session-id"), "abc");

  struct Init {
    json version;
    const char* negotiated;
  };
  // A version that the handshake era knows is agreed to as asked. Everything else is answered with
  // 2025-11-25: no version, a number, a known version with a blank behind it, and 2026-07-28,
  // which belongs to the era without a handshake.
  const Init inits[] = {{"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"}, {"2026-07-28", "2025-11-25"},
                        {nullptr, "2025-11-25"},       {"2025-03-26 ", "2025-11-25"}, {7, "2025-11-25"}};
  for (const auto& c : inits) {
    json params = json::object();
    // A null in the table stands for params that lack protocolVersion altogether, not for a null
    // that is sent.
    if (!c.version.is_null()) params["protocolVersion"] = c.version;
    r = s.post(json{{"jsonrpc", "2.0"}, {"id", "i"}, {"method", "initialize"}, {"params", params}});
    auto res = r->json_body()["result"];
    EXPECT_EQ(res["protocolVersion"], c.negotiated) << c.version;
    // The outer parentheses are needed: without them the preprocessor would split the macro's
    // arguments at the commas inside the braces.
    EXPECT_EQ(res["serverInfo"], (json{{"name", "Brindlewick"}, {"version", "0.5.1"}}));
    EXPECT_EQ(res["capabilities"], (json{{"tools", {{"listChanged", false}}}}));
    EXPECT_EQ(res["resultType"], "complete");
    EXPECT_TRUE(res["instructions"].get<std::string>().starts_with("Brindlewick gives read-only SQL access"));
  }
  // initialize without an id is answered with id null; an unknown notification is not.
  r = s.post(json{{"jsonrpc", "2.0"}, {"method", "initialize"}});
  EXPECT_TRUE(r->json_body()["id"].is_null());
  r = s.post(json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}});
  EXPECT_EQ(r->status, 202u);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(r->header("mcp-session-id"));
  // A known method without an id is run and answered with id null, also without a handshake before it.
  r = s.post(json{{"jsonrpc", "2.0"}, {"method", "ping"}});
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"id":null,"jsonrpc":"2.0","result":{}})");
  r = s.post(json{{"jsonrpc", "2.0"}, {"method", "tools/list"}});
  EXPECT_TRUE(r->json_body()["id"].is_null());
  EXPECT_EQ(r->json_body()["result"]["tools"].size(), tools::definitions().size());
  r = s.post(json{{"jsonrpc", "2.0"}, {"id", 3}, {"method", "Ping"}});
  EXPECT_EQ(r->json_body()["error"], (json{{"code", -32601}, {"message", "method not found: Ping"}}));
  // A bare number is valid JSON but no request. The HTTP status stays 200 because in this era the
  // error travels in the JSON-RPC answer; 400 is kept for bodies that do not parse and for refused
  // batches.
  r = s.post(json(7));
  EXPECT_EQ(r->status, 200u);
  EXPECT_EQ(r->body, R"({"error":{"code":-32600,"message":"invalid request: no method"},"id":null,"jsonrpc":"2.0"})");
}

// Small requests are answered without building a JSON value; whatever the body, the answer is the one the full
// reader and the era's handler give.
TEST(Eras, SmallRequestsAnswerAsTheFullReaderDoes) {
  Served s;
  // Works out the expected answer without HTTP by calling the full reader and then the handler of
  // the request's era. A parse failure is 400, a modern request has the status its handler chose,
  // and a handshake-era request is 200, or 202 when there is nothing to answer.
  auto full_answer = [](const Hs& headers, const std::string& body) -> std::pair<unsigned, std::string> {
    auto compact = [](const json& j) { return bwjson::to_text(j); };
    // None of the bodies below names a tool to run, so the context can do with null for its other
    // two members.
    mcp_server::Ctx ctx{nullptr, std::make_shared<const std::string>(kToken), nullptr};
    auto parsed = mcp_server::read_json_body(body);
    if (!parsed)
      return {400u, compact(mcp_server::rpc_error(nullptr, -32700, "parse error: " + parsed.error(), std::nullopt))};
    if (mcp_server::era_of(headers, *parsed) == mcp_server::Era::modern) {
      auto res = mcp_server::handle_modern(ctx, headers, *parsed);
      std::string out;
      res.append_body_to(out);
      return {res.status, out};
    }
    auto answer = mcp_server::handle_legacy(ctx, *parsed);
    if (!answer) return {202u, ""};
    return {200u, compact(*answer)};
  };
  // Several ids sit on either side of a 64-bit integer's range: 123456789012345678 fits,
  // 12345678901234567890 is past the signed maximum but within the unsigned one, and
  // -9223372036854775809 is one below the signed minimum. Others, such as -0, 1.0 and 1e2, are
  // valid numbers that a conversion would write back differently. A shortcut must either echo them
  // exactly or leave them to the full reader.
  const std::string bodies[] = {
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})",
      " \t{ \"method\" : \"tools/list\" ,\r\n \"id\" : \"a/b c\" , \"jsonrpc\" : \"2.0\" }\n ",
      R"({"method":"tools/list","id":"x","jsonrpc":"1.0","z":false,"n":null,"t":true,"e":""})",
      R"({"method":"tools/list"})",
      R"({"method":"ping","id":-12})",
      R"({"method":"ping","id":123456789012345678})",
      R"({"method":"ping","id":-123456789012345678})",
      R"({"method":"ping","id":0})",
      R"({"method":"ping","id":null})",
      R"({"method":"ping","id":true})",
      R"({"method":"ping","id":""})",
      R"({"method":"ping"})",
      // Ids whose text does not read back as written.
      R"({"method":"ping","id":12345678901234567890})",
      R"({"method":"ping","id":-9223372036854775809})",
      R"({"method":"ping","id":-0})",
      R"({"method":"ping","id":1.0})",
      R"({"method":"ping","id":1e2})",
      R"({"method":"tools/list","id":"caf\u00e9"})",
      "{\"method\":\"tools/list\",\"id\":\"caf\xC3\xA9\"}",
      R"({"method":"ping","id":"a\"b"})",
      R"({"method":"ping","id":"\/"})",
      // Members that are not scalars, too many members, other methods.
      R"({"method":"ping","id":1,"params":{}})",
      R"({"method":"tools/list","id":1,"params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}}})",
      R"({"method":"ping","id":[1]})",
      R"({"method":"tools/list","id":1,"params":null})",
      R"({"method":"ping","id":1,"params":5})",
      R"({"method":"tools/list","id":1,"params":"x"})",
      R"({"id":1,"method":"ping","a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7})",
      R"({"method":"tools/call","id":1})",
      R"({"method":"Ping","id":1})",
      R"({"method":7,"id":1})",
      R"({"id":1})",
      R"({})",
      // Not JSON, or refused by the full reader.
      R"({"method":"ping","id":1,"id":2})",
      R"({"method":"ping","method":"tools/list","id":1})",
      R"({"method":"tools/list","id":01})",
      R"({"method":"tools/list","id":-})",
      R"({"method":"ping","id":1}x)",
      R"({"method":"ping","id":1,})",
      R"({"method":"ping","id":tru})",
      R"({"method":"ping" "id":1})",
      R"({"method":"ping","id":1)",
      "\xEF\xBB\xBF{\"method\":\"ping\",\"id\":1}",
      "{\"method\":\"ping\",\"id\":\"a\x01\"}",
      "{\"method\":\"ping\",\"id\":\"\xFF\"}",
  };
  // The era depends on the headers as well as on the body, so every body is tried under each set:
  // no version, a handshake version, the modern one, a handshake version with a trailing blank and
  // an unknown one.
  const Hs header_sets[] = {{}, {{"MCP-Protocol-Version", "2025-06-18"}}, {{"MCP-Protocol-Version", "2026-07-28"}},
                            {{"MCP-Protocol-Version", "2025-06-18 "}}, {{"MCP-Protocol-Version", "x"}}};
  for (const auto& headers : header_sets) {
    for (const auto& body : bodies) {
      // Authorization is added only to what goes over the wire. full_answer gets the headers
      // without it, as it starts after the access checks.
      auto sent = headers;
      sent.emplace_back("Authorization", "Bearer " + kToken);
      auto r = Client(s.port).send("POST", "/mcp", body, sent);
      ASSERT_TRUE(r) << body;
      auto [status, expected] = full_answer(headers, body);
      EXPECT_EQ(r->status, status) << body;
      // Compared as text, so that the order of keys and the spelling of numbers must agree as
      // well.
      EXPECT_EQ(r->body, expected) << body;
    }
  }
}

TEST(Eras, BatchesAreLegacyOnly) {
  Served s;
  // Four entries give three answers: the notification gets none, and the bare 7 is answered with
  // an error in its place rather than failing the batch. The answers keep the order of the
  // entries, so the checks below can go by index.
  auto r = s.post(json::array({json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}},
                               json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, 7,
                               json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "prompts/list"}}}));
  ASSERT_EQ(r->status, 200u);
  auto answers = r->json_body();
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0]["id"], 1);
  EXPECT_EQ(answers[1]["error"]["code"], -32600);
  EXPECT_EQ(answers[2]["result"]["prompts"], json::array());
  EXPECT_EQ(answers[2]["result"]["cacheScope"], "private");
  EXPECT_EQ(answers[2]["result"]["ttlMs"], 3600000);
  EXPECT_TRUE(r->header("mcp-session-id"));

  // An empty batch leaves nothing to answer and so gets the same 202 as a lone notification.
  r = s.post(json::array());
  EXPECT_EQ(r->status, 202u);
  EXPECT_TRUE(r->header("mcp-session-id"));

  // The connection is confirmed so that the tool call in the next batch could really run. Without
  // this, the empty call list at the end would not show that the batch was refused before its
  // first entry was carried out.
  s.state.set_status("id-1", "connected");
  // A version in _meta puts a request in the modern era whichever version it names, here even one
  // that the handshake era also knows. One such entry is enough to have the whole batch refused.
  json modern = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"},
                 {"params", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2025-06-18"}}}}}};
  json call = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"},
               {"params", {{"name", "run_sql"}, {"arguments", {{"connection", "VXR"}, {"sql", "select 1 from dual"}}}}}};
  r = s.post(json::array({call, modern}));
  EXPECT_EQ(r->status, 400u);
  EXPECT_EQ(r->json_body()["error"]["message"], "batches are not part of protocol 2026-07-28; send one request per POST");
  EXPECT_TRUE(s.backend->calls().empty());
}

// An id comes back as its client wrote it, however large or however written, in both eras and in batches; a number
// the reader cannot hold anywhere else still fails the body.
TEST(Eras, IdsAreEchoedAsWritten) {
  Served s;
  // 401 digits, whereas the largest double is about 1.8 times ten to the 308th, so no conversion
  // to a number could give this id back.
  const std::string huge = "9" + std::string(400, '0');  // past a double's range
  const std::string meta = R"("params":{"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})";
  const Hs modern = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "ping"}};
  struct Case {
    std::string body;
    Hs headers;
    unsigned status;
    std::string answer;  // the whole body, or (for a parse error) the start of its message
  };
  // Expected answers are joined as text. Building them through a JSON value would rewrite ids such
  // as 1.50 or 1e2 before the comparison and hide the very change the test looks for.
  auto pong = [](const std::string& id) { return R"({"id":)" + id + R"(,"jsonrpc":"2.0","result":{}})"; };
  auto ping = [](const std::string& id) { return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"ping"})"; };
  std::vector<Case> cases;
  const std::vector<std::string> ids = {"18446744073709551616", "-9223372036854775809", "18446744073709551615", huge,
                                        "1e400", "-0", "1.0", "1.50", "1e2", "-1E-7", "0"};
  for (const auto& id : ids) cases.push_back({ping(id), {}, 200, pong(id)});
  cases.push_back({"[" + ping("18446744073709551616") + "," + ping(huge) + "," + ping("2") + "]", {}, 200,
                   "[" + pong("18446744073709551616") + "," + pong(huge) + "," + pong("2") + "]"});
  cases.push_back({R"({"jsonrpc":"2.0","id":18446744073709551616,"method":"ping",)" + meta + "}", modern, 200,
                   R"({"id":18446744073709551616,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/)"
                   R"(serverInfo":{"name":"Brindlewick","version":"0.5.1"}},"resultType":"complete"}})"});
  // Error answers echo the id too. In the modern era an unknown method is a 404, where the
  // handshake era reports the same error with 200.
  cases.push_back({R"({"jsonrpc":"2.0","id":)" + huge + R"(,"method":"Ping",)" + meta + "}",
                   {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "Ping"}}, 404,
                   R"({"error":{"code":-32601,"message":"method not found: Ping"},"id":)" + huge + R"(,"jsonrpc":"2.0"})"});
  // Still not JSON, or still past the reader elsewhere than in an id.
  const std::vector<std::string> refused = {R"({"jsonrpc":"2.0","id":1e400,"method":"ping","params":{"x":1e400}})",
                                            R"({"jsonrpc":"2.0","id":1,"method":"ping","params":{"id":1e400}})",
                                            R"({"jsonrpc":"2.0","id":1.2.3,"method":"ping"})",
                                            R"({"jsonrpc":"2.0","id":1e400,"method":"ping",})",
                                            "[" + ping("1e400") + ",{\"id\":1e400 x}]"};
  // All of these are sent without version headers. An id that is fine by itself must not rescue a
  // body with a fault elsewhere, and an id inside params is an ordinary number, not the request's
  // id.
  for (const auto& body : refused) cases.push_back({body, {}, 400, "parse error: "});
  for (const auto& c : cases) {
    auto headers = c.headers;
    headers.emplace_back("Authorization", "Bearer " + kToken);
    auto r = Client(s.port).send("POST", "/mcp", c.body, headers);
    ASSERT_TRUE(r) << c.body;
    EXPECT_EQ(r->status, c.status) << c.body;
    if (c.status == 400) {
      auto error = r->json_body()["error"];
      EXPECT_EQ(error["code"], -32700) << c.body;
      EXPECT_TRUE(error["message"].get<std::string>().starts_with(c.answer)) << c.body << ": " << r->body;
    } else {
      EXPECT_EQ(r->body, c.answer) << c.body;
    }
  }
  // A fault after a long id is placed where the client wrote it: the x stands 24 bytes past the id's start.
  auto r = Client(s.port).send("POST", "/mcp", R"({"id":)" + huge + R"(,"method":"ping" x})",
                               {{"Authorization", "Bearer " + kToken}});
  ASSERT_TRUE(r);
  // Columns count from 1: six characters stand before the id, the id has 401, and the x is the
  // eighteenth character after it. That makes 6 + 401 + 18 = 425, which is 24 plus the id's
  // length. A reader that swapped the id for something shorter before parsing would have to
  // correct its position to report this.
  EXPECT_NE(r->json_body()["error"]["message"].get<std::string>().find("column " + std::to_string(24 + huge.size())),
            std::string::npos)
      << r->body;
}

TEST(Eras, ModernHeaderRules) {
  Served s;
  const std::string meta_missing =
      "the request body has no `params._meta.io.modelcontextprotocol/protocolVersion`; a 2026-07-28 request carries "
      "its protocol version in _meta and in the MCP-Protocol-Version header";
  // Builds a request that names its version in params._meta, which is what makes it a modern one.
  // With id set to false it becomes a notification. The params are taken by value, so adding _meta
  // leaves the caller's object as it was for the next case.
  auto with_meta = [](const char* version, const char* method, json params = json::object(), bool id = true) {
    params["_meta"]["io.modelcontextprotocol/protocolVersion"] = version;
    json r = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    if (id) r["id"] = 1;
    return r;
  };
  struct Case {
    json body;
    Hs headers;
    unsigned status;
    std::int64_t code;  // 0: a result
    std::string message;
  };
  json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  // With no arguments, a call that gets past the header rules ends in the tool's own complaint.
  // That still travels as a result, so such a case expects status 200 and code 0.
  json run_sql_params = {{"name", "run_sql"}, {"arguments", json::object()}};
  // A version header alone can select the era, and blanks around it do not count. A modern request
  // must repeat its version and method, and for tools/call the tool's name, in headers that agree
  // with the body. A name with bytes outside ASCII counts as missing rather than as a mismatch.
  // The base64 form is decoded before it is compared, but without its padding it is taken as sent
  // and fails to match. An empty Mcp-Name does agree with a call that has no name, so that case
  // gets as far as the unknown tool.
  const Case cases[] = {
      {ping, {{"MCP-Protocol-Version", "2026-07-28"}}, 400, -32020, meta_missing},
      {ping, {{"MCP-Protocol-Version", " 2025-06-18 "}}, 200, 0, ""},
      {ping, {{"MCP-Protocol-Version", "2025-6-18"}}, 400, -32022, "Unsupported protocol version"},
      {ping, {{"MCP-Protocol-Version", ""}}, 400, -32022, "Unsupported protocol version"},
      {with_meta("2025-06-18", "ping"), {{"MCP-Protocol-Version", "2025-06-18"}, {"Mcp-Method", "ping"}}, 200, 0, ""},
      {with_meta("2025-06-18", "initialize"), {{"MCP-Protocol-Version", "2025-06-18"}, {"Mcp-Method", "initialize"}}, 404,
       -32601,
       "method not found: initialize — a request declaring protocol 2025-06-18 has no handshake; call any method "
       "directly, or use a legacy version (2025-11-25, 2025-06-18, 2025-03-26, 2024-11-05) with initialize"},
      {with_meta("2026-07-28", "ping"), {{"Mcp-Method", "ping"}}, 400, -32020, "required header MCP-Protocol-Version is missing"},
      {with_meta("2026-07-28", "ping"), {{"MCP-Protocol-Version", "2025-11-25"}, {"Mcp-Method", "ping"}}, 400, -32020,
       "Header mismatch: MCP-Protocol-Version header value '2025-11-25' does not match body value '2026-07-28'"},
      {with_meta("2026-07-28", "ping"), {{"MCP-Protocol-Version", "2026-07-28"}}, 400, -32020, "required header Mcp-Method is missing"},
      {with_meta("2026-07-28", "ping"), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/list"}}, 400, -32020,
       "Header mismatch: Mcp-Method header value 'tools/list' does not match body value 'ping'"},
      {with_meta("2026-07-28", "tools/call", run_sql_params),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}}, 400, -32020,
       "required header Mcp-Name is missing on a tools/call request"},
      {with_meta("2026-07-28", "tools/call", run_sql_params),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?cnVuX3NxbA==?="}},
       200, 0, ""},
      {with_meta("2026-07-28", "tools/call", run_sql_params),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "=?base64?cnVuX3NxbA?="}}, 400,
       -32020, "Header mismatch: Mcp-Name header value '=?base64?cnVuX3NxbA?=' does not match body value 'run_sql'"},
      {with_meta("2026-07-28", "tools/call", run_sql_params),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "run_sql\xC3\xA9"}}, 400,
       -32020, "required header Mcp-Name is missing on a tools/call request"},
      {with_meta("2026-07-28", "tools/call"), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", ""}},
       200, -32602, "Unknown tool: "},
      {with_meta("2026-07-28", "tools/call", {{"name", "nope"}}),
       {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "nope"}}, 200, -32602,
       "Unknown tool: nope"},
      {with_meta("2026-07-28", "nope/x"), {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "nope/x"}}, 404, -32601,
       "method not found: nope/x"},
      {with_meta("2026-07-28", "ping", json::object(), false), {{"MCP-Protocol-Version", "2026-07-28"}}, 400, -32020,
       "required header Mcp-Method is missing"},
      {json{{"params", {{"_meta", {{"io.modelcontextprotocol/protocolVersion", "2026-07-28"}}}}}}, {}, 400, -32600,
       "invalid request: no method"},
      {with_meta("2099-01-01", "ping"), {{"MCP-Protocol-Version", "2099-01-01"}, {"Mcp-Method", "ping"}}, 400, -32022,
       "Unsupported protocol version"},
  };
  for (const auto& c : cases) {
    auto r = s.post(c.body, c.headers);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status) << c.body.dump();
    // Only the header " 2025-06-18 " without a body version puts a request in the handshake era.
    bool legacy = c.headers.size() == 1 && c.headers[0].second == " 2025-06-18 ";
    EXPECT_EQ(r->header("mcp-session-id").has_value(), legacy) << c.body.dump();
    auto body = r->json_body();
    if (c.code == 0) {
      EXPECT_TRUE(body.contains("result")) << body.dump();
    } else {
      EXPECT_EQ(body["error"]["code"], c.code) << body.dump();
      EXPECT_EQ(body["error"]["message"], c.message) << body.dump();
    }
    if (c.code == -32022) {
      // The list covers both eras, newest first, so a refused client can pick a version to try
      // again with.
      EXPECT_EQ(body["error"]["data"]["supported"],
                json::array({"2026-07-28", "2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"}));
      EXPECT_TRUE(body["error"]["data"]["requested"].is_string());
    }
    if (c.code == -32602) {
      EXPECT_EQ(body["error"]["data"]["available"][1], "run_sql");
      EXPECT_EQ(body["error"]["data"]["hint"], "call tools/list");
    }
  }
  // A notification in order is accepted and nothing runs.
  auto r = s.modern("tools/call", {{"name", "run_sql"}, {"arguments", {{"connection", "VXR"}, {"sql", "select 1 from dual"}}}}, false);
  EXPECT_EQ(r->status, 202u);
  EXPECT_EQ(r->body, "");
  EXPECT_TRUE(s.backend->calls().empty());
}

TEST(Eras, HeaderValuesInTheirBase64Form) {
  // run_sql is seven bytes, so its base64 ends in bA==, where the A leaves four unused bits at
  // zero; with B the lowest of them is set and the value is kept as sent. The wrapper needs at
  // least 11 characters, 9 in front and 2 behind. =?base64?= has only 10, its last question mark
  // would have to serve both ends, and so it stays as it is. The underscore belongs to the URL
  // form of base64, not to the standard one.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"run_sql", "run_sql"},
      {"=?base64?cnVuX3NxbA==?=", "run_sql"},
      {"=?base64?" "?=", ""},  // split so that it is no trigraph
      {"=?base64?=", "=?base64?="},
      {"=?base64?w6k=?=", "\xC3\xA9"},
      // An invalid UTF-8 byte becomes U+FFFD.
      {"=?base64?/w==?=", "\xEF\xBF\xBD"},
      // Not standard base64 with its padding and zero unused bits: kept as sent.
      {"=?BASE64?cnVuX3NxbA==?=", "=?BASE64?cnVuX3NxbA==?="},
      {"=?base64?cnVuX3NxbA?=", "=?base64?cnVuX3NxbA?="},
      {"=?base64?cnVuX3NxbB==?=", "=?base64?cnVuX3NxbB==?="},
      {"=?base64?cn Vu?=", "=?base64?cn Vu?="},
      {"=?base64?cnVu_3Nx?=", "=?base64?cnVu_3Nx?="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mcp_server::decode_header_value(in), out) << in;
}

TEST(Dispatch, MethodResultsAreSortedAndCompact) {
  Served s;
  auto r = s.modern("ping");
  // In this era even ping carries metadata in its result, unlike the empty object of the handshake
  // era.
  EXPECT_EQ(r->body,
            R"({"id":1,"jsonrpc":"2.0","result":{"_meta":{"io.modelcontextprotocol/serverInfo":{"name":"Brindlewick","version":"0.5.1"}},"resultType":"complete"}})");
  r = s.modern("tools/list");
  auto res = r->json_body()["result"];
  ASSERT_EQ(res["tools"].size(), tools::definitions().size());
  // Exactly three fields for each tool, so anything else from a tool's definition that found its
  // way into the listing would fail here.
  for (const auto& t : res["tools"]) EXPECT_EQ(t.size(), 3u);
  EXPECT_EQ(res["tools"][0]["name"], "list_connections");
  EXPECT_EQ(res["ttlMs"], 3600000);
  r = s.modern("server/discover");
  res = r->json_body()["result"];
  EXPECT_EQ(res["supportedVersions"][0], "2026-07-28");
  EXPECT_EQ(res["instructions"], mcp_server::INSTRUCTIONS);
  // Answered with an empty list rather than as an unknown method.
  r = s.modern("resources/list");
  EXPECT_EQ(r->json_body()["result"]["resources"], json::array());
}

// Holds four tool calls inside the backend and then sends a ping. If waiting calls took up the
// threads that serve connections, the ping would get no answer until the calls were let go.
TEST(Endpoint, ToolCallsWaitOffTheServingThreads) {
  Served s;
  s.state.set_status("id-1", "connected");
  std::promise<void> release;
  // One promise has to free four waiting calls, so the future is shared and the hook keeps its own
  // copy. The counter is captured by reference, which holds because every call is joined before
  // the counter goes out of scope.
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  s.backend->before_query = [gate, &waiting] {
    ++waiting;
    gate.wait();
  };
  // "\/" is a JSON escape of "/": the method is still tools/call.
  const std::string escaped =
      R"({"jsonrpc":"2.0","id":1,"method":"tools\/call","params":{"name":"run_sql","arguments":{"connection":"VXR","sql":"select 1 from dual"}}})";
  std::vector<std::thread> calls;
  // Sized in advance: each thread writes only its own element, which needs no lock as long as the
  // vector is not resized. A 0 stands for a call that got no answer.
  std::vector<unsigned> statuses(4);
  for (std::size_t i = 0; i < statuses.size(); ++i)
    calls.emplace_back([&, i] {
      auto r = Client(s.port).send("POST", "/mcp", escaped, {{"Authorization", "Bearer " + kToken}});
      statuses[i] = r ? r->status : 0;
    });
  // Every call waits in the backend before the ping is sent; the bounds only end waits that would never end.
  for (int i = 0; i < 3000 && waiting < 4; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto ping = std::async(std::launch::async, [&] { return s.post(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}}); });
  // Decided before the calls are let go. Afterwards a ping that had been stuck behind them would
  // be answered as well, and the test could not tell the difference.
  bool answered = ping.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Released and joined ahead of the checks, because destroying a thread that is still joinable
  // ends the whole process.
  release.set_value();
  for (auto& t : calls) t.join();
  EXPECT_TRUE(answered) << "a ping waited behind tool calls";
  EXPECT_EQ(ping.get()->status, 200u);
  EXPECT_EQ(waiting.load(), 4);
  EXPECT_EQ(statuses, std::vector<unsigned>(4, 200u));
}

// Whether a body leaves the serving threads is read once from the parsed body: only a tools/call of a catalogued tool
// that passed its era's checks does, and the answering reuses the tool found there.
TEST(Endpoint, ABodyIsReadOnceForWhetherItRunsATool) {
  // Builds a tools/call for the given name. The version in _meta makes it a modern request, and
  // leaving out the id makes it a notification.
  auto call = [](const char* name, bool modern = false, bool id = true) {
    json r = {{"jsonrpc", "2.0"}, {"method", "tools/call"}, {"params", {{"name", name}, {"arguments", json::object()}}}};
    if (modern) r["params"]["_meta"]["io.modelcontextprotocol/protocolVersion"] = "2026-07-28";
    if (id) r["id"] = 1;
    return r;
  };
  // Mcp-Name says run_sql for all modern cases, so the one whose body asks for fetch_rows
  // contradicts its header and is due a 400.
  const Hs modern = {{"MCP-Protocol-Version", "2026-07-28"}, {"Mcp-Method", "tools/call"}, {"Mcp-Name", "run_sql"}};
  const json ping = {{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}};
  // Filled up with pings to one entry past the limit. The first entry is a tool call, which must
  // not mark the body as running a tool once the batch is refused.
  json too_many = json::array({call("run_sql")});
  while (too_many.size() <= mcp_server::kBatchItems) too_many.push_back(ping);
  struct Case {
    const char* what;
    Hs headers;
    json body;
    bool runs_a_tool;
    bool refused;                    // the batch as a whole, before any request in it
    const char* tool;                // the tool a single request's message carries
    std::optional<unsigned> answer;  // the status a 2026-07-28 request gets without running anything
  };
  // Finding a tool and running it are separate. The modern call with the wrong name and the
  // notification both carry the tool they asked for, yet neither runs it, as each already has its
  // answer: 400 and 202.
  const Case cases[] = {
      {"a catalogued tool", {}, call("run_sql"), true, false, "run_sql", std::nullopt},
      {"an unknown tool", {}, call("no_such_tool"), false, false, nullptr, std::nullopt},
      {"a ping", {}, ping, false, false, nullptr, std::nullopt},
      {"a batch with one tool call", {}, json::array({ping, call("run_sql")}), true, false, nullptr, std::nullopt},
      {"a batch of pings", {}, json::array({ping, ping}), false, false, nullptr, std::nullopt},
      {"a batch over the limit", {}, too_many, false, true, nullptr, std::nullopt},
      {"a batch with a modern request", {}, json::array({call("run_sql"), call("run_sql", true)}), false, true,
       nullptr, std::nullopt},
      {"a modern tool call", modern, call("run_sql", true), true, false, "run_sql", std::nullopt},
      {"a modern call naming another tool", modern, call("fetch_rows", true), false, false, "fetch_rows", 400u},
      {"a modern notification", modern, call("run_sql", true, false), false, false, "run_sql", 202u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto body = mcp_server::classify(c.headers, c.body);
    EXPECT_EQ(body.runs_a_tool, c.runs_a_tool);
    EXPECT_EQ(body.refusal.has_value(), c.refused);
    EXPECT_EQ(body.batch, c.body.is_array());
    if (c.refused || !c.body.is_object()) continue;
    ASSERT_EQ(body.messages.size(), 1u);
    const auto& m = body.messages.front();
    // The message points at the caller's own JSON and does not copy it, so the body passed to
    // classify has to outlive the result.
    EXPECT_EQ(m.request, &c.body);
    EXPECT_EQ(m.tool ? std::string(m.tool->def.name) : "", c.tool ? c.tool : "");
    EXPECT_EQ(m.answer ? std::optional<unsigned>(m.answer->status) : std::nullopt, c.answer);
  }
}

// The refusals come in a fixed order: arguments, then whether the connection is exposed, its role,
// its confirmation, and last the statement. The forbidden delete shows this, since it is refused
// for its connection each time until VXR is confirmed, and only then as not read-only.
TEST(Tools, GateRefusesInOrderAndSendsNothing) {
  Served s;
  s.backend->conns.push_back(connection("id-3", "Hidden", false, false));
  // Its id is vxr, so a lookup of vxr that went by id would land here; the case below must find
  // the connection named VXR instead. Its name holds a quote, which is escaped where a message
  // puts the name in quotes and written as it is in the list of exposed names.
  s.backend->conns.push_back(connection("vxr", "Quote\"d"));
  s.state.set_status("id-2", "connected");
  struct Case {
    json args;
    const char* code;
    const char* message;
    const char* hint;
  };
  const Case cases[] = {
      {json::object(), "invalid_arguments", "`connection` is required", nullptr},
      {{{"connection", "VXR"}}, "invalid_arguments", "`sql` is required", nullptr},
      {{{"connection", "VXR"}, {"sql", "select 1"}, {"max_rows", 0}}, "invalid_arguments", "`max_rows` must be a positive integer", nullptr},
      {{{"connection", "VXR"}, {"sql", "select 1"}, {"binds", 3}}, "invalid_arguments", "`binds` must be an object of name → string", nullptr},
      {{{"connection", "Hidden"}, {"sql", "delete from t"}}, "unknown_connection", "no connection named \"Hidden\" is exposed",
       "call list_connections; exposed: VXR, Bip Only, Quote\"d"},
      {{{"connection", "ID-1"}, {"sql", "select 1"}}, "unknown_connection", "no connection named \"ID-1\" is exposed",
       "call list_connections; exposed: VXR, Bip Only, Quote\"d"},
      {{{"connection", "Bip Only"}, {"sql", "delete from t"}}, "role_not_enabled", "connection \"Bip Only\" is not exposed for data",
       "the user can switch the role on in Brindlewick, Connections, Edit"},
      {{{"connection", "vxr"}, {"sql", "delete from t"}}, "not_confirmed",
       "connection \"VXR\" has status \"unknown\"; only `connected` connections accept calls",
       "the user must confirm it in the Brindlewick window (click it, or log in for SSO); it cannot be confirmed from here"},
      {{{"connection", "quote\"D"}, {"sql", "select 1"}}, "not_confirmed",
       "connection \"Quote\\\"d\" has status \"unknown\"; only `connected` connections accept calls",
       "the user must confirm it in the Brindlewick window (click it, or log in for SSO); it cannot be confirmed from here"},
  };
  for (const auto& c : cases) {
    auto [out, failed] = s.call_tool("run_sql", c.args);
    EXPECT_TRUE(failed) << c.args.dump();
    EXPECT_EQ(out["error"], c.code) << c.args.dump();
    EXPECT_EQ(out["message"], c.message) << c.args.dump();
    if (c.hint) {
      EXPECT_EQ(out["hint"], c.hint);
    } else {
      EXPECT_FALSE(out.contains("hint"));
    }
  }
  s.state.set_status("id-1", "connected");
  auto [out, failed] = s.call_tool("run_sql", {{"connection", "VXR"}, {"sql", "delete from t"}});
  EXPECT_EQ(out["error"], "not_read_only");
  EXPECT_EQ(out["hint"], "run_sql only runs SELECT statements; nothing else is possible through this server");
  s.backend->store_error = "Failed to read connections.json: boom";
  std::tie(out, failed) = s.call_tool("run_sql", {{"connection", "VXR"}, {"sql", "select 1"}});
  // The whole object is compared, so the store's message must come through unchanged and without a
  // hint.
  EXPECT_EQ(out, (json{{"error", "store_error"}, {"message", "Failed to read connections.json: boom"}}));
  EXPECT_TRUE(s.backend->calls().empty());
  // Refusals leave no activity records either; those are kept for statements that are really sent.
  EXPECT_TRUE(s.backend->events().empty());

  // Tool names are matched by case. An unknown tool is a protocol error with its own code, whereas
  // unusable arguments to a known tool, as in the next request, come back inside a result.
  auto r = s.post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "RUN_SQL"}}}});
  EXPECT_EQ(r->json_body()["error"]["code"], -32602);
  r = s.post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/call"}, {"params", {{"name", "run_sql"}, {"arguments", json::array()}}}});
  EXPECT_EQ(r->json_body()["result"]["structuredContent"]["message"], "arguments must be a JSON object");
}

TEST(Tools, RunSqlPagesThroughCursors) {
  Served s;
  s.state.set_status("id-1", "connected");
  // Five rows with max_rows 2 make pages of 2, 2 and 1 at the offsets 0, 2 and 4. Each query asks
  // for 3 rows, one more than the page hands out: if the third one arrives there is more to come,
  // and it is not shown until the next page.
  s.backend->rows = 5;
  // The connection is matched without regard to case but reported under its own name. The closing
  // comment and semicolon are cut from the statement and the colon from the bind's name, as the
  // recorded calls at the end show.
  auto [first, failed] = s.call_tool(
      "run_sql", {{"connection", "vxr"}, {"sql", "select * from t -- note\n;"}, {"max_rows", 2}, {"binds", {{":b", 1}}}});
  ASSERT_FALSE(failed) << first.dump();
  EXPECT_EQ(first["connection"], "VXR");
  EXPECT_EQ(first["offset"], 0);
  EXPECT_EQ(first["row_count"], 2);
  EXPECT_EQ(first["has_more"], true);
  EXPECT_EQ(first["duration_ms"], 42);
  EXPECT_EQ(first["columns"], json::parse(R"([{"name":"ID","type":"NUMBER"},{"name":"NAME","type":"VARCHAR2"}])"));
  EXPECT_EQ(first["rows"], json::parse(R"([{"ID":"1","NAME":"n1"},{"ID":"2","NAME":null}])"));
  auto cursor = first["cursor"].get<std::string>();
  // The prefix takes 4 characters and the rest 32, which makes the 36 checked next.
  EXPECT_TRUE(cursor.starts_with("cur_"));
  EXPECT_EQ(cursor.size(), 36u);

  // Only the cursor is sent. The statement, the bind and the page size come from what run_sql
  // stored under it, which is why the recorded calls differ in nothing but their offset.
  auto [second, f2] = s.call_tool("fetch_rows", {{"cursor", cursor}});
  ASSERT_FALSE(f2);
  EXPECT_EQ(second["offset"], 2);
  EXPECT_EQ(second["row_count"], 2);
  EXPECT_EQ(second["cursor"], cursor);
  auto [third, f3] = s.call_tool("fetch_rows", {{"cursor", cursor}});
  EXPECT_EQ(third["offset"], 4);
  EXPECT_EQ(third["row_count"], 1);
  EXPECT_EQ(third["has_more"], false);
  EXPECT_TRUE(third["cursor"].is_null());
  // The last page ended the cursor, so using it again is an error and not an empty page. It does
  // not reach the backend either, as the count of three calls below confirms.
  auto [gone, f4] = s.call_tool("fetch_rows", {{"cursor", cursor}});
  EXPECT_TRUE(f4);
  EXPECT_EQ(gone["error"], "unknown_cursor");
  EXPECT_EQ(gone["message"], "no open cursor \"" + cursor + "\"");

  auto calls = s.backend->calls();
  ASSERT_EQ(calls.size(), 3u);
  const std::int64_t offsets[] = {0, 2, 4};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(calls[i].sql, "select * from t");
    EXPECT_EQ(calls[i].offset, offsets[i]);
    EXPECT_EQ(calls[i].page_size, 3);
    EXPECT_EQ(calls[i].row_cap, 3u);
    ASSERT_EQ(calls[i].params.size(), 1u);
    EXPECT_EQ(calls[i].params[0].name, "b");
  }
}

TEST(Tools, PageOfExactlyMaxRowsKeepsNoCursorAndGateFailuresKeepIt) {
  Served s;
  s.state.set_status("id-1", "connected");
  s.backend->rows = 3;
  // The page is full, but the extra row that would prove a next page does not exist, so no cursor
  // is made. A rule that went by full pages alone would leave a cursor leading to nothing.
  auto [all, failed] = s.call_tool("run_sql", {{"connection", "VXR"}, {"sql", "select 1 from dual"}, {"max_rows", 3}});
  EXPECT_EQ(all["has_more"], false);
  EXPECT_TRUE(all["cursor"].is_null());
  EXPECT_TRUE(s.state.shared->cursors.empty());

  auto [page, f2] = s.call_tool("run_sql", {{"connection", "VXR"}, {"sql", "select 1 from dual"}, {"max_rows", 2}});
  auto cursor = page["cursor"].get<std::string>();
  // Neither a withdrawn confirmation nor a failing query may use up the cursor or move it. After
  // both, the last fetch still starts at offset 2 and returns the one row left.
  s.state.set_status("id-1", "checking");
  auto [refused, f3] = s.call_tool("fetch_rows", {{"cursor", cursor}});
  EXPECT_EQ(refused["error"], "not_confirmed");
  s.backend->query_error = "SOAP call failed (500). Response:\nboom";
  s.state.set_status("id-1", "connected");
  auto [broken, f4] = s.call_tool("fetch_rows", {{"cursor", cursor}});
  EXPECT_EQ(broken, (json{{"error", "query_failed"}, {"message", "SOAP call failed (500). Response:\nboom"}}));
  s.backend->query_error.reset();
  auto [last, f5] = s.call_tool("fetch_rows", {{"cursor", cursor}});
  EXPECT_EQ(last["offset"], 2);
  EXPECT_EQ(last["row_count"], 1);
}

TEST(Tools, ActivityRecordsFrameEachQuery) {
  Served s;
  s.state.set_status("id-1", "connected");
  s.backend->rows = 50;
  s.call_tool("run_sql", {{"connection", "VXR"}, {"sql", "select 1 from dual;"}, {"max_rows", 10}});
  s.backend->query_error = "Request failed: refused";
  s.call_tool("run_sql", {{"connection", "VXR"}, {"sql", "select 2 from dual"}});
  auto events = s.backend->events();
  // Two queries leave two records each, a start and an end: the first pair is the query that
  // succeeds, the second the one that fails.
  ASSERT_EQ(events.size(), 4u);
  // Joins the names of a record's fields into one string, so that a missing field and an added one
  // both show up in a single comparison.
  auto keys = [](const json& j) {
    std::string out;
    for (const auto& [k, v] : j.items()) out += k + ",";
    return out;
  };
  EXPECT_EQ(keys(events[0]), "at,connection,id,phase,sql,tool,");
  EXPECT_EQ(events[0]["phase"], "started");
  EXPECT_EQ(events[0]["sql"], "select 1 from dual");
  EXPECT_EQ(events[0]["connection"], "VXR");
  EXPECT_EQ(events[0]["tool"], "run_sql");
  EXPECT_EQ(events[0]["id"].get<std::string>().size(), 32u);
  EXPECT_EQ(keys(events[1]), "at,connection,durationMs,id,phase,rows,tool,");
  // The id is what ties the end of a query to its start; the second query must have another one,
  // as checked below.
  EXPECT_EQ(events[1]["id"], events[0]["id"]);
  EXPECT_EQ(events[1]["phase"], "finished");
  // Eleven although max_rows was 10: the record counts the rows read, including the extra one that
  // tells whether more follow.
  EXPECT_EQ(events[1]["rows"], 11);
  // Not strictly later, since both records may fall within the same tick of the clock.
  EXPECT_GE(events[1]["at"].get<std::uint64_t>(), events[0]["at"].get<std::uint64_t>());
  EXPECT_EQ(keys(events[3]), "at,connection,durationMs,error,id,phase,tool,");
  EXPECT_EQ(events[3]["phase"], "failed");
  EXPECT_EQ(events[3]["error"], "Request failed: refused");
  EXPECT_NE(events[2]["id"], events[0]["id"]);
}

TEST(Lifecycle, RestartsStopsAndReportsBindFailures) {
  auto backend = std::make_shared<FakeBackend>();
  mcp_server::McpState state;
  auto port = free_port();
  ASSERT_TRUE(state.start_with(backend, kToken, port));
  settings::McpSettings mcp;
  mcp.enabled = true;
  auto st = state.status(mcp);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.port, port);
  EXPECT_EQ(st.url, "http://127.0.0.1:" + std::to_string(port));

  // A kept-alive connection of the old server gets no answer once the server restarted with a new token.
  Client kept(port);
  auto r = kept.send("GET", "/mcp", "", {{"Authorization", "Bearer " + kToken}});
  EXPECT_EQ(r->status, 405u);
  std::string next = "bwk_" + std::string(64, 'c');
  ASSERT_TRUE(state.start_with(backend, next, port));
  EXPECT_FALSE(kept.send("GET", "/mcp", "", {{"Authorization", "Bearer " + kToken}}));
  // The old token is refused on the same port, which shows that the new server is the one
  // answering there now.
  EXPECT_EQ(Client(port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + kToken}})->status, 401u);
  EXPECT_EQ(Client(port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + next}})->status, 405u);

  mcp_server::McpState other;
  auto failed = other.start_with(backend, kToken, port);
  ASSERT_FALSE(failed);
  // Only the two ends of the message are compared, which leaves the reason between them free to
  // differ from system to system.
  EXPECT_TRUE(failed.error().starts_with("Couldn't listen on 127.0.0.1:" + std::to_string(port) + ": "));
  EXPECT_TRUE(failed.error().ends_with(". Is another copy of Brindlewick, or another program, using that port?"));

  state.stop();
  EXPECT_FALSE(state.status(mcp).running);
  // With nothing running, the status no longer reports the port the server had, but 47100.
  EXPECT_EQ(state.status(mcp).port, 47100);
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);  // nothing listens
}

// Holds a tool call in the backend while the server is restarted on the same port with a new
// token. The restart must not return before that call has ended, and the call must still get its
// answer.
TEST(Lifecycle, ARestartLetsTheOldServerFinishItsRequest) {
  Served s;
  s.state.set_status("id-1", "connected");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<bool> waiting{false};
  s.backend->before_query = [gate, &waiting] {
    waiting = true;
    gate.wait();
  };
  auto call = std::async(std::launch::async, [&] {
    return s.post(json{{"jsonrpc", "2.0"}, {"id", 9}, {"method", "tools/call"},
                       {"params", {{"name", "run_sql"}, {"arguments", {{"connection", "VXR"}, {"sql", "select 1 from dual"}}}}}});
  });
  for (int i = 0; i < 3000 && !waiting; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(waiting);
  std::atomic<bool> released{false};
  // Not atomic: the releasing thread writes it, and it is read only after that thread has been
  // joined.
  std::chrono::steady_clock::time_point released_at;
  // Once the restart has closed the old listener it drains the old server: the request is held a while longer, so a
  // restart that did not wait would have come back by then.
  std::thread releaser([&] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (bwtest::listening(s.port) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    // The time and the flag are set before the gate opens. Set afterwards, they could come later
    // than a restart that had waited correctly, and it would look as if it had not.
    released_at = std::chrono::steady_clock::now();
    released = true;
    release.set_value();
  });
  std::string next = "bwk_" + std::string(64, 'd');
  auto restarted = s.state.start_with(s.backend, next, s.port);
  // Read at once, before the join: by then the flag would be true in any case and would prove
  // nothing about the restart.
  bool after_release = released.load();
  auto returned = std::chrono::steady_clock::now();
  releaser.join();
  ASSERT_TRUE(restarted) << restarted.error();
  // The restart waited for the old server to drain: it came back only after the request was let go, and well short
  // of its 5-second limit after that (the margin is for a busy machine).
  EXPECT_TRUE(after_release) << "the restart did not wait for the old server's request";
  EXPECT_LT(returned - released_at, std::chrono::seconds(3));
  // The held call is answered in full by the old server, although the new one has already taken
  // over the port with another token.
  auto answer = call.get();
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 200u);
  EXPECT_EQ(answer->json_body()["result"]["isError"], false) << answer->body;
  EXPECT_EQ(Client(s.port).send("GET", "/mcp", "", {{"Authorization", "Bearer " + next}})->status, 405u);
}

TEST(Lifecycle, AStopWaitsForAStartInFlight) {
  auto backend = std::make_shared<FakeBackend>();
  mcp_server::McpState state;
  auto port = free_port();
  // The port is taken while the start begins, so it is still retrying when the stop is asked for.
  auto holder = std::make_unique<boost::asio::io_context>();
  // Occupies the port with a listening socket of the test's own, so that the server's attempts to
  // bind fail until this acceptor is destroyed.
  auto acceptor = std::make_unique<boost::asio::ip::tcp::acceptor>(
      *holder, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address_v4("127.0.0.1"), port));
  std::atomic<pid_t> starter_tid{0};
  std::thread starter([&] {
    // The kernel's id for this thread, by which the main thread can look up whether it is pausing.
    // Until it is stored the value is 0, which the loop below takes as not started yet.
    starter_tid = static_cast<pid_t>(::syscall(SYS_gettid));
    (void)state.start_with(backend, kToken, port);
  });
  // The start is in flight once it pauses between attempts to bind; the bound only ends a wait that would never end.
  bool retrying = false;
  for (int i = 0; i < 60000 && !retrying; ++i) {
    retrying = starter_tid.load() != 0 && bwtest::pausing(starter_tid.load());
    if (!retrying) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_TRUE(retrying) << "the start never retried its bind";
  // The port is freed before the stop, so from here on the start could succeed. If the port stayed
  // taken, the start would fail by itself and the checks below would pass whatever the stop did.
  acceptor.reset();
  // A stop that looked only at what is running now would find nothing and return, and the start in
  // flight would then bring up a server that nobody stops.
  state.stop();
  starter.join();
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket sock(io);
  boost::system::error_code ec;
  // Tried only after the join, when the start has returned and can no longer open the port behind
  // this check.
  sock.connect({boost::asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  EXPECT_TRUE(ec);
  EXPECT_FALSE(state.status({}).running);
}

TEST(State, ConfirmedIdsFollowTheLastWord) {
  mcp_server::McpState state;
  state.set_status("a", "connected");
  // The status is compared exactly, so the capital C does not confirm b. For c the later status
  // replaces the earlier one and withdraws its confirmation, which leaves only a.
  state.set_status("b", "Connected");
  state.set_status("c", "connected");
  state.set_status("c", "checking");
  EXPECT_EQ(state.confirmed_ids(), std::vector<std::string>{"a"});
}

}  // namespace
