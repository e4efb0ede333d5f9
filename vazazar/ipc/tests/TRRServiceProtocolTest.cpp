// The TRR service between a parent and a socket-process end under a test top-level protocol:
// the constructor's values, the settings pushed down, the reports sent up with the topics the
// parent accepts, the connection information's wire form, and messages a side does not take.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/duvurova/src/common/tests/ParamTestSupport.h"
#include "ipc/generated/PDNSRequestChild.h"
#include "ipc/generated/PDNSRequestParent.h"
#include "ipc/generated/PNativeDNSResolverOverrideChild.h"
#include "ipc/generated/PTestManyChildAllocsChild.h"
#include "ipc/generated/PTestManyChildAllocsParent.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/ipc/TRRServiceActors.h"
#include "vazazar/protocol/http/bqHttpConnectionInfo.h"

namespace halvane::net {
namespace {

using Bytes = std::vector<uint8_t>;
using IPC::testing::Payload;
using ::halvane::ipc::MsgNotKnown;
using ::halvane::ipc::MsgProcessed;
using ::halvane::ipc::MsgProcessingError;

// GoogleTest runs a global environment's SetUp once before the first test, so the logging and
// actor layers are in place before any fixture opens a channel.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    ::halvane::ipc::InstallActorLayer();
  }
};
// GoogleTest takes ownership of the environment, so nothing here deletes it. The pointer exists
// only so that its initializer registers the environment before the tests run.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

bqCString CText(const std::string& aText) {
  bqCString text;
  text.AssignChars(aText.data(), aText.size());
  return text;
}

// RecordForce is a plain function and cannot capture a fixture, so the values it receives collect
// at file scope. SetUp clears them to keep one test's reports out of the next.
std::vector<bool> sForced;
void RecordForce(bool aForce) { sForced.push_back(aForce); }

// Fatal errors are collected instead of being handled by the base class, so a test can assert that
// none occurred.
class Parent final : public test::PTestManyChildAllocsParent {
 public:
  RefPtr<PDNSRequestParent> AllocPDNSRequestParent(const bqCString&, const bqCString&,
                                                   const int32_t&, const uint16_t&,
                                                   const DNSOriginAttributes&,
                                                   const DNSFlags&) override {
    return nullptr;
  }
  void FatalError(const char* aText) override { mFatal.push_back(aText); }
  std::vector<std::string> mFatal;
};

// The service arrives in two steps: AllocPTRRServiceChild creates the actor, and
// RecvPTRRServiceConstructor gives it the sent values through Init.
class Child final : public test::PTestManyChildAllocsChild {
 public:
  RefPtr<PDNSRequestChild> AllocPDNSRequestChild(const bqCString&, const bqCString&,
                                                 const int32_t&, const uint16_t&,
                                                 const DNSOriginAttributes&,
                                                 const DNSFlags&) override {
    return nullptr;
  }
  RefPtr<PTRRServiceChild> AllocPTRRServiceChild(const bool&, const bool&,
                                                 const std::vector<bqCString>&) override {
    // The child end keeps its own reference beside the returned one, so tests can call the
    // socket-side actor directly. TearDown has to drop it.
    mService = new SocketTRRServiceChild(nullptr, nullptr);
    return RefPtr<PTRRServiceChild>(mService.get());
  }
  RefPtr<PNativeDNSResolverOverrideChild> AllocPNativeDNSResolverOverrideChild() override {
    return nullptr;  // no resolver-override actors here
  }
  IPCResult RecvPTRRServiceConstructor(PTRRServiceChild* aActor, const bool& aCaptive,
                                       const bool& aParental,
                                       const std::vector<bqCString>& aSuffixes) override {
    // The downcast holds because AllocPTRRServiceChild above makes every actor of this protocol on
    // this end a SocketTRRServiceChild.
    static_cast<SocketTRRServiceChild*>(aActor)->Init(aCaptive, aParental, aSuffixes);
    mSuffixes = aSuffixes.size();
    return IPCResult::Ok();
  }
  RefPtr<SocketTRRServiceChild> mService;
  size_t mSuffixes = 0;
};

// Each test gets a fresh pair of ends on one thread, with the service actor already constructed on
// both sides. Messages arrive as events, so a test must spin or drain the event loop before it
// looks at the other end.
class TRRServiceProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sForced.clear();
    // The marking comes before the manager's Init. TearDown undoes the two in reverse, resetting
    // the manager before it unmarks the thread.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    ::halvane::ipc::StartIpcIoThreadParent();
    mParent = new Parent();
    mChild = new Child();
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ::halvane::ipc::ParentSide));
    mActor = new TRRServiceParentActor(RecordForce);
    // The send returns the actor it was given on success, so the comparison proves the constructor
    // was sent. The first test reads back these arguments: captive true, parental control false,
    // two suffixes.
    ASSERT_EQ(mParent->SendPTRRServiceConstructor(mActor, true, false,
                                                  {CText("corp.test"), CText("lan.test")}),
              mActor.get());
    ASSERT_TRUE(SpinEventLoopUntil("constructed", [&] { return mChild->mService != nullptr; }));
  }
  void TearDown() override {
    // The close is skipped when the channel is already down. The child learns of it through the
    // event loop, so the wait below must end before the references go.
    if (mParent->CanSend()) mParent->Close();
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    mActor = nullptr;
    mChild->mService = nullptr;  // each end holds its manager
    mParent = nullptr;
    mChild = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // drains the closing tasks
    ::halvane::ipc::StopIpcIoThreadParent();
    bqThreadManager& manager = bqThreadManager::get();
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    manager.ResetForTesting();
    detail::UnmarkCurrentThreadAsMain();
  }
  // Builds a message addressed to the parent's actor as if the child had sent it, with the topic
  // as its only parameter. This allows topics that the child's Observe would not send.
  std::unique_ptr<IPC::Message> ToParent(uint32_t aType, const std::string& aTopic) {
    auto message = std::make_unique<IPC::Message>(mActor->Id(), aType, 0, 1);
    IPC::MessageWriter writer(*message);
    IPC::WriteParam(&writer, CText(aTopic));
    return message;
  }

  RefPtr<Parent> mParent;
  RefPtr<Child> mChild;
  RefPtr<TRRServiceParentActor> mActor;
};

TEST_F(TRRServiceProtocolTest, TheConstructorAndThePushedSettingsReachTheSocketEnd) {
  // These values need no wait, because SetUp has already spun until the child's actor existed.
  EXPECT_TRUE(mChild->mService->CaptivePassed());
  EXPECT_FALSE(mChild->mService->ParentalControlEnabled());
  EXPECT_EQ(mChild->mSuffixes, 2u);
  ASSERT_TRUE(mActor->SendUpdateParentalControlEnabled(true));
  // Parental control started as false, so the wait can end only once the pushed message has been
  // handled.
  EXPECT_TRUE(SpinEventLoopUntil("parental", [&] {
    return mChild->mService->ParentalControlEnabled();
  }));
}

TEST_F(TRRServiceProtocolTest, ReportsFromTheSocketEnd) {
  ASSERT_TRUE(mChild->mService->SendSetConfirmationState(2));
  ASSERT_TRUE(mChild->mService->SendInitTRRConnectionInfo(true));
  // Waiting for the second report is enough: messages on one channel arrive in order, so the
  // confirmation state was stored before RecordForce ran.
  EXPECT_TRUE(SpinEventLoopUntil("reports", [&] { return !sForced.empty(); }));
  EXPECT_EQ(mActor->LastConfirmationState(), 2u);
  EXPECT_EQ(sForced, std::vector<bool>{true});

  const uint32_t notify = PTRRServiceParent::Msg_NotifyNetworkConnectivityServiceObservers__ID;
  // The parent takes a topic only with the socket-process suffix. The third row is the first one
  // without it and is answered with a processing error.
  const struct {
    const char* topic;
    int32_t result;
  } rows[] = {
      {"network:connectivity-service:ip-checks-complete-from-socket-process", MsgProcessed},
      {"network:connectivity-service:dns-checks-complete-from-socket-process", MsgProcessed},
      {"network:connectivity-service:ip-checks-complete", MsgProcessingError},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.topic);
    // Handing the message straight to the manager exposes the result code, which an ordinary send
    // would not return.
    EXPECT_EQ(mParent->HandleMessage(*ToParent(notify, row.topic)), row.result);
  }
}

TEST_F(TRRServiceProtocolTest, OnlyTheTwoCheckTopicsTravelUp) {
  // Observe returns false for a topic it does not forward. The two it takes are given here without
  // the suffix that the parent demands.
  EXPECT_FALSE(mChild->mService->Observe("network:link-status-changed"));
  EXPECT_TRUE(mChild->mService->Observe("network:connectivity-service:dns-checks-complete"));
  EXPECT_TRUE(mChild->mService->Observe("network:connectivity-service:ip-checks-complete"));
  // The parent takes the suffixed topics: the channel stays up.
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  EXPECT_TRUE(mActor->CanSend());
  EXPECT_TRUE(mParent->mFatal.empty());
}

TEST_F(TRRServiceProtocolTest, ConnectionInformationWithAndWithoutARecord) {
  bqHttpConnectionInfo* info =
      bqHttpConnectionInfo::Create("doh.test", 443, "h2", "", "", true, false);
  // The RefPtr must take its reference before the Release below. In the other order the count
  // could reach zero and the object would be gone.
  RefPtr<bqHttpConnectionInfo> held = info;
  info->Release();  // the reference Create added
  IPC::Message message(1, 1);
  IPC::MessageWriter writer(message);
  IPC::WriteParam(&writer, std::optional<HttpConnectionInfoCloneArgs>());
  // An absent record is four zero bytes, with no fields after them.
  EXPECT_EQ(Bytes({0, 0, 0, 0}), Payload(message));
  const HttpConnectionInfoCloneArgs args = CloneConnectionInfo(held);
  // The clone is a separate object, so the hash keys are compared and not the pointers.
  EXPECT_EQ(ConnectionInfoFromClone(args)->HashKey(), held->HashKey());
  EXPECT_TRUE(mActor->SendDefaultConnectionInfo(held));
  EXPECT_TRUE(mActor->SendDefaultConnectionInfo(nullptr));
  (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);
  // An open child after the drain shows that it could read both forms, the record and its absence.
  EXPECT_TRUE(mChild->mService->CanSend());
}

TEST_F(TRRServiceProtocolTest, MessagesASideDoesNotTake) {
  auto reply = std::make_unique<IPC::Message>(mChild->mService->Id(),
                                              PTRRServiceChild::Reply___delete____ID, 0, 1);
  // The two ends differ on the delete reply: the child does not know the message, while the parent
  // below counts it as processed.
  EXPECT_EQ(mChild->HandleMessage(*reply), MsgNotKnown);
  auto parentReply = std::make_unique<IPC::Message>(mActor->Id(),
                                                    PTRRServiceParent::Reply___delete____ID, 0, 1);
  EXPECT_EQ(mParent->HandleMessage(*parentReply), MsgProcessed);
}

}  // namespace
}  // namespace halvane::net
