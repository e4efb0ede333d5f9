// The date-time format: the thin owner of one ICU date format, made from styles (with a
// requested hour cycle or 12/24-hour preference applied to ICU's pattern), from a bag of
// components (through an ICU skeleton and the pattern generator), from a skeleton or from a
// pattern. Gregorian calendars are proleptic; legacy zone names ("EST5EDT" ...) become their
// locations; "und" is ICU's root; formatted text has U+202F and U+2009 as plain spaces. One
// thread at a time.
#ifndef INTL_COMPONENTS_DATETIMEFORMAT_H_
#define INTL_COMPONENTS_DATETIMEFORMAT_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/ufieldpositer.h>

#include "intl/components/ICUError.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

namespace halvane::intl {

enum class HourCycle : uint8_t { H11 = 0, H12 = 1, H23 = 2, H24 = 3 };
enum class DateTimeStyle : uint8_t { Full = 0, Long = 1, Medium = 2, Short = 3 };

struct DateTimeStyleBag {
  std::optional<DateTimeStyle> mDate;
  std::optional<DateTimeStyle> mTime;
  std::optional<HourCycle> mHourCycle;
  std::optional<bool> mHour12;
};

struct DateTimeComponentsBag {
  enum class Text : uint8_t { Long = 0, Short = 1, Narrow = 2 };
  enum class Numeric : uint8_t { Numeric = 0, TwoDigit = 1 };
  enum class Month : uint8_t { Numeric = 0, TwoDigit = 1, Long = 2, Short = 3, Narrow = 4 };
  enum class TimeZoneName : uint8_t {
    Long = 0,
    Short = 1,
    ShortOffset = 2,
    LongOffset = 3,
    ShortGeneric = 4,
    LongGeneric = 5
  };
  std::optional<Text> mEra;
  std::optional<Numeric> mYear;
  std::optional<Month> mMonth;
  std::optional<Numeric> mDay;
  std::optional<Text> mWeekday;
  std::optional<Numeric> mHour;
  std::optional<Numeric> mMinute;
  std::optional<Numeric> mSecond;
  std::optional<TimeZoneName> mTimeZoneName;
  std::optional<bool> mHour12;
  std::optional<HourCycle> mHourCycle;
  std::optional<Text> mDayPeriod;
  std::optional<uint8_t> mFractionalSecondDigits;
};

enum class DateTimePartType : int16_t {
  Literal = 0,
  Weekday = 1,
  Era = 2,
  Year = 3,
  YearName = 4,
  RelatedYear = 5,
  Month = 6,
  Day = 7,
  DayPeriod = 8,
  Hour = 9,
  Minute = 10,
  Second = 11,
  FractionalSecond = 12,
  TimeZoneName = 13,
  Unknown = 14,
};
enum class DateTimePartSource : int16_t { Shared = 0, StartRange = 1, EndRange = 2 };
struct DateTimePart {
  size_t mEndIndex;
  DateTimePartType mType;
  DateTimePartSource mSource;
};
using DateTimePartVector = bqTArray<DateTimePart>;

class IntlPatternGenerator {
 public:
  ~IntlPatternGenerator();
  static std::unique_ptr<IntlPatternGenerator> Create(const char* aLocale, ICUError* aError);
  // No generator is needed for the skeleton of a pattern.
  static ICUResult SkeletonOfPattern(std::u16string_view aPattern, std::u16string& aSkeleton);
  // aOptions: bit 0 match the hour length, bit 1 the minute length, bit 2 the second length.
  ICUResult BestPattern(std::u16string_view aSkeleton, std::u16string& aPattern,
                        uint32_t aOptions) const;
  UDateTimePatternGenerator* Raw() const { return mGenerator; }

 private:
  IntlPatternGenerator() = default;
  UDateTimePatternGenerator* mGenerator = nullptr;
};

// The letter of an hour cycle: "K", "h", "H", "k".
char16_t HourCycleLetter(HourCycle aCycle);
// The cycle of the first unquoted hour letter; none without one.
std::optional<HourCycle> HourCycleOfPattern(std::u16string_view aPattern);
// Every unquoted "H", "K", "h", "j", "k" becomes the cycle's letter.
void ReplaceHourLetters(std::u16string& aPattern, HourCycle aCycle);
// The generator's pattern for the pattern's skeleton with its hours in the 12- or 24-hour family.
ICUResult FindPatternForHourFamily(const IntlPatternGenerator& aGenerator, std::u16string& aPattern,
                                   bool aHour12, std::u16string& aSkeleton);
// The ICU skeleton of a components bag.
std::u16string SkeletonOfComponents(const DateTimeComponentsBag& aBag);
// The components a pattern shows.
DateTimeComponentsBag ComponentsOfPattern(std::u16string_view aPattern);
// "CST6CDT", "EST5EDT", "MST7MDT" and "PST8PDT" as their locations; any other zone unchanged.
std::u16string_view ReplaceLegacyTimeZone(std::u16string_view aZone);

class IntlDateTimeFormat {
 public:
  ~IntlDateTimeFormat();
  IntlDateTimeFormat(const IntlDateTimeFormat&) = delete;
  IntlDateTimeFormat& operator=(const IntlDateTimeFormat&) = delete;

  // aTimeZone empty: ICU's default zone.
  static std::unique_ptr<IntlDateTimeFormat> CreateFromPattern(std::string_view aLocale,
                                                               std::u16string_view aPattern,
                                                               std::u16string_view aTimeZone,
                                                               ICUError* aError);
  // The generator may be null unless the bag asks for an hour cycle or hour12.
  static std::unique_ptr<IntlDateTimeFormat> CreateFromStyle(std::string_view aLocale,
                                                             const DateTimeStyleBag& aStyle,
                                                             const IntlPatternGenerator* aGenerator,
                                                             std::u16string_view aTimeZone,
                                                             ICUError* aError);
  static std::unique_ptr<IntlDateTimeFormat> CreateFromComponents(
      std::string_view aLocale, const DateTimeComponentsBag& aBag,
      const IntlPatternGenerator* aGenerator, std::u16string_view aTimeZone, ICUError* aError);
  static std::unique_ptr<IntlDateTimeFormat> CreateFromSkeleton(
      std::string_view aLocale, std::u16string_view aSkeleton,
      const IntlPatternGenerator* aGenerator, std::optional<HourCycle> aCycle,
      std::u16string_view aTimeZone, ICUError* aError);

  // Formats milliseconds since the epoch into aOut (grown when ICU asks for more).
  ICUResult Format(double aMilliseconds, bqAString& aOut) const;
  // The text and its typed parts (all "shared").
  ICUResult FormatToParts(double aMilliseconds, bqAString& aOut, DateTimePartVector& aParts) const;
  ICUResult ReadPattern(std::u16string& aPattern) const;
  const std::u16string& StoredSkeleton() const { return mSkeleton; }

 private:
  explicit IntlDateTimeFormat(UDateFormat* aFormat) : mFormat(aFormat) {}
  static std::unique_ptr<IntlDateTimeFormat> Adopt(UDateFormat* aFormat, ICUError* aError);
  UDateFormat* mFormat;
  std::u16string mSkeleton;
};

// Parts from ICU's field positions over a formatted text of aLength; closes the iterator.
ICUResult FieldPositionsToParts(UFieldPositionIterator* aIterator, size_t aLength,
                                DateTimePartVector& aParts);

}  // namespace halvane::intl

#endif  // INTL_COMPONENTS_DATETIMEFORMAT_H_
