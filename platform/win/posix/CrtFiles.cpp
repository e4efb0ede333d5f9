// Runtime descriptors and streams over Windows file handles.
//
// A descriptor made by _open_osfhandle is a duplicate of the handle's host descriptor, recorded
// with the handle it owns. Streams are cookie streams whose close goes through _close, so that
// closing a stream also closes the handle, as the Windows runtime does.

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <mutex>
#include <unordered_map>

#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/posix/CrtInternal.h"
#include "platform/win/ucrt.h"

namespace {

// Gives Windows handles C runtime descriptors and streams on a POSIX host. _wfopen parses the
// mode, opens a handle, wraps it with _open_osfhandle and puts a cookie stream on the descriptor;
// reads, writes and seeks then go straight to that descriptor. One table under one mutex links
// descriptors to handles and streams to descriptors, and closing takes the entries out again. The
// mutex is not recursive, so _close must be called without holding it.
struct Descriptors {
  std::mutex mMutex;
  std::unordered_map<int, HANDLE> mHandles;  // descriptor → owned handle
  std::unordered_map<FILE*, int> mStreams;   // cookie stream → its descriptor
};

// Allocated on first use and never deleted, so a stream closed late in process exit still finds a
// live table.
Descriptors& Table() {
  static Descriptors* sTable = new Descriptors();
  return *sTable;
}

}  // namespace

int winpal::detail::ErrnoFromWin32(DWORD aError) {
  switch (aError) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    // An overlong name counts as not found here, not as ENAMETOOLONG.
    case ERROR_FILENAME_EXCED_RANGE:
      return ENOENT;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_CURRENT_DIRECTORY:
    case ERROR_WRITE_PROTECT:
      return EACCES;
    case ERROR_INVALID_HANDLE:
      return EBADF;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_DIR_NOT_EMPTY:
      return ENOTEMPTY;
    case ERROR_BROKEN_PIPE:
      return EPIPE;
    case ERROR_NOT_SAME_DEVICE:
      return EXDEV;
    default:
      return EINVAL;
  }
}

namespace {

using winpal::detail::ErrnoFromWin32;

// What a cookie stream knows: its descriptor, and itself so that closing forgets the stream.
struct StreamCookie {
  int mFd;
  FILE* mStream;
};

int FdOf(void* aCookie) { return static_cast<StreamCookie*>(aCookie)->mFd; }

ssize_t CookieRead(void* aCookie, char* aBuffer, size_t aSize) {
  int fd = FdOf(aCookie);
  ssize_t n;
  // A signal that arrives before any byte is read must not show up as a stream error, so the read
  // is repeated; 0 still means end of file.
  do {
    n = read(fd, aBuffer, aSize);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t CookieWrite(void* aCookie, const char* aBuffer, size_t aSize) {
  int fd = FdOf(aCookie);
  size_t done = 0;
  // Short writes are continued until everything is out. If an error comes after part of the data,
  // the count so far is returned: 100 bytes asked, 60 accepted, then a full disk gives 60.
  while (done < aSize) {
    ssize_t n = write(fd, aBuffer + done, aSize - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return done ? ssize_t(done) : -1;
    done += size_t(n);
  }
  return ssize_t(done);
}

int CookieSeek(void* aCookie, off64_t* aOffset, int aWhence) {
  // The stream takes its new position from *aOffset, so a relative seek has to store what lseek
  // returned, not the distance asked for.
  off_t result = lseek(FdOf(aCookie), *aOffset, aWhence);
  if (result < 0) return -1;
  *aOffset = result;
  return 0;
}

int CookieClose(void* aCookie) {
  auto* cookie = static_cast<StreamCookie*>(aCookie);
  {
    // The stream entry goes first, while the FILE address still belongs to this stream; a stale
    // entry could later answer _fileno for a new stream at the same address. The scope ends before
    // _close, which locks the same mutex.
    Descriptors& table = Table();
    std::lock_guard<std::mutex> guard(table.mMutex);
    table.mStreams.erase(cookie->mStream);
  }
  int rv = _close(cookie->mFd);
  delete cookie;
  return rv;
}

// Stream mode letters after the first: '+', 'b', 't', 'x', 'N', 'D', 'T', 'R', 'S'.
struct StreamMode {
  DWORD mAccess = 0;
  DWORD mDisposition = 0;
  DWORD mFlags = FILE_ATTRIBUTE_NORMAL;
  bool mAppend = false;
  const char* mHostMode = nullptr;
};

// Collects the letters after the first in any order, then lets the first choose access and
// disposition. "w+x" gives read and write access, CREATE_NEW and host mode "w+". A false return
// leaves *aOut untouched.
bool ParseMode(std::u16string_view aMode, StreamMode* aOut) {
  if (aMode.empty()) return false;
  bool plus = false, exclusive = false, deleteOnClose = false;
  for (size_t i = 1; i < aMode.size(); ++i) {
    switch (aMode[i]) {
      case u'+':
        plus = true;
        break;
      case u'x':
        exclusive = true;
        break;
      case u'D':
        deleteOnClose = true;
        break;
      // Accepted without effect: bytes pass through untranslated with 'b' and 't' alike.
      case u'b':
      case u't':
      case u'N':
      case u'T':
      case u'R':
      case u'S':
        break;
      case u',':  // ",ccs=..." encodings are not supported
      default:
        return false;
    }
  }
  switch (aMode[0]) {
    case u'r':
      // 'x' goes with 'w' alone; "rx" and "ax" are refused.
      if (exclusive) return false;
      aOut->mAccess = GENERIC_READ | (plus ? GENERIC_WRITE : 0);
      aOut->mDisposition = OPEN_EXISTING;
      aOut->mHostMode = plus ? "r+" : "r";
      break;
    case u'w':
      aOut->mAccess = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      aOut->mDisposition = exclusive ? CREATE_NEW : CREATE_ALWAYS;
      aOut->mHostMode = plus ? "w+" : "w";
      break;
    case u'a':
      if (exclusive) return false;
      aOut->mAccess = GENERIC_WRITE | (plus ? GENERIC_READ : 0);
      aOut->mDisposition = OPEN_ALWAYS;
      aOut->mAppend = true;
      aOut->mHostMode = plus ? "a+" : "a";
      break;
    default:
      return false;
  }
  if (deleteOnClose) aOut->mFlags |= FILE_FLAG_DELETE_ON_CLOSE;
  return true;
}

// On success the stream owns the descriptor, and closing the stream closes it. On null the
// descriptor is still open and still the caller's.
FILE* StreamOn(int aFd, const char* aHostMode) {
  cookie_io_functions_t functions = {CookieRead, CookieWrite, CookieSeek, CookieClose};
  auto* cookie = new StreamCookie{aFd, nullptr};
  FILE* stream = fopencookie(cookie, aHostMode, functions);
  if (!stream) {
    delete cookie;
    return nullptr;
  }
  // The FILE address is known only after fopencookie returns, so it is filled in here; CookieClose
  // needs it to find the table entry.
  cookie->mStream = stream;
  Descriptors& table = Table();
  std::lock_guard<std::mutex> guard(table.mMutex);
  table.mStreams[stream] = aFd;
  return stream;
}

}  // namespace

extern "C" {

// Ownership of the handle passes to the descriptor on success only. After -1 the caller still has
// to close it, as _wfopen does.
int _open_osfhandle(intptr_t aHandle, int aFlags) {
  winpal::LastErrorPreserver preserve;
  int hostFd = winpal::FileDescriptorOfHandle(reinterpret_cast<HANDLE>(aHandle));
  if (hostFd < 0) {
    errno = EBADF;
    return -1;
  }
  // Asking for 3 or higher keeps the duplicate out of the standard descriptors even when one of
  // those is closed.
  int fd = fcntl(hostFd, F_DUPFD_CLOEXEC, 3);
  if (fd < 0) {
    errno = EMFILE;
    return -1;
  }
  if (aFlags & _O_APPEND) {
    int status = fcntl(fd, F_GETFL);
    // Status flags belong to the open file, which duplicates share, so append mode also applies to
    // the host descriptor this one came from.
    if (status >= 0) fcntl(fd, F_SETFL, status | O_APPEND);
  }
  Descriptors& table = Table();
  std::lock_guard<std::mutex> guard(table.mMutex);
  table.mHandles[fd] = reinterpret_cast<HANDLE>(aHandle);
  return fd;
}

intptr_t _get_osfhandle(int aFd) {
  Descriptors& table = Table();
  std::lock_guard<std::mutex> guard(table.mMutex);
  auto it = table.mHandles.find(aFd);
  if (it != table.mHandles.end()) return reinterpret_cast<intptr_t>(it->second);
  // A standard descriptor without a recorded handle gives -2 and leaves errno alone, which sets it
  // apart from a bad descriptor.
  if (aFd >= 0 && aFd <= 2) return -2;
  errno = EBADF;
  return -1;
}

int _close(int aFd) {
  HANDLE handle = nullptr;
  {
    Descriptors& table = Table();
    std::lock_guard<std::mutex> guard(table.mMutex);
    // The entry must be gone before close() frees the number: another thread could get the same
    // number from _open_osfhandle at once, and its new entry would be the one erased.
    auto it = table.mHandles.find(aFd);
    if (it != table.mHandles.end()) {
      handle = it->second;
      table.mHandles.erase(it);
    }
  }
  int rv = close(aFd);
  if (handle) {
    winpal::LastErrorPreserver preserve;
    if (!winpal::CloseHandleEntry(handle)) rv = -1;
  }
  if (rv != 0 && errno == 0) errno = EBADF;
  return rv == 0 ? 0 : -1;
}

FILE* _fdopen(int aFd, const char* aMode) {
  if (!aMode || fcntl(aFd, F_GETFD) < 0) {
    errno = aMode ? EBADF : EINVAL;
    return nullptr;
  }
  // Widened unit by unit so that ParseMode serves both narrow and wide modes. Of the result only
  // the host mode is used, since the descriptor is already open.
  std::u16string mode(aMode, aMode + strlen(aMode));
  StreamMode parsed;
  if (!ParseMode(mode, &parsed)) {
    errno = EINVAL;
    return nullptr;
  }
  return StreamOn(aFd, parsed.mHostMode);
}

int _fileno(FILE* aStream) {
  if (!aStream) {
    errno = EINVAL;
    return -1;
  }
  {
    Descriptors& table = Table();
    std::lock_guard<std::mutex> guard(table.mMutex);
    // A cookie stream has no descriptor that fileno() could report, so the table answers for it;
    // ordinary streams such as stdout fall through to fileno().
    auto it = table.mStreams.find(aStream);
    if (it != table.mStreams.end()) return it->second;
  }
  return fileno(aStream);
}

FILE* _wfopen(const WCHAR* aPath, const WCHAR* aMode) {
  StreamMode mode;
  if (!aPath || !aMode || !*aPath || !ParseMode(winpal::WideView(aMode), &mode)) {
    errno = EINVAL;
    return nullptr;
  }
  HANDLE handle = CreateFileW(aPath, mode.mAccess, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              mode.mDisposition, mode.mFlags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    errno = ErrnoFromWin32(GetLastError());
    return nullptr;
  }
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(handle), mode.mAppend ? _O_APPEND : 0);
  if (fd < 0) {
    // No descriptor took the handle over, so it is closed directly, and errno is carried across
    // the close so that the caller sees the first failure.
    int saved = errno;
    CloseHandle(handle);
    errno = saved;
    return nullptr;
  }
  FILE* stream = StreamOn(fd, mode.mHostMode);
  if (!stream) {
    int saved = errno;
    // The descriptor owns the handle by now, so _close releases both; a CloseHandle as well would
    // close the handle twice.
    _close(fd);
    errno = saved;
  }
  return stream;
}

}  // extern "C"
