/*
 * Maps a zip file, or takes one from memory, and offers lookup, search and extraction over its
 * entries. A bqZipHandle holds the bytes and steps over a package header; bqZipArchive walks the
 * central directory once into a hash table whose items point back into those bytes, so the handle
 * must outlive them. Implied parent directories join the same table on first need. bqZipFind walks
 * that table, while bqZipCursor decodes entry data for extraction and for bqZipItemPtr, which in
 * turn backs an archive nested in another. Lookup, search and extraction take the archive's mLock.
 */
#include "vazazar/zip/bqZipArchive.h"

#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <atomic>
#include <new>

#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "platform/wardlock3/kerntime.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"
#include "vazazar/zip/ZipSpanReader.h"
#include "kelcom/containers/WildCard.h"

using halvane::zip_detail::ZipSpanReader;

namespace {

// Read as little-endian words, these are the bytes "PK" followed by 03 04, 01 02, 05 06 and 06 06.
constexpr uint32_t kLocalSig = 0x04034B50;
constexpr uint32_t kCentralSig = 0x02014B50;
constexpr uint32_t kEndSig = 0x06054B50;
constexpr uint32_t kEnd64Sig = 0x06064B50;
constexpr uint32_t kExtTimestampTag = 0x5455;

constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kLocalHeaderSize = 30;
constexpr size_t kEndRecordSize = 22;
// BuildFileList rejects longer names, and FindNext relies on that when it copies a name into a
// stack buffer of this size plus a terminator.
constexpr uint16_t kMaxNameLength = 1024;

constexpr uint32_t kZipArchiveCanary = 0x0F0B0F0B;
constexpr uint32_t kPoisonWord = 0xE5E5E5E5;
constexpr size_t kArenaBlockSize = 1024;
constexpr uint32_t kExtractBufferSize = 4096;

// Synthetic directories: 1980-01-01 00:00, mode 0755.
constexpr uint16_t kSyntheticDate = 0x0021;
constexpr uint16_t kSyntheticTime = 0;
constexpr uint16_t kSyntheticMode = 0755;

// 256 MiB by default; zero lifts the limit.
std::atomic<uint32_t> sMaxNestedEntrySize{268435456};

// Takes a length because names in the mapping have no terminator. The unsigned arithmetic may
// wrap, which does no harm as long as insertion and lookup share this function. "ab" gives 97 * 37
// + 98 = 3687 before the modulo.
uint32_t HashName(const char* aName, uint16_t aLength) {
  uint32_t h = 0;
  for (uint16_t i = 0; i < aLength; ++i) {
    h = h * 37 + uint8_t(aName[i]);
  }
  return h % bqZipArchive::kBuckets;
}

halvane::LazyLogModuleHandle sZipLog("bqZipArchive");

#define ZIP_LOG(...) HLV_LOG(sZipLog, halvane::LogLevel::Debug, __VA_ARGS__)

bool IsParentProcess() { return halvane::GetDiagnosticsRuntime().isParentProcess(); }

// A central record as validated by BuildFileList: the fixed part, then name, extra field and
// comment, all inside the mapping.
ZipSpanReader CentralRecord(const uint8_t* aCentral) {
  ZipSpanReader fixed(aCentral, kCentralHeaderSize);
  uint16_t n = 0, e = 0, c = 0;
  // Offsets 28, 30 and 32 hold the lengths of the name, extra field and comment; lengths of 5, 9
  // and 0 make a record of 60 bytes.
  fixed.PeekLE16(28, &n);
  fixed.PeekLE16(30, &e);
  fixed.PeekLE16(32, &c);
  return ZipSpanReader(aCentral, kCentralHeaderSize + n + e + c);
}

// DOS date and time taken as local wall-clock time, in microseconds since 1970 UTC.
int64_t DosTimeToMicroseconds(uint16_t aDate, uint16_t aTime) {
  KTExplodedTime t = {};
  // The date packs years since 1980 into 7 bits, the month into 4 and the day into 5; the time
  // packs hours into 5 bits, minutes into 6 and half seconds into 5. The exploded month counts
  // from 0, so 0x0021 becomes year 1980, month 0, day 1.
  t.year = 1980 + (aDate >> 9);
  t.month = ((aDate >> 5) & 0x0F) - 1;
  t.mday = aDate & 0x1F;
  t.hour = aTime >> 11;
  t.min = (aTime >> 5) & 0x3F;
  t.sec = (aTime & 0x1F) * 2;
  // The zone's offsets at that wall-clock time: looked up near it, then once more at the result.
  t.params = KT_LocalTimeParameters(&t);
  KTExplodedTime atResult;
  KT_ExplodeTime(KT_ImplodeTime(&t), KT_GMTParameters, &atResult);
  t.params = KT_LocalTimeParameters(&atResult);
  return KT_ImplodeTime(&t);
}

bqresult FileErrorToResult(DWORD aError) {
  switch (aError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
      return BQ_ERROR_FILE_NOT_FOUND;
    case ERROR_ACCESS_DENIED:
      return BQ_ERROR_FILE_ACCESS_DENIED;
    default:
      return BQ_ERROR_FAILURE;
  }
}

// The access log: with "HLV_JAR_LOG_FILE" set, the parent process appends one line per entry
// looked up in an archive below the engine directory ("ZreD"), so that the application archive
// can be laid out in the order its entries are first read. The file stays open while any logged
// archive lives.
class ZipLog {
 public:
  // Opens the log on the first call; later calls only count.
  static void Init(const char* aPath) {
    halvane::detail::MutexAutoLock lock(sLock);
    // Counted before anything can fail, because an archive that called Init also calls Release,
    // whether or not the file could be opened. After a failed open the next archive to register
    // tries again.
    ++sCount;
    if (sFile != INVALID_HANDLE_VALUE) {
      return;
    }
    bqCOMPtr<bqIFile> file;
    if (BQ_FAILED(BQ_NewLocalFileFromUTF8(bqDependentCString(aPath), getter_AddRefs(file)))) {
      return;
    }
    // An existing log is appended to: a second run (or a second process) adds to the same list.
    const bqresult created = file->Create(bqIFile::NORMAL_FILE_TYPE, 0644, false);
    if (BQ_FAILED(created) && created != BQ_ERROR_FILE_ALREADY_EXISTS) {
      return;
    }
    bqString path;
    if (BQ_FAILED(file->GetPath(path)) || path.IsEmpty()) {
      return;
    }
    // Append access without general write access sends each write to the current end of the file,
    // so processes sharing the log do not overwrite one another's lines; FILE_SHARE_WRITE lets
    // them have it open together.
    sFile = CreateFileW(reinterpret_cast<LPCWSTR>(path.get()), FILE_APPEND_DATA, FILE_SHARE_WRITE,
                        nullptr, OPEN_ALWAYS, 0, nullptr);
  }

  static void Write(const bqACString& aURI, const char* aEntry) {
    halvane::detail::MutexAutoLock lock(sLock);
    if (sFile == INVALID_HANDLE_VALUE) {
      return;
    }
    // The line is put together first and written with a single call under the lock, so lines from
    // different threads do not mix.
    bqCString line(aURI);
    line.AppendChar(' ');
    line.AppendChars(aEntry);
    line.AppendChar('\n');
    DWORD written = 0;
    // A lost line only makes the layout hint less complete; the read itself goes on.
    (void)WriteFile(sFile, line.get(), DWORD(line.Length()), &written, nullptr);
  }

  static void Release() {
    halvane::detail::MutexAutoLock lock(sLock);
    // The zero test keeps an unmatched call from wrapping the counter.
    if (sCount == 0 || --sCount != 0) {
      return;
    }
    if (sFile != INVALID_HANDLE_VALUE) {
      CloseHandle(sFile);
      sFile = INVALID_HANDLE_VALUE;
    }
  }

 private:
  static halvane::detail::MutexImpl sLock;  // guards sCount and sFile
  static uint32_t sCount;
  static HANDLE sFile;
};

halvane::detail::MutexImpl ZipLog::sLock;
uint32_t ZipLog::sCount = 0;
HANDLE ZipLog::sFile = INVALID_HANDLE_VALUE;

// The log file named by the environment, read once per process; null when logging is off.
const char* AccessLogPath() {
  static const char* const sPath = [] {
    const char* value = halvane::GetDiagnosticsRuntime().getEnv("HLV_JAR_LOG_FILE");
    // An empty value counts as unset.
    return value && *value ? value : nullptr;
  }();
  return sPath;
}

// The archive's path relative to the engine directory, "/"-separated; empty when it lies outside
// it or there is no directory service.
bqCString PathBelowEngineDirectory(const bqString& aFilePath) {
  bqCString relative;
  bqDirectoryService* service = bqDirectoryService::gService;
  if (!service) {
    return relative;
  }
  bqCOMPtr<bqIFile> engineDir;
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(service->Get("ZreD", bqIFile::kIID,
                             reinterpret_cast<void**>(getter_AddRefs(engineDir)))) ||
      !engineDir || BQ_FAILED(BQ_NewLocalFile(aFilePath, getter_AddRefs(file)))) {
    return relative;
  }
  bqCString path;
  // Climbs from the file towards the root, putting each leaf name in front of the path so far,
  // until the parent is the engine directory. With that at C:/app, the file C:/app/x/y.ja gives
  // "y.ja" and then "x/y.ja". Running out of parents leaves the result empty.
  while (file) {
    bqCString leaf;
    bqCOMPtr<bqIFile> parent;
    if (BQ_FAILED(file->GetNativeLeafName(leaf)) ||
        BQ_FAILED(file->GetParent(getter_AddRefs(parent))) || !parent) {
      break;
    }
    if (!path.IsEmpty()) {
      leaf.AppendChar('/');
    }
    path.InsertChars(leaf.get(), 0, leaf.Length());
    bool equal = false;
    if (BQ_SUCCEEDED(parent->Equals(engineDir, &equal)) && equal) {
      relative = path;
      break;
    }
    file = parent;
  }
  return relative;
}

}  // namespace

uint32_t ZipMaxNestedEntrySize() { return sMaxNestedEntrySize.load(std::memory_order_relaxed); }
void SetZipMaxNestedEntrySize(uint32_t aBytes) {
  sMaxNestedEntrySize.store(aBytes, std::memory_order_relaxed);
}

// ---- bqZipItem ---------------------------------------------------------------------------------

uint32_t bqZipItem::CentralLE32(size_t aOffset) const {
  uint32_t value = 0;
  ZipSpanReader(mCentral, kCentralHeaderSize).PeekLE32(aOffset, &value);
  return value;
}

uint16_t bqZipItem::CentralLE16(size_t aOffset) const {
  uint16_t value = 0;
  ZipSpanReader(mCentral, kCentralHeaderSize).PeekLE16(aOffset, &value);
  return value;
}

// A synthetic directory has no record of its own: mCentral points at the record of an entry below
// it. These accessors must answer for it themselves, or they would report that entry's values.
uint32_t bqZipItem::Size() const { return mIsSynthetic ? 0 : CentralLE32(20); }
uint32_t bqZipItem::RealSize() const { return mIsSynthetic ? 0 : CentralLE32(24); }
uint16_t bqZipItem::Compression() const { return mIsSynthetic ? 0 : CentralLE16(10); }
uint32_t bqZipItem::CRC32() const { return mIsSynthetic ? 0 : CentralLE32(16); }
// Not overridden for synthetic directories, so they yield the offset of the entry whose record
// they share; with their size of 0, GetData can still return a non-null position for them.
uint32_t bqZipItem::LocalOffset() const { return CentralLE32(42); }
uint16_t bqZipItem::Date() const { return mIsSynthetic ? kSyntheticDate : CentralLE16(14); }
uint16_t bqZipItem::Time() const { return mIsSynthetic ? kSyntheticTime : CentralLE16(12); }

uint16_t bqZipItem::Mode() const {
  if (mIsSynthetic) {
    return kSyntheticMode;
  }
  // The upper half of the external attributes carries the Unix mode. The low eight bits are kept
  // and the owner's read permission, 0x100, is forced on: 0100644 is 0x81A4, which becomes 0xA4
  // and then 0x1A4, that is 0644.
  return uint16_t((CentralLE32(38) >> 16) & 0xFF) | 0x100;
}

bool bqZipItem::IsDirectory() const {
  return mIsSynthetic || (mNameLength > 0 && Name()[mNameLength - 1] == '/');
}

// Prefers the extended timestamp from the extra field, which counts UTC seconds, to the DOS
// fields, which hold local time in steps of two seconds.
int64_t bqZipItem::LastModTime() const {
  if (mIsSynthetic) {
    return DosTimeToMicroseconds(kSyntheticDate, kSyntheticTime);
  }
  ZipSpanReader record = CentralRecord(mCentral);
  uint16_t nameLength = 0, extraLength = 0;
  record.PeekLE16(28, &nameLength);
  record.PeekLE16(30, &extraLength);
  ZipSpanReader extra;
  if (record.Sub(kCentralHeaderSize + nameLength, extraLength, &extra)) {
    // The extra field is a run of blocks, each a two-byte tag, a two-byte size and that much data;
    // fewer than 4 bytes cannot hold another block's head.
    while (extra.Remaining() >= 4) {
      uint16_t tag = 0, size = 0;
      extra.ReadLE16(&tag);
      extra.ReadLE16(&size);
      ZipSpanReader data;
      if (tag == kExtTimestampTag && extra.Sub(0, size, &data)) {
        // Flags first; bit 0 says a modification time follows.
        const uint8_t* flags = nullptr;
        uint32_t seconds = 0;
        // Five bytes are the flags and the 32-bit time. The seconds are read as unsigned, so times
        // after January 2038 stay positive.
        if (data.Length() >= 5 && data.Consume(1, &flags) && (*flags & 1) &&
            data.ReadLE32(&seconds)) {
          return int64_t(seconds) * 1000000;
        }
        // A timestamp block without a usable modification time ends the search, and the DOS fields
        // decide.
        break;
      }
      if (!extra.Skip(size)) {
        break;
      }
    }
  }
  return DosTimeToMicroseconds(Date(), Time());
}

// ---- bqZipHandle -------------------------------------------------------------------------------

bqZipHandle::bqZipHandle() = default;

bqZipHandle::~bqZipHandle() {
  // Only handles made from a file have a view and a mapping; those over a nested entry or a
  // caller's buffer leave both null.
  if (mView) {
    UnmapViewOfFile(mView);
  }
  if (mMap) {
    CloseHandle(mMap);
  }
}

void bqZipHandle::Release() {
  if (--mRefCnt == 0) {
    mRefCnt.Stabilize();
    delete this;
  }
}

bqresult bqZipHandle::FindDataStart() {
  ZipSpanReader whole(mFileStart, mTotalLen);
  uint32_t magic = 0;
  // "Cr24": a package header in front of the zip data.
  if (mTotalLen >= 17 && whole.PeekLE32(0, &magic) && magic == 0x34327243) {
    uint32_t version = 0, first = 0, second = 0;
    whole.PeekLE32(4, &version);
    whole.PeekLE32(8, &first);
    whole.PeekLE32(12, &second);
    uint32_t headerSize = 0;
    // Up to version 2, two lengths follow a 16-byte fixed part; in version 3 one length follows a
    // 12-byte part. Lengths of 294 and 256 in version 2 put the zip data at 566.
    if (version <= 2) {
      // The lengths come from the file, and a sum that wrapped to a small number would pass the
      // size test below.
      if (__builtin_add_overflow(first, second, &headerSize) ||
          __builtin_add_overflow(headerSize, 16u, &headerSize)) {
        return BQ_ERROR_FILE_CORRUPTED;
      }
    } else if (version == 3) {
      if (__builtin_add_overflow(first, 12u, &headerSize)) {
        return BQ_ERROR_FILE_CORRUPTED;
      }
    } else {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    if (headerSize >= mTotalLen) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    mFileData = mFileStart + headerSize;
    mLen = mTotalLen - headerSize;
    return BQ_OK;
  }
  mFileData = mFileStart;
  mLen = mTotalLen;
  return BQ_OK;
}

bqresult bqZipHandle::MapOpenFile(HANDLE aFile, const char16_t* aPath, bqZipHandle** aRet) {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(aFile, &size)) {
    return BQ_ERROR_FAILURE;
  }
  // Tested before the narrowing below, since a DWORD would silently drop the upper half of the
  // size.
  if (size.QuadPart < 0 || uint64_t(size.QuadPart) > kZipMaxFileSize) {
    return BQ_ERROR_FILE_TOO_BIG;
  }
  const DWORD length = DWORD(size.QuadPart);
  // Windows cannot map an empty file, so a file of length zero fails here.
  HANDLE map = CreateFileMappingW(aFile, nullptr, PAGE_READONLY, 0, length, nullptr);
  if (!map) {
    return BQ_ERROR_FAILURE;
  }
  void* view = MapViewOfFile(map, FILE_MAP_READ, 0, 0, length);
  if (!view) {
    CloseHandle(map);
    return BQ_ERROR_FAILURE;
  }
  RefPtr<bqZipHandle> handle = new bqZipHandle();
  handle->mFilePath.AssignChars(aPath);
  handle->mTotalLen = length;
  handle->mFileStart = static_cast<const uint8_t*>(view);
  handle->mView = view;
  handle->mMap = map;
  bqresult rv = handle->FindDataStart();
  if (BQ_FAILED(rv)) {
    return rv;  // the handle's destructor unmaps and closes the mapping
  }
  *aRet = handle.forget();
  return BQ_OK;
}

bqresult bqZipHandle::Init(const char16_t* aPath, bqZipHandle** aRet, HANDLE* aFd) {
  *aRet = nullptr;
  if (HLV_LOG_TEST(sZipLog, halvane::LogLevel::Debug)) {
    ZIP_LOG("ZipHandle::Init %s",
            AutoCStringFromUTF16(aPath, std::char_traits<char16_t>::length(aPath)).get());
  }
  // Sharing delete access lets others rename or delete the archive while it is open; write access
  // is not shared, so nobody can open it for writing as long as this handle exists.
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(aPath), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return FileErrorToResult(GetLastError());
  }
  bqresult rv = MapOpenFile(file, aPath, aRet);
  // On success a caller that passed aFd receives the file handle and must close it. In the other
  // cases it is closed here, which leaves the mapping intact because the mapping holds the file
  // itself.
  if (BQ_SUCCEEDED(rv) && aFd) {
    *aFd = file;
  } else {
    CloseHandle(file);
  }
  return rv;
}

bqresult bqZipHandle::Init(bqIFile* aFile, bqZipHandle** aRet) {
  *aRet = nullptr;
  if (!aFile) {
    return BQ_ERROR_INVALID_ARG;
  }
  bqString path;
  bqresult rv = aFile->GetPath(path);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  if (HLV_LOG_TEST(sZipLog, halvane::LogLevel::Debug)) {
    ZIP_LOG("ZipHandle::Init %s", AutoCStringFromUTF16(path.get(), path.Length()).get());
  }
  // The file object opens itself: a file received as an open descriptor has no usable path.
  KTFileDesc* fd = nullptr;
  rv = aFile->OpenKerntimeFileDesc(int32_t(0x01 | bqIFile::OS_READAHEAD), 0, &fd);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  rv = MapOpenFile(static_cast<HANDLE>(KT_FileDesc2NativeHandle(fd)), path.get(), aRet);
  (void)KT_Close(fd);  // the mapping keeps the bytes; a failed close of a reader changes nothing
  return rv;
}

bqresult bqZipHandle::Init(bqZipArchive* aZip, const char* aEntry, bqZipHandle** aRet) {
  *aRet = nullptr;
  RefPtr<bqZipHandle> handle = new bqZipHandle();
  ZIP_LOG("ZipHandle::Init entry %s", aEntry);

  bqZipItem* item = aZip->GetItem(aEntry);
  const uint32_t limit = ZipMaxNestedEntrySize();
  // Checked before bqZipItemPtr allocates. The limit concerns deflated entries alone, because they
  // need a heap buffer of their full size, while stored ones are used where they lie.
  if (item && !item->IsSynthetic() && item->Compression() == kZipDeflated && limit != 0 &&
      item->RealSize() > limit) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }

  handle->mBuf = std::make_unique<bqZipItemPtr>(aZip, aEntry, false);
  // A missing entry, failed inflation and a wrong length all show up as a null buffer, hence the
  // single error code.
  if (!handle->mBuf->Buffer()) {
    return BQ_ERROR_UNEXPECTED;
  }
  // OpenArchive and SetUpAccessLog recognise a nested archive by this field and log it under its
  // entry path instead of a file path.
  handle->mOuterArchive = aZip;
  handle->mEntryPath.AssignChars(aEntry);
  handle->mFileStart = handle->mBuf->Buffer();
  handle->mTotalLen = handle->mBuf->Length();
  bqresult rv = handle->FindDataStart();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aRet = handle.forget();
  return BQ_OK;
}

bqresult bqZipHandle::Init(const uint8_t* aData, uint32_t aLength, bqZipHandle** aRet) {
  *aRet = nullptr;
  RefPtr<bqZipHandle> handle = new bqZipHandle();
  // The bytes are not copied, so the caller must keep them in place while the handle is in use. A
  // null pointer counts as zero bytes.
  handle->mFileStart = aData;
  handle->mTotalLen = aData ? aLength : 0;
  bqresult rv = handle->FindDataStart();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  *aRet = handle.forget();
  return BQ_OK;
}

// ---- bqZipArchive ------------------------------------------------------------------------------

struct bqZipArchive::ArenaBlock {
  uint32_t mCanary;
  uint8_t* mNextFree;
  uint8_t* mEnd;
  ArenaBlock* mNext;
};

bqZipArchive::bqZipArchive(bqZipHandle* aHandle) : mFd(aHandle), mCanary(kZipArchiveCanary) {}

bqZipArchive::~bqZipArchive() {
  ZIP_LOG("Closing bqZipArchive[%p]", this);
  if (mUseZipLog) {
    ZipLog::Release();
  }
  ArenaBlock* block = mArenaHead;
  while (block) {
    ArenaBlock* next = block->mNext;
    free(block);
    block = next;
  }
  mArenaHead = mArenaCurrent = nullptr;
  // The constructor stored this value, so a different one means the object has been overwritten or
  // already destroyed.
  if (mCanary != kZipArchiveCanary) {
    HLV_CRASH("Canary check failed, check lifetime");
  }
  mCanary = kPoisonWord;
}

void bqZipArchive::Release() {
  if (--mRefCnt == 0) {
    mRefCnt.Stabilize();
    delete this;
  }
}

RefPtr<bqZipArchive> bqZipArchive::OpenArchive(bqZipHandle* aHandle, HANDLE, bool aIsOmnijar,
                                               bqresult* aResult) {
  RefPtr<bqZipArchive> zip = new bqZipArchive(aHandle);
  bqresult rv = aHandle ? zip->BuildFileList(aIsOmnijar) : BQ_ERROR_INVALID_ARG;
  // An archive opened from a plain buffer has neither a path nor an outer archive, and so no name
  // under which its entries could be logged.
  if (BQ_SUCCEEDED(rv) && IsParentProcess() &&
      (!aHandle->FilePath().IsEmpty() || aHandle->OuterArchive())) {
    zip->SetUpAccessLog();
  }
  ZIP_LOG("ZipHandle::OpenArchive[%p]", zip.get());
  if (aResult) {
    *aResult = rv;
  }
  if (BQ_FAILED(rv)) {
    return nullptr;
  }
  return zip;
}

RefPtr<bqZipArchive> bqZipArchive::OpenArchive(const char16_t* aPath, bool aIsOmnijar,
                                               bqresult* aResult) {
  RefPtr<bqZipHandle> handle;
  HANDLE fd = nullptr;
  bqresult rv = bqZipHandle::Init(aPath, getter_AddRefs(handle), &fd);
  if (BQ_FAILED(rv)) {
    if (aResult) {
      *aResult = rv;
    }
    return nullptr;
  }
  RefPtr<bqZipArchive> zip = OpenArchive(handle, fd, aIsOmnijar, aResult);
  CloseHandle(fd);
  return zip;
}

RefPtr<bqZipArchive> bqZipArchive::OpenArchive(bqIFile* aFile, bool aIsOmnijar,
                                               bqresult* aResult) {
  RefPtr<bqZipHandle> handle;
  bqresult rv = bqZipHandle::Init(aFile, getter_AddRefs(handle));
  if (BQ_FAILED(rv)) {
    if (aResult) {
      *aResult = rv;
    }
    return nullptr;
  }
  return OpenArchive(handle, nullptr, aIsOmnijar, aResult);
}

void bqZipArchive::SetUpAccessLog() {
  const char* logPath = AccessLogPath();
  if (!logPath) {
    return;
  }
  // Set together with the Init call, so that the destructor gives back the count even when the URI
  // turns out empty and nothing gets logged.
  mUseZipLog = true;
  ZipLog::Init(logPath);
  mURI =
      mFd->OuterArchive() ? bqCString(mFd->EntryPath()) : PathBelowEngineDirectory(mFd->FilePath());
}

bqZipItem* bqZipArchive::CreateZipItem() {
  // Rounded up so that consecutive slots stay aligned: with an alignment of 8, a size of 20 would
  // take 24 bytes.
  constexpr size_t kItemSize =
      (sizeof(bqZipItem) + alignof(bqZipItem) - 1) & ~(alignof(bqZipItem) - 1);
  if (mArenaCurrent) {
    if (mArenaCurrent->mCanary != kZipArchiveCanary) {
      HLV_CRASH("Canary check failed, check lifetime");
    }
    // When the rest of a block is too small for an item, it is left unused and a new block is
    // started.
    if (size_t(mArenaCurrent->mEnd - mArenaCurrent->mNextFree) >= kItemSize) {
      void* slot = mArenaCurrent->mNextFree;
      mArenaCurrent->mNextFree += kItemSize;
      return new (slot) bqZipItem();
    }
  }
  auto* block = static_cast<ArenaBlock*>(malloc(kArenaBlockSize));
  if (!block) {
    return nullptr;
  }
  constexpr size_t kHeaderSize =
      (sizeof(ArenaBlock) + alignof(bqZipItem) - 1) & ~(alignof(bqZipItem) - 1);
  uint8_t* base = reinterpret_cast<uint8_t*>(block);
  block->mCanary = kZipArchiveCanary;
  // The first slot is taken at once for the item returned below.
  block->mNextFree = base + kHeaderSize + kItemSize;
  block->mEnd = base + kArenaBlockSize;
  block->mNext = mArenaHead;
  mArenaHead = mArenaCurrent = block;
  return new (base + kHeaderSize) bqZipItem();
}

bqresult bqZipArchive::BuildFileList(bool aIsOmnijar) {
  ZIP_LOG("ZipHandle::BuildFileList[%p]", this);
  ZipSpanReader data(mFd->mFileData, mFd->mLen);
  // The value 4 fits an archive that leads with its read-ahead word. It also stands when no end
  // record is found; the walk below then fails unless a directory really begins there.
  uint32_t centralOffset = 4;
  uint32_t word = 0;

  if (aIsOmnijar && IsParentProcess() && data.Length() >= 47 && data.PeekLE32(4, &word) &&
      word == kCentralSig) {
    // The archive leads with its read-ahead length and then the central directory.
    uint32_t readAhead = 0;
    data.PeekLE32(0, &readAhead);
    if (readAhead > data.Length()) {
      readAhead = uint32_t(data.Length());
    }
    WIN32_MEMORY_RANGE_ENTRY range = {const_cast<uint8_t*>(mFd->mFileData), readAhead};
    // Merely a hint to the system: pages not fetched now are loaded on first access, so the result
    // is ignored.
    PrefetchVirtualMemory(GetCurrentProcess(), 1, &range, 0);
  } else if (data.Length() > kEndRecordSize) {
    // Data start itself is never examined.
    for (size_t p = data.Length() - kEndRecordSize; p > 0; --p) {
      if (data.PeekLE32(p, &word) && word == kEndSig) {
        data.PeekLE32(p + 16, &centralOffset);
        // An archive without entries has its directory at offset 0, so it is refused here as well.
        if (centralOffset == 0) {
          return BQ_ERROR_FILE_CORRUPTED;
        }
        break;
      }
    }
  }

  ZipSpanReader central;
  // The minimum keeps the length from wrapping when the offset lies past the end: offset 500 in
  // 300 bytes asks for 0 bytes, not for a huge count.
  if (!data.Sub(centralOffset, data.Length() - std::min<size_t>(centralOffset, data.Length()),
                &central)) {
    return BQ_ERROR_FILE_CORRUPTED;
  }
  for (;;) {
    uint32_t sig = 0;
    if (!central.PeekLE32(0, &sig)) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    // The walk stops at an end record and does not consult the entry count stored there.
    if (sig == kEndSig || sig == kEnd64Sig) {
      return BQ_OK;
    }
    if (sig != kCentralSig) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    uint16_t n = 0, e = 0, c = 0;
    if (central.Remaining() < kCentralHeaderSize) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    central.PeekLE16(28, &n);
    central.PeekLE16(30, &e);
    central.PeekLE16(32, &c);
    if (n == 0 || n > kMaxNameLength) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    const size_t recordLength = kCentralHeaderSize + n + e + c;
    // The record must end strictly before the data does.
    if (recordLength >= central.Remaining()) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    bqZipItem* item = CreateZipItem();
    if (!item) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
    const uint8_t* record = nullptr;
    central.Consume(recordLength, &record);
    item->mCentral = record;
    item->mNameLength = n;
    item->mIsSynthetic = false;
    const uint32_t bucket = HashName(item->Name(), n);
    // Items go in at the head of the chain, so of two entries with the same name a lookup finds
    // the one that comes later in the directory.
    item->mNext = mFiles[bucket];
    mFiles[bucket] = item;
  }
}

bqZipItem* bqZipArchive::FindLocked(const char* aName, uint32_t aLength) const {
  // Item lengths have 16 bits; without this test the cast below would shorten the length and pick
  // a bucket for a different name.
  if (aLength > 0xFFFF) {
    return nullptr;
  }
  for (bqZipItem* item = mFiles[HashName(aName, uint16_t(aLength))]; item; item = item->mNext) {
    if (item->mNameLength == aLength && memcmp(item->Name(), aName, aLength) == 0) {
      return item;
    }
  }
  return nullptr;
}

// Adds the parent directories that entry names imply but the archive does not list. The callers
// hold mLock. For "a/b/c.txt", of length 9, d runs down from 8: at 4 the prefix "a/b/" is added
// and at 2 the prefix "a/". The full length is not tried, because that is the entry itself.
bqresult bqZipArchive::BuildSynthetics() {
  if (mBuiltSynthetics) {
    return BQ_OK;
  }
  // Set first: a failure is not retried.
  mBuiltSynthetics = true;
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
    for (bqZipItem* item = mFiles[bucket]; item; item = item->mNext) {
      // Items added by this loop can turn up in buckets visited later; their own ancestors were
      // handled along with them.
      if (item->mIsSynthetic) {
        continue;
      }
      const char* name = item->Name();
      for (int d = int(item->mNameLength) - 1; d > 0; --d) {
        // A directory name ends at the last of several slashes: "a//b" yields "a//" at d = 3, and
        // d = 2 is skipped.
        if (name[d - 1] != '/' || name[d] == '/') {
          continue;
        }
        // Once one ancestor exists, so do all the ones above it.
        if (FindLocked(name, uint32_t(d))) {
          break;
        }
        bqZipItem* dir = CreateZipItem();
        if (!dir) {
          return BQ_ERROR_OUT_OF_MEMORY;
        }
        // The directory's name is the first d bytes of this entry's name, so sharing the record
        // avoids a copy.
        dir->mCentral = item->mCentral;
        dir->mNameLength = uint16_t(d);
        dir->mIsSynthetic = true;
        const uint32_t dirBucket = HashName(name, uint16_t(d));
        dir->mNext = mFiles[dirBucket];
        mFiles[dirBucket] = dir;
      }
    }
  }
  return BQ_OK;
}

// The returned item lives in the archive's arena and must not be used after the archive is gone.
bqZipItem* bqZipArchive::GetItem(const char* aEntryName) {
  halvane::detail::MutexAutoLock lock(mLock);
  if (!aEntryName) {
    return nullptr;
  }
  ZIP_LOG("ZipHandle::GetItem[%p] %s", this, aEntryName);
  const size_t length = strlen(aEntryName);
  if (length == 0) {
    return nullptr;
  }
  // Synthetic names end in "/", so a lookup of any other name can do without them, and the cost of
  // building them is put off until one is needed.
  if (!mBuiltSynthetics && aEntryName[length - 1] == '/') {
    if (BQ_FAILED(BuildSynthetics())) {
      return nullptr;
    }
  }
  bqZipItem* item = length > 0xFFFF ? nullptr : FindLocked(aEntryName, uint32_t(length));
  if (item && mUseZipLog && !mURI.IsEmpty()) {
    ZipLog::Write(mURI, aEntryName);
  }
  return item;
}

bqresult bqZipArchive::FindInit(const char* aPattern, bqZipFind** aFind) {
  if (!aFind) {
    return BQ_ERROR_INVALID_ARG;
  }
  halvane::detail::MutexAutoLock lock(mLock);
  ZIP_LOG("ZipHandle::FindInit[%p]", this);
  *aFind = nullptr;
  // A search has to see the implied directories too, so they are built before it starts.
  bqresult rv = BuildSynthetics();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  bool regExp = false;
  char* pattern = nullptr;
  if (aPattern) {
    // A pattern that is neither invalid nor a wildcard leaves regExp false, and FindNext then
    // compares names exactly.
    switch (BQ_WildCardValid(aPattern)) {
      case BQ_WILDCARD_INVALID:
        return BQ_ERROR_INVALID_ARG;
      case BQ_WILDCARD_VALID:
        regExp = true;
        break;
      default:
        break;
    }
    // The search outlives this call, so it gets its own copy, which its destructor releases with
    // free.
    pattern = strdup(aPattern);
    if (!pattern) {
      return BQ_ERROR_OUT_OF_MEMORY;
    }
  }
  *aFind = new bqZipFind(this, pattern, regExp);
  return BQ_OK;
}

// Finds where an entry's data begins, using the name and extra lengths of the local header, which
// may differ from those in the central record. A header at 100 with a 5-byte name and no extra
// field gives 135. Data lies at least 30 bytes in, so 0 is free to mean failure.
uint32_t bqZipArchive::GetDataOffset(bqZipItem* aItem) {
  ZipSpanReader data(mFd->mFileData, mFd->mLen);
  const uint32_t offset = aItem->LocalOffset();
  // The first test keeps the subtraction in the second from wrapping.
  if (data.Length() < kLocalHeaderSize || offset > data.Length() - kLocalHeaderSize) {
    return 0;
  }
  uint32_t sig = 0;
  uint16_t nameLength = 0, extraLength = 0;
  data.PeekLE32(offset, &sig);
  if (sig != kLocalSig) {
    return 0;
  }
  data.PeekLE16(offset + 26, &nameLength);
  data.PeekLE16(offset + 28, &extraLength);
  // Summed in 64 bits so that an offset near 4 GiB cannot wrap past the check below.
  const uint64_t dataOffset = uint64_t(offset) + kLocalHeaderSize + nameLength + extraLength;
  return dataOffset <= data.Length() ? uint32_t(dataOffset) : 0;
}

const uint8_t* bqZipArchive::GetData(bqZipItem* aItem) {
  if (!aItem) {
    return nullptr;
  }
  const uint32_t offset = GetDataOffset(aItem);
  if (offset == 0) {
    return nullptr;
  }
  const uint32_t size = aItem->Size();
  // Arranged so that nothing can overflow: with 200 bytes mapped and a size of 50, offsets up to
  // 150 pass.
  if (mFd->mLen < size || offset > mFd->mLen - size) {
    return nullptr;
  }
  // The range was checked with Size, but a stream in Copy mode reads RealSize bytes from it;
  // letting the two differ could take that read past the end of the mapping.
  if (aItem->Compression() == kZipStored && size != aItem->RealSize()) {
    return nullptr;
  }
  return mFd->mFileData + offset;
}

// Decodes the entry block by block with its checksum verified, writing to aFd; with a null aFd it
// just verifies, which is how Test uses it.
bqresult bqZipArchive::ExtractTo(bqZipItem* aItem, HANDLE aFd) {
  halvane::detail::MutexAutoLock lock(mLock);
  ZIP_LOG("ZipHandle::ExtractFile[%p]", this);
  if (!aItem) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!mFd) {
    return BQ_ERROR_FAILURE;
  }
  uint8_t buffer[kExtractBufferSize];
  bqZipCursor cursor(aItem, this, buffer, sizeof(buffer), true);
  for (;;) {
    uint32_t count = 0;
    const uint8_t* block = cursor.Read(&count);
    // The cursor's convention is null for bad data and a non-null block of zero bytes for the end.
    if (!block) {
      return BQ_ERROR_FILE_CORRUPTED;
    }
    if (count == 0) {
      return BQ_OK;
    }
    if (aFd) {
      // WriteFile may accept less than asked: keep going until the block is out.
      uint32_t done = 0;
      while (done < count) {
        DWORD written = 0;
        if (!WriteFile(aFd, block + done, count - done, &written, nullptr) || written == 0) {
          return BQ_ERROR_FILE_NO_DEVICE_SPACE;
        }
        done += written;
      }
    }
  }
}

// Takes over aFd and closes it on success and failure alike. The close comes before the deletion
// of a partial file, because Windows may refuse to delete a file that is still open. Without aFd
// nothing is deleted.
bqresult bqZipArchive::ExtractFile(bqZipItem* aItem, const char16_t* aTargetPath, HANDLE aFd) {
  const bqresult rv = ExtractTo(aItem, aFd);
  if (aFd) {
    CloseHandle(aFd);
    if (BQ_FAILED(rv) && aTargetPath) {
      DeleteFileW(reinterpret_cast<LPCWSTR>(aTargetPath));
    }
  }
  return rv;
}

bqresult bqZipArchive::Test(const char* aEntryName) {
  // A null or empty name tests the file entries one after another and stops at the first failure.
  if (aEntryName && *aEntryName) {
    bqZipItem* item = GetItem(aEntryName);
    if (!item) {
      return BQ_ERROR_FILE_NOT_FOUND;
    }
    if (item->IsSynthetic() || item->IsDirectory()) {
      return BQ_OK;
    }
    return ExtractTo(item, nullptr);
  }
  for (uint32_t bucket = 0; bucket < kBuckets; ++bucket) {
    for (bqZipItem* item = mFiles[bucket]; item; item = item->mNext) {
      if (item->IsSynthetic() || item->IsDirectory()) {
        continue;
      }
      bqresult rv = ExtractTo(item, nullptr);
      if (BQ_FAILED(rv)) {
        return rv;
      }
    }
  }
  return BQ_OK;
}

// ---- bqZipFind ---------------------------------------------------------------------------------

bqZipFind::bqZipFind(bqZipArchive* aZip, char* aPattern, bool aRegExp)
    : mArchive(aZip), mPattern(aPattern), mRegExp(aRegExp) {}

bqZipFind::~bqZipFind() { free(mPattern); }

// Resumes from mSlot and mItem, which stay valid between calls because the table stops changing
// once FindInit has had the synthetic directories built. The name returned points into the
// archive's bytes and has no terminator, so callers must use the length.
bqresult bqZipFind::FindNext(const char** aResult, uint16_t* aNameLen) {
  if (!aResult || !aNameLen) {
    return BQ_ERROR_INVALID_ARG;
  }
  if (!mArchive) {
    return BQ_ERROR_FILE_NOT_FOUND;
  }
  // The archive reference may be dropped below; keep it alive until the lock is released.
  RefPtr<bqZipArchive> archive = mArchive;
  halvane::detail::MutexAutoLock lock(archive->mLock);
  *aResult = nullptr;
  *aNameLen = 0;
  for (;;) {
    if (mSlot >= bqZipArchive::kBuckets) {
      ZIP_LOG("ZipHandle::FindNext[%p] not found %s", this, mPattern ? mPattern : "");
      // Dropping the reference ends the search for good: later calls stop at the test near the
      // top.
      mArchive = nullptr;
      mItem = nullptr;
      return BQ_ERROR_FILE_NOT_FOUND;
    }
    // Moves behind the last item examined, or to the head of the current bucket; null means that
    // this bucket is finished.
    mItem = mItem ? mItem->mNext : archive->mFiles[mSlot];
    if (!mItem) {
      ++mSlot;
      continue;
    }
    bool found = false;
    if (!mPattern) {
      found = true;
    } else if (mRegExp) {
      // The matcher takes a terminated string, which the name in the mapping is not. The copy fits
      // because BuildFileList has limited the name length.
      char name[kMaxNameLength + 1];
      memcpy(name, mItem->Name(), mItem->mNameLength);
      name[mItem->mNameLength] = '\0';
      found = BQ_WildCardMatch(name, mPattern, false) == BQ_WILDCARD_MATCH;
    } else {
      found = mItem->mNameLength == strlen(mPattern) &&
              memcmp(mItem->Name(), mPattern, mItem->mNameLength) == 0;
    }
    if (found) {
      ZIP_LOG("ZipHandle::FindNext[%p] %.*s", this, int(mItem->mNameLength), mItem->Name());
      *aResult = mItem->Name();
      *aNameLen = mItem->mNameLength;
      return BQ_OK;
    }
  }
}

// ---- bqZipCursor -------------------------------------------------------------------------------

bqZipCursor::bqZipCursor(bqZipItem* aItem, bqZipArchive* aZip, uint8_t* aBuf, uint32_t aBufSize,
                         bool aDoCRC)
    : mItem(aItem), mBuf(aBuf), mBufSize(aBufSize), mDoCRC(aDoCRC) {
  memset(&mZs, 0, sizeof(mZs));
  if (!mItem->IsSynthetic() && mItem->Compression() == kZipDeflated) {
    // Raw deflate data with a 32 KiB window.
    if (inflateInit2(&mZs, -MAX_WBITS) == Z_OK) {
      mInflating = true;
    } else {
      // A constructor cannot return an error, so the failure is noted and reported by the first
      // read.
      mBroken = true;
    }
  }
  // Null when the entry's data does not lie properly inside the archive; ReadOrCopy tests for
  // that.
  mZs.next_in = const_cast<Bytef*>(aZip->GetData(aItem));
  mZs.avail_in = mItem->Size();
  if (mDoCRC) {
    mCRC = crc32(0, nullptr, 0);
  }
}

bqZipCursor::~bqZipCursor() {
  if (mInflating) {
    inflateEnd(&mZs);
  }
}

// Delivers the next block of entry data. Null means failure, while a non-null result with a count
// of zero means the end, so the two must stay apart on each path. Deflated data goes to mBuf;
// stored data is returned in place unless aCopy is set.
const uint8_t* bqZipCursor::ReadOrCopy(uint32_t* aBytesRead, bool aCopy) {
  *aBytesRead = 0;
  if (!mZs.next_in || mBroken) {
    return nullptr;
  }
  const uint8_t* block = nullptr;
  uint32_t count = 0;
  bool ended = false;
  const uint16_t method = mItem->IsSynthetic() ? kZipStored : mItem->Compression();
  if (method == kZipStored) {
    if (aCopy) {
      count = mZs.avail_in < mBufSize ? mZs.avail_in : mBufSize;
      if (count) {
        memcpy(mBuf, mZs.next_in, count);
      }
      block = mBuf;
    } else {
      count = mZs.avail_in;
      block = mZs.next_in;
    }
    mZs.next_in += count;
    mZs.avail_in -= count;
    ended = true;
  } else if (method == kZipDeflated) {
    // The stream needs somewhere to write even when no room is left.
    uint8_t spare;
    mZs.next_out = mBuf ? mBuf : &spare;
    mZs.avail_out = mBuf ? mBufSize : 0;
    const uLong startOut = mZs.total_out;
    int zerr;
    do {
      zerr = inflate(&mZs, Z_PARTIAL_FLUSH);
      if (zerr != Z_OK && zerr != Z_STREAM_END) {
        return nullptr;
      }
      // A call that only consumed input (block headers) produced nothing yet: go on, so that a
      // 0-byte block always means the data has ended.
    } while (zerr == Z_OK && mZs.total_out == startOut && mZs.avail_out > 0);
    ended = zerr == Z_STREAM_END;
    count = uint32_t(mZs.total_out - startOut);
    const uint32_t realSize = mItem->RealSize();
    // More output than the directory declares marks the entry as corrupt.
    if (mZs.total_out > realSize) {
      return nullptr;
    }
    if (!ended && mZs.total_out == realSize) {
      // Every declared byte is out: the data must end here, with nothing more to produce.
      mZs.next_out = &spare;
      mZs.avail_out = 0;
      zerr = inflate(&mZs, Z_PARTIAL_FLUSH);
      if (zerr != Z_STREAM_END) {
        return nullptr;
      }
      ended = true;
    }
    if (ended && mZs.total_out != realSize) {
      return nullptr;
    }
    // A count of zero tells the caller that the data has ended, so producing nothing before the
    // stream's end has to be a failure.
    if (!ended && count == 0) {
      return nullptr;
    }
    block = mBuf;
  } else {
    return nullptr;
  }

  if (mDoCRC) {
    if (count) {
      mCRC = crc32(mCRC, block, count);
    }
    if (ended && mCRC != mItem->CRC32()) {
      return nullptr;
    }
  }
  *aBytesRead = count;
  // Success must be non-null even without a buffer; next_in can stand in, since the test at the
  // top ruled out null.
  return block ? block : mZs.next_in;
}

// ---- bqZipItemPtr ------------------------------------------------------------------------------

bqZipItemPtr::bqZipItemPtr(bqZipArchive* aZip, const char* aEntryName, bool aDoCRC) {
  // Kept because the buffer of a stored entry points straight into the archive's bytes.
  mZipHandle = aZip->GetFD();
  bqZipItem* item = aZip->GetItem(aEntryName);
  if (!item) {
    return;
  }
  const uint32_t size = item->RealSize();
  if (!item->IsSynthetic() && item->Compression() == kZipDeflated) {
    // calloc may return null for a request of zero bytes; asking for at least one makes null mean
    // that memory ran out.
    mAutoBuf = static_cast<uint8_t*>(calloc(size ? size : 1, 1));
    if (!mAutoBuf) {
      return;
    }
  }
  bqZipCursor cursor(item, aZip, mAutoBuf, size, aDoCRC);
  uint32_t readLen = 0;
  const uint8_t* block = cursor.Read(&readLen);
  // The buffer holds exactly the declared size, so one read must deliver the whole entry; 90 bytes
  // where 100 were declared leave the buffer null.
  if (block && readLen != size) {
    block = nullptr;
  }
  mReturnBuf = block;
  mReadLen = block ? readLen : 0;
}

// mReturnBuf may point into the mapping, so the allocated buffer is freed through its own pointer,
// which is null for stored entries.
bqZipItemPtr::~bqZipItemPtr() { free(mAutoBuf); }
