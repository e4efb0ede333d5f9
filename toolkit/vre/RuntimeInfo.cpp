/*
 * Answers questions about the running application, its process and its crash reporting through one
 * static object with several interfaces. The object has no fields of its own: its answers come
 * from gEngineAppData, from globals, from Windows, or from the crash reporter and service hooks.
 * In a content process the application values come from gContentAppInfo instead, so that has to be
 * filled before the first read. Several status getters answer in the parent process only. Two
 * methods append a flag to the profile's compatibility.ini for the next start to read.
 */
#include "toolkit/vre/RuntimeInfo.h"

#include <fcntl.h>
#include <string.h>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqINIParser.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/reflect/bqIVariant.h"
#include "kelcom/strings/bqEncoding.h"
#include "platform/wardlock3/kerntime.h"
#include "platform/win/advapi32_security.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/CrashReporterHooks.h"
#include "toolkit/vre/EngineAppData.h"
#include "toolkit/vre/ProcessModel.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/Relaunch.h"
#include "toolkit/vre/VREMain.h"
#include "toolkit/vre/VreServicesHooks.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/base/bqIURI.h"

namespace halvane {

// AppValue reads this in content processes; until it is filled, the application getters there give
// empty strings.
ContentAppInfo gContentAppInfo;
// Starts void, so a content process that has been given no type answers GetRemoteType the same way
// as the other processes do.
bqCString gContentRemoteType(VoidCStringSingleton());
bqString gProcessStartupShortcut;

namespace {

// The portable runtime's open flags.
constexpr int32_t kReadWrite = 0x04;
constexpr int32_t kCreate = 0x08;
constexpr int32_t kAppend = 0x10;

// Token information class 18 and its "limited" answer.
constexpr TOKEN_INFORMATION_CLASS kTokenElevationType = TOKEN_INFORMATION_CLASS(18);
constexpr DWORD kTokenElevationTypeLimited = 3;

// Look-and-feel integers the runtime reports.
constexpr int32_t kCaretBlinkTime = 0;
constexpr int32_t kCaretBlinkCount = 1;
constexpr int32_t kPrefersReducedMotion = 53;
constexpr int32_t kNativeMenubar = 68;

// Truncating first makes a null value come out as an empty string instead of leaving the caller's
// earlier text in place.
void AssignOrEmpty(bqACString& aResult, const char* aValue) {
  aResult.Truncate();
  if (aValue) aResult.AssignChars(aValue);
}

// Asked afresh on each use, because SetEnabled can switch crash reporting on and off while the
// process runs.
bool MaydayOn() { return vre::GetCrashReporterHooks().isCrashReportingOn(); }

// Appends a flag line to the profile's "compatibility.ini" unless the key is there already.
bqresult AppendCompatibilityFlag(const char* aKey, const char* aLine, bool aDirectoryFailureIsOk) {
  bqCOMPtr<bqIFile> file;
  bqresult rv = bqDirectoryService::gService
                    ? bqDirectoryService::gService->Get(
                          "ProfDS", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(file)))
                    : BQ_ERROR_SERVICE_NOT_AVAILABLE;
  // A missing profile directory is an error for InvalidateCachesOnRestart, which passes false, and
  // a quiet success for MarkProfileEncryptedDatabases, which passes true.
  if (BQ_FAILED(rv)) return aDirectoryFailureIsOk ? BQ_OK : rv;
  if (!file) return aDirectoryFailureIsOk ? BQ_OK : BQ_ERROR_NOT_AVAILABLE;
  BQ_TRY(file->Append(bqDependentString(u"compatibility.ini")));
  bqString path;
  BQ_TRY(file->GetPath(path));
  bqINIParser_internal parser;
  // A file that cannot be parsed, a missing one included, gets no flag, and the caller still sees
  // success.
  if (BQ_FAILED(parser.ParseFile(path.get()))) return BQ_OK;
  bqCString existing;
  // The key's presence is enough, whatever its value, so repeated calls do not pile up lines.
  if (BQ_SUCCEEDED(parser.GetValue("Compatibility", aKey, existing))) return BQ_OK;
  KTFileDesc* fd = nullptr;
  // Appending keeps the existing content. The flag lines begin with a line break, so they stand on
  // a line of their own even when the file does not end with one. They carry no section header and
  // therefore belong to whichever section comes last in the file.
  if (BQ_FAILED(file->OpenKerntimeFileDesc(kReadWrite | kCreate | kAppend, 0600, &fd)) || !fd) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  const int32_t length = int32_t(strlen(aLine));
  const bool written = KT_Write(fd, aLine, length) == length;
  // The close has its own statement so that it also runs after a short write; joined to the write
  // with && it would be skipped and the descriptor would leak.
  const bool closed = KT_Close(fd) == KT_SUCCESS;
  // The next start reads whatever reached the file; a short write is reported.
  return written && closed ? BQ_OK : BQ_ERROR_FAILURE;
}

// The single instance is sRuntimeInfo. Since it keeps no state, a new getter should read its value
// from a global or a hook at the time of the call, as the others do.
class RuntimeInfo final : public bqIVornixAppInfo,
                          public bqIWinAppHelper,
                          public bqIMayday,
                          public bqIFinishDumpingCallback,
                          public bqIVornixRuntime {
 public:
  constexpr RuntimeInfo() = default;

  bqresult QueryInterface(const bqIID& aIID, void** aResult) override {
    if (!aResult) return BQ_ERROR_INVALID_ARG;
    *aResult = nullptr;
    // bqISupports is answered through the bqIVornixRuntime base, which is also the pointer
    // RuntimeInfoObject returns, so comparing objects by their bqISupports pointer works. With
    // several bases, each interface has a different address inside the object, hence the explicit
    // casts. Application info is refused when there is neither application data nor a content
    // process, which tells callers that no application is set. An unknown interface leaves
    // *aResult null.
    if (aIID.Equals(bqISupports::kIID) || aIID.Equals(bqIVornixRuntime::kIID)) {
      *aResult = static_cast<bqIVornixRuntime*>(this);
    } else if (aIID.Equals(bqIWinAppHelper::kIID)) {
      *aResult = static_cast<bqIWinAppHelper*>(this);
    } else if (aIID.Equals(bqIMayday::kIID)) {
      *aResult = static_cast<bqIMayday*>(this);
    } else if (aIID.Equals(bqIFinishDumpingCallback::kIID)) {
      *aResult = static_cast<bqIFinishDumpingCallback*>(this);
    } else if (aIID.Equals(bqIPlatformInfo::kIID)) {
      *aResult = static_cast<bqIPlatformInfo*>(this);
    } else if (aIID.Equals(bqIVornixAppInfo::kIID) && (gEngineAppData || VRE_IsContentProcess())) {
      *aResult = static_cast<bqIVornixAppInfo*>(this);
    } else {
      return BQ_NOINTERFACE;
    }
    return BQ_OK;
  }
  // The object has static storage and is never deleted, so the counts are fixed and QueryInterface
  // need not add a reference.
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }

  // ---- bqIPlatformInfo and bqIVornixAppInfo
  bqresult GetPlatformVersion(bqACString& aResult) override {
    aResult.AssignChars(kPlatformVersion);
    return BQ_OK;
  }
  bqresult GetPlatformBuildID(bqACString& aResult) override {
    // The namespace is spelled out because the member of the same name would otherwise hide the
    // free function; the same holds for the other qualified calls in this class.
    aResult.AssignChars(halvane::GetPlatformBuildID());
    return BQ_OK;
  }
  // Content processes answer with what their parent sent.
  bqresult AppValue(char* EngineAppData::*aField, bqCString ContentAppInfo::*aSent,
                    bqACString& aResult) {
    // Each getter names its field twice, once in EngineAppData (a C string that may be null) and
    // once in ContentAppInfo. GetVersion, for example, reads gContentAppInfo.version in a content
    // process and gEngineAppData->version elsewhere. Missing data and a null field both give an
    // empty string with BQ_OK.
    if (VRE_IsContentProcess()) {
      aResult.AssignString(gContentAppInfo.*aSent);
    } else {
      AssignOrEmpty(aResult, gEngineAppData ? gEngineAppData->*aField : nullptr);
    }
    return BQ_OK;
  }
  bqresult GetVendor(bqACString& aResult) override {
    return AppValue(&EngineAppData::vendor, &ContentAppInfo::vendor, aResult);
  }
  bqresult GetName(bqACString& aResult) override {
    return AppValue(&EngineAppData::name, &ContentAppInfo::name, aResult);
  }
  bqresult GetID(bqACString& aResult) override {
    return AppValue(&EngineAppData::ID, &ContentAppInfo::ID, aResult);
  }
  bqresult GetVersion(bqACString& aResult) override {
    return AppValue(&EngineAppData::version, &ContentAppInfo::version, aResult);
  }
  bqresult GetAppBuildID(bqACString& aResult) override {
    return AppValue(&EngineAppData::buildID, &ContentAppInfo::buildID, aResult);
  }
  bqresult GetUAName(bqACString& aResult) override {
    return AppValue(&EngineAppData::UAName, &ContentAppInfo::UAName, aResult);
  }
  bqresult GetSourceURL(bqACString& aResult) override {
    return AppValue(&EngineAppData::sourceURL, &ContentAppInfo::sourceURL, aResult);
  }
  bqresult GetUpdateURL(bqACString& aResult) override {
    return AppValue(&EngineAppData::updateURL, &ContentAppInfo::updateURL, aResult);
  }
  bqresult GetRemotingName(bqACString& aResult) override {
    // Unlike the values above, this one has no fallback in a content process, so the call fails
    // there.
    if (VRE_IsContentProcess()) return BQ_ERROR_UNEXPECTED;
    AssignOrEmpty(aResult, gEngineAppData ? gEngineAppData->remotingName : nullptr);
    return BQ_OK;
  }

  // ---- bqIWinAppHelper
  bqresult GetUserCanElevate(bool* aResult) override {
    *aResult = false;
    HANDLE token = nullptr;
    // A token that cannot be opened or queried is no error for the caller; the answer then stays
    // false.
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return BQ_OK;
    DWORD type = 0;
    DWORD length = 0;
    // A limited token is what Windows gives an administrator under User Account Control before
    // elevation. Standard users and processes that are already elevated have another type and get
    // false.
    if (GetTokenInformation(token, kTokenElevationType, &type, sizeof(type), &length)) {
      *aResult = type == kTokenElevationTypeLimited;
    }
    CloseHandle(token);
    return BQ_OK;
  }

  // ---- bqIMayday
  bqresult GetMaydayEnabled(bool* aResult) override {
    *aResult = MaydayOn();
    return BQ_OK;
  }
  bqresult SetEnabled(bool aEnabled) override {
    const vre::CrashReporterHooks& mayday = vre::GetCrashReporterHooks();
    // Work is done only on a change of state; asking for the state that already holds returns
    // BQ_OK without touching the handler.
    if (aEnabled && !MaydayOn()) {
      bqCOMPtr<bqIFile> xreDir;
      bqString path;
      // The handler needs the path of the "ZreBinD" directory, so switching on fails while the
      // directory service is not running or does not know that directory.
      if (!bqDirectoryService::gService ||
          BQ_FAILED(bqDirectoryService::gService->Get(
              "ZreBinD", bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(xreDir)))) ||
          !xreDir || BQ_FAILED(xreDir->GetPath(path))) {
        return BQ_ERROR_FAILURE;
      }
      return mayday.setExceptionHandler(path, true);
    }
    if (!aEnabled && MaydayOn()) return mayday.removeExceptionHandler();
    return BQ_OK;
  }
  bqresult GetServerURL(bqIURI** aResult) override {
    if (!aResult) return BQ_ERROR_INVALID_ARG;
    // Off is reported as BQ_ERROR_NOT_INITIALIZED, which lets callers tell it from a missing
    // address, reported as BQ_ERROR_FAILURE.
    if (!MaydayOn()) return BQ_ERROR_NOT_INITIALIZED;
    bqCString spec;
    if (!vre::GetCrashReporterHooks().getServerURL(spec)) return BQ_ERROR_FAILURE;
    return BQ_NewURI(aResult, spec);
  }
  bqresult SetServerURL(bqIURI* aURL) override {
    if (!aURL) return BQ_ERROR_INVALID_ARG;
    // Both schemes are asked for before the decision, and an address with any other scheme is
    // refused before it reaches the crash reporter.
    bool http = false;
    bool https = false;
    BQ_TRY(aURL->SchemeIs("http", &http));
    BQ_TRY(aURL->SchemeIs("https", &https));
    if (!http && !https) return BQ_ERROR_INVALID_ARG;
    bqCString spec;
    BQ_TRY(aURL->GetSpec(spec));
    return vre::GetCrashReporterHooks().setServerURL(spec);
  }
  bqresult GetMinidumpPath(bqIFile** aResult) override {
    // Reading the dump directory requires crash reporting to be on; SetMinidumpPath makes no such
    // check itself and leaves the outcome to its hook.
    if (!MaydayOn()) return BQ_ERROR_NOT_INITIALIZED;
    bqString path;
    if (!vre::GetCrashReporterHooks().readDumpDirectory(path)) return BQ_ERROR_FAILURE;
    return BQ_NewLocalFile(path, aResult);
  }
  bqresult SetMinidumpPath(bqIFile* aPath) override {
    if (!aPath) return BQ_ERROR_INVALID_ARG;
    bqString path;
    BQ_TRY(aPath->GetPath(path));
    return vre::GetCrashReporterHooks().changeDumpDirectory(path);
  }
  bqresult GetMinidumpForID(const bqAString& aID, bqIFile** aResult) override {
    // The hook gives just yes or no, so every failed lookup is reported as a file that was not
    // found.
    return vre::GetCrashReporterHooks().getMinidumpForID(aID, aResult) ? BQ_OK
                                                                       : BQ_ERROR_FILE_NOT_FOUND;
  }
  bqresult GetExtraFileForID(const bqAString& aID, bqIFile** aResult) override {
    return vre::GetCrashReporterHooks().getExtraFileForID(aID, aResult) ? BQ_OK
                                                                        : BQ_ERROR_FILE_NOT_FOUND;
  }
  bqresult AnnotateCrashReport(const bqACString& aKey, bqIVariant* aValue) override {
    const vre::CrashReporterHooks& mayday = vre::GetCrashReporterHooks();
    uint32_t annotation;
    // An unknown key and a null value are both refused here, before the value's type is looked at.
    if (!mayday.lookUpAnnotation(aKey, &annotation) || !aValue) return BQ_ERROR_INVALID_ARG;
    switch (aValue->GetDataType()) {
      // Narrow, wide and UTF-8 strings share one path, since the variant itself converts them to
      // UTF-8. A failed conversion is reported as out of memory, whatever its cause.
      case bqIDataType::DATA_UTF8_STRING:
      case bqIDataType::DATA_CSTRING:
      case bqIDataType::DATA_ASTRING:
      case bqIDataType::DATA_WCHARS:
      case bqIDataType::DATA_CHARS: {
        bqCString text;
        if (BQ_FAILED(aValue->GetAsAUTF8String(text))) return BQ_ERROR_OUT_OF_MEMORY;
        return mayday.recordAnnotationCopy(annotation, text);
      }
      case bqIDataType::DATA_BOOL: {
        bool value = false;
        BQ_TRY(aValue->GetAsBool(&value));
        return mayday.recordAnnotationBool(annotation, value);
      }
      case bqIDataType::DATA_INT32: {
        int32_t value = 0;
        BQ_TRY(aValue->GetAsInt32(&value));
        // The bits are recorded as unsigned: 5 stays 5, but -1 becomes 4294967295.
        return mayday.recordAnnotationU32(annotation, uint32_t(value));
      }
      default:
        // Script numbers that are not 32-bit integers, objects and the rest.
        return BQ_ERROR_INVALID_ARG;
    }
  }
  bqresult RemoveCrashReportAnnotation(const bqACString& aKey) override {
    uint32_t annotation;
    // The hooks work with numeric annotations, so the name has to be translated first; an unknown
    // name stops here.
    if (!vre::GetCrashReporterHooks().lookUpAnnotation(aKey, &annotation)) {
      return BQ_ERROR_INVALID_ARG;
    }
    return vre::GetCrashReporterHooks().unrecordAnnotation(annotation);
  }
  bqresult IsAnnotationValid(const bqACString& aKey, bool* aResult) override {
    // An unknown key is a normal answer here, false with BQ_OK, whereas
    // IsAnnotationAllowedForReport treats it as an invalid argument.
    uint32_t annotation;
    *aResult = vre::GetCrashReporterHooks().lookUpAnnotation(aKey, &annotation);
    return BQ_OK;
  }
  bqresult IsAnnotationAllowedForReport(const bqACString& aKey, bool* aResult) override {
    uint32_t annotation;
    if (!vre::GetCrashReporterHooks().lookUpAnnotation(aKey, &annotation)) {
      return BQ_ERROR_INVALID_ARG;
    }
    *aResult = vre::GetCrashReporterHooks().isAnnotationAllowedForReport(annotation);
    return BQ_OK;
  }
  bqresult AppendAppNotesToCrashReport(const bqACString& aText) override {
    return vre::GetCrashReporterHooks().addToNotes(aText);
  }
  bqresult RegisterAppMemory(uint64_t aAddress, uint64_t aLength) override {
    return vre::GetCrashReporterHooks().registerAppMemory(aAddress, aLength);
  }
  bqresult WriteMinidumpForException(void* aExceptionInfo) override {
    return vre::GetCrashReporterHooks().writeMinidumpForException(aExceptionInfo);
  }
  bqresult AppendObjCExceptionInfoToAppNotes(void*) override { return BQ_ERROR_NOT_IMPLEMENTED; }
  bqresult GetSubmitReports(bool* aResult) override {
    return vre::GetCrashReporterHooks().getSubmitReports(aResult);
  }
  bqresult SetSubmitReports(bool aSubmit) override {
    return vre::GetCrashReporterHooks().setSubmitReports(aSubmit);
  }
  bqresult UpdateCrashEventsDir() override {
    return vre::GetCrashReporterHooks().updateCrashEventsDir();
  }
  bqresult SaveMemoryReport() override {
    if (!MaydayOn()) return BQ_ERROR_NOT_INITIALIZED;
    bqCOMPtr<bqIFile> file;
    // The location is fixed before the dumper is fetched, because the same file object supplies
    // the path to write and is handed over with the callback.
    BQ_TRY(vre::GetCrashReporterHooks().defaultMemoryReportLocation(getter_AddRefs(file)));
    bqString path;
    BQ_TRY(file->GetPath(path));
    bqCOMPtr<bqIMemoryInfoDumper> dumper;
    if (BQ_FAILED(CallGetServiceByContractID(BQ_MEMORY_INFO_DUMPER_CONTRACTID,
                                             bqIMemoryInfoDumper::kIID,
                                             reinterpret_cast<void**>(getter_AddRefs(dumper)))) ||
        !dumper) {
      return BQ_ERROR_UNEXPECTED;
    }
    // This object is its own callback: Callback looks for a bqIFile in the data it receives and
    // passes it to the crash reporter.
    return dumper->DumpMemoryReportsToNamedFile(path, static_cast<bqIFinishDumpingCallback*>(this),
                                                file, false, false);
  }

  // ---- bqIFinishDumpingCallback
  bqresult Callback(bqISupports* aData) override {
    // With null data, or data that is not a file, this stays null and the hook is called with
    // null.
    bqCOMPtr<bqIFile> file;
    if (aData) {
      (void)aData->QueryInterface(bqIFile::kIID, reinterpret_cast<void**>(getter_AddRefs(file)));
    }
    vre::GetCrashReporterHooks().rememberMemoryReport(file);
    return BQ_OK;
  }

  // ---- bqIVornixRuntime
  bqresult GetInSafeMode(bool* aResult) override {
    *aResult = gSafeModeOn;
    return BQ_OK;
  }
  bqresult GetWin32kExperimentStatus(uint32_t* aResult) override {
    // Outside the parent process the call fails and leaves *aResult untouched, so callers must
    // check the result before they use the value. The other parent-only getters below follow the
    // same rule.
    if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
    *aResult = halvane::GetWin32kExperimentStatus();
    return BQ_OK;
  }
  bqresult GetWin32kLiveStatusTestingOnly(uint32_t* aResult) override {
    if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
    *aResult = uint32_t(GetLiveWin32kLockdownState());
    return BQ_OK;
  }
  bqresult GetWin32kSessionStatus(uint32_t* aResult) override {
    if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
    *aResult = uint32_t(GetWin32kLockdownState());
    return BQ_OK;
  }
  bqresult GetSplintaAutostart(bool* aResult) override {
    *aResult = halvane::SplintaAutostart();
    return BQ_OK;
  }
  bqresult GetSplintaDecisionStatus(uint32_t* aResult) override {
    if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
    *aResult = SplintaDecisionStatus();
    return BQ_OK;
  }
  bqresult GetSplintaDecisionStatusString(bqACString& aResult) override {
    if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
    // A status without a text gives an empty string rather than an error.
    AssignOrEmpty(aResult, SplintaDecisionStatusText(SplintaDecisionStatus()));
    return BQ_OK;
  }
  bqresult GetSessionStorePlatformCollection(bool* aResult) override {
    *aResult = halvane::SessionStorePlatformCollection();
    return BQ_OK;
  }
  bqresult GetLogConsoleErrors(bool* aResult) override {
    *aResult = gReportErrorsToConsole;
    return BQ_OK;
  }
  bqresult SetLogConsoleErrors(bool aValue) override {
    // The setter writes the same global that GetLogConsoleErrors reads, so the change is visible
    // to any other code that uses it at once.
    gReportErrorsToConsole = aValue;
    return BQ_OK;
  }
  bqresult GetOS(bqACString& aResult) override {
    // GatherRuntimeManifestValues copies this string and the ABI below, so changing either one
    // also changes the manifest values.
    aResult.AssignChars("WINNT");
    return BQ_OK;
  }
  bqresult GetKelcomABI(bqACString& aResult) override {
    aResult.AssignChars("x86_64-msvc");
    return BQ_OK;
  }
  bqresult GetWidgetToolkit(bqACString& aResult) override {
    aResult.AssignChars("windows");
    return BQ_OK;
  }
  bqresult GetProcessType(uint32_t* aResult) override {
    if (!aResult) return BQ_ERROR_INVALID_ARG;
    *aResult = uint32_t(VRE_CurrentProcessType());
    return BQ_OK;
  }
  bqresult GetProcessID(uint32_t* aResult) override {
    *aResult = GetCurrentProcessId();
    return BQ_OK;
  }
  // Only content processes report their child ID; every other kind of process answers 0, so 0 does
  // not identify a single process.
  bqresult GetUniqueProcessID(uint64_t* aResult) override {
    *aResult = VRE_IsContentProcess() ? VRE_CurrentChildID() : 0;
    return BQ_OK;
  }
  bqresult GetRemoteType(bqACString& aResult) override {
    // Other processes answer with a void string, which callers can tell from a type that is merely
    // empty.
    if (VRE_IsContentProcess()) {
      aResult.AssignString(gContentRemoteType);
    } else {
      aResult.AssignString(VoidCStringSingleton());
    }
    return BQ_OK;
  }
  bqresult GetBrowserTabsRemoteAutostart(bool* aResult) override {
    *aResult = MultiprocessTabsAutostart();
    return BQ_OK;
  }
  bqresult GetMaxWebProcessCount(uint32_t* aResult) override {
    *aResult = halvane::GetMaxWebProcessCount();
    return BQ_OK;
  }
  bqresult GetAccessibilityEnabled(bool* aResult) override {
    *aResult = vre::GetVreServicesHooks().accessibilityServiceExists();
    return BQ_OK;
  }
  bqresult GetAccessibilityInstantiator(bqAString& aResult) override {
    aResult.Truncate();
    // The instantiator is asked for only while the accessibility service exists; otherwise the
    // answer is an empty string with BQ_OK.
    if (vre::GetVreServicesHooks().accessibilityServiceExists()) {
      vre::GetVreServicesHooks().accessibilityInstantiator(aResult);
    }
    return BQ_OK;
  }
  bqresult GetIs64Bit(bool* aResult) override {
    *aResult = true;
    return BQ_OK;
  }
  bqresult GetIsTextRecognitionSupported(bool* aResult) override {
    *aResult = false;
    return BQ_OK;
  }
  bqresult InvalidateCachesOnRestart() override {
    // The file name and the duplicate check are in AppendCompatibilityFlag. The key given first
    // must match the one inside the line, or the check would not find an earlier entry.
    return AppendCompatibilityFlag("InvalidateCaches", "\r\nInvalidateCaches=1\r\n", false);
  }
  bqresult MarkProfileEncryptedDatabases() override {
    return AppendCompatibilityFlag("EncryptedDatabases", "\r\nEncryptedDatabases=1\r\n", true);
  }
  bqresult GetReplacedLockTime(int64_t* aResult) override {
    // There is no lock before the start-up has set one; after that, the lock itself reports
    // whether it replaced a stale one.
    if (!gActiveProfileLock) return BQ_ERROR_NOT_AVAILABLE;
    return gActiveProfileLock->GetReplacedLockTime(aResult);
  }
  bqresult GetDefaultUpdateChannel(bqACString& aResult) override {
    aResult.AssignChars("default");
    return BQ_OK;
  }
  bqresult GetDistributionID(bqACString& aResult) override {
    aResult.AssignChars("com.orlest");
    return BQ_OK;
  }
  bqresult GetWindowsDLLBlocklistStatus(bool* aResult) override {
    *aResult = vre::GetVreServicesHooks().dllBlocklistStatus();
    return BQ_OK;
  }
  bqresult GetRestartedByOS(bool* aResult) override {
    *aResult = gRelaunchedBySystem;
    return BQ_OK;
  }
  // Returns whether the hook had an answer; the value is meaningful only when it is true, so each
  // caller supplies its own fallback.
  static bool LookAndFeel(int32_t aId, int32_t* aValue) {
    return vre::GetVreServicesHooks().lookAndFeelInt(aId, aValue);
  }
  bqresult GetNativeMenubar(bool* aResult) override {
    int32_t value = 0;
    *aResult = LookAndFeel(kNativeMenubar, &value) && value != 0;
    return BQ_OK;
  }
  bqresult GetChromeColorSchemeIsDark(bool* aResult) override {
    *aResult = vre::GetVreServicesHooks().colorSchemeIsDark(true);
    return BQ_OK;
  }
  bqresult GetContentThemeDerivedColorSchemeIsDark(bool* aResult) override {
    *aResult = vre::GetVreServicesHooks().colorSchemeIsDark(false);
    return BQ_OK;
  }
  bqresult GetPrefersReducedMotion(bool* aResult) override {
    // Only the value 1 counts as a wish for reduced motion. Any other value, or no answer from the
    // hook, gives false.
    int32_t value = 0;
    *aResult = LookAndFeel(kPrefersReducedMotion, &value) && value == 1;
    return BQ_OK;
  }
  bqresult GetDrawInTitlebar(bool* aResult) override {
    *aResult = vre::GetVreServicesHooks().drawInTitlebar();
    return BQ_OK;
  }
  bqresult GetCaretBlinkCount(int32_t* aResult) override {
    // The hook writes straight into the caller's variable; when it has no answer, -1 replaces
    // whatever is there, and the blink time below falls back to 500 in the same way.
    if (!LookAndFeel(kCaretBlinkCount, aResult)) *aResult = -1;
    return BQ_OK;
  }
  bqresult GetCaretBlinkTime(int32_t* aResult) override {
    if (!LookAndFeel(kCaretBlinkTime, aResult)) *aResult = 500;
    return BQ_OK;
  }
  bqresult GetDesktopEnvironment(bqAString& aResult) override {
    aResult.Truncate();
    return BQ_OK;
  }
  bqresult GetIsWayland(bool* aResult) override {
    *aResult = false;
    return BQ_OK;
  }
  bqresult GetProcessStartupShortcut(bqAString& aResult) override {
    // The shortcut is kept in a global of the parent process, so other processes get an error
    // rather than an empty string that would look like a real answer.
    if (!VRE_IsParentProcess()) return BQ_ERROR_NOT_AVAILABLE;
    aResult.AssignString(gProcessStartupShortcut);
    return BQ_OK;
  }
  bqresult GetLauncherProcessState(uint32_t* aResult) override {
    return vre::GetVreServicesHooks().launcherProcessState(aResult);
  }
  static bqresult LastValue(const bqCString& aStored, bqACString& aResult) {
    if (VRE_IsContentProcess()) return BQ_ERROR_NOT_AVAILABLE;
    // Empty and void mean different things here: a plain empty string counts as not available,
    // while a void one is handed to the caller as a valid answer. Code that fills the stored
    // values must keep the two apart.
    if (aStored.IsEmpty() && !aStored.IsVoid()) return BQ_ERROR_NOT_AVAILABLE;
    aResult.AssignString(aStored);
    return BQ_OK;
  }
  bqresult GetLastAppVersion(bqACString& aResult) override {
    return LastValue(gPreviousAppVersion, aResult);
  }
  bqresult GetLastAppBuildID(bqACString& aResult) override {
    return LastValue(gPreviousAppBuildID, aResult);
  }
};

// Constant initialization makes the object usable from other static initializers, whatever order
// those run in; it relies on the constexpr constructor.
constinit RuntimeInfo sRuntimeInfo;

}  // namespace

// Returns the object without a query or an added reference; callers neither own it nor have to
// release it.
bqISupports* RuntimeInfoObject() { return static_cast<bqIVornixRuntime*>(&sRuntimeInfo); }

namespace vre {

// No new object is made: each call hands out the same static instance, and an unsupported
// interface gives BQ_NOINTERFACE.
bqresult CreateRuntimeInfo(const bqIID& aIID, void** aResult) {
  return sRuntimeInfo.QueryInterface(aIID, aResult);
}

void GatherRuntimeManifestValues(ManifestValuesFromRuntime& aValues) {
  // Every read below succeeds; an application without data leaves its values empty.
  (void)sRuntimeInfo.GetID(aValues.appID);
  (void)sRuntimeInfo.GetVersion(aValues.appVersion);
  (void)sRuntimeInfo.GetPlatformVersion(aValues.platformVersion);
  (void)sRuntimeInfo.GetOS(aValues.OS);
  (void)sRuntimeInfo.GetKelcomABI(aValues.kelcomABI);
}

}  // namespace vre

}  // namespace halvane
