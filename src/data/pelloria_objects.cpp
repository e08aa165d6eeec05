/*
 * Makes sure a user's catalog folder holds the data model and the report embedded in the program,
 * uploading whichever is absent through the report service. ensure_pelloria_objects drives the
 * work: it resolves the connection, then looks up the data model and afterwards the report, and
 * uploads on a miss. The data model archive goes up as it is, while the report archive first has
 * its template owner replaced in memory by the connection's user name. Failures travel back as
 * error strings, and the first one ends the run.
 */
#include "data/pelloria_objects.hpp"

#include <cstdlib>
#include <cstring>
#include <memory>

#include <fmt/format.h>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <re2/re2.h>
#include <zip.h>

#include "common/base64.hpp"
#include "common/text.hpp"
#include "common/url.hpp"
#include "connections/connections.hpp"
#include "clients/report_service.hpp"
#include "clients/xml_reader.hpp"
#include "json/parse.hpp"

extern "C" {
// Only the addresses of these symbols matter: each pair marks the first byte of an archive and the
// position just past its last byte.
extern const unsigned char bw_pelloria_dm_start[];
extern const unsigned char bw_pelloria_dm_end[];
extern const unsigned char bw_pelloria_report_start[];
extern const unsigned char bw_pelloria_report_end[];
}

namespace pelloria_objects {

namespace {

constexpr std::string_view kTag = "[pelloria_objects] ";

using report_service::diag;
using report_service::is_missing_folder_fault;
using report_service::send_report_service_request;
using report_service::soap_envelope;
using report_service::xml_escape;

}  // namespace

// ---- catalog objects ----

std::span<const unsigned char> data_model_archive() {
  return {bw_pelloria_dm_start, static_cast<std::size_t>(bw_pelloria_dm_end - bw_pelloria_dm_start)};
}

// These bytes still name the template's owner, so they go through rewrite_report_owner before an
// upload.
std::span<const unsigned char> report_archive() {
  return {bw_pelloria_report_start, static_cast<std::size_t>(bw_pelloria_report_end - bw_pelloria_report_start)};
}

// Lists the parent folder and looks for the file name in it, so an absent object is an ordinary
// false and not a fault. For "/~jdoe/Pelloria/PelloriaDM.xdm" the folder is "/~jdoe/Pelloria" and
// the name sought is "PelloriaDM.xdm".
std::expected<bool, std::string> report_object_exists(const Connection& connection, std::string_view path) {
  auto slash = path.rfind('/');
  if (slash == std::string_view::npos) return std::unexpected("Malformed catalog path: " + std::string(path));
  auto folder = path.substr(0, slash);
  auto file = path.substr(slash + 1);
  auto envelope = soap_envelope(
      {"pub:getFolderContents", "", {{"pub:folderAbsolutePath", xml_escape(folder), {}}}});
  auto answer = send_report_service_request(connection, "getFolderContents", envelope);
  if (!answer) {
    // A folder that does not exist yet holds no objects. Other errors must stay errors, or a
    // failed request would look like an absent object and trigger an upload.
    if (is_missing_folder_fault(answer.error())) return false;
    return std::unexpected(answer.error());
  }
  pugi::xml_document doc;
  if (auto ok = xml_reader::parse(doc, *answer); !ok)
    return std::unexpected("Failed to parse getFolderContents response: " + ok.error());
  // Matching on the local name finds the elements whatever namespace prefix the answer uses. The
  // name comparison is exact, letter case included.
  for (auto node : doc.select_nodes("//*[local-name()='fileName']")) {
    auto text = xml_reader::first_child_text(node.node());
    if (text && text::trim_ascii(*text) == file) return true;
  }
  return false;
}

std::expected<void, std::string> upload_report_object(const Connection& connection, std::string_view path,
                                                      std::string_view object_type,
                                                      std::span<const unsigned char> archive) {
  // Base64 text contains no XML markup characters, so unlike the path it goes into the envelope
  // without escaping.
  std::string data = base64::encode({reinterpret_cast<const char*>(archive.data()), archive.size()});
  auto envelope = soap_envelope({"pub:uploadReportObject",
                                 "",
                                 {{"pub:reportObjectAbsolutePathURL", xml_escape(path), {}},
                                  {"pub:objectType", std::string(object_type), {}},
                                  {"pub:objectZippedData", std::move(data), {}}}});
  auto answer = send_report_service_request(connection, "uploadReportObject", envelope);
  if (!answer) return std::unexpected(answer.error());
  // The return field is only logged: an answer without it still counts as success.
  diag(fmt::format("{}uploadReportObject response has return field: {}", kTag,
                   answer->find("uploadReportObjectReturn") != std::string::npos));
  return {};
}

namespace {

// Discards instead of closing, so an archive abandoned by an early return is not written out. A
// zip_t that zip_close has already freed must be released from the pointer first.
struct ZipCloser {
  void operator()(zip_t* z) const {
    if (z) zip_discard(z);
  }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// Copies the message before zip_error_fini, because the text can belong to the error object. The
// caller must initialise the error again before reusing it.
std::string zip_reason(zip_error_t* err) {
  std::string s = zip_error_strerror(err);
  zip_error_fini(err);
  return s;
}

// Why an entry could not be had: the ZIP reader's reason, and whether the entry was opened before it failed.
struct EntryError {
  // False when looking up or opening the entry failed, true when a later read failed.
  bool opened = false;
  std::string reason;
};

// Appends blocks of up to 16384 bytes until zip_fread returns 0. An empty entry gives an empty
// string, not an error.
std::expected<std::string, EntryError> read_entry(zip_t* za, zip_uint64_t index) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(za, index, 0, &st) != 0) return std::unexpected(EntryError{false, zip_strerror(za)});
  zip_file_t* f = zip_fopen_index(za, index, 0);
  if (!f) return std::unexpected(EntryError{false, zip_strerror(za)});
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      // The reason is copied before zip_fclose, which destroys the handle it comes from.
      EntryError error{true, zip_file_strerror(f)};
      zip_fclose(f);
      return std::unexpected(std::move(error));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

// Every occurrence of `owner`, letter case ignored, left to right without overlaps.
std::string replace_ignoring_case(std::string_view text, std::string_view owner, std::string_view by) {
  // `owner` must not be empty: an empty match would leave i where it is and the loop would not
  // end. The pattern in rewrite_report_owner captures at least one character, which meets this.
  // With owner "demo" and by "jdoe", "/~Demo/a" becomes "/~jdoe/a".
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (i + owner.size() <= text.size() && text::iequals_ascii(text.substr(i, owner.size()), owner)) {
      out += by;
      i += owner.size();
    } else {
      out.push_back(text[i++]);
    }
  }
  return out;
}

// What a user name keeps as it is in a catalog path: letters, digits and "-._"; "~" too is escaped.
constexpr boost::urls::grammar::lut_chars kPathNameChars = boost::urls::unreserved_chars - '~';

}  // namespace

// Goes over the archive twice, because entries stored before _report.xdo are rewritten too and the
// owner must be known by then. The input bytes stay unchanged; the result is a new archive.
std::expected<std::vector<unsigned char>, std::string> rewrite_report_owner(std::span<const unsigned char> archive,
                                                                           std::string_view username) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves ownership of the bytes with the caller, so the span must stay valid for as long
  // as `in` is open.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  if (!src) return std::unexpected("Failed to read report template zip: " + zip_reason(&err));
  ZipPtr in(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!in) {
    // The archive takes over the source only when opening succeeds, so here it still has to be
    // freed by hand.
    zip_source_free(src);
    return std::unexpected("Failed to read report template zip: " + zip_reason(&err));
  }
  zip_error_fini(&err);

  // Phase 1: the owner named by _report.xdo's dataModel url.
  static const RE2 owner_re("(?i)<dataModel\\s+url=\"/~([^/\"]+)/Pelloria/");
  // The capture is the segment between "/~" and "/Pelloria/", so a url starting "/~demo/Pelloria/"
  // gives "demo". The search ends at the first entry named _report.xdo, whether or not it matches.
  std::optional<std::string> owner;
  auto count = static_cast<zip_uint64_t>(zip_get_num_entries(in.get(), 0));
  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(in.get(), i, 0);
    if (!name) return std::unexpected(std::string(zip_strerror(in.get())));
    if (!text::iequals_ascii(name, "_report.xdo")) continue;
    auto bytes = read_entry(in.get(), i);
    // Only a failure after opening gets the _report.xdo prefix; a failed lookup or open returns
    // the library's reason alone.
    if (!bytes && bytes.error().opened) return std::unexpected("Failed to read _report.xdo: " + bytes.error().reason);
    if (!bytes) return std::unexpected(bytes.error().reason);
    if (!bwjson::valid_utf8(*bytes)) return std::unexpected("Failed to read _report.xdo: stream did not contain valid UTF-8");
    std::string found;
    if (RE2::PartialMatch(*bytes, owner_re, &found)) owner = found;
    break;
  }
  if (!owner)
    return std::unexpected(
        "Could not find the template owner's dataModel reference in _report.xdo — template format may have changed.");

  // Phase 2: every entry again, text entries rewritten, into a new archive in memory.
  static const char* const kElements[] = {"security", "permission", "owner", "securityModel",
                                          "accessControl", "privileges", "reportACL"};
  // Compiled once, at the first call. The \b keeps "security" from matching "securityModel", which
  // has its own pattern, and the s flag lets the body run across line breaks up to the nearest
  // closing tag.
  static const std::vector<std::unique_ptr<RE2>> element_res = [] {
    std::vector<std::unique_ptr<RE2>> v;
    for (const char* e : kElements)
      v.push_back(std::make_unique<RE2>(fmt::format("(?is)<{0}\\b[^>]*>.*?</{0}>", e)));
    return v;
  }();
  static const RE2 attr_re("(?i)\\s+(?:permission|securityMask|accessMask)\\s*=\\s*\"[^\"]*\"");

  zip_error_init(&err);
  zip_source_t* out_src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out_src) return std::unexpected("Failed to finalize rewritten zip: " + zip_reason(&err));
  // The archive opened below takes over one reference and drops it on closing. This extra one
  // keeps the buffer alive so that the finished bytes can be read back, and out_holder gives it up
  // at the end.
  zip_source_keep(out_src);
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> out_holder(out_src, &zip_source_free);
  ZipPtr out(zip_open_from_source(out_src, ZIP_TRUNCATE, &err));
  if (!out) return std::unexpected("Failed to finalize rewritten zip: " + zip_reason(&err));
  zip_error_fini(&err);

  for (zip_uint64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(in.get(), i, 0);
    if (!name) return std::unexpected(std::string(zip_strerror(in.get())));
    std::string entry_name = name;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(in.get(), i, 0, &st) != 0) return std::unexpected(std::string(zip_strerror(in.get())));
    auto bytes = read_entry(in.get(), i);
    if (!bytes) return std::unexpected(bytes.error().reason);
    std::string content = std::move(*bytes);
    // Entries that are not valid UTF-8 are copied byte for byte, since replacing text in them
    // could damage binary data.
    if (bwjson::valid_utf8(content)) {
      // The user name lands in an XML attribute in _report.xdo and in a percent-encoded path in ~metadata.meta.
      std::string by = entry_name == "~metadata.meta" ? url::encode(username, kPathNameChars) : xml_escape(username);
      // The replacement covers the whole text of the entry, not just the dataModel url.
      content = replace_ignoring_case(content, *owner, by);
      for (const auto& re : element_res) RE2::GlobalReplace(&content, *re, "");
      RE2::GlobalReplace(&content, attr_re, "");
    }
    // libzip reads the data only at zip_close, when `content` is gone, so each entry needs its own
    // heap copy. The 1 passed below hands the copy to the source, which releases it with free(),
    // hence malloc. At least one byte is requested because malloc(0) may return null and would
    // look like exhausted memory.
    void* copy = std::malloc(content.size() ? content.size() : 1);
    if (!copy) return std::unexpected(fmt::format("Failed to write {} into rewritten zip: out of memory", entry_name));
    std::memcpy(copy, content.data(), content.size());
    zip_source_t* s = zip_source_buffer(out.get(), copy, content.size(), 1);
    if (!s) {
      // No source was created to own the copy, so it is freed directly.
      std::free(copy);
      return std::unexpected(fmt::format("Failed to write {} into rewritten zip: {}", entry_name, zip_strerror(out.get())));
    }
    auto idx = zip_file_add(out.get(), entry_name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) {
      // Freeing the source also frees the copy it owns; a separate free would release it twice.
      zip_source_free(s);
      return std::unexpected(fmt::format("Failed to write {} into rewritten zip: {}", entry_name, zip_strerror(out.get())));
    }
    auto ux = static_cast<zip_uint64_t>(idx);
    // Keeps the entry's compression method when the reader reports it, and otherwise uses deflate.
    zip_int32_t method = (st.valid & ZIP_STAT_COMP_METHOD) ? static_cast<zip_int32_t>(st.comp_method) : ZIP_CM_DEFLATE;
    // 1980-01-01 00:00:00 in DOS form: time 0, date (0 << 9) | (1 << 5) | 1.
    if (zip_set_file_compression(out.get(), ux, method, 0) != 0 || zip_file_set_dostime(out.get(), ux, 0, 0x21, 0) != 0)
      return std::unexpected(fmt::format("Failed to write {}'s contents: {}", entry_name, zip_strerror(out.get())));
  }
  // This step compresses the entries and writes them into out_src. On success it frees the zip_t,
  // so the pointer is released afterwards and not discarded; on failure ZipPtr still discards it.
  if (zip_close(out.get()) != 0)
    return std::unexpected(std::string("Failed to finalize rewritten zip: ") + zip_strerror(out.get()));
  (void)out.release();  // closed

  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(out_src, &st) != 0 || zip_source_open(out_src) != 0)
    return std::unexpected(std::string("Failed to finalize rewritten zip: ") + zip_error_strerror(zip_source_error(out_src)));
  std::vector<unsigned char> result(st.size);
  auto n = zip_source_read(out_src, result.data(), st.size);
  zip_source_close(out_src);
  // A short read is a failure, since a ZIP keeps its directory at the end and a cut archive would
  // lack it.
  if (n < 0 || static_cast<zip_uint64_t>(n) != st.size)
    return std::unexpected(std::string("Failed to finalize rewritten zip: ") + zip_error_strerror(zip_source_error(out_src)));
  return result;
}

// Can be repeated: an object already present is left untouched. If the report step fails after the
// data model went up, the next call finds the data model and carries on with the report.
std::expected<EnsurePelloriaResult, std::string> ensure_pelloria_objects(shell::Shell& shell,
                                                                        const std::optional<std::string>& id) {
  auto conn = connections::resolve_connection(shell, id);
  if (!conn) return std::unexpected(conn.error());
  // The user name forms the folder path, and an empty one would give "/~/Pelloria".
  if (text::trim_ascii(conn->username).empty())
    return std::unexpected("This connection has no username yet — log in with SSO first.");
  EnsurePelloriaResult result;
  result.folder = "/~" + conn->username + "/Pelloria";
  diag(fmt::format("{}start (connection={} auth_type={} username={} folder={})", kTag, conn->nickname,
                   conn->authType.text(), text::quoted(conn->username), result.folder));

  // The data model comes before the report because the report's dataModel url points to it.
  std::string dm_path = result.folder + "/PelloriaDM.xdm";
  auto dm_exists = report_object_exists(*conn, dm_path);
  if (!dm_exists) return std::unexpected(dm_exists.error());
  diag(fmt::format("{}DM existed={} at {}", kTag, *dm_exists, dm_path));
  if (!*dm_exists) {
    auto dm = data_model_archive();
    diag(fmt::format("{}uploading DM ({} bytes) to {}", kTag, dm.size(), dm_path));
    if (auto up = upload_report_object(*conn, dm_path, "xdmz", dm); !up) return std::unexpected(up.error());
    diag(fmt::format("{}DM upload OK", kTag));
  }
  // Reached only when the object was found or its upload succeeded, so created is the opposite of
  // existed.
  result.dm = {*dm_exists, !*dm_exists};

  std::string report_path = result.folder + "/PelloriaReport.xdo";
  auto report_exists = report_object_exists(*conn, report_path);
  if (!report_exists) return std::unexpected(report_exists.error());
  diag(fmt::format("{}report existed={} at {}", kTag, *report_exists, report_path));
  if (!*report_exists) {
    auto carried = report_archive();
    auto rewritten = rewrite_report_owner(carried, conn->username);
    if (!rewritten) return std::unexpected(rewritten.error());
    diag(fmt::format("{}uploading report ({} bytes, rewritten from {} bytes) to {}", kTag, rewritten->size(),
                     carried.size(), report_path));
    if (auto up = upload_report_object(*conn, report_path, "xdoz", *rewritten); !up) return std::unexpected(up.error());
    diag(fmt::format("{}report upload OK", kTag));
  }
  result.report = {*report_exists, !*report_exists};
  return result;
}

}  // namespace pelloria_objects
