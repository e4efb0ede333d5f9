// The parent side of a background connection whose peer counts as a content process, fed
// arbitrary messages of the background protocol. Input: [message number, 2 bytes little-endian]
// then the payload. The parent never stops, and every request that fails its handler ends in
// the actor's kill path (the processing-error report that kills the content process).
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/MessageResult.h"
#include "ipc/glue/PrincipalInfoUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace ipc = halvane::ipc;

namespace {

// A serial target on the calling thread whose runnables the fuzzer runs itself.
class ManualTarget final : public bqISerialEventTarget {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult IsOnCurrentThread(bool* aResult) override {
    *aResult = true;
    return BQ_OK;
  }
  bool IsOnCurrentThreadInfallible() override { return true; }
  bqresult Dispatch(RefPtr<bqIRunnable>&& aRunnable, uint32_t) override {
    mQueue.push_back(std::move(aRunnable));
    return BQ_OK;
  }
  bqresult DispatchFromScript(bqIRunnable* aRunnable, uint32_t aFlags) override {
    return Dispatch(RefPtr<bqIRunnable>(aRunnable), aFlags);
  }
  bqresult DelayedDispatch(RefPtr<bqIRunnable>&&, uint32_t) override {
    return BQ_ERROR_NOT_IMPLEMENTED;
  }
  bqresult RegisterShutdownTask(ShutdownTask*) override { return BQ_OK; }
  bqresult UnregisterShutdownTask(ShutdownTask*) override { return BQ_OK; }
  uint32_t GetFeatures() override { return SUPPORTS_SHUTDOWN_TASKS; }
  void RunAll() {
    for (size_t i = 0; i < 10000 && !mQueue.empty(); ++i) {
      RefPtr<bqIRunnable> next = std::move(mQueue.front());
      mQueue.erase(mQueue.begin());
      (void)next->Run();  // the channel's runnables always succeed
    }
  }

 private:
  ~ManualTarget() = default;
  std::vector<RefPtr<bqIRunnable>> mQueue;
};
BQ_IMPL_ISUPPORTS(ManualTarget, bqISerialEventTarget, bqIEventTarget)

class FuzzContent final : public ipc::ContentProcessHandle {
 public:
  FuzzContent() : ContentProcessHandle(3, new ipc::RemoteTypeValidator(bqCString("web"))) {}
};

// A content process's actor that notes every processing-error report before acting on it.
class FuzzParent final : public ipc::BackgroundParentActor {
 public:
  explicit FuzzParent(ipc::ContentProcessHandle* aContent)
      : BackgroundParentActor(aContent, true) {}
  void ProcessingError(int32_t aCode, const char* aReason) override {
    if (aCode == ipc::MsgProcessingError) ++mKillReports;
    BackgroundParentActor::ProcessingError(aCode, aReason);
  }
  // A bad read ends the connection with this content process only.
  void FatalError(const char*) override { ++mFatalErrors; }
  int mKillReports = 0;
  int mFatalErrors = 0;
};

void IgnoreAnnotation(const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInitialised =
      (halvane::LogModuleManager::Init(0, nullptr), ipc::InstallPrincipalInfoConversions(), true);
  (void)sInitialised;
  if (aSize < 2 || aSize > 8192) return 0;
  ipc::InstallActorLayer();
  ipc::ActorLayerHooks hooks = ipc::GetActorLayerHooks();
  hooks.recordAnnotation = IgnoreAnnotation;
  halvane::AutoSeamOverride guard(ipc::ActorLayerSeam(), hooks);

  RefPtr<ipc::NodeController> controller = ipc::NodeController::CreateForTesting(
      ipc::ports::NodeName(0xB, 0xB), IPC::Channel::GetKind());
  RefPtr<ManualTarget> target = new ManualTarget();
  RefPtr<FuzzContent> content = new FuzzContent();
  RefPtr<FuzzParent> parent = new FuzzParent(content);
  auto [mine, theirs] = controller->CreateOwnedPortPair();
  (void)parent->Open(std::move(mine), bqID{}, ipc::EndpointProcInfo{4242, 3}, target);
  target->RunAll();

  const uint32_t number = uint32_t(aData[0] | aData[1] << 8) % 0x70;
  IPC::Message message(ipc::MSG_ROUTING_CONTROL,
                       (ipc::PBackgroundParent::kProtocolId << 16) | number, 0, 1);
  message.WriteBytes(aData + 2, uint32_t(aSize - 2));
  const int32_t result = parent->OnMessageReceived(message);
  target->RunAll();
  if (result == ipc::MsgProcessingError) HLV_RELEASE_ASSERT(parent->mKillReports > 0);
  parent->Close();
  target->RunAll();
  return 0;
}
