// RemoteInstanceService: one running instance per program and profile. The start-up code gives
// it the program and profile names, forwards its command line to a running instance through it,
// or takes the start-up lock and later starts the server that receives other instances' command
// lines. Main thread only.
//
//   RefPtr<RemoteInstanceService> remote = RemoteInstanceService::GetOrCreate();
//   remote->SetProgramName("Orlest"_ns);
//   RefPtr<StartupLock> lock = remote->LockStartup();   // waits up to 5 s; null when refused
#ifndef TOOLKIT_COMPONENTS_REMOTE_REMOTEINSTANCESERVICE_H_
#define TOOLKIT_COMPONENTS_REMOTE_REMOTEINSTANCESERVICE_H_

#include <memory>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"
#include "toolkit/components/remote/StartupLock.h"
#include "toolkit/components/remote/bqIRemoteService.h"

namespace halvane {

using StartupLockPromise = HlvPromise<RefPtr<StartupLock>, bqresult, false>;

class RemoteInstanceService final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  // A service of its own (tests; every other user shares the process's).
  RemoteInstanceService();
  // The process's service, whose start-up lock the profile service shares.
  static RefPtr<RemoteInstanceService> GetOrCreate();

  void SetProgramName(const bqACString& aName);
  void SetProfileName(const bqACString& aName) { mProfileName.AssignString(aName); }
  const bqCString& ProfileName() const { return mProfileName; }

  // The start-up lock, waited for here for at most 5 s; null when it stays held. Stops the process
  // while an asynchronous attempt is pending.
  RefPtr<StartupLock> LockStartup();
  // The start-up lock, waited for on a background queue for at most aTimeoutMs; the promise is
  // rejected with the failure. Callers during one attempt share it.
  RefPtr<StartupLockPromise> AsyncLockStartup(double aTimeoutMs);

  StartupLockSlot* Slot() const { return mSlot; }

  // bqIObserver: "kelcom-shutdown" and "quit-application" stop the server.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;

 private:
  explicit RemoteInstanceService(StartupLockSlot* aSlot);
  ~RemoteInstanceService();

  RefPtr<StartupLockSlot> mSlot;  // the program name and the weak start-up lock reference
  RefPtr<StartupLockPromise> mStartupLockPromise;
  bqCString mProfileName;
};

// The profile service's share of the process's start-up lock, from any thread: the lock the
// start-up holds, else one waited for here for at most aTimeoutMs.
struct StartupLockHandle {
  RefPtr<StartupLock> mLock;
};
bqresult LockStartupForProfiles(uint32_t aTimeoutMs, StartupLockHandle** aLock);
void UnlockStartupForProfiles(StartupLockHandle* aLock);

}  // namespace halvane

#endif  // TOOLKIT_COMPONENTS_REMOTE_REMOTEINSTANCESERVICE_H_
