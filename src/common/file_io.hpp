// Whole-file reading and complete writes on file descriptors, with failures as error numbers.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace common {

// The whole content of the file, or the error number of the open or read that failed (EISDIR for a folder).
std::expected<std::string, int> read_file(const std::filesystem::path& path);

// Writes every byte to fd, retrying interrupted and partial writes; 0, or the error number of the failed write.
int write_all(int fd, std::string_view bytes);

}  // namespace common
