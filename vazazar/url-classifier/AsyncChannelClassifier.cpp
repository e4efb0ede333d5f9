/*
 * Builds one FeatureTask per channel check, runs its table lookups on the classifier thread and
 * sends the same task back to the main thread to act on the results. CheckChannelHelper gathers
 * the features, and each FeatureData registers its URIs and tables with the task, which hands out
 * shared URIData and TableData objects. The lookup phase only fills in states and results; the
 * completion phase reads them, so it must run after every lookup has ended. Ownership of the task
 * moves along with the runnables, which is why the shared state needs no lock.
 */
#include "vazazar/url-classifier/AsyncChannelClassifier.h"

#include "kelcom/components/CryptoHash.h"
#include "kelcom/encoding/Base64.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/TimeStamp.h"
#include "vazazar/base/QueryTo.h"
#include "vazazar/base/bqNetUtil.h"
#include "vazazar/url-classifier/UrlClassifierFeatures.h"
#include "vazazar/url-classifier/UrlClassifierLog.h"

namespace halvane::net {

using namespace classifier;

namespace {

// A single one of these bits is enough to raise the completion priority.
constexpr uint32_t kHighPriorityClassFlags =
    bqIClassOfService::Leader | bqIClassOfService::Unblocked | bqIClassOfService::UrgentStart;

// MaybeCreate returns null when the feature does not apply to the channel, and such a feature
// simply leaves no entry. An empty array at the end therefore means there is nothing to classify.
template <class Feature>
void AppendIfCreated(bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures, bqIChannel* aChannel) {
  if (RefPtr<Feature> feature = Feature::MaybeCreate(aChannel)) {
    aFeatures.AppendElement(bqCOMPtr<bqIUrlClassifierFeature>(feature.get()));
  }
}

// The order of these calls is the order in which CompleteClassification later processes the
// features. A feature that ends the chain keeps all those below it from seeing the channel, so
// moving a line changes behaviour.
void CollectBlockingFeatures(bqIChannel* aChannel,
                             bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures) {
  AppendIfCreated<UrlClassifierFeatureEmailTrackingDataCollection>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureConsentManagerAnnotation>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureAntiFraudAnnotation>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureEmailTrackingProtection>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureCryptominingProtection>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureFingerprintingProtection>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureSocialTrackingProtection>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureHarmfulAddonProtection>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureTrackingProtection>(aFeatures, aChannel);
}

// These are appended after the blocking features when both groups are requested, so a blocking
// feature that ends the chain also keeps the annotations from being applied.
void CollectAnnotationFeatures(bqIChannel* aChannel,
                               bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures) {
  AppendIfCreated<UrlClassifierFeatureCryptominingAnnotation>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureFingerprintingAnnotation>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureSocialTrackingAnnotation>(aFeatures, aChannel);
  AppendIfCreated<UrlClassifierFeatureTrackingAnnotation>(aFeatures, aChannel);
}

// Chooses the main-thread queue priority for the completion runnable. Only blocking checks can be
// raised; an annotation-only check stays at Normal whatever the channel's own priority is. A
// getter that fails counts as "not urgent" and the next test is tried.
EventQueuePriority CompletionPriority(bqIChannel* aChannel, bool aBlock) {
  if (!aBlock) {
    return EventQueuePriority::Normal;
  }
  if (bqCOMPtr<bqIClassOfService> cos = QueryTo<bqIClassOfService>(aChannel)) {
    uint32_t flags = 0;
    if (BQ_SUCCEEDED(cos->GetClassFlags(&flags)) && (flags & kHighPriorityClassFlags)) {
      return EventQueuePriority::MediumHigh;
    }
  }
  if (bqCOMPtr<bqISupportsPriority> priority = QueryTo<bqISupportsPriority>(aChannel)) {
    int32_t value = 0;
    // Smaller numbers are more urgent, so for integers this test means "PRIORITY_HIGH or more
    // urgent".
    if (BQ_SUCCEEDED(priority->GetPriority(&value)) &&
        value < bqISupportsPriority::PRIORITY_HIGH + 1) {
      return EventQueuePriority::MediumHigh;
    }
  }
  return EventQueuePriority::Normal;
}

void RecordTiming(const char* aMetric, TimeStamp aStart) {
  const int64_t ticks = TimeStamp::Now() - aStart;
  GetUrlClassifierHooks().recordTelemetry(
      {"timing", aMetric,
       std::to_string(BaseTimeDurationPlatformUtils::ToSeconds(ticks) * 1000.0)});
}

// Standard Base64 with padding.
void AppendBase64(const char* aData, uint32_t aLength, bqCStringArray& aOut) {
  bqCString encoded;
  if (BQ_FAILED(Base64EncodeAppend(aData, aLength, encoded))) {
    // A failed encoding still appends an entry, an empty one, so the number of hashes does not
    // depend on whether the encoding worked.
    encoded.Truncate();
  }
  aOut.AppendElement(std::move(encoded));
}

}  // namespace

// ---- URIData and TableData --------------------------------------------------------------------

bqresult URIData::Create(bqIURI* aURI, bqIURI* aInnermostURI, uint8_t aURIType,
                         RefPtr<URIData>& aResult) {
  // Built in a local reference and handed to aResult only at the end, so a failure to compute the
  // key leaves aResult untouched and frees the object.
  RefPtr<URIData> data = new URIData();
  data->mURI = aURI;
  data->mURIType = aURIType;
  // The lookup key comes from the innermost URI, while mURI keeps the URI the feature returned.
  // That outer URI is the one compared for reuse and passed to the exception list.
  bqresult rv = GetUrlClassifierHooks().keyForURI(aInnermostURI, data->mKey);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "AsyncChannelClassifier::URIData::Create new URIData created for spec %s [this=%p]",
          data->mKey.get(), data.get());
  aResult = std::move(data);
  return BQ_OK;
}

// Computed on first use and then shared by each table looked up for this URI. The separate flag,
// rather than a test for an empty array, keeps a URI that yields no fragments from being computed
// again.
const bqCStringArray& URIData::Fragments() {
  if (!mFragmentsComputed) {
    GetUrlClassifierHooks().computeLookupFragments(
        mKey, mURIType == bqIUrlClassifierFeature::pairwiseEntitylistURI, mFragments);
    mFragmentsComputed = true;
  }
  return mFragments;
}

TableData::TableData(URIData* aURIData, const bqACString& aTable)
    : mURIData(aURIData), mTable(aTable) {
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "AsyncChannelClassifier::TableData CTOR - new TableData created %s [this=%p]",
          mTable.get(), this);
}

// The first call queries the database and stores the outcome in mState; later calls, from this or
// another feature, return the stored answer. The hook's status is ignored, so a failed lookup that
// leaves no results counts as no match.
bool TableData::DoLookup() {
  if (mState == eUnchecked) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "AsyncChannelClassifier::TableData::DoLookup - starting lookup [this=%p]", this);
    (void)GetUrlClassifierHooks().lookupFragmentsInTable(mURIData->Fragments(), mTable,
                                                         mResults);  // the results tell
    mState = mResults.IsEmpty() ? eNoMatch : eMatch;
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "AsyncChannelClassifier::TableData::DoLookup - lookup completed. Matches: %d "
            "[this=%p]",
            static_cast<int>(mResults.Length()), this);
  }
  return mState == eMatch;
}

// ---- FeatureData ------------------------------------------------------------------------------

bqresult FeatureData::Initialize(FeatureTask* aTask, bqIChannel* aChannel,
                                 bqIUrlClassifierFeature* aFeature) {
  bqCString name;
  (void)aFeature->GetName(name);  // only for the log line
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::Initialize - Feature %s [this=%p, channel=%p]",
          name.get(), this, aChannel);
  // Must be set before InitializeList runs, since that method asks mFeature for the URI, the
  // preferences and the tables.
  mFeature = aFeature;
  bqresult rv =
      InitializeList(aTask, aChannel, bqIUrlClassifierFeature::blocklist, mBlocklistTables);
  // An error in either list is passed up and makes CreateWithFeatures give up the whole task, not
  // just this feature.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  return InitializeList(aTask, aChannel, bqIUrlClassifierFeature::entitylist, mEntitylistTables);
}

// Resolves one list of the feature into TableData references without looking anything up. The same
// steps serve both lists; aListType selects what the feature is asked for and aTables receives the
// outcome.
bqresult FeatureData::InitializeList(FeatureTask* aTask, bqIChannel* aChannel, uint8_t aListType,
                                     bqTArray<RefPtr<TableData>>& aTables) {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::InitializeList - initialize list %d for channel "
          "%p [this=%p]",
          aListType, aChannel, this);
  uint8_t uriType = 0;
  bqCOMPtr<bqIURI> uri;
  bqresult rv = mFeature->GetURIForListType(aChannel, aListType, &uriType, getter_AddRefs(uri));
  if (BQ_FAILED(rv)) {
    HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
            "AsyncChannelClassifier::FeatureData::InitializeList - Got an unexpected error "
            "(rv=0x%08x) [this=%p]",
            static_cast<uint32_t>(rv), this);
    return rv;
  }
  // No URI is not an error: the list just stays empty. An empty blocklist cannot match by table,
  // and an empty entitylist exempts nothing.
  if (!uri) {
    HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
            "AsyncChannelClassifier::FeatureData::InitializeList - got an empty URL [this=%p]",
            this);
    return BQ_OK;
  }
  bqCOMPtr<bqIURI> innermost = BQ_GetInnermostURI(uri);
  if (!innermost) {
    return BQ_ERROR_FAILURE;
  }
  bqCString host;
  rv = innermost->GetHost(host);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The host may be listed directly in preferences. A failed preference lookup is treated like
  // "not found" and the tables are still collected.
  bool found = false;
  bqCString pseudoTable;
  if (BQ_SUCCEEDED(mFeature->LookupHostInPreferences(host, aListType, pseudoTable, &found)) &&
      found) {
    // The list type is used directly as an index, so it must stay below the array size of 2. A
    // non-empty name doubles as the "listed by preference" flag that DoLookup tests, and the
    // blocklist name is reported to the feature later.
    mHostInPrefTables[aListType] = pseudoTable;
  }
  RefPtr<URIData> uriData;
  rv = aTask->GetOrCreateURIData(uri, innermost, uriType, uriData);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCStringArray tables;
  rv = mFeature->GetTables(aListType, tables);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // The task returns an existing object when another feature already registered the same URI and
  // table, so several features can hold the same TableData.
  for (const bqCString& table : tables) {
    aTables.AppendElement(aTask->GetOrCreateTableData(uriData, table));
  }
  return BQ_OK;
}

// Settles mState from the cheapest evidence to the dearest: entitylist preference, blocklist
// preference, blocklist tables, entitylist tables. An entitylist hit wins over a blocklist hit,
// whichever source either comes from.
void FeatureData::DoLookup() {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::DoLookup - lookup starting [this=%p]", this);
  if (!mHostInPrefTables[bqIUrlClassifierFeature::entitylist].IsEmpty()) {
    mState = eEntitylisted;
    HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
            "AsyncChannelClassifier::FeatureData::DoLookup - entitylisted by pref [this=%p]", this);
    return;
  }
  bool blocklisted = !mHostInPrefTables[bqIUrlClassifierFeature::blocklist].IsEmpty();
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::DoLookup - blocklisted by pref: %d [this=%p]",
          blocklisted, this);
  // Stops at the first hit. With tables A, B and C where B matches, C is not queried by this
  // feature and stays eUnchecked unless another feature sharing it does so. A blocklist preference
  // hit skips the loop altogether.
  for (uint32_t i = 0; !blocklisted && i < mBlocklistTables.Length(); ++i) {
    blocklisted = mBlocklistTables[i]->DoLookup();
  }
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::DoLookup - blocklisted before entitylisting: %d "
          "[this=%p]",
          blocklisted, this);
  // The entitylist can only cancel a blocklist hit, so without one its tables need not be queried.
  if (!blocklisted) {
    mState = eNoMatch;
    return;
  }
  for (const RefPtr<TableData>& table : mEntitylistTables) {
    if (table->DoLookup()) {
      mState = eEntitylisted;
      HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
              "AsyncChannelClassifier::FeatureData::DoLookup - entitylisted by table [this=%p]",
              this);
      return;
    }
  }
  mState = eMatch;
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::DoLookup - blocklisted [this=%p]", this);
}

// Acts on the state DoLookup left behind. True lets CompleteClassification go on to the next
// feature; false ends the chain. Only a feature in eMatch that is not exempted reaches
// ProcessChannel.
bool FeatureData::MaybeCompleteClassification(bqIChannel* aChannel) {
  bqCString name;
  (void)mFeature->GetName(name);  // only for the log lines
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::MaybeCompleteClassification - completing "
          "classification [this=%p channel=%p]",
          this, aChannel);
  switch (mState) {
    case eNoMatch:
      HLV_LOG(gUrlClassifierLog, LogLevel::Info,
              "AsyncChannelClassifier::FeatureData::MaybeCompleteClassification - no match for "
              "feature %s. Let's move on [this=%p channel=%p]",
              name.get(), this, aChannel);
      return true;
    case eEntitylisted:
      HLV_LOG(gUrlClassifierLog, LogLevel::Info,
              "AsyncChannelClassifier::FeatureData::MayebeCompleteClassification - entitylisted "
              "by feature %s. Let's move on [this=%p channel=%p]",
              name.get(), this, aChannel);
      return true;
    case eUnclassified:
      HLV_CRASH("We should not be here!");
    case eMatch:
      break;
  }
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::MaybeCompleteClassification - blocklisted by "
          "feature %s [this=%p channel=%p]",
          name.get(), this, aChannel);
  bqCOMPtr<bqIUrlClassifierExceptionList> exceptionList;
  // When the exception list cannot be obtained, the feature is passed over and the channel is not
  // processed by it. A successful call that yields a null list is different: the match then
  // stands.
  if (BQ_FAILED(mFeature->GetExceptionList(getter_AddRefs(exceptionList)))) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Warning,
            "AsyncChannelClassifier::FeatureData::MaybeCompleteClassification - error while "
            "getting exception list. Let's move on [exceptionList=%p this=%p channel=%p]",
            exceptionList.get(), this, aChannel);
    return true;
  }
  if (!mBlocklistTables.IsEmpty() && exceptionList) {
    bqCOMPtr<bqIURI> top;
    (void)UrlClassifierCommon::GetTopLevelWindowURI(aChannel,
                                                    getter_AddRefs(top));  // may stay null
    // All blocklist tables of a feature are added by one InitializeList call with one URIData, so
    // the first entry gives the URI for the whole list.
    bqIURI* uri = mBlocklistTables[0]->mURIData->URI();
    bool exempt = false;
    // An error from Matches counts as "not exempt", because exempt is read only after success.
    if (BQ_SUCCEEDED(
            exceptionList->Matches(uri, top, ChannelUsesPrivateBrowsing(aChannel), &exempt)) &&
        exempt) {
      HLV_LOG(gUrlClassifierLog, LogLevel::Info,
              "AsyncChannelClassifier::FeatureData::MaybeCompleteClassification - uri %s found "
              "in exceptionlist of feature %s [this=%p channel=%p]",
              SpecForLog(uri).get(), name.get(), this, aChannel);
      return true;
    }
  }
  // The two arrays are filled together but are not index-aligned: a table is added once, its
  // hashes once per result. A preference hit plus one matching table with two results gives two
  // tables and three hashes.
  bqCStringArray tables, hashes;
  const bqCString& prefTable = mHostInPrefTables[bqIUrlClassifierFeature::blocklist];
  if (!prefTable.IsEmpty()) {
    tables.AppendElement(bqCString(prefTable));
    bqCOMPtr<bqICryptoHash> hash;
    bqCString digest;
    // A preference hit has no database result to take a hash from, so the SHA-256 of the pseudo
    // table's name stands in for it. The 32-byte digest becomes 44 Base64 characters. If hashing
    // fails, an empty string keeps the entry in place.
    if (BQ_SUCCEEDED(BQ_NewCryptoHash(bqICryptoHash::SHA256, getter_AddRefs(hash))) &&
        BQ_SUCCEEDED(
            hash->Update(reinterpret_cast<const uint8_t*>(prefTable.get()), prefTable.Length())) &&
        BQ_SUCCEEDED(hash->Finish(false, digest))) {
      AppendBase64(digest.get(), digest.Length(), hashes);
    } else {
      hashes.AppendElement(bqCString());
    }
  }
  for (const RefPtr<TableData>& table : mBlocklistTables) {
    // Tables that were never queried are skipped as well as those without a match. As TableData is
    // shared, a table this feature did not reach can still be reported if another feature's lookup
    // matched it.
    if (table->mState != TableData::eMatch) {
      continue;
    }
    tables.AppendElement(bqCString(table->mTable));
    for (const ClassifierLookupResult& result : table->mResults) {
      AppendBase64(reinterpret_cast<const char*>(result.mCompleteHash),
                   sizeof(result.mCompleteHash), hashes);
    }
  }
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureData::MaybeCompleteClassification - process channel "
          "[this=%p channel=%p]",
          this, aChannel);
  bool shouldContinue = false;
  if (BQ_FAILED(mFeature->ProcessChannel(aChannel, tables, hashes, &shouldContinue))) {
    // A failing ProcessChannel ends the chain, even if it had set the flag to true before
    // returning its error.
    shouldContinue = false;
  }
  return shouldContinue;
}

// ---- FeatureTask ------------------------------------------------------------------------------

FeatureTask::FeatureTask(bqIChannel* aChannel, AntiTrackingChannelClassifier::Callback&& aCallback)
    : mChannel(aChannel), mCallback(std::move(aCallback)) {}

// On the main thread the members can be released in place. Elsewhere the channel, callback and
// features are moved out first, because the implicit member destruction that follows this body
// would release them on the current thread.
FeatureTask::~FeatureTask() {
  if (BQ_IsMainThread()) {
    return;
  }
  struct MainThreadParts {
    bqCOMPtr<bqIChannel> mChannel;
    AntiTrackingChannelClassifier::Callback mCallback;
    std::vector<FeatureData> mFeatures;
  };
  auto parts = std::make_shared<MainThreadParts>(
      MainThreadParts{std::move(mChannel), std::move(mCallback), std::move(mFeatures)});
  (void)DispatchToMainThread(NewRunnableFunction(
      "FeatureTask::mChannel", [parts] { parts->mFeatures.clear(); }));  // dies with the thread
}

// Null in aTask has two meanings that only the return value tells apart: BQ_OK for no applicable
// features, an error for a failed initialization. In the first case aCallback has not been moved
// from; in the second it was taken by the discarded task and is destroyed uncalled.
bqresult FeatureTask::CreateWithFeatures(bqIChannel* aChannel,
                                         bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures,
                                         AntiTrackingChannelClassifier::Callback&& aCallback,
                                         RefPtr<FeatureTask>& aTask) {
  aTask = nullptr;
  if (aFeatures.IsEmpty()) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "AsyncChannelClassifier::FeatureTask::CreateWithFeatures - no task is needed for "
            "channel %p",
            aChannel);
    return BQ_OK;
  }
  RefPtr<FeatureTask> task = new FeatureTask(aChannel, std::move(aCallback));
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::CreateWithFeatures - FeatureTask %p created for "
          "channel %p",
          task.get(), aChannel);
  task->mFeatures.resize(aFeatures.Length());
  for (uint32_t i = 0; i < aFeatures.Length(); ++i) {
    // The task is passed in so that each feature registers its URIs and tables in the shared
    // lists; later features reuse what earlier ones created.
    bqresult rv = task->mFeatures[i].Initialize(task, aChannel, aFeatures[i]);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  aTask = std::move(task);
  return BQ_OK;
}

// Linear search by URI equality, where a failed comparison counts as different. Two features that
// return equal URIs get the same URIData, so the key and the fragments are computed once for both.
bqresult FeatureTask::GetOrCreateURIData(bqIURI* aURI, bqIURI* aInnermostURI, uint8_t aURIType,
                                         RefPtr<URIData>& aData) {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::GetOrCreateURIData - checking if a URIData must "
          "be created [this=%p]",
          this);
  for (const RefPtr<URIData>& data : mURIs) {
    bool equal = false;
    if (BQ_SUCCEEDED(data->URI()->Equals(aURI, &equal)) && equal) {
      HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
              "AsyncChannelClassifier::FeatureTask::GetOrCreateURIData - reuse existing URIData "
              "%p [this=%p]",
              data.get(), this);
      aData = data;
      return BQ_OK;
    }
  }
  bqresult rv = URIData::Create(aURI, aInnermostURI, aURIType, aData);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  mURIs.AppendElement(RefPtr<URIData>(aData));
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::GetOrCreateURIData - create new URIData %p "
          "[this=%p]",
          aData.get(), this);
  return BQ_OK;
}

// Comparing the URIData pointer is enough, because GetOrCreateURIData gives equal URIs the same
// object. For one URI, a feature using tables A and B and another using A and C produce three
// TableData objects, not four.
RefPtr<TableData> FeatureTask::GetOrCreateTableData(URIData* aURIData, const bqACString& aTable) {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::GetOrCreateTableData - checking if TableData "
          "must be created [this=%p]",
          this);
  for (const RefPtr<TableData>& table : mTables) {
    if (table->mURIData == aURIData && table->mTable == aTable) {
      HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
              "FeatureTask::GetOrCreateTableData - reuse existing TableData %p [this=%p]",
              table.get(), this);
      return table;
    }
  }
  RefPtr<TableData> table = new TableData(aURIData, aTable);
  mTables.AppendElement(RefPtr<TableData>(table));
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::GetOrCreateTableData - create new TableData %p "
          "[this=%p]",
          table.get(), this);
  return table;
}

// Each feature is looked up, even those the chain may not reach, because where it stops is only
// known once ProcessChannel has run on the main thread.
void FeatureTask::DoLookup() {
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::DoLookup - starting lookup [this=%p]", this);
  for (FeatureData& feature : mFeatures) {
    feature.DoLookup();
  }
  HLV_LOG(gUrlClassifierLeakLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::DoLookup - lookup completed [this=%p]", this);
}

// Ending the chain early skips only the remaining features; the callback below runs in either
// case.
void FeatureTask::CompleteClassification() {
  for (FeatureData& feature : mFeatures) {
    if (!feature.MaybeCompleteClassification(mChannel)) {
      break;
    }
  }
  HLV_LOG(gUrlClassifierLog, LogLevel::Info,
          "AsyncChannelClassifier::FeatureTask::CompleteClassification - complete classification "
          "for channel %p [this=%p]",
          mChannel.get(), this);
  HLV_RELEASE_ASSERT(mCallback, "the classification callback is called once");
  // The callback is moved to a local and the member cleared before the call, so mCallback is
  // already empty while the callback runs and a second completion would trip the assertion. The
  // explicit null is needed because a moved-from std::function has an unspecified state.
  AntiTrackingChannelClassifier::Callback callback = std::move(mCallback);
  mCallback = nullptr;
  callback();
}

// ---- AntiTrackingChannelClassifier ------------------------------------------------------------

bqresult AntiTrackingChannelClassifier::CheckChannelHelper(bqIChannel* aChannel,
                                                           Callback&& aCallback, bool aAnnotate,
                                                           bool aBlock) {
  if (!aCallback || !aChannel) {
    return BQ_ERROR_INVALID_ARG;
  }
  // The URIs are fetched only for the log, so that work is skipped when neither log is enabled.
  if (HLV_LOG_TEST(gUrlClassifierLog, LogLevel::Info) ||
      HLV_LOG_TEST(gUrlClassifierLeakLog, LogLevel::Info)) {
    HLV_LOG(gUrlClassifierLog, LogLevel::Info,
            "AntiTrackingChannelClassifierUtils::CheckChannelHelper - starting the classification "
            "on channel %p - running classifiers for %sannotating and %sblocking",
            aChannel, aAnnotate ? "" : "non-", aBlock ? "" : "non-");
    bqCOMPtr<bqIURI> uri, top;
    (void)aChannel->GetURI(getter_AddRefs(uri));  // logged as failed when missing
    HLV_LOG(gUrlClassifierLog, LogLevel::Info, "    uri is %s [channel=%p]", SpecForLog(uri).get(),
            aChannel);
    (void)UrlClassifierCommon::GetTopLevelWindowURI(aChannel, getter_AddRefs(top));
    HLV_LOG(gUrlClassifierLog, LogLevel::Info, "    top-level uri is %s [channel=%p]",
            top ? SpecForLog(top).get() : "(null)", aChannel);
  }
  if (!aAnnotate && !aBlock) {
    return BQ_ERROR_FAILURE;
  }
  RefPtr<FeatureTask> task;
  {
    bqTArray<bqCOMPtr<bqIUrlClassifierFeature>> features;
    if (aBlock) {
      // Blocking features must be collected first, as the array order becomes the processing
      // order.
      CollectBlockingFeatures(aChannel, features);
    }
    if (aAnnotate) {
      CollectAnnotationFeatures(aChannel, features);
    }
    bqresult rv = FeatureTask::CreateWithFeatures(aChannel, features, std::move(aCallback), task);
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }
  // The filter-list content classifier joins the hand-off once it exists; without it a channel
  // without applicable features has nothing to classify.
  if (!task) {
    return BQ_ERROR_FAILURE;
  }
  // From here on the task owns the callback. An early return drops the last reference on the main
  // thread, which destroys the callback without calling it; the caller learns of this only through
  // the error.
  if (!GetUrlClassifierHooks().haveDatabaseWorker()) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIEventTarget> thread = GetUrlClassifierHooks().classifierThread();
  if (!thread) {
    return BQ_ERROR_FAILURE;
  }
  // Read here because the channel belongs to the main thread; the lambdas carry just the resulting
  // values.
  const EventQueuePriority priority = CompletionPriority(aChannel, aBlock);
  // The start time is used only for blocking checks, so other checks carry a default TimeStamp
  // that is not read.
  const TimeStamp start = aBlock ? TimeStamp::Now() : TimeStamp();
  RefPtr<bqIRunnable> lookup = NewRunnableFunction(
      "AntiTrackingChannelClassifier::CheckChannelHelper lookup",
      [task = std::move(task), aBlock, priority, start]() mutable {
        // Covers the lookups alone, without the time spent waiting in the thread's queue.
        const TimeStamp workerStart = TimeStamp::Now();
        task->DoLookup();
        if (aBlock) {
          RecordTiming("urlclassifier.checkChannelHelperWorkerTime", workerStart);
        }
        // Moving the reference, rather than copying it, leaves the lookup runnable without a hold
        // on the task once the work goes back to the main thread.
        RefPtr<bqIRunnable> completion =
            NewRunnableFunction("AntiTrackingChannelClassifier::CheckChannelHelper",
                                [task = std::move(task), aBlock, start]() {
                                  if (aBlock) {
                                    // Measured from before the first dispatch, so it includes both
                                    // queue waits. It is recorded ahead of CompleteClassification,
                                    // which leaves the features' processing and the callback out
                                    // of the figure.
                                    RecordTiming("urlclassifier.checkChannelHelperTime", start);
                                    PerfStats::RecordMeasurement(45, TimeStamp::Now() - start);
                                  }
                                  task->CompleteClassification();
                                });
        (void)DispatchToMainThreadPriorityQueue(std::move(completion),
                                                priority);  // refused only at shutdown
      });
  // Success means that the lookup was queued, not that any classification has taken place yet.
  return thread->Dispatch(std::move(lookup), bqIEventTarget::DISPATCH_NORMAL);
}

bqresult AntiTrackingChannelClassifier::StartBlockingClassification(bqIChannel* aChannel,
                                                                    Callback&& aCallback) {
  // With deferral off, one task handles blocking and annotation together. With it on, this task
  // only blocks, and annotation is left to StartDeferredAnnotation.
  return CheckChannelHelper(
      aChannel, std::move(aCallback),
      !StaticPrefMirrors::privacy_trackingprotection_defer_annotation_enabled(), true);
}

bqresult AntiTrackingChannelClassifier::StartDeferredAnnotation(bqIChannel* aChannel,
                                                                Callback&& aCallback) {
  if (StaticPrefMirrors::privacy_trackingprotection_defer_annotation_enabled()) {
    return CheckChannelHelper(aChannel, std::move(aCallback), true, false);
  }
  // Without deferral the annotation features were already part of the blocking check, so nothing
  // is left to do. The callback runs synchronously, before this method returns, and callers must
  // be ready for that. An empty callback is accepted here, whereas CheckChannelHelper rejects it.
  if (aCallback) {
    aCallback();
  }
  return BQ_OK;
}

}  // namespace halvane::net
