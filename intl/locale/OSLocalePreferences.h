// The operating system's locale preferences of this process: the user's interface languages
// (the system locales), the regional-settings locale and date-time patterns by style, each
// cached for the life of the object; patterns can be overridden by the preferences under
// "intl.date_time.pattern_override". A singleton made on the main thread by the locale service,
// the language atom service or the application date-time formatter; released at
// KelcomShutdownFinal. The reference count is atomic; the caches are not locked.
#ifndef INTL_LOCALE_OSLOCALEPREFERENCES_H_
#define INTL_LOCALE_OSLOCALEPREFERENCES_H_

#include <stdint.h>

#include <string_view>

#include "intl/locale/hlvIOSPreferences.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "intl/locale/LocaleHashKeys.h"

namespace halvane::intl {

class OSLocalePreferences final : public hlvIOSPreferences {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static constexpr uint64_t kMaxCachedPatterns = 15;

  // The singleton with a new reference; null off the main thread when it does not exist yet.
  static RefPtr<OSLocalePreferences> GetInstanceAddRefed();
  // The same, borrowed.
  static OSLocalePreferences* GetInstance();
  // The component constructor of "@halvane/intl/ospreferences;1".
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult GetSystemLocales(bqTArray<bqCString>& aResult) override;
  bqresult GetRegionalPrefsLocales(bqTArray<bqCString>& aResult) override;
  bqresult GetSystemLocale(bqACString& aResult) override;
  bqresult GetDateTimePattern(int32_t aDateStyle, int32_t aTimeStyle, const bqACString& aLocale,
                              bqACString& aResult) override;

  // A content process takes its parent's system locales before anything reads them.
  void AssignSystemLocales(const bqTArray<bqCString>& aLocales);
  uint32_t CachedPatternCountForTesting() const { return mPatternCache.Count(); }
  // Drops the singleton, so that a test starts from a process that never asked.
  static void ResetForTesting();

  // The pieces of the Windows readers, exposed for tests: a Windows date or time picture in ICU
  // pattern letters ("dddd" -> "EEEE", "gg" -> "G"; "tt" -> "a").
  static void ConvertWindowsDatePicture(std::u16string& aPicture);
  static void ConvertWindowsTimePicture(std::u16string& aPicture);
  // A language of the runtime's GlobalizationPreferences: canonical, and a bare language gains
  // its likely region ("ja" -> "ja-JP"); false when it does not canonicalise.
  static bool RuntimeLanguageToLocale(std::string_view aLanguage, bqACString& aLocale);

 private:
  OSLocalePreferences() = default;
  ~OSLocalePreferences();

  static void PatternOverrideChanged(const char* aPrefName, void* aData);

  bool ReadSystemLocales(bqTArray<bqCString>& aLocales);
  bool ReadRegionalPrefsLocales(bqTArray<bqCString>& aLocales);
  bool OverrideDateTimePattern(int32_t aDateStyle, int32_t aTimeStyle, const bqACString& aLocale,
                               bqACString& aResult);
  bool ReadDateTimePattern(int32_t aDateStyle, int32_t aTimeStyle, const bqACString& aLocale,
                           bqACString& aResult);
  bool GetDateTimePatternForStyle(int32_t aDateStyle, int32_t aTimeStyle,
                                  const bqACString& aLocale, bqACString& aResult);
  bool GetDateTimeConnectorPattern(const bqACString& aLocale, bqACString& aResult);
  void CombineDateTimePattern(const bqACString& aLocale, const bqACString& aDate,
                              const bqACString& aTime, bqACString& aResult);

  bqTArray<bqCString> mSystemLocales;
  bqTArray<bqCString> mRegionalPrefsLocales;
  bqBaseHashtable<OwnedTextKey, bqCString> mPatternCache{8};
};

// The canonical form of a language identifier in place; false (and "und") when it does not
// parse.
bool CanonicalizeLanguageTag(bqACString& aTag);

}  // namespace halvane::intl

#endif  // INTL_LOCALE_OSLOCALEPREFERENCES_H_
