/*
 * Sets up the services a permission manager needs and takes them down again around each test.
 * SetUp starts threads, timers and preferences, registers a scratch directory as the profile, and
 * installs a metric hook and an observer that fill sCounters and mChanges. Start obtains the
 * manager that Flush, Test and TestExact work on, so it has to come before them; Stop runs its
 * shutdown to the end, and TearDown begins with Stop. Query and ExecRaw open the database file
 * over their own SQLite connection, so they see what has reached the file, not what the manager
 * holds in memory.
 */
#include "extensions/permissions/tests/PermissionTestSupport.h"

#include <dirent.h>
#include <sqlite3.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include "kelcom/components/bqComponentManager.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/bqIFile.h"
#include "kelcom/lifecycle/AsyncShutdown.h"
#include "kelcom/services/bqIConsoleService.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/services/bqObserverService.h"
#include "kelcom/strings/bqEncoding.h"
#include "kelcom/tasks/bqTimerImpl.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "modules/libpref/store/Preferences.h"
#include "modules/libpref/store/StaticPrefMirrors.h"
#include "storage/hlvStorageService.h"
#include "toolkit/vre/BootstrapImpl.h"

namespace halvane::permissions::testing {

// Static because CountMetric is a plain function with no fixture to reach; SetUp clears it so that
// counts do not carry over between tests.
std::map<std::string, uint32_t> PermissionTest::sCounters;

namespace {

class TestEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HLV_LOG");
    LogModuleManager::Init(0, nullptr);
    // URIs are made by the component manager's protocol handlers: one for the whole program.
    MarkCurrentThreadAsMain();
    ASSERT_EQ(BQ_OK, bqComponentManager::InitGlobal());
    // SetUp marks the thread again for each test and TearDown unmarks it, so the mark made for
    // InitGlobal ends here.
    halvane::detail::UnmarkCurrentThreadAsMain();
    // Allocated and never deleted, so its destructor does not run and cannot end SQLite's lifetime
    // before the process does.
    static AutoSQLiteLifetime* sLifetime = new AutoSQLiteLifetime();
    (void)sLifetime;
  }
};
// Registered during static initialisation, before the tests run. googletest takes ownership of the
// environment, so nothing here deletes it.
[[maybe_unused]] ::testing::Environment* const sEnvironment =
    ::testing::AddGlobalTestEnvironment(new TestEnvironment());

// Deletes children before their directory, since rmdir needs an empty one. Errors are ignored, and
// an empty path, as left by a SetUp that stopped early, opens and removes nothing.
void RemoveTree(const std::string& aPath) {
  if (DIR* dir = opendir(aPath.c_str())) {
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name == "." || name == "..") continue;
      const std::string child = aPath + "/" + name;
      struct stat info;
      // lstat does not follow links, so a symbolic link to a directory is unlinked itself and its
      // target is not entered.
      if (lstat(child.c_str(), &info) == 0 && S_ISDIR(info.st_mode)) {
        RemoveTree(child);
      } else {
        unlink(child.c_str());
      }
    }
    closedir(dir);
  }
  rmdir(aPath.c_str());
}

// Appends to a vector it does not own: the fixture's mChanges has to outlive the registration,
// which TearDown ends by resetting the observer service.
class ChangeRecorder final : public bqIObserver {
  BQ_DECL_ISUPPORTS
 public:
  explicit ChangeRecorder(std::vector<Change>* aChanges) : mChanges(aChanges) {}
  bqresult Observe(bqISupports* aSubject, const char*, const char16_t* aData) override {
    Change change;
    if (aData) {
      // Keeps the low byte of each UTF-16 unit, which is exact for ASCII words only.
      for (const char16_t* c = aData; *c; ++c) change.mWord += char(*c);
    }
    bqCOMPtr<bqIPermission> permission;
    // Without a subject, or with one that is not a permission, the change is still recorded, with
    // an empty origin and type and capability 0.
    if (aSubject &&
        BQ_SUCCEEDED(aSubject->QueryInterface(
            bqIPermission::kIID, reinterpret_cast<void**>(getter_AddRefs(permission))))) {
      bqCOMPtr<bqIPrincipal> principal;
      bqCString type;
      EXPECT_EQ(permission->GetPrincipal(getter_AddRefs(principal)), BQ_OK);
      EXPECT_EQ(principal->GetOrigin(change.mOrigin), BQ_OK);
      EXPECT_EQ(permission->GetType(type), BQ_OK);
      change.mType.assign(type.BeginReading(), type.Length());
      EXPECT_EQ(permission->GetCapability(&change.mCapability), BQ_OK);
    }
    mChanges->push_back(change);
    return BQ_OK;
  }

 private:
  ~ChangeRecorder() = default;
  std::vector<Change>* mChanges;
};
BQ_IMPL_ISUPPORTS(ChangeRecorder, bqIObserver)

void CountMetric(const char* aName, uint32_t aAmount) {
  PermissionTest::sCounters[aName] += aAmount;
}

// Gives the engine a drive-letter path: "/tmp/a" becomes "C:\tmp\a". SQLite calls and RemoveTree
// here use the host form in mDir unchanged.
RefPtr<bqIFile> FileFor(const std::string& aHostPath) {
  std::string path = "C:" + aHostPath;
  for (char& c : path) {
    if (c == '/') c = '\\';
  }
  RefPtr<bqIFile> file;
  EXPECT_EQ(BQ_NewLocalFileFromUTF8(bqCString(path.c_str()), getter_AddRefs(file)), BQ_OK);
  return file;
}

}  // namespace

// A failed ASSERT returns at once. googletest then skips the test body but still calls TearDown,
// which must cope with a partly built fixture.
void PermissionTest::SetUp() {
  MarkCurrentThreadAsMain();
  ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  ASSERT_EQ(bqTimerImpl::Startup(), BQ_OK);
  services::detail::ResetObserverServiceForTesting();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  ASSERT_TRUE(Preferences::InitStaticMembers());
  StaticPrefMirrors::InitDefaults();
  StaticPrefMirrors::RegisterAlwaysMirrors();
  // mkdtemp writes the generated name over the X characters, so this must be a writable array; the
  // result points into it and is copied to mDir.
  char pattern[] = "/tmp/permission_tests.XXXXXX";
  const char* dir = mkdtemp(pattern);
  ASSERT_NE(dir, nullptr);
  mDir = dir;
  bqDirectoryService::Create();
  ASSERT_EQ(bqDirectoryService::gService->Set("ProfD", FileFor(mDir)), BQ_OK);
  sCounters.clear();
  // Starts from the current hooks and replaces the counter alone, so the others keep working until
  // mHooks is reset.
  PermissionHooks hooks = GetPermissionHooks();
  hooks.addCounter = CountMetric;
  mHooks.emplace(PermissionSeam(), hooks);
  mObserver = new ChangeRecorder(&mChanges);
  bqCOMPtr<bqIObserverService> obs = services::GetObserverService();
  ASSERT_TRUE(obs);
  ASSERT_EQ(obs->AddObserver(static_cast<bqIObserver*>(mObserver.get()), "perm-changed", false),
            BQ_OK);
}

// The manager is stopped first, while the event loop, observers and storage it may need are still
// up; the thread manager goes near the end and the files last.
void PermissionTest::TearDown() {
  Stop();
  mHooks.reset();
  PermissionManager::SetClockForTesting(nullptr);
  // Ends when no event was handled or after 1000, so events that keep posting others cannot hang
  // the test.
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  services::detail::ResetObserverServiceForTesting();
  mObserver = nullptr;
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  storage::Service::ResetForTesting();
  halvane::detail::ResetAsyncShutdownForTesting();
  bqDirectoryService::Shutdown();
  Preferences::ResetForTesting();
  StaticPrefMirrors::ResetForTesting();
  bqTimerImpl::Shutdown();
  bqThreadManager& manager = bqThreadManager::get();
  // There may be no main thread if SetUp failed early.
  if (manager.MainThread()) {
    manager.Shutdown();
    manager.FinishMainThread();
    manager.DropMainThread();
  }
  manager.ResetForTesting();
  halvane::detail::UnmarkCurrentThreadAsMain();
  RemoveTree(mDir);
}

RefPtr<PermissionManager> PermissionTest::Start() {
  mManager = PermissionManager::GetOrCreateInstance();
  EXPECT_TRUE(mManager);
  return mManager;
}

// Spins the event loop until the promise settles. Rejection ends the wait too, so returning does
// not prove that the write succeeded. The callbacks capture done by reference, which holds because
// this frame waits for them.
void PermissionTest::Flush() {
  RefPtr<GenericPromise> promise;
  ASSERT_EQ(mManager->TestFlushPendingWrites(&promise), BQ_OK);
  bool done = false;
  bqCOMPtr<bqIThread> main;
  ASSERT_EQ(GetMainThreadInto(getter_AddRefs(main)), BQ_OK);
  promise->Then(
      main, "Flush", [&](bool) { done = true; }, [&](bqresult) { done = true; });
  ASSERT_TRUE(SpinEventLoopUntil("PermissionTest::Flush", [&] { return done; }));
}

void PermissionTest::Stop() {
  // Makes a second call harmless, so a test may stop the manager itself before TearDown does.
  if (!mManager) return;
  ASSERT_EQ(mManager->BlockShutdown(nullptr), BQ_OK);
  ASSERT_TRUE(SpinEventLoopUntil("PermissionTest::Stop",
                                 [&] { return PermissionManager::InstanceReleased(); }));
  // Our reference is dropped only after the release has been seen; the instance is then reset so
  // that Start can make another.
  mManager = nullptr;
  PermissionManager::ResetInstanceForTesting();
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
}

RefPtr<PermissionManager> PermissionTest::Restart() {
  Stop();
  return Start();
}

RefPtr<bqIFile> PermissionTest::DbFile() const { return FileFor(DbPath()); }

std::vector<std::string> PermissionTest::ConsoleTexts() {
  for (int i = 0; i < 1000 && ProcessNextEventOn(nullptr, false); ++i) {
  }
  std::vector<std::string> texts;
  bqCOMPtr<bqIConsoleService> console = services::GetConsoleService();
  bqTArray<bqCOMPtr<bqIConsoleMessage>> messages;
  EXPECT_EQ(console->GetMessageArray(&messages), BQ_OK);
  for (uint32_t i = 0; i < messages.Length(); ++i) {
    bqString text;
    EXPECT_EQ(messages[i]->GetMessage(text), BQ_OK);
    std::string narrow;
    for (uint32_t j = 0; j < text.Length(); ++j) narrow += char(text[j]);
    texts.push_back(narrow);
  }
  return texts;
}

// Opening read-only means a missing database fails the expectation instead of being created. If
// preparing fails, stmt stays null and the result is empty.
std::vector<std::string> PermissionTest::Query(const std::string& aSQL) {
  std::vector<std::string> rows;
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open_v2(DbPath().c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  sqlite3_stmt* stmt = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, aSQL.c_str(), -1, &stmt, nullptr), SQLITE_OK) << aSQL;
  while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
    std::string row;
    for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
      const unsigned char* text = sqlite3_column_text(stmt, i);
      // A row holding 5 and a null gives "5|NULL", the same text as a row whose second column is
      // the string NULL.
      row += (i ? "|" : "") + std::string(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
    rows.push_back(row);
  }
  // The statement goes first, because sqlite3_close refuses to close a connection that still has
  // one.
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return rows;
}

// Creates the file when it does not exist, so a test can lay down a database before Start. Several
// statements may be given, separated by semicolons; the first error ends the run.
void PermissionTest::ExecRaw(const std::string& aSQL) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(DbPath().c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  EXPECT_EQ(sqlite3_exec(db, aSQL.c_str(), nullptr, nullptr, &error), SQLITE_OK)
      << (error ? error : "") << "\n"
      << aSQL;
  sqlite3_free(error);
  sqlite3_close(db);
}

bqCOMPtr<bqIPrincipal> PermissionTest::P(const std::string& aSpec, uint32_t aPrivateBrowsingId,
                                         uint32_t aUserContextId) {
  OriginAttributes attrs;
  attrs.mPrivateBrowsingId = aPrivateBrowsingId;
  attrs.mUserContextId = aUserContextId;
  bqCOMPtr<bqIPrincipal> principal;
  EXPECT_EQ(CreateContentPrincipalFromSpec(aSpec, attrs, getter_AddRefs(principal)), BQ_OK)
      << aSpec;
  return principal;
}

uint32_t PermissionTest::Test(const std::string& aSpec, const char* aType) {
  // A starting value that shows up in a test's comparison if the manager leaves the result
  // unwritten.
  uint32_t capability = 99;
  EXPECT_EQ(mManager->TestPermissionFromPrincipal(P(aSpec), bqDependentCString(aType), &capability),
            BQ_OK);
  return capability;
}

uint32_t PermissionTest::TestExact(const std::string& aSpec, const char* aType) {
  uint32_t capability = 99;
  EXPECT_EQ(
      mManager->TestExactPermissionFromPrincipal(P(aSpec), bqDependentCString(aType), &capability),
      BQ_OK);
  return capability;
}

}  // namespace halvane::permissions::testing
