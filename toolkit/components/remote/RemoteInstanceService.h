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
#include <string>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/strings/bqString.h"
#include "kelcom/tasks/HlvPromise.h"
#include "toolkit/components/remote/StartupLock.h"
#include "toolkit/components/remote/bqIRemoteService.h"

namespace halvane {

class RemoteCommandServer;

using StartupLockPromise = HlvPromise<RefPtr<StartupLock>, bqresult, false>;

class RemoteInstanceService final : public bqIObserver, public bqIRemoteService {
  BQ_DECL_ISUPPORTS
 public:
  // A service of its own (tests; every other user shares the process's).
  RemoteInstanceService();
  // The process's service, whose start-up lock the profile service shares.
  static RefPtr<RemoteInstanceService> GetOrCreate();

  void SetProgramName(const bqACString& aName);
  void SetProfileName(const bqACString& aName) { mProfileName.AssignString(aName); }
  const bqCString& ProfileName() const { return mProfileName; }

  // This process's arguments (aArgv[0] the program), which ForwardCommandLine sends.
  void SetCommandLine(int aArgc, const char* const* aArgv);

  // Hands aArgv (aArgv[0] is the program) to the instance of this program running aProfile,
  // which comes to the front with aRaise. BQ_ERROR_FAILURE for an empty profile name or an
  // instance that went away before answering, BQ_ERROR_NOT_AVAILABLE when none runs.
  bqresult SendCommandLine(const bqACString& aProfile, int aArgc, const char* const* aArgv,
                           bool aRaise);
  // This process's own command line, to the instance running the current profile;
  // BQ_ERROR_NOT_INITIALIZED before SetCommandLine.
  bqresult ForwardCommandLine();
  // Starts receiving other instances' command lines for the program and profile (once; not
  // without a profile name) and stops at "kelcom-shutdown" or "quit-application". Quietly does
  // nothing when the server cannot start.
  void StartServer();
  void StopServer();
  bool HasServer() const { return bool(mServer); }

  // The start-up lock, waited for here for at most 5 s; null when it stays held. Stops the process
  // while an asynchronous attempt is pending.
  RefPtr<StartupLock> LockStartup();
  // The start-up lock, waited for on a background queue for at most aTimeoutMs; the promise is
  // rejected with the failure. Callers during one attempt share it.
  RefPtr<StartupLockPromise> AsyncLockStartup(double aTimeoutMs);

  StartupLockSlot* Slot() const { return mSlot; }

  // bqIObserver: any topic stops the server.
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override;
  // bqIRemoteService: aArgs without the program.
  bqresult SendCommandLine(const bqACString& aProfile, const bqTArray<bqCString>& aArgs,
                           bool aRaise) override;

 private:
  explicit RemoteInstanceService(StartupLockSlot* aSlot);
  ~RemoteInstanceService();

  RefPtr<StartupLockSlot> mSlot;  // the program name and the weak start-up lock reference
  RefPtr<StartupLockPromise> mStartupLockPromise;
  std::unique_ptr<RemoteCommandServer> mServer;
  bqCString mProfileName;
  std::vector<std::string> mArguments;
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
