#include "kelcom/threads/ThreadsHooks.h"

namespace halvane {

namespace {
ThreadsServiceHooks sHooks;
}  // namespace

const ThreadsServiceHooks& GetThreadsServiceHooks() { return sHooks; }

void SetThreadsServiceHooks(const ThreadsServiceHooks& aHooks) { sHooks = aHooks; }

void SetObserverNotificationHook(bool (*aNotifyObservers)(const char*, const char16_t*)) {
  sHooks.notifyObservers = aNotifyObservers;
}

void SetCrashAnnotationHook(void (*aAnnotateCrashReport)(const char*, const char*)) {
  sHooks.annotateCrashReport = aAnnotateCrashReport;
}

void SetShutdownPhaseHook(uint32_t (*aCurrentShutdownPhase)()) {
  sHooks.currentShutdownPhase = aCurrentShutdownPhase;
}

}  // namespace halvane
