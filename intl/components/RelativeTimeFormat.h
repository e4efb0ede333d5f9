// A signed amount of a time unit relative to now ("in 3 days", "yesterday") for a locale, with
// its parts. One thread at a time; a returned view lives until the next call.
#ifndef INTL_COMPONENTS_RELATIVETIMEFORMAT_H_
#define INTL_COMPONENTS_RELATIVETIMEFORMAT_H_

#include <stdint.h>

#include <memory>
#include <string_view>

#include <unicode/ureldatefmt.h>

#include "intl/components/NumberFormat.h"

namespace halvane::intl {

struct RelativeTimeFormatOptions {
  enum class Style : int32_t { Short = 0, Narrow = 1, Long = 2 };
  enum class Numeric : int32_t { Always = 0, Auto = 1 };
  Style mStyle = Style::Long;
  Numeric mNumeric = Numeric::Always;
};

enum class RelativeTimeFormatUnit : int32_t {
  Second = 0,
  Minute = 1,
  Hour = 2,
  Day = 3,
  Week = 4,
  Month = 5,
  Quarter = 6,
  Year = 7
};

class RelativeTimeFormat {
 public:
  ~RelativeTimeFormat();
  static std::unique_ptr<RelativeTimeFormat> TryCreate(const char* aLocale,
                                                       const RelativeTimeFormatOptions& aOptions,
                                                       ICUError* aError);
  ICUResult FormatToParts(double aAmount, RelativeTimeFormatUnit aUnit, NumberPartVector& aParts,
                          std::u16string_view* aText);

 private:
  RelativeTimeFormat() = default;
  RelativeTimeFormatOptions::Numeric mNumeric = RelativeTimeFormatOptions::Numeric::Always;
  URelativeDateTimeFormatter* mFormatter = nullptr;
  UFormattedRelativeDateTime* mResult = nullptr;
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_RELATIVETIMEFORMAT_H_
