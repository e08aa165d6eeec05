// The shell without a display: events are recorded (and handed to a listener), links and reveals are recorded,
// and work for the main thread runs at once.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

class HeadlessShell : public Shell {
 public:
  using EventListener = std::function<void(std::string_view, const nlohmann::json&)>;

  // With no folder the data directory follows XDG_DATA_HOME as the program's does.
  explicit HeadlessShell(std::optional<std::filesystem::path> data_dir = std::nullopt,
                         EventListener listener = nullptr);

  void emit(std::string_view event, const nlohmann::json& payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  void run_on_main(std::function<void()> fn) override;

  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::vector<std::string> opened() const;  // revealed paths and opened addresses, in order

 private:
  std::optional<std::filesystem::path> data_dir_;
  EventListener listener_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::string> opened_;
};

}  // namespace shell
