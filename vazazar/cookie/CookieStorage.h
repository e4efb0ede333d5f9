// The in-memory cookie table of one kind of cookie jar, keyed by (base domain, origin
// attributes), with the rules a storage applies when a cookie is offered: secure and HTTP-only
// protection, identical re-sets, the per-host limit, the partition byte budget and the general
// purge, and the change notifications. CookiePrivateStorage keeps cookies only in memory,
// CookieDummyStorage is the empty placeholder of late shutdown, and CookiePersistentStorage adds
// the profile's database. Main thread only; the reference count is atomic because the database
// thread and its runnables hold storages too.
#ifndef VAZAZAR_COOKIE_COOKIESTORAGE_H_
#define VAZAZAR_COOKIE_COOKIESTORAGE_H_

#include <stdint.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "kelcom/containers/bqArray.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/services/bqIObserver.h"
#include "vazazar/cookie/Cookie.h"

class bqIURI;

namespace halvane::net {

class SetCookieParser;
class bqICookieNotification;

struct CookieDomainKey {
  std::string mBaseDomain;
  OriginAttributes mAttrs;
  bool operator==(const CookieDomainKey&) const = default;
};

// A key that refers to its parts, for lookups that copy neither.
struct CookieDomainKeyRef {
  std::string_view mBaseDomain;
  const OriginAttributes& mAttrs;
};

struct CookieDomainKeyHash {
  using is_transparent = void;
  size_t operator()(const CookieDomainKey& aKey) const;
  size_t operator()(const CookieDomainKeyRef& aKey) const;
};

struct CookieDomainKeyEqual {
  using is_transparent = void;
  bool operator()(const CookieDomainKey& aA, const CookieDomainKey& aB) const { return aA == aB; }
  bool operator()(const CookieDomainKeyRef& aA, const CookieDomainKey& aB) const {
    return aA.mBaseDomain == aB.mBaseDomain && aA.mAttrs == aB.mAttrs;
  }
  bool operator()(const CookieDomainKey& aA, const CookieDomainKeyRef& aB) const {
    return (*this)(aB, aA);
  }
};

// An entry is never empty: removing its last cookie removes it.
using CookieTable = std::unordered_map<CookieDomainKey, std::vector<RefPtr<Cookie>>,
                                       CookieDomainKeyHash, CookieDomainKeyEqual>;
using CookieDomainEntry = CookieTable::value_type;

// One cookie inside the table; valid until its entry's array changes.
struct CookiePosition {
  CookieDomainEntry* mEntry;
  size_t mIndex;
  Cookie* Get() const { return mEntry->second[mIndex]; }
};

// Where an offered cookie comes from.
struct CookieAddContext {
  bqIURI* mHostURI = nullptr;
  std::string_view mCookieString;
  bool mFromHttp = true;
  bool mIsThirdParty = false;
  uint64_t mBrowsingContextId = 0;
  // The jar of the browsing context partitions foreign cookies.
  bool mPartitionForeign = false;
  const std::string* mOperationId = nullptr;
};

namespace CookieOrder {
// Longer paths first, then older creation times.
bool Sending(const RefPtr<Cookie>& a, const RefPtr<Cookie>& b);
bool Creation(const RefPtr<Cookie>& a, const RefPtr<Cookie>& b);
// Least recently used first, then oldest created.
bool Age(const CookiePosition& a, const CookiePosition& b);
// Grouped by entry, ascending index.
bool Position(const CookiePosition& a, const CookiePosition& b);
}  // namespace CookieOrder

// Up to aLimit cookies of the entry, most stale first (expired, then least recently used, then
// oldest created); secure unexpired cookies only with aIncludeSecure.
void SelectStaleCookies(CookieDomainEntry& aEntry, int64_t aNowMs, bool aIncludeSecure,
                        std::vector<CookiePosition>& aOut, size_t aLimit);

class CookieStorage : public bqIObserver, public bqSupportsWeakReference {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  static constexpr uint16_t kDefaultMaxNumber = 3000;
  static constexpr uint16_t kDefaultMaxPerHost = 180;
  static constexpr uint16_t kDefaultQuotaPerHost = 150;
  static constexpr int64_t kDefaultPurgeAge = int64_t(30) * 24 * 60 * 60 * 1000000;

  // Follows the limit preferences, observes "idle-daily" (weakly) and reads the limits once.
  void Init();
  void UpdateLimitsFromPrefs();

  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Stores, replaces, touches or refuses aCookie, and notifies. aParser may be null.
  void AddCookie(SetCookieParser* aParser, const std::string& aBaseDomain,
                 const OriginAttributes& aAttrs, Cookie* aCookie, int64_t aNowUs,
                 const CookieAddContext& aContext);
  // Removes one cookie; a script cannot remove an HTTP-only one.
  void RemoveCookie(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                    std::string_view aHost, std::string_view aName, std::string_view aPath,
                    bool aFromHttp, bool aIsThirdParty);
  // Inserts without any check (the database hand-over and AddCookie).
  void InsertCookie(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                    Cookie* aCookie);

  // The cookies of a key whose host and path match, in sending order; secure cookies only for
  // a secure request, expired ones left out.
  void GetCookiesFromHost(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                          std::string_view aHost, std::string_view aPath, bool aSecure,
                          int64_t aNowMs, std::vector<RefPtr<Cookie>>& aCookies);
  void CookiesForKey(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                     std::vector<RefPtr<Cookie>>& aCookies);
  // The stored list of a key without a copy, or null; valid until the table next changes.
  const std::vector<RefPtr<Cookie>>* CookieListOfKey(const std::string& aBaseDomain,
                                                      const OriginAttributes& aAttrs) const;
  void GetAllCookies(std::vector<RefPtr<Cookie>>& aCookies);
  void GetAllSessionCookies(std::vector<RefPtr<Cookie>>& aCookies);
  bool FindCookie(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                  std::string_view aHost, std::string_view aName, std::string_view aPath,
                  CookiePosition* aPosition);
  // A secure cookie of the same name that domain-matches aCookie's host and path-matches it.
  bool FindSecureCookie(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                        const Cookie& aCookie);
  // Every cookie of the entries matching aPattern (and aBaseDomain, unless empty), one deletion
  // notification each.
  void RemoveCookiesWithOriginAttributes(const permissions::OriginAttributesPattern& aPattern,
                                         const std::string& aBaseDomain);
  // The cookies whose host is aHost or .aHost (every cookie of an IPv6 entry).
  void RemoveCookiesFromExactHost(const std::string& aHost, const std::string& aBaseDomain,
                                  const permissions::OriginAttributesPattern& aPattern);

  // Empties the table (and the database) and announces ALL_COOKIES_CLEARED.
  void RemoveAll();
  // The heap bytes of the storage object, its table and its cookies.
  size_t SizeOfIncludingThis() const;

  uint32_t CookieCount() const { return mTotalCookies; }
  int64_t OldestCookieTime() const { return mOldestCookieTime; }
  uint16_t MaxNumberOfCookies() const { return mMaxNumberOfCookies; }
  uint16_t MaxCookiesPerHost() const { return mMaxCookiesPerHost; }
  uint16_t CookieQuotaPerHost() const { return mCookieQuotaPerHost; }
  int64_t CookiePurgeAge() const { return mCookiePurgeAge; }

  // The kind's operations.
  virtual void RefreshLastAccessed(const std::vector<RefPtr<Cookie>>& aCookies, int64_t aNowUs);
  virtual void Close() {}
  virtual void EnsureReadComplete() {}
  virtual bqresult RunInTransaction(const std::function<bqresult()>& aCallback) = 0;
  virtual void WriteCookieToDatabase(const std::string& /* aBaseDomain */,
                                     const OriginAttributes& /* aAttrs */, Cookie* /* aCookie */) {}
  virtual const char* ChangeTopic() const = 0;
  virtual void NotifyKindSpecific(bqICookieNotification* /* aNotification */,
                                  bool /* aReplacedWasSession */) {}
  virtual void RemoveAllFromDatabase() {}
  virtual void DeleteCookieFromDatabase(Cookie* /* aCookie */) {}
  virtual void UpdateLastAccessedInDatabase(Cookie* /* aCookie */) {}
  virtual RefPtr<bqArray> PurgeCookies(int64_t aNowUs, uint16_t aMaxNumber, int64_t aPurgeAge);
  virtual void CollectCookieJarSizeData() {}

  // Announces a change under ChangeTopic (and the kind's own topics).
  void NotifyChanged(bqISupports* aSubject, uint8_t aAction, const std::string& aBaseDomain,
                     bool aIsThirdParty, uint64_t aBrowsingContextId, bool aOldCookieIsSession,
                     const std::string* aOperationId);

  // The entries, for the manager's pattern queries; valid until the table changes.
  const CookieTable& Table() const { return mHostTable; }
  const CookieTable& TableForTesting() const { return mHostTable; }

 protected:
  CookieStorage() = default;
  virtual ~CookieStorage();

  // Main thread; a storage whose last reference may go elsewhere calls it when it closes.
  void StopObservingLimits();
  RefPtr<bqArray> PurgeCookiesWithCallbacks(int64_t aNowUs, uint16_t aMaxNumber,
                                            int64_t aPurgeAge);
  // Takes the cookie at aPosition out of the table (the entry goes with its last cookie).
  void RemoveCookieFromList(const CookiePosition& aPosition);
  void RemoveCookiesAtPositions(std::vector<CookiePosition>& aPositions, RefPtr<bqArray>& aList,
                                const char* aReason);
  uint32_t RemoveOldestInPartition(CookieDomainEntry& aEntry, bool aIncludeSecure,
                                   uint32_t aBytesToRemove, RefPtr<bqArray>& aList);
  void PurgePartitionBytes(CookieDomainEntry& aEntry, uint32_t aBytesToFree,
                           RefPtr<bqArray>& aList);
  // Whether the partition check ran over its limit (the general purge is then skipped).
  bool CheckPartitionLimit(const CookieDomainKey& aKey, Cookie* aCookie,
                           const CookieAddContext& aContext, bool aOverwrite,
                           RefPtr<bqArray>& aList);
  static void AppendToPurgeList(RefPtr<bqArray>& aList, Cookie* aCookie);

  CookieTable mHostTable;
  uint32_t mTotalCookies = 0;
  int64_t mOldestCookieTime = std::numeric_limits<int64_t>::max();
  uint16_t mMaxNumberOfCookies = kDefaultMaxNumber;
  uint16_t mMaxCookiesPerHost = kDefaultMaxPerHost;
  uint16_t mCookieQuotaPerHost = kDefaultQuotaPerHost;
  int64_t mCookiePurgeAge = kDefaultPurgeAge;
  bool mObservesLimits = false;
};

class CookiePrivateStorage final : public CookieStorage {
 public:
  static RefPtr<CookiePrivateStorage> Create();
  // Runs the callback without a database and hands back its result.
  bqresult RunInTransaction(const std::function<bqresult()>& aCallback) override;
  const char* ChangeTopic() const override { return "private-cookie-changed"; }

 private:
  CookiePrivateStorage() = default;
};

class CookieDummyStorage final : public CookieStorage {
 public:
  static RefPtr<CookieDummyStorage> Create() { return new CookieDummyStorage(); }
  void RefreshLastAccessed(const std::vector<RefPtr<Cookie>>&, int64_t) override {}
  bqresult RunInTransaction(const std::function<bqresult()>&) override { return BQ_OK; }
  const char* ChangeTopic() const override { return "dummy-cookie-changed"; }
  RefPtr<bqArray> PurgeCookies(int64_t, uint16_t, int64_t) override { return nullptr; }

 private:
  CookieDummyStorage() = default;
};

}  // namespace halvane::net

#endif  // VAZAZAR_COOKIE_COOKIESTORAGE_H_
