/*
 * Checks the Date built-ins and the date parser by calling their C++ functions directly, without
 * running a script. ScopedTimeZone switches the zone of the whole process, so a test sets it
 * before it makes or reads a local time, and such tests cannot share a process in parallel. The
 * fixture turns results into numbers or text, where a leading "!" marks the message of a thrown
 * error. Expected values come from tables of rows, and for local fields also from the C library's
 * localtime_r.
 */
#include <math.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/builtin/Date.h"
#include "js/src/builtin/LocaleFormatHooks.h"
#include "js/src/builtin/Number.h"
#include "js/src/builtin/tests/NativeTestFixture.h"
#include "js/src/vm/Atoms.h"
#include "js/src/vm/DateTimeInfo.h"

namespace js {
namespace {

using test::Native;

// Runs a test under a time zone of the system's tzdata and puts the old one back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* aZone) {
    const char* old = getenv("TZ");
    // Copied into a string at once, because the setenv in set may overwrite the memory that
    // getenv's pointer refers to.
    if (old) mOld = old;
    set(aZone);
  }
  ~ScopedTimeZone() {
    if (mOld) {
      set(mOld->c_str());
    } else {
      // TZ was not defined before, so it is removed again; giving it a value here would leave a
      // changed environment to later tests.
      unsetenv("TZ");
      tzset();
      ForceTimeZoneReset();
    }
  }
  // The order matters: tzset makes the C library read the new TZ, and only then is the engine told
  // to drop what it knows of the old zone. Being static, it can also change the zone halfway
  // through a test, while the guard in scope still restores the original.
  static void set(const char* aZone) {
    setenv("TZ", aZone, 1);
    tzset();
    ForceTimeZoneReset();
  }

 private:
  // Empty when TZ was not defined, which is a different state from any value it could have had.
  std::optional<std::string> mOld;
};

class DateNativesTest : public test::NativeTest {
 protected:
  // TimeClip turns a time beyond 8.64e15 milliseconds either side of 1970 into NaN, so a test can
  // make an invalid Date by passing NaN or such a time.
  JS::Value date(double aTime) {
    return JS::ObjectValue(CreateDateObjectWithProto(cx(), TimeClip(aTime), objectProto()));
  }
  // Calls a native and gives its numeric result. A failed call or a result that is not a number
  // gives -12345.5, a value no test here expects, so the caller's comparison fails too.
  double number(Native aNative, const JS::Value& aThis, std::vector<JS::Value> aArgs = {}) {
    Outcome out = call(aNative, aThis, aArgs);
    EXPECT_TRUE(out.ok) << out.message;
    return out.ok && out.value.IsNumber() ? out.value.ToNumber() : -12345.5;
  }
  // new Date(...) through the constructor.
  JS::Value construct(std::vector<JS::Value> aArgs) {
    Outcome out = call(DateConstructor, JS::UndefinedValue(), aArgs, callee);
    EXPECT_TRUE(out.ok) << out.message;
    return out.value;
  }
  std::string iso(const JS::Value& aDate) { return text(call(DateToISOString, aDate, {})); }
};

// Every local field of a grid of instants agrees with the C library under the same zone.
TEST_F(DateNativesTest, LocalFieldsAgreeWithLocaltimeAcrossZones) {
  const char* zones[] = {
      "UTC",          "America/New_York", "Europe/London", "Asia/Kathmandu", "Australia/Lord_Howe",
      "Pacific/Apia", "America/Santiago"};
  std::vector<int64_t> instants;
  // 1900 to 2100 in steps of a little over nine days, so hours and weekdays vary.
  for (int64_t t = -2208988800000; t < 4102444800000; t += 9 * 86400000 + 3600000 * 7 + 61000) {
    instants.push_back(t);
  }
  // Apia skipped 30 December 2011: every hour around it.
  for (int64_t t = 1325073600000; t < 1325419200000; t += 1800000) instants.push_back(t);
  for (const char* zone : zones) {
    ScopedTimeZone tz(zone);
    // One Date object serves all instants of a zone, so local fields left from the previous
    // instant would show up as mismatches.
    JS::Value d = date(0);
    for (int64_t t : instants) {
      SCOPED_TRACE(testing::Message() << zone << " at " << t);
      ASSERT_EQ(number(DateSetTime, d, {num(double(t))}), double(t));
      // Integer division rounds toward zero, which would be wrong for negative times with a
      // fraction of a second. The start values and steps above are whole seconds, so the division
      // is exact.
      time_t seconds = time_t(t / 1000);
      struct tm expected;
      ASSERT_TRUE(localtime_r(&seconds, &expected));
      EXPECT_EQ(number(DateGetFullYear, d), expected.tm_year + 1900);
      EXPECT_EQ(number(DateGetMonth, d), expected.tm_mon);
      EXPECT_EQ(number(DateGetDate, d), expected.tm_mday);
      EXPECT_EQ(number(DateGetDay, d), expected.tm_wday);
      EXPECT_EQ(number(DateGetHours, d), expected.tm_hour);
      EXPECT_EQ(number(DateGetMinutes, d), expected.tm_min);
      EXPECT_EQ(number(DateGetSeconds, d), expected.tm_sec);
      // getTimezoneOffset counts minutes west of UTC, while tm_gmtoff counts seconds east: -18000
      // becomes 300. Dividing as a double keeps the fraction of offsets that are not whole
      // minutes.
      EXPECT_EQ(number(DateGetTimezoneOffset, d), -double(expected.tm_gmtoff) / 60);
      // Stops at the first bad instant, since thousands more would repeat the same failure.
      if (HasFailure()) return;
    }
  }
}

// Skipped local times move forward; repeated ones take the earlier offset.
TEST_F(DateNativesTest, TransitionHoursResolve) {
  // Months count from 0. New York's 02:30 on 10 March does not exist; read with the offset before
  // the change, UTC-5, it is 07:30 UTC, which shows as 03:30 local. Its 01:30 on 3 November occurs
  // twice, and the first, at UTC-4, is 05:30 UTC. Lord Howe moves by half an hour, so 02:15 is
  // skipped there and 01:45 is repeated.
  struct Row {
    const char* zone;
    int month, day, hour, minute;
    const char* utc;
  } rows[] = {
      {"America/New_York", 2, 10, 2, 30, "2024-03-10T07:30:00.000Z"},
      {"America/New_York", 10, 3, 1, 30, "2024-11-03T05:30:00.000Z"},
      {"Europe/London", 2, 31, 1, 30, "2024-03-31T01:30:00.000Z"},
      {"Europe/London", 9, 27, 1, 30, "2024-10-27T00:30:00.000Z"},
      {"Australia/Lord_Howe", 9, 6, 2, 15, "2024-10-05T15:45:00.000Z"},
      {"Australia/Lord_Howe", 3, 7, 1, 45, "2024-04-06T14:45:00.000Z"},
      {"America/Santiago", 8, 8, 0, 30, "2024-09-08T04:30:00.000Z"},
      {"America/Santiago", 3, 6, 23, 30, "2024-04-07T02:30:00.000Z"},
      {"Asia/Kathmandu", 0, 1, 0, 0, "2023-12-31T18:15:00.000Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.zone << " " << row.utc);
    // Set before the Date is built, because that is when local fields become UTC; toISOString does
    // not depend on the zone.
    ScopedTimeZone tz(row.zone);
    JS::Value d =
        construct({num(2024), num(row.month), num(row.day), num(row.hour), num(row.minute)});
    EXPECT_EQ(iso(d), row.utc);
  }
}

TEST_F(DateNativesTest, CalendarArithmetic) {
  ScopedTimeZone tz("UTC");
  // Out-of-range fields carry over: month 12 of 2020 is January 2021, and day 0 of January is 31
  // December 2019. Fractions are cut off, so 99.5 becomes 99, and years 0 to 99 mean 1900 to 1999.
  // 13 September 275760 is the last valid instant, and one millisecond more gives NaN.
  struct Row {
    std::vector<double> args;
    double expected;
  } rows[] = {
      {{}, NAN},
      {{2020}, 1577836800000},
      {{70, 0}, 0},
      {{99.5, 0}, 915148800000},
      {{2020, 12, 1}, 1609459200000},
      {{2020, -1, 1}, 1575158400000},
      {{2020, 0, 0}, 1577750400000},
      {{275760, 8, 13}, 8.64e15},
      {{275760, 8, 13, 0, 0, 0, 1}, NAN},
      {{-271821, 3, 20}, -8.64e15},
      {{2020, INFINITY}, NAN},
      {{1e9, 0}, NAN},
      {{2020, 0, 1, 0, 0, 0, 0.9}, 1577836800000},
  };
  for (const Row& row : rows) {
    std::vector<JS::Value> args;
    for (double v : row.args) args.push_back(num(v));
    Outcome out = call(DateUTC, JS::UndefinedValue(), args);
    ASSERT_TRUE(out.ok);
    // NaN is unequal to itself, so a plain EXPECT_EQ could not pass for the rows that expect it.
    expectSameNumber(out.value, row.expected);
  }
  // Negative times must round down: -1 belongs to the last day of 1969, not to day 0. Likewise one
  // millisecond before year 0 falls in year -1.
  EXPECT_EQ(CivilDateFromMillis(-1).year, 1969);
  EXPECT_EQ(CivilDateFromMillis(-62167219200001).year, -1);
  EXPECT_EQ(CivilDateFromMillis(951782400000).day, 29);  // 2000-02-29
}

TEST_F(DateNativesTest, ConstructorForms) {
  ScopedTimeZone tz("UTC");
  // One number is a time value, cut toward zero, so -1.9 gives -1 and not -2. Two or more are
  // year, month and so on: 99 means 1999, but 100 means the year 100. Hour 24 on the last valid
  // day passes the limit and gives NaN.
  struct Row {
    std::vector<JS::Value> args;
    double expected;
  } rows[] = {
      {{num(8.64e15)}, 8.64e15},
      {{num(8.64e15 + 1)}, NAN},
      {{num(-8.64e15 - 1)}, NAN},
      {{num(-0.0)}, 0},
      {{num(1.9)}, 1},
      {{num(-1.9)}, -1},
      {{num(99), num(0)}, 915148800000},
      {{num(100), num(0)}, -59011459200000},
      {{num(275760), num(8), num(13), num(24)}, NAN},
      {{str("x")}, NAN},
      {{str("1970-01-01T00:00:01Z")}, 1000},
  };
  for (size_t i = 0; i < sizeof rows / sizeof rows[0]; ++i) {
    SCOPED_TRACE(i);
    JS::Value d = construct(rows[i].args);
    ASSERT_TRUE(d.IsObject());
    expectSameNumber(NumberValue(number(DateGetTime, d)), rows[i].expected);
  }
  // A Date argument is copied without calling its valueOf.
  std::vector<test::CallRecord> calls;
  // The time is 77 and valueOf would answer 5, so the result tells which of the two was read.
  NativeObject* other = CreateDateObjectWithProto(cx(), 77, objectProto());
  putKey(other, AtomToPropertyKey(heap.atom("valueOf")), fn(num(5), &calls));
  EXPECT_EQ(number(DateGetTime, construct({JS::ObjectValue(other)})), 77);
  EXPECT_TRUE(calls.empty());
  NativeObject* plain = heap.newPlain();
  putKey(plain, AtomToPropertyKey(heap.atom("valueOf")), fn(num(5), &calls));
  // The counterpart with an ordinary object: here valueOf is called, which also shows that the
  // recorder works.
  EXPECT_EQ(number(DateGetTime, construct({JS::ObjectValue(plain)})), 5);
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(DateNativesTest, GettersAndSetters) {
  ScopedTimeZone tz("America/New_York");
  // 2023-01-15T10:20:30.400 local, a winter date (UTC-5).
  const double base = 1673796030400;
  // Each row starts from base. 31 February 2023 carries over to 3 March, and day 0 of January is
  // 31 December. Minute 90 after 10:00 is 11:30 local, or 16:30 UTC. A missing argument converts
  // to NaN and makes the Date invalid. For the year 100, 10:20:30.400 plus 4:56:02 gives
  // 15:16:32.400 UTC.
  struct Row {
    Native setter;
    std::vector<double> args;
    const char* expected;  // toISOString after the call, "NaN" for an invalid date
  } rows[] = {
      {DateSetMonth, {1, 31}, "2023-03-03T15:20:30.400Z"},
      {DateSetDate, {0}, "2022-12-31T15:20:30.400Z"},
      {DateSetMinutes, {90}, "2023-01-15T16:30:30.400Z"},
      {DateSetUTCHours, {-1}, "2023-01-14T23:20:30.400Z"},
      {DateSetHours, {}, "NaN"},
      {DateSetSeconds, {5, 6}, "2023-01-15T15:20:05.006Z"},
      {DateSetMilliseconds, {1000}, "2023-01-15T15:20:31.000Z"},
      {DateSetFullYear, {2024, 1, 29}, "2024-02-29T15:20:30.400Z"},
      {DateSetUTCFullYear, {2021}, "2021-01-15T15:20:30.400Z"},
      {DateSetYear, {99}, "1999-01-15T15:20:30.400Z"},
      // Before 1883 New York keeps local mean time, UTC-4:56:02.
      {DateSetYear, {100}, "0100-01-15T15:16:32.400Z"},
      {DateSetYear, {NAN}, "NaN"},
      {DateSetUTCMonth, {6}, "2023-07-15T15:20:30.400Z"},
      // The local setter keeps 10:20 local across the change to daylight saving.
      {DateSetMonth, {6}, "2023-07-15T14:20:30.400Z"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    JS::Value d = date(base);
    std::vector<JS::Value> args;
    for (double v : row.args) args.push_back(num(v));
    ASSERT_TRUE(call(row.setter, d, args).ok);
    std::string out = iso(d);
    // toISOString throws for an invalid Date, so its error text is mapped to the "NaN" used in the
    // table.
    EXPECT_EQ(out == "!invalid date" ? "NaN" : out, row.expected);
  }
  JS::Value d = date(base);
  EXPECT_EQ(number(DateGetYear, d), 123);
  EXPECT_EQ(number(DateGetHours, d), 10);
  EXPECT_EQ(number(DateGetTimezoneOffset, d), 300);
  EXPECT_EQ(number(DateGetUTCHours, d), 15);
  // The remainder is taken downward, so -1 is millisecond 999 of the second before. In the same
  // way the day before Thursday, 1 January 1970, is Wednesday, 3.
  EXPECT_EQ(number(DateGetMilliseconds, date(-1)), 999);
  EXPECT_EQ(number(DateGetUTCDay, date(0)), 4);
  EXPECT_EQ(number(DateGetUTCDay, date(-1)), 3);

  // An invalid Date: getters give NaN, setHours stays invalid, setFullYear starts from +0.
  JS::Value invalid = date(NAN);
  for (Native getter : {DateGetFullYear, DateGetHours, DateGetTimezoneOffset, DateGetUTCDate,
                        DateGetMilliseconds, DateGetDay}) {
    expectSameNumber(NumberValue(number(getter, invalid)), NAN);
  }
  expectSameNumber(NumberValue(number(DateSetHours, invalid, {num(1)})), NAN);
  EXPECT_EQ(text(call(DateToISOString, invalid, {})), "!invalid date");
  // Starting from +0 as local time means midnight on 1 January, and midnight in New York in winter
  // is 05:00 UTC.
  ASSERT_TRUE(call(DateSetFullYear, invalid, {num(2020)}).ok);
  EXPECT_EQ(iso(invalid), "2020-01-01T05:00:00.000Z");

  EXPECT_EQ(text(call(DateGetTime, JS::ObjectValue(heap.newPlain()), {})),
            "!Date.prototype.getTime called on incompatible Object");
}

TEST_F(DateNativesTest, SetterReadsTimeBeforeConverting) {
  ScopedTimeZone tz("UTC");
  // valueOf cannot change the base of a setter: its own setTime is overwritten.
  JS::Value d = date(86400000);
  std::vector<test::CallRecord> calls;
  NativeObject* hour = heap.newPlain();
  putKey(hour, AtomToPropertyKey(heap.atom("valueOf")), fn(num(5), &calls));
  // The base is midnight on 2 January 1970, so hour 5 adds 18000000 to it.
  EXPECT_EQ(number(DateSetHours, d, {JS::ObjectValue(hour)}), 86400000 + 5 * 3600000);
  EXPECT_EQ(calls.size(), 1u);
  // A throwing conversion leaves the Date unchanged.
  EXPECT_FALSE(call(DateSetMinutes, d, {thrower(num(1))}).ok);
  EXPECT_EQ(number(DateGetTime, d), 86400000 + 5 * 3600000);
}

TEST_F(DateNativesTest, StringForms) {
  ScopedTimeZone tz("Asia/Kathmandu");
  // ISO years from 0 to 9999 have four digits; others have a sign and six. The UTC forms ignore
  // the zone, while 14:03:09 UTC shows as 19:48:09 in Kathmandu, 5:45 ahead. For NaN these forms
  // give a fixed text, unlike toISOString, which throws.
  struct Row {
    Native native;
    double time;
    const char* expected;
  } rows[] = {
      {DateToUTCString, 0, "Thu, 01 Jan 1970 00:00:00 GMT"},
      {DateToISOString, 0, "1970-01-01T00:00:00.000Z"},
      {DateToISOString, -62167219200000, "0000-01-01T00:00:00.000Z"},
      {DateToISOString, -62167219200001, "-000001-12-31T23:59:59.999Z"},
      {DateToISOString, 8.64e15, "+275760-09-13T00:00:00.000Z"},
      {DateToISOString, 253402300800000, "+010000-01-01T00:00:00.000Z"},
      {DateToUTCString, 8.64e15, "Sat, 13 Sep 275760 00:00:00 GMT"},
      {DateToUTCString, -62198755200000, "Fri, 01 Jan -0001 00:00:00 GMT"},
      {DateToString, 1704463389000, "Fri Jan 05 2024 19:48:09 GMT+0545 (+0545)"},
      {DateToDateString, 1704463389000, "Fri Jan 05 2024"},
      {DateToTimeString, 1704463389000, "19:48:09 GMT+0545 (+0545)"},
      {DateToString, NAN, "Invalid Date"},
      {DateToUTCString, NAN, "Invalid Date"},
      {DateToDateString, NAN, "Invalid Date"},
      {DateToSource, NAN, "(new Date(NaN))"},
      {DateToSource, 1.5e12, "(new Date(1500000000000))"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.expected);
    EXPECT_EQ(text(call(row.native, date(row.time), {})), row.expected);
  }
  // Nested guards undo in reverse: this one puts Kathmandu back first, then the outer one restores
  // the original zone.
  ScopedTimeZone ny("America/New_York");
  EXPECT_EQ(text(call(DateToString, date(1704463389000), {})),
            "Fri Jan 05 2024 09:03:09 GMT-0500 (EST)");
}

TEST_F(DateNativesTest, ToPrimitiveHints) {
  ScopedTimeZone tz("UTC");
  JS::Value d = date(0);
  NativeObject* object = d.ToObjectOrNull()->asNative();
  putKey(object, AtomToPropertyKey(heap.atom("toString")), fn(str("as text")));
  putKey(object, AtomToPropertyKey(heap.atom("valueOf")), fn(num(42)));
  // For a Date the hint "default" acts like "string", so toString is preferred; "number" prefers
  // valueOf. A missing or unknown hint is an error.
  EXPECT_EQ(text(call(DateToPrimitive, d, {str("default")})), "as text");
  EXPECT_EQ(text(call(DateToPrimitive, d, {str("string")})), "as text");
  expectSameNumber(call(DateToPrimitive, d, {str("number")}).value, 42);
  EXPECT_EQ(text(call(DateToPrimitive, d, {})),
            "!Symbol.toPrimitive: expected \"string\", \"number\", or \"default\", got undefined");
  EXPECT_EQ(text(call(DateToPrimitive, d, {str("abc")})),
            "!Symbol.toPrimitive: expected \"string\", \"number\", or \"default\", got the string "
            "\"abc\"");
  EXPECT_EQ(text(call(DateToPrimitive, num(1), {str("number")})),
            "![Symbol.toPrimitive] method called on incompatible number");
}

TEST_F(DateNativesTest, LocaleFormsGoThroughTheFormatter) {
  ScopedTimeZone tz("UTC");
  // Without the internationalisation built-ins: the toString forms.
  EXPECT_EQ(text(call(DateToLocaleString, date(0), {})), "Thu Jan 01 1970 00:00:00 GMT+0000 (UTC)");
  EXPECT_EQ(text(call(DateToLocaleDateString, date(0), {})), "Thu Jan 01 1970");
  EXPECT_EQ(text(call(NumberToLocaleString, num(1.5), {})), "1.5");
  // An invalid date never reaches the formatter, whatever the locale.
  static int sCalls;
  static DateLocaleKind sKind;
  // The statics exist because the lambda below captures nothing. They outlive a run of the test,
  // so the count starts again here.
  sCalls = 0;
  // Starts from the current hooks and replaces just formatDate. The override is installed after
  // the checks above, which need the behaviour without it.
  LocaleFormatHooks hooks = GetLocaleFormatHooks();
  hooks.formatDate = [](JSContext* aCx, double, DateLocaleKind aKind, const JS::Value&,
                        const JS::Value&) -> JSString* {
    ++sCalls;
    sKind = aKind;
    return AtomizeLatin1Chars(aCx, reinterpret_cast<const Latin1Char*>("formatted"), 9);
  };
  halvane::AutoSeamOverride<LocaleFormatHooks> guard(LocaleFormatSeam(), hooks);
  EXPECT_EQ(text(call(DateToLocaleString, date(NAN), {str("invalid-locale")})), "Invalid Date");
  EXPECT_EQ(sCalls, 0);
  EXPECT_EQ(text(call(DateToLocaleTimeString, date(0), {str("de")})), "formatted");
  EXPECT_EQ(sCalls, 1);
  EXPECT_EQ(sKind, DateLocaleKind::Time);
}

TEST_F(DateNativesTest, ToJSONIsGeneric) {
  std::vector<test::CallRecord> calls;
  // The test heap's objects inherit no valueOf: each gets its own.
  NativeObject* plain = heap.newPlain();
  // toJSON first converts its receiver to a primitive. A finite number such as 1 lets it go on to
  // call toISOString on any object, not just a Date.
  putKey(plain, AtomToPropertyKey(heap.atom("valueOf")), fn(num(1)));
  putKey(plain, AtomToPropertyKey(heap.atom("toISOString")), fn(str("from method"), &calls));
  EXPECT_EQ(text(call(DateToJSON, JS::ObjectValue(plain), {})), "from method");
  EXPECT_EQ(calls.size(), 1u);
  NativeObject* notCallable = heap.newPlain();
  putKey(notCallable, AtomToPropertyKey(heap.atom("valueOf")), fn(num(1)));
  putKey(notCallable, AtomToPropertyKey(heap.atom("toISOString")), num(5));
  EXPECT_EQ(text(call(DateToJSON, JS::ObjectValue(notCallable), {})),
            "!toISOString property is not callable");
  // A non-finite primitive gives null without reading toISOString.
  NativeObject* infinite = heap.newPlain();
  putKey(infinite, AtomToPropertyKey(heap.atom("valueOf")), fn(num(INFINITY)));
  putKey(infinite, AtomToPropertyKey(heap.atom("toISOString")), fn(str("x"), &calls));
  EXPECT_TRUE(call(DateToJSON, JS::ObjectValue(infinite), {}).value.IsNull());
  // Still 1 from the first object, so the recorded toISOString of this one did not run.
  EXPECT_EQ(calls.size(), 1u);
  EXPECT_FALSE(call(DateToJSON, JS::UndefinedValue(), {}).ok);
}

// A reset that changes the standard offset refreshes cached local fields.
TEST_F(DateNativesTest, TimeZoneResetRefreshesCachedFields) {
  ScopedTimeZone tz("UTC");
  JS::Value d = date(0);
  // Reads a local field under UTC first, so that there is an old value for the reset to replace.
  EXPECT_EQ(number(DateGetHours, d), 0);
  ScopedTimeZone::set("Asia/Kathmandu");
  EXPECT_EQ(number(DateGetHours, d), 5);
  EXPECT_EQ(number(DateGetMinutes, d), 30);  // +05:30 in 1970
  // The zone changes how the instant is shown, not the instant.
  EXPECT_EQ(number(DateGetTime, d), 0);
}

// A date alone is UTC even in New York, but with a time and no offset it is local, so
// 2020-01-01T00:00 there is 05:00 UTC. 24:00 is the next midnight, while 24:01 is refused. Extra
// fraction digits are cut off: .1234 is 123 milliseconds. Day 31 of February 2021 carries over to
// 3 March.
TEST_F(DateNativesTest, ParserTable) {
  // In the looser forms 1/2/2020 is 2 January, and two-digit years split at 50: 49 is 2049 and 50
  // is 1950. Weekday names are not checked against the date, as 1 January 2020 was a Wednesday. Of
  // two zone names the last counts: PST EST gives 15:00 UTC for 10:00.
  struct Row {
    const char* zone;
    const char* text;
    double expected;
  } rows[] = {
      {"UTC", "2020-01-01", 1577836800000},
      {"America/New_York", "2020-01-01", 1577836800000},
      {"America/New_York", "2020-01-01T00:00", 1577854800000},
      {"UTC", "2020-01-01T00:00Z", 1577836800000},
      {"UTC", "2020-01-01T01:00+01:00", 1577836800000},
      {"UTC", "2020-01-01T01:00+0100", 1577836800000},
      {"America/New_York", "2020-01-01T24:00", 1577941200000},
      {"UTC", "2020-01-01T24:01", NAN},
      {"UTC", "+275760-09-13T00:00:00.000Z", 8.64e15},
      {"UTC", "+275760-09-13T00:00:00.001Z", NAN},
      {"UTC", "-271821-04-20T00:00:00.000Z", -8.64e15},
      {"UTC", "-271821-04-19T23:59:59.999Z", NAN},
      {"UTC", "+000000-01-01", -62167219200000},
      {"UTC", "-000000-01-01", 946684800000},
      {"UTC", "2021-02-31", 1614729600000},
      {"UTC", "2020-01-01T10:00:00.1234Z", 1577872800123},
      {"UTC", "2020-01-01T10:00:00.Z", NAN},
      {"UTC", "2020-13-01", NAN},
      {"America/New_York", "2020-01-01 10:00", 1577890800000},
      {"UTC", "2020-01-01T10:00 GMT", NAN},
      {"UTC", "Tue, 01 Jan 2020 10:00:00 GMT", 1577872800000},
      {"UTC", "Jan 1 2020 10:00 GMT+0100", 1577869200000},
      {"UTC", "1 January 2020 10:00 UTC", 1577872800000},
      {"Asia/Kathmandu", "Thu Jan 01 1970 00:00:00 GMT+0000 (Coordinated Universal Time)", 0},
      {"UTC", "1/2/2020", 1577923200000},
      {"UTC", "2020/1/2", 1577923200000},
      {"UTC", "13/1/2020", NAN},
      {"UTC", "1/1/49", 2493072000000},
      {"UTC", "1/1/50", -631152000000},
      {"UTC", "Jan 2020", NAN},
      {"UTC", "Jan 1", NAN},
      {"UTC", "12", 1007164800000},
      {"UTC", "20", NAN},
      {"UTC", "2020", 1577836800000},
      {"UTC", "Jan 1 2020 10:30 pm", 1577917800000},
      {"UTC", "Jan 1 2020 13:00 pm", NAN},
      {"UTC", "Jan 1 2020 12:00 am", 1577836800000},
      {"UTC", "Jan 1 2020 10:00 EST", 1577890800000},
      {"UTC", "Jan 1 2020 10:00 PST EST", 1577890800000},
      {"UTC", "Jan 1 2020 GMT+01:00 +0200", NAN},
      {"UTC", "Jan 1 2020 -0500", NAN},
      {"UTC", "Jan 1 2020 GMT-0500", 1577854800000},
      {"UTC", "Tuesday", NAN},
      {"UTC", "Jan", NAN},
      {"UTC", "Jan 1 2020 Tuesday", NAN},
      {"UTC", "Jan 1 2020 25:00", 1577926800000},
      {"UTC", "", NAN},
      {"UTC", "x", NAN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(testing::Message() << row.zone << " '" << row.text << "'");
    // Each row sets its own zone before parsing, since text without an offset depends on it.
    ScopedTimeZone tz(row.zone);
    double got = ParseDateChars(reinterpret_cast<const unsigned char*>(row.text), strlen(row.text));
    expectSameNumber(NumberValue(got), row.expected);
    // The same text in 16-bit characters parses the same.
    std::u16string wide(row.text, row.text + strlen(row.text));
    expectSameNumber(NumberValue(ParseDateChars(wide.data(), wide.size())), row.expected);
  }
  // A comment holding a character above U+00FF goes through the 16-bit parser unchanged.
  ScopedTimeZone tz("UTC");
  // These characters have no 8-bit form, so this text can be tested with the 16-bit parser alone.
  // The comment is skipped, and the result is 10:00 UTC.
  std::u16string commented = u"Jan 1 2020 10:00 GMT (\u65e5\u672c)";
  EXPECT_EQ(ParseDateChars(commented.data(), commented.size()), 1577872800000);
}

}  // namespace
}  // namespace js
