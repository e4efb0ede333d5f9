#include "ipc/mscom/MTA.h"

#include "ipc/mscom/COMWrappers.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/hlvglue/Locks.h"
#include "platform/win/kernel32.h"

namespace halvane::mscom {

namespace {

constexpr uint32_t kMTAThreadStackSize = 0x40000;

halvane::detail::MutexImpl& ThreadLock() {
  static auto* sLock = new halvane::detail::MutexImpl();  // guards sPersistentThread
  return *sLock;
}
bqIThread* sPersistentThread = nullptr;  // owning; released at "KelcomShutdownThreads"

// Ends the thread at "KelcomShutdownThreads": the apartment is left on the thread itself.
class PersistentThreadShutdown final : public ShutdownListEntry {
 public:
  void Shutdown() override {
    bqIThread* thread = nullptr;
    {
      halvane::detail::MutexAutoLock lock(ThreadLock());
      thread = sPersistentThread;
      sPersistentThread = nullptr;
    }
    if (!thread) return;
    (void)thread->Dispatch(
        NewRunnableFunction("mscom::CoUninitialize", [] { combase::CoUninitialize(); }),
        0);                    // a thread that no longer takes work has no apartment left
    (void)thread->Shutdown();  // the thread ends either way
    thread->Release();
  }
};

void RegisterShutdown() {
  AddToShutdownPhaseList(new PersistentThreadShutdown(), ShutdownPhase::KelcomShutdownThreads);
}

}  // namespace

RefPtr<bqIThread> MTAAccess::PersistentThread() {
  RefPtr<bqIThread> thread;
  {
    halvane::detail::MutexAutoLock lock(ThreadLock());
    if (sPersistentThread) return RefPtr<bqIThread>(sPersistentThread);
    if (AppShutdown::HasReachedPhase(ShutdownPhase::KelcomShutdownThreads)) return nullptr;
    if (!CreatePersistentThread(thread)) return nullptr;
  }
  // Outside the lock: a registration after the phase has run runs the clean-up at once.
  if (BQ_IsMainThread()) {
    RegisterShutdown();
  } else {
    (void)DispatchToMainThread(NewRunnableFunction("mscom::RegisterMTAShutdown", [] {
      RegisterShutdown();
    }));  // without a main thread there is no shutdown to register with
  }
  return thread;
}

bool MTAAccess::CreatePersistentThread(RefPtr<bqIThread>& thread) {
  ThreadCreationOptions options;
  options.stackSize = kMTAThreadStackSize;
  bqresult rv = BQ_NewNamedThread(
      bqCString("COM MTA"), getter_AddRefs(thread),
      NewRunnableFunction("mscom::EnterMTA",
                          [] { (void)combase::CoInitializeEx(nullptr, COINIT_MULTITHREADED); }),
      options);
  if (BQ_FAILED(rv) || !thread) return false;
  sPersistentThread = thread.get();
  sPersistentThread->AddRef();
  return true;
}

void MTAAccess::SyncRun(std::function<void()> aWork) {
  RefPtr<bqIThread> thread = PersistentThread();
  if (!thread) return;
  HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!event) return;
  bqresult rv = thread->Dispatch(NewRunnableFunction("mscom::SyncRun",
                                                     [&aWork, event] {
                                                       aWork();
                                                       SetEvent(event);
                                                     }),
                                 0);
  if (BQ_SUCCEEDED(rv)) {
    while (WaitForSingleObject(event, INFINITE) == WAIT_IO_COMPLETION) {
    }
  }
  CloseHandle(event);
}

void MTAAccess::Ensure() {
  // Only a thread manager that start-up has already brought up gets the persistent thread.
  bool threadManagerReady = bqThreadManager::get().IsInitialized();
  CO_MTA_USAGE_COOKIE cookie = nullptr;
  if (combase::IsCoIncrementMTAUsageAvailable() &&
      SUCCEEDED(combase::CoIncrementMTAUsage(&cookie))) {
    // The cookie is never given back: the implicit MTA lives as long as the process.
    if (threadManagerReady) (void)PersistentThread();
    return;
  }
  if (!threadManagerReady) return;
  SyncRun([] { HLV_RELEASE_ASSERT(IsCurrentThreadExplicitMTA()); });
}

bool IsCurrentThreadInMTA() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(combase::CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA;
}

bool IsCurrentThreadExplicitMTA() {
  APTTYPE type;
  APTTYPEQUALIFIER qualifier;
  return SUCCEEDED(combase::CoGetApartmentType(&type, &qualifier)) && type == APTTYPE_MTA &&
         qualifier != APTTYPEQUALIFIER_IMPLICIT_MTA;
}

DWORD CallerThreadId() {
  DWORD tid = 0;
  return CoGetCallerTID(&tid) == S_FALSE ? tid : 0;
}

}  // namespace halvane::mscom
