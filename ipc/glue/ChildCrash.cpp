/*
 * Turns a dead child's minidump into a finished report and manages the process-wide crash agent.
 * GenerateCrashReport takes the dump, merges annotations, finalizes and then notifies; mDumpId and
 * mAnnotations carry the state between these steps and on to a later deletion. Notification moves
 * itself to the main thread when called elsewhere. The agent pointer is swapped under a mutex.
 */
#include "ipc/glue/ChildCrash.h"

#include <stdio.h>
#include <time.h>

#include "ipc/glue/ChildProcessHooks.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/SyncRunnable.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/hlvglue/ProcessTypeNames.h"
#include "platform/win/kernel32.h"
#include "platform/win/kernel32_threads.h"

namespace halvane::ipc {

namespace {

// A function-local static is built on first use, so the lock works whatever the order of static
// initialization.
detail::MutexImpl& AgentMutex() {
  static detail::MutexImpl sMutex;
  return sMutex;
}
ChildCrashAgent* sAgent = nullptr;  // strong, under the mutex

}  // namespace

const char* ChildCrashLabel(int32_t aProcessType) {
  const char* name = ProcessTypeName(aProcessType);
  return strcmp(name, "invalid") == 0 ? "" : name;
}

ChildCrashHolder::ChildCrashHolder(int32_t aProcessType, int32_t aChildId, uint32_t aThreadId)
    : mProcessType(aProcessType),
      mChildId(aChildId),
      mThreadId(aThreadId),
      mStartTime(int64_t(time(nullptr))),
      mAnnotations(kChildAnnotationCount) {}

void ChildCrashHolder::AddAnnotation(uint32_t aAnnotation, bool aValue) {
  // The explicit std::string matters: a bare literal would convert to bool in preference to
  // std::string, and this overload would call itself without end.
  AddAnnotation(aAnnotation, std::string(aValue ? "1" : "0"));
}

void ChildCrashHolder::AddAnnotation(uint32_t aAnnotation, const std::string& aValue) {
  HLV_RELEASE_ASSERT(aAnnotation < kChildAnnotationCount);
  mAnnotations[aAnnotation] = aValue;
}

bool ChildCrashHolder::GenerateCrashReport() {
  std::u16string minidump;
  std::vector<std::string> childAnnotations;
  if (!GetChildProcessHooks().takeChildMinidump(uint32_t(mChildId), &minidump,
                                                &childAnnotations)) {
    return false;
  }
  // Either slash ends the directory part, and the last four characters are dropped as the
  // extension: "dumps\abcd.dmp" gives the id "abcd". A leaf of four characters or fewer leaves no
  // id, so no report is made.
  size_t slash = minidump.find_last_of(u"\\/");
  std::u16string leaf = slash == std::u16string::npos ? minidump : minidump.substr(slash + 1);
  if (leaf.size() <= 4) return false;
  mDumpId = leaf.substr(0, leaf.size() - 4);
  // A non-empty value from the child replaces the parent's; an empty one leaves it alone. The
  // double bound allows for lists of different lengths.
  for (size_t i = 0; i < childAnnotations.size() && i < mAnnotations.size(); ++i) {
    if (!childAnnotations[i].empty()) mAnnotations[i] = childAnnotations[i];
  }
  FinalizeCrashReport();
  NotifyCrashService(mProcessType, 0, mDumpId);
  return true;
}

void ChildCrashHolder::FinalizeCrashReport() {
  // Set after the merge, so the parent's process type and start time win over anything the child
  // supplied for them.
  mAnnotations[kProcessTypeAnnotation] = ProcessTypeCrashName(mProcessType);
  char startTime[32];
  snprintf(startTime, sizeof(startTime), "%lld", static_cast<long long>(mStartTime));
  mAnnotations[kStartupTimeAnnotation] = startTime;
  GetChildProcessHooks().writeExtraFile(mDumpId, mAnnotations);
  mFinalized = true;
}

void ChildCrashHolder::DeleteCrashReport() {
  // Both tests count: FinalizeCrashReport can be called directly, which marks the report finalized
  // while the dump id is still empty.
  if (mFinalized && !mDumpId.empty()) GetChildProcessHooks().deleteDumpFiles(mDumpId);
}

void ChildCrashHolder::NotifyCrashService(int32_t aProcessType, int32_t aCrashType,
                                          const std::u16string& aDumpId) {
  if (!BQ_IsMainThread()) {
    std::u16string dumpId = aDumpId;
    RefPtr<bqIRunnable> runnable = NewRunnableFunction(
        "ChildCrashHolder::NotifyCrashService", [aProcessType, aCrashType, dumpId] {
          // Calls the same function again, now on the main thread, where it passes the thread test
          // and does the work.
          NotifyCrashService(aProcessType, aCrashType, dumpId);
        });
    // Without a main thread there is nobody to count the crash for.
    (void)SyncRunnable::DispatchToThread(MainThreadObject(), runnable);
    return;
  }
  GetChildProcessHooks().addChildCrash(ChildCrashLabel(aProcessType));
  if (aProcessType == PROCESS_TYPE_DEFAULT || aProcessType == PROCESS_TYPE_RORURIUNITTEST) {
    return;
  }
  (void)GetChildProcessHooks().crashServiceAddCrash(aProcessType, aCrashType,
                                                    aDumpId);  // the script promise is dropped
}

void ChildCrashAgent::InitSingleton() {
  auto* agent = new ChildCrashAgent();
  // The count starts at zero, so this is the reference that sAgent owns.
  agent->AddRef();
  ChildCrashAgent* previous;
  {
    detail::MutexAutoLock lock(AgentMutex());
    previous = sAgent;
    sAgent = agent;
  }
  // Released outside the lock, so a final release does not run the destructor with the mutex held.
  if (previous) previous->Release();
}

void ChildCrashAgent::DestroySingleton() {
  ChildCrashAgent* agent;
  {
    detail::MutexAutoLock lock(AgentMutex());
    agent = sAgent;
    // Cleared under the lock, so a second call finds null and does nothing.
    sAgent = nullptr;
  }
  if (agent) agent->Release();
}

bool ChildCrashAgent::HasSingleton() {
  detail::MutexAutoLock lock(AgentMutex());
  return sAgent != nullptr;
}

uint32_t ChildCrashAgent::CurrentThreadId() { return uint32_t(GetCurrentThreadId()); }

uint32_t ChildCrashAgent::Release() {
  // Uses the value the atomic decrement returned. Reading mRefCnt again could touch an agent that
  // another thread has just deleted.
  uint32_t count = uint32_t(--mRefCnt);
  if (count == 0) delete this;
  return count;
}

}  // namespace halvane::ipc
