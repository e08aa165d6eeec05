// Serves the fake Fusion report service for the end-to-end tests: prints its base URL on one line, then serves until
// stdin closes. User "kim.lowe", password "secret"; table "emp" holds five people. The catalog starts empty, so
// queries are refused until the program's report objects are uploaded.
#include <iostream>
#include <string>

#include "fakes/fake_report_service.hpp"

int main() {
  bwfake::FakeReportService fusion;
  fusion.add_user("kim.lowe", "secret");
  fusion.exec("create table emp (id NUMBER, name VARCHAR2(30))");
  const char* names[] = {"Ada", "Brook", "Cyril", "Dana", "Emeka"};
  for (int i = 0; i < 5; ++i)
    fusion.exec("insert into emp values (" + std::to_string(i + 1) + ", '" + names[i] + "')");
  std::cout << fusion.url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
