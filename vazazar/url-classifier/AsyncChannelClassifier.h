// Classifies one HTTP channel against the URL-classifier features without blocking the main
// thread: the applicable features name (URI, table) lookups, which run once each on the
// classifier database's "URL Classifier" thread; back on the main thread the matching features
// process the channel in a fixed order until one stops the chain, then the caller's callback
// runs, exactly once. Started by the HTTP channel when it opens and when it connects.
#ifndef VAZAZAR_URL_CLASSIFIER_ASYNCCHANNELCLASSIFIER_H_
#define VAZAZAR_URL_CLASSIFIER_ASYNCCHANNELCLASSIFIER_H_

#include <atomic>
#include <functional>
#include <vector>

#include "vazazar/url-classifier/UrlClassifierInterfaces.h"
#include "vazazar/url-classifier/UrlClassifierNeighbours.h"

namespace halvane::net {

class AntiTrackingChannelClassifier {
 public:
  using Callback = std::function<void()>;

  // Parent process, main thread. Success: aCallback will be called later on the main thread,
  // exactly once; failure: it will not be called.
  static bqresult CheckChannelHelper(bqIChannel* aChannel, Callback&& aCallback, bool aAnnotate,
                                     bool aBlock);
  // Blocking features always, annotation features too unless annotation is deferred.
  static bqresult StartBlockingClassification(bqIChannel* aChannel, Callback&& aCallback);
  // Annotation features when annotation is deferred; otherwise the callback runs at once.
  static bqresult StartDeferredAnnotation(bqIChannel* aChannel, Callback&& aCallback);
};

namespace classifier {

// Objects handed between the main and the classifier thread count atomically.
class AtomicCounted {
 public:
  uint32_t AddRef() { return static_cast<uint32_t>(mRefCnt.fetch_add(1) + 1); }
  uint32_t Release() {
    const uint64_t count = mRefCnt.fetch_sub(1, std::memory_order_acq_rel) - 1;
    if (count == 0) {
      delete this;
    }
    return static_cast<uint32_t>(count);
  }

 protected:
  virtual ~AtomicCounted() = default;

 private:
  std::atomic<uint64_t> mRefCnt{0};
};

// One distinct URI of a task: its key and, once computed on the classifier thread, its lookup
// fragments.
class URIData final : public AtomicCounted {
 public:
  static bqresult Create(bqIURI* aURI, bqIURI* aInnermostURI, uint8_t aURIType,
                         RefPtr<URIData>& aResult);
  bqIURI* URI() const { return mURI; }
  uint8_t URIType() const { return mURIType; }
  // Classifier thread.
  const bqCStringArray& Fragments();

 private:
  URIData() = default;
  bqCOMPtr<bqIURI> mURI;
  bqCString mKey;
  bqCStringArray mFragments;
  bool mFragmentsComputed = false;
  uint8_t mURIType = 0;
};

// One (URI, table) lookup, done once however many features share it.
class TableData final : public AtomicCounted {
 public:
  enum State : uint32_t { eUnchecked = 0, eNoMatch = 1, eMatch = 2 };
  TableData(URIData* aURIData, const bqACString& aTable);
  // Classifier thread; whether the table matched.
  bool DoLookup();

  RefPtr<URIData> mURIData;
  State mState = eUnchecked;
  bqCString mTable;
  bqTArray<ClassifierLookupResult> mResults;
};

class FeatureTask;

struct FeatureData {
  enum State : uint32_t { eUnclassified = 0, eNoMatch = 1, eMatch = 2, eEntitylisted = 3 };

  bqresult Initialize(FeatureTask* aTask, bqIChannel* aChannel, bqIUrlClassifierFeature* aFeature);
  bqresult InitializeList(FeatureTask* aTask, bqIChannel* aChannel, uint8_t aListType,
                          bqTArray<RefPtr<TableData>>& aTables);
  // Classifier thread.
  void DoLookup();
  // Main thread; whether the features after this one are still to be processed.
  bool MaybeCompleteClassification(bqIChannel* aChannel);

  State mState = eUnclassified;
  bqCOMPtr<bqIUrlClassifierFeature> mFeature;
  bqTArray<RefPtr<TableData>> mBlocklistTables;
  bqTArray<RefPtr<TableData>> mEntitylistTables;
  bqCString mHostInPrefTables[2];
};

class FeatureTask final : public AtomicCounted {
 public:
  // aTask stays null when no feature applies.
  static bqresult CreateWithFeatures(bqIChannel* aChannel,
                                     bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures,
                                     AntiTrackingChannelClassifier::Callback&& aCallback,
                                     RefPtr<FeatureTask>& aTask);
  bqresult GetOrCreateURIData(bqIURI* aURI, bqIURI* aInnermostURI, uint8_t aURIType,
                              RefPtr<URIData>& aData);
  RefPtr<TableData> GetOrCreateTableData(URIData* aURIData, const bqACString& aTable);
  // Classifier thread.
  void DoLookup();
  // Main thread: processes the features, then calls the callback.
  void CompleteClassification();

  bqIChannel* Channel() const { return mChannel; }

 private:
  FeatureTask(bqIChannel* aChannel, AntiTrackingChannelClassifier::Callback&& aCallback);
  // The channel, the features and the callback die on the main thread, whichever thread drops
  // the last reference.
  ~FeatureTask() override;

  bqCOMPtr<bqIChannel> mChannel;
  AntiTrackingChannelClassifier::Callback mCallback;
  std::vector<FeatureData> mFeatures;
  bqTArray<RefPtr<URIData>> mURIs;
  bqTArray<RefPtr<TableData>> mTables;
};

}  // namespace classifier
}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_ASYNCCHANNELCLASSIFIER_H_
