// The process child's own state: the current object, the initial endpoint and the shutdown-state
// text, with the child's I/O thread started over one end of a fresh pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "ipc/glue/ProcessChild.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/StartupState.h"

namespace halvane::ipc {
namespace {

class TestProcessChild final : public ProcessChild {
 public:
  using ProcessChild::ProcessChild;
  bool Init(int, char*[]) override { return true; }
};

TEST(ProcessChild, KeepsTheEndpointAndTheShutdownStateWhileItLives) {
  LogModuleManager::Init(0, nullptr);
  IPC::ChannelHandle server;
  IPC::ChannelHandle client;
  ASSERT_TRUE(IPC::Channel::CreateRawPipe(&server, &client));
  halvane::startup::sOstrelChildID = 5;
  const bqID channelId = bqID::GenerateRandom();
  auto* child = new TestProcessChild(std::move(client), 100, channelId);
  EXPECT_EQ(ProcessChild::current(), child);
  EXPECT_EQ(child->ParentPid(), 100);

  UntypedEndpoint endpoint = child->TakeInitialEndpoint();
  EXPECT_TRUE(endpoint.mChannelPort.IsValid());
  EXPECT_TRUE(endpoint.mChannelId == channelId);
  EXPECT_EQ(endpoint.mMyProcInfo, (EndpointProcInfo{int32_t(getpid()), 5}));
  EXPECT_EQ(endpoint.mOtherProcInfo, (EndpointProcInfo{100, 0}));
  // The port is handed out once.
  EXPECT_FALSE(child->TakeInitialEndpoint().mChannelPort.IsValid());

  ProcessChild::AppendToIPCShutdownStateAnnotation("A");
  ProcessChild::AppendToIPCShutdownStateAnnotation("B");
  EXPECT_EQ(ProcessChild::IPCShutdownStateAnnotation(), " - A - B");

  endpoint = UntypedEndpoint();
  delete child;
  EXPECT_EQ(ProcessChild::current(), nullptr);
  EXPECT_EQ(ProcessChild::IPCShutdownStateAnnotation(), "");
  halvane::startup::sOstrelChildID = 0;
}

// Appends from several threads each land whole.
TEST(ProcessChild, ShutdownStateAppendsFromSeveralThreadsStayWhole) {
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([] {
      for (int i = 0; i < 100; ++i) ProcessChild::AppendToIPCShutdownStateAnnotation("Step");
    });
  }
  for (std::thread& thread : threads) thread.join();
  std::string expected;
  for (int i = 0; i < 400; ++i) expected += " - Step";
  EXPECT_EQ(ProcessChild::IPCShutdownStateAnnotation(), expected);
}

}  // namespace
}  // namespace halvane::ipc
