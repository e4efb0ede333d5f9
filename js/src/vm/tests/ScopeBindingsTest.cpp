// The binding iterator's slot accounting and its skipping of unnamed positional parameters.
#include <gtest/gtest.h>

#include <stdint.h>

#include "js/src/vm/ScopeBindings.h"

namespace js {
namespace {

// Name words of made-up atoms: only their being above 3 and their flag bits are read.
constexpr uintptr_t Named(uintptr_t aId, bool aClosed = false) {
  // The shift keeps the id clear of the low flag bits: Named(1) is 16 before any flag is added.
  return (aId << 4) | (aClosed ? kNameClosedOver : 0);
}
constexpr uintptr_t kUnnamed = 0;
// No name but still closed over, so such a parameter uses up an environment slot as well as its
// argument slot.
constexpr uintptr_t kUnnamedClosed = kNameClosedOver;

constexpr uint8_t kArgsAndFrames =
    ScopeBindingIterator::kArgumentSlotsPossible | ScopeBindingIterator::kFrameSlotsPossible |
    ScopeBindingIterator::kEnvironmentSlotsPossible;

TEST(ScopeBindings, SkippingUnnamedParametersCountsTheirSlots) {
  struct Case {
    const char* name;
    uintptr_t names[3];
    uint8_t flags;
    // startAt is the index reached before skipUnnamed is called and stopsAt the index expected
    // after it; the slot fields are the next free slot of each kind at that point.
    uint32_t startAt;
    uint32_t stopsAt;
    uint16_t argumentSlot;
    uint32_t frameSlot;
    uint32_t environmentSlot;
  } cases[] = {
      // a, an unnamed pattern, d: the pattern's argument slot is counted, no frame slot.
      {"unnamed pattern", {Named(1), kUnnamed, Named(3)},
       kArgsAndFrames | ScopeBindingIterator::kSkipUnnamedParameters, 1, 2, 2, 0, 2},
      {"closed-over unnamed pattern", {Named(1), kUnnamedClosed, Named(3)},
       kArgsAndFrames | ScopeBindingIterator::kSkipUnnamedParameters, 1, 2, 2, 0, 3},
      {"not skipping", {Named(1), kUnnamed, Named(3)}, kArgsAndFrames, 1, 1, 1, 0, 2},
      {"parameter expressions: named formals take frame slots", {Named(1), kUnnamed, Named(3)},
       kArgsAndFrames | ScopeBindingIterator::kSkipUnnamedParameters |
           ScopeBindingIterator::kParameterExpressions,
       1, 2, 2, 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Three names, all of them positional formals; frame slots are counted from 0 and environment
    // slots from 2.
    ScopeBindingIterator it(c.names, 3, 3, c.flags, 0, 2);
    while (it.index() < c.startAt) ++it;
    // In the first case a has argument slot 0 and the pattern slot 1, so d at index 2 gets slot 2.
    // With parameter expressions a also takes frame slot 0, but the pattern takes none, so the
    // next frame slot is 1.
    it.skipUnnamed();
    EXPECT_EQ(it.index(), c.stopsAt);
    EXPECT_EQ(it.nextArgumentSlot, c.argumentSlot);
    EXPECT_EQ(it.nextFrameSlot, c.frameSlot);
    EXPECT_EQ(it.nextEnvironmentSlot, c.environmentSlot);
  }
}

TEST(ScopeBindings, ConstructionSkipsLeadingUnnamedAndTheEndIsLeftAlone) {
  const uintptr_t names[] = {kUnnamed, kUnnamedClosed, Named(5)};
  ScopeBindingIterator it(names, 3, 3,
                          kArgsAndFrames | ScopeBindingIterator::kSkipUnnamedParameters, 0, 2);
  EXPECT_EQ(it.index(), 2u);
  EXPECT_EQ(it.nextArgumentSlot, 2);
  // Only the closed-over one of the two skipped parameters moves this counter, from 2 to 3.
  EXPECT_EQ(it.nextEnvironmentSlot, 3u);
  EXPECT_EQ(it.place(), BindingPlace::Argument);
  EXPECT_EQ(it.slot(), 2u);
  ++it;
  ASSERT_TRUE(it.done());
  // The index now equals the number of names, so skipping has to stop without reading a name past
  // the array or counting another slot.
  it.skipUnnamed();
  EXPECT_EQ(it.index(), 3u);
  EXPECT_EQ(it.nextArgumentSlot, 3);
}

TEST(ScopeBindings, BindingsBeyondTheFormalsTakeFrameOrEnvironmentSlots) {
  // Lexical bindings: frame slots from the scope's first, environment slots from 4.
  const uintptr_t names[] = {Named(1), Named(2, true), Named(3), Named(4, true)};
  // With zero formals no binding takes an argument slot, and the closed-over flag alone decides
  // between frame and environment.
  ScopeBindingIterator it(names, 4, 0,
                          ScopeBindingIterator::kFrameSlotsPossible |
                              ScopeBindingIterator::kEnvironmentSlotsPossible,
                          7, 4);
  struct Expected {
    BindingPlace place;
    uint32_t slot;
  } expected[] = {{BindingPlace::Frame, 7},
                  {BindingPlace::Environment, 4},
                  {BindingPlace::Frame, 8},
                  {BindingPlace::Environment, 5}};
  // Each step advances just the counter of the place the binding used, so the two sequences
  // interleave without gaps: frame 7, environment 4, frame 8, environment 5.
  for (const Expected& e : expected) {
    ASSERT_FALSE(it.done());
    EXPECT_EQ(it.place(), e.place);
    EXPECT_EQ(it.slot(), e.slot);
    ++it;
  }
  EXPECT_TRUE(it.done());
}

}  // namespace
}  // namespace js
