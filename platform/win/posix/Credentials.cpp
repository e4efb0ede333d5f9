// The credential store over one private file beside the registry file. Each line holds one
// credential: "<target hex> <user hex> <comment hex> <blob hex> <written>", hex of the raw bytes.
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/win/advapi32.h"
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"

namespace {

// Stores generic credentials as hex text in a file closed to other users, and serves write, read
// and delete calls from it. Those calls check the directory first, since the lock file lives there
// too, then take StoreLock, load the whole file into a map keyed by target name and work on that
// copy. Write and delete save the entire map back through a temporary file and a rename. Decoded
// blobs are wiped from the map before a call returns, and CredFree wipes the one handed to the
// caller.
struct Entry {
  std::string mUser;
  std::string mComment;
  std::string mBlob;
  uint64_t mWritten = 0;
};
using Store = std::map<std::string, Entry>;

std::mutex sStoreMutex;  // one writer per process; the file lock covers other processes

BOOL Fail(DWORD aError) {
  winpal::SetThreadLastError(aError);
  return FALSE;
}

std::string DirectoryPath() {
  const std::string registry = winpal::GetRegistryFilePath();
  const size_t slash = registry.rfind('/');
  // A registry file at "/a/b/reg" gives "/a/b"; a path with no slash, or with its only slash in
  // front, gives the root.
  return slash == std::string::npos || slash == 0 ? std::string("/") : registry.substr(0, slash);
}

std::string StorePath() { return DirectoryPath() + "/credentials.dat"; }

// Nobody but the user may reach the store: owned by them, not a link, closed to others.
bool Private(const struct stat& aInfo) {
  // The mask covers the group and other bits: mode 0600 leaves 0 and passes, 0640 leaves 040 and
  // fails. The file type is checked by the callers.
  return aInfo.st_uid == geteuid() && (aInfo.st_mode & 077) == 0;
}

// Makes the directory (0700) when missing; ERROR_SUCCESS when it is private.
DWORD CheckDirectory(bool aCreate) {
  const std::string dir = DirectoryPath();
  if (aCreate) {
    // The search starts at index 1 to skip the leading slash. For "/a/b/c" the loop makes "/a" and
    // "/a/b", and the call after it makes the last level.
    for (size_t slash = dir.find('/', 1); slash != std::string::npos;
         slash = dir.find('/', slash + 1)) {
      (void)mkdir(dir.substr(0, slash).c_str(), 0700);  // existing parents are fine
    }
    if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
      return winpal::Win32ErrorFromErrno(errno);
    }
  }
  struct stat info;
  // lstat does not follow a link, so a link in place of the directory fails the S_ISDIR test
  // below.
  if (lstat(dir.c_str(), &info) != 0) {
    // A missing directory means nothing was ever stored, so reads and deletes report the
    // credential as not found.
    return errno == ENOENT ? ERROR_NOT_FOUND : winpal::Win32ErrorFromErrno(errno);
  }
  if (!S_ISDIR(info.st_mode) || !Private(info)) {
    return ERROR_ACCESS_DENIED;
  }
  return ERROR_SUCCESS;
}

// Accepts just the lower-case digits that ToHex writes; an upper-case digit gives -1 and makes the
// store unreadable.
int HexDigit(char aChar) {
  if (aChar >= '0' && aChar <= '9') return aChar - '0';
  if (aChar >= 'a' && aChar <= 'f') return aChar - 'a' + 10;
  return -1;
}

std::string ToHex(std::string_view aBytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(aBytes.size() * 2);
  // The unsigned type matters: a plain char above 0x7F could turn negative and index before
  // kDigits. Byte 0xE9 becomes "e9".
  for (unsigned char c : aBytes) {
    hex += kDigits[c >> 4];
    hex += kDigits[c & 0xF];
  }
  return hex;
}

bool FromHex(std::string_view aHex, std::string* aOut) {
  if (aHex.size() % 2) return false;
  aOut->clear();
  for (size_t i = 0; i < aHex.size(); i += 2) {
    const int high = HexDigit(aHex[i]);
    const int low = HexDigit(aHex[i + 1]);
    if (high < 0 || low < 0) return false;
    aOut->push_back(char(high << 4 | low));
  }
  return true;
}

void Wipe(std::string& aText) {
  explicit_bzero(aText.data(), aText.size());
  aText.clear();
}

// A bad line fails the whole read: a damaged store must not lose the credentials it still has.
bool Parse(const std::string& aText, Store* aStore) {
  size_t start = 0;
  while (start < aText.size()) {
    size_t end = aText.find('\n', start);
    // Save ends each line with a newline, so a last line without one means the file was cut short.
    if (end == std::string::npos) return false;
    std::string_view line(aText.data() + start, end - start);
    start = end + 1;
    std::string_view fields[5];
    // The first four fields end at a space and the fifth takes the rest of the line. In "61 62  6b
    // 5" the two adjacent spaces mark an empty comment; the target is "a", the user "b", the blob
    // "k" and the time 5.
    for (int i = 0; i < 5; ++i) {
      const size_t space = i < 4 ? line.find(' ') : line.size();
      if (space == std::string_view::npos) return false;
      fields[i] = line.substr(0, space);
      line.remove_prefix(i < 4 ? space + 1 : space);
    }
    std::string target;
    Entry entry;
    if (!FromHex(fields[0], &target) || target.empty() || !FromHex(fields[1], &entry.mUser) ||
        !FromHex(fields[2], &entry.mComment) || !FromHex(fields[3], &entry.mBlob)) {
      return false;
    }
    char* stop = nullptr;
    const std::string written(fields[4]);
    entry.mWritten = strtoull(written.c_str(), &stop, 10);
    // A surplus field ends up in the fifth one, where the number stops at the space and the line
    // is refused.
    if (written.empty() || *stop) return false;
    (*aStore)[target] = std::move(entry);
  }
  return true;
}

// Reads the store through an open descriptor that was checked to be a private regular file.
DWORD Load(Store* aStore) {
  const std::string path = StorePath();
  int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // Success with an empty map lets CredWriteA start a new store, while a read or delete finds no
    // entry and reports that.
    if (errno == ENOENT) return ERROR_SUCCESS;  // nothing stored yet
    return errno == ELOOP ? ERROR_ACCESS_DENIED : winpal::Win32ErrorFromErrno(errno);
  }
  struct stat info;
  // The checks use the open descriptor, not the path, so they apply to the same file that is read
  // below.
  if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || !Private(info)) {
    close(fd);
    return ERROR_ACCESS_DENIED;
  }
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t n = read(fd, buffer, sizeof(buffer));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      close(fd);
      Wipe(text);
      return winpal::Win32ErrorFromErrno(errno);
    }
    if (n == 0) break;
    text.append(buffer, size_t(n));
  }
  explicit_bzero(buffer, sizeof(buffer));
  close(fd);
  const bool ok = Parse(text, aStore);
  Wipe(text);
  return ok ? ERROR_SUCCESS : ERROR_BAD_FORMAT;
}

DWORD Save(const Store& aStore) {
  static std::atomic<uint32_t> sCounter{0};
  const std::string path = StorePath();
  // The process id and a counter keep temporary names apart between processes and calls. The file
  // sits in the store's own directory because rename cannot cross file systems.
  const std::string temp = path + ".tmp." + std::to_string(getpid()) + "." +
                           std::to_string(sCounter.fetch_add(1, std::memory_order_relaxed));
  std::string text;
  for (const auto& [target, entry] : aStore) {
    text += ToHex(target) + ' ' + ToHex(entry.mUser) + ' ' + ToHex(entry.mComment) + ' ' +
            ToHex(entry.mBlob) + ' ' + std::to_string(entry.mWritten) + '\n';
  }
  int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  std::string_view rest(text);
  while (ok && !rest.empty()) {
    ssize_t n = write(fd, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    // A write may take just part of the text, so the loop goes on with the rest; zero bytes counts
    // as a failure, which keeps it from spinning.
    ok = n > 0;
    if (ok) rest.remove_prefix(size_t(n));
  }
  ok = ok && fchmod(fd, 0600) == 0 && fsync(fd) == 0;  // 0600 whatever the umask
  if (fd >= 0 && close(fd) != 0) ok = false;
  const int savedErrno = errno;
  Wipe(text);
  // The data was synced before this point, so the new name cannot refer to unwritten content.
  // Readers see either the old store or the complete new one.
  if (ok && rename(temp.c_str(), path.c_str()) != 0) ok = false;
  if (!ok) {
    // Removed only when this call created it: with O_EXCL, a failed open may mean the name belongs
    // to someone else.
    if (fd >= 0) unlink(temp.c_str());
    return winpal::Win32ErrorFromErrno(savedErrno ? savedErrno : EIO);
  }
  // The new store is already in place here, so failing to open or sync the directory does not fail
  // the save.
  int dir = open(DirectoryPath().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)fsync(dir);  // the rename is what a power loss must not lose
    close(dir);
  }
  return ERROR_SUCCESS;
}

// Holds the process mutex and the store's lock file for one read or read-modify-write.
class StoreLock {
 public:
  // The lock is on a separate file because Save replaces the store file; a lock on the store
  // itself would stay with the replaced one. The destructor closes the descriptor before mGuard is
  // destroyed, so the file lock goes first and the mutex last.
  explicit StoreLock(bool aExclusive) : mGuard(sStoreMutex) {
    const std::string path = StorePath() + ".lock";
    mFd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    while (mFd >= 0 && flock(mFd, aExclusive ? LOCK_EX : LOCK_SH) != 0 && errno == EINTR) {
    }
  }
  ~StoreLock() {
    if (mFd >= 0) close(mFd);  // drops the lock
  }
  bool Held() const { return mFd >= 0; }

 private:
  std::lock_guard<std::mutex> mGuard;
  int mFd = -1;
};

}  // namespace

extern "C" {

BOOL CredWriteA(PCREDENTIALA aCredential, DWORD aFlags) {
  if (winpal::FailIfInjected("CredWriteA")) return FALSE;
  if (!aCredential || aFlags != 0 || !aCredential->TargetName || !*aCredential->TargetName ||
      aCredential->CredentialBlobSize > CRED_MAX_CREDENTIAL_BLOB_SIZE ||
      (aCredential->CredentialBlobSize > 0 && !aCredential->CredentialBlob)) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  if (aCredential->Type != CRED_TYPE_GENERIC) return Fail(ERROR_NOT_SUPPORTED);
  DWORD error = CheckDirectory(true);
  if (error != ERROR_SUCCESS) return Fail(error);
  // Held exclusively from Load to Save, so that another writer's change cannot slip in between and
  // be overwritten.
  StoreLock lock(true);
  if (!lock.Held()) return Fail(ERROR_ACCESS_DENIED);
  Store store;
  error = Load(&store);
  if (error == ERROR_SUCCESS) {
    Entry& entry = store[aCredential->TargetName];
    // An existing entry is reused, and its old secret is cleared first because assign may move to
    // new memory or leave the tail of a longer blob behind.
    Wipe(entry.mBlob);
    entry.mBlob.assign(reinterpret_cast<const char*>(aCredential->CredentialBlob),
                       aCredential->CredentialBlobSize);
    // A null user or comment is stored as empty text, so CredReadA returns a pointer to "" for it,
    // not null.
    entry.mUser = aCredential->UserName ? aCredential->UserName : "";
    entry.mComment = aCredential->Comment ? aCredential->Comment : "";
    // Dividing nanoseconds by 100 gives the 100-nanosecond ticks that a FILETIME counts; CredReadA
    // splits the sum into its two halves.
    entry.mWritten = uint64_t(winpal::RealtimeNanoseconds() / 100) + 116444736000000000ull;
    error = Save(store);
  }
  // Load decoded all credentials, not just this one, so each blob is wiped, also when loading or
  // saving failed.
  for (auto& [target, entry] : store) Wipe(entry.mBlob);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

BOOL CredReadA(LPCSTR aTargetName, DWORD aType, DWORD aFlags, PCREDENTIALA* aCredential) {
  if (winpal::FailIfInjected("CredReadA")) return FALSE;
  if (!aTargetName || !*aTargetName || !aCredential || aFlags != 0) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  *aCredential = nullptr;
  if (aType != CRED_TYPE_GENERIC) return Fail(ERROR_NOT_SUPPORTED);
  DWORD error = CheckDirectory(false);
  if (error != ERROR_SUCCESS) return Fail(error);
  Store store;
  {
    // The lock covers just the load; the result is built from the private copy afterwards.
    StoreLock lock(false);
    if (!lock.Held()) return Fail(ERROR_ACCESS_DENIED);
    error = Load(&store);
  }
  BOOL result = FALSE;
  auto found = store.find(aTargetName);
  if (error != ERROR_SUCCESS) {
    result = Fail(error);
  } else if (found == store.end()) {
    result = Fail(ERROR_NOT_FOUND);
  } else {
    // One block: the record, then the blob and the three texts.
    const Entry& entry = found->second;
    // The blob gets no terminator, each text gets one. A 3-byte blob with target "ab" and empty
    // user and comment needs 3 + 3 + 1 + 1 = 8 bytes after the record.
    const size_t size = sizeof(CREDENTIALA) + entry.mBlob.size() + found->first.size() + 1 +
                        entry.mUser.size() + 1 + entry.mComment.size() + 1;
    char* block = static_cast<char*>(calloc(1, size));
    if (!block) {
      result = Fail(ERROR_NOT_ENOUGH_MEMORY);
    } else {
      auto* credential = reinterpret_cast<CREDENTIALA*>(block);
      char* cursor = block + sizeof(CREDENTIALA);
      credential->Type = CRED_TYPE_GENERIC;
      credential->Persist = CRED_PERSIST_LOCAL_MACHINE;
      credential->LastWritten.dwLowDateTime = DWORD(entry.mWritten);
      credential->LastWritten.dwHighDateTime = DWORD(entry.mWritten >> 32);
      credential->CredentialBlobSize = DWORD(entry.mBlob.size());
      credential->CredentialBlob = reinterpret_cast<LPBYTE>(cursor);
      memcpy(cursor, entry.mBlob.data(), entry.mBlob.size());
      cursor += entry.mBlob.size();
      auto place = [&cursor](const std::string& aText) {
        char* start = cursor;
        memcpy(cursor, aText.c_str(), aText.size() + 1);
        cursor += aText.size() + 1;
        return start;
      };
      credential->TargetName = place(found->first);
      credential->UserName = place(entry.mUser);
      credential->Comment = place(entry.mComment);
      *aCredential = credential;
      result = TRUE;
    }
  }
  for (auto& [target, entry] : store) Wipe(entry.mBlob);
  return result;
}

BOOL CredDeleteA(LPCSTR aTargetName, DWORD aType, DWORD aFlags) {
  if (winpal::FailIfInjected("CredDeleteA")) return FALSE;
  if (!aTargetName || !*aTargetName || aFlags != 0) return Fail(ERROR_INVALID_PARAMETER);
  if (aType != CRED_TYPE_GENERIC) return Fail(ERROR_NOT_SUPPORTED);
  DWORD error = CheckDirectory(false);
  if (error != ERROR_SUCCESS) return Fail(error);
  StoreLock lock(true);
  if (!lock.Held()) return Fail(ERROR_ACCESS_DENIED);
  Store store;
  error = Load(&store);
  if (error == ERROR_SUCCESS) {
    auto found = store.find(aTargetName);
    if (found == store.end()) {
      error = ERROR_NOT_FOUND;
    } else {
      // Wiped before erasing, since the loop at the end no longer reaches an erased entry.
      Wipe(found->second.mBlob);
      store.erase(found);
      error = Save(store);
    }
  }
  for (auto& [target, entry] : store) Wipe(entry.mBlob);
  return error == ERROR_SUCCESS ? TRUE : Fail(error);
}

void CredFree(PVOID aBuffer) {
  if (!aBuffer) return;
  auto* credential = static_cast<CREDENTIALA*>(aBuffer);
  // Relies on the single block laid out by CredReadA: the blob lies inside it, so it must be wiped
  // before the one free that releases everything.
  explicit_bzero(credential->CredentialBlob, credential->CredentialBlobSize);
  free(aBuffer);
}

}  // extern "C"
