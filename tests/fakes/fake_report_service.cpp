/*
 * Plays a SOAP report service in memory, so that a client can be tested over real HTTP against a
 * catalog, folders and a SQLite database. Each request enters through handle, which holds the
 * mutex for the whole call, serves a queued response if there is one, checks path, credentials and
 * content type, and then dispatches on the first element of the SOAP Body. The private operation
 * methods rely on that held lock and take none themselves, while the public setters and getters
 * that touch shared state lock on their own, so an operation method must not call them. A report
 * run goes from catalog report to data model to decoded SQL, binds, paging and base64 XML, and is
 * logged for the test whether or not it succeeds.
 */
#include "fakes/fake_report_service.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <zip.h>
#include <zlib.h>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "common/base64.hpp"

namespace bwfake {

namespace {

constexpr std::string_view kServicePath = "/xmlpserver/services/PublicReportWSSService";
constexpr const char* kPubNs = "http://xmlns.oracle.com/oxp/service/PublicReportService";

// Strips the namespace prefix, so "ns2:item" and "item" both give "item". The view points into the
// node's own name, so it is valid only while the document lives.
std::string_view local(const pugi::xml_node& n) {
  std::string_view name = n.name();
  auto c = name.find(':');
  return c == std::string_view::npos ? name : name.substr(c + 1);
}

// Matches by local name only; the namespace is not checked. A missing child comes back as a null
// node, which itself has no children and reads as empty text, so lookups can be chained without
// testing each step.
pugi::xml_node child(const pugi::xml_node& n, std::string_view name) {
  for (auto c : n.children())
    if (c.type() == pugi::node_element && local(c) == name) return c;
  return {};
}

// Apostrophes stay as they are, so the result fits element text and double-quoted attributes but
// not single-quoted ones.
std::string escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::optional<std::string> gunzip(std::string_view bytes) {
  z_stream zs{};
  // Window bits 15 plus 16 make zlib accept a gzip wrapper only; zlib-wrapped or raw deflate data
  // fails in the loop below.
  if (inflateInit2(&zs, 15 + 16) != Z_OK) return std::nullopt;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  zs.avail_in = static_cast<uInt>(bytes.size());
  std::string out;
  char buf[16384];
  int rc;
  do {
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Input that ends too early lands here as well: once inflate can make no progress it returns
    // Z_BUF_ERROR, so the loop ends instead of spinning.
    if (rc != Z_OK && rc != Z_STREAM_END) {
      inflateEnd(&zs);
      return std::nullopt;
    }
    // Only the filled part of the buffer counts. An output of 20000 bytes arrives as 16384 and
    // then 3616.
    out.append(buf, sizeof buf - zs.avail_out);
  } while (rc != Z_STREAM_END);
  inflateEnd(&zs);
  return out;
}

// base64 then gzip, as the data model's UNCOMPRESS reads a parameter.
std::optional<std::string> uncompress(const std::string& text) {
  auto raw = base64::decode(text);
  if (!raw) return std::nullopt;
  return gunzip(*raw);
}

std::optional<std::string> zip_entry(const std::string& archive, const std::string& name) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to take over the buffer, so the archive string must outlive the open
  // handle.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) return std::nullopt;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  if (!za) {
    // Opening takes ownership of the source only when it succeeds, so the source is freed by hand
    // on this path alone.
    zip_source_free(src);
    return std::nullopt;
  }
  std::optional<std::string> out;
  zip_stat_t st;
  if (zip_stat(za, name.c_str(), 0, &st) == 0) {
    if (zip_file_t* f = zip_fopen(za, name.c_str(), 0)) {
      std::string data(st.size, '\0');
      // A short or failed read leaves the result empty, so the caller gets either the whole entry
      // or nothing.
      if (zip_fread(f, data.data(), st.size) == static_cast<zip_int64_t>(st.size)) out = std::move(data);
      zip_fclose(f);
    }
  }
  // Closes the archive without writing anything back, and releases the source along with it.
  zip_discard(za);
  return out;
}

// Oracle's description of a column from its SQLite declared type: code, length, type name.
struct OracleType {
  long code;
  long max_len;
  std::string type_name;
};
// Splits the declared type into an uppercased base name and an optional length. "varchar2(30)"
// gives code 1 with length 30, and "number(10,2)" gives code 2 with length 10, because atol stops
// at the comma. SQLite has no declared type for an expression such as count(*), so a null is
// described as text of length 4000.
OracleType oracle_type(const char* decl) {
  if (!decl) return {1, 4000, ""};
  std::string d = decl;
  for (auto& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Minus one means no length was declared, which keeps the table's default.
  long n = -1;
  if (auto p = d.find('('); p != std::string::npos) {
    n = std::atol(d.c_str() + p + 1);
    d = d.substr(0, p);
  }
  while (!d.empty() && d.back() == ' ') d.pop_back();
  static const std::map<std::string, OracleType> table = {
      {"VARCHAR2", {1, 4000, ""}},   {"VARCHAR", {1, 4000, ""}},      {"TEXT", {1, 4000, ""}},
      {"NUMBER", {2, 22, ""}},       {"INTEGER", {2, 22, ""}},        {"INT", {2, 22, ""}},
      {"REAL", {2, 22, ""}},         {"DATE", {12, 7, ""}},           {"RAW", {23, 2000, ""}},
      {"CHAR", {96, 1, ""}},         {"BINARY_FLOAT", {100, 4, ""}},  {"BINARY_DOUBLE", {101, 8, ""}},
      {"CLOB", {112, 4000, ""}},     {"BLOB", {113, 4000, ""}},       {"TIMESTAMP", {180, 11, ""}},
      {"XMLTYPE", {109, 4000, "XMLTYPE"}}, {"ROWID", {69, 10, ""}}};
  auto it = table.find(d);
  // An unlisted type is described as text and its own length is dropped: "nvarchar2(20)" reports
  // 4000.
  if (it == table.end()) return {1, 4000, ""};
  OracleType t = it->second;
  if (n >= 0) t.max_len = n;
  return t;
}

// Element names as the database's XML generation writes them: characters a name may not hold as _xHHHH_.
std::string xml_name(const std::string& name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    // Digits, hyphen and dot are legal only after the first character, and bytes from 0x80 up pass
    // through so that UTF-8 sequences stay whole. "COUNT(*)" becomes "COUNT_x0028__x002A__x0029_",
    // and "1A" becomes "_x0031_A".
    bool ok = std::isalpha(c) || c == '_' || c >= 0x80 || (i > 0 && (std::isdigit(c) || c == '-' || c == '.'));
    if (ok) out.push_back(static_cast<char>(c));
    else {
      char buf[16];
      std::snprintf(buf, sizeof buf, "_x%04X_", c);
      out += buf;
    }
  }
  return out;
}

// Accepts only text that is a number to its last character: "", " ", "12a" and "1.5" all give
// nothing. errno is cleared first because strtoll sets it on overflow but never resets it.
std::optional<long long> parse_long(const std::string& s) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno || *end) return std::nullopt;
  return v;
}

}  // namespace

FakeReportService::FakeReportService() {
  // An in-memory database belongs to its one connection, so each fake starts with its own empty
  // one.
  if (sqlite3_open(":memory:", &db_) != SQLITE_OK) ADD_FAILURE() << "sqlite3_open failed";
  // Gives statements that select from dual exactly one row to work on.
  exec("create table dual(dummy varchar2(1)); insert into dual values ('X');");
  // Started last, because a request may call handle as soon as the server exists, and handle needs
  // the database.
  server_ = std::make_unique<HttpServer>([this](const Request& r) { return handle(r); });
}

FakeReportService::~FakeReportService() {
  // The server has to stop before the database closes. Member order alone would not ensure this,
  // since the destructor body runs before any member is destroyed.
  server_.reset();
  sqlite3_close(db_);
}

void FakeReportService::add_user(const std::string& user, const std::string& password) {
  std::lock_guard lock(mutex_);
  users_[user] = password;
}

void FakeReportService::add_token(const std::string& token, const std::string& user) {
  std::lock_guard lock(mutex_);
  tokens_[token] = user;
}

// Several statements may be given, separated by semicolons. SQLite stops at the first one that
// fails, and the earlier ones keep their effect.
void FakeReportService::exec(const std::string& sql) {
  std::lock_guard lock(mutex_);
  char* err = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err) != SQLITE_OK) {
    ADD_FAILURE() << "fixture SQL failed: " << (err ? err : "?") << "\n" << sql;
    sqlite3_free(err);
  }
}

void FakeReportService::put_object(const std::string& path, CatalogObject object) {
  // Called before the lock is taken, because add_folder locks the same non-recursive mutex.
  add_folder(path.substr(0, path.rfind('/')));
  std::lock_guard lock(mutex_);
  catalog_[path] = std::move(object);
}

void FakeReportService::add_folder(const std::string& path) {
  std::lock_guard lock(mutex_);
  // Cuts the path back one slash at a time: "/a/b" inserts "/a/b", then "/a", and stops when the
  // slash found is at position 0. The empty root is therefore not a folder.
  for (auto end = path.size(); end != 0 && end != std::string::npos; end = path.rfind('/', end - 1))
    folders_.insert(path.substr(0, end));
}

void FakeReportService::set_report_output(const std::string& path, std::string bytes) {
  std::lock_guard lock(mutex_);
  outputs_[path] = std::move(bytes);
}

void FakeReportService::set_delete_answer(DeleteAnswer answer) {
  std::lock_guard lock(mutex_);
  delete_answer_ = answer;
}

// Hands out a copy, so the test can inspect it without holding the lock while requests go on.
std::optional<FakeReportService::CatalogObject> FakeReportService::object(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto it = catalog_.find(path);
  if (it == catalog_.end()) return std::nullopt;
  return it->second;
}

std::vector<FakeReportService::Run> FakeReportService::runs() const {
  std::lock_guard lock(mutex_);
  return runs_;
}

// Works from the server's request log rather than this class's state, so it takes no lock here.
// Requests whose body is not XML still add an empty string, which keeps the indexes in step with
// requests().
std::vector<std::string> FakeReportService::operations() const {
  std::vector<std::string> out;
  for (const auto& r : requests()) {
    pugi::xml_document doc;
    std::string op;
    if (doc.load_buffer(r.body.data(), r.body.size())) {
      auto body = child(doc.document_element(), "Body");
      if (auto first = body.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; }))
        op = std::string(local(first));
    }
    out.push_back(op);
  }
  return out;
}

void FakeReportService::set_fault_style(FaultStyle style) {
  std::lock_guard lock(mutex_);
  style_ = style;
}

void FakeReportService::deny_uploads(bool deny) {
  std::lock_guard lock(mutex_);
  deny_uploads_ = deny;
}

// A queued response is used up before any check of path, credentials or content, so it also
// answers requests that would otherwise be refused.
void FakeReportService::answer_next(Response response) {
  std::lock_guard lock(mutex_);
  forced_.push_back(std::move(response));
}

// Static, so a test can build a fault and queue it with answer_next. The style changes the content
// type as well as the envelope: text/xml for SOAP 1.1, application/soap+xml for 1.2.
Response FakeReportService::fault(int status, const std::string& message, FaultStyle style) {
  if (style == FaultStyle::soap11)
    return Response::text(status,
                          "<?xml version=\"1.0\" encoding=\"UTF-8\"?><soapenv:Envelope "
                          "xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"><soapenv:Body><soapenv:Fault>"
                          "<faultcode>soapenv:Server</faultcode><faultstring>" +
                              escape(message) + "</faultstring></soapenv:Fault></soapenv:Body></soapenv:Envelope>",
                          "text/xml; charset=utf-8");
  return Response::text(status,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
                        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header/><env:Body><env:Fault>"
                        "<env:Code><env:Value>env:Receiver</env:Value></env:Code><env:Reason>"
                        "<env:Text xml:lang=\"en-US\">" +
                            escape(message) + "</env:Text></env:Reason></env:Fault></env:Body></env:Envelope>",
                        "application/soap+xml; charset=utf-8");
}

// Without a location the answer has a redirect status but no Location header, which lets a test
// cover that case.
Response FakeReportService::redirect(int status, std::optional<std::string> location) {
  Response r{status, {}, "<html><body>Moved</body></html>"};
  if (location) r.headers.emplace_back("Location", *location);
  return r;
}

Response FakeReportService::html(int status, const std::string& body) {
  return Response::text(status, body, "text/html; charset=utf-8");
}

Response FakeReportService::handle(const Request& request) {
  // Held until the answer is built, SQL included, so requests are handled one at a time.
  std::lock_guard lock(mutex_);
  if (!forced_.empty()) {
    Response r = std::move(forced_.front());
    forced_.pop_front();
    return r;
  }
  // Only the end of the path is compared, so a prefix in front of the service path is accepted. A
  // wrong path or method gets an HTML page, not a SOAP fault.
  if (request.method != "POST" || !request.path.ends_with(kServicePath))
    return html(404, "<html><head><title>404 Not Found</title></head><body>Not Found</body></html>");

  std::optional<std::string> user;
  auto authorization = request.header("Authorization");
  if (authorization && authorization->starts_with("Bearer ")) {
    // Skips the seven characters of "Bearer ". An unknown token leaves the user unset and does not
    // fall back to basic authentication.
    auto it = tokens_.find(authorization->substr(7));
    if (it != tokens_.end()) user = it->second;
  } else if (auto basic = request.basic_auth()) {
    auto it = users_.find(basic->first);
    if (it != users_.end() && it->second == basic->second) user = basic->first;
  }
  if (!user) return html(401, "<html><body><h1>401 Unauthorized</h1></body></html>");
  auto content_type = request.header("Content-Type");
  // Only the start is compared, so parameters such as a charset may follow.
  if (!content_type || !content_type->starts_with("application/soap+xml"))
    return soap_fault(415, "Unsupported content type");

  pugi::xml_document doc;
  if (!doc.load_buffer(request.body.data(), request.body.size()))
    return soap_fault(500, "Unmarshalling Error: the request is not XML");
  auto body = child(doc.document_element(), "Body");
  auto op = body.find_child([](const pugi::xml_node& n) { return n.type() == pugi::node_element; });
  // The view points into doc, which must stay alive through the dispatch. With no operation
  // element the name is empty and the request ends in the dispatch fault at the bottom.
  auto name = local(op);
  if (name == "getFolderContents") return get_folder_contents(child(op, "folderAbsolutePath").text().as_string());
  if (name == "uploadReportObject")
    return upload(*user, child(op, "reportObjectAbsolutePathURL").text().as_string(),
                  child(op, "objectType").text().as_string(), child(op, "objectZippedData").text().as_string());
  if (name == "downloadReportObject") return download(child(op, "reportAbsolutePath").text().as_string());
  if (name == "deleteReport") return delete_object(child(op, "reportAbsolutePath").text().as_string());
  if (name == "runReport") {
    auto req = child(op, "reportRequest");
    // A list of pairs keeps the order sent and any repeated names; run_report decides what a
    // repeat means.
    std::vector<std::pair<std::string, std::vector<std::string>>> items;
    for (auto item : child(req, "parameterNameValues").children()) {
      if (item.type() != pugi::node_element || local(item) != "item") continue;
      std::vector<std::string> values;
      for (auto v : child(item, "values").children())
        if (v.type() == pugi::node_element && local(v) == "item") values.emplace_back(v.text().as_string());
      items.emplace_back(child(item, "name").text().as_string(), std::move(values));
    }
    return run_report(*user, child(req, "reportAbsolutePath").text().as_string(),
                      child(req, "attributeFormat").text().as_string(), items);
  }
  return soap_fault(500, "Cannot find dispatch method for " + std::string(name));
}

Response FakeReportService::get_folder_contents(const std::string& folder) {
  // The match is exact, so a path with a trailing slash does not find the folder stored without
  // it.
  if (!folders_.contains(folder))
    return soap_fault(500, "PublicReportService::executeGetFolderContents Failure: Folder " + folder +
                               " does not exist in the catalog");
  std::string items;
  for (const auto& sub : folders_) {
    // Lists direct children only: "/a/b" belongs to "/a", while "/a/b/c" has the parent "/a/b". A
    // name without a slash is its own prefix here, and the last test keeps it from listing itself.
    if (sub.empty() || sub.substr(0, sub.rfind('/')) != folder || sub == folder) continue;
    items += "<item><absolutePath>" + escape(sub) + "</absolutePath><displayName>" +
             escape(sub.substr(sub.rfind('/') + 1)) + "</displayName><type>Folder</type></item>";
  }
  for (const auto& [path, object] : catalog_) {
    if (path.substr(0, path.rfind('/')) != folder) continue;
    items += "<item><absolutePath>" + escape(path) + "</absolutePath><fileName>" +
             escape(path.substr(path.rfind('/') + 1)) + "</fileName><type>" +
             (object.type == "xdmz" ? "Data Model" : "Report") + "</type></item>";
  }
  return Response::text(200,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
                        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header/><env:Body>"
                        "<getFolderContentsResponse xmlns=\"" +
                            std::string(kPubNs) + "\"><getFolderContentsReturn><catalogContents>" + items +
                            "</catalogContents></getFolderContentsReturn></getFolderContentsResponse></env:Body>"
                            "</env:Envelope>",
                        "application/soap+xml; charset=utf-8");
}

Response FakeReportService::upload(const std::string& user, const std::string& path, const std::string& type,
                                   const std::string& data) {
  // Comes before the permission check, so uploading to an existing path reports "already exists"
  // even while uploads are denied.
  if (catalog_.contains(path))
    return soap_fault(500, "PublicReportService::executeUploadReportObject Failure: Object " + path +
                               " already exists");
  // A user may write only below their own "/~user/" folder.
  if (deny_uploads_ || !path.starts_with("/~" + user + "/"))
    return soap_fault(500, "oracle.xdo.webservice.exception.AccessDeniedException: PublicReportService::"
                           "executeUploadReportObject Failure: Security violation");
  auto bytes = base64::decode(data);
  if (!bytes) return soap_fault(500, "objectZippedData is not base64");
  const char* definition = type == "xdmz" ? "_datamodel.xdm" : type == "xdoz" ? "_report.xdo" : nullptr;
  // The type must be one of the two known ones, and the archive must hold that type's definition
  // file. An xdoz archive with only _datamodel.xdm inside is refused.
  if (!definition || !zip_entry(*bytes, definition)) return soap_fault(500, "Invalid object of type " + type);
  catalog_[path] = {type, std::move(*bytes)};
  // The same walk as add_folder, repeated because calling it would lock the mutex that handle
  // already holds. It starts at the last slash, so the object itself does not become a folder.
  for (auto end = path.rfind('/'); end != 0 && end != std::string::npos; end = path.rfind('/', end - 1))
    folders_.insert(path.substr(0, end));
  return Response::text(200,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
                        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header/><env:Body>"
                        "<uploadReportObjectResponse xmlns=\"" +
                            std::string(kPubNs) + "\"><uploadReportObjectReturn>" + escape(path) +
                            "</uploadReportObjectReturn></uploadReportObjectResponse></env:Body></env:Envelope>",
                        "application/soap+xml; charset=utf-8");
}

namespace {

// The inner text goes in unescaped, so callers must pass finished XML, and may use the ns2 prefix
// declared here.
Response soap_answer(const std::string& operation, const std::string& inner) {
  return Response::text(200,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope "
                        "xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\"><env:Header/><env:Body><ns2:" +
                            operation + "Response xmlns:ns2=\"" + kPubNs + "\">" + inner + "</ns2:" + operation +
                            "Response></env:Body></env:Envelope>",
                        "application/soap+xml; charset=utf-8");
}

}  // namespace

Response FakeReportService::download(const std::string& path) {
  auto it = catalog_.find(path);
  if (it == catalog_.end())
    return soap_fault(500, "PublicReportService::executeDownloadReportObject Failure: " + path + " not found");
  return soap_answer("downloadReportObject", "<ns2:downloadReportObjectReturn>" + base64::encode(it->second.bytes) +
                                                 "</ns2:downloadReportObjectReturn>");
}

Response FakeReportService::delete_object(const std::string& path) {
  // In this mode nothing is deleted; the object is still in the catalog afterwards.
  if (delete_answer_ == DeleteAnswer::without_return) return soap_answer("deleteReport", "");
  bool found = catalog_.erase(path) > 0;
  // The path is tried as an object first and as a folder second. A folder goes with everything
  // below it, and the added slash keeps "/a/b" from also removing "/a/bc".
  if (!found && folders_.contains(path)) {
    std::erase_if(catalog_, [&](const auto& entry) { return entry.first.starts_with(path + "/"); });
    std::erase_if(folders_, [&](const auto& f) { return f == path || f.starts_with(path + "/"); });
    found = true;
  }
  return soap_answer("deleteReport",
                     std::string("<ns2:deleteReportReturn>") + (found ? "true" : "false") + "</ns2:deleteReportReturn>");
}

Response FakeReportService::run_report(const std::string& user, const std::string& path, const std::string& format,
                                       const std::vector<std::pair<std::string, std::vector<std::string>>>& items) {
  Run run{user, path, {}, {}, format, {}, {}};
  for (const auto& [k, v] : items) {
    // When a name is repeated, the last item wins in both maps. A parameter sent without values
    // reads as an empty string.
    run.params[k] = v.empty() ? std::string() : v.front();
    run.values[k] = v;
  }
  // Fixed output skips the catalog, the data model and the SQL, but the run is still logged.
  if (auto fixed = outputs_.find(path); fixed != outputs_.end()) {
    runs_.push_back(run);
    return soap_answer("runReport", "<ns2:runReportReturn><ns2:reportBytes>" + base64::encode(fixed->second) +
                                        "</ns2:reportBytes></ns2:runReportReturn>");
  }
  // The report must be there, and so must the data model that its _report.xdo names.
  auto report = catalog_.find(path);
  if (report == catalog_.end() || report->second.type != "xdoz") {
    runs_.push_back(run);
    return soap_fault(500, "PublicReportService::executeRunReport Failure: Report definition not found: " + path);
  }
  // Stays empty when the entry is missing or is not XML, and the data model lookup below then
  // works with that empty path.
  std::string dm_url;
  if (auto xdo = zip_entry(report->second.bytes, "_report.xdo")) {
    pugi::xml_document d;
    if (d.load_string(xdo->c_str())) dm_url = child(d.document_element(), "dataModel").attribute("url").as_string();
  }
  auto dm = catalog_.find(dm_url);
  if (dm == catalog_.end() || dm->second.type != "xdmz") {
    runs_.push_back(run);
    return soap_fault(500, "oracle.xdo.XDOException: Data model definition not found: " + dm_url);
  }
  // A piece sent as one blank reaches the data model as NULL.
  auto piece = [&](const char* name) -> std::optional<std::string> {
    auto it = run.params.find(name);
    if (it == run.params.end() || it->second == " " || it->second.empty()) return std::nullopt;
    return it->second;
  };
  auto q = piece("P_QRY"), q1 = piece("P_QRY1"), q2 = piece("P_QRY2");
  // The pieces are joined before decoding, since one piece need not be a complete base64 or gzip
  // stream. P_QRY2 counts only when P_QRY1 is present too.
  std::string joined = q.value_or("");
  if (q1 && q2) joined += *q1 + *q2;
  else if (q1) joined += *q1;
  run.sql = uncompress(joined);
  if (auto p = piece("P_PARAMS")) run.params_json = uncompress(*p);
  // Logged before the decoded SQL is checked, so a test can see runs that fail. The log gets a
  // copy, and later changes to run do not reach it.
  runs_.push_back(run);

  // Puts the message between two other ORA lines, so the client has to find the telling one in the
  // middle.
  auto ora = [&](const std::string& message) {
    return soap_fault(500, "ORA-20001: 0\n" + message + "\nORA-06512: at line 1");
  };
  if (!run.sql) return ora("ORA-29294: A data error occurred during compression or uncompression.");

  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db_, run.sql->c_str(), -1, &raw, nullptr) != SQLITE_OK)
    return ora("ORA-00900: invalid SQL statement: " + std::string(sqlite3_errmsg(db_)));
  // Finalizes the statement on every return from here on. The failed prepare above needs no
  // cleanup, because SQLite leaves the pointer null.
  std::unique_ptr<sqlite3_stmt, decltype(&sqlite3_finalize)> stmt(raw, &sqlite3_finalize);
  // Blank or comment-only text prepares without error but yields no statement.
  if (!raw) return ora("ORA-00900: invalid SQL statement");
  if (!sqlite3_stmt_readonly(raw)) return ora("ORA-14551: cannot perform a DML operation inside a query");

  if (run.params_json) {
    // The last argument turns parse exceptions off, so bad JSON comes back as a discarded value.
    auto doc = nlohmann::json::parse(*run.params_json, nullptr, false);
    if (doc.is_discarded() || !doc.contains("params")) return ora("ORA-40441: JSON syntax error");
    for (const auto& p : doc["params"]) {
      std::string name = p.value("NAME", ""), val = p.value("VAL", ""), type = p.value("TYPE", "");
      // The limit is in bytes: 4000 pass, 4001 are refused.
      if (val.size() > 4000) return ora("ORA-40478: output value too large (maximum: 4000)");
      // SQLite compares the name with its prefix, so NAME must read ":id" and not "id". Repeated
      // uses of one name in the statement share an index and need only one bind.
      int index = sqlite3_bind_parameter_index(raw, name.c_str());
      if (index == 0) return ora("ORA-01006: bind variable does not exist");
      if (type == "NUMBER") {
        // Whole numbers are bound as 64-bit integers to stay exact where a double would round.
        // "1.5", or a value too large for 64 bits, goes on to strtod.
        if (auto i = parse_long(val)) sqlite3_bind_int64(raw, index, *i);
        else {
          char* end = nullptr;
          double d = std::strtod(val.c_str(), &end);
          if (val.empty() || *end) return ora("ORA-01722: invalid number");
          sqlite3_bind_double(raw, index, d);
        }
      } else {
        // SQLITE_TRANSIENT makes SQLite take its own copy, which is needed because val is gone
        // after this pass of the loop.
        sqlite3_bind_text(raw, index, val.c_str(), static_cast<int>(val.size()), SQLITE_TRANSIENT);
      }
    }
  }

  // Column descriptions come from the prepared statement, so they are present even when no row is
  // returned.
  int count = sqlite3_column_count(raw);
  std::string out = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DATA_DS><Darezara><R><__OSAASCOLSET__ CNT=\"" +
                    std::to_string(count) + "\">";
  std::vector<std::string> names;
  for (int i = 0; i < count; ++i) {
    std::string name = sqlite3_column_name(raw, i);
    auto t = oracle_type(sqlite3_column_decltype(raw, i));
    out += "<COL><NAME>" + escape(name) + "</NAME><TYPE>" + std::to_string(t.code) + "</TYPE><TYPENAME>" +
           escape(t.type_name) + "</TYPENAME><MAXLEN>" + std::to_string(t.max_len) + "</MAXLEN></COL>";
    // The column list above carries the plain name, while the row elements use this encoded one,
    // found by column index.
    names.push_back(xml_name(name));
  }
  out += "</__OSAASCOLSET__>";

  // Three outcomes: true for a row, false at the end, and no value on an error.
  auto step = [&]() -> std::optional<bool> {
    int rc = sqlite3_step(raw);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return std::nullopt;
  };
  // Indexing adds an empty entry when the parameter is absent, which then parses as nothing and
  // gives 0.
  long long offset = parse_long(run.params["P_OFFSET"]).value_or(0);
  bool exhausted = false;
  for (long long i = 0; i < offset && !exhausted; ++i) {
    auto more = step();
    if (!more) return ora("ORA-01722: " + std::string(sqlite3_errmsg(db_)));
    // This flag has to stop all further stepping, because SQLite restarts a finished statement
    // when it is stepped again. With 5 rows and an offset of 7, the sixth step reports the end;
    // another one would return the first row again.
    exhausted = !*more;
  }
  long long page = parse_long(run.params["P_PAGE_SIZE"]).value_or(-1);
  auto max_rows = parse_long(run.params["P_MAX_ROWS"]);
  // A page size takes precedence over P_MAX_ROWS, and minus one means no limit. A page size of 50
  // with a maximum of 10 gives up to 50 rows, and a page size of 0 gives none.
  long long limit = page >= 0 ? page : (max_rows && *max_rows >= 0 ? *max_rows : -1);
  std::string rows;
  long long taken = 0;
  while (!exhausted && (limit < 0 || taken < limit)) {
    auto more = step();
    // An error in the middle drops the rows gathered so far, and the client gets only the fault,
    // here without the extra ORA lines that ora adds.
    if (!more) return soap_fault(500, "ORA-01722: " + std::string(sqlite3_errmsg(db_)));
    if (!*more) break;
    rows += "<ROW>";
    for (int i = 0; i < count; ++i) {
      // A NULL column gets no element at all, which tells it apart from an empty string. The type
      // is read before the text, since fetching the text may convert the value.
      if (sqlite3_column_type(raw, i) == SQLITE_NULL) continue;
      const char* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, i));
      rows += "<" + names[i] + ">" + escape(text ? text : "") + "</" + names[i] + ">";
    }
    rows += "</ROW>";
    ++taken;
  }
  // With no rows the rowset is one self-closing element, so a page past the end still has the full
  // document structure.
  out += taken ? "<__OSAASROWSET__>" + rows + "</__OSAASROWSET__>" : std::string("<__OSAASROWSET__/>");
  out += "</R></Darezara></DATA_DS>";
  // The whole result document travels as base64 inside the SOAP answer, so its own markup needs no
  // second escaping.
  return Response::text(
      200,
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
      "<env:Header/><env:Body><ns2:runReportResponse xmlns:ns2=\"" +
          std::string(kPubNs) + "\"><ns2:runReportReturn><ns2:reportBytes>" + base64::encode(out) +
          "</ns2:reportBytes><ns2:reportContentType>text/xml</ns2:reportContentType></ns2:runReportReturn>"
          "</ns2:runReportResponse></env:Body></env:Envelope>",
      "application/soap+xml; charset=utf-8");
}

}  // namespace bwfake
