/*
 * Looks up an embedded page file by its exact path and unpacks it into a string of its recorded
 * size.
 */
#include "shell/gtk/page_files.hpp"

#include <brotli/decode.h>

namespace shell::gtk {

const PageFile* find_page_file(std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& f : page_files())
    if (path == f.path) return &f;
  return nullptr;
}

std::expected<std::string, std::string> page_file_bytes(const PageFile& file) {
  std::string out(file.size, '\0');
  // Holds the buffer's capacity going in and the bytes written coming out, so a stream that
  // unpacks short is also refused.
  size_t out_size = out.size();
  auto r = BrotliDecoderDecompress(file.stored_size, file.data, &out_size, reinterpret_cast<uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || out_size != file.size)
    return std::unexpected("the stored page file " + std::string(file.path) + " is damaged");
  return out;
}

}  // namespace shell::gtk
