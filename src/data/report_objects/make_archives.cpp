// Build-time generator: packs the reviewable sources of the data model and the report into the ZIP archives that
// uploadReportObject takes. Usage: make_archives <source dir> <data model out> <report out>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <zip.h>
#include <zlib.h>

namespace {

using Entry = std::pair<std::string, std::string>;  // name, bytes

// Ends the generator with status 1, so a build step that checks the status stops. Being noreturn,
// it lets callers go on after a check without a return of their own.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "make_archives: %s\n", what.c_str());
  std::exit(1);
}

// Binary mode keeps line endings as they are, so the packed bytes equal the source file on every
// platform.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every entry deflated, dated 1980-01-01 00:00:00, so the archives are the same on every build.
std::string zip_entries(const std::vector<Entry>& entries) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!src) die("zip source");
  // zip_close drops the archive's own reference to the source. This second one keeps the buffer
  // readable afterwards, until zip_source_free below.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  if (!za) die("zip open");
  for (const auto& [name, bytes] : entries) {
    // The extra byte keeps the request above zero for an empty entry. The copy belongs to the
    // source, which frees it.
    void* copy = std::malloc(bytes.size() + 1);
    std::memcpy(copy, bytes.data(), bytes.size());
    zip_source_t* s = zip_source_buffer(za, copy, bytes.size(), 1);
    auto idx = zip_file_add(za, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (idx < 0) die("add " + name + ": " + zip_strerror(za));
    auto ux = static_cast<zip_uint64_t>(idx);
    if (zip_set_file_compression(za, ux, ZIP_CM_DEFLATE, 0) != 0 || zip_file_set_dostime(za, ux, 0, 0x21, 0) != 0)
      die("entry settings " + name);
  }
  // The entries are compressed and written into src only here, so its size is not known before
  // this call succeeds.
  if (zip_close(za) != 0) die(std::string("close: ") + zip_strerror(za));
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_source_stat(src, &st) != 0 || zip_source_open(src) != 0) die("reopen");
  std::string out(st.size, '\0');
  if (zip_source_read(src, out.data(), st.size) != static_cast<zip_int64_t>(st.size)) die("read back");
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

// Most significant byte first, as PNG requires: the width 115 becomes 00 00 00 73.
void put_be32(std::string& s, std::uint32_t v) {
  for (int sh = 24; sh >= 0; sh -= 8) s.push_back(static_cast<char>((v >> sh) & 0xff));
}

// The length counts the data alone, while the checksum covers the type and the data. `type` must
// have at least four characters, because exactly four are read.
void png_chunk(std::string& out, const char* type, const std::string& data) {
  put_be32(out, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  out += body;
  put_be32(out, static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(body.data()),
                                                  static_cast<uInt>(body.size()))));
}

// The layout's thumbnail: a plain white page of 115 x 150 pixels.
std::string thumbnail_png() {
  const std::uint32_t w = 115, h = 150;
  // Each row is one filter byte and 115 * 3 = 345 colour bytes, so the 150 rows take 150 * 346 =
  // 51900 bytes.
  std::string raw;
  for (std::uint32_t y = 0; y < h; ++y) {
    raw.push_back('\0');  // filter: none
    raw.append(w * 3, static_cast<char>(0xff));
  }
  // `len` goes in as the room available and comes back as the bytes used, which is why the string
  // is cut to it afterwards.
  uLongf len = compressBound(static_cast<uLong>(raw.size()));
  std::string z(len, '\0');
  if (compress2(reinterpret_cast<Bytef*>(z.data()), &len, reinterpret_cast<const Bytef*>(raw.data()),
                static_cast<uLong>(raw.size()), 9) != Z_OK)
    die("png compress");
  z.resize(len);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put_be32(ihdr, w);
  put_be32(ihdr, h);
  // The explicit length is needed because the literal contains zero bytes, at which the string
  // would otherwise end. With the two sizes the header has its required 13 bytes.
  ihdr += std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  // PNG fixes this order: the header first, the end chunk last.
  png_chunk(png, "IHDR", ihdr);
  png_chunk(png, "IDAT", z);
  png_chunk(png, "IEND", "");
  return png;
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) die("cannot write " + path);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: make_archives <source dir> <data model out> <report out>");
  std::string dir = argv[1];
  auto src = [&](const char* rel) { return slurp(dir + "/" + rel); };

  write_file(argv[2], zip_entries({{"_datamodel.xdm", src("data_model/_datamodel.xdm")},
                                   {"~metadata.meta", src("data_model/~metadata.meta")}}));

  // The layout is a ZIP inside a ZIP: it is packed first because its finished bytes become the
  // blank_en_US.xpt entry of the report archive.
  std::string layout = zip_entries({{"businessView.xml", src("layout/businessView.xml")},
                                    {"layout.xml", src("layout/layout.xml")},
                                    {"version.txt", src("layout/version.txt")}});
  write_file(argv[3], zip_entries({{"_report.xdo", src("report/_report.xdo")},
                                   {"blank_en_US.xpt", layout},
                                   {"blank.xpt.png", thumbnail_png()},
                                   {"xdo.cfg", src("report/xdo.cfg")},
                                   {"~metadata.meta", src("report/~metadata.meta")}}));
  return 0;
}
