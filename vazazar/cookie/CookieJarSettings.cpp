/*
 * Carries the cookie rules of a load: the behaviour, the partition key, a few flags and the cookie
 * permissions already asked for. The behaviour is taken from preferences or given at creation, so
 * a later preference change does not alter the stored value. CookiePermission fills a cache that
 * keeps answers stable for the object's life, and SetPartitionKey derives the key from a URI; both
 * set mToBeMerged. Write and Read move the state through a stream and must agree on field order.
 * Creation, permission lookups and streaming belong to the main thread.
 */
#include "vazazar/cookie/CookieJarSettings.h"

#include <string>
#include <utility>

#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/base/bqIURI.h"
#include "vazazar/cookie/CookieNeighbours.h"
#include "vazazar/dns/EffectiveTLDService.h"

namespace halvane::net {

using permissions::bqIPrincipal;

namespace {

// Only the user-value test of the behaviour choice goes through the preference names; every
// value is read from its mirror, as settings are made for each request without a channel.
constexpr const char* kBehaviorPref = "network.cookie.cookieBehavior";
constexpr const char* kBehaviorPrivatePref = "network.cookie.cookieBehavior.pbmode";

// A site's cached cookie permission: immutable, for the principal exactly as given.
class CachedCookiePermission final : public bqIPermission {
  BQ_DECL_THREADSAFE_ISUPPORTS
 public:
  CachedCookiePermission(bqIPrincipal* aPrincipal, uint32_t aCapability)
      : mPrincipal(aPrincipal), mCapability(aCapability) {}

  // forget() passes a reference of its own to the caller, who must release it; mPrincipal keeps
  // the one held here.
  bqresult GetPrincipal(bqIPrincipal** aPrincipal) override {
    *aPrincipal = bqCOMPtr<bqIPrincipal>(mPrincipal).forget();
    return BQ_OK;
  }
  bqresult GetType(bqACString& aType) override {
    aType.AssignChars("cookie", 6);
    return BQ_OK;
  }
  bqresult GetCapability(uint32_t* aValue) override {
    if (!aValue) return BQ_ERROR_INVALID_ARG;
    *aValue = mCapability;
    return BQ_OK;
  }
  // The cached entry has no lifetime or history of its own, so it reports that it never expires,
  // and zero for the times and the browser id below.
  bqresult GetExpireType(uint32_t* aValue) override {
    if (!aValue) return BQ_ERROR_INVALID_ARG;
    *aValue = bqIPermissionManager::EXPIRE_NEVER;
    return BQ_OK;
  }
  bqresult GetExpireTime(int64_t* aValue) override {
    if (!aValue) return BQ_ERROR_INVALID_ARG;
    *aValue = 0;
    return BQ_OK;
  }
  bqresult GetModificationTime(int64_t* aValue) override {
    if (!aValue) return BQ_ERROR_INVALID_ARG;
    *aValue = 0;
    return BQ_OK;
  }
  bqresult GetBrowserId(uint64_t* aValue) override {
    if (!aValue) return BQ_ERROR_INVALID_ARG;
    *aValue = 0;
    return BQ_OK;
  }
  bqresult Matches(bqIPrincipal* aPrincipal, bool aExactHost, bool* aResult) override {
    if (!aPrincipal || !aResult) return BQ_ERROR_INVALID_ARG;
    *aResult = mPrincipal->EqualsForPermission(aPrincipal, aExactHost);
    return BQ_OK;
  }
  // The URI is given the stored principal's origin attributes, so the comparison turns on the site
  // and not on the container or partition. If no principal can be made, the error is returned and
  // aResult stays unset.
  bqresult MatchesURI(bqIURI* aURI, bool aExactHost, bool* aResult) override {
    if (!aURI || !aResult) return BQ_ERROR_INVALID_ARG;
    bqCOMPtr<bqIPrincipal> principal;
    BQ_TRY(permissions::CreateContentPrincipal(aURI, mPrincipal->Attributes(),
                                               getter_AddRefs(principal)));
    *aResult = mPrincipal->EqualsForPermission(principal, aExactHost);
    return BQ_OK;
  }

 private:
  // Private because the object is reference counted: Release is what deletes it.
  ~CachedCookiePermission() = default;
  const bqCOMPtr<bqIPrincipal> mPrincipal;
  const uint32_t mCapability;
};

BQ_IMPL_ISUPPORTS(CachedCookiePermission, bqIPermission)

// The principal's text in the stream: its origin with the attribute suffix. Only content
// principals have one that reads back.
bqresult PrincipalToText(bqIPrincipal* aPrincipal, std::string& aText) {
  if (!aPrincipal || aPrincipal->GetKind() != bqIPrincipal::Kind::Content) {
    return BQ_ERROR_FAILURE;
  }
  return aPrincipal->GetOrigin(aText);
}

// Splits the attribute suffix from the origin, builds a content principal from the two and renders
// it again for comparison. Null from any step makes Read drop that one entry.
bqCOMPtr<bqIPrincipal> PrincipalFromText(std::string_view aText) {
  permissions::OriginAttributes attrs;
  std::string origin;
  bqCOMPtr<bqIPrincipal> principal;
  if (aText.empty() || !attrs.PopulateFromOrigin(aText, origin) ||
      BQ_FAILED(permissions::CreateContentPrincipalFromSpec(origin, attrs,
                                                            getter_AddRefs(principal))) ||
      !principal || principal->GetKind() != bqIPrincipal::Kind::Content) {
    return nullptr;
  }
  // A text that is not the principal's own origin (a path, a default port, other spelling) would
  // not write back as it was read.
  std::string again;
  if (BQ_FAILED(principal->GetOrigin(again)) || again != aText) return nullptr;
  return principal;
}

// The single reject-everything object, created by the first GetBlockingAll and released at
// shutdown.
RefPtr<CookieJarSettings> sBlockingAll;

}  // namespace

BQ_IMPL_ISUPPORTS(CookieJarSettings, bqICookieJarSettings, bqISerializable)

CookieJarSettings::CookieJarSettings(uint32_t aBehavior, bool aIsFirstPartyIsolated,
                                     bool aShouldResistFingerprinting, State aState)
    : mCookieBehavior(aBehavior),
      mIsFirstPartyIsolated(aIsFirstPartyIsolated),
      mShouldResistFingerprinting(aShouldResistFingerprinting),
      mState(aState) {}

// On the main thread ordinary member destruction is enough. Elsewhere the array is moved into the
// runnable, so the member is empty by the time it is destroyed here.
CookieJarSettings::~CookieJarSettings() {
  // The permission objects hold main-thread principals: they are released there.
  if (!BQ_IsMainThread() && !mCookiePermissions.IsEmpty()) {
    (void)DispatchToMainThread(NewRunnableFunction(
        "CookieJarSettings::ReleasePermissions",
        [permissions = std::move(mCookiePermissions)]() mutable { permissions.Clear(); }));
  }
}

uint32_t CookieJarSettings::GetCookieBehavior(bool aIsPrivate) {
  uint32_t behavior = uint32_t(StaticPrefMirrors::network_cookie_cookieBehavior());
  if (aIsPrivate) {
    // Private windows use their own preference if the user set it or set neither. If the user
    // changed just the regular one, that choice holds in private windows too: regular set to 2 and
    // the private one untouched gives 2.
    if (Preferences::HasUserValue(kBehaviorPrivatePref) ||
        !Preferences::HasUserValue(kBehaviorPref)) {
      behavior = uint32_t(StaticPrefMirrors::network_cookie_cookieBehavior_pbmode());
    }
  }
  // First-party isolation and foreign partitioning are not combined: with isolation on, 5 is
  // turned into 4.
  if (behavior == BEHAVIOR_PARTITION_FOREIGN && StaticPrefMirrors::privacy_firstparty_isolate()) {
    behavior = BEHAVIOR_REJECT_TRACKER;
  }
  return behavior;
}

// Reads the behaviour and the isolation flag from preferences now; the object keeps these values
// afterwards.
RefPtr<CookieJarSettings> CookieJarSettings::Create(int aMode, bool aShouldResistFingerprinting) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  // The mode arrives as a plain int, so values outside the enum are possible and stop the process.
  if (aMode != eRegular && aMode != ePrivate) HLV_CRASH("Unexpected create mode.");
  return RefPtr<CookieJarSettings>(new CookieJarSettings(
      GetCookieBehavior(aMode == ePrivate), StaticPrefMirrors::privacy_firstparty_isolate(),
      aShouldResistFingerprinting, State::Progressive));
}

// Takes the behaviour and isolation flag exactly as given, without consulting preferences or
// turning partitioning into tracker rejection as GetCookieBehavior does.
RefPtr<CookieJarSettings> CookieJarSettings::Create(uint32_t aBehavior,
                                                    const bqAString& aPartitionKey,
                                                    bool aIsFirstPartyIsolated,
                                                    bool aIsOnContentBlockingAllowList,
                                                    bool aShouldResistFingerprinting) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  RefPtr<CookieJarSettings> settings(new CookieJarSettings(
      aBehavior, aIsFirstPartyIsolated, aShouldResistFingerprinting, State::Progressive));
  settings->mPartitionKey.AssignChars(aPartitionKey.BeginReading(), aPartitionKey.Length());
  settings->mIsOnContentBlockingAllowList = aIsOnContentBlockingAllowList;
  return settings;
}

// Later calls return the object the first one built, with the fingerprinting and isolation flags
// of that moment.
RefPtr<CookieJarSettings> CookieJarSettings::GetBlockingAll(bool aShouldResistFingerprinting) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  if (!sBlockingAll) {
    sBlockingAll =
        new CookieJarSettings(BEHAVIOR_REJECT, StaticPrefMirrors::privacy_firstparty_isolate(),
                              aShouldResistFingerprinting, State::Fixed);
    ClearOnShutdown(&sBlockingAll);
  }
  return sBlockingAll;
}

// QueryInterface takes the caller's reference before the local one goes away. aResult is nulled
// first, so a failure leaves no stale pointer.
bqresult CookieJarSettings::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  *aResult = nullptr;
  RefPtr<CookieJarSettings> settings = Create(eRegular, false);
  return settings->QueryInterface(aIID, aResult);
}

bqresult CookieJarSettings::GetCookieBehavior(uint32_t* aBehavior) {
  *aBehavior = mCookieBehavior;
  return BQ_OK;
}
bqresult CookieJarSettings::GetIsFirstPartyIsolated(bool* aResult) {
  *aResult = mIsFirstPartyIsolated;
  return BQ_OK;
}
bqresult CookieJarSettings::GetShouldResistFingerprinting(bool* aResult) {
  *aResult = mShouldResistFingerprinting;
  return BQ_OK;
}
bqresult CookieJarSettings::GetRejectThirdPartyContexts(bool* aResult) {
  *aResult = mCookieBehavior == BEHAVIOR_REJECT_TRACKER ||
             mCookieBehavior == BEHAVIOR_PARTITION_FOREIGN;
  return BQ_OK;
}
// For the partitioning behaviour the answer follows the preference at the time of the call, unlike
// the stored behaviour, so it can change during the object's life.
bqresult CookieJarSettings::GetLimitForeignContexts(bool* aResult) {
  *aResult = mCookieBehavior == BEHAVIOR_LIMIT_FOREIGN ||
             (mCookieBehavior == BEHAVIOR_PARTITION_FOREIGN &&
              StaticPrefMirrors::privacy_dynamic_firstparty_limitForeign());
  return BQ_OK;
}
bqresult CookieJarSettings::GetBlockingAllThirdPartyContexts(bool* aResult) {
  *aResult = mCookieBehavior == BEHAVIOR_REJECT_FOREIGN ||
             mCookieBehavior == BEHAVIOR_LIMIT_FOREIGN;
  return BQ_OK;
}
bqresult CookieJarSettings::GetBlockingAllContexts(bool* aResult) {
  *aResult = mCookieBehavior == BEHAVIOR_REJECT;
  return BQ_OK;
}
bqresult CookieJarSettings::GetPartitionForeign(bool* aResult) {
  *aResult = mCookieBehavior == BEHAVIOR_PARTITION_FOREIGN;
  return BQ_OK;
}
// Works in one direction: false changes nothing, and true is ignored under first-party isolation.
// Success is returned in each case, so read GetPartitionForeign to learn the outcome.
bqresult CookieJarSettings::SetPartitionForeign(bool aValue) {
  if (aValue && !mIsFirstPartyIsolated) mCookieBehavior = BEHAVIOR_PARTITION_FOREIGN;
  return BQ_OK;
}
bqresult CookieJarSettings::GetIsOnContentBlockingAllowList(bool* aResult) {
  *aResult = mIsOnContentBlockingAllowList;
  return BQ_OK;
}
bqresult CookieJarSettings::GetPartitionKey(bqAString& aKey) {
  aKey.AssignChars(mPartitionKey.BeginReading(), mPartitionKey.Length());
  return BQ_OK;
}
// Until a key has been set this fails and leaves aKey alone; afterwards aKey's old content is
// replaced, not extended.
bqresult CookieJarSettings::GetFingerprintingRandomizationKey(bqTArray<uint8_t>& aKey) {
  if (!mFingerprintingRandomizationKey) return BQ_ERROR_NOT_AVAILABLE;
  aKey.Clear();
  aKey.AppendElements(mFingerprintingRandomizationKey->data(),
                      mFingerprintingRandomizationKey->size());
  return BQ_OK;
}

void CookieJarSettings::SetFingerprintingRandomizationKey(const std::vector<uint8_t>& aKey) {
  mFingerprintingRandomizationKey = aKey;
}

// The first answer for a site is kept, so a permission changed later does not show through this
// object. Lookup goes through the cached entries in order and asks the hook if none matches.
bqresult CookieJarSettings::CookiePermission(bqIPrincipal* aPrincipal, uint32_t* aCapability) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  if (!aPrincipal || !aCapability) return BQ_ERROR_INVALID_ARG;
  *aCapability = bqIPermissionManager::UNKNOWN_ACTION;
  for (const bqCOMPtr<bqIPermission>& permission : mCookiePermissions) {
    bool match = false;
    // A lookup that fails counts as no match, and the search goes on. The false asks for a match
    // that is not limited to the exact host.
    if (BQ_SUCCEEDED(permission->Matches(aPrincipal, false, &match)) && match) {
      return permission->GetCapability(aCapability);
    }
  }
  // An error leaves here before anything is cached, so the next call asks again.
  BQ_TRY(GetCookieHooks().testCookiePermission(aPrincipal, aCapability));
  // Whatever the hook answered is cached, including that no permission is known.
  mCookiePermissions.AppendElement(
      bqCOMPtr<bqIPermission>(new CachedCookiePermission(aPrincipal, *aCapability)));
  mToBeMerged = true;
  return BQ_OK;
}

bqresult CookieJarSettings::SetPartitionKey(bqIURI* aURI) {
  if (!aURI) return BQ_ERROR_INVALID_ARG;
  bqCString scheme, site;
  BQ_TRY(aURI->GetScheme(scheme));
  RefPtr<bqIEffectiveTLDService> tld;
  if (BQ_FAILED(EffectiveTLDService::GetOrCreate(bqIEffectiveTLDService::kIID,
                                                 reinterpret_cast<void**>(getter_AddRefs(tld)))) ||
      !tld || BQ_FAILED(tld->GetBaseDomain(aURI, 0, site))) {
    // Hosts without a base domain (IP addresses, single labels) are their own site.
    BQ_TRY(aURI->GetAsciiHost(site));
  }
  std::u16string key = u"(";
  for (const char* p = scheme.BeginReading(); p != scheme.BeginReading() + scheme.Length(); ++p) {
    // Widening through uint8_t keeps a byte of 0x80 or more from being sign-extended into a
    // different char16_t.
    key += char16_t(uint8_t(*p));
  }
  key += u',';
  for (const char* p = site.BeginReading(); p != site.BeginReading() + site.Length(); ++p) {
    key += char16_t(uint8_t(*p));
  }
  key += u')';
  mPartitionKey.AssignChars(key.data(), key.size());
  mToBeMerged = true;
  return BQ_OK;
}

// Replaces the behaviour and the key; the isolation and fingerprinting flags keep their values
// from creation.
bqresult CookieJarSettings::InitWithURI(bqIURI* aURI, bool aIsPrivate) {
  if (!aURI) return BQ_ERROR_INVALID_ARG;
  mCookieBehavior = GetCookieBehavior(aIsPrivate);
  return SetPartitionKey(aURI);
}

// The order and width of these writes form the stream format, so any change needs the same change
// in Read. The fingerprinting randomization key and mToBeMerged are not written.
bqresult CookieJarSettings::Write(bqIObjectOutputStream* aStream) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  if (!aStream) return BQ_ERROR_INVALID_ARG;
  BQ_TRY(aStream->Write32(mCookieBehavior));
  BQ_TRY(aStream->WriteBoolean(mIsFirstPartyIsolated));
  BQ_TRY(aStream->WriteBoolean(mShouldResistFingerprinting));
  BQ_TRY(aStream->WriteBoolean(mState == State::Fixed));
  BQ_TRY(aStream->WriteBoolean(mIsOnContentBlockingAllowList));
  BQ_TRY(aStream->WriteWStringZ(mPartitionKey.BeginReading()));

  // Entries whose principal or capability cannot be reported are left out, so that the count
  // is always the number of entries that follow it.
  std::vector<std::pair<std::string, uint32_t>> entries;
  for (const bqCOMPtr<bqIPermission>& permission : mCookiePermissions) {
    bqCOMPtr<bqIPrincipal> principal;
    std::string text;
    uint32_t capability = 0;
    if (BQ_FAILED(permission->GetPrincipal(getter_AddRefs(principal))) || !principal ||
        BQ_FAILED(PrincipalToText(principal, text)) ||
        BQ_FAILED(permission->GetCapability(&capability))) {
      continue;
    }
    entries.emplace_back(std::move(text), capability);
  }
  BQ_TRY(aStream->Write32(static_cast<uint32_t>(entries.size())));
  for (const auto& [text, capability] : entries) {
    BQ_TRY(aStream->WriteStringZ(text.c_str()));
    BQ_TRY(aStream->Write32(capability));
  }
  return BQ_OK;
}

// Fields are assigned as they are read, so after an error the object can hold a mix of old and new
// values. The permissions are collected aside and replace the old ones once all entries have been
// read.
bqresult CookieJarSettings::Read(bqIObjectInputStream* aStream) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  if (!aStream) return BQ_ERROR_INVALID_ARG;
  BQ_TRY(aStream->Read32(&mCookieBehavior));
  BQ_TRY(aStream->ReadBoolean(&mIsFirstPartyIsolated));
  BQ_TRY(aStream->ReadBoolean(&mShouldResistFingerprinting));
  bool isFixed = false;
  BQ_TRY(aStream->ReadBoolean(&isFixed));
  mState = isFixed ? State::Fixed : State::Progressive;
  BQ_TRY(aStream->ReadBoolean(&mIsOnContentBlockingAllowList));
  BQ_TRY(aStream->ReadString(mPartitionKey));

  uint32_t count = 0;
  BQ_TRY(aStream->Read32(&count));
  PermissionArray permissions;
  for (uint32_t i = 0; i < count; ++i) {
    bqCString text;
    uint32_t capability = 0;
    BQ_TRY(aStream->ReadCString(text));
    BQ_TRY(aStream->Read32(&capability));
    bqCOMPtr<bqIPrincipal> principal =
        PrincipalFromText(std::string_view(text.BeginReading(), text.Length()));
    // Text and capability have both been consumed by now, so skipping an entry keeps the stream
    // aligned with the next one.
    if (!principal) continue;
    permissions.AppendElement(
        bqCOMPtr<bqIPermission>(new CachedCookiePermission(principal, capability)));
  }
  // A count of zero leaves the cached permissions as they were. If entries came but none gave a
  // principal, the list becomes empty.
  if (count != 0) mCookiePermissions = std::move(permissions);
  return BQ_OK;
}

}  // namespace halvane::net
