// The locale lists, their negotiation and change propagation, and the locale-dependent defaults.
#include "intl/locale/LocaleService.h"

#include <stdio.h>

#include "intl/components/Locale.h"
#include "intl/locale/AppDateTimeFormatter.h"
#include "intl/locale/LocaleDefaults.h"
#include "intl/locale/LocaleNegotiation.h"
#include "intl/locale/OSLocalePreferences.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "vazazar/zip/bqZipArchive.h"

namespace halvane::intl {

namespace {

// Works out which locales the process uses and answers the questions that depend on them. The
// server takes requested locales from a preference, the system or the default, negotiates them
// against the available ones and keeps the outcome in mAppLocales; a client is handed its lists
// through the Assign methods. The requested, packaged, available and app lists fill on first use,
// an empty one standing for not yet read. A change runs from Observe through
// RequestedLocalesChanged and LocalesChanged to AppLocalesChanged, and the first two of these stop
// when their list comes out the same. Text direction, ellipsis, access-key and preference defaults
// work from the first app locale.
RefPtr<LocaleService> sInstance;

// Unset and empty differ: an empty value asks for the system's locales, while an unset one
// normally leads to the default locale. ReadRequestedLocales makes the distinction.
constexpr char kRequestedPref[] = "intl.locale.requested";
constexpr char kWebExposedPref[] = "intl.locale.privacy.web_exposed";
constexpr char kPseudoPref[] = "intl.l10n.pseudo";
// The null closes the list, as the calls that take it pass no count. Registering and unregistering
// must name the same entries, or a callback would outlive its object.
constexpr const char* kObservedPrefs[] = {kRequestedPref, kWebExposedPref, kPseudoPref, nullptr};

constexpr char kSystemLocalesChanged[] = "intl:system-locales-changed";
constexpr char kShutdownTopic[] = "kelcom-shutdown";

bool NoPackageIdentity() { return false; }
bool NoFingerprintingResistance() {
  HLV_NOTE_MISSING_NEIGHBOUR("fingerprinting resistance for the web-exposed locales");
  return false;
}

// Constant initialization makes the hooks usable from static initializers, whatever order those
// run in. The first hook steers ReadRequestedLocales, the second GetWebExposedLocales.
constinit Seam<LocaleServiceHooks> sLocaleServiceSeam({
    .hasPackageIdentity = NoPackageIdentity,
    .shouldResistFingerprintingOfLocale = NoFingerprintingResistance,
});

void Notify(const char* aTopic) {
  if (!BQ_IsMainThread()) return;  // the topics are the main thread's
  if (bqCOMPtr<bqIObserverService> service = services::GetObserverServiceInstance()) {
    // Observers' failures are theirs; the change has happened either way.
    (void)service->NotifyObservers(nullptr, aTopic, nullptr);
  }
}

void Trim(bqACString& aText) { aText.TrimCharsFromSet(" \t\n\r", 4, true, true, false); }

// A file of the engine runtime: from its archive when one is open, else from "ZreD".
bool ReadZreFile(const char* aPath, bqACString& aOut) {
  if (Omnijar::IsInitialized()) {
    // An open archive is the sole source: an item it lacks counts as a missing file and the
    // directory is not tried. Only without a reader does control go on to the directory.
    if (RefPtr<bqZipArchive> zip = Omnijar::GetReader(Omnijar::ZRE)) {
      if (!zip->GetItem(aPath)) return false;
      bqZipItemPtr item(zip, aPath);
      if (!item.Buffer()) return false;
      aOut.AssignChars(reinterpret_cast<const char*>(item.Buffer()), item.Length());
      return true;
    }
  }
  if (!bqDirectoryService::gService) return false;
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(bqDirectoryService::gService->Get("ZreD", bqIFile::kIID,
                                                  reinterpret_cast<void**>(getter_AddRefs(file)))) ||
      !file) {
    return false;
  }
  bool isFile = false;
  bool readable = false;
  bqCString relative(aPath);
  relative.ReplaceCharInPlace('/', '\\');  // a native relative path
  if (BQ_FAILED(file->AppendRelativeNativePath(relative)) ||
      BQ_FAILED(file->IsFile(&isFile)) || !isFile || BQ_FAILED(file->IsReadable(&readable)) ||
      !readable) {
    return false;
  }
  FILE* stream = nullptr;
  if (BQ_FAILED(file->OpenStdioFile("r", &stream)) || !stream) return false;
  bool ok = false;
  if (fseek(stream, 0, SEEK_END) == 0) {
    long length = ftell(stream);
    if (length >= 0 && fseek(stream, 0, SEEK_SET) == 0) {
      aOut.SetLength(uint64_t(length));
      ok = fread(aOut.BeginWriting(), 1, size_t(length), stream) == size_t(length);
    }
  }
  // No branch after the open returns early, so the stream is closed whether or not the read
  // worked.
  fclose(stream);
  return ok;
}

// Canonical parts of a comma-separated list, without repeats; parts that fail are skipped.
void SplitLocaleList(const bqACString& aText, bqTArray<bqCString>& aOut) {
  if (aText.IsEmpty()) return;
  uint32_t start = 0;
  // For "de,fr" the first pass takes 0 to 2 and moves start to 3; the second finds no further
  // comma, takes 3 to 5 and moves start to 6, past the length of 5, which ends the loop.
  while (start <= aText.Length()) {
    uint32_t end = aText.IndexOfChar(',', start);
    if (end == bqACString::kNotFound) end = aText.Length();
    bqCString part(aText.BeginReading() + start, end - start);
    // The part is rewritten in place before the search for repeats, so "DE,de" adds a single "de".
    // A part that failed has become "und" by then, and the short circuit keeps it out.
    if (CanonicalizeLanguageId(part) && !aOut.Contains(part)) aOut.AppendElement(std::move(part));
    start = end + 1;
  }
}

bool ContainsFallback(const bqTArray<bqCString>& aList) {
  for (const bqCString& locale : aList) {
    if (locale.EqualsLiteral("en-US")) return true;
  }
  return false;
}

}  // namespace

Seam<LocaleServiceHooks>& LocaleServiceSeam() { return sLocaleServiceSeam; }

BQ_IMPL_ISUPPORTS(LocaleService, hlvILocaleService, bqIObserver, bqISupportsWeakReference)

LocaleService* LocaleService::GetInstance() {
  if (!sInstance) {
    // Registered first: past the phase the clearing runs at once and must not drop the new one.
    ClearOnShutdown(&sInstance, ShutdownPhase::CCPostLastCycleCollection);
    sInstance = new LocaleService(IsParentProcessType());
    // Runs once sInstance holds a reference. From the constructor, with the count still at zero, a
    // passing reference taken by the observer service could delete the object. A client registers
    // nothing, since its lists come from the parent.
    if (sInstance->mIsServer) sInstance->RegisterObservers();
    // A value set before the service existed counts as well as a later change.
    sInstance->WebExposedLocalesChanged();
  }
  return sInstance.get();
}

bqresult LocaleService::Create(const bqIID& aIID, void** aResult) {
  return GetInstance()->QueryInterface(aIID, aResult);
}

void LocaleService::ResetForTesting() {
  // Others may still hold references, so dropping sInstance need not run the destructor; the
  // callbacks are stopped here explicitly.
  if (sInstance) sInstance->UnregisterObservers();
  sInstance = nullptr;
}

LocaleService::~LocaleService() { UnregisterObservers(); }

void LocaleService::RegisterObservers() {
  // Registration fails only without a store; there is nothing to observe then.
  (void)Preferences::RegisterCallbacks(PrefChanged, kObservedPrefs, this, CallbackMatch::Exact);
  // The observer service belongs to the main thread, where the service is used.
  bqCOMPtr<bqIObserverService> service =
      BQ_IsMainThread() ? services::GetObserverServiceInstance() : nullptr;
  // The last argument asks for weak references, so that the observer service does not keep this
  // object alive past the singleton's release.
  if (service) {
    // Both succeed for a weak-reference-capable observer.
    (void)service->AddObserver(this, kSystemLocalesChanged, true);
    (void)service->AddObserver(this, kShutdownTopic, true);
  }
  // Set even when there was no observer service, because the preference callbacks still have to be
  // taken back.
  mObserving = true;
}

void LocaleService::UnregisterObservers() {
  // Shutdown, the test reset and the destructor can each get here, and the flag lets just the
  // first one act. The preference store holds a bare pointer to this object, so the callbacks have
  // to go before the object does.
  if (!mObserving) return;
  mObserving = false;
  // BQ_ERROR_FAILURE when the store was reset under us, which dropped the callbacks already.
  (void)Preferences::UnregisterCallbacks(PrefChanged, kObservedPrefs, this, CallbackMatch::Exact);
  bqCOMPtr<bqIObserverService> service =
      BQ_IsMainThread() ? services::GetObserverServiceInstance() : nullptr;
  if (service) {
    // Not being registered is no failure here.
    (void)service->RemoveObserver(this, kSystemLocalesChanged);
    (void)service->RemoveObserver(this, kShutdownTopic);
  }
}

// Bridges the preference store's plain callback to Observe, which expects the name as UTF-16 data.
// A name that does not convert is dropped.
void LocaleService::PrefChanged(const char* aPrefName, void* aData) {
  bqAutoString name;
  if (!AppendUtf8AsUtf16(name, aPrefName, strlen(aPrefName), 0)) return;
  (void)static_cast<LocaleService*>(aData)->Observe(nullptr, "bqPref:changed", name.get());
}

bqresult LocaleService::Observe(bqISupports*, const char* aTopic, const char16_t* aData) {
  if (strcmp(aTopic, kSystemLocalesChanged) == 0) {
    // The system's locales count only when the preference defers to them. Otherwise the list read
    // again equals the stored one and nothing is announced.
    RequestedLocalesChanged();
    WebExposedLocalesChanged();
    return BQ_OK;
  }
  if (strcmp(aTopic, kShutdownTopic) == 0) {
    // From here on preference changes no longer renegotiate or notify, though the lists already
    // held can still be read.
    if (mIsServer) UnregisterObservers();
    return BQ_OK;
  }
  // Any topic other than the two above is taken as a preference change with the name in aData, so
  // without data there is nothing to look up.
  if (!aData) return BQ_OK;
  bqCString pref;
  size_t length = 0;
  while (aData[length]) ++length;
  if (!AppendUtf16AsUtf8(pref, aData, length, 0)) return BQ_OK;
  if (pref.EqualsLiteral(kRequestedPref)) {
    RequestedLocalesChanged();
  } else if (pref.EqualsLiteral(kWebExposedPref)) {
    WebExposedLocalesChanged();
  } else if (pref.EqualsLiteral(kPseudoPref)) {
    // The pseudo-locale does not alter the list, only how it is presented, so listeners are told
    // without a new negotiation.
    AppLocalesChanged();
  }
  return BQ_OK;
}

bqresult LocaleService::GetDefaultLocale(bqACString& aResult) {
  if (mDefaultLocale.IsEmpty()) {
    bqCString text;
    if (ReadZreFile("default.locale", text)) {
      Trim(text);
      if (CanonicalizeLanguageId(text)) mDefaultLocale.AssignString(text);
    }
    // The fallback is stored too, so a missing or unreadable file is not looked for again on each
    // call.
    if (mDefaultLocale.IsEmpty()) mDefaultLocale.AssignLiteral(kLastFallbackLocale);
  }
  aResult.AssignString(mDefaultLocale);
  return BQ_OK;
}

bqresult LocaleService::GetLastFallbackLocale(bqACString& aResult) {
  aResult.AssignLiteral(kLastFallbackLocale);
  return BQ_OK;
}

// Leaves at least one entry: when the list file is missing or yields no valid tag, the default
// locale stands in for it. GetAvailableLocales starts from this list.
void LocaleService::InitPackagedLocales() {
  if (!mPackagedLocales.IsEmpty()) return;
  bqCString text;
  if (ReadZreFile("res/multilocale.txt", text)) {
    Trim(text);
    SplitLocaleList(text, mPackagedLocales);
  }
  if (mPackagedLocales.IsEmpty()) {
    bqCString locale;
    (void)GetDefaultLocale(locale);  // always succeeds
    mPackagedLocales.AppendElement(std::move(locale));
  }
}

// Fills an empty list from the first source that yields something. A value of "de,fr" gives those
// two, and an empty value gives the system's locales. An unset value, or one with no valid tag,
// gives the default locale, or the system's locales when the process has a package identity.
// Callers must pass an empty list, since the second step tests it to see whether the first found
// anything.
void LocaleService::ReadRequestedLocales(bqTArray<bqCString>& aLocales) {
  bqCString value;
  if (BQ_SUCCEEDED(Preferences::GetCStringInto(kRequestedPref, value))) {
    if (!value.IsEmpty()) {
      SplitLocaleList(value, aLocales);
    } else if (OSLocalePreferences* os = OSLocalePreferences::GetInstance()) {
      // A failure still answers "en-US".
      (void)os->GetSystemLocales(aLocales);
    }
  }
  if (aLocales.IsEmpty()) {
    OSLocalePreferences* os = OSLocalePreferences::GetInstance();
    if (GetLocaleServiceHooks().hasPackageIdentity() && os) {
      (void)os->GetSystemLocales(aLocales);  // as above
    } else {
      bqCString locale;
      (void)GetDefaultLocale(locale);  // always succeeds
      aLocales.AppendElement(std::move(locale));
    }
  }
}

void LocaleService::NegotiateAppLocales(bqTArray<bqCString>& aLocales) {
  // A client has nothing to negotiate with. Until the parent's list arrives it gets by with the
  // fallback added below.
  if (mIsServer) {
    bqCString defaultLocale;
    (void)GetDefaultLocale(defaultLocale);  // always succeeds
    AutoTArray<bqCString, 100> available;
    (void)GetAvailableLocales(available);  // the server's getter succeeds
    AutoTArray<bqCString, 10> requested;
    (void)GetRequestedLocales(requested);  // always succeeds
    negotiate_locale_lists(&requested, &available, &defaultLocale,
                           uint8_t(langNegStrategyFiltering), &aLocales);
  }
  // A build whose default is "de" can negotiate a list without "en-US", which is then added at the
  // end. This also guarantees a non-empty list, which FirstAppLocale relies on when it takes
  // element 0.
  if (!ContainsFallback(aLocales)) aLocales.AppendElement(bqCString(kLastFallbackLocale));
}

void LocaleService::EnsureAppLocales() {
  if (mAppLocales.IsEmpty()) NegotiateAppLocales(mAppLocales);
}

void LocaleService::FirstAppLocale(bqACString& aLocale) {
  EnsureAppLocales();
  aLocale.AssignString(mAppLocales[0]);
}

void LocaleService::RequestedLocalesChanged() {
  bqTArray<bqCString> fresh;
  ReadRequestedLocales(fresh);
  if (fresh == mRequestedLocales) return;
  // Stored before the notification, so that observers asking for the requested locales see the new
  // ones, and before LocalesChanged, which negotiates from this member.
  mRequestedLocales = std::move(fresh);
  Notify("intl:requested-locales-changed");
  LocalesChanged();
}

void LocaleService::LocalesChanged() {
  // Nobody has asked for the app locales yet, so there is no earlier answer to correct; the first
  // getter will negotiate from the current lists.
  if (mAppLocales.IsEmpty()) return;
  bqTArray<bqCString> fresh;
  NegotiateAppLocales(fresh);
  if (fresh == mAppLocales) return;
  mAppLocales = std::move(fresh);
  AppLocalesChanged();
}

void LocaleService::AppLocalesChanged() {
  Notify("intl:app-locales-changed");
  // Cached date formatters were made for the earlier app locales and would go on being used.
  AppDateTimeFormatter::ClearLocaleCache();
}

// Sends no notification. An unset, empty or wholly invalid value leaves the list empty, which
// GetWebExposedLocales reads as no override.
void LocaleService::WebExposedLocalesChanged() {
  bqTArray<bqCString> fresh;
  bqCString value;
  if (BQ_SUCCEEDED(Preferences::GetCStringInto(kWebExposedPref, value)) && !value.IsEmpty()) {
    SplitLocaleList(value, fresh);
  }
  if (!(fresh == mWebExposedLocales)) mWebExposedLocales = std::move(fresh);
}

// Announces each call without comparing the lists, unlike LocalesChanged on the server.
void LocaleService::AssignAppLocales(const bqTArray<bqCString>& aLocales) {
  mAppLocales.Assign(aLocales);
  AppLocalesChanged();
}

// Does not renegotiate: a client's app locales come separately, through AssignAppLocales.
void LocaleService::AssignRequestedLocales(const bqTArray<bqCString>& aLocales) {
  mRequestedLocales.Assign(aLocales);
  Notify("intl:requested-locales-changed");
}

bqresult LocaleService::GetAppLocalesAsLangTags(bqTArray<bqCString>& aResult) {
  EnsureAppLocales();
  for (const bqCString& locale : mAppLocales) {
    // The stored canonical form is "ja-JP-macos", while this getter hands out the older tag
    // "ja-JP-mac". It appends to the caller's array, where GetAppLocalesAsBCP47 replaces the
    // contents.
    if (locale.EqualsFoldingASCIICase("ja-jp-macos", 11)) {
      aResult.AppendElement(bqCString("ja-JP-mac"));
    } else {
      aResult.AppendElement(locale);
    }
  }
  return BQ_OK;
}

bqresult LocaleService::GetAppLocalesAsBCP47(bqTArray<bqCString>& aResult) {
  EnsureAppLocales();
  aResult.Assign(mAppLocales);
  return BQ_OK;
}

// Script and region play no part: "en-GB" matches "en-US". A tag that fails to parse or
// canonicalize matches nothing, not even itself.
bool LocaleService::LanguagesMatch(const bqACString& aRequested, const bqACString& aAvailable) {
  Locale a, b;
  if (LocaleParser::TryParse(aRequested.AsSpan(), a).isErr() ||
      LocaleParser::TryParse(aAvailable.AsSpan(), b).isErr() || a.Canonicalize().isErr() ||
      b.Canonicalize().isErr()) {
    return false;
  }
  return a.Language() == b.Language();
}

bqresult LocaleService::GetRegionalPrefsLocales(bqTArray<bqCString>& aResult) {
  OSLocalePreferences* os = OSLocalePreferences::GetInstance();
  if (Preferences::GetBoolOr("intl.regional_prefs.use_os_locales", false)) {
    if (os && BQ_SUCCEEDED(os->GetRegionalPrefsLocales(aResult))) return BQ_OK;
    // A failed call may have left entries behind, so the array is emptied before the app locales
    // take over.
    aResult.Clear();
    return GetAppLocalesAsBCP47(aResult);
  }
  bqCString first;
  FirstAppLocale(first);
  AutoTArray<bqCString, 10> regional;
  if (!os || BQ_FAILED(os->GetRegionalPrefsLocales(regional)) || regional.IsEmpty()) {
    return GetAppLocalesAsBCP47(aResult);
  }
  // The system's regional settings apply only in the language of the interface. With "en-US" as
  // first app locale, a system list starting with "en-GB" is used; with "de" it is not, and the
  // app locales are returned.
  if (LanguagesMatch(first, regional[0])) {
    aResult.Assign(regional);
    return BQ_OK;
  }
  return GetAppLocalesAsBCP47(aResult);
}

bqresult LocaleService::GetWebExposedLocales(bqTArray<bqCString>& aResult) {
  // The order matters: resistance outranks the preference, and the preference outranks the
  // regional locales.
  if (GetLocaleServiceHooks().shouldResistFingerprintingOfLocale()) {
    aResult.AppendElement(bqCString(kLastFallbackLocale));
    return BQ_OK;
  }
  if (!mWebExposedLocales.IsEmpty()) {
    aResult.Assign(mWebExposedLocales);
    return BQ_OK;
  }
  return GetRegionalPrefsLocales(aResult);
}

bqresult LocaleService::NegotiateLanguages(const bqTArray<bqCString>& aRequested,
                                           const bqTArray<bqCString>& aAvailable,
                                           const bqACString& aDefaultLocale, int32_t aStrategy,
                                           bqTArray<bqCString>& aResult) {
  // Checked at full width, before the cast to eight bits, where 258 would turn into 2 and pass for
  // Lookup.
  if (aStrategy < 0 || aStrategy > langNegStrategyLookup) return BQ_ERROR_INVALID_ARG;
  negotiate_locale_lists(&aRequested, &aAvailable, &aDefaultLocale, uint8_t(aStrategy), &aResult);
  return BQ_OK;
}

bqresult LocaleService::GetAppLocaleAsLangTag(bqACString& aResult) {
  AutoTArray<bqCString, 32> tags;
  (void)GetAppLocalesAsLangTags(tags);  // always succeeds
  if (!tags.IsEmpty()) aResult.AssignString(tags[0]);
  return BQ_OK;
}

bqresult LocaleService::GetAppLocaleAsBCP47(bqACString& aResult) {
  FirstAppLocale(aResult);
  return BQ_OK;
}

bqresult LocaleService::GetRequestedLocales(bqTArray<bqCString>& aResult) {
  if (mRequestedLocales.IsEmpty()) ReadRequestedLocales(mRequestedLocales);
  aResult.Assign(mRequestedLocales);
  return BQ_OK;
}

// Writes only the preference; mRequestedLocales follows through the callback. One bad tag rejects
// the whole call with nothing written. An empty array stores an empty value, which hands the
// choice to the system.
bqresult LocaleService::SetRequestedLocales(const bqTArray<bqCString>& aLocales) {
  if (!mIsServer) return BQ_ERROR_UNEXPECTED;
  bqCString joined;
  for (const bqCString& locale : aLocales) {
    bqCString canonical(locale);
    if (!CanonicalizeLanguageId(canonical)) return BQ_ERROR_INVALID_ARG;
    if (!joined.IsEmpty()) joined.AppendChar(',');
    joined.AppendString(canonical);
  }
  return Preferences::SetCStringValue(kRequestedPref, joined);
}

bqresult LocaleService::GetRequestedLocale(bqACString& aResult) {
  if (mRequestedLocales.IsEmpty()) ReadRequestedLocales(mRequestedLocales);
  if (!mRequestedLocales.IsEmpty()) aResult.AssignString(mRequestedLocales[0]);
  return BQ_OK;
}

bqresult LocaleService::GetAvailableLocales(bqTArray<bqCString>& aResult) {
  if (!mIsServer) return BQ_ERROR_UNEXPECTED;
  if (mAvailableLocales.IsEmpty()) {
    InitPackagedLocales();
    mAvailableLocales.Assign(mPackagedLocales);
  }
  aResult.Assign(mAvailableLocales);
  return BQ_OK;
}

bqresult LocaleService::SetAvailableLocales(const bqTArray<bqCString>& aLocales) {
  if (!mIsServer) return BQ_ERROR_UNEXPECTED;
  // Built apart and swapped in only when every tag is valid, so a rejected call leaves the old
  // list in place. Order counts in the comparison below, and repeats are kept. An empty array
  // makes the next GetAvailableLocales return to the packaged locales.
  bqTArray<bqCString> fresh;
  for (const bqCString& locale : aLocales) {
    bqCString canonical(locale);
    if (!CanonicalizeLanguageId(canonical)) return BQ_ERROR_INVALID_ARG;
    fresh.AppendElement(std::move(canonical));
  }
  if (fresh == mAvailableLocales) return BQ_OK;
  mAvailableLocales = std::move(fresh);
  LocalesChanged();
  return BQ_OK;
}

bool LocaleService::IsLocaleRTL(const bqACString& aLocale) { return LanguageIdIsRTL(aLocale); }

bool LocaleService::IsAppLocaleRTL() {
  bqCString pseudo;
  if (BQ_SUCCEEDED(Preferences::GetCStringInto(kPseudoPref, pseudo))) {
    // Pseudo-locales decide the direction whatever the app locale is: "bidi" is right to left,
    // "accented" left to right. Any other value falls through to the first app locale.
    if (pseudo.EqualsLiteral("bidi")) return true;
    if (pseudo.EqualsLiteral("accented")) return false;
  }
  bqCString first;
  FirstAppLocale(first);
  return LanguageIdIsRTL(first);
}

bqresult LocaleService::GetIsAppLocaleRTL(bool* aResult) {
  *aResult = IsAppLocaleRTL();
  return BQ_OK;
}

bqresult LocaleService::GetPackagedLocales(bqTArray<bqCString>& aResult) {
  InitPackagedLocales();
  aResult.Assign(mPackagedLocales);
  return BQ_OK;
}

bqresult LocaleService::GetEllipsis(bqAString& aResult) {
  bqCString first;
  FirstAppLocale(first);
  localeservice_ellipsis(first.get(), first.Length(), &aResult);
  return BQ_OK;
}

bool LocaleService::AlwaysAppendAccesskeys() {
  bqCString first;
  FirstAppLocale(first);
  return localeservice_always_append_accesskeys(first.get(), first.Length());
}

bool LocaleService::InsertSeparatorBeforeAccesskeys() {
  bqCString first;
  FirstAppLocale(first);
  return localeservice_insert_separator_before_accesskeys(first.get(), first.Length());
}

bqresult LocaleService::GetAlwaysAppendAccesskeys(bool* aResult) {
  *aResult = AlwaysAppendAccesskeys();
  return BQ_OK;
}

bqresult LocaleService::GetInsertSeparatorBeforeAccesskeys(bool* aResult) {
  *aResult = InsertSeparatorBeforeAccesskeys();
  return BQ_OK;
}

void LocaleService::LocaleDefault(const char* aPref,
                                  void (*aFallback)(const char*, uint32_t, bqACString*),
                                  bqACString& aResult) {
  // Only a value the user set or one that is locked overrides the locale. A plain default value is
  // passed over, so that the answer follows the app locale. An empty user value is returned as it
  // is, and a failed read falls through to the fallback.
  if (Preferences::HasUserValue(aPref) || Preferences::IsLocked(aPref)) {
    bqCString value;
    if (BQ_SUCCEEDED(Preferences::GetCStringInto(aPref, value))) {
      aResult.AssignString(value);
      return;
    }
  }
  bqCString first;
  FirstAppLocale(first);
  aFallback(first.get(), first.Length(), &aResult);
}

bqresult LocaleService::GetAcceptLanguages(bqACString& aResult) {
  LocaleDefault("intl.accept_languages", localeservice_default_accept_languages, aResult);
  return BQ_OK;
}

bqresult LocaleService::GetFontLanguageGroup(bqACString& aResult) {
  LocaleDefault("font.language.group", localeservice_default_font_language_group, aResult);
  return BQ_OK;
}

bqresult LocaleService::GetUrlFixupSuffix(bqACString& aResult) {
  LocaleDefault("browser.fixup.alternate.suffix", localeservice_default_url_fixup_suffix, aResult);
  return BQ_OK;
}

}  // namespace halvane::intl
