/*
 * Layers an SQLite VFS over another one and keeps database pages encrypted on disk. ObfsOpen
 * chooses per file: it either hands the file to the lower VFS directly or sets up an EncryptedFile
 * with the lower file's record behind it. Whole pages are then encrypted in ObfsWrite and
 * decrypted in ObfsRead, with nonce and tag in the page's reserved last 32 bytes, so sizes and
 * offsets stay the same. Smaller pieces, such as log headers, pass unchanged, as do pages during a
 * checkpoint. Journal and log files use their database's key and are linked to it as partners.
 */
#include "storage/ObfuscatingVFS.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <span>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/win/ucrt.h"
#include "storage/ChaChaPolyCipher.h"
#include "storage/DatabaseKeyStore.h"
#include "storage/StorageVFS.h"

#ifndef SQLITE_IOCAP_SUBPAGE_READ
#define SQLITE_IOCAP_SUBPAGE_READ 0x00008000
#endif

namespace halvane::storage {

namespace {

LazyLogModuleHandle sEncryptionLog("SQLiteEncryption");

constexpr char kMagic[16] = {'S', 'Q', 'L', 'i', 't', 'e', ' ', 'f',
                             'o', 'r', 'm', 'a', 't', ' ', '3', '\0'};
constexpr int kPage = kEncryptedPageSize;
constexpr int kTrailer = kPage - kEncryptedReservedBytes;  // 8160
// The first 32 bytes of page 1 stay in clear, so that KindOf and SQLite can read the page size and
// the reserved bytes without a key.
constexpr int kClearHeader = 32;
constexpr int kWalFrameHeader = 24;

// Lives in raw memory that SQLite allocates from szOsFile, so no constructor or destructor runs:
// ObfsOpen fills it and ObfsClose releases what it owns. pMethods must stay first, as SQLite sees
// this record as an sqlite3_file, and lowerFile() is the lower VFS's record right behind it.
struct EncryptedFile {
  const sqlite3_io_methods* pMethods;
  const char* name;
  // True between SQLite's checkpoint start and done notices; page reads and writes then pass raw.
  bool inCheckpoint;
  // Links a journal or log with its database, so that a checkpoint notice to one sets inCheckpoint
  // in both.
  EncryptedFile* partner;
  uint8_t* pageBuffer;
  ChaChaPolyCipher* encryptor;
  ChaChaPolyCipher* decryptor;
  // True when the key came from the URI or from the database file; the key field is filled only
  // then. With a key from the store, journal and log ask the store for themselves.
  bool keyInheritable;
  uint8_t key[32];

  sqlite3_file* lowerFile() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
static_assert(sizeof(EncryptedFile) % alignof(max_align_t) == 0 ||
                  sizeof(EncryptedFile) % 8 == 0,
              "the lower file record follows aligned");

EncryptedFile* AsEncrypted(sqlite3_file* aFile) { return reinterpret_cast<EncryptedFile*>(aFile); }
sqlite3_file* Lower(sqlite3_file* aFile) { return AsEncrypted(aFile)->lowerFile(); }
sqlite3_vfs* LowerVfs(sqlite3_vfs* aVfs) { return static_cast<sqlite3_vfs*>(aVfs->pAppData); }

enum class HeaderKind { kUnrecognised, kPlaintext, kEncrypted };

// Needs 24 bytes; fewer, as in an empty file, are unrecognised. Bytes 16-17 hold the page size
// big-endian, so 0x20 0x00 is 8192, and byte 20 the reserved bytes per page. An SQLite header with
// other values there counts as plaintext.
HeaderKind KindOf(const uint8_t* aHeader, size_t aLength) {
  if (aLength < 24 || memcmp(aHeader, kMagic, 16) != 0) {
    return HeaderKind::kUnrecognised;
  }
  if (aHeader[16] == 0x20 && aHeader[17] == 0x00 && aHeader[20] == kEncryptedReservedBytes) {
    return HeaderKind::kEncrypted;
  }
  return HeaderKind::kPlaintext;
}

// Writes up to index 55, so aAmount must be at least 56; ObfsRead calls it with 100 or more. It
// presents an empty file as a database with 8192-byte pages, 32 reserved bytes and write-ahead
// logging (the two 2s), so that SQLite leaves room for nonce and tag from the first page on.
void FillEmptyHeader(uint8_t* aBuffer, int aAmount) {
  memset(aBuffer, 0, size_t(aAmount));
  memcpy(aBuffer, kMagic, 16);
  aBuffer[16] = 0x20;
  aBuffer[17] = 0x00;
  aBuffer[18] = 2;
  aBuffer[19] = 2;
  aBuffer[20] = kEncryptedReservedBytes;
  aBuffer[21] = 64;
  aBuffer[22] = 32;
  aBuffer[23] = 32;
  aBuffer[27] = 1;  // change counter
  aBuffer[31] = 1;  // pages
  aBuffer[55] = 1;  // largest root page: auto-vacuum
}

// Decrypts one page in place; page 1 keeps its first 32 bytes.
bool DecryptPage(ChaChaPolyCipher* aDecryptor, uint8_t* aPage) {
  // Page 1 is known by its content, not its offset, because in a journal or log it lies elsewhere;
  // ObfsWrite uses the same test. For it 8160 - 32 = 8128 bytes are decrypted, for other pages
  // 8160. The tag check fails on altered text or a wrong key.
  const int start = memcmp(aPage, kMagic, 16) == 0 ? kClearHeader : 0;
  std::span<uint8_t> text(aPage + start, size_t(kTrailer - start));
  return BQ_SUCCEEDED(aDecryptor->Cipher(std::span<uint8_t, 32>(aPage + kTrailer, 32), text, text));
}

// ---- I/O methods ----------------------------------------------------------------------------

int ObfsClose(sqlite3_file* aFile) {
  EncryptedFile* file = AsEncrypted(aFile);
  if (file->partner) {
    file->partner->partner = nullptr;
    file->partner = nullptr;
  }
  sqlite3_free(file->pageBuffer);
  file->pageBuffer = nullptr;
  delete file->decryptor;
  delete file->encryptor;
  file->decryptor = nullptr;
  file->encryptor = nullptr;
  explicit_bzero(file->key, sizeof(file->key));
  sqlite3_file* lower = file->lowerFile();
  int rc = SQLITE_OK;
  if (lower->pMethods) {
    rc = lower->pMethods->xClose(lower);
    lower->pMethods = nullptr;
  }
  return rc;
}

int ObfsRead(sqlite3_file* aFile, void* aBuffer, int aAmount, sqlite3_int64 aOffset) {
  EncryptedFile* file = AsEncrypted(aFile);
  sqlite3_file* lower = file->lowerFile();
  auto* buffer = static_cast<uint8_t*>(aBuffer);
  // These are bytes 24 to 39, and only those up to 31 are in clear, so page 1 is read and
  // decrypted whole to answer. If no complete page 1 can be read, the ordinary read below decides.
  if (aAmount == 16 && aOffset == 24 && !file->inCheckpoint) {
    // SQLite's look at the change counter and page count of page 1 without reading it whole.
    uint8_t page[kPage];
    if (lower->pMethods->xRead(lower, page, kPage, 0) == SQLITE_OK &&
        memcmp(page, kMagic, 16) == 0) {
      const bool ok = DecryptPage(file->decryptor, page);
      if (ok) {
        memcpy(buffer, page + 24, 16);
      }
      explicit_bzero(page, sizeof(page));
      return ok ? SQLITE_OK : SQLITE_IOERR;
    }
    explicit_bzero(page, sizeof(page));
  }
  int rc = lower->pMethods->xRead(lower, aBuffer, aAmount, aOffset);
  if (rc == SQLITE_IOERR_SHORT_READ && aOffset == 0 && aAmount >= 100) {
    // A new database takes its geometry from here; a file cut short is no new database.
    sqlite3_int64 size = 0;
    if (lower->pMethods->xFileSize(lower, &size) != SQLITE_OK || size != 0) {
      return SQLITE_IOERR;
    }
    FillEmptyHeader(buffer, aAmount);
    return SQLITE_OK;
  }
  const bool wholePage = aAmount == kPage || aAmount == kPage + kWalFrameHeader;
  if (rc == SQLITE_IOERR_SHORT_READ && wholePage && !file->inCheckpoint) {
    // A page cut short would reach SQLite as raw file bytes; only a read wholly past the end
    // (all zeros) is the plain short read SQLite expects.
    sqlite3_int64 size = 0;
    // With page 3 at offset 16384, a file of 20000 bytes holds part of it and gives an I/O error,
    // while one of 16384 ends before it and gives the short read.
    if (lower->pMethods->xFileSize(lower, &size) != SQLITE_OK || size > aOffset) {
      return SQLITE_IOERR;
    }
    return rc;
  }
  if (rc != SQLITE_OK) {
    return rc;
  }
  if (wholePage && !file->inCheckpoint) {
    // In a log frame the page follows the 24-byte header: for 8216 bytes read it starts at buffer
    // + 24. The frame header was stored in clear.
    uint8_t* page = buffer + aAmount - kPage;
    if (!DecryptPage(file->decryptor, page)) {
      return SQLITE_IOERR;
    }
    // SQLite gets zeros in the reserved bytes and not the nonce and tag, which change with each
    // write.
    memset(page + kTrailer, 0, kEncryptedReservedBytes);
  }
  return SQLITE_OK;
}

int ObfsWrite(sqlite3_file* aFile, const void* aData, int aAmount, sqlite3_int64 aOffset) {
  EncryptedFile* file = AsEncrypted(aFile);
  sqlite3_file* lower = file->lowerFile();
  // Anything but a whole page, such as a log or journal header, goes through as it is. During a
  // checkpoint the page comes from the log, still encrypted because ObfsRead did not decrypt it,
  // and a second encryption would make it unreadable.
  if (aAmount != kPage || file->inCheckpoint) {
    return lower->pMethods->xWrite(lower, aData, aAmount, aOffset);
  }
  if (!file->pageBuffer) {
    file->pageBuffer = static_cast<uint8_t*>(sqlite3_malloc64(kPage));
    if (!file->pageBuffer) {
      return SQLITE_IOERR;
    }
  }
  const auto* data = static_cast<const uint8_t*>(aData);
  int start = 0;
  if (memcmp(data, kMagic, 16) == 0) {
    // Page 1 must reserve 32 bytes per page, or the trailer would overwrite page content.
    if (data[20] != kEncryptedReservedBytes) {
      return SQLITE_IOERR;
    }
    memcpy(file->pageBuffer, data, kClearHeader);
    start = kClearHeader;
  }
  // The caller's buffer is const and SQLite may go on using it, so the result goes to pageBuffer.
  // Cipher fills all 32 trailer bytes; what SQLite had in the reserved bytes is not stored.
  if (BQ_FAILED(file->encryptor->Cipher(
          std::span<uint8_t, 32>(file->pageBuffer + kTrailer, 32),
          std::span<const uint8_t>(data + start, size_t(kTrailer - start)),
          std::span<uint8_t>(file->pageBuffer + start, size_t(kTrailer - start))))) {
    return SQLITE_IOERR;
  }
  return lower->pMethods->xWrite(lower, file->pageBuffer, kPage, aOffset);
}

int ObfsTruncate(sqlite3_file* aFile, sqlite3_int64 aSize) {
  // Forwarded unchanged, like the calls below: an encrypted page is as long as a plain one.
  return Lower(aFile)->pMethods->xTruncate(Lower(aFile), aSize);
}
int ObfsSync(sqlite3_file* aFile, int aFlags) {
  return Lower(aFile)->pMethods->xSync(Lower(aFile), aFlags);
}
int ObfsFileSize(sqlite3_file* aFile, sqlite3_int64* aSize) {
  return Lower(aFile)->pMethods->xFileSize(Lower(aFile), aSize);
}
int ObfsLock(sqlite3_file* aFile, int aLevel) {
  return Lower(aFile)->pMethods->xLock(Lower(aFile), aLevel);
}
int ObfsUnlock(sqlite3_file* aFile, int aLevel) {
  return Lower(aFile)->pMethods->xUnlock(Lower(aFile), aLevel);
}
int ObfsCheckReservedLock(sqlite3_file* aFile, int* aResult) {
  return Lower(aFile)->pMethods->xCheckReservedLock(Lower(aFile), aResult);
}

int ObfsFileControl(sqlite3_file* aFile, int aOp, void* aArg) {
  EncryptedFile* file = AsEncrypted(aFile);
  sqlite3_file* lower = file->lowerFile();
  if (aOp == SQLITE_FCNTL_PRAGMA) {
    char** args = static_cast<char**>(aArg);
    if (args[1] && !strcasecmp(args[1], "page_size") && args[2]) {
      return SQLITE_OK;  // the page size of an encrypted database is fixed
    }
  } else if (aOp == SQLITE_FCNTL_CKPT_START || aOp == SQLITE_FCNTL_CKPT_DONE) {
    // Checkpoints copy encrypted log pages into the database as they are.
    file->inCheckpoint = aOp == SQLITE_FCNTL_CKPT_START;
    if (file->partner) {
      file->partner->inCheckpoint = file->inCheckpoint;
    }
  }
  int rc = lower->pMethods->xFileControl(lower, aOp, aArg);
  if (aOp == SQLITE_FCNTL_VFSNAME && rc == SQLITE_OK) {
    // The %z format frees the old name after using it, so the pointer can simply be replaced.
    char** name = static_cast<char**>(aArg);
    *name = sqlite3_mprintf("obfs/%z", *name);
  }
  return rc;
}

int ObfsSectorSize(sqlite3_file* aFile) {
  return Lower(aFile)->pMethods->xSectorSize(Lower(aFile));
}
// A read of part of a page would return ciphertext, as ObfsRead decrypts only whole pages, so
// SQLite must not be told that such reads work.
int ObfsDeviceCharacteristics(sqlite3_file* aFile) {
  return Lower(aFile)->pMethods->xDeviceCharacteristics(Lower(aFile)) &
         ~SQLITE_IOCAP_SUBPAGE_READ;
}
int ObfsShmMap(sqlite3_file* aFile, int aRegion, int aSize, int aExtend, void volatile** aOut) {
  sqlite3_file* lower = Lower(aFile);
  // kEncryptedMethods claims version 3 whatever the lower file is, so the lower version has to be
  // checked before an optional method is called.
  if (lower->pMethods->iVersion < 2 || !lower->pMethods->xShmMap) {
    return SQLITE_IOERR_SHMMAP;
  }
  return lower->pMethods->xShmMap(lower, aRegion, aSize, aExtend, aOut);
}
int ObfsShmLock(sqlite3_file* aFile, int aOffset, int aCount, int aFlags) {
  sqlite3_file* lower = Lower(aFile);
  if (lower->pMethods->iVersion < 2 || !lower->pMethods->xShmLock) {
    return SQLITE_IOERR_SHMLOCK;
  }
  return lower->pMethods->xShmLock(lower, aOffset, aCount, aFlags);
}
void ObfsShmBarrier(sqlite3_file* aFile) {
  sqlite3_file* lower = Lower(aFile);
  if (lower->pMethods->iVersion >= 2 && lower->pMethods->xShmBarrier) {
    lower->pMethods->xShmBarrier(lower);
  }
}
int ObfsShmUnmap(sqlite3_file* aFile, int aDelete) {
  sqlite3_file* lower = Lower(aFile);
  if (lower->pMethods->iVersion < 2 || !lower->pMethods->xShmUnmap) {
    return SQLITE_OK;
  }
  return lower->pMethods->xShmUnmap(lower, aDelete);
}
int ObfsFetch(sqlite3_file*, sqlite3_int64, int, void** aOut) {
  *aOut = nullptr;  // no mapping: every page passes through xRead
  return SQLITE_OK;
}
int ObfsUnfetch(sqlite3_file* aFile, sqlite3_int64 aOffset, void* aPage) {
  sqlite3_file* lower = Lower(aFile);
  if (lower->pMethods->iVersion < 3 || !lower->pMethods->xUnfetch) {
    return SQLITE_OK;
  }
  return lower->pMethods->xUnfetch(lower, aOffset, aPage);
}

// In the member order of sqlite3_io_methods, with the version first. The table's address also
// marks the files opened here: ObfsOpen and encryptedFileQuotaObject compare pMethods with it
// before they cast.
const sqlite3_io_methods kEncryptedMethods = {
    3,
    ObfsClose,
    ObfsRead,
    ObfsWrite,
    ObfsTruncate,
    ObfsSync,
    ObfsFileSize,
    ObfsLock,
    ObfsUnlock,
    ObfsCheckReservedLock,
    ObfsFileControl,
    ObfsSectorSize,
    ObfsDeviceCharacteristics,
    ObfsShmMap,
    ObfsShmLock,
    ObfsShmBarrier,
    ObfsShmUnmap,
    ObfsFetch,
    ObfsUnfetch,
};

// ---- Open -----------------------------------------------------------------------------------

int PlaintextOpen(sqlite3_vfs* aLower, const char* aName, sqlite3_file* aFile, int aFlags,
                  int* aOutFlags) {
  // The lower VFS sets up aFile as its own record, so SQLite calls its methods directly from then
  // on.
  return aLower->xOpen(aLower, aName, aFile, aFlags, aOutFlags);
}

// Up to 24 header bytes of aPath through the C runtime; false with errno when it cannot open.
bool ReadHeader(const bqACString& aPath, uint8_t* aHeader, size_t* aLength) {
  bqString wide;
  if (!AppendUtf8AsUtf16(wide, aPath.BeginReading(), aPath.Length(), 0)) {
    // The caller takes ENOENT as a missing file, so this failure needs another value to be
    // refused.
    errno = ENOMEM;
    return false;
  }
  FILE* stream = _wfopen(reinterpret_cast<const WCHAR*>(wide.get()),
                         reinterpret_cast<const WCHAR*>(u"rb"));
  if (!stream) {
    return false;
  }
  *aLength = fread(aHeader, 1, 24, stream);
  fclose(stream);
  return true;
}

void WipeText(bqCString& aText) {
  if (!aText.IsEmpty()) {
    explicit_bzero(aText.BeginWriting(), aText.Length());
  }
  aText.Truncate();
}

// Takes the key from one of three places, in this order: the key parameter of the URI, the open
// database file (for its journal or log), or DatabaseKeyStore. Files that need no key open in
// clear; when the policy wants encryption and no key can be had, the open fails.
int ObfsOpen(sqlite3_vfs* aVfs, const char* aName, sqlite3_file* aFile, int aFlags,
             int* aOutFlags) {
  sqlite3_vfs* lower = LowerVfs(aVfs);
  const bool mainDb = aFlags & SQLITE_OPEN_MAIN_DB;
  const bool journal = aFlags & SQLITE_OPEN_MAIN_JOURNAL;
  const bool wal = aFlags & SQLITE_OPEN_WAL;
  const bool keyed = aName && (mainDb || journal || wal);

  // Only these files have names that sqlite3_uri_parameter may be given; for a journal or log it
  // looks at the database's parameters.
  const char* uriKey = keyed ? sqlite3_uri_parameter(aName, "key") : nullptr;
  uint8_t key[32];
  bool haveKey = false;
  bool inherited = false;
  if (!uriKey && keyed && (journal || wal)) {
    sqlite3_file* database = sqlite3_database_file_object(aName);
    if (database && database->pMethods == &kEncryptedMethods &&
        AsEncrypted(database)->keyInheritable) {
      memcpy(key, AsEncrypted(database)->key, sizeof(key));
      haveKey = inherited = true;
    }
  }

  bqCString storeKey;
  if (!uriKey && !inherited && keyed) {
    bqCString path(aName);
    const char* suffix = journal ? "-journal" : wal ? "-wal" : nullptr;
    // Policy and key belong to the database: a.sqlite-wal asks as a.sqlite, so both files get the
    // same key.
    if (suffix) {
      const uint32_t length = uint32_t(strlen(suffix));
      if (path.Length() >= length &&
          !memcmp(path.BeginReading() + path.Length() - length, suffix, length)) {
        path.Truncate(path.Length() - length);
      }
    }
    if (DatabaseKeyStore::isExemptFromEncryption(path)) {
      return PlaintextOpen(lower, aName, aFile, aFlags, aOutFlags);
    }
    uint8_t decision = kDecisionUnset;
    bqresult rv = DatabaseKeyStore::shouldEncryptDatabase(path, &decision);
    if (BQ_FAILED(rv)) {
      HLV_LOG(sEncryptionLog, LogLevel::Error,
              "obfsOpen: policy lookup failed (0x%x) for %s; refusing open rather than risking "
              "plaintext fallback",
              uint32_t(rv), aName);
      return SQLITE_CANTOPEN;
    }
    if (decision == kDecisionUnset) {
      HLV_LOG(sEncryptionLog, LogLevel::Error,
              "obfsOpen: policy lookup left status unset for %s; refusing", aName);
      return SQLITE_CANTOPEN;
    }
    HeaderKind kind = HeaderKind::kUnrecognised;
    if (mainDb) {
      uint8_t header[24];
      size_t length = 0;
      if (!ReadHeader(path, header, &length)) {
        // A missing file is the one failure that may go on, as a new database. Others, such as
        // denied access, leave it unknown what is on disk.
        if (errno != ENOENT) {
          HLV_LOG(sEncryptionLog, LogLevel::Error,
                  "obfsOpen: could not inspect on-disk header for %s; refusing", aName);
          return SQLITE_CANTOPEN;
        }
        if (!(aFlags & SQLITE_OPEN_CREATE) || decision == kDecisionPlaintext) {
          return PlaintextOpen(lower, aName, aFile, aFlags, aOutFlags);
        }
        rv = DatabaseKeyStore::GetEncryptionKey(path, false, storeKey);
        if (BQ_FAILED(rv)) {
          HLV_LOG(sEncryptionLog, LogLevel::Error,
                  "obfsOpen: GetEncryptionKey 0x%x for %s; refusing open (no plaintext "
                  "fallback)",
                  uint32_t(rv), aName);
          return SQLITE_CANTOPEN;
        }
        decision = kDecisionEncrypt;
        kind = HeaderKind::kUnrecognised;
      } else {
        kind = KindOf(header, length);
      }
    }
    if (decision == kDecisionPlaintext) {
      // Opening it in clear would let SQLite take ciphertext for pages and write plain pages among
      // them.
      if (kind == HeaderKind::kEncrypted) {
        HLV_LOG(sEncryptionLog, LogLevel::Error,
                "obfsOpen: policy says plaintext but on-disk header is encrypted for %s; refusing",
                aName);
        return SQLITE_CANTOPEN_FULLPATH;
      }
      return PlaintextOpen(lower, aName, aFile, aFlags, aOutFlags);
    }
    // Already filled when a new main database was found above. SQLITE_OPEN_CREATE lets the store
    // make a data key; without it a missing one is an error.
    if (storeKey.IsEmpty()) {
      rv = DatabaseKeyStore::GetEncryptionKey(path, !(aFlags & SQLITE_OPEN_CREATE), storeKey);
      if (BQ_FAILED(rv)) {
        HLV_LOG(sEncryptionLog, LogLevel::Error,
                "obfsOpen: GetEncryptionKey 0x%x for %s; refusing open (no plaintext fallback)",
                uint32_t(rv), aName);
        return SQLITE_CANTOPEN;
      }
    }
    if (kind == HeaderKind::kPlaintext) {
      // The key was fetched before this test and must not stay in memory.
      WipeText(storeKey);
      HLV_LOG(sEncryptionLog, LogLevel::Error,
              "obfsOpen: policy says encrypted but on-disk header is plaintext SQLite for %s; "
              "refusing rather than write ciphertext over an existing plaintext DB",
              aName);
      return SQLITE_CANTOPEN_FULLPATH;
    }
  }

  if (!uriKey && !inherited && storeKey.IsEmpty()) {
    return PlaintextOpen(lower, aName, aFile, aFlags, aOutFlags);
  }
  if (uriKey && mainDb) {
    // A key given for a plain database would read its pages in clear and write some of them so:
    // refused as the policy refuses it.
    uint8_t header[24];
    size_t length = 0;
    if (ReadHeader(bqCString(aName), header, &length) &&
        KindOf(header, length) == HeaderKind::kPlaintext) {
      HLV_LOG(sEncryptionLog, LogLevel::Error,
              "obfsOpen: policy says encrypted but on-disk header is plaintext SQLite for %s; "
              "refusing rather than write ciphertext over an existing plaintext DB",
              aName);
      return SQLITE_CANTOPEN_FULLPATH;
    }
  }
  if (!inherited) {
    const bool decoded = DecodeHexKey(uriKey ? uriKey : storeKey.get(), key);
    WipeText(storeKey);
    if (!decoded) {
      explicit_bzero(key, sizeof(key));
      return SQLITE_CANTOPEN;
    }
    haveKey = true;
  }
  (void)haveKey;

  EncryptedFile* file = AsEncrypted(aFile);
  // Clears pMethods too: while it is null, SQLite does not call xClose after a failed open, so the
  // error paths below clean up themselves.
  memset(file, 0, sizeof(EncryptedFile));
  file->encryptor = new (std::nothrow) ChaChaPolyCipher();
  file->decryptor = new (std::nothrow) ChaChaPolyCipher();
  const std::span<const uint8_t> keySpan(key, sizeof(key));
  if (!file->encryptor || !file->decryptor ||
      BQ_FAILED(file->encryptor->Init(ChaChaPolyCipher::kEncrypt, keySpan)) ||
      BQ_FAILED(file->decryptor->Init(ChaChaPolyCipher::kDecrypt, keySpan))) {
    delete file->encryptor;
    delete file->decryptor;
    file->encryptor = file->decryptor = nullptr;
    explicit_bzero(key, sizeof(key));
    return SQLITE_ERROR;
  }
  file->pMethods = &kEncryptedMethods;
  sqlite3_file* lowerFile = file->lowerFile();
  lowerFile->pMethods = nullptr;
  int rc = lower->xOpen(lower, aName, lowerFile, aFlags, aOutFlags);
  if (rc != SQLITE_OK) {
    if (lowerFile->pMethods) {
      (void)lowerFile->pMethods->xClose(lowerFile);  // the failed open's own record
    }
    file->pMethods = nullptr;
    delete file->encryptor;
    delete file->decryptor;
    file->encryptor = file->decryptor = nullptr;
    explicit_bzero(key, sizeof(key));
    return rc;
  }
  if (journal || wal) {
    sqlite3_file* database = sqlite3_database_file_object(aName);
    if (database && database->pMethods == &kEncryptedMethods) {
      file->partner = AsEncrypted(database);
      AsEncrypted(database)->partner = file;
    }
  }
  file->name = aName;
  if (uriKey || inherited) {
    // A journal of a journal is not a thing, but a log of a keyed database passes it on alike.
    file->keyInheritable = true;
    memcpy(file->key, key, sizeof(key));
  }
  explicit_bzero(key, sizeof(key));
  return SQLITE_OK;
}

// ---- Forwarded layer methods ----------------------------------------------------------------

int ObfsDelete(sqlite3_vfs* aVfs, const char* n, int s) {
  // The lower VFS, not this one, goes in as the first argument here and below, since its methods
  // expect their own record. These calls deal with paths, libraries, time and the like, where
  // encryption plays no part.
  return LowerVfs(aVfs)->xDelete(LowerVfs(aVfs), n, s);
}
int ObfsAccess(sqlite3_vfs* aVfs, const char* n, int f, int* r) {
  return LowerVfs(aVfs)->xAccess(LowerVfs(aVfs), n, f, r);
}
int ObfsFullPathname(sqlite3_vfs* aVfs, const char* n, int s, char* o) {
  return LowerVfs(aVfs)->xFullPathname(LowerVfs(aVfs), n, s, o);
}
void* ObfsDlOpen(sqlite3_vfs* aVfs, const char* n) {
  return LowerVfs(aVfs)->xDlOpen(LowerVfs(aVfs), n);
}
void ObfsDlError(sqlite3_vfs* aVfs, int n, char* o) { LowerVfs(aVfs)->xDlError(LowerVfs(aVfs), n, o); }
void (*ObfsDlSym(sqlite3_vfs* aVfs, void* h, const char* s))(void) {
  return LowerVfs(aVfs)->xDlSym(LowerVfs(aVfs), h, s);
}
void ObfsDlClose(sqlite3_vfs* aVfs, void* h) { LowerVfs(aVfs)->xDlClose(LowerVfs(aVfs), h); }
int ObfsRandomness(sqlite3_vfs* aVfs, int n, char* o) {
  return LowerVfs(aVfs)->xRandomness(LowerVfs(aVfs), n, o);
}
int ObfsSleep(sqlite3_vfs* aVfs, int us) { return LowerVfs(aVfs)->xSleep(LowerVfs(aVfs), us); }
int ObfsCurrentTime(sqlite3_vfs* aVfs, double* t) {
  return LowerVfs(aVfs)->xCurrentTime(LowerVfs(aVfs), t);
}
int ObfsGetLastError(sqlite3_vfs* aVfs, int n, char* o) {
  return LowerVfs(aVfs)->xGetLastError(LowerVfs(aVfs), n, o);
}
int ObfsCurrentTimeInt64(sqlite3_vfs* aVfs, sqlite3_int64* t) {
  sqlite3_vfs* lower = LowerVfs(aVfs);
  // Milliseconds from fractional days: 2460000.5 days times 86400000 gives 212544043200000.
  if (lower->iVersion < 2 || !lower->xCurrentTimeInt64) {
    double days = 0;
    int rc = lower->xCurrentTime(lower, &days);
    *t = sqlite3_int64(days * 86400000.0);
    return rc;
  }
  return lower->xCurrentTimeInt64(lower, t);
}
int ObfsSetSystemCall(sqlite3_vfs* aVfs, const char* n, sqlite3_syscall_ptr p) {
  sqlite3_vfs* lower = LowerVfs(aVfs);
  return lower->iVersion >= 3 && lower->xSetSystemCall ? lower->xSetSystemCall(lower, n, p)
                                                       : SQLITE_NOTFOUND;
}
sqlite3_syscall_ptr ObfsGetSystemCall(sqlite3_vfs* aVfs, const char* n) {
  sqlite3_vfs* lower = LowerVfs(aVfs);
  return lower->iVersion >= 3 && lower->xGetSystemCall ? lower->xGetSystemCall(lower, n)
                                                       : nullptr;
}
const char* ObfsNextSystemCall(sqlite3_vfs* aVfs, const char* n) {
  sqlite3_vfs* lower = LowerVfs(aVfs);
  return lower->iVersion >= 3 && lower->xNextSystemCall ? lower->xNextSystemCall(lower, n)
                                                        : nullptr;
}

int HexValue(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  if (aChar >= 'A' && aChar <= 'F') return aChar - 'A' + 10;
  return -1;
}

}  // namespace

bool DecodeHexKey(const char* aText, uint8_t aKey[32]) {
  // Reads 64 digits, high half first: "a7" becomes 10 * 16 + 7 = 167. Characters after the 64th
  // are not looked at.
  for (int i = 0; i < 32; ++i) {
    const int high = HexValue(aText[2 * i]);
    // The second digit is not read after a bad first one, which may be the terminator.
    const int low = high < 0 ? -1 : HexValue(aText[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;  // also the end of a shorter text
    }
    aKey[i] = uint8_t(high << 4 | low);
  }
  return true;
}

const char* encryptingVfsName() { return "obfsvfs"; }

sqlite3_vfs* MakeEncryptingVfs(const char* aLowerVfsName) {
  // A null return means that the VFS is registered already, that the lower one is not found, or
  // that memory ran out. The result is not registered here.
  if (sqlite3_vfs_find(encryptingVfsName())) {
    return nullptr;
  }
  sqlite3_vfs* lower = sqlite3_vfs_find(aLowerVfsName);
  if (!lower) {
    return nullptr;
  }
  // One block, freed with FreeVfs's free().
  auto* vfs = static_cast<sqlite3_vfs*>(calloc(1, sizeof(sqlite3_vfs) + sizeof(sqlite3_vfs*)));
  if (!vfs) {
    return nullptr;
  }
  vfs->iVersion = lower->iVersion;
  // SQLite allocates this much for each open file: EncryptedFile, then the lower VFS's record,
  // where lowerFile() finds it.
  vfs->szOsFile = lower->szOsFile + int(sizeof(EncryptedFile));
  vfs->mxPathname = lower->mxPathname;
  vfs->zName = encryptingVfsName();
  vfs->pAppData = lower;
  vfs->xOpen = ObfsOpen;
  vfs->xDelete = ObfsDelete;
  vfs->xAccess = ObfsAccess;
  vfs->xFullPathname = ObfsFullPathname;
  vfs->xDlOpen = ObfsDlOpen;
  vfs->xDlError = ObfsDlError;
  vfs->xDlSym = ObfsDlSym;
  vfs->xDlClose = ObfsDlClose;
  vfs->xRandomness = ObfsRandomness;
  vfs->xSleep = ObfsSleep;
  vfs->xCurrentTime = ObfsCurrentTime;
  vfs->xGetLastError = ObfsGetLastError;
  vfs->xCurrentTimeInt64 = ObfsCurrentTimeInt64;
  vfs->xSetSystemCall = ObfsSetSystemCall;
  vfs->xGetSystemCall = ObfsGetSystemCall;
  vfs->xNextSystemCall = ObfsNextSystemCall;
  return vfs;
}

RefPtr<QuotaObject> encryptedFileQuotaObject(sqlite3_file* aFile) {
  // Other files, such as those from PlaintextOpen, have no lower record to unwrap, and the cast
  // would read memory of another layout.
  if (!aFile || aFile->pMethods != &kEncryptedMethods) {
    return nullptr;
  }
  return quotaFileQuotaObject(Lower(aFile));
}

}  // namespace halvane::storage
