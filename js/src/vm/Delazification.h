// Concurrent delazification: after a script was compiled with its inner functions left lazy, a
// helper-thread task compiles them ahead of need, in the order the compile options' strategy
// asks for, one function per step, in resumable slices. The compilation itself and the stencil
// set it adds to belong to the front end, reached through DelazificationHooks.
#ifndef JS_SRC_VM_DELAZIFICATION_H_
#define JS_SRC_VM_DELAZIFICATION_H_

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "js/src/vm/EngineVector.h"
#include "js/src/vm/HelperThreads.h"
#include "kelcom/base/Seam.h"

struct JSRuntime;

namespace js {

// The eagerDelazificationStrategy compile option.
enum class DelazificationOption : uint8_t {
  OnDemandOnly = 0,
  CheckConcurrentWithOnDemand = 1,
  ConcurrentDepthFirst = 2,
  ConcurrentLargeFirst = 3,
  ParseEverythingEagerly = 4,
};

// A function of a stencil set by its script index (0: the top-level script).
struct StencilFunctionRef {
  void* stencilSet;
  uint32_t scriptIndex;
};

// What delazification reads of one script of a stencil set.
struct StencilScriptInfo {
  uint16_t functionFlags = 0;
  uint16_t scriptFlags = 0;
  uint32_t sourceStart = 0;
  uint32_t sourceEnd = 0;
  // Tagged entries: kind in bits 28-31 (7: a function), the index in bits 0-27.
  const uint32_t* gcThings = nullptr;
  uint32_t gcThingCount = 0;
};

struct DelazificationHooks {
  void (*addRefStencilSet)(void* aStencilSet);
  void (*releaseStencilSet)(void* aStencilSet);
  // Readies the set for delazification; a counted handle, or null (the default has no front end).
  void* (*prepareDelazification)(void* aStencilSet);
  void (*releaseDelazification)(void* aHandle);
  // The data of a function of the set; false when there is none (the default knows none).
  bool (*scriptInfo)(const StencilFunctionRef& aRef, StencilScriptInfo* aInfo);
  // Compiles one lazy function into the set; on failure *aFlaggedError says whether the front end
  // recorded an error. The default compiles nothing.
  bool (*compileLazyFunction)(const StencilFunctionRef& aRef, bool* aFlaggedError);
};
halvane::Seam<DelazificationHooks>& DelazificationSeam();
inline const DelazificationHooks& GetDelazificationHooks() { return DelazificationSeam().Get(); }

// The functions waiting to be compiled.
class DelazifyQueue {
 public:
  virtual ~DelazifyQueue() = default;
  virtual bool isEmpty() const = 0;
  // The queue must not be empty.
  virtual StencilFunctionRef takeNext() = 0;
  virtual void discardAll() = 0;
  [[nodiscard]] virtual bool add(const StencilFunctionRef& aRef, uint32_t aSourceLength) = 0;
};

// The most recently added function first.
class DelazifyDepthFirstQueue final : public DelazifyQueue {
 public:
  bool isEmpty() const override { return mStack.Empty(); }
  StencilFunctionRef takeNext() override;
  void discardAll() override { mStack.Clear(); }
  bool add(const StencilFunctionRef& aRef, uint32_t) override { return mStack.Append(aRef); }

 private:
  EngineVector<StencilFunctionRef> mStack;
};

// The function with the longest source first (a max-heap; ties go to the left child).
class DelazifyLargestFirstQueue final : public DelazifyQueue {
 public:
  bool isEmpty() const override { return mHeap.Empty(); }
  StencilFunctionRef takeNext() override;
  void discardAll() override { mHeap.Clear(); }
  bool add(const StencilFunctionRef& aRef, uint32_t aSourceLength) override;

 private:
  struct Entry {
    uint32_t sourceLength;
    StencilFunctionRef ref;
  };
  EngineVector<Entry> mHeap;
};

class DelazificationContext {
 public:
  explicit DelazificationContext(size_t aStackQuota) : mStackQuota(aStackQuota) {}
  ~DelazificationContext();
  DelazificationContext(const DelazificationContext&) = delete;
  DelazificationContext& operator=(const DelazificationContext&) = delete;

  // Options 0 and 4 never make a context: asking stops the process.
  [[nodiscard]] bool prepare(DelazificationOption aOption, void* aStencilSet);
  // Compiles until the queue is empty, an error occurs or the interrupt flag is seen; false after
  // a flagged compilation error or out of memory.
  bool run();
  bool isDone() const { return !mQueue || mQueue->isEmpty(); }
  void interrupt() { mInterrupt.store(true); }
  bool interruptRequested() const { return mInterrupt.load(); }

 private:
  [[nodiscard]] bool addInnerFunctions(const StencilFunctionRef& aRef);

  DelazifyQueue* mQueue = nullptr;
  void* mStencilSet = nullptr;
  void* mDelazificationHandle = nullptr;
  size_t mStackQuota;
  std::atomic<bool> mInterrupt{false};
};

class DelazifyTask final : public HelperTask {
 public:
  DelazifyTask(JSRuntime* aRuntime, size_t aStackQuota)
      : mRuntime(aRuntime), mContext(aStackQuota) {}
  void runHelperThreadTask(AutoLockHelperThreadState& aLock) override;
  HelperTaskKind kind() const override { return HelperTaskKind::Delazify; }
  const char* name() const override { return "DelazifyTask"; }
  JSRuntime* runtime() const { return mRuntime; }
  DelazificationContext& context() { return mContext; }

 private:
  JSRuntime* mRuntime;
  DelazificationContext mContext;
};

class FreeDelazifyTask final : public HelperTask {
 public:
  explicit FreeDelazifyTask(DelazifyTask* aTask) : mTask(aTask) {}
  void runHelperThreadTask(AutoLockHelperThreadState& aLock) override;
  HelperTaskKind kind() const override { return HelperTaskKind::FreeDelazify; }
  const char* name() const override { return "FreeDelazifyTask"; }

 private:
  DelazifyTask* mTask;
};

// Queues the delazification of a script just compiled (aRuntime may be null without a context).
void StartOffThreadDelazification(JSRuntime* aRuntime, DelazificationOption aOption,
                                  void* aStencilSet);
// Removes the runtime's queued tasks (and those without a runtime) and waits for running ones.
void CancelOffThreadDelazify(JSRuntime* aRuntime);
void WaitForOffThreadDelazify(JSRuntime* aRuntime);

}  // namespace js

#endif  // JS_SRC_VM_DELAZIFICATION_H_
