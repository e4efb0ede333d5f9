/*
 * Records whether the parent process was started for a named background task, hands that task to
 * its manager, and looks after the profile directory the task uses. Init stores the name in one
 * reference-counted object, and the static queries read it from there, reporting no task when the
 * object is absent. The two creation functions store the directory and whether it is temporary;
 * Shutdown uses both to decide on removal, then drops the object. Init must come before the first
 * GetSingleton call, which otherwise creates an object without a task.
 */
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "toolkit/profiles/ProfileDirectoryLock.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/VREMain.h"

namespace halvane {

namespace {

LazyLogModuleHandle sBackgroundTasksLog("BackgroundTasks");

// A directory's path for the log, as UTF-8.
bqCString PathForLog(bqIFile* aDir) {
  // A null directory or a failing GetPath gives an empty string, so log calls need no error
  // handling of their own.
  bqString path;
  bqCString path8;
  if (aDir && BQ_SUCCEEDED(aDir->GetPath(path))) {
    (void)AppendUtf16AsUtf8(path8, path.get(), path.Length(), 0);  // only for the log
  }
  return path8;
}

// Holds one counted reference, taken in Init and released in Shutdown.
BackgroundTasks* sSingleton = nullptr;

}  // namespace

BQ_IMPL_ISUPPORTS(BackgroundTasks, bqIBackgroundTasks)

BackgroundTasks::BackgroundTasks(const std::optional<bqCString>& aTaskName) : mTaskName(aTaskName) {
  if (aTaskName) {
    HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Created background task: %s", aTaskName->get());
  }
}

// May run only once before Shutdown. A second call stops the process, also when the existing
// object was made by GetSingleton without a name.
void BackgroundTasks::Init(const std::optional<bqCString>& aTaskName) {
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  HLV_RELEASE_ASSERT(!sSingleton, "BackgroundTasks singleton already initialized");
  sSingleton = new BackgroundTasks(aTaskName);
  sSingleton->AddRef();
}

bqISupports* BackgroundTasks::GetSingleton() {
  // Without an earlier Init the process counts as not running a task. Outside the parent process
  // the assertion in Init stops the process.
  if (!sSingleton) Init(std::nullopt);
  HLV_RELEASE_ASSERT(sSingleton, "BackgroundTasks singleton should have been initialized");
  // This reference belongs to the caller; the one from Init stays with sSingleton.
  sSingleton->AddRef();
  return static_cast<bqIBackgroundTasks*>(sSingleton);
}

bqresult BackgroundTasks::GetIsBackgroundTaskMode(bool* aResult) {
  *aResult = mTaskName.has_value();
  return BQ_OK;
}

bqresult BackgroundTasks::GetBackgroundTaskName(bqAString& aName) {
  if (!mTaskName) {
    // A void string means that there is no task, which differs from a task with an empty name.
    aName.SetVoid(true);
    return BQ_OK;
  }
  aName.Truncate();
  for (uint32_t i = 0; i < mTaskName->Length(); ++i) {
    // Going through uint8_t prevents sign extension where char is signed: byte 0xE9 becomes
    // 0x00E9, not 0xFFE9.
    aName.AppendChar(char16_t(uint8_t(mTaskName->get()[i])));
  }
  return BQ_OK;
}

// The reverse of GetBackgroundTaskName: a void name ends task mode, while an empty one still
// counts as a task. A profile directory already created stays recorded.
bqresult BackgroundTasks::OverrideBackgroundTaskNameForTesting(const bqAString& aName) {
  if (aName.IsVoid()) {
    mTaskName.reset();
    return BQ_OK;
  }
  bqCString narrow;
  // Keeps only the low byte of each character, so names above 0xFF do not survive the round trip.
  for (uint32_t i = 0; i < aName.Length(); ++i) narrow.AppendChar(char(aName.get()[i]));
  mTaskName = narrow;
  return BQ_OK;
}

// Returns a copy and, unlike GetSingleton, never creates the object, so it can be asked before
// Init.
std::optional<bqCString> BackgroundTasks::GetTaskName() {
  if (!VRE_IsParentProcess() || !sSingleton) return std::nullopt;
  return sSingleton->mTaskName;
}

bool BackgroundTasks::InBackgroundTaskMode() { return GetTaskName().has_value(); }

// The listed tasks keep their profile between runs; any other name gets a temporary one. Adding a
// name here also changes which creation function may be called for it, as each asserts its own
// kind.
bool BackgroundTasks::IsEphemeralTaskName(const bqACString& aName) {
  for (const char* name : {"backgroundupdate", "defwatch", "message", "not_ephemeral_profile"}) {
    if (aName.EqualsCStr(name)) return false;
  }
  return true;
}

// Independent of the profile kind: shouldprocessupdates counts as an updating task although its
// profile is temporary.
bool BackgroundTasks::IsUpdatingTask(const bqACString& aName) {
  return aName.EqualsLiteral("backgroundupdate") || aName.EqualsLiteral("shouldprocessupdates");
}

bqresult BackgroundTasks::RunBackgroundTask(bqICommandLine* aCommandLine) {
  std::optional<bqCString> name = GetTaskName();
  if (!name) return BQ_ERROR_NOT_AVAILABLE;
  bqCOMPtr<bqIBackgroundTasksManager> manager;
  (void)CallGetService("@halvane/backgroundtasksmanager;1",
                       getter_AddRefs(manager));  // a missing manager stops the process below
  HLV_RELEASE_ASSERT(manager, "Could not get background tasks manager service");
  bqString task;
  // Widened byte by byte, the same way as in GetBackgroundTaskName.
  for (uint32_t i = 0; i < name->Length(); ++i) task.AppendChar(char16_t(uint8_t(name->get()[i])));
  bqCOMPtr<bqICommandLine> commandLine = aCommandLine;
  // The task starts from the event loop after this function has returned, so the result tells only
  // whether the dispatch worked. The lambda's captures keep the manager and the command line alive
  // until then.
  return DelayedDispatchToCurrentThread(NewRunnableFunction("BackgroundTasks::RunBackgroundTask",
                                                            [manager, task, commandLine] {
                                                              // The event loop has no use for the
                                                              // task's result.
                                                              (void)manager->RunBackgroundTaskNamed(
                                                                  task, commandLine);
                                                            }),
                                        100);
}

// The install hash "ABC" and the task "message" give "OrlestBackgroundTask-ABC-message". Calling
// it without a task stops the process.
bqCString BackgroundTasks::ProfileDirectoryPrefix(const bqACString& aInstallHash) {
  std::optional<bqCString> name = GetTaskName();
  HLV_RELEASE_ASSERT(name.has_value(), "isSome()");
  bqCString prefix("OrlestBackgroundTask-");
  prefix.AppendString(aInstallHash);
  prefix.AppendChar('-');
  prefix.AppendString(*name);
  return prefix;
}

// The first successful call purges old directories, creates a new one and remembers it; later
// calls return a copy of the remembered one.
bqresult BackgroundTasks::CreateEphemeralProfileDirectory(bqIFile* aRoot, const bqACString& aPrefix,
                                                          bqIFile** aResult) {
  if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
  HLV_RELEASE_ASSERT(sSingleton, "BackgroundTasks singleton should have been initialized");
  // Worked out on each call because the task name can be overridden, and kept for Shutdown, which
  // does not look at the name again.
  sSingleton->mIsEphemeralProfile =
      sSingleton->mTaskName && IsEphemeralTaskName(*sSingleton->mTaskName);
  HLV_RELEASE_ASSERT(sSingleton->mIsEphemeralProfile);
  if (!sSingleton->mTaskName) return BQ_ERROR_NOT_AVAILABLE;
  // Hands out a clone because file objects are changed in place, as AppendNative does below; a
  // caller must not be able to move the stored directory.
  if (sSingleton->mProfileDir) return sSingleton->mProfileDir->Clone(aResult);
  // Runs before the new directory exists, so the purge cannot meet it. A failure is only logged
  // and does not stop the task from getting a profile.
  if (BQ_FAILED(RemoveStaleEphemeralProfileDirectories(aRoot, aPrefix))) {
    HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
            "Error cleaning up stale ephemeral profile directories.");
  }
  bqCOMPtr<bqIFile> dir;
  // Each step runs only if the ones before it succeeded, so rv keeps the first error. The clone
  // leaves aRoot unchanged.
  bqresult rv = aRoot->Clone(getter_AddRefs(dir));
  if (BQ_SUCCEEDED(rv)) rv = dir->AppendNative(aPrefix);
  if (BQ_SUCCEEDED(rv)) rv = dir->CreateUnique(bqIFile::DIRECTORY_TYPE, 0700);
  // Taken after CreateUnique, so the stored directory has the name that was really created. Mode
  // 0700 limits it to the owner.
  if (BQ_SUCCEEDED(rv)) rv = dir->Clone(getter_AddRefs(sSingleton->mProfileDir));
  if (BQ_FAILED(rv)) {
    HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
            "Failed to create ephemeral profile directory!");
    return rv;
  }
  HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Created ephemeral profile directory: %s",
          PathForLog(dir).get());
  *aResult = dir.forget();
  return BQ_OK;
}

// Unlike the ephemeral variant, this uses the fixed leaf name under the root, so later runs find
// the same directory again, and it purges nothing.
bqresult BackgroundTasks::CreateNonEphemeralProfileDirectory(bqIFile* aRoot,
                                                             const bqACString& aLeaf,
                                                             bqIFile** aResult) {
  if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
  HLV_RELEASE_ASSERT(sSingleton, "BackgroundTasks singleton should have been initialized");
  sSingleton->mIsEphemeralProfile =
      sSingleton->mTaskName && IsEphemeralTaskName(*sSingleton->mTaskName);
  HLV_RELEASE_ASSERT(!sSingleton->mIsEphemeralProfile);
  // Without a task name the flag is false and passes the assertion above, so such a call ends here
  // with an error.
  if (!sSingleton->mTaskName) return BQ_ERROR_NOT_AVAILABLE;
  if (sSingleton->mProfileDir) return sSingleton->mProfileDir->Clone(aResult);
  bqCOMPtr<bqIFile> dir;
  bool exists = false;
  bqresult rv = aRoot->Clone(getter_AddRefs(dir));
  if (BQ_SUCCEEDED(rv)) rv = dir->AppendNative(aLeaf);
  if (BQ_SUCCEEDED(rv)) rv = dir->Exists(&exists);
  // An existing directory is used as it is, with its contents.
  if (BQ_SUCCEEDED(rv) && !exists) rv = dir->Create(bqIFile::DIRECTORY_TYPE, 0700, false);
  if (BQ_SUCCEEDED(rv)) rv = dir->Clone(getter_AddRefs(sSingleton->mProfileDir));
  if (BQ_FAILED(rv)) {
    HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
            "Failed to create non-ephemeral profile directory!");
    return rv;
  }
  HLV_LOG(sBackgroundTasksLog, LogLevel::Info,
          "Non-ephemeral profile directory existed or was created: %s", PathForLog(dir).get());
  *aResult = dir.forget();
  return BQ_OK;
}

// Fails only when the root cannot be listed. Problems with single directories are logged and
// skipped.
bqresult BackgroundTasks::RemoveStaleEphemeralProfileDirectories(bqIFile* aRoot,
                                                                 const bqACString& aPrefix) {
  // In milliseconds, so one minute unless the setting changes it.
  int64_t staleAgeMs = 60000;
  bool always = false;
  // Unset or empty keeps the default. "5000" sets five seconds, "-1" falls back to the default
  // with a warning, and "always" and "never" are tried only after the text fails to parse as a
  // number. Anything else, including a number out of range, also keeps the default.
  if (const char* setting = getenv("HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES");
      setting && *setting) {
    int64_t value = 0;
    if (ParseWholeNumber(setting, 10, INT64_MIN, INT64_MAX, &value)) {
      if (value >= 0) {
        HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Setting stale profile age to %sms", setting);
        staleAgeMs = value;
      } else {
        HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
                "HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES is set less than 0, using default "
                "timeout instead.");
      }
    } else if (!strcmp(setting, "always")) {
      HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Deleting profiles regardless of age.");
      always = true;
    } else if (!strcmp(setting, "never")) {
      HLV_LOG(sBackgroundTasksLog, LogLevel::Info,
              "Skipping cleanup of stale background task profiles.");
      return BQ_OK;
    } else {
      HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
              "HLV_BACKGROUNDTASKS_PURGE_STALE_PROFILES is set to invalid value, using default "
              "timeout instead.");
    }
  }
  bqCOMPtr<bqIDirectoryEnumerator> entries;
  BQ_TRY(aRoot->GetDirectoryEntries(getter_AddRefs(entries)));
  int removed = 0;
  // Counts successful removals only; skipped and failed entries do not use up the limit. Whatever
  // remains after five is left for a later call.
  while (removed < 5) {
    bqCOMPtr<bqIFile> entry;
    if (BQ_FAILED(entries->GetNextFile(getter_AddRefs(entry))) || !entry) break;
    bqCString leaf;
    // The prefix match keeps the purge away from everything else in the root.
    if (BQ_FAILED(entry->GetNativeLeafName(leaf)) || !leaf.StartsWithString(aPrefix)) continue;
    if (!always) {
      int64_t modified = 0;
      if (BQ_FAILED(entry->GetLastModifiedTime(&modified))) {
        HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
                "Skipping deletion of %s, unable to retrieve when profile was last modified.",
                leaf.get());
        continue;
      }
      // KT_Now counts microseconds, so the division brings it to the milliseconds of the other two
      // values. With the default, a directory changed 45 seconds ago is kept (45000 < 60000), and
      // one changed exactly 60 seconds ago is removed.
      if (KT_Now() / 1000 - modified < staleAgeMs) {
        HLV_LOG(sBackgroundTasksLog, LogLevel::Debug,
                "Skipping deletion of %s, profile is not yet stale.", leaf.get());
        continue;
      }
    }
    {
      // The lock is only a probe and is released again before the removal. A profile that cannot
      // be locked, for instance because another process holds it, is left alone.
      ProfileDirectoryLock lock;
      if (BQ_FAILED(lock.Lock(entry, nullptr)) || BQ_FAILED(lock.Unlock())) {
        HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
                "Skipping deletion of %s, unable to lock/unlock profile.", leaf.get());
        continue;
      }
    }
    // Read before the removal so that both messages can name the directory.
    const bqCString path8 = PathForLog(entry);
    if (BQ_SUCCEEDED(entry->Remove(true))) {
      HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Removed stale ephemeral profile directory: %s",
              path8.get());
      ++removed;
    } else {
      HLV_LOG(sBackgroundTasksLog, LogLevel::Warning,
              "Error removing stale ephemeral profile directory: %s", path8.get());
    }
  }
  return BQ_OK;
}

// The directory and the flag live in the singleton, so the profile is dealt with before the object
// is released.
void BackgroundTasks::Shutdown() {
  HLV_RELEASE_ASSERT(VRE_IsParentProcess());
  HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Shutdown");
  if (sSingleton && sSingleton->mProfileDir) {
    const char* keep = getenv("HLV_BACKGROUNDTASKS_NO_REMOVE_PROFILE");
    // Any non-empty value keeps the profile, even "0".
    if (!keep || !*keep) {
      // Uses the flag stored at creation, so a later change of the task name does not affect
      // whether the directory is deleted.
      if (sSingleton->mIsEphemeralProfile) {
        HLV_LOG(sBackgroundTasksLog, LogLevel::Info, "Removing profile: %s",
                PathForLog(sSingleton->mProfileDir).get());
        (void)sSingleton->mProfileDir->Remove(true);  // a leftover is purged by a later task
      } else {
        HLV_LOG(sBackgroundTasksLog, LogLevel::Debug, "Not removing non-ephemeral profile: %s",
                PathForLog(sSingleton->mProfileDir).get());
      }
    }
  }
  // Gives up only the static reference; objects handed out by GetSingleton live on with their
  // holders. Once the pointer is null, GetTaskName reports no task and Init may run again.
  if (sSingleton) sSingleton->Release();
  sSingleton = nullptr;
}

}  // namespace halvane
