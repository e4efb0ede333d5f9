// The readers of endpoints, managed endpoints, actor references and Shmem parameters, for a
// top-level actor of either side with a few registered actors, a reservation and a segment,
// over arbitrary payloads with arbitrary attached handles and ports. Input: [side and reader
// selector][handle count][port count] then the payload. Whatever a reader accepts names this
// tree's own state: a live actor of the tree, a newly reserved id of the peer's sign, or a
// segment of the table no larger than it is; failures end nothing but the read.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "ipc/duvurova/src/common/Channel.h"
#include "ipc/glue/Endpoint.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"
#include "platform/win/kernel32.h"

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
      (void)next->Run();  // the actor layer's runnables always succeed
    }
  }
  std::vector<RefPtr<bqIRunnable>> mQueue;

 private:
  ~ManualTarget() = default;
};
BQ_IMPL_ISUPPORTS(ManualTarget, bqISerialEventTarget, bqIEventTarget)

constexpr uint32_t kManaged = 221;
const uint32_t kManagedList[] = {kManaged};

class FuzzToplevel final : public ipc::ToplevelProtocolBase {
 public:
  explicit FuzzToplevel(ipc::Side aSide) : ToplevelProtocolBase("PFuzzActors", 220, aSide) {}
  std::span<const uint32_t> ManagedProtocolList() const override { return kManagedList; }
  ipc::ManagedActorSet* ManagedSetFor(uint32_t aProtocolId) override {
    return aProtocolId == kManaged ? &mSet : nullptr;
  }
  // A bad read ends only the read here.
  void FatalError(const char*) override {}
  ipc::ManagedActorSet mSet;
};

void IgnoreAnnotation(const char*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInitialised = (halvane::LogModuleManager::Init(0, nullptr), true);
  (void)sInitialised;
  if (aSize < 3 || aSize > 4096) return 0;
  ipc::InstallActorLayer();
  ipc::ActorLayerHooks hooks = ipc::GetActorLayerHooks();
  hooks.recordAnnotation = IgnoreAnnotation;
  halvane::AutoSeamOverride guard(ipc::ActorLayerSeam(), hooks);

  const ipc::Side side = (aData[0] & 1) ? ipc::ChildSide : ipc::ParentSide;
  const uint8_t reader = (aData[0] >> 1) % 5;
  RefPtr<ipc::NodeController> controller = ipc::NodeController::CreateForTesting(
      ipc::ports::NodeName(0xC, 0xC), IPC::Channel::GetKind());
  RefPtr<ManualTarget> target = new ManualTarget();
  RefPtr<FuzzToplevel> top = new FuzzToplevel(side);
  auto [mine, theirs] = controller->CreateOwnedPortPair();
  (void)top->Open(std::move(mine), bqID{}, ipc::EndpointProcInfo{4242, 3}, target);
  target->RunAll();

  std::vector<RefPtr<ipc::IProtocol>> actors;
  for (int i = 0; i < 3; ++i) {
    RefPtr<ipc::IProtocol> actor = new ipc::IProtocol(kManaged, side);
    HLV_RELEASE_ASSERT(actor->SetManagerAndRegister(top));
    actors.push_back(actor);
  }
  actors[1]->TearDownActorTree(ipc::DestroyReason::Deleted);
  const ipc::ActorId peerSign = side == ipc::ParentSide ? -1 : 1;
  HLV_RELEASE_ASSERT(top->TryReserveActorId(5 * peerSign));
  ipc::Shmem shmem;
  std::unique_ptr<IPC::Message> control;
  HLV_RELEASE_ASSERT(top->SharedSegments().CreateSharedSegment(100, &shmem, &control));

  IPC::Message message(1, 0x7FF10033, 0, 1);
  bqTArray<IPC::MessageHandle> handles;
  for (uint8_t i = 0; i < aData[1] % 4; ++i) {
    handles.AppendElement(halvane::UniqueFileHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr)));
  }
  message.ReplaceHandles(std::move(handles));
  for (uint8_t i = 0; i < aData[2] % 3; ++i) {
    auto [a, b] = controller->CreateOwnedPortPair();
    message.AttachPort(std::make_unique<ipc::OwnedPortAttachment>(std::move(a)));
  }
  message.WriteBytes(aData + 3, uint32_t(aSize - 3));
  IPC::MessageReader in(message, top);

  switch (reader) {
    case 0: {
      ipc::IProtocol* actor = nullptr;
      if (IPC::ReadActorParam(&in, &actor) && actor) {
        HLV_RELEASE_ASSERT(actor == actors[0] || actor == actors[2]);
      }
      break;
    }
    case 1: {
      ipc::ManagedEndpoint endpoint;
      if (ipc::ManagedEndpoint::Read(&in, &endpoint) && endpoint.IsPresent()) {
        HLV_RELEASE_ASSERT(endpoint.Id() * peerSign > 0);
        HLV_RELEASE_ASSERT(endpoint.ActorType() < ipc::kLastProtocolId);
        HLV_RELEASE_ASSERT(!top->TryReserveActorId(endpoint.Id()));
        HLV_RELEASE_ASSERT(top->Lookup(endpoint.Id()) == nullptr);
      }
      break;
    }
    case 2: {
      ipc::UntypedEndpoint endpoint;
      (void)ipc::ReadUntypedEndpoint(&in, &endpoint);  // any result; nothing may stop
      break;
    }
    case 3: {
      ipc::Shmem read;
      if (ipc::ReadShmemParam(&in, top->SharedSegments(), &read) && read.IsReadable()) {
        HLV_RELEASE_ASSERT(read.Id() == shmem.Id() && read.Size() <= shmem.Segment()->Size());
      }
      break;
    }
    case 4: {
      std::optional<halvane::UniqueFileHandle> handle;
      (void)IPC::ReadOptionalFileHandle(&in, &handle);  // any result; nothing may stop
      break;
    }
  }
  target->RunAll();
  top->Close();
  target->RunAll();
  return 0;
}
