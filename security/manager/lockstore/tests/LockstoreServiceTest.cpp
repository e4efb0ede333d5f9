/*
 * Tests the lockstore service against a fake store and native promises, both installed through the
 * seams. The fixture starts the thread system and the background pools, then points the hooks at
 * functions that log each operation in a FakeStore and answer with a code the test picks. A test
 * calls the service, spins the main thread in Wait until the RecordingPromise is settled, and
 * compares the value or code and the log with what it expects. The fake functions find their state
 * through the global gStore, so it must be set for as long as the hooks can be called.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kelcom/io/bqDirectoryService.h"
#include "kelcom/io/tests/IoTestSupport.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/tasks/BackgroundEventTarget.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "security/manager/lockstore/LockstoreService.h"

namespace halvane::security {
namespace {

std::string S(const bqACString& aText) { return std::string(aText.get(), aText.Length()); }

// The fake store: records each call as "name(args)", checks that no two store calls (closing
// included) overlap, and answers with the code in mResult.
struct FakeStore {
  // Workers append to the log from pool threads while the test thread may read it, hence the lock
  // and the copy returned by Log.
  std::mutex mLogLock;
  std::vector<std::string> mLog;  // guarded by mLogLock
  // The number of store calls running now. With the service mutex working it moves only between 0
  // and 1.
  std::atomic<int> mActive{0};
  std::atomic<bool> mOverlapped{false};
  std::atomic<int> mOpens{0};
  std::atomic<int> mCloses{0};
  // Counts openings and closings as well as operations, so a value of 0 shows that the store was
  // not touched at all.
  std::atomic<int> mCalls{0};
  std::atomic<bool> mMainThreadCall{false};
  // The code returned by the fake opening and by the operations. It is a plain field, so tests
  // change it only when no worker is running, that is, before a call or after Wait.
  bqresult mResult = BQ_OK;
  std::string mOpenedPath;

  void Record(std::string aCall) {
    std::lock_guard<std::mutex> lock(mLogLock);
    mLog.push_back(std::move(aCall));
  }
  std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(mLogLock);
    return mLog;
  }
};
// The fake hooks capture nothing, so this global is how they reach the fixture's store.
FakeStore* gStore = nullptr;
// A recognisable pointer that is compared but never dereferenced. InStore checks that the service
// passes back the handle it got from the opening.
LockstoreHandle* const kHandle = reinterpret_cast<LockstoreHandle*>(0x5a5a);

// Marks one store call running for its scope.
class InStore {
 public:
  explicit InStore(LockstoreHandle* aHandle) {
    EXPECT_EQ(aHandle, kHandle);
    // fetch_add returns the count before the addition. If a second call enters while one is
    // running it gets 1 instead of 0, and the overlap is remembered until the test checks it.
    if (gStore->mActive.fetch_add(1) != 0) gStore->mOverlapped = true;
    gStore->mCalls++;
    if (BQ_IsMainThread()) gStore->mMainThreadCall = true;
  }
  ~InStore() { gStore->mActive.fetch_sub(1); }
};

// Writes each byte followed by a comma, so {4, 5} becomes "4,5,". The trailing comma shows up in
// the expected log lines below.
std::string Bytes(const bqTArray<uint8_t>& aBytes) {
  std::string out;
  for (uint32_t i = 0; i < aBytes.Length(); ++i) out += std::to_string(aBytes[i]) + ",";
  return out;
}
void Fill(bqTArray<uint8_t>& aOut, std::initializer_list<uint8_t> aBytes) {
  aOut.AppendElements(aBytes.begin(), aBytes.size());
}

bqresult FakeOpen(const bqACString& aPath, LockstoreHandle** aHandle) {
  // No handle exists before the opening, so the expected one is passed in to satisfy the check.
  // Neither opening nor closing is written to the log, which leaves the operation itself as the
  // last entry.
  InStore in(kHandle);
  gStore->mOpens++;
  gStore->mOpenedPath = S(aPath);
  *aHandle = BQ_FAILED(gStore->mResult) ? nullptr : kHandle;
  return gStore->mResult;
}
void FakeClose(LockstoreHandle* aHandle) {
  InStore in(aHandle);
  gStore->mCloses++;
}

LockstoreHooks FakeHooks() {
  // Starts from the hooks in force and replaces the ones below, so any other entry keeps its
  // current value.
  LockstoreHooks hooks = GetLockstoreHooks();
  hooks.keystoreOpen = FakeOpen;
  hooks.keystoreClose = FakeClose;
  hooks.unlockKek = [](LockstoreHandle* h, const bqACString& aKek, const bqACString& aSecret,
                       uint32_t aFlags) {
    InStore in(h);
    gStore->Record("unlockKek(" + S(aKek) + "," + S(aSecret) + "," + std::to_string(aFlags) + ")");
    return gStore->mResult;
  };
  hooks.lockKek = [](LockstoreHandle* h, const bqACString& aKek) {
    InStore in(h);
    gStore->Record("lockKek(" + S(aKek) + ")");
    return gStore->mResult;
  };
  hooks.isKekUnlocked = [](LockstoreHandle* h, const bqACString& aKek, bool& aUnlocked) {
    InStore in(h);
    gStore->Record("isKekUnlocked(" + S(aKek) + ")");
    // The answer depends on the reference alone: "open" gives true and anything else gives false.
    aUnlocked = S(aKek) == "open";
    return gStore->mResult;
  };
  hooks.lock = [](LockstoreHandle* h) {
    InStore in(h);
    gStore->Record("lock()");
    return gStore->mResult;
  };
  hooks.createDekIn = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aName,
                         bool aExtractable, uint32_t aSize) {
    InStore in(h);
    // std::to_string turns the flag into 1 or 0, so a true flag and size 32 are logged as "1,32".
    gStore->Record("createDek(" + S(aCollection) + "," + S(aName) + "," +
                   std::to_string(aExtractable) + "," + std::to_string(aSize) + ")");
    return gStore->mResult;
  };
  hooks.importDek = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aName,
                       const bqTArray<uint8_t>& aKey, bool aExtractable) {
    InStore in(h);
    // Bytes already ends in a comma, so the flag follows it directly: {4, 5} and false are logged
    // as "4,5,0".
    gStore->Record("importDek(" + S(aCollection) + "," + S(aName) + "," + Bytes(aKey) +
                   std::to_string(aExtractable) + ")");
    return gStore->mResult;
  };
  hooks.isDekExtractable = [](LockstoreHandle* h, const bqACString& aName, bool& aOut) {
    InStore in(h);
    gStore->Record("isDekExtractable(" + S(aName) + ")");
    aOut = true;
    return gStore->mResult;
  };
  hooks.deleteDek = [](LockstoreHandle* h, const bqACString& aName) {
    InStore in(h);
    gStore->Record("deleteDek(" + S(aName) + ")");
    return gStore->mResult;
  };
  hooks.listDeks = [](LockstoreHandle* h, bqTArray<bqCString>& aNames) {
    InStore in(h);
    gStore->Record("listDeks()");
    // The output is filled even when mResult is a failure, so a rejected operation also has a
    // value that must be dropped.
    aNames.AppendElement(bqCString("d1"));
    aNames.AppendElement(bqCString("d2"));
    return gStore->mResult;
  };
  hooks.listKeks = [](LockstoreHandle* h, const bqACString& aCollection,
                      bqTArray<bqCString>& aRefs) {
    InStore in(h);
    gStore->Record("listKeks(" + S(aCollection) + ")");
    aRefs.AppendElement(bqCString("k1"));
    return gStore->mResult;
  };
  hooks.addKek = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aKind,
                    const bqACString& aParameter) {
    InStore in(h);
    gStore->Record("addKek(" + S(aCollection) + "," + S(aKind) + "," + S(aParameter) + ")");
    return gStore->mResult;
  };
  hooks.removeKek = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aKek) {
    InStore in(h);
    gStore->Record("removeKek(" + S(aCollection) + "," + S(aKek) + ")");
    return gStore->mResult;
  };
  hooks.switchKek = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aOld,
                       const bqACString& aNew) {
    InStore in(h);
    gStore->Record("switchKek(" + S(aCollection) + "," + S(aOld) + "," + S(aNew) + ")");
    return gStore->mResult;
  };
  hooks.encrypt = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aName,
                     const bqTArray<uint8_t>& aPlain, bqTArray<uint8_t>& aOut) {
    InStore in(h);
    gStore->Record("encrypt(" + S(aCollection) + "," + S(aName) + "," + Bytes(aPlain) + ")");
    Fill(aOut, {9, 8});
    return gStore->mResult;
  };
  hooks.decrypt = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aName,
                     const bqTArray<uint8_t>& aCipher, bqTArray<uint8_t>& aOut) {
    InStore in(h);
    gStore->Record("decrypt(" + S(aCollection) + "," + S(aName) + "," + Bytes(aCipher) + ")");
    Fill(aOut, {1, 2, 3});
    return gStore->mResult;
  };
  hooks.getDekIn = [](LockstoreHandle* h, const bqACString& aCollection, const bqACString& aName,
                      bqTArray<uint8_t>& aOut) {
    InStore in(h);
    gStore->Record("getDek(" + S(aCollection) + "," + S(aName) + ")");
    // The two ends of the byte range, which would show a conversion that treats bytes as signed.
    Fill(aOut, {0, 255});
    return gStore->mResult;
  };
  hooks.createKek = [](LockstoreHandle* h, const bqACString& aKind, const bqACString& aCollection,
                       const bqACString& aParameter, uint32_t aFlags, bqCString& aRef) {
    InStore in(h);
    gStore->Record("createKek(" + S(aKind) + "," + S(aCollection) + "," + S(aParameter) + "," +
                   std::to_string(aFlags) + ")");
    aRef = bqCString("ref-1");
    return gStore->mResult;
  };
  hooks.deleteKek = [](LockstoreHandle* h, const bqACString& aKek) {
    InStore in(h);
    gStore->Record("deleteKek(" + S(aKek) + ")");
    return gStore->mResult;
  };
  return hooks;
}

// A promise settled natively; it checks that it is settled once, on the main thread.
class RecordingPromise final : public LockstorePromise {
 public:
  // An undefined result also fills mValue, so a test can tell resolved from rejected by which of
  // the two optionals is set.
  void MaybeResolve(LockstoreValue&& aValue) override {
    EXPECT_TRUE(BQ_IsMainThread());
    EXPECT_FALSE(Settled()) << "settled twice";
    mValue.emplace(std::move(aValue));
    mSettled = true;
  }
  void MaybeReject(bqresult aCode) override {
    EXPECT_TRUE(BQ_IsMainThread());
    EXPECT_FALSE(Settled()) << "settled twice";
    mRejected = aCode;
    mSettled = true;
  }
  bool Settled() const { return mSettled; }

  std::optional<LockstoreValue> mValue;
  std::optional<bqresult> mRejected;

 private:
  // Needs no lock, because settling and the polling in Wait both happen on the main thread.
  bool mSettled = false;
};

// Runs inside Dispatch, after the service has been called and before its worker is queued. A test
// uses it to make something happen in that gap.
std::function<void()> gOnCreatePromise;
bqresult CreateRecordingPromise(RefPtr<LockstorePromise>* aPromise) {
  if (gOnCreatePromise) gOnCreatePromise();
  *aPromise = new RecordingPromise();
  return BQ_OK;
}
bqresult NoGlobal(RefPtr<LockstorePromise>* aPromise) {
  *aPromise = nullptr;
  return BQ_ERROR_UNEXPECTED;
}

// Gives each test a scratch directory, running thread pools, a directory service and both fake
// seams. The service itself is made on first use, so a test can first set the profile or the
// shutdown phase.
class LockstoreServiceTest : public io::testing::ScratchTest {
 protected:
  void SetUp() override {
    ScratchTest::SetUp();
    mThreads.SetUpForTest();
    ASSERT_EQ(BackgroundEventTarget::StartBackgroundPools(), BQ_OK);
    // Shutdown phases are process-wide. Without this reset, a phase advanced by an earlier test
    // would make Init mark the new service as shut down.
    detail::ResetAppShutdownForTesting();
    bqDirectoryService::Create();
    // Set before the hooks are installed, since each of them goes through this pointer.
    gStore = &mStore;
    mStoreHooks.emplace(LockstoreSeam(), FakeHooks());
    LockstoreScriptHooks script{.createPromise = CreateRecordingPromise};
    mScriptHooks.emplace(LockstoreScriptSeam(), script);
  }
  void TearDown() override {
    // The function may capture the fixture, so it is cleared before the fixture is taken apart.
    gOnCreatePromise = nullptr;
    // Workers must finish first, as they use the service, the hooks and the fake store. Their
    // settling tasks are then run by SpinPending, which releases the promises on the main thread.
    BackgroundEventTarget::ShutdownBackgroundPools();  // waits for every worker
    SpinPending();
    if (mService) RemoveObservers();
    // Dropping the service can close its store through the fake hook, so the seams and gStore have
    // to be still in place here.
    mService = nullptr;
    mScriptHooks.reset();
    mStoreHooks.reset();
    gStore = nullptr;
    bqDirectoryService::Shutdown();
    detail::ResetAppShutdownForTesting();
    mThreads.TearDownForTest();
    ScratchTest::TearDown();
  }

  // Defines "ProfD" without telling the service. A service that already exists learns of it only
  // from a "profile-do-change" notification.
  void SetProfile() {
    MakeDir("profile");
    ASSERT_EQ(bqDirectoryService::gService->Set("ProfD", File("profile")), BQ_OK);
  }
  void Notify(const char* aTopic) {
    bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
    ASSERT_NE(observers, nullptr);
    ASSERT_EQ(observers->NotifyObservers(nullptr, aTopic, nullptr), BQ_OK);
  }
  // Makes and initialises the service on the first call and returns the same one afterwards. The
  // first call belongs on the main thread.
  LockstoreService* Service() {
    if (!mService) {
      mService = new LockstoreService();
      EXPECT_EQ(mService->Init(), BQ_OK);
    }
    return mService.get();
  }
  // Spins the main thread until the promise is settled (the time-out only catches hangs).
  RecordingPromise* Wait(const bqILockstore::Promise& aPromise) {
    EXPECT_NE(aPromise, nullptr);
    if (!aPromise) return nullptr;
    // Keeps the promise alive for the rest of the test, so the raw pointer returned here stays
    // valid even if the caller drops its own reference.
    mKept.push_back(aPromise);
    // The cast holds because the fixture's createPromise hook makes nothing but RecordingPromise
    // objects.
    auto* promise = static_cast<RecordingPromise*>(aPromise.get());
    EXPECT_TRUE(SpinEventLoopUntil("lockstore promise", [&] { return promise->Settled(); }));
    return promise;
  }
  // Runs the settling tasks still queued on the main thread.
  void SpinPending() { (void)ProcessPendingEventsFor(nullptr, 1000); }
  // Undoes the registrations made by Init. The results are ignored, since a service made after
  // shutdown began has none.
  void RemoveObservers() {
    if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
      for (const char* topic : {"profile-do-change", "kelcom-will-shutdown", "kelcom-shutdown"}) {
        (void)observers->RemoveObserver(mService.get(), topic);  // absent after a late start
      }
    }
  }

  FakeStore mStore;
  RefPtr<LockstoreService> mService;
  std::vector<bqILockstore::Promise> mKept;

 private:
  // Reuses another fixture's setup by holding it as a member. SetUp and TearDown are protected, so
  // they are exposed under new names, and TestBody has to be defined before the class can be
  // instantiated.
  struct Threads : halvane::testing::ThreadSystemTest {
    void SetUpForTest() { SetUp(); }
    void TearDownForTest() { TearDown(); }
    void TestBody() override {}
  } mThreads;
  // Optional so that SetUp can install the overrides and TearDown can remove them at a chosen
  // point, after the service is gone.
  std::optional<AutoSeamOverride<LockstoreHooks>> mStoreHooks;
  std::optional<AutoSeamOverride<LockstoreScriptHooks>> mScriptHooks;
};

bqTArray<uint8_t> Of(std::initializer_list<uint8_t> aBytes) {
  bqTArray<uint8_t> bytes;
  Fill(bytes, aBytes);
  return bytes;
}
// Turns a value into text close to a script literal, so one string comparison checks both kind and
// content. Two strings d1 and d2 give "['d1','d2']", and the bytes 0 and 255 give "[0,255]".
std::string Describe(const LockstoreValue& aValue) {
  switch (aValue.mKind) {
    case LockstoreValue::Kind::Undefined:
      return "undefined";
    case LockstoreValue::Kind::Boolean:
      return aValue.mBool ? "true" : "false";
    case LockstoreValue::Kind::String:
      return "'" + S(aValue.mString) + "'";
    case LockstoreValue::Kind::StringArray: {
      std::string out = "[";
      for (uint32_t i = 0; i < aValue.mStrings.Length(); ++i) {
        // The separator is written before each element but the first, which leaves no trailing
        // comma.
        out += (i ? ",'" : "'") + S(aValue.mStrings[i]) + "'";
      }
      return out + "]";
    }
    case LockstoreValue::Kind::NumberArray: {
      std::string out = "[";
      for (uint32_t i = 0; i < aValue.mNumbers.Length(); ++i) {
        out += (i ? "," : "") + std::to_string(aValue.mNumbers[i]);
      }
      return out + "]";
    }
  }
  // Reached only if mKind holds something outside the enumeration.
  return "?";
}

using Call = bqresult (*)(LockstoreService*, bqILockstore::Promise&);
// One asynchronous operation: how to call it, the log line its store call must leave, and the
// description of the value its promise must resolve with.
struct OperationRow {
  const char* mName;
  Call mCall;
  const char* mStoreCall;
  const char* mValue;
};

// Every asynchronous operation reaches its own store call with its arguments, and its output
// reaches the promise as the script value the operation names.
const OperationRow kOperations[] = {
    {"unlockKek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       // The byte 0xff cannot occur in UTF-8, so this row fails if the secret is converted as text
       // rather than passed byte for byte.
       return s->UnlockKek(bqCString("kek"), bqCString("\xff\x01"), 7, p);
     },
     "unlockKek(kek,\xff\x01,7)", "undefined"},
    {"lockKek",
     [](LockstoreService* s, bqILockstore::Promise& p) { return s->LockKek(bqCString("kek"), p); },
     "lockKek(kek)", "undefined"},
    {"lock", [](LockstoreService* s, bqILockstore::Promise& p) { return s->Lock(p); }, "lock()",
     "undefined"},
    {"createDek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->CreateDek(bqCString("sqlite"), bqCString("d"), true, 32, p);
     },
     "createDek(sqlite,d,1,32)", "undefined"},
    {"importDek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       // The temporary array is gone once the statement ends, while the worker may still be
       // waiting. The row therefore relies on the copy the service makes.
       return s->ImportDek(bqCString("sqlite"), bqCString("d"), Of({4, 5}), false, p);
     },
     "importDek(sqlite,d,4,5,0)", "undefined"},
    {"isDekExtractable",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->IsDekExtractable(bqCString("d"), p);
     },
     "isDekExtractable(d)", "true"},
    {"deleteDek",
     [](LockstoreService* s, bqILockstore::Promise& p) { return s->DeleteDek(bqCString("d"), p); },
     "deleteDek(d)", "undefined"},
    {"listDeks", [](LockstoreService* s, bqILockstore::Promise& p) { return s->ListDeks(p); },
     "listDeks()", "['d1','d2']"},
    {"listKeks",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->ListKeks(bqCString("sqlite"), p);
     },
     "listKeks(sqlite)", "['k1']"},
    {"addKek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->AddKek(bqCString("sqlite"), bqCString("local"), bqCString("x"), p);
     },
     "addKek(sqlite,local,x)", "undefined"},
    {"removeKek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->RemoveKek(bqCString("sqlite"), bqCString("k1"), p);
     },
     "removeKek(sqlite,k1)", "undefined"},
    {"switchKek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->SwitchKek(bqCString("sqlite"), bqCString("k1"), bqCString("k2"), p);
     },
     "switchKek(sqlite,k1,k2)", "undefined"},
    {"encrypt",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->Encrypt(bqCString("sqlite"), bqCString("d"), Of({7}), p);
     },
     "encrypt(sqlite,d,7,)", "[9,8]"},
    {"decrypt",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->Decrypt(bqCString("sqlite"), bqCString("d"), Of({9, 8}), p);
     },
     "decrypt(sqlite,d,9,8,)", "[1,2,3]"},
    {"getDek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       return s->GetDek(bqCString("sqlite"), bqCString("d"), p);
     },
     "getDek(sqlite,d)", "[0,255]"},
    {"createKek",
     [](LockstoreService* s, bqILockstore::Promise& p) {
       // A lone 0x80 is not valid UTF-8 either, which checks that the parameter also arrives byte
       // for byte.
       return s->CreateKek(bqCString("local"), bqCString("sqlite"), bqCString("\x80"), 3, p);
     },
     "createKek(local,sqlite,\x80,3)", "'ref-1'"},
    {"deleteKek",
     [](LockstoreService* s, bqILockstore::Promise& p) { return s->DeleteKek(bqCString("k1"), p); },
     "deleteKek(k1)", "undefined"},
};

// Runs the table one row at a time, waiting for each promise before the next call, so the last log
// entry belongs to the current row.
TEST_F(LockstoreServiceTest, EachOperationCallsItsStoreOperationAndResolvesWithItsResult) {
  SetProfile();
  for (const OperationRow& row : kOperations) {
    SCOPED_TRACE(row.mName);
    bqILockstore::Promise promise;
    ASSERT_EQ(row.mCall(Service(), promise), BQ_OK);
    RecordingPromise* settled = Wait(promise);
    ASSERT_TRUE(settled && settled->mValue);
    EXPECT_EQ(Describe(*settled->mValue), row.mValue);
    ASSERT_FALSE(mStore.Log().empty());
    EXPECT_EQ(mStore.Log().back(), row.mStoreCall);
  }
  // The store opens once, from the profile directory's UTF-8 path, and never on the main thread.
  EXPECT_EQ(mStore.mOpens, 1);
  EXPECT_EQ(mStore.mOpenedPath, io::testing::Narrow(Win("profile")));
  // InStore sets this flag for openings too, so it covers the first use as well as the operations.
  EXPECT_FALSE(mStore.mMainThreadCall);
}

TEST_F(LockstoreServiceTest, StoreFailuresRejectWithTheStoreCode) {
  SetProfile();
  bqILockstore::Promise opened;
  // Opens the store while the fake still succeeds. Otherwise the failure would come from the
  // opening, and the operations' own codes would not be tested.
  ASSERT_EQ(Service()->Lock(opened), BQ_OK);
  ASSERT_TRUE(Wait(opened)->mValue);
  mStore.mResult = BQ_ERROR_INVALID_ARG;
  for (const OperationRow& row : kOperations) {
    SCOPED_TRACE(row.mName);
    bqILockstore::Promise promise;
    ASSERT_EQ(row.mCall(Service(), promise), BQ_OK);
    RecordingPromise* settled = Wait(promise);
    ASSERT_TRUE(settled);
    // The call itself returned BQ_OK above; the store's failure is reported through the promise
    // alone.
    EXPECT_EQ(settled->mRejected, std::optional<bqresult>(BQ_ERROR_INVALID_ARG));
  }
}

TEST_F(LockstoreServiceTest, WithoutAProfileEveryCallRejectsUntilTheProfileIsKnown) {
  bqILockstore::Promise before;
  ASSERT_EQ(Service()->Decrypt(bqCString("sqlite"), bqCString("d"), Of({1}), before), BQ_OK);
  // RunWorker returns BQ_ERROR_NOT_AVAILABLE when the path is empty, so comparing with the raw
  // number also pins the value of that constant.
  EXPECT_EQ(Wait(before)->mRejected, std::optional<bqresult>(bqresult(0x80040111)));
  bool unlocked = true;
  // The synchronous call has no promise, so the same refusal is its return value.
  EXPECT_EQ(Service()->IsKekUnlocked(bqCString("open"), &unlocked), BQ_ERROR_NOT_AVAILABLE);
  EXPECT_EQ(mStore.mOpens, 0);

  SetProfile();
  // Defining the directory is not enough, because Init has already run. The topic makes the
  // service read the path again.
  Notify("profile-do-change");
  bqILockstore::Promise after;
  ASSERT_EQ(Service()->Decrypt(bqCString("sqlite"), bqCString("d"), Of({1}), after), BQ_OK);
  RecordingPromise* settled = Wait(after);
  ASSERT_TRUE(settled->mValue);
  EXPECT_EQ(Describe(*settled->mValue), "[1,2,3]");
}

TEST_F(LockstoreServiceTest, AFailedOpenRejectsAndIsTriedAgainNextTime) {
  SetProfile();
  mStore.mResult = BQ_ERROR_FILE_CORRUPTED;
  bqILockstore::Promise first;
  ASSERT_EQ(Service()->Lock(first), BQ_OK);
  EXPECT_EQ(Wait(first)->mRejected, std::optional<bqresult>(BQ_ERROR_FILE_CORRUPTED));
  // RunWorker stores the handle only after a successful opening, so the second call finds no store
  // and tries again. That makes two openings in all.
  mStore.mResult = BQ_OK;
  bqILockstore::Promise second;
  ASSERT_EQ(Service()->Lock(second), BQ_OK);
  EXPECT_TRUE(Wait(second)->mValue);
  EXPECT_EQ(mStore.mOpens, 2);
}

// Runs once for each shutdown topic, since either one alone has to close the store.
TEST_F(LockstoreServiceTest, ShutdownClosesTheStoreOnceAndLaterWorkersAreRefused) {
  for (const char* topic : {"kelcom-will-shutdown", "kelcom-shutdown"}) {
    SCOPED_TRACE(topic);
    // Drops the service of the previous round, which stays shut down for good, so that Service()
    // makes a fresh one.
    mService = nullptr;
    mStore.mCloses = 0;
    mStore.mOpens = 0;
    SetProfile();
    bqILockstore::Promise opened;
    ASSERT_EQ(Service()->Lock(opened), BQ_OK);
    ASSERT_TRUE(Wait(opened)->mValue);

    Notify(topic);
    EXPECT_EQ(mStore.mCloses, 1);
    // Whichever topic came first, both are sent again, and the count must stay at 1.
    Notify("kelcom-will-shutdown");
    Notify("kelcom-shutdown");
    EXPECT_EQ(mStore.mCloses, 1);
    Notify("profile-do-change");  // does not bring the store back

    bqILockstore::Promise late;
    // After shutdown the call still succeeds and hands out a promise. The refusal happens in the
    // worker.
    ASSERT_EQ(Service()->Lock(late), BQ_OK);
    EXPECT_EQ(Wait(late)->mRejected, std::optional<bqresult>(BQ_ERROR_NOT_AVAILABLE));
    EXPECT_EQ(mStore.mOpens, 1);
    // Keeps the next round's notifications from reaching this round's service.
    RemoveObservers();
    ASSERT_EQ(bqDirectoryService::gService->Undefine("ProfD"), BQ_OK);
    (void)rmdir(Host("profile").c_str());  // made again on the next round
  }
}

TEST_F(LockstoreServiceTest, AWorkerThatRunsAfterShutdownRejectsItsPromise) {
  SetProfile();
  // The shutdown notification arrives after the call began and before its worker can run.
  gOnCreatePromise = [this] { Notify("kelcom-will-shutdown"); };
  bqILockstore::Promise promise;
  // Service() has finished Init before the hook fires, so the topic reaches Observe while Dispatch
  // is still creating the promise. The worker is queued after that and finds mShutDown set.
  ASSERT_EQ(Service()->Decrypt(bqCString("sqlite"), bqCString("d"), Of({1}), promise), BQ_OK);
  EXPECT_EQ(Wait(promise)->mRejected, std::optional<bqresult>(bqresult(0x80040111)));
  EXPECT_EQ(mStore.mOpens, 0);
  // The store was never opened, so there was nothing to close either.
  EXPECT_EQ(mStore.mCalls, 0);
}

TEST_F(LockstoreServiceTest, AServiceMadeAfterWillShutdownNeverOpensTheStore) {
  SetProfile();
  // Advances the phase without a notification, so it is the check in Init that has to notice it.
  AppShutdown::AdvanceShutdownPhaseSilently(ShutdownPhase::KelcomWillShutdown);
  bqILockstore::Promise promise;
  ASSERT_EQ(Service()->Lock(promise), BQ_OK);
  EXPECT_EQ(Wait(promise)->mRejected, std::optional<bqresult>(BQ_ERROR_NOT_AVAILABLE));
  EXPECT_EQ(mStore.mOpens, 0);
}

TEST_F(LockstoreServiceTest, IsKekUnlockedAnswersOnTheCallingThread) {
  SetProfile();
  bool unlocked = false;
  // This first call also opens the store, so the opening and the query both run on the main thread
  // and set the flag checked below.
  ASSERT_EQ(Service()->IsKekUnlocked(bqCString("open"), &unlocked), BQ_OK);
  EXPECT_TRUE(unlocked);
  EXPECT_TRUE(mStore.mMainThreadCall);

  // Cleared so that the next check sees only what the other thread does.
  mStore.mMainThreadCall = false;
  std::atomic<bool> offMain{false};
  halvane::testing::TestThread thread([&] {
    // Starts as true, so the false expected below can only have been written by the call.
    bool answer = true;
    EXPECT_EQ(Service()->IsKekUnlocked(bqCString("shut"), &answer), BQ_OK);
    EXPECT_FALSE(answer);
    offMain = true;
  });
  thread.Join();
  EXPECT_TRUE(offMain);
  EXPECT_FALSE(mStore.mMainThreadCall);
  EXPECT_EQ(mStore.Log().back(), "isKekUnlocked(shut)");
}

TEST_F(LockstoreServiceTest, PromiseCreationFailuresAreTheCallsFailure) {
  SetProfile();
  // Overrides the fixture's hook for this scope and is undone before TearDown removes the outer
  // override.
  AutoSeamOverride<LockstoreScriptHooks> noGlobal(LockstoreScriptSeam(),
                                                  {.createPromise = NoGlobal});
  bqILockstore::Promise promise;
  EXPECT_EQ(Service()->Lock(promise), BQ_ERROR_UNEXPECTED);
  EXPECT_EQ(promise, nullptr);
  EXPECT_EQ(mStore.mCalls, 0);
}

TEST_F(LockstoreServiceTest, AFailedDispatchRejectsAtOnceWithItsCode) {
  SetProfile();
  // Made while the pools still run, so that only the dispatch inside Lock can fail.
  LockstoreService* service = Service();
  BackgroundEventTarget::ShutdownBackgroundPools();
  // Queues an empty task to learn which code a stopped pool returns. The test then expects the
  // same code from the promise without naming it.
  bqresult dispatchCode = BQ_DispatchBackgroundTask(NewRunnableFunction("probe", [] {}), 0);
  ASSERT_TRUE(BQ_FAILED(dispatchCode));
  bqILockstore::Promise promise;
  ASSERT_EQ(service->Lock(promise), BQ_OK);
  ASSERT_NE(promise, nullptr);
  auto* settled = static_cast<RecordingPromise*>(promise.get());
  ASSERT_TRUE(settled->Settled());  // before any event ran
  EXPECT_EQ(settled->mRejected, std::optional<bqresult>(dispatchCode));
  EXPECT_EQ(mStore.mCalls, 0);
}

TEST_F(LockstoreServiceTest, AsynchronousOperationsStopOffTheMainThread) {
  // In this style the death test runs the test binary again in a child process instead of only
  // forking, which matters because the fixture has other threads running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  SetProfile();
  // Made here on the main thread, so the assertion that fires in the child is the one at the start
  // of Dispatch.
  LockstoreService* service = Service();
  EXPECT_DEATH(
      {
        halvane::testing::TestThread thread([&] {
          bqILockstore::Promise promise;
          (void)service->Lock(promise);  // stops before answering
        });
        thread.Join();
      },
      "HLV_RELEASE_ASSERT\\(BQ_IsMainThread\\(\\)\\)");
}

// Workers on the pool, synchronous calls from other threads and the closing of the store all
// meet the store one at a time.
TEST_F(LockstoreServiceTest, StoreCallsNeverOverlapEachOtherOrTheClosing) {
  SetProfile();
  LockstoreService* service = Service();
  // The shutdown comes at i == 20, after 21 encryptions have been queued, which leaves 19 to be
  // queued against a service already shut down.
  constexpr int kRounds = 40;
  std::vector<bqILockstore::Promise> promises;
  // Competes with the pool workers for the mutex. Each query is answered or refused, depending on
  // whether it gets in before the shutdown.
  halvane::testing::TestThread caller([&] {
    for (int i = 0; i < kRounds; ++i) {
      bool unlocked = false;
      bqresult rv = service->IsKekUnlocked(bqCString("open"), &unlocked);
      EXPECT_TRUE(rv == BQ_OK || rv == BQ_ERROR_NOT_AVAILABLE);
    }
  });
  for (int i = 0; i < kRounds; ++i) {
    bqILockstore::Promise promise;
    ASSERT_EQ(service->Encrypt(bqCString("sqlite"), bqCString("d"), Of({1}), promise), BQ_OK);
    promises.push_back(promise);
    if (i == kRounds / 2) Notify("kelcom-will-shutdown");
  }
  // After this no synchronous call is left, and only the queued workers remain to be waited for.
  caller.Join();
  for (const bqILockstore::Promise& promise : promises) {
    RecordingPromise* settled = Wait(promise);
    ASSERT_TRUE(settled);
    // How many encryptions ran before the shutdown depends on timing, so either outcome is
    // accepted, but no other code is.
    EXPECT_TRUE(settled->mValue || settled->mRejected == BQ_ERROR_NOT_AVAILABLE);
  }
  EXPECT_FALSE(mStore.mOverlapped);
  // Zero is possible: if the shutdown gets the mutex before any other call, the store is never
  // opened. Once closed it cannot be opened again, so neither count can pass 1.
  EXPECT_LE(mStore.mCloses.load(), 1);
  EXPECT_LE(mStore.mOpens.load(), 1);
}

}  // namespace
}  // namespace halvane::security
