/*
 * Collects memory figures from registered reporters and hands them to a requester's callback,
 * first for this process and then for its child processes. A request goes from GetReportsExtended,
 * after optional minimize passes, to StartGettingReports, which queues one main-thread event per
 * reporter. As reporters end, EndReport counts them down, and FinishProcessReport then asks
 * children up to a concurrency limit until FinishReporting calls the requester back. mMutex guards
 * the reporter lists, and a generation number ties child replies to their request. The rest reads
 * platform and allocator figures, and the free functions at the end look up the manager service to
 * add reporters or plug in figure functions.
 */
#include "kelcom/memory/bqMemoryReporterManager.h"

#include <math.h>
#include <stdlib.h>

#include <atomic>

#include "kelcom/components/bqComponentUtils.h"
#include "kelcom/diagnostics/DiagnosticsHooks.h"
#include "kelcom/memory/BuiltInReporters.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/TimeStamp.h"
#include "platform/win/kernel32_memory.h"
#include "platform/win/kernel32_process.h"

namespace halvane {

namespace {

// The built-in reporters are registered once per process.
std::atomic<bool> sBuiltInReportersRegistered{false};

// Children are asked one after another unless the preference raises this. GetReportsExtended lifts
// values below 1 to 1.
constexpr int32_t kDefaultReportConcurrency = 1;
// 180000 ms is 3 minutes. It bounds the whole wait for the child processes, not the time of a
// single reporter.
constexpr int32_t kDefaultReporterTimeoutMs = 180000;

class AutoMutex {
 public:
  explicit AutoMutex(detail::MutexImpl& aMutex) : mMutex(aMutex) { mMutex.lock(); }
  ~AutoMutex() { mMutex.unlock(); }
  // A copy would unlock the same mutex a second time, so copying is ruled out.
  AutoMutex(const AutoMutex&) = delete;
  AutoMutex& operator=(const AutoMutex&) = delete;

 private:
  detail::MutexImpl& mMutex;
};

// The preference's value counts only when the hook reports success; otherwise the default is
// returned, whatever the hook may have written.
int32_t IntPref(const char* aName, int32_t aDefault) {
  int32_t value = aDefault;
  return GetDiagnosticsPreferenceHooks().getInt(aName, &value) ? value : aDefault;
}

// Stops the process with "HLV_CRASH(CrashIfRefcountIsZero: refcount is zero)" when nobody owned
// the reporter when it was registered.
void CrashIfRefcountIsZero(bqISupports* aObject) {
  // AddRef returns the new count, so a reporter that somebody owns gives at least 2. A result of 1
  // means this call holds the sole reference, and the Release below would destroy the object while
  // it is being registered.
  const uint32_t count = aObject->AddRef();
  if (count < 2) {
    HLV_CRASH("CrashIfRefcountIsZero: refcount is zero");
  }
  aObject->Release();
}

// The interface ID that script objects wrapped for native code answer.
bool IsWrappedScriptObject(bqISupports* aObject) {
  return GetMemoryReportingHooks().isWrappedScriptObject(aObject);
}

// A figure whose function was never set, or was cleared with null, gives 0 together with
// BQ_ERROR_NOT_AVAILABLE, so callers can tell it from a real zero.
bqresult AmountFrom(InfallibleAmountFn aFn, int64_t* aAmount) {
  if (!aFn) {
    *aAmount = 0;
    return BQ_ERROR_NOT_AVAILABLE;
  }
  *aAmount = aFn();
  return BQ_OK;
}

}  // namespace

// ---- The platform figures -----------------------------------------------------------------

bqresult VsizeDistinguishedAmount(int64_t* aAmount) {
  MEMORYSTATUSEX status;
  // GlobalMemoryStatusEx requires the structure's size to be filled in beforehand and fails
  // without it.
  status.dwLength = sizeof(status);
  if (!GlobalMemoryStatusEx(&status)) {
    return BQ_ERROR_FAILURE;
  }
  *aAmount = int64_t(status.ullTotalVirtual - status.ullAvailVirtual);
  return BQ_OK;
}

// Walks the address space region by region from address 0 and keeps the size of the largest free
// one. This is the upper bound for a single new reservation, which can be far below the total free
// space when the space is fragmented.
int64_t VsizeMaxContiguousDistinguishedAmount() {
  SIZE_T biggestRegion = 0;
  MEMORY_BASIC_INFORMATION info;
  for (uintptr_t address = 0;;) {
    // VirtualQuery returns 0 once the address lies beyond what the process can use, which is the
    // normal end of the walk.
    if (!VirtualQuery(reinterpret_cast<LPCVOID>(address), &info, sizeof(info))) {
      break;
    }
    if (info.State == MEM_FREE && info.RegionSize > biggestRegion) {
      biggestRegion = info.RegionSize;
    }
    const uintptr_t next = address + info.RegionSize;
    // Guards against an endless loop: if base plus size overflows uintptr_t, the sum is not above
    // the current address and the walk would start over from the bottom.
    if (next <= address) {
      break;  // the address wrapped
    }
    address = next;
  }
  return int64_t(biggestRegion);
}

bqresult ResidentDistinguishedAmount(int64_t* aAmount) {
  PROCESS_MEMORY_COUNTERS counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters))) {
    return BQ_ERROR_FAILURE;
  }
  *aAmount = int64_t(counters.WorkingSetSize);
  return BQ_OK;
}

// For callers that take a plain number: a failed query becomes 0, so the error is not visible
// here.
int64_t ResidentFastDistinguishedAmount() {
  int64_t amount = 0;
  return BQ_SUCCEEDED(ResidentDistinguishedAmount(&amount)) ? amount : 0;
}

// Counts the pages of the working set that no other process shares and multiplies them by the page
// size. It needs a handle that allows the working set of aProcess to be queried.
bqresult ResidentUniqueDistinguishedAmountOf(HANDLE aProcess, int64_t* aAmount) {
  // The first query, with room for the header only, learns the number of entries.
  PSAPI_WORKING_SET_INFORMATION probe;
  // Preset to 0 so that a query that fails without writing a count is recognised below as a
  // failure.
  probe.NumberOfEntries = 0;
  (void)QueryWorkingSet(aProcess, &probe, sizeof(probe));  // fails by design: too small
  const size_t entries = probe.NumberOfEntries;
  if (entries == 0) {
    return BQ_ERROR_FAILURE;
  }
  // Twice the entries, as the working set may grow between the two queries.
  const size_t size = 2 * entries * sizeof(PSAPI_WORKING_SET_BLOCK) + 16;
  auto* info = static_cast<PSAPI_WORKING_SET_INFORMATION*>(malloc(size));
  // QueryWorkingSet takes the buffer size as a DWORD, so a larger size would be cut by the cast.
  // With 8-byte blocks, 1000 entries ask for 2 * 1000 * 8 + 16 = 16016 bytes. Freeing a null
  // pointer is harmless, so both failures share one branch.
  if (!info || size > 0xFFFFFFFFu) {
    free(info);
    return BQ_ERROR_FAILURE;
  }
  if (!QueryWorkingSet(aProcess, info, DWORD(size))) {
    free(info);
    return BQ_ERROR_FAILURE;
  }
  size_t privatePages = 0;
  // The loop uses the count from the second query, as the working set may have changed since the
  // probe.
  for (size_t i = 0; i < info->NumberOfEntries; ++i) {
    const ULONG_PTR flags = info->WorkingSetInfo[i].Flags;
    const bool shared = flags & 0x100;
    const bool sharedByOthers = flags & 0xC0;  // share count (bits 5-7) of 2 or more
    // A page that is shareable but mapped by this process alone still counts as private. Flags
    // 0x120 has the shared bit and a share count of 1, so 0x120 & 0xC0 is 0 and the page is
    // counted; 0x140 has a count of 2 and is left out.
    if (!(shared && sharedByOthers)) {
      ++privatePages;
    }
  }
  free(info);
  SYSTEM_INFO system;
  GetSystemInfo(&system);
  *aAmount = int64_t(privatePages * system.dwPageSize);
  return BQ_OK;
}

bqresult ResidentUniqueDistinguishedAmount(int64_t* aAmount) {
  return ResidentUniqueDistinguishedAmountOf(GetCurrentProcess(), aAmount);
}

// ---- Request states ------------------------------------------------------------------------

struct bqMemoryReporterManager::PendingProcessesState {
  // Handed to children with the request and compared when they answer, so that a late answer to an
  // earlier request is ignored.
  uint32_t mGeneration;
  bool mAnonymize;
  bool mMinimize;
  RefPtr<bqTimer> mTimeoutTimer;
  // Children not yet asked. FinishProcessReport takes them from the end, and a child leaves the
  // list before its request is sent.
  bqTArray<RefPtr<ReportingChildProcess>> mChildrenPending;
  uint32_t mNumProcessesRunning = 1;  // this process
  uint32_t mNumProcessesCompleted = 0;
  // The most processes that may be reporting at once, this one included; at least 1.
  uint32_t mConcurrencyLimit;
  bqCOMPtr<bqIHandleReportCallback> mHandleReport;
  bqCOMPtr<bqISupports> mHandleReportData;
  bqCOMPtr<bqIFinishReportingCallback> mFinishReporting;
  bqCOMPtr<bqISupports> mFinishReportingData;
  bqString mDMDDumpIdent;
};

// The part of a request that concerns this process alone. It exists from GetReportsForThisProcess
// until EndReport has counted the last reporter, and while it exists a second such run is refused.
struct bqMemoryReporterManager::PendingReportersState {
  uint32_t mReportsPending = 0;
  bqCOMPtr<bqIFinishReportingCallback> mFinishReporting;
  bqCOMPtr<bqISupports> mFinishReportingData;
};

// Runs one reporter in its own main-thread event. The strong references keep the manager, the
// reporter and the callbacks alive until then, even if the reporter is unregistered after the
// event was queued.
class bqMemoryReporterManager::ReporterRunnable final : public RunnableBase {
 public:
  ReporterRunnable(bqMemoryReporterManager* aManager, bqIMemoryReporter* aReporter, bool aIsAsync,
                   bqIHandleReportCallback* aHandleReport, bqISupports* aHandleData,
                   bool aAnonymize)
      : mManager(aManager),
        mReporter(aReporter),
        mIsAsync(aIsAsync),
        mHandleReport(aHandleReport),
        mHandleData(aHandleData),
        mAnonymize(aAnonymize) {}

  bqresult Run() override {
    // A reporter's failure concerns nobody: its reports so far stand.
    (void)mReporter->CollectReports(mHandleReport, mHandleData, mAnonymize);
    // A synchronous reporter has delivered everything when CollectReports returns, so its share
    // ends here. An asynchronous one is still working and must lead to an EndReport call itself;
    // ending it here as well would count it twice and could close the request early.
    if (!mIsAsync) {
      // Ends this reporter's share of the request, which cannot fail here.
      (void)mManager->EndReport();
    }
    return BQ_OK;
  }

 private:
  RefPtr<bqMemoryReporterManager> mManager;
  bqCOMPtr<bqIMemoryReporter> mReporter;
  const bool mIsAsync;
  bqCOMPtr<bqIHandleReportCallback> mHandleReport;
  bqCOMPtr<bqISupports> mHandleData;
  const bool mAnonymize;
};

// A this-process request that queued no reporter still ends, in its own event.
class bqMemoryReporterManager::FinishReportingRunnable final : public RunnableBase {
 public:
  explicit FinishReportingRunnable(bqMemoryReporterManager* aManager) : mManager(aManager) {}
  bqresult Run() override { return mManager->EndReport(); }

 private:
  RefPtr<bqMemoryReporterManager> mManager;
};

// ---- Construction and registration -----------------------------------------------------------

bqMemoryReporterManager::bqMemoryReporterManager()
    : mBuiltInReporters(std::make_unique<ReporterList>()),
      mStrongReporters(std::make_unique<StrongReportersTable>(8)),
      mWeakReporters(std::make_unique<WeakReportersTable>(8)) {
  mBuiltInReporters->SetCapacity(32);
}

// Defined here because destroying the unique_ptrs to the two request states needs those structs to
// be complete types, and they are defined in this file.
bqMemoryReporterManager::~bqMemoryReporterManager() = default;

bqresult bqMemoryReporterManager::QueryInterface(const bqIID& aIID, void** aResult) {
  // Answering with the concrete object, not one of its interfaces, lets GetManager reach members
  // that the interfaces do not offer. Other IDs go through the interface table.
  if (aIID.Equals(kIID)) {
    AddRef();
    *aResult = this;
    return BQ_OK;
  }
  return TableDrivenQueryInterface(
      this, aIID, aResult,
      ::detail::InterfaceTableFor<bqMemoryReporterManager, bqIMemoryReporterManager,
                                  bqIMemoryReporter>(this));
}
BQ_IMPL_ADDREF(bqMemoryReporterManager)
BQ_IMPL_RELEASE(bqMemoryReporterManager)

bqresult bqMemoryReporterManager::Create(const bqIID& aIID, void** aResult) {
  RefPtr<bqMemoryReporterManager> manager = new bqMemoryReporterManager();
  const bqresult rv = manager->Init();
  if (BQ_FAILED(rv)) {
    return rv;
  }
  // QueryInterface adds the caller's reference. The local RefPtr then drops its own, so a manager
  // asked for an interface it does not have is destroyed here.
  return manager->QueryInterface(aIID, aResult);
}

void bqMemoryReporterManager::ResetBuiltInReportersFlagForTesting() {
  // Lets the next manager's Init append the built-in reporters again within the same process.
  sBuiltInReportersRegistered = false;
}

bqresult bqMemoryReporterManager::Init() {
  if (!BQ_IsMainThread()) {
    HLV_CRASH();
  }
  // The exchange sets the flag and reads its old value in one step, so only the first manager gets
  // the built-in reporters. A later one starts with an empty list and still succeeds.
  if (sBuiltInReportersRegistered.exchange(true)) {
    return BQ_OK;
  }
  // The reporters are gathered in a local list first, so AppendBuiltInReporters runs without
  // mMutex held.
  ReporterList builtIns;
  AppendBuiltInReporters(&builtIns);
  AutoMutex lock(mMutex);
  for (const bqCOMPtr<bqIMemoryReporter>& reporter : builtIns) {
    mBuiltInReporters->AppendElement(reporter);
  }
  return BQ_OK;
}

// The common path of the five registration methods. It refuses a reporter while registration is
// blocked, unless forced, and one that is already in either current table; a duplicate would be
// run twice per request.
bqresult bqMemoryReporterManager::RegisterReporterHelper(bqIMemoryReporter* aReporter, bool aForce,
                                                         bool aStrong, bool aIsAsync) {
  AutoMutex lock(mMutex);
  if (mIsRegistrationBlocked && !aForce) {
    return BQ_ERROR_FAILURE;
  }
  if (mStrongReporters->Contains(aReporter) || mWeakReporters->Contains(aReporter)) {
    return BQ_ERROR_FAILURE;
  }
  if (aStrong) {
    bqCOMPtr<bqIMemoryReporter> kungFuDeathGrip = aReporter;
    mStrongReporters->InsertOrUpdate(aReporter, aIsAsync);
    CrashIfRefcountIsZero(aReporter);
  } else {
    // Checked before anything else touches the reporter: a weak entry takes no reference, so the
    // caller must own the reporter and unregister it before it dies.
    CrashIfRefcountIsZero(aReporter);
    // The table would keep a raw pointer to a short-lived wrapper.
    if (IsWrappedScriptObject(aReporter)) {
      return BQ_ERROR_KBR_BAD_CONVERT_JS;
    }
    mWeakReporters->InsertOrUpdate(aReporter, aIsAsync);
  }
  return BQ_OK;
}

bqresult bqMemoryReporterManager::RegisterStrongReporter(bqIMemoryReporter* aReporter) {
  return RegisterReporterHelper(aReporter, false, true, false);
}
bqresult bqMemoryReporterManager::RegisterStrongAsyncReporter(bqIMemoryReporter* aReporter) {
  return RegisterReporterHelper(aReporter, false, true, true);
}
bqresult bqMemoryReporterManager::RegisterWeakReporter(bqIMemoryReporter* aReporter) {
  return RegisterReporterHelper(aReporter, false, false, false);
}
bqresult bqMemoryReporterManager::RegisterWeakAsyncReporter(bqIMemoryReporter* aReporter) {
  return RegisterReporterHelper(aReporter, false, false, true);
}
// The way in for reporters added while registration is blocked. They land in the temporary table
// and disappear from the reports when the original reporters are restored.
bqresult bqMemoryReporterManager::RegisterStrongReporterEvenIfBlocked(
    bqIMemoryReporter* aReporter) {
  return RegisterReporterHelper(aReporter, true, true, false);
}

bqresult bqMemoryReporterManager::UnregisterStrongReporter(bqIMemoryReporter* aReporter) {
  // The reporter may die with its entry; that happens after the lock is released.
  std::optional<bool> removed;
  bqCOMPtr<bqIMemoryReporter> keepAlive = aReporter;
  {
    AutoMutex lock(mMutex);
    if (mStrongReporters->Remove(aReporter)) {
      return BQ_OK;
    }
    // While registration is blocked, earlier reporters sit in the saved table. Removing them there
    // keeps them from coming back on restore. Outside a block the saved pointer is null, hence the
    // check.
    if (mSavedStrongReporters && mSavedStrongReporters->Remove(aReporter)) {
      return BQ_OK;
    }
  }
  return BQ_ERROR_FAILURE;
}

bqresult bqMemoryReporterManager::UnregisterWeakReporter(bqIMemoryReporter* aReporter) {
  AutoMutex lock(mMutex);
  if (mWeakReporters->Remove(aReporter)) {
    return BQ_OK;
  }
  // This matters more for weak entries: a reporter that dies while hidden must leave the saved
  // table, or the restore would bring back a pointer to a dead object.
  if (mSavedWeakReporters && mSavedWeakReporters->Remove(aReporter)) {
    return BQ_OK;
  }
  return BQ_ERROR_FAILURE;
}

// Sets the current reporters aside and puts empty lists in their place, so that reports show just
// what is registered by force from now on. The calls do not nest: a second one fails, as it would
// overwrite the saved lists.
bqresult bqMemoryReporterManager::BlockRegistrationAndHideExistingReporters() {
  AutoMutex lock(mMutex);
  if (mIsRegistrationBlocked) {
    return BQ_ERROR_FAILURE;
  }
  mIsRegistrationBlocked = true;
  mSavedBuiltInReporters = std::move(mBuiltInReporters);
  mSavedStrongReporters = std::move(mStrongReporters);
  mSavedWeakReporters = std::move(mWeakReporters);
  mBuiltInReporters = std::make_unique<ReporterList>();
  mStrongReporters = std::make_unique<StrongReportersTable>(8);
  mWeakReporters = std::make_unique<WeakReportersTable>(8);
  return BQ_OK;
}

bqresult bqMemoryReporterManager::UnblockRegistrationAndRestoreOriginalReporters() {
  // The temporary reporters are released after the lock.
  std::unique_ptr<ReporterList> oldBuiltIns;
  std::unique_ptr<StrongReportersTable> oldStrong;
  std::unique_ptr<WeakReportersTable> oldWeak;
  {
    AutoMutex lock(mMutex);
    if (!mIsRegistrationBlocked) {
      return BQ_ERROR_FAILURE;
    }
    // Each current list goes to a local before the saved one takes its place. The locals outlive
    // the locked block, so a reporter's destructor started by this swap runs without mMutex held.
    // Moving from the saved pointers also leaves them null for the unregister methods.
    oldBuiltIns = std::move(mBuiltInReporters);
    oldStrong = std::move(mStrongReporters);
    oldWeak = std::move(mWeakReporters);
    mBuiltInReporters = std::move(mSavedBuiltInReporters);
    mStrongReporters = std::move(mSavedStrongReporters);
    mWeakReporters = std::move(mSavedWeakReporters);
    mIsRegistrationBlocked = false;
  }
  return BQ_OK;
}

// ---- Requests -------------------------------------------------------------------------------

bqresult bqMemoryReporterManager::GetReports(bqIHandleReportCallback* aHandleReport,
                                             bqISupports* aHandleData,
                                             bqIFinishReportingCallback* aFinish,
                                             bqISupports* aFinishData, bool aAnonymize) {
  // The plain form: the same request without the minimize passes.
  return GetReportsExtended(aHandleReport, aHandleData, aFinish, aFinishData, aAnonymize, false,
                            bqString());
}

namespace {

// Runs the "heap-minimize" passes, each in its own event, then the completion runnable.
class MinimizeMemoryUsageRunnable final : public RunnableBase {
 public:
  // The callback may be null; the passes then simply end.
  explicit MinimizeMemoryUsageRunnable(bqIRunnable* aCallback) : mCallback(aCallback) {}

  bqresult Run() override {
    bqCOMPtr<bqIObserverService> os = services::GetObserverServiceInstance();
    if (!os) {
      return BQ_ERROR_FAILURE;
    }
    // With 3 passes, Run is entered four times: the count goes 3, 2, 1 with one notification each,
    // and the fourth entry finds 0 and finishes.
    if (mRemainingIters > 0) {
      // An observer's failure does not stop the sequence.
      (void)os->NotifyObservers(nullptr, "memory-pressure", u"heap-minimize");
      --mRemainingIters;
      // Going back through the queue lets other main-thread events run between passes, including
      // work that the observers put off. The new reference keeps this object alive until the next
      // pass.
      return DispatchToMainThreadQueue(RefPtr<bqIRunnable>(this), 0);
    }
    // Done after the last pass, so that pages emptied by the observers are returned to the system
    // before the callback measures anything.
    jemalloc_free_dirty_pages();
    (void)os->NotifyObservers(nullptr, "after-minimize-memory-usage",
                              u"MinimizeMemoryUsageRunnable");
    if (mCallback) {
      return mCallback->Run();
    }
    return BQ_OK;
  }

 private:
  bqCOMPtr<bqIRunnable> mCallback;
  uint32_t mRemainingIters = 3;
};

}  // namespace

bqresult bqMemoryReporterManager::GetReportsExtended(bqIHandleReportCallback* aHandleReport,
                                                     bqISupports* aHandleData,
                                                     bqIFinishReportingCallback* aFinish,
                                                     bqISupports* aFinishData, bool aAnonymize,
                                                     bool aMinimize,
                                                     const bqAString& aDMDDumpIdent) {
  if (!BQ_IsMainThread()) {
    HLV_CRASH();
  }
  // Advanced even for a request that is dropped below. Numbers may therefore be skipped, which
  // does no harm as they are compared only for equality.
  const uint32_t generation = mNextGeneration++;
  if (mPendingProcessesState) {
    // A request is under way: this one is dropped, and its callbacks never run.
    return BQ_OK;
  }
  int32_t concurrency = IntPref("memory.report_concurrency", kDefaultReportConcurrency);
  // With a limit of 0 the loop in FinishProcessReport would never ask a child, and the request
  // would end without them.
  if (concurrency < 1) {
    concurrency = 1;
  }
  auto state = std::make_unique<PendingProcessesState>();
  state->mGeneration = generation;
  state->mAnonymize = aAnonymize;
  state->mMinimize = aMinimize;
  state->mConcurrencyLimit = uint32_t(concurrency);
  state->mHandleReport = aHandleReport;
  state->mHandleReportData = aHandleData;
  state->mFinishReporting = aFinish;
  state->mFinishReportingData = aFinishData;
  state->mDMDDumpIdent.AssignString(aDMDDumpIdent);
  // Stored before the minimize passes begin, so a request that arrives during them finds one under
  // way and is dropped.
  mPendingProcessesState = std::move(state);

  if (aMinimize) {
    // The lambda's own reference keeps the manager alive while the passes wait in the queue.
    RefPtr<bqMemoryReporterManager> self = this;
    RefPtr<bqIRunnable> start =
        NewRunnableFunction("bqMemoryReporterManager::StartGettingReports", [self] {
          // Its failure has already ended the request through FinishReporting.
          (void)self->StartGettingReports();
        });
    return DispatchToMainThreadQueue(
        RefPtr<bqIRunnable>(new MinimizeMemoryUsageRunnable(start.get())), 0);
  }
  return StartGettingReports();
}

// Queues this process's reporters, then lists the children without asking them yet.
// mNumProcessesRunning starts at 1 for this process, and the children get their turn in
// FinishProcessReport when places become free.
bqresult bqMemoryReporterManager::StartGettingReports() {
  PendingProcessesState* s = mPendingProcessesState.get();
  // This process's end runs FinishProcessReport, which also covers a failed start.
  (void)GetReportsForThisProcess(s->mHandleReport, s->mHandleReportData, s->mAnonymize, nullptr,
                                 s->mFinishReporting, s->mFinishReportingData);
  bool blocked;
  {
    // Copied out under the lock so that the hook is called without holding it.
    AutoMutex lock(mMutex);
    blocked = mIsRegistrationBlocked;
  }
  GetMemoryReportingHooks().collectChildProcesses(blocked, &s->mChildrenPending);
  // The timeout guards against children that never answer, so a request without children gets no
  // timer.
  if (!s->mChildrenPending.IsEmpty()) {
    RefPtr<bqTimer> timer;
    const bqresult rv = CreateTimerWithFunction(
        ReportingTimedOut, this,
        uint32_t(IntPref("memory.reporter.timeout", kDefaultReporterTimeoutMs)),
        ::bqITimer::TYPE_ONE_SHOT, "bqMemoryReporterManager::StartGettingReports", nullptr,
        getter_AddRefs(timer));
    if (BQ_FAILED(rv)) {
      // FinishReporting destroys the state that s points to, so s must not be used after it.
      FinishReporting();
      return rv;
    }
    s->mTimeoutTimer = timer;
  }
  return BQ_OK;
}

bqresult bqMemoryReporterManager::GetReportsForThisProcess(bqIHandleReportCallback* aHandleReport,
                                                           bqISupports* aHandleData,
                                                           bool aAnonymize, FILE*,
                                                           bqIFinishReportingCallback* aFinish,
                                                           bqISupports* aFinishData) {
  if (!BQ_IsMainThread()) {
    HLV_CRASH();
  }
  // Asynchronous reporters may still be working for an earlier run, and mixing two runs would
  // spoil the count of pending reports.
  if (mPendingReportersState) {
    return BQ_ERROR_IN_PROGRESS;
  }
  mPendingReportersState = std::make_unique<PendingReportersState>();
  mPendingReportersState->mFinishReporting = aFinish;
  mPendingReportersState->mFinishReportingData = aFinishData;

  // Collected under the lock, dispatched after it.
  struct Queued {
    // A strong reference even for weak reporters, so one that is unregistered after the lock is
    // released stays alive until its event has run.
    bqCOMPtr<bqIMemoryReporter> mReporter;
    bool mIsAsync;
  };
  bqTArray<Queued> queued;
  {
    AutoMutex lock(mMutex);
    for (const bqCOMPtr<bqIMemoryReporter>& reporter : *mBuiltInReporters) {
      queued.AppendElement(Queued{reporter, false});
    }
    // The manager reports its own memory as well, but not while the original reporters are hidden,
    // when only the temporary ones should show.
    if (!mIsRegistrationBlocked) {
      queued.AppendElement(Queued{static_cast<bqIMemoryReporter*>(this), false});
    }
    for (auto iter = mStrongReporters->Iter(); !iter.Done(); iter.Next()) {
      queued.AppendElement(Queued{iter.Key(), iter.Data()});
    }
    for (auto iter = mWeakReporters->Iter(); !iter.Done(); iter.Next()) {
      queued.AppendElement(Queued{iter.Key(), iter.Data()});
    }
  }
  // The reporters are queued, not run here, so no event can bring the count to zero before all of
  // them have been added to it.
  for (const Queued& entry : queued) {
    DispatchReporter(entry.mReporter, entry.mIsAsync, aHandleReport, aHandleData, aAnonymize);
  }
  // Possible only while registration is blocked and nothing was registered by force, as the
  // manager itself is queued otherwise. The count is raised to 1 so that EndReport can bring it to
  // 0; at 0 it would return BQ_ERROR_UNEXPECTED.
  if (queued.IsEmpty()) {
    ++mPendingReportersState->mReportsPending;
    // Without a main thread nobody could end the request anyway.
    (void)DispatchToMainThreadQueue(RefPtr<bqIRunnable>(new FinishReportingRunnable(this)), 0);
  }
  return BQ_OK;
}

void bqMemoryReporterManager::DispatchReporter(bqIMemoryReporter* aReporter, bool aIsAsync,
                                               bqIHandleReportCallback* aHandleReport,
                                               bqISupports* aHandleData, bool aAnonymize) {
  ++mPendingReportersState->mReportsPending;
  // A failed dispatch leaves the request open, as a reporter that never answers would.
  (void)DispatchToMainThreadQueue(
      RefPtr<bqIRunnable>(
          new ReporterRunnable(this, aReporter, aIsAsync, aHandleReport, aHandleData, aAnonymize)),
      0);
}

// Called once per reporter: by ReporterRunnable for a synchronous one, on behalf of the reporter
// for an asynchronous one. The last call ends this process's part of the request. A call with
// nothing pending is refused, which keeps the unsigned count from wrapping.
bqresult bqMemoryReporterManager::EndReport() {
  if (!mPendingReportersState || mPendingReportersState->mReportsPending == 0) {
    return BQ_ERROR_UNEXPECTED;
  }
  if (--mPendingReportersState->mReportsPending == 0) {
    // Moved out before anything is called, so that the finish callback can start a new run without
    // getting BQ_ERROR_IN_PROGRESS.
    std::unique_ptr<PendingReportersState> state = std::move(mPendingReportersState);
    // Within a whole-browser request this process is just one of several, so its end is passed on
    // and the requester is called later by FinishReporting. Otherwise the requester is told at
    // once.
    if (mPendingProcessesState) {
      FinishProcessReport(mPendingProcessesState->mGeneration, true);
    } else if (state->mFinishReporting) {
      // The requester's own failure is its business.
      (void)state->mFinishReporting->Callback(state->mFinishReportingData);
    }
  }
  return BQ_OK;
}

void bqMemoryReporterManager::DeliverChildReport(uint32_t aGeneration,
                                                 const ChildMemoryReport& aReport) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  PendingProcessesState* s = mPendingProcessesState.get();
  // Drops a report that comes after its request has ended, for example from a child slower than
  // the timeout, and one for a request without a report callback.
  if (!s || s->mGeneration != aGeneration || !s->mHandleReport) {
    return;
  }
  // A callback's failure does not concern the child.
  (void)s->mHandleReport->Callback(aReport.mProcess, aReport.mPath, int32_t(aReport.mKind),
                                   aReport.mUnits, aReport.mAmount, aReport.mDesc,
                                   s->mHandleReportData);
}

// Called when a process is done, whether it succeeded or not: the flag is ignored, since a failed
// process frees its place just the same. With a limit of 1 and two children, the running count
// goes 1, 0, 1 as this process ends and the first child is asked, then 0, 1 for the second, and
// the final 0 ends the request.
void bqMemoryReporterManager::FinishProcessReport(uint32_t aGeneration, bool) {
  HLV_RELEASE_ASSERT(BQ_IsMainThread());
  PendingProcessesState* s = mPendingProcessesState.get();
  if (!s || s->mGeneration != aGeneration) {
    return;
  }
  --s->mNumProcessesRunning;
  ++s->mNumProcessesCompleted;
  while (s->mNumProcessesRunning < s->mConcurrencyLimit && !s->mChildrenPending.IsEmpty()) {
    RefPtr<ReportingChildProcess> child = s->mChildrenPending.LastElement();
    s->mChildrenPending.RemoveLastElement();
    // A child that has died or cannot be reached takes no place; the loop goes straight on to the
    // next one, so it cannot hold up the request.
    if (child->IsAlive() &&
        child->SendRequestMemoryReport(s->mGeneration, s->mAnonymize, s->mMinimize)) {
      ++s->mNumProcessesRunning;
    }
  }
  // As the limit is at least 1, the loop stops with nothing running only when no child is left to
  // ask.
  if (s->mNumProcessesRunning == 0) {
    if (s->mTimeoutTimer) {
      (void)s->mTimeoutTimer->Cancel();  // the request ends now either way
    }
    FinishReporting();
  }
}

// Ends the request with whatever has been delivered so far. Answers from children still at work
// are then dropped by the generation check. The closure is the manager given to the timer in
// StartGettingReports.
void bqMemoryReporterManager::ReportingTimedOut(::bqITimer*, void* aClosure) {
  auto* mgr = static_cast<bqMemoryReporterManager*>(aClosure);
  HLV_RELEASE_ASSERT(mgr->mPendingProcessesState, "mgr->mPendingProcessesState");
  mgr->FinishReporting();
}

void bqMemoryReporterManager::FinishReporting() {
  if (!BQ_IsMainThread()) {
    HLV_CRASH();
  }
  // Taking the state first clears the way for a new request, which the finish callback may start
  // itself. Callers must have a request pending, as the state is used without a null check.
  std::unique_ptr<PendingProcessesState> state = std::move(mPendingProcessesState);
  if (state->mFinishReporting) {
    // The requester's own failure is its business.
    (void)state->mFinishReporting->Callback(state->mFinishReportingData);
  }
}

bqresult bqMemoryReporterManager::MinimizeMemoryUsage(bqIRunnable* aCallback) {
  return DispatchToMainThreadQueue(RefPtr<bqIRunnable>(new MinimizeMemoryUsageRunnable(aCallback)),
                                   0);
}

// ---- The figures ------------------------------------------------------------------------------

bqresult bqMemoryReporterManager::GetVsize(int64_t* aAmount) {
  return VsizeDistinguishedAmount(aAmount);
}
bqresult bqMemoryReporterManager::GetVsizeMaxContiguous(int64_t* aAmount) {
  *aAmount = VsizeMaxContiguousDistinguishedAmount();
  return BQ_OK;
}
bqresult bqMemoryReporterManager::GetResident(int64_t* aAmount) {
  return ResidentDistinguishedAmount(aAmount);
}
// The same query as GetResident. Unlike ResidentFastDistinguishedAmount, it passes a failure on to
// the caller.
bqresult bqMemoryReporterManager::GetResidentFast(int64_t* aAmount) {
  return ResidentDistinguishedAmount(aAmount);
}
bqresult bqMemoryReporterManager::GetResidentPeak(int64_t* aAmount) {
  *aAmount = 0;
  return BQ_ERROR_NOT_AVAILABLE;
}
bqresult bqMemoryReporterManager::GetResidentUnique(int64_t* aAmount) {
  return ResidentUniqueDistinguishedAmount(aAmount);
}
bqresult bqMemoryReporterManager::GetPageFaultsHard(int64_t* aAmount) {
  *aAmount = 0;
  return BQ_ERROR_NOT_AVAILABLE;
}

bqresult bqMemoryReporterManager::GetHeapAllocated(int64_t* aAmount) {
  jemalloc_stats_t stats;
  jemalloc_stats_internal(&stats, nullptr);
  *aAmount = int64_t(stats.allocated);
  return BQ_OK;
}

bqresult bqMemoryReporterManager::GetHeapOverheadFraction(int64_t* aAmount) {
  jemalloc_stats_t stats;
  jemalloc_stats_internal(&stats, nullptr);
  const double overhead = double(stats.waste) + double(stats.page_cache) +
                          double(stats.bookkeeping) + double(stats.bin_unused);
  const double total = overhead + double(stats.allocated);
  *aAmount = total > 0 ? int64_t(overhead / total * 10000) : 0;
  return BQ_OK;
}

// Defines one getter per pluggable figure: the entry for StorageSQLite becomes GetStorageSQLite,
// which reads mAmountFns.mStorageSQLite. The matching setters are made by AMOUNT_SETTER below.
#define DISTINGUISHED_AMOUNT(Name, Slot)                          \
  bqresult bqMemoryReporterManager::Get##Name(int64_t* aAmount) { \
    return AmountFrom(mAmountFns.Slot, aAmount);                  \
  }
DISTINGUISHED_AMOUNT(JSMainRuntimeGCHeap, mJSMainRuntimeGCHeap)
DISTINGUISHED_AMOUNT(JSMainRuntimeTemporaryPeak, mJSMainRuntimeTemporaryPeak)
DISTINGUISHED_AMOUNT(JSMainRuntimeCompartmentsSystem, mJSMainRuntimeCompartmentsSystem)
DISTINGUISHED_AMOUNT(JSMainRuntimeCompartmentsUser, mJSMainRuntimeCompartmentsUser)
DISTINGUISHED_AMOUNT(JSMainRuntimeRealmsSystem, mJSMainRuntimeRealmsSystem)
DISTINGUISHED_AMOUNT(JSMainRuntimeRealmsUser, mJSMainRuntimeRealmsUser)
DISTINGUISHED_AMOUNT(ImagesContentUsedUncompressed, mImagesContentUsedUncompressed)
DISTINGUISHED_AMOUNT(StorageSQLite, mStorageSQLite)
DISTINGUISHED_AMOUNT(LowMemoryEventsPhysical, mLowMemoryEventsPhysical)
DISTINGUISHED_AMOUNT(GhostWindows, mGhostWindows)
#undef DISTINGUISHED_AMOUNT

bqresult bqMemoryReporterManager::GetHasHlvMallocUsableSize(bool* aHas) {
  // Finds out by trial: a usable size of 0 for a live block means that the allocator cannot tell
  // the sizes of its blocks.
  void* probe = calloc(1, 16);
  if (!probe) {
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  *aHas = hlv_malloc_usable_size(probe) != 0;
  free(probe);
  return BQ_OK;
}
bqresult bqMemoryReporterManager::GetIsDMDEnabled(bool* aEnabled) {
  *aEnabled = false;
  return BQ_OK;
}
bqresult bqMemoryReporterManager::GetIsDMDRunning(bool* aRunning) {
  *aRunning = false;
  return BQ_OK;
}

// Measures one window in two timed steps, script first and the rest second. The results are
// written after both have succeeded, so a failure leaves the caller's variables untouched.
// Script-private bytes are counted as DOM: with objects 10, strings 5, private 2, other script 3,
// DOM 20, style 4 and other 1, the DOM size is 22 and the total 45.
bqresult bqMemoryReporterManager::SizeOfTab(bqISupports* aWindow, int64_t* aJSObjectsSize,
                                            int64_t* aJSStringsSize, int64_t* aJSOtherSize,
                                            int64_t* aDomSize, int64_t* aStyleSize,
                                            int64_t* aOtherSize, int64_t* aTotalSize,
                                            double* aJSMilliseconds, double* aNonJSMilliseconds) {
  void* global = nullptr;
  if (!GetMemoryReportingHooks().windowGlobalScriptObject(aWindow, &global)) {
    return BQ_ERROR_FAILURE;
  }
  // Both functions are checked up front, so no time is spent on the script step when the second
  // one could not follow.
  if (!mSizeOfTabFns.mJS || !mSizeOfTabFns.mNonJS) {
    return BQ_ERROR_NOT_AVAILABLE;
  }
  auto toMs = [](TimeStamp aFrom, TimeStamp aTo) {
    return BaseTimeDurationPlatformUtils::ToSeconds(aTo - aFrom) * 1000.0;
  };
  const TimeStamp t1 = TimeStamp::Now();
  int64_t jsObjects = 0, jsStrings = 0, jsPrivate = 0, jsOther = 0;
  bqresult rv = mSizeOfTabFns.mJS(global, &jsObjects, &jsStrings, &jsPrivate, &jsOther);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const TimeStamp t2 = TimeStamp::Now();
  int64_t dom = 0, style = 0, other = 0;
  rv = mSizeOfTabFns.mNonJS(aWindow, &dom, &style, &other);
  if (BQ_FAILED(rv)) {
    return rv;
  }
  const TimeStamp t3 = TimeStamp::Now();
  *aJSObjectsSize = jsObjects;
  *aJSStringsSize = jsStrings;
  *aJSOtherSize = jsOther;
  *aDomSize = dom + jsPrivate;
  *aStyleSize = style;
  *aOtherSize = other;
  *aTotalSize = jsObjects + jsStrings + jsOther + *aDomSize + style + other;
  *aJSMilliseconds = toMs(t1, t2);
  *aNonJSMilliseconds = toMs(t2, t3);
  return BQ_OK;
}

bqresult bqMemoryReporterManager::CollectReports(bqIHandleReportCallback* aHandleReport,
                                                 bqISupports* aData, bool) {
  size_t amount = hlv_malloc_size_of(this);
  {
    AutoMutex lock(mMutex);
    // An empty list points to a shared header, and an auto buffer lies inside another object.
    // Neither is a heap block of its own, so the allocator must not be asked for its size.
    const bool ownBuffer =
        !mBuiltInReporters->HasEmptyHeader() && !mBuiltInReporters->UsesAutoBuffer();
    // Counts the lists and tables themselves, not the reporters in them, which have to report
    // their own memory.
    amount += hlv_malloc_size_of(mBuiltInReporters.get()) +
              (ownBuffer ? hlv_malloc_size_of(mBuiltInReporters->Header()) : 0) +
              hlv_malloc_size_of(mStrongReporters.get()) +
              mStrongReporters->RawTable().ShallowSizeOfExcludingThis(hlv_malloc_size_of) +
              hlv_malloc_size_of(mWeakReporters.get()) +
              mWeakReporters->RawTable().ShallowSizeOfExcludingThis(hlv_malloc_size_of);
  }
  // Called after the lock is released, so the callback may use the manager freely.
  return aHandleReport->Callback(
      bqCString(), bqCString("explicit/memory-reporter-manager"), KIND_HEAP, UNITS_BYTES,
      int64_t(amount), bqCString("Memory used by the memory reporter infrastructure."), aData);
}

// ---- The free functions ---------------------------------------------------------------------

namespace {

// Fetches the service and asks it for the concrete class. The result is null when the service
// cannot be had or is some other implementation, and the functions below turn that into
// BQ_ERROR_FAILURE.
RefPtr<bqMemoryReporterManager> GetManager() {
  bqCOMPtr<bqIMemoryReporterManager> service;
  if (BQ_FAILED(CallGetServiceByContractID(BQ_MEMORY_REPORTER_MANAGER_CONTRACTID,
                                           bqIMemoryReporterManager::kIID,
                                           reinterpret_cast<void**>(getter_AddRefs(service)))) ||
      !service) {
    return nullptr;
  }
  RefPtr<bqMemoryReporterManager> manager;
  if (BQ_FAILED(service->QueryInterface(bqMemoryReporterManager::kIID,
                                        reinterpret_cast<void**>(getter_AddRefs(manager))))) {
    return nullptr;
  }
  return manager;
}

}  // namespace

bqresult AddStrongMemoryReporter(RefPtr<bqIMemoryReporter>&& aReporter) {
  // Takes over the caller's reference. If registration fails, the reporter is released when this
  // function returns and may be destroyed then.
  RefPtr<bqIMemoryReporter> reporter = std::move(aReporter);
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  return mgr ? mgr->RegisterStrongReporter(reporter) : BQ_ERROR_FAILURE;
}
bqresult AddStrongAsyncMemoryReporter(RefPtr<bqIMemoryReporter>&& aReporter) {
  RefPtr<bqIMemoryReporter> reporter = std::move(aReporter);
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  return mgr ? mgr->RegisterStrongAsyncReporter(reporter) : BQ_ERROR_FAILURE;
}
// Takes no ownership: the reporter must call RemoveWeakMemoryReporter before it is destroyed.
bqresult AddWeakMemoryReporter(bqIMemoryReporter* aReporter) {
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  return mgr ? mgr->RegisterWeakReporter(aReporter) : BQ_ERROR_FAILURE;
}
bqresult AddWeakAsyncMemoryReporter(bqIMemoryReporter* aReporter) {
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  return mgr ? mgr->RegisterWeakAsyncReporter(aReporter) : BQ_ERROR_FAILURE;
}
bqresult RemoveStrongMemoryReporter(bqIMemoryReporter* aReporter) {
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  return mgr ? mgr->UnregisterStrongReporter(aReporter) : BQ_ERROR_FAILURE;
}
bqresult RemoveWeakMemoryReporter(bqIMemoryReporter* aReporter) {
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  return mgr ? mgr->UnregisterWeakReporter(aReporter) : BQ_ERROR_FAILURE;
}

// Makes the setters for the figures, for example SetGhostWindowsAmountFunction, which fills
// mAmountFns.mGhostWindows. A later call replaces the earlier function, and null makes the getter
// answer BQ_ERROR_NOT_AVAILABLE again.
#define AMOUNT_SETTER(Name, Slot)                              \
  bqresult Set##Name##AmountFunction(InfallibleAmountFn aFn) { \
    RefPtr<bqMemoryReporterManager> mgr = GetManager();        \
    if (!mgr) {                                                \
      return BQ_ERROR_FAILURE;                                 \
    }                                                          \
    mgr->mAmountFns.Slot = aFn;                                \
    return BQ_OK;                                              \
  }
AMOUNT_SETTER(JSMainRuntimeGCHeap, mJSMainRuntimeGCHeap)
AMOUNT_SETTER(JSMainRuntimeTemporaryPeak, mJSMainRuntimeTemporaryPeak)
AMOUNT_SETTER(JSMainRuntimeCompartmentsSystem, mJSMainRuntimeCompartmentsSystem)
AMOUNT_SETTER(JSMainRuntimeCompartmentsUser, mJSMainRuntimeCompartmentsUser)
AMOUNT_SETTER(JSMainRuntimeRealmsSystem, mJSMainRuntimeRealmsSystem)
AMOUNT_SETTER(JSMainRuntimeRealmsUser, mJSMainRuntimeRealmsUser)
AMOUNT_SETTER(ImagesContentUsedUncompressed, mImagesContentUsedUncompressed)
AMOUNT_SETTER(StorageSQLite, mStorageSQLite)
AMOUNT_SETTER(LowMemoryEventsPhysical, mLowMemoryEventsPhysical)
AMOUNT_SETTER(GhostWindows, mGhostWindows)
#undef AMOUNT_SETTER

bqresult ClearImagesContentUsedUncompressedAmountFunction() {
  return SetImagesContentUsedUncompressedAmountFunction(nullptr);
}
// For a module that is shutting down: clearing the slot keeps the manager from calling into it
// afterwards.
bqresult ClearStorageSQLiteAmountFunction() { return SetStorageSQLiteAmountFunction(nullptr); }

// Supplies the script half of SizeOfTab, which answers BQ_ERROR_NOT_AVAILABLE until the other half
// has been set as well.
bqresult SetScriptSizeOfTabFunction(JSSizeOfTabFn aFn) {
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  if (!mgr) {
    return BQ_ERROR_FAILURE;
  }
  mgr->mSizeOfTabFns.mJS = aFn;
  return BQ_OK;
}
bqresult SetNonScriptSizeOfTabFunction(NonJSSizeOfTabFn aFn) {
  RefPtr<bqMemoryReporterManager> mgr = GetManager();
  if (!mgr) {
    return BQ_ERROR_FAILURE;
  }
  mgr->mSizeOfTabFns.mNonJS = aFn;
  return BQ_OK;
}

}  // namespace halvane
