// Arbitrary messages into the parent end of the utility protocol from a peer that counts as a
// utility process: the first byte picks the message type (an ordinal of the protocol, or any
// type when it is 0xFF and the next four bytes give it), the rest is the payload. Whatever
// arrives, the parent never stops: a message that does not read ends only this connection.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>

#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/MessageChannel.h"
#include "ipc/glue/UtilityProcessParent.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

using namespace halvane;

namespace {

class Peer final : public ipc::ToplevelProtocolBase {
 public:
  Peer() : ipc::ToplevelProtocolBase("Peer", 206, ipc::ChildSide) {}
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
  uint32_t type = (206u << 16) | (aData[0] % 31);
  size_t offset = 1;
  if (aData[0] == 0xFF && aSize >= 5) {
    memcpy(&type, aData + 1, 4);
    offset = 5;
  }
  ipc::MessageChannelHooks hooks = ipc::GetMessageChannelHooks();
  hooks.endChildAfterProtocolError = EndChildNever;
  AutoSeamOverride guard(ipc::MessageChannelSeam(), hooks);

  RefPtr<ipc::UtilityProcessParent> parent = new ipc::UtilityProcessParent(nullptr);
  RefPtr<Peer> peer = new Peer();
  if (!parent->OpenWithinThread(peer, ipc::ParentSide)) return 0;
  parent->SetPeerProcInfo(ipc::EndpointProcInfo{0x7ffffff0, 5});
  auto message = std::make_unique<IPC::Message>(ipc::MSG_ROUTING_CONTROL, type, 0, 1);
  if (aSize > offset) message->WriteBytes(aData + offset, uint32_t(aSize - offset));
  (void)parent->HandleMessage(*message);  // every result is acceptable; stopping is not
  if (parent->CanSend()) parent->Close();
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  return 0;
}
