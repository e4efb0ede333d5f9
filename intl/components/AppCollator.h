// Process-wide collators of the application locale, for sorting user-visible text: six
// collators built once at start-up from the first app locale, two comparison functions (slot 0:
// primary strength, numeric ordering) and the four SQLite collations over slots 2 to 5.
// Initialise on the main thread before any comparison; comparisons may then run on any thread
// (the storage threads' SQLite callbacks among them). A further initialisation replaces the
// collators for later comparisons; the replaced ones stay valid. The SQLite collations may be
// registered before the initialisation: a comparison through them before it uses the root
// collation.
#ifndef INTL_COMPONENTS_APPCOLLATOR_H_
#define INTL_COMPONENTS_APPCOLLATOR_H_

#include <stddef.h>
#include <stdint.h>

#include "kelcom/strings/bqString.h"

struct sqlite3;

extern "C" {
// An unparsable locale gives the root collation; a collator that cannot be made stops the
// process.
void app_collator_init(const bqACString* aLocale);
// -1, 0 or 1.
int app_collator_compare_utf16(const char16_t* aLeft, size_t aLeftLength, const char16_t* aRight,
                               size_t aRightLength);
int app_collator_compare_utf8(const char* aLeft, size_t aLeftLength, const char* aRight,
                              size_t aRightLength);
}

namespace halvane::intl {

// Registers "locale" (case and accents ignored), "locale_case_sensitive" (with case level),
// "locale_accent_sensitive" (secondary) and "locale_case_accent_sensitive" (tertiary) on the
// connection, for UTF-8 and UTF-16 text. The first SQLite error code, or SQLITE_OK.
int RegisterLocaleCollations(sqlite3* aConnection);

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_APPCOLLATOR_H_
