// The URL-classifier features: each is one process-wide object (created on first use, released
// by UrlClassifierFeatureShutdownAll) that names its Safe-Browsing tables and preference host
// lists, keeps them current from preferences under its own mutex, holds an exception list, and
// annotates or blocks a channel that matched. Features are parent-process, main-thread objects
// with plain reference counts: a reference taken or dropped on another thread stops a debug
// build. The table and host arrays may be read from any thread under the lists lock.
#ifndef VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERFEATURES_H_
#define VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERFEATURES_H_

#include <stdint.h>

#include <vector>

#include "platform/hlvglue/Locks.h"
#include "vazazar/url-classifier/UrlClassifierCommon.h"

namespace halvane::net {

// Splits at ",", drops empty pieces, sorts ascending and removes duplicates.
void SplitTableNames(const bqACString& aValue, bqCStringArray& aNames);

// GetBoolPrefScoped: the per-site override of the channel's browsing context, else the static
// preference of the selector (0 tracking protection, 1 cryptomining, 2 fingerprinting, 3 social
// tracking, 4 e-mail tracking protection; 5 has no fallback).
bool GetBoolPrefScoped(uint8_t aSelector, bqIChannel* aChannel);

// The preference names a feature is made from; empty names are never read.
struct FeaturePrefNames {
  const char* mName;
  const char* mBlocklistTables;
  const char* mEntitylistTables;
  const char* mBlocklistHosts;
  const char* mEntitylistHosts;
  const char* mBlocklistPseudoTable;
  const char* mEntitylistPseudoTable;
  const char* mExceptionHosts;
};

class UrlClassifierFeaturePrefBase : public bqIUrlClassifierFeature,
                                     public bqIUrlClassifierExceptionListObserver {
 public:
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  uint32_t Release() override;

  bqresult GetName(bqACString& aName) override;
  bqresult GetTables(uint8_t aListType, bqCStringArray& aTables) override;
  bqresult ContainsTable(const bqACString& aTable, uint8_t aListType, bool* aResult) override;
  bqresult LookupHostInPreferences(const bqACString& aHost, uint8_t aListType,
                                   bqACString& aPrefTableName, bool* aResult) override;
  bqresult GetExceptionList(bqIUrlClassifierExceptionList** aList) override;
  bqresult GetURIForListType(bqIChannel* aChannel, uint8_t aListType, uint8_t* aURIType,
                             bqIURI** aURI) override;
  bqresult OnExceptionListUpdate(bqIUrlClassifierExceptionList* aList) override;

  void InitializePreferences();
  void ShutdownPreferences();

 protected:
  explicit UrlClassifierFeaturePrefBase(const FeaturePrefNames& aNames);
  virtual ~UrlClassifierFeaturePrefBase();

  // The data of one list preference's change callback.
  struct CallbackRecord {
    halvane::detail::MutexImpl* mLock = nullptr;
    bqCStringArray* mList = nullptr;
  };
  static void OnListPrefChanged(const char* aPrefName, void* aData);

  const FeaturePrefNames mNames;
  bqCString mName;
  // Guards the four arrays below.
  halvane::detail::MutexImpl mListsLock;
  bqCStringArray mBlocklistTables;
  bqCStringArray mEntitylistTables;
  bqCStringArray mBlocklistHosts;
  bqCStringArray mEntitylistHosts;
  CallbackRecord mRecords[4];
  bqCOMPtr<bqIUrlClassifierExceptionList> mExceptionList;

 private:
  uint64_t mRefCnt = 0;
};

// The static life cycle every feature class offers; Feature::kNames and Feature::kClassName
// name it.
template <class Feature>
class FeatureSingleton {
 public:
  static void MaybeInitialize();
  static void MaybeShutdown();
  static RefPtr<Feature> GetIfNameMatches(const bqACString& aName);
  static bool IsFeatureName(const bqACString& aName);
  static bool IsAlive() { return sSingleton != nullptr; }

 protected:
  // Logs "<class>::MaybeCreate - channel %p"; when aConditions() holds, initialises and hands
  // out the singleton.
  template <class Conditions>
  static RefPtr<Feature> CreateIf(bqIChannel* aChannel, Conditions&& aConditions);
  // The protection features' conditions, in order: scoped preference aSelector, third party to
  // top (else the skip log), no image or media load when aSkipMedia, protection enabled.
  static bool ProtectionApplies(bqIChannel* aChannel, uint8_t aSelector, bool aSkipMedia);
  static inline RefPtr<Feature> sSingleton;
};

// Annotation features: flags from the matched tables, then AnnotateAndNotify or AnnotateQuietly.
class UrlClassifierFeatureAnnotationBase : public UrlClassifierFeaturePrefBase {
 public:
  enum class Notify : uint8_t { Quietly, WithEvent, WithTrackingLevel };
  struct Annotation {
    const char* mClassName;
    std::vector<ClassificationPrefixFlag> mPrefixes;
    uint32_t mDefaultFlags;
    bool mRecordTrackingInfo;
    Notify mNotify;
    uint32_t mEvent;
  };
  bqresult ProcessChannel(bqIChannel* aChannel, const bqCStringArray& aList,
                          const bqCStringArray& aHashes, bool* aShouldContinue) override;

 protected:
  UrlClassifierFeatureAnnotationBase(const FeaturePrefNames& aNames, const Annotation& aAnnotation)
      : UrlClassifierFeaturePrefBase(aNames), mAnnotation(aAnnotation) {}
  const Annotation& mAnnotation;
};

// Protection features: allow-listing and the skip gates, then MaybeBlockChannel.
class UrlClassifierFeatureProtectionBase : public UrlClassifierFeaturePrefBase {
 public:
  struct Protection {
    bqresult mErrorCode;
    uint32_t mReplacedEvent;
    uint32_t mAllowedEvent;
  };
  bqresult ProcessChannel(bqIChannel* aChannel, const bqCStringArray& aList,
                          const bqCStringArray& aHashes, bool* aShouldContinue) override;

 protected:
  UrlClassifierFeatureProtectionBase(const FeaturePrefNames& aNames, const Protection& aProtection)
      : UrlClassifierFeaturePrefBase(aNames), mProtection(aProtection) {}
  const Protection mProtection;
};

#define URLCLASSIFIER_FEATURE_CLASS(Class, Base)                    \
  class Class final : public Base, public FeatureSingleton<Class> { \
   public:                                                          \
    static const char kClassName[];                                 \
    static const FeaturePrefNames kNames;                           \
    static RefPtr<Class> MaybeCreate(bqIChannel* aChannel);         \
    Class();                                                        \
                                                                    \
   private:                                                         \
    ~Class() override = default;                                    \
  };

URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureAntiFraudAnnotation,
                            UrlClassifierFeatureAnnotationBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureConsentManagerAnnotation,
                            UrlClassifierFeatureAnnotationBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureCryptominingAnnotation,
                            UrlClassifierFeatureAnnotationBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureFingerprintingAnnotation,
                            UrlClassifierFeatureAnnotationBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureSocialTrackingAnnotation,
                            UrlClassifierFeatureAnnotationBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureTrackingAnnotation,
                            UrlClassifierFeatureAnnotationBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureCryptominingProtection,
                            UrlClassifierFeatureProtectionBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureEmailTrackingProtection,
                            UrlClassifierFeatureProtectionBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureFingerprintingProtection,
                            UrlClassifierFeatureProtectionBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureSocialTrackingProtection,
                            UrlClassifierFeatureProtectionBase)
URLCLASSIFIER_FEATURE_CLASS(UrlClassifierFeatureTrackingProtection,
                            UrlClassifierFeatureProtectionBase)

// Counts e-mail trackers and reports their loading events; never blocks or annotates.
class UrlClassifierFeatureEmailTrackingDataCollection final
    : public UrlClassifierFeaturePrefBase,
      public FeatureSingleton<UrlClassifierFeatureEmailTrackingDataCollection> {
 public:
  static const char kClassName[];
  static const FeaturePrefNames kNames;
  static RefPtr<UrlClassifierFeatureEmailTrackingDataCollection> MaybeCreate(bqIChannel* aChannel);
  UrlClassifierFeatureEmailTrackingDataCollection();
  bqresult ProcessChannel(bqIChannel* aChannel, const bqCStringArray& aList,
                          const bqCStringArray& aHashes, bool* aShouldContinue) override;

 private:
  ~UrlClassifierFeatureEmailTrackingDataCollection() override = default;
};

// Stops extensions from loading what its blocklist tables name, reports each block to telemetry
// and names the extension on the channel ("blockedExtension"). Its idle observer submits the
// daily ping while a feature object exists.
class UrlClassifierFeatureHarmfulAddonProtection final
    : public UrlClassifierFeaturePrefBase,
      public FeatureSingleton<UrlClassifierFeatureHarmfulAddonProtection> {
 public:
  static const char kClassName[];
  static const FeaturePrefNames kNames;
  static RefPtr<UrlClassifierFeatureHarmfulAddonProtection> MaybeCreate(bqIChannel* aChannel);
  UrlClassifierFeatureHarmfulAddonProtection();
  bqresult ProcessChannel(bqIChannel* aChannel, const bqCStringArray& aList,
                          const bqCStringArray& aHashes, bool* aShouldContinue) override;
  bqresult GetURIForListType(bqIChannel* aChannel, uint8_t aListType, uint8_t* aURIType,
                             bqIURI** aURI) override;

 private:
  ~UrlClassifierFeatureHarmfulAddonProtection() override;
  bqCOMPtr<bqIObserver> mIdleObserver;
};

// A feature that only names tables for URI lookups (the global cache and the Safe-Browsing
// lists); it never processes channels.
class UrlClassifierFeatureLookupOnly final : public UrlClassifierFeaturePrefBase {
 public:
  explicit UrlClassifierFeatureLookupOnly(const FeaturePrefNames& aNames)
      : UrlClassifierFeaturePrefBase(aNames) {}
  bqresult GetExceptionList(bqIUrlClassifierExceptionList** aList) override;
  bqresult ProcessChannel(bqIChannel*, const bqCStringArray&, const bqCStringArray&,
                          bool*) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult GetURIForListType(bqIChannel*, uint8_t, uint8_t*, bqIURI**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 private:
  ~UrlClassifierFeatureLookupOnly() override = default;
};

// The global cache feature's life cycle (no log lines).
class UrlClassifierFeatureGlobalCache {
 public:
  static const FeaturePrefNames kNames;
  static void MaybeInitialize();
  static void MaybeShutdown();
  static RefPtr<UrlClassifierFeatureLookupOnly> MaybeCreate();
  static RefPtr<UrlClassifierFeatureLookupOnly> GetIfNameMatches(const bqACString& aName);
};

// A feature made from explicit tables; owned by its callers and following no preference.
class UrlClassifierFeatureTableSet final : public bqIUrlClassifierFeature {
  BQ_DECL_ISUPPORTS
 public:
  UrlClassifierFeatureTableSet(const bqACString& aName, const bqCStringArray& aBlocklistTables,
                               const bqCStringArray& aEntitylistTables);
  bqresult GetName(bqACString& aName) override;
  bqresult GetTables(uint8_t aListType, bqCStringArray& aTables) override;
  bqresult ContainsTable(const bqACString& aTable, uint8_t aListType, bool* aResult) override;
  bqresult LookupHostInPreferences(const bqACString& aHost, uint8_t aListType,
                                   bqACString& aPrefTableName, bool* aResult) override;
  bqresult GetExceptionList(bqIUrlClassifierExceptionList** aList) override;
  bqresult ProcessChannel(bqIChannel* aChannel, const bqCStringArray& aList,
                          const bqCStringArray& aHashes, bool* aShouldContinue) override;
  bqresult GetURIForListType(bqIChannel*, uint8_t, uint8_t*, bqIURI**) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }

 private:
  ~UrlClassifierFeatureTableSet() = default;
  bqCString mName;
  bqCStringArray mBlocklistTables;
  bqCStringArray mEntitylistTables;
};

// Which feature and list matched a URI.
class UrlClassifierFeatureLookupResult final : public bqIUrlClassifierFeatureResult {
  BQ_DECL_ISUPPORTS
 public:
  UrlClassifierFeatureLookupResult(bqIURI* aURI, bqIUrlClassifierFeature* aFeature,
                                   const bqACString& aList)
      : mURI(aURI), mFeature(aFeature), mList(aList) {}
  bqresult GetUri(bqIURI** aURI) override;
  bqresult GetFeature(bqIUrlClassifierFeature** aFeature) override;
  bqresult GetList(bqACString& aList) override;

 private:
  ~UrlClassifierFeatureLookupResult() = default;
  bqCOMPtr<bqIURI> mURI;
  bqCOMPtr<bqIUrlClassifierFeature> mFeature;
  bqCString mList;
};

// Creation by name, the names, shutdown and the lookup-only features. The first three work in
// the parent process only.
bqCOMPtr<bqIUrlClassifierFeature> UrlClassifierFeatureGetByName(const bqACString& aName);
void UrlClassifierFeatureGetNames(bqCStringArray& aNames);
void UrlClassifierFeatureShutdownAll();
RefPtr<UrlClassifierFeatureTableSet> UrlClassifierFeatureCreateWithTables(
    const bqACString& aName, const bqCStringArray& aBlocklistTables,
    const bqCStringArray& aEntitylistTables);
void UrlClassifierFeatureAppendSafeBrowsing(bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures);
void UrlClassifierFeatureAppendGlobalCache(bqTArray<bqCOMPtr<bqIUrlClassifierFeature>>& aFeatures);

}  // namespace halvane::net

#endif  // VAZAZAR_URL_CLASSIFIER_URLCLASSIFIERFEATURES_H_
