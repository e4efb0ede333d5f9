// The nested-loop annotation and the profiler and watchdog bracket around every spin.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "ipc/glue/IPCProfilerHooks.h"
#include "kelcom/diagnostics/bqTraceRefcnt.h"
#include "kelcom/threads/MainThreadUtils.h"
#include "kelcom/threads/ThreadsHooks.h"
#include "kelcom/threads/bqThreadManager.h"
#include "kelcom/threads/bqThreadUtils.h"
#include "kelcom/threads/tests/ThreadsTestSupport.h"

namespace halvane {
namespace {

using testing::FunctionRunnable;
using testing::TestThread;

// What the spins told the crash reporter, the profiler and the watchdog, in order.
std::vector<std::string> sLog;

// A null value means the annotation is being removed, and it gets its own text so that the log can
// tell it from an empty value.
void Annotate(const char* aKey, const char* aValue) {
  sLog.push_back(std::string(aKey) + "=" + (aValue ? aValue : "<removed>"));
}
// The suffix marks calls from other threads, which lets the worker test find them by searching the
// log.
bool SwapActivity(bool aActive) {
  sLog.push_back(std::string(aActive ? "activity on" : "activity off") +
                 (BQ_IsMainThread() ? "" : " off the main thread"));
  return true;
}

// Atomic because the stateWord hook may be asked on any thread, while a test sets it on the main
// thread.
std::atomic<uint32_t> sProfilerState{0};
bool PushLabel(const char* aLabel, const char* aDynamicText, void*, uint32_t aFlags) {
  char flags[16];
  snprintf(flags, sizeof(flags), "%#x", aFlags);
  sLog.push_back(std::string("push ") + aLabel + " " + aDynamicText + " " + flags);
  return true;
}
void PopLabel() { sLog.push_back("pop"); }
// The text comes with a length, so it is copied by that length and not up to a terminating null.
void AddTextMarker(const char* aName, uint32_t aCategoryPair, const TimeStamp& aStart,
                   const TimeStamp& aEnd, const char* aText, size_t aTextLength,
                   bool aCaptureStack) {
  EXPECT_FALSE(aEnd < aStart);
  sLog.push_back(std::string("marker ") + aName + " " + std::to_string(aCategoryPair) + " " +
                 std::string(aText, aTextLength) + (aCaptureStack ? " +stack" : ""));
}

// Records what a spin reports by replacing single hooks in four tables. Each table is copied from
// the current one first, so the hooks that are not replaced keep working.
class NestedLoopTest : public testing::ThreadSystemTest {
 protected:
  void SetUp() override {
    ThreadSystemTest::SetUp();
    sLog.clear();
    sProfilerState = 0;
    ThreadsServiceHooks services = GetThreadsServiceHooks();
    services.annotateCrashReport = Annotate;
    mServices.emplace(ThreadsServiceSeam(), services);
    ThreadsScriptHooks script = ThreadsScriptSeam().Get();
    script.swapContextActivity = SwapActivity;
    mScript.emplace(ThreadsScriptSeam(), script);
    TraceRefcntHooks trace = GetTraceRefcntHooks();
    // The process type becomes the prefix of the annotation, as in "tab: A".
    trace.processTypeName = [] { return "tab"; };
    mTrace.emplace(TraceRefcntSeam(), trace);
    IPC::IpcProfilerHooks profiler = IPC::GetIpcProfilerHooks();
    profiler.stateWord = [] { return sProfilerState.load(); };
    profiler.pushLabel = PushLabel;
    profiler.popLabel = PopLabel;
    profiler.addTextMarker = AddTextMarker;
    mProfiler.emplace(IPC::IpcProfilerSeam(), profiler);
  }
  // Removes the overrides in the reverse order of SetUp and before the base class tears down, so
  // the base class runs with the previous hooks in place.
  void TearDown() override {
    mProfiler.reset();
    mTrace.reset();
    mScript.reset();
    mServices.reset();
    ThreadSystemTest::TearDown();
  }

  // Optionals let SetUp install the overrides and TearDown remove them at a chosen point, instead
  // of tying them to the fixture's own lifetime.
  std::optional<AutoSeamOverride<ThreadsServiceHooks>> mServices;
  std::optional<AutoSeamOverride<ThreadsScriptHooks>> mScript;
  std::optional<AutoSeamOverride<TraceRefcntHooks>> mTrace;
  std::optional<AutoSeamOverride<IPC::IpcProfilerHooks>> mProfiler;
};

// Spin A runs the outer turn, which queues the inner turn and starts spin B, and B then runs the
// inner turn. The stack is copied once inside both spins and once after B has returned, giving
// "A|B" and then "A".
TEST_F(NestedLoopTest, NestedSpinsAnnotateTheirStackOutermostFirst) {
  bool innerDone = false;
  bool outerDone = false;
  std::string insideInner;
  std::string afterInner;
  ASSERT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction(
                "outer turn",
                [&] {
                  EXPECT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction(
                                "inner turn",
                                [&] {
                                  bqCString stack;
                                  EXPECT_TRUE(AutoNestedLoopAnnotation::CopyCurrentStack(stack));
                                  insideInner = stack.get();
                                  innerDone = true;
                                })),
                            BQ_OK);
                  EXPECT_TRUE(SpinEventLoopUntil("B", [&] { return innerDone; }));
                  bqCString stack;
                  EXPECT_TRUE(AutoNestedLoopAnnotation::CopyCurrentStack(stack));
                  afterInner = stack.get();
                  outerDone = true;
                })),
            BQ_OK);
  EXPECT_TRUE(SpinEventLoopUntil("A", [&] { return outerDone; }));

  EXPECT_EQ(insideInner, "A|B");
  EXPECT_EQ(afterInner, "A");
  // With both spins over the stack is empty, and the hang report gets a fixed sentence instead of
  // an empty string.
  bqCString report;
  AutoNestedLoopAnnotation::AppendStackForHangReport(report);
  EXPECT_STREQ(report.get(), "(no nested event loop active)");
  // On entry the annotation is set before activity goes off, and on exit activity comes back
  // before the annotation is restored. Leaving B therefore writes "tab: A" again, and leaving A,
  // the outermost spin, removes the annotation.
  EXPECT_EQ(sLog, (std::vector<std::string>{"KelcomSpinEventLoopStack=tab: A", "activity off",
                                            "KelcomSpinEventLoopStack=tab: A|B", "activity off",
                                            "activity on", "KelcomSpinEventLoopStack=tab: A",
                                            "activity on", "KelcomSpinEventLoopStack=<removed>"}));
}

// The worker spins its own loop under the name "worker", which must not appear in the log. The log
// vector has no lock, so it also depends on the hooks staying silent off the main thread.
TEST_F(NestedLoopTest, ASpinOffTheMainThreadChangesNothing) {
  RefPtr<bqIThread> worker;
  ASSERT_EQ(BQ_NewNamedThread(bqCString("Spinner"), getter_AddRefs(worker)), BQ_OK);
  std::atomic<bool> spun{false};
  ASSERT_EQ(
      worker->Dispatch(
          NewRunnableFunction("spin",
                              [&] {
                                bool posted = false;
                                EXPECT_EQ(DispatchToCurrentThreadQueue(
                                              NewRunnableFunction("turn", [&] { posted = true; })),
                                          BQ_OK);
                                EXPECT_TRUE(SpinEventLoopUntil("worker", [&] { return posted; }));
                                spun = true;
                              }),
          0),
      BQ_OK);
  // Shutdown returns after the worker has finished its queued work, so the flag can be checked
  // right away.
  EXPECT_EQ(worker->Shutdown(), BQ_OK);
  EXPECT_TRUE(spun);
  // Only the main thread's own spin in Shutdown shows.
  for (const std::string& line : sLog) {
    EXPECT_EQ(line.find("worker"), std::string::npos) << line;
    EXPECT_EQ(line.find("off the main thread"), std::string::npos) << line;
  }
}

TEST_F(NestedLoopTest, AConditionThatAlreadyHoldsProcessesNoEvent) {
  bool ran = false;
  ASSERT_EQ(DispatchToCurrentThreadQueue(NewRunnableFunction("queued", [&] { ran = true; })),
            BQ_OK);
  EXPECT_TRUE(SpinEventLoopUntil("ready", [] { return true; }));
  // The condition is tested before the first event is taken, so the queued runnable is still
  // waiting.
  EXPECT_FALSE(ran);
  // Runs the queued runnable while the local it refers to still exists.
  EXPECT_TRUE(SpinEventLoopUntil("drain", [&] { return ran; }));
}

// The label frame needs an active profiler, the marker an active one that is not paused.
TEST_F(NestedLoopTest, TheProfilerSeesTheSpinOnlyWhileItIsActive) {
  struct Case {
    uint32_t state;
    std::vector<std::string> profilerLog;
  };
  const Case cases[] = {
      {0, {}},
      {IPC::kProfilerStatePaused, {}},
      {IPC::kProfilerStateActive | IPC::kProfilerStatePaused,
       {"push SpinEventLoopUntil Flush 0x10201", "pop"}},
      {IPC::kProfilerStateActive,
       {"push SpinEventLoopUntil Flush 0x10201", "marker SpinEventLoop 1 Flush +stack", "pop"}},
  };
  // The condition holds from the start, so no event is processed and only the bracket around the
  // spin is recorded. A paused but active profiler still gets the label frame, and the marker is
  // added before the label is popped.
  for (const Case& c : cases) {
    sLog.clear();
    sProfilerState = c.state;
    EXPECT_TRUE(SpinEventLoopUntil("Flush", [] { return true; }));
    std::vector<std::string> profilerLog;
    for (const std::string& line : sLog) {
      // Searching backwards from position 0 tests for a prefix. This leaves out the annotation and
      // activity lines, which are written whatever the profiler state is.
      if (line.rfind("push", 0) == 0 || line.rfind("pop", 0) == 0 || line.rfind("marker", 0) == 0) {
        profilerLog.push_back(line);
      }
    }
    EXPECT_EQ(profilerLog, c.profilerLog) << std::hex << c.state;
  }
}

// Another thread copies the stack under the lock while the main thread nests and unwinds.
TEST_F(NestedLoopTest, AnotherThreadReadsTheStackWhileTheMainThreadNests) {
  mServices.reset();  // the recording log is the main thread's alone
  mScript.reset();
  std::atomic<bool> stop{false};
  std::atomic<int> reads{0};
  TestThread reader([&] {
    while (!stop.load()) {
      bqCString report;
      AutoNestedLoopAnnotation::AppendStackForHangReport(report);
      std::string text = report.get();
      // The reader may catch any depth from none to three. Since "outer" is entered first and left
      // last, each stack that is not empty must begin with it.
      EXPECT_TRUE(text == "(no nested event loop active)" || text.rfind("outer", 0) == 0) << text;
      reads.fetch_add(1);
    }
  });
  // At least 200 rounds run, and more follow until ten reads have happened, so a reader that
  // starts slowly still overlaps with the nesting. The three locals unwind in reverse order at the
  // end of each round.
  for (int round = 0; round < 200 || reads.load() < 10; ++round) {
    AutoNestedLoopAnnotation outer(bqCString("outer"));
    AutoNestedLoopAnnotation middle(bqCString("middle"));
    AutoNestedLoopAnnotation inner(bqCString("inner"));
  }
  // The reader loops until this is set, so it must come before the join.
  stop = true;
  reader.Join();
}

}  // namespace
}  // namespace halvane
