/*
 * Looks a call up by name in the command table and runs the match, on the calling thread for a
 * sync command and as a blocking task otherwise. Exceptions from a command body become error
 * answers, so the reply is sent either way. dispatch reports an unknown name by returning false
 * without replying; dispatch_or_refuse turns that into an error answer.
 */
#include <cstdio>
#include <exception>

#include "app/commands.hpp"
#include "runtime/runtime.hpp"

namespace app {

namespace {

Answer thrown(std::string_view command, const char* what) {
  auto message = failed_message(command, what);
  std::fprintf(stderr, "[dispatch] %s\n", message.c_str());
  return std::unexpected(json_text(message));
}

// Runs the body and answers the call exactly once; a body that throws is answered with a failure.
void run_and_answer(const App& app, const Command& command, const Call& call) {
  Answer answer;
  try {
    Ctx ctx{app, call.args, command.name};
    answer = command.run(ctx);
  } catch (const std::exception& e) {
    answer = thrown(command.name, e.what());
  } catch (...) {
    answer = thrown(command.name, "unknown error");
  }
  call.reply(std::move(answer));
}

}  // namespace

std::string not_found_message(std::string_view name) { return "command " + std::string(name) + " not found"; }

std::string failed_message(std::string_view name, std::string_view what) {
  return "command " + std::string(name) + " failed: " + std::string(what);
}

void run_command(const App& app, const Command& command, Call call) {
  if (command.mode == Mode::sync) {
    run_and_answer(app, command, call);
    return;
  }
  // The task holds its own app and command and the moved call, because the caller's references may
  // be gone when the body runs.
  runtime::spawn_blocking([app, call = std::move(call), command] { run_and_answer(app, command, call); });
}

bool dispatch(const App& app, Call call) {
  for (const auto& c : command_table())
    if (c.name == call.name) {
      run_command(app, c, std::move(call));
      return true;
    }
  return false;
}

void dispatch_or_refuse(const App& app, Call call) {
  // Copied before the call is moved into dispatch, since the refusal still needs both.
  auto reply = call.reply;
  auto name = call.name;
  if (!dispatch(app, std::move(call))) reply(std::unexpected(json_text(not_found_message(name))));
}

}  // namespace app
