// Helpers shared by the file, directory and volume stand-ins: host status with Windows attributes,
// the side store for the attribute bits a POSIX file system has no place for, and FILETIME
// conversion.
#ifndef PLATFORM_WIN_POSIX_FILESINTERNAL_H_
#define PLATFORM_WIN_POSIX_FILESINTERNAL_H_

#include <stdint.h>
#include <sys/types.h>

#include <string>

#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/wintypes.h"

namespace winpal::detail {

// 100-ns ticks between 1601-01-01 and 1970-01-01.
constexpr int64_t kFiletimeUnixEpoch = 116444736000000000;

// What the file stand-ins know about a host path (not following a final symbolic link).
struct HostStatus {
  bool mIsDirectory = false;  // a directory, or a link to one
  bool mIsLink = false;
  bool mIsRegular = false;
  mode_t mMode = 0;  // of the file itself (of the target for a link that resolves)
  dev_t mDevice = 0;
  ino_t mInode = 0;
  uint64_t mSize = 0;
  int64_t mAccessNs = 0;
  int64_t mWriteNs = 0;
  int64_t mBirthNs = 0;  // 0 when the file system keeps no birth time
  bool mHasBirth = false;
};

// Status of a host path; false with errno set.
bool StatHostPath(const std::string& aHostPath, HostStatus& aOut);
// Status of an open descriptor.
bool StatDescriptor(int aFd, HostStatus& aOut);

// Attribute bits kept beside the file: SYSTEM, ARCHIVE, HIDDEN as set, and a directory's READONLY.
constexpr uint32_t kStoredAttributeMask = 0x1u | 0x2u | 0x4u | 0x20u;
uint32_t StoredAttributes(const std::string& aHostPath, const HostStatus& aStatus);
// Replaces the stored bits; false with errno set when neither store could take them.
bool SetStoredAttributes(const std::string& aHostPath, const HostStatus& aStatus, uint32_t aBits);
// Forgets the in-process entry of a deleted file.
void ForgetStoredAttributes(const HostStatus& aStatus);

// The Windows attributes of a host file.
DWORD WindowsAttributes(const std::string& aHostPath, const HostStatus& aStatus);
// Whether Windows would treat the file as read-only (a file with no write bit, or a directory whose
// stored READONLY bit is set).
bool IsWindowsReadOnly(const std::string& aHostPath, const HostStatus& aStatus);

FILETIME FiletimeFromNanoseconds(int64_t aNs);
int64_t NanosecondsFromFiletime(const FILETIME& aTime);
uint64_t FiletimeValue(const FILETIME& aTime);
FILETIME FiletimeFromValue(uint64_t aValue);

// A volume opened as "\\.\X:" for storage queries.
class VolumeObject : public HandleObject {
 public:
  explicit VolumeObject(std::string aHostRoot)
      : HandleObject(HandleKind::kOther), mHostRoot(std::move(aHostRoot)) {}
  const std::string& HostRoot() const { return mHostRoot; }

 private:
  std::string mHostRoot;
};

// The volume object a handle names, or null.
std::shared_ptr<VolumeObject> LookupVolume(HANDLE aHandle);

// An overlapped read of a file associated with a completion port. aHandled is false when the file
// is not such a file (the caller then reads as usual); otherwise returns what ReadFile returns,
// with the last error set (ERROR_IO_PENDING for a read handed to the I/O thread).
bool OverlappedPortRead(const std::shared_ptr<FileObject>& aFile, void* aBuffer, DWORD aSize,
                        DWORD* aRead, LPOVERLAPPED aOverlapped, bool& aHandled);
// Cancels a file's waiting overlapped reads (one record, or all for null); returns how many.
size_t CancelOverlappedReads(const FileObject& aFile, LPOVERLAPPED aOverlapped);

// Decodes an ANSI-code-page string (for the ...A functions).
std::u16string AnsiToWide(const char* aText);

// Sets the thread's last error and returns FALSE, the usual way out of a failing call.
inline BOOL FailWith(DWORD aError) {
  SetThreadLastError(aError);
  return FALSE;
}

}  // namespace winpal::detail

#endif  // PLATFORM_WIN_POSIX_FILESINTERNAL_H_
