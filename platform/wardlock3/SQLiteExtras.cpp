// The additions of sqlite3_wardlock.h: carray, the two extension entry points and the Windows
// file-system layers over the host's.
#include <stdlib.h>
#include <string.h>

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/wardlock3/sqlite3_wardlock.h"
#include "platform/win/core/Paths.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_process.h"

namespace {

// The translating layers use sqlite3_create_filename and the filename accessors (3.32 and later).
constexpr int kFirstVersionWithFilenameApi = 3032000;

// ---- carray ------------------------------------------------------------------------------------

const char kCarrayBindType[] = "carray-bind";
// This tag marks a bare array, the one above a CarrayBinding. sqlite3_value_pointer gives null
// when the tag differs from the one used at binding, so neither is mistaken for the other.
const char kCarrayPointerType[] = "carray";

// One bound array. sqlite3_carray_bind allocates it, and SQLite releases it through
// DestroyCarrayBinding when the parameter is bound anew or the statement is finalized. mCount
// counts elements, not bytes, and mDestroy is null for an array that the caller keeps alive and
// frees.
struct CarrayBinding {
  void* mData;
  int mCount;
  int mFlags;
  void (*mDestroy)(void*);
};

void DestroyCarrayBinding(void* aBinding) {
  CarrayBinding* binding = static_cast<CarrayBinding*>(aBinding);
  if (binding->mDestroy && binding->mDestroy != SQLITE_TRANSIENT) {
    binding->mDestroy(binding->mData);
  }
  sqlite3_free(binding);
}

// A size of 0 marks a type that cannot be bound; sqlite3_carray_bind rejects it before it
// allocates anything.
size_t CarrayElementSize(int aFlags) {
  switch (aFlags) {
    case CARRAY_INT32:
      return sizeof(int32_t);
    case CARRAY_INT64:
      return sizeof(int64_t);
    case CARRAY_DOUBLE:
      return sizeof(double);
    case CARRAY_TEXT:
      return sizeof(char*);
    default:
      return 0;
  }
}

// A transient array is copied into the binding's own allocation; texts are copied after the
// pointer table, so that one free releases everything.
void* CopyCarray(const void* aData, int aCount, int aFlags) {
  // The first pass adds up the bytes, the second copies. With 8-byte pointers, {"ab", null} needs
  // 16 bytes of table, 3 for "ab" with its terminator and 1 spare for the null text, 20 in all;
  // "ab" lands at offset 16, and the null entry stays null.
  const size_t element = CarrayElementSize(aFlags);
  size_t total = element * size_t(aCount);
  if (aFlags == CARRAY_TEXT) {
    const char* const* texts = static_cast<const char* const*>(aData);
    for (int i = 0; i < aCount; ++i) {
      total += (texts[i] ? strlen(texts[i]) : 0) + 1;
    }
  }
  // sqlite3_malloc64 returns null for 0 bytes, which would look like a lack of memory, so an empty
  // array gets one byte.
  char* copy = static_cast<char*>(sqlite3_malloc64(total ? total : 1));
  if (!copy) {
    return nullptr;
  }
  if (aFlags != CARRAY_TEXT) {
    memcpy(copy, aData, element * size_t(aCount));
    return copy;
  }
  const char* const* texts = static_cast<const char* const*>(aData);
  char** table = reinterpret_cast<char**>(copy);
  char* next = copy + element * size_t(aCount);
  for (int i = 0; i < aCount; ++i) {
    if (!texts[i]) {
      table[i] = nullptr;
      continue;
    }
    const size_t length = strlen(texts[i]) + 1;
    memcpy(next, texts[i], length);
    table[i] = next;
    next += length;
  }
  return copy;
}

// mBase must come first, as SQLite hands back a sqlite3_vtab_cursor pointer that the methods cast
// to this type. mRowid counts from 1, so the element index is one less. mData is borrowed from the
// binding or the caller, and closing the cursor does not free it.
struct CarrayCursor {
  sqlite3_vtab_cursor mBase;
  sqlite3_int64 mRowid;
  void* mData;
  sqlite3_int64 mCount;
  int mType;
};

// The values are column numbers and must keep the order of the columns in CarrayConnect's CREATE
// TABLE.
enum CarrayColumn { kValue = 0, kPointer, kCount, kCtype };

int CarrayConnect(sqlite3* aDb, void*, int, const char* const*, sqlite3_vtab** aTable, char**) {
  // The hidden columns double as the arguments of a table-valued function: in carray(a, b, c)
  // SQLite turns a, b and c into equality constraints on pointer, count and ctype, which
  // CarrayBestIndex looks for.
  int rc = sqlite3_declare_vtab(
      aDb, "CREATE TABLE x(value,pointer hidden,count hidden,ctype hidden)");
  if (rc != SQLITE_OK) {
    return rc;
  }
  sqlite3_vtab* table = static_cast<sqlite3_vtab*>(sqlite3_malloc(sizeof(sqlite3_vtab)));
  if (!table) {
    return SQLITE_NOMEM;
  }
  memset(table, 0, sizeof(*table));
  sqlite3_vtab_config(aDb, SQLITE_VTAB_INNOCUOUS);
  *aTable = table;
  return SQLITE_OK;
}

int CarrayDisconnect(sqlite3_vtab* aTable) {
  sqlite3_free(aTable);
  return SQLITE_OK;
}

int CarrayOpen(sqlite3_vtab*, sqlite3_vtab_cursor** aCursor) {
  CarrayCursor* cursor = static_cast<CarrayCursor*>(sqlite3_malloc(sizeof(CarrayCursor)));
  if (!cursor) {
    return SQLITE_NOMEM;
  }
  memset(cursor, 0, sizeof(*cursor));
  *aCursor = &cursor->mBase;
  return SQLITE_OK;
}

int CarrayClose(sqlite3_vtab_cursor* aCursor) {
  sqlite3_free(aCursor);
  return SQLITE_OK;
}

int CarrayNext(sqlite3_vtab_cursor* aCursor) {
  reinterpret_cast<CarrayCursor*>(aCursor)->mRowid++;
  return SQLITE_OK;
}

int CarrayEof(sqlite3_vtab_cursor* aCursor) {
  CarrayCursor* cursor = reinterpret_cast<CarrayCursor*>(aCursor);
  // Rows run from 1 to mCount, so with mCount 0 the cursor is at its end right after CarrayFilter.
  return cursor->mRowid > cursor->mCount;
}

int CarrayColumnValue(sqlite3_vtab_cursor* aCursor, sqlite3_context* aContext, int aColumn) {
  CarrayCursor* cursor = reinterpret_cast<CarrayCursor*>(aCursor);
  const sqlite3_int64 index = cursor->mRowid - 1;
  switch (aColumn) {
    case kCount:
      sqlite3_result_int64(aContext, cursor->mCount);
      return SQLITE_OK;
    // Setting no result yields SQL NULL. These two columns exist to carry arguments in, and the
    // array's address is not shown to SQL.
    case kCtype:
    case kPointer:
      return SQLITE_OK;
    default:
      break;
  }
  if (!cursor->mData || index < 0 || index >= cursor->mCount) {
    return SQLITE_OK;
  }
  switch (cursor->mType) {
    case CARRAY_INT32:
      sqlite3_result_int(aContext, static_cast<int32_t*>(cursor->mData)[index]);
      break;
    case CARRAY_INT64:
      sqlite3_result_int64(aContext, static_cast<sqlite3_int64*>(cursor->mData)[index]);
      break;
    case CARRAY_DOUBLE:
      sqlite3_result_double(aContext, static_cast<double*>(cursor->mData)[index]);
      break;
    case CARRAY_TEXT: {
      const char* text = static_cast<char**>(cursor->mData)[index];
      if (text) {
        // The -1 measures the text up to its terminator. SQLITE_TRANSIENT makes SQLite take its
        // own copy, since the array may be released before the result is.
        sqlite3_result_text(aContext, text, -1, SQLITE_TRANSIENT);
      }
      break;
    }
    default:
      break;
  }
  return SQLITE_OK;
}

int CarrayRowid(sqlite3_vtab_cursor* aCursor, sqlite3_int64* aRowid) {
  *aRowid = reinterpret_cast<CarrayCursor*>(aCursor)->mRowid;
  return SQLITE_OK;
}

int CarrayTypeFromName(const unsigned char* aName) {
  // The position found is used as the CARRAY_ type itself, so the names must stay in the order of
  // those constants. The comparison ignores case, and a null name gives -1.
  static const char* const kNames[] = {"int32", "int64", "double", "char*"};
  for (int i = 0; i < 4; ++i) {
    if (aName && sqlite3_stricmp(reinterpret_cast<const char*>(aName), kNames[i]) == 0) {
      return i;
    }
  }
  return -1;
}

// idxNum: 1 = one bound array, 2 = pointer and count, 3 = pointer, count and type.
int CarrayFilter(sqlite3_vtab_cursor* aCursor, int aIdxNum, const char*, int aArgc,
                 sqlite3_value** aArgv) {
  CarrayCursor* cursor = reinterpret_cast<CarrayCursor*>(aCursor);
  // Reset first because SQLite may filter one cursor repeatedly. With idxNum 0 nothing below
  // applies, and the scan is then empty instead of reading an earlier array. The type stays int32
  // unless a binding or a name says otherwise.
  cursor->mData = nullptr;
  cursor->mCount = 0;
  cursor->mType = CARRAY_INT32;
  if (aIdxNum == 1 && aArgc >= 1) {
    CarrayBinding* binding =
        static_cast<CarrayBinding*>(sqlite3_value_pointer(aArgv[0], kCarrayBindType));
    if (binding) {
      cursor->mData = binding->mData;
      cursor->mCount = binding->mCount;
      cursor->mType = binding->mFlags;
    }
  } else if (aIdxNum >= 2 && aArgc >= 2) {
    cursor->mData = sqlite3_value_pointer(aArgv[0], kCarrayPointerType);
    cursor->mCount = cursor->mData ? sqlite3_value_int64(aArgv[1]) : 0;
    if (aIdxNum == 3 && aArgc >= 3) {
      const int type = CarrayTypeFromName(sqlite3_value_text(aArgv[2]));
      if (type < 0) {
        aCursor->pVtab->zErrMsg =
            sqlite3_mprintf("unknown datatype: %Q", sqlite3_value_text(aArgv[2]));
        return SQLITE_ERROR;
      }
      cursor->mType = type;
    }
  }
  if (cursor->mCount < 0) {
    cursor->mCount = 0;
  }
  cursor->mRowid = 1;
  return SQLITE_OK;
}

int CarrayBestIndex(sqlite3_vtab*, sqlite3_index_info* aInfo) {
  int pointerConstraint = -1, countConstraint = -1, typeConstraint = -1;
  for (int i = 0; i < aInfo->nConstraint; ++i) {
    const auto& constraint = aInfo->aConstraint[i];
    if (!constraint.usable || constraint.op != SQLITE_INDEX_CONSTRAINT_EQ) {
      continue;
    }
    if (constraint.iColumn == kPointer) pointerConstraint = i;
    if (constraint.iColumn == kCount) countConstraint = i;
    if (constraint.iColumn == kCtype) typeConstraint = i;
  }
  if (pointerConstraint < 0) {
    // Without an array there is nothing to scan, so the huge cost steers the planner towards a
    // plan that supplies the pointer.
    aInfo->estimatedCost = 2147483647.0;
    aInfo->estimatedRows = 2147483647;
    aInfo->idxNum = 0;
    return SQLITE_OK;
  }
  aInfo->estimatedCost = 1.0;
  aInfo->estimatedRows = 100;
  // An argvIndex of 1 makes this value aArgv[0] in CarrayFilter. omit asks SQLite not to test the
  // constraint again on each row, a test that could not succeed because CarrayColumnValue gives
  // NULL for pointer.
  aInfo->aConstraintUsage[pointerConstraint].argvIndex = 1;
  aInfo->aConstraintUsage[pointerConstraint].omit = 1;
  aInfo->idxNum = 1;
  if (countConstraint >= 0) {
    aInfo->aConstraintUsage[countConstraint].argvIndex = 2;
    aInfo->aConstraintUsage[countConstraint].omit = 1;
    aInfo->idxNum = 2;
    if (typeConstraint >= 0) {
      aInfo->aConstraintUsage[typeConstraint].argvIndex = 3;
      aInfo->aConstraintUsage[typeConstraint].omit = 1;
      aInfo->idxNum = 3;
    }
  }
  return SQLITE_OK;
}

sqlite3_module MakeCarrayModule() {
  sqlite3_module module;
  memset(&module, 0, sizeof(module));
  module.xConnect = CarrayConnect;  // eponymous only: no xCreate
  module.xBestIndex = CarrayBestIndex;
  module.xDisconnect = CarrayDisconnect;
  module.xOpen = CarrayOpen;
  module.xClose = CarrayClose;
  module.xFilter = CarrayFilter;
  module.xNext = CarrayNext;
  module.xEof = CarrayEof;
  module.xColumn = CarrayColumnValue;
  module.xRowid = CarrayRowid;
  return module;
}

// SQLite keeps this address for each connection that registers the module, so the object needs
// static storage.
const sqlite3_module kCarrayModule = MakeCarrayModule();

int RegisterCarray(sqlite3* aDb, char**, const sqlite3_api_routines*) {
  return sqlite3_create_module(aDb, "carray", &kCarrayModule, nullptr);
}

// ---- Windows file-system layers ----------------------------------------------------------------

// The file as SQLite sees it: our methods, the translated name the lower file keeps pointing at,
// then the lower file.
struct WinFile {
  // Must stay first, because SQLite treats the whole record as a sqlite3_file. The lower file sits
  // directly behind the record, in the one allocation whose size szOsFile announces.
  const sqlite3_io_methods* pMethods;
  sqlite3_file* mLower;
  char* mHostName;
  // Tells FreeHostName which allocator the name came from: sqlite3_create_filename for a main
  // database, sqlite3_mprintf for other files.
  bool mHostNameIsFilename;
};

// "/C:/x", as SQLite leaves a "file:/C:/x" URI on a host that is not Windows, is "C:/x".
std::u16string_view DropSlashBeforeDrive(std::u16string_view aPath) {
  // The result is a view into the caller's string, which must outlive it. "/tmp/x" passes
  // unchanged, as its third character is not a colon.
  if (aPath.size() >= 3 && aPath[0] == u'/' && aPath[2] == u':' &&
      ((aPath[1] >= u'A' && aPath[1] <= u'Z') || (aPath[1] >= u'a' && aPath[1] <= u'z'))) {
    aPath.remove_prefix(1);
  }
  return aPath;
}

// aHostPath is written only on success. A path that resolves to a volume itself, rather than to
// something on it, counts as a failure.
bool ToHostPath(const char* aWindowsPath, std::string& aHostPath) {
  std::u16string wide = winpal::HostToUtf16(aWindowsPath);
  winpal::ResolvedPath resolved;
  DWORD error = 0;
  if (!winpal::ResolveWindowsPath(DropSlashBeforeDrive(wide), resolved, error) ||
      resolved.mIsVolume) {
    return false;
  }
  aHostPath = std::move(resolved.mHostPath);
  return true;
}

void FreeHostName(WinFile* aFile) {
  if (aFile->mHostNameIsFilename) {
    sqlite3_free_filename(aFile->mHostName);
  } else {
    sqlite3_free(aFile->mHostName);
  }
  aFile->mHostName = nullptr;
}

int WinClose(sqlite3_file* aFile) {
  WinFile* file = reinterpret_cast<WinFile*>(aFile);
  int rc = SQLITE_OK;
  if (file->mLower->pMethods) {
    // The lower close comes first, since the lower file still points at the host name; freeing the
    // name earlier would leave it with a dangling pointer. A lower file without methods was never
    // opened and needs no close.
    rc = file->mLower->pMethods->xClose(file->mLower);
  }
  FreeHostName(file);
  return rc;
}

// The forwards below change only the file argument. They do not test the lower method table for
// null, because Open installs kWinIoMethods only when the lower file has received its own.
#define WIN_LOWER(aFile) (reinterpret_cast<WinFile*>(aFile)->mLower)

int WinRead(sqlite3_file* f, void* b, int n, sqlite3_int64 o) {
  return WIN_LOWER(f)->pMethods->xRead(WIN_LOWER(f), b, n, o);
}
int WinWrite(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return WIN_LOWER(f)->pMethods->xWrite(WIN_LOWER(f), b, n, o);
}
int WinTruncate(sqlite3_file* f, sqlite3_int64 s) {
  return WIN_LOWER(f)->pMethods->xTruncate(WIN_LOWER(f), s);
}
int WinSync(sqlite3_file* f, int fl) { return WIN_LOWER(f)->pMethods->xSync(WIN_LOWER(f), fl); }
int WinFileSize(sqlite3_file* f, sqlite3_int64* s) {
  return WIN_LOWER(f)->pMethods->xFileSize(WIN_LOWER(f), s);
}
int WinLock(sqlite3_file* f, int l) { return WIN_LOWER(f)->pMethods->xLock(WIN_LOWER(f), l); }
int WinUnlock(sqlite3_file* f, int l) { return WIN_LOWER(f)->pMethods->xUnlock(WIN_LOWER(f), l); }
int WinCheckReservedLock(sqlite3_file* f, int* r) {
  return WIN_LOWER(f)->pMethods->xCheckReservedLock(WIN_LOWER(f), r);
}
int WinFileControl(sqlite3_file* f, int op, void* a) {
  return WIN_LOWER(f)->pMethods->xFileControl(WIN_LOWER(f), op, a);
}
int WinSectorSize(sqlite3_file* f) { return WIN_LOWER(f)->pMethods->xSectorSize(WIN_LOWER(f)); }
int WinDeviceCharacteristics(sqlite3_file* f) {
  return WIN_LOWER(f)->pMethods->xDeviceCharacteristics(WIN_LOWER(f));
}
int WinShmMap(sqlite3_file* f, int r, int s, int e, void volatile** p) {
  return WIN_LOWER(f)->pMethods->xShmMap(WIN_LOWER(f), r, s, e, p);
}
int WinShmLock(sqlite3_file* f, int o, int n, int fl) {
  return WIN_LOWER(f)->pMethods->xShmLock(WIN_LOWER(f), o, n, fl);
}
void WinShmBarrier(sqlite3_file* f) { WIN_LOWER(f)->pMethods->xShmBarrier(WIN_LOWER(f)); }
int WinShmUnmap(sqlite3_file* f, int d) {
  return WIN_LOWER(f)->pMethods->xShmUnmap(WIN_LOWER(f), d);
}
int WinFetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) {
  return WIN_LOWER(f)->pMethods->xFetch(WIN_LOWER(f), o, n, p);
}
int WinUnfetch(sqlite3_file* f, sqlite3_int64 o, void* p) {
  return WIN_LOWER(f)->pMethods->xUnfetch(WIN_LOWER(f), o, p);
}

#undef WIN_LOWER

const sqlite3_io_methods kWinIoMethods = {
    3,          WinClose,     WinRead,      WinWrite,       WinTruncate,
    WinSync,    WinFileSize,  WinLock,      WinUnlock,      WinCheckReservedLock,
    WinFileControl, WinSectorSize, WinDeviceCharacteristics, WinShmMap, WinShmLock,
    WinShmBarrier,  WinShmUnmap,   WinFetch,     WinUnfetch};

// The main database's name is rebuilt with sqlite3_create_filename, so that its URI parameters
// and its journal and log names travel with the host path.
char* MakeHostMainName(const char* aName) {
  std::string host, journal, wal;
  if (!ToHostPath(aName, host)) {
    return nullptr;
  }
  // These accessors read the memory around the name, so aName must be the very pointer SQLite
  // passed to Open for a main database, not a copy of its text.
  const char* journalName = sqlite3_filename_journal(aName);
  const char* walName = sqlite3_filename_wal(aName);
  if ((journalName && *journalName && !ToHostPath(journalName, journal)) ||
      (walName && *walName && !ToHostPath(walName, wal))) {
    return nullptr;
  }
  std::vector<const char*> params;
  for (int i = 0;; ++i) {
    // Keys and values alternate in params, while the count passed on is that of pairs:
    // "?cache=shared&mode=ro" gives four strings and 4 / 2 = 2.
    const char* key = sqlite3_uri_key(aName, i);
    if (!key) {
      break;
    }
    params.push_back(key);
    const char* value = sqlite3_uri_parameter(aName, key);
    params.push_back(value ? value : "");
  }
  sqlite3_filename made = sqlite3_create_filename(host.c_str(), journal.c_str(), wal.c_str(),
                                                  int(params.size() / 2), params.data());
  return const_cast<char*>(made);
}

int WinFullPathname(sqlite3_vfs*, const char* aName, int aSize, char* aOut) {
  std::u16string wide = winpal::HostToUtf16(aName);
  std::u16string full;
  DWORD error = 0;
  // The full name stays a Windows path. SQLite keeps it and derives the journal and log names from
  // it; Open, Delete and Access translate to a host path at the moment a file is touched.
  if (!winpal::FullWindowsPath(DropSlashBeforeDrive(wide), full, error)) {
    return SQLITE_CANTOPEN;
  }
  const std::string text = winpal::Utf16ToHost(full);
  if (aSize <= 0 || text.size() + 1 > size_t(aSize)) {
    return SQLITE_CANTOPEN;
  }
  memcpy(aOut, text.c_str(), text.size() + 1);
  return SQLITE_OK;
}

// Extensions are loaded by LoadLibraryW's rule, so "wardlock3.dll" is this library.
void* WinDlOpen(sqlite3_vfs*, const char* aName) {
  std::u16string wide = winpal::HostToUtf16(aName);
  return reinterpret_cast<void*>(LoadLibraryW(reinterpret_cast<LPCWSTR>(wide.c_str())));
}

void WinDlError(sqlite3_vfs*, int aSize, char* aOut) {
  if (aSize > 0) {
    snprintf(aOut, size_t(aSize), "the library could not be loaded");
  }
}

void (*WinDlSym(sqlite3_vfs*, void* aHandle, const char* aSymbol))(void) {
  return reinterpret_cast<void (*)(void)>(GetProcAddress(static_cast<HMODULE>(aHandle), aSymbol));
}

void WinDlClose(sqlite3_vfs*, void* aHandle) { FreeLibrary(static_cast<HMODULE>(aHandle)); }

// One translating layer per host layer. The methods find their host layer by the layer they
// belong to, never through the record they are called with: other layers copy these methods
// into records of their own, as they copy any Windows layer's.
template <int kLayer>
struct WinLayer {
  static inline sqlite3_vfs* sLower = nullptr;
  static inline sqlite3_vfs sVfs;

  static int Open(sqlite3_vfs*, const char* aName, sqlite3_file* aFile, int aFlags,
                  int* aOutFlags) {
    WinFile* file = reinterpret_cast<WinFile*>(aFile);
    // Cleared before anything can fail: SQLite calls xClose after a failed xOpen only if pMethods
    // is set, so the early return below must leave it null.
    file->pMethods = nullptr;
    file->mLower = reinterpret_cast<sqlite3_file*>(file + 1);
    file->mLower->pMethods = nullptr;
    file->mHostName = nullptr;
    file->mHostNameIsFilename = false;
    // A null aName skips this block and reaches the lower layer as null, which asks it for a
    // temporary file under a name of its own choosing.
    if (aName) {
      if (aFlags & SQLITE_OPEN_MAIN_DB) {
        file->mHostName = MakeHostMainName(aName);
        file->mHostNameIsFilename = true;
      } else {
        std::string host;
        if (ToHostPath(aName, host)) {
          file->mHostName = sqlite3_mprintf("%s", host.c_str());
        }
      }
      if (!file->mHostName) {
        return SQLITE_CANTOPEN;
      }
    }
    int rc = sLower->xOpen(sLower, file->mHostName, file->mLower, aFlags, aOutFlags);
    // The lower file's methods decide, not rc: SQLite closes a file whose methods are set even if
    // the open failed, and WinClose then frees the name. Without methods no close will come, so
    // the name is freed here.
    if (file->mLower->pMethods) {
      file->pMethods = &kWinIoMethods;
    } else {
      FreeHostName(file);
    }
    return rc;
  }
  static int Delete(sqlite3_vfs*, const char* aName, int aSyncDir) {
    std::string host;
    if (!ToHostPath(aName, host)) {
      // A name that does not translate is reported as a missing file, an outcome SQLite can pass
      // over when it deletes a journal.
      return SQLITE_IOERR_DELETE_NOENT;
    }
    return sLower->xDelete(sLower, host.c_str(), aSyncDir);
  }
  static int Access(sqlite3_vfs*, const char* aName, int aFlags, int* aResult) {
    std::string host;
    if (!ToHostPath(aName, host)) {
      *aResult = 0;
      return SQLITE_OK;
    }
    return sLower->xAccess(sLower, host.c_str(), aFlags, aResult);
  }
  static int Randomness(sqlite3_vfs*, int n, char* o) { return sLower->xRandomness(sLower, n, o); }
  static int Sleep(sqlite3_vfs*, int us) { return sLower->xSleep(sLower, us); }
  static int CurrentTime(sqlite3_vfs*, double* t) { return sLower->xCurrentTime(sLower, t); }
  static int GetLastError(sqlite3_vfs*, int n, char* o) {
    return sLower->xGetLastError ? sLower->xGetLastError(sLower, n, o) : 0;
  }
  static int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* t) {
    return sLower->xCurrentTimeInt64(sLower, t);
  }

  // Registers the layer over aLowerName; the record lives for the process.
  static int Register(const char* aName, const char* aLowerName, bool aMakeDefault) {
    // A layer already registered under this name is kept and counts as success; sLower and sVfs
    // then stay as they were.
    if (sqlite3_vfs_find(aName)) {
      return SQLITE_OK;
    }
    sLower = sqlite3_vfs_find(aLowerName);
    if (!sLower) {
      return SQLITE_ERROR;
    }
    sqlite3_vfs& vfs = sVfs;
    memset(&vfs, 0, sizeof(vfs));
    vfs.iVersion = 2;
    // SQLite allocates this many bytes for each file, which is what makes room for the lower file
    // behind WinFile. With a 32-byte WinFile and a lower size of 120, that is 152 bytes.
    vfs.szOsFile = int(sizeof(WinFile)) + sLower->szOsFile;
    vfs.mxPathname = sLower->mxPathname;
    // Only the pointer is stored, so aName must live as long as the layer; the callers below pass
    // string literals.
    vfs.zName = aName;
    vfs.xOpen = Open;
    vfs.xDelete = Delete;
    vfs.xAccess = Access;
    vfs.xFullPathname = WinFullPathname;
    vfs.xDlOpen = WinDlOpen;
    vfs.xDlError = WinDlError;
    vfs.xDlSym = WinDlSym;
    vfs.xDlClose = WinDlClose;
    vfs.xRandomness = Randomness;
    vfs.xSleep = Sleep;
    vfs.xCurrentTime = CurrentTime;
    vfs.xGetLastError = GetLastError;
    vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    return sqlite3_vfs_register(&vfs, aMakeDefault ? 1 : 0);
  }
};

}  // namespace

WARDLOCK_BEGIN_EXTERN_C

int sqlite3_carray_bind(sqlite3_stmt* aStmt, int aIndex, void* aData, int aCount, int aFlags,
                        void (*aDestroy)(void*)) {
  // The array is handed over whatever the result, so aDestroy runs on the failure paths too.
  // SQLITE_TRANSIENT is a marker value, not a function, and must not be called; null means there
  // is nothing to run.
  if (aCount < 0 || CarrayElementSize(aFlags) == 0) {
    if (aDestroy && aDestroy != SQLITE_TRANSIENT) {
      aDestroy(aData);
    }
    return SQLITE_ERROR;
  }
  CarrayBinding* binding = static_cast<CarrayBinding*>(sqlite3_malloc(sizeof(CarrayBinding)));
  if (!binding) {
    if (aDestroy && aDestroy != SQLITE_TRANSIENT) {
      aDestroy(aData);
    }
    return SQLITE_NOMEM;
  }
  binding->mCount = aCount;
  binding->mFlags = aFlags;
  if (aDestroy == SQLITE_TRANSIENT) {
    binding->mData = CopyCarray(aData, aCount, aFlags);
    binding->mDestroy = sqlite3_free;
    if (!binding->mData) {
      sqlite3_free(binding);
      return SQLITE_NOMEM;
    }
  } else {
    binding->mData = aData;
    binding->mDestroy = aDestroy;
  }
  // From here on SQLite owns binding: it runs DestroyCarrayBinding even when the bind itself
  // fails, so freeing binding after this call would free it twice.
  return sqlite3_bind_pointer(aStmt, aIndex, binding, kCarrayBindType, DestroyCarrayBinding);
}

int sqlite3_fts5_init(sqlite3*, char**, const sqlite3_api_routines*) { return SQLITE_OK; }

int sqlite3_vec_init(sqlite3*, char** aErrMsg, const sqlite3_api_routines*) {
  if (aErrMsg) {
    *aErrMsg = sqlite3_mprintf("vec extension not available");
  }
  return SQLITE_ERROR;
}

int wardlock3_RegisterSQLiteExtras(void) {
  static std::once_flag sOnce;
  static int sResult = SQLITE_OK;
  // Runs once per process; the outcome, failure included, stays in sResult and is what later
  // callers get. Each step runs only if the ones before it succeeded, and layers registered before
  // a failure stay registered.
  std::call_once(sOnce, [] {
    // SQLite packs its version as major * 1000000 + minor * 1000 + patch, so 3.31.1 is 3031001 and
    // falls below the limit.
    if (sqlite3_libversion_number() < kFirstVersionWithFilenameApi) {
      sResult = SQLITE_ERROR;
      return;
    }
    // As the default layer, this one serves connections that are opened without naming a layer.
    sResult = WinLayer<0>::Register("win32", "unix", true);
    if (sResult == SQLITE_OK) {
      sResult = WinLayer<1>::Register("win32-none", "unix-none", false);
    }
    if (sResult == SQLITE_OK) {
      // Stand-in: the host's exclusive locking is a layer of its own, so the exclusive base layer
      // lies over this translating layer rather than over "win32".
      sResult = WinLayer<2>::Register("win32-excl", "unix-excl", false);
    }
    if (sResult == SQLITE_OK) {
      // SQLite will call RegisterCarray for each connection opened from now on; connections
      // already open do not gain carray. The cast only fits the generic type this call takes, as
      // SQLite calls the function with its real signature.
      sResult = sqlite3_auto_extension(reinterpret_cast<void (*)(void)>(RegisterCarray));
    }
  });
  return sResult;
}

WARDLOCK_END_EXTERN_C
