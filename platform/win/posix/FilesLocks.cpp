// LockFileEx and UnlockFileEx over open-file-description locks.
#include <errno.h>
#include <fcntl.h>

#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32_files.h"

using namespace winpal;

namespace {

std::shared_ptr<FileObject> LookupFile(HANDLE aHandle) {
  return LookupHandleOf<FileObject>(aHandle, HandleKind::kFile);
}

// The ranges each handle holds, so that unlocking a range it never locked fails as on Windows.
// Handle values are never reused, so an entry left by a closed handle confuses no later one.
struct HeldRanges {
  std::mutex mMutex;
  std::map<HANDLE, std::vector<std::pair<uint64_t, uint64_t>>> mByHandle;  // guarded by mMutex
};
HeldRanges& Held() {
  static HeldRanges* sHeld = new HeldRanges();
  return *sHeld;
}

bool RangeOf(DWORD aLow, DWORD aHigh, LPOVERLAPPED aOverlapped, uint64_t* aStart,
             uint64_t* aLength) {
  if (!aOverlapped) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  *aStart = (uint64_t(aOverlapped->u.s.OffsetHigh) << 32) | aOverlapped->u.s.Offset;
  *aLength = (uint64_t(aHigh) << 32) | aLow;
  // A range the host's signed offsets cannot express, or an empty one, is refused.
  if (*aLength == 0 || *aStart > uint64_t(INT64_MAX) || *aLength > uint64_t(INT64_MAX) - *aStart) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

int SetLock(int aFd, short aType, uint64_t aStart, uint64_t aLength, bool aWait) {
  struct flock lock = {};
  lock.l_type = aType;
  lock.l_whence = SEEK_SET;
  lock.l_start = off_t(aStart);
  lock.l_len = off_t(aLength);
  lock.l_pid = 0;  // required for open-file-description locks
  int rv;
  do {
    rv = fcntl(aFd, aWait ? F_OFD_SETLKW : F_OFD_SETLK, &lock);
  } while (rv < 0 && errno == EINTR);
  return rv;
}

}  // namespace

extern "C" {

BOOL LockFileEx(HANDLE hFile, DWORD dwFlags, DWORD dwReserved, DWORD nNumberOfBytesToLockLow,
                DWORD nNumberOfBytesToLockHigh, LPOVERLAPPED lpOverlapped) {
  if (FailIfInjected("LockFileEx")) return FALSE;
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (dwReserved != 0) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t start, length;
  if (!RangeOf(nNumberOfBytesToLockLow, nNumberOfBytesToLockHigh, lpOverlapped, &start, &length)) {
    return FALSE;
  }
  const bool exclusive = dwFlags & LOCKFILE_EXCLUSIVE_LOCK;
  const bool wait = !(dwFlags & LOCKFILE_FAIL_IMMEDIATELY);
  if (SetLock(file->Fd(), exclusive ? F_WRLCK : F_RDLCK, start, length, wait) != 0) {
    if (errno == EAGAIN || errno == EACCES) {
      SetThreadLastError(ERROR_LOCK_VIOLATION);
    } else if (errno == EBADF) {
      // A shared lock needs read access and an exclusive one write access here; Windows lets
      // either through, so the handle is the problem.
      SetThreadLastError(ERROR_ACCESS_DENIED);
    } else {
      SetLastErrorFromErrno(errno);
    }
    return FALSE;
  }
  HeldRanges& held = Held();
  std::lock_guard<std::mutex> guard(held.mMutex);
  auto& ranges = held.mByHandle[hFile];
  for (const auto& range : ranges) {
    if (range.first == start && range.second == length) return TRUE;
  }
  ranges.emplace_back(start, length);
  return TRUE;
}

BOOL UnlockFileEx(HANDLE hFile, DWORD dwReserved, DWORD nNumberOfBytesToUnlockLow,
                  DWORD nNumberOfBytesToUnlockHigh, LPOVERLAPPED lpOverlapped) {
  if (FailIfInjected("UnlockFileEx")) return FALSE;
  auto file = LookupFile(hFile);
  if (!file) return FALSE;
  if (dwReserved != 0) {
    SetThreadLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uint64_t start, length;
  if (!RangeOf(nNumberOfBytesToUnlockLow, nNumberOfBytesToUnlockHigh, lpOverlapped, &start,
               &length)) {
    return FALSE;
  }
  {
    HeldRanges& held = Held();
    std::lock_guard<std::mutex> guard(held.mMutex);
    auto it = held.mByHandle.find(hFile);
    bool found = false;
    if (it != held.mByHandle.end()) {
      auto& ranges = it->second;
      for (size_t i = 0; i < ranges.size(); ++i) {
        if (ranges[i].first == start && ranges[i].second == length) {
          ranges.erase(ranges.begin() + ptrdiff_t(i));
          found = true;
          break;
        }
      }
      if (ranges.empty()) held.mByHandle.erase(it);
    }
    if (!found) {
      SetThreadLastError(ERROR_NOT_LOCKED);
      return FALSE;
    }
  }
  if (SetLock(file->Fd(), F_UNLCK, start, length, false) != 0) {
    SetLastErrorFromErrno(errno);
    return FALSE;
  }
  return TRUE;
}

}  // extern "C"
