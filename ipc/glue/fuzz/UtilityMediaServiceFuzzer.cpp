// Arbitrary messages from a utility process into the browser's end of the utility media service:
// the first byte picks the message type (an ordinal of the protocol, or any type when it is 0xFF
// and the next four bytes give it) and the kind whose actor receives it, the rest is the payload.
// Whatever arrives, the browser never stops: a message that does not read ends only this
// connection.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/UtilityMediaServiceChild.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

using namespace halvane;

namespace {

class Peer final : public ipc::ToplevelProtocolBase {
 public:
  Peer() : ipc::ToplevelProtocolBase("Peer", 205, ipc::ParentSide) {}
};

void EndChildNever(int32_t) {}

bool Initialise() {
  LogModuleManager::Init(0, nullptr);
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return false;
  ipc::InstallActorLayer();
  ipc::StartIpcIoThreadParent();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sReady = Initialise();
  if (!sReady || aSize < 1 || aSize > 8192) return 0;
  uint32_t type = (205u << 16) | (aData[0] % 10);
  size_t offset = 1;
  if (aData[0] == 0xFF && aSize >= 5) {
    memcpy(&type, aData + 1, 4);
    offset = 5;
  }
  const auto kind = static_cast<ipc::SandboxingKind>((aData[0] >> 4) % 3);
  ipc::MessageChannelHooks hooks = ipc::GetMessageChannelHooks();
  hooks.endChildAfterProtocolError = EndChildNever;
  AutoSeamOverride guard(ipc::MessageChannelSeam(), hooks);

  RefPtr<ipc::UtilityMediaServiceChild> child = ipc::UtilityMediaServiceChild::GetSingleton(kind);
  RefPtr<Peer> peer = new Peer();
  if (!child || !child->OpenWithinThread(peer, ipc::ChildSide)) return 0;
  child->SetPeerProcInfo(ipc::EndpointProcInfo{0x7ffffff0, 5});
  auto message = std::make_unique<IPC::Message>(ipc::MSG_ROUTING_CONTROL, type, 0, 1);
  if (aSize > offset) message->WriteBytes(aData + offset, uint32_t(aSize - offset));
  (void)child->HandleMessage(*message);  // every result is acceptable; stopping is not
  if (child->CanSend()) child->Close();
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  ipc::UtilityMediaServiceChild::ResetForTesting();
  return 0;
}
