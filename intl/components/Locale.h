// A BCP 47 language tag in the Unicode locale-identifier form, as a plain value record: language,
// script, region, ordered variants, ordered extensions (each whole, starting with its singleton)
// and the private use. The parser keeps the characters as written; CanonicalizeBaseName and
// CanonicalizeExtensions bring them to canonical case, order and aliases. Not shared between
// threads; any thread may use its own.
//
//   Locale tag;
//   if (LocaleParser::TryParse(MakeStringSpan("EN-latn-us"), tag).isOk() &&
//       tag.Canonicalize().isOk()) { tag.ToString(text); }  // "en-Latn-US"
#ifndef INTL_COMPONENTS_LOCALE_H_
#define INTL_COMPONENTS_LOCALE_H_

#include <stdint.h>
#include <string.h>

#include <span>
#include <string_view>

#include "intl/components/ICUError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl {

// A subtag of at most N ASCII characters; length 0 means absent.
template <uint8_t N>
class LanguageTagSubtag {
 public:
  static constexpr uint8_t kCapacity = N;
  uint8_t Length() const { return mLength; }
  bool Present() const { return mLength > 0; }
  bool Missing() const { return mLength == 0; }
  const char* Chars() const { return mChars; }
  std::string_view View() const { return {mChars, mLength}; }
  void Set(std::string_view aText) {
    mLength = uint8_t(aText.size() < N ? aText.size() : N);
    memcpy(mChars, aText.data(), mLength);
  }
  void Clear() { mLength = 0; }
  bool EqualTo(std::string_view aText) const { return View() == aText; }
  bool operator==(const LanguageTagSubtag& aOther) const { return View() == aOther.View(); }
  void ToLowerCase();
  void ToUpperCase();
  void ToTitleCase();

 private:
  uint8_t mLength = 0;
  char mChars[N] = {};
};

using LanguageSubtag = LanguageTagSubtag<8>;
using ScriptSubtag = LanguageTagSubtag<4>;
using RegionSubtag = LanguageTagSubtag<3>;
using VariantSubtag = LanguageTagSubtag<8>;

enum class TagParseError : uint8_t { NotParseable = 0, OutOfMemory = 1 };
enum class CanonicalizationError : uint8_t { DuplicateVariant = 0, InternalError = 1, OutOfMemory = 2 };

// Success or one of the two error enumerations above.
template <typename E>
class TagResult {
 public:
  TagResult() = default;
  TagResult(E aError) : mOk(false), mError(aError) {}  // NOLINT: implicit by design
  bool isOk() const { return mOk; }
  bool isErr() const { return !mOk; }
  E unwrapErr() const { return mError; }

 private:
  bool mOk = true;
  E mError{};
};
using ParseResult = TagResult<TagParseError>;
using CanonResult = TagResult<CanonicalizationError>;

ICUError ToICUError(CanonicalizationError aError);

class Locale {
 public:
  Locale() = default;
  Locale(Locale&&) = default;
  Locale& operator=(Locale&&) = default;

  LanguageSubtag& Language() { return mLanguage; }
  const LanguageSubtag& Language() const { return mLanguage; }
  ScriptSubtag& Script() { return mScript; }
  const ScriptSubtag& Script() const { return mScript; }
  RegionSubtag& Region() { return mRegion; }
  const RegionSubtag& Region() const { return mRegion; }
  bqTArray<VariantSubtag>& Variants() { return mVariants; }
  const bqTArray<VariantSubtag>& Variants() const { return mVariants; }
  bqTArray<bqCString>& Extensions() { return mExtensions; }
  const bqTArray<bqCString>& Extensions() const { return mExtensions; }
  // "x-..." or empty.
  const bqCString& PrivateUse() const { return mPrivateUse; }
  void SetPrivateUse(std::string_view aText) { mPrivateUse.AssignChars(aText.data(), aText.size()); }
  void ClearPrivateUse() { mPrivateUse.Truncate(); }
  void Clear();

  // Sorted-variant lookup (the variants must be in canonical order); null when absent.
  const VariantSubtag* FindVariant(std::string_view aVariant) const;
  // Inserts at the canonical position unless present.
  void InsertVariantSorted(std::string_view aVariant);
  // Removes one variant; stops the process when the list is empty or the index is out of range.
  void EraseVariant(uint32_t aIndex);
  // Removes two variants, the later first so that the earlier index stays valid.
  void EraseVariants(uint32_t aFirst, uint32_t aSecond);

  // The first "u" extension, whole ("u-ca-gregory"), or empty.
  std::string_view FindUExtension() const;
  // Replaces the first "u" extension, or appends aExtension when there is none (not re-sorted).
  void ReplaceUExtension(std::string_view aExtension);

  // Base name: case, variant order and the CLDR aliases of language, script, region and variants.
  CanonResult CanonicalizeBaseName();
  // Extensions: case, order, the "u" and "t" type aliases, and the private use in lower case.
  CanonResult CanonicalizeExtensions();
  // Both of the above, the base name first.
  CanonResult Canonicalize();

  // Likely subtags through ICU's data; variants, extensions and private use stay.
  ICUResult AddLikelySubtags();
  ICUResult RemoveLikelySubtags();

  // The exact length ToString writes, and the tag written as stored.
  uint32_t TagLength() const;
  void ToString(bqACString& aOut) const;

 private:
  LanguageSubtag mLanguage;
  ScriptSubtag mScript;
  RegionSubtag mRegion;
  // Plain arrays keep the record relocatable, so that arrays of tags can hold it.
  bqTArray<VariantSubtag> mVariants;
  bqTArray<bqCString> mExtensions;
  bqCString mPrivateUse;
};

class LocaleParser {
 public:
  enum class TokenKind : uint8_t { None = 0, Alpha = 1, Digit = 2, AlphaDigit = 3, Error = 4 };
  struct Token {
    uint32_t mStart;
    uint32_t mLength;
    TokenKind mKind;
    bool IsNone() const { return mKind == TokenKind::None; }
    bool IsError() const { return mKind == TokenKind::Error; }
    bool IsAlpha() const { return mKind == TokenKind::Alpha; }
    bool IsDigit() const { return mKind == TokenKind::Digit; }
  };

  explicit LocaleParser(std::span<const char> aText) : mText(aText) {}

  // A whole base name (language, script, region, variants) and nothing else.
  static ParseResult TryParseBaseName(std::span<const char> aText, Locale& aTag);
  // A whole tag with extensions and private use (Unicode locale-identifier syntax).
  static ParseResult TryParse(std::span<const char> aText, Locale& aTag);
  // Accepts the empty text; otherwise alphanumeric segments of 3 to 8 separated by single "-".
  static ParseResult CanParseUnicodeExtensionType(std::string_view aText);

  Token NextToken();
  // The base-name step: reads from aToken on and leaves the first token it did not take.
  ParseResult ParseBaseName(Locale& aTag, Token& aToken);

  std::string_view TokenText(const Token& aToken) const {
    return {mText.data() + aToken.mStart, aToken.mLength};
  }
  char FirstChar(const Token& aToken) const { return mText[aToken.mStart]; }
  // The text from aToken's start to the end of the input.
  std::string_view RestFrom(const Token& aToken) const {
    return {mText.data() + aToken.mStart, mText.size() - aToken.mStart};
  }
  std::string_view Range(uint32_t aStart, uint32_t aEnd) const {
    return {mText.data() + aStart, aEnd - aStart};
  }

 private:
  std::span<const char> mText;
  uint32_t mIndex = 0;
};

// Single-subtag predicates of the Unicode locale-identifier syntax.
bool IsLanguageSubtag(std::string_view aText);
bool IsScriptSubtag(std::string_view aText);
bool IsRegionSubtag(std::string_view aText);
bool IsVariantSubtag(std::string_view aText);
bool IsLanguageSubtag(std::u16string_view aText);
bool IsScriptSubtag(std::u16string_view aText);
bool IsRegionSubtag(std::u16string_view aText);
bool IsVariantSubtag(std::u16string_view aText);

// The sign language that a region selects for "sgn"; true when it replaced aLanguage.
bool SignLanguageMapping(LanguageSubtag& aLanguage, const RegionSubtag& aRegion);
// CLDR aliases of "rg"/"sd" and "tz" types; null when there is none.
const char* ReplaceSubdivisionType(std::string_view aType);
const char* ReplaceTimeZoneType(std::string_view aType);
const char* UExtensionTypeAlias(std::string_view aKey, std::string_view aType);
const char* TExtensionValueAlias(std::string_view aKey, std::string_view aValue);

// Orders of canonical form: bytes first, the shorter first on a common prefix.
bool VariantLess(const VariantSubtag& a, const VariantSubtag& b);

// An ICU locale identifier ("de_DE@calendar=buddhist") as a language tag, strictly.
ICUResult LocaleIdToLanguageTag(const char* aLocaleId, bqACString& aTag);

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_LOCALE_H_
