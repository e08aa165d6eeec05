/*
 * Checks that a text sent in numbered pieces is joined when the pieces of one upload arrive in
 * order on their lane, and refused otherwise. A table of cases is replayed step by step: a piece
 * that is not the last goes to add, the last one to take, and both results are turned into one
 * string to compare. The steps of a case share one store, so what a refusal did to the held text
 * shows in the steps after it.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/held_pieces.hpp"

namespace {

struct Step {
  bool last;
  std::string lane;
  std::string upload;
  // Counted from 0 within one upload. The last piece is counted too, so a text sent whole is a
  // last piece with part 0.
  std::size_t part;
  std::string piece;
  std::string answer;  // the whole text for a last piece, or the failure; empty for a piece held
};

constexpr const char* kMissing = "The command's text could not be read: a piece of it is missing";
constexpr const char* kTooLarge = "The command's text is too large";

// Each row is a run of requests on one store, as the page (or a page reloaded half-way) may send them.
TEST(HeldPieces, PutsTheTextTogetherOrRefuses) {
  struct Case {
    const char* what;
    std::vector<Step> steps;
  };
  // A refusal also drops what the lane held: after "ab" as part 0 and a wrong part 2, part 1 would
  // have fitted but is answered as missing.
  const std::vector<Case> cases = {
      {"pieces in order",
       {{false, "tab:a", "u1", 0, "ab", ""}, {false, "tab:a", "u1", 1, "cd", ""}, {true, "tab:a", "u1", 2, "ef", "abcdef"}}},
      {"a whole text in its last piece", {{true, "tab:a", "u1", 0, "abc", "abc"}}},
      {"two lanes side by side",
       {{false, "tab:a", "u1", 0, "a1", ""},
        {false, "tab:b", "u2", 0, "b1", ""},
        {true, "tab:a", "u1", 1, "a2", "a1a2"},
        {true, "tab:b", "u2", 1, "b2", "b1b2"}}},
      {"a new text on a lane drops the unfinished one",
       {{false, "tab:a", "old", 0, "stale", ""},
        {false, "tab:a", "new", 0, "fresh", ""},
        {true, "tab:a", "old", 1, "x", kMissing},
        {false, "tab:a", "new", 0, "again", ""},
        {true, "tab:a", "new", 1, "!", "again!"}}},
      {"a piece skipped",
       {{false, "tab:a", "u1", 0, "ab", ""}, {false, "tab:a", "u1", 2, "ef", kMissing}, {true, "tab:a", "u1", 1, "cd", kMissing}}},
      {"a last piece that counts wrong",
       {{false, "tab:a", "u1", 0, "ab", ""}, {true, "tab:a", "u1", 3, "cd", kMissing}, {true, "tab:a", "u1", 1, "cd", kMissing}}},
      {"a last piece with nothing held", {{true, "tab:a", "u1", 1, "cd", kMissing}}},
      {"a text taken once only",
       {{false, "tab:a", "u1", 0, "ab", ""}, {true, "tab:a", "u1", 1, "cd", "abcd"}, {true, "tab:a", "u1", 1, "cd", kMissing}}},
      {"no more than the limit, held or last",
       {{false, "tab:a", "u1", 0, "12345", ""},
        {false, "tab:a", "u1", 1, "67890", ""},
        {false, "tab:a", "u1", 2, "x", kTooLarge},
        {true, "tab:a", "u1", 2, "x", kMissing},
        {false, "tab:a", "u2", 0, "123456789", ""},
        {true, "tab:a", "u2", 1, "ab", kTooLarge},
        {true, "tab:b", "u3", 0, "12345678901", kTooLarge},
        {false, "tab:b", "u3", 0, "12345678901", kTooLarge},
        {true, "tab:b", "u3", 1, "", kMissing}}},
  };
  for (const auto& c : cases) {
    // The limit covers the held text plus the new piece: 5 + 5 fills it exactly and is accepted,
    // one more "x" is refused, and so is 9 + 2.
    shell::HeldPieces held(10);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const auto& s = c.steps[i];
      std::string got;
      if (s.last) {
        auto r = held.take(s.lane, s.upload, s.part, s.piece);
        got = r ? *r : r.error();
      } else {
        auto r = held.add(s.lane, s.upload, s.part, s.piece);
        // Success brings no text here, so it is shown as an empty string, which cannot be confused
        // with either refusal.
        got = r ? "" : r.error();
      }
      EXPECT_EQ(got, s.answer) << c.what << ", step " << i;
    }
  }
}

}  // namespace
