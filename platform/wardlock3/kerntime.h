// Kerntime, the portable runtime carried by the security-services library: environment, clocks,
// threads and thread-private data, locks and monitors, the per-thread error slot, locale-free
// number conversion, system figures, the KL_ byte-string helpers, file descriptors over the
// Windows layer's file handles and library loading through its loader. C linkage throughout.
#ifndef WARDLOCK3_KERNTIME_H_
#define WARDLOCK3_KERNTIME_H_

#include <stddef.h>
#include <stdint.h>
#ifndef __cplusplus
#include <uchar.h>
#endif

#include "platform/wardlock3/WardlockExport.h"

WARDLOCK_BEGIN_EXTERN_C

typedef int32_t KTStatus;
#define KT_SUCCESS 0
#define KT_FAILURE (-1)

typedef int32_t KTErrorCode;

// Runtime error numbers kept in the per-thread slot (KT_GetError). The file errors are the ones
// the engine turns into its file result codes; everything unrecognised is KT_UNKNOWN_ERROR.
#define KT_OUT_OF_MEMORY_ERROR (-6000)
#define KT_BAD_DESCRIPTOR_ERROR (-5999)
#define KT_WOULD_BLOCK_ERROR (-5998)
#define KT_NOT_IMPLEMENTED_ERROR (-5992)
#define KT_UNKNOWN_ERROR (-5994)
#define KT_INVALID_ARGUMENT_ERROR (-5987)
#define KT_INSUFFICIENT_RESOURCES_ERROR (-5974)
#define KT_DIRECTORY_LOOKUP_ERROR (-5973)
#define KT_BUFFER_OVERFLOW_ERROR (-5962)
#define KT_NO_ACCESS_RIGHTS_ERROR (-5966)
#define KT_FILE_IS_LOCKED_ERROR (-5958)
#define KT_FILE_TOO_BIG_ERROR (-5957)
#define KT_NO_DEVICE_SPACE_ERROR (-5956)
#define KT_IS_DIRECTORY_ERROR (-5953)
#define KT_LOOP_ERROR (-5952)
#define KT_NAME_TOO_LONG_ERROR (-5951)
#define KT_FILE_NOT_FOUND_ERROR (-5950)
#define KT_NOT_DIRECTORY_ERROR (-5949)
#define KT_READ_ONLY_FILESYSTEM_ERROR (-5948)
#define KT_DIRECTORY_NOT_EMPTY_ERROR (-5947)
#define KT_FILE_EXISTS_ERROR (-5943)
#define KT_INVALID_STATE_ERROR (-5931)
// Socket errors.
#define KT_IO_TIMEOUT_ERROR (-5990)
#define KT_NOT_CONNECTED_ERROR (-5978)
#define KT_CONNECT_REFUSED_ERROR (-5981)
#define KT_NETWORK_UNREACHABLE_ERROR (-5980)
#define KT_CONNECT_TIMEOUT_ERROR (-5979)
#define KT_ADDRESS_IN_USE_ERROR (-5982)
#define KT_ADDRESS_NOT_AVAILABLE_ERROR (-5986)
#define KT_ADDRESS_NOT_SUPPORTED_ERROR (-5985)
#define KT_IS_CONNECTED_ERROR (-5984)
#define KT_NOT_SOCKET_ERROR (-5968)
#define KT_PROTOCOL_NOT_SUPPORTED_ERROR (-5964)
#define KT_CONNECT_RESET_ERROR (-5961)
#define KT_IN_PROGRESS_ERROR (-5934)
#define KT_ALREADY_INITIATED_ERROR (-5933)
#define KT_SOCKET_SHUTDOWN_ERROR (-5929)
#define KT_CONNECT_ABORTED_ERROR (-5928)
#define KT_HOST_UNREACHABLE_ERROR (-5927)
#define KT_PENDING_INTERRUPT_ERROR (-5993)
#define KT_OPERATION_NOT_SUPPORTED_ERROR (-5965)

// ---- Environment ----------------------------------------------------------------------------

// The value of a variable, or null when it is not set.
WARDLOCK_API const char* KT_GetEnv(const char* aName);
// Installs "name=value". The text itself becomes part of the environment, so it must stay
// allocated until a later KT_SetEnv of the same name has replaced it.
WARDLOCK_API KTStatus KT_SetEnv(const char* aNameEqualsValue);

// ---- Time -----------------------------------------------------------------------------------

// Microseconds since 1970-01-01 00:00:00 UTC.
typedef int64_t KTTime;

typedef struct KTTimeParameters {
  int32_t gmtOffset;  // seconds east of UTC
  int32_t dstOffset;  // seconds added for daylight saving
} KTTimeParameters;

// Broken-down calendar time.
typedef struct KTExplodedTime {
  int32_t usec;   // 0..999999
  int32_t sec;    // 0..59
  int32_t min;    // 0..59
  int32_t hour;   // 0..23
  int32_t mday;   // 1..31
  int32_t month;  // 0..11
  int32_t year;   // in full: 2038, not 138
  int32_t wday;   // 0 Sunday .. 6 Saturday
  int32_t yday;   // 0..365
  KTTimeParameters params;
} KTExplodedTime;

typedef KTTimeParameters (*KTTimeParamFn)(const KTExplodedTime* aGmt);

WARDLOCK_API KTTime KT_Now(void);
// UTC: both offsets zero.
WARDLOCK_API KTTimeParameters KT_GMTParameters(const KTExplodedTime* aGmt);
// Times before 1970 are exploded too (-1 is 1969-12-31 23:59:59.999999).
WARDLOCK_API void KT_ExplodeTime(KTTime aTime, KTTimeParamFn aParams, KTExplodedTime* aExploded);
// Formats like strftime with the English names whatever the locale: %a %A %b %B %c %d %D %e %H
// %I %j %m %M %p %S %T %y %Y %%; another conversion is copied as it stands. The length written
// without the terminator, or 0 (with an empty buffer) when the text does not fit.
// The host's local time (the TZ rule or the system zone) at the UTC time aGmt stands for.
WARDLOCK_API KTTimeParameters KT_LocalTimeParameters(const KTExplodedTime* aGmt);
// The time aExploded stands for; fields out of their range carry over (month 12 is January of
// the next year, mday 0 the last day of the month before). wday and yday are not read.
WARDLOCK_API KTTime KT_ImplodeTime(const KTExplodedTime* aExploded);
// Brings every field into range and recomputes wday, yday and, with aParams, the offsets.
WARDLOCK_API void KT_NormalizeTime(KTExplodedTime* aTime, KTTimeParamFn aParams);
// A lenient date parser: RFC 822/1123, RFC 850, asctime and similar spellings, numeric zones
// ("+0100", "GMT-0500") and the US zone names. A date without a zone is in GMT when aDefaultToGmt,
// else in local time. KT_FAILURE when no day, month and year are found.
WARDLOCK_API KTStatus KT_ParseTimeString(const char* aString, int aDefaultToGmt, KTTime* aResult);
WARDLOCK_API uint32_t KT_FormatTimeUSEnglish(char* aBuf, uint32_t aBufSize, const char* aFormat,
                                             const KTExplodedTime* aTime);

// The interval clock: a coarse monotonic 32-bit clock ticking once a millisecond. Differences
// are taken in unsigned 32-bit arithmetic, so they survive the wrap every 49.7 days.
typedef uint32_t KTIntervalTime;
#define KT_INTERVAL_NO_WAIT 0UL
#define KT_INTERVAL_NO_TIMEOUT 0xffffffffUL

WARDLOCK_API KTIntervalTime KT_IntervalNow(void);
// 64-bit so that every 32-bit tick count converts without overflow.
WARDLOCK_API uint64_t KT_IntervalToMicroseconds(KTIntervalTime aTicks);
// Ticks are milliseconds here.
WARDLOCK_API KTIntervalTime KT_MillisecondsToInterval(uint32_t aMilliseconds);
WARDLOCK_API KTIntervalTime KT_SecondsToInterval(uint32_t aSeconds);
// Whole seconds and milliseconds of a tick count, rounded down.
WARDLOCK_API uint32_t KT_IntervalToSeconds(KTIntervalTime aTicks);
WARDLOCK_API uint32_t KT_IntervalToMilliseconds(KTIntervalTime aTicks);
// Tests only: from now on KT_IntervalNow answers aTicks plus whatever KT_AdvanceIntervalForTesting
// added, so that time-outs measured in seconds can be shown without waiting; aEnable 0 returns
// to the real clock.
WARDLOCK_API void KT_SetIntervalClockForTesting(int32_t aEnable, KTIntervalTime aTicks);
WARDLOCK_API void KT_AdvanceIntervalForTesting(KTIntervalTime aTicks);
// Sleeps for aTicks; KT_INTERVAL_NO_WAIT yields the processor. Always KT_SUCCESS.
WARDLOCK_API KTStatus KT_Sleep(KTIntervalTime aTicks);

// ---- Threads --------------------------------------------------------------------------------

typedef struct KTThread KTThread;

typedef enum KTThreadType { KT_USER_THREAD = 0, KT_SYSTEM_THREAD = 1 } KTThreadType;
typedef enum KTThreadPriority {
  KT_PRIORITY_LOW = 0,
  KT_PRIORITY_NORMAL = 1,
  KT_PRIORITY_HIGH = 2,
  KT_PRIORITY_URGENT = 3
} KTThreadPriority;
typedef enum KTThreadScope {
  KT_LOCAL_THREAD = 0,
  KT_GLOBAL_THREAD = 1,
  KT_GLOBAL_BOUND_THREAD = 2
} KTThreadScope;
typedef enum KTThreadState { KT_JOINABLE_THREAD = 0, KT_UNJOINABLE_THREAD = 1 } KTThreadState;

// Starts a thread running aStart(aArg). Every thread here is a kernel thread, so the scope only
// has to be one of the three values. A stack size of 0 takes the system default; others are
// rounded up to whole pages. Null on failure, with the error slot set.
WARDLOCK_API KTThread* KT_CreateThread(KTThreadType aType, void (*aStart)(void*), void* aArg,
                                       KTThreadPriority aPriority, KTThreadScope aScope,
                                       KTThreadState aState, uint32_t aStackSize);
// Waits for a joinable thread to end and releases it; the pointer is dead afterwards.
WARDLOCK_API KTStatus KT_JoinThread(KTThread* aThread);
// The calling thread's runtime object, also for threads this library did not start; the same
// pointer for the thread's whole life.
WARDLOCK_API KTThread* KT_GetCurrentThread(void);
// The full name last set on that thread, or null when it was never named.
WARDLOCK_API const char* KT_GetThreadName(const KTThread* aThread);
// Keeps the full name for KT_GetThreadName; the kernel's copy (seen by debuggers and ps) holds
// at most 15 bytes.
WARDLOCK_API KTStatus KT_SetCurrentThreadName(const char* aName);
// Maps the priority onto a nice value relative to the process's own. Raising it again needs the
// privilege to lower nice values; without it the call fails and the thread keeps its priority.
WARDLOCK_API KTStatus KT_SetThreadPriority(KTThread* aThread, KTThreadPriority aPriority);
// Processors this process may run on; -1 when the system does not tell.
WARDLOCK_API int32_t KT_GetNumberOfProcessors(void);

// ---- Thread-private data --------------------------------------------------------------------

typedef void (*KTThreadPrivateDTOR)(void* aValue);

// A new slot index, or KT_FAILURE with *aIndex set to 0xffffffff. The optional destructor runs
// on a thread's non-null value when the thread ends and when the value is replaced.
WARDLOCK_API KTStatus KT_NewThreadPrivateIndex(uint32_t* aIndex, KTThreadPrivateDTOR aDestructor);
WARDLOCK_API KTStatus KT_SetThreadPrivate(uint32_t aIndex, void* aValue);
// Null when the calling thread stored nothing (or the index is not one of ours).
WARDLOCK_API void* KT_GetThreadPrivate(uint32_t aIndex);

// ---- Locks and monitors ---------------------------------------------------------------------

typedef struct KTLock KTLock;
typedef struct KTMonitor KTMonitor;

// A plain lock: not reentrant. Taking it twice on one thread stops the process instead of
// hanging it.
WARDLOCK_API KTLock* KT_NewLock(void);
WARDLOCK_API void KT_DestroyLock(KTLock* aLock);
WARDLOCK_API void KT_Lock(KTLock* aLock);
// Fails when the calling thread does not hold the lock.
WARDLOCK_API KTStatus KT_Unlock(KTLock* aLock);

// A reentrant monitor: the owner may enter again; KT_Wait releases every level and restores them
// before it returns. Notify, NotifyAll, Wait and Exit fail for a thread that does not own it.
WARDLOCK_API KTMonitor* KT_NewMonitor(void);
WARDLOCK_API void KT_DestroyMonitor(KTMonitor* aMonitor);
WARDLOCK_API void KT_EnterMonitor(KTMonitor* aMonitor);
WARDLOCK_API KTStatus KT_ExitMonitor(KTMonitor* aMonitor);
// Waits for a notification or until aTicks of the interval clock passed (KT_INTERVAL_NO_TIMEOUT:
// no limit). Spurious wake-ups can happen; callers re-check their condition.
WARDLOCK_API KTStatus KT_Wait(KTMonitor* aMonitor, KTIntervalTime aTicks);
WARDLOCK_API KTStatus KT_Notify(KTMonitor* aMonitor);
WARDLOCK_API KTStatus KT_NotifyAll(KTMonitor* aMonitor);

// ---- Errors ---------------------------------------------------------------------------------

// The calling thread's last error: runtime errors and the security library's (negative numbers
// of their own range) share the one slot, which is the Windows layer's, so that a failure inside
// the layer and one in the runtime land in the same place. The OS error is errno, or the Win32
// error for calls that go through the layer's handles and loader.
WARDLOCK_API KTErrorCode KT_GetError(void);
// The operating-system error behind the last error, 0 when there was none.
WARDLOCK_API int32_t KT_GetOSError(void);
WARDLOCK_API void KT_SetError(KTErrorCode aCode, int32_t aOSError);
// A static name for a runtime or security-library error number, or null for an unknown one.
WARDLOCK_API const char* KT_ErrorToName(KTErrorCode aCode);

// ---- Numbers --------------------------------------------------------------------------------

// Decimal digits of aValue into aBuffer, without a point and without trailing zeros.
// Mode 0/1: the shortest digits that read back exactly; mode 2: at most max(1, aDigits)
// significant digits; mode 3: aDigits digits after the decimal point (may be negative). The
// value is 0.DIGITS times 10 to the power *aDecPt; for Infinity and NaN *aDecPt is 9999 and the
// buffer holds "Infinity" or "NaN". *aEnd (when not null) points at the terminating NUL.
// Rounding is to nearest, an exact halfway case to an even last digit (as printf rounds).
// 0 on success; -1 for a bad mode or a buffer too small for the digits.
WARDLOCK_API KTStatus KT_dtoa(double aValue, int32_t aMode, int32_t aDigits, int32_t* aDecPt,
                              int32_t* aSign, char** aEnd, char* aBuffer, size_t aBufferSize);
// Reads a decimal number ([space][sign]digits[.digits][e[sign]digits]) the same way in every
// locale. *aEnd points just past what was used; at aString when nothing was.
WARDLOCK_API double KT_strtod(const char* aString, char** aEnd);
// Formatted reading: here only the one conversion "%lld" (a signed decimal 64-bit integer after
// optional white space), through the C library's sscanf; any other format reads nothing.
// Returns the number of values stored.
WARDLOCK_API int KT_sscanf(const char* aBuffer, const char* aFormat, ...);

// ---- Byte strings ---------------------------------------------------------------------------

// Byte order (unsigned bytes); null sorts before every string.
WARDLOCK_API int32_t KL_strcmp(const char* aA, const char* aB);
// At most aMax bytes compared with ASCII letters folded; the sign of the first difference.
WARDLOCK_API int32_t KL_strncasecmp(const char* aA, const char* aB, uint32_t aMax);

// ---- System ---------------------------------------------------------------------------------

typedef enum KTSysInfo {
  KT_SI_HOSTNAME = 0,  // the host name of the machine
  KT_SI_SYSNAME = 1,
  KT_SI_RELEASE = 2,
  KT_SI_ARCHITECTURE = 3,
  KT_SI_RELEASE_BUILD = 5
} KTSysInfo;

// The system as the engine sees it (the Windows version it runs on): a terminated text in
// aBuffer. Failure for another selector or a buffer too small.
WARDLOCK_API KTStatus KT_GetSystemInfo(KTSysInfo aSelector, char* aBuffer, uint32_t aBufferSize);
// Below 1 when the system does not tell.
WARDLOCK_API int32_t KT_GetPageSize(void);
WARDLOCK_API int32_t KT_GetPageShift(void);
WARDLOCK_API int32_t KT_GetMemMapAlignment(void);
// Bytes of physical memory, 0 when the system does not tell.
WARDLOCK_API uint64_t KT_GetPhysicalMemorySize(void);

// ---- File descriptors -----------------------------------------------------------------------

// A descriptor is a stack of I/O layers: the caller holds the top one, each layer's methods
// usually hand the call on to `lower`, and the bottom layer (identity KT_NSPR_IO_LAYER) holds
// the file handle or host socket in its `secret`. Layers of other code keep their own state in
// `secret` and free it in `dtor`.
typedef struct KTFileDesc KTFileDesc;
typedef struct KTFilePrivate KTFilePrivate;
typedef struct KTIOMethods KTIOMethods;
typedef int32_t KTDescIdentity;
// A file handle of the Windows layer (a HANDLE), or for a socket its host descriptor (SOCKET).
typedef void* KTOsHandle;

#define KT_INVALID_IO_LAYER ((KTDescIdentity)-1)
#define KT_TOP_IO_LAYER ((KTDescIdentity)-2)
#define KT_NSPR_IO_LAYER ((KTDescIdentity)0)

struct KTFileDesc {
  const KTIOMethods* methods;
  KTFilePrivate* secret;
  KTFileDesc* lower;
  KTFileDesc* higher;
  void (*dtor)(KTFileDesc* aFd);
  KTDescIdentity identity;
};

typedef enum KTSeekWhence { KT_SEEK_SET = 0, KT_SEEK_CUR = 1, KT_SEEK_END = 2 } KTSeekWhence;
typedef enum KTFileType { KT_FILE_FILE = 1, KT_FILE_DIRECTORY = 2, KT_FILE_OTHER = 3 } KTFileType;

typedef struct KTFileInfo64 {
  KTFileType type;
  int64_t size;
  KTTime creationTime;  // the status-change time: the host keeps no creation time
  KTTime modifyTime;
} KTFileInfo64;

// Wraps an open file handle and takes ownership of it: KT_Close closes it. Null with the error
// slot set when the handle names no open file (the handle then stays the caller's). Handles
// duplicated from one another share one file position, as on Windows.
WARDLOCK_API KTFileDesc* KT_ImportFile(KTOsHandle aHandle);
// Closes the handle and frees the descriptor, also when the close fails.
WARDLOCK_API KTStatus KT_Close(KTFileDesc* aFd);
// Bytes read, 0 at the end, -1 on failure.
WARDLOCK_API int32_t KT_Read(KTFileDesc* aFd, void* aBuffer, int32_t aAmount);
// Bytes written, -1 on failure. In append mode each write first moves to the end of the file.
WARDLOCK_API int32_t KT_Write(KTFileDesc* aFd, const void* aBuffer, int32_t aAmount);
// The new position, -1 on failure (a position before the start fails).
WARDLOCK_API int64_t KT_Seek64(KTFileDesc* aFd, int64_t aOffset, KTSeekWhence aWhence);
WARDLOCK_API KTStatus KT_GetOpenFileInfo64(KTFileDesc* aFd, KTFileInfo64* aInfo);
// Bytes readable without blocking: the rest of a regular file, what a pipe or socket holds; -1
// on failure.
WARDLOCK_API int64_t KT_Available64(KTFileDesc* aFd);
// Writes the file's data through to the disk.
WARDLOCK_API KTStatus KT_Sync(KTFileDesc* aFd);
// The handle the descriptor wraps, still owned by the descriptor.
WARDLOCK_API KTOsHandle KT_FileDesc2NativeHandle(KTFileDesc* aFd);
// Turns the descriptor's append mode on (non-zero) or off. The mode belongs to this descriptor
// only: other handles of the same file keep writing where they are.
WARDLOCK_API KTStatus KT_SetFileDescAppend(KTFileDesc* aFd, int32_t aAppend);

// ---- Libraries ------------------------------------------------------------------------------

typedef struct KTLibrary KTLibrary;

typedef enum KTLibSpecType { KT_LibSpec_Pathname = 0, KT_LibSpec_PathnameU = 1 } KTLibSpecType;

typedef struct KTLibSpec {
  KTLibSpecType type;
  union {
    const char* pathname;        // KT_LibSpec_Pathname: a host path or name, in host bytes
    const char16_t* pathname_u;  // KT_LibSpec_PathnameU: a Windows path or name
  } value;
} KTLibSpec;

// Loads a library the way LoadLibraryW does ("name.dll" is "libname.so" beside the program).
// Only flags 0 are served; anything else fails as an invalid argument. Null with the error slot
// set on failure.
WARDLOCK_API KTLibrary* KT_LoadLibraryWithFlags(KTLibSpec aSpec, int32_t aFlags);
// The address of an exported symbol, or null with the error slot set.
WARDLOCK_API void* KT_FindSymbol(KTLibrary* aLibrary, const char* aName);
typedef void (*KTFuncPtr)(void);
// As KT_FindSymbol, for a function: callers cast the result to the function's own type.
WARDLOCK_API KTFuncPtr KT_FindFunctionSymbol(KTLibrary* aLibrary, const char* aName);
// Drops the reference KT_LoadLibraryWithFlags took and frees the library object.
WARDLOCK_API KTStatus KT_UnloadLibrary(KTLibrary* aLibrary);

// ---- Network addresses ------------------------------------------------------------------------

// Address families as the runtime numbers them (the Windows values): IPv6 is 23 on every host.
#define KT_AF_UNSPEC 0
#define KT_AF_LOCAL 1
#define KT_AF_INET 2
#define KT_AF_INET6 23

// Flags of KT_GetAddrInfoByName: only families the machine has addresses for; no canonical name.
#define KT_AI_ADDRCONFIG 0x20
#define KT_AI_NOCANONNAME 0x8000

// A socket address selected by its family; ports and IPv4 addresses in network byte order.
typedef union KTNetAddr {
  struct {
    uint16_t family;
    char data[14];
  } raw;
  struct {
    uint16_t family;
    uint16_t port;
    uint32_t ip;
    char pad[8];
  } inet;
  struct {
    uint16_t family;
    uint16_t port;
    uint32_t flowinfo;
    uint8_t ip[16];
    uint32_t scope_id;
  } ipv6;
  struct {
    uint16_t family;
    char path[104];
  } local;
} KTNetAddr;

typedef enum KTNetAddrValue {
  KT_IpAddrNull = 0,      // the unspecified address (0.0.0.0, ::)
  KT_IpAddrAny = 1,       // the same: the wildcard of a listening socket
  KT_IpAddrLoopback = 2,  // 127.0.0.1, ::1 or ::ffff:127.0.0.1
  KT_IpAddrV4Mapped = 3   // an IPv6 address of the ::ffff:0:0/96 block
} KTNetAddrValue;

// Parses a numeric IPv4 or IPv6 address (an IPv6 one may carry "%scope" with a numeric scope).
// Port 0. KT_FAILURE with KT_INVALID_ARGUMENT_ERROR for anything else, aAddr untouched.
WARDLOCK_API KTStatus KT_StringToNetAddr(const char* aString, KTNetAddr* aAddr);
// The numeric text of an IPv4 or IPv6 address. KT_FAILURE with KT_BUFFER_OVERFLOW_ERROR when
// aSize is too small, KT_INVALID_ARGUMENT_ERROR for another family.
WARDLOCK_API KTStatus KT_NetAddrToString(const KTNetAddr* aAddr, char* aString, uint32_t aSize);
// 1 when the address is of the kind aValue names, else 0.
WARDLOCK_API int32_t KT_IsNetAddrType(const KTNetAddr* aAddr, KTNetAddrValue aValue);
// The IPv4-mapped IPv6 form (::ffff:a.b.c.d) of an IPv4 address in network order.
WARDLOCK_API void KT_ConvertIPv4AddrToIPv6(uint32_t aV4, uint8_t aV6[16]);
WARDLOCK_API uint16_t KT_htons(uint16_t aValue);
WARDLOCK_API uint16_t KT_ntohs(uint16_t aValue);

// The answer of one host-name lookup; released with KT_FreeAddrInfo.
typedef struct KTAddrInfo KTAddrInfo;

// Asks the host's resolver (getaddrinfo, one stream socket entry per address) for aHostname in
// family aFamily (KT_AF_UNSPEC, KT_AF_INET or KT_AF_INET6) with the KT_AI_ flags above; any other
// flag bit fails as an invalid argument. Null with the error slot set when nothing was found.
WARDLOCK_API KTAddrInfo* KT_GetAddrInfoByName(const char* aHostname, uint16_t aFamily,
                                              int32_t aFlags);
// Walks the answer: pass null to start; writes the next address with aPort (host order) and
// returns the cursor for the next call, or null (aResult untouched) after the last address.
// Addresses of families other than IPv4 and IPv6 come back with family KT_AF_UNSPEC.
WARDLOCK_API void* KT_EnumerateAddrInfo(void* aIterator, const KTAddrInfo* aInfo, uint16_t aPort,
                                        KTNetAddr* aResult);
// The canonical name of the answer, or null when the lookup did not ask for it or has none. It
// lives as long as aInfo.
WARDLOCK_API const char* KT_GetCanonNameFromAddrInfo(const KTAddrInfo* aInfo);
WARDLOCK_API void KT_FreeAddrInfo(KTAddrInfo* aInfo);

// ---- Sockets and I/O layers -----------------------------------------------------------------

typedef enum KTDescType {
  KT_DESC_FILE = 1,
  KT_DESC_SOCKET_TCP = 2,
  KT_DESC_SOCKET_UDP = 3,
  KT_DESC_LAYERED = 4,
  KT_DESC_PIPE = 5
} KTDescType;

// Poll flags: asked for in in_flags, answered in out_flags (the last three only as answers).
#define KT_POLL_READ 0x1
#define KT_POLL_WRITE 0x2
#define KT_POLL_EXCEPT 0x4
#define KT_POLL_ERR 0x8
#define KT_POLL_NVAL 0x10
#define KT_POLL_HUP 0x20

typedef struct KTPollDesc {
  KTFileDesc* fd;
  int16_t in_flags;
  int16_t out_flags;
} KTPollDesc;

typedef enum KTShutdownHow { KT_SHUTDOWN_RCV = 0, KT_SHUTDOWN_SEND = 1, KT_SHUTDOWN_BOTH = 2 } KTShutdownHow;

// Socket options, numbered as the engine numbers them.
typedef enum KTSockOption {
  KT_SockOpt_Nonblocking = 0,
  KT_SockOpt_Linger = 1,
  KT_SockOpt_Reuseaddr = 2,
  KT_SockOpt_Keepalive = 3,
  KT_SockOpt_RecvBufferSize = 4,
  KT_SockOpt_SendBufferSize = 5,
  KT_SockOpt_IpTimeToLive = 6,
  KT_SockOpt_IpTypeOfService = 7,
  KT_SockOpt_AddMember = 8,
  KT_SockOpt_DropMember = 9,
  KT_SockOpt_McastInterface = 10,
  KT_SockOpt_McastTimeToLive = 11,
  KT_SockOpt_McastLoopback = 12,
  KT_SockOpt_NoDelay = 13,
  KT_SockOpt_MaxSegment = 14,
  KT_SockOpt_Broadcast = 15,
  KT_SockOpt_Reuseport = 16,
  KT_SockOpt_DontFrag = 17
} KTSockOption;

typedef struct KTLinger {
  int32_t polarity;       // non-zero: linger on close
  KTIntervalTime linger;  // how long, in ticks (whole seconds are kept)
} KTLinger;

// A multicast membership: the group and the local interface (IPv4: the interface's address;
// IPv6: ipv6.scope_id names the interface).
typedef struct KTMcastRequest {
  KTNetAddr mcaddr;
  KTNetAddr ifaddr;
} KTMcastRequest;

typedef struct KTSocketOptionData {
  KTSockOption option;
  union {
    uint32_t ip_ttl;
    uint32_t mcast_ttl;
    uint32_t tos;
    int32_t non_blocking;
    int32_t reuse_addr;
    int32_t reuse_port;
    int32_t dont_fragment;
    int32_t keep_alive;
    int32_t mcast_loopback;
    int32_t no_delay;
    int32_t broadcast;
    uint32_t max_segment;
    uint32_t recv_buffer_size;
    uint32_t send_buffer_size;
    KTLinger linger;
    KTMcastRequest add_member;
    KTMcastRequest drop_member;
    KTNetAddr mcast_if;
  } value;
} KTSocketOptionData;

// The operations of one layer. A layer copies KT_GetDefaultIOMethods (every entry hands the call
// to the layer below) and replaces what it handles. `poll` answers the flags the layer below
// must be polled for; a layer that already knows the answer sets *aOutFlags.
struct KTIOMethods {
  KTDescType file_type;
  KTStatus (*close)(KTFileDesc* aFd);
  int32_t (*read)(KTFileDesc* aFd, void* aBuf, int32_t aAmount);
  int32_t (*write)(KTFileDesc* aFd, const void* aBuf, int32_t aAmount);
  int64_t (*available64)(KTFileDesc* aFd);
  KTStatus (*fsync)(KTFileDesc* aFd);
  int64_t (*seek64)(KTFileDesc* aFd, int64_t aOffset, KTSeekWhence aWhence);
  KTStatus (*fileInfo64)(KTFileDesc* aFd, KTFileInfo64* aInfo);
  KTStatus (*connect)(KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime aTimeout);
  KTStatus (*connectcontinue)(KTFileDesc* aFd, int16_t aOutFlags);
  KTFileDesc* (*accept)(KTFileDesc* aFd, KTNetAddr* aAddr, KTIntervalTime aTimeout);
  KTStatus (*bind)(KTFileDesc* aFd, const KTNetAddr* aAddr);
  KTStatus (*listen)(KTFileDesc* aFd, int32_t aBacklog);
  KTStatus (*shutdown)(KTFileDesc* aFd, int32_t aHow);
  int32_t (*recv)(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags,
                  KTIntervalTime aTimeout);
  int32_t (*send)(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                  KTIntervalTime aTimeout);
  int32_t (*recvfrom)(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags,
                      KTNetAddr* aAddr, KTIntervalTime aTimeout);
  int32_t (*sendto)(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                    const KTNetAddr* aAddr, KTIntervalTime aTimeout);
  int16_t (*poll)(KTFileDesc* aFd, int16_t aInFlags, int16_t* aOutFlags);
  KTStatus (*getsockname)(KTFileDesc* aFd, KTNetAddr* aAddr);
  KTStatus (*getpeername)(KTFileDesc* aFd, KTNetAddr* aAddr);
  KTStatus (*getsocketoption)(KTFileDesc* aFd, KTSocketOptionData* aData);
  KTStatus (*setsocketoption)(KTFileDesc* aFd, const KTSocketOptionData* aData);
};

// A process-wide identity for a layer name; the same name gets a new identity each time.
// KT_INVALID_IO_LAYER with the error slot set when aName is null.
WARDLOCK_API KTDescIdentity KT_GetUniqueIdentity(const char* aName);
// The name an identity was made for, null for an unknown one (KT_NSPR_IO_LAYER: "KT base").
WARDLOCK_API const char* KT_GetNameForIdentity(KTDescIdentity aIdentity);
WARDLOCK_API KTDescIdentity KT_GetLayersIdentity(KTFileDesc* aFd);
// The layer of aFd's stack with that identity (KT_TOP_IO_LAYER: the top), or null.
WARDLOCK_API KTFileDesc* KT_GetIdentitiesLayer(KTFileDesc* aFd, KTDescIdentity aIdentity);
WARDLOCK_API const KTIOMethods* KT_GetDefaultIOMethods(void);
// A layer with no secret and no lower layer yet; freed by KT_Close of its stack, or by its dtor.
WARDLOCK_API KTFileDesc* KT_CreateIOLayerStub(KTDescIdentity aIdentity, const KTIOMethods* aMethods);
// Puts aLayer above the layer aWhere names (KT_TOP_IO_LAYER: on top). The caller's pointer to
// the stack stays the top of it: pushing on top swaps the two descriptors' contents.
WARDLOCK_API KTStatus KT_PushIOLayer(KTFileDesc* aStack, KTDescIdentity aWhere, KTFileDesc* aLayer);
// Takes the layer out and hands it back to the caller (not freed); null when it is not there.
WARDLOCK_API KTFileDesc* KT_PopIOLayer(KTFileDesc* aStack, KTDescIdentity aWhere);
WARDLOCK_API KTDescType KT_GetDescType(KTFileDesc* aFd);

// New sockets are blocking (KT_SockOpt_Nonblocking turns that off), not inherited by children.
WARDLOCK_API KTFileDesc* KT_OpenTCPSocket(int32_t aFamily);
WARDLOCK_API KTFileDesc* KT_OpenUDPSocket(int32_t aFamily);
// Two connected stream sockets (a local socket pair).
WARDLOCK_API KTStatus KT_NewTCPSocketPair(KTFileDesc* aFds[2]);
// Failure with KT_IN_PROGRESS_ERROR when a non-blocking connect has started; poll the socket for
// writing and finish with KT_ConnectContinue.
WARDLOCK_API KTStatus KT_Connect(KTFileDesc* aFd, const KTNetAddr* aAddr, KTIntervalTime aTimeout);
// Success when the connect finished, KT_IN_PROGRESS_ERROR while it goes on, else its error.
WARDLOCK_API KTStatus KT_ConnectContinue(KTFileDesc* aFd, int16_t aOutFlags);
WARDLOCK_API KTFileDesc* KT_Accept(KTFileDesc* aFd, KTNetAddr* aAddr, KTIntervalTime aTimeout);
WARDLOCK_API KTStatus KT_Bind(KTFileDesc* aFd, const KTNetAddr* aAddr);
WARDLOCK_API KTStatus KT_Listen(KTFileDesc* aFd, int32_t aBacklog);
WARDLOCK_API KTStatus KT_Shutdown(KTFileDesc* aFd, KTShutdownHow aHow);
// The one receive flag: look at the data without taking it.
#define KT_MSG_PEEK 0x2
WARDLOCK_API int32_t KT_Recv(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags,
                             KTIntervalTime aTimeout);
WARDLOCK_API int32_t KT_Send(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                             KTIntervalTime aTimeout);
WARDLOCK_API int32_t KT_RecvFrom(KTFileDesc* aFd, void* aBuf, int32_t aAmount, int32_t aFlags,
                                 KTNetAddr* aAddr, KTIntervalTime aTimeout);
WARDLOCK_API int32_t KT_SendTo(KTFileDesc* aFd, const void* aBuf, int32_t aAmount, int32_t aFlags,
                               const KTNetAddr* aAddr, KTIntervalTime aTimeout);
// Bytes readable without blocking, -1 on failure.
WARDLOCK_API int32_t KT_Available(KTFileDesc* aFd);
WARDLOCK_API KTStatus KT_GetSockName(KTFileDesc* aFd, KTNetAddr* aAddr);
WARDLOCK_API KTStatus KT_GetPeerName(KTFileDesc* aFd, KTNetAddr* aAddr);
WARDLOCK_API KTStatus KT_GetSocketOption(KTFileDesc* aFd, KTSocketOptionData* aData);
WARDLOCK_API KTStatus KT_SetSocketOption(KTFileDesc* aFd, const KTSocketOptionData* aData);
WARDLOCK_API KTStatus KT_SetFDInheritable(KTFileDesc* aFd, int32_t aInheritable);
// Polls the descriptors: each top layer's poll method first; when one already answers, the host
// poll runs without waiting. The number of descriptors with out_flags, 0 at the time-out, -1 on
// failure. Descriptors whose stack has no host socket are answered by their methods alone; a
// null fd is skipped.
WARDLOCK_API int32_t KT_Poll(KTPollDesc* aDescs, int32_t aCount, KTIntervalTime aTimeout);

// ---- Call once ------------------------------------------------------------------------------

typedef struct KTCallOnceType {
  int32_t initialized;
  int32_t inProgress;
  KTStatus status;
} KTCallOnceType;

// Runs aFunc exactly once for aOnce (others wait for it) and answers its status every time.
WARDLOCK_API KTStatus KT_CallOnce(KTCallOnceType* aOnce, KTStatus (*aFunc)(void));

WARDLOCK_END_EXTERN_C

#endif  // WARDLOCK3_KERNTIME_H_
