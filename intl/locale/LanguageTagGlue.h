// Well-formedness of BCP 47 language tags after RFC 5646 (extended-language subtags, the 26
// grandfathered tags, private use) and the extended filtering of RFC 4647 between a tag and a
// language range. Pure functions; any thread.
//
//   LanguageTagHandle* tag = language_tag_parse(&text);  // borrows text's bytes
//   bool covered = tag && language_tag_matches_range(tag, &range);
//   language_tag_free(tag);
#ifndef INTL_LOCALE_LANGUAGETAGGLUE_H_
#define INTL_LOCALE_LANGUAGETAGGLUE_H_

#include <stdint.h>

#include "kelcom/strings/bqString.h"

// A parsed tag: a view of the caller's text, which must outlive the handle unchanged, and the
// end offsets of its parts (each equal to the previous one when the part is absent).
struct LanguageTagHandle {
  const char* mText;
  uint32_t mLength;
  uint32_t mLanguageEnd;
  uint32_t mExtlangEnd;
  uint32_t mScriptEnd;
  uint32_t mRegionEnd;
  uint32_t mVariantEnd;
  uint32_t mExtensionEnd;
};

extern "C" {
// Null when the text is not UTF-8 or not a well-formed tag.
LanguageTagHandle* language_tag_parse(const bqACString* aText);
bool language_tag_matches_range(const LanguageTagHandle* aTag, const bqACString* aRange);
void language_tag_free(LanguageTagHandle* aTag);
}

#endif  // INTL_LOCALE_LANGUAGETAGGLUE_H_
