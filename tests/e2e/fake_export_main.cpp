// Serves the fake ORDS for the export test: prints its base URL on one line, then serves until stdin closes.
// Schema "hr", user "admin", password "secret"; table "nums" holds the numbers 1 to 30,000. A statement that names
// "slow_nums" (a view of the same rows) past its first rows is held until stdin closes, so that an export of it is
// always cancelled after its first page.
#include <chrono>
#include <condition_variable>
#include <iostream>
#include <mutex>
#include <string>

#include "common/text.hpp"
#include "fakes/http_server.hpp"
#include "fakes/ords_server.hpp"
#include "net/http.hpp"

int main() {
  bwfake::OrdsServer ords;
  ords.exec("create table nums (n NUMBER, label VARCHAR2(20))");
  ords.exec(
      "insert into nums with recursive k(i) as (select 1 union all select i + 1 from k where i < 30000) "
      "select i, 'row ' || i from k");
  ords.exec("create view slow_nums as select * from nums");
  const std::string target = ords.base_url();
  std::mutex mutex;
  std::condition_variable changed;
  bool closing = false;
  bwfake::HttpServer front([&](const bwfake::Request& r) {
    if (r.body.find("slow_nums") != std::string::npos && r.body.find(" offset 0 rows ") == std::string::npos) {
      // The bound only ends a wait that would never end.
      std::unique_lock lock(mutex);
      changed.wait_for(lock, std::chrono::minutes(10), [&] { return closing; });
    }
    net::Request out{.method = r.method, .url = target + r.target, .body = r.body};
    for (const auto& [k, v] : r.headers)
      if (text::iequals_ascii(k, "authorization") || text::iequals_ascii(k, "content-type")) out.headers.emplace_back(k, v);
    auto answer = net::send(out);
    if (!answer) return bwfake::Response::text(502, net::error_text(answer.error()));
    bwfake::Response back{static_cast<int>(answer->status), {}, answer->body};
    if (auto type = answer->header("content-type")) back.headers.emplace_back("Content-Type", *type);
    return back;
  });
  std::cout << front.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  {
    std::lock_guard lock(mutex);
    closing = true;
  }
  changed.notify_all();
  return 0;
}
