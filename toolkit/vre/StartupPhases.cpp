// The start-up phase (profile selection, lock, updates, the compatibility record and the caches)
// and the run phase (the profile's announcement, the command line and the main loop).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <utility>
#include <vector>

#include "intl/locale/OSLocalePreferences.h"
#include "ipc/duvurova/src/base/CommandLine.h"
#include "ipc/mscom/ORPCMarkerHook.h"
#include "kelcom/build/CommandLineSwitch.h"
#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqCategoryManager.h"
#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqINIParser.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqProcess.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "security/sandbox/win/src/SandboxBroker.h"
#include "security/sandbox/win/src/SandboxLevels.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/components/backgroundtasks/BackgroundTasksManager.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/components/startup/bqIAppStartup.h"
#include "toolkit/profiles/ProfileResetCleanup.h"
#include "toolkit/profiles/bqToolkitProfileService.h"
#include "toolkit/vre/CompatibilityFile.h"
#include "toolkit/vre/ConsoleServices.h"
#include "toolkit/vre/CrashReporterHooks.h"
#include "toolkit/vre/DllServices.h"
#include "toolkit/vre/LauncherRegistryInfo.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/StartupNeighbours.h"
#include "toolkit/vre/StartupTimeline.h"
#include "toolkit/vre/UpdateDriver.h"
#include "toolkit/vre/UpdateLock.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "toolkit/vre/bqCommandLine.h"
#include "toolkit/vre/bqIProfileMigrator.h"
#include "vazazar/base/bqIIOService.h"

namespace halvane {

RefPtr<RemoteInstanceService> gRemoteServiceRef;
// Held from early in StartupPhase until this instance can be reached or gives up: it is dropped
// after the command line is forwarded, when a lock or manager message is shown, or once RunPhase
// has started the remote server.
RefPtr<StartupLock> gStartupLockRef;
// Set by the option or the restart environment and dropped when the selection has just created a
// profile. RunPhase reads it to decide on importing from the old profile and cleaning it up.
bool gResetProfileRequested = false;
bool gMigrationRequested = false;
// The profile that a reset replaces, kept by StartupPhase for RunPhase; null without a reset.
RefPtr<bqIToolkitProfile> gProfileBeingReset;
// Stays empty unless the start-up information says that the window title is a shortcut's path.
bqString gLaunchShortcut;

namespace {

// An empty value counts as unset, so an entry such as "HLV_RESET_PROFILE_RESTART=" switches the
// request off.
bool EnvironmentNonEmpty(const char* aName) {
  const char* value = getenv(aName);
  return value && *value;
}

// Removes the exact form of an option and tells whether it was there.
bool TakeOption(const char* aName) {
  // With any result but 1 the argument list is left untouched.
  if (CommandLineOptionPresent(aName) != 1) return false;
  // Only the removal is wanted: the option is known to be there.
  (void)CheckCommandLineSwitch(gEngineArgc, gEngineArgv, aName, nullptr, kCheckArgRemove);
  return true;
}

// These two results end the start without an error: StartupPhase sets the exit flag and returns 0.
bool ExitsQuietly(bqresult aRv) {
  return aRv == BQ_ERROR_LAUNCHED_CHILD_PROCESS || aRv == BQ_ERROR_ABORT;
}

enum class NoUpdatesReason {
  DevToolsLaunching = 0,
  NotAnUpdatingTask,
  OtherInstanceRunning,
  FirstStartup
};

// The last case leaves the switch, so the function has a return on every path. The names end up in
// the test entry that StartupPhase writes.
const char* NoUpdatesReasonName(NoUpdatesReason aReason) {
  switch (aReason) {
    case NoUpdatesReason::DevToolsLaunching:
      return "DevToolsLaunching";
    case NoUpdatesReason::NotAnUpdatingTask:
      return "NotAnUpdatingTask";
    case NoUpdatesReason::OtherInstanceRunning:
      return "OtherInstanceRunning";
    case NoUpdatesReason::FirstStartup:
      break;
  }
  return "FirstStartup";
}

// Sets *aReason only when it returns true. The first match wins, so a first start-up is reported
// as such even when it is also a background task.
bool ShouldNotProcessUpdates(bqVREDirProvider* aProvider, NoUpdatesReason* aReason) {
  if (CommandLineOptionPresent("first-startup") == 1) {
    *aReason = NoUpdatesReason::FirstStartup;
    return true;
  }
  const char* chrome = nullptr;
  // Only this exact address stops the updates; another chrome argument does not.
  if (CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "chrome", &chrome) == ArgResult::Found &&
      chrome &&
      !strcmp(chrome, "chrome://devtools/content/framework/browser-toolbox/window.html")) {
    *aReason = NoUpdatesReason::DevToolsLaunching;
    return true;
  }
  std::optional<bqCString> task = BackgroundTasks::GetTaskName();
  // A start that is not a background task is done here; the search for other instances below
  // concerns updating tasks alone.
  if (!task) return false;
  if (!BackgroundTasks::IsUpdatingTask(*task)) {
    *aReason = NoUpdatesReason::NotAnUpdatingTask;
    return true;
  }
  bqCOMPtr<bqIFile> program;
  bool persistent = false;
  // Without the program's path no reason can be found. StartupPhase then asks for the same file
  // itself and fails there.
  if (BQ_FAILED(aProvider->GetFile("VREExeF", &persistent, getter_AddRefs(program)))) return false;
  RefPtr<bqUpdateSyncManager> sync = new bqUpdateSyncManager(program);
  bool otherInstance = false;
  // A check that fails counts as no other instance, and the update goes on.
  if (BQ_SUCCEEDED(sync->IsOtherInstanceRunning(&otherInstance)) && otherInstance) {
    *aReason = NoUpdatesReason::OtherInstanceRunning;
    return true;
  }
  return false;
}

}  // namespace

// The first file that parses decides alone: an override.ini without the key still hides
// distribution.ini. Only the first character of the value counts, so "0", "false" and "False"
// switch the migrator off, while "no", an empty value or a missing key leave it on.
bool ProfileMigratorSwitchedOff(bqIFile* aOverrideDir, bqIFile* aDistributionDir) {
  bqINIParser_internal parser;
  bool parsed = false;
  for (auto [dir, leaf] : {std::pair{aOverrideDir, u"override.ini"},
                           std::pair{aDistributionDir, u"distribution.ini"}}) {
    bqCOMPtr<bqIFile> file;
    bqString path;
    // Append changes the object it is called on, so it works on a clone and the caller's directory
    // stays as it is. A null directory is skipped.
    if (dir && BQ_SUCCEEDED(dir->Clone(getter_AddRefs(file))) &&
        BQ_SUCCEEDED(file->Append(bqDependentString(leaf))) && BQ_SUCCEEDED(file->GetPath(path)) &&
        BQ_SUCCEEDED(parser.ParseFile(path.get()))) {
      parsed = true;
      break;
    }
  }
  bqCString value;
  if (!parsed || BQ_FAILED(parser.GetValue("VRE", "EnableProfileMigrator", value)) ||
      value.IsEmpty()) {
    return false;
  }
  const char first = value.get()[0];
  return first == '0' || first == 'F' || first == 'f';
}

namespace {

// The migrator imports into the new profile; after a reset it imports from the old one.
void RunProfileMigrator(bqVREDirProvider* aProvider) {
  // The migrator the application ships is a script component; without a script context it cannot
  // be made and nothing is imported.
  bqCOMPtr<bqIProfileMigrator> migrator;
  if (BQ_FAILED(
          CallCreateInstance("@halvane/toolkit/profile-migrator;1", getter_AddRefs(migrator))) ||
      !migrator) {
    return;
  }
  // Both stay empty when there is no old profile to import from, as with a plain migration.
  bqCString key;
  bqCString profilePath;
  bqCOMPtr<bqIFile> oldRoot;
  if (gResetProfileRequested && gProfileBeingReset &&
      BQ_SUCCEEDED(gProfileBeingReset->GetRootDir(getter_AddRefs(oldRoot)))) {
    bqString path;
    if (BQ_SUCCEEDED(oldRoot->GetPath(path))) {
      (void)AppendUtf16AsUtf8(profilePath, path.get(), path.Length(), 0);  // no memory aborts
    }
    // Starts out void, so it reads as "no store" unless GetStoreID fills it in.
    bqCString storeID(VoidCStringSingleton());
    (void)gProfileBeingReset->GetStoreID(storeID);  // void: the profile belongs to no store
    if (storeID.IsVoid()) {
      key.AssignLiteral("orlest");
    } else {
      key.AssignLiteral("quillfin-selectable-profile");
      // The store ID and the old path go into the environment before Migrate is called, so they
      // are there for it to read.
      bqCString entry("SELECTABLE_PROFILE_RESET_STORE_ID=");
      entry.AppendString(storeID);
      PutEnvironmentEntry(entry.get());
      entry.AssignLiteral("SELECTABLE_PROFILE_RESET_PATH=");
      entry.AppendString(profilePath);
      PutEnvironmentEntry(entry.get());
    }
  }
  (void)migrator->Migrate(aProvider, key, profilePath);  // the migrator reports its own failures
}

}  // namespace

// Setting the owning pointer to null is therefore enough to release the lock, which StartupPhase
// relies on when it resets a profile.
HeldProfileLock::~HeldProfileLock() { Unlock(); }

// May be called more than once: after the first call there is no lock left and nothing happens.
void HeldProfileLock::Unlock() {
  if (!mLock) return;
  (void)mLock->Unlock();  // an unlocked lock has nothing more to give up
  mLock = nullptr;
}

// The time is available only while the lock is held.
bqresult HeldProfileLock::GetReplacedLockTime(int64_t* aTime) {
  if (!mLock) return BQ_ERROR_NOT_AVAILABLE;
  return mLock->GetReplacedLockTime(aTime);
}

// Puts "NAME=path" into the environment for a process started later. A null file, or one without a
// path, leaves the variable as it was.
void ExportFilePathToEnvironment(const char* aName, bqIFile* aFile) {
  bqString path;
  if (!aFile || BQ_FAILED(aFile->GetPath(path))) return;
  bqCString entry(aName);
  entry.AppendChar('=');
  bqCString utf8;
  for (uint32_t i = 0; i < path.Length(); ++i) {
    // Profile paths come from this process's own directories; non-ASCII goes through UTF-8.
    const char16_t c = path.get()[i];
    if (c < 0x80) {
      utf8.AppendChar(char(c));
    } else {
      char buffer[8];
      int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(&c), 1, buffer,
                                  sizeof(buffer), nullptr, nullptr);
      utf8.AppendChars(buffer, n > 0 ? size_t(n) : 0);
    }
  }
  entry.AppendString(utf8);
  PutEnvironmentEntry(entry.get());
}

// Brings the registration with Windows in line with the preference and acts only when the two
// differ. RunPhase calls it once directly and registers it as the preference's callback; neither
// argument is used.
void UpdateApplicationRestartRegistration(const char*, void*) {
  DWORD size = 0;
  DWORD flags = 0;
  // With a null buffer the call serves only to tell whether a registration exists. Success counts
  // as registered, and so does any error other than the two tested below.
  const HRESULT current =
      GetApplicationRestartSettings(GetCurrentProcess(), nullptr, &size, &flags);
  const bool registered = current != HRESULT_FROM_WIN32(ERROR_NOT_FOUND) && current != E_INVALIDARG;
  const bool wanted = Preferences::GetBoolOr("toolkit.winRegisterApplicationRestart", false);
  if (wanted && !registered) {
    // The operating system starts the program itself, so the program is not part of the line.
    std::vector<const char*> args;
    // The marker goes first and the relaunch arguments follow without the program: a relaunch list
    // of app, -a, b gives the line "-os-restarted -a b".
    args.push_back("-os-restarted");
    for (int i = 1; i < gRelaunchArgc; ++i) args.push_back(gRelaunchArgv[i]);
    // The list is passed without a count, so its end has to be marked by a null.
    args.push_back(nullptr);
    bqString line;
    if (bqProcess::BuildCommandLine(args.data(), line, CP_UTF8) == 0) {
      // A refused registration leaves the process without a restart after an update.
      (void)RegisterApplicationRestart(reinterpret_cast<PCWSTR>(line.get()),
                                       RESTART_NO_CRASH | RESTART_NO_HANG);
    }
  } else if (!wanted && registered) {
    (void)UnregisterApplicationRestart();  // cannot fail here
  }
}

// True means that the marker was already there, which StartupPhase reads as a crash during the
// last start. The local directory must have been chosen before.
bool VREMain::MarkStartupIncomplete() { return CreateIncompleteStartupMarker(mProfileLocalDir); }

// Chooses the profile, hands over to a running instance if there is one, applies updates, locks
// the profile and checks its version and caches. A return of 0 with *aExitFlag false means that
// RunPhase may follow, with the profile locked and its directories set; each other return ends the
// start with that code.
int VREMain::StartupPhase(bool* aExitFlag, uint8_t* aStartupFlags) {
  *aExitFlag = false;
  const vre::StartupNeighbours& neighbours = vre::GetStartupNeighbours();
  neighbours.startMainThreadIOObserver(mAppDataRecord->engineDirectory);
  // The heap's termination on corruption has no counterpart here.
  STARTUPINFOW startupInfo = {};
  startupInfo.cb = sizeof(startupInfo);
  GetStartupInfoW(&startupInfo);
  // With the first flag the title holds the path of the shortcut; with the second it holds an
  // application ID, which must not be taken for a path.
  if ((startupInfo.dwFlags & STARTF_TITLEISLINKNAME) &&
      !(startupInfo.dwFlags & STARTF_TITLEISAPPID) && startupInfo.lpTitle) {
    gLaunchShortcut.AssignChars(startupInfo.lpTitle);
  }

  if (getenv("HLV_RUN_GTEST")) {
    puts("TEST-UNEXPECTED-FAIL | gtest | Not compiled with enable-tests");
    *aExitFlag = true;
    return 1;
  }
  // The bits gathered in *aStartupFlags are passed on to the downgrade check, which puts them into
  // its ping.
  if (BackgroundTasks::InBackgroundTaskMode()) *aStartupFlags |= kBackgroundTaskMode;
  // A headless start does not offer its command line to a running instance; it needs a profile of
  // its own.
  if (EnvironmentNonEmpty("HLV_HEADLESS")) mNoRemoteClient = true;
  gRemoteServiceRef = RemoteInstanceService::GetOrCreate();
  gRemoteServiceRef->SetProgramName(
      bqDependentCString(mAppDataRecord->remotingName ? mAppDataRecord->remotingName : ""));
  // Taken before a profile is chosen, so that of two instances started together the second waits
  // until the first can be reached or has ended.
  gStartupLockRef = gRemoteServiceRef->LockStartup();

  bool canRun = false;
  if (BQ_FAILED(mNativeSupport->Start(&canRun)) || !canRun) return 1;

  if (TakeOption("test-launch-without-hang")) {
    *aExitFlag = true;
    return 0;
  }

  mProfileService = bqToolkitProfileService::GetOrCreate().get();
  if (!mProfileService) {
    (void)ShowProfileMissingDialog(mNativeSupport);  // the start fails either way
    return 1;
  }
  mProfileLocalDir = nullptr;
  mProfileDir = nullptr;
  StartupMilestones::Mark(StartupMilestones::SELECT_PROFILE);

  // A restart made for a reset asks for the import as well. The reset-profile option alone does
  // not, which matters for profiles with a store ID below.
  if (EnvironmentNonEmpty("HLV_RESET_PROFILE_RESTART")) {
    gResetProfileRequested = true;
    gMigrationRequested = true;
  }
  if (TakeOption("reset-profile")) gResetProfileRequested = true;
  if (TakeOption("migration")) gMigrationRequested = true;
  if (TakeOption("uninstaller-profile-refresh"))
    PutEnvironmentEntry("HLV_UNINSTALLER_PROFILE_REFRESH=1");

  static constexpr char kManagerDialog[] =
      "chrome://hlvapps/content/profile/profileSelection.xhtml";
  static constexpr char kManagerMarker[] = "VRE_RESTARTED_BY_PROFILE_MANAGER=1";
  bqToolkitProfileService* service = static_cast<bqToolkitProfileService*>(mProfileService.get());
  bqToolkitProfileService::StartupSelection selection;
  bqresult rv;
  if (EnvironmentNonEmpty("VRE_RESTART_TO_PROFILE_MANAGER")) {
    rv = ShowProfileManager(mNativeSupport, kManagerDialog, kManagerMarker);
  } else {
    rv =
        service->SelectStartupProfile(gEngineArgc, gEngineArgv, gResetProfileRequested, &selection);
    if (rv == BQ_ERROR_SHOW_PROFILE_MANAGER) {
      rv = ShowProfileManager(mNativeSupport, kManagerDialog, kManagerMarker);
    } else if (BQ_SUCCEEDED(rv)) {
      // A profile made by this very selection has nothing to reset and needs no import on request,
      // so both wishes are dropped.
      if (selection.mDidCreate) {
        gResetProfileRequested = false;
        gMigrationRequested = false;
      } else if (gResetProfileRequested) {
        bqCString storeID(VoidCStringSingleton());
        if (selection.mProfile) (void)selection.mProfile->GetStoreID(storeID);
        // A reset needs a profile to replace, and one that belongs to a store is reset only
        // together with a migration: reset-profile alone aborts there, reset-profile with
        // migration goes on.
        if (!selection.mProfile || (!storeID.IsVoid() && !gMigrationRequested)) rv = BQ_ERROR_ABORT;
      }
      // From here on a successful selection has a root directory, so mProfileDir can be used
      // without a null test.
      if (BQ_SUCCEEDED(rv) && !selection.mRootDir) rv = BQ_ERROR_ABORT;
    }
  }
  if (ExitsQuietly(rv)) {
    *aExitFlag = true;
    return 0;
  }
  if (BQ_FAILED(rv)) {
    (void)ShowProfileMissingDialog(mNativeSupport);  // the start fails either way
    return 1;
  }
  mProfileDir = selection.mRootDir;
  mProfileLocalDir = selection.mLocalDir;
  // Null when the selection gave only directories; the lock is then taken on these.
  RefPtr<bqIToolkitProfile> profile = selection.mProfile.get();

  // Another instance running this profile takes the command line instead.
  if (gRemoteServiceRef) {
    bqString rootPath;
    if (BQ_SUCCEEDED(mProfileDir->GetPath(rootPath))) {
      bqCString rootPath8;
      (void)AppendUtf16AsUtf8(rootPath8, rootPath.get(), rootPath.Length(), 0);  // no memory aborts
      // Instances are looked up by the profile's path, so two starts with the same directory find
      // each other whatever the profile is called.
      gRemoteServiceRef->SetProfileName(rootPath8);
      if (!mNoRemoteClient) {
        gRemoteServiceRef->SetCommandLine(gEngineArgc, gEngineArgv);
        rv = gRemoteServiceRef->ForwardCommandLine();
        bqCString profileName;
        // When no instance answers to the path, the profile's name is tried once. The path is put
        // back afterwards, because it is the name this instance keeps for the rest of its run.
        if (rv == BQ_ERROR_NOT_AVAILABLE && profile &&
            BQ_SUCCEEDED(profile->GetName(profileName))) {
          gRemoteServiceRef->SetProfileName(profileName);
          rv = gRemoteServiceRef->ForwardCommandLine();
          gRemoteServiceRef->SetProfileName(rootPath8);
        }
        // The other instance has taken over the command line, so this process has nothing left to
        // do.
        if (BQ_SUCCEEDED(rv)) {
          gStartupLockRef = nullptr;
          *aExitFlag = true;
          return 0;
        }
        // A command line refused as invalid ends the start with 1. On any other failure this
        // instance carries on as the one that runs.
        if (rv == BQ_ERROR_INVALID_ARG) {
          gStartupLockRef = nullptr;
          return 1;
        }
      }
    }
  }

  // Restart pid: wait for the process that asked for this start to end.
  if (CommandLineOptionPresent("restart-pid") == 1 &&
      !TakeOption("test-only-automatic-restart-no-wait")) {
    *aStartupFlags |= kRestartPidGiven;
    const char* pidText = nullptr;
    int64_t pid = 0;
    // The option and its value are removed from the arguments. The value must be a decimal number
    // from 1 to 4294967295; 0, text or a missing value sets the invalid flag and no wait takes
    // place.
    if (CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "restart-pid", &pidText,
                               kCheckArgRemove) == ArgResult::Found &&
        ParseWholeNumber(pidText, 10, 0, UINT32_MAX, &pid) && pid != 0) {
      fprintf(stderr, "*** MaybeWaitForProcessExit: launched pidDWORD = %u ***\n", unsigned(pid));
      // SYNCHRONIZE is the only right that waiting needs. A process that cannot be opened, for
      // instance because it has already ended, is noted as a failed wait too.
      HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
      if (!process) {
        *aStartupFlags |= kRestartPidWaitFailed;
      } else {
        // The start goes on after a minute at most, even if the other process is still there; only
        // the flag records it.
        if (WaitForSingleObject(process, 60000) != WAIT_OBJECT_0) {
          *aStartupFlags |= kRestartPidWaitFailed;
        }
        CloseHandle(process);
      }
    } else {
      *aStartupFlags |= kRestartPidInvalid;
    }
  }

  // Updates.
  bqCOMPtr<bqIFile> updateRoot;
  bool persistent = false;
  if (BQ_FAILED(mDirectoryProvider->GetFile("UpdRootD", &persistent, getter_AddRefs(updateRoot)))) {
    (void)mDirectoryProvider->AppDirectory()->Clone(getter_AddRefs(updateRoot));  // null is fine
  }
  NoUpdatesReason noUpdates;
  // noUpdates has a value only inside this branch.
  if (ShouldNotProcessUpdates(mDirectoryProvider.get(), &noUpdates)) {
    // The option comes first in the test, so it is removed from the arguments even when the
    // variable is set as well.
    if (TakeOption("test-should-not-process-updates") ||
        EnvironmentNonEmpty("HLV_TEST_SHOULD_NOT_PROCESS_UPDATES")) {
      // For a first start-up the value reads "ShouldNotProcessUpdates(): FirstStartup". The
      // longest reason, OtherInstanceRunning, makes an entry of 83 characters, which fits.
      char entry[128];
      snprintf(entry, sizeof(entry),
               "HLV_TEST_SHOULD_NOT_PROCESS_UPDATES=ShouldNotProcessUpdates(): %s",
               NoUpdatesReasonName(noUpdates));
      PutEnvironmentEntry(entry);
    }
  } else {
    bqCOMPtr<bqIFile> program;
    bqCOMPtr<bqIFile> programDir;
    if (BQ_FAILED(mDirectoryProvider->GetFile("VREExeF", &persistent, getter_AddRefs(program))) ||
        BQ_FAILED(program->GetParent(getter_AddRefs(programDir)))) {
      return 1;
    }
    // A failed hand-over leaves the update for the next start.
    (void)ProcessUpdates(mAppDataRecord->engineDirectory, programDir, updateRoot, gRelaunchArgc,
                         gRelaunchArgv, mAppDataRecord->version, UpdateRestart::kRestart, nullptr);
  }
  // A test run ends here, after the updates and before the profile is locked.
  if (TakeOption("test-process-updates") || EnvironmentNonEmpty("HLV_TEST_PROCESS_UPDATES")) {
    PutEnvironmentEntry("HLV_TEST_PROCESS_UPDATES=");
    const char* dumpPath = nullptr;
    if (CheckCommandLineSwitch(gEngineArgc, gEngineArgv, "dump-args", &dumpPath, kCheckArgRemove) ==
            ArgResult::Found &&
        dumpPath) {
      if (FILE* dump = fopen(dumpPath, "wb")) {
        // Writes the arguments a restart would pass on, one per line and without the program, for
        // the test to compare.
        for (int i = 1; i < gRelaunchArgc; ++i) fprintf(dump, "%s\n", gRelaunchArgv[i]);
        fclose(dump);
      }
    }
    (void)WriteUpdateTestMarker(updateRoot);  // the test looks for it; nothing else to do
    *aExitFlag = true;
    return 0;
  }

  // Only a profile picked by default may still be questioned; one chosen in another way goes
  // straight to the lock.
  if (selection.mWasDefaultSelection) {
    rv = BQ_OK;
    bool startWithLast = true;
    bool showSelector = false;
    // Both flags keep the values set above when they cannot be read, so the start then goes on
    // with the default profile.
    if (BQ_SUCCEEDED(mProfileService->GetStartWithLastProfile(&startWithLast)) && !startWithLast) {
      rv = ShowProfileManager(mNativeSupport, kManagerDialog, kManagerMarker);
    } else if (profile && BQ_SUCCEEDED(profile->GetShowProfileSelector(&showSelector)) &&
               showSelector) {
      rv = ShowProfileManager(mNativeSupport, "about:profilemanager",
                              "VRE_RESTARTED_BY_PROFILE_SELECTOR=1");
    }
    if (ExitsQuietly(rv)) {
      *aExitFlag = true;
      return 0;
    }
    if (BQ_FAILED(rv)) return 1;
  }

  mHeldProfileLock = nullptr;
  rv =
      AcquireProfileLock(mNativeSupport, mProfileDir, mProfileLocalDir, profile, &mHeldProfileLock);
  if (ExitsQuietly(rv)) {
    *aExitFlag = true;
    return 0;
  }
  if (BQ_FAILED(rv)) return 1;

  if (gResetProfileRequested) {
    // The session variable tells later code how the reset came about: 1 after a restart or with a
    // migration, 0 on a first start-up, and untouched for a plain reset. The restart request is
    // cleared so that a process started from here does not reset again.
    if (EnvironmentNonEmpty("HLV_RESET_PROFILE_RESTART")) {
      PutEnvironmentEntry("HLV_RESET_PROFILE_SESSION=1");
      PutEnvironmentEntry("HLV_RESET_PROFILE_RESTART=");
    } else if (CommandLineOptionPresent("first-startup") == 1) {
      PutEnvironmentEntry("HLV_RESET_PROFILE_SESSION=0");
    } else if (gMigrationRequested) {
      PutEnvironmentEntry("HLV_RESET_PROFILE_SESSION=1");
    }
    // The old profile is given up before its replacement is made; the clean-up of the run
    // phase copies it into the backup.
    mHeldProfileLock = nullptr;
    // Remembered before profile is pointed at the replacement; RunPhase imports from it and then
    // cleans it up.
    gProfileBeingReset = profile;
    RefPtr<bqToolkitProfile> newProfile;
    if (BQ_FAILED(service->CreateResetProfile(getter_AddRefs(newProfile)))) return 1;
    mProfileDir = nullptr;
    mProfileLocalDir = nullptr;
    if (BQ_FAILED(newProfile->GetRootDir(getter_AddRefs(mProfileDir))) ||
        BQ_FAILED(newProfile->GetLocalDir(getter_AddRefs(mProfileLocalDir)))) {
      return 1;
    }
    // These paths now name the replacement, so a process started before RunPhase clears the
    // variables inherits the new profile and not the old one.
    ExportFilePathToEnvironment("VRE_PROFILE_PATH", mProfileDir);
    ExportFilePathToEnvironment("VRE_PROFILE_LOCAL_PATH", mProfileLocalDir);
    profile = newProfile.get();
    // The replacement needs a lock of its own, since the first one was given up with the old
    // profile.
    rv = AcquireProfileLock(mNativeSupport, mProfileDir, mProfileLocalDir, profile,
                            &mHeldProfileLock);
    if (ExitsQuietly(rv)) {
      *aExitFlag = true;
      return 0;
    }
    if (BQ_FAILED(rv)) return 1;
  }

  // A borrowed pointer: mHeldProfileLock stays the owner. It is set only after a possible reset,
  // which would have left it pointing to the released lock.
  gActiveProfileLock = mHeldProfileLock.get();
  bqCString version;
  // The build ID is part of the version, so another build with the same version number counts as a
  // change.
  BuildCompatibilityVersion(mAppDataRecord->version, mAppDataRecord->buildID, version);
  bqCOMPtr<bqIFile> flagFile;
  if (BQ_SUCCEEDED(mAppDataRecord->appDirectory->Clone(getter_AddRefs(flagFile)))) {
    (void)flagFile->Append(
        bqDependentString(u".purgecaches"));  // without it no flag file is looked for
  }
  // The application directory is recorded only when it is not the engine's own.
  bool sameDirs = false;
  bqIFile* appDirForRecord = mAppDataRecord->appDirectory;
  if (BQ_SUCCEEDED(appDirForRecord->Equals(mAppDataRecord->engineDirectory, &sameDirs)) &&
      sameDirs) {
    appDirForRecord = nullptr;
  }
  bool cachesOK = false;
  bool isDowngrade = false;
  bqCString lastVersion;
  const bool versionOK =
      ReadCompatibilityFile(mProfileDir, version, kOSABI, mAppDataRecord->engineDirectory,
                            appDirForRecord, flagFile, &cachesOK, &isDowngrade, lastVersion);
  HLV_RELEASE_ASSERT(!cachesOK || lastVersion.EqualsString(version),
                     "Caches cannot be good if the version has changed.");

  if (!BackgroundTasks::InBackgroundTaskMode()) {
    // RunPhase reads the profile's own preferences later, so this value does not come from its
    // prefs.js.
    const bool encryptionPref =
        Preferences::GetBoolOr("security.storage.encryption.sqlite.enabled", false);
    // 1 means that the data is encrypted while the preference is off, any other non-zero value the
    // reverse. The start ends in both cases, before anything in the profile is opened with the
    // wrong setting.
    const int mismatch = ProfileEncryptionMismatch(mProfileDir, encryptionPref);
    if (mismatch) {
      if (mismatch == 1) {
        ShowEncryptionMismatchDialog("profileEncryptedButPrefOff",
                                     "profileEncryptedButPrefOffTitle", mNativeSupport);
      } else {
        ShowEncryptionMismatchDialog("profileNotEncryptedButPrefOn",
                                     "profileNotEncryptedButPrefOnTitle", mNativeSupport);
      }
      *aExitFlag = true;
      return 0;
    }
  }

  // The option is tested first, so it leaves the arguments even when there is no downgrade.
  if (!TakeOption("allow-downgrade") && isDowngrade &&
      !EnvironmentNonEmpty("HLV_ALLOW_DOWNGRADE")) {
    rv = CheckProfileDowngrade(mProfileDir, mNativeSupport, mProfileService, lastVersion,
                               *aStartupFlags);
    if (ExitsQuietly(rv)) {
      *aExitFlag = true;
      return 0;
    }
  }

  // The directories are made known only now, once the profile is locked and the encryption and
  // version checks are past.
  if (BQ_FAILED(mDirectoryProvider->SetProfileDirectories(mProfileDir, mProfileLocalDir))) return 1;
  neighbours.setIOObserverProfileDirectory(mProfileDir);
  {
    // The dump directory moves into the profile only with crash reporting on; the crash-event
    // directory follows the profile either way.
    bqString profilePath;
    if (BQ_SUCCEEDED(mProfileDir->GetPath(profilePath))) {
      vre::GetCrashReporterHooks().useProfileForCrashes(profilePath);
    }
  }

  const bool lastStartupWasCrash = MarkStartupIncomplete();
  vre::RecordCrashAnnotation("LastStartupWasCrash", lastStartupWasCrash);
  // These reasons purge whatever the compatibility record says. The option again stands first, so
  // that it is removed in any case.
  bool purge =
      TakeOption("purgecaches") || getenv("HLV_PURGE_CACHES") || lastStartupWasCrash || gSafeModeOn;
  if (purge) {
    vre::RecordCrashAnnotation("StartupCacheValid", false);
  } else {
    // Both checks must have passed for the caches to stay: with versionOK true and cachesOK false,
    // purge becomes true and StartupCacheValid is recorded as false.
    purge = !(versionOK && cachesOK);
    vre::RecordCrashAnnotation("StartupCacheValid", !purge);
  }
  if (purge) {
    neighbours.invalidateQuotaManagerCache();
    const bool removed = RemoveStartupCacheDirectory(mProfileDir, mProfileLocalDir);
    // Written only with a purge: without one the record in the profile has just been found to
    // match. Caches that could not be removed, or a run in safe mode, are passed on in the last
    // argument.
    WriteCompatibilityFile(mProfileDir, version, kOSABI, mAppDataRecord->engineDirectory,
                           appDirForRecord, !removed || gSafeModeOn);
    // A cache file that is still there must not be read by this run.
    if (!removed) vre::GetVreServicesHooks().discardStartupCache();
  }
  // Removed after the check has used it, so that the same request does not purge the caches again
  // at the next start.
  if (flagFile) (void)flagFile->Remove(true);  // usually absent
  neighbours.countStartup("startup");
  return 0;
}

// Finishes what needs the component model, announces the start to observers, opens the first
// windows and stays in the main loop until the application ends. The steps build on each other,
// and an essential one that fails returns at once; stopReports still runs then.
bqresult VREMain::RunPhase() {
  RefPtr<DllServices> dllServices(DllServices::Get());
  if (dllServices) dllServices->StartUntrustedModulesProcessor(false);
  // Module-load reports stop before the component model shuts down, however the phase ends.
  struct StopModuleLoadReports {
    // A reference to the local variable, so that the destructor also drops the phase's own
    // reference once the reports are off.
    RefPtr<DllServices>& mServices;
    ~StopModuleLoadReports() {
      if (mServices) mServices->DisableFull();
      mServices = nullptr;
    }
  } stopReports{dllServices};
  // COM calls of the main thread get profiler markers, now or once the profiler starts.
  mscom::InstallORPCMarkerHook();
  // The component model must be running by now; without it or its window creator nothing below can
  // work.
  if (!mComponentScope || BQ_FAILED(mComponentScope->InstallWindowCreator(mNativeSupport))) {
    return BQ_ERROR_FAILURE;
  }
  const vre::CrashReporterHooks& crash = vre::GetCrashReporterHooks();
  (void)crash.recordCPUInfoInBackground();  // crash reporting off: nothing to record into
  {
    bqCString channel;
    // Read from the default values only, so a value set by the user does not change the channel in
    // a crash report.
    if (BQ_SUCCEEDED(
            Preferences::GetCStringInto("app.update.channel", channel, PrefValueKind::Default))) {
      vre::RecordCrashAnnotation("ReleaseChannel", channel);
    }
    crash.switchContextHeapOption(
        Preferences::GetBoolOr("toolkit.mayday.include_context_heap", false));
  }
  // Automatic management is switched off before the service goes offline, so that it does not
  // bring itself back online.
  if (mOfflineAtStart) {
    bqCOMPtr<bqIIOService> io;
    if (BQ_SUCCEEDED(CallGetService("@halvane/network/io-service;1", getter_AddRefs(io))) && io) {
      (void)io->SetManageOfflineStatus(false);  // both only fail once the service shuts down
      (void)io->SetOffline(true);
    }
  }
  if (!mForcedQuicOrigin.IsEmpty()) {
    bqCString entry("HLV_FORCE_QUIC_ON=");
    entry.AppendString(mForcedQuicOrigin);
    PutEnvironmentEntry(entry.get());
  }

  {
    // The libraries the start-up will load are read ahead, as the launcher's records say.
    DllPrefetchExperimentRegistryInfo prefetch;
    const DllPrefetchMode mode = prefetch.GetAlteredDllPrefetchMode();
    if (mode != DllPrefetchMode::kNoReadAhead && !getenv("VRE_NO_DLL_READAHEAD")) {
      bqString engineDirectory;
      // The path is handed to the task only for the altered list; in the other modes, or when it
      // cannot be read, a void string takes its place.
      if (mode != DllPrefetchMode::kAlteredList ||
          BQ_FAILED(mAppDataRecord->engineDirectory->GetPath(engineDirectory))) {
        engineDirectory.SetVoid(true);
      }
      // Without background threads the libraries are simply read when loaded.
      (void)BQ_DispatchBackgroundTask(NewDllReadAheadTask(engineDirectory));
    }
  }

  if (gMigrationRequested) {
    // The override file is looked for in the application's directory and, if there is none, in the
    // engine's.
    bqIFile* overrideDir = mAppDataRecord->appDirectory ? mAppDataRecord->appDirectory.get()
                                                        : mAppDataRecord->engineDirectory.get();
    bqCOMPtr<bqIFile> distributionDir;
    bool persistent = false;
    (void)mDirectoryProvider->GetFile("VREAppDist", &persistent,
                                      getter_AddRefs(distributionDir));  // null: no distribution
    if (ProfileMigratorSwitchedOff(overrideDir, distributionDir)) gMigrationRequested = false;
  }
  // Needs both the application's flag and a request. It runs before prefs.js is read below, so
  // preferences that the import puts there still count in this run.
  if ((mAppDataRecord->flags & EngineAppData::kEnableProfileMigrator) && gMigrationRequested) {
    gMigrationRequested = false;
    RunProfileMigrator(mDirectoryProvider.get());
  }
  // Comes after the migrator, which still reads from the old profile.
  if (gResetProfileRequested && gProfileBeingReset) {
    // A clean-up that fails leaves the old profile where it was; the new one starts regardless.
    (void)ProfileResetCleanup(static_cast<bqToolkitProfileService*>(mProfileService.get()),
                              gProfileBeingReset);
  }

  // The preferences of the profile, then the profile service's start-up.
  bqCOMPtr<bqISupports> prefService;
  if (BQ_FAILED(
          CallGetServiceByContractID("@halvane/preferences-service;1", bqISupports::kIID,
                                     reinterpret_cast<void**>(getter_AddRefs(prefService))))) {
    return BQ_ERROR_FAILURE;
  }
  if (Preferences* prefs = Preferences::Instance()) {
    bqCOMPtr<bqIFile> prefsFile;
    bool persistent = false;
    if (BQ_SUCCEEDED(
            mDirectoryProvider->GetFile("PrefF", &persistent, getter_AddRefs(prefsFile)))) {
      (void)prefs->ReadUserPrefsFromFile(prefsFile);  // a missing file is a fresh profile
    }
  }
  auto* profiles = static_cast<bqToolkitProfileService*>(mProfileService.get());
  profiles->ApplyStoreIDPreference();
  profiles->CompleteStartupSelection();

  // The script context is not part of this build: the archive's constants module must at least
  // be there.
  if (BQ_FAILED(CheckAppConstantsEntry(mAppDataRecord->engineDirectory))) {
    return BQ_ERROR_OMNIJAR_OR_DIR_MISSING;
  }
  SandboxBroker::CacheRulesDirectories();

  bqCOMPtr<bqIFile> workingDir;
  bqresult rv = bqDirectoryService::gService->Get(
      "CurWorkD", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(workingDir)));
  if (BQ_FAILED(rv)) return rv;
  RefPtr<bqCommandLine> commandLine = new bqCommandLine();
  BQ_TRY(commandLine->Init(gEngineArgc, gEngineArgv, workingDir,
                           bqICommandLine::STATE_INITIAL_LAUNCH));

  if (bqCategoryManager* categories = bqCategoryManager::GetSingleton()) {
    categories->InstantiateCategoryServices(
        "app-startup", static_cast<bqICommandLine*>(commandLine.get()), "app-startup");
  }
  bqCOMPtr<bqIAppStartup> appStartup;
  BQ_TRY(CallGetServiceByContractID("@halvane/toolkit/app-startup;1", bqIAppStartup::kIID,
                                    reinterpret_cast<void**>(getter_AddRefs(appStartup))));
  BQ_TRY(mDirectoryProvider->DoStartup());

  // The language a crash report is worded in, when one is written.
  if (RefPtr<intl::OSLocalePreferences> osPrefs =
          intl::OSLocalePreferences::GetInstanceAddRefed()) {
    bqCString locale;
    if (BQ_SUCCEEDED(osPrefs->GetSystemLocale(locale))) {
      vre::RecordCrashAnnotation("useragent_locale", locale);
    }
  }

  bqCOMPtr<bqIObserverService> observers = GetObserverServiceInstance();
  // Code called along the way may have begun a shutdown, so this is asked again before each later
  // stage, and a stage is skipped once it has.
  if (!AppShutdown::IsShutdownUnderway() && observers) {
    (void)observers->NotifyObservers(static_cast<bqICommandLine*>(commandLine.get()),
                                     "command-line-startup", nullptr);
  }
  if (const char* appFile = getenv("VORNIX_APP_FILE")) {
    bqCString entry("VORNIX_APP_FILE=");
    // Keeps at most 260 characters: of a value of 300, the first 260 remain.
    entry.AppendChars(appFile, strnlen(appFile, 260));
    PutEnvironmentEntry(entry.get());
  }
  // Has to come before the loop below, which clears the variable.
  AppShutdown::SaveAppFileForRestart();
  // These describe how this one start came about. Child processes inherit the environment, so a
  // process launched later would otherwise take over the profile and the offline choice.
  for (const char* cleared :
       {"VRE_PROFILE_PATH=", "VRE_PROFILE_LOCAL_PATH=", "VRE_START_OFFLINE=", "VORNIX_APP_FILE=",
        "VRE_BINARY_PATH=", "VRE_RESTARTED_BY_PROFILE_MANAGER="}) {
    PutEnvironmentEntry(cleared);
  }
  if (!AppShutdown::IsShutdownUnderway()) {
    // Without a preference store the process stays unregistered.
    (void)Preferences::RegisterCallback(UpdateApplicationRestartRegistration,
                                        bqDependentCString("toolkit.winRegisterApplicationRestart"),
                                        nullptr, CallbackMatch::Exact);
    // The callback reports later changes only, so the present value is applied by a direct call.
    // The prefetch preference is treated the same way on the next line.
    UpdateApplicationRestartRegistration("toolkit.winRegisterApplicationRestart", nullptr);
    DllPrefetchExperimentRegistryInfo::OnAlteredPrefetchPrefChanged(nullptr, nullptr);
    // Without a preference store the records keep what they had.
    (void)Preferences::RegisterCallback(
        DllPrefetchExperimentRegistryInfo::OnAlteredPrefetchPrefChanged,
        bqDependentCString("startup.experiments.alteredDllPrefetch"), nullptr,
        CallbackMatch::Exact);
    SetupLauncherProcessPref();
    // Observers hear this before the windows open, and before the service is told that starting up
    // is over.
    if (observers) (void)observers->NotifyObservers(nullptr, "final-ui-startup", nullptr);
    appStartup->EndStartingUp();
    vre::RecordCrashAnnotation("StartupCrash", false);
    if (!BackgroundTasks::InBackgroundTaskMode()) {
      // The user interface's script ends the start-up crash tracking once its first window is
      // up; this build has no such script, so start-up counts as finished here.
      (void)appStartup->TrackStartupCrashEnd();  // a failed preference save only costs a count
    }
  }
  if (!AppShutdown::IsShutdownUnderway()) {
    // The command-line handlers open the first windows. Later instances reach this one from here
    // on.
    if (BQ_FAILED(commandLine->Run())) gReportErrorsToConsole = true;
    if (gRemoteServiceRef) {
      gRemoteServiceRef->StartServer();
      // Released only after the server is up: an instance waiting for the lock can then forward
      // its command line here instead of starting on the same profile.
      gStartupLockRef = nullptr;
    }
    (void)mNativeSupport->Enable();  // it has nothing to report
  }
  // A check that fails is passed on as not known, in which case the second value means nothing.
  const AdminWithUacOffResult admin = AdminWithUacOff();
  vre::GetStartupNeighbours().recordStartupMetrics(mAppDataRecord->version, mAppDataRecord->buildID,
                                                   BQ_SUCCEEDED(admin.mResult),
                                                   admin.mIsAdminWithUacOff);
  vre::RecordCrashAnnotation("ContentSandboxLevel", uint32_t(GetEffectiveContentSandboxLevel()));
  vre::RecordCrashAnnotation("GpuSandboxLevel", uint32_t(GetEffectiveGpuSandboxLevel()));
  vre::RecordCrashAnnotation("ContentSandboxCapable", true);

  if (BackgroundTasks::InBackgroundTaskMode()) {
    // A task leaves through the end of the engine main rather than the fast shutdown, so that
    // its profile is unlocked and a throw-away one removed.
    (void)Preferences::SetIntValue("toolkit.shutdown.fastShutdownStage", 0,
                                   PrefValueKind::Default);  // without it the task still ends
    (void)appStartup->TrackStartupCrashEnd();                // tracking ends either way
    (void)appStartup->EnterLastWindowClosingSurvivalArea();  // always succeeds
    // The script manager of the application archive cannot load here; the native one runs the
    // tasks this program has.
    BackgroundTasksManager::Register();
    // Started before the main loop, which then carries the task; a task that cannot be started
    // ends the phase with its error.
    BQ_TRY(BackgroundTasks::RunBackgroundTask(commandLine));
  }
  // Dropped here, or this reference would keep the command line alive for as long as the main loop
  // runs.
  commandLine = nullptr;
  // Returns only when the application quits; its result is also that of the phase.
  rv = appStartup->Run();
  if (BQ_FAILED(rv)) gReportErrorsToConsole = true;
  return rv;
}

}  // namespace halvane
