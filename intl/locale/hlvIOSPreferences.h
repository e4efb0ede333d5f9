// What the operating system says about the user's languages and formats: the preferred
// interface languages, the regional-settings locale and date-time patterns by style.
#ifndef INTL_LOCALE_HLVIOSPREFERENCES_H_
#define INTL_LOCALE_HLVIOSPREFERENCES_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

class hlvIOSPreferences : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x65944815, 0xe9ae, 0x48bd, {0xa2, 0xbf, 0xf1, 0x10, 0x87, 0x20, 0x95, 0x0c}})

  static constexpr int32_t dateTimeFormatStyleNone = 0;
  static constexpr int32_t dateTimeFormatStyleShort = 1;
  static constexpr int32_t dateTimeFormatStyleMedium = 2;
  static constexpr int32_t dateTimeFormatStyleLong = 3;
  static constexpr int32_t dateTimeFormatStyleFull = 4;

  virtual bqresult GetSystemLocales(bqTArray<bqCString>& aResult) = 0;
  virtual bqresult GetRegionalPrefsLocales(bqTArray<bqCString>& aResult) = 0;
  virtual bqresult GetSystemLocale(bqACString& aResult) = 0;
  virtual bqresult GetDateTimePattern(int32_t aDateStyle, int32_t aTimeStyle,
                                      const bqACString& aLocale, bqACString& aResult) = 0;

 protected:
  ~hlvIOSPreferences() = default;
};

#endif  // INTL_LOCALE_HLVIOSPREFERENCES_H_
