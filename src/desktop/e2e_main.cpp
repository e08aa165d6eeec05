// brindlewick-e2e: the program as shipped, plus what the end-to-end test needs: WebKitWebDriver may drive the main
// view, the page may ask the back end to send it an event (from a worker thread, as real events come), and the
// test may read the connection status the page last reported and answer the file dialogs.
#include "desktop/run.hpp"
#include "runtime/runtime.hpp"

int main() {
  shell::gtk::Options options;
  options.automation = true;
  options.dialogs = std::make_shared<shell::gtk::DialogScript>();
  auto extra = [dialogs = options.dialogs](const app::App& app, shell::CommandCall& call) {
    // e2e_answer_dialog {answer}: queues the answer of the next file dialog; e2e_dialogs: the dialogs asked so far.
    if (call.name == "e2e_answer_dialog") {
      std::lock_guard lock(dialogs->mutex);
      dialogs->answers.push_back(call.args.contains("answer") ? call.args["answer"] : nlohmann::json(nullptr));
      call.reply(nullptr);
      return true;
    }
    if (call.name == "e2e_dialogs") {
      std::lock_guard lock(dialogs->mutex);
      call.reply(bwjson::ojson::parse(nlohmann::json(dialogs->asked).dump()));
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
      call.reply(bwjson::ojson(word));
      return true;
    }
    if (call.name != "e2e_emit") return false;
    auto event = call.args.value("event", std::string());
    auto payload = call.args.contains("payload") ? call.args["payload"] : nlohmann::json(nullptr);
    runtime::spawn_blocking([app, event, payload, reply = std::move(call.reply)] {
      auto sent = app.shell->emit(event, payload);
      reply(sent ? shell::CommandAnswer(nullptr) : shell::CommandAnswer(std::unexpected(sent.error())));
    });
    return true;
  };
  return desktop::run(std::move(options), extra);
}
