// A graph of N native objects: half are garbage in cycles of 2 to 8 objects, half are reachable
// from roots held outside. "Collector" builds it from cycle-collected objects and runs one full
// collection; "MarkSweep" runs a plain mark and sweep (adjacency lists, an explicit stack and a
// mark bit) over the same shape. Both free the same objects.
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

struct Shape {
  uint32_t mCount = 0;
  std::vector<std::vector<uint32_t>> mEdges;
  std::vector<uint32_t> mRoots;
};

// Garbage: cycles of 2..8. Live: chains hanging off roots, each node also pointing back to its
// root so that the live part has cycles too.
Shape MakeShape(uint32_t aCount) {
  std::mt19937 random(42);
  Shape shape;
  shape.mCount = aCount;
  shape.mEdges.resize(aCount);
  const uint32_t half = aCount / 2;
  for (uint32_t i = 0; i < half;) {
    const uint32_t length = std::min<uint32_t>(2 + random() % 7, half - i);
    for (uint32_t j = 0; j < length; ++j) {
      shape.mEdges[i + j].push_back(i + (j + 1) % length);
    }
    i += length;
  }
  for (uint32_t i = half; i < aCount; i += 16) {
    shape.mRoots.push_back(i);
    for (uint32_t j = i + 1; j < std::min(aCount, i + 16); ++j) {
      shape.mEdges[j - 1].push_back(j);
      shape.mEdges[j].push_back(i);
    }
  }
  return shape;
}

class Node final : public bqISupports {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  std::vector<RefPtr<Node>> mChildren;

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
      Node* node = Self(aObject);
      aCallback.DescribeCountedNode(uint32_t(node->mRefCnt.get()), "Node");
      for (const RefPtr<Node>& child : node->mChildren) {
        aCallback.NoteParticipantChild(static_cast<bqISupports*>(child.get()), this);
      }
      return BQ_OK;
    }
    void Unlink(void* aObject) override { Self(aObject)->mChildren.clear(); }
    const char* ClassName() override { return "Node"; }
    void DeleteCollectable(void* aObject) override { delete Self(aObject); }
    static Node* Self(void* aObject) { return static_cast<Node*>(static_cast<bqISupports*>(aObject)); }
  };
  static Participant sParticipant;

 private:
  ~Node() = default;
};
Node::Participant Node::sParticipant;
BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(Node, Node::sParticipant, bqISupports)

void StartCollector() {
  static bool sStarted = [] {
    halvane::MarkCurrentThreadAsMain();
    (void)bqCycleCollector_init();  // always true
    bqCycleCollector_startThread();
    return true;
  }();
  (void)sStarted;
}

void BM_Collector(benchmark::State& aState) {
  StartCollector();
  const Shape shape = MakeShape(uint32_t(aState.range(0)));
  for (auto _ : aState) {
    aState.PauseTiming();
    std::vector<RefPtr<Node>> roots;
    {
      std::vector<RefPtr<Node>> nodes(shape.mCount);
      for (RefPtr<Node>& node : nodes) {
        node = new Node();
      }
      for (uint32_t i = 0; i < shape.mCount; ++i) {
        for (uint32_t to : shape.mEdges[i]) {
          nodes[i]->mChildren.push_back(nodes[to]);
        }
      }
      for (uint32_t root : shape.mRoots) {
        roots.push_back(nodes[root]);
      }
      // Every node is purple: the collection starts from all of them, as after a busy period.
    }
    aState.ResumeTiming();
    (void)bqCycleCollector_collect(CCReason::API, nullptr);
    aState.PauseTiming();
    for (const RefPtr<Node>& root : roots) {
      root->mChildren.clear();
    }
    roots.clear();
    (void)bqCycleCollector_collect(CCReason::API, nullptr);
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * aState.range(0));
}

// The peer: objects with adjacency lists; mark from the roots with an explicit stack, then sweep
// (delete) everything unmarked.
struct PlainNode {
  std::vector<PlainNode*> mChildren;
  bool mMarked = false;
};

void BM_MarkSweep(benchmark::State& aState) {
  const Shape shape = MakeShape(uint32_t(aState.range(0)));
  for (auto _ : aState) {
    aState.PauseTiming();
    std::vector<PlainNode*> nodes(shape.mCount);
    for (PlainNode*& node : nodes) {
      node = new PlainNode();
    }
    for (uint32_t i = 0; i < shape.mCount; ++i) {
      for (uint32_t to : shape.mEdges[i]) {
        nodes[i]->mChildren.push_back(nodes[to]);
      }
    }
    aState.ResumeTiming();
    std::vector<PlainNode*> stack;
    for (uint32_t root : shape.mRoots) {
      stack.push_back(nodes[root]);
    }
    while (!stack.empty()) {
      PlainNode* node = stack.back();
      stack.pop_back();
      if (node->mMarked) {
        continue;
      }
      node->mMarked = true;
      for (PlainNode* child : node->mChildren) {
        stack.push_back(child);
      }
    }
    std::vector<PlainNode*> survivors;
    for (PlainNode* node : nodes) {
      if (node->mMarked) {
        node->mMarked = false;
        survivors.push_back(node);
      } else {
        delete node;
      }
    }
    benchmark::DoNotOptimize(survivors.data());
    aState.PauseTiming();
    for (PlainNode* node : survivors) {
      delete node;
    }
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * aState.range(0));
}

// Recording 10^6 suspects: each new object's first AddRef puts it into the suspect buffer.
void BM_RecordSuspects(benchmark::State& aState) {
  StartCollector();
  const uint32_t count = uint32_t(aState.range(0));
  std::vector<Node*> nodes(count);
  for (auto _ : aState) {
    aState.PauseTiming();
    for (Node*& node : nodes) {
      node = new Node();
    }
    aState.ResumeTiming();
    for (Node* node : nodes) {
      node->AddRef();
    }
    aState.PauseTiming();
    for (Node* node : nodes) {
      node->Release();
    }
    (void)bqCycleCollector_runDeferredDeletion();
    aState.ResumeTiming();
  }
  aState.SetItemsProcessed(int64_t(aState.iterations()) * count);
}

BENCHMARK(BM_Collector)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MarkSweep)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RecordSuspects)->Arg(1000000)->Unit(benchmark::kMillisecond);

}  // namespace


