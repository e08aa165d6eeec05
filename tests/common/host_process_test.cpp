#include "support/host_process.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_host.hpp"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

json write_text(const fs::path& path, const std::string& contents) {
  return {{"cmd", "write_text_file"}, {"args", {{"path", path.string()}, {"contents", contents}, {"encoding", "utf-8"}}}};
}

// The host starts wherever the checkout lies: from a folder of a /tmp that its own private /tmp hides, and as
// "nobody" from a folder that user may not search (a checkout in root's home). What the real /tmp holds stays
// reachable under the private one, and a new name at the top of /tmp lands on the private one.
TEST(HostProcess, StartsFromAnyFolderAndAPrivateTmpKeepsWhatTheRealOneHolds) {
  if (::geteuid() != 0 || !bwtest::nobody_ids()) GTEST_SKIP() << "needs root and a user \"nobody\"";
  struct Case {
    const char* what;
    bool copied;   // a copy of the host in a folder of the real /tmp closed to every other user
    bool nobody;   // run as "nobody"
    bool private_tmp;
  };
  const Case cases[] = {
      {"the build's host, /tmp private", false, false, true},
      {"a copy under /tmp, /tmp private", true, false, true},
      {"a copy under /tmp, as nobody", true, true, false},
      {"a copy under /tmp, as nobody, /tmp private", true, true, true},
  };
  for (const auto& c : cases) {
    bwtest::TempDir xdg, kept, place;
    ::chmod(place.path().c_str(), 0700);
    std::optional<fs::path> program;
    if (c.copied) {
      program = place / "brindlewick-host";
      std::error_code ec;
      fs::create_hard_link(BW_HOST_PATH, *program, ec);
      if (ec) fs::copy_file(BW_HOST_PATH, *program);  // the build lies on another file system
    }
    if (c.nobody) {
      bwtest::give_to_nobody(xdg.path());
      bwtest::give_to_nobody(kept.path());
    }
    const fs::path fresh = fs::path("/tmp") / ("bw-new-name-" + kept.path().filename().string());
    auto run = bwtest::run_host_process(
        xdg.path(), {write_text(kept / "seen.txt", "kept"), write_text(fresh, "new")},
        {.as_nobody = c.nobody, .private_tmp = c.private_tmp ? std::optional<std::string>("1M") : std::nullopt,
         .program = program});
    const bool landed_outside = fs::exists(fresh);
    fs::remove(fresh);
    if (!run.finished) {
      ADD_FAILURE() << c.what << ": " << run.stderr_text;
      continue;
    }
    EXPECT_TRUE(run.answers[0].contains("ok")) << c.what << ": " << run.answers[0].dump();
    EXPECT_TRUE(run.answers[1].contains("ok")) << c.what << ": " << run.answers[1].dump();
    EXPECT_EQ(bwtest::read_file(kept / "seen.txt"), "kept") << c.what;
    EXPECT_EQ(landed_outside, !c.private_tmp) << c.what << ": a new name at the top of /tmp";
  }
}

// A host that cannot start says which step failed and why, in the run's last line and to a live host's caller.
TEST(HostProcess, AHostThatCannotStartSaysWhy) {
  bwtest::TempDir xdg, dir;
  bwtest::write_file(dir / "not-a-program", "text");
  struct Case {
    const char* what;
    bwtest::HostOptions options;
    int status;
    std::string failure;
    bool root_only;
  };
  const Case cases[] = {
      {"no such program", {.program = dir / "missing"}, 127,
       "open " + (dir / "missing").string() + ": No such file or directory", false},
      {"a file no one may execute", {.program = dir / "not-a-program"}, 127,
       "execute " + (dir / "not-a-program").string() + ": Permission denied", false},
      {"a private /tmp of a size tmpfs refuses", {.private_tmp = "lots"}, 124,
       "mount a tmpfs at /tmp with size=lots,mode=1777: Invalid argument", true},
  };
  for (const auto& c : cases) {
    if (c.root_only && ::geteuid() != 0) continue;
    auto run = bwtest::run_host_process(xdg.path(), {{{"cmd", "list_connections"}}}, c.options);
    EXPECT_FALSE(run.finished) << c.what;
    EXPECT_EQ(run.exit_status, c.status) << c.what;
    EXPECT_EQ(run.start_failure, c.failure) << c.what;
    EXPECT_TRUE(run.stderr_text.ends_with("[the host could not start: " + c.failure + "; exit status " +
                                          std::to_string(c.status) + "]\n"))
        << c.what << ": " << run.stderr_text;
    if (c.options.private_tmp) continue;  // a live host has no private /tmp
    bwtest::LiveHost live(xdg.path(), {.program = c.options.program});
    EXPECT_EQ(live.pid(), -1) << c.what;
    EXPECT_EQ(live.start_failure(), c.failure + "; exit status " + std::to_string(c.status)) << c.what;
  }
}

}  // namespace
