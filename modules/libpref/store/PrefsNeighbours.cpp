/*
 * Links the preference store to lower modules in three ways: reader functions placed in their hook
 * tables, change callbacks that push values into their setters, and one object that serves prefix
 * observers. The callbacks ignore their arguments and send a module its whole group of values
 * again, so it does not matter which name changed. InstallPreferenceNeighbours expects the service
 * to be marked as started, since RegisterAllocatorPrefs does nothing before that.
 * RemovePreferenceNeighbours puts default hooks back and frees the observer list, and the store's
 * own shutdown has to follow it.
 */
#include "modules/libpref/store/PrefsNeighbours.h"

#include <stdlib.h>
#include <string.h>

#include "kelcom/build/KelcomStartupHooks.h"
#include "kelcom/chrome/ChromeRegistry.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/io/FilePathPolicy.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/lifecycle/AvailableMemoryWatcher.h"
#include "kelcom/lifecycle/PHCSettings.h"
#include "kelcom/services/LoggingPrefObserver.h"
#include "kelcom/services/ServicesHooks.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/IdleTaskRunner.h"
#include "kelcom/tasks/TaskController.h"
#include "kelcom/tasks/TimerThread.h"
#include "modules/libpref/store/PrefTable.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/PrefsStore.h"
#include "modules/libpref/store/StaticPrefList.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/wardlock3/kerntime.h"
#include "vazazar/protocol/jar/ArchiveProtocolNeighbours.h"
#include "vazazar/zip/bqJARInputStream.h"
#include "vazazar/zip/bqZipArchive.h"

namespace {

bool NotInBackgroundTaskMode() { return false; }

// Constant initialisation gives the seam its default before any dynamic initialiser runs, so a
// very early reader gets false rather than a null function.
constinit halvane::Seam<PrefsStartupHooks> sPrefsStartupSeam({
    .inBackgroundTaskMode = NotInBackgroundTaskMode,
});

// ---- Readers handed to the hook tables -----------------------------------------------------

bool GetIntForDiagnostics(const char* aName, int32_t* aValue) {
  return BQ_SUCCEEDED(Preferences::GetIntInto(aName, aValue));
}
bool GetBoolForDiagnostics(const char* aName, bool* aValue) {
  return BQ_SUCCEEDED(Preferences::GetBoolInto(aName, aValue));
}
// Hands out a malloc'ed, zero-terminated copy that the receiver owns and has to release with free:
// "abc" takes 4 bytes, an empty value 1. On failure it returns false and leaves aValue unwritten.
bool GetStringForDiagnostics(const char* aName, char** aValue) {
  bqCString text;
  if (BQ_FAILED(Preferences::GetCStringInto(aName, text))) {
    return false;
  }
  char* copy = static_cast<char*>(malloc(text.Length() + 1));
  if (!copy) {
    return false;
  }
  memcpy(copy, text.BeginReading(), text.Length());
  copy[text.Length()] = '\0';
  *aValue = copy;
  return true;
}

int32_t GetIntOrDefault(const char* aName, int32_t aDefault) {
  return Preferences::GetIntOr(aName, aDefault);
}
bool GetBoolOrDefault(const char* aName, bool aDefault) {
  return Preferences::GetBoolOr(aName, aDefault);
}
bool GetStringPref(const char* aName, bqACString& aValue) {
  return BQ_SUCCEEDED(Preferences::GetCStringInto(aName, aValue));
}

// ---- Change callbacks feeding the setters (each applied once at registration) --------------

const char* const kTimerPrefs[] = {"timer.minimum_firing_delay_tolerance_ms",
                                   "timer.maximum_firing_delay_tolerance_ms",
                                   "timer.ignore_sleep_wake_notifications", nullptr};
void OnTimerPrefChanged(const char*, void*) {
  halvane::TimerPrefs::SetFiringDelayTolerance(
      StaticPrefMirrors::timer_minimum_firing_delay_tolerance_ms(),
      StaticPrefMirrors::timer_maximum_firing_delay_tolerance_ms());
  halvane::TimerPrefs::SetIgnoreSleepWakeNotifications(
      StaticPrefMirrors::timer_ignore_sleep_wake_notifications());
}

const char* const kIdlePrefs[] = {"idle_period.min", "idle_period.cross_process_scheduling",
                                  nullptr};
void OnIdlePrefChanged(const char*, void*) {
  halvane::SetIdlePeriodMinimumMs(float(StaticPrefMirrors::idle_period_min()));
  halvane::SetIdleCrossProcessScheduling(StaticPrefMirrors::idle_period_cross_process_scheduling());
}

const char* const kZipPrefs[] = {"network.jar.max_available_size", "network.jar.max_entry_size",
                                 "network.jar.record_failure_reason", nullptr};
void OnZipPrefChanged(const char*, void*) {
  SetZipMaxAvailableSize(uint32_t(StaticPrefMirrors::network_jar_max_available_size()));
  SetZipMaxNestedEntrySize(uint32_t(StaticPrefMirrors::network_jar_max_entry_size()));
  halvane::net::SetJarRecordFailureReason(StaticPrefMirrors::network_jar_record_failure_reason());
}

const char* const kFilePathPrefs[] = {"network.file.disable_unc_paths", nullptr};
void OnFilePathPrefChanged(const char*, void*) {
  // The policy receives a reader instead of values and asks for names through it. kFilePathPrefs
  // has to list the names it reads, or a change to one of them would not reach it.
  halvane::FilePathPolicy::LoadFilePathPrefs(GetBoolOrDefault);
}

const char* const kLazyPurgePrefs[] = {"memory.lazypurge.enable", "memory.lazypurge.maximum_delay",
                                       "memory.lazypurge.minimum_idle_budget",
                                       "memory.lazypurge.reuse_grace_period", nullptr};
void OnLazyPurgePrefChanged(const char*, void*) {
  halvane::LazyPurgePrefs& prefs = halvane::GetLazyPurgePrefs();
  prefs.mEnable = StaticPrefMirrors::memory_lazypurge_enable();
  prefs.mMaximumDelayMs = uint32_t(StaticPrefMirrors::memory_lazypurge_maximum_delay());
  prefs.mMinimumIdleBudgetMs = uint32_t(StaticPrefMirrors::memory_lazypurge_minimum_idle_budget());
  prefs.mReuseGracePeriodMs = uint32_t(StaticPrefMirrors::memory_lazypurge_reuse_grace_period());
  // The fields above were written straight into the module's own struct, so this notice comes
  // last, when all four hold their new values.
  halvane::LazyPurgePrefChanged();
}

const char* const kPhcPrefs[] = {"memory.phc.enabled",
                                 "memory.phc.min_ram_mb",
                                 "memory.phc.avg_delay.first",
                                 "memory.phc.avg_delay.normal",
                                 "memory.phc.avg_delay.page_reuse",
                                 "memory.phc.avg_delay.content.first",
                                 "memory.phc.avg_delay.content.normal",
                                 "memory.phc.avg_delay.content.page_reuse",
                                 "memory.phc.size_kb",
                                 nullptr};
void OnPhcPrefChanged(const char*, void*) {
  using namespace StaticPrefMirrors;
  halvane::PHCPrefValues prefs;
  prefs.mEnabled = memory_phc_enabled();
  prefs.mMinRamMiB = uint32_t(memory_phc_min_ram_mb());
  prefs.mAvgDelayFirst = memory_phc_avg_delay_first();
  prefs.mAvgDelayNormal = memory_phc_avg_delay_normal();
  prefs.mAvgDelayPageReuse = memory_phc_avg_delay_page_reuse();
  prefs.mContentAvgDelayFirst = memory_phc_avg_delay_content_first();
  prefs.mContentAvgDelayNormal = memory_phc_avg_delay_content_normal();
  prefs.mContentAvgDelayPageReuse = memory_phc_avg_delay_content_page_reuse();
  prefs.mSizeKiB = uint32_t(memory_phc_size_kb());
  // Content processes are of type 2.
  const bool content = halvane::GetServicesHooks().currentProcessType() == 2;
  halvane::RefreshPHCState(prefs, content, KT_GetPhysicalMemorySize());
}

// Pulled rather than pushed: it is handed out as a hook and reads the value at the time of the
// call, so the preference has no row in kFedSetters.
uint32_t LowCommitSpaceThresholdMiB() {
  return uint32_t(StaticPrefMirrors::browser_low_commit_space_threshold_mb());
}

// One group: a list of names ended by a null pointer, and the callback run for a change to any of
// them. The address of the list also serves as the group's identity when the allocator groups are
// picked out.
struct FedSetter {
  const char* const* mNames;
  PrefChangeCallback mCallback;
};
// InstallPreferenceNeighbours registers these rows except the last two, which
// RegisterAllocatorPrefs takes. A further allocator group has to be named in the conditions of
// both loops.
constexpr FedSetter kFedSetters[] = {
    {kTimerPrefs, OnTimerPrefChanged},
    {kIdlePrefs, OnIdlePrefChanged},
    {kZipPrefs, OnZipPrefChanged},
    {kFilePathPrefs, OnFilePathPrefChanged},
    {kLazyPurgePrefs, OnLazyPurgePrefChanged},
    {kPhcPrefs, OnPhcPrefChanged},
};

bool sAllocatorPrefsRegistered = false;
// Reached by two routes, the start-up hook and InstallPreferenceNeighbours. A call before the
// service has started returns without setting the flag, so a later call can still do the work;
// once the flag is set, further calls do nothing and no callback is registered twice.
void RegisterAllocatorPrefs() {
  if (sAllocatorPrefsRegistered || !Preferences::IsServiceStarted()) {
    return;
  }
  // Set ahead of the loop because registration runs each callback at once; a call that came back
  // here from such a callback would find the flag set and return.
  sAllocatorPrefsRegistered = true;
  for (const FedSetter& setter : kFedSetters) {
    if (setter.mNames == kLazyPurgePrefs || setter.mNames == kPhcPrefs) {
      // Registration fails only without a store, which the check above rules out.
      (void)Preferences::AddChangeCallbacksForNames(setter.mCallback, setter.mNames, nullptr);
    }
  }
}

// ---- ObservablePreferences over the root of the store --------------------------------------

class ServicePreferences final : public halvane::ObservablePreferences {
 public:
  // The observer is wrapped in a holder whose address is the callback's context. The holder joins
  // sObservers only after registration succeeded and is deleted on failure, so the list contains
  // registered holders only. Adding the same observer twice makes two holders and two
  // registrations.
  bqresult AddPrefixObserver(const char* aPrefix, bqIObserver* aObserver) override {
    if (!aObserver) {
      return BQ_ERROR_INVALID_ARG;
    }
    // Held strongly for the store's lifetime: the callback list owns nothing, so the
    // registration keeps the reference and the shutdown of the store ends both.
    auto* holder = new PrefixObserver{aObserver};
    bqresult rv = Preferences::RegisterCallback(Notify, bqDependentCString(aPrefix), holder,
                                                CallbackMatch::Prefix);
    if (BQ_FAILED(rv)) {
      delete holder;
      return rv;
    }
    holder->mNext = sObservers;
    sObservers = holder;
    return BQ_OK;
  }
  // Appends to aNames without emptying it first, and leaves it untouched when there is no store.
  // The comparison is bytewise over the prefix's length: "logging." has length 8 and matches
  // "logging.net" but not "logging", while an empty prefix has length 0 and matches every name.
  void GetNamesWithPrefix(const char* aPrefix, bqTArray<bqCString>* aNames) override {
    PrefTable* table = Preferences::Table();
    if (!table) {
      return;
    }
    const size_t length = strlen(aPrefix);
    for (PrefEnumerator it(*table); !it.Done(); it.Next()) {
      const char* name = it.Current().Name();
      if (strncmp(name, aPrefix, length) == 0) {
        aNames->AppendElement(bqCString(name));
      }
    }
  }
  bool GetBoolPref(const char* aName, bool aDefault) override {
    return Preferences::GetBoolOr(aName, aDefault);
  }
  void ClearUserPref(const char* aName) override {
    // Clearing succeeds for unknown names; a refusal (a child process) changes nothing.
    (void)Preferences::ClearUser(aName);
  }

  // Frees the holders without unregistering their callbacks, which still carry the holders'
  // addresses. It may therefore run only as part of the store's shutdown, with no preference
  // change notified afterwards.
  static void ReleaseObservers() {
    while (sObservers) {
      PrefixObserver* next = sObservers->mNext;
      delete sObservers;
      sObservers = next;
    }
  }

 private:
  struct PrefixObserver {
    bqCOMPtr<bqIObserver> mObserver;
    PrefixObserver* mNext = nullptr;
  };
  // Observe takes its data as UTF-16, hence the conversion. The text lives in a local string, so
  // an observer that wants the name later has to copy it.
  static void Notify(const char* aPrefName, void* aData) {
    bqString name;
    AssignUtf8AsUtf16(name, std::span<const char>(aPrefName, strlen(aPrefName)));
    // An observer's failure is its own.
    (void)static_cast<PrefixObserver*>(aData)->mObserver->Observe(nullptr, "bqPref:changed",
                                                                  name.get());
  }
  static inline PrefixObserver* sObservers = nullptr;
};

ServicePreferences sServicePreferences;

}  // namespace

halvane::Seam<PrefsStartupHooks>& PrefsStartupSeam() { return sPrefsStartupSeam; }

void InstallPreferenceNeighbours() {
  halvane::SetDiagnosticsPreferenceHooks({.getInt = GetIntForDiagnostics,
                                          .getBool = GetBoolForDiagnostics,
                                          .getString = GetStringForDiagnostics});
  // This table and the ones after it are read, changed in one member and written back, so hooks
  // that others installed in the same table survive.
  halvane::AppShutdownHooks shutdown = halvane::GetAppShutdownHooks();
  shutdown.getIntPref = GetIntOrDefault;
  halvane::SetAppShutdownHooks(shutdown);
  halvane::chrome::ChromeRegistryHooks chrome = halvane::chrome::GetChromeRegistryHooks();
  chrome.getStringPref = GetStringPref;
  halvane::chrome::SetChromeRegistryHooks(chrome);
  halvane::KelcomStartupHooks startup = halvane::GetKelcomStartupHooks();
  startup.initAllocatorPrefs = RegisterAllocatorPrefs;
  halvane::SetKelcomStartupHooks(startup);
  halvane::AvailableMemoryWatcherHooks watcher = halvane::GetAvailableMemoryWatcherHooks();
  watcher.lowCommitSpaceThresholdMiB = LowCommitSpaceThresholdMiB;
  halvane::AvailableMemoryWatcherSeam().Install(watcher);

  for (const FedSetter& setter : kFedSetters) {
    // The two allocator groups are left to RegisterAllocatorPrefs below, whose flag knows whether
    // they are registered already.
    if (setter.mNames != kLazyPurgePrefs && setter.mNames != kPhcPrefs) {
      // Registration fails only without a store; the service has one here.
      (void)Preferences::AddChangeCallbacksForNames(setter.mCallback, setter.mNames, nullptr);
    }
  }
  // The start-up may have passed the point where it calls the hook before the hook was installed
  // above; this call registers the groups in that case too.
  RegisterAllocatorPrefs();

  halvane::SetObservablePreferences(&sServicePreferences);
  // Without the logging observer "logging." preferences only take effect at the next start.
  (void)halvane::RegisterLoggingPrefObserver();
}

void RemovePreferenceNeighbours() {
  halvane::AvailableMemoryWatcherHooks watcher = halvane::GetAvailableMemoryWatcherHooks();
  watcher.lowCommitSpaceThresholdMiB =
      halvane::AvailableMemoryWatcherSeam().Defaults().lowCommitSpaceThresholdMiB;
  halvane::AvailableMemoryWatcherSeam().Install(watcher);
  // Cleared before the holders are freed, so that nobody can add a prefix observer through this
  // pointer while the list is being emptied.
  halvane::SetObservablePreferences(nullptr);
  ServicePreferences::ReleaseObservers();
  halvane::DiagnosticsPreferenceSeam().Reset();
  halvane::AppShutdownHooks shutdown = halvane::GetAppShutdownHooks();
  shutdown.getIntPref = halvane::DefaultAppShutdownHooks().getIntPref;
  halvane::SetAppShutdownHooks(shutdown);
  halvane::chrome::ChromeRegistryHooks chrome = halvane::chrome::GetChromeRegistryHooks();
  chrome.getStringPref = halvane::chrome::DefaultChromeRegistryHooks().getStringPref;
  halvane::chrome::SetChromeRegistryHooks(chrome);
  halvane::KelcomStartupHooks startup = halvane::GetKelcomStartupHooks();
  startup.initAllocatorPrefs = halvane::DefaultKelcomStartupHooks().initAllocatorPrefs;
  halvane::SetKelcomStartupHooks(startup);
  // A later start of the service would otherwise find the flag set and leave the two allocator
  // groups unregistered.
  sAllocatorPrefsRegistered = false;
}
