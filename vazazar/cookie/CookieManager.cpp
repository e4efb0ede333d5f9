// The cookie manager face of the cookie service: listing, adding, counting and removing cookies
// for the browser's own code, the third-party cookie blocking exceptions, the batched removal of
// recent cookies, the test hooks and the memory report. Main thread only.
#include <algorithm>

#include "intl/idna/DomainNames.h"
#include "kelcom/base/bqError.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/HlvMemory.h"
#include "vazazar/cookie/CookieChecks.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/cookie/CookieService.h"
#include "vazazar/cookie/CookieValidation.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"

namespace halvane::net {

namespace {

// Counts the snapshot entries looked at in one turn, including those skipped as too old, so it
// bounds the length of a turn and not the number of removals.
constexpr size_t kRemoveAllSinceBatch = 10;

std::string ToStd(const bqACString& aText) {
  return std::string(aText.BeginReading(), aText.Length());
}

// A colon cannot occur in a domain name, so text holding one, such as the IPv6 literal "::1", is
// copied unchanged instead of going through the IDNA conversion. Other hosts become ASCII:
// "bücher.example" turns into "xn--bcher-kva.example". On failure the error is returned and aOut
// is left untouched.
bqresult NormalizeHost(const std::string& aHost, std::string& aOut) {
  if (aHost.find(':') != std::string::npos) {
    aOut = aHost;
    return BQ_OK;
  }
  bqCString source(aHost.data(), aHost.size());
  bqCString ascii;
  BQ_TRY(domain_to_ascii(&source, false, &ascii));
  aOut = ToStd(ascii);
  return BQ_OK;
}

bool ParsePattern(std::u16string_view aJSON, permissions::OriginAttributesPattern& aPattern) {
  return aPattern.InitFromJSON(aJSON);
}

// Removes ten cookies of a snapshot per turn of the current thread, then resolves.
class RemoveAllSinceTask final : public bqIRunnable {
  BQ_DECL_ISUPPORTS
 public:
  RemoveAllSinceTask(GenericPromise::Private* aPromise, CookieService* aService,
                     std::vector<RefPtr<Cookie>>&& aCookies, int64_t aSinceUs)
      : mPromise(aPromise), mService(aService), mCookies(std::move(aCookies)),
        mSinceUs(aSinceUs) {}

  // Called directly by RemoveAllSince for the first batch and by the thread's queue for the later
  // ones. With 23 cookies the turns cover entries 0-9, 10-19 and 20-22, and the third resolves the
  // promise. With ten or fewer, or none, the first call resolves it at once.
  bqresult Run() override {
    const size_t end = std::min(mCookies.size(), mIndex + kRemoveAllSinceBatch);
    for (; mIndex < end; ++mIndex) {
      Cookie* cookie = mCookies[mIndex];
      if (cookie->CreationTime() <= mSinceUs) continue;
      // A cookie already gone is not an error for a bulk removal.
      (void)mService->RemoveNative(cookie->Host(), cookie->Name(), cookie->Path(),
                                   &cookie->Attrs(), true, nullptr);
    }
    if (mIndex < mCookies.size()) {
      // The queued reference keeps this task, and with it the snapshot and the promise, alive
      // until the next turn.
      return DispatchToCurrentThreadQueue(RefPtr<bqIRunnable>(this));
    }
    mPromise->Resolve(true, "RemoveAllSinceTask");
    return BQ_OK;
  }

 private:
  ~RemoveAllSinceTask() = default;
  RefPtr<GenericPromise::Private> mPromise;
  // A strong reference, because the service must outlive all the turns of the removal.
  RefPtr<CookieService> mService;
  // Fixed when the task is made: cookies added between turns do not lengthen the work.
  std::vector<RefPtr<Cookie>> mCookies;
  // The next entry to look at; it survives from turn to turn and only grows.
  size_t mIndex = 0;
  int64_t mSinceUs;
};

BQ_IMPL_ISUPPORTS(RemoveAllSinceTask, bqIRunnable)

}  // namespace

// An exception for every first party is stored with "*" in the first-party place, so "b.example"
// is looked up as "*,b.example".
bool ThirdPartyCookieExceptions::MatchesAnyFirstParty(const std::string& aThirdPartySite) const {
  return mKeys.count("*," + aThirdPartySite) != 0;
}

// The key is ordered, first party before the comma and third party after it; swapping the
// arguments asks about a different exception.
bool ThirdPartyCookieExceptions::MatchesPair(const std::string& aFirstPartySite,
                                             const std::string& aThirdPartySite) const {
  return mKeys.count(aFirstPartySite + "," + aThirdPartySite) != 0;
}

// Missing URIs, a missing TLD service or a list not yet initialised all answer false, meaning no
// exception applies.
bool ThirdPartyCookieExceptions::MatchesURIs(bqIEffectiveTLDService* aTLD, bqIURI* aFirstPartyURI,
                                             bqIURI* aThirdPartyURI) const {
  if (!aFirstPartyURI || !aThirdPartyURI || !mInitialized || !aTLD) return false;
  bqCString thirdSite, firstSite;
  if (BQ_FAILED(aTLD->GetSite(aThirdPartyURI, thirdSite))) return false;
  // The wildcard is tried before the first party's site is worked out, so it still matches when
  // GetSite fails for the first-party URI.
  if (MatchesAnyFirstParty(ToStd(thirdSite))) return true;
  if (BQ_FAILED(aTLD->GetSite(aFirstPartyURI, firstSite))) return false;
  return MatchesPair(ToStd(firstSite), ToStd(thirdSite));
}

// Clears the persistent storage only; cookies in the private storage stay. GetCookies and
// GetSessionCookies are limited to the persistent storage in the same way.
bqresult CookieService::RemoveAll() {
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  PersistentStorage()->RemoveAll();
  return BQ_OK;
}

bqresult CookieService::GetCookies(std::vector<RefPtr<Cookie>>& aCookies) {
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  PersistentStorage()->GetAllCookies(aCookies);
  return BQ_OK;
}

bqresult CookieService::GetSessionCookies(std::vector<RefPtr<Cookie>>& aCookies) {
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  PersistentStorage()->GetAllSessionCookies(aCookies);
  return BQ_OK;
}

// Host, name, path and attributes together identify the cookie. The attributes also choose the
// storage, through StorageFor, so they are required. Success does not tell whether a cookie was
// found, as RemoveCookie's outcome is not passed on.
bqresult CookieService::RemoveNative(const std::string& aHost, const std::string& aName,
                                     const std::string& aPath, const OriginAttributes* aAttrs,
                                     bool aFromHttp, const std::string* aOperationId) {
  if (!aAttrs) return BQ_ERROR_FAILURE;
  std::string host, baseDomain;
  BQ_TRY(NormalizeHost(aHost, host));
  // An empty host has no base domain to look up; the lookup is skipped and the removal runs with
  // both strings empty.
  if (!host.empty()) BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, host, baseDomain));
  CookieStorage* storage = StorageFor(*aAttrs);
  if (!storage) return BQ_ERROR_NOT_AVAILABLE;
  // The storage's removal carries no operation identifier of its own yet.
  (void)aOperationId;
  storage->RemoveCookie(baseDomain, *aAttrs, host, aName, aPath, aFromHttp, false);
  return BQ_OK;
}

// Adds without a cookie URI or operation identifier, as an HTTP-side caller. A cookie refused by
// validation counts as a completed call, so BQ_OK alone does not mean that it was stored: callers
// must read the validation's result.
bqresult CookieService::Add(const AddArgs& aArgs, const OriginAttributes& aAttrs,
                            RefPtr<CookieValidationRecord>* aValidation) {
  bqresult rv = AddNative(nullptr, aArgs, &aAttrs, true, nullptr, aValidation);
  // AddNative also returns BQ_ERROR_INVALID_ARG for a null aValidation, and its helpers may fail
  // before a record exists. Requiring a record with a result other than eOK keeps those errors
  // visible.
  if (rv == BQ_ERROR_INVALID_ARG && aValidation && *aValidation &&
      (*aValidation)->Result() != eOK) {
    return BQ_OK;  // the caller reads the reason from the validation
  }
  return rv;
}

// Normalises the host, fills a CookieStruct, validates it and only then creates the cookie and
// gives it to the storage chosen by the attributes. Each earlier failure returns with the storage
// unchanged.
bqresult CookieService::AddNative(bqIURI* aCookieURI, const AddArgs& aArgs,
                                  const OriginAttributes* aAttrs, bool aFromHttp,
                                  const std::string* aOperationId,
                                  RefPtr<CookieValidationRecord>* aValidation) {
  if (!aValidation) return BQ_ERROR_INVALID_ARG;
  if (!aAttrs) return BQ_ERROR_FAILURE;
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  std::string host, baseDomain;
  BQ_TRY(NormalizeHost(aArgs.mHost, host));
  BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, host, baseDomain));
  // One clock reading serves the access time, the base of the creation time and the time given to
  // the storage, so they agree with each other.
  const int64_t nowUs = GetCookieHooks().nowMicros();
  CookieStruct data;
  data.name = aArgs.mName;
  data.value = aArgs.mValue;
  data.host = host;
  data.path = aArgs.mPath;
  data.isHttpOnly = aArgs.mIsHttpOnly;
  data.isSession = aArgs.mIsSession;
  data.isSecure = aArgs.mIsSecure;
  data.isPartitioned = aArgs.mIsPartitioned;
  data.expiry = aArgs.mExpiry;
  data.lastAccessed = nowUs;
  // The creation time comes from NextUniqueCreationTime and not straight from the clock; the
  // update time below copies it, so a new cookie starts with the two equal.
  data.creationTime = Cookie::NextUniqueCreationTime(nowUs);
  data.updateTime = data.creationTime;
  data.sameSite = aArgs.mSameSite;
  data.schemeMap = aArgs.mSchemeMap;
  RefPtr<CookieValidationRecord> validation = new CookieValidationRecord(data);
  validation->CheckHostIndependent();
  *aValidation = validation;
  // The record was handed out just above, before this test, so that a refused caller gets the
  // reason along with the error.
  if (validation->Result() != eOK) return BQ_ERROR_INVALID_ARG;
  RefPtr<Cookie> cookie = Cookie::Create(data, *aAttrs);
  CookieStorage* storage = StorageFor(*aAttrs);
  CookieAddContext context;
  context.mHostURI = aCookieURI;
  context.mFromHttp = aFromHttp;
  // There is no request to judge by here, so a non-empty partition key in the attributes is what
  // marks the cookie as third-party.
  context.mIsThirdParty = !aAttrs->mPartitionKey.empty();
  context.mOperationId = aOperationId;
  storage->AddCookie(nullptr, baseDomain, *aAttrs, cookie, nowUs, context);
  return BQ_OK;
}

// The host is used as given, without NormalizeHost, so the caller must pass it in the ASCII form
// in which it was stored. A cookie that is not found is no error: the result is BQ_OK with a null
// cookie.
bqresult CookieService::GetCookieNative(const std::string& aHost, const std::string& aPath,
                                        const std::string& aName, const OriginAttributes* aAttrs,
                                        RefPtr<Cookie>* aCookie) {
  if (!aAttrs || !aCookie) return BQ_ERROR_INVALID_ARG;
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  std::string baseDomain;
  BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, aHost, baseDomain));
  CookiePosition position;
  *aCookie = nullptr;
  if (StorageFor(*aAttrs)->FindCookie(baseDomain, *aAttrs, aHost, aName, aPath, &position)) {
    *aCookie = position.Get();
  }
  return BQ_OK;
}

// Wraps GetCookieNative, so the same host form is needed; on an error aExists is not written.
bqresult CookieService::CookieExistsNative(const std::string& aHost, const std::string& aPath,
                                           const std::string& aName,
                                           const OriginAttributes* aAttrs, bool* aExists) {
  if (!aExists) return BQ_ERROR_INVALID_ARG;
  RefPtr<Cookie> cookie;
  BQ_TRY(GetCookieNative(aHost, aPath, aName, aAttrs, &cookie));
  *aExists = cookie != nullptr;
  return BQ_OK;
}

// Counts what the storage keeps under the host's base domain and these exact attributes, not only
// cookies whose host equals aHost.
bqresult CookieService::CountCookiesFromHostNative(const std::string& aHost,
                                                   const OriginAttributes* aAttrs,
                                                   uint32_t* aCount) {
  if (!aAttrs || !aCount) return BQ_ERROR_INVALID_ARG;
  std::string host, baseDomain;
  BQ_TRY(NormalizeHost(aHost, host));
  BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, host, baseDomain));
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  std::vector<RefPtr<Cookie>> cookies;
  StorageFor(*aAttrs)->CookiesForKey(baseDomain, *aAttrs, cookies);
  *aCount = uint32_t(cookies.size());
  return BQ_OK;
}

// Tells whether at least one unexpired cookie exists for the site's base domain under attributes
// that match the pattern. It stops at the first one found, and the answer is set to false up
// front, so later errors leave false behind.
bqresult CookieService::HasCookiesForSite(const std::string& aSite,
                                          std::u16string_view aPatternJSON, bool* aHas) {
  if (!aHas) return BQ_ERROR_INVALID_ARG;
  *aHas = false;
  permissions::OriginAttributesPattern pattern;
  if (!ParsePattern(aPatternJSON, pattern)) return BQ_ERROR_INVALID_ARG;
  std::string site, baseDomain;
  BQ_TRY(NormalizeHost(aSite, site));
  BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, site, baseDomain));
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  // One storage is searched, never both. A pattern that names a private browsing id other than 0
  // selects the private storage; an id of 0, or a pattern that leaves the id out, selects the
  // persistent one. The pattern methods below choose in the same way.
  CookieStorage* storage = (pattern.mHasPrivateBrowsingId && pattern.mPrivateBrowsingId != 0)
                               ? mPrivateStorage.get()
                               : PersistentStorage();
  // Expiry is kept in milliseconds while the clock gives microseconds, hence the division. A
  // cookie whose expiry equals the current millisecond counts as expired.
  const int64_t nowMs = GetCookieHooks().nowMicros() / 1000;
  // The whole table is walked because a pattern can match several sets of attributes, so there is
  // no single key to look up.
  for (const CookieDomainEntry& entry : storage->Table()) {
    if (entry.first.mBaseDomain != baseDomain || !pattern.Matches(entry.first.mAttrs)) continue;
    for (const RefPtr<Cookie>& cookie : entry.second) {
      if (cookie->Expiry() > nowMs) {
        *aHas = true;
        return BQ_OK;
      }
    }
  }
  return BQ_OK;
}

bqresult CookieService::GetCookiesFromHostNative(const std::string& aHost,
                                                 const OriginAttributes& aAttrs, bool aSorted,
                                                 std::vector<RefPtr<Cookie>>& aCookies) {
  std::string host, baseDomain;
  BQ_TRY(NormalizeHost(aHost, host));
  BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, host, baseDomain));
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  StorageFor(aAttrs)->CookiesForKey(baseDomain, aAttrs, aCookies);
  // The stable sort keeps cookies that CookieOrder::Sending ranks equal in their earlier order. It
  // covers the whole vector, including whatever the caller had already put there.
  if (aSorted) std::stable_sort(aCookies.begin(), aCookies.end(), CookieOrder::Sending);
  return BQ_OK;
}

// An empty host means no domain filter, so all entries with matching attributes are returned. With
// a host, the filter is its base domain, and cookies of sibling hosts under that domain come back
// too.
bqresult CookieService::GetCookiesWithOriginAttributes(std::u16string_view aPatternJSON,
                                                       const std::string& aHost, bool aSorted,
                                                       std::vector<RefPtr<Cookie>>& aCookies) {
  permissions::OriginAttributesPattern pattern;
  if (!ParsePattern(aPatternJSON, pattern)) return BQ_ERROR_INVALID_ARG;
  std::string host, baseDomain;
  BQ_TRY(NormalizeHost(aHost, host));
  if (!host.empty()) BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, host, baseDomain));
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  CookieStorage* storage = (pattern.mHasPrivateBrowsingId && pattern.mPrivateBrowsingId != 0)
                               ? mPrivateStorage.get()
                               : PersistentStorage();
  for (const CookieDomainEntry& entry : storage->Table()) {
    if (!pattern.Matches(entry.first.mAttrs)) continue;
    if (!baseDomain.empty() && entry.first.mBaseDomain != baseDomain) continue;
    // Entries are appended, so the caller's vector should be empty if only these results are
    // wanted.
    aCookies.insert(aCookies.end(), entry.second.begin(), entry.second.end());
  }
  if (aSorted) std::stable_sort(aCookies.begin(), aCookies.end(), CookieOrder::Sending);
  return BQ_OK;
}

// The base domain stays empty for an empty host, and the storage is then asked to remove by
// pattern with no domain named.
bqresult CookieService::RemoveCookiesWithOriginAttributes(std::u16string_view aPatternJSON,
                                                          const std::string& aHost) {
  permissions::OriginAttributesPattern pattern;
  if (!ParsePattern(aPatternJSON, pattern)) return BQ_ERROR_INVALID_ARG;
  std::string host, baseDomain;
  BQ_TRY(NormalizeHost(aHost, host));
  if (!host.empty()) BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, host, baseDomain));
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  CookieStorage* storage = (pattern.mHasPrivateBrowsingId && pattern.mPrivateBrowsingId != 0)
                               ? mPrivateStorage.get()
                               : PersistentStorage();
  storage->RemoveCookiesWithOriginAttributes(pattern, baseDomain);
  return BQ_OK;
}

// Unlike the removal above, this passes the host itself next to the base domain, and an empty host
// is not exempt from the base domain lookup, whose error would end the call.
bqresult CookieService::RemoveCookiesFromExactHost(const std::string& aHost,
                                                   std::u16string_view aPatternJSON) {
  permissions::OriginAttributesPattern pattern;
  if (!ParsePattern(aPatternJSON, pattern)) return BQ_ERROR_INVALID_ARG;
  std::string host, baseDomain;
  BQ_TRY(NormalizeHost(aHost, host));
  BQ_TRY(CookieChecks::BaseDomainForHost(mTLDService, host, baseDomain));
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  CookieStorage* storage = (pattern.mHasPrivateBrowsingId && pattern.mPrivateBrowsingId != 0)
                               ? mPrivateStorage.get()
                               : PersistentStorage();
  storage->RemoveCookiesFromExactHost(host, baseDomain, pattern);
  return BQ_OK;
}

// Takes a snapshot of the persistent cookies and removes those created strictly after aSinceUs, in
// microseconds, ten entries per turn. The first batch runs before this method returns, so for a
// short snapshot the promise may already be resolved when the caller gets it.
bqresult CookieService::RemoveAllSince(int64_t aSinceUs, RefPtr<GenericPromise>* aPromise) {
  if (!aPromise) return BQ_ERROR_INVALID_ARG;
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  std::vector<RefPtr<Cookie>> cookies;
  PersistentStorage()->GetAllCookies(cookies);
  RefPtr<GenericPromise::Private> promise = new GenericPromise::Private("RemoveAllSince");
  *aPromise = promise.get();
  RefPtr<RemoveAllSinceTask> task =
      new RemoveAllSinceTask(promise, this, std::move(cookies), aSinceUs);
  return task->Run();
}

// A closed storage gives BQ_OK with nothing added, where the other listing methods report an
// error. A cookie created exactly at aSinceUs is included, and the result is put in creation
// order.
bqresult CookieService::GetCookiesSince(int64_t aSinceUs, std::vector<RefPtr<Cookie>>& aCookies) {
  if (!mPersistentStorage) return BQ_OK;
  std::vector<RefPtr<Cookie>> all;
  PersistentStorage()->GetAllCookies(all);
  for (RefPtr<Cookie>& cookie : all) {
    if (cookie->CreationTime() >= aSinceUs) aCookies.push_back(std::move(cookie));
  }
  std::stable_sort(aCookies.begin(), aCookies.end(), CookieOrder::Creation);
  return BQ_OK;
}

// The strings are stored as given and must already have the "first,third" or "*,third" form that
// the lookups build; any other spelling never matches.
void CookieService::AddThirdPartyCookieBlockingExceptions(const std::vector<std::string>& aKeys) {
  for (const std::string& key : aKeys) mExceptions.Insert(key);
}

void CookieService::RemoveThirdPartyCookieBlockingExceptions(
    const std::vector<std::string>& aKeys) {
  for (const std::string& key : aKeys) mExceptions.Erase(key);
}

// assign replaces the previous content of aKeys.
void CookieService::TestGet3PCBExceptions(std::vector<std::string>& aKeys) {
  aKeys.assign(mExceptions.Keys().begin(), mExceptions.Keys().end());
}

bqresult CookieService::TestCloseCookieDB() {
  if (!mPersistentStorage) return BQ_OK;
  // The storages are moved out of the members before closing, so from here on the other methods
  // find no persistent storage and return early. The local references keep the objects alive until
  // Close has run on each of them.
  RefPtr<CookieStorage> persistent = std::move(mPersistentStorage);
  RefPtr<CookieStorage> priv = std::move(mPrivateStorage);
  RefPtr<CookieStorage> retired = std::move(mRetiredStorage);
  for (CookieStorage* storage : {priv.get(), persistent.get(), retired.get()}) {
    if (storage) storage->Close();
  }
  return BQ_OK;
}

bqresult CookieService::TestOpenCookieDB() {
  InitCookieStorages();
  return BQ_OK;
}

// The cap preference is in seconds and both times are in milliseconds. With a cap of 100 and the
// clock at 5,000,000 ms the limit is 5,100,000: an expiry of 9,000,000 is cut to that, while
// 5,050,000 is kept. A cap of 0 turns capping off.
bqresult CookieService::MaybeCapExpiry(int64_t aExpiryMs, int64_t* aCapped) {
  if (!aCapped) return BQ_ERROR_INVALID_ARG;
  const int64_t cap = StaticPrefMirrors::network_cookie_maxageCap();
  if (cap == 0) {
    *aCapped = aExpiryMs;
    return BQ_OK;
  }
  const int64_t limit = GetCookieHooks().nowMicros() / 1000 + cap * 1000;
  *aCapped = std::min(limit, aExpiryMs);
  return BQ_OK;
}

// An empty std::function is refused here, since calling one would throw std::bad_function_call.
bqresult CookieService::RunInTransaction(const std::function<bqresult()>& aCallback) {
  if (!aCallback) return BQ_ERROR_INVALID_ARG;
  if (!mPersistentStorage) return BQ_ERROR_NOT_AVAILABLE;
  return PersistentStorage()->RunInTransaction(aCallback);
}

bqresult CookieService::CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                                       bool) {
  // Starts with the service object's own heap block and adds the storages that exist, so a report
  // can also be made while the database is closed.
  size_t size = hlv_malloc_size_of(this);
  if (mPersistentStorage) size += mPersistentStorage->SizeOfIncludingThis();
  if (mPrivateStorage) size += mPrivateStorage->SizeOfIncludingThis();
  return aHandleReport->Callback(bqCString(), bqCString("explicit/cookie-service"),
                                 bqIMemoryReporter::KIND_HEAP, bqIMemoryReporter::UNITS_BYTES,
                                 int64_t(size), bqCString("Memory used by the cookie service."),
                                 aData);
}

// Hands out the one shared service instead of making a new object for each request. QueryInterface
// adds the reference the caller receives; the local one is dropped on return.
bqresult CookieService::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  RefPtr<CookieService> service = GetSingleton();
  if (!service) return BQ_ERROR_NOT_AVAILABLE;
  return service->QueryInterface(aIID, aResult);
}

}  // namespace halvane::net
