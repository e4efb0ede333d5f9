/*
 * Implements the URL-classifier features: each ties lists of tables and hosts, read from
 * preferences, to what is done with a channel whose URL is found in them. Most are singletons that
 * a MaybeCreate call with suitable preferences and channel, or a lookup by name, creates on
 * demand; creation registers preference callbacks and an exception-list observer, and
 * UrlClassifierFeatureShutdownAll has to undo this. On a match, ProcessChannel marks the channel
 * (annotation), may block it (protection), counts it (e-mail data collection) or cancels it
 * (harmful add-ons), and tells the caller through aShouldContinue whether to go on. Lookup-only
 * features and table sets supply lists without such channel conditions, and the functions at the
 * end gather all kinds by name or into arrays.
 */
#include "vazazar/url-classifier/UrlClassifierFeatures.h"

#include <algorithm>
#include <string>
#include <string_view>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/dns/bqIEffectiveTLDService.h"
#include "vazazar/url-classifier/ChannelClassifierService.h"
#include "vazazar/url-classifier/UrlClassifierLog.h"
#include "vazazar/url-classifier/UrlClassifierNeighbours.h"

namespace halvane::net {

namespace CBE = ContentBlockingEvent;
using CC = bqIClassifiedChannel;

// Turns a comma-separated preference into a sorted list without empty or repeated names: "b,a,,b"
// becomes "a", "b". Spaces are not trimmed, so "a, b" yields the names " b" and "a".
void SplitTableNames(const bqACString& aValue, bqCStringArray& aNames) {
  aNames.Clear();
  std::vector<std::string> pieces;
  std::string_view text(aValue.get(), aValue.Length());
  while (!text.empty()) {
    const size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    if (!piece.empty()) {
      pieces.emplace_back(piece);
    }
    // With no comma left the text becomes empty and the loop ends; a trailing comma leaves empty
    // text as well and adds no name.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
  }
  std::sort(pieces.begin(), pieces.end());
  // std::unique drops only neighbouring duplicates, so this depends on the sort just before it.
  pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
  for (const std::string& piece : pieces) {
    aNames.AppendElement(bqCString(piece.data(), piece.size()));
  }
}

// Reads the switch of one protection for a channel. The selectors are 0 tracking, 1 cryptomining,
// 2 fingerprinting, 3 social tracking and 4 e-mail tracking; the MaybeCreate methods pass them as
// plain numbers, so the numbering has to stay in step with them. A null channel or an unknown
// selector reads as off.
bool GetBoolPrefScoped(uint8_t aSelector, bqIChannel* aChannel) {
  if (!aChannel) {
    return false;
  }
  bool value = false;
  // A value supplied by the hook for this channel is final, even when it is false; the global
  // preferences are read only if the hook has none.
  if (GetUrlClassifierHooks().scopedBoolPref(aSelector, aChannel, &value)) {
    return value;
  }
  // Private browsing matters for selectors 0 and 4 alone, which have an extra preference that
  // turns them on just for private windows.
  const bool isPrivate = ChannelUsesPrivateBrowsing(aChannel);
  switch (aSelector) {
    case 0:
      return StaticPrefMirrors::privacy_trackingprotection_enabled() ||
             (isPrivate && StaticPrefMirrors::privacy_trackingprotection_pbmode_enabled());
    case 1:
      return StaticPrefMirrors::privacy_trackingprotection_cryptomining_enabled();
    case 2:
      return StaticPrefMirrors::privacy_trackingprotection_fingerprinting_enabled();
    case 3:
      return StaticPrefMirrors::privacy_trackingprotection_socialtracking_enabled();
    case 4:
      return StaticPrefMirrors::privacy_trackingprotection_emailtracking_enabled() ||
             (isPrivate &&
              StaticPrefMirrors::privacy_trackingprotection_emailtracking_pbmode_enabled());
    default:
      return false;
  }
}

// ---- UrlClassifierFeaturePrefBase -------------------------------------------------------------

UrlClassifierFeaturePrefBase::UrlClassifierFeaturePrefBase(const FeaturePrefNames& aNames)
    : mNames(aNames), mName(aNames.mName) {}

UrlClassifierFeaturePrefBase::~UrlClassifierFeaturePrefBase() = default;

// Answers for two interfaces, the feature itself and the exception-list observer, since the same
// object is handed to the exception-list service as its observer.
bqresult UrlClassifierFeaturePrefBase::QueryInterface(const bqIID& aIID, void** aResult) {
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<UrlClassifierFeaturePrefBase, bqIUrlClassifierFeature,
                                  bqIUrlClassifierExceptionListObserver>(this));
}

// The count is changed only on the main thread, as asserted here and in Release, even though the
// table lists have a lock of their own.
uint32_t UrlClassifierFeaturePrefBase::AddRef() {
  HLV_ASSERT(BQ_IsMainThread(), "URL-classifier features live on the main thread");
  return static_cast<uint32_t>(++mRefCnt);
}

uint32_t UrlClassifierFeaturePrefBase::Release() {
  HLV_ASSERT(BQ_IsMainThread(), "URL-classifier features live on the main thread");
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    mRefCnt = 1;  // a reference taken and dropped while dying cannot free it twice
    // No member may be touched after this line, which is why the zero is returned as a constant.
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(count);
}

bqresult UrlClassifierFeaturePrefBase::GetName(bqACString& aName) {
  aName.AssignString(mName);
  return BQ_OK;
}

// Gives out a copy, so the caller's array stays valid when a preference change replaces the list.
// The range test relies on entitylist being the higher of the two list types.
bqresult UrlClassifierFeaturePrefBase::GetTables(uint8_t aListType, bqCStringArray& aTables) {
  if (aListType > entitylist) {
    return BQ_ERROR_INVALID_ARG;
  }
  // Guards against OnListPrefChanged, which swaps in a new list under the same lock; the copy has
  // to be finished before the lock is released.
  halvane::detail::MutexAutoLock guard(mListsLock);
  aTables = CopyStringArray(aListType == blocklist ? mBlocklistTables : mEntitylistTables);
  return BQ_OK;
}

// Searches the current list one by one for an exact name. The result is a snapshot: a preference
// change right after the call can make it out of date.
bqresult UrlClassifierFeaturePrefBase::ContainsTable(const bqACString& aTable, uint8_t aListType,
                                                     bool* aResult) {
  if (aListType > entitylist || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::detail::MutexAutoLock guard(mListsLock);
  const bqCStringArray& tables = aListType == blocklist ? mBlocklistTables : mEntitylistTables;
  *aResult = std::find(tables.begin(), tables.end(), aTable) != tables.end();
  return BQ_OK;
}

// Looks the host up in the host lists that come straight from preferences and not from a table. A
// hit is reported under the feature's pseudo table name, so that callers can treat it like a table
// match; on a miss aPrefTableName is left as it was.
bqresult UrlClassifierFeaturePrefBase::LookupHostInPreferences(const bqACString& aHost,
                                                               uint8_t aListType,
                                                               bqACString& aPrefTableName,
                                                               bool* aResult) {
  if (aListType > entitylist || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::detail::MutexAutoLock guard(mListsLock);
  const bqCStringArray& hosts = aListType == blocklist ? mBlocklistHosts : mEntitylistHosts;
  *aResult = std::find(hosts.begin(), hosts.end(), aHost) != hosts.end();
  if (*aResult) {
    aPrefTableName.AssignChars(aListType == blocklist ? mNames.mBlocklistPseudoTable
                                                      : mNames.mEntitylistPseudoTable);
  }
  return BQ_OK;
}

// With the webcompat preference off, the feature acts as if it had no exceptions: the result is
// null with BQ_OK, and even a null aList is accepted. With it on, a null aList is an error.
bqresult UrlClassifierFeaturePrefBase::GetExceptionList(bqIUrlClassifierExceptionList** aList) {
  if (!StaticPrefMirrors::privacy_antitracking_enableWebcompat()) {
    if (aList) {
      *aList = nullptr;
    }
    return BQ_OK;
  }
  if (!aList) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The local copy takes a reference of its own and forget() passes that one to the caller, so the
  // feature keeps its list. The result can be null with BQ_OK when no list has arrived yet.
  bqCOMPtr<bqIUrlClassifierExceptionList> list = mExceptionList;
  *aList = list.forget();
  return BQ_OK;
}

// Chooses the URI to look up for a list type: the channel's own for the blocklist, and for the
// entity list one built by CreatePairwiseEntityListURI.
bqresult UrlClassifierFeaturePrefBase::GetURIForListType(bqIChannel* aChannel, uint8_t aListType,
                                                         uint8_t* aURIType, bqIURI** aURI) {
  if (!aChannel || !aURIType || !aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aListType == blocklist) {
    *aURIType = blocklistURI;
    // The type is written before the URI is fetched, so aURIType can be set even if the call
    // returns an error.
    return aChannel->GetURI(aURI);
  }
  *aURIType = pairwiseEntitylistURI;
  return UrlClassifierCommon::CreatePairwiseEntityListURI(aChannel, aURI);
}

// Swaps the whole list and does not merge. A caller that got the previous list from
// GetExceptionList holds its own reference and can finish with it.
bqresult UrlClassifierFeaturePrefBase::OnExceptionListUpdate(bqIUrlClassifierExceptionList* aList) {
  mExceptionList = aList;
  return BQ_OK;
}

// Serves all list preferences of all features: aData points to the record that says which list to
// replace and which lock guards it. The record therefore has to stay at its address until the
// callback is unregistered.
void UrlClassifierFeaturePrefBase::OnListPrefChanged(const char* aPrefName, void* aData) {
  auto* record = static_cast<CallbackRecord*>(aData);
  bqCString value;
  if (BQ_FAILED(Preferences::GetCStringInto(aPrefName, value))) {
    value.Truncate();  // an absent preference reads as empty
  }
  bqCStringArray names;
  // Reading and splitting are done before the lock is taken, so readers wait only for the move of
  // the finished list.
  SplitTableNames(value, names);
  halvane::detail::MutexAutoLock guard(*record->mLock);
  *record->mList = std::move(names);
}

// Connects the feature to its preferences and to the exception-list service. MaybeInitialize and
// its counterparts call it once per object, right after construction; ShutdownPreferences is its
// reverse.
void UrlClassifierFeaturePrefBase::InitializePreferences() {
  const char* prefs[4] = {mNames.mBlocklistTables, mNames.mBlocklistHosts, mNames.mEntitylistTables,
                          mNames.mEntitylistHosts};
  // The two arrays are matched by index: the list at position i is filled from the preference at
  // position i. Reordering one without the other would load hosts into a table list or the like.
  bqCStringArray* lists[4] = {&mBlocklistTables, &mBlocklistHosts, &mEntitylistTables,
                              &mEntitylistHosts};
  for (size_t i = 0; i < 4; ++i) {
    // A null or empty name means that the feature has no such preference; its list stays empty.
    // Lookup-only features use this for three of the four.
    if (!prefs[i] || !*prefs[i]) {
      continue;
    }
    // Filled before the callback is registered, since a change notice uses the record at once.
    mRecords[i] = {&mListsLock, lists[i]};
    // Without a store the lists stay empty; the callback below reads nothing then.
    (void)Preferences::RegisterCallback(OnListPrefChanged, bqDependentCString(prefs[i]),
                                        &mRecords[i], CallbackMatch::Exact);
    // Called directly for the first value; from then on the registered callback keeps the list up
    // to date.
    OnListPrefChanged(prefs[i], &mRecords[i]);
  }
  bqCOMPtr<bqIUrlClassifierExceptionListService> service;
  // A missing service is no error: the lists are loaded by now and the feature works without
  // exceptions.
  if (BQ_FAILED(GetUrlClassifierHooks().getExceptionListService(getter_AddRefs(service))) ||
      !service) {
    return;
  }
  (void)service->RegisterAndRunExceptionListObserver(
      mName, bqDependentCString(mNames.mExceptionHosts ? mNames.mExceptionHosts : ""),
      static_cast<bqIUrlClassifierExceptionListObserver*>(this));  // the feature works without
}

// Has to run before the feature is given up, because the registered callbacks point into mRecords
// and would otherwise write to freed memory.
void UrlClassifierFeaturePrefBase::ShutdownPreferences() {
  const char* prefs[4] = {mNames.mBlocklistTables, mNames.mBlocklistHosts, mNames.mEntitylistTables,
                          mNames.mEntitylistHosts};
  // Each callback is removed with the function, name, record address and match kind it was
  // registered with, and the same names are skipped as in InitializePreferences.
  for (size_t i = 0; i < 4; ++i) {
    if (prefs[i] && *prefs[i]) {
      (void)Preferences::UnregisterCallback(OnListPrefChanged, bqDependentCString(prefs[i]),
                                            &mRecords[i], CallbackMatch::Exact);  // gone at exit
    }
  }
  bqCOMPtr<bqIUrlClassifierExceptionListService> service;
  if (BQ_SUCCEEDED(GetUrlClassifierHooks().getExceptionListService(getter_AddRefs(service))) &&
      service) {
    (void)service->UnregisterExceptionListObserver(
        mName, static_cast<bqIUrlClassifierExceptionListObserver*>(this));
  }
}

// ---- The static life cycle --------------------------------------------------------------------

template <class Feature>
void FeatureSingleton<Feature>::MaybeInitialize() {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info, "%s::MaybeInitialize", Feature::kClassName);
  // Makes repeated calls harmless: preferences and observer are registered once per object,
  // however many channels ask for the feature.
  if (sSingleton) {
    return;
  }
  // Stored in the RefPtr before InitializePreferences runs. That step hands out the object as an
  // observer, and with no reference held yet, a reference taken and dropped there would delete it.
  sSingleton = new Feature();
  sSingleton->InitializePreferences();
}

template <class Feature>
void FeatureSingleton<Feature>::MaybeShutdown() {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info, "%s::MaybeShutdown", Feature::kClassName);
  if (sSingleton) {
    // Unregisters while the object is surely alive; clearing the pointer may free it. If someone
    // else still holds a reference, the object lives on but no longer follows its preferences, and
    // a later MaybeInitialize creates a new one.
    sSingleton->ShutdownPreferences();
    sSingleton = nullptr;
  }
}

template <class Feature>
bool FeatureSingleton<Feature>::IsFeatureName(const bqACString& aName) {
  return aName.EqualsCStr(Feature::kNames.mName);
}

// Creates the feature if its name is asked for, even when its preferences are off; the conditions
// in MaybeCreate are for channels only. A name that differs creates nothing.
template <class Feature>
RefPtr<Feature> FeatureSingleton<Feature>::GetIfNameMatches(const bqACString& aName) {
  if (!IsFeatureName(aName)) {
    return nullptr;
  }
  MaybeInitialize();
  return sSingleton;
}

namespace {

// Asks the hook whether the load is third-party relative to the top window; MaybeCreate methods
// and ProtectionApplies use it to leave first-party loads alone.
bool ThirdParty(bqIChannel* aChannel) {
  return GetUrlClassifierHooks().isThirdPartyContextToTopWindow(aChannel);
}

}  // namespace

// Common body of the MaybeCreate methods: aConditions holds the feature's own rules for the
// channel. The singleton is created only once they hold, so a feature that is switched off
// registers no callbacks on this path. Each suitable channel gets the same object.
template <class Feature>
template <class Conditions>
RefPtr<Feature> FeatureSingleton<Feature>::CreateIf(bqIChannel* aChannel,
                                                    Conditions&& aConditions) {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info, "%s::MaybeCreate - channel %p",
          Feature::kClassName, aChannel);
  if (!aConditions()) {
    return nullptr;
  }
  MaybeInitialize();
  return sSingleton;
}

// The shared conditions of the blocking features: the switch is on for this channel, the load is
// third-party, it is not skipped media, and the channel qualifies for protection. The switch comes
// first, so a disabled feature costs little and logs nothing here.
template <class Feature>
bool FeatureSingleton<Feature>::ProtectionApplies(bqIChannel* aChannel, uint8_t aSelector,
                                                  bool aSkipMedia) {
  if (!GetBoolPrefScoped(aSelector, aChannel)) {
    return false;
  }
  if (!ThirdParty(aChannel)) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "%s::MaybeCreate - skipping first party or top-level load for channel %p",
            Feature::kClassName, aChannel);
    return false;
  }
  // The media test is made only when aSkipMedia is set, which fingerprinting protection alone
  // does; for the others an image or video can be blocked like any other load.
  return !(aSkipMedia && UrlClassifierCommon::IsImageOrMediaLoad(aChannel)) &&
         UrlClassifierCommon::ShouldEnableProtectionForChannel(aChannel);
}

// ---- Annotation and protection ----------------------------------------------------------------

bqresult UrlClassifierFeatureAnnotationBase::ProcessChannel(bqIChannel* aChannel,
                                                            const bqCStringArray& aList,
                                                            const bqCStringArray& aHashes,
                                                            bool* aShouldContinue) {
  // Marks the channel and reports it but does not stop it: aShouldContinue is true on each
  // successful return. What is marked and reported comes from the feature's Annotation row.
  if (!aChannel || !aShouldContinue) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aShouldContinue = true;
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          mAnnotation.mNotify == Notify::WithEvent &&
                  mAnnotation.mDefaultFlags == CC::CLASSIFIED_SOCIALTRACKING
              ? "%s::ProcessChannelannotating channel %p"
              : "%s::ProcessChannel - annotating channel %p",
          mAnnotation.mClassName, aChannel);
  // One call covers all matched tables: the row's prefixes tie table names to specific flags, and
  // its default flags are passed along with them.
  const uint32_t flags =
      UrlClassifierCommon::FlagsFromTables(aList, mAnnotation.mPrefixes, mAnnotation.mDefaultFlags);
  if (mAnnotation.mRecordTrackingInfo) {
    (void)UrlClassifierCommon::RecordMatchedTrackingInfo(aChannel, aList,
                                                         aHashes);  // only bookkeeping
  }
  // Quietly sets flags without an event, WithEvent sends the fixed event of the row, and
  // WithTrackingLevel picks the event from the flags, so the row's mEvent is used in the second
  // case alone.
  switch (mAnnotation.mNotify) {
    case Notify::Quietly:
      UrlClassifierCommon::AnnotateQuietly(aChannel, flags);
      break;
    case Notify::WithEvent:
      UrlClassifierCommon::AnnotateAndNotify(aChannel, flags, mAnnotation.mEvent);
      break;
    case Notify::WithTrackingLevel:
      // The flag paired with the prefix "content-track-" selects level 2. A match in the ad,
      // analytics or social tables only is reported as level 1.
      UrlClassifierCommon::AnnotateAndNotify(aChannel, flags,
                                             (flags & CC::CLASSIFIED_TRACKING_CONTENT)
                                                 ? CBE::STATE_LOADED_LEVEL_2_TRACKING_CONTENT
                                                 : CBE::STATE_LOADED_LEVEL_1_TRACKING_CONTENT);
      break;
  }
  return BQ_OK;
}

bqresult UrlClassifierFeatureProtectionBase::ProcessChannel(bqIChannel* aChannel,
                                                            const bqCStringArray& aList,
                                                            const bqCStringArray&,
                                                            bool* aShouldContinue) {
  // Decides whether a matched channel is blocked. Three outcomes let it continue: it is on the
  // allow list, protection features should not process it, or the blocking step ends in something
  // other than Block. The matched hashes are not used.
  if (!aChannel || !aShouldContinue) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aShouldContinue = ChannelClassifierUtils::IsAllowListed(aChannel);
  if (*aShouldContinue) {
    return BQ_OK;
  }
  if (!UrlClassifierCommon::ShouldProcessWithProtectionFeature(aChannel)) {
    *aShouldContinue = true;
    return BQ_OK;
  }
  bqCString tables;
  UrlClassifierCommon::JoinTables(aList, tables);
  // Starts as Block, so the load stops unless MaybeBlockChannel says otherwise. The row's two
  // events are for loads that are replaced or allowed instead.
  BlockDecision decision = BlockDecision::Block;
  (void)ChannelClassifierUtils::MaybeBlockChannel(
      aChannel, mName, tables, mProtection.mErrorCode, mProtection.mReplacedEvent,
      mProtection.mAllowedEvent, &decision);  // always succeeds
  *aShouldContinue = decision != BlockDecision::Block;
  return BQ_OK;
}

// ---- The feature classes ----------------------------------------------------------------------

#define URLCLASSIFIER_DEFINE_NAMES(Class, ...) \
  const char Class::kClassName[] = #Class;     \
  const FeaturePrefNames Class::kNames = {__VA_ARGS__};

// The strings are positional: feature name, blocklist and entity-list tables, blocklist and
// entity-list hosts, the two pseudo tables, and the exception preference. Swapping two still
// compiles but connects a list to the wrong preference. The preference names spell the lists in
// different ways (blacklist or blocklist; whitelist, allowlist or entitylist) and have to stay
// exactly so, because they are lookup keys.
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureAntiFraudAnnotation, "antifraud-annotation",
                           "urlclassifier.features.antifraud.annotate.blocklistTables",
                           "urlclassifier.features.antifraud.annotate.allowlistTables",
                           "urlclassifier.features.antifraud.annotate.blocklistHosts",
                           "urlclassifier.features.antifraud.annotate.allowlistHosts",
                           "antifraud-annotate-blocklist-pref", "antifraud-annotate-allowlist-pref",
                           "urlclassifier.features.antifraud.annotate.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureConsentManagerAnnotation,
                           "consentmanager-annotation",
                           "urlclassifier.features.consentmanager.annotate.blocklistTables",
                           "urlclassifier.features.consentmanager.annotate.allowlistTables",
                           "urlclassifier.features.consentmanager.annotate.blocklistHosts",
                           "urlclassifier.features.consentmanager.annotate.allowlistHosts",
                           "consentmanager-annotate-blocklist-pref",
                           "consentmanager-annotate-allowlist-pref",
                           "urlclassifier.features.consentmanager.annotate.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureCryptominingAnnotation, "cryptomining-annotation",
                           "urlclassifier.features.cryptomining.annotate.blacklistTables",
                           "urlclassifier.features.cryptomining.annotate.whitelistTables",
                           "urlclassifier.features.cryptomining.annotate.blacklistHosts",
                           "urlclassifier.features.cryptomining.annotate.whitelistHosts",
                           "cryptomining-annotate-blacklist-pref",
                           "cryptomining-annotate-whitelist-pref",
                           "urlclassifier.features.cryptomining.annotate.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureCryptominingProtection, "cryptomining-protection",
                           "urlclassifier.features.cryptomining.blacklistTables",
                           "urlclassifier.features.cryptomining.whitelistTables",
                           "urlclassifier.features.cryptomining.blacklistHosts",
                           "urlclassifier.features.cryptomining.whitelistHosts",
                           "cryptomining-blacklist-pref", "cryptomining-whitelist-pref",
                           "urlclassifier.features.cryptomining.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureEmailTrackingDataCollection,
                           "emailtracking-data-collection",
                           "urlclassifier.features.emailtracking.datacollection.blocklistTables",
                           "urlclassifier.features.emailtracking.datacollection.allowlistTables",
                           "urlclassifier.features.emailtracking.datacollection.blocklistHosts",
                           "urlclassifier.features.emailtracking.datacollection.allowlistHosts",
                           "emailtracking-data-collection-blocklist-pref",
                           "emailtracking-data-collection-allowlist-pref",
                           "urlclassifier.features.emailtracking.datacollection.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureEmailTrackingProtection, "emailtracking-protection",
                           "urlclassifier.features.emailtracking.blocklistTables",
                           "urlclassifier.features.emailtracking.allowlistTables",
                           "urlclassifier.features.emailtracking.blocklistHosts",
                           "urlclassifier.features.emailtracking.allowlistHosts",
                           "emailtracking-blocklist-pref", "emailtracking-allowlist-pref",
                           "urlclassifier.features.emailtracking.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureFingerprintingAnnotation,
                           "fingerprinting-annotation",
                           "urlclassifier.features.fingerprinting.annotate.blacklistTables",
                           "urlclassifier.features.fingerprinting.annotate.whitelistTables",
                           "urlclassifier.features.fingerprinting.annotate.blacklistHosts",
                           "urlclassifier.features.fingerprinting.annotate.whitelistHosts",
                           "fingerprinting-annotate-blacklist-pref",
                           "fingerprinting-annotate-whitelist-pref",
                           "urlclassifier.features.fingerprinting.annotate.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureFingerprintingProtection,
                           "fingerprinting-protection",
                           "urlclassifier.features.fingerprinting.blacklistTables",
                           "urlclassifier.features.fingerprinting.whitelistTables",
                           "urlclassifier.features.fingerprinting.blacklistHosts",
                           "urlclassifier.features.fingerprinting.whitelistHosts",
                           "fingerprinting-blacklist-pref", "fingerprinting-whitelist-pref",
                           "urlclassifier.features.fingerprinting.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureHarmfulAddonProtection, "harmfuladdon-protection",
                           "urlclassifier.features.harmfuladdon.blocklistTables",
                           "urlclassifier.features.harmfuladdon.entitylistTables",
                           "urlclassifier.features.harmfuladdon.blocklistHosts",
                           "urlclassifier.features.harmfuladdon.entitylistHosts",
                           "harmfuladdon-blocklist-pref", "harmfuladdon-entitylist-pref",
                           "urlclassifier.features.harmfuladdon.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureSocialTrackingAnnotation,
                           "socialtracking-annotation",
                           "urlclassifier.features.socialtracking.annotate.blacklistTables",
                           "urlclassifier.features.socialtracking.annotate.whitelistTables",
                           "urlclassifier.features.socialtracking.annotate.blacklistHosts",
                           "urlclassifier.features.socialtracking.annotate.whitelistHosts",
                           "socialtracking-annotate-blacklist-pref",
                           "socialtracking-annotate-whitelist-pref",
                           "urlclassifier.features.socialtracking.annotate.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureSocialTrackingProtection,
                           "socialtracking-protection",
                           "urlclassifier.features.socialtracking.blacklistTables",
                           "urlclassifier.features.socialtracking.whitelistTables",
                           "urlclassifier.features.socialtracking.blacklistHosts",
                           "urlclassifier.features.socialtracking.whitelistHosts",
                           "socialtracking-blocklist-pref", "socialtracking-entitylist-pref",
                           "urlclassifier.features.socialtracking.skipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureTrackingAnnotation, "tracking-annotation",
                           "urlclassifier.trackingAnnotationTable",
                           "urlclassifier.trackingAnnotationWhitelistTable",
                           "urlclassifier.trackingAnnotationTable.testEntries",
                           "urlclassifier.trackingAnnotationWhitelistTable.testEntries",
                           "annotation-blacklist-pref", "annotation-whitelist-pref",
                           "urlclassifier.trackingAnnotationSkipURLs")
URLCLASSIFIER_DEFINE_NAMES(UrlClassifierFeatureTrackingProtection, "tracking-protection",
                           "urlclassifier.trackingTable", "urlclassifier.trackingWhitelistTable",
                           "urlclassifier.trackingTable.testEntries",
                           "urlclassifier.trackingWhitelistTable.testEntries",
                           "tracking-blocklist-pref", "tracking-entitylist-pref",
                           "urlclassifier.trackingSkipURLs")

namespace {

using Annotation = UrlClassifierFeatureAnnotationBase::Annotation;
using Notify = UrlClassifierFeatureAnnotationBase::Notify;
using Protection = UrlClassifierFeatureProtectionBase::Protection;

// Built on first use (thread-safe static initialisation), freed at process exit.
const Annotation& AntiFraudAnnotation() {
  // The prefix list is empty, so the table names select no special flag. The event is 0 because
  // Quietly sends none.
  static const Annotation sValue{"UrlClassifierFeatureAntiFraudAnnotation",
                                 {},
                                 CC::CLASSIFIED_ANTIFRAUD,
                                 true,
                                 Notify::Quietly,
                                 0};
  return sValue;
}
// Set up like the anti-fraud row, with no prefixes and no event; only the flag and the class name
// used in the log differ.
const Annotation& ConsentManagerAnnotation() {
  static const Annotation sValue{"UrlClassifierFeatureConsentManagerAnnotation",
                                 {},
                                 CC::CLASSIFIED_CONSENTMANAGER,
                                 true,
                                 Notify::Quietly,
                                 0};
  return sValue;
}
// A table name starting with the content prefix leads to the content flag, and other tables to the
// plain cryptomining flag. The same event is sent in both cases.
const Annotation& CryptominingAnnotation() {
  static const Annotation sValue{
      "UrlClassifierFeatureCryptominingAnnotation",
      {{"content-cryptomining-track-", CC::CLASSIFIED_CRYPTOMINING_CONTENT}},
      CC::CLASSIFIED_CRYPTOMINING,
      true,
      Notify::WithEvent,
      CBE::STATE_LOADED_CRYPTOMINING_CONTENT};
  return sValue;
}
// Same shape as the cryptomining row: one content prefix with its own flag, a default flag, and
// one fixed event.
const Annotation& FingerprintingAnnotation() {
  static const Annotation sValue{
      "UrlClassifierFeatureFingerprintingAnnotation",
      {{"content-fingerprinting-track-", CC::CLASSIFIED_FINGERPRINTING_CONTENT}},
      CC::CLASSIFIED_FINGERPRINTING,
      true,
      Notify::WithEvent,
      CBE::STATE_LOADED_FINGERPRINTING_CONTENT};
  return sValue;
}
// Each network has a prefix and a flag of its own. The false turns off the recording of matched
// tracking information in ProcessChannel, which the other rows have on.
const Annotation& SocialTrackingAnnotation() {
  static const Annotation sValue{
      "UrlClassifierFeatureSocialTrackingAnnotation",
      {{"social-tracking-protection-facebook-", CC::CLASSIFIED_SOCIALTRACKING_FACEBOOK},
       {"social-tracking-protection-linkedin-", CC::CLASSIFIED_SOCIALTRACKING_LINKEDIN},
       {"social-tracking-protection-twitter-", CC::CLASSIFIED_SOCIALTRACKING_TWITTER}},
      CC::CLASSIFIED_SOCIALTRACKING,
      false,
      Notify::WithEvent,
      CBE::STATE_LOADED_SOCIALTRACKING_CONTENT};
  return sValue;
}
// The event is 0 since ProcessChannel picks level 1 or level 2 itself. That choice looks for the
// flag of the last prefix, so the "content-track-" pair decides which event is sent.
const Annotation& TrackingAnnotation() {
  static const Annotation sValue{"UrlClassifierFeatureTrackingAnnotation",
                                 {{"ads-track-", CC::CLASSIFIED_TRACKING_AD},
                                  {"analytics-track-", CC::CLASSIFIED_TRACKING_ANALYTICS},
                                  {"social-track-", CC::CLASSIFIED_TRACKING_SOCIAL},
                                  {"content-track-", CC::CLASSIFIED_TRACKING_CONTENT}},
                                 CC::CLASSIFIED_TRACKING,
                                 true,
                                 Notify::WithTrackingLevel,
                                 0};
  return sValue;
}

// Cryptomining, e-mail, social and plain tracking protection share this pair of events; only the
// error code tells them apart.
constexpr Protection kTrackingReplacedAllowed(bqresult aError) {
  return {aError, CBE::STATE_REPLACED_TRACKING_CONTENT, CBE::STATE_ALLOWED_TRACKING_CONTENT};
}

}  // namespace

UrlClassifierFeatureAntiFraudAnnotation::UrlClassifierFeatureAntiFraudAnnotation()
    : UrlClassifierFeatureAnnotationBase(kNames, AntiFraudAnnotation()) {}
UrlClassifierFeatureConsentManagerAnnotation::UrlClassifierFeatureConsentManagerAnnotation()
    : UrlClassifierFeatureAnnotationBase(kNames, ConsentManagerAnnotation()) {}
UrlClassifierFeatureCryptominingAnnotation::UrlClassifierFeatureCryptominingAnnotation()
    : UrlClassifierFeatureAnnotationBase(kNames, CryptominingAnnotation()) {}
UrlClassifierFeatureFingerprintingAnnotation::UrlClassifierFeatureFingerprintingAnnotation()
    : UrlClassifierFeatureAnnotationBase(kNames, FingerprintingAnnotation()) {}
UrlClassifierFeatureSocialTrackingAnnotation::UrlClassifierFeatureSocialTrackingAnnotation()
    : UrlClassifierFeatureAnnotationBase(kNames, SocialTrackingAnnotation()) {}
UrlClassifierFeatureTrackingAnnotation::UrlClassifierFeatureTrackingAnnotation()
    : UrlClassifierFeatureAnnotationBase(kNames, TrackingAnnotation()) {}
UrlClassifierFeatureCryptominingProtection::UrlClassifierFeatureCryptominingProtection()
    : UrlClassifierFeatureProtectionBase(kNames,
                                         kTrackingReplacedAllowed(BQ_ERROR_CRYPTOMINING_URI)) {}
UrlClassifierFeatureEmailTrackingProtection::UrlClassifierFeatureEmailTrackingProtection()
    : UrlClassifierFeatureProtectionBase(kNames,
                                         kTrackingReplacedAllowed(BQ_ERROR_EMAILTRACKING_URI)) {}
// Has its own replaced and allowed events, so it does not go through kTrackingReplacedAllowed like
// the other protections built on the same base.
UrlClassifierFeatureFingerprintingProtection::UrlClassifierFeatureFingerprintingProtection()
    : UrlClassifierFeatureProtectionBase(
          kNames, {BQ_ERROR_FINGERPRINTING_URI, CBE::STATE_REPLACED_FINGERPRINTING_CONTENT,
                   CBE::STATE_ALLOWED_FINGERPRINTING_CONTENT}) {}
UrlClassifierFeatureSocialTrackingProtection::UrlClassifierFeatureSocialTrackingProtection()
    : UrlClassifierFeatureProtectionBase(kNames,
                                         kTrackingReplacedAllowed(BQ_ERROR_SOCIALTRACKING_URI)) {}
UrlClassifierFeatureTrackingProtection::UrlClassifierFeatureTrackingProtection()
    : UrlClassifierFeatureProtectionBase(kNames, kTrackingReplacedAllowed(BQ_ERROR_TRACKING_URI)) {}

// Depends on two preferences, its own and that of fingerprinting protection, so turning
// fingerprinting protection off stops this annotation too. They are read directly, so a
// per-channel value from the hook has no effect here.
RefPtr<UrlClassifierFeatureAntiFraudAnnotation>
UrlClassifierFeatureAntiFraudAnnotation::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] {
    return StaticPrefMirrors::privacy_trackingprotection_antifraud_annotate_channels() &&
           StaticPrefMirrors::privacy_trackingprotection_fingerprinting_enabled() &&
           ThirdParty(aChannel);
  });
}

// Follows the tracking-protection switch for this channel (selector 0). With the private-window
// preference alone set, only third-party loads in private windows are annotated.
RefPtr<UrlClassifierFeatureConsentManagerAnnotation>
UrlClassifierFeatureConsentManagerAnnotation::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] {
    return StaticPrefMirrors::privacy_trackingprotection_consentmanager_annotate_channels() &&
           GetBoolPrefScoped(0, aChannel) && ThirdParty(aChannel);
  });
}

// No condition at all: first-party and top-level loads are annotated as well, and no preference is
// asked. Blocking is decided separately by the protection feature.
RefPtr<UrlClassifierFeatureCryptominingAnnotation>
UrlClassifierFeatureCryptominingAnnotation::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [] { return true; });
}

// Selector 1, with images and media included.
RefPtr<UrlClassifierFeatureCryptominingProtection>
UrlClassifierFeatureCryptominingProtection::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] { return ProtectionApplies(aChannel, 1, false); });
}

// Needs its own preference and a third-party load but not e-mail tracking protection, so data can
// be collected while nothing is blocked.
RefPtr<UrlClassifierFeatureEmailTrackingDataCollection>
UrlClassifierFeatureEmailTrackingDataCollection::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] {
    return StaticPrefMirrors::privacy_trackingprotection_emailtracking_data_collection_enabled() &&
           ThirdParty(aChannel);
  });
}

// Selector 4, which can be on for private windows alone; images and media are included.
RefPtr<UrlClassifierFeatureEmailTrackingProtection>
UrlClassifierFeatureEmailTrackingProtection::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] { return ProtectionApplies(aChannel, 4, false); });
}

// Leaves out images and media, in line with the protection feature below, but has no preference
// and no third-party test.
RefPtr<UrlClassifierFeatureFingerprintingAnnotation>
UrlClassifierFeatureFingerprintingAnnotation::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel,
                  [aChannel] { return !UrlClassifierCommon::IsImageOrMediaLoad(aChannel); });
}

// Selector 2. The true makes ProtectionApplies pass over images and media.
RefPtr<UrlClassifierFeatureFingerprintingProtection>
UrlClassifierFeatureFingerprintingProtection::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] { return ProtectionApplies(aChannel, 2, true); });
}

// Without conditions, like the cryptomining annotation: any channel gets the feature.
RefPtr<UrlClassifierFeatureSocialTrackingAnnotation>
UrlClassifierFeatureSocialTrackingAnnotation::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [] { return true; });
}

// Selector 3, with images and media included.
RefPtr<UrlClassifierFeatureSocialTrackingProtection>
UrlClassifierFeatureSocialTrackingProtection::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] { return ProtectionApplies(aChannel, 3, false); });
}

// One preference decides; the load need not be third-party, so first-party loads can be annotated
// as tracking too.
RefPtr<UrlClassifierFeatureTrackingAnnotation> UrlClassifierFeatureTrackingAnnotation::MaybeCreate(
    bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] {
    return StaticPrefMirrors::privacy_trackingprotection_annotate_channels();
  });
}

// Selector 0, on either through the general preference or, in private windows, through the
// private-browsing one.
RefPtr<UrlClassifierFeatureTrackingProtection> UrlClassifierFeatureTrackingProtection::MaybeCreate(
    bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] { return ProtectionApplies(aChannel, 0, false); });
}

// ---- E-mail tracking data collection ----------------------------------------------------------

namespace {

constexpr const char kWebAppDomainsPref[] =
    "privacy.trackingprotection.emailtracking.webapp.domains";

// The web-mail domain list: created on first use, following its preference until
// KelcomShutdownFinal, when it is freed (a later use creates it again).
bqCString* sWebAppDomains = nullptr;

// Writes through sWebAppDomains without a null test. The string therefore has to exist before the
// callback is registered and until it is unregistered. An unreadable preference gives an empty
// list.
void OnWebAppDomainsChanged(const char*, void*) {
  if (BQ_FAILED(Preferences::GetCStringInto(kWebAppDomainsPref, *sWebAppDomains))) {
    sWebAppDomains->Truncate();
  }
}

// Takes the cached list down at shutdown. The callback is removed first, since a preference change
// after the delete would write to freed memory.
class WebAppDomainsHolder final : public ShutdownListEntry {
 public:
  void Shutdown() override {
    (void)Preferences::UnregisterCallback(OnWebAppDomainsChanged,
                                          bqDependentCString(kWebAppDomainsPref), nullptr,
                                          CallbackMatch::Exact);  // gone with the store
    delete sWebAppDomains;
    // Reset to null so that a later call of WebAppDomainsCache sees that the list is gone and
    // builds a new one with a new callback.
    sWebAppDomains = nullptr;
  }
};

// Returns a reference to the live string: a preference change alters its content, and it is gone
// after the shutdown phase, so callers should use it at once and not store it.
const bqCString& WebAppDomainsCache() {
  if (!sWebAppDomains) {
    sWebAppDomains = new bqCString();
    (void)Preferences::RegisterCallback(OnWebAppDomainsChanged,
                                        bqDependentCString(kWebAppDomainsPref), nullptr,
                                        CallbackMatch::Exact);  // empty without a store
    // Loads the first value directly; the callback takes care of later changes.
    OnWebAppDomainsChanged(kWebAppDomainsPref, nullptr);
    AddToShutdownPhaseList(new WebAppDomainsHolder(), ShutdownPhase::KelcomShutdownFinal);
  }
  return *sWebAppDomains;
}

// Indexed by 2 * webApp + contentLevel in ProcessChannel, so the order matters: 0 and 1 are for
// ordinary pages, 2 and 3 for web-mail pages, with the content level at the odd places.
constexpr const char* kEmailTrackerLabels[] = {"base_normal", "content_normal", "base_email_webapp",
                                               "content_email_webapp"};

}  // namespace

UrlClassifierFeatureEmailTrackingDataCollection::UrlClassifierFeatureEmailTrackingDataCollection()
    : UrlClassifierFeaturePrefBase(kNames) {}

// Counts a matched e-mail tracker and reports it to the page but lets the load continue in each
// case. The matched hashes are not used.
bqresult UrlClassifierFeatureEmailTrackingDataCollection::ProcessChannel(
    bqIChannel* aChannel, const bqCStringArray& aList, const bqCStringArray&,
    bool* aShouldContinue) {
  if (!aChannel || !aShouldContinue) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aShouldContinue = true;
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "UrlClassifierFeatureEmailTrackingDataCollection::ProcessChannel - collecting data from "
          "channel %p",
          aChannel);
  bool webApp = false;
  // When the hook returns false for the channel, neither the counter nor an event is sent.
  // Otherwise webApp tells whether the page counts as one of the web-mail domains.
  if (!GetUrlClassifierHooks().emailTrackingTopWindow(aChannel, WebAppDomainsCache(), &webApp)) {
    return BQ_OK;
  }
  bool contentLevel = false;
  // One table with the content prefix is enough, and its place in the list does not matter.
  for (const bqCString& table : aList) {
    contentLevel =
        contentLevel || table.StartsWithString(bqDependentCString("content-email-track-"));
  }
  // A web-mail page with a content-level table gives 2 * 1 + 1 = 3, "content_email_webapp"; an
  // ordinary page with base tables only gives 0, "base_normal".
  const uint32_t label = 2 * (webApp ? 1 : 0) + (contentLevel ? 1 : 0);
  GetUrlClassifierHooks().recordTelemetry(
      {"counter", "contentblocking.email_tracker_count", kEmailTrackerLabels[label]});
  // A content-level match is reported whatever the protection preference says. A base-level match
  // is reported only while the general e-mail protection preference is off; the private-window
  // preference is not looked at here.
  if (contentLevel) {
    GetUrlClassifierHooks().notifyContentBlockingEvent(
        aChannel, CBE::STATE_LOADED_EMAILTRACKING_LEVEL_2_CONTENT, true);
  } else if (!StaticPrefMirrors::privacy_trackingprotection_emailtracking_enabled()) {
    GetUrlClassifierHooks().notifyContentBlockingEvent(
        aChannel, CBE::STATE_LOADED_EMAILTRACKING_LEVEL_1_CONTENT, true);
  }
  return BQ_OK;
}

// ---- Harmful add-on protection ----------------------------------------------------------------

namespace {

// Sends the harmful add-on ping each time it is notified. It does not look at the topic, so it
// must be registered for the daily idle notice alone.
class HarmfulAddonIdleObserver final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Observe(bqISupports*, const char*, const char16_t*) override {
    GetUrlClassifierHooks().recordTelemetry({"ping", "url-classifier-harmful-addon", "20"});
    return BQ_OK;
  }

 private:
  ~HarmfulAddonIdleObserver() = default;
};
BQ_IMPL_ISUPPORTS(HarmfulAddonIdleObserver, bqIObserver)

constexpr const char kIdleDaily[] = "idle-daily";
// Repeats the name given in this feature's kNames row; the two strings have to stay equal.
constexpr const char kHarmfulAddonName[] = "harmfuladdon-protection";

}  // namespace

// The observer is a separate object, so the observer service deals with it and not with the
// feature. It is created even if no service is available, and then simply gets no notices.
UrlClassifierFeatureHarmfulAddonProtection::UrlClassifierFeatureHarmfulAddonProtection()
    : UrlClassifierFeaturePrefBase(kNames), mIdleObserver(new HarmfulAddonIdleObserver()) {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->AddObserver(mIdleObserver, kIdleDaily, false);  // no daily ping without it
  }
}

// Runs when the last reference goes, which can be later than MaybeShutdown if someone still holds
// the feature; until then the daily ping stays registered.
UrlClassifierFeatureHarmfulAddonProtection::~UrlClassifierFeatureHarmfulAddonProtection() {
  if (bqCOMPtr<bqIObserverService> obs = services::GetObserverService()) {
    (void)obs->RemoveObserver(mIdleObserver, kIdleDaily);  // fails only when never added
  }
  mIdleObserver = nullptr;
}

// Applies to loads made by add-ons and has no third-party test, unlike the protections that go
// through ProtectionApplies.
RefPtr<UrlClassifierFeatureHarmfulAddonProtection>
UrlClassifierFeatureHarmfulAddonProtection::MaybeCreate(bqIChannel* aChannel) {
  return CreateIf(aChannel, [aChannel] {
    if (!StaticPrefMirrors::privacy_trackingprotection_harmfuladdon_enabled() ||
        !GetUrlClassifierHooks().isAddonLoad(aChannel)) {
      return false;
    }
    // Recommended extensions are never stopped.
    ClassifierExtensionPolicy policy;
    // An extension without a known policy is still covered. Only a policy that is found and has
    // the recommended state excludes the load.
    return !GetUrlClassifierHooks().extensionPolicyForChannel(aChannel, policy) ||
           !policy.mHasRecommendedState;
  });
}

// Both list types are looked up with the channel's own URI; the base class would build a pairwise
// URI for the entity list. The reported type still tells the two apart.
bqresult UrlClassifierFeatureHarmfulAddonProtection::GetURIForListType(bqIChannel* aChannel,
                                                                       uint8_t aListType,
                                                                       uint8_t* aURIType,
                                                                       bqIURI** aURI) {
  if (!aChannel || !aURIType || !aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aURIType = aListType == blocklist ? blocklistURI : pairwiseEntitylistURI;
  return aChannel->GetURI(aURI);
}

// Opens with the same two checks as the protection base but then blocks by itself, because it also
// records which extension made the load. On the blocking path aShouldContinue keeps the false it
// got from the allow-list check.
bqresult UrlClassifierFeatureHarmfulAddonProtection::ProcessChannel(bqIChannel* aChannel,
                                                                    const bqCStringArray& aList,
                                                                    const bqCStringArray&,
                                                                    bool* aShouldContinue) {
  if (!aChannel || !aShouldContinue) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aShouldContinue = ChannelClassifierUtils::IsAllowListed(aChannel);
  if (*aShouldContinue) {
    return BQ_OK;
  }
  if (!UrlClassifierCommon::ShouldProcessWithProtectionFeature(aChannel)) {
    *aShouldContinue = true;
    return BQ_OK;
  }
  bqCString tables;
  UrlClassifierCommon::JoinTables(aList, tables);
  // Any decision other than Block lets the load go on, and in that case no telemetry is sent and
  // no mark is set.
  if (ChannelClassifierService::DecideBeforeBlock(aChannel, bqDependentCString(kHarmfulAddonName),
                                                  tables) != BlockDecision::Block) {
    *aShouldContinue = true;
    return BQ_OK;
  }
  ClassifierExtensionPolicy policy;
  const bool hasPolicy = GetUrlClassifierHooks().extensionPolicyForChannel(aChannel, policy);
  bqCOMPtr<bqIURI> uri;
  bqCOMPtr<bqIEffectiveTLDService> etld;
  bqCString baseDomain;
  // The order counts: the URI and the service must both be there before the base domain is asked
  // for. If one step fails, only the telemetry event is left out and the channel is still blocked.
  if (hasPolicy && BQ_SUCCEEDED(aChannel->GetURI(getter_AddRefs(uri))) && uri &&
      BQ_SUCCEEDED(
          CallGetService("@halvane/network/effective-tld-service;1", getter_AddRefs(etld))) &&
      BQ_SUCCEEDED(etld->GetBaseDomain(uri, 0, baseDomain)) && !baseDomain.IsEmpty()) {
    // Builds a list of key=value pairs such as
    // "addon_id=x,addon_version=1.0,etld=example.com,table=t". Lengths are passed explicitly, so
    // the strings need not end at the first zero byte.
    std::string extras =
        "addon_id=" + std::string(policy.mId.get(), policy.mId.Length()) +
        ",addon_version=" + std::string(policy.mVersion.get(), policy.mVersion.Length()) +
        ",etld=" + std::string(baseDomain.get(), baseDomain.Length()) +
        ",table=" + std::string(tables.get(), tables.Length());
    GetUrlClassifierHooks().recordTelemetry(
        {"event", "network.urlclassifier_harmful_addon_block", extras});
  }
  // Kept apart from the telemetry condition, so the extension's name is attached even when no base
  // domain could be found. A channel without a writable property bag goes without it.
  if (hasPolicy) {
    if (bqCOMPtr<bqIWritablePropertyBag2> bag = QueryTo<bqIWritablePropertyBag2>(aChannel)) {
      (void)bag->SetPropertyAsACString(bqString(u"blockedExtension"),
                                       policy.mName);  // only names the extension
    }
  }
  (void)UrlClassifierCommon::MarkBlockedContent(aChannel, BQ_ERROR_HARMFULADDON_URI, tables,
                                                bqCString(), bqCString());  // cancel follows
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "UrlClassifierFeatureHarmfulAddonProtection::ProcessChannel - cancelling channel %p",
          aChannel);
  (void)aChannel->Cancel(BQ_ERROR_HARMFULADDON_URI);  // the channel keeps its status
  return BQ_OK;
}

// ---- Lookup-only features ---------------------------------------------------------------------

bqresult UrlClassifierFeatureLookupOnly::GetExceptionList(bqIUrlClassifierExceptionList** aList) {
  // Does not ask the webcompat preference as the base class does, so a list that has been set is
  // returned regardless and a null aList is an error in each case.
  if (!aList) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIUrlClassifierExceptionList> list = mExceptionList;
  *aList = list.forget();
  return BQ_OK;
}

namespace {

// The unused names are empty strings, which InitializePreferences and ShutdownPreferences skip, so
// a lookup-only feature watches its table preference and nothing else.
constexpr FeaturePrefNames LookupOnlyNames(const char* aName, const char* aTablesPref) {
  return {aName, aTablesPref, "", "", "", "", "", ""};
}

// Null until the feature is first asked for, and again after MaybeShutdown.
RefPtr<UrlClassifierFeatureLookupOnly> sGlobalCache;

// One row per list: its names, a function that reads the switch anew on each call, and the feature
// once it has been created.
struct SafeBrowsingListFeature {
  FeaturePrefNames mNames;
  bool (*mEnabled)();
  RefPtr<UrlClassifierFeatureLookupOnly> mFeature;
};

// The order of the rows is the order in which the features are appended and their names listed.
// The lambdas capture nothing, which is what lets them convert to plain function pointers.
SafeBrowsingListFeature sSafeBrowsingFeatures[] = {
    {LookupOnlyNames("malware", "urlclassifier.malwareTable"),
     [] { return StaticPrefMirrors::browser_safebrowsing_malware_enabled(); }, nullptr},
    {LookupOnlyNames("phishing", "urlclassifier.phishTable"),
     [] { return StaticPrefMirrors::browser_safebrowsing_phishing_enabled(); }, nullptr},
    {LookupOnlyNames("blockedURIs", "urlclassifier.blockedTable"),
     [] { return StaticPrefMirrors::browser_safebrowsing_blockedURIs_enabled(); }, nullptr},
};

// Called before each use and not just once, because a preference may have been turned on since.
// Rows that already have a feature are left alone, so callbacks are not registered twice.
void MaybeCreateSafeBrowsingFeatures() {
  for (SafeBrowsingListFeature& row : sSafeBrowsingFeatures) {
    if (!row.mFeature && row.mEnabled()) {
      row.mFeature = new UrlClassifierFeatureLookupOnly(row.mNames);
      row.mFeature->InitializePreferences();
    }
  }
}

RefPtr<UrlClassifierFeatureLookupOnly> SafeBrowsingFeatureByName(const bqACString& aName) {
  MaybeCreateSafeBrowsingFeatures();
  for (SafeBrowsingListFeature& row : sSafeBrowsingFeatures) {
    // The switch is tested again because a feature created earlier stays in its row after its
    // preference is turned off; it must then not be found.
    if (row.mEnabled() && aName.EqualsCStr(row.mNames.mName)) {
      return row.mFeature;
    }
  }
  return nullptr;
}

// Does not ask mEnabled: a feature whose preference has been turned off since its creation still
// has callbacks to unregister.
void ShutdownSafeBrowsingFeatures() {
  for (SafeBrowsingListFeature& row : sSafeBrowsingFeatures) {
    if (row.mFeature) {
      row.mFeature->ShutdownPreferences();
      row.mFeature = nullptr;
    }
  }
}

}  // namespace

const FeaturePrefNames UrlClassifierFeatureGlobalCache::kNames =
    LookupOnlyNames("globalCache", "urlclassifier.globalCacheTable");

// Same order as in FeatureSingleton: the pointer is set before the preferences are connected, so
// the object is referenced while it is handed out as an observer.
void UrlClassifierFeatureGlobalCache::MaybeInitialize() {
  if (!sGlobalCache) {
    sGlobalCache = new UrlClassifierFeatureLookupOnly(kNames);
    sGlobalCache->InitializePreferences();
  }
}

// Unregisters before letting go, since dropping the reference may free the object the callbacks
// point into.
void UrlClassifierFeatureGlobalCache::MaybeShutdown() {
  if (sGlobalCache) {
    sGlobalCache->ShutdownPreferences();
    sGlobalCache = nullptr;
  }
}

// The preference only decides whether callers get the feature. Turning it off later does not
// destroy the object; it just stops being handed out here.
RefPtr<UrlClassifierFeatureLookupOnly> UrlClassifierFeatureGlobalCache::MaybeCreate() {
  if (!StaticPrefMirrors::browser_safebrowsing_globalCache_enabled()) {
    return nullptr;
  }
  MaybeInitialize();
  return sGlobalCache;
}

// Unlike MaybeCreate, this does not look at the preference, so asking by name gives the feature
// even while the global cache is off.
RefPtr<UrlClassifierFeatureLookupOnly> UrlClassifierFeatureGlobalCache::GetIfNameMatches(
    const bqACString& aName) {
  if (!aName.EqualsCStr(kNames.mName)) {
    return nullptr;
  }
  MaybeInitialize();
  return sGlobalCache;
}

// ---- Table sets and lookup results ------------------------------------------------------------

BQ_IMPL_ISUPPORTS(UrlClassifierFeatureTableSet, bqIUrlClassifierFeature)

UrlClassifierFeatureTableSet::UrlClassifierFeatureTableSet(const bqACString& aName,
                                                           const bqCStringArray& aBlocklistTables,
                                                           const bqCStringArray& aEntitylistTables)
    : mName(aName),
      mBlocklistTables(CopyStringArray(aBlocklistTables)),
      mEntitylistTables(CopyStringArray(aEntitylistTables)) {}

bqresult UrlClassifierFeatureTableSet::GetName(bqACString& aName) {
  aName.AssignString(mName);
  return BQ_OK;
}

// A list type out of range gives BQ_ERROR_FAILURE, where the preference-based features return
// BQ_ERROR_INVALID_ARG. No lock is taken, as the tables come from the constructor and the methods
// here do not change them.
bqresult UrlClassifierFeatureTableSet::GetTables(uint8_t aListType, bqCStringArray& aTables) {
  if (aListType > entitylist) {
    return BQ_ERROR_FAILURE;
  }
  aTables = CopyStringArray(aListType == blocklist ? mBlocklistTables : mEntitylistTables);
  return BQ_OK;
}

bqresult UrlClassifierFeatureTableSet::ContainsTable(const bqACString& aTable, uint8_t aListType,
                                                     bool* aResult) {
  // The pointer is tested before the list type, so a call with both wrong returns
  // BQ_ERROR_INVALID_ARG.
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (aListType > entitylist) {
    return BQ_ERROR_FAILURE;
  }
  const bqCStringArray& tables = aListType == blocklist ? mBlocklistTables : mEntitylistTables;
  *aResult = std::find(tables.begin(), tables.end(), aTable) != tables.end();
  return BQ_OK;
}

// A table set has no host lists, so the answer is false for any host and any list type, and the
// table name is left unwritten.
bqresult UrlClassifierFeatureTableSet::LookupHostInPreferences(const bqACString&, uint8_t,
                                                               bqACString&, bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = false;
  return BQ_OK;
}

// A table set has no exceptions; callers have to accept a null list together with BQ_OK.
bqresult UrlClassifierFeatureTableSet::GetExceptionList(bqIUrlClassifierExceptionList** aList) {
  if (!aList) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aList = nullptr;
  return BQ_OK;
}

// Takes no action on a match: a table set serves lookups, and the load continues.
bqresult UrlClassifierFeatureTableSet::ProcessChannel(bqIChannel* aChannel, const bqCStringArray&,
                                                      const bqCStringArray&,
                                                      bool* aShouldContinue) {
  if (!aChannel || !aShouldContinue) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aShouldContinue = true;
  return BQ_OK;
}

BQ_IMPL_ISUPPORTS(UrlClassifierFeatureLookupResult, bqIUrlClassifierFeatureResult)

bqresult UrlClassifierFeatureLookupResult::GetUri(bqIURI** aURI) {
  if (!aURI) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The extra local reference is the one the caller receives and has to release; the result keeps
  // its own.
  bqCOMPtr<bqIURI> uri = mURI;
  *aURI = uri.forget();
  return BQ_OK;
}

bqresult UrlClassifierFeatureLookupResult::GetFeature(bqIUrlClassifierFeature** aFeature) {
  if (!aFeature) {
    return BQ_ERROR_INVALID_ARG;
  }
  // As in GetUri, the caller gets a separate reference, so the feature stays valid after the
  // result object is gone.
  bqCOMPtr<bqIUrlClassifierFeature> feature = mFeature;
  *aFeature = feature.forget();
  return BQ_OK;
}

bqresult UrlClassifierFeatureLookupResult::GetList(bqACString& aList) {
  aList.AssignString(mList);
  return BQ_OK;
}

// ---- The factory ------------------------------------------------------------------------------

bqCOMPtr<bqIUrlClassifierFeature> UrlClassifierFeatureGetByName(const bqACString& aName) {
  // Features exist in the parent process only; in other processes each name gives null and nothing
  // is created.
  if (!VRE_IsParentProcess()) {
    return nullptr;
  }
  bqCOMPtr<bqIUrlClassifierFeature> feature;
  // Keeps the first candidate that is not null. The assignment takes a reference of its own before
  // the temporary RefPtr passed in goes away. The later lookups still run, but each is just a name
  // comparison when the name differs.
  auto take = [&](auto&& aCandidate) {
    if (!feature && aCandidate) {
      feature = aCandidate.get();
    }
  };
  take(UrlClassifierFeatureAntiFraudAnnotation::GetIfNameMatches(aName));
  take(UrlClassifierFeatureCryptominingAnnotation::GetIfNameMatches(aName));
  take(UrlClassifierFeatureCryptominingProtection::GetIfNameMatches(aName));
  take(UrlClassifierFeatureConsentManagerAnnotation::GetIfNameMatches(aName));
  take(UrlClassifierFeatureEmailTrackingDataCollection::GetIfNameMatches(aName));
  take(UrlClassifierFeatureEmailTrackingProtection::GetIfNameMatches(aName));
  take(UrlClassifierFeatureFingerprintingAnnotation::GetIfNameMatches(aName));
  take(UrlClassifierFeatureFingerprintingProtection::GetIfNameMatches(aName));
  take(UrlClassifierFeatureGlobalCache::GetIfNameMatches(aName));
  take(UrlClassifierFeatureSocialTrackingAnnotation::GetIfNameMatches(aName));
  take(UrlClassifierFeatureSocialTrackingProtection::GetIfNameMatches(aName));
  take(UrlClassifierFeatureTrackingProtection::GetIfNameMatches(aName));
  take(UrlClassifierFeatureTrackingAnnotation::GetIfNameMatches(aName));
  // Asked only if nothing was found so far, because this lookup creates all enabled safe-browsing
  // features as a side effect.
  if (!feature) {
    take(SafeBrowsingFeatureByName(aName));
  }
  take(UrlClassifierFeatureHarmfulAddonProtection::GetIfNameMatches(aName));
  return feature;
}

// Appends to aNames without clearing it. The singleton features are listed whether or not their
// preferences are on, while a safe-browsing name appears only when enabled, which agrees with what
// UrlClassifierFeatureGetByName can return. No feature is created here.
void UrlClassifierFeatureGetNames(bqCStringArray& aNames) {
  if (!VRE_IsParentProcess()) {
    return;
  }
  for (const FeaturePrefNames* names : {
           &UrlClassifierFeatureAntiFraudAnnotation::kNames,
           &UrlClassifierFeatureCryptominingAnnotation::kNames,
           &UrlClassifierFeatureCryptominingProtection::kNames,
           &UrlClassifierFeatureConsentManagerAnnotation::kNames,
           &UrlClassifierFeatureEmailTrackingDataCollection::kNames,
           &UrlClassifierFeatureEmailTrackingProtection::kNames,
           &UrlClassifierFeatureFingerprintingAnnotation::kNames,
           &UrlClassifierFeatureFingerprintingProtection::kNames,
           &UrlClassifierFeatureGlobalCache::kNames,
           &UrlClassifierFeatureSocialTrackingAnnotation::kNames,
           &UrlClassifierFeatureSocialTrackingProtection::kNames,
           &UrlClassifierFeatureTrackingProtection::kNames,
           &UrlClassifierFeatureTrackingAnnotation::kNames,
           &UrlClassifierFeatureHarmfulAddonProtection::kNames,
       }) {
    aNames.AppendElement(bqCString(names->mName));
  }
  for (const SafeBrowsingListFeature& row : sSafeBrowsingFeatures) {
    if (row.mEnabled()) {
      aNames.AppendElement(bqCString(row.mNames.mName));
    }
  }
}

// A singleton left out here would keep its preference callbacks and its observer registered, so a
// new feature class needs a line in this list as well as in the two functions above. Features that
// were not created are passed over.
void UrlClassifierFeatureShutdownAll() {
  if (!VRE_IsParentProcess()) {
    return;
  }
  UrlClassifierFeatureCryptominingAnnotation::MaybeShutdown();
  UrlClassifierFeatureCryptominingProtection::MaybeShutdown();
  UrlClassifierFeatureConsentManagerAnnotation::MaybeShutdown();
  UrlClassifierFeatureAntiFraudAnnotation::MaybeShutdown();
  UrlClassifierFeatureEmailTrackingDataCollection::MaybeShutdown();
  UrlClassifierFeatureEmailTrackingProtection::MaybeShutdown();
  UrlClassifierFeatureFingerprintingAnnotation::MaybeShutdown();
  UrlClassifierFeatureFingerprintingProtection::MaybeShutdown();
  UrlClassifierFeatureGlobalCache::MaybeShutdown();
  ShutdownSafeBrowsingFeatures();
  UrlClassifierFeatureSocialTrackingAnnotation::MaybeShutdown();
  UrlClassifierFeatureSocialTrackingProtection::MaybeShutdown();
  UrlClassifierFeatureTrackingAnnotation::MaybeShutdown();
  UrlClassifierFeatureTrackingProtection::MaybeShutdown();
  UrlClassifierFeatureHarmfulAddonProtection::MaybeShutdown();
}

// Makes a new object on each call. It is not kept here, so it lives as long as the caller's
// references, cannot be found by name and needs no shutdown.
RefPtr<UrlClassifierFeatureTableSet> UrlClassifierFeatureCreateWithTables(
    const bqACString& aName, const bqCStringArray& aBlocklistTables,
    const bqCStringArray& aEntitylistTables) {
  return new UrlClassifierFeatureTableSet(aName, aBlocklistTables, aEntitylistTables);
}

void UrlClassifierFeatureAppendSafeBrowsing(
    bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures) {
  MaybeCreateSafeBrowsingFeatures();
  for (SafeBrowsingListFeature& row : sSafeBrowsingFeatures) {
    // Both tests are needed: a feature may exist although its preference is now off, and the
    // pointer must not be null when it is appended.
    if (row.mEnabled() && row.mFeature) {
      aFeatures.AppendElement(bqCOMPtr<bqIUrlClassifierFeature>(row.mFeature.get()));
    }
  }
}

// Adds nothing when the global-cache preference is off, so the array may come back unchanged.
void UrlClassifierFeatureAppendGlobalCache(bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures) {
  if (RefPtr<UrlClassifierFeatureLookupOnly> feature =
          UrlClassifierFeatureGlobalCache::MaybeCreate()) {
    aFeatures.AppendElement(bqCOMPtr<bqIUrlClassifierFeature>(feature.get()));
  }
}

// The member functions of FeatureSingleton are defined in this file, so code elsewhere can link to
// them only through these instantiations; each feature class built on the template needs one. The
// global cache has its own functions instead and is not listed.
template class FeatureSingleton<UrlClassifierFeatureAntiFraudAnnotation>;
template class FeatureSingleton<UrlClassifierFeatureConsentManagerAnnotation>;
template class FeatureSingleton<UrlClassifierFeatureCryptominingAnnotation>;
template class FeatureSingleton<UrlClassifierFeatureCryptominingProtection>;
template class FeatureSingleton<UrlClassifierFeatureEmailTrackingDataCollection>;
template class FeatureSingleton<UrlClassifierFeatureEmailTrackingProtection>;
template class FeatureSingleton<UrlClassifierFeatureFingerprintingAnnotation>;
template class FeatureSingleton<UrlClassifierFeatureFingerprintingProtection>;
template class FeatureSingleton<UrlClassifierFeatureHarmfulAddonProtection>;
template class FeatureSingleton<UrlClassifierFeatureSocialTrackingAnnotation>;
template class FeatureSingleton<UrlClassifierFeatureSocialTrackingProtection>;
template class FeatureSingleton<UrlClassifierFeatureTrackingAnnotation>;
template class FeatureSingleton<UrlClassifierFeatureTrackingProtection>;

}  // namespace halvane::net
