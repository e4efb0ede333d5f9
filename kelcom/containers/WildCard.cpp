/*
 * Checks shell-style patterns for well-formed syntax and matches whole strings against them. A
 * match first runs the syntax check, then splits the pattern at its one optional "~" into an
 * include part and an exclude part and tests the exclude part first. Matching is recursive: a star
 * retries the rest of the pattern at successive text positions, and a group is expanded into one
 * plain pattern per alternative. An aborted result passes straight up through that recursion,
 * while a plain mismatch lets the next possibility be tried.
 */
#include "kelcom/containers/WildCard.h"

#include <stdint.h>
#include <string.h>

#include "kelcom/strings/bqString.h"

namespace {

// Deepest level still allowed. A star adds one level and a group adds two, so ten groups in a row
// reach level 20 and an eleventh aborts.
constexpr unsigned kMaxLevel = 20;
// Stars multiply the work with the name's length at every level; a pattern that needs more
// sub-matches than this is refused like one that recurses too deeply.
constexpr uint32_t kMatchBudget = 1u << 20;

// Validates the expression up to the end or to a stop character. At top level (no stop
// characters) the answer is BQ_WILDCARD_NOT_SHELL_EXPRESSION, BQ_WILDCARD_INVALID or the
// (non-negative) end position; inside an alternative it is the position of the stop character
// or BQ_WILDCARD_INVALID.
int ValidSubexpression(const char* aExpr, char aStop1, char aStop2) {
  // A stop character of '\0' marks the top level; the loop tests for the end of the expression
  // first, so that value never acts as a stop.
  const bool inAlternative = aStop1 != '\0';
  int specials = 0;
  bool exclusion = false;
  int x = 0;
  for (; aExpr[x] && aExpr[x] != aStop1 && aExpr[x] != aStop2; ++x) {
    switch (aExpr[x]) {
      case '~':
        // An exclusion needs text on both sides, may occur once and cannot stand inside a group:
        // "a~b" passes, "~a", "a~" and "a~b~c" do not.
        if (inAlternative || exclusion || x == 0 || !aExpr[x + 1]) {
          return BQ_WILDCARD_INVALID;
        }
        exclusion = true;
        ++specials;
        break;
      case '*':
      case '?':
      case '$':
        ++specials;
        break;
      case '[':
        ++specials;
        ++x;
        if (!aExpr[x] || aExpr[x] == ']') {
          return BQ_WILDCARD_INVALID;
        }
        for (; aExpr[x] && aExpr[x] != ']'; ++x) {
          if (aExpr[x] == '\\' && !aExpr[++x]) {
            return BQ_WILDCARD_INVALID;
          }
        }
        if (!aExpr[x]) {
          return BQ_WILDCARD_INVALID;
        }
        break;
      case '(': {
        ++specials;
        if (inAlternative) {
          return BQ_WILDCARD_INVALID;
        }
        int alternatives = 0;
        do {
          ++x;
          // The result is relative to aExpr + x, and 0 means an empty alternative. In "(ab|c)" the
          // first call returns 2 and moves x from 1 to the "|" at 3; the second returns 1 and
          // moves x from 4 to the ")" at 5.
          const int end = ValidSubexpression(aExpr + x, ')', '|');
          if (end <= 0) {
            return BQ_WILDCARD_INVALID;
          }
          x += end;
          ++alternatives;
        } while (aExpr[x] == '|');
        if (aExpr[x] != ')' || alternatives < 2) {
          return BQ_WILDCARD_INVALID;
        }
        break;
      }
      case ')':
      case ']':
      case '|':
        return BQ_WILDCARD_INVALID;
      case '\\':
        ++specials;
        if (!aExpr[++x]) {
          return BQ_WILDCARD_INVALID;
        }
        break;
      default:
        break;
    }
  }
  // An escape counts as special too, because the expression then differs from the literal text it
  // stands for.
  if (!inAlternative && specials == 0) {
    return BQ_WILDCARD_NOT_SHELL_EXPRESSION;
  }
  if (inAlternative && aExpr[x] != aStop1 && aExpr[x] != aStop2) {
    return BQ_WILDCARD_INVALID;
  }
  return x;
}

// Folds ASCII letters only; other characters compare by exact value even when case is ignored.
char Upper(char aChar, bool aFold) {
  return aFold && aChar >= 'a' && aChar <= 'z' ? char(aChar - 'a' + 'A') : aChar;
}

char Lower(char aChar) { return aChar >= 'A' && aChar <= 'Z' ? char(aChar - 'A' + 'a') : aChar; }

bool IsAlnum(char aChar) {
  return (aChar >= '0' && aChar <= '9') || (aChar >= 'a' && aChar <= 'z') ||
         (aChar >= 'A' && aChar <= 'Z');
}

int Match(const char* aText, const char* aExpr, bool aFold, unsigned aLevel, uint32_t& aBudget);

// aExpr[aOpen] is "(": matches the text against each alternative followed by the rest.
int MatchAlternatives(const char* aText, const char* aExpr, int aOpen, bool aFold, unsigned aLevel,
                      uint32_t& aBudget) {
  // Finds the closing ")" while stepping over escapes and classes, so a ")" inside "[)]" or after
  // "\" does not end the group.
  int close = aOpen + 1;
  for (; aExpr[close] && aExpr[close] != ')'; ++close) {
    if (aExpr[close] == '\\') {
      if (!aExpr[++close]) {
        return BQ_WILDCARD_ABORTED;
      }
    } else if (aExpr[close] == '[') {
      for (++close; aExpr[close] && aExpr[close] != ']'; ++close) {
        if (aExpr[close] == '\\' && !aExpr[++close]) {
          return BQ_WILDCARD_ABORTED;
        }
      }
      if (!aExpr[close]) {
        return BQ_WILDCARD_ABORTED;
      }
    }
  }
  // The shortest group body is three characters, as in "a|b".
  if (!aExpr[close] || close - aOpen - 1 < 3) {
    return BQ_WILDCARD_ABORTED;
  }
  const char* rest = aExpr + close + 1;
  int start = aOpen + 1;
  for (int i = start; i <= close; ++i) {
    const char ch = aExpr[i];
    if (ch == '\\') {
      ++i;
      continue;
    }
    if (ch == '[') {
      while (i < close && aExpr[i] != ']') {
        i += aExpr[i] == '\\' ? 2 : 1;
      }
      continue;
    }
    if (ch != '|' && i != close) {
      continue;
    }
    if (i == start) {
      return BQ_WILDCARD_ABORTED;
    }
    // The rest is appended to each alternative because the first one that fits may fail later: for
    // "(a|ab)c" and the text "abc", the candidate "ac" fails and "abc" then matches.
    bqCString candidate;
    candidate.AppendChars(aExpr + start, size_t(i - start));
    candidate.AppendChars(rest);
    const int result = Match(aText, candidate.get(), aFold, aLevel + 2, aBudget);
    if (result != BQ_WILDCARD_NO_MATCH) {
      return result;
    }
    start = i + 1;
  }
  return BQ_WILDCARD_NO_MATCH;
}

// aExpr[*aPos] is "[": whether the class accepts aChar; *aPos ends on the closing "]".
// BQ_WILDCARD_ABORTED for a class without its end.
int MatchClass(char aChar, const char* aExpr, int* aPos, bool aFold) {
  int y = *aPos + 1;
  // In "[^]" the "^" is an ordinary member, since negating would leave the class empty.
  const bool negate = aExpr[y] == '^' && aExpr[y + 1] != ']';
  if (negate) {
    ++y;
  }
  bool accepted = false;
  // A two-member range of letters or digits, in either order.
  int r = y;
  if (aExpr[r] == '\\') {
    ++r;
  }
  const char first = aExpr[r];
  bool isRange = false;
  if (IsAlnum(first) && aExpr[r + 1] == '-') {
    int s = r + 2;
    if (aExpr[s] == '\\') {
      ++s;
    }
    const char second = aExpr[s];
    // Only a class that ends right after the second bound is a range. "[a-z0]" is read as a list
    // whose members are "a", "-", "z" and "0".
    if (IsAlnum(second) && aExpr[s + 1] == ']') {
      isRange = true;
      char lo = first;
      char hi = second;
      char c = aChar;
      if (aFold) {
        lo = Lower(lo);
        hi = Lower(hi);
        c = Lower(c);
      }
      // Ordering has to follow folding: "[Z-a]" is ascending as written but becomes "z" to "a"
      // once both bounds are lower case.
      if (lo > hi) {
        const char t = lo;
        lo = hi;
        hi = t;
      }
      accepted = c >= lo && c <= hi;
      y = s + 1;
    }
  }
  if (!isRange) {
    for (; aExpr[y] != ']'; ++y) {
      if (!aExpr[y]) {
        return BQ_WILDCARD_ABORTED;
      }
      if (aExpr[y] == '\\' && !aExpr[++y]) {
        return BQ_WILDCARD_ABORTED;
      }
      if (Upper(aExpr[y], aFold) == Upper(aChar, aFold)) {
        accepted = true;
      }
    }
  }
  *aPos = y;
  return accepted != negate ? BQ_WILDCARD_MATCH : BQ_WILDCARD_NO_MATCH;
}

// Walks text and pattern in step and succeeds only if both end together. The budget is passed by
// reference, so each call in the recursion draws on the same count.
int Match(const char* aText, const char* aExpr, bool aFold, unsigned aLevel, uint32_t& aBudget) {
  if (aLevel > kMaxLevel || aBudget == 0) {
    return BQ_WILDCARD_ABORTED;
  }
  --aBudget;
  int x = 0;
  for (int y = 0; aExpr[y]; ++y, ++x) {
    const char p = aExpr[y];
    // Only "$" and "*" can be satisfied with no text left; any other element needs a character.
    if (!aText[x] && p != '$' && p != '*') {
      return BQ_WILDCARD_NO_MATCH;
    }
    switch (p) {
      case '$':
        if (aText[x]) {
          return BQ_WILDCARD_NO_MATCH;
        }
        --x;  // the end anchor consumes no text
        break;
      case '*': {
        // Adjacent stars collapse into one, so "a**b" costs no more levels than "a*b".
        while (aExpr[y + 1] == '*') {
          ++y;
        }
        const char* rest = aExpr + y + 1;
        if (!*rest) {
          return BQ_WILDCARD_MATCH;
        }
        // Tries the shortest span for the star first. For "*.c" and "a.c", the rest ".c" fails at
        // "a.c" and matches at ".c".
        for (; aText[x]; ++x) {
          const int result = Match(aText + x, rest, aFold, aLevel + 1, aBudget);
          if (result != BQ_WILDCARD_NO_MATCH) {
            return result;
          }
        }
        // The loop does not try the empty suffix, so a bare "$" is accepted here: "ab*$" matches
        // "abc" this way.
        return strcmp(rest, "$") == 0 ? BQ_WILDCARD_MATCH : BQ_WILDCARD_NO_MATCH;
      }
      case '?':
        break;
      case ')':
      case ']':
      case '|':
        return BQ_WILDCARD_ABORTED;
      case '[': {
        // Leaves y on the "]", which the loop increment then steps over.
        const int result = MatchClass(aText[x], aExpr, &y, aFold);
        if (result != BQ_WILDCARD_MATCH) {
          return result;
        }
        break;
      }
      case '(':
        // The candidates already contain everything after the group, so their result is final for
        // this call.
        return MatchAlternatives(aText + x, aExpr, y, aFold, aLevel, aBudget);
      case '\\':
        if (!aExpr[++y]) {
          return BQ_WILDCARD_ABORTED;
        }
        [[fallthrough]];
      default:
        if (Upper(aExpr[y], aFold) != Upper(aText[x], aFold)) {
          return BQ_WILDCARD_NO_MATCH;
        }
        break;
    }
  }
  return aText[x] ? BQ_WILDCARD_NO_MATCH : BQ_WILDCARD_MATCH;
}

// Position of the first "~" that is neither quoted nor inside a class, or -1 (also when the
// search meets a trailing "\" or an open class).
int ExclusionAt(const char* aExpr) {
  for (int x = 0; aExpr[x]; ++x) {
    if (aExpr[x] == '\\') {
      if (!aExpr[++x]) {
        return -1;
      }
    } else if (aExpr[x] == '[') {
      for (++x; aExpr[x] && aExpr[x] != ']'; ++x) {
        if (aExpr[x] == '\\' && !aExpr[++x]) {
          return -1;
        }
      }
      if (!aExpr[x]) {
        return -1;
      }
    } else if (aExpr[x] == '~') {
      return x;
    }
  }
  return -1;
}

}  // namespace

// Collapses the end position to one success value and passes both negative codes through.
int BQ_WildCardValid(const char* aExpr) {
  const int result = ValidSubexpression(aExpr, '\0', '\0');
  return result < 0 ? result : BQ_WILDCARD_VALID;
}

int BQ_WildCardMatch(const char* aText, const char* aExpr, bool aCaseInsensitive) {
  // Only invalid syntax is refused; an expression without special characters goes on and is
  // compared literally.
  if (BQ_WildCardValid(aExpr) == BQ_WILDCARD_INVALID) {
    return BQ_WILDCARD_ABORTED;
  }
  uint32_t budget = kMatchBudget;
  const int tilde = ExclusionAt(aExpr);
  if (tilde < 0) {
    return Match(aText, aExpr, aCaseInsensitive, 0, budget);
  }
  bqCString include;
  include.AppendChars(aExpr, size_t(tilde));
  // Text that the exclude part matches is rejected without trying the include part: "*.txt~a*"
  // refuses "abc.txt" but accepts "b.txt". Both calls share one budget, and an undecided exclusion
  // aborts the whole match.
  switch (Match(aText, aExpr + tilde + 1, aCaseInsensitive, 0, budget)) {
    case BQ_WILDCARD_NO_MATCH:
      return Match(aText, include.get(), aCaseInsensitive, 0, budget);
    case BQ_WILDCARD_MATCH:
      return BQ_WILDCARD_NO_MATCH;
    default:
      return BQ_WILDCARD_ABORTED;
  }
}
