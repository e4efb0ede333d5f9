/*
 * Matches names against shell-like patterns with wildcards, character classes, groups of
 * alternatives, escapes and one "~" exclusion. WildcardMatch splits the pattern at the "~" and
 * gives each side to MatchHere, which walks name and pattern together and recurses for "*" and,
 * through MatchGroup, for each alternative. ClassEnd and GroupEnd find where a bracketed part
 * closes; validation, splitting and matching share them and so agree on the boundaries.
 * WildcardValidate is a separate pass that matching does not run: an unclosed class or group there
 * just fails to match.
 */
#include "vazazar/zip/ZipWildcard.h"

#include <string.h>

#include "kelcom/strings/bqString.h"

namespace halvane::zip_detail {

namespace {

// Index just past the "]" closing the class that opens at aExpr[aOpen], or -1.
int ClassEnd(const char* aExpr, int aOpen) {
  int i = aOpen + 1;
  if (aExpr[i] == '^') {
    ++i;
  }
  // A "]" right after the opening (or its "^") is a member, not the end.
  if (aExpr[i] == ']') {
    ++i;
  }
  for (; aExpr[i]; ++i) {
    // An escaped "]" does not close the class. A backslash that ends the string is not skipped
    // over, so the loop still stops at the terminator.
    if (aExpr[i] == '\\' && aExpr[i + 1]) {
      ++i;
    } else if (aExpr[i] == ']') {
      return i + 1;
    }
  }
  return -1;
}

// Index just past the ")" closing the group that opens at aExpr[aOpen], or -1.
int GroupEnd(const char* aExpr, int aOpen) {
  int depth = 0;
  for (int i = aOpen; aExpr[i]; ++i) {
    switch (aExpr[i]) {
      case '\\':
        // Skipping the character after a final backslash would carry the index past the
        // terminator.
        if (!aExpr[i + 1]) {
          return -1;
        }
        ++i;
        break;
      case '[': {
        int end = ClassEnd(aExpr, i);
        if (end < 0) {
          return -1;
        }
        // Steps onto the closing "]", which the loop then passes, so parentheses inside a class do
        // not count towards the depth.
        i = end - 1;
        break;
      }
      case '(':
        ++depth;
        break;
      case ')':
        // In "(a(b)c)" the depth runs 1, 2, 1, 0 and the result is 7.
        if (--depth == 0) {
          return i + 1;
        }
        break;
      default:
        break;
    }
  }
  return -1;
}

// Folds ASCII letters only; other bytes are compared exactly.
char Fold(char aChar, bool aCaseInsensitive) {
  if (aCaseInsensitive && aChar >= 'A' && aChar <= 'Z') {
    return char(aChar - 'A' + 'a');
  }
  return aChar;
}

// Needs an aEnd that ClassEnd returned for aOpen; a -1 must be ruled out by the caller.
bool ClassMatches(const char* aExpr, int aOpen, int aEnd, char aChar, bool aCaseInsensitive) {
  int i = aOpen + 1;
  bool negate = false;
  if (aExpr[i] == '^') {
    negate = true;
    ++i;
  }
  const char c = Fold(aChar, aCaseInsensitive);
  bool found = false;
  bool first = true;
  const int last = aEnd - 1;  // the closing "]"
  while (i < last) {
    char lo = aExpr[i];
    if (lo == ']' && !first) {
      break;
    }
    first = false;
    if (lo == '\\' && i + 1 < last) {
      lo = aExpr[++i];
    }
    char hi = lo;
    // A "-" forms a range only if a character follows it before the closing "]". In "[a-c]" the
    // range is a to c; in "[a-]" the "-" is an ordinary member.
    if (aExpr[i + 1] == '-' && i + 2 < last) {
      hi = aExpr[i + 2];
      if (hi == '\\' && i + 3 < last) {
        hi = aExpr[i + 3];
        ++i;
      }
      i += 2;
    }
    lo = Fold(lo, aCaseInsensitive);
    hi = Fold(hi, aCaseInsensitive);
    if (lo <= c && c <= hi) {
      found = true;
    }
    ++i;
  }
  // For "[^ab]" and "c", found is false and negate is true, so the class matches.
  return found != negate;
}

bool MatchHere(const char* aName, const char* aExpr, bool aCaseInsensitive);

// aExpr[aOpen] is "(": tries each alternative followed by the rest of the expression.
bool MatchGroup(const char* aName, const char* aExpr, int aOpen, int aEnd, bool aCaseInsensitive) {
  const char* rest = aExpr + aEnd;
  int start = aOpen + 1;
  int depth = 0;
  for (int i = start; i < aEnd; ++i) {
    const char ch = aExpr[i];
    if (ch == '\\') {
      ++i;
      continue;
    }
    if (ch == '[') {
      // This cannot be -1: GroupEnd has already walked the same text and would have refused an
      // unclosed class.
      i = ClassEnd(aExpr, i) - 1;
      continue;
    }
    if (ch == '(') {
      ++depth;
      continue;
    }
    // At depth 0 this is the group's own ")", which falls through to the test below and ends the
    // last alternative.
    if (ch == ')' && depth > 0) {
      --depth;
      continue;
    }
    if ((ch == '|' && depth == 0) || i == aEnd - 1) {
      // Each alternative is joined to the rest and matched as one expression, so a choice that
      // fits but spoils the rest is given up for the next. For "(a|ab)c" and "abc", the candidate
      // "ac" fails and "abc" matches.
      bqCString candidate;
      candidate.AppendChars(aExpr + start, size_t(i - start));
      candidate.AppendChars(rest);
      if (MatchHere(aName, candidate.get(), aCaseInsensitive)) {
        return true;
      }
      start = i + 1;
    }
  }
  return false;
}

bool MatchHere(const char* aName, const char* aExpr, bool aCaseInsensitive) {
  for (int i = 0;; ++i) {
    const char p = aExpr[i];
    switch (p) {
      case '\0':
        // The whole name has to be used up: the pattern "ab" does not match "abc".
        return *aName == '\0';
      case '$':
        if (*aName) {
          return false;
        }
        break;
      case '*': {
        // A run of stars matches what one star does, but each extra one would add another level of
        // recursion.
        while (aExpr[i + 1] == '*') {
          ++i;
        }
        const char* rest = aExpr + i + 1;
        // Tries the rest at every position, the empty end of the name included. For "*.js" and
        // "a.js" the first try fails and the second, at ".js", succeeds. A "/" gets no special
        // treatment, so a star runs across directories.
        for (const char* s = aName;; ++s) {
          if (MatchHere(s, rest, aCaseInsensitive)) {
            return true;
          }
          if (!*s) {
            return false;
          }
        }
      }
      case '?':
        if (!*aName) {
          return false;
        }
        ++aName;
        break;
      case '[': {
        const int end = ClassEnd(aExpr, i);
        // The test of end has to come before ClassMatches, which relies on it.
        if (!*aName || end < 0 || !ClassMatches(aExpr, i, end, *aName, aCaseInsensitive)) {
          return false;
        }
        ++aName;
        i = end - 1;
        break;
      }
      case '(': {
        const int end = GroupEnd(aExpr, i);
        // Returns instead of going on, because MatchGroup has already matched everything after the
        // group as well.
        return end >= 0 && MatchGroup(aName, aExpr, i, end, aCaseInsensitive);
      }
      case '\\':
        // The escaped character is compared literally below. After a final backslash this is the
        // terminator, which equals no remaining character of the name, so the match fails before
        // the index moves further.
        ++i;
        [[fallthrough]];
      default:
        if (!*aName || Fold(*aName, aCaseInsensitive) != Fold(aExpr[i], aCaseInsensitive)) {
          return false;
        }
        ++aName;
        break;
    }
  }
}

// Position of the top-level "~", or -1.
int ExclusionAt(const char* aExpr) {
  // Escapes, classes and groups are stepped over whole, so a "~" inside them does not split the
  // pattern.
  for (int i = 0; aExpr[i]; ++i) {
    switch (aExpr[i]) {
      case '\\':
        if (aExpr[i + 1]) {
          ++i;
        }
        break;
      case '[': {
        int end = ClassEnd(aExpr, i);
        if (end < 0) {
          return -1;
        }
        i = end - 1;
        break;
      }
      case '(': {
        int end = GroupEnd(aExpr, i);
        if (end < 0) {
          return -1;
        }
        i = end - 1;
        break;
      }
      case '~':
        return i;
      default:
        break;
    }
  }
  return -1;
}

}  // namespace

int WildcardValidate(const char* aPattern) {
  bool special = false;
  bool exclusion = false;
  for (int i = 0; aPattern[i]; ++i) {
    switch (aPattern[i]) {
      case '\\':
        // An escape makes the pattern special even without a wildcard, since the backslash itself
        // is not part of the name to be matched.
        special = true;
        if (!aPattern[i + 1]) {
          return kInvalidWildcard;
        }
        ++i;
        break;
      case '*':
      case '?':
      case '$':
        special = true;
        break;
      case '~':
        // One exclusion, with an expression on both sides.
        if (exclusion || i == 0 || !aPattern[i + 1]) {
          return kInvalidWildcard;
        }
        exclusion = true;
        special = true;
        break;
      case '[': {
        const int end = ClassEnd(aPattern, i);
        // An empty class ("[]" or "[^]") can never match: malformed.
        if (end < 0 || end - i < 3 || (aPattern[i + 1] == '^' && end - i < 4)) {
          return kInvalidWildcard;
        }
        special = true;
        i = end - 1;
        break;
      }
      case '(': {
        const int end = GroupEnd(aPattern, i);
        if (end < 0) {
          return kInvalidWildcard;
        }
        // Validate the group's inside as an expression of its own, "|" allowed.
        bqCString inner;
        // Leaves out both parentheses: for "(ab)" at index 0, end is 4 and the length is 2.
        inner.AppendChars(aPattern + i + 1, size_t(end - i - 2));
        for (const char* p = inner.get(); *p; ++p) {
          if (*p == '~') {
            return kInvalidWildcard;
          }
        }
        special = true;
        i = end - 1;
        break;
      }
      // Classes, groups and escapes have been jumped over by now, so these characters stand alone
      // at the top level.
      case ')':
      case ']':
      case '|':
        return kInvalidWildcard;
      default:
        break;
    }
  }
  return special ? kValidWildcard : kNonWildcard;
}

// Returns 0 for a match and 1 for none, so the result must not be read as a boolean. With
// "*.js~b*", "a.js" gives 0 and "b.js" gives 1.
int WildcardMatch(const char* aName, const char* aExpr, bool aCaseInsensitive) {
  const int tilde = ExclusionAt(aExpr);
  if (tilde < 0) {
    return MatchHere(aName, aExpr, aCaseInsensitive) ? 0 : 1;
  }
  // MatchHere reads up to the terminator, so the left side needs a copy that ends before the "~";
  // the right side is already the tail of the string.
  bqCString include;
  include.AppendChars(aExpr, size_t(tilde));
  if (!MatchHere(aName, include.get(), aCaseInsensitive)) {
    return 1;
  }
  return MatchHere(aName, aExpr + tilde + 1, aCaseInsensitive) ? 1 : 0;
}

}  // namespace halvane::zip_detail
