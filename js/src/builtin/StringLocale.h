// What the locale-sensitive String methods need of the Intl services: the first tag of a
// canonicalized locale list, the default language and a collator comparison. The defaults use
// ICU directly (its root collator and its language-tag canonicalisation); the Intl built-ins
// install their own.
#ifndef JS_SRC_BUILTIN_STRINGLOCALE_H_
#define JS_SRC_BUILTIN_STRINGLOCALE_H_

#include <stdint.h>

#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

class JSString;
struct JSContext;

namespace js {

struct StringLocaleHooks {
  // Canonicalizes a locales argument (undefined, a tag or a list of tags) and gives its first
  // tag, or null for an empty list; false after reporting an invalid tag or element.
  bool (*canonicalizeFirstLocale)(JSContext* aCx, const JS::Value& aLocales, JSString** aFirst);
  // The default locale's language subtag ("en", "tr", ...).
  const char* (*defaultLanguage)(JSContext* aCx);
  // Compares two strings with the collator for the locales and options; false after reporting.
  bool (*compare)(JSContext* aCx, const JS::Value& aLocales, const JS::Value& aOptions,
                  JSString* aA, JSString* aB, int32_t* aResult);
};
halvane::Seam<StringLocaleHooks>& StringLocaleSeam();
inline const StringLocaleHooks& GetStringLocaleHooks() { return StringLocaleSeam().Get(); }

}  // namespace js

#endif  // JS_SRC_BUILTIN_STRINGLOCALE_H_
