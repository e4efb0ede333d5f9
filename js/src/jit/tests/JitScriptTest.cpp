// Per-script JIT data: creation with one IC entry and fallback stub per IC site, the zone's list
// and malloc accounting, the profiler's strings, release, and inlined children.
#include <string.h>

#include <vector>

#include "gtest/gtest.h"
#include "js/src/gc/Nursery.h"
#include "js/src/jit/JitScript.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/EngineThread.h"
#include "js/src/vm/ScriptSource.h"
#include "js/src/vm/ScriptSourceObject.h"
#include "js/src/vm/SharedImmutableStrings.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::jit {
namespace {

// Builds scripts that share one source and frees them in dependency order: JIT data first, then
// each script and its data, then the source object, and the source last.
class JitScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The string cache is one per process and outlives a test, so just the first test to get here
    // creates it.
    if (!SharedImmutableStringsCache::hasSingleton()) {
      ASSERT_TRUE(SharedImmutableStringsCache::initSingleton());
    }
    mSource = ScriptSource::New();
    char* name = static_cast<char*>(js_malloc(6));
    // Five bytes are the four characters and the terminator. The test does not free the buffer
    // after passing it to setFileName.
    memcpy(name, "a.js", 5);
    ASSERT_TRUE(mSource->setFileName(name));
    mSourceObject = ScriptSourceObject::create(mHeap.cx(), mSource);
  }
  void TearDown() override {
    for (JSScript* script : mScripts) {
      // Must come before js_free(script->data()), because releasing reaches the JIT data through
      // the script.
      JitScript::Release(script);
      script->finalize();
      js_free(script->data());
    }
    ScriptSourceObject::finalize(mSourceObject);
    mSource->Release();
  }
  // Makes a script of eight zero bytes of bytecode. The bytecode is never run; what the tests vary
  // is the number of IC entries.
  JSScript* Script(uint32_t aICEntries) {
    BytecodeDataInit init;
    std::vector<uint8_t> code(8, 0);
    init.code = code.data();
    init.codeLength = code.size();
    init.numICEntries = aICEntries;
    SharedBytecodeData* shared = SharedBytecodeData::create(ScriptBytecodeData::create(init));
    CompiledScriptData data;
    data.sourceObject = mSourceObject;
    data.sharedData = shared;
    data.extent.lineno = 3;
    data.extent.column = 9;
    JSScript* script = JSScript::fromCompiledData(mHeap.cx(), data);
    // Drops the reference that create returned; the script goes on using the shared data after
    // this.
    shared->Release();
    mScripts.push_back(script);
    return script;
  }
  test::ObjectTestHeap mHeap;
  ScriptSource* mSource = nullptr;
  ScriptSourceObject* mSourceObject = nullptr;
  std::vector<JSScript*> mScripts;
};

TEST_F(JitScriptTest, CreationSizesTheInlineCacheDataAndReleaseResetsTheWarmUpWord) {
  struct Case {
    uint32_t icEntries;
  };
  for (Case c : {Case{0}, Case{3}}) {
    JSScript* script = Script(c.icEntries);
    for (int i = 0; i < 5; ++i) script->incWarmUpCount();
    // Read after the script exists, so that the difference measured below is the JitScript
    // allocation alone.
    size_t before = script->zoneHeap()->mallocHeapSize.load();
    ASSERT_TRUE(JitScript::Create(mHeap.cx(), script));
    JitScript* jit = JitScript::Of(script);
    ASSERT_NE(jit, nullptr);
    EXPECT_EQ(script->warmUpTag(), BaseScript::kTagJitData);
    uint32_t size;
    ASSERT_TRUE(JitScript::AllocSize(c.icEntries, &size));
    EXPECT_EQ(jit->allocBytes(), size);
    // One block holds the header and both arrays: with 3 entries that is the header plus three
    // ICEntry and three ICFallbackStub, with 0 entries the header alone.
    EXPECT_EQ(size, sizeof(JitScript) + c.icEntries * (sizeof(ICEntry) + sizeof(ICFallbackStub)));
    EXPECT_EQ(jit->icScript()->numICEntries(), c.icEntries);
    // The warm-up word now holds a tagged pointer, so the five counts made before creation have
    // moved into the IC script.
    EXPECT_EQ(jit->icScript()->warmUpCount(), 5u);
    for (uint32_t i = 0; i < c.icEntries; ++i) {
      EXPECT_EQ(jit->icScript()->icEntries()[i].firstStub, &jit->icScript()->fallbackStubs()[i]);
    }
    EXPECT_EQ(script->zoneHeap()->mallocHeapSize.load(), before + size);
    // The newest JitScript is the last in the zone's circular list, hence reachable through the
    // head's prev link.
    EXPECT_EQ(JitScript::FromLink(script->zoneHeap()->jitScripts.prev), jit);
    JitScript::MaybeRelease(script);
    // Release does not put the old count of 5 back into the word.
    EXPECT_EQ(script->warmUpState(), 3u);
    EXPECT_EQ(script->zoneHeap()->mallocHeapSize.load(), before);
  }
  uint32_t size;
  // At 2^28 entries, 16 bytes for each entry and stub pair already make 2^32, which no longer fits
  // the 32-bit size; AllocSize must refuse rather than wrap.
  EXPECT_FALSE(JitScript::AllocSize(0x10000000, &size));
}

TEST_F(JitScriptTest, ScriptsTraceAndReleaseTheirDataThroughTheScriptModel) {
  // The guard is taken before InstallJitScriptRelease changes the seam, so the change does not
  // outlast this test.
  halvane::AutoSeamOverride<ScriptJitHooks> guard(ScriptJitSeam(), GetScriptJitHooks());
  InstallJitScriptRelease();
  JSScript* script = Script(2);
  ASSERT_TRUE(JitScript::Create(mHeap.cx(), script));
  test::EdgeRecorder edges(mHeap.rt());
  script->traceWarmUpState(&edges);
  EXPECT_EQ(edges.names, std::vector<std::string>{"JitScript::owningScript_"});
  size_t before = script->zoneHeap()->mallocHeapSize.load();
  script->finalize();  // the collector's finalizer releases the JIT data
  EXPECT_EQ(script->warmUpState(), 3u);
  EXPECT_LT(script->zoneHeap()->mallocHeapSize.load(), before);
}

TEST_F(JitScriptTest, ActiveDataOrBaselineCodeIsKept) {
  JSScript* script = Script(1);
  ASSERT_TRUE(JitScript::Create(mHeap.cx(), script));
  // Either condition alone keeps the data: first the active flag without baseline code, then
  // baseline code with the flag cleared. ReleaseOnFinalize heeds neither check and frees the data
  // although baseline code is still set.
  JitScript::Of(script)->icScript()->setActive(true);
  JitScript::MaybeRelease(script);
  EXPECT_NE(JitScript::Of(script), nullptr);
  JitScript::Of(script)->icScript()->setActive(false);
  JitScript::Of(script)->setBaselineCode(0x1000);
  JitScript::MaybeRelease(script);
  EXPECT_NE(JitScript::Of(script), nullptr);
  JitScript::ReleaseOnFinalize(script);
  EXPECT_EQ(JitScript::Of(script), nullptr);
}

TEST_F(JitScriptTest, TheProfilerNamesScriptsUnderItsLock) {
  ProfilerStringTable& table = ProfilerStringTable::Get();
  table.setEnabled(true);
  JSScript* script = Script(0);
  // A reader holds the table while the script is created on another thread: the registration
  // waits for the reader to finish.
  table.beginReading();
  struct Args {
    JSContext* cx;
    JSScript* script;
    bool ok;
  } args{mHeap.cx(), script, false};
  // The thread gets a pointer to args on this stack frame, so it has to be joined before the
  // results are read or the frame ends.
  EngineThread thread;
  ASSERT_TRUE(thread.Create(
      [](void* aArgs) -> unsigned {
        auto* a = static_cast<Args*>(aArgs);
        a->ok = JitScript::Create(a->cx, a->script);
        return 0;
      },
      &args));
  // Has to come before Join: the worker may be waiting for the reader to finish, and joining first
  // would leave both threads waiting for each other.
  table.endReading();
  thread.Join();
  ASSERT_TRUE(args.ok);
  EXPECT_STREQ(JitScript::Of(script)->profileString(), "a.js:3:9");
  EXPECT_STREQ(table.lookup(script), "a.js:3:9");
  JitScript::Release(script);
  // Releasing the JIT data also takes the script out of the table, so a sampler no longer finds a
  // string for it.
  EXPECT_EQ(table.lookup(script), nullptr);
  // The table is shared by the whole process, so it is switched off again for later tests.
  table.setEnabled(false);
}

TEST_F(JitScriptTest, InlinedChildrenAreFoundAndRemovedByOffset) {
  JSScript* script = Script(2);
  ASSERT_TRUE(JitScript::Create(mHeap.cx(), script));
  JitScript* jit = JitScript::Of(script);
  InliningRoot* root = jit->getOrCreateInliningRoot();
  ASSERT_NE(root, nullptr);
  ICScript* icScript = jit->icScript();
  std::vector<ICScript*> children;
  // Offset 10 is added twice on purpose. A search returns the first match, children[0], while
  // removal drops both, leaving 4 - 2 = 2 children.
  for (uint32_t offset : {10u, 20u, 10u, 30u}) {
    ICScript* child = ICScript::CreateStandalone(1, 4, root);
    children.push_back(child);
    ASSERT_TRUE(icScript->addInlinedChild(mHeap.cx(), child, offset));
  }
  EXPECT_EQ(icScript->findInlinedChild(10), children[0]);
  icScript->removeInlinedChild(10);
  EXPECT_EQ(icScript->inlinedChildCount(), 2u);
  EXPECT_EQ(icScript->findInlinedChild(20), children[1]);
  EXPECT_EQ(icScript->findInlinedChild(30), children[3]);
  EXPECT_EQ(root->numInlinedScripts(), 4u);  // the root still owns them
  // A missing child is a crash and not a null result, so a caller must ask only for offsets it
  // knows to be inlined.
  EXPECT_DEATH((void)icScript->findInlinedChild(10),
               "HLV_CRASH\\(Inlined child expected at pcOffset\\)");
}

// ---- Discarding a zone's JIT code ---------------------------------------------------------------

struct RecordedMarker {
  uint8_t tag;
  std::string name;
  std::string text;
  uint32_t category;
};
std::vector<RecordedMarker> sMarkers;
// The marker hook is a plain function with nowhere to keep state, so records go to a global that
// each test clears first. The strings are copied, since the caller's text buffer need not outlive
// the call.
void RecordMarker(JSRuntime*, uint8_t aTag, const char* aName, const char* aText,
                  uint32_t aCategory) {
  sMarkers.push_back({aTag, aName, aText, aCategory});
}

TEST(JitDiscardMarker, TheTextNamesTheOptions) {
  struct Case {
    DiscardOptions options;
    const char* text;
  };
  // The three flags stand for JIT scripts, nursery sites and pretenured sites in that order:
  // {true, false, true} gives Y, N and Y. The other three parts read Y in each case.
  const Case cases[] = {
      {{false, false, false},
       "JitScript:N Baseline:Y Zod:Y RegExp:Y NurserySites:N PretenuredSites:N"},
      {{true, false, true},
       "JitScript:Y Baseline:Y Zod:Y RegExp:Y NurserySites:N PretenuredSites:Y"},
      {{false, true, false},
       "JitScript:N Baseline:Y Zod:Y RegExp:Y NurserySites:Y PretenuredSites:N"},
  };
  for (const Case& c : cases) {
    // Y and N are equally long, so each of these texts has 70 characters plus the terminator.
    char text[100];
    FormatDiscardJitMarker(c.options, text);
    EXPECT_STREQ(text, c.text);
  }
}

TEST_F(JitScriptTest, AZoneWithoutJitDataIsLeftAloneAndRecordsNoMarker) {
  sMarkers.clear();
  mHeap.rt()->profilerMarker = RecordMarker;
  // Even with each option set, an empty zone returns before the marker and the timestamp.
  DiscardZoneJitCode(mHeap.rt(), mHeap.zone(), {true, true, true});
  EXPECT_TRUE(sMarkers.empty());
  EXPECT_TRUE(mHeap.zone()->lastDiscardedCodeTime.IsNull());
  mHeap.rt()->profilerMarker = nullptr;
}

TEST_F(JitScriptTest, DiscardingResetsWarmUpAndReleasesDataThatIsNotInUse) {
  sMarkers.clear();
  mHeap.rt()->profilerMarker = RecordMarker;
  JSScript* idle = Script(1);
  JSScript* onStack = Script(1);
  JSScript* saturated = Script(0);
  for (JSScript* script : {idle, onStack, saturated}) {
    for (int i = 0; i < 7; ++i) script->incWarmUpCount();
    ASSERT_TRUE(JitScript::Create(mHeap.cx(), script));
  }
  // At the top of its range the reset count has to stay at 255 instead of wrapping to 0.
  saturated->setWarmUpResetCountForTesting(255);
  JitScript::Of(onStack)->icScript()->setActive(true);

  // Without releasing JIT data: every script keeps its data with a fresh warm-up count.
  DiscardZoneJitCode(mHeap.rt(), mHeap.zone(), {});
  for (JSScript* script : {idle, onStack, saturated}) {
    ASSERT_NE(JitScript::Of(script), nullptr);
    EXPECT_EQ(JitScript::Of(script)->icScript()->warmUpCount(), 0u);
  }
  EXPECT_EQ(idle->warmUpResetCount(), 1u);
  EXPECT_EQ(saturated->warmUpResetCount(), 255u);
  // The active flag lasts until the end of a discard.
  EXPECT_FALSE(JitScript::Of(onStack)->icScript()->active());
  // The discard time is recorded when JIT data is released, not for a discard that merely resets
  // counts.
  EXPECT_TRUE(mHeap.zone()->lastDiscardedCodeTime.IsNull());

  // The first discard cleared the flag, so it is set again to protect this script from the second.
  JitScript::Of(onStack)->icScript()->setActive(true);
  DiscardZoneJitCode(mHeap.rt(), mHeap.zone(), {true, false, false});
  EXPECT_EQ(JitScript::Of(idle), nullptr);
  EXPECT_EQ(idle->warmUpState(), 3u);
  EXPECT_NE(JitScript::Of(onStack), nullptr);
  EXPECT_FALSE(JitScript::Of(onStack)->icScript()->active());
  EXPECT_EQ(idle->warmUpResetCount(), 2u);
  EXPECT_FALSE(mHeap.zone()->lastDiscardedCodeTime.IsNull());

  ASSERT_EQ(sMarkers.size(), 2u);
  EXPECT_EQ(sMarkers[1].name, "DiscardJit");
  EXPECT_EQ(sMarkers[1].text,
            "JitScript:Y Baseline:Y Zod:Y RegExp:Y NurserySites:N PretenuredSites:N");
  EXPECT_EQ(sMarkers[1].category, 13u);
  EXPECT_NE(sMarkers[1].tag, 0);
  EXPECT_EQ(sMarkers[0].tag, sMarkers[1].tag);
  mHeap.rt()->profilerMarker = nullptr;
}

TEST_F(JitScriptTest, SiteResetsFollowTheSiteKindsAsked) {
  JSScript* script = Script(0);
  ASSERT_TRUE(JitScript::Create(mHeap.cx(), script));
  gc::AllocSite nursery(mHeap.cx()->Zone());
  gc::AllocSite pretenured(mHeap.cx()->Zone());
  nursery.state = gc::SiteState::ShortLived;
  nursery.nurseryAllocCount = 40;
  pretenured.state = gc::SiteState::LongLived;
  ICScript* ic = JitScript::Of(script)->icScript();
  ASSERT_TRUE(ic->allocSites().Append(&nursery));
  ASSERT_TRUE(ic->allocSites().Append(&pretenured));

  JitScript::Of(script)->setOptimizedCode(0x2000);
  // Asks for pretenured sites and not nursery ones: the long-lived site goes back to Unknown and
  // the optimised code is dropped, while the short-lived site keeps its state.
  ResetAllocSitesAndInvalidate(mHeap.zone(), false, true);
  EXPECT_EQ(pretenured.state, gc::SiteState::Unknown);
  EXPECT_EQ(nursery.state, gc::SiteState::ShortLived);
  EXPECT_EQ(JitScript::Of(script)->optimizedCode(), kCodeNone);
  // Nothing left to change: optimised code stays.
  JitScript::Of(script)->setOptimizedCode(0x2000);
  ResetAllocSitesAndInvalidate(mHeap.zone(), false, true);
  EXPECT_EQ(JitScript::Of(script)->optimizedCode(), 0x2000u);

  // The first option is false, so the JitScript survives and ic stays valid for the lines below.
  DiscardZoneJitCode(mHeap.rt(), mHeap.zone(), {false, true, false});
  EXPECT_EQ(nursery.state, gc::SiteState::Unknown);
  EXPECT_EQ(nursery.nurseryAllocCount, 0u);
  // The sites live on this stack frame, and the JitScript outlives it until TearDown, so the list
  // must let go of them now.
  ic->allocSites().Clear();
}

}  // namespace
}  // namespace js::jit
