// Contexts: creation and thread binding, options, pending exceptions, out of memory, stack
// limits and interrupts.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "js/src/vm/EngineLogging.h"
#include "js/src/vm/EnginePrefs.h"
#include "js/src/vm/Initialization.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/TestCells.h"

namespace js {
namespace {

// Follows a context from creation to destruction: its tie to the creating thread, the option word,
// the pending exception states, stack limits, interrupts and the retry after a failed allocation.
// A thread holds one context at a time, so each test destroys its own before the next creates
// another; the fixture does this for tests that need just a ready context, while those about
// creation or preferences make theirs by hand. Self-hosted code is initialized only by tests that
// expect an out-of-memory or error value to be pending. Preferences and log levels outlive a
// context, so the tests that change them put them back.
constexpr uint32_t kBaseOptionBits =
    0xFu | (1u << 9) | (1u << 11) | (1u << 16) | (0xFu << 20) | (1u << 24);

TEST(ContextDeathTest, ASecondContextOnOneThreadStops) {
  // The statement runs in a child process that dies at the second creation, so no context is left
  // bound to the thread of the test itself.
  EXPECT_DEATH(
      {
        (void)JS::CreateContext(0, nullptr);
        (void)JS::CreateContext(0, nullptr);
      },
      "HLV_RELEASE_ASSERT\\(!TlsContext.get\\(\\)\\)");
}

TEST(Context, CreateDestroyCreateOnOneThread) {
  // The second round shows that destroying released the thread's slot and the runtime; otherwise
  // creation would stop at its assertion.
  for (int i = 0; i < 2; ++i) {
    JSContext* cx = JS::CreateContext(0, nullptr);
    ASSERT_NE(cx, nullptr);
    EXPECT_EQ(TlsContext.get(), cx);
    EXPECT_EQ(LiveRuntimesCount(), 1u);
    JS::DestroyContext(cx);
    EXPECT_EQ(TlsContext.get(), nullptr);
    EXPECT_EQ(LiveRuntimesCount(), 0u);
  }
}

TEST(Context, OptionBitsFollowTheExperimentalPreferences) {
  struct Row {
    uint32_t explicitResources;
    uint32_t sourcePhase;
    uint32_t expected;
  };
  const Row kRows[] = {
      {0, 0, kBaseOptionBits},
      {1, 0, kBaseOptionBits | (1u << 17)},
      {0, 1, kBaseOptionBits | (1u << 18)},
      {1, 1, kBaseOptionBits | (1u << 17) | (1u << 18)},
  };
  for (const Row& row : kRows) {
    // Both preferences are set before the context is created, because its option word is expected
    // to reflect them from the start.
    ASSERT_TRUE(SetEnginePrefByName(
        "javascript.options.experimental.explicit_resource_management", row.explicitResources));
    ASSERT_TRUE(SetEnginePrefByName("javascript.options.experimental.source_phase_imports",
                                    row.sourcePhase));
    JSContext* cx = JS::CreateContext(0, nullptr);
    ASSERT_NE(cx, nullptr);
    EXPECT_EQ(cx->Options(), row.expected);
    JS::DestroyContext(cx);
  }
  ResetEnginePrefs();
  // A name has to match a known preference in full: the temporal switch is refused under another
  // prefix.
  EXPECT_FALSE(SetEnginePrefByName("javascript.options.no_such_switch", 1));
  EXPECT_FALSE(SetEnginePrefByName("dom.experimental.temporal", 1));
  EXPECT_EQ(GetEnginePref(EnginePref::wasm_cont_stack_size), 1048576u);
  EXPECT_TRUE(GetEnginePrefBool(EnginePref::experimental_temporal));
  EXPECT_FALSE(GetEnginePrefBool(EnginePref::ducktyped_errors));
}

class ContextTest : public testing::Test {
 protected:
  void SetUp() override {
    mCx = JS::CreateContext(0, nullptr);
    ASSERT_NE(mCx, nullptr);
  }
  void TearDown() override { JS::DestroyContext(mCx); }
  void InitSelfHosting() { ASSERT_TRUE(JS::InitSelfHostedCode(mCx, nullptr, 0, nullptr)); }

  // As a member, the cell scope is built before SetUp and destroyed after TearDown, so the cells
  // outlive the context that refers to them.
  test::TestCellScope mCells;
  JSContext* mCx = nullptr;
};

TEST_F(ContextTest, OutOfMemoryBeforeSelfHostingLeavesNothingPending) {
  static int sCalls = 0;
  // The static keeps its value when the test is repeated in one process, so it is reset here.
  sCalls = 0;
  mCx->runtime()->oomCallback = [](JSContext*, void* aData) { ++*static_cast<int*>(aData); };
  mCx->runtime()->oomCallbackData = &sCalls;
  mCx->ReportOutOfMemory();
  EXPECT_EQ(mCx->runtime()->hadOutOfMemory.load(), 1u);
  EXPECT_EQ(sCalls, 1);
  // Without self-hosted code the failure is counted and the callback runs, but no exception
  // becomes pending.
  EXPECT_EQ(mCx->Status(), ExceptionStatus::None);
  EXPECT_TRUE(mCx->InterruptBits() & uint32_t(InterruptReason::OOMStackTrace));
  // The request for a stack trace is an interrupt, and with the limit at all ones no stack address
  // lies above it, so the next stack check in compiled code fails and leads to the interrupt.
  EXPECT_EQ(mCx->JitStackLimit(), kJitStackLimitAllOnes);
}

TEST_F(ContextTest, PendingExceptionStates) {
  InitSelfHosting();
  // 3: out of memory, with the common name as the value.
  mCx->ReportOutOfMemory();
  EXPECT_EQ(mCx->Status(), ExceptionStatus::OutOfMemory);
  EXPECT_EQ(mCx->UnwrappedException().ToString(),
            reinterpret_cast<JSString*>(mCx->runtime()->commonNames[356]));
  // Over-recursion while out of memory keeps 3.
  mCx->ReportOverRecursed();
  EXPECT_EQ(mCx->Status(), ExceptionStatus::OutOfMemory);
  mCx->ClearExceptionIfThrowing();
  EXPECT_EQ(mCx->Status(), ExceptionStatus::None);
  EXPECT_TRUE(mCx->UnwrappedException().IsUndefined());

  // 4: over-recursion, message 136.
  mCx->ReportOverRecursed();
  EXPECT_EQ(mCx->Status(), ExceptionStatus::OverRecursed);
  auto* error = test::AsTestError(mCx->UnwrappedException());
  EXPECT_EQ(error->report->errorNumber, 136u);
  EXPECT_STREQ(error->report->message, "too much recursion");
  EXPECT_EQ(error->exceptionType, JS::JSEXN_INTERNALERR);
  mCx->ClearExceptionIfThrowing();

  // 2: allocation overflow, message 130.
  mCx->ReportAllocationOverflow();
  EXPECT_EQ(mCx->Status(), ExceptionStatus::Throwing);
  EXPECT_EQ(test::AsTestError(mCx->UnwrappedException())->report->errorNumber, 130u);
  // Reporting must not leave garbage collection suppressed behind it.
  EXPECT_EQ(mCx->GCSuppression(), 0u);

  // 1: not catchable, which is not "throwing".
  mCx->SetStatus(ExceptionStatus::NotCatchable);
  // A status other than None is therefore not enough to tell that an exception is pending, and
  // clearing leaves this state alone; it takes ResetPendingException to remove it.
  EXPECT_FALSE(mCx->IsExceptionPending());
  mCx->ClearExceptionIfThrowing();
  EXPECT_EQ(mCx->Status(), ExceptionStatus::NotCatchable);
  mCx->ResetPendingException();

  // These words are not the status numbers used above: out of memory is state 3 of a context but 4
  // here.
  uint32_t word = 0;
  JSContext::AlreadyReportedError(&word);
  EXPECT_EQ(word, 2u);
  JSContext::AlreadyReportedOOM(&word);
  EXPECT_EQ(word, 4u);
}

TEST_F(ContextTest, StackLimits) {
  uintptr_t base = mCx->NativeStackBase();
  int local = 0;
  // The stack grows downwards, so the base lies above any local variable and limits are found by
  // subtracting a quota from it.
  EXPECT_GT(base, uintptr_t(&local));
  EXPECT_EQ(mCx->StackKindForCurrentRealm(), StackKind::TrustedScript);
  for (StackKind kind :
       {StackKind::SystemCode, StackKind::TrustedScript, StackKind::UntrustedScript}) {
    EXPECT_EQ(mCx->StackLimit(kind), base - 0x100000);
  }
  EXPECT_TRUE(mCx->IsStackAddressInLimit(uintptr_t(&local), StackKind::UntrustedScript));
  // The limit itself is already outside; an address must lie strictly above it.
  EXPECT_FALSE(mCx->IsStackAddressInLimit(base - 0x100000, StackKind::UntrustedScript));
  // The quota of 0 for untrusted script does not mean no stack at all: that kind takes over the
  // 0x80000 of trusted script.
  mCx->SetNativeStackQuota(0x100000, 0x80000, 0);
  EXPECT_EQ(mCx->StackLimit(StackKind::TrustedScript), base - 0x80000);
  EXPECT_EQ(mCx->StackLimit(StackKind::UntrustedScript), base - 0x80000);
  EXPECT_EQ(mCx->JitStackLimit(), base - 0x80000);
}

TEST_F(ContextTest, InterruptsFromAnotherThread) {
  // The callbacks are captureless lambdas turned into plain function pointers, so what they record
  // has to live in static variables.
  static std::vector<int> sOrder;
  sOrder.clear();
  // Returning false asks for the script to be stopped, but the second callback is still expected
  // to run.
  ASSERT_TRUE(mCx->AddInterruptCallback([](JSContext*) {
    sOrder.push_back(1);
    return false;
  }));
  ASSERT_TRUE(mCx->AddInterruptCallback([](JSContext*) {
    sOrder.push_back(2);
    return true;
  }));
  static int sWarnings = 0;
  static std::string sText;
  sWarnings = 0;
  mCx->runtime()->warningReporter = [](JSContext*, JS::ErrorReport* aReport) {
    ++sWarnings;
    // The text is copied out, so the check below does not depend on the report still existing.
    sText = aReport->message;
  };

  // Only "attach compilations": no callbacks run.
  std::thread([&] { mCx->RequestInterrupt(InterruptReason::AttachOffThreadCompilations); })
      .join();
  EXPECT_EQ(mCx->JitStackLimit(), kJitStackLimitAllOnes);
  EXPECT_TRUE(mCx->ServiceInterrupt());
  // Servicing clears the bits and restores the real stack limit; otherwise compiled code would
  // keep failing its stack checks.
  EXPECT_EQ(mCx->InterruptBits(), 0u);
  EXPECT_NE(mCx->JitStackLimit(), kJitStackLimitAllOnes);
  EXPECT_TRUE(sOrder.empty());

  // Concurrent requests of both callback bits from several threads: one service runs every
  // callback once, in order, and warns once that script was stopped.
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    // i is captured by value because the loop changes it while the threads run. Even numbers
    // request the callback that can wait and odd ones the urgent one.
    threads.emplace_back([&, i] {
      mCx->RequestInterrupt(i % 2 ? InterruptReason::CallbackUrgent
                                  : InterruptReason::CallbackCanWait);
    });
  }
  for (std::thread& t : threads) {
    t.join();
  }
  // Four requests collapse into two bits, 0x08 and 0x10, so the service below cannot tell how
  // often each was asked for.
  EXPECT_EQ(mCx->InterruptBits(), 0x18u);
  EXPECT_FALSE(mCx->ServiceInterrupt());
  EXPECT_EQ(sOrder, (std::vector<int>{1, 2}));
  EXPECT_EQ(sWarnings, 1);
  EXPECT_EQ(sText, "Script terminated by timeout at:\n(stack not available)");
  // Stopping a script leaves no exception behind; the false result is the sole signal to the
  // caller.
  EXPECT_EQ(mCx->Status(), ExceptionStatus::None);

  mCx->SetInterruptCallbacksDisabled(true);
  mCx->RequestInterrupt(InterruptReason::CallbackUrgent);
  // With callbacks disabled the request is still serviced and script may go on, but the order list
  // stays at its two entries.
  EXPECT_TRUE(mCx->ServiceInterrupt());
  EXPECT_EQ(sOrder.size(), 2u);
}

TEST_F(ContextTest, CycleDetectorDoesNotPopTheOuterEntry) {
  // The address is made up and there is no object behind it, so the detector may compare the
  // pointer but not read through it.
  auto* object = reinterpret_cast<JSObject*>(uintptr_t(0x1000));
  // Starting from true makes sure that Init really writes false for the first entry.
  bool cyclic = true;
  {
    AutoCycleDetector outer(mCx, object);
    ASSERT_TRUE(outer.Init(&cyclic));
    EXPECT_FALSE(cyclic);
    {
      AutoCycleDetector inner(mCx, object);
      ASSERT_TRUE(inner.Init(&cyclic));
      EXPECT_TRUE(cyclic);
    }
    // The inner detector found the object already listed and added nothing, so its destructor must
    // not remove anything; a blind pop would leave the length at 0.
    EXPECT_EQ(mCx->cycleDetectorVector.Length(), 1u);
  }
  EXPECT_TRUE(mCx->cycleDetectorVector.Empty());
  EXPECT_TRUE(mCx->cycleDetectorVector.UsesInlineStorage());
}

TEST_F(ContextTest, RetryAfterOutOfMemoryReportsWhenItFailsAgain) {
  InitSelfHosting();
  // A retry that succeeds returns the memory and leaves no exception, as if the first attempt had
  // not failed.
  void* p = RuntimeRetryAllocationAfterOOM(mCx->runtime(), AllocFunction::Malloc, MallocArena,
                                           64, nullptr, mCx);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(mCx->Status(), ExceptionStatus::None);
  void* kept = p;
  // 2^62 bytes cannot be granted, so the reallocation fails again and reports. The old block stays
  // valid and belongs to the caller, which is why it is freed at the end.
  EXPECT_EQ(RuntimeRetryAllocationAfterOOM(mCx->runtime(), AllocFunction::Realloc, MallocArena,
                                           size_t(1) << 62, p, mCx),
            nullptr);
  EXPECT_TRUE(mCx->isThrowingOutOfMemory());
  js_free(kept);
}

TEST(ContextOOMTrace, CapturedOnlyWithThePreference) {
  for (uint32_t on : {1u, 0u}) {
    // Set before the context is created, so that each round runs under one setting throughout.
    SetEnginePref(EnginePref::experimental_capture_oom_stack_trace, on);
    JSContext* cx = JS::CreateContext(0, nullptr);
    ASSERT_NE(cx, nullptr);
    cx->ReportOutOfMemory();
    // Reporting merely requests the trace; it is captured when the interrupt is serviced, so this
    // call has to come before the check of the trace.
    EXPECT_FALSE(cx->ServiceInterrupt() == false);
    EXPECT_EQ(cx->OOMStackTrace() != nullptr, on == 1) << on;
    cx->ClearOOMStackTrace();
    EXPECT_EQ(cx->OOMStackTrace(), nullptr);
    JS::DestroyContext(cx);
  }
  ResetEnginePrefs();
}

TEST(EngineLogging, ModulesAreTheComponentModelsByName) {
  halvane::LogModuleManager::Init(0, nullptr);
  // Both names must lead to the same module object, so a level set through one also holds for the
  // other.
  EXPECT_EQ(gMtqLog.get(), halvane::LogModuleManager::GetModule("mtq"));
  EXPECT_EQ(gFuseInvalidationLog.get(), halvane::LogModuleManager::GetModule("fuseInvalidation"));
  gMtqLog->SetLevel(halvane::LogLevel::Debug);
  EXPECT_TRUE(gMtqLog.ShouldLog(halvane::LogLevel::Debug));
  EXPECT_FALSE(gMtqLog.ShouldLog(halvane::LogLevel::Verbose));
  JS_LOG(Mtq, Verbose, "not written %d", 1);
  // The module outlives the test, so its level is turned off again for whatever runs next.
  gMtqLog->SetLevel(halvane::LogLevel::Disabled);
}

TEST(ContextDeathTest, IllegalValueTypeStops) {
  JS::Value bad = JS::Value::FromRawBits(0xFFFF000000000000ull);
  // The message prints the raw 64 bits, so an unexpected value can be read from the crash text.
  EXPECT_DEATH(CrashOnIllegalValueType(&bad), "JS::Value has illegal type: 0xffff000000000000");
}

}  // namespace
}  // namespace js
