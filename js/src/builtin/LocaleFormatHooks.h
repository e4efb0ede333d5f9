// What the Number and Date natives need of the internationalisation built-ins: the locale forms
// of toLocaleString, toLocaleDateString and toLocaleTimeString. Until those exist the defaults
// give the toString forms of the default locale.
#ifndef JS_SRC_BUILTIN_LOCALEFORMATHOOKS_H_
#define JS_SRC_BUILTIN_LOCALEFORMATHOOKS_H_

#include "js/src/vm/Value.h"
#include "kelcom/base/Seam.h"

class JSString;
struct JSContext;

namespace js {

enum class DateLocaleKind { DateTime = 0, Date = 1, Time = 2 };

struct LocaleFormatHooks {
  // A number in the locale and options given (undefined when absent); null after reporting.
  // Without the internationalisation built-ins: the radix-10 text.
  JSString* (*formatNumber)(JSContext* aCx, double aValue, const JS::Value& aLocales,
                            const JS::Value& aOptions);
  // A valid time value in the locale and options given; null after reporting. Without the
  // internationalisation built-ins: the toString, toDateString or toTimeString form.
  JSString* (*formatDate)(JSContext* aCx, double aTime, DateLocaleKind aKind,
                          const JS::Value& aLocales, const JS::Value& aOptions);
};

halvane::Seam<LocaleFormatHooks>& LocaleFormatSeam();
inline const LocaleFormatHooks& GetLocaleFormatHooks() { return LocaleFormatSeam().Get(); }

}  // namespace js

#endif  // JS_SRC_BUILTIN_LOCALEFORMATHOOKS_H_
