// Work that finishes away from the script thread and ends by settling a promise: an
// OffThreadPromiseTask is created on the script thread, may complete on any thread, and is
// handed to the embedding's event loop, which runs it (and so its resolve) on the runtime's
// script thread. The runtime's OffThreadPromiseRuntimeState counts live tasks, keeps those whose
// hand-over failed, cancels the cancellable ones and waits for all at shutdown. Every field is
// guarded by the helper-thread lock.
#ifndef JS_SRC_VM_OFFTHREADPROMISE_H_
#define JS_SRC_VM_OFFTHREADPROMISE_H_

#include <stddef.h>
#include <stdint.h>

#include "js/src/vm/EngineHashTable.h"
#include "js/src/vm/EngineVector.h"
#include "platform/hlvglue/Locks.h"

struct JSContext;
struct JSRuntime;
class JSObject;

namespace js {

class AutoLockHelperThreadState;
class OffThreadPromiseTask;

// What the embedding's event loop receives; owned through the pointer handed over.
class Dispatchable {
 public:
  virtual ~Dispatchable() = default;
  enum class MaybeShuttingDown : bool { No, Yes };
  virtual void run(JSContext* aCx, MaybeShuttingDown aMaybeShuttingDown) = 0;
  // The embedding could not run the task: the runtime keeps it until shutdown.
  virtual void transferToRuntime() = 0;
};

// The hook receives ownership in *aTask; leaving it there means "destroy it".
using DispatchToEventLoopCallback = bool (*)(void* aClosure, Dispatchable** aTask);
using DelayedDispatchToEventLoopCallback = bool (*)(void* aClosure, Dispatchable* aTask,
                                                    uint32_t aDelay);
using AsyncTaskCallback = void (*)(void* aClosure, Dispatchable* aTask);

class OffThreadPromiseRuntimeState {
 public:
  OffThreadPromiseRuntimeState() = default;
  ~OffThreadPromiseRuntimeState();

  void InitCallbacks(DispatchToEventLoopCallback aDispatch,
                     DelayedDispatchToEventLoopCallback aDelayedDispatch,
                     AsyncTaskCallback aStarted, AsyncTaskCallback aFinished, void* aClosure);
  bool initialized() const { return mDispatch != nullptr; }
  size_t NumRegistered() const { return mNumRegistered; }
  size_t NumFailed() const { return mFailed.Length(); }
  size_t NumLive() const { return mLive.Count(); }

  void cancelTasks(AutoLockHelperThreadState& aLock);
  void cancelTasks();
  void shutdown(JSContext* aCx);
  // Hands aTask to the embedding to run after aDelay milliseconds; false when it was not taken.
  bool DelayedDispatch(Dispatchable* aTask, uint32_t aDelay);

 private:
  friend class OffThreadPromiseTask;
  void StealFailedTask(OffThreadPromiseTask* aTask);
  void HandOver(OffThreadPromiseTask* aTask);

  DispatchToEventLoopCallback mDispatch = nullptr;
  DelayedDispatchToEventLoopCallback mDelayedDispatch = nullptr;
  AsyncTaskCallback mStarted = nullptr;
  AsyncTaskCallback mFinished = nullptr;
  void* mClosure = nullptr;
  size_t mNumRegistered = 0;
  EngineHashSet<OffThreadPromiseTask*> mLive;
  EngineVector<OffThreadPromiseTask*> mFailed;
  halvane::detail::ConditionVariableImpl mAllFailed;
};

class OffThreadPromiseTask : public Dispatchable {
 public:
  OffThreadPromiseTask(JSContext* aCx, JSObject* aPromise);
  ~OffThreadPromiseTask() override;

  // Registers the task with the runtime; false (out of memory reported) when the runtime has no
  // event-loop callbacks.
  [[nodiscard]] bool init(JSContext* aCx);
  // Registers a task the state owns and may cancel; on success *aTask is emptied. On failure
  // the task stays with the caller.
  [[nodiscard]] static bool InitCancellable(JSContext* aCx, AutoLockHelperThreadState& aLock,
                                            OffThreadPromiseTask** aTask);

  void run(JSContext* aCx, MaybeShuttingDown aMaybeShuttingDown) final;
  void transferToRuntime() final;

  // Any thread: hands the task to the event loop (it is destroyed when that fails).
  static void DispatchResolveAndDestroy(OffThreadPromiseTask* aTask);
  static void DispatchResolveAndDestroy(OffThreadPromiseTask* aTask,
                                        AutoLockHelperThreadState& aLock);
  // Destroys a registered task that was never dispatched; its promise is returned.
  static JSObject* DestroyUndispatchedTask(OffThreadPromiseTask* aTask,
                                           AutoLockHelperThreadState& aLock);

  bool registered() const { return mRegistered; }
  bool cancellable() const { return mCancellable; }
  JSObject* promise() const { return mPromise; }

 protected:
  // On the script thread, in the promise's realm; false leaves an exception that is cleared.
  virtual bool resolve(JSContext* aCx, JSObject* aPromise);
  virtual void prepareForCancel();

 private:
  friend class OffThreadPromiseRuntimeState;
  OffThreadPromiseRuntimeState& State() const;
  void Unregister(OffThreadPromiseRuntimeState& aState);

  bool mRegistered = false;
  JSRuntime* mRuntime;
  JSObject* mPromise;
  bool mCancellable = false;
};

}  // namespace js

namespace JS {

// The embedding's event-loop callbacks for the runtime of aCx (dispatch from any thread, delayed
// dispatch from the runtime's thread, and the task start and finish notices).
void InitAsyncTaskCallbacks(JSContext* aCx, js::DispatchToEventLoopCallback aDispatch,
                            js::DelayedDispatchToEventLoopCallback aDelayedDispatch,
                            js::AsyncTaskCallback aStarted, js::AsyncTaskCallback aFinished,
                            void* aClosure);
// Runs a task the event loop was handed, on the runtime's thread; the task is gone afterwards.
void RunDispatchable(JSContext* aCx, js::Dispatchable* aTask, bool aShuttingDown);

}  // namespace JS

#endif  // JS_SRC_VM_OFFTHREADPROMISE_H_
