// The nesting depth found before a JSON reader runs: brackets in strings, escapes and stray
// closers do not count, so a deep text is refused before the library would throw on it.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/base/JsonNesting.h"

namespace {

TEST(JsonNesting, CountsOnlyStructuralBrackets) {
  struct Row {
    std::string mText;
    size_t mDepth;
  } rows[] = {
      {"", 0},
      {"1", 0},
      {"[]", 1},
      {"{\"a\":[1,{\"b\":[]}]}", 4},
      {"\"[[[[\"", 0},
      {"[\"\\\"[[\"]", 1},
      {"]]]][", 1},
      {"[[]][[[]]]", 3},
      {std::string(100000, '['), 100000},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(row.mDepth, halvane::JsonNestingDepth(row.mText)) << row.mText.substr(0, 40);
  }
  EXPECT_LT(halvane::kJsonMaxNesting, 1000u) << "below the library's own limit";
}

}  // namespace
