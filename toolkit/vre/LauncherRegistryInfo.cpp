/*
 * Keeps launcher settings as values under two keys of HKEY_CURRENT_USER, each value named after
 * the running program's full path so that programs at different paths do not share records.
 * SetupLauncherProcessPref first carries the recorded state from the registry into the preference,
 * then registers callbacks that carry later preference changes back. The launcher state is not
 * stored as such: IsEnabled works it out from two timestamps, and ReflectPrefToRegistry changes it
 * by deleting or zeroing them. The remaining functions choose the libraries that a background task
 * reads ahead.
 */
#include "toolkit/vre/LauncherRegistryInfo.h"

#include <string.h>

#include "kelcom/build/ReadAhead.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/CrashReporterHooks.h"

namespace halvane {

namespace {

constexpr char16_t kLauncherKey[] = u"SOFTWARE\\Orlest\\Orlest\\Launcher";
constexpr char16_t kPrefetchKey[] = u"SOFTWARE\\Orlest\\Orlest\\DllPrefetchExperiment";
constexpr char kLauncherPref[] = "browser.launcherProcess.enabled";
constexpr char kTelemetryPref[] = "datareporting.healthreport.uploadEnabled";
constexpr char kPrefetchPref[] = "startup.experiments.alteredDllPrefetch";
constexpr uint32_t kMaxPath = 260;

// Stays empty until a read of the state succeeds, which is what lets SetupLauncherProcessPref try
// again.
std::optional<LauncherEnabledState> sCachedState;

// A Windows error as a result: its low 16 bits in the Win32 facility; zero and negative values
// pass unchanged.
bqresult FromWin32(LSTATUS aError) {
  // For example, 5 becomes 0x80070005, and 0 stays 0, the success value.
  if (aError <= 0) return bqresult(aError);
  return bqresult((uint32_t(aError) & 0xFFFF) | 0x80070000u);
}

// The running program's full path; the buffer grows while the path fills it.
bool ProgramPath(bqString& aPath) {
  // A return equal to the buffer size means the path was cut, so only a shorter length is
  // accepted. The buffer then grows from 260 to 520, 1040 and so on.
  std::vector<char16_t> buffer(kMaxPath);
  for (;;) {
    const DWORD length = GetModuleFileNameW(nullptr, buffer.data(), DWORD(buffer.size()));
    if (length == 0) return false;
    if (length < buffer.size()) {
      aPath.AssignChars(buffer.data(), length);
      return true;
    }
    if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) return false;
    buffer.resize(buffer.size() * 2);
  }
}

// Creates the key when it is absent, so even a mere read of the state can leave an empty key
// behind. Callers get an open handle only with ERROR_SUCCESS, and must close it.
LSTATUS OpenKey(const char16_t* aPath, HKEY* aKey) {
  DWORD disposition = 0;
  const LSTATUS rv = RegCreateKeyExW(HKEY_CURRENT_USER, aPath, 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, aKey, &disposition);
  if (rv != ERROR_SUCCESS) return rv;
  if (disposition != REG_CREATED_NEW_KEY && disposition != REG_OPENED_EXISTING_KEY) {
    (void)RegCloseKey(*aKey);  // the open is refused either way
    *aKey = nullptr;
    return LSTATUS(0x507);  // the unexpected-disposition error, ERROR_INVALID_STATE
  }
  return ERROR_SUCCESS;
}

// Returns an empty string on any failure, which callers take as "skip this library".
bqString SystemPath(const char16_t* aLeaf) {
  char16_t directory[kMaxPath];
  const UINT length = GetSystemDirectoryW(directory, kMaxPath);
  bqString path;
  // When the buffer is too small the call returns the size it needs, so a length of kMaxPath or
  // more means that directory was not filled in.
  if (length == 0 || length >= kMaxPath) return path;
  path.AssignChars(directory, length);
  // The system directory comes without a trailing backslash unless it is a root, so one is added
  // only where it is missing.
  if (path.IsEmpty() || path.BeginReading()[path.Length() - 1] != u'\\') path.AppendChars(u"\\");
  path.AppendChars(aLeaf);
  // A path that does not fit where the system keeps paths is skipped.
  if (path.Length() >= kMaxPath) path.Truncate();
  return path;
}

// Runs on each change of the preference. It reads the current value afresh and uses its own
// LauncherRegistryInfo, so no key stays open between changes.
void ReflectLauncherPref(const char*, void*) {
  LauncherRegistryInfo info;
  (void)info.ReflectPrefToRegistry(Preferences::GetBoolOr(kLauncherPref, true));  // retried
}

void ReflectTelemetryPref(const char*, void*) {
  LauncherRegistryInfo info;
  (void)info.ReflectTelemetryPrefToRegistry(Preferences::GetBoolOr(kTelemetryPref, true));
}

}  // namespace

LauncherRegistryInfo::~LauncherRegistryInfo() {
  if (mKey) (void)RegCloseKey(mKey);  // nothing to do about a failed close
}

// Leaves an open key alone, so methods can call it freely. ReadTimestamp and DeleteValue do not
// call it and rely on their callers having done so.
bqresult LauncherRegistryInfo::Open() {
  if (mKey) return BQ_OK;
  return FromWin32(OpenKey(kLauncherKey, &mKey));
}

bqresult LauncherRegistryInfo::ValueName(const char16_t* aSuffix, bqString& aName) {
  // A last error of 0 would pass through FromWin32 as success, so 1 is used instead and the caller
  // still sees a failure.
  if (!ProgramPath(aName)) return FromWin32(LSTATUS(GetLastError() ? GetLastError() : 1));
  aName.AppendChars(aSuffix);
  return BQ_OK;
}

// An absent value is a normal answer: *aValue is emptied and the result is BQ_OK. Other failures
// leave *aValue alone.
bqresult LauncherRegistryInfo::ReadTimestamp(const bqString& aName,
                                             std::optional<uint64_t>* aValue) {
  DWORD type = 0;
  uint64_t value = 0;
  DWORD size = sizeof(value);
  const LSTATUS rv =
      RegQueryValueExW(mKey, aName.get(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
  if (rv == ERROR_FILE_NOT_FOUND) {
    aValue->reset();
    return BQ_OK;
  }
  // A value of another type may not fit the buffer at all; its type decides first.
  if ((rv == ERROR_SUCCESS || rv == ERROR_MORE_DATA) && type != REG_QWORD) {
    return FromWin32(LSTATUS(0x65D));  // ERROR_DATATYPE_MISMATCH
  }
  if (rv != ERROR_SUCCESS) return FromWin32(rv);
  *aValue = value;
  return BQ_OK;
}

// A value that is already gone counts as deleted, so callers need not check for it first.
bqresult LauncherRegistryInfo::DeleteValue(const bqString& aName) {
  const LSTATUS rv = RegDeleteValueW(mKey, aName.get());
  return rv == ERROR_FILE_NOT_FOUND ? BQ_OK : FromWin32(rv);
}

// With both timestamps, the browser's must be the later one: launcher 100 and browser 150 give
// kEnabled, launcher 200 and browser 150, or equal values, give kFailDisabled. A browser value of
// 0 alone is the mark for kForceDisabled. Any other single timestamp means kFailDisabled, and no
// timestamps at all mean kEnabled.
bqresult LauncherRegistryInfo::IsEnabled(LauncherEnabledState* aState) {
  BQ_TRY(Open());
  bqString launcherName, browserName;
  BQ_TRY(ValueName(u"|Launcher", launcherName));
  BQ_TRY(ValueName(u"|Browser", browserName));
  std::optional<uint64_t> launcher, browser;
  BQ_TRY(ReadTimestamp(launcherName, &launcher));
  BQ_TRY(ReadTimestamp(browserName, &browser));
  if (browser && launcher) {
    *aState =
        *launcher < *browser ? LauncherEnabledState::kEnabled : LauncherEnabledState::kFailDisabled;
  } else if (browser) {
    *aState =
        *browser == 0 ? LauncherEnabledState::kForceDisabled : LauncherEnabledState::kFailDisabled;
  } else {
    *aState = launcher ? LauncherEnabledState::kFailDisabled : LauncherEnabledState::kEnabled;
  }
  return BQ_OK;
}

bqresult LauncherRegistryInfo::ReflectPrefToRegistry(bool aEnable) {
  LauncherEnabledState state;
  BQ_TRY(IsEnabled(&state));
  // kFailDisabled counts as on here, so asking for on after a failed start writes nothing and the
  // failure record survives.
  if ((state != LauncherEnabledState::kForceDisabled) == aEnable) return BQ_OK;
  bqString launcherName, browserName;
  BQ_TRY(ValueName(u"|Launcher", launcherName));
  BQ_TRY(ValueName(u"|Browser", browserName));
  // The launcher timestamp has to go in both cases. Were it left at 200 beside a browser value of
  // 0, IsEnabled would report kFailDisabled, not kForceDisabled. With both values gone it reports
  // kEnabled.
  BQ_TRY(DeleteValue(launcherName));
  if (aEnable) return DeleteValue(browserName);
  const uint64_t zero = 0;
  return FromWin32(RegSetValueExW(mKey, browserName.get(), 0, REG_QWORD,
                                  reinterpret_cast<const BYTE*>(&zero), sizeof(zero)));
}

// Writes 1 or 0 on every call, without first comparing it with the stored value.
bqresult LauncherRegistryInfo::ReflectTelemetryPrefToRegistry(bool aEnable) {
  BQ_TRY(Open());
  bqString name;
  BQ_TRY(ValueName(u"|Telemetry", name));
  const DWORD value = aEnable ? 1 : 0;
  return FromWin32(RegSetValueExW(mKey, name.get(), 0, REG_DWORD,
                                  reinterpret_cast<const BYTE*>(&value), sizeof(value)));
}

DllPrefetchExperimentRegistryInfo::~DllPrefetchExperimentRegistryInfo() {
  if (mKey) (void)RegCloseKey(mKey);  // nothing to do about a failed close
}

bool DllPrefetchExperimentRegistryInfo::Open() {
  return mKey || OpenKey(kPrefetchKey, &mKey) == ERROR_SUCCESS;
}

// The value name is the bare program path with no suffix. A negative number is stored as a large
// DWORD, which GetAlteredDllPrefetchMode reads as the current list.
bqresult DllPrefetchExperimentRegistryInfo::ReflectPrefToRegistry(int32_t aValue) {
  bqString name;
  if (!Open() || !ProgramPath(name)) return BQ_ERROR_UNEXPECTED;
  const DWORD value = DWORD(aValue);
  if (RegSetValueExW(mKey, name.get(), 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value),
                     sizeof(value)) != ERROR_SUCCESS) {
    return BQ_ERROR_UNEXPECTED;
  }
  return BQ_OK;
}

DllPrefetchMode DllPrefetchExperimentRegistryInfo::GetAlteredDllPrefetchMode() {
  bqString name;
  if (!Open() || !ProgramPath(name)) return DllPrefetchMode::kCurrentList;
  DWORD type = 0;
  DWORD value = 0;
  DWORD size = sizeof(value);
  if (RegQueryValueExW(mKey, name.get(), nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
          ERROR_SUCCESS ||
      type != REG_DWORD) {
    return DllPrefetchMode::kCurrentList;
  }
  switch (value) {
    case 1:
      return DllPrefetchMode::kNoReadAhead;
    case 2:
      return DllPrefetchMode::kAlteredList;
    default:
      return DllPrefetchMode::kCurrentList;
  }
}

void DllPrefetchExperimentRegistryInfo::OnAlteredPrefetchPrefChanged(const char*, void*) {
  DllPrefetchExperimentRegistryInfo info;
  (void)info.ReflectPrefToRegistry(Preferences::GetIntOr(kPrefetchPref, 0));  // best effort
}

// The preference is set before the callbacks are registered, so on the first call this write does
// not come back through ReflectLauncherPref. The cache is filled only when IsEnabled succeeds, but
// the telemetry value is mirrored and the callbacks are registered either way. A kFailDisabled
// state leaves the preference true, since the user did not turn the launcher off.
void SetupLauncherProcessPref() {
  if (sCachedState) return;
  LauncherRegistryInfo info;
  LauncherEnabledState state;
  if (BQ_SUCCEEDED(info.IsEnabled(&state))) {
    sCachedState = state;
    const vre::CrashReporterHooks& crash = vre::GetCrashReporterHooks();
    uint32_t annotation = 0;
    if (crash.lookUpAnnotation(bqCString("LauncherProcessState"), &annotation)) {
      (void)crash.recordAnnotationU32(annotation, uint32_t(state));  // crash reports may be off
    }
    (void)Preferences::SetBoolValue(kLauncherPref,
                                    state != LauncherEnabledState::kForceDisabled);  // as above
  }
  (void)info.ReflectTelemetryPrefToRegistry(Preferences::GetBoolOr(kTelemetryPref, true));
  (void)Preferences::RegisterCallback(ReflectLauncherPref, bqCString(kLauncherPref), nullptr,
                                      CallbackMatch::Exact);  // no store: nothing to mirror
  (void)Preferences::RegisterCallback(ReflectTelemetryPref, bqCString(kTelemetryPref), nullptr,
                                      CallbackMatch::Exact);  // as above
}

std::optional<LauncherEnabledState> CachedLauncherProcessState() { return sCachedState; }

// The callbacks are removed along with the cache, because the next SetupLauncherProcessPref
// registers them again.
void ResetLauncherProcessStateForTesting() {
  sCachedState.reset();
  (void)Preferences::UnregisterCallback(ReflectLauncherPref, bqCString(kLauncherPref), nullptr,
                                        CallbackMatch::Exact);  // may be absent
  (void)Preferences::UnregisterCallback(ReflectTelemetryPref, bqCString(kTelemetryPref), nullptr,
                                        CallbackMatch::Exact);  // as above
}

std::vector<bqString> DllReadAheadPaths(const bqString& aEngineDirectory) {
  std::vector<bqString> paths;
  auto addSystem = [&](const char16_t* aLeaf) {
    bqString path = SystemPath(aLeaf);
    if (!path.IsEmpty()) paths.push_back(path);
  };
  // A void string, not merely an empty one, selects the system list. Neither branch checks that
  // the files exist.
  if (aEngineDirectory.IsVoid()) {
    for (const char16_t* leaf : {u"DataExchange.dll", u"twinapi.appcore.dll", u"twinapi.dll",
                                 u"ExplorerFrame.dll", u"WinTypes.dll"}) {
      addSystem(leaf);
    }
    return paths;
  }
  for (const char16_t* leaf : {u"libegl.dll", u"libGLESv2.dll", u"ciphrel3.dll", u"keymoss3.dll"}) {
    bqString path(aEngineDirectory);
    path.AppendChars(u"\\");
    path.AppendChars(leaf);
    // Leaves room for the terminator within 260 characters; a longer path is dropped and the rest
    // of the list still goes through.
    if (path.Length() < kMaxPath) paths.push_back(path);
  }
  addSystem(u"DWrite.dll");
  addSystem(u"D3DCompiler_47.dll");
  return paths;
}

RefPtr<bqIRunnable> NewDllReadAheadTask(const bqString& aEngineDirectory) {
  // The task holds its own string object, since it may run after the caller's has gone. The list
  // is built when the task runs, not here.
  return NewRunnableFunction("DllReadAhead", [directory = bqString(aEngineDirectory)] {
    for (const bqString& path : DllReadAheadPaths(directory)) ReadAheadLib(path.get());
  });
}

}  // namespace halvane
