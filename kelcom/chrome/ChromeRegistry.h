// The parent process's chrome registry: the packages ("content", "locale" and "skin" directives of
// the chrome manifests), the overrides of single chrome URLs, and the queries on them. It is the
// component "@halvane/chrome/chrome-registry;1", one per process, main thread only. The manifest
// parser hands it its directives through DispatchManifestDirective.
//
//   bqCOMPtr<bqIURI> file;
//   registry->ConvertChromeURL(chromeURI, getter_AddRefs(file));  // jar:file:///...!/content/a.js
#ifndef KELCOM_CHROME_CHROMEREGISTRY_H_
#define KELCOM_CHROME_CHROMEREGISTRY_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/chrome/bqIChromeRegistry.h"
#include "kelcom/chrome/bqIURI.h"
#include "kelcom/components/ComponentsHooks.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"

namespace halvane::chrome {

// The neighbours the registry asks: the locale service, the preferences and the "resource"
// protocol handler. Defaults: the locale "en-US" written left to right, no preferences, no
// "resource" handler.
struct ChromeRegistryHooks {
  void (*appLocaleAsLangTag)(bqACString& aLocale);
  void (*appLocaleAsBCP47)(bqACString& aLocale);
  // The first requested locale.
  void (*requestedLocale)(bqACString& aLocale);
  bool (*isLocaleRTL)(const bqACString& aLocale);
  // A string preference; false when it does not exist.
  bool (*getStringPref)(const char* aName, bqACString& aValue);
  // Sets the substitution of "resource://aHost/"; BQ_ERROR_NOT_AVAILABLE when there is no
  // "resource" handler, another failure when it refuses.
  bqresult (*setResourceSubstitution)(const bqACString& aHost, bqIURI* aBase, uint32_t aFlags);
};

Seam<ChromeRegistryHooks>& ChromeRegistrySeam();
inline const ChromeRegistryHooks& GetChromeRegistryHooks() { return ChromeRegistrySeam().Get(); }
inline const ChromeRegistryHooks& DefaultChromeRegistryHooks() {
  return ChromeRegistrySeam().Defaults();
}
inline void SetChromeRegistryHooks(const ChromeRegistryHooks& aHooks) {
  ChromeRegistrySeam().Install(aHooks);
}

// The manifest being read: its location and, made on first use, its URI.
class ManifestProcessingContext {
 public:
  explicit ManifestProcessingContext(const components::FileLocation& aLocation)
      : mLocation(aLocation) {}
  bqIURI* GetManifestURI();
  // aText resolved against the manifest's URI; null when that fails.
  bqCOMPtr<bqIURI> ResolveURI(const char* aText);
  const components::FileLocation& Location() const { return mLocation; }

 private:
  const components::FileLocation& mLocation;
  bqCOMPtr<bqIURI> mManifestURI;
};

// Locale or skin bases of a package, in registration order.
class ProviderArray {
 public:
  enum Mode { EXACT = 0, LOCALE = 1, ANY = 2 };
  struct Entry {
    bqCString mName;
    bqCOMPtr<bqIURI> mBase;
  };
  const Entry* GetProvider(const bqACString& aPreferred, Mode aMode) const;
  void SetBase(const bqACString& aName, bqIURI* aBase);
  void Clear() { mEntries.Clear(); }
  const bqTArray<Entry>& Entries() const { return mEntries; }

 private:
  bqTArray<Entry> mEntries;
};

struct PackageEntry {
  bqCOMPtr<bqIURI> mBaseURI;
  uint32_t mFlags = 0;
  ProviderArray mLocales;
  ProviderArray mSkins;
};

namespace detail {
// Keys of the override table: a URI, hashed by its spec and compared with Equals.
class URIKey {
 public:
  using KeyType = bqIURI*;
  using KeyTypePointer = bqIURI*;
  explicit URIKey(bqIURI* aKey) : mKey(aKey) {}
  URIKey(URIKey&& aOther) : mKey(std::move(aOther.mKey)) {}
  bqIURI* GetKey() const { return mKey; }
  bool KeyEquals(bqIURI* aKey) const;
  static bqIURI* KeyToPointer(bqIURI* aKey) { return aKey; }
  static uint32_t HashKey(bqIURI* aKey);

 private:
  bqCOMPtr<bqIURI> mKey;
};

class PackageKey {
 public:
  using KeyType = const bqACString&;
  using KeyTypePointer = const bqACString*;
  explicit PackageKey(const bqACString* aKey) { mKey.AssignString(*aKey); }
  PackageKey(PackageKey&& aOther) { mKey.AssignString(aOther.mKey); }
  const bqCString& GetKey() const { return mKey; }
  bool KeyEquals(const bqACString* aKey) const { return mKey.EqualsString(*aKey); }
  static const bqACString* KeyToPointer(const bqACString& aKey) { return &aKey; }
  static uint32_t HashKey(const bqACString* aKey);

 private:
  bqCString mKey;
};
}  // namespace detail

class ChromeRegistryChrome final : public bqIChromeRegistry,
                                   public bqIObserver,
                                   public bqSupportsWeakReference {
  BQ_DECL_ISUPPORTS

 public:
  // The process's registry, made and initialised on first use; null when that fails.
  static RefPtr<ChromeRegistryChrome> GetSingleton();
  // Drops the process's reference (component-model shutdown, when services are freed).
  static void ReleaseSingleton();
  // The existing registry, or null.
  static ChromeRegistryChrome* Existing() { return gChromeRegistry; }
  // The component constructor behind the contract ID.
  static bqresult Create(const bqIID& aIID, void** aResult);

  bqresult Init();

  // bqIChromeRegistry
  bqresult ConvertChromeURL(bqIURI* aChromeURI, bqIURI** aResult) override;
  bqresult CheckForNewChrome() override;
  bqresult IsLocaleRTL(const bqACString& aPackage, bool* aResult) override;
  bqresult AllowScriptsForPackage(bqIURI* aURI, bool* aResult) override;
  bqresult AllowContentToAccess(bqIURI* aURI, bool* aResult) override;
  bqresult GetLocalesForPackage(const bqACString& aPackage, bqTArray<bqCString>& aResult) override;

  // bqIObserver
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  bqIURI* GetBaseURIFromPackage(const bqACString& aPackage, const bqACString& aProvider,
                                const bqACString& aPath);
  bqresult GetFlagsFromPackage(const bqACString& aPackage, uint32_t* aFlags);
  bqresult GetSelectedLocale(const bqACString& aPackage, bqACString& aLocale);

  // The directive handlers; aArgv holds the directive's arguments, aFlags its option bits.
  void ManifestContent(ManifestProcessingContext& aCx, int aLineNo, char* const* aArgv, int aFlags);
  void ManifestLocale(ManifestProcessingContext& aCx, int aLineNo, char* const* aArgv, int aFlags);
  void ManifestSkin(ManifestProcessingContext& aCx, int aLineNo, char* const* aArgv, int aFlags);
  void ManifestOverride(ManifestProcessingContext& aCx, int aLineNo, char* const* aArgv,
                        int aFlags);
  void ManifestResource(ManifestProcessingContext& aCx, int aLineNo, char* const* aArgv,
                        int aFlags);

 private:
  static ChromeRegistryChrome* gChromeRegistry;

  ChromeRegistryChrome() = default;
  ~ChromeRegistryChrome();

  PackageEntry* LookupPackage(const bqACString& aPackage);
  PackageEntry& EnsurePackage(const char* aPackage);
  void ApplyPackageOverride(const bqACString& aPackage, bqACString& aResult);

  bool mInitialized = false;
  bool mProfileLoaded = false;
  bool mDynamicRegistration = true;
  bqBaseHashtable<detail::URIKey, bqCOMPtr<bqIURI>> mOverrideTable;
  bqBaseHashtable<detail::PackageKey, PackageEntry*> mPackagesHash;
};

// Splits a chrome URL's path "/provider/path" (after one pass of percent-decoding).
bqresult GetProviderAndPath(bqIURI* aChromeURL, bqACString& aProvider, bqACString& aPath);
// Completes "chrome://pkg/skin/" to "chrome://pkg/skin/pkg.css" (and ".vornix", ".dtd") and refuses
// paths that could escape the package; may replace *aURI.
bqresult Canonify(bqCOMPtr<bqIURI>& aURI);

// The manifest parser's entry: runs one directive on the process's registry.
void DispatchManifestDirective(components::ChromeDirective aDirective,
                               const components::ManifestContext& aContext, int aLineNo,
                               char* const* aArgv, int aFlags);

}  // namespace halvane::chrome

#endif  // KELCOM_CHROME_CHROMEREGISTRY_H_
