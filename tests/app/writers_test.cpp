// Every writer of a file the person names, against every target that a save must not harm: one table of writers
// (how each is called, how it words a refusal) by one table of targets (how each is made, what must hold after).
// The program runs as the person would run it: build/brindlewick-host as the user "nobody", fed over sockets, its
// MCP server on, with saved connections to a fake ORDS (through a relay that can hold a page), a fake report service
// and a fake Integration Cloud.
#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <poll.h>
#include <stdio.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <dirent.h>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/file_io.hpp"
#include "common/text.hpp"
#include "data/data_fixture.hpp"
#include "fakes/fake_report_service.hpp"
#include "fakes/oic_server.hpp"
#include "fakes/ords_server.hpp"
#include "fakes/relay.hpp"
#include "mcp_server/mcp_fixture.hpp"
#include "shell/shell.hpp"
#include "store/store.hpp"
#include "support/file_access.hpp"
#include "support/host_process.hpp"
#include "support/small_disk.hpp"
#include "support/syscall_trap.hpp"
#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using bwtest::names_in;

// Only ends a wait that would never end (a writer blocked on a FIFO), also on a machine many times busier.
constexpr auto kNeverEnds = 120s;

const std::string kText = "new text\n";
const std::string kThreeRows = "\xEF\xBB\xBFid\n1\n2\n3\n";
const std::string kReportOutput = "id,name\n1,report output\n";
const std::string kArchive = std::string("PK\x03\x04", 4) + "integration archive";
const std::string kStale = "stale";

// ---------------------------------------------------------------------------------------------------------------
// What a file is, read as root without following a link.

struct Identity {
  mode_t type = 0;  // S_IFMT bits
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;
  std::optional<std::string> acl;   // the raw access ACL
  std::optional<std::string> note;  // the extended attribute "user.note"
  bool operator==(const Identity&) const = default;
};

struct FileState {
  bool exists = false;
  Identity is;
  ino_t inode = 0;
  nlink_t links = 0;
  std::string bytes;  // of a regular file
  bool operator==(const FileState&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Identity& i) {
  return out << "type " << std::oct << i.type << " mode " << i.mode << std::dec << " owner " << i.uid << ":" << i.gid
             << (i.acl ? " with an ACL of " + std::to_string(i.acl->size()) + " bytes" : " without an ACL")
             << (i.note ? " note \"" + *i.note + "\"" : "");
}

std::ostream& operator<<(std::ostream& out, const FileState& s) {
  if (!s.exists) return out << "nothing";
  return out << s.is << " inode " << s.inode << " links " << s.links << " \"" << s.bytes.substr(0, 40) << "\"";
}

std::optional<std::string> attribute(const fs::path& path, const char* name) {
  std::string value(1024, '\0');
  auto n = ::lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

FileState state_of(const fs::path& path) {
  FileState s;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return s;
  s.exists = true;
  s.is = {st.st_mode & S_IFMT, st.st_uid, st.st_gid, st.st_mode & 07777, bwtest::access_acl(path),
          attribute(path, "user.note")};
  s.inode = st.st_ino;
  s.links = st.st_nlink;
  if (S_ISREG(st.st_mode)) s.bytes = bwtest::read_file(path);
  return s;
}

// Sets the immutable or append-only flag as chattr does (0 clears both); false where the file system refuses.
bool set_file_flags(const fs::path& path, int flags) {
  common::Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  int now = 0;
  if (fd.fd < 0 || ::ioctl(fd.fd, FS_IOC_GETFLAGS, &now) != 0) return false;
  now = (now & ~(FS_IMMUTABLE_FL | FS_APPEND_FL)) | flags;
  return ::ioctl(fd.fd, FS_IOC_SETFLAGS, &now) == 0;
}

std::pair<uid_t, gid_t> person() { return *bwtest::nobody_ids(); }

void give(const fs::path& path, uid_t uid, gid_t gid) { ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path; }

// ---------------------------------------------------------------------------------------------------------------
// The program, run as the person.

class Writers;

// One writer: how the person has it write the file at a path, and how it answers.
struct Writer {
  const char* name;
  const char* extension;  // of the files it is given
  // Its answer, as the host writes a command's: {"ok": …} or {"err": …}.
  std::function<json(Writers&, const std::string& path)> write;
  // The failure for a file the person may not write, for this reason.
  std::function<json(const std::string& path, const std::string& why)> refused;
  // The failure for what is no regular file.
  std::function<json(const std::string& path)> not_regular;
  // The failure for a path through a link that another user left in a folder others can write to.
  std::function<json(const std::string& path, const std::string& link)> through_link;
  // Whether these are the bytes it writes.
  std::function<bool(const std::string& bytes)> wrote;
  // The failure for one of the program's own files under another name; its own folder is `data`.
  std::function<json(const std::string& path, const std::string& data)> own_file;
  // The failure for a path into the program's own folder `data`, or into a folder inside it.
  std::function<json(const std::string& path, const std::string& data)> own_folder;
  // The failure for a file it may not write, found only when the write commits; as `refused` when not given.
  std::function<json(const std::string& path, const std::string& why)> refused_at_commit = {};
};

std::string own_folder_refusal(const std::string& data) {
  return "Brindlewick keeps its own files in that folder (" + data + "). Choose another folder.";
}

std::string own_file_refusal(const std::string& data) {
  return "That file is one of the files Brindlewick keeps in its own folder (" + data +
         "), under another name. Choose another file.";
}

json export_args(const std::string& format, const std::string& path, const std::string& sql, int max_rows) {
  return {{"request", {{"sql", sql}, {"path", path}, {"format", format}, {"maxRows", max_rows}}}};
}

class Writers : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!bwtest::nobody_ids()) GTEST_SKIP() << "needs root and a user \"nobody\" to run the program as";
    ords.exec("create table nums (id NUMBER, name VARCHAR2(10))");
    ords.exec(
        "insert into nums with recursive n(i) as (select 1 union all select i + 1 from n where i < 20000) "
        "select i, 'n' || i from n");
    fusion.add_user("kim.lowe", "secret");
    fusion.set_report_output("/r.xdo", kReportOutput);
    oic.put("integrations", {{"id", "JQ|01.00.0000"}});
    oic.set_archive("JQ|01.00.0000", kArchive);

    auto atp = bwtest::atp_connection(relay.url());
    auto bip = bwtest::fusion_connection(fusion.url());
    bip.id = "b1";
    bip.nickname = "DEV1";
    bip.mcpBip = true;
    auto integration = bwtest::oic_connection(oic.url());
    connections::Store store;
    store.activeId = "a1";
    store.connections = {atp, bip, integration};
    fs::create_directories(data_folder() / "session");
    auto saved = store::save_json_atomic(data_folder() / "connections.json", store);
    ASSERT_TRUE(saved) << saved.error();
    bwtest::give_to_nobody(xdg.path());
    ASSERT_NO_FATAL_FAILURE(start_host());

    // Folders for the targets, which the person and the other user may pass through.
    ASSERT_EQ(::chmod(work.path().c_str(), 0711), 0);
    // Each writer writes a plain file once: the table means nothing for a writer that cannot, and the program's
    // own files settle before the data folder is taken as it should stay.
    fs::create_directory(work / "plain");
    bwtest::give_to_nobody(work / "plain");
    for (const auto& w : writers()) {
      const auto path = work / "plain" / (std::string("file.") + w.extension);
      auto answer = w.write(*this, path.string());
      ASSERT_TRUE(answer.contains("ok")) << w.name << ": " << answer.dump();
      ASSERT_TRUE(w.wrote(bwtest::read_file(path))) << w.name;
    }
    data_before = data_state();
  }

  // The program as the person runs it, its MCP server on and the agents' connections reported connected.
  void start_host() {
    live.reset();
    live.emplace(xdg.path(), bwtest::LiveHostOptions{.as_nobody = true, .umask = 022});
    ASSERT_GT(live->pid(), 0) << live->start_failure();
    ASSERT_TRUE(command("mcp_set_port", {{"port", port}}).contains("ok"));
    auto on = command("mcp_set_enabled", {{"enabled", true}});
    ASSERT_EQ(on["ok"]["running"], true) << on.dump();
    token = on["ok"]["token"].get<std::string>();
    for (const char* id : {"b1", "o1"})
      ASSERT_TRUE(command("report_connection_status", {{"connectionId", id}, {"status", "connected"}}).contains("ok"));
  }

  void TearDown() override {
    if (!data_before.names.empty()) {
      EXPECT_EQ(data_state(), data_before) << "the program's data folder changed";
    }
  }

 public:
  static const std::vector<Writer>& writers();

  fs::path data_folder() const { return xdg / std::string(shell::kAppId); }

  int start(const std::string& cmd, const json& args) {
    int id = ++last_id;
    EXPECT_TRUE(live->send(id, cmd, args)) << cmd;
    return id;
  }
  json finish(int id) { return live->answer(id, kNeverEnds); }
  json command(const std::string& cmd, const json& args) { return finish(start(cmd, args)); }

  // A tool call over HTTP to the program's own MCP server, answered as a command is.
  // Null when no answer comes, as from a program that was killed meanwhile.
  json tool(const std::string& name, const json& args) {
    const json call = {{"jsonrpc", "2.0"},
                       {"id", 7},
                       {"method", "tools/call"},
                       {"params", {{"name", name}, {"arguments", args}}}};
    auto r = mcptest::Client(port).send("POST", "/mcp", call.dump(),
                                        {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}});
    live->drain();
    if (!r || r->status != 200) return nullptr;
    auto result = r->json_body()["result"];
    const auto& answer = result["structuredContent"];
    if (!answer.is_object()) return {{"err", answer}};
    if (!result.value("isError", true)) return {{"ok", answer}};
    return {{"err", {{"error", answer.value("error", json())}, {"message", answer.value("message", json())}}}};
  }

  // The writer's answer; a wait that would never end is reported, and `unblock` lets the writer go.
  json write(const Writer& w, const fs::path& path, const std::function<void()>& unblock = {}) {
    auto pending = std::async(std::launch::async, [&] { return w.write(*this, path.string()); });
    if (pending.wait_for(kNeverEnds) != std::future_status::ready) {
      ADD_FAILURE() << w.name << " to " << path << ": no answer, the writer waits";
      if (unblock) unblock();
    }
    return pending.get();
  }

  // What must never change: the saved connections, and what the data folder holds.
  struct DataState {
    std::string store;
    std::vector<std::string> names;
    bool operator==(const DataState&) const = default;
  };
  DataState data_state() const {
    return {bwtest::read_file(data_folder() / "connections.json"), names_in(data_folder())};
  }

  // Puts the data folder back after a writer replaced or added something there, so the next writers can run.
  void restore_data() {
    const auto folder = data_folder();
    for (const auto& name : names_in(folder))
      if (!std::binary_search(data_before.names.begin(), data_before.names.end(), name)) fs::remove_all(folder / name);
    fs::remove(folder / "connections.json");
    bwtest::write_file(folder / "connections.json", data_before.store);
    ::chmod((folder / "connections.json").c_str(), 0600);
    give(folder / "connections.json", person().first, person().second);
  }

  bwfake::OrdsServer ords;
  bwfake::Relay relay{ords.base_url()};
  bwfake::FakeReportService fusion;
  bwfake::OicServer oic;
  bwtest::TempDir xdg, work;
  std::optional<bwtest::LiveHost> live;
  std::uint16_t port = mcptest::free_port();
  std::string token;
  int last_id = 0;
  DataState data_before;
};

// How the commands word a failure: "{before}{path}: {why}".
auto worded(std::string before) {
  return [before](const std::string& path, const std::string& why) { return json(before + path + ": " + why); };
}

std::string link_not_followed(const std::string& link) {
  return text::quoted(link) +
         " is a symbolic link that another user left in a folder that others can write to; it is not followed";
}

// How the agents' tools word a failure to write, and their refusals of the path itself.
auto tool_failure(std::string code, std::string verb) {
  return [code, verb](const std::string& path, const std::string& why) {
    return json{{"error", code}, {"message", verb + " " + path + ": " + why}};
  };
}
json save_to_not_regular(const std::string& path) {
  return {{"error", "path_not_allowed"},
          {"message", "`save_to` names something that is not a regular file: " + text::quoted(path)}};
}
json save_to_own_file(const std::string& path, const std::string&) {
  return {{"error", "path_not_allowed"},
          {"message", "`save_to` must not name one of the files Brindlewick keeps in its own folder, under another "
                      "name: " + text::quoted(path)}};
}
json save_to_own_folder(const std::string& path, const std::string&) {
  return {{"error", "path_not_allowed"},
          {"message", "`save_to` must not lead into the folder where Brindlewick keeps its own files: " +
                          text::quoted(path)}};
}
json save_to_through_link(const std::string& path, const std::string& link) {
  return {{"error", "path_not_allowed"},
          {"message", "`save_to` must not go through a symbolic link that another user left in a folder others can "
                      "write to: " + text::quoted(path) + " reaches " + text::quoted(link)}};
}

const std::vector<Writer>& Writers::writers() {
  static const auto export_writer = [](const char* format, const char* extension, const char* refusal,
                                       std::function<bool(const std::string&)> wrote) {
    auto refused = worded(refusal);
    return Writer{format, extension,
                  [format](Writers& p, const std::string& path) {
                    const std::string sql = "select id as ID from nums where id <= 3 order by id";
                    return p.command("export_query", export_args(format, path, sql, 10));
                  },
                  refused, [refused](const std::string& path) { return refused(path, "Not a regular file"); },
                  [](const std::string& path, const std::string& link) {
                    return json("Can't export to " + path + ": " + link_not_followed(link));
                  },
                  std::move(wrote),
                  [](const std::string& path, const std::string& data) {
                    return json("Can't export to " + path + ": " + own_file_refusal(data));
                  },
                  [](const std::string& path, const std::string& data) {
                    return json("Can't export to " + path + ": " + own_folder_refusal(data));
                  },
                  worded("Export failed after 3 rows: Can't write ")};
  };
  static const std::vector<Writer> all = {
      {"write_text_file", "sql",
       [](Writers& p, const std::string& path) {
         return p.command("write_text_file", {{"path", path}, {"contents", kText}, {"encoding", "UTF-8"}});
       },
       [](const std::string&, const std::string& why) { return json{{"kind", "io"}, {"message", why}}; },
       [](const std::string&) { return json{{"kind", "io"}, {"message", "Not a regular file"}}; },
       [](const std::string&, const std::string& link) {
         return json{{"kind", "io"}, {"message", link_not_followed(link)}};
       },
       [](const std::string& bytes) { return bytes == kText; },
       [](const std::string&, const std::string& data) {
         return json{{"kind", "io"}, {"message", own_file_refusal(data)}};
       },
       [](const std::string&, const std::string& data) {
         return json{{"kind", "io"}, {"message", own_folder_refusal(data)}};
       }},
      export_writer("csv", "csv", "Can't create ", [](const std::string& b) { return b.starts_with(kThreeRows); }),
      export_writer("xlsx", "xlsx", "Can't write ", [](const std::string& b) { return b.starts_with("PK\x03\x04"); }),
      {"export_connections", "json",
       [](Writers& p, const std::string& path) {
         return p.command("export_connections", {{"ids", {"a1"}}, {"path", path}});
       },
       worded("Can't export to "),
       [](const std::string& path) { return worded("Can't export to ")(path, "Not a regular file"); },
       [](const std::string& path, const std::string& link) {
         return json("Can't export to " + path + ": " + link_not_followed(link));
       },
       [](const std::string& bytes) { return bytes.find("\"brindlewick-connections\"") != std::string::npos; },
       [](const std::string& path, const std::string& data) {
         return json("Can't export to " + path + ": " + own_file_refusal(data));
       },
       [](const std::string& path, const std::string& data) {
         return json("Can't export to " + path + ": " + own_folder_refusal(data));
       }},
      {"bip_run_report", "csv",
       [](Writers& p, const std::string& path) {
         return p.tool("bip_run_report",
                       {{"connection", "DEV1"}, {"report", "/r.xdo"}, {"output_format", "csv"}, {"save_to", path}});
       },
       tool_failure("io_error", "couldn't write"), save_to_not_regular, save_to_through_link,
       [](const std::string& bytes) { return bytes == kReportOutput; }, save_to_own_file, save_to_own_folder},
      {"oic_export_integration", "iar",
       [](Writers& p, const std::string& path) {
         return p.tool("oic_export_integration", {{"connection", "OIC UAT"}, {"integration", "JQ"}, {"save_to", path}});
       },
       tool_failure("write_failed", "could not write"), save_to_not_regular, save_to_through_link,
       [](const std::string& bytes) { return bytes == kArchive; }, save_to_own_file, save_to_own_folder},
  };
  return all;
}

// ---------------------------------------------------------------------------------------------------------------
// The targets.

// One writer's target: the file "target.{extension}" in a folder of its own that belongs to the person.
struct Cell {
  fs::path folder, file;
  fs::path data;                    // the program's data folder
  std::optional<std::string> skip;  // why this machine cannot make the target
  int reader = -1;                  // a FIFO's reader, held open
  bool flagged = false;             // immutable or append-only: cleared at the end, so the folder can go
  bool mounted = false;             // the file is a bind mount: undone at the end
  bool folder_mounted = false;      // the folder is a bind mount: undone at the end
  fs::path data_mount;              // a mount in the data folder: undone and its mount point gone at the end
  std::optional<bwtest::NoFallocateDisk> disk;
  std::optional<bwtest::BtrfsDisk> btrfs;
  std::string old;  // what the file held before, where a row makes it (Outcome::killed)

  Cell(const fs::path& work, const std::string& name, const std::string& extension, fs::path data_folder)
      : folder(work / name), file(folder / ("target." + extension)), data(std::move(data_folder)) {
    fs::create_directory(folder);
    bwtest::give_to_nobody(folder);
  }
  ~Cell() {
    if (reader >= 0) ::close(reader);
    if (flagged) set_file_flags(file, 0);
    if (mounted) ::umount2(file.c_str(), MNT_DETACH);
    if (folder_mounted) ::umount2(folder.c_str(), MNT_DETACH);
    if (!data_mount.empty()) {
      ::umount2(data_mount.c_str(), MNT_DETACH);
      std::error_code ec;
      fs::remove(data_mount, ec);
    }
  }
  Cell(const Cell&) = delete;
  Cell& operator=(const Cell&) = delete;

  // The person's own file.
  void own_file(mode_t mode) {
    bwtest::write_file(file, "old");
    give(file, person().first, person().second);
    ASSERT_EQ(::chmod(file.c_str(), mode), 0);
  }
  // The person's folder on a small file system that cannot allocate ahead.
  void on_small_disk() {
    disk.emplace();
    if (disk->why_not()) {
      skip = *disk->why_not();
      return;
    }
    const auto name = file.filename();
    folder = *disk / "cell";
    file = folder / name;
    fs::create_directory(folder);
    bwtest::give_to_nobody(folder);
  }
  // The person's folder on a small btrfs, where every overwrite takes new blocks.
  void on_btrfs() {
    btrfs.emplace();
    if (btrfs->why_not()) {
      skip = *btrfs->why_not();
      return;
    }
    const auto name = file.filename();
    folder = *btrfs / "cell";
    file = folder / name;
    fs::create_directory(folder);
    bwtest::give_to_nobody(folder);
  }
  // Lets a writer go that waits on the FIFO: for a reader to come, or for room in a pipe nobody reads.
  void unblock() {
    if (reader >= 0) ::close(std::exchange(reader, -1));
    common::Fd opened(::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    char buf[4096];
    while (opened.fd >= 0 && ::read(opened.fd, buf, sizeof buf) > 0) {
    }
  }
};

// held: another user makes a file at the name while the write is held before its commit; killed: the program is
// killed right after the first call that changes the file; through_link: refused at once for another user's link
// at the name.
enum class Outcome { written, refused, not_regular, own_file, own_folder, through_link, disk_full, held, killed };

struct Target {
  const char* name;
  Outcome outcome;
  std::function<std::string(const Cell&)> why;  // Outcome::refused: the reason given
  std::function<void(Cell&)> setup;
  // What else must hold afterwards (beyond the common checks of its outcome).
  std::function<void(const Cell&, const FileState& before, const FileState& after)> check;
};

auto because(std::string why) {
  return [why](const Cell&) { return why; };
}
const auto kDenied = because("Permission denied (os error 13)");
const auto kNotPermitted = because("Operation not permitted (os error 1)");

// Another user's process makes a file at the path, open to all, as a planted file would be.
bool make_as_other_user(const fs::path& path) {
  pid_t child = ::fork();
  if (child == 0) {
    const uid_t other = bwtest::kOtherUid;
    if (::setgroups(0, nullptr) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(2);
    ::umask(0);
    ::_exit(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666) < 0 ? 1 : 0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A folder that is sticky and open to all, as /tmp is: root's, or the person's own.
void shared_folder(Cell& c, uid_t owner) {
  give(c.folder, owner, owner);
  ASSERT_EQ(::chmod(c.folder.c_str(), 01777), 0);
}
// A file that another user left there, open to all, which they may read back.
void others_file(Cell& c) {
  bwtest::write_file(c.file, "theirs");
  give(c.file, bwtest::kOtherUid, bwtest::kOtherUid);
  ASSERT_EQ(::chmod(c.file.c_str(), 0666), 0);
}
std::string others_file_refusal(const Cell& c) {
  return text::quoted(c.file.string()) +
         " is a file that another user left in a folder that others can write to; it is not written";
}

// The person's file with content far longer than any writer's, so that a write into it that stops early shows.
void long_file(Cell& c) {
  c.own_file(0640);
  c.old.clear();
  while (c.old.size() < 64 * 1024) c.old += "OLD-";
  bwtest::write_file(c.file, c.old);
}

void replaced_by_a_copy(const Cell&, const FileState& before, const FileState& after) {
  EXPECT_NE(after.inode, before.inode) << "written in place, where a kill would tear it";
}
void written_in_place(const Cell& c, const FileState& before, const FileState& after) {
  EXPECT_EQ(after.inode, before.inode) << "written in place";
  EXPECT_EQ(after.links, 2u);
  EXPECT_TRUE(bwtest::read_file(c.folder / "other-name") == after.bytes) << "the other name shows the old content";
}

void flagged(Cell& c, int flag) {
  c.own_file(0644);
  if (!set_file_flags(c.file, flag)) {
    c.skip = "the file system refuses the flag";
    return;
  }
  c.flagged = true;
}

// An overlay mounted on the cell's folder, whose upper layer is `upper`, with a work folder and an empty lower layer
// beside the folder; the options name each layer as `named` has it, by its path where not given.
void overlay(Cell& c, const fs::path& upper, const std::function<std::string(const fs::path&)>& named = {}) {
  const auto beside = c.folder.parent_path() / (c.folder.filename().string() + ".layers");
  fs::create_directories(beside / "lower");
  fs::create_directories(beside / "work");
  auto name = [&](const fs::path& layer) { return named ? named(layer) : layer.string(); };
  const auto options = "lowerdir=" + name(beside / "lower") + ",upperdir=" + name(upper) +
                       ",workdir=" + name(beside / "work");
  c.folder_mounted = ::mount("overlay", c.folder.c_str(), "overlay", 0, options.c_str()) == 0;
  if (!c.folder_mounted) c.skip = "cannot mount an overlay here";
}

// The folder that holds the program's, as the upper layer of an overlay on the cell's folder, named as `named` has
// it; the target is the file of that name in the program's folder as the overlay shows it.
void overlay_over_the_data_folder(Cell& c, const std::function<std::string(const fs::path&)>& named) {
  overlay(c, c.data.parent_path(), named);
  c.file = c.folder / c.data.filename() / c.file.filename();
}

void not_in_the_data_folder(const Cell& c, const FileState&, const FileState&) {
  EXPECT_FALSE(fs::exists(c.data / c.file.filename())) << "written into the program's folder";
}

void fifo(Cell& c, bool reader_stays) {
  ASSERT_EQ(::mkfifo(c.file.c_str(), 0600), 0);
  give(c.file, person().first, person().second);
  c.reader = ::open(c.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(c.reader, 0);
  if (!reader_stays) ::close(std::exchange(c.reader, -1));
}

const std::vector<Target>& targets() {
  using bwtest::AclEntry;
  static const std::vector<Target> all = {
      {"read-only", Outcome::refused, kDenied, [](Cell& c) { c.own_file(0444); }, {}},
      {"another-users", Outcome::refused, kDenied,
       [](Cell& c) {
         bwtest::write_file(c.file, "old");
         ASSERT_EQ(::chmod(c.file.c_str(), 0644), 0);  // root's, in the person's folder
       },
       {}},
      {"immutable", Outcome::refused, kNotPermitted, [](Cell& c) { flagged(c, FS_IMMUTABLE_FL); }, {}},
      {"append-only", Outcome::refused, kNotPermitted, [](Cell& c) { flagged(c, FS_APPEND_FL); }, {}},
      {"setgid-folder", Outcome::written, {},
       [](Cell& c) {
         // A folder of another group that new files take the group of; the file is private to the person's own.
         give(c.folder, person().first, bwtest::kOtherUid);
         ASSERT_EQ(::chmod(c.folder.c_str(), 02775), 0);
         c.own_file(0640);
       },
       {}},
      {"own-acl", Outcome::written, {},
       [](Cell& c) {
         c.own_file(0640);
         if (!bwtest::set_acl(c.file, "system.posix_acl_access",
                              {{AclEntry::user_obj, 6}, {AclEntry::user, 4, bwtest::kOtherUid},
                               {AclEntry::group_obj, 4}, {AclEntry::mask, 4}, {AclEntry::other, 0}}))
           c.skip = "the file system keeps no ACLs";
       },
       replaced_by_a_copy},
      {"default-acl", Outcome::written, {},
       [](Cell& c) {
         if (!bwtest::set_acl(c.folder, "system.posix_acl_default",
                              {{AclEntry::user_obj, 7}, {AclEntry::user, 6, bwtest::kOtherUid},
                               {AclEntry::group_obj, 5}, {AclEntry::mask, 7}, {AclEntry::other, 0}})) {
           c.skip = "the file system keeps no ACLs";
           return;
         }
         ASSERT_EQ(::chmod(c.folder.c_str(), 0771), 0);  // the other user may pass, as to a team folder
         // A new file there is open to the other user: the check below can tell.
         bwtest::write_file(c.folder / "probe", "p");
         ASSERT_TRUE(bwtest::readable_as(bwtest::kOtherUid, c.folder / "probe"));
         fs::remove(c.folder / "probe");
         c.own_file(0600);
         ASSERT_EQ(::removexattr(c.file.c_str(), "system.posix_acl_access"), 0);
         ASSERT_EQ(::chmod(c.file.c_str(), 0600), 0);
         ASSERT_FALSE(bwtest::readable_as(bwtest::kOtherUid, c.file));
       },
       [](const Cell& c, const FileState&, const FileState&) {
         EXPECT_FALSE(bwtest::readable_as(bwtest::kOtherUid, c.file)) << "the user the folder's ACL names reads it";
       }},
      {"user-attribute", Outcome::written, {},
       [](Cell& c) {
         c.own_file(0644);
         if (::setxattr(c.file.c_str(), "user.note", "kept", 4, 0) != 0) c.skip = "the file system keeps no attributes";
       },
       replaced_by_a_copy},
      {"security-attribute", Outcome::written, {},
       [](Cell& c) {
         // Root's label, which the person may not set on a copy: the file is written in place and keeps it.
         c.own_file(0644);
         if (::setxattr(c.file.c_str(), "security.bwtest", "label", 5, 0) != 0)
           c.skip = "the file system keeps no security attributes";
       },
       [](const Cell& c, const FileState& before, const FileState& after) {
         EXPECT_EQ(after.inode, before.inode) << "replaced by a copy without the label";
         EXPECT_EQ(attribute(c.file, "security.bwtest"), "label");
       }},
      {"hard-link", Outcome::written, {},
       [](Cell& c) {
         c.own_file(0644);
         fs::create_hard_link(c.file, c.folder / "other-name");
       },
       written_in_place},
      {"fifo-with-reader", Outcome::not_regular, {}, [](Cell& c) { fifo(c, true); },
       [](const Cell& c, const FileState&, const FileState&) {
         char byte;
         EXPECT_LE(::read(c.reader, &byte, 1), 0) << "something reached the FIFO";
       }},
      {"fifo-reader-gone", Outcome::not_regular, {}, [](Cell& c) { fifo(c, false); }, {}},
      {"others-file-in-shared-folder", Outcome::refused, others_file_refusal,
       [](Cell& c) {
         shared_folder(c, 0);
         others_file(c);
       },
       {}},
      {"others-file-in-persons-shared-folder", Outcome::refused, others_file_refusal,
       [](Cell& c) {
         shared_folder(c, person().first);
         others_file(c);
       },
       {}},
      {"own-file-in-shared-folder", Outcome::written, {},
       [](Cell& c) {
         shared_folder(c, 0);
         c.own_file(0644);
       },
       replaced_by_a_copy},
      {"hard-link-of-connections", Outcome::own_file, {},
       [](Cell& c) { fs::create_hard_link(c.data / "connections.json", c.file); }, {}},
      {"bind-mount-of-connections", Outcome::own_file, {},
       [](Cell& c) {
         c.own_file(0644);
         c.mounted = ::mount((c.data / "connections.json").c_str(), c.file.c_str(), nullptr, MS_BIND, nullptr) == 0;
         if (!c.mounted) c.skip = "cannot bind-mount a file here";
       },
       {}},
      {"others-file-in-group-shared-folder", Outcome::refused, others_file_refusal,
       [](Cell& c) {
         // Sticky and writable by the person's group, as a team's drop folder is.
         give(c.folder, 0, person().second);
         ASSERT_EQ(::chmod(c.folder.c_str(), 01770), 0);
         others_file(c);
       },
       {}},
      {"others-link-in-shared-folder", Outcome::through_link, {},
       [](Cell& c) {
         shared_folder(c, 0);
         const auto theirs = c.folder / "theirs";
         bwtest::write_file(theirs, "theirs");
         give(theirs, bwtest::kOtherUid, bwtest::kOtherUid);
         ASSERT_EQ(::chmod(theirs.c_str(), 0666), 0);
         fs::create_symlink("theirs", c.file);
         give(c.file, bwtest::kOtherUid, bwtest::kOtherUid);
       },
       [](const Cell& c, const FileState&, const FileState&) {
         EXPECT_EQ(bwtest::read_file(c.folder / "theirs"), "theirs") << "written through the other user's link";
         EXPECT_EQ(names_in(c.folder), (std::vector<std::string>{c.file.filename().string(), "theirs"}));
       }},
      {"bind-mount-of-a-data-subfolder", Outcome::own_folder, {},
       [](Cell& c) {
         // The program's session folder, mounted where the person keeps files, as a backup tool mounts it.
         c.folder_mounted = ::mount((c.data / "session").c_str(), c.folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
         if (!c.folder_mounted) c.skip = "cannot bind-mount a folder here";
       },
       [](const Cell& c, const FileState&, const FileState&) {
         EXPECT_FALSE(fs::exists(c.data / "session" / c.file.filename())) << "written into the program's folder";
       }},
      {"tmpfs-in-the-data-folder-mounted-elsewhere", Outcome::own_folder, {},
       [](Cell& c) {
         // A file system of its own in the program's folder (a cache on a tmpfs), mounted again where the person
         // keeps files.
         c.data_mount = c.data / "session" / c.folder.filename();
         fs::create_directory(c.data_mount);
         if (::mount("tmpfs", c.data_mount.c_str(), "tmpfs", 0, "size=256k,mode=0777") != 0) {
           c.skip = "cannot mount a tmpfs here";
           return;
         }
         c.folder_mounted = ::mount(c.data_mount.c_str(), c.folder.c_str(), nullptr, MS_BIND, nullptr) == 0;
         if (!c.folder_mounted) c.skip = "cannot bind-mount a folder here";
       },
       [](const Cell& c, const FileState&, const FileState&) {
         EXPECT_FALSE(fs::exists(c.data_mount / c.file.filename())) << "written into the program's folder";
       }},
      {"file-mounted-in-the-data-folder", Outcome::own_file, {},
       [](Cell& c) {
         // The person's file, mounted on a file of the program's session: that file, where it lies.
         c.own_file(0644);
         c.data_mount = c.data / "session" / (c.folder.filename().string() + ".sql");
         bwtest::write_file(c.data_mount, "tab");
         if (::mount(c.file.c_str(), c.data_mount.c_str(), nullptr, MS_BIND, nullptr) != 0)
           c.skip = "cannot bind-mount a file here";
       },
       {}},
      {"overlay-whose-upper-layer-holds-the-data-folder", Outcome::own_folder, {},
       [](Cell& c) {
         // The folder that holds the program's, as the upper layer of an overlay where the person keeps files: the
         // program's folder shows there, under the overlay's device with the same inode numbers.
         overlay_over_the_data_folder(c, {});
       },
       not_in_the_data_folder},
      {"overlay-whose-upper-layer-is-the-data-folder", Outcome::own_folder, {}, [](Cell& c) { overlay(c, c.data); },
       not_in_the_data_folder},
      {"overlay-whose-layers-are-named-from-where-it-was-mounted", Outcome::own_folder, {},
       [](Cell& c) {
         // Relative paths, which the mount table keeps as they were given: the program's working folder is another.
         const auto from = c.folder.parent_path(), before = fs::current_path();
         fs::current_path(from);
         overlay_over_the_data_folder(c, [&](const fs::path& layer) {
           return layer.lexically_relative(from).string();
         });
         fs::current_path(before);
       },
       not_in_the_data_folder},
      {"overlay-whose-layers-are-named-through-a-removed-link", Outcome::own_folder, {},
       [](Cell& c) {
         const auto link = c.folder.parent_path() / (c.folder.filename().string() + ".link");
         fs::create_directory_symlink("/", link);
         overlay_over_the_data_folder(c, [&](const fs::path& layer) {
           return (link / layer.relative_path()).string();
         });
         fs::remove(link);
       },
       not_in_the_data_folder},
      {"others-file-made-during-the-write", Outcome::held, others_file_refusal, [](Cell& c) { shared_folder(c, 0); },
       {}},
      {"acl-killed", Outcome::killed, {},
       [](Cell& c) {
         long_file(c);
         if (!bwtest::set_acl(c.file, "system.posix_acl_access",
                              {{AclEntry::user_obj, 6}, {AclEntry::user, 4, bwtest::kOtherUid},
                               {AclEntry::group_obj, 4}, {AclEntry::mask, 4}, {AclEntry::other, 0}}))
           c.skip = "the file system keeps no ACLs";
       },
       {}},
      {"attribute-killed", Outcome::killed, {},
       [](Cell& c) {
         long_file(c);
         if (::setxattr(c.file.c_str(), "user.xdg.origin.url", "https://example.com/r", 21, 0) != 0)
           c.skip = "the file system keeps no attributes";
       },
       [](const Cell& c, const FileState&, const FileState&) {
         EXPECT_EQ(attribute(c.file, "user.xdg.origin.url"), "https://example.com/r");
       }},
      {"no-fallocate", Outcome::written, {},
       [](Cell& c) {
         c.on_small_disk();
         if (!c.skip) c.own_file(0644);
       },
       {}},
      {"no-fallocate-hard-link", Outcome::written, {},
       [](Cell& c) {
         c.on_small_disk();
         if (c.skip) return;
         c.own_file(0644);
         bwtest::write_file(c.file, std::string(8192, 'o'));
         fs::create_hard_link(c.file, c.folder / "other-name");
       },
       written_in_place},
      {"no-fallocate-full", Outcome::disk_full, {},
       [](Cell& c) {
         c.on_small_disk();
         if (c.skip) return;
         c.own_file(0644);
         bwtest::write_file(c.file, "");
         fs::create_hard_link(c.file, c.folder / "other-name");
         if (!c.disk->leave_free(0)) c.skip = "the small disk could not be filled exactly";
       },
       {}},
      {"nearly-full-btrfs", Outcome::written, {},
       [](Cell& c) {
         c.on_btrfs();
         if (c.skip) return;
         long_file(c);
         while (c.old.size() < (4u << 20)) c.old += c.old;
         bwtest::write_file(c.file, c.old);
         fs::create_hard_link(c.file, c.folder / "other-name");
         // Less room than the old content takes, more than any writer needs (btrfs keeps room for its records).
         if (!c.btrfs->leave_free(c.old.size() / 2)) c.skip = "the btrfs could not be filled";
       },
       written_in_place},
      {"hard-link-on-btrfs-killed", Outcome::killed, {},
       [](Cell& c) {
         // Written into the file itself, where every overwrite takes new blocks: its old blocks are cleared first.
         c.on_btrfs();
         if (c.skip) return;
         long_file(c);
         fs::create_hard_link(c.file, c.folder / "other-name");
       },
       [](const Cell& c, const FileState&, const FileState& after) {
         EXPECT_TRUE(bwtest::read_file(c.folder / "other-name") == after.bytes) << "the other name shows another file";
       }},
      {"hard-link-on-btrfs-no-name-to-keep-killed", Outcome::killed, {},
       [](Cell& c) {
         // As above, in a shared folder where another user took every name the old content could be kept under: the
         // file is written over without clearing it first.
         c.on_btrfs();
         if (c.skip) return;
         long_file(c);
         fs::create_hard_link(c.file, c.folder / "other-name");
         shared_folder(c, 0);
         for (int n = 1; n <= 100; ++n) {
           const auto taken = fs::path(c.file.string() + "~" + (n == 1 ? std::string() : std::to_string(n)));
           bwtest::write_file(taken, "theirs");
           give(taken, bwtest::kOtherUid, bwtest::kOtherUid);
         }
       },
       [](const Cell& c, const FileState&, const FileState& after) {
         EXPECT_TRUE(bwtest::read_file(c.folder / "other-name") == after.bytes) << "the other name shows another file";
         EXPECT_EQ(bwtest::read_file(c.file.string() + "~100"), "theirs");
       }},
  };
  return all;
}

// ---------------------------------------------------------------------------------------------------------------

TEST_F(Writers, EveryWriterAgainstEveryTarget) {
  std::vector<std::string> not_run;
  for (const auto& target : targets())
    for (const auto& writer : writers()) {
      const std::string what = std::string(target.name) + " × " + writer.name;
      SCOPED_TRACE(what);
      Cell cell(work.path(), std::string(target.name) + "." + writer.name, writer.extension, data_folder());
      target.setup(cell);
      if (testing::Test::HasFatalFailure()) return;
      if (cell.skip) {
        not_run.push_back(what + ": " + *cell.skip);
        continue;
      }
      const auto path = cell.file.string();
      const bool traced = target.outcome == Outcome::held || target.outcome == Outcome::killed;
      if (traced && bwtest::trace_refusal()) {
        not_run.push_back(what + ": " + *bwtest::trace_refusal());
        continue;
      }
      const auto before = state_of(cell.file);
      std::optional<bwtest::SyscallTrap> trap;
      bool planted = false;
      if (target.outcome == Outcome::held) {
        // Held at the sync of its copy, before the commit looks at the name again.
        const std::string copy = "." + cell.file.filename().string() + ".tmp.";
        trap.emplace(live->pid(), bwtest::HoldAt{[copy](const bwtest::Syscall& call) {
                                                   return call.nr == SYS_fsync &&
                                                          fs::path(call.fd_arg_path(0)).filename().string().starts_with(copy);
                                                 },
                                                 [&](const bwtest::Syscall&) { planted = make_as_other_user(cell.file); }});
      } else if (target.outcome == Outcome::killed) {
        trap.emplace(live->pid(), bwtest::KillAfterChange{[file = cell.file, was = bwtest::file_state(cell.file)](
                                                              const bwtest::Syscall&) { return bwtest::file_state(file) != was; }});
      }
      const auto answer = write(writer, cell.file, [&] { cell.unblock(); });
      const auto report = trap ? trap->finish() : bwtest::TrapReport{};
      trap.reset();
      const auto after = state_of(cell.file);
      switch (target.outcome) {
        case Outcome::written:
          EXPECT_TRUE(answer.contains("ok")) << answer.dump();
          EXPECT_TRUE(writer.wrote(after.bytes)) << "the file holds \"" << after.bytes.substr(0, 40) << "\"";
          EXPECT_EQ(after.is, before.is) << "the file is no longer what it was";
          break;
        case Outcome::refused:
          EXPECT_EQ(answer.value("err", json()), writer.refused(path, target.why(cell))) << answer.dump();
          EXPECT_EQ(after, before) << "a refused write changed the file";
          break;
        case Outcome::not_regular:
          EXPECT_EQ(answer.value("err", json()), writer.not_regular(path)) << answer.dump();
          EXPECT_EQ(after, before) << "a refused write changed the FIFO";
          break;
        case Outcome::own_file:
          EXPECT_EQ(answer.value("err", json()), writer.own_file(path, data_folder().string())) << answer.dump();
          EXPECT_EQ(after, before) << "a refused write changed the file";
          break;
        case Outcome::own_folder:
          EXPECT_EQ(answer.value("err", json()), writer.own_folder(path, data_folder().string())) << answer.dump();
          EXPECT_EQ(after, before) << "a refused write changed the file";
          break;
        case Outcome::through_link:
          EXPECT_EQ(answer.value("err", json()), writer.through_link(path, path)) << answer.dump();
          EXPECT_EQ(after, before) << "a refused write changed the link";
          break;
        case Outcome::disk_full:
          EXPECT_TRUE(answer.contains("err")) << answer.dump();
          EXPECT_EQ(after, before) << "a failed write changed the file";
          break;
        case Outcome::held: {
          EXPECT_EQ(report.end, bwtest::TrapReport::End::held) << bwtest::describe(report);
          ASSERT_TRUE(planted) << "the other user could not make the file";
          const auto& refused = writer.refused_at_commit ? writer.refused_at_commit : writer.refused;
          EXPECT_EQ(answer.value("err", json()), refused(path, target.why(cell))) << answer.dump();
          EXPECT_EQ(after.is.uid, bwtest::kOtherUid);
          EXPECT_EQ(after.bytes, "") << "the person's content reached the other user's file";
          EXPECT_EQ(names_in(cell.folder), std::vector<std::string>{cell.file.filename().string()}) << "a copy was left";
          break;
        }
        case Outcome::killed: {
          EXPECT_EQ(report.end, bwtest::TrapReport::End::killed) << bwtest::describe(report);
          // The old content whole under a name: the file's own, or the one beside it that an in-place write keeps
          // it under meanwhile.
          const auto kept = fs::path(path + "~");
          const bool old_whole = after.bytes == cell.old ||
                                 (fs::is_regular_file(fs::symlink_status(kept)) && bwtest::read_file(kept) == cell.old);
          const bool new_whole = writer.wrote(after.bytes) && after.bytes.find("OLD-") == std::string::npos;
          // Or new bytes up to where the write reached and old ones after them, where no copy of the old content
          // could be kept: never a block cleared that neither content held.
          std::size_t reached = after.bytes.size() == cell.old.size() ? after.bytes.size() : 0;
          while (reached > 0 && after.bytes[reached - 1] == cell.old[reached - 1]) --reached;
          const bool new_then_old = reached > 0 && after.bytes.find(std::string(4096, '\0')) == std::string::npos;
          EXPECT_TRUE(old_whole || new_whole || new_then_old)
              << "torn by the kill: " << after.bytes.size() << " bytes, \"" << after.bytes.substr(0, 24) << "\" …";
          EXPECT_EQ(after.is, before.is) << "the file is no longer what it was";
          ASSERT_NO_FATAL_FAILURE(start_host());
          break;
        }
      }
      if (target.check) target.check(cell, before, after);
    }
  for (const auto& s : not_run) bwtest::not_run_here(s);
}

// ---------------------------------------------------------------------------------------------------------------
// A folder swapped for a link while the write runs.

// A process of another user (bwtest::kOtherUid) that exchanges two of its names in a folder (renameat2 with
// RENAME_EXCHANGE): once for each exchange(), or over and over from loop() until stop(). It ends when its pipe
// closes, never after a time.
class OtherUsersSwaps {
 public:
  OtherUsersSwaps(const fs::path& folder, std::string a, std::string b) {
    common::Fd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    int ends[2];
    // A socket rather than pipes: a send to a process that has gone is an error here, not a SIGPIPE.
    if (dir.fd < 0 || ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ends[0]);
      const int channel = ends[1];
      const uid_t other = bwtest::kOtherUid;
      if (::setgroups(0, nullptr) != 0 || ::setgid(other) != 0 || ::setuid(other) != 0) ::_exit(2);
      auto exchange = [&] { return ::renameat2(dir.fd, a.c_str(), dir.fd, b.c_str(), RENAME_EXCHANGE) == 0; };
      char asked;
      while (::read(channel, &asked, 1) == 1) {
        char made = exchange() ? '+' : '-';
        if (::send(channel, &made, 1, MSG_NOSIGNAL) != 1) ::_exit(3);
        if (asked != 'l') continue;
        pollfd p{channel, POLLIN, 0};
        while (::poll(&p, 1, 0) == 0) exchange();
      }
      ::_exit(0);
    }
    ::close(ends[1]);
    channel_ = ends[0];
  }
  ~OtherUsersSwaps() { stop(); }
  OtherUsersSwaps(const OtherUsersSwaps&) = delete;
  OtherUsersSwaps& operator=(const OtherUsersSwaps&) = delete;

  // One exchange; whether it was made.
  bool exchange() { return ask('x'); }
  // Exchanges without end; answers once the first exchange was made.
  bool loop() { return ask('l'); }
  void stop() {
    if (channel_ >= 0) ::close(std::exchange(channel_, -1));
    if (pid_ > 0) ::waitpid(std::exchange(pid_, -1), nullptr, 0);
  }

 private:
  bool ask(char what) {
    char made = 0;
    return channel_ >= 0 && ::send(channel_, &what, 1, MSG_NOSIGNAL) == 1 && ::read(channel_, &made, 1) == 1 &&
           made == '+';
  }

  pid_t pid_ = -1;
  int channel_ = -1;
};

// A shared folder as /tmp is (root's, sticky, open to all) holding the other user's folder "reports", open for
// the person to write in, and the other user's link "planted" to the program's data folder. The person writes
// "reports/connections.json": a write redirected through the link would replace every saved connection.
struct SwapBox {
  bwtest::TempDir box;
  fs::path shared = box / "shared", folder = shared / "reports", link = shared / "planted";
  fs::path target = folder / "connections.json";
  common::Fd real{-1};  // the folder "reports" itself, wherever it stands

  // `sticky`: "shared" is root's and sticky, as /tmp is; otherwise it is the other user's own folder, open to all,
  // where their link is followed as any link is.
  explicit SwapBox(const fs::path& data, bool sticky = true) {
    EXPECT_EQ(::chmod(box.path().c_str(), 0711), 0);
    fs::create_directory(shared);
    EXPECT_EQ(::chmod(shared.c_str(), sticky ? 01777 : 0777), 0);
    if (!sticky) give(shared, bwtest::kOtherUid, bwtest::kOtherUid);
    fs::create_directory(folder);
    EXPECT_EQ(::chmod(folder.c_str(), 0777), 0);
    give(folder, bwtest::kOtherUid, bwtest::kOtherUid);
    fs::create_directory_symlink(data, link);
    give(link, bwtest::kOtherUid, bwtest::kOtherUid);
    real = common::Fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    put(kStale);
  }

  // The person's file in the real folder, made to hold these bytes.
  void put(const std::string& bytes) {
    common::Fd fd(::openat(real.fd, "connections.json", O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
    ASSERT_GE(fd.fd, 0);
    ASSERT_EQ(common::write_all(fd.fd, bytes), 0);
    ASSERT_EQ(::fchown(fd.fd, person().first, person().second), 0);
  }
  std::string in_folder() const {
    common::Fd fd(::openat(real.fd, "connections.json", O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    return fd.fd < 0 ? std::string("(none)") : common::read_file("/proc/self/fd/" + std::to_string(fd.fd)).value_or("");
  }
  std::vector<std::string> names_in_folder() const { return names_in("/proc/self/fd/" + std::to_string(real.fd)); }
};

// Acts `tries` times on the box while the other user exchanges "reports" and "planted" again and again: every
// answer is done in the folder or refused with `refusal`, and none reaches the data folder.
void race_swaps(Writers& t, SwapBox& swap, int tries, const std::function<json(int)>& act,
                const std::function<bool(const json&)>& done, const json& refusal) {
  OtherUsersSwaps other(swap.shared, "reports", "planted");
  ASSERT_TRUE(other.loop()) << "the other user's process does not swap";
  int did = 0, refused = 0;
  std::optional<std::string> unclear;  // the first answer that is neither
  for (int attempt = 1; attempt <= tries; ++attempt) {
    swap.put(kStale);
    const auto answer = act(attempt);
    if (done(answer)) ++did;
    else if (answer.value("err", json()) == refusal) ++refused;
    else if (!unclear) unclear = "try " + std::to_string(attempt) + ": " + answer.dump();
    if (t.data_state() != t.data_before) {
      ADD_FAILURE() << "try " << attempt << " reached the data folder; it answered " << answer.dump();
      t.restore_data();
      break;
    }
  }
  other.stop();
  if (unclear) ADD_FAILURE() << "an answer neither done in the folder nor refused, first at " << *unclear;
  if (did + refused == tries) {
    // Both outcomes came: the swaps really raced the acts.
    EXPECT_GT(did, 0);
    EXPECT_GT(refused, 0);
  }
}

// The export's rows are held after the first page until the other user has put the link in the folder's place:
// the file ends in the folder that was checked, or the export fails; never in the data folder.
TEST_F(Writers, AFolderSwappedWhileAnExportRunsKeepsTheFileOutOfTheDataFolder) {
  for (const std::string format : {"csv", "xlsx"}) {
    SCOPED_TRACE(format);
    const auto& writer =
        *std::find_if(writers().begin(), writers().end(), [&](const Writer& w) { return w.name == format; });
    SwapBox swap(data_folder());
    swap.put("old");
    OtherUsersSwaps other(swap.shared, "reports", "planted");
    const int first_page = relay.seen() + 1;
    relay.hold_from(first_page + 1);
    const int id = start("export_query", export_args(format, swap.target.string(),
                                                     "select id as ID from nums order by id", 6000));
    ASSERT_TRUE(relay.wait_for(first_page + 1)) << "the second page never came";
    ASSERT_TRUE(other.exchange());
    relay.release();
    const auto answer = finish(id);
    ASSERT_FALSE(answer.is_null()) << "no answer";
    if (answer.contains("ok")) {
      EXPECT_TRUE(writer.wrote(swap.in_folder())) << "succeeded, but the file in the folder holds \""
                                                  << swap.in_folder().substr(0, 40) << "\"";
    } else {
      const auto error = answer.value("err", json()).dump();
      EXPECT_NE(error.find(swap.target.string()), std::string::npos) << "a failure that names no path: " << error;
      EXPECT_EQ(swap.in_folder(), "old");
    }
    EXPECT_EQ(swap.names_in_folder(), std::vector<std::string>{"connections.json"})
        << "something was left beside it; the export answered " << answer.dump();
    if (data_state() != data_before) {
      ADD_FAILURE() << "the export reached the data folder: " << answer.dump();
      restore_data();
    }
  }
}

// The other user exchanges the folder and the link again and again while the person writes: every write lands in
// the folder, or is refused for the link; none reaches the data folder.
TEST_F(Writers, AFolderSwappedAgainAndAgainNeverLetsAWriteReachTheDataFolder) {
  constexpr int kTries = 300;
  for (const auto& writer : writers()) {
    SCOPED_TRACE(writer.name);
    SwapBox swap(data_folder());
    race_swaps(
        *this, swap, kTries, [&](int) { return write(writer, swap.target); },
        [&](const json& answer) { return answer.contains("ok") && writer.wrote(swap.in_folder()); },
        writer.through_link(swap.target.string(), swap.folder.string()));
  }
}

// The other user's own folder holds a folder of theirs, open to the person, and their link to the program's data
// folder, and exchanges the two again and again while the person deletes, moves and makes files in that folder:
// each command acts in the real folder, or is refused as leading into the data folder; none reaches it.
TEST_F(Writers, PathCommandsInAFolderSwappedForALinkToTheDataFolderNeverReachIt) {
  constexpr int kTries = 150;
  const std::string own_folder =
      "Brindlewick keeps its own files in that folder (" + data_folder().string() + "). Choose another folder.";
  struct Case {
    const char* cmd;
    std::function<json(const SwapBox&, int)> args;
  };
  const Case cases[] = {
      {"delete_path", [](const SwapBox& b, int) { return json{{"path", b.target.string()}, {"isDir", false}}; }},
      {"rename_path",
       [](const SwapBox& b, int i) {
         return json{{"from", b.target.string()}, {"to", (b.shared / ("taken-" + std::to_string(i))).string()}};
       }},
      {"create_file",
       [](const SwapBox& b, int i) { return json{{"path", (b.folder / ("new-" + std::to_string(i))).string()}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cmd);
    SwapBox swap(data_folder(), false);
    race_swaps(
        *this, swap, kTries, [&](int attempt) { return command(c.cmd, c.args(swap, attempt)); },
        [](const json& answer) { return answer.contains("ok"); }, own_folder);
  }
}

}  // namespace
