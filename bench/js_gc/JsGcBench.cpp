// The collector's heap against plain peers in the same run:
//   TenuredAlloc: 10^6 cells of the plain-object kind, ours against a bump allocator over
//     std::vector<std::byte> blocks with a free list (cells/s; ours / peer).
//   ChunkMap: map and unmap one 1 MiB chunk aligned to 1 MiB, ours against plain mmap/munmap.
//   FullMark: a non-incremental mark of a live graph (a binary tree of depth 18 and 100 lists of
//     10^4 nodes), ours against a mark bit and an explicit std::vector stack over the same shape
//     (time per cell); NodeFullGC and DuktapeFullGC report the pause of node's gc() and of
//     Duktape.gc() over the same graph (bench/js/gcgraph.js); ratio ours / peer from FullMark_Ours.
//   Sweep: a full collection that finds 10^6 dead cells of a kind finalized on the main thread
//     and of one finalized on a helper thread, and a shrinking collection that compacts 10^6
//     cells of which 30 % live (time per cell), against the times node --jitless --expose-gc and
//     Duktape take for the same collections in bench/js/gcsweep.js (ours / peer per cell).
//   Churn: 10^6 live cells in 1000 lists, 10^5 replaced per round, each round collected
//     incrementally with 5 ms slices (median and maximum slice, total collection time), against
//     the pauses node reports with --trace-gc and Duktape.gc()'s times for bench/js/gcchurn.js.
//   SmallBuffers: 10^5 buffers of 64 bytes from the zone's buffer heap, then freed by a sweep of
//     the heap (nothing owns them), against hlv_arena_malloc and free of the same buffers.
//   Octane: Splay (score and latency) and EarleyBoyer (score) from the Octane suite, run by the
//     script shell (orlest -kbrshell) against node --jitless and duktape on the same joined
//     files; scores are higher-is-better, so the ratio ours / peer reads the other way round.
#include <benchmark/benchmark.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "js/src/gc/Compacting.h"
#include "js/src/gc/GCDriver.h"
#include "js/src/gc/GCHashTable.h"
#include "js/src/gc/GCParameters.h"
#include "js/src/gc/Heap.h"
#include "js/src/gc/Marking.h"
#include "js/src/gc/Memory.h"
#include "js/src/gc/Nursery.h"
#include "js/src/gc/Roots.h"
#include "js/src/gc/Sweeping.h"
#include "js/src/gc/Tracer.h"
#include "js/src/vm/EngineMalloc.h"
#include "js/src/vm/JSContext.h"
#include "kelcom/diagnostics/Logging.h"
#include "platform/hlvglue/HlvMemory.h"

#ifdef VORNIX_BENCH_DUKTAPE
#include <duktape.h>
#endif

namespace {

using namespace js::gc;

#define BENCH_REQUIRE(aExpr)                                    \
  do {                                                          \
    if (!(aExpr)) {                                             \
      fprintf(stderr, "benchmark step failed: %s\n", #aExpr);   \
      abort();                                                  \
    }                                                           \
  } while (0)

constexpr AllocKind kPlainObject = AllocKind::Object4;
constexpr size_t kCells = 1000000;

// A plain object for the benchmark's object model: two slots.
struct Node {
  uint64_t slotCount;
  JS::Value slots[2];
};

void TraceNode(js::Tracer* aTrc, JSObject* aObject) {
  auto* node = reinterpret_cast<Node*>(aObject);
  for (uint64_t i = 0; i < node->slotCount; ++i) JS::TraceHeapEdge(aTrc, &node->slots[i], "slot");
}
const char* NodeName(JSObject*) { return "Node"; }

class Heap {
 public:
  Heap() {
    halvane::LogModuleManager::Init(0, nullptr);
    mCx = JS::CreateContext(0, nullptr);
    BENCH_REQUIRE(mCx && InitRuntimeHeap(mCx->runtime()));
    ObjectModelHooks model = ObjectModelSeam().Defaults();
    model.traceChildren = TraceNode;
    model.className = NodeName;
    model.tenureKind = [](JSObject*) { return kPlainObject; };
    ObjectModelSeam().Install(model);
    // The benchmark's nodes own nothing outside the heap.
    CellSweepingHooks sweeping = CellSweepingSeam().Defaults();
    sweeping.finalizeObject = [](JSObject*) {};
    CellSweepingSeam().Install(sweeping);
  }
  ~Heap() {
    CellSweepingSeam().Reset();
    ObjectModelSeam().Reset();
    FinishRuntimeHeap(mCx->runtime());
    JS::DestroyContext(mCx);
  }
  JSContext* cx() const { return mCx; }
  Node* node(Node* aLeft, Node* aRight, AllocKind aKind = kPlainObject) {
    auto* n = reinterpret_cast<Node*>(AllocateTenuredCell(mCx, aKind));
    BENCH_REQUIRE(n);
    n->slotCount = 2;
    n->slots[0] = aLeft ? JS::ObjectValue(reinterpret_cast<JSObject*>(aLeft)) : JS::NullValue();
    n->slots[1] = aRight ? JS::ObjectValue(reinterpret_cast<JSObject*>(aRight)) : JS::NullValue();
    return n;
  }

 private:
  JSContext* mCx;
};

void TenuredAlloc_Ours(benchmark::State& aState) {
  Heap heap;
  ZoneHeap* zone = heap.cx()->Zone()->gcHeap;
  for (auto _ : aState) {
    for (size_t i = 0; i < kCells; ++i) {
      Cell* cell = AllocateTenuredCell(heap.cx(), kPlainObject);
      BENCH_REQUIRE(cell);
      benchmark::DoNotOptimize(cell);
    }
    aState.PauseTiming();
    zone->arenas.releaseAll();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(kCells));
}
BENCHMARK(TenuredAlloc_Ours)->Unit(benchmark::kMillisecond);

// The peer: 4 KiB blocks held in std::vector<std::byte>, bump allocation inside the current
// block, and a free list that is tried first.
class BumpAllocator {
 public:
  explicit BumpAllocator(size_t aCellSize) : mCellSize(aCellSize) {}
  void* allocate() {
    if (mFreeList) {
      void* cell = mFreeList;
      mFreeList = *static_cast<void**>(cell);
      return cell;
    }
    if (mBlocks.empty() || mUsed + mCellSize > kBlockSize) {
      mBlocks.emplace_back(kBlockSize);
      mUsed = 0;
    }
    void* cell = mBlocks.back().data() + mUsed;
    mUsed += mCellSize;
    return cell;
  }
  void release(void* aCell) {
    *static_cast<void**>(aCell) = mFreeList;
    mFreeList = aCell;
  }
  void clear() {
    mBlocks.clear();
    mFreeList = nullptr;
    mUsed = 0;
  }

 private:
  static constexpr size_t kBlockSize = 4096;
  size_t mCellSize;
  std::vector<std::vector<std::byte>> mBlocks;
  size_t mUsed = 0;
  void* mFreeList = nullptr;
};

void TenuredAlloc_BumpPeer(benchmark::State& aState) {
  BumpAllocator peer(ThingSize(kPlainObject));
  for (auto _ : aState) {
    for (size_t i = 0; i < kCells; ++i) {
      void* cell = peer.allocate();
      BENCH_REQUIRE(cell);
      benchmark::DoNotOptimize(cell);
    }
    aState.PauseTiming();
    peer.clear();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(kCells));
}
BENCHMARK(TenuredAlloc_BumpPeer)->Unit(benchmark::kMillisecond);

void ChunkMap_Ours(benchmark::State& aState) {
  InitMemoryMapping();
  for (auto _ : aState) {
    void* chunk = MapAlignedMemory(kChunkSize, kChunkSize);
    BENCH_REQUIRE(chunk);
    UnmapMemory(chunk, kChunkSize);
  }
}
BENCHMARK(ChunkMap_Ours);

void ChunkMap_MmapPeer(benchmark::State& aState) {
  for (auto _ : aState) {
    // Over-map by one alignment and trim both ends, the usual way to get an aligned region.
    void* raw = mmap(nullptr, 2 * kChunkSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                     -1, 0);
    BENCH_REQUIRE(raw != MAP_FAILED);
    uintptr_t start = reinterpret_cast<uintptr_t>(raw);
    uintptr_t aligned = (start + kChunkSize - 1) & ~kChunkMask;
    if (aligned > start) munmap(raw, aligned - start);
    uintptr_t end = start + 2 * kChunkSize;
    if (end > aligned + kChunkSize) {
      munmap(reinterpret_cast<void*>(aligned + kChunkSize), end - aligned - kChunkSize);
    }
    benchmark::DoNotOptimize(aligned);
    munmap(reinterpret_cast<void*>(aligned), kChunkSize);
  }
}
BENCHMARK(ChunkMap_MmapPeer);

constexpr int kTreeDepth = 18;
constexpr int kLists = 100;
constexpr int kListLength = 10000;
constexpr int64_t kGraphCells = ((int64_t(1) << kTreeDepth) - 1) + int64_t(kLists) * kListLength;

template <typename MakeNode>
auto BuildTree(int aDepth, MakeNode& aMake) -> decltype(aMake(nullptr, nullptr)) {
  if (aDepth == 1) return aMake(nullptr, nullptr);
  auto left = BuildTree(aDepth - 1, aMake);
  auto right = BuildTree(aDepth - 1, aMake);
  return aMake(left, right);
}

void FullMark_Ours(benchmark::State& aState) {
  Heap heap;
  JSRuntime* rt = heap.cx()->runtime();
  auto make = [&](Node* aLeft, Node* aRight) { return heap.node(aLeft, aRight); };
  js::PersistentRooted<JS::Value> treeRoot(
      rt, js::RootKind::Value,
      JS::ObjectValue(reinterpret_cast<JSObject*>(BuildTree(kTreeDepth, make))));
  std::vector<js::PersistentRooted<JS::Value>> lists(kLists);
  for (auto& root : lists) {
    Node* head = nullptr;
    for (int i = 0; i < kListLength; ++i) head = heap.node(head, nullptr);
    root.set(JS::ObjectValue(reinterpret_cast<JSObject*>(head)));
    root.init(rt, js::RootKind::Value);
  }
  GCMarker* marker = rt->gc->marker;
  for (auto _ : aState) {
    marker->beginMarking();
    SliceBudget unlimited = SliceBudget::Unlimited();
    BENCH_REQUIRE(marker->markSlice(unlimited) == GCMarker::SliceResult::Finished);
    marker->endMarking();
    marker->finishCollection();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kGraphCells);
}
BENCHMARK(FullMark_Ours)->Unit(benchmark::kMillisecond);

struct PlainNode {
  bool marked = false;
  PlainNode* kids[2] = {nullptr, nullptr};
};

void FullMark_PlainPeer(benchmark::State& aState) {
  std::vector<std::unique_ptr<PlainNode>> all;
  auto make = [&](PlainNode* aLeft, PlainNode* aRight) {
    all.push_back(std::make_unique<PlainNode>());
    all.back()->kids[0] = aLeft;
    all.back()->kids[1] = aRight;
    return all.back().get();
  };
  std::vector<PlainNode*> roots{BuildTree(kTreeDepth, make)};
  for (int l = 0; l < kLists; ++l) {
    PlainNode* head = nullptr;
    for (int i = 0; i < kListLength; ++i) head = make(head, nullptr);
    roots.push_back(head);
  }
  std::vector<PlainNode*> stack;
  for (auto _ : aState) {
    for (auto& n : all) n->marked = false;
    for (PlainNode* root : roots) {
      stack.push_back(root);
      while (!stack.empty()) {
        PlainNode* n = stack.back();
        stack.pop_back();
        if (!n || n->marked) continue;
        n->marked = true;
        stack.push_back(n->kids[0]);
        stack.push_back(n->kids[1]);
      }
    }
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * kGraphCells);
}
BENCHMARK(FullMark_PlainPeer)->Unit(benchmark::kMillisecond);

// 10 rounds of churn, each collected incrementally under 5 ms slices.
void Churn_Ours(benchmark::State& aState) {
  constexpr int kChurnLists = 1000;
  constexpr int kChurnLength = 1000;
  for (auto _ : aState) {
    Heap heap;
    JSContext* cx = heap.cx();
    JSRuntime* rt = cx->runtime();
    BENCH_REQUIRE(JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 1));
    BENCH_REQUIRE(JS_SetGCParameter(cx, JSGC_SLICE_TIME_BUDGET_MS, 5));
    // Collections run when the benchmark asks, not from allocation triggers.
    BENCH_REQUIRE(JS_SetGCParameter(cx, JSGC_ALLOCATION_THRESHOLD, 4000));
    auto newList = [&] {
      Node* head = nullptr;
      for (int i = 0; i < kChurnLength; ++i) head = heap.node(head, nullptr);
      return JS::ObjectValue(reinterpret_cast<JSObject*>(head));
    };
    std::vector<js::PersistentRooted<JS::Value>> lists(kChurnLists);
    for (auto& root : lists) {
      root.set(newList());
      root.init(rt, js::RootKind::Value);
    }
    std::vector<double> slices;
    double total = 0;
    GCRuntime* gc = rt->gc;
    for (int round = 0; round < 10; ++round) {
      for (int k = 0; k < 100; ++k) lists[size_t((round * 100 + k) % kChurnLists)].set(newList());
      JS::StartIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API,
                             gc->defaultBudget(JS::GCReason::API, 0));
      while (JS::IsIncrementalGCInProgress(cx)) {
        JS::IncrementalGCSlice(cx, JS::GCReason::API, gc->defaultBudget(JS::GCReason::API, 0));
      }
      for (const SliceRecord& slice : gc->stats.slices) {
        slices.push_back(TicksToMilliseconds(slice.durationTicks()));
      }
      total += TicksToMilliseconds(gc->stats.totalTicks());
    }
    std::sort(slices.begin(), slices.end());
    BENCH_REQUIRE(!slices.empty());
    aState.counters["median_slice_ms"] = slices[slices.size() / 2];
    aState.counters["max_slice_ms"] = slices.back();
    aState.counters["total_ms"] = total;
  }
}
BENCHMARK(Churn_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

// node's pauses for the churn script, from its --trace-gc lines ("..., <pause> / <ext> ms ...").
void Churn_Node(benchmark::State& aState) {
  std::string command =
      std::string("node --jitless --expose-gc --trace-gc ") + VORNIX_GCCHURN_JS + " 2>/dev/null";
  for (auto _ : aState) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
      aState.SkipWithError("node is not available");
      return;
    }
    std::vector<double> pauses;
    char line[512];
    while (fgets(line, sizeof(line), out)) {
      const char* mb = strstr(line, "MB, ");
      if (mb && strstr(line, "Mark-Compact")) pauses.push_back(atof(mb + 4));
    }
    if (pclose(out) != 0 || pauses.empty()) {
      aState.SkipWithError("node is not available");
      return;
    }
    double total = 0;
    for (double p : pauses) total += p;
    std::sort(pauses.begin(), pauses.end());
    aState.counters["median_slice_ms"] = pauses[pauses.size() / 2];
    aState.counters["max_slice_ms"] = pauses.back();
    aState.counters["total_ms"] = total;
  }
}
BENCHMARK(Churn_Node)->Iterations(1)->Unit(benchmark::kMillisecond);

// node's full-collection pause over the same graph, read from the script's output.
void NodeFullGC(benchmark::State& aState) {
  std::string command = std::string("node --jitless --expose-gc ") + VORNIX_GCGRAPH_JS + " 2>/dev/null";
  for (auto _ : aState) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
      aState.SkipWithError("node is not available");
      return;
    }
    char line[64] = {};
    bool read = fgets(line, sizeof(line), out) != nullptr;
    if (pclose(out) != 0 || !read) {
      aState.SkipWithError("node is not available");
      return;
    }
    aState.counters["pause_ms"] = atof(line);
  }
}
BENCHMARK(NodeFullGC)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- The young generation -------------------------------------------------------------------------

constexpr size_t kYoungObjects = 10000000;

// 10^7 two-slot objects through the nursery, every hundredth kept in a rooted ring of 1000, as in
// gcyoung.js: cells per second and the minor-collection pauses.
void Young_Ours(benchmark::State& aState) {
  for (auto _ : aState) {
    Heap heap;
    JSContext* cx = heap.cx();
    Nursery& nursery = GetNursery(cx->runtime()->gc);
    BENCH_REQUIRE(nursery.enable());
    AllocSite site(cx->Zone());
    std::vector<js::PersistentRooted<JS::Value>> kept(1000);
    for (auto& root : kept) root.init(cx->runtime(), js::RootKind::Value);
    js::PersistentRooted<JS::Value> last(cx->runtime(), js::RootKind::Value, JS::NullValue());
    std::vector<double> pauses;
    uint64_t collections = nursery.collectionCount;
    halvane::TimeStamp start = GCNow();
    for (size_t n = 0; n < kYoungObjects; ++n) {
      auto* node = reinterpret_cast<Node*>(AllocateNurseryOrTenuredCell(
          cx, &site, ThingSize(kPlainObject), JS::TraceKind::Object, kPlainObject));
      BENCH_REQUIRE(node);
      node->slotCount = 2;
      node->slots[0] = last.get();
      node->slots[1] = JS::NullValue();
      JS::Value value = JS::ObjectValue(reinterpret_cast<JSObject*>(node));
      if (n % 100 == 0) kept[(n / 100) % 1000].set(value);
      last.set(n % 2 ? JS::NullValue() : value);
      if (nursery.collectionCount != collections) {
        collections = nursery.collectionCount;
        pauses.push_back(
            TicksToMilliseconds(SaturatingSubtract(nursery.lastCollectionEnd,
                                                   nursery.collectionStart)));
      }
    }
    double total = TicksToMilliseconds(SaturatingSubtract(GCNow(), start));
    BENCH_REQUIRE(!pauses.empty());
    std::sort(pauses.begin(), pauses.end());
    aState.counters["cells_per_s"] = double(kYoungObjects) / (total / 1000.0);
    aState.counters["median_pause_ms"] = pauses[pauses.size() / 2];
    aState.counters["max_pause_ms"] = pauses.back();
    aState.counters["total_ms"] = total;
  }
}
BENCHMARK(Young_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);

// node's scavenge pauses for the same script, from its --trace-gc lines, and the script's time.
void Young_Node(benchmark::State& aState) {
  std::string command =
      std::string("node --jitless --trace-gc ") + VORNIX_GCYOUNG_JS + " 2>/dev/null";
  for (auto _ : aState) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
      aState.SkipWithError("node is not available");
      return;
    }
    std::vector<double> pauses;
    double total = 0;
    char line[512];
    while (fgets(line, sizeof(line), out)) {
      const char* mb = strstr(line, "MB, ");
      if (mb && strstr(line, "Scavenge")) {
        pauses.push_back(atof(mb + 4));
      } else if (!strstr(line, "ms: ")) {
        total = atof(line);
      }
    }
    if (pclose(out) != 0 || pauses.empty()) {
      aState.SkipWithError("node is not available");
      return;
    }
    std::sort(pauses.begin(), pauses.end());
    aState.counters["cells_per_s"] = double(kYoungObjects) / (total / 1000.0);
    aState.counters["median_pause_ms"] = pauses[pauses.size() / 2];
    aState.counters["max_pause_ms"] = pauses.back();
    aState.counters["total_ms"] = total;
  }
}
BENCHMARK(Young_Node)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Sweeping and compaction ----------------------------------------------------------------------

// One full collection that finds kCells dead cells of aKind (ns per cell).
void SweepDead(benchmark::State& aState, AllocKind aKind) {
  Heap heap;
  ZoneHeap* zone = heap.cx()->Zone()->gcHeap;
  zone->gcStartThreshold = SIZE_MAX;  // no collection while the cells are made
  for (auto _ : aState) {
    aState.PauseTiming();
    for (size_t i = 0; i < kCells; ++i) benchmark::DoNotOptimize(heap.node(nullptr, nullptr, aKind));
    aState.ResumeTiming();
    JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
  }
  BENCH_REQUIRE(zone->heapSize.load() < kArenaSize * 64);
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(kCells));
}
void Sweep_Foreground_Ours(benchmark::State& aState) { SweepDead(aState, AllocKind::Object4); }
BENCHMARK(Sweep_Foreground_Ours)->Unit(benchmark::kMillisecond);
void Sweep_Background_Ours(benchmark::State& aState) {
  SweepDead(aState, AllocKind::Object4Background);
}
BENCHMARK(Sweep_Background_Ours)->Unit(benchmark::kMillisecond);

// A shrinking collection of kCells cells of which 30 % live, spread over every arena, so that
// sweeping leaves the arenas at 30 % and compaction empties most of them (ns per cell).
void Compact_Ours(benchmark::State& aState) {
  Heap heap;
  heap.cx()->runtime()->gc->compactingEnabled = true;
  ZoneHeap* zone = heap.cx()->Zone()->gcHeap;
  zone->gcStartThreshold = SIZE_MAX;
  for (auto _ : aState) {
    aState.PauseTiming();
    {
      js::RootedGCVector<Cell> kept(heap.cx()->runtime());
      BENCH_REQUIRE(kept->Reserve(kCells * 3 / 10 + 1));
      for (size_t i = 0; i < kCells; ++i) {
        Node* n = heap.node(nullptr, nullptr);
        if (i % 10 < 3) BENCH_REQUIRE(kept->Append(reinterpret_cast<Cell*>(n)));
      }
      aState.ResumeTiming();
      JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Shrink, JS::GCReason::API);
      aState.PauseTiming();
    }
    // The next round starts from an empty heap.
    JS::NonIncrementalGC(heap.cx(), JS::GCOptions::Normal, JS::GCReason::API);
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(kCells));
}
BENCHMARK(Compact_Ours)->Unit(benchmark::kMillisecond);

// node's times for the same two collections (bench/js/gcsweep.js): "dead_ms sparse_ms".
void Sweep_Node(benchmark::State& aState) {
  std::string command = std::string("node --jitless --expose-gc ") + VORNIX_GCSWEEP_JS + " 2>/dev/null";
  for (auto _ : aState) {
    FILE* out = popen(command.c_str(), "r");
    if (!out) {
      aState.SkipWithError("node is not available");
      return;
    }
    char line[128] = {};
    bool read = fgets(line, sizeof(line), out) != nullptr;
    double dead = 0, sparse = 0;
    if (pclose(out) != 0 || !read || sscanf(line, "%lf %lf", &dead, &sparse) != 2) {
      aState.SkipWithError("node is not available");
      return;
    }
    aState.counters["dead_ns_per_cell"] = dead * 1e6 / double(kCells);
    aState.counters["sparse_ns_per_cell"] = sparse * 1e6 / double(kCells);
  }
}
BENCHMARK(Sweep_Node)->Iterations(1)->Unit(benchmark::kMillisecond);

// ---- Octane -------------------------------------------------------------------------------------

// The "<name>: <value>" lines of an Octane run as counters; false when the run failed or printed
// an error.
bool ReadOctaneResults(FILE* aOut, benchmark::State& aState) {
  bool scored = false;
  char line[512];
  while (fgets(line, sizeof(line), aOut)) {
    const char* colon = strstr(line, ": ");
    if (!colon) continue;
    std::string name(line, colon - line);
    if (strstr(colon, "ERROR")) return false;
    aState.counters[name] = atof(colon + 2);
    scored |= name == "Score";
  }
  return scored;
}

void OctaneInShell(benchmark::State& aState, const char* aCommand, const char* aScript) {
  std::string command = std::string(aCommand) + " " + aScript + " 2>/dev/null";
  for (auto _ : aState) {
    FILE* out = popen(command.c_str(), "r");
    bool ok = out && ReadOctaneResults(out, aState);
    if (out) ok &= pclose(out) == 0;
    if (!ok) {
      aState.SkipWithError("the shell did not finish the suite");
      return;
    }
  }
}

void OctaneSplay_Ours(benchmark::State& aState) {
  OctaneInShell(aState, VORNIX_SHELL " -kbrshell", VORNIX_OCTANE_SPLAY_JS);
}
BENCHMARK(OctaneSplay_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
void OctaneSplay_Node(benchmark::State& aState) {
  OctaneInShell(aState, "node --jitless", VORNIX_OCTANE_SPLAY_JS);
}
BENCHMARK(OctaneSplay_Node)->Iterations(1)->Unit(benchmark::kMillisecond);
void OctaneEarleyBoyer_Ours(benchmark::State& aState) {
  OctaneInShell(aState, VORNIX_SHELL " -kbrshell", VORNIX_OCTANE_EARLEY_JS);
}
BENCHMARK(OctaneEarleyBoyer_Ours)->Iterations(1)->Unit(benchmark::kMillisecond);
void OctaneEarleyBoyer_Node(benchmark::State& aState) {
  OctaneInShell(aState, "node --jitless", VORNIX_OCTANE_EARLEY_JS);
}
BENCHMARK(OctaneEarleyBoyer_Node)->Iterations(1)->Unit(benchmark::kMillisecond);

#ifdef VORNIX_BENCH_DUKTAPE
// The text of a benchmark script; an unreadable or empty file stops the benchmark.
std::string ReadScript(const char* aPath) {
  std::ifstream file(aPath);
  std::stringstream script;
  script << file.rdbuf();
  BENCH_REQUIRE(!script.str().empty());
  return script.str();
}

// Runs aScript in a fresh duktape heap whose print() is aPrint; false when the script threw.
bool RunInDuktape(const std::string& aScript, duk_c_function aPrint) {
  duk_context* ctx = duk_create_heap_default();
  BENCH_REQUIRE(ctx);
  duk_push_c_function(ctx, aPrint, 1);
  duk_put_global_string(ctx, "print");
  bool ran = duk_peval_string(ctx, aScript.c_str()) == 0;
  duk_destroy_heap(ctx);
  return ran;
}

// The results duktape's print() hands back from an Octane run, one "<name>: <value>" per call.
std::string sDuktapeOctane;
duk_ret_t DuktapeOctanePrint(duk_context* aCtx) {
  sDuktapeOctane += duk_safe_to_string(aCtx, 0);
  sDuktapeOctane += '\n';
  return 0;
}

void OctaneInDuktape(benchmark::State& aState, const char* aScript) {
  std::string script = ReadScript(aScript);
  for (auto _ : aState) {
    sDuktapeOctane.clear();
    bool ran = RunInDuktape(script, DuktapeOctanePrint);
    FILE* text = fmemopen(sDuktapeOctane.data(), sDuktapeOctane.size(), "r");
    bool ok = ran && text && ReadOctaneResults(text, aState);
    if (text) fclose(text);
    if (!ok) {
      aState.SkipWithError("duktape did not finish the suite");
      return;
    }
  }
}
void OctaneSplay_Duktape(benchmark::State& aState) {
  OctaneInDuktape(aState, VORNIX_OCTANE_SPLAY_JS);
}
BENCHMARK(OctaneSplay_Duktape)->Iterations(1)->Unit(benchmark::kMillisecond);
void OctaneEarleyBoyer_Duktape(benchmark::State& aState) {
  OctaneInDuktape(aState, VORNIX_OCTANE_EARLEY_JS);
}
BENCHMARK(OctaneEarleyBoyer_Duktape)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

#ifdef VORNIX_BENCH_DUKTAPE
// Duktape.gc()'s pause over the same graph: the script's print() hands the figure back.
double sDuktapePause = -1;
duk_ret_t DuktapePrint(duk_context* aCtx) {
  sDuktapePause = atof(duk_safe_to_string(aCtx, 0));
  return 0;
}

void DuktapeFullGC(benchmark::State& aState) {
  std::string script = ReadScript(VORNIX_GCGRAPH_JS);
  for (auto _ : aState) {
    sDuktapePause = -1;
    BENCH_REQUIRE(RunInDuktape(script, DuktapePrint));
    BENCH_REQUIRE(sDuktapePause >= 0);
    aState.counters["pause_ms"] = sDuktapePause;
  }
}
BENCHMARK(DuktapeFullGC)->Iterations(1)->Unit(benchmark::kMillisecond);

// Duktape.gc()'s times for the churn script: "median max total" through print().
std::string sDuktapeText;
duk_ret_t DuktapeChurnPrint(duk_context* aCtx) {
  sDuktapeText = duk_safe_to_string(aCtx, 0);
  return 0;
}

void Churn_Duktape(benchmark::State& aState) {
  std::string script = ReadScript(VORNIX_GCCHURN_JS);
  for (auto _ : aState) {
    sDuktapeText.clear();
    BENCH_REQUIRE(RunInDuktape(script, DuktapeChurnPrint));
    double median = 0, max = 0, total = 0;
    BENCH_REQUIRE(sscanf(sDuktapeText.c_str(), "%lf %lf %lf", &median, &max, &total) == 3);
    aState.counters["median_slice_ms"] = median;
    aState.counters["max_slice_ms"] = max;
    aState.counters["total_ms"] = total;
  }
}
BENCHMARK(Churn_Duktape)->Iterations(1)->Unit(benchmark::kMillisecond);

// Duktape.gc()'s times for the sweeping script, through print().
void Sweep_Duktape(benchmark::State& aState) {
  std::string script = ReadScript(VORNIX_GCSWEEP_JS);
  for (auto _ : aState) {
    sDuktapeText.clear();
    BENCH_REQUIRE(RunInDuktape(script, DuktapeChurnPrint));
    double dead = 0, sparse = 0;
    BENCH_REQUIRE(sscanf(sDuktapeText.c_str(), "%lf %lf", &dead, &sparse) == 2);
    aState.counters["dead_ns_per_cell"] = dead * 1e6 / double(kCells);
    aState.counters["sparse_ns_per_cell"] = sparse * 1e6 / double(kCells);
  }
}
BENCHMARK(Sweep_Duktape)->Iterations(1)->Unit(benchmark::kMillisecond);
// duktape's total time for the young-generation script (it has no young generation).
void Young_Duktape(benchmark::State& aState) {
  std::string script = ReadScript(VORNIX_GCYOUNG_JS);
  for (auto _ : aState) {
    sDuktapeText.clear();
    BENCH_REQUIRE(RunInDuktape(script, DuktapeChurnPrint));
    double total = atof(sDuktapeText.c_str());
    aState.counters["cells_per_s"] = double(kYoungObjects) / (total / 1000.0);
    aState.counters["total_ms"] = total;
  }
}
BENCHMARK(Young_Duktape)->Iterations(1)->Unit(benchmark::kMillisecond);
#endif

// ---- The buffer heap's small buffers ----

constexpr size_t kSmallBuffers = 100000;
constexpr size_t kSmallBufferBytes = 64;

void SmallBuffers_Ours(benchmark::State& aState) {
  Heap heap;
  ZoneHeap* zone = heap.cx()->Zone()->gcHeap;
  BufferHeap& buffers = zone->bufferHeap;
  for (auto _ : aState) {
    for (size_t i = 0; i < kSmallBuffers; ++i) {
      void* buffer = buffers.allocate(kSmallBufferBytes, /* aNurseryOwned = */ false);
      BENCH_REQUIRE(buffer);
      benchmark::DoNotOptimize(buffer);
    }
    // Nothing reports them: one sweep frees them all.
    MaybeBufferLock lock(&zone->gc->largeBuffers);
    buffers.beginFullCollection(lock);
    buffers.beginFullSweep(lock);
    buffers.sweepAfterFullCollection(/* aDecommit = */ false);
    if (!lock.isSome()) lock.engage();
    buffers.adoptSweepResults();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(kSmallBuffers));
}
BENCHMARK(SmallBuffers_Ours)->Unit(benchmark::kMillisecond);

void SmallBuffers_ArenaMallocPeer(benchmark::State& aState) {
  Heap heap;
  std::vector<void*> buffers(kSmallBuffers);
  for (auto _ : aState) {
    for (size_t i = 0; i < kSmallBuffers; ++i) {
      buffers[i] = hlv_arena_malloc(js::MallocArena, kSmallBufferBytes);
      BENCH_REQUIRE(buffers[i]);
      benchmark::DoNotOptimize(buffers[i]);
    }
    for (void* buffer : buffers) free(buffer);
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * int64_t(kSmallBuffers));
}
BENCHMARK(SmallBuffers_ArenaMallocPeer)->Unit(benchmark::kMillisecond);

}  // namespace
