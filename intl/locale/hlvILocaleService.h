// The engine's authority on the languages of the user interface: requested, packaged, available,
// negotiated (app), regional-preference and web-exposed locales, and the per-locale defaults.
#ifndef INTL_LOCALE_HLVILOCALESERVICE_H_
#define INTL_LOCALE_HLVILOCALESERVICE_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/strings/bqString.h"

// Abstract interface through which callers ask for locale lists and settings: each method reports
// a bqresult and hands its value back through the last parameter or, for the setters, takes a list
// in. Callers hold it by its bqISupports base, and the IID identifies this set of methods.
class hlvILocaleService : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xc27f8983, 0xb48b, 0x4d1a, {0x92, 0xd7, 0xfe, 0xb8, 0x10, 0x6f, 0x21, 0x2d}})

  static constexpr int32_t langNegStrategyFiltering = 0;
  static constexpr int32_t langNegStrategyMatching = 1;
  static constexpr int32_t langNegStrategyLookup = 2;

  virtual bqresult GetDefaultLocale(bqACString& aResult) = 0;
  virtual bqresult GetLastFallbackLocale(bqACString& aResult) = 0;
  virtual bqresult GetAppLocalesAsLangTags(bqTArray<bqCString>& aResult) = 0;
  // The two forms can differ for one locale: the list that gives "ja-JP-macos" here gives
  // "ja-JP-mac" as language tags.
  virtual bqresult GetAppLocalesAsBCP47(bqTArray<bqCString>& aResult) = 0;
  virtual bqresult GetRegionalPrefsLocales(bqTArray<bqCString>& aResult) = 0;
  virtual bqresult GetWebExposedLocales(bqTArray<bqCString>& aResult) = 0;
  // aStrategy must be one of the three langNegStrategy values; LocaleServiceTest expects 3 to give
  // BQ_ERROR_INVALID_ARG. Filtering "de-DE" against "de", "de-AT" and "en" gives "de" and "de-AT".
  virtual bqresult NegotiateLanguages(const bqTArray<bqCString>& aRequested,
                                      const bqTArray<bqCString>& aAvailable,
                                      const bqACString& aDefaultLocale, int32_t aStrategy,
                                      bqTArray<bqCString>& aResult) = 0;
  virtual bqresult GetAppLocaleAsLangTag(bqACString& aResult) = 0;
  virtual bqresult GetAppLocaleAsBCP47(bqACString& aResult) = 0;
  virtual bqresult GetRequestedLocales(bqTArray<bqCString>& aResult) = 0;
  virtual bqresult SetRequestedLocales(const bqTArray<bqCString>& aLocales) = 0;
  virtual bqresult GetRequestedLocale(bqACString& aResult) = 0;
  virtual bqresult GetAvailableLocales(bqTArray<bqCString>& aResult) = 0;
  virtual bqresult SetAvailableLocales(const bqTArray<bqCString>& aLocales) = 0;
  virtual bqresult GetIsAppLocaleRTL(bool* aResult) = 0;
  virtual bqresult GetPackagedLocales(bqTArray<bqCString>& aResult) = 0;
  virtual bqresult GetEllipsis(bqAString& aResult) = 0;
  virtual bqresult GetAlwaysAppendAccesskeys(bool* aResult) = 0;
  virtual bqresult GetInsertSeparatorBeforeAccesskeys(bool* aResult) = 0;
  virtual bqresult GetAcceptLanguages(bqACString& aResult) = 0;
  virtual bqresult GetFontLanguageGroup(bqACString& aResult) = 0;
  virtual bqresult GetUrlFixupSuffix(bqACString& aResult) = 0;

 protected:
  // Protected and not virtual, so code outside the class hierarchy cannot delete an object through
  // an interface pointer.
  ~hlvILocaleService() = default;
};

#endif  // INTL_LOCALE_HLVILOCALESERVICE_H_
