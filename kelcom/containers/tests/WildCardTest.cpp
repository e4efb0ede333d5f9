// Validating and matching shell expressions.
#include <gtest/gtest.h>

#include <string>

#include "kelcom/containers/WildCard.h"

namespace {

// Rows fall into three outcomes: text with no special character is not an expression, well-formed
// patterns are valid, and malformed ones are invalid. A backslash alone makes the text an
// expression, so a\*c is valid rather than plain, while a stray closer such as a] is invalid
// rather than plain.
TEST(WildCard, Validates) {
  struct Row {
    const char* expr;
    int expected;
  } rows[] = {
      {"abc", BQ_WILDCARD_NOT_SHELL_EXPRESSION},
      {"", BQ_WILDCARD_NOT_SHELL_EXPRESSION},
      {"plain/name.txt", BQ_WILDCARD_NOT_SHELL_EXPRESSION},
      {"a\\*c", BQ_WILDCARD_VALID},
      {"a*c", BQ_WILDCARD_VALID},
      {"x$", BQ_WILDCARD_VALID},
      {"[a-z]*", BQ_WILDCARD_VALID},
      {"[^0-9]x", BQ_WILDCARD_VALID},
      {"[a\\]]", BQ_WILDCARD_VALID},
      {"(a|b|c)", BQ_WILDCARD_VALID},
      {"*~*.js", BQ_WILDCARD_VALID},
      {"a[]", BQ_WILDCARD_INVALID},
      {"[]]", BQ_WILDCARD_INVALID},
      {"[abc", BQ_WILDCARD_INVALID},
      {"[a\\", BQ_WILDCARD_INVALID},
      {"(a)", BQ_WILDCARD_INVALID},
      {"(a|)", BQ_WILDCARD_INVALID},
      {"(|a)", BQ_WILDCARD_INVALID},
      {"(ab", BQ_WILDCARD_INVALID},
      {"(a|b", BQ_WILDCARD_INVALID},
      {"ab)", BQ_WILDCARD_INVALID},
      {"a]", BQ_WILDCARD_INVALID},
      {"a|b", BQ_WILDCARD_INVALID},
      {"trailing\\", BQ_WILDCARD_INVALID},
      {"~a", BQ_WILDCARD_INVALID},
      {"a~", BQ_WILDCARD_INVALID},
      {"a~b~c", BQ_WILDCARD_INVALID},
      {"(a~b|c)", BQ_WILDCARD_INVALID},
      {"(a|(b|c))", BQ_WILDCARD_INVALID},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(BQ_WildCardValid(row.expr), row.expected) << row.expr;
  }
}

// The tilde rows show exclusion: a.txt fits *.txt but also fits a*, so it does not match, while
// b.txt fits only the first part and does. A reversed range such as [c-a] still covers b, and a
// caret with nothing after it, as in [^], stands for itself.
TEST(WildCard, Matches) {
  constexpr int M = BQ_WILDCARD_MATCH;
  constexpr int N = BQ_WILDCARD_NO_MATCH;
  constexpr int A = BQ_WILDCARD_ABORTED;
  struct Row {
    const char* text;
    const char* expr;
    bool caseInsensitive;
    int expected;
  } rows[] = {
      {"abc", "a?c", false, M},
      {"ABC", "a?c", true, M},
      {"ABC", "a?c", false, N},
      {"ac", "a?c", false, N},
      {"a.txt", "*.txt~a*", false, N},
      {"b.txt", "*.txt~a*", false, M},
      {"b.js", "*.txt~a*", false, N},
      {"b", "[c-a]", false, M},
      {"B", "[a-c]", true, M},
      {"B", "[a-c]", false, N},
      {"x", "[^a-c]", false, M},
      {"b", "[^a-c]", false, N},
      {"^", "[^]", false, M},
      {"-", "[a-]", false, M},
      {"]", "[\\]]", false, M},
      {"B", "[abc]", true, M},
      {"ab", "(ab|cd)", false, M},
      {"cd", "(ab|cd)", false, M},
      {"ac", "a(b|c)", false, M},
      {"ad", "a(b|c)", false, N},
      {"b.js", "(a|b).js", false, M},
      {"abc", "abc$", false, M},
      {"abcd", "abc$", false, N},
      {"abc", "*$", false, M},
      {"", "*", false, M},
      {"", "", false, M},
      {"a", "", false, N},
      {"a*b", "a\\*b", false, M},
      {"axb", "a\\*b", false, N},
      {"a/b/c", "a/*/c", false, M},
      {"aaaaaaaaaaaaaaaaaaaaaaaaaaaaab", "*a*a*a*b", false, M},
      {"abc", "a[", false, A},
      {"abc", "(a)", false, A},
  };
  for (const Row& row : rows) {
    // An aborted match is a third result, distinct from no match, so the value cannot be treated
    // as a boolean.
    EXPECT_EQ(BQ_WildCardMatch(row.text, row.expr, row.caseInsensitive), row.expected)
        << row.text << " against " << row.expr;
  }
}

TEST(WildCard, DeepExpressionsAbortInsteadOfRecursing) {
  std::string expr;
  for (int i = 0; i < 21; ++i) {
    expr += "*a";
  }
  // Every star could match nothing here, so the 21 pairs fit the 21 letters exactly. The abort
  // therefore comes from the depth limit and not from a mismatch.
  const std::string text(21, 'a');
  EXPECT_EQ(BQ_WildCardMatch(text.c_str(), expr.c_str(), false), BQ_WILDCARD_ABORTED);
  // Twenty levels are still within the limit.
  const std::string shorter = expr.substr(0, 40);
  // Cutting to 40 characters drops one "*a" pair. Twenty pairs use twenty letters, and one star
  // takes the letter left over.
  EXPECT_EQ(BQ_WildCardMatch(text.c_str(), shorter.c_str(), false), BQ_WILDCARD_MATCH);
}

}  // namespace

namespace {

// Ten stars over a long name would need ~10^23 sub-matches; the work budget refuses it.
TEST(WildCard, ExplosiveExpressionsAbortInBoundedTime) {
  // The text holds no b, so no division of it among the stars can succeed and a plain search would
  // have to try them all.
  const std::string text(2000, 'a');
  EXPECT_EQ(BQ_WildCardMatch(text.c_str(), "*a*a*a*a*a*a*a*a*a*a*b", false), BQ_WILDCARD_ABORTED);
}

}  // namespace
