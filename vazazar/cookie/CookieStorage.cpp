/*
 * Keeps cookies in memory in a hash table keyed by base domain and origin attributes, with a total
 * count and the oldest access time beside it. AddCookie is the main path: it checks the new cookie
 * against a stored one with the same identity, evicts others if a limit is reached, then inserts,
 * writes to the database and notifies observers. Removals go through CookiePosition values, an
 * entry plus an index, which hold only until that entry's list changes. Last-access times are in
 * microseconds, while expiry is compared in milliseconds. The limits come from preferences, which
 * are read in Init and again when a change callback runs.
 */
#include "vazazar/cookie/CookieStorage.h"

#include "platform/hlvglue/HlvMemory.h"

#include <algorithm>
#include <queue>

#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqString.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "modules/libpref/store/bqPrefBranch.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieLogging.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/SetCookieParser.h"

namespace halvane::net {

namespace {

// Rotates the hash left by 5 bits before mixing in the value, so high bits wrap round instead of
// being lost and the order of the values matters.
uint32_t Mix(uint32_t aHash, uint32_t aValue) {
  return ((aHash << 5 | aHash >> 27) ^ aValue) * 0x9E3779B9u;
}

uint32_t HashText(std::string_view aText) {
  uint32_t h = 0;
  // Reading the bytes as unsigned char gives the same hash whether or not plain char is signed on
  // the platform.
  for (unsigned char c : aText) h = Mix(h, c);
  return h;
}

// A cookie whose expiry equals the current time already counts as expired. Both values are
// milliseconds, so callers that hold microseconds divide by 1000 first.
bool IsExpired(const Cookie& aCookie, int64_t aNowMs) { return aCookie.Expiry() <= aNowMs; }

// Whether a outranks b as a cookie to evict.
bool MoreStale(const CookiePosition& a, const CookiePosition& b, int64_t aNowMs) {
  const Cookie& ca = *a.Get();
  const Cookie& cb = *b.Get();
  const bool ea = IsExpired(ca, aNowMs);
  const bool eb = IsExpired(cb, aNowMs);
  // An expired cookie outranks a live one however recently it was used. Only when both are expired
  // or both live does the older access time decide, and then the older creation time.
  if (ea != eb) return ea;
  if (ca.LastAccessed() != cb.LastAccessed()) return ca.LastAccessed() < cb.LastAccessed();
  return ca.CreationTime() < cb.CreationTime();
}

uint32_t CookieBytes(const Cookie& aCookie) {
  return uint32_t(aCookie.Name().size() + aCookie.Value().size());
}

// A bare or bracketed IPv6 host in its standard serialisation without brackets.
bool NormalizeIPv6Host(std::string& aHost) {
  const bool opens = !aHost.empty() && aHost.front() == '[';
  const bool closes = !aHost.empty() && aHost.back() == ']';
  if (opens != closes) return false;
  const std::string bracketed = opens ? aHost : "[" + aHost + "]";
  bqCOMPtr<bqIURI> uri;
  bqCString host;
  if (BQ_FAILED(BQ_NewURI(getter_AddRefs(uri), bqCString(("http://" + bracketed + "/").c_str()))) ||
      BQ_FAILED(uri->GetAsciiHost(host))) {
    // On a parse failure the caller's string is left in bracketed form, so it is only meaningful
    // as a normalised host when the function returns true.
    aHost = bracketed;
    return false;
  }
  aHost.assign(host.BeginReading(), host.Length());
  // The parser may hand the host back in brackets. Stripping them gives one form, so two spellings
  // of an address can be compared as plain strings.
  if (!aHost.empty() && aHost.front() == '[') aHost = aHost.substr(1, aHost.size() - 2);
  return true;
}

}  // namespace

// Hashes an owning key by way of the borrowed form. The two must agree, because the table stores
// CookieDomainKey but is searched with CookieDomainKeyRef, which saves copying the strings for a
// lookup.
size_t CookieDomainKeyHash::operator()(const CookieDomainKey& aKey) const {
  return (*this)(CookieDomainKeyRef{aKey.mBaseDomain, aKey.mAttrs});
}

size_t CookieDomainKeyHash::operator()(const CookieDomainKeyRef& aKey) const {
  const OriginAttributes& a = aKey.mAttrs;
  uint32_t attrs = Mix(a.mUserContextId, a.mPrivateBrowsingId);
  attrs = Mix(attrs, HashText(a.mFirstPartyDomain));
  attrs = Mix(attrs, 0);  // the attribute set has no view user-context id here
  attrs = Mix(attrs, HashText(a.mPartitionKey));
  return Mix(HashText(aKey.mBaseDomain), attrs);
}

namespace CookieOrder {

// Longer paths come first, and among equal lengths the cookie created earlier. A cookie for "/a/b"
// is thus sent ahead of one for "/a", whatever their ages.
bool Sending(const RefPtr<Cookie>& a, const RefPtr<Cookie>& b) {
  if (a->Path().size() != b->Path().size()) return a->Path().size() > b->Path().size();
  return a->CreationTime() < b->CreationTime();
}

bool Creation(const RefPtr<Cookie>& a, const RefPtr<Cookie>& b) {
  return a->CreationTime() < b->CreationTime();
}

// Least recently used first, with creation time as the tie-break. Expiry plays no part here,
// unlike in MoreStale.
bool Age(const CookiePosition& a, const CookiePosition& b) {
  const Cookie& ca = *a.Get();
  const Cookie& cb = *b.Get();
  if (ca.LastAccessed() != cb.LastAccessed()) return ca.LastAccessed() < cb.LastAccessed();
  return ca.CreationTime() < cb.CreationTime();
}

// Groups positions by entry and sorts them by index within it, so that a walk from the back
// removes higher indices first. std::less is used because a plain < between pointers to unrelated
// objects has no guaranteed order.
bool Position(const CookiePosition& a, const CookiePosition& b) {
  if (a.mEntry != b.mEntry) return std::less<const void*>()(a.mEntry, b.mEntry);
  return a.mIndex < b.mIndex;
}

}  // namespace CookieOrder

// Fills aOut with at most aLimit positions, stalest first, and removes nothing itself. Without
// aIncludeSecure a live secure cookie is passed over, but an expired one still qualifies, so the
// result can be shorter than the limit or empty.
void SelectStaleCookies(CookieDomainEntry& aEntry, int64_t aNowMs, bool aIncludeSecure,
                        std::vector<CookiePosition>& aOut, size_t aLimit) {
  aOut.clear();
  // The arguments are swapped because a priority_queue keeps its greatest element on top; "less"
  // has to mean "less stale" for top() to give the stalest cookie.
  auto lessStale = [aNowMs](const CookiePosition& a, const CookiePosition& b) {
    return MoreStale(b, a, aNowMs);
  };
  std::priority_queue<CookiePosition, std::vector<CookiePosition>, decltype(lessStale)> heap(
      lessStale);
  for (size_t i = 0; i < aEntry.second.size(); ++i) {
    const Cookie& cookie = *aEntry.second[i];
    if (aIncludeSecure || IsExpired(cookie, aNowMs) || !cookie.IsSecure()) {
      heap.push(CookiePosition{&aEntry, i});
    }
  }
  while (!heap.empty() && aOut.size() < aLimit) {
    aOut.push_back(heap.top());
    heap.pop();
  }
}

BQ_IMPL_ADDREF(CookieStorage)
BQ_IMPL_RELEASE(CookieStorage)
BQ_IMPL_QUERY_INTERFACE(CookieStorage, bqIObserver, bqISupportsWeakReference)

namespace {

const char* const kLimitPrefs[] = {"network.cookie.maxNumber", "network.cookie.maxPerHost",
                                   "network.cookie.purgeAge", nullptr};

// The void pointer is the storage handed over as closure data at registration, so it must still be
// alive whenever the store calls this.
void LimitPrefChanged(const char*, void* aStorage) {
  static_cast<CookieStorage*>(aStorage)->UpdateLimitsFromPrefs();
}

}  // namespace

// The preference store holds a raw pointer to this object, so the callbacks have to be removed
// before it is destroyed.
CookieStorage::~CookieStorage() { StopObservingLimits(); }

void CookieStorage::StopObservingLimits() {
  // The flag makes a second call, or a call after a failed registration, do nothing.
  if (!mObservesLimits) return;
  mObservesLimits = false;
  // Failure only means the store is gone already, and with it the registration.
  (void)Preferences::UnregisterCallbacks(LimitPrefChanged, kLimitPrefs, this,
                                         CallbackMatch::Exact);
}

void CookieStorage::Init() {
  // The storage follows the limits through change callbacks of the store, which it removes
  // when it goes; without a store the limits stay at their defaults.
  mObservesLimits = BQ_SUCCEEDED(
      Preferences::RegisterCallbacks(LimitPrefChanged, kLimitPrefs, this, CallbackMatch::Exact));
  // Reads the starting values even when registration failed, so preferences that are already set
  // take effect at once.
  UpdateLimitsFromPrefs();
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->AddObserver(this, "idle-daily", true);  // without it no daily jar-size report
  }
}

// A preference that can't be read leaves its limit as it was, while a value out of range sets the
// default instead. The upper bound of 65535 keeps the casts to uint16_t from cutting off bits.
void CookieStorage::UpdateLimitsFromPrefs() {
  int32_t value = 0;
  if (BQ_SUCCEEDED(Preferences::GetIntInto("network.cookie.maxNumber", &value))) {
    mMaxNumberOfCookies = value >= 1 && value <= 65535 ? uint16_t(value) : kDefaultMaxNumber;
  }
  if (BQ_SUCCEEDED(Preferences::GetIntInto("network.cookie.quotaPerHost", &value))) {
    mCookieQuotaPerHost =
        value >= 1 && value <= mMaxCookiesPerHost ? uint16_t(value) : kDefaultQuotaPerHost;
  }
  if (BQ_SUCCEEDED(Preferences::GetIntInto("network.cookie.maxPerHost", &value))) {
    mMaxCookiesPerHost =
        value >= mCookieQuotaPerHost && value <= 65535 ? uint16_t(value) : kDefaultMaxPerHost;
  }
  if (BQ_SUCCEEDED(Preferences::GetIntInto("network.cookie.purgeAge", &value))) {
    // Turns seconds into microseconds, with a negative value standing for the largest 32-bit count
    // of seconds. The widening to 64 bits must come before the multiplication: from 2148 seconds
    // on, the product no longer fits in 32 bits.
    mCookiePurgeAge = int64_t(value < 0 ? 2147483647 : value) * 1000000;
  }
}

// Limits are read again only if the subject really is a preference branch. Other topics are
// ignored and still return success.
bqresult CookieStorage::Observe(bqISupports* aSubject, const char* aTopic, const char16_t*) {
  if (strcmp(aTopic, "bqPref:changed") == 0) {
    bqCOMPtr<bqIPrefBranch> branch;
    if (aSubject && BQ_SUCCEEDED(aSubject->QueryInterface(
                        bqIPrefBranch::kIID, reinterpret_cast<void**>(getter_AddRefs(branch))))) {
      UpdateLimitsFromPrefs();
    }
  } else if (strcmp(aTopic, "idle-daily") == 0) {
    CollectCookieJarSizeData();
  }
  return BQ_OK;
}

// Creates the entry if the key is new. Nothing here looks for a duplicate, so the caller must
// first have removed a stored cookie with the same host, name and path.
void CookieStorage::InsertCookie(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                                 Cookie* aCookie) {
  mHostTable[CookieDomainKey{aBaseDomain, aAttrs}].push_back(aCookie);
  ++mTotalCookies;
  // mOldestCookieTime may only move down here. It is a lower bound on the access times in the
  // table, which lets AddCookie rule out a purge without a scan.
  if (aCookie->LastAccessed() < mOldestCookieTime) mOldestCookieTime = aCookie->LastAccessed();
}

// Takes the cookie out of the table only; the database and the observers are the caller's
// business. The table drops its reference, so callers that still need the cookie hold their own
// RefPtr.
void CookieStorage::RemoveCookieFromList(const CookiePosition& aPosition) {
  std::vector<RefPtr<Cookie>>& cookies = aPosition.mEntry->second;
  if (cookies.size() == 1) {
    // An entry goes together with its last cookie, so the table holds no empty lists. After this
    // the position's entry pointer dangles and must not be used again.
    mHostTable.erase(aPosition.mEntry->first);
  } else {
    cookies.erase(cookies.begin() + ptrdiff_t(aPosition.mIndex));
  }
  // mOldestCookieTime is not raised on removal. It may therefore be older than any cookie left,
  // until the next purge works it out afresh.
  --mTotalCookies;
}

void CookieStorage::AppendToPurgeList(RefPtr<bqArray>& aList, Cookie* aCookie) {
  // The list is created on first use, so a null list tells AddCookie that nothing was evicted and
  // no batch notification is due.
  if (!aList) aList = bqArray::Create();
  (void)aList->AppendElement(static_cast<bqICookie*>(aCookie));  // an array append cannot fail
}

// Looks for an exact match of host, name and path under one key. On success aPosition points into
// the table and is good until that entry's list changes; on failure it is left untouched.
bool CookieStorage::FindCookie(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                               std::string_view aHost, std::string_view aName,
                               std::string_view aPath, CookiePosition* aPosition) {
  auto it = mHostTable.find(CookieDomainKeyRef{aBaseDomain, aAttrs});
  if (it == mHostTable.end()) return false;
  const uint32_t hash = CookieIdentityHash(aName, aHost, aPath);
  for (size_t i = 0; i < it->second.size(); ++i) {
    const Cookie& cookie = *it->second[i];
    // The stored hash is compared first because it rules out most cookies without touching the
    // strings. The string checks must stay, since different identities can share a hash.
    if (cookie.IdentityHash() == hash && cookie.Host() == aHost && cookie.Path() == aPath &&
        cookie.Name() == aName) {
      *aPosition = CookiePosition{&*it, i};
      return true;
    }
  }
  return false;
}

// Tells whether a stored secure cookie stands in the way of a non-secure one. The names must be
// equal, but the hosts need only domain-match in one direction or the other, so a parent domain
// and its subdomain can block each other.
bool CookieStorage::FindSecureCookie(const std::string& aBaseDomain,
                                     const OriginAttributes& aAttrs, const Cookie& aCookie) {
  auto it = mHostTable.find(CookieDomainKeyRef{aBaseDomain, aAttrs});
  if (it == mHostTable.end()) return false;
  for (const RefPtr<Cookie>& c : it->second) {
    if (!c->IsSecure() || c->Name() != aCookie.Name() || c->Path().empty()) continue;
    if (!CookieChecks::HostDomainMatches(c->Host(), aCookie.Host()) &&
        !CookieChecks::HostDomainMatches(aCookie.Host(), c->Host())) {
      continue;
    }
    // The stored path is the scope and the new cookie's path is tested against it, in the same
    // argument order as GetCookiesFromHost uses for a request path.
    if (CookieChecks::PathInScope(c->Path(), aCookie.Path())) return true;
  }
  return false;
}

void CookieStorage::CookiesForKey(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                                  std::vector<RefPtr<Cookie>>& aCookies) {
  auto it = mHostTable.find(CookieDomainKeyRef{aBaseDomain, aAttrs});
  if (it == mHostTable.end()) return;
  aCookies.insert(aCookies.end(), it->second.begin(), it->second.end());
}

// Returns a pointer into the table, or null if the key has no cookies. The list is destroyed when
// its last cookie is removed, so don't hold the pointer across changes.
const std::vector<RefPtr<Cookie>>* CookieStorage::CookieListOfKey(
    const std::string& aBaseDomain, const OriginAttributes& aAttrs) const {
  auto it = mHostTable.find(CookieDomainKeyRef{aBaseDomain, aAttrs});
  return it == mHostTable.end() ? nullptr : &it->second;
}

void CookieStorage::GetAllCookies(std::vector<RefPtr<Cookie>>& aCookies) {
  aCookies.reserve(aCookies.size() + mTotalCookies);
  for (const CookieDomainEntry& entry : mHostTable) {
    aCookies.insert(aCookies.end(), entry.second.begin(), entry.second.end());
  }
}

void CookieStorage::GetAllSessionCookies(std::vector<RefPtr<Cookie>>& aCookies) {
  // The total is an upper bound for the session cookies, so the vector doesn't have to grow during
  // the loop.
  aCookies.reserve(aCookies.size() + mTotalCookies);
  for (const CookieDomainEntry& entry : mHostTable) {
    for (const RefPtr<Cookie>& cookie : entry.second) {
      if (cookie->IsSession()) aCookies.push_back(cookie);
    }
  }
}

// Picks the cookies to send for one request. An entry can hold cookies for several hosts under the
// same base domain, hence the host check for each. Expired ones are skipped but stay in the table.
void CookieStorage::GetCookiesFromHost(const std::string& aBaseDomain,
                                       const OriginAttributes& aAttrs, std::string_view aHost,
                                       std::string_view aPath, bool aSecure, int64_t aNowMs,
                                       std::vector<RefPtr<Cookie>>& aCookies) {
  auto it = mHostTable.find(CookieDomainKeyRef{aBaseDomain, aAttrs});
  if (it == mHostTable.end()) return;
  for (const RefPtr<Cookie>& cookie : it->second) {
    if ((cookie->IsSecure() && !aSecure) || IsExpired(*cookie, aNowMs) ||
        !CookieChecks::HostMatches(*cookie, aHost) ||
        !CookieChecks::PathInScope(cookie->Path(), aPath)) {
      continue;
    }
    aCookies.push_back(cookie);
  }
  // The sort covers the whole vector, including cookies the caller had put there before the call.
  std::sort(aCookies.begin(), aCookies.end(), CookieOrder::Sending);
}

void CookieStorage::NotifyChanged(bqISupports* aSubject, uint8_t aAction,
                                  const std::string& aBaseDomain, bool aIsThirdParty,
                                  uint64_t aBrowsingContextId, bool aOldCookieIsSession,
                                  const std::string* aOperationId) {
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  // Without an observer service the kind-specific notification is skipped as well.
  if (!obs) return;
  bqCOMPtr<bqICookie> cookie;
  bqCOMPtr<bqIArray> batch;
  if (aSubject) {
    // The subject is an array for a batch deletion and a single cookie otherwise. The one that
    // doesn't apply stays null in the notification.
    if (aAction == bqICookieNotification::COOKIES_BATCH_DELETED) {
      (void)aSubject->QueryInterface(bqIArray::kIID,  // not an array: no list
                                     reinterpret_cast<void**>(getter_AddRefs(batch)));
    } else {
      (void)aSubject->QueryInterface(bqICookie::kIID,  // not a cookie: none
                                     reinterpret_cast<void**>(getter_AddRefs(cookie)));
    }
  }
  RefPtr<CookieChangeNotification> notification = new CookieChangeNotification(
      aAction, cookie, aBaseDomain, aIsThirdParty, batch, aBrowsingContextId, aOperationId);
  (void)obs->NotifyObservers(static_cast<bqICookieNotification*>(notification), ChangeTopic(),
                             u"");  // observers' failures are their own
  NotifyKindSpecific(notification, aOldCookieIsSession);
}

void CookieStorage::RemoveCookiesAtPositions(std::vector<CookiePosition>& aPositions,
                                             RefPtr<bqArray>& aList, const char* aReason) {
  // Removing from the back keeps the remaining positions valid. With indices 0 and 2 of a
  // three-cookie list, 2 goes first and 0 still names the same cookie; the other way round, index
  // 2 would be past the end.
  std::sort(aPositions.begin(), aPositions.end(), CookieOrder::Position);
  for (size_t i = aPositions.size(); i-- > 0;) {
    RefPtr<Cookie> cookie = aPositions[i].Get();
    CookieLog::LogEvicted(cookie, aReason);
    DeleteCookieFromDatabase(cookie);
    RemoveCookieFromList(aPositions[i]);
    AppendToPurgeList(aList, cookie);
  }
}

// Removes cookies, least recently used first, until at least aBytesToRemove bytes are gone, and
// returns the bytes freed. That may be less than asked if the eligible cookies run out. The entry
// itself may be gone afterwards, so aEntry must not be used after the call.
uint32_t CookieStorage::RemoveOldestInPartition(CookieDomainEntry& aEntry, bool aIncludeSecure,
                                                uint32_t aBytesToRemove,
                                                RefPtr<bqArray>& aList) {
  std::vector<CookiePosition> positions;
  for (size_t i = 0; i < aEntry.second.size(); ++i) {
    if (aIncludeSecure || !aEntry.second[i]->IsSecure()) positions.push_back({&aEntry, i});
  }
  std::sort(positions.begin(), positions.end(), CookieOrder::Age);
  uint32_t sum = 0;
  size_t kept = 0;
  while (kept < positions.size()) {
    sum += CookieBytes(*positions[kept].Get());
    ++kept;
    // The cookie that crosses the target is included, so the sum can overshoot: to free 300 bytes
    // from cookies of 200 each, two go and 400 is returned.
    if (sum >= aBytesToRemove) break;
  }
  positions.resize(kept);
  RemoveCookiesAtPositions(positions, aList, "Too many cookie bytes for this partition");
  return sum;
}

// Works in two passes, so that secure cookies are given up only when the others don't suffice. If
// 500 bytes are needed and the non-secure cookies yield 300, the second pass looks for the
// remaining 200 among what is left.
void CookieStorage::PurgePartitionBytes(CookieDomainEntry& aEntry, uint32_t aBytesToFree,
                                        RefPtr<bqArray>& aList) {
  const CookieDomainKey key = aEntry.first;  // the first pass may remove the entry
  const uint32_t freed = RemoveOldestInPartition(aEntry, false, aBytesToFree, aList);
  if (freed >= aBytesToFree) return;
  auto it = mHostTable.find(key);
  if (it == mHostTable.end()) return;
  HLV_LOG(gCookieLog, LogLevel::Debug, "Still too many cookies for partition, purging secure\n");
  (void)RemoveOldestInPartition(*it, true, aBytesToFree - freed, aList);  // best effort
}

// Returns true if the partition is over its limit, even in a dry run where nothing is removed. A
// key with no stored cookies is not checked. A purge may erase the entry, so callers must look it
// up again.
bool CookieStorage::CheckPartitionLimit(const CookieDomainKey& aKey, Cookie* aCookie,
                                        const CookieAddContext& aContext, bool aOverwrite,
                                        RefPtr<bqArray>& aList) {
  if (!CookieChecks::CountsTowardPartitionLimit(*aCookie, aContext.mPartitionForeign)) {
    return false;
  }
  auto it = mHostTable.find(aKey);
  if (it == mHostTable.end()) return false;
  uint32_t bytes = CookieBytes(*aCookie);
  for (const RefPtr<Cookie>& cookie : it->second) {
    if (cookie->Name() != aCookie->Name()) bytes += CookieBytes(*cookie);
  }
  const int32_t capacity = StaticPrefMirrors::network_cookie_chips_partitionLimitByteCapacity();
  // The limit allows 20 percent above the capacity, but a purge goes down to the capacity itself,
  // so the next few cookies don't trigger another one. With a capacity of 10240 the limit is
  // 12288; a total of 12300 bytes asks for 2060 to be freed.
  const uint32_t limit = uint32_t(double(capacity) * 1.2);
  if (bytes <= limit) return false;
  HLV_LOG(gCookieLog, LogLevel::Debug,
          aOverwrite ? "Partition byte limit exceeded on cookie overwrite\n"
                     : "Partition byte limit exceeded on cookie add\n");
  if (!StaticPrefMirrors::network_cookie_chips_partitionLimitDryRun()) {
    PurgePartitionBytes(*it, bytes - uint32_t(capacity), aList);
  }
  if (capacity == 10240) {
    GetCookieHooks().accumulateDistribution("networking.cookie_chips_partition_limit_overflow",
                                            int64_t(bytes) - limit);
  }
  return true;
}

// Stores, replaces, deletes or refuses one cookie. Refusals are checked before anything is
// changed, except that an old cookie may already be out of the table when an expired new one turns
// the call into a deletion.
void CookieStorage::AddCookie(SetCookieParser* aParser, const std::string& aBaseDomain,
                              const OriginAttributes& aAttrs, Cookie* aCookie, int64_t aNowUs,
                              const CookieAddContext& aContext) {
  const int64_t nowMs = aNowUs / 1000;
  RefPtr<Cookie> cookie = aCookie;
  auto fail = [&](const char* aReason) {
    CookieLog::LogFailure(CookieOperation::Write, aContext.mHostURI, aContext.mCookieString,
                          aReason);
  };
  if (CookieChecks::IsUnattributedFirstPartyPartitioned(*cookie, aBaseDomain, aAttrs)) {
    return fail("Invalid first-party partitioned cookie without partitioned cookie attribution.");
  }
  const CookieDomainKey key{aBaseDomain, aAttrs};
  CookiePosition position{};
  const bool found =
      FindCookie(aBaseDomain, aAttrs, cookie->Host(), cookie->Name(), cookie->Path(), &position);
  // This reference keeps the old cookie alive after it leaves the table, as its creation time,
  // session flag and notification are still needed.
  RefPtr<Cookie> old = found ? position.Get() : nullptr;
  const bool oldIsSecure = old && old->IsSecure();
  // A cookie that comes without a host URI is treated as set from a secure context.
  const bool secureContext =
      !aContext.mHostURI || GetCookieHooks().isTrustworthyURI(aContext.mHostURI);
  if (!cookie->IsSecure() && !secureContext &&
      (oldIsSecure || FindSecureCookie(aBaseDomain, aAttrs, *cookie))) {
    fail("cookie can't save because older cookie is secure cookie but newer cookie is "
         "non-secure cookie");
    if (aParser) aParser->SetRejection(CookieRejection::NonsecureOverSecure);
    return;
  }

  RefPtr<bqArray> purged;
  bool replacing = false;
  bool oldWasSession = false;
  if (old) {
    // An expired old cookie is cleared away rather than replaced: it joins the purge batch, and
    // the new cookie is announced as added and keeps its own creation time.
    if (IsExpired(*old, nowMs)) {
      if (IsExpired(*cookie, nowMs)) return fail("cookie has already expired");
      DeleteCookieFromDatabase(old);
      RemoveCookieFromList(position);
      fail("stale cookie was purged");
      AppendToPurgeList(purged, old);
    } else {
      // Script may not overwrite a live HttpOnly cookie. An expired one has been dealt with above
      // and doesn't block it.
      if (!aContext.mFromHttp && old->IsHttpOnly()) {
        fail("previously stored cookie is httponly; coming from script");
        if (aParser) aParser->SetRejection(CookieRejection::HttpOnlyButFromScript);
        return;
      }
      const CookieStruct& a = old->Data();
      const CookieStruct& b = cookie->Data();
      // If nothing but the access time would change, the stored cookie is kept and no database
      // write or notification follows. A stale old cookie is excluded here and takes the full
      // replacement path.
      if (a.value == b.value && a.expiry == b.expiry && a.isSecure == b.isSecure &&
          a.isSession == b.isSession && a.isHttpOnly == b.isHttpOnly &&
          a.sameSite == b.sameSite && a.schemeMap == b.schemeMap && !old->IsStale()) {
        old->SetLastAccessed(cookie->LastAccessed());
        if (old->LastAccessed() < mOldestCookieTime) mOldestCookieTime = old->LastAccessed();
        return;
      }
      // The scheme bits are joined, so a cookie stored with 1 and set again with 2 ends up with 3.
      cookie->SetSchemeMap(cookie->SchemeMap() | old->SchemeMap());
      DeleteCookieFromDatabase(old);
      RemoveCookieFromList(position);
      // An already expired cookie is how a site asks for deletion. The old cookie is gone by now,
      // so only the notification is left to send, and it carries the old cookie.
      if (IsExpired(*cookie, nowMs)) {
        fail("previously stored cookie was deleted");
        NotifyChanged(static_cast<bqICookie*>(old), bqICookieNotification::COOKIE_DELETED,
                      aBaseDomain, aContext.mIsThirdParty, aContext.mBrowsingContextId, false,
                      aContext.mOperationId);
        return;
      }
      // A replacement inherits the creation time, which keeps its place among cookies of equal
      // path length in CookieOrder::Sending.
      cookie->SetCreationTime(old->CreationTime());
      replacing = true;
      oldWasSession = old->IsSession();
    }
    (void)CheckPartitionLimit(key, cookie, aContext, true, purged);  // no purge follows anyway
  } else {
    if (IsExpired(*cookie, nowMs)) return fail("cookie has already expired");
    auto it = mHostTable.find(key);
    if (it != mHostTable.end() && it->second.size() >= mMaxCookiesPerHost) {
      // Evicts down to one below the quota, so that the new cookie brings the host exactly to it.
      // With 180 stored and a quota of 150, excess is 31: 149 remain, and the insert makes 150.
      const size_t excess = it->second.size() - mCookieQuotaPerHost + 1;
      std::vector<CookiePosition> stale;
      SelectStaleCookies(*it, nowMs, false, stale, excess);
      // Live secure cookies are touched only when there is nothing else to evict and the new
      // cookie is secure too. If the first selection finds some cookies but fewer than the excess,
      // those few are enough and no secure ones are added.
      if (stale.empty()) {
        if (!cookie->IsSecure()) {
          CookieLog::LogEvicted(
              cookie, "Too many cookies for this domain and the new cookie is not a secure cookie");
          return;
        }
        SelectStaleCookies(*it, nowMs, true, stale, excess);
      }
      const size_t removed = stale.size();
      RemoveCookiesAtPositions(stale, purged, "Too many cookies for this domain");
      GetCookieHooks().accumulateDistribution("networking.cookie_purge_entry_max",
                                              int64_t(removed));
    } else if (!CheckPartitionLimit(key, cookie, aContext, false, purged)) {
      const uint32_t max = mMaxNumberOfCookies;
      // Both the count and the age must be 10 percent over before a purge starts, which keeps
      // purges from running on every insert. With a maximum of 3000 and an age of 30 days, that
      // means 3300 cookies and an oldest access 33 days back.
      if (mTotalCookies >= max + max / 10 &&
          aNowUs - mOldestCookieTime >= mCookiePurgeAge + mCookiePurgeAge / 10) {
        // Overwriting the list loses nothing: this branch runs only when no old cookie was found
        // and the partition check returned false, so it is still null.
        purged = PurgeCookies(aNowUs, mMaxNumberOfCookies, mCookiePurgeAge);
        uint32_t length = 0;
        if (purged) (void)purged->GetLength(&length);  // a plain array reports its length
        GetCookieHooks().accumulateDistribution("networking.cookie_purge_max", int64_t(length));
      }
    }
  }

  // The insert comes after the evictions, so the new cookie can't be chosen as a victim, and
  // before the notifications, so observers see the table in its final state.
  InsertCookie(aBaseDomain, aAttrs, cookie);
  WriteCookieToDatabase(aBaseDomain, aAttrs, cookie);
  CookieLog::LogSuccess(CookieOperation::Write, aContext.mHostURI, aContext.mCookieString, cookie,
                        replacing);
  // The batch of evicted cookies is announced before the new cookie. It has no base domain, since
  // a purge can span many of them.
  if (purged) {
    NotifyChanged(static_cast<bqIMutableArray*>(purged.get()),
                  bqICookieNotification::COOKIES_BATCH_DELETED, std::string(), false,
                  aContext.mBrowsingContextId, false, nullptr);
  }
  NotifyChanged(static_cast<bqICookie*>(cookie.get()),
                replacing ? bqICookieNotification::COOKIE_CHANGED
                          : bqICookieNotification::COOKIE_ADDED,
                aBaseDomain, aContext.mIsThirdParty, aContext.mBrowsingContextId, oldWasSession,
                aContext.mOperationId);
}

void CookieStorage::RemoveCookie(const std::string& aBaseDomain, const OriginAttributes& aAttrs,
                                 std::string_view aHost, std::string_view aName,
                                 std::string_view aPath, bool aFromHttp, bool aIsThirdParty) {
  CookiePosition position{};
  if (!FindCookie(aBaseDomain, aAttrs, aHost, aName, aPath, &position)) return;
  RefPtr<Cookie> cookie = position.Get();
  // A request that didn't come over HTTP can't remove an HttpOnly cookie. It is ignored without a
  // notification.
  if (!aFromHttp && cookie->IsHttpOnly()) return;
  DeleteCookieFromDatabase(cookie);
  RemoveCookieFromList(position);
  NotifyChanged(static_cast<bqICookie*>(cookie.get()), bqICookieNotification::COOKIE_DELETED,
                aBaseDomain, aIsThirdParty, 0, false, nullptr);
}

void CookieStorage::RefreshLastAccessed(const std::vector<RefPtr<Cookie>>& aCookies,
                                        int64_t aNowUs) {
  for (const RefPtr<Cookie>& cookie : aCookies) {
    // Only stale cookies are updated, which saves a database write for each cookie used again
    // shortly after. mOldestCookieTime needs no change, as it is only a lower bound.
    if (cookie->IsStale()) {
      cookie->SetLastAccessed(aNowUs);
      UpdateLastAccessedInDatabase(cookie);
    }
  }
}

RefPtr<bqArray> CookieStorage::PurgeCookies(int64_t aNowUs, uint16_t aMaxNumber,
                                            int64_t aPurgeAge) {
  return PurgeCookiesWithCallbacks(aNowUs, aMaxNumber, aPurgeAge);
}

// Works in two stages: expired cookies are removed during the scan, then the least recently used
// of those older than the purge age go until the count fits. It returns a list even when nothing
// was purged.
RefPtr<bqArray> CookieStorage::PurgeCookiesWithCallbacks(int64_t aNowUs, uint16_t aMaxNumber,
                                                         int64_t aPurgeAge) {
  HLV_LOG(gCookieLog, LogLevel::Debug,
          "PurgeCookies(): beginning purge with %u cookies and %lld oldest age", mTotalCookies,
          (long long)(aNowUs - mOldestCookieTime));
  const int64_t nowMs = aNowUs / 1000;
  const int64_t purgeTime = aNowUs - aPurgeAge;
  int64_t oldest = std::numeric_limits<int64_t>::max();
  RefPtr<bqArray> list = bqArray::Create();
  std::vector<CookiePosition> candidates;
  candidates.reserve(3000);
  uint32_t expired = 0;
  for (auto it = mHostTable.begin(); it != mHostTable.end();) {
    // The successor is taken before the entry is worked on, because removing its last cookie
    // erases the entry and invalidates the iterator.
    auto next = std::next(it);
    CookieDomainEntry& entry = *it;
    for (size_t i = 0; i < entry.second.size();) {
      RefPtr<Cookie> cookie = entry.second[i];
      if (IsExpired(*cookie, nowMs)) {
        AppendToPurgeList(list, cookie);
        CookieLog::LogEvicted(cookie, "Cookie expired");
        ++expired;
        const bool last = entry.second.size() == 1;
        DeleteCookieFromDatabase(cookie);
        // The following cookie moves into index i, so the loop continues without advancing.
        // Candidates already recorded have lower indices, so their positions stay correct.
        RemoveCookieFromList(CookiePosition{&entry, i});
        if (last) break;  // the entry is gone
        continue;
      }
      // Cookies not old enough to be purged only help to find the new oldest time.
      if (cookie->LastAccessed() <= purgeTime) {
        candidates.push_back(CookiePosition{&entry, i});
      } else if (cookie->LastAccessed() < oldest) {
        oldest = cookie->LastAccessed();
      }
      ++i;
    }
    it = next;
  }
  std::sort(candidates.begin(), candidates.end(), CookieOrder::Age);
  // The count already excludes the expired cookies. With 3400 left, a maximum of 3000 and 600
  // candidates, the 400 oldest go; with only 250 candidates all of them go and 3150 remain, as
  // younger cookies are not purged to reach the maximum.
  const size_t excess = mTotalCookies > aMaxNumber ? mTotalCookies - aMaxNumber : 0;
  if (candidates.size() > excess) {
    // The first candidate to survive is older than all cookies that were not candidates, so it
    // sets the new oldest time. It must be read before the resize drops it.
    oldest = candidates[excess].Get()->LastAccessed();
    candidates.resize(excess);
  }
  const size_t purgedCount = candidates.size();
  // The candidates were in age order to choose the victims; removal needs them in position order.
  std::sort(candidates.begin(), candidates.end(), CookieOrder::Position);
  for (size_t i = candidates.size(); i-- > 0;) {
    RefPtr<Cookie> cookie = candidates[i].Get();
    AppendToPurgeList(list, cookie);
    CookieLog::LogEvicted(cookie, "Cookie too old");
    DeleteCookieFromDatabase(cookie);
    RemoveCookieFromList(candidates[i]);
  }
  mOldestCookieTime = oldest;
  HLV_LOG(gCookieLog, LogLevel::Debug,
          "PurgeCookies(): %u expired; %u purged; %u remain; %lld oldest age", expired,
          uint32_t(purgedCount), mTotalCookies, (long long)(aNowUs - oldest));
  return list;
}

// An empty base domain matches all domains, leaving the choice to the pattern alone.
void CookieStorage::RemoveCookiesWithOriginAttributes(
    const permissions::OriginAttributesPattern& aPattern, const std::string& aBaseDomain) {
  // The matching keys are copied first, since removing cookies erases entries and would upset a
  // loop over the table.
  std::vector<CookieDomainKey> keys;
  for (const CookieDomainEntry& entry : mHostTable) {
    if ((aBaseDomain.empty() || entry.first.mBaseDomain == aBaseDomain) &&
        aPattern.Matches(entry.first.mAttrs)) {
      keys.push_back(entry.first);
    }
  }
  for (const CookieDomainKey& key : keys) {
    // The key is looked up again after each removal, because the entry disappears with its last
    // cookie, and that is also what ends the loop. front() is valid as no entry is empty.
    for (auto it = mHostTable.find(key); it != mHostTable.end(); it = mHostTable.find(key)) {
      RefPtr<Cookie> cookie = it->second.front();
      DeleteCookieFromDatabase(cookie);
      RemoveCookieFromList(CookiePosition{&*it, 0});
      NotifyChanged(static_cast<bqICookie*>(cookie.get()), bqICookieNotification::COOKIE_DELETED,
                    aBaseDomain, false, 0, false, nullptr);
    }
  }
}

// Removes the cookies of one host across the attribute sets that match the pattern. For an IPv6
// base domain, recognised by its colon, the entries are matched by normalised address and emptied
// whole, without comparing aHost.
void CookieStorage::RemoveCookiesFromExactHost(
    const std::string& aHost, const std::string& aBaseDomain,
    const permissions::OriginAttributesPattern& aPattern) {
  const bool ipv6 = aBaseDomain.find(':') != std::string::npos;
  std::string normalized = aBaseDomain;
  // An address that can't be parsed removes nothing.
  if (ipv6 && !NormalizeIPv6Host(normalized)) return;
  std::vector<CookieDomainKey> keys;
  for (const CookieDomainEntry& entry : mHostTable) {
    if (!aPattern.Matches(entry.first.mAttrs)) continue;
    if (!ipv6) {
      if (entry.first.mBaseDomain == aBaseDomain) keys.push_back(entry.first);
      continue;
    }
    std::string other = entry.first.mBaseDomain;
    if (other.find(':') != std::string::npos && NormalizeIPv6Host(other) &&
        other == normalized) {
      keys.push_back(entry.first);
    }
  }
  for (const CookieDomainKey& key : keys) {
    auto it = mHostTable.find(key);
    if (it == mHostTable.end()) continue;
    // Going from the back means a removal shifts only cookies that were already visited.
    for (size_t i = it->second.size(); i-- > 0;) {
      RefPtr<Cookie> cookie = it->second[i];
      if (!ipv6 && cookie->RawHost() != aHost) continue;
      const bool last = it->second.size() == 1;
      DeleteCookieFromDatabase(cookie);
      RemoveCookieFromList(CookiePosition{&*it, i});
      NotifyChanged(static_cast<bqICookie*>(cookie.get()), bqICookieNotification::COOKIE_DELETED,
                    aBaseDomain, false, 0, false, nullptr);
      if (last) break;
    }
  }
}

RefPtr<CookiePrivateStorage> CookiePrivateStorage::Create() {
  RefPtr<CookiePrivateStorage> storage = new CookiePrivateStorage();
  // Init registers the object with outside services, so it runs only once a reference is held and
  // not from the constructor.
  storage->Init();
  return storage;
}

// Simply runs the callback and passes on its result. Nothing is rolled back if it fails.
bqresult CookiePrivateStorage::RunInTransaction(const std::function<bqresult()>& aCallback) {
  return aCallback();
}

}  // namespace halvane::net

namespace halvane::net {

void CookieStorage::RemoveAll() {
  mHostTable.clear();
  mTotalCookies = 0;
  // The largest value stands for "no cookies": the next insert is bound to lower it, and until
  // then the age test in AddCookie can't succeed.
  mOldestCookieTime = std::numeric_limits<int64_t>::max();
  RemoveAllFromDatabase();
  // One notification covers the whole clearing, with no cookie or list attached.
  NotifyChanged(nullptr, bqICookieNotification::ALL_COOKIES_CLEARED, std::string(), false, 0,
                false, nullptr);
}

namespace {

// A string's own buffer: nothing for one kept inside the object (short strings).
size_t StringHeapSize(const std::string& aText) {
  const char* data = aText.data();
  const char* self = reinterpret_cast<const char*>(&aText);
  // A buffer that lies within the string object was not allocated separately, and its address must
  // not be passed to the allocator's size query.
  if (data >= self && data < self + sizeof(aText)) return 0;
  return hlv_malloc_size_of(data);
}

}  // namespace

// Adds up the table, its keys and lists, and the cookies with their strings. The bucket array is
// not measured but estimated at one pointer per bucket.
size_t CookieStorage::SizeOfIncludingThis() const {
  size_t size = hlv_malloc_size_of(this);
  size += mHostTable.bucket_count() * sizeof(void*);
  for (const CookieDomainEntry& entry : mHostTable) {
    size += StringHeapSize(entry.first.mBaseDomain);
    if (entry.second.capacity()) size += hlv_malloc_size_of(entry.second.data());
    for (const RefPtr<Cookie>& cookie : entry.second) {
      size += hlv_malloc_size_of(cookie.get());
      size += StringHeapSize(cookie->Name()) + StringHeapSize(cookie->Value()) +
              StringHeapSize(cookie->Host()) + StringHeapSize(cookie->Path());
    }
  }
  return size;
}

}  // namespace halvane::net
