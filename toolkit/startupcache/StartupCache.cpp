/*
 * Keeps compressed blobs by key in one mapped file and hands them out from memory. LoadFile reads
 * the index into mEntries without the data; GetBuffer decompresses a blob on its first request,
 * and StoreBuffer adds new ones. Both mark entries as touched and restart a timer, which leads
 * through ScheduleBackgroundWrite to WriteFile, where the file is rewritten with the touched
 * entries alone. mEntriesLock guards the table and the write, mPrefetchMutex the prefetch flag,
 * and the mapping must not be released before WaitForPrefetch has returned. Invalidate empties the
 * table and loads again.
 */
#include "toolkit/startupcache/StartupCache.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <span>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "kelcom/build/ReadAhead.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/encoding/Lz4.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/TimerHooks.h"
#include "kelcom/threads/bqIEventTarget.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "toolkit/startupcache/StartupCacheHooks.h"

namespace halvane {

using detail::MutexAutoLock;
using detail::MutexAutoUnlock;

namespace {

StartupCache* sInstance = nullptr;  // holds one reference
bool sShuttingDown = false;
// Makes LoadFile refuse the file. It can be set before a cache exists, and Initialize then
// discards the file.
bool sIgnoreDiskCache = false;
bool sFoundDiskCacheOnInit = false;
bool sWriteAfterIdleStartup = false;
bool sShortWriteDelay = false;

constexpr int32_t kWriteOnly = 0x02;
constexpr int32_t kCreate = 0x08;
constexpr int32_t kTruncate = 0x20;
constexpr size_t kCompressionChunk = 16384;
constexpr uint32_t kReservedEntries = 450;

// One list serves both AddObserver and RemoveObserver, so a topic added here is also taken off in
// the destructor.
constexpr const char* kObservedTopics[] = {
    "browser-idle-startup-tasks-finished",
    "kelcom-shutdown",
    "startupcache-invalidate",
    "intl:app-locales-changed",
};

// Reads the index: little-endian numbers and length-prefixed keys. A read that would pass the
// end sets the error flag, yields zeros and ends the walk.
class IndexReader {
 public:
  explicit IndexReader(std::span<const uint8_t> aBytes) : mBytes(aBytes) {}
  bool Finished() const { return mError || mPosition == mBytes.size(); }
  bool HasError() const { return mError; }
  uint32_t Read32() {
    if (!Has(4)) return 0;
    const uint8_t* p = mBytes.data() + mPosition;
    mPosition += 4;
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
  }
  // The length takes two bytes, low byte first. An empty key is valid in itself, and only HasError
  // tells it from a failed read.
  std::string ReadKey() {
    if (!Has(2)) return {};
    const uint8_t* p = mBytes.data() + mPosition;
    const size_t length = size_t(p[0]) | size_t(p[1]) << 8;
    mPosition += 2;
    if (!Has(length)) return {};
    std::string key(reinterpret_cast<const char*>(mBytes.data() + mPosition), length);
    mPosition += length;
    return key;
  }

 private:
  // Compares with the bytes left instead of adding to the position, so a huge count cannot wrap.
  // mPosition never passes the size, and once the error flag is set each later read fails too.
  bool Has(size_t aCount) {
    if (mError || mBytes.size() - mPosition < aCount) {
      mError = true;
      return false;
    }
    return true;
  }
  std::span<const uint8_t> mBytes;
  size_t mPosition = 0;
  bool mError = false;
};

class IndexWriter {
 public:
  size_t Length() const { return mBytes.size(); }
  void Write32(uint32_t aValue) {
    for (int shift = 0; shift < 32; shift += 8) mBytes.push_back(uint8_t(aValue >> shift));
  }
  // Keeps only the low 16 bits of the length and so relies on StoreBuffer refusing keys above
  // 65,535 bytes. A length of 300 is stored as 44, 1.
  void WriteKey(const std::string& aKey) {
    mBytes.push_back(uint8_t(aKey.size()));
    mBytes.push_back(uint8_t(aKey.size() >> 8));
    mBytes.insert(mBytes.end(), aKey.begin(), aKey.end());
  }
  void Put32At(size_t aPosition, uint32_t aValue) {
    for (int i = 0; i < 4; ++i) mBytes[aPosition + i] = uint8_t(aValue >> (8 * i));
  }
  const uint8_t* Data() const { return mBytes.data(); }

 private:
  std::vector<uint8_t> mBytes;
};

// Goes on after a short write until all bytes are out. Pieces stop at 1 GiB so that the count fits
// int32_t; zero or less from KT_Write ends the loop as a failure.
bool WriteAll(KTFileDesc* aFd, const void* aData, size_t aLength) {
  const char* data = static_cast<const char*>(aData);
  while (aLength > 0) {
    const int32_t piece = int32_t(std::min<size_t>(aLength, 1 << 30));
    const int32_t written = KT_Write(aFd, data, piece);
    if (written <= 0) return false;
    data += written;
    aLength -= size_t(written);
  }
  return true;
}

bool SeekTo(KTFileDesc* aFd, int64_t aOffset) {
  return KT_Seek64(aFd, aOffset, KT_SEEK_SET) == aOffset;
}

uint32_t ReadLittle32(const uint8_t* aBytes) {
  return uint32_t(aBytes[0]) | uint32_t(aBytes[1]) << 8 | uint32_t(aBytes[2]) << 16 |
         uint32_t(aBytes[3]) << 24;
}

// A count that remembers whether it ever left the 32-bit range.
struct CheckedCount {
  uint64_t mValue;
  bool isValid() const { return mValue <= UINT32_MAX; }
};

}  // namespace

// The cache's observer: creates the cache in the parent process when a topic arrives first.
class StartupCacheObserver final : public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t* aData) override {
    const StartupCacheHooks& hooks = GetStartupCacheHooks();
    if (hooks.inBackgroundTaskMode()) return BQ_OK;
    StartupCache* cache = sInstance;
    if (!cache) {
      if (!hooks.isParentProcess() || BQ_FAILED(StartupCache::Create())) return BQ_OK;
      cache = sInstance;
    }
    cache->Observe(aTopic, aData);
    return BQ_OK;
  }

 private:
  ~StartupCacheObserver() = default;
};

BQ_IMPL_ISUPPORTS(StartupCacheObserver, bqIObserver)
BQ_IMPL_ISUPPORTS(StartupCache, bqIMemoryReporter)

StartupCache::StartupCache() = default;

StartupCache::~StartupCache() {
  WaitForPrefetch();
  if (mReporterRegistered) {
    (void)GetServicesHooks().removeWeakMemoryReporter(this);  // gone either way
  }
  // A later cache registers an observer of its own; this one goes with the cache. The observer
  // service lives on the main thread, where the background tasks give their references back.
  if (mObservers && mObserver && BQ_IsMainThread()) {
    for (const char* topic : kObservedTopics) {
      (void)mObservers->RemoveObserver(mObserver, topic);  // absent topics are fine
    }
  }
}

StartupCache* StartupCache::Instance() {
  const StartupCacheHooks& hooks = GetStartupCacheHooks();
  if (hooks.inBackgroundTaskMode()) return nullptr;
  if (!sInstance) {
    if (!hooks.isParentProcess()) return nullptr;
    (void)Create();  // no cache in this process for now; the next call tries again
  }
  return sInstance;
}

StartupCache* StartupCache::ExistingInstance() { return sInstance; }

void StartupCache::Shutdown() {
  StartupCache* cache = std::exchange(sInstance, nullptr);
  if (cache) {
    if (cache->mWriteTimer) {
      (void)cache->mWriteTimer->Cancel();  // the closure is about to go
    }
    cache->Release();
  }
}

// With no cache yet, the flag stays set until Initialize, where LoadFile fails on it and
// Invalidate removes the file.
void StartupCache::DiscardDiskCache() {
  sIgnoreDiskCache = true;
  if (sInstance) sInstance->Invalidate(InvalidateScope::kMemoryAndFile);
}

bool StartupCache::IsDiskCacheIgnored() { return sIgnoreDiskCache; }
bool StartupCache::FoundDiskCacheOnInit() { return sFoundDiskCacheOnInit; }
void StartupCache::SetShortWriteDelayForTesting(bool aShort) { sShortWriteDelay = aShort; }

void StartupCache::ResetStaticsForTesting() {
  sShuttingDown = false;
  sIgnoreDiskCache = false;
  sFoundDiskCacheOnInit = false;
  sWriteAfterIdleStartup = false;
  sShortWriteDelay = false;
}

// sInstance takes over the one reference added here. A failed Initialize clears it again, so
// callers find either a ready cache or none.
bqresult StartupCache::Create() {
  StartupCache* cache = new StartupCache();
  cache->AddRef();
  if (StartupCache* old = std::exchange(sInstance, cache)) old->Release();
  const bqresult rv = cache->Initialize();
  if (BQ_FAILED(rv)) {
    sInstance = nullptr;
    cache->Release();
  }
  return rv;
}

bqresult StartupCache::Initialize() {
  // The archive protocol is set up before anything is read; it matters not if it is missing.
  bqCOMPtr<bqISupports> jarHandler;
  (void)CallGetServiceByContractID("@halvane/network/protocol;1?name=jar", bqISupports::kIID,
                                   reinterpret_cast<void**>(getter_AddRefs(jarHandler)));
  const StartupCacheHooks& hooks = GetStartupCacheHooks();
  if (hooks.isNativeTestRun()) sShortWriteDelay = true;

  const char* override = getenv("HLV_STARTUP_CACHE");
  if (override && *override) {
    BQ_TRY(BQ_NewLocalFileFromNative(bqCString(override), getter_AddRefs(mCacheFile)));
  } else {
    bqCOMPtr<bqIFile> file;
    BQ_TRY(hooks.localProfileDirectory(getter_AddRefs(file)));
    if (!file) return BQ_ERROR_FAILURE;
    BQ_TRY(file->AppendNative(bqCString(kStartupCacheDirName)));
    const bqresult created = file->Create(bqIFile::DIRECTORY_TYPE, 0777, false);
    if (BQ_FAILED(created) && created != BQ_ERROR_FILE_ALREADY_EXISTS) return created;
    BQ_TRY(file->AppendNative(bqCString(kStartupCacheFileName)));
    mCacheFile = std::move(file);
  }

  mObservers = services::GetObserverService();
  if (!mObservers) return BQ_ERROR_UNEXPECTED;
  mObserver = new StartupCacheObserver();
  for (const char* topic : kObservedTopics) {
    BQ_TRY(mObservers->AddObserver(mObserver, topic, false));
  }

  bqresult loaded;
  {
    // LoadFile needs this lock held, while Invalidate takes it itself, so the scope has to end
    // before the call below.
    MutexAutoLock lock(mEntriesLock);
    loaded = LoadFile();
  }
  sFoundDiskCacheOnInit = loaded != BQ_ERROR_FILE_NOT_FOUND;
  sWriteAfterIdleStartup = loaded == BQ_ERROR_FILE_NOT_FOUND;
  // A missing file is a normal first run and needs no clean-up; one that is damaged or ignored is
  // deleted.
  if (sIgnoreDiskCache || (BQ_FAILED(loaded) && loaded != BQ_ERROR_FILE_NOT_FOUND)) {
    Invalidate(InvalidateScope::kMemoryAndFile);
  }

  mReporterRegistered = BQ_SUCCEEDED(GetServicesHooks().addWeakMemoryReporter(this));
  // One reader serves all blobs in turn. The stable destination holds because GetBuffer fills a
  // blob's single allocation from front to back and does not move it between chunks.
  mDecompressor = std::make_unique<Lz4FrameReader>(Lz4StableDestination::kYes);
  return BQ_OK;
}

// Maps the file, starts a prefetch of its pages and turns the index into records without buffers.
// The caller holds mEntriesLock and has left mEntries empty, since emplace would keep an older
// record under the same key.
bqresult StartupCache::LoadFile() {
  if (sIgnoreDiskCache) return BQ_ERROR_FAILURE;
  BQ_TRY(mMapping.Map(mCacheFile));

  if (CanPrefetchMemory() && mMapping.Size() > 0) {
    {
      // Set before the dispatch, since the task may finish before dispatchBackgroundTask returns
      // and its reset would then be overwritten.
      MutexAutoLock lock(mPrefetchMutex);
      mPrefetching = true;
    }
    RefPtr<StartupCache> self(this);
    const bqresult dispatched = GetStartupCacheHooks().dispatchBackgroundTask(
        NewRunnableFunction("StartupCache::Prefetch",
                            [self, data = mMapping.Data(), size = mMapping.Size()]() mutable {
                              PrefetchMemory(const_cast<uint8_t*>(data), size);
                              {
                                // Only mPrefetchMutex may be taken here: LoadFile and
                                // FinishShutdownWrite wait for this task while they hold
                                // mEntriesLock, so taking that one would deadlock.
                                MutexAutoLock lock(self->mPrefetchMutex);
                                self->mPrefetching = false;
                                self->mPrefetchDone.notify_all();
                              }
                              // The last reference may be this one: the cache dies on the main
                              // thread, where its reporter is unregistered.
                              (void)ReleaseOnMainThread("StartupCache", std::move(self));
                            }),
        bqIEventTarget::DISPATCH_NORMAL);
    // No task will clear the flag now, and WaitForPrefetch would block for ever.
    if (BQ_FAILED(dispatched)) {
      MutexAutoLock lock(mPrefetchMutex);
      mPrefetching = false;
    }
  }

  std::vector<StartupCacheIndexEntry> index;
  index.reserve(kReservedEntries);
  const bqresult rv =
      ReadStartupCacheIndex(std::span<const uint8_t>(mMapping.Data(), mMapping.Size()), index);
  if (BQ_FAILED(rv)) {
    // Released on every failure (not only a bad index): a mapping kept after a failed reload
    // would hold back every later write, since an empty table never needs compaction.
    WaitForPrefetch();
    mMapping.Release();
    return rv;
  }
  // The file was accepted above, so bytes 17 to 20 exist. Record offsets count from the end of the
  // index: with an index of 1,000 bytes, offset 0 lies at kStartupCacheHeaderLength + 1,000.
  const uint32_t indexLength = ReadLittle32(mMapping.Data() + 17);
  mDataSectionOffset = kStartupCacheHeaderLength + uint64_t(indexLength);
  mEntries.reserve(std::max<size_t>(kReservedEntries, index.size()));
  for (StartupCacheIndexEntry& entry : index) {
    Record record;
    record.mOffset = entry.mOffset;
    record.mCompressedSize = entry.mCompressedSize;
    record.mSize = entry.mSize;
    mEntries.emplace(std::move(entry.mKey), std::move(record));
  }
  return BQ_OK;
}

// Accepts a file only if its index parses to the last byte, its blobs follow one another from
// offset 0 without gaps, and no key occurs twice. After a failure aEntries may hold some entries,
// which the caller must ignore.
bqresult ReadStartupCacheIndex(std::span<const uint8_t> aFile,
                               std::vector<StartupCacheIndexEntry>& aEntries) {
  const size_t size = aFile.size();
  if (size <= 20) return BQ_ERROR_UNEXPECTED;
  const uint8_t* data = aFile.data();
  if (memcmp(data, kStartupCacheMagic, kStartupCacheMagicLength) != 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  const uint32_t indexLength = ReadLittle32(data + 17);
  if (indexLength > size - kStartupCacheHeaderLength) return BQ_ERROR_UNEXPECTED;
  const uint64_t dataLength = size - kStartupCacheHeaderLength - indexLength;
  IndexReader reader(aFile.subspan(kStartupCacheHeaderLength, indexLength));
  std::unordered_set<std::string_view> seen;
  uint32_t expectedOffset = 0;
  while (!reader.Finished()) {
    StartupCacheIndexEntry entry;
    entry.mOffset = reader.Read32();
    entry.mCompressedSize = reader.Read32();
    entry.mSize = reader.Read32();
    entry.mKey = reader.ReadKey();
    // After an entry at 0 with 100 bytes, the next offset must be 100. The sum is taken in 64 bits
    // so that it cannot wrap. A cut-off entry has zeros in its missing fields and may pass here;
    // HasError catches it after the loop.
    if (uint64_t(entry.mOffset) + entry.mCompressedSize > dataLength ||
        entry.mOffset != expectedOffset) {
      return BQ_ERROR_UNEXPECTED;
    }
    expectedOffset += entry.mCompressedSize;
    aEntries.push_back(std::move(entry));
  }
  if (reader.HasError()) return BQ_ERROR_UNEXPECTED;
  // Done only once aEntries has stopped growing: seen holds views into the keys, and a
  // reallocation would move them.
  for (const StartupCacheIndexEntry& entry : aEntries) {
    if (!seen.insert(entry.mKey).second) return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

// Blocks until no task reads the mapped pages, since unmapping them earlier would leave the task
// reading memory that is gone. Returns at once when no prefetch runs.
void StartupCache::WaitForPrefetch() {
  MutexAutoLock lock(mPrefetchMutex);
  while (mPrefetching) mPrefetchDone.wait(mPrefetchMutex);
}

void StartupCache::ReleaseMapping() {
  WaitForPrefetch();
  mMapping.Release();
}

// True for a key in the table even if its blob was not loaded before the mapping was released;
// GetBuffer then still fails for it.
bool StartupCache::HasEntry(const bqACString& aKey) {
  MutexAutoLock lock(mEntriesLock);
  return mEntries.count(std::string(aKey.BeginReading(), aKey.Length())) != 0;
}

// Looks for the blob in memory first, then decompresses it from the mapping and keeps it. On
// success *aBuffer points into the record, which still owns it; on failure both outputs stay
// untouched.
bqresult StartupCache::GetBuffer(const bqACString& aKey, const char** aBuffer, uint32_t* aLength) {
  StartupCacheRequest label = StartupCacheRequest::kMiss;
  bqresult rv = BQ_OK;
  {
    MutexAutoLock lock(mEntriesLock);
    const std::string key(aKey.BeginReading(), aKey.Length());
    auto found = mEntries.find(key);
    if (found == mEntries.end()) {
      rv = BQ_ERROR_NOT_AVAILABLE;
    } else if (found->second.mBuffer) {
      label = StartupCacheRequest::kHitMemory;
    } else if (!mMapping.IsMapped()) {
      rv = BQ_ERROR_NOT_AVAILABLE;
    } else {
      Record& record = found->second;
      // At least one byte is asked for, as malloc(0) may return null and an empty blob would then
      // look like a lack of memory.
      record.mBuffer.reset(static_cast<char*>(malloc(std::max<uint32_t>(record.mSize, 1))));
      if (!record.mBuffer) {
        rv = BQ_ERROR_OUT_OF_MEMORY;  // the entry stays loadable
      } else {
        // A frame that fails, stops making progress, ends early or yields another length than
        // the index says is damaged: the whole cache goes.
        std::span<const char> source(
            reinterpret_cast<const char*>(mMapping.Data()) + mDataSectionOffset + record.mOffset,
            record.mCompressedSize);
        std::span<char> dest(record.mBuffer.get(), record.mSize);
        bool finished = false;
        bool damaged = false;
        while (!finished && !damaged) {
          auto step = mDecompressor->DecompressChunk(dest, source);
          if (step.isErr()) {
            damaged = true;
            break;
          }
          const Lz4DecompressedChunk& chunk = step.Value();
          source = source.subspan(chunk.mBytesRead);
          dest = dest.subspan(chunk.mBytesWritten);
          finished = chunk.mFinished;
          // Without these checks, input that runs out inside a frame or a step that neither reads
          // nor writes would keep the loop going for ever.
          if (!finished &&
              (source.empty() || (chunk.mBytesRead == 0 && chunk.mBytesWritten == 0))) {
            damaged = true;
          }
        }
        if (finished && !dest.empty()) damaged = true;
        if (damaged) {
          record.mBuffer.reset();
          // The reader may be left inside a frame; the next blob starts on a fresh one.
          mDecompressor = std::make_unique<Lz4FrameReader>(Lz4StableDestination::kYes);
          {
            // Invalidate takes mEntriesLock itself. It also empties or retires the table, so found
            // and record must not be used afterwards; the failure in rv keeps the block below from
            // doing so.
            MutexAutoUnlock unlock(lock);
            Invalidate(InvalidateScope::kMemoryAndFile);
          }
          rv = BQ_ERROR_FAILURE;
        } else {
          label = StartupCacheRequest::kHitDisk;
        }
      }
    }
    if (BQ_SUCCEEDED(rv)) {
      Record& record = found->second;
      // Only the first request counts an entry, so that NeedsCompaction can compare mTouchCounter
      // with the table size.
      if (!record.mTouched) {
        record.mTouched = true;
        record.mTouchOrder = int32_t(++mTouchCounter);
        (void)ArmWriteTimer();  // a timer that cannot be re-armed keeps its earlier time
      }
      // From here a caller may keep the raw pointer, so Invalidate has to retire this table
      // instead of destroying its buffers.
      mEntriesHandedOut = true;
      *aBuffer = record.mBuffer.get();
      *aLength = record.mSize;
    }
  }
  GetStartupCacheHooks().accumulateRequest(uint32_t(label));
  return rv;
}

// Takes aBuffer over only when the key is new; for a known key it returns BQ_OK, keeps the old
// blob and leaves aBuffer with the caller. An error from ArmWriteTimer comes after the entry was
// added, and the entry stays.
bqresult StartupCache::StoreBuffer(const bqACString& aKey, StartupCacheBuffer& aBuffer,
                                   uint32_t aLength) {
  if (sShuttingDown) return BQ_ERROR_NOT_AVAILABLE;
  // The file holds keys of at most 65,535 bytes; a longer one is refused here rather than
  // dropped silently at the write.
  if (aKey.Length() > UINT16_MAX) return BQ_ERROR_INVALID_ARG;
  // A background write holds this lock for its whole run, so the call gives up instead of waiting
  // for the disk.
  if (!mEntriesLock.tryLock()) return BQ_ERROR_NOT_AVAILABLE;
  bqresult rv = BQ_OK;
  std::string key(aKey.BeginReading(), aKey.Length());
  if (!mEntries.count(key)) {
    ++mTouchCounter;
    Record record;
    record.mBuffer = std::move(aBuffer);
    record.mSize = aLength;
    record.mTouched = true;
    mEntries.emplace(std::move(key), std::move(record));
    mHasUnwrittenChanges = true;
    rv = ArmWriteTimer();
  }
  mEntriesLock.unlock();
  return rv;
}

// Starts the delay anew, so the write waits until no entry has been added or first requested for
// that long. The timer gets this as a bare pointer and holds no reference.
bqresult StartupCache::ArmWriteTimer() {
  if (!mWriteTimer) {
    BQ_TRY(GetStartupCacheHooks().newTimer(getter_AddRefs(mWriteTimer)));
  } else {
    BQ_TRY(mWriteTimer->Cancel());
  }
  return mWriteTimer->InitWithNamedFuncCallback(
      WriteTimeout, this,
      sShortWriteDelay ? kStartupCacheShortWriteDelayMs : kStartupCacheWriteDelayMs,
      bqITimer::TYPE_ONE_SHOT, "StartupCache::WriteTimeout");
}

void StartupCache::WriteTimeout(bqITimer*, void* aClosure) {
  static_cast<StartupCache*>(aClosure)->ScheduleBackgroundWrite(true, true);
}

// True when fewer than about four fifths of the entries were touched, so that a rewrite would drop
// the rest. With 450 entries the limit is 1,800 / 5 = 360: a count of 359 gives true, 360 gives
// false.
bool StartupCache::NeedsCompaction() {
  const CheckedCount threshold{uint64_t(mEntries.size()) * 4};
  HLV_RELEASE_ASSERT(threshold.isValid(), "Runaway StartupCache size");
  return mTouchCounter < uint32_t(threshold.mValue) / 5;
}

// Does nothing if the final write is done or the mapped file is still good enough. Otherwise the
// mapping goes first, because Windows refuses to truncate a file that has a mapped view. Entries
// not loaded by then cannot be read from it any more, and WriteFile leaves them out.
void StartupCache::ScheduleBackgroundWrite(bool aFinal, bool aLowPriority) {
  {
    MutexAutoLock lock(mEntriesLock);
    if (mFinalWriteDone || (mMapping.IsMapped() && !NeedsCompaction())) return;
  }
  WaitForPrefetch();
  {
    MutexAutoLock lock(mEntriesLock);
    // Compaction may come without any StoreBuffer call, and WriteFile returns early unless this
    // flag is set.
    mHasUnwrittenChanges = true;
    mMapping.Release();
  }
  RefPtr<StartupCache> self(this);
  const bqresult dispatched = GetStartupCacheHooks().dispatchBackgroundTask(
      NewRunnableFunction(
          "StartupCache::Write",
          [self, aFinal, aLowPriority]() mutable {
            bool background = false;
            if (aLowPriority) {
              background = SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN);
            }
            {
              MutexAutoLock lock(self->mEntriesLock);
              (void)self->WriteFile(aFinal);  // a failed write is tried later
            }
            // The thread goes back to the pool, so background mode has to end here, but only if it
            // was entered.
            if (background) {
              (void)SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_END);
            }
            (void)ReleaseOnMainThread("StartupCache", std::move(self));  // as above
          }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
  (void)dispatched;  // without a pool the shutdown write happens on the main thread
}

// Writes the header, then the data behind a gap left for the index, and the index last, since
// offsets and compressed sizes are known only after compression. The caller holds mEntriesLock. A
// failed write leaves mHasUnwrittenChanges set, so a later call tries again.
bqresult StartupCache::WriteFile(bool aFinal) {
  if (!mHasUnwrittenChanges || mFinalWriteDone) return BQ_OK;
  if (!mCacheFile) return BQ_ERROR_UNEXPECTED;
  KTFileDesc* fd = nullptr;
  BQ_TRY(mCacheFile->OpenKerntimeFileDesc(kWriteOnly | kCreate | kTruncate, 0644, &fd));
  struct Closer {
    KTFileDesc* mFd;
    ~Closer() { (void)KT_Close(mFd); }  // what was written stays
  } closer{fd};

  std::vector<std::pair<const std::string*, Record*>> records;
  for (auto& [key, record] : mEntries) {
    // GetBuffer and StoreBuffer mark a record only once it has its buffer, so the compression
    // below needs no mapping.
    if (record.mTouched) records.emplace_back(&key, &record);
  }
  if (records.empty()) return BQ_OK;
  std::stable_sort(records.begin(), records.end(), [](const auto& a, const auto& b) {
    return a.second->mTouchOrder < b.second->mTouchOrder;
  });

  IndexWriter index;
  for (auto& [key, record] : records) {
    // The two zeros hold the place of offset and compressed size. They are as wide as the final
    // numbers, so the index length is already fixed: a key of 10 bytes takes 12 + 2 + 10 = 24
    // bytes.
    record->mIndexPosition = int32_t(index.Length());
    index.Write32(0);
    index.Write32(0);
    index.Write32(record->mSize);
    index.WriteKey(*key);
  }
  const uint32_t indexLength = uint32_t(index.Length());
  uint8_t header[kStartupCacheHeaderLength];
  memcpy(header, kStartupCacheMagic, kStartupCacheMagicLength);
  for (int i = 0; i < 4; ++i) header[17 + i] = uint8_t(indexLength >> (8 * i));
  if (!WriteAll(fd, header, sizeof(header)) ||
      !SeekTo(fd, int64_t(kStartupCacheHeaderLength) + indexLength)) {
    return BQ_ERROR_FAILURE;
  }

  Lz4FrameWriter writer(6, kCompressionChunk, Lz4ContentChecksum::kYes, Lz4StableSource::kYes);
  std::vector<char> output(writer.RequiredWriteBufferLength(), 0);
  uint64_t dataOffset = 0;
  auto emit = [&](const Lz4Result<std::span<const char>>& aPiece) {
    if (aPiece.isErr() || !WriteAll(fd, aPiece.Value().data(), aPiece.Value().size())) {
      return false;
    }
    dataOffset += aPiece.Value().size();
    return true;
  };
  for (auto& [key, record] : records) {
    record->mOffset = uint32_t(dataOffset);
    if (!emit(writer.BeginFrame(output))) return BQ_ERROR_FAILURE;
    // A blob of 40,000 bytes goes in as 16,384, 16,384 and 7,232; an empty one skips the loop and
    // becomes a frame without content.
    for (uint32_t done = 0; done < record->mSize;) {
      const uint32_t piece = std::min<uint32_t>(record->mSize - done, kCompressionChunk);
      if (!emit(writer.CompressChunk(std::span<const char>(record->mBuffer.get() + done, piece)))) {
        return BQ_ERROR_FAILURE;
      }
      done += piece;
    }
    if (!emit(writer.EndFrame())) return BQ_ERROR_FAILURE;
    // For a frame that started at 100, with dataOffset now at 340, this gives 240.
    record->mCompressedSize = uint32_t(dataOffset - record->mOffset);
    if (!SeekTo(fd, int64_t(kStartupCacheHeaderLength) + indexLength + int64_t(dataOffset))) {
      return BQ_ERROR_FAILURE;
    }
  }
  for (auto& [key, record] : records) {
    index.Put32At(size_t(record->mIndexPosition), record->mOffset);
    index.Put32At(size_t(record->mIndexPosition) + 4, record->mCompressedSize);
  }
  if (!SeekTo(fd, kStartupCacheHeaderLength) || !WriteAll(fd, index.Data(), indexLength)) {
    return BQ_ERROR_FAILURE;
  }
  mHasUnwrittenChanges = false;
  // A write that is not final leaves this unset, so a later one can still replace the file.
  if (aFinal) mFinalWriteDone = true;
  return BQ_OK;
}

// Must be called without mEntriesLock, which it takes itself after the prefetch has ended.
// kMemoryOnly writes pending changes first and, if that fails, leaves the table as it is.
void StartupCache::Invalidate(InvalidateScope aScope) {
  WaitForPrefetch();
  MutexAutoLock lock(mEntriesLock);
  mFinalWriteDone = false;
  if (aScope == InvalidateScope::kMemoryOnly && BQ_FAILED(WriteFile(true))) {
    sIgnoreDiskCache = true;
    return;
  }
  // Pointers given out by GetBuffer must stay valid, so their table moves to mRetiredTables with
  // its buffers. A moved-from table has an unspecified state, hence the fresh one.
  if (mEntriesHandedOut) {
    mRetiredTables.push_back(std::move(mEntries));
    mEntries = Table();
    mEntriesHandedOut = false;
  } else {
    mEntries.clear();
  }
  mTouchCounter = 0;
  if (aScope == InvalidateScope::kMemoryAndFile) {
    mMapping.Release();
    const bqresult removed = mCacheFile ? mCacheFile->Remove(false) : BQ_OK;
    if (BQ_FAILED(removed) && removed != BQ_ERROR_FILE_NOT_FOUND) {
      sIgnoreDiskCache = true;
      return;
    }
  }
  // LoadFile refuses while the flag is set, so it is cleared first. After a removal there is no
  // file to map, and the flag ends up set again.
  sIgnoreDiskCache = false;
  if (BQ_FAILED(LoadFile())) sIgnoreDiskCache = true;
}

void StartupCache::OnShutdownConfirmed() {
  if (mWriteTimer) {
    (void)mWriteTimer->Cancel();  // the final write below replaces it
  }
  sShuttingDown = true;
  ScheduleBackgroundWrite(true, false);
}

// Taking mEntriesLock also waits for a background write in progress. If that one was final and
// succeeded, nothing is left to do; otherwise the file is written here, on the calling thread.
void StartupCache::FinishShutdownWrite() {
  MutexAutoLock lock(mEntriesLock);
  if (mFinalWriteDone || (mMapping.IsMapped() && !NeedsCompaction())) return;
  WaitForPrefetch();
  mHasUnwrittenChanges = true;
  mMapping.Release();
  (void)WriteFile(true);  // nothing more can be done this late
}

bool StartupCache::WroteToDiskCache() {
  MutexAutoLock lock(mEntriesLock);
  return mFinalWriteDone;
}

bool StartupCache::GetDiskCachePath(bqAString& aPath) {
  return mCacheFile && BQ_SUCCEEDED(mCacheFile->GetPath(aPath));
}

void StartupCache::Observe(const char* aTopic, const char16_t* aData) {
  if (!strcmp(aTopic, "browser-idle-startup-tasks-finished")) {
    if (sWriteAfterIdleStartup) {
      sWriteAfterIdleStartup = false;
      // Not final, so the timer can still write entries that come later.
      ScheduleBackgroundWrite(false, true);
    }
  } else if (!strcmp(aTopic, "kelcom-shutdown")) {
    WaitForPrefetch();
    sShuttingDown = true;
  } else if (!strcmp(aTopic, "startupcache-invalidate")) {
    // Other data, null included, means memory and file.
    const bool memoryOnly = aData && std::u16string_view(aData) == u"memoryOnly";
    Invalidate(memoryOnly ? InvalidateScope::kMemoryOnly : InvalidateScope::kMemoryAndFile);
  } else if (!strcmp(aTopic, "intl:app-locales-changed")) {
    ++mLocaleChangeCount;
  }
}

bqresult StartupCache::CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                                      bool) {
  int64_t mapping = 0;
  int64_t heap = int64_t(sizeof(*this));
  {
    MutexAutoLock lock(mEntriesLock);
    mapping = mMapping.Size();
    heap += int64_t(mEntries.bucket_count() * sizeof(void*) +
                    mEntries.size() * sizeof(Table::value_type));
    for (const auto& [key, record] : mEntries) {
      if (record.mBuffer) heap += record.mSize;
      // A capacity this large cannot fit inside the string object, so the key has a heap block of
      // its own; 1 is added for the terminator.
      if (key.capacity() > sizeof(std::string) - 1) heap += int64_t(key.capacity()) + 1;
    }
  }
  (void)aHandleReport->Callback(
      bqCString(), bqCString("explicit/startup-cache/mapping"), bqIMemoryReporter::KIND_NONHEAP,
      bqIMemoryReporter::UNITS_BYTES, mapping,
      bqCString("Memory used to hold the mapping of the startup cache from file. This memory is "
                "likely to be swapped out shortly after start-up."),
      aData);  // a callback that fails only loses its own line
  (void)aHandleReport->Callback(
      bqCString(), bqCString("explicit/startup-cache/data"), bqIMemoryReporter::KIND_HEAP,
      bqIMemoryReporter::UNITS_BYTES, heap,
      bqCString("Memory used by the startup cache for things other than the file mapping."),
      aData);  // as above
  return BQ_OK;
}

}  // namespace halvane
