// Handles that leave the process: their type names from kernel facts, their adoption in a process
// that receives their descriptors (over a pipe end, or inherited at a spawn), the process and
// standard-handle calls that go with it, and the start-up work of the layer in every process.
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

// This C library's pidfd header lacks C++ linkage braces.
extern "C" {
#include <sys/pidfd.h>
}

#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ntdll.h"
#include "platform/win/posix/PipesInternal.h"
#include "platform/win/posix/ProcShared.h"

// Turns descriptors into handle objects, and handle objects into text that a child process can
// read back. KernelObjectTypeName classifies a descriptor by asking the kernel, and both
// AdoptReceivedDescriptor and NtQueryObject rely on it. Inherited handles take a textual path
// instead: DescribeForChild writes a line for a handle, and at load time StartLayer splits the
// variable into such lines and AdoptInheritedLine rebuilds the objects under their old values. The
// exported calls further down work on the same handle objects, and sStdLock guards the cached
// standard handles.
extern char** environ;

using namespace winpal;
using namespace winpal::proc;

namespace winpal::detail {

namespace {

// Per thread, so a status set through SetLastNtStatus is seen by RtlGetLastNtStatus on the same
// thread only.
thread_local NTSTATUS tLastNtStatus = 0;

std::string DescriptorLink(int aFd) {
  char link[64];
  snprintf(link, sizeof(link), "/proc/self/fd/%d", aFd);
  char target[4096];
  ssize_t length = readlink(link, target, sizeof(target) - 1);
  // readlink writes no terminator, so the string is built from the returned length. A failed read
  // gives an empty string, which matches none of the prefixes tested by the callers.
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

// A line of /proc/self/fdinfo/<fd> ("Pid:", "eventfd-semaphore:"), without its key; empty when
// absent.
std::string FdInfoField(int aFd, const char* aKey) {
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fdinfo/%d", aFd);
  std::string text;
  if (!ReadWholeFile(path, text)) return std::string();
  size_t keyLength = strlen(aKey);
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // The key must stand at the start of a line, and blanks after it are skipped: "Pid:\t1234"
    // with key "Pid:" yields "1234".
    if (text.compare(start, keyLength, aKey) == 0) {
      size_t value = start + keyLength;
      while (value < end && (text[value] == ' ' || text[value] == '\t')) ++value;
      return text.substr(value, end - value);
    }
    start = end + 1;
  }
  return std::string();
}

}  // namespace

// Empty means that the descriptor could not be examined, while "unknown" means that it is open but
// fits no class. The names "Section", "File", "Directory", "Event", "Semaphore" and "Process" are
// matched literally in AdoptReceivedDescriptor, so both must change together.
std::string KernelObjectTypeName(int aFd) {
  int flags = fcntl(aFd, F_GETFL);
  if (flags < 0) return std::string();
  // Must come before the mode tests: fstat on an O_PATH descriptor reports the mode of the file it
  // refers to, so it would pass for a readable "File" or "Directory".
  if (flags & O_PATH) return "path";
  struct stat st;
  if (fstat(aFd, &st) != 0) return std::string();
  std::string link = DescriptorLink(aFd);
  if (S_ISREG(st.st_mode)) {
    // fstat shows a memfd as a regular file; only the link text, such as "/memfd:name (deleted)",
    // tells shared memory from a file on disk.
    return link.compare(0, 7, "/memfd:") == 0 ? "Section" : "File";
  }
  if (S_ISDIR(st.st_mode)) return "Directory";
  if (S_ISFIFO(st.st_mode)) return "File";
  if (S_ISSOCK(st.st_mode)) {
    // Both start at 0, so a failed getsockopt matches no pipe type and the result is "socket".
    int domain = 0, type = 0;
    socklen_t length = sizeof(domain);
    getsockopt(aFd, SOL_SOCKET, SO_DOMAIN, &domain, &length);
    length = sizeof(type);
    getsockopt(aFd, SOL_SOCKET, SO_TYPE, &type, &length);
    // The layer's pipe ends: byte pipes are stream sockets, message pipes sequenced packets.
    return domain == AF_UNIX && (type == SOCK_STREAM || type == SOCK_SEQPACKET) ? "File"
                                                                                : "socket";
  }
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "device";
  // Anonymous inodes are told apart by the link alone: "anon_inode:[eventfd]" loses the prefix and
  // then the brackets, leaving "eventfd". The sizeof - 1 leaves the terminator out of the
  // comparison.
  constexpr char kAnon[] = "anon_inode:";
  if (link.compare(0, sizeof(kAnon) - 1, kAnon) == 0) {
    std::string kind = link.substr(sizeof(kAnon) - 1);
    if (!kind.empty() && kind.front() == '[' && kind.back() == ']') {
      kind = kind.substr(1, kind.size() - 2);
    }
    // Events and semaphores are both eventfds, and the semaphore flag in fdinfo separates them. If
    // the field is absent, the descriptor counts as an event.
    if (kind == "eventfd") return FdInfoField(aFd, "eventfd-semaphore:") == "1" ? "Semaphore" : "Event";
    if (kind == "pidfd") return "Process";
    return kind;
  }
  return "unknown";
}

// Takes over aFd: the object made here owns the descriptor from then on, so the caller must not
// close it, even when the insert fails.
HANDLE AdoptReceivedDescriptor(int aFd) {
  std::string type = KernelObjectTypeName(aFd);
  HandleObjectRef object;
  int flags = fcntl(aFd, F_GETFL);
  uint32_t access = 0;
  // The access mode is a small number, not a set of bits: O_RDONLY gives read, O_WRONLY gives
  // write, and O_RDWR passes both tests and gives both.
  if ((flags & O_ACCMODE) != O_WRONLY) access |= GENERIC_READ;
  if ((flags & O_ACCMODE) != O_RDONLY) access |= GENERIC_WRITE;
  struct stat st;
  // A zeroed mode fails S_ISSOCK, so the socket branch below is not taken on stale stack data.
  if (fstat(aFd, &st) != 0) memset(&st, 0, sizeof(st));
  if (type == "Section") {
    object = MakeSectionObject(aFd, static_cast<uint64_t>(st.st_size), (access & GENERIC_WRITE));
  } else if (type == "Event") {
    // Whether the sender's event resets by itself is no kernel fact: received events reset
    // automatically.
    object = std::make_shared<EventObject>(aFd, false);
  } else if (type == "Semaphore") {
    // An eventfd does not carry the sender's maximum count, so the largest 32-bit signed value
    // stands in for it.
    object = std::make_shared<SemaphoreObject>(aFd, 0x7FFFFFFF);
  } else if (type == "Process") {
    pid_t pid = static_cast<pid_t>(atoi(FdInfoField(aFd, "Pid:").c_str()));
    object = std::make_shared<ProcessObject>(pid, aFd, false);
  } else if (type == "File" && S_ISSOCK(st.st_mode)) {
    // A sequenced-packet socket is a message pipe end; it reads in message mode (the sender's
    // read mode is no kernel fact, and such pipes are read in message mode here).
    int socketType = 0;
    socklen_t length = sizeof(socketType);
    getsockopt(aFd, SOL_SOCKET, SO_TYPE, &socketType, &length);
    const bool messageType = socketType == SOCK_SEQPACKET;
    // Sockets carry data both ways, so the pipe end gets both access rights whatever the sender's
    // handle allowed.
    auto pipe = std::make_shared<PipeObject>(aFd, GENERIC_READ | GENERIC_WRITE,
                                             FILE_FLAG_OVERLAPPED, messageType);
    pipe->mConnected = true;
    pipe->mReadModeMessage = messageType;
    object = pipe;
  } else if (type == "File" || type == "Directory") {
    // FIFOs also arrive here: their type is "File" but they are not sockets. The link text serves
    // as the file's name.
    auto file = std::make_shared<FileObject>(aFd, DescriptorLink(aFd), access, 0);
    file->SetIsDirectory(type == "Directory");
    object = file;
  } else {
    // Anything else is only held, so that closing the handle closes the descriptor.
    class HeldDescriptor : public HandleObject {
     public:
      explicit HeldDescriptor(int aHeld) : HandleObject(HandleKind::kOther), mFd(aHeld) {}
      ~HeldDescriptor() override { close(mFd); }
      int Descriptor() const override { return mFd; }

     private:
      int mFd;
    };
    object = std::make_shared<HeldDescriptor>(aFd);
  }
  HANDLE handle = InsertHandle(std::move(object));
  return handle;  // a failed insert dropped the object, which closed the descriptor
}

// Writes the line that AdoptInheritedLine parses, so the field order must match there. aChildFd is
// the descriptor's number in the child, not here. A readable file with handle value 64, child
// descriptor 5 and no flags gives "64:F:5:2147483648:0:0". An empty result means that this kind of
// object cannot be passed on.
std::string DescribeForChild(HANDLE aHandle, const HandleObjectRef& aObject, int aChildFd) {
  // The longest form, with a 20-digit handle value, is 68 characters, so nothing is cut off.
  char line[160];
  uintptr_t value = reinterpret_cast<uintptr_t>(aHandle);
  switch (aObject->Kind()) {
    case HandleKind::kFile: {
      auto* file = static_cast<FileObject*>(aObject.get());
      // Pipes share the kFile kind with files, so only the dynamic type tells them apart. The last
      // field then means message type for a pipe and directory for a file.
      auto* pipe = dynamic_cast<PipeObject*>(file);
      snprintf(line, sizeof(line), "%lu:%c:%d:%u:%u:%d", static_cast<unsigned long>(value),
               pipe ? 'P' : 'F', aChildFd, file->Access(), file->Flags(),
               pipe ? int(pipe->MessageType()) : int(file->IsDirectory()));
      return line;
    }
    case HandleKind::kEvent:
      snprintf(line, sizeof(line), "%lu:E:%d:%d", static_cast<unsigned long>(value), aChildFd,
               int(static_cast<EventObject*>(aObject.get())->ManualReset()));
      return line;
    case HandleKind::kSemaphore:
      snprintf(line, sizeof(line), "%lu:S:%d:%lld", static_cast<unsigned long>(value), aChildFd,
               static_cast<long long>(static_cast<SemaphoreObject*>(aObject.get())->Maximum()));
      return line;
    case HandleKind::kMapping: {
      uint64_t size = 0;
      bool writable = false;
      if (!DescribeSection(*aObject, &size, &writable)) return std::string();
      snprintf(line, sizeof(line), "%lu:M:%d:%llu:%d", static_cast<unsigned long>(value),
               aChildFd, static_cast<unsigned long long>(size), int(writable));
      return line;
    }
    case HandleKind::kProcess:
      snprintf(line, sizeof(line), "%lu:R:%d:%d", static_cast<unsigned long>(value), aChildFd,
               static_cast<int>(static_cast<ProcessObject*>(aObject.get())->Pid()));
      return line;
    default:
      return std::string();
  }
}

namespace {

// One line "value:kind:fd:..." of the inherited-handles variable; false when malformed.
bool AdoptInheritedLine(const std::string& aLine) {
  unsigned long value = 0;
  char kind = 0;
  int fd = -1;
  // Wide enough for unsigned 32-bit access masks and flags, which would not fit an int. Fields
  // absent from a shorter line, such as an event's, stay 0.
  long long a = 0, b = 0, c = 0;
  int fields = sscanf(aLine.c_str(), "%lu:%c:%d:%lld:%lld:%lld", &value, &kind, &fd, &a, &b, &c);
  // Value, kind and descriptor are required. Descriptors 0 to 2 are refused because they are the
  // standard streams.
  if (fields < 3 || fd < 3) return false;
  HandleObjectRef object;
  switch (kind) {
    case 'F': {
      auto file = std::make_shared<FileObject>(fd, DescriptorLink(fd), uint32_t(a), uint32_t(b));
      file->SetIsDirectory(c != 0);
      object = file;
      break;
    }
    case 'P': {
      auto pipe = std::make_shared<PipeObject>(fd, uint32_t(a), uint32_t(b), c != 0);
      pipe->mConnected = true;
      object = pipe;
      break;
    }
    case 'E':
      object = std::make_shared<EventObject>(fd, a != 0);
      break;
    case 'S':
      object = std::make_shared<SemaphoreObject>(fd, a);
      break;
    case 'M':
      object = MakeSectionObject(fd, uint64_t(a), b != 0);
      break;
    case 'R':
      object = std::make_shared<ProcessObject>(pid_t(a), fd, false);
      break;
    default:
      return false;
  }
  // The descriptor had to stay open across exec to get here. Setting the flag again keeps it from
  // leaking into programs this process starts later.
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The old value is kept so that handle numbers the parent passed along by other means still name
  // the same objects here.
  return InsertHandleAt(reinterpret_cast<HANDLE>(value), std::move(object));
}

// Runs when the layer is loaded, before main: raises the descriptor limit (channels carry many
// descriptors) and adopts the handles the parent passed on, under their values.
__attribute__((constructor)) void StartLayer() {
  // Raising the soft limit as far as the hard limit needs no privilege. A failure is ignored and
  // leaves the limit as it was.
  struct rlimit limit;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  const char* inherited = getenv(kInheritedHandlesVariable);
  if (!inherited) return;
  // Copied before unsetenv, because the pointer from getenv may not be used once the variable is
  // removed.
  std::string lines = inherited;
  // The grandchildren must not adopt these again.
  unsetenv(kInheritedHandlesVariable);
  size_t start = 0;
  while (start < lines.size()) {
    size_t end = lines.find(';', start);
    if (end == std::string::npos) end = lines.size();
    std::string line = lines.substr(start, end - start);
    if (!line.empty() && !AdoptInheritedLine(line)) {
      int fd = -1;
      unsigned long ignoredValue;
      char ignoredKind;
      if (sscanf(line.c_str(), "%lu:%c:%d", &ignoredValue, &ignoredKind, &fd) == 3 && fd > 2) close(fd);
    }
    start = end + 1;
  }
}

// The standard handles, made on first use.
std::mutex sStdLock;
// Indexed by stream: 0 input, 1 output, 2 error. Null means not made yet; read and write only
// under sStdLock.
HANDLE sStdHandles[3] = {nullptr, nullptr, nullptr};

}  // namespace

void SetLastNtStatus(NTSTATUS aStatus) { tLastNtStatus = aStatus; }

}  // namespace winpal::detail

using namespace winpal::detail;

// Lives in memory supplied by the caller. mEntries is declared with one element but runs on to
// mCount elements, so the size must come from InitializeProcThreadAttributeList and not from
// sizeof.
struct PROC_THREAD_ATTRIBUTE_LIST {
  DWORD mCount;
  DWORD mUsed;
  struct Entry {
    DWORD_PTR mAttribute;
    PVOID mValue;
    SIZE_T mSize;
  } mEntries[1];
};

namespace winpal::proc {

// Hands back the caller's own array, which UpdateProcThreadAttribute stored by pointer, so it must
// stay alive while the result is in use. The size in bytes becomes a count: 24 bytes of 8-byte
// handles are 3. On false the outputs are left untouched.
bool HandleListOf(const PROC_THREAD_ATTRIBUTE_LIST* aList, const HANDLE** aHandles,
                  size_t* aCount) {
  if (!aList) return false;
  for (DWORD i = 0; i < aList->mUsed; ++i) {
    if (aList->mEntries[i].mAttribute == PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
      *aHandles = static_cast<const HANDLE*>(aList->mEntries[i].mValue);
      *aCount = aList->mEntries[i].mSize / sizeof(HANDLE);
      return true;
    }
  }
  return false;
}

}  // namespace winpal::proc

extern "C" {

NTSTATUS NtQueryObject(HANDLE Handle, DWORD ObjectInformationClass, PVOID ObjectInformation,
                       ULONG ObjectInformationLength, PULONG ReturnLength) {
  if (ObjectInformationClass != ObjectTypeInformation) return STATUS_INVALID_INFO_CLASS;
  HandleObjectRef object = LookupHandle(Handle);
  if (!object) return STATUS_INVALID_HANDLE;
  std::string name;
  // A thread is named by its object's kind, without asking the kernel about a descriptor.
  if (object->Kind() == HandleKind::kThread) {
    name = "Thread";
  } else if (object->Descriptor() >= 0) {
    name = KernelObjectTypeName(object->Descriptor());
  }
  if (name.empty()) return STATUS_INVALID_HANDLE;
  std::u16string wide(name.begin(), name.end());
  ULONG needed = static_cast<ULONG>(sizeof(OBJECT_TYPE_INFORMATION) +
                                    (wide.size() + 1) * sizeof(char16_t));
  // Set before the length check, so a caller whose buffer is too small learns the size for a
  // second call.
  if (ReturnLength) *ReturnLength = needed;
  if (!ObjectInformation || ObjectInformationLength < needed) return STATUS_INFO_LENGTH_MISMATCH;
  auto* info = static_cast<OBJECT_TYPE_INFORMATION*>(ObjectInformation);
  memset(info, 0, sizeof(*info));
  // The text sits right behind the struct in the caller's buffer, and TypeName.Buffer points at
  // it. A copy of the buffer elsewhere would still point into the old one.
  auto* text = reinterpret_cast<char16_t*>(info + 1);
  memcpy(text, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
  // Both lengths are in bytes, and only MaximumLength counts the terminator: "File" gives 8 and
  // 10.
  info->TypeName.Length = static_cast<USHORT>(wide.size() * sizeof(char16_t));
  info->TypeName.MaximumLength = static_cast<USHORT>((wide.size() + 1) * sizeof(char16_t));
  info->TypeName.Buffer = text;
  return 0;
}

NTSTATUS RtlGetLastNtStatus() { return tLastNtStatus; }

// Its address also serves as a marker: it is the one start routine that CreateRemoteThread
// accepts.
void DbgBreakPoint() { raise(SIGTRAP); }

BOOL InitializeProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST aList, DWORD aCount,
                                       DWORD aFlags, PSIZE_T aSize) {
  if (aFlags != 0 || aCount == 0 || !aSize) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The struct already contains one entry, so only aCount - 1 more are added. This relies on
  // aCount being nonzero, as checked above.
  SIZE_T needed = sizeof(PROC_THREAD_ATTRIBUTE_LIST) +
                  (aCount - 1) * sizeof(PROC_THREAD_ATTRIBUTE_LIST::Entry);
  // The usual first call passes a null list: it fails with ERROR_INSUFFICIENT_BUFFER but leaves
  // the size to allocate in *aSize.
  if (!aList || *aSize < needed) {
    *aSize = needed;
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  memset(aList, 0, needed);
  aList->mCount = aCount;
  return TRUE;
}

BOOL UpdateProcThreadAttribute(LPPROC_THREAD_ATTRIBUTE_LIST aList, DWORD aFlags,
                               DWORD_PTR aAttribute, PVOID aValue, SIZE_T aSize,
                               PVOID aPreviousValue, PSIZE_T aReturnSize) {
  (void)aPreviousValue;
  (void)aReturnSize;
  if (!aList || aFlags != 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  if (aAttribute != PROC_THREAD_ATTRIBUTE_HANDLE_LIST) {
    SetError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  // The size must be a whole number of handles, and a slot must be left from the count given at
  // initialization.
  if (!aValue || aSize == 0 || aSize % sizeof(HANDLE) != 0 || aList->mUsed >= aList->mCount) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // Only the pointer is stored, so the caller's handle array must outlive the use of the list.
  aList->mEntries[aList->mUsed++] = {aAttribute, aValue, aSize};
  return TRUE;
}

// The list holds no resources of its own, and its memory stays the caller's to free.
void DeleteProcThreadAttributeList(LPPROC_THREAD_ATTRIBUTE_LIST aList) { (void)aList; }

BOOL SetHandleInformation(HANDLE aObject, DWORD aMask, DWORD aFlags) {
  if (FailIfInjected("SetHandleInformation")) return FALSE;
  if (IsPseudoHandle(aObject)) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  constexpr DWORD kKnown = HANDLE_FLAG_INHERIT | HANDLE_FLAG_PROTECT_FROM_CLOSE;
  // Bits outside the two known flags are dropped from the mask without an error.
  return SetHandleFlags(aObject, aMask & kKnown, aFlags) ? TRUE : FALSE;
}

HANDLE GetStdHandle(DWORD aStdHandle) {
  int index = aStdHandle == STD_INPUT_HANDLE    ? 0
              : aStdHandle == STD_OUTPUT_HANDLE ? 1
              : aStdHandle == STD_ERROR_HANDLE  ? 2
                                                : -1;
  if (index < 0) {
    SetError(ERROR_INVALID_HANDLE);
    return INVALID_HANDLE_VALUE;
  }
  // Held while the handle is made, so two threads asking at once get the same one.
  std::lock_guard<std::mutex> lock(sStdLock);
  if (!sStdHandles[index]) {
    // The handle owns a duplicate numbered 3 or higher, so closing it leaves the process's own
    // stream 0, 1 or 2 open.
    int fd = fcntl(index, F_DUPFD_CLOEXEC, 3);
    if (fd < 0) return nullptr;  // no such stream: as a process without one
    uint32_t access = index == 0 ? GENERIC_READ : GENERIC_WRITE;
    sStdHandles[index] = HandleFromFileDescriptor(fd, std::string(), access);
    // Standard handles are inheritable, as a console program's are.
    if (sStdHandles[index]) {
      (void)SetHandleFlags(sStdHandles[index], HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    }
  }
  return sStdHandles[index];
}

BOOL SetStdHandle(DWORD aStdHandle, HANDLE aHandle) {
  int index = aStdHandle == STD_INPUT_HANDLE    ? 0
              : aStdHandle == STD_OUTPUT_HANDLE ? 1
              : aStdHandle == STD_ERROR_HANDLE  ? 2
                                                : -1;
  if (index < 0) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::lock_guard<std::mutex> lock(sStdLock);
  // Changes only what GetStdHandle returns: descriptors 0 to 2 stay as they are, and the previous
  // handle is not closed.
  sStdHandles[index] = aHandle;
  return TRUE;
}

DWORD GetFileType(HANDLE aFile) {
  HandleObjectRef object = LookupHandle(aFile);
  if (!object || object->Kind() != HandleKind::kFile) {
    SetError(ERROR_INVALID_HANDLE);
    return FILE_TYPE_UNKNOWN;
  }
  struct stat st;
  if (fstat(object->Descriptor(), &st) != 0) {
    SetLastErrorFromErrno(errno);
    return FILE_TYPE_UNKNOWN;
  }
  // FILE_TYPE_UNKNOWN is also the failure result, so the error is cleared to keep an older one
  // from being mistaken for this call's.
  SetError(0);
  if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) return FILE_TYPE_DISK;
  if (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)) return FILE_TYPE_PIPE;
  return FILE_TYPE_CHAR;
}

HANDLE OpenProcess(DWORD aDesiredAccess, BOOL aInheritHandle, DWORD aProcessId) {
  (void)aDesiredAccess;
  (void)aInheritHandle;
  if (FailIfInjected("OpenProcess")) return nullptr;
  // Ids above INT32_MAX would turn into negative pids, which name process groups: refused before
  // the conversion, so no id ever reaches the system as one.
  if (aProcessId == 0 || aProcessId > static_cast<DWORD>(INT32_MAX)) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  pid_t pid = static_cast<pid_t>(aProcessId);
  if (pid <= 0) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  // A process already known as a child shares its existing object, so no second pidfd is opened.
  if (auto child = FindChildProcess(pid)) return InsertHandle(std::move(child));
  // The pidfd stays tied to this process, so the handle does not shift to another one if the pid
  // is reused.
  int fd = pidfd_open(pid, 0);
  if (fd < 0) {
    SetError(errno == ESRCH ? ERROR_INVALID_PARAMETER : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);
  return InsertHandle(std::make_shared<ProcessObject>(pid, fd, false));
}

HANDLE CreateRemoteThread(HANDLE aProcess, LPSECURITY_ATTRIBUTES aThreadAttributes,
                          SIZE_T aStackSize, LPTHREAD_START_ROUTINE aStartAddress,
                          LPVOID aParameter, DWORD aCreationFlags, LPDWORD aThreadId) {
  (void)aThreadAttributes;
  (void)aStackSize;
  (void)aCreationFlags;
  auto process = LookupHandleOf<ProcessObject>(aProcess, HandleKind::kProcess);
  if (!process) return nullptr;
  // No thread is started in the target. The one supported request is a debugger-style break-in to
  // another process, which becomes a SIGTRAP.
  if (reinterpret_cast<void*>(aStartAddress) != reinterpret_cast<void*>(&DbgBreakPoint) ||
      process->IsCurrent()) {
    SetError(ERROR_NOT_SUPPORTED);
    return nullptr;
  }
  // The break-in kills the process by SIGTRAP: no core file is wanted from it.
  struct rlimit noCore = {0, 0};
  // The result is ignored: if the limit cannot be changed, the signal is still sent.
  prlimit(process->Pid(), RLIMIT_CORE, &noCore, nullptr);
  siginfo_t info;
  memset(&info, 0, sizeof(info));
  info.si_signo = SIGTRAP;
  // The kernel accepts a caller-filled siginfo for another process only with a code meant for user
  // space, such as SI_QUEUE. The parameter travels in si_value, where a handler in the target can
  // read it.
  info.si_code = SI_QUEUE;
  info.si_pid = getpid();
  info.si_uid = getuid();
  info.si_value.sival_ptr = aParameter;
  if (pidfd_send_signal(process->WaitFd(), SIGTRAP, &info, 0) != 0) {
    SetError(errno == ESRCH ? ERROR_ACCESS_DENIED : Win32ErrorFromErrno(errno));
    return nullptr;
  }
  // On Linux the main thread's id equals the pid, so the pid serves as the thread id.
  if (aThreadId) *aThreadId = static_cast<DWORD>(process->Pid());
  return InsertHandle(std::make_shared<ThreadObject>(process, process->Pid()));
}

// Each entry ends in a null and one more ends the block: "A=1" and "B=2" take 4 + 4 + 1 = 9 units.
// An empty environment still gives two nulls.
WCHAR* GetEnvironmentStringsW() {
  std::u16string block;
  for (char** entry = environ; entry && *entry; ++entry) {
    block += HostToUtf16(*entry);
    block.push_back(u'\0');
  }
  if (block.empty()) block.push_back(u'\0');
  block.push_back(u'\0');
  // Allocated with malloc because FreeEnvironmentStringsW releases it with free; the two must stay
  // a pair.
  auto* copy = static_cast<WCHAR*>(malloc(block.size() * sizeof(WCHAR)));
  if (!copy) {
    SetError(ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  memcpy(copy, block.data(), block.size() * sizeof(WCHAR));
  return copy;
}

BOOL FreeEnvironmentStringsW(WCHAR* aBlock) {
  free(aBlock);
  return TRUE;
}

}  // extern "C"
