// Chunks, arenas and mark bits; the allocation-kind table; tenured allocation and its failures.
#include "js/src/gc/Heap.h"

#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <set>
#include <vector>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using test::TestHeap;

// The allocation-kind table as the collector's layout defines it, typed independently of the
// data file that generates the collector's own table.
TEST(GCAllocKinds, SizesOffsetsCountsAndTraceKinds) {
  // Kinds first to last, both ends included, share one trace kind and one layout; offset is where
  // the first cell starts in an arena.
  struct Row {
    int first, last;
    JS::TraceKind trace;
    size_t size, offset, count;
  };
  using K = JS::TraceKind;
  // In each row offset + size * count comes to 4096, so cells run exactly to the arena's end and
  // any slack sits before the first one. For kind 0 that is 64 + 56 * 72 = 4096. A changed cell
  // size needs its offset and count changed with it.
  const Row rows[] = {
      {0, 0, K::Object, 56, 64, 72},         {1, 1, K::Object, 80, 96, 50},
      {2, 4, K::Object, 24, 40, 169},        {5, 7, K::Object, 40, 56, 101},
      {8, 11, K::Object, 56, 64, 72},        {12, 15, K::Object, 72, 64, 56},
      {16, 19, K::Object, 88, 48, 46},       {20, 23, K::Object, 120, 136, 33},
      {24, 27, K::Object, 152, 144, 26},     {28, 28, K::Script, 80, 96, 50},
      {29, 29, K::Shape, 32, 32, 127},       {30, 30, K::BaseShape, 24, 40, 169},
      {31, 31, K::GetterSetter, 16, 32, 254}, {32, 32, K::PropMap, 104, 40, 39},
      {33, 33, K::PropMap, 136, 152, 29},    {34, 34, K::PropMap, 128, 128, 31},
      {35, 35, K::String, 24, 40, 169},      {36, 37, K::String, 32, 32, 127},
      {38, 38, K::Symbol, 16, 32, 254},      {39, 39, K::JitCode, 40, 56, 101},
      {40, 40, K::Scope, 32, 32, 127},       {41, 41, K::RegExpShared, 128, 128, 31},
      {42, 42, K::BigInt, 16, 32, 254},      {43, 43, K::String, 32, 32, 127},
      {44, 44, K::String, 24, 40, 169},
  };
  // Counts the kinds visited. The rows run from 0 to 44 without a gap, so a kind added to the
  // collector but not to this table fails the comparison below.
  size_t seen = 0;
  for (const Row& r : rows) {
    for (int k = r.first; k <= r.last; ++k, ++seen) {
      AllocKind kind = AllocKind(k);
      EXPECT_EQ(ThingSize(kind), r.size) << k;
      EXPECT_EQ(FirstThingOffset(kind), r.offset) << k;
      EXPECT_EQ(ThingsPerArena(kind), r.count) << k;
      EXPECT_EQ(MapAllocToTraceKind(kind), r.trace) << k;
    }
  }
  EXPECT_EQ(seen, kAllocKindCount);
  // 45 is one past the last kind; the lookup must abort with the bad value in its message instead
  // of reading beyond the table.
  EXPECT_DEATH(ThingSize(AllocKind(45)), "45");
}

TEST(GCZoneStates, Names) {
  const char* names[] = {"NoGC",  "Prepare",  "MarkBlackOnly", "MarkBlackAndGray",
                         "Sweep", "Finished", "Compact",       "VerifyPreBarriers"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(ZoneGCStateName(GCState(i)), names[i]);
  // The expected text is a regular expression, hence the escaped parentheses.
  EXPECT_DEATH(ZoneGCStateName(GCState(8)), "HLV_CRASH\\(Invalid Zone::GCState enum value\\)");
}

class GCHeap : public testing::Test {
 protected:
  TestHeap heap;
  // Takes a fresh arena of aKind for the test zone and leaves it without free cells, so that the
  // next request takes another.
  Arena* NewArena(AllocKind aKind = AllocKind::Object4) {
    Cell* cell = heap.zone()->arenas.refillAndAllocate(aKind, false, StallAndRetry::No);
    // A null is handed on because the fatal gtest assertions only work in functions returning
    // void; callers do the checking.
    if (!cell) return nullptr;
    cell->arena()->span = FreeCellSpan();
    return cell->arena();
  }
};

TEST_F(GCHeap, FreshChunkHeaderAndArenaOrder) {
  Arena* first = NewArena();
  ASSERT_NE(first, nullptr);
  Chunk* chunk = first->chunk();
  EXPECT_EQ(chunk->header.storeBuffer, nullptr);
  EXPECT_EQ(chunk->header.runtime, heap.rt());
  EXPECT_EQ(chunk->header.zone, heap.cx()->Zone());
  EXPECT_EQ(chunk->header.kind, kTenuredChunkKind);
  // Chunk alignment is what allows a chunk to be found from an address inside it by masking, as
  // the mark bit test does with kChunkMask.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(chunk) % kChunkSize, 0u);
  EXPECT_EQ(first->index(), 0u);
  EXPECT_EQ(heap.zone()->currentChunk, chunk);
  // Starts at 1 because first already took arena 0. Arenas must come out in index order, which
  // later tests rely on when they expect neighbours.
  for (size_t i = 1; i < kArenasPerChunk; ++i) {
    Arena* next = NewArena();
    ASSERT_EQ(next, chunk->arena(i)) << i;
  }
  // The 252nd arena filled the chunk: it is no longer current and sits on the full list.
  EXPECT_EQ(heap.zone()->currentChunk, nullptr);
  EXPECT_EQ(heap.zone()->fullChunks, chunk);
  EXPECT_EQ(chunk->header.isCurrent, 0);
  Arena* other = NewArena();
  EXPECT_NE(other->chunk(), chunk);
  // Only arenas count towards the heap size: the 252 of the full chunk plus the one just taken
  // from another, with nothing added for chunk headers.
  EXPECT_EQ(heap.zone()->heapSize.load(), (kArenasPerChunk + 1) * kArenaSize);
}

TEST_F(GCHeap, ReleasedArenasAreReusedAndEmptyChunksPooled) {
  Arena* a = NewArena();
  Chunk* chunk = a->chunk();
  heap.zone()->arenas.releaseAll();
  // Released from the current chunk: only pending until the chunk stops being current.
  EXPECT_EQ(chunk->header.freeArenas, kArenasPerChunk - 1);
  // The release is recorded here while freeArenas still reads 251; releaseCurrentChunk then folds
  // it in and the count becomes 252.
  EXPECT_NE(heap.zone()->pendingFreeArenas[0], 0u);
  {
    AutoLockGC lock(heap.gc());
    heap.zone()->releaseCurrentChunk(lock);
  }
  EXPECT_EQ(chunk->header.freeArenas, kArenasPerChunk);
  Arena* again = NewArena();
  EXPECT_EQ(again, a);

  // Released from a chunk that is not current, the last arena returns the chunk to the pool.
  {
    AutoLockGC lock(heap.gc());
    heap.zone()->releaseCurrentChunk(lock);
  }
  // Sampled before the release so that the check is on the difference, whatever the pool already
  // held.
  size_t pooled = heap.gc()->emptyChunkCount();
  heap.zone()->arenas.releaseAll();
  EXPECT_EQ(heap.gc()->emptyChunkCount(), pooled + 1);
  EXPECT_EQ(heap.gc()->emptyChunks, chunk);
  const uint8_t* bytes = reinterpret_cast<const uint8_t*>(chunk);
  // The fill is on the leading bytes only: zone, checked next, reads as null and so lies outside
  // it. These checks must precede the next NewArena, which sets the header up again.
  for (size_t i = 0; i < 20; ++i) EXPECT_EQ(bytes[i], 0x8B) << i;
  EXPECT_EQ(chunk->header.zone, nullptr);
  // The pooled chunk is taken again before any new mapping.
  uint32_t mapped = heap.gc()->mappedChunkCount.load();
  EXPECT_EQ(NewArena()->chunk(), chunk);
  EXPECT_EQ(heap.gc()->mappedChunkCount.load(), mapped);
  EXPECT_EQ(chunk->header.runtime, heap.rt());
}

// The body runs in a child process. The inner braces matter: exit does not destroy local objects,
// so the heap has to leave scope before exit(0) for its teardown check to run. The first three
// chunks' worth of objects are unrooted, leaving the collection chunks to empty; the later
// perChunk + 10 objects overflow one chunk.
TEST(GCHeapTeardown, EveryMappedChunkIsCountedBackOut) {
  // Chunks in every place the heap keeps them when it goes: full, available, current and pooled.
  // The heap checks on teardown that its count of mapped chunks came back to zero.
  EXPECT_EXIT(
      {
        {
          TestHeap heap;
          const size_t perChunk = kArenasPerChunk * ThingsPerArena(test::TestObject::kKind);
          for (size_t i = 0; i < 3 * perChunk; ++i) (void)heap.newObject();
          JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
          Rooted<Cell*> kept(heap.rt(), RootKind::Object, reinterpret_cast<Cell*>(heap.newObject()));
          for (size_t i = 0; i < perChunk + 10; ++i) (void)heap.newObject();
          if (heap.gc()->mappedChunkCount.load() < 3 || heap.gc()->emptyChunkCount() == 0) {
            // A heap that never reached the wanted mix would make the teardown check prove little,
            // so it ends with a code other than 0 and fails the test.
            fprintf(stderr, "heap shape not reached\n");
            exit(2);
          }
        }
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(GCHeap, MarkBitsBlackThenGrayAndArenaClearing) {
  test::TestObject* a = heap.newObject();
  test::TestObject* b = heap.newObject();
  Cell* ca = reinterpret_cast<Cell*>(a);
  Cell* cb = reinterpret_cast<Cell*>(b);
  uintptr_t* word;
  uintptr_t mask;
  EXPECT_TRUE(MarkIfUnmarked(ca, MarkColor::Black));
  Chunk::markBitFor(ca->address(), 0, &word, &mask);
  // One mark bit stands for 8 bytes, counted from the first arena. A cell 576 bytes past
  // kFirstArenaOffset has unit 72, which is bit 8 of word 1.
  size_t unit = ((ca->address() & kChunkMask) - kFirstArenaOffset) / 8;
  EXPECT_EQ(word, &ca->chunk()->markBits[unit / 64]);
  EXPECT_EQ(mask, uintptr_t(1) << (unit % 64));
  EXPECT_TRUE(IsMarkedBlack(ca));
  // Black already covers gray, so nothing changes and the call returns false.
  EXPECT_FALSE(MarkIfUnmarked(ca, MarkColor::Gray));
  EXPECT_TRUE(MarkIfUnmarked<AtomicBits>(cb, MarkColor::Gray));
  EXPECT_TRUE(IsMarkedGray(cb));
  EXPECT_FALSE(IsMarkedBlack(cb));
  Chunk::markBitFor(cb->address(), 1, &word, &mask);
  // The gray bit is the one after the black bit. The smallest cells are 16 bytes, or two units, so
  // the pair never runs into the next cell's bits.
  size_t grayUnit = ((cb->address() & kChunkMask) - kFirstArenaOffset) / 8 + 1;
  EXPECT_EQ(mask, uintptr_t(1) << (grayUnit % 64));
  EXPECT_TRUE(MarkBlackFromGray(cb));
  EXPECT_TRUE(IsMarkedBlack(cb));

  // Clearing one arena's bits leaves its neighbours' alone.
  ca->arena()->span = FreeCellSpan();
  Arena* middle = NewArena();
  Arena* right = NewArena();
  ASSERT_EQ(middle->index(), ca->arena()->index() + 1);
  ASSERT_EQ(right->index(), middle->index() + 1);
  Cell* first = reinterpret_cast<Cell*>(middle->address() + middle->firstThingOffset());
  // The last cell ends flush with the arena: 4096 - 56 = 4040, which is also 64 + 71 * 56. With
  // first, it covers both edges of the range to be cleared.
  Cell* last = reinterpret_cast<Cell*>(kArenaSize - 56 + middle->address());
  Cell* inRight = reinterpret_cast<Cell*>(right->address() + right->firstThingOffset());
  (void)MarkIfUnmarked(first, MarkColor::Black);
  (void)MarkIfUnmarked(last, MarkColor::Gray);
  (void)MarkIfUnmarked(inRight, MarkColor::Black);
  // The address points inside a cell, not at its start, so the arena has to be worked out from any
  // address within it.
  Arena::clearMarkBits(last->address() + 8);
  EXPECT_FALSE(IsMarkedAny(first));
  EXPECT_FALSE(IsMarkedAny(last));
  EXPECT_TRUE(IsMarkedBlack(ca));
  EXPECT_TRUE(IsMarkedBlack(inRight));
}

TEST_F(GCHeap, ArenasTakenDuringMarkingAreBornBlack) {
  // The state must be set before the refill, since it decides whether the new arena's cells are
  // marked.
  heap.zone()->setState(GCState::MarkBlackOnly);
  Cell* cell = heap.zone()->arenas.refillAndAllocate(AllocKind::Object4, false, StallAndRetry::No);
  Arena* arena = cell->arena();
  // Visits all 72 cells, at offsets 64, 120 and on to 4040, including those still free.
  for (size_t offset = arena->firstThingOffset(); offset < kArenaSize; offset += 56) {
    EXPECT_TRUE(IsMarkedBlack(reinterpret_cast<Cell*>(arena->address() + offset))) << offset;
  }
  heap.zone()->setState(GCState::NoGC);
  // Only cells still in the free span lose their bits: the allocated cell stays black while its
  // neighbour 56 bytes on is cleared.
  arena->unmarkFreeCells();
  EXPECT_TRUE(IsMarkedBlack(cell));
  EXPECT_FALSE(IsMarkedBlack(reinterpret_cast<Cell*>(cell->address() + 56)));
}

TEST_F(GCHeap, AllocationRefillsFromTheNextArenaThenANewChunk) {
  const size_t perArena = ThingsPerArena(test::TestObject::kKind);
  std::set<Arena*> arenas;
  std::set<Chunk*> chunks;
  std::set<Cell*> cells;
  // Enough for 254 full arenas: 252 fill the first chunk and 2 spill into a second.
  size_t total = perArena * (kArenasPerChunk + 2);
  for (size_t i = 0; i < total; ++i) {
    Cell* cell = AllocateTenuredCell(heap.cx(), test::TestObject::kKind);
    ASSERT_NE(cell, nullptr);
    // insert reports false for a duplicate, so this catches a cell handed out twice.
    EXPECT_TRUE(cells.insert(cell).second);
    arenas.insert(cell->arena());
    chunks.insert(cell->chunk());
    EXPECT_EQ(cell->getTraceKind(), JS::TraceKind::Object);
  }
  EXPECT_EQ(arenas.size(), kArenasPerChunk + 2);
  EXPECT_EQ(chunks.size(), 2u);
  EXPECT_EQ(heap.zone()->tenuredAllocCount, total);
}

TEST_F(GCHeap, FailedAllocationReportsOutOfMemoryOnceAtTheOutermostPath) {
  int reports = 0;
  // The callback is a plain function pointer and the lambda cannot capture, so the counter travels
  // through oomCallbackData.
  heap.rt()->oomCallback = [](JSContext*, void* aData) { ++*static_cast<int*>(aData); };
  heap.rt()->oomCallbackData = &reports;
  // Every cell is rooted, so the last-ditch collection frees nothing.
  RootedGCVector<Cell> live(heap.rt());
  ASSERT_TRUE(live->Append(reinterpret_cast<Cell*>(heap.newObject(0))));
  // Capping the heap at its present size forbids another arena, but the one already held still has
  // perArena - 1 free cells, which the loop uses up.
  heap.gc()->maxBytes = heap.gc()->heapSize.load();
  const size_t perArena = ThingsPerArena(test::TestObject::kKind);
  for (size_t i = 1; i < perArena; ++i) {
    test::TestObject* object = heap.newObject(0);
    ASSERT_TRUE(live->Append(reinterpret_cast<Cell*>(object)));
  }
  // The Try form returns null silently and leaves reporting to its caller.
  EXPECT_EQ(TryAllocateTenuredCell(heap.cx(), test::TestObject::kKind), nullptr);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(AllocateTenuredCell(heap.cx(), test::TestObject::kKind), nullptr);
  EXPECT_EQ(reports, 1);
  EXPECT_EQ(heap.gc()->lastDitchCollections, 1u);
  // A second failure within the last-ditch period runs no second collection.
  EXPECT_EQ(AllocateTenuredCell(heap.cx(), test::TestObject::kKind), nullptr);
  EXPECT_EQ(reports, 2);
  EXPECT_EQ(heap.gc()->lastDitchCollections, 1u);
  // The callback data points at a local, so the callback is removed before reports goes out of
  // scope; the fixture's heap outlives it.
  heap.rt()->oomCallback = nullptr;
}

TEST_F(GCHeap, AllocationDuringGCNeverReturnsNull) {
  EXPECT_NE(AllocateTenuredCellDuringGC(heap.zone(), AllocKind::Object4), nullptr);
}

TEST_F(GCHeap, BackgroundAllocationKeepsTheMinimumEmptyChunks) {
  GCRuntime* gc = heap.gc();
  gc->backgroundAllocEnabled = true;
  gc->minEmptyChunkCount = 2;
  // The size is faked to sit exactly on the threshold, which is enough to start the task.
  gc->heapSize.store(kBackgroundChunkAllocThreshold);
  gc->startBackgroundChunkAllocIfIdle();
  // Waits for the task, as the count could still be changing otherwise.
  gc->chunkAllocTask.join();
  EXPECT_EQ(gc->emptyChunkCount(), 2u);
  // Below 4 MiB of heap nothing is mapped ahead.
  gc->minEmptyChunkCount = 3;
  gc->heapSize.store(kBackgroundChunkAllocThreshold - 1);
  gc->startBackgroundChunkAllocIfIdle();
  gc->chunkAllocTask.join();
  EXPECT_EQ(gc->emptyChunkCount(), 2u);
  // Takes the faked size back out before the fixture tears the heap down.
  gc->heapSize.store(0);
}

TEST_F(GCHeap, SortChunksByFreeArenasIsStable) {
  Chunk chunks[4];
  const uint32_t free[] = {5, 1, 5, 0};
  for (int i = 0; i < 4; ++i) {
    chunks[i].header.freeArenas = free[i];
    chunks[i].header.next = i < 3 ? &chunks[i + 1] : nullptr;
  }
  // Ascending by free arenas, with ties in list order: counts 5, 1, 5, 0 give chunks 3, 1, 0, 2,
  // the two fives keeping their places relative to each other.
  Chunk* head = SortChunksByFreeArenas(&chunks[0], 4);
  std::vector<Chunk*> order;
  for (Chunk* c = head; c; c = c->header.next) order.push_back(c);
  EXPECT_EQ(order, (std::vector<Chunk*>{&chunks[3], &chunks[1], &chunks[0], &chunks[2]}));
}

#if defined(__SANITIZE_ADDRESS__)
TEST_F(GCHeap, AUseOfADeadCellIsReported) {
  test::TestObject* object = heap.newObject();
  heap.zone()->arenas.releaseAll();
  // The volatile read keeps the compiler from dropping a load whose result is unused. The expected
  // text is AddressSanitizer's report for memory poisoned by hand, hence the build condition.
  EXPECT_DEATH((void)*static_cast<volatile uint64_t*>(&object->slotCount), "use-after-poison");
}
#endif

}  // namespace
}  // namespace js::gc
