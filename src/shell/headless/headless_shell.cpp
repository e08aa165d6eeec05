/*
 * Stands in for a desktop shell by recording calls and playing scripted sign-in windows.
 * open_sign_in_window stores the hooks in open_ and starts a thread in play; destroy_window
 * removes the entry, which play notices before its next page. mutex_ guards the recorded events
 * and opened items, while windows_mutex_ guards the script, records, open windows and threads.
 * Load and close hooks run with neither lock held, so they may call back into the shell.
 */
#include "shell/headless/headless_shell.hpp"

namespace shell {

HeadlessShell::HeadlessShell(std::optional<std::filesystem::path> data_dir, EventListener listener)
    : data_dir_(std::move(data_dir)), listener_(std::move(listener)) {}

std::expected<void, std::string> HeadlessShell::emit(std::string_view event, JsonText payload) {
  // The listener runs before the lock is taken, so it may itself emit or read events. The event is
  // recorded even when the listener answers an error, which the caller then gets.
  if (listener_) {
    auto heard = listener_(event, payload.text);
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload.text));
    return heard;
  }
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), std::move(payload.text));
  return {};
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

// Runs on the caller's thread and is finished on return.
void HeadlessShell::run_on_main(std::function<void()> fn) { fn(); }

HeadlessShell::~HeadlessShell() {
  std::vector<std::thread> players;
  {
    std::lock_guard lock(windows_mutex_);
    // The threads are joined outside the lock, because play needs windows_mutex_ to finish.
    players.swap(players_);
  }
  // A player can hold the last reference to this shell (inside a hook it runs), and so end up here itself.
  for (auto& t : players) {
    // A thread cannot join itself, and destroying a std::thread that is still joinable ends the
    // program.
    if (t.get_id() == std::this_thread::get_id()) t.detach();
    else t.join();
  }
}

// A running player keeps the pages it started with, but evaluate_script and window_cookies read
// the current script at each call, also for windows already open.
void HeadlessShell::script_sign_in(SignInScript script) {
  std::lock_guard lock(windows_mutex_);
  script_ = std::move(script);
}

std::vector<HeadlessShell::SignInRecord> HeadlessShell::sign_in_windows() const {
  std::lock_guard lock(windows_mutex_);
  return records_;
}

std::expected<void, std::string> HeadlessShell::open_sign_in_window(const SignInWindow& window, PageLoadHook on_load,
                                                                    WindowEventHook on_event) {
  std::lock_guard lock(windows_mutex_);
  // A scripted failure comes before the label check and leaves no record.
  if (script_.open_failure) return std::unexpected(*script_.open_failure);
  if (open_.contains(window.label)) return std::unexpected("a window labelled " + window.label + " exists");
  records_.push_back({window, false, {}, {}});
  open_[window.label] = {std::move(on_load), std::move(on_event)};
  // The player keeps a shared shell alive until it is done with it.
  players_.emplace_back([this, self = weak_from_this().lock(), label = window.label, script = script_] { play(label, script); });
  return {};
}

void HeadlessShell::play(std::string label, SignInScript script) {
  for (const auto& url : script.pages) {
    // With two pages and a pause of 20 ms, the pages load after about 20 and 40 ms and the close
    // follows at about 60, plus the time the hooks take.
    std::this_thread::sleep_for(script.pause);
    PageLoadHook hook;
    {
      std::lock_guard lock(windows_mutex_);
      auto it = open_.find(label);
      // A window that is gone ends the whole play, including the scripted close.
      if (it == open_.end()) return;
      // Copied, not moved, since later pages need the hook again.
      hook = it->second.on_load;
    }
    if (hook) {
      hook(url, PageLoad::started);
      hook(url, PageLoad::finished);
    }
  }
  if (script.close_after_pages) {
    std::this_thread::sleep_for(script.pause);
    // Does nothing if a hook closed the window during the last page.
    close_window(label);
  }
}

void HeadlessShell::close_window(const std::string& label) { destroy_window(label); }

void HeadlessShell::destroy_window(const std::string& label) {
  WindowEventHook hook;
  {
    std::lock_guard lock(windows_mutex_);
    auto it = open_.find(label);
    // A second call for the same window stops here, so its destroyed event is sent once.
    if (it == open_.end()) return;
    hook = std::move(it->second.on_event);
    open_.erase(it);
    // Earlier records can share the label, but those are destroyed already, as only one window per
    // label is open at a time.
    for (auto& r : records_)
      if (r.window.label == label) r.destroyed = true;
  }
  // The entry is erased by now, so the hook may open the same label again.
  if (hook) hook(WindowEvent::destroyed);
}

std::expected<void, std::string> HeadlessShell::evaluate_script(const std::string& label, const std::string& script,
                                                                ScriptCallback callback) {
  std::function<std::optional<std::expected<std::string, std::string>>(const std::string&)> evaluate;
  {
    std::lock_guard lock(windows_mutex_);
    if (!open_.contains(label)) return std::unexpected("no window labelled " + label);
    for (auto& r : records_)
      if (r.window.label == label) r.scripts.push_back(script);
    evaluate = script_.evaluate;
  }
  // Without an evaluate function the value is the JSON text null; an empty optional from it means
  // the callback is skipped. The callback runs before this function returns, on the caller's
  // thread.
  std::optional<std::expected<std::string, std::string>> value =
      evaluate ? evaluate(script) : std::optional<std::expected<std::string, std::string>>("null");
  if (callback && value) callback(*value);
  return {};
}

void HeadlessShell::window_cookies(const std::string& label, const std::string& url, CookiesCallback callback) {
  std::function<std::expected<std::vector<Cookie>, std::string>(const std::string&)> cookies;
  {
    std::lock_guard lock(windows_mutex_);
    if (!open_.contains(label)) {
      if (callback) callback(std::unexpected("no window labelled " + label));
      return;
    }
    for (auto& r : records_)
      if (r.window.label == label) r.cookie_urls.push_back(url);
    cookies = script_.cookies;
  }
  if (callback) callback(cookies ? cookies(url) : std::vector<Cookie>{});
}

std::vector<std::pair<std::string, nlohmann::json>> HeadlessShell::events() const {
  std::vector<std::pair<std::string, nlohmann::json>> out;
  for (auto& [name, text] : event_texts()) {
    // Parsing with exceptions off gives a discarded value for bad text, which is then passed on as
    // a JSON string: the payload {bad becomes "{bad".
    auto value = nlohmann::json::parse(text, nullptr, false);
    out.emplace_back(std::move(name), value.is_discarded() ? nlohmann::json(text) : std::move(value));
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> HeadlessShell::event_texts() const {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<std::string> HeadlessShell::opened() const {
  std::lock_guard lock(mutex_);
  return opened_;
}

}  // namespace shell
