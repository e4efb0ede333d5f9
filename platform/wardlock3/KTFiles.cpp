// File descriptors over the Windows layer's file handles, and library loading through its
// loader. Failures land in the one per-thread error slot: the runtime error, with the Win32
// error as the OS error.
#include <errno.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <new>
#include <string>

#include "platform/wardlock3/detail/KTDesc.h"
#include "platform/wardlock3/detail/KTErrors.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/core/Handles.h"
#include "platform/win/core/LastError.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32.h"

// Wraps Win32 file handles in layered descriptors and Win32 modules in library objects.
// KT_ImportFile attaches a handle to a bottom descriptor that uses the shared file method table.
// Most public descriptor calls check their argument and dispatch through the table of the layer
// they were given, and the file functions at the bottom take the handle from the descriptor's
// secret. Failure shows in the return value, with the cause left in the error slot. A library
// object holds its module from KT_LoadLibraryWithFlags until KT_UnloadLibrary, which deletes the
// object.
struct KTLibrary {
  HMODULE mModule = nullptr;
};

namespace {

// Has to run straight after the failing call, because another Win32 call in between may replace
// the value that GetLastError returns.
void SetErrorFromLastError() {
  DWORD error = GetLastError();
  KT_SetError(winpal::KerntimeErrorFromWin32(error), static_cast<int32_t>(error));
}

// Tests the method table but not secret, so code that needs secret must check it, as
// KT_FileDesc2NativeHandle does, or be reached only through a table whose descriptors have one.
bool CheckDesc(const KTFileDesc* aFd) {
  if (!aFd || !aFd->methods) {
    KT_SetError(KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE);
    return false;
  }
  return true;
}

// A null buffer is accepted when the amount is 0. Negative amounts must stop here because the
// amount is later cast to DWORD, where -1 would become 4294967295.
bool CheckBuffer(const void* aBuffer, int32_t aAmount) {
  if (aAmount < 0 || (!aBuffer && aAmount > 0)) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

// The seconds are converted to KTTime before the multiplication, so it is done in that type.
// Nanoseconds are cut, not rounded: 1 s and 500000999 ns give 1500000.
KTTime MicrosecondsOf(const struct timespec& aTime) {
  return static_cast<KTTime>(aTime.tv_sec) * 1000000 + aTime.tv_nsec / 1000;
}

HANDLE HandleOf(KTFileDesc* aFd) { return static_cast<HANDLE>(aFd->secret->mHandle); }

// The handle is closed first because it is read out of the descriptor that FreeDesc then releases.
// The descriptor goes even if CloseHandle fails, so aFd must not be used or closed again after
// KT_FAILURE.
KTStatus FileClose(KTFileDesc* aFd) {
  BOOL closed = CloseHandle(HandleOf(aFd));
  wardlock::detail::FreeDesc(aFd);
  if (!closed) {
    SetErrorFromLastError();
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

// Repeats the buffer check of KT_Read because the function can also be called straight through the
// method table. A count below aAmount is still a success, and the count fits int32_t since it
// cannot exceed aAmount.
int32_t FileRead(KTFileDesc* aFd, void* aBuffer, int32_t aAmount) {
  if (!CheckBuffer(aBuffer, aAmount)) {
    return -1;
  }
  DWORD read = 0;
  if (!ReadFile(HandleOf(aFd), aBuffer, static_cast<DWORD>(aAmount), &read, nullptr)) {
    SetErrorFromLastError();
    return -1;
  }
  return static_cast<int32_t>(read);
}

int32_t FileWrite(KTFileDesc* aFd, const void* aBuffer, int32_t aAmount) {
  if (!CheckBuffer(aBuffer, aAmount)) {
    return -1;
  }
  // The position moves to the end before every append write, so an earlier seek does not decide
  // where the data lands.
  if (aFd->secret->mAppend) {
    // Not atomic against other writers of the file: the same holds on Windows.
    LARGE_INTEGER none;
    none.QuadPart = 0;
    if (!SetFilePointerEx(HandleOf(aFd), none, nullptr, FILE_END)) {
      SetErrorFromLastError();
      return -1;
    }
  }
  DWORD written = 0;
  if (!WriteFile(HandleOf(aFd), aBuffer, static_cast<DWORD>(aAmount), &written, nullptr)) {
    SetErrorFromLastError();
    return -1;
  }
  return static_cast<int32_t>(written);
}

// Returns the new absolute position: offset -10 with KT_SEEK_END in a 100-byte file gives 90. An
// unknown aWhence is refused before the handle is touched.
int64_t FileSeek64(KTFileDesc* aFd, int64_t aOffset, KTSeekWhence aWhence) {
  DWORD method;
  switch (aWhence) {
    case KT_SEEK_SET:
      method = FILE_BEGIN;
      break;
    case KT_SEEK_CUR:
      method = FILE_CURRENT;
      break;
    case KT_SEEK_END:
      method = FILE_END;
      break;
    default:
      KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
      return -1;
  }
  LARGE_INTEGER distance;
  distance.QuadPart = aOffset;
  LARGE_INTEGER position;
  if (!SetFilePointerEx(HandleOf(aFd), distance, &position, method)) {
    SetErrorFromLastError();
    return -1;
  }
  return position.QuadPart;
}

// For a regular file the answer is size minus position: 100 bytes at position 30 leave 70, and
// position 150 gives 0, not a negative count. Other kinds, such as pipes, have no useful size, so
// FIONREAD asks the host how many bytes are waiting.
int64_t FileAvailable64(KTFileDesc* aFd) {
  int hostFd = winpal::FileDescriptorOfHandle(HandleOf(aFd));
  if (hostFd < 0) {
    SetErrorFromLastError();
    return -1;
  }
  struct stat status;
  if (fstat(hostFd, &status) != 0) {
    wardlock::detail::SetErrorFromErrno(errno);
    return -1;
  }
  if (S_ISREG(status.st_mode)) {
    LARGE_INTEGER zero;
    zero.QuadPart = 0;
    LARGE_INTEGER position;
    // Moving by 0 bytes from the current position only reads the position, so the caller's next
    // read is unaffected.
    if (!SetFilePointerEx(HandleOf(aFd), zero, &position, FILE_CURRENT)) {
      SetErrorFromLastError();
      return -1;
    }
    return position.QuadPart < status.st_size ? int64_t(status.st_size - position.QuadPart) : 0;
  }
  int pending = 0;
  if (ioctl(hostFd, FIONREAD, &pending) != 0) {
    wardlock::detail::SetErrorFromErrno(errno);
    return -1;
  }
  return pending;
}

KTStatus FileSync(KTFileDesc* aFd) {
  if (!FlushFileBuffers(HandleOf(aFd))) {
    SetErrorFromLastError();
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

KTStatus FileInfo64(KTFileDesc* aFd, KTFileInfo64* aInfo) {
  if (!aInfo) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
    return KT_FAILURE;
  }
  int hostFd = winpal::FileDescriptorOfHandle(HandleOf(aFd));
  if (hostFd < 0) {
    SetErrorFromLastError();
    return KT_FAILURE;
  }
  struct stat status;
  if (fstat(hostFd, &status) != 0) {
    wardlock::detail::SetErrorFromErrno(errno);
    return KT_FAILURE;
  }
  aInfo->type = S_ISREG(status.st_mode)   ? KT_FILE_FILE
                : S_ISDIR(status.st_mode) ? KT_FILE_DIRECTORY
                                          : KT_FILE_OTHER;
  aInfo->size = static_cast<int64_t>(status.st_size);
  // POSIX defines st_ctim as the time of the last status change, so changing the file's
  // permissions also moves this value.
  aInfo->creationTime = MicrosecondsOf(status.st_ctim);
  aInfo->modifyTime = MicrosecondsOf(status.st_mtim);
  return KT_SUCCESS;
}

// Socket calls on a file fail as on a descriptor that is not a socket.
KTIOMethods MakeFileMethods() {
  // Starting from a copy of the default table means that a slot not assigned below keeps its
  // default entry.
  KTIOMethods methods = *KT_GetDefaultIOMethods();
  methods.file_type = KT_DESC_FILE;
  methods.close = FileClose;
  methods.read = FileRead;
  methods.write = FileWrite;
  methods.available64 = FileAvailable64;
  methods.fsync = FileSync;
  methods.seek64 = FileSeek64;
  methods.fileInfo64 = FileInfo64;
  methods.poll = [](KTFileDesc*, int16_t aInFlags, int16_t* aOutFlags) -> int16_t {
    *aOutFlags = 0;
    return aInFlags;
  };
  return methods;
}

// The table is built on first use, and C++ guards that initialisation against concurrent callers.
// It is static because NewBottomDesc receives its address and all imported files share it.
const KTIOMethods& FileMethods() {
  static const KTIOMethods sMethods = MakeFileMethods();
  return sMethods;
}

}  // namespace

extern "C" {

// Once the import succeeds, closing the descriptor closes the handle too, so the caller must not
// close it separately. When the handle is refused or secret cannot be allocated, the handle stays
// open and remains the caller's.
KTFileDesc* KT_ImportFile(KTOsHandle aHandle) {
  if (!winpal::LookupHandleOf<winpal::FileObject>(aHandle, winpal::HandleKind::kFile)) {
    KT_SetError(KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE);
    return nullptr;
  }
  KTFilePrivate* secret = new (std::nothrow) KTFilePrivate;
  if (!secret) {
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  secret->mType = KT_DESC_FILE;
  secret->mHandle = aHandle;
  return wardlock::detail::NewBottomDesc(&FileMethods(), secret);
}

// Every layer's close frees that layer; the bottom one also closes the handle or socket.
KTStatus KT_Close(KTFileDesc* aFd) {
  if (!CheckDesc(aFd)) {
    return KT_FAILURE;
  }
  return aFd->methods->close(aFd);
}

int32_t KT_Read(KTFileDesc* aFd, void* aBuffer, int32_t aAmount) {
  if (!CheckDesc(aFd) || !CheckBuffer(aBuffer, aAmount)) {
    return -1;
  }
  return aFd->methods->read(aFd, aBuffer, aAmount);
}

int32_t KT_Write(KTFileDesc* aFd, const void* aBuffer, int32_t aAmount) {
  if (!CheckDesc(aFd) || !CheckBuffer(aBuffer, aAmount)) {
    return -1;
  }
  return aFd->methods->write(aFd, aBuffer, aAmount);
}

int64_t KT_Seek64(KTFileDesc* aFd, int64_t aOffset, KTSeekWhence aWhence) {
  if (!CheckDesc(aFd)) {
    return -1;
  }
  return aFd->methods->seek64(aFd, aOffset, aWhence);
}

int64_t KT_Available64(KTFileDesc* aFd) {
  if (!CheckDesc(aFd)) {
    return -1;
  }
  return aFd->methods->available64(aFd);
}

KTStatus KT_Sync(KTFileDesc* aFd) {
  if (!CheckDesc(aFd)) {
    return KT_FAILURE;
  }
  return aFd->methods->fsync(aFd);
}

KTStatus KT_GetOpenFileInfo64(KTFileDesc* aFd, KTFileInfo64* aInfo) {
  if (!CheckDesc(aFd)) {
    return KT_FAILURE;
  }
  return aFd->methods->fileInfo64(aFd, aInfo);
}

// Goes to the bottom layer first, since that is where the handle or socket is kept. The result is
// not a duplicate: it stops being valid when the descriptor is closed. A socket number is cast to
// the handle type, so the caller must know which kind it asked for.
KTOsHandle KT_FileDesc2NativeHandle(KTFileDesc* aFd) {
  if (!CheckDesc(aFd)) {
    return nullptr;
  }
  KTFileDesc* bottom = wardlock::detail::BottomOf(aFd);
  if (!bottom || !bottom->secret) {
    KT_SetError(KT_BAD_DESCRIPTOR_ERROR, ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (bottom->secret->mType == KT_DESC_FILE) {
    return bottom->secret->mHandle;
  }
  return reinterpret_cast<KTOsHandle>(static_cast<intptr_t>(bottom->secret->mSocket));
}

// The flag is stored on the bottom layer, where FileWrite looks for it, so it takes effect through
// whichever layer is written to. Sockets are refused.
KTStatus KT_SetFileDescAppend(KTFileDesc* aFd, int32_t aAppend) {
  if (!CheckDesc(aFd)) {
    return KT_FAILURE;
  }
  KTFileDesc* bottom = wardlock::detail::BottomOf(aFd);
  if (!bottom || !bottom->secret || bottom->secret->mType != KT_DESC_FILE) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
    return KT_FAILURE;
  }
  bottom->secret->mAppend = aAppend != 0;
  return KT_SUCCESS;
}

KTLibrary* KT_LoadLibraryWithFlags(KTLibSpec aSpec, int32_t aFlags) {
  if (aFlags != 0) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  std::u16string path;
  // The type tells which member of value is read, and a null path falls through to the error. Both
  // forms end up as one null-terminated UTF-16 string for LoadLibraryW.
  if (aSpec.type == KT_LibSpec_PathnameU && aSpec.value.pathname_u) {
    path = winpal::WideView(reinterpret_cast<const WCHAR*>(aSpec.value.pathname_u));
  } else if (aSpec.type == KT_LibSpec_Pathname && aSpec.value.pathname) {
    path = winpal::HostToUtf16(aSpec.value.pathname);
  } else {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  HMODULE module = LoadLibraryW(reinterpret_cast<const WCHAR*>(path.c_str()));
  if (!module) {
    SetErrorFromLastError();
    return nullptr;
  }
  KTLibrary* library = new (std::nothrow) KTLibrary;
  if (!library) {
    // No KTLibrary will own the module, so its reference is dropped here; the error is set
    // afterwards so that FreeLibrary cannot replace it.
    FreeLibrary(module);
    KT_SetError(KT_OUT_OF_MEMORY_ERROR, ERROR_NOT_ENOUGH_MEMORY);
    return nullptr;
  }
  library->mModule = module;
  return library;
}

void* KT_FindSymbol(KTLibrary* aLibrary, const char* aName) {
  if (!aLibrary || !aName) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  FARPROC symbol = GetProcAddress(aLibrary->mModule, aName);
  if (!symbol) {
    SetErrorFromLastError();
    return nullptr;
  }
  return reinterpret_cast<void*>(symbol);
}

// The checks and the error are left to KT_FindSymbol, and a null result passes through the cast as
// null.
KTFuncPtr KT_FindFunctionSymbol(KTLibrary* aLibrary, const char* aName) {
  return reinterpret_cast<KTFuncPtr>(KT_FindSymbol(aLibrary, aName));
}

KTStatus KT_UnloadLibrary(KTLibrary* aLibrary) {
  if (!aLibrary) {
    KT_SetError(KT_INVALID_ARGUMENT_ERROR, ERROR_INVALID_PARAMETER);
    return KT_FAILURE;
  }
  BOOL freed = FreeLibrary(aLibrary->mModule);
  // The object is deleted even if FreeLibrary failed, so a library must not be unloaded twice.
  delete aLibrary;
  if (!freed) {
    SetErrorFromLastError();
    return KT_FAILURE;
  }
  return KT_SUCCESS;
}

}  // extern "C"
