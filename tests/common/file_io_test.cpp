/*
 * Exercises the file helpers on real files: writing through a descriptor, reading whole files,
 * reading only regular files up to a ceiling, replacing a file atomically, and building temporary
 * names that fit the name limit. Each test works in a fresh folder that TempDir removes
 * afterwards, so a listing of that folder shows whether a write left anything behind. Failures are
 * compared by kind, stage and errno value.
 */
#include "common/file_io.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <filesystem>
#include <fstream>
#include <string>

#include "support/test_host.hpp"

namespace fs = std::filesystem;
using bwtest::names_in;

namespace {

// Declare it first in a test, so that it is destroyed after whatever still uses the folder.
// mkdtemp() fills in the X's in the buffer it is given, hence the mutable string. remove_all()
// takes an error_code because an exception leaving a destructor would end the program.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "bw-file-io-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(FileIo, WritesAllAndReadsTheWholeFileBack) {
  TempDir dir;
  auto path = dir.path / "big.bin";
  // Larger than one read chunk, with every byte value.
  std::string bytes;
  // 31 is odd, so 256 consecutive values of i give each byte value once.
  for (int i = 0; i < 200'000; ++i) bytes.push_back(static_cast<char>(i * 31 % 256));
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(common::write_all(fd, bytes), 0);
  EXPECT_EQ(common::write_all(fd, ""), 0);
  ASSERT_EQ(::close(fd), 0);

  auto read = common::read_file(path);
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, bytes);

  std::ofstream(dir.path / "empty.txt").close();
  auto empty = common::read_file(dir.path / "empty.txt");
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, "");
}

TEST(FileIo, FailuresAnswerTheErrorNumber) {
  TempDir dir;
  auto missing = common::read_file(dir.path / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  // Linux lets a folder be opened for reading and answers EISDIR at the first read, so this error
  // arises at a later step than the missing file's.
  auto folder = common::read_file(dir.path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);

  int fd = ::open((dir.path / "ro").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(common::write_all(fd, "x"), EBADF);  // opened for reading only
  ::close(fd);
}

}  // namespace

namespace {

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(ReadRegularFile, RefusesWhatIsNotARegularFileAtOnce) {
  TempDir dir;
  ASSERT_EQ(::mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  fs::create_directory(dir.path / "folder");
  {
    std::ofstream(dir.path / "plain") << "text";
  }
  fs::create_symlink(dir.path / "plain", dir.path / "link");
  fs::create_symlink(dir.path / "fifo", dir.path / "link-to-fifo");

  // err is compared only for Kind::os; the other rows leave it 0.
  struct Case {
    const char* name;
    fs::path path;
    bool follow_links;
    common::ReadError::Kind kind;
    int err;
  };
  // /dev/zero has no end, so reading it up to the ceiling would answer too_large; not_regular
  // shows that the type decides. A link that may not be followed gives ELOOP, the open() error for
  // a final link under O_NOFOLLOW.
  const Case cases[] = {
      {"fifo without writer", dir.path / "fifo", true, common::ReadError::Kind::not_regular, 0},
      {"link to a fifo", dir.path / "link-to-fifo", true, common::ReadError::Kind::not_regular, 0},
      {"character device", "/dev/zero", true, common::ReadError::Kind::not_regular, 0},
      {"folder", dir.path / "folder", true, common::ReadError::Kind::not_regular, 0},
      {"link not followed", dir.path / "link", false, common::ReadError::Kind::os, ELOOP},
      {"missing", dir.path / "missing", true, common::ReadError::Kind::os, ENOENT},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = common::read_regular_file(c.path, {.max_bytes = 1024, .follow_links = c.follow_links});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    if (c.kind == common::ReadError::Kind::os) EXPECT_EQ(r.error().err, c.err) << c.name;
    else EXPECT_EQ(r.error().message(), "Not a regular file") << c.name;
    // A FIFO opened for reading would wait for a writer for good: the bound only tells that apart from an answer.
    EXPECT_LT(took, std::chrono::seconds(10)) << c.name;
  }
  auto followed = common::read_regular_file(dir.path / "link");
  ASSERT_TRUE(followed);
  EXPECT_EQ(*followed, "text");
}

TEST(ReadRegularFile, AppliesTheCeiling) {
  TempDir dir;
  struct Case {
    std::size_t size;
    bool ok;
  };
  // The ceiling is inclusive: 100'000 bytes pass and 100'001 do not.
  for (auto c : {Case{0, true}, Case{99'999, true}, Case{100'000, true}, Case{100'001, false}, Case{300'000, false}}) {
    auto path = dir.path / ("f" + std::to_string(c.size));
    std::ofstream(path, std::ios::binary) << std::string(c.size, 'x');
    auto r = common::read_regular_file(path, {.max_bytes = 100'000});
    EXPECT_EQ(r.has_value(), c.ok) << c.size;
    if (c.ok) EXPECT_EQ(r->size(), c.size);
    else {
      EXPECT_EQ(r.error().kind, common::ReadError::Kind::too_large);
      EXPECT_EQ(r.error().message(), "Larger than 100000 bytes");
    }
  }
}

TEST(WriteFileAtomic, ReplacesWholeWithTheModeAskedForWhateverTheMask) {
  TempDir dir;
  auto target = dir.path / "state.json";
  // With no mask nothing narrows a new file's mode, so 0600 can only come from write_file_atomic()
  // itself. The mask belongs to the whole process and is put back below.
  mode_t old_mask = ::umask(0);
  struct Case {
    const char* name;
    common::WriteOptions options;
    mode_t existing;  // 0: no file before
    mode_t expected;
  };
  const Case cases[] = {
      {"private by default", {}, 0, 0600},
      {"private over a wider file", {}, 0644, 0600},
      {"the mode asked for", {.mode = 0640}, 0600, 0640},
  };
  for (const auto& c : cases) {
    fs::remove(target);
    if (c.existing) {
      std::ofstream(target) << "old";
      ::chmod(target.c_str(), c.existing);
    }
    auto r = common::write_file_atomic(target, std::string("new ") + c.name, c.options);
    ASSERT_TRUE(r) << c.name;
    EXPECT_EQ(slurp(target), std::string("new ") + c.name);
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected) << c.name;
    EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"state.json"}) << c.name;
  }
  ::umask(077);
  // Under mask 077 a mode given only at creation would end as 0600 (0644 & ~077), so 0644 here
  // means the mask was overruled.
  auto unmasked = common::write_file_atomic(target, "m", {.mode = 0644});
  ::umask(old_mask);
  ASSERT_TRUE(unmasked);
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(WriteFileAtomic, NeverWritesThroughAPlantedTemporaryName) {
  TempDir dir;
  auto target = dir.path / "state.json";
  auto victim = dir.path / "victim";
  std::ofstream(victim) << "victim";
  // Opening this name for writing without O_EXCL would go through the link and truncate victim.
  // The stale custom.tmp checks the same for a caller's own temp_base, which is a stem and not the
  // name to write to.
  fs::create_symlink(victim, dir.path / "state.json.tmp");
  std::ofstream(dir.path / "custom.tmp") << "stale";

  ASSERT_TRUE(common::write_file_atomic(target, "one"));
  ASSERT_TRUE(common::write_file_atomic(target, "two", {.temp_base = dir.path / "custom.tmp"}));
  EXPECT_EQ(slurp(target), "two");
  EXPECT_EQ(slurp(victim), "victim");
  EXPECT_TRUE(fs::is_symlink(dir.path / "state.json.tmp"));
  EXPECT_EQ(slurp(dir.path / "custom.tmp"), "stale");
  EXPECT_EQ(names_in(dir.path), (std::vector<std::string>{"custom.tmp", "state.json", "state.json.tmp", "victim"}));
}

TEST(WriteFileAtomic, FailuresNameTheStageAndLeaveNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir.path / "folder");
  // The folder "no" does not exist, so the temporary file itself cannot be made. The error's path
  // is that temporary name, whose ending varies, so only its beginning is compared.
  auto missing = common::write_file_atomic(dir.path / "no" / "such", "x");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().stage, common::WriteError::Stage::create);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_EQ(missing.error().path.string().rfind((dir.path / "no" / "such.tmp.").string(), 0), 0u);

  // rename() refuses to put a file over a folder, and by then the temporary file exists, so this
  // case tests its removal.
  auto onto_folder = common::write_file_atomic(dir.path / "folder", "x");
  ASSERT_FALSE(onto_folder);
  EXPECT_EQ(onto_folder.error().stage, common::WriteError::Stage::replace);
  EXPECT_EQ(onto_folder.error().path, dir.path / "folder");
  EXPECT_EQ(onto_folder.error().err, EISDIR);
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"folder"});
  EXPECT_TRUE(fs::is_empty(dir.path / "folder"));
}

TEST(WriteFileAtomic, ConcurrentWritersNeverMixTheirBytes) {
  TempDir dir;
  auto target = dir.path / "state.json";
  std::vector<std::thread> writers;
  for (int t = 0; t < 4; ++t)
    writers.emplace_back([&, t] {
      std::string bytes(50'000, static_cast<char>('a' + t));
      for (int i = 0; i < 25; ++i) ASSERT_TRUE(common::write_file_atomic(target, bytes));
    });
  for (auto& w : writers) w.join();
  auto text = slurp(target);
  ASSERT_EQ(text.size(), 50'000u);
  // Which letter wins depends on timing; that all 50'000 bytes match the first shows one whole
  // write.
  EXPECT_EQ(text, std::string(50'000, text[0]));
  EXPECT_EQ(names_in(dir.path), std::vector<std::string>{"state.json"});
}

}  // namespace

namespace {

TEST(TempBase, KeepsTemporaryNamesWithinTheLimitCuttingWholeCharacters) {
  TempDir dir;
  std::string wide;
  for (int i = 0; i < 85; ++i) wide += "\xe6\x97\xa5";  // 255 bytes of 日
  // Suffixes of three lengths, so that each place of the cut within a character is met.
  for (std::string suffix : {".tmp", ".tmp.1", ".tmp.12", ".tmp.123"}) {
    auto base = common::temp_base(dir.path, ".", wide, suffix);
    const std::string name = base.filename().string();
    EXPECT_EQ(base.parent_path(), dir.path);
    // Both checks count 13 bytes on top of the name. With ".tmp" that leaves 255 - 13 - 1 - 4 =
    // 237 bytes, exactly 79 characters; with ".tmp.1" 235, cut to 234; with ".tmp.123" 233, cut to
    // 231. The sums are then 255, 254 and 253, which is why the next check accepts up to two bytes
    // unused.
    EXPECT_LE(name.size() + 13, 255u) << suffix;
    EXPECT_GT(name.size() + 13, 255u - 3) << suffix << ": no more is cut than needed";
    ASSERT_TRUE(name.starts_with(".") && name.ends_with(suffix)) << name;
    const std::string kept = name.substr(1, name.size() - 1 - suffix.size());
    EXPECT_EQ(kept.size() % 3, 0u) << suffix << ": a character was cut in half";
    EXPECT_TRUE(wide.starts_with(kept));
    common::Fd folder(::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_EQ(common::temp_base_at(folder.fd, ".", wide, suffix), name);
    // An open on the real file system settles it: a name over the limit would fail with
    // ENAMETOOLONG.
    common::Fd file(::open((base.string() + common::random_suffix()).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    EXPECT_GE(file.fd, 0) << suffix << ": " << std::strerror(errno);
  }
  EXPECT_EQ(common::temp_base(dir.path, ".", "short.csv", ".tmp"), dir.path / ".short.csv.tmp");
}

}  // namespace
