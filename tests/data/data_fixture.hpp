// Shared pieces of the data-access tests: saved connections in a test host, gunzip, report answers.
#pragma once

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <zlib.h>

#include "common/base64.hpp"
#include "records/connection.hpp"
#include "store/store.hpp"
#include "support/test_host.hpp"

namespace bwtest {

inline connections::Connection fusion_connection(const std::string& url, const std::string& user = "kim.lowe",
                                                 const std::string& password = "secret") {
  connections::Connection c;
  c.id = "c1";
  c.nickname = "Fusion test";
  c.baseUrl = url;
  c.username = user;
  c.password = password;
  c.authType = "basic";
  c.kind = "fusion";
  return c;
}

// An Autonomous Database connection to the REST-enabled SQL at `url` (the ORDS root, without its trailing "/").
inline connections::Connection atp_connection(const std::string& url, const std::string& id = "a1") {
  connections::Connection c;
  c.id = id;
  c.nickname = "adb";
  c.kind = "atp";
  c.baseUrl = url + "/";
  c.atpSchema = "hr";
  c.username = "admin";
  c.password = "secret";
  return c;
}

// An Integration Cloud connection with basic sign-in, open to the agents' Integration Cloud tools.
inline connections::Connection oic_connection(const std::string& url, const std::string& id = "o1") {
  connections::Connection c;
  c.id = id;
  c.nickname = "OIC UAT";
  c.kind = "oic";
  c.authType = "basic";
  c.baseUrl = url;
  c.username = "oic";
  c.password = "pw";
  c.mcpOic = true;
  return c;
}

inline void save_connections(TestHost& host, const std::vector<connections::Connection>& list,
                             std::optional<std::string> active) {
  connections::Store store;
  store.activeId = std::move(active);
  store.connections = list;
  auto path = store::app_data_file(host.shell(), "connections.json");
  ASSERT_TRUE(path) << path.error();
  auto saved = store::save_json_atomic(*path, store);
  ASSERT_TRUE(saved) << saved.error();
}

inline std::string gunzip(std::string_view bytes) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 15 + 16), Z_OK);
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc == Z_OK);
  EXPECT_EQ(rc, Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// Each pattern must match a whole line of `text`, in this order (other lines may stand between them).
inline void expect_lines_in_order(const std::string& text, const std::vector<std::string>& patterns) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::size_t at = 0;
  for (const auto& pattern : patterns) {
    std::regex re(pattern);
    while (at < lines.size() && !std::regex_match(lines[at], re)) ++at;
    if (at == lines.size()) {
      ADD_FAILURE() << "no line matching " << pattern << " in order in:\n" << text;
      return;
    }
    ++at;
  }
}

// A pattern that matches `text` literally.
inline std::string literal(std::string_view text) {
  static const std::string special = R"(\^$.|?*+()[]{})";
  std::string out;
  for (char c : text) {
    if (special.find(c) != std::string::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// A 2xx runReport answer whose report output is `xml`.
inline std::string report_answer(const std::string& xml) {
  return "<?xml version=\"1.0\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Body>"
         "<ns2:runReportResponse xmlns:ns2=\"http://xmlns.oracle.com/oxp/service/PublicReportService\">"
         "<ns2:runReportReturn><ns2:reportBytes>" +
         base64::encode(xml) + "</ns2:reportBytes></ns2:runReportReturn></ns2:runReportResponse></env:Body></env:Envelope>";
}

}  // namespace bwtest
