/*
 * Keeps an environment's databases as immutable maps behind shared pointers and mirrors them to
 * one file. Opening a directory decodes that file into a vector of databases plus an index by
 * name, and a database's position in the vector, paired with the environment's arena number, is
 * the id callers pass back. Transactions start by copying the pointers, and a write transaction
 * edits private copies while logging its operations. Commit replays that log onto the latest maps,
 * swaps the results in and rewrites the file. One lock covers the in-memory tables, and a second
 * one, taken first, covers a whole commit.
 */
#include "storage/vaulk/SafeModeEnvironment.h"

#include <inttypes.h>
#include <stdio.h>

#include <algorithm>
#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"

namespace halvane::vaulk {

namespace {

LazyLogModuleHandle sEnvironmentLog("vaulk::backend::impl_safe::environment");

// These two limits cap only the memory reserved up front. A file with more records or longer
// strings still decodes, because the containers grow as data really arrives.
constexpr uint64_t kMaxReservedRecords = 26214;
constexpr uint64_t kMaxReservedBytes = 1024 * 1024;
constexpr char16_t kDataFile[] = u"data.safe.bin";
constexpr char16_t kTempFile[] = u"data.safe.tmp";
constexpr char16_t kCorruptFile[] = u"data.safe.bin.corrupt";

// Starts at 1, so a default-constructed DatabaseId, whose arena is 0, does not match an
// environment unless the counter wraps. Relaxed order is enough because only the uniqueness of the
// number matters.
std::atomic<uint32_t> sNextArenaId{1};

uint32_t NewArenaId() { return sNextArenaId.fetch_add(1, std::memory_order_relaxed); }

std::string ToUtf8(const std::u16string& aText) {
  AutoCStringFromUTF16 utf8(aText.data(), aText.size());
  return std::string(utf8.Data(), utf8.Length());
}

std::u16string Join(const std::u16string& aDir, const char16_t* aName) {
  std::u16string path = aDir;
  // Both separator styles count, so "C:\p" and "C:\p\" give the same file path. An empty directory
  // yields the bare file name.
  if (!path.empty() && path.back() != u'\\' && path.back() != u'/') path.push_back(u'\\');
  return path + aName;
}

SafeModeError IoFailure(uint32_t aCode) {
  SafeModeError error;
  error.mKind = SafeModeErrorKind::IoFailure;
  error.mIo.mCode = aCode;
  return error;
}

SafeModeError Kind(SafeModeErrorKind aKind) {
  SafeModeError error;
  error.mKind = aKind;
  return error;
}

bool IsDirectory(const std::u16string& aPath) {
  const DWORD attributes = GetFileAttributesW(reinterpret_cast<LPCWSTR>(aPath.c_str()));
  // A missing path makes the attribute call fail, so it counts as no directory, as does a plain
  // file.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

// Creates aPath and every missing parent; the Win32 error of the first failure, else 0.
uint32_t CreateDirectories(const std::u16string& aPath) {
  if (aPath.empty() || IsDirectory(aPath)) return 0;
  const size_t cut = aPath.find_last_of(u"\\/");
  // For "C:\a\b" the last separator is at 4, so "C:\a" is created first. There the separator at 2
  // follows the colon, which ends the recursion before it tries to create the drive itself.
  if (cut != std::u16string::npos && cut > 0 && aPath[cut - 1] != u':') {
    if (uint32_t error = CreateDirectories(aPath.substr(0, cut))) return error;
  }
  if (!CreateDirectoryW(reinterpret_cast<LPCWSTR>(aPath.c_str()), nullptr)) {
    const uint32_t error = GetLastError();
    // The directory may have appeared since the check above, which is as good as creating it. A
    // plain file of that name gives the same code, hence the second look.
    if (error != 183 /* ERROR_ALREADY_EXISTS */ || !IsDirectory(aPath)) return error;
  }
  return 0;
}

// The whole file into aOut; the Win32 error, else 0.
uint32_t ReadWholeFile(const std::u16string& aPath, std::string* aOut) {
  // Full sharing lets other handles read, write, rename or delete the file while it is being read.
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(aPath.c_str()), GENERIC_READ,
                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  uint32_t error = 0;
  char buffer[16384];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
      error = GetLastError();
      break;
    }
    // A successful read of zero bytes marks the end of the file.
    if (got == 0) break;
    // Appends without clearing, so the caller passes an empty string and ignores its contents when
    // an error comes back.
    aOut->append(buffer, got);
  }
  (void)CloseHandle(file);  // a read-only handle has nothing to lose at close
  return error;
}

// Writes aBytes to aTemp, flushes it, and renames it over aTarget with write-through, which also
// makes the directory entry durable. The Win32 error of the first failing step, else 0.
uint32_t WriteDurably(const std::u16string& aTemp, const std::u16string& aTarget,
                      const std::string& aBytes) {
  // No sharing is allowed while the file is written, and CREATE_ALWAYS truncates whatever an
  // interrupted earlier write left behind.
  HANDLE file = CreateFileW(reinterpret_cast<LPCWSTR>(aTemp.c_str()), GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return GetLastError();
  uint32_t error = 0;
  size_t done = 0;
  while (done < aBytes.size() && !error) {
    // WriteFile takes a 32-bit count, so larger data goes out in pieces of at most 1 GiB. The loop
    // also carries on correctly after a short write, since it advances by the count really
    // written.
    const DWORD chunk = static_cast<DWORD>(std::min<size_t>(aBytes.size() - done, 1u << 30));
    DWORD wrote = 0;
    if (!WriteFile(file, aBytes.data() + done, chunk, &wrote, nullptr)) {
      error = GetLastError();
    }
    done += wrote;
  }
  // The flush has to come before the rename. Otherwise the target name could point at contents
  // that had not reached the disk when the machine stopped.
  if (!error && !FlushFileBuffers(file)) error = GetLastError();
  // The handle must be closed before the rename, as it was opened without delete sharing and would
  // block the move. An earlier error is kept in preference to one from closing.
  if (!CloseHandle(file) && !error) error = GetLastError();
  if (error) return error;
  // Until this step succeeds the target still holds its previous contents, so every earlier
  // failure leaves the last good file in place.
  if (!MoveFileExW(reinterpret_cast<LPCWSTR>(aTemp.c_str()),
                   reinterpret_cast<LPCWSTR>(aTarget.c_str()),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return GetLastError();
  }
  return 0;
}

// The calling thread's open read transactions, per environment.
thread_local std::vector<std::pair<const Environment*, int>> tReaders;

// A cursor over borrowed bytes, which must outlive it. Successful reads drop what they consumed
// from the front; a false return means too few bytes were left, and the decoder then gives up.
class FileReader {
 public:
  explicit FileReader(std::string_view aBytes) : mBytes(aBytes) {}
  bool U8(uint8_t* aOut) {
    if (mBytes.empty()) return false;
    *aOut = static_cast<uint8_t>(mBytes[0]);
    mBytes.remove_prefix(1);
    return true;
  }
  bool U32(uint32_t* aOut) {
    uint64_t value;
    if (!Little(4, &value)) return false;
    *aOut = static_cast<uint32_t>(value);
    return true;
  }
  bool U64(uint64_t* aOut) { return Little(8, aOut); }
  // A length-prefixed byte string. The reservation is bounded so that a damaged length cannot
  // force a huge allocation before the data runs out.
  bool Bytes(std::string* aOut) {
    uint64_t length;
    if (!U64(&length)) return false;
    aOut->clear();
    aOut->reserve(static_cast<size_t>(std::min(length, kMaxReservedBytes)));
    // Compared at 64 bits before any narrowing, so a length too big for size_t cannot be cut down
    // to one that seems to fit.
    if (length > mBytes.size()) return false;
    aOut->assign(mBytes.substr(0, static_cast<size_t>(length)));
    mBytes.remove_prefix(static_cast<size_t>(length));
    return true;
  }

 private:
  bool Little(size_t aSize, uint64_t* aOut) {
    if (mBytes.size() < aSize) return false;
    uint64_t value = 0;
    // Runs from the last byte to the first, so the first ends up lowest: 01 02 00 00 gives 0x0201,
    // or 513. The cast to uint8_t stops bytes of 0x80 and above from being sign-extended into the
    // higher bits.
    for (size_t i = aSize; i-- > 0;) value = (value << 8) | static_cast<uint8_t>(mBytes[i]);
    *aOut = value;
    mBytes.remove_prefix(aSize);
    return true;
  }
  std::string_view mBytes;
};

// The inverse of FileReader::Little: 513 with size 4 is written as 01 02 00 00. Bits above aSize
// bytes are dropped.
void PutLE(std::string& aOut, uint64_t aValue, int aSize) {
  for (int i = 0; i < aSize; ++i) aOut.push_back(static_cast<char>((aValue >> (8 * i)) & 0xFF));
}

}  // namespace

// Reads a 64-bit record count, then for each record a name tag, an optional name, 32-bit flags, a
// 64-bit pair count and the pairs. Integers are little-endian and strings carry a 64-bit length.
// On failure aError is set and aOut keeps its old contents.
bool DecodeSafeModeFile(std::string_view aBytes, DecodedFile* aOut, std::string* aError) {
  FileReader reader(aBytes);
  const auto fail = [&](const char* aWhat) {
    *aError = aWhat;
    return false;
  };
  uint64_t records;
  if (!reader.U64(&records)) return fail("io error: unexpected end of file");
  std::vector<std::pair<std::optional<std::string>, DecodedDatabase>> decoded;
  // The count comes from the file, so a damaged one must not decide how much is allocated. The
  // loop below still uses the full count and fails once the bytes run out.
  decoded.reserve(static_cast<size_t>(std::min(records, kMaxReservedRecords)));
  for (uint64_t r = 0; r < records; ++r) {
    uint8_t present;
    if (!reader.U8(&present)) return fail("io error: unexpected end of file");
    std::optional<std::string> name;
    // Tag 1 announces a name and tag 0 the unnamed database. Other values are refused, since the
    // position of everything after them would be a guess.
    if (present == 1) {
      std::string text;
      if (!reader.Bytes(&text)) return fail("io error: unexpected end of file");
      if (CheckUtf8(text)) return fail("invalid utf-8 in database name");
      name = std::move(text);
    } else if (present != 0) {
      return fail("invalid value for an optional name");
    }
    DecodedDatabase database;
    uint64_t entries;
    if (!reader.U32(&database.mFlags) || !reader.U64(&entries)) {
      return fail("io error: unexpected end of file");
    }
    for (uint64_t e = 0; e < entries; ++e) {
      std::string key, value;
      if (!reader.Bytes(&key) || !reader.Bytes(&value)) {
        return fail("io error: unexpected end of file");
      }
      // If a key occurs twice in a record, the later value wins.
      database.mMap.insert_or_assign(std::move(key), std::move(value));
    }
    decoded.emplace_back(std::move(name), std::move(database));
  }
  // The output is touched only now that every record has decoded. When two records share a name,
  // the later one replaces the earlier one whole; their pairs are not merged.
  aOut->clear();
  for (auto& [name, database] : decoded) aOut->insert_or_assign(name, std::move(database));
  return true;
}

// The layout must stay in step with DecodeSafeModeFile. Both maps are ordered, so equal contents
// give identical bytes.
std::string EncodeSafeModeFile(const DecodedFile& aFile) {
  size_t size = 8;
  for (const auto& [name, database] : aFile) {
    // The exact size, so the output is allocated once. A name costs a tag byte, 8 length bytes and
    // its text, and flags plus pair count take 12. An unnamed database holding only "a" = "bc"
    // needs 8 + 1 + 12 + 16 + 1 + 2 = 40 bytes.
    size += (name ? 9 + name->size() : 1) + 12;
    for (const auto& [key, value] : database.mMap) size += 16 + key.size() + value.size();
  }
  std::string out;
  out.reserve(size);
  PutLE(out, aFile.size(), 8);
  for (const auto& [name, database] : aFile) {
    out.push_back(name ? 1 : 0);
    if (name) {
      PutLE(out, name->size(), 8);
      out.append(*name);
    }
    PutLE(out, database.mFlags, 4);
    PutLE(out, database.mMap.size(), 8);
    for (const auto& [key, value] : database.mMap) {
      PutLE(out, key.size(), 8);
      out.append(key);
      PutLE(out, value.size(), 8);
      out.append(value);
    }
  }
  return out;
}

// ---- Environment ------------------------------------------------------------------------------

Environment::Environment(const std::u16string& aPath) : mPath(aPath), mArenaId(NewArenaId()) {}

Environment::~Environment() = default;

MaybeError Environment::Open(const std::u16string& aPath, const EnvironmentOptions& aOptions,
                             std::shared_ptr<Environment>* aOut) {
  if (!IsDirectory(aPath)) {
    if (!aOptions.mMakeDirIfNeeded) {
      SafeModeError error = Kind(SafeModeErrorKind::UnsuitableEnvironmentPath);
      error.mPath = ToUtf8(aPath);
      return VaulkError::FromSafeMode(error);
    }
    if (uint32_t code = CreateDirectories(aPath)) {
      return VaulkError::FromSafeMode(IoFailure(code));
    }
  }
  if (aOptions.mFlags != 0) {
    HLV_LOG(sEnvironmentLog, LogLevel::Warning, "Ignoring `flags=EnvironmentFlagsImpl(0x%" PRIx32 ")`",
            aOptions.mFlags);
  }
  if (aOptions.mMaxReaders) {
    HLV_LOG(sEnvironmentLog, LogLevel::Warning, "Ignoring `max_readers=%" PRIu32 "`",
            *aOptions.mMaxReaders);
  }
  if (aOptions.mMapSize) {
    HLV_LOG(sEnvironmentLog, LogLevel::Warning, "Ignoring `map_size=%" PRIu64 "`",
            *aOptions.mMapSize);
  }
  // The constructor is private, so make_shared cannot reach it. A shared_ptr must own the object
  // in any case, because BeginRead and BeginWrite call shared_from_this.
  std::shared_ptr<Environment> env(new Environment(aPath));
  env->mMaxDbs = aOptions.mMaxDbs;
  if (MaybeError error = env->Load(aOptions)) return error;
  *aOut = std::move(env);
  return std::nullopt;
}

// Takes no lock, as Open has not yet handed the environment to anyone else.
MaybeError Environment::Load(const EnvironmentOptions& aOptions) {
  const std::u16string file = Join(mPath, kDataFile);
  // With no data file the environment simply starts empty; the first commit creates the file.
  if (GetFileAttributesW(reinterpret_cast<LPCWSTR>(file.c_str())) == INVALID_FILE_ATTRIBUTES) {
    return std::nullopt;
  }
  std::string bytes;
  ++mFileReads;
  if (uint32_t code = ReadWholeFile(file, &bytes)) {
    return VaulkError::FromSafeMode(IoFailure(code));
  }
  DecodedFile decoded;
  std::string why;
  if (!DecodeSafeModeFile(bytes, &decoded, &why)) {
    switch (aOptions.mPolicy) {
      case CorruptionPolicy::ERROR: {
        SafeModeError error = Kind(SafeModeErrorKind::SerializerFailure);
        error.mDetail = why;
        return VaulkError::FromSafeMode(error);
      }
      // The unreadable file stays where it is, and the environment starts empty. The next
      // successful commit replaces it.
      case CorruptionPolicy::DISCARD: break;
      case CorruptionPolicy::RENAME: {
        // Keeps the unreadable file under another name, replacing one set aside earlier. If the
        // move fails, so does the open, and the file is left for a later attempt.
        const std::u16string aside = Join(mPath, kCorruptFile);
        if (!MoveFileExW(reinterpret_cast<LPCWSTR>(file.c_str()),
                         reinterpret_cast<LPCWSTR>(aside.c_str()),
                         MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
          return VaulkError::FromSafeMode(IoFailure(GetLastError()));
        }
        break;
      }
    }
    mArenaId = NewArenaId();
    return std::nullopt;
  }
  for (auto& [name, database] : decoded) {
    // The index is taken before the push, so it is the slot the next statement fills. Databases
    // are only ever appended, which keeps issued indexes valid.
    mNames.emplace(name, mDatabases.size());
    mDatabases.push_back(
        {database.mFlags, std::make_shared<const KeyValueMap>(std::move(database.mMap))});
  }
  return std::nullopt;
}

// Counts per thread and environment, and drops the entry at zero so that CallerHoldsReader only
// has to look for one. The count belongs to the calling thread, so a read transaction has to be
// destroyed on the thread that began it.
void Environment::NoteReader(int aDelta) {
  for (auto it = tReaders.begin(); it != tReaders.end(); ++it) {
    if (it->first == this) {
      it->second += aDelta;
      if (it->second == 0) tReaders.erase(it);
      return;
    }
  }
  if (aDelta > 0) tReaders.emplace_back(this, aDelta);
}

bool Environment::CallerHoldsReader() const {
  return std::any_of(tReaders.begin(), tReaders.end(),
                     [this](const auto& aEntry) { return aEntry.first == this; });
}

MaybeError Environment::CreateDb(const std::optional<std::string>& aName, DatabaseId* aOut) {
  // Only the calling thread's own snapshot could be outdated by a new database; other threads'
  // read transactions are no reason to refuse.
  if (CallerHoldsReader()) {
    VaulkError error = VaulkError::Of(VaulkError::OpenAttemptedDuringTransaction);
    error.mThread = CurrentThreadIdText();
    return error;
  }
  mLock.writeLock();
  if (aName && mMaxDbs) {
    // The unnamed database does not count towards the limit.
    const size_t named = mNames.size() - mNames.count(std::nullopt);
    if (named >= *mMaxDbs) {
      mLock.writeUnlock();
      return VaulkError::FromSafeMode(Kind(SafeModeErrorKind::DbsFull));
    }
  }
  auto found = mNames.find(aName);
  if (found != mNames.end()) {
    *aOut = {found->second, mArenaId};
  } else {
    // The new database exists only in memory until the next commit of any write transaction saves
    // it. Transactions already running do not have it in their views and report its id as foreign.
    mNames.emplace(aName, mDatabases.size());
    mDatabases.push_back({0, std::make_shared<const KeyValueMap>()});
    *aOut = {mDatabases.size() - 1, mArenaId};
  }
  mLock.writeUnlock();
  return std::nullopt;
}

MaybeError Environment::OpenDb(const std::optional<std::string>& aName, DatabaseId* aOut) {
  if (CallerHoldsReader()) {
    VaulkError error = VaulkError::Of(VaulkError::OpenAttemptedDuringTransaction);
    error.mThread = CurrentThreadIdText();
    return error;
  }
  mLock.readLock();
  auto found = mNames.find(aName);
  const bool present = found != mNames.end();
  if (present) *aOut = {found->second, mArenaId};
  mLock.readUnlock();
  if (!present) return VaulkError::FromSafeMode(Kind(SafeModeErrorKind::DbNotFoundError));
  return std::nullopt;
}

std::vector<std::optional<std::string>> Environment::DatabaseNames() {
  std::vector<std::optional<std::string>> names;
  mLock.readLock();
  for (const auto& [name, index] : mNames) names.push_back(name);
  mLock.readUnlock();
  return names;
}

// Copies pointers, not maps, so the cost depends on the number of databases and not on their size.
// The views stay stable because a commit installs new maps and never changes a published one.
void Environment::Snapshot(ViewMap* aOut) {
  mLock.readLock();
  aOut->reserve(mDatabases.size());
  for (size_t i = 0; i < mDatabases.size(); ++i) {
    aOut->emplace(DatabaseId{i, mArenaId}, View{mDatabases[i].mFlags, mDatabases[i].mMap, false});
  }
  mLock.readUnlock();
}

std::unique_ptr<ReadTransaction> Environment::BeginRead() {
  // Passing true registers the calling thread as a reader, which makes CreateDb and OpenDb refuse.
  // Write transactions pass false, so their thread may still open databases.
  return std::unique_ptr<ReadTransaction>(new ReadTransaction(shared_from_this(), true));
}

std::unique_ptr<WriteTransaction> Environment::BeginWrite() {
  return std::unique_ptr<WriteTransaction>(new WriteTransaction(shared_from_this()));
}

// The caller holds mCommitLock, which keeps two writers off the temporary file. mLock is held only
// while copying, so encoding and disk work do not hold up new transactions.
MaybeError Environment::Persist() {
  DecodedFile file;
  mLock.readLock();
  for (const auto& [name, index] : mNames) {
    const Database& database = mDatabases[index];
    // The maps are immutable; copying them keeps the lock short at the price of one copy per
    // commit, which the whole-file rewrite costs anyway.
    file.emplace(name, DecodedDatabase{database.mFlags, *database.mMap});
  }
  mLock.readUnlock();
  const std::string bytes = EncodeSafeModeFile(file);
  if (uint32_t code = WriteDurably(Join(mPath, kTempFile), Join(mPath, kDataFile), bytes)) {
    return VaulkError::FromSafeMode(IoFailure(code));
  }
  return std::nullopt;
}

// ---- Transactions -----------------------------------------------------------------------------

ReadTransaction::ReadTransaction(std::shared_ptr<Environment> aEnv, bool aCountAsReader)
    : mEnv(std::move(aEnv)), mCountedAsReader(aCountAsReader) {
  if (mCountedAsReader) mEnv->NoteReader(1);
  mEnv->Snapshot(&mViews);
}

ReadTransaction::~ReadTransaction() {
  if (mCountedAsReader) mEnv->NoteReader(-1);
}

MaybeError ReadTransaction::Map(DatabaseId aId, const KeyValueMap** aOut) const {
  // The lookup is also the validity check. An id from another environment differs in its arena,
  // and one issued after this transaction began has no view here.
  auto found = mViews.find(aId);
  if (found == mViews.end()) {
    return VaulkError::FromSafeMode(Kind(SafeModeErrorKind::DbIsForeignError));
  }
  *aOut = found->second.mMap.get();
  return std::nullopt;
}

MaybeError ReadTransaction::Get(DatabaseId aId, std::string_view aKey,
                                std::string_view* aValue) const {
  const KeyValueMap* map;
  if (MaybeError error = Map(aId, &map)) return error;
  // The map's default comparison accepts only std::string, so the key has to be copied for the
  // lookup.
  auto found = map->find(std::string(aKey));
  if (found == map->end()) return VaulkError::Of(VaulkError::KeyValuePairNotFound);
  *aValue = found->second;
  return std::nullopt;
}

// Copy on write: the first change to a database copies its whole map, and later ones in the same
// transaction reuse that copy. The shared map must stay untouched, since the environment and other
// transactions may point to it.
MaybeError WriteTransaction::Writable(DatabaseId aId, KeyValueMap** aOut) {
  auto found = mViews.find(aId);
  if (found == mViews.end()) {
    return VaulkError::FromSafeMode(Kind(SafeModeErrorKind::DbIsForeignError));
  }
  Environment::View& view = found->second;
  if (!view.mPrivate) {
    view.mMap = std::make_shared<const KeyValueMap>(*view.mMap);
    view.mPrivate = true;
  }
  // Private to this transaction from here on, so changing it in place is safe.
  *aOut = const_cast<KeyValueMap*>(view.mMap.get());
  return std::nullopt;
}

MaybeError WriteTransaction::Put(DatabaseId aId, std::string_view aKey, std::string_view aValue) {
  KeyValueMap* map;
  if (MaybeError error = Writable(aId, &map)) return error;
  // The change is made in the private view, so that this transaction's own reads see it, and
  // logged, because Commit uses the log and not the view.
  map->insert_or_assign(std::string(aKey), std::string(aValue));
  mOps.push_back({OpKind::Put, aId, std::string(aKey), std::string(aValue)});
  return std::nullopt;
}

MaybeError WriteTransaction::Remove(DatabaseId aId, std::string_view aKey) {
  KeyValueMap* map;
  if (MaybeError error = Writable(aId, &map)) return error;
  // Presence is judged by this transaction's view, and a removal that finds nothing is not logged.
  if (map->erase(std::string(aKey)) == 0) return VaulkError::Of(VaulkError::KeyValuePairNotFound);
  mOps.push_back({OpKind::Remove, aId, std::string(aKey), {}});
  return std::nullopt;
}

MaybeError WriteTransaction::ClearDb(DatabaseId aId) {
  KeyValueMap* map;
  if (MaybeError error = Writable(aId, &map)) return error;
  map->clear();
  // Replaying this at commit empties the database as it then stands, including pairs other
  // transactions committed after this one began.
  mOps.push_back({OpKind::Clear, aId, {}, {}});
  return std::nullopt;
}

MaybeError WriteTransaction::Commit(std::unique_ptr<WriteTransaction> aTxn) {
  Environment& env = *aTxn->mEnv;
  // Lock order is mCommitLock, then mLock. The guard is released before the parameter aTxn is
  // destroyed, so the transaction keeps the environment alive until then.
  detail::MutexAutoLock commit(env.mCommitLock);
  env.mLock.writeLock();
  // Checks the whole log before applying any of it, so a refused commit leaves no partial change.
  for (const Op& op : aTxn->mOps) {
    if (op.mId.mArena != env.mArenaId || op.mId.mIndex >= env.mDatabases.size()) {
      env.mLock.writeUnlock();
      return VaulkError::FromSafeMode(Kind(SafeModeErrorKind::DbIsForeignError));
    }
  }
  // One private copy per changed database, taken from what was last committed.
  std::unordered_map<size_t, std::shared_ptr<KeyValueMap>> changed;
  for (const Op& op : aTxn->mOps) {
    std::shared_ptr<KeyValueMap>& map = changed[op.mId.mIndex];
    // Starts from the committed map, not from the transaction's view. Say {a:1} is committed and
    // two transactions begin; one puts b=2, the other a=3. After the first commit the second
    // copies {a:1, b:2} and produces {a:3, b:2}, where its own view would have lost b.
    if (!map) map = std::make_shared<KeyValueMap>(*env.mDatabases[op.mId.mIndex].mMap);
    switch (op.mKind) {
      case OpKind::Put: map->insert_or_assign(op.mKey, op.mValue); break;
      // The key may already have been removed by another commit, in which case this does nothing.
      case OpKind::Remove: map->erase(op.mKey); break;
      case OpKind::Clear: map->clear(); break;
    }
  }
  // Only the pointer changes, so older snapshots go on using the map they hold.
  for (auto& [index, map] : changed) env.mDatabases[index].mMap = std::move(map);
  // Must be released before Persist, which takes the same lock for reading.
  env.mLock.writeUnlock();
  // Runs even when the log is empty, so such a commit still saves databases created in memory and
  // changes left unsaved by an earlier failed write.
  return env.Persist();
}

// ---- Registry ---------------------------------------------------------------------------------

EnvironmentManager& EnvironmentManager::Get() {
  static EnvironmentManager* sManager = new EnvironmentManager();  // lives until the process ends
  return *sManager;
}

// The AutoLock argument is there to make callers take the lock. Paths are compared character by
// character, so a directory must be given in the same spelling each time to share one environment.
MaybeError EnvironmentManager::GetOrCreate(const AutoLock&, const std::u16string& aPath,
                                           const EnvironmentOptions& aOptions,
                                           std::shared_ptr<Environment>* aOut) {
  auto found = mEnvironments.find(aPath);
  if (found != mEnvironments.end()) {
    *aOut = found->second;
    return std::nullopt;
  }
  std::shared_ptr<Environment> env;
  // A failed open registers nothing, so the next call for that path tries again.
  if (MaybeError error = Environment::Open(aPath, aOptions, &env)) return error;
  mEnvironments.emplace(aPath, env);
  *aOut = std::move(env);
  return std::nullopt;
}

bool EnvironmentManager::Contains(const AutoLock&, const std::u16string& aPath) const {
  return mEnvironments.count(aPath) != 0;
}

}  // namespace halvane::vaulk
