/*
 * Moves compile tasks from worklist to finished list under the helper-thread lock and cancels
 * those a selector matches. Zod and Baseline share the same internal functions and differ in the
 * list used and in how a running task is treated. A per-runtime counter rises when a task enters a
 * finished list and falls when cancellation takes it out.
 */
#include "js/src/vm/OffThreadCompile.h"

#include "js/src/vm/JSContext.h"
#include "platform/hlvglue/Assertions.h"

namespace js {

bool CompileTaskSelector::Matches(const CompileTask* aTask) const {
  switch (tag) {
    case Tag::Script:
      return aTask->compilesScript(pointer);
    case Tag::Zone:
      return aTask->zone() == pointer;
    case Tag::RuntimeInState:
      return aTask->runtime() == pointer && aTask->zoneCollectionState() == value;
    case Tag::Runtime:
      return aTask->runtime() == pointer;
  }
  HLV_RELEASE_ASSERT_UNREACHABLE("is<N>()");
}

std::atomic<uint64_t>& FinishedOffThreadCompilations(JSRuntime* aRuntime) {
  return aRuntime->finishedOffThreadCompilations;
}

namespace {

bool Submit(CompileTask* aTask, AutoLockHelperThreadState& aLock) {
  HelperThreadState* state = HelperThreadStateOrNull();
  return state && state->submitTask(aTask, aLock);
}

void Finish(CompileTask* aTask, HelperTaskKind aKind, const char* aReason) {
  HelperThreadState* state = HelperThreadStateOrNull();
  // A finished task that could not be recorded would be lost to the main thread, so failure to
  // grow the list is fatal.
  if (!state->finishedList(aKind).Append(aTask)) {
    CrashOnUnhandlableOOM(aReason);
  }
  FinishedOffThreadCompilations(aTask->runtime()).fetch_add(1);
}

// Moves the last entry into the removed one's place.
void RemoveUnordered(EngineVector<HelperTask*, 1>& aList, size_t aIndex) {
  // Order is not kept: removing index 0 from A, B, C leaves C, B. A loop must therefore look at
  // the same index again after a removal, as both loops in Cancel do.
  aList[aIndex] = aList.Back();
  aList.PopBack();
}

void Cancel(const CompileTaskSelector& aSelector, HelperTaskKind aKind,
            CancelledTaskFinisher aFinisher) {
  AutoLockHelperThreadState lock;
  HelperThreadState* state = HelperThreadStateOrNull();
  if (!state || !state->isReady()) {
    return;
  }
  bool zod = aKind == HelperTaskKind::Zod;
  auto& queued = state->worklist(aKind);
  for (size_t i = 0; i < queued.Length();) {
    auto* task = static_cast<CompileTask*>(queued[i]);
    if (aSelector.Matches(task)) {
      // Queued matches are not destroyed here but passed through the finished list, so the last
      // loop disposes of them together with tasks that complete during the wait.
      Finish(task, aKind, zod ? "FinishOffThreadZodCompile" : "FinishOffThreadBaselineCompile");
      RemoveUnordered(queued, i);
    } else {
      ++i;
    }
  }
  for (;;) {
    bool running = false;
    for (HelperTask* helper : state->runningList()) {
      if (helper->kind() != aKind) {
        continue;
      }
      auto* task = static_cast<CompileTask*>(helper);
      if (aSelector.Matches(task)) {
        // Only Zod tasks get the stop request; a running Baseline task is simply waited for.
        if (zod) {
          task->cancelRequested.store(1);
        }
        running = true;
      }
    }
    if (!running) {
      break;
    }
    // The running list can change while this thread sleeps, so each wakeup scans it again from the
    // start.
    state->wakeup().wait(HelperThreadLock());
  }
  auto& finished = state->finishedList(aKind);
  for (size_t i = 0; i < finished.Length();) {
    auto* task = static_cast<CompileTask*>(finished[i]);
    if (aSelector.Matches(task)) {
      // Balances the increment in Finish. The counter and the list are updated before the finisher
      // runs because the finisher frees the task.
      FinishedOffThreadCompilations(task->runtime()).fetch_sub(1);
      RemoveUnordered(finished, i);
      aFinisher(task);
    } else {
      ++i;
    }
  }
}

}  // namespace

bool SubmitZodCompileTask(CompileTask* aTask, AutoLockHelperThreadState& aLock) {
  return Submit(aTask, aLock);
}

bool SubmitBaselineCompileTask(CompileTask* aTask, AutoLockHelperThreadState& aLock) {
  return Submit(aTask, aLock);
}

void FinishOffThreadZodCompile(CompileTask* aTask, AutoLockHelperThreadState&) {
  Finish(aTask, HelperTaskKind::Zod, "FinishOffThreadZodCompile");
}

void FinishOffThreadBaselineCompile(CompileTask* aTask, AutoLockHelperThreadState&) {
  Finish(aTask, HelperTaskKind::Baseline, "FinishOffThreadBaselineCompile");
}

void CancelOffThreadZodCompiles(const CompileTaskSelector& aSelector,
                                CancelledTaskFinisher aFinisher) {
  Cancel(aSelector, HelperTaskKind::Zod, aFinisher);
}

void CancelOffThreadBaselineCompiles(const CompileTaskSelector& aSelector,
                                     CancelledTaskFinisher aFinisher) {
  Cancel(aSelector, HelperTaskKind::Baseline, aFinisher);
}

}  // namespace js
