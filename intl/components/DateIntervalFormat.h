// A range between two instants: formatted text, whether both ends show the same, and parts that
// say whether they belong to the start, the end or both. The thin owner of one ICU interval
// format; its calendars are made by the calendar wrapper, so Gregorian ranges are proleptic.
#ifndef INTL_COMPONENTS_DATEINTERVALFORMAT_H_
#define INTL_COMPONENTS_DATEINTERVALFORMAT_H_

#include <memory>
#include <string>
#include <string_view>

#include <unicode/udateintervalformat.h>

#include "intl/components/Calendar.h"
#include "intl/components/DateTimeFormat.h"

namespace halvane::intl {

// Holds one formatted interval.
class FormattedDateInterval {
 public:
  FormattedDateInterval();
  ~FormattedDateInterval();
  FormattedDateInterval(const FormattedDateInterval&) = delete;
  FormattedDateInterval& operator=(const FormattedDateInterval&) = delete;
  UFormattedDateInterval* Raw() const { return mResult; }
  ICUResult Status() const {
    return U_FAILURE(mStatus) ? ICUResult(ToICUError(mStatus)) : ICUResult::Ok();
  }

 private:
  UErrorCode mStatus = U_ZERO_ERROR;
  UFormattedDateInterval* mResult;
};

class IntlDateIntervalFormat {
 public:
  ~IntlDateIntervalFormat();
  static std::unique_ptr<IntlDateIntervalFormat> Create(std::string_view aLocale,
                                                        std::u16string_view aSkeleton,
                                                        std::u16string_view aTimeZone,
                                                        ICUError* aError);
  ICUResult FormatRange(double aStart, double aEnd, FormattedDateInterval& aResult,
                        bool* aPracticallyEqual) const;
  ICUResult RangeToParts(const FormattedDateInterval& aResult, DateTimePartVector& aParts) const;
  std::u16string_view RangeText(const FormattedDateInterval& aResult) const;

 private:
  IntlDateIntervalFormat() = default;
  UDateIntervalFormat* mFormat = nullptr;
  std::unique_ptr<IntlCalendar> mStart;
  std::unique_ptr<IntlCalendar> mEnd;
};

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_DATEINTERVALFORMAT_H_
