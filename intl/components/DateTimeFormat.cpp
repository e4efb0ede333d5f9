// Date-time formats from styles, components, skeletons and patterns; hour-cycle rewrites of
// patterns; components and parts read back from patterns and field positions.
#include "intl/components/DateTimeFormat.h"

#include <unicode/datefmt.h>
#include <unicode/ucal.h>
#include <unicode/uloc.h>

#include "intl/components/Calendar.h"
#include "intl/components/CalendarBridge.h"
#include "intl/components/TimeZone.h"
#include "platform/hlvglue/Assertions.h"

namespace halvane::intl {

namespace {

// In a skeleton "j" asks for the locale's preferred hour and names no cycle itself, so it counts
// as an hour letter here while HourCycleOfPattern passes over it.
bool IsHourLetter(char16_t c) { return c == u'H' || c == u'K' || c == u'h' || c == u'j' || c == u'k'; }

// Calls aVisit(index) for every character outside quoted text.
template <typename F>
void ForEachUnquoted(std::u16string_view aText, F&& aVisit) {
  // A doubled quote toggles twice and leaves the state as it was, and quote characters themselves
  // are not visited. In "h 'h' mm" the visitor sees the first h but not the quoted one. A visitor
  // that returns false ends the walk.
  bool quoted = false;
  for (size_t i = 0; i < aText.size(); ++i) {
    if (aText[i] == u'\'') {
      quoted = !quoted;
    } else if (!quoted) {
      if (!aVisit(i)) return;
    }
  }
}

// ICU's locale identifier of a tag; "und" is the root.
bool IcuLocale(std::string_view aLocale, char (&aId)[ULOC_FULLNAME_CAPACITY]) {
  aId[0] = '\0';
  if (aLocale.empty() || aLocale == "und") return true;
  std::string tag(aLocale);
  UErrorCode status = U_ZERO_ERROR;
  uloc_forLanguageTag(tag.c_str(), aId, ULOC_FULLNAME_CAPACITY, nullptr, &status);
  // An id that fills the array without room for its terminator counts as a failure, because
  // callers hand the id to ICU as a C string.
  return U_SUCCESS(status) && status != U_STRING_NOT_TERMINATED_WARNING;
}

// Runs an ICU call that fills a buffer and repeats it once if the buffer was too small. aOut is
// overwritten before aCall runs, so aCall must not read its input from aOut. After an error aOut
// holds no usable text.
template <typename F>
ICUResult GrowAndCall(std::u16string& aOut, F&& aCall) {
  aOut.assign(128, u'\0');
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = aCall(reinterpret_cast<UChar*>(aOut.data()), int32_t(aOut.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    // If ICU needs 200 units it reports overflow with length 200, and the second buffer gets 201
    // so that the terminator fits too.
    aOut.assign(size_t(length) + 1, u'\0');
    length = aCall(reinterpret_cast<UChar*>(aOut.data()), int32_t(aOut.size()), &status);
  }
  if (U_FAILURE(status)) return ToICUError(status);
  aOut.resize(size_t(length));
  return ICUResult::Ok();
}

// Within a family one hour letter can stand in for the other. Across families the day period has
// to come or go as well, so the pattern must be rebuilt.
bool SameFamily(HourCycle a, HourCycle b) {
  auto twelve = [](HourCycle c) { return c == HourCycle::H11 || c == HourCycle::H12; };
  return twelve(a) == twelve(b);
}

}  // namespace

char16_t HourCycleLetter(HourCycle aCycle) {
  switch (aCycle) {
    case HourCycle::H11: return u'K';
    case HourCycle::H12: return u'h';
    case HourCycle::H23: return u'H';
    case HourCycle::H24: return u'k';
  }
  HLV_CRASH("unexpected hour cycle");
}

// The match is exact and case-sensitive, so "est5edt" comes back as given. An unmatched zone is
// returned as the caller's own view and lives only as long as the caller's text.
std::u16string_view ReplaceLegacyTimeZone(std::u16string_view aZone) {
  if (aZone == u"CST6CDT") return u"America/Chicago";
  if (aZone == u"EST5EDT") return u"America/New_York";
  if (aZone == u"MST7MDT") return u"America/Denver";
  if (aZone == u"PST8PDT") return u"America/Los_Angeles";
  return aZone;
}

// The first hour letter decides and stops the walk: "HH:mm" gives H23. "mm:ss" gives no value,
// which CreateFromStyle takes to mean that there is no hour to convert.
std::optional<HourCycle> HourCycleOfPattern(std::u16string_view aPattern) {
  std::optional<HourCycle> cycle;
  ForEachUnquoted(aPattern, [&](size_t i) {
    switch (aPattern[i]) {
      case u'K': cycle = HourCycle::H11; return false;
      case u'h': cycle = HourCycle::H12; return false;
      case u'H': cycle = HourCycle::H23; return false;
      case u'k': cycle = HourCycle::H24; return false;
    }
    return true;
  });
  return cycle;
}

// Letters are swapped one for one, so run lengths survive: "hh:mm a" with H11 becomes "KK:mm a".
// The day period stays untouched, so a change of family needs a new pattern before this call.
void ReplaceHourLetters(std::u16string& aPattern, HourCycle aCycle) {
  char16_t letter = HourCycleLetter(aCycle);
  ForEachUnquoted(aPattern, [&](size_t i) {
    if (IsHourLetter(aPattern[i])) aPattern[i] = letter;
    return true;
  });
}

// Create makes the owner before it opens the generator, so a failed open can bring a null handle
// here.
IntlPatternGenerator::~IntlPatternGenerator() {
  if (mGenerator) udatpg_close(mGenerator);
}

// aLocale must not be null, since it is turned into a string_view before anything checks it.
std::unique_ptr<IntlPatternGenerator> IntlPatternGenerator::Create(const char* aLocale,
                                                                   ICUError* aError) {
  char id[ULOC_FULLNAME_CAPACITY];
  if (!IcuLocale(aLocale, id)) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  std::unique_ptr<IntlPatternGenerator> generator(new IntlPatternGenerator());
  UErrorCode status = U_ZERO_ERROR;
  generator->mGenerator = udatpg_open(id, &status);
  if (U_FAILURE(status)) {
    *aError = ToICUError(status);
    return nullptr;
  }
  return generator;
}

ICUResult IntlPatternGenerator::SkeletonOfPattern(std::u16string_view aPattern,
                                                  std::u16string& aSkeleton) {
  return GrowAndCall(aSkeleton, [&](UChar* aBuffer, int32_t aCapacity, UErrorCode* aStatus) {
    return udatpg_getSkeleton(nullptr, reinterpret_cast<const UChar*>(aPattern.data()),
                              int32_t(aPattern.size()), aBuffer, aCapacity, aStatus);
  });
}

ICUResult IntlPatternGenerator::BestPattern(std::u16string_view aSkeleton,
                                            std::u16string& aPattern, uint32_t aOptions) const {
  return GrowAndCall(aPattern, [&](UChar* aBuffer, int32_t aCapacity, UErrorCode* aStatus) {
    // The shift moves option bits 0, 1 and 2 to ICU's hour, minute and second bits 11, 12 and 13.
    // Options 3 become 6144, which keeps the skeleton's hour and minute lengths in the pattern.
    return udatpg_getBestPatternWithOptions(
        mGenerator, reinterpret_cast<const UChar*>(aSkeleton.data()), int32_t(aSkeleton.size()),
        UDateTimePatternMatchOptions(aOptions << 11), aBuffer, aCapacity, aStatus);
  });
}

// Takes the detour through a skeleton so that the generator can choose the locale's layout for the
// new family, day period included. aPattern is input and output, and aSkeleton hands back the
// rewritten skeleton. They must be different strings, because each is cleared while the other is
// being read.
ICUResult FindPatternForHourFamily(const IntlPatternGenerator& aGenerator, std::u16string& aPattern,
                                   bool aHour12, std::u16string& aSkeleton) {
  ICUResult skeleton = IntlPatternGenerator::SkeletonOfPattern(aPattern, aSkeleton);
  if (skeleton.isErr()) return skeleton;
  ForEachUnquoted(aSkeleton, [&](size_t i) {
    if (IsHourLetter(aSkeleton[i])) aSkeleton[i] = aHour12 ? u'h' : u'H';
    return true;
  });
  // Options 0 leave the field lengths to the generator, so the new pattern may show "HH" where the
  // skeleton has a single "H".
  return aGenerator.BestPattern(aSkeleton, aPattern, 0);
}

// Appends the letters of each field that is set, in a fixed order, and leaves out unset ones. A
// numeric year, long month and numeric day give "yMMMMd". An empty bag gives an empty skeleton.
std::u16string SkeletonOfComponents(const DateTimeComponentsBag& aBag) {
  using B = DateTimeComponentsBag;
  std::u16string s;
  auto text = [&](B::Text aStyle, const char16_t* aLong, const char16_t* aShort,
                  const char16_t* aNarrow) {
    s += aStyle == B::Text::Long ? aLong : aStyle == B::Text::Short ? aShort : aNarrow;
  };
  auto numeric = [&](B::Numeric aStyle, char16_t aLetter) {
    s += aLetter;
    if (aStyle == B::Numeric::TwoDigit) s += aLetter;
  };
  if (aBag.mWeekday) text(*aBag.mWeekday, u"EEEE", u"E", u"EEEEE");
  if (aBag.mEra) text(*aBag.mEra, u"GGGG", u"GGG", u"GGGGG");
  if (aBag.mYear) numeric(*aBag.mYear, u'y');
  if (aBag.mMonth) {
    // Indexed by the value of the Month enum, where Long (2) comes before Short (3); that is why
    // "MMMM" precedes "MMM". Reordering either side alone would swap the styles.
    static const char16_t* kMonth[] = {u"M", u"MM", u"MMMM", u"MMM", u"MMMMM"};
    s += kMonth[size_t(*aBag.mMonth)];
  }
  if (aBag.mDay) numeric(*aBag.mDay, u'd');
  if (aBag.mHour) {
    // Without a preference "j" leaves the choice to the locale. mHour12 wins over mHourCycle for
    // this letter, and a cycle only picks its family: H11 gives "h" and H24 gives "H".
    char16_t letter = u'j';
    if (aBag.mHour12) {
      letter = *aBag.mHour12 ? u'h' : u'H';
    } else if (aBag.mHourCycle) {
      letter = (*aBag.mHourCycle == HourCycle::H11 || *aBag.mHourCycle == HourCycle::H12) ? u'h'
                                                                                           : u'H';
    }
    numeric(*aBag.mHour, letter);
  }
  if (aBag.mDayPeriod) text(*aBag.mDayPeriod, u"BBBB", u"B", u"BBBBB");
  if (aBag.mMinute) numeric(*aBag.mMinute, u'm');
  if (aBag.mSecond) numeric(*aBag.mSecond, u's');
  if (aBag.mFractionalSecondDigits) {
    // Only 1 and 2 are told apart; other values give three digits.
    s += *aBag.mFractionalSecondDigits == 1 ? u"S" : *aBag.mFractionalSecondDigits == 2 ? u"SS" : u"SSS";
  }
  if (aBag.mTimeZoneName) {
    // Indexed by the value of TimeZoneName, so the order must follow the enum.
    static const char16_t* kZone[] = {u"zzzz", u"z", u"O", u"OOOO", u"v", u"vvvv"};
    s += kZone[size_t(*aBag.mTimeZoneName)];
  }
  return s;
}

// Reads the pattern run by run, where a run is one letter repeated, and takes the style from the
// run's length. "EEE, d MMM yyyy" gives a short weekday, numeric day, short month and numeric
// year. If a field occurs twice, the later run wins.
DateTimeComponentsBag ComponentsOfPattern(std::u16string_view aPattern) {
  using B = DateTimeComponentsBag;
  B bag;
  size_t i = 0;
  while (i < aPattern.size()) {
    char16_t c = aPattern[i];
    if (c == u'\'') {
      // Jumps past the closing quote so that quoted letters are not taken for fields. An unclosed
      // quote ends the scan, and a doubled quote is skipped as an empty quotation.
      size_t close = aPattern.find(u'\'', i + 1);
      i = close == std::u16string_view::npos ? aPattern.size() : close + 1;
      continue;
    }
    size_t n = 1;
    while (i + n < aPattern.size() && aPattern[i + n] == c) ++n;
    i += n;
    B::Text text = n < 4 ? B::Text::Short : n == 4 ? B::Text::Long : B::Text::Narrow;
    // Only a run of exactly two means two digits, so "y" and "yyyy" are both Numeric.
    B::Numeric numeric = n == 2 ? B::Numeric::TwoDigit : B::Numeric::Numeric;
    B::Month month = n == 1 ? B::Month::Numeric
                     : n == 2 ? B::Month::TwoDigit
                     : n == 3 ? B::Month::Short
                     : n == 4 ? B::Month::Long
                              : B::Month::Narrow;
    switch (c) {
      case u'B': bag.mDayPeriod = text; break;
      case u'E': case u'c': bag.mWeekday = text; break;
      case u'G': bag.mEra = text; break;
      case u'L': case u'M': bag.mMonth = month; break;
      case u'U': case u'r': bag.mYear = B::Numeric::Numeric; break;
      case u'y': bag.mYear = numeric; break;
      case u'd': bag.mDay = numeric; break;
      case u'm': bag.mMinute = numeric; break;
      case u's': bag.mSecond = numeric; break;
      // An hour letter settles the cycle and the 12-hour flag along with the length, so these
      // three fields always agree in a bag made here.
      case u'H': bag.mHour = numeric; bag.mHourCycle = HourCycle::H23; bag.mHour12 = false; break;
      case u'K': bag.mHour = numeric; bag.mHourCycle = HourCycle::H11; bag.mHour12 = true; break;
      case u'h': bag.mHour = numeric; bag.mHourCycle = HourCycle::H12; bag.mHour12 = true; break;
      case u'k': bag.mHour = numeric; bag.mHourCycle = HourCycle::H24; bag.mHour12 = false; break;
      // The field is a uint8_t, so the length is capped: a run of 300 would otherwise wrap to 44.
      case u'S': bag.mFractionalSecondDigits = uint8_t(n > 255 ? 255 : n); break;
      case u'z': bag.mTimeZoneName = n == 4 ? B::TimeZoneName::Long : B::TimeZoneName::Short; break;
      case u'O':
        bag.mTimeZoneName = n == 4 ? B::TimeZoneName::LongOffset : B::TimeZoneName::ShortOffset;
        break;
      case u'V': case u'v':
        bag.mTimeZoneName = n == 4 ? B::TimeZoneName::LongGeneric : B::TimeZoneName::ShortGeneric;
        break;
      // Letters without a component, such as "a", are dropped, as is punctuation. The 12-hour
      // clock is known from the hour letter instead.
      default: break;
    }
  }
  return bag;
}

// Closes without a null check, because Adopt asserts that the handle is set before it constructs
// an object.
IntlDateTimeFormat::~IntlDateTimeFormat() { udat_close(mFormat); }

// Takes ownership of aFormat at once. When it returns null the format is already closed and aError
// is set, so callers must not close it again.
std::unique_ptr<IntlDateTimeFormat> IntlDateTimeFormat::Adopt(UDateFormat* aFormat,
                                                               ICUError* aError) {
  HLV_RELEASE_ASSERT(aFormat, "Expected aDateFormat to not be a nullptr.");
  if (UCalendar* calendar = const_cast<UCalendar*>(udat_getCalendar(aFormat))) {
    // Gregorian-family calendars stay Gregorian before the reform (proleptic); ICU's Chinese and
    // Dangi calendars give way to the engine's own.
    UCalendar* replacement = nullptr;
    ICUResult replaced = IntlCalendar::ReplacementCalendar(calendar, &replacement);
    if (replacement) {
      // A UDateFormat is an icu::DateFormat, which adopts the calendar.
      reinterpret_cast<icu::DateFormat*>(aFormat)->adoptCalendar(
          reinterpret_cast<icu::Calendar*>(replacement));
    } else if (replaced.isErr()) {
      UErrorCode status = U_ZERO_ERROR;
      const char* type = ucal_getType(calendar, &status);
      std::string_view t = U_SUCCESS(status) && type ? type : "";
      // A Gregorian-family calendar that refuses the change keeps ICU's switch date.
      if (t == "chinese" || t == "dangi") {
        udat_close(aFormat);
        *aError = replaced.unwrapErr();
        return nullptr;
      }
    }
  }
  return std::unique_ptr<IntlDateTimeFormat>(new IntlDateTimeFormat(aFormat));
}

// The route by which a finished pattern becomes a format; the style and skeleton routes end here
// too once they have settled their hour letters.
std::unique_ptr<IntlDateTimeFormat> IntlDateTimeFormat::CreateFromPattern(
    std::string_view aLocale, std::u16string_view aPattern, std::u16string_view aTimeZone,
    ICUError* aError) {
  char id[ULOC_FULLNAME_CAPACITY];
  if (!IcuLocale(aLocale, id)) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  std::optional<std::u16string> resolved = ResolveTimeZoneOverride(
      aTimeZone.empty() ? std::nullopt : std::optional<std::u16string_view>(aTimeZone));
  // The view points into "resolved", which must therefore stay alive until udat_open has returned.
  std::u16string_view zone = resolved ? std::u16string_view(*resolved) : std::u16string_view();
  UErrorCode status = U_ZERO_ERROR;
  UDateFormat* format =
      udat_open(UDAT_PATTERN, UDAT_PATTERN, id,
                zone.empty() ? nullptr : reinterpret_cast<const UChar*>(zone.data()),
                zone.empty() ? -1 : int32_t(zone.size()),
                reinterpret_cast<const UChar*>(aPattern.data()), int32_t(aPattern.size()), &status);
  if (U_FAILURE(status)) {
    if (format) udat_close(format);
    *aError = ToICUError(status);
    return nullptr;
  }
  return Adopt(format, aError);
}

// Opens ICU's format for the styles first and returns it if its hours already fit. Otherwise it
// reads the pattern back, rewrites the hours and opens a second format from the result; the first
// one is closed when its owner goes out of scope.
std::unique_ptr<IntlDateTimeFormat> IntlDateTimeFormat::CreateFromStyle(
    std::string_view aLocale, const DateTimeStyleBag& aStyle,
    const IntlPatternGenerator* aGenerator, std::u16string_view aTimeZone, ICUError* aError) {
  // The enum's values 0 to 3 equal ICU's full, long, medium and short, so a cast is enough. An
  // unset or larger value becomes UDAT_NONE, which leaves that half out.
  auto icuStyle = [](const std::optional<DateTimeStyle>& aValue) {
    return aValue && uint8_t(*aValue) < 4 ? UDateFormatStyle(*aValue) : UDAT_NONE;
  };
  UDateFormatStyle date = icuStyle(aStyle.mDate);
  UDateFormatStyle time = icuStyle(aStyle.mTime);
  // UDAT_NONE for both halves would ask for neither a date nor a time, so both fall back to
  // medium.
  if (date == UDAT_NONE && time == UDAT_NONE) date = time = UDAT_MEDIUM;
  char id[ULOC_FULLNAME_CAPACITY];
  if (!IcuLocale(aLocale, id)) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  std::optional<std::u16string> resolved = ResolveTimeZoneOverride(
      aTimeZone.empty() ? std::nullopt : std::optional<std::u16string_view>(aTimeZone));
  std::u16string_view zone = resolved ? std::u16string_view(*resolved) : std::u16string_view();
  UErrorCode status = U_ZERO_ERROR;
  // udat_open takes the time style before the date style.
  UDateFormat* raw = udat_open(time, date, id,
                               zone.empty() ? nullptr : reinterpret_cast<const UChar*>(zone.data()),
                               zone.empty() ? -1 : int32_t(zone.size()), nullptr, -1, &status);
  if (U_FAILURE(status)) {
    if (raw) udat_close(raw);
    *aError = ToICUError(status);
    return nullptr;
  }
  std::unique_ptr<IntlDateTimeFormat> format = Adopt(raw, aError);
  if (!format) return nullptr;
  if (!aStyle.mTime || (!aStyle.mHour12 && !aStyle.mHourCycle)) return format;

  std::u16string pattern;
  ICUResult read = format->ReadPattern(pattern);
  if (read.isErr()) {
    *aError = read.unwrapErr();
    return nullptr;
  }
  std::optional<HourCycle> current = HourCycleOfPattern(pattern);
  // A pattern without an hour letter has nothing to convert, so the style's own format stands.
  if (!current) return format;
  std::u16string skeleton;
  // The generator is checked only where a change of family needs it, so a null one is accepted for
  // a match or a swap within the family.
  auto needGenerator = [&]() {
    if (!aGenerator) *aError = ICUError::InternalError;
    return aGenerator != nullptr;
  };
  if (aStyle.mHour12) {
    // hour12 compares families only: a pattern with "K" already satisfies true and is not turned
    // into "h".
    bool twelve = *current == HourCycle::H11 || *current == HourCycle::H12;
    if (twelve == *aStyle.mHour12) return format;
    if (!needGenerator()) return nullptr;
    ICUResult found = FindPatternForHourFamily(*aGenerator, pattern, *aStyle.mHour12, skeleton);
    if (found.isErr()) {
      *aError = found.unwrapErr();
      return nullptr;
    }
  } else {
    HourCycle wanted = *aStyle.mHourCycle;
    // For H11 and a current "h:mm a" the letters are swapped to "K:mm a", with no generator
    // involved.
    if (SameFamily(wanted, *current)) {
      if (wanted == *current) return format;
      ReplaceHourLetters(pattern, wanted);
    } else {
      if (!needGenerator()) return nullptr;
      bool twelve = wanted == HourCycle::H11 || wanted == HourCycle::H12;
      ICUResult found = FindPatternForHourFamily(*aGenerator, pattern, twelve, skeleton);
      if (found.isErr()) {
        *aError = found.unwrapErr();
        return nullptr;
      }
      // The generator was asked for "h" or "H" only, so the exact letter is set afterwards. For
      // H24 the family lookup uses "H", which then becomes "k".
      ReplaceHourLetters(pattern, wanted);
    }
  }
  std::unique_ptr<IntlDateTimeFormat> rewritten =
      CreateFromPattern(aLocale, pattern, aTimeZone, aError);
  // The skeleton is empty when letters were only swapped within a family, so StoredSkeleton() is
  // filled only after a family lookup.
  if (rewritten) rewritten->mSkeleton += skeleton;
  return rewritten;
}

std::unique_ptr<IntlDateTimeFormat> IntlDateTimeFormat::CreateFromComponents(
    std::string_view aLocale, const DateTimeComponentsBag& aBag,
    const IntlPatternGenerator* aGenerator, std::u16string_view aTimeZone, ICUError* aError) {
  // The cycle goes along separately because the skeleton carries only its family: H11 is written
  // as "h" there and becomes "K" in the finished pattern.
  return CreateFromSkeleton(aLocale, SkeletonOfComponents(aBag), aGenerator, aBag.mHourCycle,
                            aTimeZone, aError);
}

std::unique_ptr<IntlDateTimeFormat> IntlDateTimeFormat::CreateFromSkeleton(
    std::string_view aLocale, std::u16string_view aSkeleton,
    const IntlPatternGenerator* aGenerator, std::optional<HourCycle> aCycle,
    std::u16string_view aTimeZone, ICUError* aError) {
  if (!aGenerator) {
    *aError = ICUError::InternalError;
    return nullptr;
  }
  // Counts letters over the whole skeleton to find out which time fields were asked for with two
  // digits.
  int hours = 0, minutes = 0, seconds = 0;
  ForEachUnquoted(aSkeleton, [&](size_t i) {
    hours += IsHourLetter(aSkeleton[i]);
    minutes += aSkeleton[i] == u'm';
    seconds += aSkeleton[i] == u's';
    return true;
  });
  // ICU may shorten or lengthen time fields to suit the locale, and a set bit forbids that for its
  // field. "hhmm" counts two hours and two minutes, so the options are 1 + 2 = 3; "hmm" gives 2.
  uint32_t options = (hours == 2 ? 1u : 0u) | (minutes == 2 ? 2u : 0u) | (seconds == 2 ? 4u : 0u);
  std::u16string pattern;
  ICUResult best = aGenerator->BestPattern(aSkeleton, pattern, options);
  if (best.isErr()) {
    *aError = best.unwrapErr();
    return nullptr;
  }
  if (aCycle) ReplaceHourLetters(pattern, *aCycle);
  std::unique_ptr<IntlDateTimeFormat> format =
      CreateFromPattern(aLocale, pattern, aTimeZone, aError);
  // Keeps the skeleton as requested, not one derived from the pattern, whose hour letters may have
  // been replaced since.
  if (format) format->mSkeleton.assign(aSkeleton);
  return format;
}

ICUResult IntlDateTimeFormat::ReadPattern(std::u16string& aPattern) const {
  return GrowAndCall(aPattern, [&](UChar* aBuffer, int32_t aCapacity, UErrorCode* aStatus) {
    // The false asks for the standard pattern letters instead of localized ones; the hour scan
    // depends on them.
    return udat_toPattern(mFormat, false, aBuffer, aCapacity, aStatus);
  });
}

namespace {

// Shared by Format and FormatToParts; aPositions may be null when no parts are wanted. After an
// error aOut may still have its working length, so its content must not be read.
ICUResult FormatInto(UDateFormat* aFormat, double aMilliseconds, bqAString& aOut,
                     UFieldPositionIterator* aPositions) {
  UErrorCode status = U_ZERO_ERROR;
  // A string that already has a length offers that as the first capacity, so a reused buffer often
  // avoids the second call. Its old text is overwritten.
  uint32_t capacity = aOut.Length() > 0 ? aOut.Length() : 127;
  aOut.SetLength(capacity);
  int32_t length =
      udat_formatForFields(aFormat, aMilliseconds, reinterpret_cast<UChar*>(aOut.BeginWriting()),
                           int32_t(capacity), aPositions, &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    status = U_ZERO_ERROR;
    // This time the buffer has exactly the needed length. ICU then only warns about the missing
    // terminator, which U_FAILURE does not count as an error.
    aOut.SetLength(uint32_t(length));
    length = udat_formatForFields(aFormat, aMilliseconds,
                                  reinterpret_cast<UChar*>(aOut.BeginWriting()), length,
                                  aPositions, &status);
  }
  if (U_FAILURE(status)) return ToICUError(status);
  // A failure inside the engine's own lunisolar calendars reaches us only this way.
  UErrorCode kept = calendar::TakeBridgeError(udat_getCalendar(aFormat));
  if (U_FAILURE(kept)) return ToICUError(kept);
  aOut.SetLength(uint32_t(length));
  char16_t* chars = aOut.BeginWriting();
  // Each replacement is one UTF-16 unit for one, so the field positions collected earlier still
  // fit the text.
  for (int32_t i = 0; i < length; ++i) {
    if (chars[i] == u'\u202F' || chars[i] == u'\u2009') chars[i] = u' ';
  }
  return ICUResult::Ok();
}

// Folds ICU's numeric, standalone and localized variants of a field into one part type. Fields not
// listed, such as the week of the year, become Unknown but still get a part.
DateTimePartType PartTypeOfField(int32_t aField) {
  switch (aField) {
    case UDAT_ERA_FIELD: return DateTimePartType::Era;
    case UDAT_YEAR_FIELD: case UDAT_YEAR_WOY_FIELD: case UDAT_EXTENDED_YEAR_FIELD:
      return DateTimePartType::Year;
    case UDAT_MONTH_FIELD: case UDAT_STANDALONE_MONTH_FIELD: return DateTimePartType::Month;
    case UDAT_DATE_FIELD: case UDAT_JULIAN_DAY_FIELD: return DateTimePartType::Day;
    case UDAT_HOUR_OF_DAY1_FIELD: case UDAT_HOUR_OF_DAY0_FIELD: case UDAT_HOUR1_FIELD:
    case UDAT_HOUR0_FIELD:
      return DateTimePartType::Hour;
    case UDAT_MINUTE_FIELD: return DateTimePartType::Minute;
    case UDAT_SECOND_FIELD: return DateTimePartType::Second;
    case UDAT_FRACTIONAL_SECOND_FIELD: return DateTimePartType::FractionalSecond;
    case UDAT_DAY_OF_WEEK_FIELD: case UDAT_DAY_OF_WEEK_IN_MONTH_FIELD: case UDAT_DOW_LOCAL_FIELD:
    case UDAT_STANDALONE_DAY_FIELD:
      return DateTimePartType::Weekday;
    case UDAT_AM_PM_FIELD: case UDAT_FLEXIBLE_DAY_PERIOD_FIELD: return DateTimePartType::DayPeriod;
    case UDAT_TIMEZONE_FIELD: case UDAT_TIMEZONE_GENERIC_FIELD:
    case UDAT_TIMEZONE_LOCALIZED_GMT_OFFSET_FIELD:
      return DateTimePartType::TimeZoneName;
    case UDAT_YEAR_NAME_FIELD: return DateTimePartType::YearName;
    case UDAT_RELATED_YEAR_FIELD: return DateTimePartType::RelatedYear;
  }
  return DateTimePartType::Unknown;
}

}  // namespace

ICUResult IntlDateTimeFormat::Format(double aMilliseconds, bqAString& aOut) const {
  return FormatInto(mFormat, aMilliseconds, aOut, nullptr);
}

// The iterator is closed here if formatting fails; otherwise FieldPositionsToParts closes it.
ICUResult IntlDateTimeFormat::FormatToParts(double aMilliseconds, bqAString& aOut,
                                            DateTimePartVector& aParts) const {
  UErrorCode status = U_ZERO_ERROR;
  UFieldPositionIterator* positions = ufieldpositer_open(&status);
  if (U_FAILURE(status)) return ToICUError(status);
  ICUResult formatted = FormatInto(mFormat, aMilliseconds, aOut, positions);
  if (formatted.isErr()) {
    ufieldpositer_close(positions);
    return formatted;
  }
  return FieldPositionsToParts(positions, aOut.Length(), aParts);
}

// A part stores only its end and starts where the previous one ended, so gaps must be filled with
// literals. "May 5, 2024" gives Month 3, Literal 4, Day 5, Literal 7, Year 11. Parts are appended,
// so aParts should arrive empty.
ICUResult FieldPositionsToParts(UFieldPositionIterator* aIterator, size_t aLength,
                                DateTimePartVector& aParts) {
  size_t lastEnd = 0;
  int32_t begin = 0, end = 0;
  for (int32_t field = ufieldpositer_next(aIterator, &begin, &end); field >= 0;
       field = ufieldpositer_next(aIterator, &begin, &end)) {
    if (lastEnd < size_t(begin)) {
      aParts.AppendElement(
          DateTimePart{size_t(begin), DateTimePartType::Literal, DateTimePartSource::Shared});
    }
    aParts.AppendElement(
        DateTimePart{size_t(end), PartTypeOfField(field), DateTimePartSource::Shared});
    lastEnd = size_t(end);
  }
  ufieldpositer_close(aIterator);
  // Text after the last field becomes a final literal; with no fields at all, a non-empty text is
  // one literal.
  if (lastEnd < aLength) {
    aParts.AppendElement(DateTimePart{aLength, DateTimePartType::Literal, DateTimePartSource::Shared});
  }
  return ICUResult::Ok();
}

}  // namespace halvane::intl
