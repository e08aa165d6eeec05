// Command answers through the test host (build/brindlewick-host: the window's dispatcher and answer writer), each
// beside its anchor measured in the same run:
//   - execute_sql, one Fusion page of a 10 MiB report answer: wall time beside the fake's own serving time (the same
//     request sent straight to it) and the query's durationMs; the host's peak memory beside the report answer;
//   - execute_sql, one ORDS page out of an 11 MB answer: wall time beside Python's json.loads on the same bytes;
//   - read_text_file of 10 MB files (UTF-8, Latin-1, Shift_JIS, random bytes, long runs of one byte) and 64 MiB of
//     NUL bytes: wall time beside the decoder alone in this process, peak beside the file;
//   - export_query of 200,000 ORDS rows to CSV and XLSX: wall time beside the same page requests sent straight to the
//     fake (fetching alone), and the host's peak;
//   - write_text_file of 10 MB: a new file, over a file (a copy renamed over it), over a file with an ACL and a user
//     attribute (a copy that carries them) and over a file with a second name (written in place), there and on a
//     btrfs (where the old content is cloned first: named beside it, unnamed, unnamed in the program's folder where
//     the file's folder is immutable, or held in memory where the program's folder is on another disk too): wall time
//     beside this process writing, syncing and renaming the same bytes itself.
// A host to measure may be named as the first argument (for figures of another build), and one part to run alone as
// the second (fusion, ords, reads, exports, writes), to repeat it for steadier figures.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "answers.hpp"
#include "bench_support.hpp"
#include "fakes/http_server.hpp"
#include "net/http.hpp"
#include "common/path_walk.hpp"
#include "common/replace_file.hpp"
#include "support/file_access.hpp"
#include "support/small_disk.hpp"
#include "support/test_host.hpp"
#include "workspace/text_encoding.hpp"

namespace {

using nlohmann::json;

// The host as a child process: one command line in, lines out until the answer with that id.
class Host {
 public:
  Host(const std::string& path, const std::filesystem::path& data_home) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      int devnull = open("/dev/null", O_WRONLY);
      dup2(devnull, 2);
      close(in[1]);
      close(out[0]);
      setenv("XDG_DATA_HOME", data_home.c_str(), 1);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~Host() {
    if (to_ >= 0) close(to_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (from_ >= 0) close(from_);
  }
  pid_t pid() const { return pid_; }

  // The answer line of the command (events skipped), or "" when the host ended; valid until the next call.
  std::string_view call(const std::string& cmd, const json& args) {
    const int id = ++next_;
    std::string line = json{{"id", id}, {"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) return {};
    const std::string want = "{\"id\":" + std::to_string(id) + ",";
    for (;;) {
      std::string_view got = read_line();
      if (got.empty() || got.starts_with(want)) return got;
    }
  }

 private:
  // Lines are read into one buffer that lives as long as the host, so that the reading costs this side little.
  std::string_view read_line() {
    if (start_ > 0) {
      buffer_.erase(0, start_);
      start_ = 0;
    }
    std::size_t scanned = 0;
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned); nl != std::string::npos) {
        start_ = nl + 1;
        return std::string_view(buffer_).substr(0, nl);
      }
      scanned = buffer_.size();
      if (buffer_.capacity() - buffer_.size() < (1 << 20)) buffer_.reserve(2 * buffer_.capacity() + (1 << 20));
      const std::size_t at = buffer_.size();
      ssize_t n = 0;
      buffer_.resize_and_overwrite(buffer_.capacity(), [&](char* p, std::size_t cap) {
        n = read(from_, p + at, cap - at);
        return at + static_cast<std::size_t>(std::max<ssize_t>(n, 0));
      });
      if (n <= 0) return {};
    }
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  int next_ = 0;
  std::string buffer_;
  std::size_t start_ = 0;  // where the next line starts
};

// A field of another process's /proc status in bytes.
double proc_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) * 1024.0;
  return 0;
}

// Resets the process's high-water mark; the growth of its peak over its size now comes back from growth().
struct ChildPeak {
  pid_t pid;
  double before;
  explicit ChildPeak(pid_t p) : pid(p), before(proc_bytes(p, "VmRSS")) {
    std::ofstream("/proc/" + std::to_string(p) + "/clear_refs") << "5";
  }
  double growth() const { return proc_bytes(pid, "VmHWM") - before; }
};

// ---- the answers the fakes serve ----

using bench::fusion_answer;
using bench::ords_answer;

constexpr const char* kPythonLoads = R"(import json, sys, time
data = open(sys.argv[1], 'rb').read()
best = 1e30
for _ in range(3):
    t = time.perf_counter()
    json.loads(data)
    best = min(best, time.perf_counter() - t)
print(best)
)";

std::string connection_id(Host& host, const std::string& nickname, const std::string& url, const std::string& kind) {
  std::string_view line = host.call("create_connection", {{"input",
                                                      {{"nickname", nickname},
                                                       {"baseUrl", url},
                                                       {"username", "u"},
                                                       {"password", "p"},
                                                       {"authType", "basic"},
                                                       {"kind", kind},
                                                       {"atpSchema", "hr"}}}});
  auto doc = json::parse(line, nullptr, false);
  if (doc.is_discarded() || !doc.contains("ok")) return {};
  return doc["ok"]["id"].get<std::string>();
}

struct Timed {
  double best = 1e30;
  double peak = 0;
  std::size_t answer_bytes = 0;
  json answer;       // of the first call
  json best_answer;  // of the fastest call
};

// The best of `rounds` calls, with the peak of the first.
Timed timed_call(Host& host, const std::string& cmd, const json& args, int rounds) {
  Timed t;
  for (int i = 0; i < rounds; ++i) {
    ChildPeak peak(host.pid());
    auto t0 = std::chrono::steady_clock::now();
    std::string_view line = host.call(cmd, args);
    const double s = bench::seconds_since(t0);
    if (i == 0) {
      t.peak = peak.growth();
      t.answer_bytes = line.size();
      t.answer = json::parse(line, nullptr, false);
    }
    if (s < t.best) {
      t.best = s;
      t.best_answer = json::parse(line, nullptr, false);
    }
  }
  return t;
}

bool ok(const Timed& t, const char* what) {
  if (t.answer.is_object() && t.answer.contains("ok")) return true;
  std::fprintf(stderr, "%s failed: %s\n", what, t.answer.is_discarded() ? "(no answer)" : t.answer.dump().substr(0, 300).c_str());
  return false;
}

int fusion(const std::string& host_path) {
  const std::string body = fusion_answer(9125);
  bwfake::HttpServer fake([&](const bwfake::Request&) { return bwfake::Response::text(200, body, "application/soap+xml"); });
  bwtest::TempDir data;
  Host host(host_path, data.path());
  const std::string id = connection_id(host, "fusion", fake.url(), "fusion");
  if (id.empty()) return 1;
  // The fake's own serving time: the same request sent straight to it.
  double serving = 1e30;
  for (int i = 0; i < 10; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = net::send({.method = "POST", .url = fake.url() + "/xmlpserver/services/ExternalReportWSSService",
                        .body = "<x/>"});
    serving = std::min(serving, bench::seconds_since(t0));
    if (!r) return 1;
  }
  auto t = timed_call(host, "execute_sql", {{"sql", "select * from big"}, {"params", json::array()}, {"connectionId", id}}, 10);
  if (!ok(t, "fusion execute_sql")) return 1;
  const double size = static_cast<double>(body.size());
  const double duration = t.best_answer["ok"]["durationMs"].get<double>() / 1e3;
  std::printf("Fusion page: report answer %.2f MiB, %zu rows, command answer %.2f MiB\n", bench::mib(size),
              t.answer["ok"]["rows"].size(), bench::mib(static_cast<double>(t.answer_bytes)));
  std::printf("  host wall  %8.1f ms   fake serving %6.1f ms   beyond serving %6.1f ms   durationMs %6.1f ms (that call)  "
              "wall/serving %5.2fx\n",
              t.best * 1e3, serving * 1e3, (t.best - serving) * 1e3, duration * 1e3, t.best / serving);
  std::printf("  host peak  +%6.1f MiB = %4.2fx the report answer\n", bench::mib(t.peak), t.peak / size);
  return 0;
}

int ords(const std::string& host_path) {
  const std::string body = ords_answer(25000);
  bwfake::HttpServer fake([&](const bwfake::Request&) { return bwfake::Response::json(200, body); });
  bwtest::TempDir data;
  Host host(host_path, data.path());
  const std::string id = connection_id(host, "adb", fake.url(), "atp");
  if (id.empty()) return 1;
  const double python = bench::python_seconds(kPythonLoads, body);
  auto t = timed_call(host, "execute_sql", {{"sql", "select * from big"}, {"params", json::array()}, {"connectionId", id}}, 5);
  if (!ok(t, "ORDS execute_sql")) return 1;
  const double size = static_cast<double>(body.size());
  std::printf("ORDS page: answer %.2f MB, %zu rows kept\n", size / 1e6, t.answer["ok"]["rows"].size());
  std::printf("  host wall  %8.1f ms   python json.loads %8.1f ms   python/host %5.2fx (speed vs python)\n",
              t.best * 1e3, python * 1e3, python / t.best);
  std::printf("  host peak  +%6.1f MiB = %4.2fx the answer\n", bench::mib(t.peak), t.peak / size);
  return 0;
}

struct File {
  std::string name;
  std::string bytes;
};

std::vector<File> files() {
  constexpr std::size_t k10 = 10'000'000;
  std::vector<File> out;
  std::string utf8;
  while (utf8.size() < k10) utf8 += "Zeile mit Umlauten: äöü ß — €, 日本語のテキスト, and plain ASCII words.\n";
  out.push_back({"UTF-8 10 MB", utf8.substr(0, utf8.rfind('\n', k10) + 1)});
  std::string latin;
  while (latin.size() < k10) latin += "Caf\xE9 cr\xE8me br\xFBl\xE9""e, na\xEFve fa\xE7""ade, \xBD price.\n";
  out.push_back({"Latin-1 10 MB", latin.substr(0, k10)});
  std::string japanese;
  while (japanese.size() < k10 / 2) japanese += "これは日本語の文章です。東京都の天気は晴れ。\n";
  if (auto sjis = text_encoding::encode(japanese, "Shift_JIS")) out.push_back({"Shift_JIS 10 MB", sjis->substr(0, sjis->rfind('\n', k10) + 1)});
  std::string random(k10, '\0');
  std::mt19937_64 rng(7);
  for (auto& c : random) c = static_cast<char>(rng());
  out.push_back({"random bytes 10 MB", std::move(random)});
  out.push_back({"one byte 0xE9 x 10 MB", std::string(k10, '\xE9')});
  out.push_back({"NUL x 64 MiB", std::string(64u << 20, '\0')});
  return out;
}

int read_files(const std::string& host_path) {
  bwtest::TempDir data;
  Host host(host_path, data.path());
  std::printf("read_text_file through the host (decoder alone: text_encoding::decode in this process)\n");
  std::printf("  %-24s %9s %9s %9s %8s %10s %6s %-12s\n", "file", "host ms", "decode ms", "host/dec", "answer", "peak",
              "x file", "encoding");
  for (const auto& f : files()) {
    const auto path = data.path() / "file.txt";
    { std::ofstream(path, std::ios::binary) << f.bytes; }
    double decode = 1e30;
    std::string encoding;
    for (int i = 0; i < 3; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      auto d = text_encoding::decode(f.bytes);
      decode = std::min(decode, bench::seconds_since(t0));
      encoding = d.encoding;
    }
    auto t = timed_call(host, "read_text_file", {{"path", path.string()}}, 3);
    if (!ok(t, f.name.c_str())) return 1;
    const double size = static_cast<double>(f.bytes.size());
    std::printf("  %-24s %9.1f %9.1f %8.2fx %6.1fMiB %7.1fMiB %5.2fx %-12s\n", f.name.c_str(), t.best * 1e3,
                decode * 1e3, t.best / decode, bench::mib(static_cast<double>(t.answer_bytes)), bench::mib(t.peak),
                t.peak / size, t.answer["ok"]["encoding"].get<std::string>().c_str());
    std::filesystem::remove(path);
  }
  return 0;
}

// A fake ORDS that answers each page with the rows it asks for, out of `total`; the page requests are kept.
class PagedOrds {
 public:
  explicit PagedOrds(long total)
      : total_(total), server_([this](const bwfake::Request& r) { return handle(r); }) {}
  std::string url() const { return server_.url(); }
  std::vector<std::string> bodies() {
    std::lock_guard lock(mutex_);
    return bodies_;
  }

 private:
  bwfake::Response handle(const bwfake::Request& r) {
    static const std::regex page(R"(offset (\d+) rows fetch next (\d+) rows only)");
    std::smatch m;
    long rows = 0;
    if (std::regex_search(r.body, m, page)) rows = std::clamp(total_ - std::stol(m[1]), 0L, std::stol(m[2]));
    std::lock_guard lock(mutex_);
    bodies_.push_back(r.body);
    auto& answer = answers_[rows];
    if (answer.empty()) answer = ords_answer(static_cast<int>(rows));
    return bwfake::Response::json(200, answer);
  }

  long total_;
  std::mutex mutex_;
  std::vector<std::string> bodies_;
  std::map<long, std::string> answers_;
  bwfake::HttpServer server_;  // last: stops before the state it uses goes away
};

int export_rows(const std::string& host_path) {
  constexpr long kRows = 200'000;
  PagedOrds fake(kRows);
  bwtest::TempDir data, out;
  Host host(host_path, data.path());
  const std::string id = connection_id(host, "adb", fake.url(), "atp");
  if (id.empty()) return 1;
  std::printf("export_query of %ld ORDS rows x %d columns through the host\n", kRows, bench::kCols);
  for (const char* format : {"csv", "xlsx"}) {
    const auto path = out.path() / (std::string("rows.") + format);
    const json args = {{"request",
                        {{"sql", "select * from big"}, {"path", path.string()}, {"format", format},
                         {"maxRows", kRows}, {"connectionId", id}}}};
    const std::size_t asked_before = fake.bodies().size();
    auto t = timed_call(host, "export_query", args, 3);
    if (!ok(t, "export_query")) return 1;
    const auto all = fake.bodies();
    // The pages of one export, sent again straight to the fake: what fetching them costs without the host.
    const std::size_t per_export = (all.size() - asked_before) / 3;
    auto t0 = std::chrono::steady_clock::now();
    for (std::size_t i = asked_before; i < asked_before + per_export; ++i)
      if (!net::send({.method = "POST", .url = fake.url() + "/ords/hr/_/sql", .body = all[i]})) return 1;
    const double fetching = bench::seconds_since(t0);
    std::printf("  %-4s host wall %8.1f ms   fetching alone %8.1f ms   host/fetching %5.2fx   peak +%6.1f MiB   "
                "file %6.1f MB, %zu pages\n",
                format, t.best * 1e3, fetching * 1e3, t.best / fetching, bench::mib(t.peak),
                static_cast<double>(std::filesystem::file_size(path)) / 1e6, per_export);
  }
  return 0;
}

// This process saving the bytes as a careful editor does: a new file beside the target, synced, renamed over it.
double save_here(const std::filesystem::path& path, const std::string& bytes) {
  auto t0 = std::chrono::steady_clock::now();
  const std::string tmp = path.string() + ".here";
  int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return -1;
  bool ok = write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()) && fsync(fd) == 0;
  close(fd);
  if (!ok || rename(tmp.c_str(), path.c_str()) != 0) return -1;
  return bench::seconds_since(t0);
}

// The one writer the save goes through, called in this process on the same file: best of `rounds`.
double writer_here(const std::filesystem::path& path, const std::string& bytes, int rounds) {
  double best = 1e30;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto at = common::judge_path(path.string(), {}, {.follow_last = true, .content = true});
    if (!at || !common::replace_file(*at, bytes, common::kWindowLockWait)) return -1;
    best = std::min(best, bench::seconds_since(t0));
  }
  return best;
}

// Makes the folder immutable (chattr +i), or no longer; false where it could not be.
bool seal(const std::filesystem::path& folder, bool on) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int flags = 0;
  bool done = fd >= 0 && ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  done = done && ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  if (fd >= 0) close(fd);
  return done;
}

int write_files(const std::string& host_path) {
  bwtest::TempDir data, out;
  Host host(host_path, data.path());
  std::string text;
  while (text.size() < 10'000'000) text += "select id, name, amount from invoices where status = 'OPEN';\n";
  std::printf("write_text_file of %.1f MB through the host; the same line refused at once (a relative path) is what\n"
              "reaching the command costs, the rest is the save (anchor: this process writes, syncs and renames)\n",
              static_cast<double>(text.size()) / 1e6);
  double here = 1e30;
  for (int i = 0; i < 7; ++i) here = std::min(here, save_here(out.path() / "anchor.sql", text));
  auto refused = timed_call(host, "write_text_file", {{"path", "relative.sql"}, {"contents", text}, {"encoding", "UTF-8"}}, 7);
  struct Case {
    const char* what;
    const char* name;
    // What stands at the name: "" nothing, "file", "acl" (a file with an ACL and a user attribute), "linked" (a
    // file with a second name), "crowded" (the same, with "NAME~" to "NAME~100" taken: the old content has no name).
    const char* before;
    bool on_btrfs = false;
    // In a folder that takes no new file (immutable): the old content is cloned in the program's folder where that
    // is on the same disk (`data_on_disk`), and held in memory where it is not.
    bool sealed = false;
    bool data_on_disk = false;
  };
  bwtest::BtrfsDisk btrfs(256);
  std::optional<Host> host_on_disk;
  if (!btrfs.why_not()) host_on_disk.emplace(host_path, btrfs.path() / "data");
  for (const Case c : {Case{"new file", "new.sql", ""}, Case{"over a file", "own.sql", "file"},
                       Case{"over a file with an ACL", "acl.sql", "acl"},
                       Case{"over a file with a second name", "linked.sql", "linked"},
                       Case{"the same on a btrfs", "linked.sql", "linked", true},
                       Case{"the same, every NAME~ taken", "crowded.sql", "crowded", true},
                       Case{"the same, its folder immutable", "sealed.sql", "linked", true, true, true},
                       Case{"the same, data folder elsewhere", "apart.sql", "linked", true, true, false}}) {
    if (c.on_btrfs && btrfs.why_not()) {
      std::printf("  %-32s skipped: %s\n", c.what, btrfs.why_not()->c_str());
      continue;
    }
    const auto folder = c.sealed ? btrfs.path() / c.name : (c.on_btrfs ? btrfs.path() : out.path());
    if (c.sealed) std::filesystem::create_directory(folder);
    const auto path = folder / c.name;
    if (*c.before) std::ofstream(path) << "old";
    const std::string_view before = c.before;
    if (before == "linked" || before == "crowded")
      std::filesystem::create_hard_link(path, path.parent_path() / (std::string(c.name) + ".other"));
    for (int k = 1; before == "crowded" && k <= 100; ++k)
      std::ofstream(path.string() + "~" + (k == 1 ? "" : std::to_string(k))) << "someone else's";
    if (before == "acl") {
      using bwtest::AclEntry;
      if (!bwtest::set_acl(path, "system.posix_acl_access",
                           {{AclEntry::user_obj, 6}, {AclEntry::user, 4, bwtest::kOtherUid}, {AclEntry::group_obj, 4},
                            {AclEntry::mask, 4}, {AclEntry::other, 4}}) ||
          setxattr(path.c_str(), "user.xdg.origin.url", "https://example.com/q.sql", 25, 0) != 0) {
        std::printf("  %-32s skipped: the file system keeps no ACLs or user attributes\n", c.what);
        continue;
      }
    }
    if (c.sealed && !seal(folder, true)) {
      std::printf("  %-32s skipped: no immutable folders here (needs root)\n", c.what);
      continue;
    }
    Host& saver = c.data_on_disk ? *host_on_disk : host;
    const json args = {{"path", path.string()}, {"contents", text}, {"encoding", "UTF-8"}};
    auto t = timed_call(saver, "write_text_file", args, *c.before ? 7 : 1);
    if (c.sealed) seal(folder, false);
    if (!ok(t, c.what)) return 1;
    const double save = t.best - refused.best;
    std::printf("  %-32s host %7.1f ms   refused at once %7.1f ms   save %7.1f ms   this process %6.1f ms   "
                "save/this %5.2fx",
                c.what, t.best * 1e3, refused.best * 1e3, save * 1e3, here * 1e3, save / here);
    if (*c.before && !c.sealed) std::printf("   the writer here %6.1f ms", writer_here(path, text, 7) * 1e3);
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const std::string host = argc > 1 ? argv[1] : BW_HOST_PATH;
  const std::string only = argc > 2 ? argv[2] : "";
  std::printf("host: %s\n", host.c_str());
  const std::pair<const char*, std::function<int(const std::string&)>> parts[] = {
      {"fusion", fusion}, {"ords", ords}, {"reads", read_files}, {"exports", export_rows}, {"writes", write_files}};
  for (const auto& [name, part] : parts)
    if ((only.empty() || only == name) && !bench::in_child([&] { return part(host); })) return 1;
  return 0;
}
