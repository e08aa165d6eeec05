// brindlewick-e2e: the program as shipped, plus what the end-to-end test needs: WebKitWebDriver may drive the main
// view, the page may ask the back end to send it an event (from a worker thread, as real events come), and the
// test may read the connection status the page last reported.
// Asio before anything that declares the namespace `query`, whose name Asio's traits look up unqualified.
#include "runtime/runtime.hpp"
#include "mcp_server/state.hpp"
#include "shell/gtk/run.hpp"

int main() {
  gtk_shell::Options options;
  options.automation = true;
  options.extra_commands = [](const app::AppHandle& app, app::Call& call) {
    if (call.name == "e2e_connection_status") {
      auto id = call.args.value("connectionId", std::string());
      auto& shared = *app.state<McpState>().shared;
      std::string word = "unknown";
      {
        std::lock_guard lock(shared.statuses_mutex);
        if (auto it = shared.statuses.find(id); it != shared.statuses.end()) word = it->second;
      }
      call.reply(bwjson::ojson(word));
      return true;
    }
    if (call.name != "e2e_emit") return false;
    auto event = call.args.value("event", std::string());
    auto payload = call.args.contains("payload") ? call.args["payload"] : nlohmann::json(nullptr);
    runtime::spawn_blocking([app, event, payload, reply = std::move(call.reply)] {
      auto sent = app.shell().emit(event, payload);
      reply(sent ? app::Answer(bwjson::ojson(nullptr)) : app::Answer(std::unexpected(bwjson::ojson(sent.error()))));
    });
    return true;
  };
  return gtk_shell::run(std::move(options));
}
