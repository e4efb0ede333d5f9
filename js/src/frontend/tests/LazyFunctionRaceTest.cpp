// Lazy functions compiled from several threads at once: racing compilations of one function
// publish one stencil, and background delazification on the helper threads compiles every
// function once into the shared data, whose merge is the eager compilation.
#include <gtest/gtest.h>

#include "js/src/frontend/tests/LazyFunctionTestSupport.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/vm/HelperThreads.h"
#include "kelcom/base/Seam.h"

namespace js::frontend {
namespace {

using test::Compiler;
using test::LazyOptions;
using test::Race;

// Nesting runs up to three functions deep (outer, inner, arrow), so some functions sit in scopes
// that belong to other lazy functions.
const char kText[] =
    "function outer(a) { let k = 1; function inner(b) { return () => a + b + k; }\n"
    "  return inner; }\n"
    "var g = function () { return [1, 2].map(x => x * 2); };\n"
    "class C { m() { return function deep() { return this; }; } }";

// Both threads' jobs point at the same race and data, while answer is written by one thread only
// and read after Join, so it needs no lock. The job owns none of what it points to.
struct DelazifyJob {
  Race* race;
  CompiledScriptData* data;
  uint32_t function;
  CompilationStencil* answer = nullptr;
};

TEST(LazyFunctionRace, TwoDelazifiersOfOneFunctionPublishOnce) {
  test::BuildIdScope buildId;
  Compiler c;
  StencilRef lazy(c.Utf8(kText, LazyOptions()));
  ASSERT_TRUE(lazy);
  // Index 0 is the top level, which a lazy compilation already gives bytecode.
  for (uint32_t function = 1; function < lazy->ScriptCount(); ++function) {
    if (lazy->Script(function).scriptFlags & kScriptHasSharedData) continue;
    // Each function gets fresh data, so its slot starts empty and both threads have something to
    // publish. It also means a nested function is asked for without the test having compiled its
    // enclosing function first.
    CompiledScriptData* data = CompiledScriptData::Create(&c.cx, lazy.get());
    ASSERT_NE(data, nullptr);
    Race race;
    race.threads = 2;
    DelazifyJob jobs[2] = {{&race, data, function}, {&race, data, function}};
    EngineThread threads[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(threads[i].Create(
          [](void* aJob) -> unsigned {
            auto* job = static_cast<DelazifyJob*>(aJob);
            // Each thread compiles with a context of its own; c.cx stays with the test's thread.
            CompilationContext cx;
            char here = 0;
            // The limit is derived from a local's address, so it must be set on the thread that
            // compiles. With the local at 0x100000, the limit is 0xE0000, 128 KB further down the
            // stack.
            cx.SetStackLimit(uintptr_t(&here) - 128 * 1024);
            job->race->StartLine();
            DelazificationError error;
            job->answer = DelazifyAndPublish(&cx, job->data, job->function, &error);
            return 0;
          },
          &jobs[i]));
    }
    for (EngineThread& thread : threads) thread.Join();
    // Checked apart from the equality below, which two failed compilations would also satisfy with
    // two nulls.
    EXPECT_NE(jobs[0].answer, nullptr);
    EXPECT_EQ(jobs[0].answer, jobs[1].answer);
    // The answers are compared before the data is released, and the test never releases them
    // itself.
    EXPECT_EQ(jobs[0].answer, data->Delazification(function));
    JS::ReleaseCompiledScriptData(data);
  }
}

// Two threads asking for the eagerly compiled text that first calls instantiate from publish one
// stencil, whose functions have the bytecode of the eager compilation.
TEST(LazyFunctionRace, TwoFirstCallsPublishOneEagerStencil) {
  test::BuildIdScope buildId;
  Compiler c;
  StencilRef eager(c.Utf8(kText));
  StencilRef lazy(c.Utf8(kText, LazyOptions()));
  ASSERT_TRUE(eager && lazy);
  CompiledScriptData* data = CompiledScriptData::Create(&c.cx, lazy.get());
  ASSERT_NE(data, nullptr);
  Race race;
  race.threads = 2;
  // The function index is unused here: EagerStencilAndPublish takes none, as it answers for the
  // whole text.
  DelazifyJob jobs[2] = {{&race, data, 0}, {&race, data, 0}};
  EngineThread threads[2];
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(threads[i].Create(
        [](void* aJob) -> unsigned {
          auto* job = static_cast<DelazifyJob*>(aJob);
          CompilationContext cx;
          char here = 0;
          cx.SetStackLimit(uintptr_t(&here) - 128 * 1024);
          job->race->StartLine();
          DelazificationError error;
          job->answer = EagerStencilAndPublish(&cx, job->data, &error);
          return 0;
        },
        &jobs[i]));
  }
  for (EngineThread& thread : threads) thread.Join();
  ASSERT_NE(jobs[0].answer, nullptr);
  EXPECT_EQ(jobs[0].answer, jobs[1].answer);
  EXPECT_EQ(jobs[0].answer, data->EagerStencil());
  CompilationStencil* published = data->EagerStencil();
  // Functions are matched by source start below, so one absent from the published stencil would go
  // unnoticed without this count.
  ASSERT_EQ(published->ScriptCount(), eager->ScriptCount());
  for (uint32_t i = 1; i < published->ScriptCount(); ++i) {
    test::ExpectSameFunction(*eager.get(), published->atoms, published->items, i);
  }
  JS::ReleaseCompiledScriptData(data);
}

// Two background delazifications of the same data (one per queue order) race through every
// function; each slot is published once and the merge is the eager stencil.
TEST(LazyFunctionRace, BackgroundDelazificationCompilesEveryFunctionOnce) {
  test::BuildIdScope buildId;
  // The hooks have to be in place before the first delazification is started.
  halvane::AutoSeamOverride<DelazificationHooks> hooks{DelazificationSeam(),
                                                       StencilDelazificationHooks()};
  ASSERT_TRUE(CreateHelperThreadsStateFor(4));
  ASSERT_TRUE(EnsureHelperThreadsReady());
  Compiler c;
  StencilRef eager(c.Utf8(kText));
  StencilRef lazy(c.Utf8(kText, LazyOptions()));
  ASSERT_TRUE(eager && lazy);
  CompiledScriptData* data = CompiledScriptData::Create(&c.cx, lazy.get());
  ASSERT_NE(data, nullptr);
  StartOffThreadDelazification(nullptr, DelazificationOption::ConcurrentDepthFirst, data);
  StartOffThreadDelazification(nullptr, DelazificationOption::ConcurrentLargeFirst, data);
  WaitForOffThreadDelazify(nullptr);
  // Helper threads must be done with the data before its slots are read and, further down, before
  // it is released.
  WaitForAllHelperTasks();
  for (uint32_t i = 1; i < lazy->ScriptCount(); ++i) {
    EXPECT_NE(data->Delazification(i), nullptr) << "function " << i;
  }
  StencilRef merged(BuildMergedStencil(&c.cx, data));
  ASSERT_TRUE(merged);
  // Starts at 1 because ExpectSameFunction looks functions up in a map that leaves out the top
  // level. Whole scope chains, flags and names are compared too, since the merge holds the
  // enclosing scopes.
  for (uint32_t i = 1; i < merged->ScriptCount(); ++i) {
    test::ExpectSameFunction(*eager.get(), merged->atoms, merged->items, i);
  }
  JS::ReleaseCompiledScriptData(data);
  DiscardHelperThreadsState();
}

}  // namespace
}  // namespace js::frontend
