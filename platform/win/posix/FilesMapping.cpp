// File mappings: a mapping object remembers the file and its size; views are mmap()s checked
// against that size, so a view past the end of a short file fails instead of faulting later.
// Page-file sections are memfds sealed against shrinking and growing from birth, so no holder can
// change the size under another's view; a read-only duplicate adds the future-write seal.
#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/ntdll.h"
#include "platform/win/posix/FilesInternal.h"
#include "platform/win/posix/PipesInternal.h"

using namespace winpal;
using namespace winpal::detail;

namespace {

constexpr uint64_t kAllocationGranularity = 64 * 1024;

class MappingObject : public HandleObject {
 public:
  MappingObject(int aFd, uint64_t aSize, bool aWritable, bool aExecutable, bool aImage = false)
      : HandleObject(HandleKind::kMapping),
        mFd(aFd),
        mSize(aSize),
        mWritable(aWritable),
        mExecutable(aExecutable),
        mImage(aImage) {}
  ~MappingObject() override {
    LastErrorPreserver preserve;
    if (mFd >= 0) close(mFd);
  }
  int Descriptor() const override { return mFd; }
  const int mFd;
  const uint64_t mSize;
  const bool mWritable;
  const bool mExecutable;
  const bool mImage;
};

std::mutex& ViewLock() {
  static std::mutex sLock;
  return sLock;
}
std::map<uintptr_t, size_t>& Views() {
  static auto* sViews = new std::map<uintptr_t, size_t>();
  return *sViews;
}

HANDLE FailNull(DWORD aError) {
  SetThreadLastError(aError);
  return nullptr;
}

}  // namespace

extern "C" {

HANDLE CreateFileMappingW(HANDLE hFile, LPSECURITY_ATTRIBUTES lpFileMappingAttributes,
                          DWORD flProtect, DWORD dwMaximumSizeHigh, DWORD dwMaximumSizeLow,
                          LPCWSTR lpName) {
  (void)lpFileMappingAttributes;
  if (FailIfInjected("CreateFileMappingW")) return nullptr;
  if (lpName) return FailNull(ERROR_NOT_SUPPORTED);
  DWORD protection = flProtect & 0xFFu;
  bool writable, executable;
  switch (protection) {
    case PAGE_READONLY:
      writable = false, executable = false;
      break;
    case PAGE_EXECUTE_READ:
      writable = false, executable = true;
      break;
    case PAGE_READWRITE:
    case PAGE_WRITECOPY:
      writable = protection == PAGE_READWRITE, executable = false;
      break;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
      writable = protection == PAGE_EXECUTE_READWRITE, executable = true;
      break;
    default:
      return FailNull(ERROR_INVALID_PARAMETER);
  }
  // An image section is mapped as plain read-only data.
  if (flProtect & SEC_IMAGE) writable = false;
  uint64_t size = (static_cast<uint64_t>(dwMaximumSizeHigh) << 32) | dwMaximumSizeLow;

  if (hFile == INVALID_HANDLE_VALUE) {
    if (size == 0) return FailNull(ERROR_INVALID_PARAMETER);
    // Sections of 4 GiB or more are not made here.
    if (dwMaximumSizeHigh != 0) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    int fd = memfd_create("section", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (fd < 0 || ftruncate(fd, static_cast<off_t>(size)) != 0 ||
        fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0) {
      SetLastErrorFromErrno(errno);
      if (fd >= 0) close(fd);
      return nullptr;
    }
    return InsertHandle(std::make_shared<MappingObject>(fd, size, true, executable));
  }
  auto file = LookupHandleOf<FileObject>(hFile, HandleKind::kFile);
  if (!file) return nullptr;
  if (file->IsDirectory() || !file->CanRead() ||
      ((protection == PAGE_READWRITE || protection == PAGE_EXECUTE_READWRITE) &&
       !file->CanWrite())) {
    return FailNull(ERROR_ACCESS_DENIED);
  }
  HostStatus status;
  if (!StatDescriptor(file->Fd(), status)) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (size == 0) {
    if (status.mSize == 0) return FailNull(ERROR_FILE_INVALID);
    size = status.mSize;
  } else if (size > status.mSize) {
    // Only a writable mapping may grow its file.
    if (!writable) return FailNull(ERROR_NOT_ENOUGH_MEMORY);
    if (ftruncate(file->Fd(), static_cast<off_t>(size)) != 0) {
      SetLastErrorFromErrno(errno);
      return nullptr;
    }
  }
  int fd = fcntl(file->Fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return InsertHandle(
      std::make_shared<MappingObject>(fd, size, writable, executable, (flProtect & SEC_IMAGE) != 0));
}

LPVOID MapViewOfFile(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                     DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap) {
  return MapViewOfFileEx(hFileMappingObject, dwDesiredAccess, dwFileOffsetHigh, dwFileOffsetLow,
                         dwNumberOfBytesToMap, nullptr);
}

LPVOID MapViewOfFileEx(HANDLE hFileMappingObject, DWORD dwDesiredAccess, DWORD dwFileOffsetHigh,
                       DWORD dwFileOffsetLow, SIZE_T dwNumberOfBytesToMap, LPVOID lpBaseAddress) {
  auto mapping = LookupHandleOf<MappingObject>(hFileMappingObject, HandleKind::kMapping);
  if (!mapping) return nullptr;
  if (FailIfInjected("MapViewOfFile")) return nullptr;
  uint64_t offset = (static_cast<uint64_t>(dwFileOffsetHigh) << 32) | dwFileOffsetLow;
  if (offset % kAllocationGranularity != 0) return FailNull(1132 /* ERROR_MAPPED_ALIGNMENT */);
  if (offset >= mapping->mSize) return FailNull(ERROR_ACCESS_DENIED);
  uint64_t length = dwNumberOfBytesToMap ? dwNumberOfBytesToMap : mapping->mSize - offset;
  if (length > mapping->mSize - offset) return FailNull(ERROR_ACCESS_DENIED);
  bool write = (dwDesiredAccess & FILE_MAP_WRITE) != 0;
  bool copy = (dwDesiredAccess & FILE_MAP_COPY) != 0 && !write;
  bool execute = (dwDesiredAccess & FILE_MAP_EXECUTE) != 0;
  if ((write && !mapping->mWritable) || (execute && !mapping->mExecutable)) {
    return FailNull(ERROR_ACCESS_DENIED);
  }
  int prot = PROT_READ | (write || copy ? PROT_WRITE : 0) | (execute ? PROT_EXEC : 0);
  // An address hint is taken exactly or not at all (ERROR_INVALID_ADDRESS), as on Windows.
  int flags = (copy ? MAP_PRIVATE : MAP_SHARED) | (lpBaseAddress ? MAP_FIXED_NOREPLACE : 0);
  void* view = mmap(lpBaseAddress, length, prot, flags, mapping->mFd, static_cast<off_t>(offset));
  if (view == MAP_FAILED) {
    if (lpBaseAddress && errno == EEXIST) return FailNull(ERROR_INVALID_ADDRESS);
    // The future-write seal of a frozen section refuses writable views of every holder.
    if (errno == EPERM) return FailNull(ERROR_ACCESS_DENIED);
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  if (lpBaseAddress && view != lpBaseAddress) {
    // A kernel without MAP_FIXED_NOREPLACE takes the address as a mere hint: never a silent move.
    munmap(view, length);
    return FailNull(ERROR_INVALID_ADDRESS);
  }
  std::lock_guard<std::mutex> lock(ViewLock());
  Views()[reinterpret_cast<uintptr_t>(view)] = length;
  return view;
}

BOOL UnmapViewOfFile(LPCVOID lpBaseAddress) {
  size_t length;
  {
    std::lock_guard<std::mutex> lock(ViewLock());
    auto it = Views().find(reinterpret_cast<uintptr_t>(lpBaseAddress));
    if (it == Views().end()) {
      SetThreadLastError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    length = it->second;
    Views().erase(it);
  }
  munmap(const_cast<void*>(lpBaseAddress), length);
  return TRUE;
}

NTSTATUS NtQuerySection(HANDLE SectionHandle, DWORD SectionInformationClass,
                        PVOID SectionInformation, ULONG SectionInformationLength,
                        PULONG ReturnLength) {
  if (SectionInformationClass != SectionBasicInformation) return STATUS_INVALID_INFO_CLASS;
  if (SectionInformationLength < sizeof(SECTION_BASIC_INFORMATION)) {
    return STATUS_INFO_LENGTH_MISMATCH;
  }
  auto mapping = LookupHandleOf<MappingObject>(SectionHandle, HandleKind::kMapping);
  if (!mapping) return STATUS_INVALID_HANDLE;
  SECTION_BASIC_INFORMATION info{};
  // A page-file section is a memfd whose seals hold its size; anything else (a mapping of a
  // file, an unsealed memfd) answers as a file section, so its size is only what fstat says now.
  int seals = fcntl(mapping->mFd, F_GET_SEALS);
  struct stat st;
  if (fstat(mapping->mFd, &st) != 0) return STATUS_INVALID_HANDLE;
  if (mapping->mImage) {
    info.AllocationAttributes = SEC_IMAGE | SEC_FILE;
  } else if (seals >= 0 && (seals & F_SEAL_SHRINK)) {
    info.AllocationAttributes = SEC_COMMIT;
  } else {
    info.AllocationAttributes = SEC_FILE;
  }
  info.MaximumSize.QuadPart = static_cast<int64_t>(
      std::min<uint64_t>(mapping->mSize, static_cast<uint64_t>(st.st_size)));
  memcpy(SectionInformation, &info, sizeof(info));
  if (ReturnLength) *ReturnLength = sizeof(info);
  return 0;
}

}  // extern "C"

namespace winpal {

HANDLE DuplicateMappingReadOnly(HANDLE aSource) {
  auto mapping = LookupHandleOf<MappingObject>(aSource, HandleKind::kMapping);
  if (!mapping) return nullptr;
  // A new read-only open of the same memory; the future-write seal then refuses writable views
  // to every holder, while the views that already exist stay as they are.
  // Seals are added through a writable descriptor, so the source's adds it; a source that is
  // itself read-only was sealed when it was made.
  int seals = fcntl(mapping->mFd, F_GET_SEALS);
  if (seals >= 0 && !(seals & F_SEAL_FUTURE_WRITE) &&
      fcntl(mapping->mFd, F_ADD_SEALS, F_SEAL_FUTURE_WRITE) != 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/self/fd/%d", mapping->mFd);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    SetLastErrorFromErrno(errno);
    return nullptr;
  }
  return InsertHandle(std::make_shared<MappingObject>(fd, mapping->mSize, false,
                                                      mapping->mExecutable, mapping->mImage));
}

bool IsMappingHandle(HANDLE aHandle) {
  return LookupHandleOfKind(aHandle, HandleKind::kMapping) != nullptr;
}

}  // namespace winpal

namespace winpal::detail {

bool DescribeSection(const HandleObject& aObject, uint64_t* aSize, bool* aWritable) {
  auto* mapping = dynamic_cast<const MappingObject*>(&aObject);
  if (!mapping) return false;
  *aSize = mapping->mSize;
  *aWritable = mapping->mWritable;
  return true;
}

HandleObjectRef MakeSectionObject(int aFd, uint64_t aSize, bool aWritable) {
  return std::make_shared<MappingObject>(aFd, aSize, aWritable, false);
}

}  // namespace winpal::detail
