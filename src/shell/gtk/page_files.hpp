// The page's files, compiled into the program Brotli-compressed, and their lookup by request path.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace shell::gtk {

struct PageFile {
  const char* path;  // "/index.html", "/assets/…"
  const char* media_type;
  const unsigned char* data;  // Brotli stream
  std::size_t stored_size;
  std::size_t size;
};

// Generated at build time from the page's build output.
const std::span<const PageFile> page_files();

// The file for a request path; "/" and "" name "/index.html". Null when there is none.
const PageFile* find_page_file(std::string_view path);

// The file's bytes, decompressed.
std::expected<std::string, std::string> page_file_bytes(const PageFile& file);

}  // namespace shell::gtk
