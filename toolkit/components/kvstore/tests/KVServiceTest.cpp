/*
 * Tests the key-value service through its asynchronous interface, from opening a directory to
 * surviving a killed process. Bad arguments are refused at once by the return code and the
 * callback stays silent; later failures arrive as a rejection with a message. Answer records what
 * a callback received, and the fixture's Do starts a call, runs events until the answer comes and
 * checks that it came once. Several tests write or read data.safe.bin directly, to set up contents
 * that the interface cannot produce or to look at what reached the disk.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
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
#include "platform/win/core/FaultInjection.h"
#include "platform/win/core/Utf16.h"
#include "platform/win/kernel32_handles.h"
#include "platform/win/kernel32_process.h"
#include "platform/win/kernel32_sync.h"
#include "storage/vaulk/SafeModeEnvironment.h"
#include "storage/vaulk/tests/VaulkTestSupport.h"
#include "toolkit/components/kvstore/KVService.h"

namespace halvane::kvstore::testing {
namespace {

using halvane::testing::RunEventsFor;
using halvane::testing::RunEventsUntil;
using halvane::testing::TasksTest;
using vaulk::testing::ReadHostFile;
using vaulk::testing::ScratchDir;
using vaulk::testing::Unhex;
using vaulk::testing::WriteHostFile;

// Records the one answer of any operation.
class Answer final : public bqIKeyValueDatabaseCallback,
                     public bqIKeyValueVoidCallback,
                     public bqIKeyValueVariantCallback,
                     public bqIKeyValueEnumeratorCallback {
 public:
  BQ_DECL_ISUPPORTS
  bqresult Resolve(bqIKeyValueDatabase* aDatabase) override {
    // The result is stored before Settle raises the count, so whoever sees an answer also finds
    // its value.
    mDatabase = aDatabase;
    return Settle("resolved");
  }
  bqresult Resolve() override { return Settle("resolved"); }
  bqresult Resolve(bqIVariant* aValue) override {
    mValue = aValue;
    return Settle("resolved");
  }
  bqresult Resolve(bqIKeyValueEnumerator* aEnumerator) override {
    mEnumerator = aEnumerator;
    return Settle("resolved");
  }
  bqresult Reject(const bqACString& aMessage) override {
    mMessage.assign(aMessage.Data(), aMessage.Length());
    return Settle("rejected");
  }
  // Runs events until the first answer is in. A second answer does not show here, but it raises
  // mAnswers, which Do checks.
  bool Wait() { return RunEventsUntil([&] { return mAnswers > 0; }); }

  // A count and not a flag, so that an answer given twice can be told from one given once.
  int mAnswers = 0;
  std::string mOutcome, mMessage;
  RefPtr<bqIKeyValueDatabase> mDatabase;
  RefPtr<bqIVariant> mValue;
  RefPtr<bqIKeyValueEnumerator> mEnumerator;

 private:
  // Private because the object is reference counted: the last Release destroys it, and it cannot
  // be put on the stack.
  ~Answer() = default;
  bqresult Settle(const char* aOutcome) {
    ++mAnswers;
    mOutcome = aOutcome;
    return BQ_OK;
  }
};
BQ_IMPL_ISUPPORTS(Answer, bqIKeyValueDatabaseCallback, bqIKeyValueVoidCallback,
                  bqIKeyValueVariantCallback, bqIKeyValueEnumeratorCallback)

class TestPair final : public bqIKeyValuePair {
 public:
  // A key and value to pass to WriteMany. It checks nothing, so tests can build pairs with an
  // empty key, broken UTF-8 or no value.
  BQ_DECL_ISUPPORTS
  TestPair(std::string aKey, RefPtr<bqIVariant> aValue)
      : mKey(std::move(aKey)), mValue(std::move(aValue)) {}
  // Copied by length, so the bytes arrive unchanged even when they are not valid UTF-8.
  bqresult GetKey(bqACString& aKey) override {
    aKey.AssignCountedChars(mKey.data(), mKey.size());
    return BQ_OK;
  }
  // Gives the caller a reference of its own, made from a temporary copy so that the pair keeps
  // mValue. A missing value comes out as null together with BQ_OK.
  bqresult GetValue(bqIVariant** aValue) override {
    *aValue = RefPtr<bqIVariant>(mValue).forget();
    return BQ_OK;
  }

 private:
  ~TestPair() = default;
  std::string mKey;
  RefPtr<bqIVariant> mValue;
};
BQ_IMPL_ISUPPORTS(TestPair, bqIKeyValuePair)

RefPtr<bqIVariant> Int(int64_t aValue) {
  RefPtr<bqVariant> variant = new bqVariant();
  EXPECT_EQ(variant->SetAsInt64(aValue), BQ_OK);
  return variant;
}
// A void value means deletion in WriteMany, while Put refuses it.
RefPtr<bqIVariant> Void() {
  RefPtr<bqVariant> variant = new bqVariant();
  EXPECT_EQ(variant->SetAsVoid(), BQ_OK);
  return variant;
}

// Uses the length of the text and not a terminator, so any bytes a test chooses are passed on.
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

// Supplies a service, running background pools and a scratch directory to each test. Its helpers
// wait for the answer, so tests built on them read as if the calls were synchronous.
class KVServiceTest : public TasksTest {
 protected:
  void SetUp() override {
    TasksTest::SetUp();
    // The pools are started before the service is created, and TearDown takes them down after it
    // has been released.
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    ASSERT_EQ(KVService::Create(BQ_GET_IID(bqIKeyValueService),
                                reinterpret_cast<void**>(getter_AddRefs(mService))),
              BQ_OK);
  }
  void TearDown() override {
    // Faults go first, so that one left behind by a test that stopped early does not reach the
    // next test.
    winpal::ClearInjectedFaults();
    mService = nullptr;
    // Gives events that are still queued a chance to run while the pools exist.
    RunEventsFor(5);
    BackgroundEventTarget::ShutdownBackgroundPools();
    TasksTest::TearDown();
  }
  // Opens in mDir unless another directory is given. A rejection is recorded as a test failure and
  // gives back a null database.
  RefPtr<bqIKeyValueDatabase> Open(const std::string& aName = "db",
                                   const ScratchDir* aDir = nullptr) {
    RefPtr<Answer> answer = new Answer();
    EXPECT_EQ(mService->GetOrCreate(answer, W((aDir ? aDir : &mDir)->Windows()), C(aName)),
              BQ_OK);
    EXPECT_TRUE(answer->Wait());
    EXPECT_EQ(answer->mOutcome, "resolved") << answer->mMessage;
    return answer->mDatabase;
  }
  // Runs aStart with a fresh answer and waits for it.
  template <class F>
  RefPtr<Answer> Do(F&& aStart) {
    RefPtr<Answer> answer = new Answer();
    // Meant for calls that are accepted. Tests of immediate refusals call the method directly,
    // since no answer would ever come.
    EXPECT_EQ(aStart(answer.get()), BQ_OK);
    EXPECT_TRUE(answer->Wait());
    // Keeps events running a little after the first answer, so that a wrong second one is counted
    // before the check.
    RunEventsFor(1);
    EXPECT_EQ(answer->mAnswers, 1);
    return answer;
  }
  void Put(bqIKeyValueDatabase* aDb, const std::string& aKey, int64_t aValue) {
    auto answer = Do([&](Answer* a) { return aDb->Put(a, C(aKey), Int(aValue)); });
    EXPECT_EQ(answer->mOutcome, "resolved") << answer->mMessage;
  }
  // The bounds go to Enumerate as they are. A rejected call leaves no enumerator, and the result
  // is then an empty list.
  std::vector<std::string> Keys(bqIKeyValueDatabase* aDb, const std::string& aFrom,
                                const std::string& aTo) {
    auto answer = Do([&](Answer* a) { return aDb->Enumerate(a, C(aFrom), C(aTo)); });
    std::vector<std::string> keys;
    bool more = false;
    while (answer->mEnumerator && answer->mEnumerator->HasMoreElements(&more) == BQ_OK && more) {
      RefPtr<bqIKeyValuePair> pair;
      EXPECT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(pair)), BQ_OK);
      bqCString key;
      EXPECT_EQ(pair->GetKey(key), BQ_OK);
      keys.emplace_back(key.Data(), key.Length());
    }
    return keys;
  }
  // Folds the possible outcomes into one string: the number in decimal, "null" for an empty
  // variant, or "rejected: " and the message. It expects stored values and defaults to be
  // integers.
  std::string GetText(bqIKeyValueDatabase* aDb, const std::string& aKey,
                      bqIVariant* aDefault = nullptr) {
    auto answer = Do([&](Answer* a) { return aDb->Get(a, C(aKey), aDefault); });
    if (answer->mOutcome != "resolved") return "rejected: " + answer->mMessage;
    if (answer->mValue->GetDataType() == bqIDataType::DATA_EMPTY) return "null";
    int64_t value = 0;
    EXPECT_EQ(answer->mValue->GetAsInt64(&value), BQ_OK);
    return std::to_string(value);
  }

  ScratchDir mDir;
  RefPtr<bqIKeyValueService> mService;
};

TEST_F(KVServiceTest, RecoveryStrategiesAboveRenameAreRefused) {
  // 2 is the highest strategy accepted. For 3 and 255 the call itself fails, and the answer must
  // stay untouched even after events have run.
  struct Row {
    uint8_t mStrategy;
    bqresult mResult;
  } rows[] = {{0, BQ_OK}, {1, BQ_OK}, {2, BQ_OK}, {3, BQ_ERROR_FAILURE}, {255, BQ_ERROR_FAILURE}};
  for (const Row& row : rows) {
    RefPtr<Answer> answer = new Answer();
    EXPECT_EQ(mService->GetOrCreateWithOptions(answer, W(mDir.Windows()), C("db"), row.mStrategy),
              row.mResult);
    if (row.mResult == BQ_OK) {
      ASSERT_TRUE(answer->Wait());
      EXPECT_EQ(answer->mOutcome, "resolved") << answer->mMessage;
    } else {
      RunEventsFor(20);
      EXPECT_EQ(answer->mAnswers, 0);
    }
  }
  RefPtr<Answer> answer = new Answer();
  // A missing callback and a void path are refused at once as well.
  EXPECT_EQ(mService->GetOrCreate(nullptr, W(mDir.Windows()), C("db")), BQ_ERROR_INVALID_ARG);
  EXPECT_EQ(mService->GetOrCreate(answer, VoidStringSingleton(), C("db")), BQ_ERROR_INVALID_ARG);
}

TEST_F(KVServiceTest, OpenFailuresReject) {
  // A damaged file under ERROR, in a directory of its own.
  ScratchDir damaged;
  // An empty file counts as damaged and not as a new, empty store.
  WriteHostFile(damaged.File("data.safe.bin"), "");
  // Each row reaches a different step: a directory that does not exist, a file that cannot be
  // decoded, and a name that is not UTF-8. The literal "a\xff" "b" is split because the hex escape
  // would otherwise take in the b.
  struct Row {
    std::u16string mDir;
    std::string mName;
    std::string mPrefix;
  } rows[] = {
      {ScratchDir::ToWindows(mDir.Host() + "/missing"), "db", "I/O error: Os { code: 2, kind: "},
      {damaged.Windows(), "db", "store error: FileInvalid"},
      {mDir.Windows(), "a\xff" "b",
       "error converting string: Utf8Error { valid_up_to: 1, error_len: Some(1) }"},
  };
  for (const Row& row : rows) {
    // The calls are accepted, so Do can be used; these failures arrive through the callback.
    auto answer = Do([&](Answer* a) { return mService->GetOrCreate(a, W(row.mDir), C(row.mName)); });
    EXPECT_EQ(answer->mOutcome, "rejected");
    EXPECT_EQ(answer->mMessage.rfind(row.mPrefix, 0), 0u) << answer->mMessage;
  }
  // The bad name was refused after its environment had been registered.
  auto& manager = vaulk::EnvironmentManager::Get();
  // The manager's methods take the lock object as an argument, so it must be held for as long as
  // they are used.
  vaulk::EnvironmentManager::AutoLock held(manager);
  EXPECT_TRUE(manager.Contains(held, mDir.Windows()));
}

TEST_F(KVServiceTest, DamagedFilesUnderDiscardAndRename) {
  for (uint8_t strategy : {bqIKeyValueService::DISCARD, bqIKeyValueService::RENAME}) {
    ScratchDir dir;
    WriteHostFile(dir.File("data.safe.bin"), "junk");
    auto answer = Do([&](Answer* a) {
      return mService->GetOrCreateWithOptions(a, W(dir.Windows()), C("db"), strategy);
    });
    ASSERT_EQ(answer->mOutcome, "resolved") << answer->mMessage;
    // Both strategies start over with an empty store, but RENAME alone keeps the old file, under
    // the added ".corrupt" ending.
    EXPECT_EQ(vaulk::testing::HostFileExists(dir.File("data.safe.bin.corrupt")),
              strategy == bqIKeyValueService::RENAME);
    // The first write has to replace the damaged file with a real one.
    Put(answer->mDatabase, "k", 1);
    EXPECT_NE(ReadHostFile(dir.File("data.safe.bin")), "junk");
  }
}

TEST_F(KVServiceTest, OpensOfOneDirectoryShareOneEnvironment) {
  RefPtr<bqIKeyValueDatabase> first = Open("one");
  Put(first, "k", 1);
  // Another spelling of the same directory: a trailing separator and a "." step.
  ScratchDir* same = &mDir;
  RefPtr<Answer> answer = new Answer();
  // The added "\.\" names the same directory in other words, and it must lead to the environment
  // that is already open.
  ASSERT_EQ(mService->GetOrCreate(answer, W(same->Windows() + u"\\.\\"), C("two")), BQ_OK);
  ASSERT_TRUE(answer->Wait());
  ASSERT_EQ(answer->mOutcome, "resolved") << answer->mMessage;
  auto& manager = vaulk::EnvironmentManager::Get();
  vaulk::EnvironmentManager::AutoLock held(manager);
  std::shared_ptr<vaulk::Environment> env;
  // The put above has already written the file, so an environment opened anew would have had
  // something to read. A count of 0 shows that this is still the first one.
  ASSERT_FALSE(manager.GetOrCreate(held, mDir.Windows(), {}, &env));
  EXPECT_EQ(env->FileReads(), 0u);  // the first open found no file; the second read none
}

TEST_F(KVServiceTest, EnumerationRanges) {
  RefPtr<bqIKeyValueDatabase> db = Open();
  for (const char* key : {"a", "b", "c", "d"}) Put(db, key, 1);
  // The start is included and the end excluded, and an empty string leaves that side open: b..d
  // gives b and c, and the reversed d..b gives nothing.
  struct Row {
    const char* mFrom;
    const char* mTo;
    std::vector<std::string> mKeys;
  } rows[] = {
      {"b", "d", {"b", "c"}},
      {"d", "b", {}},
      {"", "", {"a", "b", "c", "d"}},
      {"c", "", {"c", "d"}},
      {"", "b", {"a"}},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(Keys(db, row.mFrom, row.mTo), row.mKeys) << row.mFrom << ".." << row.mTo;
  }
  auto answer = Do([&](Answer* a) { return db->Enumerate(a, C("d"), C("")); });
  RefPtr<bqIKeyValuePair> pair;
  EXPECT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(pair)), BQ_OK);
  // Asking past the last pair is an error and not a null pair, so callers need HasMoreElements to
  // find the end.
  EXPECT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(pair)), BQ_ERROR_FAILURE);
}

TEST_F(KVServiceTest, EnumerationStopsBeforeUndecodableValuesPastTheRange) {
  // "a" holds 1, "z" a value that does not decode.
  WriteHostFile(mDir.File("data.safe.bin"),
                Unhex("0100000000000000 01 0200000000000000 6462 00000000 0200000000000000"
                      "0100000000000000 61 0900000000000000 030100000000000000"
                      "0100000000000000 7a 0100000000000000 0a"));
  RefPtr<bqIKeyValueDatabase> db = Open();
  // The range ends at "m", before "z", so the bad value does not disturb it.
  EXPECT_EQ(Keys(db, "", "m"), std::vector<std::string>{"a"});
  // Without an end the bad value falls inside the range. Enumerate still hands out an enumerator:
  // "a" comes first, then the error takes the place of a pair, and after it the enumeration is
  // over.
  auto answer = Do([&](Answer* a) { return db->Enumerate(a, C(""), C("")); });
  RefPtr<bqIKeyValuePair> pair;
  EXPECT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(pair)), BQ_OK);
  EXPECT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(pair)), BQ_ERROR_FAILURE);  // the error
  bool more = true;
  EXPECT_EQ(answer->mEnumerator->HasMoreElements(&more), BQ_OK);
  EXPECT_FALSE(more);
}

TEST_F(KVServiceTest, EntryPointsRefuseBadArgumentsAtOnce) {
  RefPtr<bqIKeyValueDatabase> db = Open();
  // Shared by the rows, as none of them may call it; the count is checked once at the end.
  RefPtr<Answer> answer = new Answer();
  RefPtr<bqVariant> uint8 = new bqVariant();
  ASSERT_EQ(uint8->SetAsUint8(4), BQ_OK);
  // Argument checks come before the "not implemented" answer: Size and DeleteRange report
  // BQ_ERROR_INVALID_ARG for a null callback and BQ_ERROR_NOT_IMPLEMENTED for a real one.
  struct Row {
    const char* mName;
    bqresult mResult;
    std::function<bqresult()> mCall;
  } rows[] = {
      {"put void", BQ_ERROR_UNEXPECTED, [&] { return db->Put(answer, C("k"), Void()); }},
      {"put uint8", BQ_ERROR_NOT_IMPLEMENTED, [&] { return db->Put(answer, C("k"), uint8); }},
      {"put null callback", BQ_ERROR_INVALID_ARG, [&] { return db->Put(nullptr, C("k"), Int(1)); }},
      {"put lone surrogate", BQ_ERROR_FAILURE,
       [&] {
         RefPtr<bqVariant> text = new bqVariant();
         // A high surrogate without its partner is not valid UTF-16 and has no UTF-8 form, so the
         // text is refused before anything is queued.
         EXPECT_EQ(text->SetAsAString(W(u"a\xd800")), BQ_OK);
         return db->Put(answer, C("k"), text);
       }},
      {"writeMany empty key", BQ_ERROR_UNEXPECTED,
       [&] {
         bqTArray<RefPtr<bqIKeyValuePair>> pairs;
         // The valid pair comes first on purpose: the last check of this test shows that it was
         // not stored when the second pair was refused.
         pairs.AppendElement(RefPtr<bqIKeyValuePair>(new TestPair("a", Int(1))));
         pairs.AppendElement(RefPtr<bqIKeyValuePair>(new TestPair("", Int(1))));
         return db->WriteMany(answer, pairs);
       }},
      {"writeMany no value", BQ_ERROR_UNEXPECTED,
       [&] {
         bqTArray<RefPtr<bqIKeyValuePair>> pairs;
         // A pair with no value object at all is an error, unlike one holding a void variant,
         // which asks for deletion.
         pairs.AppendElement(RefPtr<bqIKeyValuePair>(new TestPair("a", nullptr)));
         return db->WriteMany(answer, pairs);
       }},
      {"isEmpty", BQ_ERROR_NOT_IMPLEMENTED, [&] { return db->IsEmpty(answer); }},
      {"count", BQ_ERROR_NOT_IMPLEMENTED, [&] { return db->Count(answer); }},
      {"size", BQ_ERROR_NOT_IMPLEMENTED, [&] { return db->Size(answer); }},
      {"size null", BQ_ERROR_INVALID_ARG, [&] { return db->Size(nullptr); }},
      {"deleteRange", BQ_ERROR_NOT_IMPLEMENTED,
       [&] { return db->DeleteRange(answer, C("a"), C("b")); }},
      {"deleteRange null", BQ_ERROR_INVALID_ARG,
       [&] { return db->DeleteRange(nullptr, C("a"), C("b")); }},
      {"close", BQ_ERROR_NOT_IMPLEMENTED, [&] { return db->Close(answer); }},
      {"createImporter", BQ_ERROR_NOT_IMPLEMENTED,
       [&] {
         bqIKeyValueImporter* importer = nullptr;
         return mService->CreateImporter(C("vaulk"), W(u"C:\\x"), &importer);
       }},
      {"createImporter void", BQ_ERROR_INVALID_ARG,
       [&] {
         // The same call with a void type string fails as a bad argument, so this check too
         // precedes the missing implementation.
         bqIKeyValueImporter* importer = nullptr;
         return mService->CreateImporter(VoidCStringSingleton(), W(u"C:\\x"), &importer);
       }},
  };
  for (const Row& row : rows) EXPECT_EQ(row.mCall(), row.mResult) << row.mName;
  // Allows time for a late callback before the count is taken as final.
  RunEventsFor(20);
  EXPECT_EQ(answer->mAnswers, 0);
  EXPECT_EQ(GetText(db, "a"), "null");  // nothing of a refused writeMany was written
}

TEST_F(KVServiceTest, ReadsWritesAndDeletes) {
  RefPtr<bqIKeyValueDatabase> db = Open();
  Put(db, "k", 7);
  EXPECT_EQ(GetText(db, "k"), "7");
  // The default is returned for a missing key. Without a default the answer is an empty variant
  // and not a rejection.
  EXPECT_EQ(GetText(db, "missing", Int(5)), "5");
  EXPECT_EQ(GetText(db, "missing"), "null");
  auto has = Do([&](Answer* a) { return db->Has(a, C("k")); });
  bool found = false;
  ASSERT_EQ(has->mValue->GetAsBool(&found), BQ_OK);
  EXPECT_TRUE(found);
  // Deleting a key that is not there succeeds just like deleting one that is.
  EXPECT_EQ(Do([&](Answer* a) { return db->Delete(a, C("absent")); })->mOutcome, "resolved");
  EXPECT_EQ(Do([&](Answer* a) { return db->Delete(a, C("k")); })->mOutcome, "resolved");
  EXPECT_EQ(GetText(db, "k"), "null");

  Put(db, "x", 1);
  bqTArray<RefPtr<bqIKeyValuePair>> pairs;
  pairs.AppendElement(RefPtr<bqIKeyValuePair>(new TestPair("y", Int(2))));
  // The void value deletes "x" in the same call that stores "y".
  pairs.AppendElement(RefPtr<bqIKeyValuePair>(new TestPair("x", Void())));
  EXPECT_EQ(Do([&](Answer* a) { return db->WriteMany(a, pairs); })->mOutcome, "resolved");
  EXPECT_EQ(GetText(db, "x"), "null");
  EXPECT_EQ(GetText(db, "y"), "2");

  bqTArray<RefPtr<bqIKeyValuePair>> bad;
  bad.AppendElement(RefPtr<bqIKeyValuePair>(new TestPair("first", Int(1))));
  // The byte c3 opens a two-byte sequence, but "(" cannot continue it, so the text is valid up to
  // 0 and the faulty part is 1 byte long.
  bad.AppendElement(RefPtr<bqIKeyValuePair>(new TestPair("\xc3(", Int(2))));
  // Unlike an empty key, a badly encoded one passes the immediate checks and is rejected later
  // through the callback. The pair before it must not remain stored.
  auto rejected = Do([&](Answer* a) { return db->WriteMany(a, bad); });
  EXPECT_EQ(rejected->mOutcome, "rejected");
  EXPECT_EQ(rejected->mMessage,
            "error converting string: Utf8Error { valid_up_to: 0, error_len: Some(1) }");
  EXPECT_EQ(GetText(db, "first"), "null");

  EXPECT_EQ(Do([&](Answer* a) { return db->Clear(a); })->mOutcome, "resolved");
  EXPECT_EQ(Keys(db, "", ""), std::vector<std::string>{});
}

TEST_F(KVServiceTest, StoredValuesThatDoNotConvertReject) {
  // Key "b" holds Bool byte 2, "u" a U64, in database "db".
  WriteHostFile(mDir.File("data.safe.bin"),
                Unhex("0100000000000000 01 0200000000000000 6462 00000000 0200000000000000"
                      "0100000000000000 62 0200000000000000 0102"
                      "0100000000000000 75 0900000000000000 020100000000000000"));
  RefPtr<bqIKeyValueDatabase> db = Open();
  // A stored Bool has to be 0 or 1, so reading the byte 2 fails in the decoder, and its message is
  // passed on.
  EXPECT_EQ(GetText(db, "b"),
            "rejected: store error: DataError(DecodingError { value_type: Bool, err: "
            "InvalidBoolEncoding(2) })");
  // Has does not stop at finding the key: the value is decoded too, and a bad one rejects.
  auto has = Do([&](Answer* a) { return db->Has(a, C("b")); });
  EXPECT_EQ(has->mMessage.rfind("store error: ", 0), 0u);
  // This value decodes without trouble, but the interface has no variant for its type, hence a
  // different message.
  EXPECT_EQ(GetText(db, "u"), "rejected: unsupported owned value type");
  // Starting at "u" leaves out the bad "b". The pair itself is handed out, and the unsupported
  // type shows when its value is asked for.
  auto answer = Do([&](Answer* a) { return db->Enumerate(a, C("u"), C("")); });
  RefPtr<bqIKeyValuePair> pair;
  ASSERT_EQ(answer->mEnumerator->GetNext(getter_AddRefs(pair)), BQ_OK);
  RefPtr<bqIVariant> value;
  EXPECT_EQ(pair->GetValue(getter_AddRefs(value)), BQ_ERROR_NOT_IMPLEMENTED);
}

TEST_F(KVServiceTest, ACommitThatCannotReachItsFileRejects) {
  RefPtr<bqIKeyValueDatabase> db = Open();
  Put(db, "k", 1);
  // Set after a successful put, so the directory and the file are in order and just the second
  // commit fails. The put must then reject and not report a change that never reached the file.
  winpal::InjectFault("MoveFileExW", 3 /* ERROR_PATH_NOT_FOUND */);
  auto answer = Do([&](Answer* a) { return db->Put(a, C("k"), Int(2)); });
  EXPECT_EQ(answer->mOutcome, "rejected");
  EXPECT_EQ(answer->mMessage.rfind("store error: IoError(Os { code: 3, kind: NotFound", 0), 0u)
      << answer->mMessage;
}

// Two of the three objects stand for the same database, so their writes could overwrite each other
// if changes were made from an outdated copy.
TEST_F(KVServiceTest, TwoDatabaseObjectsWriteAtOnceWithoutLosingChanges) {
  RefPtr<bqIKeyValueDatabase> one = Open("one");
  RefPtr<bqIKeyValueDatabase> oneAgain = Open("one");
  RefPtr<bqIKeyValueDatabase> two = Open("two");
  std::vector<RefPtr<Answer>> answers;
  constexpr int kPuts = 30;
  // The puts are started without waiting, so 90 of them overlap. The prefixes keep the keys apart:
  // "a0" and "b0" both go to "one", "c0" goes to "two".
  for (int i = 0; i < kPuts; ++i) {
    for (auto [db, prefix] : {std::pair{one.get(), "a"}, std::pair{oneAgain.get(), "b"},
                              std::pair{two.get(), "c"}}) {
      RefPtr<Answer> answer = new Answer();
      ASSERT_EQ(db->Put(answer, C(prefix + std::to_string(i)), Int(i)), BQ_OK);
      answers.push_back(answer);
    }
  }
  // Done when no answer is outstanding. The limit is raised because every put has to be committed.
  ASSERT_TRUE(RunEventsUntil([&] {
    for (auto& answer : answers) {
      if (!answer->mAnswers) return false;
    }
    return true;
  }, 20000));
  for (auto& answer : answers) EXPECT_EQ(answer->mOutcome, "resolved") << answer->mMessage;
  // "one" must hold the keys of both its objects, 2 * 30 = 60, and "two" its own 30.
  EXPECT_EQ(Keys(one, "", "").size(), size_t(2 * kPuts));
  EXPECT_EQ(Keys(two, "", "").size(), size_t(kPuts));
  vaulk::DecodedFile decoded;
  std::string why;
  // Decodes the file itself, so the counts are proved for the disk and not just for the
  // environment in memory.
  ASSERT_TRUE(vaulk::DecodeSafeModeFile(ReadHostFile(mDir.File("data.safe.bin")), &decoded, &why));
  EXPECT_EQ(decoded[std::string("one")].mMap.size(), size_t(2 * kPuts));
  EXPECT_EQ(decoded[std::string("two")].mMap.size(), size_t(kPuts));
}

// ---- A killed writer ----------------------------------------------------------------------------

constexpr char kChildVariable[] = "KVSTORE_CRASH_CHILD";

// Runs only inside the child: puts numbered keys into the parent's directory and appends each
// number to "acks" once its put has resolved.
TEST_F(KVServiceTest, CrashChildPutAndAcknowledge) {
  // The variable carries the parent's directory. In an ordinary run it is not set, and the test
  // skips itself.
  const char* dir = getenv(kChildVariable);
  if (!dir) GTEST_SKIP() << "runs as the child of AcknowledgedPutsSurviveAKill";
  RefPtr<Answer> opened = new Answer();
  ASSERT_EQ(mService->GetOrCreate(opened, W(ScratchDir::ToWindows(dir)), C("db")), BQ_OK);
  ASSERT_TRUE(opened->Wait());
  ASSERT_TRUE(opened->mDatabase) << opened->mMessage;
  const int acks = open((std::string(dir) + "/acks").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  ASSERT_GE(acks, 0);
  // There is no way out of the loop except a failed check; the parent ends the process from
  // outside.
  for (int n = 1;; ++n) {
    RefPtr<Answer> answer = new Answer();
    ASSERT_EQ(opened->mDatabase->Put(answer, C("k" + std::to_string(n)), Int(n)), BQ_OK);
    // The number may be logged only after this answer. Logged earlier, it would claim a put that a
    // kill could still lose.
    ASSERT_TRUE(answer->Wait());
    ASSERT_EQ(answer->mOutcome, "resolved") << answer->mMessage;
    const std::string line = std::to_string(n) + "\n";
    // write hands the line to the system at once, so it is not lost in a buffer of the process
    // when that is killed.
    ASSERT_EQ(write(acks, line.data(), line.size()), ssize_t(line.size()));
  }
}

TEST_F(KVServiceTest, AcknowledgedPutsSurviveAKill) {
  // The seed is fixed, so the kill point is the same on every run. The remainder is 0 to 24, which
  // puts killAfter between 3 and 27.
  std::mt19937 random(20261219);
  const int killAfter = 3 + int(random() % 25);
  // Set in this process because CreateProcessW is given no environment block, so the child
  // inherits this one. It is removed again once the child has started.
  ASSERT_EQ(setenv(kChildVariable, mDir.Host().c_str(), 1), 0);
  char self[4096];
  // readlink does not add a terminator, so one byte is kept free for it.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof(self) - 1);
  ASSERT_GT(length, 0);
  self[length] = '\0';
  std::u16string program = ScratchDir::ToWindows(self);
  // The filter makes the child run the one test that does the writing. CreateProcessW may change
  // this buffer, so it has to be a writable string.
  std::u16string commandLine =
      u"\"" + program + u"\" --gtest_filter=KVServiceTest.CrashChildPutAndAcknowledge";
  STARTUPINFOW startup = {};
  startup.cb = sizeof(startup);
  PROCESS_INFORMATION process = {};
  ASSERT_TRUE(CreateProcessW(reinterpret_cast<LPCWSTR>(program.c_str()),
                             reinterpret_cast<LPWSTR>(commandLine.data()), nullptr, nullptr, FALSE,
                             0, nullptr, nullptr, &startup, &process));
  unsetenv(kChildVariable);
  // Reads the numbers logged so far. A last line without its newline may be cut short, for example
  // "1" from "12"; getline then reaches the end of the file, good() is false and the line is
  // dropped.
  auto acknowledged = [&] {
    std::vector<int> numbers;
    std::stringstream lines(ReadHostFile(mDir.File("acks")));
    std::string line;
    while (std::getline(lines, line)) {
      if (!line.empty() && lines.good()) numbers.push_back(atoi(line.c_str()));
    }
    return numbers;
  };
  EXPECT_TRUE(RunEventsUntil([&] { return int(acknowledged().size()) >= killAfter; }, 60000));
  // Ends the child without any cleanup, wherever its current put happens to be.
  ASSERT_TRUE(TerminateProcess(process.hProcess, 9));
  // The child must be gone before the file is examined, as it could otherwise still be writing.
  EXPECT_EQ(WaitForSingleObject(process.hProcess, 30000), WAIT_OBJECT_0);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);

  std::shared_ptr<vaulk::Environment> env;
  // Opens the environment directly and not through the service, so the file is read as the kill
  // left it.
  auto error = vaulk::Environment::Open(mDir.Windows(), {}, &env);  // ERROR: must decode
  ASSERT_FALSE(error) << error->Message();
  vaulk::DatabaseId id;
  ASSERT_FALSE(env->CreateDb(std::string("db"), &id));
  auto txn = env->BeginRead();
  const vaulk::KeyValueMap* map;
  ASSERT_FALSE(txn->Map(id, &map));
  // Checks one direction: a logged number must have its key. A key without a log line is fine,
  // since the kill may fall between the answer and the log.
  for (int n : acknowledged()) EXPECT_EQ(map->count("k" + std::to_string(n)), 1u) << n;
}

}  // namespace
}  // namespace halvane::kvstore::testing
