// Number formatting over ICU's number skeletons: the options record, its skeleton, formatters
// of one number and of a range (with splitting into typed parts), the localized-number parser
// and the numbering system of a locale. Each object is the thin owner of its ICU objects, used by
// one thread at a time; a returned string view lives until the object's next format call.
//
//   auto format = NumberFormat::TryCreate("de", options);  // null with *error set on failure
//   std::u16string_view text;
//   if (format && format->Format(1234.5, &text).isOk()) { ... }  // "1.234,5"
#ifndef INTL_COMPONENTS_NUMBERFORMAT_H_
#define INTL_COMPONENTS_NUMBERFORMAT_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string_view>

#include <unicode/unum.h>
#include <unicode/unumberformatter.h>
#include <unicode/unumberrangeformatter.h>
#include <unicode/unumsys.h>

#include "intl/components/ICUError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl {

// The settings read by NumberFormatterSkeleton. Plain data without checks of its own: a style that
// needs more data relies on the caller to fill it in, or the skeleton's constructor asserts.
struct NumberFormatOptions {
  enum class Style : int32_t { Decimal = 0, Percent = 1, Currency = 2, Unit = 3 };
  enum class CurrencySign : int32_t { Standard = 0, Accounting = 1 };
  enum class CurrencyDisplay : int32_t { Symbol = 0, Code = 1, Name = 2, NarrowSymbol = 3 };
  enum class UnitDisplay : int32_t { Short = 0, Narrow = 1, Long = 2 };
  enum class Grouping : int32_t { Auto = 0, Always = 1, Min2 = 2, Never = 3 };
  enum class Notation : int32_t {
    Standard = 0,
    Scientific = 1,
    Engineering = 2,
    CompactShort = 3,
    CompactLong = 4
  };
  enum class SignDisplay : int32_t { Auto = 0, Never = 1, Always = 2, ExceptZero = 3, Negative = 4 };
  // Expand rounds away from zero and Trunc towards it; Ceil and Floor go towards positive and
  // negative infinity. The Half modes use the same directions, or the even or odd neighbour, for
  // ties only.
  enum class RoundingMode : int32_t {
    Ceil = 0,
    Floor = 1,
    Expand = 2,
    Trunc = 3,
    HalfCeil = 4,
    HalfFloor = 5,
    HalfExpand = 6,
    HalfTrunc = 7,
    HalfEven = 8,
    HalfOdd = 9
  };
  // Decides between fraction and significant digits when both are set. The two values other than
  // Auto require both ranges.
  enum class RoundingPriority : int32_t { Auto = 0, MorePrecision = 1, LessPrecision = 2 };

  struct Currency {
    CurrencySign mSign = CurrencySign::Standard;
    CurrencyDisplay mDisplay = CurrencyDisplay::Symbol;
    // Not owned. The characters are copied into the skeleton, so they must stay alive until
    // TryCreate returns.
    std::string_view mCode;  // three ASCII letters
  };
  // Both limits are inclusive: 2 to 4 shows at least two digits and at most four.
  struct DigitRange {
    uint32_t mMinimum;
    uint32_t mMaximum;
  };
  struct Unit {
    std::string_view mIdentifier;
    UnitDisplay mDisplay = UnitDisplay::Short;
  };

  Style mStyle = Style::Decimal;
  // Must be set when mStyle is Currency; other styles ignore it.
  std::optional<Currency> mCurrency;
  // The maximum also places the decimal point of mRoundingIncrement.
  std::optional<DigitRange> mFractionDigits;
  std::optional<uint32_t> mMinIntegerDigits;
  std::optional<DigitRange> mSignificantDigits;
  // Must be set when mStyle is Unit. Its mere presence also makes the formatters label a percent
  // sign as Unit, whatever the style is.
  std::optional<Unit> mUnit;
  bool mStripTrailingZero = false;
  Grouping mGrouping = Grouping::Auto;
  Notation mNotation = Notation::Standard;
  SignDisplay mSignDisplay = SignDisplay::Auto;
  // Counted in units of the last fraction digit: 5 with two fraction digits rounds to multiples of
  // 0.05. The value 1 means ordinary rounding.
  uint32_t mRoundingIncrement = 1;
  RoundingMode mRoundingMode = RoundingMode::HalfExpand;
  RoundingPriority mRoundingPriority = RoundingPriority::Auto;
};

// The skeleton constructor takes the base record, so the two fields added here don't reach the
// skeleton; NumberRangeFormat::TryCreate hands them to ICU itself.
struct NumberRangeFormatOptions : NumberFormatOptions {
  enum class RangeCollapse : int32_t { Auto = 0, None = 1, Unit = 2, All = 3 };
  // What to print when both ends come out the same: one value, an approximate value, or still a
  // range.
  enum class RangeIdentityFallback : int32_t {
    SingleValue = 0,
    ApproximatelyOrSingleValue = 1,
    Approximately = 2,
    Range = 3
  };
  RangeCollapse mRangeCollapse = RangeCollapse::Auto;
  RangeIdentityFallback mRangeIdentityFallback = RangeIdentityFallback::SingleValue;
};

// The ICU skeleton of an options record: tokens, each followed by one space.
class NumberFormatterSkeleton {
 public:
  explicit NumberFormatterSkeleton(const NumberFormatOptions& aOptions);
  bool IsValid() const { return mValid; }
  const char16_t* Chars() const { return mChars.get(); }
  uint32_t Length() const { return mChars.Length(); }
  // Points into this object's buffer, so it must not outlive the skeleton.
  std::u16string_view View() const { return {mChars.get(), mChars.Length()}; }

 private:
  void Append(std::string_view aToken);
  void AppendRaw(std::string_view aText);
  void AppendChar(char16_t aChar) { mChars.AppendChar(aChar); }
  void EndToken() { mChars.AppendChar(u' '); }
  void Digits(char aRequired, uint32_t aMinimum, uint32_t aMaximum);

  bqAutoStringN<129> mChars;
  // Becomes true in the constructor's last statement, once all tokens are written.
  bool mValid = false;
};

enum class NumberPartType : int16_t {
  ApproximatelySign = 0,
  Compact = 1,
  Currency = 2,
  Decimal = 3,
  ExponentInteger = 4,
  ExponentMinusSign = 5,
  ExponentSeparator = 6,
  Fraction = 7,
  Group = 8,
  Infinity = 9,
  Integer = 10,
  Literal = 11,
  MinusSign = 12,
  Nan = 13,
  Percent = 14,
  PlusSign = 15,
  Unit = 16,
};
// Which end of a range a part came from. Shared covers text outside both spans, such as the dash,
// and all parts of a single number.
enum class NumberPartSource : int16_t { Shared = 0, Start = 1, End = 2 };

// Parts follow each other without gaps, so a part begins at the mEndIndex of the one before it, or
// at 0 for the first.
struct NumberPart {
  NumberPartType mType;
  NumberPartSource mSource;
  size_t mEndIndex;
};
using NumberPartVector = bqTArray<NumberPart>;

// Splits a formatted single number into parts; aNumber is the double formatted, if any.
ICUResult FormatResultToParts(const UFormattedValue* aValue, std::optional<double> aNumber,
                              bool aIsNegative, bool aFormatForUnit, NumberPartVector& aParts,
                              std::u16string_view* aText);

// Owns one formatter and one result that all its calls write to, so formatting changes the object
// and the methods aren't const.
class NumberFormat {
 public:
  ~NumberFormat();
  static std::unique_ptr<NumberFormat> TryCreate(const char* aLocale,
                                                 const NumberFormatOptions& aOptions,
                                                 ICUError* aError);

  // A plain int fits this overload and the int64_t one equally well and is ambiguous, so callers
  // must pass the exact type.
  ICUResult Format(double aNumber, std::u16string_view* aText);
  ICUResult Format(int64_t aNumber, std::u16string_view* aText);
  ICUResult Format(std::string_view aDecimal, std::u16string_view* aText);
  ICUResult FormatToParts(double aNumber, NumberPartVector& aParts, std::u16string_view* aText);
  ICUResult FormatToParts(int64_t aNumber, NumberPartVector& aParts, std::u16string_view* aText);
  ICUResult FormatToParts(std::string_view aDecimal, NumberPartVector& aParts,
                          std::u16string_view* aText);
  // The result of the last format call, for plural selection.
  const UFormattedNumber* Result() const { return mResult; }

 private:
  NumberFormat() = default;
  ICUResult Text(std::u16string_view* aText);

  // Both pointers are owned and closed in the destructor.
  UNumberFormatter* mFormatter = nullptr;
  UFormattedNumber* mResult = nullptr;
  bool mFormatForUnit = false;
};

// The counterpart of NumberFormat for two numbers, with the same ownership and the same reused
// result.
class NumberRangeFormat {
 public:
  ~NumberRangeFormat();
  static std::unique_ptr<NumberRangeFormat> TryCreate(const char* aLocale,
                                                      const NumberRangeFormatOptions& aOptions,
                                                      ICUError* aError);
  ICUResult Format(double aStart, double aEnd, std::u16string_view* aText);
  ICUResult Format(std::string_view aStart, std::string_view aEnd, std::u16string_view* aText);
  // After a Format on this object.
  ICUResult FormatToParts(std::optional<double> aStart, bool aStartIsNegative,
                          std::optional<double> aEnd, bool aEndIsNegative,
                          NumberPartVector& aParts, std::u16string_view* aText);
  // Refers to the object's reused result, so the next Format changes what it shows.
  const UFormattedNumberRange* Result() const { return mResult; }

 private:
  NumberRangeFormat() = default;
  ICUResult Text(std::u16string_view* aText);

  // Owned together with mResult and null until TryCreate has opened it.
  UNumberRangeFormatter* mFormatter = nullptr;
  UFormattedNumberRange* mResult = nullptr;
  bool mFormatForUnit = false;
};

class NumberParser {
 public:
  ~NumberParser();
  static std::unique_ptr<NumberParser> TryCreate(const char* aLocale, bool aUseGrouping,
                                                 ICUError* aError);
  // The value and the number of code units read.
  ICUResult ParseDouble(std::u16string_view aText, double* aValue, int32_t* aParsed) const;

 private:
  NumberParser() = default;
  // Owned. ParseDouble is const because it changes only its output arguments, not this pointer.
  UNumberFormat* mFormat = nullptr;
};

// Finds the numbering system a locale uses; GetName gives its identifier, such as "latn".
class NumberingSystem {
 public:
  ~NumberingSystem();
  static std::unique_ptr<NumberingSystem> TryCreate(const char* aLocale, ICUError* aError);
  ICUResult GetName(std::string_view* aName) const;

 private:
  NumberingSystem() = default;
  UNumberingSystem* mSystem = nullptr;
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_NUMBERFORMAT_H_
