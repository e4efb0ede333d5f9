// The parent's side of the idle scheduler: one service per child process, all on the parent's
// background thread, sharing idle time and garbage-collection slots among the children. The
// children announce through the shared counters how many of them are busy; the services keep one
// waiting list of children that asked for idle time or for permission to collect, grant in
// arrival order while slots are spare, and start a starvation timer so that a waiting child is
// not held back for ever while page loads keep the others busy.
#ifndef IPC_GLUE_IDLESCHEDULERPARENT_H_
#define IPC_GLUE_IDLESCHEDULERPARENT_H_

#include <stdint.h>

#include <list>
#include <optional>

#include "ipc/generated/PIdleSchedulerParent.h"
#include "ipc/glue/IdleSchedulerCounters.h"

namespace halvane::ipc {

class IdleSchedulerParent final : public PIdleSchedulerParent {
 public:
  IdleSchedulerParent();
  ~IdleSchedulerParent() override;

  // The child's counter id (0: none), what it waits for and whether it collects now.
  uint32_t ChildId() const { return mChildId; }
  bool IsWaiting() const { return mInList; }
  bool WaitsForIdleTime() const { return mInList && mRequestedBudget != 0; }
  bool HasPendingCollectionRequest() const { return mRequestGC.has_value(); }
  bool IsCollecting() const { return mDoingGC; }

  // Process-wide state of all services, for tests and the parent's diagnostics.
  static uint32_t MaxIdleTasks();
  static uint32_t MaxCollections();
  static uint32_t ActiveCollections();
  static uint32_t ChildrenRunningPrioritizedOperations();
  static bool HasStarvationTimer();
  static int32_t ActiveCount();
  // Stores a measured processor count and recomputes the limits.
  static void SetProcessorCount(uint32_t aProcessors);
  // Makes the next service measure the processors again.
  static void ForgetProcessorCountForTesting();
  // Runs the starvation timer's work at once.
  static void RunStarvationCallbackForTesting();

 protected:
  IPCResult RecvInitForIdleUse(InitForIdleUseResolver&& aResolve) override;
  IPCResult RecvRequestIdleTime(const uint64_t& aId, const int64_t& aBudget) override;
  IPCResult RecvIdleTimeUsed(const uint64_t& aId) override;
  IPCResult RecvSchedule() override;
  IPCResult RecvRunningPrioritizedOperation() override;
  IPCResult RecvPrioritizedOperationDone() override;
  IPCResult RecvRequestGC(RequestGCResolver&& aResolve) override;
  IPCResult RecvStartedGC() override;
  IPCResult RecvDoneGC() override;
  IPCResult Recv__delete__() override;

 private:
  friend struct IdleSchedulerWorld;

  static void CalculateNumIdleTasks();
  static void Schedule(IdleSchedulerParent* aRequester);
  static void StarvationCallback();
  void AppendToWaitingList();
  void RemoveFromWaitingList();
  void SendIdleTimeTo();
  void SendMayGC();

  std::list<IdleSchedulerParent*>::iterator mLink;
  bool mInList = false;
  uint64_t mCurrentRequestId = 0;
  int64_t mRequestedBudget = 0;
  uint32_t mRunningPrioritizedOperation = 0;
  std::optional<RequestGCResolver> mRequestGC;
  bool mDoingGC = false;
  uint32_t mChildId = 0;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_IDLESCHEDULERPARENT_H_
