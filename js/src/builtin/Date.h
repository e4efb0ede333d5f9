// The Date standard class: time values and their calendar arithmetic, Date objects with their
// local-field cache, and the natives of the constructor and of Date.prototype. Local time comes
// from the process-wide DateTimeInfo; per-realm time zones and the time-precision callback are
// not built yet.
#ifndef JS_SRC_BUILTIN_DATE_H_
#define JS_SRC_BUILTIN_DATE_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/Shape.h"
#include "js/src/vm/Value.h"

class JSObject;
class JSString;
struct JSContext;

namespace js {

class NativeObject;

// The standard-class key of Date.
constexpr uint32_t kDateProtoKey = 7;

extern const JSClass DateObjectClass;
extern const JSClass DatePrototypeClass;

// Date object slots.
enum DateSlot : uint32_t {
  kDateUtcTimeSlot = 0,
  kDateOffsetKeySlot,
  kDateLocalTimeSlot,
  kDateLocalYearSlot,
  kDateLocalMonthSlot,
  kDateLocalDateSlot,
  kDateLocalDaySlot,
  kDateLocalSecondsIntoYearSlot,
  kDateSlotCount
};

constexpr double kMsPerDay = 86400000.0;
constexpr double kMaxTimeValue = 8.64e15;

// The standard's calendar operations over doubles.
double MakeTime(double aHour, double aMinute, double aSecond, double aMs);
double MakeDay(double aYear, double aMonth, double aDate);
double MakeDate(double aDay, double aTime);
double TimeClip(double aTime);
double DayFromYear(double aYear);
int32_t DayFromYearInt(int32_t aYear);
bool IsLeapYear(double aYear);

struct CivilDate {
  int32_t year;
  int32_t month;  // 0 = January
  int32_t day;    // 1..31
};
// Year, month and day of a millisecond count (valid time values and local times near them).
CivilDate CivilDateFromMillis(int64_t aMs);

// Local time of a UTC time value and back (TimeClip applied; NaN beyond the range).
double LocalTimeFromUtc(double aUtc);
double UtcFromLocalTime(double aLocal);

// Stores a time value and empties the local-field cache.
void DateStoreTime(NativeObject* aDate, double aTime);
// Makes the local-field cache current for the zone's standard offset.
void DateFillLocalFields(NativeObject* aDate);
// A Date object with the prototype (Date.prototype of the realm when null); null after
// reporting.
NativeObject* CreateDateObjectWithProto(JSContext* aCx, double aTime, JSObject* aProto);

// The time value of a Date string, NaN when it does not parse or lies out of range.
double ParseDateChars(const unsigned char* aChars, size_t aLength);
double ParseDateChars(const char16_t* aChars, size_t aLength);

// The toISOString text of a valid time value (24 or 27 characters); its length.
constexpr size_t kIsoStringSize = 32;
size_t FormatIsoString(double aTime, char* aBuffer, size_t aSize);

// The text forms: year digits (at least four, a leading "-" for negative years).
void AppendYearDigits(char* aBuffer, size_t aSize, size_t* aPos, int32_t aYear);

[[nodiscard]] bool DateConstructor(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool DateUTC(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool DateNow(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
[[nodiscard]] bool DateParse(JSContext* aCx, unsigned aArgc, JS::Value* aVp);

// Date.prototype natives, by name.
#define JS_DATE_PROTO_NATIVES(X)                                                                   \
  X(GetTime)                                                                                       \
  X(ValueOf) X(SetTime) X(GetTimezoneOffset) X(GetYear) X(GetFullYear) X(GetUTCFullYear)           \
      X(GetMonth) X(GetUTCMonth) X(GetDate) X(GetUTCDate) X(GetDay) X(GetUTCDay) X(GetHours)       \
          X(GetUTCHours) X(GetMinutes) X(GetUTCMinutes) X(GetSeconds) X(GetUTCSeconds)             \
              X(GetMilliseconds) X(GetUTCMilliseconds) X(SetYear) X(SetFullYear) X(SetUTCFullYear) \
                  X(SetMonth) X(SetUTCMonth) X(SetDate) X(SetUTCDate) X(SetHours) X(SetUTCHours)   \
                      X(SetMinutes) X(SetUTCMinutes) X(SetSeconds) X(SetUTCSeconds)                \
                          X(SetMilliseconds) X(SetUTCMilliseconds) X(ToUTCString) X(ToISOString)   \
                              X(ToString) X(ToDateString) X(ToTimeString) X(ToSource)              \
                                  X(ToPrimitive) X(ToLocaleString) X(ToLocaleDateString)           \
                                      X(ToLocaleTimeString) X(ToJSON)
#define JS_DATE_DECLARE(Name) \
  [[nodiscard]] bool Date##Name(JSContext* aCx, unsigned aArgc, JS::Value* aVp);
JS_DATE_PROTO_NATIVES(JS_DATE_DECLARE)
#undef JS_DATE_DECLARE


struct StandardClassSpec;
// The class description the realm's standard-class set-up makes Date from.
extern const StandardClassSpec kDateClassSpec;

}  // namespace js

#endif  // JS_SRC_BUILTIN_DATE_H_
