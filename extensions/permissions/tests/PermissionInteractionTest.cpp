/*
 * Seeds a version 13 permission file with rows of different ages, then checks which permissions
 * the manager expires as unused and which interaction records it keeps. The fixture writes the
 * file, a fixed clock and two metric recorders in place before a test calls Start, so ages come
 * out as exact day counts. Expiry and orphan removal finish asynchronously, so the tests spin the
 * main thread until the promise settles. Results are then read from change notifications, lookups
 * or, after Stop, direct SQL.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "extensions/permissions/tests/PermissionTestSupport.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThread.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

namespace halvane::permissions::testing {
namespace {

constexpr int64_t kDay = 86400000;
// Day 1000 on the fake clock, far enough from zero that 391 days can be subtracted: the old rows
// land on day 609. It does not move during these tests.
std::atomic<int64_t> sNow{1000 * kDay};
int64_t Clock() { return sNow.load(); }

// The recorders are free functions, so they share this list. A distribution becomes "name=sample"
// and a counter "name[label]+amount", which lets a test compare whole entries as text.
std::vector<std::string> sMetrics;
void RecordDistribution(const char* aName, int64_t aSample) {
  sMetrics.push_back(std::string(aName) + "=" + std::to_string(aSample));
}
void RecordLabelled(const char* aName, const std::string& aLabel, uint32_t aAmount) {
  sMetrics.push_back(std::string(aName) + "[" + aLabel + "]+" + std::to_string(aAmount));
}

class PermissionInteractionTest : public PermissionTest {
 protected:
  // The base fixture must run first, since the hooks are read and the database is written on top
  // of what it prepares. Just two hook members are replaced; the others stay as they were.
  void SetUp() override {
    PermissionTest::SetUp();
    sMetrics.clear();
    PermissionManager::SetClockForTesting(Clock);
    PermissionHooks hooks = GetPermissionHooks();
    hooks.accumulateDistribution = RecordDistribution;
    hooks.addLabelledCounter = RecordLabelled;
    mMetricHooks.emplace(PermissionSeam(), hooks);
    const std::string old = std::to_string(sNow - 391 * kDay);
    const std::string recent = std::to_string(sNow - kDay);
    // old.com has an old interaction record and norow.com has none at all. c.com and d.com have
    // records just for attribute variants: c.com has an old and a recent one, d.com an old one.
    // Row 4 has a nonzero expireType and must not show up among the expired. The version is set to
    // 13, the current schema, so Start has nothing to migrate.
    ExecRaw(
        "CREATE TABLE hlv_perms ( id INTEGER PRIMARY KEY,origin TEXT,type TEXT,permission "
        "INTEGER,expireType INTEGER,expireTime INTEGER,modificationTime INTEGER);"
        "CREATE TABLE hlv_hosts ( id INTEGER PRIMARY KEY,host TEXT,type TEXT,permission "
        "INTEGER,expireType INTEGER,expireTime INTEGER,modificationTime INTEGER,"
        "isInBrowserElement INTEGER);"
        "CREATE TABLE hlv_origin_interactions ( origin TEXT PRIMARY KEY,lastInteractionTime "
        "INTEGER);"
        "INSERT INTO hlv_perms VALUES (1, 'https://old.com', 'camera', 1, 0, 0, " +
        old +
        ");"
        "INSERT INTO hlv_perms VALUES (2, 'https://norow.com', 'camera', 1, 0, 0, 0);"
        "INSERT INTO hlv_perms VALUES (3, 'https://old.com', '3rdPartyStorage^https://t.com', 1, "
        "0, 0, 0);"
        "INSERT INTO hlv_perms VALUES (4, 'https://old.com', 'geo', 1, 1, 0, 0);"
        "INSERT INTO hlv_perms VALUES (5, 'https://c.com', 'cookie', 1, 0, 0, 0);"
        "INSERT INTO hlv_perms VALUES (6, 'https://d.com', 'cookie', 1, 0, 0, 0);"
        "INSERT INTO hlv_origin_interactions VALUES ('https://old.com', " +
        old +
        ");"
        "INSERT INTO hlv_origin_interactions VALUES ('https://c.com^userContextId=2', " +
        old +
        ");"
        "INSERT INTO hlv_origin_interactions VALUES ('https://c.com^privateBrowsingId=1', " +
        recent +
        ");"
        "INSERT INTO hlv_origin_interactions VALUES ('https://d.com^userContextId=3', " +
        old +
        ");"
        "PRAGMA user_version = 13;");
  }
  void TearDown() override {
    // Undone in the reverse order of SetUp: the override set last goes first, before the base
    // fixture takes down its own state.
    mMetricHooks.reset();
    PermissionTest::TearDown();
  }
  // Resolving and rejecting both end the wait, so a return from here tells just that the expiry is
  // over. Whether it did the right thing is for the caller to check.
  void RunExpiry() {
    RefPtr<GenericPromise::Private> done = new GenericPromise::Private("test");
    mManager->ExpireUnusedPermissions(done);
    bool finished = false;
    bqCOMPtr<bqIThread> main;
    ASSERT_EQ(GetMainThreadInto(getter_AddRefs(main)), BQ_OK);
    done->Then(
        main, "test", [&](bool) { finished = true; }, [&](bqresult) { finished = true; });
    ASSERT_TRUE(SpinEventLoopUntil("expiry", [&] { return finished; }));
  }
  // Optional, so that the override begins in SetUp and ends in TearDown instead of living as long
  // as the fixture object.
  std::optional<halvane::AutoSeamOverride<PermissionHooks>> mMetricHooks;
};

TEST_F(PermissionInteractionTest, UnusedPermissionsExpire) {
  struct Row {
    const char* mName;
    bool mEnabled;
    // Null leaves the preference alone, so the built-in list of types applies.
    const char* mTypes;
    std::vector<std::string> mRemoved;
  } rows[] = {
      {"disabled", false, nullptr, {}},
      {"default types",
       true,
       nullptr,
       {"https://old.com camera", "https://old.com 3rdPartyStorage^https://t.com",
        "https://d.com cookie"}},
      {"blank before the type", true, " camera", {}},
  };
  // The rows share the one file seeded in SetUp: the disabled row must leave everything in place,
  // because the default row after it expects three removals.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    ASSERT_EQ(Preferences::SetBoolValue("permissions.expireUnused.enabled", row.mEnabled), BQ_OK);
    if (row.mTypes) {
      ASSERT_EQ(Preferences::SetCStringValue("permissions.expireUnusedTypes",
                                             bqDependentCString(row.mTypes)),
                BQ_OK);
    }
    Start();
    // Drops whatever loading the file reported, so that the counts below cover the expiry alone.
    mChanges.clear();
    sMetrics.clear();
    RunExpiry();
    std::vector<std::string> removed;
    for (const Change& c : mChanges) {
      EXPECT_EQ(c.mWord, "deleted");
      removed.push_back(c.mOrigin + " " + c.mType);
    }
    // Both sides are sorted because the order in which permissions expire does not matter here.
    std::sort(removed.begin(), removed.end());
    std::vector<std::string> expected = row.mRemoved;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    // Each expired permission records three metrics: three removals give nine entries, and a run
    // that removes nothing must record none.
    EXPECT_EQ(sMetrics.size(), 3 * expected.size());
    if (!expected.empty()) {
      // An origin without an interaction record is not taken as unused, so its permission stays.
      EXPECT_EQ(Test("https://norow.com", "camera"), 1u);
      bool found = false;
      for (const std::string& m : sMetrics) {
        // Day 1000 less day 609 gives 391, exact because the clock stands still.
        found = found || m == "permissions.unusedPermissionAgeAtExpiry=391";
      }
      EXPECT_TRUE(found);
    }
    Stop();
    // Without this the next row with null types would use this row's list instead of the default.
    ASSERT_EQ(Preferences::ClearUser("permissions.expireUnusedTypes"), BQ_OK);
  }
}

// A reload queues a task that takes the monitor ahead of the interaction read: the expiry must
// not wait for the read while holding the monitor.
TEST_F(PermissionInteractionTest, ExpiryBehindAQueuedReload) {
  ASSERT_EQ(Preferences::SetBoolValue("permissions.expireUnused.enabled", true), BQ_OK);
  Start();
  mChanges.clear();
  // The expiry is requested straight after this, with no turn of the event loop in between, so it
  // meets the reload still under way.
  ASSERT_EQ(mManager->Observe(nullptr, "testonly-reload-permissions-from-disk", nullptr), BQ_OK);
  RunExpiry();
  EXPECT_EQ(Test("https://norow.com", "camera"), 1u);
  EXPECT_EQ(Test("https://old.com", "camera"), 0u);
}

// The first half checks who gets an interaction record, the second which records count as orphans.
// The cookie permissions of c.com and d.com are stored under the plain origin, yet they keep the
// records of the attribute variants alive.
TEST_F(PermissionInteractionTest, OrphanRecordsAndInteractionUpdates) {
  Start();
  ASSERT_EQ(mManager->UpdateLastInteractionForPrincipal(P("https://lonely.com")), BQ_OK);
  ASSERT_EQ(mManager->UpdateLastInteractionForPrincipal(P("https://pb.com", 1)), BQ_OK);
  ASSERT_EQ(mManager->UpdateLastInteractionForPrincipal(SystemPrincipal()), BQ_OK);
  // Stopping first lets the SQL below see the finished writes.
  Stop();
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hlv_origin_interactions WHERE origin LIKE '%lonely%'"),
            std::vector<std::string>{"1"});
  EXPECT_EQ(Query("SELECT COUNT(*) FROM hlv_origin_interactions WHERE origin LIKE '%pb.com%'"),
            std::vector<std::string>{"0"});
  Start();
  RefPtr<GenericPromise> promise;
  ASSERT_EQ(mManager->RemoveOrphanedInteractionRecords(&promise), BQ_OK);
  bool finished = false;
  bqCOMPtr<bqIThread> main;
  ASSERT_EQ(GetMainThreadInto(getter_AddRefs(main)), BQ_OK);
  promise->Then(
      main, "test", [&](bool) { finished = true; }, [&](bqresult) { finished = true; });
  ASSERT_TRUE(SpinEventLoopUntil("orphans", [&] { return finished; }));
  Stop();
  // lonely.com has no permission; the attribute variants of c.com and d.com stay.
  EXPECT_EQ(Query("SELECT origin FROM hlv_origin_interactions ORDER BY origin"),
            (std::vector<std::string>{"https://c.com^privateBrowsingId=1",
                                      "https://c.com^userContextId=2",
                                      "https://d.com^userContextId=3", "https://old.com"}));
}

}  // namespace
}  // namespace halvane::permissions::testing
