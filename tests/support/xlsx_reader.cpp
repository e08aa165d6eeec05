/*
 * Converts the files in one soffice run into a temporary folder, then walks the first table of
 * each result into a sparse map of cells. Row and column positions are not stored in the XML: they
 * come from adding up the repeat counts on the way.
 */
#include "support/xlsx_reader.hpp"

#include <cstdlib>
#include <expected>

#include <pugixml.hpp>

#include "support/test_host.hpp"

namespace bwtest {

namespace {

std::string cell_text(const pugi::xml_node& cell) {
  std::string out;
  bool first = true;
  for (auto p : cell.children("text:p")) {
    if (!first) out += '\n';
    first = false;
    // Runs of blanks are stored as an element with a count (1 where it is absent), so they are
    // expanded here; other elements give their own text.
    for (auto n = p.first_child(); n; n = n.next_sibling()) {
      if (n.type() == pugi::node_pcdata) out += n.value();
      else if (std::string(n.name()) == "text:s") out.append(n.attribute("text:c").as_uint(1), ' ');
      else out += n.text().get();
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<Sheet>, std::string> read_xlsx_with_libreoffice(
    const std::vector<std::filesystem::path>& files, const std::vector<std::string>& env) {
  TempDir out;
  std::string cmd = "env";
  for (const auto& e : env) cmd += " " + shell_quoted(e);
  // A profile of its own, so that LibreOffice runs beside any other instance.
  cmd += " soffice " + shell_quoted("-env:UserInstallation=file://" + (out / "profile").string()) +
         " --headless --norestore --convert-to fods --outdir " + shell_quoted(out.path().string());
  for (const auto& f : files) cmd += " " + shell_quoted(f.string());
  // The log lies in the temporary folder, which goes on return, so failures copy its text into
  // their message.
  cmd += " >" + shell_quoted((out / "log").string()) + " 2>&1";
  if (std::system(cmd.c_str()) != 0) return std::unexpected("soffice failed: " + read_file(out / "log"));

  std::vector<Sheet> sheets;
  for (const auto& f : files) {
    // The result is named after the input's stem alone, so inputs need different stems: a/x.xlsx
    // and b/x.xlsx would both be read from x.fods.
    auto fods = out / (f.stem().string() + ".fods");
    pugi::xml_document doc;
    if (!doc.load_file(fods.c_str())) return std::unexpected("no readable " + fods.string() + ": " + read_file(out / "log"));
    auto table = doc.select_node("//table:table").node();
    Sheet sheet;
    std::size_t r = 0;
    for (auto row : table.children("table:table-row")) {
      std::size_t rows = row.attribute("table:number-rows-repeated").as_uint(1);
      std::size_t c = 0;
      for (auto cell : row.children("table:table-cell")) {
        std::size_t cols = cell.attribute("table:number-columns-repeated").as_uint(1);
        std::string type = cell.attribute("office:value-type").as_string();
        // A cell without a value type is left out of the map but still moves the column on: an
        // empty cell repeated 3 times puts the next one in column 3.
        if (!type.empty()) {
          SheetCell sc{type, type == "string" ? cell_text(cell) : cell.attribute("office:value").as_string()};
          for (std::size_t i = 0; i < rows; ++i)
            for (std::size_t j = 0; j < cols; ++j) sheet[{r + i, c + j}] = sc;
        }
        c += cols;
      }
      r += rows;
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

}  // namespace bwtest
