// matchLikePattern against a plain recursive reference, and on ASCII input without an escape
// against SQLite's own LIKE (a raw connection, which has no override).
#include <sqlite3.h>
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "storage/hlvStorageSQLFunctions.h"

namespace {

char16_t Lower(char16_t aUnit) { return aUnit >= u'A' && aUnit <= u'Z' ? aUnit + 32 : aUnit; }

// The matcher as its definition reads, one recursion per '%' (ASCII case folding suffices for
// the ASCII alphabet the fuzzer uses).
int Reference(const char16_t* p, const char16_t* pEnd, const char16_t* t, const char16_t* tEnd,
              char16_t aEscape) {
  bool lastWasEscape = false;
  while (p < pEnd) {
    if (!lastWasEscape && *p == u'_') {
      if (t == tEnd) return 0;
      ++t;
      ++p;
      continue;
    }
    if (!lastWasEscape && *p == u'%') {
      while (p < pEnd && (*p == u'%' || *p == u'_')) {
        if (*p == u'_') {
          if (t == tEnd) return 0;
          ++t;
        }
        ++p;
      }
      if (p == pEnd) return 1;
      if (t == tEnd) return 0;
      for (; t < tEnd; ++t) {
        if (Reference(p, pEnd, t, tEnd, aEscape)) return 1;
      }
      return 0;
    }
    if (!lastWasEscape && *p == aEscape) {
      lastWasEscape = true;
      ++p;
      continue;
    }
    if (t == tEnd || Lower(*p) != Lower(*t)) return 0;
    ++p;
    ++t;
    lastWasEscape = false;
  }
  return t == tEnd;
}

sqlite3* RawConnection() {
  static sqlite3* sDb = [] {
    sqlite3* db = nullptr;
    sqlite3_open_v2(":memory:", &db, SQLITE_OPEN_READWRITE, "unix");
    return db;
  }();
  return sDb;
}

int SqliteLike(const std::string& aPattern, const std::string& aText) {
  static sqlite3_stmt* sStatement = [] {
    sqlite3_stmt* statement = nullptr;
    sqlite3_prepare_v2(RawConnection(), "SELECT ?2 LIKE ?1", -1, &statement, nullptr);
    return statement;
  }();
  sqlite3_bind_text(sStatement, 1, aPattern.data(), int(aPattern.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(sStatement, 2, aText.data(), int(aText.size()), SQLITE_TRANSIENT);
  int result = -1;
  if (sqlite3_step(sStatement) == SQLITE_ROW) {
    result = sqlite3_column_int(sStatement, 0);
  }
  sqlite3_reset(sStatement);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Both references take exponential time on patterns with many '%': keep inputs short.
  if (aSize < 2 || aSize > 40) {
    return 0;
  }
  // A small alphabet so that matches happen: letters of both cases, the wildcards, the escape.
  static const char kAlphabet[] = "aAbB%_\\c";
  const size_t split = aData[0] % aSize;
  const bool useEscape = aData[1] & 1;
  std::u16string pattern, text;
  std::string narrowPattern, narrowText;
  for (size_t i = 2; i < aSize; ++i) {
    const char c = kAlphabet[aData[i] % (sizeof(kAlphabet) - 1)];
    if (i < split) {
      pattern.push_back(char16_t(c));
      narrowPattern.push_back(c);
    } else if (c != '%' && c != '_') {
      text.push_back(char16_t(c));
      narrowText.push_back(c);
    }
  }
  const char16_t escape = useEscape ? u'\\' : 0;
  const int ours = halvane::storage::matchLikePattern(pattern.data(), pattern.size(), text.data(),
                                                      text.size(), escape);
  const int reference = Reference(pattern.data(), pattern.data() + pattern.size(), text.data(),
                                  text.data() + text.size(), escape);
  if (ours != reference) {
    abort();
  }
  if (!useEscape && SqliteLike(narrowPattern, narrowText) != ours) {
    abort();
  }
  return 0;
}
