// The six collators of the application locale over ICU, and their SQLite collations.
#include "intl/components/AppCollator.h"

#include <sqlite3.h>
#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "intl/components/Locale.h"
#include "platform/hlvglue/Assertions.h"

namespace {

// Written by the initialisations; read by every comparison. A collator is never closed: SQLite
// connections on other threads may still be comparing with one that a later initialisation
// replaced, so replaced collators are kept for the life of the process.
std::atomic<UCollator*> sCollators[6] = {};
std::mutex sRetiredLock;
std::vector<UCollator*>* sRetired = nullptr;  // guarded by sRetiredLock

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

void InitCollators(const bqACString* aLocale, bool aOnlyIfEmpty);

// The collator of a slot for an SQLite collation, which a connection may use before anyone
// initialised the collators: then they are made for the root collation.
UCollator* CollatorForSqlite(void* aSlot) {
  auto* slot = static_cast<std::atomic<UCollator*>*>(aSlot);
  UCollator* collator = slot->load(std::memory_order_acquire);
  if (!collator) {
    InitCollators(nullptr, true);
    collator = slot->load(std::memory_order_acquire);
  }
  return collator;
}

int SqliteUtf8(void* aSlot, int aLeftLength, const void* aLeft, int aRightLength,
               const void* aRight) {
  return CompareUtf8With(CollatorForSqlite(aSlot), static_cast<const char*>(aLeft),
                         size_t(aLeftLength), static_cast<const char*>(aRight),
                         size_t(aRightLength));
}

int SqliteUtf16(void* aSlot, int aLeftLength, const void* aLeft, int aRightLength,
                const void* aRight) {
  // SQLite passes byte counts.
  return Sign(ucol_strcoll(CollatorForSqlite(aSlot), static_cast<const UChar*>(aLeft),
                           aLeftLength / 2, static_cast<const UChar*>(aRight), aRightLength / 2));
}

void InitCollators(const bqACString* aLocale, bool aOnlyIfEmpty) {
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
  std::lock_guard<std::mutex> lock(sRetiredLock);
  if (!sRetired) sRetired = new std::vector<UCollator*>();
  for (int i = 0; i < 6; ++i) {
    UCollator* old = sCollators[i].load(std::memory_order_relaxed);
    if (aOnlyIfEmpty && old) {
      // The application's collators came first.
      sRetired->push_back(fresh[i]);
      continue;
    }
    sCollators[i].store(fresh[i], std::memory_order_release);
    if (old) sRetired->push_back(old);
  }
}

}  // namespace

extern "C" {

void app_collator_init(const bqACString* aLocale) { InitCollators(aLocale, false); }

int app_collator_compare_utf16(const char16_t* aLeft, size_t aLeftLength, const char16_t* aRight,
                               size_t aRightLength) {
  UCollator* collator = sCollators[0].load(std::memory_order_acquire);
  HLV_RELEASE_ASSERT(collator);
  return Sign(ucol_strcoll(collator, reinterpret_cast<const UChar*>(aLeft),
                           int32_t(aLeftLength), reinterpret_cast<const UChar*>(aRight),
                           int32_t(aRightLength)));
}

int app_collator_compare_utf8(const char* aLeft, size_t aLeftLength, const char* aRight,
                              size_t aRightLength) {
  UCollator* collator = sCollators[0].load(std::memory_order_acquire);
  HLV_RELEASE_ASSERT(collator);
  return CompareUtf8With(collator, aLeft, aLeftLength, aRight, aRightLength);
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
    // The slot, not its collator: a later initialisation reaches connections opened before it.
    void* slot = &sCollators[c.mSlot];
    int rc =
        sqlite3_create_collation_v2(aConnection, c.mName, SQLITE_UTF8, slot, SqliteUtf8, nullptr);
    if (rc != SQLITE_OK) return rc;
    rc = sqlite3_create_collation_v2(aConnection, c.mName, SQLITE_UTF16, slot, SqliteUtf16,
                                     nullptr);
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

}  // namespace halvane::intl
