// brindlewick-host: the real dispatcher without a window, for tests. One JSON command per line in
// ({"id": 1, "cmd": "load_settings", "args": {}}), one line per answer and per event out.
#include <csignal>
#include <iostream>
#include <mutex>
#include <string>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "json/parse.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {
std::mutex g_out;

void write_line(const bwjson::ojson& line) {
  auto text = bwjson::dump_compact(line);
  std::lock_guard lock(g_out);
  std::cout << (text ? *text : R"({"error":"unwritable answer"})") << '\n' << std::flush;
}
}  // namespace

int main() {
  // A write into a closed pipe or socket is an error value where it happens, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  auto shell = std::make_shared<shell::HeadlessShell>(std::nullopt, [](std::string_view event, const nlohmann::json& payload) {
    bwjson::ojson line;
    line["event"] = std::string(event);
    line["payload"] = bwjson::write(payload);
    write_line(line);
    return std::expected<void, std::string>();
  });
  auto app = app::setup(shell);
  app::startup_hook(app);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc = bwjson::parse_document(text);
    if (!doc || !doc->is_object() || !doc->contains("cmd") || !(*doc)["cmd"].is_string()) {
      bwjson::ojson line;
      line["id"] = nullptr;
      line["err"] = "bad request line: " + (doc ? std::string("expected an object with \"cmd\"") : doc.error());
      write_line(line);
      continue;
    }
    bwjson::ojson id = doc->contains("id") ? bwjson::write((*doc)["id"]) : bwjson::ojson(nullptr);
    nlohmann::json args = doc->contains("args") ? (*doc)["args"] : nlohmann::json::object();
    app::dispatch_or_refuse(app, {(*doc)["cmd"].get<std::string>(), std::move(args), [id](app::Answer answer) {
                                    bwjson::ojson line;
                                    line["id"] = id;
                                    if (answer) line["ok"] = std::move(*answer);
                                    else line["err"] = std::move(answer.error());
                                    write_line(line);
                                  }});
  }
  runtime::wait_idle();
  app::exit_hook(app);
  return 0;
}
