// The multithreaded apartment's persistent thread, the agile reference, the caller query and the
// names of the COM call markers.
#include <gtest/gtest.h>
#include <string.h>

#include <string>
#include <thread>
#include <vector>

#include "ipc/glue/IPCProfilerHooks.h"
#include "ipc/mscom/AgileReference.h"
#include "ipc/mscom/MTA.h"
#include "ipc/mscom/ORPCMarkerHook.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"

namespace halvane::mscom {
namespace {

// gtest runs SetUp once ahead of the first test, so the log modules are ready for the plain TESTs
// as well as for those with a fixture.
class LogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { halvane::LogModuleManager::Init(0, nullptr); }
};
// gtest owns the environment once it is registered. The constant is there so that registration
// happens during static initialisation, before the tests run.
[[maybe_unused]] ::testing::Environment* const kLogEnvironment =
    ::testing::AddGlobalTestEnvironment(new LogEnvironment);

// Gives each test a running thread manager with the test's own thread as the main thread, and
// takes the manager down again afterwards.
class MTATest : public ::testing::Test {
 protected:
  void SetUp() override {
    MarkCurrentThreadAsMain();
    ASSERT_EQ(bqThreadManager::get().Init(), BQ_OK);
  }
  void TearDown() override {
    // Makes MTAAccess let go of its persistent thread while the thread manager is still up, so
    // this comes before Shutdown.
    RunShutdownPhaseLists(ShutdownPhase::KelcomShutdownThreads);
    bqThreadManager& manager = bqThreadManager::get();
    // TearDown also runs after the ASSERT in SetUp has failed, when there may be no main thread to
    // shut down.
    if (manager.MainThread()) {
      manager.Shutdown();
      manager.FinishMainThread();
      manager.DropMainThread();
    }
    detail::ResetAppShutdownForTesting();
  }
};

std::string CurrentThreadName() {
  bqCString name;
  if (bqThread* thread = BQ_GetCurrentThread()) thread->GetName(name);
  return std::string(name.get());
}

TEST_F(MTATest, SyncRunFromSeveralThreadsRunsOnTheMTAThread) {
  MTAAccess::Ensure();
  constexpr int kThreads = 4;
  std::vector<std::string> names(kThreads);
  // vector<bool> packs its elements as bits of shared words. The writes below rely on the lambdas
  // running one after another on the single MTA thread, not on the four calling threads.
  std::vector<bool> inMTA(kThreads, false);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // SyncRun returns once the lambda has run, so joining the callers is enough before the
      // results are read. The index is captured by value because the loop goes on changing it.
      MTAAccess::SyncRun([&, i] {
        names[i] = CurrentThreadName();
        inMTA[i] = IsCurrentThreadExplicitMTA();
      });
    });
  }
  for (std::thread& thread : threads) thread.join();
  for (int i = 0; i < kThreads; ++i) {
    EXPECT_EQ(names[i], "COM MTA") << i;
    EXPECT_TRUE(inMTA[i]) << i;
  }
  // The same thread every time.
  RefPtr<bqIThread> first = MTAAccess::PersistentThread();
  EXPECT_EQ(MTAAccess::PersistentThread(), first);
}

TEST_F(MTATest, TheThreadIsLetGoAtShutdownThreads) {
  bool ran = false;
  MTAAccess::SyncRun([&] { ran = true; });
  EXPECT_TRUE(ran);
  // Holding this reference keeps the old thread object alive, so its successor cannot be given the
  // same address and compare equal.
  RefPtr<bqIThread> before = MTAAccess::PersistentThread();
  RunShutdownPhaseLists(ShutdownPhase::KelcomShutdownThreads);
  // The process let go of the thread: the next use makes another.
  EXPECT_NE(MTAAccess::PersistentThread(), before);
}

// A COM object that counts its references.
class Counted final : public IUnknown {
 public:
  HRESULT QueryInterface(REFIID, void** aObject) override {
    AddRef();
    *aObject = this;
    return S_OK;
  }
  ULONG AddRef() override { return ++mCount; }
  // Never deletes: the object lives on the test's stack, and only the number matters.
  ULONG Release() override { return --mCount; }
  // Starts at the creator's own reference, so 1 means that nobody else holds the object.
  ULONG mCount = 1;
};

const IID kIID_IUnknown = {0, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};

// The count runs 1, then 2 after Assign, 3 after Resolve, 2 after the test releases the resolved
// pointer, and 1 when the failed Assign drops the held reference. The last Assign makes it 2
// again, so that the destructor has a reference to give back.
TEST(MscomServices, AnAgileReferenceHandsBackTheObjectAndLetsGo) {
  Counted object;
  {
    AgileReference reference;
    EXPECT_TRUE(reference.IsEmpty());
    ASSERT_EQ(reference.Assign(kIID_IUnknown, &object), S_OK);
    EXPECT_EQ(object.mCount, 2u);
    void* resolved = nullptr;
    ASSERT_EQ(reference.Resolve(kIID_IUnknown, &resolved), S_OK);
    EXPECT_EQ(resolved, &object);
    object.Release();
    // A failed assignment leaves the holder empty.
    EXPECT_EQ(reference.Assign(kIID_IUnknown, nullptr), E_INVALIDARG);
    EXPECT_TRUE(reference.IsEmpty());
    EXPECT_EQ(object.mCount, 1u);
    ASSERT_EQ(reference.Assign(kIID_IUnknown, &object), S_OK);
  }
  EXPECT_EQ(object.mCount, 1u);
}

TEST(MscomServices, NoCallIsBeingServed) { EXPECT_EQ(CallerThreadId(), 0u); }

TEST(MscomServices, MarkerNamesOfKnownAndOtherInterfaces) {
  struct Case {
    IID mIid;
    const char* mName;
  } cases[] = {
      {{0x00000000, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}}, "ORPC Call for IUnknown"},
      {{0x00000131, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}},
       "ORPC Call for cross-apartment IUnknown"},
      {{0x00000134, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}},
       "ORPC Call for cross-apartment object management"},
      {{0x00000136, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}},
       "ORPC Call for out-of-process object instantiation"},
      {{0x00000143, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}},
       "ORPC Call for cross-apartment IUnknown"},
      {{0x1008c4a0, 0x7613, 0x11cf, {0x9a, 0xf1, 0x00, 0x20, 0xaf, 0x6e, 0x72, 0xf4}},
       "ORPC Call for IID {1008C4A0-7613-11CF-9AF1-0020AF6E72F4}"},
  };
  for (const Case& c : cases) EXPECT_STREQ(ORPCMarkerName(c.mIid), c.mName);
  // The prefix "ORPC Call for IID " has 18 characters and the braced IID 38, which makes 56.
  EXPECT_EQ(strlen(ORPCMarkerName(cases[5].mIid)), 56u);
}

TEST(MscomServices, TheHookRecordsMainThreadCallsOfItsOwnExtension) {
  MarkCurrentThreadAsMain();
  IPC::RecordingMarkerSink sink;
  IChannelHook* hook = new ORPCMarkerHook();
  // The hook starts with no references: this one makes the count 1, and the Release at the end
  // must bring it to 0.
  hook->AddRef();
  const IID other = {0x00000134, 0, 0, {0xc0, 0, 0, 0, 0, 0, 0, 0x46}};
  // 99 is a value the hook would not write, so a size set to 0 can be told from one left
  // untouched.
  ULONG size = 99;
  hook->ClientGetSize(kORPCMarkerExtension, other, &size);
  EXPECT_EQ(size, 0u);
  hook->ClientNotify(kORPCMarkerExtension, other, 0, nullptr, 0, S_OK);
  // Another extension is left alone.
  const GUID foreign = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  size = 99;
  hook->ClientGetSize(foreign, other, &size);
  EXPECT_EQ(size, 99u);
  // Off the main thread: no marker, still no extension data.
  std::thread([&] {
    ULONG offMain = 99;
    hook->ClientGetSize(kORPCMarkerExtension, other, &offMain);
    EXPECT_EQ(offMain, 0u);
  }).join();
  std::vector<IPC::RecordingMarkerSink::Entry> entries = sink.Entries();
  // One entry comes from ClientGetSize and one from ClientNotify, both for the hook's own
  // extension on the main thread. A marker from the foreign or the off-main call would raise the
  // count.
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_STREQ(entries[0].mName, "ORPC Call for cross-apartment object management");
  EXPECT_EQ(entries[0].mCategoryPair, kMSCOMCategoryPair);
  EXPECT_EQ(entries[0].mPayload, std::vector<uint8_t>{uint8_t(ORPCMarkerPhase::IntervalStart)});
  EXPECT_EQ(entries[1].mPayload, std::vector<uint8_t>{uint8_t(ORPCMarkerPhase::IntervalEnd)});
  EXPECT_EQ(hook->Release(), 0u);
}

}  // namespace
}  // namespace halvane::mscom
