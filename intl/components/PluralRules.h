// The plural category of a number or a range for a locale, cardinal or ordinal, chosen on the
// number as a formatter with the same digit options writes it. One thread at a time.
#ifndef INTL_COMPONENTS_PLURALRULES_H_
#define INTL_COMPONENTS_PLURALRULES_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string_view>

#include <unicode/upluralrules.h>

#include "intl/components/NumberFormat.h"

namespace halvane::intl {

enum class PluralCategory : uint8_t { Few = 0, Many = 1, One = 2, Other = 3, Two = 4, Zero = 5 };
using PluralCategorySet = uint8_t;  // bit n for category n

struct PluralRulesOptions {
  enum class Type : uint8_t { Cardinal = 0, Ordinal = 1 };
  Type mType = Type::Cardinal;
  std::optional<uint32_t> mMinIntegerDigits;
  std::optional<NumberFormatOptions::DigitRange> mFractionDigits;
  std::optional<NumberFormatOptions::DigitRange> mSignificantDigits;
  bool mStripTrailingZero = false;
  NumberFormatOptions::Notation mNotation = NumberFormatOptions::Notation::Standard;
  uint32_t mRoundingIncrement = 1;
  NumberFormatOptions::RoundingMode mRoundingMode = NumberFormatOptions::RoundingMode::HalfExpand;
  NumberFormatOptions::RoundingPriority mRoundingPriority =
      NumberFormatOptions::RoundingPriority::Auto;
};

// "few", "many", "one", "two", "zero"; every other keyword is Other.
PluralCategory PluralCategoryForKeyword(std::u16string_view aKeyword);

class PluralRules {
 public:
  ~PluralRules();
  static std::unique_ptr<PluralRules> TryCreate(const char* aLocale,
                                                const PluralRulesOptions& aOptions,
                                                ICUError* aError);
  ICUResult Select(double aNumber, PluralCategory* aCategory);
  ICUResult Select(std::string_view aDecimal, PluralCategory* aCategory);
  ICUResult SelectRange(double aStart, double aEnd, PluralCategory* aCategory);
  ICUResult Categories(PluralCategorySet* aCategories) const;

 private:
  PluralRules() = default;
  ICUResult SelectFormatted(PluralCategory* aCategory);

  UPluralRules* mRules = nullptr;
  std::unique_ptr<NumberFormat> mNumberFormat;
  std::unique_ptr<NumberRangeFormat> mRangeFormat;
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_PLURALRULES_H_
