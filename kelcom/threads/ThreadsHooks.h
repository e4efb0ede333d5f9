// The seams of the threading core to services that sit above it: the observer service gets the
// memory-pressure topics, the crash reporter the thread annotations, and the shutdown phases tell
// nested loops when to give up. Until kelcom/build/NeighbourWiring.cpp installs a service, its
// slot answers as if the service were missing.
#ifndef KELCOM_THREADS_THREADSHOOKS_H_
#define KELCOM_THREADS_THREADSHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"

namespace halvane {

struct ThreadsServiceHooks {
  // Notifies observers of aTopic (null subject) on the main thread; aData may be null. False when
  // there is no observer service.
  bool (*notifyObservers)(const char* aTopic, const char16_t* aData);
  // Records a crash annotation; a null value removes it. Dropped without a crash reporter.
  void (*annotateCrashReport)(const char* aKey, const char* aValue);
  // The application shutdown phase reached so far: 0 while running, 1 once shutdown has been
  // confirmed ("AppShutdownConfirmed"), and so on.
  uint32_t (*currentShutdownPhase)();
};

// The script engine's side of the threads: the microtask scope of a thread's script context and
// the watchdog's activity flag.
struct ThreadsScriptHooks {
  // Enters a microtask scope of the calling thread's script context; false when the thread has
  // none (nothing to count; the scope's leave must then not be called).
  bool (*enterMicroTaskScope)();
  // Leaves it; the outermost leave runs the context's microtask checkpoint.
  void (*leaveMicroTaskScope)();
  // Sets whether the calling thread's script context counts as running script for the watchdog
  // and returns the previous value; without a script engine there is no watchdog: false.
  bool (*swapContextActivity)(bool aActive);
};

Seam<ThreadsScriptHooks>& ThreadsScriptSeam();

Seam<ThreadsServiceHooks>& ThreadsServiceSeam();
inline const ThreadsServiceHooks& GetThreadsServiceHooks() { return ThreadsServiceSeam().Get(); }
inline const ThreadsServiceHooks& DefaultThreadsServiceHooks() {
  return ThreadsServiceSeam().Defaults();
}
inline void SetThreadsServiceHooks(const ThreadsServiceHooks& aHooks) {
  ThreadsServiceSeam().Install(aHooks);
}

}  // namespace halvane

#endif  // KELCOM_THREADS_THREADSHOOKS_H_
