// Times history_record on a full history (500 unpinned entries) and text_encoding::decode on 10 MB inputs.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdlib.h>
#include <string>

#include "shell/headless/headless_shell.hpp"
#include "store/history.hpp"
#include "store/store.hpp"
#include "workspace/text_encoding.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// Fills the history file on disk first, then times two loops of history_record against it through
// the same shell. The loops depend on their order, as the second reuses a query that the first one
// recorded.
void bench_history(const std::filesystem::path& dir) {
  shell::HeadlessShell shell(dir / "appdata");
  history::History h;
  for (int i = 0; i < 500; ++i) {
    history::HistoryEntry e;
    e.id = "h-0-" + std::to_string(i);
    e.sql = "select * from table_" + std::to_string(i) + " where id = :id and created > sysdate - 30";
    e.params = {{"id", std::to_string(i), "NUMBER", std::nullopt}};
    e.connectionId = "c1";
    e.connectionName = "Production";
    e.connectionKind = "fusion";
    // Gives each entry its own time, one millisecond after the one before, so entry 499 is the
    // latest.
    e.ranAt = e.firstRanAt = 1700000000000 + static_cast<std::uint64_t>(i);
    e.durationMs = 120;
    e.rowCount = 10;
    h.entries.push_back(std::move(e));
  }
  auto path = store::app_data_file(shell, "history.json");
  if (!path || !store::save_json_atomic(*path, h)) {
    std::fprintf(stderr, "could not write the history fixture\n");
    return;
  }
  constexpr int kRuns = 200;
  auto t0 = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    // The number in the text makes each of the 200 queries new to the fixture, whose entries all
    // select from table_N.
    history::RunRecord r{"select " + std::to_string(i) + " from dual", {}, "c1", "Production", "fusion", 5, 1, {}};
    auto out = history::history_record(shell, r);
    // The history starts with 500 entries, so a size of 500 after a new query shows that an older
    // entry made room for it.
    if (!out || out->size() != 500) {
      std::fprintf(stderr, "history_record failed\n");
      return;
    }
  }
  double total = ms_since(t0);
  std::printf("history_record, 500 entries (new query, cap applied): %.3f ms per call (%d calls)\n", total / kRuns, kRuns);

  t0 = Clock::now();
  for (int i = 0; i < kRuns; ++i) {
    // The first loop recorded this text at i = 7, with 192 newer queries after it. The "matching
    // query" label relies on that entry still being in the history.
    history::RunRecord r{"select 7 from dual", {}, "c1", "Production", "fusion", 5, 1, {}};
    (void)history::history_record(shell, r);
  }
  std::printf("history_record, 500 entries (matching query):        %.3f ms per call (%d calls)\n",
              ms_since(t0) / kRuns, kRuns);
}

// The first line a shell command prints.
std::string command_output(const std::string& cmd) {
  std::string out;
  // Error output is dropped so that a program that isn't installed yields an empty string, which
  // bench_decode tests for, and not a shell message.
  if (FILE* p = ::popen((cmd + " 2>/dev/null").c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // Without this cut the newline would end up inside the quoted encoding name passed to iconv.
  if (auto nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

void bench_decode(const std::filesystem::path& dir) {
  constexpr std::size_t kSize = 10 * 1024 * 1024;
  // A hex escape takes in every hex digit after it, so the character following one must not be 0-9
  // or a-f.
  const std::string line_utf8 = "select name, caf\xC3\xA9, '\xE2\x82\xAC' from t where x = 1;\n";
  const std::string line_latin = "select name, caf\xE9, r\xE9sum\xE9 from t where x = 1;\n";
  const std::string line_sjis = "select \x93\xFA\x96\x7B\x8C\xEA, '\x83\x65\x83\x4C\x83\x58\x83\x67' from t where x = 1;\n";
  // The text inputs grow by whole lines, so they pass kSize by less than one line and never end
  // inside a character.
  std::string utf8, latin, sjis, random(kSize, '\0');
  while (utf8.size() < kSize) utf8 += line_utf8;
  while (latin.size() < kSize) latin += line_latin;
  while (sjis.size() < kSize) sjis += line_sjis;
  // The fixed seed gives the same random bytes on every run.
  std::mt19937 rng(1);
  for (auto& c : random) c = static_cast<char>(rng());
  for (auto [name, bytes] : {std::pair{"UTF-8 text", &utf8}, {"Latin-1 text", &latin}, {"Shift_JIS text", &sjis},
                             {"random bytes", &random}}) {
    auto t0 = Clock::now();
    auto d = text_encoding::decode(*bytes);
    double ms = ms_since(t0);
    std::printf("decode %-14s %5.1f MB: %8.1f ms (%6.1f MB/s) -> %s\n", name, bytes->size() / 1048576.0, ms,
                bytes->size() / 1048576.0 / (ms / 1000.0), d.encoding.c_str());
    // The anchor: uchardet's own program picks the encoding, iconv converts the file with it.
    auto file = dir / "input.bin";
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // anchor's clock starts.
    std::ofstream(file, std::ios::binary) << *bytes;
    // The anchor's time includes starting both programs and reading the file, while decode works
    // on bytes in memory.
    t0 = Clock::now();
    std::string guess = command_output("uchardet '" + file.string() + "'");
    if (guess.empty()) {
      std::printf("  anchor: uchardet not installed (Debian package uchardet)\n");
      continue;
    }
    if (guess == "unknown" || guess == "ascii/unknown") guess = "CP1252";
    (void)std::system(("iconv -c -f '" + guess + "' -t UTF-8 '" + file.string() + "' > /dev/null 2>&1").c_str());
    double anchor = ms_since(t0);
    // A ratio below 1 means decode was faster: 50 ms beside 100 ms prints 0.50.
    std::printf("  anchor uchardet + iconv: %8.1f ms (%s); ratio %.2f\n", anchor, guess.c_str(), ms / anchor);
  }
}

}  // namespace

int main() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "bwbench-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so dir can only be built from it afterwards.
  if (!::mkdtemp(tmpl.data())) return 1;
  std::filesystem::path dir = tmpl;
  bench_history(dir);
  bench_decode(dir);
  std::error_code ec;
  // With an error_code, a failed removal doesn't throw.
  std::filesystem::remove_all(dir, ec);
  return 0;
}
