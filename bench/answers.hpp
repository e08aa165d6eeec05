// The answers the answer and command-path benchmarks read: kCols columns of mixed kinds, as the report service
// (a SOAP envelope around the base64 report) and ORDS (a REST-SQL result set) send them.
#pragma once

#include <cstddef>
#include <string>

#include "common/base64.hpp"

namespace bench {

// Builds synthetic answers as strings from a row count alone, so equal counts give equal bytes.
// Both builders take their width from kCols and pick a cell's kind from its column index, modulo 3
// in the SOAP answer and modulo 4 in the ORDS one. No state is kept between calls.
constexpr int kCols = 20;

inline std::string fusion_answer(int rows) {
  std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<DATA_DS><Darezara><R><__OSAASCOLSET__ CNT=\"" +
                    std::to_string(kCols) + "\">";
  for (int c = 0; c < kCols; ++c)
    xml += "<COL><NAME>COLUMN_" + std::to_string(c) + "</NAME><TYPE>" + (c % 3 ? "1" : "2") +
           "</TYPE><TYPENAME></TYPENAME><MAXLEN>240</MAXLEN></COL>";
  xml += "</__OSAASCOLSET__><__OSAASROWSET__>";
  for (int r = 0; r < rows; ++r) {
    xml += "<ROW>";
    for (int c = 0; c < kCols; ++c) {
      std::string name = "COLUMN_" + std::to_string(c);
      // LL moves the product out of 32-bit int, which would overflow from row 2148 on. Row 2 holds
      // 2000009 in column 3 and "Value of row 2 column 4" in column 4; neither needs XML escaping.
      std::string value = c % 3 ? "Value of row " + std::to_string(r) + " column " + std::to_string(c)
                                : std::to_string(r * 1000003LL + c);
      xml += "<" + name + ">" + value + "</" + name + ">";
    }
    xml += "</ROW>";
  }
  xml += "</__OSAASROWSET__></R></Darezara></DATA_DS>";
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\">"
         "<env:Body><ns2:runReportResponse xmlns:ns2=\"http://xmlns.oracle.com/oxp/service/PublicReportService\">"
         "<ns2:runReportReturn><ns2:reportBytes>" +
         base64::encode(xml) +
         "</ns2:reportBytes><ns2:reportContentType>text/xml</ns2:reportContentType></ns2:runReportReturn>"
         "</ns2:runReportResponse></env:Body></env:Envelope>";
}

inline std::string ords_answer(int rows) {
  std::string metadata = "[";
  for (int c = 0; c < kCols; ++c) {
    const char* type = c % 4 == 0 ? "NUMBER" : c % 4 == 1 ? "VARCHAR2" : c % 4 == 2 ? "DATE" : "NUMBER";
    metadata += (c ? "," : "") + std::string(R"({"columnName":"C)") + std::to_string(c) + R"(","jsonColumnName":"c)" +
                std::to_string(c) + R"(","columnTypeName":")" + type + R"(","precision":30,"scale":0,"isNullable":1})";
  }
  metadata += "]";
  std::string items = "[";
  // The cast comes first so that the whole product is size_t, not int: 25000 rows reserve
  // 12,000,000 bytes. A negative count would wrap to a huge size and make reserve throw.
  items.reserve(static_cast<std::size_t>(rows) * kCols * 24);
  for (int r = 0; r < rows; ++r) {
    items += r ? ",{" : "{";
    for (int c = 0; c < kCols; ++c) {
      // These keys must equal the jsonColumnName values in the metadata, c0 to c19.
      items += (c ? ",\"c" : "\"c") + std::to_string(c) + "\":";
      switch (c % 4) {
        case 0: items += std::to_string(r * 7 + c); break;
        case 1: items += "\"name " + std::to_string(r) + "\""; break;
        case 2: items += r % 10 == 0 ? "null" : "\"2024-01-15T10:20:30Z\""; break;
        // Unquoted, with more digits than a double holds exactly; row 1007 ends in ".7".
        default: items += "12345678901234567890." + std::to_string(r % 1000); break;
      }
    }
    items += "}";
  }
  items += "]";
  return R"({"env":{"defaultTimeZone":"UTC"},"items":[{"statementId":1,"statementType":"query","resultSet":{)"
         R"("metadata":)" + metadata + R"(,"items":)" + items + R"(,"hasMore":false,"count":)" + std::to_string(rows) +
         "}}]}";
}

}  // namespace bench
