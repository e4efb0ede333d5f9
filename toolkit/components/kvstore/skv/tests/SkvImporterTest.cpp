/*
 * Runs imports from Vaulk directories into kvstore.sqlite and checks the answer, the imported rows
 * and what is left in the source. A test fills a source with WriteSource, gets an importer from
 * NewImporter, selects databases and policies on it, and then calls Import, which runs events
 * until the callback answers. Imported reads the destination with plain SQL rather than through
 * the service. The importer's own directory is both the destination and its first source, and
 * AddPath adds further ones. Sources are reached through the process-wide EnvironmentManager, and
 * the service's client must be released before the background pools stop.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "kelcom/containers/bqISupportsImpl.h"
#include "kelcom/reflect/bqVariant.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/tasks/tests/TasksTestSupport.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "storage/vaulk/VaulkValue.h"
#include "toolkit/components/kvstore/skv/SkvImporter.h"
#include "toolkit/components/kvstore/skv/SkvService.h"
#include "toolkit/components/kvstore/skv/tests/SkvTestSupport.h"

namespace halvane::skv::testing {
namespace {

using halvane::testing::RunEventsFor;
using halvane::testing::RunEventsUntil;
using halvane::testing::TasksTest;
using Source = std::map<std::optional<std::string>, std::map<std::string, vaulk::Value>>;

// Turns the importer's callback into a string that tests can compare. If no answer arrives in
// time, Wait records a failure and returns the still empty result, which then differs from any
// expected text as well.
class VoidAnswer final : public bqIKeyValueVoidCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Resolve() override { return Settle("resolved"); }
  bqresult Reject(const bqACString& aMessage) override {
    return Settle("rejected: " + std::string(aMessage.Data(), aMessage.Length()));
  }
  std::string Wait() {
    EXPECT_TRUE(RunEventsUntil([&] { return mAnswers > 0; }, 60000));
    return mResult;
  }
  int mAnswers = 0;
  std::string mResult;

 private:
  ~VoidAnswer() = default;
  bqresult Settle(std::string aResult) {
    ++mAnswers;
    mResult = std::move(aResult);
    return BQ_OK;
  }
};
BQ_IMPL_ISUPPORTS(VoidAnswer, bqIKeyValueVoidCallback)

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

// Writes aSource into the Vaulk environment of aDir.
void WriteSource(const ScratchDir& aDir, const Source& aSource) {
  vaulk::EnvironmentManager& manager = vaulk::EnvironmentManager::Get();
  std::shared_ptr<vaulk::Environment> env;
  {
    // The manager's lock is needed for GetOrCreate only, so it is dropped before the transactions.
    // The directory is made canonical first, and SourcePairs does the same, so both ask the
    // manager for the same path.
    vaulk::EnvironmentManager::AutoLock held(manager);
    std::u16string dir;
    ASSERT_EQ(CanonicalDirectory(aDir.Windows(), &dir), 0u);
    ASSERT_FALSE(manager.GetOrCreate(held, dir, vaulk::EnvironmentOptions(), &env));
  }
  for (const auto& [name, pairs] : aSource) {
    vaulk::DatabaseId id;
    ASSERT_FALSE(env->CreateDb(name, &id));
    // Every database is created and committed on its own, before the next one starts. A name of
    // std::nullopt stands for the unnamed database, and an empty map still creates its database.
    auto txn = env->BeginWrite();
    for (const auto& [key, value] : pairs) {
      ASSERT_FALSE(txn->Put(id, key, vaulk::EncodeValue(value)));
    }
    ASSERT_FALSE(vaulk::WriteTransaction::Commit(std::move(txn)));
  }
}

// The pairs of a source database as "key=tag" rows.
std::vector<std::string> SourcePairs(const ScratchDir& aDir, const std::string& aName) {
  vaulk::EnvironmentManager& manager = vaulk::EnvironmentManager::Get();
  std::shared_ptr<vaulk::Environment> env;
  {
    vaulk::EnvironmentManager::AutoLock held(manager);
    std::u16string dir;
    EXPECT_EQ(CanonicalDirectory(aDir.Windows(), &dir), 0u);
    EXPECT_FALSE(manager.GetOrCreate(held, dir, vaulk::EnvironmentOptions(), &env));
  }
  vaulk::DatabaseId id;
  // Uses OpenDb rather than CreateDb, so a database that doesn't exist shows up as a failure
  // instead of as an empty result.
  EXPECT_FALSE(env->OpenDb(aName, &id));
  auto txn = env->BeginRead();
  const vaulk::KeyValueMap* map = nullptr;
  EXPECT_FALSE(txn->Map(id, &map));
  std::vector<std::string> rows;
  // A row is the key alone; the value is not looked at.
  for (const auto& [key, value] : *map) rows.push_back(key);
  return rows;
}

std::vector<std::string> Imported(const ScratchDir& aDir) {
  // Gives rows such as "db:k=1", sorted by database and key so that they can be compared as a
  // list. json() turns the stored value into text, so strings keep their quotes: db:s="x".
  return RawQuery(aDir.File("kvstore.sqlite"),
                  "SELECT d.name || ':' || v.key || '=' || json(v.value) FROM data v JOIN dbs d ON "
                  "d.id = v.db_id ORDER BY d.name, v.key");
}

class SkvImporterTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    ASSERT_EQ(KeyValueService::Create(BQ_GET_IID(bqIKeyValueService),
                                      reinterpret_cast<void**>(getter_AddRefs(mService))),
              BQ_OK);
  }
  void TearDown() override {
    // Must come before mService is cleared, since the key is read through it. The pools are shut
    // down last, after pending events have had a moment to run.
    Coordinator::Get().Release(mService->Client().mKey);
    mService = nullptr;
    RunEventsFor(5);
    BackgroundEventTarget::ShutdownBackgroundPools();
    TasksTest::TearDown();
  }
  RefPtr<bqIKeyValueImporter> NewImporter(const ScratchDir& aDir) {
    RefPtr<bqIKeyValueImporter> importer;
    EXPECT_EQ(
        mService->CreateImporter(C("vaulk-safe-mode"), W(aDir.Windows()), getter_AddRefs(importer)),
        BQ_OK);
    return importer;
  }
  std::string Import(bqIKeyValueImporter* aImporter) {
    RefPtr<VoidAnswer> answer = new VoidAnswer();
    EXPECT_EQ(aImporter->Import(answer), BQ_OK);
    return answer->Wait();
  }
  // Prepares the destination (the first source's directory) with db:k = 1.
  void Seed(const ScratchDir& aDir) {
    // The pair comes from a separate scratch source, and nothing is selected from the
    // destination's own Vaulk directory. That directory therefore has no data until the test
    // writes its conflicting source there.
    RefPtr<bqIKeyValueImporter> importer = NewImporter(aDir);
    ScratchDir seed;
    WriteSource(seed, {{"db", {{"k", vaulk::Value::I64(1)}}}});
    RefPtr<bqIKeyValueImportSourceSpec> spec;
    ASSERT_EQ(importer->AddPath(W(seed.Windows()), getter_AddRefs(spec)), BQ_OK);
    RefPtr<bqIKeyValueDatabaseImportOptions> options;
    ASSERT_EQ(spec->AddDatabase(C("db"), getter_AddRefs(options)), BQ_OK);
    ASSERT_EQ(Import(importer), "resolved");
  }
  RefPtr<KeyValueService> mService;
};

TEST_F(SkvImporterTest, ConflictPolicies) {
  // The destination already holds k = 1, and each source brings a = 5 and k = mValue. An equal
  // value is no conflict even under the error policy. With a different value that policy must undo
  // the whole import: "a" has no conflict of its own, yet db:a=5 is missing from the expected
  // rows.
  const struct {
    const char* mName;
    uint8_t mPolicy;
    int64_t mValue;
    const char* mResult;
    std::vector<std::string> mAfter;
  } kCases[] = {
      {"error, equal", bqIKeyValueImporter::ERROR_ON_CONFLICT, 1, "resolved", {"db:a=5", "db:k=1"}},
      {"error, different", bqIKeyValueImporter::ERROR_ON_CONFLICT, 2, "conflict: 'k'", {"db:k=1"}},
      {"ignore", bqIKeyValueImporter::IGNORE_ON_CONFLICT, 2, "resolved", {"db:a=5", "db:k=1"}},
      {"replace", bqIKeyValueImporter::REPLACE_ON_CONFLICT, 2, "resolved", {"db:a=5", "db:k=2"}},
  };
  for (const auto& test : kCases) {
    ScratchDir dest;
    Seed(dest);
    WriteSource(dest,
                {{"db", {{"a", vaulk::Value::I64(5)}, {"k", vaulk::Value::I64(test.mValue)}}}});
    RefPtr<bqIKeyValueImporter> importer = NewImporter(dest);
    RefPtr<bqIKeyValueDatabaseImportOptions> options, same;
    ASSERT_EQ(importer->AddDatabase(C("db"), getter_AddRefs(options)), BQ_OK);
    ASSERT_EQ(options->SetConflictPolicy(test.mPolicy, getter_AddRefs(same)), BQ_OK);
    // The setter hands back the same options object, which is what allows calls to be chained.
    EXPECT_EQ(same.get(), options.get());
    const std::string result = Import(importer);
    if (std::string(test.mResult) == "resolved") {
      EXPECT_EQ(result, "resolved") << test.mName;
    } else {
      // rfind with position 0 can match only at the start, so this is a prefix check. The
      // conflicting key is then looked for anywhere in the rest of the message.
      EXPECT_EQ(result.rfind("rejected: importer: sqlite: ", 0), 0u) << result;
      EXPECT_NE(result.find(test.mResult), std::string::npos) << result;
    }
    EXPECT_EQ(Imported(dest), test.mAfter) << test.mName;
  }
}

TEST_F(SkvImporterTest, SourcesAndValues) {
  // The expected rows are in key order, not in the order the source lists them. NaN arrives as
  // null. In the blob case "a" could be imported by itself, but the unsupported "z" rejects the
  // source and no row may remain.
  const struct {
    const char* mName;
    Source mSource;
    const char* mSelect;  // a database name, "*" for all, "" for none
    std::string mResult;
    std::vector<std::string> mAfter;
  } kCases[] = {
      {"values",
       {{"db",
         {{"b", vaulk::Value::Bool(true)},
          {"f", vaulk::Value::F64(0.5)},
          {"n", vaulk::Value::F64(std::nan(""))},
          {"s", vaulk::Value::Str("x")},
          {"i", vaulk::Value::I64(-3)}}}},
       "db",
       "resolved",
       {"db:b=true", "db:f=0.5", "db:i=-3", "db:n=null", "db:s=\"x\""}},
      {"a blob",
       {{"db", {{"a", vaulk::Value::I64(1)}, {"z", vaulk::Value::Blob("b")}}}},
       "db",
       "rejected: importer: unsupported vaulk value type",
       {}},
      {"nothing selected", {{"db", {{"a", vaulk::Value::I64(1)}}}}, "", "resolved", {}},
      {"all",
       {{"x", {{"a", vaulk::Value::I64(1)}}}, {"y", {{"b", vaulk::Value::I64(2)}}}},
       "*",
       "resolved",
       {"x:a=1", "y:b=2"}},
      {"all with an unnamed database",
       {{std::nullopt, {}}, {"x", {}}},
       "*",
       "rejected: importer: unnamed database",
       {}},
      {"a missing database",
       {{"db", {}}},
       "other",
       "rejected: importer: vaulk store: safe mode backend error: DbNotFoundError (safe mode)",
       {}},
  };
  for (const auto& test : kCases) {
    ScratchDir dir;
    WriteSource(dir, test.mSource);
    RefPtr<bqIKeyValueImporter> importer = NewImporter(dir);
    RefPtr<bqIKeyValueDatabaseImportOptions> options;
    // Selecting all databases and selecting one by name exclude each other, whichever comes first;
    // the second call must fail and leave the first selection in force for the import below.
    if (std::string(test.mSelect) == "*") {
      ASSERT_EQ(importer->AddAllDatabases(getter_AddRefs(options)), BQ_OK);
      EXPECT_EQ(importer->AddDatabase(C("x"), getter_AddRefs(options)),
                BQ_ERROR_ALREADY_INITIALIZED);
    } else if (*test.mSelect) {
      ASSERT_EQ(importer->AddDatabase(C(test.mSelect), getter_AddRefs(options)), BQ_OK);
      EXPECT_EQ(importer->AddAllDatabases(getter_AddRefs(options)), BQ_ERROR_ALREADY_INITIALIZED);
    }
    EXPECT_EQ(Import(importer), test.mResult) << test.mName;
    // A case that imports nothing may leave no destination file at all, so a missing file is
    // treated as no rows and not opened.
    EXPECT_EQ(access(dir.File("kvstore.sqlite").c_str(), F_OK) == 0 ? Imported(dir)
                                                                    : std::vector<std::string>{},
              test.mAfter)
        << test.mName;
  }
}

TEST_F(SkvImporterTest, PolicyArgumentsAreChecked) {
  ScratchDir dir;
  RefPtr<bqIKeyValueImporter> importer = NewImporter(dir);
  RefPtr<bqIKeyValueDatabaseImportOptions> options, result;
  ASSERT_EQ(importer->AddDatabase(C("db"), getter_AddRefs(options)), BQ_OK);
  ASSERT_EQ(options->SetConflictPolicy(2, getter_AddRefs(result)), BQ_OK);
  // 2 is the highest conflict policy accepted here, while for the cleanup policy 2 is already out
  // of range. A refused value must leave the option as it was, so the reads below find 2 for
  // conflicts and the untouched 0 for cleanup.
  EXPECT_EQ(options->SetConflictPolicy(3, getter_AddRefs(result)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(options->SetCleanupPolicy(2, getter_AddRefs(result)), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(static_cast<DatabaseImportOptions*>(options.get())->ConflictPolicy(), 2);
  EXPECT_EQ(static_cast<DatabaseImportOptions*>(options.get())->CleanupPolicy(), 0);
  bqCString type;
  ASSERT_EQ(importer->GetType(type), BQ_OK);
  EXPECT_EQ(std::string(type.Data(), type.Length()), "vaulk-safe-mode");
}

// Sources are committed one by one, not as a single unit. The first succeeds and is emptied, the
// second fails on its blob and keeps its key, and the import as a whole still reports the
// rejection.
TEST_F(SkvImporterTest, DeleteAfterImportEmptiesOnlyCommittedSources) {
  ScratchDir first, second;
  WriteSource(first, {{"db", {{"a", vaulk::Value::I64(1)}}}});
  WriteSource(second, {{"db", {{"b", vaulk::Value::Blob("x")}}}});
  RefPtr<bqIKeyValueImporter> importer = NewImporter(first);
  RefPtr<bqIKeyValueDatabaseImportOptions> options, same;
  ASSERT_EQ(importer->AddDatabase(C("db"), getter_AddRefs(options)), BQ_OK);
  ASSERT_EQ(
      options->SetCleanupPolicy(bqIKeyValueImporter::DELETE_AFTER_IMPORT, getter_AddRefs(same)),
      BQ_OK);
  RefPtr<bqIKeyValueImportSourceSpec> spec;
  ASSERT_EQ(importer->AddPath(W(second.Windows()), getter_AddRefs(spec)), BQ_OK);
  ASSERT_EQ(spec->AddDatabase(C("db"), getter_AddRefs(options)), BQ_OK);
  ASSERT_EQ(
      options->SetCleanupPolicy(bqIKeyValueImporter::DELETE_AFTER_IMPORT, getter_AddRefs(same)),
      BQ_OK);
  EXPECT_EQ(Import(importer), "rejected: importer: unsupported vaulk value type");
  // Both sources write to the first one's directory, as the importer was created on it, so the
  // single row shows that the first source's commit outlived the later failure.
  EXPECT_EQ(Imported(first), std::vector<std::string>{"db:a=1"});
  EXPECT_TRUE(SourcePairs(first, "db").empty());
  EXPECT_EQ(SourcePairs(second, "db"), std::vector<std::string>{"b"});
}

TEST_F(SkvImporterTest, AnInvalidatedImporterIsAborted) {
  ScratchDir dir;
  WriteSource(dir, {{"db", {{"a", vaulk::Value::I64(1)}}}});
  RefPtr<bqIKeyValueImporter> importer = NewImporter(dir);
  RefPtr<bqIKeyValueDatabaseImportOptions> options;
  ASSERT_EQ(importer->AddDatabase(C("db"), getter_AddRefs(options)), BQ_OK);
  // Releasing the client before the import starts must still produce an answer, a rejection, and
  // not leave the callback waiting. TearDown later releases the same key a second time.
  Coordinator::Get().Release(mService->Client().mKey);
  EXPECT_EQ(Import(importer), "rejected: import: aborted");
  // Gives any work still queued a chance to run, so that a destination file created late would be
  // noticed by the check below.
  RunEventsFor(5);
  EXPECT_NE(access(dir.File("kvstore.sqlite").c_str(), F_OK), 0);
}

}  // namespace
}  // namespace halvane::skv::testing
