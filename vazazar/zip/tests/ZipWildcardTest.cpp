// Classifying and matching the wildcard expressions of archive searches.
#include <gtest/gtest.h>

#include "vazazar/zip/ZipWildcard.h"

using namespace halvane::zip_detail;

// The rows pin down the grammar by edge cases: a closing bracket right after the opening one is a
// member, so []] is complete while [] is unclosed; a bar needs parentheses; one tilde may split
// the pattern, with text on both sides and outside parentheses. An escaped star still counts as a
// wildcard.
TEST(ZipWildcard, Validate) {
  struct Row {
    const char* pattern;
    int expected;
  } rows[] = {
      {"plain/name.txt", kNonWildcard}, {"", kNonWildcard},         {"*.txt", kValidWildcard},
      {"a?c", kValidWildcard},          {"[a-z]*", kValidWildcard}, {"[^0-9]x", kValidWildcard},
      {"(a|b|c)", kValidWildcard},      {"x$", kValidWildcard},     {"a\\*b", kValidWildcard},
      {"*~*.js", kValidWildcard},       {"[]]", kValidWildcard},    {"[abc", kInvalidWildcard},
      {"(ab", kInvalidWildcard},        {"ab)", kInvalidWildcard},  {"a|b", kInvalidWildcard},
      {"trailing\\", kInvalidWildcard}, {"~x", kInvalidWildcard},   {"x~", kInvalidWildcard},
      {"a~b~c", kInvalidWildcard},      {"[]", kInvalidWildcard},   {"(a~b)", kInvalidWildcard},
  };
  // The pattern is streamed into the failure message, since one assertion serves the whole table.
  for (const Row& row : rows) {
    EXPECT_EQ(WildcardValidate(row.pattern), row.expected) << row.pattern;
  }
}

// With a tilde, the name must match the left part and not the right: against *~*.txt, a.js matches
// and a.txt does not.
TEST(ZipWildcard, Match) {
  struct Row {
    const char* name;
    const char* expr;
    bool caseInsensitive;
    bool matches;
  } rows[] = {
      {"a/b.txt", "*.txt", false, true},
      {"a/b.txt", "*.js", false, false},
      {"", "*", false, true},
      {"abc", "a?c", false, true},
      {"ac", "a?c", false, false},
      {"x1", "x[0-9]", false, true},
      {"xa", "x[0-9]", false, false},
      {"xa", "x[^0-9]", false, true},
      {"]", "[]]", false, true},
      {"b.js", "(a|b).js", false, true},
      {"c.js", "(a|b).js", false, false},
      {"a.txt", "*~*.txt", false, false},
      {"a.js", "*~*.txt", false, true},
      {"a*b", "a\\*b", false, true},
      {"axb", "a\\*b", false, false},
      {"ABC.TXT", "*.txt", false, false},
      {"ABC.TXT", "*.txt", true, true},
      {"end", "end$", false, true},
      {"a/b/c", "a/*/c", false, true},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*b", false, true},
  };
  // WildcardMatch returns 0 for a match, hence the comparison before the bool is checked.
  for (const Row& row : rows) {
    EXPECT_EQ(WildcardMatch(row.name, row.expr, row.caseInsensitive) == 0, row.matches)
        << row.name << " ~ " << row.expr;
  }
}
