// The shell without a display: events are recorded (and handed to a listener), links and reveals are recorded,
// and work for the main thread runs at once. Sign-in windows follow a script that the test sets: the pages that
// finish loading in them, whether the person closes them, the values of scripts and the cookies they hold.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "shell/shell.hpp"

namespace shell {

class HeadlessShell : public Shell, public std::enable_shared_from_this<HeadlessShell> {
 public:
  // Hears each event with its payload's JSON text.
  using EventListener = std::function<std::expected<void, std::string>(std::string_view, const std::string&)>;

  // What every sign-in window opened after script_sign_in does.
  struct SignInScript {
    std::optional<std::string> open_failure;  // the window cannot be opened, for this reason
    // URLs that start and finish loading one after another, pause apart, on a thread of their own.
    std::vector<std::string> pages;
    std::chrono::milliseconds pause{20};
    bool close_after_pages = false;  // then the person closes the window
    // The value (JSON text) of a script in the page, or why there is none; nothing: the callback never comes.
    // Unset: "null".
    std::function<std::optional<std::expected<std::string, std::string>>(const std::string& script)> evaluate;
    // The cookies the web view holds for a URL. Unset: none.
    std::function<std::expected<std::vector<Cookie>, std::string>(const std::string& url)> cookies;
  };

  struct SignInRecord {
    SignInWindow window;
    bool destroyed = false;
    std::vector<std::string> scripts;       // every script started in it, in order
    std::vector<std::string> cookie_urls;   // every URL whose cookies were read, in order
  };

  // With no folder the data directory follows XDG_DATA_HOME as the program's does.
  explicit HeadlessShell(std::optional<std::filesystem::path> data_dir = std::nullopt,
                         EventListener listener = nullptr);

  std::expected<void, std::string> emit(std::string_view event, JsonText payload) override;
  std::expected<std::filesystem::path, std::string> app_data_dir() override;
  std::expected<void, std::string> reveal_file(const std::filesystem::path& path) override;
  std::expected<void, std::string> open_url(std::string_view url) override;
  void run_on_main(std::function<void()> fn) override;

  std::expected<void, std::string> open_sign_in_window(const SignInWindow& window, PageLoadHook on_load,
                                                       WindowEventHook on_event) override;
  void destroy_window(const std::string& label) override;
  std::expected<void, std::string> evaluate_script(const std::string& label, const std::string& script,
                                                   ScriptCallback callback) override;
  void window_cookies(const std::string& label, const std::string& url, CookiesCallback callback) override;

  ~HeadlessShell() override;
  void script_sign_in(SignInScript script);
  std::vector<SignInRecord> sign_in_windows() const;  // every window opened, in order
  // The person closes the window (nothing when it is gone).
  void close_window(const std::string& label);

  std::vector<std::pair<std::string, nlohmann::json>> events() const;  // payloads read back as JSON values
  std::vector<std::pair<std::string, std::string>> event_texts() const;  // payloads as they were written
  std::vector<std::string> opened() const;  // revealed paths and opened addresses, in order

 private:
  std::optional<std::filesystem::path> data_dir_;
  EventListener listener_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> events_;
  std::vector<std::string> opened_;

  struct OpenWindow {
    PageLoadHook on_load;
    WindowEventHook on_event;
  };
  void play(std::string label, SignInScript script);
  mutable std::mutex windows_mutex_;
  SignInScript script_;
  std::vector<SignInRecord> records_;
  std::map<std::string, OpenWindow> open_;
  std::vector<std::thread> players_;
};

}  // namespace shell
