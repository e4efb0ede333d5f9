// Feeds arbitrary payloads to the DNS record readers: an address, a service record and a by-type
// record, each from the start of the payload. A record that reads must write again.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <memory>
#include <vector>

#include "vazazar/ipc/DNSRecordParams.h"

namespace {

IPC::Message* Received(const uint8_t* aData, size_t aSize) {
  std::vector<char> wire(IPC::Message::kHeaderSize + aSize);
  const uint32_t size = uint32_t(aSize);
  memcpy(wire.data(), &size, 4);
  if (aSize) memcpy(wire.data() + IPC::Message::kHeaderSize, aData, aSize);
  return IPC::Message::FromReceivedBytes(wire.data(), uint32_t(wire.size()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  // Reports of bad input go to the receiving actor, which would close the channel; here they
  // are only dropped.
  static halvane::AutoSeamOverride<IPC::MessageActorHooks>* sQuiet = [] {
    IPC::MessageActorHooks hooks = IPC::MessageActorSeam().Get();
    hooks.fatalError = [](halvane::ipc::IProtocol*, const char*) {};
    return new halvane::AutoSeamOverride<IPC::MessageActorHooks>(IPC::MessageActorSeam(), hooks);
  }();
  (void)sQuiet;
  // Any non-null actor: the quiet hook never looks at it.
  static char sActorStandIn;
  auto* actor = reinterpret_cast<halvane::ipc::IProtocol*>(&sActorStandIn);
  if (aSize > 1 << 16) return 0;
  std::unique_ptr<IPC::Message> message(Received(aData, aSize & ~size_t(3)));
  if (!message) return 0;
  IPC::Message out(1, 1);
  IPC::MessageWriter writer(out, actor);
  {
    IPC::MessageReader reader(*message, actor);
    halvane::net::NetAddr addr;
    if (IPC::ReadNetAddrParam(&reader, &addr)) IPC::WriteNetAddrParam(&writer, addr);
  }
  {
    IPC::MessageReader reader(*message, actor);
    halvane::net::SVCB record;
    if (IPC::ReadSVCBParam(&reader, &record)) IPC::WriteSVCBParam(&writer, record);
  }
  {
    IPC::MessageReader reader(*message, actor);
    halvane::net::IPCTypeRecord record;
    if (IPC::ReadIPCTypeRecordParam(&reader, &record))
      IPC::WriteIPCTypeRecordParam(&writer, record);
  }
  return 0;
}
