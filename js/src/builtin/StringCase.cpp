// Case mapping, trimming and normalization of whole strings. The Unicode data come from ICU:
// the Latin-1 tables are filled from its simple case mappings on first use, two-byte text is
// mapped with its full (context-sensitive, one-to-many) root-locale mappings, and the
// normalizer is its NFC/NFD/NFKC/NFKD instance.
#include <string.h>

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>

#include "js/src/builtin/String.h"
#include "js/src/vm/EngineVector.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

namespace {

// Both tables are filled by the constructor and indexed directly by a Latin-1 byte, so a lookup
// needs no range check. An entry equal to its index means that the character does not change.
struct Latin1CaseTables {
  Latin1Char lower[256];
  // The simple upper case of each byte; 0 for the three whose upper case leaves Latin-1 or
  // is longer than one unit (U+00B5, U+00DF, U+00FF).
  Latin1Char upper[256];
  Latin1CaseTables() {
    for (int c = 0; c < 256; ++c) {
      lower[c] = Latin1Char(u_tolower(c));
      // U+00B5 and U+00FF have upper cases at 256 or above (U+039C and U+0178), so the range test
      // turns them into 0. U+00DF maps to itself in the simple mapping and would look unchanged,
      // hence its own exclusion.
      UChar32 up = u_toupper(c);
      upper[c] = up < 256 && c != 0xDF ? Latin1Char(up) : 0;
    }
  }
};

// The function-local static is built on the first call, and C++ makes that initialization happen
// once even when several threads arrive together.
const Latin1CaseTables& CaseTables() {
  static const Latin1CaseTables sTables;
  return sTables;
}

// Reads the code point at *aIndex (a valid pair as one) and moves past it.
UChar32 NextCodePoint(const char16_t* aChars, size_t aLength, size_t* aIndex) {
  char16_t c = aChars[(*aIndex)++];
  // The index has already moved past the lead here, so it must be checked against the length
  // before the trail is read. A lone surrogate is returned as its own value.
  if (U16_IS_LEAD(c) && *aIndex < aLength && U16_IS_TRAIL(aChars[*aIndex])) {
    return U16_GET_SUPPLEMENTARY(c, aChars[(*aIndex)++]);
  }
  return c;
}

// The index of the first code point that the mapping changes, or aLength.
size_t FirstChanging(const char16_t* aChars, size_t aLength, UProperty aChanges) {
  size_t i = 0;
  while (i < aLength) {
    // NextCodePoint advances i, so the start is saved first; for a surrogate pair the result is
    // then the index of the lead, not of the unit after the pair.
    size_t at = i;
    UChar32 c = NextCodePoint(aChars, aLength, &i);
    // ASCII is decided by range tests, which spares ordinary text a property lookup per character.
    if (c < 128) {
      bool changes = aChanges == UCHAR_CHANGES_WHEN_LOWERCASED ? (c >= 'A' && c <= 'Z')
                                                               : (c >= 'a' && c <= 'z');
      if (changes) return at;
      continue;
    }
    if (u_hasBinaryProperty(c, aChanges)) return at;
  }
  return aLength;
}

using IcuCaseMapper = int32_t (*)(UChar*, int32_t, const UChar*, int32_t, const char*,
                                  UErrorCode*);

// The full mapping of a UTF-16 text with ICU, retried once with the length it asks for.
bool MapWithIcu(JSContext* aCx, IcuCaseMapper aMapper, const char* aLocale,
                const char16_t* aChars, size_t aLength, EngineVector<char16_t, 32>* aOut) {
  // GrowBy raises the vector's length, and that length is passed to ICU as the capacity. The
  // vector must come in empty, because the result is written from its beginning.
  if (!aOut->GrowBy(aLength < 32 ? 32 : aLength)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  UErrorCode status = U_ZERO_ERROR;
  int32_t written = aMapper(reinterpret_cast<UChar*>(aOut->Begin()), int32_t(aOut->Length()),
                            reinterpret_cast<const UChar*>(aChars), int32_t(aLength), aLocale,
                            &status);
  // On overflow ICU returns the length it needs. For 40 units that map to 41, the first buffer
  // holds 40, written is 41, and the vector grows by 1 before the second call.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    // The limit is tested before growing, so an oversized result is reported as an overflow
    // without allocating a buffer for it.
    if (size_t(written) > JSString::kMaxLength) {
      aCx->ReportAllocationOverflow();
      return false;
    }
    if (!aOut->GrowBy(size_t(written) - aOut->Length())) {
      aCx->ReportOutOfMemory();
      return false;
    }
    // ICU functions return at once when the status passed in is already a failure, so without this
    // reset the second call would do nothing.
    status = U_ZERO_ERROR;
    written = aMapper(reinterpret_cast<UChar*>(aOut->Begin()), int32_t(aOut->Length()),
                      reinterpret_cast<const UChar*>(aChars), int32_t(aLength), aLocale, &status);
  }
  if (U_FAILURE(status)) {
    if (status == U_MEMORY_ALLOCATION_ERROR) {
      aCx->ReportOutOfMemory();
    } else {
      (void)ReportErrorNumberASCII(aCx, JSMSG_INTERNAL_INTL_ERROR);
    }
    return false;
  }
  // The first buffer can be as large as 32 units or the input length, so a mapping that fits it
  // has not been through the limit check of the overflow branch.
  if (size_t(written) > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return false;
  }
  // The length was serving as capacity until now; shrinking it makes Length() the size of the
  // mapped text, which the callers rely on.
  aOut->ShrinkTo(size_t(written));
  return true;
}

// This and IcuToUpper share the IcuCaseMapper signature, so MapWithIcu can take either one as a
// pointer and run the same retry logic.
int32_t IcuToLower(UChar* aDest, int32_t aCap, const UChar* aSrc, int32_t aLen,
                   const char* aLocale, UErrorCode* aStatus) {
  return u_strToLower(aDest, aCap, aSrc, aLen, aLocale, aStatus);
}
int32_t IcuToUpper(UChar* aDest, int32_t aCap, const UChar* aSrc, int32_t aLen,
                   const char* aLocale, UErrorCode* aStatus) {
  return u_strToUpper(aDest, aCap, aSrc, aLen, aLocale, aStatus);
}

// Expects a linear two-byte string. The scan for a first change lets unchanged text return itself
// without any allocation.
JSString* MapTwoByte(JSContext* aCx, JSString* aString, bool aUpper) {
  const char16_t* chars = aString->TwoByteChars();
  size_t length = aString->Length();
  size_t first = FirstChanging(chars, length,
                               aUpper ? UCHAR_CHANGES_WHEN_UPPERCASED : UCHAR_CHANGES_WHEN_LOWERCASED);
  if (first == length) return aString;
  EngineVector<char16_t, 32> out;
  // The whole text is mapped, not just the part from the first change, because ICU looks at
  // neighbouring characters: a capital sigma lowers differently at the end of a word. The empty
  // locale name selects ICU's root rules, whereas a null one would select the default locale.
  if (!MapWithIcu(aCx, aUpper ? IcuToUpper : IcuToLower, "", chars, length, &out)) return nullptr;
  return NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, out.Begin(), out.Length());
}

}  // namespace

// Latin-1 letters lower to single Latin-1 characters, so that path keeps both the width and the
// length of the input; two-byte text goes through ICU, where the length can change.
JSString* StringToLowerCase(JSContext* aCx, JSString* aString) {
  JSString* str = FlattenString(aCx, aString);
  if (!str) return nullptr;
  if (str->HasTwoByteChars()) return MapTwoByte(aCx, str, false);
  const Latin1CaseTables& tables = CaseTables();
  const Latin1Char* chars = str->Latin1Chars();
  size_t length = str->Length();
  size_t first = 0;
  while (first < length && tables.lower[chars[first]] == chars[first]) ++first;
  if (first == length) return str;
  EngineVector<Latin1Char, 64> out;
  // The full text is copied first and then rewritten from the first changing index. For "abCd"
  // first is 2, so "ab" stays as copied and the loop stores 'c' and 'd'.
  if (!out.Append(chars, length)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  for (size_t i = first; i < length; ++i) out[i] = tables.lower[chars[i]];
  return NewStringCopyLatin1(aCx, out.Begin(), length);
}

// Upper-casing Latin-1 can widen the text or lengthen it, so a counting pass picks the output
// width and exact size before anything is written.
JSString* StringToUpperCase(JSContext* aCx, JSString* aString) {
  JSString* str = FlattenString(aCx, aString);
  if (!str) return nullptr;
  if (str->HasTwoByteChars()) return MapTwoByte(aCx, str, true);
  const Latin1CaseTables& tables = CaseTables();
  const Latin1Char* chars = str->Latin1Chars();
  size_t length = str->Length();
  // The table's 0 differs from the three special bytes, so they count as changing. A NUL character
  // also has the entry 0, but that equals its own value and it counts as unchanged.
  auto changes = [&](Latin1Char c) { return tables.upper[c] != c; };
  size_t first = 0;
  while (first < length && !changes(chars[first])) ++first;
  if (first == length) return str;
  bool wide = false;
  size_t sharpS = 0;
  for (size_t i = first; i < length; ++i) {
    // Either of these two bytes has an upper case above 0xFF, so a single one forces the whole
    // result to be two-byte.
    wide |= chars[i] == 0xB5 || chars[i] == 0xFF;
    sharpS += chars[i] == 0xDF;
  }
  // Each U+00DF becomes "SS" and adds one unit. For "a" followed by U+00DF, length is 2, sharpS is
  // 1 and total is 3, giving "ASS".
  size_t total = length + sharpS;
  if (total > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  if (wide) {
    EngineVector<char16_t, 32> out;
    // Reserving exactly total units is what permits the unchecked appends below; a change to what
    // the loop emits must be matched in the counting pass.
    if (!out.Reserve(total)) {
      aCx->ReportOutOfMemory();
      return nullptr;
    }
    for (size_t i = 0; i < length; ++i) {
      Latin1Char c = chars[i];
      if (i < first) {
        out.InfallibleAppend(char16_t(c));
      } else if (c == 0xDF) {
        out.InfallibleAppend(u'S');
        out.InfallibleAppend(u'S');
      } else {
        // The two widening characters are tested before the table is read, since their table entry
        // is the 0 marker and not a character.
        out.InfallibleAppend(c == 0xB5 ? u'\u039C' : c == 0xFF ? u'\u0178' : tables.upper[c]);
      }
    }
    return NewStringCopyNDontDeflate<AllowGC::Yes>(aCx, out.Begin(), out.Length());
  }
  EngineVector<Latin1Char, 64> out;
  if (!out.Reserve(total)) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  for (size_t i = 0; i < length; ++i) {
    Latin1Char c = chars[i];
    if (i < first) {
      out.InfallibleAppend(c);
    } else if (c == 0xDF) {
      out.InfallibleAppend(Latin1Char('S'));
      out.InfallibleAppend(Latin1Char('S'));
    } else {
      // No marker can be read here: U+00B5 and U+00FF took the wide path, and U+00DF was handled
      // just above.
      out.InfallibleAppend(tables.upper[c]);
    }
  }
  return NewStringCopyLatin1(aCx, out.Begin(), out.Length());
}

// A string cased for one of the languages with their own rules ("tr", "az", "lt").
JSString* StringToLocaleCase(JSContext* aCx, JSString* aString, const char* aLanguage,
                             bool aUpper) {
  JSString* str = FlattenString(aCx, aString);
  if (!str) return nullptr;
  EngineVector<char16_t, 32> source;
  // Latin-1 input is widened too, because these languages can map it outside Latin-1: Turkish
  // upper-cases "i" to U+0130.
  if (!source.GrowBy(str->Length())) {
    aCx->ReportOutOfMemory();
    return nullptr;
  }
  CopyChars(source.Begin(), str);
  EngineVector<char16_t, 32> out;
  // There is no scan for a first change on this path, so even text that stays the same is mapped
  // and copied into a new string.
  if (!MapWithIcu(aCx, aUpper ? IcuToUpper : IcuToLower, aLanguage, source.Begin(),
                  source.Length(), &out)) {
    return nullptr;
  }
  return NewStringCopyTwoByte(aCx, out.Begin(), out.Length());
}

bool LanguageUsesLocaleIndependentCasing(const char* aLanguage) {
  // The aliases with a two-letter replacement among the three languages.
  static const char* const kSpecial[][2] = {{"lt", "lt"}, {"tr", "tr"}, {"az", "az"},
                                            {"lit", "lt"}, {"tur", "tr"}, {"aze", "az"}};
  // The comparison is exact and case-sensitive, so the argument has to be a bare lower-case
  // language code; "tr-TR" matches no entry and yields true.
  for (const auto& entry : kSpecial) {
    if (strcmp(aLanguage, entry[0]) == 0) return false;
  }
  return true;
}

// ---- Trimming ----

bool IsTrimmableSpace(char16_t aUnit) {
  // 9 to 13 are tab, line feed, vertical tab, form feed and carriage return. Most text is settled
  // here without asking ICU for a category.
  if (aUnit < 128) return aUnit == ' ' || (aUnit >= 9 && aUnit <= 13);
  // U+FEFF is a format character and not a space separator, so the category test below would miss
  // it.
  if (aUnit == 0xA0 || aUnit == 0xFEFF) return true;
  // Space_Separator plus the two line and paragraph separators.
  return aUnit == 0x2028 || aUnit == 0x2029 || u_charType(aUnit) == U_SPACE_SEPARATOR;
}

// Two indices close in on the text and one substring is made at the end. For "  a " start becomes
// 2 and end 3, so one unit remains.
JSString* TrimString(JSContext* aCx, JSString* aString, bool aTrimStart, bool aTrimEnd) {
  JSString* str = FlattenString(aCx, aString);
  if (!str) return nullptr;
  uint32_t start = 0, end = str->Length();
  if (aTrimStart) {
    while (start < end && IsTrimmableSpace(str->CharAt(start))) ++start;
  }
  // The bound is start, not 0: for a string of white space alone the first loop has already moved
  // start to end, and the length must come out as 0 and not negative.
  if (aTrimEnd) {
    while (end > start && IsTrimmableSpace(str->CharAt(end - 1))) --end;
  }
  return NewDependentString(aCx, str, start, end - start);
}

// ---- Normalization ----

namespace {

// The instances are singletons owned by ICU, so callers must not close them.
const UNormalizer2* NormalizerFor(NormalizationForm aForm, UErrorCode* aStatus) {
  switch (aForm) {
    case NormalizationForm::NFC:
      return unorm2_getNFCInstance(aStatus);
    case NormalizationForm::NFD:
      return unorm2_getNFDInstance(aStatus);
    case NormalizationForm::NFKC:
      return unorm2_getNFKCInstance(aStatus);
    case NormalizationForm::NFKD:
      return unorm2_getNFKDInstance(aStatus);
  }
  // Reached when the integer cast to the enum is none of the four forms; NormalizeUtf16 turns the
  // null into a failure.
  return nullptr;
}

}  // namespace

// The normalizer of the companion library's interface: leaves aOut empty when aChars is already
// in the form; false only when it cannot allocate (or ICU fails).
bool NormalizeUtf16(int32_t aForm, const char16_t* aChars, size_t aLength,
                    EngineVector<char16_t, 32>* aOut) {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* norm = NormalizerFor(NormalizationForm(aForm), &status);
  if (!norm || U_FAILURE(status)) return false;
  const UChar* src = reinterpret_cast<const UChar*>(aChars);
  // The result is the length of the prefix that is certainly normalized. If it covers the whole
  // text, including an empty one, the function succeeds with aOut untouched, so aOut must come in
  // empty.
  int32_t normalPrefix = unorm2_spanQuickCheckYes(norm, src, int32_t(aLength), &status);
  if (U_FAILURE(status)) return false;
  if (size_t(normalPrefix) == aLength) return true;
  // The 16 spare units leave room for modest growth. For "e" plus U+0301 under NFC the buffer has
  // 18 units, one is written (U+00E9), and the vector shrinks to 1.
  if (!aOut->GrowBy(aLength + 16)) return false;
  int32_t written = unorm2_normalize(norm, src, int32_t(aLength),
                                     reinterpret_cast<UChar*>(aOut->Begin()),
                                     int32_t(aOut->Length()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    if (!aOut->GrowBy(size_t(written) - aOut->Length())) return false;
    // The overflow status has to be cleared, or the second normalize call would return without
    // writing.
    status = U_ZERO_ERROR;
    written = unorm2_normalize(norm, src, int32_t(aLength), reinterpret_cast<UChar*>(aOut->Begin()),
                               int32_t(aOut->Length()), &status);
  }
  if (U_FAILURE(status)) return false;
  aOut->ShrinkTo(size_t(written));
  // Already normal after all (the quick check can answer "maybe"): the vector stays empty.
  if (size_t(written) == aLength && memcmp(aOut->Begin(), aChars, aLength * 2) == 0) {
    aOut->ShrinkTo(0);
  }
  return true;
}

// Latin-1 values equal their code points, so zero-extending each byte gives valid UTF-16, and the
// empty-output convention carries over from NormalizeUtf16.
bool NormalizeLatin1(int32_t aForm, const Latin1Char* aChars, size_t aLength,
                     EngineVector<char16_t, 32>* aOut) {
  EngineVector<char16_t, 32> wide;
  if (!wide.GrowBy(aLength)) return false;
  for (size_t i = 0; i < aLength; ++i) wide[i] = aChars[i];
  return NormalizeUtf16(aForm, wide.Begin(), aLength, aOut);
}

}  // namespace js

// ---- The engine's exported string functions ----

extern "C" {

// The string must be linear and two-byte. The output pointer is untyped, so the caller must pass
// an EngineVector<char16_t, 32>, with exactly that inline size, or the cast is invalid.
__attribute__((visibility("default"))) bool js_call_js_normalize_utf16(
    JSContext* aCx, int32_t aForm, JSString* aString, void* aOutput) {
  auto* out = static_cast<js::EngineVector<char16_t, 32>*>(aOutput);
  if (!js::NormalizeUtf16(aForm, aString->TwoByteChars(), aString->Length(), out)) {
    // The normalizer does not touch the context, so an error has to be set here; an ICU failure is
    // reported as out of memory as well.
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

// The Latin-1 twin, with the same requirements on the output vector; calling it with a two-byte
// string would read the wrong character storage.
__attribute__((visibility("default"))) bool js_call_js_normalize_latin1(
    JSContext* aCx, int32_t aForm, JSString* aString, void* aOutput) {
  auto* out = static_cast<js::EngineVector<char16_t, 32>*>(aOutput);
  if (!js::NormalizeLatin1(aForm, aString->Latin1Chars(), aString->Length(), out)) {
    aCx->ReportOutOfMemory();
    return false;
  }
  return true;
}

__attribute__((visibility("default"))) JSString* js_new_ucstring_copy_n(JSContext* aCx,
                                                                        const char16_t* aChars,
                                                                        size_t aLength) {
  // Checked here because the length comes from an outside caller and may exceed what a string can
  // hold.
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  return js::NewStringCopyTwoByte(aCx, aChars, aLength);
}

__attribute__((visibility("default"))) JSString* js_new_ucstring_copy_n_dont_deflate(
    JSContext* aCx, const char16_t* aChars, size_t aLength) {
  if (aLength > JSString::kMaxLength) {
    aCx->ReportAllocationOverflow();
    return nullptr;
  }
  return js::NewStringCopyNDontDeflate<js::AllowGC::Yes>(aCx, aChars, aLength);
}

}  // extern "C"

namespace js {

// The width of the linear input picks the entry point. An empty vector is an unambiguous "already
// normal", since non-empty text never normalizes to nothing.
JSString* NormalizeStringForm(JSContext* aCx, NormalizationForm aForm, JSString* aLinear) {
  EngineVector<char16_t, 32> out;
  bool ok = aLinear->HasLatin1Chars()
                ? js_call_js_normalize_latin1(aCx, int32_t(aForm), aLinear, &out)
                : js_call_js_normalize_utf16(aCx, int32_t(aForm), aLinear, &out);
  if (!ok) return nullptr;
  if (out.Empty()) return aLinear;
  // NFD results take the no-deflate copy and the other three forms the plain one. Composition can
  // bring text back into Latin-1 range, as when "e" plus U+0301 becomes U+00E9.
  return aForm == NormalizationForm::NFD
             ? js_new_ucstring_copy_n_dont_deflate(aCx, out.Begin(), out.Length())
             : js_new_ucstring_copy_n(aCx, out.Begin(), out.Length());
}

}  // namespace js
