// The shared holder of a compilation: its counts, its delazification slots published by
// compare-and-swap from racing threads, and the function-position map shared by its users.
#include <gtest/gtest.h>

#include <atomic>

#include "js/src/frontend/tests/StencilTestSupport.h"
#include "js/src/vm/EngineThread.h"

namespace js::frontend {
namespace {

using test::Compiler;
using test::Race;

// Checks the reference counts, delazification slots and function-position map of
// CompiledScriptData, first on one thread and then with several threads racing. LazySet makes a
// set that owns its initial stencil, and DelazificationOf makes an otherwise empty stencil whose
// key names one function of that set. Storing passes the stencil's reference to the set, and
// acquiring the position map adds a reference to the set that its user must drop separately. The
// tests address functions 1 to 3 by index, so this text must keep at least three functions.
const char kNested[] =
    "function outer(a) { function inner(b) { return () => a + b; } return inner; }\n"
    "var g = function () { return 1; }; outer(1)(2)();";

// A set whose initial stencil asks for delazification slots.
CompiledScriptData* LazySet(Compiler& aC, const char* aText = kNested) {
  // This local reference ends on return, so the set that is returned is then what keeps the
  // stencil alive.
  StencilRef stencil(aC.Utf8(aText));
  EXPECT_TRUE(stencil);
  if (!stencil) return nullptr;
  // It must be set before Create, since the slots are made there and a stencil without lazy
  // parsing gets none.
  stencil->lazyParsing = true;
  return CompiledScriptData::Create(&aC.cx, stencil.get());
}

// A delazification stencil for the function with script index aIndex of aSet.
CompilationStencil* DelazificationOf(CompiledScriptData* aSet, uint32_t aIndex) {
  CompilationStencil* s = CompilationStencil::Create();
  // The key is the source start plus one, so a function that starts at 40 has key 41 and one that
  // starts at 0 still has a nonzero key.
  s->lazyFunctionKey = aSet->InitialStencil()->items.scriptExtras[aIndex].sourceStart + 1;
  return s;
}

TEST(CompiledScriptData, SlotsAndKeysFollowLazyParsing) {
  Compiler c;
  StencilRef eager(c.Utf8(kNested));
  ASSERT_TRUE(eager);
  CompiledScriptData* plain = CompiledScriptData::Create(&c.cx, eager.get());
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->DelazificationSlotCount(), 0u);
  uint32_t index = 0;
  // Without lazy parsing there is no lookup table either, so even the start of a real function is
  // not found.
  EXPECT_FALSE(plain->LookupFunction(eager->items.scriptExtras[1].sourceStart, &index));
  JS::ReleaseCompiledScriptData(plain);

  CompiledScriptData* lazy = LazySet(c);
  ASSERT_NE(lazy, nullptr);
  size_t scripts = lazy->InitialStencil()->ScriptCount();
  // The count includes the top level, although asking for the delazification of script 0 gives
  // null.
  EXPECT_EQ(lazy->DelazificationSlotCount(), scripts);
  for (uint32_t i = 1; i < scripts; ++i) {
    ASSERT_TRUE(
        lazy->LookupFunction(lazy->InitialStencil()->items.scriptExtras[i].sourceStart, &index));
    EXPECT_EQ(index, i);
    EXPECT_EQ(lazy->Delazification(i), nullptr);
  }
  EXPECT_EQ(lazy->Delazification(0), nullptr);  // the top level has no slot
  JS::ReleaseCompiledScriptData(lazy);
}

TEST(CompiledScriptData, FirstStoredDelazificationWins) {
  Compiler c;
  CompiledScriptData* set = LazySet(c);
  ASSERT_NE(set, nullptr);
  CompilationStencil* first = DelazificationOf(set, 2);
  CompilationStencil* second = DelazificationOf(set, 2);
  second->AddRef();  // kept alive to watch its count
  EXPECT_EQ(set->StoreDelazification(first), first);
  // The slot is already filled, so the caller gets the earlier stencil back and must go on with
  // that one.
  EXPECT_EQ(set->StoreDelazification(second), first);
  // The count was 2, one from creation and one from AddRef. The set took over the first and
  // dropped it when the stencil lost.
  EXPECT_EQ(second->RefCountForTesting(), 1u);
  ReleaseCompilationStencil(second);
  EXPECT_EQ(set->Delazification(2), first);
  // This lookup takes the plain source start, not the key with one added.
  EXPECT_EQ(
      set->DelazificationForSourceStart(set->InitialStencil()->items.scriptExtras[2].sourceStart),
      first);
  // The last release frees the stored stencils with the set; the sanitizer checks the leak.
  JS::ReleaseCompiledScriptData(set);
}

TEST(CompiledScriptDataDeathTest, UnknownFunctionKeyStops) {
  Compiler c;
  CompiledScriptData* set = LazySet(c);
  ASSERT_NE(set, nullptr);
  CompilationStencil* stray = CompilationStencil::Create();
  // The key stands for source start 16777214, far past the end of the text, so no function can
  // match it.
  stray->lazyFunctionKey = 0xFFFFFF;
  EXPECT_DEATH((void)set->StoreDelazification(stray), "HLV_RELEASE_ASSERT\\(isSome\\(\\)\\)");
  // The death check runs its statement in a child process, so here the stray stencil was never
  // handed over and must still be released.
  ReleaseCompilationStencil(stray);
  JS::ReleaseCompiledScriptData(set);
}

TEST(CompiledScriptData, FunctionPositionsOfEagerScripts) {
  Compiler c;
  CompiledScriptData* set = LazySet(c);
  ASSERT_NE(set, nullptr);
  ASSERT_TRUE(set->AcquireFunctionPositions(&c.cx));
  ASSERT_TRUE(set->AcquireFunctionPositions(&c.cx));
  // One reference came from creation and each of the two acquisitions added another.
  EXPECT_EQ(set->RefCountForTesting(), 3u);
  const CompilationStencil& initial = *set->InitialStencil();
  // Every enclosing script has bytecode, so a function's position is its own index, and its
  // enclosing script is the one whose thing list names it.
  for (uint32_t u = 1; u < initial.ScriptCount(); ++u) {
    FunctionPosition position = set->FunctionPositionOf(u);
    EXPECT_EQ(position.position, u);
    uint32_t length = 0;
    const ScriptThingRef* things = initial.GCThingSpan(position.enclosingScriptIndex, &length);
    bool named = false;
    // A function appears in its encloser's list as its script index combined with the function
    // tag.
    for (uint32_t j = 0; j < length; ++j) named |= things[j] == (kThingFunctionTag | u);
    EXPECT_TRUE(named) << u;
  }
  // Releasing the positions does not drop the reference that came with them, so each release here
  // is followed by one of the set: the count goes from 3 to 2 to 1.
  set->ReleaseFunctionPositions();
  JS::ReleaseCompiledScriptData(set);
  // One user is left, so the map must still be there; it goes away with the second release.
  EXPECT_TRUE(set->HasFunctionPositionsForTesting());
  set->ReleaseFunctionPositions();
  JS::ReleaseCompiledScriptData(set);
  EXPECT_FALSE(set->HasFunctionPositionsForTesting());
  ASSERT_TRUE(set->AcquireFunctionPositions(&c.cx));  // rebuilt
  EXPECT_TRUE(set->HasFunctionPositionsForTesting());
  set->ReleaseFunctionPositions();
  JS::ReleaseCompiledScriptData(set);
  // The line before gave back the reference from the rebuilt map, and this one gives up the
  // reference from creation.
  JS::ReleaseCompiledScriptData(set);
}

// The job's stencil belongs to the set once it has been stored. The answer is written by the
// worker and read after the join.
struct StoreJob {
  Race* race;
  CompiledScriptData* set;
  CompilationStencil* mine;
  CompilationStencil* answer = nullptr;
};

TEST(CompiledScriptData, RacingDelazifiersPublishOnce) {
  Compiler c;
  CompiledScriptData* set = LazySet(c);
  ASSERT_NE(set, nullptr);
  for (int round = 0; round < 50; ++round) {
    // The function index runs 1, 2, 3, 1 and so on, so rounds 0 to 2 race for an empty slot.
    uint32_t function = 1 + round % 3;
    Race race;
    race.threads = 2;
    StoreJob jobs[2] = {{&race, set, DelazificationOf(set, function)},
                        {&race, set, DelazificationOf(set, function)}};
    // From round 3 on the slot was filled earlier: both lose to that stencil.
    EngineThread threads[2];
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(threads[i].Create(
          [](void* aJob) -> unsigned {
            auto* job = static_cast<StoreJob*>(aJob);
            job->race->StartLine();
            job->answer = job->set->StoreDelazification(job->mine);
            return 0;
          },
          &jobs[i]));
    }
    // The joins come before the answers are read, so the workers' writes are complete and visible.
    for (EngineThread& thread : threads) thread.Join();
    EXPECT_EQ(jobs[0].answer, jobs[1].answer);
    EXPECT_EQ(jobs[0].answer, set->Delazification(function));
  }
  JS::ReleaseCompiledScriptData(set);
}

// Each worker writes only the ok flag of its own job, so the flags need no lock.
struct CountJob {
  Race* race;
  CompiledScriptData* set;
  CompilationContext* cx;
  bool ok = true;
};

TEST(CompiledScriptData, CountsAndPositionMapUnderConcurrentUsers) {
  Compiler c;
  CompiledScriptData* set = LazySet(c);
  ASSERT_NE(set, nullptr);
  constexpr int kThreads = 4;
  Race race;
  race.threads = kThreads;
  // Each thread gets its own context; only the set is shared between them.
  CompilationContext contexts[kThreads];
  CountJob jobs[kThreads];
  EngineThread threads[kThreads];
  for (int i = 0; i < kThreads; ++i) {
    jobs[i] = CountJob{&race, set, &contexts[i]};
    ASSERT_TRUE(threads[i].Create(
        [](void* aJob) -> unsigned {
          auto* job = static_cast<CountJob*>(aJob);
          job->race->StartLine();
          for (int k = 0; k < 200; ++k) {
            // The worker's own reference keeps the set alive for the whole turn, whether or not
            // the positions can be acquired.
            JS::AddRefCompiledScriptData(job->set);
            if (!job->set->AcquireFunctionPositions(job->cx)) {
              job->ok = false;
            } else {
              job->ok &= job->set->FunctionPositionOf(1).position == 1;
              job->set->ReleaseFunctionPositions();
              // This drops the reference that a successful acquisition added. A failed one adds
              // none, so that branch has nothing to drop.
              JS::ReleaseCompiledScriptData(job->set);
            }
            JS::ReleaseCompiledScriptData(job->set);
          }
          return 0;
        },
        &jobs[i]));
  }
  for (EngineThread& thread : threads) thread.Join();
  for (const CountJob& job : jobs) EXPECT_TRUE(job.ok);
  // After 800 turns over four threads only the creation reference may remain; a lost or doubled
  // count would show here.
  EXPECT_EQ(set->RefCountForTesting(), 1u);
  EXPECT_FALSE(set->HasFunctionPositionsForTesting());
  JS::ReleaseCompiledScriptData(set);
}

}  // namespace
}  // namespace js::frontend
