// Display names of locales and calendar symbols for a locale, and list formatting with parts:
// thin owners of ICU's locale display names and list formatter. One thread at a time.
#ifndef INTL_COMPONENTS_DISPLAYNAMES_H_
#define INTL_COMPONENTS_DISPLAYNAMES_H_

#include <stdint.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <unicode/udat.h>
#include <unicode/uformattedvalue.h>
#include <unicode/uldnames.h>
#include <unicode/ulistformatter.h>

#include "intl/components/ICUError.h"
#include "intl/components/Locale.h"
#include "kelcom/containers/bqTArray.h"

namespace halvane::intl {

enum class DisplayNamesError : uint8_t {
  InternalError = 1,
  OutOfMemory = 2,
  DuplicateVariant = 4,
  BadLanguageTag = 5
};
DisplayNamesError ToDisplayNamesError(ICUError aError);
DisplayNamesError ToDisplayNamesError(CanonicalizationError aError);

struct DisplayNamesOptions {
  enum class Style : int32_t { Narrow = 0, Short = 1, Long = 2 };
  enum class LanguageDisplay : int32_t { Standard = 0, Dialect = 1 };
  Style mStyle = Style::Long;
  LanguageDisplay mLanguageDisplay = LanguageDisplay::Standard;
};

class IntlDisplayNames {
 public:
  ~IntlDisplayNames();
  static std::unique_ptr<IntlDisplayNames> Create(std::string_view aLocale,
                                                  const DisplayNamesOptions& aOptions,
                                                  ICUError* aError);
  // Loads once: a later request returns the first request's symbols.
  TagResult<DisplayNamesError> LoadCalendarSymbols(UDateFormatSymbolType aType,
                                                   const std::vector<int32_t>& aIndices,
                                                   std::string_view aCalendar);
  const std::vector<std::u16string>& Symbols() const { return mSymbols; }
  const std::string& Locale() const { return mLocale; }
  ULocaleDisplayNames* Raw() const { return mNames; }

 private:
  IntlDisplayNames() = default;
  DisplayNamesOptions mOptions;
  std::string mLocale;
  std::vector<std::u16string> mSymbols;
  ULocaleDisplayNames* mNames = nullptr;
};

// "2" to "13" for those months, "1" for every other value.
std::string_view MonthCodeText(int32_t aMonth);

struct ListFormatPart {
  enum class Type : int32_t { Element = 0, Literal = 1 };
  Type mType;
  size_t mEndIndex;
};

class IntlListFormat {
 public:
  ~IntlListFormat();
  // aType: 1 or, 2 units, else and; aStyle: 1 short, 2 narrow, else wide. Failures are
  // InternalError.
  static std::unique_ptr<IntlListFormat> Create(std::string_view aLocale, int32_t aType,
                                                int32_t aStyle);
  ICUResult Format(const std::vector<std::u16string>& aItems, std::u16string& aText,
                   bqTArray<ListFormatPart>& aParts) const;
  static ICUResult FormatToParts(const UFormattedValue* aValue, size_t aLength,
                                 bqTArray<ListFormatPart>& aParts);

 private:
  IntlListFormat() = default;
  UListFormatter* mFormatter = nullptr;
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_DISPLAYNAMES_H_
