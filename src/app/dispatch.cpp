#include <memory>

#include "app/commands.hpp"
#include "runtime/runtime.hpp"

namespace app {

std::string not_found_message(std::string_view name) { return "command " + std::string(name) + " not found"; }

bool dispatch(const AppHandle& app, Call call) {
  const auto& table = command_table();
  const Command* found = nullptr;
  for (const auto& c : table)
    if (c.name == call.name) {
      found = &c;
      break;
    }
  if (!found) return false;
  if (found->mode == Mode::sync) {
    Ctx ctx{app, call.args, found->name};
    call.reply(found->run(ctx));
    return true;
  }
  runtime::spawn_blocking([app, call = std::move(call), found]() {
    Ctx ctx{app, call.args, found->name};
    call.reply(found->run(ctx));
  });
  return true;
}

void dispatch_or_refuse(const AppHandle& app, Call call) {
  auto reply = call.reply;
  auto name = call.name;
  if (!dispatch(app, std::move(call))) reply(std::unexpected(ojson(not_found_message(name))));
}

}  // namespace app
