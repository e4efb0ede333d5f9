// The DLL services: loads reported by the support library turned into main-thread observer
// notifications and processor input, the backlog of mapped modules, the blocked-load rule and
// the process types that get a processor; also run under ThreadSanitizer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kelcom/diagnostics/Logging.h"
#include "kelcom/lifecycle/AppShutdown.h"
#include "kelcom/services/bqIObserver.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/DllServices.h"
#include "platform/hlvglue/ProcessTypeNames.h"

namespace halvane {
namespace {

// Feeds module loads to the DLL services and watches both outputs: a recorder registered as
// observer collects the notifications, and a fake processor collects the loads and backlogs queued
// for it. The fixture swaps the service's hooks so that the fake is created and the recording
// permission comes from a static flag. Reports arrive through the main thread's event loop, so a
// test must spin that loop before it looks at either side. To prove that something was not
// reported, it sends a marker load last and waits for that one.
struct Seen {
  std::string mTopic;
  std::u16string mData;
};

class LoadRecorder final : public bqIObserver {
 public:
  BQ_DECL_THREADSAFE_ISUPPORTS
  bqresult Observe(bqISupports*, const char* aTopic, const char16_t* aData) override {
    // Null data is stored as an empty string, since building a std::u16string from a null pointer
    // is undefined.
    mSeen.push_back({aTopic, aData ? aData : u""});
    return BQ_OK;
  }
  size_t CountFor(const std::u16string& aNeedle) const {
    size_t count = 0;
    for (const Seen& seen : mSeen) count += seen.mData.find(aNeedle) != std::u16string::npos;
    return count;
  }
  // Gives the first match in order of arrival. The pointer leads into mSeen, so it is good only
  // until the next notification is recorded.
  const Seen* Find(const std::u16string& aNeedle) const {
    for (const Seen& seen : mSeen) {
      if (seen.mData.find(aNeedle) != std::u16string::npos) return &seen;
    }
    return nullptr;
  }
  std::vector<Seen> mSeen;

 private:
  ~LoadRecorder() = default;
};
BQ_IMPL_ISUPPORTS(LoadRecorder, bqIObserver)

class FakeProcessor final : public UntrustedModulesSink {
 public:
  uint32_t AddRef() override { return ++mRefCnt; }
  uint32_t Release() override {
    // The count is copied first because the object may be deleted before the return, when mRefCnt
    // can no longer be read.
    const uint32_t count = --mRefCnt;
    if (count == 0) delete this;
    return count;
  }
  void Enqueue(QueuedModuleLoad&& aLoad) override { mLoads.push_back(std::move(aLoad)); }
  void Enqueue(ModuleLoadInfoVec&& aBacklog) override { mBacklogs.push_back(std::move(aBacklog)); }
  void Disable() override { mDisabled = true; }
  bool IsReadyForProcessing() const override { return mReady; }
  RefPtr<UntrustedModulesPromise> GetProcessedData() override {
    return UntrustedModulesPromise::CreateAndResolve(std::nullopt, "fake");
  }

  std::vector<QueuedModuleLoad> mLoads;
  std::vector<ModuleLoadInfoVec> mBacklogs;
  bool mReady = false;
  bool mDisabled = false;
  uint32_t mRefCnt = 0;
};

// Holds no reference of its own: it is a way to look into the processor last created by the hook,
// and is usable only while that object is kept alive elsewhere.
FakeProcessor* sLastProcessor = nullptr;

ModuleLoadInfo Load(const std::u16string& aSection, uint32_t aStatus = 0) {
  ModuleLoadInfo info;
  // The record carries the calling thread's id, so Load() has to be called on the thread that is
  // meant to be the loader, as the blocked-load test does inside its worker.
  info.mThreadId = GetCurrentThreadId();
  info.SetSectionName(aSection.c_str(), aSection.size());
  info.SetRequestedDllName(u"x.dll", 5);
  info.mLoadStatus = aStatus;
  return info;
}

class DllServicesTest : public testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    // A static initialiser runs once per process, so logging is initialised once although SetUp
    // runs for every test.
    static bool sLogging = [] {
      LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLogging;
    startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
    // Starts from the current hooks and replaces two, so the others keep their behaviour.
    DllServicesHooks hooks = GetDllServicesHooks();
    // The flag is read at each call, which lets a test change it between two starts of the
    // processor.
    hooks.canRecordBase = [] { return sCanRecord; };
    hooks.newProcessor = [](bool aReady) -> UntrustedModulesSink* {
      sLastProcessor = new FakeProcessor();
      sLastProcessor->mReady = aReady;
      // The object is handed to the caller with a count of 1, since the constructor leaves it at
      // 0.
      sLastProcessor->AddRef();
      return sLastProcessor;
    };
    mOverride.emplace(DllServicesSeam(), hooks);
    mRecorder = new LoadRecorder();
    bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
    ASSERT_TRUE(observers);
    for (const char* topic : {"dll-loaded-main-thread", "dll-loaded-non-main-thread"}) {
      ASSERT_EQ(observers->AddObserver(mRecorder, topic, false), BQ_OK);
    }
    sCanRecord = true;
    sLastProcessor = nullptr;
  }
  void TearDown() override {
    if (bqCOMPtr<bqIObserverService> observers = services::GetObserverService()) {
      for (const char* topic : {"dll-loaded-main-thread", "dll-loaded-non-main-thread"}) {
        (void)observers->RemoveObserver(mRecorder, topic);
      }
    }
    // The service is reset while the replaced hooks are still installed; only then does the next
    // line put the earlier hooks back.
    DllServices::ResetForTesting();
    mOverride.reset();
    startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
    ThreadSystemTest::TearDown();
  }
  // Every report posted so far has reached the main thread once a marker load has.
  void Drain(DllServices* aServices, const std::u16string& aMarker) {
    aServices->DispatchDllLoadNotification(Load(aMarker));
    // Works because the marker is posted behind the earlier reports. Each call within a test needs
    // a new name: a marker already recorded would satisfy the condition at once and nothing would
    // be waited for.
    ASSERT_TRUE(SpinEventLoopUntil("marker", [&] { return mRecorder->CountFor(aMarker) > 0; }));
  }

  static inline bool sCanRecord = true;
  RefPtr<LoadRecorder> mRecorder;
  std::optional<AutoSeamOverride<DllServicesHooks>> mOverride;
};

TEST_F(DllServicesTest, LoadsThroughThePlatformLayerAreReportedWithTheirThread) {
  DllServices* services = DllServices::Get();
  ASSERT_TRUE(services);
  services->StartUntrustedModulesProcessor(true);
  ASSERT_TRUE(sLastProcessor);
  // The modules mapped at registration arrive as one backlog, the program's libraries among them.
  ASSERT_TRUE(SpinEventLoopUntil("backlog", [&] { return !sLastProcessor->mBacklogs.empty(); }));
  bool sawLibc = false;
  for (const ModuleLoadInfo& info : sLastProcessor->mBacklogs[0]) {
    // Length counts bytes, as in a Windows UNICODE_STRING, so half of it is the number of UTF-16
    // units.
    const std::u16string name(info.mSectionName.Buffer, info.mSectionName.Length / 2);
    sawLibc |= name.find(u"libc.so") != std::u16string::npos;
  }
  EXPECT_TRUE(sawLibc);
  EXPECT_TRUE(mRecorder->mSeen.empty());  // a backlog raises no notification

  // The platform layer turns the Windows name into a host library, which is why the notifications
  // are searched for libdllservices_main.so.
  HMODULE main = LoadLibraryW(u"dllservices_main.dll");
  ASSERT_TRUE(main);
  HMODULE worker = nullptr;
  testing::TestThread thread([&] { worker = LoadLibraryW(u"dllservices_worker.dll"); });
  // The join comes before the read of worker, so the variable needs no lock.
  thread.Join();
  ASSERT_TRUE(worker);
  ASSERT_TRUE(SpinEventLoopUntil("loads", [&] {
    return mRecorder->Find(u"libdllservices_main.so") &&
           mRecorder->Find(u"libdllservices_worker.so");
  }));
  EXPECT_EQ(mRecorder->Find(u"libdllservices_main.so")->mTopic, "dll-loaded-main-thread");
  EXPECT_EQ(mRecorder->Find(u"libdllservices_worker.so")->mTopic, "dll-loaded-non-main-thread");
  EXPECT_EQ(mRecorder->Find(u"libdllservices_main.so")->mData.rfind(u"\\??\\C:\\", 0), 0u);
  // Just the two loads made here: the modules mapped earlier went into the backlog and are not
  // queued again one by one.
  EXPECT_EQ(sLastProcessor->mLoads.size(), 2u);
  EXPECT_TRUE(FreeLibrary(main));
  EXPECT_TRUE(FreeLibrary(worker));
}

TEST_F(DllServicesTest, ABlockedLoadIsReportedOnceFromTheMainThreadAndEveryTimeElsewhere) {
  DllServices* services = DllServices::Get();
  ASSERT_TRUE(services);
  services->StartUntrustedModulesProcessor(true);
  services->DispatchDllLoadNotification(Load(u"\\Device\\blocked-main.dll", 1));
  services->DispatchDllLoadNotification(Load(u"\\Device\\blocked-main.dll", 1));
  testing::TestThread thread([&] {
    services->DispatchDllLoadNotification(Load(u"\\Device\\blocked-worker.dll", 1));
    services->DispatchDllLoadNotification(Load(u"\\Device\\blocked-worker.dll", 1));
  });
  // Both worker reports have been dispatched once the thread has ended, so the marker sent by
  // Drain() is surely behind them.
  thread.Join();
  Drain(services, u"\\Device\\marker.dll");
  EXPECT_EQ(mRecorder->CountFor(u"blocked-main.dll"), 1u);
  EXPECT_EQ(mRecorder->CountFor(u"blocked-worker.dll"), 2u);
  EXPECT_EQ(mRecorder->Find(u"blocked-worker.dll")->mTopic, "dll-loaded-non-main-thread");
  // Records with a wrong tag or layout are dropped without a word.
  ModuleLoadInfo wrongTag = Load(u"\\Device\\wrong-tag.dll");
  // Flipping one bit gives a wrong tag whatever the right value is.
  wrongTag.mTag ^= 1;
  services->DispatchDllLoadNotification(std::move(wrongTag));
  ModuleLoadInfo wrongVersion = Load(u"\\Device\\wrong-version.dll");
  wrongVersion.mLayoutVersion = 3;
  services->DispatchDllLoadNotification(std::move(wrongVersion));
  Drain(services, u"\\Device\\marker2.dll");
  EXPECT_EQ(mRecorder->CountFor(u"wrong-"), 0u);
}

TEST_F(DllServicesTest, OnlyTheFirstRecordOfABacklogIsChecked) {
  DllServices* services = DllServices::Get();
  ASSERT_TRUE(services);
  services->StartUntrustedModulesProcessor(true);
  // The registration backlog must be in first, so that index 1 below is certain to be one built by
  // this test.
  ASSERT_TRUE(SpinEventLoopUntil("registration backlog",
                                 [&] { return sLastProcessor->mBacklogs.size() == 1; }));
  // Pass 0 spoils the second record and the backlog is still delivered with both entries; pass 1
  // spoils the first and the whole backlog is dropped. With the registration backlog that makes
  // two in the end, not three.
  for (int badFirst = 0; badFirst < 2; ++badFirst) {
    ModuleLoadInfoVec backlog;
    ModuleLoadInfo first = Load(u"\\Device\\first.dll");
    ModuleLoadInfo second = Load(u"\\Device\\second.dll");
    (badFirst ? first : second).mTag = 0;
    ASSERT_TRUE(backlog.Append(std::move(first)));
    ASSERT_TRUE(backlog.Append(std::move(second)));
    services->DispatchModuleLoadBacklogNotification(std::move(backlog));
  }
  Drain(services, u"\\Device\\marker.dll");
  ASSERT_EQ(sLastProcessor->mBacklogs.size(), 2u);
  EXPECT_EQ(sLastProcessor->mBacklogs[1].Length(), 2u);
}

TEST_F(DllServicesTest, WhichProcessesGetAProcessor) {
  DllServices* services = DllServices::Get();
  ASSERT_TRUE(services);
  // The default type follows the recording flag, as its two rows show. The utility, RDD and plugin
  // types get a processor even with the flag off, while GPU and VR get none even with it on.
  struct Row {
    int32_t mType;
    bool mCanRecord;
    bool mProcessor;
  } rows[] = {
      {PROCESS_TYPE_DEFAULT, true, true},   {PROCESS_TYPE_DEFAULT, false, false},
      {PROCESS_TYPE_CONTENT, true, true},   {PROCESS_TYPE_SOCKET, false, false},
      {PROCESS_TYPE_UTILITY, false, true},  {PROCESS_TYPE_RDD, false, true},
      {PROCESS_TYPE_QMPLUGIN, false, true}, {PROCESS_TYPE_GPU, true, false},
      {PROCESS_TYPE_VR, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.mType);
    startup::sChildProcessType = row.mType;
    sCanRecord = row.mCanRecord;
    // The same service is started again for each row, so a start that yields no processor must
    // also drop the one from the row before; the GPU row follows one that had a processor.
    services->StartUntrustedModulesProcessor(true);
    EXPECT_EQ(services->Processor() != nullptr, row.mProcessor);
    EXPECT_EQ(services->AreUntrustedModuleLoadEventsReady(), row.mProcessor);
  }
  // Without a processor data requests are refused.
  startup::sChildProcessType = PROCESS_TYPE_GPU;
  services->StartUntrustedModulesProcessor(true);
  // Stays empty until the promise settles, so the wait below can tell no answer yet from either
  // outcome.
  std::optional<bqresult> refused;
  services->GetUntrustedModulesData()->Then(
      BQ_GetCurrentThread(), "test",
      [&](std::optional<UntrustedModulesData>&&) { refused = BQ_OK; },
      [&](bqresult aCode) { refused = aCode; });
  ASSERT_TRUE(SpinEventLoopUntil("refused", [&] { return refused.has_value(); }));
  // The standard HRESULT E_NOTIMPL.
  EXPECT_EQ(*refused, bqresult(0x80004001));
  startup::sChildProcessType = PROCESS_TYPE_DEFAULT;
  // The argument is passed on as the processor's readiness: here a processor exists but is not
  // ready, so the service has to say no.
  services->StartUntrustedModulesProcessor(false);
  EXPECT_FALSE(services->AreUntrustedModuleLoadEventsReady());
  FakeProcessor* processor = sLastProcessor;
  services->DisableFull();
  EXPECT_TRUE(processor->mDisabled);
}

TEST_F(DllServicesTest, NoObjectAfterTheLastShutdownPhase) {
  ASSERT_TRUE(DllServices::Get());
  RunShutdownPhaseLists(ShutdownPhase::KelcomShutdownFinal);
  EXPECT_FALSE(DllServices::Get());
  // The shutdown state is global to the process; left at the final phase, it would carry over into
  // tests that run later.
  detail::ResetAppShutdownForTesting();
}

}  // namespace
}  // namespace halvane
