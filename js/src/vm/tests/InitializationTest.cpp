// Engine start-up and shutdown: the lifecycle value, the steps of each mode and their failure
// texts, and the self-hosting set-up.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <string.h>

#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/TestCells.h"

namespace js {
namespace {

// Log of the hooks that ran, in order, each name followed by a space. Tests compare the whole
// string, so an extra, missing or moved step shows up, and they clear it between phases.
std::string sSteps;
std::string sFailing;

// Logs the name before deciding the result, so a step told to fail still appears as the last
// entry. An empty sFailing equals none of the step names, which lets the whole sequence succeed.
bool Step(const char* aName) {
  sSteps += aName;
  sSteps += ' ';
  return sFailing != aName;
}

// Starts from the default table so that a hook not replaced here, such as createJitRuntime, keeps
// its default. The shutdown hooks log with a leading ~ and drop Step's answer, so sFailing has no
// effect on them.
EngineStartupHooks RecordingHooks() {
  EngineStartupHooks hooks = DefaultEngineStartupHooks();
  hooks.wasmInit = [] { return Step("wasm"); };
  hooks.initializeJit = [] { return Step("jit"); };
  hooks.initDateTimeState = [] { return Step("datetime"); };
  hooks.icuInitialize = [] { return Step("icu"); };
  hooks.createHelperThreadsState = [] { return Step("helpers"); };
  hooks.futexInitialize = [] { return Step("futex"); };
  hooks.gcStatsInitialize = [] { return Step("gcstats"); };
  hooks.initTestingFunctions = [] { return Step("testing"); };
  hooks.sharedImmutableStringsInit = [] { return Step("strings"); };
  hooks.wellKnownParserAtomsInit = [] { return Step("parseratoms"); };
  hooks.clearWellKnownParserAtoms = [] { Step("~parseratoms"); };
  hooks.freeSharedImmutableStrings = [] { Step("~strings"); };
  hooks.futexDestroy = [] { Step("~futex"); };
  hooks.discardHelperThreadsState = [] { Step("~helpers"); };
  hooks.wasmShutDown = [] { Step("~wasm"); };
  hooks.icuCleanup = [] { Step("~icu"); };
  hooks.finishDateTimeState = [] { Step("~datetime"); };
  hooks.jitShutDown = [] { Step("~jit"); };
  hooks.recordProcessCreation = [] { Step("time"); };
  return hooks;
}

class InitializationTest : public testing::Test {
 protected:
  void SetUp() override {
    ResetEngineLifecycleForTesting();
    sSteps.clear();
    sFailing.clear();
  }
  void TearDown() override { ResetEngineLifecycleForTesting(); }
  // Built with the fixture object, before SetUp, and destroyed after TearDown, so both lifecycle
  // resets run while the recording hooks are in place.
  AutoEngineStartupHooks mHooks{RecordingHooks()};
};

TEST_F(InitializationTest, FullAndFrontendOnlyModes) {
  using JS::detail::FrontendOnly;
  EXPECT_EQ(GetEngineLifecycleState(), EngineLifecycleState::NotStarted);
  EXPECT_EQ(JS::detail::InitEngineReportingFailure(false, FrontendOnly::No), nullptr);
  EXPECT_EQ(GetEngineLifecycleState(), EngineLifecycleState::Running);
  EXPECT_EQ(sSteps,
            "time wasm jit datetime icu helpers futex gcstats testing strings parseratoms ");
  EXPECT_NE(MallocArena, 0u);
  sSteps.clear();
  JS::ShutDownEngine();
  // Shutdown is not the plain reverse of start-up: wasm started before jit, datetime and icu, yet
  // it is shut down ahead of them.
  EXPECT_EQ(sSteps, "~parseratoms ~strings ~futex ~helpers ~wasm ~icu ~datetime ~jit ");
  EXPECT_EQ(GetEngineLifecycleState(), EngineLifecycleState::ShutDown);

  // The lifecycle stands at ShutDown here. The reset takes it back to NotStarted so that the
  // second start begins as the first did.
  ResetEngineLifecycleForTesting();
  sSteps.clear();
  EXPECT_EQ(JS::detail::InitEngineReportingFailure(false, FrontendOnly::Yes), nullptr);
  // Frontend-only mode leaves out time, jit, helpers, futex, gcstats and testing, and its shutdown
  // below leaves out ~futex, ~helpers and ~jit to match.
  EXPECT_EQ(sSteps, "wasm datetime icu strings parseratoms ");
  sSteps.clear();
  JS::ShutDownFrontendOnlyEngine();
  EXPECT_EQ(sSteps, "~parseratoms ~strings ~wasm ~icu ~datetime ");
  EXPECT_EQ(GetEngineLifecycleState(), EngineLifecycleState::ShutDown);
}

TEST_F(InitializationTest, EachFailingStepReturnsItsTextAndLeavesTheStateStarting) {
  struct Row {
    const char* step;
    const char* text;
  };
  const Row kRows[] = {
      {"wasm", "js::wasm::Init() failed"},
      {"jit", "js::jit::InitializeJit() failed"},
      {"datetime", "js::InitDateTimeState() failed"},
      {"icu", "ICU4CLibrary::Initialize() failed"},
      {"helpers", "js::CreateHelperThreadsState() failed"},
      {"futex", "FutexThread::initialize() failed"},
      {"gcstats", "js::gcstats::Statistics::initialize() failed"},
      {"testing", "js::InitTestingFunctions() failed"},
      {"strings", "js::SharedImmutableStringsCache::initSingleton() failed"},
      {"parseratoms", "js::frontend::WellKnownParserAtoms::initSingleton() failed"},
  };
  for (const Row& row : kRows) {
    // The row before left the state at Starting, so a row begins with a reset.
    ResetEngineLifecycleForTesting();
    sSteps.clear();
    sFailing = row.step;
    const char* text = JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No);
    ASSERT_NE(text, nullptr) << row.step;
    EXPECT_STREQ(text, row.text);
    EXPECT_EQ(GetEngineLifecycleState(), EngineLifecycleState::Starting);
    // Nothing after the failing step ran.
    EXPECT_EQ(sSteps.substr(sSteps.size() - strlen(row.step) - 1), std::string(row.step) + " ");
  }
}

TEST_F(InitializationTest, ShutdownWithALiveRuntimeKeepsTheSharedState) {
  ASSERT_EQ(JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No),
            nullptr);
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_NE(cx, nullptr);
  sSteps.clear();
  JS::ShutDownEngine();
  // Compared with a full shutdown, ~strings, ~wasm and ~jit are missing: these three are kept
  // while the context's runtime is alive.
  EXPECT_EQ(sSteps, "~parseratoms ~futex ~helpers ~icu ~datetime ");
  EXPECT_EQ(GetEngineLifecycleState(), EngineLifecycleState::ShutDown);
  JS::DestroyContext(cx);
}

TEST_F(InitializationTest, JitBackendOffSkipsTheJitShutdownAndRuntime) {
  // Static so that the hook below can count without a capture.
  static int sJitRuntimes = 0;
  EngineStartupHooks hooks = RecordingHooks();
  hooks.createJitRuntime = [](JSContext*) {
    ++sJitRuntimes;
    return true;
  };
  // Nested over the fixture's own override and undone first, at the end of this test.
  AutoEngineStartupHooks scoped(hooks);
  test::TestCellScope cells;
  JS::TurnOffJitBackend();
  JS::SetAvxAllowed(false);
  EXPECT_TRUE(IsJitBackendOff());
  EXPECT_FALSE(IsAvxAllowed());
  ASSERT_EQ(JS::detail::InitEngineReportingFailure(false, JS::detail::FrontendOnly::No),
            nullptr);
  JSContext* cx = JS::CreateContext(0, nullptr);
  ASSERT_TRUE(JS::InitSelfHostedCode(cx, nullptr, 0, nullptr));
  EXPECT_EQ(sJitRuntimes, 0);
  JS::DestroyContext(cx);
  sSteps.clear();
  JS::ShutDownEngine();
  EXPECT_EQ(sSteps.find("~jit"), std::string::npos);
}

TEST(InitializationDeathTest, Stops) {
  // EXPECT_DEATH runs its statement in a child process, so lifecycle changes made there do not
  // reach this one. Passing true as the debug-build argument is what trips the first assertion.
  EXPECT_DEATH((void)JS::detail::InitEngineReportingFailure(true, JS::detail::FrontendOnly::No),
               "HLV_RELEASE_ASSERT\\(!isDebugBuild\\)");
  EXPECT_DEATH(
      {
        test::TestCellScope cells;
        JSContext* cx = JS::CreateContext(0, nullptr);
        (void)JS::InitSelfHostedCode(cx, nullptr, 0, nullptr);
        (void)JS::InitSelfHostedCode(cx, nullptr, 0, nullptr);
      },
      "HLV_RELEASE_ASSERT\\(!cx->runtime\\(\\)->hasInitializedSelfHosting\\(\\)\\) "
      "\\(JS::InitSelfHostedCode\\(\\) called more than once\\)");
}

}  // namespace
}  // namespace js
