// bqJAR, the zip reader component over one bqZipArchive; bqJARItem, the entry snapshot it hands
// out; and bqZipReaderCache, which keeps readers open by file (and by file and entry for nested
// archives) and hands them out again. A reader that the cache holds alone becomes a candidate
// for eviction once the cache is above its size; memory pressure and flush notifications empty
// it.
//
// Locks are taken in the order cache, reader ("bqJAR::mLock", reentrant), archive.
#ifndef VAZAZAR_ZIP_BQJAR_H_
#define VAZAZAR_ZIP_BQJAR_H_

#include <stdint.h>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqWeakReference.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/RecursiveMutex.h"
#include "platform/hlvglue/Locks.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/zip/bqIZipReader.h"
#include "vazazar/zip/bqZipArchive.h"

class bqZipReaderCache;
class bqJARInputStream;

namespace halvane::zip {

// The process's own archives (the engine's and the application's), opened at start-up and kept
// for the life of the process. Readers opened on those files share them instead of mapping the
// file again. The start-up code installs these; until then nothing is shared.
struct OmnijarArchives {
  // The open archive whose file equals aFile, or null.
  RefPtr<bqZipArchive> (*readerFor)(bqIFile* aFile);
  // The archive nested as aEntry ("omni.ja") in the archive whose file equals aFile, or null.
  RefPtr<bqZipArchive> (*innerReaderFor)(bqIFile* aFile, const char* aEntry);
};
// aArchives must stay valid until it is replaced; null removes them.
void SetOmnijarArchives(const OmnijarArchives* aArchives);

}  // namespace halvane::zip

class bqJAR final : public bqIZipReader {
 public:
  // Answered by bqJAR objects only, so that a bqIZipReader can be told to be one.
  BQ_DECLARE_STATIC_IID(
      {0x35406c99, 0x6af3, 0x4662, {0x83, 0x8e, 0xb5, 0x78, 0xd4, 0x4d, 0xe5, 0xaa}})

  static constexpr KTIntervalTime kInUse = 0xFFFFFFFFu;

  bqJAR();

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override;
  // Reports the reader back to its cache when only the cache will hold it afterwards.
  uint32_t Release() override;
  uint64_t RefCountForTesting() const { return mRefCnt.get(); }

  bqresult Open(bqIFile* aFile) override;
  bqresult OpenInner(bqIZipReader* aOuter, const bqACString& aEntry) override;
  bqresult OpenMemory(const void* aData, uint32_t aLength) override;
  bqresult GetFile(bqIFile** aFile) override;
  bqresult Close() override;
  bqresult Test(const bqACString& aEntry) override;
  bqresult Extract(const bqACString& aEntry, bqIFile* aTarget) override;
  bqresult GetEntry(const bqACString& aEntry, bqIZipEntry** aResult) override;
  bqresult HasEntry(const bqACString& aEntry, bool* aResult) override;
  bqresult FindEntries(const bqACString& aPattern, bqIUTF8StringEnumerator** aResult) override;
  bqresult GetInputStream(const bqACString& aEntry, bqIInputStream** aResult) override;

  // The cache key of this reader: "jar:" + descriptor + "!/" + outer entry for a nested archive,
  // else "file:" + descriptor.
  bqresult GetFullJarPath(bqACString& aResult);

  // Cache bookkeeping, under the cache lock.
  KTIntervalTime ReleaseTime() const { return mReleaseTime; }
  void SetReleaseTime(KTIntervalTime aTime) { mReleaseTime = aTime; }
  // Under the reader lock.
  void SetZipReaderCache(bqZipReaderCache* aCache);
  bqZipReaderCache* ZipReaderCacheForTesting();

 private:
  friend class bqJARInputStream;
  ~bqJAR();

  ThreadSafeAutoRefCnt mRefCnt;
  KTIntervalTime mReleaseTime = kInUse;
  halvane::RecursiveMutex mLock;  // guards mOuterZipEntry, mZipFile, mZip and mCache
  bqCString mOuterZipEntry;
  bqCOMPtr<bqIFile> mZipFile;
  RefPtr<bqZipArchive> mZip;
  // Not a reference: the cache owns the reader, not the other way round.
  bqZipReaderCache* mCache = nullptr;
};

// One entry's central record as it was when the reader was asked.
class bqJARItem final : public bqIZipEntry {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  explicit bqJARItem(const bqZipItem* aItem);

  bqresult GetCompression(uint16_t* aCompression) override;
  bqresult GetSize(uint32_t* aSize) override;
  bqresult GetRealSize(uint32_t* aRealSize) override;
  bqresult GetCRC32(uint32_t* aCRC32) override;
  bqresult GetIsDirectory(bool* aIsDirectory) override;
  bqresult GetLastModifiedTime(int64_t* aTime) override;
  bqresult GetIsSynthetic(bool* aIsSynthetic) override;
  bqresult GetPermissions(uint32_t* aPermissions) override;

 private:
  ~bqJARItem() = default;

  uint32_t mSize;
  uint32_t mRealSize;
  uint32_t mCrc32;
  int64_t mLastModTime;
  uint16_t mCompression;
  uint32_t mPermissions;
  bool mIsDirectory;
  bool mIsSynthetic;
};

namespace halvane::zip::detail {

// An owned copy of a cache key, compared by content.
class ZipCacheKey {
 public:
  using KeyType = const bqACString&;
  using KeyTypePointer = const bqACString*;

  explicit ZipCacheKey(KeyTypePointer aKey) : mKey(*aKey) {}
  ZipCacheKey(ZipCacheKey&& aOther) : mKey(std::move(aOther.mKey)) {}

  KeyType GetKey() const { return mKey; }
  bool KeyEquals(KeyTypePointer aKey) const { return mKey.EqualsString(*aKey); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return &aKey; }
  static uint32_t HashKey(KeyTypePointer aKey);

 private:
  bqCString mKey;
};

}  // namespace halvane::zip::detail

class bqZipReaderCache final : public bqIZipReaderCache,
                               public bqIObserver,
                               public bqSupportsWeakReference {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  bqZipReaderCache();

  bqresult Init(uint32_t aCacheSize) override;
  bqresult GetZip(bqIFile* aFile, bqIZipReader** aResult) override;
  bqresult GetZipIfCached(bqIFile* aFile, bqIZipReader** aResult) override;
  bqresult IsCached(bqIFile* aFile, bool* aResult) override;
  bqresult GetInnerZip(bqIFile* aFile, const bqACString& aEntry, bqIZipReader** aResult) override;
  bqresult GetFd(bqIFile* aFile, KTFileDesc** aResult) override;

  // "memory-pressure", "chrome-flush-caches" and "flush-cache-entry".
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

  // Called by bqJAR::Release when the cache is about to become the reader's only holder.
  bqresult ReleaseZip(bqJAR* aZip);

  uint32_t CountForTesting();

 private:
  ~bqZipReaderCache();
  bqresult GetZipInternal(bqIFile* aFile, bqIZipReader** aResult, bool aMustBeCached);

  halvane::detail::MutexImpl mLock;  // guards mCacheSize and mZips
  uint32_t mCacheSize = 0;
  bqBaseHashtable<halvane::zip::detail::ZipCacheKey, RefPtr<bqJAR>> mZips;
};

// Component constructors for the registry.
namespace halvane::zip {
// {0553e9fb-cd90-414b-a35c-5c21638585e4}
inline constexpr bqCID kZipReaderCID = {
    0x0553e9fb, 0xcd90, 0x414b, {0xa3, 0x5c, 0x5c, 0x21, 0x63, 0x85, 0x85, 0xe4}};
// {b1aa7e37-b6fa-4e45-8d99-d15c511ee5e6}
inline constexpr bqCID kZipReaderCacheCID = {
    0xb1aa7e37, 0xb6fa, 0x4e45, {0x8d, 0x99, 0xd1, 0x5c, 0x51, 0x1e, 0xe5, 0xe6}};
bqresult CreateZipReader(const bqIID& aIID, void** aResult);
bqresult CreateZipReaderCache(const bqIID& aIID, void** aResult);
}  // namespace halvane::zip

#endif  // VAZAZAR_ZIP_BQJAR_H_
