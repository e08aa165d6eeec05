#include "common/file_io.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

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
  auto folder = common::read_file(dir.path);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error(), EISDIR);

  int fd = ::open((dir.path / "ro").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(common::write_all(fd, "x"), EBADF);  // opened for reading only
  ::close(fd);
}

}  // namespace
