// The ICU defaults of the String methods' locale services: language tags canonicalized by ICU,
// the default locale's language, and ICU collators (the root collator for no locale), the last
// one kept for the next call with the same locale.
#include "js/src/builtin/StringLocale.h"

#include <string.h>

#include <string>

#include <unicode/ucol.h>
#include <unicode/uloc.h>

#include "js/src/vm/CommonNames.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeOps.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// The tag's text when every unit is ASCII; false otherwise.
bool TagText(JSContext* aCx, JSString* aTag, std::string* aOut) {
  // A false result has two meanings: flattening failed with an exception pending, or the text is
  // not usable ASCII and nothing is pending. Callers tell them apart through the context.
  JSString* flat = FlattenString(aCx, aTag);
  if (!flat) return false;
  aOut->clear();
  for (uint32_t i = 0; i < flat->Length(); ++i) {
    char16_t c = flat->CharAt(i);
    // NUL is refused as well, so that c_str() later shows ICU the complete text and not a prefix.
    if (c == 0 || c > 127) return false;
    aOut->push_back(char(c));
  }
  return true;
}

// The canonical form of one tag; null after reporting an invalid one.
JSString* CanonicalizeTag(JSContext* aCx, JSString* aTag) {
  std::string text;
  if (!TagText(aCx, aTag, &text)) {
    if (aCx->IsExceptionPending()) return nullptr;
    text.clear();  // not ASCII: never a tag
  }
  char locale[ULOC_FULLNAME_CAPACITY];
  char canonical[ULOC_FULLNAME_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  int32_t parsed = 0;
  int32_t length = 0;
  bool ok = !text.empty();
  if (ok) {
    uloc_forLanguageTag(text.c_str(), locale, sizeof locale, &parsed, &status);
    // ICU can stop at an ill-formed part and still succeed with what came before, so the consumed
    // length must equal the full length.
    ok = U_SUCCESS(status) && parsed == int32_t(text.size()) && locale[0];
  }
  if (ok) {
    length = uloc_toLanguageTag(locale, canonical, sizeof canonical, true, &status);
    ok = U_SUCCESS(status) && length > 0;
  }
  if (ok && strncmp(canonical, "und", 3) != 0) {
    // ICU also replaces language aliases ("tur" by "tr"); the tag keeps its own language.
    size_t language = strcspn(text.c_str(), "-_");
    // Only the lengths of the two language parts are compared. For "tur-TR" with ICU answering
    // "tr-TR" they are 3 and 2, and the tag is rebuilt as "tur" plus "-TR"; a replacement of equal
    // length is kept.
    size_t canonicalLanguage = strcspn(canonical, "-");
    if (language != canonicalLanguage && language < sizeof canonical) {
      std::string rebuilt(text, 0, language);
      // The language is taken from the caller's text, which may be in upper case, so it is lowered
      // to the canonical form.
      for (char& c : rebuilt) c = char(c >= 'A' && c <= 'Z' ? c + 32 : c);
      rebuilt += canonical + canonicalLanguage;
      // The strict comparison leaves room for the terminator copied below; a tag that would not
      // fit keeps ICU's form.
      if (rebuilt.size() < sizeof canonical) {
        memcpy(canonical, rebuilt.c_str(), rebuilt.size() + 1);
        length = int32_t(rebuilt.size());
      }
    }
  }
  if (!ok) {
    EngineVector<char, 64> shown;
    if (!ValueMessageText(aCx, JS::StringValue(aTag), &shown)) return nullptr;
    (void)ReportErrorNumberUTF8(aCx, JSMSG_INVALID_LANGUAGE_TAG, shown.Begin());
    return nullptr;
  }
  return NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(canonical),
                             size_t(length));
}

bool DefaultCanonicalizeFirstLocale(JSContext* aCx, const JS::Value& aLocales,
                                    JSString** aFirst) {
  *aFirst = nullptr;
  // Success with a null *aFirst means that no locale was requested, and an empty list ends the
  // same way.
  if (aLocales.IsUndefined()) return true;
  if (aLocales.IsString()) {
    *aFirst = CanonicalizeTag(aCx, aLocales.ToString());
    return *aFirst != nullptr;
  }
  JSObject* list = ConvertValueToObject(aCx, aLocales);
  if (!list) return false;
  JS::Value lengthValue;
  if (!GetPropertyOfObject(aCx, list, PropertyKey::NonIntAtom(
                                          aCx->runtime()->commonNames[cn::length]),
                           &lengthValue)) {
    return false;
  }
  double length;
  if (!ConvertValueToNumber(aCx, lengthValue, &length)) return false;
  // The loop goes through the whole list even after the first tag is found, so an invalid later
  // element still raises its error. A NaN length fails the comparison at once and acts as an empty
  // list.
  for (uint32_t i = 0; double(i) < length; ++i) {
    JS::Value element;
    if (!GetPropertyOfObject(aCx, list, PropertyKey::Int(i), &element)) return false;
    // Tested before the string conversion, which would otherwise turn a number or a boolean into
    // text and accept it as a candidate tag.
    if (!element.IsString() && !element.IsObject()) {
      return ReportErrorNumberASCII(aCx, JSMSG_INVALID_LOCALES_ELEMENT);
    }
    JSString* tag = ConvertValueToString(aCx, element);
    if (!tag) return false;
    JSString* canonical = CanonicalizeTag(aCx, tag);
    if (!canonical) return false;
    if (!*aFirst) *aFirst = canonical;
  }
  return true;
}

// The returned pointer refers to a per-thread buffer that the next call on the same thread
// overwrites, so it must not be freed or kept. A failure yields an empty string.
const char* DefaultLanguage(JSContext*) {
  static thread_local char sLanguage[ULOC_LANG_CAPACITY];
  UErrorCode status = U_ZERO_ERROR;
  uloc_getLanguage(uloc_getDefault(), sLanguage, sizeof sLanguage, &status);
  if (U_FAILURE(status)) sLanguage[0] = 0;
  return sLanguage;
}

// Owns its collator and pairs it with the locale name it was opened for. DefaultCompare keeps one
// per thread, so the destructor closes the collator when the thread ends.
struct CollatorCache {
  std::string locale;
  UCollator* collator = nullptr;
  ~CollatorCache() {
    if (collator) ucol_close(collator);
  }
};

// Widens either string width to UTF-16, the form ucol_strcoll takes. The vector must be empty on
// entry, since the units are copied to its beginning.
bool CopyUnits(JSContext* aCx, JSString* aString, EngineVector<char16_t, 64>* aOut) {
  JSString* flat = FlattenString(aCx, aString);
  if (!flat) return false;
  if (!aOut->GrowBy(flat->Length())) {
    aCx->ReportOutOfMemory();
    return false;
  }
  CopyChars(aOut->Begin(), flat);
  return true;
}

bool DefaultCompare(JSContext* aCx, const JS::Value& aLocales, const JS::Value& aOptions,
                    JSString* aA, JSString* aB, int32_t* aResult) {
  JSString* first = nullptr;
  if (!DefaultCanonicalizeFirstLocale(aCx, aLocales, &first)) return false;
  // Options are read by the Intl collator; without it they are converted to an object only.
  if (!aOptions.IsUndefined() && !ConvertValueToObject(aCx, aOptions)) return false;
  // The identity shortcut comes after the locales and options are processed, because those
  // conversions can fail and their errors must surface even when a string is compared with itself.
  if (aA == aB) {
    *aResult = 0;
    return true;
  }
  std::string locale;
  if (first && !TagText(aCx, first, &locale)) return false;
  static thread_local CollatorCache sCache;
  // The null test matters on the first call without a locale: the cached name starts out empty and
  // would match although no collator is open.
  if (!sCache.collator || sCache.locale != locale) {
    if (sCache.collator) ucol_close(sCache.collator);
    UErrorCode status = U_ZERO_ERROR;
    sCache.collator = ucol_open(locale.c_str(), &status);
    sCache.locale = locale;
    if (U_FAILURE(status)) {
      // Clearing the pointer after a failed open makes the next call try again, even for the same
      // locale, and keeps the destructor from closing anything.
      sCache.collator = nullptr;
      return ReportErrorNumberASCII(aCx, JSMSG_INTERNAL_INTL_ERROR);
    }
    // Canonically equivalent strings must compare equal, whatever the locale's default.
    ucol_setAttribute(sCache.collator, UCOL_NORMALIZATION_MODE, UCOL_ON, &status);
  }
  EngineVector<char16_t, 64> a, b;
  if (!CopyUnits(aCx, aA, &a) || !CopyUnits(aCx, aB, &b)) return false;
  UCollationResult r = ucol_strcoll(sCache.collator, reinterpret_cast<const UChar*>(a.Begin()),
                                    int32_t(a.Length()), reinterpret_cast<const UChar*>(b.Begin()),
                                    int32_t(b.Length()));
  *aResult = r == UCOL_LESS ? -1 : r == UCOL_GREATER ? 1 : 0;
  return true;
}

// constinit requires the hook table to be initialized at compile time, so it is ready before any
// dynamic initializer in another source file can use it.
constinit halvane::Seam<StringLocaleHooks> sStringLocaleSeam(
    {.canonicalizeFirstLocale = DefaultCanonicalizeFirstLocale,
     .defaultLanguage = DefaultLanguage,
     .compare = DefaultCompare});

}  // namespace

// The object has internal linkage, so other source files reach it through this accessor; the
// reference names the one shared instance, not a copy.
halvane::Seam<StringLocaleHooks>& StringLocaleSeam() { return sStringLocaleSeam; }

}  // namespace js
