// The basic Windows types, constants and error numbers that the Windows-shaped headers of this
// directory speak in. Widths follow the Windows x64 (LLP64) model: DWORD, LONG and ULONG are 32
// bits, pointers and SIZE_T 64 bits, WCHAR is a 16-bit UTF-16 unit (char16_t, never wchar_t).
#ifndef PLATFORM_WIN_WINTYPES_H_
#define PLATFORM_WIN_WINTYPES_H_

#include <stddef.h>
#include <stdint.h>

// Calling-convention and annotation words are empty on this host.
#define WINAPI
#define APIENTRY
#define CALLBACK
#define NTAPI

extern "C" {

// Gives the Windows-shaped headers one shared vocabulary: scalar and pointer typedefs first, then
// the records built from them, then macros for handles, results, errors, waits and access rights.
// It holds no functions and no state, so what it promises is widths, layouts and numbers. Each
// record is followed by a static_assert on its size, which stops the build if a member or typedef
// changes the total; member order is not checked that way. Later parts lean on earlier ones: the
// error macros feed HRESULT_FROM_WIN32, and the record fields take their sizes from the scalar
// typedefs.
typedef int BOOL;
// One byte, while BOOL is a four-byte int, so a pointer to one must not be passed where the other
// is expected.
typedef uint8_t BOOLEAN;
typedef uint8_t BYTE;
typedef uint8_t UCHAR;
typedef uint16_t WORD;
typedef uint16_t USHORT;
typedef int16_t SHORT;
typedef uint32_t DWORD;
typedef uint32_t UINT;
typedef uint32_t UINT32;
typedef uint32_t ULONG;
// Built on int32_t rather than long, because long is 64 bits on LP64 hosts and would change every
// record that holds a LONG.
typedef int32_t LONG;
typedef int32_t INT;
typedef int32_t INT32;
typedef int64_t LONGLONG;
typedef int64_t LONG64;
typedef int64_t INT64;
typedef uint64_t ULONGLONG;
typedef uint64_t DWORDLONG;
typedef uint64_t DWORD64;
typedef uint64_t ULONG64;
typedef uint64_t UINT64;
// The _PTR integers are pointer-sized, so a pointer survives the round trip through them; through
// a DWORD it would lose its upper half.
typedef uintptr_t ULONG_PTR;
typedef uintptr_t DWORD_PTR;
typedef uintptr_t UINT_PTR;
typedef intptr_t LONG_PTR;
typedef intptr_t INT_PTR;
typedef size_t SIZE_T;
typedef intptr_t SSIZE_T;
// Signed on purpose: the top bit marks failure, and SUCCEEDED and FAILED test nothing but the
// sign.
typedef int32_t HRESULT;
typedef int32_t NTSTATUS;
typedef char CHAR;
// Literals need the u"" prefix; L"" literals and the wcs functions work on wchar_t, which is a
// different type.
typedef char16_t WCHAR;
typedef float FLOAT;

typedef void VOID;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef BOOL* PBOOL;
typedef BOOL* LPBOOL;
typedef BYTE* PBYTE;
typedef BYTE* LPBYTE;
typedef WORD* PWORD;
typedef DWORD* PDWORD;
typedef DWORD* LPDWORD;
typedef DWORD64* PDWORD64;
typedef LONG* PLONG;
typedef LONG* LPLONG;
typedef ULONG* PULONG;
typedef ULONG_PTR* PULONG_PTR;
typedef ULONGLONG* PULONGLONG;
typedef SIZE_T* PSIZE_T;
typedef CHAR* LPSTR;
typedef CHAR* PSTR;
typedef const CHAR* LPCSTR;
typedef const CHAR* PCSTR;
typedef WCHAR* LPWSTR;
typedef WCHAR* PWSTR;
typedef WCHAR* PWCHAR;
typedef const WCHAR* LPCWSTR;
typedef const WCHAR* PCWSTR;

// Being void*, it accepts an object pointer of whatever type without a cast, so the compiler does
// not catch a wrong argument here.
typedef void* HANDLE;
typedef HANDLE* PHANDLE;
typedef HANDLE* LPHANDLE;
// Pointers to distinct, undefined structs keep HINSTANCE, HKEY and HWND from being mixed up
// without a cast. HMODULE is the same type as HINSTANCE.
typedef struct HINSTANCE__* HINSTANCE;
typedef HINSTANCE HMODULE;
typedef struct HKEY__* HKEY;
typedef HKEY* PHKEY;
typedef struct HWND__* HWND;
// The empty parameter list means no arguments in C++, so cast the pointer to the function's real
// signature before calling it.
typedef intptr_t (*FARPROC)();
typedef WORD LANGID;
typedef DWORD LCID;
typedef DWORD ACCESS_MASK;
typedef ACCESS_MASK REGSAM;
typedef LONG LSTATUS;

typedef struct _GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
} GUID;
static_assert(sizeof(GUID) == 16, "GUID has its Windows size");
// These are aliases of one type, so overloads cannot tell an IID from a CLSID.
typedef GUID IID;
typedef GUID CLSID;
typedef GUID KNOWNFOLDERID;
typedef const GUID& REFGUID;
typedef const IID& REFIID;
typedef const CLSID& REFCLSID;
typedef const KNOWNFOLDERID& REFKNOWNFOLDERID;

// 100-nanosecond ticks since 1601-01-01 UTC, split in two 32-bit halves.
typedef struct _FILETIME {
  // The low half comes first and the record is only 4-byte aligned, so combine the halves by
  // arithmetic instead of casting to a 64-bit pointer. Widen the high half before shifting: high 1
  // and low 0 give 4294967296 ticks, about 429.5 seconds.
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
} FILETIME, *PFILETIME, *LPFILETIME;
static_assert(sizeof(FILETIME) == 8, "FILETIME has its Windows size");

typedef struct _SYSTEMTIME {
  // The day of the week sits between month and day, which matters to positional initializers.
  WORD wYear;
  WORD wMonth;
  WORD wDayOfWeek;
  WORD wDay;
  WORD wHour;
  WORD wMinute;
  WORD wSecond;
  WORD wMilliseconds;
} SYSTEMTIME, *PSYSTEMTIME, *LPSYSTEMTIME;
static_assert(sizeof(SYSTEMTIME) == 16, "SYSTEMTIME has its Windows size");

typedef union _LARGE_INTEGER {
  // Overlays the halves on QuadPart, low half first, which fits a little-endian host: QuadPart -1
  // reads as LowPart 0xFFFFFFFF and HighPart -1.
  struct {
    DWORD LowPart;
    LONG HighPart;
  } u;
  LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;
static_assert(sizeof(LARGE_INTEGER) == 8, "LARGE_INTEGER has its Windows size");

typedef union _ULARGE_INTEGER {
  struct {
    DWORD LowPart;
    DWORD HighPart;
  } u;
  ULONGLONG QuadPart;
} ULARGE_INTEGER, *PULARGE_INTEGER;
static_assert(sizeof(ULARGE_INTEGER) == 8, "ULARGE_INTEGER has its Windows size");

typedef struct _SECURITY_ATTRIBUTES {
  // Four bytes of padding follow this field to align the pointer, and four more follow
  // bInheritHandle, which makes 24.
  DWORD nLength;
  LPVOID lpSecurityDescriptor;
  BOOL bInheritHandle;
} SECURITY_ATTRIBUTES, *PSECURITY_ATTRIBUTES, *LPSECURITY_ATTRIBUTES;
static_assert(sizeof(SECURITY_ATTRIBUTES) == 24, "SECURITY_ATTRIBUTES has its Windows x64 size");

typedef struct _OVERLAPPED {
  ULONG_PTR Internal;
  ULONG_PTR InternalHigh;
  union {
    // A 64-bit file position split in two, sharing storage with Pointer. Position 0x140000000 (5
    // GiB) is Offset 0x40000000 and OffsetHigh 1.
    struct {
      DWORD Offset;
      DWORD OffsetHigh;
    } s;
    PVOID Pointer;
  } u;
  HANDLE hEvent;
} OVERLAPPED, *LPOVERLAPPED;
static_assert(sizeof(OVERLAPPED) == 32, "OVERLAPPED has its Windows x64 size");

}  // extern "C"

// ---- Boolean, handle and size constants ---------------------------------------------------------

#define TRUE 1
#define FALSE 0
// Going through intptr_t widens -1 to pointer width, so all 64 bits are set. It is not null, so a
// null check alone does not detect it.
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)
#define MAX_PATH 260
#define INFINITE 0xFFFFFFFFu
// The argument is cut to 32 bits first: 0x12345678 gives LOWORD 0x5678 and HIWORD 0x1234, and
// upper bits of a wider value are dropped.
#define LOWORD(aValue) (static_cast<uint16_t>(static_cast<uint32_t>(aValue) & 0xFFFFu))
#define HIWORD(aValue) (static_cast<uint16_t>((static_cast<uint32_t>(aValue) >> 16) & 0xFFFFu))

// ---- HRESULTs
// ---------------------------------------------------------------------------------------

#define S_OK ((HRESULT)0)
// A success code other than S_OK, so comparing a result with S_OK is stricter than SUCCEEDED.
#define S_FALSE ((HRESULT)1)
// The cast turns the unsigned literal negative: 0x80004001 becomes -2147467263.
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_ABORT ((HRESULT)0x80004004)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
// This value equals HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED): error 5 under facility 7.
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define E_HANDLE ((HRESULT)0x80070006)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)
#define REGDB_E_CLASSNOTREG ((HRESULT)0x80040154)
#define CLASS_E_NOAGGREGATION ((HRESULT)0x80040110)
#define RPC_E_CHANGED_MODE ((HRESULT)0x80010106)
#define DISP_E_PARAMNOTFOUND ((HRESULT)0x80020004)
#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)
// Shifted left by 16 it supplies 0x00070000, so error 2 becomes 0x80070002. Zero and negative
// values pass through HRESULT_FROM_WIN32 unchanged, and its argument is evaluated twice, so it
// must have no side effects.
#define FACILITY_WIN32 7
// The HRESULT that carries a Win32 error number.
#define HRESULT_FROM_WIN32(x)         \
  ((HRESULT)(x) <= 0 ? ((HRESULT)(x)) \
                     : ((HRESULT)(((x)&0x0000FFFF) | (FACILITY_WIN32 << 16) | 0x80000000)))

// ---- Win32 error numbers ------------------------------------------------------------------------

#define ERROR_SUCCESS 0L
// The L suffix makes these numbers long, which is wider than DWORD on LP64 hosts; this matters to
// printf formats and overload choice.
#define NO_ERROR 0L
#define ERROR_INVALID_FUNCTION 1L
#define ERROR_FILE_NOT_FOUND 2L
#define ERROR_PATH_NOT_FOUND 3L
#define ERROR_TOO_MANY_OPEN_FILES 4L
#define ERROR_ACCESS_DENIED 5L
#define ERROR_INVALID_HANDLE 6L
#define ERROR_ARENA_TRASHED 7L
#define ERROR_NOT_ENOUGH_MEMORY 8L
#define ERROR_INVALID_BLOCK 9L
#define ERROR_BAD_ENVIRONMENT 10L
#define ERROR_BAD_FORMAT 11L
#define ERROR_INVALID_ACCESS 12L
#define ERROR_INVALID_DATA 13L
#define ERROR_OUTOFMEMORY 14L
#define ERROR_INVALID_DRIVE 15L
#define ERROR_CURRENT_DIRECTORY 16L
#define ERROR_NOT_SAME_DEVICE 17L
#define ERROR_NO_MORE_FILES 18L
#define ERROR_WRITE_PROTECT 19L
#define ERROR_NOT_READY 21L
#define ERROR_BAD_COMMAND 22L
#define ERROR_CRC 23L
#define ERROR_BAD_LENGTH 24L
#define ERROR_SEEK 25L
#define ERROR_WRITE_FAULT 29L
#define ERROR_READ_FAULT 30L
#define ERROR_GEN_FAILURE 31L
#define ERROR_SHARING_VIOLATION 32L
#define ERROR_LOCK_VIOLATION 33L
#define ERROR_HANDLE_EOF 38L
#define ERROR_HANDLE_DISK_FULL 39L
#define ERROR_NOT_SUPPORTED 50L
#define ERROR_BAD_NETPATH 53L
#define ERROR_DEV_NOT_EXIST 55L
#define ERROR_BAD_NET_NAME 67L
#define ERROR_FILE_EXISTS 80L
#define ERROR_CANNOT_MAKE 82L
#define ERROR_INVALID_PARAMETER 87L
// The list is not strictly in numeric order, so search for a name before adding it.
#define ERROR_INVALID_SID 1337L
#define ERROR_BROKEN_PIPE 109L
#define ERROR_OPEN_FAILED 110L
#define ERROR_BUFFER_OVERFLOW 111L
#define ERROR_DISK_FULL 112L
#define ERROR_CALL_NOT_IMPLEMENTED 120L
#define ERROR_SEM_TIMEOUT 121L
#define ERROR_INSUFFICIENT_BUFFER 122L
#define ERROR_INVALID_NAME 123L
#define ERROR_INVALID_LEVEL 124L
#define ERROR_MOD_NOT_FOUND 126L
#define ERROR_PROC_NOT_FOUND 127L
#define ERROR_WAIT_NO_CHILDREN 128L
#define ERROR_NEGATIVE_SEEK 131L
#define ERROR_DIR_NOT_EMPTY 145L
#define ERROR_NOT_LOCKED 158L
#define ERROR_BAD_ARGUMENTS 160L
#define ERROR_BAD_PATHNAME 161L
#define ERROR_BUSY 170L
#define ERROR_ALREADY_EXISTS 183L
#define ERROR_ENVVAR_NOT_FOUND 203L
#define ERROR_FILENAME_EXCED_RANGE 206L
#define ERROR_FILE_TOO_LARGE 223L
#define ERROR_BAD_PIPE 230L
#define ERROR_PIPE_BUSY 231L
#define ERROR_NO_DATA 232L
#define ERROR_PIPE_NOT_CONNECTED 233L
#define ERROR_MORE_DATA 234L
#define ERROR_WAIT_TIMEOUT 258L
#define ERROR_NO_MORE_ITEMS 259L
#define ERROR_DIRECTORY 267L
#define ERROR_NOT_OWNER 288L
#define ERROR_TOO_MANY_POSTS 298L
#define ERROR_PARTIAL_COPY 299L
#define ERROR_INVALID_ADDRESS 487L
#define ERROR_DEVICE_HARDWARE_ERROR 483L
#define ERROR_ARITHMETIC_OVERFLOW 534L
#define ERROR_PIPE_CONNECTED 535L
#define ERROR_OPERATION_ABORTED 995L
#define ERROR_ABANDONED_WAIT_0 735L
#define ERROR_IO_INCOMPLETE 996L
#define ERROR_IO_PENDING 997L
#define ERROR_NOACCESS 998L
#define ERROR_CANTOPEN 1011L
#define ERROR_CANTREAD 1012L
#define ERROR_CANTWRITE 1013L
#define ERROR_REGISTRY_CORRUPT 1015L
#define ERROR_REGISTRY_IO_FAILED 1016L
#define ERROR_KEY_DELETED 1018L
#define ERROR_FILE_INVALID 1006L
#define ERROR_SERVICE_DOES_NOT_EXIST 1060L
#define ERROR_BAD_EXE_FORMAT 193L
#define ERROR_RESOURCE_DATA_NOT_FOUND 1812L
#define ERROR_RESOURCE_TYPE_NOT_FOUND 1813L
#define ERROR_IO_DEVICE 1117L
#define ERROR_DLL_INIT_FAILED 1114L
#define ERROR_COMMITMENT_LIMIT 1455L
#define ERROR_DEVICE_NOT_CONNECTED 1167L
#define ERROR_NOT_FOUND 1168L
#define ERROR_CONTENT_BLOCKED 1296L
#define ERROR_INVALID_OWNER 1307L
#define ERROR_PRIVILEGE_NOT_HELD 1314L
#define ERROR_FILE_CORRUPT 1392L
#define ERROR_DISK_CORRUPT 1393L
#define ERROR_NO_SYSTEM_RESOURCES 1450L
#define ERROR_TIMEOUT 1460L
#define ERROR_CANT_RESOLVE_FILENAME 1921L
#define ERROR_OLD_WIN_VERSION 1150L
#define APPMODEL_ERROR_NO_PACKAGE 15700L

#define WAIT_OBJECT_0 0x00000000u
// Waits on several handles add the handle's index to WAIT_OBJECT_0 or WAIT_ABANDONED_0, so the
// third handle signalled gives 2 and abandoned gives 0x82.
#define WAIT_ABANDONED 0x00000080u
#define WAIT_ABANDONED_0 0x00000080u
#define WAIT_IO_COMPLETION 0x000000C0u
// Same number as ERROR_WAIT_TIMEOUT, but unsigned.
#define WAIT_TIMEOUT 258u
// Same bits as INFINITE, which is a time-out argument and not a result.
#define WAIT_FAILED 0xFFFFFFFFu
// An ordinary exit code of 259 looks the same as a process still running.
#define STILL_ACTIVE 259u

// ---- Access rights ------------------------------------------------------------------------------

#define DELETE 0x00010000u
#define READ_CONTROL 0x00020000u
#define WRITE_DAC 0x00040000u
#define WRITE_OWNER 0x00080000u
#define SYNCHRONIZE 0x00100000u
// The union of DELETE, READ_CONTROL, WRITE_DAC and WRITE_OWNER; STANDARD_RIGHTS_ALL adds
// SYNCHRONIZE.
#define STANDARD_RIGHTS_REQUIRED 0x000F0000u
#define STANDARD_RIGHTS_ALL 0x001F0000u
// The generic rights use the top four bits, clear of the standard rights, so they combine by OR:
// read and write give 0xC0000000.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define GENERIC_EXECUTE 0x20000000u
#define GENERIC_ALL 0x10000000u

#endif  // PLATFORM_WIN_WINTYPES_H_
