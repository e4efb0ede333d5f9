// ntdll's section and semaphore queries, resolved by name from the "ntdll.dll" pseudo-module by its users.
#ifndef PLATFORM_WIN_NTDLL_H_
#define PLATFORM_WIN_NTDLL_H_

#include "platform/win/wintypes.h"

#define SEC_FILE 0x00800000u
#define SectionBasicInformation 0u
#define STATUS_INVALID_HANDLE ((NTSTATUS)0xC0000008L)
#define STATUS_INFO_LENGTH_MISMATCH ((NTSTATUS)0xC0000004L)
#define STATUS_INVALID_INFO_CLASS ((NTSTATUS)0xC0000003L)

typedef struct _SECTION_BASIC_INFORMATION {
  PVOID BaseAddress;
  ULONG AllocationAttributes;
  LARGE_INTEGER MaximumSize;
} SECTION_BASIC_INFORMATION;
static_assert(sizeof(SECTION_BASIC_INFORMATION) == 24, "SECTION_BASIC_INFORMATION is 24 bytes");

#define STATUS_OBJECT_TYPE_MISMATCH ((NTSTATUS)0xC0000024L)
#define SemaphoreBasicInformation 0u

typedef struct _SEMAPHORE_BASIC_INFORMATION {
  LONG CurrentCount;
  LONG MaximumCount;
} SEMAPHORE_BASIC_INFORMATION;

#define ObjectTypeInformation 2u
#define STATUS_PROCESS_IS_TERMINATING ((NTSTATUS)0xC000010AL)

typedef struct _UNICODE_STRING {
  USHORT Length;  // bytes, without a terminator
  USHORT MaximumLength;
  PWSTR Buffer;
} UNICODE_STRING;

// Only the type name is filled in; the counters after it are 0. The name's characters follow the
// record in the caller's buffer, terminated.
typedef struct _OBJECT_TYPE_INFORMATION {
  UNICODE_STRING TypeName;
  ULONG Reserved[22];
} OBJECT_TYPE_INFORMATION;
static_assert(sizeof(OBJECT_TYPE_INFORMATION) == 104, "OBJECT_TYPE_INFORMATION x64 size");

typedef NTSTATUS (*NtQueryObjectFn)(HANDLE, DWORD, PVOID, ULONG, PULONG);
typedef NTSTATUS (*RtlGetLastNtStatusFn)();

typedef NTSTATUS (*NtQuerySemaphoreFn)(HANDLE, DWORD, PVOID, ULONG, PULONG);
typedef NTSTATUS (*NtQuerySectionFn)(HANDLE, DWORD, PVOID, ULONG, PULONG);

extern "C" {

// Basic information of a section made by CreateFileMappingW: SEC_COMMIT for a page-file section
// (a memfd sealed against shrinking), SEC_FILE for a mapping of a file or an unsealed memfd,
// SEC_IMAGE | SEC_FILE for one made with SEC_IMAGE; the maximum size is the smaller of the size
// given at creation and what the memory holds now. Only class 0 is answered.
NTSTATUS NtQuerySection(HANDLE SectionHandle, DWORD SectionInformationClass,
                        PVOID SectionInformation, ULONG SectionInformationLength,
                        PULONG ReturnLength);

// Basic information of a semaphore: STATUS_OBJECT_TYPE_MISMATCH for any other object. The current
// count cannot be read without taking it and is answered as 0.
NTSTATUS NtQuerySemaphore(HANDLE SemaphoreHandle, DWORD SemaphoreInformationClass,
                          PVOID SemaphoreInformation, ULONG SemaphoreInformationLength,
                          PULONG ReturnLength);

// Only ObjectTypeInformation: the type name comes from kernel facts about the handle's
// descriptor: "Section" (memfd), "File" (regular file, FIFO, Unix stream or sequenced-packet
// socket: the pipe ends), "Directory", "Event" (eventfd), "Semaphore" (the layer's semaphores),
// "Process" (pidfd), "Thread" for a thread handle; any other descriptor is named by its own kind
// ("socket", "eventpoll", "signalfd", "timerfd", "io_uring", "userfaultfd", "device", "path"
// ...). A buffer too small gives STATUS_INFO_LENGTH_MISMATCH with the size needed.
NTSTATUS NtQueryObject(HANDLE Handle, DWORD ObjectInformationClass, PVOID ObjectInformation,
                       ULONG ObjectInformationLength, PULONG ReturnLength);

// The NT status the thread's last failing call left: STATUS_PROCESS_IS_TERMINATING after a
// DuplicateHandle that named a process which has ended, else 0.
NTSTATUS RtlGetLastNtStatus();

// Raises SIGTRAP in the calling process. Its address is the start address CreateRemoteThread
// accepts for breaking into a hung child.
void DbgBreakPoint();

}  // extern "C"

namespace winpal {
// A read-only handle to a mapping's memory for DuplicateHandle's access-reducing form.
HANDLE DuplicateMappingReadOnly(HANDLE aSource);
bool IsMappingHandle(HANDLE aHandle);
}  // namespace winpal

#endif  // PLATFORM_WIN_NTDLL_H_
