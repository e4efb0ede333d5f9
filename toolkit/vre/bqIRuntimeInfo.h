// The interfaces of the runtime information component: who the application is and which
// platform it runs on, the Windows elevation helper, the script-side controls of crash reporting
// and the runtime's view of this process and its decisions.
#ifndef TOOLKIT_VRE_BQIRUNTIMEINFO_H_
#define TOOLKIT_VRE_BQIRUNTIMEINFO_H_

#include <stdint.h>

#include "kelcom/base/bqError.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/memory/bqMemoryInfoDumper.h"
#include "kelcom/strings/bqString.h"

// Forward declarations are enough because the methods below only pass pointers to these types.
// Code that calls into the objects has to include their own headers.
class bqIFile;
class bqIURI;
class bqIVariant;

class bqIPlatformInfo : public bqISupports {
 public:
  // QueryInterface finds an interface by this value, so each interface in this header carries its
  // own. Adding, removing or reordering virtual methods changes the method table, and then callers
  // and implementations have to be rebuilt together.
  BQ_DECLARE_STATIC_IID(
      {0x0d0fc6c3, 0xc99d, 0x4f73, {0xa0, 0x80, 0x20, 0xf6, 0x81, 0xfe, 0x92, 0x24}})
  virtual bqresult GetPlatformVersion(bqACString& aResult) = 0;
  virtual bqresult GetPlatformBuildID(bqACString& aResult) = 0;

 protected:
  // Protected and not virtual, as in the other interfaces here: a holder of the interface pointer
  // cannot delete through it, so the object's life is left to its reference count.
  ~bqIPlatformInfo() = default;
};

// Extends the platform interface, so a pointer to it serves wherever a bqIPlatformInfo is wanted.
// The two IIDs differ, though: an implementation has to answer both in QueryInterface, or a
// request for the platform half alone fails.
class bqIVornixAppInfo : public bqIPlatformInfo {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xb75ff732, 0xeb4a, 0x4af3, {0x9e, 0xe1, 0x68, 0xd9, 0x73, 0x47, 0x7a, 0xef}})
  virtual bqresult GetVendor(bqACString& aResult) = 0;
  virtual bqresult GetName(bqACString& aResult) = 0;
  virtual bqresult GetID(bqACString& aResult) = 0;
  virtual bqresult GetVersion(bqACString& aResult) = 0;
  virtual bqresult GetAppBuildID(bqACString& aResult) = 0;
  virtual bqresult GetUAName(bqACString& aResult) = 0;
  virtual bqresult GetSourceURL(bqACString& aResult) = 0;
  virtual bqresult GetUpdateURL(bqACString& aResult) = 0;
  virtual bqresult GetRemotingName(bqACString& aResult) = 0;

 protected:
  ~bqIVornixAppInfo() = default;
};

class bqIWinAppHelper : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xd21fb15b, 0x9c77, 0x4830, {0xa0, 0x8b, 0xab, 0x8a, 0x48, 0x3a, 0x77, 0xc4}})
  virtual bqresult GetUserCanElevate(bool* aResult) = 0;

 protected:
  ~bqIWinAppHelper() = default;
};

// Script values reach these operations as variants (string, boolean, integer, double ...).
class bqIMayday : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xf316ea8f, 0x204e, 0x41e5, {0xa6, 0xea, 0xc6, 0xb8, 0x03, 0x24, 0x73, 0x25}})
  virtual bqresult GetMaydayEnabled(bool* aResult) = 0;
  virtual bqresult SetEnabled(bool aEnabled) = 0;
  virtual bqresult GetServerURL(bqIURI** aResult) = 0;
  virtual bqresult SetServerURL(bqIURI* aURL) = 0;
  virtual bqresult GetMinidumpPath(bqIFile** aResult) = 0;
  virtual bqresult SetMinidumpPath(bqIFile* aPath) = 0;
  virtual bqresult GetMinidumpForID(const bqAString& aID, bqIFile** aResult) = 0;
  virtual bqresult GetExtraFileForID(const bqAString& aID, bqIFile** aResult) = 0;
  // The kind of value is known only at run time, so an implementation has to convert or refuse
  // each kind of variant itself; the compiler checks nothing here beyond the pointer.
  virtual bqresult AnnotateCrashReport(const bqACString& aKey, bqIVariant* aValue) = 0;
  virtual bqresult RemoveCrashReportAnnotation(const bqACString& aKey) = 0;
  virtual bqresult IsAnnotationValid(const bqACString& aKey, bool* aResult) = 0;
  virtual bqresult IsAnnotationAllowedForReport(const bqACString& aKey, bool* aResult) = 0;
  virtual bqresult AppendAppNotesToCrashReport(const bqACString& aText) = 0;
  // Both numbers are 64 bits wide whatever the pointer size, so in a 32-bit process they have to
  // fit its 32-bit addresses.
  virtual bqresult RegisterAppMemory(uint64_t aAddress, uint64_t aLength) = 0;
  // The pointer is untyped and the compiler accepts any object pointer, so caller and
  // implementation have to agree on what it points to. The same holds for
  // AppendObjCExceptionInfoToAppNotes.
  virtual bqresult WriteMinidumpForException(void* aExceptionInfo) = 0;
  virtual bqresult AppendObjCExceptionInfoToAppNotes(void* aException) = 0;
  virtual bqresult GetSubmitReports(bool* aResult) = 0;
  virtual bqresult SetSubmitReports(bool aSubmit) = 0;
  virtual bqresult UpdateCrashEventsDir() = 0;
  virtual bqresult SaveMemoryReport() = 0;

 protected:
  ~bqIMayday() = default;
};

class bqIVornixRuntime : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0xa798c85e, 0x179e, 0x4be0, {0x84, 0xf1, 0xf9, 0xe1, 0xf5, 0x29, 0x59, 0x94}})
  virtual bqresult GetInSafeMode(bool* aResult) = 0;
  // This status and the two after it share one signature, and no enum for them is declared here,
  // so the compiler cannot catch one being taken for another.
  virtual bqresult GetWin32kExperimentStatus(uint32_t* aResult) = 0;
  virtual bqresult GetWin32kLiveStatusTestingOnly(uint32_t* aResult) = 0;
  virtual bqresult GetWin32kSessionStatus(uint32_t* aResult) = 0;
  virtual bqresult GetSplintaAutostart(bool* aResult) = 0;
  virtual bqresult GetSplintaDecisionStatus(uint32_t* aResult) = 0;
  virtual bqresult GetSplintaDecisionStatusString(bqACString& aResult) = 0;
  virtual bqresult GetSessionStorePlatformCollection(bool* aResult) = 0;
  virtual bqresult GetLogConsoleErrors(bool* aResult) = 0;
  // The only setter in this interface. The other methods are getters, apart from
  // InvalidateCachesOnRestart and MarkProfileEncryptedDatabases, which give back nothing but a
  // result code.
  virtual bqresult SetLogConsoleErrors(bool aValue) = 0;
  virtual bqresult GetOS(bqACString& aResult) = 0;
  virtual bqresult GetKelcomABI(bqACString& aResult) = 0;
  virtual bqresult GetWidgetToolkit(bqACString& aResult) = 0;
  virtual bqresult GetProcessType(uint32_t* aResult) = 0;
  virtual bqresult GetProcessID(uint32_t* aResult) = 0;
  // 64 bits wide, unlike GetProcessID: storing it in a uint32_t would cut off the upper half, so
  // the two are not interchangeable.
  virtual bqresult GetUniqueProcessID(uint64_t* aResult) = 0;
  virtual bqresult GetRemoteType(bqACString& aResult) = 0;
  virtual bqresult GetBrowserTabsRemoteAutostart(bool* aResult) = 0;
  virtual bqresult GetMaxWebProcessCount(uint32_t* aResult) = 0;
  virtual bqresult GetAccessibilityEnabled(bool* aResult) = 0;
  virtual bqresult GetAccessibilityInstantiator(bqAString& aResult) = 0;
  virtual bqresult GetIs64Bit(bool* aResult) = 0;
  virtual bqresult GetIsTextRecognitionSupported(bool* aResult) = 0;
  virtual bqresult InvalidateCachesOnRestart() = 0;
  virtual bqresult MarkProfileEncryptedDatabases() = 0;
  virtual bqresult GetReplacedLockTime(int64_t* aResult) = 0;
  virtual bqresult GetDefaultUpdateChannel(bqACString& aResult) = 0;
  virtual bqresult GetDistributionID(bqACString& aResult) = 0;
  virtual bqresult GetWindowsDLLBlocklistStatus(bool* aResult) = 0;
  virtual bqresult GetRestartedByOS(bool* aResult) = 0;
  virtual bqresult GetNativeMenubar(bool* aResult) = 0;
  virtual bqresult GetChromeColorSchemeIsDark(bool* aResult) = 0;
  virtual bqresult GetContentThemeDerivedColorSchemeIsDark(bool* aResult) = 0;
  virtual bqresult GetPrefersReducedMotion(bool* aResult) = 0;
  virtual bqresult GetDrawInTitlebar(bool* aResult) = 0;
  virtual bqresult GetCaretBlinkCount(int32_t* aResult) = 0;
  virtual bqresult GetCaretBlinkTime(int32_t* aResult) = 0;
  virtual bqresult GetDesktopEnvironment(bqAString& aResult) = 0;
  virtual bqresult GetIsWayland(bool* aResult) = 0;
  virtual bqresult GetProcessStartupShortcut(bqAString& aResult) = 0;
  virtual bqresult GetLauncherProcessState(uint32_t* aResult) = 0;
  virtual bqresult GetLastAppVersion(bqACString& aResult) = 0;
  virtual bqresult GetLastAppBuildID(bqACString& aResult) = 0;

 protected:
  ~bqIVornixRuntime() = default;
};

#endif  // TOOLKIT_VRE_BQIRUNTIMEINFO_H_
