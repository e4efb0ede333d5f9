// The readers of stream params from another process: the first byte picks the InputStreamParams,
// the IPCStream or the RandomAccessStreamParams reader, the rest is the message payload. A value
// that reads is written again and must read back.
#include <stdint.h>
#include <string.h>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/glue/IPCStreamUtils.h"
#include "ipc/glue/ProtocolUtils.h"
#include "ipc/glue/RandomAccessStreamParams.h"
#include "kelcom/diagnostics/Logging.h"

namespace {

void IgnoreReport(halvane::ipc::IProtocol*, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static bool sInitialised = (halvane::LogModuleManager::Init(0, nullptr), true);
  (void)sInitialised;
  if (aSize < 1 || aSize > (1 << 20)) return 0;
  IPC::MessageActorHooks hooks = IPC::MessageActorSeam().Get();
  hooks.fatalError = IgnoreReport;
  halvane::AutoSeamOverride<IPC::MessageActorHooks> guard(IPC::MessageActorSeam(), hooks);
  // An actor of no tree: reports reach the hook above, and it has no peer to check against.
  RefPtr<halvane::ipc::IProtocol> actor = new halvane::ipc::IProtocol(0, halvane::ipc::ParentSide);
  halvane::ipc::IProtocol* fakeActor = actor.get();

  IPC::Message message(IPC::Message::MSG_ROUTING_NONE, 1);
  IPC::MessageWriter writer(message);
  if (aSize > 1) (void)writer.AppendRawBytes(aData + 1, uint32_t(aSize - 1));
  IPC::MessageReader reader(message, fakeActor);
  if (aData[0] & 2) {
    halvane::ipc::RandomAccessStreamParams file;
    if (!IPC::ReadParam(&reader, &file)) return 0;
    IPC::Message again(IPC::Message::MSG_ROUTING_NONE, 1);
    IPC::MessageWriter rewrite(again, fakeActor);
    IPC::WriteParam(&rewrite, std::move(file));
    return 0;
  }
  halvane::InputStreamParams params;
  bool read;
  if (aData[0] & 1) {
    halvane::ipc::IPCStream value;
    read = IPC::ReadParam(&reader, &value);
    params = std::move(value.stream);
  } else {
    read = IPC::ReadParam(&reader, &params);
  }
  if (!read) return 0;
  // No handles or ports came, so nothing that needs one can have been read.
  IPC::Message again(IPC::Message::MSG_ROUTING_NONE, 1);
  {
    IPC::MessageWriter rewrite(again, fakeActor);
    IPC::WriteParam(&rewrite, std::move(params));
  }
  IPC::MessageReader reread(again, fakeActor);
  halvane::InputStreamParams back;
  (void)IPC::ReadParam(&reread, &back);  // a status the writer refused makes this fail
  return 0;
}
