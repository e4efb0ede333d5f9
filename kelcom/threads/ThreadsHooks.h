// The seams of the threading core to services that sit above it: the observer service gets the
// memory-pressure topics, the crash reporter the thread annotations. Each stays a no-op until its
// service installs a function.
#ifndef KELCOM_THREADS_THREADSHOOKS_H_
#define KELCOM_THREADS_THREADSHOOKS_H_

#include <stdint.h>

namespace halvane {

struct ThreadsServiceHooks {
  // Notifies observers of aTopic (null subject) on the main thread; aData may be null. False when
  // there is no observer service.
  bool (*notifyObservers)(const char* aTopic, const char16_t* aData) = nullptr;
  // Records a crash annotation; a null value removes it.
  void (*annotateCrashReport)(const char* aKey, const char* aValue) = nullptr;
  // The application shutdown phase reached so far: 0 while running, 1 once shutdown has been
  // confirmed ("AppShutdownConfirmed"), and so on.
  uint32_t (*currentShutdownPhase)() = nullptr;
};

const ThreadsServiceHooks& GetThreadsServiceHooks();
// Replaces every hook at once (tests reset them with an empty set).
void SetThreadsServiceHooks(const ThreadsServiceHooks& aHooks);
// Each service installs its own hook during start-up, before other threads exist.
void SetObserverNotificationHook(bool (*aNotifyObservers)(const char*, const char16_t*));
void SetCrashAnnotationHook(void (*aAnnotateCrashReport)(const char*, const char*));
void SetShutdownPhaseHook(uint32_t (*aCurrentShutdownPhase)());

}  // namespace halvane

#endif  // KELCOM_THREADS_THREADSHOOKS_H_
