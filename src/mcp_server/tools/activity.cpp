/*
 * Reports one tool call as two events that share an id: the constructor emits "started" and finish
 * emits the outcome with the elapsed time.
 */
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/tools.hpp"

namespace tools {

Activity::Activity(mcp_server::Backend& backend, std::string_view tool, std::string connection,
                   const std::string& summary)
    : backend_(backend), id_(uuid_simple()), tool_(tool), connection_(std::move(connection)) {
  backend_.emit_activity(json{{"id", id_},
                     {"tool", tool_},
                     {"connection", connection_},
                     {"phase", "started"},
                     {"sql", summary},
                     {"at", now_ms()}});
  // The clock starts after the first event is emitted, so durationMs leaves out that work.
  started_ = std::chrono::steady_clock::now();
}

void Activity::finish(std::string_view phase, json fields) {
  auto duration = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_).count());
  // These keys are written last and replace any the caller put in fields.
  fields["id"] = id_;
  fields["tool"] = tool_;
  fields["connection"] = connection_;
  fields["durationMs"] = duration;
  fields["phase"] = phase;
  fields["at"] = now_ms();
  backend_.emit_activity(std::move(fields));
}

}  // namespace tools
