// bqMemoryReporterManager: the process's memory reporter manager. The registry (built-in list,
// strong and weak tables, their saved copies while registration is blocked) is guarded by mMutex
// and may be changed from any thread; requests, reporter runs, child reports and the timeout run
// on the main thread only, and the request states are touched only there. Every reporter runs in
// its own main-thread event, after the request call has returned.
#ifndef KELCOM_MEMORY_BQMEMORYREPORTERMANAGER_H_
#define KELCOM_MEMORY_BQMEMORYREPORTERMANAGER_H_

#include <memory>

#include "kelcom/containers/bqBaseHashtable.h"
#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/memory/MemoryReportingHooks.h"
#include "kelcom/memory/bqIMemoryReporter.h"
#include "platform/hlvglue/Locks.h"

class bqITimer;

namespace halvane {
class bqTimer;

// One report a child process sent.
struct ChildMemoryReport {
  bqCString mProcess;
  bqCString mPath;
  bqCString mDesc;
  int64_t mAmount = 0;
  uint32_t mKind = 0;
  int32_t mUnits = 0;
};

namespace detail {
// A strong table's key holds a reference to its reporter.
class StrongReporterKey {
 public:
  using KeyType = bqIMemoryReporter*;
  using KeyTypePointer = const bqIMemoryReporter*;
  explicit StrongReporterKey(KeyTypePointer aKey) : mKey(const_cast<bqIMemoryReporter*>(aKey)) {}
  StrongReporterKey(StrongReporterKey&& aOther) = default;
  KeyType GetKey() const { return mKey.get(); }
  bool KeyEquals(KeyTypePointer aKey) const { return aKey == mKey.get(); }
  static KeyTypePointer KeyToPointer(KeyType aKey) { return aKey; }
  static uint32_t HashKey(KeyTypePointer aKey) {
    return bqPtrHashKey<const bqIMemoryReporter>::HashKey(aKey);
  }

 private:
  bqCOMPtr<bqIMemoryReporter> mKey;
};
}  // namespace detail

class bqMemoryReporterManager final : public bqIMemoryReporterManager, public bqIMemoryReporter {
  BQ_DECL_THREADSAFE_ISUPPORTS

 public:
  // The class ID; a query for it answers the concrete object.
  BQ_DECLARE_STATIC_IID(
      {0xfb97e4f5, 0x32dd, 0x497a, {0xba, 0xa2, 0x7d, 0x1e, 0x55, 0x07, 0x99, 0x10}})

  // The value of each table entry: whether the reporter is asynchronous.
  using StrongReportersTable = bqBaseHashtable<detail::StrongReporterKey, bool>;
  using WeakReportersTable = bqBaseHashtable<bqPtrHashKey<bqIMemoryReporter>, bool>;
  using ReporterList = bqTArray<bqCOMPtr<bqIMemoryReporter>>;

  // The component constructor: a new manager with its built-in reporters, queried for aIID.
  static bqresult Create(const bqIID& aIID, void** aResult);
  bqMemoryReporterManager();

  // bqIMemoryReporterManager
  bqresult Init() override;
  bqresult RegisterStrongReporter(bqIMemoryReporter* aReporter) override;
  bqresult RegisterStrongAsyncReporter(bqIMemoryReporter* aReporter) override;
  bqresult RegisterWeakReporter(bqIMemoryReporter* aReporter) override;
  bqresult RegisterWeakAsyncReporter(bqIMemoryReporter* aReporter) override;
  bqresult UnregisterStrongReporter(bqIMemoryReporter* aReporter) override;
  bqresult UnregisterWeakReporter(bqIMemoryReporter* aReporter) override;
  bqresult BlockRegistrationAndHideExistingReporters() override;
  bqresult UnblockRegistrationAndRestoreOriginalReporters() override;
  bqresult RegisterStrongReporterEvenIfBlocked(bqIMemoryReporter* aReporter) override;
  bqresult GetReports(bqIHandleReportCallback* aHandleReport, bqISupports* aHandleData,
                      bqIFinishReportingCallback* aFinish, bqISupports* aFinishData,
                      bool aAnonymize) override;
  bqresult GetReportsExtended(bqIHandleReportCallback* aHandleReport, bqISupports* aHandleData,
                              bqIFinishReportingCallback* aFinish, bqISupports* aFinishData,
                              bool aAnonymize, bool aMinimize,
                              const bqAString& aDMDDumpIdent) override;
  bqresult GetReportsForThisProcess(bqIHandleReportCallback* aHandleReport,
                                    bqISupports* aHandleData, bool aAnonymize, FILE* aDMDFile,
                                    bqIFinishReportingCallback* aFinish,
                                    bqISupports* aFinishData) override;
  bqresult EndReport() override;
  bqresult GetVsize(int64_t* aAmount) override;
  bqresult GetVsizeMaxContiguous(int64_t* aAmount) override;
  bqresult GetResident(int64_t* aAmount) override;
  bqresult GetResidentFast(int64_t* aAmount) override;
  bqresult GetResidentPeak(int64_t* aAmount) override;
  bqresult GetResidentUnique(int64_t* aAmount) override;
  bqresult GetHeapAllocated(int64_t* aAmount) override;
  bqresult GetHeapOverheadFraction(int64_t* aAmount) override;
  bqresult GetJSMainRuntimeGCHeap(int64_t* aAmount) override;
  bqresult GetJSMainRuntimeTemporaryPeak(int64_t* aAmount) override;
  bqresult GetJSMainRuntimeCompartmentsSystem(int64_t* aAmount) override;
  bqresult GetJSMainRuntimeCompartmentsUser(int64_t* aAmount) override;
  bqresult GetJSMainRuntimeRealmsSystem(int64_t* aAmount) override;
  bqresult GetJSMainRuntimeRealmsUser(int64_t* aAmount) override;
  bqresult GetImagesContentUsedUncompressed(int64_t* aAmount) override;
  bqresult GetStorageSQLite(int64_t* aAmount) override;
  bqresult GetLowMemoryEventsPhysical(int64_t* aAmount) override;
  bqresult GetGhostWindows(int64_t* aAmount) override;
  bqresult GetPageFaultsHard(int64_t* aAmount) override;
  bqresult GetHasHlvMallocUsableSize(bool* aHas) override;
  bqresult GetIsDMDEnabled(bool* aEnabled) override;
  bqresult GetIsDMDRunning(bool* aRunning) override;
  bqresult MinimizeMemoryUsage(bqIRunnable* aCallback) override;
  bqresult SizeOfTab(bqISupports* aWindow, int64_t* aJSObjectsSize, int64_t* aJSStringsSize,
                     int64_t* aJSOtherSize, int64_t* aDomSize, int64_t* aStyleSize,
                     int64_t* aOtherSize, int64_t* aTotalSize, double* aJSMilliseconds,
                     double* aNonJSMilliseconds) override;

  // bqIMemoryReporter: the manager's own memory.
  bqresult CollectReports(bqIHandleReportCallback* aHandleReport, bqISupports* aData,
                          bool aAnonymize) override;

  // The process managers' entry points. Main thread only; a stale generation is ignored.
  void DeliverChildReport(uint32_t aGeneration, const ChildMemoryReport& aReport);
  void FinishProcessReport(uint32_t aGeneration, bool aSuccess);

  // The distinguished amounts, written without the mutex (normally once at start-up).
  struct AmountFns {
    InfallibleAmountFn mJSMainRuntimeGCHeap = nullptr;
    InfallibleAmountFn mJSMainRuntimeTemporaryPeak = nullptr;
    InfallibleAmountFn mJSMainRuntimeCompartmentsSystem = nullptr;
    InfallibleAmountFn mJSMainRuntimeCompartmentsUser = nullptr;
    InfallibleAmountFn mJSMainRuntimeRealmsSystem = nullptr;
    InfallibleAmountFn mJSMainRuntimeRealmsUser = nullptr;
    InfallibleAmountFn mImagesContentUsedUncompressed = nullptr;
    InfallibleAmountFn mStorageSQLite = nullptr;
    InfallibleAmountFn mLowMemoryEventsPhysical = nullptr;
    InfallibleAmountFn mGhostWindows = nullptr;
  };
  AmountFns mAmountFns;
  struct SizeOfTabFns {
    JSSizeOfTabFn mJS = nullptr;
    NonJSSizeOfTabFn mNonJS = nullptr;
  };
  SizeOfTabFns mSizeOfTabFns;

  // Lets a test build a second manager in the same process.
  static void ResetBuiltInReportersFlagForTesting();

 private:
  ~bqMemoryReporterManager();

  struct PendingProcessesState;
  struct PendingReportersState;
  class ReporterRunnable;
  class FinishReportingRunnable;

  bqresult RegisterReporterHelper(bqIMemoryReporter* aReporter, bool aForce, bool aStrong,
                                  bool aIsAsync);
  bqresult StartGettingReports();
  void DispatchReporter(bqIMemoryReporter* aReporter, bool aIsAsync,
                        bqIHandleReportCallback* aHandleReport, bqISupports* aHandleData,
                        bool aAnonymize);
  void FinishReporting();
  static void ReportingTimedOut(bqITimer* aTimer, void* aClosure);

  // Guards the fields up to mSavedWeakReporters.
  detail::MutexImpl mMutex;
  bool mIsRegistrationBlocked = false;
  std::unique_ptr<ReporterList> mBuiltInReporters;
  std::unique_ptr<StrongReportersTable> mStrongReporters;
  std::unique_ptr<WeakReportersTable> mWeakReporters;
  std::unique_ptr<ReporterList> mSavedBuiltInReporters;
  std::unique_ptr<StrongReportersTable> mSavedStrongReporters;
  std::unique_ptr<WeakReportersTable> mSavedWeakReporters;

  // Main thread only.
  uint32_t mNextGeneration = 1;
  std::unique_ptr<PendingProcessesState> mPendingProcessesState;
  std::unique_ptr<PendingReportersState> mPendingReportersState;
};

// The manager's figures that the memory telemetry also reads, for this process.
bqresult ResidentUniqueDistinguishedAmount(int64_t* aAmount);
int64_t ResidentFastDistinguishedAmount();

}  // namespace halvane

#endif  // KELCOM_MEMORY_BQMEMORYREPORTERMANAGER_H_
