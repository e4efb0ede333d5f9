// JIT activations: linking into the context's chain, frames rebuilt once per physical frame,
// recover results, and WebAssembly trap state, with the JIT and wasm tiers made up by the test.
#include <vector>

#include "gtest/gtest.h"
#include "js/src/jit/JitActivation.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "js/src/vm/tests/ObjectTestHeap.h"

namespace js::jit {
namespace {

// Counts the rebuild hook's runs, so that a test can tell a frame served from the activation's
// table from one built again.
int gRebuilds = 0;
std::vector<RebuiltFrame*> gMarked;
WasmCode gCode;

// Stands in for the real rebuilder: whatever the frame pointer, it yields an outer frame at depth
// 0 and an inlined one at depth 1. When Append fails, the frame is not yet in the vector and is
// freed here; frames appended earlier stay with aFrames.
bool RebuildTwoFrames(JSContext*, uint8_t* aFramePointer, EngineVector<RebuiltFrame*>* aFrames) {
  ++gRebuilds;
  for (uint32_t depth = 0; depth < 2; ++depth) {
    auto* frame = static_cast<RebuiltFrame*>(js_malloc(sizeof(RebuiltFrame)));
    *frame = RebuiltFrame{aFramePointer, depth, nullptr};
    if (!aFrames->Append(frame)) {
      js_free(frame);
      return false;
    }
  }
  return true;
}

JitActivationHooks TestHooks() {
  // Starting from the installed hooks keeps the ones this test does not replace.
  JitActivationHooks hooks = GetJitActivationHooks();
  hooks.rebuildFrames = RebuildTwoFrames;
  hooks.clearFrameUpToDateMarks = [](JSContext*, RebuiltFrame* aFrame) {
    gMarked.push_back(aFrame);
  };
  hooks.startUnwinding = [](const void*, WasmUnwindState* aState, bool* aUnwound) {
    // The fixed frame pointer has its low bit clear, so the test can see the tag the activation
    // adds: 0x7000 becomes 0x7001.
    aState->pc = reinterpret_cast<void*>(0x5000);
    aState->fp = reinterpret_cast<uint8_t*>(0x7000);
    *aUnwound = false;
    return true;
  };
  hooks.lookupCode = [](void*) {
    // The lookup hands out a counted reference, which is why the count rises from 1 to 2 while a
    // trap is being handled.
    gCode.refCount.fetch_add(1);
    return &gCode;
  };
  return hooks;
}

class JitActivationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // These globals outlive a single test, so each one starts from zero rebuilds, no marks and one
    // reference.
    gRebuilds = 0;
    gMarked.clear();
    gCode.refCount.store(1);
  }
  test::ObjectTestHeap mHeap;
  halvane::AutoSeamOverride<JitActivationHooks> mHooks{JitActivationSeam(), TestHooks()};
};

TEST_F(JitActivationTest, ActivationsLinkAndUnlink) {
  JSContext* cx = mHeap.cx();
  cx->asyncCauseForNewActivations = "promise";
  {
    JitActivation outer(cx);
    EXPECT_EQ(cx->activation, &outer);
    EXPECT_EQ(cx->jitActivation, &outer);
    EXPECT_STREQ(outer.asyncCause(), "promise");
    // The constructor takes the cause off the context, so an activation nested inside does not
    // inherit it; the destructor puts it back, as the last check shows.
    EXPECT_EQ(cx->asyncCauseForNewActivations, nullptr);
    {
      JitActivation inner(cx);
      EXPECT_EQ(inner.prev(), &outer);
      EXPECT_EQ(inner.prevJitActivation(), &outer);
      EXPECT_EQ(inner.prevProfiling(), &outer);
    }
    EXPECT_EQ(cx->jitActivation, &outer);
  }
  EXPECT_EQ(cx->activation, nullptr);
  EXPECT_EQ(cx->jitActivation, nullptr);
  EXPECT_STREQ(cx->asyncCauseForNewActivations, "promise");
  cx->asyncCauseForNewActivations = nullptr;
}

TEST_F(JitActivationTest, AFrameIsRebuiltOnce) {
  JitActivation activation(mHeap.cx());
  uint8_t frame[16];
  // A plain lookup does not rebuild: it returns null here and adds nothing to gRebuilds, which is
  // still 1 at the end.
  EXPECT_EQ(activation.lookupRebuiltFrame(frame, 0), nullptr);
  RebuiltFrame* inner =
      activation.getRebuiltFrame(mHeap.cx(), frame, 1, JitActivation::Fallback::Invalidate);
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->inlineDepth, 1u);
  // One rebuild fills in both depths, but just the frame that was asked for is marked.
  EXPECT_EQ(gMarked, std::vector<RebuiltFrame*>{inner});
  EXPECT_EQ(activation.getRebuiltFrame(mHeap.cx(), frame, 1, JitActivation::Fallback::Invalidate),
            inner);
  RebuiltFrame* outer = activation.lookupRebuiltFrame(frame, 0);
  ASSERT_NE(outer, nullptr);
  EXPECT_EQ(outer->inlineDepth, 0u);
  EXPECT_EQ(activation.lookupRebuiltFrame(frame, 2), nullptr);
  EXPECT_EQ(gRebuilds, 1);
  activation.removeRebuiltFrame(frame);
  EXPECT_EQ(activation.lookupRebuiltFrame(frame, 0), nullptr);
  EXPECT_EQ(activation.rebuiltFrameCount(), 0u);
}

TEST_F(JitActivationTest, RecoverResultsKeepTheirOrder) {
  JitActivation activation(mHeap.cx());
  uint8_t frames[3][8];
  for (auto& f : frames) {
    RecoverResults r;
    r.framePointer = f;
    r.results = js_malloc(8);
    ASSERT_TRUE(activation.registerRecoverResults(std::move(r)));
  }
  activation.removeRecoverResults(frames[1]);
  ASSERT_EQ(activation.recoverResultCount(), 2u);
  EXPECT_NE(activation.findRecoverResults(frames[0]), nullptr);
  EXPECT_EQ(activation.findRecoverResults(frames[1]), nullptr);
  // Removing the middle entry closes the gap without reordering, so the entries for frames 0 and 2
  // become neighbours.
  EXPECT_EQ(activation.findRecoverResults(frames[0]) + 1, activation.findRecoverResults(frames[2]));
}

TEST_F(JitActivationTest, WasmTrapsAreReportedOnce) {
  JitActivation activation(mHeap.cx());
  uint8_t code[4];
  WasmTrapSite site;
  site.bytecodeOffset = 42;
  activation.startWasmTrap(7, site, code, nullptr);
  ASSERT_TRUE(activation.wasmTrapData().has_value());
  EXPECT_EQ(activation.wasmTrapData()->resumePC, code + 2);
  EXPECT_EQ(activation.wasmTrapData()->trapSite.bytecodeOffset, 42u);
  EXPECT_TRUE(activation.wasmTrapData()->failedUnwindSignatureMismatch);
  EXPECT_EQ(activation.packedExitFP(), 0x7001u);
  EXPECT_EQ(gCode.refCount.load(), 2u);  // the activation's reference
  // The statement runs in a child process, so the first trap is still in place here for
  // finishWasmTrap to clear.
  EXPECT_DEATH(activation.startWasmTrap(7, site, code, nullptr),
               "HLV_RELEASE_ASSERT\\(!isSome\\(\\)\\)");
  activation.finishWasmTrap();
  EXPECT_FALSE(activation.wasmTrapData().has_value());
  EXPECT_EQ(activation.packedExitFP(), 0u);
}

// Uses no fixture, so the made-up unwinder is not installed and starting a trap has to hit the
// release assertion.
TEST(JitActivationDeathTest, WithoutAnUnwinderATrapStops) {
  test::ObjectTestHeap heap;
  EXPECT_DEATH(
      {
        JitActivation activation(heap.cx());
        uint8_t code[4];
        activation.startWasmTrap(1, WasmTrapSite(), code, nullptr);
      },
      "HLV_RELEASE_ASSERT\\(wasm::StartUnwinding");
}

}  // namespace
}  // namespace js::jit
