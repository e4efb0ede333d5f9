// Crash safety: a child process works on a store and is killed; what it had acknowledged, or
// committed, must be there afterwards.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "storage/vaulk/VaulkValue.h"
#include "toolkit/components/kvstore/skv/SkvService.h"
#include "toolkit/components/kvstore/skv/tests/SkvTestSupport.h"

namespace halvane::skv::testing {
namespace {

using halvane::testing::RunEventsFor;
using halvane::testing::RunEventsUntil;
using halvane::testing::TasksTest;

// Holds the scratch directory for the child and also marks a process as the child: without it the
// two Child tests skip themselves, so a normal run of the whole program never enters their endless
// loops.
constexpr char kChildVariable[] = "SKV_CRASH_CHILD";
constexpr int kSources = 3;
constexpr int kKeysPerSource = 3000;

// Records the outcome of one asynchronous call, for database and void callbacks alike, as
// "resolved" or "rejected: " plus the message. The count is never reset, so a second Wait on the
// same object would return at once; the tests therefore make a new Answer for each call.
class Answer final : public bqIKeyValueDatabaseCallback, public bqIKeyValueVoidCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Resolve(bqIKeyValueDatabase* aDatabase) override {
    mDatabase = aDatabase;
    return Settle("resolved");
  }
  bqresult Resolve() override { return Settle("resolved"); }
  bqresult Reject(const bqACString& aMessage) override {
    return Settle("rejected: " + std::string(aMessage.Data(), aMessage.Length()));
  }
  bool Wait() {
    // Runs events while waiting, and returns false if no answer came before the timeout. A
    // rejection also ends the wait with true, so callers must look at mResult or mDatabase as
    // well.
    return RunEventsUntil([&] { return mAnswers > 0; }, 120000);
  }
  int mAnswers = 0;
  std::string mResult;
  RefPtr<bqIKeyValueDatabase> mDatabase;

 private:
  ~Answer() = default;
  bqresult Settle(std::string aResult) {
    ++mAnswers;
    mResult = std::move(aResult);
    return BQ_OK;
  }
};
BQ_IMPL_ISUPPORTS(Answer, bqIKeyValueDatabaseCallback, bqIKeyValueVoidCallback)

bqCString C(const std::string& aText) {
  bqCString out;
  out.AssignCountedChars(aText.data(), aText.size());
  return out;
}
bqString W(const std::u16string& aText) {
  bqString out;
  out.AssignCountedChars(aText.data(), aText.size());
  return out;
}

class SkvCrashTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    // The background pools are started before the service is created and stopped only after it has
    // been released in TearDown.
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    ASSERT_EQ(KeyValueService::Create(BQ_GET_IID(bqIKeyValueService),
                                      reinterpret_cast<void**>(getter_AddRefs(mService))),
              BQ_OK);
  }
  void TearDown() override {
    // The client key is read through mService, so the release has to come before the pointer is
    // cleared. Events then run for a moment while the pools still exist.
    Coordinator::Get().Release(mService->Client().mKey);
    mService = nullptr;
    RunEventsFor(5);
    BackgroundEventTarget::ShutdownBackgroundPools();
    TasksTest::TearDown();
  }
  // Starts this program running only aTest with aDir in the child's variable.
  PROCESS_INFORMATION StartChild(const char* aTest, const std::string& aDir) {
    // The child inherits this process's environment, as CreateProcessW is given no environment
    // block. The variable must therefore be set before the call, and it is removed afterwards so
    // that later tests in the parent don't take themselves for the child.
    EXPECT_EQ(setenv(kChildVariable, aDir.c_str(), 1), 0);
    char self[4096];
    // readlink writes no terminating null, hence the one byte held back from the buffer size and
    // the explicit terminator below. On failure the length is -1 and the path becomes empty.
    const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
    EXPECT_GT(length, 0);
    self[length > 0 ? length : 0] = '\0';
    std::u16string program = ScratchDir::ToWindows(self);
    std::u16string filter(aTest, aTest + strlen(aTest));
    // The program path is quoted so that spaces in it don't split the argument. The string stays
    // non-const because CreateProcessW may modify the command line buffer.
    std::u16string commandLine = u"\"" + program + u"\" --gtest_filter=" + filter;
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    PROCESS_INFORMATION process = {};
    EXPECT_TRUE(CreateProcessW(reinterpret_cast<LPCWSTR>(program.c_str()),
                               reinterpret_cast<LPWSTR>(commandLine.data()), nullptr, nullptr,
                               FALSE, 0, nullptr, nullptr, &startup, &process));
    unsetenv(kChildVariable);
    return process;
  }
  void Kill(PROCESS_INFORMATION& aProcess) {
    ASSERT_TRUE(TerminateProcess(aProcess.hProcess, 9));
    // Termination is asynchronous, so the wait is what makes sure the child has stopped writing
    // before the caller examines its files.
    EXPECT_EQ(WaitForSingleObject(aProcess.hProcess, 60000), WAIT_OBJECT_0);
    CloseHandle(aProcess.hProcess);
    CloseHandle(aProcess.hThread);
  }
  static std::vector<std::string> Lines(const std::string& aPath) {
    std::vector<std::string> lines;
    std::stringstream in(vaulk::testing::ReadHostFile(aPath));
    std::string line;
    // Only complete lines count: the child may die in the middle of one.
    while (std::getline(in, line)) {
      // A last line without a newline makes getline reach the end of the stream, and good() is
      // then false. From "1\n2\n3" the result is "1" and "2"; a torn "12" can't be mistaken for an
      // acknowledged 1.
      if (in.good()) lines.push_back(line);
    }
    return lines;
  }
  RefPtr<KeyValueService> mService;
};

// Only in the child: puts numbered keys and appends each number to "acks" once it resolved.
TEST_F(SkvCrashTest, ChildPutAndAcknowledge) {
  const char* dir = getenv(kChildVariable);
  if (!dir) GTEST_SKIP() << "runs as the child of AcknowledgedPutsSurviveAKill";
  RefPtr<Answer> opened = new Answer();
  ASSERT_EQ(mService->GetOrCreate(opened, W(ScratchDir::ToWindows(dir)), C("db")), BQ_OK);
  ASSERT_TRUE(opened->Wait());
  ASSERT_TRUE(opened->mDatabase) << opened->mResult;
  const int acks = open((std::string(dir) + "/acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(acks, 0);
  // Runs until the parent kills the process. The order within a round carries the test: the number
  // is written only after the put has resolved, so every complete line in "acks" stands for a put
  // the store had already confirmed.
  for (int n = 1;; ++n) {
    RefPtr<Answer> answer = new Answer();
    RefPtr<bqVariant> value = new bqVariant();
    ASSERT_EQ(value->SetAsInt64(n), BQ_OK);
    ASSERT_EQ(opened->mDatabase->Put(answer, C("k" + std::to_string(n)), value), BQ_OK);
    ASSERT_TRUE(answer->Wait());
    ASSERT_EQ(answer->mResult, "resolved");
    const std::string line = std::to_string(n) + "\n";
    ASSERT_EQ(write(acks, line.data(), line.size()), ssize_t(line.size()));
  }
}

TEST_F(SkvCrashTest, AcknowledgedPutsSurviveAKill) {
  ScratchDir dir;
  std::mt19937 random(20261219);
  // Gives 3 to 42 acknowledged puts before the kill. The fixed seed makes the number the same on
  // each run, though the exact moment of the kill still varies.
  const size_t killAfter = 3 + random() % 40;
  PROCESS_INFORMATION child = StartChild("SkvCrashTest.ChildPutAndAcknowledge", dir.Host());
  EXPECT_TRUE(RunEventsUntil([&] { return Lines(dir.File("acks")).size() >= killAfter; }, 120000));
  Kill(child);
  const std::string file = dir.File("kvstore.sqlite");
  EXPECT_EQ(RawQuery(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  // Reads the file again after the kill, since the child may have acknowledged more puts than the
  // parent waited for. A put that was committed but not yet acknowledged is not checked, as either
  // outcome is allowed.
  for (const std::string& n : Lines(dir.File("acks"))) {
    EXPECT_EQ(RawQuery(file, "SELECT json(value) FROM data WHERE key = 'k" + n + "'"),
              std::vector<std::string>{n});
  }
}

std::string SourceDir(const std::string& aDir, int aIndex) {
  return aDir + "/source" + std::to_string(aIndex);
}

// Only in the child: imports the parent's three sources, deleting each after its import.
TEST_F(SkvCrashTest, ChildImport) {
  const char* dir = getenv(kChildVariable);
  if (!dir) GTEST_SKIP() << "runs as the child of ImportsAreWholeAfterAKill";
  RefPtr<bqIKeyValueImporter> importer;
  // The destination is the scratch directory itself, while the sources are subdirectories added
  // through AddPath.
  ASSERT_EQ(mService->CreateImporter(C("vaulk-safe-mode"), W(ScratchDir::ToWindows(dir)),
                                     getter_AddRefs(importer)),
            BQ_OK);
  for (int s = 0; s < kSources; ++s) {
    RefPtr<bqIKeyValueImportSourceSpec> spec;
    ASSERT_EQ(importer->AddPath(W(ScratchDir::ToWindows(SourceDir(dir, s))), getter_AddRefs(spec)),
              BQ_OK);
    RefPtr<bqIKeyValueDatabaseImportOptions> options, same;
    ASSERT_EQ(spec->AddDatabase(C("db" + std::to_string(s)), getter_AddRefs(options)), BQ_OK);
    ASSERT_EQ(
        options->SetCleanupPolicy(bqIKeyValueImporter::DELETE_AFTER_IMPORT, getter_AddRefs(same)),
        BQ_OK);
  }
  // Written before Import is called, so the parent may kill the child before anything was
  // imported, or even before the destination file exists.
  vaulk::testing::WriteHostFile(std::string(dir) + "/started", "started\n");
  RefPtr<Answer> answer = new Answer();
  ASSERT_EQ(importer->Import(answer), BQ_OK);
  ASSERT_TRUE(answer->Wait());
  ASSERT_EQ(answer->mResult, "resolved");
  vaulk::testing::WriteHostFile(std::string(dir) + "/done", "done\n");
  // Keeps the process alive after a finished import, so the parent always has a running child to
  // terminate.
  for (;;) RunEventsFor(1000);  // waits to be killed
}

TEST_F(SkvCrashTest, ImportsAreWholeAfterAKill) {
  ScratchDir dir;
  for (int s = 0; s < kSources; ++s) {
    // Each source gets its own directory and 3000 keys in a single transaction. Source 1, for
    // example, holds "db1" with k0 to k2999.
    ASSERT_EQ(mkdir(SourceDir(dir.Host(), s).c_str(), 0700), 0);
    std::shared_ptr<vaulk::Environment> env;
    ASSERT_FALSE(
        vaulk::Environment::Open(ScratchDir::ToWindows(SourceDir(dir.Host(), s)), {}, &env));
    vaulk::DatabaseId id;
    ASSERT_FALSE(env->CreateDb("db" + std::to_string(s), &id));
    auto txn = env->BeginWrite();
    for (int k = 0; k < kKeysPerSource; ++k) {
      ASSERT_FALSE(txn->Put(id, "k" + std::to_string(k), vaulk::EncodeValue(vaulk::Value::I64(k))));
    }
    ASSERT_FALSE(vaulk::WriteTransaction::Commit(std::move(txn)));
  }
  PROCESS_INFORMATION child = StartChild("SkvCrashTest.ChildImport", dir.Host());
  EXPECT_TRUE(RunEventsUntil([&] { return !Lines(dir.File("started")).empty(); }, 120000));
  // A seeded point after the import started: some sources may be in, some not.
  std::mt19937 random(20261219);
  // Makes zero, one or two waits, with timeouts from 1 to 40. Once "done" appears a wait ends
  // early, so the kill can land before, during or after the imports.
  for (uint32_t i = random() % 3; i > 0; --i) {
    RunEventsUntil([&] { return !Lines(dir.File("done")).empty(); }, 1 + random() % 40);
  }
  Kill(child);
  const std::string file = dir.File("kvstore.sqlite");
  // The file may be missing if the child was killed early, and that is a valid outcome; below, a
  // missing file counts as 0 imported rows.
  if (access(file.c_str(), F_OK) == 0) {
    EXPECT_EQ(RawQuery(file, "PRAGMA integrity_check"), std::vector<std::string>{"ok"});
  }
  for (int s = 0; s < kSources; ++s) {
    const std::string name = "db" + std::to_string(s);
    const std::vector<std::string> imported =
        access(file.c_str(), F_OK) == 0
            ? RawQuery(file,
                       "SELECT count(*) FROM data v JOIN dbs d ON d.id = v.db_id WHERE "
                       "d.name = '" +
                           name + "'")
            : std::vector<std::string>{"0"};
    ASSERT_EQ(imported.size(), 1u);
    // An import must be whole or absent: any count between 0 and 3000 means that part of a source
    // was committed.
    EXPECT_TRUE(imported[0] == "0" || imported[0] == std::to_string(kKeysPerSource))
        << name << ": " << imported[0];
    // The child has ended by now, so the parent can open the source directory itself to see what
    // the cleanup left.
    std::shared_ptr<vaulk::Environment> env;
    ASSERT_FALSE(
        vaulk::Environment::Open(ScratchDir::ToWindows(SourceDir(dir.Host(), s)), {}, &env));
    vaulk::DatabaseId id;
    ASSERT_FALSE(env->CreateDb(name, &id));
    auto txn = env->BeginRead();
    const vaulk::KeyValueMap* map = nullptr;
    ASSERT_FALSE(txn->Map(id, &map));
    // An empty source is acceptable only if all its 3000 rows reached the destination. A full
    // source is acceptable with either count, because the kill may fall between the commit of the
    // import and the emptying of the source. A partly emptied source fails.
    if (map->empty()) {
      EXPECT_EQ(imported[0], std::to_string(kKeysPerSource)) << name << " emptied uncommitted";
    } else {
      EXPECT_EQ(map->size(), size_t(kKeysPerSource)) << name;
    }
  }
}

}  // namespace
}  // namespace halvane::skv::testing
