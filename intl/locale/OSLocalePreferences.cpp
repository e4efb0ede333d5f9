// The operating system's languages and patterns through the Windows globalization calls, with
// ICU's patterns as the fallback and the preference overrides first.
#include "intl/locale/OSLocalePreferences.h"

#include <unicode/udat.h>
#include <unicode/udatpg.h>
#include <unicode/uloc.h>

#include "intl/components/DateTimeFormat.h"
#include "intl/components/Locale.h"
#include "intl/locale/LocaleNegotiation.h"
#include "intl/locale/LocaleService.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/ole32.h"
#include "platform/win/winnls.h"

namespace halvane::intl {

namespace {

// Turns the user's Windows language and regional settings into canonical locale tags, and Windows
// date and time pictures into ICU patterns. A pattern request enters at GetDateTimePattern, which
// checks the styles, fills in a missing locale, consults the pattern cache and then tries the
// overrides, Windows and ICU until one succeeds. The override step calls the other two itself when
// just one half of a date-time pair is overridden. Locale lists are kept once read, but a failed
// read is not stored, so the next call asks again. This pointer holds the shared instance, whose
// pattern cache the preference callback empties.
RefPtr<OSLocalePreferences> sInstance;

constexpr char kPatternOverridePrefix[] = "intl.date_time.pattern_override";

// Windows' "class statics" interface of GlobalizationPreferences.
constexpr IID kGlobalizationPreferencesStatics = {
    0x01BF4326, 0xED37, 0x4E96, {0xB0, 0xE9, 0xC1, 0x34, 0x0D, 0x1E, 0xA1, 0x58}};

// Keeps the low byte of each UTF-16 unit, which loses nothing for locale names because they are
// ASCII. Not for general text.
void Narrow(const char16_t* aText, size_t aLength, bqACString& aOut) {
  aOut.Truncate();
  for (size_t i = 0; i < aLength; ++i) aOut.AppendChar(char(aText[i]));
}

// The first occurrence of aFrom in aText becomes aTo; true when there was one.
bool ReplaceFirst(std::u16string& aText, std::u16string_view aFrom, std::u16string_view aTo) {
  size_t at = aText.find(aFrom);
  if (at == std::u16string::npos) return false;
  aText.replace(at, aFrom.size(), aTo);
  return true;
}

// Works in place on the first match and leaves the text alone when aFrom is absent. The connector
// patterns rely on this to fill "{1}" and "{0}".
void ReplaceFirst(bqACString& aText, const char* aFrom, const bqACString& aTo) {
  uint32_t at = aText.IndexOfString(bqCString(aFrom));
  if (at == bqACString::kNotFound) return;
  aText.ReplaceRange(at, uint32_t(strlen(aFrom)), aTo.BeginReading(), aTo.Length());
}

// A preference set to an empty string counts as no override, so clearing the value brings the
// system pattern back.
bool ReadStringPref(const char* aName, bqACString& aValue) {
  return BQ_SUCCEEDED(Preferences::GetCStringInto(aName, aValue)) && !aValue.IsEmpty();
}

// Null for the None style, which is how OverrideDateTimePattern knows that no date part can be
// overridden.
const char* DateOverridePref(int32_t aStyle) {
  switch (aStyle) {
    case hlvIOSPreferences::dateTimeFormatStyleShort: return "intl.date_time.pattern_override.date_short";
    case hlvIOSPreferences::dateTimeFormatStyleMedium: return "intl.date_time.pattern_override.date_medium";
    case hlvIOSPreferences::dateTimeFormatStyleLong: return "intl.date_time.pattern_override.date_long";
    case hlvIOSPreferences::dateTimeFormatStyleFull: return "intl.date_time.pattern_override.date_full";
  }
  return nullptr;
}

const char* TimeOverridePref(int32_t aStyle) {
  switch (aStyle) {
    case hlvIOSPreferences::dateTimeFormatStyleShort: return "intl.date_time.pattern_override.time_short";
    case hlvIOSPreferences::dateTimeFormatStyleMedium: return "intl.date_time.pattern_override.time_medium";
    case hlvIOSPreferences::dateTimeFormatStyleLong: return "intl.date_time.pattern_override.time_long";
    case hlvIOSPreferences::dateTimeFormatStyleFull: return "intl.date_time.pattern_override.time_full";
  }
  return nullptr;
}

// Whatever is not Short, Medium or Long becomes Full, None included, so callers must test for None
// before they convert.
DateTimeStyle ToStyle(int32_t aStyle) {
  switch (aStyle) {
    case hlvIOSPreferences::dateTimeFormatStyleShort: return DateTimeStyle::Short;
    case hlvIOSPreferences::dateTimeFormatStyleMedium: return DateTimeStyle::Medium;
    case hlvIOSPreferences::dateTimeFormatStyleLong: return DateTimeStyle::Long;
  }
  return DateTimeStyle::Full;
}

}  // namespace

BQ_IMPL_ISUPPORTS(OSLocalePreferences, hlvIOSPreferences)

bool CanonicalizeLanguageTag(bqACString& aTag) { return CanonicalizeLanguageId(aTag); }

RefPtr<OSLocalePreferences> OSLocalePreferences::GetInstanceAddRefed() {
  // An existing instance is returned on whatever thread asks; only the creation below is confined
  // to the main thread.
  if (sInstance) return sInstance;
  if (!BQ_IsMainThread()) return nullptr;
  // Registered first: past the phase the clearing runs at once and must not drop the new one.
  ClearOnShutdown(&sInstance, ShutdownPhase::KelcomShutdownFinal);
  sInstance = new OSLocalePreferences();
  // Without a store there is nothing to override the patterns.
  (void)Preferences::RegisterCallback(PatternOverrideChanged,
                                      bqDependentCString(kPatternOverridePrefix), nullptr,
                                      CallbackMatch::Prefix);
  return sInstance;
}

// The temporary reference ends with this statement, so the pointer lives only as long as sInstance
// keeps its own: until the shutdown clearing or ResetForTesting.
OSLocalePreferences* OSLocalePreferences::GetInstance() {
  return GetInstanceAddRefed().get();
}

bqresult OSLocalePreferences::Create(const bqIID& aIID, void** aResult) {
  RefPtr<OSLocalePreferences> instance = GetInstanceAddRefed();
  if (!instance) {
    *aResult = nullptr;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // QueryInterface takes the caller's reference; the local one is dropped on return.
  return instance->QueryInterface(aIID, aResult);
}

void OSLocalePreferences::ResetForTesting() { sInstance = nullptr; }

OSLocalePreferences::~OSLocalePreferences() {
  // Fails only when the store is gone already, which dropped the callback with it.
  (void)Preferences::UnregisterCallback(PatternOverrideChanged,
                                        bqDependentCString(kPatternOverridePrefix), nullptr,
                                        CallbackMatch::Prefix);
}

// The whole cache goes, because one changed preference can feed several entries: the connector
// alone is part of the patterns that join a date and a time. The registration is by prefix, so the
// connector preference arrives here too.
void OSLocalePreferences::PatternOverrideChanged(const char*, void*) {
  if (sInstance) sInstance->mPatternCache.Clear();
}

// An empty cache means "not read yet", so assigning an empty list makes the next GetSystemLocales
// ask Windows.
void OSLocalePreferences::AssignSystemLocales(const bqTArray<bqCString>& aLocales) {
  mSystemLocales.Assign(aLocales);
}

// Pass an empty list. A cached answer replaces the contents of aResult, but a fresh read and the
// "en-US" fallback append to it. The fallback comes with a failure code and is not cached, so a
// caller may use the list even when the result is an error.
bqresult OSLocalePreferences::GetSystemLocales(bqTArray<bqCString>& aResult) {
  if (!mSystemLocales.IsEmpty()) {
    aResult.Assign(mSystemLocales);
    return BQ_OK;
  }
  if (ReadSystemLocales(aResult)) {
    mSystemLocales.Assign(aResult);
    return BQ_OK;
  }
  aResult.AppendElement(bqCString("en-US"));
  return BQ_ERROR_FAILURE;
}

bqresult OSLocalePreferences::GetRegionalPrefsLocales(bqTArray<bqCString>& aResult) {
  if (!mRegionalPrefsLocales.IsEmpty()) {
    aResult.Assign(mRegionalPrefsLocales);
    return BQ_OK;
  }
  if (ReadRegionalPrefsLocales(aResult)) {
    mRegionalPrefsLocales.Assign(aResult);
    return BQ_OK;
  }
  // The system locales stand in without being stored as regional ones, so a later call tries the
  // regional setting again. The result code is then that of GetSystemLocales.
  return GetSystemLocales(aResult);
}

bqresult OSLocalePreferences::GetSystemLocale(bqACString& aResult) {
  if (!mSystemLocales.IsEmpty()) {
    aResult.AssignString(mSystemLocales[0]);
    return BQ_OK;
  }
  AutoTArray<bqCString, 10> locales;
  // A failure still leaves "en-US" in the list.
  (void)GetSystemLocales(locales);
  if (!locales.IsEmpty()) aResult.AssignString(locales[0]);
  return BQ_OK;
}

bool OSLocalePreferences::RuntimeLanguageToLocale(std::string_view aLanguage,
                                                  bqACString& aLocale) {
  aLocale.AssignChars(aLanguage.data(), aLanguage.size());
  if (!CanonicalizeLanguageTag(aLocale)) return false;
  // Only a tag without any subtag gains a region; "zh-Hant" already has a hyphen and stays as it
  // is. For "ja" the likely subtags supply both a script and a region, but just the region is
  // appended, giving "ja-JP". When no region can be derived the bare language is still a success.
  if (aLocale.IndexOfChar('-') == bqACString::kNotFound) {
    Locale tag;
    if (LocaleParser::TryParse(aLocale.AsSpan(), tag).isOk() && tag.AddLikelySubtags().isOk() &&
        tag.Region().Present()) {
      aLocale.AppendChar('-');
      aLocale.AppendChars(tag.Region().Chars(), tag.Region().Length());
    }
  }
  return true;
}

bool OSLocalePreferences::ReadSystemLocales(bqTArray<bqCString>& aLocales) {
  // The runtime class comes first. Its language vector would go through
  // RuntimeLanguageToLocale; the Windows layer here has no runtime classes, so the factory is
  // never found and the user's interface languages answer.
  static constexpr char16_t kClass[] = u"Windows.System.UserProfile.GlobalizationPreferences";
  HSTRING className = nullptr;
  if (SUCCEEDED(WindowsCreateString(kClass, UINT32(std::size(kClass) - 1), &className))) {
    void* factory = nullptr;
    HRESULT hr = RoGetActivationFactory(className, kGlobalizationPreferencesStatics, &factory);
    (void)WindowsDeleteString(className);  // releasing a string handle cannot fail usefully
    // The factory is released at once and no languages are taken from it, so aLocales is still as
    // the caller passed it at the check below.
    if (SUCCEEDED(hr) && factory) static_cast<IUnknown*>(factory)->Release();
  }

  if (aLocales.IsEmpty()) {
    ULONG count = 0;
    ULONG size = 0;
    // With a null buffer the call only reports the size needed, in UTF-16 units and including the
    // terminators.
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, nullptr, &size)) return false;
    std::u16string buffer(size < 64 ? 64 : size, u'\0');
    if (!GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &count, buffer.data(), &size)) {
      return false;
    }
    size_t at = 0;
    // The names come as a list of NUL-terminated strings closed by an extra NUL. For
    // "en-US\0de-DE\0\0" the first name spans 0 to 5, the next starts at 6 and ends at 11, and the
    // NUL at 12 stops the loop. The bounds checks stop it as well if the final NUL is not met. A
    // name that does not canonicalise is skipped, and the order of preference is kept.
    while (at < size && at < buffer.size() && buffer[at] != 0) {
      size_t end = at;
      while (end < size && end < buffer.size() && buffer[end] != 0) ++end;
      bqCString name;
      Narrow(buffer.data() + at, end - at, name);
      if (CanonicalizeLanguageTag(name)) aLocales.AppendElement(std::move(name));
      at = end + 1;
    }
  }
  return !aLocales.IsEmpty();
}

bool OSLocalePreferences::ReadRegionalPrefsLocales(bqTArray<bqCString>& aLocales) {
  char16_t name[LOCALE_NAME_MAX_LENGTH];
  int length = LCIDToLocaleName(LOCALE_USER_DEFAULT, name, LOCALE_NAME_MAX_LENGTH, 0);
  if (length == 0) return false;
  bqCString locale;
  // The returned length counts the terminating NUL, hence the minus one; the zero that signals
  // failure was turned away above, so this cannot wrap.
  Narrow(name, size_t(length - 1), locale);
  if (!CanonicalizeLanguageTag(locale)) return false;
  aLocales.AppendElement(std::move(locale));
  return true;
}

bqresult OSLocalePreferences::GetDateTimePattern(int32_t aDateStyle, int32_t aTimeStyle,
                                                 const bqACString& aLocale,
                                                 bqACString& aResult) {
  // The unsigned cast rejects negative styles in the same test: -1 becomes 4294967295, which is
  // above 4.
  if (uint32_t(aDateStyle) > 4 || uint32_t(aTimeStyle) > 4) return BQ_ERROR_INVALID_ARG;
  // With neither part wanted the call succeeds and leaves aResult untouched.
  if (aDateStyle == dateTimeFormatStyleNone && aTimeStyle == dateTimeFormatStyleNone) {
    return BQ_OK;
  }
  bqCString locale(aLocale);
  if (locale.IsEmpty()) {
    AutoTArray<bqCString, 10> regional;
    if (LocaleService* service = LocaleService::GetInstance()) {
      // The list falls back to the app locales on failure.
      (void)service->GetRegionalPrefsLocales(regional);
    }
    if (!regional.IsEmpty()) locale.AssignString(regional[0]);
  }

  // The key is built after the default locale is filled in, so an empty locale and the same locale
  // given by name share an entry. Date style 1 and time style 2 for "en-US" give "en-US:1:2".
  bqCString key(locale);
  key.AppendChar(':');
  key.AppendInt32(aDateStyle);
  key.AppendChar(':');
  key.AppendInt32(aTimeStyle);
  if (const bqCString* cached = mPatternCache.Lookup(key)) {
    aResult.AssignString(*cached);
    return BQ_OK;
  }

  bqCString pattern;
  // The order sets the precedence, and each source runs only when the one before it returned
  // false. On total failure nothing is cached and aResult keeps its old value.
  if (!OverrideDateTimePattern(aDateStyle, aTimeStyle, locale, pattern) &&
      !ReadDateTimePattern(aDateStyle, aTimeStyle, locale, pattern) &&
      !GetDateTimePatternForStyle(aDateStyle, aTimeStyle, locale, pattern)) {
    return BQ_ERROR_FAILURE;
  }
  // No single entry is evicted: when 15 patterns are held, a new key empties the table and is then
  // stored alone. This bounds the memory without tracking use.
  if (mPatternCache.Count() >= kMaxCachedPatterns) mPatternCache.Clear();
  mPatternCache.InsertOrUpdate(key, pattern);
  aResult.AssignString(pattern);
  return BQ_OK;
}

bool OSLocalePreferences::OverrideDateTimePattern(int32_t aDateStyle, int32_t aTimeStyle,
                                                  const bqACString& aLocale,
                                                  bqACString& aResult) {
  bqCString date, time;
  const char* datePref = DateOverridePref(aDateStyle);
  const char* timePref = TimeOverridePref(aTimeStyle);
  // The null test comes first because a None style has no preference name to read.
  bool hasDate = datePref && ReadStringPref(datePref, date);
  bool hasTime = timePref && ReadStringPref(timePref, time);
  if (hasDate && hasTime) {
    CombineDateTimePattern(aLocale, date, time, aResult);
    return true;
  }
  if (hasTime) {
    if (aDateStyle == dateTimeFormatStyleNone) {
      aResult.AssignString(time);
      return true;
    }
    // Only the time is overridden, so the date half is fetched alone by passing None for the time,
    // from Windows and then ICU. With the date "dd/MM/yyyy", the override "HH:mm" and the
    // connector "{1}, {0}", the result is "dd/MM/yyyy, HH:mm".
    if (!ReadDateTimePattern(aDateStyle, dateTimeFormatStyleNone, aLocale, date) &&
        !GetDateTimePatternForStyle(aDateStyle, dateTimeFormatStyleNone, aLocale, date)) {
      return false;
    }
    CombineDateTimePattern(aLocale, date, time, aResult);
    return true;
  }
  if (hasDate) {
    if (aTimeStyle == dateTimeFormatStyleNone) {
      aResult.AssignString(date);
      return true;
    }
    // The mirror case: the date is overridden and the time half is fetched alone. Returning false
    // sends GetDateTimePattern on to its unoverridden sources.
    if (!ReadDateTimePattern(dateTimeFormatStyleNone, aTimeStyle, aLocale, time) &&
        !GetDateTimePatternForStyle(dateTimeFormatStyleNone, aTimeStyle, aLocale, time)) {
      return false;
    }
    CombineDateTimePattern(aLocale, date, time, aResult);
    return true;
  }
  return false;
}

bool OSLocalePreferences::GetDateTimeConnectorPattern(const bqACString& aLocale,
                                                      bqACString& aResult) {
  bqCString connector;
  // The preference is used only if it holds both placeholders; otherwise the date or the time
  // would vanish from the joined pattern. In ICU's convention "{1}" is the date and "{0}" the
  // time.
  if (BQ_SUCCEEDED(Preferences::GetCStringInto("intl.date_time.pattern_override.connector_short",
                                               connector)) &&
      connector.IndexOfString(bqCString("{0}")) != bqACString::kNotFound &&
      connector.IndexOfString(bqCString("{1}")) != bqACString::kNotFound) {
    aResult.AssignString(connector);
    return true;
  }
  ICUError error;
  const bqCString locale(aLocale);  // terminated for ICU
  std::unique_ptr<IntlPatternGenerator> generator = IntlPatternGenerator::Create(locale.get(), &error);
  if (!generator) return false;
  int32_t length = 0;
  const UChar* text = udatpg_getDateTimeFormat(generator->Raw(), &length);
  bqCString utf8;
  if (!text || !AppendUtf16AsUtf8(utf8, text, size_t(length), 0)) return false;
  aResult.AssignString(utf8);
  return true;
}

void OSLocalePreferences::CombineDateTimePattern(const bqACString& aLocale,
                                                 const bqACString& aDate,
                                                 const bqACString& aTime, bqACString& aResult) {
  bqCString pattern;
  // A locale without a connector gives an empty pattern.
  (void)GetDateTimeConnectorPattern(aLocale, pattern);
  ReplaceFirst(pattern, "{1}", aDate);
  ReplaceFirst(pattern, "{0}", aTime);
  aResult.AssignString(pattern);
}

void OSLocalePreferences::ConvertWindowsDatePicture(std::u16string& aPicture) {
  // The longer run must be tried first: replacing "ddd" inside "dddd" would leave "EEEd". Runs of
  // one or two letters stay, since "d" and "dd" mean the day of the month in both notations.
  // "dddd, d MMMM yyyy" becomes "EEEE, d MMMM yyyy".
  if (!ReplaceFirst(aPicture, u"dddd", u"EEEE")) ReplaceFirst(aPicture, u"ddd", u"EEE");
  size_t g = aPicture.find(u'g');
  if (g != std::u16string::npos) {
    aPicture[g] = u'G';
    if (g + 1 < aPicture.size() && aPicture[g + 1] == u'g') aPicture.erase(g + 1, 1);
  }
}

// One or two "t" letters both become a single "a", ICU's day-period letter, so "h:mm tt" turns
// into "h:mm a".
void OSLocalePreferences::ConvertWindowsTimePicture(std::u16string& aPicture) {
  size_t t = aPicture.find(u't');
  if (t != std::u16string::npos) {
    aPicture[t] = u'a';
    if (t + 1 < aPicture.size() && aPicture[t + 1] == u't') aPicture.erase(t + 1, 1);
  }
}

namespace {

// One Windows locale item; false when it cannot be read.
bool ReadLocaleItem(const std::u16string& aName, LCTYPE aItem, std::u16string& aOut) {
  // The first call asks for the length, which includes the terminating NUL, and the second fills
  // the buffer. For "M/d/yyyy" it reports 9, and the final resize leaves the 8 visible characters.
  int length = GetLocaleInfoEx(aName.c_str(), aItem, nullptr, 0);
  if (length <= 0) return false;
  aOut.assign(size_t(length), u'\0');
  if (GetLocaleInfoEx(aName.c_str(), aItem, aOut.data(), length) == 0) return false;
  aOut.resize(size_t(length - 1));
  return true;
}

}  // namespace

bool OSLocalePreferences::ReadDateTimePattern(int32_t aDateStyle, int32_t aTimeStyle,
                                              const bqACString& aLocale, bqACString& aResult) {
  // Widens the tag unit by unit, which suits ASCII; the wide copy also provides the terminated
  // name that Windows expects.
  std::u16string name(aLocale.BeginReading(), aLocale.EndReading());
  bool wantDate = aDateStyle != dateTimeFormatStyleNone;
  bool wantTime = aTimeStyle != dateTimeFormatStyleNone;
  bqCString out;
  if (wantDate && wantTime) {
    // With both parts wanted, out starts as the connector and each part replaces its placeholder
    // below. Without a connector the date and time are joined by a space. With one part wanted,
    // out simply becomes that part.
    if (!GetDateTimeConnectorPattern(aLocale, out)) out.AssignLiteral("{1} {0}");
  } else if (!wantDate && !wantTime) {
    aResult.Truncate();
    return true;
  }
  if (wantDate) {
    // Windows has two date pictures for four styles, so Short and Medium share the short one, and
    // Long and Full the long one.
    LCTYPE item = aDateStyle <= dateTimeFormatStyleMedium ? LOCALE_SSHORTDATE : LOCALE_SLONGDATE;
    std::u16string picture;
    if (!ReadLocaleItem(name, item, picture)) return false;
    ConvertWindowsDatePicture(picture);
    bqCString utf8;
    if (!AppendUtf16AsUtf8(utf8, picture.data(), picture.size(), 0)) return false;
    if (wantTime) {
      ReplaceFirst(out, "{1}", utf8);
    } else {
      out.AssignString(utf8);
    }
  }
  if (wantTime) {
    // The same pairing for times: the short picture has no seconds, while the other one normally
    // does.
    LCTYPE item = aTimeStyle <= dateTimeFormatStyleMedium ? LOCALE_SSHORTTIME : LOCALE_STIMEFORMAT;
    std::u16string picture;
    if (!ReadLocaleItem(name, item, picture)) return false;
    ConvertWindowsTimePicture(picture);
    bqCString utf8;
    if (!AppendUtf16AsUtf8(utf8, picture.data(), picture.size(), 0)) return false;
    if (wantDate) {
      ReplaceFirst(out, "{0}", utf8);
    } else {
      out.AssignString(utf8);
    }
  }
  aResult.AssignString(out);
  return true;
}

bool OSLocalePreferences::GetDateTimePatternForStyle(int32_t aDateStyle, int32_t aTimeStyle,
                                                     const bqACString& aLocale,
                                                     bqACString& aResult) {
  DateTimeStyleBag bag;
  // A None style leaves its field in the bag unset, so ICU is asked for the other part alone.
  if (aDateStyle != dateTimeFormatStyleNone) bag.mDate = ToStyle(aDateStyle);
  if (aTimeStyle != dateTimeFormatStyleNone) bag.mTime = ToStyle(aTimeStyle);
  ICUError error;
  const bqCString locale(aLocale);  // terminated for ICU
  std::unique_ptr<IntlPatternGenerator> generator = IntlPatternGenerator::Create(locale.get(), &error);
  if (!generator) return false;
  std::unique_ptr<IntlDateTimeFormat> format = IntlDateTimeFormat::CreateFromStyle(
      {aLocale.BeginReading(), aLocale.Length()}, bag, generator.get(), {}, &error);
  if (!format) return false;
  std::u16string pattern;
  // The formatter is made only to read its pattern back; no date is formatted here.
  if (format->ReadPattern(pattern).isErr()) return false;
  bqCString utf8;
  if (!AppendUtf16AsUtf8(utf8, pattern.data(), pattern.size(), 0)) return false;
  aResult.AssignString(utf8);
  return true;
}

}  // namespace halvane::intl
