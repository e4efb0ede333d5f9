/*
 * Runs the permission manager against a real database file and checks three things: what lookups
 * answer, which change notifications arrive and which rows reach the disk. A change counts at once
 * for lookups but is written by a database thread, so the tests call Flush or Stop before they
 * read the file. Restart shows what has been kept, since session and private browsing permissions
 * do not come back after it. Preferences that shape the start, such as the defaults URL, are set
 * before Start.
 */
#include <dirent.h>
#include <gtest/gtest.h>

#include <atomic>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "extensions/permissions/tests/PermissionTestSupport.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"

namespace halvane::permissions::testing {
namespace {

using PM = bqIPermissionManager;
using PermissionManagerTest = PermissionTest;

bqDependentCString T(const char* aType) { return bqDependentCString(aType); }

// Read by the manager's database thread as well.
std::atomic<int64_t> sNow{1'000'000};
// Time stands still until a test moves sNow, so an expiry time can be hit exactly.
int64_t FixedClock() { return sNow.load(); }

// Adds a permanent, a session and a private browsing permission. All three are accepted, but just
// the permanent one may end up in hlv_perms.
TEST_F(PermissionManagerTest, FirstStartCreatesTheFileAndPermissionsPersist) {
  Start();
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://example.com"), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_NEVER, 0),
            BQ_OK);
  ASSERT_EQ(mChanges.size(), 1u);
  EXPECT_EQ(mChanges[0].mWord, "added");
  EXPECT_EQ(mChanges[0].mOrigin, "https://example.com");
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://s.com"), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_SESSION, 0),
            BQ_OK);
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://pb.com", 1), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_NEVER, 0),
            BQ_OK);
  Flush();
  EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"13"});
  EXPECT_EQ(Query("SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"),
            (std::vector<std::string>{"hlv_hosts", "hlv_origin_interactions", "hlv_perms"}));
  // The stored numbers are ALLOW_ACTION, EXPIRE_NEVER and no expiry time.
  EXPECT_EQ(Query("SELECT origin, type, permission, expireType, expireTime FROM hlv_perms"),
            std::vector<std::string>{"https://example.com|geo|1|0|0"});
  // Interactions are recorded whatever the expiry, but never for private browsing.
  EXPECT_EQ(Query("SELECT origin FROM hlv_origin_interactions ORDER BY origin"),
            (std::vector<std::string>{"https://example.com", "https://s.com"}));

  Restart();
  EXPECT_EQ(Test("https://example.com", "geo"), PM::ALLOW_ACTION);
  // The ordinary lookup lets a subdomain inherit from example.com; the exact one does not.
  EXPECT_EQ(Test("https://a.example.com", "geo"), PM::ALLOW_ACTION);
  EXPECT_EQ(TestExact("https://a.example.com", "geo"), PM::UNKNOWN_ACTION);
  EXPECT_EQ(Test("https://s.com", "geo"), PM::UNKNOWN_ACTION);
  // A value no lookup here returns, so a call that left the result untouched would be noticed.
  uint32_t capability = 9;
  ASSERT_EQ(mManager->TestPermissionFromPrincipal(P("https://pb.com", 1), T("geo"), &capability),
            BQ_OK);
  EXPECT_EQ(capability, PM::UNKNOWN_ACTION);
}

TEST_F(PermissionManagerTest, MemoryOnlyNeverCreatesTheFile) {
  ASSERT_EQ(Preferences::SetBoolValue("permissions.memory_only", true), BQ_OK);
  Start();
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://example.com"), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_NEVER, 0),
            BQ_OK);
  Flush();
  EXPECT_EQ(Test("https://example.com", "geo"), PM::ALLOW_ACTION);
  // Checked after Stop, so that a file created as late as shutdown would be found too.
  Stop();
  EXPECT_NE(access(DbPath().c_str(), F_OK), 0);
}

TEST_F(PermissionManagerTest, DefaultsFileAndOverrides) {
  const std::string path = mDir + "/defaults.txt";
  // Tab-separated fields: the kind of line, type, permission, then the origin or host. A host line
  // names no scheme, so the one for ::1 has to answer for both http and https below.
  std::ofstream(path) << "origin\tgeo\t1\thttps://example.org\nhost\tcamera\t1\t::1\n";
  ASSERT_EQ(Preferences::SetCStringValue("permissions.manager.defaultsUrl",
                                         bqCString(("file:///C:" + path).c_str())),
            BQ_OK);
  Start();
  EXPECT_EQ(Test("https://example.org", "geo"), PM::ALLOW_ACTION);
  EXPECT_EQ(Test("http://[::1]", "camera"), PM::ALLOW_ACTION);
  EXPECT_EQ(Test("https://[::1]", "camera"), PM::ALLOW_ACTION);
  Flush();
  // Defaults live in memory and are not written to the file.
  EXPECT_TRUE(Query("SELECT * FROM hlv_perms").empty());
  // Deleting a default in memory would not last, because the defaults are read again at the next
  // start. The removal is therefore stored as a row with permission 0, which overrides the default
  // after the restart.
  ASSERT_EQ(mManager->RemoveFromPrincipal(P("https://example.org"), T("geo")), BQ_OK);
  EXPECT_EQ(Test("https://example.org", "geo"), PM::UNKNOWN_ACTION);
  Flush();
  EXPECT_EQ(Query("SELECT origin, type, permission FROM hlv_perms"),
            std::vector<std::string>{"https://example.org|geo|0"});
  Restart();
  EXPECT_EQ(Test("https://example.org", "geo"), PM::UNKNOWN_ACTION);
}

// A defaults URL that is not a local file adds no permissions, so the lookup finds nothing.
TEST_F(PermissionManagerTest, RemoteDefaultsUrlIsRefused) {
  ASSERT_EQ(Preferences::SetCStringValue("permissions.manager.defaultsUrl",
                                         bqDependentCString("https://evil.example/defaults")),
            BQ_OK);
  Start();
  EXPECT_EQ(Test("https://evil.example", "geo"), PM::UNKNOWN_ACTION);
}

TEST_F(PermissionManagerTest, Queries) {
  Start();
  auto add = [&](const char* aSpec, const char* aType, uint32_t aCap, uint32_t aExpire = 0,
                 int64_t aTime = 0) {
    ASSERT_EQ(mManager->AddFromPrincipal(P(aSpec), T(aType), aCap, aExpire, aTime), BQ_OK);
  };
  add("https://p.com", "t", PM::PROMPT_ACTION);
  add("https://a.com", "t", PM::ALLOW_ACTION);
  add("https://d.com", "t", PM::DENY_ACTION);
  struct Row {
    const char* mName;
    // An expanded principal combines its members: one allow is enough, even after a prompt;
    // otherwise one prompt gives prompt. A deny is not passed on, so a deny alone answers unknown.
    std::vector<const char*> mMembers;
    uint32_t mExpected;
  } rows[] = {
      {"prompt then allow", {"https://p.com", "https://a.com"}, PM::ALLOW_ACTION},
      {"prompt and deny", {"https://p.com", "https://d.com"}, PM::PROMPT_ACTION},
      {"deny only", {"https://d.com"}, PM::UNKNOWN_ACTION},
  };
  for (const Row& row : rows) {
    std::vector<bqCOMPtr<bqIPrincipal>> members;
    for (const char* spec : row.mMembers) members.push_back(P(spec));
    uint32_t capability = 99;
    ASSERT_EQ(mManager->TestPermissionFromPrincipal(CreateExpandedPrincipal(members), T("t"),
                                                    &capability),
              BQ_OK);
    EXPECT_EQ(capability, row.mExpected) << row.mName;
  }

  // With no stored permission, a lookup falls back to the preference permissions.default.<type>. 2
  // is taken as it is, 7 is outside the known actions and gives 0, and "vibration" is not a type
  // that has such a default.
  struct PrefRow {
    const char* mType;
    int32_t mValue;
    uint32_t mExpected;
  } prefRows[] = {{"geo", 2, 2}, {"geo", 7, 0}, {"vibration", 2, 0}};
  for (const PrefRow& row : prefRows) {
    ASSERT_EQ(Preferences::SetIntValue((std::string("permissions.default.") + row.mType).c_str(),
                                       row.mValue),
              BQ_OK);
    EXPECT_EQ(Test("https://nothing.com", row.mType), row.mExpected) << row.mType << row.mValue;
  }

  uint32_t capability = 0;
  // The system principal is allowed even for a type nobody has added.
  ASSERT_EQ(mManager->TestPermissionFromPrincipal(SystemPrincipal(), T("x"), &capability), BQ_OK);
  EXPECT_EQ(capability, PM::ALLOW_ACTION);

  // The session deny hides the permanent allow from ordinary lookups without erasing it: the
  // permanent lookup still answers allow, the exact one deny.
  add("https://keep.com", "k", PM::ALLOW_ACTION, PM::EXPIRE_NEVER);
  add("https://keep.com", "k", PM::DENY_ACTION, PM::EXPIRE_SESSION);
  ASSERT_EQ(mManager->TestExactPermanentPermission(P("https://keep.com"), T("k"), &capability),
            BQ_OK);
  EXPECT_EQ(capability, PM::ALLOW_ACTION);
  EXPECT_EQ(TestExact("https://keep.com", "k"), PM::DENY_ACTION);
}

TEST_F(PermissionManagerTest, ExpiredRecordIsRemovedOnLookup) {
  PermissionManager::SetClockForTesting(FixedClock);
  Start();
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://e.com"), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_TIME, sNow + 10),
            BQ_OK);
  EXPECT_EQ(Test("https://e.com", "geo"), PM::ALLOW_ACTION);
  mChanges.clear();
  // Moves the clock exactly onto the expiry time, which already counts as expired.
  sNow += 10;
  // The lookup itself removes the record and sends the "deleted" notification; no timer is
  // involved.
  EXPECT_EQ(Test("https://e.com", "geo"), PM::UNKNOWN_ACTION);
  ASSERT_EQ(mChanges.size(), 1u);
  EXPECT_EQ(mChanges[0].mWord, "deleted");
  PermissionArray all;
  ASSERT_EQ(mManager->GetAll(all), BQ_OK);
  EXPECT_EQ(all.Length(), 0u);
  // Already expired when added: nothing happens.
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://e.com"), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_TIME, sNow - 1),
            BQ_OK);
  EXPECT_EQ(mChanges.size(), 1u);
  // EXPIRE_SESSION_TAB is refused outright, unlike an expiry time in the past, which is accepted
  // and ignored.
  EXPECT_EQ(mManager->AddFromPrincipal(P("https://e.com"), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_SESSION_TAB, 0),
            BQ_ERROR_INVALID_ARG);
}

// Takes one permission through permanent, session, permanent and removed, with a flush after each
// step so that the file can be compared with it.
TEST_F(PermissionManagerTest, ChangesAreWrittenInOrder) {
  Start();
  bqCOMPtr<bqIPrincipal> p = P("https://w.com");
  ASSERT_EQ(mManager->AddFromPrincipal(p, T("geo"), PM::ALLOW_ACTION, PM::EXPIRE_NEVER, 0), BQ_OK);
  // With EXPIRE_NEVER the expiry time has no meaning, so 5 instead of 0 is no change and sends no
  // second notification.
  ASSERT_EQ(mManager->AddFromPrincipal(p, T("geo"), PM::ALLOW_ACTION, PM::EXPIRE_NEVER, 5), BQ_OK);
  ASSERT_EQ(mChanges.size(), 1u);
  Flush();
  const std::vector<std::string> first = Query("SELECT id FROM hlv_perms");
  ASSERT_EQ(first.size(), 1u);
  // Turning a permanent permission into a session one deletes its row, but the manager keeps the
  // row id in memory. When the permission becomes permanent again, the row returns under the same
  // id.
  ASSERT_EQ(mManager->AddFromPrincipal(p, T("geo"), PM::DENY_ACTION, PM::EXPIRE_SESSION, 0), BQ_OK);
  Flush();
  EXPECT_TRUE(Query("SELECT id FROM hlv_perms").empty());
  ASSERT_EQ(mManager->AddFromPrincipal(p, T("geo"), PM::DENY_ACTION, PM::EXPIRE_NEVER, 0), BQ_OK);
  Flush();
  EXPECT_EQ(Query("SELECT id FROM hlv_perms"), first);
  ASSERT_EQ(mManager->RemoveFromPrincipal(p, T("geo")), BQ_OK);
  Flush();
  EXPECT_TRUE(Query("SELECT id FROM hlv_perms").empty());
}

TEST_F(PermissionManagerTest, CorruptFileIsKeptAsideAndReplaced) {
  // Two 4096-byte blocks of filler without the SQLite header, so the first open must fail.
  std::ofstream(DbPath(), std::ios::binary) << std::string(8192, '\x5a');
  Start();
  ASSERT_EQ(mManager->AddFromPrincipal(P("https://c.com"), T("geo"), PM::ALLOW_ACTION,
                                       PM::EXPIRE_NEVER, 0),
            BQ_OK);
  Flush();
  // The order shows the recovery: the first open fails, the file is moved away, and the second
  // open succeeds.
  const std::vector<std::string> texts = ConsoleTexts();
  const std::vector<std::string> expected = {"permissions.sqlite is corrupted! Try again!",
                                             "Corrupted permissions.sqlite has been removed.",
                                             "OpenDatabase to permissions.sqlite is successful!"};
  EXPECT_EQ(texts, expected);
  EXPECT_EQ(sCounters["permissions.sqlCorrupted"], 1u);
  EXPECT_EQ(Query("PRAGMA user_version"), std::vector<std::string>{"13"});
  EXPECT_EQ(Query("SELECT origin FROM hlv_perms"), std::vector<std::string>{"https://c.com"});
  // The damaged file must survive under a new name, and just once: the count would be 2 if
  // recovery had run twice.
  int kept = 0;
  if (DIR* dir = opendir(mDir.c_str())) {
    while (dirent* entry = readdir(dir)) {
      kept += std::string(entry->d_name).starts_with("permissions.sqlite.corrupt-");
    }
    closedir(dir);
  }
  EXPECT_EQ(kept, 1);
}

TEST_F(PermissionManagerTest, BulkRemoval) {
  Start();
  // A default, not a stored permission, so no bulk removal below may take it away.
  ASSERT_EQ(mManager->AddDefaultFromPrincipal(P("https://def.com"), T("geo"), PM::ALLOW_ACTION),
            BQ_OK);
  // Refills the three permissions and then forgets the notifications from adding them, so each row
  // sees just those of its own removal.
  auto fill = [&] {
    ASSERT_EQ(mManager->AddFromPrincipal(P("https://a.com"), T("geo"), 1, 0, 0), BQ_OK);
    ASSERT_EQ(mManager->AddFromPrincipal(P("https://b.com"), T("cookie"), 1, 0, 0), BQ_OK);
    ASSERT_EQ(mManager->AddFromPrincipal(P("https://s.com"), T("geo"), 1, PM::EXPIRE_SESSION, 0),
              BQ_OK);
    mChanges.clear();
  };
  struct Row {
    const char* mName;
    std::function<bqresult()> mRun;
    // Clearing everything sends a single "cleared", while a selective removal sends one "deleted"
    // per permission. RemoveAllSince(0) matches all three but still counts as selective. An empty
    // exception list acts like RemoveAll.
    std::vector<std::string> mWords;
    uint32_t mCookieLeft;
  } rows[] = {
      {"removeAll", [&] { return mManager->RemoveAll(); }, {"cleared"}, 0},
      {"removeAllSince(0)",
       [&] { return mManager->RemoveAllSince(0); },
       {"deleted", "deleted", "deleted"},
       0},
      {"removeAllExceptTypes([])",
       [&] { return mManager->RemoveAllExceptTypes({}); },
       {"cleared"},
       0},
      {"removeAllExceptTypes([cookie])",
       [&] { return mManager->RemoveAllExceptTypes({"cookie"}); },
       {"deleted", "deleted"},
       1},
      {"removeByType(unused)", [&] { return mManager->RemoveByType(T("unused")); }, {}, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mName);
    // Clears what the previous row left, such as the cookie permission, so that refilling starts
    // from nothing.
    ASSERT_EQ(mManager->RemoveAll(), BQ_OK);
    fill();
    ASSERT_EQ(row.mRun(), BQ_OK);
    std::vector<std::string> words;
    for (const Change& c : mChanges) words.push_back(c.mWord);
    EXPECT_EQ(words, row.mWords);
    EXPECT_EQ(Test("https://def.com", "geo"), PM::ALLOW_ACTION);
    EXPECT_EQ(Test("https://b.com", "cookie"), row.mCookieLeft);
    PermissionArray unused;
    ASSERT_EQ(mManager->GetAllByTypes({"unused"}, unused), BQ_OK);
    EXPECT_EQ(unused.Length(), 0u);
  }
  // Text that is not JSON is refused before anything is removed. The check after it relies on the
  // last row of the table leaving the cookie permission in place.
  EXPECT_EQ(mManager->RemovePermissionsWithAttributes(bqString(u"not json"), {}, {}),
            BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(Test("https://b.com", "cookie"), 1u);
}

// A child adds numbered permissions and reports each one after its flush; killed at a point the
// seed chooses, the next start answers every reported permission.
TEST_F(PermissionManagerTest, ReportedPermissionsSurviveAKill) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Gives 3 to 7 reports before the kill, depending on the process id.
  const int killAfter = 3 + int(getpid() % 5);
  // No manager may run before this point, because threads do not carry over a fork; parent and
  // child each start their own afterwards.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(fds[0]);
    Start();
    for (int i = 0;; ++i) {
      const std::string spec = "https://n" + std::to_string(i) + ".com";
      // Leaves by _exit, so the child never runs the parent's fixture teardown or exit handlers.
      if (BQ_FAILED(mManager->AddFromPrincipal(P(spec), T("geo"), 1, 0, 0))) _exit(2);
      // The flush must come before the report: a number on the pipe then means that its permission
      // is already in the file.
      Flush();
      if (write(fds[1], &i, sizeof(i)) != sizeof(i)) _exit(3);
    }
  }
  // With its own copy of the write end open, the parent would never see the end of the pipe and
  // would hang if the child died early.
  close(fds[1]);
  int reported = -1, value = 0;
  // Stops once killAfter numbers have arrived, for example 0, 1 and 2 for 3. The child may have
  // gone further by then, which does no harm, since just reported permissions are checked.
  while (reported + 1 < killAfter && read(fds[0], &value, sizeof(value)) == sizeof(value)) {
    reported = value;
  }
  kill(child, SIGKILL);
  int status = 0;
  // Waits until the child is really gone, so that it no longer has the database open when the
  // parent starts.
  waitpid(child, &status, 0);
  close(fds[0]);
  ASSERT_GE(reported, 0);
  Start();
  for (int i = 0; i <= reported; ++i) {
    EXPECT_EQ(Test("https://n" + std::to_string(i) + ".com", "geo"), PM::ALLOW_ACTION) << i;
  }
}

// Main-thread changes race the database thread's initial read.
TEST_F(PermissionManagerTest, ChangesDuringTheInitialRead) {
  Start();
  for (int i = 0; i < 50; ++i) {
    ASSERT_EQ(
        mManager->AddFromPrincipal(P("https://r" + std::to_string(i) + ".com"), T("geo"), 1, 0, 0),
        BQ_OK);
  }
  Restart();
  // Removes the even numbers right after the restart, when the rows may still be loading. A load
  // that put a removed row back would show up as a 1 at an even number.
  for (int i = 0; i < 50; i += 2) {
    ASSERT_EQ(mManager->RemoveFromPrincipal(P("https://r" + std::to_string(i) + ".com"), T("geo")),
              BQ_OK);
  }
  // A second restart makes the answers come from the file, so the removals must have been written
  // too.
  Restart();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(Test("https://r" + std::to_string(i) + ".com", "geo"), i % 2 ? 1u : 0u) << i;
  }
}

}  // namespace
}  // namespace halvane::permissions::testing
