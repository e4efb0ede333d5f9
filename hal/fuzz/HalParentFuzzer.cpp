// Messages from a content process into the parent side of the hardware abstraction protocol.
// Input: [ordinal][payload]; the ordinal picks the message type 0x590000 | ordinal (any of them,
// replies and unknown ones included), the payload is its body. The parent never stops, and after
// every message each observer list holds each observer once with no broadcast left open.
#include <stddef.h>
#include <stdint.h>

#include <memory>
#include <vector>

#include "hal/Hal.h"
#include "hal/sandbox/HalSandbox.h"
#include "ipc/generated/PTestMultiMgrsChild.h"
#include "ipc/generated/PTestMultiMgrsParent.h"
#include "ipc/generated/PTestShellChild.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "platform/hlvglue/Assertions.h"

namespace {

using halvane::hal_sandbox::HalChildActor;
using halvane::hal_sandbox::HalParentActor;
using halvane::hal_sandbox::PHalChild;
using halvane::hal_sandbox::PHalParent;

// A parent actor whose protocol errors are kept, as the parent keeps them for a child it then
// disconnects, instead of stopping this process.
class FuzzParent final : public HalParentActor {
 public:
  FuzzParent() : HalParentActor(5) {}
  void FatalError(const char*) override {}
};

class FuzzHost final : public halvane::ipc::test::PTestMultiMgrsParent {
 public:
  PHalParent* AllocPHalParent() override {
    mActor = new FuzzParent();
    return mActor;
  }
  void DeallocPHalParent(PHalParent* aActor) override { delete aActor; }
  void FatalError(const char*) override {}
  FuzzParent* mActor = nullptr;
};

class FuzzGuest final : public halvane::ipc::test::PTestMultiMgrsChild {
 public:
  PHalChild* AllocPHalChild() override { return new HalChildActor(); }
  void DeallocPHalChild(PHalChild* aActor) override { delete aActor; }
  // The stand-in content protocol also carries the test shell, which these tests never make.
  RefPtr<halvane::ipc::PTestShellChild> AllocPTestShellChild() override { return nullptr; }
};

void IgnoreAnnotation(const char*, const char*) {}

// The pair lives for the fuzzing run.
FuzzParent* Parent() {
  static FuzzParent* sParent = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    halvane::ipc::InstallActorLayer();
    halvane::MarkCurrentThreadAsMain();
    HLV_RELEASE_ASSERT(halvane::bqThreadManager::get().Init() == BQ_OK);
    halvane::ipc::StartIpcIoThreadParent();
    hal::InitHal();
    auto* host = new FuzzHost();
    auto* guest = new FuzzGuest();
    host->AddRef();
    guest->AddRef();
    HLV_RELEASE_ASSERT(host->OpenWithinThread(guest, halvane::ipc::ParentSide));
    HLV_RELEASE_ASSERT(guest->SendPHalConstructor() != nullptr);
    (void)halvane::SpinEventLoopUntil("fuzz", [&] { return host->mActor != nullptr; });
    return host->mActor;
  }();
  return sParent;
}

bool IsSynchronous(uint32_t aType) {
  return aType == PHalParent::Msg_GetCurrentBatteryInformation__ID ||
         aType == PHalParent::Msg_GetCurrentNetworkInformation__ID ||
         aType == PHalParent::Msg_GetWakeLockInfo__ID;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1 || aSize > 65536) return 0;
  FuzzParent* parent = Parent();
  halvane::ipc::ActorLayerHooks hooks = halvane::ipc::GetActorLayerHooks();
  hooks.recordAnnotation = IgnoreAnnotation;
  halvane::AutoSeamOverride guard(halvane::ipc::ActorLayerSeam(), hooks);

  const uint32_t type = (PHalParent::kProtocolId << 16) | aData[0];
  // Deleting the actor would end the run's one pair; the destructor message is left out.
  if (type == PHalParent::Msg___delete____ID) return 0;
  std::vector<uint8_t> body(aData + 1, aData + aSize);
  IPC::Message message(parent->Id(), type, 0, IsSynchronous(type) ? 0x21 : 0x01);
  IPC::MessageWriter writer(message);
  (void)writer.AppendRawBytes(body.data(), body.size());  // a growing message has room
  if (IsSynchronous(type)) {
    std::unique_ptr<IPC::Message> reply;
    (void)parent->OnMessageReceived(message, &reply);
  } else {
    (void)parent->OnMessageReceived(message);
  }
  (void)halvane::ProcessPendingEventsFor(nullptr, 64);
  HLV_RELEASE_ASSERT(hal::detail::ObserverListsAreSoundForTesting(), "an observer list is corrupt");
  return 0;
}
