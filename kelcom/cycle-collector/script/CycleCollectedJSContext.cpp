/*
 * Drains a thread's microtasks, reports promise rejections, runs FinalizationRegistry clean-up,
 * and builds and tears down the engine context behind them. PerformMicroTaskCheckpoint is the hub:
 * it feeds queued jobs to RunMicroTask, parks suppressed native tasks in one list, and ends in
 * AfterMicroTaskCheckpoint, which hands rejected promises to a runnable and runs the metastable
 * runnables of the current depth. A queued native task carries one reference, which travels with
 * its raw bits between the queue and the parked list. Until Initialize succeeds, a checkpoint does
 * nothing.
 */
#include "kelcom/cycle-collector/script/CycleCollectedJSContext.h"

#include <string>

#include "js/src/builtin/WeakRef.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Tracer.h"
#include "js/src/public/CallAPI.h"
#include "js/src/public/ExceptionAPI.h"
#include "js/src/public/GCAPI.h"
#include "js/src/public/PromiseAPI.h"
#include "js/src/public/RealmAPI.h"
#include "js/src/vm/Conversions.h"
#include "js/src/vm/ErrorPrinting.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/MicroTaskQueue.h"
#include "js/src/vm/NativeObject.h"
#include "js/src/vm/StringCreation.h"
#include "kelcom/base/ProcessStops.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/IdleDispatch.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane {

namespace {

LazyLogModuleHandle sMicroTaskLog("mtq");
LazyLogModuleHandle sScriptLog("CycleCollectedJSContext");

// Null stands for an empty queue and undefined for a job slot already consumed, so neither counts
// as a task; any other non-object value carries a task pointer in its raw bits.
bool IsNativeMicroTask(const JS::Value& aJob) {
  return !aJob.IsObject() && !aJob.IsNull() && !aJob.IsUndefined();
}
// Valid only after IsNativeMicroTask returned true, since the bits are taken as an address
// unchecked. The count is not touched: whoever takes the value over also takes over the reference
// it carries.
NativeMicroTask* AsNativeMicroTask(const JS::Value& aJob) {
  return reinterpret_cast<NativeMicroTask*>(uintptr_t(aJob.AsRawBits()));
}

}  // namespace

// Promise objects kept alive by the rejection bookkeeping; entries may be null.
class CycleCollectedJSContext::RootedObjects final : public JSTraceableRoot {
 public:
  // The tracer gets the address of each slot, not a copy of the pointer, so that it can update the
  // entry if the collection moves the object.
  void Trace(js::Tracer* aTrc) override {
    for (JSObject*& object : mObjects) {
      if (object) js::TraceEdgeOfKind(aTrc, &object, JS::TraceKind::Object, "rejected promise");
    }
  }
  ~RootedObjects() override = default;
  std::vector<JSObject*> mObjects;
};

// The queued FinalizationRegistry clean-up jobs with their incumbent globals.
class CycleCollectedJSContext::RootedCleanups final : public JSTraceableRoot {
 public:
  struct Cleanup {
    JSObject* mCallbackFunction;
    JSObject* mIncumbentGlobal;
  };
  void Trace(js::Tracer* aTrc) override {
    for (Cleanup& cleanup : mCleanups) {
      js::TraceEdgeOfKind(aTrc, &cleanup.mCallbackFunction, JS::TraceKind::Object,
                          "mCallbackFunction");
      js::TraceEdgeOfKind(aTrc, &cleanup.mIncumbentGlobal, JS::TraceKind::Object,
                          "mIncumbentGlobal");
    }
  }
  ~RootedCleanups() override = default;
  std::vector<Cleanup> mCleanups;
};

// Fires "unhandledrejection" for the promises of one checkpoint that are still not handled.
class UnhandledRejectionNotifier final : public RunnableBase {
 public:
  // The list is linked as a root at once because the promises must survive until the event loop
  // reaches Run. Destroying mPromises unlinks it again.
  explicit UnhandledRejectionNotifier(std::vector<JSObject*>&& aPromises) {
    mPromises.mObjects = std::move(aPromises);
    if (CycleCollectedJSContext* context = CycleCollectedJSContext::Get()) {
      context->AddTraceableRoot(&mPromises);
    }
  }
  bqresult Run() override {
    CycleCollectedJSContext* context = CycleCollectedJSContext::Get();
    if (!context) return BQ_ERROR_UNEXPECTED;
    // Passes the rooted member itself, so that entries updated by a collection during a
    // notification are what the loop reads next.
    context->RunUnhandledRejections(mPromises.mObjects);
    mPromises.mObjects.clear();
    return BQ_OK;
  }

 private:
  ~UnhandledRejectionNotifier() override = default;
  CycleCollectedJSContext::RootedObjects mPromises;
};

// Runs the queued clean-up jobs once; jobs queued meanwhile wait for the next one.
class FinalizationCleanupRunnable final : public RunnableBase {
 public:
  explicit FinalizationCleanupRunnable(CycleCollectedJSContext* aContext) : mContext(aContext) {}
  bqresult Run() override {
    // Forget nulls mContext when the context is destroyed first; the comparison stops a runnable
    // that is no longer the pending one from running the jobs.
    if (mContext && mContext->mPendingCleanup == this) {
      // Cleared before DoCleanup: a job queued by a clean-up callback must find no pending run, or
      // EnqueueCleanup would not dispatch a new runnable for it.
      mContext->mPendingCleanup = nullptr;
      mContext->DoCleanup();
    }
    mContext = nullptr;
    return BQ_OK;
  }
  void Forget() { mContext = nullptr; }

 private:
  // Covers a runnable dropped without having run. A stale mPendingCleanup would dangle and make
  // EnqueueCleanup believe a run is still coming.
  ~FinalizationCleanupRunnable() override {
    if (mContext && mContext->mPendingCleanup == this) mContext->mPendingCleanup = nullptr;
  }
  CycleCollectedJSContext* mContext;
};

// The tasks parked while their globals are suppressed, queued as one native task. When the
// suppression epoch has moved on, asking it whether it is suppressed puts the parked tasks back at
// the head of the queue, in arrival order, and it then runs as an empty task.
class SuppressedMicroTaskList final : public NativeMicroTask, public JSTraceableRoot {
 public:
  // Starts with a count of zero; the checkpoint that creates it adds the reference owned by
  // mParkedTasks. The epoch is recorded once, here, and tasks parked later in the same list are
  // judged by it too.
  explicit SuppressedMicroTaskList(CycleCollectedJSContext* aContext)
      : mContext(aContext), mSuppressionGeneration(aContext->mSuppressionEpoch) {
    aContext->AddTraceableRoot(this);
  }
  void Run() override {}
  bool Suppressed() override {
    if (mSuppressionGeneration == mContext->mSuppressionEpoch) return true;
    HLV_LOG(sMicroTaskLog, LogLevel::Verbose, "Prepending %zu suppressed microtasks",
            mTasks.size());
    JSContext* cx = mContext->mEngineContext;
    // Goes backwards because each prepend lands at the front: for A, B, C it prepends C, then B,
    // then A, and the queue then starts with A, B, C.
    for (size_t i = mTasks.size(); i-- > 0;) {
      if (!JS::PrependRegularMicroTask(cx, mTasks[i])) HLV_CRASH("out of memory");
      // The task's reference now belongs to the queue. A blanked slot is skipped by Trace and by
      // the destructor, so the task is not released twice.
      mTasks[i] = JS::UndefinedValue();
    }
    mTasks.clear();
    // Drops the reference of mParkedTasks. The caller must hold another one, as the checkpoint
    // does through the job it dequeued, or the list would be deleted inside its own method;
    // RunMicroTask releases that last one after the empty Run.
    SuppressedMicroTaskList* self = mContext->mParkedTasks;
    mContext->mParkedTasks = nullptr;
    self->Release();
    return false;
  }
  void Trace(js::Tracer* aTrc) override {
    for (JS::Value& task : mTasks) {
      // Native entries are reference-counted pointers rather than engine objects, so only object
      // values go to the tracer.
      if (task.IsObject()) JS::TraceHeapEdge(aTrc, &task, "MayConsumeMicroTask value");
    }
  }
  // Script tasks are held as object values, native ones by their reference in the raw bits.
  std::vector<JS::Value> mTasks;

 private:
  // Entries are left here only if the list dies while still parked, as when the context is
  // destroyed. Each native entry still owns the reference it had in the queue.
  ~SuppressedMicroTaskList() override {
    for (JS::Value& task : mTasks) {
      if (IsNativeMicroTask(task)) AsNativeMicroTask(task)->Release();
    }
  }
  CycleCollectedJSContext* mContext;
  uint64_t mSuppressionGeneration;
};

size_t CycleCollectedJSContext::ParkedTaskCount() const {
  return mParkedTasks ? mParkedTasks->mTasks.size() : 0;
}

// Raising the depth lets checkpoints run during the pause: if one is active at depth 1, the pause
// makes the current depth 2, and the guard in PerformMicroTaskCheckpoint (1 >= 2) no longer stops
// a nested one.
SavedMicroTaskState::SavedMicroTaskState(CycleCollectedJSContext* aContext)
    : mContext(aContext), mSaved(nullptr) {
  ++mContext->mDebuggerRecursionDepth;
  mSaved = JS::SaveJobQueue(mContext->mEngineContext);
  if (!mSaved) HLV_CRASH("out of memory");
}

SavedMicroTaskState::~SavedMicroTaskState() {
  HLV_RELEASE_ASSERT(mContext->mDebuggerRecursionDepth, "ccjs->mDebuggerRecursionDepth");
  JSContext* cx = mContext->mEngineContext;
  // At most the parked list is left behind; it goes to the end of the restored queue.
  JS::Value taken = JS::UndefinedValue();
  // Taken before the restore, because the assertion below needs the temporary queue to be empty
  // and the saved tasks must come ahead of this one.
  if (JS::HasRegularMicroTasks(cx)) taken = JS::DequeueNextRegularMicroTask(cx);
  HLV_RELEASE_ASSERT(!JS::HasRegularMicroTasks(cx), "!JS::HasRegularMicroTasks(cx)");
  JS::RestoreJobQueue(cx, mSaved);
  if (taken.IsObject()) HLV_CRASH("Didn't consume MicroTask");
  // The dequeued value still carries its queue reference, which passes to the restored queue;
  // hence no AddRef.
  if (IsNativeMicroTask(taken) && !JS::EnqueueHostMicroTask(cx, AsNativeMicroTask(taken))) {
    HLV_CRASH("out of memory");
  }
  --mContext->mDebuggerRecursionDepth;
}

CycleCollectedJSContext::CycleCollectedJSContext() : mOwningThread(BQ_GetCurrentThread()) {
  HLV_RELEASE_ASSERT(mOwningThread, "mOwningThread");
}

// A set mEngineContext means Initialize completed, so the block may use the runtime and the
// bookkeeping lists unchecked. The engine hooks come off first, so that nothing new is tracked or
// queued while the remaining work is run or dropped.
CycleCollectedJSContext::~CycleCollectedJSContext() {
  if (mEngineContext) {
    JSContext* cx = mEngineContext;
    JS::SetFinalizationRegistryCleanupCallback(cx, nullptr, nullptr);
    JS::SetPromiseRejectionTracker(cx, nullptr, nullptr);
    JS::SetJobQueueObject(cx, nullptr);
    RunMetastableRunnables(mInitialRecursionDepth);
    RunStableStateRunnables();
    mRejectionsToNotify->mObjects.clear();
    mUnreportedRejections->mObjects.clear();
    mQueuedCleanups->mCleanups.clear();
    // The runnable may still sit in the thread's queue and outlive the context, so its back
    // pointer is cut here.
    if (mPendingCleanup) {
      mPendingCleanup->Forget();
      mPendingCleanup = nullptr;
    }
    // Jobs left behind are dropped (native ones released) so that the last collection frees
    // everything.
    for (;;) {
      JS::Value job = JS::DequeueNextMicroTask(cx);
      if (job.IsNull()) break;
      if (IsNativeMicroTask(job)) AsNativeMicroTask(job)->Release();
    }
    // Follows the drain: a queued list has one reference from the queue, released in the loop, and
    // this one from mParkedTasks. The last release frees the list and with it the native tasks
    // parked in it.
    if (mParkedTasks) {
      mParkedTasks->Release();
      mParkedTasks = nullptr;
    }
    // Runs while the engine context still exists; the runtime itself is deleted only after the
    // engine teardown, which calls into it.
    mOwnedRuntime->FinishDeferredThings(CycleCollectedJSRuntime::FinalizeType::Now);
    TearDownEngineContext();
    bqCycleCollector_detachJSContext();
    mOwningThread->SetScriptObserver(nullptr);
    mOwnedRuntime->SetOwnerContext(nullptr);
    delete mOwnedRuntime;
    mOwnedRuntime = nullptr;
  }
  // These lists are traceable roots, and deleting them unlinks them from mTraceableRoots, which is
  // still alive as a member.
  delete mRejectionsToNotify;
  delete mUnreportedRejections;
  delete mQueuedCleanups;
  while (mTraceableRoots.IsLinked()) mTraceableRoots.mNext->Unlink();
  mStableStateRunnables.Clear();
  mMetastableRunnables.Clear();
}

// Until the engine context is stored, each failure undoes the earlier steps in reverse order and
// leaves the members as they were.
bqresult CycleCollectedJSContext::Initialize(JSRuntime* aParentRuntime, uint32_t aMaxBytes) {
  JSContext* cx = JS::CreateContext(aMaxBytes, aParentRuntime);
  if (!cx) return BQ_ERROR_OUT_OF_MEMORY;
  if (!js::gc::InitRuntimeHeap(cx->runtime())) {
    JS::DeleteContext(cx);
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  if (!JS::InitSelfHostedCode(cx, nullptr, 0, nullptr)) {
    js::gc::FinishRuntimeHeap(cx->runtime());
    JS::DeleteContext(cx);
    return BQ_ERROR_OUT_OF_MEMORY;
  }
  // No step from here on returns an error, which is why the destructor can take a set
  // mEngineContext as a sign that everything below was done.
  mEngineContext = cx;
  JS::SetContextPrivate(cx, this);
  mOwnedRuntime = MakeRuntime(cx);
  mOwnedRuntime->SetOwnerContext(this);
  mOwningThread->SetScriptObserver(this);
  // Kept for the destructor, which runs the metastable runnables queued at this depth one last
  // time.
  mInitialRecursionDepth = CurrentRecursionDepth();
  (void)mOwningThread->SetScriptCapable(true);  // infallible on the thread's own object
  JS::SetJobQueueObject(cx, this);
  JS::SetPromiseRejectionTracker(cx, TrackRejection, this);
  mRejectionsToNotify = new RootedObjects();
  mUnreportedRejections = new RootedObjects();
  mQueuedCleanups = new RootedCleanups();
  AddTraceableRoot(mRejectionsToNotify);
  AddTraceableRoot(mUnreportedRejections);
  AddTraceableRoot(mQueuedCleanups);
  JS::SetFinalizationRegistryCleanupCallback(cx, EnqueueCleanup, this);
  bqCycleCollector_attachJSContext(this);
  return BQ_OK;
}

// The order matters: the runtime detaches while the context is usable, the shutdown collection
// finalizes objects while the heap exists, and the heap goes before the context that leads to it.
void CycleCollectedJSContext::TearDownEngineContext() {
  JSContext* cx = mEngineContext;
  mOwnedRuntime->DetachFromEngine(cx);
  JS::SetContextPrivate(cx, nullptr);
  // Nothing is rooted any more: a last collection finalizes every script and object.
  JS::PrepareForFullGC(cx);
  JS::NonIncrementalGC(cx, JS::GCOptions::Shutdown, JS::GCReason::DESTROY_RUNTIME);
  js::gc::GCMarker* marker = cx->runtime()->gc->marker;
  if (marker->isMarking()) marker->resetMarking();
  marker->finishCollection();
  js::FinishObjectModel(cx->runtime());
  js::FinalizeAllStrings(cx->runtime());
  js::gc::FinishRuntimeHeap(cx->runtime());
  JS::DeleteContext(cx);
  // Methods such as PerformMicroTaskCheckpoint and empty test this pointer and do nothing, or
  // report an empty queue, once it is null.
  mEngineContext = nullptr;
}

CycleCollectedJSContext* CycleCollectedJSContext::Get() {
  return static_cast<CycleCollectedJSContext*>(CurrentJSContextOfThread());
}

// Looks only at the calling thread's context; an engine context that belongs to another thread
// gives null.
CycleCollectedJSContext* CycleCollectedJSContext::FromEngineContext(JSContext* aCx) {
  CycleCollectedJSContext* context = Get();
  return context && context->mEngineContext == aCx ? context : nullptr;
}

// Adds the debugger pauses to the event loop's nesting: a loop nested 2 deep with 1 pause gives 3.
uint32_t CycleCollectedJSContext::CurrentRecursionDepth() const {
  return mOwningThread->NestingDepth() + mDebuggerRecursionDepth;
}

// Links the root in front of the sentinel, that is, at the tail of the circular list. The root
// must not be linked already, or its old neighbours would keep pointing at it.
void CycleCollectedJSContext::AddTraceableRoot(JSTraceableRoot* aRoot) {
  JSTraceableRoot* head = &mTraceableRoots;
  aRoot->mPrev = head->mPrev;
  aRoot->mNext = head;
  head->mPrev->mNext = aRoot;
  head->mPrev = aRoot;
}

// ---- Microtasks ---------------------------------------------------------------------------------

bool CycleCollectedJSContext::PerformMicroTaskCheckpoint(bool aForce) {
  HLV_LOG(sMicroTaskLog, LogLevel::Verbose, "Called PerformMicroTaskCheckpoint");
  JSContext* cx = mEngineContext;
  if (!cx) return false;
  // An empty queue still ends a checkpoint: rejections and metastable runnables are handled here
  // even if no task ran, and before the depth checks below are made.
  if (!JS::HasAnyMicroTasks(cx)) {
    AfterMicroTaskCheckpoint();
    return false;
  }
  const uint32_t depth = CurrentRecursionDepth();
  // Stops re-entry at the same depth: with a checkpoint active at depth 1, a call at depth 1
  // returns, while one from an event loop nested to depth 2 goes on.
  if (mCheckpointDepth && !aForce && *mCheckpointDepth >= depth) return false;
  // Compares the thread's own nesting, without debugger pauses, so a pause does not move a worker
  // off its target depth.
  if (mTargetedCheckpointDepth != 0 && mTargetedCheckpointDepth != mOwningThread->NestingDepth()) {
    return false;
  }
  // Put back at the end, so that an outer checkpoint interrupted by a deeper one is guarded by its
  // own depth again.
  const std::optional<uint32_t> saved = mCheckpointDepth;
  mCheckpointDepth = depth;
  bool didProcess = false;
  {
    // Rooted because the value may be a script object and the calls made before it is consumed can
    // reach the collector.
    js::Rooted<JS::Value> job(cx->runtime(), js::RootKind::Value, JS::UndefinedValue());
    while (JS::HasAnyMicroTasks(cx)) {
      job.set(JS::DequeueNextMicroTask(cx));
      const bool isParkedList = mParkedTasks && IsNativeMicroTask(job.get()) &&
                                AsNativeMicroTask(job.get()) == mParkedTasks;
      // Script tasks would ask their global; no global of this tree suppresses its tasks yet.
      const bool suppressed = (mSyncOperationCount != 0 || mParkedTasks) &&
                              IsNativeMicroTask(job.get()) &&
                              AsNativeMicroTask(job.get())->Suppressed();
      if (suppressed) {
        JS::ClearJobQueueDrainedHint(cx);
        if (isParkedList) {
          // Only the queue's reference goes; mParkedTasks holds another, so the list survives
          // until it is queued again after the loop.
          AsNativeMicroTask(job.get())->Release();
        } else {
          if (!mParkedTasks) {
            mParkedTasks = new SuppressedMicroTaskList(this);
            mParkedTasks->AddRef();
          }
          // The queue's reference moves into the list together with the value, so the count stays
          // as it is.
          mParkedTasks->mTasks.push_back(job.get());
        }
        // Marks the job as consumed; the check after the loop crashes on anything but undefined.
        job.set(JS::UndefinedValue());
        continue;
      }
      // The hint is set only when the job about to run is the last one and nothing is parked,
      // since parked tasks are still pending work.
      if (!JS::HasAnyMicroTasks(cx) && !mParkedTasks) JS::SetJobQueueDrainedHint(cx);
      RunMicroTask(job);
      didProcess = true;
    }
    // Queued only once the loop is over: inside it, a list that stays suppressed would be dequeued
    // again and again and the loop would not end. The extra reference is the queue's.
    if (mParkedTasks) {
      mParkedTasks->AddRef();
      if (!JS::EnqueueHostMicroTask(cx, static_cast<NativeMicroTask*>(mParkedTasks))) {
        HLV_CRASH("Failed to re-enqueue suppressed microtask list");
      }
    }
    AfterMicroTaskCheckpoint();
    if (!job.get().IsUndefined()) HLV_CRASH("Didn't consume MicroTask");
  }
  mCheckpointDepth = saved;
  // Tells the next BeforeThreadTask that tasks ran, so a wait that might block is woken.
  if (didProcess) mCheckpointProcessed = true;
  return didProcess;
}

// Consumes the job: the caller's slot is blanked before anything runs, which is what both callers
// check afterwards. A value that is neither a native task nor an object is dropped.
void CycleCollectedJSContext::RunMicroTask(js::Rooted<JS::Value>& aJob) {
  JSContext* cx = mEngineContext;
  const JS::Value job = aJob.get();
  aJob.set(JS::UndefinedValue());
  if (IsNativeMicroTask(job)) {
    NativeMicroTask* task = AsNativeMicroTask(job);
    task->Run();
    // Gives back the reference that DispatchToMicroTask added for the queue; a task nobody else
    // holds is deleted here.
    task->Release();
    return;
  }
  if (!job.IsObject()) return;
  const bool outermost = mScriptTaskNesting++ == 0;
  (void)outermost;
  {
    // Roots the function again, because the caller's root was blanked above and the call can
    // trigger a collection.
    js::Rooted<JS::Value> callee(cx->runtime(), js::RootKind::Value, job);
    JS::AutoObjectRealm realm(cx, job.ToObjectOrNull());
    JS::Value ignored;
    if (!JS::CallFunctionValue(cx, JS::UndefinedValue(), callee.get(),
                               JS::ArgumentValues{0, nullptr}, &ignored) &&
        JS::IsExceptionPending(cx)) {
      ReportPendingException(cx);
    }
  }
  // Under a checkpoint active at this depth, this returns at once while tasks remain queued; with
  // an empty queue it goes straight to AfterMicroTaskCheckpoint.
  if (--mScriptTaskNesting == 0) (void)PerformMicroTaskCheckpoint(false);
}

void CycleCollectedJSContext::RunDebuggerMicroTasks() {
  JSContext* cx = mEngineContext;
  if (!cx) return;
  {
    js::Rooted<JS::Value> job(cx->runtime(), js::RootKind::Value, JS::UndefinedValue());
    while (JS::HasDebugMicroTasks(cx)) {
      job.set(JS::DequeueNextDebugMicroTask(cx));
      RunMicroTask(job);
    }
    AfterMicroTaskCheckpoint();
    if (!job.get().IsUndefined()) HLV_CRASH("Didn't consume MicroTask");
  }
}

// The added reference belongs to the queue, so a task fresh from new with a count of zero may be
// passed directly: it goes to 1 here and back to 0 after it has run.
void CycleCollectedJSContext::DispatchToMicroTask(NativeMicroTask* aTask) {
  JSContext* cx = mEngineContext;
  HLV_RELEASE_ASSERT(cx);
  JS::ClearJobQueueDrainedHint(cx);
  HLV_LOG(sMicroTaskLog, LogLevel::Verbose, "DISP %p", static_cast<void*>(aTask));
  aTask->AddRef();
  if (!JS::EnqueueHostMicroTask(cx, aTask)) HLV_CRASH("Failed to enqueue a native microtask");
}

void CycleCollectedJSContext::RunInStableState(RefPtr<bqIRunnable>&& aRunnable) {
  mStableStateRunnables.AppendElement(std::move(aRunnable));
}

// Records the current depth; the runnable waits until a checkpoint ends at exactly that depth,
// whatever deeper ones finish in between.
void CycleCollectedJSContext::QueueMetastableRunnable(RefPtr<bqIRunnable>&& aRunnable) {
  mMetastableRunnables.AppendElement(Metastable{std::move(aRunnable), CurrentRecursionDepth()});
}

void CycleCollectedJSContext::RunStableStateRunnables() {
  HLV_RELEASE_ASSERT(!mDoingStableStates, "!mDoingStableStates");
  mDoingStableStates = true;
  // Runnables appended while the queue runs run in the same pass.
  for (uint32_t i = 0; i < mStableStateRunnables.Length(); ++i) {
    // Moved into a local first: an append made by the runnable may reallocate the array, and the
    // length is read anew on each turn for the same reason.
    RefPtr<bqIRunnable> runnable = std::move(mStableStateRunnables[i]);
    (void)runnable->Run();  // a stable-state runnable has nobody to report to
  }
  mStableStateRunnables.Clear();
  mDoingStableStates = false;
}

// Runs the entries of aDepth and keeps the others in order. With depths 1, 2, 1 and aDepth 1, the
// first and third run and the second stays. A runnable must not start a checkpoint that gets as
// far as this method, because the assertion forbids nesting.
void CycleCollectedJSContext::RunMetastableRunnables(uint32_t aDepth) {
  HLV_RELEASE_ASSERT(!mDoingStableStates, "!mDoingStableStates");
  mDoingStableStates = true;
  // Taken out first, so that runnables queued during the pass collect in the emptied member; they
  // are appended behind the kept ones and wait for a later call.
  bqTArray<Metastable> runnables = std::move(mMetastableRunnables);
  bqTArray<Metastable> kept;
  for (uint32_t i = 0; i < runnables.Length(); ++i) {
    if (runnables[i].mDepth == aDepth) {
      RefPtr<bqIRunnable> runnable = std::move(runnables[i].mRunnable);
      (void)runnable->Run();  // as above
    } else {
      kept.AppendElement(std::move(runnables[i]));
    }
  }
  for (uint32_t i = 0; i < mMetastableRunnables.Length(); ++i) {
    kept.AppendElement(std::move(mMetastableRunnables[i]));
  }
  mMetastableRunnables = std::move(kept);
  mDoingStableStates = false;
}

void CycleCollectedJSContext::AfterMicroTaskCheckpoint() {
  if (!mRejectionsToNotify->mObjects.empty()) {
    RefPtr<bqIRunnable> notifier =
        new UnhandledRejectionNotifier(std::move(mRejectionsToNotify->mObjects));
    // A moved-from vector has no specified content, so it is emptied explicitly before new
    // rejections are added.
    mRejectionsToNotify->mObjects.clear();
    if (BQ_FAILED(DispatchToCurrentThreadQueue(std::move(notifier)))) {
      HLV_LOG(sScriptLog, LogLevel::Warning, "the rejection notifier could not be dispatched");
    }
  }
  RunMetastableRunnables(CurrentRecursionDepth());
  // Ends the period in which targets read through a WeakRef are kept alive for the running job.
  JS::ClearKeptObjects(mEngineContext);
}

void CycleCollectedJSContext::BeforeThreadTask(bool aMightBlock) {
  if (aMightBlock && mCheckpointProcessed) {
    // The blocking wait returns at once, so the work the checkpoint queued is seen.
    (void)mOwningThread->Dispatch(NewRunnableFunction("wake", [] {}), 0);
  }
  mCheckpointProcessed = false;
}

// Microtasks go first, so that stable-state runnables they add still run after this same task.
void CycleCollectedJSContext::AfterThreadTask(uint32_t aDepth) {
  (void)aDepth;
  (void)PerformMicroTaskCheckpoint(false);
  RunStableStateRunnables();
  ScheduleIdleMinorGC();
  mOwnedRuntime->FinishDeferredThings(CycleCollectedJSRuntime::FinalizeType::Now);
  (void)bqCycleCollector_runDeferredDeletionIfManyDead();
}

void CycleCollectedJSContext::ScheduleIdleMinorGC() {
  CycleCollectedJSRuntime* runtime = mOwnedRuntime;
  // At most one idle run is queued at a time. The flag is set only after a successful dispatch, so
  // a failed one is tried again after the next task.
  if (runtime->IdleMinorGCQueued()) return;
  if (JS::WantEagerMinorGC(mEngineContext->runtime()) == JS::GCReason::NO_REASON) return;
  RefPtr<bqIRunnable> runnable = NewRunnableFunction("IdleMinorGC", [] {
    if (CycleCollectedJSRuntime* current = CycleCollectedJSRuntime::ForCurrentThread()) {
      current->RunIdleMinorGC();
    }
  });
  if (BQ_SUCCEEDED(IdleDispatchToCurrentThread(std::move(runnable), 0))) {
    runtime->SetIdleMinorGCQueued(true);
  }
}

void CycleCollectedJSContext::ShutdownAsyncTasks() {
  if (mEngineContext) JS::ShutdownAsyncTasks(mEngineContext);
}

void CycleCollectedJSContext::ClearPendingHeldObjects() {
  if (mEngineContext) JS::ClearKeptObjects(mEngineContext);
}

JSObject* CycleCollectedJSContext::queryIncumbentGlobal(JSContext* aCx) {
  (void)aCx;
  // The script-settings stack that knows the incumbent global is not there yet: jobs run in their
  // own realm.
  return nullptr;
}

bool CycleCollectedJSContext::runPendingJobs(JSContext* aCx) {
  (void)aCx;
  (void)PerformMicroTaskCheckpoint(false);
  return true;
}

bool CycleCollectedJSContext::empty() const {
  return !mEngineContext || !JS::HasAnyMicroTasks(mEngineContext);
}

void CycleCollectedJSContext::ReportPendingException(JSContext* aCx) {
  JS::Value exception;
  std::string text = "(no exception)";
  if (aCx->GetPendingException(&exception)) {
    js::Rooted<JS::Value> root(aCx->runtime(), js::RootKind::Value, exception);
    // Cleared before the conversion, which may run script and should not start with an exception
    // pending. The second clear below drops whatever the conversion itself throws.
    JS::ClearPendingException(aCx);
    JSString* string = js::ConvertValueToString(aCx, root.get());
    text = string ? js::StringToUtf8(string) : "(unprintable exception)";
  }
  JS::ClearPendingException(aCx);
  HLV_LOG(sScriptLog, LogLevel::Warning, "uncaught exception: %s", text.c_str());
}

// ---- Promise rejection tracking -----------------------------------------------------------------

void CycleCollectedJSContext::TrackRejection(JSContext* aCx, bool aMutedErrors, JSObject* aPromise,
                                             JS::RejectionReport aOperation, void* aData) {
  (void)aCx;
  auto* self = static_cast<CycleCollectedJSContext*>(aData);
  std::vector<JSObject*>& toNotify = self->mRejectionsToNotify->mObjects;
  std::vector<JSObject*>& unreported = self->mUnreportedRejections->mObjects;
  // Muted rejections are not recorded at all. Others go on both lists, but only once on the
  // unreported one.
  if (aOperation == JS::RejectionReport::Unhandled) {
    if (aMutedErrors) return;
    toNotify.push_back(aPromise);
    for (JSObject* object : unreported) {
      if (object == aPromise) return;
    }
    unreported.push_back(aPromise);
    return;
  }
  // A handler came: before the notification nothing was reported, so nothing is fired.
  for (JSObject*& object : toNotify) {
    if (object == aPromise) {
      // Only blanked, not removed: RunUnhandledRejections skips null entries and
      // PendingRejectionNotifications does not count them.
      object = nullptr;
      std::erase(unreported, aPromise);
      return;
    }
  }
  const size_t before = unreported.size();
  std::erase(unreported, aPromise);
  // An unchanged size means the promise was no longer unreported, so its notification has already
  // gone out and "rejectionhandled" follows. If the notifier is still waiting, the entry is found
  // and erased, and neither event is sent.
  if (unreported.size() == before && !aMutedErrors) {
    js::Rooted<JS::Value> promise(aCx->runtime(), js::RootKind::Value, JS::ObjectValue(aPromise));
    self->DispatchRejectionHandled(aPromise, JS::GetPromiseResult(aPromise));
  }
}

void CycleCollectedJSContext::RunUnhandledRejections(std::vector<JSObject*>& aPromises) {
  for (size_t i = 0; i < aPromises.size(); ++i) {
    JSObject* promise = aPromises[i];
    if (!promise) continue;
    if (!JS::GetPromiseIsHandled(promise)) {
      DispatchUnhandledRejection(promise, JS::GetPromiseResult(promise));
    }
    // A handler that handled the promise took it out through the tracker already.
    if (!JS::GetPromiseIsHandled(aPromises[i])) {
      // From now on the promise counts as reported, so a handler added later finds no entry in
      // TrackRejection and leads to "rejectionhandled".
      std::erase(mUnreportedRejections->mObjects, aPromises[i]);
    }
  }
}

bool CycleCollectedJSContext::HasUnreportedRejection(JSObject* aPromise) const {
  for (JSObject* object : mUnreportedRejections->mObjects) {
    if (object == aPromise) return true;
  }
  return false;
}

size_t CycleCollectedJSContext::PendingRejectionNotifications() const {
  size_t count = 0;
  for (JSObject* object : mRejectionsToNotify->mObjects) count += object != nullptr;
  return count;
}

void CycleCollectedJSContext::DispatchUnhandledRejection(JSObject* aPromise,
                                                         const JS::Value& aReason) {
  (void)aReason;
  HLV_LOG(sScriptLog, LogLevel::Warning,
          "unhandledrejection for promise %llu: no event target for it",
          static_cast<unsigned long long>(JS::GetPromiseID(aPromise)));
}

void CycleCollectedJSContext::DispatchRejectionHandled(JSObject* aPromise,
                                                       const JS::Value& aReason) {
  (void)aReason;
  HLV_LOG(sScriptLog, LogLevel::Warning,
          "rejectionhandled for promise %llu: no event target for it",
          static_cast<unsigned long long>(JS::GetPromiseID(aPromise)));
}

// ---- FinalizationRegistry clean-up --------------------------------------------------------------

void CycleCollectedJSContext::EnqueueCleanup(JSObject* aJob, JSObject* aIncumbentGlobal,
                                             void* aData) {
  auto* self = static_cast<CycleCollectedJSContext*>(aData);
  self->mQueuedCleanups->mCleanups.push_back(RootedCleanups::Cleanup{aJob, aIncumbentGlobal});
  // One runnable serves every job queued before it runs.
  if (self->mPendingCleanup) return;
  RefPtr<FinalizationCleanupRunnable> runnable = new FinalizationCleanupRunnable(self);
  self->mPendingCleanup = runnable.get();
  RefPtr<bqIRunnable> dispatched = runnable.get();
  if (BQ_FAILED(DispatchToCurrentThreadQueue(std::move(dispatched)))) {
    // The jobs stay queued; with no run pending, the next call tries to dispatch again.
    self->mPendingCleanup = nullptr;
    HLV_LOG(sScriptLog, LogLevel::Warning, "the clean-up runnable could not be dispatched");
  }
}

void CycleCollectedJSContext::DoCleanup() {
  JSContext* cx = mEngineContext;
  if (!cx || mQueuedCleanups->mCleanups.empty()) return;
  // Jobs queued while these run wait for a new runnable.
  RootedCleanups cleanups;
  cleanups.mCleanups = std::move(mQueuedCleanups->mCleanups);
  mQueuedCleanups->mCleanups.clear();
  // The jobs have left the member list, so this local must be linked as a root while callbacks
  // run; its destructor unlinks it.
  AddTraceableRoot(&cleanups);
  for (const RootedCleanups::Cleanup& cleanup : cleanups.mCleanups) {
    JSObject* function = cleanup.mCallbackFunction;
    if (!function) continue;
    JS::AutoObjectRealm realm(cx, function);
    JS::Value ignored;
    if (!JS::CallFunctionValue(cx, JS::UndefinedValue(), JS::ObjectValue(function),
                               JS::ArgumentValues{0, nullptr}, &ignored) &&
        JS::IsExceptionPending(cx)) {
      // Reporting clears the exception, so one failing callback does not keep the remaining ones
      // from running.
      ReportPendingException(cx);
    }
  }
}

}  // namespace halvane
