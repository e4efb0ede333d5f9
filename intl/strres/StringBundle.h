// String bundles and the string-bundle service ("@halvane/intl/stringbundle;1").
//
// A bundle is the text of one ".properties" file, loaded on first use (once: a failed load is
// remembered) and read under its own mutex, so it may be made on the main thread and read from
// any thread. The service lives on the main thread: it hands bundles out by URL, keeps up to 16
// recently used ones (more while all of them are held elsewhere), and flushes them on
// "memory-pressure", "profile-do-change", "chrome-flush-caches" and "intl:app-locales-changed".
// The parent copies the most used bundles into read-only shared memory for content processes;
// there a bundle asked for early answers through a forwarder that is switched to the shared
// table when it arrives.
#ifndef INTL_STRRES_STRINGBUNDLE_H_
#define INTL_STRRES_STRINGBUNDLE_H_

#include <stdint.h>

#include <list>
#include <string>
#include <unordered_map>

#include "intl/strres/SharedStringMap.h"
#include "intl/strres/bqIStringBundle.h"
#include "kelcom/base/Seam.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/ds/bqIPersistentProperties.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/services/bqIObserver.h"
#include "platform/hlvglue/Locks.h"

namespace halvane::intl {

// The descriptor of one shared bundle as it travels to a content process.
struct StringBundleDescriptor {
  bqCString mBundleURL;
  ipc::ReadOnlySharedMemoryHandle mMapHandle;
};

class StringBundleBase : public bqIStringBundle, public bqIMemoryReporter {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  bqresult GetStringFromID(int32_t aID, bqAString& aResult) override;
  bqresult GetStringFromUtf8Name(const bqACString& aName, bqAString& aResult) override;
  bqresult GetStringFromName(const char* aName, bqAString& aResult) override;
  bqresult FormatStringFromUtf8Name(const bqACString& aName, const bqTArray<bqString>& aParams,
                                    bqAString& aResult) override;
  bqresult FormatStringFromName(const char* aName, const bqTArray<bqString>& aParams,
                                bqAString& aResult) override;
  bqresult GetSimpleEnumeration(bqISimpleEnumerator** aResult) override;
  bqresult AsyncPreload() override;
  size_t SizeOfIncludingThisIfUnshared(size_t (*aMallocSizeOf)(const void*)) override;
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;

  // Loads the bundle when it is not loaded yet; the result of the one attempt is kept.
  virtual bqresult EnsureLoaded() = 0;
  const bqCString& URL() const { return mPropertiesURL; }

 protected:
  explicit StringBundleBase(const char* aURLSpec);
  virtual ~StringBundleBase();
  // Under mLock.
  virtual bqresult LookupString(const bqACString& aName, bqAString& aResult) = 0;
  virtual bqresult EnumerateStrings(bqISimpleEnumerator** aResult) = 0;
  // The shared-memory size to report, 0 without shared memory.
  virtual uint64_t SharedMemorySize() { return 0; }
  // The parent's load: the file's properties through the resource reader.
  bqresult LoadProperties(bqIPersistentProperties** aResult);
  // The bytes this object keeps (itself and what it alone owns).
  virtual size_t OwnSize(size_t (*aMallocSizeOf)(const void*)) = 0;

  bqCString mPropertiesURL;
  detail::MutexImpl mLock;  // serialises lookups and loading; guards the loaded state
  bool mAttemptedLoad = false;
  bool mLoaded = false;
};

class bqStringBundle final : public StringBundleBase {
 public:
  explicit bqStringBundle(const char* aURLSpec) : StringBundleBase(aURLSpec) {}
  bqresult EnsureLoaded() override;
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) override;

 private:
  ~bqStringBundle() override = default;
  bqresult LookupString(const bqACString& aName, bqAString& aResult) override;
  bqresult EnumerateStrings(bqISimpleEnumerator** aResult) override;
  size_t OwnSize(size_t (*aMallocSizeOf)(const void*)) override;

  bqCOMPtr<bqIPersistentProperties> mProps;
};

class SharedStringBundle final : public StringBundleBase {
 public:
  // The class ID a bundle answers when it is a shared bundle.
  static const bqIID kCID;

  explicit SharedStringBundle(const char* aURLSpec) : StringBundleBase(aURLSpec) {}
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  bqresult EnsureLoaded() override;
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) override;

  // A content process: the parent's table, mapped on first use.
  void SetMapHandle(ipc::ReadOnlySharedMemoryHandle aHandle) { mMapHandle = std::move(aHandle); }
  bool HasSharedData();
  StringBundleDescriptor GetDescriptor();

 private:
  ~SharedStringBundle() override = default;
  bqresult LookupString(const bqACString& aName, bqAString& aResult) override;
  bqresult EnumerateStrings(bqISimpleEnumerator** aResult) override;
  uint64_t SharedMemorySize() override;
  size_t OwnSize(size_t (*aMallocSizeOf)(const void*)) override;

  RefPtr<SharedStringMap> mStringMap;
  ipc::ReadOnlySharedMemoryHandle mMapHandle;  // received, not mapped yet
};

class ForwardingStringBundle final : public bqIStringBundle {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  static const bqIID kCID;

  explicit ForwardingStringBundle(bqIStringBundle* aTarget) : mTarget(aTarget) {}
  bqresult GetStringFromID(int32_t aID, bqAString& aResult) override;
  bqresult GetStringFromUtf8Name(const bqACString& aName, bqAString& aResult) override;
  bqresult GetStringFromName(const char* aName, bqAString& aResult) override;
  bqresult FormatStringFromUtf8Name(const bqACString& aName, const bqTArray<bqString>& aParams,
                                    bqAString& aResult) override;
  bqresult FormatStringFromName(const char* aName, const bqTArray<bqString>& aParams,
                                bqAString& aResult) override;
  bqresult GetSimpleEnumeration(bqISimpleEnumerator** aResult) override;
  bqresult AsyncPreload() override;
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) override;
  size_t SizeOfIncludingThisIfUnshared(size_t (*aMallocSizeOf)(const void*)) override;

  void Retarget(bqIStringBundle* aTarget);

 private:
  ~ForwardingStringBundle() = default;
  bqCOMPtr<bqIStringBundle> Target();

  detail::MutexImpl mLock;  // guards mTarget
  bqCOMPtr<bqIStringBundle> mTarget;
};

// Where the shared bundles' descriptors go in the parent: every live content process, or one.
struct StringBundleIPCHooks {
  // Sends one descriptor to every live content process; the default has none to send to.
  void (*broadcastBundleDescriptor)(const StringBundleDescriptor& aDescriptor);
};
Seam<StringBundleIPCHooks>& StringBundleIPCSeam();

class StringBundleService final : public bqIStringBundleService,
                                  public bqIObserver,
                                  public bqSupportsWeakReference,
                                  public bqIMemoryReporter {
 public:
  BQ_DECL_ISUPPORTS

  static constexpr uint32_t kCacheTarget = 16;

  // The registry's constructor: a new service, initialised.
  static bqresult Create(const bqIID& aIID, void** aResult);
  // Registers the observer topics and the memory reporter.
  bqresult Init();

  bqresult CreateBundle(const char* aURLSpec, bqIStringBundle** aResult) override;
  bqresult FlushBundles() override;
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;
  size_t SizeOfIncludingThis(size_t (*aMallocSizeOf)(const void*)) const;

  // The parent: the descriptors of every shared bundle that has data, for one content process.
  void GetSharedBundleDescriptors(std::vector<StringBundleDescriptor>& aDescriptors);
  // A content process: installs one shared bundle received from the parent.
  void RegisterSharedBundle(const bqACString& aURL, ipc::ReadOnlySharedMemoryHandle aHandle);

  // Entries found by URL, and those in the ordinary list (for tests and reports).
  uint32_t MapCount() const { return uint32_t(mBundleMap.size()); }
  uint32_t CachedBundleCount() const { return uint32_t(mBundleCache.size()); }

 private:
  StringBundleService() = default;
  ~StringBundleService();

  struct CacheEntry {
    std::string mHashKey;
    bqCOMPtr<bqIStringBundle> mBundle;
  };
  using EntryList = std::list<CacheEntry>;
  struct Location {
    EntryList* mList;
    EntryList::iterator mEntry;
  };

  void FlushCache(bool aKeepReferenced);
  // Puts aBundle under aKey into aList, reusing the least recently used entry that only the
  // cache holds once the map has kCacheTarget entries.
  void InsertIntoCache(bqIStringBundle* aBundle, const std::string& aKey, EntryList& aList);

  std::unordered_map<std::string, Location> mBundleMap;
  EntryList mBundleCache;    // ordinary bundles, least recently used first
  EntryList mSharedBundles;  // shared bundles
};

// Whether aBundle is a SharedStringBundle (by its class ID).
SharedStringBundle* AsSharedBundle(bqIStringBundle* aBundle);

}  // namespace halvane::intl

#endif  // INTL_STRRES_STRINGBUNDLE_H_
