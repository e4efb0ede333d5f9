/*
 * Builds SQLite file systems (VFS records) that sit on top of an already registered one, and a
 * virtual table that lists a directory. A file call enters the outermost layer, which does its own
 * work and passes the call to the file object stored directly behind its own header; the read-only
 * layer instead swaps the method table of the lower file. The quota layer asks an account for room
 * before a file grows and corrects the account when the change fails. The Make functions only
 * create records, so registration comes afterwards, and a lower layer has to outlive the layers
 * above it.
 */
#include "storage/StorageVFS.h"

#include <stdlib.h>
#include <string.h>

#include <mutex>

#include "kelcom/io/bqIFile.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/StaticPrefList.h"

namespace halvane::storage {

namespace {

// Every record this file makes: the VFS first, so FreeVfs can delete the whole.
struct VfsRecord {
  sqlite3_vfs mVfs;
  // Not owned: FreeVfs leaves the lower layer alone.
  sqlite3_vfs* mLower;
};

// Valid only for a VFS made by CopyVfs or MakeQuotaVfs, because the cast relies on mVfs being the
// first member of a VfsRecord.
sqlite3_vfs* LowerOf(sqlite3_vfs* aVfs) { return reinterpret_cast<VfsRecord*>(aVfs)->mLower; }

// ---- Base layers ----------------------------------------------------------------------------

struct ForwardingFile {
  // SQLite sees this struct as a sqlite3_file, so the method pointer has to stay the first member.
  const sqlite3_io_methods* pMethods;
  sqlite3_file* mLower;
};

sqlite3_file* LowerFile(sqlite3_file* aFile) {
  return reinterpret_cast<ForwardingFile*>(aFile)->mLower;
}

// Evaluates aFile twice, so pass a plain variable. The lower file goes in as the first argument
// because the lower methods would misread this layer's header as their own state.
#define LOWER_CALL(aFile, Method, ...) \
  LowerFile(aFile)->pMethods->Method(LowerFile(aFile), ##__VA_ARGS__)

int BaseClose(sqlite3_file* f) { return LOWER_CALL(f, xClose); }
int BaseRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return LOWER_CALL(f, xRead, b, n, o);
}
int BaseWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return LOWER_CALL(f, xWrite, b, n, o);
}
int BaseTruncate(sqlite3_file* f, sqlite3_int64 s) { return LOWER_CALL(f, xTruncate, s); }
int BaseSync(sqlite3_file* f, int fl) { return LOWER_CALL(f, xSync, fl); }
int BaseFileSize(sqlite3_file* f, sqlite3_int64* s) { return LOWER_CALL(f, xFileSize, s); }
int BaseLock(sqlite3_file* f, int l) { return LOWER_CALL(f, xLock, l); }
int BaseUnlock(sqlite3_file* f, int l) { return LOWER_CALL(f, xUnlock, l); }
int BaseCheckReservedLock(sqlite3_file* f, int* r) { return LOWER_CALL(f, xCheckReservedLock, r); }
// Persistence of the log is answered here and the lower layer is not asked. The argument is both
// input and output: 0, a request to switch persistence off, and -1, a query, both come back as 1.
int BaseFileControl(sqlite3_file* f, int op, void* a) {
  if (op == SQLITE_FCNTL_PERSIST_WAL) {
    // The log and its shared memory always stay behind when the last connection closes.
    *static_cast<int*>(a) = 1;
    return SQLITE_OK;
  }
  return LOWER_CALL(f, xFileControl, op, a);
}
int BaseSectorSize(sqlite3_file* f) { return LOWER_CALL(f, xSectorSize); }
int BaseDeviceCharacteristics(sqlite3_file* f) { return LOWER_CALL(f, xDeviceCharacteristics); }
int BaseShmMap(sqlite3_file* f, int r, int s, int e, void volatile** p) {
  return LOWER_CALL(f, xShmMap, r, s, e, p);
}
int BaseShmLock(sqlite3_file* f, int o, int n, int fl) { return LOWER_CALL(f, xShmLock, o, n, fl); }
void BaseShmBarrier(sqlite3_file* f) { LOWER_CALL(f, xShmBarrier); }
int BaseShmUnmap(sqlite3_file* f, int d) { return LOWER_CALL(f, xShmUnmap, d); }
int BaseFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return LOWER_CALL(f, xFetch, o, n, p);
}
int BaseUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return LOWER_CALL(f, xUnfetch, o, p); }

// Version 3 tells SQLite that the shared memory and fetch methods exist. The forwarders call the
// lower pointers without checking them, so this layer belongs only over files that have the full
// set.
const sqlite3_io_methods kBaseIoMethods = {3,
                                           BaseClose,
                                           BaseRead,
                                           BaseWrite,
                                           BaseTruncate,
                                           BaseSync,
                                           BaseFileSize,
                                           BaseLock,
                                           BaseUnlock,
                                           BaseCheckReservedLock,
                                           BaseFileControl,
                                           BaseSectorSize,
                                           BaseDeviceCharacteristics,
                                           BaseShmMap,
                                           BaseShmLock,
                                           BaseShmBarrier,
                                           BaseShmUnmap,
                                           BaseFetch,
                                           BaseUnfetch};

int BaseOpen(sqlite3_vfs* aVfs, const char* aName, sqlite3_file* aFile, int aFlags,
             int* aOutFlags) {
  ForwardingFile* file = reinterpret_cast<ForwardingFile*>(aFile);
  // SQLite calls xClose only on a file whose pMethods is set, so a null here marks the file as not
  // open until the lower open has succeeded.
  file->pMethods = nullptr;
  // The lower file object starts right behind this header, in the same block that SQLite
  // allocated. There is room for it because CopyVfs added the header size to szOsFile.
  file->mLower = reinterpret_cast<sqlite3_file*>(file + 1);
  sqlite3_vfs* lower = LowerOf(aVfs);
  int rc = lower->xOpen(lower, aName, file->mLower, aFlags, aOutFlags);
  if (rc == SQLITE_OK && file->mLower->pMethods) {
    file->pMethods = &kBaseIoMethods;
  }
  return rc;
}

// Copies every method of aLower and its name, size and version into a new record.
VfsRecord* CopyVfs(sqlite3_vfs* aLower, const char* aName, int aFileHeader) {
  VfsRecord* record = static_cast<VfsRecord*>(calloc(1, sizeof(VfsRecord)));
  if (!record) {
    return nullptr;
  }
  // Methods that are not replaced afterwards run with the new record as their VFS argument, and
  // pAppData no longer holds the lower layer's own data. A method that depends on its own record,
  // as xOpen may, therefore needs a replacement that passes mLower.
  record->mVfs = *aLower;
  record->mVfs.pNext = nullptr;
  // SQLite allocates szOsFile bytes per open file, so the header of this layer has to be counted
  // in. A layer that adds no header passes 0.
  record->mVfs.szOsFile = aLower->szOsFile + aFileHeader;
  record->mVfs.zName = aName;
  record->mVfs.pAppData = aLower;
  record->mLower = aLower;
  return record;
}

// ---- Quota layer ----------------------------------------------------------------------------

struct QuotaAccountedFile {
  // Not const, unlike in ForwardingFile, because each open file owns a heap table that QuotaOpen
  // allocates and QuotaClose frees. The struct lives in raw memory from SQLite where no
  // constructor or destructor runs, hence the plain pointers and the manual Release calls.
  sqlite3_io_methods* pMethods;
  QuotaObject* mQuotaObject;  // a reference, or null
  // Zero until SQLite sets a chunk size through QuotaFileControl; zero means that sizes are not
  // rounded.
  int mChunkSize;
  sqlite3_file* mLower;
};

QuotaAccountedFile* AsQuotaFile(sqlite3_file* aFile) {
  return reinterpret_cast<QuotaAccountedFile*>(aFile);
}

#define QUOTA_LOWER(aFile) (AsQuotaFile(aFile)->mLower)

// The account named by the URI parameter "directoryLockId" of aName. A value that is not a
// decimal number fails the open instead of writing unaccounted.
int QuotaObjectForFileName(const char* aName, RefPtr<QuotaObject>* aResult) {
  *aResult = nullptr;
  // The URI parameters lie in memory behind the terminating null of the name, so aName has to be
  // the pointer SQLite handed to the VFS, never a copy. A name without the parameter succeeds with
  // a null account, and the file is then not counted.
  const char* lockId = sqlite3_uri_parameter(aName, "directoryLockId");
  if (!lockId) {
    return SQLITE_OK;
  }
  if (!*lockId) {
    return SQLITE_CANTOPEN;
  }
  int64_t value = 0;
  for (const char* c = lockId; *c; ++c) {
    // The bound is tested before the multiplication, so value cannot overflow. With value at
    // 922337203685477580 a next digit 7 still fits and gives INT64_MAX, while a digit 8 lowers the
    // limit to 922337203685477579 and the open fails.
    if (*c < '0' || *c > '9' || value > (INT64_MAX - (*c - '0')) / 10) {
      return SQLITE_CANTOPEN;
    }
    value = value * 10 + (*c - '0');
  }
  bqString path;
  if (!AppendUtf8AsUtf16(path, aName, strlen(aName), 0)) {
    return SQLITE_NOMEM;
  }
  *aResult = GetStorageHooks().getQuotaObject(value, path);
  return SQLITE_OK;
}

// Re-reads the real size after a failed change, so the account matches the file again.
void ResyncQuota(sqlite3_file* aFile) {
  QuotaAccountedFile* file = AsQuotaFile(aFile);
  sqlite3_int64 size = 0;
  // If the size cannot be read either, the account keeps the value it had.
  if (file->mQuotaObject && file->mLower->pMethods->xFileSize(file->mLower, &size) == SQLITE_OK) {
    (void)file->mQuotaObject->MaybeUpdateSize(size, true);  // setting an account always succeeds
  }
}

// Rounds up to a whole number of chunks: with a chunk of 32768, 40000 becomes 65536, and 65536
// stays as it is. A chunk of zero or less returns the size unchanged.
sqlite3_int64 RoundUpToChunk(sqlite3_int64 aSize, int aChunk) {
  if (aChunk <= 0) {
    return aSize;
  }
  return ((aSize + aChunk - 1) / aChunk) * aChunk;
}

int QuotaClose(sqlite3_file* aFile) {
  QuotaAccountedFile* file = AsQuotaFile(aFile);
  // The table and the account are given up only after the lower close succeeded. After a failure
  // the file keeps both, so its methods can still be called. After a success the cleared pMethods
  // also makes quotaFileQuotaObject return null for this file.
  int rc = file->mLower->pMethods->xClose(file->mLower);
  if (rc != SQLITE_OK) {
    return rc;
  }
  free(file->pMethods);
  file->pMethods = nullptr;
  if (file->mQuotaObject) {
    file->mQuotaObject->Release();
    file->mQuotaObject = nullptr;
  }
  return SQLITE_OK;
}

int QuotaRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return QUOTA_LOWER(f)->pMethods->xRead(QUOTA_LOWER(f), b, n, o);
}

int QuotaWrite(sqlite3_file* aFile, const void* aData, int aAmount, sqlite3_int64 aOffset) {
  QuotaAccountedFile* file = AsQuotaFile(aFile);
  // The account is asked about the end of the write before a byte goes down: 4096 bytes at offset
  // 8192 ask for 12288. A refusal becomes SQLITE_FULL and leaves the file as it was.
  if (file->mQuotaObject && !file->mQuotaObject->MaybeUpdateSize(aOffset + aAmount, false)) {
    return SQLITE_FULL;
  }
  int rc = file->mLower->pMethods->xWrite(file->mLower, aData, aAmount, aOffset);
  if (rc != SQLITE_OK) {
    ResyncQuota(aFile);
  }
  return rc;
}

int QuotaTruncate(sqlite3_file* aFile, sqlite3_int64 aSize) {
  QuotaAccountedFile* file = AsQuotaFile(aFile);
  if (file->mQuotaObject) {
    // An accounted file is cut to a whole chunk, so the account and the lower file are given the
    // same rounded size. Without an account the requested size goes down unchanged.
    aSize = RoundUpToChunk(aSize, file->mChunkSize);
    if (!file->mQuotaObject->MaybeUpdateSize(aSize, true)) {
      return SQLITE_FULL;
    }
  }
  int rc = file->mLower->pMethods->xTruncate(file->mLower, aSize);
  if (rc != SQLITE_OK) {
    ResyncQuota(aFile);
  }
  return rc;
}

int QuotaSync(sqlite3_file* f, int fl) {
  return QUOTA_LOWER(f)->pMethods->xSync(QUOTA_LOWER(f), fl);
}
int QuotaFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return QUOTA_LOWER(f)->pMethods->xFileSize(QUOTA_LOWER(f), s);
}
int QuotaLock(sqlite3_file* f, int l) { return QUOTA_LOWER(f)->pMethods->xLock(QUOTA_LOWER(f), l); }
int QuotaUnlock(sqlite3_file* f, int l) {
  return QUOTA_LOWER(f)->pMethods->xUnlock(QUOTA_LOWER(f), l);
}
int QuotaCheckReservedLock(sqlite3_file* f, int* r) {
  return QUOTA_LOWER(f)->pMethods->xCheckReservedLock(QUOTA_LOWER(f), r);
}

int QuotaFileControl(sqlite3_file* aFile, int aOp, void* aArg) {
  QuotaAccountedFile* file = AsQuotaFile(aFile);
  // A size hint lets the lower layer grow the file outside QuotaWrite, so the growth is accounted
  // and carried out here first. With a current size of 100000, a hint of 150000 and a chunk of
  // 65536, the account and the file both go to 196608. A hint at or below the current size changes
  // nothing here.
  if (aOp == SQLITE_FCNTL_SIZE_HINT && file->mQuotaObject) {
    sqlite3_int64 hint = *static_cast<sqlite3_int64*>(aArg);
    sqlite3_int64 current = 0;
    int rc = file->mLower->pMethods->xFileSize(file->mLower, &current);
    if (rc != SQLITE_OK) {
      return rc;
    }
    if (hint > current) {
      hint = RoundUpToChunk(hint, file->mChunkSize);
      if (!file->mQuotaObject->MaybeUpdateSize(hint, true)) {
        return SQLITE_FULL;
      }
      rc = file->mLower->pMethods->xTruncate(file->mLower, hint);
      if (rc != SQLITE_OK) {
        ResyncQuota(aFile);
        return rc;
      }
    }
  }
  // The hint still goes down after the file was extended. The caller's value is passed on
  // unrounded, since only the local copy was changed.
  int rc = file->mLower->pMethods->xFileControl(file->mLower, aOp, aArg);
  // The chunk size is remembered only once the lower layer has accepted it, so both layers round
  // by the same value.
  if (aOp == SQLITE_FCNTL_CHUNK_SIZE && rc == SQLITE_OK) {
    file->mChunkSize = *static_cast<int*>(aArg);
  }
  return rc;
}

int QuotaSectorSize(sqlite3_file* f) {
  return QUOTA_LOWER(f)->pMethods->xSectorSize(QUOTA_LOWER(f));
}
int QuotaDeviceCharacteristics(sqlite3_file* f) {
  return QUOTA_LOWER(f)->pMethods->xDeviceCharacteristics(QUOTA_LOWER(f));
}
int QuotaShmMap(sqlite3_file* f, int r, int s, int e, void volatile** p) {
  return QUOTA_LOWER(f)->pMethods->xShmMap(QUOTA_LOWER(f), r, s, e, p);
}
int QuotaShmLock(sqlite3_file* f, int o, int n, int fl) {
  return QUOTA_LOWER(f)->pMethods->xShmLock(QUOTA_LOWER(f), o, n, fl);
}
void QuotaShmBarrier(sqlite3_file* f) { QUOTA_LOWER(f)->pMethods->xShmBarrier(QUOTA_LOWER(f)); }
int QuotaShmUnmap(sqlite3_file* f, int d) {
  return QUOTA_LOWER(f)->pMethods->xShmUnmap(QUOTA_LOWER(f), d);
}
int QuotaFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return QUOTA_LOWER(f)->pMethods->xFetch(QUOTA_LOWER(f), o, n, p);
}
int QuotaUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return QUOTA_LOWER(f)->pMethods->xUnfetch(QUOTA_LOWER(f), o, p);
}

int QuotaOpen(sqlite3_vfs* aVfs, const char* aName, sqlite3_file* aFile, int aFlags,
              int* aOutFlags) {
  QuotaAccountedFile* file = AsQuotaFile(aFile);
  file->pMethods = nullptr;
  file->mQuotaObject = nullptr;
  file->mChunkSize = 0;
  file->mLower = reinterpret_cast<sqlite3_file*>(file + 1);
  file->mLower->pMethods = nullptr;
  // Only names that SQLite opened as a URI or as a write-ahead log are searched for an account.
  // Other files, and temporary files without a name, go uncounted.
  if (aName && (aFlags & (SQLITE_OPEN_URI | SQLITE_OPEN_WAL))) {
    RefPtr<QuotaObject> quota;
    int rc = QuotaObjectForFileName(aName, &quota);
    if (rc != SQLITE_OK) {
      return rc;
    }
    // The file takes over the reference. Since pMethods is still null, SQLite will not call
    // QuotaClose after a failed open, so each failing path below has to release it itself.
    file->mQuotaObject = quota.forget();
  }
  sqlite3_vfs* lower = LowerOf(aVfs);
  int rc = lower->xOpen(lower, aName, file->mLower, aFlags, aOutFlags);
  if (rc != SQLITE_OK || !file->mLower->pMethods) {
    if (file->mQuotaObject) {
      file->mQuotaObject->Release();
      file->mQuotaObject = nullptr;
    }
    return rc;
  }
  const sqlite3_io_methods* lowerMethods = file->mLower->pMethods;
  sqlite3_io_methods* methods =
      static_cast<sqlite3_io_methods*>(calloc(1, sizeof(sqlite3_io_methods)));
  if (!methods) {
    (void)lowerMethods->xClose(file->mLower);  // nothing more to do about a failed close here
    if (file->mQuotaObject) {
      file->mQuotaObject->Release();
      file->mQuotaObject = nullptr;
    }
    return SQLITE_NOMEM;
  }
  // The table copies the lower file's version and leaves out what that file lacks, because SQLite
  // decides from the version and the null pointers which features it may use. Claiming more would
  // send calls to null pointers. That is why the table is built per file instead of shared like
  // kBaseIoMethods.
  methods->iVersion = lowerMethods->iVersion;
  methods->xClose = QuotaClose;
  methods->xRead = QuotaRead;
  methods->xWrite = QuotaWrite;
  methods->xTruncate = QuotaTruncate;
  methods->xSync = QuotaSync;
  methods->xFileSize = QuotaFileSize;
  methods->xLock = QuotaLock;
  methods->xUnlock = QuotaUnlock;
  methods->xCheckReservedLock = QuotaCheckReservedLock;
  methods->xFileControl = QuotaFileControl;
  methods->xSectorSize = QuotaSectorSize;
  methods->xDeviceCharacteristics = QuotaDeviceCharacteristics;
  if (lowerMethods->iVersion > 1) {
    methods->xShmMap = lowerMethods->xShmMap ? QuotaShmMap : nullptr;
    methods->xShmLock = lowerMethods->xShmLock ? QuotaShmLock : nullptr;
    methods->xShmBarrier = lowerMethods->xShmBarrier ? QuotaShmBarrier : nullptr;
    methods->xShmUnmap = lowerMethods->xShmUnmap ? QuotaShmUnmap : nullptr;
  }
  if (lowerMethods->iVersion > 2) {
    methods->xFetch = QuotaFetch;
    methods->xUnfetch = QuotaUnfetch;
  }
  // Set last, so SQLite never sees a file with a half-filled table.
  file->pMethods = methods;
  return SQLITE_OK;
}

int QuotaDelete(sqlite3_vfs* aVfs, const char* aName, int aSyncDir) {
  RefPtr<QuotaObject> quota;
  const size_t length = strlen(aName);
  // Only log files are looked up; deleting another file leaves the accounts alone. The account is
  // fetched before the delete but set to zero only after it succeeded, so a failed delete keeps
  // its size counted.
  if (length >= 4 && strcmp(aName + length - 4, "-wal") == 0) {
    (void)QuotaObjectForFileName(aName, &quota);  // a log without an account is deleted anyway
  }
  sqlite3_vfs* lower = LowerOf(aVfs);
  int rc = lower->xDelete(lower, aName, aSyncDir);
  if (rc == SQLITE_OK && quota) {
    (void)quota->MaybeUpdateSize(0, true);  // setting an account always succeeds
  }
  return rc;
}

int QuotaFullPathname(sqlite3_vfs* aVfs, const char* aName, int aSize, char* aOut) {
  // With the preference on, a path that already has the extended-length prefix skips the lower
  // layer and only has its slashes turned: "//?/C:/a.db" becomes "\\?\C:\a.db". The loop runs to i
  // == length so that the terminating null is copied too, which is why the buffer needs length + 1
  // bytes.
  if (StaticPrefMirrors::dom_quotaManager_overrideXFullPathname() &&
      (strncmp(aName, "\\\\?\\", 4) == 0 || strncmp(aName, "//?/", 4) == 0)) {
    const size_t length = strlen(aName);
    if (aSize <= 0 || length + 1 > size_t(aSize)) {
      return SQLITE_CANTOPEN;
    }
    for (size_t i = 0; i <= length; ++i) {
      aOut[i] = aName[i] == '/' ? '\\' : aName[i];
    }
    return SQLITE_OK;
  }
  sqlite3_vfs* lower = LowerOf(aVfs);
  return lower->xFullPathname(lower, aName, aSize, aOut);
}

// This and the following VFS methods pass the lower VFS as the first argument, so the lower layer
// works on its own record.
int QuotaAccess(sqlite3_vfs* aVfs, const char* n, int f, int* r) {
  return LowerOf(aVfs)->xAccess(LowerOf(aVfs), n, f, r);
}
void* QuotaDlOpen(sqlite3_vfs* aVfs, const char* n) {
  return LowerOf(aVfs)->xDlOpen(LowerOf(aVfs), n);
}
void QuotaDlError(sqlite3_vfs* aVfs, int n, char* o) {
  LowerOf(aVfs)->xDlError(LowerOf(aVfs), n, o);
}
void (*QuotaDlSym(sqlite3_vfs* aVfs, void* h, const char* s))(void) {
  return LowerOf(aVfs)->xDlSym(LowerOf(aVfs), h, s);
}
void QuotaDlClose(sqlite3_vfs* aVfs, void* h) { LowerOf(aVfs)->xDlClose(LowerOf(aVfs), h); }
int QuotaRandomness(sqlite3_vfs* aVfs, int n, char* o) {
  return LowerOf(aVfs)->xRandomness(LowerOf(aVfs), n, o);
}
int QuotaSleep(sqlite3_vfs* aVfs, int us) { return LowerOf(aVfs)->xSleep(LowerOf(aVfs), us); }
int QuotaCurrentTime(sqlite3_vfs* aVfs, double* t) {
  return LowerOf(aVfs)->xCurrentTime(LowerOf(aVfs), t);
}
int QuotaGetLastError(sqlite3_vfs* aVfs, int n, char* o) {
  return LowerOf(aVfs)->xGetLastError(LowerOf(aVfs), n, o);
}
int QuotaCurrentTimeInt64(sqlite3_vfs* aVfs, sqlite3_int64* t) {
  return LowerOf(aVfs)->xCurrentTimeInt64(LowerOf(aVfs), t);
}
// A lower layer of version 3 may still leave these out (the Windows layers do).
int QuotaSetSystemCall(sqlite3_vfs* aVfs, const char* n, sqlite3_syscall_ptr p) {
  sqlite3_vfs* lower = LowerOf(aVfs);
  return lower->xSetSystemCall ? lower->xSetSystemCall(lower, n, p) : SQLITE_NOTFOUND;
}
sqlite3_syscall_ptr QuotaGetSystemCall(sqlite3_vfs* aVfs, const char* n) {
  sqlite3_vfs* lower = LowerOf(aVfs);
  return lower->xGetSystemCall ? lower->xGetSystemCall(lower, n) : nullptr;
}
// A null also ends the list of names, so a lower layer without this method looks like one with no
// replaceable system calls.
const char* QuotaNextSystemCall(sqlite3_vfs* aVfs, const char* n) {
  sqlite3_vfs* lower = LowerOf(aVfs);
  return lower->xNextSystemCall ? lower->xNextSystemCall(lower, n) : nullptr;
}

// ---- Read-only layer ------------------------------------------------------------------------

int ImmutableDeviceCharacteristics(sqlite3_file*) { return SQLITE_IOCAP_IMMUTABLE; }

// Guards the single fill of sReadOnlyMethods, since files may be opened on several threads at
// once.
std::once_flag sReadOnlyMethodsOnce;
sqlite3_io_methods sReadOnlyMethods;

int ReadOnlyOpen(sqlite3_vfs* aVfs, const char* aName, sqlite3_file* aFile, int aFlags,
                 int* aOutFlags) {
  if (!(aFlags & SQLITE_OPEN_READONLY)) {
    return SQLITE_CANTOPEN;
  }
  sqlite3_vfs* lower = LowerOf(aVfs);
  // This layer has no header of its own: aFile is the lower layer's file object, which is why its
  // VFS is made with a header size of 0.
  int rc = lower->xOpen(lower, aName, aFile, aFlags, aOutFlags);
  if (rc != SQLITE_OK) {
    return rc;
  }
  // The first successful open copies the lower table and later opens reuse that copy. This holds
  // only as long as the lower layer gives all its files the same methods.
  std::call_once(sReadOnlyMethodsOnce, [aFile] {
    sReadOnlyMethods = *aFile->pMethods;
    sReadOnlyMethods.xDeviceCharacteristics = ImmutableDeviceCharacteristics;
  });
  aFile->pMethods = &sReadOnlyMethods;
  if (aOutFlags) {
    *aOutFlags = aFlags;
  }
  return SQLITE_OK;
}

}  // namespace

const char* baseVfsName(bool aExclusive) { return aExclusive ? "base-vfs-excl" : "base-vfs"; }

// Returns an unregistered record, or null when the name is already registered, the layer below is
// missing or memory runs out.
sqlite3_vfs* MakeBaseVfs(bool aExclusive) {
  if (sqlite3_vfs_find(baseVfsName(aExclusive))) {
    return nullptr;
  }
  sqlite3_vfs* lower = nullptr;
  if (aExclusive) {
    // Stand-in: the host's exclusive locking lives in its own layer, "win32-excl".
    lower = sqlite3_vfs_find("win32-excl");
  } else {
    // A null name asks for the default VFS. It is accepted only if it is "win32", so a different
    // default yields no base layer instead of an unexpected one underneath.
    lower = sqlite3_vfs_find(nullptr);
    if (lower && strcmp(lower->zName, "win32") != 0) {
      lower = nullptr;
    }
  }
  if (!lower) {
    return nullptr;
  }
  VfsRecord* record = CopyVfs(lower, baseVfsName(aExclusive), int(sizeof(ForwardingFile)));
  if (!record) {
    return nullptr;
  }
  record->mVfs.iVersion = 3;
  record->mVfs.xOpen = BaseOpen;
  return &record->mVfs;
}

const char* quotaVfsName() { return "quotavfs"; }

sqlite3_vfs* MakeQuotaVfs(const char* aBaseVfsName) {
  if (sqlite3_vfs_find(quotaVfsName())) {
    return nullptr;
  }
  sqlite3_vfs* lower = sqlite3_vfs_find(aBaseVfsName);
  if (!lower) {
    return nullptr;
  }
  // The record starts zeroed and is filled by hand, not copied, so a method that the lower version
  // does not offer stays null.
  VfsRecord* record = static_cast<VfsRecord*>(calloc(1, sizeof(VfsRecord)));
  if (!record) {
    return nullptr;
  }
  sqlite3_vfs& vfs = record->mVfs;
  record->mLower = lower;
  vfs.iVersion = lower->iVersion;
  // Sizes add up through the stack: over the base layer, one allocation holds this header, the
  // ForwardingFile and the file object of the host layer.
  vfs.szOsFile = lower->szOsFile + int(sizeof(QuotaAccountedFile));
  vfs.mxPathname = lower->mxPathname;
  vfs.zName = quotaVfsName();
  vfs.pAppData = lower;
  vfs.xOpen = QuotaOpen;
  vfs.xDelete = QuotaDelete;
  vfs.xAccess = QuotaAccess;
  vfs.xFullPathname = QuotaFullPathname;
  vfs.xDlOpen = QuotaDlOpen;
  vfs.xDlError = QuotaDlError;
  vfs.xDlSym = QuotaDlSym;
  vfs.xDlClose = QuotaDlClose;
  vfs.xRandomness = QuotaRandomness;
  vfs.xSleep = QuotaSleep;
  vfs.xCurrentTime = QuotaCurrentTime;
  vfs.xGetLastError = QuotaGetLastError;
  if (lower->iVersion >= 2) {
    vfs.xCurrentTimeInt64 = QuotaCurrentTimeInt64;
  }
  if (lower->iVersion >= 3) {
    vfs.xSetSystemCall = QuotaSetSystemCall;
    vfs.xGetSystemCall = QuotaGetSystemCall;
    vfs.xNextSystemCall = QuotaNextSystemCall;
  }
  return &vfs;
}

RefPtr<QuotaObject> quotaFileQuotaObject(sqlite3_file* aFile) {
  // Method tables are allocated per file and cannot be compared, so the xClose pointer identifies
  // a file of this layer; without the test the cast would read foreign memory. The result holds
  // its own reference, and null can also mean an open file without an account.
  if (!aFile || !aFile->pMethods || aFile->pMethods->xClose != QuotaClose) {
    return nullptr;
  }
  return RefPtr<QuotaObject>(AsQuotaFile(aFile)->mQuotaObject);
}

const char* readOnlyNoLockVfsName() { return "readonly-immutable-nolock"; }

sqlite3_vfs* MakeReadOnlyNoLockVfs() {
  if (sqlite3_vfs_find(readOnlyNoLockVfsName())) {
    return nullptr;
  }
  sqlite3_vfs* lower = sqlite3_vfs_find("win32-none");
  if (!lower) {
    return nullptr;
  }
  VfsRecord* record = CopyVfs(lower, readOnlyNoLockVfsName(), 0);
  if (!record) {
    return nullptr;
  }
  record->mVfs.xOpen = ReadOnlyOpen;
  return &record->mVfs;
}

// Does not unregister. SQLite keeps a pointer to a registered VFS, so unregister it and close its
// files first. The free matches the calloc in CopyVfs and MakeQuotaVfs.
void FreeVfs(sqlite3_vfs* aVfs) { free(reinterpret_cast<VfsRecord*>(aVfs)); }

// ---- Directory table module -----------------------------------------------------------------

namespace {

struct DirectoryTableCursor {
  // Has to stay first: SQLite holds only a pointer to this member, and the other functions cast it
  // back to the whole cursor.
  sqlite3_vtab_cursor mBase;
  bqIDirectoryEnumerator* mEntries;
  bqString mPath;
  // Void, as opposed to empty, marks the end of the rows; FsEof looks at nothing else.
  bqString mName;
  sqlite3_int64 mRowId;
};

// Serves as both xCreate and xConnect, which lets a query use the module by its name without a
// CREATE VIRTUAL TABLE first. The declared text only supplies the columns: name is 0 and path is
// 1.
int FsConnect(sqlite3* aDB, void*, int, const char* const*, sqlite3_vtab** aTable, char**) {
  int rc = sqlite3_declare_vtab(aDB, "CREATE TABLE fs (name TEXT, path TEXT)");
  if (rc != SQLITE_OK) {
    return rc;
  }
  sqlite3_vtab* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!table) {
    return SQLITE_NOMEM;
  }
  // SQLite manages the fields of this struct itself, including an error text that it frees, so
  // they have to start as zero.
  memset(table, 0, sizeof(*table));
  *aTable = table;
  return SQLITE_OK;
}

int FsDisconnect(sqlite3_vtab* aTable) {
  sqlite3_free(aTable);
  return SQLITE_OK;
}

int FsBestIndex(sqlite3_vtab*, sqlite3_index_info* aInfo) {
  for (int i = 0; i < aInfo->nConstraint; ++i) {
    const auto& constraint = aInfo->aConstraint[i];
    if (constraint.usable && constraint.iColumn == 1) {
      if (constraint.op & SQLITE_INDEX_CONSTRAINT_EQ) {
        // argvIndex counts from 1, so the path arrives in FsFilter as aArgv[0]. The omit flag is
        // not set, so SQLite still compares the path column of each row with the condition.
        aInfo->aConstraintUsage[i].argvIndex = 1;
      }
      break;
    }
  }
  return SQLITE_OK;
}

int FsOpen(sqlite3_vtab*, sqlite3_vtab_cursor** aCursor) {
  DirectoryTableCursor* cursor = new DirectoryTableCursor();
  cursor->mEntries = nullptr;
  cursor->mName.SetVoid(true);
  // FsNext increments before a row is shown, so the first row gets id 0.
  cursor->mRowId = -1;
  *aCursor = &cursor->mBase;
  return SQLITE_OK;
}

int FsClose(sqlite3_vtab_cursor* aCursor) {
  DirectoryTableCursor* cursor = reinterpret_cast<DirectoryTableCursor*>(aCursor);
  if (cursor->mEntries) {
    cursor->mEntries->Release();
  }
  delete cursor;
  return SQLITE_OK;
}

int FsNext(sqlite3_vtab_cursor* aCursor) {
  DirectoryTableCursor* cursor = reinterpret_cast<DirectoryTableCursor*>(aCursor);
  RefPtr<bqIFile> entry;
  if (!cursor->mEntries || BQ_FAILED(cursor->mEntries->GetNextFile(getter_AddRefs(entry)))) {
    return SQLITE_ERROR;
  }
  // Success without an entry means that the directory is exhausted. For an empty directory this
  // happens in the first call from FsFilter, and the scan has no rows.
  if (!entry) {
    cursor->mName.SetVoid(true);
    return SQLITE_OK;
  }
  if (BQ_FAILED(entry->GetLeafName(cursor->mName))) {
    return SQLITE_ERROR;
  }
  cursor->mRowId++;
  return SQLITE_OK;
}

int FsFilter(sqlite3_vtab_cursor* aCursor, int, const char*, int aArgc, sqlite3_value** aArgv) {
  DirectoryTableCursor* cursor = reinterpret_cast<DirectoryTableCursor*>(aCursor);
  // Without a path there is nothing to list. A newly opened cursor has a void name, so the scan
  // ends at once.
  if (aArgc <= 0) {
    return SQLITE_OK;
  }
  bqString path;
  // The text is fetched before its byte count because this call may convert the value to UTF-16.
  // The count is then halved to get characters: 20 bytes are 10 characters. An SQL NULL gives a
  // null pointer and is read as an empty path.
  const char16_t* text = static_cast<const char16_t*>(sqlite3_value_text16(aArgv[0]));
  path.AssignChars(text ? text : u"", size_t(sqlite3_value_bytes16(aArgv[0])) / 2);
  RefPtr<bqIFile> directory;
  if (BQ_FAILED(BQ_NewLocalFile(path, getter_AddRefs(directory))) ||
      BQ_FAILED(directory->GetPath(cursor->mPath))) {
    return SQLITE_ERROR;
  }
  RefPtr<bqIDirectoryEnumerator> entries;
  if (BQ_FAILED(directory->GetDirectoryEntries(getter_AddRefs(entries))) || !entries) {
    return SQLITE_ERROR;
  }
  // SQLite may filter one cursor repeatedly, for instance on the inner side of a join, so the
  // earlier listing is released and the row ids start over. This waits until the new listing has
  // been opened.
  if (cursor->mEntries) {
    cursor->mEntries->Release();
  }
  cursor->mEntries = entries.forget();
  cursor->mRowId = -1;
  // xFilter has to leave the cursor on the first row or at the end, so the first step is taken
  // here.
  return FsNext(aCursor);
}

int FsEof(sqlite3_vtab_cursor* aCursor) {
  return reinterpret_cast<DirectoryTableCursor*>(aCursor)->mName.IsVoid();
}

int FsColumn(sqlite3_vtab_cursor* aCursor, sqlite3_context* aContext, int aColumn) {
  DirectoryTableCursor* cursor = reinterpret_cast<DirectoryTableCursor*>(aCursor);
  const bqString* value = aColumn == 0 ? &cursor->mName : aColumn == 1 ? &cursor->mPath : nullptr;
  if (value) {
    // The length is in bytes, two per character. SQLITE_TRANSIENT makes SQLite take its own copy,
    // which is needed because FsNext overwrites mName. The path is that of the listed directory,
    // the same in each row.
    sqlite3_result_text16(aContext, value->get(), int(value->Length() * 2), SQLITE_TRANSIENT);
  }
  return SQLITE_OK;
}

int FsRowid(sqlite3_vtab_cursor* aCursor, sqlite3_int64* aRowId) {
  *aRowId = reinterpret_cast<DirectoryTableCursor*>(aCursor)->mRowId;
  return SQLITE_OK;
}

sqlite3_module MakeFileSystemModule() {
  sqlite3_module module;
  // Methods left null count as not offered; without xUpdate the table is read-only.
  memset(&module, 0, sizeof(module));
  module.iVersion = 1;
  module.xCreate = FsConnect;
  module.xConnect = FsConnect;
  module.xBestIndex = FsBestIndex;
  module.xDisconnect = FsDisconnect;
  module.xDestroy = FsDisconnect;
  module.xOpen = FsOpen;
  module.xClose = FsClose;
  module.xFilter = FsFilter;
  module.xNext = FsNext;
  module.xEof = FsEof;
  module.xColumn = FsColumn;
  module.xRowid = FsRowid;
  return module;
}

// SQLite keeps the pointer given at registration instead of copying the struct, so the module
// needs static storage that outlasts the connections using it.
const sqlite3_module kFileSystemModule = MakeFileSystemModule();

}  // namespace

int registerFileSystemModule(sqlite3* aDB, const char* aName) {
  return sqlite3_create_module(aDB, aName, &kFileSystemModule, nullptr);
}

}  // namespace halvane::storage
