// The idle scheduler between child clients and the parent's services over one background
// connection within a thread: the shared counters, idle grants in arrival order within the
// limits, prioritised operations, the starvation round and collection slots.
#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "ipc/glue/BackgroundImpl.h"
#include "ipc/glue/IdleSchedulerChild.h"
#include "ipc/glue/IdleSchedulerParent.h"
#include "ipc/glue/IpcIoThread.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "platform/wardlock3/kerntime.h"

namespace halvane::ipc {
namespace {

class SchedulerEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    LogModuleManager::Init(0, nullptr);
    InstallActorLayer();
  }
};
[[maybe_unused]] ::testing::Environment* const kEnvironment =
    ::testing::AddGlobalTestEnvironment(new SchedulerEnvironment);

class TestParent final : public BackgroundParentActor {
 public:
  TestParent() : BackgroundParentActor(nullptr, false) {}
};
class TestChild final : public BackgroundChildActor {};

// A child process's client whose idle grants are recorded; like a real child it counts itself
// busy while it runs the idle work it was granted.
class RecordingClient final : public IdleSchedulerChild {
 public:
  void OnIdleTime(uint64_t aId, int64_t aBudget) override {
    mGrants.emplace_back(aId, aBudget);
    SetActive();
  }
  std::vector<std::pair<uint64_t, int64_t>> mGrants;
};

class IdleSchedulerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
    ASSERT_EQ(BQ_OK, bqTimerImpl::Startup());
    StartIpcIoThreadParent();
    mParent = new TestParent();
    mChild = new TestChild();
    ASSERT_TRUE(mParent->OpenWithinThread(mChild, ParentSide));
  }
  void TearDown() override {
    mClients.clear();
    mParent->Close();
    EXPECT_TRUE(SpinEventLoopUntil("close", [&] { return !mChild->CanSend(); }));
    mParent = nullptr;
    mChild = nullptr;
    StopIpcIoThreadParent();
    bqTimerImpl::Shutdown();
    // Every service is gone with its connection.
    EXPECT_EQ(0u, IdleSchedulerParent::ActiveCollections());
    EXPECT_EQ(0u, IdleSchedulerParent::ChildrenRunningPrioritizedOperations());
  }

  // A connected client with its counters mapped, on a machine of aProcessors processors.
  RecordingClient* Connect() {
    RefPtr<RecordingClient> client = new RecordingClient();
    EXPECT_TRUE(mChild->SendPIdleSchedulerConstructor(client));
    client->Init(nullptr);
    EXPECT_TRUE(SpinEventLoopUntil("counters", [&] { return client->HasCounters(); }));
    mClients.push_back(client);
    return client;
  }
  // Lets every message sent so far arrive, with a round trip through the parent.
  void Settle() {
    bool done = false;
    mChild->SendHasMIDIDevice([&](bool) { done = true; },
                              [&](ResponseRejectReason) { done = true; });
    EXPECT_TRUE(SpinEventLoopUntil("round trip", [&] { return done; }));
  }

  RefPtr<TestParent> mParent;
  RefPtr<TestChild> mChild;
  std::vector<RefPtr<RecordingClient>> mClients;
};

TEST_F(IdleSchedulerTest, ClientsMapTheCountersAndGetIdsFromTwo) {
  IdleSchedulerParent::SetProcessorCount(4);
  RecordingClient* first = Connect();
  RecordingClient* second = Connect();
  EXPECT_EQ(2u, first->ChildId());
  EXPECT_EQ(3u, second->ChildId());
  EXPECT_EQ(4, first->Counter(1)->load()) << "the idle-task limit";

  // Both map the same counters: a busy child is seen by the other and by the parent.
  first->SetActive();
  EXPECT_EQ(1, second->Counter(0)->load());
  EXPECT_EQ(1, IdleSchedulerParent::ActiveCount());
  EXPECT_EQ(1, first->Counter(2)->load());
  first->SetPaused();
  EXPECT_EQ(0, IdleSchedulerParent::ActiveCount());

  // A departing child's id is handed out again.
  EXPECT_TRUE(PIdleSchedulerChild::Send__delete__(first));
  RecordingClient* third = Connect();
  EXPECT_EQ(2u, third->ChildId());
}

TEST_F(IdleSchedulerTest, PausingTheLastSlotAsksForScheduling) {
  IdleSchedulerParent::SetProcessorCount(2);
  RecordingClient* a = Connect();
  RecordingClient* b = Connect();
  a->SetActive();
  b->SetActive();
  EXPECT_TRUE(b->SetPaused()) << "two busy of two allowed";
  EXPECT_FALSE(a->SetPaused());
}

TEST_F(IdleSchedulerTest, IdleGrantsFollowTheLimits) {
  struct Row {
    const char* name;
    uint32_t processors;
    bool otherRunsPrioritised;
    size_t grantedAtOnce;
  };
  const Row rows[] = {
      {"one processor: one at a time", 1, false, 1},
      {"two processors, one busy child: one more", 2, false, 1},
      {"one processor halved by a page load is none", 1, true, 0},
      {"four processors: all three", 4, false, 3},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    IdleSchedulerParent::SetProcessorCount(row.processors);
    RecordingClient* busy = Connect();
    if (row.processors == 2) busy->SetActive();
    if (row.otherRunsPrioritised) {
      EXPECT_TRUE(busy->SendRunningPrioritizedOperation());
    }
    std::vector<RecordingClient*> askers = {Connect(), Connect(), Connect()};
    // One after another, each arriving after the grants before it were taken up.
    for (size_t i = 0; i < askers.size(); ++i) {
      askers[i]->SendRequestIdleTime(10 + i, 1000);
      Settle();
    }
    size_t granted = 0;
    for (RecordingClient* asker : askers) granted += asker->mGrants.size();
    EXPECT_EQ(row.grantedAtOnce, granted);
    // Arrival order: the first asker is served first.
    if (granted) {
      ASSERT_EQ(1u, askers[0]->mGrants.size());
      EXPECT_EQ(std::make_pair(uint64_t(10), int64_t(1000)), askers[0]->mGrants[0]);
    }
    if (row.otherRunsPrioritised) {
      EXPECT_TRUE(busy->SendPrioritizedOperationDone());
      Settle();
      EXPECT_EQ(1u, askers[0]->mGrants.size()) << "served once the page load ends";
    }
    if (row.processors == 2) busy->SetPaused();
    for (RecordingClient* client : mClients) (void)PIdleSchedulerChild::Send__delete__(client);
    mClients.clear();
    Settle();
  }
}

TEST_F(IdleSchedulerTest, UsedIdleTimeServesTheNextInLine) {
  IdleSchedulerParent::SetProcessorCount(1);
  RecordingClient* first = Connect();
  RecordingClient* second = Connect();
  first->SendRequestIdleTime(1, 500);
  Settle();
  second->SendRequestIdleTime(2, 700);
  Settle();
  EXPECT_EQ(1u, first->mGrants.size());
  EXPECT_TRUE(second->mGrants.empty());
  // The first child counts as busy until it pauses, not merely until its budget is used.
  first->SendIdleTimeUsed(1);
  Settle();
  EXPECT_TRUE(second->mGrants.empty()) << "the one slot is still taken";
  EXPECT_TRUE(first->SetPaused());
  first->SendSchedule();
  Settle();
  ASSERT_EQ(1u, second->mGrants.size());
  EXPECT_EQ(std::make_pair(uint64_t(2), int64_t(700)), second->mGrants[0]);
}

TEST_F(IdleSchedulerTest, APageLoadingChildIsServedAtOnceAndTheStarvedGetTheirRound) {
  IdleSchedulerParent::SetProcessorCount(1);
  RecordingClient* loader = Connect();
  RecordingClient* waiter = Connect();
  RecordingClient* busy = Connect();
  busy->SetActive();  // the one slot is taken
  waiter->SendRequestIdleTime(5, 100);
  Settle();
  EXPECT_TRUE(waiter->mGrants.empty());
  EXPECT_FALSE(IdleSchedulerParent::HasStarvationTimer()) << "no spare slot, nothing to wait for";

  EXPECT_TRUE(loader->SendRunningPrioritizedOperation());
  loader->SendRequestIdleTime(6, 100);
  Settle();
  EXPECT_EQ(1u, loader->mGrants.size()) << "a child loading a page does not wait";
  EXPECT_TRUE(waiter->mGrants.empty());

  // With the slot free the waiter would be served; while the page loads the halved limit
  // holds it back, and the starvation round serves it.
  busy->SetPaused();
  loader->SendSchedule();
  Settle();
  EXPECT_TRUE(waiter->mGrants.empty());
  IdleSchedulerParent::RunStarvationCallbackForTesting();
  Settle();
  ASSERT_EQ(1u, waiter->mGrants.size());
  EXPECT_FALSE(IdleSchedulerParent::HasStarvationTimer());
  EXPECT_TRUE(loader->SendPrioritizedOperationDone());
  Settle();
}

TEST_F(IdleSchedulerTest, CollectionSlots) {
  ASSERT_EQ(BQ_OK,
            Preferences::SetIntValue("javascript.options.concurrent_multiprocess_gcs.max", 0));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue(
                       "javascript.options.concurrent_multiprocess_gcs.cpu_divisor", 4));
  IdleSchedulerParent::SetProcessorCount(8);
  RecordingClient* a = Connect();
  RecordingClient* b = Connect();
  RecordingClient* c = Connect();
  EXPECT_EQ(2u, IdleSchedulerParent::MaxCollections());

  std::vector<std::optional<bool>> answers(3);
  RecordingClient* clients[] = {a, b, c};
  for (size_t i = 0; i < 3; ++i) {
    clients[i]->MayGCNow()->Then(
        bqThreadManager::get().MainThread(), "test",
        [&answers, i](bool aMayGC) { answers[i] = aMayGC; },
        [&answers, i](ResponseRejectReason) { answers[i] = std::nullopt; });
  }
  // A second request while one is outstanding is answered no at once.
  std::optional<bool> again;
  a->MayGCNow()->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool aMayGC) { again = aMayGC; },
      [&](ResponseRejectReason) {});
  EXPECT_TRUE(SpinEventLoopUntil("answers", [&] { return answers[0] && answers[1] && again; }));
  EXPECT_EQ(false, again);
  EXPECT_EQ(true, answers[0]);
  EXPECT_EQ(true, answers[1]);
  Settle();
  EXPECT_FALSE(answers[2].has_value()) << "two collections at once on 8 processors";
  EXPECT_EQ(2u, IdleSchedulerParent::ActiveCollections());

  a->StartedGC();
  a->DoneGC();
  EXPECT_TRUE(SpinEventLoopUntil("third", [&] { return answers[2].has_value(); }));
  EXPECT_EQ(true, answers[2]);
  b->DoneGC();
  c->DoneGC();
  Settle();
  EXPECT_EQ(0u, IdleSchedulerParent::ActiveCollections());
}

TEST_F(IdleSchedulerTest, ADepartingChildGivesBackItsSlotsAndItsCount) {
  ASSERT_EQ(BQ_OK,
            Preferences::SetIntValue("javascript.options.concurrent_multiprocess_gcs.max", 1));
  IdleSchedulerParent::SetProcessorCount(8);
  RecordingClient* collecting = Connect();
  RecordingClient* asking = Connect();
  RecordingClient* next = Connect();
  std::optional<bool> first, second, third;
  collecting->MayGCNow()->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool aMay) { first = aMay; },
      [&](ResponseRejectReason) {});
  EXPECT_TRUE(SpinEventLoopUntil("first", [&] { return first.has_value(); }));
  asking->MayGCNow()->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool aMay) { second = aMay; },
      [&](ResponseRejectReason) { second = false; });
  Settle();
  EXPECT_FALSE(second.has_value());
  asking->SetActive();
  EXPECT_EQ(1, IdleSchedulerParent::ActiveCount());

  // The asking child goes while busy and waiting: its count leaves counter 0.
  EXPECT_TRUE(PIdleSchedulerChild::Send__delete__(asking));
  Settle();
  EXPECT_EQ(0, IdleSchedulerParent::ActiveCount());
  EXPECT_EQ(false, second);
  // The collecting child goes in the middle of its collection: its slot is free again.
  EXPECT_TRUE(PIdleSchedulerChild::Send__delete__(collecting));
  next->MayGCNow()->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool aMay) { third = aMay; },
      [&](ResponseRejectReason) {});
  EXPECT_TRUE(SpinEventLoopUntil("third", [&] { return third.has_value(); }));
  EXPECT_EQ(true, third);
  next->DoneGC();
  Settle();
  ASSERT_EQ(BQ_OK,
            Preferences::SetIntValue("javascript.options.concurrent_multiprocess_gcs.max", 0));
}

TEST_F(IdleSchedulerTest, TheStarvationTimerStartsWhileSomeoneWaitsWithASpareSlotAndEndsItself) {
  ASSERT_EQ(BQ_OK,
            Preferences::SetIntValue("javascript.options.concurrent_multiprocess_gcs.max", 1));
  ASSERT_EQ(BQ_OK, Preferences::SetIntValue("page_load.deprioritization_period", 1));
  IdleSchedulerParent::SetProcessorCount(8);
  RecordingClient* collecting = Connect();
  RecordingClient* waiting = Connect();
  std::optional<bool> first;
  collecting->MayGCNow()->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool aMay) { first = aMay; },
      [&](ResponseRejectReason) {});
  EXPECT_TRUE(SpinEventLoopUntil("first", [&] { return first.has_value(); }));
  EXPECT_FALSE(IdleSchedulerParent::HasStarvationTimer()) << "nobody waits";
  // The second collection waits while idle slots are spare: the timer runs and, finding no one
  // who waits for idle time, lets itself go.
  RefPtr<IdleSchedulerChild::MayGCPromise> second = waiting->MayGCNow();
  EXPECT_TRUE(
      SpinEventLoopUntil("timer", [&] { return IdleSchedulerParent::HasStarvationTimer(); }));
  EXPECT_TRUE(
      SpinEventLoopUntil("fired", [&] { return !IdleSchedulerParent::HasStarvationTimer(); }));
  collecting->DoneGC();
  bool answered = false;
  second->Then(
      bqThreadManager::get().MainThread(), "test", [&](bool) { answered = true; },
      [&](ResponseRejectReason) { answered = true; });
  EXPECT_TRUE(SpinEventLoopUntil("second", [&] { return answered; }));
  waiting->DoneGC();
  Settle();
  ASSERT_EQ(BQ_OK, Preferences::ClearUser("page_load.deprioritization_period"));
  ASSERT_EQ(BQ_OK, Preferences::ClearUser("javascript.options.concurrent_multiprocess_gcs.max"));
}

TEST_F(IdleSchedulerTest, TheFirstServiceMeasuresTheProcessorsOffItsThread) {
  ASSERT_EQ(BQ_OK, BackgroundEventTarget::StartBackgroundPools());
  IdleSchedulerParent::ForgetProcessorCountForTesting();
  RecordingClient* client = Connect();
  const int32_t processors = KT_GetNumberOfProcessors();
  ASSERT_GT(processors, 0);
  // One processor is assumed until the count arrives; then the limit and counter 1 follow it.
  EXPECT_TRUE(SpinEventLoopUntil(
      "count", [&] { return IdleSchedulerParent::MaxIdleTasks() == uint32_t(processors); }));
  EXPECT_EQ(processors, client->Counter(1)->load());
  BackgroundEventTarget::ShutdownBackgroundPools();
}

}  // namespace
}  // namespace halvane::ipc
