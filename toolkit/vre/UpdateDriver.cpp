/*
 * Decides whether an update is waiting in the updates/0 directory and, if so, starts updater.exe
 * for it. ProcessUpdates first compares the update's version with the application's, then reads
 * the status file and tells LaunchUpdater whether the update is already staged. Most failures on
 * the way count as having no update, so that the program can carry on. With
 * UpdateRestart::kRestart a successful launch ends this process, and the caller regains control
 * only if no updater was started.
 */
#include "toolkit/vre/UpdateDriver.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string_view>
#include <vector>

#include "kelcom/components/VersionComparator.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/strings/bqString.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/kernel32.h"
#include "platform/win/ucrt.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/VreServicesHooks.h"

namespace halvane {

namespace {

LazyLogModuleHandle sUpdateLog("updatedriver");

// The portable runtime's open flags.
constexpr int32_t kReadOnly = 0x01;
constexpr int32_t kWriteOnly = 0x02;
constexpr int32_t kReadWrite = 0x04;
constexpr int32_t kCreate = 0x08;
constexpr int32_t kTruncate = 0x20;

constexpr size_t kStatusBytes = 32;
// One less than the 32-byte text buffer in IsVersionTextOlderThanApp, which leaves room for the
// closing NUL.
constexpr size_t kVersionBytes = 31;

// Works on a clone because Append changes the file object in place, so aDir keeps its path.
// aResult is written only when every step succeeded.
bqresult Child(bqIFile* aDir, std::initializer_list<const char16_t*> aNames,
               bqCOMPtr<bqIFile>* aResult) {
  bqCOMPtr<bqIFile> file;
  BQ_TRY(aDir->Clone(getter_AddRefs(file)));
  for (const char16_t* name : aNames) BQ_TRY(file->Append(bqDependentString(name)));
  *aResult = file;
  return BQ_OK;
}

bqresult Utf8Path(bqIFile* aFile, bqCString& aPath) {
  bqString wide;
  BQ_TRY(aFile->GetPath(wide));
  // Cleared first because the conversion appends to what the string already holds.
  aPath.Truncate();
  return AppendUtf16AsUtf8(aPath, wide.get(), wide.Length(), 0) ? BQ_OK : BQ_ERROR_OUT_OF_MEMORY;
}

// Reads up to aMax bytes of an open file.
size_t ReadAtMost(KTFileDesc* aFd, char* aBuffer, size_t aMax, bool* aFailed) {
  size_t total = 0;
  *aFailed = false;
  // One read may return fewer bytes than asked for, so it repeats until the buffer is full, the
  // file ends (0) or an error occurs. The buffer gets no closing NUL, so callers must use the
  // returned length.
  while (total < aMax) {
    const int32_t got = KT_Read(aFd, aBuffer + total, int32_t(aMax - total));
    if (got < 0) {
      *aFailed = true;
      break;
    }
    if (got == 0) break;
    total += size_t(got);
  }
  return total;
}

}  // namespace

// Matches by prefix, so a line end or further text after the keyword does not matter: "applied\n"
// gives kApplied. Text that starts with none of the keywords, including an empty file, gives
// kNoUpdate.
UpdateStatus UpdateStatusFromBytes(const char* aBytes, size_t aLength) {
  const std::string_view text(aBytes, aLength < kStatusBytes ? aLength : kStatusBytes);
  // Longer keywords first: "pending" is a prefix of two others.
  static constexpr struct {
    const char* mPrefix;
    UpdateStatus mStatus;
  } kPrefixes[] = {
      {"pending-elevate", UpdateStatus::kPendingElevate},
      {"pending-service", UpdateStatus::kPendingService},
      {"pending", UpdateStatus::kPending},
      {"applied-service", UpdateStatus::kAppliedService},
      {"applied", UpdateStatus::kApplied},
  };
  for (const auto& prefix : kPrefixes) {
    if (text.starts_with(prefix.mPrefix)) return prefix.mStatus;
  }
  return UpdateStatus::kNoUpdate;
}

UpdateStatus ReadUpdateStatus(bqIFile* aUpdateDir, bqCOMPtr<bqIFile>* aStatusFile) {
  bqCOMPtr<bqIFile> file;
  if (BQ_FAILED(Child(aUpdateDir, {u"update.status"}, &file))) return UpdateStatus::kNoUpdate;
  // Handed out before the file is opened, so the caller gets the path even when kNoUpdate is
  // returned because the file is missing.
  if (aStatusFile) *aStatusFile = file;
  KTFileDesc* fd = nullptr;
  // Opened for writing too although it is only read, so a status file this process may not write
  // counts as no update.
  if (BQ_FAILED(file->OpenKerntimeFileDesc(kReadWrite, 0660, &fd)) || !fd) {
    return UpdateStatus::kNoUpdate;
  }
  char buffer[kStatusBytes];
  bool failed;
  const size_t length = ReadAtMost(fd, buffer, sizeof(buffer), &failed);
  (void)KT_Close(fd);  // read only; nothing to lose
  return failed ? UpdateStatus::kNoUpdate : UpdateStatusFromBytes(buffer, length);
}

// Only a strictly newer application makes the update older: application "116.0" against "115.0\n"
// gives true, while equal versions give false. An empty text or one starting with "null" names no
// version and does not hold the update back.
bool IsVersionTextOlderThanApp(const char* aBytes, size_t aLength, const char* aAppVersion) {
  if (aLength == 0) return false;
  if (aLength > kVersionBytes) aLength = kVersionBytes;
  char text[kVersionBytes + 1];
  memcpy(text, aBytes, aLength);
  text[aLength] = 0;
  // The text ends at its first NUL byte, as the file's reader sees it.
  size_t length = strlen(text);
  if (length && text[length - 1] == '\n') text[--length] = 0;
  if (!strncmp(text, "null", 4)) return false;
  return CompareVersionStrings(aAppVersion, text) > 0;
}

bool IsUpdateOlderThanApp(bqIFile* aVersionFile, const char* aAppVersion) {
  KTFileDesc* fd = nullptr;
  // A version file that cannot be opened counts as older, which stops the update; a failed read
  // further down does not.
  if (BQ_FAILED(aVersionFile->OpenKerntimeFileDesc(kReadOnly, 0660, &fd)) || !fd) return true;
  char buffer[kVersionBytes];
  bool failed;
  const size_t length = ReadAtMost(fd, buffer, sizeof(buffer), &failed);
  (void)KT_Close(fd);  // read only; nothing to lose
  if (failed) return false;
  return IsVersionTextOlderThanApp(buffer, length, aAppVersion);
}

// Builds the updater's command line and starts it. Any failure before the start simply returns,
// leaving this process running. Path, working directory and program name are gathered first
// because a restart needs all of them.
void LaunchUpdater(bqIFile* aEngineDir, bqIFile* aUpdateDir, bqIFile* aInstallDir, int aArgc,
                   char** aArgv, UpdateRestart aRestart, bool aStaged, HANDLE* aUpdaterProcess) {
  const bool restart = aRestart == UpdateRestart::kRestart;
  bqCOMPtr<bqIFile> updater;
  bqString updaterPath;
  bqCString updaterPath8;
  bqCString updateDirPath;
  if (BQ_FAILED(Child(aEngineDir, {u"updater.exe"}, &updater)) ||
      BQ_FAILED(updater->GetPath(updaterPath)) || BQ_FAILED(Utf8Path(updater, updaterPath8)) ||
      BQ_FAILED(Utf8Path(aUpdateDir, updateDirPath))) {
    return;
  }
  bqCString workingDir;
  bqCString executable;
  if (restart) {
    WCHAR cwd[MAX_PATH + 1];
    if (!_wgetcwd(cwd, MAX_PATH + 1)) return;
    if (!AppendUtf16AsUtf8(workingDir, cwd, std::char_traits<char16_t>::length(cwd), 0)) return;
    WCHAR program[MAX_PATH];
    const DWORD programLength = GetModuleFileNameW(nullptr, program, MAX_PATH);
    // A path that does not fit is cut off and reported with the full buffer size, so a length of
    // MAX_PATH is refused as well as 0.
    if (programLength == 0 || programLength >= MAX_PATH) return;
    if (!AppendUtf16AsUtf8(executable, program, programLength, 0)) return;
  }
  bqCString installPath;
  if (BQ_FAILED(Utf8Path(aInstallDir, installPath))) return;
  bqCOMPtr<bqIFile> applyTo;
  // Only an unstaged update with restart is applied to the installation itself. The other cases
  // use its "updated" subdirectory, which must already exist when a staged update is to replace
  // the installation.
  if (restart && !aStaged) {
    applyTo = aInstallDir;
  } else if (BQ_FAILED(Child(aInstallDir, {u"updated"}, &applyTo))) {
    return;
  }
  if (restart && aStaged) {
    bool exists = false;
    if (BQ_FAILED(applyTo->Exists(&exists)) || !exists) return;
  }
  bqCString applyToPath;
  if (BQ_FAILED(Utf8Path(applyTo, applyToPath))) return;

  char wait[32];
  if (restart) {
    // For process 1234 this gives "1234", or "1234/replace" for a staged update. Without a restart
    // the argument is "-1", as this process goes on running.
    snprintf(wait, sizeof(wait), "%lu%s", (unsigned long)GetCurrentProcessId(),
             aStaged ? "/replace" : "");
  } else {
    snprintf(wait, sizeof(wait), "-1");
  }

  // The vector holds bare pointers into the strings above and into wait, so these must stay alive
  // and unchanged until the process has been started.
  std::vector<const char*> argv = {updaterPath8.get(),
                                   "3",
                                   updateDirPath.get(),
                                   installPath.get(),
                                   applyToPath.get(),
                                   "first",
                                   wait};
  if (restart && aArgc >= 1) {
    argv.push_back(workingDir.get());
    argv.push_back(executable.get());
    // Starts at 1 because the executable path pushed above takes the place of the original
    // argv[0].
    for (int i = 1; i < aArgc; ++i) argv.push_back(aArgv[i]);
    if (gRelaunchedBySystem) argv.push_back("-os-restarted");
  }
  // Set before the start, so that an environment inherited from this process carries the entry.
  if (restart && gSafeModeOn) PutEnvironmentEntry("HLV_SAFE_MODE_RESTART=1");
  HLV_LOG(sUpdateLog, LogLevel::Debug, "spawning updater process [%s]\n", updaterPath8.get());

  HANDLE process = nullptr;
  const bool started =
      StartProcessUtf8(updaterPath.get(), int(argv.size()), argv.data(), nullptr, &process);
  if (started) {
    // The handle passes to the caller, who must close it, only for an unstaged update and when one
    // was asked for; otherwise it is closed here.
    if (aUpdaterProcess && !aStaged) {
      *aUpdaterProcess = process;
    } else {
      CloseHandle(process);
    }
  }
  if (started && restart) exit(0);
}

// Returns BQ_OK both when there is nothing to do and when the updater could not be started; an
// error comes only from building the updates/0 path.
bqresult ProcessUpdates(bqIFile* aEngineDir, bqIFile* aInstallDir, bqIFile* aUpdateRoot, int aArgc,
                        char** aArgv, const char* aAppVersion, UpdateRestart aRestart,
                        HANDLE* aUpdaterProcess) {
  if (vre::GetVreServicesHooks().hasPackageIdentity()) return BQ_OK;
  bqCOMPtr<bqIFile> updateDir;
  BQ_TRY(Child(aUpdateRoot, {u"updates", u"0"}, &updateDir));
  bqCOMPtr<bqIFile> versionFile;
  if (BQ_FAILED(Child(updateDir, {u"update.version"}, &versionFile))) return BQ_OK;
  if (IsUpdateOlderThanApp(versionFile, aAppVersion)) return BQ_OK;
  // The pending states still have to be applied and pass false for aStaged, while the applied
  // states have a staged copy ready and pass true.
  switch (ReadUpdateStatus(updateDir)) {
    case UpdateStatus::kPending:
    case UpdateStatus::kPendingService:
      LaunchUpdater(aEngineDir, updateDir, aInstallDir, aArgc, aArgv, aRestart, false,
                    aUpdaterProcess);
      break;
    case UpdateStatus::kApplied:
    case UpdateStatus::kAppliedService:
      LaunchUpdater(aEngineDir, updateDir, aInstallDir, aArgc, aArgv, aRestart, true,
                    aUpdaterProcess);
      break;
    // An update that waits for elevation is not started from here.
    case UpdateStatus::kPendingElevate:
    case UpdateStatus::kNoUpdate:
      break;
  }
  return BQ_OK;
}

// Replaces any earlier marker with this process's PID in decimal. Sixteen bytes are enough, since
// a 32-bit PID has at most 10 digits.
bqresult WriteUpdateTestMarker(bqIFile* aDir) {
  bqCOMPtr<bqIFile> file;
  BQ_TRY(Child(aDir, {u"test_process_updates.txt"}, &file));
  KTFileDesc* fd = nullptr;
  BQ_TRY(file->OpenKerntimeFileDesc(kWriteOnly | kCreate | kTruncate, 0660, &fd));
  char text[16];
  const int length = snprintf(text, sizeof(text), "%lu", (unsigned long)GetCurrentProcessId());
  const int32_t written = KT_Write(fd, text, length);
  const bool closed = KT_Close(fd) == KT_SUCCESS;
  // The close result counts too, because a write error may show up only when the file is closed.
  return written == length && closed ? BQ_OK : BQ_ERROR_FAILURE;
}

}  // namespace halvane
