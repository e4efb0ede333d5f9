// The child side of the IPC unit tests, built only into the engine's unit-test variant
// ("vornix-gtest"): the process child of type 3. Its shell serves the host test requests on the
// child's initial port until the parent says quit or goes away.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/generated/tests/GeneratedActorTestSupport.h"
#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/MessagePump.h"
#include "ipc/glue/PrefHandleSerializer.h"
#include "ipc/glue/ProcessChild.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "ipc/glue/tests/gtest/DataPipeTestChild.h"
#include "kelcom/components/bqComponentManager.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/kernel32.h"
#include "vazazar/base/URICreation.h"
#include "vazazar/cookie/ContentCookieService.h"
#include "vazazar/cookie/CookieNeighbours.h"

namespace halvane::ipc::test {
namespace {

std::unique_ptr<WaitedPort> sParentPort;
std::vector<std::string> sArguments;

// The unit-test child's shell: the requests of the host tests, on the main thread.
bqresult ServeHostRequests() {
  if (!sParentPort) return BQ_ERROR_FAILURE;
  for (;;) {
    std::unique_ptr<IPC::Message> request = sParentPort->Receive();
    if (!request) break;  // the parent went away
    std::unique_ptr<IPC::Message> answer;
    switch (request->type()) {
      case kHostPing:
        answer = Request(kHostPong, WordsOf(*request));
        break;
      case kHostArguments: {
        std::string joined;
        for (const std::string& arg : sArguments) joined += arg + "\n";
        answer = Request(kHostReport, TextWords(joined));
        break;
      }
      case kHostPid:
        answer = Request(kHostReport, {uint64_t(GetCurrentProcessId())});
        break;
      case kHostStopSelf:
        abort();
      default:
        sParentPort.reset();
        return BQ_OK;
    }
    if (!sParentPort->Send(std::move(answer))) break;
  }
  sParentPort.reset();
  return BQ_OK;
}

// With "-protocolTest": the child side of the generated test protocol, driven by the parent's
// Hellos, on the engine's own main thread.
RefPtr<BasicChild> sTop;

void RunProtocolTask(BasicChild* aTop, uint32_t aTask) {
  switch (aTask) {
    case kSyncAskParent: {
      int32_t negated = 0;
      const bool sync = aTop->SendSyncAsk(5, &negated);
      (void)aTop->SendHello(uint32_t(negated), CText(sync ? "sync" : "sync failed"));
      return;
    }
    case kNestedBack: {
      Shmem shmem;
      std::unique_ptr<IPC::Message> control;
      if (aTop->SharedSegments().CreateSharedSegment(4096, &shmem, &control)) {
        (void)aTop->Channel()->Send(std::move(control));
        memcpy(shmem.Data(), "segment", 7);
        (void)aTop->SendShared(std::move(shmem), 7);
      }
      std::vector<FileDescriptor> files;
      files.emplace_back(UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
      (void)aTop->SendHandles(std::move(files));
      (void)aTop->SendHello(4, CText("sent"));
      return;
    }
    case 10:
      // The preferences the parent handed over.
      for (const char* name : {"handover.before", "handover.after"}) {
        (void)aTop->SendHello(uint32_t(Preferences::GetIntOr(name, -1)), CText(name));
      }
      return;
    case 9:
      // A long text: 70,000 bytes.
      (void)aTop->SendHello(70000, CText(std::string(70000, 'x')));
      return;
    default:
      return;
  }
}

// With "-cookieTest": the child's content cookie service over the test protocol. Hello 11 sets
// "child=1" for https://www.example.com/ for an hour as a document would and answers with the cookies the
// service then holds for the site (or the failure code and what failed).
constexpr uint32_t kCookieTask = 11;
RefPtr<net::ContentCookieService> sCookies;

void RunCookieTask(BasicChild* aTop) {
  if (!sCookies) {
    sCookies = net::ContentCookieService::Create();
    if (!aTop->SendPCookieServiceConstructor(sCookies)) {
      (void)aTop->SendHello(0, CText("constructor failed"));
      return;
    }
  }
  bqCOMPtr<bqIURI> site;
  const bqresult rv =
      BQ_NewURI(getter_AddRefs(site), bqDependentCString("https://www.example.com/"));
  if (BQ_FAILED(rv)) {
    (void)aTop->SendHello(uint32_t(rv), CText("uri failed"));
    return;
  }
  net::CookieStruct data;
  data.name = "child";
  data.value = "1";
  data.host = "www.example.com";
  data.path = "/";
  data.creationTime = data.lastAccessed = data.updateTime = net::GetCookieHooks().nowMicros();
  data.expiry = data.creationTime / 1000 + 3600 * 1000;  // an hour on, in milliseconds
  data.sameSite = net::SAMESITE_LAX;
  RefPtr<net::Cookie> cookie = net::Cookie::Create(data, net::OriginAttributes());
  sCookies->AddCookieFromDocument("example.com", net::OriginAttributes(), cookie, site, false,
                                  true);
  std::vector<RefPtr<net::Cookie>> held;
  sCookies->GetCookiesForBaseDomain("example.com", net::OriginAttributes(), held);
  std::string joined;
  for (const RefPtr<net::Cookie>& each : held) {
    if (!joined.empty()) joined += "; ";
    joined += each->Name() + "=" + each->Value();
  }
  (void)aTop->SendHello(uint32_t(held.size()), CText(joined));
}

bqresult RunProtocolChild() {
  (void)SpinEventLoopUntil("RoruriUnitTestChild",
                           [] { return !sTop || sTop->mQuit || !sTop->CanSend(); });
  return BQ_OK;
}

// With "-backgroundTest": the child stands in for a content process and opens its background
// connections through a starter whose parent end goes to the parent on the initial port.
int32_t sParentPid = 0;

bool SendStarterToParent(UntypedEndpoint&& aEndpoint) {
  std::vector<OwnedPort> ports;
  ports.push_back(std::move(aEndpoint.mChannelPort));
  return sParentPort->Send(Request(kHostBackgroundStarter, ChannelIdWords(aEndpoint.mChannelId)),
                           std::move(ports));
}

// Waits on the main thread's loop for work of another thread, which wakes it when done.
template <class F>
void RunOnAndWait(bqIThread* aThread, F aWork) {
  std::atomic<bool> done{false};
  (void)aThread->Dispatch(NewRunnableFunction("RoruriUnitTestChild::RunOnAndWait",
                                              [&] {
                                                aWork();
                                                (void)DispatchToMainThread(NewRunnableFunction(
                                                    "RunOnAndWait done", [&] { done = true; }));
                                              }),
                          0);  // a running thread accepts work
  (void)SpinEventLoopUntil("RoruriUnitTestChild", [&] { return done.load(); });
}

bqresult RunBackgroundChild() {
  BackgroundChild::Startup();
  BackgroundChild::StartContentStarter(EndpointProcInfo{sParentPid, 0}, SendStarterToParent);
  PBackgroundChild* mainActor = BackgroundChild::EnsureForCurrentThread();
  const bool sameOnMain = mainActor && mainActor == BackgroundChild::EnsureForCurrentThread();
  bool roundTrip = false;
  if (mainActor) {
    // The parent deletes the actor at once with the same 70,000 bytes; the actor checks them.
    const std::string text(70000, 'b');
    bqCString arg(text.data(), text.size());
    if (mainActor->SendPBackgroundTestConstructor(new BackgroundTestChild(arg), arg)) {
      roundTrip = SpinEventLoopUntil("RoruriUnitTestChild",
                                     [&] {
                                       return mainActor->ManagedPBackgroundTestChild().IsEmpty() ||
                                              !mainActor->CanSend();
                                     }) &&
                  mainActor->CanSend();
    }
  }
  RefPtr<bqIThread> worker;
  PBackgroundChild* workerActor = nullptr;
  bool sameOnWorker = false;
  if (BQ_SUCCEEDED(BQ_NewNamedThread(bqCString("Background Worker"), getter_AddRefs(worker)))) {
    RunOnAndWait(worker, [&] {
      workerActor = BackgroundChild::EnsureForCurrentThread();
      sameOnWorker = workerActor && workerActor == BackgroundChild::EnsureForCurrentThread();
      // A round trip, so the parent's end exists before the thread goes.
      bqCString arg("worker");
      if (workerActor &&
          workerActor->SendPBackgroundTestConstructor(new BackgroundTestChild(arg), arg)) {
        (void)SpinEventLoopUntil("RoruriUnitTestChild worker", [&] {
          return workerActor->ManagedPBackgroundTestChild().IsEmpty() || !workerActor->CanSend();
        });
      }
    });
    (void)worker->Shutdown();  // closes the worker's actor
  }
  (void)sParentPort->Send(
      Request(kHostReport, {uint64_t(sameOnMain), uint64_t(roundTrip), uint64_t(sameOnWorker),
                            uint64_t(workerActor && workerActor != mainActor),
                            BackgroundChild::InitBackgroundSentForTesting()}));
  (void)sParentPort->Receive();  // quit, or the parent went away
  ChildImplShutdown();
  sParentPort.reset();
  // The pools' threads end before the thread manager waits for every thread.
  BackgroundEventTarget::ShutdownBackgroundPools();
  return BQ_OK;
}

class RoruriUnitTestProcessChild final : public ProcessChild {
 public:
  using ProcessChild::ProcessChild;

  bool Init(int aArgc, char* aArgv[]) override {
    UntypedEndpoint endpoint = TakeInitialEndpoint();
    if (!endpoint.mChannelPort.IsValid()) return false;
    sArguments.assign(aArgv + 1, aArgv + aArgc);
    mArgv = aArgv;
    for (const std::string& arg : sArguments) {
      if (arg == "-protocolTest") return InitProtocolChild(std::move(endpoint));
      if (arg == "-dataPipeTest") return InitDataPipeTestChild(std::move(endpoint.mChannelPort));
      if (arg == "-backgroundTest") return InitBackgroundChild(std::move(endpoint));
      if (arg == "-cookieTest") return InitCookieChild(std::move(endpoint));
    }
    sParentPort = std::make_unique<WaitedPort>(std::move(endpoint.mChannelPort));
    EnginePumpHooks hooks = GetEnginePumpHooks();
    hooks.runAppShell = ServeHostRequests;
    SetEnginePumpHooks(hooks);
    return true;
  }
  void CleanUp() override {
    sParentPort.reset();
    CleanUpDataPipeTestChild();
    if (mProtocol) {
      if (sTop) sTop->Close();
      sTop = nullptr;
      sCookies = nullptr;
      (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
      bqThreadManager::get().Shutdown();
    }
  }

 private:
  bool InitBackgroundChild(UntypedEndpoint aEndpoint) {
    mProtocol = true;
    startup::sChildProcessType = PROCESS_TYPE_CONTENT;
    sParentPid = aEndpoint.mOtherProcInfo.mPid;
    InstallActorLayer();
    MarkCurrentThreadAsMain();
    if (BQ_FAILED(bqThreadManager::get().Init())) return false;
    if (BQ_FAILED(BackgroundEventTarget::StartBackgroundPools())) return false;
    sParentPort = std::make_unique<WaitedPort>(std::move(aEndpoint.mChannelPort));
    EnginePumpHooks hooks = GetEnginePumpHooks();
    hooks.runAppShell = RunBackgroundChild;
    SetEnginePumpHooks(hooks);
    return true;
  }

  // The cookie child stands in for a content process: the engine's components that every
  // ordinary process has (the URL parsers among them) are not made in a unit-test process.
  bool InitCookieChild(UntypedEndpoint aEndpoint) {
    startup::sChildProcessType = PROCESS_TYPE_CONTENT;
    if (!InitProtocolChild(std::move(aEndpoint))) return false;
    if (BQ_FAILED(bqComponentManager::InitGlobal())) return false;
    BasicChild* raw = sTop.get();
    sTop->mOnHello = [raw](uint32_t aTask, const std::string&) {
      if (aTask == kCookieTask) RunCookieTask(raw);
    };
    return true;
  }

  bool InitProtocolChild(UntypedEndpoint aEndpoint) {
    mProtocol = true;
    InstallActorLayer();
    MarkCurrentThreadAsMain();
    if (BQ_FAILED(bqThreadManager::get().Init())) return false;
    if (FindChildArgument(int(sArguments.size()) + 1, mArgv, "prefshandle")) {
      if (!LoadPrefsFromCommandLine(int(sArguments.size()) + 1, mArgv)) return false;
      if (!Preferences::CreateService()) return false;
    }
    sTop = new BasicChild();
    BasicChild* raw = sTop.get();
    sTop->mOnHello = [raw](uint32_t aTask, const std::string&) { RunProtocolTask(raw, aTask); };
    if (!sTop->Open(std::move(aEndpoint.mChannelPort), aEndpoint.mChannelId,
                    aEndpoint.mOtherProcInfo)) {
      return false;
    }
    EnginePumpHooks hooks = GetEnginePumpHooks();
    hooks.runAppShell = RunProtocolChild;
    SetEnginePumpHooks(hooks);
    return true;
  }

  bool mProtocol = false;
  char** mArgv = nullptr;
};

ProcessChild* MakeChild(IPC::ChannelHandle aChannel, int32_t aParentPid, const bqID& aChannelId) {
  return new RoruriUnitTestProcessChild(std::move(aChannel), aParentPid, aChannelId);
}

// Loading the unit-test engine makes its type-3 child available.
[[maybe_unused]] const bool kRegistered = [] {
  halvane::_roruritest::gMakeRoruriUnitTestProcessChild = MakeChild;
  return true;
}();

}  // namespace
}  // namespace halvane::ipc::test
