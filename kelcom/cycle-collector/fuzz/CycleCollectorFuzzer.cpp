// Builds a random graph of cycle-collected native objects from the input and collects it once.
// The oracle is reachability computed separately from the objects held from outside: nothing
// reachable may be freed, everything unreachable must be (by the collection or by its count).
//
// Input: byte 0 = node count (1..64); then records of 3 bytes {kind, a, b}:
//   kind % 4 == 0: edge a -> b
//   kind % 4 == 1: node a is held from outside
//   kind % 4 == 2: node a is made purple again (a balanced AddRef and Release)
//   kind % 4 == 3: edge a -> b twice (two counted references)
// Weak-map entries come from the script runtime's roots, which this native graph does not have.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <vector>

#include "kelcom/containers/bqCOMPtr.h"
#include "kelcom/cycle-collector/bqCycleCollectionParticipant.h"
#include "kelcom/cycle-collector/bqCycleCollector.h"
#include "kelcom/threads/MainThreadUtils.h"

namespace {

std::vector<bool>* sDeleted = nullptr;

class FuzzNode final : public bqISupports {
  BQ_DECL_CYCLE_COLLECTING_ISUPPORTS

 public:
  explicit FuzzNode(uint32_t aIndex) : mIndex(aIndex) {}
  uint32_t mIndex;
  std::vector<RefPtr<FuzzNode>> mChildren;

  class Participant final : public bqComponentCycleCollectionParticipant {
   public:
    bqresult Traverse(void* aObject, CCTraversalCallback& aCallback) override {
      FuzzNode* node = Self(aObject);
      aCallback.DescribeCountedNode(uint32_t(node->mRefCnt.get()), "FuzzNode");
      for (const RefPtr<FuzzNode>& child : node->mChildren) {
        aCallback.NoteParticipantChild(static_cast<bqISupports*>(child.get()), this);
      }
      return BQ_OK;
    }
    void Unlink(void* aObject) override {
      std::vector<RefPtr<FuzzNode>> doomed;
      doomed.swap(Self(aObject)->mChildren);
    }
    const char* ClassName() override { return "FuzzNode"; }
    void DeleteCollectable(void* aObject) override { delete Self(aObject); }
    static FuzzNode* Self(void* aObject) {
      return static_cast<FuzzNode*>(static_cast<bqISupports*>(aObject));
    }
  };
  static Participant sParticipant;

 private:
  ~FuzzNode() { (*sDeleted)[mIndex] = true; }
};
FuzzNode::Participant FuzzNode::sParticipant;
BQ_IMPL_CYCLE_COLLECTING_ISUPPORTS_WITH_PARTICIPANT(FuzzNode, FuzzNode::sParticipant, bqISupports)

void StartCollector() {
  static bool sStarted = [] {
    halvane::MarkCurrentThreadAsMain();
    (void)bqCycleCollector_init();  // always true
    bqCycleCollector_startThread();
    return true;
  }();
  (void)sStarted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* aData, size_t aSize) {
  if (aSize < 1) {
    return 0;
  }
  StartCollector();
  const uint32_t count = 1 + aData[0] % 64;
  std::vector<bool> deleted(count, false);
  sDeleted = &deleted;
  std::vector<std::vector<uint32_t>> edges(count);
  std::vector<bool> held(count, false);
  std::vector<RefPtr<FuzzNode>> holders;
  {
    std::vector<RefPtr<FuzzNode>> nodes;
    for (uint32_t i = 0; i < count; ++i) {
      nodes.push_back(new FuzzNode(i));
    }
    for (size_t at = 1; at + 3 <= aSize; at += 3) {
      const uint32_t a = aData[at + 1] % count;
      const uint32_t b = aData[at + 2] % count;
      switch (aData[at] % 4) {
        case 3:
          nodes[a]->mChildren.push_back(nodes[b]);
          edges[a].push_back(b);
          [[fallthrough]];
        case 0:
          nodes[a]->mChildren.push_back(nodes[b]);
          edges[a].push_back(b);
          break;
        case 1:
          if (!held[a]) {
            held[a] = true;
            holders.push_back(nodes[a]);
          }
          break;
        case 2:
          nodes[a]->AddRef();
          nodes[a]->Release();
          break;
      }
    }
  }
  (void)bqCycleCollector_collect(CCReason::API, nullptr);

  std::vector<bool> reachable(count, false);
  std::vector<uint32_t> stack;
  for (uint32_t i = 0; i < count; ++i) {
    if (held[i]) {
      stack.push_back(i);
    }
  }
  while (!stack.empty()) {
    const uint32_t node = stack.back();
    stack.pop_back();
    if (reachable[node]) {
      continue;
    }
    reachable[node] = true;
    for (uint32_t child : edges[node]) {
      stack.push_back(child);
    }
  }
  for (uint32_t i = 0; i < count; ++i) {
    if (reachable[i] == deleted[i]) {
      abort();  // a live object freed, or garbage left behind
    }
  }
  // Free the rest for the next input.
  holders.clear();
  (void)bqCycleCollector_collect(CCReason::API, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    if (!deleted[i]) {
      abort();
    }
  }
  sDeleted = nullptr;
  return 0;
}
