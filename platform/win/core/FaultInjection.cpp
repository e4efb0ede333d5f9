// The armed faults: a short list under a lock, skipped by one atomic check when empty.
#include "platform/win/core/FaultInjection.h"

#include <errno.h>
#include <string.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "platform/win/core/LastError.h"

namespace winpal {

namespace {

// Holds the faults, short transfers and simulated job and page-file figures that tests set, and
// records calls and access lists for them. A test arms an entry; the emulated Win32 call then runs
// FailIfInjected, which goes through TakeInjectedFault to log the call, find the oldest matching
// entry and use up one of its counts. One mutex guards the lists, while atomic counts and flags
// let an idle check return without locking. The counts are rewritten under that mutex after a list
// changes, so they match the list sizes whenever the lock is free.
struct ArmedFault {
  std::string mFunction;
  InjectedFault mFault;
  // At least 1 while the entry is in the list; the call that brings it to 0 also erases the entry.
  int mRemaining;
};

std::mutex& FaultLock() {
  static std::mutex sLock;
  return sLock;
}
// Built on first use, so a call made during another file's static initialisation still finds a
// constructed list. Callers hold FaultLock() while they use it.
std::vector<ArmedFault>& Faults() {
  static std::vector<ArmedFault> sFaults;
  return sFaults;
}
// Short transfers are kept apart, so that a fault check of the same function does not take one.
struct ArmedShortTransfer {
  std::string mFunction;
  DWORD mBytes;
};
std::vector<ArmedShortTransfer>& ShortTransfers() {
  static std::vector<ArmedShortTransfer> sShort;
  return sShort;
}
std::atomic<int> sShortCount{0};
std::atomic<int> sArmedCount{0};
std::atomic<bool> sRecording{false};
std::atomic<bool> sSimulatingPageFile{false};
// The limit flags of the simulated job; -1 while the process runs in none.
std::atomic<int64_t> sSimulatedJobFlags{-1};
// Read only while sSimulatingPageFile is true; the separate flag is needed because 0 bytes is
// itself a figure a test may simulate.
std::atomic<unsigned long long> sSimulatedPageFile{0};
std::vector<std::string>& RecordedCalls() {
  static std::vector<std::string> sCalls;
  return sCalls;
}

}  // namespace

void InjectFault(const char* aFunction, DWORD aWin32Error, int aErrno, int aCount) {
  if (!aFunction || aCount <= 0) return;
  std::lock_guard<std::mutex> lock(FaultLock());
  // Faults for one function queue up: arming F with error 5 for two calls and then with error 32
  // for one makes three calls of F fail with 5, 5 and 32.
  Faults().push_back({aFunction, {aWin32Error, aErrno}, aCount});
  sArmedCount.store(static_cast<int>(Faults().size()), std::memory_order_release);
}

void InjectErrno(const char* aFunction, int aErrno, int aCount) {
  InjectFault(aFunction, 0, aErrno, aCount);
}

void InjectShortTransfer(const char* aFunction, DWORD aBytes) {
  if (!aFunction) return;
  std::lock_guard<std::mutex> lock(FaultLock());
  ShortTransfers().push_back({aFunction, aBytes});
  sShortCount.store(static_cast<int>(ShortTransfers().size()), std::memory_order_release);
}

bool TakeShortTransfer(const char* aFunction, DWORD* aBytes) {
  if (!aFunction || sShortCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(FaultLock());
  auto& armed = ShortTransfers();
  for (auto it = armed.begin(); it != armed.end(); ++it) {
    if (it->mFunction != aFunction) continue;
    *aBytes = it->mBytes;
    // The erase invalidates the iterator, so the function must leave the loop here; a second
    // transfer armed for the same function waits for the next call.
    armed.erase(it);
    sShortCount.store(static_cast<int>(armed.size()), std::memory_order_release);
    return true;
  }
  return false;
}

// Both recorders are left alone: they keep running and keep their entries.
void ClearInjectedFaults() {
  std::lock_guard<std::mutex> lock(FaultLock());
  Faults().clear();
  ShortTransfers().clear();
  sShortCount.store(0, std::memory_order_release);
  sArmedCount.store(0, std::memory_order_release);
  sSimulatingPageFile.store(false, std::memory_order_release);
  sSimulatedJobFlags.store(-1, std::memory_order_release);
}

void SimulateAvailPageFile(unsigned long long aBytes) {
  // The figure goes in before the flag. The flag's release store pairs with the acquire load in
  // SimulatedAvailPageFile, so a reader that sees the flag also sees this figure or a later one.
  sSimulatedPageFile.store(aBytes, std::memory_order_relaxed);
  sSimulatingPageFile.store(true, std::memory_order_release);
}

bool SimulatedAvailPageFile(unsigned long long* aOut) {
  if (!sSimulatingPageFile.load(std::memory_order_acquire)) return false;
  *aOut = sSimulatedPageFile.load(std::memory_order_relaxed);
  return true;
}

void SimulateJob(bool aInJob, DWORD aLimitFlags) {
  // The 64-bit type keeps -1 apart from every flag value: flags of 0xFFFFFFFF are stored as
  // 4294967295, so SimulatedJob still reports a job.
  sSimulatedJobFlags.store(aInJob ? int64_t(aLimitFlags) : -1, std::memory_order_release);
}

bool SimulatedJob(DWORD* aLimitFlags) {
  const int64_t flags = sSimulatedJobFlags.load(std::memory_order_acquire);
  if (flags < 0) return false;
  *aLimitFlags = DWORD(flags);
  return true;
}

void StartRecordingCalls() {
  std::lock_guard<std::mutex> lock(FaultLock());
  RecordedCalls().clear();
  sRecording.store(true, std::memory_order_release);
}

std::vector<std::string> StopRecordingCalls() {
  std::lock_guard<std::mutex> lock(FaultLock());
  sRecording.store(false, std::memory_order_release);
  // RecordedCalls() returns a reference, so without the move the names would be copied and also
  // stay behind in the static list.
  return std::move(RecordedCalls());
}

namespace {
std::atomic<bool> sRecordingAccessLists{false};
std::vector<DirectoryAccessList>& RecordedAccessLists() {
  static std::vector<DirectoryAccessList> sLists;
  return sLists;
}
}  // namespace

void StartRecordingDirectoryAccessLists() {
  std::lock_guard<std::mutex> lock(FaultLock());
  RecordedAccessLists().clear();
  sRecordingAccessLists.store(true, std::memory_order_release);
}

std::vector<DirectoryAccessList> StopRecordingDirectoryAccessLists() {
  std::lock_guard<std::mutex> lock(FaultLock());
  sRecordingAccessLists.store(false, std::memory_order_release);
  return std::move(RecordedAccessLists());
}

void RecordDirectoryAccessList(const char16_t* aPath, const void* aAcl, size_t aSize) {
  if (!sRecordingAccessLists.load(std::memory_order_acquire)) return;
  // The path and bytes are copied before the lock is taken, which leaves only the second check and
  // a move inside it.
  DirectoryAccessList entry;
  entry.mPath = aPath;
  const auto* bytes = static_cast<const unsigned char*>(aAcl);
  entry.mAcl.assign(bytes, bytes + aSize);
  std::lock_guard<std::mutex> lock(FaultLock());
  if (sRecordingAccessLists.load(std::memory_order_relaxed)) {
    RecordedAccessLists().push_back(std::move(entry));
  }
}

bool TakeInjectedFault(const char* aFunction, InjectedFault* aOut) {
  if (!aFunction) return false;
  if (sRecording.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> lock(FaultLock());
    // Checked again under the lock, because StopRecordingCalls may have handed the list back
    // between the first check and this one.
    if (sRecording.load(std::memory_order_relaxed)) RecordedCalls().push_back(aFunction);
  }
  if (sArmedCount.load(std::memory_order_acquire) == 0) return false;
  std::lock_guard<std::mutex> lock(FaultLock());
  auto& faults = Faults();
  for (auto it = faults.begin(); it != faults.end(); ++it) {
    if (strcmp(it->mFunction.c_str(), aFunction) != 0) continue;
    if (aOut) *aOut = it->mFault;
    // With a count of 3 the entry survives two calls (3 to 2, 2 to 1) and is erased by the third.
    // The fault is copied out first because the erase destroys it.
    if (--it->mRemaining == 0) faults.erase(it);
    sArmedCount.store(static_cast<int>(faults.size()), std::memory_order_release);
    return true;
  }
  return false;
}

bool FailIfInjected(const char* aFunction) {
  InjectedFault fault;
  if (!TakeInjectedFault(aFunction, &fault)) return false;
  if (fault.mErrno) errno = fault.mErrno;
  SetThreadLastError(fault.mWin32Error ? fault.mWin32Error : Win32ErrorFromErrno(fault.mErrno));
  return true;
}

}  // namespace winpal
