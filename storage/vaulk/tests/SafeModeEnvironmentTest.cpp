/*
 * Exercises the safe-mode environment against real files in scratch directories. Most tests open
 * an environment, change it through transactions and then judge the outcome twice: in memory
 * through a read transaction and on disk by decoding "data.safe.bin" again. Others start from
 * handwritten hex files to fix the format and the handling of damage. The durability tests record
 * or fail individual file calls, run commits from several threads and kill a writing process.
 * Injected faults and log settings are process-wide, so they are reset after use.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <sstream>
#include <thread>

#include "kelcom/diagnostics/Logging.h"
#include "platform/win/core/FaultInjection.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "storage/vaulk/tests/VaulkTestSupport.h"

namespace halvane::vaulk::testing {
namespace {

// Removes the logging variables before Init so that settings from the developer's shell cannot
// change what the log test sees.
class LoggingEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    unsetenv("HLV_LOG");
    unsetenv("HLV_LOG_FILE");
    LogModuleManager::Init(0, nullptr);
  }
};
// Runs during static initialisation, so the set-up is registered before the tests start.
// GoogleTest takes ownership of the object, which must not be deleted here.
[[maybe_unused]] ::testing::Environment* const sLogging =
    ::testing::AddGlobalTestEnvironment(new LoggingEnvironment());

class SafeModeTest : public ::testing::Test {
 protected:
  // Runs even when a fatal assertion leaves a test early, so a fault cannot carry over into the
  // next test.
  void TearDown() override { winpal::ClearInjectedFaults(); }

  // A failure is recorded but does not stop the test, and the result may then be null; tests that
  // check it with ASSERT_TRUE stop before using it.
  std::shared_ptr<Environment> Open(const EnvironmentOptions& aOptions = {}) {
    std::shared_ptr<Environment> env;
    MaybeError error = Environment::Open(mDir.Windows(), aOptions, &env);
    EXPECT_FALSE(error) << (error ? error->Message() : "");
    return env;
  }
  DatabaseId Db(Environment& aEnv, const std::optional<std::string>& aName) {
    DatabaseId id;
    MaybeError error = aEnv.CreateDb(aName, &id);
    EXPECT_FALSE(error) << (error ? error->Message() : "");
    return id;
  }
  // Returns void because the ASSERT macros need it. A failed assertion leaves this helper only,
  // and the calling test runs on.
  static void PutAndCommit(Environment& aEnv, DatabaseId aId, const std::string& aKey,
                           const std::string& aValue) {
    auto txn = aEnv.BeginWrite();
    ASSERT_FALSE(txn->Put(aId, aKey, aValue));
    MaybeError error = WriteTransaction::Commit(std::move(txn));
    ASSERT_FALSE(error) << error->Message();
  }
  // Any error from Get reads as "<absent>", not only a missing key. The value is copied into a
  // string while the transaction that supplied the view is still alive.
  static std::string Read(Environment& aEnv, DatabaseId aId, const std::string& aKey) {
    auto txn = aEnv.BeginRead();
    std::string_view value;
    if (txn->Get(aId, aKey, &value)) return "<absent>";
    return std::string(value);
  }
  std::string DataFile() const { return ReadHostFile(mDir.File("data.safe.bin")); }

  ScratchDir mDir;
};

// The layout of a default database {a: "1"} and a database "n" {b: "22"} with flags 0.
constexpr char kGoldenHex[] =
    "0200000000000000"                                          // two records
    "00" "00000000" "0100000000000000"                          // default, flags, one entry
    "0100000000000000" "61" "0100000000000000" "31"             // a -> 1
    "01" "0100000000000000" "6e" "00000000" "0100000000000000"  // "n", flags, one entry
    "0100000000000000" "62" "0200000000000000" "3232";          // b -> 22

TEST_F(SafeModeTest, CommitWritesTheFileLayout) {
  auto env = Open();
  ASSERT_TRUE(env);
  EXPECT_FALSE(HostFileExists(mDir.File("data.safe.bin")));  // nothing before the first commit
  const DatabaseId main = Db(*env, std::nullopt);
  const DatabaseId named = Db(*env, std::string("n"));
  auto txn = env->BeginWrite();
  // The named database is written first on purpose: the expected bytes still begin with the
  // default database, so record order does not follow the order of the puts.
  ASSERT_FALSE(txn->Put(named, "b", "22"));
  ASSERT_FALSE(txn->Put(main, "a", "1"));
  ASSERT_FALSE(WriteTransaction::Commit(std::move(txn)));
  // Both sides pass through Hex so that a mismatch prints as readable digits; Unhex joins the
  // spaced groups of the constant first.
  EXPECT_EQ(Hex(DataFile()), Hex(Unhex(kGoldenHex)));
}

TEST_F(SafeModeTest, ReadsRecordsInAnyOrderAndDropsTrailingBytesAtTheNextCommit) {
  // Records in the other order, a repeated key (the later value wins), flags 7 and junk after.
  const std::string file = Unhex(
      "0200000000000000"
      "01 0100000000000000 6e 07000000 0200000000000000"
      "0100000000000000 62 0100000000000000 78"
      "0100000000000000 62 0100000000000000 79"
      "00 00000000 0000000000000000"
      "deadbeef");
  WriteHostFile(mDir.File("data.safe.bin"), file);
  auto env = Open();
  ASSERT_TRUE(env);
  const DatabaseId named = Db(*env, std::string("n"));
  // The file stores 78 and then 79 under the same key "b", and the second, "y", is the one kept.
  EXPECT_EQ(Read(*env, named, "b"), "y");
  // The commit touches the default database alone, yet it rewrites the whole file, which is what
  // lets the next checks look at "n" and at the end of the file.
  PutAndCommit(*env, Db(*env, std::nullopt), "a", "1");
  DecodedFile decoded;
  std::string why;
  const std::string written = DataFile();
  ASSERT_TRUE(DecodeSafeModeFile(written, &decoded, &why));
  // The flags came from the file and no call here sets them, so 7 shows that they are carried
  // through a load and a commit.
  EXPECT_EQ(decoded[std::string("n")].mFlags, 7u);
  EXPECT_EQ(written, EncodeSafeModeFile(decoded));  // no trailing bytes left
}

TEST_F(SafeModeTest, DamagedFilesFollowThePolicy) {
  struct Row {
    CorruptionPolicy mPolicy;
    bool mOpens;
    bool mMovedAside;
  } rows[] = {
      {CorruptionPolicy::ERROR, false, false},
      {CorruptionPolicy::DISCARD, true, false},
      {CorruptionPolicy::RENAME, true, true},
  };
  for (const Row& row : rows) {
    ScratchDir dir;
    // An empty file counts as damaged and not as an empty environment, since it lacks even the
    // 8-byte record count.
    WriteHostFile(dir.File("data.safe.bin"), "");
    EnvironmentOptions options;
    options.mPolicy = row.mPolicy;
    std::shared_ptr<Environment> env;
    MaybeError error = Environment::Open(dir.Windows(), options, &env);
    EXPECT_EQ(!error, row.mOpens) << int(row.mPolicy);
    if (error) {
      EXPECT_EQ(error->Debug(), "FileInvalid");
      continue;
    }
    EXPECT_EQ(HostFileExists(dir.File("data.safe.bin.corrupt")), row.mMovedAside);
    // DISCARD leaves the damaged file in place when opening; only RENAME moves it to the
    // ".corrupt" name.
    EXPECT_EQ(HostFileExists(dir.File("data.safe.bin")), !row.mMovedAside);
    DatabaseId id;
    ASSERT_FALSE(env->CreateDb(std::nullopt, &id));
    auto txn = env->BeginRead();
    const KeyValueMap* map;
    ASSERT_FALSE(txn->Map(id, &map));
    EXPECT_TRUE(map->empty());
  }
}

// Counts are little-endian, so 00 seven times and then 80 is 2^63. Reserving memory for such a
// count before checking it against the remaining bytes would throw or exhaust memory instead of
// returning false.
TEST_F(SafeModeTest, HugeStoredCountsDoNotReserveHugeBuffers) {
  const char* files[] = {
      "0000000000000080",                                            // 2^63 records
      "0100000000000000 00 00000000 0000000000000080",               // 2^63 entries
      "0100000000000000 00 00000000 0100000000000000 0000000000000080",  // a 2^63-byte key
      "0100000000000000 02",                                          // bad name marker
      "0100000000000000 01 0100000000000000 ff 00000000 0000000000000000",  // name not UTF-8
  };
  for (const char* hex : files) {
    DecodedFile decoded;
    std::string why;
    EXPECT_FALSE(DecodeSafeModeFile(Unhex(hex), &decoded, &why)) << hex;
  }
}

TEST_F(SafeModeTest, MissingDirectoriesAreRefusedOrMade) {
  // Two levels are missing, so the second half passes only if the parent directory is created as
  // well.
  const std::string missing = mDir.Host() + "/a/b";
  std::shared_ptr<Environment> env;
  MaybeError error = Environment::Open(ScratchDir::ToWindows(missing), {}, &env);
  ASSERT_TRUE(error);
  EXPECT_EQ(error->mKind, VaulkError::UnsuitableEnvironmentPath);
  EnvironmentOptions make;
  make.mMakeDirIfNeeded = true;
  ASSERT_FALSE(Environment::Open(ScratchDir::ToWindows(missing), make, &env));
  struct stat info;
  EXPECT_EQ(stat(missing.c_str(), &info), 0);
}

TEST_F(SafeModeTest, ReadTransactionsKeepTheirSnapshot) {
  auto env = Open();
  const DatabaseId id = Db(*env, std::nullopt);
  PutAndCommit(*env, id, "k", "old");
  // Begins between the two commits, so it has to keep seeing "old" although "new" is already
  // committed.
  auto reader = env->BeginRead();
  PutAndCommit(*env, id, "k", "new");
  std::string_view value;
  ASSERT_FALSE(reader->Get(id, "k", &value));
  EXPECT_EQ(value, "old");
  reader.reset();
  EXPECT_EQ(Read(*env, id, "k"), "new");
}

TEST_F(SafeModeTest, RemoveAndClear) {
  // One default database with flags 2a, which is 42, and the single entry k -> v.
  WriteHostFile(mDir.File("data.safe.bin"),
                Unhex("0100000000000000 00 2a000000 0100000000000000"
                      "0100000000000000 6b 0100000000000000 76"));
  auto env = Open();
  const DatabaseId id = Db(*env, std::nullopt);
  auto txn = env->BeginWrite();
  // The refused removal does not spoil the transaction: the same one goes on to clear the database
  // and commit.
  MaybeError absent = txn->Remove(id, "nope");
  ASSERT_TRUE(absent);
  EXPECT_EQ(absent->mKind, VaulkError::KeyValuePairNotFound);
  ASSERT_FALSE(txn->ClearDb(id));
  ASSERT_FALSE(WriteTransaction::Commit(std::move(txn)));
  EXPECT_EQ(Read(*env, id, "k"), "<absent>");
  DecodedFile decoded;
  std::string why;
  ASSERT_TRUE(DecodeSafeModeFile(DataFile(), &decoded, &why));
  // Clearing drops the entries but not the database: its record stays in the file with its flags.
  ASSERT_EQ(decoded.count(std::nullopt), 1u);
  EXPECT_EQ(decoded[std::nullopt].mFlags, 42u);
  EXPECT_TRUE(decoded[std::nullopt].mMap.empty());
}

TEST_F(SafeModeTest, NamedDatabaseLimitRefusesEvenExistingNames) {
  EnvironmentOptions options;
  options.mMaxDbs = 2;
  auto env = Open(options);
  Db(*env, std::string("one"));
  Db(*env, std::string("two"));
  // With two names in use the limit of 2 is reached, and "one" is refused like the new name
  // "three", although it already exists.
  for (const char* name : {"one", "three"}) {
    DatabaseId id;
    MaybeError error = env->CreateDb(std::string(name), &id);
    ASSERT_TRUE(error) << name;
    EXPECT_EQ(error->mKind, VaulkError::DbsFull);
  }
  // The default database still opens, so it does not count towards the limit.
  Db(*env, std::nullopt);
}

TEST_F(SafeModeTest, OpeningIsRefusedOnlyToTheThreadThatReads) {
  auto env = Open();
  Db(*env, std::nullopt);
  {
    auto reader = env->BeginRead();
    DatabaseId id;
    MaybeError error = env->CreateDb(std::string("x"), &id);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->mKind, VaulkError::OpenAttemptedDuringTransaction);
    // rfind with position 0 is a prefix test. The number after "ThreadId(" depends on how many
    // threads asked before, so it is left out.
    EXPECT_EQ(error->Message().rfind("attempted to open DB during transaction in thread ThreadId(",
                                     0),
              0u);
    auto writer = env->BeginWrite();  // a write transaction is no obstacle
  }
  // The two flags hold the other thread's read transaction open across the CreateDb call below:
  // the main thread waits for reading, the other for opened.
  std::atomic<bool> reading{false}, opened{false};
  std::thread other([&] {
    auto reader = env->BeginRead();
    reading = true;
    while (!opened) std::this_thread::yield();
  });
  while (!reading) std::this_thread::yield();
  DatabaseId id;
  // EXPECT and not ASSERT: returning here would skip the join, and destroying a thread that is
  // still joinable ends the process.
  EXPECT_FALSE(env->CreateDb(std::string("y"), &id));
  opened = true;
  other.join();
}

TEST_F(SafeModeTest, CommitsMergeChangesOfOverlappingTransactions) {
  auto env = Open();
  const DatabaseId a = Db(*env, std::string("A"));
  const DatabaseId b = Db(*env, std::string("B"));
  PutAndCommit(*env, a, "shared", "0");
  // Begins before second but commits after it, so its view holds none of second's changes when it
  // is merged.
  auto first = env->BeginWrite();
  ASSERT_FALSE(first->Put(b, "b", "from first"));
  ASSERT_FALSE(first->Put(a, "shared", "first"));
  auto second = env->BeginWrite();
  ASSERT_FALSE(second->Put(a, "a", "from second"));
  ASSERT_FALSE(second->Put(a, "shared", "second"));
  ASSERT_FALSE(WriteTransaction::Commit(std::move(second)));
  ASSERT_FALSE(WriteTransaction::Commit(std::move(first)));
  EXPECT_EQ(Read(*env, a, "a"), "from second");
  EXPECT_EQ(Read(*env, b, "b"), "from first");
  // Last means the last to commit, not the last to call Put: second wrote this key later but
  // committed earlier.
  EXPECT_EQ(Read(*env, a, "shared"), "first");  // the last writer wins per key
  DecodedFile decoded;
  std::string why;
  ASSERT_TRUE(DecodeSafeModeFile(DataFile(), &decoded, &why));
  // "A" ends with "shared" and "a", so committing first did not replace the database with its
  // older view.
  EXPECT_EQ(decoded[std::string("A")].mMap.size(), 2u);
  EXPECT_EQ(decoded[std::string("B")].mMap.size(), 1u);
}

TEST_F(SafeModeTest, IgnoredSettingsAreLoggedAsWarnings) {
  const std::string log = mDir.File("log");
  LogModuleManager::SetLogFilePath(log.c_str());
  // Synchronous logging, so that the lines have reached the file by the time it is read below.
  LogModuleManager::SetIsSync(true);
  LogModuleManager::GetModule("vaulk::backend::impl_safe::environment")
      ->SetLevel(LogLevel::Warning);
  EnvironmentOptions options;
  options.mFlags = 0x2a;
  options.mMaxReaders = 126;
  options.mMapSize = 1048576;
  ASSERT_TRUE(Open(options));
  LogModuleManager::GetModule("vaulk::backend::impl_safe::environment")
      ->SetLevel(LogLevel::Disabled);
  // The path points into this test's scratch directory, so it is reset before other tests log.
  LogModuleManager::SetLogFilePath("");
  // The log may be found with the suffix ".hlv_log" added to the given path or under the plain
  // path; the second is tried when the first yields nothing.
  std::string text = ReadHostFile(log + ".hlv_log");
  if (text.empty()) text = ReadHostFile(log);
  EXPECT_NE(text.find("Ignoring `flags=EnvironmentFlagsImpl(0x2a)`"), std::string::npos) << text;
  EXPECT_NE(text.find("Ignoring `max_readers=126`"), std::string::npos) << text;
  EXPECT_NE(text.find("Ignoring `map_size=1048576`"), std::string::npos) << text;
}

// ---- Durability -------------------------------------------------------------------------------

std::vector<std::string> FileSteps(const std::vector<std::string>& aCalls) {
  // Keeps order and repeats but drops all other recorded calls, so the comparison depends on these
  // four file steps alone.
  std::vector<std::string> steps;
  for (const std::string& call : aCalls) {
    if (call == "CreateFileW" || call == "WriteFile" || call == "FlushFileBuffers" ||
        call == "MoveFileExW") {
      steps.push_back(call);
    }
  }
  return steps;
}

TEST_F(SafeModeTest, CommitWritesFlushesAndRenamesBeforeItSucceeds) {
  auto env = Open();
  const DatabaseId id = Db(*env, std::nullopt);
  // Recording starts after the environment and database are open, so the list holds the calls of
  // one commit.
  winpal::StartRecordingCalls();
  PutAndCommit(*env, id, "k", "v");
  // The order is the guarantee: the data is flushed before the rename gives it the real name, so a
  // crash leaves either the old complete file or the new one.
  EXPECT_EQ(FileSteps(winpal::StopRecordingCalls()),
            (std::vector<std::string>{"CreateFileW", "WriteFile", "FlushFileBuffers",
                                      "MoveFileExW"}));
  EXPECT_FALSE(HostFileExists(mDir.File("data.safe.tmp")));
}

TEST_F(SafeModeTest, AFailedFileStepLeavesTheFileAndTheNextCommitWritesTheState) {
  // Each step gets a new directory and environment, so a failure at one step cannot influence the
  // check of the next.
  for (const char* step : {"CreateFileW", "WriteFile", "FlushFileBuffers", "MoveFileExW"}) {
    ScratchDir dir;
    std::shared_ptr<Environment> env;
    ASSERT_FALSE(Environment::Open(dir.Windows(), {}, &env));
    DatabaseId id;
    ASSERT_FALSE(env->CreateDb(std::nullopt, &id));
    PutAndCommit(*env, id, "before", "1");
    const std::string before = ReadHostFile(dir.File("data.safe.bin"));

    winpal::InjectFault(step, 112 /* ERROR_DISK_FULL */);
    auto txn = env->BeginWrite();
    ASSERT_FALSE(txn->Put(id, "failed", "2"));
    MaybeError error = WriteTransaction::Commit(std::move(txn));
    // Cleared before the assertions, because the later commit in this round has to run without the
    // fault.
    winpal::ClearInjectedFaults();
    ASSERT_TRUE(error) << step;
    EXPECT_EQ(error->mKind, VaulkError::IoError) << step;
    EXPECT_EQ(error->Message().rfind("I/O error: ", 0), 0u) << step;
    // The old file stays byte for byte, even when the failing step is the rename at the very end.
    EXPECT_EQ(ReadHostFile(dir.File("data.safe.bin")), before) << step;
    EXPECT_EQ(Read(*env, id, "failed"), "2") << step;  // memory keeps the change

    PutAndCommit(*env, id, "after", "3");
    DecodedFile decoded;
    std::string why;
    ASSERT_TRUE(DecodeSafeModeFile(ReadHostFile(dir.File("data.safe.bin")), &decoded, &why));
    // The three keys are "before", "failed" and "after": the next commit writes the full state in
    // memory, including the change whose own commit reported an error.
    EXPECT_EQ(decoded[std::nullopt].mMap.size(), 3u) << step;
  }
}

TEST_F(SafeModeTest, ConcurrentCommitsKeepEveryChange) {
  auto env = Open();
  const DatabaseId one = Db(*env, std::string("one"));
  const DatabaseId two = Db(*env, std::string("two"));
  constexpr int kPuts = 40;
  // The prefixes keep the keys apart, so no put overwrites another and a lost commit shows as a
  // smaller count. Two writers share "one", which ends with 80 keys, while "two" has 40.
  auto writer = [&](DatabaseId aId, const char* aPrefix) {
    for (int i = 0; i < kPuts; ++i) {
      auto txn = env->BeginWrite();
      EXPECT_FALSE(txn->Put(aId, aPrefix + std::to_string(i), "v"));
      EXPECT_FALSE(WriteTransaction::Commit(std::move(txn)));
    }
  };
  std::thread a(writer, one, "a");
  std::thread b(writer, two, "b");
  std::thread c(writer, one, "c");
  a.join();
  b.join();
  c.join();
  DecodedFile decoded;
  std::string why;
  ASSERT_TRUE(DecodeSafeModeFile(DataFile(), &decoded, &why));
  EXPECT_EQ(decoded[std::string("one")].mMap.size(), size_t(2 * kPuts));
  EXPECT_EQ(decoded[std::string("two")].mMap.size(), size_t(kPuts));
  auto txn = env->BeginRead();
  const KeyValueMap* map;
  ASSERT_FALSE(txn->Map(one, &map));
  EXPECT_EQ(map->size(), size_t(2 * kPuts));
}

TEST_F(SafeModeTest, AKilledWriterLosesNoAcknowledgedCommit) {
  srandom(unsigned(getpid()));
  // Between 3 and 22 acknowledgements, so that repeated runs kill the writer at different moments.
  const int killAfter = 3 + int(random() % 20);
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    std::shared_ptr<Environment> env;
    // The child leaves through _exit so that it does not run the exit handlers and test reporting
    // it inherited from the parent. It gets out of the loop below only by an error or the kill.
    if (Environment::Open(mDir.Windows(), {}, &env)) _exit(2);
    DatabaseId id;
    if (env->CreateDb(std::nullopt, &id)) _exit(3);
    for (int i = 0;; ++i) {
      auto txn = env->BeginWrite();
      if (txn->Put(id, "k" + std::to_string(i), "v")) _exit(4);
      if (WriteTransaction::Commit(std::move(txn))) _exit(5);
      const std::string line = std::to_string(i) + "\n";
      // Written only after Commit has succeeded, so a number in the pipe is a commit the caller
      // was told about. Pipe writes this short are atomic, so the kill cannot leave half a number.
      if (write(pipeFds[1], line.data(), line.size()) < 0) _exit(6);
    }
  }
  // The parent has to close its copy of the write end; otherwise the draining loop after the kill
  // would never see end of file and would block.
  close(pipeFds[1]);
  std::string acknowledged;
  int lines = 0;
  char buffer[256];
  while (lines < killAfter) {
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer);
    // Zero means the child ended by itself, which happens only after one of its calls failed.
    ASSERT_GT(got, 0);
    acknowledged.append(buffer, size_t(got));
    lines = int(std::count(acknowledged.begin(), acknowledged.end(), '\n'));
  }
  kill(child, SIGKILL);
  int status;
  waitpid(child, &status, 0);
  // Whatever arrived before the kill was acknowledged too.
  for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;) {
    acknowledged.append(buffer, size_t(got));
  }
  close(pipeFds[0]);
  std::shared_ptr<Environment> env;
  MaybeError error = Environment::Open(mDir.Windows(), {}, &env);
  ASSERT_FALSE(error) << error->Message();
  const DatabaseId id = Db(*env, std::nullopt);
  std::istringstream in(acknowledged);
  for (std::string line; std::getline(in, line);) {
    // Checks one direction only: a commit finished just before the kill may be in the file without
    // an acknowledgement, and that is allowed.
    EXPECT_NE(Read(*env, id, "k" + line), "<absent>") << line;
  }
}

TEST_F(SafeModeTest, TheRegistryOpensEachPathOnce) {
  {
    // This environment bypasses the registry and is gone at the end of the block; it only leaves a
    // file for the registry to read.
    auto env = Open();
    PutAndCommit(*env, Db(*env, std::nullopt), "k", "v");
  }
  EnvironmentManager& manager = EnvironmentManager::Get();
  EnvironmentManager::AutoLock lock(manager);
  std::shared_ptr<Environment> first, second;
  ASSERT_FALSE(manager.GetOrCreate(lock, mDir.Windows(), {}, &first));
  EnvironmentOptions other;
  other.mPolicy = CorruptionPolicy::RENAME;
  // The second request names a different policy and still gets the existing environment: the path
  // decides, and later options do not lead to a second open.
  ASSERT_FALSE(manager.GetOrCreate(lock, mDir.Windows(), other, &second));
  EXPECT_EQ(first, second);
  // One read in total shows that the second request did not load the file again.
  EXPECT_EQ(first->FileReads(), 1u);
  const std::u16string missing = ScratchDir::ToWindows(mDir.Host() + "/missing");
  std::shared_ptr<Environment> none;
  EXPECT_TRUE(manager.GetOrCreate(lock, missing, {}, &none));
  // A failed open leaves no entry behind, so a later request for the path does not find a dead
  // one.
  EXPECT_FALSE(manager.Contains(lock, missing));
}

}  // namespace
}  // namespace halvane::vaulk::testing
