// The REST bridge over HTTP: its statuses, the methods of its routes, what the framework reads on each route, and
// slow tool calls beside cheap requests.
#include <future>
#include <thread>

#include "mcp_fixture.hpp"

namespace {

using namespace mcptest;
using Hs = std::vector<std::pair<std::string, std::string>>;

// Sent by the requests that must pass the token check, so their status comes from what lies behind
// it.
const Hs kBearer = {{"Authorization", "Bearer " + kToken}};

// Balanced brackets, for example nested(2) gives "[[]]", so only the depth can make a parser
// refuse the text.
std::string nested(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Runs a table of single requests against one server, then a few calls whose order matters. While
// the table runs, "VXR" is unconfirmed and its run_sql gets 409; setting id-1 to connected
// afterwards lets the very same request succeed, and a backend error then turns it into 502.
TEST(Rest, StatusesOfTheBridge) {
  Served s;
  s.state.set_status("id-2", "connected");
  const std::string run_vxr = R"({"connection":"VXR","sql":"select 1 from dual"})";
  // A row is checked in one of three ways: a non-null `expected` is compared with the whole body,
  // otherwise a non-empty `error` brings the checks of `error` and `message`, and with neither
  // only the status, the content type and the body being JSON count.
  struct Case {
    const char* what;
    std::string method, target, body;
    Hs headers;
    unsigned status;
    json expected;  // the whole answer, or null when only `error` and the start of `message` are checked
    std::string error = {};
    std::string message_start = {};
  };
  const json no_token = {{"describe", "GET / needs no token and explains this server"},
                         {"error", "unauthorized"},
                         {"hint", "send `Authorization: Bearer <token>` (or use /mcp/<token>); the token is shown in "
                                  "Brindlewick under MCP and can be regenerated there"},
                         {"message", "no token was sent"}};
  // Both 401 answers share every field but the message. An empty `token=` counts as a token that
  // was sent, so it gets this answer and not "no token was sent".
  json bad_token = no_token;
  bad_token["message"] = "the token is not valid";
  const std::string not_json_hint = "send the tool's arguments as a JSON object";
  // Several rows pin the order of the checks. A cut-off body without a token is 401, so the token
  // comes before parsing; "[]" sent to a tool that does not exist is 400 and not 404, so the shape
  // of the arguments comes before the tool's name. Column 142 in the nesting row is the 14
  // characters of {"connection": plus 128 brackets: the object and 127 arrays are open at that
  // point, and the 128th bracket is one level too many.
  const Case cases[] = {
      {"no token", "GET", "/api/tools", "", {}, 401, no_token},
      {"wrong query token", "GET", "/api/tools?token=bwk_x", "", {}, 401, bad_token},
      {"empty query token", "GET", "/api/tools?token=", "", {}, 401, bad_token},
      {"a counting header overrides the query", "GET", "/api/tools?token=" + kToken, "",
       {{"Authorization", "Bearer nope"}}, 401, bad_token},
      {"no token, any Origin", "POST", "/api/list_connections", "", {{"Origin", "http://localhost:5173"}}, 401, no_token},
      // The segment names a tool, never a token.
      {"the token as the path segment", "POST", "/api/" + kToken, "", {}, 401, no_token},
      {"refused before the body is looked at", "POST", "/api/run_sql", "{", {}, 401, no_token},
      {"empty body is null arguments", "POST", "/api/list_connections", "", kBearer, 200, nullptr},
      {"no Origin check", "POST", "/api/list_connections", "null",
       {{"Authorization", "Bearer " + kToken}, {"Origin", "http://evil.example"}}, 200, nullptr},
      {"unknown tool", "POST", "/api/Run_sql", run_vxr, kBearer, 404, nullptr, "unknown_tool", "no tool named \"Run_sql\""},
      {"not confirmed", "POST", "/api/run_sql", run_vxr, kBearer, 409, nullptr, "not_confirmed", "connection \"VXR\""},
      {"role not enabled", "POST", "/api/run_sql", R"({"connection":"Bip Only","sql":"select 1 from dual"})", kBearer,
       400, nullptr, "role_not_enabled", "connection \"Bip Only\" is not exposed for data"},
      {"unknown cursor", "POST", "/api/fetch_rows", R"({"cursor":"cur_x"})", kBearer, 404, nullptr, "unknown_cursor", ""},
      {"cut-off body", "POST", "/api/run_sql", R"({"connection":"VXR","sql":)", kBearer, 400, nullptr,
       "invalid_arguments", "body is not JSON: "},
      {"blanks are no empty body", "POST", "/api/list_connections", "   ", kBearer, 400, nullptr, "invalid_arguments",
       "body is not JSON: "},
      {"a key named twice", "POST", "/api/list_connections", R"({"a":1,"a":2})", kBearer, 400, nullptr,
       "invalid_arguments", "body is not JSON: duplicate field `a`"},
      {"100,000 open brackets", "POST", "/api/run_sql", std::string(100000, '['), kBearer, 400, nullptr,
       "invalid_arguments", "body is not JSON: "},
      {"nested too deeply", "POST", "/api/run_sql", R"({"connection":)" + nested(200000) + "}", kBearer, 400, nullptr,
       "invalid_arguments", "body is not JSON: recursion limit exceeded at line 1 column 142"},
      {"an array", "POST", "/api/no_such_tool", "[]", kBearer, 400,
       json{{"error", "invalid_arguments"}, {"message", "arguments must be a JSON object"}}},
      {"a number", "POST", "/api/list_connections", "3", kBearer, 400,
       json{{"error", "invalid_arguments"}, {"message", "arguments must be a JSON object"}}},
  };
  for (const auto& c : cases) {
    auto r = Client(s.port).send(c.method, c.target, c.body, c.headers);
    // Stops the test here, since the lines below dereference the response.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(r->status, c.status) << c.what << ": " << r->body;
    EXPECT_EQ(r->header("content-type"), "application/json") << c.what;
    // With exceptions turned off, a body that is not JSON comes back as a discarded value, so the
    // failure can name its case and show the body.
    auto body = json::parse(r->body, nullptr, false);
    ASSERT_FALSE(body.is_discarded()) << c.what << ": " << r->body;
    if (!c.expected.is_null()) {
      // Compares the text and not parsed values, so key order and spacing must match as well.
      EXPECT_EQ(r->body, c.expected.dump()) << c.what;
    } else if (!c.error.empty()) {
      EXPECT_EQ(body["error"], c.error) << c.what << ": " << r->body;
      // An empty start matches whatever the message is, as in the unknown cursor row.
      EXPECT_TRUE(body["message"].get<std::string>().starts_with(c.message_start)) << c.what << ": " << r->body;
      // The hint belongs to bodies that fail to parse. Valid JSON of the wrong type is refused
      // without one, which the whole-body rows for "[]" and "3" check.
      if (c.message_start.starts_with("body is not JSON: ")) {
        EXPECT_EQ(body["hint"], not_json_hint) << c.what;
      }
    }
  }
  // Refused bodies, tokens and checks never reached the backend.
  EXPECT_TRUE(s.backend->calls().empty());

  // A tool's value is the body, unchanged; a tool's failure keeps the tool's status.
  auto listed = Client(s.port).send("POST", "/api/list_connections", "", kBearer);
  auto direct = s.call_tool("list_connections", json::object());
  EXPECT_EQ(listed->body, direct.first.dump());
  s.state.set_status("id-1", "connected");
  auto ran = Client(s.port).send("POST", "/api/run_sql", run_vxr, kBearer);
  ASSERT_EQ(ran->status, 200u) << ran->body;
  EXPECT_EQ(ran->json_body()["rows"].size(), 5u);
  s.backend->query_error = "ORA-00942: table or view does not exist";
  auto failed = Client(s.port).send("POST", "/api/run_sql", run_vxr, kBearer);
  EXPECT_EQ(failed->status, 502u);
  EXPECT_EQ(failed->json_body()["error"], "query_failed");
}

TEST(Rest, ToolListWithoutCacheHints) {
  Served s;
  auto r = Client(s.port).send("GET", "/api/tools?token=" + kToken);
  ASSERT_EQ(r->status, 200u) << r->body;
  auto rpc = s.post(json{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  auto listed = rpc->json_body()["result"];
  // Shows that the MCP answer does carry the cache hint; without it the next comparison would
  // prove nothing about leaving it out.
  EXPECT_TRUE(listed.contains("ttlMs"));
  EXPECT_EQ(r->body, json({{"tools", listed["tools"]}}).dump());
  // HEAD is the GET without its body.
  auto head = Client(s.port).send("HEAD", "/api/tools", "", kBearer);
  EXPECT_EQ(head->status, 200u);
  EXPECT_EQ(head->header("content-length"), std::to_string(r->body.size()));
}

TEST(Rest, EachRouteTakesItsMethods) {
  Served s;
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    // Null means the header must be absent, not that it goes unchecked.
    const char* allow;
  };
  const Case cases[] = {
      {"POST", "/", 405, "GET,HEAD"},
      {"OPTIONS", "/", 405, "GET,HEAD"},
      {"PUT", "/openapi.json", 405, "GET,HEAD"},
      {"POST", "/api/tools", 405, "GET,HEAD"},
      {"DELETE", "/api/tools", 405, "GET,HEAD"},
      {"GET", "/api/run_sql", 405, "POST"},
      {"HEAD", "/api/run_sql", 405, "POST"},
      {"OPTIONS", "/api/run_sql", 405, "POST"},
      {"POST", "/api/", 404, nullptr},
      {"POST", "/api/run_sql/more", 404, nullptr},
      {"GET", "/api", 404, nullptr},
      // "/mcp" takes every method: the endpoint itself refuses this one, without an Allow header.
      {"OPTIONS", "/mcp", 405, nullptr},
  };
  // The valid token goes with each request, so a 401 cannot hide the 404 or 405 under test.
  for (const auto& c : cases) {
    auto r = Client(s.port).send(c.method, c.target, "", kBearer);
    ASSERT_TRUE(r) << c.method << " " << c.target;
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r->header("allow"), c.allow ? std::optional<std::string>(c.allow) : std::nullopt)
        << c.method << " " << c.target;
    if (c.status == 405) {
      EXPECT_EQ(r->body, "") << c.method << " " << c.target;
    }
  }
}

// The documents read neither the query nor the body; the token routes read the query, and the call route the body.
TEST(Rest, TheFrameworkReadsWhatEachRouteTakes) {
  Served s;
  // One byte over the limit. Blanks within the limit would get 400 from the call route, so its 413
  // shows that the size is judged before the content.
  const std::string over(mcp_server::kBodyLimit + 1, ' ');
  struct Case {
    const char* method;
    const char* target;
    // Points at `none` or `over`, which spares a copy of the large body per row; both strings must
    // outlive the table.
    const std::string* body;
    unsigned status;
  };
  const std::string none;
  const Case cases[] = {
      {"GET", "/?token=a&token=b", &none, 200},
      {"GET", "/openapi.json?token=a&token=b", &none, 200},
      {"GET", "/api/tools?token=a&token=b", &none, 400},
      {"POST", "/api/list_connections?token=a&token=b", &none, 400},
      {"POST", "/mcp?token=a&token=b", &none, 400},
      {"GET", "/", &over, 200},
      {"GET", "/openapi.json", &over, 200},
      {"GET", "/api/tools", &over, 200},
      {"POST", "/api/list_connections", &over, 413},
      {"POST", "/mcp", &over, 413},
  };
  // The header token is valid throughout, so the 400 for a repeated `token` comes from reading the
  // query itself, even where the header would have decided.
  for (const auto& c : cases) {
    auto r = Client(s.port).send(c.method, c.target, *c.body, kBearer);
    ASSERT_TRUE(r) << c.method << " " << c.target << " " << c.body->size();
    EXPECT_EQ(r->status, c.status) << c.method << " " << c.target << " " << c.body->size() << ": " << r->body;
  }
  // A short body on a route that does not take one is left unread; the next request on a new connection is served.
  auto r = Client(s.port).send("GET", "/api/tools", "{}", kBearer);
  EXPECT_EQ(r->status, 200u);
}

// Tool calls wait on their own threads: with every call stuck in the backend, ping, the tool list and the documents
// still answer.
TEST(Rest, SlowCallsLeaveCheapRequestsAnswered) {
  Served s;
  s.state.set_status("id-1", "connected");
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  std::atomic<int> waiting{0};
  s.backend->before_query = [gate, &waiting] {
    // Counted before the wait, so the count reaches kCalls only when all calls are inside the
    // backend at once; calls run one after another would stop at 1.
    ++waiting;
    gate.wait();
  };
  constexpr int kCalls = 8;
  std::vector<std::thread> calls;
  // Sized up front so that each thread writes its own element without a lock; the values are read
  // only after the joins.
  std::vector<unsigned> statuses(kCalls);
  for (int i = 0; i < kCalls; ++i)
    calls.emplace_back([&, i] {
      auto r = Client(s.port).send("POST", "/api/run_sql", R"({"connection":"VXR","sql":"select 1 from dual"})", kBearer);
      // A request without a response is recorded as 0, which fails the final comparison.
      statuses[i] = r ? r->status : 0;
    });
  // The bounds only end waits that would never end.
  for (int i = 0; i < 6000 && waiting < kCalls; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // Taken before the gate opens, because calls that had queued behind each other would raise the
  // count afterwards.
  int stuck = waiting.load();
  // Runs on its own thread so that a blocked request shows up as a timeout below and does not hang
  // the test.
  auto cheap = std::async(std::launch::async, [&] {
    std::vector<unsigned> answered;
    answered.push_back(s.post(json{{"jsonrpc", "2.0"}, {"id", 2}, {"method", "ping"}})->status);
    for (const char* target : {"/api/tools", "/", "/openapi.json"})
      answered.push_back(Client(s.port).send("GET", target, "", kBearer)->status);
    return answered;
  });
  bool answered = cheap.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  // Opens the gate before any assertion can leave the test: the calls would otherwise never
  // return, and destroying a thread that was not joined ends the program.
  release.set_value();
  for (auto& t : calls) t.join();
  EXPECT_EQ(stuck, kCalls) << "tool calls waited for each other";
  ASSERT_TRUE(answered) << "a cheap request waited behind tool calls";
  // Four answers: the ping and the three GET targets.
  EXPECT_EQ(cheap.get(), std::vector<unsigned>(4, 200u));
  EXPECT_EQ(statuses, std::vector<unsigned>(kCalls, 200u));
}

}  // namespace
