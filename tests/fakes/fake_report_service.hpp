// A stand-in for a Fusion instance's BI Publisher public report service on 127.0.0.1: getFolderContents,
// downloadReportObject, uploadReportObject, deleteReport and runReport over SOAP 1.2, with a catalog of objects in
// nested folders and the program's data model played on SQLite (the statement and binds decoded from the report
// parameters, paged as the data model pages). A report given fixed output with `set_report_output` answers those
// bytes instead. Uploads never overwrite an object; deletes answer true, false (nothing there) or, when told to,
// an answer without the return element.
//
//   bwfake::FakeReportService fusion;
//   fusion.add_user("kim.lowe", "secret");
//   fusion.exec("create table emp(id number, name varchar2(30))");
//   conn.baseUrl = fusion.url();
//
// runReport refuses until the report and the data model its _report.xdo names are both in the catalog.
#pragma once

#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fakes/http_server.hpp"

struct sqlite3;

namespace bwfake {

class FakeReportService {
 public:
  enum class FaultStyle { soap12, soap11 };

  struct CatalogObject {
    std::string type;   // "xdmz", "xdoz"
    std::string bytes;  // the archive
  };

  // One runReport call as the data model would see it.
  struct Run {
    std::string user;
    std::string report_path;
    std::map<std::string, std::string> params;  // name -> first value as sent
    std::map<std::string, std::vector<std::string>> values;  // name -> every value, in order
    std::string format;                                       // attributeFormat
    std::optional<std::string> sql;              // decoded statement
    std::optional<std::string> params_json;      // decoded P_PARAMS
  };

  FakeReportService();
  ~FakeReportService();
  FakeReportService(const FakeReportService&) = delete;
  FakeReportService& operator=(const FakeReportService&) = delete;

  std::string url() const { return server_->url(); }
  std::vector<Request> requests() const { return server_->requests(); }
  void clear_requests() { server_->clear_requests(); }
  // The report-service operation of each logged request ("" when the body named none).
  std::vector<std::string> operations() const;

  void add_user(const std::string& user, const std::string& password);
  void add_token(const std::string& token, const std::string& user);
  // Runs setup SQL on the service's database; fails the test on an error.
  void exec(const std::string& sql);

  // Puts an object (and every folder above it) into the catalog.
  void put_object(const std::string& path, CatalogObject object);
  void add_folder(const std::string& path);
  // runReport of this path answers these bytes, whatever its parameters.
  void set_report_output(const std::string& path, std::string bytes);
  enum class DeleteAnswer { result, without_return };
  void set_delete_answer(DeleteAnswer answer);
  std::optional<CatalogObject> object(const std::string& path) const;
  std::vector<Run> runs() const;

  void set_fault_style(FaultStyle style);
  // Uploads answer a "Security violation" fault.
  void deny_uploads(bool deny);
  // The next request is answered with this instead of being handled (queued in order).
  void answer_next(Response response);

  static Response fault(int status, const std::string& message, FaultStyle style = FaultStyle::soap12);
  static Response redirect(int status, std::optional<std::string> location);
  static Response html(int status, const std::string& body);

 private:
  Response handle(const Request& request);
  Response get_folder_contents(const std::string& folder);
  Response upload(const std::string& user, const std::string& path, const std::string& type, const std::string& data);
  Response run_report(const std::string& user, const std::string& path, const std::string& format,
                      const std::vector<std::pair<std::string, std::vector<std::string>>>& items);
  Response download(const std::string& path);
  Response delete_object(const std::string& path);
  Response soap_fault(int status, const std::string& message) const { return fault(status, message, style_); }

  mutable std::mutex mutex_;
  std::map<std::string, std::string> users_;
  std::map<std::string, std::string> tokens_;
  std::map<std::string, CatalogObject> catalog_;
  std::set<std::string> folders_;
  std::map<std::string, std::string> outputs_;
  DeleteAnswer delete_answer_ = DeleteAnswer::result;
  std::vector<Run> runs_;
  std::deque<Response> forced_;
  FaultStyle style_ = FaultStyle::soap12;
  bool deny_uploads_ = false;
  sqlite3* db_ = nullptr;
  std::unique_ptr<HttpServer> server_;  // last: stops before the state it uses goes away
};

}  // namespace bwfake
