// A reference to a tab actor (PBrowser) that may not be null, as the hardware abstraction
// protocol's vibration requests carry it. It travels as an actor reference; a null reference
// fails with "unexpected null value", and so does an actor of another protocol.
#ifndef IPC_GENERATED_BROWSERACTORREF_H_
#define IPC_GENERATED_BROWSERACTORREF_H_

#include "ipc/glue/ParamTraits.h"
#include "ipc/glue/ProtocolMessageUtils.h"
#include "ipc/glue/ProtocolUtils.h"

namespace halvane::hal_sandbox {

// The protocol id of PBrowser.
constexpr uint32_t kBrowserProtocolId = 33;

struct BrowserActorRef {
  halvane::ipc::IProtocol* mActor = nullptr;  // borrowed; the tab actor lives in the actor tree
};

}  // namespace halvane::hal_sandbox

namespace IPC {

template <>
struct ParamTraits<halvane::hal_sandbox::BrowserActorRef> {
  static void Write(MessageWriter* aWriter, const halvane::hal_sandbox::BrowserActorRef& aValue) {
    WriteActorParam(aWriter, aValue.mActor);
  }
  static bool Read(MessageReader* aReader, halvane::hal_sandbox::BrowserActorRef* aResult) {
    halvane::ipc::IProtocol* actor = nullptr;
    if (!ReadActorParam(aReader, &actor)) return false;
    if (!actor || actor->GetProtocolId() != halvane::hal_sandbox::kBrowserProtocolId) {
      aReader->FatalError("unexpected null value");
      return false;
    }
    aResult->mActor = actor;
    return true;
  }
};

}  // namespace IPC

#endif  // IPC_GENERATED_BROWSERACTORREF_H_
