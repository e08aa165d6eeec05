// Serves the fake ORDS for the end-to-end tests of what a run sends: prints its base URL on one line, then answers
// each line "requests" on its input with one line: a JSON array of the bodies of the requests it received since the
// last such line. Serves until its input closes. Schema "hr", user "admin", password "secret".
#include <cstddef>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/ords_server.hpp"

int main() {
  bwfake::OrdsServer ords;
  std::cout << ords.base_url() << std::endl;
  std::size_t told = 0;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line != "requests") continue;
    const auto all = ords.requests();
    auto bodies = nlohmann::json::array();
    for (; told < all.size(); ++told) bodies.push_back(all[told].body);
    std::cout << bodies.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << std::endl;
  }
  return 0;
}
