/*
 * Answers SQL sent over HTTP from an in-memory SQLite database. handle checks the preset reply,
 * path, login and content type; run then tries the statement rules, rewrites some Oracle syntax,
 * binds, steps through the rows and writes the result as JSON. Tests fill the same database
 * through exec, which throws on a failure, whereas a failing request statement is answered with
 * status 200 and an error item. One mutex serialises use of the database and another guards the
 * preset replies and rules.
 */
#include "fakes/ords_server.hpp"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <regex>
#include <stdexcept>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

namespace bwfake {

using nlohmann::json;

namespace {

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Removes outer whitespace and then one semicolon, since rewrite_paging matches the statement to
// its very end. Text of blanks only becomes empty.
std::string trim_statement(std::string s) {
  auto not_space = [](unsigned char c) { return !std::isspace(c); };
  s.erase(s.begin(), std::find_if(s.begin(), s.end(), not_space));
  s.erase(std::find_if(s.rbegin(), s.rend(), not_space).base(), s.end());
  if (!s.empty() && s.back() == ';') s.pop_back();
  return s;
}

// Oracle's row-limiting clause becomes SQLite's LIMIT/OFFSET.
std::string rewrite_paging(const std::string& sql) {
  // Matches just this lower-case, single-spaced form; other text passes unchanged. [\s\S] is used
  // because a dot would stop at a line break inside the inner query.
  static const std::regex wrapper(R"(^select \* from \(([\s\S]*)\) offset (-?\d+) rows fetch next (\d+) rows only$)");
  std::smatch m;
  if (!std::regex_match(sql, m, wrapper)) return sql;
  // A negative offset counts as 0. "select * from (select id from t) offset 10 rows fetch next 5
  // rows only" becomes "select * from (select id from t) limit 5 offset 10".
  long long offset = std::max(0LL, std::stoll(m[2].str()));
  return "select * from (" + m[1].str() + ") limit " + m[3].str() + " offset " + std::to_string(offset);
}

// Replaces the clause wherever it stands, inner queries included and in either case: "FETCH FIRST
// 5 ROWS ONLY" becomes "limit 5".
std::string rewrite_fetch_first(const std::string& sql) {
  static const std::regex fetch_first(R"(\bfetch\s+first\s+(\d+)\s+rows?\s+only\b)", std::regex::icase);
  return std::regex_replace(sql, fetch_first, "limit $1");
}

// Doubles each quote, so O'Neil becomes 'O''Neil' and cannot end the literal early.
std::string sql_literal(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += '\'';
    out += c;
  }
  return out + "'";
}

bool numeric_type(const std::string& t) {
  return t == "NUMBER" || t == "INTEGER" || t == "DECIMAL" || t == "FLOAT" || t == "BINARY_FLOAT" ||
         t == "BINARY_DOUBLE";
}

// Follows JSON's number grammar, so "007", ".5" and "+1" do not pass and remain strings.
bool json_number_text(const std::string& s) {
  static const std::regex number(R"(-?(0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?)");
  return std::regex_match(s, number);
}

struct Column {
  std::string name;
  std::string type;
  // The first number in the declared type, such as 128 for VARCHAR2(128) or 10 for NUMBER(10,2).
  std::optional<long long> precision;
};

// SQLite names a repeated column of a subquery "id:1"; Oracle keeps "id", so the paged form of "select a.id, b.id"
// answers both columns as "id" (and each row with the key twice), as ORDS does.
std::string own_name(const std::string& name, const std::vector<Column>& earlier, std::size_t count) {
  // Only a suffix made of digits is cut, and only when an earlier column has the bare name. count
  // limits the search to columns already named, since the vector has its full size from the start.
  auto colon = name.rfind(':');
  if (colon == std::string::npos || colon + 1 == name.size()) return name;
  if (!std::all_of(name.begin() + static_cast<std::ptrdiff_t>(colon) + 1, name.end(),
                   [](unsigned char c) { return std::isdigit(c); }))
    return name;
  std::string base = name.substr(0, colon);
  for (std::size_t i = 0; i < count; ++i)
    if (earlier[i].name == base) return base;
  return name;
}

struct Refusal {
  int code;
  std::string message;
};

struct StatementRule {
  // Searched as a plain, case-sensitive substring of the statement as sent, before any rewriting.
  std::string needle;
  std::optional<Response> reply;  // nullopt: the refusal
  Refusal refusal;
};

}  // namespace

// The two mutexes are taken one after the other and not nested: run leaves the block holding
// reply_mu before it locks db_mu.
struct OrdsServer::Impl {
  OrdsOptions options;
  sqlite3* db = nullptr;
  // Also guards options.row_cap, which set_row_cap can change while requests are being served.
  std::mutex db_mu;
  std::mutex reply_mu;
  std::optional<Response> canned;
  std::vector<StatementRule> rules;
  std::unique_ptr<HttpServer> http;

  Response error_item(const Refusal& r, const std::string& sql) {
    json item = {{"statementId", 1}, {"statementText", sql}, {"errorLine", 1}, {"errorColumn", 1},
                 {"errorMessage", r.message}};
    if (options.text_error_codes) {
      char code[16];
      // Pads to five digits, so 942 gives "ORA-00942"; without text_error_codes the bare number is
      // sent.
      std::snprintf(code, sizeof code, "ORA-%05d", r.code);
      item["errorCode"] = code;
    } else {
      item["errorCode"] = r.code;
    }
    return Response::json(200, json{{"env", {{"defaultTimeZone", "UTC"}}}, {"items", json::array({item})}}.dump());
  }

  // sqlite3_errmsg describes the connection's latest failed call, so this must run before another
  // statement is prepared on it and while db_mu is held.
  Refusal refusal() {
    std::string msg = sqlite3_errmsg(db);
    if (msg.starts_with("no such table")) return {942, "ORA-00942: table or view does not exist"};
    return {900, "ORA-00900: invalid SQL statement (" + msg + ")"};
  }

  Response run(const std::string& statement, const json& binds) {
    {
      std::lock_guard lock(reply_mu);
      // Rules are tried in the order they were added and the first match answers, without touching
      // the database.
      for (const auto& rule : rules)
        if (statement.find(rule.needle) != std::string::npos) {
          if (rule.reply) return *rule.reply;
          return error_item(rule.refusal, statement);
        }
    }
    std::lock_guard lock(db_mu);
    const std::string sql = rewrite_fetch_first(rewrite_paging(trim_statement(statement)));
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
      auto r = refusal();
      sqlite3_finalize(st);
      return error_item(r, statement);
    }
    for (const auto& b : binds) {
      std::string name = b.value("name", "");
      // Clients may name a bind with or without the colon, while SQLite knows the parameter only
      // with it.
      if (!name.starts_with(":")) name = ":" + name;
      int idx = sqlite3_bind_parameter_index(st, name.c_str());
      // A bind that the statement does not use is skipped; a parameter without a bind stays NULL.
      if (idx == 0) continue;
      const json& v = b.contains("value") ? b["value"] : json();
      // Integers are tested first because is_number is true for them too, and a double would lose
      // digits of large values. SQLITE_TRANSIENT makes SQLite copy the text, whose temporary
      // string is gone after the call. Booleans, arrays, objects and a missing value bind as NULL.
      if (v.is_number_integer()) sqlite3_bind_int64(st, idx, v.get<long long>());
      else if (v.is_number()) sqlite3_bind_double(st, idx, v.get<double>());
      else if (v.is_string()) sqlite3_bind_text(st, idx, v.get<std::string>().c_str(), -1, SQLITE_TRANSIENT);
      else sqlite3_bind_null(st, idx);
    }

    const int ncols = sqlite3_column_count(st);
    // A statement without result columns, table creation included, needs a single step and is
    // reported as "dml".
    if (ncols == 0) {
      int rc = sqlite3_step(st);
      sqlite3_finalize(st);
      if (rc != SQLITE_DONE) return error_item(refusal(), statement);
      json item = {{"statementId", 1}, {"statementType", "dml"}, {"statementText", statement},
                   {"response", json::array({std::to_string(sqlite3_changes(db)) + " rows affected."})},
                   {"result", sqlite3_changes(db)}};
      return Response::json(200, json{{"items", json::array({item})}}.dump());
    }

    std::vector<Column> cols(static_cast<std::size_t>(ncols));
    static const std::regex declared(R"(^\s*([A-Za-z_0-9]+)(?:\s*\(\s*(\d+))?)");
    for (int i = 0; i < ncols; ++i) {
      cols[i].name = own_name(sqlite3_column_name(st, i), cols, static_cast<std::size_t>(i));
      // SQLite gives no declared type for an expression such as count(*), so its type stays empty
      // until a row shows one.
      if (const char* d = sqlite3_column_decltype(st, i)) {
        std::cmatch m;
        std::string text = d;
        if (std::regex_search(d, m, declared)) {
          cols[i].type = upper(m[1].str());
          if (m[2].matched) cols[i].precision = std::stoll(m[2].str());
        }
      }
    }
    std::vector<std::string> rows;  // each row's JSON text
    bool has_more = false;
    int rc;
    bool typed = false;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
      // Types still empty are taken from the first row alone; a NULL there gives VARCHAR2,
      // whatever later rows hold.
      if (!typed) {
        for (int i = 0; i < ncols; ++i)
          if (cols[i].type.empty()) {
            int t = sqlite3_column_type(st, i);
            cols[i].type = (t == SQLITE_INTEGER || t == SQLITE_FLOAT) ? "NUMBER" : t == SQLITE_BLOB ? "BLOB" : "VARCHAR2";
          }
        typed = true;
      }
      // Checked after a row was fetched but before it is kept. With a cap of 2, a third row sets
      // has_more and is dropped, while exactly two rows end the loop normally with has_more false.
      if (options.row_cap && rows.size() >= *options.row_cap) {
        has_more = true;
        break;
      }
      // Rows are built as text because a json object would keep just one of two equal keys and
      // would sort them.
      std::string row = "{";
      for (int i = 0; i < ncols; ++i) {
        if (i) row += ",";
        row += json(lower(cols[i].name)).dump() + ":";
        switch (sqlite3_column_type(st, i)) {
          case SQLITE_NULL: row += "null"; break;
          case SQLITE_INTEGER: row += std::to_string(sqlite3_column_int64(st, i)); break;
          case SQLITE_FLOAT: row += json(sqlite3_column_double(st, i)).dump(); break;
          default: {
            // Taking the length from SQLite keeps zero bytes inside the value.
            std::string text(reinterpret_cast<const char*>(sqlite3_column_text(st, i)),
                             static_cast<std::size_t>(sqlite3_column_bytes(st, i)));
            // Text in a numeric column goes out unquoted, digit for digit, when it is a valid JSON
            // number; other text is quoted and escaped.
            row += numeric_type(cols[i].type) && json_number_text(text) ? text : json(text).dump();
          }
        }
      }
      rows.push_back(row + "}");
    }
    // The row cap leaves the loop with SQLITE_ROW, so that counts as success too. On an error the
    // rows gathered so far are discarded, and the message is read before the statement is
    // finalized.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) {
      auto r = refusal();
      sqlite3_finalize(st);
      return error_item(r, statement);
    }
    sqlite3_finalize(st);
    // Without a row there was no value to judge by, so columns without a declared type are
    // reported as VARCHAR2.
    if (!typed)
      for (auto& c : cols)
        if (c.type.empty()) c.type = "VARCHAR2";

    json metadata = json::array();
    for (const auto& c : cols) {
      // jsonColumnName must be lowered in the same way as the row keys, or clients could not match
      // metadata to values.
      json m = {{"columnName", upper(c.name)}, {"jsonColumnName", lower(c.name)}, {"columnTypeName", c.type},
                {"isNullable", 1}, {"scale", 0}};
      m["precision"] = c.precision ? json(*c.precision) : json(0);
      metadata.push_back(m);
    }
    std::string items = "[";
    for (std::size_t i = 0; i < rows.size(); ++i) items += (i ? "," : "") + rows[i];
    items += "]";
    // The rows are already JSON text and are joined as such; parsing them again would lose
    // repeated keys. "count" is the number of rows sent, not of those the query could yield.
    std::string body = R"({"env":{"defaultTimeZone":"UTC"},"items":[{"statementId":1,"statementType":"query",)" +
                       std::string(R"("statementText":)") + json(statement).dump() +
                       R"(,"resultSet":{"metadata":)" + metadata.dump() + R"(,"items":)" + items +
                       R"(,"hasMore":)" + (has_more ? "true" : "false") + R"(,"count":)" +
                       std::to_string(rows.size()) + "}}]}";
    return Response::json(200, body);
  }

  Response handle(const Request& r) {
    {
      std::lock_guard lock(reply_mu);
      // Comes before the path and login checks, so a general reply reaches requests that would
      // otherwise be refused.
      if (canned) return *canned;
    }
    if (r.method != "POST" || r.path != "/ords/" + options.schema + "/_/sql")
      return Response::text(404, "Not Found");
    auto auth = r.basic_auth();
    if (!auth || auth->first != options.user || auth->second != options.password)
      return Response{401, {{"WWW-Authenticate", "Basic realm=\"ords\""}}, "Unauthorized"};
    // Compared by prefix, so a suffix such as "; charset=utf-8" is accepted.
    auto type = r.header("content-type").value_or("");
    if (type.starts_with("application/sql")) return run(r.body, json::array());
    if (type.starts_with("application/json")) {
      if (!options.accept_binds) return Response::text(415, "Unsupported Media Type");
      // With exceptions turned off, broken JSON gives a discarded value and is answered with 400
      // instead of throwing.
      json body = json::parse(r.body, nullptr, false);
      if (body.is_discarded() || !body.contains("statementText") || !body["statementText"].is_string())
        return Response::text(400, "Bad Request: statementText missing");
      return run(body["statementText"].get<std::string>(), body.value("binds", json::array()));
    }
    return Response::text(415, "Unsupported Media Type");
  }
};

OrdsServer::OrdsServer(OrdsOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->options = std::move(options);
  if (sqlite3_open(":memory:", &impl_->db) != SQLITE_OK) throw std::runtime_error("sqlite3_open failed");
  exec("create table dual (dummy VARCHAR2(1)); insert into dual values ('X'); pragma case_sensitive_like = on");
  // Made after the database is set up, since requests may arrive at once.
  impl_->http = std::make_unique<HttpServer>([impl = impl_.get()](const Request& r) { return impl->handle(r); },
                                             Options{.tls = impl_->options.tls});
}

OrdsServer::~OrdsServer() {
  // The server thread must have ended before the database closes, as it may be in the middle of a
  // query.
  impl_->http.reset();
  sqlite3_close(impl_->db);
}

std::string OrdsServer::base_url() const { return impl_->http->url(); }

// Runs one or more statements separated by semicolons and stops at the first that fails; those
// before it keep their effect unless a transaction was open.
void OrdsServer::exec(const std::string& sql) {
  std::lock_guard lock(impl_->db_mu);
  char* err = nullptr;
  if (sqlite3_exec(impl_->db, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    // Copied before sqlite3_free, because SQLite owns the buffer behind err.
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw std::runtime_error("fake ORDS setup failed: " + msg);
  }
}

std::vector<Request> OrdsServer::requests() const { return impl_->http->requests(); }
void OrdsServer::clear_requests() { impl_->http->clear_requests(); }

void OrdsServer::fail_statement(std::string needle, Response reply) {
  std::lock_guard lock(impl_->reply_mu);
  // Rules add up and stay for the server's life, so a later one with the same needle has no
  // effect.
  impl_->rules.push_back({std::move(needle), std::move(reply), {}});
}

void OrdsServer::refuse_statement(std::string needle, int code, std::string message) {
  std::lock_guard lock(impl_->reply_mu);
  impl_->rules.push_back({std::move(needle), std::nullopt, {code, std::move(message)}});
}

void OrdsServer::set_row_cap(std::optional<std::size_t> cap) {
  std::lock_guard lock(impl_->db_mu);
  // Applies from the next statement on, as run holds db_mu throughout; nullopt lifts the cap.
  impl_->options.row_cap = cap;
}

// Call it once per server, since creating an existing table makes exec throw. The declared types
// matter beyond storage: run reports them as column type and precision.
void OrdsServer::create_dictionary() {
  exec(
      "create table all_tables (owner VARCHAR2(128), table_name VARCHAR2(128), num_rows NUMBER);"
      "create table all_tab_columns (owner VARCHAR2(128), table_name VARCHAR2(128), column_name VARCHAR2(128),"
      " data_type VARCHAR2(128), data_length NUMBER, nullable VARCHAR2(1), column_id NUMBER);"
      "create table all_source (owner VARCHAR2(128), name VARCHAR2(128), type VARCHAR2(12), line NUMBER,"
      " text VARCHAR2(4000));"
      "create table all_objects (owner VARCHAR2(128), object_name VARCHAR2(128), object_type VARCHAR2(23),"
      " status VARCHAR2(7));"
      "create table all_errors (owner VARCHAR2(128), name VARCHAR2(128), type VARCHAR2(12), sequence NUMBER,"
      " line NUMBER, position NUMBER, attribute VARCHAR2(9), text VARCHAR2(4000));");
}

// Line numbers start at 1. The table all_source must exist first, or exec throws. The inserts form
// one transaction, and an empty list adds nothing.
void OrdsServer::add_source(const std::string& owner, const std::string& name, const std::string& type,
                            const std::vector<std::string>& lines) {
  std::string sql = "begin;";
  for (std::size_t i = 0; i < lines.size(); ++i)
    sql += "insert into all_source values (" + sql_literal(owner) + ", " + sql_literal(name) + ", " +
           sql_literal(type) + ", " + std::to_string(i + 1) + ", " + sql_literal(lines[i]) + ");";
  exec(sql + "commit;");
}

void OrdsServer::add_object(const std::string& owner, const std::string& name, const std::string& type,
                            const std::string& status) {
  exec("insert into all_objects values (" + sql_literal(owner) + ", " + sql_literal(name) + ", " + sql_literal(type) +
       ", " + sql_literal(status) + ")");
}

// Stays in force until nullopt is passed, which brings back normal handling; the statement rules
// are kept meanwhile.
void OrdsServer::reply_with(std::optional<Response> reply) {
  std::lock_guard lock(impl_->reply_mu);
  impl_->canned = std::move(reply);
}

}  // namespace bwfake
