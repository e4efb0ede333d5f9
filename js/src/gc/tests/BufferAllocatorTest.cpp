// The buffer heap: size classes, the free-run lists, in-place resizing and release, buffers kept
// alive by their owners through minor and major collections, sweeping and chunk recycling, and
// the statistics.
#include <gtest/gtest.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "js/src/gc/BufferAllocator.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/GCReports.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Memory.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/SliceBudget.h"
#include "js/src/gc/tests/TestCells.h"

namespace js::gc {
namespace {

using JS::GCOptions;
using JS::GCReason;
using test::TestBufferHolder;
using test::TestHeap;

Cell* C(void* aThing) { return reinterpret_cast<Cell*>(aThing); }
uintptr_t A(const void* aPointer) { return reinterpret_cast<uintptr_t>(aPointer); }

bool Filled(const void* aBuffer, uint8_t aByte, size_t aLength) {
  const auto* bytes = static_cast<const uint8_t*>(aBuffer);
  for (size_t i = 0; i < aLength; ++i) {
    if (bytes[i] != aByte) return false;
  }
  return true;
}

bool IsSmall(const void* aBuffer) {
  return !(A(aBuffer) & (kBufferChunkSize - 1))
             ? false
             : BufferChunk::FromAddress(A(aBuffer))->isSmallBlock((A(aBuffer) >> 14) & 63);
}
bool IsLarge(const void* aBuffer) { return (A(aBuffer) & (kBufferChunkSize - 1)) == 0; }

struct Node {
  TaggedLinks links;
  int id;
};

// The ids walked forwards, checked against the walk backwards from the last element.
std::vector<int> Walk(const TaggedList<Node>& aList) {
  std::vector<int> ids;
  for (Node* n = aList.front(); n && ids.size() < 10; n = TaggedList<Node>::next(n)) {
    ids.push_back(n->id);
  }
  std::vector<int> backwards;
  for (Node* n = aList.back(); n && backwards.size() < 10; n = TaggedList<Node>::prev(n)) {
    backwards.insert(backwards.begin(), n->id);
  }
  EXPECT_EQ(ids, backwards);
  return ids;
}

TEST(TaggedListTest, EndsStayMarkedThroughEveryChange) {
  struct Row {
    const char* name;
    std::vector<int> removals;
    std::vector<int> expected;
  } rows[] = {
      {"first", {0}, {1, 2, 3}},
      {"last", {3}, {0, 1, 2}},
      {"middle", {1}, {0, 2, 3}},
      {"down to one", {0, 1, 2}, {3}},
      {"two from the end", {3, 2}, {0, 1}},
      {"all", {2, 0, 3, 1}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Node nodes[4];
    TaggedList<Node> list;
    for (int i = 0; i < 4; ++i) {
      nodes[i].id = i;
      list.pushBack(&nodes[i]);
    }
    for (int r : row.removals) {
      list.remove(&nodes[r]);
      EXPECT_EQ(nodes[r].links.next, 0u);
      EXPECT_EQ(nodes[r].links.prev, 0u);
    }
    EXPECT_EQ(Walk(list), row.expected);
  }
  // Pushing at the front, appending a list and popping from both ends.
  Node nodes[5];
  for (int i = 0; i < 5; ++i) nodes[i].id = i;
  TaggedList<Node> a;
  TaggedList<Node> b;
  a.pushFront(&nodes[1]);
  a.pushFront(&nodes[0]);
  b.pushBack(&nodes[3]);
  b.pushFront(&nodes[2]);
  b.pushBack(&nodes[4]);
  a.append(b);
  EXPECT_TRUE(b.isEmpty());
  EXPECT_EQ(Walk(a), (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_EQ(a.popBack()->id, 4);
  EXPECT_EQ(a.popFront()->id, 0);
  EXPECT_EQ(Walk(a), (std::vector<int>{1, 2, 3}));
  // A single element links to itself with both ends marked.
  TaggedList<Node> one;
  one.pushBack(&nodes[0]);
  EXPECT_EQ(nodes[0].links.next, reinterpret_cast<uint64_t>(&nodes[0]) | 1);
  EXPECT_EQ(nodes[0].links.prev, reinterpret_cast<uint64_t>(&nodes[0]) | 1);
}

class BufferHeapTest : public testing::Test {
 protected:
  BufferHeap& buffers() { return heap.zone()->bufferHeap; }
  // Every sweep finished and its results taken over.
  void settle() {
    WaitForBufferSweeps(heap.gc());
    MaybeBufferLock lock(&heap.gc()->largeBuffers);
    buffers().finishSweepInProgress(lock);
  }
  void fullGC(GCOptions aOptions = GCOptions::Normal) {
    JS::NonIncrementalGC(heap.cx(), aOptions, GCReason::API);
    settle();
  }
  // Starts an incremental collection that is still marking after its first slice: a long chain
  // of rooted objects gives the marker enough to do.
  void startMarking() {
    for (size_t i = 0; i < 2000; ++i) {
      test::TestObject* object = heap.newObject(1);
      if (!mChain->Empty())
        TestHeap::Link(object, 0,
                       reinterpret_cast<test::TestObject*>(mChain.get()[mChain->Length() - 1]));
      ASSERT_TRUE(mChain->Append(C(object)));
    }
    heap.gc()->incrementalGCEnabled = true;
    JS::StartIncrementalGC(heap.cx(), GCOptions::Normal, GCReason::API, SliceBudget(WorkBudget(1)));
    ASSERT_TRUE(heap.zone()->isGCMarking());
    ASSERT_EQ(buffers().majorState(), 1);
  }
  BufferHeapStats stats() {
    BufferHeapStats s;
    buffers().accumulateStats(s);
    return s;
  }
  TestHeap heap;
  RootedGCVector<Cell> mChain{heap.rt()};
};

TEST_F(BufferHeapTest, RequestsAreRoundedToTheirKindsUnits) {
  struct Row {
    size_t request;
    size_t size;
    enum { Small, Medium, Large } kind;
  } rows[] = {
      {0, 16, Row::Small},
      {16, 16, Row::Small},
      {17, 32, Row::Small},
      {4080, 4080, Row::Small},
      {4081, 4096, Row::Medium},
      {5000, 8192, Row::Medium},
      {0xFF000, 0xFF000, Row::Medium},
      {0xFF001, 0x100000, Row::Large},
      {0x100001, 0x200000, Row::Large},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.request);
    void* buffer = buffers().allocate(row.request, /* aNurseryOwned = */ false);
    ASSERT_NE(buffer, nullptr);
    EXPECT_EQ(buffers().allocationSize(buffer), row.size);
    EXPECT_EQ(IsLarge(buffer), row.kind == Row::Large);
    EXPECT_EQ(IsSmall(buffer), row.kind == Row::Small);
    EXPECT_TRUE(IsInBufferHeap(buffer));
    EXPECT_TRUE(buffers().containsLiveBuffer(static_cast<char*>(buffer) + row.size - 1));
    memset(buffer, 0x5A, row.size);  // every byte of the rounded size is usable
    buffers().release(buffer);
  }
  int local = 0;
  EXPECT_FALSE(IsInBufferHeap(&local));
}

TEST_F(BufferHeapTest, ANewChunkAndANewBlockEachStartAsOneRun) {
  void* medium = buffers().allocate(4096, false);
  ASSERT_NE(medium, nullptr);
  BufferChunk* chunk = BufferChunk::FromAddress(A(medium));
  EXPECT_EQ(chunk->kind, kBufferChunkKind);
  EXPECT_EQ(A(medium), chunk->address() + 4096);  // the first page after the header
  BufferHeapStats s = stats();
  EXPECT_EQ(s.usedBytes, 4096u);
  EXPECT_EQ(s.freeBytes, 1040384u);
  EXPECT_EQ(s.adminBytes, 4096u);
  EXPECT_EQ(s.freeRuns, 1u);
  EXPECT_EQ((s.usedBytes + s.freeBytes + s.adminBytes) / 1024, 1024u);

  void* small = buffers().allocate(16, false);
  ASSERT_NE(small, nullptr);
  // The block is the chunk's first 16 KiB-aligned piece; its buffers start after the header.
  EXPECT_EQ(A(small) & (kSmallBlockSize - 1), kSmallBlockHeaderSize);
  s = stats();
  EXPECT_EQ(s.tenuredSmallBlocks, 1u);
  EXPECT_EQ(s.adminBytes, 4096u + 528u);
  // What is left of the block: one run of 15856 - 16 bytes in the small class 7.
  const FreeRun* blockRun = buffers().freeRunLists().lists[7].front();
  ASSERT_NE(blockRun, nullptr);
  EXPECT_EQ(blockRun->size(), 15856u - 16u);
  EXPECT_EQ(blockRun->end(), (A(small) & ~(kSmallBlockSize - 1)) + kSmallBlockSize);
}

TEST_F(BufferHeapTest, ReleasedMediumBuffersArePoisonedAndMerge) {
  void* first = buffers().allocate(8192, false);
  void* second = buffers().allocate(8192, false);
  void* keep = buffers().allocate(4096, false);
  ASSERT_EQ(A(second), A(first) + 8192);
  ASSERT_EQ(A(keep), A(second) + 8192);
  buffers().release(first);
  EXPECT_TRUE(Filled(first, 0xAB, 256));
  EXPECT_FALSE(buffers().containsLiveBuffer(first));
  buffers().release(second);
  EXPECT_TRUE(Filled(second, 0xAB, 256));
  // One run covers both: its trailer ends where the kept buffer begins.
  const FreeRun* merged = reinterpret_cast<const FreeRun*>(A(keep) - sizeof(FreeRun));
  EXPECT_EQ(merged->start, A(first));
  EXPECT_EQ(merged->size(), 16384u);
  EXPECT_TRUE(buffers().containsLiveBuffer(static_cast<char*>(keep) + 4095));
  // The chunk header and released memory are not live buffers.
  EXPECT_FALSE(buffers().containsLiveBuffer(BufferChunk::FromAddress(A(keep))));
  // The merged space serves the next request of its size.
  EXPECT_EQ(buffers().allocate(16384, false), first);
}

TEST_F(BufferHeapTest, MediumBuffersResizeInPlaceWhenTheyCan) {
  auto* buffer = static_cast<uint8_t*>(buffers().allocate(12 * 1024, false));
  ASSERT_NE(buffer, nullptr);
  memset(buffer, 0x11, 12 * 1024);
  // Shrinking keeps the pointer and hands the last page back, poisoned.
  EXPECT_EQ(buffers().reallocate(buffer, 5000, false), buffer);
  EXPECT_EQ(buffers().allocationSize(buffer), 8192u);
  EXPECT_TRUE(Filled(buffer + 8192, 0x4B, 256));
  EXPECT_TRUE(Filled(buffer, 0x11, 8192));
  // Growing into the following free run keeps it too.
  EXPECT_EQ(buffers().reallocate(buffer, 16384, false), buffer);
  EXPECT_EQ(buffers().allocationSize(buffer), 16384u);
  // With the next page taken the buffer moves, keeping its contents.
  void* neighbour = buffers().allocate(4096, false);
  ASSERT_EQ(A(neighbour), A(buffer) + 16384);
  auto* grown = static_cast<uint8_t*>(buffers().reallocate(buffer, 20000, false));
  ASSERT_NE(grown, nullptr);
  EXPECT_NE(grown, buffer);
  EXPECT_TRUE(Filled(grown, 0x11, 8192));
  // Shrinking to a small size moves it into a small buffer.
  auto* small = static_cast<uint8_t*>(buffers().reallocate(grown, 4000, false));
  ASSERT_NE(small, nullptr);
  EXPECT_TRUE(IsSmall(small));
  EXPECT_EQ(buffers().allocationSize(small), 4000u);
  EXPECT_TRUE(Filled(small, 0x11, 4000));
}

TEST_F(BufferHeapTest, LargeBuffersAreMappedAndUnmappedWhole) {
  void* large = buffers().allocate(2 * 1024 * 1024 + 1, false);
  ASSERT_NE(large, nullptr);
  EXPECT_EQ(buffers().allocationSize(large), 3u * 1024 * 1024);
  EXPECT_TRUE(buffers().containsLiveBuffer(static_cast<char*>(large) + 3 * 1024 * 1024 - 1));
  EXPECT_EQ(stats().largeTenuredBuffers, 1u);
  // The chunk header, the block holding the record, and the record.
  EXPECT_EQ(stats().adminBytes, 4096u + 528u + 40u);
  size_t mallocBefore = heap.zone()->mallocHeapSize.load();
  // Growing copies into a new mapping; the old one goes.
  void* larger = buffers().reallocate(large, 4 * 1024 * 1024, false);
  ASSERT_NE(larger, nullptr);
  EXPECT_NE(larger, large);
  EXPECT_FALSE(buffers().containsLiveBuffer(large));
  EXPECT_EQ(heap.zone()->mallocHeapSize.load(), mallocBefore + 1024 * 1024);
  buffers().release(larger);
  EXPECT_EQ(stats().largeTenuredBuffers, 0u);
  EXPECT_FALSE(buffers().containsLiveBuffer(larger));
}

TEST_F(BufferHeapTest, ReleasingASmallBufferWaitsForTheNextSweep) {
  void* small = buffers().allocate(64, false);
  memset(small, 0x22, 64);
  buffers().release(small);
  EXPECT_TRUE(Filled(small, 0x22, 64));
  EXPECT_TRUE(buffers().containsLiveBuffer(small));
  // Nothing owns it: the next major sweep frees it.
  fullGC();
  EXPECT_FALSE(buffers().containsLiveBuffer(small));
}

TEST_F(BufferHeapTest, MajorCollectionsKeepWhatOwnersReportAndFreeTheRest) {
  const size_t sizes[] = {200, 4096 * 3, 2 * 1024 * 1024};
  std::vector<TestBufferHolder*> live;
  std::vector<void*> dead;
  for (size_t size : sizes) {
    live.push_back(heap.newBufferHolder(size, 0x33));
    TestBufferHolder* unreachable = heap.newBufferHolder(size, 0x44);
    dead.push_back(unreachable->buffer);
  }
  Rooted<Cell*> r0(heap.rt(), RootKind::Object, C(live[0]));
  Rooted<Cell*> r1(heap.rt(), RootKind::Object, C(live[1]));
  Rooted<Cell*> r2(heap.rt(), RootKind::Object, C(live[2]));
  fullGC();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    EXPECT_TRUE(buffers().containsLiveBuffer(live[i]->buffer));
    EXPECT_TRUE(Filled(live[i]->buffer, 0x33, sizes[i]));
    EXPECT_FALSE(buffers().containsLiveBuffer(dead[i]));
  }
  // Swept small and medium buffers read 0x4B (the large one is unmapped); a small gap ends in
  // its free run's trailer.
  EXPECT_TRUE(Filled(dead[0], 0x4B, 200 - sizeof(FreeRun)));
  EXPECT_TRUE(Filled(dead[1], 0x4B, 256));
  EXPECT_EQ(stats().largeTenuredBuffers, 1u);
  // Marks were cleared: the next collection keeps the same buffers again.
  fullGC();
  for (TestBufferHolder* holder : live) {
    EXPECT_TRUE(Filled(holder->buffer, 0x33, holder->size));
  }
}

TEST_F(BufferHeapTest, ASweptGapFitsOnlyRequestsOfItsClass) {
  // Three small buffers; the middle one dies and leaves a 32-byte gap (class 0).
  TestBufferHolder* before = heap.newBufferHolder(16, 1);
  TestBufferHolder* middle = heap.newBufferHolder(32, 2);
  TestBufferHolder* after = heap.newBufferHolder(16, 3);
  ASSERT_EQ(A(middle->buffer), A(before->buffer) + 16);
  ASSERT_EQ(A(after->buffer), A(middle->buffer) + 32);
  void* gap = middle->buffer;
  // A 16-byte gap between two live buffers becomes no run at all.
  TestBufferHolder* tiny = heap.newBufferHolder(16, 4);
  TestBufferHolder* last = heap.newBufferHolder(16, 5);
  void* tinyGap = tiny->buffer;
  Rooted<Cell*> r0(heap.rt(), RootKind::Object, C(before));
  Rooted<Cell*> r1(heap.rt(), RootKind::Object, C(after));
  Rooted<Cell*> r2(heap.rt(), RootKind::Object, C(last));
  fullGC();
  EXPECT_FALSE(buffers().containsLiveBuffer(gap));
  EXPECT_FALSE(buffers().containsLiveBuffer(tinyGap));
  EXPECT_NE(buffers().allocate(33, false), gap);
  EXPECT_EQ(buffers().allocate(32, false), gap);
  EXPECT_NE(buffers().allocate(16, false), tinyGap);
}

TEST_F(BufferHeapTest, EmptyBlocksAndChunksGoBack) {
  TestBufferHolder* holder = heap.newBufferHolder(100, 1);
  void* medium = heap.newBufferHolder(8192, 2)->buffer;
  uintptr_t block = A(holder->buffer) & ~(kSmallBlockSize - 1);
  BufferChunk* chunk = BufferChunk::FromAddress(block);
  size_t poolBefore = heap.gc()->emptyChunkCount();
  {
    Rooted<Cell*> root(heap.rt(), RootKind::Object, C(holder));
    fullGC();
    // The medium buffer died; the block still holds the live small one.
    EXPECT_FALSE(buffers().containsLiveBuffer(medium));
    EXPECT_TRUE(chunk->isSmallBlock((block >> 14) & 63));
  }
  fullGC();
  // Everything died: the chunk went back to the collector's pool with its header poisoned.
  EXPECT_TRUE(buffers().isEmpty());
  EXPECT_GT(heap.gc()->emptyChunkCount(), poolBefore);
  bool inPool = false;
  {
    AutoLockGC lock(heap.gc());
    for (Chunk* c = heap.gc()->emptyChunks; c; c = c->header.next) {
      inPool |= c == reinterpret_cast<Chunk*>(chunk);
    }
  }
  ASSERT_TRUE(inPool);
  EXPECT_TRUE(Filled(chunk, 0x8B, 3 * sizeof(void*)));
  BufferHeapStats s = stats();
  EXPECT_EQ(s.usedBytes + s.freeBytes + s.adminBytes, 0u);
}

TEST_F(BufferHeapTest, AChunkMadeDuringAMajorCollectionIsNotSweptByIt) {
  startMarking();
  // Nothing owns this buffer, but its chunk was allocated while the collection ran.
  void* orphan = buffers().allocate(4096, false);
  EXPECT_TRUE(BufferChunk::FromAddress(A(orphan))->allocatedDuringCollection);
  while (JS::IsIncrementalGCInProgress(heap.cx())) {
    JS::IncrementalGCSlice(heap.cx(), GCReason::API, SliceBudget(WorkBudget(100)));
  }
  settle();
  EXPECT_TRUE(buffers().containsLiveBuffer(orphan));
  EXPECT_EQ(buffers().majorState(), 0);
  EXPECT_FALSE(BufferChunk::FromAddress(A(orphan))->allocatedDuringCollection);
  fullGC();
  EXPECT_FALSE(buffers().containsLiveBuffer(orphan));
}

TEST_F(BufferHeapTest, AnAbortedCollectionLeavesEveryBufferUsable) {
  TestBufferHolder* holder = heap.newBufferHolder(8192, 7);
  Rooted<Cell*> root(heap.rt(), RootKind::Object, C(holder));
  void* large = buffers().allocate(3 * 1024 * 1024, false);
  startMarking();
  JS::AbortIncrementalGC(heap.cx());
  settle();
  EXPECT_EQ(buffers().majorState(), 0);
  EXPECT_TRUE(buffers().containsLiveBuffer(holder->buffer));
  EXPECT_TRUE(buffers().containsLiveBuffer(large));
  EXPECT_EQ(stats().largeTenuredBuffers, 1u);
  // The heap allocates from its chunks again and frees the large buffer normally.
  EXPECT_NE(buffers().allocate(4096, false), nullptr);
  buffers().release(large);
  EXPECT_EQ(stats().largeTenuredBuffers, 0u);
}

TEST_F(BufferHeapTest, AShrinkingSweepDecommitsTheInsideOfFreeRuns) {
  if (!PageDecommitEnabled()) {
    GTEST_SKIP() << "no page decommit on this system";
  }
  TestBufferHolder* first = heap.newBufferHolder(4096, 1);
  TestBufferHolder* dying = heap.newBufferHolder(64 * 1024, 2);
  TestBufferHolder* last = heap.newBufferHolder(4096, 3);
  ASSERT_EQ(A(dying->buffer), A(first->buffer) + 4096);
  uintptr_t start = A(dying->buffer);
  Rooted<Cell*> r0(heap.rt(), RootKind::Object, C(first));
  Rooted<Cell*> r1(heap.rt(), RootKind::Object, C(last));
  fullGC(GCOptions::Shrink);
  BufferChunk* chunk = BufferChunk::FromAddress(start);
  size_t firstPage = (start >> 12) & 255;
  // Fifteen pages go; the page holding the run's trailer stays.
  for (size_t p = firstPage; p < firstPage + 16; ++p) {
    bool decommitted = (chunk->decommittedBits[p / 32] >> (p % 32)) & 1;
    EXPECT_EQ(decommitted, p < firstPage + 15) << p;
  }
  const auto* run = reinterpret_cast<const FreeRun*>(start + 64 * 1024 - sizeof(FreeRun));
  EXPECT_EQ(run->start, start);
  EXPECT_TRUE(run->hasDecommittedPages);
  // Allocating there commits the pages again.
  auto* again = static_cast<uint8_t*>(buffers().allocate(64 * 1024, false));
  ASSERT_EQ(A(again), start);
  memset(again, 0x77, 64 * 1024);
  EXPECT_FALSE((chunk->decommittedBits[firstPage / 32] >> (firstPage % 32)) & 1);
}

// ---- Minor collections ----

class BufferHeapNurseryTest : public BufferHeapTest {
 protected:
  void SetUp() override { heap.enableNursery(); }
  void minorGC() {
    heap.minorGC();
    settle();
  }
};

TEST_F(BufferHeapNurseryTest, ACollectionWithoutYoungBuffersSweepsNothing) {
  heap.newNurseryObject();
  (void)buffers().allocate(100, false);
  heap.minorGC();
  EXPECT_EQ(buffers().minorState(), 0);
  EXPECT_EQ(heap.gc()->largeBuffers.sweepingCount.load(), 0u);
}

TEST_F(BufferHeapNurseryTest, PromotedOwnersKeepTheirBuffersAndDeadOnesLoseThem) {
  // Room for these buffers without a collection asked for their bytes.
  heap.minorGC();
  ASSERT_TRUE(heap.gc()->setGCParameter(JSGC_MAX_NURSERY_BYTES, 16 * 1024 * 1024));
  ASSERT_TRUE(heap.gc()->setGCParameter(JSGC_MIN_NURSERY_BYTES, 16 * 1024 * 1024));
  GetNursery(heap.gc()).disable();
  ASSERT_TRUE(GetNursery(heap.gc()).enable());
  const size_t sizes[] = {200, 4096 * 2, 2 * 1024 * 1024};
  std::vector<TestBufferHolder*> kept;
  std::vector<void*> dead;
  for (size_t size : sizes) {
    TestBufferHolder* holder = heap.newBufferHolder(size, 0x55, /* aInNursery = */ true);
    ASSERT_TRUE(IsInsideNursery(C(holder)));
    kept.push_back(holder);
    dead.push_back(heap.newBufferHolder(size, 0x66, true)->buffer);
  }
  EXPECT_EQ(buffers().nurseryOwnedBytes(), 2 * (4096 * 2 + 2 * 1024 * 1024u));
  size_t mallocBefore = heap.zone()->mallocHeapSize.load();
  Rooted<Cell*> r0(heap.rt(), RootKind::Object, C(kept[0]));
  Rooted<Cell*> r1(heap.rt(), RootKind::Object, C(kept[1]));
  Rooted<Cell*> r2(heap.rt(), RootKind::Object, C(kept[2]));
  std::vector<void*> before;
  for (TestBufferHolder* holder : kept) before.push_back(holder->buffer);
  minorGC();
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(sizes[i]);
    auto* promoted = reinterpret_cast<TestBufferHolder*>(i == 0   ? r0.get()
                                                         : i == 1 ? r1.get()
                                                                  : r2.get());
    EXPECT_FALSE(IsInsideNursery(C(promoted)));
    // Not copied: the tenured owner has the same buffer, now tenured-owned.
    EXPECT_EQ(promoted->buffer, before[i]);
    EXPECT_TRUE(Filled(promoted->buffer, 0x55, sizes[i]));
    EXPECT_TRUE(buffers().containsLiveBuffer(promoted->buffer));
    EXPECT_FALSE(buffers().containsLiveBuffer(dead[i]));
  }
  EXPECT_TRUE(Filled(dead[0], 0x4B, 200 - sizeof(FreeRun)));
  EXPECT_TRUE(Filled(dead[1], 0x4B, 256));
  EXPECT_EQ(buffers().nurseryOwnedBytes(), 0u);
  // The survivors' medium and large bytes are the zone's now.
  EXPECT_EQ(heap.zone()->mallocHeapSize.load(), mallocBefore + 4096 * 2 + 2 * 1024 * 1024);
  EXPECT_EQ(stats().largeNurseryOwnedBuffers, 0u);
  EXPECT_EQ(stats().largeTenuredBuffers, 1u);
  // As tenured-owned buffers they live through major collections with their owners.
  fullGC();
  EXPECT_TRUE(Filled(reinterpret_cast<TestBufferHolder*>(r1.get())->buffer, 0x55, 8192));
}

TEST_F(BufferHeapNurseryTest, YoungBuffersFollowTheirOwnersUnderFrequentCollections) {
  for (uint32_t period : {1u, 3u, 64u}) {
    SCOPED_TRACE(period);
    detail::SetMinorCollectionStressForTesting(period);
    RootedGCVector<Cell> roots(heap.rt());
    for (size_t i = 0; i < 300; ++i) {
      size_t size = i % 7 == 0 ? 5000 : 24 + i % 100;
      TestBufferHolder* holder = heap.newBufferHolder(size, uint8_t(i), true);
      if (i % 4 == 0) {
        ASSERT_TRUE(roots->Append(C(holder)));
      }
    }
    detail::SetMinorCollectionStressForTesting(0);
    minorGC();
    for (size_t i = 0; i < roots->Length(); ++i) {
      auto* holder = reinterpret_cast<TestBufferHolder*>(roots.get()[i]);
      ASSERT_TRUE(buffers().containsLiveBuffer(holder->buffer));
      EXPECT_TRUE(Filled(holder->buffer, uint8_t(i * 4), holder->size)) << i;
    }
  }
}

TEST_F(BufferHeapNurseryTest, ATenuringTraceWithoutADecisionStops) {
  TestBufferHolder* holder = heap.newBufferHolder(64, 1, true);
  EXPECT_DEATH(
      {
        PromotionTracer trc(heap.rt(), &GetNursery(heap.gc()));
        VisitBufferEdge(&trc, &holder->buffer, "buffer");
      },
      "HLV_RELEASE_ASSERT\\(isSome\\(\\)\\)");
}

TEST_F(BufferHeapTest, ALookupWithAnEngagedGuardStops) {
  void* large = buffers().allocate(2 * 1024 * 1024, false);
  ASSERT_NE(large, nullptr);
  LargeBufferTable& table = heap.gc()->largeBuffers;
  EXPECT_DEATH(
      {
        // As while a sweep runs: the lookup must take the mutex itself.
        table.sweepingCount.fetch_add(1);
        MaybeBufferLock lock(&table);
        lock.engage();
        (void)table.lookup(A(large), lock);
      },
      "HLV_RELEASE_ASSERT\\(!isSome\\(\\)\\)");
  buffers().release(large);
}

// ---- Statistics ----

halvane::TimeStamp sNow;
halvane::TimeStamp FixedNow() { return sNow; }

TEST_F(BufferHeapTest, TheStatisticsLineHasItsColumns) {
  void* medium = buffers().allocate(4096, false);
  ASSERT_NE(medium, nullptr);
  FILE* file = tmpfile();
  ASSERT_NE(file, nullptr);
  PrintBufferStatsHeader(file);
  int64_t start = int64_t(halvane::TimeStamp::Now().RawTicks());
  int64_t ticks = halvane::BaseTimeDurationPlatformUtils::TicksFromMilliseconds(1500);
  sNow = halvane::TimeStamp::FromRawTicks(uint64_t(start + ticks));
  SetGCClockForTesting(FixedNow);
  PrintBufferStatsLine(heap.gc(), start, /* aAfterMajorGC = */ false, file);
  SetGCClockForTesting(nullptr);
  rewind(file);
  char header[512] = {};
  char line[512] = {};
  ASSERT_NE(fgets(header, sizeof(header), file), nullptr);
  ASSERT_NE(fgets(line, sizeof(line), file), nullptr);
  fclose(file);
  EXPECT_EQ(std::string(header),
            "BufAllc: PID     Runtime        Timestamp  Reason                  TotalKB  UsedKB   "
            "FreeKB   Zs          MixSRs TnrSRs MixCs  TnrCs  AMixCs ATnrCs FreeRs LNurAs "
            "LTnrAs\n");
  std::string text(line);
  EXPECT_EQ(text.rfind("BufAllc: ", 0), 0u);
  // After the process id and the runtime: the elapsed seconds, the reason, TotalKB, UsedKB,
  // FreeKB, the zones (the atoms and system zones) and the nine counters.
  const char* tail =
      "   1.500000 pre minor GC                1024        4     1016   2              0      0"
      "      0      1      0      0      1      0      0\n";
  ASSERT_GT(text.size(), strlen(tail));
  EXPECT_EQ(text.substr(text.size() - strlen(tail)), tail);
}

TEST_F(BufferHeapNurseryTest, TheEnvironmentSwitchesTheLinesOn) {
  char path[] = "/tmp/bufstatsXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  setenv("JS_GC_PROFILE_FILE", path, 1);
  detail::ResetProfileForTesting();
  for (const char* value : {"0", "1"}) {
    setenv("JS_GC_BUFFER_STATS", value, 1);
    heap.newNurseryObject();
    heap.minorGC();
    fullGC();
  }
  unsetenv("JS_GC_BUFFER_STATS");
  detail::ResetProfileForTesting();
  unsetenv("JS_GC_PROFILE_FILE");
  std::string contents = test::ReadWholeFile(path);
  unlink(path);
  // Only the second round: a header, then the minor and the major collection's lines.
  std::vector<std::string> lines;
  for (size_t at = 0; at < contents.size();) {
    size_t end = contents.find('\n', at);
    end = end == std::string::npos ? contents.size() : end + 1;
    lines.push_back(contents.substr(at, end - at));
    at = end;
  }
  ASSERT_EQ(lines.size(), 3u) << contents;
  EXPECT_EQ(lines[0].rfind("BufAllc: PID ", 0), 0u);
  EXPECT_NE(lines[1].find(" pre minor GC "), std::string::npos);
  EXPECT_NE(lines[2].find(" post major GC "), std::string::npos);
}

}  // namespace
}  // namespace js::gc
