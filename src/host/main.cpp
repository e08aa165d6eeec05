// brindlewick-host: the real dispatcher without a window, for tests. One JSON command per line in
// ({"id": 1, "cmd": "load_settings", "args": {}}), one line per answer and per event out.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>
#include <string_view>

#include "app/commands.hpp"
#include "app/lifecycle.hpp"
#include "json/parse.hpp"
#include "json/text.hpp"
#include "runtime/runtime.hpp"
#include "shell/headless/headless_shell.hpp"

namespace {
std::mutex g_out;

// One line out, written piece by piece: an answer is not copied into its line.
void write_line(std::initializer_list<std::string_view> pieces) {
  std::lock_guard lock(g_out);
  for (auto p : pieces) std::fwrite(p.data(), 1, p.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

void answer(const std::string& id, const shell::CommandAnswer& a) {
  write_line({"{\"id\":", id, a ? ",\"ok\":" : ",\"err\":", a ? a->text : a.error().text, "}"});
}

// The id of a request line, as JSON text; null when the line has none. A line that cannot be read still gives the
// id that stands before its fault, so that its refusal reaches the call that sent it.
std::string id_of(const std::string& line, const std::expected<bwjson::json, bwjson::Error>& doc) {
  if (doc) return doc->is_object() && doc->contains("id") ? bwjson::to_text((*doc)["id"]) : "null";
  auto id = bwjson::leading_member(line, "id");
  return id ? bwjson::to_text(*id) : "null";
}
}  // namespace

int main() {
  // A write into a closed pipe or socket is an error value where it happens, never the end of the program.
  std::signal(SIGPIPE, SIG_IGN);
  // Nothing reads standard input through C's stdio: lines of many megabytes are read in blocks, not byte by byte.
  std::ios::sync_with_stdio(false);
  auto shell = std::make_shared<shell::HeadlessShell>(std::nullopt, [](std::string_view event, const std::string& payload) {
    write_line({"{\"event\":", bwjson::to_text(std::string(event)), ",\"payload\":", payload, "}"});
    return std::expected<void, std::string>();
  });
  auto app = app::setup(shell);
  app::startup_hook(app);

  std::string text;
  while (std::getline(std::cin, text)) {
    if (text.find_first_not_of(" \t\r") == std::string::npos) continue;
    auto doc = bwjson::parse_document(text);
    const std::string id = id_of(text, doc);
    if (!doc || !doc->is_object() || !doc->contains("cmd") || !(*doc)["cmd"].is_string()) {
      std::string why = !doc && !bwjson::valid_utf8(text) ? std::string("the line is not valid UTF-8")
                        : doc ? std::string("expected an object with \"cmd\"")
                              : doc.error();
      answer(id, std::unexpected(shell::JsonText{bwjson::to_text("bad request line: " + why)}));
      continue;
    }
    nlohmann::json args = doc->contains("args") ? (*doc)["args"] : nlohmann::json::object();
    app::dispatch_or_refuse(app, {(*doc)["cmd"].get<std::string>(), std::move(args),
                                  [id](app::Answer a) { answer(id, a); }});
  }
  runtime::wait_idle();
  app::exit_hook(app);
  return 0;
}
