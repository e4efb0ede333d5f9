// The application's shutdown runs through numbered phases. AppShutdown keeps the current phase
// for the whole process, advances it on request (never backwards), runs the clean-up lists of the
// phases entered, notifies each phase's observer topic, and ends the process at once at the
// configured fast-shutdown phase. Any thread may ask how far shutdown has come.
//
//   if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownThreads)) { return; }
#ifndef KELCOM_LIFECYCLE_APPSHUTDOWN_H_
#define KELCOM_LIFECYCLE_APPSHUTDOWN_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"

class bqISupports;

namespace halvane {

enum class ShutdownPhase : int32_t {
  NotInShutdown = 0,
  AppShutdownConfirmed = 1,
  AppShutdownNetTeardown = 2,
  AppShutdownTeardown = 3,
  AppShutdown = 4,
  AppShutdownQM = 5,
  AppShutdownTelemetry = 6,
  KelcomWillShutdown = 7,
  KelcomShutdown = 8,
  KelcomShutdownThreads = 9,
  KelcomShutdownFinal = 10,
  CCPostLastCycleCollection = 11,
  ShutdownPhase_Length = 12,
};

enum class AppShutdownMode : int32_t { Normal = 0, Restart = 1 };

enum class AppShutdownReason : int32_t {
  AppClose = 1,
  AppRestart = 2,
  OSForceClose = 3,
  OSSessionEnd = 4,
  OSShutdown = 5,
};

class AppShutdown {
 public:
  // The application has decided to quit. A restart request, once made, stays a restart.
  static void Init(AppShutdownMode aMode, int32_t aExitCode, AppShutdownReason aReason);

  // Main thread. Both ignore a phase at or before the current one.
  static void AdvanceShutdownPhase(ShutdownPhase aPhase,
                                   const char16_t* aNotificationData = nullptr,
                                   bqISupports* aNotificationSubject = nullptr);
  static void AdvanceShutdownPhaseSilently(ShutdownPhase aPhase);

  static ShutdownPhase CurrentPhase();
  static bool HasReachedPhase(ShutdownPhase aPhase);
  // Null for the phases without a topic.
  static const char* GetObserverTopic(ShutdownPhase aPhase);
  static const char* GetPhaseName(ShutdownPhase aPhase);
  // "AppClose" ... "OSShutdown", else "Unknown".
  static const char* GetShutdownReasonName(int32_t aReason);

  static bool IsShutdownUnderway();
  // Returns the previous value.
  static bool SetShutdownImpending();
  static bool IsShutdownImpending();
  static int32_t GetExitCode();
  static bool IsRestartRequested();

  static void SaveAppFileForRestart();
  static void SaveProfilePathsForRestart();
  static void RestartIfRequested();
  static void MaybeFastShutdown(ShutdownPhase aPhase);
  // Ends the process now with aExitCode.
  [[noreturn]] static void TerminateNow(int32_t aExitCode);
};

// One clean-up entry of a phase list: Shutdown runs when its phase is entered, then the entry is
// deleted. An entry belongs to at most one list.
class ShutdownListEntry {
 public:
  ShutdownListEntry() = default;
  ShutdownListEntry(const ShutdownListEntry&) = delete;
  ShutdownListEntry& operator=(const ShutdownListEntry&) = delete;
  virtual void Shutdown() = 0;
  virtual ~ShutdownListEntry();

  bool isInList() const { return mInList; }

 private:
  friend class ShutdownLists;
  ShutdownListEntry* mPrev = nullptr;
  ShutdownListEntry* mNext = nullptr;
  bool mInList = false;
};

// Takes ownership of aEntry. Runs it at once when the lists have already been run up to aPhase,
// else when aPhase is entered. Main thread.
void AddToShutdownPhaseList(ShutdownListEntry* aEntry, ShutdownPhase aPhase);

// Runs the lists of every phase up to aPhase, newest entry first within a phase.
void RunShutdownPhaseLists(ShutdownPhase aPhase);

namespace detail {

// Sets a static owning pointer to null; the usual way to clear a singleton.
template <class SmartPtr>
class PointerClearer final : public ShutdownListEntry {
 public:
  explicit PointerClearer(SmartPtr* aPtr) : mPtr(aPtr) {}
  void Shutdown() override {
    if (mPtr) {
      *mPtr = nullptr;
    }
  }

 private:
  SmartPtr* mPtr;
};

// Puts the process's shutdown state back to NotInShutdown with empty lists and default hooks.
void ResetAppShutdownForTesting();

}  // namespace detail

// Clears *aPtr (any pointer type assignable from nullptr) when aPhase is entered; singletons are
// commonly cleared at KelcomShutdownFinal.
template <class SmartPtr>
void ClearOnShutdown(SmartPtr* aPtr, ShutdownPhase aPhase = ShutdownPhase::KelcomShutdownFinal) {
  AddToShutdownPhaseList(new detail::PointerClearer<SmartPtr>(aPtr), aPhase);
}

// What shutdown asks of neighbours outside this library. Every member has a do-nothing default
// (the cert-storage query answers that there is no such service), except terminate, which ends
// the process.
struct AppShutdownHooks {
  // The crash annotation "ShutdownReason".
  void (*annotateShutdownReason)(const char* aReason);
  // The shutdown hang terminator: created by Init, told of each phase.
  void (*startHangTerminator)();
  void (*hangTerminatorAdvancePhase)(ShutdownPhase aPhase);
  // Detection of disk writes late in shutdown.
  void (*prepareLateWriteChecks)();
  void (*startLateWriteChecks)();
  void (*endLateWriteChecks)();
  // An integer preference, or aDefault.
  int32_t (*getIntPref)(const char* aName, int32_t aDefault);
  // The start-up cache's shutdown write (both do nothing without a cache).
  void (*startupCacheBeginShutdownWrite)();
  void (*startupCacheEnsureShutdownWriteComplete)();
  // The certificate storage's pending operations; BQ_ERROR_NOT_AVAILABLE without the service.
  bqresult (*certStorageRemainingOperationCount)(int32_t* aCount);
  // Telemetry's shutdown-time file.
  void (*recordShutdownEndTime)();
  // The profiler's fast shutdown.
  void (*profilerShutdown)();
  void (*releaseProfileLock)();
  // A directory service path ("ProfD", "ProfLD"): a heap copy freed with free(), or null.
  char16_t* (*copyDirectoryPath)(const char* aKey);
  void (*notePreSkeletonUIRestarting)();
  // Starts the application again with the arguments it was started with.
  void (*relaunch)();
  // Ends the process; AppShutdown::TerminateNow by default.
  void (*terminate)(int32_t aExitCode);
};

Seam<AppShutdownHooks>& AppShutdownSeam();
inline const AppShutdownHooks& GetAppShutdownHooks() { return AppShutdownSeam().Get(); }
inline const AppShutdownHooks& DefaultAppShutdownHooks() { return AppShutdownSeam().Defaults(); }
inline void SetAppShutdownHooks(const AppShutdownHooks& aHooks) {
  AppShutdownSeam().Install(aHooks);
}

}  // namespace halvane

#endif  // KELCOM_LIFECYCLE_APPSHUTDOWN_H_
