// The readers of every generated serialisable type. Input: [type selector][payload]; the selector
// picks the type in declaration order (modulo the count). A read never stops the process; when
// it succeeds, the value written again reads back and writes the same bytes once more.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <vector>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/GeneratedTypeHeaders.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/Assertions.h"

namespace ipc = halvane::ipc;

namespace {

void IgnoreAnnotation(const char*, const char*) {}

std::vector<uint8_t> Bytes(const IPC::Message& aMessage) { return IPC::testing::Payload(aMessage); }

template <class T>
void Check(const std::vector<uint8_t>& aPayload, ipc::IProtocol* aActor) {
  std::unique_ptr<IPC::Message> message(IPC::testing::MessageWithPayload(aPayload));
  IPC::MessageReader reader(*message, aActor);
  IPC::ReadResult<T> read = IPC::ReadParam<T>(&reader);
  if (!read.mOk) return;
  IPC::Message first(0, 1);
  IPC::MessageWriter writer(first, aActor);
  IPC::WriteParam(&writer, read.mValue);
  const std::vector<uint8_t> written = Bytes(first);
  std::unique_ptr<IPC::Message> again(IPC::testing::MessageWithPayload(written));
  IPC::MessageReader rereader(*again, aActor);
  IPC::ReadResult<T> reread = IPC::ReadParam<T>(&rereader);
  HLV_RELEASE_ASSERT(reread.mOk, "a written value does not read back");
  IPC::Message second(0, 1);
  IPC::MessageWriter rewriter(second, aActor);
  IPC::WriteParam(&rewriter, reread.mValue);
  HLV_RELEASE_ASSERT(Bytes(second) == written, "a value read back writes other bytes");
}

using Checker = void (*)(const std::vector<uint8_t>&, ipc::IProtocol*);

#define IPC_GENERATED_TYPE(T, NAME) &Check<T>,
constexpr Checker kCheckers[] = {
#include "ipc/generated/GeneratedTypeList.inc"
};
#undef IPC_GENERATED_TYPE

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  static const bool sLogging = [] {
    halvane::LogModuleManager::Init(0, nullptr);
    return true;
  }();
  (void)sLogging;
  if (aSize < 1 || aSize > 65536) return 0;
  ipc::ActorLayerHooks hooks = ipc::GetActorLayerHooks();
  hooks.recordAnnotation = IgnoreAnnotation;
  halvane::AutoSeamOverride guard(ipc::ActorLayerSeam(), hooks);
  IPC::testing::ReportCollector reports;  // readers report here instead of stopping
  const size_t count = sizeof(kCheckers) / sizeof(kCheckers[0]);
  std::vector<uint8_t> payload(aData + 1, aData + aSize);
  kCheckers[aData[0] % count](payload, reports.Actor());
  return 0;
}
