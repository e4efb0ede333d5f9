// The compact form of a locale that the runtime and realms cache: language, script and region
// only, in ten bytes, so that locale-dependent data (time-zone names ...) can be keyed cheaply.
// Unparsable input gives "und" (undetermined, no script, no region).
#ifndef JS_SRC_VM_COMPACTLOCALE_H_
#define JS_SRC_VM_COMPACTLOCALE_H_

#include <stddef.h>
#include <string.h>

#include <string_view>

namespace js {

struct CompactLocale {
  // Two or three lower-case letters; a two-letter language leaves byte 2 zero.
  char language[3] = {};
  // Title-case four letters, or all zero.
  char script[4] = {};
  // Two upper-case letters (byte 2 zero) or three digits, or all zero.
  char region[3] = {};

  static CompactLocale Und() {
    CompactLocale locale;
    memcpy(locale.language, "und", 3);
    return locale;
  }
  std::string_view Language() const { return Field(language, sizeof language); }
  std::string_view Script() const { return Field(script, sizeof script); }
  std::string_view Region() const { return Field(region, sizeof region); }
  bool IsUndetermined() const { return *this == Und(); }
  bool operator==(const CompactLocale& aOther) const {
    return memcmp(this, &aOther, sizeof(CompactLocale)) == 0;
  }

 private:
  static std::string_view Field(const char* aChars, size_t aSize) {
    size_t length = 0;
    while (length < aSize && aChars[length]) ++length;
    return {aChars, length};
  }
};
static_assert(sizeof(CompactLocale) == 10);

struct SimpleLocaleTag {
  CompactLocale locale;
  // Characters the parser left unread.
  size_t remaining = 0;
  bool success = false;
};

// The case-sensitive fast parser of "ll[-_]Ssss[-_]RR" tags ("-" or "_" between subtags);
// everything after the region, or after the first subtag it does not take, is left unread.
SimpleLocaleTag ParseSimpleLocaleTag(const char* aText, size_t aLength);
// Alias replacement of language, script and region through the locale library.
CompactLocale CanonicalizeCompactLocale(const CompactLocale& aLocale);
// The subtags of a BCP 47 tag (a realm's override, a runtime's explicit default).
CompactLocale CompactLocaleFromString(const char* aText, size_t aLength);
// The subtags of the internationalisation library's default locale.
CompactLocale DefaultCompactLocale();

}  // namespace js

#endif  // JS_SRC_VM_COMPACTLOCALE_H_
