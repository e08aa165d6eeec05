// Serves the fake ORDS with one wide table for the results grid: prints its base URL on one line, then serves until
// stdin closes. Schema "hr", user "admin", password "secret"; table "wide" holds 26,000 rows of eight columns (more
// than the benchmark's 25,000, so pages can still be appended there), row n with id n.
#include <iostream>
#include <string>

#include "fakes/ords_server.hpp"

int main() {
  bwfake::OrdsServer ords;
  ords.exec(
      "create table wide (id NUMBER, name VARCHAR2(30), city VARCHAR2(20), amount NUMBER, created DATE, "
      "code VARCHAR2(8), note VARCHAR2(40), flag VARCHAR2(1))");
  ords.exec(
      "insert into wide with recursive r(n) as (select 1 union all select n + 1 from r where n < 26000) "
      "select n, 'name ' || n, case n % 4 when 0 then 'Lagos' when 1 then 'Oslo' when 2 then 'Lima' else null end, "
      "(n * 37) % 10000, date('2024-01-01', '+' || (n % 365) || ' days'), printf('C%05d', n), "
      "'note for row ' || n, case n % 2 when 0 then 'Y' else 'N' end from r");
  std::cout << ords.base_url() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
