/*
 * Keeps the table of chrome packages and turns chrome URLs into the URIs of the resources behind
 * them. Manifest directives enter through DispatchManifestDirective, which finds or creates the
 * single registry and lets it record content, locale and skin bases per package, whole-URL
 * overrides, or resource substitutions. ConvertChromeURL reads those tables: an override wins,
 * otherwise the URL is split into package, provider and path, and the path is resolved against the
 * chosen base. Canonify is a separate step that ConvertChromeURL does not run itself. Locale
 * choice, preferences and resource substitution come from replaceable hooks, whose defaults work
 * without those services.
 */
#include "kelcom/chrome/ChromeRegistry.h"

#include <string.h>

#include <string_view>

#include "kelcom/components/ManifestParser.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/strings/bqStringPrintf.h"

namespace halvane::chrome {

using components::LogMessage;

namespace {

using std::string_view;

// The view borrows the string's buffer, so it must not be used after the string changes or goes
// away.
string_view View(const bqACString& aText) { return {aText.Data(), aText.Length()}; }

// Rotates the running hash left by five bits, mixes in one byte and multiplies, with unsigned
// wrap-around intended. Reading bytes as unsigned char keeps values from 0x80 up from being
// sign-extended. Empty text hashes to 0.
uint32_t HashText(string_view aText) {
  uint32_t hash = 0;
  for (unsigned char c : aText) {
    hash = (((hash << 5) | (hash >> 27)) ^ c) * 0x9E3779B9u;
  }
  return hash;
}

void DefaultLocale(bqACString& aLocale) { aLocale.AssignLiteral("en-US"); }
bool NotRTL(const bqACString&) { return false; }
bool NoPrefs(const char*, bqACString&) { return false; }
// ManifestResource treats this particular code as "no handler present" and stays silent, so the
// default must not return a different error.
bqresult NoResourceHandler(const bqACString&, bqIURI*, uint32_t) { return BQ_ERROR_NOT_AVAILABLE; }

// Decodes every "%" followed by two hexadecimal digits in place.
void UnescapeInPlace(bqACString& aText) {
  auto hex = [](char aChar) -> int {
    if (aChar >= '0' && aChar <= '9') return aChar - '0';
    if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
    if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
    return -1;
  };
  // The result is collected separately because `in` still views aText's buffer; aText is
  // overwritten only after the loop.
  bqCString out;
  const string_view in = View(aText);
  for (size_t i = 0; i < in.size(); ++i) {
    // Both digits must exist, so a trailing "%4" is copied as it stands. The output is not scanned
    // again: "%252e" becomes "%2e", not ".", and Canonify relies on this to see double encoding.
    if (in[i] == '%' && i + 2 < in.size() + 0 && hex(in[i + 1]) >= 0 && hex(in[i + 2]) >= 0) {
      out.AppendChar(char(hex(in[i + 1]) * 16 + hex(in[i + 2])));
      i += 2;
    } else {
      out.AppendChar(in[i]);
    }
  }
  aText.AssignString(out);
}

bool IsAsciiAlnum(char aChar) {
  return (aChar >= 'a' && aChar <= 'z') || (aChar >= 'A' && aChar <= 'Z') ||
         (aChar >= '0' && aChar <= '9');
}

// The language parts agree: equal up to the first "-" of both, or up to the end of the shorter
// name when the longer continues with "-" there.
bool LanguagesMatch(string_view aA, string_view aB) {
  // Empty and one-character names match nothing, not even themselves.
  if (aA.size() <= 1 || aB.size() <= 1) {
    return false;
  }
  size_t i = 0;
  // With "en-US" and "en-GB" both names have "-" at index 2, which ends the loop with a match.
  // With "en" and "en-US" the loop runs out at index 2 and the last line looks for the "-" there,
  // so "en" and "eng" do not match.
  while (i < aA.size() && i < aB.size()) {
    if (aA[i] == '-' && aB[i] == '-') {
      return true;
    }
    if (aA[i] != aB[i]) {
      return false;
    }
    ++i;
  }
  if (i == aA.size() && i == aB.size()) {
    return true;
  }
  // Equal lengths were handled above, so the name that has not ended still has a character at i.
  return (i == aA.size() && aB[i] == '-') || (i == aB.size() && aA[i] == '-');
}

// Changes the caller's buffer, which must be writable and end in a zero byte. Only ASCII letters
// are affected.
void LowerCaseInPlace(char* aText) {
  for (char* p = aText; *p; ++p) {
    if (*p >= 'A' && *p <= 'Z') {
      *p = char(*p - 'A' + 'a');
    }
  }
}

bqCOMPtr<bqIObserverService> ObserverService() { return services::GetObserverServiceInstance(); }

// aFormat must hold exactly one "%s", which takes aArg. The finished text is then passed on as an
// argument and not as a format, so percent signs copied from a manifest are not interpreted.
void Warn(ManifestProcessingContext& aCx, int aLineNo, const char* aFormat, const char* aArg) {
  bqCString text;
  AppendPrintfText(text, aFormat, aArg);
  components::LogMessageWithContext(aCx.Location(), uint32_t(aLineNo), "%s", text.get());
}

// EXACT gives null when the name is absent, and the first registered skin then stands in. The
// result is null only if the package has no skins.
const ProviderArray::Entry* PickSkin(const ProviderArray& aSkins, const char* aName) {
  const ProviderArray::Entry* skin =
      aSkins.GetProvider(bqDependentCString(aName), ProviderArray::EXACT);
  if (!skin && !aSkins.Entries().IsEmpty()) {
    skin = &aSkins.Entries()[0];
  }
  return skin;
}

}  // namespace

namespace {
// constinit makes the compiler reject any initialiser that would need to run at start-up, so the
// defaults are in place before dynamic initialisation begins.
constinit Seam<ChromeRegistryHooks> sChromeRegistrySeam({
    .appLocaleAsLangTag = DefaultLocale,
    .appLocaleAsBCP47 = DefaultLocale,
    .requestedLocale = DefaultLocale,
    .isLocaleRTL = NotRTL,
    .getStringPref = NoPrefs,
    .setResourceSubstitution = NoResourceHandler,
});
}  // namespace

Seam<ChromeRegistryHooks>& ChromeRegistrySeam() { return sChromeRegistrySeam; }

// Two null keys are equal, a null and a non-null key are not, and a failed comparison counts as
// different.
bool detail::URIKey::KeyEquals(bqIURI* aKey) const {
  if (!mKey || !aKey) {
    return !mKey && !aKey;
  }
  bool equal = false;
  return BQ_SUCCEEDED(mKey->Equals(aKey, &equal)) && equal;
}

// The hash comes from the spec text while equality comes from the URI's Equals, so URIs that
// compare equal need the same spec to be found. A null URI hashes like empty text.
uint32_t detail::URIKey::HashKey(bqIURI* aKey) {
  bqCString spec;
  if (aKey) {
    // On failure the text stays empty, which the code below treats as unknown.
    (void)aKey->GetSpec(spec);
  }
  return HashText(View(spec));
}

uint32_t detail::PackageKey::HashKey(const bqACString* aKey) { return HashText(View(*aKey)); }

// Builds the URI on first use and keeps it. The returned pointer is borrowed from this context and
// must not outlive it. A failure is not remembered, so the next call tries again.
bqIURI* ManifestProcessingContext::GetManifestURI() {
  if (!mManifestURI) {
    bqCString spec;
    mLocation.GetURIString(spec);
    // On failure the manifest has no URI and null goes back, which callers check.
    (void)BQ_NewURI(getter_AddRefs(mManifestURI), spec);
  }
  return mManifestURI;
}

// Relative text is resolved against the manifest's own URI, which is therefore needed even when
// aText is absolute. Null means that either URI could not be made.
bqCOMPtr<bqIURI> ManifestProcessingContext::ResolveURI(const char* aText) {
  bqIURI* base = GetManifestURI();
  if (!base) {
    return nullptr;
  }
  bqCOMPtr<bqIURI> result;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(result), bqDependentCString(aText), base))) {
    return nullptr;
  }
  return result;
}

// An exact name wins in both modes. In LOCALE mode the next choices are a name of the same
// language, then "en-US", then the first entry. With entries de, en-US, fr-CA, fr, a request for
// "fr-FR" gives fr-CA and one for "ja" gives en-US. The pointer refers into mEntries, so use it
// before the array changes.
const ProviderArray::Entry* ProviderArray::GetProvider(const bqACString& aPreferred,
                                                       Mode aMode) const {
  const uint32_t count = mEntries.Length();
  if (!count) {
    return nullptr;
  }
  const Entry* found = nullptr;
  for (uint32_t i = count; i-- > 0;) {
    const Entry& entry = mEntries[i];
    if (entry.mName.EqualsString(aPreferred)) {
      return &entry;
    }
    if (aMode != LOCALE) {
      continue;
    }
    if (LanguagesMatch(View(entry.mName), View(aPreferred))) {
      // The scan goes on after a language match, so the match with the lowest index wins. It also
      // replaces an "en-US" fallback found earlier, while "en-US" never replaces a match.
      found = &entry;
      continue;
    }
    if (!found && entry.mName.EqualsLiteral("en-US")) {
      found = &entry;
    }
  }
  if (aMode == EXACT) {
    return nullptr;
  }
  return found ? found : &mEntries[0];
}

// Registering a name again swaps its base but keeps its place. Order matters because GetProvider
// falls back to the first entry.
void ProviderArray::SetBase(const bqACString& aName, bqIURI* aBase) {
  for (uint32_t i = mEntries.Length(); i-- > 0;) {
    if (mEntries[i].mName.EqualsString(aName)) {
      mEntries[i].mBase = aBase;
      return;
    }
  }
  Entry* entry = mEntries.AppendElement();
  entry->mName.AssignString(aName);
  entry->mBase = aBase;
}

// Splits "/content/a.txt" into provider "content" and path "a.txt". "/content" and "/content/"
// both give an empty path. Any query or fragment stays part of aPath. On failure neither output is
// written.
bqresult GetProviderAndPath(bqIURI* aChromeURL, bqACString& aProvider, bqACString& aPath) {
  bqCString path;
  bqresult rv = aChromeURL->GetPathQueryRef(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (path.Length() < 3) {
    return BQ_ERROR_FAILURE;
  }
  // Decoding comes before the split, so an encoded slash separates provider and path just like a
  // plain one. The length check above applies to the text before decoding.
  UnescapeInPlace(path);
  const uint32_t slash = path.IndexOfChar('/', 1);
  if (slash == 1) {
    return BQ_ERROR_FAILURE;
  }
  if (slash == bqCString::kNotFound) {
    path.CopySubstringTo(aProvider, 1, path.Length() - 1);
    aPath.Truncate();
  } else {
    path.CopySubstringTo(aProvider, 1, slash - 1);
    path.CopySubstringTo(aPath, slash + 1, path.Length() - slash - 1);
  }
  return BQ_OK;
}

// Does one of two things. A URL without a path gets the provider's default file, named after the
// package: host "pkg" with "/skin/" becomes "/skin/pkg.css". A URL with a path is only checked and
// never changed. aURI is replaced only on success.
bqresult Canonify(bqCOMPtr<bqIURI>& aURI) {
  bqCString provider;
  bqCString path;
  bqresult rv = GetProviderAndPath(aURI, provider, path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (path.IsEmpty()) {
    bqCString host;
    // On failure the text stays empty, which the code below treats as unknown.
    (void)aURI->GetHost(host);
    bqCString newPath;
    newPath.AppendChar('/');
    newPath.AppendString(provider);
    newPath.AppendChar('/');
    newPath.AppendString(host);
    if (provider.EqualsLiteral("content")) {
      newPath.AppendChars(".vornix");
    } else if (provider.EqualsLiteral("locale")) {
      newPath.AppendChars(".dtd");
    } else if (provider.EqualsLiteral("skin")) {
      newPath.AppendChars(".css");
    } else {
      // Only the three known providers have a default file, so an empty path under another
      // provider is an error.
      return BQ_ERROR_ILLEGAL_VALUE;
    }
    bqCOMPtr<bqIURI> canonical;
    rv = aURI->CloneWithNewPathQueryRef(newPath, getter_AddRefs(canonical));
    if (BQ_FAILED(rv)) {
      return rv;
    }
    aURI = canonical;
    return BQ_OK;
  }
  // Refuse what could leave the package once the path is decoded again: "..", ":" and "%" or "."
  // encoded twice.
  const string_view p = View(path);
  // The empty path returned above, so p[0] exists. Demanding a letter or digit here also rules out
  // a leading slash or dot.
  if (!IsAsciiAlnum(p[0])) {
    return BQ_ERROR_DOM_BAD_URI;
  }
  for (size_t i = 0; i < p.size(); ++i) {
    const char c = p[i];
    // Whatever follows "#" or "?" is not part of the file path and is left unchecked.
    if (c == '#' || c == '?') {
      break;
    }
    if (c == ':') {
      return BQ_ERROR_DOM_BAD_URI;
    }
    if (c == '.' && i + 1 < p.size() && p[i + 1] == '.') {
      return BQ_ERROR_DOM_BAD_URI;
    }
    // The path has been decoded once already, so a "%2e" seen here was written "%252e" in the URL
    // and would turn into a dot at the next decoding. "%25" is refused because it would yield a
    // further "%".
    if (c == '%' && i + 2 < p.size() && p[i + 1] == '2' &&
        (p[i + 2] == '5' || p[i + 2] == 'E' || p[i + 2] == 'e')) {
      return BQ_ERROR_DOM_BAD_URI;
    }
  }
  return BQ_OK;
}

// Does not own the object. Init sets it and the destructor clears it; the owning reference is the
// one in HeldRegistry.
ChromeRegistryChrome* ChromeRegistryChrome::gChromeRegistry = nullptr;

namespace {
// The process's reference: the registry outlives the manifests read before its factory is known.
RefPtr<ChromeRegistryChrome>& HeldRegistry() {
  static RefPtr<ChromeRegistryChrome> sHeld;
  return sHeld;
}
}  // namespace

BQ_IMPL_ISUPPORTS(ChromeRegistryChrome, bqIChromeRegistry, bqIObserver, bqISupportsWeakReference)

RefPtr<ChromeRegistryChrome> ChromeRegistryChrome::GetSingleton() {
  if (gChromeRegistry) {
    return gChromeRegistry;
  }
  // The reference is taken before Init, because Init hands `this` to the observer service; a
  // reference taken and dropped there must not be the last one.
  RefPtr<ChromeRegistryChrome> registry = new ChromeRegistryChrome();
  if (BQ_FAILED(registry->Init())) {
    return nullptr;
  }
  HeldRegistry() = registry;
  return registry;
}

// Drops only the process's own reference. If others still hold the registry, it lives on and
// GetSingleton keeps returning it.
void ChromeRegistryChrome::ReleaseSingleton() { HeldRegistry() = nullptr; }

// Hands out the shared registry instead of a new one, so every instance request reaches the same
// tables.
bqresult ChromeRegistryChrome::Create(const bqIID& aIID, void** aResult) {
  RefPtr<ChromeRegistryChrome> registry = GetSingleton();
  if (!registry) {
    return BQ_ERROR_FAILURE;
  }
  return registry->QueryInterface(aIID, aResult);
}

bqresult ChromeRegistryChrome::Init() {
  gChromeRegistry = this;
  mInitialized = true;
  if (bqCOMPtr<bqIObserverService> obs = ObserverService()) {
    // Best effort: without the registration only that notification is missed.
    (void)obs->AddObserver(this, "profile-initial-state", true);
    (void)obs->AddObserver(this, "intl:app-locales-changed", true);
  }
  return BQ_OK;
}

// The map stores plain pointers to entries allocated in EnsurePackage, so they have to be deleted
// one by one before the map is cleared.
ChromeRegistryChrome::~ChromeRegistryChrome() {
  for (auto iter = mPackagesHash.Iter(); !iter.Done(); iter.Next()) {
    delete iter.Data();
  }
  mPackagesHash.Clear();
  mOverrideTable.Clear();
  if (gChromeRegistry == this) {
    gChromeRegistry = nullptr;
  }
}

bqresult ChromeRegistryChrome::Observe(bqISupports*, const char* aTopic, const char16_t*) {
  if (!strcmp(aTopic, "profile-initial-state")) {
    mProfileLoaded = true;
  } else if (!strcmp(aTopic, "intl:app-locales-changed")) {
    // Locale changes seen before the profile notification are ignored; later ones are passed on as
    // a request to flush the chrome caches.
    if (mProfileLoaded) {
      if (bqCOMPtr<bqIObserverService> obs = ObserverService()) {
        // An observer's failure does not concern the notifier.
        (void)obs->NotifyObservers(static_cast<bqIChromeRegistry*>(this), "chrome-flush-caches",
                                   nullptr);
      }
    }
  }
  return BQ_OK;
}

PackageEntry* ChromeRegistryChrome::LookupPackage(const bqACString& aPackage) {
  PackageEntry** entry = mPackagesHash.Lookup(aPackage);
  return entry ? *entry : nullptr;
}

// A newly inserted slot holds null and is filled through the reference, which writes straight into
// the map. The returned entry stays owned by the map and lives until CheckForNewChrome or the
// destructor deletes it.
PackageEntry& ChromeRegistryChrome::EnsurePackage(const char* aPackage) {
  PackageEntry*& entry = mPackagesHash.LookupOrInsert(bqDependentCString(aPackage));
  if (!entry) {
    entry = new PackageEntry();
  }
  return *entry;
}

// For package "global" this asks for the preference "chrome.override_package.global". Without a
// value, as with the default hook, the name is passed through unchanged.
void ChromeRegistryChrome::ApplyPackageOverride(const bqACString& aPackage, bqACString& aResult) {
  bqCString pref;
  pref.AssignLiteral("chrome.override_package.");
  pref.AppendString(aPackage);
  bqCString value;
  if (GetChromeRegistryHooks().getStringPref(pref.get(), value)) {
    aResult.AssignString(value);
  } else {
    aResult.AssignString(aPackage);
  }
}

// Returns a pointer borrowed from the package entry, or null when the package or provider is
// unknown or nothing was registered for it. Callers must not keep it across a new registration or
// CheckForNewChrome.
bqIURI* ChromeRegistryChrome::GetBaseURIFromPackage(const bqACString& aPackage,
                                                    const bqACString& aProvider,
                                                    const bqACString& aPath) {
  PackageEntry* entry = LookupPackage(aPackage);
  if (!entry) {
    if (mInitialized) {
      LogMessage("No chrome package registered for chrome://%s/%s/%s", bqCString(aPackage).get(),
                 bqCString(aProvider).get(), bqCString(aPath).get());
    }
    return nullptr;
  }
  if (aProvider.EqualsLiteral("locale")) {
    bqCString locale;
    GetChromeRegistryHooks().appLocaleAsLangTag(locale);
    const ProviderArray::Entry* chosen = entry->mLocales.GetProvider(locale, ProviderArray::LOCALE);
    return chosen ? chosen->mBase.get() : nullptr;
  }
  if (aProvider.EqualsLiteral("skin")) {
    const ProviderArray::Entry* skin = PickSkin(entry->mSkins, "classic/1.0");
    return skin ? skin->mBase.get() : nullptr;
  }
  if (aProvider.EqualsLiteral("content")) {
    return entry->mBaseURI;
  }
  return nullptr;
}

// Leaves *aFlags alone for an unknown package, so callers set it beforehand. ConvertChromeURL also
// uses the result to learn whether the package exists.
bqresult ChromeRegistryChrome::GetFlagsFromPackage(const bqACString& aPackage, uint32_t* aFlags) {
  PackageEntry* entry = LookupPackage(aPackage);
  if (!entry) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  *aFlags = entry->mFlags;
  return BQ_OK;
}

bqresult ChromeRegistryChrome::ConvertChromeURL(bqIURI* aChromeURI, bqIURI** aResult) {
  if (!aChromeURI || !aResult) {
    return BQ_ERROR_ILLEGAL_VALUE;
  }
  *aResult = nullptr;
  // Overrides are looked up first and by the whole URI, so they work even for a package that was
  // never registered. The caller gets its own reference and the table keeps its own.
  if (bqCOMPtr<bqIURI>* replacement = mOverrideTable.Lookup(aChromeURI)) {
    *aResult = bqCOMPtr<bqIURI>(*replacement).forget();
    return BQ_OK;
  }
  bqCString package;
  bqCString provider;
  bqCString path;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)aChromeURI->GetHostPort(package);
  bqresult rv = GetProviderAndPath(aChromeURI, provider, path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqIURI* base = GetBaseURIFromPackage(package, provider, path);
  uint32_t flags = 0;
  // An unknown package ends here, having been logged by GetBaseURIFromPackage. The message below
  // is therefore reached only for a known package that lacks a base for this provider.
  rv = GetFlagsFromPackage(package, &flags);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!base) {
    LogMessage("No chrome package registered for chrome://%s/%s/%s", package.get(), provider.get(),
               path.get());
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  // Ordinary relative resolution replaces whatever follows the base's last slash, so a base naming
  // a directory has to end in "/".
  return BQ_NewURI(aResult, path, base);
}

// Throws away the packages and overrides and rebuilds them by reading the manifests again. It
// refuses once shutdown is confirmed. Every PackageEntry pointer and borrowed base from before the
// call is invalid afterwards.
bqresult ChromeRegistryChrome::CheckForNewChrome() {
  if (AppShutdown::HasReachedPhase(ShutdownPhase::AppShutdownConfirmed)) {
    return BQ_ERROR_UNEXPECTED;
  }
  for (auto iter = mPackagesHash.Iter(); !iter.Done(); iter.Next()) {
    delete iter.Data();
  }
  mPackagesHash.Clear();
  mOverrideTable.Clear();
  mDynamicRegistration = false;
  // Without a component manager nothing is read back; the tables stay empty and the call still
  // succeeds.
  if (bqComponentManager* manager = bqComponentManager::gComponentManager) {
    manager->RereadChromeManifests(true);
  }
  mDynamicRegistration = true;
  return BQ_OK;
}

// The locale source is picked by the name the caller gave, before any package override is applied.
// The result is the name of the registered entry and not the requested locale: asking for "fr"
// when only "en-US" is registered gives "en-US".
bqresult ChromeRegistryChrome::GetSelectedLocale(const bqACString& aPackage, bqACString& aLocale) {
  bqCString requested;
  if (aPackage.EqualsLiteral("global")) {
    GetChromeRegistryHooks().appLocaleAsBCP47(requested);
  } else {
    GetChromeRegistryHooks().requestedLocale(requested);
  }
  bqCString package;
  ApplyPackageOverride(aPackage, package);
  PackageEntry* entry = LookupPackage(package);
  if (!entry) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  const ProviderArray::Entry* chosen =
      entry->mLocales.GetProvider(requested, ProviderArray::LOCALE);
  aLocale.Truncate();
  if (chosen) {
    aLocale.AssignString(chosen->mName);
  }
  // Empty means that the package has no locales or that the chosen one has no name.
  return aLocale.IsEmpty() ? BQ_ERROR_FAILURE : BQ_OK;
}

bqresult ChromeRegistryChrome::IsLocaleRTL(const bqACString& aPackage, bool* aResult) {
  *aResult = false;
  bqCString locale;
  // On failure the locale stays empty, which reads as left to right.
  (void)GetSelectedLocale(aPackage, locale);
  // A package without a usable locale answers false and still succeeds.
  if (locale.Length() > 1) {
    *aResult = GetChromeRegistryHooks().isLocaleRTL(locale);
  }
  return BQ_OK;
}

// Decides from the URL's provider alone: everything but "skin" may run scripts. Whether the
// package is registered is not checked.
bqresult ChromeRegistryChrome::AllowScriptsForPackage(bqIURI* aURI, bool* aResult) {
  *aResult = false;
  if (!aURI) {
    return BQ_NOINTERFACE;
  }
  bqCString provider;
  bqCString path;
  bqresult rv = GetProviderAndPath(aURI, provider, path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = !provider.EqualsLiteral("skin");
  return BQ_OK;
}

bqresult ChromeRegistryChrome::AllowContentToAccess(bqIURI* aURI, bool* aResult) {
  *aResult = false;
  if (!aURI) {
    return BQ_ERROR_UNEXPECTED;
  }
  bqCString package;
  // On failure the text stays empty, which the code below treats as unknown.
  (void)aURI->GetHostPort(package);
  uint32_t flags = 0;
  // An unknown package counts as not accessible and is not reported as an error.
  if (BQ_SUCCEEDED(GetFlagsFromPackage(package, &flags))) {
    *aResult = (flags & uint32_t(components::kContentAccessible)) != 0;
  }
  return BQ_OK;
}

// Lists the names from the last registered to the first. An unknown package gives an empty list
// and success.
bqresult ChromeRegistryChrome::GetLocalesForPackage(const bqACString& aPackage,
                                                    bqTArray<bqCString>& aResult) {
  bqCString package;
  ApplyPackageOverride(aPackage, package);
  aResult.Clear();
  if (PackageEntry* entry = LookupPackage(package)) {
    const bqTArray<ProviderArray::Entry>& locales = entry->mLocales.Entries();
    for (uint32_t i = locales.Length(); i-- > 0;) {
      aResult.AppendElement(bqCString(locales[i].mName));
    }
  }
  return BQ_OK;
}

namespace {

// Resolves a directive's URI argument and checks that it names a local resource; null after a
// warning otherwise.
bqCOMPtr<bqIURI> ResolveLocal(ManifestProcessingContext& aCx, int aLineNo, const char* aText,
                              const char* aNonLocalWarning) {
  // aNonLocalWarning goes to Warn as a format, so it needs one "%s" for the URI text.
  bqCOMPtr<bqIURI> uri = aCx.ResolveURI(aText);
  if (!uri) {
    Warn(aCx, aLineNo, "During chrome registration, unable to create URI '%s'.", aText);
    return nullptr;
  }
  if (!uri->IsLocalResource()) {
    Warn(aCx, aLineNo, aNonLocalWarning, aText);
    return nullptr;
  }
  return uri;
}

}  // namespace

// Expects the package name and then the URI. Hashing works on raw bytes, so package names are
// stored in lower case and lookups have to use lower case too.
void ChromeRegistryChrome::ManifestContent(ManifestProcessingContext& aCx, int aLineNo,
                                           char* const* aArgv, int aFlags) {
  char* package = aArgv[0];
  LowerCaseInPlace(package);
  bqCOMPtr<bqIURI> base =
      ResolveLocal(aCx, aLineNo, aArgv[1],
                   "During chrome registration, cannot register non-local URI '%s' as content.");
  if (!base) {
    return;
  }
  // The entry is created only after the URI has passed, so a rejected line leaves no empty package
  // behind. A repeated directive replaces base and flags but keeps the locales and skins.
  PackageEntry& entry = EnsurePackage(package);
  entry.mBaseURI = base;
  entry.mFlags = uint32_t(aFlags);
}

// Expects package, locale name and URI. Only the package name is lower-cased; the locale name is
// stored as written.
void ChromeRegistryChrome::ManifestLocale(ManifestProcessingContext& aCx, int aLineNo,
                                          char* const* aArgv, int) {
  char* package = aArgv[0];
  LowerCaseInPlace(package);
  bqCOMPtr<bqIURI> base =
      ResolveLocal(aCx, aLineNo, aArgv[2],
                   "During chrome registration, cannot register non-local URI '%s' as content.");
  if (!base) {
    return;
  }
  EnsurePackage(package).mLocales.SetBase(bqDependentCString(aArgv[1]), base);
}

// Expects package, skin name and URI. Lookups ask for "classic/1.0" and otherwise take the skin
// registered first.
void ChromeRegistryChrome::ManifestSkin(ManifestProcessingContext& aCx, int aLineNo,
                                        char* const* aArgv, int) {
  char* package = aArgv[0];
  LowerCaseInPlace(package);
  bqCOMPtr<bqIURI> base =
      ResolveLocal(aCx, aLineNo, aArgv[2],
                   "During chrome registration, cannot register non-local URI '%s' as content.");
  if (!base) {
    return;
  }
  EnsurePackage(package).mSkins.SetBase(bqDependentCString(aArgv[1]), base);
}

void ChromeRegistryChrome::ManifestOverride(ManifestProcessingContext& aCx, int aLineNo,
                                            char* const* aArgv, int) {
  // The entire URL is lower-cased here, path included, so the table is keyed by lower-case URLs.
  // The replacement keeps its case.
  LowerCaseInPlace(aArgv[0]);
  bqCOMPtr<bqIURI> chromeURI = aCx.ResolveURI(aArgv[0]);
  bqCOMPtr<bqIURI> replacement = aCx.ResolveURI(aArgv[1]);
  if (!chromeURI || !replacement) {
    components::LogMessageWithContext(aCx.Location(), uint32_t(aLineNo),
                                      "During chrome registration, unable to create URI.");
    return;
  }
  if (!replacement->IsLocalResource()) {
    Warn(aCx, aLineNo, "Cannot register non-local URI '%s' for an override.", aArgv[1]);
    return;
  }
  // A later override for the same URL replaces the earlier one.
  mOverrideTable.InsertOrUpdate(chromeURI, replacement);
}

void ChromeRegistryChrome::ManifestResource(ManifestProcessingContext& aCx, int aLineNo,
                                            char* const* aArgv, int aFlags) {
  char* host = aArgv[0];
  LowerCaseInPlace(host);
  bqCOMPtr<bqIURI> base = ResolveLocal(
      aCx, aLineNo, aArgv[1], "Warning: cannot register non-local URI '%s' as a resource.");
  if (!base) {
    return;
  }
  // Of the manifest flags only content accessibility is passed to the handler, as 1 or 0.
  const uint32_t substitutionFlags = (aFlags & components::kContentAccessible) ? 1 : 0;
  const bqresult rv = GetChromeRegistryHooks().setResourceSubstitution(bqDependentCString(host),
                                                                       base, substitutionFlags);
  // Without the "resource" handler the directive is dropped silently.
  if (BQ_FAILED(rv) && rv != BQ_ERROR_NOT_AVAILABLE) {
    Warn(aCx, aLineNo, "Warning: cannot set substitution for '%s'.", host);
  }
}

// Routes one parsed manifest line and creates the registry when the first arrives. The handlers do
// not check the argument count: locale and skin read three arguments, the others two. The strings
// must be writable, as the handlers lower-case them in place.
void DispatchManifestDirective(components::ChromeDirective aDirective,
                               const components::ManifestContext& aContext, int aLineNo,
                               char* const* aArgv, int aFlags) {
  RefPtr<ChromeRegistryChrome> registry = ChromeRegistryChrome::GetSingleton();
  if (!registry) {
    return;
  }
  // The context lives for one directive, so the manifest URI cached in it is shared by that line's
  // arguments and built anew for the next line.
  ManifestProcessingContext cx(aContext.mLocation);
  switch (aDirective) {
    case components::ChromeDirective::Content:
      registry->ManifestContent(cx, aLineNo, aArgv, aFlags);
      break;
    case components::ChromeDirective::Locale:
      registry->ManifestLocale(cx, aLineNo, aArgv, aFlags);
      break;
    case components::ChromeDirective::Skin:
      registry->ManifestSkin(cx, aLineNo, aArgv, aFlags);
      break;
    case components::ChromeDirective::Override:
      registry->ManifestOverride(cx, aLineNo, aArgv, aFlags);
      break;
    case components::ChromeDirective::Resource:
      registry->ManifestResource(cx, aLineNo, aArgv, aFlags);
      break;
  }
}

}  // namespace halvane::chrome
