/*
 * Opens zip archives from a file, from memory or from an entry of another archive, and shares open
 * readers through a cache. A bqJAR forwards its calls to the bqZipArchive in mZip, under its own
 * lock, and fails them while mZip is null. The cache maps a key string to a reader and holds one
 * reference to it. When a caller's release is about to leave that reference alone, bqJAR::Release
 * calls ReleaseZip, which stamps the time and may evict the longest idle reader. Every path that
 * drops a cached reader cuts its link to the cache first.
 */
#include "vazazar/zip/bqJAR.h"

#include <string.h>

#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "vazazar/zip/bqJAREnumerator.h"
#include "vazazar/zip/bqJARInputStream.h"

namespace {

halvane::LazyLogModuleHandle sJarLog("bqJAR");

constexpr int32_t kOpenWriteOnly = 0x02;
constexpr int32_t kOpenCreate = 0x08;

// The release store in SetOmnijarArchives pairs with the acquire loads below, so a thread that
// sees the pointer also sees the table filled in before it was installed.
std::atomic<const halvane::zip::OmnijarArchives*> sOmnijar{nullptr};

RefPtr<bqZipArchive> OmnijarReaderFor(bqIFile* aFile) {
  const halvane::zip::OmnijarArchives* archives = sOmnijar.load(std::memory_order_acquire);
  return archives && archives->readerFor ? archives->readerFor(aFile) : nullptr;
}

RefPtr<bqZipArchive> OmnijarInnerReaderFor(bqIFile* aFile, const char* aEntry) {
  const halvane::zip::OmnijarArchives* archives = sOmnijar.load(std::memory_order_acquire);
  return archives && archives->innerReaderFor ? archives->innerReaderFor(aFile, aEntry) : nullptr;
}

// Gives an empty string for a null file or one whose path cannot be read, so logging cannot make a
// call fail.
bqCString PathForLog(bqIFile* aFile) {
  bqString path;
  bqCString utf8;
  if (aFile && BQ_SUCCEEDED(aFile->GetPath(path))) {
    AppendUtf16AsUtf8(utf8, path.get(), path.Length(), 0);
  }
  return utf8;
}

constexpr char kMemoryPressureTopic[] = "memory-pressure";
constexpr char kChromeFlushTopic[] = "chrome-flush-caches";
constexpr char kFlushCacheEntryTopic[] = "flush-cache-entry";

}  // namespace

void halvane::zip::SetOmnijarArchives(const OmnijarArchives* aArchives) {
  sOmnijar.store(aArchives, std::memory_order_release);
}

// ---- bqJAR -------------------------------------------------------------------------------------

bqJAR::bqJAR() : mLock("bqJAR::mLock") {}

// Closing on the way out: nobody is left to hear of a failure.
bqJAR::~bqJAR() { (void)Close(); }

// The class answers to its own IID as well as the interface's; OpenInner depends on that to get
// from a bqIZipReader to the bqJAR behind it. Release is written by hand because it has to tell
// the cache.
BQ_IMPL_QUERY_INTERFACE(bqJAR, bqIZipReader, bqJAR)
BQ_IMPL_ADDREF(bqJAR)

uint32_t bqJAR::Release() {
  // Holds a reference of its own, so the cache stays alive through the ReleaseZip call even if its
  // other holders let go meanwhile.
  RefPtr<bqZipReaderCache> cache;
  // For a cached reader, two references are the cache's and the one being given up. Testing the
  // count first spares the other releases the lock.
  if (mRefCnt.get() == 2) {
    halvane::RecursiveMutexAutoLock lock(mLock);
    cache = mCache;
    mCache = nullptr;
  }
  if (cache) {
    // Outside this reader's lock: the cache takes its own lock and then, maybe, ours.
    // A reader the cache does not hold has nothing to release.
    (void)cache->ReleaseZip(this);
  }
  // The caller's reference is dropped only after the cache was told, so the reader is still alive
  // throughout ReleaseZip. If ReleaseZip evicts this very reader, the table's reference goes first
  // (2 to 1) and this line then takes the count to 0.
  const uint64_t count = --mRefCnt;
  if (count == 0) {
    mRefCnt.Stabilize();
    delete this;
    return 0;
  }
  return static_cast<uint32_t>(count);
}

void bqJAR::SetZipReaderCache(bqZipReaderCache* aCache) {
  halvane::RecursiveMutexAutoLock lock(mLock);
  mCache = aCache;
}

bqZipReaderCache* bqJAR::ZipReaderCacheForTesting() {
  halvane::RecursiveMutexAutoLock lock(mLock);
  return mCache;
}

// A reader serves one archive at a time: a second Open fails until Close has cleared mZip. The
// file is remembered before the archive is opened, so GetFile reports it even after a failed
// attempt.
bqresult bqJAR::Open(bqIFile* aFile) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::RecursiveMutexAutoLock lock(mLock);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "Open[%p] %s", this, PathForLog(aFile).get());
  if (mZip) {
    return BQ_ERROR_FAILURE;
  }
  mZipFile = aFile;
  mOuterZipEntry.Truncate();

  // A shared archive is only referenced here, so closing this reader drops that reference and
  // leaves the process's own one in place.
  if (RefPtr<bqZipArchive> shared = OmnijarReaderFor(aFile)) {
    mZip = shared;
    return BQ_OK;
  }
  mZip = bqZipArchive::OpenArchive(aFile, false);
  return mZip ? BQ_OK : BQ_ERROR_FAILURE;
}

// Opens the archive stored as an entry of aOuter. The process's shared archives are tried first;
// otherwise the entry must exist, and a bqZipHandle made from it becomes the source of a new
// bqZipArchive. This reader takes over the outer reader's file and adds the entry name, and from
// these two GetFullJarPath builds a key distinct from the outer one's.
bqresult bqJAR::OpenInner(bqIZipReader* aOuter, const bqACString& aEntry) {
  const bqCString entry(aEntry);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "OpenInner[%p] %s", this, entry.get());
  if (!aOuter) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqCOMPtr<bqIFile> file;
  bqresult rv = aOuter->GetFile(getter_AddRefs(file));
  if (BQ_FAILED(rv)) {
    return rv;
  }

  if (RefPtr<bqZipArchive> shared = OmnijarInnerReaderFor(file, entry.get())) {
    halvane::RecursiveMutexAutoLock lock(mLock);
    if (mZip) {
      return BQ_ERROR_FAILURE;
    }
    mZipFile = file;
    mOuterZipEntry.AssignString(entry);
    mZip = shared;
    return BQ_OK;
  }

  bool exists = false;
  rv = aOuter->HasEntry(entry, &exists);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (!exists) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }

  // The interface offers no way to the archive itself, so another implementation of bqIZipReader
  // is turned down here.
  RefPtr<bqJAR> outer;
  if (BQ_FAILED(CallQueryInterface(aOuter, getter_AddRefs(outer))) || !outer) {
    return BQ_ERROR_INVALID_ARG;
  }
  RefPtr<bqZipHandle> handle;
  {
    // The outer reader may have been closed since HasEntry answered, so mZip is checked again
    // under its lock. The lock is released before this reader's own is taken, so the two are not
    // held together here.
    halvane::RecursiveMutexAutoLock outerLock(outer->mLock);
    if (!outer->mZip) {
      return BQ_ERROR_FAILURE;
    }
    rv = bqZipHandle::Init(outer->mZip, entry.get(), getter_AddRefs(handle));
    if (BQ_FAILED(rv)) {
      return rv;
    }
  }

  halvane::RecursiveMutexAutoLock lock(mLock);
  mZipFile = file;
  mOuterZipEntry.AssignString(entry);
  mZip = bqZipArchive::OpenArchive(handle, nullptr, false);
  return mZip ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqJAR::OpenMemory(const void* aData, uint32_t aLength) {
  if (!aData) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::RecursiveMutexAutoLock lock(mLock);
  if (mZip) {
    return BQ_ERROR_FAILURE;
  }
  RefPtr<bqZipHandle> handle;
  bqresult rv =
      bqZipHandle::Init(static_cast<const uint8_t*>(aData), aLength, getter_AddRefs(handle));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // No file is recorded for memory archives. On a reader that had none before, GetFile then gives
  // null and GetFullJarPath fails, so such a reader has no cache key.
  mZip = bqZipArchive::OpenArchive(handle, nullptr, false);
  return mZip ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqJAR::GetFile(bqIFile** aFile) {
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::RecursiveMutexAutoLock lock(mLock);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "GetFile[%p]", this);
  // The copy takes a reference of its own, which forget passes to the caller. The caller gets null
  // with a success code when no file is set.
  RefPtr<bqIFile> file = mZipFile;
  *aFile = file.forget();
  return BQ_OK;
}

// Only the archive goes: mZipFile and mOuterZipEntry stay, so GetFile and GetFullJarPath still
// answer afterwards. Closing a reader that is not open is reported as a failure, which the
// destructor ignores.
bqresult bqJAR::Close() {
  halvane::RecursiveMutexAutoLock lock(mLock);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "Close[%p]", this);
  if (!mZip) {
    return BQ_ERROR_FAILURE;
  }
  mZip = nullptr;
  return BQ_OK;
}

bqresult bqJAR::Test(const bqACString& aEntry) {
  halvane::RecursiveMutexAutoLock lock(mLock);
  if (!mZip) {
    return BQ_ERROR_FAILURE;
  }
  const bqCString entry(aEntry);
  // The archive takes a null name as the request to check every file entry.
  return mZip->Test(entry.IsEmpty() ? nullptr : entry.get());
}

// Writes one entry to aTarget, as a file or as an empty directory; the entries below a directory
// are not extracted with it. The lock is held for the whole extraction, so Close on another thread
// waits and cannot drop the archive while item is in use.
bqresult bqJAR::Extract(const bqACString& aEntry, bqIFile* aTarget) {
  halvane::RecursiveMutexAutoLock lock(mLock);
  const bqCString entry(aEntry);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "Extract[%p] %s", this, entry.get());
  if (!mZip) {
    return BQ_ERROR_FAILURE;
  }
  if (!aTarget) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqZipItem* item = mZip->GetItem(entry.get());
  if (!item) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }

  // Whatever is in the way goes, unless it is a directory that still holds something.
  bqresult rv = aTarget->Remove(false);
  // Other errors are let through, among them the usual one that there was nothing to remove; if
  // the target is really unusable, creating it below fails.
  if (rv == BQ_ERROR_FAILURE || rv == BQ_ERROR_FILE_DIR_NOT_EMPTY) {
    return rv;
  }

  // An implied directory has no record in the archive to take permissions from, so it gets fixed
  // ones. This test comes first because such an item may also count as a directory.
  if (item->IsSynthetic()) {
    rv = aTarget->Create(bqIFile::DIRECTORY_TYPE, 0755, false);
  } else if (item->IsDirectory()) {
    rv = aTarget->Create(bqIFile::DIRECTORY_TYPE, item->Mode(), false);
  } else {
    KTFileDesc* fd = nullptr;
    rv = aTarget->OpenKerntimeFileDesc(kOpenWriteOnly | kOpenCreate, item->Mode(), &fd);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    rv = mZip->ExtractTo(item, static_cast<HANDLE>(KT_FileDesc2NativeHandle(fd)));
    // Closed before the removal below, since Windows can refuse to delete a file that is still
    // open.
    KT_Close(fd);
    if (BQ_FAILED(rv)) {
      // No half-written file stays behind.
      (void)aTarget->Remove(false);
    }
  }
  // The time is set last, because writing the file would change it again. Entry times are in
  // microseconds and are divided down to milliseconds: 5000000 becomes 5000. A failure to set it
  // does not fail the extraction.
  if (BQ_FAILED(rv)) {
    return rv;
  }
  (void)aTarget->SetLastModifiedTime(item->LastModTime() / 1000);
  return BQ_OK;
}

bqresult bqJAR::GetEntry(const bqACString& aEntry, bqIZipEntry** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  halvane::RecursiveMutexAutoLock lock(mLock);
  const bqCString entry(aEntry);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "GetEntry[%p] %s", this, entry.get());
  if (!mZip) {
    return BQ_ERROR_FAILURE;
  }
  bqZipItem* item = mZip->GetItem(entry.get());
  if (!item) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  // The item copies its values out of the archive's record, so it stays usable after the reader is
  // closed.
  RefPtr<bqJARItem> jarItem = new bqJARItem(item);
  *aResult = jarItem.forget();
  return BQ_OK;
}

bqresult bqJAR::HasEntry(const bqACString& aEntry, bool* aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::RecursiveMutexAutoLock lock(mLock);
  const bqCString entry(aEntry);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "HasEntry[%p] %s", this, entry.get());
  if (!mZip) {
    return BQ_ERROR_FAILURE;
  }
  *aResult = mZip->GetItem(entry.get()) != nullptr;
  return BQ_OK;
}

bqresult bqJAR::FindEntries(const bqACString& aPattern, bqIUTF8StringEnumerator** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  halvane::RecursiveMutexAutoLock lock(mLock);
  const bqCString pattern(aPattern);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "FindEntries[%p] %s", this, pattern.get());
  if (!mZip) {
    return BQ_ERROR_FAILURE;
  }
  bqZipFind* find = nullptr;
  // A null pattern stands for all entries, which is how the empty string from the interface is
  // passed on.
  bqresult rv = mZip->FindInit(pattern.IsEmpty() ? nullptr : pattern.get(), &find);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<bqJAREnumerator> names = new bqJAREnumerator(find);
  *aResult = names.forget();
  return BQ_OK;
}

bqresult bqJAR::GetInputStream(const bqACString& aEntry, bqIInputStream** aResult) {
  if (!aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  halvane::RecursiveMutexAutoLock lock(mLock);
  const bqCString entry(aEntry);
  HLV_LOG(sJarLog, halvane::LogLevel::Debug, "GetInputStream[%p] %s", this, entry.get());
  if (!mZip) {
    return BQ_ERROR_FAILURE;
  }
  // Stays null for the empty name, which means the root directory and has no entry to look up.
  bqZipItem* item = nullptr;
  if (!entry.IsEmpty()) {
    item = mZip->GetItem(entry.get());
    if (!item) {
      return BQ_ERROR_FILE_NOT_FOUND;
    }
  }
  RefPtr<bqJARInputStream> stream = new bqJARInputStream();
  bqresult rv;
  // The order of the tests matters: a null item ends the condition before it is dereferenced, and
  // Last is reached only with a name that is not empty. A stored "dir/" is therefore listed like
  // an implied directory, while "dir/a.txt" is read as a file.
  if (!item || item->IsSynthetic() || entry.Last() == '/') {
    rv = stream->InitDirectory(this, entry);
  } else {
    RefPtr<bqZipHandle> handle = mZip->GetFD();
    rv = stream->InitFile(handle, mZip->GetData(item), item);
  }
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aResult = stream.forget();
  return BQ_OK;
}

bqresult bqJAR::GetFullJarPath(bqACString& aResult) {
  halvane::RecursiveMutexAutoLock lock(mLock);
  aResult.Truncate();
  if (!mZipFile) {
    return BQ_ERROR_NOT_INITIALIZED;
  }
  bqCString descriptor;
  bqresult rv = mZipFile->GetPersistentDescriptor(descriptor);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (mOuterZipEntry.IsEmpty()) {
    aResult.AppendChars("file:");
    aResult.AppendString(descriptor);
  } else {
    aResult.AppendChars("jar:");
    aResult.AppendString(descriptor);
    aResult.AppendChars("!/");
    aResult.AppendString(mOuterZipEntry);
  }
  return BQ_OK;
}

// ---- bqJARItem ---------------------------------------------------------------------------------

BQ_IMPL_ISUPPORTS(bqJARItem, bqIZipEntry)

bqJARItem::bqJARItem(const bqZipItem* aItem)
    : mSize(aItem->Size()),
      mRealSize(aItem->RealSize()),
      mCrc32(aItem->CRC32()),
      mLastModTime(aItem->LastModTime()),
      mCompression(aItem->Compression()),
      mPermissions(aItem->Mode()),
      mIsDirectory(aItem->IsDirectory()),
      mIsSynthetic(aItem->IsSynthetic()) {}

// Each getter only reads a field set in the constructor and not changed afterwards, so none of
// them takes a lock.
#define BQ_JAR_ITEM_GETTER(Name, Type, Field) \
  bqresult bqJARItem::Get##Name(Type* aOut) { \
    if (!aOut) {                              \
      return BQ_ERROR_INVALID_ARG;            \
    }                                         \
    *aOut = Field;                            \
    return BQ_OK;                             \
  }

BQ_JAR_ITEM_GETTER(Compression, uint16_t, mCompression)
BQ_JAR_ITEM_GETTER(Size, uint32_t, mSize)
BQ_JAR_ITEM_GETTER(RealSize, uint32_t, mRealSize)
BQ_JAR_ITEM_GETTER(CRC32, uint32_t, mCrc32)
BQ_JAR_ITEM_GETTER(IsDirectory, bool, mIsDirectory)
BQ_JAR_ITEM_GETTER(LastModifiedTime, int64_t, mLastModTime)
BQ_JAR_ITEM_GETTER(IsSynthetic, bool, mIsSynthetic)
BQ_JAR_ITEM_GETTER(Permissions, uint32_t, mPermissions)

#undef BQ_JAR_ITEM_GETTER

// ---- bqZipReaderCache --------------------------------------------------------------------------

uint32_t halvane::zip::detail::ZipCacheKey::HashKey(KeyTypePointer aKey) {
  uint32_t hash = 0;
  for (const char* p = aKey->BeginReading(); p != aKey->EndReading(); ++p) {
    // Rotates the hash left by five bits, mixes in one byte and multiplies, keeping the low 32
    // bits. The cast to uint8_t matters for bytes from 0x80 up: as a signed char, 0xE9 would be
    // widened to 0xFFFFFFE9 and disturb the upper bits.
    hash = (((hash << 5) | (hash >> 27)) ^ uint8_t(*p)) * bqEntryHashTable::kGoldenRatio;
  }
  return hash;
}

BQ_IMPL_ISUPPORTS(bqZipReaderCache, bqIZipReaderCache, bqIObserver, bqISupportsWeakReference)

bqZipReaderCache::bqZipReaderCache() = default;

bqZipReaderCache::~bqZipReaderCache() {
  // The readers must not report back to a cache that is going away.
  for (auto iter = mZips.Iter(); !iter.Done(); iter.Next()) {
    iter.Data()->SetZipReaderCache(nullptr);
  }
  // Dropping the table's references runs bqJAR::Release, which at a count of two would call
  // ReleaseZip on this object had the links not been cut above.
  mZips.Clear();
}

bqresult bqZipReaderCache::Init(uint32_t aCacheSize) {
  {
    // The lock covers only the size, so the observer service is called without it; Observe takes
    // the same lock.
    halvane::detail::MutexAutoLock lock(mLock);
    mCacheSize = aCacheSize;
  }
  if (bqCOMPtr<bqIObserverService> obs = halvane::services::GetObserverServiceInstance()) {
    // Best effort: without the registration only that notification is missed.
    (void)obs->AddObserver(this, kMemoryPressureTopic, true);
    (void)obs->AddObserver(this, kChromeFlushTopic, true);
    (void)obs->AddObserver(this, kFlushCacheEntryTopic, true);
  }
  return BQ_OK;
}

bqresult bqZipReaderCache::GetZip(bqIFile* aFile, bqIZipReader** aResult) {
  return GetZipInternal(aFile, aResult, false);
}

bqresult bqZipReaderCache::GetZipIfCached(bqIFile* aFile, bqIZipReader** aResult) {
  return GetZipInternal(aFile, aResult, true);
}

// Looks the file up and, unless aMustBeCached is set, opens it on a miss. The lock is held across
// the opening, so two threads that ask for the same new file share one reader instead of mapping
// it twice.
bqresult bqZipReaderCache::GetZipInternal(bqIFile* aFile, bqIZipReader** aResult,
                                          bool aMustBeCached) {
  if (!aFile || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  halvane::detail::MutexAutoLock lock(mLock);
  bqCString descriptor;
  bqresult rv = aFile->GetPersistentDescriptor(descriptor);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString key;
  key.AppendChars("file:");
  key.AppendString(descriptor);

  if (RefPtr<bqJAR>* cached = mZips.Lookup(key)) {
    RefPtr<bqJAR> zip = *cached;
    // Takes the reader out of the running for eviction and for memory-pressure flushes, both of
    // which pass over kInUse.
    zip->SetReleaseTime(bqJAR::kInUse);
    *aResult = zip.forget();
    return BQ_OK;
  }
  if (aMustBeCached) {
    return BQ_ERROR_CACHE_KEY_NOT_FOUND;
  }
  RefPtr<bqJAR> zip = new bqJAR();
  zip->SetZipReaderCache(this);
  rv = zip->Open(aFile);
  if (BQ_FAILED(rv)) {
    zip->SetZipReaderCache(nullptr);
    return rv;
  }
  // The table's copy brings a new reader to two references, its own and the one passed to the
  // caller, which is the count that bqJAR::Release looks for.
  mZips.InsertOrUpdate(key, zip);
  *aResult = zip.forget();
  return BQ_OK;
}

// Only asks: it opens nothing and leaves the release time alone. The key has the plain file form,
// so a cached nested reader does not count as its file being cached.
bqresult bqZipReaderCache::IsCached(bqIFile* aFile, bool* aResult) {
  if (!aFile || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::detail::MutexAutoLock lock(mLock);
  bqCString descriptor;
  bqresult rv = aFile->GetPersistentDescriptor(descriptor);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bqCString key;
  key.AppendChars("file:");
  key.AppendString(descriptor);
  *aResult = mZips.Contains(key);
  return BQ_OK;
}

bqresult bqZipReaderCache::GetInnerZip(bqIFile* aFile, const bqACString& aEntry,
                                       bqIZipReader** aResult) {
  if (!aFile || !aResult) {
    return BQ_ERROR_INVALID_ARG;
  }
  *aResult = nullptr;
  bqCOMPtr<bqIZipReader> outer;
  // Called before the lock is taken, because GetZip takes it too. The outer reader is cached under
  // its own key, so a nested archive can use two places in the cache.
  bqresult rv = GetZip(aFile, getter_AddRefs(outer));
  if (BQ_FAILED(rv)) {
    return rv;
  }
  RefPtr<bqJAR> zip;
  {
    halvane::detail::MutexAutoLock lock(mLock);
    bqCString descriptor;
    rv = aFile->GetPersistentDescriptor(descriptor);
    if (BQ_FAILED(rv)) {
      return rv;
    }
    bqCString key;
    key.AppendChars("jar:");
    key.AppendString(descriptor);
    key.AppendChars("!/");
    key.AppendString(aEntry);

    if (RefPtr<bqJAR>* cached = mZips.Lookup(key)) {
      zip = *cached;
      zip->SetReleaseTime(bqJAR::kInUse);
    } else {
      zip = new bqJAR();
      zip->SetZipReaderCache(this);
      rv = zip->OpenInner(outer, aEntry);
      if (BQ_FAILED(rv)) {
        zip->SetZipReaderCache(nullptr);
        return rv;
      }
      mZips.InsertOrUpdate(key, zip);
    }
  }
  // The outer reader is released outside the lock: it may report back to this cache.
  outer = nullptr;
  *aResult = zip.forget();
  return BQ_OK;
}

bqresult bqZipReaderCache::GetFd(bqIFile*, KTFileDesc** aResult) {
  if (aResult) {
    *aResult = nullptr;
  }
  return BQ_ERROR_NOT_IMPLEMENTED;
}

bqresult bqZipReaderCache::ReleaseZip(bqJAR* aZip) {
  halvane::detail::MutexAutoLock lock(mLock);
  bool found = false;
  // Compares pointers, not keys: after a flush, a different reader may be stored under the same
  // key, and it must not be stamped for this one.
  for (auto iter = mZips.Iter(); !iter.Done(); iter.Next()) {
    if (iter.Data() == aZip) {
      found = true;
      break;
    }
  }
  // A flush may already have dropped it.
  if (!found) {
    return BQ_OK;
  }
  aZip->SetReleaseTime(KT_IntervalNow());

  if (mZips.Count() <= mCacheSize) {
    return BQ_OK;
  }

  // Picks the idle reader with the smallest release time, at most one per call. With a size of 2
  // and three readers, released at 100, in use, and released at 140, the first one goes. If the
  // others are all in use, aZip itself is the oldest and is evicted.
  bqJAR* oldest = nullptr;
  for (auto iter = mZips.Iter(); !iter.Done(); iter.Next()) {
    bqJAR* current = iter.Data();
    const KTIntervalTime time = current->ReleaseTime();
    if (time != bqJAR::kInUse && (!oldest || time < oldest->ReleaseTime())) {
      oldest = current;
    }
  }
  if (!oldest) {
    return BQ_OK;
  }
  bqCString key;
  bqresult rv = oldest->GetFullJarPath(key);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // Unlink first, so that dropping the cache's reference does not call back into the cache.
  oldest->SetZipReaderCache(nullptr);
  mZips.Remove(key);
  return BQ_OK;
}

bqresult bqZipReaderCache::Observe(bqISupports* aSubject, const char* aTopic,
                                   const char16_t* aData) {
  if (!aTopic) {
    return BQ_OK;
  }
  if (strcmp(aTopic, kMemoryPressureTopic) == 0) {
    halvane::detail::MutexAutoLock lock(mLock);
    for (auto iter = mZips.Iter(); !iter.Done(); iter.Next()) {
      bqJAR* zip = iter.Data();
      // Only idle readers go under memory pressure; dropping one in use would free nothing while
      // its holder keeps it.
      if (zip->ReleaseTime() != bqJAR::kInUse) {
        zip->SetZipReaderCache(nullptr);
        iter.Remove();
      }
    }
  } else if (strcmp(aTopic, kChromeFlushTopic) == 0) {
    halvane::detail::MutexAutoLock lock(mLock);
    for (auto iter = mZips.Iter(); !iter.Done(); iter.Next()) {
      // All links are cut before Clear, since a reader released with its link intact would call
      // ReleaseZip, which wants the lock held here. Readers in use live on with their holders, and
      // the next GetZip opens the file afresh.
      iter.Data()->SetZipReaderCache(nullptr);
    }
    mZips.Clear();
  } else if (strcmp(aTopic, kFlushCacheEntryTopic) == 0) {
    bqCOMPtr<bqIFile> file;
    if (aSubject) {
      // A failed query leaves the pointer null, which is checked below.
      (void)CallQueryInterface(aSubject, getter_AddRefs(file));
    } else if (aData) {
      // A path the data does not name leaves file null, which is checked below.
      (void)BQ_NewLocalFile(bqString(aData), getter_AddRefs(file));
    }
    if (!file) {
      return BQ_OK;
    }
    bqCString descriptor;
    if (BQ_FAILED(file->GetPersistentDescriptor(descriptor))) {
      return BQ_OK;
    }
    bqCString key;
    key.AppendChars("file:");
    key.AppendString(descriptor);
    // Declared outside the locked block, so if this is the last reference, the archive is closed
    // after the cache lock has been released.
    RefPtr<bqJAR> zip;
    {
      halvane::detail::MutexAutoLock lock(mLock);
      if (RefPtr<bqJAR>* cached = mZips.Lookup(key)) {
        zip = *cached;
        zip->SetZipReaderCache(nullptr);
        mZips.Remove(key);
      }
    }
  }
  return BQ_OK;
}

uint32_t bqZipReaderCache::CountForTesting() {
  halvane::detail::MutexAutoLock lock(mLock);
  return mZips.Count();
}

// ---- Component constructors --------------------------------------------------------------------

bqresult halvane::zip::CreateZipReader(const bqIID& aIID, void** aResult) {
  // QueryInterface adds the caller's reference; if it does not know the IID, the local one is the
  // last and the new reader is destroyed on return.
  RefPtr<bqJAR> zip = new bqJAR();
  return zip->QueryInterface(aIID, aResult);
}

// The cache still needs Init: until then its size is 0 and it observes nothing, so a reader is
// evicted as soon as ReleaseZip stamps it and finds it the oldest.
bqresult halvane::zip::CreateZipReaderCache(const bqIID& aIID, void** aResult) {
  RefPtr<bqZipReaderCache> cache = new bqZipReaderCache();
  return cache->QueryInterface(aIID, aResult);
}
