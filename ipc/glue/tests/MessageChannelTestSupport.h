// Helpers of the message channel tests and their child program: the message types of the
// channel test protocol, a listener that records what the channel tells it, and message
// builders.
#ifndef IPC_GLUE_TESTS_MESSAGECHANNELTESTSUPPORT_H_
#define IPC_GLUE_TESTS_MESSAGECHANNELTESTSUPPORT_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/Message.h"
#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/MessageChannel.h"

namespace halvane::ipc::test {

// The channel test protocol: protocol number 0x7FF1 of the unit-test range, which the project
// keeps for its own tests (no generated protocol uses it).
constexpr uint32_t kTestProtocol = 0x7FF1u << 16;
enum ChannelTestMessage : uint32_t {
  kAsync = kTestProtocol | 1,  // carries a number
  kSync = kTestProtocol | 3,   // carries a number; the reply (kSync + 1) carries it doubled
  kSyncReply = kTestProtocol | 4,
  kOther = kTestProtocol | 5,  // a second type for the compression tables
  // Requests to the child program (asynchronous, answered by kChildReport where noted).
  kChildEcho = kTestProtocol | 0x10,  // (n): n asynchronous kAsync messages back, numbered 0..n-1
  kChildCallParent =
      kTestProtocol | 0x11,  // (x): a synchronous kSync(x) to the parent; kChildReport(reply)
  kChildHostile = kTestProtocol | 0x12,  // (case): sends the hostile message of the case
  kChildQuit = kTestProtocol | 0x13,     // closes the channel and exits 0
  kChildReport = kTestProtocol | 0x14,
  kChildRaceNested =
      kTestProtocol | 0x15,           // (level): a synchronous kSync at that level to the parent
  kChildPing = kTestProtocol | 0x16,  // (x): answered by kChildReport(x)
  kChildSink = kTestProtocol | 0x17,  // taken and dropped
};
constexpr int64_t kTestRoute = 1;

inline std::unique_ptr<IPC::Message> Make(uint32_t aType, std::vector<uint64_t> aWords = {},
                                          uint32_t aFlags = IPC::Message::NOT_NESTED) {
  auto message = std::make_unique<IPC::Message>(kTestRoute, aType, 0, aFlags);
  IPC::MessageWriter writer(*message);
  for (uint64_t word : aWords) (void)writer.WriteUInt64(word);  // a fresh message has room
  return message;
}

inline std::vector<uint64_t> Words(const IPC::Message& aMessage) {
  std::vector<uint64_t> words;
  IPC::MessageReader reader(aMessage);
  uint64_t word;
  while (reader.ReadUInt64(&word)) words.push_back(word);
  return words;
}

inline uint64_t FirstWord(const IPC::Message& aMessage) {
  std::vector<uint64_t> words = Words(aMessage);
  return words.empty() ? ~uint64_t(0) : words[0];
}

// Records every notification; a thread may wait for a condition over the record.
class TestListener : public MessageListener {
 public:
  struct Received {
    uint32_t mType;
    int64_t mSeqno;
    uint64_t mWord;
  };

  void OnChannelOpened() override {
    Note([&] { ++mOpened; });
  }
  void OnProcessingError(int32_t aCode, const char* aReason) override {
    Note([&] { mErrors.push_back(std::to_string(aCode) + " " + aReason); });
  }
  int32_t HandleMessage(const IPC::Message& aMessage) override {
    if (mOnMessage) {
      int32_t result = mOnMessage(aMessage);
      Note([&] { mReceived.push_back({aMessage.type(), aMessage.seqno(), FirstWord(aMessage)}); });
      return result;
    }
    Note([&] { mReceived.push_back({aMessage.type(), aMessage.seqno(), FirstWord(aMessage)}); });
    return mResult;
  }
  int32_t HandleSyncMessage(const IPC::Message& aMessage,
                            std::unique_ptr<IPC::Message>* aReply) override {
    Note([&] { mReceived.push_back({aMessage.type(), aMessage.seqno(), FirstWord(aMessage)}); });
    if (mOnSync) return mOnSync(aMessage, aReply);
    *aReply = Make(aMessage.type() + 1, {FirstWord(aMessage) * 2},
                   aMessage.nested_level() | IPC::Message::SYNC_BIT | IPC::Message::REPLY_BIT);
    return 0;
  }
  void OnChannelClose() override {
    Note([&] { ++mClosed; });
  }
  void OnChannelError() override {
    Note([&] { ++mErrored; });
  }
  bool OnReplyTimeout() override {
    bool answer = false;
    Note([&] { ++mTimeouts; });
    if (mOnTimeout) answer = mOnTimeout();
    return answer;
  }
  int32_t OtherPid() const override { return mOtherPid; }

  // Waits (up to a minute, which only catches hangs) until aCondition holds under the lock.
  bool WaitFor(const std::function<bool()>& aCondition) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, std::chrono::seconds(60), aCondition);
  }
  template <class F>
  auto Locked(F&& aFunction) {
    std::lock_guard<std::mutex> guard(mLock);
    return aFunction();
  }

  std::mutex mLock;
  std::condition_variable mChanged;
  int mOpened = 0;
  int mClosed = 0;
  int mErrored = 0;
  int mTimeouts = 0;
  std::vector<std::string> mErrors;
  std::vector<Received> mReceived;
  int32_t mResult = 0;
  int32_t mOtherPid = -1;
  std::function<int32_t(const IPC::Message&)> mOnMessage;
  std::function<int32_t(const IPC::Message&, std::unique_ptr<IPC::Message>*)> mOnSync;
  std::function<bool()> mOnTimeout;

 private:
  template <class F>
  void Note(F&& aChange) {
    std::lock_guard<std::mutex> guard(mLock);
    aChange();
    mChanged.notify_all();
  }
};

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_MESSAGECHANNELTESTSUPPORT_H_
