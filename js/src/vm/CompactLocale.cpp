/*
 * Reduces locale tags to a fixed-size language, script and region. A strict parser handles plainly
 * written tags without the locale library's parser, and CompactLocaleFromString falls back to that
 * parser for everything else. Successfully parsed input then goes through alias replacement, while
 * input that cannot be represented becomes "und".
 */
#include "js/src/vm/CompactLocale.h"

#include <unicode/uloc.h>

#include <span>

#include "intl/components/Locale.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

bool IsLower(char aChar) { return aChar >= 'a' && aChar <= 'z'; }
bool IsUpper(char aChar) { return aChar >= 'A' && aChar <= 'Z'; }
bool IsDigit(char aChar) { return aChar >= '0' && aChar <= '9'; }
bool IsSeparator(char aChar) { return aChar == '-' || aChar == '_'; }

// Whether a subtag of aLength characters starts the rest: either it is all that remains or a
// separator follows it.
bool SubtagEndsAt(const char* aText, size_t aRest, size_t aLength) {
  // The separator is read only when aRest is larger than aLength, so the check never reads past
  // the end of the text.
  return aRest == aLength || (aRest > aLength && IsSeparator(aText[aLength]));
}

// Counts the separator after the subtag too: "en" in "en-US" consumes 3 characters, the final "US"
// only 2. SubtagEndsAt must have accepted the length first.
size_t Consumed(size_t aRest, size_t aLength) { return aRest == aLength ? aLength : aLength + 1; }

CompactLocale FromLocale(const halvane::intl::Locale& aTag) {
  // The fields start zeroed, so shorter subtags stay zero-padded, which the bytewise comparison of
  // CompactLocale depends on.
  CompactLocale out;
  memcpy(out.language, aTag.Language().Chars(), aTag.Language().Length());
  memcpy(out.script, aTag.Script().Chars(), aTag.Script().Length());
  memcpy(out.region, aTag.Region().Chars(), aTag.Region().Length());
  return out;
}

// Alias replacement of the base name; only variant subtags can make it fail.
void Canonicalize(halvane::intl::Locale& aTag) {
  halvane::intl::CanonResult result = aTag.CanonicalizeBaseName();
  HLV_RELEASE_ASSERT(result.isOk(),
                     "canonicalization is infallible when no variant subtags are present");
}

}  // namespace

SimpleLocaleTag ParseSimpleLocaleTag(const char* aText, size_t aLength) {
  SimpleLocaleTag result;
  const char* p = aText;
  size_t rest = aLength;
  size_t language = 0;
  if (rest >= 2 && IsLower(p[0]) && IsLower(p[1]) && SubtagEndsAt(p, rest, 2)) {
    language = 2;
  } else if (rest >= 3 && IsLower(p[0]) && IsLower(p[1]) && IsLower(p[2]) &&
             SubtagEndsAt(p, rest, 3)) {
    language = 3;
  } else {
    return result;
  }
  memcpy(result.locale.language, p, language);
  size_t used = Consumed(rest, language);
  p += used;
  rest -= used;

  // A subtag that is not a script leaves p in place and is tried as a region next. For
  // "zh_Hant_TW", rest goes from 10 to 7 after the language, to 2 after the script and to 0 after
  // the region.
  if (rest >= 4 && SubtagEndsAt(p, rest, 4) && IsUpper(p[0]) && IsLower(p[1]) && IsLower(p[2]) &&
      IsLower(p[3])) {
    memcpy(result.locale.script, p, 4);
    used = Consumed(rest, 4);
    p += used;
    rest -= used;
  }

  if (rest >= 2 && SubtagEndsAt(p, rest, 2) && IsUpper(p[0]) && IsUpper(p[1])) {
    memcpy(result.locale.region, p, 2);
    used = Consumed(rest, 2);
    p += used;
    rest -= used;
  } else if (rest >= 3 && SubtagEndsAt(p, rest, 3) && IsDigit(p[0]) && IsDigit(p[1]) &&
             IsDigit(p[2])) {
    memcpy(result.locale.region, p, 3);
    used = Consumed(rest, 3);
    p += used;
    rest -= used;
  }
  // Unread text is not a failure: "en-US-u-ca" succeeds with 4 characters remaining, and the
  // caller decides whether that matters.
  result.remaining = rest;
  result.success = true;
  return result;
}

CompactLocale CanonicalizeCompactLocale(const CompactLocale& aLocale) {
  halvane::intl::Locale tag;
  tag.Language().Set(aLocale.Language());
  tag.Script().Set(aLocale.Script());
  tag.Region().Set(aLocale.Region());
  Canonicalize(tag);
  return FromLocale(tag);
}

CompactLocale CompactLocaleFromString(const char* aText, size_t aLength) {
  SimpleLocaleTag simple = ParseSimpleLocaleTag(aText, aLength);
  if (simple.success && simple.remaining == 0) return CanonicalizeCompactLocale(simple.locale);

  halvane::intl::Locale tag;
  if (halvane::intl::LocaleParser::TryParse(std::span<const char>(aText, aLength), tag).isErr()) {
    return CompactLocale::Und();
  }
  // Variants have no place in the compact form, and removing them first is what the assertion in
  // Canonicalize relies on.
  tag.Variants().Clear();
  Canonicalize(tag);
  // The language field holds three letters, so a longer language subtag cannot be stored.
  if (tag.Language().Length() >= 4) return CompactLocale::Und();
  return FromLocale(tag);
}

CompactLocale DefaultCompactLocale() {
  const char* id = uloc_getDefault();
  // The library's default may carry more than the compact form keeps, so the remainder is ignored:
  // "en_US_POSIX" leaves 5 characters unread and still gives en and US.
  SimpleLocaleTag simple = ParseSimpleLocaleTag(id, strlen(id));
  if (!simple.success) return CompactLocale::Und();
  return CanonicalizeCompactLocale(simple.locale);
}

}  // namespace js
