// Hand-written actors of the actor test protocol, shared by the actor tests and their child
// program: a top-level actor and managed actors that record their ActorDestroy calls, keep
// pending replies and hand received messages to a test's callback.
#ifndef IPC_GLUE_TESTS_ACTORTESTSUPPORT_H_
#define IPC_GLUE_TESTS_ACTORTESTSUPPORT_H_

#include <stdint.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/MessageParam.h"
#include "ipc/glue/PendingReplies.h"
#include "ipc/glue/ProtocolUtils.h"

namespace halvane::ipc::test {

// Message types of the actor test protocol (protocol number 0x7FF1 of the unit-test range).
constexpr uint32_t kActorTestProtocol = 0x7FF1u << 16;
enum ActorTestMessage : uint32_t {
  kRequest = kActorTestProtocol | 0x30,  // (n): answered by kReply
  kReply = kActorTestProtocol | 0x31,    // resolve flag, then n + 1
  kOtherReply = kActorTestProtocol | 0x32,
  kMakeTree = kActorTestProtocol | 0x33,   // child: registers A under the top, B under A, C under B
  kMakeShmem = kActorTestProtocol | 0x34,  // parent -> child: (shmem id, size) to read back
  kShmemBytes = kActorTestProtocol | 0x35,    // child -> parent: the bytes it read
  kPending = kActorTestProtocol | 0x36,       // child: a request it never answers
  kTreeReady = kActorTestProtocol | 0x37,     // child -> parent: the ids of A, B and C
  kHostileRoute = kActorTestProtocol | 0x38,  // parent -> child: (case) for a hostile message
};

// Actor types of the test protocols: inside the range of protocol numbers that endpoints carry.
constexpr uint32_t kTopType = 220;
constexpr uint32_t kManagedType = 221;
constexpr uint32_t kLeafType = 222;

inline const char* ReasonName(DestroyReason aReason) {
  switch (aReason) {
    case DestroyReason::ConstructionFailed:
      return "ConstructionFailed";
    case DestroyReason::Deleted:
      return "Deleted";
    case DestroyReason::AncestorDeleted:
      return "AncestorDeleted";
    case DestroyReason::OrderlyShutdown:
      return "OrderlyShutdown";
    case DestroyReason::AbnormalShutdown:
      return "AbnormalShutdown";
    case DestroyReason::EndpointDropped:
      return "EndpointDropped";
  }
  return "?";
}

// The record of one tree's hooks, in call order ("C AncestorDeleted").
struct DestroyLog {
  std::mutex mLock;
  std::condition_variable mChanged;
  std::vector<std::string> mEntries;
  void Add(const std::string& aEntry) {
    std::lock_guard<std::mutex> guard(mLock);
    mEntries.push_back(aEntry);
    mChanged.notify_all();
  }
  // For a tree on another thread: waits (a minute only catches hangs) for aCount entries.
  bool WaitForCount(size_t aCount) {
    std::unique_lock<std::mutex> guard(mLock);
    return mChanged.wait_for(guard, std::chrono::seconds(60),
                             [&] { return mEntries.size() >= aCount; });
  }
  std::vector<std::string> Entries() {
    std::lock_guard<std::mutex> guard(mLock);
    return mEntries;
  }
};

// What every test actor adds to its base.
template <class Base>
class Recording : public Base {
 public:
  template <class... Args>
  Recording(std::string aName, DestroyLog* aLog, std::vector<uint32_t> aManages, Args&&... aArgs)
      : Base(std::forward<Args>(aArgs)...),
        mName(std::move(aName)),
        mLog(aLog),
        mManages(std::move(aManages)) {}

  std::span<const uint32_t> ManagedProtocolList() const override { return mManages; }
  ManagedActorSet* ManagedSetFor(uint32_t aProtocolId) override {
    for (uint32_t managed : mManages) {
      if (managed == aProtocolId) return &mSets[aProtocolId];
    }
    return nullptr;
  }
  void RejectAllReplies(ResponseRejectReason aReason) override { mReplies.RejectAll(aReason); }
  void ActorDestroy(DestroyReason aReason) override {
    if (mLog) mLog->Add(mName + " " + ReasonName(aReason));
  }
  int32_t OnMessageReceived(const IPC::Message& aMessage) override {
    if (aMessage.type() == kReply || aMessage.type() == kOtherReply) {
      return mReplies.Deliver(this, aMessage);
    }
    if (mOnMessage) return mOnMessage(aMessage);
    return Base::OnMessageReceived(aMessage);
  }

  std::string mName;
  DestroyLog* mLog;
  std::vector<uint32_t> mManages;
  std::map<uint32_t, ManagedActorSet> mSets;
  PendingReplies mReplies;
  std::function<int32_t(const IPC::Message&)> mOnMessage;
};

class TestManaged : public Recording<IProtocol> {
 public:
  TestManaged(std::string aName, DestroyLog* aLog, uint32_t aType, Side aSide,
              std::vector<uint32_t> aManages = {})
      : Recording<IProtocol>(std::move(aName), aLog, std::move(aManages), aType, aSide) {}
};

class TestToplevel : public Recording<ToplevelProtocolBase> {
 public:
  TestToplevel(DestroyLog* aLog, Side aSide, const char* aName = "PActorTest")
      : Recording<ToplevelProtocolBase>("Top", aLog, {kManagedType}, aName, kTopType, aSide) {}
  void ProcessingError(int32_t aCode, const char* aReason) override {
    std::lock_guard<std::mutex> guard(mErrorLock);
    mErrors.push_back(std::to_string(aCode) + " " + aReason);
  }
  std::vector<std::string> Errors() {
    std::lock_guard<std::mutex> guard(mErrorLock);
    return mErrors;
  }
  void OnChannelError() override {
    ++mChannelErrors;
    Recording<ToplevelProtocolBase>::OnChannelError();
  }
  void OnChannelClose() override {
    ++mChannelCloses;
    Recording<ToplevelProtocolBase>::OnChannelClose();
  }
  int mChannelErrors = 0;
  int mChannelCloses = 0;

 private:
  std::mutex mErrorLock;
  std::vector<std::string> mErrors;
};

inline std::unique_ptr<IPC::Message> ActorMessage(ActorId aRoute, uint32_t aType,
                                                  std::vector<uint64_t> aWords = {}) {
  auto message = std::make_unique<IPC::Message>(aRoute, aType, 0, 1);
  IPC::MessageWriter writer(*message);
  for (uint64_t word : aWords) (void)writer.WriteUInt64(word);  // a fresh message has room
  return message;
}

// A reply as the receiving side writes it: resolve flag, then the words.
inline std::unique_ptr<IPC::Message> ReplyMessage(ActorId aRoute, uint32_t aType, int64_t aSeqno,
                                                  std::function<void(IPC::MessageWriter&)> aBody) {
  auto message = std::make_unique<IPC::Message>(aRoute, aType, 0, 1);
  message->set_seqno(aSeqno);
  IPC::MessageWriter writer(*message);
  aBody(writer);
  return message;
}

}  // namespace halvane::ipc::test

#endif  // IPC_GLUE_TESTS_ACTORTESTSUPPORT_H_
