// The vacuum scheduler: the participant index across days, the 30-day rhythm, refusals, page
// sizes, in-memory databases, the notifications and a failed vacuum.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "modules/libpref/store/Preferences.h"
#include "storage/VacuumScheduler.h"
#include "storage/tests/EncryptionTestSupport.h"

namespace halvane::storage::testing {
namespace {

// A fixed clock lets the tests compare stored timestamps exactly and place others to the second.
// The value fits the int32_t that integer preferences hold.
constexpr int32_t kNow = 1800000000;

class Participant final : public hlvIStorageVacuumParticipant {
  BQ_DECL_ISUPPORTS

 public:
  explicit Participant(hlvIStorageAsyncConnection* aConnection) : mConnection(aConnection) {}
  bqresult GetExpectedDatabasePageSize(int32_t* aSize) override {
    *aSize = mPageSize;
    return BQ_OK;
  }
  bqresult GetUseIncrementalVacuum(bool* aIncremental) override {
    *aIncremental = false;
    return BQ_OK;
  }
  bqresult GetDatabaseConnection(hlvIStorageAsyncConnection** aConnection) override {
    // The local copy takes a reference of its own and forget() hands it to the caller, so the
    // participant keeps its connection.
    RefPtr<hlvIStorageAsyncConnection> connection = mConnection;
    *aConnection = connection.forget();
    return BQ_OK;
  }
  bqresult OnBeginVacuum(bool* aGranted) override {
    // Counts the question, not the vacuum: a participant that refuses has been asked too.
    ++mBegins;
    *aGranted = mGrant;
    return BQ_OK;
  }
  bqresult OnEndVacuum(bool aSucceeded) override {
    mEnds.push_back(aSucceeded);
    return BQ_OK;
  }
  RefPtr<hlvIStorageAsyncConnection> mConnection;
  int32_t mPageSize = 0;
  bool mGrant = true;
  int mBegins = 0;
  std::vector<bool> mEnds;

 private:
  ~Participant() = default;
};
BQ_IMPL_ISUPPORTS(Participant, hlvIStorageVacuumParticipant)

class TopicRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS

 public:
  bqresult Observe(bqISupports* aSubject, const char* aTopic, const char16_t* aData) override {
    std::string data;
    for (const char16_t* c = aData; c && *c; ++c) data += char(*c);
    // Builds "topic data", with " (subject)" added if there is one. Comparing whole entries
    // therefore also proves that no subject was passed.
    mSeen.push_back(std::string(aTopic) + " " + data + (aSubject ? " (subject)" : ""));
    return BQ_OK;
  }
  std::vector<std::string> mSeen;

 private:
  ~TopicRecorder() = default;
};
BQ_IMPL_ISUPPORTS(TopicRecorder, bqIObserver)

bool sAutomation = false;

class VacuumSchedulerTest : public EncryptedStorageTest {
 protected:
  void SetUp() override {
    EncryptedStorageTest::SetUp();
    SetEncryptionPreference(false);
    Preferences::ResetForTesting();
    ASSERT_TRUE(Preferences::InitStaticMembers());
    sAutomation = false;
    // The hook reads sAutomation each time it is called, so a test can switch it between two
    // passes.
    mHooks = new halvane::AutoSeamOverride<VacuumSchedulerHooks>(
        VacuumSchedulerSeam(), {.isInAutomation = [] { return sAutomation; },
                                .nowSeconds = [] { return kNow; }});
    mScheduler = VacuumScheduler::GetOrCreate();
    ASSERT_TRUE(mScheduler);
    mTopics = new TopicRecorder();
    bqCOMPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
    for (const char* topic : {"vacuum-begin", "vacuum-end", "vacuum-skip"}) {
      ASSERT_EQ(observers->AddObserver(mTopics, topic, false), BQ_OK);
    }
    // Registered here by the fixture, so that the notification sent by DailyPass reaches the
    // scheduler.
    ASSERT_EQ(observers->AddObserver(mScheduler, "idle-daily", false), BQ_OK);
  }
  void TearDown() override {
    // Closing waits on main-thread events, so it has to happen before the base fixture ends that
    // thread.
    for (RefPtr<Participant>& participant : mParticipants) {
      CloseConnection(participant->mConnection);
    }
    mParticipants.clear();
    // The fixture lets go of the scheduler before deleting the hooks that stand in for its clock.
    mScheduler = nullptr;
    mTopics = nullptr;
    delete mHooks;
    Preferences::ResetForTesting();
    EncryptedStorageTest::TearDown();
  }

  // A participant over a file with free pages ("" for an in-memory database).
  RefPtr<Participant> AddParticipant(const std::string& aLeaf) {
    RefPtr<hlvIStorageConnection> db = aLeaf.empty() ? OpenMemory() : OpenFile(aLeaf);
    EXPECT_TRUE(db);
    EXPECT_EQ(db->ExecuteSimpleSQL(bqCString("PRAGMA page_size = 4096")), BQ_OK);
    // Each of the 40 rows of 3000 bytes fills a page of 4096, so deleting them leaves about 40
    // free pages for a vacuum to reclaim.
    EXPECT_EQ(db->ExecuteSimpleSQL(bqCString(
                  "CREATE TABLE t (v); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 "
                  "FROM n WHERE i < 40) INSERT INTO t SELECT randomblob(3000) FROM n; "
                  "DELETE FROM t")),
              BQ_OK);
    RefPtr<Participant> participant = new Participant(db);
    mParticipants.push_back(participant);
    return participant;
  }
  void CloseConnection(hlvIStorageAsyncConnection* aConnection) {
    RefPtr<RecordingCompletion> closed = new RecordingCompletion();
    // A refused close has no completion to wait for.
    if (aConnection->AsyncClose(closed) == BQ_OK) {
      EXPECT_TRUE(SpinUntil([&] { return closed->mCalls == 1; }));
    }
  }
  // Runs one daily pass and waits for the vacuum it started, if any.
  void DailyPass() {
    std::vector<RefPtr<hlvIStorageVacuumParticipant>> list(mParticipants.begin(),
                                                           mParticipants.end());
    // Replaces the whole list before each pass, so participants a test has dropped are not visited
    // again.
    mScheduler->SetParticipantsForTesting(list);
    bqCOMPtr<bqIObserverService> observers = services::GetObserverServiceInstance();
    ASSERT_EQ(observers->NotifyObservers(nullptr, "idle-daily", nullptr), BQ_OK);
    // Waits until every vacuum-begin has its vacuum-end. If no vacuum started, both counts are
    // zero and the wait is over at once.
    ASSERT_TRUE(SpinUntil([&] {
      int begins = 0;
      size_t ends = 0;
      for (const std::string& seen : mTopics->mSeen) {
        begins += seen.rfind("vacuum-begin", 0) == 0;
        ends += seen.rfind("vacuum-end", 0) == 0;
      }
      return size_t(begins) == ends;
    }));
  }
  int32_t Index() { return Preferences::GetIntOr("storage.vacuum.last.index", -1); }

  halvane::AutoSeamOverride<VacuumSchedulerHooks>* mHooks = nullptr;
  RefPtr<VacuumScheduler> mScheduler;
  RefPtr<TopicRecorder> mTopics;
  std::vector<RefPtr<Participant>> mParticipants;
};

TEST_F(VacuumSchedulerTest, TheIndexWalksTheParticipants) {
  ASSERT_EQ(Preferences::SetIntValue("storage.vacuum.last.index", 3), BQ_OK);
  DailyPass();
  EXPECT_EQ(Index(), 0) << "no participants";

  // With three participants a stored index of 2 or 1 starts at that participant, while 5 lies past
  // the end and starts at 0.
  struct Row {
    int32_t mStored;
    size_t mStarted;
  } rows[] = {{2, 2}, {5, 0}, {1, 1}};
  for (const Row& row : rows) {
    for (RefPtr<Participant>& participant : mParticipants) {
      CloseConnection(participant->mConnection);
    }
    mParticipants.clear();
    mTopics->mSeen.clear();
    for (int i = 0; i < 3; ++i) {
      // The time of the last vacuum is stored under the file's name. A name reused from an earlier
      // row would count as vacuumed just now and be passed over, so the stored index is part of
      // the name: p2-0.sqlite, then p5-0.sqlite.
      AddParticipant("p" + std::to_string(row.mStored) + "-" + std::to_string(i) + ".sqlite");
    }
    ASSERT_EQ(Preferences::SetIntValue("storage.vacuum.last.index", row.mStored), BQ_OK);
    DailyPass();
    for (size_t i = 0; i < 3; ++i) {
      // One pass starts a single vacuum, so the other two participants are not even asked.
      EXPECT_EQ(mParticipants[i]->mBegins, i == row.mStarted ? 1 : 0) << row.mStored << " " << i;
    }
    // The index stays on the participant that was vacuumed and does not move on to the next.
    EXPECT_EQ(Index(), int32_t(row.mStarted));
    EXPECT_EQ(mParticipants[row.mStarted]->mEnds, std::vector<bool>{true});
  }
}

TEST_F(VacuumSchedulerTest, ThirtyDaysBetweenVacuumsAndRefusalsMoveOn) {
  RefPtr<Participant> recent = AddParticipant("recent.sqlite");
  RefPtr<Participant> refusing = AddParticipant("refusing.sqlite");
  RefPtr<Participant> due = AddParticipant("due.sqlite");
  // Thirty days are 30 * 86400 = 2592000 seconds. This one is a second short of that and must
  // wait, while the next has exactly reached it and is due. The refusing one has no stored time,
  // which counts as due.
  ASSERT_EQ(Preferences::SetIntValue("storage.vacuum.last.recent.sqlite", kNow - 2591999), BQ_OK);
  ASSERT_EQ(Preferences::SetIntValue("storage.vacuum.last.due.sqlite", kNow - 2592000), BQ_OK);
  refusing->mGrant = false;
  sAutomation = true;
  DailyPass();
  EXPECT_EQ(recent->mBegins, 0);
  EXPECT_EQ(refusing->mBegins, 1);
  EXPECT_EQ(due->mBegins, 1);
  EXPECT_EQ(due->mEnds, std::vector<bool>{true});
  EXPECT_EQ(Index(), 2);
  EXPECT_EQ(Preferences::GetIntOr("storage.vacuum.last.due.sqlite", 0), kNow);
  EXPECT_EQ(mTopics->mSeen,
            (std::vector<std::string>{"vacuum-skip recent.sqlite", "vacuum-skip refusing.sqlite",
                                      "vacuum-begin due.sqlite", "vacuum-end due.sqlite"}));
  // Without automation no skip is announced.
  sAutomation = false;
  mTopics->mSeen.clear();
  // No vacuum begins either: due.sqlite now carries kNow, recent.sqlite is still a second short,
  // and the third refuses again.
  DailyPass();
  EXPECT_EQ(mTopics->mSeen, std::vector<std::string>{});
}

TEST_F(VacuumSchedulerTest, PageSizesMemoryDatabasesAndFailures) {
  RefPtr<Participant> memory = AddParticipant("");
  RefPtr<Participant> odd = AddParticipant("odd.sqlite");
  // SQLite page sizes are powers of two, so 3000 cannot be applied. The vacuum is expected to
  // succeed all the same and leave the page size at 4096.
  odd->mPageSize = 3000;
  sAutomation = true;
  DailyPass();
  // An in-memory database is passed over before its participant is asked.
  EXPECT_EQ(memory->mBegins, 0);
  EXPECT_EQ(odd->mEnds, std::vector<bool>{true});
  EXPECT_EQ(mTopics->mSeen.front(), "vacuum-skip :memory:");
  RefPtr<hlvIStorageConnection> oddConnection;
  // The participant holds the asynchronous interface, while QueryColumn needs the synchronous one
  // of the same object.
  ASSERT_EQ(CallQueryInterface(odd->mConnection.get(), getter_AddRefs(oddConnection)), BQ_OK);
  EXPECT_EQ(QueryColumn(oddConnection, "PRAGMA page_size"), std::vector<std::string>{"4096"});

  // A vacuum that cannot start is a failed one: logged, announced, and the timestamp stays.
  RefPtr<Participant> late = AddParticipant("late.sqlite");
  // Points at the participant just added, the third, so the pass begins there and not with the two
  // before it.
  ASSERT_EQ(Preferences::SetIntValue("storage.vacuum.last.index", 2), BQ_OK);
  mTopics->mSeen.clear();
  // From this phase on AsyncVacuum returns BQ_ERROR_ABORT, so the vacuum fails after the
  // participant has agreed to it.
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::AppShutdownConfirmed);
  DailyPass();
  // Cleared before the teardown closes the connections.
  detail::ResetAppShutdownForTesting();
  EXPECT_EQ(late->mEnds, std::vector<bool>{false});
  // The default of -1 comes back, so no time was stored and the database stays due.
  EXPECT_EQ(Preferences::GetIntOr("storage.vacuum.last.late.sqlite", -1), -1);
  EXPECT_EQ(mTopics->mSeen,
            (std::vector<std::string>{"vacuum-begin late.sqlite", "vacuum-end late.sqlite"}));
  EXPECT_NE(CapturedLog().find("Vacuum failed on 'late.sqlite' with error BQ_ERROR_ABORT - code "
                               "80004004"),
            std::string::npos);
  // The walk went past the last of three participants, which leaves 3. As the 5 in the first test
  // shows, an index past the end starts again at 0.
  EXPECT_EQ(Index(), 3) << "nothing started";
}

}  // namespace
}  // namespace halvane::storage::testing
