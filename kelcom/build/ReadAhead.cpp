/*
 * Brings file contents into the system's cache before they are needed, either by reading blocks
 * and throwing them away or by asking the system to prefetch mapped memory. ReadAheadLib chooses
 * between the two with CanPrefetchMemory: one path maps the library and passes the view to
 * PrefetchImage, the other opens it and calls ReadAhead, which ReadAheadFile uses as well. The
 * prefetch entry point is looked up once and shared, and it has to be tested for null before it is
 * called. GetLibraryFilePathname and SetFileLength are independent of this and report failure
 * through their results.
 */
#include "kelcom/build/ReadAhead.h"

#include <string.h>

#include <atomic>

#include "kelcom/io/bqIFile.h"
#include "platform/win/kernel32_files.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/kernel32_process.h"

namespace halvane {

namespace {

// Size of both the discard buffer and each read request, so a read that returns less can be taken
// as the end of the file.
constexpr DWORD kBlockSize = 64 * 1024;

// On Windows wchar_t and char16_t are both 16-bit UTF-16 units, so the pointer can be
// reinterpreted without converting the text.
LPCWSTR W(const char16_t* aText) { return reinterpret_cast<LPCWSTR>(aText); }

using PrefetchFn = BOOL (*)(HANDLE, ULONG_PTR, WIN32_MEMORY_RANGE_ENTRY*, ULONG);

// Looked up once; null when the system has no such call.
PrefetchFn PrefetchFunction() {
  // A function-local static is initialised once even when several threads arrive together. The
  // module handle is borrowed, as GetModuleHandleW adds no reference, so nothing is released.
  static const PrefetchFn sPrefetch = [] {
    HMODULE kernel = GetModuleHandleW(W(u"kernel32.dll"));
    return kernel ? reinterpret_cast<PrefetchFn>(reinterpret_cast<void*>(
                        GetProcAddress(kernel, "PrefetchVirtualMemory")))
                  : nullptr;
  }();
  return sPrefetch;
}

// Copies the bytes because aOffset need not be aligned for a 32-bit load. There is no range check
// here: the caller must know that aOffset + 4 lies within the view.
uint32_t Read32(const uint8_t* aBase, size_t aOffset) {
  uint32_t value;
  memcpy(&value, aBase + aOffset, sizeof(value));
  return value;
}

// Prefetches the image in aView when it is a 64-bit PE image whose size fits the view.
void PrefetchImage(const uint8_t* aView, size_t aViewSize) {
  constexpr size_t kHeadersSize = 328;  // the DOS header and the 64-bit NT headers
  // The 64-byte minimum also covers the four bytes at offset 60 that are read next.
  if (aViewSize < 64 || aView[0] != 'M' || aView[1] != 'Z') {
    return;
  }
  const uint32_t ntOffset = Read32(aView, 60);
  // Comparing ntOffset first keeps the unsigned subtraction from wrapping. The 84 bytes reach to
  // the end of the last field used, four bytes at ntOffset + 80.
  if (ntOffset > aViewSize || aViewSize - ntOffset < 84 ||
      memcmp(aView + ntOffset, "PE\0\0", 4) != 0) {
    return;
  }
  // The optional header follows a 4-byte signature and a 20-byte file header, hence offset 24. The
  // image size lies 56 bytes into it, hence 24 + 56 = 80.
  const uint16_t magic = uint16_t(aView[ntOffset + 24] | aView[ntOffset + 25] << 8);
  const uint32_t imageSize = Read32(aView, ntOffset + 80);
  if (magic != 0x20B || imageSize < kHeadersSize || imageSize > aViewSize) {
    return;
  }
  // The function pointer is not tested here, so callers must first have seen CanPrefetchMemory
  // return true, as ReadAheadLib does.
  WIN32_MEMORY_RANGE_ENTRY range = {const_cast<uint8_t*>(aView), imageSize};
  (void)PrefetchFunction()(GetCurrentProcess(), 1, &range, 0);  // a hint only
}

}  // namespace

// The count is rounded up to whole blocks: for aCount 100000 the loop reads twice, 131072 bytes,
// if the file is that long. A zero or negative count reads nothing.
void ReadAhead(HANDLE aFile, int64_t aOffset, int64_t aCount) {
  LARGE_INTEGER zero = {};
  LARGE_INTEGER saved = {};
  if (!SetFilePointerEx(aFile, zero, &saved, FILE_CURRENT)) {
    return;
  }
  // For offset 0 no seek is made and reading starts at the handle's current position, which is the
  // start of the file for the newly opened handles passed in below.
  if (aOffset != 0) {
    LARGE_INTEGER offset;
    offset.QuadPart = aOffset;
    if (!SetFilePointerEx(aFile, offset, nullptr, FILE_BEGIN)) {
      return;
    }
  }
  // Static storage keeps 64 KiB off the stack, and one buffer per thread lets calls on different
  // threads run without sharing it.
  static thread_local char tBlock[kBlockSize];  // discarded: only the cache is wanted
  int64_t total = 0;
  while (total < aCount) {
    DWORD read = 0;
    // A short read ends the loop, which is how ReadAheadLib can pass INT64_MAX to mean the whole
    // file.
    if (!ReadFile(aFile, tBlock, kBlockSize, &read, nullptr) || read < kBlockSize) {
      break;
    }
    total += read;
  }
  (void)SetFilePointerEx(aFile, saved, nullptr, FILE_BEGIN);  // best effort, as everything here
}

void ReadAheadFile(bqIFile* aFile, int64_t aOffset, int64_t aCount, HANDLE* aOutHandle) {
  bqString path;
  // On this early return *aOutHandle is not written, so a caller that inspects it should set it
  // beforehand.
  if (!aFile || BQ_FAILED(aFile->GetPath(path))) {
    return;
  }
  HANDLE file = CreateFileW(W(path.get()), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                            FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  // Ownership passes to the caller even if the read-ahead itself stopped early; ReadAhead has put
  // the position back to the start by then.
  if (aOutHandle) {
    *aOutHandle = file;
    if (file != INVALID_HANDLE_VALUE) {
      ReadAhead(file, aOffset, aCount);
    }
    return;
  }
  if (file != INVALID_HANDLE_VALUE) {
    ReadAhead(file, aOffset, aCount);
    (void)CloseHandle(file);  // only read
  }
}

void ReadAheadLib(const char16_t* aPath) {
  if (!aPath) {
    return;
  }
  // Without the prefetch call, the file is read through in blocks to the same end.
  if (!CanPrefetchMemory()) {
    HANDLE file = CreateFileW(W(aPath), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
      ReadAhead(file, 0, INT64_MAX);
      (void)CloseHandle(file);  // only read
    }
    return;
  }
  HANDLE file = CreateFileW(W(aPath), GENERIC_READ | GENERIC_EXECUTE, FILE_SHARE_READ, nullptr,
                            OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    return;
  }
  LARGE_INTEGER size = {};
  // An empty file cannot be mapped, so the size is checked before the mapping is attempted.
  HANDLE mapping = GetFileSizeEx(file, &size) && size.QuadPart > 0
                       ? CreateFileMappingW(file, nullptr, PAGE_EXECUTE_READ | SEC_IMAGE, 0, 0,
                                            nullptr)
                       : nullptr;
  if (mapping) {
    if (void* view = MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_EXECUTE | SEC_IMAGE, 0, 0,
                                   0)) {
      PrefetchImage(static_cast<const uint8_t*>(view), size_t(size.QuadPart));
      (void)UnmapViewOfFile(view);  // ours, mapped just above
    }
    (void)CloseHandle(mapping);
  }
  (void)CloseHandle(file);
}

bool CanPrefetchMemory() { return PrefetchFunction() != nullptr; }

void PrefetchMemory(void* aStart, size_t aCount) {
  // Testing for the function here makes the call below valid on systems that lack it, where this
  // does nothing.
  if (aCount == 0 || !CanPrefetchMemory()) {
    return;
  }
  WIN32_MEMORY_RANGE_ENTRY range = {aStart, aCount};
  (void)PrefetchFunction()(GetCurrentProcess(), 1, &range, 0);  // a hint only
}

bqString GetLibraryFilePathname(const char16_t* aModuleName) {
  bqString path;
  // A null name yields the module of the process's executable. The handle carries no reference of
  // its own and must not be freed.
  HMODULE module = GetModuleHandleW(W(aModuleName));
  if (!module) {
    return path;
  }
  char16_t buffer[260];
  const DWORD length = GetModuleFileNameW(module, reinterpret_cast<LPWSTR>(buffer), 260);
  if (length != 0) {
    path.AssignChars(buffer, length < 260 ? length : 260);
  }
  return path;
}

bool SetFileLength(KTFileDesc* aFd, int64_t aLength) {
  // Remembers the position, because the length is set by moving it.
  const int64_t saved = KT_Seek64(aFd, 0, KT_SEEK_CUR);
  if (saved < 0) {
    return false;
  }
  if (KT_Seek64(aFd, aLength, KT_SEEK_SET) != aLength) {
    return false;
  }
  // SetEndOfFile cuts or extends the file at the current position, so the seek to aLength has to
  // come first. The result is kept before seeking back, so a failure to restore the position is
  // not reported.
  const bool ok = SetEndOfFile(static_cast<HANDLE>(KT_FileDesc2NativeHandle(aFd)));
  (void)KT_Seek64(aFd, saved, KT_SEEK_SET);  // back where the caller was
  return ok;
}

}  // namespace halvane
