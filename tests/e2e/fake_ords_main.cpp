// Serves the fake ORDS for the end-to-end tests: prints its base URL on one line, then serves until stdin closes.
// Schema "hr", user "admin", password "secret"; table "nums" holds the numbers 1 to 45.
#include <iostream>
#include <string>

#include "fakes/ords_server.hpp"

int main() {
  bwfake::OrdsServer ords;
  ords.exec("create table nums (n NUMBER, label VARCHAR2(20))");
  for (int i = 1; i <= 45; ++i) ords.exec("insert into nums values (" + std::to_string(i) + ", 'row " + std::to_string(i) + "')");
  std::cout << ords.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
