// Host status, Windows attributes and the attribute side store. The store is a user extended
// attribute where the file system allows one, else an in-process table keyed by device and inode
// (so a set-then-get round-trips at least within the process).
#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>

#include <map>
#include <mutex>
#include <utility>

#include "platform/win/core/HostSettings.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/posix/CodePageTables.h"
#include "platform/win/posix/FilesInternal.h"

namespace winpal::detail {

namespace {

// Reads host file status into HostStatus, derives Windows attributes from it and converts between
// FILETIME and nanoseconds since 1970. Callers take the status first and then pass it on together
// with the path, because the extended attribute is reached by path and the in-process table by the
// status's device and inode. That table is shared between threads and used only under TableLock.
constexpr char kAttributeXattr[] = "user.vornix.attributes";

// Before 1970 the seconds are negative and the nanoseconds still count upward: -1 s and 500000000
// ns give -500000000.
int64_t StatxNs(const struct statx_timestamp& aTime) {
  return static_cast<int64_t>(aTime.tv_sec) * 1000000000 + aTime.tv_nsec;
}

void FillFromStatx(const struct statx& aStx, HostStatus& aOut) {
  aOut.mMode = aStx.stx_mode;
  aOut.mIsDirectory = S_ISDIR(aStx.stx_mode);
  aOut.mIsRegular = S_ISREG(aStx.stx_mode);
  aOut.mDevice = makedev(aStx.stx_dev_major, aStx.stx_dev_minor);
  aOut.mInode = aStx.stx_ino;
  aOut.mSize = aStx.stx_size;
  aOut.mAccessNs = StatxNs(aStx.stx_atime);
  aOut.mWriteNs = StatxNs(aStx.stx_mtime);
  // Asking for the birth time does not guarantee it; the returned mask says whether the file
  // system supplied one.
  aOut.mHasBirth = (aStx.stx_mask & STATX_BTIME) != 0;
  aOut.mBirthNs = aOut.mHasBirth ? StatxNs(aStx.stx_btime) : 0;
}

constexpr unsigned kStatxMask =
    STATX_TYPE | STATX_MODE | STATX_INO | STATX_SIZE | STATX_ATIME | STATX_MTIME | STATX_BTIME;

std::mutex& TableLock() {
  static std::mutex sLock;
  return sLock;
}
std::map<std::pair<dev_t, ino_t>, uint32_t>& Table() {
  // Never freed, so it stays usable while other statics are being destroyed at exit.
  static auto* sTable = new std::map<std::pair<dev_t, ino_t>, uint32_t>();
  return *sTable;
}

// True for a leaf such as ".profile", false for "." and "..", and false for a path ending in a
// slash, whose leaf is empty.
bool IsDotName(const std::string& aHostPath) {
  size_t slash = aHostPath.find_last_of('/');
  std::string leaf = slash == std::string::npos ? aHostPath : aHostPath.substr(slash + 1);
  return leaf.size() > 1 && leaf[0] == '.' && leaf != "..";
}

}  // namespace

// Describes a link itself (inode, times) but with the type and mode of its target. A dangling link
// keeps its own mode, and mIsRegular stays false for any link.
bool StatHostPath(const std::string& aHostPath, HostStatus& aOut) {
  aOut = HostStatus();
  struct statx stx;
  if (statx(AT_FDCWD, aHostPath.c_str(), AT_SYMLINK_NOFOLLOW, kStatxMask, &stx) != 0) return false;
  FillFromStatx(stx, aOut);
  if (S_ISLNK(stx.stx_mode)) {
    aOut.mIsLink = true;
    aOut.mSize = 0;
    struct statx target;
    // The link itself was read successfully, so a failed look at its target must not leave a
    // changed errno behind.
    int saved = errno;
    if (statx(AT_FDCWD, aHostPath.c_str(), 0, STATX_TYPE | STATX_MODE, &target) == 0) {
      aOut.mIsDirectory = S_ISDIR(target.stx_mode);
      aOut.mMode = target.stx_mode;
    }
    errno = saved;
  }
  return true;
}

bool StatDescriptor(int aFd, HostStatus& aOut) {
  aOut = HostStatus();
  struct statx stx;
  // With AT_EMPTY_PATH the empty name means the descriptor itself, so this works even after the
  // file's name is gone.
  if (statx(aFd, "", AT_EMPTY_PATH, kStatxMask, &stx) != 0) return false;
  FillFromStatx(stx, aOut);
  return true;
}

uint32_t StoredAttributes(const std::string& aHostPath, const HostStatus& aStatus) {
  LastErrorPreserver preserve;
  // getxattr follows links and would return the target's bits, so links use the table only.
  if (!aStatus.mIsLink) {
    uint32_t bits = 0;
    ssize_t got = getxattr(aHostPath.c_str(), kAttributeXattr, &bits, sizeof(bits));
    // A value of any other length is ignored and the table decides.
    if (got == static_cast<ssize_t>(sizeof(bits))) return bits & kStoredAttributeMask;
  }
  std::lock_guard<std::mutex> lock(TableLock());
  auto it = Table().find({aStatus.mDevice, aStatus.mInode});
  return it == Table().end() ? 0 : it->second;
}

bool SetStoredAttributes(const std::string& aHostPath, const HostStatus& aStatus, uint32_t aBits) {
  aBits &= kStoredAttributeMask;
  if (!aStatus.mIsLink) {
    int saved = errno;
    int rv = aBits ? setxattr(aHostPath.c_str(), kAttributeXattr, &aBits, sizeof(aBits), 0)
                   : removexattr(aHostPath.c_str(), kAttributeXattr);
    // Removing an attribute that was not there counts as success. The table entry is dropped so
    // that an older value cannot resurface once the extended attribute is gone.
    if (rv == 0 || (!aBits && errno == ENODATA)) {
      std::lock_guard<std::mutex> lock(TableLock());
      Table().erase({aStatus.mDevice, aStatus.mInode});
      errno = saved;
      return true;
    }
    // These three mean the attribute cannot be kept on this file, so the table takes over. Other
    // errors fail the call with errno left for the caller.
    if (errno != ENOTSUP && errno != EPERM && errno != EACCES) return false;
    errno = saved;
  }
  std::lock_guard<std::mutex> lock(TableLock());
  if (aBits) {
    Table()[{aStatus.mDevice, aStatus.mInode}] = aBits;
  } else {
    Table().erase({aStatus.mDevice, aStatus.mInode});
  }
  return true;
}

// The host can reuse an inode number, so an entry that outlives its file would attach to an
// unrelated new one.
void ForgetStoredAttributes(const HostStatus& aStatus) {
  std::lock_guard<std::mutex> lock(TableLock());
  Table().erase({aStatus.mDevice, aStatus.mInode});
}

// A file is read-only when all three write bits are clear: 0444 is, 0644 is not. Directories go by
// the stored bit instead of their mode.
bool IsWindowsReadOnly(const std::string& aHostPath, const HostStatus& aStatus) {
  if (aStatus.mIsLink) return false;
  if (aStatus.mIsDirectory) return (StoredAttributes(aHostPath, aStatus) & 0x1u) != 0;
  return (aStatus.mMode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0;
}

DWORD WindowsAttributes(const std::string& aHostPath, const HostStatus& aStatus) {
  DWORD attributes = 0;
  if (aStatus.mIsLink) attributes |= 0x400u;  // FILE_ATTRIBUTE_REPARSE_POINT
  if (aStatus.mIsDirectory) attributes |= 0x10u;
  uint32_t stored = StoredAttributes(aHostPath, aStatus);
  // The stored read-only bit is left out here because IsWindowsReadOnly decides it for files and
  // directories alike.
  attributes |= stored & (0x2u | 0x4u | 0x20u);
  if (IsWindowsReadOnly(aHostPath, aStatus)) attributes |= 0x1u;
  if (IsDotName(aHostPath)) attributes |= 0x2u;
  if (!aStatus.mIsDirectory && !aStatus.mIsLink && !aStatus.mIsRegular) {
    attributes |= 0x40u;  // FILE_ATTRIBUTE_DEVICE: sockets, pipes, device nodes
  }
  // This value stands only alone: a plain 0644 file with nothing stored gets 0x80, while the same
  // file named ".profile" gets 0x2.
  if (attributes == 0) attributes = 0x80u;  // FILE_ATTRIBUTE_NORMAL
  return attributes;
}

uint64_t FiletimeValue(const FILETIME& aTime) {
  return (static_cast<uint64_t>(aTime.dwHighDateTime) << 32) | aTime.dwLowDateTime;
}

FILETIME FiletimeFromValue(uint64_t aValue) {
  FILETIME time;
  time.dwLowDateTime = static_cast<DWORD>(aValue & 0xFFFFFFFFu);
  time.dwHighDateTime = static_cast<DWORD>(aValue >> 32);
  return time;
}

FILETIME FiletimeFromNanoseconds(int64_t aNs) {
  // Floor division keeps pre-1970 instants on the right tick.
  int64_t ticks = aNs / 100;
  // For -150 ns the division gives -1 with remainder -50, so the tick becomes -2.
  if (aNs % 100 < 0) --ticks;
  int64_t value = ticks + kFiletimeUnixEpoch;
  // Instants before the FILETIME epoch cannot be expressed and become 0.
  return FiletimeFromValue(value < 0 ? 0 : static_cast<uint64_t>(value));
}

// Works in whole ticks, so a round trip drops anything finer: 150 ns becomes 1 tick and returns as
// 100 ns.
int64_t NanosecondsFromFiletime(const FILETIME& aTime) {
  int64_t ticks = static_cast<int64_t>(FiletimeValue(aTime)) - kFiletimeUnixEpoch;
  return ticks * 100;
}

// A handle of another kind yields null through the cast, and no error is set here for that case.
std::shared_ptr<VolumeObject> LookupVolume(HANDLE aHandle) {
  HandleObjectRef object = LookupHandle(aHandle);
  return std::dynamic_pointer_cast<VolumeObject>(object);
}

// Null gives an empty string. Page 65001, an unknown page and a failed decode all end in
// HostToUtf16.
std::u16string AnsiToWide(const char* aText) {
  if (!aText) return std::u16string();
  std::string_view bytes(aText);
  UINT page = GetAnsiCodePage();
  if (page != 65001 && IsKnownCodePage(page)) {
    std::u16string out;
    if (DecodeCodePage(static_cast<CodePage>(page), bytes, false, &out)) return out;
  }
  return HostToUtf16(bytes);
}

}  // namespace winpal::detail
