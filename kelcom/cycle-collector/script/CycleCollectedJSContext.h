// The glue between one thread's script context and the component model. Every thread that runs
// script makes one CycleCollectedJSContext subclass and calls Initialize; the context creates the
// engine context, its CycleCollectedJSRuntime (through MakeRuntime), installs itself as the
// engine's job queue, the rejection tracker and the FinalizationRegistry clean-up hook, and
// attaches to the thread's cycle collector. The thread's event loop tells it when each task ends
// (the microtask checkpoint, stable-state runnables, idle minor collections and deferred
// finalization run then).
//
// The runtime keeps the natives that hold script things (JS holders, traced as gray roots), the
// natives whose release waits for the end of a collection (deferred finalization), the zones the
// cycle collector wants collected and the out-of-memory states, and answers the cycle collector's
// questions about the script heap.
//
// Everything here runs on the owning thread; nothing is locked.
#ifndef KELCOM_CYCLE_COLLECTOR_SCRIPT_CYCLECOLLECTEDJSCONTEXT_H_
#define KELCOM_CYCLE_COLLECTOR_SCRIPT_CYCLECOLLECTEDJSCONTEXT_H_

#include <stdint.h>

#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "js/src/gc/GCDriver.h"
#include "js/src/gc/Roots.h"
#include "js/src/public/ContextAPI.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "kelcom/containers/bqTArray.h"
#include "kelcom/cycle-collector/CycleCollectedJSRuntime.h"
#include "kelcom/threads/RunnableBase.h"
#include "kelcom/threads/bqIRunnable.h"
#include "kelcom/threads/bqThread.h"

namespace halvane {

class CycleCollectedJSContext;
class FinalizationCleanupRunnable;
class SuppressedMicroTaskList;
class IncrementalFinalizeRunnable;

// The natives holding script things, keyed by the holder's address. Holders whose participant
// says all their things live in one zone are kept per zone; the rest in one any-zone vector.
// Removal zeroes the entry (a hole) in O(1); walks fill holes from the end of their vector.
class JSHolderTable {
 public:
  struct Entry {
    void* mHolder = nullptr;
    bqCycleCollectionParticipant* mParticipant = nullptr;
  };
  // Which zones a walk visits: every one, or only those the running collection marks.
  enum class WhichHolders { All, OnlyRequiredForGrayMarking };

  JSHolderTable() = default;
  ~JSHolderTable();
  JSHolderTable(const JSHolderTable&) = delete;
  JSHolderTable& operator=(const JSHolderTable&) = delete;

  // A holder already present only gets its participant replaced; aZone is used only when the
  // participant is single-zone.
  void Insert(void* aHolder, bqCycleCollectionParticipant* aParticipant, JS::Zone* aZone);
  // The participant that was stored, or null.
  bqCycleCollectionParticipant* Remove(void* aHolder);
  bool Has(void* aHolder) const { return mMap.count(aHolder) != 0; }
  // Every entry, without filling holes; allowed while a walker is open. aVisit must not register
  // or unregister holders.
  template <typename F>
  void ForEach(F&& aVisit) const {
    for (const Entry& entry : mAnyZone) {
      if (entry.mHolder) aVisit(entry);
    }
    for (const auto& [zone, vector] : mPerZone) {
      (void)zone;
      for (const Entry& entry : vector) {
        if (entry.mHolder) aVisit(entry);
      }
    }
  }
  size_t Count() const { return mMap.size(); }
  bool HasIterator() const { return mHasIterator; }

  // A resumable walk over the entries (any-zone first, then the zones' vectors). Entries appended
  // behind the position are visited too; only one walk may be open.
  class Walker {
   public:
    Walker(JSHolderTable& aTable, WhichHolders aWhich);
    ~Walker();
    Walker(const Walker&) = delete;
    Walker& operator=(const Walker&) = delete;
    bool Done();
    // The entry at the position; Done() must be false.
    const Entry& Get() const;
    void Next();

   private:
    // Moves past holes and past finished vectors; true while an entry is current.
    bool Settle();
    JSHolderTable& mTable;
    std::vector<JS::Zone*> mZones;
    size_t mZoneIndex = 0;  // 0: the any-zone vector, i: mZones[i - 1]
    size_t mIndex = 0;
  };

 private:
  struct Location {
    JS::Zone* mZone;  // null: the any-zone vector
    size_t mIndex;
  };
  std::vector<Entry>* VectorFor(JS::Zone* aZone);

  std::unordered_map<void*, Location> mMap;
  std::vector<Entry> mAnyZone;
  std::unordered_map<JS::Zone*, std::vector<Entry>> mPerZone;
  bool mHasIterator = false;
};

// Where a walk over the holders for the gray-root trace stands between slices.
struct HolderTraceState {
  std::optional<JSHolderTable::Walker> mWalker;
};

// A native task queued with the script microtasks (mutation-observer delivery and the like).
// Reference counted; the queue holds one reference while the task waits.
class NativeMicroTask {
 public:
  virtual void Run() = 0;
  // Whether the task must wait (its document's event handling is suppressed).
  virtual bool Suppressed() { return false; }
  void AddRef() { ++mRefCnt; }
  void Release() {
    if (--mRefCnt == 0) delete this;
  }

 protected:
  virtual ~NativeMicroTask() = default;

 private:
  uint64_t mRefCnt = 0;
};

// Something a native keeps alive as a black root for as long as it is linked into the context.
class JSTraceableRoot {
 public:
  virtual void Trace(js::Tracer* aTrc) = 0;
  JSTraceableRoot* mPrev = this;
  JSTraceableRoot* mNext = this;
  bool IsLinked() const { return mNext != this; }
  void Unlink() {
    mPrev->mNext = mNext;
    mNext->mPrev = mPrev;
    mPrev = mNext = this;
  }

 protected:
  virtual ~JSTraceableRoot() { Unlink(); }
};

class CycleCollectedJSRuntime : public ::CycleCollectedJSRuntime {
 public:
  enum class OOMState : uint32_t { OK = 0, Reporting = 1, Reported = 2, Recovered = 3 };
  // "OK", "Reporting", "Reported", "Recovered"; "Unknown" for any other value.
  static const char* OOMStateName(OOMState aState);
  enum class FinalizeType : uint8_t { Later = 0, Incrementally = 1, Now = 2 };
  // (data or null, thing) → data; (slice size, data) → true when the data is empty and freed.
  using DeferredFinalizeAppendFunction = void* (*)(void* aData, void* aThing);
  using DeferredFinalizeFunction = bool (*)(uint32_t aSlice, void* aData);

  // Registers the collector callbacks on aCx.
  explicit CycleCollectedJSRuntime(JSContext* aCx);
  virtual ~CycleCollectedJSRuntime();
  CycleCollectedJSRuntime(const CycleCollectedJSRuntime&) = delete;
  CycleCollectedJSRuntime& operator=(const CycleCollectedJSRuntime&) = delete;

  // The runtime of the calling thread's context, or null.
  static CycleCollectedJSRuntime* ForCurrentThread();

  // Hooks of the thread kinds (main thread, workers, worklets); the base versions do nothing.
  virtual void DetachFromEngine(JSContext* aCx);
  virtual void TraverseExtraNativeRoots(CCRootCallback& aCallback) { (void)aCallback; }
  virtual void TraceExtraGrayRoots(js::Tracer* aTrc) { (void)aTrc; }
  virtual void OnGCStatus(JS::JSGCStatus aStatus) { (void)aStatus; }
  virtual void OnScriptOOM() {}
  virtual void TraceExtraBlackRoots(js::Tracer* aTrc) { (void)aTrc; }
  virtual bool DescribeSpecialObject(JSObject* aObject, char* aName, size_t aSize) {
    (void)aObject, (void)aName, (void)aSize;
    return false;
  }
  virtual bool NoteSpecialObjectChildren(JSObject* aObject, CCTraversalCallback& aCallback) {
    (void)aObject, (void)aCallback;
    return false;
  }
  virtual void BeforeForgetSkippablePass() {}
  virtual void OnCycleCollectionBegin(CCReason aReason) { (void)aReason; }
  virtual void OnCycleCollectionEnd(const CycleCollectorResults& aResults) { (void)aResults; }
  virtual void ScheduleDeferredDeletion(bool aContinuation, bool aPurge) {
    (void)aContinuation, (void)aPurge;
  }
  virtual bool ShouldMergeZones() { return false; }

  JSContext* EngineContext() const { return mCx; }
  CycleCollectedJSContext* OwnerContext() const { return mOwnerContext; }
  void SetOwnerContext(CycleCollectedJSContext* aContext) { mOwnerContext = aContext; }

  // Every zone of the calling thread's context, non-incrementally.
  static void CollectGarbageNow(JS::GCOptions aOptions, JS::GCReason aReason);
  void SetLargeAllocState(OOMState aState) { SetOOMState(mLargeAllocOOMState, aState); }
  OOMState ScriptOOMState() const { return mScriptOOMState; }
  OOMState LargeAllocOOMState() const { return mLargeAllocOOMState; }
  bool IdleMinorGCQueued() const { return mIdleMinorGCQueued; }
  void SetIdleMinorGCQueued(bool aQueued) { mIdleMinorGCQueued = aQueued; }
  void RunIdleMinorGC();
  void AddPendingGCZone(JS::Zone* aZone) { mPendingGCZones.insert(aZone); }
  bool IsPendingGCZone(JS::Zone* aZone) const { return mPendingGCZones.count(aZone) != 0; }
  // Called by the engine when a zone is destroyed.
  void ForgetDestroyedZone(JS::Zone* aZone) { mPendingGCZones.erase(aZone); }

  // JS holders.
  void AddJSHolder(void* aHolder, bqCycleCollectionParticipant* aParticipant, JS::Zone* aZone);
  void RemoveJSHolder(void* aHolder);
  bool IsJSHolder(void* aHolder) const { return mHolderTable.Has(aHolder); }
  // Traces holders as gray roots until aBudget runs out; true when every holder was traced.
  bool TraceHoldersGray(js::Tracer* aTrc, JSHolderTable::WhichHolders aWhich,
                        js::gc::SliceBudget& aBudget);

  // Deferred finalization.
  void AddDeferredThing(DeferredFinalizeAppendFunction aAppend, DeferredFinalizeFunction aFinalize,
                        void* aThing);
  void FinishDeferredThings(FinalizeType aType);
  bool HasPendingFinalizer() const { return mFinalizer != nullptr; }
  void ClearFinalizer();

  // The cycle collector's questions (CycleCollectedJSRuntime.h).
  void BeginCycleCollectionCallback(CCReason aReason) override;
  void EndCycleCollectionCallback(const CycleCollectorResults& aResults) override;
  bool AreGCGrayBitsValid() override;
  void FixWeakMappingGrayBits() override;
  void GarbageCollect(bool aShutdown, const char* aReason) override;
  bool UsefulToMergeZones() override { return ShouldMergeZones(); }
  void TraverseRoots(CCRootCallback& aCallback) override;
  void FinalizeDeferredThings(DeferredFinalizeType aType) override;
  void AddZoneWaitingForGC(void* aZone) override {
    AddPendingGCZone(static_cast<JS::Zone*>(aZone));
  }
  void PrepareForForgetSkippable() override { BeforeForgetSkippablePass(); }
  void DispatchDeferredDeletion(bool aContinuation, bool aPurge) override {
    ScheduleDeferredDeletion(aContinuation, aPurge);
  }
  bqCycleCollectionParticipant* GCThingParticipant() override;
  bqCycleCollectionParticipant* ZoneParticipant() override;
  bqresult DumpHeap(FILE* aStream) override;
  void RegisterJSHolder(void* aHolder, bqCycleCollectionParticipant* aParticipant) override {
    AddJSHolder(aHolder, aParticipant, nullptr);
  }
  void UnregisterJSHolder(void* aHolder) override { RemoveJSHolder(aHolder); }
  bool IsIncrementalGCInProgress() override;
  void FinishIncrementalGC(const char* aReason) override;
  void PrepareZonesForCollectionSlice() override;
  void SetWhiteQuery(bool (*aQuery)(void* aClosure, ::GCCellPtr aThing), void* aClosure) override;
  bool IsGrayCCThing(::GCCellPtr aThing) override;
  void* ZoneOf(::GCCellPtr aThing) override;
  bool IsSystemZone(void* aZone) override;
  bool AllZoneGlobalsAreGray(void* aZone) override;

 private:
  friend class IncrementalFinalizeRunnable;
  static void TraceBlackRoots(js::Tracer* aTrc, void* aData);
  static bool TraceGrayRoots(js::Tracer* aTrc, js::gc::SliceBudget& aBudget, void* aData);
  static void OnGCBoundary(JSContext* aCx, JS::JSGCStatus aStatus, JS::GCReason aReason,
                           void* aData);
  static void OnGCSlice(JSContext* aCx, JS::GCProgress aProgress, const JS::GCDescription& aDesc);
  static void OnEngineOOM(JSContext* aCx, void* aData);
  static bool OnCellForget(void* aCell);
  void PrepareZonesForGC(JS::GCReason aReason);
  void SetOOMState(OOMState& aField, OOMState aState);

  struct Participants;
  std::unique_ptr<Participants> mParticipants;
  CycleCollectedJSContext* mOwnerContext = nullptr;
  JSContext* mCx;
  bool mIdleMinorGCQueued = false;
  JS::GCSliceCallback mChainedSliceCallback = nullptr;
  JSHolderTable mHolderTable;
  HolderTraceState mTraceState;
  // One entry per kind of deferred thing, in the order the kinds first arrived.
  std::vector<std::pair<DeferredFinalizeFunction, void*>> mDeferredThings;
  RefPtr<IncrementalFinalizeRunnable> mFinalizer;
  OOMState mScriptOOMState = OOMState::OK;
  OOMState mLargeAllocOOMState = OOMState::OK;
  std::unordered_set<JS::Zone*> mPendingGCZones;
};

// Keeps a deferred-finalization kind's things until the collection is over, then releases them
// in slices: at once, or from idle-time runs of at most 5 ms each.
class IncrementalFinalizeRunnable final : public RunnableBase {
 public:
  IncrementalFinalizeRunnable(
      CycleCollectedJSRuntime* aRuntime,
      std::vector<std::pair<CycleCollectedJSRuntime::DeferredFinalizeFunction, void*>>&& aThings);
  bqresult Run() override;
  // Limited: slices of 100 things until 5 ms have passed.
  void ReleaseNow(bool aLimited);

 private:
  ~IncrementalFinalizeRunnable() override = default;
  CycleCollectedJSRuntime* mTargetRuntime;
  std::vector<std::pair<CycleCollectedJSRuntime::DeferredFinalizeFunction, void*>> mFinalizers;
  uint32_t mNextFinalizer = 0;
  bool mInRelease = false;
};

class CycleCollectedJSContext : public ::CycleCollectedJSContext,
                                public JS::JobQueue,
                                public ScriptContextObserver {
 public:
  CycleCollectedJSContext();
  virtual ~CycleCollectedJSContext();
  CycleCollectedJSContext(const CycleCollectedJSContext&) = delete;
  CycleCollectedJSContext& operator=(const CycleCollectedJSContext&) = delete;

  // Creates the engine context (under aParentRuntime's root when given) with its heap and
  // self-hosted library, the runtime, and installs every hook; BQ_ERROR_OUT_OF_MEMORY when the
  // engine context cannot be made. The calling thread needs its collector
  // (bqCycleCollector_startThread) and its thread object.
  bqresult Initialize(JSRuntime* aParentRuntime, uint32_t aMaxBytes);

  static CycleCollectedJSContext* Get();
  static CycleCollectedJSContext* FromEngineContext(JSContext* aCx);
  JSContext* Context() const { return mEngineContext; }
  CycleCollectedJSRuntime* OwnedRuntime() const { return mOwnedRuntime; }
  uint32_t CurrentRecursionDepth() const;

  // Runs the queued microtasks; true when at least one ran. A checkpoint already running at this
  // depth (or deeper) makes it return false unless aForce.
  bool PerformMicroTaskCheckpoint(bool aForce = false);
  void RunDebuggerMicroTasks();
  virtual void DispatchToMicroTask(NativeMicroTask* aTask);
  void RunInStableState(RefPtr<bqIRunnable>&& aRunnable);
  void QueueMetastableRunnable(RefPtr<bqIRunnable>&& aRunnable);
  void RunStableStateRunnables();
  void RunMetastableRunnables(uint32_t aDepth);
  // Only this recursion depth runs checkpoints (0: any). Workers set 2.
  void SetTargetedCheckpointDepth(uint32_t aDepth) { mTargetedCheckpointDepth = aDepth; }
  uint32_t ScriptTaskNesting() const { return mScriptTaskNesting; }

  // Synchronous operations (modal dialogs, synchronous requests) of this thread: while one is
  // active, or tasks are parked, every task is asked whether it must wait; those that must are
  // parked in arrival order until the suppression epoch changes.
  void EnterSyncOperation() { ++mSyncOperationCount; }
  void LeaveSyncOperation() { --mSyncOperationCount; }
  // Each suppression or unsuppression of a document's event handling.
  void AdvanceSuppressionEpoch() { ++mSuppressionEpoch; }
  uint64_t SuppressionEpoch() const { return mSuppressionEpoch; }
  size_t ParkedTaskCount() const;

  virtual void BeforeThreadTask(bool aMightBlock);
  virtual void AfterThreadTask(uint32_t aDepth);
  virtual void ScheduleIdleMinorGC();

  // Black roots while linked.
  void AddTraceableRoot(JSTraceableRoot* aRoot);

  // Promise rejection tracking: promises rejected without a handler wait for the end of the
  // checkpoint, then their "unhandledrejection" goes out; a handler added after that gives
  // "rejectionhandled".
  bool HasUnreportedRejection(JSObject* aPromise) const;
  size_t PendingRejectionNotifications() const;

  // ScriptContextObserver (the thread's event loop).
  void BeforeProcessTask(bool aMayWait) override { BeforeThreadTask(aMayWait); }
  void AfterProcessTask(uint32_t aNestingDepth) override { AfterThreadTask(aNestingDepth); }

  // ::CycleCollectedJSContext (the cycle collector).
  ::CycleCollectedJSRuntime* Runtime() override { return mOwnedRuntime; }
  void ShutdownAsyncTasks() override;
  void PerformMicroTaskCheckPoint(bool aForce) override {
    (void)PerformMicroTaskCheckpoint(aForce);
  }
  void ProcessStableStateQueue() override { RunStableStateRunnables(); }
  void ClearPendingHeldObjects() override;

  // JS::JobQueue (the engine).
  JSObject* queryIncumbentGlobal(JSContext* aCx) override;
  bool runPendingJobs(JSContext* aCx) override;
  bool empty() const override;

 protected:
  virtual CycleCollectedJSRuntime* MakeRuntime(JSContext* aCx) = 0;
  // The events of rejection tracking. Without an event target (the DOM) the base versions write
  // one log line each.
  virtual void DispatchUnhandledRejection(JSObject* aPromise, const JS::Value& aReason);
  virtual void DispatchRejectionHandled(JSObject* aPromise, const JS::Value& aReason);
  // An exception a microtask or a clean-up callback left pending. The base version writes its text
  // to the log and clears it.
  virtual void ReportPendingException(JSContext* aCx);

 private:
  friend class CycleCollectedJSRuntime;
  friend class UnhandledRejectionNotifier;
  friend class FinalizationCleanupRunnable;
  class RootedObjects;
  class RootedCleanups;

  friend class SuppressedMicroTaskList;
  friend class SavedMicroTaskState;
  void RunMicroTask(js::Rooted<JS::Value>& aJob);
  void AfterMicroTaskCheckpoint();
  static void TrackRejection(JSContext* aCx, bool aMutedErrors, JSObject* aPromise,
                             JS::RejectionReport aOperation, void* aData);
  static void EnqueueCleanup(JSObject* aJob, JSObject* aIncumbentGlobal, void* aData);
  void DoCleanup();
  void RunUnhandledRejections(std::vector<JSObject*>& aPromises);
  void TearDownEngineContext();

  CycleCollectedJSRuntime* mOwnedRuntime = nullptr;
  JSContext* mEngineContext = nullptr;
  RefPtr<bqThread> mOwningThread;
  bqTArray<RefPtr<bqIRunnable>> mStableStateRunnables;
  struct Metastable {
    RefPtr<bqIRunnable> mRunnable;
    uint32_t mDepth;
  };
  bqTArray<Metastable> mMetastableRunnables;
  uint32_t mInitialRecursionDepth = 0;
  bool mDoingStableStates = false;
  uint32_t mTargetedCheckpointDepth = 0;
  uint32_t mScriptTaskNesting = 0;
  uint32_t mDebuggerRecursionDepth = 0;
  std::optional<uint32_t> mCheckpointDepth;
  uint32_t mSyncOperationCount = 0;
  uint64_t mSuppressionEpoch = 0;
  // One reference; queued as a native task of its own while it holds parked tasks.
  SuppressedMicroTaskList* mParkedTasks = nullptr;
  bool mCheckpointProcessed = false;
  // The sentinel of the traceable roots.
  class RootList final : public JSTraceableRoot {
   public:
    void Trace(js::Tracer*) override {}
    ~RootList() override = default;
  } mTraceableRoots;
  // Rejection bookkeeping: promises to report after the checkpoint (null: handled meanwhile), and
  // the rejected promises not yet reported or handled, by promise id.
  RootedObjects* mRejectionsToNotify = nullptr;
  RootedObjects* mUnreportedRejections = nullptr;
  // FinalizationRegistry clean-up: the queued {job, incumbent global} pairs and the pending run.
  RootedCleanups* mQueuedCleanups = nullptr;
  FinalizationCleanupRunnable* mPendingCleanup = nullptr;
};

// A debugger pause: the context's microtasks are taken off it for the scope (the engine goes on
// with an empty queue, and checkpoints run one level deeper), then put back.
class SavedMicroTaskState {
 public:
  explicit SavedMicroTaskState(CycleCollectedJSContext* aContext);
  ~SavedMicroTaskState();
  SavedMicroTaskState(const SavedMicroTaskState&) = delete;
  SavedMicroTaskState& operator=(const SavedMicroTaskState&) = delete;

 private:
  CycleCollectedJSContext* mContext;
  js::SavedJobQueue* mSaved;
};

// Keeps one script object alive through a persistent root, for component-model code that hands a
// script object on. Single-threaded count; the last release drops the root.
class PersistentObjectHolder final : public bqISupports {
 public:
  PersistentObjectHolder(JSContext* aCx, JSObject* aObject)
      : mRoot(aCx->runtime(), js::RootKind::Object, aObject) {}
  bqresult QueryInterface(const bqIID& aIID, void** aResult) override;
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override;
  JSObject* GetObject() { return mRoot.get(); }

 private:
  ~PersistentObjectHolder() = default;
  uint32_t mRefCnt = 0;
  js::PersistentRooted<JSObject*> mRoot;
};

// The registration operations of the calling thread's runtime.
void RegisterJSHolder(void* aHolder, bqCycleCollectionParticipant* aParticipant,
                      JS::Zone* aZone = nullptr);
void UnregisterJSHolder(void* aHolder);
// The release of aObject (whose reference the caller gives up) waits for the end of the
// collection.
void DeferReleaseOfSupports(bqISupports* aObject);
void DeferFinalization(CycleCollectedJSRuntime::DeferredFinalizeAppendFunction aAppend,
                       CycleCollectedJSRuntime::DeferredFinalizeFunction aFinalize, void* aThing);

}  // namespace halvane

#endif  // KELCOM_CYCLE_COLLECTOR_SCRIPT_CYCLECOLLECTEDJSCONTEXT_H_
