/*
 * Replaces the surroundings of the URL classifier with test doubles and provides the fixture that
 * installs and removes them. The hooks are plain functions without state of their own, so they
 * find the doubles through the statics sURIClassifier, sExceptionLists and
 * TestClassifierDatabase::sCurrent, and read per-channel answers from the ClassifierTestChannel
 * they are given. Table lookups are meant for a separate database thread and share their data with
 * the test under a lock. Calls are recorded in the doubles for the test to inspect. SetUp has to
 * run before channels or URIs are made, and TearDown takes things apart in an order that lets
 * pending work finish first.
 */
#include "vazazar/url-classifier/tests/UrlClassifierTestSupport.h"

#include "kelcom/ds/bqHashPropertyBag.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "platform/wardlock3/pk11pub.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/bqSocketTransportService.h"
#include "vazazar/protocol/about/bqAboutProtocolHandler.h"
#include "vazazar/url-classifier/UrlClassifierFeatures.h"

namespace urlclassifiertest {

using namespace halvane;
using namespace halvane::net;

namespace {

// Returns null for a null channel or one of another class, so each hook below has a defined answer
// for channels it does not know. The result is borrowed: the reference added by QueryInterface is
// given back at once, and the pointer lives only as long as the caller's own reference.
ClassifierTestChannel* AsTestChannel(bqIChannel* aChannel) {
  // For kIID, QueryInterface writes the address of the bqIChannel base, so it has to be received
  // as that type. The casts at the end then walk down to the full object.
  bqIChannel* raw = nullptr;
  if (!aChannel || BQ_FAILED(aChannel->QueryInterface(BQ_GET_IID(ClassifierTestChannel),
                                                      reinterpret_cast<void**>(&raw)))) {
    return nullptr;
  }
  raw->Release();
  return static_cast<ClassifierTestChannel*>(static_cast<halvane::net::testing::TestChannel*>(raw));
}

std::string Text(const bqACString& aText) { return std::string(aText.get(), aText.Length()); }

// ---- The seam doubles ----

bqIEventTarget* DatabaseThread() {
  return TestClassifierDatabase::sCurrent ? TestClassifierDatabase::sCurrent->Thread() : nullptr;
}
bool HaveWorker() { return TestClassifierDatabase::sCurrent != nullptr; }

// The key of a URI: its host, path and query ("tracker.example/script.js").
bqresult KeyOf(bqIURI* aURI, bqACString& aKey) {
  // Only the host and the path enter the key, so an http and an https address with the same host
  // and path share one table entry.
  bqCString host, path;
  bqresult rv = aURI->GetHost(host);
  if (BQ_FAILED(rv) || BQ_FAILED(rv = aURI->GetPathQueryRef(path))) {
    return rv;
  }
  aKey.AssignString(host);
  aKey.AppendString(path);
  return BQ_OK;
}

// The key itself, then its host alone with a "/".
void FragmentsOf(const bqACString& aKey, bool, bqCStringArray& aFragments) {
  aFragments.AppendElement(bqCString(aKey));
  std::string key = Text(aKey);
  const size_t slash = key.find('/');
  // For "tracker.example/script.js" this adds "tracker.example/". A key that is already
  // "tracker.example/" ends at its first slash and is not added twice.
  if (slash != std::string::npos && slash + 1 != key.size()) {
    aFragments.AppendElement(bqCString(key.substr(0, slash + 1).c_str()));
  }
}

bqresult TestURIClassifierGetter(bqIURIClassifier** aResult);
// Set by SetUp and cleared by TearDown. The getters below have no other way to reach the objects
// of the running test, and while these are null they answer as if no service were registered.
RefPtr<TestURIClassifier> sURIClassifier;
RefPtr<TestExceptionListService> sExceptionLists;

bqresult TestURIClassifierGetter(bqIURIClassifier** aResult) {
  if (!sURIClassifier) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  // The local pointer takes a reference of its own and forget() hands that one to the caller, so
  // the static keeps its reference.
  bqCOMPtr<bqIURIClassifier> classifier = sURIClassifier.get();
  *aResult = classifier.forget();
  return BQ_OK;
}

bqresult TestExceptionListGetter(bqIUrlClassifierExceptionListService** aResult) {
  if (!sExceptionLists) {
    return BQ_ERROR_FACTORY_NOT_REGISTERED;
  }
  bqCOMPtr<bqIUrlClassifierExceptionListService> service = sExceptionLists.get();
  *aResult = service.forget();
  return BQ_OK;
}

// An unknown channel counts as first party.
bool ThirdParty(bqIChannel* aChannel) {
  ClassifierTestChannel* channel = AsTestChannel(aChannel);
  return channel && channel->mSetup.mThirdParty;
}

bqresult TopLevel(bqIChannel* aChannel, bqIURI** aURI) {
  ClassifierTestChannel* channel = AsTestChannel(aChannel);
  if (!channel || !channel->mTopLevelURI) {
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIURI> uri = channel->mTopLevelURI;
  *aURI = uri.forget();
  return BQ_OK;
}

void RecordEvent(bqIChannel* aChannel, uint32_t aEvent, bool aFlag) {
  RecordedEvents().push_back({aChannel, aEvent, aFlag});
}

bool AllowListed(bqIChannel* aChannel) {
  ClassifierTestChannel* channel = AsTestChannel(aChannel);
  return channel && channel->mAllowListed;
}

// Ignores the principal: only AllowListed, which reads the channel, can put a load on the allow
// list in these tests.
bqresult PrincipalNotAllowListed(permissions::bqIPrincipal*, bool, bool* aResult) {
  *aResult = false;
  return BQ_OK;
}

bool AddonLoad(bqIChannel* aChannel) {
  ClassifierTestChannel* channel = AsTestChannel(aChannel);
  return channel && channel->mAddonLoad;
}

// aPolicy is written only when the result is true; a channel without a policy leaves the caller's
// value as it was.
bool PolicyOf(bqIChannel* aChannel, ClassifierExtensionPolicy& aPolicy) {
  ClassifierTestChannel* channel = AsTestChannel(aChannel);
  if (!channel || !channel->mPolicy) {
    return false;
  }
  aPolicy = *channel->mPolicy;
  return true;
}

// False stands for a top window that is gone, and aWebApp is not written then.
bool TopWindow(bqIChannel* aChannel, const bqACString&, bool* aWebApp) {
  ClassifierTestChannel* channel = AsTestChannel(aChannel);
  if (!channel || !channel->mBrowsingContextAlive) {
    return false;
  }
  *aWebApp = channel->mWebApp;
  return true;
}

}  // namespace

bqCStringArray Tables(std::initializer_list<const char*> aNames) {
  bqCStringArray out;
  for (const char* name : aNames) {
    out.AppendElement(bqCString(name));
  }
  return out;
}

std::vector<RecordedEvent>& RecordedEvents() {
  // The vector lives as long as the process and is shared by all tests, which is why SetUp empties
  // it.
  static std::vector<RecordedEvent> sEvents;
  return sEvents;
}

// ---- TestCacheEntry ----

BQ_IMPL_ISUPPORTS(TestCacheEntry, bqICacheEntry)

bqresult TestCacheEntry::GetMetaDataElement(const char* aKey, bqACString& aValue) {
  // A missing element is an error and not an empty string, and aValue stays untouched.
  auto it = mMetadata.find(aKey);
  if (it == mMetadata.end()) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  aValue.AssignChars(it->second.data(), it->second.size());
  return BQ_OK;
}

bqresult TestCacheEntry::SetMetaDataElement(const char* aKey, const char* aValue) {
  // A null value removes the element, so a removed mark can be told from one that was set to
  // something else.
  if (aValue) {
    mMetadata[aKey] = aValue;
  } else {
    mMetadata.erase(aKey);
  }
  return BQ_OK;
}

// ---- ClassifierTestChannel ----

ClassifierTestChannel::ClassifierTestChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo)
    : TestChannel(aURI, aLoadInfo) {}

// Needs the fixture's protocol handlers for http and https specs. A spec that cannot be parsed is
// reported as a test failure, but the channel is still built.
RefPtr<ClassifierTestChannel> ClassifierTestChannel::Make(const ChannelSetup& aSetup) {
  bqCOMPtr<bqIURI> uri;
  EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSetup.mSpec)));
  LoadInfoArgs args;
  args.mContentPolicyType = aSetup.mContentPolicyType;
  args.mPrivateBrowsingId = aSetup.mPrivate ? 1 : 0;
  bqCOMPtr<bqILoadInfo> info = new LoadInfo(args);
  RefPtr<ClassifierTestChannel> channel = new ClassifierTestChannel(uri, info);
  channel->mSetup = aSetup;
  channel->mProperties = new bqHashPropertyBag();
  if (aSetup.mTopLevelSpec) {
    EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(channel->mTopLevelURI),
                               bqDependentCString(aSetup.mTopLevelSpec)));
  }
  return channel;
}

// Answers for the interfaces this class adds and leaves the rest to TestChannel. A channel set up
// without mHttp does not offer the internal HTTP interface here, which lets tests cover channels
// of other kinds.
bqresult ClassifierTestChannel::QueryInterface(const bqIID& aIID, void** aResult) {
  bqISupports* found = nullptr;
  if (aIID == kIID) {
    found = static_cast<bqIChannel*>(this);
  } else if (aIID == bqIClassifiedChannel::kIID) {
    found = static_cast<bqIClassifiedChannel*>(this);
  } else if (aIID == bqIClassOfService::kIID) {
    found = static_cast<bqIClassOfService*>(this);
  } else if (aIID == bqISupportsPriority::kIID) {
    found = static_cast<bqISupportsPriority*>(this);
  } else if (aIID == bqIHttpChannelInternal::kIID && mSetup.mHttp) {
    found = static_cast<bqIHttpChannelInternal*>(this);
  } else if (aIID == bqIWritablePropertyBag2::kIID) {
    // The property bag is a separate object. Its own QueryInterface supplies the pointer and the
    // reference, so this branch must not reach the AddRef below.
    return mProperties->QueryInterface(aIID, aResult);
  } else if (aIID == bqICachingChannel::kIID) {
    found = static_cast<bqICachingChannel*>(this);
  } else {
    return TestChannel::QueryInterface(aIID, aResult);
  }
  // Every branch that gets here has set found. The caller owns this reference.
  found->AddRef();
  *aResult = found;
  return BQ_OK;
}

bqresult ClassifierTestChannel::GetStatus(bqresult* aStatus) {
  *aStatus = mStatus;
  return BQ_OK;
}

bqresult ClassifierTestChannel::Cancel(bqresult aStatus) {
  ++mCancels;
  mCanceledWith = aStatus;
  // The first failure wins, while mCanceledWith holds the latest code. After
  // Cancel(BQ_ERROR_ABORT) and Cancel(BQ_ERROR_MALWARE_URI), mStatus is still the abort,
  // mCanceledWith is the malware code and mCancels is 2.
  if (BQ_SUCCEEDED(mStatus)) {
    mStatus = aStatus;
  }
  return BQ_OK;
}

bqresult ClassifierTestChannel::Suspend() {
  // Fails before counting, so mSuspends holds only suspensions that took effect and can be
  // compared with mResumes.
  if (mFailSuspend) {
    return BQ_ERROR_FAILURE;
  }
  ++mSuspends;
  return BQ_OK;
}

bqresult ClassifierTestChannel::Resume() {
  ++mResumes;
  return BQ_OK;
}

bqresult ClassifierTestChannel::SetMatchedInfo(const bqACString& aList, const bqACString&,
                                               const bqACString&) {
  mMatchedList = Text(aList);
  return BQ_OK;
}

bqresult ClassifierTestChannel::SetMatchedTrackingInfo(const bqCStringArray& aLists,
                                                       const bqCStringArray& aFullHashes) {
  // Appends, so lists and hashes from several calls add up on one channel.
  for (const bqCString& list : aLists) {
    mMatchedTrackingLists.push_back(Text(list));
  }
  for (const bqCString& hash : aFullHashes) {
    mMatchedTrackingHashes.push_back(Text(hash));
  }
  return BQ_OK;
}

// Returns the set for the party given in the setup, not both together. Flags added as third party
// on a first-party channel are stored but do not show up here.
bqresult ClassifierTestChannel::GetClassificationFlags(uint32_t* aFlags) {
  *aFlags = mSetup.mThirdParty ? mThirdPartyFlags : mFirstPartyFlags;
  return BQ_OK;
}

bqresult ClassifierTestChannel::GetClassFlags(uint32_t* aFlags) {
  *aFlags = mClassFlags;
  return BQ_OK;
}
bqresult ClassifierTestChannel::SetClassFlags(uint32_t aFlags) {
  mClassFlags = aFlags;
  return BQ_OK;
}
// Clears just the given bits: 6 with 2 cleared becomes 4.
bqresult ClassifierTestChannel::ClearClassFlags(uint32_t aFlags) {
  mClassFlags &= ~aFlags;
  return BQ_OK;
}
bqresult ClassifierTestChannel::AddClassFlags(uint32_t aFlags) {
  mClassFlags |= aFlags;
  return BQ_OK;
}
bqresult ClassifierTestChannel::GetPriority(int32_t* aPriority) {
  *aPriority = mPriority;
  return BQ_OK;
}
bqresult ClassifierTestChannel::SetPriority(int32_t aPriority) {
  mPriority = aPriority;
  return BQ_OK;
}
bqresult ClassifierTestChannel::AdjustPriority(int32_t aDelta) {
  mPriority += aDelta;
  return BQ_OK;
}

// Goes through Cancel, so it also raises mCancels and sets the status. The extra flag tells a
// cancel by the classifier from an ordinary one.
bqresult ClassifierTestChannel::CancelForURLClassifier(bqresult aErrorCode) {
  mCanceledForClassifier = true;
  return Cancel(aErrorCode);
}

void ClassifierTestChannel::AddClassificationFlags(uint32_t aFlags, bool aIsThirdParty) {
  (aIsThirdParty ? mThirdPartyFlags : mFirstPartyFlags) |= aFlags;
}

std::string ClassifierTestChannel::Property(const char16_t* aName) {
  bqCString value;
  // A property that was never set reads as "", so a test cannot tell it from one set to an empty
  // string.
  if (BQ_FAILED(mProperties->GetPropertyAsACString(bqString(aName), value))) {
    return "";
  }
  return Text(value);
}

bqresult ClassifierTestChannel::IsFromCache(bool* aFromCache) {
  *aFromCache = mFromCache;
  return BQ_OK;
}

bqresult ClassifierTestChannel::GetCacheToken(bqISupports** aToken) {
  if (!mCacheEntry) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // The cast names the interface through which the entry is turned into bqISupports. As with the
  // getters above, the caller receives a reference of its own.
  bqCOMPtr<bqISupports> token = static_cast<bqICacheEntry*>(mCacheEntry.get());
  *aToken = token.forget();
  return BQ_OK;
}

// ---- TestClassifierDatabase ----

TestClassifierDatabase* TestClassifierDatabase::sCurrent = nullptr;

// Checks each fragment against one table and logs the request. An unknown table is not an error:
// it gives no results, and the lookup is still logged.
bqresult LookupInTestTables(const bqCStringArray& aFragments, const bqACString& aTable,
                            bqTArray<ClassifierLookupResult>& aResults) {
  TestClassifierDatabase* db = TestClassifierDatabase::sCurrent;
  if (!db) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  // Only counted here; the destructor turns the count into a test failure once the thread has
  // stopped.
  if (!db->OnThread()) {
    ++db->mOffThreadLookups;
  }
  // The test may add entries or read the log while the classifier thread is looking things up.
  halvane::detail::MutexAutoLock guard(db->mLock);
  std::string lookup = Text(aTable);
  auto table = db->mTables.find(lookup);
  for (const bqCString& fragment : aFragments) {
    // The log line is the table followed by every fragment, matched or not: table "t" with
    // "a.example/x" and "a.example/" gives "t a.example/x a.example/".
    lookup += " " + Text(fragment);
    if (table != db->mTables.end() && table->second.count(Text(fragment))) {
      ClassifierLookupResult result;
      for (size_t i = 0; i < sizeof(result.mCompleteHash); ++i) {
        // A made-up hash that is the same in every run: byte i is the fragment length plus i, cut
        // to eight bits. "a.example/" has 10 characters and gives 10, 11, 12 and so on, so
        // fragments of equal length get equal hashes.
        result.mCompleteHash[i] = static_cast<uint8_t>(fragment.Length() + i);
      }
      aResults.AppendElement(result);
    }
  }
  db->mLookups.push_back(lookup);
  return BQ_OK;
}

// Only one database can be current at a time. It is published after its thread has been created,
// since the hooks reach the thread through sCurrent.
TestClassifierDatabase::TestClassifierDatabase() {
  EXPECT_EQ(BQ_OK,
            BQ_NewNamedThread(bqDependentCString("URL Classifier"), getter_AddRefs(mThread)));
  sCurrent = this;
}

TestClassifierDatabase::~TestClassifierDatabase() {
  // Cleared before the thread stops, so lookups that are still queued find no database and return
  // BQ_ERROR_NOT_AVAILABLE. The members go only after the destructor body, so a lookup already
  // running can still use the tables and the lock.
  sCurrent = nullptr;
  if (mThread) {
    (void)mThread->Shutdown();  // runs what is still queued
  }
  EXPECT_EQ(0, mOffThreadLookups.load()) << "lookups ran off the classifier thread";
}

void TestClassifierDatabase::AddEntry(const std::string& aTable, const std::string& aFragment) {
  halvane::detail::MutexAutoLock guard(mLock);
  mTables[aTable].insert(aFragment);
}

// Returns a copy made under the lock, so the test can walk through it while further lookups are
// logged.
std::vector<std::string> TestClassifierDatabase::Lookups() {
  halvane::detail::MutexAutoLock guard(mLock);
  return mLookups;
}

// Without a thread, or if the thread cannot tell, the answer is false and a lookup is counted as
// off-thread.
bool TestClassifierDatabase::OnThread() const {
  bool on = false;
  return mThread && BQ_SUCCEEDED(mThread->IsOnCurrentThread(&on)) && on;
}

// ---- TestURIClassifier ----

BQ_IMPL_ISUPPORTS(TestURIClassifier, bqIURIClassifier)

bqresult TestURIClassifier::Classify(permissions::bqIPrincipal*,
                                     bqIURIClassifierCallback* aCallback, bool* aExpectCallback) {
  // Stores the callback instead of calling it, so the test decides when the answer comes, if at
  // all. When no callback is expected, a callback from an earlier call stays in mPending.
  ++mClassifies;
  *aExpectCallback = mExpectCallback;
  if (mExpectCallback) {
    mPending = aCallback;
  }
  return BQ_OK;
}

bqresult TestURIClassifier::SendThreatHitReport(bqIChannel*, const bqACString& aProvider,
                                                const bqACString& aList, const bqACString&) {
  // Joined as provider, blank, list, for example "google goog-phish-proto".
  mThreatHits.push_back(Text(aProvider) + " " + Text(aList));
  return BQ_OK;
}

// ---- TestExceptionListService ----

BQ_IMPL_ISUPPORTS(TestExceptionListService, bqIUrlClassifierExceptionListService)

bqresult TestExceptionListService::RegisterAndRunExceptionListObserver(
    const bqACString& aFeature, const bqACString&,
    bqIUrlClassifierExceptionListObserver* aObserver) {
  // Only stores the observer; nothing is delivered until the test calls Deliver. There is one slot
  // per feature, so a second registration replaces the first.
  mObservers[Text(aFeature)] = aObserver;
  return BQ_OK;
}

bqresult TestExceptionListService::UnregisterExceptionListObserver(
    const bqACString& aFeature, bqIUrlClassifierExceptionListObserver*) {
  // Erases by feature name and does not compare the observer passed in.
  mObservers.erase(Text(aFeature));
  return BQ_OK;
}

bool TestExceptionListService::Deliver(const std::string& aFeature,
                                       bqIUrlClassifierExceptionList* aList) {
  auto it = mObservers.find(aFeature);
  // False means either that nobody is registered for the feature or that the observer returned an
  // error.
  return it != mObservers.end() && BQ_SUCCEEDED(it->second->OnExceptionListUpdate(aList));
}

// ---- The fixture ----

void UrlClassifierTest::SetUp() {
  // The thread manager comes before the database, which starts a thread, and the preferences come
  // before the mirrors that follow them. The resets drop state that another test in the same
  // process may have left. A failing ASSERT ends SetUp early, yet gtest still calls TearDown, so
  // TearDown has to cope with members that were never set.
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  // TearDown does not undo this, so later tests in the process find the library initialized and
  // skip the call.
  if (!Wardlock_IsInitialized()) {
    ASSERT_EQ(WL_SUCCESS, Wardlock_NoDB_Init(nullptr));  // the digests of pseudo-tables
  }
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  RecordedEvents().clear();
  (void)TakeRecordedClassifierTelemetry();
  mDatabase = std::make_unique<TestClassifierDatabase>();
  mURIClassifier = new TestURIClassifier();
  mExceptionLists = new TestExceptionListService();
  sURIClassifier = mURIClassifier;
  sExceptionLists = mExceptionLists;
  // Starts from the present hooks, so any that are not replaced below keep their value.
  UrlClassifierHooks hooks = GetUrlClassifierHooks();
  hooks.classifierThread = DatabaseThread;
  hooks.haveDatabaseWorker = HaveWorker;
  hooks.lookupFragmentsInTable = LookupInTestTables;
  hooks.keyForURI = KeyOf;
  hooks.computeLookupFragments = FragmentsOf;
  hooks.getURIClassifier = TestURIClassifierGetter;
  hooks.isThirdPartyContextToTopWindow = ThirdParty;
  hooks.topLevelWindowURI = TopLevel;
  hooks.notifyContentBlockingEvent = RecordEvent;
  hooks.isOnContentBlockingAllowList = AllowListed;
  hooks.isPrincipalOnContentBlockingAllowList = PrincipalNotAllowListed;
  hooks.isAddonLoad = AddonLoad;
  hooks.extensionPolicyForChannel = PolicyOf;
  hooks.emailTrackingTopWindow = TopWindow;
  hooks.getExceptionListService = TestExceptionListGetter;
  // Stays installed until TearDown resets mHooks, which happens before the statics that the hooks
  // read are cleared.
  mHooks.emplace(UrlClassifierSeam(), hooks);
  // HTTP channels are not part of the tree yet: their schemes get stand-in handlers with the
  // static flags of the real ones.
  URIFactoryHooks factories = GetURIFactoryHooks();
  factories.about = bqAboutProtocolHandler::NewURI;
  mURIFactories.emplace(factories);
  mIOService = bqIOService::GetInstance();
  ASSERT_TRUE(mIOService);
  for (const auto& [scheme, flags, port] :
       {std::tuple{"http", 0x0080004Cu, 80}, std::tuple{"https", 0x0082004Cu, 443}}) {
    RefPtr<halvane::net::testing::TestProtocolHandler> handler =
        new halvane::net::testing::TestProtocolHandler(scheme, port);
    ASSERT_EQ(BQ_OK, mIOService->RegisterProtocolHandler(bqDependentCString(scheme), handler, flags,
                                                         port));
  }
}

void UrlClassifierTest::TearDown() {
  // Runs while hooks and doubles are still installed, so the features can reach their services
  // while they shut down.
  UrlClassifierFeatureShutdownAll();
  // Ends the classifier thread first; the event loop is spun afterwards so that whatever its last
  // tasks posted to this thread still runs.
  mDatabase.reset();
  (void)SpinEventLoopUntilEmpty();
  // Null if SetUp stopped before it got the service.
  if (mIOService) {
    for (const char* scheme : {"http", "https"}) {
      (void)mIOService->UnregisterProtocolHandler(bqDependentCString(scheme));
    }
    // The socket thread the I/O service started reads the service while it polls: it is joined
    // before the service goes.
    if (RefPtr<bqSocketTransportService> sts = bqSocketTransportService::Instance()) {
      (void)sts->Shutdown(false);
    }
    mIOService = nullptr;
  }
  mURIFactories.reset();
  RunShutdownPhaseLists(ShutdownPhase::KelcomShutdownFinal);
  halvane::detail::ResetAppShutdownForTesting();
  mHooks.reset();
  sURIClassifier = nullptr;
  sExceptionLists = nullptr;
  mURIClassifier = nullptr;
  mExceptionLists = nullptr;
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  bqThreadManager& manager = bqThreadManager::get();
  // There is nothing to shut down if the manager has no main thread. The reset after this block
  // runs in both cases, so the next SetUp can call Init again.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
}

// Events of this thread are processed while waiting, so results posted back from the classifier
// thread can arrive and make the condition true.
bool UrlClassifierTest::SpinUntil(const std::function<bool()>& aDone) {
  return SpinEventLoopUntil("url classifier test", [&] { return aDone(); });
}

void UrlClassifierTest::SetBoolPref(const char* aName, bool aValue) {
  // A failed ASSERT leaves only this helper: the test is marked as failed but its body goes on.
  ASSERT_EQ(BQ_OK, Preferences::SetBoolValue(aName, aValue));
}

void UrlClassifierTest::SetStringPref(const char* aName, const char* aValue) {
  ASSERT_EQ(BQ_OK, Preferences::SetCStringValue(aName, bqDependentCString(aValue)));
}

bqCOMPtr<bqIURI> UrlClassifierTest::NewURI(const char* aSpec) {
  bqCOMPtr<bqIURI> uri;
  // A bad spec is reported but does not stop the test, so the caller may get a null pointer back.
  EXPECT_EQ(BQ_OK, BQ_NewURI(getter_AddRefs(uri), bqDependentCString(aSpec)));
  return uri;
}

}  // namespace urlclassifiertest
