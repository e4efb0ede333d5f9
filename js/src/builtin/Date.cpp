/*
 * Keeps a date as one UTC millisecond count, NaN when invalid, and derives everything else from
 * it. Local getters that depend on the offset first refresh a per-object cache of local fields,
 * tied to a key for the current offset rules; UTC getters compute from the count each time.
 * Setters split the count into fields, replace some, and rebuild it through MakeTime, MakeDay and
 * MakeDate, which let overflowing fields carry. Results are clipped to the valid range before
 * DateStoreTime writes them and empties the cache. Formatting goes through fixed-size character
 * buffers, and the locale forms through replaceable hooks.
 */
#include "js/src/builtin/Date.h"
#include "js/src/builtin/StandardClassHelpers.h"
#include "js/src/vm/GlobalObject.h"
#include "js/src/vm/Symbols.h"

#include <math.h>
#include <string.h>
#include <time.h>

#include "js/src/builtin/LocaleFormatHooks.h"
#include "js/src/builtin/NativeCall.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/DateTimeInfo.h"
#include "js/src/vm/ErrorReporting.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/NumberStrings.h"
#include "js/src/vm/NumberText.h"
#include "js/src/vm/Shape.h"
#include "js/src/vm/StringConcat.h"
#include "js/src/vm/StringCreation.h"

namespace js {

const JSClass DateObjectClass = {
    "Date", ClassReservedSlots(kDateSlotCount) | ClassProtoKeyFlags(kDateProtoKey), nullptr};
// The prototype has its own class and no slots, so ThisDate refuses it: Date.prototype.getTime()
// throws.
const JSClass DatePrototypeClass = {"Date.prototype", ClassProtoKeyFlags(kDateProtoKey), nullptr};

namespace {

constexpr int64_t kMsPerDayInt = 86400000;
// Local times may lie one day beyond the time-value range before conversion to UTC.
constexpr double kMaxLocalTime = 8.6400000864e15;

// Row 1 is for leap years. A column is a zero-based month and holds the days before it, so March
// (2) is 59 or 60.
constexpr int32_t kDaysBeforeMonth[2][13] = {
    {0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334, 365},
    {0, 31, 60, 91, 121, 152, 182, 213, 244, 274, 305, 335, 366}};

constexpr char kWeekdayNames[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char kMonthNames[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// NaN becomes 0, fractions are cut toward zero, and infinities pass through, so callers that need
// a finite number test for that first.
double IntegerOrInfinity(double aValue) {
  if (aValue != aValue) return 0;
  double t = trunc(aValue);
  return t == 0 ? 0 : t;
}

// C++ division rounds toward zero, which would put times before 1970 in the wrong day: -1 /
// 86400000 is 0, but the floor is -1.
int64_t FloorDiv(int64_t aNum, int64_t aDen) {
  int64_t q = aNum / aDen;
  return (aNum % aDen != 0 && (aNum < 0) != (aDen < 0)) ? q - 1 : q;
}

// With a positive divisor the result is never negative: FloorMod(-1, 1000) is -1 - (-1 * 1000) =
// 999.
int64_t FloorMod(int64_t aNum, int64_t aDen) { return aNum - FloorDiv(aNum, aDen) * aDen; }

// A multiple of 100 is divisible by 400 exactly when it is divisible by 16, so the cheaper test is
// enough: 2000 % 16 is 0, 1900 % 16 is 12.
bool IsLeapYearInt(int32_t aYear) { return aYear % 100 != 0 ? aYear % 4 == 0 : aYear % 16 == 0; }

bool ToDouble(JSContext* aCx, const JS::Value& aValue, double* aOut) {
  if (aValue.IsNumber()) {
    *aOut = aValue.ToNumber();
    return true;
  }
  return ConvertValueToNumber(aCx, aValue, aOut);
}

// Day 0, 1 January 1970, was a Thursday, hence the 4 with Sunday as 0. One millisecond earlier
// gives day -1 and -1 + 4 = 3, Wednesday.
int32_t WeekdayOf(int64_t aMs) { return int32_t(FloorMod(FloorDiv(aMs, kMsPerDayInt) + 4, 7)); }

// The two-digit-year rule of the constructor, Date.UTC and setYear.
double FullYearOf(double aYear) {
  // NaN leaves early, since IntegerOrInfinity would turn it into 0 and the year into 1900.
  if (aYear != aYear) return aYear;
  double yi = IntegerOrInfinity(aYear);
  // 99 becomes 1999, 100 stays 100, and -0.5 is cut to 0 and becomes 1900.
  return (0 <= yi && yi <= 99) ? 1900 + yi : yi;
}

}  // namespace

// Fields are not limited to their usual ranges: hour 25 gives 90000000 ms, more than a day, and
// MakeDate carries it into the next one. One non-finite field makes the whole result NaN.
double MakeTime(double aHour, double aMinute, double aSecond, double aMs) {
  if (!isfinite(aHour) || !isfinite(aMinute) || !isfinite(aSecond) || !isfinite(aMs)) {
    return CanonicalNaN();
  }
  return IntegerOrInfinity(aHour) * 3600000.0 + IntegerOrInfinity(aMinute) * 60000.0 +
         IntegerOrInfinity(aSecond) * 1000.0 + IntegerOrInfinity(aMs);
}

// Counts the days from 1970-01-01 to 1 January of aYear: 365 per year plus the leap days passed.
// For 2000 that is 10950 + 7 - 0 + 0 = 10957. The caller must keep aYear small enough for int32,
// which MakeDay's limits do.
int32_t DayFromYearInt(int32_t aYear) {
  auto floorDiv = [](int32_t aNum, int32_t aDen) {
    int32_t q = aNum / aDen;
    return (aNum % aDen != 0 && aNum < 0) ? q - 1 : q;
  };
  return 365 * (aYear - 1970) + floorDiv(aYear - 1969, 4) - floorDiv(aYear - 1901, 100) +
         floorDiv(aYear - 1601, 400);
}

double DayFromYear(double aYear) {
  return 365 * (aYear - 1970) + floor((aYear - 1969) / 4) - floor((aYear - 1901) / 100) +
         floor((aYear - 1601) / 400);
}

bool IsLeapYear(double aYear) {
  return fmod(aYear, 4) == 0 && (fmod(aYear, 100) != 0 || fmod(aYear, 400) == 0);
}

// Gives a day number for any finite year, month and date, with aMonth zero-based and aDate
// one-based. Months outside 0 to 11 move the year, and dates outside the month run on into its
// neighbours.
double MakeDay(double aYear, double aMonth, double aDate) {
  if (!isfinite(aYear) || !isfinite(aMonth) || !isfinite(aDate)) return CanonicalNaN();
  double y = IntegerOrInfinity(aYear);
  double m = IntegerOrInfinity(aMonth);
  double dt = IntegerOrInfinity(aDate);
  // Within these limits the int32 sum cannot overflow: the year stays within about 2 million, some
  // 730 million days, plus at most 100 million for the date.
  if (fabs(y) <= 1000000 && fabs(m) <= 12000000 && fabs(dt) <= 100000000) {
    int32_t month = int32_t(m);
    // Floor arithmetic handles months below zero: month -1 of 2024 becomes month 11 of 2023.
    int32_t ym = int32_t(y) + int32_t(FloorDiv(month, 12));
    int32_t mn = int32_t(FloorMod(month, 12));
    // 29 February 2024 gives 19723 + 31 + 29 - 1 = 19782.
    return double(DayFromYearInt(ym) + kDaysBeforeMonth[IsLeapYearInt(ym)][mn] + int32_t(dt) - 1);
  }
  double ym = y + floor(m / 12);
  if (!isfinite(ym)) return CanonicalNaN();
  double mn = fmod(m, 12);
  // fmod keeps the sign of m, so a negative month is lifted into 0 to 11 to be a valid table
  // index.
  if (mn < 0) mn += 12;
  return DayFromYear(ym) + kDaysBeforeMonth[IsLeapYear(ym)][int(mn)] + dt - 1;
}

double MakeDate(double aDay, double aTime) {
  if (!isfinite(aDay) || !isfinite(aTime)) return CanonicalNaN();
  // Not clipped: a setter may pass a local time here, which can lie slightly outside the range
  // until it is converted.
  return aDay * kMsPerDay + aTime;
}

double TimeClip(double aTime) {
  // fabs(NaN) > kMaxTimeValue is false, so NaN needs its own test; infinities are caught by the
  // comparison.
  if (aTime != aTime || fabs(aTime) > kMaxTimeValue) return CanonicalNaN();
  return IntegerOrInfinity(aTime);
}

// Works without loops or tables, for time values and for local times a day beyond them; the
// returned month is zero-based and the day one-based.
CivilDate CivilDateFromMillis(int64_t aMs) {
  // Shift so the day number is non-negative over the whole range: 3670 400-year cycles plus
  // the days from 0000-03-01 to the epoch.
  constexpr uint64_t kShiftMs = 46387767571200000ull;
  // A negative aMs wraps in the cast to uint64_t, and adding the shift wraps it back to the true
  // sum, so plain division rounds down correctly. For aMs 0, n is 536895458, which times 4 still
  // fits in 32 bits.
  uint32_t n = uint32_t((uint64_t(aMs) + kShiftMs) / uint64_t(kMsPerDayInt));
  // Euclidean affine civil-from-days over a calendar that starts on 1 March.
  uint32_t n1 = 4 * n + 3;
  // 146097 is the days in 400 years, so dividing 4 * n + 3 by it gives the century and the
  // remainder, divided by 4, the day within that century.
  uint32_t century = n1 / 146097;
  uint32_t nc = n1 % 146097 / 4;
  uint32_t n2 = 4 * nc + 3;
  // Multiplying by 2939745 and taking the high half stands in for division by 1461, the days in
  // four years: z is the year within the century, and the low half yields ny, the day in a year
  // that starts on 1 March.
  uint64_t p2 = uint64_t(2939745) * n2;
  uint32_t z = uint32_t(p2 >> 32);
  uint32_t ny = uint32_t(p2 & 0xffffffffu) / 2939745 / 4;
  uint32_t y = 100 * century + z;
  // A straight line fitted to the month lengths puts the month in the upper 16 bits and the day in
  // the lower. For ny 0 it is 197913, giving month 3 and day index 0: 1 March.
  uint32_t n3 = 2141 * ny + 197913;
  uint32_t m = n3 >> 16;
  uint32_t d = (n3 & 0xffff) / 2141;
  // March to December have 306 days, so from 306 on the date is in January or February of the next
  // calendar year. For aMs 0, ny is exactly 306, and the result is year 1970, month 0, day 1.
  bool januaryOrFebruary = ny >= 306;
  return CivilDate{int32_t(y + januaryOrFebruary) - 1468000,
                   int32_t(januaryOrFebruary ? m - 12 : m) - 1, int32_t(d + 1)};
}

double LocalTimeFromUtc(double aUtc) {
  // NaN must not reach the cast to int64_t, whose result would be undefined.
  if (aUtc != aUtc) return aUtc;
  int64_t t = int64_t(aUtc);
  return double(t + LocalOffsetMilliseconds(t, DateTimeInfo::TimeKind::Utc));
}

// Reads aLocal as local time, finds the offset that holds then, and clips the result.
double UtcFromLocalTime(double aLocal) {
  // Written as a negated less-than so that NaN fails too, before the cast to int64_t.
  if (!(fabs(aLocal) < kMaxLocalTime)) return CanonicalNaN();
  int64_t t = int64_t(aLocal);
  return TimeClip(double(t - LocalOffsetMilliseconds(t, DateTimeInfo::TimeKind::Local)));
}

// Stores aTime unclipped, so callers clip first. Setting the local-time slot to undefined is what
// tells DateFillLocalFields that its cache is empty.
void DateStoreTime(NativeObject* aDate, double aTime) {
  aDate->setSlot(kDateUtcTimeSlot, NumberValue(aTime));  // NumberValue keeps NaN canonical
  for (uint32_t slot = kDateLocalTimeSlot; slot < kDateSlotCount; ++slot) {
    aDate->setSlot(slot, JS::UndefinedValue());
  }
}

// Must run before a local slot is read. The cached fields hold only while the local-time slot is
// filled and the stored key equals the current LocalOffsetKey, so a change of key forces a
// recalculation on the next use.
void DateFillLocalFields(NativeObject* aDate) {
  int32_t key = LocalOffsetKey();
  const JS::Value& cached = aDate->getSlot(kDateLocalTimeSlot);
  const JS::Value& cachedKey = aDate->getSlot(kDateOffsetKeySlot);
  if (!cached.IsUndefined() && cachedKey.IsInt32() && cachedKey.ToInt32() == key) return;
  aDate->setSlot(kDateOffsetKeySlot, JS::Int32Value(key));
  double utc = aDate->getSlot(kDateUtcTimeSlot).ToNumber();
  // An invalid date is cached as well, with NaN in all local slots; LocalTimeGetter spots it by
  // the slot not being Int32.
  if (utc != utc) {
    for (uint32_t slot = kDateLocalTimeSlot; slot < kDateSlotCount; ++slot) {
      aDate->setSlot(slot, NumberValue(CanonicalNaN()));
    }
    return;
  }
  int64_t t = int64_t(utc);
  int64_t local = t + LocalOffsetMilliseconds(t, DateTimeInfo::TimeKind::Utc);
  aDate->setSlot(kDateLocalTimeSlot, NumberValue(double(local)));
  CivilDate civil = CivilDateFromMillis(local);
  aDate->setSlot(kDateLocalYearSlot, JS::Int32Value(civil.year));
  aDate->setSlot(kDateLocalMonthSlot, JS::Int32Value(civil.month));
  aDate->setSlot(kDateLocalDateSlot, JS::Int32Value(civil.day));
  aDate->setSlot(kDateLocalDaySlot, JS::Int32Value(WeekdayOf(local)));
  // Hours, minutes and seconds are kept as one number counted from 1 January. Even a leap year has
  // only 31622400 seconds, well within int32.
  int64_t yearStart = int64_t(DayFromYearInt(civil.year)) * kMsPerDayInt;
  aDate->setSlot(kDateLocalSecondsIntoYearSlot,
                 JS::Int32Value(int32_t(FloorDiv(local - yearStart, 1000))));
}

// Does not clip aTime. A null aProto stands for the standard Date.prototype.
NativeObject* CreateDateObjectWithProto(JSContext* aCx, double aTime, JSObject* aProto) {
  if (!aProto) {
    aProto = GetGlobalObjectHooks().standardPrototype(aCx, kDateProtoKey);
    if (!aProto) return nullptr;
  }
  Shape* shape = Shape::FindOrCreateInitialForAllocKind(
      aCx, &DateObjectClass, aCx->Realm(), TaggedProto(aProto), gc::AllocKind::Object8, 0);
  if (!shape) return nullptr;
  NativeObject* object = NewObjectWithShape(aCx, shape);
  if (!object) return nullptr;
  object->initSlot(kDateUtcTimeSlot, NumberValue(aTime));
  for (uint32_t slot = kDateOffsetKeySlot; slot < kDateSlotCount; ++slot) {
    object->initSlot(slot, JS::UndefinedValue());
  }
  return object;
}

namespace {

double CurrentTimeClipped() {
  struct timespec now;
  clock_gettime(CLOCK_REALTIME, &now);
  int64_t micros = int64_t(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
  double ms = double(micros / 1000);
  return fabs(ms) > kMaxTimeValue ? CanonicalNaN() : ms;
}

// The Date of a method's this value, or the incompatible-receiver TypeError. Wrappers are
// refused until the proxy layer hands natives the object behind them.
NativeObject* ThisDate(JSContext* aCx, const NativeCall& aArgs, const char* aMethod) {
  const JS::Value& thisv = aArgs.thisv();
  if (thisv.IsObject() && thisv.ToObjectOrNull()->getClass() == &DateObjectClass) {
    return thisv.ToObjectOrNull()->asNative();
  }
  (void)ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_PROTO, "Date", aMethod,
                               DescribeValueType(thisv));  // the native fails with it pending
  return nullptr;
}

double TimeOf(NativeObject* aDate) { return aDate->getSlot(kDateUtcTimeSlot).ToNumber(); }

bool ReturnText(JSContext* aCx, NativeCall& aArgs, const char* aText, size_t aLength) {
  JSString* s = NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(aText), aLength);
  if (!s) return false;
  aArgs.setResult(JS::StringValue(s));
  return true;
}

bool ReturnInvalidDate(JSContext* aCx, NativeCall& aArgs) {
  static const char kText[] = "Invalid Date";
  return ReturnText(aCx, aArgs, kText, sizeof kText - 1);
}

// Cuts text that does not fit and keeps the buffer terminated. aPos must be below aSize on entry,
// and it is left at the terminator so that calls can be chained.
void Append(char* aBuffer, size_t aSize, size_t* aPos, const char* aText) {
  while (*aText && *aPos + 1 < aSize) aBuffer[(*aPos)++] = *aText++;
  aBuffer[*aPos] = '\0';
}

void AppendDigits(char* aBuffer, size_t aSize, size_t* aPos, int64_t aValue, int aWidth) {
  char digits[24];
  // aWidth is a minimum: 5 with width 2 gives 05, while longer numbers are written whole.
  snprintf(digits, sizeof digits, "%0*lld", aWidth, static_cast<long long>(aValue));
  Append(aBuffer, aSize, aPos, digits);
}

// Local getters read the cache; the slot's value is returned as it is (NaN for invalid dates).
template <DateSlot Slot>
bool LocalSlotGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, aName);
  if (!date) return false;
  DateFillLocalFields(date);
  args.setResult(date->getSlot(Slot));
  return true;
}

enum class TimeField { Hours, Minutes, Seconds };

bool LocalTimeGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName,
                     TimeField aField) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, aName);
  if (!date) return false;
  DateFillLocalFields(date);
  const JS::Value& seconds = date->getSlot(kDateLocalSecondsIntoYearSlot);
  if (!seconds.IsInt32()) {
    args.setResult(NumberValue(CanonicalNaN()));
    return true;
  }
  int32_t s = seconds.ToInt32();
  // For 90061 seconds, one day and 01:01:01, hours are 25 - 1 * 24 = 1, minutes 1501 - 25 * 60 = 1
  // and seconds 1.
  int32_t r = aField == TimeField::Hours     ? s / 3600 - (s / 86400) * 24
              : aField == TimeField::Minutes ? s / 60 - (s / 3600) * 60
                                             : s % 60;
  args.setResult(JS::Int32Value(r));
  return true;
}

enum class UtcField { Year, Month, Date, Day, Hours, Minutes, Seconds, Ms };

// Reads the time value alone and never touches the cache. getMilliseconds uses it too, with the
// same Ms field as the UTC form.
bool UtcGetter(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName, UtcField aField) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, aName);
  if (!date) return false;
  double t = TimeOf(date);
  if (t != t) {
    args.setResult(NumberValue(t));
    return true;
  }
  int64_t ms = int64_t(t);
  int64_t r = 0;
  switch (aField) {
    case UtcField::Year:
      r = CivilDateFromMillis(ms).year;
      break;
    case UtcField::Month:
      r = CivilDateFromMillis(ms).month;
      break;
    case UtcField::Date:
      r = CivilDateFromMillis(ms).day;
      break;
    case UtcField::Day:
      r = WeekdayOf(ms);
      break;
    case UtcField::Hours:
      // Floors keep times before 1970 right: at -1 ms the hour is FloorMod(-1, 24) = 23.
      r = FloorMod(FloorDiv(ms, 3600000), 24);
      break;
    case UtcField::Minutes:
      r = FloorMod(FloorDiv(ms, 60000), 60);
      break;
    case UtcField::Seconds:
      r = FloorMod(FloorDiv(ms, 1000), 60);
      break;
    case UtcField::Ms:
      r = FloorMod(ms, 1000);
      break;
  }
  args.setResult(JS::Int32Value(int32_t(r)));
  return true;
}

// Year is setYear, which differs from FullYear by applying the two-digit-year rule and taking one
// argument.
enum class SetKind { Ms, Seconds, Minutes, Hours, Date, Month, FullYear, Year };
enum class Base { Local, Utc };

// The setters share one body: read t before converting, convert the present arguments in
// order, then rebuild the date from the replaced fields and the rest of t.
bool Setter(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName, SetKind aKind,
            Base aBase) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, aName);
  if (!date) return false;
  // Converting an argument can run script that changes this very date; the rebuilt value still
  // starts from the t read here.
  double t = TimeOf(date);
  int maxArgs = aKind == SetKind::Ms || aKind == SetKind::Date || aKind == SetKind::Year ? 1
                : aKind == SetKind::Seconds || aKind == SetKind::Month                   ? 2
                : aKind == SetKind::Hours                                                ? 4
                                                                                         : 3;
  double v[4];
  // The first field counts as present even if no argument was passed: undefined converts to NaN,
  // and the date becomes invalid.
  bool present[4] = {true, false, false, false};
  if (!ToDouble(aCx, args.arg(0), &v[0])) return false;
  for (int i = 1; i < maxArgs; ++i) {
    present[i] = args.has(uint32_t(i));
    if (present[i] && !ToDouble(aCx, args.arg(uint32_t(i)), &v[i])) return false;
  }
  bool yearSetter = aKind == SetKind::FullYear || aKind == SetKind::Year;
  // Checked after the conversions, so their side effects and errors happen for invalid dates as
  // well. Only the year setters can revive such a date; the others return NaN and store nothing.
  if (t != t) {
    if (!yearSetter) {
      args.setResult(NumberValue(t));
      return true;
    }
    // Taken as the fields' starting point directly, without a local shift: setFullYear(2020) on an
    // invalid date gives midnight on 1 January 2020 in local time.
    t = 0;
  } else if (aBase == Base::Local) {
    t = LocalTimeFromUtc(t);
  }
  int64_t ms = int64_t(t);
  CivilDate civil = CivilDateFromMillis(ms);
  double day = double(FloorDiv(ms, kMsPerDayInt));
  double within = double(FloorMod(ms, kMsPerDayInt));
  double hour = double(FloorMod(FloorDiv(ms, 3600000), 24));
  double minute = double(FloorMod(FloorDiv(ms, 60000), 60));
  double second = double(FloorMod(FloorDiv(ms, 1000), 60));
  double milli = double(FloorMod(ms, 1000));
  auto pick = [&](int aIndex, double aDefault) { return present[aIndex] ? v[aIndex] : aDefault; };
  double result;
  switch (aKind) {
    case SetKind::Ms:
      result = MakeDate(day, MakeTime(hour, minute, second, v[0]));
      break;
    case SetKind::Seconds:
      result = MakeDate(day, MakeTime(hour, minute, v[0], pick(1, milli)));
      break;
    case SetKind::Minutes:
      result = MakeDate(day, MakeTime(hour, v[0], pick(1, second), pick(2, milli)));
      break;
    case SetKind::Hours:
      result = MakeDate(day, MakeTime(v[0], pick(1, minute), pick(2, second), pick(3, milli)));
      break;
    case SetKind::Date:
      // Day 0 is the last day of the month before: in March 2024 it gives MakeDay(2024, 2, 0), 29
      // February.
      result = MakeDate(MakeDay(civil.year, civil.month, v[0]), within);
      break;
    case SetKind::Month:
      // The day is kept, not shortened to the new month: 31 January 2023 set to month 1 becomes 3
      // March.
      result = MakeDate(MakeDay(civil.year, v[0], pick(1, civil.day)), within);
      break;
    case SetKind::FullYear:
      result = MakeDate(MakeDay(v[0], pick(1, civil.month), pick(2, civil.day)), within);
      break;
    case SetKind::Year:
      result = MakeDate(MakeDay(FullYearOf(v[0]), civil.month, civil.day), within);
      break;
  }
  // MakeDate leaves the sum unclipped, and both branches clip it: UtcFromLocalTime does so after
  // taking off the offset. A result out of range is stored as NaN.
  double u = aBase == Base::Local ? UtcFromLocalTime(result) : TimeClip(result);
  DateStoreTime(date, u);
  args.setResult(NumberValue(u));
  return true;
}

// Year, month, ... of the constructor's and Date.UTC's arguments, converted in order.
bool DateFromComponents(JSContext* aCx, const NativeCall& aArgs, double* aOut) {
  // Defaults for fields not passed: the day is 1, the rest after the year 0. The year's NaN is
  // replaced by the conversion below, where a missing first argument gives NaN again.
  double fields[7] = {CanonicalNaN(), 0, 1, 0, 0, 0, 0};
  if (!ToDouble(aCx, aArgs.arg(0), &fields[0])) return false;
  // Stops at the first argument not passed and ignores an eighth or later.
  for (uint32_t i = 1; i < 7 && aArgs.has(i); ++i) {
    if (!ToDouble(aCx, aArgs.arg(i), &fields[i])) return false;
  }
  // What is built from these fields is neither shifted nor clipped, because the constructor reads
  // it as local time and Date.UTC as UTC.
  double year = FullYearOf(fields[0]);
  *aOut = MakeDate(MakeDay(year, fields[1], fields[2]),
                   MakeTime(fields[3], fields[4], fields[5], fields[6]));
  return true;
}

enum class FormatKind { Full, DateOnly, TimeOnly };

// The implementation-defined forms of toString, toDateString and toTimeString.
size_t FormatLocalDate(double aTime, FormatKind aKind, char* aBuffer, size_t aSize) {
  // aTime must be a number, since NaN cannot be cast; LocalFormat and LocaleFormat answer for
  // invalid dates before they get here.
  int64_t t = int64_t(aTime);
  int64_t offset = LocalOffsetMilliseconds(t, DateTimeInfo::TimeKind::Utc);
  int64_t local = t + offset;
  size_t pos = 0;
  aBuffer[0] = '\0';
  if (aKind != FormatKind::TimeOnly) {
    CivilDate civil = CivilDateFromMillis(local);
    Append(aBuffer, aSize, &pos, kWeekdayNames[WeekdayOf(local)]);
    Append(aBuffer, aSize, &pos, " ");
    Append(aBuffer, aSize, &pos, kMonthNames[civil.month]);
    Append(aBuffer, aSize, &pos, " ");
    AppendDigits(aBuffer, aSize, &pos, civil.day, 2);
    Append(aBuffer, aSize, &pos, " ");
    AppendYearDigits(aBuffer, aSize, &pos, civil.year);
  }
  if (aKind != FormatKind::DateOnly) {
    if (aKind == FormatKind::Full) Append(aBuffer, aSize, &pos, " ");
    AppendDigits(aBuffer, aSize, &pos, FloorMod(FloorDiv(local, 3600000), 24), 2);
    Append(aBuffer, aSize, &pos, ":");
    AppendDigits(aBuffer, aSize, &pos, FloorMod(FloorDiv(local, 60000), 60), 2);
    Append(aBuffer, aSize, &pos, ":");
    AppendDigits(aBuffer, aSize, &pos, FloorMod(FloorDiv(local, 1000), 60), 2);
    Append(aBuffer, aSize, &pos, " GMT");
    // Packs the offset as hhmm. For -12600000 ms it is -210 % 60 = -30 plus -3 * 100, so -330,
    // printed as -0330; truncating division keeps both parts of one sign.
    int64_t z = offset / 60000 % 60 + offset / 3600000 * 100;
    Append(aBuffer, aSize, &pos, z >= 0 ? "+" : "-");
    AppendDigits(aBuffer, aSize, &pos, z < 0 ? -z : z, 4);
    char zone[64];
    LocalZoneAbbreviation(t, zone, sizeof zone);
    Append(aBuffer, aSize, &pos, " (");
    Append(aBuffer, aSize, &pos, zone);
    Append(aBuffer, aSize, &pos, ")");
  }
  return pos;
}

bool LocalFormat(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName,
                 FormatKind aKind) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, aName);
  if (!date) return false;
  double t = TimeOf(date);
  if (t != t) return ReturnInvalidDate(aCx, args);
  char buffer[160];
  size_t length = FormatLocalDate(t, aKind, buffer, sizeof buffer);
  return ReturnText(aCx, args, buffer, length);
}

}  // namespace

void AppendYearDigits(char* aBuffer, size_t aSize, size_t* aPos, int32_t aYear) {
  // Year -5 is written -0005: the sign comes first and does not count in the four digits.
  if (aYear < 0) Append(aBuffer, aSize, aPos, "-");
  AppendDigits(aBuffer, aSize, aPos, aYear < 0 ? -int64_t(aYear) : aYear, 4);
}

bool DateConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // Called without new, it ignores its arguments and returns the current time as text.
  if (!args.constructing()) {
    char buffer[160];
    size_t length = FormatLocalDate(CurrentTimeClipped(), FormatKind::Full, buffer, sizeof buffer);
    return ReturnText(aCx, args, buffer, length);
  }
  double t;
  if (args.argc == 0) {
    t = CurrentTimeClipped();
  } else if (args.argc == 1) {
    JS::Value v = args.arg(0);
    // A Date argument hands over its time value directly; going through ToPrimitive could run
    // script and turn it into text without milliseconds.
    if (v.IsObject() && v.ToObjectOrNull()->getClass() == &DateObjectClass) {
      t = TimeClip(TimeOf(v.ToObjectOrNull()->asNative()));
    } else {
      // Converted in place in the argument slot, which keeps the result rooted.
      JS::Value* slot = args.argSlot(0);
      if (!ToPrimitive(aCx, PrimitiveHint::None, slot)) return false;
      if (slot->IsString()) {
        JSString* linear = FlattenString(aCx, slot->ToString());
        if (!linear) return false;
        t = linear->HasLatin1Chars() ? ParseDateChars(linear->Latin1Chars(), linear->Length())
                                     : ParseDateChars(linear->TwoByteChars(), linear->Length());
      } else {
        double d;
        if (!ToDouble(aCx, *slot, &d)) return false;
        t = TimeClip(d);
      }
    }
  } else {
    double local;
    if (!DateFromComponents(aCx, args, &local)) return false;
    t = UtcFromLocalTime(local);
  }
  JSObject* newTarget = args.newTarget();
  JSObject* proto = nullptr;
  if (newTarget != args.callee() &&
      !GetPrototypeFromConstructor(aCx, newTarget, kDateProtoKey, &proto)) {
    return false;
  }
  NativeObject* object = CreateDateObjectWithProto(aCx, t, proto);
  if (!object) return false;
  args.setResult(JS::ObjectValue(object));
  return true;
}

// Uses the constructor's component rules but treats them as UTC, so no offset is applied and only
// TimeClip remains.
bool DateUTC(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  double t;
  if (!DateFromComponents(aCx, args, &t)) return false;
  args.setResult(NumberValue(TimeClip(t)));
  return true;
}

bool DateNow(JSContext*, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  args.setResult(NumberValue(CurrentTimeClipped()));
  return true;
}

bool DateParse(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  // Without this, the missing argument would be turned into the text undefined and parsed.
  if (!args.has(0)) {
    args.setResult(NumberValue(CanonicalNaN()));
    return true;
  }
  JS::Value v = args.arg(0);
  JSString* text = v.IsString() ? v.ToString() : ConvertValueToString(aCx, v);
  if (!text) return false;
  // Keeps a newly made string rooted while it is flattened. The slot exists, as has(0) has been
  // checked.
  args.vp[2] = JS::StringValue(text);
  JSString* linear = FlattenString(aCx, text);
  if (!linear) return false;
  double t = linear->HasLatin1Chars() ? ParseDateChars(linear->Latin1Chars(), linear->Length())
                                      : ParseDateChars(linear->TwoByteChars(), linear->Length());
  args.setResult(NumberValue(t));
  return true;
}

bool DateGetTime(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "getTime");
  if (!date) return false;
  args.setResult(date->getSlot(kDateUtcTimeSlot));
  return true;
}

bool DateValueOf(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "valueOf");
  if (!date) return false;
  args.setResult(date->getSlot(kDateUtcTimeSlot));
  return true;
}

bool DateSetTime(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "setTime");
  if (!date) return false;
  double t;
  // No argument converts as undefined, so setTime() makes the date invalid and returns NaN.
  if (!ToDouble(aCx, args.arg(0), &t)) return false;
  t = TimeClip(t);
  DateStoreTime(date, t);
  args.setResult(NumberValue(t));
  return true;
}

bool DateGetTimezoneOffset(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "getTimezoneOffset");
  if (!date) return false;
  DateFillLocalFields(date);
  double utc = TimeOf(date);
  double local = date->getSlot(kDateLocalTimeSlot).ToNumber();
  // Positive west of Greenwich: at five hours behind UTC, utc - local is 18000000 and the result
  // 300. For an invalid date both are NaN, and so is the result.
  args.setResult(NumberValue((utc - local) / 60000));
  return true;
}

bool DateGetYear(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "getYear");
  if (!date) return false;
  DateFillLocalFields(date);
  const JS::Value& year = date->getSlot(kDateLocalYearSlot);
  // 2024 gives 124 and 1899 gives -1; a NaN slot is returned as it is.
  args.setResult(year.IsInt32() ? JS::Int32Value(year.ToInt32() - 1900) : year);
  return true;
}

// These getters differ only in slot and name, so each use of the macro makes one native; Text is
// the name shown in the receiver error.
#define JS_DATE_LOCAL_SLOT(Name, Slot, Text)                        \
  bool Date##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) { \
    return LocalSlotGetter<Slot>(aCx, aArgc, aVp, Text);            \
  }
JS_DATE_LOCAL_SLOT(GetFullYear, kDateLocalYearSlot, "getFullYear")
JS_DATE_LOCAL_SLOT(GetMonth, kDateLocalMonthSlot, "getMonth")
JS_DATE_LOCAL_SLOT(GetDate, kDateLocalDateSlot, "getDate")
JS_DATE_LOCAL_SLOT(GetDay, kDateLocalDaySlot, "getDay")
#undef JS_DATE_LOCAL_SLOT

#define JS_DATE_LOCAL_TIME(Name, Field, Text)                        \
  bool Date##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {  \
    return LocalTimeGetter(aCx, aArgc, aVp, Text, TimeField::Field); \
  }
JS_DATE_LOCAL_TIME(GetHours, Hours, "getHours")
JS_DATE_LOCAL_TIME(GetMinutes, Minutes, "getMinutes")
JS_DATE_LOCAL_TIME(GetSeconds, Seconds, "getSeconds")
#undef JS_DATE_LOCAL_TIME

#define JS_DATE_UTC(Name, Field, Text)                              \
  bool Date##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) { \
    return UtcGetter(aCx, aArgc, aVp, Text, UtcField::Field);       \
  }
JS_DATE_UTC(GetUTCFullYear, Year, "getUTCFullYear")
JS_DATE_UTC(GetUTCMonth, Month, "getUTCMonth")
JS_DATE_UTC(GetUTCDate, Date, "getUTCDate")
JS_DATE_UTC(GetUTCDay, Day, "getUTCDay")
JS_DATE_UTC(GetUTCHours, Hours, "getUTCHours")
JS_DATE_UTC(GetUTCMinutes, Minutes, "getUTCMinutes")
JS_DATE_UTC(GetUTCSeconds, Seconds, "getUTCSeconds")
JS_DATE_UTC(GetMilliseconds, Ms, "getMilliseconds")
JS_DATE_UTC(GetUTCMilliseconds, Ms, "getUTCMilliseconds")
#undef JS_DATE_UTC

#define JS_DATE_SETTER(Name, Kind, B, Text)                         \
  bool Date##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp) { \
    return Setter(aCx, aArgc, aVp, Text, SetKind::Kind, Base::B);   \
  }
JS_DATE_SETTER(SetMilliseconds, Ms, Local, "setMilliseconds")
JS_DATE_SETTER(SetUTCMilliseconds, Ms, Utc, "setUTCMilliseconds")
JS_DATE_SETTER(SetSeconds, Seconds, Local, "setSeconds")
JS_DATE_SETTER(SetUTCSeconds, Seconds, Utc, "setUTCSeconds")
JS_DATE_SETTER(SetMinutes, Minutes, Local, "setMinutes")
JS_DATE_SETTER(SetUTCMinutes, Minutes, Utc, "setUTCMinutes")
JS_DATE_SETTER(SetHours, Hours, Local, "setHours")
JS_DATE_SETTER(SetUTCHours, Hours, Utc, "setUTCHours")
JS_DATE_SETTER(SetDate, Date, Local, "setDate")
JS_DATE_SETTER(SetUTCDate, Date, Utc, "setUTCDate")
JS_DATE_SETTER(SetMonth, Month, Local, "setMonth")
JS_DATE_SETTER(SetUTCMonth, Month, Utc, "setUTCMonth")
JS_DATE_SETTER(SetFullYear, FullYear, Local, "setFullYear")
JS_DATE_SETTER(SetUTCFullYear, FullYear, Utc, "setUTCFullYear")
JS_DATE_SETTER(SetYear, Year, Local, "setYear")
#undef JS_DATE_SETTER

bool DateToUTCString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  // Built from UTC fields alone: time 0 gives Thu, 01 Jan 1970 00:00:00 GMT.
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "toUTCString");
  if (!date) return false;
  double t = TimeOf(date);
  if (t != t) return ReturnInvalidDate(aCx, args);
  int64_t ms = int64_t(t);
  CivilDate civil = CivilDateFromMillis(ms);
  char buffer[64];
  size_t pos = 0;
  Append(buffer, sizeof buffer, &pos, kWeekdayNames[WeekdayOf(ms)]);
  Append(buffer, sizeof buffer, &pos, ", ");
  AppendDigits(buffer, sizeof buffer, &pos, civil.day, 2);
  Append(buffer, sizeof buffer, &pos, " ");
  Append(buffer, sizeof buffer, &pos, kMonthNames[civil.month]);
  Append(buffer, sizeof buffer, &pos, " ");
  AppendYearDigits(buffer, sizeof buffer, &pos, civil.year);
  Append(buffer, sizeof buffer, &pos, " ");
  AppendDigits(buffer, sizeof buffer, &pos, FloorMod(FloorDiv(ms, 3600000), 24), 2);
  Append(buffer, sizeof buffer, &pos, ":");
  AppendDigits(buffer, sizeof buffer, &pos, FloorMod(FloorDiv(ms, 60000), 60), 2);
  Append(buffer, sizeof buffer, &pos, ":");
  AppendDigits(buffer, sizeof buffer, &pos, FloorMod(FloorDiv(ms, 1000), 60), 2);
  Append(buffer, sizeof buffer, &pos, " GMT");
  return ReturnText(aCx, args, buffer, pos);
}

// aTime must not be NaN, and aBuffer should have kIsoStringSize bytes, since Append would cut the
// text silently.
size_t FormatIsoString(double aTime, char* aBuffer, size_t aSize) {
  int64_t ms = int64_t(aTime);
  CivilDate civil = CivilDateFromMillis(ms);
  size_t pos = 0;
  aBuffer[0] = '\0';
  // Years outside 0 to 9999 take a sign and six digits: -1 is -000001 and 10000 is +010000.
  if (civil.year >= 0 && civil.year <= 9999) {
    AppendDigits(aBuffer, aSize, &pos, civil.year, 4);
  } else {
    Append(aBuffer, aSize, &pos, civil.year < 0 ? "-" : "+");
    AppendDigits(aBuffer, aSize, &pos, civil.year < 0 ? -int64_t(civil.year) : civil.year, 6);
  }
  Append(aBuffer, aSize, &pos, "-");
  AppendDigits(aBuffer, aSize, &pos, civil.month + 1, 2);
  Append(aBuffer, aSize, &pos, "-");
  AppendDigits(aBuffer, aSize, &pos, civil.day, 2);
  Append(aBuffer, aSize, &pos, "T");
  AppendDigits(aBuffer, aSize, &pos, FloorMod(FloorDiv(ms, 3600000), 24), 2);
  Append(aBuffer, aSize, &pos, ":");
  AppendDigits(aBuffer, aSize, &pos, FloorMod(FloorDiv(ms, 60000), 60), 2);
  Append(aBuffer, aSize, &pos, ":");
  AppendDigits(aBuffer, aSize, &pos, FloorMod(FloorDiv(ms, 1000), 60), 2);
  Append(aBuffer, aSize, &pos, ".");
  AppendDigits(aBuffer, aSize, &pos, FloorMod(ms, 1000), 3);
  Append(aBuffer, aSize, &pos, "Z");
  return pos;
}

bool DateToISOString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "toISOString");
  if (!date) return false;
  double t = TimeOf(date);
  // Unlike toString, which returns Invalid Date as text, this reports an error.
  if (t != t) return ReportErrorNumberASCII(aCx, JSMSG_INVALID_DATE);
  char buffer[kIsoStringSize];
  size_t length = FormatIsoString(t, buffer, sizeof buffer);
  return ReturnText(aCx, args, buffer, length);
}

bool DateToString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LocalFormat(aCx, aArgc, aVp, "toString", FormatKind::Full);
}

bool DateToDateString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LocalFormat(aCx, aArgc, aVp, "toDateString", FormatKind::DateOnly);
}

bool DateToTimeString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LocalFormat(aCx, aArgc, aVp, "toTimeString", FormatKind::TimeOnly);
}

namespace {

JSString* DefaultFormatNumber(JSContext* aCx, double aValue, const JS::Value&, const JS::Value&) {
  return MakeNumberStringInRadix(aCx, aValue, 10);
}

// Ignores its last two arguments and gives the text of toString, toDateString or toTimeString.
JSString* DefaultFormatDate(JSContext* aCx, double aTime, DateLocaleKind aKind, const JS::Value&,
                            const JS::Value&) {
  char buffer[160];
  FormatKind kind = aKind == DateLocaleKind::Date   ? FormatKind::DateOnly
                    : aKind == DateLocaleKind::Time ? FormatKind::TimeOnly
                                                    : FormatKind::Full;
  size_t length = FormatLocalDate(aTime, kind, buffer, sizeof buffer);
  return NewStringCopyLatin1(aCx, reinterpret_cast<const Latin1Char*>(buffer), length);
}

// Starts out with the defaults above. constinit fixes them at compile time, so use during static
// initialisation finds them set.
constinit halvane::Seam<LocaleFormatHooks> sLocaleFormatSeam({.formatNumber = DefaultFormatNumber,
                                                              .formatDate = DefaultFormatDate});

bool LocaleFormat(JSContext* aCx, unsigned aArgc, JS::Value* aVp, const char* aName,
                  DateLocaleKind aKind) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, aName);
  if (!date) return false;
  double t = TimeOf(date);
  // An invalid date is answered here, so formatDate is not called with NaN.
  if (t != t) return ReturnInvalidDate(aCx, args);
  JSString* s = GetLocaleFormatHooks().formatDate(aCx, t, aKind, args.arg(0), args.arg(1));
  if (!s) return false;
  args.setResult(JS::StringValue(s));
  return true;
}

}  // namespace

halvane::Seam<LocaleFormatHooks>& LocaleFormatSeam() { return sLocaleFormatSeam; }

bool DateToLocaleString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LocaleFormat(aCx, aArgc, aVp, "toLocaleString", DateLocaleKind::DateTime);
}

bool DateToLocaleDateString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LocaleFormat(aCx, aArgc, aVp, "toLocaleDateString", DateLocaleKind::Date);
}

bool DateToLocaleTimeString(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  return LocaleFormat(aCx, aArgc, aVp, "toLocaleTimeString", DateLocaleKind::Time);
}

// Works on any object with a callable toISOString, not just on dates, so there is no ThisDate
// check.
bool DateToJSON(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  JSObject* object = ConvertValueToObject(aCx, args.thisv());
  if (!object) return false;
  args.vp[1] = JS::ObjectValue(object);  // keeps it rooted
  JS::Value tv = JS::ObjectValue(object);
  if (!ToPrimitive(aCx, PrimitiveHint::Number, &tv)) return false;
  // Only a non-finite number gives null, as for an invalid date; a string or other primitive goes
  // on to toISOString.
  if (tv.IsNumber() && !isfinite(tv.ToNumber())) {
    args.setResult(JS::NullValue());
    return true;
  }
  JS::Value toISO;
  if (!GetPropertyOfObject(
          aCx, object, AtomToPropertyKey(aCx->runtime()->commonNames[cn::toISOString]), &toISO)) {
    return false;
  }
  if (!IsCallable(toISO)) return ReportErrorNumberASCII(aCx, JSMSG_BAD_TOISOSTRING_PROP);
  JS::Value result;
  if (!CallObject(aCx, toISO.ToObjectOrNull(), JS::ObjectValue(object), nullptr, 0, &result)) {
    return false;
  }
  args.setResult(result);
  return true;
}

// Any object is accepted as receiver, not just a Date, but a primitive is an error.
bool DateToPrimitive(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  const JS::Value& thisv = args.thisv();
  if (!thisv.IsObject()) {
    return ReportErrorNumberASCII(aCx, JSMSG_INCOMPATIBLE_METHOD, "[Symbol.toPrimitive]", "method",
                                  DescribeValueType(thisv));
  }
  JS::Value hint = args.arg(0);
  PrimitiveHint kind = PrimitiveHint::None;
  if (hint.IsString()) {
    JSString* h = hint.ToString();
    auto is = [h](const char* aWord) {
      size_t length = strlen(aWord);
      if (h->Length() != length) return false;
      for (size_t i = 0; i < length; ++i) {
        if (h->CharAt(uint32_t(i)) != char16_t(aWord[i])) return false;
      }
      return true;
    };
    // Here default means string, so date + 1 joins text instead of adding numbers.
    if (is("default") || is("string")) {
      kind = PrimitiveHint::String;
    } else if (is("number")) {
      kind = PrimitiveHint::Number;
    }
  }
  if (kind == PrimitiveHint::None) {
    static const char kExpected[] = "\"string\", \"number\", or \"default\"";
    char got[96];
    if (hint.IsString()) {
      // The start of the text, with characters outside ASCII shown as "?".
      JSString* h = hint.ToString();
      size_t pos = 0;
      Append(got, sizeof got, &pos, "the string \"");
      // Stops at position 88 of 96, which leaves room for the closing quote and the terminator.
      for (uint32_t i = 0; i < h->Length() && pos + 8 < sizeof got; ++i) {
        char16_t c = h->CharAt(i);
        got[pos++] = (c >= 0x20 && c < 0x7f) ? char(c) : '?';
      }
      got[pos] = '\0';
      Append(got, sizeof got, &pos, "\"");
    } else {
      snprintf(got, sizeof got, "%s", DescribeValueType(hint));
    }
    return ReportErrorNumberASCII(aCx, JSMSG_NOT_EXPECTED_TYPE, "Symbol.toPrimitive", kExpected,
                                  got);
  }
  JS::Value result;
  if (!OrdinaryToPrimitive(aCx, thisv.ToObjectOrNull(), kind, &result)) return false;
  args.setResult(result);
  return true;
}

bool DateToSource(JSContext* aCx, unsigned aArgc, JS::Value* aVp) {
  NativeCall args{aArgc, aVp};
  NativeObject* date = ThisDate(aCx, args, "toSource");
  if (!date) return false;
  char digits[kNumberCStringSize];
  size_t length;
  // An invalid date gives (new Date(NaN)), time 0 gives (new Date(0)).
  char* text = NumberToCString(digits, TimeOf(date), &length);
  char buffer[64];
  size_t pos = 0;
  Append(buffer, sizeof buffer, &pos, "(new Date(");
  Append(buffer, sizeof buffer, &pos, text);
  Append(buffer, sizeof buffer, &pos, "))");
  return ReturnText(aCx, args, buffer, pos);
}


// ---- Class description ----

namespace {

JSObject* CreateDateConstructor(JSContext* aCx, uint32_t aKey) {
  return NewClassConstructor(aCx, DateConstructor, 7, aKey);
}

JSObject* CreateDatePrototype(JSContext* aCx, uint32_t) {
  JSObject* objectProto = ClassInitObjectPrototype(aCx);
  if (!objectProto) return nullptr;
  return NativeObject::Create(aCx, &DatePrototypeClass, objectProto,
                              NativeObject::AllocKindForSlots(0));
}

// The number in each entry is the function's length. The toPrimitive entry is written out because
// its key is a symbol and it is read-only.
const JS::FunctionSpec kDateProtoFunctions[] = {
    JS_FN_SPEC("getTime", DateGetTime, 0),
    JS_FN_SPEC("valueOf", DateValueOf, 0),
    JS_FN_SPEC("setTime", DateSetTime, 1),
    JS_FN_SPEC("getTimezoneOffset", DateGetTimezoneOffset, 0),
    JS_FN_SPEC("getYear", DateGetYear, 0),
    JS_FN_SPEC("getFullYear", DateGetFullYear, 0),
    JS_FN_SPEC("getUTCFullYear", DateGetUTCFullYear, 0),
    JS_FN_SPEC("getMonth", DateGetMonth, 0),
    JS_FN_SPEC("getUTCMonth", DateGetUTCMonth, 0),
    JS_FN_SPEC("getDate", DateGetDate, 0),
    JS_FN_SPEC("getUTCDate", DateGetUTCDate, 0),
    JS_FN_SPEC("getDay", DateGetDay, 0),
    JS_FN_SPEC("getUTCDay", DateGetUTCDay, 0),
    JS_FN_SPEC("getHours", DateGetHours, 0),
    JS_FN_SPEC("getUTCHours", DateGetUTCHours, 0),
    JS_FN_SPEC("getMinutes", DateGetMinutes, 0),
    JS_FN_SPEC("getUTCMinutes", DateGetUTCMinutes, 0),
    JS_FN_SPEC("getSeconds", DateGetSeconds, 0),
    JS_FN_SPEC("getUTCSeconds", DateGetUTCSeconds, 0),
    JS_FN_SPEC("getMilliseconds", DateGetMilliseconds, 0),
    JS_FN_SPEC("getUTCMilliseconds", DateGetUTCMilliseconds, 0),
    JS_FN_SPEC("setYear", DateSetYear, 1),
    JS_FN_SPEC("setFullYear", DateSetFullYear, 3),
    JS_FN_SPEC("setUTCFullYear", DateSetUTCFullYear, 3),
    JS_FN_SPEC("setMonth", DateSetMonth, 2),
    JS_FN_SPEC("setUTCMonth", DateSetUTCMonth, 2),
    JS_FN_SPEC("setDate", DateSetDate, 1),
    JS_FN_SPEC("setUTCDate", DateSetUTCDate, 1),
    JS_FN_SPEC("setHours", DateSetHours, 4),
    JS_FN_SPEC("setUTCHours", DateSetUTCHours, 4),
    JS_FN_SPEC("setMinutes", DateSetMinutes, 3),
    JS_FN_SPEC("setUTCMinutes", DateSetUTCMinutes, 3),
    JS_FN_SPEC("setSeconds", DateSetSeconds, 2),
    JS_FN_SPEC("setUTCSeconds", DateSetUTCSeconds, 2),
    JS_FN_SPEC("setMilliseconds", DateSetMilliseconds, 1),
    JS_FN_SPEC("setUTCMilliseconds", DateSetUTCMilliseconds, 1),
    JS_FN_SPEC("toUTCString", DateToUTCString, 0),
    JS_FN_SPEC("toISOString", DateToISOString, 0),
    JS_FN_SPEC("toString", DateToString, 0),
    JS_FN_SPEC("toDateString", DateToDateString, 0),
    JS_FN_SPEC("toTimeString", DateToTimeString, 0),
    JS_FN_SPEC("toSource", DateToSource, 0),
    JS_FN_SPEC("toLocaleString", DateToLocaleString, 0),
    JS_FN_SPEC("toLocaleDateString", DateToLocaleDateString, 0),
    JS_FN_SPEC("toLocaleTimeString", DateToLocaleTimeString, 0),
    JS_FN_SPEC("toJSON", DateToJSON, 1),
    {JS::WellKnownSymbolName(uint32_t(WellKnownSymbolCode::toPrimitive)), DateToPrimitive,
     nullptr, 1, JS::kPropReadOnly, nullptr},
    JS_FN_SPEC_END,
};

const JS::FunctionSpec kDateFunctions[] = {
    JS_FN_SPEC("UTC", DateUTC, 7),
    JS_FN_SPEC("now", DateNow, 0),
    JS_FN_SPEC("parse", DateParse, 1),
    JS_FN_SPEC_END,
};

// toGMTString is the very function object toUTCString holds.
bool FinishDateInit(JSContext* aCx, JSObject*, JSObject* aPrototype) {
  JSAtom** names = aCx->runtime()->commonNames;
  JS::Value toUTCString;
  // Reads the property back instead of making a second function, so toUTCString must already be
  // defined on the prototype when this runs.
  return JS::GetObjectPropertyById(aCx, aPrototype, AtomToPropertyKey(names[cn::toUTCString]),
                                   &toUTCString) &&
         JS::DefinePropertyByIdWithValue(aCx, aPrototype, AtomToPropertyKey(names[cn::toGMTString]),
                                         toUTCString, 0);
}

}  // namespace

const StandardClassSpec kDateClassSpec = {CreateDateConstructor,
                                          CreateDatePrototype,
                                          kDateFunctions,
                                          nullptr,
                                          kDateProtoFunctions,
                                          nullptr,
                                          FinishDateInit,
                                          0};

}  // namespace js
