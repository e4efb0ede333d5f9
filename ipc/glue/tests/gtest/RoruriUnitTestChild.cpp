// The child side of the IPC unit tests, built only into the engine's unit-test variant
// ("vornix-gtest"): the process child of type 3. Its shell serves the host test requests on the
// child's initial port until the parent says quit or goes away.
#include <stdlib.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/glue/MessagePump.h"
#include "ipc/glue/ProcessChild.h"
#include "ipc/glue/tests/ChildHostTestSupport.h"
#include "platform/win/kernel32.h"

namespace halvane::ipc::test {
namespace {

std::unique_ptr<WaitedPort> sParentPort;
std::vector<std::string> sArguments;

// The unit-test child's shell: the requests of the host tests, on the main thread.
bqresult ServeHostRequests() {
  if (!sParentPort) return BQ_ERROR_FAILURE;
  for (;;) {
    std::unique_ptr<IPC::Message> request = sParentPort->Receive();
    if (!request) break;  // the parent went away
    std::unique_ptr<IPC::Message> answer;
    switch (request->type()) {
      case kHostPing:
        answer = Request(kHostPong, WordsOf(*request));
        break;
      case kHostArguments: {
        std::string joined;
        for (const std::string& arg : sArguments) joined += arg + "\n";
        answer = Request(kHostReport, TextWords(joined));
        break;
      }
      case kHostPid:
        answer = Request(kHostReport, {uint64_t(GetCurrentProcessId())});
        break;
      case kHostStopSelf:
        abort();
      default:
        sParentPort.reset();
        return BQ_OK;
    }
    if (!sParentPort->Send(std::move(answer))) break;
  }
  sParentPort.reset();
  return BQ_OK;
}

class RoruriUnitTestProcessChild final : public ProcessChild {
 public:
  using ProcessChild::ProcessChild;

  bool Init(int aArgc, char* aArgv[]) override {
    UntypedEndpoint endpoint = TakeInitialEndpoint();
    if (!endpoint.mChannelPort.IsValid()) return false;
    sArguments.assign(aArgv + 1, aArgv + aArgc);
    sParentPort = std::make_unique<WaitedPort>(std::move(endpoint.mChannelPort));
    EnginePumpHooks hooks = GetEnginePumpHooks();
    hooks.runAppShell = ServeHostRequests;
    SetEnginePumpHooks(hooks);
    return true;
  }
  void CleanUp() override { sParentPort.reset(); }
};

ProcessChild* MakeChild(IPC::ChannelHandle aChannel, int32_t aParentPid, const bqID& aChannelId) {
  return new RoruriUnitTestProcessChild(std::move(aChannel), aParentPid, aChannelId);
}

// Loading the unit-test engine makes its type-3 child available.
[[maybe_unused]] const bool kRegistered = [] {
  halvane::_roruritest::gMakeRoruriUnitTestProcessChild = MakeChild;
  return true;
}();

}  // namespace
}  // namespace halvane::ipc::test
