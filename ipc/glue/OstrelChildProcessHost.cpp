/*
 * Starts a child process and tracks it from channel set-up to connection or failure. AsyncLaunch
 * queues the launcher on the I/O thread, whose result comes back to OnLaunchSucceeded or
 * OnLaunchFailed there, while the peer channel reports the child's hello through an anchor. Both
 * paths meet in one process state guarded by mMonitor, which blocking callers wait on; the process
 * handle and the facts that may arrive before it sit under a separate mHandleLock. Destroy, not
 * delete, ends a host: it leaves the global list of hosts and is deleted once the launch has
 * settled.
 */
#include "ipc/glue/OstrelChildProcessHost.h"

#include <stdio.h>

#include "ipc/duvurova/src/base/MessageLoop.h"
#include "ipc/duvurova/src/common/ProcessWatcher.h"
#include "ipc/glue/ChildProcessHooks.h"
#include "ipc/glue/ChildProcessLauncher.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProfilerLabel.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"
#include "security/sandbox/win/src/SandboxBroker.h"

namespace halvane::ipc {

namespace {

LazyLogModuleHandle sHostLog("OstrelChildProcessHost");

std::atomic<int32_t> gChildCounter{0};
uint32_t gNextUniqueId = 1;

// The live-host list and its mutex, both made on first use; a creator that loses the race to
// install the mutex destroys its own.
struct HostList {
  OstrelChildProcessHost* mFirst = nullptr;
  OstrelChildProcessHost* mLast = nullptr;
};
std::atomic<detail::MutexImpl*> sHostListMutex{nullptr};
HostList* sHostList = nullptr;

// Callable from any thread without prior set-up, and the mutex it installs is kept from then on.
// When the exchange fails, it writes the winner's pointer into the local variable, which is why
// that one is returned after the loser's own mutex is deleted.
detail::MutexImpl& HostListMutex() {
  detail::MutexImpl* mutex = sHostListMutex.load(std::memory_order_acquire);
  if (mutex) return *mutex;
  auto* made = new detail::MutexImpl();
  if (sHostListMutex.compare_exchange_strong(mutex, made, std::memory_order_acq_rel)) {
    return *made;
  }
  delete made;
  return *mutex;
}

bqISerialEventTarget* IoTarget() {
  IpcIoThread* thread = IpcIoThread::Get();
  HLV_RELEASE_ASSERT(thread, "child processes are launched with the IPC I/O thread running");
  return thread->GetEventTarget();
}

}  // namespace

// What the peer channel holds of the host: cleared when the host dies, so that a channel that
// outlives its host reaches nothing.
class OstrelChildProcessHost::Anchor final : public PeerChannelHost {
 public:
  explicit Anchor(OstrelChildProcessHost* aHost) : mHost(aHost) {}
  // Returns only after a callback already running on another thread has left the host, because the
  // callbacks hold the same lock for their whole call. Checking the pointer without the lock would
  // let the host die in the middle of a call.
  void Detach() {
    detail::MutexAutoLock lock(mLock);
    mHost = nullptr;
  }
  void OnChannelConnected(int32_t aPeerPid) override {
    detail::MutexAutoLock lock(mLock);
    if (mHost) mHost->NotifyChannelConnected(aPeerPid);
  }
  void OnPeerProtocolError() override {
    detail::MutexAutoLock lock(mLock);
    if (mHost) mHost->TerminateForProtocolError();
  }

 private:
  detail::MutexImpl mLock;
  OstrelChildProcessHost* mHost;
};

OstrelChildProcessHost::OstrelChildProcessHost(int32_t aProcessType, bool aIsFileContent)
    : mAnchor(std::make_shared<Anchor>(this)),
      mProcessType(aProcessType),
      mIsFileContent(aIsFileContent),
      mLaunchOptions(std::make_unique<base::LaunchOptions>()),
      mInitialChannelId(bqID::GenerateRandom()) {
  // fetch_add returns the value before the addition, so the first host gets ID 1 and 0 is never
  // handed out.
  mChildID = gChildCounter.fetch_add(1) + 1;
  HLV_RELEASE_ASSERT(mChildID > 0, "gChildCounter overflowed");
  detail::MutexAutoLock lock(HostListMutex());
  if (!sHostList) sHostList = new HostList();
  HLV_RELEASE_ASSERT(!mInList);
  mPrevHost = sHostList->mLast;
  if (mPrevHost) {
    mPrevHost->mNextHost = this;
  } else {
    sHostList->mFirst = this;
  }
  sHostList->mLast = this;
  mInList = true;
}

OstrelChildProcessHost::~OstrelChildProcessHost() {
  // Only Destroy sets this flag, so deleting a host directly stops the process here.
  HLV_RELEASE_ASSERT(mDestroying);
  {
    mHandleLock.writeLock();
    if (mChildProcessHandle) {
      ProcessWatcher::EnsureProcessTerminated(mChildProcessHandle, true);
      mChildProcessHandle = nullptr;
    }
    mHandleLock.writeUnlock();
  }
  mHandlePromise = nullptr;
  mPeerChannel = nullptr;
  mNodeController = nullptr;
  mSandboxBroker = nullptr;
  // A channel may still hold a strong reference to the anchor at this point, so dropping the
  // host's own share would not be enough; clearing the pointer is what cuts the channel off. It
  // happens while the locks that the callbacks use are still alive.
  mAnchor->Detach();
}

bool OstrelChildProcessHost::AsyncLaunch(std::vector<std::string> aExtraOpts) {
  return AsyncLaunch(ChildArgs{std::move(aExtraOpts), {}});
}

// Returns true whatever becomes of the launch; the outcome is seen through the process state and
// the handle promise.
bool OstrelChildProcessHost::AsyncLaunch(ChildArgs aExtraOpts) {
  ChildProcessLauncher::PrepareLaunchSettings(this);
  RefPtr<ChildProcessLauncher> launcher = new ChildProcessLauncher(this, std::move(aExtraOpts));
  mLaunchStart = TimeStamp::Now();
  bqISerialEventTarget* io = IoTarget();
  RefPtr<LaunchPromise::Private> launched = new LaunchPromise::Private("AsyncLaunch");
  // The continuations and the launch task use the host by raw pointer. That holds because Destroy
  // waits for this very promise, which settles only after one of the continuations has run. The
  // chain is built and stored before the dispatch, so a fast launch cannot finish with nobody
  // listening.
  RefPtr<ProcessHandlePromise> handlePromise =
      launched
          ->Then(
              io, __func__,
              [this](std::shared_ptr<LaunchOutcome> aOutcome) {
                OnLaunchSucceeded(*aOutcome);
                return ProcessHandlePromise::CreateAndResolve(ChildHandle(), __func__);
              },
              [this](base::LaunchError aError) {
                OnLaunchFailed(aError);
                return ProcessHandlePromise::CreateAndReject(aError, __func__);
              })
          .Promise();
  {
    detail::MutexAutoLock lock(mMonitor);
    mHandlePromise = handlePromise;
  }
  OstrelChildProcessHost* host = this;
  bqresult rv = io->Dispatch(
      NewRunnableFunction("OstrelChildProcessHost::AsyncLaunch",
                          [launcher, host, launched] {
                            launcher->Launch(host)->ChainTo(RefPtr<LaunchPromise::Private>(launched),
                                                            "AsyncLaunch");
                          }),
      bqIEventTarget::DISPATCH_NORMAL);
  if (BQ_FAILED(rv)) {
    launched->Reject(base::LaunchError{"PerformAsyncLaunch", 0}, __func__);
  }
  return true;
}

bool OstrelChildProcessHost::LaunchAndWaitConnected(std::vector<std::string> aExtraOpts,
                                                    int32_t aTimeoutMs) {
  if (!AsyncLaunch(std::move(aExtraOpts))) return false;
  return WaitUntilConnected(aTimeoutMs);
}

bool OstrelChildProcessHost::LaunchAndAwaitProcess(std::vector<std::string> aExtraOpts) {
  if (!AsyncLaunch(std::move(aExtraOpts))) return false;
  return AwaitProcessCreated();
}

// Blocks until the state reaches PROCESS_CREATED or anything ordered after it, so PROCESS_ERROR
// and PROCESS_CONNECTED must sort above the earlier states in the enum. The state is raised by
// tasks on the I/O thread, so waiting on that thread would never end.
bool OstrelChildProcessHost::AwaitProcessCreated() {
  detail::MutexAutoLock lock(mMonitor);
  while (mProcessState < PROCESS_CREATED) mMonitorCondition.wait(mMonitor);
  return mProcessState != PROCESS_ERROR;
}

// A timeout below 1 means no limit. Returns true only when connected; an error or an expired
// timeout gives false.
bool OstrelChildProcessHost::WaitUntilConnected(int32_t aTimeoutMs) {
  AutoProfilerLabel label("OstrelChildProcessHost::WaitUntilConnected", nullptr, 0);
  const bool unlimited = aTimeoutMs < 1;
  // Milliseconds become nanoseconds: 1500 becomes 1,500,000,000. Widening before the
  // multiplication matters, since from 2148 ms on the product no longer fits in 32 bits.
  int64_t remaining = unlimited ? 0 : int64_t(aTimeoutMs) * 1000000;
  detail::MutexAutoLock lock(mMonitor);
  while (mProcessState != PROCESS_CONNECTED && mProcessState != PROCESS_ERROR) {
    if (unlimited) {
      mMonitorCondition.wait(mMonitor);
      continue;
    }
    TimeStamp before = TimeStamp::Now();
    if (mMonitorCondition.wait_for(mMonitor, remaining) == detail::CVStatus::Timeout) break;
    int64_t passed = TimeStamp::Now() - before;
    // A wake-up may be spurious or announce only an intermediate state, so the time used is taken
    // off the budget instead of starting it afresh. With 1500 ms allowed and a wake after 400 ms,
    // the next wait lasts at most 1100 ms.
    remaining = passed >= remaining ? 0 : remaining - passed;
    if (remaining == 0) break;
  }
  return mProcessState == PROCESS_CONNECTED;
}

// With aOnlyRaise the state moves only upwards in enum order; without it the new state replaces
// whatever was there. All waiters are woken in either case, because they wait for different states
// and each checks its own condition.
void OstrelChildProcessHost::SetState(ProcessState aState, bool aOnlyRaise) {
  detail::MutexAutoLock lock(mMonitor);
  if (!aOnlyRaise || mProcessState < aState) mProcessState = aState;
  mMonitorCondition.notify_all();
}

OstrelChildProcessHost::ProcessState OstrelChildProcessHost::GetState() {
  detail::MutexAutoLock lock(mMonitor);
  return mProcessState;
}

void OstrelChildProcessHost::NotifyChannelConnected(int32_t aPeerPid) {
  // The child's process handle comes only from the spawn result, never from a pid the child
  // chose: a hello is believed once its pid is the spawned child's. One that names another
  // process is a channel error of that child (the peer channel fails it).
  bool verified = false;
  mHandleLock.writeLock();
  if (mChildProcessHandle) {
    verified = base::GetProcessIdOf(mChildProcessHandle) == aPeerPid;
  } else {
    // The hello can overtake the spawn result. The pid is then only remembered, and
    // OnLaunchSucceeded compares it once the real handle is known: a hello from 4120 counts if the
    // spawned child is 4120 and is ignored otherwise.
    mHelloPid = aPeerPid;
  }
  mHandleLock.writeUnlock();
  if (verified) SetState(PROCESS_CONNECTED);
}

void OstrelChildProcessHost::NotifyLaunchFailed(const base::LaunchError&) {
  SetState(PROCESS_ERROR);
}

// Must run before the child can connect, as it creates the invitation and the client handle the
// child needs. Fails without a running controller. The controller receives only a weak reference
// to the anchor, so the channel does not keep it alive.
bool OstrelChildProcessHost::InitializeChannel(IPC::ChannelHandle* aClientHandle) {
  mNodeController = NodeController::GetSingleton();
  mPeerChannel = nullptr;
  if (!mNodeController) return false;
  bool invited = mNodeController->InviteChild(std::weak_ptr<PeerChannelHost>(mAnchor),
                                              aClientHandle, &mInitialPort, &mPeerChannel);
  if (invited) SetState(CHANNEL_INITIALIZED);
  return invited;
}

// Moves the port out, so it has one taker; a port nobody takes is closed along with the host.
OwnedPort OstrelChildProcessHost::TakeInitialPort() { return std::move(mInitialPort); }

void OstrelChildProcessHost::OnLaunchSucceeded(LaunchOutcome& aOutcome) {
  bool terminate = false;
  mHandleLock.writeLock();
  if (!mChildProcessHandle) {
    HANDLE own = nullptr;
    // The host keeps a duplicate of its own with just the rights in the mask, since the options
    // are 0, and child processes do not inherit it. The launcher's handle is closed below, so the
    // outcome no longer owns one.
    if (!DuplicateHandle(GetCurrentProcess(), aOutcome.mHandle, GetCurrentProcess(), &own,
                         0x100451, FALSE, 0)) {
      HLV_CRASH("cannot open handle to child process");
    }
    mChildProcessHandle = own;
  }
  if (aOutcome.mHandle) {
    CloseHandle(aOutcome.mHandle);
    aOutcome.mHandle = nullptr;
  }
  const int32_t childPid = base::GetProcessIdOf(mChildProcessHandle);
  if (mPeerChannel) mPeerChannel->SetOtherPid(childPid);
  // Read under the lock but acted on after it is released, because TerminateForProtocolError takes
  // the same write lock.
  terminate = mTerminateWhenKnown;
  const bool helloVerified = mHelloPid != 0 && mHelloPid == childPid;
  mHandleLock.writeUnlock();
  mSandboxBroker = std::move(aOutcome.mSandboxBroker);
  int64_t ticks = TimeStamp::Now() - mLaunchStart;
  // Nanoseconds to microseconds: 2,500,000 is recorded as 2500. A clock difference that is not
  // positive is recorded as 0.
  GetChildProcessHooks().recordLaunchTime(ticks > 0 ? uint64_t(ticks) / 1000 : 0);
  // Once the lock is released, a hello on another thread may already have set PROCESS_CONNECTED;
  // raising only keeps PROCESS_CREATED from overwriting it.
  SetState(helloVerified ? PROCESS_CONNECTED : PROCESS_CREATED, /* aOnlyRaise */ true);
  if (terminate) TerminateForProtocolError();
}

void OstrelChildProcessHost::OnLaunchFailed(const base::LaunchError& aError) {
  const char* typeName = ProcessTypeName(mProcessType);
  HLV_LOG(sHostLog, LogLevel::Error, "Failed to launch %s subprocess @%s (Error:%d)", typeName,
          aError.mFunction, int32_t(aError.mErrorCode));
  GetChildProcessHooks().addLaunchFailure(typeName);
  GetChildProcessHooks().addLaunchErrorKey(LaunchFailureKey(aError, mProcessType).c_str());
  // The state changes last, so a waiter woken by PROCESS_ERROR finds the failure already logged
  // and counted.
  NotifyLaunchFailed(aError);
}

// Builds "function,0xcode,type", with the code in hexadecimal and a null function as empty text.
// Function "CreateProcess", code 5 and a type named "tab" give "CreateProcess,0x5,tab".
std::string OstrelChildProcessHost::LaunchFailureKey(const base::LaunchError& aError,
                                                     int32_t aProcessType) {
  const char* function = aError.mFunction ? aError.mFunction : "";
  int length = snprintf(nullptr, 0, "%s,0x%lx,%s", function,
                        static_cast<unsigned long>(aError.mErrorCode), ProcessTypeName(aProcessType));
  // The first snprintf only measures. The extra character makes room for the terminator the second
  // one writes, and is dropped again afterwards: 21 characters need a buffer of 22.
  std::string key(size_t(length > 0 ? length : 0) + 1, '\0');
  snprintf(key.data(), key.size(), "%s,0x%lx,%s", function,
           static_cast<unsigned long>(aError.mErrorCode), ProcessTypeName(aProcessType));
  key.resize(key.size() - 1);
  // Keys are limited to 72 characters; a longer one loses its end, which is where the process type
  // stands.
  if (key.size() >= 73) key.resize(72);
  return key;
}

void OstrelChildProcessHost::TerminateForProtocolError() {
  mHandleLock.writeLock();
  if (mChildProcessHandle) {
    (void)base::KillProcess(mChildProcessHandle, 1);  // a child already gone needs no ending
  } else {
    // With no handle yet there is nothing to kill, so the request is left for OnLaunchSucceeded.
    // Both sides work under the write lock, so the request cannot fall between the check and the
    // arrival of the handle.
    mTerminateWhenKnown = true;
  }
  mHandleLock.writeUnlock();
}

// Null until AsyncLaunch has stored a promise, which Destroy takes to mean that nothing was
// launched.
RefPtr<ProcessHandlePromise> OstrelChildProcessHost::GetHandlePromise() {
  detail::MutexAutoLock lock(mMonitor);
  return mHandlePromise;
}

// The handle is lent, not duplicated: the host still owns it, and the caller must not close it or
// use it after ForgetChildHandle or the host's end.
HANDLE OstrelChildProcessHost::ChildHandle() {
  mHandleLock.readLock();
  HANDLE handle = mChildProcessHandle;
  mHandleLock.readUnlock();
  return handle;
}

int32_t OstrelChildProcessHost::ChildPid() {
  mHandleLock.readLock();
  int32_t pid = mChildProcessHandle ? base::GetProcessIdOf(mChildProcessHandle) : 0;
  mHandleLock.readUnlock();
  return pid;
}

// Lets the child outlive the host: with the handle gone, the destructor no longer ends the
// process. A later termination request finds no process either and only sets the flag.
void OstrelChildProcessHost::ForgetChildHandle() {
  mHandleLock.writeLock();
  if (mChildProcessHandle && mChildProcessHandle != INVALID_HANDLE_VALUE) {
    CloseHandle(mChildProcessHandle);
  }
  mChildProcessHandle = nullptr;
  mHandleLock.writeUnlock();
}

// May be called once per host, and the caller must not touch the host afterwards. Leaving the list
// comes first, under its mutex, so a running ForEachHost finishes before the host can be deleted
// and later ones do not see it.
void OstrelChildProcessHost::Destroy() {
  HLV_RELEASE_ASSERT(!mDestroying);
  {
    detail::MutexAutoLock lock(HostListMutex());
    if (sHostList && mInList) {
      (mPrevHost ? mPrevHost->mNextHost : sHostList->mFirst) = mNextHost;
      (mNextHost ? mNextHost->mPrevHost : sHostList->mLast) = mPrevHost;
      mPrevHost = mNextHost = nullptr;
      mInList = false;
    }
  }
  RefPtr<ProcessHandlePromise> promise = GetHandlePromise();
  if (!promise) {
    // A host that was never launched has no promise to wait for; an already rejected one lets it
    // take the same path to deletion.
    promise = ProcessHandlePromise::CreateAndReject(base::LaunchError{"DestroyEarly", 0}, "Destroy");
  }
  mDestroying.exchange(1);
  base::MessageLoop* loop = base::MessageLoop::current();
  // On an I/O loop that is shutting down, a newly posted continuation might never run, so the host
  // is deleted at once. This is already the thread on which it would have been deleted.
  if (loop && loop->type() == base::MessageLoop::kIOLoop && loop->IsShuttingDown()) {
    delete this;
    return;
  }
  OstrelChildProcessHost* host = this;
  promise->Then(IoTarget(), "Destroy",
                [host](ProcessHandlePromise::ResolveOrRejectValue&&) { delete host; });
}

// The list mutex is held during the callbacks, which keeps every host passed to them alive. A
// callback must therefore not create or destroy a host, as both take that mutex.
void OstrelChildProcessHost::ForEachHost(
    const std::function<void(OstrelChildProcessHost*)>& aCallback) {
  HLV_RELEASE_ASSERT(aCallback);
  detail::MutexAutoLock lock(HostListMutex());
  if (!sHostList) return;
  for (OstrelChildProcessHost* host = sHostList->mFirst; host; host = host->mNextHost) {
    aCallback(host);
  }
}

// Counts up from 1 with a plain increment and no lock, so calls must not overlap between threads.
uint32_t OstrelChildProcessHost::NextUniqueId() { return gNextUniqueId++; }

}  // namespace halvane::ipc
