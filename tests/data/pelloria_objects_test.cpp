/*
 * Checks the zip archives carried for the catalog objects, and `rewrite_report_owner`, which
 * repoints a report archive at another user's folder. Two helpers do the zip work in memory with
 * libzip: one packs name and content pairs into an archive, the other unpacks an archive into such
 * pairs in stored order. The tests send carried or hand-made archives through the rewrite, unpack
 * the result and compare entries, or compare the error text when the rewrite refuses.
 */
#include <algorithm>

#include <gtest/gtest.h>
#include <zip.h>

#include "data/pelloria_objects.hpp"

namespace {

namespace po = pelloria_objects;

// Expects each entry to be deflated as it goes, so archives packed with another method record a
// failure here. An archive that doesn't open records a failure and gives an empty list. The bytes
// behind the span must stay alive until the function returns, because libzip reads them in place.
std::vector<std::pair<std::string, std::string>> entries(std::span<const unsigned char> archive) {
  std::vector<std::pair<std::string, std::string>> out;
  zip_error_t err;
  zip_error_init(&err);
  // The 0 tells libzip not to free the buffer, which still belongs to the caller.
  zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  if (!za) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    EXPECT_EQ(st.comp_method, ZIP_CM_DEFLATE) << st.name;
    // st.size is the uncompressed size, so one zip_fread has room for the whole entry.
    std::string data(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, data.data(), st.size);
    zip_fclose(f);
    out.emplace_back(st.name, data);
  }
  // Closes the archive without writing anything back and releases the source with it.
  zip_discard(za);
  return out;
}

// Packs the pairs in the given order and returns the finished bytes. The method matters to
// callers: deflate satisfies the check in entries(), while store leaves the content readable
// inside the archive.
std::vector<unsigned char> make_zip(const std::vector<std::pair<std::string, std::string>>& files,
                                    zip_int32_t method = ZIP_CM_DEFLATE) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &err);
  // zip_close drops the archive's reference to the source, yet the result is read from it
  // afterwards. This extra reference keeps it alive until zip_source_free below.
  zip_source_keep(src);
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &err);
  for (const auto& [name, data] : files) {
    // The data isn't copied and is read during zip_close, so `files` must stay unchanged until
    // then.
    zip_source_t* s = zip_source_buffer(za, data.data(), data.size(), 0);
    auto idx = zip_file_add(za, name.c_str(), s, 0);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), method, 0);
  }
  // Entries are compressed and written here, so the size is asked for after this call.
  zip_close(za);
  zip_stat_t st;
  zip_source_stat(src, &st);
  zip_source_open(src);
  std::vector<unsigned char> out(st.size);
  zip_source_read(src, out.data(), st.size);
  zip_source_close(src);
  zip_source_free(src);
  return out;
}

// Names are compared exactly, case included, and the first match wins. A missing name records a
// failure but returns an empty string, so the test carries on.
std::string entry(const std::vector<std::pair<std::string, std::string>>& list, const std::string& name) {
  for (const auto& [n, d] : list)
    if (n == name) return d;
  ADD_FAILURE() << "no entry " << name;
  return {};
}

TEST(ReportArchives, CarriedObjectsHaveTheirEntries) {
  auto dm = entries(po::data_model_archive());
  ASSERT_EQ(dm.size(), 2u);
  EXPECT_EQ(dm[0].first, "_datamodel.xdm");
  EXPECT_EQ(dm[1].first, "~metadata.meta");
  auto report = entries(po::report_archive());
  std::vector<std::string> names;
  for (const auto& e : report) names.push_back(e.first);
  EXPECT_EQ(names, (std::vector<std::string>{"_report.xdo", "blank_en_US.xpt", "blank.xpt.png", "xdo.cfg",
                                             "~metadata.meta"}));
  EXPECT_TRUE(entry(report, "blank.xpt.png").starts_with("\x89PNG"));
  // The layout entry is itself a zip, so it goes through entries() again. The temporary string
  // from entry() lives until the end of the full expression, which is long enough because
  // entries() copies what it returns.
  auto layout = entries({reinterpret_cast<const unsigned char*>(entry(report, "blank_en_US.xpt").data()),
                         entry(report, "blank_en_US.xpt").size()});
  ASSERT_EQ(layout.size(), 3u);
  EXPECT_EQ(layout[2], (std::pair<std::string, std::string>{"version.txt", "2.2.3"}));
}

TEST(ReportArchives, OwnerRewrite) {
  struct Case {
    std::string user;
    std::string url;   // dataModel url expected in _report.xdo
    std::string path;  // percent-encoded path expected in ~metadata.meta
  };
  // The same name needs two encodings. For a&b"c the url is XML-escaped to a&amp;b&quot;c, while
  // the metadata path is percent-encoded to a%26b%22c, with the slashes and the tilde encoded too.
  const Case cases[] = {
      {"Kim.Lowe", "/~Kim.Lowe/Pelloria/PelloriaDM.xdm", "%2F%7EKim.Lowe%2FPelloria%2FPelloriaReport.xdo"},
      {"a&b\"c", "/~a&amp;b&quot;c/Pelloria/PelloriaDM.xdm", "%2F%7Ea%26b%22c%2FPelloria%2FPelloriaReport.xdo"},
      {"kim@example.com", "/~kim@example.com/Pelloria/PelloriaDM.xdm",
       "%2F%7Ekim%40example.com%2FPelloria%2FPelloriaReport.xdo"},
  };
  auto carried = entries(po::report_archive());
  for (const auto& c : cases) {
    auto rewritten = po::rewrite_report_owner(po::report_archive(), c.user);
    ASSERT_TRUE(rewritten) << rewritten.error();
    auto out = entries(*rewritten);
    ASSERT_EQ(out.size(), carried.size());
    // The rewrite must keep the entries' names and their order.
    for (std::size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].first, carried[i].first);
    EXPECT_NE(entry(out, "_report.xdo").find("<dataModel url=\"" + c.url + "\"/>"), std::string::npos)
        << entry(out, "_report.xdo");
    EXPECT_NE(entry(out, "~metadata.meta").find("<![CDATA[" + c.path + "]]>"), std::string::npos);
    for (const char* same : {"blank_en_US.xpt", "blank.xpt.png", "xdo.cfg"})
      EXPECT_EQ(entry(out, same), entry(carried, same)) << same;
  }
}

TEST(ReportArchives, RewriteRemovesAccessElementsAndAttributes) {
  // The old owner is read from the dataModel url, then replaced elsewhere whatever its case:
  // Old.Owner in the url also turns OLD.OWNER into new.user. Entry, folder and element names match
  // without regard to case, and the folder keeps its own spelling. The permission and owner
  // elements go with their content, even across a line break, and the two mask attributes go while
  // keep="1" stays.
  auto archive = make_zip(
      {{"_REPORT.XDO",
        "<report><dataModel  url=\"/~Old.Owner/pelloria/PelloriaDM.xdm\"/><Permission a=\"1\">x\n</permission>"
        "<owner>old.owner</owner><item accessMask=\"7\" keep=\"1\" SecurityMask = \"2\">OLD.OWNER</item></report>"},
       {"bin", std::string("\xff\xfe old.owner", 12)}});
  auto rewritten = po::rewrite_report_owner(archive, "new.user");
  ASSERT_TRUE(rewritten) << rewritten.error();
  auto out = entries(*rewritten);
  EXPECT_EQ(entry(out, "_REPORT.XDO"),
            "<report><dataModel  url=\"/~new.user/pelloria/PelloriaDM.xdm\"/><item keep=\"1\">new.user</item></report>");
  // The two leading bytes can't occur in UTF-8, so the old owner's name stays put here. The length
  // is 2 bytes, a space and 9 characters, 12 in all.
  EXPECT_EQ(entry(out, "bin"), std::string("\xff\xfe old.owner", 12));  // not text: unchanged

  // Two different causes share this message: a url whose folder isn't Pelloria, and an archive
  // with no _report.xdo entry.
  const std::string no_owner =
      "Could not find the template owner's dataModel reference in _report.xdo — template format may have changed.";
  EXPECT_EQ(po::rewrite_report_owner(make_zip({{"_report.xdo", "<dataModel url=\"/~u/Other/DM.xdm\"/>"}}), "x").error(),
            no_owner);
  EXPECT_EQ(po::rewrite_report_owner(make_zip({{"other.xdo", "<dataModel url=\"/~u/Pelloria/x\"/>"}}), "x").error(),
            no_owner);
  // _report.xdo opens but its bytes no longer match their checksum: reading it fails.
  const std::string xdo = "<dataModel url=\"/~u/Pelloria/PelloriaDM.xdm\"/>";
  // Stored without compression so that std::search can find the text inside the archive and a
  // single byte of it can be changed.
  auto damaged = make_zip({{"_report.xdo", xdo}}, ZIP_CM_STORE);
  auto at = std::search(damaged.begin(), damaged.end(), xdo.begin(), xdo.end());
  ASSERT_NE(at, damaged.end());
  *(at + 3) = 'X';
  auto unreadable = po::rewrite_report_owner(damaged, "x");
  ASSERT_FALSE(unreadable);
  EXPECT_TRUE(unreadable.error().starts_with("Failed to read _report.xdo: ")) << unreadable.error();

  std::vector<unsigned char> junk = {'n', 'o', 't', ' ', 'z', 'i', 'p'};
  auto bad = po::rewrite_report_owner(junk, "x");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().starts_with("Failed to read report template zip: ")) << bad.error();
}

}  // namespace
