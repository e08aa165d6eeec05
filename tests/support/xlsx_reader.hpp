// Reads an XLSX file back through an independent reader: LibreOffice converts it headless to a flat OpenDocument
// spreadsheet, whose cells carry their value type.
#pragma once

#include <filesystem>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bwtest {

struct SheetCell {
  std::string type;   // "float", "string", … as LibreOffice sees it
  std::string value;  // office:value for numbers, the text for text cells
};

// (row, column) -> cell, both from 0; empty cells are absent. env adds variables to LibreOffice's environment.
using Sheet = std::map<std::pair<std::size_t, std::size_t>, SheetCell>;

// Each file's first sheet, in order; a failure text when LibreOffice is missing or cannot read a file.
std::expected<std::vector<Sheet>, std::string> read_xlsx_with_libreoffice(
    const std::vector<std::filesystem::path>& files, const std::vector<std::string>& env = {});

}  // namespace bwtest
