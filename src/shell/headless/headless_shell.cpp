#include "shell/headless/headless_shell.hpp"

namespace shell {

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> data_dir, EventListener listener)
    : data_dir_(std::move(data_dir)), listener_(std::move(listener)) {}

void HeadlessShell::emit(std::string_view event, const nlohmann::json& payload) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload);
  }
  if (listener_) listener_(event, payload);
}

std::expected<std::filesystem::path, std::string> HeadlessShell::app_data_dir() {
  if (data_dir_) return *data_dir_;
  return default_app_data_dir();
}

std::expected<void, std::string> HeadlessShell::reveal_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  opened_.push_back(path.string());
  return {};
}

std::expected<void, std::string> HeadlessShell::open_url(std::string_view url) {
  std::lock_guard lock(mutex_);
  opened_.emplace_back(url);
  return {};
}

void HeadlessShell::run_on_main(std::function<void()> fn) { fn(); }

std::vector<std::pair<std::string, nlohmann::json>> HeadlessShell::events() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace shell
