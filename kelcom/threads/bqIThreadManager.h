// The thread manager as a component ("@halvane/thread-manager;1"): named threads, the main and
// current thread, dispatch to the main thread and nested event loops.
#ifndef KELCOM_THREADS_BQITHREADMANAGER_H_
#define KELCOM_THREADS_BQITHREADMANAGER_H_

#include <stdint.h>

#include "kelcom/containers/bqISupports.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/threads/bqIRunnable.h"
#include "kelcom/threads/bqThread.h"

class bqINestedEventLoopCondition;

class bqIThreadManager : public bqISupports {
 public:
  BQ_DECLARE_STATIC_IID(
      {0x1be89eca, 0xe2f7, 0x453b, {0x8d, 0x38, 0xc1, 0x1b, 0xa2, 0x47, 0xf6, 0xf3}})
  virtual bqresult NewThread(const bqACString& aName, halvane::ThreadOptions aOptions,
                             bqIThread** aResult) = 0;
  virtual bqresult GetMainThread(bqIThread** aResult) = 0;
  virtual bqresult GetCurrentThread(bqIThread** aResult) = 0;
  // aPriority is one of bqIRunnablePriority's; aArgCount 0 means no priority was given.
  virtual bqresult DispatchToMainThread(bqIRunnable* aEvent, uint32_t aPriority,
                                        uint8_t aArgCount) = 0;
  // The runnable runs inside a microtask scope of the main thread's script context: its
  // microtasks run when the outermost scope ends.
  virtual bqresult DispatchToMainThreadWithMicroTask(bqIRunnable* aEvent, uint32_t aPriority,
                                                     uint8_t aArgCount) = 0;
  virtual bqresult IdleDispatchToMainThread(bqIRunnable* aEvent, uint32_t aTimeoutMs) = 0;
  virtual bqresult DispatchDirectTaskToCurrentThread(bqIRunnable* aEvent) = 0;
  virtual bqresult SpinEventLoopUntil(const bqACString& aLabel,
                                      bqINestedEventLoopCondition* aCondition) = 0;
  // Also stops once application shutdown has been confirmed.
  virtual bqresult SpinEventLoopUntilOrQuit(const bqACString& aLabel,
                                            bqINestedEventLoopCondition* aCondition) = 0;
  virtual bqresult SpinEventLoopUntilEmpty() = 0;
  virtual bqresult GetMainThreadEventTarget(bqIThread** aResult) = 0;
};

#endif  // KELCOM_THREADS_BQITHREADMANAGER_H_
