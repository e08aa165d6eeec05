/*
 * Turns the agent's JSON arguments into BI Publisher SOAP calls and the answers back into JSON. A
 * tool handler first passes gate for the connection, then checks its own arguments, sends one
 * request through soap, and reads the answer by the local names of its elements. Uploads and
 * deletions must also pass write_allowed before anything is sent. Failures travel as ToolError in
 * the unexpected side of the result, so the first failing step ends the call. The table at the end
 * pairs each handler with its published schema, and the two must stay in step.
 */
#include "mcp_server/tools/bip_tools.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>

#include "clients/report_service.hpp"
#include "clients/xml_reader.hpp"
#include "common/base64.hpp"
#include "common/file_io.hpp"
#include "common/os_error.hpp"
#include "common/text.hpp"
#include "mcp_server/backend.hpp"

namespace bip {

namespace {

using tools::prop;
using tools::schema;

// Measured on the decoded bytes, not on the answer: 2 MiB of content becomes 2,796,204 base64
// characters.
constexpr std::size_t kInlineLimit = 2'097'152;
// 200 KiB of report text, counted in bytes before the UTF-8 repair.
constexpr std::size_t kTextLimit = 204'800;
// 64 MiB. The refusal texts in upload_bytes spell this figure out, so change them together.
constexpr std::size_t kLocalArchiveLimit = 64u << 20;

// Text handed to element must already be escaped, because parameter_items passes finished markup
// through the same field. Anything that comes from the agent therefore goes through here first.
std::string escape(std::string_view text) { return report_service::xml_escape(text); }

using report_service::SoapElement;

// A leaf: the text is placed as given, so the caller escapes it. The other overload builds a
// parent, with children and no text.
SoapElement element(std::string_view name, std::string text) {
  return SoapElement{"pub:" + std::string(name), std::move(text), {}};
}
SoapElement element(std::string_view name, std::vector<SoapElement> children) {
  return SoapElement{"pub:" + std::string(name), {}, std::move(children)};
}

// Replaces the content in an otherwise successful result, so the agent still learns the size and
// how to get the bytes.
std::string too_large_note(std::size_t size) {
  return fmt::format("{} bytes — too large to inline; call again with save_to", size);
}

// The answer's fault text, or a note that it is not the operation's answer.
ToolError not_an_answer(std::string_view answer, std::string_view operation, std::string_view return_element) {
  // A fault explains the failure better than the missing element does, so it is looked for first.
  if (auto fault = report_service::extract_report_service_fault(answer))
    return ToolError::coded("bip_failed", *fault);
  // Without a fault, the message quotes a snippet of the answer rather than the whole of it.
  return ToolError::coded("bip_failed", fmt::format("the {} answer carries no {}: {}", operation, return_element,
                                                    report_service::snippet(answer)));
}

// Whether the answer is XML holding an element of that local name.
bool holds_element(std::string_view xml, std::string_view name) {
  // Presence alone counts, so an empty element passes. first_text could not serve here, since it
  // gives nothing for an empty element. Text that does not parse counts as not holding the
  // element.
  pugi::xml_document doc;
  if (!xml_reader::parse(doc, xml)) return false;
  return static_cast<bool>(xml_reader::find_first(doc, name));
}

// Run first by each handler: no other argument is looked at, and no request is sent, until the
// named connection is ready for the `bip` role.
ToolResult<Connection> gate(const Ctx& ctx, const json& args) {
  auto connection = tools::str_arg(args, "connection");
  if (!connection) return std::unexpected(connection.error());
  return tools::ready_connection(ctx, *connection, "bip");
}

ToolResult<json> list_folder(const Ctx& ctx, const json& args) {
  auto conn = gate(ctx, args);
  if (!conn) return std::unexpected(conn.error());
  auto folder = catalog_path(args, "folder");
  if (!folder) return std::unexpected(folder.error());
  // The folder goes in twice: as it stands for the activity summary, and escaped for the envelope.
  // A folder name with an ampersand would otherwise break the XML.
  auto answer = soap(ctx, *conn, "bip_list_folder", "getFolderContents", *folder,
                     element("getFolderContents", {element("folderAbsolutePath", escape(*folder))}));
  if (!answer) return std::unexpected(answer.error());
  auto items = folder_items(*answer);
  if (!items) return std::unexpected(items.error());
  return json{{"connection", conn->nickname}, {"folder", *folder}, {"items", std::move(*items)}};
}

// Fetches the object, decodes it, then delivers the bytes in one of three ways: a local file,
// inline base64, or a note. The archive listing is added in all three cases.
ToolResult<json> download(const Ctx& ctx, const json& args) {
  auto conn = gate(ctx, args);
  if (!conn) return std::unexpected(conn.error());
  auto path = catalog_path(args, "path");
  if (!path) return std::unexpected(path.error());
  auto answer = soap(ctx, *conn, "bip_download", "downloadReportObject", *path,
                     element("downloadReportObject", {element("reportAbsolutePath", escape(*path))}));
  if (!answer) return std::unexpected(answer.error());
  // Nothing comes back when the answer is not XML, lacks the element, or has it empty. All three
  // end as "bad_response".
  auto payload = first_text(*answer, "downloadReportObjectReturn");
  if (!payload)
    return std::unexpected(ToolError::coded("bad_response", "no downloadReportObjectReturn in the answer"));
  auto bytes = decode_b64(*payload);
  if (!bytes) return std::unexpected(bytes.error());
  json out = {{"connection", conn->nickname}, {"path", *path}, {"size", bytes->size()}};
  auto save_to = args.find("save_to");
  // A `save_to` that is not a string counts as absent. A failed write ends the call, so the result
  // never claims a file that was not written.
  if (save_to != args.end() && save_to->is_string()) {
    auto saved = save_bytes(ctx, save_to->get<std::string>(), *bytes);
    if (!saved) return std::unexpected(saved.error());
    out["saved_to"] = std::move(*saved);
  } else if (bytes->size() <= kInlineLimit) {
    // Reached only without `save_to`: a saved object is not repeated as base64.
    out["content_base64"] = base64::encode(*bytes);
  } else {
    out["note"] = too_large_note(bytes->size());
  }
  // Merges the listing's keys into the result. Bytes that are no zip only add `is_zip` false; the
  // download still succeeds.
  out.update(open_zip(*bytes));
  return out;
}

// Builds the request from the report path, format and parameters, then shapes the output by
// format: text is returned inline even when it was also saved, while binary output is returned
// inline only when it was not.
ToolResult<json> run_report(const Ctx& ctx, const json& args) {
  auto conn = gate(ctx, args);
  if (!conn) return std::unexpected(conn.error());
  auto report = catalog_path(args, "report");
  if (!report) return std::unexpected(report.error());
  std::string format = "xml";
  // Absent and null both mean xml. A blank or non-string value is refused rather than replaced by
  // the default.
  if (auto it = args.find("output_format"); it != args.end() && !it->is_null()) {
    auto trimmed = it->is_string() ? text::trim(it->get_ref<const std::string&>()) : std::string_view();
    if (trimmed.empty())
      return std::unexpected(ToolError::make("`output_format` must be a string such as xml, csv, xlsx, pdf"));
    // " CSV " becomes "csv", and this form is used in the request, the activity summary and the
    // result.
    format = text::lower_ascii(trimmed);
  }
  auto parameters = args.find("parameters");
  // A null pointer stands for an absent argument. A JSON null is still passed as a value, and
  // parameter_items refuses it.
  auto items = parameter_items(parameters == args.end() ? nullptr : &*parameters);
  if (!items) return std::unexpected(items.error());

  // The parameter items go in unescaped because parameter_items has already escaped the names and
  // values inside its markup.
  auto body = element("runReport", {element("reportRequest", {element("attributeFormat", escape(format)),
                                                              element("flattenXML", std::string("false")),
                                                              element("parameterNameValues", std::move(*items)),
                                                              element("reportAbsolutePath", escape(*report)),
                                                              element("sizeOfDataChunkDownload", std::string("-1"))})});
  auto answer = soap(ctx, *conn, "bip_run_report", "runReport", fmt::format("{} ({})", *report, format), body);
  if (!answer) return std::unexpected(answer.error());
  auto payload = first_text(*answer, "reportBytes");
  if (!payload) return std::unexpected(ToolError::coded("bad_response", "no reportBytes in the runReport answer"));
  auto bytes = decode_b64(*payload);
  if (!bytes) return std::unexpected(bytes.error());

  json out = {{"connection", conn->nickname}, {"report", *report}, {"output_format", format}, {"size", bytes->size()}};
  // Keeps binary output from being sent inline, or noted as too large, once it is on disk.
  bool saved_file = false;
  if (auto save_to = args.find("save_to"); save_to != args.end() && save_to->is_string()) {
    auto saved = save_bytes(ctx, save_to->get<std::string>(), *bytes);
    if (!saved) return std::unexpected(saved.error());
    out["saved_to"] = std::move(*saved);
    saved_file = true;
  }
  if (is_text_format(format)) {
    // The cut is made by bytes and may split a character, so the UTF-8 repair comes after it.
    out["text"] = text::utf8_lossy(std::string_view(*bytes).substr(0, kTextLimit));
    // Exactly 204,800 bytes is complete; 204,801 sets the flag. `size` keeps the full length, and
    // a saved file holds all of it.
    if (bytes->size() > kTextLimit) out["truncated"] = true;
  } else if (!saved_file) {
    if (bytes->size() <= kInlineLimit) out["content_base64"] = base64::encode(*bytes);
    else out["note"] = too_large_note(bytes->size());
  }
  return out;
}

// The archive of an upload, from `content_base64` or a local file.
ToolResult<std::string> upload_bytes(const Ctx& ctx, const json& args) {
  const std::string missing = "give the object as `content_base64` or `local_path`";
  // `content_base64` wins when both sources are given. If present but not a string it is refused,
  // without falling back to `local_path`.
  if (auto it = args.find("content_base64"); it != args.end()) {
    if (!it->is_string()) return std::unexpected(ToolError::make(missing));
    auto bytes = decode_b64(it->get_ref<const std::string&>());
    // The decoder's own message speaks of the server's payload, which would mislead here, so it is
    // replaced.
    if (!bytes) return std::unexpected(ToolError::make("`content_base64` is not valid base64"));
    return bytes;
  }
  auto local = args.find("local_path");
  if (local == args.end() || !local->is_string()) return std::unexpected(ToolError::make(missing));
  const auto& path = local->get_ref<const std::string&>();
  // Names the path as the agent wrote it, whatever name the file was resolved to.
  auto unreadable = [&](std::string why) {
    return std::unexpected(ToolError::coded("io_error", fmt::format("couldn't read {}: {}", path, why)));
  };
  auto at = tools::local_file(ctx, "local_path", path, true);
  // A refusal carries its own finished error and is passed on unchanged; any other cause becomes
  // an "io_error".
  if (!at) {
    if (at.error().refusal) return std::unexpected(std::move(*at.error().refusal));
    return unreadable(at.error().why);
  }
  // Only a regular file is read, and never without a ceiling: a device or a FIFO is refused before any read.
  auto bytes = common::read_regular_file(at->name, {.max_bytes = kLocalArchiveLimit, .folder = at->folder.fd});
  if (!bytes) {
    const auto& e = bytes.error();
    // These two kinds are problems with the argument, so they get a message stating the rule.
    // Other read errors are reported as "io_error".
    if (e.kind == common::ReadError::Kind::not_regular)
      return std::unexpected(ToolError::make(fmt::format(
          "`local_path` must name a regular file no larger than 64 MiB; {} is not a regular file", text::quoted(path))));
    if (e.kind == common::ReadError::Kind::too_large)
      return std::unexpected(ToolError::make(fmt::format(
          "`local_path` must name a regular file no larger than 64 MiB; {} is larger", text::quoted(path))));
    return unreadable(e.message());
  }
  return std::move(*bytes);
}

// Checks the target path before reading the archive, so a refused path causes no local file
// access. The request is sent only after the type and content have passed too.
ToolResult<json> upload(const Ctx& ctx, const json& args) {
  auto conn = gate(ctx, args);
  if (!conn) return std::unexpected(conn.error());
  auto path = catalog_path(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto refused = write_allowed(*conn, *path, false)) return std::unexpected(std::move(*refused));
  auto type_arg = tools::str_arg(args, "object_type");
  if (!type_arg) return std::unexpected(type_arg.error());
  // " XDMZ " is accepted as "xdmz". After the check below, the value is one of two plain words and
  // needs no escaping.
  auto type = text::lower_ascii(text::trim(*type_arg));
  if (type != "xdoz" && type != "xdmz")
    return std::unexpected(ToolError::make("`object_type` must be `xdoz` (report) or `xdmz` (data model)"));
  auto bytes = upload_bytes(ctx, args);
  if (!bytes) return std::unexpected(bytes.error());
  // Looks only at the two leading bytes that zip files start with; the archive is not opened here.
  if (bytes->size() < 2 || !bytes->starts_with("PK"))
    return std::unexpected(ToolError::make(
        "the content is not a zip; reports upload as .xdoz and data models as .xdmz archives"));

  // Only the path needs escaping: the type is one of two fixed words, and the base64 alphabet has
  // no character special to XML.
  auto body = element("uploadReportObject", {element("reportObjectAbsolutePathURL", escape(*path)),
                                             element("objectType", type),
                                             element("objectZippedData", base64::encode(*bytes))});
  auto answer = soap(ctx, *conn, "bip_upload", "uploadReportObject", *path, body);
  if (!answer) return std::unexpected(answer.error());
  // Success is the presence of the return element, whatever its content. A fault or some other
  // document is reported as a failure.
  if (!holds_element(*answer, "uploadReportObjectReturn"))
    return std::unexpected(not_an_answer(*answer, "uploadReportObject", "uploadReportObjectReturn"));
  return json{{"connection", conn->nickname}, {"path", *path}, {"uploaded", true}, {"size", bytes->size()}};
}

// Asks write_allowed with `deleting` set, which adds the check on the program's own folder. Then
// it needs two things from the answer: the return element must be there, and it must not say
// false.
ToolResult<json> remove(const Ctx& ctx, const json& args) {
  auto conn = gate(ctx, args);
  if (!conn) return std::unexpected(conn.error());
  auto path = catalog_path(args, "path");
  if (!path) return std::unexpected(path.error());
  if (auto refused = write_allowed(*conn, *path, true)) return std::unexpected(std::move(*refused));
  auto answer = soap(ctx, *conn, "bip_delete", "deleteReport", *path,
                     element("deleteReport", {element("reportAbsolutePath", escape(*path))}));
  if (!answer) return std::unexpected(answer.error());
  if (!holds_element(*answer, "deleteReportReturn"))
    return std::unexpected(not_an_answer(*answer, "deleteReport", "deleteReportReturn"));
  // Only the word false, in any letter case, means failure. An empty return element gives no text
  // here and passes.
  if (auto result = first_text(*answer, "deleteReportReturn"); result && text::iequals_ascii(*result, "false"))
    return std::unexpected(ToolError::coded(
        "bip_failed", fmt::format("the server answered false: {} was not deleted (does it exist?)", *path)));
  return json{{"connection", conn->nickname}, {"path", *path}, {"deleted", true}};
}

}  // namespace

// Each block fills a property map, then moves it into a row of name, description, schema with its
// required arguments, example call and handler. The schema only informs the agent; the handlers
// check their arguments again.
std::vector<Tool> table() {
  std::vector<Tool> rows;
  {
    json props = json::object();
    props["connection"] = prop("string", "Connection name from list_connections; must carry the `bip` role.");
    props["folder"] = prop("string", "Absolute catalog folder path, e.g. `/Custom` or `/~kim.lowe`.");
    rows.push_back({ToolDef{
        "bip_list_folder",
        R"d(List one BI Publisher catalog folder on a connection exposed for `bip`: each entry's name, type (Folder, Report, DataModel, …) and absolute catalog path. Paths look like `/Custom/Financials/…` or `/~kim.lowe/Pelloria` (the `~` form is the connection user's personal folder). Use it to find reports and data models before downloading or running them.)d",
        schema(std::move(props), {"connection", "folder"}),
        json{{"connection", "DEV1"}, {"folder", "/Custom/Financials"}}}, list_folder});
  }
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["path"] = prop("string", "Absolute catalog path of the object, e.g. `/Custom/Financials/GL Balances.xdm`.");
    props["save_to"] = prop("string", "Optional local file path to write the zip to.");
    rows.push_back({ToolDef{
        "bip_download",
        R"d(Download one catalog object — a report (.xdo, delivered as a .xdoz zip) or a data model (.xdm, as .xdmz) — and open it: the answer lists the files inside the zip with the text ones (the `_datamodel.xdm` XML holding the SQL, `_report.xdo`, layouts' XML) inline, so you can read a data model's queries and parameters without touching the filesystem. `save_to` writes the raw zip to a local path as well; large objects are only returned that way.)d",
        schema(std::move(props), {"connection", "path"}),
        json{{"connection", "DEV1"}, {"path", "/~kim.lowe/Pelloria/PelloriaDM.xdm"}}}, download});
  }
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["report"] = prop("string", "Absolute catalog path of the .xdo report.");
    // The default shown must match the one set in run_report, which does not read this schema.
    props["output_format"] = json{{"type", "string"}, {"default", "xml"}};
    props["parameters"] = prop("object", "Report parameters by name; a value is a string or an array of strings.");
    // Parameter names differ by report, so the schema constrains only the values. parameter_items
    // accepts more than is shown here: numbers and booleans as well.
    props["parameters"]["additionalProperties"] = json{
        {"anyOf", json::array({json{{"type", "string"}}, json{{"type", "array"}, {"items", {{"type", "string"}}}},
                               json{{"type", "null"}}})}};
    props["save_to"] = prop("string", "Optional local file path for the output bytes.");
    rows.push_back({ToolDef{
        "bip_run_report",
        R"d(Run a BI Publisher report by catalog path and get its output. `output_format` is one the report's layout supports — `xml` (the data, no layout needed), `csv`, `html`, `xlsx`, `pdf`, `rtf`. Parameters are the report's own (`P_…` names, from its data model — see bip_download), each a string or a list of strings. Text formats come back inline (capped); binary ones are base64 or written to `save_to`. A run costs a few seconds at least; reports over big data sets can take far longer.)d",
        schema(std::move(props), {"connection", "report"}),
        json{{"connection", "DEV1"},
             {"report", "/Custom/Financials/GL Balances.xdo"},
             {"output_format", "csv"},
             {"parameters", {{"P_PERIOD", "Aug-26"}}}}}, run_report});
  }
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["path"] = prop("string", "Target absolute catalog path ending in .xdo (report) or .xdm (data model).");
    // The same two words are tested in upload; a new type has to be added in both places.
    props["object_type"] = json{{"type", "string"}, {"enum", {"xdoz", "xdmz"}}};
    // Neither content source is listed as required, since either one will do; upload_bytes refuses
    // a call that has neither.
    props["content_base64"] = prop("string", "The zip, base64-encoded.");
    props["local_path"] = prop("string", "Or: a local .xdoz/.xdmz file to read.");
    rows.push_back({ToolDef{
        "bip_upload",
        R"d(Upload a report (.xdoz zip → `object_type` `xdoz`) or data model (.xdmz zip → `xdmz`) into the catalog, from base64 content or a local file. There is no overwrite: an existing path must be deleted first. Restricted to the connection user's personal folder (`/~<username>/…`), and never the app's own `PelloriaReport.xdo` / `PelloriaDM.xdm`. Missing intermediate folders are created by the server.)d",
        schema(std::move(props), {"connection", "path", "object_type"}),
        json{{"connection", "DEV1"},
             {"path", "/~kim.lowe/Sandbox/Probe.xdm"},
             {"object_type", "xdmz"},
             {"local_path", "C:/work/Probe.xdmz"}}}, upload});
  }
  {
    json props = json::object();
    props["connection"] = prop("string");
    props["path"] = prop("string");
    // The handler named here is this namespace's own function, which hides the C library's
    // function of the same name.
    rows.push_back({ToolDef{
        "bip_delete",
        R"d(Delete one catalog object or folder by absolute path. Restricted to the connection user's personal folder (`/~<username>/…`), and never the app's own `PelloriaReport.xdo` / `PelloriaDM.xdm`. Irreversible.)d",
        schema(std::move(props), {"connection", "path"}),
        json{{"connection", "DEV1"}, {"path", "/~kim.lowe/Sandbox/Probe.xdm"}}}, remove});
  }
  return rows;
}

// Common path of the five handlers to the server. `body` is the operation element, and `summary`
// is what the activity record shows, so it is plain text, not escaped.
ToolResult<std::string> soap(const Ctx& ctx, const Connection& c, std::string_view tool, std::string_view operation,
                             const std::string& summary, const report_service::SoapElement& body) {
  // Built before the request so that the opening record precedes it; each path below then closes
  // it with finish.
  tools::Activity activity(*ctx.backend, tool, c.nickname, summary);
  auto answer =
      ctx.backend->report_service_request(c, std::string(operation), report_service::soap_envelope_one_line(body));
  if (!answer) {
    activity.finish("failed", {{"error", answer.error()}});
    return std::unexpected(ToolError::coded("bip_failed", answer.error()));
  }
  // Finished means that an answer arrived. The handler may still reject it, for instance when the
  // return element is missing.
  activity.finish("finished");
  return std::move(*answer);
}

// Writes one item per parameter, holding its name and a list of values. P_PERIOD with "Aug-26"
// gives one value; with ["Jul-26", "Aug-26"] it gives two under the same name. The first
// unsupported value ends the call, and nothing is sent.
ToolResult<std::string> parameter_items(const json* parameters) {
  if (!parameters) return std::string();
  if (!parameters->is_object())
    return std::unexpected(ToolError::make("`parameters` must be an object of name → value"));
  std::string out;
  for (const auto& [name, value] : parameters->items()) {
    // Null matches none of the branches below and leaves this empty, so the parameter is still
    // sent, with no values, just like an empty array.
    std::vector<std::string> values;
    if (value.is_object())
      return std::unexpected(
          ToolError::make(fmt::format("parameter `{}` has an unsupported value: {}", name, value.dump())));
    if (value.is_boolean()) values.push_back(value.get<bool>() ? "true" : "false");
    else if (value.is_number()) values.push_back(value.dump());
    else if (value.is_string()) values.push_back(value.get<std::string>());
    else if (value.is_array())
      for (const auto& e : value) {
        // Inside an array only strings and numbers pass; a boolean, null or nested array is
        // refused, although a lone boolean or null is accepted.
        if (e.is_string()) values.push_back(e.get<std::string>());
        else if (e.is_number()) values.push_back(e.dump());
        else
          return std::unexpected(
              ToolError::make(fmt::format("parameter `{}` has a non-scalar value: {}", name, e.dump())));
      }
    std::string items;
    // This markup is built by hand and not escaped later, so each value, and the name below, must
    // be escaped here.
    for (const auto& v : values) items += "<pub:item>" + escape(v) + "</pub:item>";
    out += "<pub:item><pub:name>" + escape(name) + "</pub:name><pub:values>" + items + "</pub:values></pub:item>";
  }
  return out;
}

// Nothing is returned for XML that does not parse, a missing element, an empty one, or one that
// starts with a child element.
std::optional<std::string> first_text(std::string_view xml, std::string_view name) {
  pugi::xml_document doc;
  if (!xml_reader::parse(doc, xml)) return std::nullopt;
  auto node = xml_reader::find_first(doc, name);
  if (!node) return std::nullopt;
  auto first = node.first_child();
  if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return std::nullopt;
  // Copied into a string because the parsed document, which owns the text, ends with this
  // function.
  return std::string(text::trim(first.value()));
}

ToolResult<json> folder_items(std::string_view xml) {
  pugi::xml_document doc;
  if (auto ok = xml_reader::parse(doc, xml); !ok)
    return std::unexpected(ToolError::coded("bad_response", "getFolderContents answer is not XML: " + ok.error()));
  // Like first_text, but searches inside one entry of the parsed document and gives "" when there
  // is no text, so each entry carries the same keys.
  auto text_at = [](const pugi::xml_node& item, std::string_view name) {
    auto node = xml_reader::find_first(item, name);
    if (!node) return std::string();
    auto first = node.first_child();
    if (!first || (first.type() != pugi::node_pcdata && first.type() != pugi::node_cdata)) return std::string();
    return std::string(text::trim(first.value()));
  };
  json out = json::array();
  // Matches items at any depth and under any namespace prefix, but only those with an absolutePath
  // inside. No match gives an empty array, not an error.
  for (auto node : doc.select_nodes("//*[local-name()='item'][.//*[local-name()='absolutePath']]")) {
    auto item = node.node();
    auto name = text_at(item, "fileName");
    // An entry without a file name is listed under its display name.
    if (name.empty()) name = text_at(item, "displayName");
    out.push_back(json{{"name", std::move(name)},
                       {"display_name", text_at(item, "displayName")},
                       {"type", text_at(item, "type")},
                       {"path", text_at(item, "absolutePath")},
                       {"last_modified", text_at(item, "lastModified")},
                       {"owner", text_at(item, "owner")}});
  }
  return out;
}

// " /Custom " becomes "/Custom", while "Custom" is refused. Only the leading slash is tested,
// which is enough for reading; the stricter segment rules for writes are in write_allowed.
ToolResult<std::string> catalog_path(const json& args, std::string_view key) {
  auto value = tools::str_arg(args, key);
  if (!value) return std::unexpected(value.error());
  auto trimmed = std::string(text::trim(*value));
  if (!trimmed.starts_with("/"))
    return std::unexpected(
        ToolError::make(fmt::format("`{}` must be an absolute catalog path starting with `/`", key)));
  return trimmed;
}

// An empty result means the write may go ahead; an error is the refusal. The order matters: the
// segment checks come before the prefix test, and the later checks rely on the path being inside
// the personal folder.
std::optional<ToolError> write_allowed(const Connection& c, std::string_view path, bool deleting) {
  // Without a name the prefix below would be "/~/", which is nobody's folder.
  if (c.username.empty())
    return ToolError::coded("path_not_allowed",
                            "this connection has no username yet (SSO not logged in), so its personal folder is "
                            "unknown");
  // A segment that the service could read as another folder ("..", an encoded one, a backslash) would escape
  // the personal folder after the prefix test, so such paths are refused whole.
  bool plain = path.find_first_of("%\\") == std::string_view::npos;
  for (unsigned char ch : path)
    if (ch < 0x20 || ch == 0x7F) plain = false;
  // Starts at 1 to skip the leading slash. The bound includes the path's length so that a trailing
  // slash is seen as an empty last segment: for "/~u/A/", start reaches 6, the length, and the
  // path is refused.
  for (std::size_t start = 1; plain && start <= path.size();) {
    auto end = path.find('/', start);
    auto segment = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (segment.empty() || segment == "." || segment == "..") plain = false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (!plain)
    return ToolError::coded("path_not_allowed",
                            fmt::format("{} is not a plain catalog path: writes refuse empty, \".\" and \"..\" "
                                        "segments, \"%\", \"\\\" and control characters",
                                        text::quoted(path)));
  // The closing slash matters: without it "/~user1" would also admit "/~user10/X". It also keeps
  // the personal folder itself from being a target.
  const std::string prefix = "/~" + c.username + "/";
  if (!path.starts_with(prefix))
    return ToolError::coded("path_not_allowed",
                            fmt::format("writes through this server are limited to {}…; {} is outside it", prefix,
                                        text::quoted(path)),
                            "reads and report runs work anywhere; to change other folders the user does it in BI "
                            "Publisher");
  // A slash is certain to be found, since the path starts with the prefix. The names are compared
  // without regard to case, in any subfolder, for uploads and deletions alike.
  auto segment = path.substr(path.rfind('/') + 1);
  if (text::iequals_ascii(segment, "PelloriaDM.xdm") || text::iequals_ascii(segment, "PelloriaReport.xdo"))
    return ToolError::coded("path_not_allowed",
                            fmt::format("{} is one of Brindlewick's own objects; it is managed from the app, not "
                                        "through this server",
                                        segment));
  // Deleting the folder that holds them would take the program's own objects with it.
  if (deleting && text::iequals_ascii(path.substr(prefix.size()), "Pelloria"))
    return ToolError::coded("path_not_allowed",
                            fmt::format("{} is Brindlewick's own folder; it is managed from the app, not through "
                                        "this server",
                                        path));
  return std::nullopt;
}

// Drops white space before decoding, so line-wrapped base64 works: "UEsD", a line break and "BA=="
// decode to the four bytes 50 4B 03 04.
ToolResult<std::string> decode_b64(std::string_view text_in) {
  std::string compact;
  compact.reserve(text_in.size());
  for (std::size_t i = 0; i < text_in.size();) {
    std::size_t start = i;
    // Moves `i` past one whole character, so multi-byte white space is recognised and other
    // characters are copied with all their bytes.
    char32_t cp = text::next_code_point(text_in, i);
    if (!text::is_white_space(cp)) compact.append(text_in.substr(start, i - start));
  }
  auto bytes = base64::decode(compact);
  if (!bytes)
    return std::unexpected(
        ToolError::coded("bad_response", "the server's base64 payload could not be decoded: " + bytes.error()));
  return std::move(*bytes);
}

// Gives back the path as the agent wrote it, which the callers report as `saved_to`.
ToolResult<json> save_bytes(const Ctx& ctx, const std::string& path, std::string_view bytes) {
  auto failed = [&](const std::string& why) {
    return std::unexpected(ToolError::coded("io_error", fmt::format("couldn't write {}: {}", path, why)));
  };
  auto at = tools::local_file(ctx, "save_to", path, false);
  if (!at) {
    // As in upload_bytes, a refusal passes through unchanged and other causes become an
    // "io_error".
    if (at.error().refusal) return std::unexpected(std::move(*at.error().refusal));
    return failed(at.error().why);
  }
  if (auto written = tools::write_local_file(*at, bytes); !written) return failed(written.error());
  return json(path);
}

// Decides whether run_report returns text or bytes. The whole name must match, so "xlsx" and "pdf"
// are binary, and so is a format not listed here.
bool is_text_format(std::string_view format) {
  auto f = text::lower_ascii(format);
  for (std::string_view t : {"xml", "csv", "htm", "txt", "rtf", "html", "json", "text"})
    if (f == t) return true;
  return false;
}

}  // namespace bip
