// The process's locale service: the requested, packaged, available, app (negotiated),
// regional-preference and web-exposed locales, and the defaults that depend on the first app
// locale. The parent's instance is the server (it reads preferences and files, negotiates and
// notifies "intl:requested-locales-changed" and "intl:app-locales-changed"); a child's is a
// client holding what the parent sends. Main thread only; no locks. The singleton is released at
// CCPostLastCycleCollection.
//
//   bqCString locale;
//   (void)LocaleService::GetInstance()->GetAppLocaleAsBCP47(locale);  // "de-DE"
#ifndef INTL_LOCALE_LOCALESERVICE_H_
#define INTL_LOCALE_LOCALESERVICE_H_

#include "intl/locale/hlvILocaleService.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/bqIObserver.h"

namespace halvane::intl {

// Where the service learns of the rest of the engine that is not built yet: the Windows package
// identity of the process and the fingerprinting-resistance decision for the script-visible
// locale. Defaults: no package identity, no resistance.
struct LocaleServiceHooks {
  // Whether the start-up probe found a Windows package identity.
  bool (*hasPackageIdentity)();
  // Whether fingerprinting resistance covers the script-visible locale (no context).
  bool (*shouldResistFingerprintingOfLocale)();
};
Seam<LocaleServiceHooks>& LocaleServiceSeam();
inline const LocaleServiceHooks& GetLocaleServiceHooks() { return LocaleServiceSeam().Get(); }

class LocaleService final : public hlvILocaleService,
                            public bqIObserver,
                            public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  static constexpr char kLastFallbackLocale[] = "en-US";

  // The singleton, made on first use (the component constructor too).
  static LocaleService* GetInstance();
  static bqresult Create(const bqIID& aIID, void** aResult);
  // Drops the singleton, so that a test starts from a process that never asked.
  static void ResetForTesting();

  static bool IsLocaleRTL(const bqACString& aLocale);
  // Whether two tags have the same language subtag once canonical.
  static bool LanguagesMatch(const bqACString& aRequested, const bqACString& aAvailable);

  bool IsServer() const { return mIsServer; }
  bool IsAppLocaleRTL();
  bool AlwaysAppendAccesskeys();
  bool InsertSeparatorBeforeAccesskeys();

  // The client side of the content-process protocol.
  void AssignAppLocales(const bqTArray<bqCString>& aLocales);
  void AssignRequestedLocales(const bqTArray<bqCString>& aLocales);

  // hlvILocaleService
  bqresult GetDefaultLocale(bqACString& aResult) override;
  bqresult GetLastFallbackLocale(bqACString& aResult) override;
  bqresult GetAppLocalesAsLangTags(bqTArray<bqCString>& aResult) override;
  bqresult GetAppLocalesAsBCP47(bqTArray<bqCString>& aResult) override;
  bqresult GetRegionalPrefsLocales(bqTArray<bqCString>& aResult) override;
  bqresult GetWebExposedLocales(bqTArray<bqCString>& aResult) override;
  bqresult NegotiateLanguages(const bqTArray<bqCString>& aRequested,
                              const bqTArray<bqCString>& aAvailable,
                              const bqACString& aDefaultLocale, int32_t aStrategy,
                              bqTArray<bqCString>& aResult) override;
  bqresult GetAppLocaleAsLangTag(bqACString& aResult) override;
  bqresult GetAppLocaleAsBCP47(bqACString& aResult) override;
  bqresult GetRequestedLocales(bqTArray<bqCString>& aResult) override;
  bqresult SetRequestedLocales(const bqTArray<bqCString>& aLocales) override;
  bqresult GetRequestedLocale(bqACString& aResult) override;
  bqresult GetAvailableLocales(bqTArray<bqCString>& aResult) override;
  bqresult SetAvailableLocales(const bqTArray<bqCString>& aLocales) override;
  bqresult GetIsAppLocaleRTL(bool* aResult) override;
  bqresult GetPackagedLocales(bqTArray<bqCString>& aResult) override;
  bqresult GetEllipsis(bqAString& aResult) override;
  bqresult GetAlwaysAppendAccesskeys(bool* aResult) override;
  bqresult GetInsertSeparatorBeforeAccesskeys(bool* aResult) override;
  bqresult GetAcceptLanguages(bqACString& aResult) override;
  bqresult GetFontLanguageGroup(bqACString& aResult) override;
  bqresult GetUrlFixupSuffix(bqACString& aResult) override;

  // bqIObserver
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  explicit LocaleService(bool aIsServer) : mIsServer(aIsServer) {}
  ~LocaleService();

  static void PrefChanged(const char* aPrefName, void* aData);
  void RegisterObservers();
  void UnregisterObservers();

  void ReadRequestedLocales(bqTArray<bqCString>& aLocales);
  void NegotiateAppLocales(bqTArray<bqCString>& aLocales);
  void InitPackagedLocales();
  void EnsureAppLocales();
  void FirstAppLocale(bqACString& aLocale);
  void RequestedLocalesChanged();
  void LocalesChanged();
  void AppLocalesChanged();
  void WebExposedLocalesChanged();
  // A locale-dependent default with its overriding preference.
  void LocaleDefault(const char* aPref, void (*aFallback)(const char*, uint32_t, bqACString*),
                     bqACString& aResult);

  bqAutoCStringN<16> mDefaultLocale;
  bqTArray<bqCString> mAppLocales;
  bqTArray<bqCString> mRequestedLocales;
  bqTArray<bqCString> mAvailableLocales;
  bqTArray<bqCString> mPackagedLocales;
  bqTArray<bqCString> mWebExposedLocales;
  const bool mIsServer;
  bool mObserving = false;
};

}  // namespace halvane::intl

#endif  // INTL_LOCALE_LOCALESERVICE_H_
