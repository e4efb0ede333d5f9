// The flat functions through which the engine's localisation classes own Lexwell bundles and
// resources. Engine strings in are read as UTF-8 with invalid sequences replaced by U+FFFD;
// error texts come back appended to engine arrays. One thread owns each object.
#ifndef INTL_LEXWELL_LEXWELLFFI_H_
#define INTL_LEXWELL_LEXWELLFFI_H_

#include <stdint.h>

#include "intl/lexwell/LexwellBundle.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::lexwell {

// One argument from the engine: value kind 0 is a number, anything else a string.
struct LocalizationArg {
  const bqCString* name;
  uint8_t kind;
  double number;
  const bqCString* string;
};

struct LexwellTextElementItem {
  bqCString id;
  bqCString attr;
  bqCString text;
};

LexwellBundle* lexwell_bundle_new(const bqCString* aLocales, size_t aCount, bool aUseIsolating,
                                  const bqACString* aPseudoStrategy);
LexwellBundle* lexwell_bundle_new_single(const bqACString& aLocale, bool aUseIsolating,
                                         const bqACString* aPseudoStrategy);
void lexwell_bundle_destroy(LexwellBundle* aBundle);
void lexwell_bundle_get_locales(const LexwellBundle* aBundle, bqTArray<bqCString>& aOut);
bool lexwell_bundle_has_message(const LexwellBundle* aBundle, const bqACString& aId);
bool lexwell_bundle_get_message(const LexwellBundle* aBundle, const bqACString& aId,
                                bool* aHasValue, bqTArray<bqCString>& aAttributes);
void lexwell_bundle_add_resource(LexwellBundle* aBundle, LexwellResource* aResource,
                                 bool aAllowOverrides, bqTArray<bqCString>& aErrors);
bool lexwell_bundle_format_pattern(LexwellBundle* aBundle, const bqACString& aId,
                                   const bqACString& aAttribute,
                                   const bqTArray<LocalizationArg>& aArgs, bqACString& aValue,
                                   bqTArray<bqCString>& aErrors);
LexwellResource* lexwell_resource_new(const bqACString& aSource, bool* aHasErrors);
void lexwell_resource_addref(LexwellResource* aResource);
void lexwell_resource_release(LexwellResource* aResource);
void lexwell_resource_get_text_elements(const LexwellResource* aResource,
                                        bqTArray<LexwellTextElementItem>& aOut);

// The engine's argument records as named values (a name given twice keeps the last value).
LexwellArgs ArgsFromEngine(const bqTArray<LocalizationArg>& aArgs);
// UTF-8 with each invalid sequence replaced by U+FFFD.
std::string Utf8Lossy(const char* aData, size_t aLength);

}  // namespace halvane::lexwell

#endif  // INTL_LEXWELL_LEXWELLFFI_H_
