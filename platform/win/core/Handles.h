// The one handle space of the Windows layer: files, directories opened for their times, find
// searches, events, semaphores, waitable timers, processes, threads, file mappings and pool waits
// (registry keys keep their own table). A handle names a reference-counted HandleObject; duplicates
// name the same object, and the object goes when its last handle closes and no caller still holds a
// reference. Each kind supplies its own behaviour by overriding the virtuals: waitable kinds return
// a pollable descriptor and consume their signal; closing work (unlinking a delete-on-close file,
// reaping a process) lives in the kind's destructor or OnLastHandleClosed.
#ifndef PLATFORM_WIN_CORE_HANDLES_H_
#define PLATFORM_WIN_CORE_HANDLES_H_

#include <stdint.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win/wintypes.h"

namespace winpal {

enum class HandleKind : uint8_t {
  kFile,           // a file or directory opened by CreateFileW
  kFind,           // a FindFirstFileExW search
  kMapping,        // a file mapping (CreateFileMappingW)
  kEvent,          // CreateEventW
  kWaitableTimer,  // CreateWaitableTimerExW
  kProcess,        // a child or duplicated process
  kThread,         // a thread
  kPoolWait,       // CreateThreadpoolWait / RegisterWaitForSingleObject
  kNotification,   // CreateMemoryResourceNotification
  kSemaphore,      // CreateSemaphoreW
  kOther,          // anything else a group defines
};

class HandleObject : public std::enable_shared_from_this<HandleObject> {
 public:
  explicit HandleObject(HandleKind aKind) : mKind(aKind) {}
  virtual ~HandleObject();
  HandleObject(const HandleObject&) = delete;
  HandleObject& operator=(const HandleObject&) = delete;

  HandleKind Kind() const { return mKind; }

  // A descriptor that poll() reports readable while the object is signalled; -1 for objects that
  // cannot be waited on (WaitForSingleObject then fails with ERROR_INVALID_HANDLE).
  virtual int WaitFd() const { return -1; }
  // The host descriptor behind the object, for handing it to another process; -1 for objects
  // that have none (threads, searches, pool waits).
  virtual int Descriptor() const { return WaitFd(); }
  // Called after poll() found WaitFd() readable, to take the signal (an auto-reset event reads its
  // counter). False when another waiter took it first: the wait then polls again.
  virtual bool ConsumeSignal() { return true; }
  // Called once when the last handle naming the object closes (the object may live on while a
  // caller holds a reference). Returns false with the last error set when the close failed.
  virtual bool OnLastHandleClosed() { return true; }

 private:
  friend class HandleTableAccess;
  const HandleKind mKind;
  std::atomic<uint32_t> mHandleCount{0};
};

using HandleObjectRef = std::shared_ptr<HandleObject>;

// Enters an object in the table and returns a new handle naming it (never null, never one of the
// pseudo-handles); null with ERROR_NO_SYSTEM_RESOURCES when the table is full.
HANDLE InsertHandle(HandleObjectRef aObject);

// The object a handle names, or null (the last error is left alone; callers set
// ERROR_INVALID_HANDLE). Pseudo-handles resolve through the registered resolver.
HandleObjectRef LookupHandle(HANDLE aHandle);

// The object of the given kind, or null with ERROR_INVALID_HANDLE set as the last error.
template <class T>
std::shared_ptr<T> LookupHandleOf(HANDLE aHandle, HandleKind aKind);

// Removes a handle. False with ERROR_INVALID_HANDLE when the handle names nothing, or false with
// the object's error when its last-handle close failed (the handle is gone either way).
bool CloseHandleEntry(HANDLE aHandle);

// A second handle naming the same object; null with ERROR_INVALID_HANDLE.
HANDLE DuplicateHandleEntry(HANDLE aHandle);

// Enters an object under a given value (a handle this process inherited keeps the value it had in
// its parent); later handles are numbered above it. False when the value is not a valid handle
// value or is taken.
bool InsertHandleAt(HANDLE aHandle, HandleObjectRef aObject);

// The per-handle flags (HANDLE_FLAG_INHERIT, HANDLE_FLAG_PROTECT_FROM_CLOSE); false with
// ERROR_INVALID_HANDLE when the handle names nothing.
bool GetHandleFlags(HANDLE aHandle, uint32_t* aFlags);
bool SetHandleFlags(HANDLE aHandle, uint32_t aMask, uint32_t aFlags);

// Number of live handles (for leak checks in tests).
size_t LiveHandleCount();

// Pseudo-handles (GetCurrentProcess() = -1, GetCurrentThread() = -2) are not in the table; the
// group that defines them registers a resolver that makes an object for one (or null).
using PseudoHandleResolver = HandleObjectRef (*)(HANDLE aPseudoHandle);
void SetPseudoHandleResolver(PseudoHandleResolver aResolver);
bool IsPseudoHandle(HANDLE aHandle);

// ---- Files -----------------------------------------------------------------------------------

// An open file or directory. Shared with the CRT helpers and the portable runtime, which read and
// write through the descriptor.
class FileObject : public HandleObject {
 public:
  FileObject(int aFd, std::string aHostPath, uint32_t aAccess, uint32_t aFlags);
  ~FileObject() override;

  int Fd() const { return mFd; }
  int Descriptor() const override { return mFd; }
  const std::string& HostPath() const { return mHostPath; }
  uint32_t Access() const { return mAccess; }  // GENERIC_READ/GENERIC_WRITE as granted
  uint32_t Flags() const { return mFlags; }    // FILE_FLAG_* given at open
  bool CanRead() const;
  bool CanWrite() const;
  // The descriptor is a socket (a pipe end): writes to it must not raise SIGPIPE.
  bool IsSocket() const;
  bool IsDirectory() const { return mIsDirectory; }
  void SetIsDirectory(bool aIsDirectory) { mIsDirectory = aIsDirectory; }
  // Unlinks the path when the object goes (FILE_FLAG_DELETE_ON_CLOSE).
  void SetDeleteOnClose(bool aDelete) { mDeleteOnClose = aDelete; }
  bool DeleteOnClose() const { return mDeleteOnClose; }

  // The completion port the file reports overlapped reads to, and the key it reports with; a file
  // is associated at most once (false when it already is).
  bool SetCompletionPort(HandleObjectRef aPort, uintptr_t aKey);
  HandleObjectRef CompletionPort(uintptr_t* aKey) const;

  // Runs the file-close hook (outstanding overlapped reads complete as cancelled).
  bool OnLastHandleClosed() override;

 private:
  mutable std::mutex mPortLock;
  HandleObjectRef mPort;
  uintptr_t mPortKey = 0;
  int mFd;
  std::string mHostPath;
  uint32_t mAccess;
  uint32_t mFlags;
  bool mIsDirectory = false;
  bool mDeleteOnClose = false;
  mutable std::atomic<int8_t> mIsSocket{-1};  // -1 until asked
};

// Called when the last handle of a file closes, so that I/O still outstanding on it is cancelled.
using FileCloseHook = void (*)(FileObject& aFile);
void SetFileCloseHook(FileCloseHook aHook);

// Wraps a host descriptor (taking ownership) in a new file handle; null with the last error set.
HANDLE HandleFromFileDescriptor(int aFd, const std::string& aHostPath, uint32_t aAccess,
                                uint32_t aFlags = 0);
// The descriptor of a file handle, or -1 with ERROR_INVALID_HANDLE set.
int FileDescriptorOfHandle(HANDLE aHandle);

// ---- implementation ----

HandleObjectRef LookupHandleOfKind(HANDLE aHandle, HandleKind aKind);

template <class T>
std::shared_ptr<T> LookupHandleOf(HANDLE aHandle, HandleKind aKind) {
  return std::static_pointer_cast<T>(LookupHandleOfKind(aHandle, aKind));
}

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_HANDLES_H_
