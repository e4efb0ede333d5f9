// The compilations' face of the helper-thread state: Baseline and Zod compile tasks are put on
// their worklists, finished ones wait on the finished lists for the main thread, and
// compilations are cancelled when their script, zone or runtime goes away. The compilers create
// the tasks and consume the results; this only moves tasks between lists under the lock and
// waits where cancellation needs it.
#ifndef JS_SRC_VM_OFFTHREADCOMPILE_H_
#define JS_SRC_VM_OFFTHREADCOMPILE_H_

#include <stdint.h>

#include <atomic>

#include "js/src/vm/HelperThreads.h"

struct JSRuntime;

namespace JS {
class Zone;
}

namespace js {


// A Baseline (a batch of scripts) or Zod compilation.
class CompileTask : public HelperTask {
 public:
  // The script whose zone and runtime the task belongs to (a batch's first script).
  virtual const void* script() const = 0;
  virtual bool compilesScript(const void* aScript) const { return script() == aScript; }
  virtual JS::Zone* zone() const = 0;
  virtual JSRuntime* runtime() const = 0;
  // The zone's collection state, for selectors of tag 2.
  virtual uint32_t zoneCollectionState() const { return 0; }
  // Running Zod tasks are asked to stop through this flag.
  std::atomic<uint32_t> cancelRequested{0};
};

struct CompileTaskSelector {
  enum class Tag : uint8_t { Script = 0, Zone = 1, RuntimeInState = 2, Runtime = 3 };
  const void* pointer;
  uint32_t value;
  Tag tag;

  static CompileTaskSelector ForScript(const void* aScript) { return {aScript, 0, Tag::Script}; }
  static CompileTaskSelector ForZone(JS::Zone* aZone) { return {aZone, 0, Tag::Zone}; }
  static CompileTaskSelector ForRuntime(JSRuntime* aRuntime) { return {aRuntime, 0, Tag::Runtime}; }
  bool Matches(const CompileTask* aTask) const;
};

// The compilers' finishers of cancelled tasks (they free them).
using CancelledTaskFinisher = void (*)(CompileTask* aTask);

// Finished compilations of a runtime that the main thread has not taken yet.
std::atomic<uint64_t>& FinishedOffThreadCompilations(JSRuntime* aRuntime);

[[nodiscard]] bool SubmitZodCompileTask(CompileTask* aTask, AutoLockHelperThreadState& aLock);
[[nodiscard]] bool SubmitBaselineCompileTask(CompileTask* aTask, AutoLockHelperThreadState& aLock);
// Called by a task's run when it is done.
void FinishOffThreadZodCompile(CompileTask* aTask, AutoLockHelperThreadState& aLock);
void FinishOffThreadBaselineCompile(CompileTask* aTask, AutoLockHelperThreadState& aLock);
// Takes the lock.
void CancelOffThreadZodCompiles(const CompileTaskSelector& aSelector,
                                CancelledTaskFinisher aFinisher);
void CancelOffThreadBaselineCompiles(const CompileTaskSelector& aSelector,
                                     CancelledTaskFinisher aFinisher);

}  // namespace js

#endif  // JS_SRC_VM_OFFTHREADCOMPILE_H_
