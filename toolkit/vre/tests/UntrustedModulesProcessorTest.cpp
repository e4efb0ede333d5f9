// The untrusted-modules processor: its batches on the "Untrusted Modules" thread, the blocked
// and shutting-down states, and the hand-out of the data; also run under ThreadSanitizer.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "kelcom/build/tests/BuildTestSupport.h"
#include "kelcom/diagnostics/Logging.h"
#include "kelcom/io/tests/PeFixtures.h"
#include "kelcom/services/bqIObserverService.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"
#include "platform/hlvglue/StartupState.h"
#include "platform/win/core/HostSettings.h"
#include "platform/win/kernel32.h"
#include "toolkit/vre/UntrustedModulesProcessor.h"

namespace halvane {
namespace {

// Feeds made-up module loads to the processor and checks what it queues, when it processes and
// what it hands out. The fixture writes small program files with a chosen company and version into
// a scratch tree, Load names one of them in a queued load, and Data requests the result and runs
// the event loop until the promise settles. A file from another company outside the system
// directory ends as an untrusted event, while a Microsoft one inside it leaves none. Processing
// moves between the main thread and the processor's own, so tests wait for a pass before reading
// the queue.
struct Scratch : testing::ScratchDirTest {
  void TestBody() override {}
};

// The 5 sits in the upper half of the 64-bit value, giving 0x500000000. The modules under test use
// version 1 and so do not match the program.
constexpr uint64_t kProgramVersion = uint64_t(5) << 32;

class UntrustedModulesProcessorTest : public testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    // A static's initializer runs once in a process, so logging is set up by the first test and
    // not again by later ones.
    static bool sLogging = [] {
      LogModuleManager::Init(0, nullptr);
      return true;
    }();
    (void)sLogging;
    mScratch.SetUp();
    unsetenv("KBRSHELL_TEST_PROFILE_DIR");
    startup::sChildProcessType = 0;
    // The scratch tree plays the system directory, so a file under "system/" is judged as a system
    // module.
    winpal::SetSystemDirectoryRoot(mScratch.Root() + "/system");
    Put("app/program.exe", u"Halvane", kProgramVersion);
    UntrustedModulesProcessor::SetEvaluatorExecutableForTesting(
        testing::FileFor(mScratch.Root() + "/app/program.exe"));
  }
  void TearDown() override {
    // Each processor is told to shut down while the thread system still runs; the references, the
    // scratch files and the thread system go after that.
    for (RefPtr<UntrustedModulesProcessor>& processor : mProcessors) {
      (void)processor->Observe(nullptr, "kelcom-shutdown-threads", nullptr);  // always success
    }
    mProcessors.clear();
    UntrustedModulesProcessor::SetEvaluatorExecutableForTesting(nullptr);
    mScratch.TearDown();
    ThreadSystemTest::TearDown();
  }
  // The processor is also kept in mProcessors, which is how tear-down finds it. With aReady false
  // it starts blocked until the unblocking topic arrives.
  RefPtr<UntrustedModulesProcessor> Make(bool aReady) {
    mProcessors.push_back(new UntrustedModulesProcessor(aReady));
    return mProcessors.back();
  }
  void Put(const std::string& aRelative, const std::u16string& aCompany, uint64_t aVersion) {
    const testing::Bytes pe =
        testing::PeWithVersionStrings(u"040904b0", {{u"CompanyName", aCompany}}, aVersion);
    (void)mScratch.Write(aRelative, std::string(pe.begin(), pe.end()));
  }
  QueuedModuleLoad Load(const std::string& aRelative, uint32_t aThreadId = 1) {
    bqString path;
    EXPECT_EQ(testing::FileFor(mScratch.Root() + "/" + aRelative)->GetPath(path), BQ_OK);
    // The prefix turns the file's path into the NT form. The requested name set below is the same
    // for each load, so a module name in the results comes from this path.
    std::u16string nt = u"\\??\\" + std::u16string(path.get(), path.Length());
    ModuleLoadInfo info;
    info.mThreadId = aThreadId;
    info.SetSectionName(nt.c_str(), nt.size());
    info.SetRequestedDllName(u"x.dll", 5);
    (void)info.mBacktrace.Append(0x1234);
    return QueuedModuleLoad(std::move(info));
  }
  std::optional<UntrustedModulesData> Data(UntrustedModulesProcessor* aProcessor) {
    // The outer optional says whether the promise has settled, the inner one whether there was
    // data. A rejection stores an empty inner value, so the loop below ends either way. The
    // callbacks write to this local by reference, so the function must stay here until one has
    // run.
    std::optional<std::optional<UntrustedModulesData>> result;
    aProcessor->GetProcessedData()->Then(
        BQ_GetCurrentThread(), "test",
        [&](std::optional<UntrustedModulesData>&& aData) { result = std::move(aData); },
        [&](bqresult) { result.emplace(); });
    EXPECT_TRUE(SpinEventLoopUntil("data", [&] { return result.has_value(); }));
    return result ? std::move(*result) : std::nullopt;
  }
  void Notify(const char* aTopic) {
    bqCOMPtr<bqIObserverService> observers = services::GetObserverService();
    ASSERT_TRUE(observers);
    ASSERT_EQ(observers->NotifyObservers(nullptr, aTopic, nullptr), BQ_OK);
  }

  Scratch mScratch;
  std::vector<RefPtr<UntrustedModulesProcessor>> mProcessors;
};

TEST_F(UntrustedModulesProcessorTest, OnePassTakesTheOldestFiftyOnceUnblocked) {
  Put("elsewhere/a.dll", u"Someone", 1);
  RefPtr<UntrustedModulesProcessor> processor = Make(false);
  // A blocked processor still collects loads, so nothing is lost before the unblocking.
  for (int i = 0; i < 120; ++i) processor->Enqueue(Load("elsewhere/a.dll"));
  EXPECT_EQ(processor->QueueLengthForTesting(), 120u);
  EXPECT_FALSE(processor->IsReadyForProcessing());
  Notify("unblock-untrusted-modules-thread");
  EXPECT_TRUE(processor->IsReadyForProcessing());
  EXPECT_EQ(processor->QueueLengthForTesting(), 120u);  // unblocking schedules nothing itself
  // This is load 121, and adding it is what schedules the pass.
  processor->Enqueue(Load("elsewhere/a.dll"));
  // The main thread's idle turn starts the pass on the processor's thread.
  ASSERT_EQ(ProcessPendingEventsFor(nullptr, 0xFFFFFFFFu), BQ_OK);
  processor->WaitForPassesForTesting(1);
  // One pass takes 50 loads at most: 121 - 50 = 71.
  EXPECT_EQ(processor->QueueLengthForTesting(), 71u);
  // The pass recorded the untrusted loads it took.
  std::optional<UntrustedModulesData> data = Data(processor);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->mNumEvents, 50u);  // the pass's 50, then the data request's 50, kept to 50
  // The data request processed one more batch: 71 - 50 = 21.
  EXPECT_EQ(processor->QueueLengthForTesting(), 21u);
}

TEST_F(UntrustedModulesProcessorTest, TrustedLoadsLeaveNoEventsAndDataIsHandedOutOnce) {
  Put("elsewhere/untrusted.dll", u"Someone", 1);
  Put("system/trusted.dll", u"Microsoft Corporation", 1);
  setenv("KBRSHELL_TEST_PROFILE_DIR", "profile", 1);  // only data requests process
  RefPtr<UntrustedModulesProcessor> processor = Make(true);
  processor->Enqueue(Load("elsewhere/untrusted.dll"));
  processor->Enqueue(Load("system/trusted.dll"));
  // A section name that is no path gives no record: a trust-test failure, not an event.
  QueuedModuleLoad garbage = Load("elsewhere/untrusted.dll");
  garbage.mInfo.SetSectionName(u"garbage", 7);
  processor->Enqueue(std::move(garbage));
  // No pass has run, so all three loads are still queued for the request below.
  EXPECT_EQ(processor->PassesForTesting(), 0u);
  std::optional<UntrustedModulesData> data = Data(processor);
  ASSERT_TRUE(data);
  // Of the three loads, one became an event, the trusted one left no trace and the third was
  // counted as a failure.
  EXPECT_EQ(data->mNumEvents, 1u);
  ASSERT_EQ(data->mEvents.size(), 1u);
  EXPECT_TRUE(
      data->mEvents.front().mModule->mSanitizedDllName.EqualsString(bqString(u"untrusted.dll")));
  EXPECT_EQ(data->mModules.size(), 1u);
  EXPECT_EQ(data->mStacks.size(), 1u);
  EXPECT_EQ(data->mTrustTestFailures, 1u);
  EXPECT_EQ(data->mPid, GetCurrentProcessId());
  // Nothing new: nothing to hand out.
  EXPECT_FALSE(Data(processor));
  unsetenv("KBRSHELL_TEST_PROFILE_DIR");
}

TEST_F(UntrustedModulesProcessorTest, ShutdownStopsNewLoads) {
  Put("elsewhere/a.dll", u"Someone", 1);
  RefPtr<UntrustedModulesProcessor> processor = Make(false);
  processor->Enqueue(Load("elsewhere/a.dll"));
  Notify("kelcom-will-shutdown");
  processor->Enqueue(Load("elsewhere/a.dll"));
  // The overload that takes a whole vector has to refuse loads after shutdown just like the single
  // one, so the queue stays at the one load added before.
  ModuleLoadInfoVec backlog;
  ModuleLoadInfo info;
  ASSERT_TRUE(backlog.Append(std::move(info)));
  processor->Enqueue(std::move(backlog));
  EXPECT_EQ(processor->QueueLengthForTesting(), 1u);
  EXPECT_FALSE(processor->IsReadyForProcessing());
  // What was accumulated before is still handed out; the queued load is taken, not processed.
  EXPECT_FALSE(Data(processor));
  EXPECT_EQ(processor->QueueLengthForTesting(), 0u);
}

}  // namespace
}  // namespace halvane
