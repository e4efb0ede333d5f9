// Parallel marking on helper threads: the same marks as one thread, with work donated between
// markers.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/tests/TestCells.h"
#include "js/src/vm/HelperThreads.h"

namespace js::gc {
namespace {

using test::TestHeap;
using test::TestObject;

Cell* C(void* aThing) { return reinterpret_cast<Cell*>(aThing); }

class GCParallelMarking : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(CreateHelperThreadsStateFor(4));
    ASSERT_TRUE(EnsureHelperThreadsReady());
    heap = std::make_unique<TestHeap>();
  }
  void TearDown() override {
    heap.reset();
    DiscardHelperThreadsState();
  }
  std::unique_ptr<TestHeap> heap;
};

// A tree whose nodes have aFanOut children, aCount nodes in all, built breadth first.
std::vector<TestObject*> Tree(TestHeap& aHeap, size_t aCount, size_t aFanOut) {
  std::vector<TestObject*> nodes;
  for (size_t i = 0; i < aCount; ++i) nodes.push_back(aHeap.newObject());
  for (size_t i = 1; i < aCount; ++i) {
    TestHeap::Link(nodes[(i - 1) / aFanOut], (i - 1) % aFanOut, nodes[i]);
  }
  return nodes;
}

TEST_F(GCParallelMarking, MarksTheSameCellsAsOneThreadAndDonatesWork) {
  GCRuntime* gc = heap->gc();
  MarkingRuntime& marking = GetMarkingRuntime(gc);
  ASSERT_TRUE(SetParallelMarking(gc, true, 2));
  const struct {
    const char* name;
    size_t count, fanOut;
    bool grayHalf;
  } cases[] = {
      {"wide tree", 20000, 5, false},
      {"binary tree", 16383, 2, false},
      {"list", 5000, 1, false},
      {"wide tree with a gray half", 20000, 5, true},
  };
  for (const auto& c : cases) {
    std::vector<TestObject*> nodes = Tree(*heap, c.count, c.fanOut);
    js::RootedGCVector<Cell> roots(heap->rt());
    ASSERT_TRUE(roots->Append(C(nodes[0])));
    TestObject* grayRoot = nullptr;
    if (c.grayHalf) {
      // Cut the last subtree off the black root; a gray root holds it.
      grayRoot = nodes[c.fanOut];
      nodes[0]->slots[c.fanOut - 1] = JS::NullValue();
    }
    struct Gray {
      Cell* root;
      static bool Trace(Tracer* aTrc, SliceBudget&, void* aData) {
        Cell*& root = static_cast<Gray*>(aData)->root;
        if (root) (void)TraceEdgeOfKind(aTrc, &root, JS::TraceKind::Object, "gray root");
        return true;
      }
    } gray{grayRoot ? C(grayRoot) : nullptr};
    SetGrayRootTracer(heap->rt(), Gray::Trace, &gray);

    marking.parallelMarkingEnabled = false;
    heap->markAll();
    std::vector<int> single;
    for (TestObject* n : nodes) single.push_back(IsMarkedBlack(C(n)) ? 2 : IsMarkedGray(C(n)));
    heap->gc()->marker->finishCollection();

    marking.parallelMarkingEnabled = true;
    marking.parallelMarkingThreshold = 0;
    uint64_t slices = marking.parallelSlices;
    heap->markAll();
    std::vector<int> parallel;
    for (TestObject* n : nodes) parallel.push_back(IsMarkedBlack(C(n)) ? 2 : IsMarkedGray(C(n)));
    heap->gc()->marker->finishCollection();
    EXPECT_EQ(parallel, single) << c.name;
    EXPECT_GT(marking.parallelSlices, slices) << c.name;
    SetGrayRootTracer(heap->rt(), nullptr, nullptr);
  }

  // Donation needs a marker that waits while another holds a deep stack. A wide tree gives one
  // within a few collections on an idle machine; a loaded one may not schedule the helper in time
  // for many collections, so the bound only catches a donation that never happens.
  std::vector<TestObject*> nodes = Tree(*heap, 40000, 5);
  js::RootedGCVector<Cell> roots(heap->rt());
  ASSERT_TRUE(roots->Append(C(nodes[0])));
  uint64_t before = marking.parallelMarkInterruptions.load();
  for (int attempt = 0; attempt < 2000 && marking.parallelMarkInterruptions.load() == before;
       ++attempt) {
    heap->markAll();
    heap->gc()->marker->finishCollection();
  }
  EXPECT_GT(marking.parallelMarkInterruptions.load(), before);

  // Below the threshold one thread marks.
  marking.parallelMarkingThreshold = SIZE_MAX;
  uint64_t slices = marking.parallelSlices;
  heap->markAll();
  heap->gc()->marker->finishCollection();
  EXPECT_EQ(marking.parallelSlices, slices);
}

// The empty-chunk pool is filled on a helper thread while the main thread keeps allocating.
TEST_F(GCParallelMarking, BackgroundChunkAllocationOnAHelperThread) {
  GCRuntime* gc = heap->gc();
  gc->backgroundAllocEnabled = true;
  gc->minEmptyChunkCount = 3;
  (void)heap->newObject();  // the zone's current chunk, so that the loop below takes no chunk
  gc->heapSize.store(kBackgroundChunkAllocThreshold);
  gc->startBackgroundChunkAllocIfIdle();
  for (int i = 0; i < 2000; ++i) (void)heap->newObject();
  gc->chunkAllocTask.join();
  {
    AutoLockGC lock(gc);
    EXPECT_EQ(gc->emptyChunkCount(), 3u);
  }
  // A cancelled task stops before the pool is full.
  gc->minEmptyChunkCount = 1000;
  gc->startBackgroundChunkAllocIfIdle();
  gc->chunkAllocTask.cancelAndJoin();
  {
    AutoLockGC lock(gc);
    EXPECT_LT(gc->emptyChunkCount(), 1000u);
  }
  gc->heapSize.store(0);
}

}  // namespace
}  // namespace js::gc
