/*
 * Moves the process through an ordered series of shutdown phases that only goes forward. Init
 * records the mode, the exit code and the phases for the fast exit and the late write checks; each
 * advance then raises the phase, may end the process, runs the cleanup lists and notifies
 * observers. Without Init neither special phase can match. Neighbouring services are reached
 * through a replaceable table of hooks. The state is held in statics: the phase and the impending
 * flag are atomic, the rest is plain and not guarded.
 */
#include "kelcom/lifecycle/AppShutdown.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "kelcom/base/ProcessStops.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"

namespace halvane {

namespace {

constexpr int32_t kPhaseCount = int32_t(ShutdownPhase::ShutdownPhase_Length);

struct PhaseInfo {
  const char* mName;
  const char* mTopic;
};

// Indexed by the phase's number, so the rows must stay in the order of the enum. A row left out
// would still compile and leave a null name at the end. A null topic means that the phase is
// entered without telling observers.
constexpr PhaseInfo kPhases[kPhaseCount] = {
    {"NotInShutdown", nullptr},
    {"AppShutdownConfirmed", "quit-application"},
    {"AppShutdownNetTeardown", "profile-change-net-teardown"},
    {"AppShutdownTeardown", "profile-change-teardown"},
    {"AppShutdown", "profile-before-change"},
    {"AppShutdownQM", "profile-before-change-qm"},
    {"AppShutdownTelemetry", "profile-before-change-telemetry"},
    {"KelcomWillShutdown", "kelcom-will-shutdown"},
    {"KelcomShutdown", "kelcom-shutdown"},
    {"KelcomShutdownThreads", "kelcom-shutdown-threads"},
    {"KelcomShutdownFinal", nullptr},
    {"CCPostLastCycleCollection", nullptr},
};

std::atomic<int32_t> sCurrentPhase{0};
std::atomic<bool> sShutdownImpending{false};
// Once set, later Init calls keep the first mode.
bool sModeSet = false;
AppShutdownMode sShutdownMode = AppShutdownMode::Normal;
int32_t sExitCode = 0;
ShutdownPhase sFastShutdownPhase = ShutdownPhase::NotInShutdown;
ShutdownPhase sLateWriteChecksPhase = ShutdownPhase::NotInShutdown;
bool sHangTerminatorStarted = false;
// Owned here until it is handed to the environment, which then keeps the text itself;
// sAppFileInEnvironment tells which of the two holds.
char* sSavedAppFile = nullptr;  // "VORNIX_APP_FILE=<value>"
bool sAppFileInEnvironment = false;
// Both directories are released with free(), so the copyDirectoryPath hook must return memory from
// malloc or null.
char16_t* sSavedProfileDir = nullptr;
char16_t* sSavedLocalProfileDir = nullptr;

void NoOp() {}
void NoOpText(const char*) {}
void NoOpPhase(ShutdownPhase) {}
// A restart was asked for and cannot happen.
void NoRelaunch() { HLV_NOTE_MISSING_NEIGHBOUR("relaunching the application"); }
// Without a preference service the caller's default wins, so Init's stages 1 and 2 apply.
int32_t DefaultIntPref(const char*, int32_t aDefault) { return aDefault; }
// The failure ends the wait for certificate writes at once when no storage is connected.
bqresult NoCertStorage(int32_t*) { return BQ_ERROR_NOT_AVAILABLE; }
char16_t* NoDirectory(const char*) { return nullptr; }
void RealTerminate(int32_t aExitCode) { AppShutdown::TerminateNow(aExitCode); }

// "toolkit.shutdown.*Stage" values to phases; anything else means never.
ShutdownPhase PhaseForStage(int32_t aStage) {
  switch (aStage) {
    case 1:
      return ShutdownPhase::CCPostLastCycleCollection;
    case 2:
      return ShutdownPhase::KelcomShutdownThreads;
    case 3:
      return ShutdownPhase::KelcomShutdown;
    default:
      return ShutdownPhase::NotInShutdown;
  }
}

// True for a variable that is missing or empty, as the call returns 0 for both. The tiny buffer is
// enough: for "abc" the call returns the needed size, 4, which is not 0.
bool IsEnvironmentVariableEmpty(const char16_t* aName) {
  char16_t first[2];
  return GetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(aName), reinterpret_cast<LPWSTR>(first),
                                 2) == 0;
}

void AdvanceShutdownPhaseInternal(ShutdownPhase aPhase, bool aNotify, const char16_t* aData,
                                  bqISupports* aSubject) {
  HLV_ASSERT(BQ_IsMainThread());
  // Repeated or backward requests are ignored, so each phase is entered at most once.
  if (sCurrentPhase.load() >= int32_t(aPhase)) {
    return;
  }
  // Set before pending events run, so that they already see the shutdown as underway.
  sShutdownImpending = true;

  const MainThreadEventHooks& events = GetMainThreadEventHooks();
  // Runnables queued before the advance get their turn; never on the first phase, which is
  // entered from inside the quit request itself.
  const bool mayProcessPending =
      aPhase > ShutdownPhase::AppShutdownConfirmed && events.hasCurrentThread();
  if (mayProcessPending) {
    events.processPendingEvents();
  }

  // The phase is stored before the hooks, lists and observers run, so that HasReachedPhase already
  // answers true for this phase inside them.
  sCurrentPhase = int32_t(aPhase);
  const AppShutdownHooks& hooks = GetAppShutdownHooks();
  if (sHangTerminatorStarted) {
    hooks.hangTerminatorAdvancePhase(aPhase);
  }
  // With the real terminate hook this does not return in the fast shutdown phase, and the lists
  // and the topic of that phase are then not run.
  AppShutdown::MaybeFastShutdown(aPhase);

  // The lists run before the topic, so that observers already find the cleared pointers.
  RunShutdownPhaseLists(aPhase);
  if (mayProcessPending) {
    events.processPendingEvents();
  }

  const char* topic = AppShutdown::GetObserverTopic(aPhase);
  if (aNotify && topic) {
    if (bqCOMPtr<bqIObserverService> obs = services::GetObserverServiceInstance()) {
      // An observer's failure does not concern the notifier.
      (void)obs->NotifyObservers(aSubject, topic, aData);
    }
    if (mayProcessPending) {
      events.processPendingEvents();
    }
  }
}

}  // namespace

// The phase lists: one list head per phase (null until its first entry) and the phase up to
// which they have run.
class ShutdownLists {
 public:
  struct List {
    ShutdownListEntry* mFirst = nullptr;
    ShutdownListEntry* mLast = nullptr;
  };

  // The entry must not be in a list already, as its links are overwritten; AddToShutdownPhaseList
  // asserts this first.
  static void Append(List* aList, ShutdownListEntry* aEntry) {
    aEntry->mPrev = aList->mLast;
    aEntry->mNext = nullptr;
    if (aList->mLast) {
      aList->mLast->mNext = aEntry;
    } else {
      aList->mFirst = aEntry;
    }
    aList->mLast = aEntry;
    aEntry->mInList = true;
  }

  // Returns null for an empty list. Otherwise the entry is fully detached and mInList cleared, so
  // its destructor will not search the lists when the caller deletes it.
  static ShutdownListEntry* PopLast(List* aList) {
    ShutdownListEntry* entry = aList->mLast;
    if (!entry) {
      return nullptr;
    }
    aList->mLast = entry->mPrev;
    if (aList->mLast) {
      aList->mLast->mNext = nullptr;
    } else {
      aList->mFirst = nullptr;
    }
    entry->mPrev = entry->mNext = nullptr;
    entry->mInList = false;
    return entry;
  }

  static void Unlink(ShutdownListEntry* aEntry);

  static List* sLists[kPhaseCount];
  static int32_t sRunUpTo;
};

ShutdownLists::List* ShutdownLists::sLists[kPhaseCount] = {};
int32_t ShutdownLists::sRunUpTo = 0;

// An entry does not record which list it is in, so all of them are searched. At either end of a
// list there is no neighbour to relink, and the head or tail pointer is moved instead.
void ShutdownLists::Unlink(ShutdownListEntry* aEntry) {
  for (List* list : sLists) {
    if (!list) {
      continue;
    }
    for (ShutdownListEntry* e = list->mFirst; e; e = e->mNext) {
      if (e != aEntry) {
        continue;
      }
      (e->mPrev ? e->mPrev->mNext : list->mFirst) = e->mNext;
      (e->mNext ? e->mNext->mPrev : list->mLast) = e->mPrev;
      e->mPrev = e->mNext = nullptr;
      e->mInList = false;
      return;
    }
  }
}

// An entry destroyed while still listed takes itself out, so the list never points at freed
// memory.
ShutdownListEntry::~ShutdownListEntry() {
  if (mInList) {
    ShutdownLists::Unlink(this);
  }
}

// Takes ownership of the entry. It is shut down and deleted right here if its phase has already
// run, so the caller must not use it after the call. For NotInShutdown this is so from the start,
// since 0 >= 0.
void AddToShutdownPhaseList(ShutdownListEntry* aEntry, ShutdownPhase aPhase) {
  HLV_ASSERT(BQ_IsMainThread());
  if (ShutdownLists::sRunUpTo >= int32_t(aPhase)) {
    aEntry->Shutdown();
    delete aEntry;
    return;
  }
  const int32_t index = int32_t(aPhase);
  if (index < 0 || index >= kPhaseCount) {
    detail::InvalidArrayIndex_CRASH(uint64_t(uint32_t(index)), kPhaseCount);
  }
  ReleaseAssertNotInList(aEntry);
  // A reference to the table slot, so that a list created below is stored in the table.
  ShutdownLists::List*& list = ShutdownLists::sLists[index];
  if (!list) {
    list = new ShutdownLists::List();
  }
  ShutdownLists::Append(list, aEntry);
}

void RunShutdownPhaseLists(ShutdownPhase aPhase) {
  // Raised before any entry runs: an entry added during cleanup for a phase already reached is
  // then shut down at once instead of landing in a list about to be deleted.
  ShutdownLists::sRunUpTo = int32_t(aPhase);
  const int32_t last = int32_t(aPhase) < kPhaseCount ? int32_t(aPhase) : kPhaseCount - 1;
  // Starts at the first phase, not at the current one, so skipped phases are made up for: a jump
  // from 1 to 4 runs lists 2, 3 and 4.
  for (int32_t i = 1; i <= last; ++i) {
    ShutdownLists::List* list = ShutdownLists::sLists[i];
    if (!list) {
      continue;
    }
    // Entries go newest first. Each is taken out before its Shutdown runs and the tail is read
    // anew every time, so an entry may destroy others in the list without upsetting the loop.
    while (ShutdownListEntry* entry = ShutdownLists::PopLast(list)) {
      entry->Shutdown();
      delete entry;
    }
    ShutdownLists::sLists[i] = nullptr;
    delete list;
  }
}

void AppShutdown::Init(AppShutdownMode aMode, int32_t aExitCode, AppShutdownReason aReason) {
  if (!sModeSet) {
    sShutdownMode = aMode;
    sModeSet = true;
  }
  const AppShutdownHooks& hooks = GetAppShutdownHooks();
  hooks.annotateShutdownReason(GetShutdownReasonName(int32_t(aReason)));
  sShutdownImpending = true;
  // Unlike the mode, the exit code is taken from the latest call.
  sExitCode = aExitCode;
  // Started once only; the flag also makes later advances report their phase to the terminator.
  if (!sHangTerminatorStarted) {
    hooks.startHangTerminator();
    sHangTerminatorStarted = true;
  }
  hooks.prepareLateWriteChecks();
  // The defaults put the fast exit at CCPostLastCycleCollection and the late write checks at
  // KelcomShutdownThreads.
  sFastShutdownPhase = PhaseForStage(hooks.getIntPref("toolkit.shutdown.fastShutdownStage", 1));
  sLateWriteChecksPhase =
      PhaseForStage(hooks.getIntPref("toolkit.shutdown.lateWriteChecksStage", 2));
  hooks.startupCacheBeginShutdownWrite();
}

void AppShutdown::AdvanceShutdownPhase(ShutdownPhase aPhase, const char16_t* aNotificationData,
                                       bqISupports* aNotificationSubject) {
  AdvanceShutdownPhaseInternal(aPhase, true, aNotificationData, aNotificationSubject);
}

// Skips only the observers; lists, hooks and a possible fast exit happen as usual.
void AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase aPhase) {
  AdvanceShutdownPhaseInternal(aPhase, false, nullptr, nullptr);
}

ShutdownPhase AppShutdown::CurrentPhase() { return ShutdownPhase(sCurrentPhase.load()); }

bool AppShutdown::HasReachedPhase(ShutdownPhase aPhase) {
  return sCurrentPhase.load() >= int32_t(aPhase);
}

const char* AppShutdown::GetObserverTopic(ShutdownPhase aPhase) {
  const int32_t index = int32_t(aPhase);
  return index >= 0 && index < kPhaseCount ? kPhases[index].mTopic : nullptr;
}

const char* AppShutdown::GetPhaseName(ShutdownPhase aPhase) {
  const int32_t index = int32_t(aPhase);
  return index >= 0 && index < kPhaseCount ? kPhases[index].mName : "Unknown";
}

const char* AppShutdown::GetShutdownReasonName(int32_t aReason) {
  static const char* const kReasons[] = {"AppClose", "AppRestart", "OSForceClose", "OSSessionEnd",
                                         "OSShutdown"};
  // Reasons count from 1: 1 is "AppClose", 5 is "OSShutdown", and 0 or 6 give "Unknown".
  return aReason >= 1 && aReason <= 5 ? kReasons[aReason - 1] : "Unknown";
}

bool AppShutdown::IsShutdownUnderway() { return sShutdownImpending.load(); }

// Returns the earlier value, so that a caller can tell whether it was the first to set the flag.
bool AppShutdown::SetShutdownImpending() { return sShutdownImpending.exchange(true); }

bool AppShutdown::IsShutdownImpending() { return sShutdownImpending; }

int32_t AppShutdown::GetExitCode() { return sExitCode; }

bool AppShutdown::IsRestartRequested() { return sShutdownMode == AppShutdownMode::Restart; }

void AppShutdown::SaveAppFileForRestart() {
  const char* value = KT_GetEnv("VORNIX_APP_FILE");
  if (!value) {
    return;
  }
  // The 2 is for the equals sign and the terminating null: with the value "a.ini" that is 15 + 5 +
  // 2 = 22 bytes.
  const size_t size = strlen("VORNIX_APP_FILE") + strlen(value) + 2;
  char* text = static_cast<char*>(malloc(size));
  HLV_RELEASE_ASSERT(text, "Out of memory saving the application file");
  snprintf(text, size, "%s=%s", "VORNIX_APP_FILE", value);
  // Text the environment holds must not be freed, so in that case only the pointer is replaced.
  // The new text is ours again.
  if (!sAppFileInEnvironment) {
    free(sSavedAppFile);
  }
  sSavedAppFile = text;
  sAppFileInEnvironment = false;
}

void AppShutdown::SaveProfilePathsForRestart() {
  const AppShutdownHooks& hooks = GetAppShutdownHooks();
  free(sSavedProfileDir);
  free(sSavedLocalProfileDir);
  sSavedProfileDir = hooks.copyDirectoryPath("ProfD");
  sSavedLocalProfileDir = hooks.copyDirectoryPath("ProfLD");
}

// Does nothing unless Init chose the restart mode. The profile lock is given up before the
// relaunch so that the new process can take the profile, and the variables are set first so that
// it can inherit them. A profile path already in the environment is kept.
void AppShutdown::RestartIfRequested() {
  if (!IsRestartRequested()) {
    return;
  }
  const AppShutdownHooks& hooks = GetAppShutdownHooks();
  hooks.endLateWriteChecks();
  hooks.releaseProfileLock();
  if (sSavedAppFile) {
    // The environment keeps the text itself, so it is never freed from here on.
    KT_SetEnv(sSavedAppFile);
    sAppFileInEnvironment = true;
  }
  if (sSavedProfileDir && IsEnvironmentVariableEmpty(u"VRE_PROFILE_PATH")) {
    SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"VRE_PROFILE_PATH"),
                            reinterpret_cast<LPCWSTR>(sSavedProfileDir));
  }
  if (sSavedLocalProfileDir && IsEnvironmentVariableEmpty(u"VRE_PROFILE_LOCAL_PATH")) {
    SetEnvironmentVariableW(reinterpret_cast<LPCWSTR>(u"VRE_PROFILE_LOCAL_PATH"),
                            reinterpret_cast<LPCWSTR>(sSavedLocalProfileDir));
  }
  hooks.notePreSkeletonUIRestarting();
  hooks.relaunch();
}

void AppShutdown::MaybeFastShutdown(ShutdownPhase aPhase) {
  const AppShutdownHooks& hooks = GetAppShutdownHooks();
  // Both phases wait for the startup cache, since one ends the process and the other begins to
  // watch for writes.
  if (aPhase == sFastShutdownPhase || aPhase == sLateWriteChecksPhase) {
    hooks.startupCacheEnsureShutdownWriteComplete();
    // Pending certificate writes must land before the process may end or stop writing.
    int32_t remaining = 0;
    // Events are processed while operations remain; a failing count ends the wait as well.
    while (BQ_SUCCEEDED(hooks.certStorageRemainingOperationCount(&remaining)) && remaining > 0) {
      GetMainThreadEventHooks().processNextEvent(true);
    }
  }
  // When both stages name the same phase the fast exit wins and the late write checks are not
  // started.
  if (aPhase == sFastShutdownPhase) {
    hooks.endLateWriteChecks();
    hooks.recordShutdownEndTime();
    // Must come before terminate, after which nothing in this process runs.
    RestartIfRequested();
    hooks.profilerShutdown();
    hooks.terminate(sExitCode);
  } else if (aPhase == sLateWriteChecksPhase) {
    hooks.startLateWriteChecks();
  }
}

void AppShutdown::TerminateNow(int32_t aExitCode) {
  HANDLE self = GetCurrentProcess();
  if (!TerminateProcess(self, UINT(aExitCode))) {
    HLV_CRASH("TerminateProcess failed.");
  }
  // Termination may still be in progress when the call above returns. Waiting on the own process
  // holds this thread here, so that no further code runs meanwhile.
  WaitForSingleObject(self, INFINITE);
  HLV_CRASH("TerminateProcess failed.");
}

namespace {
// Constant initialization makes the table ready before any dynamic initializer runs. The defaults
// let the phases work with no neighbours connected, but terminate really ends the process, so a
// test that reaches the fast phase must replace it.
constinit Seam<AppShutdownHooks> sAppShutdownSeam({
    .annotateShutdownReason = NoOpText,
    .startHangTerminator = NoOp,
    .hangTerminatorAdvancePhase = NoOpPhase,
    .prepareLateWriteChecks = NoOp,
    .startLateWriteChecks = NoOp,
    .endLateWriteChecks = NoOp,
    .getIntPref = DefaultIntPref,
    .startupCacheBeginShutdownWrite = NoOp,
    .startupCacheEnsureShutdownWriteComplete = NoOp,
    .certStorageRemainingOperationCount = NoCertStorage,
    .recordShutdownEndTime = NoOp,
    .profilerShutdown = NoOp,
    .releaseProfileLock = NoOp,
    .copyDirectoryPath = NoDirectory,
    .notePreSkeletonUIRestarting = NoOp,
    .relaunch = NoRelaunch,
    .terminate = RealTerminate,
});
}  // namespace

Seam<AppShutdownHooks>& AppShutdownSeam() { return sAppShutdownSeam; }

// Returns every static to its starting value. Entries still listed are deleted without their
// Shutdown being called.
void detail::ResetAppShutdownForTesting() {
  for (ShutdownLists::List*& list : ShutdownLists::sLists) {
    if (list) {
      while (ShutdownListEntry* entry = ShutdownLists::PopLast(list)) {
        delete entry;
      }
      delete list;
      list = nullptr;
    }
  }
  ShutdownLists::sRunUpTo = 0;
  sCurrentPhase = 0;
  sShutdownImpending = false;
  sModeSet = false;
  sShutdownMode = AppShutdownMode::Normal;
  sExitCode = 0;
  sFastShutdownPhase = ShutdownPhase::NotInShutdown;
  sLateWriteChecksPhase = ShutdownPhase::NotInShutdown;
  sHangTerminatorStarted = false;
  // Text given to the environment stays allocated, because the environment still points to it.
  if (!sAppFileInEnvironment) {
    free(sSavedAppFile);
  }
  sSavedAppFile = nullptr;
  sAppFileInEnvironment = false;
  free(sSavedProfileDir);
  sSavedProfileDir = nullptr;
  free(sSavedLocalProfileDir);
  sSavedLocalProfileDir = nullptr;
  AppShutdownSeam().Reset();
}

}  // namespace halvane
