// ntdll's section query, resolved by name from the "ntdll.dll" pseudo-module by its users.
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

typedef NTSTATUS (*NtQuerySectionFn)(HANDLE, DWORD, PVOID, ULONG, PULONG);

extern "C" {

// Basic information of a section made by CreateFileMappingW: SEC_COMMIT for a page-file section
// (a memfd sealed against shrinking), SEC_FILE for a mapping of a file or an unsealed memfd,
// SEC_IMAGE | SEC_FILE for one made with SEC_IMAGE; the maximum size is the smaller of the size
// given at creation and what the memory holds now. Only class 0 is answered.
NTSTATUS NtQuerySection(HANDLE SectionHandle, DWORD SectionInformationClass,
                        PVOID SectionInformation, ULONG SectionInformationLength,
                        PULONG ReturnLength);

}  // extern "C"

namespace winpal {
// A read-only handle to a mapping's memory for DuplicateHandle's access-reducing form.
HANDLE DuplicateMappingReadOnly(HANDLE aSource);
bool IsMappingHandle(HANDLE aHandle);
}  // namespace winpal

#endif  // PLATFORM_WIN_NTDLL_H_
