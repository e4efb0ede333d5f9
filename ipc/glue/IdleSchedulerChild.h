// A child process's side of the parent's idle scheduler, on the main thread: it maps the
// counters the children share, marks the process busy or paused there without messages, asks
// the parent for idle time on behalf of the main thread's idle tracker, and asks for a slot
// before collecting garbage.
#ifndef IPC_GLUE_IDLESCHEDULERCHILD_H_
#define IPC_GLUE_IDLESCHEDULERCHILD_H_

#include <stdint.h>

#include "ipc/generated/PIdleSchedulerChild.h"
#include "ipc/glue/SharedMemory.h"
#include "kelcom/tasks/IdleTaskRunner.h"

namespace halvane::ipc {

class IdleSchedulerChild : public PIdleSchedulerChild, public IdleSchedulerLink {
 public:
  using MayGCPromise = RequestGCPromise;

  IdleSchedulerChild() = default;

  // The process's client, created over the thread's background actor on first use; null once
  // the client has been destroyed, or when no background actor can be had.
  static IdleSchedulerChild* GetMainThreadIdleScheduler();

  void AddRef() override { PIdleSchedulerChild::AddRef(); }
  void Release() override { PIdleSchedulerChild::Release(); }

  // Remembers the tracker and asks the parent for the shared counters.
  void Init(IdleTracker* aTracker);
  bool IsInitialised() const { return mInitialised; }
  // Hands granted idle time to the tracker.
  virtual void OnIdleTime(uint64_t aId, int64_t aBudget);

  void SetActive() override;
  bool SetPaused() override;
  void SendSchedule() override { (void)PIdleSchedulerChild::SendSchedule(); }
  void SendIdleTimeUsed(uint64_t aToken) override {
    (void)PIdleSchedulerChild::SendIdleTimeUsed(aToken);
  }
  void SendRequestIdleTime(uint64_t aToken, int64_t aBudgetTicks) override {
    (void)PIdleSchedulerChild::SendRequestIdleTime(aToken, aBudgetTicks);
  }
  void Detach() override { mTracker = nullptr; }

  // True when the parent lets this process collect garbage now; false at once while a request
  // or a collection is under way.
  RefPtr<MayGCPromise> MayGCNow();
  void StartedGC();
  void DoneGC();

  uint32_t ChildId() const { return mChildId; }
  bool HasCounters() const { return bool(mCounters); }
  // The shared counter at aIndex (0: busy children, 1: the idle-task limit); null unmapped.
  std::atomic<int32_t>* Counter(uint32_t aIndex) const;

 protected:
  IPCResult RecvIdleTime(const uint64_t& aId, const int64_t& aBudget) override;
  void ActorDestroy(DestroyReason aReason) override;

 protected:
  ~IdleSchedulerChild() override;

 private:
  bool CanUseCounters() const { return mChildId != 0 && CanSend() && mCounters; }

  SharedMemoryMapping mCounters;
  IdleTracker* mTracker = nullptr;
  uint32_t mChildId = 0;
  bool mInitialised = false;
  bool mRequestingGC = false;
  bool mDoingGC = false;
};

// Gives the main thread's idle tracker this process's scheduler client.
void InstallIdleSchedulerClient();

}  // namespace halvane::ipc

#endif  // IPC_GLUE_IDLESCHEDULERCHILD_H_
