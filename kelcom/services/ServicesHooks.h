// The seams between the component-model services and neighbours that are not part of this
// library: the main thread's event loop, the process type, the script blocker, script errors
// and the content-process bridge. Each has a working default for a single-process engine without
// a script engine; the real neighbour installs its own once it exists, and tests install theirs.
#ifndef KELCOM_SERVICES_SERVICESHOOKS_H_
#define KELCOM_SERVICES_SERVICESHOOKS_H_

#include <stdint.h>

#include "kelcom/base/Seam.h"
#include "kelcom/base/bqError.h"

class bqIRunnable;
class bqISupports;
class bqIScriptError;
class bqIMemoryReporter;

namespace halvane {

// The main thread's event loop.
struct MainThreadEventHooks {
  // Queues aRunnable on the main thread (taking its own reference); false when there is no main
  // thread to run it any more.
  bool (*dispatchToMainThread)(bqIRunnable* aRunnable);
  // Whether the calling thread has a thread object whose pending events can be run.
  bool (*hasCurrentThread)();
  // Runs the calling thread's pending events until none is left.
  void (*processPendingEvents)();
  // Runs one event of the calling thread, waiting for one when aMayWait; false when none ran.
  bool (*processNextEvent)(bool aMayWait);
};

// Neighbours of the observer and console services.
struct ServicesHooks {
  // 0 for the parent process, 2 for a content process.
  uint32_t (*currentProcessType)();
  // Whether no script blocker is active.
  bool (*isSafeToRunScript)();
  // Runs aRunnable now when scripts may run, else once they may (taking its own reference).
  void (*addScriptRunner)(bqIRunnable* aRunnable);
  // Asks an observer for the script bridge's gray-unmarking interface; the query itself clears
  // the gray mark of the script object it wraps.
  void (*unmarkGrayWrapper)(bqISupports* aObserver);
  // Logs a chrome-context warning (script error flags 1) with this text and category to the
  // console service.
  void (*logScriptWarning)(const char* aMessage, const char* aCategory);
  // Parent process: sends a script error of a content window to its content process. BQ_OK when
  // sent, BQ_ERROR_NOT_AVAILABLE when that window has no content process, any other failure when
  // the error's fields could not be read.
  bqresult (*forwardScriptErrorToContent)(bqIScriptError* aError);
  // Register and unregister a memory reporter weakly with the memory reporter manager;
  // BQ_ERROR_NOT_AVAILABLE without one.
  bqresult (*addWeakMemoryReporter)(bqIMemoryReporter* aReporter);
  bqresult (*removeWeakMemoryReporter)(bqIMemoryReporter* aReporter);
  // Registers a memory reporter strongly (the manager holds a reference); the same failure.
  bqresult (*addStrongMemoryReporter)(bqIMemoryReporter* aReporter);
};

Seam<MainThreadEventHooks>& MainThreadEventSeam();
inline const MainThreadEventHooks& GetMainThreadEventHooks() { return MainThreadEventSeam().Get(); }
inline const MainThreadEventHooks& DefaultMainThreadEventHooks() {
  return MainThreadEventSeam().Defaults();
}
inline void SetMainThreadEventHooks(const MainThreadEventHooks& aHooks) {
  MainThreadEventSeam().Install(aHooks);
}

Seam<ServicesHooks>& ServicesSeam();
inline const ServicesHooks& GetServicesHooks() { return ServicesSeam().Get(); }
inline const ServicesHooks& DefaultServicesHooks() { return ServicesSeam().Defaults(); }
inline void SetServicesHooks(const ServicesHooks& aHooks) { ServicesSeam().Install(aHooks); }

// Whether the installed process type is the parent's (0).
inline bool IsParentProcessType() { return GetServicesHooks().currentProcessType() == 0; }

// Shorthands for the installed main-thread hooks.
bool DispatchToMainThreadQueue(bqIRunnable* aRunnable);
void ProcessPendingMainThreadEvents();

}  // namespace halvane

#endif  // KELCOM_SERVICES_SERVICESHOOKS_H_
