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
// As in Oracle, "fetch first N rows only" limits a query and LIKE compares letter case.
//
// The data dictionary views that the MCP tools read exist once `create_dictionary()` made them; tests seed them
// with `exec` (or `add_source`/`add_object` for stored code):
//   all_tables(owner, table_name, num_rows)
//   all_tab_columns(owner, table_name, column_name, data_type, data_length, nullable, column_id)
//   all_source(owner, name, type, line, text)
//   all_objects(owner, object_name, object_type, status)
//   all_errors(owner, name, type, sequence, line, position, attribute, text)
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
  // Answers only the statements whose text contains `needle` with this reply (first rule that matches wins).
  void fail_statement(std::string needle, Response reply);
  // The database refuses the statements whose text contains `needle` with this ORA error.
  void refuse_statement(std::string needle, int code, std::string message);
  void set_row_cap(std::optional<std::size_t> cap);

  void create_dictionary();
  // One line per element of `lines` (line numbers from 1), each stored as given.
  void add_source(const std::string& owner, const std::string& name, const std::string& type,
                  const std::vector<std::string>& lines);
  void add_object(const std::string& owner, const std::string& name, const std::string& type,
                  const std::string& status = "VALID");

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace bwfake
