// Locale negotiation: which of the available locales serve a list of requested ones, in order,
// closed by a default; and the reading of a locale tag as a language identifier that it and the
// locale-dependent defaults share. Pure functions; any thread.
#ifndef INTL_LOCALE_LOCALENEGOTIATION_H_
#define INTL_LOCALE_LOCALENEGOTIATION_H_

#include <stdint.h>

#include <string_view>

#include "intl/components/Locale.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl {

enum class NegotiationStrategy : uint8_t { Filtering = 0, Matching = 1, Lookup = 2 };

// A language identifier from a locale tag: "ja-JP-mac" in any case is ja-JP-macos; the text
// from the first "." on is ignored; each subtag is brought to its canonical case (no aliases).
// A language "und" reads as an identifier without language. False when it does not parse.
bool ReadLocaleTag(std::string_view aText, Locale& aId);

// A language identifier (language, script, region, variants) in its canonical case, in place;
// on failure the text becomes "und" and the result is false.
bool CanonicalizeLanguageId(bqACString& aTag);
// Whether a tag is written right to left (its script, or its likely script).
bool LanguageIdIsRTL(const bqACString& aTag);

}  // namespace halvane::intl

extern "C" {
// Appends the chosen caller strings to aResult (after what it holds), the default last.
// Unreadable tags are skipped; an empty or unreadable default means none.
void negotiate_locale_lists(const bqTArray<bqCString>* aRequested,
                            const bqTArray<bqCString>* aAvailable, const bqACString* aDefault,
                            uint8_t aStrategy, bqTArray<bqCString>* aResult);
}

#endif  // INTL_LOCALE_LOCALENEGOTIATION_H_
