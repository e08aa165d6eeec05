#include "shell/shell.hpp"

#include <cstdlib>

namespace shell {

std::expected<std::filesystem::path, std::string> default_app_data_dir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && *xdg && std::filesystem::path(xdg).is_absolute()) return std::filesystem::path(xdg) / kAppId;
  const char* home = std::getenv("HOME");
  if (!home || !*home) return std::unexpected(std::string("the home directory is unknown (HOME is not set)"));
  return std::filesystem::path(home) / ".local" / "share" / kAppId;
}

}  // namespace shell
