#include "ipc/glue/tests/gtest/DataPipeTestChild.h"

#include <memory>
#include <vector>

#include "ipc/glue/MessagePump.h"
#include "ipc/glue/tests/DataPipeTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::ipc::test {
namespace {

std::unique_ptr<WaitedPort> sPipeParent;
bool sThreadsStarted = false;

std::unique_ptr<IPC::Message> Serve(IPC::Message& aRequest, bqIEventTarget* aMain) {
  IPC::MessageReader reader(aRequest);
  uint64_t words[3] = {0, 0, 0};
  switch (aRequest.type()) {
    case kPipeFill: {
      RefPtr<DataPipeSender> sender;
      if (!ReadDataPipeSender(&reader, &sender)) return Request(kPipeReport, {0});
      for (uint64_t& word : words) (void)reader.ReadUInt64(&word);  // missing words stay 0
      const bool written = WritePattern(sender, words[0], uint32_t(words[1]), aMain);
      (void)sender->CloseWithStatus(bqresult(uint32_t(words[2])));  // closing cannot fail
      return Request(kPipeReport, {written ? 1u : 0u});
    }
    case kPipeDrain: {
      RefPtr<DataPipeReceiver> receiver;
      if (!ReadDataPipeReceiver(&reader, &receiver)) return Request(kPipeReport, {});
      for (int i = 0; i < 2; ++i) (void)reader.ReadUInt64(&words[i]);  // missing words stay 0
      uint64_t bytes = 0;
      bool inOrder = false;
      const bqresult status =
          ReadPattern(receiver, uint32_t(words[0]), &bytes, &inOrder, aMain, words[1]);
      return Request(kPipeReport, {bytes, inOrder ? 1u : 0u, uint64_t(uint32_t(status))});
    }
    default:
      return nullptr;
  }
}

bqresult ServeDataPipeRequests() {
  RefPtr<bqIThread> main;
  if (BQ_FAILED(GetMainThreadInto(getter_AddRefs(main)))) return BQ_ERROR_FAILURE;
  while (sPipeParent) {
    std::unique_ptr<IPC::Message> request = ReceiveCarrying(*sPipeParent);
    if (!request) break;  // the parent went away
    std::unique_ptr<IPC::Message> answer = Serve(*request, main);
    if (!answer || !SendCarrying(*sPipeParent, std::move(answer))) break;
  }
  sPipeParent.reset();
  return BQ_OK;
}

}  // namespace

bool InitDataPipeTestChild(OwnedPort aParentPort) {
  MarkCurrentThreadAsMain();
  if (BQ_FAILED(bqThreadManager::get().Init())) return false;
  sThreadsStarted = true;
  sPipeParent = std::make_unique<WaitedPort>(std::move(aParentPort));
  EnginePumpHooks hooks = GetEnginePumpHooks();
  hooks.runAppShell = ServeDataPipeRequests;
  SetEnginePumpHooks(hooks);
  return true;
}

void CleanUpDataPipeTestChild() {
  sPipeParent.reset();
  if (!sThreadsStarted) return;
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  bqThreadManager::get().Shutdown();
}

}  // namespace halvane::ipc::test
