// The six collators of the application locale over ICU, and their SQLite collations.
#include "intl/components/AppCollator.h"

#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include "intl/components/Locale.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// Written by app_collator_init only; read by every comparison.
UCollator* sCollators[6] = {};

UCollator* Make(const char* aLocale, UColAttributeValue aStrength, UColAttributeValue aNumeric,
                bool aCaseLevel) {
  UErrorCode status = U_ZERO_ERROR;
  UCollator* collator = ucol_open(aLocale, &status);
  if (U_FAILURE(status)) HLV_CRASH("Unable to create the application collator");
  ucol_setStrength(collator, aStrength);
  if (aNumeric != UCOL_DEFAULT) ucol_setAttribute(collator, UCOL_NUMERIC_COLLATION, aNumeric, &status);
  if (aCaseLevel) ucol_setAttribute(collator, UCOL_CASE_LEVEL, UCOL_ON, &status);
  if (U_FAILURE(status)) HLV_CRASH("Unable to create the application collator");
  return collator;
}

int Sign(UCollationResult aResult) {
  return aResult == UCOL_LESS ? -1 : aResult == UCOL_GREATER ? 1 : 0;
}

int CompareUtf8With(UCollator* aCollator, const char* aLeft, size_t aLeftLength,
                    const char* aRight, size_t aRightLength) {
  UErrorCode status = U_ZERO_ERROR;
  UCollationResult result = ucol_strcollUTF8(aCollator, aLeft, int32_t(aLeftLength), aRight,
                                             int32_t(aRightLength), &status);
  return U_FAILURE(status) ? 0 : Sign(result);
}

int SqliteUtf8(void* aCollator, int aLeftLength, const void* aLeft, int aRightLength,
               const void* aRight) {
  return CompareUtf8With(static_cast<UCollator*>(aCollator), static_cast<const char*>(aLeft),
                         size_t(aLeftLength), static_cast<const char*>(aRight),
                         size_t(aRightLength));
}

int SqliteUtf16(void* aCollator, int aLeftLength, const void* aLeft, int aRightLength,
                const void* aRight) {
  // SQLite passes byte counts.
  return Sign(ucol_strcoll(static_cast<UCollator*>(aCollator),
                           static_cast<const UChar*>(aLeft), aLeftLength / 2,
                           static_cast<const UChar*>(aRight), aRightLength / 2));
}

}  // namespace

extern "C" {

void app_collator_init(const bqACString* aLocale) {
  halvane::intl::Locale tag;
  bqCString icuLocale;  // empty: the root collation
  if (aLocale &&
      halvane::intl::LocaleParser::TryParse(aLocale->AsSpan(), tag).isOk() &&
      tag.Canonicalize().isOk()) {
    bqCString text;
    tag.ToString(text);
    char id[ULOC_FULLNAME_CAPACITY];
    UErrorCode status = U_ZERO_ERROR;
    int32_t length = uloc_forLanguageTag(text.get(), id, sizeof id, nullptr, &status);
    if (U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING &&
        !text.EqualsLiteral("und")) {
      icuLocale.AssignChars(id, size_t(length));
    }
  }
  const char* locale = icuLocale.get();
  UCollator* fresh[6];
  fresh[5] = Make(locale, UCOL_TERTIARY, UCOL_DEFAULT, false);
  fresh[1] = Make(locale, UCOL_TERTIARY, UCOL_ON, false);
  fresh[4] = Make(locale, UCOL_SECONDARY, UCOL_DEFAULT, false);
  fresh[2] = Make(locale, UCOL_PRIMARY, UCOL_DEFAULT, false);
  fresh[0] = Make(locale, UCOL_PRIMARY, UCOL_ON, false);
  fresh[3] = Make(locale, UCOL_PRIMARY, UCOL_DEFAULT, true);
  for (int i = 0; i < 6; ++i) {
    UCollator* old = sCollators[i];
    sCollators[i] = fresh[i];
    if (old) ucol_close(old);
  }
}

int app_collator_compare_utf16(const char16_t* aLeft, size_t aLeftLength, const char16_t* aRight,
                               size_t aRightLength) {
  HLV_RELEASE_ASSERT(sCollators[0]);
  return Sign(ucol_strcoll(sCollators[0], reinterpret_cast<const UChar*>(aLeft),
                           int32_t(aLeftLength), reinterpret_cast<const UChar*>(aRight),
                           int32_t(aRightLength)));
}

int app_collator_compare_utf8(const char* aLeft, size_t aLeftLength, const char* aRight,
                              size_t aRightLength) {
  HLV_RELEASE_ASSERT(sCollators[0]);
  return CompareUtf8With(sCollators[0], aLeft, aLeftLength, aRight, aRightLength);
}

}  // extern "C"

namespace halvane::intl {

int RegisterLocaleCollations(sqlite3* aConnection) {
  struct Collation {
    const char* mName;
    int mSlot;
  } collations[] = {{"locale", 2},
                    {"locale_case_sensitive", 3},
                    {"locale_accent_sensitive", 4},
                    {"locale_case_accent_sensitive", 5}};
  for (const Collation& c : collations) {
    UCollator* collator = sCollators[c.mSlot];
    if (!collator) return SQLITE_MISUSE;
    int rc = sqlite3_create_collation_v2(aConnection, c.mName, SQLITE_UTF8, collator, SqliteUtf8,
                                         nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_collation_v2(aConnection, c.mName, SQLITE_UTF16, collator, SqliteUtf16,
                                     nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace halvane::intl
