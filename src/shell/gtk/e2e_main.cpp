// brindlewick-e2e: the program as shipped, plus what the end-to-end test needs: WebKitWebDriver may drive the main
// view, and the page may ask the back end to send it an event (from a worker thread, as real events come).
#include "runtime/runtime.hpp"
#include "shell/gtk/run.hpp"

int main() {
  gtk_shell::Options options;
  options.automation = true;
  options.extra_commands = [](const app::AppHandle& app, app::Call& call) {
    if (call.name != "e2e_emit") return false;
    auto event = call.args.value("event", std::string());
    auto payload = call.args.contains("payload") ? call.args["payload"] : nlohmann::json(nullptr);
    runtime::spawn_blocking([app, event, payload, reply = std::move(call.reply)] {
      app.shell().emit(event, payload);
      reply(bwjson::ojson(nullptr));
    });
    return true;
  };
  return gtk_shell::run(std::move(options));
}
