// The largest message a peer channel sends, and the stop one byte beyond it (kept apart from the
// thread-sanitized tests for the quarter gigabyte each side holds).
#include <gtest/gtest.h>

#include <stdlib.h>

#include "ipc/glue/tests/PeerChannelTestSupport.h"
#include "kelcom/diagnostics/Logging.h"

namespace halvane::ipc::test {
namespace {

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { LogModuleManager::Init(0, nullptr); }
};
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

std::unique_ptr<IPC::Message> MessageOfTotalSize(uint32_t aSize) {
  auto message = std::make_unique<IPC::Message>(1, 0x103);
  uint32_t payload = aSize - IPC::Message::kHeaderSize;
  char* block = static_cast<char*>(calloc(1, payload));
  message->WriteAdoptedBlock(block, payload, payload);
  return message;
}

TEST_F(PeerChannelTest, TheLargestMessageIsSentAndOneByteMoreStopsTheProcess) {
  Start(mLink);
  mLink->mPeer->SendMessage(MessageOfTotalSize(PeerChannel::kMaximumMessageSize));
  ASSERT_TRUE(mLink->mFarListener.WaitForMessages(1));
  auto received = mLink->mFarListener.Take();
  EXPECT_EQ(received->size(), PeerChannel::kMaximumMessageSize);
  received.reset();
  EXPECT_DEATH(mLink->mPeer->SendMessage(MessageOfTotalSize(PeerChannel::kMaximumMessageSize + 1)),
               "HLV_CRASH\\(IPC message size is too large\\)");
}

}  // namespace
}  // namespace halvane::ipc::test
