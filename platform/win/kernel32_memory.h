// kernel32 memory, system, version, locale, package and debugging queries, answered from /proc,
// /sys and the C library. Records the system reads by bytes keep their Windows x64 layouts.
#ifndef PLATFORM_WIN_KERNEL32_MEMORY_H_
#define PLATFORM_WIN_KERNEL32_MEMORY_H_

#include "platform/win/wintypes.h"

extern "C" {

// ---- Memory status, address space, working set -------------------------------------------------

struct MEMORYSTATUSEX {
  DWORD dwLength;
  DWORD dwMemoryLoad;
  DWORDLONG ullTotalPhys;
  DWORDLONG ullAvailPhys;
  DWORDLONG ullTotalPageFile;
  DWORDLONG ullAvailPageFile;
  DWORDLONG ullTotalVirtual;
  DWORDLONG ullAvailVirtual;
  DWORDLONG ullAvailExtendedVirtual;
};
static_assert(sizeof(MEMORYSTATUSEX) == 64, "MEMORYSTATUSEX has its Windows x64 size");
typedef MEMORYSTATUSEX* LPMEMORYSTATUSEX;

struct MEMORY_BASIC_INFORMATION {
  PVOID BaseAddress;
  PVOID AllocationBase;
  DWORD AllocationProtect;
  WORD PartitionId;
  SIZE_T RegionSize;
  DWORD State;
  DWORD Protect;
  DWORD Type;
};
static_assert(sizeof(MEMORY_BASIC_INFORMATION) == 48, "MEMORY_BASIC_INFORMATION x64 size");
typedef MEMORY_BASIC_INFORMATION* PMEMORY_BASIC_INFORMATION;

struct PROCESS_MEMORY_COUNTERS {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS) == 72, "PROCESS_MEMORY_COUNTERS x64 size");
typedef PROCESS_MEMORY_COUNTERS* PPROCESS_MEMORY_COUNTERS;

struct PROCESS_MEMORY_COUNTERS_EX {
  DWORD cb;
  DWORD PageFaultCount;
  SIZE_T PeakWorkingSetSize;
  SIZE_T WorkingSetSize;
  SIZE_T QuotaPeakPagedPoolUsage;
  SIZE_T QuotaPagedPoolUsage;
  SIZE_T QuotaPeakNonPagedPoolUsage;
  SIZE_T QuotaNonPagedPoolUsage;
  SIZE_T PagefileUsage;
  SIZE_T PeakPagefileUsage;
  SIZE_T PrivateUsage;
};
static_assert(sizeof(PROCESS_MEMORY_COUNTERS_EX) == 80, "PROCESS_MEMORY_COUNTERS_EX x64 size");

// One working-set entry: bits 0-4 protection, 5-7 share count, 8 shared, 12-63 virtual page.
struct PSAPI_WORKING_SET_BLOCK {
  ULONG_PTR Flags;
};
struct PSAPI_WORKING_SET_INFORMATION {
  ULONG_PTR NumberOfEntries;
  PSAPI_WORKING_SET_BLOCK WorkingSetInfo[1];
};
static_assert(sizeof(PSAPI_WORKING_SET_BLOCK) == 8, "working-set entries are 8 bytes");
static_assert(sizeof(PSAPI_WORKING_SET_INFORMATION) == 16, "the 16-byte working-set probe");

#define MEM_COMMIT 0x00001000
#define MEM_RESERVE 0x00002000
#define MEM_DECOMMIT 0x00004000
#define MEM_RELEASE 0x00008000
#define MEM_FREE 0x00010000
#define MEM_PRIVATE 0x00020000
#define MEM_RESET 0x00080000
#define MEM_MAPPED 0x00040000
#define MEM_IMAGE 0x01000000

#define PAGE_NOACCESS 0x01
#define PAGE_READONLY 0x02
#define PAGE_READWRITE 0x04
#define PAGE_WRITECOPY 0x08
#define PAGE_EXECUTE 0x10
#define PAGE_EXECUTE_READ 0x20
#define PAGE_EXECUTE_READWRITE 0x40
#define PAGE_EXECUTE_WRITECOPY 0x80
#define PAGE_GUARD 0x100

// Physical memory and free swap from /proc/meminfo; the "page file" is the commit limit left under
// strict overcommit, else available memory plus free swap; virtual = the 47-bit user space less
// VmSize. Fails with ERROR_INVALID_PARAMETER unless dwLength is 64, as Windows does.
// Injectable; the available page-file figure can be simulated (core/FaultInjection.h).
BOOL GlobalMemoryStatusEx(LPMEMORYSTATUSEX aBuffer);

// Describes the region holding an address from /proc/self/maps: gaps are MEM_FREE, inaccessible
// private mappings MEM_RESERVE, anonymous ones MEM_PRIVATE, file mappings MEM_MAPPED (MEM_IMAGE for
// executables and shared objects). AllocationProtect equals Protect (Linux keeps no history);
// adjacent mappings are not merged into one allocation. 0 and ERROR_INVALID_PARAMETER past the end
// of the user address space, ERROR_BAD_LENGTH for a buffer below the record size.
SIZE_T VirtualQuery(LPCVOID aAddress, PMEMORY_BASIC_INFORMATION aBuffer, SIZE_T aLength);
// VirtualQuery for the current process only (its pseudo-handle or a handle to itself); another
// process fails with ERROR_ACCESS_DENIED.
SIZE_T VirtualQueryEx(HANDLE aProcess, LPCVOID aAddress, PMEMORY_BASIC_INFORMATION aBuffer,
                      SIZE_T aLength);
// mmap-backed reservation and commit: a reserve maps PROT_NONE, a commit sets the protection; a
// non-null address is a hint honoured only when that range is free (MAP_FIXED_NOREPLACE).
// MEM_RESET (alone) tells the system that committed pages may be discarded (madvise); they stay
// committed and read back as their old contents or zeros. Injectable (core/FaultInjection.h).
LPVOID VirtualAlloc(LPVOID aAddress, SIZE_T aSize, DWORD aAllocationType, DWORD aProtect);
// MEM_RELEASE unmaps the whole range that VirtualAlloc returned (size must be 0); MEM_DECOMMIT
// returns the pages to PROT_NONE.
BOOL VirtualFree(LPVOID aAddress, SIZE_T aSize, DWORD aFreeType);
// mprotect with the Windows protection constants; the old protection comes from /proc/self/maps.
BOOL VirtualProtect(LPVOID aAddress, SIZE_T aSize, DWORD aNewProtect, PDWORD aOldProtect);
// Clears the instruction cache of a range of this process, or of all of it for a null address (a
// no-op barrier on x86-64).
BOOL FlushInstructionCache(HANDLE aProcess, LPCVOID aAddress, SIZE_T aSize);

struct RUNTIME_FUNCTION {
  DWORD BeginAddress;
  DWORD EndAddress;
  DWORD UnwindData;
};
static_assert(sizeof(RUNTIME_FUNCTION) == 12, "RUNTIME_FUNCTION x64 size");
typedef RUNTIME_FUNCTION* PRUNTIME_FUNCTION;
// Linux code carries no Windows unwind tables: always null (no entry).
PRUNTIME_FUNCTION RtlLookupFunctionEntry(DWORD64 aControlPc, PDWORD64 aImageBase,
                                         PVOID aHistoryTable);
// Always FALSE: unwinding on Linux reads the code's DWARF tables; Windows unwind data has no
// consumer here (as on a Windows without the feature, the caller's result check sees a refusal).
BOOLEAN RtlAddFunctionTable(PRUNTIME_FUNCTION aFunctionTable, DWORD aEntryCount,
                            DWORD64 aBaseAddress);

struct WIN32_MEMORY_RANGE_ENTRY {
  PVOID VirtualAddress;
  SIZE_T NumberOfBytes;
};
// madvise(MADV_WILLNEED) over each range; the process must be the current one.
BOOL PrefetchVirtualMemory(HANDLE aProcess, ULONG_PTR aNumberOfEntries,
                           WIN32_MEMORY_RANGE_ENTRY* aVirtualAddresses, ULONG aFlags);

// Working set of the current process or of a child process handle, from /proc/<pid>/status and
// smaps_rollup. Fails with ERROR_INSUFFICIENT_BUFFER below the 72-byte record.
BOOL GetProcessMemoryInfo(HANDLE aProcess, PPROCESS_MEMORY_COUNTERS aCounters, DWORD aSize);
// The kernel32 name of GetProcessMemoryInfo, with the same behaviour.
BOOL K32GetProcessMemoryInfo(HANDLE aProcess, PPROCESS_MEMORY_COUNTERS aCounters, DWORD aSize);
// Synthesised entries: one private entry per page counted in Private_*, then shared entries with
// share count 2 for the rest of Rss. Too small a buffer fails with ERROR_BAD_LENGTH (24) after
// storing the entry count, as Windows does.
BOOL QueryWorkingSet(HANDLE aProcess, PVOID aBuffer, DWORD aSize);

// ---- Heaps
// ---------------------------------------------------------------------------------------

struct PROCESS_HEAP_ENTRY {
  PVOID lpData;
  DWORD cbData;
  BYTE cbOverhead;
  BYTE iRegionIndex;
  WORD wFlags;
  union {
    struct {
      HANDLE hMem;
      DWORD dwReserved[3];
    } Block;
    struct {
      DWORD dwCommittedSize;
      DWORD dwUnCommittedSize;
      LPVOID lpFirstBlock;
      LPVOID lpLastBlock;
    } Region;
  };
};
static_assert(sizeof(PROCESS_HEAP_ENTRY) == 40, "PROCESS_HEAP_ENTRY x64 size");
typedef PROCESS_HEAP_ENTRY* LPPROCESS_HEAP_ENTRY;
#define PROCESS_HEAP_ENTRY_BUSY 0x0004

#define HeapOptimizeResources 3
// A fixed pseudo-handle for the C library heap.
HANDLE GetProcessHeap();
// HeapOptimizeResources releases free heap memory (malloc_trim); other classes fail with
// ERROR_INVALID_PARAMETER.
BOOL HeapSetInformation(HANDLE aHeap, int aInformationClass, PVOID aInformation, SIZE_T aLength);
// HeapLock/HeapUnlock take a recursive lock of the process heap handle (HeapUnlock by a thread
// that does not hold it fails with ERROR_NOT_OWNER). The C library heap cannot be walked:
// HeapWalk ends at once with ERROR_NO_MORE_ITEMS.
BOOL HeapLock(HANDLE aHeap);
BOOL HeapUnlock(HANDLE aHeap);
BOOL HeapWalk(HANDLE aHeap, LPPROCESS_HEAP_ENTRY aEntry);

// ---- System information ----------------------------------------------------------------------

struct SYSTEM_INFO {
  union {
    DWORD dwOemId;
    struct {
      WORD wProcessorArchitecture;
      WORD wReserved;
    };
  };
  DWORD dwPageSize;
  LPVOID lpMinimumApplicationAddress;
  LPVOID lpMaximumApplicationAddress;
  DWORD_PTR dwActiveProcessorMask;
  DWORD dwNumberOfProcessors;
  DWORD dwProcessorType;
  DWORD dwAllocationGranularity;
  WORD wProcessorLevel;
  WORD wProcessorRevision;
};
static_assert(sizeof(SYSTEM_INFO) == 48, "SYSTEM_INFO x64 size");
typedef SYSTEM_INFO* LPSYSTEM_INFO;
#define PROCESSOR_ARCHITECTURE_AMD64 9
#define PROCESSOR_AMD_X8664 8664

// Page size from sysconf, allocation granularity 64 KiB (as on Windows), online processors,
// AMD64 with the cpuid family as level and model << 8 | stepping as revision.
void GetSystemInfo(LPSYSTEM_INFO aInfo);
// Same as GetSystemInfo: this process is never emulated.
void GetNativeSystemInfo(LPSYSTEM_INFO aInfo);

typedef enum _COMPUTER_NAME_FORMAT {
  ComputerNameNetBIOS = 0,
  ComputerNameDnsHostname = 1,
  ComputerNameDnsDomain = 2,
  ComputerNameDnsFullyQualified = 3,
} COMPUTER_NAME_FORMAT;

// The host name (gethostname) up to its first dot for ComputerNameDnsHostname, its upper-cased
// first 15 bytes for ComputerNameNetBIOS, the rest after the first dot for the domain and the
// whole name fully qualified. *aSize is the buffer's size in; the length without the NUL out, or
// the size needed with ERROR_MORE_DATA.
BOOL GetComputerNameExA(COMPUTER_NAME_FORMAT aFormat, char* aBuffer, DWORD* aSize);

enum LOGICAL_PROCESSOR_RELATIONSHIP {
  RelationProcessorCore = 0,
  RelationNumaNode = 1,
  RelationCache = 2,
  RelationProcessorPackage = 3,
};
enum PROCESSOR_CACHE_TYPE {
  CacheUnified = 0,
  CacheInstruction = 1,
  CacheData = 2,
  CacheTrace = 3,
};
struct CACHE_DESCRIPTOR {
  BYTE Level;
  BYTE Associativity;
  WORD LineSize;
  DWORD Size;
  PROCESSOR_CACHE_TYPE Type;
};
struct SYSTEM_LOGICAL_PROCESSOR_INFORMATION {
  ULONG_PTR ProcessorMask;
  LOGICAL_PROCESSOR_RELATIONSHIP Relationship;
  union {
    struct {
      BYTE Flags;
    } ProcessorCore;
    struct {
      DWORD NodeNumber;
    } NumaNode;
    CACHE_DESCRIPTOR Cache;
    ULONGLONG Reserved[2];
  };
};
static_assert(sizeof(CACHE_DESCRIPTOR) == 12, "CACHE_DESCRIPTOR x64 size");
static_assert(sizeof(SYSTEM_LOGICAL_PROCESSOR_INFORMATION) == 32,
              "SYSTEM_LOGICAL_PROCESSOR_INFORMATION x64 size");
typedef SYSTEM_LOGICAL_PROCESSOR_INFORMATION* PSYSTEM_LOGICAL_PROCESSOR_INFORMATION;

// Cores, packages and caches from /sys/devices/system/cpu (processors 0-63). *aLength is in
// bytes; too small a buffer stores the needed length and fails with ERROR_INSUFFICIENT_BUFFER.
// Without a readable topology it fails with ERROR_NOT_SUPPORTED.
BOOL GetLogicalProcessorInformation(PSYSTEM_LOGICAL_PROCESSOR_INFORMATION aBuffer,
                                    PDWORD aReturnedLength);

struct SYSTEM_CPU_SET_INFORMATION {
  DWORD Size;
  DWORD Type;  // 0 = CpuSetInformation
  struct {
    DWORD Id;
    WORD Group;
    BYTE LogicalProcessorIndex;
    BYTE CoreIndex;
    BYTE LastLevelCacheIndex;
    BYTE NumaNodeIndex;
    BYTE EfficiencyClass;
    BYTE AllFlags;
    DWORD Reserved;
    DWORD64 AllocationTag;
  } CpuSet;
};
static_assert(sizeof(SYSTEM_CPU_SET_INFORMATION) == 32, "SYSTEM_CPU_SET_INFORMATION x64 size");
typedef SYSTEM_CPU_SET_INFORMATION* PSYSTEM_CPU_SET_INFORMATION;
// One entry per online processor (ids from 0x100 as on Windows), efficiency class from the
// processor's cpufreq maximum relative to the fastest (one class unless cores differ). Only the
// current process; the size protocol is GetLogicalProcessorInformation's.
BOOL GetSystemCpuSetInformation(PSYSTEM_CPU_SET_INFORMATION aInformation, ULONG aBufferLength,
                                PULONG aReturnedLength, HANDLE aProcess, ULONG aFlags);

// ---- Version ---------------------------------------------------------------------------------

struct OSVERSIONINFOW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
};
static_assert(sizeof(OSVERSIONINFOW) == 276, "OSVERSIONINFOW x64 size");
typedef OSVERSIONINFOW* LPOSVERSIONINFOW;
struct OSVERSIONINFOEXW {
  DWORD dwOSVersionInfoSize;
  DWORD dwMajorVersion;
  DWORD dwMinorVersion;
  DWORD dwBuildNumber;
  DWORD dwPlatformId;
  WCHAR szCSDVersion[128];
  WORD wServicePackMajor;
  WORD wServicePackMinor;
  WORD wSuiteMask;
  BYTE wProductType;
  BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXW) == 284, "OSVERSIONINFOEXW x64 size");
typedef OSVERSIONINFOEXW* LPOSVERSIONINFOEXW;

#define VER_PLATFORM_WIN32_NT 2
#define VER_NT_WORKSTATION 1
#define VER_MINORVERSION 0x0000001
#define VER_MAJORVERSION 0x0000002
#define VER_BUILDNUMBER 0x0000004
#define VER_PLATFORMID 0x0000008
#define VER_SERVICEPACKMINOR 0x0000010
#define VER_SERVICEPACKMAJOR 0x0000020
#define VER_SUITENAME 0x0000040
#define VER_PRODUCT_TYPE 0x0000080
#define VER_EQUAL 1
#define VER_GREATER 2
#define VER_GREATER_EQUAL 3
#define VER_LESS 4
#define VER_LESS_EQUAL 5
#define VER_AND 6
#define VER_OR 7

// Always Windows 10 (10.0, build 19045, workstation, no service pack), so every part of the system
// sees one consistent supported Windows. The size field must be 276 or 284
// (else ERROR_INSUFFICIENT_BUFFER).
BOOL GetVersionExW(LPOSVERSIONINFOW aVersionInfo);
// Compares against the same Windows 10 figures with Windows' rules (major, minor and service pack
// compared as one version; build on its own); a mismatch fails with ERROR_OLD_WIN_VERSION.
BOOL VerifyVersionInfoW(LPOSVERSIONINFOEXW aVersionInfo, DWORD aTypeMask, DWORDLONG aConditionMask);
// Stores a condition for one type in the 3-bit field of its bit number.
ULONGLONG VerSetConditionMask(ULONGLONG aConditionMask, DWORD aTypeMask, BYTE aCondition);

#define IMAGE_FILE_MACHINE_UNKNOWN 0
#define IMAGE_FILE_MACHINE_I386 0x014c
#define IMAGE_FILE_MACHINE_AMD64 0x8664
#define IMAGE_FILE_MACHINE_ARM64 0xAA64
// Never emulated: process machine IMAGE_FILE_MACHINE_UNKNOWN, native machine AMD64.
BOOL IsWow64Process2(HANDLE aProcess, USHORT* aProcessMachine, USHORT* aNativeMachine);
// Never emulated: FALSE.
BOOL IsWow64Process(HANDLE aProcess, PBOOL aWow64Process);

// ---- Locale and geography --------------------------------------------------------------------

typedef LONG GEOID;
typedef DWORD GEOTYPE;
typedef DWORD GEOCLASS;
#define GEOCLASS_NATION 16
#define GEO_ISO2 4
#define GEOID_NOT_AVAILABLE (-1)
// The Windows language id of LC_ALL, else LC_MESSAGES, else LANG ("de_DE.UTF-8" → 0x0407);
// unknown or "C"/"POSIX" locales give en-US (0x0409).
LANGID GetUserDefaultLangID();
// The territory of the same locale encoded as a geo id of our own ('D' << 8 | 'E'), which only
// travels back into GetGeoInfoW; GEOID_NOT_AVAILABLE without a territory.
GEOID GetUserGeoID(GEOCLASS aGeoClass);
// GEO_ISO2 of an id from GetUserGeoID: the two letters; the count includes the terminator, and a
// zero-sized buffer asks for it. Other types fail with ERROR_INVALID_PARAMETER (returning 0).
int GetGeoInfoW(GEOID aLocation, GEOTYPE aGeoType, LPWSTR aGeoData, int aDataLength,
                LANGID aLanguage);

// ---- Packages --------------------------------------------------------------------------------

// Never packaged: APPMODEL_ERROR_NO_PACKAGE (these are late-bound through "kernel32.dll").
LONG GetCurrentPackageId(UINT32* aBufferLength, BYTE* aBuffer);
LONG GetCurrentPackageFamilyName(UINT32* aPackageFamilyNameLength, PWSTR aPackageFamilyName);

// ---- Debugging -------------------------------------------------------------------------------

// TracerPid in /proc/self/status is not 0.
BOOL IsDebuggerPresent();
// Raises SIGTRAP: an attached debugger stops, otherwise the process ends as on an unhandled
// breakpoint.
void DebugBreak();
// Writes the text to standard error (as UTF-8) when a debugger is attached, else nothing.
void OutputDebugStringW(LPCWSTR aText);
void OutputDebugStringA(LPCSTR aText);

}  // extern "C"

#endif  // PLATFORM_WIN_KERNEL32_MEMORY_H_
