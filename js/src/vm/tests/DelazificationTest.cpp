// Concurrent delazification over a made-up stencil set: the order of each strategy, functions
// that already have bytecode, the interrupt flag, and the tasks on the helper threads.
#include <map>
#include <mutex>
#include <vector>

#include "gtest/gtest.h"
#include "js/src/vm/Delazification.h"
#include "js/src/vm/HelperThreads.h"

namespace js {
namespace {

// The tests drive a DelazificationContext over a FakeSet, which travels through the hooks as an
// opaque pointer and is cast back in Info and Compile. Info describes a script to the context, and
// Compile logs its index in the set, so a test can compare the log with the order a strategy
// should give. Script 0 is the root: its things name the inner functions, written as 0x70000000
// with the index in the low bits, so Fn(3) is 0x70000003. A context is prepared with an option and
// a set before it runs, and the set has to outlive it.
constexpr uint32_t Fn(uint32_t aIndex) { return 0x70000000u | aIndex; }

// Scripts of the set by index: their flags, length, things and the things they get when
// compiled.
struct FakeScript {
  uint16_t functionFlags = 0x20;
  // Compile adds 0x4 to this, which gives 0x5, the value a test below uses for a function that
  // already has bytecode.
  uint16_t scriptFlags = 0x1;
  uint32_t length = 10;
  std::vector<uint32_t> things;
};
struct FakeSet {
  std::map<uint32_t, FakeScript> scripts;
  std::vector<uint32_t> compiled;
  // At -1 no script fails, since the indexes used here are small and never convert to -1.
  int failAt = -1;
};

bool Info(const StencilFunctionRef& aRef, StencilScriptInfo* aInfo) {
  auto* set = static_cast<FakeSet*>(aRef.stencilSet);
  auto it = set->scripts.find(aRef.scriptIndex);
  // A function without an entry is reported as a failure, which is why the tests create even their
  // default scripts with a bare scripts[n].
  if (it == set->scripts.end()) return false;
  aInfo->functionFlags = it->second.functionFlags;
  aInfo->scriptFlags = it->second.scriptFlags;
  aInfo->sourceStart = 100;
  aInfo->sourceEnd = 100 + it->second.length;
  // The pointer is borrowed from the vector, so things must not be resized while a context is
  // working on the set.
  aInfo->gcThings = it->second.things.data();
  aInfo->gcThingCount = uint32_t(it->second.things.size());
  return true;
}

bool Compile(const StencilFunctionRef& aRef, bool* aFlagged) {
  auto* set = static_cast<FakeSet*>(aRef.stencilSet);
  // The check comes before the log entry, so a failing function never shows up in compiled.
  if (int(aRef.scriptIndex) == set->failAt) {
    *aFlagged = true;
    return false;
  }
  set->compiled.push_back(aRef.scriptIndex);
  // A std::map keeps its nodes in place, so changing an entry here leaves the gcThings pointers
  // handed out by Info valid.
  set->scripts[aRef.scriptIndex].scriptFlags |= 0x4;
  return true;
}

DelazificationHooks Hooks() {
  // Starting from the current hooks keeps the members that are not replaced below.
  DelazificationHooks hooks = GetDelazificationHooks();
  hooks.prepareDelazification = [](void* aSet) { return aSet; };
  hooks.scriptInfo = Info;
  hooks.compileLazyFunction = Compile;
  return hooks;
}

class DelazificationTest : public ::testing::Test {
 protected:
  halvane::AutoSeamOverride<DelazificationHooks> mHooks{DelazificationSeam(), Hooks()};
};

TEST_F(DelazificationTest, EachStrategyHasItsOrder) {
  struct Case {
    DelazificationOption option;
    std::vector<uint32_t> order;
  };
  // With large first, 2 and 3 tie at 300 and 3 goes first; compiling 2 then reveals 4, whose
  // length of 20 beats the 10 of 1. With depth first, 4 follows its parent 2 and so comes ahead of
  // 3.
  const Case cases[] = {
      {DelazificationOption::ConcurrentLargeFirst, {3, 2, 4, 1}},
      {DelazificationOption::ConcurrentDepthFirst, {1, 2, 4, 3}},
  };
  for (const Case& c : cases) {
    // Each case needs a new set, because a run leaves flags and log entries behind in it.
    FakeSet set;
    set.scripts[0].things = {Fn(1), 0x20000005, Fn(2), Fn(3)};
    set.scripts[1].length = 10;
    set.scripts[2].length = 300;
    set.scripts[2].things = {Fn(4)};  // found once 2 is compiled
    set.scripts[3].length = 300;
    set.scripts[4].length = 20;
    DelazificationContext context(0);
    ASSERT_TRUE(context.prepare(c.option, &set));
    ASSERT_TRUE(context.run());
    EXPECT_TRUE(context.isDone());
    EXPECT_EQ(set.compiled, c.order);
  }
}

TEST_F(DelazificationTest, CompiledFunctionsAreWalkedAndOthersSkipped) {
  FakeSet set;
  set.scripts[0].things = {Fn(1), Fn(2), Fn(3), Fn(4)};
  set.scripts[1].scriptFlags = 0x5;  // already has bytecode: not queued, its inner ones are
  set.scripts[1].things = {Fn(5)};
  set.scripts[2].functionFlags = 0x8020;  // discarded
  set.scripts[3].functionFlags = 0;       // not interpreted
  set.scripts[4].scriptFlags = 0;         // not emitted with its enclosing script
  set.scripts[5];
  DelazificationContext context(0);
  ASSERT_TRUE(context.prepare(DelazificationOption::ConcurrentDepthFirst, &set));
  ASSERT_TRUE(context.run());
  EXPECT_EQ(set.compiled, std::vector<uint32_t>{5});
}

TEST_F(DelazificationTest, TheInterruptFlagStopsARunBetweenFunctions) {
  FakeSet set;
  set.scripts[0].things = {Fn(1)};
  set.scripts[1];
  DelazificationContext context(0);
  ASSERT_TRUE(context.prepare(DelazificationOption::ConcurrentDepthFirst, &set));
  // Set before the run starts, the flag makes the first run return true with nothing compiled and
  // is cleared by it. The second run then picks up the function still queued.
  context.interrupt();
  EXPECT_TRUE(context.run());
  EXPECT_FALSE(context.interruptRequested());
  EXPECT_FALSE(context.isDone());
  EXPECT_TRUE(set.compiled.empty());
  EXPECT_TRUE(context.run());
  EXPECT_TRUE(context.isDone());
  context.interrupt();
  EXPECT_TRUE(context.run());  // nothing queued: the flag stays
  EXPECT_TRUE(context.interruptRequested());
}

TEST_F(DelazificationTest, AFlaggedErrorEndsTheRun) {
  FakeSet set;
  set.scripts[0].things = {Fn(1), Fn(2)};
  set.scripts[1];
  set.scripts[2];
  // Function 1 comes first in depth-first order, so the run fails while 2 is still queued.
  set.failAt = 1;
  DelazificationContext context(0);
  ASSERT_TRUE(context.prepare(DelazificationOption::ConcurrentDepthFirst, &set));
  EXPECT_FALSE(context.run());
  EXPECT_TRUE(context.isDone());  // the queue was discarded
}

TEST_F(DelazificationTest, OptionsWithoutAContextStop) {
  FakeSet set;
  // The crash happens in a child process, so the test goes on to the next statement. The message
  // is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(
      {
        DelazificationContext context(0);
        (void)context.prepare(DelazificationOption::OnDemandOnly, &set);
      },
      "HLV_CRASH\\(OnDemandOnly should not create a DelazificationContext.\\)");
  EXPECT_DEATH(
      {
        DelazificationContext context(0);
        (void)context.prepare(DelazificationOption::ParseEverythingEagerly, &set);
      },
      "HLV_CRASH\\(ParseEverythingEagerly should not create a DelazificationContext\\)");
}

TEST_F(DelazificationTest, TasksRunOnTheHelperThreads) {
  ASSERT_TRUE(CreateHelperThreadsStateFor(4));
  ASSERT_TRUE(EnsureHelperThreadsReady());
  FakeSet onDemand;
  onDemand.scripts[0].things = {Fn(1)};
  onDemand.scripts[1];
  StartOffThreadDelazification(nullptr, DelazificationOption::OnDemandOnly, &onDemand);
  FakeSet set;
  set.scripts[0].things = {Fn(1), Fn(2)};
  set.scripts[1];
  set.scripts[2];
  StartOffThreadDelazification(nullptr, DelazificationOption::ConcurrentDepthFirst, &set);
  // The helper threads write to the sets, which live on this stack frame, so all the waiting must
  // be over before compiled is read and before the test returns.
  WaitForOffThreadDelazify(nullptr);
  CancelOffThreadDelazify(nullptr);  // also waits for the freeing task
  WaitForAllHelperTasks();
  EXPECT_EQ(set.compiled, (std::vector<uint32_t>{1, 2}));
  EXPECT_TRUE(onDemand.compiled.empty());
  DiscardHelperThreadsState();
}

}  // namespace
}  // namespace js
