// Views over buffers: lengths and offsets on resizable buffers, auto-length views, the
// detached-or-out-of-bounds answers, and the registry of a buffer's views across minor
// collections.
#include <set>

#include "js/src/vm/ArrayBufferAPI.h"
#include "js/src/vm/tests/ArrayBufferTestSupport.h"

namespace js::test {
namespace {

using AB = ArrayBufferObject;
using View = ArrayBufferViewObject;

// A fixed-length view spans 8 + 4 * 4 = 24 bytes, exactly the buffer's starting length, so a
// shrink to 20 puts the whole view out of bounds instead of shortening it.
TEST_F(BufferTest, ViewOnResizableBufferShrinksAndGrowsBack) {
  AB* buffer = AB::CreateResizable(cx(), 24, 64);
  View* view = viewOn(buffer, 8, 4);
  EXPECT_EQ(view->lengthSlot(), 4u);
  EXPECT_EQ(view->byteOffsetSlot(), 8u);
  AB::Resize(cx(), buffer, 20);
  // Length and offset both read as zero while the view is out of bounds, and the optional getters
  // return nothing. The original placement survives: dataByteOffset() and the data pointer still
  // say 8, which is what lets the view come back.
  EXPECT_EQ(view->lengthSlot(), 0u);
  EXPECT_EQ(view->byteOffsetSlot(), 0u);
  EXPECT_TRUE(view->isDetachedOrOutOfBounds());
  EXPECT_FALSE(view->byteOffsetIfInBounds().has_value());
  EXPECT_FALSE(view->lengthIfInBounds().has_value());
  EXPECT_EQ(view->dataByteOffset(), 8u);
  EXPECT_EQ(view->dataPointerEither(), buffer->dataPointer() + 8);
  // 24 bytes is the smallest length that holds the view again. Its old length and offset return
  // without another init.
  AB::Resize(cx(), buffer, 24);
  EXPECT_EQ(view->lengthSlot(), 4u);
  EXPECT_EQ(view->byteOffsetSlot(), 8u);
  EXPECT_EQ(view->byteOffsetIfInBounds(), std::optional<uint64_t>(8));
}

// An auto-length view's length is the number of whole elements after its offset, rounded down: (9
// - 2) / 2 gives 3, and (30 - 2) / 2 gives 14. At 1 byte the offset 2 itself lies past the end, so
// the view is out of bounds, not merely empty.
TEST_F(BufferTest, AutoLengthViewsFollowTheBuffer) {
  AB* buffer = AB::CreateResizable(cx(), 9, 32);
  View* view = viewOn(buffer, 2, 0, true, &kUint16ViewClass);
  EXPECT_EQ(view->lengthSlot(), 3u);
  AB::Resize(cx(), buffer, 30);
  EXPECT_EQ(view->lengthSlot(), 14u);
  AB::Resize(cx(), buffer, 1);
  EXPECT_EQ(view->lengthSlot(), 0u);
  EXPECT_TRUE(view->isDetachedOrOutOfBounds());
}

TEST_F(BufferTest, DetachedOrOutOfBoundsCases) {
  struct {
    const char* name;
    uint64_t bufferLength;
    uint64_t offset;
    uint64_t length;
    bool detach;
    // Expected answer of isDetachedOrOutOfBounds(), which covers both causes. The rows use 4-byte
    // elements, so offset 4 with length 2 ends at byte 12: inside 16 bytes, past the end of 8. An
    // offset equal to the buffer length is still in bounds for an empty view, as the 0, 0, 0 row
    // shows.
    bool outOfBounds;
    std::optional<uint64_t> byteOffset;
  } cases[] = {
      {"empty view of an empty buffer", 0, 0, 0, false, false, 0},
      {"detached", 16, 4, 2, true, true, std::nullopt},
      {"offset past the end", 4, 8, 0, false, true, std::nullopt},
      {"in bounds", 16, 4, 2, false, false, 4},
      {"length past the end", 8, 4, 2, false, true, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AB* buffer = AB::CreateResizable(cx(), c.bufferLength, 32);
    // Initialization succeeds even for the rows that start out of bounds, since viewOn expects
    // success; the bounds are judged when the view is queried.
    View* view = viewOn(buffer, c.offset, c.length);
    if (c.detach) AB::Detach(cx(), buffer);
    EXPECT_EQ(view->isDetachedOrOutOfBounds(), c.outOfBounds);
    EXPECT_EQ(view->byteOffsetIfInBounds(), c.byteOffset);
  }
  // Views on fixed-length buffers are never out of bounds until detached.
  AB* fixed = AB::CreateZeroed(cx(), 8);
  View* view = viewOn(fixed, 4, 1);
  EXPECT_FALSE(view->isDetachedOrOutOfBounds());
  AB::Detach(cx(), fixed);
  EXPECT_TRUE(view->isDetachedOrOutOfBounds());
}

// With no buffer the elements live in the view object itself, directly after its four reserved
// slots. Eight fixed slots leave room for the 16 bytes used here.
TEST_F(BufferTest, ViewWithoutBufferKeepsZeroedInlineElements) {
  View* view = newView(&kByteViewClass, 8);
  // Dirties the element storage first, so that the zeros checked below must come from init and not
  // from a fresh allocation.
  memset(reinterpret_cast<uint8_t*>(view->fixedSlots() + 4), 0xFF, 16);
  ASSERT_TRUE(view->init(cx(), nullptr, 0, 16, 1));
  EXPECT_EQ(view->getSlot(View::VIEW_BUFFER_SLOT), JS::BooleanValue(false));
  for (int i = 0; i < 16; ++i) EXPECT_EQ(view->dataPointerEither()[i], 0);
  EXPECT_FALSE(view->isDetachedOrOutOfBounds());
}

TEST_F(BufferTest, EmbeddingViewQueries) {
  AB* buffer = AB::CreateResizable(cx(), 24, 64);
  View* view = viewOn(buffer, 8, 4);
  // Starts as true so that the check for false proves the query wrote its out-parameter.
  bool shared = true;
  EXPECT_EQ(JS::ArrayBufferViewData(view, &shared), buffer->dataPointer() + 8);
  EXPECT_FALSE(shared);
  EXPECT_EQ(JS::ArrayBufferViewByteLength(view), 16u);
  EXPECT_EQ(JS::ArrayBufferViewByteOffset(view), 8u);
  EXPECT_TRUE(JS::ArrayBufferViewIsResizable(view));
  EXPECT_TRUE(JS::IsArrayBufferViewOrWrapper(view));
  EXPECT_EQ(JS::ArrayBufferViewBuffer(cx(), view, &shared), buffer);
  // Out of bounds and detached are separate states to the embedding: after the shrink to 20 the
  // byte length is 0, yet the buffer does not count as detached. The data pointer becomes null on
  // detaching.
  AB::Resize(cx(), buffer, 20);
  EXPECT_EQ(JS::ArrayBufferViewByteLength(view), 0u);
  EXPECT_FALSE(JS::ArrayBufferViewHasDetachedBuffer(view));
  AB::Detach(cx(), buffer);
  EXPECT_TRUE(JS::ArrayBufferViewHasDetachedBuffer(view));
  EXPECT_EQ(JS::ArrayBufferViewData(view, &shared), nullptr);

  JS::Value result;
  ASSERT_TRUE(call(ArrayBufferIsView, {}, {JS::ObjectValue(view)}, &result));
  EXPECT_EQ(result, JS::BooleanValue(true));
  ASSERT_TRUE(call(ArrayBufferIsView, {}, {JS::ObjectValue(buffer)}, &result));
  EXPECT_EQ(result, JS::BooleanValue(false));
  ASSERT_TRUE(call(ArrayBufferIsView, {}, {JS::Int32Value(1)}, &result));
  EXPECT_EQ(result, JS::BooleanValue(false));

  NativeObject* plain = mHeap.newPlain();
  EXPECT_DEATH((void)JS::ArrayBufferViewByteLength(plain), "Invalid object. Dead wrapper\\?");
}

TEST_F(BufferTest, TraceRepairsTheDataPointerOfAMovedBuffer) {
  AB* buffer = AB::CreateZeroed(cx(), 32);
  View* view = viewOn(buffer, 4, 2);
  // The buffer's bytes now live elsewhere without the view having been told.
  ASSERT_TRUE(AB::EnsureNotInline(cx(), buffer));
  // Puts the old inline address back by hand, so the view is stale whatever EnsureNotInline did to
  // it. Trace has to recompute the pointer from the buffer's current data and the view's offset of
  // 4.
  view->setDataPointer(buffer->inlineDataPointer() + 4);
  ArrayBufferViewObject::Trace(nullptr, view);
  EXPECT_EQ(view->dataPointerEither(), buffer->dataPointer() + 4);
}

// The index is the element type number that RegisterArrayBufferViewClass takes. The fixture's
// types 4, 1 and 3 give 4, 1 and 2 bytes here. Type 12 is a hole in the numbering and asserts,
// while 14 is valid.
TEST(BufferViewElementSize, Table) {
  const size_t expected[] = {1, 1, 2, 2, 4, 4, 4, 8, 1, 8, 8, 2};
  for (uint32_t type = 0; type < 12; ++type) EXPECT_EQ(ScalarByteSize(type), expected[type]);
  EXPECT_EQ(ScalarByteSize(14), 16u);
  EXPECT_DEATH(ScalarByteSize(12), "invalid scalar type");
}

// ---- Registry ----

std::set<const gc::Cell*>* sNursery;
// The table takes plain function pointers, which cannot carry a fixture, so the predicates reach
// the current test's sets through these globals. They are valid only while a RegistryTest is
// alive.
std::set<ArrayBufferViewObject*>* sDead;

bool InTestNursery(const gc::Cell* aCell) { return sNursery->count(aCell) != 0; }
bool IsDeadView(ArrayBufferViewObject* aView) { return sDead->count(aView) != 0; }
// Null is the answer for a view that stayed at its address. Promotion is therefore simulated
// purely by the nursery predicate changing its answer.
ArrayBufferViewObject* NotMoved(ArrayBufferViewObject*) { return nullptr; }

// A minor collection's effect on views, simulated: the nursery set names the cells that count as
// nursery cells; promotion takes a view out of it, death puts it into the dead set.
class RegistryTest : public BufferTest {
 protected:
  RegistryTest() {
    sNursery = &mNursery;
    sDead = &mDead;
    mSaved = InnerViewTable::isInsideNursery;
    InnerViewTable::isInsideNursery = InTestNursery;
  }
  // The hook must be restored here, before the sets are destroyed and the base class tears down
  // the view table and heap; otherwise later calls would look into a dead set.
  ~RegistryTest() override { InnerViewTable::isInsideNursery = mSaved; }
  View* nurseryView(AB* aBuffer) {
    View* view = newView();
    // Must come before init, which registers the view with its buffer and sorts it by whether it
    // is in the nursery at that moment.
    mNursery.insert(view);
    EXPECT_TRUE(view->init(cx(), aBuffer, 0, 1, 4));
    return view;
  }
  void minorGC() { ViewTableFor(cx())->sweepAfterMinorGC(IsDeadView, NotMoved); }

  std::set<const gc::Cell*> mNursery;
  std::set<ArrayBufferViewObject*> mDead;
  bool (*mSaved)(const gc::Cell*);
};

// A buffer holds its first view directly and needs no table entry for it. Later views go into the
// entry's list, tenured ones before nursery ones, with firstNurseryIndex marking the boundary.
TEST_F(RegistryTest, SecondViewCreatesTheEntryAndTenuredViewsGoFirst) {
  AB* buffer = AB::CreateZeroed(cx(), 64);
  View* first = viewOn(buffer, 0, 1);
  EXPECT_EQ(ViewTableFor(cx())->entryCount(), 0u);
  EXPECT_EQ(buffer->firstView(), first);
  View* n1 = nurseryView(buffer);
  View* n2 = nurseryView(buffer);
  EXPECT_EQ(ViewTableFor(cx())->entryCount(), 1u);
  // Two nursery views of one buffer record its key once.
  EXPECT_EQ(ViewTableFor(cx())->nurseryBufferKeys().size(), 1u);
  // Added last but placed at the front, ahead of both nursery views. The list holds three of the
  // buffer's four views, because the first stays outside it.
  View* tenured = viewOn(buffer, 0, 1);
  const InnerViewTable* list = ViewTableFor(cx())->getViews(buffer);
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->views.front(), tenured);
  EXPECT_EQ(list->firstNurseryIndex, 1u);
  EXPECT_EQ(list->views.size(), 3u);
  EXPECT_EQ(buffer->firstView(), first);
  (void)n1;
  (void)n2;
}

// Each buffer first gets a tenured view to fill its direct slot, so the nursery views that follow
// all land in the table, where the sweep can be observed.
TEST_F(RegistryTest, MinorCollectionPromotesOrDropsViews) {
  AB* promoted = AB::CreateZeroed(cx(), 8);
  (void)viewOn(promoted, 0, 1);
  View* p1 = nurseryView(promoted);
  View* p2 = nurseryView(promoted);
  AB* dying = AB::CreateZeroed(cx(), 8);
  (void)viewOn(dying, 0, 1);
  View* d1 = nurseryView(dying);
  View* d2 = nurseryView(dying);
  AB* mixed = AB::CreateZeroed(cx(), 8);
  (void)viewOn(mixed, 0, 1);
  View* stays = nurseryView(mixed);
  View* goes = nurseryView(mixed);

  // Leaving the set while staying out of mDead is what promotion looks like to the sweep.
  mNursery.erase(p1);
  mNursery.erase(p2);
  mDead = {d1, d2, goes};
  minorGC();
  BufferViewTable* table = ViewTableFor(cx());
  const InnerViewTable* list = table->getViews(promoted);
  ASSERT_NE(list, nullptr);
  // An index equal to the list's size means no nursery views remain, so this buffer's key is
  // dropped below although its entry stays.
  EXPECT_EQ(list->firstNurseryIndex, list->views.size());
  // With both listed views dead the list would be empty, so the entry itself is removed.
  EXPECT_EQ(table->getViews(dying), nullptr);
  const InnerViewTable* mixedList = table->getViews(mixed);
  ASSERT_NE(mixedList, nullptr);
  EXPECT_EQ(mixedList->views, std::vector<View*>{stays});
  // Only a buffer that still has a nursery view needs a visit at the next minor collection.
  EXPECT_EQ(table->nurseryBufferKeys(), std::vector<const AB*>{mixed});
}

TEST_F(RegistryTest, LostNurseryKeyWidensTheNextSweep) {
  AB* buffer = AB::CreateZeroed(cx(), 8);
  (void)viewOn(buffer, 0, 1);
  // Has to be armed before the view is created, since the key is appended during the view's init.
  // The view is registered all the same; what gets lost is the note that this buffer needs
  // sweeping.
  ViewTableFor(cx())->failNextNurseryKeyAppend();
  View* view = nurseryView(buffer);
  EXPECT_FALSE(ViewTableFor(cx())->nurseryBufferKeysComplete());
  EXPECT_TRUE(ViewTableFor(cx())->nurseryBufferKeys().empty());
  mDead = {view};
  // The key list is empty, so a sweep guided by it alone would miss the dead view. The incomplete
  // flag makes the sweep look beyond the keys, and afterwards the list counts as complete again.
  minorGC();
  EXPECT_TRUE(ViewTableFor(cx())->nurseryBufferKeysComplete());
  EXPECT_EQ(ViewTableFor(cx())->getViews(buffer), nullptr);
}

}  // namespace
}  // namespace js::test
