/*
 * Implements SQL text functions on UTF-16 and registers them with SQLite from one table. The
 * callbacks fetch their arguments, turn byte counts into unit counts and hand the result back
 * through the context. The LIKE and edit distance callbacks leave the real work to two functions
 * that use no SQLite types and can be called directly. Nothing is remembered between calls.
 */
#include "storage/hlvStorageSQLFunctions.h"

#include <unicode/uchar.h>

#include <string>
#include <vector>

namespace halvane::storage {

namespace {

// The matcher folds both sides through this, so letters outside the basic plane, which are stored
// as two units, match only in the same case.
char16_t LowerUnit(char16_t aUnit) {
  // Surrogate halves are not letters; u_tolower leaves them as they are.
  return char16_t(u_tolower(UChar32(aUnit)));
}

void changeCaseSqlFunction(sqlite3_context* aContext, int, sqlite3_value** aArgv) {
  const bool toUpper = sqlite3_user_data(aContext) != nullptr;
  const char16_t* text = static_cast<const char16_t*>(sqlite3_value_text16(aArgv[0]));
  // The byte count is asked for after the text, because fetching the text is what converts the
  // value to UTF-16.
  const size_t length = size_t(sqlite3_value_bytes16(aArgv[0])) / 2;
  std::u16string result;
  result.reserve(length);
  for (size_t i = 0; i < length;) {
    UChar32 codePoint = text[i++];
    if (U16_IS_LEAD(codePoint) && i < length && U16_IS_TRAIL(text[i])) {
      codePoint = U16_GET_SUPPLEMENTARY(codePoint, text[i]);
      ++i;
    }
    // These are one-to-one mappings, so a German sharp s stays as it is in upper.
    const UChar32 mapped = toUpper ? u_toupper(codePoint) : u_tolower(codePoint);
    // In upper, U+10428 arrives as D801 DC28, maps to U+10400 and is written back as D801 DC00.
    if (mapped > 0xFFFF) {
      result.push_back(char16_t(U16_LEAD(mapped)));
      result.push_back(char16_t(U16_TRAIL(mapped)));
    } else {
      result.push_back(char16_t(mapped));
    }
  }
  // SQLite wants bytes, hence twice the unit count, and SQLITE_TRANSIENT makes it copy the text
  // before result is destroyed.
  sqlite3_result_text16(aContext, result.data(), int(result.size() * 2), SQLITE_TRANSIENT);
}

void likeSqlFunction(sqlite3_context* aContext, int aArgc, sqlite3_value** aArgv) {
  sqlite3* db = sqlite3_context_db_handle(aContext);
  // SQL passes X LIKE Y as like(Y, X), so the pattern is argument 0. The limit is compared in
  // UTF-8 bytes, and -1 reads it without changing it.
  if (sqlite3_value_bytes(aArgv[0]) > sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, -1)) {
    sqlite3_result_error(aContext, "LIKE or GLOB pattern too complex", -1);
    return;
  }
  if (sqlite3_value_type(aArgv[0]) == SQLITE_NULL || sqlite3_value_type(aArgv[1]) == SQLITE_NULL) {
    return;
  }
  char16_t escape = 0;
  // Only the first unit of the escape text counts; a NULL or empty one leaves 0, meaning no
  // escape.
  if (aArgc == 3 && sqlite3_value_type(aArgv[2]) != SQLITE_NULL) {
    const char16_t* escapeText = static_cast<const char16_t*>(sqlite3_value_text16(aArgv[2]));
    if (escapeText && sqlite3_value_bytes16(aArgv[2]) >= 2) {
      escape = escapeText[0];
    }
  }
  const char16_t* pattern = static_cast<const char16_t*>(sqlite3_value_text16(aArgv[0]));
  const size_t patternLength = size_t(sqlite3_value_bytes16(aArgv[0])) / 2;
  const char16_t* text = static_cast<const char16_t*>(sqlite3_value_text16(aArgv[1]));
  const size_t textLength = size_t(sqlite3_value_bytes16(aArgv[1])) / 2;
  sqlite3_result_int(aContext, matchLikePattern(pattern, patternLength, text, textLength, escape));
}

void levenshteinSqlFunction(sqlite3_context* aContext, int, sqlite3_value** aArgv) {
  if (sqlite3_value_type(aArgv[0]) == SQLITE_NULL || sqlite3_value_type(aArgv[1]) == SQLITE_NULL) {
    sqlite3_result_null(aContext);
    return;
  }
  const char16_t* a = static_cast<const char16_t*>(sqlite3_value_text16(aArgv[0]));
  const size_t aLength = size_t(sqlite3_value_bytes16(aArgv[0])) / 2;
  const char16_t* b = static_cast<const char16_t*>(sqlite3_value_text16(aArgv[1]));
  const size_t bLength = size_t(sqlite3_value_bytes16(aArgv[1])) / 2;
  sqlite3_result_int(aContext, levenshteinDistance(a, aLength, b, bLength));
}

void utf16LengthSqlFunction(sqlite3_context* aContext, int, sqlite3_value** aArgv) {
  sqlite3_result_int(aContext, sqlite3_value_bytes16(aArgv[0]) / 2);
}

struct Function {
  const char* mName;
  int mArgs;
  int mTextRep;
  void* mUserData;
  void (*mFunction)(sqlite3_context*, int, sqlite3_value**);
};

void* const kLower = nullptr;
// Never dereferenced: changeCaseSqlFunction only tests it against null.
void* const kUpper = reinterpret_cast<void*>(1);

// SQLite chooses an entry by argument count as well as name, so like needs a second pair of
// entries for the form with ESCAPE.
const Function kFunctions[] = {
    {"lower", 1, SQLITE_UTF16, kLower, changeCaseSqlFunction},
    {"lower", 1, SQLITE_UTF8, kLower, changeCaseSqlFunction},
    {"upper", 1, SQLITE_UTF16, kUpper, changeCaseSqlFunction},
    {"upper", 1, SQLITE_UTF8, kUpper, changeCaseSqlFunction},
    {"like", 2, SQLITE_UTF16, nullptr, likeSqlFunction},
    {"like", 2, SQLITE_UTF8, nullptr, likeSqlFunction},
    {"like", 3, SQLITE_UTF16, nullptr, likeSqlFunction},
    {"like", 3, SQLITE_UTF8, nullptr, likeSqlFunction},
    {"levenshteinDistance", 2, SQLITE_UTF16, nullptr, levenshteinSqlFunction},
    {"levenshteinDistance", 2, SQLITE_UTF8, nullptr, levenshteinSqlFunction},
    {"utf16Length", 1, SQLITE_UTF16, nullptr, utf16LengthSqlFunction},
    {"utf16Length", 1, SQLITE_UTF8, nullptr, utf16LengthSqlFunction},
};

}  // namespace

int registerSqlFunctions(sqlite3* aDB) {
  for (const Function& function : kFunctions) {
    int rc = sqlite3_create_function(aDB, function.mName, function.mArgs, function.mTextRep,
                                     function.mUserData, function.mFunction, nullptr, nullptr);
    if (rc != SQLITE_OK) {
      return rc;
    }
  }
  return SQLITE_OK;
}

// Walks both texts once and, on a mismatch, goes back to the last '%' with one more unit given to
// it. With "%ab" on "aab", the first try from text position 0 fails at 'b' against 'a'; the
// second, from position 1, matches both letters and ends both texts.
int matchLikePattern(const char16_t* aPattern, size_t aPatternLength, const char16_t* aText,
                     size_t aTextLength, char16_t aEscape) {
  size_t p = 0;
  size_t t = 0;
  bool lastWasEscape = false;
  // The pattern and text positions just after the last '%'. A later '%' makes every earlier one
  // irrelevant, because the pieces between wildcards match a fixed number of characters; so one
  // backtrack point gives the results of trying every position recursively.
  bool haveStar = false;
  size_t starPattern = 0;
  size_t starText = 0;

  for (;;) {
    bool failed = false;
    if (p < aPatternLength) {
      const char16_t c = aPattern[p];
      if (!lastWasEscape && c == u'_') {
        if (t == aTextLength) {
          failed = true;
        } else {
          ++t;
          ++p;
          continue;
        }
      } else if (!lastWasEscape && c == u'%') {
        while (p < aPatternLength && (aPattern[p] == u'%' || aPattern[p] == u'_')) {
          if (aPattern[p] == u'_') {
            // No earlier '%' needs another try here, since moving it forward would leave even less
            // text.
            if (t == aTextLength) {
              return 0;
            }
            ++t;
          }
          ++p;
        }
        if (p == aPatternLength) {
          return 1;
        }
        if (t == aTextLength) {
          return 0;
        }
        haveStar = true;
        starPattern = p;
        starText = t;
        lastWasEscape = false;
        continue;
      } else if (!lastWasEscape && c == aEscape) {
        lastWasEscape = true;
        ++p;
        continue;
      } else if (t == aTextLength || LowerUnit(c) != LowerUnit(aText[t])) {
        failed = true;
      } else {
        ++p;
        ++t;
        lastWasEscape = false;
        continue;
      }
    } else if (t == aTextLength) {
      return 1;
    } else {
      // Leftover text fails only this try: with "%a" on "aba" the first 'a' fits too early, and a
      // later try matches the last one.
      failed = true;
    }

    if (failed) {
      // The rest after a '%' is tried at every text position before the end, never at the end.
      if (!haveStar || starText + 1 >= aTextLength) {
        return 0;
      }
      ++starText;
      p = starPattern;
      t = starText;
      lastWasEscape = false;
    }
  }
}

// Fills the edit distance table row by row, one row for each unit of aB, keeping only two rows.
// For "ab" and "b" the first row is 0 1 2 and the next is 1 1 1, so the distance is 1: delete the
// 'a'.
int levenshteinDistance(const char16_t* aA, size_t aALength, const char16_t* aB,
                        size_t aBLength) {
  if (aALength == 0) {
    return int(aBLength);
  }
  if (aBLength == 0) {
    return int(aALength);
  }
  // Short first texts keep both rows on the stack.
  constexpr size_t kInlineRow = 64;
  int inlinePrevious[kInlineRow];
  int inlineCurrent[kInlineRow];
  std::vector<int> heapPrevious;
  std::vector<int> heapCurrent;
  int* previous = inlinePrevious;
  int* current = inlineCurrent;
  if (aALength + 1 > kInlineRow) {
    heapPrevious.resize(aALength + 1);
    heapCurrent.resize(aALength + 1);
    previous = heapPrevious.data();
    current = heapCurrent.data();
  }
  // Row zero compares with an empty text: the first i units take i deletions.
  for (size_t i = 0; i <= aALength; ++i) {
    previous[i] = int(i);
  }
  for (size_t j = 1; j <= aBLength; ++j) {
    current[0] = int(j);
    for (size_t i = 1; i <= aALength; ++i) {
      const int deletion = previous[i] + 1;
      const int insertion = current[i - 1] + 1;
      const int substitution = previous[i - 1] + (aA[i - 1] == aB[j - 1] ? 0 : 1);
      int best = deletion < insertion ? deletion : insertion;
      current[i] = best < substitution ? best : substitution;
    }
    // The finished row becomes previous, which is why the answer is read from previous after the
    // loop.
    int* swap = previous;
    previous = current;
    current = swap;
  }
  return previous[aALength];
}

}  // namespace halvane::storage
