// Test-only fault injection: "the next call of F fails with Win32 error E (and/or errno e)". A
// stand-in checks at its entry with FailIfInjected("F") and, when a fault is pending, sets the
// last error and fails as Windows would. Costs one relaxed atomic load when nothing is armed.
#ifndef PLATFORM_WIN_CORE_FAULTINJECTION_H_
#define PLATFORM_WIN_CORE_FAULTINJECTION_H_

#include <string>
#include <vector>

#include "platform/win/wintypes.h"

namespace winpal {

struct InjectedFault {
  DWORD mWin32Error = 0;  // 0: derive it from mErrno
  int mErrno = 0;         // 0: none (errno is left alone)
};

// Arms a fault for the next aCount calls of aFunction (a Win32 name such as "MoveFileExW").
void InjectFault(const char* aFunction, DWORD aWin32Error, int aErrno = 0, int aCount = 1);
// Arms a fault given only as errno; the stand-in maps it as it would a real one.
void InjectErrno(const char* aFunction, int aErrno, int aCount = 1);
// Arms a short transfer: the next call of aFunction moves at most aBytes bytes and succeeds.
void InjectShortTransfer(const char* aFunction, DWORD aBytes);
// Consumes a pending short transfer of aFunction into *aBytes; false when none is armed.
bool TakeShortTransfer(const char* aFunction, DWORD* aBytes);
// Disarms everything, the simulated page-file figure included.
void ClearInjectedFaults();

// From now on GlobalMemoryStatusEx answers aBytes as the available page-file space (the rest of
// its figures stay real), so that low commit space can be shown without exhausting memory.
void SimulateAvailPageFile(unsigned long long aBytes);
// The simulated figure into *aOut; false when none is set.
bool SimulatedAvailPageFile(unsigned long long* aOut);

// From now on the current process runs in a job with these limit flags (IsProcessInJob and
// QueryInformationJobObject answer it); aInJob false takes it out again.
void SimulateJob(bool aInJob, DWORD aLimitFlags = 0);
// Whether a job is simulated, and its flags into *aLimitFlags.
bool SimulatedJob(DWORD* aLimitFlags);

// Records the name of every stand-in entered (each fault check) from now on, in order, so that a
// test can check the order of a sequence of calls; StopRecordingCalls hands the list back.
void StartRecordingCalls();
std::vector<std::string> StopRecordingCalls();

// The access list that CreateDirectoryW was given for a directory, as bytes; the host has no
// access lists and creates such a directory with permissions 0700 only.
struct DirectoryAccessList {
  std::u16string mPath;
  std::vector<unsigned char> mAcl;
};
// Keeps the access list of every directory created with one from now on, until the list is
// handed back.
void StartRecordingDirectoryAccessLists();
std::vector<DirectoryAccessList> StopRecordingDirectoryAccessLists();
// Called by CreateDirectoryW.
void RecordDirectoryAccessList(const char16_t* aPath, const void* aAcl, size_t aSize);

// Consumes a pending fault of aFunction into aOut; false when none is armed.
bool TakeInjectedFault(const char* aFunction, InjectedFault* aOut);

// Consumes a pending fault and, if there was one, sets errno and the thread's last error (from the
// Win32 error, else from the errno through the common table) and returns true.
bool FailIfInjected(const char* aFunction);

}  // namespace winpal

#endif  // PLATFORM_WIN_CORE_FAULTINJECTION_H_
