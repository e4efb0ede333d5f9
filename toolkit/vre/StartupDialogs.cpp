// The profile lock of the start-up, the dialogs it may need and the application archive check.
// No prompt service or window watcher exists here: what a dialog would show goes through
// ShowStartupMessage, and the result is the one the dialog's refusal would give.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "kelcom/build/KelcomInit.h"
#include "kelcom/components/bqIComponentManager.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/build/Omnijar.h"
#include "kelcom/io/bqDirectoryService.h"
#include "modules/libpref/store/Preferences.h"
#include "kelcom/components/bqComponentUtils.h"
#include "intl/strres/bqIStringBundle.h"
#include "platform/win/kernel32.h"
#include "toolkit/components/remote/RemoteInstanceService.h"
#include "toolkit/profiles/bqIToolkitProfileService.h"
#include "toolkit/profiles/bqProfileLock.h"
#include "toolkit/profiles/bqToolkitProfileService.h"
#include "toolkit/components/backgroundtasks/BackgroundTasks.h"
#include "toolkit/vre/DowngradePing.h"
#include "toolkit/vre/StartupTimeline.h"
#include "toolkit/vre/VREMain.h"
#include "vazazar/zip/bqZipArchive.h"

namespace halvane {

namespace {

constexpr char kBundleURL[] = "chrome://hlvapps/locale/profile/profileSelection.properties";

// Gives an empty string, not null, before the application data is set or when it has no name, so
// callers can walk it or pass it to a %s directly.
const char* AppName() {
  return gEngineAppData && gEngineAppData->name ? gEngineAppData->name : "";
}

// Replaces aResult rather than adding to it. A UTF-16 unit takes at most three bytes in UTF-8
// (U+00E9 becomes the two bytes C3 A9), so eight bytes are ample, and a failed conversion adds
// nothing.
void Narrow(const bqAString& aText, bqACString& aResult) {
  aResult.Truncate();
  for (uint32_t i = 0; i < aText.Length(); ++i) {
    const char16_t c = aText.get()[i];
    char buffer[8];
    int n = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const WCHAR*>(&c), 1, buffer,
                                sizeof(buffer), nullptr, nullptr);
    aResult.AppendChars(buffer, n > 0 ? size_t(n) : 0);
  }
}

// The dialog's message and title from the profile-selection bundle, each formatted with the
// application name. BQ_ERROR_FAILURE without the bundle service, BQ_ERROR_ABORT when the bundle
// cannot format them. Before the main component model runs, the dialog has a short one of its
// own.
bqresult DialogTextsInScope(const char* aMessageKey, const char* aTitleKey, bqACString& aMessage,
                            bqACString& aTitle);

bqresult DialogTexts(const char* aMessageKey, const char* aTitleKey, bqACString& aMessage,
                     bqACString& aTitle) {
  // The observer service stands for a running component model: with it the bundle is reachable at
  // once, without it a model has to be started here first.
  if (GetObserverServiceInstance()) {
    return DialogTextsInScope(aMessageKey, aTitleKey, aMessage, aTitle);
  }
  bqVREDirProvider* provider = bqVREDirProvider::Current();
  if (!provider) return BQ_ERROR_FAILURE;
  // The scope lives until this function returns, so the bundle is used and both texts are copied
  // into the caller's strings while the model is still there.
  ComponentModelScope scope;
  if (BQ_FAILED(BQ_InitKelcom(getter_AddRefs(scope.serviceManager), provider->AppDirectory(),
                              provider))) {
    return BQ_ERROR_ABORT;
  }
  return DialogTextsInScope(aMessageKey, aTitleKey, aMessage, aTitle);
}

// Writes aMessage and aTitle only after both have been formatted; on a failure the caller's
// strings stay as they were.
bqresult DialogTextsInScope(const char* aMessageKey, const char* aTitleKey, bqACString& aMessage,
                            bqACString& aTitle) {
  bqCOMPtr<bqIStringBundleService> bundles;
  if (BQ_FAILED(CallGetServiceByContractID("@halvane/intl/stringbundle;1",
                                           bqIStringBundleService::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(bundles))))) {
    // A missing service or bundle also turns on error reporting to the console; a text that cannot
    // be formatted does not.
    gReportErrorsToConsole = true;
    return BQ_ERROR_FAILURE;
  }
  bqCOMPtr<bqIStringBundle> bundle;
  if (BQ_FAILED(bundles->CreateBundle(kBundleURL, getter_AddRefs(bundle))) || !bundle) {
    gReportErrorsToConsole = true;
    return BQ_ERROR_FAILURE;
  }
  bqTArray<bqString> params;
  bqString name;
  // The cast through unsigned char keeps bytes above 0x7F from being sign-extended: 0xE9 becomes
  // U+00E9, not U+FFE9.
  for (const char* c = AppName(); *c; ++c) name.AppendChar(char16_t(static_cast<unsigned char>(*c)));
  // Whichever of the first three parameters a text refers to, it finds the application name there.
  for (int i = 0; i < 3; ++i) params.AppendElement(name);
  bqString message, title;
  if (BQ_FAILED(bundle->FormatStringFromName(aMessageKey, params, message)) ||
      BQ_FAILED(bundle->FormatStringFromName(aTitleKey, params, title))) {
    return BQ_ERROR_ABORT;
  }
  Narrow(message, aMessage);
  Narrow(title, aTitle);
  return BQ_OK;
}

// Where the bundle is not there or cannot format: the dialog's sense in one line of ours.
void ReportWithoutBundle(const char* aKey) {
  // mText is used as a format string with three name arguments, so a new entry may hold up to
  // three %s and no other conversion.
  struct Fallback {
    const char* mKey;
    const char* mText;
  };
  static const Fallback kFallbacks[] = {
      {"restartMessageNoUnlocker2",
       "%s is already running with this profile and does not answer; close it or use another "
       "profile."},
      {"restartMessageUnlocker",
       "%s is already running with this profile and does not answer; close it to go on."},
      {"profileMissing", "Your %s profile cannot be loaded. It may be missing or inaccessible."},
      {"profileEncryptedButPrefOff",
       "This %s profile's data is encrypted, but this %s is set not to encrypt it."},
      {"profileNotEncryptedButPrefOn",
       "This %s profile's data is not encrypted, but this %s is set to encrypt it."},
  };
  // A key that is not in the table prints nothing, so a new dialog key needs an entry here as
  // well.
  for (const Fallback& fallback : kFallbacks) {
    if (!strcmp(fallback.mKey, aKey)) {
      char text[512];
      // Arguments beyond the conversions in the text are ignored: profileMissing uses one name,
      // the encryption texts two. A longer result is cut to 511 characters and its terminator.
      snprintf(text, sizeof(text), fallback.mText, AppName(), AppName(), AppName());
      ShowStartupMessage("%s\n", text);
      return;
    }
  }
}

}  // namespace

// Tries for the lock about every 100 ms for five seconds, which gives an instance that is just
// closing time to let go. On success *aLock owns the lock; otherwise the result is that of
// ShowProfileLockedDialog, which is always a failure.
bqresult AcquireProfileLock(bqINativeAppSupport* aNative, bqIFile* aRootDir, bqIFile* aLocalDir,
                            bqIToolkitProfile* aProfile, std::unique_ptr<HeldProfileLock>* aLock) {
  const ULONGLONG start = GetTickCount64();
  bqCOMPtr<bqIProfileUnlocker> unlocker;
  for (;;) {
    // Each try starts without the unlocker of the one before, so the message chosen after the loop
    // depends on the last try alone.
    unlocker = nullptr;
    RefPtr<bqIProfileLock> lock;
    // A null aProfile means that only the directories are known; they are then locked directly.
    bqresult rv = aProfile ? aProfile->Lock(getter_AddRefs(unlocker), getter_AddRefs(lock))
                           : LockProfileDirectories(aRootDir, aLocalDir, getter_AddRefs(unlocker),
                                                    getter_AddRefs(lock));
    if (BQ_SUCCEEDED(rv)) {
      *aLock = std::make_unique<HeldProfileLock>(lock);
      StartupMilestones::Mark(StartupMilestones::AFTER_PROFILE_LOCKED);
      return BQ_OK;
    }
    Sleep(100);
    // The time is checked after the try and the sleep, so there is at least one try however slow
    // the first one is.
    if (GetTickCount64() - start >= 5000) break;
  }
  // Only the presence of an unlocker matters here: it picks the wording of the message and is not
  // called.
  return ShowProfileLockedDialog(aRootDir, aLocalDir, unlocker != nullptr, aNative);
}

// Tells the user why the profile cannot be locked and picks the result that ends the start.
// StartupPhase turns BQ_ERROR_ABORT into a quiet exit with code 0, and BQ_ERROR_UNEXPECTED into
// exit code 1.
bqresult ShowProfileLockedDialog(bqIFile* aRootDir, bqIFile*, bool aHasUnlocker,
                                 bqINativeAppSupport* aNative) {
  // An instance that is starting may go on.
  gStartupLockRef = nullptr;
  bool exists = false;
  // A lock also fails when the directory is gone, so that is checked first; otherwise the user
  // would be told of a running instance that does not exist.
  if (!aRootDir || BQ_FAILED(aRootDir->Exists(&exists)) || !exists) {
    bqresult rv = ShowProfileMissingDialog(aNative);
    // ShowProfileMissingDialog gives BQ_ERROR_ABORT or BQ_ERROR_FAILURE; both leave here as
    // BQ_ERROR_ABORT.
    return BQ_SUCCEEDED(rv) || rv == BQ_ERROR_LAUNCHED_CHILD_PROCESS ? rv : BQ_ERROR_ABORT;
  }
  const char* key = aHasUnlocker ? "restartMessageUnlocker" : "restartMessageNoUnlocker2";
  bqCString message, title;
  bqresult rv = DialogTexts(key, "restartTitle", message, title);
  if (BackgroundTasks::InBackgroundTaskMode()) {
    if (BQ_SUCCEEDED(rv)) {
      fprintf(stderr, "%s\n", message.get());
    } else {
      fprintf(stderr, "%s is already running with this profile.\n", AppName());
    }
    // This is not one of the results that ExitsQuietly accepts, so whoever started the task sees a
    // failing exit code.
    return BQ_ERROR_UNEXPECTED;
  }
  if (BQ_SUCCEEDED(rv)) {
    ShowStartupMessage("%s\n", message.get());
  } else {
    ReportWithoutBundle(key);
  }
  // Headless or not, no window can ask the user to close the other instance.
  return BQ_ERROR_ABORT;
}

// Reports the missing profile and returns a failure on both paths. StartupPhase ignores which one
// it was and returns 1.
bqresult ShowProfileMissingDialog(bqINativeAppSupport*) {
  if (BackgroundTasks::InBackgroundTaskMode()) {
    fputs("Could not determine any profile running in backgroundtask mode!\n", stderr);
    return BQ_ERROR_ABORT;
  }
  bqCString message, title;
  bqresult rv = DialogTexts("profileMissing", "profileMissingTitle", message, title);
  if (BQ_SUCCEEDED(rv)) {
    ShowStartupMessage("%s\n", message.get());
  } else {
    ReportWithoutBundle("profileMissing");
  }
  // Without the prompt service the alert is not shown.
  return BQ_ERROR_FAILURE;
}

// Names the dialog in a message and ends the start; StartupPhase takes BQ_ERROR_ABORT as a quiet
// exit.
bqresult ShowProfileManager(bqINativeAppSupport*, const char* aDialog, const char*) {
  // Dropping the start-up lock lets another instance that waits for it go on.
  gStartupLockRef = nullptr;
  ShowStartupMessage("The profile manager (%s) cannot be shown in this build.\n", aDialog);
  // Without a window watcher the manager ends the start.
  return BQ_ERROR_ABORT;
}

// Only reports: the caller ends the start whatever happens here. The title is not printed, but a
// title that cannot be formatted still leads to the fallback text, because DialogTexts succeeds
// with both texts or not at all.
void ShowEncryptionMismatchDialog(const char* aMessageKey, const char* aTitleKey,
                                  bqINativeAppSupport*) {
  if (BackgroundTasks::InBackgroundTaskMode()) {
    fputs("Profile encryption state does not match launching build in backgroundtask mode\n",
          stderr);
    return;
  }
  bqCString message, title;
  if (BQ_SUCCEEDED(DialogTexts(aMessageKey, aTitleKey, message, title))) {
    ShowStartupMessage("%s\n", message.get());
  } else {
    ReportWithoutBundle(aMessageKey);
  }
}

namespace {

// The dialog's answer (0 quit, 1 create a new profile). The dialog opens through the window
// watcher, which this build does not have.
bqresult RunDowngradeDialog(bool /* aHasSync */, int32_t* aButton) {
  *aButton = 0;
  bqCOMPtr<bqISupports> watcher;
  if (BQ_FAILED(CallGetServiceByContractID("@halvane/embedcomp/window-watcher;1",
                                           bqISupports::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(watcher))))) {
    return BQ_ERROR_ABORT;
  }
  return BQ_ERROR_NOT_IMPLEMENTED;  // a window watcher without the interface to open the dialog
}

}  // namespace

// Never returns success: the start ends with BQ_ERROR_ABORT, or with
// BQ_ERROR_LAUNCHED_CHILD_PROCESS when a new process goes on with a fresh profile. StartupPhase
// exits quietly on either.
bqresult CheckProfileDowngrade(bqIFile* aProfileDir, bqINativeAppSupport*,
                               bqIToolkitProfileService* aService, const bqACString& aLastVersion,
                               uint8_t aStartupFlags) {
  static constexpr char kNewerProfile[] =
      "This profile was last used with a newer version of this application. Please create a "
      "new profile.\n";
  // Any non-empty value counts, even 0. The preferences are then not read and no dialog is tried.
  const char* headless = getenv("HLV_HEADLESS");
  if (headless && *headless) {
    ShowStartupMessage(kNewerProfile);
    return BQ_ERROR_ABORT;
  }
  bool hasSync = false;
  bqCOMPtr<bqIFile> prefsFile;
  // RunPhase reads the profile's preferences much later, so prefs.js is read here to learn whether
  // a sync user name is set. If a step fails, hasSync stays false.
  if (Preferences* prefs = Preferences::Instance();
      prefs && aProfileDir && BQ_SUCCEEDED(aProfileDir->Clone(getter_AddRefs(prefsFile))) &&
      BQ_SUCCEEDED(prefsFile->Append(bqDependentString(u"prefs.js"))) &&
      BQ_SUCCEEDED(prefs->ReadUserPrefsFromFile(prefsFile))) {
    hasSync = Preferences::HasUserValue("services.sync.username");
  }
  int32_t button = 0;
  const bqresult shown = RunDowngradeDialog(hasSync, &button);
  if (BQ_FAILED(shown)) {
    // Without the dialog the user learns why the start ends.
    ShowStartupMessage(kNewerProfile);
    return BQ_ERROR_ABORT;
  }

  DowngradePing ping;
  // The ping is built before the answer is acted on, so it reports a choice to quit as well.
  if (BuildDowngradePing(aLastVersion, hasSync, button, aStartupFlags, &ping)) {
    bqCOMPtr<bqIFile> userAppData;
    bqCOMPtr<bqIFile> programDir;
    bqDirectoryService* directories = bqDirectoryService::gService;
    if (directories) {
      (void)directories->Get("UAppData", bqIFile::kIID,
                             reinterpret_cast<void**>(getter_AddRefs(userAppData)));  // may be null
      (void)directories->Get("ZreBinD", bqIFile::kIID,
                             reinterpret_cast<void**>(getter_AddRefs(programDir)));  // likewise
    }
    SendDowngradePing(ping, userAppData, programDir);
  }
  if (button != 1) return BQ_ERROR_ABORT;

  // The cast is unchecked: aService must be the toolkit's own profile service.
  auto* service = static_cast<bqToolkitProfileService*>(aService);
  RefPtr<bqToolkitProfile> profile;
  // The order matters: the profile is made, then set as the default, then written out by Flush, so
  // that the new process finds it on disk.
  if (BQ_FAILED(service->CreateUniqueProfile(nullptr, bqCString("default-default"),
                                             bqCString("downgrade"), getter_AddRefs(profile))) ||
      BQ_FAILED(service->SetDefaultProfile(profile)) || BQ_FAILED(service->Flush())) {
    return BQ_ERROR_ABORT;
  }
  bqCOMPtr<bqIFile> rootDir;
  bqCOMPtr<bqIFile> localDir;
  if (BQ_FAILED(profile->GetRootDir(getter_AddRefs(rootDir))) ||
      BQ_FAILED(profile->GetLocalDir(getter_AddRefs(localDir)))) {
    return BQ_ERROR_ABORT;
  }
  // Set before the relaunch, since the new process inherits the environment as it is at that
  // moment.
  ExportFilePathToEnvironment("VRE_PROFILE_PATH", rootDir);
  ExportFilePathToEnvironment("VRE_PROFILE_LOCAL_PATH", localDir);
  const bqresult rv = RelaunchBrowser(false);
  // A relaunch that reports anything but a launched child also ends this start.
  return rv == BQ_ERROR_LAUNCHED_CHILD_PROCESS ? rv : BQ_ERROR_ABORT;
}

// Looks in the archive that Omnijar already holds open and does not use its argument. No archive
// and a failed test of the entry give the same error.
bqresult CheckAppConstantsEntry(bqIFile*) {
  RefPtr<bqZipArchive> archive = Omnijar::GetReader(Omnijar::ZRE);
  if (!archive) return BQ_ERROR_OMNIJAR_OR_DIR_MISSING;
  return BQ_SUCCEEDED(archive->Test("modules/AppConstants.sys.mjs"))
             ? BQ_OK
             : BQ_ERROR_OMNIJAR_OR_DIR_MISSING;
}

}  // namespace halvane
