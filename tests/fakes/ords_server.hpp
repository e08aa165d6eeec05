// A fake ORDS REST-enabled SQL service that runs the statements on an in-memory SQLite database.
//
//   bwfake::OrdsServer ords;                       // schema "hr", user "admin", password "secret"
//   ords.exec("create table emp (ename VARCHAR2(10), sal NUMBER)");
//   connection.baseUrl = ords.base_url();         // POST {base}/ords/hr/_/sql
//
// It takes "application/sql" bodies (the statement, one trailing ";" dropped) and "application/json" bodies
// ({"statementText": …, "binds": [{"name", "data_type", "value"}]}), checks basic authentication (401 otherwise),
// and answers like ORDS: {"items":[{"statementText":…,"resultSet":{"metadata":[…],"items":[…],"hasMore":…}}]}
// for a query, {"items":[{"statementType":"dml","result":n}]} for other statements, and
// {"items":[{"errorCode":…,"errorMessage":"ORA-…"}]} when SQLite refuses the statement.
// The paging wrapper "select * from (…) offset N rows fetch next M rows only" is rewritten for SQLite, and
// "dual" is a one-row table. Columns named alike ("select a.id, b.id ...") are all answered under that name, and
// each row holds the key once per column, as ORDS writes it.
// Column types: the declared type's first word and length ("VARCHAR2(10)" gives VARCHAR2 with precision 10); an
// expression column takes NUMBER or VARCHAR2 from its first value. A column declared with a trailing word TEXT
// ("n NUMBER TEXT") keeps its digits as text in SQLite and is answered as a JSON number written exactly as stored.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

namespace bwfake {

struct OrdsOptions {
  std::string schema = "hr";
  std::string user = "admin";
  std::string password = "secret";
  bool tls = false;
  std::optional<std::size_t> row_cap;  // at most this many rows per answer, with "hasMore" true when cut
  bool accept_binds = true;            // false: "application/json" bodies get 415 Unsupported Media Type
  bool text_error_codes = false;       // "errorCode" as "ORA-00942" rather than the number 942
};

class OrdsServer {
 public:
  explicit OrdsServer(OrdsOptions options = {});
  ~OrdsServer();

  std::string base_url() const;  // the instance URL: requests go to {base_url}/ords/{schema}/_/sql
  void exec(const std::string& sql);  // runs setup SQL on the database directly
  std::vector<Request> requests() const;
  void clear_requests();
  // Answers every request with this reply instead of running it (a redirect, an error page, …); nullopt resets.
  void reply_with(std::optional<Response> reply);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bwfake
