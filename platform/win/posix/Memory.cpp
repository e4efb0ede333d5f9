// Memory status, address-space queries, reservations and working sets over /proc and mmap.
#include <errno.h>
#include <malloc.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/FaultInjection.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/posix/ProcShared.h"

namespace {

using winpal::proc::SetError;

// Answers Windows memory calls from procfs text and Linux mapping calls. Region questions go
// through QueryRegion, which reads the process map afresh on each call, so no protection state is
// cached here; VirtualQuery, VirtualProtect and the reset path of VirtualAlloc depend on it.
// VirtualAlloc records the size of each new mapping in a table under sReservationsLock, and
// VirtualFree needs that record to release it. The status and working-set calls pull kilobyte
// figures out of procfs files. The heap calls share one tag address as the handle and one
// recursive lock.
constexpr uintptr_t kUserSpaceTop = 0x00007FFFFFFFF000ULL;
// Must stay a power of two, because VirtualAlloc rounds addresses with masks built from it.
constexpr uintptr_t kAllocationGranularity = 0x10000;

// Asked of the system once and then kept. Callers build masks as ~(page - 1), which relies on the
// page size being a power of two.
uintptr_t PageSize() {
  static const uintptr_t sPage = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  return sPage;
}

// One mapping, covering mStart up to but not including mEnd. mImage cannot be known from a single
// line, so ReadMaps fills it in last.
struct MapEntry {
  uintptr_t mStart;
  uintptr_t mEnd;
  bool mRead, mWrite, mExec, mShared;
  unsigned long mInode;
  bool mHasPath;
  bool mImage;
};

// One pass over /proc/self/maps; entries are in address order. A mapping of a file that is also
// mapped executable somewhere is taken to be a loaded image.
std::vector<MapEntry> ReadMaps() {
  std::vector<MapEntry> entries;
  std::string text;
  // A failed read gives an empty list and no error code.
  if (!winpal::proc::ReadWholeFile("/proc/self/maps", text)) {
    return entries;
  }
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    unsigned long long start, end, offset, inode;
    char perms[8] = {};
    unsigned int devMajor, devMinor;
    int consumed = 0;
    // The seven conversions are the two bounds, permissions, offset, both device numbers and
    // inode; %n does not add to the count. The blank before %n skips the padding, so consumed
    // lands on the first character of the path.
    if (sscanf(line.c_str(), "%llx-%llx %7s %llx %x:%x %llu %n", &start, &end, perms, &offset,
               &devMajor, &devMinor, &inode, &consumed) < 7) {
      continue;
    }
    MapEntry e;
    e.mStart = start;
    e.mEnd = end;
    e.mRead = perms[0] == 'r';
    e.mWrite = perms[1] == 'w';
    e.mExec = perms[2] == 'x';
    e.mShared = perms[3] == 's';
    e.mInode = inode;
    // With nothing consumed this points at the terminating null, so the path test below fails
    // cleanly.
    const char* path = line.c_str() + (consumed > 0 ? consumed : line.size());
    // Kernel names such as [heap] and [stack] have inode 0 and no leading slash, so they count as
    // anonymous memory.
    e.mHasPath = inode != 0 && path[0] == '/';
    e.mImage = false;
    entries.push_back(e);
  }
  // A second pass is needed because the executable mapping of a file may come after its read-only
  // one, so the list has to be complete first.
  for (MapEntry& e : entries) {
    if (!e.mHasPath) continue;
    for (const MapEntry& other : entries) {
      if (other.mHasPath && other.mInode == e.mInode && other.mExec) {
        e.mImage = true;
        break;
      }
    }
  }
  return entries;
}

// Write is tested before read because Windows has no write-only protection: a mapping with only
// the write bit is reported as PAGE_READWRITE. As an example, r-x gives PAGE_EXECUTE_READ and rw-
// gives PAGE_READWRITE.
DWORD ProtectionOf(bool aRead, bool aWrite, bool aExec) {
  if (aExec) {
    return aWrite ? PAGE_EXECUTE_READWRITE : (aRead ? PAGE_EXECUTE_READ : PAGE_EXECUTE);
  }
  if (aWrite) return PAGE_READWRITE;
  if (aRead) return PAGE_READONLY;
  return PAGE_NOACCESS;
}

// Matches the whole value, so a protection combined with a modifier bit falls to the default case.
// *aProt is written only when the result is true.
bool ProtFromWindows(DWORD aProtect, int* aProt) {
  switch (aProtect) {
    case PAGE_NOACCESS:
      *aProt = PROT_NONE;
      return true;
    case PAGE_READONLY:
      *aProt = PROT_READ;
      return true;
    case PAGE_READWRITE:
    // On Linux copy-on-write belongs to the mapping and not to its protection, so the write-copy
    // forms become plain read and write.
    case PAGE_WRITECOPY:
      *aProt = PROT_READ | PROT_WRITE;
      return true;
    case PAGE_EXECUTE:
      *aProt = PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READ:
      *aProt = PROT_READ | PROT_EXEC;
      return true;
    case PAGE_EXECUTE_READWRITE:
    case PAGE_EXECUTE_WRITECOPY:
      *aProt = PROT_READ | PROT_WRITE | PROT_EXEC;
      return true;
    default:
      return false;  // PAGE_GUARD and the caching modifiers have no Linux counterpart
  }
}

// Relies on the entries being sorted by address. With the first mapping at 0x8000-0xC000 and 4 KiB
// pages, address 0x5010 gives a free region at 0x5000 of size 0x3000, while 0x9010 gives base
// 0x9000, allocation base 0x8000 and size 0x3000. The size runs from the queried page, not from
// the start of the mapping.
bool QueryRegion(uintptr_t aAddress, MEMORY_BASIC_INFORMATION* aInfo) {
  if (aAddress >= kUserSpaceTop) {
    SetError(ERROR_INVALID_PARAMETER);
    return false;
  }
  uintptr_t page = aAddress & ~(PageSize() - 1);
  std::vector<MapEntry> entries = ReadMaps();
  memset(aInfo, 0, sizeof(*aInfo));
  for (const MapEntry& e : entries) {
    // The kernel can list a page above user space. Stopping here lets the code after the loop end
    // the last free region at kUserSpaceTop.
    if (e.mStart >= kUserSpaceTop) break;
    if (page < e.mStart) {
      aInfo->BaseAddress = reinterpret_cast<PVOID>(page);
      aInfo->RegionSize = e.mStart - page;
      aInfo->State = MEM_FREE;
      aInfo->Protect = PAGE_NOACCESS;
      return true;
    }
    if (page < e.mEnd) {
      aInfo->BaseAddress = reinterpret_cast<PVOID>(page);
      aInfo->AllocationBase = reinterpret_cast<PVOID>(e.mStart);
      aInfo->RegionSize = e.mEnd - page;
      DWORD protect = ProtectionOf(e.mRead, e.mWrite, e.mExec);
      // Private anonymous memory without access is what VirtualAlloc leaves for a bare MEM_RESERVE
      // and VirtualFree for MEM_DECOMMIT, so it stands for reserved memory. Windows gives such
      // regions a Protect of 0.
      bool reserved = protect == PAGE_NOACCESS && !e.mHasPath && !e.mShared;
      aInfo->State = reserved ? MEM_RESERVE : MEM_COMMIT;
      aInfo->Protect = reserved ? 0 : protect;
      aInfo->AllocationProtect = protect;
      // The image test comes first because an image also has a path and would otherwise be
      // reported as MEM_MAPPED.
      aInfo->Type = e.mImage ? MEM_IMAGE : ((e.mHasPath || e.mShared) ? MEM_MAPPED : MEM_PRIVATE);
      return true;
    }
  }
  // No mapping lies at or above the page, so the rest of user space is one free region.
  aInfo->BaseAddress = reinterpret_cast<PVOID>(page);
  aInfo->RegionSize = kUserSpaceTop - page;
  aInfo->State = MEM_FREE;
  aInfo->Protect = PAGE_NOACCESS;
  return true;
}

// Reservations made by VirtualAlloc: MEM_RELEASE needs the size, which mmap does not remember.
std::mutex sReservationsLock;
// Maps the start address of a reservation to its size in bytes. Hold sReservationsLock for every
// use. The map is never destroyed, so it remains usable while other static objects are torn down
// at exit.
std::map<uintptr_t, size_t>& Reservations() {
  static auto* sMap = new std::map<uintptr_t, size_t>();
  return *sMap;
}

// Sizes are in bytes, and a line missing from the file leaves its field at 0. mHasAvailable tells
// a missing MemAvailable from one that is really 0.
struct MemInfo {
  unsigned long long mTotal = 0, mAvailable = 0, mSwapTotal = 0, mSwapFree = 0;
  unsigned long long mCommitLimit = 0, mCommitted = 0;
  bool mHasAvailable = false;
};

bool ReadMemInfo(MemInfo& aInfo) {
  std::string text;
  if (!winpal::proc::ReadWholeFile("/proc/meminfo", text)) return false;
  bool haveTotal = false;
  for (size_t pos = 0; pos < text.size();) {
    size_t eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    char key[64];
    unsigned long long kb;
    // The width 63 leaves room for the terminating null in key. Lines that do not have the form of
    // a name, a colon and a number are skipped.
    if (sscanf(text.c_str() + pos, "%63[^:]: %llu", key, &kb) == 2) {
      unsigned long long bytes = kb * 1024;
      if (!strcmp(key, "MemTotal")) {
        aInfo.mTotal = bytes;
        haveTotal = true;
      } else if (!strcmp(key, "MemAvailable")) {
        aInfo.mAvailable = bytes;
        aInfo.mHasAvailable = true;
      } else if (!strcmp(key, "SwapTotal")) {
        aInfo.mSwapTotal = bytes;
      } else if (!strcmp(key, "SwapFree")) {
        aInfo.mSwapFree = bytes;
      } else if (!strcmp(key, "CommitLimit")) {
        aInfo.mCommitLimit = bytes;
      } else if (!strcmp(key, "Committed_AS")) {
        aInfo.mCommitted = bytes;
      }
    }
    pos = eol + 1;
  }
  // The other figures are optional, but callers cannot work out available memory or load without
  // these two.
  return haveTotal && aInfo.mHasAvailable;
}

// "Key:   123 kB" lines of /proc/<pid>/status or smaps_rollup, in bytes.
unsigned long long KiloField(const std::string& aText, const char* aKey) {
  size_t keyLength = strlen(aKey);
  for (size_t pos = 0; pos < aText.size();) {
    size_t eol = aText.find('\n', pos);
    if (eol == std::string::npos) eol = aText.size();
    if (aText.compare(pos, keyLength, aKey) == 0 && aText[pos + keyLength] == ':') {
      return strtoull(aText.c_str() + pos + keyLength + 1, nullptr, 10) * 1024;
    }
    pos = eol + 1;
  }
  return 0;
}

// Only the address matters: it is the process heap handle, and the value is never read.
const char kProcessHeapTag = 0;

// Recursive so that one thread can nest HeapLock calls. Like the reservation map, it is never
// destroyed.
std::recursive_mutex& HeapHandleLock() {
  static auto* sLock = new std::recursive_mutex();
  return *sLock;
}
// Counts the locks held by this thread. HeapUnlock needs it because unlocking a
// std::recursive_mutex that the thread does not own is undefined.
thread_local int tHeapLockDepth = 0;

bool IsProcessHeap(HANDLE aHeap) {
  return aHeap == reinterpret_cast<HANDLE>(const_cast<char*>(&kProcessHeapTag));
}

}  // namespace

extern "C" {

BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX aBuffer) {
  if (winpal::FailIfInjected("GlobalMemoryStatusEx")) return FALSE;
  // The caller must set dwLength before the call; it is checked, not filled in.
  if (!aBuffer || aBuffer->dwLength != sizeof(MEMORYSTATUSEX)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MemInfo info;
  if (!ReadMemInfo(info)) {
    SetError(ERROR_GEN_FAILURE);
    return FALSE;
  }
  std::string overcommit;
  // In mode 2 the kernel enforces CommitLimit, so the commit figures become real limits. A setting
  // that cannot be read counts as not strict.
  bool strict = winpal::proc::ReadWholeFile("/proc/sys/vm/overcommit_memory", overcommit) &&
                !overcommit.empty() && overcommit[0] == '2';
  aBuffer->ullTotalPhys = info.mTotal;
  // Capped at the total so that the load computed below stays between 0 and 100.
  aBuffer->ullAvailPhys = info.mAvailable < info.mTotal ? info.mAvailable : info.mTotal;
  if (strict) {
    aBuffer->ullTotalPageFile = info.mCommitLimit;
    // Committed_AS can exceed the limit, and the unsigned subtraction would then wrap to a huge
    // value.
    aBuffer->ullAvailPageFile =
        info.mCommitLimit > info.mCommitted ? info.mCommitLimit - info.mCommitted : 0;
  } else {
    // Heuristic overcommit never refuses a commit, so the commit figures mean nothing here.
    aBuffer->ullTotalPageFile = info.mTotal + info.mSwapTotal;
    aBuffer->ullAvailPageFile = aBuffer->ullAvailPhys + info.mSwapFree;
  }
  unsigned long long simulated = 0;
  // Comes after both branches so that a simulated figure replaces whichever one was computed.
  if (winpal::SimulatedAvailPageFile(&simulated)) aBuffer->ullAvailPageFile = simulated;
  std::string status;
  unsigned long long vmSize = 0;
  if (winpal::proc::ReadWholeFile("/proc/self/status", status)) {
    vmSize = KiloField(status, "VmSize");
  }
  // The lowest 64 KiB are left out of the total. If VmSize cannot be read it stays 0, and the
  // whole range is reported as available.
  aBuffer->ullTotalVirtual = kUserSpaceTop - kAllocationGranularity;
  aBuffer->ullAvailVirtual =
      vmSize < aBuffer->ullTotalVirtual ? aBuffer->ullTotalVirtual - vmSize : 0;
  aBuffer->ullAvailExtendedVirtual = 0;
  // With 16 GiB in total and 4 GiB available this is 100 - 25 = 75. The division rounds the
  // available share down, so the load rounds up.
  aBuffer->dwMemoryLoad =
      info.mTotal ? static_cast<DWORD>(100 - (aBuffer->ullAvailPhys * 100) / info.mTotal) : 0;
  return TRUE;
}

// Success is the number of bytes filled in, and 0 means failure with the last error set.
SIZE_T VirtualQuery(LPCVOID aAddress, PMEMORY_BASIC_INFORMATION aBuffer, SIZE_T aLength) {
  if (!aBuffer || aLength < sizeof(MEMORY_BASIC_INFORMATION)) {
    SetError(ERROR_BAD_LENGTH);
    return 0;
  }
  if (!QueryRegion(reinterpret_cast<uintptr_t>(aAddress), aBuffer)) {
    return 0;
  }
  return sizeof(MEMORY_BASIC_INFORMATION);
}

SIZE_T VirtualQueryEx(HANDLE aProcess, LPCVOID aAddress, PMEMORY_BASIC_INFORMATION aBuffer,
                      SIZE_T aLength) {
  // The lookup reads the maps of the calling process, so a handle to another process cannot be
  // served.
  if (!winpal::proc::IsCurrentProcess(aProcess)) {
    SetError(ERROR_ACCESS_DENIED);
    return 0;
  }
  return VirtualQuery(aAddress, aBuffer, aLength);
}

// Takes one of three paths: a lone MEM_RESET discards contents, MEM_COMMIT with an address changes
// protection in place, and everything else makes a new mapping. Only the last adds a record for
// VirtualFree.
LPVOID VirtualAlloc(LPVOID aAddress, SIZE_T aSize, DWORD aAllocationType, DWORD aProtect) {
  if (winpal::FailIfInjected("VirtualAlloc")) return nullptr;
  int prot;
  if (aAllocationType == MEM_RESET) {
    // Windows ignores the protection of a reset; the range must be committed.
    uintptr_t page = PageSize();
    uintptr_t start = reinterpret_cast<uintptr_t>(aAddress) & ~(page - 1);
    uintptr_t end = (reinterpret_cast<uintptr_t>(aAddress) + aSize + page - 1) & ~(page - 1);
    MEMORY_BASIC_INFORMATION info;
    if (!aAddress || !aSize || !QueryRegion(start, &info) || info.State != MEM_COMMIT) {
      SetError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    // MADV_FREE lets the kernel take the pages later, when memory is short. Where the kernel
    // refuses it, MADV_DONTNEED drops them at once.
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_FREE) != 0 &&
        madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) != 0) {
      SetError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    return aAddress;
  }
  // At least one of MEM_COMMIT and MEM_RESERVE is required and no other flag may be present, so
  // MEM_RESET combined with either one fails here.
  if (!aSize || !ProtFromWindows(aProtect, &prot) ||
      !(aAllocationType & (MEM_COMMIT | MEM_RESERVE)) ||
      (aAllocationType & ~(MEM_COMMIT | MEM_RESERVE))) {
    SetError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  uintptr_t page = PageSize();
  // Committing without an address has no reservation to work in, so it implies one, as on Windows.
  bool reserve = (aAllocationType & MEM_RESERVE) || !aAddress;
  if (!reserve) {
    // Commit inside an existing reservation.
    uintptr_t start = reinterpret_cast<uintptr_t>(aAddress) & ~(page - 1);
    // The range grows outward to whole pages. With 4 KiB pages, address 0x1234 and size 0x1000
    // give start 0x1000 and end 0x3000, two pages.
    uintptr_t end = (reinterpret_cast<uintptr_t>(aAddress) + aSize + page - 1) & ~(page - 1);
    // Reserved memory is already mapped without access, so committing only means granting access;
    // the kernel supplies pages on first touch.
    if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
      SetError(ERROR_INVALID_ADDRESS);
      return nullptr;
    }
    return reinterpret_cast<LPVOID>(start);
  }
  size_t size = (aSize + page - 1) & ~(page - 1);
  // A bare reservation gets no access, which is the form QueryRegion reports as MEM_RESERVE.
  int mapProt = (aAllocationType & MEM_COMMIT) ? prot : PROT_NONE;
  int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
  void* result;
  if (aAddress) {
    uintptr_t base = reinterpret_cast<uintptr_t>(aAddress) & ~(kAllocationGranularity - 1);
    // Fails if the range is in use, where plain MAP_FIXED would silently replace the existing
    // mapping. Kernels that do not know the flag treat the address as a hint, so the result is
    // compared with base and a mapping placed elsewhere is undone.
    result = mmap(reinterpret_cast<void*>(base), size, mapProt, flags | MAP_FIXED_NOREPLACE, -1, 0);
    if (result == MAP_FAILED || reinterpret_cast<uintptr_t>(result) != base) {
      if (result != MAP_FAILED) munmap(result, size);
      SetError(errno == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_ADDRESS);
      return nullptr;
    }
  } else {
    // Reservations start on the 64 KiB allocation granularity, as on Windows.
    size_t over = size + kAllocationGranularity;
    void* raw = mmap(nullptr, over, mapProt, flags, -1, 0);
    if (raw == MAP_FAILED) {
      SetError(ERROR_NOT_ENOUGH_MEMORY);
      return nullptr;
    }
    uintptr_t rawStart = reinterpret_cast<uintptr_t>(raw);
    uintptr_t base = (rawStart + kAllocationGranularity - 1) & ~(kAllocationGranularity - 1);
    if (base > rawStart) munmap(raw, base - rawStart);
    uintptr_t tail = rawStart + over - (base + size);
    if (tail) munmap(reinterpret_cast<void*>(base + size), tail);
    result = reinterpret_cast<void*>(base);
  }
  std::lock_guard<std::mutex> lock(sReservationsLock);
  Reservations()[reinterpret_cast<uintptr_t>(result)] = size;
  return result;
}

BOOL VirtualFree(LPVOID aAddress, SIZE_T aSize, DWORD aFreeType) {
  uintptr_t address = reinterpret_cast<uintptr_t>(aAddress);
  if (aFreeType == MEM_RELEASE) {
    // A release covers the whole reservation, so Windows requires a size of 0 here.
    if (aSize != 0) {
      SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
    size_t size;
    {
      std::lock_guard<std::mutex> lock(sReservationsLock);
      auto it = Reservations().find(address);
      if (it == Reservations().end()) {
        SetError(ERROR_INVALID_ADDRESS);
        return FALSE;
      }
      size = it->second;
      // The record goes before the memory does. If the memory were unmapped first, another thread
      // could be given the same address and store its record, and this erase would then remove the
      // wrong one.
      Reservations().erase(it);
    }
    munmap(aAddress, size);
    return TRUE;
  }
  if (aFreeType == MEM_DECOMMIT) {
    uintptr_t page = PageSize();
    uintptr_t start = address & ~(page - 1);
    uintptr_t end;
    // Size 0 means the whole reservation, so the address must be exactly the one VirtualAlloc
    // returned. With a size, the table is not consulted.
    if (aSize == 0) {
      std::lock_guard<std::mutex> lock(sReservationsLock);
      auto it = Reservations().find(address);
      if (it == Reservations().end()) {
        SetError(ERROR_INVALID_ADDRESS);
        return FALSE;
      }
      end = address + it->second;
    } else {
      end = (address + aSize + page - 1) & ~(page - 1);
    }
    // Access is removed before the pages are dropped, so no other thread can touch the range in
    // between and bring pages back. The address range stays mapped, and private anonymous memory
    // reads as zeros when committed again.
    if (mprotect(reinterpret_cast<void*>(start), end - start, PROT_NONE) != 0) {
      SetError(ERROR_INVALID_ADDRESS);
      return FALSE;
    }
    madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
    return TRUE;
  }
  SetError(ERROR_INVALID_PARAMETER);
  return FALSE;
}

BOOL VirtualProtect(LPVOID aAddress, SIZE_T aSize, DWORD aNewProtect, PDWORD aOldProtect) {
  int prot;
  if (!aOldProtect || !ProtFromWindows(aNewProtect, &prot)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  MEMORY_BASIC_INFORMATION info;
  // Must run before mprotect, since it supplies the old protection handed back to the caller. The
  // value describes the region at aAddress, and *aOldProtect is written only on success.
  if (!QueryRegion(reinterpret_cast<uintptr_t>(aAddress), &info) || info.State != MEM_COMMIT) {
    SetError(ERROR_INVALID_ADDRESS);
    return FALSE;
  }
  uintptr_t page = PageSize();
  uintptr_t start = reinterpret_cast<uintptr_t>(aAddress) & ~(page - 1);
  uintptr_t end = (reinterpret_cast<uintptr_t>(aAddress) + aSize + page - 1) & ~(page - 1);
  if (mprotect(reinterpret_cast<void*>(start), end - start, prot) != 0) {
    // mprotect reports ENOMEM when part of the range is not mapped; other failures are returned as
    // denied access.
    SetError(errno == ENOMEM ? ERROR_INVALID_ADDRESS : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  *aOldProtect = info.Protect;
  return TRUE;
}

BOOL FlushInstructionCache(HANDLE aProcess, LPCVOID aAddress, SIZE_T aSize) {
  if (!winpal::proc::IsCurrentProcess(aProcess)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A null address succeeds without doing anything.
  if (aAddress) {
    char* start = static_cast<char*>(const_cast<void*>(aAddress));
    __builtin___clear_cache(start, start + aSize);
  }
  return TRUE;
}

// No unwind tables are kept, so each lookup reports no entry and an image base of 0.
PRUNTIME_FUNCTION RtlLookupFunctionEntry(DWORD64, PDWORD64 aImageBase, PVOID) {
  if (aImageBase) *aImageBase = 0;
  return nullptr;
}

// Refuses every table, in keeping with RtlLookupFunctionEntry, which never finds an entry.
BOOLEAN RtlAddFunctionTable(PRUNTIME_FUNCTION, DWORD, DWORD64) { return FALSE; }

BOOL PrefetchVirtualMemory(HANDLE aProcess, ULONG_PTR aNumberOfEntries,
                           WIN32_MEMORY_RANGE_ENTRY* aVirtualAddresses, ULONG aFlags) {
  if (winpal::FailIfInjected("PrefetchVirtualMemory")) return FALSE;
  if (!winpal::proc::IsCurrentProcess(aProcess) || aFlags != 0 ||
      (aNumberOfEntries && !aVirtualAddresses)) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  uintptr_t page = PageSize();
  for (ULONG_PTR i = 0; i < aNumberOfEntries; ++i) {
    uintptr_t start = reinterpret_cast<uintptr_t>(aVirtualAddresses[i].VirtualAddress);
    uintptr_t end = start + aVirtualAddresses[i].NumberOfBytes;
    // madvise needs a page-aligned start. The end was computed first, so the range still reaches
    // its last byte: 0x1234 with 0x100 bytes becomes start 0x1000 and length 0x334.
    start &= ~(page - 1);
    // Stops at the first range the kernel refuses; ranges before it have already been advised.
    if (madvise(reinterpret_cast<void*>(start), end - start, MADV_WILLNEED) != 0) {
      SetError(ERROR_INVALID_PARAMETER);
      return FALSE;
    }
  }
  return TRUE;
}

BOOL K32GetProcessMemoryInfo(HANDLE aProcess, PPROCESS_MEMORY_COUNTERS aCounters, DWORD aSize) {
  return GetProcessMemoryInfo(aProcess, aCounters, aSize);
}

BOOL GetProcessMemoryInfo(HANDLE aProcess, PPROCESS_MEMORY_COUNTERS aCounters, DWORD aSize) {
  if (!aCounters || aSize < sizeof(PROCESS_MEMORY_COUNTERS)) {
    SetError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  int pid;
  if (!winpal::proc::PidOfProcessHandle(aProcess, &pid)) {
    return FALSE;
  }
  std::string status, stat;
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/status", pid);
  if (!winpal::proc::ReadWholeFile(path, status)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  // A buffer large enough for the extended structure gets it, and one of any size in between gets
  // the basic one. cb tells the caller which was filled.
  DWORD size = aSize >= sizeof(PROCESS_MEMORY_COUNTERS_EX) ? sizeof(PROCESS_MEMORY_COUNTERS_EX)
                                                           : sizeof(PROCESS_MEMORY_COUNTERS);
  memset(aCounters, 0, size);
  aCounters->cb = size;
  snprintf(path, sizeof(path), "/proc/%d/stat", pid);
  if (winpal::proc::ReadWholeFile(path, stat)) {
    // Fields after the parenthesised command name: state is field 3, minflt 10, majflt 12.
    size_t close = stat.rfind(')');
    if (close != std::string::npos) {
      unsigned long long minflt = 0, majflt = 0;
      // The starred conversions skip fields 3 to 9 and field 11 and are not counted, so a full
      // match returns 2.
      if (sscanf(stat.c_str() + close + 1, " %*c %*d %*d %*d %*d %*d %*u %llu %*u %llu", &minflt,
                 &majflt) == 2) {
        aCounters->PageFaultCount = static_cast<DWORD>(minflt + majflt);
      }
    }
  }
  aCounters->PeakWorkingSetSize = KiloField(status, "VmHWM");
  aCounters->WorkingSetSize = KiloField(status, "VmRSS");
  // Private memory is taken as anonymous pages in RAM plus those swapped out. No peak is read for
  // this sum, so the peak field repeats the current value.
  SIZE_T privateBytes = KiloField(status, "RssAnon") + KiloField(status, "VmSwap");
  aCounters->PagefileUsage = privateBytes;
  aCounters->PeakPagefileUsage = privateBytes;
  // The cast is valid only in this case, since the basic structure has no room for PrivateUsage.
  if (size == sizeof(PROCESS_MEMORY_COUNTERS_EX)) {
    reinterpret_cast<PROCESS_MEMORY_COUNTERS_EX*>(aCounters)->PrivateUsage = privateBytes;
  }
  return TRUE;
}

BOOL QueryWorkingSet(HANDLE aProcess, PVOID aBuffer, DWORD aSize) {
  int pid;
  if (!winpal::proc::PidOfProcessHandle(aProcess, &pid)) {
    return FALSE;
  }
  char path[64];
  snprintf(path, sizeof(path), "/proc/%d/smaps_rollup", pid);
  std::string rollup;
  if (!winpal::proc::ReadWholeFile(path, rollup)) {
    SetError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  uintptr_t page = PageSize();
  unsigned long long rss = KiloField(rollup, "Rss");
  unsigned long long priv = KiloField(rollup, "Private_Clean") + KiloField(rollup, "Private_Dirty");
  // With 4 KiB pages, an Rss of 400 kB and 300 kB private give 75 private and 25 shared pages, so
  // 100 entries.
  size_t privatePages = priv / page;
  size_t sharedPages = rss > priv ? (rss - priv) / page : 0;
  size_t entries = privatePages + sharedPages;
  auto* info = static_cast<PSAPI_WORKING_SET_INFORMATION*>(aBuffer);
  if (!info || aSize < sizeof(ULONG_PTR)) {
    SetError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  // Written before the capacity check so that a caller whose buffer is too small learns how many
  // entries to make room for.
  info->NumberOfEntries = entries;
  if ((aSize - sizeof(ULONG_PTR)) / sizeof(PSAPI_WORKING_SET_BLOCK) < entries) {
    SetError(ERROR_BAD_LENGTH);
    return FALSE;
  }
  // Linux reports totals, not pages: entries carry made-up page numbers in a private range and
  // PAGE_READWRITE-style protection 4; shared ones have share count 2 and the shared bit.
  for (size_t i = 0; i < entries; ++i) {
    // The page number sits above bit 12 and starts at 1, so the first entry is 0x1004. Private
    // entries come first: with 75 of them, index 75 is the first shared one and becomes 0x4C144.
    ULONG_PTR flags = 4 | (static_cast<ULONG_PTR>(i + 1) << 12);
    if (i >= privatePages) {
      flags |= (2u << 5) | (1u << 8);
    }
    info->WorkingSetInfo[i].Flags = flags;
  }
  return TRUE;
}

HANDLE GetProcessHeap() { return reinterpret_cast<HANDLE>(const_cast<char*>(&kProcessHeapTag)); }

// A null heap is accepted as well as the process heap. The information block must be present, but
// its contents are not read.
BOOL HeapSetInformation(HANDLE aHeap, int aInformationClass, PVOID aInformation, SIZE_T aLength) {
  if (aInformationClass != HeapOptimizeResources || (aHeap && !IsProcessHeap(aHeap)) ||
      !aInformation || aLength < 8) {
    SetError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The result is ignored, because having nothing to give back to the system is not a failure.
  malloc_trim(0);
  return TRUE;
}

// Excludes other HeapLock callers only; malloc does not take this lock. Each successful call needs
// its own HeapUnlock on the same thread.
BOOL HeapLock(HANDLE aHeap) {
  if (!IsProcessHeap(aHeap)) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  HeapHandleLock().lock();
  ++tHeapLockDepth;
  return TRUE;
}

BOOL HeapUnlock(HANDLE aHeap) {
  if (!IsProcessHeap(aHeap)) {
    SetError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  // A zero depth means this thread does not hold the lock, even if another one does.
  if (tHeapLockDepth == 0) {
    SetError(ERROR_NOT_OWNER);
    return FALSE;
  }
  --tHeapLockDepth;
  HeapHandleLock().unlock();
  return TRUE;
}

// Reports the end of the list at once, so a caller's walking loop finishes without seeing a block.
// A null entry is reported ahead of a wrong heap handle.
BOOL HeapWalk(HANDLE aHeap, LPPROCESS_HEAP_ENTRY aEntry) {
  if (!IsProcessHeap(aHeap) || !aEntry) {
    SetError(aEntry ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  SetError(ERROR_NO_MORE_ITEMS);
  return FALSE;
}

}  // extern "C"
