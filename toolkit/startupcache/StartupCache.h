// The start-up cache: blobs that components compute during start-up (compiled scripts, serialised
// prototypes ...) kept under string keys in memory and in one file of the local profile
// directory, so that the next start-up takes them from the file. Only the parent process has one,
// and never in background-task mode. The file is mapped when the cache is made and a blob is
// decompressed on its first request; the blobs asked for or stored during the run are written
// back, in the order of first use, on a background thread one minute after the last such event,
// once after the idle start-up tasks when no file existed, and at shutdown. Main thread only.
//
//   if (StartupCache* cache = StartupCache::Instance()) {
//     const char* data; uint32_t length;
//     if (BQ_FAILED(cache->GetBuffer(bqCString("script:a.js"), &data, &length))) {
//       StartupCacheBuffer blob = Compute(&length);
//       (void)cache->StoreBuffer(bqCString("script:a.js"), blob, length);  // refused: computed
//       again
//     }
//   }
#ifndef TOOLKIT_STARTUPCACHE_STARTUPCACHE_H_
#define TOOLKIT_STARTUPCACHE_STARTUPCACHE_H_

#include <stdint.h>
#include <stdlib.h>

#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"
#include "toolkit/startupcache/CacheFileMapping.h"

class bqIFile;
class bqIObserver;
class bqIObserverService;
class bqITimer;

namespace halvane {

class Lz4FrameReader;

struct StartupCacheFree {
  void operator()(char* aBlock) const { free(aBlock); }
};
// A blob's bytes, allocated with malloc.
using StartupCacheBuffer = std::unique_ptr<char[], StartupCacheFree>;

// The file: the magic, the index length N, the index, then the LZ4 frames back to back.
inline constexpr char kStartupCacheMagic[] = "startupcache0002";  // with its zero byte: 17
inline constexpr uint32_t kStartupCacheMagicLength = 17;
inline constexpr uint32_t kStartupCacheHeaderLength = kStartupCacheMagicLength + 4;
inline constexpr char kStartupCacheFileName[] = "startupCache.8.little";
inline constexpr char kStartupCacheDirName[] = "startupCache";
inline constexpr uint32_t kStartupCacheWriteDelayMs = 60000;
inline constexpr uint32_t kStartupCacheShortWriteDelayMs = 3000;

// The labels of the "startupCache.requests" counter.
enum class StartupCacheRequest : uint32_t { kHitMemory = 0, kHitDisk = 1, kMiss = 2 };

// One entry of the file's index.
struct StartupCacheIndexEntry {
  std::string mKey;
  uint32_t mOffset = 0;  // from the start of the data section
  uint32_t mCompressedSize = 0;
  uint32_t mSize = 0;  // uncompressed
};

// Checks a whole cache file and lists its index: BQ_ERROR_UNEXPECTED for a file of 20 bytes or
// less, a wrong magic, an index longer than the file, an entry ending inside the index or
// reaching past the data, offsets that are not back to back from 0, and a repeated key.
// aEntries holds the entries read before a failure.
bqresult ReadStartupCacheIndex(std::span<const uint8_t> aFile,
                               std::vector<StartupCacheIndexEntry>& aEntries);

enum class InvalidateScope : bool {
  kMemoryAndFile = false,  // drops the entries and deletes the file
  kMemoryOnly = true,      // writes pending changes, then reloads the entries from the file
};

class StartupCache final : public bqIMemoryReporter {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS

  // The singleton, made on first call in the parent process; null elsewhere, in background-task
  // mode, and while making it fails (tried again on the next call).
  static StartupCache* Instance();
  static StartupCache* ExistingInstance();
  static void Shutdown();
  // Sets the ignore-disk flag and throws away the entries and the file of the previous run.
  static void DiscardDiskCache();
  static bool IsDiskCacheIgnored();
  static bool FoundDiskCacheOnInit();
  // Only for tests: whether a store ever re-arms the write timer with the short delay.
  static void SetShortWriteDelayForTesting(bool aShort);
  // Only for tests: clears the process-wide flags between cases.
  static void ResetStaticsForTesting();

  // Whether aKey is cached, loaded or not; touches nothing.
  bool HasEntry(const bqACString& aKey);
  // The cached bytes of aKey, decompressed on the first request. They stay owned by the cache
  // and valid until the cache is destroyed. BQ_ERROR_NOT_AVAILABLE for an unknown key or one
  // whose file mapping is gone; BQ_ERROR_FAILURE (after invalidating the cache) when the bytes
  // in the file are damaged.
  bqresult GetBuffer(const bqACString& aKey, const char** aBuffer, uint32_t* aLength);
  // Takes aBuffer for a new key (aBuffer is then empty). An existing key stores nothing and
  // succeeds; BQ_ERROR_NOT_AVAILABLE while shutting down or writing, BQ_ERROR_INVALID_ARG for a
  // key the file cannot hold (65,536 bytes or more): the caller keeps aBuffer in all three cases.
  bqresult StoreBuffer(const bqACString& aKey, StartupCacheBuffer& aBuffer, uint32_t aLength);
  void Invalidate(InvalidateScope aScope);
  // Shutdown is confirmed: no more stores, the final write is scheduled at normal priority.
  void OnShutdownConfirmed();
  // Makes sure the final write has happened, writing on this thread if it has not.
  void FinishShutdownWrite();
  // Whether the final write has happened.
  bool WroteToDiskCache();
  // The full path of the cache file; false when there is none.
  bool GetDiskCachePath(bqAString& aPath);
  uint64_t LocaleChangeCount() const { return mLocaleChangeCount; }

  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;

 private:
  friend class StartupCacheObserver;
  struct Record {
    StartupCacheBuffer mBuffer;  // null until loaded
    uint32_t mOffset = 0;
    uint32_t mCompressedSize = 0;
    uint32_t mSize = 0;
    int32_t mIndexPosition = 0;
    int32_t mTouchOrder = 0;
    bool mTouched = false;
  };
  using Table = std::unordered_map<std::string, Record>;

  StartupCache();
  ~StartupCache();

  static bqresult Create();
  bqresult Initialize();
  bqresult LoadFile();              // mEntriesLock held
  bqresult WriteFile(bool aFinal);  // mEntriesLock held
  bool NeedsCompaction();           // mEntriesLock held
  void ScheduleBackgroundWrite(bool aFinal, bool aLowPriority);
  bqresult ArmWriteTimer();  // mEntriesLock held
  void WaitForPrefetch();
  void ReleaseMapping();  // mEntriesLock held; waits for a running prefetch first
  static void WriteTimeout(bqITimer* aTimer, void* aClosure);
  void Observe(const char* aTopic, const char16_t* aData);

  detail::MutexImpl mPrefetchMutex;
  detail::ConditionVariableImpl mPrefetchDone;
  bool mPrefetching = false;

  Table mEntries;
  std::vector<Table> mRetiredTables;
  uint64_t mLocaleChangeCount = 0;
  bqCOMPtr<bqIFile> mCacheFile;
  CacheFileMapping mMapping;

  detail::MutexImpl mEntriesLock;
  bqCOMPtr<bqIObserverService> mObservers;
  bqCOMPtr<bqIObserver> mObserver;
  bqCOMPtr<bqITimer> mWriteTimer;
  bool mHasUnwrittenChanges = false;
  bool mFinalWriteDone = false;
  bool mEntriesHandedOut = false;
  bool mReporterRegistered = false;
  uint32_t mTouchCounter = 0;
  uint64_t mDataSectionOffset = 0;
  std::unique_ptr<Lz4FrameReader> mDecompressor;
};

}  // namespace halvane

#endif  // TOOLKIT_STARTUPCACHE_STARTUPCACHE_H_
