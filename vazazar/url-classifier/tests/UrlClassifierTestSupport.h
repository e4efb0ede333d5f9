// Doubles of the URL-classifier tests: an HTTP-like channel with the faces the features read and
// set, a classifier database answering from an in-memory table set on its own "URL Classifier"
// thread, a URI classifier for the Safe-Browsing check, an exception-list service, and a
// fixture that installs them with a main thread, preferences and observers.
#ifndef VAZAZAR_URL_CLASSIFIER_TESTS_URLCLASSIFIERTESTSUPPORT_H_
#define VAZAZAR_URL_CLASSIFIER_TESTS_URLCLASSIFIERTESTSUPPORT_H_

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "kelcom/base/Seam.h"
#include "platform/hlvglue/Locks.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqILoadInfo.h"
#include "vazazar/base/bqIOService.h"
#include "vazazar/base/tests/IOServiceTestSupport.h"
#include "vazazar/url-classifier/UrlClassifierInterfaces.h"
#include "vazazar/url-classifier/UrlClassifierNeighbours.h"

namespace urlclassifiertest {

// A cache entry's metadata.
class TestCacheEntry final : public bqICacheEntry {
  BQ_DECL_ISUPPORTS
 public:
  bqresult GetMetaDataElement(const char* aKey, bqACString& aValue) override;
  bqresult SetMetaDataElement(const char* aKey, const char* aValue) override;
  std::map<std::string, std::string> mMetadata;

 private:
  ~TestCacheEntry() = default;
};

// What a test channel is loaded as.
struct ChannelSetup {
  const char* mSpec = "https://tracker.example/script.js";
  bool mThirdParty = true;
  bool mPrivate = false;
  bool mHttp = true;
  uint8_t mContentPolicyType = 2;  // a script
  const char* mTopLevelSpec = "https://site.example/";
};

// The channel of the tests: the I/O tests' channel plus the classified-channel, class-of-service,
// priority, HTTP-internal, property-bag and caching faces, recording what is done to it.
class ClassifierTestChannel final : public halvane::net::testing::TestChannel,
                                    public bqIClassifiedChannel,
                                    public bqIClassOfService,
                                    public bqISupportsPriority,
                                    public bqIHttpChannelInternal,
                                    public bqICachingChannel {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5b3e7d20, 0x14c9, 0x4a8e, {0x9f, 0x31, 0x0c, 0x6a, 0xe2, 0x58, 0x7d, 0x43}})
  static RefPtr<ClassifierTestChannel> Make(const ChannelSetup& aSetup = {});

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return TestChannel::AddRef(); }
  uint32_t Release() override { return TestChannel::Release(); }

  bqresult GetStatus(bqresult* aStatus) override;
  bqresult Cancel(bqresult aStatus) override;
  bqresult Suspend() override;
  bqresult Resume() override;

  bqresult SetMatchedInfo(const bqACString& aList, const bqACString& aProvider,
                          const bqACString& aFullHash) override;
  bqresult SetMatchedTrackingInfo(const bqCStringArray& aLists,
                                  const bqCStringArray& aFullHashes) override;
  bqresult GetClassificationFlags(uint32_t* aFlags) override;
  bqresult GetClassFlags(uint32_t* aFlags) override;
  bqresult SetClassFlags(uint32_t aFlags) override;
  bqresult ClearClassFlags(uint32_t aFlags) override;
  bqresult AddClassFlags(uint32_t aFlags) override;
  bqresult GetPriority(int32_t* aPriority) override;
  bqresult SetPriority(int32_t aPriority) override;
  bqresult AdjustPriority(int32_t aDelta) override;
  bqresult CancelForURLClassifier(bqresult aErrorCode) override;
  void AddClassificationFlags(uint32_t aFlags, bool aIsThirdParty) override;
  bqresult IsFromCache(bool* aFromCache) override;
  bqresult GetCacheToken(bqISupports** aToken) override;

  ChannelSetup mSetup;
  bqCOMPtr<bqIURI> mTopLevelURI;
  bqresult mStatus = BQ_OK;
  bqresult mCanceledWith = BQ_OK;
  bool mCanceledForClassifier = false;
  int mCancels = 0;
  int mSuspends = 0;
  int mResumes = 0;
  bool mFailSuspend = false;
  uint32_t mFirstPartyFlags = 0;
  uint32_t mThirdPartyFlags = 0;
  std::string mMatchedList;
  std::vector<std::string> mMatchedTrackingLists;
  std::vector<std::string> mMatchedTrackingHashes;
  uint32_t mClassFlags = 0;
  int32_t mPriority = 0;
  // The property bag the channel answers for; Property reads one of its strings ("" for none).
  bqCOMPtr<bqIWritablePropertyBag2> mProperties;
  std::string Property(const char16_t* aName);
  bool mFromCache = false;
  RefPtr<TestCacheEntry> mCacheEntry;
  // What the neighbours say of the load.
  bool mAllowListed = false;
  bool mAddonLoad = false;
  std::optional<halvane::net::ClassifierExtensionPolicy> mPolicy;
  bool mBrowsingContextAlive = true;
  bool mWebApp = false;

 private:
  ClassifierTestChannel(bqIURI* aURI, bqILoadInfo* aLoadInfo);
  ~ClassifierTestChannel() override = default;
};

// A content-blocking event as the window's log would have recorded it.
struct RecordedEvent {
  bqIChannel* mChannel;
  uint32_t mEvent;
  bool mFlag;
  bool operator==(const RecordedEvent&) const = default;
};

// The classifier database of the tests: tables of fragments ("host/path" keys), answered on
// the database's own thread. Lookups off that thread fail the test.
class TestClassifierDatabase {
 public:
  TestClassifierDatabase();
  ~TestClassifierDatabase();
  void AddEntry(const std::string& aTable, const std::string& aFragment);
  // The (table, fragments) lookups made, in order.
  std::vector<std::string> Lookups();
  bqIEventTarget* Thread() const { return mThread; }
  bool OnThread() const;

  static TestClassifierDatabase* sCurrent;

 private:
  friend bqresult LookupInTestTables(const bqCStringArray&, const bqACString&,
                                     bqTArray<halvane::net::ClassifierLookupResult>&);
  bqCOMPtr<bqIThread> mThread;
  halvane::detail::MutexImpl mLock;
  std::map<std::string, std::set<std::string>> mTables;  // guarded by mLock
  std::vector<std::string> mLookups;                     // guarded by mLock
  std::atomic<int> mOffThreadLookups{0};
};

// The Safe-Browsing URI classifier of the tests.
class TestURIClassifier final : public bqIURIClassifier {
  BQ_DECL_ISUPPORTS
 public:
  bqresult Classify(halvane::permissions::bqIPrincipal* aPrincipal,
                    bqIURIClassifierCallback* aCallback, bool* aExpectCallback) override;
  bqresult SendThreatHitReport(bqIChannel* aChannel, const bqACString& aProvider,
                               const bqACString& aList, const bqACString& aFullHash) override;
  bool mExpectCallback = true;
  int mClassifies = 0;
  std::vector<std::string> mThreatHits;
  bqCOMPtr<bqIURIClassifierCallback> mPending;

 private:
  ~TestURIClassifier() = default;
};

// The exception-list service of the tests: remembers its observers and delivers lists.
class TestExceptionListService final : public bqIUrlClassifierExceptionListService {
  BQ_DECL_ISUPPORTS
 public:
  bqresult RegisterAndRunExceptionListObserver(
      const bqACString& aFeature, const bqACString& aPrefName,
      bqIUrlClassifierExceptionListObserver* aObserver) override;
  bqresult UnregisterExceptionListObserver(
      const bqACString& aFeature, bqIUrlClassifierExceptionListObserver* aObserver) override;
  // Hands aList to the observer of aFeature; false when there is none.
  bool Deliver(const std::string& aFeature, bqIUrlClassifierExceptionList* aList);
  std::map<std::string, bqCOMPtr<bqIUrlClassifierExceptionListObserver>> mObservers;

 private:
  ~TestExceptionListService() = default;
};

// A main thread, preferences, the observer service and the doubles above, for one test.
class UrlClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Runs main-thread events until aDone holds (generous deadline).
  bool SpinUntil(const std::function<bool()>& aDone);
  static void SetBoolPref(const char* aName, bool aValue);
  static void SetStringPref(const char* aName, const char* aValue);
  static bqCOMPtr<bqIURI> NewURI(const char* aSpec);

  std::optional<halvane::AutoSeamOverride<halvane::net::UrlClassifierHooks>> mHooks;
  RefPtr<TestExceptionListService> mExceptionLists;
  RefPtr<TestURIClassifier> mURIClassifier;
  std::unique_ptr<TestClassifierDatabase> mDatabase;
  RefPtr<halvane::net::bqIOService> mIOService;
  std::optional<halvane::net::ScopedURIFactoryHooks> mURIFactories;
};

// An array of table names.
bqCStringArray Tables(std::initializer_list<const char*> aNames);

// The events recorded since the test started.
std::vector<RecordedEvent>& RecordedEvents();

}  // namespace urlclassifiertest

#endif  // VAZAZAR_URL_CLASSIFIER_TESTS_URLCLASSIFIERTESTSUPPORT_H_
