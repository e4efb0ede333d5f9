// The Windows shell service; see bqWindowsShellService.h.

#include "toolkit/shell/bqWindowsShellService.h"

#include <stdio.h>
#include <string.h>

#include <atomic>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "kelcom/services/bqRegistryKey.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/win/advapi32.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/ole32.h"
#include "platform/win/shell32.h"
#include "platform/win/shobjidl.h"
#include "platform/win/user32.h"
#include "toolkit/shell/ShellShortcuts.h"
#include "toolkit/vre/InstallHash.h"

namespace halvane::shell {

namespace {

LazyLogModuleHandle sShellLog("bqWindowsShellService");

// Default for the user model ID lookup. It leaves the output string untouched and returns false,
// which CheckAllProgIDsExist turns into a false answer and PinCurrentAppToTaskbar into
// BQ_ERROR_FAILURE.
bool NoAppUserModelId(bool, std::u16string*) {
  HLV_LOG(sShellLog, LogLevel::Warning,
          "GetAppUserModelID: the Windows widget layer is not built, no user model ID");
  return false;
}

// This host never runs a process with a Windows package identity ("GetCurrentPackageId" does not
// exist in its kernel32).
bool NoPackageIdentity() { return false; }

ShellNeighbours MakeDefaultNeighbours() { return {&NoAppUserModelId, &NoPackageIdentity}; }

// The cache of the build tests: the highest build known to pass, the lowest known to fail.
std::atomic<uint32_t> sHighestPassingBuild{0};
// The starting values leave both known ranges empty, so the first question about an ordinary build
// goes to the system. Only builds strictly between the two values are still unknown.
std::atomic<uint32_t> sLowestFailingBuild{UINT32_MAX};

// Returns a reference the caller must release, or null when the class cannot be created. The
// callers here read null as no answer (false or an empty name), not as an error.
IApplicationAssociationRegistration* CreateRegistration() {
  IApplicationAssociationRegistration* registration = nullptr;
  if (FAILED(CoCreateInstance(CLSID_ApplicationAssociationRegistration, nullptr,
                              CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER,
                              IID_IApplicationAssociationRegistration,
                              reinterpret_cast<void**>(&registration)))) {
    return nullptr;
  }
  return registration;
}

ASSOCIATIONTYPE TypeOf(const std::u16string& aName) {
  // A leading dot decides: ".html" is asked about as a file extension, "http" as a URL protocol.
  // An empty name counts as a protocol.
  return !aName.empty() && aName[0] == u'.' ? AT_FILEEXTENSION : AT_URLPROTOCOL;
}

HRESULT QueryDefault(IApplicationAssociationRegistration* aRegistration,
                     const std::u16string& aName, std::u16string* aProgId) {
  LPWSTR progId = nullptr;
  HRESULT hr =
      aRegistration->QueryCurrentDefault(aName.c_str(), TypeOf(aName), AL_EFFECTIVE, &progId);
  // The string comes from the COM task allocator, so it is copied and then freed here. On failure
  // aProgId keeps what it held, so callers must look at the HRESULT first.
  if (SUCCEEDED(hr)) {
    aProgId->assign(progId);
    CoTaskMemFree(progId);
  }
  return hr;
}

size_t FindIgnoringCase(const std::u16string& aText, const std::u16string& aPart) {
  // Adding on the left avoids subtracting unsigned sizes. With a 4-unit part and a 3-unit text, 0
  // + 4 <= 3 fails at once and the search ends with npos instead of wrapping round.
  for (size_t at = 0; at + aPart.size() <= aText.size(); ++at) {
    if (StartsWithIgnoringCase(aText.substr(at), aPart)) return at;
  }
  return std::u16string::npos;
}

// The program path of a shell "open" command: variables expanded, quotes removed, a leading
// "rundll32" invocation dropped, cut at the first comma and after the program's ".exe".
std::u16string ProgramOfCommand(const std::u16string& aCommand) {
  std::u16string text = aCommand;
  WCHAR expanded[8192];
  DWORD length = ExpandEnvironmentStringsW(aCommand.c_str(), expanded, 8192);
  // The returned length counts the terminator; 0 means failure and a value above 8192 means the
  // buffer was too small. In those two cases the unexpanded command is kept.
  if (length > 0 && length <= 8192) text = expanded;
  std::u16string unquoted;
  // Quotes go first so that the later steps see plain text: "C:\App\app.exe" -url "%1" becomes
  // C:\App\app.exe -url %1, and the cut after ".exe" leaves C:\App\app.exe.
  for (char16_t unit : text) {
    if (unit != u'"') unquoted.push_back(unit);
  }
  size_t start = unquoted.find_first_not_of(u' ');
  unquoted = start == std::u16string::npos ? std::u16string() : unquoted.substr(start);
  // For rundll32 C:\App\part.dll,Open %1 the text up to the first space is dropped, and the comma
  // cut then leaves C:\App\part.dll. With no space nothing follows the invocation, so the result
  // is empty.
  if (StartsWithIgnoringCase(unquoted, u"rundll32")) {
    size_t space = unquoted.find(u' ');
    unquoted = space == std::u16string::npos ? std::u16string() : unquoted.substr(space + 1);
  }
  size_t comma = unquoted.find(u',');
  if (comma != std::u16string::npos) unquoted.resize(comma);
  // The cut is made after ".exe" and not at a space, because without quotes the space in
  // C:\Program Files\App\app.exe looks like the one before an argument. Text without ".exe" is
  // kept as it is.
  size_t exe = FindIgnoringCase(unquoted, u".exe");
  if (exe != std::u16string::npos) unquoted.resize(exe + 4);
  return unquoted;
}

bool IsDefaultForExecutable(IApplicationAssociationRegistration* aRegistration,
                            const std::u16string& aExecutable, const std::u16string& aName) {
  // Two steps lead from the name to a program: the effective ProgID, then the command registered
  // under that ProgID. A failure at either step means the executable is not the default.
  std::u16string progId;
  if (FAILED(QueryDefault(aRegistration, aName, &progId))) return false;
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, (progId + u"\\shell\\open\\command").c_str(), 0, KEY_READ,
                    &key) != ERROR_SUCCESS) {
    return false;
  }
  WCHAR command[4096];  // 8192 bytes
  // One unit is held back because registry strings need not be stored with a terminator. At most
  // 8190 bytes come back, and the terminator then goes to index 4095, the last one.
  DWORD size = sizeof(command) - sizeof(WCHAR);
  DWORD type = 0;
  // The empty value name reads the key's default value, which is where the shell keeps the
  // command. The size that comes back is in bytes, hence the division below.
  LSTATUS rv = RegQueryValueExW(key, u"", nullptr, &type, reinterpret_cast<BYTE*>(command), &size);
  RegCloseKey(key);
  if (rv != ERROR_SUCCESS || (type != REG_SZ && type != REG_EXPAND_SZ)) return false;
  command[size / sizeof(WCHAR)] = u'\0';
  return EqualsIgnoringCase(ProgramOfCommand(command), aExecutable);
}

// The ProgID of a name in the current package's capabilities. This host has no package full
// names, so it always fails as an unpackaged process does.
bqresult GetPackageProgID(const std::u16string&, std::u16string*) { return BQ_ERROR_FAILURE; }

bool IsDefaultForPackage(IApplicationAssociationRegistration* aRegistration,
                         const std::u16string& aName) {
  std::u16string packageProgId, current;
  // As long as GetPackageProgID fails, the answer is false before the registration is asked.
  if (BQ_FAILED(GetPackageProgID(aName, &packageProgId))) return false;
  if (FAILED(QueryDefault(aRegistration, aName, &current))) return false;
  return EqualsIgnoringCase(packageProgId, current);
}

bool ProgIDExists(const std::u16string& aProgId) {
  HKEY key = nullptr;
  // Being able to open the key for reading is the whole test; its values are not looked at.
  if (RegOpenKeyExW(HKEY_CLASSES_ROOT, aProgId.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return false;
  }
  RegCloseKey(key);
  return true;
}

// Counts a value only if it is a REG_SZ that fits in 512 units with its terminator. A missing key,
// another type or a longer string reads as absent, and the text itself is not used.
bool ValueExists(HKEY aRoot, const std::u16string& aKey, const char16_t* aName) {
  WCHAR value[512];
  DWORD size = sizeof(value);
  return RegGetValueW(aRoot, aKey.c_str(), aName, RRF_RT_REG_SZ, nullptr, value, &size) ==
         ERROR_SUCCESS;
}

// Settles on the thread that ran the work; the promise's consumers pick their own targets.
template <typename Promise, typename Work>
bqresult DispatchPromiseWork(const char* aName, RefPtr<Promise>* aPromise, Work&& aWork) {
  // The task keeps its own reference to the promise, so the raw pointer handed to the work stays
  // valid for the whole run even if the caller drops its reference.
  RefPtr<typename Promise::Private> promise = new typename Promise::Private(aName);
  bqresult rv = BQ_DispatchBackgroundTask(
      NewRunnableFunction(
          aName, [promise, work = std::forward<Work>(aWork)]() mutable { work(promise.get()); }),
      bqIEventTarget::DISPATCH_EVENT_MAY_BLOCK);
  // On a failed dispatch aPromise is not written, so a caller may use it only after BQ_OK.
  if (BQ_FAILED(rv)) return rv;
  *aPromise = promise.get();
  return BQ_OK;
}

}  // namespace

ShellNeighbours& GetShellNeighbours() {
  // The table is built on first use and handed out by reference, so assigning to its members
  // changes what the service's methods call from then on.
  static ShellNeighbours sNeighbours = MakeDefaultNeighbours();
  return sNeighbours;
}

void ResetShellNeighboursForTesting() {
  GetShellNeighbours() = MakeDefaultNeighbours();
  // The cached build answers are forgotten too. Otherwise a result learned in one test would
  // settle the next one without asking the system again.
  sHighestPassingBuild = 0;
  sLowestFailingBuild = UINT32_MAX;
}

std::u16string GetRegisteredAppName(const std::u16string& aExecutableLongPath) {
  // MAX_PATH (260) counts the terminator, so 259 units is the longest path accepted. An empty
  // result tells the caller that no name could be formed.
  if (aExecutableLongPath.empty() || aExecutableLongPath.size() >= MAX_PATH) {
    return std::u16string();
  }
  std::u16string directory = ParentOf(aExecutableLongPath);
  std::string bytes;
  // The hash runs over the directory's UTF-16 units with the low byte first: "C" (0x0043) adds 43
  // and then 00. Another byte order would give another hash, and so another registered name.
  for (char16_t unit : directory) {
    bytes.push_back(char(unit & 0xFF));
    bytes.push_back(char(unit >> 8));
  }
  // Room for 16 units and the terminator; a negative return means the text could not be formed.
  char16_t hash[17];
  if (vre::FormatInstallHash(hash, 17, vre::CityHash64(bytes.data(), bytes.size())) < 0) {
    return std::u16string();
  }
  return u"Quillfin-" + std::u16string(hash);
}

bool IsWin10BuildOrLater(uint32_t aBuild) {
  // A build passes if an equal or higher one has passed, and fails if an equal or lower one has
  // failed. On build 19045 a failed 22000 also settles 22621, and a passed 17763 also settles
  // 14965, both without a system call.
  if (aBuild <= sHighestPassingBuild.load()) return true;
  if (aBuild >= sLowestFailingBuild.load()) return false;
  OSVERSIONINFOEXW info = {};
  info.dwOSVersionInfoSize = sizeof(info);
  info.dwMajorVersion = 10;
  info.dwMinorVersion = 0;
  info.dwBuildNumber = aBuild;
  DWORDLONG mask = 0;
  // Each field to be compared needs its own entry in the mask. The service-pack fields stay 0 in
  // info, so "greater or equal" holds for them whatever service pack is installed.
  mask = VerSetConditionMask(mask, VER_MAJORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_MINORVERSION, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_BUILDNUMBER, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMAJOR, VER_GREATER_EQUAL);
  mask = VerSetConditionMask(mask, VER_SERVICEPACKMINOR, VER_GREATER_EQUAL);
  bool passes = VerifyVersionInfoW(&info,
                                   VER_MAJORVERSION | VER_MINORVERSION | VER_BUILDNUMBER |
                                       VER_SERVICEPACKMAJOR | VER_SERVICEPACKMINOR,
                                   mask);
  if (passes) {
    // aBuild got past both cache tests, so it lay between the two bounds, and storing it narrows
    // the range that is still unknown.
    sHighestPassingBuild.exchange(aBuild);
  } else {
    sLowestFailingBuild.exchange(aBuild);
  }
  return passes;
}

}  // namespace halvane::shell

using namespace halvane;
using namespace halvane::shell;

BQ_IMPL_ISUPPORTS(bqWindowsShellService, bqIWindowsShellService)

bqresult bqWindowsShellService::ComponentConstructor(const bqIID& aIID, void** aResult) {
  if (!aResult) return BQ_ERROR_INVALID_ARG;
  RefPtr<bqWindowsShellService> service = new bqWindowsShellService();
  return service->QueryInterface(aIID, aResult);
}

bool bqWindowsShellService::CheckDefaultBrowser(bool aForAllTypes) {
  IApplicationAssociationRegistration* registration = CreateRegistration();
  if (!registration) return false;
  // The extension is checked only when aForAllTypes asks for it and "http" has already passed. The
  // branches fall through to the one Release below, so an early return added between would leak
  // the registration.
  bool result = false;
  if (GetShellNeighbours().hasPackageIdentity()) {
    result = IsDefaultForPackage(registration, u"http");
    if (aForAllTypes && result) result = IsDefaultForPackage(registration, u".html");
  } else {
    std::u16string executable = GetShellEnvironment().executableLongPath();
    if (!executable.empty()) {
      result = IsDefaultForExecutable(registration, executable, u"http");
      if (aForAllTypes && result) {
        result = IsDefaultForExecutable(registration, executable, u".html");
      }
    }
  }
  registration->Release();
  return result;
}

bqresult bqWindowsShellService::IsDefaultApplication(bool* aResult) {
  *aResult = CheckDefaultBrowser(false);
  // BQ_OK is returned even when the registration object or the executable path could not be had:
  // the caller sees false, not an error.
  return BQ_OK;
}

bqresult bqWindowsShellService::IsDefaultBrowser(bool aForAllTypes, bool* aResult) {
  *aResult = CheckDefaultBrowser(aForAllTypes);
  return BQ_OK;
}

bqresult bqWindowsShellService::IsDefaultHandlerFor(const std::u16string& aName, bool* aResult) {
  *aResult = false;
  IApplicationAssociationRegistration* registration = CreateRegistration();
  if (!registration) return BQ_OK;
  if (GetShellNeighbours().hasPackageIdentity()) {
    *aResult = IsDefaultForPackage(registration, aName);
  } else {
    // An empty path would have nothing to be compared with, so it gives false before the registry
    // is read.
    std::u16string executable = GetShellEnvironment().executableLongPath();
    *aResult = !executable.empty() && IsDefaultForExecutable(registration, executable, aName);
  }
  registration->Release();
  return BQ_OK;
}

bqresult bqWindowsShellService::QueryCurrentDefaultHandlerFor(const std::u16string& aName,
                                                              std::u16string* aResult) {
  aResult->clear();
  IApplicationAssociationRegistration* registration = CreateRegistration();
  if (!registration) return BQ_OK;
  HRESULT hr = QueryDefault(registration, aName, aResult);
  registration->Release();
  // A name without an association is a normal answer: an empty string with BQ_OK. Other failures
  // become BQ_ERROR_FAILURE.
  if (hr == HRESULT_NO_ASSOCIATION) return BQ_OK;
  return SUCCEEDED(hr) ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqWindowsShellService::CheckAllProgIDsExist(bool* aResult) {
  *aResult = false;
  std::u16string id;
  // Without a user model ID the answer is false with BQ_OK. This is asked before the package
  // identity, so it settles the packaged case too.
  if (!GetShellNeighbours().getAppUserModelId(false, &id)) return BQ_OK;
  // A packaged process takes its ProgIDs from the package. Otherwise they are fixed prefixes
  // followed by the ID: "1A2B" gives QuillfinURL-1A2B, QuillfinHTML-1A2B and QuillfinPDF-1A2B, and
  // all three keys must exist.
  if (GetShellNeighbours().hasPackageIdentity()) {
    std::u16string progIds[3];
    const char16_t* names[] = {u"https", u".htm", u".pdf"};
    for (int i = 0; i < 3; ++i) {
      // The three lookups must succeed before a key is tested. A failed one is returned as an
      // error, with aResult left false.
      bqresult rv = GetPackageProgID(names[i], &progIds[i]);
      if (BQ_FAILED(rv)) return rv;
    }
    *aResult = ProgIDExists(progIds[0]) && ProgIDExists(progIds[1]) && ProgIDExists(progIds[2]);
    return BQ_OK;
  }
  *aResult = ProgIDExists(u"QuillfinURL-" + id) && ProgIDExists(u"QuillfinHTML-" + id) &&
             ProgIDExists(u"QuillfinPDF-" + id);
  return BQ_OK;
}

bqresult bqWindowsShellService::CheckBrowserUserChoiceHashes(bool* aResult) {
  *aResult = false;
  for (const char16_t* name : {u"https", u"http", u".html", u".htm"}) {
    // Extensions and protocols keep the user's choice in different places: ".htm" leads to
    // FileExts\.htm\UserChoice, "https" to UrlAssociations\https\UserChoice.
    std::u16string key =
        name[0] == u'.' ? u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Explorer\\FileExts\\"
                        : u"SOFTWARE\\Microsoft\\Windows\\Shell\\Associations\\UrlAssociations\\";
    key += name;
    key += u"\\UserChoice";
    if (!ValueExists(HKEY_CURRENT_USER, key, u"ProgId") ||
        !ValueExists(HKEY_CURRENT_USER, key, u"Hash")) {
      return BQ_OK;
    }
  }
  // Every choice is there, but this host has no operating-system rule that a "Hash" could be
  // checked against, so no choice is confirmed.
  return BQ_OK;
}

bqresult bqWindowsShellService::CanSetDefaultBrowserUserChoice(bool* aResult) {
  *aResult = false;
  bool exist = false;
  bqresult rv = CheckAllProgIDsExist(&exist);
  // Two outcomes share this line: an error is passed on, and missing ProgIDs give BQ_OK with
  // false. The user choices are read only when the ProgIDs exist.
  if (BQ_FAILED(rv) || !exist) return rv;
  return CheckBrowserUserChoiceHashes(aResult);
}

bqresult bqWindowsShellService::CheckCurrentProcessAUMIDForTesting(std::u16string* aResult) {
  // The system keeps no explicit user model ID for a process on this host.
  if (GetShellNeighbours().hasPackageIdentity()) {
    *aResult = u"MSIXAumidTestValue";
    return BQ_OK;
  }
  return BQ_ERROR_FAILURE;
}

bqresult bqWindowsShellService::LaunchModernSettingsDialogDefaultApps() {
  bool opened = false;
  if (IsWin10BuildOrLater(22000)) {
    std::u16string name = GetRegisteredAppName(GetShellEnvironment().executableLongPath());
    HKEY key = nullptr;
    std::u16string target = u"ms-settings:defaultapps?registeredAppUser=" + name;
    // Opens the key for the given root and closes it before returning, so the two calls below can
    // share one variable. Null data pointers ask only whether the value exists.
    auto hasValue = [&](HKEY aRoot) {
      if (RegOpenKeyExW(aRoot, u"Software\\RegisteredApplications", 0, KEY_READ, &key) !=
          ERROR_SUCCESS) {
        return false;
      }
      bool found =
          RegQueryValueExW(key, name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
      RegCloseKey(key);
      return found;
    };
    // The user's registration wins. The machine form is used only when the name is missing under
    // HKEY_CURRENT_USER and present under HKEY_LOCAL_MACHINE; with neither, the user form stays.
    if (!hasValue(HKEY_CURRENT_USER) && hasValue(HKEY_LOCAL_MACHINE)) {
      target = u"ms-settings:defaultapps?registeredAppMachine=" + name;
    }
    // The structure is zeroed, so no verb is named and the shell applies its default action to the
    // settings address.
    SHELLEXECUTEINFOW info = {};
    info.cbSize = sizeof(info);
    info.lpFile = target.c_str();
    info.nShow = 1;  // SW_SHOWNORMAL
    opened = ShellExecuteExW(&info);
  } else {
    // From build 14965 on (this host is build 19045) the Settings app is activated through the
    // activation manager; without it nothing opens.
    IUnknown* manager = nullptr;
    const IID kIUnknown = {0, 0, 0, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
    if (SUCCEEDED(CoCreateInstance(CLSID_ApplicationActivationManager, nullptr,
                                   CLSCTX_INPROC_SERVER | CLSCTX_INPROC_HANDLER, kIUnknown,
                                   reinterpret_cast<void**>(&manager)))) {
      // Creating the manager is only a probe. The reference is given back and opened stays false,
      // so this branch ends in BQ_ERROR_FAILURE either way.
      manager->Release();
    }
  }
  return opened ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqWindowsShellService::LaunchSetDefaultAppPicker(const std::u16string& aName,
                                                          uint32_t aFlags) {
  bqCOMPtr<bqIWindowsRegKey> key;
  bqresult rv = bqRegistryKey::ComponentConstructor(bqIWindowsRegKey::kIID,
                                                    reinterpret_cast<void**>(getter_AddRefs(key)));
  if (BQ_FAILED(rv)) return rv;
  // The launcher's class is not fixed here: its CLSID is read as text from the machine's OpenWith
  // key. A missing key or value returns the registry error unchanged, while malformed text becomes
  // BQ_ERROR_FAILURE.
  rv = key->Open(bqIWindowsRegKey::ROOT_KEY_LOCAL_MACHINE,
                 bqString(u"SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\OpenWith"),
                 bqIWindowsRegKey::ACCESS_READ);
  if (BQ_FAILED(rv)) return rv;
  bqString value;
  rv = key->ReadStringValue(bqString(u"OpenWithLauncher"), value);
  if (BQ_FAILED(rv)) return rv;
  CLSID clsid;
  if (FAILED(CLSIDFromString(value.get(), &clsid))) return BQ_ERROR_FAILURE;
  IOpenWithLauncher* launcher = nullptr;
  // A class that cannot be created in its local server gives BQ_ERROR_NOT_AVAILABLE, so callers
  // can tell it from a launch that was tried and failed.
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_LOCAL_SERVER, IID_IOpenWithLauncher,
                              reinterpret_cast<void**>(&launcher)))) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  (void)CoAllowSetForegroundWindow(launcher, nullptr);
  // The foreground right is passed on before this call because the picker runs in another process;
  // a refusal there does not stop the launch. The result is kept so that the launcher can be
  // released before returning.
  const HRESULT hr = launcher->Launch(nullptr, aName.c_str(), aFlags);
  launcher->Release();
  return FAILED(hr) ? BQ_ERROR_FAILURE : BQ_OK;
}

bool bqWindowsShellService::FocusSetDefaultBrowserButtonTick(uint32_t* aCounter) {
  // The count before the increment is tested. If kFocusAttempts were 3, the calls that see 0, 1
  // and 2 would ask for another tick, and the fourth would end the attempt with the counter at 4.
  uint32_t attempt = (*aCounter)++;
  if (attempt >= kFocusAttempts) return true;
  // The Settings window is found among the top-level windows and its button through UI
  // Automation; this host has neither, so the tick waits for the next one.
  return false;
}

std::shared_ptr<bqWindowsShellService::FocusAttempt>
bqWindowsShellService::FocusSetDefaultBrowserButton(uint32_t aIntervalMs) {
  RefPtr<TaskQueue> queue = BQ_CreateBackgroundTaskQueue("FocusSetDefaultBrowserButtonQueue");
  // A null result means that no attempt was started, here or when the timer cannot be created
  // below.
  if (!queue) return nullptr;
  auto attempt = std::make_shared<FocusAttempt>();
  RefPtr<bqTimer> timer;
  // The timer holds the callback and so the shared state; cancelling it lets both go.
  bqresult rv = CreateTimerWithClosure(
      [attempt](bqITimer* aTimer) {
        // The tick works on a plain integer, so the atomic is read and written back around it. The
        // pair is not one atomic step and counts correctly only while ticks do not overlap.
        uint32_t counter = attempt->mTicks.load();
        const bool done = FocusSetDefaultBrowserButtonTick(&counter);
        attempt->mTicks.store(counter);
        if (done) {
          attempt->mFinished.store(true);
          (void)aTimer->Cancel();
        }
      },
      aIntervalMs, bqITimer::TYPE_REPEATING_SLACK, "FocusSetDefaultBrowserButtonTimer", queue,
      getter_AddRefs(timer));
  if (BQ_FAILED(rv)) return nullptr;
  // A tick may run on the queue before this line is reached, which is why the callback cancels
  // through the timer it is given and not through mTimer.
  attempt->mTimer = timer;
  return attempt;
}

bqresult bqWindowsShellService::SetDefaultBrowser(bool aForAllUsers) {
  std::u16string helper;
  bqresult rv = GetShellEnvironment().getDirectory("VREExeF", &helper);
  // The key yields the executable file, and only its directory is used. Leaving here skips the two
  // preference writes at the end.
  if (BQ_FAILED(rv) || ParentOf(helper).empty()) return BQ_ERROR_FAILURE;
  std::u16string commandLine = u"\"" + ParentOf(helper) + u"\\uninstall\\helper.exe\"";
  commandLine += aForAllUsers ? u" /SetAsDefaultAppGlobal" : u" /SetAsDefaultAppUser";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  // CreateProcessW may write into its command line, so it gets the string's own mutable buffer and
  // not a constant.
  if (!CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process)) {
    rv = BQ_ERROR_FAILURE;
  } else {
    // Closing the handles does not end the helper. It is not waited for, so the settings page may
    // open while it is still running, and its exit code is not seen.
    CloseHandle(process.hProcess);
    CloseHandle(process.hThread);
    rv = LaunchModernSettingsDialogDefaultApps();
    if (BQ_FAILED(rv)) {
      // The advanced association UI does not exist here either.
      rv = BQ_ERROR_FAILURE;
    } else if (Preferences::GetBoolOr("browser.shell.focusSetDefaultBrowserButton", false)) {
      (void)FocusSetDefaultBrowserButton();
    }
  }
  (void)Preferences::SetBoolValue("browser.shell.checkDefaultBrowser", true);
  (void)Preferences::SetIntValue("browser.shell.defaultBrowserCheckCount", 0);
  // Both preferences are written even when the helper or the settings page failed, so rv alone
  // carries the outcome.
  return rv;
}

bqresult bqWindowsShellService::GetDesktopBackgroundColor(uint32_t* aColor) {
  // A COLORREF holds blue, green and red from high to low, while callers get red first. 0x00336699
  // therefore becomes 0x990000 | 0x6600 | 0x33 = 0x996633.
  COLORREF color = GetSysColor(COLOR_DESKTOP);
  *aColor = ((color & 0xFF) << 16) | (color & 0xFF00) | ((color >> 16) & 0xFF);
  return BQ_OK;
}

bqresult bqWindowsShellService::SetDesktopBackgroundColor(uint32_t aColor) {
  // Undoes the swap made by GetDesktopBackgroundColor: 0x996633 splits into 0x99, 0x66 and 0x33
  // and is packed again as 0x00336699. The top eight bits of aColor are ignored.
  const uint32_t red = (aColor >> 16) & 0xFF, green = (aColor >> 8) & 0xFF, blue = aColor & 0xFF;
  const INT indexes[2] = {COLOR_DESKTOP, COLOR_DESKTOP};
  const COLORREF colors[2] = {red | (green << 8) | (blue << 16), red | (green << 8) | (blue << 16)};
  (void)SetSysColors(2, indexes, colors);
  HKEY key = nullptr;
  // SetSysColors lasts only for the session, so the colour is also stored in the registry. When
  // this step fails, the colour on screen may already have changed.
  if (RegCreateKeyExW(HKEY_CURRENT_USER, u"Control Panel\\Colors", 0, nullptr, 0, KEY_SET_VALUE,
                      nullptr, &key, nullptr) != ERROR_SUCCESS) {
    return BQ_ERROR_FAILURE;
  }
  char text[12];
  // The longest text, "255 255 255", has 11 characters and fills the 12 places with its
  // terminator. 0x996633 gives "153 102 51".
  snprintf(text, sizeof(text), "%u %u %u", red, green, blue);
  WCHAR wide[12];
  size_t i = 0;
  for (; text[i]; ++i) wide[i] = char16_t(text[i]);
  wide[i] = u'\0';
  // The size is in bytes and includes the terminator, as REG_SZ data should: 11 characters give
  // (11 + 1) * 2 = 24.
  LSTATUS rv = RegSetValueExW(key, u"Background", 0, REG_SZ, reinterpret_cast<const BYTE*>(wide),
                              DWORD((i + 1) * sizeof(WCHAR)));
  RegCloseKey(key);
  return rv == ERROR_SUCCESS ? BQ_OK : BQ_ERROR_FAILURE;
}

bqresult bqWindowsShellService::CreateShortcut(
    const std::u16string* aTarget, const std::vector<std::u16string>& aArguments,
    const std::u16string& aDescription, const std::u16string* aIconFile, uint16_t aIconIndex,
    const std::u16string& aAppUserModelId, const std::u16string& aShortcutFolder,
    const std::u16string& aShortcutName, RefPtr<ShellPathPromise>* aPromise) {
  // Thread, folder name and directories are dealt with before the dispatch, so their errors come
  // back as the return value. Later ones arrive as a rejected promise.
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  ShortcutLocation location;
  bqresult rv = ResolveShortcutFolder(aShortcutFolder, aShortcutName, &location);
  if (BQ_FAILED(rv)) return rv;
  // The parent directories of a name with subdirectories.
  std::u16string folder;
  (void)GetShellEnvironment().getDirectory(aShortcutFolder == u"Programs" ? "Progs" : "Desk",
                                           &folder);
  // The search starts behind the base folder and its backslash, so only directories from the name
  // are created, outermost first. With base C:\P and file C:\P\A\B.lnk it starts at 5, finds the
  // backslash at 6 and creates C:\P\A.
  for (size_t at = folder.size() + 1;
       (at = location.mShortcutFile.find(u'\\', at)) != std::u16string::npos; ++at) {
    std::u16string directory = location.mShortcutFile.substr(0, at);
    // A directory that is already there is fine, which lets several shortcuts share one. Any other
    // error stops before the log or the shortcut is touched.
    if (!CreateDirectoryW(directory.c_str(), nullptr) && GetLastError() != ERROR_ALREADY_EXISTS) {
      return BQ_ERROR_FILE_ACCESS_DENIED;
    }
  }
  // The work runs after this call may have returned, so the pointed-to strings are copied. The
  // optionals keep "null" apart from "empty", and CreateShortcutImpl rejects null.
  std::optional<std::u16string> target, icon;
  if (aTarget) target = *aTarget;
  if (aIconFile) icon = *aIconFile;
  return DispatchPromiseWork("createShortcut", aPromise, [=](ShellPathPromise::Private* aSettle) {
    bqresult result = CreateShortcutImpl(target ? &*target : nullptr, aArguments, aDescription,
                                         icon ? &*icon : nullptr, aIconIndex, aAppUserModelId,
                                         location, aShortcutName);
    if (BQ_FAILED(result)) {
      aSettle->Reject(result, "createShortcut");
    } else {
      aSettle->Resolve(location.mShortcutFile, "createShortcut");
    }
  });
}

bqresult bqWindowsShellService::DeleteShortcut(const std::u16string& aShortcutFolder,
                                               const std::u16string& aShortcutName,
                                               RefPtr<ShellPathPromise>* aPromise) {
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  ShortcutLocation location;
  bqresult rv = ResolveShortcutFolder(aShortcutFolder, aShortcutName, &location);
  if (BQ_FAILED(rv)) return rv;
  return DispatchPromiseWork("deleteShortcut", aPromise, [=](ShellPathPromise::Private* aSettle) {
    // The location was resolved on the main thread and copied into the task. On success the
    // promise carries the path of the shortcut that was removed.
    bqresult result = DeleteShortcutImpl(location, aShortcutName);
    if (BQ_FAILED(result)) {
      aSettle->Reject(result, "deleteShortcut");
    } else {
      aSettle->Resolve(location.mShortcutFile, "deleteShortcut");
    }
  });
}

// The call names its namespace because plain lookup would stop at this member of the same name.
// GetLaunchOnLoginShortcuts below needs the same.
bqresult bqWindowsShellService::ClassifyShortcut(const std::u16string& aPath,
                                                 std::u16string* aResult) {
  *aResult = halvane::shell::ClassifyShortcut(aPath);
  return BQ_OK;
}

bqresult bqWindowsShellService::GetLaunchOnLoginShortcuts(std::vector<std::u16string>* aResult) {
  std::u16string executable = GetShellEnvironment().executableLongPath();
  if (executable.empty()) {
    // The list is emptied on this path as well, so a caller that reuses its vector does not take
    // old entries for a result.
    aResult->clear();
    return BQ_ERROR_FAILURE;
  }
  return halvane::shell::GetLaunchOnLoginShortcuts(executable, aResult);
}

// The failure is the return value and the promise pointer is not written, so a caller must check
// the result before using the promise. The two methods after this one behave alike.
bqresult bqWindowsShellService::EnableLaunchOnLoginMSIX(const std::u16string&,
                                                        RefPtr<ShellBoolPromise>*) {
  // The startup tasks of a package need a package identity, which this host never has.
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqWindowsShellService::DisableLaunchOnLoginMSIX(const std::u16string&,
                                                         RefPtr<ShellBoolPromise>*) {
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqWindowsShellService::GetLaunchOnLoginEnabledMSIX(const std::u16string&,
                                                            RefPtr<ShellValuePromise>*) {
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqWindowsShellService::PinCurrentAppToStartMenu(RefPtr<ShellBoolPromise>*) {
  // The thread is tested first, so a call from another thread gets BQ_ERROR_NOT_SAME_THREAD and
  // not the answer about availability.
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  return BQ_ERROR_NOT_AVAILABLE;  // a package identity is required
}

bqresult bqWindowsShellService::IsCurrentAppPinnedToStartMenu(RefPtr<ShellBoolPromise>*) {
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqWindowsShellService::CanPinToTaskbar() {
  if (!IsWin10BuildOrLater(17763)) return BQ_ERROR_NOT_AVAILABLE;
  // The companion library's pinning operations do not exist on this host.
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqWindowsShellService::PinCurrentAppToTaskbar(bool aPrivateBrowsing, bool,
                                                       RefPtr<ShellBoolPromise>* aPromise) {
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  if (!IsWin10BuildOrLater(17763)) return BQ_ERROR_NOT_AVAILABLE;
  std::u16string id;
  // The ID depends on aPrivateBrowsing, and both the search and a newly written shortcut use it.
  // Without one the method fails before anything is dispatched.
  if (!GetShellNeighbours().getAppUserModelId(aPrivateBrowsing, &id)) return BQ_ERROR_FAILURE;
  std::u16string name = aPrivateBrowsing
                            ? GetShellEnvironment().privateBrowsingShortcutText() + u".lnk"
                            : std::u16string(u"Orlest.lnk");
  std::u16string engineDir;
  bqresult rv = GetShellEnvironment().getDirectory("ZreD", &engineDir);
  if (BQ_FAILED(rv)) return rv;
  // The location is worked out now although it is needed only when no existing shortcut matches. A
  // folder error is thus returned directly and not through the promise.
  ShortcutLocation location;
  rv = ResolveShortcutFolder(u"Programs", name, &location);
  if (BQ_FAILED(rv)) return rv;
  return DispatchPromiseWork(
      "pinCurrentAppToTaskbar", aPromise, [=](ShellBoolPromise::Private* aSettle) {
        std::u16string path;
        // An existing shortcut with the right ID and target is preferred; a new one is written
        // only when this search fails.
        bqresult result = FindPinnableShortcut(id, u"Orlest", aPrivateBrowsing, &path);
        if (BQ_FAILED(result)) {
          std::u16string target = aPrivateBrowsing ? engineDir + u"\\Incognel.exe"
                                                   : GetShellEnvironment().executableLongPath();
          // The target also serves as the icon file, with index 0, and the shortcut's name as its
          // log entry. Only the normal target can be empty, when the executable's path cannot be
          // formed.
          result = target.empty()
                       ? BQ_ERROR_FAILURE
                       : CreateShortcutImpl(&target, {}, name, &target, 0, id, location, name);
          path = location.mShortcutFile;
        }
        // The new shortcut must show in the shell's application list before it can be pinned; that
        // list ("AppsFolder") does not exist on this host, so the wait ends with not found.
        if (BQ_SUCCEEDED(result)) result = BQ_ERROR_FILE_NOT_FOUND;
        // This promise is rejected on each path: with the error of the failed creation, or with
        // not found once a shortcut exists. A shortcut written above stays in place.
        aSettle->Reject(result, "pinCurrentAppToTaskbar");
      });
}

bqresult bqWindowsShellService::PinShortcutToTaskbar(const std::u16string& aAppUserModelId,
                                                     const std::u16string& aShortcutFolder,
                                                     const std::u16string& aShortcutName,
                                                     RefPtr<ShellBoolPromise>* aPromise) {
  // The null test comes before the thread test, so a null aPromise gives BQ_ERROR_INVALID_ARG on
  // whichever thread the call is made.
  if (!aPromise) return BQ_ERROR_INVALID_ARG;
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  if (!IsWin10BuildOrLater(17763)) return BQ_ERROR_NOT_AVAILABLE;
  ShortcutLocation location;
  // The location is used only to validate folder and name, so a bad folder fails at once and not
  // through the promise.
  bqresult rv = ResolveShortcutFolder(aShortcutFolder, aShortcutName, &location);
  if (BQ_FAILED(rv)) return rv;
  // The shortcut must show in the shell's application list ("AppsFolder") under its user model
  // ID before it can be pinned; this host has no such list, so the wait ends with not found.
  (void)aAppUserModelId;
  return DispatchPromiseWork("pinShortcutToTaskbar", aPromise,
                             [](ShellBoolPromise::Private* aSettle) {
                               aSettle->Reject(BQ_ERROR_FILE_NOT_FOUND, "pinShortcutToTaskbar");
                             });
}

bqresult bqWindowsShellService::UnpinShortcutFromTaskbar(const std::u16string& aShortcutFolder,
                                                         const std::u16string& aShortcutName) {
  ShortcutLocation location;
  // The folder and name are validated first, so a bad folder returns its own error and not
  // BQ_ERROR_NOT_AVAILABLE.
  bqresult rv = ResolveShortcutFolder(aShortcutFolder, aShortcutName, &location);
  if (BQ_FAILED(rv)) return rv;
  // The shell's pinned list is reached through the companion library's unpinning, which this
  // host does not have.
  HLV_NOTE_MISSING_NEIGHBOUR("the companion library's taskbar unpinning");
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqWindowsShellService::IsCurrentAppPinnedToTaskbar(const std::u16string& aAppUserModelId,
                                                            RefPtr<ShellBoolPromise>* aPromise) {
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  // The scan reads the file system, so it runs as a background task with its own copy of the ID. A
  // missing pin resolves to false and does not reject.
  return DispatchPromiseWork(
      "isCurrentAppPinnedToTaskbar", aPromise, [=](ShellBoolPromise::Private* aSettle) {
        // Without a package identity the taskbar manager is not asked: only the folder tells.
        aSettle->Resolve(IsPinnedInTaskbarFolder(aAppUserModelId), "isCurrentAppPinnedToTaskbar");
      });
}

bqresult bqWindowsShellService::HasPinnableShortcut(const std::u16string& aAppUserModelId,
                                                    bool aPrivateBrowsing,
                                                    RefPtr<ShellBoolPromise>* aPromise) {
  if (!BQ_IsMainThread()) return BQ_ERROR_NOT_SAME_THREAD;
  return DispatchPromiseWork(
      "hasPinnableShortcut", aPromise, [=](ShellBoolPromise::Private* aSettle) {
        std::u16string path;
        // A failed search is an answer here, so it resolves to false whatever the error was. The
        // path found is dropped, and unlike PinCurrentAppToTaskbar this creates no shortcut.
        aSettle->Resolve(
            BQ_SUCCEEDED(FindPinnableShortcut(aAppUserModelId, u"Orlest", aPrivateBrowsing, &path)),
            "hasPinnableShortcut");
      });
}
