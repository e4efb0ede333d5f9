// The memory reporting protocol. A reporter describes memory it owns by calling the report
// callback once per measurement (path, kind, units, amount, description); the memory reporter
// manager (one per process, "@halvane/memory-reporter-manager;1") keeps the registry of reporters,
// runs them on request on the main thread and hands every report to the requester's callback,
// then calls its finish callback once. Paths are separated by "/" and may end in parenthesised
// key=value parts. Registration works from any thread; requests are main-thread only.
#ifndef KELCOM_MEMORY_BQIMEMORYREPORTER_H_
#define KELCOM_MEMORY_BQIMEMORYREPORTER_H_

#include <stdint.h>
#include <stdio.h>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"

class bqIRunnable;

class bqIHandleReportCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x62ef8be5, 0x1ca6, 0x4a1c, {0x8e, 0x4c, 0x21, 0x5c, 0x3d, 0x0e, 0x67, 0x7a}})
  // aProcess "" is this process.
  virtual bqresult Callback(const bqACString& aProcess, const bqACString& aPath, int32_t aKind,
                            int32_t aUnits, int64_t aAmount, const bqACString& aDescription,
                            bqISupports* aData) = 0;
};

class bqIMemoryReporter : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x92a36db1, 0x46bd, 0x4fe6, {0x98, 0x8e, 0x47, 0xdb, 0x47, 0x23, 0x6d, 0x8b}})

  static constexpr int32_t KIND_NONHEAP = 0;
  static constexpr int32_t KIND_HEAP = 1;
  static constexpr int32_t KIND_OTHER = 2;
  static constexpr int32_t UNITS_BYTES = 0;
  static constexpr int32_t UNITS_COUNT = 1;
  static constexpr int32_t UNITS_COUNT_CUMULATIVE = 2;
  // Hundredths of a percent: 10000 is 100 %.
  static constexpr int32_t UNITS_PERCENTAGE = 3;

  // A synchronous reporter makes all its callbacks before returning; an asynchronous one may make
  // them later and then calls the manager's EndReport exactly once.
  virtual bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                                  bool aAnonymize) = 0;
};

class bqIFinishReportingCallback : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x5a1b0c3e, 0x7d4f, 0x4b6a, {0x9f, 0x2e, 0x61, 0x0d, 0x8c, 0x3b, 0x24, 0x15}})
  virtual bqresult Callback(bqISupports* aData) = 0;
};

class bqIMemoryReporterManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x2998574d, 0x8993, 0x407a, {0xb1, 0xa5, 0x8a, 0xd7, 0x41, 0x7a, 0x89, 0x2c}})

  virtual bqresult Init() = 0;
  virtual bqresult RegisterStrongReporter(bqIMemoryReporter* aReporter) = 0;
  virtual bqresult RegisterStrongAsyncReporter(bqIMemoryReporter* aReporter) = 0;
  virtual bqresult RegisterWeakReporter(bqIMemoryReporter* aReporter) = 0;
  virtual bqresult RegisterWeakAsyncReporter(bqIMemoryReporter* aReporter) = 0;
  virtual bqresult UnregisterStrongReporter(bqIMemoryReporter* aReporter) = 0;
  virtual bqresult UnregisterWeakReporter(bqIMemoryReporter* aReporter) = 0;
  // Test support: hides every reporter and refuses registrations until unblocked, except those of
  // RegisterStrongReporterEvenIfBlocked.
  virtual bqresult BlockRegistrationAndHideExistingReporters() = 0;
  virtual bqresult UnblockRegistrationAndRestoreOriginalReporters() = 0;
  virtual bqresult RegisterStrongReporterEvenIfBlocked(bqIMemoryReporter* aReporter) = 0;

  virtual bqresult GetReports(bqIHandleReportCallback* aHandleReport, bqISupports* aHandleData,
                              bqIFinishReportingCallback* aFinish, bqISupports* aFinishData,
                              bool aAnonymize) = 0;
  // A request while another whole-process request is pending is dropped: BQ_OK, and neither of
  // its callbacks is ever called.
  virtual bqresult GetReportsExtended(bqIHandleReportCallback* aHandleReport,
                                      bqISupports* aHandleData, bqIFinishReportingCallback* aFinish,
                                      bqISupports* aFinishData, bool aAnonymize, bool aMinimize,
                                      const bqAString& aDMDDumpIdent) = 0;
  // BQ_ERROR_IN_PROGRESS while another request of this process is running.
  virtual bqresult GetReportsForThisProcess(bqIHandleReportCallback* aHandleReport,
                                            bqISupports* aHandleData, bool aAnonymize,
                                            FILE* aDMDFile, bqIFinishReportingCallback* aFinish,
                                            bqISupports* aFinishData) = 0;
  virtual bqresult EndReport() = 0;

  virtual bqresult GetVsize(int64_t* aAmount) = 0;
  virtual bqresult GetVsizeMaxContiguous(int64_t* aAmount) = 0;
  virtual bqresult GetResident(int64_t* aAmount) = 0;
  virtual bqresult GetResidentFast(int64_t* aAmount) = 0;
  virtual bqresult GetResidentPeak(int64_t* aAmount) = 0;
  virtual bqresult GetResidentUnique(int64_t* aAmount) = 0;
  virtual bqresult GetHeapAllocated(int64_t* aAmount) = 0;
  virtual bqresult GetHeapOverheadFraction(int64_t* aAmount) = 0;
  virtual bqresult GetJSMainRuntimeGCHeap(int64_t* aAmount) = 0;
  virtual bqresult GetJSMainRuntimeTemporaryPeak(int64_t* aAmount) = 0;
  virtual bqresult GetJSMainRuntimeCompartmentsSystem(int64_t* aAmount) = 0;
  virtual bqresult GetJSMainRuntimeCompartmentsUser(int64_t* aAmount) = 0;
  virtual bqresult GetJSMainRuntimeRealmsSystem(int64_t* aAmount) = 0;
  virtual bqresult GetJSMainRuntimeRealmsUser(int64_t* aAmount) = 0;
  virtual bqresult GetImagesContentUsedUncompressed(int64_t* aAmount) = 0;
  virtual bqresult GetStorageSQLite(int64_t* aAmount) = 0;
  virtual bqresult GetLowMemoryEventsPhysical(int64_t* aAmount) = 0;
  virtual bqresult GetGhostWindows(int64_t* aAmount) = 0;
  virtual bqresult GetPageFaultsHard(int64_t* aAmount) = 0;
  virtual bqresult GetHasHlvMallocUsableSize(bool* aHas) = 0;
  virtual bqresult GetIsDMDEnabled(bool* aEnabled) = 0;
  virtual bqresult GetIsDMDRunning(bool* aRunning) = 0;

  // Three "heap-minimize" memory-pressure passes, each in its own main-thread event, then
  // aCallback (may be null).
  virtual bqresult MinimizeMemoryUsage(bqIRunnable* aCallback) = 0;
  virtual bqresult SizeOfTab(bqISupports* aWindow, int64_t* aJSObjectsSize, int64_t* aJSStringsSize,
                             int64_t* aJSOtherSize, int64_t* aDomSize, int64_t* aStyleSize,
                             int64_t* aOtherSize, int64_t* aTotalSize, double* aJSMilliseconds,
                             double* aNonJSMilliseconds) = 0;
};

#define BQ_MEMORY_REPORTER_MANAGER_CONTRACTID "@halvane/memory-reporter-manager;1"

namespace halvane {

// Fetch the manager and act on it; BQ_ERROR_FAILURE when there is no manager.
bqresult AddStrongMemoryReporter(RefPtr<bqIMemoryReporter>&& aReporter);
bqresult AddStrongAsyncMemoryReporter(RefPtr<bqIMemoryReporter>&& aReporter);
bqresult AddWeakMemoryReporter(bqIMemoryReporter* aReporter);
bqresult AddWeakAsyncMemoryReporter(bqIMemoryReporter* aReporter);
bqresult RemoveStrongMemoryReporter(bqIMemoryReporter* aReporter);
bqresult RemoveWeakMemoryReporter(bqIMemoryReporter* aReporter);

// The distinguished amounts other subsystems supply; null clears a slot.
using InfallibleAmountFn = int64_t (*)();
bqresult SetJSMainRuntimeGCHeapAmountFunction(InfallibleAmountFn aFn);
bqresult SetJSMainRuntimeTemporaryPeakAmountFunction(InfallibleAmountFn aFn);
bqresult SetJSMainRuntimeCompartmentsSystemAmountFunction(InfallibleAmountFn aFn);
bqresult SetJSMainRuntimeCompartmentsUserAmountFunction(InfallibleAmountFn aFn);
bqresult SetJSMainRuntimeRealmsSystemAmountFunction(InfallibleAmountFn aFn);
bqresult SetJSMainRuntimeRealmsUserAmountFunction(InfallibleAmountFn aFn);
bqresult SetImagesContentUsedUncompressedAmountFunction(InfallibleAmountFn aFn);
bqresult SetStorageSQLiteAmountFunction(InfallibleAmountFn aFn);
bqresult SetLowMemoryEventsPhysicalAmountFunction(InfallibleAmountFn aFn);
bqresult SetGhostWindowsAmountFunction(InfallibleAmountFn aFn);
bqresult ClearImagesContentUsedUncompressedAmountFunction();
bqresult ClearStorageSQLiteAmountFunction();

// The per-tab size functions: the script part over a window's global script object, the rest
// over the window.
using JSSizeOfTabFn = bqresult (*)(void* aGlobal, int64_t* aJSObjectsSize, int64_t* aJSStringSize,
                                   int64_t* aJSPrivateSize, int64_t* aJSOtherSize);
using NonJSSizeOfTabFn = bqresult (*)(bqISupports* aWindow, int64_t* aDomSize, int64_t* aStyleSize,
                                      int64_t* aOtherSize);
bqresult SetScriptSizeOfTabFunction(JSSizeOfTabFn aFn);
bqresult SetNonScriptSizeOfTabFunction(NonJSSizeOfTabFn aFn);

}  // namespace halvane

#endif  // KELCOM_MEMORY_BQIMEMORYREPORTER_H_
