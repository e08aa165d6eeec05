/*
 * Carries out the Integration Cloud tools. Each handler passes the connection gate, reads its
 * other arguments, sends its request and wraps the answer with the connection's nickname. JSON
 * calls go through json_request, which adds parsing to request; request alone sends through the
 * backend and keeps the activity records. The three filtered lists share list_tool and
 * collect_pages, which walk the service's pages one after another. No state is kept between calls,
 * and the first error ends a call.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "json/parse.hpp"
#include "mcp_server/backend.hpp"
#include "mcp_server/tools/oic.hpp"

namespace oic {

namespace {

using tools::ToolError;

// The tools' table repeats this value in its argument texts, so change both together.
constexpr std::string_view kDefaultVersion = "01.00.0000";
// Deeper answers are refused: the answer is written out again recursively.
constexpr int kMaxAnswerDepth = 512;

// `rest` brings its own leading slash, as in "/integrations".
std::string path_below(std::string_view rest) { return std::string(oic_client::api_root) + std::string(rest); }


ToolError not_json(const std::string& why) {
  return ToolError::coded("bad_response", "OIC answered with something that isn't JSON: " + why);
}

// A lookup name or instance id is one path segment; "." and ".." would name another resource.
ToolResult<std::string> segment_arg(const json& args, std::string_view key) {
  auto v = tools::str_arg(args, key);
  if (v && (*v == "." || *v == ".."))
    return std::unexpected(ToolError::make("`" + std::string(key) + "` cannot be \".\" or \"..\""));
  return v;
}

// The place `save_to` leads to, judged by tools::local_file; a failure to write there is reported after the
// request, as the write would report its own.
ToolResult<std::expected<common::WalkedPath, std::string>> save_to_place(const Ctx& ctx, const std::string& path) {
  auto at = tools::local_file(ctx, "save_to", path, false);
  if (at) return std::move(*at);
  // A refusal ends the call at once; the other failure is returned as a value, inside a successful
  // result, so the caller can go on and report it later.
  if (at.error().refusal) return std::unexpected(std::move(*at.error().refusal));
  return std::expected<common::WalkedPath, std::string>(std::unexpect, std::move(at.error().why));
}

json list_answer(const Connection& c, const char* key, Collected collected) {
  // Counted before the items are moved into the answer below.
  auto count = collected.items.size();
  return json{{"connection", c.nickname},
              {"count", count},
              {"complete", collected.complete},
              {key, json(std::move(collected.items))}};
}

// Reads `connection` and passes the gate for the "oic" role.
ToolResult<Connection> gate(const Ctx& ctx, const json& args) {
  // Handlers call this before reading anything else, so a connection that isn't ready is reported
  // ahead of a mistake in the other arguments.
  auto name = tools::str_arg(args, "connection");
  if (!name) return std::unexpected(name.error());
  return tools::ready_connection(ctx, *name, "oic");
}

// The text shown in the activity record; "(all)" stands for a request without a filter.
std::string summary_of(const std::optional<std::string>& filter) { return filter.value_or("(all)"); }

OicRequest get(std::string path, oic_client::Query query = {}) {
  return OicRequest{"GET", std::move(path), std::move(query), "application/json", std::nullopt};
}

ToolResult<json> list_tool(const Ctx& ctx, const json& args, std::string_view tool, std::string_view rest,
                           PageQuery page_query, Summariser summarise, const char* key,
                           std::optional<std::pair<std::uint32_t, std::uint32_t>> limit_rule) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  auto filter = tools::opt_str_arg(args, "filter");
  // Holds when there is no `limit_rule`; otherwise the rule gives the default first and the cap
  // second.
  std::uint32_t limit = 100;
  if (limit_rule) {
    auto l = tools::int_arg(args, "limit", limit_rule->first, limit_rule->second);
    if (!l) return std::unexpected(l.error());
    limit = *l;
  }
  auto collected = collect_pages(Caller{ctx, tool, *c}, path_below(rest), page_query, summarise, filter, limit);
  if (!collected) return std::unexpected(collected.error());
  return list_answer(*c, key, std::move(*collected));
}

}  // namespace

ToolResult<std::string> request(const Caller& caller, const std::string& summary, const OicRequest& r) {
  // Made before the request, so the record of the start precedes the wait; both ways out below
  // must finish it.
  tools::Activity activity(*caller.ctx.backend, caller.tool, caller.connection.nickname, summary);
  auto answer = caller.ctx.backend->oic_request(caller.connection, r);
  if (!answer) {
    activity.finish("failed", {{"error", answer.error()}});
    return std::unexpected(ToolError::coded("oic_failed", answer.error()));
  }
  // Finished means that the bytes arrived. An answer json_request then rejects as not JSON still
  // has this record.
  activity.finish("finished");
  return std::move(*answer);
}

ToolResult<json> json_request(const Caller& caller, const std::string& summary, const OicRequest& r) {
  auto bytes = request(caller, summary, r);
  if (!bytes) return std::unexpected(bytes.error());
  // Checked on the raw bytes, before a deep value is ever built. The position found counts from 0
  // and is reported from 1.
  if (auto at = bwjson::too_deep_at(*bytes, kMaxAnswerDepth))
    return std::unexpected(not_json("nested deeper than " + std::to_string(kMaxAnswerDepth) + " levels at byte " +
                                    std::to_string(*at + 1)));
  try {
    return json::parse(*bytes);
  } catch (const json::exception& e) {
    std::string_view what = e.what();
    // Drops the library's own tag, so "[json.exception.parse_error.101] parse error at ..." reads
    // "parse error at ...".
    if (what.starts_with("[json.exception.") && what.find("] ") != std::string_view::npos)
      what.remove_prefix(what.find("] ") + 2);
    return std::unexpected(not_json(std::string(what)));
  }
}

ToolResult<Collected> collect_pages(const Caller& caller, const std::string& path, PageQuery page_query,
                                    Summariser summarise, const std::optional<std::string>& filter,
                                    std::uint32_t limit) {
  Collected out;
  const std::string summary = summary_of(filter);
  // Wider than the 32 bits a page query takes, so adding a page can't wrap round before the range
  // is tested below.
  std::uint64_t offset = 0;
  unsigned sent = 0;
  bool more = false;  // the last page said the service holds more
  for (;;) {
    ++sent;
    auto page = json_request(caller, summary, get(path, page_query(static_cast<std::uint32_t>(offset))));
    if (!page) return std::unexpected(page.error());
    // The filter works on the summaries, after the page has arrived, so `limit` counts matches and
    // not items read.
    for (auto& item : summarise(*page))
      if (!filter || oic_client::name_contains(item, *filter)) out.items.push_back(std::move(item));

    // Counts the page's raw items, not the matches kept, because the service's offset runs over
    // its whole list. If 100 items arrive and 3 match, the next page starts at 100.
    std::size_t received = 0;
    bool has_more = false;
    if (page->is_object()) {
      if (auto items = page->find("items"); items != page->end() && items->is_array()) received = items->size();
      if (auto h = page->find("hasMore"); h != page->end()) {
        // Only a boolean true asks for another page. The text "true" ends the walk but still marks
        // the list as incomplete through `more`.
        has_more = h->is_boolean() && h->get<bool>();
        more = has_more || (h->is_string() && text::iequals_ascii(h->get_ref<const std::string&>(), "true"));
      } else {
        more = false;
      }
    } else {
      more = false;
    }
    // A page without items ends the walk even if it claims more: the offset would not move and the
    // same page would be asked for again.
    if (out.items.size() >= limit || !has_more || received == 0 || sent >= kMaxPageRequests) break;
    // The service may answer fewer items than asked for: the next page starts after the ones received.
    offset += received;
    // The page just read said there was more, so stopping here leaves `more` true and the list is
    // reported as incomplete.
    if (offset > std::numeric_limits<std::uint32_t>::max()) break;
  }
  // Judged before the cut, which would hide the surplus. With a limit of 50, 60 matches give 50
  // items and false; exactly 50 give true only if the service has no more, even though what is
  // left might not match the filter.
  out.complete = out.items.size() <= limit && !more;
  if (out.items.size() > limit) out.items.resize(limit);
  return out;
}

std::string version_of(const json& args) {
  auto it = args.find("version");
  if (it != args.end() && it->is_string() && !text::trim(it->get_ref<const std::string&>()).empty())
    return it->get<std::string>();
  return std::string(kDefaultVersion);
}

ToolResult<json> list_integrations(const Ctx& ctx, const json& args) {
  // The pair is the default and the cap for `limit`: none sent gives 200, and 5000 gives 2000.
  return list_tool(ctx, args, "oic_list_integrations", "/integrations", oic_client::integrations_query,
                   oic_client::summarize_integrations, "integrations", std::pair{200u, 2000u});
}

ToolResult<json> list_connections(const Ctx& ctx, const json& args) {
  // The cap of 200 applies to the matches returned, not to the adapter connections read to find
  // them.
  return list_tool(ctx, args, "oic_list_connections", "/connections", oic_client::collection_query,
                   oic_client::summarize_connections, "adapterConnections", std::pair{50u, 200u});
}

ToolResult<json> list_lookups(const Ctx& ctx, const json& args) {
  // Without a limit rule, list_tool stops at its own 100 matches.
  return list_tool(ctx, args, "oic_list_lookups", "/lookups", oic_client::collection_query,
                   oic_client::summarize_lookups, "lookups", std::nullopt);
}

ToolResult<json> get_integration(const Ctx& ctx, const json& args) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  auto code = tools::str_arg(args, "integration");
  if (!code) return std::unexpected(code.error());
  auto version = version_of(args);
  // The same id labels the activity record and the answer, so the version actually used shows even
  // when the default was taken.
  auto id = oic_client::full_id(*code, version);
  auto answer = json_request(Caller{ctx, "oic_get_integration", *c}, id,
                             get(oic_client::integration_path(*code, version)));
  if (!answer) return std::unexpected(answer.error());
  return json{{"connection", c->nickname}, {"integration", id}, {"definition", std::move(*answer)}};
}

// Every argument is checked before the request, so a refused path costs no export. The file is
// written last, once the answer looks like an archive.
ToolResult<json> export_integration(const Ctx& ctx, const json& args) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  auto code = tools::str_arg(args, "integration");
  if (!code) return std::unexpected(code.error());
  auto version = version_of(args);
  auto save_to = tools::str_arg(args, "save_to");
  if (!save_to) return std::unexpected(save_to.error());
  // Judged once, before the request; the file is then made in the folder that was judged, wherever it now stands.
  auto place = save_to_place(ctx, *save_to);
  // Ends the call for a refused path only; a system failure stays inside `*place` until the write
  // step.
  if (!place) return std::unexpected(place.error());
  auto id = oic_client::full_id(*code, version);
  OicRequest r{"GET", oic_client::integration_archive_path(*code, version), {}, "application/octet-stream",
               std::nullopt};
  // Uses request and not json_request, because the answer is an archive to be kept byte for byte.
  auto bytes = request(Caller{ctx, "oic_export_integration", *c}, id, r);
  if (!bytes) return std::unexpected(bytes.error());
  // Zip archives start with "PK". Testing before the write keeps an error page from replacing an
  // earlier export at the same path.
  if (bytes->size() < 2 || !bytes->starts_with("PK"))
    return std::unexpected(ToolError::coded(
        "bad_response", "the export did not come back as a zip archive — the instance answered with something else",
        "check that the integration code and version exist, and that this is not a project integration"));
  // Two layers: `*place` tells whether the place could be opened, and `**place` is the place
  // itself. A failure found while judging is reported here just as a failed write is.
  auto written = *place ? tools::write_local_file(**place, *bytes)
                        : std::expected<void, std::string>(std::unexpect, place->error());
  if (!written)
    return std::unexpected(ToolError::coded("write_failed", "could not write " + *save_to + ": " + written.error()));
  return json{{"connection", c->nickname}, {"integration", id}, {"file", *save_to}, {"sizeBytes", bytes->size()}};
}

ToolResult<json> get_lookup(const Ctx& ctx, const json& args) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  auto name = segment_arg(args, "lookup");
  if (!name) return std::unexpected(name.error());
  auto answer = json_request(Caller{ctx, "oic_get_lookup", *c}, *name, get(oic_client::lookup_path(*name)));
  if (!answer) return std::unexpected(answer.error());
  // The whole parsed answer goes under `lookup`; the name asked for is not repeated beside it.
  return json{{"connection", c->nickname}, {"lookup", std::move(*answer)}};
}

ToolResult<json> list_instances(const Ctx& ctx, const json& args) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  auto code = tools::opt_str_arg(args, "integration");
  auto status = tools::opt_str_arg(args, "status");
  auto primary = tools::opt_str_arg(args, "primary_value");
  auto window = tools::opt_str_arg(args, "time_window");
  // A limit of 900 becomes 500 here, before it goes into the query; the answer is not cut again
  // afterwards.
  auto limit = tools::int_arg(args, "limit", 50, 500);
  if (!limit) return std::unexpected(limit.error());
  auto query = oic_client::instances_query(code, status, primary, window.value_or("1h"), *limit);
  // The record is labelled with the integration code, or "(all)" when runs of every integration
  // were asked for.
  auto answer = json_request(Caller{ctx, "oic_list_instances", *c}, summary_of(code),
                             get(path_below("/monitoring/instances"), std::move(query)));
  if (!answer) return std::unexpected(answer.error());
  auto instances = oic_client::summarize_instances(*answer);
  // Taken before the move in the next statement empties the vector.
  auto count = instances.size();
  return json{{"connection", c->nickname}, {"count", count}, {"instances", json(std::move(instances))}};
}

ToolResult<json> get_instance(const Ctx& ctx, const json& args) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  // The id becomes a segment of the request path, so it passes the same check as a lookup name.
  auto id = segment_arg(args, "instance");
  if (!id) return std::unexpected(id.error());
  auto answer = json_request(Caller{ctx, "oic_get_instance", *c}, *id, get(oic_client::instance_path(*id)));
  if (!answer) return std::unexpected(answer.error());
  return json{{"connection", c->nickname}, {"instance", std::move(*answer)}};
}

ToolResult<json> get_instance_activity(const Ctx& ctx, const json& args) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  auto id = segment_arg(args, "instance");
  if (!id) return std::unexpected(id.error());
  auto answer = json_request(Caller{ctx, "oic_get_instance_activity", *c}, *id,
                             get(oic_client::instance_activity_path(*id)));
  if (!answer) return std::unexpected(answer.error());
  // Repeats the id beside the stream, unlike get_instance, where `instance` holds the run.
  return json{{"connection", c->nickname}, {"instance", *id}, {"activity", std::move(*answer)}};
}

// Starts a real run, so every argument is settled before the POST. An error after that point
// doesn't prove that nothing started: the answer is read only once the request has been sent, and
// an answer that can't be parsed fails the call too.
ToolResult<json> submit_integration(const Ctx& ctx, const json& args) {
  auto c = gate(ctx, args);
  if (!c) return std::unexpected(c.error());
  auto code = tools::str_arg(args, "integration");
  if (!code) return std::unexpected(code.error());
  auto version = version_of(args);
  // Stays empty when no parameters were sent, so submit_body can tell that from an empty object.
  std::optional<json> parameters;
  if (auto p = args.find("parameters"); p != args.end() && !p->is_null()) {
    if (!p->is_object()) return std::unexpected(ToolError::make("`parameters` must be an object of name/value pairs"));
    parameters = *p;
  }
  auto id = oic_client::full_id(*code, version);
  OicRequest r{"POST", oic_client::integration_schedule_path(*code, version), {}, "application/json",
               oic_client::submit_body(parameters)};
  auto answer = json_request(Caller{ctx, "oic_submit_integration", *c}, id, r);
  if (!answer) return std::unexpected(answer.error());
  // Reached only after the service's answer was received and parsed; `submitted` is set here and
  // not read from that answer, which follows whole under `response`.
  return json{{"connection", c->nickname}, {"integration", id}, {"submitted", true}, {"response", std::move(*answer)}};
}

}  // namespace oic
