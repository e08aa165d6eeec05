/*
 * Runs net::send against small local servers and checks both what goes out and what comes back. A
 * test gives a server a handler that scripts the answer, sends one or more requests, and then
 * compares the result with the server's log of requests. A send yields either a response or an
 * error whose kind tells the stage that failed; an HTTP status such as 302 is still a response.
 * Proxy variables steer net::send, so a guard object settles them before each send.
 */
#include <map>

#include <gtest/gtest.h>

#include "fakes/http_server.hpp"
#include "fakes/proxy_env.hpp"
#include "net/http.hpp"

namespace {

using EnvGuard = bwfake::ProxyEnv;

TEST(Http, SendsMethodHeadersAuthAndBody) {
  EnvGuard env;
  bwfake::HttpServer server([](const bwfake::Request&) {
    return bwfake::Response{201, {{"X-Answer", "yes"}, {"Content-Type", "text/plain"}}, "made"};
  });
  net::Request req;
  req.method = "POST";
  req.url = server.url() + "/a/b?x=1";
  req.headers = {{"Accept", "application/json"}, {"Content-Type", "application/sql"}};
  // The password contains a colon on purpose. Basic credentials are joined as user:password and
  // split at the first colon, so "ti:ger" must come back whole.
  req.basic_auth = std::pair{"scott", "ti:ger"};
  req.body = "select 1 from dual;";
  auto res = net::send(req);
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 201);
  // The header was sent as X-Answer, so this lookup also shows that names are matched without
  // regard to case.
  EXPECT_EQ(res->header("x-answer"), "yes");
  EXPECT_EQ(res->body, "made");

  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "POST");
  EXPECT_EQ(log[0].path, "/a/b");
  EXPECT_EQ(log[0].query, "x=1");
  EXPECT_EQ(log[0].body, "select 1 from dual;");
  EXPECT_EQ(log[0].header("accept"), "application/json");
  EXPECT_EQ(log[0].header("content-type"), "application/sql");
  EXPECT_EQ(log[0].header("accept-encoding"), "gzip, deflate, br");
  // With an Expect header a client may hold back the body until the server gives an interim
  // answer, so none may be sent.
  EXPECT_EQ(log[0].header("expect"), std::nullopt);
  EXPECT_EQ(log[0].basic_auth(), (std::pair<std::string, std::string>{"scott", "ti:ger"}));
}

TEST(Http, GetWithoutBodyHasNoContentType) {
  EnvGuard env;
  bwfake::HttpServer server([](const bwfake::Request&) { return bwfake::Response::json(200, "{}"); });
  auto res = net::send({.url = server.url() + "/x"});
  ASSERT_TRUE(res) << res.error().message;
  auto log = server.requests();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].method, "GET");
  // nullopt means that the header was not sent at all, which differs from an empty value.
  EXPECT_EQ(log[0].header("content-type"), std::nullopt);
  EXPECT_EQ(log[0].basic_auth(), std::nullopt);
}

// Setting a body must not turn a GET into a POST, nor may any method drop the body.
TEST(Http, BodyKeepsTheRequestedMethod) {
  EnvGuard env;
  bwfake::HttpServer server([](const bwfake::Request&) { return bwfake::Response::json(200, "{}"); });
  for (const char* method : {"GET", "PUT", "POST"}) {
    net::Request req;
    req.method = method;
    req.url = server.url() + "/x";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = R"({"a":1})";
    auto res = net::send(req);
    ASSERT_TRUE(res) << res.error().message;
  }
  auto log = server.requests();
  ASSERT_EQ(log.size(), 3u);
  const char* methods[] = {"GET", "PUT", "POST"};
  for (std::size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].method, methods[i]);
    EXPECT_EQ(log[i].body, R"({"a":1})") << methods[i];
  }
}

// The handler would answer /elsewhere with 200, so a client that followed the redirect would show
// up twice: in the status and as a second logged request.
TEST(Http, RedirectIsAnsweredNotFollowed) {
  EnvGuard env;
  bwfake::HttpServer server([](const bwfake::Request& r) {
    if (r.path == "/elsewhere") return bwfake::Response::text(200, "followed");
    return bwfake::Response{302, {{"Location", "/elsewhere"}}, ""};
  });
  auto res = net::send({.url = server.url() + "/start"});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->header("Location"), "/elsewhere");
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST(Http, CompressedAnswerIsUndone) {
  EnvGuard env;
  const std::string text(5000, 'z');
  bwfake::HttpServer server([&](const bwfake::Request&) {
    return bwfake::Response{200, {{"Content-Encoding", "gzip"}}, bwfake::gzip(text)};
  });
  auto res = net::send({.url = server.url()});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->body, text);
}

// The status line and headers arrive intact, yet the send as a whole fails, because a body that
// cannot be decompressed is not handed over raw.
TEST(Http, BrokenCompressedBodyIsABodyFailure) {
  EnvGuard env;
  bwfake::HttpServer server(
      [](const bwfake::Request&) { return bwfake::Response{200, {{"Content-Encoding", "gzip"}}, "not gzip at all"}; });
  auto res = net::send({.url = server.url()});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, net::ErrorKind::body);
  EXPECT_FALSE(res.error().message.empty());
}

// The exception to the rule above: a redirect is useful for its Location alone, so a body that
// cannot be decoded is replaced by an empty one and the headers are kept.
TEST(Http, RedirectWithAnUnreadableBodyIsAnsweredWithItsHead) {
  EnvGuard env;
  bwfake::HttpServer server([](const bwfake::Request&) {
    return bwfake::Response{303, {{"Location", "/elsewhere"}, {"Content-Encoding", "gzip"}}, "not gzip at all"};
  });
  auto res = net::send({.url = server.url()});
  ASSERT_TRUE(res) << res.error().message;
  EXPECT_EQ(res->status, 303);
  EXPECT_EQ(res->header("location"), "/elsewhere");
  EXPECT_EQ(res->header("Content-Encoding"), "gzip");
  EXPECT_EQ(res->body, "");
}

// URL handling often folds dot segments, which would turn "/api/items/.." into "/api/" before
// sending. The path has to go out untouched, and %2E%2E must stay encoded.
TEST(Http, DotSegmentsReachTheServerAsSent) {
  EnvGuard env;
  bwfake::HttpServer server([](const bwfake::Request&) { return bwfake::Response::json(200, "{}"); });
  const char* paths[] = {"/api/items/..", "/api/items/.", "/api/./x/../y", "/api/items/%2E%2E"};
  for (const char* path : paths) ASSERT_TRUE(net::send({.url = server.url() + path})) << path;
  auto log = server.requests();
  ASSERT_EQ(log.size(), std::size(paths));
  for (std::size_t i = 0; i < log.size(); ++i) EXPECT_EQ(log[i].path, paths[i]);
}

TEST(Http, BodyCeilingCountsTheDecompressedBytes) {
  EnvGuard env;
  const std::string text(100000, 'z');
  bwfake::HttpServer server([&](const bwfake::Request& r) {
    if (r.path == "/gz") return bwfake::Response{200, {{"Content-Encoding", "gzip"}}, bwfake::gzip(text)};
    return bwfake::Response::text(200, text);
  });
  struct Case {
    const char* path;
    std::size_t max_body;
    bool ok;
  };
  // The ceiling is inclusive: a body of 100000 bytes passes at 100000 and fails at 99999. The
  // compressed form of 100000 equal letters is far smaller than 99999 bytes, so the fourth row
  // fails only because the unpacked size counts. A ceiling of 0 means no limit.
  const Case cases[] = {{"/plain", 100000, true}, {"/plain", 99999, false}, {"/gz", 100000, true},
                        {"/gz", 99999, false},    {"/gz", 0, true}};
  for (const auto& c : cases) {
    auto res = net::send({.url = server.url() + c.path, .max_body = c.max_body});
    ASSERT_EQ(res.has_value(), c.ok) << c.path << " " << c.max_body;
    if (c.ok) {
      EXPECT_EQ(res->body.size(), text.size());
    } else {
      EXPECT_EQ(res.error().kind, net::ErrorKind::body);
      EXPECT_EQ(res.error().message, "the answer is larger than " + std::to_string(c.max_body) + " bytes");
    }
  }
}

// Large bodies arrive whole, byte for byte: into the room the announced length makes, and growing when the length
// announced is that of the compressed body.
TEST(Http, LargeBodiesArriveWhole) {
  EnvGuard env;
  // 12 << 20 is 12,582,912 bytes, and the send below has to take them without a max_body of its
  // own.
  std::string text(std::size_t{12} << 20, '\0');
  // The first term repeats every 256 bytes, so alone it would not reveal swapped blocks. The
  // second grows by one every 65537 bytes and reaches 191 at the end, which sets distant parts of
  // the text apart.
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<char>(i * 131 + i / 65537);
  bwfake::HttpServer server([&](const bwfake::Request& r) {
    if (r.path == "/gz") return bwfake::Response{200, {{"Content-Encoding", "gzip"}}, bwfake::gzip(text)};
    return bwfake::Response{200, {{"Content-Type", "application/octet-stream"}}, text};
  });
  for (const char* path : {"/plain", "/gz"}) {
    auto res = net::send({.url = server.url() + path});
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->body.size(), text.size()) << path;
    // Compared inside EXPECT_TRUE, so a mismatch does not print two bodies of 12 MiB.
    EXPECT_TRUE(res->body == text) << path;
  }
}

TEST(Http, RefusedConnectionIsARequestFailure) {
  EnvGuard env;
  // Declared outside the block so that the address outlives its server. Once the block ends
  // nothing listens on that port, and the connection is refused.
  std::string url;
  {
    bwfake::HttpServer gone([](const bwfake::Request&) { return bwfake::Response{}; });
    url = gone.url();
  }
  auto res = net::send({.url = url});
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, net::ErrorKind::request);
  // A malformed URL is reported with the same kind as a failed connection, not as a failure to
  // build the client.
  auto bad = net::send({.url = "not a url at all"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind, net::ErrorKind::request);
}

TEST(Http, ErrorTextNamesTheKind) {
  const std::pair<net::ErrorKind, const char*> cases[] = {
      {net::ErrorKind::build, "Failed to build HTTP client: x"},
      {net::ErrorKind::request, "Request failed: x"},
      {net::ErrorKind::body, "Failed to read response body: x"},
  };
  for (const auto& [kind, text] : cases) EXPECT_EQ(net::error_text({kind, "x"}), text);
}

// Works on responses filled in by hand, with no server. Without a charset, or without the header,
// the body is read as UTF-8 and a bad byte becomes U+FFFD, the bytes ef bf bd. Charset names may
// be quoted and in any case, while an unknown one makes decoding fail instead of falling back to
// UTF-8.
TEST(Http, BodyTextFollowsTheNamedCharset) {
  struct Case {
    const char* content_type;  // nullptr: no header
    std::string body;
    std::optional<std::string> text;  // nullopt: decoding fails
  };
  // The UTF-16 body needs its length of 4 spelled out, since a plain literal would end at the
  // first zero byte. "a\xff" and "b" are separate literals because b is a hex digit and would be
  // read as part of the escape.
  const Case cases[] = {
      {nullptr, "caf\xc3\xa9", "caf\xc3\xa9"},
      {"application/json; charset=UTF-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"text/plain; charset=ISO-8859-1", "caf\xe9", "caf\xc3\xa9"},
      {"text/plain;charset=\"windows-1252\"", "\x80", "\xe2\x82\xac"},
      {"text/plain; Charset=utf-16le", std::string("h\0i\0", 4), "hi"},
      {"application/json", "a\xff" "b", "a\xef\xbf\xbd" "b"},
      {"text/plain; charset=no-such-charset", "abc", std::nullopt},
  };
  for (const auto& c : cases) {
    net::Response r;
    if (c.content_type) r.headers.emplace_back("Content-Type", c.content_type);
    r.body = c.body;
    auto t = r.text();
    if (c.text) {
      ASSERT_TRUE(t) << (c.content_type ? c.content_type : "none") << ": " << t.error();
      EXPECT_EQ(*t, *c.text) << (c.content_type ? c.content_type : "none");
    } else {
      EXPECT_FALSE(t) << c.content_type;
    }
  }
}

TEST(Http, SelfSignedCertificateOnlyWhenAccepted) {
  EnvGuard env;
  bwfake::HttpServer server([](const bwfake::Request&) { return bwfake::Response::text(200, "secure"); },
                            {.tls = true});
  ASSERT_TRUE(server.url().starts_with("https://"));
  // The certificate is rejected during the TLS handshake, before there is any answer, hence the
  // request kind.
  auto refused = net::send({.url = server.url() + "/"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, net::ErrorKind::request);

  // The permission belongs to this one request, which otherwise matches the refused one.
  auto accepted = net::send({.url = server.url() + "/", .accept_invalid_certs = true});
  ASSERT_TRUE(accepted) << accepted.error().message;
  EXPECT_EQ(accepted->body, "secure");
}

// Two servers tell the routes apart: the proxy never forwards but answers for itself, so the body
// and the logs show where a request went.
TEST(Http, ProxyVariablesInEitherCase) {
  bwfake::HttpServer target([](const bwfake::Request&) { return bwfake::Response::text(200, "direct"); });
  // Refusing CONNECT keeps the https cases short: seeing the attempt is enough, and the send then
  // fails for want of a tunnel.
  bwfake::HttpServer proxy([](const bwfake::Request& r) {
    if (r.method == "CONNECT") return bwfake::Response::text(403, "no tunnels");
    return bwfake::Response::text(200, "proxied");
  });
  struct Case {
    std::map<std::string, std::string> env;
    bool https;             // request an https URL on the target's port
    const char* via_proxy;  // the request line the proxy sees, nullptr when the request goes direct
  };
  const std::string t = "127.0.0.1:" + std::to_string(target.port());
  // HTTP_PROXY and HTTPS_PROXY each act only on URLs of their own scheme, ALL_PROXY serves plain
  // http as well, and a host named in NO_PROXY goes direct even when a proxy is set.
  const Case cases[] = {
      {{}, false, nullptr},
      {{{"HTTP_PROXY", proxy.url()}}, false, "GET"},
      {{{"http_proxy", proxy.url()}}, false, "GET"},
      {{{"ALL_PROXY", proxy.url()}}, false, "GET"},
      {{{"all_proxy", proxy.url()}}, false, "GET"},
      {{{"HTTP_PROXY", proxy.url()}, {"NO_PROXY", "127.0.0.1"}}, false, nullptr},
      {{{"http_proxy", proxy.url()}, {"no_proxy", "127.0.0.1"}}, false, nullptr},
      {{{"HTTPS_PROXY", proxy.url()}}, false, nullptr},
      {{{"HTTPS_PROXY", proxy.url()}}, true, "CONNECT"},
      {{{"https_proxy", proxy.url()}}, true, "CONNECT"},
      {{{"HTTP_PROXY", proxy.url()}}, true, nullptr},
  };
  for (const auto& c : cases) {
    EnvGuard env(c.env);
    // Both servers live through all the cases, so their logs are emptied each time; otherwise an
    // earlier request would be counted again.
    target.clear_requests();
    proxy.clear_requests();
    std::string url = std::string(c.https ? "https://" : "http://") + t + "/p?q=1";
    auto res = net::send({.url = url});
    std::string label = url + " with " + (c.env.empty() ? "no proxy" : c.env.begin()->first);
    auto seen = proxy.requests();
    if (c.via_proxy) {
      ASSERT_EQ(seen.size(), 1u) << label;
      EXPECT_EQ(seen[0].method, c.via_proxy) << label;
      if (std::string(c.via_proxy) == "GET") {
        // A plain http request to a proxy carries the full URL as its target, which tells the
        // proxy where to go.
        EXPECT_EQ(seen[0].target, "http://" + t + "/p?q=1") << label;
        ASSERT_TRUE(res) << label;
        EXPECT_EQ(res->body, "proxied");
      } else {
        // CONNECT names only the host and port; the path and query would travel inside the tunnel.
        EXPECT_EQ(seen[0].target, t) << label;
        EXPECT_FALSE(res) << label;
      }
      EXPECT_TRUE(target.requests().empty()) << label;
    } else {
      EXPECT_TRUE(seen.empty()) << label;
      // For https sent direct, only the proxy's empty log matters. The target speaks plain HTTP
      // and cannot complete a TLS handshake, so the result is not checked.
      if (!c.https) {
        ASSERT_TRUE(res) << label << ": " << res.error().message;
        EXPECT_EQ(res->body, "direct") << label;
      }
    }
  }
}

// A status without a known phrase, such as 599, gives an empty string and not an error.
TEST(Http, ReasonPhrases) {
  const std::pair<long, std::string_view> cases[] = {
      {200, "OK"}, {301, "Moved Permanently"}, {302, "Found"}, {307, "Temporary Redirect"},
      {415, "Unsupported Media Type"}, {599, ""},
  };
  for (const auto& [status, phrase] : cases) EXPECT_EQ(net::reason_phrase(status), phrase) << status;
}

}  // namespace
