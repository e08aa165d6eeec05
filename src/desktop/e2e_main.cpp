// brindlewick-e2e: the program as shipped, plus what the end-to-end test needs: WebKitWebDriver may drive the main
// view, the page may ask the back end to send it an event (from a worker thread, as real events come), the test
// may read the connection status the page last reported, and the file dialogs answer what the test scripted.
#include <csignal>
#include <deque>
#include <mutex>

#include "desktop/run.hpp"
#include "json/text.hpp"
#include "runtime/runtime.hpp"

namespace {

// The file dialogs' scripted answers (a path, or null for a cancelled dialog) and the dialogs the page asked for.
struct ScriptedDialogs {
  std::mutex mutex;
  std::deque<std::optional<std::string>> answers;
  nlohmann::ordered_json asked = nlohmann::ordered_json::array();
};

// Keeps what the test reads of the page's first moments: every console error and uncaught error or rejection, and
// the root element's background in the first frame, before the page's own script has run.
constexpr const char* kStartScript = R"js((() => {
  const errors = [];
  window.__e2eConsoleErrors = errors;
  const error = console.error;
  console.error = function (...args) {
    errors.push(args.map((a) => (a instanceof Error ? a.message : String(a))).join(" "));
    return error.apply(this, args);
  };
  window.addEventListener("error", (e) => errors.push(`uncaught: ${e.message}`));
  window.addEventListener("unhandledrejection", (e) => errors.push(`unhandled rejection: ${String(e.reason)}`));
  // Whether a frame was painted while the editor's place still held its stand-in (its code not yet loaded).
  window.__e2eFrameBeforeEditor = false;
  const stand_in = new MutationObserver(() => {
    if (!document.querySelector("[data-testid=sql-editor-loading]")) return;
    stand_in.disconnect();
    // Still there at the next animation frame: that frame paints it.
    requestAnimationFrame(() => {
      window.__e2eFrameBeforeEditor = !!document.querySelector("[data-testid=sql-editor-loading]");
    });
  });
  stand_in.observe(document, { childList: true, subtree: true });
  requestAnimationFrame(() => {
    window.__e2eFirstFrame = {
      background: getComputedStyle(document.documentElement).backgroundColor,
      rootFilled: !!document.getElementById("root")?.childElementCount,
    };
  });
})();)js";

}  // namespace

int main() {
  // A write into a closed pipe or socket is an error value where it happens, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  auto dialogs = std::make_shared<ScriptedDialogs>();
  shell::gtk::Options options;
  options.automation = true;
  options.start_script = kStartScript;
  // A dialog without a scripted answer counts as cancelled.
  options.file_dialog = [dialogs](bool save, const nlohmann::json& opts) -> std::optional<std::string> {
    std::lock_guard lock(dialogs->mutex);
    dialogs->asked.push_back({{"save", save}, {"options", nlohmann::ordered_json::parse(opts.dump())}});
    if (dialogs->answers.empty()) return std::nullopt;
    auto answer = std::move(dialogs->answers.front());
    dialogs->answers.pop_front();
    return answer;
  };
  auto extra = [dialogs](const app::App& app, shell::CommandCall& call) {
    if (call.name == "e2e_dialog_answer") {
      const auto& path = call.args.contains("path") ? call.args["path"] : nlohmann::json(nullptr);
      std::lock_guard lock(dialogs->mutex);
      dialogs->answers.push_back(path.is_string() ? std::optional(path.get<std::string>()) : std::nullopt);
      call.reply(shell::JsonText{"null"});
      return true;
    }
    if (call.name == "e2e_dialogs_asked") {
      std::lock_guard lock(dialogs->mutex);
      call.reply(shell::JsonText{bwjson::to_text(dialogs->asked)});
      return true;
    }
    if (call.name == "e2e_connection_status") {
      auto id = call.args.value("connectionId", std::string());
      auto& shared = *app.state->mcp.shared;
      std::string word = "unknown";
      {
        std::lock_guard lock(shared.statuses_mutex);
        if (auto it = shared.statuses.find(id); it != shared.statuses.end()) word = it->second;
      }
      call.reply(shell::JsonText{bwjson::to_text(word)});
      return true;
    }
    if (call.name != "e2e_emit") return false;
    auto event = call.args.value("event", std::string());
    auto payload = call.args.contains("payload") ? call.args["payload"] : nlohmann::json(nullptr);
    runtime::spawn_blocking([app, event, payload, reply = std::move(call.reply)] {
      auto sent = app.shell->emit(event, {bwjson::to_text(payload)});
      reply(sent ? shell::CommandAnswer(shell::JsonText{"null"})
                 : shell::CommandAnswer(std::unexpected(shell::JsonText{bwjson::to_text(sent.error())})));
    });
    return true;
  };
  return desktop::run(std::move(options), extra);
}
