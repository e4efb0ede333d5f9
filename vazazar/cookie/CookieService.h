// The parent process's cookie service object: its one instance, the storages it owns for normal
// and private browsing, the one-time migration of the old lifetime preference, the swap to an
// empty storage at AppShutdown, the private storage's reset when the last private window closes,
// and the start of the third-party cookie blocking exception list. Main thread only; cookie
// requests and the manager interface build on the storages it hands out.
#ifndef VAZAZAR_COOKIE_COOKIESERVICE_H_
#define VAZAZAR_COOKIE_COOKIESERVICE_H_

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/tasks/HlvPromise.h"
#include "kelcom/services/bqIObserver.h"
#include "vazazar/cookie/CookieStorage.h"
#include "vazazar/cookie/CookieValidation.h"

class bqIChannel;
class bqICookieJarSettings;
class bqIEffectiveTLDService;
class bqIURI;

namespace halvane::net {

class SetCookieParser;

// The verdict of the access decision; the first two allow.
enum class CookieAccess : uint8_t { Allow = 0, AllowSession = 1, Deny = 2, DenyWithError = 3 };

// Rejection reasons, as the web progress listener reports them.
inline constexpr uint32_t STATE_COOKIES_BLOCKED_BY_PERMISSION = 0x10000000;
inline constexpr uint32_t STATE_COOKIES_BLOCKED_TRACKER = 0x20000000;
inline constexpr uint32_t STATE_COOKIES_BLOCKED_SOCIALTRACKER = 0x01000000;
inline constexpr uint32_t STATE_COOKIES_BLOCKED_ALL = 0x40000000;
inline constexpr uint32_t STATE_COOKIES_BLOCKED_FOREIGN = 0x00000080;
inline constexpr uint32_t STATE_COOKIES_PARTITIONED_TRACKER = 0x00000002;

// What a collection knows about the request besides its URI.
struct CookieRequestFacts {
  bool mIsForeign = false;
  bool mIsThirdPartyTrackingResource = false;
  bool mIsThirdPartySocialTrackingResource = false;
  bool mStorageAccessPermissionGranted = false;
  uint32_t mRejectReason = 0;  // not used by the collection
  bool mSafeTopNavigation = false;
  bool mCrossSiteForSameSite = false;
  bool mCrossSiteRedirected = false;
  bool mForHttp = true;
  bool mSecureToInsecureOrigin = false;
};

// The third-party cookie blocking exceptions: keys "<first-party site>,<third-party site>" or
// "*,<third-party site>", sites in the effective-TLD service's scheme-and-site form.
class ThirdPartyCookieExceptions {
 public:
  bool Initialized() const { return mInitialized; }
  void SetInitialized(bool aInitialized) { mInitialized = aInitialized; }
  bool MatchesAnyFirstParty(const std::string& aThirdPartySite) const;
  bool MatchesPair(const std::string& aFirstPartySite, const std::string& aThirdPartySite) const;
  // False before the list is initialised or when a site cannot be computed.
  bool MatchesURIs(bqIEffectiveTLDService* aTLD, bqIURI* aFirstPartyURI,
                   bqIURI* aThirdPartyURI) const;
  void Insert(const std::string& aKey) { mKeys.insert(aKey); }
  void Erase(const std::string& aKey) { mKeys.erase(aKey); }
  const std::set<std::string>& Keys() const { return mKeys; }

 private:
  bool mInitialized = false;
  std::set<std::string> mKeys;
};

class CookieService final : public bqIObserver,
                            public bqSupportsWeakReference,
                            public bqIMemoryReporter {
  BQ_DECL_ISUPPORTS

 public:
  // The instance, made and initialised on first use; null when initialisation failed (the next
  // call tries again) or after KelcomShutdownFinal released it.
  static RefPtr<CookieService> GetSingleton();
  static void ResetForTesting();

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Waits for the persistent storage's read before handing it out.
  CookieStorage* PersistentStorage();
  CookieStorage* PrivateStorage() { return mPrivateStorage; }
  CookieStorage* RetiredStorageForTesting() { return mRetiredStorage; }
  bool ExceptionListInitialized() const { return mExceptions.Initialized(); }
  ThirdPartyCookieExceptions& Exceptions() { return mExceptions; }
  // Called at KelcomShutdownFinal once the list was started.
  void ShutDownExceptionList();

  // The cookie manager. Operations without a persistent storage answer BQ_ERROR_NOT_AVAILABLE;
  // host arguments are normalised to ASCII and keyed by their base domain.
  bqresult RemoveAll();
  bqresult GetCookies(std::vector<RefPtr<Cookie>>& aCookies);
  bqresult GetSessionCookies(std::vector<RefPtr<Cookie>>& aCookies);
  bqresult RemoveNative(const std::string& aHost, const std::string& aName,
                        const std::string& aPath, const OriginAttributes* aAttrs, bool aFromHttp,
                        const std::string* aOperationId);
  // Add hands out the validation and succeeds when only the validation refused the cookie;
  // AddNative then answers BQ_ERROR_INVALID_ARG.
  struct AddArgs {
    std::string mHost, mPath, mName, mValue;
    bool mIsSecure = false, mIsHttpOnly = false, mIsSession = false, mIsPartitioned = false;
    int64_t mExpiry = 0;  // milliseconds
    int32_t mSameSite = SAMESITE_NONE;
    uint8_t mSchemeMap = SCHEME_UNSET;
  };
  bqresult Add(const AddArgs& aArgs, const OriginAttributes& aAttrs,
               RefPtr<CookieValidationRecord>* aValidation);
  bqresult AddNative(bqIURI* aCookieURI, const AddArgs& aArgs, const OriginAttributes* aAttrs,
                     bool aFromHttp, const std::string* aOperationId,
                     RefPtr<CookieValidationRecord>* aValidation);
  bqresult GetCookieNative(const std::string& aHost, const std::string& aPath,
                           const std::string& aName, const OriginAttributes* aAttrs,
                           RefPtr<Cookie>* aCookie);
  bqresult CookieExistsNative(const std::string& aHost, const std::string& aPath,
                              const std::string& aName, const OriginAttributes* aAttrs,
                              bool* aExists);
  bqresult CountCookiesFromHostNative(const std::string& aHost, const OriginAttributes* aAttrs,
                                      uint32_t* aCount);
  bqresult HasCookiesForSite(const std::string& aSite, std::u16string_view aPatternJSON,
                             bool* aHas);
  bqresult GetCookiesFromHostNative(const std::string& aHost, const OriginAttributes& aAttrs,
                                    bool aSorted, std::vector<RefPtr<Cookie>>& aCookies);
  bqresult GetCookiesWithOriginAttributes(std::u16string_view aPatternJSON,
                                          const std::string& aHost, bool aSorted,
                                          std::vector<RefPtr<Cookie>>& aCookies);
  bqresult RemoveCookiesWithOriginAttributes(std::u16string_view aPatternJSON,
                                             const std::string& aHost);
  bqresult RemoveCookiesFromExactHost(const std::string& aHost, std::u16string_view aPatternJSON);
  // Removes the cookies created after aSinceUs ten per main-thread turn; the promise resolves
  // after the last turn.
  bqresult RemoveAllSince(int64_t aSinceUs, RefPtr<GenericPromise>* aPromise);
  bqresult GetCookiesSince(int64_t aSinceUs, std::vector<RefPtr<Cookie>>& aCookies);
  void AddThirdPartyCookieBlockingExceptions(const std::vector<std::string>& aKeys);
  void RemoveThirdPartyCookieBlockingExceptions(const std::vector<std::string>& aKeys);
  void TestGet3PCBExceptions(std::vector<std::string>& aKeys);
  bqresult TestCloseCookieDB();
  bqresult TestOpenCookieDB();
  static bqresult MaybeCapExpiry(int64_t aExpiryMs, int64_t* aCapped);
  bqresult RunInTransaction(const std::function<bqresult()>& aCallback);

  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;
  // The component manager's constructor of both contracts: the service's interfaces.
  static bqresult ComponentConstructor(const bqIID& aIID, void** aResult);

  // The cookie behaviour of normal or private browsing. BQ_ERROR_INVALID_ARG without aBehavior.
  static bqresult GetCookieBehavior(bool aIsPrivate, uint32_t* aBehavior);

  // The request paths. Both return BQ_ERROR_INVALID_ARG without a URI or channel and success
  // after every refusal, which only the log, the console and the decision reports tell.
  bqresult GetCookieStringFromHttp(bqIURI* aHostURI, bqIChannel* aChannel,
                                   std::string& aCookieString);
  bqresult SetCookieStringFromHttp(bqIURI* aHostURI, const std::string& aCookieHeader,
                                   bqIChannel* aChannel);
  // The cookies a request may send, in sending order, for each attribute set in turn; a
  // refused set ends the collection. aChannel may be null (a content process's request).
  void CollectCookiesForURI(bqIURI* aHostURI, bqIChannel* aChannel,
                            const CookieRequestFacts& aFacts,
                            const std::vector<OriginAttributes>& aAttrsList,
                            std::vector<RefPtr<Cookie>>& aCookies);
  static CookieAccess EvaluateCookieAccess(CookieConsoleCollector* aCollector,
                                           bqICookieJarSettings* aSettings, bqIURI* aHostURI,
                                           const CookieRequestFacts& aFacts,
                                           const std::string* aCookieHeader,
                                           bool aHasExistingCookies,
                                           const OriginAttributes& aAttrs,
                                           uint32_t* aRejectReason);

  // A top-level document load with a safe request method.
  static bool IsSafeTopLevelNavigation(bqIChannel* aChannel);

  // Document-facing operations.
  bool HasExistingCookies(const std::string& aBaseDomain, const OriginAttributes& aAttrs);
  void GetCookiesForBaseDomain(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                               std::vector<RefPtr<Cookie>>& aCookies);
  void RefreshCookiesLastAccessed(const std::vector<RefPtr<Cookie>>& aCookies, int64_t aNowUs);
  void AddCookieFromDocument(SetCookieParser& aParser, const std::string& aBaseDomain,
                             const OriginAttributes& aAttrs, Cookie* aCookie, int64_t aNowUs,
                             bqIURI* aHostURI, bool aIsThirdParty, uint64_t aBrowsingContextId);

  // Stores the cookies a content process's document set, in order, until one fails the checks
  // of a document cookie for aHost; returns that one's validation result (0: all stored).
  uint32_t AddCookiesFromContentProcess(const std::string& aBaseDomain,
                                        const OriginAttributes& aAttrs, bqIURI* aHost,
                                        bool aIsThirdParty,
                                        const std::vector<CookieStruct>& aCookies,
                                        uint64_t aBrowsingContextId);

  // The storage for aAttrs: the private one for a private-browsing id, the persistent one
  // (read completed) otherwise; null without a persistent storage.
  CookieStorage* StorageFor(const OriginAttributes& aAttrs);
  bqIEffectiveTLDService* TLDService() { return mTLDService; }

  // Moves the persistent storage aside and puts an empty one in its place (AppShutdown).
  void RetirePersistentStorage();

 private:
  CookieService() = default;
  ~CookieService();

  bqresult Init();
  void InitCookieStorages();
  void StartExceptionList();

  RefPtr<bqIEffectiveTLDService> mTLDService;
  RefPtr<CookieStorage> mPersistentStorage;
  RefPtr<CookieStorage> mPrivateStorage;
  RefPtr<CookieStorage> mRetiredStorage;
  ThirdPartyCookieExceptions mExceptions;
  bool mExceptionListStarted = false;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIESERVICE_H_
