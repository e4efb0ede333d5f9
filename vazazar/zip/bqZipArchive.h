// The zip archive reader. bqZipHandle holds an archive's bytes (a read-only mapping of a file, the
// inflated data of an entry of another archive, or caller memory); bqZipArchive indexes its
// central directory by exact name and hands out entries, read in place (stored) or through raw
// inflate (deflated) with a CRC-32 check. The archive's bytes are never copied.
//
//   RefPtr<bqZipArchive> zip = bqZipArchive::OpenArchive(path, false);
//   bqZipItemPtr entry(zip, "chrome.manifest", true);
//   if (entry.Buffer()) { use entry.Buffer(), entry.Length() }
#ifndef VAZAZAR_ZIP_BQZIPARCHIVE_H_
#define VAZAZAR_ZIP_BQZIPARCHIVE_H_

#include <stddef.h>
#include <stdint.h>
#include <zlib.h>

#include <memory>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/strings/bqString.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/wintypes.h"

class bqIFile;
class bqZipArchive;
class bqZipHandle;
class bqZipItemPtr;

// Compression methods the reader can read.
constexpr uint16_t kZipStored = 0;
constexpr uint16_t kZipDeflated = 8;

// The largest file the reader maps.
constexpr uint64_t kZipMaxFileSize = 0x7FFFFFFE;

// The value of "network.jar.max_entry_size": the largest deflated entry (uncompressed bytes) that
// may be opened as a nested archive; 0 means no limit.
uint32_t ZipMaxNestedEntrySize();
void SetZipMaxNestedEntrySize(uint32_t aBytes);

// One entry of an archive's index. Items live in the archive's arena and stay valid while the
// archive lives. A synthetic item stands for a directory the archive implies without storing it:
// it shares the central record of an entry below it and its name covers only the directory.
class bqZipItem {
 public:
  // The name in the mapping, not NUL-terminated.
  const char* Name() const { return reinterpret_cast<const char*>(mCentral + 46); }
  uint16_t NameLength() const { return mNameLength; }
  bool IsSynthetic() const { return mIsSynthetic; }

  uint32_t Size() const;      // compressed size
  uint32_t RealSize() const;  // uncompressed size
  uint16_t Compression() const;
  uint32_t CRC32() const;
  uint32_t LocalOffset() const;
  uint16_t Date() const;  // DOS date
  uint16_t Time() const;  // DOS time
  uint16_t Mode() const;  // Unix mode bits, owner-read added
  bool IsDirectory() const;
  // Microseconds since 1970-01-01 UTC: the extended timestamp when present, else the DOS time
  // taken as local wall-clock time.
  int64_t LastModTime() const;

 private:
  friend class bqZipArchive;
  friend class bqZipFind;
  uint32_t CentralLE32(size_t aOffset) const;
  uint16_t CentralLE16(size_t aOffset) const;

  bqZipItem* mNext;
  const uint8_t* mCentral;
  uint16_t mNameLength;
  bool mIsSynthetic;
};

// The bytes of one archive, shared by everyone reading from them.
class bqZipHandle {
 public:
  // Maps a file read-only (a Windows path). With aFd the open file handle is handed over to the
  // caller, who closes it.
  static bqresult Init(const char16_t* aPath, bqZipHandle** aRet, HANDLE* aFd = nullptr);
  // Maps a file the file object opens itself (read-only, with read-ahead), so that a file
  // backed by an already open descriptor works as well as one named by a path.
  static bqresult Init(bqIFile* aFile, bqZipHandle** aRet);
  // The inflated data of entry aEntry of aZip (a nested archive).
  static bqresult Init(bqZipArchive* aZip, const char* aEntry, bqZipHandle** aRet);
  // Caller memory, neither copied nor freed: it must outlive every archive over the handle.
  static bqresult Init(const uint8_t* aData, uint32_t aLength, bqZipHandle** aRet);

  // The zip data, after any package header in front of it.
  const uint8_t* mFileData = nullptr;
  uint32_t mLen = 0;
  // The whole buffer.
  const uint8_t* mFileStart = nullptr;
  uint32_t mTotalLen = 0;

  // Where the bytes come from: a file path, or an outer archive and entry; both empty for
  // caller memory.
  const bqString& FilePath() const { return mFilePath; }
  bqZipArchive* OuterArchive() const { return mOuterArchive.get(); }
  const bqCString& EntryPath() const { return mEntryPath; }

  void AddRef() { ++mRefCnt; }
  void Release();

 private:
  bqZipHandle();
  ~bqZipHandle();
  bqresult FindDataStart();
  // Maps all of an open file read-only; the file handle stays the caller's.
  static bqresult MapOpenFile(HANDLE aFile, const char16_t* aPath, bqZipHandle** aRet);

  bqString mFilePath;
  RefPtr<bqZipArchive> mOuterArchive;
  bqCString mEntryPath;
  HANDLE mMap = nullptr;
  void* mView = nullptr;
  std::unique_ptr<bqZipItemPtr> mBuf;
  ThreadSafeAutoRefCnt mRefCnt;
};

class bqZipFind;

// The index of one archive.
class bqZipArchive {
 public:
  static constexpr uint32_t kBuckets = 256;

  // Maps and indexes a file. aIsOmnijar is true only for the engine's and application's own
  // archives. Null on failure; aResult, when given, receives the reason.
  static RefPtr<bqZipArchive> OpenArchive(const char16_t* aPath, bool aIsOmnijar,
                                          bqresult* aResult = nullptr);
  // Maps (through bqZipHandle::Init of a file object) and indexes a file.
  static RefPtr<bqZipArchive> OpenArchive(bqIFile* aFile, bool aIsOmnijar,
                                          bqresult* aResult = nullptr);
  // Indexes bytes already held by a handle. The file handle argument is not used.
  static RefPtr<bqZipArchive> OpenArchive(bqZipHandle* aHandle, HANDLE aFd, bool aIsOmnijar,
                                          bqresult* aResult = nullptr);

  // The item with exactly this name (NUL-terminated), or null. A name ending in "/" also finds
  // the directories the archive implies.
  bqZipItem* GetItem(const char* aEntryName);
  // Starts a search: aPattern null lists every entry, otherwise a plain name or a wildcard
  // expression. The find keeps the archive alive until it is exhausted or deleted.
  bqresult FindInit(const char* aPattern, bqZipFind** aFind);
  // Reads and CRC-checks one entry, or every file entry when aEntryName is empty.
  bqresult Test(const char* aEntryName);
  // Copies an entry's data to aFd (closed in every case; on failure aTargetPath, when given, is
  // removed), or only reads and checks it when aFd is null.
  bqresult ExtractFile(bqZipItem* aItem, const char16_t* aTargetPath, HANDLE aFd);
  // Copies (or with a null handle only checks) an entry's data to aFd, which stays open.
  bqresult ExtractTo(bqZipItem* aItem, HANDLE aFd);
  // The offset of the entry's data from the start of the zip data, or 0 when the local header is
  // unusable.
  uint32_t GetDataOffset(bqZipItem* aItem);
  // The entry's data in the mapping, or null when it does not lie wholly inside it.
  const uint8_t* GetData(bqZipItem* aItem);
  // The handle, for readers that must keep the mapping alive while they read.
  RefPtr<bqZipHandle> GetFD() const { return mFd; }

  void AddRef() { ++mRefCnt; }
  void Release();

 private:
  friend class bqZipFind;
  friend class ZipArchiveTestAccess;
  struct ArenaBlock;

  explicit bqZipArchive(bqZipHandle* aHandle);
  ~bqZipArchive();

  bqresult BuildFileList(bool aIsOmnijar);
  bqresult BuildSynthetics();
  bqZipItem* CreateZipItem();
  bqZipItem* FindLocked(const char* aName, uint32_t aLength) const;
  void SetUpAccessLog();

  ThreadSafeAutoRefCnt mRefCnt;
  RefPtr<bqZipHandle> mFd;
  halvane::detail::MutexImpl mLock;  // guards mFiles, the arena and mBuiltSynthetics
  bqZipItem* mFiles[kBuckets] = {};
  uint32_t mCanary;
  ArenaBlock* mArenaHead = nullptr;
  ArenaBlock* mArenaCurrent = nullptr;
  bool mBuiltSynthetics = false;
  // The access log: set once when the archive is opened, read-only afterwards.
  bool mUseZipLog = false;
  bqCString mURI;
};

// A running search over an archive's entries; deleted by whoever started it. Results come bucket
// by bucket, neither in archive order nor sorted.
class bqZipFind {
 public:
  ~bqZipFind();
  // The next matching name (in the mapping, not NUL-terminated); BQ_ERROR_FILE_NOT_FOUND once the
  // search is exhausted.
  bqresult FindNext(const char** aResult, uint16_t* aNameLen);

 private:
  friend class bqZipArchive;
  bqZipFind(bqZipArchive* aZip, char* aPattern, bool aRegExp);

  RefPtr<bqZipArchive> mArchive;
  char* mPattern;  // owned; null lists everything
  bqZipItem* mItem = nullptr;
  uint16_t mSlot = 0;
  bool mRegExp;
};

// Reads one entry's data: stored data in place, deflated data inflated into the caller's buffer.
// With CRC checking the data's CRC-32 is compared once the data has ended, and deflated data must
// end exactly at the entry's uncompressed size.
class bqZipCursor {
 public:
  bqZipCursor(bqZipItem* aItem, bqZipArchive* aZip, uint8_t* aBuf = nullptr, uint32_t aBufSize = 0,
              bool aDoCRC = false);
  ~bqZipCursor();
  bqZipCursor(const bqZipCursor&) = delete;
  bqZipCursor& operator=(const bqZipCursor&) = delete;

  // Stored data comes back in place as one block; deflated data in the buffer. Null on any
  // error.
  const uint8_t* Read(uint32_t* aBytesRead) { return ReadOrCopy(aBytesRead, false); }
  // As Read, but stored data is copied into the buffer, at most its size at a time.
  const uint8_t* Copy(uint32_t* aBytesRead) { return ReadOrCopy(aBytesRead, true); }

 private:
  const uint8_t* ReadOrCopy(uint32_t* aBytesRead, bool aCopy);

  bqZipItem* mItem;
  uint8_t* mBuf;
  uint32_t mBufSize;
  z_stream mZs;
  bool mInflating = false;
  bool mBroken = false;
  uint32_t mCRC = 0;
  bool mDoCRC;
};

// One whole entry in memory: stored entries point into the mapping, deflated ones into an owned
// buffer. The archive's handle is kept, so the data outlives the archive object itself.
class bqZipItemPtr {
 public:
  bqZipItemPtr(bqZipArchive* aZip, const char* aEntryName, bool aDoCRC = false);
  ~bqZipItemPtr();
  bqZipItemPtr(const bqZipItemPtr&) = delete;
  bqZipItemPtr& operator=(const bqZipItemPtr&) = delete;

  const uint8_t* Buffer() const { return mReturnBuf; }
  uint32_t Length() const { return mReadLen; }

 private:
  RefPtr<bqZipHandle> mZipHandle;
  uint8_t* mAutoBuf = nullptr;
  const uint8_t* mReturnBuf = nullptr;
  uint32_t mReadLen = 0;
};

#endif  // VAZAZAR_ZIP_BQZIPARCHIVE_H_
