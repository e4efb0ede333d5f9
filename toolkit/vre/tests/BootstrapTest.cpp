// The bootstrap object: once per process, its table, and the SQLite lifetime it owns.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <stdlib.h>

#include "platform/hlvglue/HlvMemory.h"
#include "platform/hlvglue/TimeStamp.h"
#include "toolkit/vre/BootstrapImpl.h"
#include "toolkit/vre/ProcessType.h"
#include "toolkit/vre/StartupTimeline.h"
#include "toolkit/vre/tests/FreshProcess.h"

using namespace halvane;

namespace {

// Each test that takes the bootstrap object runs IN_FRESH_PROCESS: it may be made only once.

TEST(BootstrapDeathTest, SecondGetBootstrapStops) {
  EXPECT_DEATH(
      {
        Bootstrap* first = nullptr;
        VRE_GetBootstrap(&first);
        Bootstrap* second = nullptr;
        VRE_GetBootstrap(&second);
      },
      "HLV_RELEASE_ASSERT\\(!sBootstrapInitialized\\)");
}

TEST(BootstrapDeathTest, SecondSQLiteLifetimeStops) {
  EXPECT_DEATH(
      {
        Bootstrap* bootstrap = nullptr;
        VRE_GetBootstrap(&bootstrap);
        AutoSQLiteLifetime another;
      },
      "HLV_CRASH\\(multiple instances of AutoSQLiteLifetime constructed!\\)");
}

TEST(BootstrapDeathTest, ConfiguresSQLiteAndShutsItDownOnDispose) {
  IN_FRESH_PROCESS({
    EXPECT_EQ(AutoSQLiteLifetime::GetInitResult(), SQLITE_MISUSE) << "nothing configured yet";
    Bootstrap* bootstrap = nullptr;
    VRE_GetBootstrap(&bootstrap);
    ASSERT_NE(bootstrap, nullptr);
    EXPECT_EQ(AutoSQLiteLifetime::GetInitResult(), SQLITE_OK);
    // SQLite now allocates through the engine's methods.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(db, "CREATE TABLE t(x); INSERT INTO t VALUES (1);", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(db);
    // A configuration after initialisation is refused: the methods are in place for good.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_SINGLETHREAD), SQLITE_MISUSE);
    bootstrap->ops->Dispose(bootstrap);
    EXPECT_EQ(AutoSQLiteLifetime::GetInitResult(), SQLITE_OK);
    // Shut down, SQLite takes configuration again.
    EXPECT_EQ(sqlite3_config(SQLITE_CONFIG_SINGLETHREAD), SQLITE_OK);
  });
}

TEST(BootstrapDeathTest, OperationsForwardInTheirSlots) {
  IN_FRESH_PROCESS({
    Bootstrap* bootstrap = nullptr;
    VRE_GetBootstrap(&bootstrap);
    const BootstrapOps* ops = bootstrap->ops;
    TimeStamp stamp = TimeStamp::Now();
    ops->RecordTimelineEvent(bootstrap, StartupMilestones::START, stamp.RawTicks());
    EXPECT_EQ(StartupMilestones::Get(StartupMilestones::START), stamp);
    ops->RecordTimelineEvent(bootstrap, StartupMilestones::MAX_EVENT_ID, 1);  // ignored

    setenv("HLV_SEPARATE_CHILD_PROCESS", "1", 1);
    EXPECT_STREQ(ops->EnableSameExecutableChildren(bootstrap), "1");
    EXPECT_TRUE(ChildUsesSeparateExecutable(PROCESS_TYPE_CONTENT));

    char program[] = "orlest";
    char* argv[] = {program, nullptr};
    ChildData data = {nullptr, nullptr};
    EXPECT_EQ(ops->InitChildProcess(bootstrap, 1, argv, &data), uint32_t(BQ_ERROR_INVALID_ARG));

    // The deleting destructor without the free flag leaves the memory to the caller.
    ops->Destroy(bootstrap, 0);
    EXPECT_EQ(AutoSQLiteLifetime::GetInitResult(), SQLITE_OK);
    free(bootstrap);
  });
}

TEST(BootstrapDeathTest, ReplacesAndDisposesAnObjectAlreadyInTheSlot) {
  IN_FRESH_PROCESS({
    // A stand-in object whose Dispose notes that it ran.
    static bool sDisposed = false;
    static BootstrapOps sOps = {};
    sOps.Dispose = [](Bootstrap*) { sDisposed = true; };
    static Bootstrap sOld = {&sOps};
    Bootstrap* slot = &sOld;
    VRE_GetBootstrap(&slot);
    EXPECT_NE(slot, &sOld);
    EXPECT_TRUE(sDisposed);
    slot->ops->Dispose(slot);
  });
}

void RunWithoutApplicationData() {
  char program[] = "orlest";
  char* argv[] = {program, nullptr};
  BootstrapSettings settings = {nullptr, nullptr, nullptr};
  RunEngineMain(1, argv, &settings);
}

TEST(EngineMainDeathTest, RunWithoutApplicationDataStops) {
  EXPECT_DEATH(RunWithoutApplicationData(), "HLV_RELEASE_ASSERT\\(aConfig.appDataPath\\)");
}

TEST(EngineMainDeathTest, CompiledInApplicationDataNeedsNoFile) {
  IN_FRESH_PROCESS({
    StaticEngineAppData data = {};
    data.vendor = "Halvane";
    data.name = "Quillfin";
    data.buildID = "b7";
    data.copyright = "(c) Halvane";
    char program[] = "orlest";
    char option[] = "--full-version";
    char* argv[] = {program, option, nullptr};
    BootstrapSettings settings = {nullptr, &data, nullptr};
    testing::internal::CaptureStdout();
    EXPECT_EQ(RunEngineMain(2, argv, &settings), 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "Halvane Quillfin 3.0.3 b7 20261126091336 , (c) Halvane\n");
  });
}

TEST(SQLiteMemory, GoodSizeIsTheAllocatorsClassButAtLeastEight) {
  // The heap's smallest block holds 24 bytes, so SQLite plans every small block at that size.
  struct {
    int mSize;
    int mGood;
  } const kCases[] = {{0, 24}, {1, 24}, {8, 24}, {9, 24}, {25, 40}, {1000, 1000}, {1001, 1016}};
  for (const auto& c : kCases) {
    EXPECT_EQ(detail::SQLiteRoundup(c.mSize), c.mGood) << c.mSize;
    EXPECT_EQ(size_t(detail::SQLiteRoundup(c.mSize)), malloc_good_size(size_t(c.mSize)));
  }
}

}  // namespace
