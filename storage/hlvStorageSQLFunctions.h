// The SQL functions every connection registers: Unicode-aware lower and upper, a LIKE that folds
// case over all of Unicode, levenshteinDistance and utf16Length. They work on UTF-16 text and are
// registered for UTF-16 and UTF-8 callers alike.
#ifndef STORAGE_HLVSTORAGESQLFUNCTIONS_H_
#define STORAGE_HLVSTORAGESQLFUNCTIONS_H_

#include <sqlite3.h>
#include <stddef.h>

namespace halvane::storage {

// Registers the functions on aDB; the first SQLite failure, else SQLITE_OK.
int registerSqlFunctions(sqlite3* aDB);

// LIKE over UTF-16 code units, case folded per unit; aEscape 0 means none. The wildcards are
// tested before the escape, so an escape of '%' or '_' keeps the wildcard meaning. Iterative,
// with one backtrack point, so a long pattern needs no stack.
int matchLikePattern(const char16_t* aPattern, size_t aPatternLength, const char16_t* aText,
                     size_t aTextLength, char16_t aEscape);

// The edit distance with unit costs between two UTF-16 texts, compared by code unit.
int levenshteinDistance(const char16_t* aA, size_t aALength, const char16_t* aB,
                        size_t aBLength);

}  // namespace halvane::storage

#endif  // STORAGE_HLVSTORAGESQLFUNCTIONS_H_
