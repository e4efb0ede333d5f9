// The handle table: handle values are multiples of four, never reused within a process, so a
// stale handle names nothing instead of someone else's object.
#include "platform/win/core/Handles.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/win/core/LastError.h"

namespace winpal {

// Maps numeric handle values to shared objects and implements the file kind of those objects.
// Inserting or duplicating adds an entry and raises the object's handle count; CloseHandleEntry
// removes one and runs OnLastHandleClosed when that count reaches zero. The count is separate from
// the shared_ptr count, so an object can lose its last handle while a caller still uses it, and
// its destructor waits for the last reference. One mutex guards the entries, the next value and
// the resolver; the resolver and the objects' virtual close work run outside it.
class HandleTableAccess {
 public:
  static uint32_t AddHandle(HandleObject& aObject) {
    return aObject.mHandleCount.fetch_add(1, std::memory_order_relaxed) + 1;
  }
  static uint32_t DropHandle(HandleObject& aObject) {
    // The acquire-release order lets the thread that reaches zero see what other threads wrote
    // before they dropped their handles. fetch_sub returns the old count, hence the extra
    // subtraction.
    return aObject.mHandleCount.fetch_sub(1, std::memory_order_acq_rel) - 1;
  }
};

namespace {

// A multiple of kHandleStep (260 = 65 * 4), so adding the step keeps later values valid for
// InsertHandleAt too.
constexpr uintptr_t kFirstHandle = 0x104;
constexpr uintptr_t kHandleStep = 4;
// Handle values stay below 2^30 so that they survive a round trip through a 32-bit integer, as
// Windows handles do.
constexpr uintptr_t kLastHandle = 0x3FFFFFFC;

struct Entry {
  HandleObjectRef mObject;
  // Belongs to the handle, not the object: a duplicate starts with 0 whatever the flags of the
  // first handle.
  uint32_t mFlags = 0;
};

struct Table {
  std::mutex mLock;
  std::unordered_map<uintptr_t, Entry> mEntries;
  uintptr_t mNext = kFirstHandle;
  PseudoHandleResolver mResolver = nullptr;
};

Table& TheTable() {
  // Never destroyed: handles may be closed from static destructors of other libraries.
  static Table* sTable = new Table();
  return *sTable;
}

}  // namespace

HandleObject::~HandleObject() = default;

HANDLE InsertHandle(HandleObjectRef aObject) {
  if (!aObject) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mLock);
  // After 0x3FFFFFFC is given out, mNext is 0x40000000 and further inserts fail, even if many
  // handles have been closed since.
  if (table.mNext > kLastHandle) {
    SetThreadLastError(ERROR_NO_SYSTEM_RESOURCES);
    return nullptr;
  }
  uintptr_t value = table.mNext;
  table.mNext += kHandleStep;
  // Must come before the next line, which moves aObject away and leaves it null.
  HandleTableAccess::AddHandle(*aObject);
  table.mEntries.emplace(value, Entry{std::move(aObject), 0});
  return reinterpret_cast<HANDLE>(value);
}

bool InsertHandleAt(HANDLE aHandle, HandleObjectRef aObject) {
  uintptr_t value = reinterpret_cast<uintptr_t>(aHandle);
  if (!aObject || value < kFirstHandle || value > kLastHandle || value % kHandleStep != 0) {
    return false;
  }
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mLock);
  if (table.mEntries.count(value)) return false;
  HandleTableAccess::AddHandle(*aObject);
  table.mEntries.emplace(value, Entry{std::move(aObject), 0});
  // Entering 0x200 while mNext is 0x104 moves mNext to 0x204; entering 0x110 after that leaves it
  // there.
  if (table.mNext <= value) table.mNext = value + kHandleStep;
  return true;
}

bool GetHandleFlags(HANDLE aHandle, uint32_t* aFlags) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mLock);
  auto it = table.mEntries.find(reinterpret_cast<uintptr_t>(aHandle));
  if (it == table.mEntries.end()) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  *aFlags = it->second.mFlags;
  return true;
}

bool SetHandleFlags(HANDLE aHandle, uint32_t aMask, uint32_t aFlags) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mLock);
  auto it = table.mEntries.find(reinterpret_cast<uintptr_t>(aHandle));
  if (it == table.mEntries.end()) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  // Only the bits in aMask change: flags 0x3 with mask 0x1 and new flags 0x0 become 0x2.
  it->second.mFlags = (it->second.mFlags & ~aMask) | (aFlags & aMask);
  return true;
}

bool IsPseudoHandle(HANDLE aHandle) {
  intptr_t value = reinterpret_cast<intptr_t>(aHandle);
  return value == -1 || value == -2;
}

void SetPseudoHandleResolver(PseudoHandleResolver aResolver) {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mLock);
  table.mResolver = aResolver;
}

HandleObjectRef LookupHandle(HANDLE aHandle) {
  Table& table = TheTable();
  PseudoHandleResolver resolver;
  {
    std::lock_guard<std::mutex> lock(table.mLock);
    auto it = table.mEntries.find(reinterpret_cast<uintptr_t>(aHandle));
    if (it != table.mEntries.end()) return it->second.mObject;
    // Copied so that it can be called after the lock is released; a resolver that used this table
    // under the lock would lock the same std::mutex twice.
    resolver = table.mResolver;
  }
  if (IsPseudoHandle(aHandle) && resolver) return resolver(aHandle);
  return nullptr;
}

HandleObjectRef LookupHandleOfKind(HANDLE aHandle, HandleKind aKind) {
  HandleObjectRef object = LookupHandle(aHandle);
  // LookupHandleOf relies on this test, since its static_pointer_cast does not check the type
  // itself.
  if (!object || object->Kind() != aKind) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  return object;
}

bool CloseHandleEntry(HANDLE aHandle) {
  Table& table = TheTable();
  HandleObjectRef object;
  {
    std::lock_guard<std::mutex> lock(table.mLock);
    auto it = table.mEntries.find(reinterpret_cast<uintptr_t>(aHandle));
    if (it == table.mEntries.end()) {
      SetThreadLastError(ERROR_INVALID_HANDLE);
      return false;
    }
    // Moved out before the erase, so that if this is the last reference the destructor runs when
    // the function returns, outside the lock.
    object = std::move(it->second.mObject);
    table.mEntries.erase(it);
  }
  // The object's own close work runs outside the table lock: it may close other handles.
  if (HandleTableAccess::DropHandle(*object) == 0) return object->OnLastHandleClosed();
  return true;
}

HANDLE DuplicateHandleEntry(HANDLE aHandle) {
  HandleObjectRef object = LookupHandle(aHandle);
  if (!object) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // Duplicating a pseudo-handle gives an ordinary table handle if the resolver supplies an object.
  // A full table makes this fail with ERROR_NO_SYSTEM_RESOURCES.
  return InsertHandle(std::move(object));
}

size_t LiveHandleCount() {
  Table& table = TheTable();
  std::lock_guard<std::mutex> lock(table.mLock);
  return table.mEntries.size();
}

// ---- Files ----

FileObject::FileObject(int aFd, std::string aHostPath, uint32_t aAccess, uint32_t aFlags)
    : HandleObject(HandleKind::kFile),
      mFd(aFd),
      mHostPath(std::move(aHostPath)),
      mAccess(aAccess),
      mFlags(aFlags) {}

FileObject::~FileObject() {
  LastErrorPreserver preserve;
  // Delete-on-close removes this file wherever it now is: the descriptor's current name (it
  // may have been renamed), and only while that name still leads to our file.
  std::string name;
  if (mDeleteOnClose && mFd >= 0) {
    std::string link = "/proc/self/fd/" + std::to_string(mFd);
    char target[4096];
    ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    // readlink does not terminate its text, so the length bounds the string; if it fails, the path
    // given at open is used.
    name = length > 0 ? std::string(target, static_cast<size_t>(length)) : mHostPath;
    struct stat open, named;
    // The name is kept only if it is absolute and has the same device and inode as the descriptor.
    // lstat does not follow a symbolic link, so a link now at that path does not match and is not
    // removed.
    if (name.empty() || name[0] != '/' || fstat(mFd, &open) != 0 ||
        lstat(name.c_str(), &named) != 0 || open.st_dev != named.st_dev ||
        open.st_ino != named.st_ino) {
      name.clear();
    }
  }
  // Closed after the comparison above, which needs the open descriptor; the removal below needs
  // only the name.
  if (mFd >= 0) close(mFd);
  if (!name.empty()) {
    if (mIsDirectory) {
      // rmdir removes only an empty directory; one with entries stays, and the failure is not
      // reported.
      rmdir(name.c_str());
    } else {
      unlink(name.c_str());
    }
  }
}

namespace {
std::atomic<FileCloseHook> sFileCloseHook{nullptr};
}  // namespace

void SetFileCloseHook(FileCloseHook aHook) { sFileCloseHook.store(aHook); }

bool FileObject::OnLastHandleClosed() {
  // Loaded once, so the pointer tested is the one called even if the hook is replaced meanwhile.
  // The descriptor is still open here, as only the destructor closes it.
  if (FileCloseHook hook = sFileCloseHook.load()) hook(*this);
  return true;
}

bool FileObject::SetCompletionPort(HandleObjectRef aPort, uintptr_t aKey) {
  std::lock_guard<std::mutex> lock(mPortLock);
  if (mPort) return false;
  mPort = std::move(aPort);
  mPortKey = aKey;
  return true;
}

HandleObjectRef FileObject::CompletionPort(uintptr_t* aKey) const {
  std::lock_guard<std::mutex> lock(mPortLock);
  // Read under the same lock as the port so that the two belong together; without a port the key
  // is 0 and the result null.
  if (aKey) *aKey = mPortKey;
  return mPort;
}

bool FileObject::CanRead() const {
  return (mAccess & (GENERIC_READ | GENERIC_ALL | 0x0001u /* FILE_READ_DATA */)) != 0;
}

bool FileObject::IsSocket() const {
  int8_t known = mIsSocket.load(std::memory_order_relaxed);
  if (known < 0) {
    struct stat info;
    // A failed fstat is remembered as "not a socket". Two threads may both get here on the first
    // call, and each stores its own answer.
    known = fstat(mFd, &info) == 0 && S_ISSOCK(info.st_mode) ? 1 : 0;
    mIsSocket.store(known, std::memory_order_relaxed);
  }
  return known == 1;
}

bool FileObject::CanWrite() const {
  // Any one of these bits is enough, so a file opened only for appending counts as writable.
  return (mAccess & (GENERIC_WRITE | GENERIC_ALL | 0x0002u /* FILE_WRITE_DATA */ |
                     0x0004u /* FILE_APPEND_DATA */)) != 0;
}

HANDLE HandleFromFileDescriptor(int aFd, const std::string& aHostPath, uint32_t aAccess,
                                uint32_t aFlags) {
  if (aFd < 0) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The object owns aFd from here on: if InsertHandle fails, the last reference goes and the
  // destructor closes the descriptor.
  auto object = std::make_shared<FileObject>(aFd, aHostPath, aAccess, aFlags);
  return InsertHandle(std::move(object));
}

int FileDescriptorOfHandle(HANDLE aHandle) {
  // The descriptor stays owned by the object, and this reference ends on return, so the number is
  // valid only while a handle or another reference keeps the file open.
  auto file = LookupHandleOf<FileObject>(aHandle, HandleKind::kFile);
  return file ? file->Fd() : -1;
}

}  // namespace winpal
