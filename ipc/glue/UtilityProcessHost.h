// The parent's owner of one utility process (process type 11): it adds the utility arguments to
// the child's command line, starts the launch, creates the UtilityProcessParent when the
// channel connects, sends "Init" and "InitProfiler", and settles the launch promise that the
// manager waits on ("InitCompleted" resolves it). Main thread, except NotifyChannelConnected.
#ifndef IPC_GLUE_UTILITYPROCESSHOST_H_
#define IPC_GLUE_UTILITYPROCESSHOST_H_

#include <stdint.h>

#include <atomic>
#include <memory>

#include "ipc/glue/OstrelChildProcessHost.h"
#include "ipc/glue/PrefHandleSerializer.h"
#include "ipc/glue/UtilityProcessSandboxing.h"
#include "kelcom/tasks/HlvPromise.h"

namespace halvane::ipc {

class UtilityProcessParent;

class UtilityProcessHost final : public OstrelChildProcessHost {
 public:
  class Listener {
   public:
    virtual ~Listener() = default;
    virtual void OnProcessUnexpectedShutdown(UtilityProcessHost* aHost) = 0;
    virtual void AddRef() = 0;
    virtual void Release() = 0;
  };

  using LaunchPromiseType = HlvPromise<bool, base::LaunchError, false>;

  // Whether queued work may still touch the host.
  struct AliveCell {
    std::atomic<bool> mAlive{true};
    std::atomic<uint64_t> mRefCnt{0};
    void AddRef() { mRefCnt.fetch_add(1); }
    void Release() {
      if (mRefCnt.fetch_sub(1) == 1) delete this;
    }
  };

  UtilityProcessHost(uint64_t aSandboxingKind, RefPtr<Listener> aListener);

  // Consumes aExtraOpts; false when the preferences cannot be handed over or the launch refuses.
  bool Launch(ChildArgs aExtraOpts);
  RefPtr<LaunchPromiseType> LaunchPromise();
  void NotifyChannelConnected(int32_t aPeerPid) override;
  void Shutdown();
  void OnChannelClosed(int32_t aReason);
  void ResolvePromise();
  UtilityProcessParent* GetActor() const { return mActor.get(); }

 private:
  enum class LaunchPhase : int32_t { Unlaunched = 0, Waiting = 1, Complete = 2 };

  ~UtilityProcessHost() override;
  void InitAfterConnect();
  void RejectPromise(const base::LaunchError& aError);
  void DestroyProcess();

  RefPtr<Listener> mListener;
  LaunchPhase mPhase = LaunchPhase::Unlaunched;
  RefPtr<UtilityProcessParent> mActor;
  std::unique_ptr<PrefHandleSerializer> mPrefHandles;
  bool mCloseExpected = false;
  RefPtr<AliveCell> mAliveCell;
  RefPtr<LaunchPromiseType::Private> mReadyPromise;
  bool mPromiseSettled = false;
  bool mHandleCallbackAttached = false;
  bool mLaunchEnded = false;
  int32_t mPeerPid = 0;
};

}  // namespace halvane::ipc

#endif  // IPC_GLUE_UTILITYPROCESSHOST_H_
