/*
 * Compiles lazy functions of a stencil set one at a time on helper threads.
 * StartOffThreadDelazification builds a task, whose context takes a reference to the set and fills
 * a queue with the functions found below script 0; each compiled function then adds its own inner
 * functions. A task alternates between the Delazify worklist and running until its context is
 * done, then a second task destroys it. The worklists are shared between threads, so the code that
 * touches them holds the helper thread lock, while compiling runs with the lock released.
 */
#include "js/src/vm/Delazification.h"

#include <new>

#include "js/src/vm/EngineMalloc.h"
#include "kelcom/diagnostics/MissingNeighbour.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

namespace {

void NoStencilRef(void*) {}
// The null handle makes prepare fail before it asks for script data, so under these defaults
// StartOffThreadDelazification drops its task.
void* NoDelazification(void*) {
  HLV_NOTE_MISSING_NEIGHBOUR("the front end's delazification of stencils");
  return nullptr;
}
void NoHandle(void*) {}
bool NoScriptInfo(const StencilFunctionRef&, StencilScriptInfo*) { return false; }
bool NoCompile(const StencilFunctionRef&, bool* aFlaggedError) {
  *aFlaggedError = false;
  return false;
}

constinit halvane::Seam<DelazificationHooks> sDelazificationSeam({
    .addRefStencilSet = NoStencilRef,
    .releaseStencilSet = NoStencilRef,
    .prepareDelazification = NoDelazification,
    .releaseDelazification = NoHandle,
    .scriptInfo = NoScriptInfo,
    .compileLazyFunction = NoCompile,
});

constexpr uint32_t kThingFunctionKind = 7;
constexpr uint16_t kFunctionInterpreted = 0x0020;
constexpr uint16_t kFunctionInterpretedLazy = 0x0040;
constexpr uint16_t kFunctionDiscarded = 0x8000;
constexpr uint16_t kScriptWasEmittedWithEnclosing = 0x1;
constexpr uint16_t kScriptHasBytecode = 0x4;

[[noreturn]] void StopIndex() {
  halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(idx < storage_.size())", __LINE__);
}

// A hook that knows no such function stops the process, so callers have no failure to handle.
StencilScriptInfo InfoOf(const StencilFunctionRef& aRef) {
  StencilScriptInfo info;
  if (!GetDelazificationHooks().scriptInfo(aRef, &info)) {
    StopIndex();
  }
  return info;
}

}  // namespace

halvane::Seam<DelazificationHooks>& DelazificationSeam() { return sDelazificationSeam; }

// ---- Queues ------------------------------------------------------------------------------------

StencilFunctionRef DelazifyDepthFirstQueue::takeNext() {
  if (mStack.Empty()) {
    StopIndex();
  }
  StencilFunctionRef ref = mStack.Back();
  mStack.PopBack();
  return ref;
}

// The new entry goes in at the end and climbs while its parent is strictly shorter. Adding lengths
// 10, 30, 20 gives [10], then [30, 10] after one swap, then [30, 10, 20] with none. When Append
// fails the heap is unchanged.
bool DelazifyLargestFirstQueue::add(const StencilFunctionRef& aRef, uint32_t aSourceLength) {
  if (!mHeap.Append(Entry{aSourceLength, aRef})) {
    return false;
  }
  // Positions counted from 1: the parent of p is p / 2.
  size_t p = mHeap.Length();
  while (p > 1 && mHeap[p / 2 - 1].sourceLength < mHeap[p - 1].sourceLength) {
    Entry parent = mHeap[p / 2 - 1];
    mHeap[p / 2 - 1] = mHeap[p - 1];
    mHeap[p - 1] = parent;
    p /= 2;
  }
  return true;
}

// Swaps the first entry with the last, pops it and lets the entry now in front sink below longer
// children. From [30, 10, 20] the swap and pop leave [20, 10], which is already in order, and 30
// is returned. With a single entry the swap changes nothing and the loop ends at once.
StencilFunctionRef DelazifyLargestFirstQueue::takeNext() {
  if (mHeap.Empty()) {
    StopIndex();
  }
  Entry root = mHeap[0];
  mHeap[0] = mHeap.Back();
  mHeap.Back() = root;
  mHeap.PopBack();
  size_t n = mHeap.Length();
  size_t p = 1;
  for (;;) {
    size_t left = 2 * p;
    size_t right = left + 1;
    if (left > n) {
      break;
    }
    size_t child = left;
    // Sinking must follow the longer child, or a shorter one would end up as parent of a longer
    // one.
    if (right <= n && mHeap[right - 1].sourceLength > mHeap[left - 1].sourceLength) {
      child = right;
    }
    if (!(mHeap[p - 1].sourceLength < mHeap[child - 1].sourceLength)) {
      break;
    }
    Entry parent = mHeap[p - 1];
    mHeap[p - 1] = mHeap[child - 1];
    mHeap[child - 1] = parent;
    p = child;
  }
  return root.ref;
}

// ---- The context -------------------------------------------------------------------------------

DelazificationContext::~DelazificationContext() {
  // prepare builds the queue with placement new in js_malloc memory, so it takes an explicit
  // destructor call and js_free, not delete.
  if (mQueue) {
    mQueue->~DelazifyQueue();
    js_free(mQueue);
  }
  // The handle was prepared from the stencil set, so it is given back while the context still
  // holds its reference to the set.
  if (mDelazificationHandle) {
    GetDelazificationHooks().releaseDelazification(mDelazificationHandle);
  }
  if (mStencilSet) {
    GetDelazificationHooks().releaseStencilSet(mStencilSet);
  }
}

bool DelazificationContext::prepare(DelazificationOption aOption, void* aStencilSet) {
  if (aOption == DelazificationOption::OnDemandOnly) {
    halvane::detail::StopWithReason(
        "HLV_CRASH(OnDemandOnly should not create a DelazificationContext.)", __LINE__);
  }
  if (aOption == DelazificationOption::ParseEverythingEagerly) {
    halvane::detail::StopWithReason(
        "HLV_CRASH(ParseEverythingEagerly should not create a DelazificationContext)", __LINE__);
  }
  const DelazificationHooks& hooks = GetDelazificationHooks();
  // The new reference is taken before the old one is dropped, so passing the set already held
  // cannot release its last reference in between.
  if (aStencilSet) {
    hooks.addRefStencilSet(aStencilSet);
  }
  if (mStencilSet) {
    hooks.releaseStencilSet(mStencilSet);
  }
  // Stored before anything below can fail, so that the destructor gives the reference back after a
  // false return.
  mStencilSet = aStencilSet;
  void* handle = hooks.prepareDelazification(aStencilSet);
  if (!handle) {
    return false;
  }
  // A context that already holds a handle stops here, so prepare gets past this point at most once
  // per context.
  if (mDelazificationHandle) {
    halvane::detail::StopWithReason("HLV_RELEASE_ASSERT(!isSome())", __LINE__);
  }
  mDelazificationHandle = handle;
  if (mQueue) {
    mQueue->~DelazifyQueue();
    js_free(mQueue);
    mQueue = nullptr;
  }
  void* memory = nullptr;
  switch (aOption) {
    case DelazificationOption::CheckConcurrentWithOnDemand:
    case DelazificationOption::ConcurrentDepthFirst:
      memory = js_malloc(sizeof(DelazifyDepthFirstQueue));
      mQueue = memory ? new (memory) DelazifyDepthFirstQueue() : nullptr;
      break;
    case DelazificationOption::ConcurrentLargeFirst:
      memory = js_malloc(sizeof(DelazifyLargestFirstQueue));
      mQueue = memory ? new (memory) DelazifyLargestFirstQueue() : nullptr;
      break;
    default:
      break;
  }
  if (!mQueue) {
    return false;
  }
  // Index 0 is only the starting point: the functions inside the top-level script are queued, not
  // the script itself.
  return addInnerFunctions(StencilFunctionRef{mStencilSet, 0});
}

// Queues the lazy functions directly inside aRef and, through recursion, those inside inner
// functions that already have bytecode. The references queued hold the set as a bare pointer;
// mStencilSet is what keeps it alive.
bool DelazificationContext::addInnerFunctions(const StencilFunctionRef& aRef) {
  StencilScriptInfo info = InfoOf(aRef);
  // Backwards, so that the depth-first stack hands them out in list order.
  for (uint32_t i = info.gcThingCount; i-- > 0;) {
    // An entry of 0x70000005 has kind 7 and so names the function with script index 5.
    uint32_t thing = info.gcThings[i];
    if ((thing >> 28) != kThingFunctionKind) {
      continue;
    }
    StencilFunctionRef inner{aRef.stencilSet, thing & 0x0FFFFFFF};
    StencilScriptInfo innerInfo = InfoOf(inner);
    bool interpreted = innerInfo.functionFlags & (kFunctionInterpreted | kFunctionInterpretedLazy);
    if (!interpreted || (innerInfo.functionFlags & kFunctionDiscarded) ||
        !(innerInfo.scriptFlags & kScriptWasEmittedWithEnclosing)) {
      continue;
    }
    // There is nothing to compile here, but functions nested in this one may still be lazy.
    // Recursing at this point also keeps list order: for A, B, E where B is compiled and holds C
    // and D, the stack hands out A, C, D, E.
    if (innerInfo.scriptFlags & kScriptHasBytecode) {
      if (!addInnerFunctions(inner)) {
        return false;
      }
      continue;
    }
    // The source length orders the largest-first queue; the depth-first one ignores it.
    if (!mQueue->add(inner, innerInfo.sourceEnd - innerInfo.sourceStart)) {
      return false;
    }
  }
  return true;
}

bool DelazificationContext::run() {
  // The stack quota applies to the front end's context, which the compile hook owns.
  (void)mStackQuota;
  if (isDone()) {
    return true;
  }
  for (;;) {
    // The exchange clears the request, so it ends this slice only. The queue keeps its entries,
    // isDone stays false and a later run continues from there.
    if (mInterrupt.exchange(false)) {
      return true;
    }
    StencilFunctionRef ref = mQueue->takeNext();
    bool flagged = false;
    if (!GetDelazificationHooks().compileLazyFunction(ref, &flagged)) {
      // Emptying the queue makes isDone true, so the task is not queued again after a failure. A
      // failure that the front end did not flag still counts as success.
      mQueue->discardAll();
      return !flagged;
    }
    // Only now that ref is compiled are its inner functions considered, so a function is queued
    // after the one around it has bytecode.
    if (!addInnerFunctions(ref)) {
      mQueue->discardAll();
      return false;
    }
    if (mQueue->isEmpty()) {
      return true;
    }
  }
}

// ---- Tasks -------------------------------------------------------------------------------------

void DelazifyTask::runHelperThreadTask(AutoLockHelperThreadState& aLock) {
  {
    HelperLockRelease unlocked(aLock);
    (void)mContext.run();  // a failed run ends the work like a finished one
  }
  HelperThreadState* helpers = HelperThreadStateOrNull();
  // True after a failed run too, as that empties the queue; only an interrupted run with work left
  // goes back to the Delazify list.
  if (mContext.isDone()) {
    void* memory = js_malloc(sizeof(FreeDelazifyTask));
    auto* freeTask = memory ? new (memory) FreeDelazifyTask(this) : nullptr;
    if (!freeTask || !helpers->worklist(HelperTaskKind::FreeDelazify).Append(freeTask)) {
      // Destroying the free task does not touch mTask, so this task is still whole and is
      // destroyed just once, below.
      if (freeTask) {
        freeTask->~FreeDelazifyTask();
        js_free(freeTask);
      }
      // Neither list holds it: it goes now.
      this->~DelazifyTask();
      js_free(this);
      return;
    }
  } else if (!helpers->worklist(HelperTaskKind::Delazify).Append(this)) {
    this->~DelazifyTask();
    js_free(this);
    return;
  }
  helpers->dispatchNextTask(aLock);
}

void FreeDelazifyTask::runHelperThreadTask(AutoLockHelperThreadState& aLock) {
  {
    // Destroying the task calls the front end's release hooks, which happens without the helper
    // lock held.
    HelperLockRelease unlocked(aLock);
    mTask->~DelazifyTask();
    js_free(mTask);
  }
  this->~FreeDelazifyTask();
  js_free(this);
}

void StartOffThreadDelazification(JSRuntime* aRuntime, DelazificationOption aOption,
                                  void* aStencilSet) {
  if (aOption == DelazificationOption::OnDemandOnly ||
      aOption == DelazificationOption::ParseEverythingEagerly) {
    return;
  }
  HelperThreadState* helpers = HelperThreadStateOrNull();
  if (!helpers) {
    return;
  }
  void* memory = js_malloc(sizeof(DelazifyTask));
  if (!memory) {
    return;
  }
  auto* task = new (memory) DelazifyTask(aRuntime, helpers->stackQuota());
  // Preparation happens before the lock is taken, while no other thread can reach the task. A
  // script with no lazy functions to queue never becomes a submitted task.
  if (!task->context().prepare(aOption, aStencilSet) || task->context().isDone()) {
    task->~DelazifyTask();
    js_free(task);
    return;
  }
  AutoLockHelperThreadState lock;
  if (!helpers->submitTask(task, lock)) {
    task->~DelazifyTask();
    js_free(task);
  }
}

namespace {

// A task without a runtime matches whichever runtime is asked about. The cast holds only for
// Delazify tasks, so callers going through the running list must check kind() first.
bool ForRuntime(HelperTask* aTask, JSRuntime* aRuntime) {
  JSRuntime* rt = static_cast<DelazifyTask*>(aTask)->runtime();
  return !rt || rt == aRuntime;
}

}  // namespace

void CancelOffThreadDelazify(JSRuntime* aRuntime) {
  HelperThreadState* helpers = HelperThreadStateOrNull();
  if (!helpers) {
    return;
  }
  AutoLockHelperThreadState lock;
  if (!helpers->isReady()) {
    return;
  }
  for (;;) {
    EngineVector<HelperTask*, 1>& queued = helpers->worklist(HelperTaskKind::Delazify);
    for (size_t i = 0; i < queued.Length();) {
      if (ForRuntime(queued[i], aRuntime)) {
        auto* task = static_cast<DelazifyTask*>(queued[i]);
        // Erasing moves the next task to index i, so i advances only in the other branch.
        queued.Erase(i);
        task->~DelazifyTask();
        js_free(task);
      } else {
        ++i;
      }
    }
    bool running = false;
    for (HelperTask* task : helpers->runningList()) {
      if (task->kind() == HelperTaskKind::Delazify && ForRuntime(task, aRuntime)) {
        running = true;
      }
    }
    if (!running) {
      break;
    }
    // A running task that was interrupted may put itself back on the worklist, so each wakeup
    // scans the queue again before looking at the running list.
    helpers->wakeup().wait(HelperThreadLock());
  }
  // A finished DelazifyTask lives on inside its free task and still holds its stencil set. This
  // waits for free tasks of all runtimes, since they carry no runtime to match.
  for (;;) {
    bool busy = !helpers->worklist(HelperTaskKind::FreeDelazify).Empty() ||
                helpers->runningCount(HelperTaskKind::FreeDelazify) != 0;
    if (!busy) {
      break;
    }
    helpers->wakeup().wait(HelperThreadLock());
  }
}

// Unlike cancelling, this lets the queued tasks run to their end, and it does not wait for the
// free tasks that follow them.
void WaitForOffThreadDelazify(JSRuntime* aRuntime) {
  HelperThreadState* helpers = HelperThreadStateOrNull();
  if (!helpers) {
    return;
  }
  AutoLockHelperThreadState lock;
  if (!helpers->isReady()) {
    return;
  }
  for (;;) {
    bool pending = false;
    for (HelperTask* task : helpers->worklist(HelperTaskKind::Delazify)) {
      pending = pending || ForRuntime(task, aRuntime);
    }
    for (HelperTask* task : helpers->runningList()) {
      pending = pending || (task->kind() == HelperTaskKind::Delazify && ForRuntime(task, aRuntime));
    }
    if (!pending) {
      return;
    }
    helpers->wakeup().wait(HelperThreadLock());
  }
}

}  // namespace js
