// Named pipes over Unix-domain sockets, and the stream transfer of descriptors beside the bytes.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <set>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_pipes.h"
#include "platform/win/posix/FilesInternal.h"
#include "platform/win/posix/PipesInternal.h"
#include "platform/win/winpal_handle_passing.h"

namespace winpal::detail {

namespace {

constexpr char16_t kPipePrefix[] = u"\\\\.\\pipe\\";
// Counts two backslashes, a dot, a backslash, the four letters and a last backslash, without the
// terminating null. It has to change together with the prefix.
constexpr size_t kPipePrefixLength = 9;

// Socket files of names that a client end of this process has opened: their server must find a
// client of this very process.
std::mutex& LocalClientsLock() {
  static std::mutex sLock;
  return sLock;
}
// The caller holds LocalClientsLock for as long as it uses the set. OpenPipeClient adds a path and
// ConnectNamedPipe removes it after accepting a client.
std::set<std::string>& LocalClients() {
  static auto* sClients = new std::set<std::string>();
  return *sClients;
}

// The private directory: made 0700 on first use and refused when someone else owns it or it is
// open to others.
bool PipeDirectory(std::string& aDirectory) {
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  struct stat st;
  std::string base;
  // The runtime directory is taken only when it is an absolute path to an existing directory of
  // the effective user. Otherwise the name under the temporary root carries the user id, so two
  // users do not share one directory.
  if (runtime && runtime[0] == '/' && stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) &&
      st.st_uid == geteuid()) {
    base = std::string(runtime) + "/winpal-pipes";
  } else {
    base = GetTempRoot() + "/winpal-pipes-" + std::to_string(geteuid());
  }
  // A directory left from an earlier run goes on to the same checks as a new one.
  if (mkdir(base.c_str(), 0700) != 0 && errno != EEXIST) {
    SetLastErrorFromErrno(errno);
    return false;
  }
  // lstat does not follow a symbolic link, so a link under this name fails the directory test.
  // Mode 0700 masked with 077 gives 0 and passes, while 0750 gives 050 and is refused.
  if (lstat(base.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid() ||
      (st.st_mode & 077) != 0) {
    SetThreadLastError(ERROR_ACCESS_DENIED);
    return false;
  }
  aDirectory = base;
  return true;
}

// FNV-1a: the xor comes before the multiplication. Server and client each compute it, so two
// builds that differ here could not meet under a long name.
uint64_t Fnv1a(const std::string& aText) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (unsigned char c : aText) {
    hash ^= c;
    hash *= 0x100000001b3ull;
  }
  return hash;
}

// Returns 0 on success. The kernel reports the credentials the peer had when it connected, not its
// present ones.
int PeerCredentials(int aFd, struct ucred* aCred) {
  socklen_t length = sizeof(*aCred);
  return getsockopt(aFd, SOL_SOCKET, SO_PEERCRED, aCred, &length);
}

// Gives null with ERROR_INVALID_HANDLE for an unknown handle and also for one whose object is not
// a pipe end. The returned reference keeps the object alive while the caller works with it.
std::shared_ptr<PipeObject> LookupPipe(HANDLE aHandle) {
  auto pipe = std::dynamic_pointer_cast<PipeObject>(LookupHandle(aHandle));
  if (!pipe) SetThreadLastError(ERROR_INVALID_HANDLE);
  return pipe;
}

}  // namespace

PipeObject::PipeObject(int aFd, uint32_t aAccess, uint32_t aFlags, bool aMessageType)
    : FileObject(aFd, std::string(), aAccess, aFlags), mMessageType(aMessageType) {}

// The socket file is removed only while this end still listens: ConnectNamedPipe unlinks the name
// itself, and another server may have bound the same path since. Descriptors that
// TakeArrivedHandles did not collect still belong to this object and are closed here.
PipeObject::~PipeObject() {
  LastErrorPreserver preserve;
  if (mListening && !mSocketPath.empty()) unlink(mSocketPath.c_str());
  for (Batch& batch : mArrived) {
    for (int fd : batch.mFds) close(fd);
  }
}

bool IsPipeName(const WCHAR* aName) {
  if (!aName) return false;
  std::u16string_view name = WideView(aName);
  // At least one character must follow the prefix.
  if (name.size() <= kPipePrefixLength) return false;
  for (size_t i = 0; i < kPipePrefixLength; ++i) {
    char16_t c = name[i];
    // Only ASCII capitals are folded, and only within the prefix: P is 80, and 80 + 32 is 112, the
    // lower-case p.
    if (c >= u'A' && c <= u'Z') c = static_cast<char16_t>(c + 32);
    if (c != kPipePrefix[i]) return false;
  }
  return true;
}

bool PipeSocketPath(const WCHAR* aName, std::string& aPath) {
  if (!IsPipeName(aName)) {
    SetThreadLastError(ERROR_INVALID_NAME);
    return false;
  }
  std::string directory;
  if (!PipeDirectory(directory)) return false;
  std::string name = Utf16ToHost(WideView(aName).substr(kPipePrefixLength));
  std::string leaf;
  // Each byte outside the allowed set becomes a percent sign and two hexadecimal digits, which
  // also keeps slashes out of the leaf: "a b" becomes "a%20b". The percent sign itself is escaped
  // as "%25".
  for (unsigned char c : name) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
        c == '-' || c == '_') {
      leaf += static_cast<char>(c);
    } else {
      char escaped[4];
      snprintf(escaped, sizeof(escaped), "%%%02X", c);
      leaf += escaped;
    }
  }
  // A name too long for a socket address is known by its hash instead.
  if (directory.size() + 1 + leaf.size() >= sizeof(sockaddr_un::sun_path)) {
    char hashed[24];
    // The leaf is 18 characters, "h-" and sixteen digits, plus its null. The hash is taken from
    // the unescaped name.
    snprintf(hashed, sizeof(hashed), "h-%016llx", static_cast<unsigned long long>(Fnv1a(name)));
    leaf = hashed;
    // The test uses >= to leave a byte for the null. With the 108 bytes of sun_path on Linux, a
    // directory of up to 88 characters still has room for the hashed leaf.
    if (directory.size() + 1 + leaf.size() >= sizeof(sockaddr_un::sun_path)) {
      SetThreadLastError(ERROR_FILENAME_EXCED_RANGE);
      return false;
    }
  }
  aPath = directory + "/" + leaf;
  return true;
}

HANDLE OpenPipeClient(const WCHAR* aName, DWORD aAccess, DWORD aFlags) {
  std::string path;
  if (!PipeSocketPath(aName, path)) return INVALID_HANDLE_VALUE;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies the null as well; PipeSocketPath has already made sure that the path fits with it.
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  bool messageType = false;
  int fd = -1;
  // The client cannot tell the server's type beforehand. A stream connect to a message server
  // fails with EPROTOTYPE, and the second round then tries SOCK_SEQPACKET.
  for (int type : {SOCK_STREAM, SOCK_SEQPACKET}) {
    // On a blocking socket, connect would wait while the server's queue is full. Here it fails
    // with EAGAIN instead, reported below as ERROR_PIPE_BUSY.
    fd = socket(AF_UNIX, type | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
      SetLastErrorFromErrno(errno);
      return INVALID_HANDLE_VALUE;
    }
    int rv;
    do {
      rv = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    } while (rv != 0 && errno == EINTR);
    if (rv == 0) {
      messageType = type == SOCK_SEQPACKET;
      break;
    }
    // Kept before close, which may change errno.
    int error = errno;
    close(fd);
    fd = -1;
    if (error == EPROTOTYPE) continue;
    if (error == EAGAIN) {
      SetThreadLastError(ERROR_PIPE_BUSY);
    } else if (error == ENOENT || error == ECONNREFUSED) {
      // ECONNREFUSED means that the socket file exists but nobody listens on it, so the caller
      // gets the same error as for a missing pipe.
      SetThreadLastError(ERROR_FILE_NOT_FOUND);
    } else {
      SetLastErrorFromErrno(error);
    }
    return INVALID_HANDLE_VALUE;
  }
  // Reached without a descriptor when both socket types met EPROTOTYPE.
  if (fd < 0) {
    SetThreadLastError(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  // Non-blocking mode served only the connect above, so the end goes back to blocking.
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  {
    std::lock_guard<std::mutex> lock(LocalClientsLock());
    // When ConnectNamedPipe finds its path in this set, it accepts only a client with this
    // process's id.
    LocalClients().insert(path);
  }
  auto pipe = std::make_shared<PipeObject>(fd, aAccess ? aAccess : (GENERIC_READ | GENERIC_WRITE),
                                           aFlags & FILE_FLAG_OVERLAPPED, messageType);
  pipe->mConnected = true;
  HANDLE handle = InsertHandle(pipe);
  return handle ? handle : INVALID_HANDLE_VALUE;
}

bool IsPipeEnd(const FileObject& aFile) { return dynamic_cast<const PipeObject*>(&aFile); }

// Uses recvmsg because a plain read of a socket would drop the descriptors sent beside the bytes.
// They are queued in mArrived with a stream offset until TakeArrivedHandles fetches them.
ssize_t StreamReceive(FileObject& aFile, void* aBuffer, size_t aSize, bool aWait) {
  auto* pipe = dynamic_cast<PipeObject*>(&aFile);
  if (!pipe) return read(aFile.Fd(), aBuffer, aSize);
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxHandlesPerSend)];
  iovec vector{aBuffer, aSize};
  msghdr message{};
  message.msg_iov = &vector;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof(control);
  ssize_t got;
  for (;;) {
    // MSG_DONTWAIT keeps the call from blocking whatever mode the descriptor is in, and leaves
    // waiting to the poll below. MSG_CMSG_CLOEXEC marks the new descriptors on arrival, with no
    // gap in which a child started by another thread could inherit them.
    got = recvmsg(aFile.Fd(), &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    if (got >= 0 || errno == EINTR) {
      if (got >= 0) break;
      continue;
    }
    if (!aWait || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
    pollfd entry{aFile.Fd(), POLLIN, 0};
    poll(&entry, 1, -1);
  }
  if (got < 0) return got;
  int saved = errno;
  std::vector<int> fds;
  for (cmsghdr* header = CMSG_FIRSTHDR(&message); header;
       header = CMSG_NXTHDR(&message, header)) {
    if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too. On 64-bit Linux three descriptors give 28, and (28 - 16) / 4
    // is 3.
    size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    const unsigned char* data = CMSG_DATA(header);
    for (size_t i = 0; i < count; ++i) {
      int fd;
      // The control data need not be aligned for an int, so it is copied bytewise.
      memcpy(&fd, data + i * sizeof(int), sizeof(int));
      fds.push_back(fd);
    }
  }
  // Set when some control data did not get through. Such a read is queued even without
  // descriptors, so that TakeArrivedHandles can report the loss.
  bool truncated = (message.msg_flags & MSG_CTRUNC) != 0;
  std::lock_guard<std::mutex> lock(pipe->mLock);
  // The offset is counted before the batch is stamped: after reads of 100 and 20 bytes,
  // descriptors that came with the second are stamped 120.
  pipe->mReceived += static_cast<uint64_t>(got);
  if (!fds.empty() || truncated) {
    pipe->mArrived.push_back({pipe->mReceived, std::move(fds), truncated});
  }
  errno = saved;
  return got;
}

// Progress is kept in aWrite, so after EAGAIN the caller waits for room and passes the same object
// again. There must be at least one byte for each batch of handles, which WriteFileWithHandles
// checks.
bool StreamSend(int aFd, StreamWrite& aWrite, int* aErrno) {
  while (aWrite.mDone < aWrite.mSize || aWrite.mHandlesDone < aWrite.mHandles.size()) {
    // With K for kMaxHandlesPerSend, 2K + 1 handles and 10 bytes go out as 1 byte with K handles,
    // 1 byte with K, and 8 bytes with the last one.
    size_t handlesLeft = aWrite.mHandles.size() - aWrite.mHandlesDone;
    size_t batch = handlesLeft < kMaxHandlesPerSend ? handlesLeft : kMaxHandlesPerSend;
    size_t bytes = aWrite.mSize - aWrite.mDone;
    // While more handles follow this batch, send one byte with it so that every later batch
    // still has bytes to ride with.
    if (handlesLeft > batch) bytes = 1;
    iovec vector{const_cast<char*>(aWrite.mData + aWrite.mDone), bytes};
    msghdr message{};
    message.msg_iov = &vector;
    message.msg_iovlen = 1;
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kMaxHandlesPerSend)];
    if (batch) {
      message.msg_control = control;
      message.msg_controllen = CMSG_SPACE(sizeof(int) * batch);
      cmsghdr* header = CMSG_FIRSTHDR(&message);
      header->cmsg_level = SOL_SOCKET;
      header->cmsg_type = SCM_RIGHTS;
      header->cmsg_len = CMSG_LEN(sizeof(int) * batch);
      for (size_t i = 0; i < batch; ++i) {
        int fd = aWrite.mHandles[aWrite.mHandlesDone + i]->Descriptor();
        memcpy(CMSG_DATA(header) + i * sizeof(int), &fd, sizeof(int));
      }
    }
    ssize_t sent;
    do {
      // MSG_DONTWAIT gives EAGAIN on a blocking descriptor too, so the caller decides how to wait.
      sent = sendmsg(aFd, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    } while (sent < 0 && errno == EINTR);
    if (sent < 0) {
      *aErrno = errno;
      return false;
    }
    // A stream socket may take only part of the bytes, but the descriptors travel with the first
    // of them. Any successful send therefore uses up the whole batch, and sending it again would
    // duplicate it.
    aWrite.mDone += static_cast<size_t>(sent);
    aWrite.mHandlesDone += batch;
  }
  return true;
}

}  // namespace winpal::detail

using namespace winpal;
using namespace winpal::detail;

namespace winpal {

BOOL WriteFileWithHandles(HANDLE aPipe, LPCVOID aBuffer, DWORD aBytes, const HANDLE* aHandles,
                          DWORD aHandleCount, LPDWORD aWritten, LPOVERLAPPED aOverlapped) {
  // Cleared first, so the early failures below report 0 bytes.
  if (aWritten) *aWritten = 0;
  auto pipe = LookupPipe(aPipe);
  if (!pipe || FailIfInjected("WriteFileWithHandles")) return FALSE;
  // The byte count needed is the number of batches, rounded up: K + 1 handles need (K + 1 + K - 1)
  // / K = 2 bytes. A null buffer passes only with a size of 0.
  if ((!aBuffer && aBytes) ||
      (aHandleCount && aBytes < (aHandleCount + kMaxHandlesPerSend - 1) / kMaxHandlesPerSend)) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  StreamWrite write;
  write.mData = static_cast<const char*>(aBuffer);
  write.mSize = aBytes;
  for (DWORD i = 0; i < aHandleCount; ++i) {
    // A handle without a real descriptor cannot be sent. One bad handle fails the call before any
    // byte has gone out.
    HandleObjectRef object = IsPseudoHandle(aHandles[i]) ? nullptr : LookupHandle(aHandles[i]);
    if (!object || object->Descriptor() < 0) {
      SetThreadLastError(ERROR_INVALID_HANDLE);
      return FALSE;
    }
    write.mHandles.push_back(std::move(object));
  }
  if (aOverlapped) {
    bool handled = false;
    bool ok = OverlappedPortWrite(pipe, std::move(write), aWritten, aOverlapped, handled);
    if (handled) return ok ? TRUE : FALSE;
  }
  // A blocking end: wait for room between sends.
  for (;;) {
    int error = 0;
    // Each round goes on where the last one stopped, since the position is kept in write.
    if (StreamSend(pipe->Fd(), write, &error)) break;
    if (error == EAGAIN || error == EWOULDBLOCK) {
      pollfd entry{pipe->Fd(), POLLOUT, 0};
      poll(&entry, 1, -1);
      continue;
    }
    SetThreadLastError(error == EPIPE || error == ECONNRESET ? ERROR_BROKEN_PIPE
                                                              : Win32ErrorFromErrno(error));
    // Earlier rounds may have sent part of the data, so the count is given on failure too.
    if (aWritten) *aWritten = static_cast<DWORD>(write.mDone);
    return FALSE;
  }
  if (aWritten) *aWritten = static_cast<DWORD>(write.mDone);
  return TRUE;
}

// aUpTo is an offset on the scale of mReceived. Batches are queued in stream order, so the loop
// stops at the first later one: with batches ending at 100 and 250, a value of 200 takes only the
// first.
BOOL TakeArrivedHandles(HANDLE aPipe, uint64_t aUpTo, std::vector<HANDLE>* aHandles,
                        bool* aTruncated) {
  auto pipe = LookupPipe(aPipe);
  if (!pipe) return FALSE;
  std::vector<int> fds;
  bool truncated = false;
  {
    std::lock_guard<std::mutex> lock(pipe->mLock);
    while (!pipe->mArrived.empty() && pipe->mArrived.front().mEndOffset <= aUpTo) {
      PipeObject::Batch& batch = pipe->mArrived.front();
      truncated |= batch.mTruncated;
      // A Batch does not close its descriptors, so after pop_front the local list alone owns them.
      // They become handles once the lock is released.
      fds.insert(fds.end(), batch.mFds.begin(), batch.mFds.end());
      pipe->mArrived.pop_front();
    }
  }
  if (aTruncated) *aTruncated = truncated;
  for (int fd : fds) {
    HANDLE handle = AdoptReceivedDescriptor(fd);
    // A descriptor that cannot become a handle is closed; the count tells the caller.
    if (handle && aHandles) {
      aHandles->push_back(handle);
    } else if (handle) {
      CloseHandleEntry(handle);
    }
  }
  return TRUE;
}

// Accepts byte-stream ends only. A message end is refused by its recorded type before the kernel
// is asked for the socket's type.
bool IsPipeEndHandle(HANDLE aHandle) {
  auto pipe = std::dynamic_pointer_cast<PipeObject>(LookupHandle(aHandle));
  if (!pipe || pipe->MessageType()) return false;
  int type = 0;
  socklen_t length = sizeof(type);
  return getsockopt(pipe->Fd(), SOL_SOCKET, SO_TYPE, &type, &length) == 0 && type == SOCK_STREAM;
}

size_t OpenDescriptorCount() {
  size_t count = 0;
  DIR* directory = opendir("/proc/self/fd");
  if (!directory) return 0;
  while (dirent* entry = readdir(directory)) {
    // Skips "." and "..". With descriptors 0, 1 and 2 open, the listing shows four entries and the
    // result is 3.
    if (entry->d_name[0] != '.') ++count;
  }
  closedir(directory);
  return count - 1;  // the listing's own descriptor
}

}  // namespace winpal

extern "C" {

// The socket is bound and listening on return, so a client can connect and queue before
// ConnectNamedPipe is called.
HANDLE CreateNamedPipeW(LPCWSTR lpName, DWORD dwOpenMode, DWORD dwPipeMode, DWORD nMaxInstances,
                        DWORD nOutBufferSize, DWORD nInBufferSize, DWORD nDefaultTimeOut,
                        LPSECURITY_ATTRIBUTES lpSecurityAttributes) {
  (void)nMaxInstances;
  (void)nOutBufferSize;
  (void)nInBufferSize;
  (void)nDefaultTimeOut;
  (void)lpSecurityAttributes;
  if (FailIfInjected("CreateNamedPipeW")) return INVALID_HANDLE_VALUE;
  std::string path;
  if (!PipeSocketPath(lpName, path)) return INVALID_HANDLE_VALUE;
  const bool messageType = (dwPipeMode & PIPE_TYPE_MESSAGE) != 0;
  // Messages can only be read from a pipe that keeps their bounds, so this read mode needs the
  // message type.
  if ((dwPipeMode & PIPE_READMODE_MESSAGE) && !messageType) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  int fd = socket(AF_UNIX, (messageType ? SOCK_SEQPACKET : SOCK_STREAM) | SOCK_CLOEXEC |
                               SOCK_NONBLOCK, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return INVALID_HANDLE_VALUE;
  }
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  memcpy(address.sun_path, path.c_str(), path.size() + 1);
  // bind creates the socket file and fails with EADDRINUSE while any file has that path. Code that
  // gives up the name therefore has to unlink it.
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    int error = errno;
    close(fd);
    if (error == EADDRINUSE) {
      SetThreadLastError((dwOpenMode & FILE_FLAG_FIRST_PIPE_INSTANCE) ? ERROR_ACCESS_DENIED
                                                                     : ERROR_PIPE_BUSY);
    } else {
      SetLastErrorFromErrno(error);
    }
    return INVALID_HANDLE_VALUE;
  }
  // A backlog of 0 queues exactly one client; a second one is refused at once.
  if (listen(fd, 0) != 0) {
    // Recorded before unlink and close, which may change errno.
    SetLastErrorFromErrno(errno);
    unlink(path.c_str());
    close(fd);
    return INVALID_HANDLE_VALUE;
  }
  auto pipe = std::make_shared<PipeObject>(fd, GENERIC_READ | GENERIC_WRITE,
                                           dwOpenMode & FILE_FLAG_OVERLAPPED, messageType);
  // Set only after bind and listen have succeeded, so the destructor never unlinks a path that
  // this object did not create. No lock is needed before InsertHandle makes the object reachable.
  pipe->mSocketPath = path;
  pipe->mListening = true;
  pipe->mReadModeMessage = (dwPipeMode & PIPE_READMODE_MESSAGE) != 0;
  HANDLE handle = InsertHandle(pipe);
  return handle ? handle : INVALID_HANDLE_VALUE;
}

// Waits for a client even when given an OVERLAPPED, and holds mLock until it returns. Success
// turns the listening end into a connected one, which cannot listen again.
BOOL ConnectNamedPipe(HANDLE hNamedPipe, LPOVERLAPPED lpOverlapped) {
  (void)lpOverlapped;
  auto pipe = LookupPipe(hNamedPipe);
  if (!pipe || FailIfInjected("ConnectNamedPipe")) return FALSE;
  std::lock_guard<std::mutex> lock(pipe->mLock);
  if (pipe->mConnected) {
    SetThreadLastError(ERROR_PIPE_CONNECTED);
    return FALSE;
  }
  if (!pipe->mListening) {
    SetThreadLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  bool localClient;
  {
    std::lock_guard<std::mutex> clientsLock(LocalClientsLock());
    localClient = LocalClients().count(pipe->mSocketPath) != 0;
  }
  bool waited = false;
  int accepted = -1;
  for (;;) {
    accepted = accept4(pipe->Fd(), nullptr, nullptr, SOCK_CLOEXEC);
    if (accepted < 0) {
      // A client that gave up while queued, or a signal, only leads to another try.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        SetLastErrorFromErrno(errno);
        return FALSE;
      }
      pollfd entry{pipe->Fd(), POLLIN, 0};
      poll(&entry, 1, -1);
      // Records that no client was queued at first, which decides the return value at the end.
      waited = true;
      continue;
    }
    struct ucred cred;
    // The peer must run as the same user. If this process opened the name itself, the peer must
    // also have this process's id, so another process cannot take the place of the local client.
    if (PeerCredentials(accepted, &cred) == 0 && cred.uid == geteuid() &&
        (!localClient || cred.pid == getpid())) {
      break;
    }
    close(accepted);  // a stranger: it does not count
  }
  // The connection takes the listening socket's descriptor number, so the handle's descriptor
  // never changes.
  if (dup3(accepted, pipe->Fd(), O_CLOEXEC) < 0) {
    SetLastErrorFromErrno(errno);
    close(accepted);
    return FALSE;
  }
  close(accepted);
  // An end that reports to a completion port must not block its readers.
  int flags = fcntl(pipe->Fd(), F_GETFL);
  if (flags >= 0) {
    flags = pipe->CompletionPort(nullptr) ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    fcntl(pipe->Fd(), F_SETFL, flags);
  }
  // Frees the name, so that CreateNamedPipeW can bind it again for another client.
  unlink(pipe->mSocketPath.c_str());
  {
    std::lock_guard<std::mutex> clientsLock(LocalClientsLock());
    LocalClients().erase(pipe->mSocketPath);
  }
  pipe->mListening = false;
  pipe->mConnected = true;
  // As in Win32, a client that connected before the call gives FALSE with ERROR_PIPE_CONNECTED,
  // which callers have to treat as a usable connection.
  if (waited) return TRUE;
  SetThreadLastError(ERROR_PIPE_CONNECTED);
  return FALSE;
}

BOOL SetNamedPipeHandleState(HANDLE hNamedPipe, LPDWORD lpMode, LPDWORD lpMaxCollectionCount,
                             LPDWORD lpCollectDataTimeout) {
  (void)lpMaxCollectionCount;
  (void)lpCollectDataTimeout;
  auto pipe = LookupPipe(hNamedPipe);
  if (!pipe) return FALSE;
  // A null lpMode changes nothing and succeeds. Only the read mode is taken from the flags, and a
  // byte pipe refuses message mode.
  if (lpMode) {
    bool message = (*lpMode & PIPE_READMODE_MESSAGE) != 0;
    if (message && !pipe->MessageType()) {
      SetThreadLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    std::lock_guard<std::mutex> lock(pipe->mLock);
    pipe->mReadModeMessage = message;
  }
  return TRUE;
}

}  // extern "C"
