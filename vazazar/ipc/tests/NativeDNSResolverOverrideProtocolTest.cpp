// The native resolver's overrides sent from a parent-side override service to a socket-side
// receiver under a test top-level protocol: the argument checks before anything is queued, the
// queue that waits for the socket process and keeps the calls' order, and a failed launch.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "ipc/generated/PDNSRequestChild.h"
#include "ipc/generated/PDNSRequestParent.h"
#include "ipc/generated/PTRRServiceChild.h"
#include "ipc/generated/PTestManyChildAllocsChild.h"
#include "ipc/generated/PTestManyChildAllocsParent.h"
#include "ipc/glue/IpcIoThread.h"
#include "ipc/glue/ProtocolUtils.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "vazazar/dns/NativeDNSResolverOverride.h"
#include "vazazar/ipc/NativeDNSResolverOverrideActors.h"

namespace halvane::net {
namespace {

class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    ::halvane::ipc::InstallActorLayer();
  }
};
// Held in a constant so that the registration runs during static initialization; googletest
// deletes the environment.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Needed as the manager of the override actor. It takes no DNS requests, so its allocator returns
// null.
class Parent final : public test::PTestManyChildAllocsParent {
 public:
  RefPtr<PDNSRequestParent> AllocPDNSRequestParent(const bqCString&, const bqCString&,
                                                   const int32_t&, const uint16_t&,
                                                   const DNSOriginAttributes&,
                                                   const DNSFlags&) override {
    return nullptr;
  }
};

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
    return nullptr;
  }
  // Runs when the parent's constructor message arrives. The receiver applies the calls to the
  // process-wide override table, which Overridden reads.
  RefPtr<PNativeDNSResolverOverrideChild> AllocPNativeDNSResolverOverrideChild() override {
    mReceiver = new NativeDNSResolverOverrideReceiver(
        NativeDNSResolverOverride::GetOverrideSingleton());
    return RefPtr<PNativeDNSResolverOverrideChild>(mReceiver.get());
  }
  // Null until the constructor has arrived, which is what Launch waits for. The fixture has to
  // clear it, as manager and receiver would otherwise keep each other alive.
  RefPtr<NativeDNSResolverOverrideReceiver> mReceiver;
};

// Tells three cases apart: no entry gives the single text "(none)", an entry without addresses
// gives an empty list, and otherwise the addresses come back as text in their stored order.
std::vector<std::string> Overridden(const std::string& aHost) {
  RefPtr<AddrInfo> info;
  std::vector<std::string> texts;
  if (!NativeDNSResolverOverride::FindAddressOverride(aHost, NetAddr::kFamilyUnspec, 0, &info) ||
      !info) {
    return {"(none)"};
  }
  for (const NetAddr& addr : info->Addresses()) {
    std::string text;
    if (addr.ToAddressString(text)) texts.push_back(text);
  }
  return texts;
}

class NativeDNSResolverOverrideProtocolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    ::halvane::ipc::StartIpcIoThreadParent();
    // The table outlives a single test, so it is released here as well as in TearDown; entries
    // left over would look like calls that had arrived.
    NativeDNSResolverOverride::ReleaseSingleton();
    mParent = new Parent();
    mChild = new Child();
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ::halvane::ipc::ParentSide));
    // Created but not yet connected. Calls made on it before Launch go into its queue.
    mOverride = new NativeDNSResolverOverrideParent();
  }
  void TearDown() override {
    // Closes just the parent end. The child follows while the event loop runs, so the loop is run
    // before the references are dropped.
    if (mParent->CanSend()) mParent->Close();
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    mOverride = nullptr;
    mChild->mReceiver = nullptr;  // each end holds its manager
    mParent = nullptr;
    mChild = nullptr;
    (void)ProcessPendingEventsFor(nullptr, 0xFFFFFFFF);  // drains the closing tasks
    NativeDNSResolverOverride::ReleaseSingleton();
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
  // The socket process starts: the constructor goes out, then the queued calls.
  void Launch() {
    // The constructor must go first: the queued calls are messages of this actor, and the other
    // end can take them once it has a receiver.
    ASSERT_EQ(mParent->SendPNativeDNSResolverOverrideConstructor(mOverride), mOverride.get());
    mOverride->SocketProcessReady();
    // Waits for the receiver and not for the queued calls, so a test still has to wait for their
    // effect.
    ASSERT_TRUE(SpinEventLoopUntil("constructed", [&] { return mChild->mReceiver != nullptr; }));
  }

  RefPtr<Parent> mParent;
  RefPtr<Child> mChild;
  RefPtr<NativeDNSResolverOverrideParent> mOverride;
};

TEST_F(NativeDNSResolverOverrideProtocolTest, BadArgumentsAreRefusedBeforeAnythingIsQueued) {
  // The lambdas capture nothing, so they convert to the plain function pointer in the row and get
  // the override object as an argument.
  const struct {
    const char* name;
    bqresult (*call)(NativeDNSResolverOverrideParent*);
    bqresult result;
  } rows[] = {
      {"not an address",
       [](NativeDNSResolverOverrideParent* o) {
         // 300 does not fit into one part of an IPv4 address, so the text cannot be parsed.
         return o->AddIPOverride(bqCString("bad.test"), bqCString("300.1.1.1"));
       },
       BQ_ERROR_UNEXPECTED},
      {"empty canonical name",
       [](NativeDNSResolverOverrideParent* o) {
         return o->SetCnameOverride(bqCString("bad.test"), bqCString(""));
       },
       BQ_ERROR_UNEXPECTED},
      {"no address at all",
       [](NativeDNSResolverOverrideParent* o) {
         // "N/A" is accepted and makes an entry with no addresses, unlike the empty canonical name
         // above, which is refused.
         return o->AddIPOverride(bqCString("na.test"), bqCString("N/A"));
       },
       BQ_OK},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.call(mOverride), row.result);
  }
  Launch();
  // An empty list means that the entry exists. While it is missing, the helper returns the one
  // text "(none)", which is not empty. This call is the last of the three, so a queued bad.test
  // would have arrived before it.
  EXPECT_TRUE(SpinEventLoopUntil("applied", [] { return Overridden("na.test").empty(); }));
  EXPECT_EQ(Overridden("bad.test"), std::vector<std::string>{"(none)"});
}

TEST_F(NativeDNSResolverOverrideProtocolTest, CallsQueuedBeforeTheLaunchArriveInOrder) {
  ASSERT_EQ(mOverride->AddIPOverride(bqCString("a.test"), bqCString("192.0.2.5")), BQ_OK);
  ASSERT_EQ(mOverride->ClearHostOverride(bqCString("a.test")), BQ_OK);
  ASSERT_EQ(mOverride->AddIPOverride(bqCString("a.test"), bqCString("192.0.2.6")), BQ_OK);
  ASSERT_EQ(mOverride->AddIPOverride(bqCString("b.test"), bqCString("192.0.2.7")), BQ_OK);
  // Nothing has reached the table yet: the calls are waiting in the queue.
  EXPECT_EQ(Overridden("a.test"), std::vector<std::string>{"(none)"});
  Launch();
  // b.test was queued last, so once it shows up the three calls for a.test have been applied too.
  ASSERT_TRUE(SpinEventLoopUntil("applied", [] {
    return Overridden("b.test") == std::vector<std::string>{"192.0.2.7"};
  }));
  // Add .5, clear, add .6 leaves .6 alone. Had the clear arrived last, the result would be
  // "(none)".
  EXPECT_EQ(Overridden("a.test"), std::vector<std::string>{"192.0.2.6"});
  // After the launch a call goes out at once.
  ASSERT_EQ(mOverride->ClearOverrides(), BQ_OK);
  EXPECT_TRUE(SpinEventLoopUntil("cleared", [] {
    return Overridden("b.test") == std::vector<std::string>{"(none)"};
  }));
}

// After the failure the same object is launched normally, which shows that the queue is emptied
// and the object stays usable.
TEST_F(NativeDNSResolverOverrideProtocolTest, AFailedLaunchDropsTheQueuedCalls) {
  ASSERT_EQ(mOverride->AddIPOverride(bqCString("lost.test"), bqCString("192.0.2.8")), BQ_OK);
  mOverride->SocketProcessLaunchFailed();
  Launch();
  ASSERT_EQ(mOverride->AddIPOverride(bqCString("later.test"), bqCString("192.0.2.9")), BQ_OK);
  // later.test is sent after the launch. A lost.test still in the queue would have gone out ahead
  // of it, so its absence below is final and not a matter of waiting longer.
  ASSERT_TRUE(SpinEventLoopUntil("applied", [] {
    return Overridden("later.test") == std::vector<std::string>{"192.0.2.9"};
  }));
  EXPECT_EQ(Overridden("lost.test"), std::vector<std::string>{"(none)"});
}

// The receiver does not recognize the reply type of its own protocol's deletion, whereas the DNS
// request parent reports the corresponding reply as processed. The message goes directly to
// HandleMessage, so its result is there without running the loop.
TEST_F(NativeDNSResolverOverrideProtocolTest, TheDeletionReplyIsUnknownToTheReceiver) {
  Launch();
  auto reply = std::make_unique<IPC::Message>(
      mChild->mReceiver->Id(), PNativeDNSResolverOverrideChild::Reply___delete____ID, 0, 1);
  EXPECT_EQ(mChild->HandleMessage(*reply), ::halvane::ipc::MsgNotKnown);
}

}  // namespace
}  // namespace halvane::net
